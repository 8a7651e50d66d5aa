#pragma once
// A bounded channel with many senders and one receiver: the queue in front of every actor. Its capacity is fixed at
// creation, so a producer learns at once that the actor is behind (Full) or gone (Closed) and gets its message back
// to answer or drop; nothing waits unless it names a deadline. Messages arrive in the order the channel accepted
// them.
//
// Lifetime: the receiver sees Closed once every sender is dropped and the queued messages are taken; senders see
// Closed once the receiver is dropped, and the messages still queued are then destroyed (outside the channel's lock,
// so a message may own a reply slot or another channel's sender).

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "nomvel/platform/clock.hpp"

namespace nomvel::base {

using platform::Clock;

enum class ChannelError : std::uint8_t {
  Full,     // no room now
  Closed,   // the other side is gone
  Timeout,  // the deadline passed first
};

// A refused send hands its message back.
template <class T>
struct SendRefused {
  ChannelError error;
  T message;
};

template <class T>
class Sender;
template <class T>
class Receiver;

namespace channel_detail {

template <class T>
class State {
 public:
  State(std::size_t capacity, Clock& clock)
      : clock(clock), capacity(capacity), slots(std::make_unique<std::optional<T>[]>(capacity)) {}

  Clock& clock;
  std::mutex mutex;
  std::condition_variable readable;  // the receiver waits here
  std::condition_variable writable;  // senders with a deadline wait here
  const std::size_t capacity;
  // A ring of `count` messages starting at `head`; released by the receiver when it is dropped.
  std::unique_ptr<std::optional<T>[]> slots;
  std::size_t head = 0;
  std::size_t count = 0;
  std::size_t senders = 1;
  std::size_t senders_waiting = 0;
  bool receiver_alive = true;
  bool receiver_waiting = false;

  // Under the lock, with room and a receiver.
  void push(T&& message) {
    slots[(head + count) % capacity].emplace(std::move(message));
    ++count;
  }
};

}  // namespace channel_detail

template <class T>
struct ChannelEnds {
  Sender<T> sender;
  Receiver<T> receiver;
};

// A channel holding at most `capacity` messages, whose deadlines are measured on `clock`. A capacity of 0 holds
// nothing and is accepted: every send, `send_until` with any deadline included, is refused at once as Full, since no
// room can ever come.
template <class T>
ChannelEnds<T> make_channel(std::size_t capacity, Clock& clock = platform::real_clock()) {
  auto state = std::make_shared<channel_detail::State<T>>(capacity, clock);
  return ChannelEnds<T>{Sender<T>(state), Receiver<T>(std::move(state))};
}

// Copies are further senders; the receiver sees Closed only when the last of them is gone.
template <class T>
class Sender {
 public:
  Sender(const Sender& other) : state_(other.state_) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    ++state_->senders;
  }
  Sender(Sender&& other) noexcept = default;
  Sender& operator=(Sender other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  ~Sender() {
    if (!state_) return;
    bool last = false;
    {
      std::lock_guard lock(state_->mutex);
      last = --state_->senders == 0;
    }
    if (last) state_->readable.notify_all();
  }

  // Queues the message if there is room now.
  std::expected<void, SendRefused<T>> try_send(T message) { return send(std::move(message), std::nullopt); }

  // Queues the message, waiting for room until `deadline`: Timeout when the channel stayed full; Full at once when
  // its capacity is 0.
  std::expected<void, SendRefused<T>> send_until(T message, Clock::time_point deadline) {
    return send(std::move(message), deadline);
  }

  // The receiver is gone: every send will be refused as Closed.
  bool is_closed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->receiver_alive;
  }

