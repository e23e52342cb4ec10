// Suspended coroutines waiting for a condition that other threads make true.
//
// The building block of Channel and TaskHandle::join: a waiter checks its
// condition under the owner's mutex, and if it does not hold yet, parks itself
// in a WaitSet until a notifier (holding the same mutex) wakes it. A parked
// waiter can be cancelled through its handler's cancellation slot, which is how
// task cancellation reaches a coroutine suspended here.
#pragma once

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/cancellation_type.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>

namespace halvex::detail {

class WaitSet;

// One parked waiter. Completes exactly once, on its handler's executor.
class WaitOpBase {
 public:
  WaitOpBase(const WaitOpBase&) = delete;
  WaitOpBase& operator=(const WaitOpBase&) = delete;

  // Hands `ec` to the waiter's executor; the op deletes itself there.
  virtual void post_completion(std::error_code ec) = 0;

 protected:
  WaitOpBase() = default;
  ~WaitOpBase() = default;

 private:
  friend class WaitSet;
  WaitOpBase* prev_ = nullptr;
  WaitOpBase* next_ = nullptr;
};

// An intrusive list of parked waiters. Every member function must be called
// with the owner's mutex held.
class WaitSet {
 public:
  WaitSet() = default;
  WaitSet(const WaitSet&) = delete;
  WaitSet& operator=(const WaitSet&) = delete;

  bool empty() const noexcept { return head_ == nullptr; }

  void push(WaitOpBase* op) noexcept {
    op->prev_ = tail_;
    op->next_ = nullptr;
    if (tail_ != nullptr)
      tail_->next_ = op;
    else
      head_ = op;
    tail_ = op;
  }

  // Unlinks `op`; false when it is no longer parked here.
  bool remove(WaitOpBase* op) noexcept {
    for (WaitOpBase* p = head_; p != nullptr; p = p->next_) {
      if (p != op) continue;
      (op->prev_ ? op->prev_->next_ : head_) = op->next_;
      (op->next_ ? op->next_->prev_ : tail_) = op->prev_;
      op->prev_ = op->next_ = nullptr;
      return true;
    }
    return false;
  }

  // Wakes every parked waiter with success.
  void notify_all() noexcept {
    WaitOpBase* p = std::exchange(head_, nullptr);
    tail_ = nullptr;
    while (p != nullptr) {
      WaitOpBase* next = p->next_;
      p->prev_ = p->next_ = nullptr;
      p->post_completion(std::error_code());
      p = next;
    }
  }

 private:
  WaitOpBase* head_ = nullptr;
  WaitOpBase* tail_ = nullptr;
};

template <typename Handler>
class WaitOp final : public WaitOpBase {
 public:
  WaitOp(Handler&& handler, std::shared_ptr<void> owner, std::mutex& mutex, WaitSet& set)
      : handler_(std::move(handler)),
        executor_(asio::get_associated_executor(handler_)),
        owner_(std::move(owner)),
        mutex_(mutex),
        set_(set) {}

  // Called once the op is parked (under the mutex): lets a cancellation of the
  // waiting task unpark it and complete it with operation_aborted.
  void connect_cancellation() {
    auto slot = asio::get_associated_cancellation_slot(handler_);
    if (!slot.is_connected()) return;
    slot_ = slot;
    slot.template emplace<Canceller>(this);
  }

  void post_completion(std::error_code ec) override {
    auto ex = executor_;
    asio::post(ex, [this, ec]() mutable {
      if (slot_.is_connected()) slot_.clear();
      Handler handler = std::move(handler_);
      std::shared_ptr<void> owner = std::move(owner_);  // outlives this op
      delete this;
      std::move(handler)(ec);
    });
  }

 private:
  struct Canceller {
    WaitOp* op;
    void operator()(asio::cancellation_type) const {
      // Runs in the waiting task's context, so the op cannot have been
      // deleted yet; it may already be on its way to completion, though.
      std::lock_guard<std::mutex> lock(op->mutex_);
      if (op->set_.remove(op)) op->post_completion(asio::error::operation_aborted);
    }
  };

  Handler handler_;
  asio::associated_executor_t<Handler> executor_;
  asio::cancellation_slot slot_;
  std::shared_ptr<void> owner_;
  std::mutex& mutex_;
  WaitSet& set_;
};

// Waits until `ready()` (evaluated under `mutex`) is true. Completes with
// void(std::error_code): success once a notify found the condition worth
// re-checking (callers loop and re-check), operation_aborted when cancelled.
// `owner` keeps the mutex and the set alive while the waiter is parked.
template <typename Ready, typename Token>
auto async_wait_until(std::shared_ptr<void> owner, std::mutex& mutex, WaitSet& set, Ready ready, Token&& token) {
  return asio::async_initiate<Token, void(std::error_code)>(
      [owner = std::move(owner), &mutex, &set, ready = std::move(ready)](auto handler) mutable {
        using Handler = decltype(handler);
        auto* op = new WaitOp<Handler>(std::move(handler), std::move(owner), mutex, set);
        std::lock_guard<std::mutex> lock(mutex);
        if (ready()) {
          op->post_completion(std::error_code());
          return;
        }
        set.push(op);
        op->connect_cancellation();
      },
      token);
}

}  // namespace halvex::detail
