/*
 * Turns a stored talk and its lines into the JSON objects the pages read. Talk summaries and line
 * entries pass member keys through the same name lookup, which takes the talk's start line because
 * that may hold a name the device lists lack.
 */
#include "host/talk_views.h"

#include "base/devices.h"
#include "base/json_members.h"
#include "base/people.h"

namespace qiv_p2p::host {

std::string name_in(const qiv_p2p_talk::Line& start, std::string_view key, std::string_view own_key,
                    std::string_view own_name) {
  std::string name;
  if (key == own_key) {
    name = own_name;
  } else {
    // Own devices first, then the people's devices.
    bool known = false;
    // `known` is kept apart from `name`, so a listed device with an empty name keeps it and does
    // not fall back to the key's start.
    for (const auto& device : qiv_p2p_base::store::devices()) {
      if (device.id == key) {
        name = device.name;
        known = true;
        break;
      }
    }
    if (!known) {
      for (const auto& device : qiv_p2p_base::people::all()) {
        if (device.id == key) {
          name = device.name;
          known = true;
          break;
        }
      }
    }
    if (!known) name = std::string(key.substr(0, 8));
  }
  // A name that is only the key's start tells nothing: the talk may know more.
  if (key.size() >= 8 && name.size() == 8 && name == key.substr(0, 8)) {
    // With no device listed, key "ab12cd34ef" gives "ab12cd34", so the start line is asked; if it
    // has no name either, those eight characters stand.
    if (auto given = qiv_p2p_talk::recorded_name(start, key)) return *given;
  }
  return name;
}

nlohmann::json talk_summary(const qiv_p2p_talk::StoredTalk& talk, const qiv_p2p_talk::ReadMarks& marks,
                            std::string_view own_key, std::string_view own_name) {
  nlohmann::json members = nlohmann::json::array();
  for (const auto& m : talk.members()) members.push_back(name_in(talk.start_line(), m, own_key, own_name));
  // A missing guest or last time goes out as null, so both keys are present in every summary.
  nlohmann::json guest = nullptr;
  if (auto g = talk.guest()) guest = *g;
  nlohmann::json last = nullptr;
  if (auto at = talk.last_at()) last = *at;
  return nlohmann::json{{"guest", std::move(guest)},  {"last", std::move(last)},
                        {"lines", talk.said_count()}, {"members", std::move(members)},
                        {"name", talk.name()},         {"talk", talk.id()},
                        {"unread", talk.unread(own_key, marks)}};
}

namespace {

// "Guest " and the first eight bytes of the guest's key, when they end at
// a character boundary.
std::string guest_from(const nlohmann::json& body) {
  std::string out = "Guest ";
  auto it = body.is_object() ? body.find("from") : body.end();
  if (!body.is_object() || it == body.end() || !it->is_string()) return out;
  const auto& from = it->get_ref<const std::string&>();
  if (from.size() < 8) return out;
  // A byte of the form 10xxxxxx continues a character. In "abcdefgé" the é takes bytes 7 and 8, so
  // a cut after eight bytes would split it and leave invalid UTF-8.
  if (from.size() > 8 && (static_cast<unsigned char>(from[8]) & 0xc0) == 0x80) return out;
  return out + from.substr(0, 8);
}

using qiv_p2p_base::json_members::member_or_null;

}  // namespace

nlohmann::json line_entry(const qiv_p2p_talk::Line& start, const qiv_p2p_talk::Line& line, std::string_view own_key,
                          std::string_view own_name) {
  // A proposal is shown as the guest's: its name comes from the body, and it is not marked mine
  // even when this device's key is the line's author.
  bool propose = line.kind == "propose";
  nlohmann::json entry{
      {"at", line.at},
      {"author", line.author},
      {"cmd", member_or_null(line.body, "cmd")},
      {"from", propose ? guest_from(line.body) : name_in(start, line.author, own_key, own_name)},
      {"kind", line.kind},
      {"mine", !propose && line.author == own_key},
      {"seq", line.seq},
      {"text", member_or_null(line.body, "text")},
  };
  // Without an object under "file" the key is left out, not set to null.
  if (line.body.is_object())
    if (auto it = line.body.find("file"); it != line.body.end() && it->is_object()) entry["file"] = *it;
  return entry;
}

}  // namespace qiv_p2p::host
