/*
 * Turns each file's bytes into a typed value through one of three parsers, which also serve,
 * through check_by, as record_file's test of whether the bytes are good. Lookups go through
 * read_as, which falls back to an empty value. Changes take WRITING, start from to_change_as,
 * which passes the error on instead, and end in record_file::write, so a damaged file stops a
 * change before anything is written. Asks come in through hold and leave through take_asks, or are
 * read with asks_of and stay held until drop_asks.
 */
#include "base/people.h"

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "base/record_file.h"
#include "base/records_io.h"
#include "base/store.h"
#include "base/white_space.h"
#include "support/encoding.h"

namespace qiv_p2p_base::people {

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Serialises every read-modify-write cycle of this module's files.
std::mutex WRITING;

constexpr std::string_view kInvitePrefix = "qivcircle1";

fs::path file(std::string_view name) { return store::home() / std::string(name); }

// Exactly one JSON value with only white space after it.
support::Result<json> parsed(std::string_view bytes) {
  // With exceptions turned off, text that doesn't parse, or that goes on after the value, comes
  // back as a discarded value.
  json value = json::parse(bytes, nullptr, false);
  if (value.is_discarded()) return support::fail("not one JSON value");
  return value;
}

// The elements aren't looked at, so a list with a non-object in it still reads; member_is later
// takes such an element for no match.
support::Result<std::vector<json>> as_list(std::string_view bytes) {
  QIV_TRY(json value, parsed(bytes));
  if (!value.is_array()) return support::fail("not a JSON list");
  return std::vector<json>(value.begin(), value.end());
}

// One bad entry refuses the whole file. Skipping it would let the next change write the rest back
// without it.
support::Result<Grants> as_grants(std::string_view bytes) {
  QIV_TRY(json value, parsed(bytes));
  if (!value.is_object()) return support::fail("not a JSON object");
  Grants out;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!it.value().is_array()) return support::fail(fmt::format("the entry of {} is not a list", it.key()));
    auto& list = out[it.key()];
    for (const auto& v : it.value()) {
      if (!v.is_string()) return support::fail(fmt::format("the entry of {} is not a list of names", it.key()));
      list.push_back(v.get<std::string>());
    }
  }
  return out;
}

support::Result<std::vector<Device>> as_people(std::string_view bytes) {
  QIV_TRY(json value, parsed(bytes));
  auto list = store::devices_from_json(value);
  if (!list) return support::fail("not a list of device records");
  return std::move(*list);
}

// The check of a file's bytes: whether `as` takes them.
template <class F>
record_file::Check check_by(F as) {
  // `as` is copied into the check, which drops the value made and passes on just the error.
  return [as](std::string_view bytes) -> support::Status {
    QIV_TRY(auto value, as(bytes));
    (void)value;
    return {};
  };
}

// The file as `as` reads it: what `read` gives (the good copy for a file
// that doesn't read), empty when there is neither or both are damaged.
template <class F>
auto read_as(std::string_view name, F as) -> std::remove_cvref_t<decltype(*as(""))> {
  auto bytes = record_file::read(file(name), check_by(as));
  if (!bytes || !*bytes) return {};
  // Relies on read giving only bytes that passed the same `as`: an error would be dereferenced
  // here.
  return *as(**bytes);
}

// The value a change starts from; the error of a file that doesn't read.
template <class F>
auto to_change_as(std::string_view name, F as) -> support::Result<std::remove_cvref_t<decltype(*as(""))>> {
  // The error must reach the caller. Starting from an empty value, as read_as does, would replace
  // a damaged file with one holding just the new entry.
  QIV_TRY(auto bytes, record_file::to_change(file(name), check_by(as)));
  if (!bytes) return std::remove_cvref_t<decltype(*as(""))>{};
  return as(*bytes);
}

}  // namespace

std::vector<json> read_list(std::string_view name) { return read_as(name, as_list); }

Grants read_grants(std::string_view name) { return read_as(name, as_grants); }

// Must not take WRITING itself: add_to, hold and others call it with the lock held, and a
// std::mutex can't be locked twice by one thread.
support::Status write(std::string_view name, const json& value) {
  return record_file::write(file(name), records::indented(value));
}

std::vector<std::string> mend_at_start() {
  std::vector<std::string> said;
  const auto mend = [&](std::string_view name, const record_file::Check& check, std::string_view without) {
    if (auto line = record_file::mend(file(name), check, without)) said.push_back(std::move(*line));
  };
  // Each check is the parser that the file's readers use, so mending and reading agree on what is
  // damaged.
  mend("people.json", check_by(as_people), "the people list starts empty");
  mend("allowed.json", check_by(as_grants), "no app is allowed to anyone until allowed again");
  mend("asks.json", check_by(as_list), "no ask is held");
  mend("note-with.json", check_by(as_grants), "no note is shared with anyone until shared again");
  return said;
}

