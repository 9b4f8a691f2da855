/*
 * Tests the written forms, the readers, the signature check and the id of talk lines. Two fixtures
 * signed with fixed keys supply the lines: a start line, and a say line that points back at it.
 * Exact texts are compared where bytes matter, since signatures and ids are computed over them;
 * elsewhere a line is written, read back and compared by unsigned form, id and signature. The
 * refusal tests compare error texts, so a new wording or another order of checks fails them. The
 * last test feeds seeded mutations to the line and talk readers.
 */
#include "talk/line.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "base/testing/mutate.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"
#include "talk/talk.h"
#include "talk/testing/fixtures.h"

namespace qiv_p2p_talk {
namespace {

using nlohmann::json;
using testing::key_of;
using testing::signed_by;
using testing::text_of;

const qiv_identity::Secret kA = key_of(1);
const qiv_identity::Secret kB = key_of(2);

// talk stays empty and prev unset, as a start line has neither. The body gives its members out of
// name order, so the exact texts below also show that they are written sorted.
Line start_fixture() {
  Line l;
  l.author = text_of(kA);
  l.seq = 1;
  l.at = 1700000000000;
  l.kind = "start";
  l.body = json::parse(R"({"name":"Trip","members":[")" + text_of(kA) + R"(",")" + text_of(kB) +
                       R"("],"names":{")" + text_of(kB) + R"(":"Bo"}})");
  return signed_by(kA, l);
}

// This is the second line of the same feed, so the start line's id serves both as the talk id and
// as prev. No author is set here: the expected text in ExactUnsignedAndJsonTexts relies on
// `signed_by` to fill it in.
Line say_fixture(const Line& start) {
  Line l;
  l.talk = start.id();
  l.seq = 2;
  l.prev = start.id();
  l.at = 1700000000500;
  l.kind = "say";
  l.body = {{"cmd", "c1"}, {"text", "hello"}};
  return signed_by(kA, l);
}

TEST(LineForm, ExactUnsignedAndJsonTexts) {
  const std::string a = text_of(kA), b = text_of(kB);
  Line start = start_fixture();
  // Built by hand, so that the expected bytes don't come from a JSON writer.
  const std::string body = R"({"members":[")" + a + R"(",")" + b + R"("],"name":"Trip","names":{")" + b + R"(":"Bo"}})";
  EXPECT_EQ(start.unsigned_form(), R"([1,"",")" + a + R"(",1,null,1700000000000,"start",)" + body + "]");
  EXPECT_EQ(start.signed_message(), "brannoc talk log 1\n" + start.unsigned_form());
  EXPECT_EQ(start.to_json(), R"({"v":1,"talk":"","author":")" + a +
                                 R"(","seq":1,"prev":null,"at":1700000000000,"kind":"start","body":)" + body +
                                 R"(,"sig":")" + start.sig + R"("})");
  EXPECT_EQ(start.sig.size(), 128u);
  EXPECT_TRUE(start.check_sig());

  Line say = say_fixture(start);
  EXPECT_EQ(say.unsigned_form(), R"([1,")" + start.id() + R"(",")" + a + R"(",2,")" + start.id() +
                                     R"(",1700000000500,"say",{"cmd":"c1","text":"hello"}])");
}

TEST(LineForm, StringsAndNumbersAreWrittenExactly) {
  struct Case {
    json value;
    std::string written;
  };
  // The control string is given its length, as its NUL would otherwise end it. Slash, DEL and
  // non-ASCII text stay unescaped. The numbers take the writer's three number branches: -5 as
  // signed, 18446744073709551615 as the largest unsigned 64-bit value, and 1.5 as floating point.
  const Case cases[] = {
      {"say \"hi\"", R"("say \"hi\"")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x01\x1f\x00", 3), R"("\u0001\u001f\u0000")"},
      {"/\x7f \xc3\xa9 \xe2\x82\xac", "\"/\x7f \xc3\xa9 \xe2\x82\xac\""},
      {json::parse("-5"), "-5"},
      {json::parse("18446744073709551615"), "18446744073709551615"},
      {json::parse("1.5"), "1.5"},
      {json::parse(R"({"b":[true,false,null],"a":{}})"), R"({"a":{},"b":[true,false,null]})"},
  };
  for (const auto& c : cases) {
    Line l = start_fixture();
    // The line needs no new signature, since the unsigned form leaves sig out.
    l.body = c.value;
    std::string form = l.unsigned_form();
    EXPECT_TRUE(form.ends_with(",\"start\"," + c.written + "]")) << form;
  }
}

