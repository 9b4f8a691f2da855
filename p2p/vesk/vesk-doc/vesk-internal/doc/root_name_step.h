// The root-name step of an import: the import's batch scan may find a
// batch whose only effect on root maps is to create them by name (the
// version it reaches with the names); that finding stays usable only while
// the state holds none of those root maps. Given such a pair, the step
// keeps it when no named root map exists in the state and drops it
// otherwise.
//
// Runs under the op log's lock with the document state locked by the
// caller (op log before state). The names have passed the root-name rule
// in the scan; one that breaks it here stops the program.
#pragma once

#include <optional>
#include <set>
#include <string>

#include "vesk-internal/state/inner_store.h"
#include "vesk-internal/version/version_vector.h"

namespace vesk_internal {

struct RootNameScan {
  VersionVector vv;
  std::set<std::string> names;
};

std::optional<RootNameScan> keep_root_names_if_absent(std::optional<RootNameScan> scan,
                                                      InnerStore& state);

}  // namespace vesk_internal
