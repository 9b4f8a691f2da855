/*
 * Pins the canonical text, the record readers, the signature checks and the log's rules, mostly by
 * exact text and exact error messages. Devices come from fixed seeds, so keys and signatures are
 * the same on every run; only invite nonces, and what is computed from them, vary. Log tests build
 * a Circle with `bring`, which goes the full way through invite, accept and add, and use `put` for
 * entries the replay is expected to skip, which `append` would take back. `skip_of` then tells why
 * an entry didn't count. Files go into a `TempDir` that is removed when the test ends.
 */
#include "base/circle.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>

#include "base/circle_log.h"
#include "base/testing/mutate.h"
#include "support/encoding.h"
#include "varrow/key.h"

namespace qiv_p2p_base::circle {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Every byte of the seed is `b`, so the same number names the same device in every test.
qiv_identity::Secret secret_of(std::uint8_t b) {
  qiv_identity::Secret::Seed s;
  s.fill(b);
  return qiv_identity::Secret::from_bytes(s);
}

std::string text_of(const qiv_identity::Secret& s) { return s.public_key().to_string(); }

class TempDir {
 public:
  TempDir() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name over the X
    // characters.
    char tmpl[] = "/tmp/circle-test-XXXXXX";
    path_ = ::mkdtemp(tmpl);
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

std::string read_all(const fs::path& p) {
  // Binary, so that line ends are compared as they were written. A file that can't be opened reads
  // as an empty string, which the comparisons then show.
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// --- Canonical text -------------------------------------------------------

TEST(CircleCanon, EntryTextIgnoresMemberOrderAndSortsBodyKeys) {
  // This text leaves `prev` out, while the second gives it as null and in another member order.
  // Both must come out with `"prev":null` in its fixed place and the body keys sorted as kind,
  // member, name.
  std::string a = R"({"v":1,"circle":"","author":"x","seq":1,"at":5,"kind":"start",)"
                  R"("body":{"name":"N","member":"M","kind":"mac"},"sig":"s"})";
  std::string b = R"({"sig":"s","body":{"kind":"mac","name":"N","member":"M"},"kind":"start","at":5,)"
                  R"("prev":null,"seq":1,"author":"x","circle":"","v":1})";
  auto ea = Entry::from_json_text(a);
  auto eb = Entry::from_json_text(b);
  ASSERT_TRUE(ea) << ea.error().to_string();
  ASSERT_TRUE(eb) << eb.error().to_string();
  EXPECT_FALSE(ea->prev);
  std::string want = R"({"v":1,"circle":"","author":"x","seq":1,"prev":null,"at":5,"kind":"start",)"
                     R"("body":{"kind":"mac","member":"M","name":"N"}})";
  EXPECT_EQ(fields(*ea, false), want);
  EXPECT_EQ(fields(*eb, false), want);
  // The signed text is the unsigned one without its closing brace, followed by the `sig` member,
  // so `sig` has to stay the last field.
  EXPECT_EQ(fields(*ea, true), want.substr(0, want.size() - 1) + R"(,"sig":"s"})");
  EXPECT_EQ(ea->id(), id_of(fields(*ea, true)));

  // The array form holds the nine values in canonical order.
  auto arr = Entry::from_json_text(R"([1,"","x",1,null,5,"start",{"name":"N","member":"M","kind":"mac"},"s"])");
  ASSERT_TRUE(arr) << arr.error().to_string();
  EXPECT_EQ(fields(*arr, true), fields(*ea, true));
}

// The worked example of CIRCLE_FORMAT.md, byte for byte.
TEST(CircleCanon, FormatDocumentExample) {
  // Ed25519 signatures are deterministic, so a fixed key, time and set of names give a fixed
  // signature and id. A failure here means that existing logs would no longer verify or keep their
  // ids.
  Log log = Log::start(secret_of(1), "ann's circle", "ann", "mac", 1767225600000);
  Entry e = log.entries().at(0);
  EXPECT_EQ(fields(e, true),
            R"({"v":1,"circle":"","author":"8a88e3dd7409f195fd52db2d3cba5d72ca6709bf1d94121bf3748801b40f6f5c",)"
            R"("seq":1,"prev":null,"at":1767225600000,"kind":"start","body":{"kind":"mac","member":"ann",)"
            R"("name":"ann's circle"},"sig":"cb5ec0bf3fcdb813c1a8ab668fa48e8bbe0b9fa61b431853d9317a779380720497eff36)"
            R"(a72869462d7c1869799eca28254ef66c9c58e05f75026686350c69f07"})");
  EXPECT_EQ(log.circle_id(), "d6f4ef6364adca1ad56cce3d61d97542bb6eee3ff72b10867c193ee2844d574b");
}

TEST(CircleCanon, ValuesAndStrings) {
  struct Case {
    const char* json;
    const char* canon;
  } cases[] = {
      {R"("tab\tnl\n\u001f\u0008\f\r \" \\ / é \u007f")", "\"tab\\tnl\\n\\u001f\\b\\f\\r \\\" \\\\ / \xc3\xa9 \x7f\""},
      {R"({"b":[{"z":1,"a":2}],"a":{},"B":null,"é":true,"":false})",
       R"({"":false,"B":null,"a":{},"b":[{"a":2,"z":1}],"é":true})"},
      {"-17", "-17"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.0", "1.0"},
      {"0.5", "0.5"},
      {"-2.25", "-2.25"},
      {"1e20", "1e20"},
      {"1e16", "1e16"},
      {"1e15", "1000000000000000.0"},
      {"123.456e5", "12345600.0"},
      {"0.0001", "0.0001"},
      {"0.00001", "0.00001"},
      {"0.000001", "1e-6"},
      {"1.5e-7", "1.5e-7"},
      {"5e-324", "5e-324"},
      {"1.7976931348623157e308", "1.7976931348623157e308"},
      {"0.1", "0.1"},
      {"-0.0", "-0.0"},
      {"[]", "[]"},
  };
  // The numbers mark the limits between notations: 1e15 is written out with ".0" but 1e16 keeps
  // its exponent, and 0.00001 stays decimal while 0.000001 becomes 1e-6. The largest 64-bit
  // integer has to pass without going through a double, which would round it.
  for (const auto& c : cases) {
    std::string out;
    canon(json::parse(c.json), out);
    EXPECT_EQ(out, c.canon) << c.json;
  }
}

TEST(CircleCanon, InviteLineReadsBack) {
  // The signature is just the word "sig": reading a record checks its form only, and `check` is
  // where an invite's signature is verified.
  Invite i{1, "c", text_of(secret_of(1)), std::string(32, 'a'), "a friend", 99, "qivp2p2...", "sig"};
  std::string l = line(i);
  EXPECT_EQ(l, R"({"v":1,"circle":"c","by":")" + i.by +
                   R"(","nonce":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa","name":"a friend","until":99,"reach":"qivp2p2...","sig":"sig"})");
  auto back = Invite::from_json_text(l);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, i);
  EXPECT_EQ(back->id(), i.id());
}

