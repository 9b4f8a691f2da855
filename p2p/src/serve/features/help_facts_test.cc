/*
 * Runs the checker lookup and its size rule against small shell scripts written into a fresh temp
 * folder, and the text helpers against literal strings. The fixture points TMPDIR at a folder
 * inside its own, so an output file left behind by check_with shows up in temp_empty. Settings go
 * in through an EnvGuard, and the fixture's destructor removes the scripts and output folder
 * together.
 */
#include "serve/features/help_facts.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/testing/env_guard.h"

namespace qiv_p2p::help {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using qiv_p2p_base::testing::EnvGuard;

class Checkers : public ::testing::Test {
 protected:
  Checkers() {
    // mkdtemp writes the chosen name over the X's, so it needs a writable array, not a pointer to
    // a literal.
    char tmpl[] = "/tmp/qiv-checkers-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    // Leftover output files would show here.
    env_.set("TMPDIR", (dir_ / "tmp").string());
    fs::create_directory(dir_ / "tmp");
  }
  ~Checkers() override {
    // The error_code form reports a failed removal instead of throwing; an exception leaving a
    // destructor would end the test program.
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }

  // A checker program: a shell script with `body`.
  fs::path script(const std::string& name, const std::string& body) {
    fs::path p = dir_ / name;
    // The stream is a temporary, closed at the end of this statement. The script must be closed
    // before it runs: Linux refuses to start a file that is still open for writing. A second call
    // with the same name replaces the old script.
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p;
  }
  bool temp_empty() const { return fs::is_empty(dir_ / "tmp"); }

  fs::path dir_;
  EnvGuard env_;
};

const json kAround = {{"arch", "aarch64"}, {"computer", "c"}, {"cpus", 4}, {"system", "macos"}};

TEST_F(Checkers, TheOutputIsTakenWholeAndItsFileIsGone) {
  // The checker reports the mode of the file its output goes to.
  auto checker = script("check", R"sh(printf '{"facts":{"mode":"%s"},"ok":true}' "$(stat -L -c %a /proc/self/fd/1)")sh");
  json check = check_with(checker, std::chrono::seconds(30), kAround);
  // "ok" sits beside "facts" and is still here: output that fits is passed on whole, not reduced
  // to its facts.
  EXPECT_EQ(check, json({{"facts", {{"mode", "600"}}}, {"ok", true}}));
  EXPECT_TRUE(temp_empty());
}

TEST_F(Checkers, WhatDoesNotReadAsJsonOrDoesNotRunIsNull) {
  struct Case {
    const char* why;
    std::string body;
  };
  // The third script's text is unfinished JSON as well as ending with status 3, so it says nothing
  // about a failing status after complete JSON.
  for (const Case& c : {Case{"not JSON", "echo 'facts: none'"}, Case{"nothing at all", "true"},
                        Case{"cut short by its failure", "printf '{\"facts\":'; exit 3"}}) {
    EXPECT_EQ(check_with(script("check", c.body), std::chrono::seconds(30), kAround), json(nullptr))
        << c.why;
  }
  EXPECT_EQ(check_with(dir_ / "missing", std::chrono::seconds(30), kAround), json(nullptr));
  EXPECT_TRUE(temp_empty());
}

TEST_F(Checkers, ACheckerThatRunsTooLongIsKilled) {
  // Run to its end, this script would print {"facts":1}, which is valid; null therefore shows that
  // it was stopped halfway.
  auto slow = script("slow", "printf '{\"facts\":'; sleep 30; echo '1}'");
  const auto began = std::chrono::steady_clock::now();
  EXPECT_EQ(check_with(slow, std::chrono::seconds(1), kAround), json(nullptr));
  // Twenty seconds lies between the 1 s limit and the 30 s sleep: slack for a slow machine, yet
  // too short if the call waited for the sleep.
  EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(20));
  EXPECT_TRUE(temp_empty());
}

TEST_F(Checkers, OutputTooBigIsCutToItsFactsThenToAWord) {
  // This text alone is as long as the whole limit, so any JSON around it is over. Where it sits
  // decides the outcome: beside small facts, beside no facts, or inside the facts.
  const std::string big(kFactsLimit, 'x');
  auto fits = script("fits", "printf '{\"facts\":{\"a\":1},\"extra\":\"" + big + "\"}'");
  EXPECT_EQ(check_with(fits, std::chrono::seconds(30), kAround), json({{"facts", {{"a", 1}}}}));
  auto no_facts = script("no-facts", "printf '{\"extra\":\"" + big + "\"}'");
  EXPECT_EQ(check_with(no_facts, std::chrono::seconds(30), kAround), json({{"facts", nullptr}}));
  auto huge = script("huge", "printf '{\"facts\":\"" + big + "\"}'");
  EXPECT_EQ(check_with(huge, std::chrono::seconds(30), kAround), json("too big to send"));

  // Right at the limit the output stays whole.
  json around = kAround;
  around["check"] = json{{"facts", ""}};
  // Around this check the object's compact form is 80 bytes, so room is 49152 - 80 = 49072. Each
  // 'y' needs no escaping and adds one byte, which brings the total to exactly kFactsLimit.
  const std::size_t room = kFactsLimit - around.dump().size();
  auto exact = script("exact", "printf '{\"facts\":\"" + std::string(room, 'y') + "\"}'");
  EXPECT_EQ(check_with(exact, std::chrono::seconds(30), kAround),
            json({{"facts", std::string(room, 'y')}}));
}

