// Notes between real `qiv-p2p serve` processes. A running node keeps its
// notes in memory, so the test edits a note with the notes library while
// that node is stopped, and reads what a running node holds through the
// versions command on the control socket. Covered: a note's versions
// saved, listed, named and gone back to across restarts; a note edited on
// two own devices while apart merges on both; a note shared with a person
// waits for their yes, then reaches them and their edits come back; a note
// not shared with a person is refused to them; a node killed while it
// saves a note reads it back whole; a device's hundreds of exchanges on
// one connection leave no stream open on either side.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

#include "base/devices.h"
#include "base/store.h"
#include "notes/notes.h"
#include "notes/testing/notes_fixture.h"
#include "serve/features/testing/note_peer.h"
#include "serve/testing/nodes.h"
#include "vesk-internal/doc/testing/hostile_inputs.h"

namespace qiv_p2p::serve::testing {
namespace {

using nlohmann::json;
using qiv_p2p_notes::Notes;

const Env kFast = {{"QIV_P2P_TEST_TIME_DIVISOR", "30"}};

class NotesNodes : public NodesTest {};

json versions(const Node& node, json req) {
  return control_request(node, {{"cmd", "versions"}, {"req", std::move(req)}});
}


// The note's text as the running node holds it now, read through a version
// saved for it (none is made when the text equals the last version's), or
// none while the node does not have the note.
std::optional<std::string> text_on(const Node& node, const std::string& note) {
  json saved = versions(node, {{"op", "save"}, {"note", note}, {"what", "probe"}});
  if (saved.value("ev", "") != "done") return std::nullopt;
  std::string at;
  if (saved["result"]["version"].is_object()) {
    at = saved["result"]["version"]["id"];
  } else {
    json listed = versions(node, {{"op", "list"}, {"note", note}});
    auto list = listed["result"]["versions"];
    if (!list.is_array() || list.empty()) return std::nullopt;
    at = list.back()["id"];
  }
  json text = versions(node, {{"op", "text"}, {"note", note}, {"at", at}});
  if (text.value("ev", "") != "done") return std::nullopt;
  return text["result"]["text"].get<std::string>();
}

// The notes of a stopped node's data folder, as its node would open them.
class StoppedNotes {
 public:
  explicit StoppedNotes(const Node& node) {
    auto [sender, receiver] = support::async::channel<std::string>(std::numeric_limits<std::size_t>::max());
    receiver_.emplace(std::move(receiver));
    notes_ = std::make_unique<Notes>(node.home() / "notes", std::move(sender));
  }
  Notes& operator*() { return *notes_; }
  Notes* operator->() { return notes_.get(); }
  std::string create(const std::string& title, const std::string& text) {
    auto id = notes_->create(title);
    EXPECT_TRUE(id);
    if (!id) return "";
    EXPECT_TRUE(qiv_p2p_notes::testing::set_text(*notes_, *id, text));
    return *id;
  }
  void set(const std::string& id, const std::string& text) {
    EXPECT_TRUE(qiv_p2p_notes::testing::set_text(*notes_, id, text));
  }
  std::string text(const std::string& id) { return qiv_p2p_notes::testing::text_of(*notes_, id); }

