#include "base/engine_door.h"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>
#include <filesystem>
#include <fstream>

#include "base/engine_ws.h"
#include "base/testing/env_guard.h"
#include "base/testing/mutate.h"
#include "base/testing/stand_in_engine.h"
#include "base/testing/temp_home.h"

namespace qiv_p2p_base::engine_door {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qiv_identity::Key;
using qiv_identity::Secret;
using qiv_identity::access::Role;
using qiv_identity::caller::Caller;
using testing::EnvGuard;
using testing::Frame;
using testing::StandInEngine;
using testing::TempHome;

// The seed is one byte repeated, so the same number gives the same key each time. Tests rely on
// this: key_of(1) is both the key in kDevice and device_ in the proposal tests.
Key key_of(std::uint8_t n) {
  Secret::Seed seed{};
  seed.fill(n);
  return Secret::from_bytes(seed).public_key();
}

// The stream is a temporary, so it is flushed and closed by the end of the statement and a reader
// sees the whole file as soon as this returns. An existing file is replaced, and binary mode keeps
// bytes as given.
void write_file(const fs::path& p, const std::string& bytes) {
  std::ofstream(p, std::ios::binary) << bytes;
}

// A data folder and an engine root of their own, with nothing in it yet.
class EngineDoor : public ::testing::Test {
 protected:
  // The socket variable is unset because an inherited value would take precedence over the root
  // and send these tests to some other engine. With it gone, the socket path falls back to
  // engine.sock under QIV_ROOT, which is what sock() returns.
  EngineDoor() {
    root_ = home_.path() / "engine";
    fs::create_directories(root_);
    env_.set("QIV_ROOT", root_.string());
    env_.unset("QIV_P2P_ENGINE_SOCK");
  }
  // Takes the text unchecked, so tests can store malformed or oversized doors. A second call
  // replaces the first.
  void write_door(const std::string& json_text) {
    write_file(root_ / "engine.door.json", json_text);
  }
  // Built from root_ and not by calling sock_path() or door_file(), so that expected error texts
  // don't depend on the code under test.
  std::string sock() const { return (root_ / "engine.sock").string(); }
  std::string door() const { return (root_ / "engine.door.json").string(); }

