// Hostile and careless input against the sensor client's front door, with
// every allocation of this program counted: a configuration file costs
// memory in proportion to what a configuration can hold, an allocation that
// fails anywhere in the C functions becomes their documented error instead
// of ending the process, and a receive task that dies says so and stops the
// client from looking healthy.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <new>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "halvex/peltra_client.h"
#include "peltra/client/peltra_client.h"
#include "peltra/receiver/receiver_message.h"
#include "tests/client/client_fixture.h"
#include "tests/receiver/log_capture.h"

namespace {

// Live and peak bytes handed out by operator new, a per-thread countdown
// that makes the n-th allocation of the arming thread fail, and a size that
// fails on any thread.
std::atomic<std::size_t> g_live_bytes{0};
std::atomic<std::size_t> g_peak_bytes{0};
thread_local long t_fail_countdown = 0;  // 0: off
thread_local bool t_failed = false;
std::atomic<std::size_t> g_failing_size{0};  // 0: off

constexpr std::size_t kHeader = 16;  // keeps the returned block 16-byte aligned

void* tracked_allocate(std::size_t size) {
  if (t_fail_countdown > 0 && --t_fail_countdown == 0) {
    t_failed = true;
    throw std::bad_alloc();
  }
  const std::size_t failing = g_failing_size.load(std::memory_order_relaxed);
  if (failing != 0 && size == failing) throw std::bad_alloc();
  auto* raw = static_cast<unsigned char*>(std::malloc(size + kHeader));
  if (raw == nullptr) throw std::bad_alloc();
  *reinterpret_cast<std::size_t*>(raw) = size;
  const std::size_t live = g_live_bytes.fetch_add(size, std::memory_order_relaxed) + size;
  std::size_t peak = g_peak_bytes.load(std::memory_order_relaxed);
  while (live > peak && !g_peak_bytes.compare_exchange_weak(peak, live, std::memory_order_relaxed)) {
  }
  return raw + kHeader;
}

void tracked_release(void* p) noexcept {
  if (p == nullptr) return;
  auto* raw = static_cast<unsigned char*>(p) - kHeader;
  g_live_bytes.fetch_sub(*reinterpret_cast<std::size_t*>(raw), std::memory_order_relaxed);
  std::free(raw);
}

}  // namespace

void* operator new(std::size_t size) { return tracked_allocate(size); }
void* operator new[](std::size_t size) { return tracked_allocate(size); }
void operator delete(void* p) noexcept { tracked_release(p); }
void operator delete[](void* p) noexcept { tracked_release(p); }
void operator delete(void* p, std::size_t) noexcept { tracked_release(p); }
void operator delete[](void* p, std::size_t) noexcept { tracked_release(p); }

namespace halvex::peltra {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class TempFile {
 public:
  explicit TempFile(const std::string& text) {
    static int counter = 0;
    path_ = fs::temp_directory_path() /
            ("halvex_fault_test_" + std::to_string(::getpid()) + "_" + std::to_string(counter++) + ".json");
    std::ofstream(path_, std::ios::binary) << text;
  }
  ~TempFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

std::string repeated(const std::string& piece, std::size_t count, const std::string& separator = ", ") {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i != 0) out += separator;
    out += piece;
  }
  return out;
}

// Nested arrays `depth` deep, `width` numbers at the bottom.
std::string nested(std::size_t depth, std::size_t width) {
  return std::string(depth, '[') + repeated("7", width) + std::string(depth, ']');
}

struct MemoryCase {
  const char* name;
  std::string json;
  std::string cause_start;  // the parser's or reader's message starts so
};

