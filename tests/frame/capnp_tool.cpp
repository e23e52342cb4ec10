// Test helper: the capnp tool through temporary files.
#include "capnp_tool.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace halvex::test {

namespace {

// Fixed path of the capnp executable; each command below starts with it and runs through the
// shell.
const char* kCapnp = "/usr/bin/capnp";

// A leading '/' marks an absolute path, returned unchanged. Any other name, including an empty
// one, resolves under frame/schema of the source tree.
std::string schema_path(const std::string& file) {
  if (!file.empty() && file[0] == '/') return file;
  return std::string(HALVEX_SOURCE_DIR) + "/frame/schema/" + file;
}

// mkstemp creates the file and fills in the XXXXXX. The descriptor is closed at once because the
// file is reached only by path, through redirection and streams. The destructor removes the file,
// so temporaries go away even when run throws.
struct TempFile {
  std::string path;
  TempFile() {
    char name[] = "/tmp/halvex_capnp_XXXXXX";
    const int fd = mkstemp(name);
    if (fd < 0) throw std::runtime_error("mkstemp failed");
    close(fd);
    path = name;
  }
  ~TempFile() { std::remove(path.c_str()); }
};

// Reads the whole file as raw bytes. A file that cannot be opened reads as an empty string.
std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Any nonzero status from std::system becomes an exception naming the full command.
void run(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

// The trailing space separates the import flags from the next argument.
std::string imports() { return std::string("-I") + HALVEX_SOURCE_DIR + "/frame/schema -I" + HALVEX_SOURCE_DIR + " "; }

}  // namespace

std::string test_schema_dir() { return std::string(HALVEX_SOURCE_DIR) + "/tests/frame/schema"; }

std::vector<std::uint8_t> capnp_encode(const std::string& schema_file, const std::string& type, const std::string& text,
                                       const std::string& extra_args) {
  TempFile in, out;
  // The temporary stream is flushed and closed at the end of this statement, before the tool reads
  // the file.
  std::ofstream(in.path) << text;
  run(std::string(kCapnp) + " encode " + imports() + extra_args + " " + schema_path(schema_file) + " " + type + " < " +
      in.path + " > " + out.path);
  const std::string bytes = read_file(out.path);
  return std::vector<std::uint8_t>(bytes.begin(), bytes.end());
}

std::string capnp_decode(const std::string& schema_file, const std::string& type,
                         const std::vector<std::uint8_t>& bytes) {
  TempFile in, out;
  std::ofstream(in.path, std::ios::binary)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  run(std::string(kCapnp) + " decode --short " + imports() + schema_path(schema_file) + " " + type + " < " + in.path +
      " > " + out.path);
  std::string text = read_file(out.path);
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace halvex::test