  // The order matters: members are destroyed in reverse, so env_ goes while the folder that
  // QIV_ROOT names still belongs to a live home_. The constructor body also needs home_ ready
  // before it can fill root_.
  TempHome home_;
  EnvGuard env_;
  fs::path root_;
};

TEST(EngineDoorPaths, FromTheEnvironment) {
  // In the three inputs nullopt means the variable is unset, while an empty string means it is set
  // to nothing. The cases below expect different results for the two.
  struct Case {
    std::optional<std::string> root, sock, home;
    std::string engine_root, sock_path, door_file;
  };
  // Relative on purpose: it is joined to HOME when there is one, and is the whole engine root when
  // HOME is unset too.
  const std::string lib = "Library/Application Support/Brannoc/engine";
  const Case cases[] = {
      {"/r", {}, "/h", "/r", "/r/engine.sock", "/r/engine.door.json"},
      {{}, {}, "/h", "/h/" + lib, "/h/" + lib + "/engine.sock", "/h/" + lib + "/engine.door.json"},
      {{}, {}, {}, lib, lib + "/engine.sock", lib + "/engine.door.json"},
      // Empty values stand as they are: both files relative to the working folder.
      {"", {}, "/h", "", "engine.sock", "engine.door.json"},
      // The door file is looked for beside a socket that lives elsewhere.
      {"/r", "/elsewhere/e.sock", "/h", "/r", "/elsewhere/e.sock", "/elsewhere/engine.door.json"},
      {"/r", "/e.sock", "/h", "/r", "/e.sock", "/engine.door.json"},
      {"/r", "e.sock", "/h", "/r", "e.sock", "engine.door.json"},
      // A socket path without a parent: the door file is in the engine root.
      {"/r", "", "/h", "/r", "", "/r/engine.door.json"},
      {"/r", "/", "/h", "/r", "/", "/r/engine.door.json"},
  };
  // The expected paths change from case to case within one process, so the lookups must read the
  // environment at each call. A cached root would pass the first case and fail the second.
  for (const auto& c : cases) {
    EnvGuard env;
    // Unsets a variable for nullopt rather than skipping it, since the process may have started
    // with its own value, HOME above all.
    auto put = [&](const char* name, const std::optional<std::string>& v) {
      if (v) {
        env.set(name, *v);
      } else {
        env.unset(name);
      }
    };
    put("QIV_ROOT", c.root);
    put("QIV_P2P_ENGINE_SOCK", c.sock);
    put("HOME", c.home);
    EXPECT_EQ(engine_root().string(), c.engine_root);
    EXPECT_EQ(sock_path().string(), c.sock_path);
    EXPECT_EQ(door_file().string(), c.door_file) << c.sock_path;
  }
}

TEST(EngineDoorFile, WhatCountsAsADoor) {
  // No port means the whole text must be refused. The pid defaults to 0, which is also what a
  // missing or unusable pid is read as.
  struct Case {
    std::string text;
    std::optional<std::uint16_t> port;
    std::uint64_t pid = 0;
  };
  // Port and secret are strict, pid is lenient. A port must be a JSON integer that fits 16 bits:
  // 65535 passes, 65536 doesn't, and 4711.0 and 4e3 fail although their values are whole, because
  // JSON reads them as floating point. A pid of "12", -1 or 1.5 merely becomes 0. A repeated key,
  // a line break in the secret, bytes that aren't UTF-8 and anything after the object refuse the
  // door altogether.
  const Case cases[] = {
      {R"({"port":4711,"secret":"s3","pid":99})", 4711, 99},
      {R"({"pid":7,"extra":[1,2],"secret":"s","port":1})", 1, 7},
      {R"({"port":65535,"secret":""})", 65535, 0},
      {R"({"port":5,"secret":"s","pid":"12"})", 5, 0},
      {R"({"port":5,"secret":"s","pid":-1})", 5, 0},
      {R"({"port":5,"secret":"s","pid":1.5})", 5, 0},
      {R"({"port":"4711","secret":"s"})", {}},
      {R"({"port":-1,"secret":"s"})", {}},
      {R"({"port":4711.0,"secret":"s"})", {}},
      {R"({"port":4e3,"secret":"s"})", {}},
      {R"({"port":65536,"secret":"s"})", {}},
      {R"({"port":4711})", {}},
      {R"({"port":4711,"secret":5})", {}},
      {R"({"port":1,"port":2,"secret":"s"})", {}},
      {"{\"port\":1,\"secret\":\"a\\nb\"}", {}},
      {"{\"port\":1,\"secret\":\"\xff\"}", {}},
      {R"([{"port":1,"secret":"s"}])", {}},
      {R"({"port":1,"secret":"s"} {})", {}},
      {R"({"port":1,"secret":)", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    auto door = parse_door(c.text);
    // Must be an ASSERT: the checks below dereference both optionals, which is only valid once
    // they are known to agree.
    ASSERT_EQ(door.has_value(), c.port.has_value()) << c.text;
    if (!door) continue;
    EXPECT_EQ(door->port, *c.port) << c.text;
    EXPECT_EQ(door->pid, c.pid) << c.text;
  }
  // A space inside the secret is kept, unlike the line break refused above.
  EXPECT_EQ(parse_door(R"({"port":1,"secret":"top secret"})")->secret, "top secret");
}

// Outside bytes: a door file or an engine message with a few bytes changed
// is read or refused, never more.
TEST(EngineDoorFile, MutatedInputIsReadOrRefused) {
  // Both starting texts are valid, so a changed copy often stays close to the format and gets past
  // the first syntax check.
  const std::string door = R"({"pid":12,"port":4711,"secret":"s3cret"})";
  const std::string exit =
      R"([{"_tag":"Exit","requestId":"1","exit":{"_tag":"Failure","cause":[{"error":{"message":"m"}}]}}])";
  testing::Mutator mutate(7);
  for (int i = 0; i < 3000; ++i) {
    // A changed door may still parse, and then one rule has to hold: the secret goes to the engine
    // as a single line, so a line break in it would turn the rest into a second line.
    if (auto d = parse_door(mutate(door))) {
      EXPECT_EQ(d->secret.find('\n'), std::string::npos);
    }
    // Whatever value a changed Exit carries, there must be some text to show for it. A null or a
    // number has no message inside, so its JSON form serves.
    if (auto e = detail::exit_in(mutate(exit), "1")) {
      EXPECT_FALSE(failure_text(*e).empty());
    }
  }
}

// Trailing spaces are legal JSON whitespace, so only the size differs between the two files. The
// text is 26 bytes and the padding fills it to exactly kMaxDoorFile, which is still read; one more
// space refuses it. present() stays true because it asks whether the file exists, not whether it
// can be used.
TEST_F(EngineDoor, AnOversizedDoorFileIsNoDoor) {
  const std::string door = R"({"port":4711,"secret":"s"})";
  write_door(door + std::string(kMaxDoorFile - door.size(), ' '));
  EXPECT_EQ(port_door()->port, 4711);
  write_door(door + std::string(kMaxDoorFile - door.size() + 1, ' '));
  EXPECT_EQ(port_door(), std::nullopt);
  EXPECT_TRUE(present());
}

// With neither door there was no attempt to connect, so the error names both places searched and
// has no cause beneath it.
TEST_F(EngineDoor, NothingThere) {
  EXPECT_FALSE(sock_there());
  EXPECT_FALSE(present());
  EXPECT_EQ(mark(), std::nullopt);
  auto s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(), fmt::format("no engine at {} or {}", sock(), door()));
  EXPECT_TRUE(s.error().causes().empty());
}

// A port given as a string makes the file unusable, yet it still counts as present. Connecting
// reports the same error as for an empty folder, so a caller that wants to tell the two apart has
// to ask present().
TEST_F(EngineDoor, AnIllTypedDoorIsPresentButNoDoor) {
  write_door(R"({"port":"4711","secret":"s","pid":3})");
  EXPECT_TRUE(present());
  EXPECT_EQ(port_door(), std::nullopt);
  EXPECT_EQ(mark(), std::nullopt);
  EXPECT_EQ(connect().error().to_string(), fmt::format("no engine at {} or {}", sock(), door()));
}

// The mark is "pid" and the number from the door file, or "sock" when something is at the socket
// path. A door without a pid gives "pid 0" and not nullopt, so nullopt is left to mean that there
// is no usable door.
TEST_F(EngineDoor, MarkNamesTheInstance) {
  write_door(R"({"port":1,"secret":"s"})");
  EXPECT_EQ(mark(), "pid 0");
  write_door(R"({"secret":"s","port":1,"pid":4242})");
  EXPECT_EQ(mark(), "pid 4242");
  // Anything at the socket path wins, even a plain file.
  write_file(sock(), "");
  // Existence alone is tested here. Whether anything accepts connections at the path comes out
  // only when connecting.
  EXPECT_TRUE(sock_there());
  EXPECT_EQ(mark(), "sock");
}

// A plain file at the socket path makes the connection fail with ECONNREFUSED, which is 111 on
// Linux. The door file beside it is valid, but the socket path has already won: there is no second
// attempt over the port, and the error names the socket only.
TEST_F(EngineDoor, ASocketPathNothingAcceptsOn) {
  write_file(sock(), "");
  write_door(R"({"port":1,"secret":"s"})");
  auto s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), fmt::format("no engine at {}", sock()));
  // message() gives the outermost text alone, so the system's reason has to be looked up among the
  // causes. to_string() joins the two with a colon.
  ASSERT_EQ(s.error().causes().size(), 1u);
  EXPECT_EQ(s.error().causes()[0].message, "Connection refused (os error 111)");
}

