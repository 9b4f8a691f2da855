/*
 * Does the soak's random operations on the nodes and keeps a ledger of what each one reported
 * done. prepare() must succeed first, since it makes the talk, the note and the kept folder that
 * later steps use. step() then picks one operation, passes it over when the node it needs is down,
 * and enters its result in the ledger only when the node confirmed it. After the run missing()
 * holds the ledger against what the nodes and their disks show, so an operation that failed is
 * tallied but never expected to have left anything.
 */
#include "soak/work.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>
#include <nlohmann/json.hpp>

#include "serve/testing/page_channel.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "versions/versions.h"
#include "vesk-internal/doc/doc.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace qiv_soak {

using namespace std::chrono_literals;
using nlohmann::json;
using qiv_p2p::serve::testing::Ran;

// Reads in pieces of 1 MiB, so a large file never sits in memory whole. The last read comes up
// short and ends the loop, and gcount() keeps the buffer's stale tail out of the hash. A file that
// can't be opened gives "", which matches no recorded hash and so shows up as lost.
std::string hash_of_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  support::Blake3 hash;
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    hash.update(std::string_view(buf.data(), static_cast<std::size_t>(in.gcount())));
  }
  return support::hex_encode(hash.finalize());
}

Work::Work(Fleet& fleet, std::uint64_t seed) : fleet_(fleet), random_(seed) {}

// The tally of a kind comes into being at its first count, so a kind that never got as far as a
// result has no figures at all.
void Work::count(const std::string& kind, bool done) {
  auto& tally = tallies_[kind];
  ++(done ? tally.done : tally.failed);
}

// Makes a file of random bytes in the node's user home and returns its path and hash, or two empty
// strings when it could not be written whole. The hash is taken from the bytes in memory, not read
// back from the disk, so it stands for what was meant to be written.
std::pair<std::string, std::string> Work::fresh_file(std::size_t who, const std::string& stem) {
  // Mostly small files, some of a few pieces, now and then an empty one.
  const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
  std::size_t size = 0;
  if (pick < 5) size = 0;
  else if (pick < 65) size = std::uniform_int_distribution<std::size_t>(1, 64 << 10)(random_);
  else if (pick < 93) size = std::uniform_int_distribution<std::size_t>(1, 1 << 20)(random_);
  else size = std::uniform_int_distribution<std::size_t>(1, 8 << 20)(random_);
  std::string bytes(size, '\0');
  // One random word fills eight bytes, and the last copy is cut to what is left: for 13 bytes the
  // copies are 8 and 5. An empty file never enters the loop.
  for (std::size_t i = 0; i < size; i += 8) {
    const std::uint64_t word = random_();
    std::memcpy(bytes.data() + i, &word, std::min<std::size_t>(8, size - i));
  }
  const std::string path =
      (fleet_.node(who).user_home() / fmt::format("{}-{}.bin", stem, ++files_made_)).string();
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(size));
  out.close();
  // A file cut short by a full disk would be held to bytes it never had.
  if (!out) {
    std::error_code ignored;
    std::filesystem::remove(path, ignored);
    return {};
  }
  support::Blake3 hash;
  hash.update(bytes);
  return {path, support::hex_encode(hash.finalize())};
}

// The thresholds are cumulative, so out of 100 steps about 25 send, 15 share, 10 ping, 20 say a
// line, 15 edit the note and 15 save a version. A pick of 60, for example, is past 50 and below 70
// and says a line. The step number goes up even when the operation is passed over, which keeps the
// texts and names built from it distinct.
void Work::step() {
  ++steps_;
  const int pick = std::uniform_int_distribution<int>(0, 99)(random_);
  if (pick < 25) send();
  else if (pick < 40) share_and_get();
  else if (pick < 50) ping();
  else if (pick < 70) say();
  else if (pick < 85) edit_note();
  else save_version();
}

