// Forwarded ports between real nodes: a port B shares under a name reached
// through a port of A, B's agent engine reached through "brannoc/engine/2"
// (by a forward and by `ask`), and `pipe` bridging standard input and
// output to B's share.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>
#include <cerrno>

#include "base/engine_ask.h"
#include "serve/features/testing/forwarding.h"
#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class Forwarding : public NodesTest {};

std::string bytes_of_size(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& c : bytes) c = static_cast<char>(random());
  return bytes;
}

// The port of a forward started on `node`, or 0.
std::uint16_t forwarded(Running& client) {
  json event = next_event(client, "forwarding");
  if (!event.is_object()) return 0;
  EXPECT_EQ(event.value("url", ""),
            "http://127.0.0.1:" + std::to_string(event.value("port", 0)) + "/");
  return event.value("port", std::uint16_t{0});
}

std::size_t count_of(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
  return n;
}

// What came through a forwarded port for `bytes`: the whole answer.
std::string through(std::uint16_t port, const std::string& bytes) {
  int fd = connect_local(port);
  if (fd < 0) return "(refused)";
  send_all(fd, bytes, true);
  std::string got = receive_all(fd);
  ::close(fd);
  return got;
}

TEST_F(Forwarding, SharesAndTheEngineThroughForwardedPorts) {
  EchoService echo;
  EngineProcess engine;
  ASSERT_TRUE(engine.ready());
  Node a("alpha");
  Node b("beta", {{"QIV_P2P_SHARE", " other = 1 , echo = " + std::to_string(echo.port())},
                  {"QIV_P2P_ENGINE_SOCK", engine.socket().string()}});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  Paired paired;
  ASSERT_TRUE(pair(a, b, paired));

  // A shared port, twice over one forward: the device's connection is kept.
  Running share = a.start_client({"forward", "beta", "--share", "echo"}, {{"QIV_P2P_JSON", "1"}});
  std::uint16_t port = forwarded(share);
  ASSERT_NE(port, 0);
  const std::string payload = bytes_of_size(3 << 20, 7);
  EXPECT_TRUE(through(port, payload) == payload);
  EXPECT_EQ(through(port, "again"), "again");
  EXPECT_EQ(echo.accepted(), 2u);
  EXPECT_EQ(count_of(a.stderr_text(), "forward: beta's shared echo"), 1u) << a.stderr_text();

  // A name B doesn't share: the connection ends without a byte.
  Running unshared = a.start_client({"forward", "beta", "--share", "nope"}, {{"QIV_P2P_JSON", "1"}});
  std::uint16_t nope = forwarded(unshared);
  ASSERT_NE(nope, 0);
  EXPECT_EQ(through(nope, "hello"), "");
  EXPECT_TRUE(wait_until(
      [&] { return b.stderr_text().find("asked for \"nope\", which isn't shared") != std::string::npos; },
      30s))
      << b.stderr_text();

  // The client leaving ends the forward: its port stops accepting.
  share.wait(1ms);
  EXPECT_TRUE(wait_until([&] { return connect_local(port) < 0; }, 30s));

  // B's engine through a forward: the engine client talks through the port
  // as to a local engine, and the engine hears who asks.
  Running to_engine = a.start_client({"forward", "beta"}, {{"QIV_P2P_JSON", "1"}});
  std::uint16_t engine_port = forwarded(to_engine);
  ASSERT_NE(engine_port, 0);
  auto answer = qiv_p2p_base::engine_ask::ask(engine_port, "what now?", std::chrono::seconds(30));
  ASSERT_TRUE(answer) << answer.error().to_string();
  EXPECT_EQ(answer->text, "answer to: what now?");
  EXPECT_NE(a.stderr_text().find("forward: beta through its engine's identity door"),
            std::string::npos);
  auto records = engine.records(1, 30s);
  ASSERT_EQ(records.size(), 1u);
  ASSERT_EQ(records[0]["lines"].size(), 1u) << records[0];
  json caller = json::parse(records[0]["lines"][0].get<std::string>(), nullptr, false);
  EXPECT_EQ(caller["from"], a.id());
  EXPECT_EQ(caller["role"], "device");
  EXPECT_EQ(caller["name"], "alpha");

  // `ask`: the question goes trimmed, the answer comes back.
  Ran asked = a.run_json({"ask", "beta", "  where", "is", "it?  "});
  ASSERT_EQ(asked.status, 0) << asked;
  // The path may not be chosen yet right after the dial.
  const std::string what = asked.event("asked").value("what", "");
  EXPECT_TRUE(what == "asking beta's engine (direct)\u2026" ||
              what == "asking beta's engine (?)\u2026")
      << what;
  json done = asked.event("done");
  EXPECT_EQ(done.value("answer", ""), "answer to: where is it?");
  EXPECT_EQ(done.value("asked", ""), "beta");
  EXPECT_TRUE(done.value("thread", "").starts_with("ask-")) << done;
  records = engine.records(2, 30s);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["lines"][0], records[0]["lines"][0]);
  // Ending the ask stopped its bridge cleanly.
  EXPECT_EQ(a.stderr_text().find("runtime error"), std::string::npos) << a.stderr_text();
}

