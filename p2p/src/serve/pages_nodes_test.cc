// The local page host of a real node, driven by headless Chromium: pages of
// the test's own (in QIV_P2P_WEB) call the API with the page key, read the
// node state, start a talk with a paired device and say a line in it,
// create and edit a note, and share, list and download a file; and the
// giver page's own check passes in the browser.
#include <cstdlib>
#include <fmt/format.h>
#include <fstream>
#include <sstream>

#include "serve/testing/browser.h"
#include "serve/testing/nodes.h"
#include "serve/testing/page_channel.h"
#include "support/testing/stream_socket.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace qiv_p2p::serve::testing {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Nodes plus a browser: the tests here are skipped on a machine without Chromium.
class Pages : public NodesTest {
 protected:
  void SetUp() override {
    NodesTest::SetUp();
    // A skip in the base SetUp returns from that function alone, so it has to be checked for here
    // before going on.
    if (IsSkipped()) return;
    if (!chromium_program()) GTEST_SKIP() << "chromium is not installed (tools/install-deps installs it)";
  }
};

// One raw request to 127.0.0.1:port; the whole answer.
std::string raw(std::uint16_t port, const std::string& request) {
  // Written out by hand because a browser sets Host and Origin itself and lets no page script
  // choose them, and the checks below need wrong ones.
  return support::testing::exchange_on_loopback(port, request);
}

// The fixture page: runs the API calls a desktop page makes and posts what
// it saw to the test's report server.
constexpr std::string_view kCheckPage = R"(<!doctype html>
<meta charset="utf-8"><title>page check</title>
<script>
const q = new URLSearchParams(location.search);
const key = q.get("qivk");
const seen = {};
async function api(path, options = {}) {
  options.headers = Object.assign({"x-brannoc-key": key}, options.headers || {});
  const res = await fetch(path, options);
  return {status: res.status, text: await res.text()};
}
function firstEvent() {
  return new Promise((ok, bad) => {
    const es = new EventSource("/events?qivk=" + key);
    es.onmessage = (e) => { es.close(); ok(JSON.parse(e.data)); };
    es.onerror = () => { es.close(); bad(new Error("the event stream failed")); };
  });
}
async function run() {
  try {
    const bare = await fetch("/api/state");
    seen.without_key = {status: bare.status, text: await bare.text()};
    seen.state = JSON.parse((await api("/api/state")).text);
    seen.now = await firstEvent();
    seen.devices = JSON.parse((await api("/api/devices")).text);
    const made = await api("/api/talk-new", {method: "POST", body: JSON.stringify({name: "from a page", with: [q.get("with")]})});
    seen.made = JSON.parse(made.text);
    const said = await api("/api/say", {method: "POST", body: JSON.stringify({talk: seen.made.talk, text: "hello from a page"})});
    seen.said = JSON.parse(said.text);
    seen.talk = JSON.parse((await api("/api/talk/" + seen.made.talk)).text);
  } catch (e) {
    seen.error = String(e);
  }
  await fetch("http://127.0.0.1:" + q.get("report") + "/", {method: "POST", mode: "no-cors", body: JSON.stringify(seen)});
}
run();
</script>
)";