namespace {

std::string read_text(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Creates the folders above the file when they are absent, so the first write into a kept folder
// works too.
void write_text(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// The kept folder: the same place below each of the owner's homes.
std::filesystem::path kept_folder(const Node& node) { return node.user_home() / "docs"; }

json versions_request(const Node& node, json req) {
  return qiv_p2p::serve::testing::control_request(node, {{"cmd", "versions"}, {"req", std::move(req)}});
}

}  // namespace

// Sets up what the random steps rely on and returns "" or the reason it stopped. Each part waits
// until the other side has it before going on, because the steps may pick either device, or carol,
// from the very first one.
std::string Work::prepare() {
  Node& desk = fleet_.node(kDesk);
  Ran made = desk.run_json({"talk-new", "soak", "laptop, carol"});
  talk_ = text(made.event("done"), "talk");
  if (made.status != 0 || talk_.empty()) return "desk's talk-new failed: " + made.out + made.err;
  Ran first = desk.run_json({"say", talk_, "the first line"});
  if (first.status != 0) return "desk's first line failed: " + first.out + first.err;
  said_.push_back("the first line");
  Node& carol = fleet_.node(kCarol);
  // Carol can only allow the chat once the ask has reached her, so this polls twice a second for
  // up to 90 s.
  if (!qiv_p2p::serve::testing::wait_until(
          [&] { return !list(carol.run_json({"asks"}).event("done"), "asks").empty(); }, 90s, 500ms))
    return "carol never saw desk's talk";
  Ran allowed = carol.run_json({"allow", "desk", "chat"});
  if (allowed.status != 0) return "carol's allow failed: " + allowed.out + allowed.err;

  for (std::size_t who : {kDesk, kLaptop}) {
    if (qiv_p2p::serve::testing::page_key_of(fleet_.node(who), Fleet::page_port(who)).empty())
      return fleet_.node(who).name() + "'s page host did not start";
  }
  auto made_note = qiv_p2p::serve::testing::page_post(Fleet::page_port(kDesk), read_text(desk.home() / "page-key"),
                                                      "/api/note-new", {{"name", "soak"}});
  note_ = made_note.json().is_object() ? text(made_note.json(), "note") : "";
  if (note_.empty()) return fmt::format("desk's page host made no note: {} {}", made_note.status, made_note.body);
  // The edit goes through the same path as the later ones and reports nothing itself. It adds to
  // note_lines_ only on success, so an empty list afterwards means it failed.
  edit_note_on(kDesk);
  if (note_lines_.empty()) return "the first note edit on desk failed";
  // This waits only until the laptop can give a text for the note. Whether the line is in it is
  // left to missing().
  if (!qiv_p2p::serve::testing::wait_until([&] { return note_text(kLaptop).has_value(); }, 90s, 500ms))
    return "the note never reached the laptop";

  write_text(kept_folder(desk) / "start.txt", "the start\n");
  json kept = versions_request(desk, {{"op", "keep"}, {"folder", kept_folder(desk).string()}});
  if (text(kept, "ev") != "done") return "desk's versions keep failed: " + kept.dump();
  if (!qiv_p2p::serve::testing::wait_until([&] { return !versions_listed(kLaptop).empty(); }, 90s, 500ms))
    return "the kept folder never reached the laptop";
  // The versions that keeping the folder made are entered in the ledger as well, so they are
  // looked for at the end like any saved later.
  for (const auto& id : versions_listed(kDesk)) versions_.push_back(id);
  return "";
}

// Any of the three nodes may speak; the range from kDesk to kCarol relies on the enum's values
// being consecutive. The step number in the line makes it unique, so finding the text later proves
// that this very line arrived.
void Work::say() {
  const std::size_t who = std::uniform_int_distribution<std::size_t>(kDesk, kCarol)(random_);
  if (!fleet_.up(who)) return;
  const std::string text = fmt::format("line {} from {}", steps_, fleet_.node(who).name());
  Ran said = fleet_.node(who).run_json({"say", talk_, text}, {}, 60s);
  const bool ok = said.status == 0 && said.event("done").is_object();
  count("talk lines", ok);
  if (ok) said_.push_back(text);
}

void Work::edit_note() {
  // Only the owner's two devices edit the note, so carol is left out of the draw.
  edit_note_on(std::uniform_int_distribution<std::size_t>(kDesk, kLaptop)(random_));
}

// As a page's editor does it: the note as the device has it, one line
// added, and the updates since sent back.
void Work::edit_note_on(std::size_t who) {
  if (!fleet_.up(who)) return;
  const std::string key = read_text(fleet_.node(who).home() / "page-key");
  auto whole = qiv_p2p::serve::testing::page_request(Fleet::page_port(who), key, "GET", "/api/note/" + note_);
  bool ok = false;
  const std::string line = fmt::format("edit {} on {}\n", steps_, fleet_.node(who).name());
  if (whole.status == 200) {
    auto doc = vesk_internal::VeskDoc::from_snapshot(support::as_bytes(whole.body));
    if (doc && doc->renew_peer_id()) {
      // The version is taken after loading and before the edit, as the export below gives what
      // came after it. Taken after the commit, it would already cover the new line and the updates
      // would leave it out.
      auto vv = doc->oplog_vv();
      auto handler = vesk_internal::try_get_text(*doc, "text");
      // update() gives something that tests true on failure, hence the negation.
      if (handler && !handler->update(handler->to_string() + line, {})) {
        doc->commit_then_renew();
        auto updates = doc->export_(vesk_internal::ExportMode::updates(std::move(vv)));
        if (updates) {
          auto sent = qiv_p2p::serve::testing::page_request(Fleet::page_port(who), key, "POST", "/api/note/" + note_,
                                                            support::as_text(*updates));
          // A status of 200 is not enough: the answer must also say that the updates were news to
          // the node, or the edit counts as failed and its line is not expected later.
          ok = sent.status == 200 && sent.json().is_object() && member(sent.json(), "news") == true;
        }
      }
    }
  }
  count("note edits", ok);
  // Kept without its newline, which reads better in a report; missing() puts it back for the
  // search.
  if (ok) note_lines_.push_back(line.substr(0, line.size() - 1));
}

void Work::save_version() {
  const std::size_t who = std::uniform_int_distribution<std::size_t>(kDesk, kLaptop)(random_);
  if (!fleet_.up(who)) return;
  const Node& node = fleet_.node(who);
  // The node's name and the step make a new file each time, so a save has a change to record and
  // the two devices do not write to the same name.
  write_text(kept_folder(node) / fmt::format("{}-{}.txt", node.name(), steps_), fmt::format("step {}\n", steps_));
  json saved = versions_request(node, {{"op", "save"}, {"folder", kept_folder(node).string()},
                                       {"what", fmt::format("step {}", steps_)}});
  // member() gives a null value for anything absent, so the nested lookups hold even when the
  // request got no proper answer; the save then just counts as failed.
  const bool ok = text(saved, "ev") == "done" && member(member(saved, "result"), "version").is_object();
  count("version saves", ok);
  if (ok) versions_.push_back(text(member(member(saved, "result"), "version"), "id"));
}

// Returns "" when the version can be read in the node's own store and is reached from the folder's
// head, otherwise the reason it is not.
std::string Work::version_gone(std::size_t who, const std::string& id) const {
  const Node& node = fleet_.node(who);
  // Read from the store itself: a version merged in beneath a merge is
  // reached from the head only through a merge's second parent, which
  // neither the list nor a version text given to the node follows.
  qiv_versions::Versions store(node.home() / "versions");
  auto found = store.find(kept_folder(node));
  if (!found || !*found) return "the folder is not kept there";
  const auto& folder = **found;
  git_oid oid;
  // The length is checked first because git_oid_fromstr reads a fixed number of hex digits and
  // would not notice extra ones after them.
  if (id.size() != GIT_OID_HEXSZ || git_oid_fromstr(&oid, id.c_str()) != 0) return "the reported id is not one";
  // Being readable and being reached are separate tests: a commit can lie in a git store without
  // any history leading to it, and such a version counts as gone.
  if (!folder.files_of(oid)) return "its store can't read it";
  auto reached = folder.commits();
  if (!reached) return "its store's history can't be read (" + reached.error().to_string() + ")";
  if (std::find(reached->begin(), reached->end(), id) == reached->end())
    return "its store holds it, but the head does not reach it";
  return "";
}

// Gives no value when the page host, the snapshot or the text can't be had, which keeps that apart
// from a note whose text is empty.
std::optional<std::string> Work::note_text(std::size_t who) const {
  const std::string key = read_text(fleet_.node(who).home() / "page-key");
  auto whole = qiv_p2p::serve::testing::page_request(Fleet::page_port(who), key, "GET", "/api/note/" + note_);
  if (whole.status != 200) return std::nullopt;
  auto doc = vesk_internal::VeskDoc::from_snapshot(support::as_bytes(whole.body));
  if (!doc) return std::nullopt;
  auto handler = vesk_internal::try_get_text(*doc, "text");
  if (!handler) return std::nullopt;
  return handler->to_string();
}

// The exit status is not looked at: a command that failed gives few lines or none, and missing()
// then reports those it lacks.
std::vector<std::string> Work::talk_lines(std::size_t who) const {
  std::vector<std::string> out;
  Ran shown = fleet_.node(who).run_json({"talk", talk_}, {}, 60s);
  // A long talk comes a page an event, the last page in the "done".
  for (const auto& event : shown.events()) {
    const std::string ev = text(event, "ev");
    if (ev != "lines" && ev != "done") continue;
    for (const auto& line : list(event, "lines")) out.push_back(text(line, "text"));
  }
  return out;
}

// A request that failed gives an empty list, the same as a folder with no versions. prepare()
// keeps polling on that, and missing() goes on to the store for each id.
std::vector<std::string> Work::versions_listed(std::size_t who) const {
  std::vector<std::string> out;
  json listed = versions_request(fleet_.node(who), {{"op", "list"}, {"folder", kept_folder(fleet_.node(who)).string()}});
  for (const auto& v : list(member(listed, "result"), "versions")) out.push_back(text(v, "id"));
  return out;
}

// Between the owner's two devices.
void Work::send() {
  const std::size_t from = std::uniform_int_distribution<std::size_t>(kDesk, kLaptop)(random_);
  const std::size_t to = from == kDesk ? kLaptop : kDesk;
  if (!fleet_.up(from)) return;
  auto [path, hash] = fresh_file(from, "sent");
  // A file that could not be made says nothing about the nodes, so it is not counted as a failed
  // send.
  if (path.empty()) return;
  Ran sent = fleet_.node(from).run_json({"send", fleet_.node(to).name(), path}, {}, 120s);
  json done = sent.event("done");
  // The order matters: is_object() has to come before done["saved"], which throws on a JSON array
  // or string. On an object without that key it adds a null, which is no string, so the send
  // counts as failed.
  const bool ok = sent.status == 0 && done.is_object() && text(done, "hash") == hash &&
                  done["saved"].is_string();
  count("sends", ok);
  if (ok) {
    saved_.push_back({to, done["saved"].get<std::string>(), hash, "sent"});
    bytes_ += member(done, "bytes").is_number_unsigned() ? member(done, "bytes").get<std::uint64_t>() : 0;
  }
  // The source can go whatever the outcome, since the check at the end reads the copy the receiver
  // reported.
  std::filesystem::remove(path);
}

// A file shared on one device and fetched by the other.
void Work::share_and_get() {
  const std::size_t from = std::uniform_int_distribution<std::size_t>(kDesk, kLaptop)(random_);
  const std::size_t to = from == kDesk ? kLaptop : kDesk;
  if (!fleet_.up(from)) return;
  // A shared file stays where it is: the share serves it from there.
  auto [path, hash] = fresh_file(from, "shared");
  if (path.empty()) return;
  Ran share = fleet_.node(from).run_json({"share", path}, {}, 120s);
  // The share's own hash names what is fetched; the bytes saved are held to
  // the file's.
  const std::string tag = text(share.event("done"), "hash");
  const bool shared = share.status == 0 && !tag.empty();
  count("shares", shared);
  if (!shared) return;
  // Entered before the fetch, so the share must still be listed at the end even if the other
  // device is down or its get fails.
  shared_.emplace_back(from, tag);
  // A get that was never tried is not counted as failed.
  if (!fleet_.up(to)) return;
  Ran got = fleet_.node(to).run_json({"get", tag, fleet_.node(from).name()}, {}, 120s);
  json done = got.event("done");
  const bool ok = got.status == 0 && done.is_object() && done["saved"].is_string();
  count("gets", ok);
  if (ok) {
    saved_.push_back({to, done["saved"].get<std::string>(), hash, "fetched"});
    std::error_code ec;
    bytes_ += std::filesystem::file_size(path, ec);
  }
}

// Leaves nothing behind to look for later, so only its tally shows how it went.
void Work::ping() {
  const std::size_t from = std::uniform_int_distribution<std::size_t>(kDesk, kLaptop)(random_);
  const std::size_t to = from == kDesk ? kLaptop : kDesk;
  if (!fleet_.up(from)) return;
  Ran pinged = fleet_.node(from).run_json({"ping", fleet_.node(to).name(), "3"}, {}, 60s);
  count("pings", pinged.status == 0 && pinged.event("done").is_object());
}

// Goes through the whole ledger and gives one line for each thing not where it should be; empty
// means nothing is lost. It does not ask whether a node is up, so each must be running, or what it
// holds is reported as missing. It adds nothing to the ledger and can be called again while late
// items still arrive.
std::vector<std::string> Work::missing() const {
  std::vector<std::string> out;
  for (const auto& s : saved_) {
    if (hash_of_file(s.path) != s.hash)
      out.push_back(fmt::format("{} file {} on {} is not what was reported ({})", s.how, s.path,
                                fleet_.node(s.who).name(), s.hash.substr(0, 12)));
  }
  std::map<std::size_t, std::vector<std::string>> listed;
  for (const auto& [who, hash] : shared_) {
    // Each device is asked for its files once, at its first share. Testing for the entry and not
    // for an empty list keeps a device that answered nothing from being asked again for every
    // share.
    if (!listed.contains(who)) {
      Ran files = fleet_.node(who).run_json({"files"}, {}, 60s);
      auto& hashes = listed[who];
      for (const auto& f : list(files.event("done"), "files")) hashes.push_back(text(f, "hash"));
    }
    const auto& hashes = listed[who];
    if (std::find(hashes.begin(), hashes.end(), hash) == hashes.end())
      out.push_back(fmt::format("shared {} is not listed by {}", hash.substr(0, 12), fleet_.node(who).name()));
  }
  // Whoever said a line, all three nodes must show it.
  for (std::size_t who = 0; who < kNodes; ++who) {
    auto have = talk_lines(who);
    for (const auto& text : said_) {
      if (std::find(have.begin(), have.end(), text) == have.end())
        out.push_back(fmt::format("talk line \"{}\" is not shown on {}", text, fleet_.node(who).name()));
    }
  }
  auto on_desk = note_text(kDesk), on_laptop = note_text(kLaptop);
  // A text that could not be read on either side counts as a difference too, even when both are
  // unreadable.
  if (!on_desk || !on_laptop || *on_desk != *on_laptop)
    out.push_back("the note's text differs between desk and laptop");
  // Searching desk's text is enough: when the two are equal it covers the laptop as well, and when
  // they are not, that has been reported already.
  for (const auto& line : note_lines_) {
    if (!on_desk || on_desk->find(line + "\n") == std::string::npos)
      out.push_back(fmt::format("note edit \"{}\" is not in desk's text", line));
  }
  for (std::size_t who : {kDesk, kLaptop}) {
    auto listed = versions_listed(who);
    for (const auto& id : versions_) {
      // The node's list is the cheap test. The store is opened only for an id the list lacks,
      // which may still be there through a merge.
      if (std::find(listed.begin(), listed.end(), id) != listed.end()) continue;
      if (auto why = version_gone(who, id); !why.empty())
        out.push_back(fmt::format("version {} is not on {}: {}", id.substr(0, 12), fleet_.node(who).name(), why));
    }
  }
  return out;
}

// Counts ledger entries, not comparisons: a talk line adds 1 though it is looked for on three
// nodes, and a version adds 1 though it is looked for on two.
std::size_t Work::checked() const {
  return saved_.size() + shared_.size() + said_.size() + note_lines_.size() + versions_.size();
}

}  // namespace qiv_soak
