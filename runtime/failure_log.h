// A long-running task that dies on an error must say so: otherwise a client
// keeps looking healthy while nothing arrives. log_failure() wraps a task
// and logs an exception that ends it at Error before passing it on to the
// task's handle; cancellation is not an error and is passed on silently.
#pragma once

#include <exception>
#include <string_view>

#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/multiple_exceptions.hpp>
#include <asio/system_error.hpp>

#include "log/log.h"

namespace halvex {

// True for the operation_aborted error a cancelled wait throws.
inline bool is_cancellation(const std::exception_ptr& e) noexcept {
  try {
    if (e) std::rethrow_exception(e);
  } catch (const asio::system_error& error) {
    return error.code() == asio::error::operation_aborted;
  } catch (...) {
  }
  return false;
}

// `target` and `name` must outlive the task (string literals).
inline asio::awaitable<void> log_failure(std::string_view target, std::string_view name, asio::awaitable<void> task) {
  try {
    co_await std::move(task);
  } catch (const asio::system_error& e) {
    if (e.code() != asio::error::operation_aborted) HLOG_ERROR(target, "{} ended on an error: {}", name, e.what());
    throw;
  } catch (const asio::multiple_exceptions& e) {
    // A cancelled race of awaitables (a || b) ends with both branches aborted.
    if (!is_cancellation(e.first_exception())) HLOG_ERROR(target, "{} ended on an error: {}", name, e.what());
    throw;
  } catch (const std::exception& e) {
    HLOG_ERROR(target, "{} ended on an error: {}", name, e.what());
    throw;
  } catch (...) {
    HLOG_ERROR(target, "{} ended on an unknown error", name);
    throw;
  }
}

}  // namespace halvex
