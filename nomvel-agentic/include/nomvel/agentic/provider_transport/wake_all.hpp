#pragma once
// A notification that wakes every coroutine waiting on it, raised from any thread. A waiter first reads the epoch,
// then looks at the state it waits for, and only then parks with the epoch it read: a notification that came between
// the two bumps the epoch and the wait completes at once, so no wake-up is lost.
//
// A parked wait completes on its own executor. It honours its cancellation slot (the races cancel the branches they
// abandon): a cancelled wait completes with `operation_aborted`; so does every wait still parked when the
// notification goes away.

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/awaitable.hpp>
#include <asio/error.hpp>
#include <asio/execution/outstanding_work.hpp>
#include <asio/post.hpp>
#include <asio/prefer.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <utility>

namespace nomvel::agentic::provider_transport {

class WakeAllNotification {
 public:
  WakeAllNotification() : core_(std::make_shared<Core>()) {}
  ~WakeAllNotification() { core_->abort_all(); }
  WakeAllNotification(const WakeAllNotification&) = delete;
  WakeAllNotification& operator=(const WakeAllNotification&) = delete;

  std::uint64_t epoch() const {
    std::lock_guard lock(core_->mutex);
    return core_->epoch;
  }

  // Bumps the epoch and completes every parked wait.
  void notify_all() { core_->notify_all(); }

  // Completes once the epoch differs from `seen`: at once when it already does.
  template <class Token>
  auto async_wait(std::uint64_t seen, Token&& token) {
    return asio::async_initiate<Token, void(asio::error_code)>(
        [core = core_, seen](auto handler) { core->park(seen, std::move(handler)); }, token);
  }

  // True when woken, false when the wait was cancelled or the notification went away.
  asio::awaitable<bool> wait(std::uint64_t seen);

  // Waits parked now.
  std::size_t parked() const {
    std::lock_guard lock(core_->mutex);
    return core_->waiters.size();
  }

 private:
  using Completion = std::move_only_function<void(asio::error_code)>;
  struct Core : std::enable_shared_from_this<Core> {
    template <class Handler>
    void park(std::uint64_t seen, Handler handler);
    void notify_all();
    void abort_all();
    void cancel(std::uint64_t id);

    mutable std::mutex mutex;
    std::uint64_t epoch = 0;
    std::uint64_t next_id = 0;
    std::map<std::uint64_t, Completion> waiters;
  };

  // Posts the handler's completion to its own executor, keeping that executor's work counted until then; the
  // cancellation slot is let go there, on the waiter's side, before the handler runs.
  template <class Handler>
  static Completion completion_of(Handler handler) {
    auto executor = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    return [handler = std::move(handler), executor = std::move(executor)](asio::error_code error) mutable {
      asio::post(executor, [handler = std::move(handler), error]() mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        if (slot.is_connected()) slot.clear();
        std::move(handler)(error);
      });
    };
  }

  std::shared_ptr<Core> core_;
};

template <class Handler>
void WakeAllNotification::Core::park(std::uint64_t seen, Handler handler) {
  auto slot = asio::get_associated_cancellation_slot(handler);
  Completion complete = completion_of(std::move(handler));
  std::unique_lock lock(mutex);
  if (epoch != seen) {
    lock.unlock();
    complete({});
    return;
  }
  // The slot is filled before the wait can be completed by anyone, so that its clearing comes after.
  const std::uint64_t id = next_id++;
  if (slot.is_connected()) {
    slot.assign([weak = weak_from_this(), id](asio::cancellation_type) {
      if (auto core = weak.lock()) core->cancel(id);
    });
  }
  waiters.emplace(id, std::move(complete));
}

}  // namespace nomvel::agentic::provider_transport
