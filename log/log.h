// The process-wide logger: installed once, discards everything until then.
//
// A record below every enabled level costs one relaxed atomic load and no
// formatting; only records that pass the per-target filter are formatted.
#pragma once

#include <atomic>
#include <cstdint>
#include <string_view>

#include <fmt/format.h>

namespace halvex::log {

enum class Level : std::uint8_t { Off = 0, Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// The most verbose level any filter enables; Off until the logger is installed.
extern std::atomic<std::uint8_t> g_max_level;

inline bool level_possible(Level level) noexcept {
  return static_cast<std::uint8_t>(level) <= g_max_level.load(std::memory_order_relaxed);
}

// Full check against the per-target directives (most specific target wins).
bool target_enabled(Level level, std::string_view target) noexcept;

inline bool enabled(Level level, std::string_view target) noexcept {
  return level_possible(level) && target_enabled(level, target);
}

// Writes one record (applies the message regex filter, if any). Never throws.
void write(Level level, std::string_view target, std::string_view message) noexcept;

// Installs the logger from HALVEX_LOG / HALVEX_LOG_STYLE. Returns false, and
// changes nothing, when a logger is already installed.
bool init() noexcept;

bool installed() noexcept;

template <typename... Args>
void emit(Level level, std::string_view target, fmt::format_string<Args...> templ, Args&&... args) noexcept {
  try {
    fmt::memory_buffer buf;
    fmt::format_to(std::back_inserter(buf), templ, std::forward<Args>(args)...);
    write(level, target, std::string_view(buf.data(), buf.size()));
  } catch (...) {
    // A failed format must never take the caller down.
  }
}

}  // namespace halvex::log

#define HALVEX_LOG_AT(level, target, ...)                                                     \
  do {                                                                                        \
    if (::halvex::log::level_possible(level) && ::halvex::log::target_enabled(level, target)) \
      ::halvex::log::emit(level, target, __VA_ARGS__);                                        \
  } while (0)

#define HLOG_ERROR(target, ...) HALVEX_LOG_AT(::halvex::log::Level::Error, target, __VA_ARGS__)
#define HLOG_WARN(target, ...) HALVEX_LOG_AT(::halvex::log::Level::Warn, target, __VA_ARGS__)
#define HLOG_INFO(target, ...) HALVEX_LOG_AT(::halvex::log::Level::Info, target, __VA_ARGS__)
#define HLOG_DEBUG(target, ...) HALVEX_LOG_AT(::halvex::log::Level::Debug, target, __VA_ARGS__)
#define HLOG_TRACE(target, ...) HALVEX_LOG_AT(::halvex::log::Level::Trace, target, __VA_ARGS__)
