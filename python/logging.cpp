// init_halvex_logging: installs the library's logger from Python.
#include "log/log.h"
#include "python/bindings.h"

namespace halvex::python {

namespace py = pybind11;

// Python shows this text after the signature line that register_logging puts in front of it.
static const char* kInitLoggingDoc = R"(Initialize Halvex logging system from Python

This function sets up the Halvex library's logging for Python applications.
Records are written to stderr, with INFO as the default level; the HALVEX_LOG
environment variable refines the filter.

The logging system supports multiple levels:
- TRACE: Very detailed diagnostic information for fine-grained debugging
- DEBUG: Detailed diagnostic information
- INFO: General informational messages (default)
- WARN: Warning messages for potentially harmful situations
- ERROR: Error messages for failures

Note: call this function only once, typically at application start-up.

Environment Variables:
    HALVEX_LOG=trace  - Show all messages
    HALVEX_LOG=debug  - Show debug, info, warnings and errors
    HALVEX_LOG=info   - Show info, warnings and errors (default)
    HALVEX_LOG=warn   - Show warnings and errors only
    HALVEX_LOG=error  - Show errors only
    HALVEX_LOG=off    - Disable all logging

Raises:
    RuntimeError: If logging has already been initialized)";

// Registers init_halvex_logging with a docstring that carries its own text signature. Automatic
// signatures are turned off for this scope.
void register_logging(py::module_& m) {
  // Docstrings carry their own "name(args)\n--\n\n" text signature.
  py::options options;
  options.disable_function_signatures();
  m.def(
      "init_halvex_logging",
      []() {
        // log::init returns false when logging is already set up. A second call therefore raises
        // RuntimeError, because pybind11 turns std::runtime_error into that Python exception.
        if (!halvex::log::init()) {
          throw std::runtime_error("Logging has already been initialized. Call init_logging() only once.");
        }
      },
      (std::string("init_halvex_logging()\n--\n\n") + kInitLoggingDoc).c_str());
}

}  // namespace halvex::python
