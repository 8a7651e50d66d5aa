#pragma once
// A notification for coroutines that wakes every waiter present when it fires and keeps no permit: a fire with
// nobody waiting is lost on purpose. A waiter therefore arms its wait first and only then checks the state it waits
// for; a change made after the check fires a notification the wait is already armed on.
//
//   NotificationWait wait(co_await asio::this_coro::executor);
//   wait.arm(mailbox.received);
//   if (condition holds) ...;
//   co_await wait.wait();
//
// One wait may be armed on several notifications and is ready when any of them fired: that is how a coroutine waits
// for the first of several changes. Firing is callable from any thread and allocates nothing; the woken coroutine
// resumes on its own executor, which must be single-threaded. A suspended wait is an Asio timer wait, so a coroutine
// parked on it is destroyed with its io_context like one parked on any timer, and a wait destroyed before it fired
// leaves nothing behind in its notifications.

#include <array>
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>

namespace nomvel::agent_runtime {

class AsyncNotification;

namespace notification_detail {
struct WaitCore;
struct Link {
  WaitCore* core = nullptr;
  AsyncNotification* owner = nullptr;  // set when armed, then fixed
  bool linked = false;                 // under the owner's mutex
  Link* prev = nullptr;
  Link* next = nullptr;
};
}  // namespace notification_detail

class AsyncNotification {
 public:
  AsyncNotification() = default;
  AsyncNotification(const AsyncNotification&) = delete;
  AsyncNotification& operator=(const AsyncNotification&) = delete;
  // Outlives every wait armed on it (both live in the shared records that the waiting coroutine holds).
  ~AsyncNotification() = default;

  // Wakes the waits armed now; a wait armed later does not see this fire.
  void notify_all();
  // How many waits are armed now (for tests that must know a waiter is parked before they fire).
  std::size_t armed() const;

 private:
  friend class NotificationWait;
  mutable std::mutex mutex_;
  notification_detail::Link* head_ = nullptr;
  std::size_t armed_ = 0;
};

class NotificationWait {
 public:
  static constexpr std::size_t kMaxArms = 4;

  explicit NotificationWait(const asio::any_io_executor& executor);
  NotificationWait(const NotificationWait&) = delete;
  NotificationWait& operator=(const NotificationWait&) = delete;
  ~NotificationWait();

  // Arms this wait on `notification` from now on; at most kMaxArms notifications.
  void arm(AsyncNotification& notification);
  // Whether an armed notification has fired.
  bool fired() const;
  // Suspends until an armed notification fired (at once when one already has) or, with `until`, until the steady
  // clock reaches it; true when a notification fired.
  asio::awaitable<bool> wait(std::optional<std::chrono::steady_clock::time_point> until = std::nullopt);

 private:
  std::shared_ptr<notification_detail::WaitCore> core_;
};

}  // namespace nomvel::agent_runtime
