#include "nomvel/platform/manual_loop.hpp"

#include <vector>

namespace nomvel::platform {

ManualLoop::ManualLoop(ManualClock& clock) : clock_(clock), owner_(std::this_thread::get_id()) {}

ManualLoop::~ManualLoop() { close(); }

bool ManualLoop::post(LoopClosure closure) {
  {
    std::lock_guard lock(mutex_);
    if (!closed_) {
      posts_.push_back(std::move(closure));
      return true;
    }
  }
  closure = nullptr;  // dropped on the caller's thread, outside the lock
  return false;
}

LoopTimerId ManualLoop::start_timer(std::chrono::milliseconds delay, LoopClosure closure) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_timer_++;
  if (closed_) return LoopTimerId{id};
  const Clock::time_point due = clock_.now() + std::max(delay, std::chrono::milliseconds(0));
  timers_.emplace(std::pair{due, id}, std::move(closure));
  timer_due_.emplace(id, due);
  return LoopTimerId{id};
}

bool ManualLoop::cancel_timer(LoopTimerId timer) {
  LoopClosure cancelled;
  std::lock_guard lock(mutex_);
  const auto found = timer_due_.find(timer.value);
  if (found == timer_due_.end()) return false;
  auto node = timers_.extract(std::pair{found->second, timer.value});
  timer_due_.erase(found);
  cancelled = std::move(node.mapped());
  return true;
}

bool ManualLoop::run_one() {
  LoopClosure next;
  {
    std::lock_guard lock(mutex_);
    if (!posts_.empty()) {
      next = std::move(posts_.front());
      posts_.pop_front();
    } else if (!timers_.empty() && timers_.begin()->first.first <= clock_.now()) {
      auto node = timers_.extract(timers_.begin());
      timer_due_.erase(node.key().second);
      next = std::move(node.mapped());
    } else {
      return false;
    }
  }
  if (next) next();
  return true;
}

std::optional<Clock::time_point> ManualLoop::next_timer_due() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

bool ManualLoop::run_until(WaitCondition ready, Clock::time_point deadline) {
  for (;;) {
    if (ready()) return true;
    if (quit_) return false;
    if (run_one()) continue;
    const auto due = next_timer_due();
    if (due && *due <= deadline) {
      if (*due > clock_.now()) clock_.advance(*due - clock_.now());
      continue;
    }
    if (deadline != Clock::time_point::max() && deadline > clock_.now()) clock_.advance(deadline - clock_.now());
    return ready();
  }
}

void ManualLoop::post_quit(int exit_code) {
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

std::size_t ManualLoop::pending_posts() const {
  std::lock_guard lock(mutex_);
  return posts_.size();
}

std::size_t ManualLoop::pending_timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void ManualLoop::close() {
  std::deque<LoopClosure> posts;
  std::map<std::pair<Clock::time_point, std::uint64_t>, LoopClosure> timers;
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    posts.swap(posts_);
    timers.swap(timers_);
    timer_due_.clear();
  }
}

}  // namespace nomvel::platform
