// What every C entry point is built from: its body runs fenced, so that no
// exception ever reaches the C caller, and its text arguments (NUL-terminated
// UTF-8 owned by the caller) are checked one way.
#pragma once

#include <exception>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "core/utf8.h"
#include "log/log.h"

namespace halvex::capi {

// The text as a view, or nothing when it is null or not valid UTF-8.
inline std::optional<std::string_view> text_argument(const char* text) noexcept {
  if (text == nullptr) return std::nullopt;
  std::string_view view(text);
  if (halvex::utf8_error(view)) return std::nullopt;
  return view;
}

// The same as an owned string; allocates, so it belongs inside a fenced body.
inline std::optional<std::string> text_copy(const char* text) {
  auto view = text_argument(text);
  if (!view) return std::nullopt;
  return std::string(*view);
}

// How a fenced body's exception is logged: "{what}: {text}" on `target` at
// `level`, where the text is the exception's own, or "out of memory" when
// allocation failed.
struct Report {
  std::string_view target;
  std::string_view what;  // the function's name, with context where it helps
  log::Level level = log::Level::Error;
};

namespace detail {

template <typename Body, typename Failed>
auto run(const Report* report, Failed&& failed, Body&& body) noexcept -> std::invoke_result_t<Body&> {
  try {
    return body();
  } catch (const std::bad_alloc&) {
    if (report != nullptr) HALVEX_LOG_AT(report->level, report->target, "{}: out of memory", report->what);
  } catch (const std::exception& e) {
    if (report != nullptr) HALVEX_LOG_AT(report->level, report->target, "{}: {}", report->what, e.what());
  } catch (...) {
  }
  return failed();
}

}  // namespace detail

template <typename Body>
using ResultOf = std::invoke_result_t<Body&>;

// Runs `body` and returns what it returns; when it throws, returns `failed`
// (nothing, for a void body) instead.
template <typename Body>
ResultOf<Body> fenced(std::type_identity_t<ResultOf<Body>> failed, Body&& body) noexcept {
  return detail::run(
      nullptr, [&] { return failed; }, body);
}
template <typename Body>
void fenced(Body&& body) noexcept {
  detail::run(
      nullptr, [] {}, body);
}

// The same, logging what the body threw as `report` says.
template <typename Body>
ResultOf<Body> fenced_logged(const Report& report, std::type_identity_t<ResultOf<Body>> failed, Body&& body) noexcept {
  return detail::run(
      &report, [&] { return failed; }, body);
}
template <typename Body>
void fenced_logged(const Report& report, Body&& body) noexcept {
  detail::run(
      &report, [] {}, body);
}

}  // namespace halvex::capi
