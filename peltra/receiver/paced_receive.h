// The read side of every task that takes a busy stream (the sensor receive
// task, the capture): batches of datagrams with their kernel receive times,
// read after the pauses the ReceivePacer asks for.
#pragma once

#include <cstddef>
#include <optional>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include "core/error.h"
#include "peltra/receiver/receive_pacer.h"
#include "udp/datagram_batch.h"
#include "udp/udp_receiver.h"

namespace halvex::peltra {

// Receive slots for datagrams of up to `slot_size` bytes: enough to drain
// bursts in one system call, bounded in memory.
std::size_t receive_slots(std::size_t slot_size) noexcept;

class PacedReceive {
 public:
  // Turns on the socket's kernel receive timestamps. Without them a datagram
  // can only be stamped after its system call, and then reads never pause (a
  // pause would shift those times).
  PacedReceive(const UdpReceiver& socket, const asio::any_io_executor& executor);

  bool kernel_timestamps() const noexcept { return kernel_timestamps_; }

  // After a read that emptied the socket, pauses while a few datagrams
  // arrive or waits for the next one; then reads what the socket holds into
  // `batch`. A pause is not disturbed by arrivals.
  asio::awaitable<Result<std::size_t>> next(DatagramBatch& batch);

 private:
  const UdpReceiver& socket_;
  const bool kernel_timestamps_;
  ReceivePacer pacer_;
  asio::steady_timer pause_;
  bool emptied_ = false;  // the last read left the socket empty
  std::optional<ReceivePacer::Clock::duration> next_pause_;
};

}  // namespace halvex::peltra