// The page makes the calls and gathers the answers in one JSON object; it posts that to the
// Reports server, and the expectations are then checked here. An exception in the script arrives
// as the error field.
TEST_F(Pages, APageInTheBrowserUsesTheApiWithTheKey) {
  // The process id keeps runs side by side apart. The folder is cleared first because a failed
  // ASSERT returns before the remove_all at the end, and a later process can get the same id.
  const fs::path web = fs::temp_directory_path() / fmt::format("pages-web-{}", ::getpid());
  fs::remove_all(web);
  fs::create_directories(web / "surfaces/call");
  // What lies under surfaces/call is fetched under /call/, so this page becomes /call/check.html.
  // The temporary stream closes at the end of the statement, which writes the page out before the
  // node starts.
  std::ofstream(web / "surfaces/call/check.html") << kCheckPage;
  // The port is fixed in advance since it goes into the page's URL and into the Host header below.
  // The second node needs another one, as both run at once.
  constexpr std::uint16_t kPagePort = 47381;
  Node a("alpha", {{"QIV_P2P_WEB", web.string()}, {"QIV_P2P_HOST_PORT", std::to_string(kPagePort)}});
  Node b("beta", {{"QIV_P2P_HOST_PORT", "47382"}});
  Paired paired;
  ASSERT_TRUE(start_paired(a, b, paired));
  const std::string key = page_key_of(a, kPagePort);
  ASSERT_EQ(key.size(), 64u) << a.stderr_text();

  // Lives outside the block: its port serves again further down as the foreign origin.
  Reports reports;
  {
    // The query hands the script what it can't know: the page key, where to report, and the name
    // of the device to talk with.
    Browser browser(fmt::format("http://127.0.0.1:{}/call/check.html?qivk={}&report={}&with=beta", kPagePort, key,
                                reports.port()));
    // The script posts its report after an exception too, so running out of time here means it did
    // not get to its end, for instance because the page did not load.
    auto body = reports.first(120s);
    ASSERT_TRUE(body) << browser.log() << a.stderr_text();
    // With exceptions off, bad JSON gives a discarded value, which the is_object check turns into
    // a failure showing the raw text.
    json seen = json::parse(*body, nullptr, false);
    ASSERT_TRUE(seen.is_object()) << *body;
    EXPECT_FALSE(seen.contains("error")) << seen.dump();
    // This fetch carried the key neither as a header nor in the query.
    EXPECT_EQ(seen["without_key"], (json{{"status", 401}, {"text", "no page key"}}));
    EXPECT_EQ(seen["state"].value("ev", ""), "state") << seen["state"].dump();
    EXPECT_EQ(seen["now"].value("ev", ""), "now");
    EXPECT_EQ(seen["now"].value("me", ""), "alpha");
    EXPECT_EQ(seen["devices"]["devices"][0].value("id", ""), b.id());
    EXPECT_EQ(seen["made"].value("ev", ""), "done") << seen["made"].dump();
    // Array comparison minds the order: the device that made the talk comes first, then the
    // invited one.
    EXPECT_EQ(seen["made"]["members"], (json{a.id(), b.id()}));
    // The start line is the first of this device's feed.
    EXPECT_EQ(seen["said"].value("seq", 0), 2) << seen["said"].dump();
    // The feed already stands at 2, yet the talk lists one line: the start entry counts in seq but
    // is not shown as a line.
    ASSERT_EQ(seen["talk"]["lines"].size(), 1u) << seen["talk"].dump();
    EXPECT_EQ(seen["talk"]["lines"][0].value("text", ""), "hello from a page");
    EXPECT_EQ(seen["talk"]["lines"][0].value("from", ""), "alpha");
    EXPECT_EQ(seen["talk"]["lines"][0].value("mine", false), true);

    // The line reaches the paired device.
    const std::string talk = seen["made"].value("talk", "");
    // Delivery between nodes takes time, so beta is asked again until the line is there. A reply
    // without lines falls back to an empty array, and the wait goes on.
    EXPECT_TRUE(wait_until(
        [&] {
          auto lines = b.run_json({"talk", talk}).event("done").value("lines", json::array());
          return !lines.empty() && lines.back().value("text", "") == "hello from a page";
        },
        60s))
        << b.stderr_text();
  }

  // What a page of another origin sends, and a request for another host.
  auto from_elsewhere = raw(kPagePort, fmt::format("GET /api/state?qivk={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                                   "Origin: http://127.0.0.1:{}\r\n\r\n",
                                                   key, kPagePort, reports.port()));
  // Key and Host are right here and the Origin differs just in its port, which is enough to make
  // it another origin.
  EXPECT_TRUE(from_elsewhere.starts_with("HTTP/1.1 403 Forbidden\r\n")) << from_elsewhere;
  EXPECT_TRUE(from_elsewhere.ends_with("\r\n\r\nnot from this page")) << from_elsewhere;
  // Now the Host alone is wrong, with a good key and no Origin header.
  auto other_host = raw(kPagePort, fmt::format("GET /api/state?qivk={} HTTP/1.1\r\nHost: example.org\r\n\r\n", key));
  EXPECT_TRUE(other_host.ends_with("\r\n\r\nno")) << other_host;
  fs::remove_all(web);
}

