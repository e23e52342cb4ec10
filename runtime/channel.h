// A bounded multi-producer, single-consumer channel between tasks.
//
//   auto [tx, rx] = halvex::make_channel<Batch>(capacity);
//   switch (tx.try_send(std::move(batch))) { ... }      // never waits
//   while (auto item = co_await rx.receive()) { ... }   // nullopt: closed
//
// Closure works both ways:
//   - when the last ChannelSender is destroyed, the receiver first gets what
//     is still buffered, then receive() yields std::nullopt;
//   - when the ChannelReceiver is destroyed, every later try_send() reports
//     SendResult::Closed (and whatever was buffered is dropped).
// try_send moves from its argument only when the value was accepted, so a
// refused value stays with the caller.
//
// The buffer is allocated once, at creation; sending and receiving allocate
// nothing. Senders may be used from any thread; the receiver belongs to one
// task at a time.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/use_awaitable.hpp>

#include "runtime/wait_set.h"

namespace halvex {

enum class SendResult { Accepted, Full, Closed };

namespace detail {

template <typename T>
struct ChannelCore {
  explicit ChannelCore(std::size_t cap) : capacity(cap), slots(cap) {}

  const std::size_t capacity;
  std::mutex mutex;
  std::vector<std::optional<T>> slots;  // ring buffer
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitSet receivers;

  bool closed_for_receiver() const noexcept { return senders == 0; }
};

}  // namespace detail

template <typename T>
class ChannelSender {
 public:
  explicit ChannelSender(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}

  ChannelSender(const ChannelSender& other) : core_(other.core_) {
    if (core_) {
      std::lock_guard<std::mutex> lock(core_->mutex);
      ++core_->senders;
    }
  }
  ChannelSender(ChannelSender&& other) noexcept = default;
  ChannelSender& operator=(ChannelSender other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ~ChannelSender() { release(); }

  // Offers `value` without waiting. Moves from it only on Accepted.
  SendResult try_send(T&& value) const {
    if (!core_) return SendResult::Closed;
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (!core_->receiver_alive) return SendResult::Closed;
    if (core_->count == core_->capacity) return SendResult::Full;
    core_->slots[(core_->head + core_->count) % core_->capacity].emplace(std::move(value));
    ++core_->count;
    core_->receivers.notify_all();
    return SendResult::Accepted;
  }

  // True once the receiver is gone (or this sender was released).
  bool is_closed() const {
    if (!core_) return true;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return !core_->receiver_alive;
  }

  std::size_t capacity() const { return core_ ? core_->capacity : 0; }

  // Gives up this sending end now instead of at destruction.
  void release() noexcept {
    if (!core_) return;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      if (--core_->senders == 0) core_->receivers.notify_all();
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

template <typename T>
class ChannelReceiver {
 public:
  explicit ChannelReceiver(std::shared_ptr<detail::ChannelCore<T>> core) : core_(std::move(core)) {}
  ChannelReceiver(ChannelReceiver&&) noexcept = default;
  ChannelReceiver& operator=(ChannelReceiver other) noexcept {
    std::swap(core_, other.core_);
    return *this;
  }
  ChannelReceiver(const ChannelReceiver&) = delete;
  ~ChannelReceiver() { close(); }

  // Takes the next value, waiting while the channel is empty. std::nullopt
  // once every sender is gone and the buffer is drained. A cancellation
  // point: cancelling the task interrupts the wait with operation_aborted.
  asio::awaitable<std::optional<T>> receive() {
    auto core = core_;
    if (!core) co_return std::nullopt;
    for (;;) {
      if (auto value = try_receive()) co_return value;
      {
        std::lock_guard<std::mutex> lock(core->mutex);
        if (core->count == 0 && core->closed_for_receiver()) co_return std::nullopt;
      }
      // Built outside the co_await expression: g++ 12 can destroy temporaries
      // of a co_await full-expression twice, and `core` is reference counted.
      auto ready = [c = core.get()] { return c->count > 0 || c->closed_for_receiver(); };
      auto wait = detail::async_wait_until(core, core->mutex, core->receivers, ready, asio::use_awaitable);
      co_await std::move(wait);
    }
  }

  // Takes the next value if one is buffered, without waiting.
  std::optional<T> try_receive() {
    if (!core_) return std::nullopt;
    std::lock_guard<std::mutex> lock(core_->mutex);
    if (core_->count == 0) return std::nullopt;
    std::optional<T>& slot = core_->slots[core_->head];
    std::optional<T> value(std::move(slot));
    slot.reset();
    core_->head = (core_->head + 1) % core_->capacity;
    --core_->count;
    return value;
  }

  // True once every sender is gone (values may still be buffered).
  bool senders_gone() const {
    if (!core_) return true;
    std::lock_guard<std::mutex> lock(core_->mutex);
    return core_->closed_for_receiver();
  }

  // Closes the channel for the senders now and drops what is buffered.
  void close() noexcept {
    if (!core_) return;
    std::vector<std::optional<T>> dropped;
    {
      std::lock_guard<std::mutex> lock(core_->mutex);
      core_->receiver_alive = false;
      // The buffered values are destroyed outside the lock.
      dropped.swap(core_->slots);
      core_->count = 0;
      core_->head = 0;
    }
    core_.reset();
  }

 private:
  std::shared_ptr<detail::ChannelCore<T>> core_;
};

// A channel holding up to `capacity` values (at least 1).
template <typename T>
std::pair<ChannelSender<T>, ChannelReceiver<T>> make_channel(std::size_t capacity) {
  auto core = std::make_shared<detail::ChannelCore<T>>(capacity == 0 ? 1 : capacity);
  return {ChannelSender<T>(core), ChannelReceiver<T>(std::move(core))};
}

}  // namespace halvex
