// The name rule of the root-name cache: which root container names it
// keeps and when it gives up. Shared by insertion and the history query.
#pragma once

#include <string_view>

#include "vesk-internal/store/change_store.h"

namespace vesk_internal::store_detail {

// Adds `name` unless it is a mergeable child's name or already known;
// false when the budget would be exceeded (the caller gives up).
bool apply_root_name_rule(RootHistoryNamesState& st, std::string_view name);
void give_up_root_names(RootHistoryNamesState& st);

}  // namespace vesk_internal::store_detail
