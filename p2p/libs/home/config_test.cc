/*
 * Exercises the configuration module through its public functions: parsing, route lookup, reach,
 * and the two helpers that work from a file's location. The parse tests go from a full reading
 * through exact error texts to cut and randomly damaged input. The lookup and reach tests parse a
 * small configuration first and then ask it questions, so they depend on parsing being right. Only
 * the checkout tests touch the disk, each in a temporary tree of its own.
 */
#include "home/config.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

namespace qiv_home::config {
namespace {

// Gives "(parsed)" for accepted text, so a case that should have been refused shows up as a plain
// mismatch and error() is not called on a result that holds a value.
std::string error_of(std::string_view text) {
  auto parsed = Config::parse(text);
  if (parsed) return "(parsed)";
  return parsed.error().to_string();
}

// Three routes together use each route member at least once, with `null` standing in for an absent
// optional.
TEST(ConfigParse, ReadsEveryMember) {
  auto config = Config::parse(R"({
    "names": ["Studio.", "garden"],
    "public_names": ["door.example.org"],
    "routes": [
      {"home": true, "title": "Home"},
      {"path": "/docs/", "host": "Garden", "folder": "site/docs", "title": null, "open": true,
       "list": true, "reach": "world"},
      {"path": "/app/", "port": 8080, "reach": null, "host": null}
    ]
  })");
  // What is streamed into the assertion is evaluated only when it fails, so error() is not reached
  // on success.
  ASSERT_TRUE(config) << config.error().to_string();
  // Names come back as written: neither the trailing dot nor the capital is changed by parsing.
  EXPECT_EQ(config->names, (std::vector<std::string>{"Studio.", "garden"}));
  EXPECT_EQ(config->public_names, (std::vector<std::string>{"door.example.org"}));
  // Asserted, not just expected, because the lines below index the routes.
  ASSERT_EQ(config->routes.size(), 3u);
  const Route& home = config->routes[0];
  // This route gives no path, so "/" is the default.
  EXPECT_EQ(home.path, "/");
  EXPECT_TRUE(home.home);
  EXPECT_EQ(home.title, "Home");
  const Route& docs = config->routes[1];
  EXPECT_EQ(docs.host, "Garden");
  EXPECT_EQ(docs.folder, "site/docs");
  EXPECT_FALSE(docs.title);
  EXPECT_TRUE(docs.open && docs.list);
  EXPECT_EQ(docs.reach, Reach::World);
  const Route& app = config->routes[2];
  EXPECT_EQ(app.port, 8080);
  // A `null` reach stays unset here; the fallback comes from effective_reach().
  EXPECT_FALSE(app.reach || app.host || app.home || app.open || app.list);
}

TEST(ConfigParse, EmptyRoutesAndEdgeValues) {
  // Whitespace is allowed on both sides of the object, and an empty list satisfies the required
  // `routes`.
  auto empty = Config::parse(" {\"routes\": []}\n\t");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->routes.empty() && empty->names.empty() && empty->public_names.empty());

  // Two dots are refused only as a whole path segment, so `a/..b` and `..a/b` pass, as do an empty
  // folder and a trailing slash.
  for (std::string_view folder : {"", ".", "a/..b", "..a/b", "a/b/"}) {
    auto ok = Config::parse(R"({"routes": [{"folder": ")" + std::string(folder) + "\"}]}");
    EXPECT_TRUE(ok) << folder << ": " << ok.error().to_string();
  }
  // Both ends of the port range are accepted, zero included.
  for (std::string_view port : {"0", "65535"}) {
    auto ok = Config::parse(R"({"routes": [{"port": )" + std::string(port) + "}]}");
    EXPECT_TRUE(ok) << port;
  }
  // The raw literal leaves the backslashes in place, so it is the reader that decodes them. Hex
  // digits count in either case, and `\/` is just a slash.
  auto escaped = Config::parse(R"({"routes": [{"path": "/\u00e9t\u00E9/", "folder": "x\/y"}]})");
  ASSERT_TRUE(escaped);
  // U+00E9 is the two bytes C3 A9. A C++ `\x` escape runs on as long as hex digits follow; the `t`
  // and the `/` end it here.
  EXPECT_EQ(escaped->routes[0].path, "/\xC3\xA9t\xC3\xA9/");
  EXPECT_EQ(escaped->routes[0].folder, "x/y");
}