// People's devices.

std::vector<Device> all() { return read_as("people.json", as_people); }

support::Result<std::optional<Device>> find_anyone(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::vector<Device> list = store::devices();
  for (auto& d : all()) list.push_back(std::move(d));
  std::optional<Device> self;
  if (auto key = store::key()) {
    self.emplace();
    self->id = key->public_key().to_string();
    self->name = store::my_name();
  }
  // Without a key there is no record of this device to compare with, and pick gets null.
  return store::pick(list, text, self ? &*self : nullptr);
}

support::Result<std::optional<Device>> find(std::string_view text) {
  // Picks among everyone and filters afterwards. A search among people alone would miss that an
  // own device has the same name, and would give the person instead of the error.
  QIV_TRY(auto found, find_anyone(text));
  if (!found || !is_person(found->id)) return std::nullopt;
  return found;
}

// Ids are compared whole; no name or prefix is tried, unlike in find.
std::optional<Device> by_id(std::string_view id) {
  for (auto& d : store::devices()) {
    if (d.id == id) return std::move(d);
  }
  for (auto& d : all()) {
    if (d.id == id) return std::move(d);
  }
  return std::nullopt;
}

bool is_person(std::string_view id) {
  for (const auto& d : all()) {
    if (d.id == id) return true;
  }
  return false;
}

support::Status keep(const Device& device) {
  for (const auto& own : store::devices()) {
    if (own.id == device.id) return {};
  }
  std::lock_guard lock(WRITING);
  QIV_TRY(auto list, to_change_as("people.json", as_people));
  // Erased before the append, so a known id stays single and moves to the end: keeping A again in
  // [A, B] gives [B, A].
  std::erase_if(list, [&](const Device& d) { return d.id == device.id; });
  list.push_back(device);
  // Written as text so the records keep their member order.
  return record_file::write(file("people.json"), store::devices_text(list));
}

// Grants and shared notes.

namespace {

support::Status add_to(std::string_view file_name, std::string_view key, std::string_view element) {
  std::lock_guard lock(WRITING);
  QIV_TRY(Grants map, to_change_as(file_name, as_grants));
  auto& list = map[std::string(key)];
  // A repeat adds nothing and leaves the order alone, though the file is written again all the
  // same.
  if (std::find(list.begin(), list.end(), element) == list.end()) list.emplace_back(element);
  return write(file_name, json(map));
}

}  // namespace

support::Status allow(std::string_view person, std::string_view app) { return add_to("allowed.json", person, app); }

bool allowed(std::string_view person, std::string_view app) {
  // Files that don't read give an empty map, so the answer is then no.
  Grants map = read_grants("allowed.json");
  auto it = map.find(std::string(person));
  return it != map.end() && std::find(it->second.begin(), it->second.end(), app) != it->second.end();
}

// Keyed by the note with people in its list, the other way round from allow, which keys by the
// person.
support::Status share_note(std::string_view note, std::string_view person) {
  return add_to("note-with.json", note, person);
}

std::vector<std::string> note_with(std::string_view note) {
  Grants map = read_grants("note-with.json");
  auto it = map.find(std::string(note));
  return it == map.end() ? std::vector<std::string>{} : it->second;
}

// Held asks.

namespace {

// A non-object, a missing member and one that isn't text all count as no match. Such an ask is
// never a repeat and never taken, but still counts in hold's totals.
bool member_is(const json& ask, const char* name, std::string_view value) {
  if (!ask.is_object()) return false;
  auto it = ask.find(name);
  return it != ask.end() && it->is_string() && it->get_ref<const std::string&>() == value;
}

}  // namespace

