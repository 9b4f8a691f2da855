// The talk files and the read marks in the data folder.
#include <system_error>

#include <fmt/format.h>

#include "base/records_io.h"
#include "base/store.h"
#include "talk/json_read.h"
#include "talk/json_write.h"
#include "talk/stored_talk.h"
#include "talk/talk.h"

namespace qiv_p2p_talk {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

fs::path talks_folder() { return qiv_p2p_base::store::home() / "talks"; }
fs::path marks_path() { return qiv_p2p_base::store::home() / "read.json"; }

// Takes a talk as an object with `id` and `feeds`, or as an array of just those two in that order.
// In an object, members of other names are passed over, and a missing `id` is reported before a
// missing `feeds`.
support::Result<Talk> read_talk(const json& value) {
  const json* id = nullptr;
  const json* feeds = nullptr;
  if (value.is_object()) {
    if (auto it = value.find("id"); it != value.end()) id = &*it;
    if (auto it = value.find("feeds"); it != value.end()) feeds = &*it;
    if (id == nullptr) return support::fail("missing field `id`");
    if (feeds == nullptr) return support::fail("missing field `feeds`");
  } else if (value.is_array()) {
    if (value.size() < 2)
      return support::fail(fmt::format("invalid length {}, expected struct Talk with 2 elements", value.size()));
    if (value.size() > 2)
      return support::fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    id = &value[0];
    feeds = &value[1];
  } else {
    return support::fail(json_read::invalid_type(value, "struct Talk"));
  }
  if (!id->is_string()) return support::fail(json_read::invalid_type(*id, "a string"));
  if (!feeds->is_object()) return support::fail(json_read::invalid_type(*feeds, "a map"));
  Talk talk;
  talk.id = id->get<std::string>();
  // The first list that does not read ends the whole read with its error, so a talk with some of
  // its feeds left out is never returned.
  for (const auto& [author, list] : feeds->items()) {
    QIV_TRY(auto lines, lines_from_value(list));
    talk.feeds[author] = std::move(lines);
  }
  return talk;
}

}  // namespace

std::string Talk::to_json() const {
  std::string out = "{\"id\":";
  json_write::append_string(out, id);
  out += ",\"feeds\":{";
  bool first = true;
  for (const auto& [author, lines] : feeds) {
    if (!first) out += ',';
    first = false;
    json_write::append_string(out, author);
    out += ':';
    out += lines_to_json(lines);
  }
  out += "}}";
  return out;
}

support::Result<Talk> Talk::from_json(std::string_view text) {
  QIV_TRY(auto value, json_read::parse(text, json_read::Shape::Talk));
  return read_talk(value);
}

// Joins the id in as it stands, with no check, so `save` tests it with `is_talk_id` before it goes
// near a file.
fs::path Talk::path(std::string_view id) { return talks_folder() / fmt::format("{}.lines", id); }

support::Status Talk::save() const {
  // The id names the file: a talk read from a damaged file must not write
  // outside the talks folder.
  if (!is_talk_id(id)) return support::fail(fmt::format("not a talk id {}", short_form(id)));
  QIV_TRY_VOID(StoredTalk::create(*this));
  return {};
}

support::Result<Talk> Talk::load(std::string_view id) {
  QIV_TRY(Stored talk, StoredTalk::open(id));
  return talk->whole();
}

// A read.json that is missing, does not parse or is not an object gives empty marks and no error,
// the same as when nothing has been read yet.
ReadMarks Talk::read_marks() {
  ReadMarks marks;
  auto bytes = qiv_p2p_base::records::read_whole(marks_path());
  if (!bytes) return marks;
  auto value = json_read::parse(*bytes, json_read::Shape::Plain);
  if (!value || !value->is_object()) return marks;
  for (const auto& [talk, authors] : value->items()) {
    // Returns a fresh empty map, not `marks`, so one damaged entry drops the talks already taken
    // in too: {"a":{"k":2},"x":[]} gives nothing, not even k's 2.
    if (!authors.is_object()) return {};
    auto& entry = marks[talk];
    for (const auto& [author, seq] : authors.items()) {
      // Holds for whole numbers from zero up; -1, 2.5 and "3" all fail here, before the 64-bit
      // read.
      if (!seq.is_number_unsigned()) return {};
      entry[author] = seq.get<std::uint64_t>();
    }
  }
  return marks;
}

// Replaces the file with just what `marks` holds, so a caller that changes one talk must start
// from `read_marks`, or the other talks' marks are lost.
support::Status Talk::save_read_marks(const ReadMarks& marks) {
  json out = json::object();
  for (const auto& [talk, authors] : marks) {
    json entry = json::object();
    for (const auto& [author, seq] : authors) entry[author] = seq;
    out[talk] = std::move(entry);
  }
  return qiv_p2p_base::store::write_whole(marks_path(), json_write::compact(out), 0600);
}

}  // namespace qiv_p2p_talk
