/*
 * Runs an event loop by hand against a manual clock, so that timers take no real time. Closures
 * and timers wait in a queue stamped with the clock's time, and when nothing is due the running
 * methods move the clock straight to the next timer. A quit code stays set until run() takes it,
 * and until then keeps the other looping methods from running closures.
 */
#include "nomvel/platform/manual_loop.hpp"

#include <vector>

namespace nomvel::platform {

ManualLoop::ManualLoop(ManualClock& clock) : clock_(clock), owner_(std::this_thread::get_id()) {}

ManualLoop::~ManualLoop() { close(); }

bool ManualLoop::post(LoopClosure closure) { return queue_.post(clock_.now(), std::move(closure)); }

bool ManualLoop::post_with_own_quota(LoopClosure closure) {
  return queue_.post(clock_.now(), std::move(closure), true);
}

LoopTimerId ManualLoop::start_timer(std::chrono::milliseconds delay, LoopClosure closure) {
  return queue_.start_timer(clock_.now() + std::max(delay, std::chrono::milliseconds(0)), std::move(closure));
}

bool ManualLoop::cancel_timer(LoopTimerId timer) { return queue_.cancel_timer(timer); }

bool ManualLoop::run_one() {
  LoopClosure next = queue_.take(clock_.now());
  if (!next) return false;
  next();
  return true;
}

std::optional<Clock::time_point> ManualLoop::next_timer_due() const { return queue_.next_due(); }

bool ManualLoop::run_until(WaitCondition ready, Clock::time_point deadline) {
  for (;;) {
    // Asked before the quit check, so a condition already met counts even after a quit.
    if (ready()) return true;
    if (quit_) return false;
    if (run_one()) continue;
    const auto due = next_timer_due();
    // With the deadline 100 ms away, a timer at 40 moves the clock to 40 and runs on the next
    // round; one at 150 is left, the clock goes to 100 and `ready` is asked a last time.
    if (due && *due <= deadline) {
      if (*due > clock_.now()) clock_.advance(*due - clock_.now());
      continue;
    }
    if (deadline != Clock::time_point::max() && deadline > clock_.now()) clock_.advance(deadline - clock_.now());
    return ready();
  }
}

void ManualLoop::post_quit(int exit_code) {
  // The first code wins; later ones are dropped until run() has taken it.
  if (!quit_) quit_ = exit_code;
}

int ManualLoop::run() {
  for (;;) {
    if (quit_) {
      const int code = *quit_;
      quit_.reset();
      return code;
    }
    if (run_one()) continue;
    const auto due = next_timer_due();
    if (!due) return kIdleWithoutQuit;
    if (*due > clock_.now()) clock_.advance(*due - clock_.now());
  }
}

std::size_t ManualLoop::run_until_idle() {
  std::size_t ran = 0;
  while (!quit_ && run_one()) ++ran;
  return ran;
}

void ManualLoop::advance(std::chrono::milliseconds duration) {
  // Taken before anything runs, so closures that move the clock themselves do not lengthen the
  // span.
  const Clock::time_point end = clock_.now() + duration;
  run_until_idle();
  for (;;) {
    const auto due = next_timer_due();
    if (!due || *due > end || quit_) break;
    if (*due > clock_.now()) clock_.advance(*due - clock_.now());
    run_until_idle();
  }
  if (end > clock_.now()) clock_.advance(end - clock_.now());
  run_until_idle();
}

std::size_t ManualLoop::pending_posts() const { return queue_.posts(); }

std::size_t ManualLoop::pending_timers() const { return queue_.timers(); }

void ManualLoop::close() { queue_.close(); }

}  // namespace nomvel::platform
