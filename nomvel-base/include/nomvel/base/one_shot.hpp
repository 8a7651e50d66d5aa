#pragma once
// One value handed across threads, once. Two forms:
// - a reply slot: the requester keeps the receiver and waits for the answer with a deadline, the sender travels
//   inside the request. Dropping the sender unsent closes the slot, so a request that is refused, evicted or dropped
//   with its queue never leaves its requester waiting; an answer sent after the requester gave up is discarded.
//   A coroutine awaits the same slot without blocking a thread: it polls with a waker, and the answering side wakes
//   the one waker stored last when it answers or is dropped.
// - OneShotSlot: the value goes to a stored callback instead of a waiting thread.

#include <condition_variable>
#include <coroutine>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "nomvel/platform/clock.hpp"

namespace nomvel::base {

using platform::Clock;

enum class ReplyError : std::uint8_t {
  Timeout,  // no answer yet at the deadline; the receiver may wait again
  Closed,   // no answer will come: the sender was dropped unsent, or the answer was already taken
};

// What a poll of a reply slot found when there was no answer to take.
enum class ReplyPoll : std::uint8_t {
  Pending,  // no answer yet; the poll's waker is stored and will be woken once
  Closed,   // no answer will come
};

// Wakes one task that awaits a reply slot. Two wakers of one task name the same `task`, so a task that polls again
// does not replace its own waker; a waker is copied into the slot and woken at most once from there.
class ReplyWaker {
 public:
  ReplyWaker(const void* task, std::function<void()> wake) : task_(task), wake_(std::move(wake)) {}
  bool wakes_same_task(const ReplyWaker& other) const { return task_ == other.task_; }
  void wake() const {
    if (wake_) wake_();
  }

 private:
  const void* task_;
  std::function<void()> wake_;
};

template <class T>
class ReplySender;
template <class T>
class ReplyReceiver;

namespace reply_detail {

template <class T>
struct State {
  explicit State(Clock& clock) : clock(clock) {}
  Clock& clock;
  std::mutex mutex;
  std::condition_variable cv;
  std::optional<T> value;
  bool sender_alive = true;
  bool receiver_alive = true;
  std::optional<ReplyWaker> waker;
};

// The sender's end: the stored waker is taken under the lock and woken after it is released, so a waker that resumes
// its task on this thread finds the slot free.
inline void wake_after(std::optional<ReplyWaker> waker) {
  if (waker) waker->wake();
}

}  // namespace reply_detail

template <class T>
struct ReplyEnds {
  ReplySender<T> sender;
  ReplyReceiver<T> receiver;
};

// A fresh reply slot whose waits are measured on `clock`.
template <class T>
ReplyEnds<T> make_reply(Clock& clock = platform::real_clock()) {
  auto state = std::make_shared<reply_detail::State<T>>(clock);
  return ReplyEnds<T>{ReplySender<T>(state), ReplyReceiver<T>(std::move(state))};
}

template <class T>
class ReplySender {
 public:
  ReplySender(ReplySender&&) noexcept = default;
  ReplySender& operator=(ReplySender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ReplySender(const ReplySender&) = delete;
  ~ReplySender() { close(); }

  // Answers once: true when the value was left for the receiver, false when it was discarded because the receiver
  // is gone or this sender already answered. Either way the sender is spent.
  bool send(T value) {
    if (!state_) return false;
    auto state = std::move(state_);
    bool kept = false;
    std::optional<ReplyWaker> waker;
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (state->receiver_alive) {
        state->value.emplace(std::move(value));
        kept = true;
      }
      waker.swap(state->waker);
    }
    state->cv.notify_all();
    reply_detail::wake_after(std::move(waker));
    return kept;  // a discarded value is destroyed on the way out, without the lock
  }

  // The receiver is gone: an answer would be discarded.
  bool receiver_gone() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend ReplyEnds<T> make_reply<T>(Clock&);
  explicit ReplySender(std::shared_ptr<reply_detail::State<T>> state) : state_(std::move(state)) {}

  void close() {
    if (!state_) return;
    std::optional<ReplyWaker> waker;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
      waker.swap(state_->waker);
    }
    state_->cv.notify_all();
    state_.reset();
    reply_detail::wake_after(std::move(waker));
  }

  std::shared_ptr<reply_detail::State<T>> state_;
};

