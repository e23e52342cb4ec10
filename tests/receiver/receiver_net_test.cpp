// The sensor receiver over real multicast on the loopback of a private
// network namespace (run with scripts/netns.sh): sequence checks, batching,
// backpressure, shutdown, mirroring and timestamps.
#include <poll.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"
#include "peltra/receiver/peltra_receiver.h"
#include "runtime/runtime.h"
#include "udp/udp_receiver.h"
#include "udp/udp_sender.h"

namespace halvex::peltra {
namespace {

using namespace std::chrono_literals;
using Lines = std::vector<std::string>;

// The sensor stream and the mirror use two different groups, so the mirror listener never receives
// the sensor's own datagrams.
constexpr const char* kGroup = "239.255.7.1";
constexpr const char* kMirrorGroup = "239.255.7.2";

// Each receiver gets a port of its own, so no test sees another's datagrams.
std::uint16_t next_port() {
  // The counter is atomic, so concurrent callers never get the same port. Post-increment returns
  // the old value: the first call gives 47100 and the next 47101. ReceiverStart binds 47099, just
  // below this range.
  static std::atomic<std::uint16_t> port{47100};
  return port++;
}

// Checks the condition every millisecond. It returns false only when the condition still fails
// after the deadline has passed. The condition is evaluated at least once, even with a zero
// timeout.
bool wait_until(const std::function<bool()>& condition, std::chrono::milliseconds timeout = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Each field that can vary is derived from the ramp, so messages stay distinguishable; for
// example, ramp 5 gives beamsteer -5 and mag_peak 1005. The sensor timestamp does not depend on
// the ramp, which lets UseMsgTimestampKeepsTheSensorsTime compare every message with
// dsp_with_ramp(0).
DspMessage dsp_with_ramp(std::uint16_t ramp) {
  DspMessage m;
  m.ramp_count = ramp;
  m.timestamp.low = 0x1122334455667788ull;  // the sensor's own time
  m.timestamp.high = 3;
  m.beamsteer = static_cast<std::int16_t>(-ramp);
  m.peaks[0].mag_peak = 1000u + ramp;
  return m;
}

// Every field is set to a non-default value, so the sensor-state checks can tell that each one was
// copied from the heartbeat. The embedded message's mirror_dir of 1 is the value the state later
// reports.
HealthMessage heartbeat_with_frame(std::uint64_t frame, std::uint16_t embedded_ramp = 0) {
  HealthMessage h;
  h.status.fill(0xa5);
  h.frame_count = frame;
  h.ramps = 400;
  h.total_drops_count = 2;
  h.reserved = {9, 8, 7, 6, 5};
  h.dsp = dsp_with_ramp(embedded_ramp);
  h.dsp.mirror_dir = 1;
  return h;
}

// std::get throws bad_variant_access when the message is a heartbeat, so call this only on DSP
// entries.
std::uint16_t ramp_of(const ReceiverMessage& m) { return std::get<DspMessage>(m).ramp_count; }

// One started receiver on a fresh port, the sensor's side of the stream and
// the pipeline's end of the channel (drained by the test itself).
class ReceiverFixture : public ::testing::Test {
 protected:
  // The port is chosen first because both the receiver's bind address and the sender's destination
  // use it. The channel's capacity comes from the config, so tests can shrink it. The task is
  // started inside Runtime::Enter, so it runs on this fixture's runtime. The sensor-side sender is
  // created last, after the receiver is listening.
  void start(ReceiverConfig config, std::shared_ptr<UdpSender> mirror = nullptr) {
    port_ = next_port();
    config.multicast = MulticastReceiverConfig::with_interface(fmt::format("0.0.0.0:{}", port_), kGroup, "0.0.0.0");
    auto created = PeltraReceiver::create(config, false);
    ASSERT_TRUE(created.ok()) << created.error().message();
    auto [tx, rx] = make_channel<ReceiverBatch>(config.channel_capacity);
    rx_.emplace(std::move(rx));
    Runtime::Enter inside(runtime_);
    auto started = start_receiver_task(std::move(*created), std::move(tx), std::move(mirror), state_);
    ASSERT_TRUE(started.ok()) << started.error().message();
    receiver_.emplace(std::move(*started));
    auto sender = UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", fmt::format("{}:{}", kGroup, port_), 1});
    ASSERT_TRUE(sender.ok()) << sender.error().message();
    sensor_.emplace(std::move(*sender));
  }

  // Every 64th datagram is followed by a 200 µs pause.
  void send_bytes(std::span<const std::uint8_t> bytes) {
    ASSERT_TRUE(sensor_->send(bytes).ok());
    // Paced a little, so the socket buffer never overflows on a slow machine.
    if (++sent_ % 64 == 0) std::this_thread::sleep_for(200us);
  }
  // encode_dsp_datagram returns the number of bytes it wrote, and only those bytes are sent.
  void send_dsp(std::uint16_t sequence_id, const DspMessage& m) {
    std::uint8_t buffer[kDspDatagramSize];
    send_bytes({buffer, encode_dsp_datagram(m, sequence_id, buffer)});
  }
  void send_dsp(std::uint16_t sequence_id, std::uint16_t ramp = 0) { send_dsp(sequence_id, dsp_with_ramp(ramp)); }
  void send_heartbeat(std::uint16_t sequence_id, const HealthMessage& h) {
    std::uint8_t buffer[kHealthDatagramSize];
    send_bytes({buffer, encode_health_datagram(h, sequence_id, buffer)});
  }
  void send_heartbeat(std::uint16_t sequence_id) { send_heartbeat(sequence_id, heartbeat_with_frame(1)); }

  // Waits for the next batch on the pipeline's end of the channel.
  std::optional<ReceiverBatch> next_batch(std::chrono::milliseconds timeout = 5000ms) {
    // If the wait times out, the last try_receive has left batch empty, so the caller gets nullopt
    // instead of a stale batch.
    std::optional<ReceiverBatch> batch;
    wait_until([&] { return (batch = rx_->try_receive()).has_value(); }, timeout);
    return batch;
  }

  // Kinds of a batch's messages, "D" or "H" each, e.g. "HDD".
  static std::string kinds(const ReceiverBatch& batch) {
    std::string out;
    for (const auto& m : batch) out += is_heartbeat(m) ? 'H' : 'D';
    return out;
  }

  // The counters live on the receiver object. EndsCleanlyWhenThePipelineIsGone shows they can
  // still be read after the task has ended.
  PeltraReceiverDropsReport report() const { return receiver_->generate_drops_report(); }

  // Only the receiver's log target is read, and the "WARN " prefix is removed, so expected lines
  // hold just the message.
  Lines warnings() const {
    Lines out;
    for (auto& line : capture_.records(kReceiverLogTarget)) {
      if (line.rfind("WARN ", 0) == 0) out.push_back(line.substr(5));
    }
    return out;
  }

  // The receiver is released before the channel end. Releasing the receiver cancels its task, so
  // the task cannot send into a channel that is already gone.
  void TearDown() override {
    receiver_.reset();
    rx_.reset();
  }

  // This is declared first, so it is built before the runtime and receiver and destroyed after
  // them. It therefore captures everything they log, including shutdown.
  testing::StderrCapture capture_;
  Runtime runtime_{2};
  SharedSensorState state_ = std::make_shared<SensorState>();
  std::uint16_t port_ = 0;
  std::optional<BatchReceiver> rx_;
  std::optional<PeltraReceiver> receiver_;
  std::optional<UdpSender> sensor_;
  std::size_t sent_ = 0;
};

// ---- sequence IDs ----

struct SequenceCase {
  const char* name;
  std::vector<std::uint16_t> ids;
  // The first ID of a stream is never counted as received. dropped is the gap modulo 65536: 10 ->
  // 12 gives 1, 65535 -> 1 gives 1, and 100 -> 98 gives 65533. A repeated ID counts as a
  // duplicate, not as received.
  std::uint64_t received, dropped, duplicates;
  Lines warnings;
};

class SequenceTable : public ReceiverFixture, public ::testing::WithParamInterface<SequenceCase> {};

TEST_P(SequenceTable, CountsAndWarns) {
  const SequenceCase& c = GetParam();
  start(ReceiverConfig{});
  // Each message's ramp is set to its index, so the batch's order can be checked against the
  // sending order.
  for (std::size_t i = 0; i < c.ids.size(); ++i) send_dsp(c.ids[i], static_cast<std::uint16_t>(i));
  send_heartbeat(0);  // hands over the DSP messages as one batch
  const auto batch = next_batch();
  ASSERT_TRUE(batch.has_value());
  // Every message is forwarded, lost or repeated IDs or not, in order.
  ASSERT_EQ(batch->size(), c.ids.size());
  for (std::size_t i = 0; i < batch->size(); ++i) EXPECT_EQ(ramp_of((*batch)[i]), i);

  const auto r = report();
  EXPECT_EQ(r.dsp_received, c.received);
  EXPECT_EQ(r.dsp_dropped, c.dropped);
  EXPECT_EQ(r.dsp_duplicates, c.duplicates);
  // The single heartbeat is the first of its own stream, so none of its counters move.
  EXPECT_EQ(r.heartbeat_received + r.heartbeat_dropped + r.heartbeat_duplicates, 0u);
  EXPECT_EQ(warnings(), c.warnings);
}

// Mixed traces as follows: 1 is first; 3 is received after 1 lost; the second 3 is a duplicate; 4
// is received; 8 is received after 3 lost. That gives 3 received, 4 dropped and 1 duplicate.
INSTANTIATE_TEST_SUITE_P(
    Dsp, SequenceTable,
    ::testing::Values(
        SequenceCase{"FirstIsNotCounted", {7}, 0, 0, 0, {}}, SequenceCase{"Consecutive", {1, 2, 3, 4}, 3, 0, 0, {}},
        SequenceCase{"Gap", {10, 12}, 1, 1, 0, {"DSP sequence drop detected: 10 -> 12 (1 dropped)"}},
        SequenceCase{"WrapAround", {65534, 65535, 0, 1}, 3, 0, 0, {}},
        SequenceCase{"GapAcrossTheWrap", {65535, 1}, 1, 1, 0, {"DSP sequence drop detected: 65535 -> 1 (1 dropped)"}},
        SequenceCase{"Duplicate", {5, 5, 6}, 1, 0, 1, {"DSP duplicate sequence ID: 5"}},
        SequenceCase{"Backwards", {100, 98}, 1, 65533, 0, {"DSP sequence drop detected: 100 -> 98 (65533 dropped)"}},
        SequenceCase{"Mixed",
                     {1, 3, 3, 4, 8},
                     3,
                     4,
                     1,
                     {"DSP sequence drop detected: 1 -> 3 (1 dropped)", "DSP duplicate sequence ID: 3",
                      "DSP sequence drop detected: 4 -> 8 (3 dropped)"}}),
    [](const auto& test) { return std::string(test.param.name); });

// DSP IDs 1 to 4 give 3 received. Heartbeat 40 is first; 42 is received with 1 lost; the second 42
// is a duplicate; 43 is received. That gives 2 received, 1 dropped and 1 duplicate.
TEST_F(ReceiverFixture, HeartbeatAndDspIdsAreTrackedApart) {
  start(ReceiverConfig{});
  send_dsp(1);
  send_heartbeat(40);
  send_dsp(2);
  send_heartbeat(42);  // one heartbeat lost
  send_dsp(3);
  send_heartbeat(42);  // repeated
  send_dsp(4);
  send_heartbeat(43);
  ASSERT_TRUE(wait_until([&] { return report().heartbeat_received == 2; }));
  ASSERT_TRUE(wait_until([&] { return warnings().size() == 2; }));
  const auto r = report();
  EXPECT_EQ(r.dsp_received, 3u);
  EXPECT_EQ(r.dsp_dropped, 0u);
  EXPECT_EQ(r.dsp_duplicates, 0u);
  EXPECT_EQ(r.heartbeat_received, 2u);
  EXPECT_EQ(r.heartbeat_dropped, 1u);
  EXPECT_EQ(r.heartbeat_duplicates, 1u);
  EXPECT_EQ(warnings(),
            (Lines{"Heartbeat sequence drop detected: 40 -> 42 (1 dropped)", "Heartbeat duplicate sequence ID: 42"}));
}

// ---- batching ----

TEST_F(ReceiverFixture, HeartbeatOpensANewBatch) {
  // The heartbeat hands over the three DSP messages at once. It then starts the next batch
  // together with its embedded message. Thirty sent DSPs (ramps 3 to 32) bring that batch to 32,
  // so it is handed over as full. The embedded message is not counted, so IDs 0 to 32 give 32
  // received.
  start(ReceiverConfig{});  // batch_size 32
  for (std::uint16_t i = 0; i < 3; ++i) send_dsp(i, i);
  const HealthMessage heartbeat = heartbeat_with_frame(77, 399);
  send_heartbeat(9, heartbeat);
  for (std::uint16_t i = 3; i < 33; ++i) send_dsp(i, i);

  const auto first = next_batch();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(kinds(*first), "DDD");
  const auto second = next_batch();
  ASSERT_TRUE(second.has_value());
  ASSERT_EQ(second->size(), 32u);
  EXPECT_EQ(kinds(*second), "HD" + std::string(30, 'D'));
  const auto& h = std::get<HealthMessage>((*second)[0]);
  EXPECT_EQ(h.frame_count, 77u);
  EXPECT_EQ(h.status, heartbeat.status);
  // The embedded message follows its heartbeat, and is the heartbeat's own.
  EXPECT_EQ(std::get<DspMessage>((*second)[1]), h.dsp);
  EXPECT_EQ(ramp_of((*second)[1]), 399);
  EXPECT_EQ(ramp_of((*second)[2]), 3);
  EXPECT_EQ(ramp_of((*second)[31]), 32);
  // The embedded message takes no part in DSP sequence checking.
  EXPECT_EQ(report().dsp_received, 32u);
  EXPECT_EQ(report().dsp_dropped, 0u);

  // The sensor state follows the heartbeat.
  const auto s = state_->snapshot();
  EXPECT_EQ(s.frame_count, 77u);
  EXPECT_EQ(s.last_heartbeat_frame, 77u);
  EXPECT_EQ(s.ramps, 400u);
  EXPECT_EQ(s.total_drops_count, 2u);
  EXPECT_EQ(s.status, heartbeat.status);
  EXPECT_EQ(s.reserved, heartbeat.reserved);
  EXPECT_EQ(s.mirror_dir, 1);
  EXPECT_EQ(s.timestamp, h.dsp.timestamp);
}

// A heartbeat and its embedded message together fill a batch of two. So each heartbeat first hands
// over what came before it, then forms the batch "HD".
TEST_F(ReceiverFixture, BatchSizeTwoGivesEveryHeartbeatItsOwnBatch) {
  ReceiverConfig config;
  config.batch_size = 2;
  start(config);
  send_dsp(0, 0);
  send_heartbeat(0);
  send_dsp(1, 1);
  send_dsp(2, 2);
  send_heartbeat(1);
  send_dsp(3, 3);
  send_heartbeat(2);
  std::vector<std::string> seen;
  for (int i = 0; i < 6; ++i) {
    const auto batch = next_batch();
    ASSERT_TRUE(batch.has_value()) << "batch " << i;
    seen.push_back(kinds(*batch));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"D", "HD", "DD", "HD", "D", "HD"}));
}

struct FrameEndCase {
  const char* name;
  // With 400 set, a sent DSP with ramp 399 hands the batch over. Ramp 65535 does not, and neither
  // does the heartbeat's embedded ramp 399. With 0 or no value, only the next heartbeat hands the
  // batch over.
  std::optional<std::uint16_t> peaks_per_frame;
  bool flushes_on_ramp;
};

class FrameEnd : public ReceiverFixture, public ::testing::WithParamInterface<FrameEndCase> {};

TEST_P(FrameEnd, LastRampOfAFrameHandsTheBatchOver) {
  ReceiverConfig config;
  config.peaks_per_frame = GetParam().peaks_per_frame;
  start(config);
  // An embedded message with the last ramp never ends the frame.
  send_heartbeat(0, heartbeat_with_frame(1, 399));
  send_dsp(0, 398);
  send_dsp(1, 65535);
  send_dsp(2, 399);
  if (GetParam().flushes_on_ramp) {
    const auto batch = next_batch();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(kinds(*batch), "HDDDD");
    EXPECT_EQ(ramp_of(batch->back()), 399);
  } else {
    // 300 ms with no batch shows the ramp did not end the frame. The heartbeat that follows hands
    // over HDDDD and starts a new batch.
    EXPECT_FALSE(next_batch(300ms).has_value());
    send_heartbeat(1);
    const auto batch = next_batch();
    ASSERT_TRUE(batch.has_value());
    EXPECT_EQ(kinds(*batch), "HDDDD");
  }
}

INSTANTIATE_TEST_SUITE_P(PeaksPerFrame, FrameEnd,
                         ::testing::Values(FrameEndCase{"Set", 400, true}, FrameEndCase{"Zero", 0, false},
                                           FrameEndCase{"Absent", std::nullopt, false}),
                         [](const auto& test) { return std::string(test.param.name); });

// ---- backpressure and the pipeline going away ----

TEST_F(ReceiverFixture, FullChannelDropsWholeBatchesAndWarnsRarely) {
  // With room for one batch, IDs 0 to 31 fill the channel; the first ID is not counted, so 31 are
  // received. Each later full batch of 32 finds no room and is dropped whole. 126 batches bring
  // the total to 4032, yet only two warnings are logged. Consecutive IDs keep dsp_dropped at 0.
  // After the final send, id is 4096, so the batch that gets in starts at ramp 4064 % 400 = 64.
  ReceiverConfig config;
  config.channel_capacity = 1;
  start(config);
  std::uint16_t id = 0;
  auto send_batch = [&] {
    for (int i = 0; i < 32; ++i, ++id) send_dsp(id, static_cast<std::uint16_t>(id % 400));
  };
  send_batch();  // fills the channel
  ASSERT_TRUE(wait_until([&] { return report().dsp_received == 31; }));
  for (std::uint64_t dropped = 32; dropped <= 4032; dropped += 32) {
    send_batch();
    ASSERT_TRUE(wait_until([&] { return report().backpressure_dropped == dropped; })) << dropped;
  }
  EXPECT_EQ(report().dsp_dropped, 0u);
  ASSERT_TRUE(wait_until([&] { return warnings().size() == 2; }));
  EXPECT_EQ(warnings(), (Lines{"Dropped 32 batch due to backpressure (total: 32)",
                               "Dropped 32 batch due to backpressure (total: 4000)"}));

  // The batch that got in is intact, and the receiver goes on once there is room.
  const auto first = next_batch();
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->size(), 32u);
  EXPECT_EQ(ramp_of(first->front()), 0);
  EXPECT_EQ(ramp_of(first->back()), 31);
  send_batch();
  const auto later = next_batch();
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(ramp_of(later->front()), (id - 32) % 400);
  EXPECT_EQ(report().backpressure_dropped, 4032u);
}