TEST(CircleRecords, ReadersRefuseMalformedRecords) {
  // Each record departs from a good one in a single point, so the message can come from that point
  // alone. 4294967296 is one above the largest 32-bit value and has to be refused, not cut down to
  // 0.
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {R"({"v":1,"circle":"","author":"x","seq":1,"at":5,"kind":"k","body":null})", "missing field `sig`"},
      {R"({"v":1,"v":1,"circle":"","author":"x","seq":1,"at":5,"kind":"k","body":null,"sig":""})",
       "duplicate field `v`"},
      {R"({"v":"1","circle":"","author":"x","seq":1,"at":5,"kind":"k","body":null,"sig":""})",
       R"(invalid type: string "1", expected u32)"},
      {R"({"v":4294967296,"circle":"","author":"x","seq":1,"at":5,"kind":"k","body":null,"sig":""})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":1,"circle":"","author":"x","seq":-1,"at":5,"kind":"k","body":null,"sig":""})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"v":1,"circle":"","author":7,"seq":1,"at":5,"kind":"k","body":null,"sig":""})",
       "invalid type: integer `7`, expected a string"},
      {R"({"v":1,"circle":"","author":"x","seq":1,"prev":5,"at":5,"kind":"k","body":null,"sig":""})",
       "invalid type: integer `5`, expected a string"},
      {R"("entry")", R"(invalid type: string "entry", expected struct Entry)"},
      {R"([1,"","x",1,null,5,"k",null])", "invalid length 8, expected struct Entry with 9 elements"},
  };
  for (const auto& c : cases) {
    auto r = Entry::from_json_text(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().to_string(), c.error) << c.text;
  }
  // Trailing characters and non-JSON are the JSON reader's errors.
  EXPECT_FALSE(Entry::from_json_text(R"([1,"","x",1,null,5,"k",null,""] x)"));
  // Empty text is an error and not an empty record; blank lines in a log file are dropped before
  // they reach this reader.
  EXPECT_FALSE(Entry::from_json_text(""));
  // Deep nesting is refused before anything walks it, from text or a value.
  std::string deep = std::string(200000, '[') + std::string(200000, ']');
  // A recursive walk over 200000 levels could use up the stack, so the limit has to act before the
  // body is looked at.
  std::string deep_entry = R"([1,"","x",1,null,5,"k",)" + deep + R"(,""])";
  EXPECT_EQ(Entry::from_json_text(deep_entry).error().to_string(), "nested more than 128 levels deep");
  json nested = json::array();
  // Builds the nesting as a value, which never passes the text reader: 130 wraps around one empty
  // array make 131 levels, so `from_json` needs the limit too.
  for (int i = 0; i < 130; ++i) nested = json::array({std::move(nested)});
  EXPECT_EQ(Entry::from_json(json::array({1, "", "x", 1, nullptr, 5, "k", nested, ""})).error().to_string(),
            "nested more than 128 levels deep");
  // One hundred levels inside the entry's own array stay below the limit of 128.
  std::string ok_depth = std::string(100, '[') + std::string(100, ']');
  EXPECT_TRUE(Entry::from_json_text(R"([1,"","x",1,null,5,"k",)" + ok_depth + R"(,""])"));
  // Unknown members are ignored, also when given twice.
  EXPECT_TRUE(Entry::from_json_text(R"({"x":1,"x":2,"v":1,"circle":"","author":"x","seq":1,"at":5,"kind":"k",)"
                                    R"("body":null,"sig":""})"));
  EXPECT_EQ(Accept::from_json_text("[1]").error().to_string(), "invalid length 1, expected struct Accept with 4 elements");
  // With all fields absent, the first one in canonical order is named.
  EXPECT_EQ(Invite::from_json_text("{}").error().to_string(), "missing field `v`");
  EXPECT_EQ(Accept::from_json(json(3)).error().to_string(), "invalid type: integer `3`, expected struct Accept");
}

