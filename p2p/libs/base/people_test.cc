/*
 * Exercises the people module against real files in a temporary home, often comparing their exact
 * text, since order and an untouched file are part of what is promised. The first tests cover
 * devices, grants and asks, including a damaged file whose good copy answers while changes are
 * refused. The later ones cover talk names and invite lines, which are pure text, and end with
 * mutated invites that must be refused or read back consistently.
 */
#include "base/people.h"

#include <gtest/gtest.h>

#include "base/circle_log.h"
#include "base/testing/mutate.h"
#include "base/store.h"
#include "base/testing/temp_home.h"
#include "support/encoding.h"

namespace qiv_p2p_base::people {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::TempHome;

// The same arguments give an equal record each time, so a test can rebuild the text that
// people.json should hold.
Device device(std::string id, std::string name) {
  return Device{std::move(id), std::move(name), "mac", std::nullopt, 7, std::nullopt, std::nullopt, std::nullopt};
}
// Ids of one repeated letter differ from the first character on, so a short prefix tells them
// apart, and their short forms in errors are easy to spell.
const std::string kA = std::string(64, 'a');
const std::string kB = std::string(64, 'b');
const std::string kC = std::string(64, 'c');

TEST(People, KeepFindAndById) {
  TempHome home;
  EXPECT_TRUE(all().empty());
  ASSERT_TRUE(people::keep(device(kA, "bbb")));
  ASSERT_TRUE(people::keep(device(kB, "ann")));
  EXPECT_EQ(home.read("people.json"), store::devices_text({device(kA, "bbb"), device(kB, "ann")}));
  // The temporary file must be gone once keep has returned.
  EXPECT_FALSE(fs::exists(home.path() / "people.json.tmp"));

  EXPECT_EQ(find("ann").value()->id, kB);
  // Long enough a prefix that this device's own random id does not share it
  // (a one-letter one did once in 16 runs).
  EXPECT_EQ(find("bbbbbbbb").value()->id, kB)
      << "no name is bbbbbbbb; kB is the only id with that prefix";
  EXPECT_EQ(find("bbb").value()->id, kA) << "an exact name wins over another's id prefix";
  EXPECT_FALSE(find("").value()) << "the empty text names nobody";
  // A name two people hold, or a person and this device, names neither.
  ASSERT_TRUE(people::keep(device(kC, "ann")));
  // Here the Result itself is an error, while the empty text above gave a good Result holding no
  // device.
  ASSERT_FALSE(find("ann"));
  EXPECT_EQ(find("ann").error().to_string(), "ann could be any of: ann (bbbbbbbb), ann (cccccccc); name one by its id");
  EXPECT_EQ(find("ccc").value()->id, kC);
  // find compares names with this device only when store::key gives a key, so the clash below
  // depends on it.
  auto mine = store::key();
  ASSERT_TRUE(mine);
  ASSERT_TRUE(people::keep(device(kC, store::my_name())));
  auto self = find(store::my_name());
  ASSERT_FALSE(self);
  EXPECT_NE(self.error().to_string().find(", this device)"), std::string::npos) << self.error().to_string();
  // Replaces the record that shared this device's name, which ends the clash. kC stays a person
  // and is one of the three counted below.
  ASSERT_TRUE(people::keep(device(kC, "")));

  // Keeping a known person replaces the record and moves it to the end.
  ASSERT_TRUE(people::keep(device(kA, "renamed")));
  auto list = all();
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list.back().name, "renamed");
  EXPECT_TRUE(is_person(kA));
  // One letter short: is_person takes the whole id, not a part of it.
  EXPECT_FALSE(is_person(kA.substr(1)));

