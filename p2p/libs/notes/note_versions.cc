// The saved versions of a note, kept inside the note's own document (its
// root list "versions") so that they travel between devices with it.
#include <ctime>

#include "notes/notes.h"
#include "base/white_space.h"
#include "support/blake3.h"
#include "support/encoding.h"
#include "vesk-internal/handler/container_handlers.h"
#include "vesk-internal/handler/text_handler.h"

namespace qiv_p2p_notes {

namespace {

using nlohmann::json;
using vesk_common::VeskValue;
using vesk_internal::Frontiers;
using vesk_internal::Handler;
using vesk_internal::MapHandler;

// The first `digits` lower-case hex digits of the BLAKE3 hash.
std::string hash_hex(std::span<const std::uint8_t> bytes, std::size_t digits) {
  return support::hex_encode(support::blake3(bytes)).substr(0, digits);
}

// Items that aren't maps are passed over, so an index into the result need not be an index into
// the list. The handlers write to the document itself: name_version sets a name through one.
std::vector<MapHandler> entries(const VeskDoc& doc) {
  std::vector<MapHandler> out;
  auto list = vesk_internal::try_get_list(doc, "versions");
  const std::size_t n = list->len();
  for (std::size_t i = 0; i < n; ++i) {
    auto item = list->get_(i);
    if (!item) continue;
    const Handler* handler = item->as_handler();
    if (handler != nullptr && handler->kind() == Handler::Kind::Map) out.emplace_back(handler->basic());
  }
  return out;
}

// A missing field and one that isn't a string both read as "", so a caller can't tell them from an
// empty text.
std::string text_field(const MapHandler& map, std::string_view key) {
  auto value = map.get(key);
  if (!value) return "";
  const auto* s = value->as_string();
  return s ? std::string(s->as_str()) : std::string();
}

// An absent or empty name comes out as null, and a missing time as 0. The place and the text's
// hash stay inside the document.
json entry_json(const MapHandler& map) {
  std::int64_t when = 0;
  if (auto value = map.get("when"); value && value->kind() == VeskValue::Kind::I64) when = *value->as_i64();
  const std::string name = text_field(map, "name");
  return json{{"id", text_field(map, "id")},
              {"name", name.empty() ? json(nullptr) : json(name)},
              {"not_kept", json::array()},
              {"what", text_field(map, "what")},
              {"when", when},
              {"who", text_field(map, "who")}};
}

// Gives the first entry with this id. Two devices that save at the same history write the same id,
// so after a merge the list can hold it twice, and only the first is ever read or named.
support::Result<MapHandler> find_version(const VeskDoc& doc, std::string_view version) {
  for (auto& map : entries(doc)) {
    auto id = map.get("id");
    if (!id) continue;
    if (const auto* s = id->as_string(); s && s->as_str() == version) return map;
  }
  return support::fail("no such version");
}

// Reads the old text from a fork of the document at the version's stored place, so the note's own
// text stays as it is.
support::Result<std::string> text_of(VeskDoc& doc, const MapHandler& map) {
  auto at = map.get("at");
  const auto* bytes = at ? at->as_binary() : nullptr;
  if (bytes == nullptr) return support::fail("a version without its place");
  auto frontiers = Frontiers::decode(bytes->bytes());
  if (!frontiers) return support::fail(frontiers.error().message());
  // The fork reads the committed history only.
  doc.commit_then_renew();
  auto fork = doc.fork_at_inner(*frontiers, true);
  if (!fork) return support::fail(fork.error().message());
  fork->start_auto_commit();
  return vesk_internal::try_get_text(*fork, "text")->to_string();
}

// std::time gives -1 when it fails; that becomes 0, the same value entry_json shows for a missing
// time.
std::int64_t wall_seconds() {
  const std::time_t now = std::time(nullptr);
  return now < 0 ? 0 : static_cast<std::int64_t>(now);
}

}  // namespace

support::Result<json> Notes::versions(std::string_view id) {
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  json out = json::array();
  for (const auto& map : entries(doc)) out.push_back(entry_json(map));
  return out;
}

support::Result<std::optional<json>> Notes::save_version(std::string_view id, std::string_view who,
                                                         std::string_view what) {
  const Operation op(*this);
  return save_version_in(id, who, what);
}

// The caller must already hold an Operation, as save_version and go_back do; none is taken here.
// An empty optional is a success: the text is that of the last version, so nothing was saved.
support::Result<std::optional<json>> Notes::save_version_in(std::string_view id, std::string_view who,
                                                            std::string_view what) {
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  const std::string text = vesk_internal::try_get_text(doc, "text")->to_string();
  const std::string hash = hash_hex(support::as_bytes(text), 16);
  auto maps = entries(doc);
  if (!maps.empty()) {
    const std::string last = text_field(maps.back(), "hash");
    // Only the last version counts. After versions "a" and "b", going back to "a" saves again;
    // typing "b" and then "a" with no save between does not. A last entry without a full hash
    // never matches, so the version is saved.
    if (last.size() == 16 && last == hash) return std::optional<json>();
  }
  // The place of the version: the committed history as it stands now.
  doc.commit_then_renew();
  // Taken after the commit, so pending edits are part of the version, and before its entry is
  // added, so the version doesn't contain its own record.
  const std::vector<std::uint8_t> at = doc.oplog_frontiers().encode();
  // The id comes from the history alone, not from who or when, so devices at the same history
  // agree on it.
  const std::string version = hash_hex(at, 12);
  auto list = vesk_internal::try_get_list(doc, "versions");
  // New entries go at the end, since the check above and Notes::lines both take the list's order
  // as the order of saving.
  auto made = list->insert_container(list->len(), MapHandler());
  if (!made) return support::fail(made.error().message());
  const std::pair<std::string_view, VeskValue> fields[] = {
      {"id", VeskValue::String(version)},
      {"at", VeskValue::Binary(at)},
      {"when", VeskValue::I64(wall_seconds())},
      {"who", VeskValue::String(std::string(who))},
      {"what", VeskValue::String(std::string(what))},
      {"hash", VeskValue::String(hash)},
  };
  for (const auto& [key, value] : fields) {
    if (auto set = made->insert(key, value); !set) return support::fail(set.error().message());
  }
  doc.commit_then_renew();
  QIV_TRY_VOID(changed_here(id, doc));
  return std::optional<json>(entry_json(*made));
}

support::Status Notes::name_version(std::string_view id, std::string_view version, std::string_view name) {
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  QIV_TRY(MapHandler map, find_version(doc, version));
  // Trimmed before it is cut, so that outer spaces don't use up the allowed characters. A name of
  // white space alone ends up empty, which reads as no name.
  const std::string trimmed = first_chars(qiv_p2p_base::trim_white_space(name), kNameChars);
  if (auto set = map.insert("name", VeskValue::String(trimmed)); !set) return support::fail(set.error().message());
  doc.commit_then_renew();
  return changed_here(id, doc);
}

support::Result<std::string> Notes::text_at(std::string_view id, std::string_view version) {
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  QIV_TRY(MapHandler map, find_version(doc, version));
  return text_of(doc, map);
}

support::Result<std::vector<qiv_versions::Line>> Notes::lines(std::string_view id,
                                                              std::optional<std::string_view> from,
                                                              std::string_view to) {
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  QIV_TRY(MapHandler to_map, find_version(doc, to));
  QIV_TRY(std::string newer, text_of(doc, to_map));
  std::string older;
  if (from) {
    QIV_TRY(MapHandler from_map, find_version(doc, *from));
    QIV_TRY(older, text_of(doc, from_map));
  } else {
    // The version just before `to` (the first of that id) in the list.
    auto maps = entries(doc);
    for (std::size_t i = 0; i < maps.size(); ++i) {
      if (text_field(maps[i], "id") != to) continue;
      // The first version has nothing before it: `older` stays empty and all its text counts as
      // added.
      if (i > 0) {
        QIV_TRY(older, text_of(doc, maps[i - 1]));
      }
      break;
    }
  }
  return qiv_versions::diff_lines(older, newer);
}

// Going back is a new edit that brings the old text in again; later versions stay in the list. The
// text in place is saved first, and if that fails the note's text isn't touched.
support::Result<json> Notes::go_back(std::string_view id, std::string_view version, std::string_view who,
                                     std::optional<std::string_view> label) {
  const Operation op(*this);
  QIV_TRY(VeskDoc doc, this->doc(id, false));
  QIV_TRY(MapHandler map, find_version(doc, version));
  const std::string name = text_field(map, "name");
  QIV_TRY(std::string text, text_of(doc, map));
  const std::string what = qiv_versions::went_back(name, label);
  QIV_TRY(auto before, save_version_in(id, who, "Before going back"));
  (void)before;
  // Saving a version replaces the kept document with one read back from the saved bytes. An edit
  // to the earlier `doc` would not be in the one that the next save_version_in fetches.
  QIV_TRY(doc, this->doc(id, false));
  if (auto failed = vesk_internal::try_get_text(doc, "text")->update(text, {})) return support::fail(failed->debug());
  doc.commit_then_renew();
  QIV_TRY(auto after, save_version_in(id, who, what));
  // After the first save the last version has the text that was in place, so nothing is saved here
  // only when the old text equals it. No edit is then left unsaved.
  if (!after) return json{{"same", true}};
  return std::move(*after);
}

}  // namespace qiv_p2p_notes
