// The sink that hands the receive task's full batches to the pipeline's
// channel without waiting: a full channel refuses the batch, a closed one
// tells the task that the pipeline is gone.
#pragma once

#include <utility>

#include "peltra/receiver/datagram_handler.h"
#include "peltra/receiver/receiver_message.h"
#include "runtime/channel.h"

namespace halvex::peltra {

class ChannelSink final : public BatchSink {
 public:
  explicit ChannelSink(ChannelSender<ReceiverBatch>& sender) : sender_(sender) {}

  OfferResult offer(ReceiverBatch& batch) override {
    switch (sender_.try_send(std::move(batch))) {
      case SendResult::Accepted:
        return OfferResult::Accepted;
      case SendResult::Full:
        return OfferResult::Full;
      case SendResult::Closed:
        break;
    }
    return OfferResult::Closed;
  }

 private:
  ChannelSender<ReceiverBatch>& sender_;
};

}  // namespace halvex::peltra
