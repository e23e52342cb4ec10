// The capture task and its runtime.
#include "capture/capture_session.h"

#include <arpa/inet.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "log/log.h"
#include "peltra/receiver/paced_receive.h"
#include "udp/datagram_batch.h"
#include "udp/udp_receiver.h"

namespace halvex::capture {

namespace {

constexpr std::string_view kLogTarget = "halvex_capture";

// Turns a received sender address into an Endpoint in host byte order. Any family other than IPv4
// gives a default-constructed Endpoint, so the record for such a sender carries that value
// instead.
Endpoint endpoint_of(const sockaddr_storage& address) noexcept {
  if (address.ss_family != AF_INET) return {};
  const auto& in = reinterpret_cast<const sockaddr_in&>(address);
  return {ntohl(in.sin_addr.s_addr), ntohs(in.sin_port)};
}

// State owned by the capture task's coroutine frame. The socket is held through a pointer, so
// receive_and_write can keep a reference to it while the context lives in the frame. The outcome
// is shared with the session, which reads it from other threads under its mutex.
struct TaskContext {
  std::unique_ptr<UdpReceiver> socket;
  CaptureWriter writer;
  Endpoint destination;
  std::shared_ptr<CaptureSession::Outcome> outcome;
};

// The first reason wins: once end_reason is set, later calls change nothing. For example, the
// closing "stopped" after a limit or an error is ignored, so the reported cause is whatever ended
// the capture first.
void set_outcome(CaptureSession::Outcome& outcome, std::string reason, bool failed) {
  std::lock_guard lock(outcome.mutex);
  if (outcome.end_reason) return;
  outcome.end_reason = std::move(reason);
  outcome.failed = failed;
}

// Receives and writes until a total limit is reached or a receive or write
// fails; what ended it goes into the outcome.
asio::awaitable<void> receive_and_write(TaskContext& context) {
  const UdpReceiver& socket = *context.socket;
  peltra::PacedReceive reads(socket, co_await asio::this_coro::executor);
  if (!reads.kernel_timestamps())
    HLOG_WARN(kLogTarget, "No kernel receive timestamps: datagrams are stamped after each receive");
  // Each batch slot holds recv_buffer_size bytes. A longer datagram arrives cut to that size and
  // is marked truncated.
  const std::size_t slot_size = context.writer.config().recv_buffer_size;
  DatagramBatch received(peltra::receive_slots(slot_size), slot_size);
  for (;;) {
    Result<std::size_t> count = co_await reads.next(received);
    if (!count) {
      set_outcome(*context.outcome, "Error receiving UDP packet: " + count.error().message(), true);
      co_return;
    }
    // One steady-clock reading per batch. Every datagram in the batch is checked against the
    // limits at the same moment, while each record keeps its own receive time.
    const auto now = CaptureWriter::Clock::now();
    std::optional<CaptureLimit> limit;
    // The loop stops at the first datagram for which write reports a total limit. The rest of that
    // batch is not written.
    for (std::size_t i = 0; i < received.size() && !limit; ++i) {
      const std::span<const std::uint8_t> datagram = received.datagram(i);
      // A cut datagram's real length is unknown beyond "longer than the slot".
      const std::size_t original = received.truncated(i) ? datagram.size() + 1 : datagram.size();
      auto written = context.writer.write(datagram, original, endpoint_of(received.sender(i)), context.destination,
                                          received.receive_time(i), now);
      if (!written.ok()) {
        set_outcome(*context.outcome, written.error().chain(), true);
        co_return;
      }
      limit = *written;
    }
    // Every batch is flushed, including one that reached a limit, so its records are on disk
    // before the task returns.
    if (Status flushed = context.writer.flush(); !flushed.ok()) {
      set_outcome(*context.outcome, flushed.error().chain(), true);
      co_return;
    }
    if (limit) {
      set_outcome(*context.outcome, std::string(to_string(*limit)), false);
      co_return;
    }
    {
      // The file name is published only after a successful flush, and under the mutex so status()
      // never reads a half-written string.
      std::lock_guard lock(context.outcome->mutex);
      if (context.outcome->current_file != context.writer.current_file().string()) {
        context.outcome->current_file = context.writer.current_file().string();
      }
    }
  }
}

// Ends the capture on time even when no datagram arrives, since write checks the duration only
// when it is called. Without a duration limit it waits on a timer set to the maximum time point,
// so it never finishes by itself.
asio::awaitable<void> duration_watch(const CaptureWriter& writer, std::shared_ptr<CaptureSession::Outcome> outcome) {
  const auto limit = writer.config().max_total_duration;
  if (!limit) {
    // Never finishes by itself.
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return;
  }
  co_await sleep_for(std::chrono::seconds(*limit));
  set_outcome(*outcome, std::string(to_string(CaptureLimit::Duration)), false);
}

asio::awaitable<void> capture_task(TaskContext context) {
  using namespace asio::experimental::awaitable_operators;
  std::exception_ptr failure;
  try {
    // The `||` operator runs both coroutines and cancels the other as soon as one completes. For
    // example, a reached limit in receive_and_write stops duration_watch.
    co_await (receive_and_write(context) || duration_watch(context.writer, context.outcome));
  } catch (...) {
    failure = std::current_exception();
  }
  // A stop request ends the task by cancelling it; anything else that was
  // thrown is a failure of the capture.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (failure && state.cancelled() == asio::cancellation_type::none) {
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      set_outcome(*context.outcome, e.what(), true);
    } catch (...) {
      set_outcome(*context.outcome, "unknown error", true);
    }
  }
  // Stopped, limited or failed: the file is completed in every case.
  set_outcome(*context.outcome, "stopped", false);
  // A failure to close the file overrides any earlier reason. It bypasses set_outcome's first-wins
  // rule, so a lost file is always reported as failed.
  Status finished = context.writer.finish();
  if (!finished.ok()) {
    std::lock_guard lock(context.outcome->mutex);
    context.outcome->end_reason = finished.error().chain();
    context.outcome->failed = true;
  }
  // The socket is closed only after the file is finished, still on the runtime's own task.
  context.socket.reset();
}

}  // namespace