TEST_F(EngineDoor, APortNothingListensOn) {
  std::uint16_t port;
  {
    // Lives only in this inner scope. Once it is destroyed, the port is a genuine number that was
    // just in use and now has no listener, which makes a refused connection the expected outcome.
    StandInEngine gone(StandInEngine::all_succeed());
    port = gone.listen_tcp();
  }
  write_door(fmt::format(R"({{"port":{},"secret":"s"}})", port));
  auto s = connect();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().to_string(),
            fmt::format("no engine on 127.0.0.1:{} (from {}): Connection refused (os error 111)",
                        port, door()));

  // The same failure through the coroutine version, whose text leaves out the door file. run()
  // must come before get(): it does the work on this thread and returns when the coroutine is
  // done, whereas get() alone would wait forever.
  boost::asio::io_context io;
  auto future = boost::asio::co_spawn(io, connect_async(), boost::asio::use_future);
  io.run();
  auto a = future.get();
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(),
            fmt::format("no engine on 127.0.0.1:{}: Connection refused (os error 111)", port));
}

// ---- Sessions ----

const Caller kDevice{1,           key_of(1), Role::Device, std::string("desk"), std::string("home"),
                     std::nullopt};

// The script returns each payload as the value of a Success, so the results show which Exit was
// matched to which request. The first comes back as {"x":1} and the second as ["y"], in the order
// sent.
TEST_F(EngineDoor, SessionOverTheSocket) {
  StandInEngine engine([](const json& r) {
    return std::vector<Frame>{StandInEngine::exit_for(r, StandInEngine::success(r.at("payload")))};
  });
  engine.listen_unix(sock());
  // With a door file as well, the socket is used and no secret is sent.
  write_door(R"({"port":1,"secret":"never sent"})");
  const Request requests[] = {{"a.first", {{"x", 1}}}, {"b.second", json::array({"y"})}};
  auto exits = session(kDevice, requests);
  ASSERT_TRUE(exits) << exits.error().to_string();
  ASSERT_EQ(exits->size(), 2u);
  EXPECT_EQ((*exits)[0], json({{"_tag", "Success"}, {"value", {{"x", 1}}}}));
  EXPECT_EQ((*exits)[1]["value"], json::array({"y"}));

  auto seen = engine.wait_done(1);
  ASSERT_EQ(seen.size(), 1u);
  // One line means that the Caller line was all that came before the upgrade. Over the port there
  // would be two, the secret being the first.
  ASSERT_EQ(seen[0].lines.size(), 1u);
  // Recorded lines have lost their newline, while to_line() includes it, so it is put back for the
  // comparison.
  EXPECT_EQ(seen[0].lines[0] + "\n", *kDevice.to_line());
  // Compared as exact text, which works because the JSON library keeps object keys sorted. Ids are
  // strings counted from "1" within the session.
  EXPECT_EQ(seen[0].messages,
            (std::vector<std::string>{
                R"({"_tag":"Request","headers":[],"id":"1","payload":{"x":1},"tag":"a.first"})",
                R"({"_tag":"Request","headers":[],"id":"2","payload":["y"],"tag":"b.second"})"}));
  EXPECT_TRUE(seen[0].closed);
}

