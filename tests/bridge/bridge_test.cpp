// The bridge as the pipeline sees it: message streams in, point blocks,
// lost-block notices and frame ends out, with the log lines it writes.
#include "peltra/pipeline/bridge.h"

#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "../dsp/log_capture.h"
#include "peltra/dsp/point_generation.h"
#include "sim/peak_synthesis.h"

namespace halvex::peltra {
namespace {

using sim::DspMessagePair;
using sim::synthesize_ramp_pair;
using sim::SyntheticRampPair;
using sim::SyntheticTarget;

using testing_support::log_records;
using testing_support::stderr_of_logged_child;

DspConfig config_with(std::optional<std::uint16_t> peaks_per_frame) {
  DspConfig config;
  config.peaks_per_frame = peaks_per_frame;
  return config;
}

// Forward table adds +1 m/s to every point, reverse table -1 m/s.
VelocityCorrection plus_minus_one_correction() {
  CoefficientTable forward{}, reverse{};
  for (auto& row : forward) row = {100.0f, 0.0f, 0.0f};
  for (auto& row : reverse) row = {-100.0f, 0.0f, 0.0f};
  return VelocityCorrection::from_tables(forward, reverse, 1.0f);
}

PeltraBridge make_bridge(const DspConfig& config, const VelocityCorrection& vc = VelocityCorrection::disabled()) {
  Result<PeltraBridge> bridge = PeltraBridge::create(config, vc, unit_reflectance_scale(), PointBounds{});
  EXPECT_TRUE(bridge.ok());
  return std::move(bridge).value();
}

HealthMessage heartbeat(std::uint64_t frame, std::uint8_t mirror_dir = 1) {
  HealthMessage hb;
  hb.frame_count = frame;
  hb.ramps = 400;
  hb.dsp.mirror_dir = mirror_dir;
  return hb;
}

// Ramp `count` of a regular stream: even counts are up-ramps, odd counts
// down-ramps, with a target at 12 m on every channel.
DspMessage ramp(std::uint16_t count, std::uint8_t waveform) {
  SyntheticRampPair pair;
  pair.ramp_count = static_cast<std::uint16_t>(count - (waveform == 1 ? 1 : 0));
  pair.timestamp.set_count(1'700'000'000'123'456'789ull + 16384ull * count);
  pair.mirror_dir = 1;
  for (auto& t : pair.targets) t = SyntheticTarget{12.0, 0.0, 1e6, 768};
  const DspMessagePair msgs = synthesize_ramp_pair(pair);
  DspMessage m = waveform == 1 ? msgs.down : msgs.up;
  m.ramp_count = count;
  m.laser_waveform = waveform;
  return m;
}
DspMessage ramp(std::uint16_t count) { return ramp(count, static_cast<std::uint8_t>(count % 2)); }

// A compact trace of the output: "P<ramp>" per block, "D<count>" per
// RampsDropped, "E<frame>" per EndOfFrame.
std::vector<std::string> describe(const MessageList& out) {
  std::vector<std::string> text;
  out.for_each([&](const PipelineMessage& m) {
    if (const auto* block = std::get_if<PointBlock>(&m)) text.push_back("P" + std::to_string(block->ramp_count));
    if (const auto* dropped = std::get_if<RampsDropped>(&m)) text.push_back("D" + std::to_string(dropped->count));
    if (const auto* end = std::get_if<EndOfFrame>(&m)) text.push_back("E" + std::to_string(end->frame_index));
  });
  return text;
}

// Feeds ramps (or, for negative entries, a heartbeat of frame -entry) as the
// receiver batches them, and collects the whole output trace.
std::vector<std::string> feed(PeltraBridge& bridge, std::initializer_list<long> stream) {
  std::vector<std::string> trace;
  for (const long item : stream) {
    const ReceiverMessage message = item < 0 ? ReceiverMessage(heartbeat(static_cast<std::uint64_t>(-item)))
                                             : ReceiverMessage(ramp(static_cast<std::uint16_t>(item)));
    const MessageList out = bridge.process(message);
    for (std::string& s : describe(out)) trace.push_back(std::move(s));
  }
  return trace;
}

using Trace = std::vector<std::string>;

TEST(Bridge, NothingBeforeTheFirstHeartbeat) {
  PeltraBridge bridge = make_bridge(config_with(400));
  EXPECT_EQ(feed(bridge, {0, 1, 2, 3, 398, 399, 0}), Trace{});
  const PeltraBridgeDropsReport report = bridge.drops_report();
  EXPECT_EQ(report.received_ramps, 0u);
  EXPECT_EQ(report.dropped_ramps, 0u);
  EXPECT_EQ(report.duplicate_ramps, 0u);
  // The up-ramp seen before the heartbeat is not kept for pairing.
  EXPECT_EQ(feed(bridge, {-5, 1, 2, 3}), Trace{"P2"});
}

TEST(Bridge, FirstHeartbeatAnchorsTheFrameIndex) {
  PeltraBridge bridge = make_bridge(config_with(400));
  EXPECT_EQ(bridge.process(heartbeat(7)).size(), 0u);
  EXPECT_EQ(bridge.frame_index(), 7u);
  EXPECT_EQ(feed(bridge, {398, 399, 0, 1}), (Trace{"P398", "E7", "P0"}));
  EXPECT_EQ(bridge.frame_index(), 8u);
  // The low 32 bits of a large frame counter.
  PeltraBridge wide = make_bridge(config_with(400));
  (void)wide.process(heartbeat((std::uint64_t{1} << 32) + 3));
  EXPECT_EQ(wide.frame_index(), 3u);
}

TEST(Bridge, BlocksCarryTheUpRampsStampAndThePairsPoints) {
  PeltraBridge bridge = make_bridge(config_with(400));
  (void)bridge.process(heartbeat(1));
  DspMessage up = ramp(64);
  up.mirror_dir = 0;
  up.timestamp.set_count(1'700'000'001'250'000'000ull);
  const DspMessage down = ramp(65);
  EXPECT_EQ(bridge.process(up).size(), 0u);
  const MessageList out = bridge.process(down);
  ASSERT_EQ(out.size(), 1u);
  const PointBlock& block = std::get<PointBlock>(out[0]);
  EXPECT_EQ(block.ramp_count, 64);
  EXPECT_EQ(block.mirror_dir, 0);
  EXPECT_EQ(block.timestamp_seconds, 1'700'000'001u);
  EXPECT_EQ(block.timestamp_nanoseconds, 250'000'000u);
  const PointArray expected = process_peak_pair(up, down, bridge.params());
  for (std::size_t ch = 0; ch < 8; ++ch) {
    EXPECT_EQ(block.points[ch].range, expected[ch].range);
    EXPECT_EQ(block.points[ch].drop_reason, DspDropReason::Valid);
    EXPECT_NEAR(block.points[ch].range, 12.0f, 1e-3f);
  }
}

TEST(Bridge, FrameEndsAtMaxRampWithoutASecondEndAtRollover) {
  PeltraBridge bridge = make_bridge(config_with(400));
  EXPECT_EQ(feed(bridge, {-3, 396, 397, 398, 399, 0, 1, 2, 3}), (Trace{"P396", "P398", "E3", "P0", "P2"}));
  const PeltraBridgeDropsReport report = bridge.drops_report();
  EXPECT_EQ(report.received_ramps, 7u);  // the first ramp has nothing to count from
  EXPECT_EQ(report.dropped_ramps, 0u);
  EXPECT_EQ(report.duplicate_ramps, 0u);
}

TEST(Bridge, RolloverEndsTheFrameWithoutPeaksPerFrame) {
  PeltraBridge bridge = make_bridge(config_with(std::nullopt));
  EXPECT_EQ(feed(bridge, {-3, 398, 399, 0, 1, 10, 11, 4, 5}), (Trace{"P398", "E3", "P0", "P10", "E4", "P4"}));
  EXPECT_EQ(bridge.drops_report().received_ramps, 0u);  // no ramp accounting at all
  EXPECT_EQ(bridge.drops_report().dropped_ramps, 0u);
}

TEST(Bridge, RolloverEndsTheFrameWhenItsLastRampsAreLost) {
  PeltraBridge bridge = make_bridge(config_with(400));
  // 398/399 lost: ramp 0 ends the frame by rollover and reports the gap.
  EXPECT_EQ(feed(bridge, {-3, 396, 397, 0, 1}), (Trace{"P396", "E3", "D1", "P0"}));
  EXPECT_EQ(bridge.drops_report().dropped_ramps, 2u);
  // Only the up-ramp 398 arrived: its down-ramp is missing, so no end at
  // max ramp; the next frame's first ramp ends it.
  PeltraBridge second = make_bridge(config_with(400));
  EXPECT_EQ(feed(second, {-3, 396, 397, 398, 0, 1}), (Trace{"P396", "E3", "D1", "P0"}));
}

TEST(Bridge, RampGapsBecomeMissingBlocks) {
  const struct {
    const char* name;
    std::uint16_t last;
    std::uint16_t current;
    std::uint64_t dropped;
    Trace trace;  // output of the current ramp
  } cases[] = {
      {"one lost ramp", 10, 12, 1, {"D1"}},
      {"down 1 to up 4", 1, 4, 2, {"D1"}},
      {"up 0 to down 3", 0, 3, 2, {"D2"}},  // and 3 does not pair with 0
      {"up 10 to up 14", 10, 14, 3, {"D2"}},
      {"down 11 to down 15", 11, 15, 3, {"D2"}},
      {"up 10 to down 13", 10, 13, 2, {"D2"}},
      // 399 had no up-ramp to pair with, so only the rollover ends the frame.
      {"down 399 to up 2 across the frame end", 399, 2, 2, {"E1", "D1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeltraBridge bridge = make_bridge(config_with(400));
    (void)bridge.process(heartbeat(1));
    (void)bridge.process(ramp(c.last));
    const MessageList out = bridge.process(ramp(c.current));
    EXPECT_EQ(describe(out), c.trace);
    EXPECT_EQ(bridge.drops_report().dropped_ramps, c.dropped);
    EXPECT_EQ(bridge.drops_report().received_ramps, 1u);
  }
  EXPECT_EQ(missing_blocks(1, 0), 1);
  EXPECT_EQ(missing_blocks(1, 1), 1);
  EXPECT_EQ(missing_blocks(2, 0), 1);
  EXPECT_EQ(missing_blocks(2, 1), 2);
  EXPECT_EQ(missing_blocks(3, 0), 2);
  EXPECT_EQ(missing_blocks(3, 1), 2);
  EXPECT_EQ(missing_blocks(4, 0), 2);
  EXPECT_EQ(missing_blocks(4, 1), 3);
}

TEST(Bridge, DuplicateAndInvalidRampCounts) {
  PeltraBridge bridge = make_bridge(config_with(400));
  EXPECT_EQ(feed(bridge, {-1, 10, 10, 11}), Trace{"P10"});
  EXPECT_EQ(bridge.drops_report().duplicate_ramps, 1u);
  EXPECT_EQ(bridge.drops_report().received_ramps, 1u);
  // A count beyond max_ramp is logged and changes no counter; it still
  // becomes the last ramp and pairs.
  EXPECT_EQ(feed(bridge, {500, 501}), Trace{"P500"});
  const PeltraBridgeDropsReport report = bridge.drops_report();
  EXPECT_EQ(report.received_ramps, 1u);
  EXPECT_EQ(report.dropped_ramps, 0u);
  EXPECT_EQ(report.duplicate_ramps, 1u);
}

TEST(Bridge, UnpairableRamps) {
  struct Case {
    const char* name;
    void (*spoil)(DspMessage& down);
    const char* reason;
  };
  const Case cases[] = {
      {"ramp count", [](DspMessage& d) { d.ramp_count = 13; }, "RampCountMismatch"},
      {"switch setting", [](DspMessage& d) { d.switch_setting = 4; }, "SwitchSettingMismatch"},
      {"beamsteer", [](DspMessage& d) { d.beamsteer = 77; }, "BeamsteerMismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = stderr_of_logged_child("warn", [&] {
      PeltraBridge bridge = make_bridge(config_with(std::nullopt));
      (void)bridge.process(heartbeat(1));
      (void)bridge.process(ramp(10));
      DspMessage down = ramp(11);
      c.spoil(down);
      if (!bridge.process(down).empty()) std::fprintf(stderr, "unexpected output\n");
      // The pending up-ramp is gone: a correct down-ramp now pairs with nothing.
      for (const std::string& s : describe(bridge.process(ramp(11)))) {
        if (s[0] == 'P') std::fprintf(stderr, "paired after clear\n");
      }
    });
    const std::string ramps = c.reason == std::string("RampCountMismatch") ? "10 and 13" : "10 and 11";
    EXPECT_EQ(log_records(log),
              std::vector<std::string>{"WARN  peltra_pipeline::peltra_bridge] Cannot pair peaks: ramps " + ramps +
                                       " due to " + c.reason});
  }
}

TEST(Bridge, DownRampWithoutUpRampIsDroppedSilently) {
  const std::string log = stderr_of_logged_child("warn", [] {
    PeltraBridge bridge = make_bridge(config_with(400));
    if (!describe(bridge.process(heartbeat(1))).empty()) std::fprintf(stderr, "heartbeat output\n");
    if (!bridge.process(ramp(21)).empty()) std::fprintf(stderr, "unexpected output\n");
  });
  EXPECT_EQ(log, "");
}

TEST(Bridge, UnknownWaveformIsReportedButTracked) {
  const std::string log = stderr_of_logged_child("warn", [] {
    PeltraBridge bridge = make_bridge(config_with(400));
    (void)bridge.process(heartbeat(1));
    (void)bridge.process(ramp(10));
    if (!bridge.process(ramp(11, 2)).empty()) std::fprintf(stderr, "unexpected output\n");
    // 11 became the last ramp: 12 follows without a gap ...
    (void)bridge.process(ramp(12));
    if (bridge.drops_report().received_ramps != 2 || bridge.drops_report().dropped_ramps != 0) {
      std::fprintf(stderr, "counters wrong\n");
    }
    // ... and the pending up-ramp 10 was replaced by 12.
    if (describe(bridge.process(ramp(13))) != Trace{"P12"}) std::fprintf(stderr, "pairing wrong\n");
  });
  EXPECT_EQ(log_records(log), std::vector<std::string>{"WARN  peltra_pipeline::peltra_bridge] Received peak - not "
                                                       "identified as valid up or down ramp"});
}

TEST(Bridge, RampCount65535IsDiscarded) {
  const std::string log = stderr_of_logged_child("warn", [] {
    PeltraBridge bridge = make_bridge(config_with(std::nullopt));
    (void)bridge.process(heartbeat(1));
    (void)bridge.process(ramp(10));
    if (!bridge.process(ramp(65535, 1)).empty()) std::fprintf(stderr, "unexpected output\n");
    // last_ramp is still 10 and the up-ramp still pending.
    if (describe(bridge.process(ramp(11))) != Trace{"P10"}) std::fprintf(stderr, "pairing wrong\n");
  });
  const std::vector<std::string> records = log_records(log);
  ASSERT_EQ(records.size(), 1u) << log;
  EXPECT_EQ(records[0].rfind("WARN  peltra_pipeline::peltra_bridge] ", 0), 0u);
  EXPECT_NE(records[0].find("65535"), std::string::npos);
  EXPECT_EQ(records[0].substr(records[0].size() - 21), " - discarding message");
}

TEST(Bridge, DiscardFirstNPeaksInEveryFrame) {
  DspConfig config = config_with(std::nullopt);
  config.discard_first_n_peaks = 4;
  PeltraBridge bridge = make_bridge(config);
  EXPECT_EQ(feed(bridge, {-1, 0, 1, 2, 3, 4, 5, 398, 399, 0, 1, 2, 3, 4, 5}), (Trace{"P4", "P398", "E1", "P4"}));
  const std::string log = stderr_of_logged_child("trace", [] {
    DspConfig c = config_with(std::nullopt);
    c.discard_first_n_peaks = 4;
    PeltraBridge b = make_bridge(c);
    (void)b.process(heartbeat(1));
    for (std::uint16_t r = 0; r < 4; ++r) (void)b.process(ramp(r));
    std::fprintf(stderr, "--\n");
  });
  const std::vector<std::string> before_marker = log_records(log.substr(0, log.find("--")));
  EXPECT_EQ(before_marker,
            (std::vector<std::string>{
                "INFO  peltra_pipeline::peltra_bridge] Received first heartbeat - starting point processing",
                "DEBUG peltra_pipeline::peltra_bridge] Heartbeat: frame=1, ramps=400, total_drops_count=0, "
                "mirror_dir=1"}));  // nothing for ramps 0..3
}

// A duplicated datagram of a frame's last ramp must not let the next
// frame's first ramp end an empty frame.
TEST(Bridge, DuplicateOfTheLastRampDoesNotEndAnEmptyFrame) {
  auto run = [](bool duplicate) {
    PeltraBridge bridge = make_bridge(config_with(400), plus_minus_one_correction());
    std::vector<std::string> trace;
    std::vector<VelocityDirection> directions;
    auto step = [&](const DspMessage& m) {
      for (std::string& s : describe(bridge.process(m))) trace.push_back(std::move(s));
      directions.push_back(bridge.direction());
    };
    (void)bridge.process(heartbeat(20, 1));  // forward
    step(ramp(398));
    step(ramp(399));
    if (duplicate) {
      step(ramp(399));
      directions.pop_back();  // compare the two streams message by message
    }
    step(ramp(0));
    step(ramp(1));
    step(ramp(2));
    step(ramp(3));
    return std::make_tuple(trace, directions, bridge.drops_report(), bridge.frame_index());
  };
  const auto [trace, directions, report, frame] = run(true);
  EXPECT_EQ(trace, (Trace{"P398", "E20", "P0", "P2"}));
  EXPECT_EQ(directions, (std::vector<VelocityDirection>{VelocityDirection::Forward, VelocityDirection::Reverse,
                                                        VelocityDirection::Reverse, VelocityDirection::Reverse,
                                                        VelocityDirection::Reverse, VelocityDirection::Reverse}));
  EXPECT_EQ(frame, 21u);
  EXPECT_EQ(report.duplicate_ramps, 1u);
  EXPECT_EQ(report.dropped_ramps, 0u);

  const auto [plain_trace, plain_directions, plain_report, plain_frame] = run(false);
  EXPECT_EQ(plain_trace, trace);
  EXPECT_EQ(plain_directions, directions);
  EXPECT_EQ(plain_frame, frame);
  EXPECT_EQ(plain_report.duplicate_ramps, 0u);
  EXPECT_EQ(plain_report.received_ramps, report.received_ramps);
}

TEST(Bridge, VelocityDirectionFollowsHeartbeatsAndFlipsAtFrameEnds) {
  PeltraBridge bridge = make_bridge(config_with(4), plus_minus_one_correction());
  EXPECT_EQ(bridge.direction(), VelocityDirection::Forward);
  (void)bridge.process(heartbeat(1, 0));  // mirror_dir 0: reverse
  EXPECT_EQ(bridge.direction(), VelocityDirection::Reverse);

  auto velocity_of_pair = [&](std::uint16_t up) {
    (void)bridge.process(ramp(up));
    const MessageList out = bridge.process(ramp(static_cast<std::uint16_t>(up + 1)));
    return std::get<PointBlock>(out[0]).points[0].radial_vel;
  };
  EXPECT_NEAR(velocity_of_pair(0), -1.0f, 1e-3f);
  EXPECT_NEAR(velocity_of_pair(2), -1.0f, 1e-3f);  // ramp 3 ends the frame: flip
  EXPECT_EQ(bridge.direction(), VelocityDirection::Forward);
  EXPECT_NEAR(velocity_of_pair(0), 1.0f, 1e-3f);
  EXPECT_NEAR(velocity_of_pair(2), 1.0f, 1e-3f);  // second flip: back to the first value
  EXPECT_EQ(bridge.direction(), VelocityDirection::Reverse);

  MessageList out;
  bridge.emit_end_of_frame(out);
  bridge.emit_end_of_frame(out);
  EXPECT_EQ(bridge.direction(), VelocityDirection::Reverse);
  EXPECT_EQ(describe(out), (Trace{"E3", "E4"}));
}

TEST(Bridge, WithoutCorrectionTheDirectionNeverChangesOrLogs) {
  const std::string log = stderr_of_logged_child("trace", [] {
    PeltraBridge bridge = make_bridge(config_with(4));
    (void)bridge.process(heartbeat(1, 0));
    (void)feed(bridge, {0, 1, 2, 3, 0});
    (void)bridge.process(heartbeat(0, 1));  // backwards
    (void)bridge.process(heartbeat(5, 0));  // ahead, other direction
    if (bridge.direction() != VelocityDirection::None) std::fprintf(stderr, "direction changed\n");
  });
  EXPECT_EQ(log.find("direction"), std::string::npos) << log;
}

struct HeartbeatLogCase {
  const char* name;
  std::vector<std::pair<std::uint64_t, std::uint8_t>> heartbeats;  // frame, mirror_dir
  std::vector<std::string> records;                                // Info and above, in order
  std::uint32_t frame_index;
  VelocityDirection direction;
};

TEST(Bridge, HeartbeatResynchronisation) {
  const char* t = "peltra_pipeline::peltra_bridge] ";
  auto info = [&](const std::string& m) { return "INFO  " + (t + m); };
  auto warn = [&](const std::string& m) { return "WARN  " + (t + m); };
  auto debug = [&](const std::string& m) { return "DEBUG " + (t + m); };
  const HeartbeatLogCase cases[] = {
      {"first heartbeat",
       {{7, 1}},
       {info("Received first heartbeat - starting point processing"),
        info("Velocity correction direction initialized on frame 7: forward"),
        debug("Heartbeat: frame=7, ramps=400, total_drops_count=0, mirror_dir=1")},
       7,
       VelocityDirection::Forward},
      {"duplicate heartbeat is ignored, its mirror_dir too",
       {{7, 1}, {7, 0}},
       {info("Received first heartbeat - starting point processing"),
        info("Velocity correction direction initialized on frame 7: forward"),
        debug("Heartbeat: frame=7, ramps=400, total_drops_count=0, mirror_dir=1"),
        warn("Received duplicate heartbeat for frame 7")},
       7,
       VelocityDirection::Forward},
      {"missed heartbeats and a frame index behind",
       {{10, 1}, {13, 1}},
       {info("Received first heartbeat - starting point processing"),
        info("Velocity correction direction initialized on frame 10: forward"),
        debug("Heartbeat: frame=10, ramps=400, total_drops_count=0, mirror_dir=1"),
        warn("Missed 2 heartbeat(s): expected frame 11, got 13"),
        warn("Frame count mismatch in latest heartbeat: Resyncing frame index 10 -> 13"),
        debug("Heartbeat: frame=13, ramps=400, total_drops_count=0, mirror_dir=1")},
       13,
       VelocityDirection::Forward},
      {"backwards",
       {{10, 1}, {4, 0}},
       {info("Received first heartbeat - starting point processing"),
        info("Velocity correction direction initialized on frame 10: forward"),
        debug("Heartbeat: frame=10, ramps=400, total_drops_count=0, mirror_dir=1"),
        warn("Heartbeat went backwards. Resyncing frame_index 10 -> 4"),
        debug("Velocity correction direction resynced on stream reset"),
        debug("Heartbeat: frame=4, ramps=400, total_drops_count=0, mirror_dir=0")},
       4,
       VelocityDirection::Reverse},
  };
  for (const HeartbeatLogCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = stderr_of_logged_child("debug", [&] {
      PeltraBridge bridge = make_bridge(config_with(400), plus_minus_one_correction());
      for (const auto& [frame, mirror] : c.heartbeats) (void)bridge.process(heartbeat(frame, mirror));
      std::fprintf(stderr, "frame_index=%u direction=%s\n", bridge.frame_index(),
                   std::string(to_string(bridge.direction())).c_str());
    });
    std::vector<std::string> records = log_records(log);
    std::vector<std::string> expected = c.records;
    expected.push_back("frame_index=" + std::to_string(c.frame_index) +
                       " direction=" + std::string(to_string(c.direction)));
    // Leave out the release summary.
    records.resize(std::min(records.size(), expected.size()));
    EXPECT_EQ(records, expected);
  }
}

TEST(Bridge, HeartbeatDirectionMismatchResyncs) {
  const std::string log = stderr_of_logged_child("warn", [] {
    PeltraBridge bridge = make_bridge(config_with(4), plus_minus_one_correction());
    (void)bridge.process(heartbeat(10, 1));  // forward
    (void)feed(bridge, {0, 1, 2, 3});        // frame end: reverse, frame 11
    (void)bridge.process(heartbeat(11, 1));  // the sensor says forward
    std::fprintf(stderr, "direction=%s\n", std::string(to_string(bridge.direction())).c_str());
  });
  EXPECT_EQ(log_records(log),
            (std::vector<std::string>{"WARN  peltra_pipeline::peltra_bridge] Velocity correction direction mismatch! "
                                      "Expected reverse, heartbeat says forward. Resyncing.",
                                      "direction=forward"}));
}

TEST(Bridge, HeartbeatsInStepWithTheFramesResyncNothing) {
  const std::string log = stderr_of_logged_child("warn", [] {
    PeltraBridge bridge = make_bridge(config_with(4), plus_minus_one_correction());
    (void)bridge.process(heartbeat(10, 1));
    (void)feed(bridge, {0, 1, 2, 3});  // E10, direction flips to reverse
    (void)bridge.process(heartbeat(11, 0));
    (void)feed(bridge, {0, 1, 2, 3});
    (void)bridge.process(heartbeat(12, 1));
    std::fprintf(stderr, "frame_index=%u\n", bridge.frame_index());
  });
  EXPECT_EQ(log_records(log).front(), "frame_index=12") << log;
}

TEST(Bridge, ReleaseLogsTheDropsSummary) {
  const std::string t = "peltra_pipeline::peltra_bridge] ";
  auto summary_of = [](std::initializer_list<long> stream) {
    const std::string log = stderr_of_logged_child("info", [&] {
      PeltraBridge bridge = make_bridge(config_with(400));
      (void)feed(bridge, stream);
      std::fprintf(stderr, "--\n");
    });
    return log_records(log.substr(log.find("--\n") + 3));
  };
  // 10, 11, 11 (duplicate), 14 (2 dropped), 15, 16: 4 received.
  EXPECT_EQ(summary_of({-1, 10, 11, 11, 14, 15, 16}),
            (std::vector<std::string>{
                "INFO  " + t + "PeltraBridge shutting down", "INFO  " + t + "Total received ramps: 4",
                "WARN  " + t + "Dropped ramps detected: 2 / 6 [33.333335876%]", "WARN  " + t + "Duplicate ramps: 1"}));
  EXPECT_EQ(
      summary_of({-1, 10, 11}),
      (std::vector<std::string>{"INFO  " + t + "PeltraBridge shutting down", "INFO  " + t + "Total received ramps: 1",
                                "INFO  " + t + "No dropped ramps detected", "INFO  " + t + "No duplicate ramps"}));
  // A moved-from bridge has nothing to report.
  const std::string moved = stderr_of_logged_child("info", [] {
    PeltraBridge a = make_bridge(config_with(400));
    PeltraBridge b = std::move(a);
  });
  EXPECT_EQ(log_records(moved).size(), 4u) << moved;
}

TEST(Bridge, CreateReturnsTheConfigurationError) {
  DspConfig config;
  config.elevation_fov_deg = 180.0f;
  const Result<PeltraBridge> bridge =
      PeltraBridge::create(config, VelocityCorrection::disabled(), unit_reflectance_scale(), PointBounds{});
  ASSERT_FALSE(bridge.ok());
  EXPECT_EQ(bridge.error().message(), "Invalid elevation_fov_deg 180. Must be in range (0, 180)");
}

TEST(Bridge, PeaksPerFrameZeroWrapsMaxRamp) {
  // peaks_per_frame 0 gives max_ramp 65535, which no ramp reaches (65535 is
  // discarded): frames end by rollover only, and the accounting sees the
  // rollover as a jump across a counter running to 65535.
  PeltraBridge bridge = make_bridge(config_with(0));
  EXPECT_EQ(feed(bridge, {-1, 398, 399, 0, 1}), (Trace{"P398", "E1", "D32568", "P0"}));
  EXPECT_EQ(bridge.drops_report().dropped_ramps, 65136u);
}

// Whole sensor frames of kFrameRamps ramps, as the receiver hands them over:
// the heartbeat (mirror direction from the frame count's parity, as the
// simulator does) with its embedded ramp 0, then ramps 1 onwards, less what
// the frame loses on the way.
constexpr std::uint16_t kFrameRamps = 8;
enum Loss : unsigned {
  kNoLoss = 0,
  kHeartbeat = 1,            // the heartbeat datagram, and with it ramp 0
  kLastRamp = 2,             // ramp 7
  kLastPair = 4,             // ramps 6 and 7
  kRampsAfterHeartbeat = 8,  // ramps 1 to 7
};
struct SensorFrame {
  std::uint64_t count;
  unsigned loss = kNoLoss;
};

std::vector<ReceiverMessage> sensor_stream(const std::vector<SensorFrame>& frames) {
  std::vector<ReceiverMessage> stream;
  for (const SensorFrame& f : frames) {
    if ((f.loss & kHeartbeat) == 0) {
      stream.emplace_back(heartbeat(f.count, f.count % 2 == 0 ? 1 : 0));
      stream.emplace_back(ramp(0));
    }
    if ((f.loss & kRampsAfterHeartbeat) != 0) continue;
    const int lost = (f.loss & kLastPair) != 0 ? 2 : (f.loss & kLastRamp) != 0 ? 1 : 0;
    for (int r = 1; r < kFrameRamps - lost; ++r) stream.emplace_back(ramp(static_cast<std::uint16_t>(r)));
  }
  return stream;
}

// "E<index><direction>" per end of frame, where the direction is the
// velocity correction the frame's blocks were given: '+' forward (+1 m/s),
// '-' reverse (-1 m/s), '~' both, '0' no block at all.
Trace frame_trace(PeltraBridge& bridge, const std::vector<ReceiverMessage>& stream) {
  Trace trace;
  bool forward = false, reverse = false;
  for (const ReceiverMessage& message : stream) {
    bridge.process(message).for_each([&](const PipelineMessage& m) {
      if (const auto* block = std::get_if<PointBlock>(&m)) {
        (block->points[0].radial_vel > 0 ? forward : reverse) = true;
      } else if (const auto* end = std::get_if<EndOfFrame>(&m)) {
        const char direction = forward && reverse ? '~' : forward ? '+' : reverse ? '-' : '0';
        trace.push_back("E" + std::to_string(end->frame_index) + direction);
        forward = reverse = false;
      }
    });
  }
  return trace;
}

struct FrameEndCase {
  const char* name;
  std::optional<std::uint16_t> peaks_per_frame;
  std::optional<std::uint16_t> discard_first_n_peaks;
  std::vector<SensorFrame> frames;
  Trace trace;
  std::vector<std::string> warnings;  // the bridge's Warn records, in order
};

// A heartbeat opens its frame. When it finds the previous frame still open
// (that frame's last ramps were lost, or frames end by rollover only), its
// frame count and direction belong to the frame after the open one: every
// frame ends once, with its own index, and its blocks carry its own
// mirror direction.
TEST(Bridge, HeartbeatDuringAnOpenFrameAppliesToTheNextFrame) {
  const std::string w = "WARN  peltra_pipeline::peltra_bridge] ";
  const FrameEndCase cases[] = {
      {"last ramp of a frame lost",
       8,
       std::nullopt,
       {{10}, {11, kLastRamp}, {12}, {13}},
       {"E10+", "E11-", "E12+", "E13-"},
       {w + "Ramp drop detected: 6 -> 0 (1 dropped)"}},
      {"last pair of a frame lost",
       8,
       std::nullopt,
       {{10}, {11, kLastPair}, {12}, {13}},
       {"E10+", "E11-", "E12+", "E13-"},
       {w + "Ramp drop detected: 5 -> 0 (2 dropped)"}},
      {"last ramp of every frame lost",
       8,
       std::nullopt,
       {{10, kLastRamp}, {11, kLastRamp}, {12, kLastRamp}, {13}},
       {"E10+", "E11-", "E12+", "E13-"},
       {w + "Ramp drop detected: 6 -> 0 (1 dropped)", w + "Ramp drop detected: 6 -> 0 (1 dropped)",
        w + "Ramp drop detected: 6 -> 0 (1 dropped)"}},
      {"rollover mode, clean stream",
       std::nullopt,
       std::nullopt,
       {{10}, {11}, {12}, {13}},
       {"E10+", "E11-", "E12+"},
       {}},
      {"rollover mode, heartbeat lost",
       std::nullopt,
       std::nullopt,
       {{10}, {11}, {12, kHeartbeat}, {13}, {14}},
       {"E10+", "E11-", "E12+", "E13-"},
       {w + "Missed 1 heartbeat(s): expected frame 12, got 13"}},
      {"rollover mode, the sensor skips a frame: resynchronised where the open frame ends",
       std::nullopt,
       std::nullopt,
       {{10}, {11}, {13}, {14}},
       {"E10+", "E11-", "E13-"},
       {w + "Missed 1 heartbeat(s): expected frame 12, got 13",
        w + "Frame count mismatch in latest heartbeat: Resyncing frame index 12 -> 13",
        w + "Velocity correction direction mismatch! Expected forward, heartbeat says reverse. Resyncing."}},
      {"peaks per frame, heartbeat lost: the frame ended at its last ramp, as before",
       8,
       std::nullopt,
       {{10}, {11}, {12, kHeartbeat}, {13}},
       {"E10+", "E11-", "E12+", "E13-"},
       {w + "Ramp drop detected: 7 -> 1 (1 dropped)", w + "Missed 1 heartbeat(s): expected frame 12, got 13"}},
      {"peaks per frame, the sensor restarts: a backwards heartbeat resynchronises at once",
       8,
       std::nullopt,
       {{10}, {11, kLastRamp}, {12}, {4}, {5}},
       {"E10+", "E11-", "E12+", "E4+", "E5-"},
       {w + "Ramp drop detected: 6 -> 0 (1 dropped)", w + "Heartbeat went backwards. Resyncing frame_index 13 -> 4"}},
      // Ramps 0 and 1 are discarded here, so a frame that loses its other
      // ramps leaves its heartbeat waiting while the frame before stays open.
      {"a newer heartbeat replaces the one waiting",
       8,
       2,
       {{10, kLastRamp}, {11, kRampsAfterHeartbeat}, {12}},
       {"E10+", "E12+"},
       {w + "Frame count mismatch in latest heartbeat: Resyncing frame index 11 -> 12",
        w + "Velocity correction direction mismatch! Expected reverse, heartbeat says forward. Resyncing.",
        w + "Ramp drop detected: 6 -> 2 (3 dropped)"}},
      // Backwards (a sensor restart) resynchronises at once, as always, so the
      // open frame ends with the restarted count; nothing waiting survives it.
      {"a backwards heartbeat drops the one waiting",
       8,
       2,
       {{10, kLastRamp}, {11, kRampsAfterHeartbeat}, {3}, {4}},
       {"E3+", "E4+", "E4+"},
       {w + "Heartbeat went backwards. Resyncing frame_index 10 -> 3", w + "Ramp drop detected: 6 -> 2 (3 dropped)",
        w + "Frame count mismatch in latest heartbeat: Resyncing frame index 5 -> 4",
        w + "Velocity correction direction mismatch! Expected reverse, heartbeat says forward. Resyncing.",
        w + "Ramp drop detected: 7 -> 2 (2 dropped)"}},  // the discarded ramps 0 and 1, as in every frame
  };
  for (const FrameEndCase& c : cases) {
    SCOPED_TRACE(c.name);
    DspConfig config = config_with(c.peaks_per_frame);
    config.discard_first_n_peaks = c.discard_first_n_peaks;
    const std::vector<ReceiverMessage> stream = sensor_stream(c.frames);
    PeltraBridge bridge = make_bridge(config, plus_minus_one_correction());
    EXPECT_EQ(frame_trace(bridge, stream), c.trace);

    const std::string log = stderr_of_logged_child("warn", [&] {
      PeltraBridge logged = make_bridge(config, plus_minus_one_correction());
      (void)frame_trace(logged, stream);
      std::fprintf(stderr, "--\n");
    });
    EXPECT_EQ(log_records(log.substr(0, log.find("--\n"))), c.warnings) << log;
  }
}

// A stream read with the wrong ramps per frame: heartbeats tell where the
// sensor's frames end, so the bridge names the value to use, once, and stays
// quiet about a setting that fits and about a few last ramps lost per frame.
TEST(Bridge, WrongPeaksPerFrameIsReportedWithTheValueToUse) {
  struct Case {
    const char* name;
    std::uint16_t configured;
    std::uint16_t stream;           // ramps per sensor frame
    std::uint16_t lost_at_end = 0;  // last ramps lost in every frame
    std::uint64_t frames = 6;
    bool reported = true;
  };
  const Case cases[] = {
      {"stream has more ramps: every frame splits in two", 16, 48},
      {"stream has fewer ramps", 48, 16},
      {"fewer, and the mismatch is seen only after three frames", 48, 16, 0, 3, false},
      {"fewer, four frames are enough", 48, 16, 0, 4},
      {"the setting fits", 48, 48, 0, 6, false},
      {"the last ramp of every frame lost", 48, 48, 1, 6, false},
      {"the last pair of every frame lost", 48, 48, 2, 6, false},
  };
  const std::string expected_prefix = "WARN  peltra_pipeline::peltra_bridge] Ramps per frame mismatch: ";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string log = stderr_of_logged_child("warn", [&] {
      PeltraBridge bridge = make_bridge(config_with(c.configured));
      for (std::uint64_t frame = 0; frame < c.frames; ++frame) {
        (void)bridge.process(ReceiverMessage(heartbeat(frame + 20)));
        for (std::uint16_t r = 0; r + c.lost_at_end < c.stream; ++r) (void)bridge.process(ReceiverMessage(ramp(r)));
      }
    });
    std::vector<std::string> reports;
    for (const std::string& record : log_records(log))
      if (record.starts_with(expected_prefix)) reports.push_back(record.substr(expected_prefix.size()));
    if (c.reported) {
      EXPECT_EQ(reports, (std::vector<std::string>{fmt::format(
                             "the stream has {} ramps per frame, the configuration {}; set dsp.peaks_per_frame to {}",
                             c.stream, c.configured, c.stream)}))
          << log;
    } else {
      EXPECT_TRUE(reports.empty()) << log;
    }
  }
}

}  // namespace
}  // namespace halvex::peltra
