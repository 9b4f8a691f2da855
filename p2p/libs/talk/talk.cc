/*
 * Builds, signs, merges and queries one talk held wholly in memory. A new line takes its seq, prev
 * and time from the end of its author's feed in make, then goes through insert, the same gate that
 * lines from other devices pass. insert hands admit::check only the feed's tip and a way to look
 * up an older line's id, and changes the talk only when the check answers true. The start line
 * fixes the talk's id, name, members and guest, so the readers find it again on each call instead
 * of keeping copies.
 */
#include "talk/talk.h"

#include <algorithm>

#include <fmt/format.h>

#include "base/json_members.h"
#include "support/encoding.h"
#include "talk/admit.h"
#include "talk/json_read.h"

namespace qiv_p2p_talk {

using nlohmann::json;

namespace {

std::string me_of(const qiv_identity::Secret& secret) { return secret.public_key().to_string(); }

using qiv_p2p_base::json_members::member;

// An absent member and one that isn't a string both give nullopt, so callers need no type check
// before comparing.
std::optional<std::string> text_member(const json& body, std::string_view name) {
  const json* v = member(body, name);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

json start_body(const std::string& me, std::string_view name, const std::vector<std::string>& members,
                const std::map<std::string, std::string>& names) {
  std::vector<std::string> list{me};
  // The signer is already first, so it is left out here: signer A with members {B, A, B} gives [A,
  // B, B].
  for (const auto& m : members)
    if (m != me) list.push_back(m);
  json shown = json::object();
  for (const auto& [key, display] : names) {
    if (std::find(list.begin(), list.end(), key) != list.end()) shown[key] = display;
  }
  json body = json::object();
  body["members"] = list;
  body["name"] = std::string(name);
  body["names"] = std::move(shown);
  return body;
}

// `empty` has no feeds, so make gives seq 1 and no prev. The id must be read before the line is
// moved into the feed.
Talk started(const Talk& empty, const qiv_identity::Secret& secret, json body, std::uint64_t at) {
  Line line = empty.make(secret, "start", std::move(body), at);
  Talk talk;
  talk.id = line.id();
  talk.feeds[line.author].push_back(std::move(line));
  return talk;
}

// The line of `feed` at `seq`, if it holds one.
const Line* at_seq(const std::vector<Line>& feed, std::uint64_t seq) {
  // In a feed without gaps, seq n sits at index n - 1, so one look is enough. Testing seq >= 1
  // first keeps 0 from wrapping around in the subtraction. The walk below serves feeds whose
  // positions and seqs differ.
  if (seq >= 1 && seq <= feed.size() && feed[seq - 1].seq == seq) return &feed[seq - 1];
  for (const auto& l : feed)
    if (l.seq == seq) return &l;
  return nullptr;
}

// True for empty text, so callers test the length as well.
bool is_lower_hex(std::string_view text) {
  return std::all_of(text.begin(), text.end(),
                     [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Feeds and member lists compare key texts byte for byte: a key taken in a
// second spelling (base32) would open a second feed for the same device.
bool canonical_key(std::string_view text) { return text.size() == 64 && is_lower_hex(text); }

}  // namespace

bool is_talk_id(std::string_view id) { return id.size() == 64 && is_lower_hex(id); }

Talk Talk::start(const qiv_identity::Secret& secret, std::string_view name, const std::vector<std::string>& members,
                 const std::map<std::string, std::string>& names, std::uint64_t at) {
  return started(Talk{}, secret, start_body(me_of(secret), name, members, names), at);
}

Talk Talk::start_for_guest(const qiv_identity::Secret& secret, std::string_view guest,
                           const std::vector<std::string>& members, const std::map<std::string, std::string>& names,
                           std::uint64_t at) {
  json body = start_body(me_of(secret), fmt::format("Guest {}", short_form(guest)), members, names);
  // The name shows only the short form; propose and admit::check compare against this full id.
  body["guest"] = std::string(guest);
  return started(Talk{}, secret, std::move(body), at);
}

// insert can't open a talk, because it takes a start line only as a repeat of one already held.
// The three tests here therefore stand in for the feed checks: a start line is seq 1 and names no
// talk.
support::Result<Talk> Talk::from_start(const Line& line) {
  if (line.kind != "start" || line.seq != 1 || !line.talk.empty()) return support::fail("not a start line");
  QIV_TRY_VOID(line.check_sig());
  if (!canonical_key(line.author)) return support::fail("not a device key");
  Talk talk;
  talk.id = line.id();
  talk.feeds[line.author].push_back(line);
  return talk;
}

Line Talk::make(const qiv_identity::Secret& secret, std::string_view kind, json body, std::uint64_t at) const {
  Line line;
  line.author = me_of(secret);
  const Line* last = nullptr;
  if (auto it = feeds.find(line.author); it != feeds.end() && !it->second.empty()) last = &it->second.back();
  line.v = 1;
  // The talk's id is the id of its start line, so that line can't carry it and leaves the field
  // empty.
  line.talk = kind == "start" ? std::string() : id;
  if (last != nullptr) {
    line.seq = last->seq + 1;
    line.prev = last->id();
    // A clock set back must not break the feed: with the last line at 2000 and `at` 1500, the new
    // line gets 2000. admit::check refuses a time below the tip's but takes an equal one.
    line.at = std::max(at, last->at);
  } else {
    line.seq = 1;
    line.at = at;
  }
  line.kind = std::string(kind);
  line.body = std::move(body);
  // Signing comes last, since a field changed afterwards would no longer match the signature.
  std::string message = line.signed_message();
  line.sig = support::hex_encode(secret.sign(support::as_bytes(message)));
  return line;
}

namespace admit {

// Returns true for a line that extends its feed, false for one already held, and an error
// otherwise. `tip` is null when the author has no lines yet. `id_at` is asked only about seqs up
// to the tip, and its own failure is passed on.
support::Result<bool> check(const Line& line, std::string_view id, const Line* start,
                            const std::vector<std::string>& members, const Tip* tip, const IdAt& id_at) {
  if (line.v != 1) return support::fail(fmt::format("unknown talk version {}", line.v));
  QIV_TRY_VOID(line.check_sig());
  if (!canonical_key(line.author)) return support::fail("not a device key");
  // Handled before the talk test below, which would refuse a start line for its empty talk field.
  if (line.kind == "start") {
    if (line.id() == id) return false;
    return support::fail("another talk's start");
  }
  if (line.talk != id) return support::fail("a line for another talk");
  if (line.kind == "propose") {
    // Without a start line, or in a talk with no guest, `guest` is empty and every propose line is
    // refused.
    auto guest = start ? text_member(start->body, "guest") : std::nullopt;
    auto from = text_member(line.body, "from");
    if (!guest || !from || *guest != *from) return support::fail("a propose line outside its guest's talk");
  } else if (line.kind != "say") {
    return support::fail(fmt::format("unknown line kind {}", line.kind));
  }
  if (std::find(members.begin(), members.end(), line.author) == members.end())
    return support::fail(fmt::format("{} isn't in this talk", short_form(line.author)));

  const std::string author = short_form(line.author);
  // With the tip at seq 3, a line at 2 is a repeat if the ids match and a fork if they don't. If
  // no line is found at that seq, it falls through and is refused as out of sequence.
  if (tip != nullptr && line.seq >= 1 && line.seq <= tip->seq) {
    QIV_TRY(auto same, id_at(line.seq));
    if (same) {
      if (*same == line.id()) return false;
      return support::fail(fmt::format("a fork: {} has two lines at {}", author, line.seq));
    }
  }
  std::uint64_t want = tip == nullptr ? 1 : tip->seq + 1;
  if (line.seq != want) return support::fail(fmt::format("missing lines before {} {}", author, line.seq));
  std::optional<std::string> prev = tip == nullptr ? std::nullopt : std::optional(tip->id);
  if (line.prev != prev)
    return support::fail(fmt::format("{} {} doesn't follow its previous line", author, line.seq));
  if (tip != nullptr && line.at < tip->at)
    return support::fail(fmt::format("{} {} goes back in time", author, line.seq));
  return true;
}

}  // namespace admit

support::Result<bool> Talk::insert(Line line) {
  auto it = feeds.find(line.author);
  const std::vector<Line>* feed = it == feeds.end() ? nullptr : &it->second;
  std::optional<admit::Tip> tip;
  // The tip is a copy of the last line's values, while the lookup below reads through `feed`; both
  // are used before the push_back that may move the feed's lines.
  if (feed != nullptr && !feed->empty()) tip = admit::Tip{feed->back().seq, feed->back().id(), feed->back().at};
  auto id_at = [feed](std::uint64_t seq) -> support::Result<std::optional<std::string>> {
    const Line* same = feed ? at_seq(*feed, seq) : nullptr;
    if (same == nullptr) return std::nullopt;
    return same->id();
  };
  QIV_TRY(bool fresh, admit::check(line, id, start_line(), members(), tip ? &*tip : nullptr, id_at));
  if (!fresh) return false;
  feeds[line.author].push_back(std::move(line));
  return true;
}

support::Result<Line> Talk::say_with(const qiv_identity::Secret& secret, std::string_view text, std::string_view cmd,
                                     std::uint64_t at, std::optional<json> file) {
  const std::string me = me_of(secret);
  auto who = members();
  if (std::find(who.begin(), who.end(), me) == who.end()) return support::fail("this device isn't in this talk");
  if (auto it = feeds.find(me); it != feeds.end()) {
    for (const auto& l : it->second) {
      // Only the command id is compared, so a repeat with other text still returns the first line.
      // Any kind of line counts, including an earlier propose. A line without "cmd" never matches,
      // not even an empty `cmd`.
      if (text_member(l.body, "cmd") == cmd) return l;
    }
  }
  // The line's body sits one level below the line: a deeper file value
  // would make a talk file that no reader takes back.
  if (file && json_read::nests_deeper(*file, json_read::kMaxLineLevel - 2))
    return support::fail(json_read::too_deep_error(json_read::kMaxLineLevel));
  json body = json::object();
  body["cmd"] = std::string(cmd);
  body["text"] = std::string(text);
  if (file) body["file"] = std::move(*file);
  Line line = make(secret, "say", std::move(body), at);
  // Inserts a copy, as the line is returned afterwards. A refusal leaves the talk unchanged.
  QIV_TRY_VOID(insert(line));
  return line;
}

support::Result<Line> Talk::propose(const qiv_identity::Secret& secret, std::string_view guest_id,
                                    std::string_view text, std::string_view cmd, std::uint64_t at) {
  auto mine = guest();
  if (!mine || *mine != guest_id) return support::fail("not this guest's talk");
  const std::string me = me_of(secret);
  auto who = members();
  if (std::find(who.begin(), who.end(), me) == who.end()) return support::fail("this device isn't in this talk");
  if (auto it = feeds.find(me); it != feeds.end()) {
    for (const auto& l : it->second) {
      // Unlike say_with, only propose lines count here, so a say line with the same command id
      // doesn't stop the proposal.
      if (l.kind == "propose" && text_member(l.body, "cmd") == cmd) return l;
    }
  }
  json body = json::object();
  body["cmd"] = std::string(cmd);
  body["from"] = std::string(guest_id);
  body["text"] = std::string(text);
  Line line = make(secret, "propose", std::move(body), at);
  QIV_TRY_VOID(insert(line));
  return line;
}

// Feeds are in author order, so the starter's feed may come after others and all must be searched.
// The pointer goes into `feeds` and lasts only until that feed changes.
const Line* Talk::start_line() const {
  for (const auto& [author, feed] : feeds) {
    for (const auto& l : feed)
      if (l.kind == "start") return &l;
  }
  return nullptr;
}

std::string Talk::name() const {
  const Line* start = start_line();
  return start ? text_member(start->body, "name").value_or("") : std::string();
}

std::vector<std::string> Talk::members() const {
  std::vector<std::string> out;
  const Line* start = start_line();
  const json* list = start ? member(start->body, "members") : nullptr;
  if (list == nullptr || !list->is_array()) return out;
  // Entries that aren't strings are skipped, not treated as errors.
  for (const auto& m : *list)
    if (m.is_string()) out.push_back(m.get<std::string>());
  return out;
}

std::optional<std::string> Talk::guest() const {
  const Line* start = start_line();
  return start ? text_member(start->body, "guest") : std::nullopt;
}

std::optional<std::string> recorded_name(const Line& start, std::string_view key) {
  const json* names = member(start.body, "names");
  return names ? text_member(*names, key) : std::nullopt;
}

std::optional<std::string> Talk::member_name(std::string_view key) const {
  const Line* start = start_line();
  return start ? recorded_name(*start, key) : std::nullopt;
}

std::vector<const Line*> Talk::said() const {
  std::vector<const Line*> out;
  for (const auto& [author, feed] : feeds) {
    for (const auto& l : feed)
      if (l.kind == "say" || l.kind == "propose") out.push_back(&l);
  }
  std::sort(out.begin(), out.end(), [](const Line* a, const Line* b) {
    // No two lines of a sound talk share author and seq, so devices holding the same lines show
    // the same order, whatever order they arrived in. As times never fall within a feed, each
    // author's lines also keep their feed order.
    return std::tie(a->at, a->author, a->seq) < std::tie(b->at, b->author, b->seq);
  });
  return out;
}

Heads Talk::heads() const {
  Heads out;
  // An empty feed reports 0, which since treats the same as an author not listed.
  for (const auto& [author, feed] : feeds) out[author] = feed.empty() ? 0 : feed.back().seq;
  return out;
}

std::vector<Line> Talk::since(const Heads& given) const {
  std::vector<Line> out;
  for (const auto& [author, feed] : feeds) {
    auto it = given.find(author);
    std::uint64_t have = it == given.end() ? 0 : it->second;
    for (const auto& l : feed)
      if (l.seq > have) out.push_back(l);
  }
  return out;
}

}  // namespace qiv_p2p_talk
