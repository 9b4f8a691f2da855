/*
 * Keeps each author's signed entries as a gap-free chain and replays them into a membership. Apart
 * from a fresh start, an entry comes in through `insert`, which checks its signature and its place
 * in the chain; whether it counts is left to the replay, which reads what `prepare` worked out
 * beforehand. `walk` is one replay under given removal points, and `state` repeats it, feeding
 * what one pass finds into the next. `append` makes an entry, inserts it, replays, and takes it
 * back if it was skipped.
 */
#include "base/circle_log.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <unordered_map>
#include <unordered_set>
#include <tuple>

#include <fmt/format.h>

#include "base/json_members.h"
#include "base/record_file.h"
#include "base/records_io.h"
#include "base/white_space.h"
#include "support/crypto/ed25519.h"
#include "support/encoding.h"
#include "support/utf8.h"

namespace qiv_p2p_base::circle {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using json_members::text_member;

}  // namespace

Log::Stored Log::prepare(Entry entry) {
  Stored s;
  s.id = entry.id();
  if (entry.kind == "add") {
    s.device = text_member(entry.body, "device");
    s.name = text_member(entry.body, "name");
    s.kind = text_member(entry.body, "kind");
    s.invite = text_member(entry.body, "invite");
    // The accept's verdict depends only on the body, so it is reached once
    // here rather than on every replay.
    Accept a{s.device, s.name, s.kind, text_member(entry.body, "accept")};
    s.accept_ok = bool(verify(a.device, kAcceptPrefix, accept_text(s.invite, a), a.sig));
    s.device_ok = is_device_text(s.device);
  } else if (entry.kind == "remove") {
    s.device = text_member(entry.body, "device");
    if (entry.body.is_object()) {
      auto it = entry.body.find("upto");
      // Text holding 18446744073709551615 is kept unsigned and would read as -1 through int64, so
      // the unsigned case is tested first; a value built from a plain int is kept signed and needs
      // the check against zero. A missing, negative or fractional `upto` leaves 0, under which
      // none of the removed device's entries count, as running numbers start at 1.
      if (it != entry.body.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<std::int64_t>() >= 0)) {
        s.upto = it->get<std::uint64_t>();
      }
    }
    s.why = text_member(entry.body, "why");
  }
  s.entry = std::move(entry);
  return s;
}

Entry Log::make(const qiv_identity::Secret& secret, std::string_view kind, json body, std::uint64_t now) const {
  Entry e;
  e.author = secret.public_key().to_string();
  auto it = entries_.find(e.author);
  // The list can exist and be empty: `insert` creates it before its chain checks, and `append` may
  // take the only entry out again.
  if (it != entries_.end() && !it->second.empty()) {
    const Stored& last = it->second.back();
    e.seq = last.entry.seq + 1;
    e.prev = last.id;
    // A clock set back must not break the chain, as `insert` refuses an entry older than its
    // predecessor: with the last entry at 2000 and `now` at 1900, the new one gets 2000.
    e.at = std::max(now, last.entry.at);
  } else {
    e.seq = 1;
    e.at = now;
  }
  e.circle = circle_id_;
  e.v = 1;
  e.kind = std::string(kind);
  e.body = std::move(body);
  e.sig = sign(secret, kLogPrefix, fields(e, false));
  return e;
}

Log Log::start(const qiv_identity::Secret& secret, std::string_view name, std::string_view member,
               std::string_view kind, std::uint64_t now) {
  Log log;
  json body = json::object();
  body["name"] = std::string(name);
  body["member"] = std::string(member);
  body["kind"] = std::string(kind);
  // The Circle's id isn't known yet, so `make` leaves `circle` empty, the form by which `insert`
  // recognises a start.
  Entry e = log.make(secret, "start", std::move(body), now);
  Stored s = prepare(std::move(e));
  log.circle_id_ = s.id;
  log.entries_[s.entry.author].push_back(std::move(s));
  return log;
}

