#pragma once
// The work both UI loops keep: posted closures in the order they were accepted (at most kLoopPostBound), one-shot
// timers by due time and start order, and the closed state after which posts are refused. Thread-safe; closures run
// outside its lock.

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

// Closures a loop holds accepted and not yet run: the next post is refused, as a thread's message queue refuses the
// post past its quota. Whoever feeds the loop from another thread at a rate of its own keeps well below it.
inline constexpr std::size_t kLoopPostBound = 10'000;

class LoopQueue {
 public:
  // `at` is the loop's clock at the post. False once closed or while full: the closure is then destroyed before the
  // call returns, outside the lock.
  // `own_quota`: the poster bounds these closures itself (the window system's posted messages, at most
  // kPostedMessageQuota of them), so they neither count against kLoopPostBound nor are refused by it.
  bool post(Clock::time_point at, LoopClosure closure, bool own_quota = false);
  LoopTimerId start_timer(Clock::time_point due, LoopClosure closure);
  bool cancel_timer(LoopTimerId timer);
  // The first posted closure or the first timer due at `now`, whichever came first: a due timer counts as posted at
  // its due time, after the closures posted until then (those posted at that very time too). Empty when neither is
  // there.
  LoopClosure take(Clock::time_point now);
  std::optional<Clock::time_point> next_due() const;
  bool has_posts() const;
  std::size_t posts() const;
  std::size_t timers() const;
  // Refuses later posts and destroys what is queued, outside the lock.
  void close();

 private:
  struct Posted {
    Clock::time_point at;
    LoopClosure closure;
    bool own_quota = false;
  };
  std::size_t counted_posts_ = 0;  // the posts that count against kLoopPostBound
  mutable std::mutex mutex_;
  std::deque<Posted> posts_;
  // Keyed by (due time, start order): timers due together run in the order they were started.
  std::map<std::pair<Clock::time_point, std::uint64_t>, LoopClosure> timers_;
  std::map<std::uint64_t, Clock::time_point> timer_due_;
  std::uint64_t next_timer_ = 1;
  bool closed_ = false;
};

}  // namespace nomvel::platform