TEST(CircleRecords, StateAndMemberJsonRoundTrip) {
  State s;
  s.name = "Ann's circle";
  s.members["b"] = Member{"b", "bee", "mac", "a", 7};
  s.removed["c"] = "gone";
  s.skipped = {{"id1", "its author isn't a member"}};
  // The JSON library keeps object keys sorted, so the dump can be compared as text. A skipped
  // entry becomes an array of id and reason, and the list keeps its replay order.
  json j = s.to_json();
  EXPECT_EQ(j.dump(), R"({"members":{"b":{"at":7,"by":"a","device":"b","kind":"mac","name":"bee"}},)"
                      R"("name":"Ann's circle","removed":{"c":"gone"},"skipped":[["id1","its author isn't a member"]]})");
  auto back = State::from_json(j);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, s);
}

// --- Signatures -----------------------------------------------------------

TEST(CircleSignatures, VerifyChecksInOrder) {
  auto s = secret_of(5);
  std::string key = text_of(s);
  std::string sig = sign(s, kLogPrefix, "text");
  // An Ed25519 signature has 64 bytes, two hex characters each.
  EXPECT_EQ(sig.size(), 128u);
  EXPECT_TRUE(verify(key, kLogPrefix, "text", sig));
  // The base32 form reads as a key too; the log refuses it elsewhere.
  EXPECT_TRUE(verify(varrow::PublicKey::from_bytes(s.public_key().bytes())->to_base32(), kLogPrefix, "text", sig));
  // Each case passes the steps before the one it is meant to fail. Cutting the signature to 127
  // characters leaves an odd count, which isn't hex; 126 characters are good hex for 63 bytes and
  // fail on length instead. The invite prefix case shows that a signature made for a log entry
  // doesn't hold for another kind of record.
  struct Case {
    std::string key, prefix, sig, error;
  } cases[] = {
      {key.substr(0, 63), std::string(kLogPrefix), sig, "not a device key: invalid length"},
      {support::ascii_upper(key), std::string(kLogPrefix), sig, "not a device key: invalid encoding"},
      {"02" + std::string(62, '0'), std::string(kLogPrefix), sig, "not a device key: invalid public key"},
      {key, std::string(kLogPrefix), support::ascii_upper(sig), "the signature isn't hex"},
      {key, std::string(kLogPrefix), sig.substr(0, 127), "the signature isn't hex"},
      {key, std::string(kLogPrefix), sig.substr(0, 126), "the signature is the wrong length"},
      {key, std::string(kLogPrefix), sig + "00", "the signature is the wrong length"},
      {key, std::string(kInvitePrefix), sig, "the signature doesn't match"},
      {text_of(secret_of(6)), std::string(kLogPrefix), sig, "the signature doesn't match"},
  };
  for (const auto& c : cases) {
    auto r = verify(c.key, c.prefix, "text", c.sig);
    ASSERT_FALSE(r) << c.error;
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  EXPECT_EQ(short_of(key), key.substr(0, 8));
  // A text shorter than eight bytes comes back whole.
  EXPECT_EQ(short_of("abcde"), "abcde");
}

// --- The log --------------------------------------------------------------

struct Devices {
  qiv_identity::Secret a = secret_of(1), b = secret_of(2), c = secret_of(3), d = secret_of(4), e = secret_of(9);
};

// `by` invites `who` and adds it at `now`.
support::Result<Entry> bring(Log& log, const qiv_identity::Secret& by, const qiv_identity::Secret& who,
                             std::string_view name, std::uint64_t now) {
  // Valid for one minute after `now`, so the add below at the same time can't fail on expiry. A
  // refusal by `invite` or by `add` goes back to the caller, which lets tests look at the replay's
  // reasons too.
  QIV_TRY(auto inv, log.invite(by, name, now + 60'000, "ticket"));
  return log.add(by, inv, accept(who, inv, name, "mac"), now);
}

// Stores an entry without the replay check of append.
Entry put(Log& log, const qiv_identity::Secret& by, std::string_view kind, json body, std::uint64_t now) {
  Entry e = log.make(by, kind, std::move(body), now);
  auto r = log.insert(e);
  // Both parts matter: the insert must succeed, and it must return true, since false would mean
  // that the entry was there already.
  EXPECT_TRUE(r && *r) << (r ? "" : r.error().to_string());
  return e;
}

// An empty result means that the replay didn't skip the entry. It says the same of an entry the
// log doesn't hold, so tests ask only about entries they have stored.
std::string skip_of(const State& s, const Entry& e) {
  for (const auto& [id, why] : s.skipped) {
    if (id == e.id()) return why;
  }
  return "";
}

TEST(CircleLog, FoundInviteAcceptAddSaveLoadMerge) {
  Devices d;
  TempDir dir;
  Log log = Log::start(d.a, "ann's circle", "ann", "mac", 1000);
  State s0 = log.state();
  EXPECT_EQ(s0.name, "ann's circle");
  ASSERT_EQ(s0.members.size(), 1u);
  // The founder's record comes from the body of the start entry, and its `by` is empty because
  // nobody brought it in.
  EXPECT_EQ(s0.members.at(text_of(d.a)), (Member{text_of(d.a), "ann", "mac", "", 1000}));
  EXPECT_EQ(log.circle_id(), log.entries().front().id());

  Invite inv = *log.invite(d.a, "bob", 5000, "qivp2p2ticket");
  // `until` is inclusive: 5000 is the last millisecond at which this invite is good.
  EXPECT_TRUE(inv.check(log.circle_id(), 5000));
  // Goes through text as an invite does on its way to another device. The id must survive this,
  // because the accept signs it.
  Invite again = *Invite::from_json_text(line(inv));
  EXPECT_EQ(again.id(), inv.id());
  Accept acc = accept(d.b, again, "bob", "mac");
  auto added = log.add(d.a, again, acc, 1500);
  ASSERT_TRUE(added) << added.error().to_string();
  EXPECT_EQ(added->body, (json{{"device", text_of(d.b)}, {"name", "bob"}, {"kind", "mac"}, {"invite", inv.id()},
                               {"accept", acc.sig}}));
  EXPECT_TRUE(log.is_member(text_of(d.b)));
  ASSERT_TRUE(bring(log, d.b, d.c, "cat", 1600));  // a member brought in by a member

  // The directory "sub" doesn't exist yet, so `save` has to create it.
  fs::path file = dir.path() / "sub" / "circle.log";
  ASSERT_TRUE(log.save(file));
  EXPECT_FALSE(fs::exists(dir.path() / "sub" / "circle.tmp"));
  std::string saved = read_all(file);
  // One line each for the start, the add of b and the add of c.
  EXPECT_EQ(std::count(saved.begin(), saved.end(), '\n'), 3);
  EXPECT_TRUE(saved.starts_with(fields(log.entries()[0], true) + "\n"));
  EXPECT_EQ(read_all(dir.path() / "sub" / "circle.log.good"), saved);

  auto loaded = Log::load(file);
  ASSERT_TRUE(loaded) << loaded.error().to_string();
  EXPECT_EQ(loaded->state(), log.state());
  EXPECT_EQ(loaded->circle_id(), log.circle_id());

  // A joining device takes the giver's entries one by one into an empty log.
  Log joined;
  // `entries` gives file order, so the start comes first and each author's entries follow their
  // predecessors; any other order could be refused by `insert`.
  for (const auto& e : log.entries()) ASSERT_TRUE(*joined.insert(e));
  EXPECT_TRUE(joined.is_member(text_of(d.c)));
  EXPECT_EQ(joined.state(), log.state());
  // Offering the same entries again changes nothing.
  for (const auto& e : log.entries()) EXPECT_FALSE(*joined.insert(e));
  EXPECT_EQ(joined.state(), log.state());
}

TEST(CircleLog, SignatureCheckedByOutsideTools) {
  Devices d;
  TempDir dir;
  Log log = Log::start(d.a, "ann's circle", "ann", "mac", 1000);
  Entry e = log.entries()[0];
  fs::path file = dir.path() / "line";
  {
    std::ofstream out(file, std::ios::binary);
    // No newline is written after the text, because the id is the hash of the canonical text alone
    // and b3sum reads the whole file.
    out << fields(e, true);
  }
  // python3-cryptography checks the signature over the prefix and the line
  // without its trailing sig member; b3sum names the same id.
  std::string script = "python3 -c \"import sys,json\n"
                       "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey as P\n"
                       "line=open(sys.argv[1],'rb').read()\n"
                       "rec=json.loads(line)\n"
                       "cut=line.rindex(b',\\\"sig\\\":')\n"
                       "P.from_public_bytes(bytes.fromhex(rec['author'])).verify(bytes.fromhex(rec['sig']),"
                       "b'brannoc circle log 1\\n'+line[:cut]+b'}')\n"
                       "print('good')\" " +
                       file.string();
  // The library's verify raises an exception on a mismatch, so "good" is printed, and the exit
  // status is zero, only when the signature holds.
  FILE* p = ::popen(script.c_str(), "r");
  ASSERT_NE(p, nullptr);
  char out[64] = {};
  std::fgets(out, sizeof out, p);
  EXPECT_EQ(::pclose(p), 0);
  EXPECT_EQ(std::string(out), "good\n");

  p = ::popen(("b3sum --no-names " + file.string()).c_str(), "r");
  ASSERT_NE(p, nullptr);
  // Room for the 64 hex characters, the newline and the terminating zero.
  char sum[80] = {};
  std::fgets(sum, sizeof sum, p);
  ::pclose(p);
  EXPECT_EQ(std::string(sum, 64), e.id());
  EXPECT_EQ(log.circle_id(), e.id());
}

TEST(CircleLog, InsertRefusesBrokenChains) {
  Devices d;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  Log other = Log::start(d.c, "c2", "cat", "mac", 1000);

  Entry e2 = put(log, d.b, "note", json::object(), 2000);  // b seq 1
  // Follows e2 with number 2 and e2's id as `prev`. Being unstored, it is the good entry from
  // which the cases below each change one field.
  Entry e3 = log.make(d.b, "note", json::object(), 2001);  // b seq 2, not yet stored
  std::string b8 = text_of(d.b).substr(0, 8);

  // The edited copies need a fresh signature; without it each would stop at the signature check,
  // before the rule it is meant to break.
  auto resign = [&](Entry e, const qiv_identity::Secret& by) {
    e.sig = sign(by, kLogPrefix, fields(e, false));
    return e;
  };
  Entry gap = e3;
  gap.seq = 5;
  Entry wrong_prev = e3;
  wrong_prev.prev = std::nullopt;
  Entry back_in_time = e3;
  back_in_time.at = 1999;
  Entry other_circle = e3;
  other_circle.circle = other.circle_id();
  Entry version = e3;
  version.v = 2;
  // Deliberately not signed again, so the signature check is the step that refuses it.
  Entry tampered = e3;
  tampered.body = json{{"x", 1}};

  struct Case {
    const char* name;
    Entry entry;
    std::string error;
  } cases[] = {
      {"version", resign(version, d.b), "unknown log version 2"},
      {"tampered", tampered, "the signature doesn't match"},
      {"other circle", resign(other_circle, d.b), "this entry is for another Circle"},
      {"other start", other.entries()[0], "another Circle's start"},
      {"gap", resign(gap, d.b), "missing entries before " + b8 + " 5"},
      {"prev", resign(wrong_prev, d.b), b8 + " 2 doesn't follow its previous entry"},
      {"time", resign(back_in_time, d.b), b8 + " 2 goes back in time"},
  };
  // A refused entry must leave the chain alone: all cases run against the same log, and number 2
  // has to be still open for the entry stored after the loop.
  for (const auto& c : cases) {
    auto r = log.insert(c.entry);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
  }
  // An equal time is fine.
  Entry same_time = e3;
  // Only a time below the previous entry's 2000 is refused, so two entries in one millisecond are
  // possible.
  same_time.at = 2000;
  EXPECT_TRUE(*log.insert(resign(same_time, d.b)));

  // An empty log takes nothing before the start.
  EXPECT_EQ(Log().insert(e2).error().to_string(), "this entry is for another Circle");
}

TEST(CircleLog, ForkMarksTheAuthor) {
  Devices d;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  put(log, d.b, "note", json::object(), 2000);
  put(log, d.b, "note", json::object(), 2001);
  Entry third = put(log, d.b, "note", json{{"n", 3}}, 2002);
  Entry fourth = put(log, d.b, "note", json::object(), 2003);
  // Same author, number and `prev` as the stored third entry but another body, so its id differs.
  // It is signed by b itself, as `insert` marks a fork only after the signature holds.
  Entry fork = third;
  fork.body = json{{"n", "other"}};
  fork.sig = sign(d.b, kLogPrefix, fields(fork, false));
  auto r = log.insert(fork);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "a fork: " + text_of(d.b).substr(0, 8) + " has two entries at 3");
  // The mark at 3 also stops entries stored before the fork was seen, here the third and fourth. b
  // stays a member because its membership rests on an entry of a's chain, not of its own.
  State s = log.state();
  EXPECT_EQ(skip_of(s, third), "its author forked");
  EXPECT_EQ(skip_of(s, fourth), "its author forked");
  EXPECT_TRUE(s.members.contains(text_of(d.b)));  // its entries below 3 still count
}

TEST(CircleLog, OtherSpellingsOfAKeyAreRefused) {
  Devices d;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  // An entry by a member written under the base32 form of its own key.
  Entry e = log.make(d.a, "note", json::object(), 2000);
  e.author = varrow::PublicKey::from_bytes(d.a.public_key().bytes())->to_base32();
  // Under the other spelling the author would get a chain of its own, so the entry is shaped as a
  // first one. Its signature holds, since `verify` reads base32 too, and the refusal comes from
  // the check of the spelling.
  e.seq = 1;
  e.prev = std::nullopt;
  e.sig = sign(d.a, kLogPrefix, fields(e, false));
  auto r = log.insert(e);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "not a device key: " + e.author.substr(0, 8) + " is not lower-case hex");
  Entry upper = e;
  // Upper case already fails when `verify` reads the key, so the message differs from the base32
  // one.
  upper.author = support::ascii_upper(text_of(d.a));
  upper.sig = sign(d.a, kLogPrefix, fields(upper, false));
  EXPECT_EQ(log.insert(upper).error().to_string(), "not a device key: invalid encoding");

  // An add whose device is a second spelling of a member does not count.
  Invite inv = *log.invite(d.a, "again", 9000, "t");
  Accept acc = accept(d.a, inv, "ann", "mac");
  // The accept is signed again over this spelling and holds. The text differs from a's member key,
  // so "already a member" doesn't catch it and the check of the device's form has to.
  acc.device = varrow::PublicKey::from_bytes(d.a.public_key().bytes())->to_base32();
  acc.sig = sign(d.a, kAcceptPrefix, accept_text(inv.id(), acc));
  auto added = log.add(d.a, inv, acc, 2000);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().to_string(), "the device's key isn't written in lower-case hex");
  EXPECT_EQ(log.state().members.size(), 1u);
}

