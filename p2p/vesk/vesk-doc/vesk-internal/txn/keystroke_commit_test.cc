// A commit per keystroke that the store only appends to the last stored
// change (typing on, or a jump of the cursor) is made in place; these runs
// hold it to the general commit. Each script is played on
// a document that may commit in place and on one whose commits cannot (a
// local-update or pre-commit subscriber that does nothing keeps them on the
// general road), and everything the two leave must be the same.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <vector>

#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"
#include "vesk-internal/txn/transaction.h"

namespace vesk_internal {
namespace {

enum class Road { InPlace, LocalUpdateListener, PreCommitListener };

struct Step {
  enum class Kind {
    Type,
    Backspace,
    Delete,
    Jump,
    Replace,
    Paste,
    Date,
    Import,
    Subscribe,
    // A jump typed in the same transaction: a change of two ops.
    TypeJumpType,
    // Typing into a second text, a map entry, a change with a message.
    Note,
    MapSet,
    Message,
  } kind;
  std::size_t n = 0;  // a position, a date step or an update's index
};

struct Script {
  std::vector<Step> steps;
  // Updates of another peer, imported in order by the Import steps.
  std::vector<std::vector<std::uint8_t>> imports;
};

Script make_script(std::uint32_t seed, std::size_t count) {
  std::mt19937 rng(seed);
  Script s;
  {
    VeskDoc other;
    other.inner()->peer->store(9);
    other.start_auto_commit();
    TextHandler text = *try_get_text(other, "text");
    VersionVector sent;
    for (int i = 0; i < 4; ++i) {
      EXPECT_TRUE(text.insert(0, std::string(3, static_cast<char>('A' + i)), PosType::Unicode));
      other.commit_then_renew();
      auto blob = other.export_(ExportMode::updates(sent));
      EXPECT_TRUE(blob.has_value());
      s.imports.push_back(blob.value_or(std::vector<std::uint8_t>{}));
      sent = other.oplog_vv();
    }
  }
  std::size_t imported = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const std::uint32_t r = rng() % 100;
    Step step{Step::Kind::Type};
    if (i == count / 2) {
      step.kind = Step::Kind::Subscribe;
    } else if (r < 46) {
      step.kind = Step::Kind::Type;
    } else if (r < 49) {
      step.kind = Step::Kind::TypeJumpType;
      step.n = rng();
    } else if (r < 52) {
      step.kind = Step::Kind::Note;
    } else if (r < 54) {
      step.kind = Step::Kind::MapSet;
    } else if (r < 55) {
      step.kind = Step::Kind::Message;
    } else if (r < 67) {
      step.kind = Step::Kind::Backspace;
    } else if (r < 74) {
      step.kind = Step::Kind::Delete;
    } else if (r < 82) {
      step.kind = Step::Kind::Jump;
      step.n = rng();
    } else if (r < 86) {
      step.kind = Step::Kind::Replace;
    } else if (r < 95) {
      step.kind = Step::Kind::Date;
      step.n = rng() % 16;
    } else if (r < 98 && imported < s.imports.size()) {
      step.kind = Step::Kind::Import;
      step.n = imported++;
    } else if (r >= 98) {
      // The long one is more than a block takes: cut into pieces, never
      // merged whole.
      step.kind = Step::Kind::Paste;
      step.n = rng() % 3 == 0 ? 5000 : 40;
    }
    s.steps.push_back(step);
  }
  return s;
}

struct Outcome {
  std::vector<std::uint8_t> updates;
  std::vector<std::uint8_t> snapshot;
  VersionVector vv;
  Frontiers frontiers;
  Frontiers state_frontiers;
  std::int64_t op_count = 0;
  std::string text;
  std::vector<std::string> events;
  // The store's blocks in memory (ranges, size estimates, changes) and the
  // graph's nodes, as the run left them.
  std::vector<std::string> blocks;
  std::vector<std::string> nodes;
  // The log's frontiers and the next transaction's start after each step.
  std::vector<std::string> trail;
};

Outcome play(const Script& script, Road road, bool record_timestamp) {
  VeskDoc doc;
  doc.inner()->peer->store(7);
  doc.inner()->config.set_merge_interval(10);
  doc.inner()->config.set_record_timestamp(record_timestamp);
  if (road == Road::LocalUpdateListener)
    doc.inner()->local_update_subs.set().insert(SingleKey{}, [](const std::vector<std::uint8_t>&) { return true; });
  if (road == Road::PreCommitListener)
    doc.inner()->pre_commit_subs.set().insert(SingleKey{}, [](const PreCommitCallbackPayload&) { return true; });
  doc.start_auto_commit();
  TextHandler text = *try_get_text(doc, "text");
  TextHandler note = *try_get_text(doc, "note");
  MapHandler meta = *try_get_map(doc, "meta");
  Outcome out;
  std::size_t cursor = 0;
  std::int64_t date = 1000;
  for (const Step& step : script.steps) {
    const std::size_t len = text.len_unicode();
    cursor = std::min(cursor, len);
    switch (step.kind) {
      case Step::Kind::Type:
        EXPECT_TRUE(text.insert(cursor, std::string(1, static_cast<char>('a' + cursor % 26)), PosType::Unicode));
        ++cursor;
        break;
      case Step::Kind::Backspace:
        if (cursor > 0) {
          EXPECT_TRUE(text.delete_(cursor - 1, 1, PosType::Unicode));
          --cursor;
        }
        break;
      case Step::Kind::Delete:
        if (cursor < len) {
          EXPECT_TRUE(text.delete_(cursor, 1, PosType::Unicode));
        }
        break;
      case Step::Kind::Jump:
        cursor = step.n % (len + 1);
        break;
      case Step::Kind::Replace:
        if (cursor < len) {
          EXPECT_TRUE(text.delete_(cursor, 1, PosType::Unicode));
        }
        EXPECT_TRUE(text.insert(cursor, "xy", PosType::Unicode));
        cursor += 2;
        break;
      case Step::Kind::TypeJumpType:
        EXPECT_TRUE(text.insert(cursor, "j", PosType::Unicode));
        cursor = step.n % (len + 2);
        EXPECT_TRUE(text.insert(cursor, "k", PosType::Unicode));
        ++cursor;
        break;
      case Step::Kind::Note:
        EXPECT_TRUE(note.insert(note.len_unicode(), "n", PosType::Unicode));
        break;
      case Step::Kind::MapSet:
        EXPECT_TRUE(meta.insert("k", VeskValue::I64(static_cast<std::int64_t>(cursor))));
        break;
      case Step::Kind::Message:
        EXPECT_TRUE(text.insert(cursor, "m", PosType::Unicode));
        ++cursor;
        doc.commit_internal(CommitOptions{}.set_commit_msg("m"), true);
        break;
      case Step::Kind::Paste:
        EXPECT_TRUE(text.insert(cursor, std::string(step.n, 'p'), PosType::Unicode));
        cursor += step.n;
        break;
      case Step::Kind::Date: {
        // Given to the empty transaction open now, which carries it to the
        // next one: the keystroke after it is dated by it.
        date += static_cast<std::int64_t>(step.n);
        CommitOptions options;
        options.timestamp = date;
        doc.commit_internal(options, true);
        break;
      }
      case Step::Kind::Import:
        EXPECT_TRUE(doc.import_with_history_mode(script.imports[step.n], InternalString(""), 0).has_value());
        break;
      case Step::Kind::Subscribe:
        doc.subscribe(std::nullopt, [&out](const DiffEvent& e) {
          std::string line = e.batch->from_version.debug();
          line += " -> ";
          line += e.batch->to_version.debug();
          line += e.batch->origin.as_str();
          for (const ContainerDiff* d : e.container_diffs) {
            line += ' ';
            line += d->id.debug();
            line += d->diff.debug();
          }
          out.events.push_back(std::move(line));
        });
        break;
    }
    if (step.kind != Step::Kind::Date && step.kind != Step::Kind::Message) doc.commit_then_renew();
    std::string at = doc.oplog_frontiers().debug();
    {
      auto slot = doc.inner()->txn.lock();
      if (*slot != nullptr)
        at += " next " + std::to_string((*slot)->start_counter()) + "/" + std::to_string((*slot)->next_lamport());
    }
    out.trail.push_back(std::move(at));
  }
  {
    auto oplog = doc.inner()->oplog.lock();
    const ChangeStore& store = (*oplog)->change_store();
    std::lock_guard lock(store.inner_mutex());
    for (const auto& [id, block] : store.inner_locked().mem_blocks) out.blocks.push_back(block->debug());
    for (const AppDagNode& node : (*oplog)->dag().loaded_nodes()) out.nodes.push_back(node->debug());
  }
  auto updates = doc.export_(ExportMode::all_updates());
  auto snapshot = doc.export_(ExportMode::snapshot());
  EXPECT_TRUE(updates.has_value() && snapshot.has_value());
  out.updates = updates.value_or(std::vector<std::uint8_t>{});
  out.snapshot = snapshot.value_or(std::vector<std::uint8_t>{});
  out.vv = doc.oplog_vv();
  out.frontiers = doc.oplog_frontiers();
  out.state_frontiers = doc.state_frontiers();
  out.op_count = doc.inner()->op_count->load();
  out.text = text.to_string();
  return out;
}

// The first entry where two lists part, shown without the (long) rest.
std::string first_difference(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::string x = i < a.size() ? a[i] : "(none)";
    const std::string y = i < b.size() ? b[i] : "(none)";
    if (x != y) return "entry " + std::to_string(i) + ":\n  " + x.substr(0, 400) + "\n  " + y.substr(0, 400);
  }
  return "";
}

