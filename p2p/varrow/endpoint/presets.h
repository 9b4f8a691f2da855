// Builder presets: `Minimal` (the TLS library's default crypto provider;
// what the node and the tests use) and `Ostrel`, the default-infrastructure
// preset (Minimal plus the default infrastructure's address lookup and
// relays, or the staging ones when VARROW_FORCE_STAGING_RELAYS is set).
// Presets are stateless values; apply one as often as you like.
#pragma once

#include "varrow/endpoint/builder.h"

namespace varrow::endpoint {

class Preset {
 public:
  virtual ~Preset() = default;
  virtual Builder apply(Builder builder) const = 0;
};

class Minimal final : public Preset {
 public:
  Builder apply(Builder builder) const override;
};

// Minimal, then the default infrastructure's signed-record publisher and
// resolver (address_lookup/pkarr_defaults.h) and DNS address lookup under
// its DNS origin domain (the staging ones when VARROW_FORCE_STAGING_RELAYS
// is set), then its relays.
class Ostrel final : public Preset {
 public:
  Builder apply(Builder builder) const override;
};

}  // namespace varrow::endpoint