// Bytes of `fd` until `want` came, for at most `bound`.
bool receive_exactly(int fd, const std::string& want, std::chrono::milliseconds bound) {
  std::string got;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (got.size() < want.size()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buffer[256];
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) return false;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got == want;
}

TEST_F(Forwarding, MoreConnectionsAtOnceThanOneConnectionHasStreamsAreAllCarried) {
  EchoService echo;
  Node a("alpha");
  Node b("beta", {{"QIV_P2P_SHARE", "echo=" + std::to_string(echo.port())}});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  Paired paired;
  ASSERT_TRUE(pair(a, b, paired));
  Running share = a.start_client({"forward", "beta", "--share", "echo"}, {{"QIV_P2P_JSON", "1"}});
  std::uint16_t port = forwarded(share);
  ASSERT_NE(port, 0);

  // Every one held open while the next comes: past the device's 100
  // streams on one connection.
  std::vector<int> held;
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) ::close(fd);
    }
  } closer{held};
  for (int i = 0; i < 150; ++i) {
    int fd = connect_local(port);
    ASSERT_GE(fd, 0) << i;
    held.push_back(fd);
    const std::string hello = "hello " + std::to_string(i);
    ASSERT_TRUE(send_all(fd, hello, false)) << i;
    ASSERT_TRUE(receive_exactly(fd, hello, 30s)) << "connection " << i << " got no answer";
  }
  EXPECT_EQ(echo.accepted(), 150u);
  EXPECT_EQ(a.stderr_text().find("carries as many connections"), std::string::npos) << a.stderr_text();
}

TEST_F(Forwarding, RequestsThatNameNoDeviceOrNothingToAsk) {
  Node a("alpha");
  ASSERT_TRUE(a.start());
  struct Case {
    std::vector<std::string> args;
    std::string why;
  };
  for (const Case& c : {Case{{"forward"}, "no device given"},
                        Case{{"forward", "nobody"}, "no such device"},
                        Case{{"ask"}, "no device given"},
                        Case{{"ask", "nobody", "hi"}, "no such device"}}) {
    Ran ran = a.run_json(c.args);
    EXPECT_EQ(ran.status, 1) << ran;
    EXPECT_EQ(ran.event("error").value("why", ""), c.why) << ran;
  }
}

