// The built qiv-check, with its own streams and exit statuses, against the
// stand-in tools of a recorded Intel Mac: the fact tools of facts/testing
// and the disk tools of steps/testing side by side in one folder.
#include <gtest/gtest.h>

#include "facts/record.h"
#include "facts/runner.h"
#include "steps/testing/stand_ins.h"

namespace steps {
namespace {

using facts::Json;
using Args = std::vector<std::string>;
namespace fs = std::filesystem;

// Outcome of one child process: its exit status, or -100 when the run itself gave an error, with
// standard output and standard error kept apart.
struct Program {
  int status;
  std::string out, err;
};

// GoogleTest builds a fresh fixture for each test, so every test starts with its own temporary
// folder and with no product folder. Runs inside one test share that folder, so a step can see
// what an earlier one wrote.
class StepsProgram : public ::testing::Test {
 protected:
  StepsProgram() {
    fs::create_directories(tools());
    fs::create_directories(recorded());
    // Both tool sets are linked into one folder. create_symlink throws when the name is already
    // there, so the two sources must not have a file name in common.
    for (const auto& from :
         {std::string(QIV_CHECK_TESTING) + "/tools", testing::steps_testing() + "/tools"}) {
      for (const auto& e : fs::directory_iterator(from))
        fs::create_symlink(e.path(), tools() / e.path().filename());
    }
    // These are copies and not links, so anything written in recorded() stays in the temporary
    // folder. File names must differ here too, because fs::copy throws on an existing file.
    for (const auto& from : {std::string(QIV_CHECK_TESTING) + "/recorded/macbookpro11",
                             testing::recorded("macbookpro11")}) {
      for (const auto& e : fs::directory_iterator(from))
        fs::copy(e.path(), recorded() / e.path().filename());
    }
  }

  fs::path tools() const { return dir_.path() / "tools"; }
  fs::path recorded() const { return dir_.path() / "recorded"; }
  // Must stay in step with the XDG_DATA_HOME value that run() passes. The constructor doesn't
  // create this folder; the steps under test do.
  fs::path product() const { return dir_.path() / "data" / "Brannoc"; }

  // Starts the program through env, which sets the variables for the child alone and leaves the
  // test process's own environment unchanged.
  Program run(const Args& args) {
    Args env_args{"QIV_CHECK_TOOLS=" + tools().string(),
                  "QIV_CHECK_RECORDED=" + recorded().string(),
                  "XDG_DATA_HOME=" + (dir_.path() / "data").string(),
                  "QIV_LEVEL_OFFLINE=1",
                  "QIV_CHECK_LOG=",
                  QIV_CHECK_PROGRAM};
    // The arguments must follow the program's path: env takes leading NAME=VALUE words as
    // variables, runs the first other word and hands it the rest.
    env_args.insert(env_args.end(), args.begin(), args.end());
    auto r = facts::run_with_deadline(facts::Command{"/usr/bin/env", env_args}, 60);
    // No run to report on: -100 is not a status the program exits with, and the error text goes to
    // err so that a failed ASSERT prints it.
    if (!r) return {-100, "", r.error().to_string()};
    return {r->code, r->output, r->errors};
  }