TEST(CircleLog, ReplayRules) {
  Devices d;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  ASSERT_TRUE(bring(log, d.b, d.c, "cat", 1200));

  // Adding a member again: through append it fails and leaves the log as it was.
  std::size_t before = log.entries().size();
  // The second add has its own invite and a good accept, and passes `insert`; it is the replay
  // inside `append` that rejects it and has it taken back.
  auto twice = bring(log, d.a, d.b, "bob", 1300);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().to_string(), "already a member");
  EXPECT_EQ(log.entries().size(), before);

  // One invite for two devices.
  Invite inv = *log.invite(d.a, "two", 9000, "t");
  ASSERT_TRUE(log.add(d.a, inv, accept(d.d, inv, "dan", "mac"), 1400));
  // Both accepts are properly signed for this invite and it hasn't expired, so only the record of
  // used invites stands against the second add.
  auto reuse = log.add(d.a, inv, accept(d.e, inv, "eve", "mac"), 1401);
  ASSERT_FALSE(reuse);
  EXPECT_EQ(reuse.error().to_string(), "that invite was already used");

  // C (brought in by B) may not remove A or B; unknown kinds and non-members skip.
  Entry c_removes_a = put(log, d.c, "remove", json{{"device", text_of(d.a)}}, 1500);
  Entry c_removes_b = put(log, d.c, "remove", json{{"device", text_of(d.b)}}, 1501);
  Entry rename = put(log, d.c, "rename", json::object(), 1502);
  // e was never added, yet its entry is stored: `insert` asks for a good signature and chain, and
  // membership is judged in the replay.
  Entry by_stranger = put(log, d.e, "rename", json::object(), 1503);
  Entry remove_nobody = put(log, d.a, "remove", json{{"device", text_of(d.e)}}, 1504);
  State s = log.state();
  const std::string only = "only a device that brought it in (or itself) can remove it";
  EXPECT_EQ(skip_of(s, c_removes_a), only);
  EXPECT_EQ(skip_of(s, c_removes_b), only);
  EXPECT_EQ(skip_of(s, rename), "unknown kind rename");
  EXPECT_EQ(skip_of(s, by_stranger), "its author isn't a member");
  EXPECT_EQ(skip_of(s, remove_nobody), "not a member");
  EXPECT_EQ(s.members.size(), 4u);

  // A removes C through B; C cannot come back under the same key.
  Entry a_removes_c = put(log, d.a, "remove", json{{"device", text_of(d.c)}, {"upto", 9}, {"why", "lost"}}, 1600);
  s = log.state();
  EXPECT_EQ(skip_of(s, a_removes_c), "");
  EXPECT_FALSE(s.members.contains(text_of(d.c)));
  EXPECT_EQ(s.removed.at(text_of(d.c)), "lost");
  auto back = bring(log, d.a, d.c, "cat", 1700);
  ASSERT_FALSE(back);
  EXPECT_EQ(back.error().to_string(), "that device was removed; it needs a new key");

  // A device removes itself.
  Entry d_leaves = put(log, d.d, "remove", json{{"device", text_of(d.d)}}, 1800);
  s = log.state();
  EXPECT_EQ(skip_of(s, d_leaves), "");
  EXPECT_EQ(s.removed.at(text_of(d.d)), "");
}

