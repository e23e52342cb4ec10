// Runs the `capnp` command-line tool from tests, so that encodings are
// checked against the reference implementation rather than against ourselves.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace halvex::test {

// `capnp encode` of one text message with root `type` of `schema_file`
// (relative to the frame schema directory, or an absolute path).
// extra_args go before the schema, e.g. "--segment-size=1024".
std::vector<std::uint8_t> capnp_encode(const std::string& schema_file, const std::string& type, const std::string& text,
                                       const std::string& extra_args = "");

// `capnp decode` of a framed message into its text form (one line, --short).
std::string capnp_decode(const std::string& schema_file, const std::string& type,
                         const std::vector<std::uint8_t>& bytes);

// Directory of the test-only schemas.
std::string test_schema_dir();

}  // namespace halvex::test