 private:
  friend ChannelEnds<T> make_channel<T>(std::size_t, Clock&);
  explicit Sender(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  std::expected<void, SendRefused<T>> send(T message, std::optional<Clock::time_point> deadline) {
    auto& s = *state_;
    bool wake_receiver = false;
    bool wake_sender = false;
    {
      std::unique_lock lock(s.mutex);
      bool waited = false;
      if (deadline && s.receiver_alive && s.count == s.capacity && s.capacity > 0) {
        ++s.senders_waiting;
        s.clock.wait_until(lock, s.writable, *deadline, [&] { return !s.receiver_alive || s.count < s.capacity; });
        --s.senders_waiting;
        waited = true;
      }
      if (!s.receiver_alive) return std::unexpected(SendRefused<T>{ChannelError::Closed, std::move(message)});
      if (s.count == s.capacity) {
        const auto error = deadline && s.capacity > 0 ? ChannelError::Timeout : ChannelError::Full;
        return std::unexpected(SendRefused<T>{error, std::move(message)});
      }
      s.push(std::move(message));
      wake_receiver = s.receiver_waiting;
      // The receiver wakes one waiting sender when the channel stops being full; that sender hands the wake on while
      // room is left, so every waiting sender learns of room as soon as there is some, at one wake per sender rather
      // than one per message taken.
      wake_sender = waited && s.senders_waiting > 0 && s.count < s.capacity;
    }
    if (wake_receiver) s.readable.notify_one();
    if (wake_sender) s.writable.notify_one();
    return {};
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

template <class T>
class Receiver {
 public:
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver other) noexcept {
    std::swap(state_, other.state_);
    return *this;
  }
  Receiver(const Receiver&) = delete;
  ~Receiver() {
    if (!state_) return;
    std::unique_ptr<std::optional<T>[]> left;
    {
      std::lock_guard lock(state_->mutex);
      state_->receiver_alive = false;
      state_->count = 0;
      left = std::move(state_->slots);
    }
    state_->writable.notify_all();
    // `left` goes here, without the lock: a message may close its own reply slot or sender on the way out.
  }

  // The oldest message, waiting for one until `deadline`: Timeout when none came, Closed when every sender is gone
  // and nothing is queued. A deadline already passed takes what is queued without waiting.
  std::expected<T, ChannelError> recv_until(Clock::time_point deadline) {
    auto& s = *state_;
    std::optional<T> message;
    bool wake = false;
    {
      std::unique_lock lock(s.mutex);
      if (s.count == 0 && s.senders > 0) {
        s.receiver_waiting = true;
        s.clock.wait_until(lock, s.readable, deadline, [&] { return s.count > 0 || s.senders == 0; });
        s.receiver_waiting = false;
      }
      if (s.count == 0) return std::unexpected(s.senders == 0 ? ChannelError::Closed : ChannelError::Timeout);
      message = take_oldest(s, wake);
    }
    if (wake) s.writable.notify_one();
    return std::move(*message);
  }

  // The oldest message, waiting without a limit: Closed when every sender is gone and nothing is queued.
  std::expected<T, ChannelError> recv() { return recv_until(Clock::time_point::max()); }

  // The oldest message if one is queued now: Full when none is yet (senders remain), Closed when none will come.
  std::expected<T, ChannelError> try_recv() {
    auto& s = *state_;
    std::optional<T> message;
    bool wake = false;
    {
      std::lock_guard lock(s.mutex);
      if (s.count == 0) return std::unexpected(s.senders == 0 ? ChannelError::Closed : ChannelError::Full);
      message = take_oldest(s, wake);
    }
    if (wake) s.writable.notify_one();
    return std::move(*message);
  }

 private:
  friend ChannelEnds<T> make_channel<T>(std::size_t, Clock&);
  explicit Receiver(std::shared_ptr<channel_detail::State<T>> state) : state_(std::move(state)) {}

  // Under the lock, with a message queued; `wake` tells whether a sender waits for the room this makes.
  static std::optional<T> take_oldest(channel_detail::State<T>& s, bool& wake) {
    wake = s.count == s.capacity && s.senders_waiting > 0;
    std::optional<T> message = std::move(s.slots[s.head]);
    s.slots[s.head].reset();
    s.head = (s.head + 1) % s.capacity;
    --s.count;
    return message;
  }

  std::shared_ptr<channel_detail::State<T>> state_;
};

}  // namespace nomvel::base