// Each text is well-formed JSON of the right shape that breaks a rule on a value or between
// members. Whole messages are compared, so a change of wording has to be made here as well.
TEST(ConfigParse, RuleRefusalsCarryTheirExactTexts) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"({"routes": [{"path": "/docs", "home": true}]})",
       R"(home.json: route 1: "path" must start and end with "/" (got "/docs"))"},
      {R"({"routes": [{"home": true}, {"path": "", "home": true}]})",
       R"(home.json: route 2: "path" must start and end with "/" (got ""))"},
      {R"({"routes": [{"path": "docs/", "home": true}]})",
       R"(home.json: route 1: "path" must start and end with "/" (got "docs/"))"},
      {R"({"routes": [{"path": "a\"b\\\n"}]})",
       R"(home.json: route 1: "path" must start and end with "/" (got "a\"b\\\n"))"},
      {R"({"routes": [{"home": true, "port": 8080, "reach": "world"}]})",
       R"(home.json: route 1 (/): give exactly one of "home", "folder" or "port")"},
      {R"({"routes": [{"path": "/x/"}]})",
       R"(home.json: route 1 (/x/): give exactly one of "home", "folder" or "port")"},
      {R"({"routes": [{"home": false, "folder": "a", "port": 1}]})",
       R"(home.json: route 1 (/): give exactly one of "home", "folder" or "port")"},
      {R"({"routes": [{"home": true, "reach": "world"}]})",
       R"(home.json: route 1 (/): the home page lists the house's things: never "reach": "world")"},
      {R"({"routes": [{"path": "/app/", "port": 3000, "reach": "world"}]})",
       R"(home.json: route 1 (/app/): another program's pages: never "reach": "world")"},
      {R"({"routes": [{"folder": "../x"}]})",
       R"(home.json: route 1: "folder" stays inside the checkout (got "../x"))"},
      {R"({"routes": [{"folder": "a/../b"}]})",
       R"(home.json: route 1: "folder" stays inside the checkout (got "a/../b"))"},
      {R"({"routes": [{"folder": "a\\..\\b"}]})",
       R"(home.json: route 1: "folder" stays inside the checkout (got "a\\..\\b"))"},
      {R"({"routes": [{"folder": "a/.."}]})",
       R"(home.json: route 1: "folder" stays inside the checkout (got "a/.."))"},
      {R"({"routes": [{"folder": "/srv"}]})",
       R"(home.json: route 1: "folder" stays inside the checkout (got "/srv"))"},
      // A NUL would cut the folder short where the system reads it.
      {R"({"routes": [{"folder": "site\u0000"}]})",
       R"(home.json: route 1: "folder" holds a control character (got "site\0"))"},
      {R"({"routes": [{"folder": "a\nb"}]})",
       R"(home.json: route 1: "folder" holds a control character (got "a\nb"))"},
      {R"({"routes": [{"path": "/a\u0000/", "home": true}]})",
       R"(home.json: route 1: "path" holds a control character (got "/a\0/"))"},
      {R"({"routes": [{"host": "garden\u007f", "home": true}]})",
       R"(home.json: route 1: "host" holds a control character (got "garden\u{7f}"))"},
      {R"({"routes": [{"host": "a\u0085b", "folder": "x"}]})",
       R"(home.json: route 1: "host" holds a control character (got "a\u{85}b"))"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
  // A world folder is fine: only the home page and other programs stay in.
  EXPECT_TRUE(Config::parse(R"({"routes": [{"folder": "pub", "reach": "world"}]})"));
}