support::Result<bool> Log::insert(Entry e) {
  if (e.v != 1) return support::fail(fmt::format("unknown log version {}", e.v));
  std::string unsigned_text = fields(e, false);
  // This comes before anything that changes the Log, so a fork is marked only for an entry signed
  // with its author's key.
  QIV_TRY_VOID(verify(e.author, kLogPrefix, unsigned_text, e.sig));
  // The same key in another spelling (base32) would be another member.
  if (!is_device_text(e.author)) {
    return support::fail(fmt::format("not a device key: {} is not lower-case hex", short_of(e.author)));
  }
  // Worked out before `prepare` takes the entry over. A "start" that names a Circle or has a later
  // number is handled as an ordinary entry, and `walk` skips it as a second start.
  bool is_start = e.kind == "start" && e.seq == 1 && e.circle.empty();
  if (!is_start && e.circle != circle_id_) return support::fail("this entry is for another Circle");
  Stored s = prepare(std::move(e));
  const Entry& entry = s.entry;
  if (is_start && !circle_id_.empty() && s.id != circle_id_) return support::fail("another Circle's start");

  auto& list = entries_[entry.author];
  // Entry n sits at index n - 1. With four stored, an incoming number 3 is compared with list[2]:
  // the same id is a repeat, another id a fork. The stored entry stays, and the mark keeps the
  // lowest forked number.
  if (entry.seq >= 1 && entry.seq <= list.size()) {
    if (list[entry.seq - 1].id == s.id) return false;
    auto [mark, fresh] = forks_.try_emplace(entry.author, entry.seq);
    if (!fresh) mark->second = std::min(mark->second, entry.seq);
    return support::fail(fmt::format("a fork: {} has two entries at {}", short_of(entry.author), entry.seq));
  }
  std::uint64_t want = list.empty() ? 1 : list.back().entry.seq + 1;
  if (entry.seq != want) {
    return support::fail(fmt::format("missing entries before {} {}", short_of(entry.author), entry.seq));
  }
  std::optional<std::string> want_prev;
  if (!list.empty()) want_prev = list.back().id;
  if (entry.prev != want_prev) {
    return support::fail(fmt::format("{} {} doesn't follow its previous entry", short_of(entry.author), entry.seq));
  }
  if (!list.empty() && entry.at < list.back().entry.at) {
    return support::fail(fmt::format("{} {} goes back in time", short_of(entry.author), entry.seq));
  }
  // Set only after the last check, so a refused start leaves an empty Log without a Circle.
  if (is_start) circle_id_ = s.id;
  list.push_back(std::move(s));
  return true;
}

