#include "home/page.h"

#include <gtest/gtest.h>
#include <time.h>

#include <fstream>
#include <functional>

#include "base/testing/temp_home.h"

namespace qiv_home::page {
namespace {

using config::Config;
using config::Reach;

Config parsed(std::string_view text) {
  auto c = Config::parse(text);
  EXPECT_TRUE(c) << c.error().to_string();
  return c ? std::move(*c) : Config{};
}

std::string between(const std::string& page, std::string_view from, std::string_view to) {
  auto a = page.find(from);
  if (a == std::string::npos) return "";
  a += from.size();
  return page.substr(a, page.find(to, a) - a);
}

TEST(PageText, EscapesMarkupButNotTheSingleQuote) {
  EXPECT_EQ(text("a & \"b\" <c> 'd'"), "a &amp; &quot;b&quot; &lt;c&gt; 'd'");
}

TEST(PageFill, EscapesOnlyTheHeading) {
  std::string page = fill("<Home>", "<b>lead</b>", "<i>rows</i>", "<u>foot</u>");
  EXPECT_NE(page.find("<title>&lt;Home&gt; \u00b7 Brannoc home</title>"), std::string::npos);
  EXPECT_NE(page.find("<h1>&lt;Home&gt;</h1>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"lead\"><b>lead</b></p>"), std::string::npos);
  EXPECT_NE(page.find("<div class=\"rows\">\n<i>rows</i>  </div>"), std::string::npos);
  EXPECT_NE(page.find("<p class=\"foot\"><u>foot</u></p>"), std::string::npos);
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

TEST(PageDraw, RowsFollowReachHostsAndPorts) {
  Config c = parsed(R"({"routes": [
    {"path": "/", "home": true, "title": "Home"},
    {"path": "/docs/", "folder": "docs", "title": "A & \"B\" <C>"},
    {"path": "/app/", "port": 3000, "title": "App"},
    {"path": "/g/", "host": "garden", "folder": "g", "title": "Garden", "reach": "world"},
    {"path": "/quiet/", "folder": "q"}
  ]})");
  std::string computer = draw(c, "HM", "hm.local", "localhost:8092", Reach::Computer);
  EXPECT_NE(computer.find("<a class=\"row\" href=\"/\"><span class=\"title\">Home</span><span class=\"where\">/</span>"
                          "<span class=\"from\">this page</span></a>\n"),
            std::string::npos);
  EXPECT_NE(computer.find("<span class=\"title\">A &amp; &quot;B&quot; &lt;C&gt;</span>"), std::string::npos);
  EXPECT_NE(computer.find("from <code>docs</code></span>"), std::string::npos);
  EXPECT_NE(computer.find("the program on port 3000 \u00b7 this computer only</span>"), std::string::npos);
  EXPECT_NE(computer.find("href=\"http://garden:8092/g/\""), std::string::npos);
  EXPECT_NE(computer.find("<span class=\"where\">garden/g/</span>"), std::string::npos);
  EXPECT_NE(computer.find(" \u00b7 public</span>"), std::string::npos);
  EXPECT_EQ(computer.find("/quiet/"), std::string::npos);
  EXPECT_NE(computer.find("at <code>hm.local</code>."), std::string::npos);

  std::string house = draw(c, "HM", "hm.local", "[::1]", Reach::House);
  EXPECT_EQ(house.find("App"), std::string::npos);
  EXPECT_NE(house.find("href=\"http://garden/g/\""), std::string::npos);

  std::string world = draw(c, "HM", "hm.local", "x", Reach::World);
  EXPECT_EQ(world.find("Home</span>"), std::string::npos);
  EXPECT_NE(world.find("Garden"), std::string::npos);

  std::string none = draw(parsed(R"({"routes": [{"folder": "x"}]})"), "HM", "hm.local", "x", Reach::Computer);
  EXPECT_NE(none.find("<p class=\"none\">Nothing yet: <code>home.json</code> has no route with a title.</p>\n"),
            std::string::npos);
}

void put(const std::filesystem::path& p, std::string_view body) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p) << body;
}