// Covers faults of syntax, type and member name, which stop the reading before any rule between
// members is tested.
TEST(ConfigParse, ReaderRefusalsNameTheFaultAndItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  // Columns can be checked by counting bytes: in `{"routes": null}` the brace is 1, the key 2 to
  // 9, the colon 10, the space 11, so the value is at 12. Type faults point at the value, unknown
  // and repeated members at the key's opening quote, and a missing member at the object's brace.
  // Cases that need a real newline, tab or stray byte use ordinary literals, since a raw one would
  // pass the escape on as text.
  const Case cases[] = {
      {"", "home.json: EOF while parsing a value at line 1 column 1"},
      {"{}", "home.json: missing field `routes` at line 1 column 1"},
      {"[]",
       "home.json: invalid type: sequence, expected a home door configuration at line 1 column 1"},
      {R"({"routes": null})",
       "home.json: invalid type: null, expected a list of routes at line 1 column 12"},
      {"{\"routes\": [],\n \"names\": null}",
       "home.json: invalid type: null, expected a list of strings at line 2 column 11"},
      {R"({"routes": [], "public_names": [1]})",
       "home.json: invalid type: number, expected a string at line 1 column 33"},
      {"{\"routes\": [\n  {\"path\": null}]}",
       "home.json: invalid type: null, expected a string at line 2 column 12"},
      {R"({"routes": [{"home": null}]})",
       "home.json: invalid type: null, expected a boolean at line 1 column 22"},
      {R"({"routes": [{"open": "yes"}]})",
       "home.json: invalid type: string, expected a boolean at line 1 column 22"},
      {R"({"routes": [{"Path": "/"}]})",
       "home.json: unknown field `Path`, expected one of `path`, `host`, `home`, `folder`, `port`, "
       "`title`, "
       "`open`, `list`, `reach` at line 1 column 14"},
      {R"({"routes": [], "extra": 1})",
       "home.json: unknown field `extra`, expected one of `names`, `public_names`, `routes` at "
       "line 1 column 16"},
      {R"({"routes": [{"home": true, "title": "a", "title": "b"}]})",
       "home.json: duplicate field `title` at line 1 column 42"},
      {R"({"routes": [], "routes": []})",
       "home.json: duplicate field `routes` at line 1 column 16"},
      {R"({"routes": [{"port": 65536}]})",
       "home.json: invalid value: integer `65536`, expected a port number from 0 to 65535 at line "
       "1 column 22"},
      {R"({"routes": [{"port": -1}]})",
       "home.json: invalid value: integer `-1`, expected a port number from 0 to 65535 at line 1 "
       "column 22"},
      {R"({"routes": [{"port": 99999999999999999999}]})",
       "home.json: invalid value: integer `99999999999999999999`, expected a port number from 0 to "
       "65535 at line 1 "
       "column 22"},
      {R"({"routes": [{"port": 80.5}]})",
       "home.json: invalid type: floating point `80.5`, expected a port number at line 1 column "
       "22"},
      {R"({"routes": [{"port": "80"}]})",
       "home.json: invalid type: string, expected a port number at line 1 column 22"},
      {R"({"routes": [{"port": 08}]})", "home.json: invalid number at line 1 column 23"},
      {R"({"routes": [{"folder": "a", "reach": "everyone"}]})",
       "home.json: unknown variant `everyone`, expected one of `computer`, `own`, `house`, `world` "
       "at line 1 "
       "column 38"},
      {R"({"routes": []} x)", "home.json: trailing characters at line 1 column 16"},
      {R"({"routes": [],})", "home.json: key must be a string at line 1 column 15"},
      {R"({"routes": [{"home": true},]})",
       "home.json: invalid type: something that is not a JSON value, expected a route at line 1 "
       "column 28"},
      {R"({"routes": [)", "home.json: EOF while parsing a value at line 1 column 13"},
      {R"({"routes": [{"title": "ab)", "home.json: EOF while parsing a string at line 1 column 26"},
      {"{\"routes\": [{\"title\": \"a\tb\"}]}",
       "home.json: control character (\\u0000-\\u001F) found while parsing a string at line 1 "
       "column 25"},
      {R"({"routes": [{"title": "\ud800"}]})",
       "home.json: lone leading surrogate in hex escape at line 1 column 24"},
      {R"({"routes": [{"title": "\x"}]})", "home.json: invalid escape at line 1 column 25"},
      {"{\"routes\": [{\"title\": \"\xff\"}]}",
       "home.json: invalid unicode code point in a string at line 1 column 23"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(c.text), c.error) << c.text;
}

TEST(ConfigParse, EveryCutOfAValidFileIsRefusedCleanly) {
  const std::string text =
      R"({"names": ["a\u00e9"], "routes": [{"path": "/x/", "port": 8080, "title": "T\"", "open": false}]})";
  // If the whole text were refused, the refusals below would prove nothing.
  ASSERT_TRUE(Config::parse(text));
  for (std::size_t n = 0; n < text.size(); ++n) {
    // The view ends at `n` while the bytes behind it go on, so the reader has to stop by length
    // and not by a terminator.
    auto cut = Config::parse(std::string_view(text).substr(0, n));
    ASSERT_FALSE(cut) << n;
    EXPECT_TRUE(cut.error().to_string().starts_with("home.json: ")) << n;
  }
}

