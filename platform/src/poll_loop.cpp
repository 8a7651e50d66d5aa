/*
 * Runs posted closures, due timers and handlers of watched descriptors on one thread. A post goes
 * into queue_ and then writes to an eventfd, which ends a sleep in ppoll; run_one does a piece of
 * work, and wait sleeps until a descriptor, timer or deadline needs attention. The run functions
 * are built on these. sources_ has no lock, so watch and unwatch belong on the loop's thread.
 */
#include "nomvel/platform/poll_loop.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>

namespace nomvel::platform {

std::optional<std::unique_ptr<PollLoop>> PollLoop::create() {
  const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return std::nullopt;
  return std::unique_ptr<PollLoop>(new PollLoop(File(fd)));
}

PollLoop::PollLoop(File wake) : clock_(real_clock()), wake_(std::move(wake)), owner_(std::this_thread::get_id()) {}

PollLoop::~PollLoop() { close(); }

bool PollLoop::post(LoopClosure closure) { return post_counted(std::move(closure), false); }

bool PollLoop::post_with_own_quota(LoopClosure closure) { return post_counted(std::move(closure), true); }

bool PollLoop::post_counted(LoopClosure closure, bool own_quota) {
  // The closure is queued before the wake is written. In the other order the loop could consume
  // the wake, find no work and sleep with the closure waiting.
  if (!queue_.post(clock_.now(), std::move(closure), own_quota)) return false;
  accepted_.fetch_add(1, std::memory_order_relaxed);
  const std::uint64_t one = 1;
  // A full counter (never in practice) still leaves the descriptor readable, which is all the wake needs.
  [[maybe_unused]] const auto written = ::write(wake_.fd(), &one, sizeof one);
  return true;
}

LoopTimerId PollLoop::start_timer(std::chrono::milliseconds delay, LoopClosure closure) {
  // A negative delay counts as zero. No wake is written, because wait looks up the earliest due
  // time before each sleep.
  return queue_.start_timer(clock_.now() + std::max(delay, std::chrono::milliseconds(0)), std::move(closure));
}

bool PollLoop::cancel_timer(LoopTimerId timer) { return queue_.cancel_timer(timer); }

std::uint64_t PollLoop::watch(Source source) {
  const std::uint64_t id = next_source_++;
  sources_.emplace(id, std::move(source));
  return id;
}

void PollLoop::unwatch(std::uint64_t id) { sources_.erase(id); }

bool PollLoop::run_one() {
  const Clock::time_point now = clock_.now();
  // A steady run of closures would otherwise keep input waiting, so sources get a look after a
  // number of closures or a span of time. The time counts only once a closure has run, as
  // input_looked_at_ is stale before that.
  if (work_since_input_ >= kWorkBetweenInput || (work_since_input_ > 0 && now - input_looked_at_ >= kTimeBetweenInput)) {
    work_since_input_ = 0;
    input_looked_at_ = now;
    // A zero timeout makes ppoll return at once, while a null pointer would make it wait.
    static constexpr timespec kNow{};
    if (serve_sources(&kNow)) return true;
  }
  LoopClosure next = queue_.take(now);
  if (next) {
    if (work_since_input_++ == 0) input_looked_at_ = now;
    next();
    return true;
  }
  work_since_input_ = 0;
  // Input a source already holds is served before the loop sleeps.
  return serve_buffered();
}

bool PollLoop::serve_buffered() {
  for (auto& [id, source] : sources_) {
    if (source.buffered && source.buffered()) {
      // One source is served per call, because its handler may change sources_ and invalidate this
      // iteration.
      const auto on_ready = source.on_ready;  // the handler may unwatch its own source
      on_ready();
      return true;
    }
  }
  return false;
}

bool PollLoop::serve_sources(const timespec* limit) {
  // Bytes a source has already read into its buffer no longer make its descriptor readable, so
  // ppoll could sleep on them.
  if (serve_buffered()) return true;
  std::vector<pollfd> fds;
  std::vector<std::uint64_t> ids;
  fds.push_back(pollfd{wake_.fd(), POLLIN, 0});
  for (const auto& [id, source] : sources_) {
    fds.push_back(pollfd{source.fd, POLLIN, 0});
    ids.push_back(id);
  }
  const int ready = ::ppoll(fds.data(), fds.size(), limit, nullptr);
  if (ready <= 0) return false;  // timed out or interrupted: the caller looks again
  if ((fds[0].revents & POLLIN) != 0) {
    std::uint64_t count = 0;
    // One read resets the counter, however many posts were written: after three it gives 3 and
    // then 0.
    [[maybe_unused]] const auto read = ::read(wake_.fd(), &count, sizeof count);
  }
  bool served = false;
  for (std::size_t i = 1; i < fds.size(); ++i) {
    // Errors and hang-ups count as ready too, so the handler gets to see them.
    if (fds[i].revents == 0) continue;
    // Looked up again by id, since a handler earlier in this round may have unwatched the source.
    const auto found = sources_.find(ids[i - 1]);
    if (found == sources_.end()) continue;
    const auto on_ready = found->second.on_ready;
    on_ready();
    served = true;
  }
  return served;
}

void PollLoop::wait(Clock::time_point deadline) {
  // A post that arrives just after this test still ends the sleep, as its write leaves the eventfd
  // readable.
  if (queue_.has_posts()) return;
  if (const auto due = queue_.next_due(); due && *due < deadline) deadline = *due;
  timespec timeout{};
  timespec* limit = nullptr;
  if (deadline != Clock::time_point::max()) {
    const auto left = std::max<std::chrono::steady_clock::duration>(deadline - clock_.now(), std::chrono::steady_clock::duration::zero());
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    // For 2.5 s left, ns is 2,500,000,000, which gives 2 seconds and 500,000,000 nanoseconds.
    timeout.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    timeout.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    limit = &timeout;
  }
  serve_sources(limit);
}

bool PollLoop::run_until(WaitCondition ready, Clock::time_point deadline) {
  for (;;) {
    if (ready()) return true;
    // quit_ stays set here, so an enclosing run() still sees it and returns the code.
    if (quit_) return false;
    const bool ran = run_one();
    // The condition is asked once more, so work that fulfilled it right at the deadline counts.
    if (clock_.now() >= deadline) return ready();
    if (!ran) wait(deadline);
  }
}

std::size_t PollLoop::run_pending() {
  std::size_t ran = 0;
  while (!quit_ && run_one()) ++ran;
  return ran;
}

void PollLoop::post_quit(int exit_code) {
  // The first code wins until run() takes it: 3 followed by 5 returns 3.
  if (!quit_) quit_ = exit_code;
}

int PollLoop::run() {
  for (;;) {
    if (quit_) {
      const int code = *quit_;
      // Cleared so that a later run() does not end at once.
      quit_.reset();
      return code;
    }
    if (!run_one()) wait(Clock::time_point::max());
  }
}

void PollLoop::close() { queue_.close(); }

}  // namespace nomvel::platform