template <class T>
class ReplyReceiver {
 public:
  ReplyReceiver(ReplyReceiver&&) noexcept = default;
  ReplyReceiver& operator=(ReplyReceiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ReplyReceiver(const ReplyReceiver&) = delete;
  ~ReplyReceiver() {
    if (!state_) return;
    std::optional<T> unread;  // destroyed after the lock is released
    std::optional<ReplyWaker> waker;  // its task is going with this receiver: never woken
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    unread.swap(state_->value);
    waker.swap(state_->waker);
  }

  // The answer, waiting for it until `deadline`. After the answer is taken every later call answers Closed.
  std::expected<T, ReplyError> recv_until(Clock::time_point deadline) {
    auto& s = *state_;
    std::unique_lock lock(s.mutex);
    s.clock.wait_until(lock, s.cv, deadline, [&] { return s.value.has_value() || !s.sender_alive; });
    if (!s.value) return std::unexpected(s.sender_alive ? ReplyError::Timeout : ReplyError::Closed);
    T value = std::move(*s.value);
    s.value.reset();
    return value;
  }

  // The answer if it is there now, without waiting: Timeout while the sender may still answer.
  std::expected<T, ReplyError> try_recv() {
    auto& s = *state_;
    std::lock_guard lock(s.mutex);
    if (!s.value) return std::unexpected(s.sender_alive ? ReplyError::Timeout : ReplyError::Closed);
    T value = std::move(*s.value);
    s.value.reset();
    return value;
  }

  // The answer if it is there now; otherwise Closed, or Pending with `waker` kept to be woken when the sender answers
  // or is dropped. A waker of the task already stored stays; one of another task replaces it, and the replaced one
  // is released after the lock.
  std::expected<T, ReplyPoll> poll(const ReplyWaker& waker) {
    auto& s = *state_;
    std::optional<ReplyWaker> replaced;
    std::unique_lock lock(s.mutex);
    if (s.value) {
      T value = std::move(*s.value);
      s.value.reset();
      return value;
    }
    if (!s.sender_alive) return std::unexpected(ReplyPoll::Closed);
    if (!s.waker || !s.waker->wakes_same_task(waker)) {
      replaced.swap(s.waker);
      s.waker.emplace(waker);
    }
    lock.unlock();
    return std::unexpected(ReplyPoll::Pending);
  }

  // Awaits the answer in a coroutine, which the answering side resumes on its own thread; the result is the answer
  // or Closed, never Pending.
  class Awaiter {
   public:
    explicit Awaiter(ReplyReceiver& receiver) : receiver_(receiver) {}
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> awaiting) {
      auto found = receiver_.poll(ReplyWaker(awaiting.address(), [awaiting] { awaiting.resume(); }));
      if (!found && found.error() == ReplyPoll::Pending) return true;  // this frame may already be resuming
      result_.emplace(std::move(found));
      return false;
    }
    std::expected<T, ReplyPoll> await_resume() {
      if (result_) return std::move(*result_);
      auto woken = receiver_.try_recv();
      if (woken) return std::move(*woken);
      return std::unexpected(ReplyPoll::Closed);
    }

   private:
    ReplyReceiver& receiver_;
    std::optional<std::expected<T, ReplyPoll>> result_;
  };
  Awaiter operator co_await() & { return Awaiter(*this); }

 private:
  friend ReplyEnds<T> make_reply<T>(Clock&);
  explicit ReplyReceiver(std::shared_ptr<reply_detail::State<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<reply_detail::State<T>> state_;
};

// A slot shared between threads that hands one value to one stored receiver. Whoever delivers first takes the
// receiver out under the lock and calls it after the lock is released, so a receiver may itself touch the slot; every
// later delivery finds the slot empty and its value is dropped.
template <class T>
class OneShotSlot {
 public:
  using Receiver = std::move_only_function<void(T)>;

  explicit OneShotSlot(Receiver receiver) : receiver_(std::move(receiver)) {}
  OneShotSlot(const OneShotSlot&) = delete;
  OneShotSlot& operator=(const OneShotSlot&) = delete;

  // True when this call reached the receiver.
  bool deliver(T value) {
    Receiver receiver;
    {
      std::lock_guard lock(mutex_);
      receiver = std::exchange(receiver_, nullptr);
    }
    if (!receiver) return false;
    receiver(std::move(value));
    return true;
  }

  bool waiting() const {
    std::lock_guard lock(mutex_);
    return static_cast<bool>(receiver_);
  }

 private:
  mutable std::mutex mutex_;
  Receiver receiver_;
};

}  // namespace nomvel::base