TEST_F(Forwarding, PipeBridgesStandardInputAndOutput) {
  EchoService echo;
  EchoService closer(true);
  Node a("alpha");
  Node b("beta", {{"QIV_P2P_SHARE", "echo=" + std::to_string(echo.port()) +
                                        ",closer=" + std::to_string(closer.port())}});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  Paired paired;
  ASSERT_TRUE(pair(a, b, paired));

  char tmpl[] = "/tmp/qiv-pipe-XXXXXX";
  fs::path dir = ::mkdtemp(tmpl);
  const std::string payload = bytes_of_size(24 << 20, 11);
  std::ofstream(dir / "in", std::ios::binary) << payload;

  // Byte for byte both ways, with the device named as a host name.
  Ran piped = run_with_input(a, {"pipe", "BETA.qiv", "echo"}, dir / "in");
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(piped.out.size(), payload.size());
  EXPECT_TRUE(piped.out == payload);

  // A share that closes at once while standard input is still open: the
  // bridge ended early, and the status says so.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  std::thread holder([&] {
    // Opened for writing only once the client opens it for reading; held
    // until the client has ended.
    std::ofstream keep(dir / "fifo");
    while (!fs::exists(dir / "done")) std::this_thread::sleep_for(20ms);
  });
  Ran cut = run_with_input(a, {"pipe", "beta", "closer"}, dir / "fifo");
  std::ofstream(dir / "done") << "";
  holder.join();
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_NE(cut.err.find("the share closed before standard input ended"), std::string::npos)
      << cut.err;
  EXPECT_EQ(cut.out, "");

  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  for (const Case& c :
       {Case{{"pipe", "beta"}, "Error: qiv-p2p pipe DEVICE SHARE\n"},
        Case{{"pipe", ".qiv", "echo"}, "Error: qiv-p2p pipe DEVICE SHARE\n"},
        Case{{"pipe", "gamma", "echo"},
             "Error: gamma isn't one of this person's devices (qiv-p2p devices lists them)\n"}}) {
    Ran ran = a.run(c.args);
    EXPECT_EQ(ran.status, 1);
    EXPECT_EQ(ran.err, c.error);
    EXPECT_EQ(ran.out, "");
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
}


// A failure on the device's side reaches the local end as a failure: the
// forwarded connection is reset (never a clean end a client could take for
// the whole answer) and `pipe` ends with status 1 and the reason, for a
// name the device doesn't share, a device killed mid-stream and a device
// that is away.
TEST_F(Forwarding, ALostDeviceIsAFailureNeverAnEnd) {
  EchoService flood(EchoService::Kind::Flood);
  Node a("alpha");
  Node b("beta", {{"QIV_P2P_SHARE", "src=" + std::to_string(flood.port())}});
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  Paired paired;
  ASSERT_TRUE(pair(a, b, paired));

  Ran unshared = run_with_input(a, {"pipe", "beta", "nosuchshare"}, "/dev/null");
  EXPECT_EQ(unshared.status, 1) << unshared;
  EXPECT_EQ(unshared.err, "Error: beta doesn't share nosuchshare\n");
  EXPECT_EQ(unshared.out, "");

  Running forward = a.start_client({"forward", "beta", "--share", "nosuchshare"},
                                   {{"QIV_P2P_JSON", "1"}});
  std::uint16_t port = forwarded(forward);
  ASSERT_NE(port, 0);
  int fd = connect_local(port);
  ASSERT_GE(fd, 0);
  Received refused = receive_to_end(fd);
  ::close(fd);
  EXPECT_EQ(refused.error, ECONNRESET);
  EXPECT_EQ(next_event(forward, "cut").value("why", ""), "beta doesn't share nosuchshare");

  // Killed mid-stream: what came is less than a whole answer, and the
  // status says so once the connection is found lost.
  Ran cut;
  std::thread piping([&] { cut = run_with_input(a, {"pipe", "beta", "src"}, "/dev/null"); });
  EXPECT_TRUE(wait_until([&] { return flood.sent() >= (4u << 20); }, 60s));
  b.kill9();
  piping.join();
  EXPECT_EQ(cut.status, 1) << cut.err;
  EXPECT_TRUE(cut.err.starts_with("Error: the connection to beta was cut: ")) << cut.err;

  // Away: nothing could be opened.
  Ran away = run_with_input(a, {"pipe", "beta", "src"}, "/dev/null");
  EXPECT_EQ(away.status, 1) << away.err;
  EXPECT_TRUE(away.err.starts_with("Error: beta didn't ")) << away.err;
  EXPECT_EQ(away.out, "");
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
