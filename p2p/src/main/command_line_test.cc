#include "main/command_line.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "main/testing/stand_in_node.h"

namespace qiv_p2p {
namespace {

namespace fs = std::filesystem;
using testing::NoNode;
using testing::StandInNode;

// What a caller of the program would see: the exit status and the text on each stream.
struct Outcome {
  int status;
  std::string out, err;
};

Outcome run_words(std::vector<std::string> words, const std::string& typed = "") {
  std::ostringstream out, err;
  std::istringstream in(typed);
  Terminal t{out, err, in};
  int status = run(words, t);
  return {status, out.str(), err.str()};
}

// Runs the words against a stand-in node that answers "done" and gives the
// request line it received.
std::string request_line(std::vector<std::string> words) {
  // Every command ends on "done", so one script serves all the request cases.
  StandInNode node({R"({"ev":"done"})"});
  Outcome o = run_words(std::move(words));
  EXPECT_EQ(o.status, 0) << o.err;
  auto got = node.received();
  // If no line arrived, this text makes the caller's comparison fail with a readable value instead
  // of indexing an empty list.
  return got.empty() ? "<nothing>" : got[0];
}

TEST(CommandLine, EveryClientCommandSendsItsExactRequest) {
  struct Case {
    std::vector<std::string> words;
    const char* request;
  };
  // Expected keys are in alphabetical order, as the JSON object sorts them. The ping cases mark
  // the limits of a count: "+7" gives 7, while "many", "-1" and 18446744073709551616, which is 2
  // to the power 64, fall back to 5. In the last forward case 70000 does not fit 16 bits and "x"
  // is no number, so the port comes from "+22".
  const Case cases[] = {
      {{"id"}, R"({"cmd":"id"})"},
      {{"invite"}, R"({"cmd":"invite"})"},
      {{"join", "qivp2p1abc", "ember-lake"},
       R"({"cmd":"join","code":"ember-lake","ticket":"qivp2p1abc"})"},
      {{"join"}, R"({"cmd":"join","code":"","ticket":""})"},
      {{"devices"}, R"({"cmd":"devices"})"},
      {{"watch"}, R"({"cmd":"watch"})"},
      {{"ping", "laptop"}, R"({"cmd":"ping","count":5,"to":"laptop"})"},
      {{"ping", "laptop", "many"}, R"({"cmd":"ping","count":5,"to":"laptop"})"},
      {{"ping", "laptop", "3"}, R"({"cmd":"ping","count":3,"to":"laptop"})"},
      {{"ping", "laptop", "+7"}, R"({"cmd":"ping","count":7,"to":"laptop"})"},
      {{"ping", "laptop", "-1"}, R"({"cmd":"ping","count":5,"to":"laptop"})"},
      {{"ping", "laptop", "18446744073709551616"}, R"({"cmd":"ping","count":5,"to":"laptop"})"},
      {{"forward", "mini", "8080", "--home", "--share", "web"},
       R"({"cmd":"forward","home":true,"port":8080,"share":"web","to":"mini"})"},
      {{"forward", "mini"}, R"({"cmd":"forward","home":false,"port":0,"share":"","to":"mini"})"},
      {{"forward", "mini", "--share"},
       R"({"cmd":"forward","home":false,"port":0,"share":"","to":"mini"})"},
      {{"forward", "mini", "70000", "x", "+22"},
       R"({"cmd":"forward","home":false,"port":22,"share":"","to":"mini"})"},
      {{"ask", "mini", "what", "is", "up"}, R"({"cmd":"ask","text":"what is up","to":"mini"})"},
      {{"ask", "mini"}, R"({"cmd":"ask","text":"","to":"mini"})"},
      {{"about"}, R"({"cmd":"about"})"},
      {{"forget", "old"}, R"({"cmd":"forget","who":"old"})"},
      {{"talk-new", "family", "a,b"}, R"({"cmd":"talk-new","name":"family","with":"a,b"})"},
      {{"say", "family", "hello", "there"},
       R"({"cmd":"say","talk":"family","text":"hello there"})"},
      {{"say", "family"}, R"({"cmd":"say","talk":"family","text":""})"},
      {{"talks"}, R"({"cmd":"talks"})"},
      {{"talk", "family"}, R"({"cmd":"talk","talk":"family"})"},
      {{"relay-pass", "https://relay.example"},
       R"({"cmd":"relay-pass","hours":24,"relay":"https://relay.example"})"},
      {{"relay-pass", "https://relay.example", "2"},
       R"({"cmd":"relay-pass","hours":2,"relay":"https://relay.example"})"},
      {{"get", "abc123"}, R"({"cmd":"get","from":"","hash":"abc123"})"},
      {{"get", "abc123", "mini"}, R"({"cmd":"get","from":"mini","hash":"abc123"})"},
      {{"files"}, R"({"cmd":"files"})"},
      {{"take", "http://x/y"}, R"({"cmd":"take","url":"http://x/y"})"},
      {{"circle"}, R"({"cmd":"circle"})"},
      {{"person-invite"}, R"({"cmd":"person-invite","for":"","minutes":60})"},
      {{"person-invite", "Ada", "5"}, R"({"cmd":"person-invite","for":"Ada","minutes":5})"},
      {{"person-join", "qivcircle1xyz"}, R"({"cmd":"person-join","line":"qivcircle1xyz"})"},
      {{"people"}, R"({"cmd":"people"})"},
      {{"asks"}, R"({"cmd":"asks"})"},
      {{"allow", "ada", "notes"}, R"({"app":"notes","cmd":"allow","from":"ada"})"},
      {{"deny", "ada", "notes"}, R"({"app":"notes","cmd":"deny","from":"ada"})"},
      {{"note-share", "n1", "ada"}, R"({"cmd":"note-share","note":"n1","with":"ada"})"},
      {{"answer"}, R"({"cmd":"answer"})"},
      {{"id", "extra", "operands"}, R"({"cmd":"id"})"},
      // Text is carried as JSON text, quotes and all.
      {{"say", "t", "a \"quoted\"", "line"},
       R"({"cmd":"say","talk":"t","text":"a \"quoted\" line"})"},
  };
  // The command word labels a failure, since many cases differ only in their operands.
  for (const auto& c : cases) EXPECT_EQ(request_line(c.words), c.request) << c.words[0];
}

// Gives each test a folder with a file, a subfolder and a link to the file, and makes the
// subfolder current so that relative operands have a known start.
class PathOperands : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp overwrites the six X characters in place, so the template has to be a string that
    // can be changed.
    std::string tmpl = (fs::temp_directory_path() / "qiv-paths-XXXXXX").string();
    // The temporary folder may itself lie behind a link, as /tmp does on macOS. Resolving it here
    // lets the expected paths equal what realpath returns.
    dir_ = fs::canonical(::mkdtemp(tmpl.data()));
    std::ofstream(dir_ / "photo.jpg") << "x";
    fs::create_directory(dir_ / "album");
    fs::create_symlink(dir_ / "photo.jpg", dir_ / "link.jpg");
    old_cwd_ = fs::current_path();
    fs::current_path(dir_ / "album");
  }
  void TearDown() override {
    // The current folder lies inside dir_, so the process leaves it before the tree is removed,
    // and later tests start from a folder that exists.
    fs::current_path(old_cwd_);
    fs::remove_all(dir_);
  }
  fs::path dir_, old_cwd_;
};

TEST_F(PathOperands, AreSentCanonical) {
  std::string photo = (dir_ / "photo.jpg").string();
  std::string album = (dir_ / "album").string();
  // From album, "../link.jpg" is the link in the parent folder, and the path sent is that of its
  // target, photo.jpg.
  EXPECT_EQ(request_line({"send", "mini", "../link.jpg"}),
            nlohmann::json({{"cmd", "send"}, {"to", "mini"}, {"path", photo}}).dump());
  EXPECT_EQ(request_line({"share", "../album/./../photo.jpg"}),
            nlohmann::json({{"cmd", "share"}, {"path", photo}}).dump());
  // Only the folder is made canonical: "." becomes the full path of album. The file name is sent
  // as typed, and passes although album holds no photo.jpg. Without a fourth word the minutes are
  // 60.
  EXPECT_EQ(
      request_line({"give", ".", "photo.jpg"}),
      nlohmann::json({{"cmd", "give"}, {"dir", album}, {"file", "photo.jpg"}, {"minutes", 60}})
          .dump());
  EXPECT_EQ(
      request_line({"give", ".", "photo.jpg", "15"}),
      nlohmann::json({{"cmd", "give"}, {"dir", album}, {"file", "photo.jpg"}, {"minutes", 15}})
          .dump());
}

TEST_F(PathOperands, ThatCannotBeMadeCanonicalFailBeforeAnyConnection) {
  struct Case {
    std::vector<std::string> words;
    const char* message;
  };
  // "send mini" has no path, so realpath gets an empty string. It reports that as missing too, and
  // the message ends in the blank before the empty operand.
  const Case cases[] = {
      {{"send", "mini", "nosuchfile"}, "no file nosuchfile"},
      {{"send", "mini"}, "no file "},
      {{"share", "gone/x"}, "no file or folder gone/x"},
      {{"give", "nowhere", "f"}, "no folder nowhere"},
  };
  for (const auto& c : cases) {
    // A node is listening on purpose, so a connection made before the path check would be noticed
    // below.
    StandInNode node({R"({"ev":"done"})"});
    Outcome o = run_words(c.words);
    EXPECT_EQ(o.status, 1);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err,
              fmt::format("Error: {}\n\nCaused by:\n    No such file or directory (os error 2)\n",
                          c.message));
    EXPECT_TRUE(node.stop().empty()) << "connected for " << c.words[0];
  }
}

TEST(CommandLine, UsageVersionAndCommandsNotBuiltYet) {
  NoNode none;
  // An empty command line is caught at the top of run(), while the other two get as far as
  // request_for(). "Devices" shows that command words are matched with their case.
  for (auto words : std::vector<std::vector<std::string>>{{}, {"nosuch"}, {"Devices"}}) {
    Outcome o = run_words(words);
    EXPECT_EQ(o.status, 2);
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, std::string(usage()));
  }
  EXPECT_TRUE(usage().starts_with("qiv-p2p serve | id | invite | join TICKET CODE | devices | "));
  EXPECT_TRUE(usage().ends_with(
      " | answer | versions keep|list|save|changes|lines|back|take|name|kept FOLDER \u2026\n"));