  // An own device wins in by_id and is never kept as a person.
  ASSERT_TRUE(store::keep(device(kB, "my own")));
  // kB is still in people.json as "ann", so this shows that the own devices are searched first.
  EXPECT_EQ(by_id(kB)->name, "my own");
  EXPECT_EQ(by_id(kA)->name, "renamed");
  EXPECT_FALSE(by_id("nobody"));
  std::string before = home.read("people.json");
  ASSERT_TRUE(people::keep(device(kB, "as a person")));
  // Equal bytes show that keep left the file alone for an own device's id.
  EXPECT_EQ(home.read("people.json"), before);

  // A valid list followed by other text does not read: its last good copy
  // stands in, and a change fails naming the file and leaves it as it is.
  EXPECT_EQ(home.read("people.json.good"), before);
  home.write("people.json", before + " and more");
  EXPECT_EQ(all().size(), 3u);
  auto refused = people::keep(device(kC, "c"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), (home.path() / "people.json").string() +
                                             " doesn't read: kept as it is, nothing written over it: not one JSON value");
  EXPECT_EQ(home.read("people.json"), before + " and more");
  EXPECT_EQ(home.read("people.json.good"), before);
}

TEST(People, GrantsAndSharedNotes) {
  TempHome home;
  EXPECT_FALSE(allowed(kA, "notes"));
  ASSERT_TRUE(allow(kA, "notes"));
  ASSERT_TRUE(allow(kA, "chat"));
  // Allowed a second time: the list must still hold "notes" once, in its first place.
  ASSERT_TRUE(allow(kA, "notes"));
  ASSERT_TRUE(allow(kB, "chat"));
  EXPECT_TRUE(allowed(kA, "notes"));
  EXPECT_FALSE(allowed(kB, "notes"));
  EXPECT_FALSE(allowed(kC, "chat"));
  // People come in key order, as the map sorts them, but apps in the order they were allowed, so
  // "notes" stands before "chat".
  EXPECT_EQ(home.read("allowed.json"), "{\n  \"" + kA + "\": [\n    \"notes\",\n    \"chat\"\n  ],\n  \"" + kB +
                                           "\": [\n    \"chat\"\n  ]\n}");
  EXPECT_FALSE(fs::exists(home.path() / "allowed.json.tmp"));

  ASSERT_TRUE(share_note("n1", kB));
  ASSERT_TRUE(share_note("n1", kA));
  ASSERT_TRUE(share_note("n1", kB));
  // The order of sharing, not of ids, and the second share with kB adds nothing.
  EXPECT_EQ(note_with("n1"), (std::vector<std::string>{kB, kA}));
  EXPECT_TRUE(note_with("n2").empty());
  // A number where a name belongs makes as_grants refuse the whole file.
  home.write("note-with.json", R"({"n1": [1]})");
  EXPECT_EQ(note_with("n1"), (std::vector<std::string>{kB, kA})) << "the good copy stands in";
  // The change is to another note, yet it fails too, because the file as a whole doesn't read.
  EXPECT_FALSE(share_note("n2", kA));
  EXPECT_EQ(home.read("note-with.json"), R"({"n1": [1]})");
}

