// Receiver configuration defaults and validation.
#include <cstdint>

#include <gtest/gtest.h>

#include "peltra/receiver/peltra_receiver.h"

namespace halvex::peltra {
namespace {

TEST(ReceiverConfig, Defaults) {
  const ReceiverConfig c = ReceiverConfig::defaults();
  // The defaults are a multicast bind on port 5678 with the group and interface set as checked
  // below.
  EXPECT_EQ(c.multicast.bind_addr, "0.0.0.0:5678");
  EXPECT_EQ(c.multicast.group_addr, "224.0.0.0");
  EXPECT_EQ(c.multicast.interface_addr, "0.0.0.0");
  EXPECT_EQ(c.batch_size, 32u);
  EXPECT_EQ(c.recv_buffer_size, 4096u);
  EXPECT_EQ(c.channel_capacity, 10u);
  EXPECT_FALSE(c.use_msg_timestamp);
  EXPECT_FALSE(c.peaks_per_frame.has_value());
  EXPECT_TRUE(c.validate().ok());
}

TEST(ReceiverConfig, ValidationGivesTheFirstBrokenRule) {
  struct Case {
    std::size_t batch_size, recv_buffer_size, channel_capacity;
    const char* error;  // null: valid
  };
  // Rules are checked in order: batch_size, then recv_buffer_size, then channel_capacity. That is
  // why {0, 0, 0} reports batch_size and {32, 0, 0} reports recv_buffer_size.
  const Case cases[] = {
      {2, 277, 1, nullptr},
      {1, 4096, 10, "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 1"},
      {0, 0, 0, "batch_size must be at least 2 (to hold a heartbeat + its embedded peaks), got 0"},
      {32, 276, 10, "recv_buffer_size must be at least 277 bytes, got 276"},
      {32, 0, 0, "recv_buffer_size must be at least 277 bytes, got 0"},
      {32, 4096, 0, "channel_capacity must be at least 1 (a channel of capacity zero cannot be created), got 0"},
      // Upper bounds: the largest values that work pass, one more fails.
      {65536, 65536, 16, nullptr},
      {2, 277, 524288, nullptr},
      {65537, 4096, 10, "batch_size must be at most 65536 (the ramps of a frame and its heartbeat), got 65537"},
      {100000000, 4096, 10, "batch_size must be at most 65536 (the ramps of a frame and its heartbeat), got 100000000"},
      {32, 65537, 10, "recv_buffer_size must be at most 65536 bytes (the largest UDP datagram), got 65537"},
      {65536, 4096, 17,
       "channel_capacity must be at most 16 batches of 65536 messages (a full channel may hold 1048576 messages), "
       "got 17"},
      {2, 4096, 524289,
       "channel_capacity must be at most 524288 batches of 2 messages (a full channel may hold 1048576 messages), "
       "got 524289"},
      {32, 4096, SIZE_MAX,
       "channel_capacity must be at most 32768 batches of 32 messages (a full channel may hold 1048576 messages), "
       "got 18446744073709551615"},
  };
  for (const auto& c : cases) {
    ReceiverConfig config;
    config.batch_size = c.batch_size;
    config.recv_buffer_size = c.recv_buffer_size;
    config.channel_capacity = c.channel_capacity;
    const Status valid = config.validate();
    // create is called for every case and must fail with the same message as validate.
    auto created = PeltraReceiver::create(config, false);
    if (c.error == nullptr) {
      EXPECT_TRUE(valid.ok());
      EXPECT_TRUE(created.ok());
      continue;
    }
    ASSERT_FALSE(valid.ok());
    EXPECT_EQ(valid.error().message(), c.error);
    ASSERT_FALSE(created.ok());
    EXPECT_EQ(created.error().message(), c.error);
  }
}

TEST(PeltraReceiver, StartsWithZeroCountersAndNoTask) {
  // The second argument is always passed as a boolean. It is true here and false in the validation
  // cases.
  auto receiver = PeltraReceiver::create(ReceiverConfig{}, true);
  ASSERT_TRUE(receiver.ok());
  // No receive task exists before the receiver is started.
  EXPECT_FALSE(receiver->task().valid());
  EXPECT_TRUE(receiver->eval());
  const auto r = receiver->generate_drops_report();
  EXPECT_EQ(r.dsp_received + r.dsp_dropped + r.dsp_duplicates + r.backpressure_dropped + r.heartbeat_received +
                r.heartbeat_dropped + r.heartbeat_duplicates,
            0u);
  EXPECT_EQ(r.dsp_drop_rate, 0.0f);
}

}  // namespace
}  // namespace halvex::peltra