// Damages a valid text at random and accepts either outcome: a refusal must carry the usual
// prefix, and a text that still loads must keep the rules for routes.
TEST(ConfigParse, MutatedFilesNeverBreakTheReader) {
  // Holds a surrogate pair, so that an edit can break either half.
  const std::string seed =
      R"({"names": ["a"], "public_names": [], "routes": [{"path": "/x/", "port": 80},
      {"folder": "d", "host": "h", "reach": "own", "list": true, "title": "\u00e9\ud83d\ude00"}]})";
  // Made of JSON punctuation, digits and the letters of `true`, `false` and `null`, so that many
  // edits stay close to valid syntax, plus a NUL and two bytes that cannot stand alone in UTF-8.
  const char kBytes[] = "{}[]\",:\\u0123456789.-+eEtrufalsn /\x00\xff\x80";
  // A fixed seed makes each run produce the same texts, so a failure can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 20000; ++round) {
    std::string text = seed;
    for (int edits = 1 + random() % 4; edits > 0; --edits) {
      // The position may equal the size, which insert takes as an append; erasing and overwriting
      // skip that case.
      std::size_t at = random() % (text.size() + 1);
      // Minus one leaves out the terminator but keeps the NUL inside the array, where a length
      // found by strlen would stop.
      char c = kBytes[random() % (sizeof kBytes - 1)];
      switch (random() % 3) {
        case 0:
          text.insert(at, 1, c);
          break;
        case 1:
          if (at < text.size()) text.erase(at, 1);
          break;
        default:
          if (at < text.size()) text[at] = c;
          break;
      }
    }
    auto parsed = Config::parse(text);
    if (!parsed) {
      EXPECT_TRUE(parsed.error().to_string().starts_with("home.json: ")) << text;
      continue;
    }
    for (const Route& r : parsed->routes) {  // whatever loads has passed every check
      EXPECT_TRUE(r.path.starts_with('/') && r.path.ends_with('/')) << text;
      // Adds the three as 0 or 1, so a sum of 1 means exactly one target is given.
      EXPECT_EQ(int(r.home) + int(r.folder.has_value()) + int(r.port.has_value()), 1) << text;
    }
  }
}