TEST(People, HeldAsks) {
  TempHome home;
  json start = {{"members", {kA, kB}}, {"sig", "s"}};
  EXPECT_TRUE(*hold(kA, "chat", "talk", "t1", "Our trip", start));
  // Sender, kind and id make an ask the same one. The new label and the missing start don't count,
  // and the first ask stays as it was.
  EXPECT_FALSE(*hold(kA, "chat", "talk", "t1", "Another label", std::nullopt));
  EXPECT_TRUE(*hold(kA, "notes", "note", "n1", "a Shared note", std::nullopt));
  EXPECT_TRUE(*hold(kB, "chat", "talk", "t2", "Theirs", std::nullopt));
  auto asks = read_list("asks.json");
  ASSERT_EQ(asks.size(), 3u);
  EXPECT_EQ(asks[0]["what"], "Our trip");
  EXPECT_EQ(asks[0]["start"], start);
  EXPECT_FALSE(asks[1].contains("start"));
  // Members come out sorted by name. Each search finds its first match in the first ask, the one
  // that has a start.
  std::string text = home.read("asks.json");
  EXPECT_LT(text.find("\"app\""), text.find("\"at\""));
  EXPECT_LT(text.find("\"at\""), text.find("\"from\""));
  EXPECT_LT(text.find("\"kind\""), text.find("\"start\""));

  // Unknown members of an ask pass through untouched.
  asks[2]["extra"] = {{"z", 1}};
  ASSERT_TRUE(write("asks.json", json(asks)));

  auto taken = take_asks(kA, "chat");
  ASSERT_TRUE(taken);
  ASSERT_EQ(taken->size(), 1u);
  EXPECT_EQ((*taken)[0]["id"], "t1");
  auto left = read_list("asks.json");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["app"], "notes");
  EXPECT_EQ(left[1]["extra"], (json{{"z", 1}}));

  std::string unchanged = home.read("asks.json");
  EXPECT_TRUE(take_asks(kC, "chat")->empty());
  // take_asks writes even when it took nothing, so this also shows that reading and writing give
  // back the same bytes.
  EXPECT_EQ(home.read("asks.json"), unchanged);
}

TEST(People, HeldAsksHaveABoundAndLeaveOnlyOnceServed) {
  TempHome home;
  // The ids differ, so none is a repeat, and the short asks stay far below the byte bounds.
  for (std::size_t i = 0; i < kAsksPerPerson; ++i)
    ASSERT_TRUE(*hold(kA, "chat", "talk", "t" + std::to_string(i), "", std::nullopt));
  auto over = hold(kA, "chat", "talk", "one more", "", std::nullopt);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().to_string(), "aaaaaaaa has 64 asks waiting already: allow or deny them first");
  // A repeat of a held ask is still no new one, and others may still ask.
  EXPECT_FALSE(*hold(kA, "chat", "talk", "t0", "", std::nullopt));
  EXPECT_TRUE(*hold(kB, "chat", "talk", "theirs", "", std::nullopt));

  json everyone = json::array();
  // Written straight to the file with a different sender each, so the bound per person can't be
  // what stops the next ask.
  for (std::size_t i = 0; i < kAsksInAll; ++i)
    everyone.push_back({{"from", std::to_string(i)}, {"app", "chat"}, {"kind", "talk"}, {"id", "x"}});
  ASSERT_TRUE(write("asks.json", everyone));
  auto full = hold(kC, "chat", "talk", "t", "", std::nullopt);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().to_string(), "1024 asks are waiting already: allow or deny some first");

  // Reading the asks of a person takes nothing; dropping takes exactly the
  // ones given.
  ASSERT_TRUE(write("asks.json", json::array()));
  ASSERT_TRUE(*hold(kA, "chat", "talk", "t1", "", std::nullopt));
  ASSERT_TRUE(*hold(kA, "chat", "talk", "t2", "", std::nullopt));
  ASSERT_TRUE(*hold(kA, "notes", "note", "n1", "", std::nullopt));
  auto mine = asks_of(kA, "chat");
  ASSERT_EQ(mine.size(), 2u);
  EXPECT_EQ(read_list("asks.json").size(), 3u);
  // The ask was read from the file, so it equals the held one in every member, its time included.
  ASSERT_TRUE(drop_asks({mine[0]}));
  auto left = read_list("asks.json");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0]["id"], "t2");
  EXPECT_EQ(left[1]["id"], "n1");
}

TEST(People, AppOfTalk) {
  struct Case {
    const char* name;
    const char* app;
  } cases[] = {
      {"notes: our shopping list", "notes"},
      {"my app: x", "chat"},
      {"tab\there: x", "chat"},
      {": nothing before", "chat"},
      {"no separator", "chat"},
      {"x:y: more", "x:y"},
      {"nbsp\xc2\xa0word: x", "chat"},
      {"", "chat"},
  };
  // The tab and the no-break space (C2 A0) count as white space just as a plain space does, so
  // those names fall back to "chat".
  for (const auto& c : cases) EXPECT_EQ(app_of_talk(c.name), c.app) << c.name;
}

