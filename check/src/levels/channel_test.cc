#include "levels/channel.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "facts/testing/env.h"
#include "levels/builtin.h"
#include "sums/sums.h"
#include "support/base64.h"
#include "support/crypto/ed25519.h"

namespace level {
namespace {

namespace fs = std::filesystem;
using facts::testing::EnvVar;
using facts::testing::TempDir;

constexpr std::string_view kMac = "os-beside-macos";
// The member name under `files` in the signed list. The loader looks up exactly this path; a list
// naming another one counts as carrying no level.
const std::string kMacPath = "content/levels/os-beside-macos.json";

// Replaces the whole file. The stream is a temporary, so it is flushed and closed before the
// function returns and a `load` right after sees all the bytes.
void write(const fs::path& path, std::string_view bytes) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}

// A missing file reads as an empty string, which `curl_calls` depends on when no curl has run.
std::string read(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A level the loader must prefer to the built-in one: the version sorts after it as text, and the
// changed title shows which of the two came back.
facts::Json newer_mac() {
  facts::Json level = builtin(kMac);
  level["version"] = "2026.12.01";
  level["title"] = "Brannoc OS beside macOS, newer words";
  return level;
}

// A channel served from a folder by the stand-in curl, signed with a key
// made for the test, and a product folder for the kept copy.
class Channel : public ::testing::Test {
 public:
  Channel()
      : tools_("QIV_CHECK_TOOLS", QIV_LEVELS_TESTING),
        log_("QIV_TEST_CURL_LOG", (dir_.path() / "curl.log").string()) {
    // The seed has to be filled before the public key is derived from it; `sign` uses the same
    // seed later, so the lists it signs verify under `key_base64`.
    support::random_bytes(seed_);
    settings_.base = (dir_.path() / "served/").string();
    settings_.key_base64 = support::base64_encode(support::ed25519_public_of(seed_));
    settings_.product = dir_.path() / "Brannoc";
  }

  fs::path served(std::string_view name) const { return dir_.path() / "served" / name; }
  fs::path kept() const { return dir_.path() / "Brannoc/level/os-beside-macos.json"; }

  std::string sign(std::string_view list) const {
    return support::base64_encode(support::ed25519_sign(seed_, support::as_bytes(list)));
  }

  // Publishes `level_bytes` under its digest, listed as `listed` (its own
  // digest when empty), in a signed list.
  void publish(std::string_view level_bytes, std::string listed = "") {
    if (listed.empty()) listed = qiv_sums::sha256(level_bytes);
    write(served("files/" + qiv_sums::sha256(level_bytes)), level_bytes);
    publish_list(facts::Json{{"label", "alpha 7"}, {"files", {{kMacPath, listed}}}}.dump());
  }
  // Signs whatever bytes it is given, JSON or not, so that a test can get past the signature and
  // reach the checks behind it.
  void publish_list(std::string_view list) {
    write(served("channel.json"), list);
    write(served("channel.json.sig"), sign(list) + "\n");
  }

  // One entry per curl start, holding its arguments, in the order of the calls. No log file gives
  // an empty list.
  std::vector<std::string> curl_calls() const {
    std::vector<std::string> calls;
    std::istringstream in(read(dir_.path() / "curl.log"));
    for (std::string line; std::getline(in, line);) calls.push_back(line);
    return calls;
  }

  // Must stay ahead of `log_`: members are built in the order of declaration, and the log's path
  // is taken from this folder.
  TempDir dir_;
  EnvVar tools_;
  EnvVar log_;
  support::Ed25519Seed seed_;
  Settings settings_;
};

TEST_F(Channel, ASignedNewerLevelIsTakenAndKept) {
  publish(newer_mac().dump());
  const auto level = load(kMac, settings_);
  EXPECT_EQ(level["read_from"], "the live UI channel (alpha 7), signed");
  EXPECT_EQ(level["title"], "Brannoc OS beside macOS, newer words");
  // Order and number both matter: the list, its signature, and only then the level file, under the
  // digest that the signed list gives.
  EXPECT_EQ(curl_calls(), (std::vector<std::string>{
                              "-fsSL --max-time 20 --url " + settings_.base + "channel.json",
                              "-fsSL --max-time 20 --url " + settings_.base + "channel.json.sig",
                              "-fsSL --max-time 20 --url " + settings_.base + "files/" + qiv_sums::sha256(newer_mac().dump()),
                          }));
  // The kept copy: pretty, sorted, no final newline, no read_from.
  EXPECT_EQ(read(kept()), newer_mac().dump(2));

  // Within ten minutes the kept copy answers without a look at the channel.
  fs::remove(dir_.path() / "curl.log");
  EXPECT_EQ(load(kMac, settings_)["read_from"], "the live UI channel (kept, under ten minutes old)");
  // The log was deleted before the second load, so an empty list proves that this load started no
  // curl.
  EXPECT_TRUE(curl_calls().empty());
}

// The published body is the built-in level itself, so the versions tie, and a tie is accepted. The
// label is the number 7, not a text, and so reads as empty between the parentheses.
TEST_F(Channel, EqualVersionIsAcceptedAndMissingLabelReadsEmpty) {
  const std::string body = builtin(kMac).dump();
  write(served("files/" + qiv_sums::sha256(body)), body);
  publish_list(facts::Json{{"label", 7}, {"files", {{kMacPath, qiv_sums::sha256(body)}}}}.dump());
  EXPECT_EQ(load(kMac, settings_)["read_from"], "the live UI channel (), signed");
}

// Whatever goes wrong, the result must be the untouched built-in level, a note naming the reason,
// and no kept copy.
TEST_F(Channel, EveryRefusalFallsBackToTheBuiltInLevelWithItsNote) {
  struct Case {
    std::string name;
    std::function<void(Channel&)> serve;
    std::string note;  // a prefix of the note
  };
  const std::string body = newer_mac().dump();
  const std::string digest = qiv_sums::sha256(body);
  // Takes any JSON value for `files`, so a case can also pass an array where an object is
  // expected.
  const auto list_with = [](facts::Json files) { return facts::Json{{"label", "x"}, {"files", files}}.dump(); };
  // The cases follow the loader's path from fetching the list to comparing versions. The oversized
  // list is 5 MiB of spaces, above the 4 MiB that `fetch` allows, so it fails as a download and
  // its signature never comes into play.
  const Case cases[] = {
      {"no list", [](Channel&) {}, settings_.base + "channel.json: curl: (22) The requested URL returned error: 404"},
      {"no signature",
       [&](Channel& c) { write(c.served("channel.json"), list_with({{kMacPath, digest}})); },
       settings_.base + "channel.json.sig: curl: (22)"},
      {"signed by another key",
       [&](Channel& c) {
         // The new signature is well formed and covers the very bytes being served; only the key
         // behind it differs.
         c.publish(body);
         support::Ed25519Seed other{};
         write(c.served("channel.json.sig"),
               support::base64_encode(support::ed25519_sign(other, support::as_bytes(read(c.served("channel.json"))))));
       },
       "the channel's list doesn't match our key"},
      {"list changed after signing",
       [&](Channel& c) {
         // The extra space leaves the JSON value as it was, so the refusal shows that the
         // signature covers the raw bytes and not the parsed list.
         c.publish(body);
         write(c.served("channel.json"), read(c.served("channel.json")) + " ");
       },
       "the channel's list doesn't match our key"},
      {"signature of 63 bytes",
       [&](Channel& c) {
         c.publish(body);
         // 64 bytes make 88 Base64 characters (22 groups of 4), so the cut drops just the newline
         // that `publish_list` adds. The shortened signature is still proper Base64, and only its
         // length is wrong.
         auto sig = support::base64_decode(read(c.served("channel.json.sig")).substr(0, 88)).value();
         sig.pop_back();
         write(c.served("channel.json.sig"), support::base64_encode(sig));
       },
       "the channel's list doesn't match our key"},
      {"signature of 65 bytes",
       [&](Channel& c) {
         c.publish(body);
         auto sig = support::base64_decode(read(c.served("channel.json.sig")).substr(0, 88)).value();
         // The first 64 bytes remain a valid signature, so a check that ignored surplus bytes
         // would accept this one.
         sig.push_back(0);
         write(c.served("channel.json.sig"), support::base64_encode(sig));
       },
       "the channel's list doesn't match our key"},
      {"signature not Base64",
       [&](Channel& c) {
         c.publish(body);
         write(c.served("channel.json.sig"), "\xff\xfe");
       },
       "the channel's list doesn't match our key"},
      {"list larger than any list", [](Channel& c) { write(c.served("channel.json"), std::string(5u << 20, ' ')); },
       settings_.base + "channel.json: too much output"},
      {"list not JSON", [](Channel& c) { c.publish_list("{\"files\":"); }, "the channel's list isn't JSON: [json.exception.parse_error"},
      {"level not listed", [&](Channel& c) { c.publish_list(list_with({{"content/levels/other.json", digest}})); },
       "the channel carries no level file"},
      {"level listed as a number", [&](Channel& c) { c.publish_list(list_with({{kMacPath, 7}})); },
       "the channel carries no level file"},
      {"files not an object", [&](Channel& c) { c.publish_list(list_with(facts::Json::array({digest}))); },
       "the channel carries no level file"},
      {"listed file missing", [&](Channel& c) { c.publish_list(list_with({{kMacPath, std::string(64, 'a')}})); },
       settings_.base + "files/" + std::string(64, 'a') + ": curl: (22)"},
      {"digest in upper case",
       [&](Channel& c) {
         std::string upper = digest;
         for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
         // The file is served under the upper-case name too, so the download succeeds and the
         // refusal comes from comparing the digest texts, where case counts.
         write(c.served("files/" + upper), body);
         c.publish_list(list_with({{kMacPath, upper}}));
       },
       "the level file doesn't match the signed list"},
      {"file changed after listing",
       [&](Channel& c) {
         c.publish(body);
         // Still valid JSON with the right id and a newer version; nothing but the digest gives
         // the change away.
         write(c.served("files/" + digest), body + " ");
       },
       "the level file doesn't match the signed list"},
      {"level not JSON", [](Channel& c) { c.publish("{\"id\":"); }, "the level file isn't JSON: [json.exception.parse_error"},
      {"another level",
       [](Channel& c) {
         auto other = builtin("os-beside-windows");
         // The version is newer than the built-in one, so the id is the only ground for refusing
         // this level.
         other["version"] = "2027.01.01";
         c.publish(other.dump());
       },
       "the channel's level is another level"},
      {"older level",
       [](Channel& c) {
         auto old = builtin(kMac);
         // As text this is a proper prefix of "2026.11.25", which the test of kept copies below
         // already treats as too old, so it sorts before the built-in version.
         old["version"] = "2026.11.2";
         c.publish(old.dump());
       },
       "the channel's level is older than the built-in one"},
  };
  for (const auto& c : cases) {
    // Without this, a signature or level file left by the case before could satisfy the next one.
    fs::remove_all(dir_.path() / "served");
    c.serve(*this);
    const auto level = load(kMac, settings_);
    // Only the start is compared, because the texts of curl and the JSON reader may run on after
    // it. The closing parenthesis is checked separately below.
    const std::string prefix = "built into qiv-check 0.3.0 (" + c.note;
    EXPECT_EQ(level["read_from"].get<std::string>().substr(0, prefix.size()), prefix) << c.name << ": " << level["read_from"];
    EXPECT_EQ(level["read_from"].get<std::string>().back(), ')') << c.name;
    auto without = level;
    without.erase("read_from");
    EXPECT_EQ(without, builtin(kMac)) << c.name;
    // Checked in every round because the cases share one product folder: a copy kept by one case
    // could answer for the next.
    EXPECT_FALSE(fs::exists(kept())) << c.name << ": an unverified level was kept";
  }
}

TEST_F(Channel, SignatureWithWhiteSpaceAroundItVerifies) {
  publish(newer_mac().dump());
  // The list is read back from disk so that the signature covers exactly the served bytes; only
  // the white space around it is new.
  write(served("channel.json.sig"), "  \r\n" + sign(read(served("channel.json"))) + "\r\n\n");
  EXPECT_EQ(load(kMac, settings_)["read_from"], "the live UI channel (alpha 7), signed");
}

TEST_F(Channel, KeptCopyFreshnessAndFallback) {
  publish(newer_mac().dump());
  ASSERT_EQ(load(kMac, settings_)["read_from"], "the live UI channel (alpha 7), signed");
  // From here on each fetch ends in a 404, so the newer title can only come from the kept copy.
  fs::remove_all(dir_.path() / "served");
  // All ages count from this one moment, so the 600 s copy is at least 600 s old by the time
  // `load` looks at it.
  const auto now = fs::file_time_type::clock::now();
  struct Case {
    std::chrono::seconds age;
    bool fetches;
  };
  // The limit is exclusive: 599 s is still fresh, 600 s is not. An age of -60 s is a file time in
  // the future, which must not count as fresh, or a wrong clock could hold off the channel for a
  // long time.
  for (const auto& c : {Case{std::chrono::seconds(599), false}, Case{std::chrono::seconds(600), true},
                        Case{std::chrono::seconds(-60), true}}) {
    fs::remove(dir_.path() / "curl.log");
    fs::last_write_time(kept(), now - c.age);
    const auto level = load(kMac, settings_);
    EXPECT_EQ(level["title"], "Brannoc OS beside macOS, newer words") << c.age.count();
    EXPECT_EQ(!curl_calls().empty(), c.fetches) << c.age.count();
    if (c.fetches) {
      EXPECT_EQ(level["read_from"], "the live UI channel, kept from an earlier look (" + settings_.base +
                                        "channel.json: curl: (22) The requested URL returned error: 404)");
    }
  }
}

TEST_F(Channel, KeptCopiesThatAreOlderOrAnotherLevelOrBrokenAreIgnored) {
  // With the channel out of play, a refused kept copy leaves only the built-in level.
  settings_.offline = true;
  auto old = builtin(kMac);
  old["version"] = "2026.11.25";
  auto other = builtin("os-beside-windows");
  // A version far ahead, so this copy can be turned down only for its id.
  other["version"] = "2099.01.01";
  for (const std::string& text : {old.dump(2), other.dump(2), std::string("{\"id\":")}) {
    // Each copy has just been written, so age cannot be why it is ignored.
    write(kept(), text);
    EXPECT_EQ(load(kMac, settings_)["read_from"], "built into qiv-check 0.3.0 (not looked for ($QIV_LEVEL_OFFLINE))");
  }
}

TEST_F(Channel, OfflineSwitchStartsNoCurlAndStillUsesAKeptCopy) {
  settings_.offline = true;
  EXPECT_EQ(load(kMac, settings_)["read_from"], "built into qiv-check 0.3.0 (not looked for ($QIV_LEVEL_OFFLINE))");
  write(kept(), newer_mac().dump(2));
  // An hour is past the ten minutes of freshness, so `load` would turn to the channel here if the
  // switch did not stop it.
  fs::last_write_time(kept(), fs::file_time_type::clock::now() - std::chrono::hours(1));
  const auto level = load(kMac, settings_);
  EXPECT_EQ(level["read_from"], "the live UI channel, kept from an earlier look (not looked for ($QIV_LEVEL_OFFLINE))");
  EXPECT_EQ(level["version"], "2026.12.01");
  EXPECT_TRUE(curl_calls().empty());
}

TEST_F(Channel, BaseWithoutFinalSlashGetsOne) {
  publish(newer_mac().dump());
  // Takes off the slash set by the fixture. Joined as it stands, the address would end in
  // "servedchannel.json" and nothing would be found.
  settings_.base.pop_back();
  EXPECT_EQ(load(kMac, settings_)["read_from"], "the live UI channel (alpha 7), signed");
}

TEST_F(Channel, WithoutAProductFolderNothingIsKeptButTheChannelIsRead) {
  publish(newer_mac().dump());
  settings_.product.reset();
  EXPECT_EQ(load(kMac, settings_)["read_from"], "the live UI channel (alpha 7), signed");
  EXPECT_FALSE(fs::exists(dir_.path() / "Brannoc"));
}

TEST_F(Channel, AnUnwritableProductFolderStillGivesTheChannelLevel) {
  publish(newer_mac().dump());
  // A plain file in the folder's place makes creating the folder fail even for root, which
  // permission bits would not do.
  write(dir_.path() / "Brannoc/level", "a file where the folder goes");
  EXPECT_EQ(load(kMac, settings_)["read_from"], "the live UI channel (alpha 7), signed");
}

TEST_F(Channel, MissingCurlIsSaid) {
  TempDir empty;
  // Points the tool lookup at an empty folder. The failure is then a system error, which `fetch`
  // reports without the URL.
  EnvVar tools("QIV_CHECK_TOOLS", empty.path().string());
  const auto note = load(kMac, settings_)["read_from"].get<std::string>();
  EXPECT_TRUE(note.starts_with("built into qiv-check 0.3.0 (curl didn't run: No such file")) << note;
}

TEST_F(Channel, LoadsTheWindowsLevelForOtherIds) {
  settings_.offline = true;
  EXPECT_EQ(load("anything", settings_)["id"], "os-beside-windows");
}

TEST(ChannelSignature, BuiltInKeyIsAValidPointAndRefusesForeignSignatures) {
  const auto key = support::base64_decode(kBuiltinKey).value();
  // Has to stop the test on failure, because the span below reads 32 bytes from the key whatever
  // its real size.
  ASSERT_EQ(key.size(), 32u);
  EXPECT_TRUE(support::is_curve_point(std::span<const std::uint8_t, 32>(key.data(), 32)));
  support::Ed25519Seed seed{};
  const std::string list = "{}";
  EXPECT_FALSE(list_signed(list, support::base64_encode(support::ed25519_sign(seed, support::as_bytes(list))), kBuiltinKey));
}

TEST(ChannelSignature, SmallOrderKeysAndNonCanonicalSignaturesAreRefused) {
  support::Ed25519Seed seed{};
  seed[0] = 1;
  const std::string list = "{\"files\":{}}";
  auto sig = support::ed25519_sign(seed, support::as_bytes(list));
  const auto key = support::base64_encode(support::ed25519_public_of(seed));
  // The baseline: this signature and key are good as they are, so the refusals below come from the
  // changes made to them.
  ASSERT_TRUE(list_signed(list, support::base64_encode(sig), key));
  // The identity point as key (small order), with an all-zero signature.
  support::Bytes identity(32, 0);
  // With the identity point as key, the message drops out of the verification equation and one
  // signature could fit every message, so a strict check refuses the key itself.
  identity[0] = 1;
  EXPECT_FALSE(list_signed(list, support::base64_encode(support::Bytes(64, 0)), support::base64_encode(identity)));
  // S + L: the same signature in a non-canonical form.
  static const std::uint8_t kL[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                      0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
  // S is the second half of the signature, lowest byte first, so the sum runs upward with a carry:
  // 0xff + 0xed = 0x1ec stores 0xec and carries 1. S is below L, so the result still fits in 32
  // bytes.
  unsigned carry = 0;
  for (int i = 0; i < 32; ++i) {
    const unsigned sum = sig[32 + i] + kL[i] + carry;
    sig[32 + i] = static_cast<std::uint8_t>(sum);
    carry = sum >> 8;
  }
  EXPECT_FALSE(list_signed(list, support::base64_encode(sig), key));
  // The first 40 characters hold 30 key bytes and the new ending adds two zero bytes, so the key
  // still decodes to 32 bytes but is a different one. The signature is made afresh because `sig`
  // was changed above.
  EXPECT_FALSE(list_signed(list, support::base64_encode(support::ed25519_sign(seed, support::as_bytes(list))),
                           key.substr(0, 40) + "AAA="));
}

TEST(ChannelSettings, FromTheEnvironment) {
  TempDir dir;
  EnvVar data("XDG_DATA_HOME", dir.path().string());
  {
    // Set but empty counts the same as not set.
    EnvVar base("QIV_UI_CHANNEL", "");
    EnvVar offline("QIV_LEVEL_OFFLINE", "1");
    const auto s = Settings::from_environment();
    EXPECT_EQ(s.base, kBuiltinBase);
    EXPECT_EQ(s.key_base64, kBuiltinKey);
    EXPECT_TRUE(s.offline);
    EXPECT_EQ(s.product, dir.path() / "Brannoc");
  }
  // Only the exact text "1" switches the channel off; white space is not trimmed.
  for (const char* value : {"true", "0", " 1", ""}) {
    EnvVar offline("QIV_LEVEL_OFFLINE", value);
    EXPECT_FALSE(Settings::from_environment().offline) << value;
  }
  EnvVar base("QIV_UI_CHANNEL", "https://mirror.example/ui");
  // The missing final slash is left alone here; it is `load` that adds one.
  EXPECT_EQ(Settings::from_environment().base, "https://mirror.example/ui");
  EnvVar bad("QIV_UI_CHANNEL", "https://\xff/");
  // Text that is not UTF-8 gives the built-in base.
  EXPECT_EQ(Settings::from_environment().base, kBuiltinBase);
  EXPECT_TRUE(kBuiltinBase.starts_with("https://") && kBuiltinBase.ends_with("/alpha/ui/"));
}

// The process-wide levels load once per id, also when first asked for from
// several threads at a time.
TEST(ChannelGet, LoadsOncePerLevelAndHandsOutCopies) {
  // `get` keeps its first result for the life of the process, so the environment must be in place
  // before the first call for each level, and no earlier test in this process may call `get`.
  TempDir dir;
  EnvVar data("XDG_DATA_HOME", dir.path().string());
  EnvVar tools("QIV_CHECK_TOOLS", QIV_LEVELS_TESTING);
  EnvVar log("QIV_TEST_CURL_LOG", (dir.path() / "curl.log").string());
  EnvVar base("QIV_UI_CHANNEL", (dir.path() / "served").string());
  EnvVar offline("QIV_LEVEL_OFFLINE", std::nullopt);
  std::vector<std::thread> threads;
  // Sized before the threads start and never resized, so each thread writes to its own element
  // without a lock.
  std::vector<facts::Json> got(4);
  for (std::size_t i = 0; i < got.size(); ++i) {
    threads.emplace_back([&got, i] { got[i] = get(kMac); });
  }
  for (auto& t : threads) t.join();
  auto again = get(kMac);
  for (const auto& g : got) EXPECT_EQ(g, again);
  again["title"] = "changed by the caller";
  // The edit above touched only the caller's copy; the stored level must not change with it.
  EXPECT_NE(get(kMac)["title"], "changed by the caller");
  EXPECT_EQ(get(kMac)["read_from"], "built into qiv-check 0.3.0 (" + (dir.path() / "served").string() +
                                        "/channel.json: curl: (22) The requested URL returned error: 404)");
  EXPECT_EQ(get("")["id"], "os-beside-windows");
  // These ids and the empty one share a single stored level, so they add just one load to the
  // count below.
  EXPECT_EQ(get("os-beside-windows"), get("other"));

  std::ifstream in(dir.path() / "curl.log");
  int calls = 0;
  for (std::string line; std::getline(in, line);) ++calls;
  EXPECT_EQ(calls, 2);  // one channel.json per level
}

}  // namespace
}  // namespace level

namespace level {
namespace {

// A list signed by OpenSSL's own tool verifies, so the channel's signer
// needs nothing of ours.
TEST(ChannelSignature, OpenSslSignedListVerifies) {
  facts::testing::TempDir dir;
  const auto p = [&](const char* name) { return (dir.path() / name).string(); };
  write(p("channel.json"), R"({"files":{},"label":"from openssl"})");
  const std::string script =
      "cd '" + dir.path().string() + "' && openssl genpkey -algorithm ed25519 -out k.pem 2>/dev/null"
      " && openssl pkey -in k.pem -pubout -outform DER | tail -c 32 | openssl base64 -A > pub.txt"
      " && openssl pkeyutl -sign -inkey k.pem -rawin -in channel.json | openssl base64 -A > sig.txt";
  // The DER form of the public key ends in the 32 raw key bytes, hence `tail -c 32`, and `-rawin`
  // signs the message itself. Where openssl is absent or lacks these options, the test is skipped,
  // not failed.
  if (std::system(script.c_str()) != 0) GTEST_SKIP() << "openssl could not sign";
  const std::string list = read(p("channel.json"));
  const std::string sig = read(p("sig.txt"));
  const std::string key = read(p("pub.txt"));
  EXPECT_TRUE(list_signed(list, sig, key));
  // White space is forgiven around the signature but not in the list, where one more newline makes
  // it a different message.
  EXPECT_FALSE(list_signed(list + "\n", sig, key));
}

}  // namespace
}  // namespace level
