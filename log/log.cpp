// Logger installation, the HALVEX_LOG filter grammar and the record format.
#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <vector>

namespace halvex::log {

// Starts at 0 and is set once by init to the largest numeric Level among the default and every
// directive.
std::atomic<std::uint8_t> g_max_level{0};

namespace {

// One per-target entry from HALVEX_LOG: target is matched as a prefix of a record's target.
struct Directive {
  std::string target;  // empty: the default for every target
  Level level;
};

// Built once by init and never freed or changed.
struct Config {
  std::vector<Directive> directives;  // sorted: longest target first
  Level default_level = Level::Info;
  std::optional<std::regex> message_filter;
  bool colour = false;
};

// Written once by init() before g_max_level is raised; read-only afterwards.
std::atomic<const Config*> g_config{nullptr};
// Makes init one-shot: only the first caller's compare-exchange succeeds.
std::atomic<bool> g_installed{false};
// Held only around the fwrite and fflush, so whole lines from concurrent threads never interleave;
// formatting happens before taking it.
std::mutex g_write_mutex;

std::string lower(std::string_view text) {
  std::string out(text);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
  return out;
}

std::optional<Level> parse_level(std::string_view text) {
  const std::string l = lower(text);
  if (l == "off") return Level::Off;
  if (l == "error") return Level::Error;
  if (l == "warn") return Level::Warn;
  if (l == "info") return Level::Info;
  if (l == "debug") return Level::Debug;
  if (l == "trace") return Level::Trace;
  return std::nullopt;
}

void warn_ignored(const std::string& what) { std::fprintf(stderr, "warning: %s, ignoring it\n", what.c_str()); }

std::string_view trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

// Grammar is "directives/regex", directives comma-separated. Example:
// "warn,halvex::udp=debug/timeout" sets the default to Warn, adds halvex::udp at Debug, and keeps
// only messages matching "timeout". A bare level word sets the default; any other bare word is a
// target at Trace. A later default overrides an earlier one.
void parse_filter(std::string_view directives_text, Config& config) {
  std::string_view mods = directives_text;
  std::optional<std::string_view> filter;
  if (auto slash = directives_text.find('/'); slash != std::string_view::npos) {
    mods = directives_text.substr(0, slash);
    filter = directives_text.substr(slash + 1);
    // A second '/' drops the whole spec, directives included, leaving the defaults.
    if (filter->find('/') != std::string_view::npos) {
      warn_ignored(fmt::format("invalid logging spec '{}' (too many '/'s)", directives_text));
      return;
    }
  }

  while (!mods.empty()) {
    const auto comma = mods.find(',');
    std::string_view part = trim(mods.substr(0, comma));
    mods = comma == std::string_view::npos ? std::string_view() : mods.substr(comma + 1);
    if (part.empty()) continue;

    const auto eq = part.find('=');
    if (eq == std::string_view::npos) {
      if (auto level = parse_level(part)) {
        config.default_level = *level;
      } else {
        config.directives.push_back({std::string(part), Level::Trace});
      }
      continue;
    }
    std::string_view name = trim(part.substr(0, eq));
    std::string_view level_text = trim(part.substr(eq + 1));
    // Text such as "a=b=c" is skipped alone; the other directives still apply.
    if (level_text.find('=') != std::string_view::npos) {
      warn_ignored(fmt::format("invalid logging spec '{}'", part));
      continue;
    }
    // "name=" with nothing after it enables Trace for that target.
    auto level = level_text.empty() ? std::optional<Level>(Level::Trace) : parse_level(level_text);
    if (!level) {
      warn_ignored(fmt::format("invalid logging spec '{}'", level_text));
      continue;
    }
    if (name.empty()) {
      config.default_level = *level;
    } else {
      config.directives.push_back({std::string(name), *level});
    }
  }

  // A regex that does not compile leaves no message filter, but the directives parsed above are
  // kept.
  if (filter) {
    try {
      config.message_filter.emplace(std::string(*filter));
    } catch (const std::regex_error& e) {
      warn_ignored(fmt::format("invalid regex filter - {}", e.what()));
    }
  }
}

// HALVEX_LOG_STYLE "always" or "never" (any case) decides; any other value, or none, colours only
// when stderr is a terminal.
bool decide_colour() {
  const char* style = std::getenv("HALVEX_LOG_STYLE");
  const std::string s = style ? lower(style) : "auto";
  if (s == "always") return true;
  if (s == "never") return false;
  return ::isatty(STDERR_FILENO) == 1;
}

// Returns the first directive whose target prefixes this one; init sorts longest first, so
// "halvex::udp" wins over "halvex" for "halvex::udp::recv". substr clamps, so a shorter target
// simply fails to match.
Level level_for(const Config& config, std::string_view target) {
  for (const Directive& d : config.directives) {
    if (target.substr(0, d.target.size()) == d.target) return d.level;
  }
  return config.default_level;
}

// Names are padded to five characters so targets line up.
const char* level_name(Level level) {
  switch (level) {
    case Level::Error:
      return "ERROR";
    case Level::Warn:
      return "WARN ";
    case Level::Info:
      return "INFO ";
    case Level::Debug:
      return "DEBUG";
    case Level::Trace:
      return "TRACE";
    default:
      return "OFF  ";
  }
}

const char* level_colour(Level level) {
  switch (level) {
    case Level::Error:
      return "\x1b[31m";
    case Level::Warn:
      return "\x1b[33m";
    case Level::Info:
      return "\x1b[32m";
    case Level::Debug:
      return "\x1b[34m";
    default:
      return "\x1b[36m";
  }
}

}  // namespace

// A record passes when its level's numeric value is at most the level configured for its target;
// before init there is no config and nothing is enabled.
bool target_enabled(Level level, std::string_view target) noexcept {
  const Config* config = g_config.load(std::memory_order_acquire);
  if (config == nullptr) return false;
  return static_cast<std::uint8_t>(level) <= static_cast<std::uint8_t>(level_for(*config, target));
}

// The regex is searched in the message only, not the target or prefix. Any exception while
// formatting or writing drops the record, since the function is noexcept.
void write(Level level, std::string_view target, std::string_view message) noexcept {
  const Config* config = g_config.load(std::memory_order_acquire);
  if (config == nullptr) return;
  try {
    if (config->message_filter && !std::regex_search(message.begin(), message.end(), *config->message_filter)) {
      return;
    }
    // Timestamps are UTC with whole-second resolution.
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm utc{};
    gmtime_r(&now, &utc);
    char time_text[32];
    std::strftime(time_text, sizeof time_text, "%Y-%m-%dT%H:%M:%SZ", &utc);

    fmt::memory_buffer line;
    auto out = std::back_inserter(line);
    if (config->colour) {
      fmt::format_to(out, "\x1b[2m[\x1b[0m{} {}{}\x1b[0m {}\x1b[2m]\x1b[0m ", time_text, level_colour(level),
                     level_name(level), target);
    } else {
      fmt::format_to(out, "[{} {} {}] ", time_text, level_name(level), target);
    }
    // Continuation lines of a multi-line message are indented by four spaces.
    std::size_t start = 0;
    while (true) {
      const auto nl = message.find('\n', start);
      // Example: "a\nb" becomes "a\n    b" before the final newline.
      line.append(message.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
      if (nl == std::string_view::npos) break;
      line.append(std::string_view("\n    "));
      start = nl + 1;
    }
    line.push_back('\n');

    std::lock_guard<std::mutex> lock(g_write_mutex);
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
  } catch (...) {
  }
}

// Returns false only when already installed. If setup throws, it still returns true, but no config
// is stored and logging stays off.
bool init() noexcept {
  bool expected = false;
  if (!g_installed.compare_exchange_strong(expected, true)) return false;
  try {
    auto* config = new Config();  // lives for the rest of the process
    if (const char* text = std::getenv("HALVEX_LOG")) parse_filter(text, *config);
    // Stable sort keeps equal-length targets in spec order, so for a duplicated target the first
    // entry wins in level_for.
    std::stable_sort(config->directives.begin(), config->directives.end(),
                     [](const Directive& a, const Directive& b) { return a.target.size() > b.target.size(); });
    config->colour = decide_colour();
    std::uint8_t max = static_cast<std::uint8_t>(config->default_level);
    for (const Directive& d : config->directives) max = std::max(max, static_cast<std::uint8_t>(d.level));
    // The config is stored before the maximum level is raised, so a reader that sees the raised
    // level also finds the config.
    g_config.store(config, std::memory_order_release);
    g_max_level.store(max, std::memory_order_release);
  } catch (...) {
  }
  return true;
}

// True once init has run, even when its setup failed.
bool installed() noexcept { return g_installed.load(); }

}  // namespace halvex::log
