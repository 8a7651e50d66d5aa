#pragma once
// The work both UI loops keep: posted closures in the order they were accepted, one-shot timers by due time and
// start order, and the closed state after which posts are refused. Thread-safe; closures run outside its lock.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform {

class LoopQueue {
 public:
  // False once closed: the closure is then destroyed before the call returns, outside the lock.
  bool post(LoopClosure closure);
  LoopTimerId start_timer(Clock::time_point due, LoopClosure closure);
  bool cancel_timer(LoopTimerId timer);
  // The first posted closure, or else the first timer due at `now`; empty when neither is there.
  LoopClosure take(Clock::time_point now);
  std::optional<Clock::time_point> next_due() const;
  bool has_posts() const;
  std::size_t posts() const;
  std::size_t timers() const;
  // Refuses later posts and destroys what is queued, outside the lock.
  void close();

 private:
  mutable std::mutex mutex_;
  std::deque<LoopClosure> posts_;
  // Keyed by (due time, start order): timers due together run in the order they were started.
  std::map<std::pair<Clock::time_point, std::uint64_t>, LoopClosure> timers_;
  std::map<std::uint64_t, Clock::time_point> timer_due_;
  std::uint64_t next_timer_ = 1;
  bool closed_ = false;
};

}  // namespace nomvel::platform
