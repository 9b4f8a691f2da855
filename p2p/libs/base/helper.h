// Remote help: the one grant that lets another device help this one for a
// while ("helper.json") and the recent asks for help that other devices
// sent ("help-asks.json"), in the data folder. The module only keeps these
// records; it sends and starts nothing.
//
// Times are whole seconds since the Unix epoch. A grant is live while
// from <= now < until; an ask is current for a day after it arrived. Each
// operation has a twin ending in _in that takes the data folder and the time
// instead of reading them.
//
// Calls come from control and peer tasks at once: each file's
// read-modify-write runs under its own process-wide lock, and every write
// goes through a temporary name of its own. Safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/error.h"

namespace qiv_p2p_base::helper {

inline constexpr std::uint64_t kMaxMinutes = 240;
inline constexpr std::size_t kMaxAsks = 20;
inline constexpr std::uint64_t kAskLifetime = 86'400;  // seconds

struct Grant {
  std::string key;  // the helper device's id
  std::string name;
  std::uint64_t from = 0;
  std::uint64_t until = 0;
  nlohmann::ordered_json to_json() const;  // key, name, from, until
  bool operator==(const Grant&) const = default;
};

struct Ask {
  std::string from;
  std::string name;
  std::uint64_t at = 0;
  nlohmann::ordered_json msg;
  nlohmann::ordered_json to_json() const;  // from, name, at, msg
  bool operator==(const Ask&) const = default;
};

// Errors: "a helper may help for 1 to 240 minutes" (checked first), "help
// from whom?", or the write's error.
support::Result<Grant> grant(std::string_view key, std::string_view name, std::uint64_t minutes);
support::Result<Grant> grant_in(const std::filesystem::path& home, std::string_view key, std::string_view name,
                                std::uint64_t minutes, std::uint64_t now);
// The live grant; an expired one (or one from the future) is removed.
std::optional<Grant> live();
std::optional<Grant> live_in(const std::filesystem::path& home, std::uint64_t now);
// Ends the grant; gives the one that was live.
std::optional<Grant> revoke();
std::optional<Grant> revoke_in(const std::filesystem::path& home, std::uint64_t now);
// Whether `key` is the live helper, compared byte for byte.
bool may_help(std::string_view key);

// The current asks, newest first.
std::vector<Ask> asks();
std::vector<Ask> asks_in(const std::filesystem::path& home, std::uint64_t now);
// Keeps an ask first in the list, replacing older ones from the same device
// and dropping the oldest past 20.
support::Status keep_ask(std::string_view from, std::string_view name, const nlohmann::json& msg);
support::Status keep_ask_in(const std::filesystem::path& home, std::string_view from, std::string_view name,
                            const nlohmann::json& msg, std::uint64_t now);

// This module's file writer: the folder made, the bytes written to a
// temporary file of this write's own (mode 0600), flushed to the disk and
// renamed over the path.
support::Status write(const std::filesystem::path& path, std::string_view bytes);

}  // namespace qiv_p2p_base::helper
