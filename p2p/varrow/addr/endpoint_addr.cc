/*
 * Converts an endpoint address to and from JSON and picks addresses by kind out of its set.
 * Reading goes down through templates, from the whole address to one transport address to a custom
 * address, and the first fault ends it with an error that tells what was found or missing. Writing
 * builds an ordered JSON value, and the text functions wrap these two directions.
 */
#include "varrow/addr/endpoint_addr.h"

#include <limits>

#include "varrow/addr/endpoint_addr_json.h"

namespace varrow {

namespace {

// Signed and unsigned numbers share one name, so a -1 where an id is due reads "invalid type:
// integer, expected u64".
std::string type_name(const auto& j) {
  switch (j.type()) {
    case nlohmann::json::value_t::null: return "null";
    case nlohmann::json::value_t::boolean: return "boolean";
    case nlohmann::json::value_t::string: return "string";
    case nlohmann::json::value_t::array: return "sequence";
    case nlohmann::json::value_t::object: return "map";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned: return "integer";
    case nlohmann::json::value_t::number_float: return "floating point";
    default: return "value";
  }
}

support::Error invalid_type(const auto& j, std::string_view expected) {
  return support::Error(fmt::format("invalid type: {}, expected {}", type_name(j), expected));
}

template <class J>
support::Result<CustomAddr> custom_from_json(const J& j) {
  if (!j.is_object()) return support::fail(invalid_type(j, "struct CustomAddr"));
  auto id = j.find("id");
  if (id == j.end()) return support::fail("missing field `id`");
  auto data = j.find("data");
  if (data == j.end()) return support::fail("missing field `data`");
  // nlohmann's parser stores an integer without a minus sign as unsigned, so this refuses negative
  // numbers and fractions. It also refuses a value built in code from a signed int, even a
  // positive one.
  if (!id->is_number_unsigned()) return support::fail(invalid_type(*id, "u64"));
  if (!data->is_array()) return support::fail(invalid_type(*data, "a sequence of bytes"));
  CustomAddr out{id->template get<std::uint64_t>(), {}};
  for (const auto& b : *data) {
    // The type is tested first, so `get` runs only on an unsigned number. 255 passes and 256 is
    // refused, where the cast below would have turned it into 0.
    if (!b.is_number_unsigned() || b.template get<std::uint64_t>() > 255) {
      return support::fail(invalid_type(b, "u8"));
    }
    out.data.push_back(static_cast<std::uint8_t>(b.template get<std::uint64_t>()));
  }
  return out;
}

template <class J>
support::Result<TransportAddr> transport_from_json(const J& j) {
  // A transport address is an object with exactly one member, whose key names the variant. An
  // empty object or one with two variants is refused here, which also makes `begin()` below valid.
  if (!j.is_object() || j.size() != 1) return support::fail(invalid_type(j, "enum TransportAddr"));
  auto it = j.begin();
  const std::string& name = it.key();
  const auto& value = it.value();
  if (name == "Relay") {
    if (!value.is_string()) return support::fail(invalid_type(value, "a relay URL"));
    auto url = RelayUrl::parse(value.template get_ref<const std::string&>());
    if (!url) return support::fail(std::move(url.error()).context("invalid relay URL"));
    return TransportAddr(std::move(*url));
  }
  if (name == "Ip") {
    if (!value.is_string()) return support::fail(invalid_type(value, "socket address"));
    auto addr = SocketAddr::parse(value.template get_ref<const std::string&>());
    // The parser's own error is dropped for one fixed text, unlike the relay case, which keeps the
    // cause and adds context to it.
    if (!addr) return support::fail("invalid socket address syntax");
    return TransportAddr(*addr);
  }
  if (name == "Custom") {
    QIV_TRY(auto custom, custom_from_json(value));
    return TransportAddr(std::move(custom));
  }
  return support::fail(fmt::format("unknown variant `{}`, expected one of `Relay`, `Ip`, `Custom`", name));
}

// A template because plain and ordered JSON are different types with the same interface. Both
// fields are looked up before either is checked, so a missing `addrs` is reported ahead of a
// malformed id. Other members are ignored.
template <class J>
support::Result<EndpointAddr> addr_from_json(const J& j) {
  if (!j.is_object()) return support::fail(invalid_type(j, "struct EndpointAddr"));
  auto id = j.find("id");
  if (id == j.end()) return support::fail("missing field `id`");
  auto addrs = j.find("addrs");
  if (addrs == j.end()) return support::fail("missing field `addrs`");
  if (!id->is_string()) return support::fail(invalid_type(*id, "an endpoint id"));
  auto key = PublicKey::from_str(id->template get_ref<const std::string&>());
  if (!key) return support::fail(std::move(key.error()));
  if (!addrs->is_array()) return support::fail(invalid_type(*addrs, "a sequence"));
  EndpointAddr out(*key);
  for (const auto& a : *addrs) {
    QIV_TRY(auto t, transport_from_json(a));
    // The set sorts and drops repeats, so the order and the number of entries in the input may not
    // survive.
    out.addrs.insert(std::move(t));
  }
  return out;
}

}  // namespace

// Gives the first relay in set order, or null when there is none. The pointer refers to an element
// of `addrs`: it dangles once that element is erased or the address is destroyed.
const RelayUrl* EndpointAddr::relay_url() const {
  for (const auto& a : addrs) {
    if (a.is_relay()) return &a.relay();
  }
  return nullptr;
}

std::vector<SocketAddr> EndpointAddr::ip_addrs() const {
  std::vector<SocketAddr> out;
  for (const auto& a : addrs) {
    if (a.is_ip()) out.push_back(a.ip());
  }
  return out;
}

// The ordered type keeps members as inserted, so `id` is written before `addrs`; plain nlohmann
// JSON would sort the keys and swap them. The list follows the order of the set, so equal
// addresses give equal values.
nlohmann::ordered_json to_json_value(const EndpointAddr& addr) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["id"] = addr.id.to_string();
  auto list = nlohmann::ordered_json::array();
  for (const auto& a : addr.addrs) {
    nlohmann::ordered_json one = nlohmann::ordered_json::object();
    switch (a.kind()) {
      case TransportAddr::Kind::Relay: one["Relay"] = a.relay().as_str(); break;
      case TransportAddr::Kind::Ip: one["Ip"] = a.ip().to_string(); break;
      case TransportAddr::Kind::Custom: {
        nlohmann::ordered_json c = nlohmann::ordered_json::object();
        c["id"] = a.custom().id;
        c["data"] = a.custom().data;
        one["Custom"] = std::move(c);
        break;
      }
    }
    list.push_back(std::move(one));
  }
  j["addrs"] = std::move(list);
  return j;
}

support::Result<EndpointAddr> endpoint_addr_from_json(const nlohmann::json& value) { return addr_from_json(value); }
support::Result<EndpointAddr> endpoint_addr_from_json(const nlohmann::ordered_json& value) {
  return addr_from_json(value);
}

std::string EndpointAddr::to_json_text() const { return to_json_value(*this).dump(); }

support::Result<EndpointAddr> EndpointAddr::from_json_text(std::string_view text) {
  // The `false` turns exceptions off: bad input, including extra text after the value, yields a
  // discarded value, which must be tested before use.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded()) return support::fail("the endpoint address is not JSON");
  return addr_from_json(j);
}

}  // namespace varrow
