/*
 * Keeps a loop's posted closures and timers under one mutex and hands them out one at a time, for
 * the caller to run outside the lock. Posts leave in arrival order; timers are sorted by due time,
 * with a second map from id to due time for cancelling, so both maps must change together.
 */
#include "nomvel/platform/loop_queue.hpp"

namespace nomvel::platform {

bool LoopQueue::post(Clock::time_point at, LoopClosure closure, bool own_quota) {
  {
    std::lock_guard lock(mutex_);
    // Posts with their own quota neither meet the bound nor count towards it.
    if (!closed_ && (own_quota || counted_posts_ < kLoopPostBound)) {
      posts_.push_back(Posted{at, std::move(closure), own_quota});
      if (!own_quota) ++counted_posts_;
      return true;
    }
  }
  closure = nullptr;  // dropped on the caller's thread, outside the lock
  return false;
}

LoopTimerId LoopQueue::start_timer(Clock::time_point due, LoopClosure closure) {
  std::lock_guard lock(mutex_);
  const std::uint64_t id = next_timer_++;
  // A closed queue still gives out a fresh id, for which cancel_timer returns false.
  if (closed_) return LoopTimerId{id};
  // The id in the key keeps timers with equal due times apart and in start order.
  timers_.emplace(std::pair{due, id}, std::move(closure));
  timer_due_.emplace(id, due);
  return LoopTimerId{id};
}

bool LoopQueue::cancel_timer(LoopTimerId timer) {
  LoopClosure cancelled;  // destroyed after the lock is released
  std::lock_guard lock(mutex_);
  const auto found = timer_due_.find(timer.value);
  if (found == timer_due_.end()) return false;
  auto node = timers_.extract(std::pair{found->second, timer.value});
  timer_due_.erase(found);
  cancelled = std::move(node.mapped());
  return true;
}

LoopClosure LoopQueue::take(Clock::time_point now) {
  std::lock_guard lock(mutex_);
  const bool timer_due = !timers_.empty() && timers_.begin()->first.first <= now;
  // The earlier of post and due timer goes first, and a tie goes to the post. At time 12, a post
  // from 10 follows a timer due at 8 but precedes one due at 10.
  if (!posts_.empty() && (!timer_due || posts_.front().at <= timers_.begin()->first.first)) {
    LoopClosure next = std::move(posts_.front().closure);
    if (!posts_.front().own_quota) --counted_posts_;
    posts_.pop_front();
    return next;
  }
  if (timer_due) {
    auto node = timers_.extract(timers_.begin());
    timer_due_.erase(node.key().second);
    return std::move(node.mapped());
  }
  return nullptr;
}

std::optional<Clock::time_point> LoopQueue::next_due() const {
  std::lock_guard lock(mutex_);
  if (timers_.empty()) return std::nullopt;
  return timers_.begin()->first.first;
}

bool LoopQueue::has_posts() const {
  std::lock_guard lock(mutex_);
  return !posts_.empty();
}

std::size_t LoopQueue::posts() const {
  std::lock_guard lock(mutex_);
  return posts_.size();
}

std::size_t LoopQueue::timers() const {
  std::lock_guard lock(mutex_);
  return timers_.size();
}

void LoopQueue::close() {
  // Declared before the lock, so the closures are destroyed after its release and their
  // destructors may call the queue.
  std::deque<Posted> posts;
  std::map<std::pair<Clock::time_point, std::uint64_t>, LoopClosure> timers;
  std::lock_guard lock(mutex_);
  closed_ = true;
  posts.swap(posts_);
  counted_posts_ = 0;
  timers.swap(timers_);
  timer_due_.clear();
}

}  // namespace nomvel::platform
