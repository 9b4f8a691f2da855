/*
 * Turns filter text into directives and decides by them which lines reach standard error.
 * `install` builds a complete Filter, then publishes it under the mutex together with its most
 * verbose level. `enabled` tests that level first, so `enabled_by_filter` scans directives only
 * for lines that some target might show. `write` does not consult the filter; its caller has to
 * ask first.
 */
#include "support/log.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace support::log {

namespace {

struct Directive {
  std::string target;  // empty: the default level
  Level level;
};

struct Filter {
  Level max = Level::Off;  // the most verbose level any directive allows
  std::vector<Directive> directives;
};

std::atomic<bool> g_installed{false};
std::mutex g_mutex;               // guards g_filter and the output
// Shared and const, so a reader can copy the pointer under the lock and scan the directives after
// releasing it, even while `install` puts another filter in place.
std::shared_ptr<const Filter> g_filter;

std::optional<Level> parse_level(std::string_view s) {
  if (s == "off") return Level::Off;
  if (s == "error") return Level::Error;
  if (s == "warn") return Level::Warn;
  if (s == "info") return Level::Info;
  if (s == "debug") return Level::Debug;
  if (s == "trace") return Level::Trace;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string_view level_name(Level l) {
  switch (l) {
    case Level::Off: return "OFF";
    case Level::Error: return "ERROR";
    case Level::Warn: return "WARN";
    case Level::Info: return "INFO";
    case Level::Debug: return "DEBUG";
    case Level::Trace: return "TRACE";
  }
  return "?";
}

}  // namespace

std::atomic<std::uint8_t> detail::max_level{0};

// Replaces the whole filter rather than adding to it. "warn, varrow=debug" gives {"", Warn} and
// {"varrow", Debug}, with `max` at Debug.
void install(std::string_view text) {
  auto filter = std::make_shared<Filter>();
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view item = trim(text.substr(0, comma));
    // After the last item the rest becomes empty, which ends the loop.
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (item.empty()) continue;
    auto eq = item.find('=');
    if (eq == std::string_view::npos) {
      if (auto l = parse_level(item)) {
        filter->directives.push_back({"", *l});
      } else {
        // A bare target name turns on everything for that target.
        filter->directives.push_back({std::string(item), Level::Trace});
      }
      continue;
    }
    auto l = parse_level(trim(item.substr(eq + 1)));
    if (!l) continue;
    filter->directives.push_back({std::string(trim(item.substr(0, eq))), *l});
  }
  // Text without one usable directive, the empty text included, still shows errors for every
  // target.
  if (filter->directives.empty()) filter->directives.push_back({"", Level::Error});
  for (const auto& d : filter->directives) {
    if (d.level > filter->max) filter->max = d.level;
  }
  std::lock_guard lock(g_mutex);
  detail::max_level.store(static_cast<std::uint8_t>(filter->max), std::memory_order_relaxed);
  g_filter = std::move(filter);
  g_installed.store(true, std::memory_order_release);
}

bool install_from_env() {
  // A string_view does not promise a terminating zero, which getenv needs, hence the string. A
  // variable that is set but empty still installs a filter.
  const char* value = std::getenv(std::string(kFilterVariable).c_str());
  if (value == nullptr) return false;
  install(value);
  return true;
}

void uninstall() {
  std::lock_guard lock(g_mutex);
  g_installed.store(false, std::memory_order_release);
  detail::max_level.store(0, std::memory_order_relaxed);
  g_filter.reset();
}

bool detail::enabled_by_filter(Level level, std::string_view target) {
  if (!g_installed.load(std::memory_order_acquire)) return false;
  std::shared_ptr<const Filter> filter;
  {
    std::lock_guard lock(g_mutex);
    filter = g_filter;
  }
  // `uninstall` may have run between the flag's load and the lock, so the pointer can be null
  // here.
  if (!filter) return false;
  const Directive* best = nullptr;
  // For "varrow::socket" the default directive matches with length 0, then "varrow" replaces it
  // with length 6. Because of the >=, the later of two equally long matches wins.
  for (const auto& d : filter->directives) {
    if (!target.starts_with(d.target)) continue;
    if (best == nullptr || d.target.size() >= best->target.size()) best = &d;
  }
  // Greater levels are more verbose. Off is 0 and would pass the comparison with any directive, so
  // it is ruled out by itself.
  return best != nullptr && level <= best->level && level != Level::Off;
}

void write(Level level, std::string_view target, std::string_view message) {
  auto now = std::chrono::system_clock::now();
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  // Seconds, then the remainder padded to six digits: 1000005 microseconds print as 1.000005.
  // Formatting before taking the lock keeps other threads waiting only for the output itself.
  auto line = fmt::format("{}.{:06} {:>5} {}: {}\n", us / 1000000, us % 1000000, level_name(level),
                          target, message);
  std::lock_guard lock(g_mutex);
  std::fwrite(line.data(), 1, line.size(), stderr);
}

void to_stderr(std::string_view text) noexcept {
  // One write per line keeps lines of different threads whole.
  (void)std::fwrite(text.data(), 1, text.size(), stderr);
}

}  // namespace support::log
