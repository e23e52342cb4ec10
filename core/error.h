// The library's one error type: a message plus an optional chain of causes,
// and Result<T>, the value-or-error that every fallible operation returns.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <fmt/format.h>

namespace halvex {

class Error {
 public:
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<const Error>(std::move(cause))) {}

  template <typename... Args>
  static Error format(fmt::format_string<Args...> templ, Args&&... args) {
    return Error(fmt::format(templ, std::forward<Args>(args)...));
  }

  // The first link of the chain: what most callers print or compare.
  const std::string& message() const noexcept { return message_; }
  // The next link, or null at the end of the chain.
  const Error* cause() const noexcept { return cause_.get(); }

  // Wraps this error as the cause of a new, outer one.
  Error context(std::string outer) const& { return Error(std::move(outer), *this); }
  Error context(std::string outer) && { return Error(std::move(outer), std::move(*this)); }

  // All links joined with ": ", outermost first.
  std::string chain() const {
    std::string out = message_;
    for (const Error* e = cause(); e != nullptr; e = e->cause()) {
      out += ": ";
      out += e->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::shared_ptr<const Error> cause_;
};

// Value-or-error. Cheap on the success path: no allocation unless an Error is made.
template <typename T = void>
class [[nodiscard]] Result {
 public:
  Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT(implicit)
  Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT(implicit)

  bool ok() const noexcept { return state_.index() == 0; }
  explicit operator bool() const noexcept { return ok(); }

  T& value() & { return std::get<0>(state_); }
  const T& value() const& { return std::get<0>(state_); }
  T&& value() && { return std::get<0>(std::move(state_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const Error& error() const& { return std::get<1>(state_); }
  Error&& error() && { return std::get<1>(std::move(state_)); }

 private:
  std::variant<T, Error> state_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::make_unique<Error>(std::move(error))) {}  // NOLINT(implicit)
  Result(const Result& other) : error_(other.error_ ? std::make_unique<Error>(*other.error_) : nullptr) {}
  Result(Result&&) noexcept = default;
  Result& operator=(const Result& other) {
    error_ = other.error_ ? std::make_unique<Error>(*other.error_) : nullptr;
    return *this;
  }
  Result& operator=(Result&&) noexcept = default;

  bool ok() const noexcept { return error_ == nullptr; }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::unique_ptr<Error> error_;
};

using Status = Result<void>;

inline Status success() { return Status(); }

}  // namespace halvex
