#pragma once
// The UI thread's loop, as the web-view layer and the window stand-ins share it: closures posted from any thread,
// one-shot timers, and a reentrant wait. Completions and events of the web-view layer run on this loop, and callers
// that must wait for one (a script result, a cookie list, a profile deletion) pump it with `run_until` instead of
// blocking the thread, as they would pump a message loop.
//
// Two implementations: the X11 loop (X events, frames from the browser's pipe, posts and timers) and the manual loop
// of the tests (a virtual clock and one queue; nothing happens until the test steps it).

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>

#include "nomvel/platform/clock.hpp"

namespace nomvel::platform {

using LoopClosure = std::move_only_function<void()>;

// Names one timer of one loop; never reused by that loop.
struct LoopTimerId {
  std::uint64_t value = 0;
  friend bool operator==(LoopTimerId, LoopTimerId) = default;
};

class UiLoop {
 public:
  virtual ~UiLoop() = default;

  // Any thread. Queues the closure to run on the loop's thread, after every closure this loop accepted before it.
  // False once the loop is closed, or while it holds kLoopPostBound closures (full, loop_queue.hpp): the closure is
  // then dropped (destroyed before the call returns).
  virtual bool post(LoopClosure closure) = 0;
  // As post, for a poster that bounds what it posts by a quota of its own (the window system's posted messages):
  // those closures are not refused by, nor counted against, kLoopPostBound. A loop without that distinction posts.
  virtual bool post_with_own_quota(LoopClosure closure) { return post(std::move(closure)); }

  // Loop thread only. Runs `closure` once, on the loop, when the loop's clock reaches now + delay (a delay of zero
  // runs it after the closures already posted). Timers due at the same time run in the order they were started. A
  // timer that came due takes its turn as a closure posted at its due time would: before those posted later, so
  // that a stream of posts cannot hold it back.
  virtual LoopTimerId start_timer(std::chrono::milliseconds delay, LoopClosure closure) = 0;
  // Loop thread only. False when the timer already ran or was cancelled.
  virtual bool cancel_timer(LoopTimerId timer) = 0;

  // Loop thread only, reentrant: runs posted closures, due timers and the loop's own sources until `ready()` holds
  // (true), the loop's clock reaches `deadline` (false), or a quit is pending (false). `ready` is checked before the
  // first wait and after each piece of work, and so is the deadline, however much work is waiting.
  // time_point::max() waits without a limit.
  virtual bool run_until(WaitCondition ready, Clock::time_point deadline) = 0;

  // Loop thread only. Asks the outermost `run` to return `exit_code`. The quit stays pending until `run` takes it,
  // so a quit posted inside a nested `run_until` ends that wait and then the outer loop, with this code.
  virtual void post_quit(int exit_code) = 0;
  virtual std::optional<int> pending_quit() const = 0;

  // Loop thread only. Serves the loop until a quit is posted; answers its code and clears it.
  virtual int run() = 0;

  // Closes the loop: later posts answer false, and closures still queued are destroyed without running.
  virtual void close() = 0;

  virtual Clock& clock() = 0;
  virtual bool is_loop_thread() const = 0;
};

}  // namespace nomvel::platform