void expect_same(const Outcome& in_place, const Outcome& general, const std::string& what) {
  EXPECT_EQ(in_place.text, general.text) << what;
  EXPECT_EQ(first_difference(in_place.trail, general.trail), "") << what << " (trail)";
  EXPECT_EQ(in_place.vv, general.vv) << what;
  EXPECT_EQ(in_place.frontiers, general.frontiers) << what;
  EXPECT_EQ(in_place.state_frontiers, general.state_frontiers) << what;
  EXPECT_EQ(in_place.op_count, general.op_count) << what;
  EXPECT_EQ(first_difference(in_place.events, general.events), "") << what << " (events)";
  EXPECT_EQ(first_difference(in_place.blocks, general.blocks), "") << what << " (blocks)";
  EXPECT_EQ(first_difference(in_place.nodes, general.nodes), "") << what << " (nodes)";
  EXPECT_TRUE(in_place.updates == general.updates) << what << ": the updates differ";
  EXPECT_TRUE(in_place.snapshot == general.snapshot) << what << ": the snapshots differ";
}

TEST(KeystrokeCommit, InPlaceCommitsLeaveWhatTheGeneralCommitLeaves) {
  for (const std::uint32_t seed : {1u, 2u, 3u, 4u}) {
    const Script script = make_script(seed, 400);
    const Outcome in_place = play(script, Road::InPlace, false);
    EXPECT_FALSE(in_place.events.empty());
    for (const Road road : {Road::LocalUpdateListener, Road::PreCommitListener}) {
      expect_same(in_place, play(script, road, false),
                  "seed " + std::to_string(seed) + " road " + std::to_string(static_cast<int>(road)));
    }
  }
}

// With the wall clock dating the changes, both runs must fall within one
// second to be compared; a run that crossed a second is played again. The
// script is short so that a pair of runs fits in a second even on a busy
// machine (200 edits took 1.7 s a pair there, so no pair ever fitted).
TEST(KeystrokeCommit, ClockDatedCommitsMatchTheGeneralCommit) {
  const auto second = [] {
    return commit_seconds_from_millis(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
  };
  const Script script = make_script(5, 60);
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 20) << "no two runs fell within one second";
    const auto before = second();
    const Outcome in_place = play(script, Road::InPlace, true);
    const Outcome general = play(script, Road::LocalUpdateListener, true);
    if (second() != before) continue;
    expect_same(in_place, general, "clock-dated");
    break;
  }
}

}  // namespace
}  // namespace vesk_internal
