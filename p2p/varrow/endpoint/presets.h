// Builder presets: `Minimal` (the TLS library's default crypto provider;
// what the node and the tests use) and `Ostrel`, the default-infrastructure
// preset (Minimal plus the default relays, or the staging ones when
// VARROW_FORCE_STAGING_RELAYS is set). Presets are stateless values; apply
// one as often as you like.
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

// The signed-record publisher and resolver and the DNS address lookup of
// the default infrastructure join this preset once those services exist;
// until then it sets the provider and the relays only, and an endpoint
// built from it does not bind (relays are not dialled yet).
class Ostrel final : public Preset {
 public:
  Builder apply(Builder builder) const override;
};

}  // namespace varrow::endpoint