// The notes and files page: makes a note, sends it the edits a note editor
// would (bytes the test made, served beside the page), watches the note's
// change stream, then shares a file, lists it and downloads it again.
constexpr std::string_view kNotesPage = R"(<!doctype html>
<meta charset="utf-8"><title>notes check</title>
<script>
const q = new URLSearchParams(location.search);
const key = q.get("qivk");
const seen = {};
async function api(path, options = {}) {
  options.headers = Object.assign({"x-brannoc-key": key}, options.headers || {});
  const res = await fetch(path, options);
  return {status: res.status, text: await res.text(), disposition: res.headers.get("content-disposition")};
}
async function edit(note, file) {
  const bytes = await (await fetch("/call/" + file)).arrayBuffer();
  return JSON.parse((await api("/api/note/" + note, {method: "POST", body: bytes})).text);
}
function watch(note) {
  let opened;
  const ready = new Promise((ok) => { opened = ok; });
  const changed = new Promise((ok, bad) => {
    const es = new EventSource("/api/note-events?note=" + note + "&qivk=" + key);
    es.onmessage = (e) => {
      if (e.data === "hello") opened();
      if (e.data === "changed") { es.close(); ok(true); }
    };
    es.onerror = () => { es.close(); bad(new Error("the note stream failed")); };
  });
  return {ready, changed};
}
async function run() {
  try {
    const made = JSON.parse((await api("/api/note-new", {method: "POST", body: JSON.stringify({name: "from a page"})})).text);
    seen.made = made;
    seen.first = await edit(made.note, "edit-1.bin");
    seen.again = await edit(made.note, "edit-1.bin");
    const stream = watch(made.note);
    await stream.ready;
    seen.second = await edit(made.note, "edit-2.bin");
    seen.changed = await stream.changed;
    seen.notes = JSON.parse((await api("/api/notes")).text);
    const whole = await fetch("/api/note/" + made.note, {headers: {"x-brannoc-key": key}});
    seen.snapshot = {status: whole.status, bytes: (await whole.arrayBuffer()).byteLength};

    const stored = await api("/api/file?name=" + encodeURIComponent("from a page.txt"), {method: "POST", body: "bytes from a page"});
    seen.stored = JSON.parse(stored.text);
    seen.files = JSON.parse((await api("/api/files")).text);
    const got = await api("/api/file/" + seen.stored.hash + "/" + encodeURIComponent("from a page.txt"));
    seen.download = {status: got.status, text: got.text, disposition: got.disposition};
    seen.kept = JSON.parse((await api("/api/versions", {method: "POST", body: JSON.stringify({op: "kept"})})).text);
  } catch (e) {
    seen.error = String(e);
  }
  await fetch("http://127.0.0.1:" + q.get("report") + "/", {method: "POST", mode: "no-cors", body: JSON.stringify(seen)});
}
run();
</script>
)";

// Two edits of one note as an editor of another device would send them:
// the text written, then changed, each as the updates since the one before.
std::pair<std::vector<std::uint8_t>, std::vector<std::uint8_t>> note_edits() {
  vesk_internal::VeskDoc doc;
  auto text = vesk_internal::try_get_text(doc, "text");
  EXPECT_FALSE(text->update("hello from a page", {}));
  doc.commit_then_renew();
  auto first = doc.export_(vesk_internal::ExportMode::updates(vesk_internal::VersionVector()));
  // The version is taken between the two edits. The second export then holds the changes made
  // after it; taken later, it would leave the second edit out.
  auto after_first = doc.oplog_vv();
  EXPECT_FALSE(text->update("hello from a page, edited", {}));
  doc.commit_then_renew();
  auto second = doc.export_(vesk_internal::ExportMode::updates(std::move(after_first)));
  EXPECT_TRUE(first && second);
  // ASSERT needs a void function, so failures are recorded with EXPECT, and the empty pair keeps
  // the code from reading a failed export.
  if (!first || !second) return {};
  return {std::move(*first), std::move(*second)};
}

void write_bytes(const fs::path& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                              static_cast<std::streamsize>(bytes.size()));
}

TEST_F(Pages, APageMakesAndEditsANoteAndSharesAFile) {
  const fs::path web = fs::temp_directory_path() / fmt::format("pages-notes-web-{}", ::getpid());
  fs::remove_all(web);
  fs::create_directories(web / "surfaces/call");
  std::ofstream(web / "surfaces/call/notes.html") << kNotesPage;
  auto [first, second] = note_edits();
  write_bytes(web / "surfaces/call/edit-1.bin", first);
  write_bytes(web / "surfaces/call/edit-2.bin", second);
  constexpr std::uint16_t kPagePort = 47383;
  Node a("alpha", {{"QIV_P2P_WEB", web.string()}, {"QIV_P2P_HOST_PORT", std::to_string(kPagePort)}});
  ASSERT_TRUE(a.start());
  const std::string key = page_key_of(a, kPagePort);
  ASSERT_EQ(key.size(), 64u) << a.stderr_text();

  Reports reports;
  // Declared last and so destroyed first, while the node and the report server are still there.
  Browser browser(
      fmt::format("http://127.0.0.1:{}/call/notes.html?qivk={}&report={}", kPagePort, key, reports.port()));
  auto body = reports.first(120s);
  ASSERT_TRUE(body) << browser.log() << a.stderr_text();
  json seen = json::parse(*body, nullptr, false);
  ASSERT_TRUE(seen.is_object()) << *body;
  EXPECT_FALSE(seen.contains("error")) << seen.dump();

  const std::string note = seen["made"].value("note", "");
  EXPECT_EQ(note.size(), 32u) << seen["made"].dump();
  // The first edit is news, its repeat is not, and the second, which builds on the first, is news
  // again.
  EXPECT_EQ(seen["first"], (json{{"news", true}}));
  EXPECT_EQ(seen["again"], (json{{"news", false}})) << "the same edit twice changes nothing";
  EXPECT_EQ(seen["second"], (json{{"news", true}}));
  // The script waits for the stream's hello before it sends the second edit; otherwise the change
  // could come before anyone listens and be missed.
  EXPECT_EQ(seen["changed"], true);
  ASSERT_EQ(seen["notes"]["notes"].size(), 1u) << seen["notes"].dump();
  const json& listed = seen["notes"]["notes"][0];
  EXPECT_EQ(listed.value("note", ""), note);
  EXPECT_EQ(listed.value("name", ""), "from a page");
  // The preview has the text after both edits, so the second was merged onto the first.
  EXPECT_EQ(listed.value("preview", ""), "hello from a page, edited");
  EXPECT_EQ(seen["snapshot"].value("status", 0), 200);
  EXPECT_GT(seen["snapshot"].value("bytes", 0), 0);
  // The edit is the node's own: saved in its note file.
  EXPECT_TRUE(fs::exists(a.home() / "notes" / (note + ".vesk")));

  // The name goes out percent-encoded and must come back with its spaces.
  EXPECT_EQ(seen["stored"].value("name", ""), "from a page.txt") << seen["stored"].dump();
  const std::string hash = seen["stored"].value("hash", "");
  ASSERT_EQ(seen["files"]["files"].size(), 1u) << seen["files"].dump();
  EXPECT_EQ(seen["files"]["files"][0].value("hash", ""), hash);
  EXPECT_EQ(seen["download"], (json{{"disposition", "inline; filename=\"from a page.txt\""},
                                    {"status", 200},
                                    {"text", "bytes from a page"}}));
  EXPECT_EQ(seen["kept"], (json{{"kept", json::array()}}));
  fs::remove_all(web);
}

