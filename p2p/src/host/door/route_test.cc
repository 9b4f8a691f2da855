/*
 * Drives the door's request handling in process, with no socket, and checks the status, fields and
 * body that come back. SetUp lays out a small tree and opens a door on it with kConfig; ask then
 * runs one request to its end before it returns, so requests happen in the order written and later
 * ones see what earlier ones, or changes on disk, left behind. The asker is varied in two ways: an
 * IP endpoint together with host and forwarding fields, or a Caller with a role. The expected
 * answers sort askers into this computer, the house, an own device and the world.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "host/door/testing/door_fixture.h"

namespace qiv_p2p_host::door {
namespace {

using testing::DoorFixture;
using testing::Got;
using Role = qiv_identity::access::Role;

// The public name has capitals, spaces and a closing dot on purpose: the tests ask for
// door.example.org and expect a match. /docs/ and /apps/ name no reach, and are expected to answer
// the house but not the world.
constexpr std::string_view kConfig = R"({
  "names": ["studio"],
  "public_names": [" Door.Example.org. "],
  "routes": [
    {"path": "/", "home": true, "title": "Home"},
    {"path": "/docs/", "folder": "docs", "title": "Docs"},
    {"path": "/apps/", "folder": "apps", "list": true, "title": "Apps"},
    {"path": "/mine/", "folder": "mine", "reach": "computer"},
    {"path": "/pub/", "folder": "pub", "reach": "world"},
    {"path": "/open/", "folder": "open", "open": true, "reach": "own"}
  ]
})";

// The body that goes with a 403 from a route of narrower reach; compared whole, closing newline
// included.
constexpr std::string_view kOnlyHere = "This page answers only on the computer it is on.\n";

// A visitor known by key and role instead of by address. Each call makes a new key, so two callers
// are different peers even with the same role.
Visitor caller(Role role) {
  auto key = qiv_identity::Secret::generate().public_key();
  qiv_identity::caller::Caller c{1, key, role, std::string("x"), std::nullopt, std::nullopt};
  // A guest gets pass_by, here simply its own key, and no circle; the other roles get a circle and
  // no pass_by.
  if (role == Role::Guest) c.pass_by = key;
  else c.circle = "c";
  return std::make_shared<const qiv_identity::caller::Caller>(std::move(c));
}

// Adds the common tree and configuration to DoorFixture. Each test gets a new fixture, so files
// and links it adds or removes do not reach the next one.
class Route : public DoorFixture {
 protected:
  // The contents differ from file to file, so a body shows which file answered and not merely that
  // something did.
  void SetUp() override {
    put("docs/a.txt", "hello");
    put("docs/sub/index.html", "<p>sub</p>");
    // The file is there to make the folder exist: docs/empty has no index.html, and its route does
    // not list.
    put("docs/empty/keep", "");
    put("docs/1000.bin", std::string(1000, 'x'));
    put("mine/m.txt", "mine");
    put("pub/p.txt", "public");
    put("open/o.txt", "open");
    put("apps/one/index.html", "one");
    // Two files of one folder with different audiences: the world may fetch look.css, while
    // other.css is for the house.
    put("surfaces/frame/look.css", "body{}");
    put("surfaces/frame/other.css", "x{}");
    // Lies beside the served folders, as a target for paths that try to climb out of docs.
    put(".git/config", "secret");
    // Opening ends in a fatal assertion if the configuration is not accepted. GoogleTest then
    // skips the test body, so no test runs without a door.
    open(kConfig);
  }
};

TEST_F(Route, TcpRequestsNeedOneOfTheDoorsOwnNames) {
  const std::string refused = "This is not one of this door's own names or addresses.\n";
  for (std::string target : {"/", "/pair", "/docs/a.txt"}) {
    Got got = ask("GET", target);
    EXPECT_EQ(got.status, 403u) << target;
    EXPECT_EQ(got.body, refused);
  }
  EXPECT_EQ(ask("GET", "/docs/a.txt", {{"host", "elsewhere.example"}}).status, 403u);
  // The literal is split because a hex escape takes every hex digit after it: unsplit, the d of
  // "dio" would become part of \xA9.
  EXPECT_EQ(ask("GET", "/docs/a.txt", {{"host", "stu\xC3\xA9" "dio"}}).status, 403u);
  // The accepted spellings differ in port, case, closing dot, .local ending, loopback address and
  // bracketed IPv6. The check is "not 403" instead of 200, because door.example.org passes the
  // name check and then gets 404 for /docs/, being a public name.
  for (std::string host : {"localhost:8092", "LOCALHOST.", "hm.local", "Studio:80", "mini", "mini.local",
                           "127.3.2.1", "[::1]:8092", "door.example.org"})
    EXPECT_NE(ask("GET", "/docs/a.txt", {{"host", host}}).status, 403u) << host;
  // A peer of the node is not asked for a name.
  EXPECT_EQ(ask("GET", "/docs/a.txt", {}, caller(Role::Member)).status, 200u);
}

// Runs the same four files past each kind of asker. 403 means the asker may know of the route but
// not use it from there; 404 gives it the same status as a path that does not exist.
TEST_F(Route, StandingDecidesWhatAnswers) {
  struct Case {
    std::string what;
    std::map<std::string, std::string> fields;
    Visitor visitor;
    unsigned mine, docs, open;  // statuses of a computer-only, a house and an own route
  };
  const Case cases[] = {
      {"this computer", {{"host", "localhost:8092"}}, DoorFixture::from("127.0.0.1"), 200, 200, 200},
      {"mapped loopback", {{"host", "127.0.0.1"}}, DoorFixture::from("::ffff:127.0.0.1"), 200, 200, 200},
      {"own name from here", {{"host", "hm.local"}}, DoorFixture::from("127.0.0.1"), 403, 200, 403},
      {"the local network", {{"host", "localhost"}}, DoorFixture::from("192.168.1.20"), 403, 200, 403},
      {"link-local", {{"host", "studio"}}, DoorFixture::from("fe80::1"), 403, 200, 403},
      {"beyond the house", {{"host", "localhost"}}, DoorFixture::from("203.0.113.9"), 404, 404, 404},
      {"forwarded", {{"host", "localhost"}, {"x-real-ip", ""}}, DoorFixture::from("127.0.0.1"), 404, 404, 404},
      {"forwarded for", {{"host", "studio"}, {"Forwarded", "for=x"}}, DoorFixture::from("10.0.0.2"), 404, 404, 404},
      {"public name", {{"host", "door.example.org"}}, DoorFixture::from("127.0.0.1"), 404, 404, 404},
      {"own device", {}, caller(Role::Device), 403, 200, 200},
      {"circle member", {}, caller(Role::Member), 403, 200, 403},
      {"guest", {}, caller(Role::Guest), 404, 404, 404},
  };
  for (const auto& c : cases) {
    Got mine = ask("GET", "/mine/m.txt", c.fields, c.visitor);
    EXPECT_EQ(mine.status, c.mine) << c.what;
    // Only a refusal by reach has this text; the 404 rows would not match it.
    if (mine.status == 403) {
      EXPECT_EQ(mine.body, kOnlyHere) << c.what;
    }
    EXPECT_EQ(ask("GET", "/docs/a.txt", c.fields, c.visitor).status, c.docs) << c.what;
    // The own route is wider than the computer-only one in one row: an own device gets 200 here
    // but 403 on /mine/.
    EXPECT_EQ(ask("GET", "/open/o.txt", c.fields, c.visitor).status, c.open) << c.what;
    // The world's own route answers everyone.
    EXPECT_EQ(ask("GET", "/pub/p.txt", c.fields, c.visitor).status, 200u) << c.what;
  }
}

TEST_F(Route, TheWorldGetsTheClosedFrontPageTheLookSheetAndWorldRoutes) {
  const std::map<std::string, std::string> world{{"host", "studio"}, {"x-forwarded-for", "1.2.3.4"}};
  Got front = ask("GET", "/", world);
  EXPECT_EQ(front.status, 200u);
  EXPECT_NE(front.body.find("<a href=\"/pair\" style=\"color:inherit\">Invited? Get a code.</a>"), std::string::npos);
  // Docs is the title of a house route, so finding it here would mean that the front page tells
  // strangers about routes they cannot open.
  EXPECT_EQ(front.body.find("Docs"), std::string::npos);
  EXPECT_EQ(front.field("content-type"), "text/html; charset=utf-8");

  Got look = ask("GET", "/_look/look.css", world);
  EXPECT_EQ(look.status, 200u);
  EXPECT_EQ(look.body, "body{}");
  EXPECT_EQ(look.field("content-type"), "text/css; charset=utf-8");

  // /pub is refused although /pub/ is open to the world: the redirect that adds the slash is not
  // given to strangers. The approval page is hidden from them as well.
  for (std::string target : {"/_look/other.css", "/docs/a.txt", "/pub", "/apps/", "/pair/approve"})
    EXPECT_EQ(ask("GET", target, world).status, 404u) << target;
  EXPECT_EQ(ask("GET", "/pub/p.txt", world).body, "public");
  // The house gets the rest of the look folder.
  EXPECT_EQ(ask("GET", "/_look/other.css", {{"host", "studio"}}).status, 200u);
}

// The four targets give four kinds of answer, a page, a file, a 404 and a redirect, so a kind
// built without the common fields would show up.
TEST_F(Route, EveryAnswerCarriesTheDoorsCommonFields) {
  for (std::string target : {"/", "/docs/a.txt", "/nothing", "/docs"}) {
    Got got = ask("GET", target, {{"host", "localhost"}});
    EXPECT_EQ(got.field("cache-control"), "no-store") << target;
    EXPECT_EQ(got.field("x-content-type-options"), "nosniff") << target;
  }
}

TEST_F(Route, HomePageRedirectsAndOpenRoutes) {
  const std::map<std::string, std::string> here{{"host", "localhost:8092"}};
  Got home = ask("GET", "/", here);
  EXPECT_EQ(home.status, 200u);
  EXPECT_NE(home.body.find("<h1>HM</h1>"), std::string::npos);
  EXPECT_NE(home.body.find("at <code>hm.local</code>."), std::string::npos);
  // HEAD has to announce the length that GET would send while sending no body, hence the
  // comparison with the size of the page fetched before.
  Got head = ask("HEAD", "/", here);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.field("content-length"), std::to_string(home.body.size()));
  EXPECT_EQ(ask("POST", "/", here).body, "GET or HEAD.\n");
  EXPECT_EQ(ask("GET", "/nothing", here).body, "Not here.\n");

  // The redirect keeps the query, and without a query it adds no stray question mark.
  Got slash = ask("GET", "/docs?x=1", here);
  EXPECT_EQ(slash.status, 301u);
  EXPECT_EQ(slash.field("location"), "/docs/?x=1");
  EXPECT_EQ(ask("GET", "/docs", here).field("location"), "/docs/");

  // Even a 404 under an open route carries the field: without it, a browser would keep a script of
  // another origin from reading the answer. The redirect to the folder and the refusal below go
  // without it.
  Got open404 = ask("GET", "/open/none.txt", here);
  EXPECT_EQ(open404.status, 404u);
  EXPECT_EQ(open404.field("access-control-allow-origin"), "*");
  EXPECT_EQ(ask("GET", "/open/o.txt", here).field("access-control-allow-origin"), "*");
  EXPECT_FALSE(ask("GET", "/open", here).fields.has("access-control-allow-origin"));
  Got refused = ask("GET", "/open/o.txt", {{"host", "studio"}});
  EXPECT_EQ(refused.status, 403u);
  EXPECT_FALSE(refused.fields.has("access-control-allow-origin"));
}

TEST_F(Route, FoldersServeFilesRangesAndListings) {
  const std::map<std::string, std::string> here{{"host", "localhost"}};
  Got file = ask("GET", "/docs/a.txt", here);
  EXPECT_EQ(file.body, "hello");
  EXPECT_EQ(file.field("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(file.field("content-length"), "5");
  EXPECT_EQ(file.field("accept-ranges"), "bytes");

  Got head = ask("HEAD", "/docs/a.txt", here);
  EXPECT_EQ(head.status, 200u);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.field("content-length"), "5");

  // A copy, so that the requests further down which use `here` stay without a range.
  auto ranged = here;
  // An open-ended range runs to the last byte: of 1000 bytes, 900 to 999 inclusive are 100 bytes.
  ranged["range"] = "bytes=900-";
  Got part = ask("GET", "/docs/1000.bin", ranged);
  EXPECT_EQ(part.status, 206u);
  EXPECT_EQ(part.field("content-range"), "bytes 900-999/1000");
  EXPECT_EQ(part.body.size(), 100u);
  // The last byte has offset 999, so a range from 1000 holds nothing. The 416 still tells the full
  // size, after an asterisk in place of the range.
  ranged["range"] = "bytes=1000-";
  Got outside = ask("GET", "/docs/1000.bin", ranged);
  EXPECT_EQ(outside.status, 416u);
  EXPECT_EQ(outside.field("content-range"), "bytes */1000");

  Got post = ask("POST", "/docs/a.txt", here, DoorFixture::from("127.0.0.1"), "x=1");
  EXPECT_EQ(post.status, 405u);
  EXPECT_EQ(post.field("allow"), "GET, HEAD");
  EXPECT_EQ(post.body, "This is a folder of files: GET or HEAD.\n");

  // A folder inside a route is redirected to its slash form like the route itself, so that
  // relative links in its index resolve inside it.
  Got sub = ask("GET", "/docs/sub?x=1", here);
  EXPECT_EQ(sub.status, 301u);
  EXPECT_EQ(sub.field("location"), "/docs/sub/?x=1");
  EXPECT_EQ(ask("GET", "/docs/sub/", here).body, "<p>sub</p>");
  // With neither an index nor "list" the answer is 404; the name of the file inside is not given
  // away.
  EXPECT_EQ(ask("GET", "/docs/empty/", here).status, 404u);

  Got listing = ask("GET", "/apps/", here);
  EXPECT_EQ(listing.status, 200u);
  EXPECT_NE(listing.body.find("<a class=\"row\" href=\"one/\">"), std::string::npos);
  // HEAD of a listed folder is the folder serving's: no index, no page.
  EXPECT_EQ(ask("HEAD", "/apps/", here).status, 404u);
}

