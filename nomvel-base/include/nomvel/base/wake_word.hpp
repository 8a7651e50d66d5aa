#pragma once
// A counter that producers bump and one consumer waits on with a deadline: how an actor's thread sleeps until there
// is work or its next deadline. No wake-up is lost: the consumer reads the word before it looks at the state that
// producers change, and its wait returns at once if the word moved since.
//
//   const auto seen = wake.load();
//   if (nothing to do, looked at under its own lock) wake.wait_until(seen, next_deadline);
//
// A producer changes the state first, then calls wake().

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

#include "nomvel/platform/clock.hpp"

namespace nomvel::base {

using platform::Clock;

class WakeWord {
 public:
  explicit WakeWord(Clock& clock = platform::real_clock()) : clock_(clock) {}
  WakeWord(const WakeWord&) = delete;
  WakeWord& operator=(const WakeWord&) = delete;

  // Bumps the word and wakes every waiter.
  void wake();
  std::uint64_t load() const { return word_.load(); }
  // Waits until the word differs from `seen` or the clock reaches `deadline`; true when it was woken.
  bool wait_until(std::uint64_t seen, Clock::time_point deadline);

 private:
  Clock& clock_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::atomic<std::uint64_t> word_{0};
};

}  // namespace nomvel::base