TEST(LineForm, TextThatIsNotUtf8IsWrittenAsItWillReadBack) {
  Line l = start_fixture();
  // The literal is split because \xff directly before b would be read as one longer hex escape.
  l.body = {{"text", std::string("a\xff" "b")}};
  l = signed_by(kA, l);
  auto back = Line::from_json(l.to_json());
  ASSERT_TRUE(back) << back.error().to_string();
  // The byte ff comes back as U+FFFD, which is three bytes in UTF-8. The signature was made over
  // that replaced text too, so id and signature hold although the body in memory differs from the
  // one read back.
  EXPECT_EQ(back->body["text"], "a\xef\xbf\xbd" "b");
  EXPECT_EQ(back->id(), l.id());
  EXPECT_TRUE(back->check_sig());
}

// An outside Ed25519 implementation checks the signature over the prefix and
// an unsigned form it builds itself from the stored line; b3sum names the id
// over that form and the sig text.
TEST(LineForm, OutsideToolsAgree) {
  if (testing::run("python3 -c 'import cryptography'").status != 0) GTEST_SKIP() << "no python3-cryptography";
  Line l = say_fixture(start_fixture());
  // Covers a non-ASCII letter, a quote, a backslash, control characters, a negative number and a
  // nested object with its members out of name order. The body has changed, so the line is signed
  // again below.
  l.body = {{"cmd", "c2"}, {"text", "caf\xc3\xa9 \"q\" \\ \n\t\x01 /\x7f"}, {"file", {{"size", 12}, {"n", -3}}}};
  l = signed_by(kA, l);
  // The process id keeps test processes that run at the same time out of each other's files.
  auto dir = std::filesystem::temp_directory_path() / ("qiv-talk-tools-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  // The stream is a temporary, so the file is complete and closed before the tools start.
  std::ofstream(dir / "line.json", std::ios::binary) << l.to_json();
  // Compact separators, sorted keys and unescaped non-ASCII text make Python's output match the
  // unsigned form. `verify` raises on a mismatch, so `good` is printed only when the signature
  // holds, and the bytes for b3sum are written only after that.
  std::string script =
      "import json,sys\n"
      "from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey as P\n"
      "d=sys.argv[1]\n"
      "r=json.loads(open(d+'/line.json','rb').read())\n"
      "u=json.dumps([r['v'],r['talk'],r['author'],r['seq'],r['prev'],r['at'],r['kind'],r['body']],"
      "separators=(',',':'),ensure_ascii=False,sort_keys=True).encode()\n"
      "P.from_public_bytes(bytes.fromhex(r['author'])).verify(bytes.fromhex(r['sig']),b'brannoc talk log 1\\n'+u)\n"
      "open(d+'/hashed','wb').write(u+r['sig'].encode())\n"
      "print('good')\n";
  std::ofstream(dir / "check.py") << script;
  auto py = testing::run("python3 " + (dir / "check.py").string() + " " + dir.string());
  EXPECT_EQ(py.out, "good");
  auto sum = testing::run("b3sum --no-names " + (dir / "hashed").string());
  EXPECT_EQ(sum.out, l.id());
  std::filesystem::remove_all(dir);
}

TEST(LineRead, ForgivingFormsReadAsTheSameLine) {
  Line start = start_fixture();
  const std::string a = start.author, body = start.body.dump(), sig = start.sig;
  // One start line in four spellings. Each must lead back to the unsigned form that was signed, or
  // the signature check in the loop fails.
  const std::string forms[] = {
      start.to_json(),
      // no prev member, members in another order, a member of another name
      R"({"sig":")" + sig + R"(","extra":[1,{"x":2}],"body":)" + body +
          R"(,"kind":"start","at":1700000000000,"seq":1,"author":")" + a + R"(","talk":"","v":1})",
      // the array form, with white space
      R"([ 1, "", ")" + a + R"(", 1, null, 1700000000000, "start", )" + body + R"(, ")" + sig + R"(" ])",
      // body members out of order and one named twice: the last one counts
      R"({"v":1,"talk":"","author":")" + a + R"(","seq":1,"at":1700000000000,"kind":"start","body":{"names":{},"name":"x","members":[")" + a +
          R"("],"names":)" + start.body["names"].dump() + R"(,"name":"Trip","members":)" + start.body["members"].dump() +
          R"(},"sig":")" + sig + R"("})",
  };
  for (const auto& text : forms) {
    auto line = Line::from_json(text);
    ASSERT_TRUE(line) << text << ": " << line.error().to_string();
    EXPECT_EQ(line->unsigned_form(), start.unsigned_form());
    EXPECT_EQ(line->id(), start.id());
    EXPECT_TRUE(line->check_sig());
  }
  auto value = Line::from_value(json::parse(start.to_json()));
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, start);
  EXPECT_EQ(Line::from_value(start.to_value())->id(), start.id());

  std::vector<Line> two{start, say_fixture(start)};
  auto list = lines_from_json(lines_to_json(two));
  ASSERT_TRUE(list);
  EXPECT_EQ(*list, two);
}

