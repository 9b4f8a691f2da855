/*
 * Admits root names into a cache with a byte budget and empties it on request; the running total
 * must change together with the name set.
 */
#include "vesk-internal/store/root_names.h"

#include <string>

#include "vesk-common/mergeable.h"

namespace vesk_internal::store_detail {

bool apply_root_name_rule(RootHistoryNamesState& st, std::string_view name) {
  constexpr std::string_view kMergeablePrefix = "\xF0\x9F\xA4\x9D:";
  if (name.starts_with(kMergeablePrefix) &&
      vesk_common::validate_mergeable_payload(name.substr(kMergeablePrefix.size()))) {
    return true;
  }
  if (st.names.contains(std::string(name))) return true;
  // The first test keeps the subtraction in the second from wrapping below zero.
  if (name.size() > kRootNameBudget || st.total > kRootNameBudget - name.size()) return false;
  st.names.emplace(name);
  st.total += name.size();
  return true;
}

void give_up_root_names(RootHistoryNamesState& st) {
  st.state = RootHistoryNamesState::State::GivenUp;
  st.names.clear();
  st.total = 0;
}

}  // namespace vesk_internal::store_detail