 private:
  std::optional<support::async::Receiver<std::string>> receiver_;
  std::unique_ptr<Notes> notes_;
};

std::string joined_circle(Node& inviter, Node& joiner) {
  Ran invite = inviter.run_json({"person-invite", joiner.name()});
  EXPECT_EQ(invite.status, 0) << invite;
  Ran joined = joiner.run_json({"person-join", invite.event("done").value("line", "")});
  EXPECT_EQ(joined.status, 0) << joined;
  return joined.out;
}

TEST_F(NotesNodes, ANotesVersionsAcrossRestarts) {
  Node a("alpha", kFast);
  std::string id;
  {
    StoppedNotes notes(a);
    id = notes.create("plan", "one\n");
  }
  ASSERT_TRUE(a.start());
  json first = versions(a, {{"op", "save"}, {"note", id}});
  ASSERT_EQ(first.value("ev", ""), "done") << first;
  const std::string v1 = first["result"]["version"]["id"];
  EXPECT_EQ(versions(a, {{"op", "save"}, {"note", id}})["result"], (json{{"version", nullptr}}));
  ASSERT_EQ(a.sigterm(), 0);

  {
    StoppedNotes notes(a);
    ASSERT_EQ(notes->versions(id)->size(), 1u) << "the node saved the version to disk";
    notes.set(id, "one\ntwo\n");
  }
  ASSERT_TRUE(a.restart());
  json second = versions(a, {{"op", "save"}, {"note", id}, {"what", "more"}});
  ASSERT_TRUE(second["result"]["version"].is_object()) << second;
  const std::string v2 = second["result"]["version"]["id"];
  EXPECT_EQ(versions(a, {{"op", "name"}, {"note", id}, {"at", v1}, {"name", "start"}})["result"], json::object());
  json listed = versions(a, {{"op", "list"}, {"note", id}});
  ASSERT_EQ(listed["result"]["versions"].size(), 2u) << listed;
  EXPECT_EQ(listed["result"]["versions"][0]["name"], "start");
  EXPECT_EQ(listed["result"]["versions"][0]["who"], "you");
  EXPECT_EQ(listed["result"]["versions"][1]["what"], "more");
  EXPECT_EQ(versions(a, {{"op", "lines"}, {"note", id}, {"to", v2}})["result"]["lines"],
            (json{{{"how", "same"}, {"text", "one"}}, {{"how", "added"}, {"text", "two"}}}));
  json back = versions(a, {{"op", "back"}, {"note", id}, {"to", v1}});
  EXPECT_EQ(back["result"]["version"]["what"], "Went back to \"start\"") << back;
  EXPECT_EQ(versions(a, {{"op", "changes"}, {"note", id}})["why"], "a note's versions don't do changes");
  ASSERT_EQ(a.sigterm(), 0);

  StoppedNotes notes(a);
  EXPECT_EQ(notes.text(id), "one\n");
  EXPECT_EQ(notes->versions(id)->size(), 3u);
}

TEST_F(NotesNodes, OwnDevicesMergeWhatWasEditedApart) {
  Node a("alpha", kFast), b("beta", kFast);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(b.start());
  Paired paired;
  ASSERT_TRUE(pair(a, b, paired));
  ASSERT_EQ(a.sigterm(), 0);
  std::string id;
  {
    StoppedNotes notes(a);
    id = notes.create("list", "base\n");
  }
  ASSERT_TRUE(a.restart());
  // The catch-up brings the note that is new to b.
  ASSERT_TRUE(wait_until([&] { return text_on(b, id) == "base\n"; }, 60s)) << b.stderr_text();

  ASSERT_EQ(a.sigterm(), 0);
  ASSERT_EQ(b.sigterm(), 0);
  StoppedNotes(a).set(id, "base\nfrom a\n");
  StoppedNotes(b).set(id, "from b\nbase\n");
  ASSERT_TRUE(a.restart());
  ASSERT_TRUE(b.restart());
  const std::string merged = "from b\nbase\nfrom a\n";
  EXPECT_TRUE(wait_until([&] { return text_on(a, id) == merged; }, 60s)) << text_on(a, id).value_or("none");
  EXPECT_TRUE(wait_until([&] { return text_on(b, id) == merged; }, 60s)) << text_on(b, id).value_or("none");
}

TEST_F(NotesNodes, APersonGetsASharedNoteAfterTheirYes) {
  Node a("alpha", kFast), c("carol", kFast);
  ASSERT_TRUE(a.start());
  ASSERT_TRUE(c.start());
  joined_circle(a, c);
  ASSERT_EQ(a.sigterm(), 0);
  std::string shared, kept;
  {
    StoppedNotes notes(a);
    shared = notes.create("for carol", "hello carol\n");
    kept = notes.create("mine", "private\n");
  }
  ASSERT_TRUE(a.restart());

  Ran refused = a.run_json({"note-share", kept, "nobody"});
  EXPECT_NE(refused.status, 0);
  EXPECT_NE((refused.out + refused.err).find("no person nobody (a person comes in with person-invite)"),
            std::string::npos)
      << refused;
  Ran share = a.run_json({"note-share", shared, "carol"});
  ASSERT_EQ(share.status, 0) << share;
  EXPECT_EQ(share.event("done"), (json{{"ev", "done"}, {"note", shared}, {"with", "carol"}}));
  ASSERT_TRUE(wait_until([&] { return a.stderr_text().find("asked: waiting for a yes") != std::string::npos; }, 60s))
      << a.stderr_text();
  json asks = c.run_json({"asks"}).event("done")["asks"];
  ASSERT_EQ(asks.size(), 1u) << asks;
  EXPECT_EQ(asks[0]["what"], "for carol");
  EXPECT_EQ(text_on(c, shared), std::nullopt);

  Ran allowed = c.run_json({"allow", "alpha", "notes"});
  ASSERT_EQ(allowed.status, 0) << allowed;
  ASSERT_TRUE(wait_until([&] { return text_on(c, shared) == "hello carol\n"; }, 60s)) << c.stderr_text();

  // Carol's edits come back.
  ASSERT_EQ(c.sigterm(), 0);
  StoppedNotes(c).set(shared, "hello carol\nhi alpha\n");
  ASSERT_TRUE(c.restart());
  EXPECT_TRUE(wait_until([&] { return text_on(a, shared) == "hello carol\nhi alpha\n"; }, 60s)) << a.stderr_text();

  // A note of alpha's that carol holds under the same id is not hers to get.
  ASSERT_EQ(c.sigterm(), 0);
  {
    StoppedNotes notes(c);
    ASSERT_TRUE(notes->create_empty(kept));
  }
  ASSERT_TRUE(c.restart());
  Ran asked = c.run_json({"note-share", kept, "alpha"});
  ASSERT_EQ(asked.status, 0) << asked;
  EXPECT_TRUE(wait_until([&] { return c.stderr_text().find("that note isn't shared with you") != std::string::npos; },
                         60s))
      << c.stderr_text();
  EXPECT_EQ(text_on(c, kept), "");
}

TEST_F(NotesNodes, ANodeKilledWhileSavingReadsTheNoteBack) {
  Node a("alpha", kFast);
  std::string id, text;
  for (int line = 0; line < 40000; ++line) text += "a line of the note " + std::to_string(line) + "\n";
  {
    StoppedNotes notes(a);
    id = notes.create("big", text);
  }
  ASSERT_TRUE(a.start());
  json saved = versions(a, {{"op", "save"}, {"note", id}});
  ASSERT_EQ(saved.value("ev", ""), "done") << saved;
  const std::string v1 = saved["result"]["version"]["id"];
  for (int round = 0; round < 3; ++round) {
    // Every name rewrites the whole note; names go on while the node is
    // killed, so it dies during one of the writes.
    std::atomic<int> answered{0};
    std::thread naming([&] {
      for (int n = 0;; ++n) {
        json named = versions(a, {{"op", "name"}, {"note", id}, {"at", v1}, {"name", std::to_string(n)}});
        if (named.value("ev", "") != "done") return;
        ++answered;
      }
    });
    const bool some = wait_until([&] { return answered.load() >= 3 + round * 4; }, 60s, 1ms);
    a.kill9();
    naming.join();
    ASSERT_TRUE(some) << a.stderr_text();
    {
      StoppedNotes notes(a);
      EXPECT_EQ(notes.text(id), text) << "round " << round;
      EXPECT_EQ(notes->versions(id)->size(), 1u);
    }
    ASSERT_TRUE(a.restart());
    EXPECT_EQ(text_on(a, id), text);
  }
}

// A device that crafts what it sends: every hostile input is refused (the
// device hears why, the refusal is whole), and after a restart both
// devices read the note back with its old text.
TEST_F(NotesNodes, HostileUpdatesFromADeviceLeaveTheNoteAsItWas) {
  Node a("alpha", kFast), b("beta", kFast);
  Paired paired;
  ASSERT_TRUE(start_paired(a, b, paired));
  ASSERT_EQ(a.sigterm(), 0);
  std::string id;
  {
    StoppedNotes notes(a);
    id = notes.create("plan", "old text\n");
  }
  ASSERT_TRUE(a.restart());
  ASSERT_TRUE(wait_until([&] { return text_on(b, id) == "old text\n"; }, 60s)) << b.stderr_text();
  ASSERT_EQ(b.sigterm(), 0);

  // The crafting device speaks with b's key: alpha takes it for beta.
  auto key = node_key(b.home().string());
  ASSERT_TRUE(key) << key.error().to_string();
  auto peer = NotePeer::bind(*key);
  ASSERT_TRUE(peer) << peer.error().to_string();
  int fresh = 0;
  for (const auto& input : vesk_internal::testing::hostile_inputs()) {
    SCOPED_TRACE(input.name);
    const std::string note = input.new_note ? fmt::format("{:032x}", ++fresh) : id;
    auto sent = (*peer)->send(a.id(), a.port(), note, input.bytes);
    ASSERT_TRUE(sent) << sent.error().to_string() << a.stderr_text();
    // A new note's input is a snapshot, which a node never takes from a peer.
    EXPECT_EQ(sent->refusal.has_value(), input.refused || input.new_note) << sent->refusal.value_or("taken in");
  }
  peer->reset();
  EXPECT_EQ(text_on(a, id), "old text\n");

  ASSERT_EQ(a.sigterm(), 0);
  ASSERT_TRUE(a.restart());
  ASSERT_TRUE(b.restart());
  EXPECT_EQ(text_on(a, id), "old text\n") << a.stderr_text();
  EXPECT_EQ(text_on(b, id), "old text\n") << b.stderr_text();
}

// A device that keeps one connection for its note sync: hundreds of
// exchanges one after another, where the node stops reading after the
// device's last line and the device after a refusal, so each side leaves
// the other's end unread. The node never finds too many streams open (it
// would close the connection), and the device holds none once done.
TEST_F(NotesNodes, HundredsOfExchangesOnOneConnectionLeaveNoStreamOpen) {
  Node a("alpha");
  const varrow::SecretKey key = varrow::SecretKey::generate();
  ASSERT_TRUE(own_crafter(a.home(), key));
  std::string id;
  {
    StoppedNotes notes(a);
    id = notes.create("plan", "old text\n");
  }
  ASSERT_TRUE(a.start()) << a.stderr_text();
  auto peer = NotePeer::bind(key);
  ASSERT_TRUE(peer) << peer.error().to_string();
  const auto inputs = vesk_internal::testing::hostile_inputs();
  int fresh = 0;
  for (std::size_t i = 0; i < 300; ++i) {
    const auto& input = inputs[i % inputs.size()];
    const std::string note = input.new_note ? fmt::format("{:032x}", ++fresh) : id;
    auto sent = (*peer)->send(a.id(), a.port(), note, input.bytes);
    ASSERT_TRUE(sent) << "exchange " << i << ": " << sent.error().to_string() << a.stderr_text();
    EXPECT_EQ(sent->refusal.has_value(), input.refused || input.new_note) << input.name;
  }
  EXPECT_TRUE(wait_until([&] { return (*peer)->open_streams() == 0; }, 30s)) << (*peer)->open_streams();
  peer->reset();
  EXPECT_EQ(text_on(a, id), "old text\n");
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
