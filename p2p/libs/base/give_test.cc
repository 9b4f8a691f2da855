/*
 * Drives the page server over real loopback sockets and checks the page text, the key setting, the
 * address choice and the QR renderings as plain functions. The fixture runs the server on two
 * threads of its own, so a test's thread can block in a client call while the server answers.
 * Events take a second path: the server sends them into a channel, a coroutine moves them to a
 * list under a mutex, and tests wait for a count before comparing. Answers are compared as whole
 * byte strings, headers included. A server test has to call start() itself, while the teardown
 * stops the server and joins the threads.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <cstdio>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "base/give.h"
#include "base/give_serve.h"
#include "base/testing/temp_home.h"
#include "support/async/task_handle.h"
#include "support/async/testing/run.h"
#include "support/testing/stream_socket.h"

namespace qiv_p2p_base::give {
namespace {

namespace asio = boost::asio;
using support::async::testing::eventually;

// Blocking client over 127.0.0.1: sends `request` (then optionally ends its
// sending side) and reads until the server closes.
std::string ask(std::uint16_t port, std::string_view request, bool finish = false) {
  // The ten seconds bound the exchange, so that a server that never closes fails the test instead
  // of hanging it. When nothing listens on the port the result is the text "<no connection>",
  // which the stopping test compares with.
  return support::testing::exchange_on_loopback(port, request, finish, std::chrono::seconds(10));
}

// The expected answer, byte for byte. It spells out the header lines and their order a second
// time, so a change to the head in write_answer has to be made here as well.
std::string http(std::string_view status, std::string_view type, std::string_view body) {
  return fmt::format(
      "HTTP/1.1 {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nCache-Control: no-store\r\n"
      "Connection: close\r\n\r\n{}",
      status, type, body.size(), body);
}

// The smallest usual request. The target goes in unencoded, which lets the cases send characters a
// browser would have encoded.
std::string get(std::string_view target) { return fmt::format("GET {} HTTP/1.1\r\nHost: x\r\n\r\n", target); }

constexpr std::string_view kPath = "k7q2mzx4c5t6v7w8y9a2b3d4ef";
// The ampersand makes the plain name and its URI component form ("%26") differ, so both
// comparisons in answer_for are exercised. It also needs escaping in the page's HTML and script.
constexpr std::string_view kFile = "Brannoc&Co-1.0.apk";
// A wrong prefix and an unknown name under the right prefix get this same answer. Only the event
// tells them apart: "?" for the first, the requested rest for the second.
const std::string kNotFound = http("404 Not Found", "text/plain", "nothing here\n");

// A server on 127.0.0.1 over a real folder, run on two threads, with every
// event it sends collected.
class GiveServer : public ::testing::Test {
 protected:
  // Not a SetUp, because tests choose their own limits and one may skip before a server exists.
  // The files are written first, but the server reads them anew for each request, so a test may
  // remove one while the server runs.
  void start(ServeLimits limits = {}) {
    // The server passes the list and the signature on without parsing them, so their content only
    // has to be recognisable here, not valid.
    home_.write("manifest.txt", "Brannoc release manifest 1\nsecond\nabc 3 x\n");
    home_.write("manifest.sig", "MEUCIQ==\n");
    // The length is given because the content starts with a NUL: without it the string would end
    // at once and be empty. The five bytes are the NUL, "apk" and 0xff, which shows that the body
    // is sent as binary.
    home_.write(std::string(kFile), std::string("\0apk\xff", 5));
    auto gift = std::make_shared<Gift>();
    gift->path = kPath;
    gift->giver = "Ann";
    gift->circle = "Ann's circle";
    gift->invite = R"({"kind":"invite"})";
    gift->folder = home_.path();
    gift->file = kFile;
    // Kept so that tests can render the expected page from the same Gift the server uses.
    gift_ = gift;
    // Port 0 lets the system pick a free one, so parallel test runs don't collide. The constructor
    // already binds and listens, so a client that connects before the first accept waits in the
    // backlog instead of being refused.
    asio::ip::tcp::acceptor acceptor(ioc_, {asio::ip::make_address("127.0.0.1"), 0});
    // Has to be read before the acceptor is moved into the server below.
    port_ = acceptor.local_endpoint().port();
    // One test makes 40 requests, more than these 32 places, so it counts on collect() emptying
    // the channel meanwhile.
    auto [tx, rx] = support::async::channel<std::string>(32);
    // The server gets a copy of the sender and hands further copies to its connections. This
    // function's own copy ends with it, so afterwards only the server side can keep the channel
    // open.
    server_.emplace(support::async::spawn_task(ioc_.get_executor(), serve(std::move(acceptor), gift, tx, limits)));
    asio::co_spawn(ioc_, collect(std::move(rx)), asio::detached);
    // With two threads the server's coroutines can move between threads, which is why the
    // collected events need the mutex.
    for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { ioc_.run(); });
  }

  // The order matters. The server must end first, as its pending accept would keep run() busy;
  // then the work guard goes, so that run() can return; only then can the threads be joined. They
  // must be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the program.
  void TearDown() override {
    stop();
    work_.reset();
    for (auto& t : threads_) t.join();
  }

  // Does nothing when start() was never called, as in a skipped test. A test may stop the server
  // itself: the handle stays set, so the teardown aborts once more and finds the task finished.
  void stop() {
    if (!server_) return;
    server_->abort();
    // The abort only asks the task to end, so this waits for it. The connections belong to the
    // frame of serve(), so they end with it.
    ASSERT_TRUE(eventually([&] { return server_->is_finished(); }));
  }

  // Runs until recv() yields nothing. The lock is taken after the await and dropped before the
  // next one: a std::mutex must be released by the thread that locked it, and this coroutine may
  // resume on the other one.
  asio::awaitable<void> collect(support::async::Receiver<std::string> rx) {
    for (;;) {
      auto text = co_await rx.recv();
      if (!text) co_return;
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*text));
    }
  }

  // Gives out a copy, so the caller can compare it without the lock while more events arrive.
  std::vector<std::string> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

  // The events once `count` have arrived (or what came within the bound).
  std::vector<std::string> events_after(std::size_t count) {
    // A client may have its answer before collect() has stored the event, so reading the list
    // straight away would be a race. The result is ignored on purpose: after a timeout the
    // caller's comparison fails and shows the events that did come.
    eventually([&] { return events().size() >= count; });
    return events();
  }

  testing::TempHome home_;
  // Declared before the guard, the threads and the task handle, so it is destroyed after them.
  asio::io_context ioc_;
  // Keeps run() from returning while the server has nothing to do; the teardown releases it.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::vector<std::thread> threads_;
  // Empty until start() has run, which is how stop() knows whether there is a server.
  std::optional<support::async::TaskHandle<void>> server_;
  std::shared_ptr<const Gift> gift_;
  std::uint16_t port_ = 0;
  // Guards events_, which the server's threads append to and the test's thread reads.
  std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST_F(GiveServer, EveryRouteAnswersWithItsExactBytes) {
  start();
  std::string p = fmt::format("/{}/", kPath);
  struct Case {
    std::string request;
    std::string answer;
    std::string what;
  };
  // Targets are compared as text: no percent sequence is decoded and no query is cut off. So
  // "%6danifest.txt" is a 404 although it would decode to a served name, and
  // "file/Brannoc%26Co-1.0.apk" is found only because uri_component() writes the ampersand in
  // exactly that form.
  const std::vector<Case> cases = {
      {get(p), http("200 OK", "text/html; charset=utf-8", page(*gift_)), "200 page"},
      {get(p + "invite.json"), http("200 OK", "application/json", R"({"kind":"invite"})"), "200 invite.json"},
      {get(p + "manifest.txt"),
       http("200 OK", "text/plain; charset=utf-8", "Brannoc release manifest 1\nsecond\nabc 3 x\n"),
       "200 manifest.txt"},
      {get(p + "manifest.sig"), http("200 OK", "text/plain", "MEUCIQ==\n"), "200 manifest.sig"},
      {get(p + "file/" + std::string(kFile)),
       http("200 OK", "application/octet-stream", std::string("\0apk\xff", 5)),
       "200 file/Brannoc&Co-1.0.apk"},
      // The form in which the page's own script asks for the file.
      {get(p + "file/Brannoc%26Co-1.0.apk"),
       http("200 OK", "application/octet-stream", std::string("\0apk\xff", 5)),
       "200 file/Brannoc%26Co-1.0.apk"},
      {get(p + "file/Brannoc%26co-1.0.apk"), kNotFound, "404 file/Brannoc%26co-1.0.apk"},
      {get(p + "file/Brannoc&Co-1.0.apk.part"), kNotFound, "404 file/Brannoc&Co-1.0.apk.part"},
      // Every method gets the full answer.
      {fmt::format("POST {}invite.json HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc", p),
       http("200 OK", "application/json", R"({"kind":"invite"})"), "200 invite.json"},
      {fmt::format("HEAD {} HTTP/1.0\r\n\r\n", p), http("200 OK", "text/html; charset=utf-8", page(*gift_)),
       "200 page"},
      // Nothing outside the three names and the page is reachable.
      {get("/" + std::string(kPath)), kNotFound, "404 ?"},
      {get("/"), kNotFound, "404 ?"},
      {get("/other/invite.json"), kNotFound, "404 ?"},
      {get(p + "invite.json?x=1"), kNotFound, "404 invite.json?x=1"},
      {get(p + "../manifest.txt"), kNotFound, "404 ../manifest.txt"},
      {get(p + "file/../manifest.txt"), kNotFound, "404 file/../manifest.txt"},
      {get(p + "file/%2e%2e%2fmanifest.txt"), kNotFound, "404 file/%2e%2e%2fmanifest.txt"},
      {get(p + "file/"), kNotFound, "404 file/"},
      {get(p + "%6danifest.txt"), kNotFound, "404 %6danifest.txt"},
      // Heads that are barely requests still get an answer.
      {"\r\n\r\n", kNotFound, "404 ?"},
      {"GET\r\n\r\n", kNotFound, "404 ?"},
      {"GET\t" + p + "\x0b" + "HTTP/1.1\r\n\r\n", http("200 OK", "text/html; charset=utf-8", page(*gift_)),
       "200 page"},
      {"GET \xff\xfe/ HTTP/1.1\r\n\r\n", kNotFound, "404 ?"},
  };
  // The cases share one server and run one after another, each waiting for its event before the
  // next request, so event i belongs to case i.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].request);
    EXPECT_EQ(ask(port_, cases[i].request), cases[i].answer);
    auto seen = events_after(i + 1);
    // An assertion, not an expectation, because the next line indexes the list. It also fails when
    // a request has produced more than one event.
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen[i], "127.0.0.1 " + cases[i].what);
  }
}

TEST_F(GiveServer, HeadLimitAndSplitHeads) {
  start();
  std::string p = fmt::format("/{}/invite.json", kPath);
  // Exactly the limit, empty line included: answered.
  std::string full = get(p);
  // The padding goes in front of the last two bytes, the CRLF of the empty line. "X-Pad: " and its
  // own CRLF take 9 bytes and the plain request has 65, so 4096 - 65 - 9 = 4022 letters fill the
  // head to exactly 4096.
  full.insert(full.size() - 2, "X-Pad: " + std::string(4096 - full.size() - 9, 'a') + "\r\n");
  ASSERT_EQ(full.size(), 4096u);
  EXPECT_EQ(ask(port_, full), http("200 OK", "application/json", R"({"kind":"invite"})"));

  ::testing::internal::CaptureStderr();
  // As many bytes as the head before, but without an empty line, so the limit is reached with the
  // head unfinished and the connection closes unanswered.
  EXPECT_EQ(ask(port_, std::string(4096, 'a')), "");
  // The capture is complete here: a connection writes its line before it closes its socket, and
  // the client returned only after that close.
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with("headers too long\n")) << log;
  EXPECT_NE(log.find(" give: 127.0.0.1:"), std::string::npos) << log;
  // The one event is that of the full-sized head. The overlong one failed in read_head, before the
  // point where events are sent.
  EXPECT_EQ(events_after(1).size(), 1u);

  // The empty line arriving across reads.
  int fd = support::testing::connect_loopback(port_, std::chrono::seconds(5));
  ASSERT_GE(fd, 0);
  // Ends one byte short: only the final line feed of the empty line is missing.
  std::string first = "GET " + p + " HTTP/1.1\r\n\r";
  ::send(fd, first.data(), first.size(), 0);
  // Gives the server time to read the first part alone; sent back to back, both parts could arrive
  // in a single read and the case would not be tested.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ::send(fd, "\n", 1, 0);
  std::string out = support::testing::read_to_close(fd);
  ::close(fd);
  EXPECT_EQ(out, http("200 OK", "application/json", R"({"kind":"invite"})"));
}

TEST_F(GiveServer, FailuresBeforeTheAnswerSendNothing) {
  start();
  // Works after the start because the file is only opened when it is asked for.
  std::filesystem::remove(home_.path() / "manifest.sig");
  ::testing::internal::CaptureStderr();
  // A client that leaves before its head ends: no answer, no line.
  EXPECT_EQ(ask(port_, "GET /x", true), "");
  // The file is read before the event is sent and before the status line is written, so a failed
  // read leaves neither an event nor a partial answer.
  EXPECT_EQ(ask(port_, get(fmt::format("/{}/manifest.sig", kPath))), "");
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(log.ends_with(": No such file or directory (os error 2)\n")) << log;
  // Exactly one line: the missing file's. For the client that left early, read_head returns no
  // head and no error, and the connection ends quietly.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  // The server outlives both failed connections.
  EXPECT_EQ(ask(port_, get(fmt::format("/{}/", kPath))).substr(0, 15), "HTTP/1.1 200 OK");
  EXPECT_EQ(events_after(1), std::vector<std::string>{"127.0.0.1 200 page"});
}

TEST_F(GiveServer, SilentClientsAreBoundedAndHoldNobodyElse) {
  ServeLimits limits;
  // Short enough that the silent clients run out of time within the test, instead of after the
  // default 20 seconds.
  limits.head = std::chrono::milliseconds(300);
  start(limits);
  // Silent clients hold connections open while others are served at once.
  std::vector<int> silent;
  for (int i = 0; i < 4; ++i) {
    int fd = support::testing::connect_loopback(port_, std::chrono::seconds(5));
    ASSERT_GE(fd, 0);
    silent.push_back(fd);
  }
  ::testing::internal::CaptureStderr();
  std::vector<std::thread> clients;
  // Counted from eight client threads at once, hence atomic.
  std::atomic<int> good = 0;
  const std::string want = http("200 OK", "application/json", R"({"kind":"invite"})");
  for (int i = 0; i < 8; ++i)
    clients.emplace_back([&] {
      for (int j = 0; j < 5; ++j)
        if (ask(port_, get(fmt::format("/{}/invite.json", kPath))) == want) ++good;
    });
  for (auto& c : clients) c.join();
  // Eight threads with five requests each.
  EXPECT_EQ(good.load(), 40);
  // Their time runs out: each is closed with a line of its own.
  for (int fd : silent) {
    char c;
    // Blocks until the server closes its side; 0 is an orderly end, with no byte of an answer
    // before it.
    EXPECT_EQ(::recv(fd, &c, 1, 0), 0);
    ::close(fd);
  }
  std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  // Counts the timeout lines. Stepping one past each hit makes the next search start behind it;
  // otherwise the loop would find the same line for ever.
  for (std::size_t at = 0; (at = log.find("timed out reading the request head\n", at)) != std::string::npos; ++at)
    ++lines;
  EXPECT_EQ(lines, 4u) << log;
  // Only the 40 answered requests have events; a client that never completes its head produces
  // none.
  EXPECT_EQ(events_after(40).size(), 40u);
}

TEST_F(GiveServer, StoppingEndsTheListenerAndOpenConnections) {
  start();
  // A full exchange first, so the server is known to be accepting before the idle connection is
  // opened.
  ASSERT_EQ(ask(port_, get(fmt::format("/{}/invite.json", kPath))).substr(0, 15), "HTTP/1.1 200 OK");
  int fd = support::testing::connect_loopback(port_, std::chrono::seconds(5));
  ASSERT_GE(fd, 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // accepted by now
  stop();
  char c;
  // Either result will do: 0 for an orderly close, -1 for a reset connection. What matters is that
  // no data comes.
  EXPECT_LE(::recv(fd, &c, 1, 0), 0);
  ::close(fd);
  // The acceptor was moved into serve(), so it closes with that frame and the port no longer takes
  // connections.
  EXPECT_EQ(ask(port_, get(fmt::format("/{}/invite.json", kPath))), "<no connection>");
}

// The page's own signature and file check, run by node against this server
// with a release key made for the test.
TEST_F(GiveServer, PageScriptChecksTheReleaseList) {
  // Skips before start(), which the teardown copes with, since there is neither a server nor a
  // thread yet.
  if (std::system("command -v node >/dev/null 2>&1") != 0) GTEST_SKIP() << "node is not installed";
  start();
  // The script gets the page as a file and the server by its address. Lying in the served folder
  // doesn't make the page file reachable, as its name is none of those the server answers to.
  home_.write("page.html", page(*gift_));
  auto script = std::filesystem::path(__FILE__).parent_path() / "testing" / "give_page_check.js";
  std::string command = fmt::format("node '{}' '{}' 'http://127.0.0.1:{}/{}/' '{}' '{}' 2>&1", script.string(),
                                    (home_.path() / "page.html").string(), port_, kPath, home_.path().string(),
                                    kFile);
  FILE* out = ::popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string text;
  char buf[4096];
  // Reads until the child closes its output, so the child can't stall on a full pipe before
  // pclose() waits for it.
  for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, out)) > 0;) text.append(buf, n);
  int status = ::pclose(out);
  // pclose() returns the wait status; 0 means that the script exited normally with code 0.
  EXPECT_EQ(status, 0) << text;
  EXPECT_EQ(text.find("FAIL"), std::string::npos) << text;
  // Every case ran: the key, the hash, eight good lists, seven refusals, the missing file.
  EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 18) << text;
}

TEST(GivePage, TextsAreEscapedAndEveryPlaceholderFilled) {
  Gift gift;
  // Holds characters that HTML treats specially and a placeholder of its own, to show what happens
  // when a text brings one along.
  gift.giver = "Ann <b> & \"Bo\" >'{{CIRCLE}}";
  gift.circle = "Ann's <circle>";
  gift.file = "app&.apk";
  auto html = page(gift);
  EXPECT_EQ(html.find("{{"), std::string::npos);
  // "<", "&" and the double quote are escaped, while ">" and the apostrophe stay as they are. The
  // placeholder inside the giver's name has become the escaped circle name, so the filling also
  // reaches into texts already put in.
  EXPECT_NE(html.find("<h1>Brannoc, from Ann &lt;b> &amp; &quot;Bo&quot; >'Ann's &lt;circle></h1>"),
            std::string::npos);
  EXPECT_NE(html.find("<b>Ann's &lt;circle></b>"), std::string::npos);
  // Inside a script element HTML entities are not decoded, so the ampersand has to be a JavaScript
  // escape there rather than "&amp;".
  EXPECT_NE(html.find(R"(const FILE = "app\u0026.apk";)"), std::string::npos);
  EXPECT_NE(html.find("<title>Brannoc from a friend</title>"), std::string::npos);

  // The page repeats the start of the key's fingerprint in its own words.
  std::string block(release_key_block());
  std::vector<std::string> lines;
  // Splits at line feeds. When the last line has none, its end is the end of the block, and the
  // step past it ends the loop.
  for (std::size_t at = 0, end; at < block.size(); at = end + 1) {
    end = block.find('\n', at);
    if (end == std::string::npos) end = block.size();
    lines.push_back(block.substr(at, end - at));
  }
  ASSERT_GE(lines.size(), 4u);
  // The DER form of a P-256 public key has 91 bytes; Base64 turns them into 31 groups of four
  // characters, so 124.
  EXPECT_EQ(lines[1].size(), 124u);
  // A SHA-256 digest is 32 bytes, two hexadecimal digits each.
  EXPECT_EQ(lines[3].size(), 64u);
  EXPECT_NE(html.find(fmt::format(R"(const KEY = "{}";)", lines[1])), std::string::npos);
  EXPECT_NE(html.find("<code>" + lines[3] + "</code>"), std::string::npos);
  EXPECT_NE(html.find("begins with <code>" + lines[3].substr(0, 8) + "</code>"), std::string::npos);
}

TEST(GivePage, TheScriptTakesAnyFileNameAsOneStringAndTheKeyMayBeASetting) {
  struct Case {
    std::string file, literal;
  };
  // Each name would break the script if pasted in raw: a trailing backslash would swallow the
  // closing quote, "</script>" would end the script element, and a quote would end the string.
  // Unlike the placeholder in the giver's name above, "{{KEY}}" in a file name must stay as
  // written.
  for (const Case& c : {Case{"app\\", R"("app\\")"}, Case{"</script><b>", R"("\u003c/script\u003e\u003cb\u003e")"},
                        Case{"a\"b{{KEY}}", R"("a\"b{{KEY}}")"}}) {
    Gift gift;
    gift.file = c.file;
    auto html = page(gift);
    EXPECT_NE(html.find("const FILE = " + c.literal + ";\n"), std::string::npos) << c.file;
    EXPECT_EQ(html.find("</script><b>"), std::string::npos);
  }

  qiv_p2p_base::testing::TempHome home;
  qiv_p2p_base::testing::EnvGuard env;
  const std::string fingerprint(64, 'f');
  // Only the second and fourth lines matter to the page: the key text and its fingerprint. The
  // titles can be anything.
  home.write("key.txt", "title\nKEYTEXT\ntitle\n" + fingerprint + "\n");
  env.set("QIV_P2P_RELEASE_KEY", (home.path() / "key.txt").string());
  auto block = release_key_setting();
  ASSERT_TRUE(block) << block.error().to_string();
  Gift gift;
  gift.key_block = *block;
  auto html = page(gift);
  EXPECT_NE(html.find(R"(const KEY = "KEYTEXT";)"), std::string::npos);
  EXPECT_NE(html.find("begins with <code>ffffffff</code>"), std::string::npos);
  // Without a fourth line there is no fingerprint, so the setting is an error and doesn't fall
  // back to the built-in key.
  home.write("key.txt", "title\nKEYTEXT\n");
  EXPECT_EQ(release_key_setting().error().to_string(),
            fmt::format("the release key {} isn't a key block", (home.path() / "key.txt").string()));
  // With the variable gone, the setting is the built-in block again.
  env.unset("QIV_P2P_RELEASE_KEY");
  EXPECT_EQ(*release_key_setting(), std::string(release_key_block()));
}

TEST(GiveLanIp, ChoiceRules) {
  // The choice depends on the address alone, so every case uses port 1.
  auto ip = [](const char* s) { return *varrow::SocketAddr::parse(s); };
  struct Case {
    std::vector<varrow::SocketAddr> addrs;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {{ip("127.0.0.1:1"), ip("169.254.3.4:1"), ip("192.168.1.20:1")}, "192.168.1.20"},
      {{ip("127.0.0.1:1"), ip("169.254.3.4:1")}, "169.254.3.4"},
      {{ip("172.32.0.1:1"), ip("10.1.2.3:1")}, "10.1.2.3"},
      {{ip("172.15.255.255:1"), ip("172.31.0.9:1"), ip("172.16.0.1:1")}, "172.31.0.9"},
      {{ip("[fd00::1]:1"), ip("[2001:db8::1]:1")}, std::nullopt},
      {{ip("127.0.0.1:1"), ip("127.8.0.1:1"), ip("[::1]:1")}, std::nullopt},
      {{ip("[fd00::1]:1"), ip("8.8.8.8:1"), ip("192.169.0.1:1")}, "8.8.8.8"},
      {{}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = lan_ip(c.addrs);
    EXPECT_EQ(got ? std::optional(got->to_string()) : std::nullopt, c.want);
  }
}

// The module grid the text rendering shows (with its quiet zone), dark = true.
std::vector<std::vector<bool>> grid_of_text(const std::string& text) {
  std::vector<std::vector<bool>> rows;
  std::size_t at = 0;
  // The last line has no line feed, so its end is the text's size and the next start lies one past
  // it, which ends the loop.
  while (at <= text.size()) {
    auto end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::vector<bool> up, down;
    for (std::size_t i = at; i < end;) {
      bool u, d;
      // The block characters take three bytes each in UTF-8 and the space one, hence the different
      // steps.
      if (text.compare(i, 3, "\u2588") == 0) u = d = true, i += 3;
      else if (text.compare(i, 3, "\u2580") == 0) u = true, d = false, i += 3;
      else if (text.compare(i, 3, "\u2584") == 0) u = false, d = true, i += 3;
      else if (text[i] == ' ') u = d = false, i += 1;
      else return {};
      // Ink stands for a light module on a dark terminal, so the grid holds the opposite.
      up.push_back(!u);
      down.push_back(!d);
    }
    rows.push_back(up);
    rows.push_back(down);
    at = end + 1;
  }
  return rows;
}

TEST(GiveQr, RenderingsAgreeAndHaveTheirShape) {
  // A typical link, the smallest code and a longer all-digit text, so that several code sizes are
  // covered.
  for (std::string link : {std::string("http://192.168.1.20:47320/k7q2mzx4c5t6v7w8y9a2b3d4ef/"), std::string("A"),
                           std::string(300, '7')}) {
    SCOPED_TRACE(link);
    auto text = qr_text(link);
    auto svg = qr_svg(link);
    ASSERT_TRUE(text && svg);
    auto rows = grid_of_text(*text);
    ASSERT_FALSE(rows.empty());
    std::size_t cells = rows[0].size();
    ASSERT_EQ(cells % 4, 1u);  // 4 × version + 17 modules, plus 8 of quiet zone
    // One more line than half the rows, rounded down; the last line's lower
    // half is no ink (dark, once inverted back).
    ASSERT_EQ(rows.size(), cells + 1);
    // For "A" there are 21 + 8 = 29 cells a side, so 29 / 2 + 1 = 15 lines, which decode to 30
    // grid rows.
    EXPECT_EQ(std::count(text->begin(), text->end(), '\n') + 1, static_cast<long>(cells / 2 + 1));
    for (auto& r : rows) ASSERT_EQ(r.size(), cells);
    EXPECT_TRUE(std::all_of(rows.back().begin(), rows.back().end(), [](bool d) { return d; }));
    // Drops the row that exists only because the odd number of rows is printed in pairs; from here
    // on the grid is square.
    rows.pop_back();
    for (std::size_t y = 0; y < cells; ++y)
      for (std::size_t x = 0; x < cells; ++x)
        if (x < 4 || y < 4 || x >= cells - 4 || y >= cells - 4) {
          ASSERT_FALSE(rows[y][x]) << x << "," << y;
        }
    // Finder patterns in three corners: a dark ring, a light ring, a 3×3 core.
    std::size_t side = cells - 8;
    // The top left, top right and bottom left corners. Each pattern is 7 modules wide, so the far
    // ones start at 4 + side - 7, with the 4 for the quiet zone.
    for (auto [ox, oy] : {std::pair<std::size_t, std::size_t>{4, 4}, {4 + side - 7, 4}, {4, 4 + side - 7}})
      for (std::size_t y = 0; y < 7; ++y)
        for (std::size_t x = 0; x < 7; ++x) {
          // The distance to the pattern's nearest edge: 0 is the outer dark ring, 1 the light
          // ring, and 2 and 3 the dark core.
          std::size_t ring = std::min(std::min(x, y), std::min(6 - x, 6 - y));
          EXPECT_EQ(rows[oy + y][ox + x], ring != 1) << ox << "," << oy << " " << x << "," << y;
        }

    // The SVG: fixed frame, least module size reaching 240 pixels, and one
    // rectangle per dark module, row by row, matching the text's grid.
    std::size_t unit = (240 + cells - 1) / cells, size = unit * cells;
    ASSERT_GE(size, 240u);
    // One pixel less per module would fall short of 240: with 29 cells the unit is 268 / 29 = 9
    // and the size 261, while 8 would give 232.
    ASSERT_LT(size - cells, 240u);
    std::string head = fmt::format(
        R"(<?xml version="1.0" standalone="yes"?><svg xmlns="http://www.w3.org/2000/svg" version="1.1" width="{0}" height="{0}" viewBox="0 0 {0} {0}" shape-rendering="crispEdges"><rect x="0" y="0" width="{0}" height="{0}" fill="#fff"/><path fill="#000" d=")",
        size);
    ASSERT_TRUE(svg->starts_with(head));
    ASSERT_TRUE(svg->ends_with(R"("/></svg>)"));
    // The grid still includes the quiet zone, so x and y are multiplied by the unit directly,
    // where qr_svg() first adds the four modules.
    std::string expected_path;
    for (std::size_t y = 0; y < cells; ++y)
      for (std::size_t x = 0; x < cells; ++x)
        if (rows[y][x])
          expected_path += fmt::format("M{0} {1}h{2}v{2}H{0}V{1}", x * unit, y * unit, unit);
    // The closing text after the path data is 9 characters long, so this takes exactly what lies
    // between the head and the end.
    EXPECT_EQ(svg->substr(head.size(), svg->size() - head.size() - 9), expected_path);
  }
  // A version-1 code for a single letter: 21 modules, 9-pixel modules.
  EXPECT_TRUE(qr_svg("A")->find(R"(width="261")") != std::string::npos);
}

TEST(GiveQr, TextsTooLongAndTextsWithNul) {
  // Far beyond the largest QR code, which holds 2331 bytes at level M.
  auto too_long = qr_svg(std::string(8000, 'x'));
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error().to_string(), "data too long");
  EXPECT_FALSE(qr_text(std::string(8000, 'x')));
  // The explicit length keeps the bytes after the NUL. The last check then shows that the code
  // differs from that of "ab", so the text was not cut short at the NUL.
  auto with_nul = qr_text(std::string("ab\0cd", 5));
  ASSERT_TRUE(with_nul);
  EXPECT_NE(*with_nul, *qr_text("ab"));
}

}  // namespace
}  // namespace qiv_p2p_base::give