std::pair<State, RemovalPoints> Log::walk(const RemovalPoints& given) const {
  std::vector<const Stored*> order;
  for (const auto& [author, list] : entries_) {
    for (const auto& s : list) order.push_back(&s);
  }
  // Within a chain time never falls and numbers rise, so an author's entries keep their order. No
  // two entries tie on all three fields, so the order of arrival has no influence.
  std::sort(order.begin(), order.end(), [](const Stored* a, const Stored* b) {
    return std::tie(a->entry.at, a->entry.author, a->entry.seq) < std::tie(b->entry.at, b->entry.author, b->entry.seq);
  });

  // This runs for every incoming connection, so the bookkeeping works on
  // views of the stored entries in hash maps, and the State's sorted maps
  // are filled once at the end. A member is the entry that made it one.
  std::unordered_map<std::string_view, const Stored*> members;
  std::unordered_map<std::string_view, std::string_view> removed, brought_by;
  std::unordered_set<std::string_view> used_invites;
  members.reserve(order.size());
  State state;
  RemovalPoints out;
  auto skip = [&](const Stored& s, std::string why) { state.skipped.emplace_back(s.id, std::move(why)); };

  for (const Stored* sp : order) {
    const Stored& s = *sp;
    const Entry& e = s.entry;
    if (auto f = forks_.find(e.author); f != forks_.end() && e.seq >= f->second) {
      skip(s, "its author forked");
      continue;
    }
    if (!given.empty()) {
      if (auto r = given.find(e.author); r != given.end() && e.seq > r->second) {
        skip(s, "written after its author was removed");
        continue;
      }
    }
    if (e.kind == "start") {
      if (s.id != circle_id_ || !members.empty()) {
        skip(s, "a second start");
        continue;
      }
      state.name = text_member(e.body, "name");
      members[e.author] = &s;
      continue;
    }
    if (!members.contains(e.author)) {
      skip(s, "its author isn't a member");
      continue;
    }
    if (e.kind == "add") {
      if (members.contains(s.device)) {
        skip(s, "already a member");
      } else if (removed.contains(s.device) || brought_by.contains(s.device)) {
        // The founder has no bringer and is caught by `removed` alone. As no device is added
        // twice, the bringer chain below can't loop.
        skip(s, "that device was removed; it needs a new key");
      } else if (used_invites.contains(s.invite)) {
        skip(s, "that invite was already used");
      } else if (!s.accept_ok) {
        skip(s, "the device's accept doesn't match");
      } else if (!s.device_ok) {
        skip(s, "the device's key isn't written in lower-case hex");
      } else {
        // Only an add that counts uses up its invite; one skipped above leaves it free.
        used_invites.insert(s.invite);
        brought_by[s.device] = e.author;
        members[s.device] = &s;
      }
      continue;
    }
    if (e.kind == "remove") {
      if (!members.contains(s.device)) {
        skip(s, "not a member");
        continue;
      }
      bool allowed = e.author == s.device;
      // Follow the bringers upward; each device is brought in at most once,
      // so the chain ends, but it can never be longer than the map.
      std::string_view cur = s.device;
      // If A brought in B and B brought in C, A's removal of C goes from C to B to A and is
      // allowed on the second hop. C's removal of the founder A stops at once. Links outlast a
      // removal, so A can still remove C after B is gone.
      for (std::size_t hops = 0; !allowed && hops <= brought_by.size(); ++hops) {
        auto b = brought_by.find(cur);
        if (b == brought_by.end()) break;
        cur = b->second;
        allowed = cur == e.author;
      }
      if (!allowed) {
        skip(s, "only a device that brought it in (or itself) can remove it");
        continue;
      }
      members.erase(s.device);
      // Entries past `upto` that came earlier in this pass have already counted; only the next
      // pass, given this point, leaves them out.
      out[s.device] = s.upto;
      removed[s.device] = s.why;
      continue;
    }
    skip(s, fmt::format("unknown kind {}", e.kind));
  }

  for (const auto& [device, sp] : members) {
    const Entry& e = sp->entry;
    if (e.kind == "start") {
      state.members.emplace(device, Member{e.author, text_member(e.body, "member"), text_member(e.body, "kind"), "", e.at});
    } else {
      state.members.emplace(device, Member{sp->device, sp->name, sp->kind, e.author, e.at});
    }
  }
  for (const auto& [device, why] : removed) state.removed.emplace(device, why);
  return {std::move(state), std::move(out)};
}

State Log::state() const {
  RemovalPoints points;
  // Without removals the first pass is the answer. A device removing itself in its entry 1 with
  // `upto` 0 never settles: one pass counts the removal, the next finds that entry past the
  // removal point and skips it. The even cap decides this case: after passes 0 to 15 the points
  // are empty again, so the final walk counts the removal; an odd cap would end on the other
  // result.
  for (int pass = 0; pass < 16; ++pass) {
    auto [state, found] = walk(points);
    if (found == points) return std::move(state);
    points = std::move(found);
  }
  return walk(points).first;
}

bool Log::is_member(std::string_view device) const { return state().members.contains(std::string(device)); }

support::Result<Entry> Log::append(const qiv_identity::Secret& secret, std::string_view kind, json body,
                                   std::uint64_t now) {
  Entry e = make(secret, kind, std::move(body), now);
  QIV_TRY(bool stored, insert(e));
  (void)stored;
  std::string id = e.id();
  State s = state();
  for (const auto& [skipped_id, why] : s.skipped) {
    if (skipped_id == id) {
      // The entry just inserted is the last of its author's chain, so this undoes the insert.
      // Entries of an unknown kind always end here.
      entries_[e.author].pop_back();
      return support::fail(why);
    }
  }
  return e;
}

