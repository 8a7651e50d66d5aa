#pragma once
// The tests' UI loop: a virtual clock (the test's ManualClock, so that everything waiting on that clock sees the same
// time) and one queue. Nothing happens on its own: a test calls `run_until_idle()` or `advance()`. A nested
// `run_until` (code under test pumping the loop while it waits) runs the queue inside and, when nothing is left to
// run now, moves the virtual clock to the next timer, so a wait ends exactly as it would in real time, only at once.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <utility>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/loop_queue.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform {

class ManualLoop final : public UiLoop {
 public:
  // What `run()` answers when nothing is queued, no timer is left and no quit was posted: a real loop would block for
  // ever there.
  static constexpr int kIdleWithoutQuit = -1'000'000;

  explicit ManualLoop(ManualClock& clock);
  ~ManualLoop() override;
  ManualLoop(const ManualLoop&) = delete;
  ManualLoop& operator=(const ManualLoop&) = delete;

  bool post(LoopClosure closure) override;
  bool post_with_own_quota(LoopClosure closure) override;
  LoopTimerId start_timer(std::chrono::milliseconds delay, LoopClosure closure) override;
  bool cancel_timer(LoopTimerId timer) override;
  // With nothing runnable before `deadline`, the virtual clock moves to `deadline` and the wait answers false; a
  // wait without a limit that nothing can end answers false at once instead of hanging the test.
  bool run_until(WaitCondition ready, Clock::time_point deadline) override;
  void post_quit(int exit_code) override;
  std::optional<int> pending_quit() const override { return quit_; }
  int run() override;
  void close() override;
  Clock& clock() override { return clock_; }
  bool is_loop_thread() const override { return std::this_thread::get_id() == owner_; }

  // Runs the posted closures and the timers due now until none is left; time stands still. Answers how many ran.
  std::size_t run_until_idle();
  // Moves the virtual clock forward, running each timer at its own due time and, after each, whatever became
  // runnable; ends at now + duration with the queue idle.
  void advance(std::chrono::milliseconds duration);

  std::size_t pending_posts() const;
  std::size_t pending_timers() const;
  std::optional<Clock::time_point> next_timer_due() const;

 private:
  // Runs one posted closure, or else one due timer; false when neither was there.
  bool run_one();

  ManualClock& clock_;
  const std::thread::id owner_;
  LoopQueue queue_;
  std::optional<int> quit_;
};

}  // namespace nomvel::platform