// Four DSPs fill the batch of four. Sending it finds the channel closed, and the task ends without
// an exception. Of IDs 0 to 3, the first is not counted, so 3 are received.
TEST_F(ReceiverFixture, EndsCleanlyWhenThePipelineIsGone) {
  ReceiverConfig config;
  config.batch_size = 4;
  start(config);
  rx_.reset();  // the pipeline releases its end
  for (std::uint16_t i = 0; i < 4; ++i) send_dsp(i);
  const TaskHandle& task = receiver_->task();
  ASSERT_TRUE(task.wait_for(5000ms));
  EXPECT_EQ(task.exception(), nullptr);
  const auto lines = capture_.records(kReceiverLogTarget);
  EXPECT_EQ(Lines(lines.end() - 2, lines.end()),
            (Lines{"INFO Downstream channel closed while sending batch - shutting down receiver",
                   "INFO Receiver loop exiting cleanly due to downstream disconnect"}));
  // The object and its counters outlive the task.
  EXPECT_EQ(report().dsp_received, 3u);
  EXPECT_EQ(report().backpressure_dropped, 0u);
}

// IDs 1 and 3 give 1 received and 1 dropped, hence "1 / 2". Releasing the receiver cancels the
// task, and the last eight receiver lines are the shutdown summary.
TEST_F(ReceiverFixture, ReleaseLogsTheSummaryAndCancelsTheTask) {
  start(ReceiverConfig{});
  send_dsp(1);
  send_dsp(3);
  ASSERT_TRUE(wait_until([&] { return report().dsp_dropped == 1; }));
  const TaskHandle task = receiver_->task();
  receiver_.reset();
  ASSERT_TRUE(task.wait_for(5000ms));
  EXPECT_TRUE(task.ended_by_cancellation());
  auto lines = capture_.records(kReceiverLogTarget);
  ASSERT_GE(lines.size(), 8u);
  lines.erase(lines.begin(), lines.end() - 8);
  EXPECT_EQ(lines, (Lines{"INFO PeltraReceiver shutting down", "INFO Total received DSP messages: 1",
                          "INFO Total received Heartbeat messages: 0", "INFO No backpressure drops",
                          "WARN DSP dropped (UDP): 1 / 2 [50.000000000%]", "INFO No DSP duplicates",
                          "INFO No Heartbeat UDP drops", "INFO No Heartbeat duplicates"}));
  // The pipeline sees the channel close once the task is gone.
  ASSERT_TRUE(wait_until([&] { return rx_->senders_gone(); }));
}