  // The version is spelled out here and not taken from kVersion, so a new version means changing
  // both places.
  for (const char* v : {"version", "--version"}) {
    Outcome o = run_words({v});
    EXPECT_EQ(o.status, 0);
    EXPECT_EQ(o.out, "qiv-p2p 2026-11-26 b88293ea\n");
    EXPECT_EQ(o.err, "");
  }
  // pipe runs in this process; without its share it fails with its usage
  // before it looks for a node.
  Outcome piped = run_words({"pipe", "--background"});
  EXPECT_EQ(piped.status, 1);
  EXPECT_EQ(piped.err, "Error: qiv-p2p pipe DEVICE SHARE\n");
}

TEST(CommandLine, ServiceWords) {
  qiv_p2p_base::testing::EnvGuard env;
  // launchctl's print fails: the agent is not known.
  env.set("QIV_LAUNCHCTL", "/bin/false");
  env.set("QIV_ID", "/bin/false");
  // A bare "service" must act like "service status".
  for (std::vector<std::string> words :
       {std::vector<std::string>{"service"}, {"service", "status"}}) {
    Outcome o = run_words(words);
    EXPECT_EQ(o.status, 0) << o.err;
    EXPECT_EQ(o.out, "not installed as a service\n");
    EXPECT_EQ(o.err, "");
  }
  Outcome bad = run_words({"service", "stop"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.out, "");
  EXPECT_EQ(bad.err, "Error: qiv-p2p service install | remove | status (not stop)\n");
}

TEST(CommandLine, WithNoNodeRunning) {
  NoNode none;
  // This path is part of the expected message and is also where the socket file is made further
  // down.
  std::string sock = (none.home() / "sock").string();
  // There is no socket file yet, so connecting fails with "No such file or directory".
  Outcome o = run_words({"devices"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.err,
      "Error: the service isn't running (" + sock +
          "): start qiv-p2p serve\n\nCaused by:\n    No such file or directory (os error 2)\n");

  // A socket file that nobody listens on.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  // Starting from zeros matters, because the copy below leaves out the terminating null byte.
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, sock.data(), sock.size());
  // bind creates the socket file, and closing the descriptor does not remove it. As listen was
  // never called, connecting is refused instead of finding nothing, with 111 as the Linux error
  // number.
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  o = run_words({"id"});
  EXPECT_EQ(o.err,
            "Error: the service isn't running (" + sock +
                "): start qiv-p2p serve\n\nCaused by:\n    Connection refused (os error 111)\n");
}

TEST(CommandLine, SocketPathTooLongIsRefusedBeforeConnecting) {
  qiv_p2p_base::testing::EnvGuard env;
  // "/tmp/" is 5 bytes, the name 94 and "/sock" 5. Linux has room for 108 bytes in sun_path and
  // macOS for 104 with the terminating null, so the test expects the shorter limit on both.
  std::string home = "/tmp/" + std::string(94, 'h');  // with "/sock": 104 bytes
  env.set("QIV_P2P_HOME", home);
  Outcome o = run_words({"id"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(
      o.err,
      "Error: the service isn't running (" + home +
          "/sock): start qiv-p2p serve\n\nCaused by:\n    path must be shorter than SUN_LEN\n");
}

TEST(CommandLine, ErrorReportLayout) {
  EXPECT_EQ(error_report(support::Error("plain")), "Error: plain\n");
  // One cause gets no number, and its second line has the same four blanks as its first.
  EXPECT_EQ(error_report(support::Error("root\nsecond line").context("outer")),
            "Error: outer\n\nCaused by:\n    root\n    second line\n");
  // The last context added becomes the message, and the rest follow from the outside in. "more" is
  // indented by seven blanks to stand under "middle".
  EXPECT_EQ(error_report(support::Error("root").context("middle\nmore").context("outer")),
            "Error: outer\n\nCaused by:\n    0: middle\n       more\n    1: root\n");
  support::Error many("c11");
  // Contexts go on from c10 down to c0, so c0 is the message and c1 to c11 are the causes numbered
  // 0 to 10. The number is therefore one less than the name, and the step from 9 to 10 shows that
  // the numbers are aligned on the right.
  for (int i = 10; i >= 0; --i) many.context(fmt::format("c{}", i));
  std::string report = error_report(many);
  EXPECT_NE(report.find("\n    9: c10\n   10: c11\n"), std::string::npos) << report;
}

TEST(CommandLine, ArgumentsThatAreNotTextAreRefused) {
  NoNode none;
  // FF cannot occur in UTF-8. With no node running, a check made only after connecting would give
  // the "service isn't running" error instead.
  Outcome o = run_words({"say", "t", "bad\xFF"});
  EXPECT_EQ(o.status, 1);
  EXPECT_EQ(o.err, "Error: the command line is not UTF-8 text\n");
}

}  // namespace
}  // namespace qiv_p2p
