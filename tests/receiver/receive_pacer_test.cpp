// When the receive task pauses after emptying its socket, and for how long.
#include "peltra/receiver/receive_pacer.h"

#include <chrono>

#include <gtest/gtest.h>

namespace halvex::peltra {
namespace {

using namespace std::chrono_literals;
using Clock = ReceivePacer::Clock;

// Feeds a steady stream: every `period` one read that takes `per_read`
// datagrams and empties the socket. Returns the pause after the last read.
std::optional<Clock::duration> steady_stream(ReceivePacer& pacer, std::size_t per_read, Clock::duration period,
                                             int reads) {
  Clock::time_point now{};
  std::optional<Clock::duration> pause;
  for (int i = 0; i < reads; ++i) {
    now += period;
    pause = pacer.after_read(per_read, true, now);
  }
  return pause;
}

TEST(ReceivePacer, PausesUntilAboutABatchIsDueOnlyForBusyStreams) {
  struct Case {
    const char* stream;
    std::size_t per_read;
    Clock::duration period;
    std::optional<Clock::duration> pause;  // expected, within 1%
  };
  constexpr auto ramp = 16384ns;  // the sensor's datagram period
  constexpr auto per_wake = static_cast<long>(ReceivePacer::kDatagramsPerWake);
  const Case cases[] = {
      // The sensor's rate, read a few datagrams at a time: pause until a
      // wake's worth is due.
      {"sensor rate", 3, 3 * ramp, per_wake * ramp},
      {"sensor rate, one per read", 1, ramp, per_wake * ramp},
      {"four times the rate", 4, ramp, per_wake * ramp / 4},
      // Too slow to gather a wake's worth within the longest pause: wait
      // for readiness.
      {"heartbeats only", 1, 6ms, std::nullopt},
      {"just too slow", 1, ReceivePacer::kLongestPause / per_wake * 5 / 4, std::nullopt},
      // So fast that a pause would be shorter than a timer can keep.
      {"far beyond the loopback", 64, 10us, std::nullopt},
  };
  for (const Case& c : cases) {
    ReceivePacer pacer;
    const auto pause = steady_stream(pacer, c.per_read, c.period, 50);
    ASSERT_EQ(pause.has_value(), c.pause.has_value()) << c.stream;
    if (pause) {
      EXPECT_NEAR(static_cast<double>(pause->count()), static_cast<double>(c.pause->count()),
                  0.01 * static_cast<double>(c.pause->count()))
          << c.stream;
    }
  }
}

TEST(ReceivePacer, NeverPausesWhileDataIsStillQueuedOrBeforeARateIsKnown) {
  ReceivePacer pacer;
  const Clock::time_point t0{};
  EXPECT_FALSE(pacer.after_read(3, true, t0));           // first emptying read: no cycle measured yet
  EXPECT_FALSE(pacer.after_read(64, false, t0 + 10us));  // a full read: more is queued
  EXPECT_FALSE(pacer.after_read(64, false, t0 + 20us));
  // The cycle's 131 datagrams over 500 us: 262k/s.
  const auto pause = pacer.after_read(3, true, t0 + 500us);
  ASSERT_TRUE(pause);
  const double micros = std::chrono::duration<double, std::micro>(*pause).count();
  EXPECT_NEAR(micros, 500.0 * ReceivePacer::kDatagramsPerWake / 131, 0.5);
}

TEST(ReceivePacer, AStreamThatStopsEndsThePauses) {
  ReceivePacer pacer;
  ASSERT_TRUE(steady_stream(pacer, 3, 49152ns, 50));
  // Nothing for a second, then a trickle: the estimate falls below the
  // pausing range within a few cycles.
  Clock::time_point now = Clock::time_point{} + 50 * 49152ns + 1s;
  std::optional<Clock::duration> pause = pacer.after_read(1, true, now);
  for (int i = 0; i < 5; ++i) pause = pacer.after_read(1, true, now += 10ms);
  EXPECT_FALSE(pause);
}

}  // namespace
}  // namespace halvex::peltra