support::Result<bool> hold(std::string_view from, std::string_view app, std::string_view kind, std::string_view id,
                           std::string_view what, std::optional<json> start) {
  // Held from the count to the write, so two threads can't both take the last free place.
  std::lock_guard lock(WRITING);
  QIV_TRY(auto asks, to_change_as("asks.json", as_list));
  std::size_t theirs = 0;
  std::size_t held_bytes = 0;
  for (const auto& a : asks) {
    // Comes before the bounds below, so a repeat gives false even when the person has 64 asks
    // waiting.
    if (member_is(a, "from", from) && member_is(a, "kind", kind) && member_is(a, "id", id)) return false;
    if (member_is(a, "from", from)) ++theirs;
    // Compact size, less than the indented file takes. The replace handler matters: by default
    // dump throws on a string that isn't UTF-8.
    held_bytes += a.dump(-1, ' ', false, json::error_handler_t::replace).size();
  }
  // Counts what is held without the new ask: with 63 waiting the 64th goes in, and the 65th is
  // refused.
  if (theirs >= kAsksPerPerson)
    return support::fail(fmt::format("{} has {} asks waiting already: allow or deny them first",
                                     circle::short_of(from), theirs));
  if (asks.size() >= kAsksInAll)
    return support::fail(fmt::format("{} asks are waiting already: allow or deny some first", asks.size()));
  json ask = json::object();
  ask["from"] = std::string(from);
  ask["app"] = std::string(app);
  ask["kind"] = std::string(kind);
  ask["id"] = std::string(id);
  ask["what"] = std::string(what);
  ask["at"] = store::now_ms();
  if (start) ask["start"] = std::move(*start);
  const std::size_t bytes = ask.dump(-1, ' ', false, json::error_handler_t::replace).size();
  if (bytes > kAskBytes)
    return support::fail(fmt::format("an ask of {} bytes is more than the {} one may take", bytes, kAskBytes));
  // 256 asks of the full 65536 bytes make exactly 16 MiB and still fit. Large asks therefore meet
  // this bound long before the count of 1024.
  if (held_bytes + bytes > kAsksBytes)
    return support::fail(
        fmt::format("the asks waiting hold {} bytes already: allow or deny some first", held_bytes));
  asks.push_back(std::move(ask));
  QIV_TRY_VOID(write("asks.json", json(asks)));
  return true;
}

support::Result<std::vector<json>> take_asks(std::string_view person, std::string_view app) {
  std::lock_guard lock(WRITING);
  QIV_TRY(auto asks, to_change_as("asks.json", as_list));
  std::vector<json> taken, kept;
  for (auto& a : asks) {
    if (member_is(a, "from", person) && member_is(a, "app", app)) {
      taken.push_back(std::move(a));
    } else {
      kept.push_back(std::move(a));
    }
  }
  // Written before the asks are given out: when the write fails the caller gets the error and no
  // asks. The file is written even when nothing matched.
  QIV_TRY_VOID(write("asks.json", json(kept)));
  return taken;
}

std::vector<json> asks_of(std::string_view person, std::string_view app) {
  std::vector<json> out;
  for (auto& a : read_list("asks.json")) {
    if (member_is(a, "from", person) && member_is(a, "app", app)) out.push_back(std::move(a));
  }
  return out;
}

support::Status drop_asks(const std::vector<json>& served) {
  // Nothing to drop touches no file, so a damaged one is no error here.
  if (served.empty()) return {};
  std::lock_guard lock(WRITING);
  QIV_TRY(auto asks, to_change_as("asks.json", as_list));
  // Compares whole values, time and start included, so an ask that came in after the caller's
  // asks_of stays held unless it equals a served one.
  std::erase_if(asks, [&](const json& a) { return std::find(served.begin(), served.end(), a) != served.end(); });
  return write("asks.json", json(asks));
}

// Talks and invite lines.

std::string app_of_talk(std::string_view name) {
  // The colon needs its space: "x:y: more" splits at 3 and gives "x:y". ": x" splits at 0 and "my
  // app: x" has a space before the colon, so both give "chat".
  auto sep = name.find(": ");
  if (sep != std::string_view::npos && sep > 0 && !has_white_space(name.substr(0, sep))) {
    return std::string(name.substr(0, sep));
  }
  return "chat";
}

std::string invite_line(const circle::Invite& invite) {
  return std::string(kInvitePrefix) +
         support::base32_encode(support::as_bytes(circle::fields(invite, true)), support::Base32::Rfc4648Lower);
}

support::Result<circle::Invite> parse_invite(std::string_view text) {
  text = trim_white_space(text);
  if (!text.starts_with(kInvitePrefix)) return support::fail("not a Brannoc person invite (it starts qivcircle1)");
  // The prefix must match in its exact case, but the rest is upper-cased first, so a line reads
  // whatever case its base32 arrives in.
  auto bytes = support::base32_decode(support::ascii_upper(text.substr(kInvitePrefix.size())),
                                      support::Base32::Rfc4648Upper);
  if (!bytes) return support::fail(bytes.error().to_string());
  return circle::Invite::from_json_text(support::as_text(*bytes));
}

}  // namespace qiv_p2p_base::people