// An empty request list still goes through the secret, the Caller line and the handshake, and then
// closes. That isolates the opening bytes: the messages are empty and so are the returned exits.
TEST_F(EngineDoor, SessionOverThePortSendsSecretLineThenUpgrade) {
  StandInEngine engine(StandInEngine::all_succeed());
  std::uint16_t port = engine.listen_tcp();
  write_door(fmt::format(R"({{"pid":1,"port":{},"secret":"let me in"}})", port));
  auto exits = session(kDevice, {});
  ASSERT_TRUE(exits) << exits.error().to_string();
  EXPECT_TRUE(exits->empty());

  auto seen = engine.wait_done(1);
  ASSERT_EQ(seen.size(), 1u);
  ASSERT_EQ(seen[0].lines.size(), 2u);
  EXPECT_EQ(seen[0].lines[0], "let me in");
  EXPECT_EQ(seen[0].lines[1] + "\n", *kDevice.to_line());
  // The handshake's own headers and no others.
  const std::string& up = seen[0].upgrade;
  EXPECT_TRUE(up.starts_with("GET /ws?orchestrationProtocol=2 HTTP/1.1\r\nHost: qiv\r\n")) << up;
  std::vector<std::string> names;
  // Starts after the request line and takes one header per turn: the name is the text up to the
  // colon, and the next header begins two bytes past the line's end. The blank line that closes
  // the headers has its end at its own start, which stops the loop.
  for (std::size_t at = up.find("\r\n") + 2; at < up.size();) {
    std::size_t end = up.find("\r\n", at);
    if (end == at) break;
    names.push_back(up.substr(at, up.find(':', at) - at));
    at = end + 2;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version"}));
  EXPECT_NE(up.find("Sec-WebSocket-Version: 13\r\n"), std::string::npos);
  EXPECT_TRUE(seen[0].messages.empty());
  EXPECT_TRUE(seen[0].closed);
}

// Noise around the Exit: other tags, another id, a numeric id, text that is
// not JSON, and the Exit itself inside an array of a binary message.
TEST_F(EngineDoor, SessionFindsItsExitAmongOtherMessages) {
  // No frame but the last holds a match, so the session has to keep reading past the rest without
  // failing, even on text that doesn't parse.
  StandInEngine engine([](const json& r) {
    // The id stays a JSON value, so dump() writes it with its quotes. Without them it would become
    // the numeric id that must not match.
    json id = r.at("id");
    return std::vector<Frame>{
        {Frame::Kind::Text, R"({"_tag":"Chunk","requestId":)" + id.dump() + "}"},
        {Frame::Kind::Text, "not json"},
        {Frame::Kind::Text, R"({"_tag":"Exit","requestId":1,"exit":"numeric id"})"},
        {Frame::Kind::Text, R"({"_tag":"Exit","requestId":"77","exit":"other id"})"},
        {Frame::Kind::Binary, R"([3,{"_tag":"Ping"},{"_tag":"Exit","requestId":)" + id.dump() +
                                  R"(,"exit":"mine"},{"_tag":"Exit","requestId":)" + id.dump() +
                                  R"(,"exit":"late"}])"},
    };
  });
  engine.listen_unix(sock());
  const Request one[] = {{"t", json::object()}};
  auto exits = session(kDevice, one);
  ASSERT_TRUE(exits) << exits.error().to_string();
  // The last array holds two Exits for the same id, and the first one in it counts: "mine" and not
  // "late". Its leading 3 isn't an object and is passed over.
  EXPECT_EQ(*exits, std::vector<json>{"mine"});
}

// An Exit that lacks its "exit" key reads as JSON null, which is an answer; nullopt means that the
// message isn't the Exit wanted and reading should go on.
TEST(EngineExit, ReadingOneMessage) {
  struct Case {
    std::string data;
    std::optional<json> exit;
  };
  // The id must be the same string: neither the number 1 nor "10" answers "1". An array is
  // searched one level deep, so an Exit within a nested array is ignored. Trailing text and bytes
  // that aren't UTF-8 spoil the entire message, and 200 nested brackets, though valid JSON, simply
  // hold no Exit.
  const Case cases[] = {
      {R"({"_tag":"Exit","requestId":"1","exit":{"_tag":"Success"}})", json{{"_tag", "Success"}}},
      {R"({"_tag":"Exit","requestId":"1"})", json(nullptr)},
      {R"({"_tag":"Exit","requestId":1,"exit":2})", std::nullopt},
      {R"({"_tag":"Exit","requestId":"10","exit":2})", std::nullopt},
      {R"({"_tag":"Exit ","requestId":"1","exit":2})", std::nullopt},
      {R"({"requestId":"1","exit":2})", std::nullopt},
      {R"([{"_tag":"Other"},"x",{"_tag":"Exit","requestId":"1","exit":3}])", json(3)},
      {R"([[{"_tag":"Exit","requestId":"1","exit":3}]])", std::nullopt},
      {R"({"_tag":"Exit","requestId":"1","exit":2} {})", std::nullopt},
      {"{\"_tag\":\"Exit\",\"requestId\":\"1\",\"exit\":\"\xc3\"}", std::nullopt},
      {std::string(200, '[') + std::string(200, ']'), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detail::exit_in(c.data, "1"), c.exit) << c.data;
}

TEST_F(EngineDoor, AnExitThatNeverComesTimesOut) {
  // The wait is shared by the whole process, so this shortens it for other sessions too until it
  // is put back below.
  detail::set_wait_for_tests(std::chrono::seconds(1));
  StandInEngine engine([](const json&) {
    // The numeric id never matches "1", so the connection is alive and has delivered a message,
    // but the request stays unanswered.
    return std::vector<Frame>{{Frame::Kind::Text, R"({"_tag":"Exit","requestId":1,"exit":null})"}};
  });
  engine.listen_unix(sock());
  const Request one[] = {{"t", json::object()}};
  auto start = std::chrono::steady_clock::now();
  auto exits = session(kDevice, one);
  // Restored before the first ASSERT, because a failed ASSERT leaves the function at once and
  // later tests would then run with the one-second wait.
  detail::set_wait_for_tests(kWait);
  ASSERT_FALSE(exits);
  EXPECT_TRUE(exits.error().is(support::CommonError::TimedOut)) << exits.error().to_string();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST_F(EngineDoor, SessionFailures) {
  {
    // Each block has its own engine, destroyed before the socket file is removed. Binding a Unix
    // socket to a path that still exists fails, so the file has to go before the next block
    // listens.
    StandInEngine engine(StandInEngine::all_succeed());
    engine.listen_unix(sock());
    engine.refuse_upgrades();
    auto exits = session(kDevice, {});
    ASSERT_FALSE(exits);
    EXPECT_EQ(exits.error().message(), "the engine didn't take the WebSocket");
    EXPECT_EQ(exits.error().to_string(),
              "the engine didn't take the WebSocket: The WebSocket handshake was declined by the "
              "remote peer");
  }
  fs::remove(sock());
  {
    // Closing in reply to a request gives the WebSocket library's own error, with no context
    // added. Only a failed handshake is wrapped in "the engine didn't take the WebSocket".
    StandInEngine engine([](const json&) { return std::vector<Frame>{{Frame::Kind::Close, ""}}; });
    engine.listen_unix(sock());
    const Request one[] = {{"t", json::object()}};
    auto exits = session(kDevice, one);
    ASSERT_FALSE(exits);
    EXPECT_EQ(exits.error().to_string(),
              "The WebSocket stream was gracefully closed at both endpoints");
  }
  fs::remove(sock());
  {
    // A Caller line that breaks its role rules is not sent at all.
    StandInEngine engine(StandInEngine::all_succeed());
    engine.listen_unix(sock());
    Caller bad = kDevice;
    bad.circle.reset();
    auto exits = session(bad, {});
    ASSERT_FALSE(exits);
    // The error is the one check() gives, passed on unchanged.
    EXPECT_EQ(exits.error().to_string(), bad.check().error().to_string());
    // The connection is opened before the Caller line is built, so the engine does see one
    // connection, but it ends without a line.
    auto seen = engine.wait_done(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(seen[0].lines.empty());
  }
}

TEST(EngineRequest, WritesTextUnchanged) {
  json payload = {{"text", "say \"hi\"\\ now\nZoë 🙂 / done\x01"}, {"b", nullptr}, {"a", 1}};
  EXPECT_EQ(detail::request_text(12, "orchestration.propose", payload),
            "{\"_tag\":\"Request\",\"headers\":[],\"id\":\"12\",\"payload\":{\"a\":1,\"b\":null,"
            "\"text\":\"say \\\"hi\\\"\\\\ now\\nZoë 🙂 / "
            "done\\u0001\"},\"tag\":\"orchestration.propose\"}");
}

// ---- Proposals ----

class Proposals : public EngineDoor {
 protected:
  // Answers with `exits` by tag; success(null) for any other tag.
  static StandInEngine::Script answering(std::map<std::string, json> exits) {
    // The map is captured by value because the returned script runs after this call has ended,
    // when the parameter no longer exists.
    return [exits](const json& r) {
      auto it = exits.find(r.at("tag").get<std::string>());
      json exit = it != exits.end() ? it->second : StandInEngine::success(nullptr);
      // A discarded value marks an Exit that is to have no "exit" key at all. It can't be sent as
      // a value, so the message is put together by hand.
      if (exit.is_discarded())
        return std::vector<Frame>{
            {Frame::Kind::Text, json({{"_tag", "Exit"}, {"requestId", r.at("id")}}).dump()}};
      return std::vector<Frame>{StandInEngine::exit_for(r, exit)};
    };
  }
  // The same key as in kDevice. With the name "desk" and the Circle "home", the device's Caller
  // line can be compared with that of kDevice.
  const Key device_ = key_of(1);
  const Key guest_ = key_of(2);
};

TEST_F(Proposals, TwoSessionsAsDeviceThenGuest) {
  StandInEngine engine(answering({}));
  engine.listen_unix(sock());
  auto thread = propose(device_, "desk", "home", guest_, "hello \"there\"", "m7", 951'868'799'999);
  ASSERT_TRUE(thread) << thread.error().to_string();
  // The first 16 characters of the key's text stand for the guest in the thread, command and
  // message ids.
  const std::string g = guest_.to_string().substr(0, 16);
  EXPECT_EQ(*thread, "guest-" + g);

  // One proposal takes two connections, since a Caller line speaks for one caller: the device sets
  // up the project and thread, then the guest sends the message.
  auto seen = engine.wait_done(2);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].lines.at(0) + "\n", *Caller(kDevice).to_line());
  EXPECT_EQ(seen[1].lines.at(0) + "\n",
            *(Caller{1, guest_, Role::Guest, std::nullopt, std::nullopt, device_}.to_line()));

  ASSERT_EQ(seen[0].messages.size(), 2u);
  json project = json::parse(seen[0].messages[0]);
  EXPECT_EQ(project["tag"], "projects.mutate");
  EXPECT_EQ(project["payload"], json({{"type", "project.create"},
                                      {"commandId", "qiv-p2p-guests"},
                                      {"projectId", "qiv-p2p-guests"},
                                      {"title", "Guests"},
                                      {"workspaceRoot", (home_.path() / "guests").string()},
                                      {"createWorkspaceRootIfMissing", true}}));
  json launch = json::parse(seen[0].messages[1]);
  EXPECT_EQ(launch["tag"], "orchestration.launchThread");
  EXPECT_EQ(launch["id"], "2");
  EXPECT_EQ(launch["payload"], json({{"commandId", "launch-guest-" + g},
                                     {"threadId", "guest-" + g},
                                     {"projectId", "qiv-p2p-guests"},
                                     {"title", "Guest " + guest_.short_form()},
                                     {"modelSelection", {{"instanceId", "claudeAgent"}}},
                                     {"proposers", {guest_.to_string()}}}));
  ASSERT_EQ(seen[1].messages.size(), 1u);
  json proposal = json::parse(seen[1].messages[0]);
  // Ids start again at "1" for each session, so they only identify a request within its own
  // connection.
  EXPECT_EQ(proposal["id"], "1");
  EXPECT_EQ(proposal["tag"], "orchestration.propose");
  EXPECT_EQ(proposal["payload"], json({{"threadId", "guest-" + g},
                                       {"commandId", "propose-" + g + "-m7"},
                                       {"messageId", "guest-" + g + "-m7"},
                                       {"text", "hello \"there\""},
                                       {"writtenAt", "2000-02-29T23:59:59.999Z"}}));
}

TEST_F(Proposals, OneThreadPerGuestAndTheTimeOfWriting) {
  StandInEngine engine(answering({}));
  engine.listen_unix(sock());
  // The first two calls differ in message id and time but share the guest, which must give the
  // same thread. The third changes only the guest, which must give another.
  auto first = propose(device_, "desk", "home", guest_, "x", "1", std::nullopt);
  auto second = propose(device_, "desk", "home", guest_, "x", "2", 0);
  auto other = propose(device_, "desk", "home", key_of(3), "x", "1", 0);
  ASSERT_TRUE(first && second && other);
  EXPECT_EQ(*first, *second);
  EXPECT_NE(*first, *other);
  // Three proposals of two sessions each make six connections. Those at odd indexes are the
  // guests', so 1 belongs to the first proposal and 3 to the second.
  auto seen = engine.wait_done(6);
  ASSERT_EQ(seen.size(), 6u);
  // No time is sent as null, while a time of 0 is a real one and is written as the start of 1970.
  EXPECT_TRUE(json::parse(seen[1].messages.at(0))["payload"]["writtenAt"].is_null());
  EXPECT_EQ(json::parse(seen[3].messages.at(0))["payload"]["writtenAt"],
            "1970-01-01T00:00:00.000Z");
}

TEST_F(Proposals, DeclinesAreRefused) {
  // The connection count tells how far a proposal got: 1 when a setup request was declined, 2 when
  // the guest's session was reached.
  struct Case {
    std::map<std::string, json> exits;
    std::string text;
    std::size_t connections;
  };
  const json missing = json::value_t::discarded;  // an Exit without "exit"
  // In the first case both setup requests are declined and the project's failure is the one
  // reported. A Failure with no message in its cause is shown as its whole JSON, and an Exit
  // without a value as null.
  const Case cases[] = {
      {{{"projects.mutate", StandInEngine::failure("disk full")},
        {"orchestration.launchThread", StandInEngine::failure("no")}},
       "the engine wouldn't make the Guests project: disk full",
       1},
      {{{"orchestration.launchThread", {{"_tag", "Failure"}, {"cause", json::array()}}}},
       R"(the engine wouldn't make the guest's thread: {"_tag":"Failure","cause":[]})",
       1},
      {{{"orchestration.propose", StandInEngine::failure("no such project")}},
       "the engine refused the message: no such project",
       2},
      {{{"orchestration.propose", missing}}, "the engine refused the message: null", 2},
  };
  for (const auto& c : cases) {
    // The engine of the previous turn is gone by now, but its socket file would keep the next one
    // from binding.
    fs::remove(sock());
    StandInEngine engine(answering(c.exits));
    engine.listen_unix(sock());
    auto thread = propose(device_, "desk", "home", guest_, "x", "1", std::nullopt);
    ASSERT_FALSE(thread);
    auto refused = refused_of(thread.error());
    ASSERT_TRUE(refused) << thread.error().to_string();
    EXPECT_EQ(refused->text, c.text);
    EXPECT_EQ(thread.error().to_string(), c.text);
    // Both setup requests are always sent; the proposal only after both succeed.
    auto seen = engine.wait_done(c.connections);
    EXPECT_EQ(seen.size(), c.connections);
    EXPECT_EQ(seen.at(0).messages.size(), 2u);
  }
}

TEST_F(Proposals, ErrorsThatAreNotRefusals) {
  // A Refused is the engine's own decline. Failing to reach it, or having a caller that can't be
  // written as a line, gives a plain error, so callers can tell the two apart with refused_of().
  auto no_door = propose(device_, "desk", "home", guest_, "x", "1", std::nullopt);
  ASSERT_FALSE(no_door);
  EXPECT_FALSE(refused_of(no_door.error()));
  EXPECT_EQ(no_door.error().to_string(), fmt::format("no engine at {} or {}", sock(), door()));

  StandInEngine engine(answering({}));
  engine.listen_unix(sock());
  // A device caller needs a Circle.
  auto no_circle = propose(device_, "desk", "", guest_, "x", "1", std::nullopt);
  ASSERT_FALSE(no_circle);
  EXPECT_FALSE(refused_of(no_circle.error()));
}

// ---- Asynchronous connections ----

// Writes `line` and a request that is no upgrade (or, with `finish`, only
// `line` and the end of the stream) and reads what comes back to its end.
support::Result<std::string> through_async(std::string_view line, bool finish = false) {
  boost::asio::io_context io;
  // The closure has to stay in a named variable until io.run() returns. A coroutine reaches the
  // captures of its lambda through the closure object, so they would dangle if that were a
  // temporary.
  auto run = [line, finish]() -> boost::asio::awaitable<support::Result<std::string>> {
    auto s = co_await connect_async();
    if (!s) co_return std::unexpected(std::move(s.error()));
    // Kept as a local of the coroutine, so the bytes that the span below points to remain valid
    // while the write is suspended.
    std::string out = std::string(line) + (finish ? "" : "GET / HTTP/1.1\r\nHost: x\r\n\r\n");
    auto w = co_await (*s)->write_all(
        std::span(reinterpret_cast<const std::uint8_t*>(out.data()), out.size()));
    if (!w) co_return std::unexpected(std::move(w.error()));
    if (finish) {
      // Ends only the sending side. The reply can still be read afterwards.
      if (auto f = (*s)->shutdown_write(); !f) co_return std::unexpected(std::move(f.error()));
    }
    std::string back;
    std::array<std::uint8_t, 512> buf;
    // A read of 0 bytes marks the end of the stream. Until then pieces of up to 512 bytes are
    // added, so a reply of any length is collected.
    for (;;) {
      auto n = co_await (*s)->read_some(buf);
      if (!n) co_return std::unexpected(std::move(n.error()));
      if (*n == 0) break;
      back.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    co_return back;
  };
  auto future = boost::asio::co_spawn(io, run(), boost::asio::use_future);
  io.run();
  return future.get();
}

TEST_F(EngineDoor, AsyncConnectionsOverBothDoors) {
  {
    StandInEngine engine(StandInEngine::all_succeed());
    std::uint16_t port = engine.listen_tcp();
    write_door(fmt::format(R"({{"port":{},"secret":"sesame"}})", port));
    // Only the Caller line is passed in. The secret comes from connect_async() itself, which is
    // why the engine records "sesame" ahead of it.
    auto back = through_async("caller line\n");
    ASSERT_TRUE(back) << back.error().to_string();
    // The stand-in answers a request without an upgrade with an HTTP error.
    EXPECT_TRUE(back->starts_with("HTTP/1.1 ")) << *back;
    auto seen = engine.wait_done(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].lines, (std::vector<std::string>{"sesame", "caller line"}));
  }
  {
    StandInEngine engine(StandInEngine::all_succeed());
    engine.listen_unix(sock());
    // The door file of the first block is still there, so the single recorded line shows that the
    // socket is preferred here as well and no secret is sent on it.
    auto back = through_async("caller line\n");
    ASSERT_TRUE(back) << back.error().to_string();
    auto seen = engine.wait_done(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].lines, std::vector<std::string>{"caller line"});
  }
  fs::remove(sock());
  {
    // The engine reads the end of the stream after the line.
    StandInEngine engine(StandInEngine::all_succeed());
    engine.listen_unix(sock());
    auto back = through_async("caller line\n", /*finish=*/true);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, "");
    auto seen = engine.wait_done(1);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].lines, std::vector<std::string>{"caller line"});
  }
  fs::remove(sock());
  fs::remove(door());
  // The empty line doesn't matter in these last two calls, as the connection fails before anything
  // is written.
  auto none = through_async("");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().to_string(), fmt::format("no engine at {} or {}", sock(), door()));
  write_file(sock(), "");
  auto dead = through_async("");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().to_string(),
            fmt::format("no engine at {}: Connection refused (os error 111)", sock()));
}

