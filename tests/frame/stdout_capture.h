// Captures what a piece of code writes to the process's standard output.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

namespace halvex::test {

template <typename F>
std::string capture_stdout(F&& body) {
  std::fflush(stdout);
  char path[] = "/tmp/halvex_stdout_XXXXXX";
  const int fd = mkstemp(path);
  const int saved = dup(STDOUT_FILENO);
  dup2(fd, STDOUT_FILENO);
  body();
  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(fd);
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(path);
  return text;
}

}  // namespace halvex::test