// The paths go into the request as written, so no client tidies away the dots before the door sees
// them.
TEST_F(Route, NoRequestPathLeavesItsFolder) {
  // The first link leads out of the checkout and must give 404. The second ends in another served
  // folder of the checkout and is followed.
  std::filesystem::create_symlink("/etc/hostname", root() / "docs" / "out.txt");
  std::filesystem::create_symlink(root() / "pub" / "p.txt", root() / "docs" / "in.txt");
  const std::map<std::string, std::string> here{{"host", "localhost"}};
  // Climbs are tried plain, percent-encoded in both cases, with encoded slashes and backslashes,
  // and with an overlong UTF-8 dot (%c0%ae). The rest are NUL bytes, broken escapes, a drive-like
  // prefix and an encoded absolute path.
  for (std::string rest : {"../mine/m.txt", "%2e%2e/mine/m.txt", "..%2fmine%2fm.txt", "%2E%2E%2F.git%2Fconfig",
                           "../.git/config", ".git/config", "a%00.txt", "a.txt%00", "sub%5c..%5ca.txt", "c:a.txt",
                           "%zz", "a.txt%", "out.txt", "%2fetc%2fpasswd", "..", "%c0%ae%c0%ae/mine/m.txt"}) {
    Got got = ask("GET", "/docs/" + rest, here);
    EXPECT_EQ(got.status, 404u) << rest;
    // The body is the one for a file that does not exist, so the answer does not tell why a path
    // was turned down.
    EXPECT_EQ(got.body, "Not here.\n") << rest;
  }
  // A doubled slash and a single dot do not leave the folder, and are resolved instead of refused.
  EXPECT_EQ(ask("GET", "/docs//sub/./index.html", here).body, "<p>sub</p>");
  EXPECT_EQ(ask("GET", "/docs/in.txt", here).body, "public");
  EXPECT_EQ(ask("GET", "/_look/..%2f..%2fdocs%2fa.txt", here).status, 404u);
}