std::vector<const Log::Stored*> Log::file_order() const {
  std::vector<const Stored*> order;
  const Stored* start = nullptr;
  for (const auto& [author, list] : entries_) {
    for (const auto& s : list) {
      // The start goes first whatever its time, because a reader refuses other entries until it
      // has the Circle's id.
      if (start == nullptr && s.id == circle_id_) {
        start = &s;
      } else {
        order.push_back(&s);
      }
    }
  }
  std::stable_sort(order.begin(), order.end(), [](const Stored* a, const Stored* b) {
    return std::tie(a->entry.at, a->entry.seq) < std::tie(b->entry.at, b->entry.seq);
  });
  if (start != nullptr) order.insert(order.begin(), start);
  return order;
}

std::vector<Entry> Log::entries() const {
  std::vector<Entry> out;
  for (const Stored* s : file_order()) out.push_back(s->entry);
  return out;
}

support::Result<Log> Log::load(const fs::path& path) {
  auto text = records::read_whole(path);
  if (!text) {
    return support::fail(records::read_error(text.error()).context(fmt::format("no log at {}", path.string())));
  }
  if (!support::is_utf8(*text)) {
    return support::fail(support::Error(fmt::format("no log at {}", path.string()))
                             .caused_by(support::Error("stream did not contain valid UTF-8")));
  }
  QIV_TRY(Log log, lines_of(*text));
  if (log.circle_id_.empty()) return support::fail(fmt::format("{} has no start", path.string()));
  return log;
}

support::Result<Log> Log::parse(std::string_view text) {
  if (!support::is_utf8(text)) return support::fail("stream did not contain valid UTF-8");
  QIV_TRY(Log log, lines_of(text));
  if (log.circle_id_.empty()) return support::fail("it has no start");
  return log;
}

support::Result<Log> Log::lines_of(std::string_view text) {
  Log log;
  std::string_view rest = text;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    // Without a final newline `nl` is npos and the substring runs to the end, so an unterminated
    // last line is read too.
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (nl != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (trim_white_space(line).empty()) continue;
    QIV_TRY(auto entry, Entry::from_json_text(line));
    QIV_TRY(bool stored, log.insert(std::move(entry)));
    (void)stored;  // a repeated line counts once
  }
  return log;
}

support::Status Log::save(const fs::path& path) const {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return support::fail(support::Error::from_errno(ec.value()));
  }
  std::string text;
  for (const Stored* s : file_order()) {
    text += fields(s->entry, true);
    text += '\n';
  }
  return record_file::write(path, text);
}

// Invites.

support::Result<Invite> Log::invite(const qiv_identity::Secret& secret, std::string_view name, std::uint64_t until,
                                    std::string_view reach) const {
  std::string me = secret.public_key().to_string();
  if (!is_member(me)) return support::fail("only a member can invite");
  // The random bytes give otherwise equal invites different ids, which matters because the replay
  // lets each id be used once.
  std::uint8_t nonce[16];
  support::random_bytes(nonce);
  Invite i;
  i.circle = circle_id_;
  i.by = me;
  i.nonce = support::hex_encode(nonce);
  i.name = std::string(name);
  i.until = until;
  i.reach = std::string(reach);
  i.sig = sign(secret, kInvitePrefix, fields(i, false));
  return i;
}

support::Result<Entry> Log::add(const qiv_identity::Secret& secret, const Invite& invite, const Accept& accept,
                                std::uint64_t now) {
  // Expiry and inviter are settled here, as the entry keeps only the invite's id.
  QIV_TRY_VOID(invite.check(circle_id_, now));
  if (invite.by != secret.public_key().to_string()) return support::fail("only the inviter can add for this invite");
  std::string invite_id = invite.id();
  if (auto ok = verify(accept.device, kAcceptPrefix, accept_text(invite_id, accept), accept.sig); !ok) {
    return support::fail(support::Error("the device's accept doesn't match").caused_by(std::move(ok.error())));
  }
  json body = json::object();
  body["device"] = accept.device;
  body["name"] = accept.name;
  body["kind"] = accept.kind;
  body["invite"] = invite_id;
  // Stored with the device, name, kind and invite id it covers, so `prepare` can verify it again
  // without the invite.
  body["accept"] = accept.sig;
  return append(secret, "add", std::move(body), now);
}

}  // namespace qiv_p2p_base::circle