TEST(CircleLog, RemovalReachesBack) {
  Devices d;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  ASSERT_TRUE(bring(log, d.b, d.c, "cat", 1200));  // b seq 1
  put(log, d.b, "note", json::object(), 1300);     // b seq 2
  auto added_d = bring(log, d.b, d.d, "dan", 1400);  // b seq 3
  ASSERT_TRUE(added_d);
  Entry by_d = put(log, d.d, "note", json::object(), 1450);
  // Sent last but reaching back: the first pass finds the point b -> 2, and the second skips b's
  // entry 3, which added d. d's note then has no member behind it, while c stays because b added
  // it in entry 1. The second pass finds the same point, and the replay stops.
  Entry removal = put(log, d.a, "remove", json{{"device", text_of(d.b)}, {"upto", 2}}, 1500);
  State s = log.state();
  EXPECT_FALSE(s.members.contains(text_of(d.b)));
  EXPECT_FALSE(s.members.contains(text_of(d.d)));
  EXPECT_TRUE(s.members.contains(text_of(d.c)));
  EXPECT_EQ(skip_of(s, *added_d), "written after its author was removed");
  EXPECT_EQ(skip_of(s, by_d), "its author isn't a member");
  EXPECT_EQ(skip_of(s, removal), "");
}

TEST(CircleLog, ReplayOrderIsTimeThenAuthor) {
  Devices d;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  // B writes with a clock behind the entry that added it: it comes first in
  // the replay, when B is no member yet.
  Entry early = put(log, d.b, "rename", json::object(), 1050);
  EXPECT_EQ(skip_of(log.state(), early), "its author isn't a member");

  // Entries at the same time replay in the byte order of their authors: a
  // device that writes in the same millisecond as the entry that adds it
  // counts only when its key text sorts after its bringer's.
  Log tie = Log::start(d.a, "c", "ann", "mac", 1000);
  std::optional<qiv_identity::Secret> lower, higher;
  // Key texts don't follow the seed numbers, so seeds are tried until one key sorts before a's and
  // another after it.
  for (std::uint8_t seed = 10; seed < 60 && !(lower && higher); ++seed) {
    auto s = secret_of(seed);
    (text_of(s) < text_of(d.a) ? lower : higher) = s;
  }
  ASSERT_TRUE(lower && higher);
  // Both adds are a's, so at the equal time 1100 they stay in the order of their running numbers.
  ASSERT_TRUE(bring(tie, d.a, *lower, "low", 1100));
  ASSERT_TRUE(bring(tie, d.a, *higher, "high", 1100));
  Entry by_lower = put(tie, *lower, "rename", json::object(), 1100);
  Entry by_higher = put(tie, *higher, "rename", json::object(), 1100);
  State s = tie.state();
  EXPECT_EQ(skip_of(s, by_lower), "its author isn't a member");
  // Being skipped for its kind shows that the entry got past the membership test, which comes
  // first; the entry of the lower key fails that test.
  EXPECT_EQ(skip_of(s, by_higher), "unknown kind rename");
}