  facts::testing::TempDir dir_;
};

TEST_F(StepsProgram, PlansAndTheirExitStatuses) {
  Program p = run({"--do", "make-room", "--arg", "42", "--plan"});
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_TRUE(p.out.ends_with("}\n"));
  // The first newline is also the last character, so there can't be a second one.
  EXPECT_EQ(p.out.find('\n'), p.out.size() - 1);  // one line of compact JSON
  Json record = Json::parse(p.out);
  EXPECT_EQ(record["ok"], true);
  EXPECT_EQ(record["new_bytes"], 208786161664);
  // Members print sorted by name, which puts "asks" and "checks" in front of "ok" and "plan".
  EXPECT_TRUE(p.out.starts_with(
      R"({"asks":"macOS asks for your password next.","checks":[{"container":"disk1",)"));

  p = run({"--do", "restart", "--plan"});
  EXPECT_EQ(p.status, 1);  // refused: the installer isn't set up
  EXPECT_EQ(Json::parse(p.out)["say"], "Brannoc's installer isn't set up yet: the step before.");
  // Without --plan the same refusal exits with 0, so a caller has to read "ok" and can't rely on
  // the status.
  p = run({"--do", "restart"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(Json::parse(p.out)["ok"], false);
  // An unknown step gets the bare answer record even under --plan: "ok", "say" and "step", with no
  // "plan" member.
  p = run({"--do", "bitlocker-off", "--plan"});
  EXPECT_EQ(p.out,
            "{\"ok\":false,\"say\":\"No step called bitlocker-off on a "
            "Mac.\",\"step\":\"bitlocker-off\"}\n");
  EXPECT_EQ(p.status, 1);
}

TEST_F(StepsProgram, ActingStepsWriteTheProductFolder) {
  // The device path is accepted, and the answer names the disk without its /dev/ prefix.
  Program p = run({"--do", "pick-disk", "--arg", "/dev/disk3"});
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(Json::parse(p.out)["say"], "The room comes from the container disk3 from now on.");
  EXPECT_TRUE(fs::exists(product() / "beside-disk"));
  // The picked disk now shows in the facts as the donor.
  p = run({"facts"});
  EXPECT_EQ(Json::parse(p.out)["mac"]["donor"]["reference"], "disk3");

  // The file checked below has the same path that step_context looks for when it states
  // table-before.
  p = run({"--do", "table-before"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(Json::parse(p.out)["ok"], true);
  EXPECT_TRUE(fs::exists(product() / "help" / "table-before.txt"));
}

TEST_F(StepsProgram, StepStatesOfThisMacAndOfAFactsFile) {
  Program p = run({"--steps"});
  ASSERT_EQ(p.status, 0) << p.err;
  // Unlike the one-line records of --do, the steps are printed indented by two spaces.
  ASSERT_TRUE(p.out.starts_with("{\n  \"artifacts\": {\n    \"omarchy\": {"))
      << p.out.substr(0, 200);
  Json level = Json::parse(p.out);
  EXPECT_EQ(level["id"], "os-beside-macos");
  // Comparing maps checks the ids and their states together but not the order of the steps.
  std::map<std::string, std::string> states;
  for (const auto& s : level["steps"]) states[s["id"]] = s["state"];
  EXPECT_EQ(states, (std::map<std::string, std::string>{{"get-app", "done"},
                                                        {"table-before", "needed"},
                                                        {"files-copy", "needed"},
                                                        {"make-room", "needed"},
                                                        {"get-installer", "needed"},
                                                        {"install-beside", "needed"},
                                                        {"restart-install", "needed"}}));

  // Facts of another computer, with no drives, disks or BitLocker state, so the rules must cope
  // with what is absent.
  const fs::path facts_file = dir_.path() / "windows.json";
  testing::write_file(
      facts_file,
      R"({"facts": {"system": "windows", "computer": {"maker": "LENOVO", "model": "20XW",
      "family": "ThinkPad X1 Carbon Gen 9"}, "firmware": {"secure_boot": "off"}}, "advice": {}})");
  p = run({"--steps", "--facts", facts_file.string()});
  ASSERT_EQ(p.status, 0) << p.err;
  level = Json::parse(p.out);
  EXPECT_EQ(level["id"], "os-beside-windows");
  for (const auto& s : level["steps"]) {
    if (s["id"] == "secure-boot-off") {
      EXPECT_EQ(s["state"], "done");
      EXPECT_EQ(s["why"], "Secure Boot is off.");
      EXPECT_EQ(s["walk"]["maker"]["name"], "Lenovo ThinkPad, ThinkCentre, ThinkBook");
    }
    // With no drive listed, the room beyond Windows' reserve stays at its starting -20, below the
    // 42 needed, so the step is blocked.
    if (s["id"] == "make-room") {
      EXPECT_EQ(s["state"], "blocked");
    }
    // Facts read from a file say nothing about that computer's Brannoc folder, so the state can't
    // be "needed" or "done".
    if (s["id"] == "table-before") {
      EXPECT_EQ(s["state"], "unknown");
    }
  }
}

}  // namespace
}  // namespace steps
