/*
 * Drives `http` over real loopback connections: the fixture accepts sockets on its own io thread,
 * while the test thread sends requests as plain text and compares the bytes that come back. An
 * error that `http` returns is kept in a list under a mutex, because a refused head leaves the
 * client with an empty answer only. Coroutines in the tests stand in for the talker and the asker,
 * behind the channels the Hall is given. The page key, the opened notes and the file store belong
 * to the whole process, so the note and file tests check the answers of the closed state first and
 * depend on nothing having opened them before.
 */
#include "host/page_http.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <chrono>
#include <thread>

#include "files/global.h"
#include "host/page_key.h"
#include "notes/notes.h"
#include "p2p-versions/testing/place.h"
#include "support/async/testing/run.h"
#include "support/encoding.h"
#include "support/testing/stream_socket.h"

namespace qiv_p2p::host {
namespace {

namespace asio = boost::asio;
using nlohmann::json;

// A client of one request: sends it and reads until the server closes.
std::string ask(std::uint16_t port, std::string_view request) {
  // Blocks the calling thread until the connection ends, so it must not run on the io thread, and
  // an event stream that stays open needs a descriptor of its own instead.
  return support::testing::exchange_on_loopback(port, request);
}

// Empty both for an answer without a blank line and for one with an empty body; where that
// difference matters, a test compares the whole answer.
std::string body_of(const std::string& answer) {
  auto at = answer.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : answer.substr(at + 4);
}

// Without a line end, find gives npos and substr returns the whole text, so an empty answer has an
// empty status.
std::string status_of(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

class PageHost : public ::testing::Test {
 protected:
  // The order matters: the port is read and the accept loop is queued before the thread starts, so
  // nothing here touches the acceptor while the io thread uses it. A client that connects before
  // the first accept waits in the listen queue.
  void SetUp() override {
    hall_ = std::make_shared<Hall>("alpha", std::array<std::uint8_t, 32>{});
    // Port 0 lets the system pick a free port, so test runs side by side don't collide; the next
    // line reads back which one it was.
    acceptor_.emplace(ioc_, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    port_ = acceptor_->local_endpoint().port();
    asio::co_spawn(ioc_, serve(), asio::detached);
    thread_ = std::thread([this] { ioc_.run(); });
  }
  // The acceptor belongs to the io thread by now, so its close is posted there. Stopping makes
  // run() return even while streams or talkers still wait, and the join must come before the
  // members go, since destroying a joinable std::thread ends the process.
  void TearDown() override {
    asio::post(ioc_, [this] { acceptor_->close(); });
    work_.reset();
    ioc_.stop();
    thread_.join();
  }

  asio::awaitable<void> serve() {
    for (;;) {
      // as_tuple hands the error over as a value instead of throwing, so a closed acceptor ends
      // the loop quietly.
      auto [ec, socket] = co_await acceptor_->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      // Detached and on a strand of its own, so a stream that holds its connection doesn't keep
      // the next one from being accepted.
      asio::co_spawn(asio::make_strand(ioc_), one(std::move(socket)), asio::detached);
    }
  }
  // Owns the socket for the time of the request; when the coroutine's frame goes, the socket
  // closes with it, which is what ends the read in `ask`.
  asio::awaitable<void> one(tcp::socket socket) {
    auto done = co_await http(hall_, socket);
    if (!done) {
      std::lock_guard lock(mutex_);
      errors_.push_back(done.error().to_string());
    }
  }
  // Returns a copy taken under the lock, since the io thread may add to the list while a test
  // looks at it.
  std::vector<std::string> errors() {
    std::lock_guard lock(mutex_);
    return errors_;
  }

  // A talker that answers every action with {"got": the request}, or an
  // error for {"op":"say","text":"fail"}.
  void install_talker() {
    auto [in, out] = support::async::channel<TalkAction>(16);
    hall_->set_talker(std::move(in), changes_);
    // The lambda itself is handed over, not the result of calling it: co_spawn keeps it alive
    // while the coroutine runs, and the captured receiver lives inside the lambda.
    asio::co_spawn(
        ioc_,
        [rx = std::move(out)]() mutable -> asio::awaitable<void> {
          for (;;) {
            auto next = co_await rx.recv();
            if (!next) co_return;
            auto& [request, reply] = *next;
            // value() throws on JSON that isn't an object, so this talker counts on the routes to
            // turn away an array and to make an object of a null body before sending the action.
            if (request.value("text", "") == "fail")
              (void)reply.send(TalkReply(support::fail("no such talk")));
            else
              (void)reply.send(TalkReply(json{{"got", request}}));
          }
        },
        asio::detached);
  }

  // `extra` holds whole header lines, each with its own CRLF; the CRLF after it is then the blank
  // line that ends the head.
  std::string get(std::string_view target, std::string_view extra = "") {
    return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}\r\n", target, port_, extra);
  }
  std::string post(std::string_view target, std::string_view body, std::string_view extra = "") {
    // The length is taken from the body given, so even the broken JSON "{" arrives as a complete
    // body of one byte and fails in parsing, not in waiting for more.
    return fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n{}\r\n{}", target, port_,
                       body.size(), extra, body);
  }
  std::string key_header() { return "X-Brannoc-Key: " + page_key() + "\r\n"; }

  // Declared first and so destroyed last: the work guard and the acceptor refer to it.
  asio::io_context ioc_;
  // Keeps run() from returning when no operation happens to be pending.
  asio::executor_work_guard<asio::io_context::executor_type> work_ = asio::make_work_guard(ioc_);
  std::optional<tcp::acceptor> acceptor_;
  std::thread thread_;
  std::uint16_t port_ = 0;
  std::shared_ptr<Hall> hall_;
  NodeChanges changes_{16};
  // Guards `errors_` alone.
  std::mutex mutex_;
  std::vector<std::string> errors_;
};

// Most rows lack the key, so the text of the refusal shows which check spoke first: "no" for Host,
// "not from this page" for Origin, "no page key" last.
TEST_F(PageHost, ChecksComeInOrderBeforeAnyRoute) {
  const std::string key = page_key();
  struct Case {
    std::string request;
    std::string status;
    std::string body;
  };
  const std::vector<Case> cases = {
      {"GET /api/talks HTTP/1.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "no"},
      {"GET /api/talks HTTP/1.1\r\nHost:127.0.0.1:1\r\n\r\n", "HTTP/1.1 403 Forbidden", "no"},
      {"GET /api/talks HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", "HTTP/1.1 403 Forbidden", "no"},
      {"GET /api/talks HTTP/1.1\r\nHost: example.org:80\r\n\r\n", "HTTP/1.1 403 Forbidden", "no"},
      {"GET /api/talks HTTP/1.1\r\nHost: localhost:47321\r\nOrigin: http://127.0.0.1:47321\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "not from this page"},
      {"GET /api/talks HTTP/1.1\r\nHost: 127.0.0.1:9\r\nOrigin: http://evil.example\r\n\r\n",
       "HTTP/1.1 403 Forbidden", "not from this page"},
      {"GET /api/talks HTTP/1.1\r\nHOST: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 401 Unauthorized", "no page key"},
      {"GET /events HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Brannoc-Key: " + support::ascii_upper(key) + "\r\n\r\n",
       "HTTP/1.1 401 Unauthorized", "no page key"},
      {"POST /do HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 401 Unauthorized", "no page key"},
      // A wrong header with the right query parameter passes.
      {"GET /api/nothing?qivk=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-Brannoc-Key: no\r\n\r\n",
       "HTTP/1.1 404 Not Found", "nothing here"},
      {"PUT /api/talks?qivk=" + key + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 404 Not Found",
       "nothing here"},
      // Page files need no key.
      {"GET /call/ HTTP/1.1\r\nHost: 127.0.0.1:1\r\n\r\n", "HTTP/1.1 404 Not Found", "nothing here"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    auto answer = ask(port_, c.request);
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(body_of(answer), c.body);
    // Refusals carry the header too. A page's address may hold the key as "qivk=", and without
    // this policy a browser could pass that address on as the referrer.
    EXPECT_NE(answer.find("Referrer-Policy: no-referrer\r\n"), std::string::npos);
  }
}

// The three answers are all empty, so only the recorded errors tell which rule refused which
// request.
TEST_F(PageHost, BadHeadsAreRefusedWithoutAnswer) {
  // A header value with a lone CR, and a head that never ends.
  EXPECT_EQ(ask(port_, "GET / HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-A: a\rb\r\n\r\n"), "");
  // The request is cut to 17000 bytes inside the padding, so its end never comes; that is more
  // than the 16384 bytes a head may have, and the size limit ends it long before the 30 s one.
  EXPECT_EQ(ask(port_, get("/x", "X-Pad: " + std::string(17000, 'a') + "\r\n").substr(0, 17000)), "");
  // No body follows the head, so the refusal rests on the announced length alone.
  EXPECT_EQ(ask(port_, fmt::format("POST /api/say?qivk={} HTTP/1.1\r\nHost: 127.0.0.1:1\r\nContent-Length: 70000\r\n\r\n",
                                   page_key())),
            "");
  // Errors are recorded on the io thread, hence the wait for all three before comparing.
  ASSERT_TRUE(support::async::testing::eventually([&] { return errors().size() == 3; }))
      << ::testing::PrintToString(errors());
  auto seen = errors();
  // Sorted so that the comparison doesn't depend on which connection recorded its error first.
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::string>{"a header value holds a control character", "headers too long",
                                            "too big"}));
}

TEST_F(PageHost, TalkRoutesGoThroughTheTalker) {
  // No talker yet: the routes say so.
  EXPECT_EQ(body_of(ask(port_, post("/api/say", "{}", key_header()))), "talks aren't running");
  EXPECT_EQ(body_of(ask(port_, get("/api/state", key_header()))), "not running");
  EXPECT_EQ(body_of(ask(port_, get("/api/talk-events", key_header()))), "talks aren't running");
  install_talker();
  struct Case {
    std::string target;
    std::string body;
    std::string status;
    std::string answer;
  };
  // The route decides "op": a body that says "x" still reaches the talker as "say". A null body
  // counts as an empty object, while an array is refused before the talker sees it. Keys come back
  // in alphabetical order because nlohmann::json keeps objects sorted, so the expected texts are
  // written that way.
  const std::vector<Case> cases = {
      {"/api/say", R"({"op":"x","talk":"t","text":"hi"})", "HTTP/1.1 200 OK",
       R"({"got":{"op":"say","talk":"t","text":"hi"}})"},
      {"/api/say", "null", "HTTP/1.1 200 OK", R"({"got":{"op":"say"}})"},
      {"/api/talk-new", R"({"name":"n","with":["b"]})", "HTTP/1.1 200 OK",
       R"({"got":{"name":"n","op":"new","with":["b"]}})"},
      {"/api/vcall", R"({"to":"b"})", "HTTP/1.1 200 OK", R"({"got":{"op":"vcall","to":"b"}})"},
      {"/api/say", R"({"text":"fail"})", "HTTP/1.1 400 Bad Request", R"({"error":"no such talk"})"},
      {"/api/say", "[1]", "HTTP/1.1 400 Bad Request", R"({"error":"the body isn't an object"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = ask(port_, post(c.target, c.body, key_header()));
    EXPECT_EQ(status_of(answer), c.status);
    EXPECT_EQ(body_of(answer), c.answer);
  }
  // The key in the query opens the route but isn't passed on: the talker gets the op and nothing
  // else.
  EXPECT_EQ(body_of(ask(port_, get("/api/state?qivk=" + page_key()))), R"({"got":{"op":"state"}})");
  // A body that is not JSON ends the request without an answer.
  EXPECT_EQ(ask(port_, post("/api/say", "{", key_header())), "");
}

TEST_F(PageHost, TalkChangesComeOncePerBurst) {
  install_talker();
  // A descriptor of its own, because this answer has no end that `ask` could wait for.
  int fd = support::testing::connect_loopback(port_);
  ASSERT_GE(fd, 0);
  ASSERT_TRUE(support::testing::send_whole(fd, get("/api/talk-events", key_header())));
  std::string seen;
  auto read_until = [&](std::string_view want) { return support::testing::read_until(fd, seen, want); };
  // Waiting for the hello first makes sure the stream is running before any change is sent.
  ASSERT_TRUE(read_until("data: hello\n\n"));
  // An exact comparison: nothing but the head and the hello may come while no change was
  // signalled.
  EXPECT_EQ(seen,
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-store\r\n\r\ndata: hello\n\n");
  for (int i = 0; i < 5; ++i) changes_.send(std::monostate());
  ASSERT_TRUE(read_until("data: changed\n\n"));
  // The burst gave one event; a later change gives the next.
  changes_.send(std::monostate());
  // `seen` keeps all that was read so far, so the two events have to stand directly one after the
  // other.
  ASSERT_TRUE(read_until("data: changed\n\ndata: changed\n\n"));
  ::close(fd);
  // The stream ends once the node's signal goes: drop both copies of it (the
  // hall's and ours) and wait until the stream's side let go of the hall, so
  // that no waiting stream is left when the test's runtime stops.
  auto [talker, unused] = support::async::channel<TalkAction>(1);
  // Replaces the hall's copy of the signal; the next line replaces the fixture's.
  hall_->set_talker(std::move(talker), NodeChanges{1});
  changes_ = NodeChanges{16};
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // The request holds a shared pointer to the hall while its stream runs, so a count of 1 means
  // that only the fixture's own is left. The deadline turns a stream that hangs into a failed
  // check instead of a test that never ends.
  while (hall_.use_count() > 1 && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(hall_.use_count(), 1) << "the talk stream did not end with the signal";
}

// Covers the life of a page's session: refused commands, one that ends by itself, and a join that
// waits until a second request brings its answer.
TEST_F(PageHost, PageAsksStreamTheSessionAndTakeAnswers) {
  EXPECT_EQ(body_of(ask(port_, post("/api/ask", R"({"cmd":"devices"})", key_header()))), "not running");
  // An asker whose sessions write one event, then echo the first answer.
  auto [in, out] = support::async::channel<AskAction>(4);
  hall_->set_asker(std::move(in));
  asio::co_spawn(
      ioc_,
      [rx = std::move(out), this]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await rx.recv();
          if (!next) co_return;
          auto& [request, reply] = *next;
          // Two channels for the two directions: events from the session to the page, answers from
          // the page to the session. The reply gives the host the reading end of the first and the
          // writing end of the second.
          auto [ev_in, ev_out] = support::async::channel<json>(32);
          auto [an_in, an_out] = support::async::channel<json>(4);
          (void)reply.send(AskReply(PageAsked{std::move(ev_out), std::move(an_in)}));
          // A session runs apart from the loop, so a join that waits for its answer doesn't hold
          // up later requests. When it finishes, its event sender goes with it, and that lets the
          // HTTP answer end.
          asio::co_spawn(
              ioc_,
              [ev = std::move(ev_in), an = std::move(an_out), request]() mutable -> asio::awaitable<void> {
                json hello{{"ev", "hello"}, {"cmd", request["cmd"]}};
                co_await ev.send(std::move(hello));
                // Just a join waits; "devices" ends right after its hello.
                if (request["cmd"] == "join") {
                  auto answer = co_await an.recv();
                  json answered{{"ev", "answered"}, {"with", answer ? *answer : json()}};
                  if (answer) co_await ev.send(std::move(answered));
                }
              },
              asio::detached);
        }
      },
      asio::detached);

  // These are turned down with a session's asker in place, so the refusal comes from the command
  // name: it is compared with case, and a body that isn't an object counts as having the empty
  // name.
  for (auto [body, text] : std::vector<std::pair<std::string, std::string>>{
           {R"({"cmd":"send"})", R"({"error":"a page can't ask for \"send\""})"},
           {R"({"cmd":"Devices"})", R"({"error":"a page can't ask for \"Devices\""})"},
           {R"([])", R"({"error":"a page can't ask for \"\""})"},
       })
    EXPECT_EQ(body_of(ask(port_, post("/api/ask", body, key_header()))), text) << body;

  auto devices = ask(port_, post("/api/ask", R"({"cmd":"devices"})", key_header()));
  EXPECT_EQ(devices, "HTTP/1.1 200 OK\r\nContent-Type: application/x-ndjson\r\nCache-Control: no-store\r\n"
                     "Connection: close\r\n\r\n{\"cmd\":\"devices\",\"ev\":\"hello\"}\n");

  // A join: its number, then the answer from "/api/answer" reaches it.
  std::string joined;
  // This request returns only once the session has ended, and the session waits for an answer that
  // the main thread has yet to post; on one thread the two would wait for each other.
  std::thread join([&] { joined = body_of(ask(port_, post("/api/ask", R"({"cmd":"join"})", key_header()))); });
  std::optional<std::uint64_t> number;
  // The number stands in the first line of an answer that `ask` hands over only at its end, so the
  // test looks it up in the hall. It tries 1 to 9, not just 1, as it doesn't count on earlier
  // requests leaving the numbering untouched.
  ASSERT_TRUE(support::async::testing::eventually([&] {
    for (std::uint64_t n = 1; n < 10; ++n)
      if (hall_->waiting_ask(n)) number = n;
    return number.has_value();
  }));
  // The number given as the text "1" finds no session, and the join goes on waiting.
  EXPECT_EQ(body_of(ask(port_, post("/api/answer", R"({"ask":"1","same":true})", key_header()))),
            R"({"error":"that invite or join has ended"})");
  // Only a JSON true agrees: the text "true" is delivered as false, as the "with" part below
  // shows. A value of the wrong type must never count as a yes.
  EXPECT_EQ(body_of(ask(port_, post("/api/answer", fmt::format(R"({{"ask":{},"same":"true"}})", *number),
                                    key_header()))),
            "{}");
  // `joined` is written by the other thread and may be read only after this.
  join.join();
  // The "asked" line is added by the host, since the session above never writes one. It comes
  // first, so a page knows the number before any event that may need an answer.
  EXPECT_EQ(joined, fmt::format("{{\"ask\":{},\"ev\":\"asked\"}}\n{{\"cmd\":\"join\",\"ev\":\"hello\"}}\n"
                                "{{\"ev\":\"answered\",\"with\":{{\"same\":false}}}}\n",
                                *number));
  // The number is dropped with its session, so a late answer can't reach anything.
  EXPECT_FALSE(hall_->waiting_ask(*number));
}

TEST_F(PageHost, NoteRoutesReadCreateAndTakeEdits) {
  // Before the notes are open: an empty list, and the note routes say so.
  EXPECT_EQ(body_of(ask(port_, get("/api/notes", key_header()))), R"({"notes":[]})");
  auto closed = ask(port_, get("/api/note/0123", key_header()));
  EXPECT_EQ(status_of(closed), "HTTP/1.1 503 Service Unavailable");
  EXPECT_EQ(body_of(closed), "notes aren't open");

  (void)qiv_p2p_notes::open();
  // The answer's "note" is the id that the later requests build their paths from.
  json made = json::parse(body_of(ask(port_, post("/api/note-new", R"({"name":"shopping"})", key_header()))));
  const std::string id = made.value("note", "");
  ASSERT_TRUE(qiv_p2p_notes::is_note_id(id)) << made;
  json listed = json::parse(body_of(ask(port_, get("/api/notes", key_header()))));
  // Exactly one, so the test relies on starting without stored notes.
  ASSERT_EQ(listed["notes"].size(), 1u) << listed;
  EXPECT_EQ(listed["notes"][0].value("note", ""), id);

  auto whole = ask(port_, get("/api/note/" + id, key_header()));
  ASSERT_EQ(status_of(whole), "HTTP/1.1 200 OK");
  EXPECT_NE(whole.find("Content-Type: application/octet-stream\r\n"), std::string::npos);
  // Binary data, kept in a std::string with its length, so zero bytes in it do no harm.
  const std::string snapshot = body_of(whole);
  EXPECT_FALSE(snapshot.empty());
  // A version in upper-case hex is refused by the decoder.
  auto upper = ask(port_, get("/api/note/" + id + "?since=0A", key_header()));
  EXPECT_EQ(status_of(upper), "HTTP/1.1 404 Not Found");
  EXPECT_NE(body_of(upper).find("\"error\""), std::string::npos);

  // The note's own bytes change nothing; a note that is not there is no edit.
  EXPECT_EQ(body_of(ask(port_, post("/api/note/" + id, snapshot, key_header()))), R"({"news":false})");
  auto missing = ask(port_, post("/api/note/" + std::string(32, 'a'), snapshot, key_header()));
  EXPECT_EQ(status_of(missing), "HTTP/1.1 404 Not Found");
}

// Looks for the name right after a line end, so neither the status line nor the middle of a value
// can match. The name is compared with case.
std::string header_of(const std::string& answer, std::string_view name) {
  auto at = answer.find(std::string("\r\n") + std::string(name) + ": ");
  // A marker instead of an empty text keeps a missing header apart from one with an empty value.
  if (at == std::string::npos) return "<none>";
  // Skips the CRLF before the name and the ": " after it, 2 bytes each: for "Content-Type" that is
  // 12 + 4 = 16.
  at += name.size() + 4;
  return answer.substr(at, answer.find("\r\n", at) - at);
}

TEST_F(PageHost, SharedFilesUploadListAndDownload) {
  // 64 hex digits have the form of a hash, so this passes the check that "nothex" fails below and
  // gets as far as the lookup.
  const std::string unknown(64, 'a');
  // Before the store is open: an empty list, and the file routes say so.
  EXPECT_EQ(body_of(ask(port_, get("/api/files", key_header()))), R"({"files":[]})");
  EXPECT_EQ(body_of(ask(port_, get("/api/file/" + unknown, key_header()))), "no file store");
  EXPECT_EQ(body_of(ask(port_, post("/api/file?name=a.txt", "x", key_header()))), "no file store");

  // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
  // literal.
  char pattern[] = "/tmp/page-files-XXXXXX";
  const std::filesystem::path folder = ::mkdtemp(pattern);
  auto opened = support::async::testing::run(qiv_p2p_files::Files::open(folder / "files"));
  ASSERT_TRUE(opened) << opened.error().to_string();
  // From here on the routes find the store; it stays set for the rest of the process.
  ASSERT_TRUE(qiv_p2p_files::FILES.set(*opened));

  // "name=" is looked for anywhere, so a "filename" parameter names it too.
  auto stored = ask(port_, post("/api/file?filename=say%20%22hi%22.txt&x=1", "hello", key_header()));
  ASSERT_EQ(status_of(stored), "HTTP/1.1 200 OK") << stored;
  json record = json::parse(body_of(stored));
  EXPECT_EQ(record.value("name", ""), "say \"hi\".txt");
  EXPECT_EQ(record.value("size", 0), 5);
  const std::string hash = record.value("hash", "");
  // "%2F" is decoded before the name is cut: "docs%2Finner.bin" becomes "docs/inner.bin", and
  // "inner.bin" is what remains.
  auto folded = json::parse(body_of(ask(port_, post("/api/file?name=docs%2Finner.bin", "bytes", key_header()))));
  EXPECT_EQ(folded.value("name", ""), "inner.bin") << "only the last part of a name is kept";
  // An empty body is a valid file, and without a name it is called "file".
  auto unnamed = json::parse(body_of(ask(port_, post("/api/file", "", key_header()))));
  EXPECT_EQ(unnamed.value("name", ""), "file");

  json listed = json::parse(body_of(ask(port_, get("/api/files", key_header()))));
  ASSERT_EQ(listed["files"].size(), 3u) << listed;

  // The first file without a name, or by its name; the quotes never reach
  // the header.
  for (const std::string& target : {"/api/file/" + hash, "/api/file/" + hash + "/say%20%22hi%22.txt?x#y"}) {
    SCOPED_TRACE(target);
    auto got = ask(port_, get(target, key_header()));
    EXPECT_EQ(status_of(got), "HTTP/1.1 200 OK");
    EXPECT_EQ(body_of(got), "hello");
    // A quote inside the name would end the quoted filename early, so it is left out here while
    // the stored record keeps it. The "?x#y" after the second target isn't taken as part of the
    // name.
    EXPECT_EQ(header_of(got, "Content-Disposition"), "inline; filename=\"say hi.txt\"");
    EXPECT_EQ(header_of(got, "Content-Type"), "text/plain; charset=utf-8");
  }
  // The hash is known but the name isn't one it holds; the file isn't served under a name made up
  // by the caller.
  auto lacking = ask(port_, get("/api/file/" + hash + "/other.txt", key_header()));
  EXPECT_EQ(status_of(lacking), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body_of(lacking), R"({"error":"no such file in it"})");
  auto bad = ask(port_, get("/api/file/nothex/a.txt", key_header()));
  EXPECT_EQ(status_of(bad), "HTTP/1.1 400 Bad Request");
  EXPECT_EQ(body_of(bad), "not a hash");

  // The limit is read from the head, before any byte of the body.
  auto big = [&](std::uint64_t length) {
    return ask(port_, fmt::format("POST /api/file HTTP/1.1\r\nHost: 127.0.0.1:1\r\n{}Content-Length: {}\r\n\r\n",
                                  key_header(), length));
  };
  // 256 * 1024 * 1024 = 268435456, so this is the first length over the limit.
  auto refused = big(268435457);
  EXPECT_EQ(status_of(refused), "HTTP/1.1 413 Content Too Large");
  EXPECT_EQ(body_of(refused), R"j({"error":"files up to 256 MB from a page for now (qiv-p2p share for bigger)"})j");

  // A file that is not here is asked of the node first; the fetch's error
  // is the answer.
  auto [in, out] = support::async::channel<TalkAction>(4);
  hall_->set_talker(std::move(in), changes_);
  // Shared with the coroutine, which may still be waiting on the io thread when the test body has
  // returned.
  auto asked = std::make_shared<std::vector<json>>();
  asio::co_spawn(
      ioc_,
      [rx = std::move(out), asked]() mutable -> asio::awaitable<void> {
        for (;;) {
          auto next = co_await rx.recv();
          if (!next) co_return;
          // Noted before the reply goes out, so the entry is there by the time the test thread has
          // its answer.
          asked->push_back(next->first);
          (void)next->second.send(TalkReply(support::fail("no device has it")));
        }
      },
      asio::detached);
  auto fetched = ask(port_, get("/api/file/" + unknown + "/x", key_header()));
  EXPECT_EQ(status_of(fetched), "HTTP/1.1 404 Not Found");
  EXPECT_EQ(body_of(fetched), R"({"error":"no device has it"})");
  // A file that is whole here is not fetched.
  EXPECT_EQ(body_of(ask(port_, get("/api/file/" + hash, key_header()))), "hello");
  // One fetch in all: the request for the stored hash never reached the node.
  EXPECT_EQ(*asked, (std::vector<json>{json{{"hash", unknown}, {"op", "fetch"}}}));

  // The store closes before its folder goes: one left running meets its
  // files gone while the process exits around it.
  auto closed = support::async::testing::run((*opened)->store().call<std::monostate>(
      [](support::async::OneshotSender<std::monostate> tx) {
        // The command carries the sender on which the store reports back, so the call returns only
        // after the store has answered.
        return varrow_blobs::api::proto::Command(varrow_blobs::api::proto::ShutdownRequest{std::move(tx)});
      }));
  EXPECT_TRUE(closed) << closed.error().to_string();
  std::filesystem::remove_all(folder);
}

// The versions fixture's home and data folders, set up by hand beside the
// page host's.
struct VersionsPlace : qiv_p2p_versions::testing::Place {
  // A googletest fixture is abstract until it has a test body; an empty one lets it be a plain
  // member.
  void TestBody() override {}
};

class PageVersions : public PageHost {
 protected:
  // The folders have to stand before the host serves its first request, and TearDown goes the
  // other way round: the io thread is joined before the folders are removed.
  void SetUp() override {
    place_.SetUp();
    PageHost::SetUp();
  }
  void TearDown() override {
    PageHost::TearDown();
    place_.TearDown();
  }
  // For answers in JSON only, as json::parse throws on anything else.
  json versions(const json& request) {
    return json::parse(body_of(ask(port_, post("/api/versions", request.dump(), key_header()))));
  }
  VersionsPlace place_;
};

TEST_F(PageVersions, ActionsAndFilesOfSavedVersions) {
  place_.put("docs/a.txt", "one\n");
  place_.put("docs/sub/b.md", "two\n");
  place_.put("other/c.txt", "three\n");
  json kept = versions({{"op", "keep"}, {"folder", "~/docs"}});
  const std::string id = kept["version"].value("id", "");
  ASSERT_FALSE(id.empty()) << kept;
  // The folder as the answer names it, not "~/docs", is what the later requests use.
  const std::string docs = kept.value("folder", "");
  EXPECT_EQ(versions({{"op", "list"}, {"folder", docs}})["versions"].size(), 1u);
  // A body that is no JSON is an empty request, refused by the command.
  auto empty = ask(port_, post("/api/versions", "{", key_header()));
  EXPECT_EQ(status_of(empty), "HTTP/1.1 400 Bad Request");
  EXPECT_NE(body_of(empty).find("\"error\""), std::string::npos);

  auto file_of = [&](std::string_view folder, std::string_view path) {
    // Folder and path go into the query as they are, without escaping, so that the attempts below
    // can bring their own "%2e" and "%00".
    return ask(port_, get(fmt::format("/api/versions/file?folder={}&at={}&path={}", folder, id, path), key_header()));
  };
  auto read = file_of(docs, "sub/b.md");
  EXPECT_EQ(status_of(read), "HTTP/1.1 200 OK");
  EXPECT_EQ(body_of(read), "two\n");
  EXPECT_EQ(body_of(file_of(docs, "sub/nothing")), R"({"error":"not in that version"})");

  // Names that would leave the folder or name another one are refused.
  struct Attempt {
    std::string folder, path;
  };
  const std::string home = place_.home.string();
  // The rows climb out with "..", plain or as "%2e%2e", use absolute paths, empty parts or a zero
  // byte that would cut a C string short, or name a folder without versions of its own: "other"
  // was never kept, and "docs/sub" is only a part of one that was. "other/c.txt" does exist on
  // disk, so its refusal isn't just a missing file.
  const std::vector<Attempt> attempts = {
      {docs, "../other/c.txt"},  {docs, "sub/../../other/c.txt"}, {docs, "/etc/passwd"},
      {docs, "%2e%2e/other/c.txt"}, {docs, "sub//b.md"},           {docs, "a.txt%00.md"},
      {docs + "%00/../other", "c.txt"}, {home + "/other", "c.txt"},  {docs + "/../other", "c.txt"},
      {"/etc", "passwd"},         {"~/../..", "etc/passwd"},       {docs + "/sub", "b.md"},
  };
  for (const auto& a : attempts) {
    SCOPED_TRACE(a.folder + " " + a.path);
    auto answer = file_of(a.folder, a.path);
    EXPECT_EQ(status_of(answer), "HTTP/1.1 404 Not Found");
    EXPECT_NE(body_of(answer).find("\"error\""), std::string::npos) << body_of(answer);
  }
}

}  // namespace
}  // namespace qiv_p2p::host