TEST(CircleLog, LoadFailures) {
  Devices d;
  TempDir dir;
  // Every call overwrites the same file, so each load sees just the text it was given.
  auto load_text = [&](std::string_view text) {
    fs::path p = dir.path() / "circle.log";
    std::ofstream(p, std::ios::binary) << text;
    return Log::load(p);
  };
  fs::path p = dir.path() / "circle.log";
  std::string missing = Log::load(dir.path() / "none.log").error().to_string();
  EXPECT_EQ(missing, "no log at " + (dir.path() / "none.log").string() + ": No such file or directory (os error 2)");
  EXPECT_EQ(load_text("").error().to_string(), p.string() + " has no start");
  // Lines holding only white space are passed over, so the file reads as empty and not as broken.
  EXPECT_EQ(load_text("\n  \r\n\t\n").error().to_string(), p.string() + " has no start");
  EXPECT_EQ(load_text("\xff\n").error().to_string(),
            "no log at " + p.string() + ": stream did not contain valid UTF-8");

  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  auto entries = log.entries();
  std::string start_line = fields(entries[0], true);
  std::string add_line = fields(entries[1], true);
  // The add names a Circle the empty log doesn't know yet, so the order of lines matters even
  // though the replay sorts by time.
  EXPECT_EQ(load_text(add_line + "\n" + start_line + "\n").error().to_string(), "this entry is for another Circle");
  // One text with several harmless oddities: a CRLF line end, the start repeated, an empty line
  // and no newline at the end. Just the start and the add are left.
  auto twice = load_text(start_line + "\r\n" + start_line + "\n\n" + add_line);
  ASSERT_TRUE(twice) << twice.error().to_string();
  EXPECT_EQ(twice->entries().size(), 2u);
  EXPECT_EQ(twice->state(), log.state());
  // A broken line makes the whole load fail, even after a good start; the entries before it aren't
  // returned.
  EXPECT_FALSE(load_text(start_line + "\n{not json}\n"));
}

