#include "varrow/endpoint/presets.h"

#include "varrow/endpoint/default_relays.h"

namespace varrow::endpoint {

Builder Minimal::apply(Builder builder) const {
  return std::move(builder).crypto_provider(tls::CryptoProvider::default_provider());
}

Builder Ostrel::apply(Builder builder) const {
  builder = Minimal().apply(std::move(builder));
  return std::move(builder).relay_mode(force_staging_infra() ? RelayMode::staging()
                                                             : RelayMode::default_relays());
}

}  // namespace varrow::endpoint
