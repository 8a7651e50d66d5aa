#pragma once
// A page's screenshot grant and the two guards around it: whether the grant still admits a screenshot now, and the
// wait that gives up on the screenshot as soon as the grant lapses, the page run stops or its deadline passes. The
// grant rests on the page run's clock (its deadline and stop-cause watch), the page's screenshot capability and the
// slot of the origin the person allowed; a change of that origin's remembered state makes the slot stale at once.

#include <asio/awaitable.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "nomvel/app/work_runtime/run_control.hpp"
#include "nomvel/app/work_screenshots/site_permissions.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_screenshots {

// The page run's screenshot capability, shared by the page run and every grant it made.
class PageScreenshotCapability {
 public:
  // Runs the given action under the grant's slot lock; whether the slot was still current (the action ran).
  using SlotCheck = std::function<bool(const std::function<void()>&)>;

  virtual ~PageScreenshotCapability() = default;
  // Whether a screenshot of the page may be taken now. The capability asks `slot_current` for its own arguments; an
  // answer without asking it, or with the check refusing, never admits.
  virtual bool admits(const SlotCheck& slot_current) = 0;
  // Starts taking the screenshot; `done` is called once, on any thread, when it completed. What it took stays where
  // the capability keeps it.
  virtual void start(std::function<void()> done) = 0;
};

struct PageScreenshotGrant {
  // The page run's clock; gone, the run is over.
  std::weak_ptr<work_runtime::RunClock> run;
  platform::Clock* clock = &platform::real_clock();
  std::shared_ptr<PageScreenshotCapability> capability;
  SiteTicket slot;
  std::string origin;
};

bool screenshot_grant_slot_current(const PageScreenshotGrant& grant);
// Whether the page run has a stop cause or its clock is gone. The clock is held only while asked: a wait that held it
// across its sleep would keep a finished run's clock alive, and never see it go.
bool run_is_stopping(const PageScreenshotGrant& grant);

// False once the page run's deadline passed or it has a stop cause; otherwise what the capability answers with the
// slot check, and only when the check answered yes as well.
bool page_screenshot_admissible(const PageScreenshotGrant& grant);

// Why a guarded wait ended, in the order its poll looks.
enum class GuardedWaitEnd : std::uint8_t { Completed = 0, SlotLapsed = 1, Stopping = 2, Deadline = 3 };

namespace guarded_wait_detail {
template <class Timer>
struct WaitState {
  explicit WaitState(const typename Timer::executor_type& executor) : timer(executor) {}
  Timer timer;
  std::atomic<bool> completed{false};
  std::atomic<bool> watch_ended{false};
};

// Wakes the wait on its executor: the wait reads every condition again. Posted, so it never runs inside the
// caller's lock and never touches the timer off the executor.
template <class Timer>
std::function<void()> waker(const std::shared_ptr<WaitState<Timer>>& state, typename Timer::executor_type executor) {
  return [weak = std::weak_ptr(state), executor] {
    // A wait that ended is not woken: its executor may be gone by now.
    if (weak.expired()) return;
    asio::post(executor, [weak] {
      if (auto held = weak.lock()) held->timer.cancel();
    });
  };
}

// Calls its waker when it is destroyed: the stop-cause watch drops its wakers with the clock, and the wait must then
// see the watch closed.
struct WakeOnDrop {
  WakeOnDrop(std::function<void()> wake, std::function<void()> mark) : wake(std::move(wake)), mark(std::move(mark)) {}
  WakeOnDrop(const WakeOnDrop&) = delete;
  WakeOnDrop& operator=(const WakeOnDrop&) = delete;
  std::function<void()> wake;
  std::function<void()> mark;
  ~WakeOnDrop() {
    mark();
    wake();
  }
};

}  // namespace guarded_wait_detail

// The guarded wait of one screenshot: on its first poll it starts the capability's screenshot and sleeps until the
// page run's deadline, and ends at the first of, in this order: the screenshot completed, the grant's slot no longer
// current, the run stopping (or its stop-cause watch gone), the deadline. It runs on one strand (or a one-thread
// executor): its wakers post there.
template <class Timer = asio::steady_timer>
asio::awaitable<GuardedWaitEnd> screenshot_guarded_wait(std::shared_ptr<PageScreenshotGrant> grant) {
  namespace detail = guarded_wait_detail;
  auto executor = co_await asio::this_coro::executor;
  auto state = std::make_shared<detail::WaitState<Timer>>(executor);
  const auto wake = detail::waker<Timer>(state, executor);
  std::optional<platform::Clock::time_point> deadline;
  if (auto run = grant->run.lock()) {
    deadline = work_runtime::run_deadline(*run);
    // The clock calls its wakers once, at its stop cause, and then drops them; a clock dropped without one drops this
    // waker too. Either way the watch has ended for this wait. The waker is small and holds nothing of the wait alive,
    // since the clock keeps it until then.
    auto mark = [weak = std::weak_ptr(state)] {
      if (auto held = weak.lock()) held->watch_ended = true;
    };
    auto drop = std::make_shared<detail::WakeOnDrop>(wake, std::move(mark));
    (void)work_runtime::watch_run_stop(*run, [drop] {});
  } else {
    state->watch_ended = true;
  }
  const auto watch = watch_screenshot_site(*grant->slot.entry, wake);
  grant->capability->start([weak = std::weak_ptr(state), wake] {
    if (auto held = weak.lock()) held->completed = true;
    wake();
  });
  GuardedWaitEnd end = GuardedWaitEnd::Deadline;
  for (;;) {
    if (state->completed) {
      end = GuardedWaitEnd::Completed;
      break;
    }
    if (!screenshot_grant_slot_current(*grant)) {
      end = GuardedWaitEnd::SlotLapsed;
      break;
    }
    if (state->watch_ended || run_is_stopping(*grant)) {
      end = GuardedWaitEnd::Stopping;
      break;
    }
    if (!deadline || grant->clock->now() >= *deadline) break;
    state->timer.expires_at(typename Timer::time_point(deadline->time_since_epoch()));
    std::error_code ignored;
    co_await state->timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  }
  if (watch) unwatch_screenshot_site(*grant->slot.entry, *watch);
  co_return end;
}

namespace guarded_wait_detail {
// A coroutine of its own, not a capturing lambda: the frame keeps its parameter, never a capture of a dead lambda.
template <class Timer>
asio::awaitable<void> wait_for_nothing(std::shared_ptr<PageScreenshotGrant> grant) {
  (void)co_await screenshot_guarded_wait<Timer>(std::move(grant));
}
}  // namespace guarded_wait_detail

// The guarded wait as the boxed operation the grant offers the page agent: it completes with nothing.
template <class Timer = asio::steady_timer>
std::function<asio::awaitable<void>()> box_screenshot_guarded_wait(std::shared_ptr<PageScreenshotGrant> grant) {
  return [grant = std::move(grant)] { return guarded_wait_detail::wait_for_nothing<Timer>(grant); };
}

}  // namespace nomvel::app::work_screenshots