Config parsed(std::string_view text) {
  auto config = Config::parse(text);
  // Expected, not asserted, because gtest's fatal assertions need a function that returns void.
  // After a failure the test goes on with an empty Config.
  EXPECT_TRUE(config) << config.error().to_string();
  return config ? std::move(*config) : Config{};
}

// The route's index and the rest, "slash", or "nothing".
std::string found(const Config& config, std::string_view host, std::string_view path) {
  // The result points into the routes of `config`, so the index can be had by subtracting the
  // start of the vector. The route is read only after the two other outcomes are ruled out. An
  // empty rest leaves a trailing space, as in "1 ".
  Found f = config.find(host, path);
  if (f.is_slash()) return "slash";
  if (f.is_nothing()) return "nothing";
  return std::to_string(f.route()->route - config.routes.data()) + " " + f.route()->rest;
}

TEST(ConfigFind, LongestPathAndSlashRedirect) {
  Config config = parsed(R"({"routes": [{"home": true}, {"path": "/docs/", "folder": "docs"},
                                       {"path": "/docs/", "folder": "other"}]})");
  // The root route would match too, but a path that lacks only its final slash is redirected
  // first.
  EXPECT_EQ(found(config, "h", "/docs"), "slash");
  // Routes 0, 1 and 2 all match. The longer path beats the root, and between the two equal paths
  // the earlier one wins.
  EXPECT_EQ(found(config, "h", "/docs/a.txt"), "1 a.txt");
  EXPECT_EQ(found(config, "h", "/docs/"), "1 ");
  EXPECT_EQ(found(config, "h", "/other"), "0 other");
  EXPECT_EQ(found(config, "h", "/"), "0 ");
  // Sharing letters is not enough: route paths end in a slash, so `/docsx` falls to the root.
  EXPECT_EQ(found(config, "h", "/docsx"), "0 docsx");
  // A doubled slash never hands the caller an absolute rest.
  EXPECT_EQ(found(config, "h", "/docs//etc/passwd"), "1 etc/passwd");

  // With no root route there is nothing to fall back on, and an empty path matches nothing either.
  Config no_root = parsed(R"({"routes": [{"path": "/a/", "folder": "a"}]})");
  EXPECT_EQ(found(no_root, "h", "/b/"), "nothing");
  EXPECT_EQ(found(no_root, "h", ""), "nothing");
}

TEST(ConfigFind, HostRoutesWinAndOthersSkipThem) {
  Config config =
      parsed(R"({"routes": [{"home": true, "host": "Garden"}, {"path": "/docs/", "folder": "d"},
                                       {"path": "/g/", "folder": "g", "host": "garden"}]})");
  // A route naming the host comes before path length: route 0 matches only "/", yet wins over the
  // longer "/docs/" that names no host. "Garden" matches "garden", so case is ignored.
  EXPECT_EQ(found(config, "garden", "/docs/x"), "0 docs/x");
  EXPECT_EQ(found(config, "studio", "/docs/x"), "1 x");
  // Among the routes of one host the longest path decides again, giving route 2 over route 0.
  EXPECT_EQ(found(config, "garden", "/g/y"), "2 y");
  // Host names match whole, not by prefix, and no route without a host covers "/g/".
  EXPECT_EQ(found(config, "gardenx", "/g/y"), "nothing");
  EXPECT_EQ(found(config, "studio", "/g"),
            "nothing");  // the host route's path does not redirect others
  EXPECT_EQ(found(config, "garden", "/g"), "slash");
}