Result<std::unique_ptr<CaptureSession>> CaptureSession::start(CaptureConfig config) {
  if (Status valid = config.validate(); !valid.ok()) return std::move(valid).error();
  std::unique_ptr<CaptureSession> session(new CaptureSession());
  try {
    // Constructing the runtime can throw; the exception becomes an Error here.
    session->runtime_ = std::make_unique<Runtime>(1);
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  Runtime::Enter inside(*session->runtime_);
  // The group first: a group, port or interface that fails leaves no file behind.
  auto socket = UdpReceiver::create(config.multicast);
  if (!socket.ok()) {
    return std::move(socket).error().context(fmt::format("Cannot join {} on interface {} (bind address {})",
                                                         config.multicast.group_addr, config.multicast.interface_addr,
                                                         config.multicast.bind_addr));
  }
  Result<CaptureWriter> writer = CaptureWriter::create(std::move(config), session->counters_);
  if (!writer.ok()) return std::move(writer).error();
  asio::io_context& io = session->runtime_->io_context();
  if (Status converted = socket->convert_to_async(io); !converted) return std::move(converted).error();
  Endpoint destination{};
  // Sets the destination written into every record: the joined group address in host order and the
  // locally bound port. Either field stays zero when no membership exists or the local address
  // lookup fails.
  if (const auto& membership = socket->membership()) destination.address = ntohl(membership->group.s_addr);
  if (auto local = socket->local_address(); local.ok()) destination.port = local->port();
  // Set before the task starts, so status() shows the first file at once.
  session->outcome_->current_file = writer->current_file().string();
  HLOG_INFO(kLogTarget, "Capturing {} into {}", writer->config().multicast.group_addr, session->outcome_->current_file);
  TaskContext context{std::make_unique<UdpReceiver>(std::move(socket).value()), std::move(writer).value(), destination,
                      session->outcome_};
  session->task_ = session->runtime_->spawn_on(io, capture_task(std::move(context)));
  return session;
}

// stop() cancels and waits, so the writer finishes the file before the runtime it runs on is
// destroyed. Its error is discarded here.
CaptureSession::~CaptureSession() {
  (void)stop();
  runtime_.reset();
}

// A task that already ended is neither cancelled nor waited on, so a second call just reads the
// same outcome. A limit or a stop returns success; only an outcome marked failed returns its
// reason.
Status CaptureSession::stop() {
  if (task_.valid() && !task_.finished()) {
    task_.cancel();
    task_.wait();
  }
  std::lock_guard lock(outcome_->mutex);
  if (outcome_->failed && outcome_->end_reason) return Error(*outcome_->end_reason);
  return success();
}

// True when there is no task or the task ended within the timeout.
bool CaptureSession::wait_for(std::chrono::milliseconds timeout) const {
  return !task_.valid() || task_.wait_for(timeout);
}

// Each counter is read on its own with relaxed order, so the values may come from slightly
// different moments. An end reason set while the task is still finishing is shown only once
// running is false.
CaptureStatus CaptureSession::status() const {
  CaptureStatus s;
  s.running = task_.valid() && !task_.finished();
  s.datagrams = counters_->datagrams.load(std::memory_order_relaxed);
  s.bytes = counters_->bytes.load(std::memory_order_relaxed);
  s.truncated = counters_->truncated.load(std::memory_order_relaxed);
  s.sequence_gaps = counters_->sequence_gaps.load(std::memory_order_relaxed);
  s.duplicates = counters_->duplicates.load(std::memory_order_relaxed);
  s.files = counters_->files.load(std::memory_order_relaxed);
  std::lock_guard lock(outcome_->mutex);
  s.current_file = outcome_->current_file;
  if (!s.running && outcome_->end_reason) s.end_reason = *outcome_->end_reason;
  s.failed = outcome_->failed;
  return s;
}

}  // namespace halvex::capture