// ---- floods of malformed or disordered datagrams ----

struct FloodCase {
  const char* name;
  // Called once for each flood datagram, with its index.
  std::function<void(ReceiverFixture&, int)> send;                         // sends datagram number i
  const char* full_line_start;                                             // how a warning logged in full begins
  const char* what;                                                        // its name in the suppression lines
  std::function<std::uint64_t(const PeltraReceiverDropsReport&)> counter;  // null: not counted
  std::uint64_t counted;
};

// These using-declarations make the protected senders public, so the case lambdas can call them
// after a static_cast.
class FloodTable : public ReceiverFixture, public ::testing::WithParamInterface<FloodCase> {
 public:
  using ReceiverFixture::send_bytes;
  using ReceiverFixture::send_dsp;
};

// Each flood datagram still raises its warning, but the log gets the first
// few of every second in full and a count of the rest: every warning is
// accounted for, in a few lines.
TEST_P(FloodTable, WarningsAreRateLimitedAndAllCounted) {
  const FloodCase& c = GetParam();
  constexpr int kDatagrams = 3000;
  ReceiverConfig config;
  // With batches of two, the closing heartbeat is handed over at once. The 3000 DSPs form at most
  // 1500 batches, which all fit in 4096 slots, so none are lost to backpressure.
  config.batch_size = 2;           // a heartbeat is handed over at once
  config.channel_capacity = 4096;  // and finds room: the flood's batches wait until the end
  start(config);
  const auto began = std::chrono::steady_clock::now();
  for (int i = 0; i < kDatagrams; ++i) c.send(*this, i);
  send_heartbeat(1);  // the end of the flood: every datagram before it has been handled once it arrives
  bool heartbeat_seen = false;
  ASSERT_TRUE(wait_until([&] {
    while (auto batch = rx_->try_receive())
      for (const ReceiverMessage& m : *batch) heartbeat_seen = heartbeat_seen || is_heartbeat(m);
    return heartbeat_seen;
  }));
  if (c.counter) {
    ASSERT_TRUE(wait_until([&] { return c.counter(report()) == c.counted; })) << c.counter(report());
  }
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  // Releasing the receiver lets it log the suppression counts it still holds. The 200 ms sleep
  // gives those lines time to reach the capture.
  receiver_.reset();  // the receive task goes, and reports what it has not yet
  std::this_thread::sleep_for(200ms);

  const std::regex suppressed(std::string(R"((\d+) more ")") + c.what +
                              R"(" warnings suppressed \(at most 10 per 1000 ms are logged\))");
  std::uint64_t full = 0;
  std::uint64_t counted_in_summaries = 0;
  for (const std::string& line : warnings()) {
    std::smatch m;
    if (line.rfind(c.full_line_start, 0) == 0) {
      ++full;
    } else if (std::regex_match(line, m, suppressed)) {
      counted_in_summaries += std::stoull(m[1].str());
    }
  }
  // Every flood datagram after the first raises a warning. Lost every second ID gives 2999 drops
  // of one each, and one repeated ID gives 2999 duplicates. Zero-length datagrams have no counter,
  // and all 3000 warn.
  const std::uint64_t expected = c.counter ? c.counted : kDatagrams;
  EXPECT_EQ(full + counted_in_summaries, expected);
  // At least ten are logged in full in the first window. The upper bound allows ten per elapsed
  // second, plus two more windows for partial seconds at either end.
  EXPECT_GE(full, 10u);
  EXPECT_LE(full, 10u * static_cast<std::uint64_t>(seconds + 2));
}

