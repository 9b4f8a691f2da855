// The node's own records that don't read (cut short, empty, not the record,
// a folder, a file this user may not read): `serve` names each at start,
// keeps its bytes as NAME.damaged and goes on with its last good copy, or
// without one empty, and the next write of each leaves the damaged bytes
// where they were. A damaged Circle log with no good copy is never replaced
// by a new Circle.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "base/circle_log.h"
#include "base/people.h"
#include "base/store.h"
#include "base/testing/env_guard.h"
#include "serve/testing/nodes.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

class DamagedRecords : public NodesTest {};

const std::vector<std::string> kFiles = {"people.json", "allowed.json", "asks.json", "note-with.json", "circle.log"};
const std::string kNote = std::string(32, 'a');

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// The five records as the node itself writes them, each with its good
// copy: a person "xena" with a note ask held, chat allowed, a note shared
// with her, and the node's own Circle.
void write_records(const Node& node) {
  qiv_p2p_base::testing::EnvGuard env;
  env.set("QIV_P2P_HOME", node.home().string());
  fs::create_directories(node.home());
  const std::string xena(64, 'e');
  qiv_p2p_base::store::Device person{xena, "xena", "mac", std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt};
  ASSERT_TRUE(qiv_p2p_base::people::keep(person));
  ASSERT_TRUE(qiv_p2p_base::people::allow(xena, "chat"));
  ASSERT_TRUE(*qiv_p2p_base::people::hold(xena, "notes", "note", kNote, "a note", std::nullopt));
  ASSERT_TRUE(qiv_p2p_base::people::share_note(std::string(32, 'b'), xena));
  auto key = qiv_p2p_base::store::key();
  ASSERT_TRUE(key);
  auto log = qiv_p2p_base::circle::Log::start(*key, "alpha's circle", "alpha", "mac", qiv_p2p_base::store::now_ms());
  ASSERT_TRUE(log.save(node.home() / "circle.log"));
  for (const auto& name : kFiles) ASSERT_TRUE(fs::exists(node.home() / (name + ".good"))) << name;
}

enum class Damage { Cut, Empty, Invalid, Folder, Unreadable };

// Damages the file; what NAME.damaged must hold afterwards ("" and a
// folder for Folder).
std::string damage(const fs::path& path, Damage how) {
  const std::string good = read_file(path);
  std::string bytes;
  switch (how) {
    case Damage::Cut:
      bytes = good.substr(0, good.size() / 2);
      break;
    case Damage::Empty:
      break;
    case Damage::Invalid:
      bytes = "{\"x\": 1}\n";
      break;
    case Damage::Folder:
      fs::remove(path);
      fs::create_directory(path);
      std::ofstream(path / "inside") << "kept";
      return "";
    case Damage::Unreadable:
      bytes = good;
      break;
  }
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
  if (how == Damage::Unreadable) fs::permissions(path, fs::perms::none);
  return bytes;
}

::testing::AssertionResult kept_aside(const fs::path& home, const std::string& name, Damage how,
                                      const std::string& bytes) {
  const fs::path aside = home / (name + ".damaged");
  if (how == Damage::Folder) {
    if (fs::is_directory(aside) && read_file(aside / "inside") == "kept") return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << aside << " is not the folder that was there";
  }
  if (how == Damage::Unreadable) fs::permissions(aside, fs::perms::owner_read);
  if (fs::is_regular_file(aside) && read_file(aside) == bytes) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << aside << " does not hold the damaged bytes";
}

// A text member of an event; "" when there is no such event.
std::string text_in(const json& event, const char* key) {
  return event.is_object() ? event.value(key, "") : "";
}

// `person-invite` on `inviter`, `person-join` on `joiner`: the join's run.
Ran join_circle(Node& inviter, Node& joiner) {
  Ran invite = inviter.run_json({"person-invite", joiner.name()});
  EXPECT_EQ(invite.status, 0) << invite;
  return joiner.run_json({"person-join", text_in(invite.event("done"), "line")});
}

// The entries of the node's Circle; -1 when it has none.
int circle_entries(const Node& node) {
  json done = node.run_json({"circle"}).event("done");
  return done.is_object() ? done.value("entries", 0) : -1;
}

std::vector<std::string> names_of(const Node& node) {
  std::vector<std::string> out;
  for (const auto& p : node.run_json({"people"}).event("done").value("people", json::array()))
    out.push_back(p.value("name", ""));
  return out;
}

