// Structured diagnostics: leveled lines tagged with a target (a module path
// such as "varrow::socket"), shown on standard error only when the log-filter
// variable QIV_LOG selects them. Until `install_from_env` finds the variable,
// nothing is shown and a disabled line costs one relaxed atomic load.
//
// Filter syntax: comma-separated directives, each either a level ("debug") or
// "target=level"; the longest matching target prefix wins. Directives that do
// not parse are skipped. Levels: error, warn, info, debug, trace, off.
//
// Thread-safe: lines from different threads never interleave.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace support::log {

enum class Level : std::uint8_t { Off = 0, Error, Warn, Info, Debug, Trace };

inline constexpr std::string_view kFilterVariable = "QIV_LOG";

// Reads QIV_LOG; returns whether diagnostics were switched on.
bool install_from_env();
// Sets the filter from directive text (tests and the settings of a program).
void install(std::string_view directives);
void uninstall();

namespace detail {
// The most verbose level any installed directive allows; 0 while nothing is
// installed, so that a disabled line is decided here, inline.
extern std::atomic<std::uint8_t> max_level;
bool enabled_by_filter(Level level, std::string_view target);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
  if (static_cast<std::uint8_t>(level) > detail::max_level.load(std::memory_order_relaxed)) return false;
  return detail::enabled_by_filter(level, target);
}
void write(Level level, std::string_view target, std::string_view message);

// Writes `text` to standard error as it stands, for the lines a program
// always shows. A line that can't be written (standard error redirected to
// a file on a full disk) is dropped: nothing waits on or fails for its own
// log.
void to_stderr(std::string_view text) noexcept;

template <class... Args>
void print_err(fmt::format_string<Args...> f, Args&&... args) {
  to_stderr(fmt::format(f, std::forward<Args>(args)...));
}

template <class... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> f, Args&&... args) {
  if (!enabled(level, target)) return;
  write(level, target, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace support::log

#define QIV_LOG_AT(level, target, ...) ::support::log::emit(level, target, __VA_ARGS__)
#define QIV_ERROR(target, ...) QIV_LOG_AT(::support::log::Level::Error, target, __VA_ARGS__)
#define QIV_WARN(target, ...) QIV_LOG_AT(::support::log::Level::Warn, target, __VA_ARGS__)
#define QIV_INFO(target, ...) QIV_LOG_AT(::support::log::Level::Info, target, __VA_ARGS__)
#define QIV_DEBUG(target, ...) QIV_LOG_AT(::support::log::Level::Debug, target, __VA_ARGS__)
#define QIV_TRACE(target, ...) QIV_LOG_AT(::support::log::Level::Trace, target, __VA_ARGS__)