// The giver page's in-page check of the signed release list, in the browser.
TEST_F(Pages, TheGiverPagesCheckPassesInTheBrowser) {
  // Four steps up from p2p/src/serve/pages_nodes_test.cc, by way of serve, src and p2p, lead to
  // the root that holds tools.
  const fs::path tools = fs::path(__FILE__).parent_path().parent_path().parent_path().parent_path() / "tools/release/sign";
  const fs::path work = fs::temp_directory_path() / fmt::format("pages-give-{}", ::getpid());
  fs::remove_all(work);
  fs::create_directories(work / "release");
  std::ofstream(work / "release/app.apk") << "the app, byte for byte";
  // Makes the key and catches what the tool prints in key.txt, which the node gets below as its
  // release key. The single quotes keep a path with spaces in one piece for the shell.
  ASSERT_EQ(std::system(fmt::format("'{}' key '{}' > '{}'", tools.string(), (work / "key.pem").string(),
                                    (work / "key.txt").string())
                            .c_str()),
            0);
  // Signing comes after both the key and app.apk exist, since it works on them.
  ASSERT_EQ(std::system(fmt::format("'{}' '{}' '{}' app.apk", tools.string(), (work / "release").string(),
                                    (work / "key.pem").string())
                            .c_str()),
            0);
  constexpr std::uint16_t kGivePort = 47383;
  Node a("alpha", {{"QIV_P2P_GIVE_HOST", "127.0.0.1"},
                   {"QIV_P2P_GIVE_PORT", std::to_string(kGivePort)},
                   {"QIV_P2P_RELEASE_KEY", (work / "key.txt").string()},
                   {"QIV_P2P_HOST_PORT", "47384"}});
  ASSERT_TRUE(a.start());
  // Stays in scope to the end of the test, as the page is loaded twice from this one offer.
  Running giving = a.start_client({"give", (work / "release").string(), "app.apk", "5"}, {{"QIV_P2P_JSON", "1"}});
  std::string url;
  // Other output is passed over until the give event brings the URL. If no further line comes, url
  // stays empty and the ASSERT below reports it.
  while (auto line = giving.next_line(60s)) {
    json event = json::parse(*line, nullptr, false);
    if (event.is_object() && event.value("ev", "") == "give") {
      url = event.value("url", "");
      break;
    }
  }
  ASSERT_FALSE(url.empty()) << a.stderr_text();
  std::string dom = dump_dom(url);
  EXPECT_NE(dom.find("Checked."), std::string::npos) << dom;
  EXPECT_NE(dom.find("This is the file Brannoc released."), std::string::npos) << dom;

  // A release file changed after signing is refused by the same check.
  std::ofstream(work / "release/app.apk") << "the app, changed";
  // The same URL is loaded again: the signed list and the key are as before and just the file's
  // bytes differ, so the new verdict has to come from those.
  dom = dump_dom(url);
  EXPECT_NE(dom.find("Refused."), std::string::npos) << dom;
  fs::remove_all(work);
}

}  // namespace
}  // namespace qiv_p2p::serve::testing