INSTANTIATE_TEST_SUITE_P(
    Floods, FloodTable,
    ::testing::Values(
        FloodCase{"ZeroLength", [](ReceiverFixture& f, int) { static_cast<FloodTable&>(f).send_bytes({}); },
                  "Failed to parse packet: ", "Failed to parse packet", nullptr, 0},
        FloodCase{
            "EverySecondIdLost",
            [](ReceiverFixture& f, int i) { static_cast<FloodTable&>(f).send_dsp(static_cast<std::uint16_t>(2 * i)); },
            "DSP sequence drop detected: ", "DSP sequence drop detected",
            [](const PeltraReceiverDropsReport& r) { return r.dsp_dropped; }, 2999},
        FloodCase{"OneIdRepeated", [](ReceiverFixture& f, int) { static_cast<FloodTable&>(f).send_dsp(7); },
                  "DSP duplicate sequence ID: ", "DSP duplicate sequence ID",
                  [](const PeltraReceiverDropsReport& r) { return r.dsp_duplicates; }, 2999}),
    [](const ::testing::TestParamInfo<FloodCase>& test) { return std::string(test.param.name); });

// ---- mirroring and parse failures ----

TEST_F(ReceiverFixture, EveryDatagramIsMirroredUnchangedEvenUnparseable) {
  const std::uint16_t mirror_port = next_port();
  auto listener = UdpReceiver::create(
      MulticastReceiverConfig::with_interface(fmt::format("0.0.0.0:{}", mirror_port), kMirrorGroup, "0.0.0.0"));
  ASSERT_TRUE(listener.ok()) << listener.error().message();
  auto mirror =
      UdpSender::create(MulticastSenderConfig{"0.0.0.0:0", fmt::format("{}:{}", kMirrorGroup, mirror_port), 5});
  ASSERT_TRUE(mirror.ok()) << mirror.error().message();
  start(ReceiverConfig{}, std::make_shared<UdpSender>(std::move(*mirror)));

  std::vector<std::vector<std::uint8_t>> sent;
  // Byte 0 is the opcode: 5 here, 6 for the block of 0x06 bytes. The reported payload sizes are
  // the datagram size minus 13, the smallest packet size: 300 gives 287 and 40 gives 27.
  std::vector<std::uint8_t> bad_health(300, 0x33);
  bad_health[0] = 5;
  sent.push_back(bad_health);
  sent.push_back({0x00, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12});  // invalid opcode
  sent.push_back({4, 1, 2});                                      // too small
  sent.push_back(std::vector<std::uint8_t>(40, 0x06));            // Sdl of the wrong size
  std::vector<std::uint8_t> dsp(kDspDatagramSize);
  encode_dsp_datagram(dsp_with_ramp(5), 1, dsp.data());
  sent.push_back(dsp);
  // Each datagram is mirrored once, unchanged and in sending order, whether or not it parses. The
  // loop below waits up to 5 s for each one.
  for (const auto& d : sent) send_bytes(d);

  std::vector<std::uint8_t> buffer(4096);
  for (std::size_t i = 0; i < sent.size(); ++i) {
    pollfd p{listener->native_handle(), POLLIN, 0};
    ASSERT_EQ(poll(&p, 1, 5000), 1) << "mirror datagram " << i;
    auto n = listener->receive_into(buffer);
    ASSERT_TRUE(n.ok());
    EXPECT_EQ(std::vector<std::uint8_t>(buffer.begin(), buffer.begin() + static_cast<long>(*n)), sent[i]);
  }
  ASSERT_TRUE(wait_until([&] { return warnings().size() == 4; }));
  EXPECT_EQ(warnings(), (Lines{"Failed to parse packet: Payload size mismatch for Health: expected 264 bytes, got 287",
                               "Failed to parse packet: Invalid opcode: 0x00",
                               "Failed to parse packet: Packet too small: expected at least 13 bytes, got 3",
                               "Failed to parse packet: Payload size mismatch for Sdl: expected 9 bytes, got 27"}));
  // The valid DSP adds no warning, so four lines and four unparsed packets match the four bad
  // datagrams.
  EXPECT_EQ(report().unparsed, 4u);
}