// ---- Small helpers ----

TEST(EngineAnswers, FailureText) {
  struct Case {
    std::string exit;
    std::string text;
  };
  // The text is the message of the first cause, provided that cause is an array and the message a
  // string. In any other shape the whole Exit is written as compact JSON with sorted keys, so z, a
  // and cause come back as a, cause, z.
  const Case cases[] = {
      {R"({"_tag":"Failure","cause":[{"error":{"message":"no such project"}}]})",
       "no such project"},
      {R"({"cause":[{"error":{"message":"first"}},{"error":{"message":"second"}}]})", "first"},
      {R"({"_tag":"Failure","cause":[]})", R"({"_tag":"Failure","cause":[]})"},
      {R"({"cause":[{"error":{"message":5}}], "z":1, "a":2})",
       R"({"a":2,"cause":[{"error":{"message":5}}],"z":1})"},
      {R"({"cause":[{"error":"boom"}]})", R"({"cause":[{"error":"boom"}]})"},
      {R"({"cause":{"error":{"message":"x"}}})", R"({"cause":{"error":{"message":"x"}}})"},
      {"null", "null"},
      {R"("text")", R"("text")"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(json::parse(c.exit)), c.text) << c.exit;
}

TEST(EngineAnswers, IsoMs) {
  // Neighbouring values check the turn of a day: 951,868,799,999 is the last millisecond of 29
  // February 2000, and one more gives 1 March. Milliseconds are padded to three digits, so 123 and
  // 0 take the same width, and the year simply grows to five digits after 9999.
  const std::pair<std::uint64_t, const char*> cases[] = {
      {0, "1970-01-01T00:00:00.000Z"},
      {951'868'799'999, "2000-02-29T23:59:59.999Z"},
      {951'868'800'000, "2000-03-01T00:00:00.000Z"},
      {1'709'164'800'123, "2024-02-29T00:00:00.123Z"},
      {4'102'444'800'000, "2100-01-01T00:00:00.000Z"},
      {253'402'300'799'999, "9999-12-31T23:59:59.999Z"},
      {253'402'300'800'000, "10000-01-01T00:00:00.000Z"},
  };
  for (const auto& [ms, text] : cases) EXPECT_EQ(iso_ms(ms), text) << ms;
}

TEST(EngineAnswers, RefusedForms) {
  Refused r{"the engine refused the message: say \"no\""};
  // The formatted form is for diagnostics, with the type's name around the text and its quotes
  // escaped. The Error made from it below shows the bare text.
  EXPECT_EQ(fmt::format("{}", r), R"(Refused("the engine refused the message: say \"no\""))");
  support::Error e = r;
  EXPECT_EQ(e.to_string(), r.text);
  EXPECT_TRUE(e.causes().empty());
  // The type is recovered from the error and not from its wording, so a plain Error with the same
  // text isn't a refusal. Adding context hides it as well, so a Refused must be returned without
  // any if callers are to recognise it.
  EXPECT_EQ(refused_of(e)->text, r.text);
  EXPECT_FALSE(refused_of(support::Error(r.text)));
  EXPECT_FALSE(refused_of(support::Error(r).context("outer")));
}

}  // namespace
}  // namespace qiv_p2p_base::engine_door