TEST(People, InviteLines) {
  auto secret = qiv_identity::Secret::from_bytes(qiv_identity::Secret::Seed{4});
  circle::Log log = circle::Log::start(secret, "c", "ann", "mac", 1000);
  circle::Invite inv = *log.invite(secret, "a friend", 99999, "qivp2p2ticket");
  std::string l = invite_line(inv);
  std::string canon = circle::fields(inv, true);
  EXPECT_TRUE(l.starts_with("qivcircle1"));
  // Base32 characters for 0 to 4 bytes left after the full groups of five, without padding. Twelve
  // bytes make two groups of 8 and a rest of 2 bytes with 4, so 20 characters after the prefix.
  const std::size_t tail[] = {0, 2, 4, 5, 7};
  EXPECT_EQ(l.size(), 10 + canon.size() / 5 * 8 + tail[canon.size() % 5]);
  EXPECT_EQ(l.substr(10), support::ascii_lower(l.substr(10)));

  std::string mixed = l;
  // Starts after the ten characters of the prefix, which must keep its case, and raises every
  // second one.
  for (std::size_t i = 10; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  for (const std::string& variant : {l, "qivcircle1" + support::ascii_upper(l.substr(10)), mixed, " \n" + l + "\r\n"}) {
    auto back = parse_invite(variant);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, inv);
    EXPECT_TRUE(back->check(log.circle_id(), 1000));
  }

  std::string foreign = l;
  // Index 14 of the line is position 4 in the error, as the decoder sees just what follows the
  // prefix.
  foreign[10 + 4] = '!';
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"qivcircle", "not a Brannoc person invite (it starts qivcircle1)"},
      {"short", "not a Brannoc person invite (it starts qivcircle1)"},
      {"QIVCIRCLE1" + l.substr(10), "not a Brannoc person invite (it starts qivcircle1)"},
      {foreign, "invalid symbol at 4"},
      {l + "=", ""},
  };
  for (const auto& c : cases) {
    auto r = parse_invite(c.text);
    ASSERT_FALSE(r) << c.text;
    // An empty error asks for a refusal alone; the padded line's text is looked at after the loop,
    // where either of two wordings will do.
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  EXPECT_FALSE(parse_invite("qivcircle1")) << "no bytes is no JSON";
  std::string padded = parse_invite(l + "=").error().to_string();
  EXPECT_TRUE(padded.starts_with("invalid symbol") || padded.starts_with("invalid length")) << padded;
}

TEST(People, MutatedInviteLinesAreRefusedCleanly) {
  auto secret = qiv_identity::Secret::from_bytes(qiv_identity::Secret::Seed{4});
  circle::Log log = circle::Log::start(secret, "c", "ann", "mac", 1000);
  std::string l = invite_line(*log.invite(secret, "a friend", 99999, "t"));
  std::string canon = circle::fields(*parse_invite(l), true);
  testing::Mutator mutate(11);
  for (int round = 0; round < 2000; ++round) {
    // Even rounds damage the line itself. Odd rounds damage the JSON and encode it again, so that
    // the damage gets past the prefix and the base32 to the JSON reader.
    std::string m = mutate(round % 2 == 0 ? l : "qivcircle1" + support::base32_encode(support::as_bytes(mutate(canon)),
                                                                                     support::Base32::Rfc4648Lower));
    // A refusal passes the round; what matters then is that parse_invite returned an error and
    // didn't throw or crash.
    if (auto inv = parse_invite(m)) {
      // What reads must come back the same way.
      EXPECT_EQ(parse_invite(invite_line(*inv)), *inv);
    }
  }
}

}  // namespace
}  // namespace qiv_p2p_base::people