TEST_F(ReceiverFixture, OtherOpcodesAreSkippedSilently) {
  ReceiverConfig config;
  config.batch_size = 2;
  start(config);
  // Opcodes 1 to 3 and a 22-byte Sdl are neither warned about nor counted as unparsed. A 22-byte
  // Sdl has a 9-byte payload, the size the parser expects. Only the two DSPs reach the batch.
  for (std::uint8_t opcode : {1, 2, 3}) {
    std::vector<std::uint8_t> d(100, 0);
    d[0] = opcode;
    send_bytes(d);
  }
  std::vector<std::uint8_t> sdl(22, 0);
  sdl[0] = 6;
  send_bytes(sdl);
  send_dsp(1, 1);
  send_dsp(2, 2);
  const auto batch = next_batch();
  ASSERT_TRUE(batch.has_value());
  EXPECT_EQ(kinds(*batch), "DD");
  EXPECT_TRUE(warnings().empty());
  EXPECT_EQ(report().unparsed, 0u);
}

// ---- timestamps ----

TEST_F(ReceiverFixture, MessagesCarryTheReceiveTime) {
  ReceiverConfig config;
  config.batch_size = 2;
  start(config);
  // Each receive time must lie between two clock readings taken before the first send and after
  // the last batch.
  Timestamp before;
  before.set_from_systemtime(std::chrono::system_clock::now());
  send_dsp(1, 1);
  send_dsp(2, 2);
  send_heartbeat(1);
  std::vector<DspMessage> stamped;
  for (int i = 0; i < 2; ++i) {
    const auto batch = next_batch();
    ASSERT_TRUE(batch.has_value());
    for (const auto& m : *batch) {
      if (const auto* d = std::get_if<DspMessage>(&m)) stamped.push_back(*d);
      if (const auto* h = std::get_if<HealthMessage>(&m)) stamped.push_back(h->dsp);
    }
  }
  Timestamp after;
  after.set_from_systemtime(std::chrono::system_clock::now());
  // The batches are "DD" and "HD". stamped[2] is the heartbeat's own message and stamped[3] is the
  // embedded copy that follows it, so those two share one time.
  ASSERT_EQ(stamped.size(), 4u);  // two DSP, the heartbeat's own and its embedded copy
  for (const auto& d : stamped) {
    EXPECT_GE(d.timestamp.count(), before.count());
    EXPECT_LE(d.timestamp.count(), after.count());
  }
  EXPECT_EQ(stamped[2].timestamp, stamped[3].timestamp);
}

