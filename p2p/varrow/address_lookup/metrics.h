// The `address_lookup` group of the endpoint's metrics: lookups started and
// failed, and per-service counts of items and errors labelled by the
// service's provenance ("dns", "pkarr", ...).
//
// Thread-safety: every counter may be updated from any thread.
#pragma once

#include "support/metrics.h"

namespace varrow::address_lookup {

struct Metrics {
  support::metrics::Counter lookups;         // calls of resolve
  support::metrics::Counter lookups_failed;  // resolutions that ended with AddressLookupFailed
  // Labelled by `service`, the provenance of the item or error.
  support::metrics::CounterFamily service_results;
  support::metrics::CounterFamily service_errors;
};

}  // namespace varrow::address_lookup