// Paths without links are answered without the pool; those with links, and
// names that are not plain files, must answer as their canonical paths do.
TEST_F(Route, LinksAndOddNamesAnswerAsTheirCanonicalPaths) {
  put("pub/page.html", "<p>page</p>");
  put("pub/index.html", "<p>pub</p>");
  std::filesystem::create_symlink(root() / "pub" / "page.html", root() / "docs" / "named.txt");
  std::filesystem::create_directory_symlink(root() / "pub", root() / "docs" / "linked");
  std::filesystem::create_directories(root() / "docs" / "via");
  std::filesystem::create_symlink(root() / "pub" / "page.html", root() / "docs" / "via" / "index.html");
  // A folder that bears the index's name: it must not be taken for an index file, so dir-index/
  // answers 404.
  std::filesystem::create_directories(root() / "docs" / "dir-index" / "index.html");
  ASSERT_EQ(::mkfifo((root() / "docs" / "pipe").c_str(), 0600), 0);
  put("docs/locked.txt", "locked");
  std::filesystem::permissions(root() / "docs" / "locked.txt", std::filesystem::perms::none);
  // Root can read a file of mode 0, so what GET gives for locked.txt depends on who runs the
  // tests. HEAD is expected to succeed either way.
  const bool privileged = ::geteuid() == 0;

  // An empty type stands for a missing field too, since Got::field returns "" for both; the
  // redirect row relies on that.
  struct Case {
    std::string method, path;
    unsigned status;
    std::string type, body;
  };
  const Case cases[] = {
      // The type comes from the link's target, not the name asked for.
      {"GET", "/docs/named.txt", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {"GET", "/docs/linked/p.txt", 200, "text/plain; charset=utf-8", "public"},
      {"GET", "/docs/linked/", 200, "text/html; charset=utf-8", "<p>pub</p>"},
      {"GET", "/docs/linked", 301, "", ""},
      {"GET", "/docs/via/", 200, "text/html; charset=utf-8", "<p>page</p>"},
      {"GET", "/docs/dir-index/", 404, "text/plain; charset=utf-8", "Not here.\n"},
      {"GET", "/docs/a.txt/more", 404, "text/plain; charset=utf-8", "Not here.\n"},
      {"GET", "/docs/a.txt/", 404, "text/plain; charset=utf-8", "Not here.\n"},
      {"GET", "/docs/linked/p.txt/", 404, "text/plain; charset=utf-8", "Not here.\n"},
      {"GET", "/docs/nothing.txt", 404, "text/plain; charset=utf-8", "Not here.\n"},
      // A pipe is a file of no bytes: never opened, so nothing waits on it.
      {"GET", "/docs/pipe", 200, "application/octet-stream", ""},
      {"HEAD", "/docs/locked.txt", 200, "text/plain; charset=utf-8", ""},
      {"GET", "/docs/locked.txt", privileged ? 200u : 404u, "text/plain; charset=utf-8",
       privileged ? "locked" : "Not here.\n"},
  };
  const std::map<std::string, std::string> here{{"host", "localhost"}};
  for (const Case& c : cases) {
    Got got = ask(c.method, c.path, here);
    EXPECT_EQ(got.status, c.status) << c.method << " " << c.path;
    EXPECT_EQ(got.field("content-type"), c.type) << c.method << " " << c.path;
    EXPECT_EQ(got.body, c.body) << c.method << " " << c.path;
  }

  // Nothing of a file is kept between requests.
  put("docs/a.txt", "changed");
  // The new text has 7 bytes where the old had 5, so a remembered length would show as well as
  // remembered bytes.
  EXPECT_EQ(ask("GET", "/docs/a.txt", here).body, "changed");
  std::filesystem::remove(root() / "docs" / "a.txt");
  EXPECT_EQ(ask("GET", "/docs/a.txt", here).status, 404u);
}

TEST_F(Route, AVisitorPairsWithACodeAndItsPassLetsItIn) {
  // Reached through a forwarder: the world until the pass.
  std::map<std::string, std::string> visitor{{"host", "studio:8092"}, {"x-forwarded-for", "198.51.100.7"}};
  // This 404 is the baseline: the same request with the pass added gets the file at the end.
  EXPECT_EQ(ask("GET", "/docs/a.txt", visitor).status, 404u);

  Got page = ask("GET", "/pair", visitor);
  EXPECT_EQ(page.status, 200u);
  std::string cookie = page.field("set-cookie");
  // Fatal, because the token is cut out by position below: "qivpair=" is 8 characters long and the
  // next 32 are the token.
  ASSERT_TRUE(cookie.starts_with("qivpair=")) << cookie;
  ASSERT_TRUE(cookie.ends_with("; Path=/pair; Max-Age=300; HttpOnly; SameSite=Strict")) << cookie;
  const std::string token = cookie.substr(8, 32);
  auto h1 = page.body.find("<h1>");
  ASSERT_NE(h1, std::string::npos);
  const std::string code = page.body.substr(h1 + 4, 6);
  EXPECT_NE(page.body.find("fetch('/pair/status'"), std::string::npos);

  auto polling = visitor;
  // Another cookie stands in front, so the token has to be found by name and not at the start of
  // the field.
  polling["cookie"] = "a=1; qivpair=" + token;
  EXPECT_EQ(ask("GET", "/pair/status", visitor).body, "gone");
  Got waiting = ask("GET", "/pair/status", polling);
  EXPECT_EQ(waiting.body, "waiting");
  EXPECT_EQ(waiting.field("content-type"), "text/plain; charset=utf-8");

  const std::map<std::string, std::string> owner{{"host", "localhost:8092"}};
  // A plus is a space in a form body, so the code is sent as two groups of three, the way a person
  // might type it.
  const std::string body = "code=" + code.substr(0, 3) + "+" + code.substr(3);
  // Only this computer or an own device approves.
  EXPECT_EQ(ask("POST", "/pair/approve", {{"host", "studio"}}, DoorFixture::from("127.0.0.1"), body).status, 404u);
  EXPECT_EQ(ask("POST", "/pair/approve", {}, caller(Role::Member), body).status, 404u);
  auto foreign = owner;
  // The post comes from the owner's own computer and is refused for its origin alone: a page of
  // another site open in the owner's browser must not be able to approve.
  foreign["origin"] = "http://evil.example";
  EXPECT_EQ(ask("POST", "/pair/approve", foreign, DoorFixture::from("127.0.0.1"), body).body,
            "Only this door's own page may send that.\n");
  // The body is 5 + 1020 = 1025 bytes, and the refusal names its length instead of saying that no
  // such code is waiting.
  EXPECT_EQ(ask("POST", "/pair/approve", owner, DoorFixture::from("127.0.0.1"), "code=" + std::string(1020, 'A')).body,
            "Too long for a code.\n");
  // %41 decodes to A, which makes seven characters: a code with something after it does not match.
  // The wrong try leaves the real code waiting, as the approval below shows.
  Got still = ask("POST", "/pair/approve", owner, DoorFixture::from("127.0.0.1"), "code=" + code + "%41");
  EXPECT_NE(still.body.find("That code is not waiting."), std::string::npos);
  EXPECT_NE(ask("GET", "/pair/approve", owner).body.find("Let them in"), std::string::npos);

  auto same_origin = owner;
  same_origin["origin"] = "http://localhost:8092";
  // A field in front of the code shows that the form is read by name. The origin matches the host,
  // port included.
  Got done = ask("POST", "/pair/approve", same_origin, DoorFixture::from("127.0.0.1"), "x=1&" + body);
  EXPECT_NE(done.body.find("Done. Their browser is let in now."), std::string::npos);

  Got approved = ask("GET", "/pair/status", polling);
  EXPECT_EQ(approved.body, "approved");
  std::string home_cookie = approved.field("set-cookie");
  ASSERT_TRUE(home_cookie.starts_with("qivhome=")) << home_cookie;
  ASSERT_TRUE(home_cookie.ends_with("; Path=/; Max-Age=43200; HttpOnly; SameSite=Lax")) << home_cookie;
  // The pass is cut at the first semicolon, after the 8 characters of "qivhome=", so the test does
  // not depend on its length.
  const std::string pass = home_cookie.substr(8, home_cookie.find(';') - 8);
  // The pass is handed out once: the poll that said "approved" used up the token, and the same
  // token now finds nothing.
  EXPECT_EQ(ask("GET", "/pair/status", polling).body, "gone");

  auto let_in = visitor;
  let_in["cookie"] = "qivhome=" + pass;
  EXPECT_EQ(ask("GET", "/docs/a.txt", let_in).body, "hello");
  // The pass lifts the visitor from the world to the house and no further: 403 where it had no
  // standing before, but not 200.
  EXPECT_EQ(ask("GET", "/mine/m.txt", let_in).status, 403u);
  // The pass is for the name it was made under.
  let_in["host"] = "hm.local";
  EXPECT_EQ(ask("GET", "/docs/a.txt", let_in).status, 404u);
}

// The cookie is marked Secure under a public name but not under a house name, where a browser on
// plain http would refuse to keep it.
TEST_F(Route, PublicNamesGetSecureCookies) {
  Got page = ask("GET", "/pair", {{"host", "door.example.org"}});
  EXPECT_TRUE(page.field("set-cookie").ends_with("; SameSite=Strict; Secure")) << page.field("set-cookie");
  Got house = ask("GET", "/pair", {{"host", "studio"}});
  EXPECT_FALSE(house.field("set-cookie").ends_with("; Secure"));
  EXPECT_EQ(ask("POST", "/pair", {{"host", "studio"}}).status, 404u);
  EXPECT_EQ(ask("GET", "/pair/other", {{"host", "studio"}}).status, 404u);
}

}  // namespace
}  // namespace qiv_p2p_host::door
