/*
 * Builds the debug texts used in logs, with the endpoint info nesting the text of its data.
 */
#include "varrow/address_lookup/endpoint_data.h"

#include <fmt/format.h>

namespace varrow::address_lookup {

std::string EndpointData::debug() const {
  std::string addrs_text;
  for (const auto& a : addrs) {
    // The separator goes before each address but the first, so an empty set prints as "addrs: []".
    if (!addrs_text.empty()) addrs_text += ", ";
    addrs_text += a.to_string();
  }
  return fmt::format("EndpointData {{ addrs: [{}], user_data: {} }}", addrs_text,
                     user_data ? fmt::format("Some({:?})", *user_data) : std::string("None"));
}

std::string EndpointInfo::debug() const {
  return fmt::format("EndpointInfo {{ endpoint_id: {}, data: {} }}", endpoint_id.fmt_short(), data.debug());
}

}  // namespace varrow::address_lookup
