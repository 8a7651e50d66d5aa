#include "nomvel/engine/release_guards.hpp"

#include <utility>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"

namespace nomvel::engine {

namespace {

std::atomic<std::uint64_t> pull_budget_used{0};

using PageReleaseBox = std::shared_ptr<std::move_only_function<void()>>;
// Releases that could not be deferred: dropped unrun with the thread.
thread_local std::vector<PageReleaseBox> undeferred_page_releases;

}  // namespace

std::uint64_t charged_pull_bytes() { return pull_budget_used.load(std::memory_order_acquire); }

std::optional<StyleScriptCharge> StyleScriptCharge::take(std::uint64_t script_bytes) {
  if (script_bytes > kMaxPullScriptBytes) return std::nullopt;
  const std::uint64_t charge = script_bytes * kPullChargePerByte;
  std::uint64_t used = pull_budget_used.load(std::memory_order_acquire);
  do {
    if (used > kPullBudgetBytes || charge > kPullBudgetBytes - used) return std::nullopt;
  } while (!pull_budget_used.compare_exchange_weak(used, used + charge, std::memory_order_acq_rel));
  return StyleScriptCharge(charge);
}

StyleScriptCharge::StyleScriptCharge(StyleScriptCharge&& other) noexcept : charge_(std::exchange(other.charge_, 0)) {}

StyleScriptCharge& StyleScriptCharge::operator=(StyleScriptCharge&& other) noexcept {
  if (this != &other) {
    if (charge_ != 0) pull_budget_used.fetch_sub(charge_, std::memory_order_acq_rel);
    charge_ = std::exchange(other.charge_, 0);
  }
  return *this;
}

StyleScriptCharge::~StyleScriptCharge() {
  if (charge_ != 0) pull_budget_used.fetch_sub(charge_, std::memory_order_acq_rel);
}

std::optional<ContentStylePullLease> ContentStylePullLease::start(
    std::shared_ptr<ContentStylePullState> pull, std::uint64_t lease, std::uint64_t text_bytes,
    SharedMainLoopDispatcher dispatcher, std::move_only_function<void(std::array<std::uint64_t, 2>)> rerun) {
  if (!pull) return std::nullopt;
  auto charge = StyleScriptCharge::take(text_bytes);
  if (!charge) return std::nullopt;
  {
    std::lock_guard lock(pull->mutex);
    ++pull->active_leases;
    pull->current_lease = lease;
  }
  ContentStylePullLease held;
  held.pull_ = std::move(pull);
  held.lease_ = lease;
  held.charge_ = std::move(charge);
  held.dispatcher_ = std::move(dispatcher);
  held.rerun_ = std::move(rerun);
  return held;
}

ContentStylePullLease::ContentStylePullLease(ContentStylePullLease&& other) noexcept
    : pull_(std::move(other.pull_)), lease_(other.lease_), charge_(std::exchange(other.charge_, std::nullopt)),
      dispatcher_(std::move(other.dispatcher_)), rerun_(std::move(other.rerun_)) {}

ContentStylePullLease::~ContentStylePullLease() {
  if (!pull_) return;
  charge_.reset();
  std::optional<std::array<std::uint64_t, 2>> rerun;
  std::optional<PortPayload> dropped;
  {
    std::lock_guard lock(pull_->mutex);
    if (pull_->active_leases > 0) --pull_->active_leases;
    if (pull_->current_lease == lease_) {
      pull_->current_lease.reset();
      dropped = std::exchange(pull_->pending_result, std::nullopt);
      rerun = std::exchange(pull_->rerun, std::nullopt);
    }
  }
  if (rerun && dispatcher_ && rerun_) {
    static_cast<void>(dispatcher_->run_on_main_loop(
        [words = *rerun, callback = std::move(rerun_)]() mutable { callback(words); }));
  }
}

TemporaryPageRelease::~TemporaryPageRelease() {
  if (!release_) return;
  auto box = std::make_shared<std::move_only_function<void()>>(std::move(release_));
  if (!host_closed()) {
    const bool armed = arm_native_timeout(NativeTimerPool::General, kTemporaryReleaseDelay, [box] {
      if (auto release = std::exchange(*box, nullptr)) release();
    }).has_value();
    if (armed) return;
    base::write_log_line(kTemporaryReleaseNotDeferred);
  }
  undeferred_page_releases.push_back(std::move(box));
}

std::size_t held_page_releases() { return undeferred_page_releases.size(); }

}  // namespace nomvel::engine
