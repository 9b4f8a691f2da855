// JSON forms of a `Key`: a JSON string holding its text form (64 lower-case
// hexadecimal characters). Reading accepts either case. Kept apart from
// key.h so that only the modules that read or write records pay for the
// JSON library.
#pragma once

#include <nlohmann/json.hpp>
#include <stdexcept>

#include "identity/key.h"

namespace qiv_identity {

// Throws std::invalid_argument with the key's parse error (for example
// "malformed: a key is hex") when the value is not a key's text; the record
// readers catch it at their boundary and treat the record as unreadable.
template <class BasicJson>
Key key_from_json(const BasicJson& j) {
  if (!j.is_string()) throw std::invalid_argument("malformed: a key is a string");
  auto parsed = Key::from_str(j.template get_ref<const std::string&>());
  if (!parsed) throw std::invalid_argument(parsed.error().to_string());
  return *parsed;
}

}  // namespace qiv_identity

namespace nlohmann {
// Key has no default constructor, so j.get<Key>() and j = key go through
// a serializer rather than ADL functions; it serves json and ordered_json.
template <>
struct adl_serializer<qiv_identity::Key> {
  template <class BasicJson>
  static qiv_identity::Key from_json(const BasicJson& j) {
    return qiv_identity::key_from_json(j);
  }
  template <class BasicJson>
  static void to_json(BasicJson& j, const qiv_identity::Key& key) {
    j = key.to_string();
  }
};
}  // namespace nlohmann
