#include "varrow/socket/hooks.h"

namespace varrow::socket {

std::string EndpointHooksList::debug() const {
  std::string out = "EndpointHooksList { inner: [";
  for (std::size_t i = 0; i < inner.size(); ++i) {
    if (i) out += ", ";
    out += inner[i]->debug();
  }
  return out + "] }";
}

}  // namespace varrow::socket
