/*
 * Tests the command line at two levels. The `Cli` fixture calls check::run in-process with fake
 * providers and string streams, and its call counters show whether an answer came with or without
 * fact gathering. The `CheckProgram` tests start the built program through /usr/bin/env on
 * recorded machines, so they also cover the real providers and the statuses of the process. Many
 * outputs are compared byte for byte, as other programs read them.
 */
#include "check/cli.h"

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "check/json_out.h"
#include "facts/runner.h"
#include "facts/testing/env.h"

namespace check {
namespace {

using facts::Json;
using facts::testing::TempDir;
using Args = std::vector<std::string>;

struct Ran {
  int status;
  std::string out, err;
};

// Providers that answer from fixed records and remember how they were called.
class Cli : public ::testing::Test {
 protected:
  // Only the two fact sources are set; the level, steps, step runner and advice stay empty until a
  // test fills them, which the not-in-build cases rely on. The lambdas hold `this` to reach the
  // counters, so `providers_` must not outlive the fixture.
  Cli() {
    providers_.mac_facts = [this] {
      ++mac_calls_;
      return Json::parse(R"({"system": "mac", "memory_gb": 16, "cpu": {"arch": "x86_64"},
                             "mac": {"container": {"free_gb": 200}}, "wifi": [{"vendor_id": "8086"}]})");
    };
    providers_.files_facts = [this] {
      ++files_calls_;
      return Json{{"total_gb", 1.5}};
    };
  }

  Ran run(const Args& args) {
    std::ostringstream out, err;
    const int status = check::run(args, providers_, out, err);
    return {status, out.str(), err.str()};
  }

  std::string write_file(const std::string& name, const std::string& bytes) {
    const auto p = (dir_.path() / name).string();
    // The temporary stream is closed at the end of this statement, so the bytes are in the file
    // before its path is returned.
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }

  // The record without its timings, which vary from run to run.
  static Json untimed(Json record) {
    record.erase("look_ms");
    record.erase("files_ms");
    return record;
  }

