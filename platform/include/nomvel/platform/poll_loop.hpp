#pragma once
// The UI loop in real time: closures posted from any thread (an eventfd wakes the loop, with no round trip to the
// window system), one-shot timers on the monotonic clock, and descriptors the loop watches (the X connection). A
// watched source may also hold input already read into a buffer of its own (Xlib's queue): its `buffered` check is
// asked before the loop sleeps, so nothing waits in a buffer while the loop blocks in poll. Under a stream of posts
// and timers the sources are still looked at after every few pieces of work, so that input (the person's, at the X
// connection) never waits for the stream to end.

#include <time.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/loop_queue.hpp"
#include "nomvel/platform/ui_loop.hpp"

namespace nomvel::platform {

class PollLoop final : public UiLoop {
 public:
  struct Source {
    int fd = -1;
    std::function<void()> on_ready;   // the descriptor is readable, hung up or in error
    std::function<bool()> buffered;   // optional: input already read and waiting
  };

  // Answers nothing when the eventfd cannot be made.
  static std::optional<std::unique_ptr<PollLoop>> create();
  ~PollLoop() override;
  PollLoop(const PollLoop&) = delete;
  PollLoop& operator=(const PollLoop&) = delete;

  bool post(LoopClosure closure) override;
  bool post_with_own_quota(LoopClosure closure) override;
  LoopTimerId start_timer(std::chrono::milliseconds delay, LoopClosure closure) override;
  bool cancel_timer(LoopTimerId timer) override;
  bool run_until(WaitCondition ready, Clock::time_point deadline) override;
  void post_quit(int exit_code) override;
  std::optional<int> pending_quit() const override { return quit_; }
  int run() override;
  void close() override;
  Clock& clock() override { return clock_; }
  bool is_loop_thread() const override { return std::this_thread::get_id() == owner_; }

  // Loop thread only. Runs the posted closures, the due timers and the input sources already hold, until none is
  // ready now; never sleeps. Answers how many pieces of work ran.
  std::size_t run_pending();

  // Loop thread only. The source stays watched until removed; ids are never reused.
  std::uint64_t watch(Source source);
  void unwatch(std::uint64_t id);

  // Posted closures not yet run, and all the loop ever accepted.
  std::size_t pending_posts() const { return queue_.posts(); }
  std::uint64_t accepted_posts() const { return accepted_.load(std::memory_order_relaxed); }

  // Pieces of posted or timed work run in a row, or the time they may take, before the sources are looked at again.
  static constexpr std::size_t kWorkBetweenInput = 16;
  static constexpr std::chrono::milliseconds kTimeBetweenInput{10};

 private:
  bool post_counted(LoopClosure closure, bool own_quota);
  explicit PollLoop(File wake);
  // Runs one piece of work that is ready now; false when none was.
  bool run_one();
  // Serves the first source that holds input already; false when none does.
  bool serve_buffered();
  // Serves the sources that hold input already, or that poll finds ready within `limit` (none: no limit); answers
  // whether one was served.
  bool serve_sources(const timespec* limit);
  // Sleeps in poll until a source, a post or the earlier of the next timer and `deadline`.
  void wait(Clock::time_point deadline);

  Clock& clock_;
  File wake_;
  const std::thread::id owner_;
  LoopQueue queue_;
  std::map<std::uint64_t, Source> sources_;
  std::uint64_t next_source_ = 1;
  std::size_t work_since_input_ = 0;
  Clock::time_point input_looked_at_{};
  std::atomic<std::uint64_t> accepted_{0};
  std::optional<int> quit_;
};

}  // namespace nomvel::platform
