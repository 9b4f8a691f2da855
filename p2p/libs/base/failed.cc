#include "base/failed.h"

namespace qiv_p2p_base::failed {

Kind kind_of(const support::Error& error) {
  for (const auto& link : error.chain()) {
    if (link.kind) return *link.kind;
  }
  // Categories whose codes carry a kind (the runtime's time-out, the
  // connection layer's connect and QUIC connection errors) say so by
  // deriving from ClassifiedCategory.
  for (const auto& link : error.chain()) {
    if (!link.code) continue;
    const auto* classified =
        dynamic_cast<const support::ClassifiedCategory*>(&link.code.category());
    if (classified == nullptr) continue;
    if (auto kind = classified->kind_of(link.code.value())) return *kind;
  }
  return Kind::Other;
}

}  // namespace qiv_p2p_base::failed