TEST(LineRead, RefusalsNameTheFault) {
  const std::string a = text_of(kA);
  // Completes an object whose head holds the fault. It doesn't matter that `00` is no full
  // signature or that some heads use `a` as author: reading checks neither, as both belong to
  // `check_sig`.
  const std::string good_tail = R"(,"at":1,"kind":"say","body":{},"sig":"00"})";
  struct Case {
    std::string text;
    std::string error;
  };
  // 4294967296 is 2^32, one above the u32 range, so it is an invalid value. 18446744073709551616
  // is 2^64, which the parser can only hold as floating point, so it is an invalid type instead.
  // The cut-off object has 7 characters, so its input ends at column 8.
  const Case cases[] = {
      {R"({"v":1,"talk":"","author":")" + a + R"(","seq":1,"at":1,"kind":"say","body":{}})", "missing field `sig`"},
      {R"({"v":1,"talk":"","author":")" + a + R"(","seq":1,"kind":"say","body":{},"sig":""})", "missing field `at`"},
      {R"({"v":1,"v":1,"talk":"","author":")" + a + R"(","seq":1)" + good_tail, "duplicate field `v`"},
      {R"({"v":1,"talk":"","author":")" + a + R"(","seq":1,"prev":null,"prev":"x")" + good_tail,
       "duplicate field `prev`"},
      {R"([1,"","a",1,null,1,"say",{}])", "invalid length 8, expected struct Line with 9 elements"},
      {R"([1,"","a",1,null,1,"say",{},"s",0])", "invalid length 10, expected fewer elements in array"},
      {R"("line")", R"(invalid type: string "line", expected struct Line)"},
      {"7", "invalid type: integer `7`, expected struct Line"},
      {R"({"v":4294967296,"talk":"","author":"a","seq":1)" + good_tail,
       "invalid value: integer `4294967296`, expected u32"},
      {R"({"v":-1,"talk":"","author":"a","seq":1)" + good_tail, "invalid value: integer `-1`, expected u32"},
      {R"({"v":1,"talk":"","author":"a","seq":1.5)" + good_tail, "invalid type: floating point `1.5`, expected u64"},
      {R"({"v":1,"talk":5,"author":"a","seq":1)" + good_tail, "invalid type: integer `5`, expected a string"},
      {R"({"v":1,"talk":"","author":"a","seq":1,"prev":7)" + good_tail,
       "invalid type: integer `7`, expected a string"},
      {R"({"v":1,"talk":"","author":"a","seq":18446744073709551616)" + good_tail,
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"v":1,)", "parse error at line 1, column 8: syntax error while parsing object key - unexpected end of "
                     "input; expected string literal"},
      {"{\"v\":1}\n x", "parse error at line 2, column 2: syntax error while parsing value - invalid literal; "
                        "last read: '1}<U+000A> x'; expected end of input"},
  };
  for (const auto& c : cases) {
    auto line = Line::from_json(c.text);
    ASSERT_FALSE(line) << c.text;
    EXPECT_EQ(line.error().to_string(), c.error) << c.text;
  }
}

