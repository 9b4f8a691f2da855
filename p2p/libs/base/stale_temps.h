// Temporaries of whole-file writes that a killed writer left behind: a
// write_whole cut short between its temporary and the rename leaves
// "NAME.tmp.{pid}.{n}" (store::temp_path's form) where nothing takes it up
// again. At the node's start those of a writer that no longer runs are
// removed; a live process's (a client command writing the versions store
// without a node, say) are left alone, and so is anything of another form,
// a link or a folder.
//
// Blocking; safe from any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace qiv_p2p_base::stale_temps {

// The writer's process id when `entry` is a name of temp_path's form.
std::optional<pid_t> writer_of(std::string_view entry);

// Removes the stale temporaries directly in each folder (not below); the
// paths removed. A folder that doesn't list removes nothing.
std::vector<std::filesystem::path> remove_stale(const std::vector<std::filesystem::path>& folders);

}  // namespace qiv_p2p_base::stale_temps
