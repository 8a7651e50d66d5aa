#include "nomvel/agent_runtime/async_notification.hpp"

#include <asio/bind_allocator.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdlib>
#include <new>

namespace nomvel::agent_runtime {

namespace notification_detail {

// The shared part of a wait: what a fire on another thread touches. It outlives the wait object while the wake it
// posted is queued, so that the wake never reaches freed memory.
struct WaitCore : std::enable_shared_from_this<WaitCore> {
  explicit WaitCore(const asio::any_io_executor& executor)
      : timer(executor), io_executor(executor.target<asio::io_context::executor_type>() != nullptr
                                         ? std::optional(*executor.target<asio::io_context::executor_type>())
                                         : std::nullopt) {}

  void fire();

  std::mutex mutex;
  bool fired = false;
  bool suspended = false;  // parked in the timer wait, so a fire must post the cancel that wakes it
  asio::steady_timer timer;
  std::optional<asio::io_context::executor_type> io_executor;
  std::array<Link, NotificationWait::kMaxArms> links;
  std::size_t arms = 0;
  // The one wake a wait ever posts is built here, so a fire on a sender's thread allocates nothing.
  alignas(std::max_align_t) std::byte wake_storage[256];
  bool wake_storage_taken = false;
};

// Hands out the core's wake storage once, and the heap only for an operation that would not fit (a build whose Asio
// operations grew); the storage is given back before the wake runs, as Asio frees an operation before its upcall.
template <class T>
struct WakeAllocator {
  using value_type = T;
  WaitCore* core;
  explicit WakeAllocator(WaitCore* c) : core(c) {}
  template <class U>
  WakeAllocator(const WakeAllocator<U>& other) : core(other.core) {}  // NOLINT: rebinding
  T* allocate(std::size_t n) {
    if (n * sizeof(T) <= sizeof(core->wake_storage) && alignof(T) <= alignof(std::max_align_t) &&
        !core->wake_storage_taken) {
      core->wake_storage_taken = true;
      return reinterpret_cast<T*>(core->wake_storage);
    }
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t) {
    if (reinterpret_cast<std::byte*>(p) == core->wake_storage) {
      core->wake_storage_taken = false;
      return;
    }
    ::operator delete(p);
  }
  template <class U>
  bool operator==(const WakeAllocator<U>& other) const {
    return core == other.core;
  }
};

void WaitCore::fire() {
  const std::lock_guard lock(mutex);
  if (fired) return;
  fired = true;
  if (!suspended) return;  // the waiter sees `fired` when it next looks, before it would park
  // The timer belongs to the waiter's single-threaded executor: it is cancelled there, never from this thread.
  auto wake = [self = shared_from_this()] { self->timer.cancel(); };
  if (io_executor) {
    asio::post(*io_executor, asio::bind_allocator(WakeAllocator<void>(this), std::move(wake)));
  } else {
    asio::post(timer.get_executor(), std::move(wake));
  }
}

}  // namespace notification_detail

using notification_detail::Link;

void AsyncNotification::notify_all() {
  const std::lock_guard lock(mutex_);
  Link* link = head_;
  head_ = nullptr;
  armed_ = 0;
  while (link != nullptr) {
    Link* next = link->next;
    link->linked = false;
    link->prev = link->next = nullptr;
    // Under this mutex the wait cannot be destroyed: its destructor unlinks under the same mutex first.
    link->core->fire();
    link = next;
  }
}

std::size_t AsyncNotification::armed() const {
  const std::lock_guard lock(mutex_);
  return armed_;
}

NotificationWait::NotificationWait(const asio::any_io_executor& executor)
    : core_(std::make_shared<notification_detail::WaitCore>(executor)) {}

NotificationWait::~NotificationWait() {
  for (std::size_t i = 0; i < core_->arms; ++i) {
    Link& link = core_->links[i];
    AsyncNotification& on = *link.owner;
    const std::lock_guard lock(on.mutex_);
    if (!link.linked) continue;  // fired already
    if (link.prev != nullptr) link.prev->next = link.next;
    if (link.next != nullptr) link.next->prev = link.prev;
    if (on.head_ == &link) on.head_ = link.next;
    --on.armed_;
    link.linked = false;
  }
}

void NotificationWait::arm(AsyncNotification& notification) {
  if (core_->arms == kMaxArms) std::abort();  // a wait for more changes than any caller races
  Link& link = core_->links[core_->arms++];
  link.core = core_.get();
  link.owner = &notification;
  const std::lock_guard lock(notification.mutex_);
  link.linked = true;
  link.prev = nullptr;
  link.next = notification.head_;
  if (notification.head_ != nullptr) notification.head_->prev = &link;
  notification.head_ = &link;
  ++notification.armed_;
}

bool NotificationWait::fired() const {
  const std::lock_guard lock(core_->mutex);
  return core_->fired;
}

asio::awaitable<bool> NotificationWait::wait(std::optional<std::chrono::steady_clock::time_point> until) {
  auto core = core_;
  {
    const std::lock_guard lock(core->mutex);
    if (core->fired) co_return true;
    // Set before the timer wait starts: a fire from now on posts the cancel, which runs on this executor only once
    // this coroutine has parked, because the executor runs one handler at a time.
    core->suspended = true;
  }
  core->timer.expires_at(until.value_or(std::chrono::steady_clock::time_point::max()));
  std::error_code ignored;
  co_await core->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  const std::lock_guard lock(core->mutex);
  core->suspended = false;
  co_return core->fired;
}

}  // namespace nomvel::agent_runtime