  Providers providers_;
  // Both counters add up over all runs within one test; googletest builds a new fixture for each
  // test, so they start at 0 there.
  int mac_calls_ = 0;
  int files_calls_ = 0;
  TempDir dir_;
};

// `--version` wins over the command word even with a value attached, and `version` as the first
// argument answers from constants. Neither touches the facts.
TEST_F(Cli, VersionLines) {
  EXPECT_EQ(run({"--version=anything", "facts"}).out, "qiv-check 0.3.0 (2026-11-26 b88293ea)\n");
  EXPECT_EQ(run({"version"}).out, "qiv-check 2026-11-26 b88293ea\n");
  EXPECT_EQ(mac_calls_, 0);
  // Here `version` is not the first argument, so it passes the early check; it does not hold back
  // the files scan either, so both counters move.
  const Ran r = run({"--words", "version"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "qiv-check 0.3.0\n");
  EXPECT_EQ(mac_calls_, 1);  // found as the command word, after the facts were gathered
  EXPECT_EQ(files_calls_, 1);
}

TEST_F(Cli, ScanAnswer) {
  const Ran r = run({"--scan"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "{\n  \"ok\": false,\n  \"say\": \"The room scan is for Windows for now.\"\n}\n");
}

// Each case leaves the needed provider empty. With --words the message names the advice, since
// `run` tests `advice` before `advice_words`; the last three cases gather the facts before they
// fail.
TEST_F(Cli, PartsNotInThisBuildEndWithTheirOwnStatus) {
  const struct {
    Args args;
    const char* err;
  } cases[] = {
      {{"--level"}, "qiv-check: the level file (--level) is not in this build yet\n"},
      {{"--do", "make-room", "--plan"}, "qiv-check: running steps (--do) is not in this build yet\n"},
      {{"--steps"}, "qiv-check: the step states (--steps) is not in this build yet\n"},
      {{}, "qiv-check: the advice is not in this build yet\n"},
      {{"--words"}, "qiv-check: the advice is not in this build yet\n"},
  };
  for (const auto& c : cases) {
    const Ran r = run(c.args);
    EXPECT_EQ(r.status, kNotInBuild) << testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
}

// The `facts` after --level changes neither the id asked for nor the answer: the id is a constant
// in `run`, which returns before the command word is looked at.
TEST_F(Cli, LevelAskedForTheMacLevel) {
  std::string asked;
  providers_.level = [&](std::string_view id) {
    asked = id;
    return Json{{"id", std::string(id)}, {"steps", Json::array()}};
  };
  const Ran r = run({"--level", "facts"});
  EXPECT_EQ(asked, "os-beside-macos");
  EXPECT_EQ(r.out, "{\n  \"id\": \"os-beside-macos\",\n  \"steps\": []\n}\n");
  EXPECT_EQ(mac_calls_, 0);
}

TEST_F(Cli, StepArgumentsAndPlanStatus) {
  std::vector<std::tuple<std::string, std::string, bool>> calls;
  Json answer = Json{{"ok", false}, {"say", "x"}};
  providers_.run_step = [&](const std::string& step, const std::string& arg, bool plan) {
    calls.emplace_back(step, arg, plan);
    return answer;
  };
  // The first case gives all three options: --donor takes --arg along as "donor:disk4:x" and
  // --remove is ignored. In the third, --remove drops --arg. The last uses the `=` form, and
  // --elevate leaves the argument unchanged.
  const struct {
    Args args;
    std::string arg;
    bool plan;
  } cases[] = {
      {{"--do", "pick-disk", "--donor", "disk4", "--arg", "x", "--remove", "y"}, "donor:disk4:x", false},
      {{"--do", "pick-disk", "--donor", "disk4"}, "donor:disk4:", false},
      {{"--do", "pick-disk", "--remove", "y", "--arg", "z"}, "remove:y", false},
      {{"--do", "pick-disk"}, "", false},
      {{"--do=make-room", "--arg=42", "--plan", "--elevate"}, "42", true},
  };
  for (const auto& c : cases) {
    calls.clear();
    run(c.args);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(std::get<1>(calls[0]), c.arg) << testing::PrintToString(c.args);
    EXPECT_EQ(std::get<2>(calls[0]), c.plan);
  }
  EXPECT_EQ(mac_calls_, 0);

  const Args plan{"--do", "make-room", "--arg", "42", "--plan"};
  const Args no_plan{"--do", "make-room", "--arg", "42"};
  // Only a boolean true gives a plan status 0. The array covers a record that is not an object,
  // where looking up `ok` must be skipped.
  const struct {
    Json record;
    int with_plan;
  } statuses[] = {
      {Json{{"ok", false}}, 1}, {Json::object(), 1}, {Json{{"ok", 1}}, 1}, {Json{{"ok", "true"}}, 1},
      {Json::array(), 1},       {Json{{"ok", true}}, 0},
  };
  for (const auto& s : statuses) {
    answer = s.record;
    const Ran r = run(plan);
    EXPECT_EQ(r.status, s.with_plan) << s.record.dump();
    EXPECT_EQ(r.out, compact(s.record) + "\n");
    EXPECT_EQ(run(no_plan).status, 0);
  }
}

TEST_F(Cli, PipeWritesIntoAnExistingFileOnly) {
  providers_.run_step = [](const std::string&, const std::string&, bool) {
    return Json{{"ok", false}, {"will", {"a"}}};
  };
  // 40 old bytes against a record of 25: the last 15 must survive, which shows the file was opened
  // without truncation.
  const std::string existing = write_file("pipe", "0123456789012345678901234567890123456789");
  Ran r = run({"--do", "make-room", "--plan", "--pipe", existing});
  EXPECT_EQ(r.status, 0);  // the plan rule does not apply here
  EXPECT_EQ(r.out, "");
  std::ifstream in(existing, std::ios::binary);
  const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Not truncated, no line break: the record over the start of the old bytes.
  const std::string record = R"({"ok":false,"will":["a"]})";
  EXPECT_EQ(content, record + std::string("0123456789012345678901234567890123456789").substr(record.size()));

  const std::string missing = (dir_.path() / "nope").string();
  r = run({"--do", "make-room", "--pipe", missing});
  EXPECT_EQ(r.status, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_FALSE(std::filesystem::exists(missing));
  r = run({"--do", "make-room", "--pipe", dir_.path().string()});  // a folder cannot be opened for writing
  EXPECT_EQ(r.status, 3);
}

// As the last argument, --do has no value and names no step, so the command word is served. A step
// run would have left `mac_calls_` at 0.
TEST_F(Cli, DoWithoutValueGoesOnAsIfAbsent) {
  providers_.run_step = [](const std::string&, const std::string&, bool) { return Json::object(); };
  const Ran r = run({"facts", "--do"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(mac_calls_, 1);
}

TEST_F(Cli, GatheredFactsRecord) {
  Ran r = run({"facts"});
  EXPECT_EQ(r.status, 0);
  ASSERT_EQ(r.out.back(), '\n');
  Json record = Json::parse(r.out);
  EXPECT_TRUE(record["look_ms"].is_number_unsigned());
  EXPECT_FALSE(record.contains("files"));
  EXPECT_FALSE(record.contains("files_ms"));
  EXPECT_EQ(record["checker"], "0.3.0");
  EXPECT_EQ(files_calls_, 0);

  // `preflight` skips the scan without the flag; --no-files skips it for an unknown word too, even
  // when written with a value.
  for (const Args& args : {Args{"--no-files", "facts"}, Args{"preflight"}, Args{"--no-files=1", "frob"}}) {
    run(args);
    EXPECT_EQ(files_calls_, 0) << testing::PrintToString(args);
  }
  // A command word other than facts and preflight: the files scan runs first.
  r = run({"frob"});
  EXPECT_EQ(files_calls_, 1);
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "qiv-check: no frob. qiv-check [--words] [--no-files] [--facts FILE] | facts | preflight [--json]\n");
  EXPECT_EQ(run({"-", "frob"}).err.substr(0, 16), "qiv-check: no -.");
}

TEST_F(Cli, FactsFromAFile) {
  // The first file has the shape of the default output, so its "facts" member is taken out; the
  // second is a bare record and is used whole.
  const std::string own = write_file("own.json", R"({"advice": {}, "facts": {"system": "linux"}, "preflight": {}})");
  const std::string plain = write_file("plain.json", R"({"system": "windows", "memory_gb": 8})");
  Ran r = run({"--facts", own, "facts"});
  EXPECT_EQ(r.out, "{\"system\":\"linux\"}\n");  // nothing added to a record from a file
  r = run({"--facts=" + plain, "facts"});
  EXPECT_EQ(r.out, "{\"memory_gb\":8,\"system\":\"windows\"}\n");
  EXPECT_EQ(mac_calls_, 0);
  // Valid JSON that is not an object is taken as it is.
  r = run({"--facts", write_file("list.json", "[1,2]"), "preflight", "--json"});
  // A list has no named members, so `run` must test for an object before it looks for "facts";
  // preflight still reaches a verdict.
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            R"({"says":["This computer runs this system: Linux beside Windows is for a computer with Windows on it."],"verdict":"no"})"
            "\n");

  // Cut-off JSON, a missing file, an empty file and a folder all give the same message. The folder
  // can be opened for reading, and the read itself then fails.
  for (const std::string& bad : {write_file("bad.json", "{\"system\": "), (dir_.path() / "missing.json").string(),
                                 write_file("empty.json", ""), dir_.path().string()}) {
    r = run({"--facts", bad, "preflight"});
    EXPECT_EQ(r.status, 2) << bad;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "can't read " + bad + "\n");
  }
  // --facts as the last argument has no value: the facts are gathered.
  r = run({"facts", "--facts"});
  EXPECT_EQ(r.status, 0);
  // Still 1 after all the runs above: a named file, readable or not, never leads to gathering.
  EXPECT_EQ(mac_calls_, 1);
}

// The first record names only the system, which gives "needs" with a line for each thing absent:
// the start mode, the free room and the Wi-Fi. The fixture's Mac record has room and Wi-Fi and
// gives "ready".
TEST_F(Cli, PreflightWords) {
  const std::string f = write_file("w.json", R"({"system": "windows"})");
  Ran r = run({"preflight", "--facts", f});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out,
            "needs\n"
            "  We couldn't tell how this computer starts (UEFI or the old BIOS). A person can look with you.\n"
            "  Free about 42 GB on C: first (Downloads, old files, the Recycle Bin): Brannoc Linux gets 42 GB and "
            "Windows keeps 20 GB free.\n"
            "  No Wi-Fi found: plug in a network cable, or your phone's internet through its USB cable, for the "
            "install.\n");
  r = run({"preflight"});
  EXPECT_EQ(r.out, "ready\n  Room: about 195 GB free; Brannoc Linux gets 42 GB and macOS keeps 20 GB free.\n");
}

TEST_F(Cli, StepsGetTheFactsAndWhereTheyCameFrom) {
  std::vector<std::pair<Json, bool>> calls;
  providers_.steps = [&](const Json& facts, bool gathered) {
    calls.emplace_back(facts, gathered);
    return Json{{"steps", Json::array()}};
  };
  Ran r = run({"--steps"});
  EXPECT_EQ(r.out, "{\n  \"steps\": []\n}\n");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].second);
  // --steps alone already holds back the files scan, without --no-files.
  EXPECT_FALSE(calls[0].first.contains("files"));
  EXPECT_EQ(files_calls_, 0);
  // A record from a file reaches the provider unchanged, with no timings and no `checker`, and
  // `gathered` is false.
  run({"--steps", "--facts", write_file("s.json", R"({"system": "windows"})")});
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_FALSE(calls[1].second);
  EXPECT_EQ(calls[1].first, Json({{"system", "windows"}}));
}

TEST_F(Cli, DefaultRecordAndWords) {
  std::vector<Json> advised;
  providers_.advice = [&](const Json& facts) {
    advised.push_back(facts);
    return Json{{"machine", "m"}};
  };
  providers_.advice_words = [](const Json& advice) { return "Words for " + advice["machine"].get<std::string>(); };
  Ran r = run({});
  EXPECT_EQ(r.status, 0);
  const Json whole = Json::parse(r.out);
  EXPECT_EQ(r.out.substr(0, 15), "{\n  \"advice\": {");
  EXPECT_EQ(whole["advice"], Json({{"machine", "m"}}));
  EXPECT_EQ(untimed(whole["facts"]), untimed(advised.at(0)));
  EXPECT_EQ(whole["facts"]["files"], Json({{"total_gb", 1.5}}));
  EXPECT_EQ(whole["preflight"]["verdict"], "ready");

  r = run({"--words", "--no-files"});
  EXPECT_EQ(r.out, "Words for m");  // printed as it is, with nothing added
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(files_calls_, 1);
}

// The built program, with its own streams and exit statuses, against the
// stand-in tools of a recorded Intel Mac.
struct Program {
  int status;
  std::string out, err;
};
Program program(const Args& args, const std::string& machine = "macbookpro11") {
  facts::testing::EnvVar tools("QIV_CHECK_TOOLS", std::nullopt);
  // env takes NAME=value words up to the first other word, which it runs; so the settings must
  // come before QIV_CHECK_PROGRAM and the tested arguments after it.
  Args env_args{"QIV_CHECK_TOOLS=" + std::string(QIV_CHECK_TESTING) + "/tools",
                "QIV_CHECK_RECORDED=" + std::string(QIV_CHECK_TESTING) + "/recorded/" + machine,
                "XDG_DATA_HOME=/nonexistent", QIV_CHECK_PROGRAM};
  env_args.insert(env_args.end(), args.begin(), args.end());
  auto r = facts::run_with_deadline(facts::Command{"/usr/bin/env", env_args}, 60);
  // -100 lies outside the 0 to 255 a process can exit with, so a failed run cannot pass for a real
  // status; the error text lands in `err`.
  if (!r) return {-100, "", r.error().to_string()};
  return {r->code, r->output, r->errors};
}

TEST(CheckProgram, FactsAndPreflightFromRecordedTools) {
  Program p = program({"facts"});
  ASSERT_EQ(p.status, 0) << p.err;
  const Json f = Json::parse(p.out);
  EXPECT_EQ(f["computer"]["model"], "MacBookPro11,1");
  EXPECT_EQ(f["mac"]["container"]["free_gb"], Json(100.0));
  EXPECT_EQ(f["checker"], "0.3.0");

  p = program({"preflight"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out,
            "needs\n"
            "  This Wi-Fi (Broadcom BCM4360) has no driver in the installer: bring a network cable and adapter, or "
            "tether your phone over its USB cable, for the install.\n"
            "  Room: about 87 GB free; Brannoc Linux gets 42 GB and macOS keeps 20 GB free.\n");
}

TEST(CheckProgram, StatusesOfTheProcess) {
  Program p = program({"--version"});
  EXPECT_EQ(p.status, 0);
  EXPECT_EQ(p.out, "qiv-check 0.3.0 (2026-11-26 b88293ea)\n");
  p = program({"--no-files", "frob"});
  EXPECT_EQ(p.status, 2);
  EXPECT_EQ(p.err, "qiv-check: no frob. qiv-check [--words] [--no-files] [--facts FILE] | facts | preflight [--json]\n");
  // The byte 0xff never occurs in valid UTF-8. Status 101 is none that `run` itself returns, and
  // nothing reaches standard output although `facts` is a valid word.
  p = program({"facts", "\xff"});
  EXPECT_EQ(p.status, 101);
  EXPECT_EQ(p.out, "");
}

TEST(CheckProgram, DefaultOutputCarriesTheAdvice) {
  Program p = program({"--no-files"});
  ASSERT_EQ(p.status, 0) << p.err;
  ASSERT_TRUE(p.out.starts_with("{\n  \"advice\": {\n    \"findings\": [\n")) << p.out;
  // Compared in the raw text, because parsing sorts the members and would hide their order.
  EXPECT_LT(p.out.find("\n  \"facts\": {"), p.out.find("\n  \"preflight\": {"));
  const Json whole = Json::parse(p.out);
  EXPECT_EQ(whole["advice"]["machine"],
            "MacBookPro11,1 \u00b7 Intel(R) Core(TM) i5-4258U CPU @ 2.40GHz \u00b7 8.6 GB memory \u00b7 macOS 11.7.10");
  EXPECT_EQ(whole["advice"]["recommended"], "none");
  EXPECT_EQ(whole["advice"]["ways"][0]["erases"], Json({{"system", "macOS 11.7.10"}}));
  EXPECT_EQ(whole["facts"]["computer"]["model"], "MacBookPro11,1");
  EXPECT_TRUE(whole["preflight"].contains("verdict"));

  // A recording of a Mac with an Apple chip: --words replaces the whole JSON, so only the rendered
  // advice is expected.
  p = program({"--no-files", "--words"}, "m2-air");
  ASSERT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.out,
            "What this computer has\n"
            "[  ok  ] Processor: Apple M2\n"
            "         Runs Omarchy in a window on this Mac.\n"
            "[  ok  ] Memory: 17 GB\n"
            "         Plenty.\n"
            "\n"
            "Mac14,2 \u00b7 Apple M2 \u00b7 17 GB memory \u00b7 macOS 15\n"
            "\n"
            "The ways in\n"
            "[shut] Brannoc Omarchy on the whole computer\n"
            "  Omarchy doesn't install on Apple's own chips yet.\n"
            "[shut] Brannoc Omarchy beside macOS\n"
            "  Apple's own chips can't start Omarchy beside macOS yet.\n"
            "[shut] The Brannoc layer on the Linux you have\n"
            "  For a computer that already runs Linux.\n");
}

}  // namespace
}  // namespace check