TEST(CircleInvite, ChecksAndAddRefusals) {
  Devices d;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  EXPECT_EQ(log.invite(d.c, "x", 5000, "t").error().to_string(), "only a member can invite");

  Invite inv = *log.invite(d.a, "cat", 5000, "t");
  Invite same = *log.invite(d.a, "cat", 5000, "t");
  // Equal arguments still give two separate invites, because each gets its own random nonce. This
  // is what makes `same` usable below as a second invite.
  EXPECT_NE(inv.nonce, same.nonce);
  EXPECT_NE(inv.id(), same.id());
  EXPECT_EQ(inv.nonce.size(), 32u);

  Invite renamed = inv;
  renamed.name = "dog";
  Invite later = inv;
  later.until = 6000;
  // Wrong in two ways, as its signature is broken as well, to show that the Circle is checked
  // first.
  Invite foreign = renamed;
  foreign.circle = "another";
  struct Case {
    const char* name;
    // A reference, so the invites above have to outlive the table.
    const Invite& invite;
    std::uint64_t now;
    const char* error;
  } cases[] = {
      {"other circle, bad signature too", foreign, 100, "this invite is for another Circle"},
      {"name changed", renamed, 100, "the invite isn't signed by its inviter: the signature doesn't match"},
      {"until changed", later, 100, "the invite isn't signed by its inviter: the signature doesn't match"},
      {"expired", inv, 5001, "this invite has expired"},
  };
  for (const auto& c : cases) {
    auto r = c.invite.check(log.circle_id(), c.now);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().to_string(), c.error) << c.name;
    // The line read back fails the same way.
    EXPECT_EQ(Invite::from_json_text(line(c.invite))->check(log.circle_id(), c.now).error().to_string(), c.error);
  }
  EXPECT_TRUE(inv.check(log.circle_id(), 5000));

  Accept good = accept(d.c, inv, "cat", "mac");
  // b is a member and the invite itself is good, but it is signed by a, and only a may turn it
  // into an entry.
  EXPECT_EQ(log.add(d.b, inv, good, 1200).error().to_string(), "only the inviter can add for this invite");
  Accept renamed_accept = good;
  renamed_accept.name = "kat";
  // The accept's signed text begins with the invite's id, so an accept of the twin invite doesn't
  // hold for `inv`, though every other field agrees.
  Accept for_other = accept(d.c, same, "cat", "mac");
  for (const Accept& bad : {renamed_accept, for_other}) {
    EXPECT_EQ(log.add(d.a, inv, bad, 1200).error().to_string(),
              "the device's accept doesn't match: the signature doesn't match");
  }
  // Expiry is judged by the time of the add and not of the accept.
  EXPECT_EQ(log.add(d.a, inv, good, 5001).error().to_string(), "this invite has expired");
  std::size_t before = log.entries().size();
  // Succeeds after all those refusals, which shows that none of them used up the invite.
  ASSERT_TRUE(log.add(d.a, inv, good, 1200));
  EXPECT_EQ(log.entries().size(), before + 1);

  // The same device through a second invite.
  auto second = log.add(d.a, same, accept(d.c, same, "cat", "mac"), 1300);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().to_string(), "already a member");
  EXPECT_EQ(log.entries().size(), before + 1);
}

TEST(CircleLog, MutatedFilesNeverCrashTheLoader) {
  Devices d;
  TempDir dir;
  Log log = Log::start(d.a, "c", "ann", "mac", 1000);
  ASSERT_TRUE(bring(log, d.a, d.b, "bob", 1100));
  // b's removal of itself is its entry 1, and with `upto` 1 that entry still counts, so the replay
  // settles in two passes.
  put(log, d.b, "remove", json{{"device", text_of(d.b)}, {"upto", 1}, {"why", "x"}}, 1200);
  fs::path file = dir.path() / "circle.log";
  ASSERT_TRUE(log.save(file));
  std::string text = read_all(file);
  testing::Mutator mutate(7);
  int loaded = 0;
  for (int round = 0; round < 400; ++round) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << mutate(text);
    // A changed file that still loads is replayed as well, so the replay is tried on whatever the
    // reader lets through.
    if (auto l = Log::load(file)) {
      ++loaded;
      (void)l->state();
    }
  }
  // Most mutations break a signature; none may crash, and the file still
  // loads once it is whole again.
  EXPECT_LT(loaded, 400);
  std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
  EXPECT_EQ(Log::load(file)->state(), log.state());
}

}  // namespace
}  // namespace qiv_p2p_base::circle