TEST_F(ReceiverFixture, UseMsgTimestampKeepsTheSensorsTime) {
  ReceiverConfig config;
  config.batch_size = 2;
  config.use_msg_timestamp = true;
  start(config);
  send_dsp(1, 1);
  send_dsp(2, 2);
  send_heartbeat(1);
  // The sensor timestamp does not depend on the ramp, so one expected value covers both DSPs and
  // both heartbeat messages.
  const DspMessage expected = dsp_with_ramp(0);
  for (int i = 0; i < 2; ++i) {
    const auto batch = next_batch();
    ASSERT_TRUE(batch.has_value());
    for (const auto& m : *batch) {
      const DspMessage& d = is_heartbeat(m) ? std::get<HealthMessage>(m).dsp : std::get<DspMessage>(m);
      EXPECT_EQ(d.timestamp, expected.timestamp);
    }
  }
}

// ---- starting ----

TEST(ReceiverStart, SocketErrorsAreReturnedAndTheReceiverReleased) {
  Runtime runtime(1);
  Runtime::Enter inside(runtime);
  ReceiverConfig config;
  // Port 47099 is below next_port's range. The bad group does not stop create; the error appears
  // only when the task's socket is set up.
  config.multicast = MulticastReceiverConfig::with_interface("0.0.0.0:47099", "not-an-address", "0.0.0.0");
  auto created = PeltraReceiver::create(config, true);
  ASSERT_TRUE(created.ok());
  auto [tx, rx] = make_channel<ReceiverBatch>(1);
  // The capture starts after create and before the task starts, so the first captured receiver
  // line is the shutdown line logged when the failed receiver is released.
  testing::StderrCapture capture;
  auto started = start_receiver_task(std::move(*created), std::move(tx), nullptr, nullptr);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().message(), "invalid IPv4 address syntax");
  // The sending end went with the receiver.
  EXPECT_TRUE(rx.senders_gone());
  const auto lines = capture.records(kReceiverLogTarget);
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines.front(), "INFO PeltraReceiver shutting down");
}

}  // namespace
}  // namespace halvex::peltra
