/*
 * Builds the one-line summary by collecting the parts in a fixed order, dropping the empty ones
 * and joining the rest with a middle dot.
 */
#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "advice/advice.h"
#include "advice/findings.h"
#include "check/gb_text.h"
#include "support/encoding.h"

namespace check::advice {
namespace {

using facts::Json;
using facts::number;
using facts::text;

std::string computer(const Json& f) {
  const std::string_view model = text(f, "computer.model").value_or("");
  const auto maker = text(f, "computer.maker");
  // Many models already carry the maker's name ("Dell XPS 13"); don't say it twice.
  if (!maker || support::ascii_lower(model).starts_with(support::ascii_lower(*maker))) return std::string(model);
  // With a maker and no model the format leaves spaces at the end, hence the trim: "HP " gives
  // "HP".
  return std::string(support::trim_ascii_space(fmt::format("{} {}", *maker, model)));
}

}  // namespace

std::string machine_line(const Json& f) {
  std::vector<std::string> parts;
  parts.push_back(computer(f));
  if (const auto cpu = text(f, "cpu.name"); cpu && !cpu->empty()) parts.push_back(squeeze_spaces(*cpu));
  // Unknown memory reads as 0 and is left out instead of shown as 0 GB.
  if (const double m = number(f, "memory_gb").value_or(0); m > 0) parts.push_back(fmt::format("{} GB memory", gb_text(m)));
  if (const Json* disks = facts::at(f, "disks"); disks && disks->is_array()) {
    for (const auto& d : *disks) {
      if (text(member(&d, "bus")) == "usb") continue;
      const auto kind = text(member(&d, "kind"));
      parts.push_back(fmt::format("{} GB {}", gb_text(number(member(&d, "size_gb")).value_or(0)),
                                  kind == "hdd" ? "disk" : kind == "ssd" ? "SSD" : "drive"));
      // Only the first disk that isn't on USB is named.
      break;
    }
  }
  const auto system = text(f, "system");
  // A missing system reads linux.name, unlike is_windows, which counts it as Windows.
  const char* name_path = system == "mac" ? "mac.name" : system == "windows" ? "windows.name" : "linux.name";
  parts.push_back(std::string(text(f, name_path).value_or("")));
  // Needed before the join, or an unknown computer or system name would leave a stray separator.
  std::erase_if(parts, [](const std::string& p) { return p.empty(); });
  return fmt::format("{}", fmt::join(parts, " \u00b7 "));
}

}  // namespace check::advice
