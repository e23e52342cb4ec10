// The operating system's errors as the library's error type. Every failed
// system call is reported the same way, "<the system's text> (os error <n>)",
// e.g. "No such file or directory (os error 2)": the text for people, the
// number for anyone who has to look the error up.
#pragma once

#include <string.h>

#include <string>

#include <fmt/format.h>

#include "core/error.h"

namespace halvex {

inline std::string os_error_text(int error_number) {
  char text[256];
  // The GNU strerror_r returns a pointer that may or may not be `text`; unlike
  // strerror it is safe while other threads report errors too.
  const char* message = strerror_r(error_number, text, sizeof(text));
  return fmt::format("{} (os error {})", message, error_number);
}

// Pass errno right after the failing call, before anything can change it.
inline Error os_error(int error_number) { return Error(os_error_text(error_number)); }

}  // namespace halvex