TEST_F(Checkers, TheCheckerIsFoundBySettingThenPathButNeverInTheWorkingFolder) {
  env_.set("QIV_CHECK", (dir_ / "nowhere").string());
  EXPECT_EQ(checker(), dir_ / "nowhere");
  // Set but naming nothing: the start fails and nothing else is tried.
  env_.set("PATH", dir_.string());
  script("qiv-check", "echo '{}'");
  // The script on PATH prints {}, so a fall back to it would give an empty object here, not null.
  EXPECT_EQ(facts()["check"], json(nullptr));

  env_.unset("QIV_CHECK");
  // The folder of the running program is searched before PATH, so this holds only while no
  // qiv-check lies beside the test program.
  EXPECT_EQ(checker(), dir_ / "qiv-check");
  fs::create_directory(dir_ / "empty");
  fs::create_directories(dir_ / "also" / "qiv-check");
  // A folder of that name is no program.
  env_.set("PATH", (dir_ / "empty").string() + ":" + (dir_ / "also").string());
  EXPECT_EQ(checker(), std::nullopt);

  // An empty entry would be the working folder, which holds one.
  char* was = ::get_current_dir_name();
  ASSERT_EQ(::chdir(dir_.c_str()), 0);
  env_.set("PATH", ":" + (dir_ / "empty").string() + ":");
  // The lookup must happen while dir_, which holds a qiv-check, is the working folder. Its result
  // is kept and checked after changing back, so the process isn't left in a folder the destructor
  // removes.
  auto found = checker();
  EXPECT_EQ(::chdir(was), 0);
  ::free(was);
  EXPECT_EQ(found, std::nullopt);
}

TEST_F(Checkers, TheFactsNameThisComputer) {
  env_.set("QIV_CHECK", script("check", "echo '{\"facts\":{}}'").string());
  env_.set("QIV_P2P_NAME", "kitchen");
  json f = facts();
  EXPECT_EQ(f["system"], "macos");
  EXPECT_EQ(f["arch"], "aarch64");
  EXPECT_EQ(f["computer"], "kitchen");
  EXPECT_GT(f["cpus"].get<unsigned>(), 0u);
  // Empty facts stay an object; null would mean that the output was too big and had no "facts"
  // member.
  EXPECT_EQ(f["check"], json({{"facts", json::object()}}));
}

TEST(HelpTexts, PercentEncodingAndCuts) {
  EXPECT_EQ(enc("AZaz09-._~"), "AZaz09-._~");
  // Encoding goes by bytes: "é" is C3 A9 in UTF-8 and becomes two escapes. '&', '=' and '#' must
  // be escaped too, or a value could break up the link's own parts.
  EXPECT_EQ(enc("my mac/é&=#"), "my%20mac%2F%C3%A9%26%3D%23");
  EXPECT_EQ(enc(""), "");
  EXPECT_EQ(cut("héllo", 2), "hé");
  EXPECT_EQ(cut("héllo", 50), "héllo");
  EXPECT_EQ(cut(std::string(600, 'a'), 500).size(), 500u);
  std::string accents;
  for (int i = 0; i < 600; ++i) accents += "é";
  // 500 characters of two bytes each: the count is in characters, and a cut by bytes would give
  // 500 here.
  EXPECT_EQ(cut(accents, 500).size(), 1000u);
}

TEST(HelpTexts, ThePhoneLink) {
  EnvGuard env;
  const std::string host(64, 'a');
  env.set("QIV_VISIT_BASE", "https://help.example/v/");
  EXPECT_EQ(phone_link(host, "https://r.example./", "Zoë's mac", std::nullopt),
            "https://help.example/v/#host=" + host +
                "&relay=https%3A%2F%2Fr.example.%2F&name=Zo%C3%AB%27s%20mac");
  EXPECT_EQ(phone_link(host, "r", "n", "p+q"),
            "https://help.example/v/#host=" + host + "&relay=r&name=n&pass=p%2Bq");
  // An empty setting is no setting.
  env.set("QIV_VISIT_BASE", "");
  EXPECT_TRUE(visit_base().starts_with("https://"));
  EXPECT_TRUE(visit_base().ends_with("/apps/visit/"));
}

}  // namespace
}  // namespace qiv_p2p::help
