#pragma once
// One value handed across threads, once. Two forms:
// - a reply slot: the requester keeps the receiver and waits for the answer with a deadline, the sender travels
//   inside the request. Dropping the sender unsent closes the slot, so a request that is refused, evicted or dropped
//   with its queue never leaves its requester waiting; an answer sent after the requester gave up is discarded.
// - OneShotSlot: the value goes to a stored callback instead of a waiting thread.

#include <condition_variable>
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
};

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
    {
      std::lock_guard lock(state->mutex);
      state->sender_alive = false;
      if (state->receiver_alive) {
        state->value.emplace(std::move(value));
        kept = true;
      }
    }
    state->cv.notify_all();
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
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_alive = false;
    }
    state_->cv.notify_all();
    state_.reset();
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
    std::lock_guard lock(state_->mutex);
    state_->receiver_alive = false;
    unread.swap(state_->value);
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
