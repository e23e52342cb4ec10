// The paced batched read.
#include "peltra/receiver/paced_receive.h"

#include <algorithm>
#include <utility>

#include <asio/use_awaitable.hpp>

namespace halvex::peltra {

namespace {
constexpr std::size_t kReceiveSlotsBytes = 512 * 1024;
constexpr std::size_t kMaxReceiveSlots = 128;
}  // namespace

std::size_t receive_slots(std::size_t slot_size) noexcept {
  // 1500-byte slots give 524288 / 1500 = 349, clamped to 128. 9000-byte slots give 58. A slot_size
  // of 0 is treated as 1, giving 128.
  return std::clamp<std::size_t>(kReceiveSlotsBytes / std::max<std::size_t>(slot_size, 1), 1, kMaxReceiveSlots);
}

PacedReceive::PacedReceive(const UdpReceiver& socket, const asio::any_io_executor& executor)
    : socket_(socket), kernel_timestamps_(socket.enable_receive_timestamps().ok()), pause_(executor) {}

asio::awaitable<Result<std::size_t>> PacedReceive::next(DatagramBatch& batch) {
  bool wait_first = emptied_;
  // After a drained read with a pause due, sleep and then read whatever arrived without waiting.
  // After a drained read with no pause, wait for the next datagram. After a full batch, read at
  // once.
  if (emptied_ && next_pause_) {
    pause_.expires_after(*next_pause_);
    co_await pause_.async_wait(asio::use_awaitable);
    wait_first = false;
  }
  Result<std::size_t> count = co_await socket_.receive_batch_async(batch, wait_first);
  if (count.ok()) {
    // Fewer datagrams than slots means this read drained the socket.
    emptied_ = batch.size() < batch.capacity();
    next_pause_ = pacer_.after_read(batch.size(), emptied_, ReceivePacer::Clock::now());
    if (!kernel_timestamps_) next_pause_.reset();
  }
  co_return count;
}

}  // namespace halvex::peltra
