// nlohmann-json forms of an endpoint address (see endpoint_addr.h for the
// form). For the record modules that embed an address in a larger document.
#pragma once

#include <nlohmann/json.hpp>

#include "support/error.h"
#include "varrow/addr/endpoint_addr.h"

namespace varrow {

// Members in the written order ("id", then "addrs").
nlohmann::ordered_json to_json_value(const EndpointAddr& addr);
support::Result<EndpointAddr> endpoint_addr_from_json(const nlohmann::json& value);
support::Result<EndpointAddr> endpoint_addr_from_json(const nlohmann::ordered_json& value);

}  // namespace varrow
