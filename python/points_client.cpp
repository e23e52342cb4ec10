// HalvexClient: the points client for Python. Each object owns a points
// client handle: a runtime of its own and the client whose receive task runs
// on it.
#include <memory>
#include <optional>
#include <string>

#include <pybind11/stl.h>

#include "points/points_client_handle.h"
#include "python/bindings.h"
#include "python/frame.h"
#include "python/io_error.h"
#include "udp/config.h"

namespace halvex::python {

namespace py = pybind11;

namespace {

// Docstrings start with "name(args)\n--\n\n" so that Python derives
// __text_signature__ from them.
#define SIGNATURE(sig) sig "\n--\n\n"

const char* const kClassDoc =
    "Python wrapper for PointsClient\nProvides simple interface for receiving frames over UDP";

// The SIGNATURE literal and the raw string are adjacent literals that the compiler joins into one
// docstring.
const char* const kInitDoc = SIGNATURE(
    "__init__(self, bind_addr, group_addr, interface_addr, filter_points=None, use_msg_stamps=None, "
    "track_timing=None, disable_spn=None)") R"(Create a new multicast client

Args:
    bind_addr: Local socket address to bind to (e.g., "0.0.0.0:4444")
    group_addr: Multicast group address (e.g., "224.0.0.0")
    interface_addr: Interface address (e.g., "127.0.0.1")
    filter_points: Whether to filter out invalid points (default: true)
    use_msg_stamps: Whether to use timestamps from received point groups [false = use system time] (default: false)
    track_timing: Whether to collect statistics on packet timing and latency (default: false)
    disable_spn: Whether to disable Single Point Noise filtering (default: false)

Warning:
    Do NOT set disable_spn=True with Peltra Dev Kit (Fernhollow) units!)";

const char* const kTryReceiveFrameDoc = SIGNATURE("try_receive_frame(self)") R"(Try to get the latest frame if available

Returns:
    HalvexFrame if new data is available, None otherwise)";

class HalvexClient {
 public:
  // Unset options default to filter_points true and the other three false.
  HalvexClient(const std::string& bind_addr, const std::string& group_addr, const std::string& interface_addr,
               std::optional<bool> filter_points, std::optional<bool> use_msg_stamps, std::optional<bool> track_timing,
               std::optional<bool> disable_spn) {
    // The three address strings go unchanged to MulticastReceiverConfig::with_interface. Any parse
    // error in them comes from the handle's creation.
    const UdpReceiverConfig config = MulticastReceiverConfig::with_interface(bind_addr, group_addr, interface_addr);
    // Positional aggregate initialization: these four values must stay in the order of
    // PointsClientOptions' fields.
    const points::PointsClientOptions options{filter_points.value_or(true), use_msg_stamps.value_or(false),
                                              track_timing.value_or(false), disable_spn.value_or(false)};
    // Starting the workers and opening the socket touch no Python object.
    auto handle = [&] {
      py::gil_scoped_release release;
      // The lambda returns the result, so the release ends before the check below, and
      // raise_io_error runs with the interpreter lock held.
      return points::PointsClientHandle::create(config, options);
    }();
    // chain() gives the error's full chain of causes as the IOError text.
    if (!handle) raise_io_error(handle.error().chain());
    handle_ = std::move(handle).value();
  }

  py::object try_receive_frame() {
    HalvexFrameWrapper frame;
    // Unlike PeltraClient, the interpreter lock stays held during try_update_latest; it returns
    // false when no newer frame is ready, giving None.
    if (!handle_->client().try_update_latest(frame)) return py::none();
    return to_python(std::move(frame));
  }

 private:
  // The handle, and with it its runtime and receive task, is destroyed together with the Python
  // object.
  std::unique_ptr<points::PointsClientHandle> handle_;
};

}  // namespace

void register_points_client(py::module_& m) {
  py::options options;
  options.disable_function_signatures();

  py::class_<HalvexClient>(m, "HalvexClient", kClassDoc)
      .def(py::init<const std::string&, const std::string&, const std::string&, std::optional<bool>,
                    std::optional<bool>, std::optional<bool>, std::optional<bool>>(),
           py::arg("bind_addr"), py::arg("group_addr"), py::arg("interface_addr"),
           py::arg("filter_points") = py::none(), py::arg("use_msg_stamps") = py::none(),
           py::arg("track_timing") = py::none(), py::arg("disable_spn") = py::none(), kInitDoc)
      .def("try_receive_frame", &HalvexClient::try_receive_frame, kTryReceiveFrameDoc);
}

}  // namespace halvex::python
