#pragma once
// Helpers shared by the actor tests: messages of a test catalogue, direct looks into the mailbox, and a clock that
// tells the test when the timer thread begins a wait and until when.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::test_support {

using namespace std::chrono_literals;

// The test catalogue: kinds whose meaning the shell will give; here only their rule answers matter.
inline constexpr std::uint8_t kPlain = 9;        // not priority, no class, no key
inline constexpr std::uint8_t kUrgent = 1;       // priority, no class, no key
inline constexpr std::uint8_t kKeyedPlain = 36;  // not priority, key kind 2
// A request: not priority, key kind 1, the sender of its reply slot at byte 32.
inline constexpr std::uint8_t kKeyedRequest = 48;
inline constexpr std::size_t kReplyAt = 32;

inline ShellMessage message(std::uint8_t kind, std::uint64_t marker = 0) {
  ShellMessage m(kind);
  m.set_word(112, marker);  // read by no rule: tells copies apart
  return m;
}

inline ShellMessage engine_event(std::uint8_t sub_kind, std::size_t at = 0, std::uint64_t value = 0) {
  ShellMessage m(kShellEngineEvent);
  m.set_byte(16, sub_kind);
  if (at != 0) m.set_word(at, value);
  return m;
}

struct Request {
  ShellMessage message;
  base::ReplyReceiver<int> reply;
};

inline Request request(std::uint8_t kind, platform::Clock& clock) {
  auto [sender, receiver] = base::make_reply<int>(clock);
  ShellMessage m(kind);
  m.attach(kReplyAt, std::move(sender));
  return Request{std::move(m), std::move(receiver)};
}

// Closed when the requester will never get an answer (a sender still held answers Timeout).
inline bool reply_closed(base::ReplyReceiver<int>& reply) {
  auto got = reply.recv_until(platform::Clock::time_point::min());
  return !got && got.error() == base::ReplyError::Closed;
}

inline PushOutcome push(ShellSharedState& state, ShellMessage m) {
  auto pushed = shell_mailbox_push(state, std::move(m));
  return pushed ? PushOutcome::Accepted : pushed.error().outcome;
}

// Queues `count` messages of `kind` past every limit and rule, as a queue that filled up over time.
inline void prefill(ShellSharedState& state, std::uint8_t kind, std::size_t count) {
  state.mailbox.recover([&](ShellMailbox& box, bool) {
    for (std::size_t i = 0; i < count; ++i) box.main.push_back(describe_shell_message(message(kind, i)));
  });
}

inline std::size_t queued(ShellSharedState& state) {
  return state.mailbox.recover([](ShellMailbox& box, bool) { return box.main.size(); });
}

inline std::size_t side_queued(ShellSharedState& state) {
  return state.mailbox.recover([](ShellMailbox& box, bool) { return box.side.size(); });
}

// Outer kind and marker of every queued message, oldest first.
struct Queued {
  std::uint8_t kind;
  std::uint64_t marker;
  bool operator==(const Queued&) const = default;
};
inline std::vector<Queued> queue_of(ShellSharedState& state, bool side = false) {
  return state.mailbox.recover([&](ShellMailbox& box, bool) {
    const ShellQueue& q = side ? box.side : box.main;
    std::vector<Queued> out;
    for (std::size_t i = 0; i < q.size(); ++i) out.push_back({q.at(i).message.kind(), q.at(i).message.word(112)});
    return out;
  });
}

inline std::size_t count_kind(ShellSharedState& state, std::uint8_t kind) {
  return state.mailbox.recover([&](ShellMailbox& box, bool) { return box.main.count_of_kind(kind); });
}

// The manual clock, and a record of every wait that one named thread (the "nomvel-timer" thread unless told) begins
// with its deadline, so that a test knows what that thread is waiting for before it moves time.
class WatchedClock final : public platform::Clock {
 public:
  explicit WatchedClock(platform::ManualClock& manual, std::string watched = "nomvel-timer")
      : manual_(manual), watched_(std::move(watched)) {}

  time_point now() override { return manual_.now(); }
  wall_time_point wall_now() override { return manual_.wall_now(); }
  void sleep_for(std::chrono::milliseconds duration) override { manual_.sleep_for(duration); }
  bool wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline,
                  platform::WaitCondition ready) override {
    if (base::current_thread_name() == watched_) {
      std::lock_guard guard(mutex_);
      timer_waits_.push_back(deadline);
      changed_.notify_all();
    }
    return manual_.wait_until(lock, cv, deadline, ready);
  }

  std::size_t timer_waits() {
    std::lock_guard guard(mutex_);
    return timer_waits_.size();
  }

  // Whether the timer began a wait until `deadline` after its first `mark` waits, within 10 s of real time.
  bool await_timer_wait(std::size_t mark, time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return std::find(timer_waits_.begin() + static_cast<std::ptrdiff_t>(std::min(mark, timer_waits_.size())),
                       timer_waits_.end(), deadline) != timer_waits_.end();
    });
  }

  // Whether the watched thread began `count` waits until `deadline`, within 10 s of real time.
  bool await_waits(time_point deadline, std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, 10s, [&] {
      return static_cast<std::size_t>(std::count(timer_waits_.begin(), timer_waits_.end(), deadline)) >= count;
    });
  }

 private:
  platform::ManualClock& manual_;
  const std::string watched_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<time_point> timer_waits_;
};

}  // namespace nomvel::app::test_support
