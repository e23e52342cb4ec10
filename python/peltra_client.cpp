// Python class PeltraClient: runs a sensor client and hands out the newest
// frame as a HalvexFrame object.
#include "peltra/client/peltra_client.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "python/bindings.h"
#include "python/frame.h"
#include "python/io_error.h"

namespace py = pybind11;

namespace halvex::python {

namespace {

// Poll interval of wait_for_shutdown: once is_running turns false, the wait returns within about
// 100 ms.
constexpr auto kShutdownPollInterval = std::chrono::milliseconds(100);

// The mutex sits behind a unique_ptr because std::mutex can be neither copied nor moved, while the
// init factory returns this struct by value.
struct PyPeltraClient {
  std::unique_ptr<peltra::PeltraClientHandle> handle;
  // Start, stop and frame hand-out run without the interpreter lock (start
  // opens the calibration files, which may block); this keeps them apart.
  std::unique_ptr<std::mutex> lock = std::make_unique<std::mutex>();
};

}  // namespace

void register_peltra_client(py::module_& m) {
  // The options object puts pybind11's signature generation back when it goes out of scope. While
  // it is off, Python reads each signature from the "name(args)\n--\n\n" head of the docstring
  // instead.
  py::options options;
  options.disable_function_signatures();

  py::class_<PyPeltraClient> cls(m, "PeltraClient",
                                 "PeltraClient(config)\n--\n\n"
                                 "Python client for receiving frames from a Peltra LiDAR sensor.\n\n"
                                 "Example:\n"
                                 "    config = PeltraConfig()\n"
                                 "    config.set_bind_addr(\"0.0.0.0:5678\")\n"
                                 "    config.set_group_addr(\"224.0.0.0\")\n"
                                 "    config.set_interface_addr(\"192.168.1.100\")\n"
                                 "    client = PeltraClient(config)\n"
                                 "    client.start()\n"
                                 "    while client.is_running():\n"
                                 "        frame = client.try_receive_frame()\n"
                                 "        if frame:\n"
                                 "            process(frame)\n"
                                 "    client.stop()");

  // A creation failure raises through raise_io_error, so no Python object is made. On success the
  // handle is moved into a new PyPeltraClient.
  cls.def(py::init([](const peltra::PeltraConfig& config) {
            auto handle = peltra::PeltraClientHandle::create(config);
            if (!handle.ok())
              raise_io_error(fmt::format("Failed to create PeltraClient: {}", handle.error().message()));
            return PyPeltraClient{std::move(handle).value()};
          }),
          py::arg("config"),
          "__init__(self, config)\n--\n\n"
          "Create a PeltraClient from a PeltraConfig. Does not start receiving \u2014 call start().");

  cls.def(
      "start",
      [](PyPeltraClient& self) {
        // The status lives outside the unlocked scope so the error is raised only after the
        // interpreter lock is held again, since raising a Python exception needs that lock.
        Status started = success();
        {
          // The interpreter lock is released before the mutex is taken. The other way round, a
          // thread holding the mutex and waiting for the interpreter lock would deadlock against
          // one doing the opposite. The guard is destroyed first, so the mutex is freed before the
          // interpreter lock returns.
          py::gil_scoped_release unlocked;
          const std::lock_guard guard(*self.lock);
          started = self.handle->start();
        }
        if (!started.ok()) {
          raise_io_error(fmt::format("Failed to start PeltraClient: {}", started.error().message()));
        }
      },
      "start($self)\n--\n\nStart receiving and processing data.");

  cls.def(
      "stop",
      [](PyPeltraClient& self) {
        py::gil_scoped_release unlocked;
        const std::lock_guard guard(*self.lock);
        // Taken under the same mutex, so a stop never runs in the middle of a start or a frame
        // hand-out.
        self.handle->stop();
      },
      "stop($self)\n--\n\n"
      "Stop receiving and processing data. Safe to call multiple times.\n"
      "The client can be restarted by calling start() again.");

  // Read with the interpreter lock held and without the mutex.
  cls.def(
      "is_running", [](const PyPeltraClient& self) { return self.handle->is_running(); },
      "is_running($self)\n--\n\nReturns true if the client is running and no OS shutdown has been requested.");

  cls.def(
      "try_receive_frame",
      [](PyPeltraClient& self) -> py::object {
        // try_update_latest fills this only when it returns true. The frame becomes a Python
        // object after the lock block ends, with the interpreter lock held again.
        HalvexFrameWrapper frame;
        bool updated = false;
        {
          py::gil_scoped_release unlocked;
          const std::lock_guard guard(*self.lock);
          updated = self.handle->try_update_latest(frame);
        }
        // None when no frame newer than the last one handed out is ready.
        if (!updated) return py::none();
        return to_python(std::move(frame));
      },
      "try_receive_frame($self)\n--\n\n"
      "Try to get the latest assembled frame if one is available.\n\n"
      "Returns:\n"
      "    HalvexFrame if a new frame is available, None otherwise.\n"
      "    Logs a warning if frames were dropped since the last call.");

  cls.def(
      "wait_for_shutdown",
      [](const PyPeltraClient& self) {
        // The interpreter lock is let go while sleeping, so other Python
        // threads (one of which may call stop()) keep running.
        while (self.handle->is_running()) {
          // is_running is checked with the interpreter lock held. Only the sleep itself runs
          // without it.
          py::gil_scoped_release release;
          std::this_thread::sleep_for(kShutdownPollInterval);
        }
      },
      "wait_for_shutdown($self)\n--\n\nBlock the calling thread until an OS shutdown signal or stop() is called.");
}

}  // namespace halvex::python
