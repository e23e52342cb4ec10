// The receiver's drops report: rates in 32-bit floats and the summary lines.
#include "peltra/receiver/drops_report.h"

#include <cmath>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "log_capture.h"

namespace halvex::peltra {
namespace {

using Lines = std::vector<std::string>;

TEST(DropsReport, RatesFromCounters) {
  ReceiverCounters counters;
  EXPECT_EQ(PeltraReceiverDropsReport::from_counters(counters).dsp_drop_rate, 0.0f);

  // The DSP rate is dropped over received plus dropped: 1/(3+1) = 0.25.
  counters.dsp_received = 3;
  counters.dsp_dropped = 1;
  counters.heartbeat_dropped = 7;  // nothing received: the rate stays 0
  // Backpressure drops get no rate of their own.
  counters.backpressure_dropped = 64;
  const auto report = PeltraReceiverDropsReport::from_counters(counters);
  EXPECT_EQ(report.dsp_received, 3u);
  EXPECT_EQ(report.dsp_dropped, 1u);
  EXPECT_EQ(report.backpressure_dropped, 64u);
  EXPECT_EQ(report.dsp_drop_rate, 0.25f);
  EXPECT_EQ(report.heartbeat_drop_rate, 0.0f);
  EXPECT_EQ(report.heartbeat_dropped, 7u);
}

// The report is built field by field, not from counters.
TEST(DropsReport, SummaryWithoutProblems) {
  PeltraReceiverDropsReport report;
  report.dsp_received = 61035;
  report.heartbeat_received = 150;
  testing::StderrCapture capture;
  report.log_summary();
  // With no drops or duplicates, each category logs a "No …" line, after the two totals and in the
  // fixed order shown.
  EXPECT_EQ(capture.records(kReceiverLogTarget),
            (Lines{"INFO Total received DSP messages: 61035", "INFO Total received Heartbeat messages: 150",
                   "INFO No backpressure drops", "INFO No DSP UDP drops", "INFO No DSP duplicates",
                   "INFO No Heartbeat UDP drops", "INFO No Heartbeat duplicates"}));
}

TEST(DropsReport, SummaryWithEveryProblem) {
  ReceiverCounters counters;
  counters.dsp_received = 2;
  counters.dsp_dropped = 1;
  counters.dsp_duplicates = 4;
  counters.backpressure_dropped = 32;
  counters.heartbeat_received = 999;
  counters.heartbeat_dropped = 1;
  counters.heartbeat_duplicates = 2;
  const auto report = PeltraReceiverDropsReport::from_counters(counters);
  testing::StderrCapture capture;
  report.log_summary();
  EXPECT_EQ(capture.records(kReceiverLogTarget),
            (Lines{"INFO Total received DSP messages: 2", "INFO Total received Heartbeat messages: 999",
                   "WARN Dropped (backpressure): 32",
                   // 1/3 in 32-bit floats, times 100 in 32-bit floats, nine decimals
                   "WARN DSP dropped (UDP): 1 / 3 [33.333335876%]", "WARN DSP duplicates: 4",
                   "WARN Heartbeat dropped (UDP): 1 / 1000 [0.100000001%]", "WARN Heartbeat duplicates: 2"}));
}

}  // namespace
}  // namespace halvex::peltra