TEST(ConfigReach, EffectiveReachAndVisibility) {
  Config config = parsed(R"({"routes": [{"path": "/p/", "port": 1}, {"path": "/f/", "folder": "f"},
                                       {"path": "/w/", "folder": "w", "reach": "world"},
                                       {"path": "/o/", "port": 2, "reach": "own"}]})");
  const auto& r = config.routes;
  // Without a reach of its own, a port route stays on the computer while a folder route, below,
  // goes to the house.
  EXPECT_EQ(r[0].effective_reach(), Reach::Computer);
  EXPECT_TRUE(r[0].visible_to(Reach::Computer));
  EXPECT_FALSE(r[0].visible_to(Reach::Own));
  EXPECT_EQ(r[1].effective_reach(), Reach::House);
  // Reach widens from computer through own and house to world, and a route is visible up to its
  // own reach: a house route shows to own and house but not to world.
  EXPECT_TRUE(r[1].visible_to(Reach::Own) && r[1].visible_to(Reach::House));
  EXPECT_FALSE(r[1].visible_to(Reach::World));
  EXPECT_TRUE(r[2].visible_to(Reach::World));
  EXPECT_TRUE(r[3].visible_to(Reach::Own));
  EXPECT_FALSE(r[3].visible_to(Reach::House));
}

// Gives each test a fresh directory tree, named by process id and test name so that tests running
// side by side do not share one.
class TempTree : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() /
            ("home-config-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what an earlier run with the same name may have left if it ended before its teardown.
    std::filesystem::remove_all(root_);
    std::filesystem::create_directories(root_ / "a/b/c");
  }
  void TearDown() override { std::filesystem::remove_all(root_); }
  std::filesystem::path root_;
};

TEST_F(TempTree, CheckoutOfFindsTheNearestGitEntry) {
  // The file itself is never created; its location is all that matters here.
  auto file = root_ / "a/b/c/home.json";
  EXPECT_EQ(checkout_of(file), root_ / "a/b/c");  // nothing on the way below the temp folder
  std::filesystem::create_directory(root_ / "a/.git");
  EXPECT_EQ(checkout_of(file), root_ / "a");
  // Lies nearer to the file than `a/.git`, so it now wins. The stream is a temporary and closes at
  // the end of the statement, before the next check.
  std::ofstream(root_ / "a/b/c/.git") << "gitdir: elsewhere\n";  // a worktree's .git file counts
  EXPECT_EQ(checkout_of(file), root_ / "a/b/c");
  // A bare file name has no parent part, and the answer is "." instead of an empty path.
  EXPECT_EQ(checkout_of("home.json"), ".");
}

TEST_F(TempTree, CheckoutOfFollowsLinksAndSkipsBrokenOnes) {
  auto file = root_ / "a/b/c/home.json";
  std::filesystem::create_directory(root_ / "a/real-git");
  std::filesystem::create_directory_symlink(root_ / "a/real-git", root_ / "a/.git");
  // The target does not exist, so this nearer entry is passed over, and the search goes on up to
  // `a/.git`, whose link does lead to a directory.
  std::filesystem::create_symlink(root_ / "nowhere", root_ / "a/b/.git");
  EXPECT_EQ(checkout_of(file), root_ / "a");
}

// The code is the first two letters of the last path component in capitals, provided a dash
// follows them.
TEST(ConfigComputer, CodeFromTheCheckoutName) {
  struct Case {
    const char* root;
    const char* code;
  };
  // "HM" is the answer for names that give no code: no dash in third place (`st`, `stx`), no
  // usable name (`/`, `..`), or bytes that are not letters. `zz-site` has the right form and still
  // gets it, so only certain pairs count as codes. A trailing slash does not hide the name before
  // it.
  const Case cases[] = {
      {"/Users/x/st-site", "ST"}, {"/Users/x/GD-home", "GD"}, {"/Users/x/lb-", "LB"},
      {"/Users/x/lb-x/", "LB"},   {"/Users/x/st", "HM"},      {"/Users/x/st-", "ST"},
      {"/Users/x/stx", "HM"},     {"/Users/x/zz-site", "HM"}, {"/", "HM"},
      {"/Users/..", "HM"},        {"lb-site", "LB"},          {"/x/\xff\xfe-a", "HM"},
  };
  for (const Case& c : cases) EXPECT_EQ(computer(c.root), c.code) << c.root;
}

}  // namespace
}  // namespace qiv_home::config