TEST(LineRead, NestingIsBoundedSoEveryLineTakenInCanBeStored) {
  Line start = start_fixture();
  // nested(3) gives [[[]]], and its outermost array is the body itself.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  auto with_body = [&](const std::string& body) {
    return R"({"v":1,"talk":"","author":"a","seq":1,"at":1,"kind":"say","body":)" + body + R"(,"sig":""})";
  };
  // The body is level 1, so 128 levels of arrays reach level 128.
  EXPECT_TRUE(Line::from_json(with_body(nested(128))));
  auto deep = Line::from_json(with_body(nested(129)));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().to_string(), "nested more than 128 levels deep");
  // Plain json::parse sets no depth limit of its own here, so the refusal has to come from the
  // check inside `from_value`.
  EXPECT_FALSE(Line::from_value(json::parse(with_body(nested(129)))));
  EXPECT_TRUE(Line::from_value(json::parse(with_body(nested(128)))));
  // Far deeper input is refused without walking it.
  EXPECT_FALSE(Line::from_json(with_body(nested(100000))));
}

TEST(LineSig, ChecksInOrderWithTheirTexts) {
  Line start = start_fixture();
  Line other = say_fixture(start);
  std::string upper_sig = support::ascii_upper(start.sig);
  struct Case {
    std::string name;
    std::function<void(Line&)> change;
    std::string error;  // empty: passes
  };
  // 32 bytes are 256 bits, while 52 base32 characters hold 260. The last character therefore
  // carries 1 key bit and 4 spare bits that must be zero. The case that ends in B, which has the
  // value 1, sets the lowest spare bit.
  const std::string b32 = support::base32_encode(kA.public_key().bytes(), support::Base32::Rfc4648Upper);
  // Counts the first byte up from 2 until the 32 bytes are no curve point. The result is good hex
  // of the right length, so only the point check can refuse it.
  std::array<std::uint8_t, 32> y{};
  for (y[0] = 2; support::is_curve_point(y); ++y[0]) {
  }
  const std::string not_a_point = support::hex_encode(y);
  // Each failing change breaks one check and leaves the earlier ones passing. Dropping a sig digit
  // leaves 127, so the fault is at index 126; adding `00` gives 65 bytes of good hex, which only
  // the length check refuses. `invalid symbol at 0` holds because the fixture's sig starts with a
  // letter, so a changed fixture may move that position. The re-signed line with v 2 passes, as
  // `check_sig` doesn't judge that number.
  const Case cases[] = {
      {"upper-case hex author", [](Line& l) { l.author = support::ascii_upper(l.author); }, "not a device key"},
      {"63 hex digits", [](Line& l) { l.author.pop_back(); }, "not a device key"},
      {"not a curve point", [&](Line& l) { l.author = not_a_point; }, "not a device key"},
      {"base32 with spare bits set", [&](Line& l) { l.author = b32.substr(0, 51) + "B"; }, "not a device key"},
      {"upper-case sig", [&](Line& l) { l.sig = upper_sig; }, "invalid symbol at 0"},
      {"odd sig", [](Line& l) { l.sig.pop_back(); }, "invalid length at 126"},
      {"65-byte sig", [](Line& l) { l.sig += "00"; }, "bad signature length"},
      {"another line's sig", [&](Line& l) { l.sig = other.sig; }, "the signature doesn't match"},
      {"one body character", [](Line& l) { l.body["name"] = "Trim"; }, "the signature doesn't match"},
      {"at", [](Line& l) { ++l.at; }, "the signature doesn't match"},
      {"a prev", [](Line& l) { l.prev = std::string(64, 'a'); }, "the signature doesn't match"},
      {"v 2 re-signed", [](Line& l) { l.v = 2; l = signed_by(kA, l); }, ""},
      {"base32 author, upper case", [&](Line& l) { l.author = b32; l = signed_by(kA, l); }, ""},
      {"base32 author, lower case",
       [&](Line& l) { l.author = support::ascii_lower(b32); l = signed_by(kA, l); }, ""},
  };
  for (const auto& c : cases) {
    Line l = start;
    c.change(l);
    auto checked = l.check_sig();
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked) << c.name;
      // Only the top message is compared; the cause beneath a mismatch is counted after the loop.
      EXPECT_EQ(checked.error().message(), c.error) << c.name;
    }
  }
  // A mismatch carries the verifier's reason beneath it.
  Line forged = start;
  // A well-formed signature by the same key over other fields, so the line gets past every check
  // before the verifier.
  forged.sig = other.sig;
  EXPECT_EQ(forged.check_sig().error().causes().size(), 1u);
}

