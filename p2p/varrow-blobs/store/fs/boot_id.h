// The identifier the system gives each start of the machine, which tells a
// restart apart from a process that merely ended. Any thread.
#pragma once

#include <optional>
#include <string>

namespace varrow_blobs::store::fs::boot_id {

// Trimmed; nothing when the system gives none or an empty one.
std::optional<std::string> current();

namespace platform {
// The raw value: /proc/sys/kernel/random/boot_id on Linux.
std::optional<std::string> current();
}  // namespace platform

}  // namespace varrow_blobs::store::fs::boot_id