TEST_F(DamagedRecords, EachIsNamedSetAsideAndItsGoodCopyUsedThroughTheNextWrite) {
  struct Case {
    Damage how;
    const char* label;
    std::string why;  // the reason serve gives; empty: any
  } cases[] = {
      {Damage::Cut, "cut", ""},
      {Damage::Empty, "empty", "it is empty"},
      {Damage::Invalid, "invalid", ""},
      {Damage::Folder, "a folder", "Is a directory (os error 21)"},
      {Damage::Unreadable, "unreadable", "Permission denied (os error 13)"},
  };
  Node c("carol");
  ASSERT_TRUE(c.start());
  for (const auto& row : cases) {
    SCOPED_TRACE(row.label);
    if (row.how == Damage::Unreadable && ::geteuid() == 0) {
      std::cout << "unreadable skipped: root reads every file\n";
      continue;
    }
    Node a("alpha");
    write_records(a);
    std::map<std::string, std::string> damaged;
    for (const auto& name : kFiles) damaged[name] = damage(a.home() / name, row.how);
    ASSERT_TRUE(a.start());

    const std::string log = a.stderr_text();
    for (const auto& name : kFiles) {
      const std::string told = (a.home() / name).string() + " didn't read (" + row.why;
      EXPECT_NE(log.find(told), std::string::npos) << told << "\n" << log;
      EXPECT_NE(log.find(name + " didn't read"), std::string::npos) << log;
      const std::string tail = "): set aside as " + name + ".damaged; its last good copy is used";
      EXPECT_NE(log.find(tail), std::string::npos) << tail << "\n" << log;
    }
    EXPECT_EQ(names_of(a), std::vector<std::string>{"xena"});
    EXPECT_EQ(circle_entries(a), 1);

    // The next write of every file: letting xena's note in writes the
    // grants, the shares and the asks; a person joining the Circle writes
    // its log and the people list.
    Ran allowed = a.run_json({"allow", "xena", "notes"});
    ASSERT_EQ(allowed.status, 0) << allowed;
    EXPECT_EQ(a.run_json({"asks"}).event("done")["asks"], json::array());
    Ran joined = join_circle(a, c);
    ASSERT_EQ(joined.status, 0) << joined;
    EXPECT_EQ(names_of(a), (std::vector<std::string>{"xena", "carol"}));
    EXPECT_EQ(circle_entries(a), 2);
    const std::string grants = read_file(a.home() / "allowed.json");
    EXPECT_NE(grants.find("chat"), std::string::npos) << grants;
    EXPECT_NE(grants.find("notes"), std::string::npos) << grants;
    EXPECT_NE(read_file(a.home() / "note-with.json").find(std::string(32, 'b')), std::string::npos);
    for (const auto& name : kFiles) EXPECT_TRUE(kept_aside(a.home(), name, row.how, damaged[name])) << name;
  }
}

TEST_F(DamagedRecords, WithoutAGoodCopyTheNodeStartsEmptyAndStartsNoCircleOverTheLog) {
  Node a("alpha"), c("carol");
  write_records(a);
  std::map<std::string, std::string> damaged;
  for (const auto& name : kFiles) {
    fs::remove(a.home() / (name + ".good"));
    damaged[name] = damage(a.home() / name, Damage::Cut);
  }
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  const std::string log = a.stderr_text();
  EXPECT_NE(log.find((a.home() / "people.json").string() +
                     " didn't read (not one JSON value): set aside as people.json.damaged; no good copy: the people "
                     "list starts empty"),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("set aside as circle.log.damaged; no good copy: no new Circle is started over it"),
            std::string::npos)
      << log;
  EXPECT_EQ(names_of(a), std::vector<std::string>{});

  Ran refused = a.run_json({"person-invite", "carol"});
  EXPECT_NE(refused.status, 0) << refused;
  EXPECT_EQ(text_in(refused.event("error"), "why"),
            (a.home() / "circle.log").string() +
                " didn't read and was set aside as circle.log.damaged: no new Circle is started over it; mend that "
                "file and move it back, or remove it to start a new Circle");
  EXPECT_FALSE(fs::exists(a.home() / "circle.log"));

  // The user's choice: a new Circle. The first person in leaves a list of
  // one beside the damaged one, which stays as it was.
  fs::rename(a.home() / "circle.log.damaged", c.home().parent_path() / "old-circle.log");
  Ran joined = join_circle(a, c);
  ASSERT_EQ(joined.status, 0) << joined;
  EXPECT_EQ(names_of(a), std::vector<std::string>{"carol"});
  for (const auto& name : {"people.json", "allowed.json", "asks.json", "note-with.json"})
    EXPECT_TRUE(kept_aside(a.home(), name, Damage::Cut, damaged[name])) << name;
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
