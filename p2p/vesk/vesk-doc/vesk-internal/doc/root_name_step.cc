/*
 * Looks the scanned names up as root maps in the store: the first one found drops the scan,
 * otherwise it passes through whole, as it does with no names.
 */
#include "vesk-internal/doc/root_name_step.h"

namespace vesk_internal {

std::optional<RootNameScan> keep_root_names_if_absent(std::optional<RootNameScan> scan,
                                                      InnerStore& state) {
  if (!scan) return std::nullopt;
  for (const std::string& name : scan->names) {
    const ContainerID id = ContainerID::new_root(name, vesk_common::ContainerType::Map);
    if (state.contains_id(id)) return std::nullopt;
  }
  return scan;
}

}  // namespace vesk_internal