TEST(PageDrawList, ListsSubFoldersWithPagesByTitle) {
  qiv_p2p_base::testing::TempHome home;
  const auto dir = home.path() / "apps";
  put(dir / "b" / "index.html", "b");
  put(dir / "b" / "manifest.json", R"({"name": "Alpha"})");
  put(dir / "a" / "index.html", "a");
  put(dir / ".hidden" / "index.html", "h");
  put(dir / "c.html", "c");
  put(dir / "d" / "index.html", "d");
  put(dir / "d" / "manifest.json", R"({"name": 5})");
  put(dir / "e" / "index.html", "e");
  put(dir / "e" / "manifest.json", "not json");
  std::filesystem::create_directories(dir / "f" / "index.html");  // a folder, not a page
  // A manifest too large to be one is not read.
  put(dir / "g" / "index.html", "g");
  put(dir / "g" / "manifest.json", R"({"name": "Big", "pad": ")" + std::string(1 << 20, 'x') + "\"}");

  std::string page = draw_list("Apps <1>", dir);
  EXPECT_EQ(between(page, "<p class=\"lead\">", "</p>"), "5 with a page of their own.");
  // By the lower-case title: "a" sorts before "alpha".
  std::string rows = between(page, "<div class=\"rows\">\n", "  </div>");
  EXPECT_EQ(rows,
            "<a class=\"row\" href=\"a/\"><span class=\"title\">a</span><span class=\"where\">a/</span></a>\n"
            "<a class=\"row\" href=\"b/\"><span class=\"title\">Alpha</span><span class=\"where\">b/</span></a>\n"
            "<a class=\"row\" href=\"d/\"><span class=\"title\">d</span><span class=\"where\">d/</span></a>\n"
            "<a class=\"row\" href=\"e/\"><span class=\"title\">e</span><span class=\"where\">e/</span></a>\n"
            "<a class=\"row\" href=\"g/\"><span class=\"title\">g</span><span class=\"where\">g/</span></a>\n");
  EXPECT_NE(page.find("<h1>Apps &lt;1&gt;</h1>"), std::string::npos);

  std::string empty = draw_list("Empty", home.path() / "nothing");
  EXPECT_EQ(between(empty, "<p class=\"lead\">", "</p>"), "0 with a page of their own.");
  EXPECT_NE(empty.find("<p class=\"none\">Nothing here has a page of its own yet.</p>\n"), std::string::npos);
}

// The file clock (coarse) has moved past every time stamped so far.
void past_now() {
  timespec start{}, now{};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
  do ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  while (now.tv_sec == start.tv_sec && now.tv_nsec == start.tv_nsec);
}

// A kept listing is drawn anew after every change that changes the page.
TEST(PageListings, AKeptListingFollowsEveryChange) {
  qiv_p2p_base::testing::TempHome home;
  const auto dir = home.path() / "apps";
  put(dir / "a" / "index.html", "a");
  put(dir / "b" / "index.html", "b");
  put(dir / "b" / "manifest.json", R"({"name": "Alpha"})");
  std::filesystem::create_directories(dir / "c");
  put(dir / "d" / "index.html", "d");
  put(home.path() / "elsewhere" / "index.html", "e");
  put(home.path() / "other" / "index.html", "o");
  put(home.path() / "other" / "manifest.json", R"({"name": "Other"})");
  std::filesystem::create_directory_symlink(home.path() / "elsewhere", dir / "linked");
  std::filesystem::create_directories(dir / "e");
  std::filesystem::create_symlink(home.path() / "e-index.html", dir / "e" / "index.html");
  put(dir / "f" / "index.html", "f");
  std::filesystem::create_symlink(home.path() / "f-manifest.json", dir / "f" / "manifest.json");

  const std::pair<const char*, std::function<void()>> changes[] = {
      {"an index appears", [&] { put(dir / "c" / "index.html", "c"); }},
      {"an index goes", [&] { std::filesystem::remove(dir / "a" / "index.html"); }},
      {"a manifest is rewritten in place", [&] { put(dir / "b" / "manifest.json", R"({"name": "Alphb"})"); }},
      {"a manifest appears", [&] { put(dir / "d" / "manifest.json", R"({"name": "Delta"})"); }},
      {"a folder appears", [&] { put(dir / "g" / "index.html", "g"); }},
      {"a folder goes", [&] { std::filesystem::remove_all(dir / "g"); }},
      {"a linked folder is led elsewhere",
       [&] {
         std::filesystem::remove(dir / "linked");
         std::filesystem::create_directory_symlink(home.path() / "other", dir / "linked");
       }},
      {"a linked index's target appears", [&] { put(home.path() / "e-index.html", "e"); }},
      {"a linked manifest's target appears", [&] { put(home.path() / "f-manifest.json", R"({"name": "Foxtrot"})"); }},
      {"a linked folder's manifest changes", [&] { put(home.path() / "other" / "manifest.json", R"({"name": "Otter"})"); }},
  };
  Listings listings(std::chrono::nanoseconds(0));
  for (const auto& [what, change] : changes) {
    past_now();
    std::string before = listings.draw("Apps", dir);
    EXPECT_EQ(before, draw_list("Apps", dir)) << what;
    change();
    std::string after = listings.draw("Apps", dir);
    EXPECT_EQ(after, draw_list("Apps", dir)) << what;
    EXPECT_NE(after, before) << what;
  }
}

}  // namespace
}  // namespace qiv_home::page