// Files of up to a few megabytes that, read naively, grow to a hundred times
// their size: each is refused, and loading it never holds more than a small
// multiple of the file in memory.
TEST(ConfigFileMemory, StaysInProportionToTheFile) {
  const std::vector<MemoryCase> cases = {
      {"2 MB of missing elevations",
       R"({"elevation_interp": {"missing_elevations": [)" + repeated("2", 700'000) + "]}}",
       "file is larger than 1048576 bytes"},
      {"1 MB of missing elevations",
       R"({"elevation_interp": {"missing_elevations": [)" + repeated("2", 340'000) + "]}}",
       "invalid length: more than 128 elements, expected at most 128 elevation indices at line 1, column 431"},
      {"an array where a number belongs", R"({"receiver": {"batch_size": )" + nested(100, 300'000) + "}}",
       "invalid type: sequence, expected usize at line 1, column "},
      {"an object where a record belongs, with a long key",
       R"({"dsp": {"bandwidth_hz": {")" + std::string(500'000, 'k') + R"(": [1, 2, 3]}}})",
       "invalid type: map, expected f32 at line 1, column "},
      {"an unknown key of half a megabyte",
       R"({"bounds": {")" + std::string(500'000, 'x') + R"(": [)" + repeated("1", 100'000) + "]}}",
       "unknown field `xxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxxx\u2026[499936 more bytes]`, "
       "expected `range_min`"},
      {"a number of a million digits (almost)", R"({"receiver": {"batch_size": )" + std::string(1'000'000, '9') + "}}",
       "number overflow parsing '" + std::string(64, '9') + "\u2026[999936 more bytes]' at line 1, column "},
  };
  for (const MemoryCase& c : cases) {
    SCOPED_TRACE(c.name);
    TempFile file(c.json);
    const std::size_t before = g_live_bytes.load();
    g_peak_bytes.store(before);
    auto loaded = PeltraConfig::from_json(file.path());
    const std::size_t peak = g_peak_bytes.load() - before;
    ASSERT_FALSE(loaded.ok());
    ASSERT_NE(loaded.error().cause(), nullptr);
    const std::string& cause = loaded.error().cause()->message();
    EXPECT_EQ(cause.rfind(c.cause_start, 0), 0u) << cause.substr(0, 300);
    EXPECT_LT(cause.size(), 400u);  // quoted input is cut
    // A few copies of the text at most (as read, kept for positions, the
    // parser's token and the messages quoting it), never the hundredfold a
    // document of every value would take; and with the file cap, never more
    // than a few megabytes whatever the file.
    EXPECT_LT(peak, 16 * std::min<std::size_t>(c.json.size(), 1u << 20))
        << "peak " << peak << " bytes for a file of " << c.json.size();
    EXPECT_LT(peak, 16u << 20) << "peak " << peak << " bytes for a file of " << c.json.size();
  }
}

// Makes the n-th allocation of this thread fail during `call`, for n = 1, 2,
// ... until `call` runs through without reaching it. `call` returns whether
// it succeeded; it must survive every failure, and it must succeed when no
// allocation failed.
template <typename Call>
int fail_each_allocation_in_turn(Call&& call) {
  for (long n = 1;; ++n) {
    t_failed = false;
    t_fail_countdown = n;
    const bool succeeded = call();
    t_fail_countdown = 0;
    if (!t_failed) {
      EXPECT_TRUE(succeeded) << "with no allocation failing";
      return static_cast<int>(n);
    }
  }
}

TEST(AllocationFailure, IsTheCFunctionsDocumentedError) {
  testing::StderrCapture quiet;  // each failure is logged: keep the lines out of the test output
  TempFile valid(R"({"receiver": {"batch_size": 64}, "elevation_interp": {"missing_elevations": [2, 4, 66]},
                     "sdl": {"target_addr": "127.0.0.1:9"}})");
  TempFile invalid(R"({"receiver": {"batch_size": 64}, "bounds": {"range_min": "near"}})");
  // Made before the countdown is armed: only the library's allocations may fail.
  const std::string valid_path = valid.path();
  const std::string invalid_path = invalid.path();

  const int loads = fail_each_allocation_in_turn([&] {
    ::PeltraConfig* config = peltra_config_from_json(valid_path.c_str());
    const bool ok = config != nullptr;
    peltra_config_free(config);
    return ok;
  });
  EXPECT_GT(loads, 20);  // the countdown reached into the loading

  fail_each_allocation_in_turn([&] {
    ::PeltraConfig* config = peltra_config_from_json(invalid_path.c_str());
    peltra_config_free(config);
    return config == nullptr;  // refused, whether for memory or for the bad value
  });

  ::PeltraConfig* config = peltra_config_new();
  ASSERT_NE(config, nullptr);
  peltra_config_set_interface_addr(config, "127.0.0.1");
  peltra_config_set_group_addr(config, "239.255.20.31");
  peltra_config_set_bind_addr(config, "0.0.0.0:47231");
  fail_each_allocation_in_turn([&] {
    ::PeltraClientHandle* client = peltra_client_new(config);
    const bool ok = client != nullptr;
    peltra_client_free(client);
    return ok;
  });

  // Starting builds every stage on this thread. An allocation that fails
  // there (the channel's, made to fail by its size) is a failed start that
  // leaves the client stopped and restartable, not an exception.
  peltra_config_set_receiver_channel_capacity(config, 3001);
  ::PeltraClientHandle* client = peltra_client_new(config);
  ASSERT_NE(client, nullptr);
  g_failing_size.store(3001 * sizeof(std::optional<ReceiverBatch>));
  EXPECT_FALSE(peltra_client_start(client));
  g_failing_size.store(0);
  EXPECT_FALSE(peltra_client_is_running(client));
  EXPECT_TRUE(peltra_client_start(client));
  EXPECT_TRUE(peltra_client_is_running(client));
  peltra_client_free(client);
  peltra_config_free(config);

  // The same failure through the library's own handle, with its message.
  PeltraConfig same = testing::client_config_for(testing::StreamSetup{"239.255.20.31", 47231});
  same.set_receiver_channel_capacity(3001);
  auto handle = PeltraClientHandle::create(same);
  ASSERT_TRUE(handle.ok());
  g_failing_size.store(3001 * sizeof(std::optional<ReceiverBatch>));
  const Status failed = (*handle)->start();
  g_failing_size.store(0);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "out of memory");
  EXPECT_FALSE((*handle)->is_running());
}

// The receive task dies at once (its first batch cannot be allocated): it
// says so at Error, and the client stops claiming to run.
TEST(ReceiveTaskFailure, IsLoggedAndEndsTheRun) {
  if (!testing::in_private_namespace()) GTEST_SKIP() << "needs the private network namespace (scripts/netns.sh)";
  testing::StderrCapture capture;
  PeltraConfig config = testing::client_config_for(testing::StreamSetup{"239.255.20.32", 47232});
  constexpr std::size_t kUnusualBatch = 4099;  // no other allocation has this size
  config.set_batch_size(kUnusualBatch);
  auto handle = PeltraClientHandle::create(config);
  ASSERT_TRUE(handle.ok()) << handle.error().chain();
  g_failing_size.store(kUnusualBatch * sizeof(ReceiverMessage));
  const Status started = (*handle)->start();
  ASSERT_TRUE(started.ok()) << started.error().chain();
  bool running = true;
  for (int i = 0; i < 100 && running; ++i) {
    std::this_thread::sleep_for(20ms);
    running = (*handle)->is_running();
  }
  g_failing_size.store(0);
  EXPECT_FALSE(running);
  const auto records = capture.records("peltra_receiver::peltra_receiver");
  EXPECT_NE(std::find(records.begin(), records.end(), "ERROR Receive task ended on an error: std::bad_alloc"),
            records.end())
      << capture.text();
  (*handle)->stop();
}

}  // namespace
}  // namespace halvex::peltra