TEST(LineSig, IdFollowsUnsignedFormAndSigText) {
  Line start = start_fixture();
  Line changed = start;
  // The sig is left as it was, so the new id comes from the unsigned form alone.
  changed.body["name"] = "Trip!";
  EXPECT_NE(changed.unsigned_form(), start.unsigned_form());
  EXPECT_NE(changed.id(), start.id());
  Line resigned = signed_by(kB, start);  // same fields, another sig text
  // With the author set to the start line's, the unsigned forms match and only the sig can make
  // the ids differ.
  resigned.author = start.author;
  EXPECT_EQ(resigned.unsigned_form(), start.unsigned_form());
  EXPECT_NE(resigned.id(), start.id());
  EXPECT_EQ(start.id().size(), 64u);
}

TEST(LineText, ShortForm) {
  EXPECT_EQ(short_form("0123456789abcdef"), "01234567");
  EXPECT_EQ(short_form("abc"), "abc");
  EXPECT_EQ(short_form(""), "");
  // The eighth byte starts inside "é": the cut steps back to its start.
  EXPECT_EQ(short_form("abcdefg\xc3\xa9z"), "abcdefg");
}

// Seeded mutations of a good line and a good talk file: the readers refuse
// or accept without crashing, and whatever they accept writes back to bytes
// that read as the same value.
TEST(LineRead, MutatedInputNeverCrashes) {
  Line start = start_fixture();
  Talk talk;
  talk.id = start.id();
  talk.feeds[start.author] = {start, say_fixture(start)};
  const std::string line_text = start.to_json(), talk_text = talk.to_json();
  for (std::uint64_t seed = 1; seed <= 1000; ++seed) {
    qiv_p2p_base::testing::Mutator mutate(seed);
    std::string bad_line = mutate(line_text);
    if (auto l = Line::from_json(bad_line)) {
      (void)l->check_sig();
      Talk copy = talk;
      // A refused insert counts as not merged. A mutation that leaves the line's meaning unchanged
      // gives a line the talk already holds, so that must not report a merge either. Each try
      // works on its own copy, so an insert can't affect later seeds.
      if (copy.insert(*l).value_or(false)) ADD_FAILURE() << "a changed line was merged: " << bad_line;
      auto again = Line::from_json(l->to_json());
      ASSERT_TRUE(again) << bad_line;
      // Equal ids show that both the unsigned form and the sig text came through the round trip
      // unchanged.
      EXPECT_EQ(again->id(), l->id());
    }
    std::string bad_talk = mutate(talk_text);
    if (auto t = Talk::from_json(bad_talk)) {
      (void)t->said();
      (void)t->members();
      auto again = Talk::from_json(t->to_json());
      ASSERT_TRUE(again) << bad_talk;
      // The second writing must equal the first, even where the mutated text itself was spelled
      // differently.
      EXPECT_EQ(again->to_json(), t->to_json());
    }
  }
}

}  // namespace
}  // namespace qiv_p2p_talk
