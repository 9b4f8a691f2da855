// What `qiv-check --do STEP` does on a Mac: the run steps of the macOS level
// plus pick-disk. table-before writes the disk layout down and pick-disk
// keeps or clears the chosen APFS container (the only two that change
// anything, and only files in the product folder); make-room,
// get-installer, install-beside and restart show their plans, and carried
// out answer that they come later. Every plan is a plan record, every other
// answer an answer record (steps/records.h).
//
// Nothing fails: every problem is an answer with `ok` false. The disk model
// is built afresh for each call. Call from one thread at a time (the steps
// write the product folder).
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "facts/record.h"
#include "steps/mac_disk.h"

namespace mac_steps {

// What the steps promise that this version does not carry out yet.
inline constexpr std::string_view kLater =
    "On a Mac this step shows its plan only, so far: making room and the installer's drives come "
    "in a later Brannoc.";

// The step `step` with its argument, carried out or (with `plan`) planned.
facts::Json run(const std::string& step, const std::string& arg, bool plan);

// The plans, from what their steps looked at.
facts::Json plan_restart(bool staged);
facts::Json plan_make_room(const MacDisk& disk, double gb);
facts::Json plan_get_installer(const facts::Json& level, const std::filesystem::path& installer);
facts::Json plan_install_beside(const MacDisk& disk, const std::filesystem::path& installer,
                                bool present);

// The gigabytes make-room is asked for: the argument as a decimal number
// above 0, else 42.
double wanted_gb(std::string_view arg);

// The container name pick-disk is given: trimmed, every leading "/dev/" off.
std::string picked_name(std::string_view arg);

// The disk as the person reads it: "disk2 (Samsung T7, USB)" and the like.
std::string disk_text(const MacDisk& disk);

// Bytes as decimal gigabytes with one decimal: "42.0 GB".
std::string gb1(std::int64_t bytes);

// <product folder>/omarchy.iso and <product folder>/help/table-before.txt.
std::filesystem::path installer_path();
std::filesystem::path layout_path();

}  // namespace mac_steps
