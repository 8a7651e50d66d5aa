#pragma once
// What a run reads of its own standing: whether the Work store still lists it as the owner of its execution (and if
// not, why it must stop), the block of the person's decisions that goes after the Work's objective in the models'
// text, and the process-wide registries that say which runs are alive: the slots that keep at most four lead runs
// going at once, the (profile, Work) pairs that have a run, and the exact execution attempt each run began.

#include <array>
#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/work_lead/seams/run_control.hpp"
#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/app/work_resources/seams/page_services.hpp"
#include "nomvel/app/work_runtime/run_support.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/projection.hpp"
#include "nomvel/ipc/work_failure.hpp"

namespace nomvel::app::work_runtime {

// Why a run must stop, as the stop-cause watch holds it; `kRunMayGoOn` while nothing stops it.
enum class RunStopCause : std::uint8_t {
  Unowned = 0,
  Interrupted = 1,
  Requested = 2,
  ExecutionSettled = 3,
  AttemptSettled = 4,
  Deadline = 5,
  Unreadable = 6,
};
inline constexpr std::uint8_t kRunMayGoOn = 7;

// The run's clock: its deadline, which stands still while a pause is held, the page hold that keeps the run's pages
// alive until then, and the stop-cause watch through which the run learns that it must stop. A closed clock is never
// extended or renewed; its cause is published once.
class RunClock {
 public:
  RunClock(platform::Clock& clock, platform::Clock::time_point deadline, work_resources::PageHoldOwner owner = {});
  RunClock(const RunClock&) = delete;
  RunClock& operator=(const RunClock&) = delete;

 private:
  friend std::shared_ptr<void> pause_run_clock(const std::shared_ptr<RunClock>& clock);
  friend void resume_run_clock(RunClock& clock);
  friend void extend_run_deadline(RunClock& clock, platform::Clock::time_point::duration by);
  friend platform::Clock::time_point run_deadline(RunClock& clock);
  friend void close_run_clock(RunClock& clock);
  friend void finish_run_clock(RunClock& clock, std::uint8_t cause);
  friend std::uint8_t run_stop_state(RunClock& clock);
  friend std::uint64_t watch_run_stop(RunClock& clock, std::function<void()> waker);
  friend platform::Clock::time_point run_clock_now(RunClock& clock);
  friend std::shared_ptr<work_resources::SharedPageRecord> renew_run_page_hold(RunClock& clock);
  // How many causes the watch has published (0 or 1): a waiter that saw this value has missed nothing.
  std::uint64_t run_stop_version(RunClock& clock);
  friend std::uint64_t run_stop_version(RunClock& clock);

  platform::Clock& clock_;
  std::mutex lock_;
  RunClockTimes times_;
  std::uint32_t pauses_ = 0;
  bool closed_ = false;
  std::uint8_t cause_ = 7;
  // Bumped on every publication: a waiter compares it with the version it saw.
  std::uint64_t version_ = 0;
  std::vector<std::function<void()>> wakers_;
  work_resources::PageHoldOwner owner_;
  std::shared_ptr<work_resources::SharedPageRecord> hold_;
};

// A clock that belongs to no Begin registration (a run the lead loop did not dispatch, as a screenshot wait's own).
std::shared_ptr<RunClock> open_run_clock(platform::Clock& clock, platform::Clock::time_point deadline);
// Holds the deadline still until the last pause handle is released; handles nest.
std::shared_ptr<void> pause_run_clock(const std::shared_ptr<RunClock>& clock);
void resume_run_clock(RunClock& clock);
void extend_run_deadline(RunClock& clock, platform::Clock::time_point::duration by);
// The deadline with the open pause's time so far added.
platform::Clock::time_point run_deadline(RunClock& clock);
// Closes the clock and releases its page hold.
void close_run_clock(RunClock& clock);
// The current page hold: one no longer active is replaced, for the same pages and the effective deadline, while the
// clock is open and its deadline ahead.
std::shared_ptr<work_resources::SharedPageRecord> renew_run_page_hold(RunClock& clock);
// Closes the clock and publishes the cause, waking every waiter once.
void finish_run_clock(RunClock& clock, std::uint8_t cause);
std::uint8_t run_stop_state(RunClock& clock);
// Registers a waker called once, outside the clock's lock, at the next publication; the watch's current version.
std::uint64_t watch_run_stop(RunClock& clock, std::function<void()> waker);
// Now, on the monotonic clock the run's deadline is measured on.
platform::Clock::time_point run_clock_now(RunClock& clock);

// Who the run is within its Work's projection.
struct RunOwnershipIdentity {
  core::work::ids::WorkRuntimeSessionId owner;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  core::work::ids::WorkPlanNodeId node;
};

// The cause a projection gives the run (7 while it may go on), and whether the projection's revision becomes the
// run's basis revision: only a projection that still lists the run as the owner of an open attempt is its basis.
struct RunOwnershipReading {
  std::uint8_t cause = kRunMayGoOn;
  bool basis = false;
  friend bool operator==(const RunOwnershipReading&, const RunOwnershipReading&) = default;
};

// The run's standing in the projection; `NotFound` when the projection does not hold its execution.
std::expected<RunOwnershipReading, ipc::work::WorkFailureV1> read_run_ownership(
    const core::work::runtime::WorkRuntimeProjection& projection, const RunOwnershipIdentity& run);

// What the ownership check of one run works with: its clock (none before the run opens it), who it is once its
// attempt began, the read of its Work's projection, and where the projection's revision goes when it becomes the
// run's basis (the run's core and its signal, each under its own lock).
struct RunOwnershipCheck {
  std::shared_ptr<RunClock> clock;
  std::optional<RunOwnershipIdentity> run;
  std::function<asio::awaitable<std::expected<core::work::runtime::WorkRuntimeProjection, ipc::work::WorkFailureV1>>()>
      read;
  std::function<void(std::int64_t)> basis;
};

// Whether the run still owns its execution: a cause already published answers at once, without a read; a cause the
// projection gives is published on the clock, 7 publishes nothing. `NotFound` when the run has not begun or the
// projection lacks its execution; a failed read answers its failure and publishes nothing.
asio::awaitable<std::expected<std::uint8_t, ipc::work::WorkFailureV1>> check_run_ownership(RunOwnershipCheck check);

inline constexpr std::size_t kUserDecisionsTextMaxBytes = 8'192;

using UserDecision = work_lead::seams::UserDecision;

// The text followed by the decisions as one compact JSON array of {"answer","question"} objects in the given order;
// never cut. Refused with 0 when a decision cannot be written (a text that is not UTF-8), with 1 when the result
// would be longer than 8,192 bytes.
std::expected<std::string, std::uint8_t> append_user_decisions(std::string_view text,
                                                               std::span<const UserDecision> decisions);

inline constexpr std::size_t kLeadRunSlotCount = 4;
inline constexpr std::uint8_t kLeadRunSlotRefused = 1;
inline constexpr std::uint8_t kLeadRunSlotsPoisoned = 5;

// A lead run's key: its profile, its Work and the run identifier the lead loop chose.
using LeadRunKey = std::array<core::Ulid, 3>;

struct LeadRunSlots {
  base::PoisonableLock<std::vector<LeadRunKey>> keys;
};

// The process's slot registry.
LeadRunSlots& lead_run_slots();

// A held slot; its end gives the slot back.
class LeadRunSlotGuard {
 public:
  LeadRunSlotGuard(LeadRunSlots& slots, const LeadRunKey& key) : slots_(&slots), key_(key) {}
  LeadRunSlotGuard(LeadRunSlotGuard&& other) noexcept
      : slots_(std::exchange(other.slots_, nullptr)), key_(other.key_) {}
  LeadRunSlotGuard& operator=(LeadRunSlotGuard&&) = delete;
  ~LeadRunSlotGuard();

 private:
  LeadRunSlots* slots_;
  LeadRunKey key_;
};

// A slot for the key, or 1 when four are held or the key is already held, 5 when the registry's lock is poisoned.
std::expected<LeadRunSlotGuard, std::uint8_t> claim_lead_run_slot(LeadRunSlots& slots, const LeadRunKey& key);

// The exact execution attempt a run began, as its Begin registration names it.
struct RunBeginIdentity {
  core::ids::ProfileId profile;
  core::work::ids::WorkId work;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  friend bool operator==(const RunBeginIdentity&, const RunBeginIdentity&) = default;
};

// The slot registry a run registration counts against.
enum class RunRegistrationClass : std::uint8_t { LeadRun = 0 };

struct RunRegistrationEntry {
  core::ids::ProfileId profile;
  core::work::ids::WorkId work;
  RunRegistrationClass kind = RunRegistrationClass::LeadRun;
};

struct RunBeginEntry {
  RunBeginIdentity run;
  // Empty until the run's clock is opened; once set, an expired reference is a run that ended.
  std::weak_ptr<RunClock> clock;
  bool clock_set = false;
  // A stop cause that reached the registration before its clock existed; 7 for none.
  std::uint8_t cause = kRunMayGoOn;
};

// Each registry behind its own lock. `is_execution_run_live` releases the registrations' lock before it takes the
// Begins'; `collect_orphan_executions` holds the Begins' lock for its pass and takes the registrations' inside it:
// nothing takes them the other way round.
struct RunRegistries {
  base::PoisonableLock<std::vector<RunRegistrationEntry>> registrations;
  base::PoisonableLock<std::vector<RunBeginEntry>> begins;
};

// The process's registries.
RunRegistries& run_registries();

inline constexpr std::size_t kLeadRunRegistrationsMax = 4;

// A (profile, Work) pair with a run; its end removes the pair.
class WorkRunRegistration {
 public:
  WorkRunRegistration(RunRegistries& registries, ShellActorHandle services, core::ids::ProfileId profile,
                      core::work::ids::WorkId work)
      : registries_(&registries), services_(std::move(services)), profile_(profile), work_(work) {}
  WorkRunRegistration(WorkRunRegistration&& other) noexcept
      : registries_(std::exchange(other.registries_, nullptr)),
        services_(std::move(other.services_)),
        profile_(other.profile_),
        work_(other.work_) {}
  WorkRunRegistration& operator=(WorkRunRegistration&&) = delete;
  ~WorkRunRegistration();
  // The run's own registered copy of the app services handle.
  const ShellActorHandle& services() const { return services_; }

 private:
  RunRegistries* registries_;
  ShellActorHandle services_;
  core::ids::ProfileId profile_;
  core::work::ids::WorkId work_;
};

// The pair registered with a registered copy of `services`, or nothing when four lead runs are registered or the pair
// already is (one refusal for both), or the registry's lock is poisoned.
std::optional<WorkRunRegistration> register_work_run(RunRegistries& registries, const ShellActorHandle& services,
                                                     core::ids::ProfileId profile, core::work::ids::WorkId work);
bool is_work_run_registered(RunRegistries& registries, core::ids::ProfileId profile, core::work::ids::WorkId work);

// A run's Begin registration; its end removes it and, in the same pass, every entry whose clock is gone.
class RunBeginRegistration {
 public:
  RunBeginRegistration(RunRegistries& registries, const RunBeginIdentity& run) : registries_(&registries), run_(run) {}
  RunBeginRegistration(RunBeginRegistration&& other) noexcept
      : registries_(std::exchange(other.registries_, nullptr)), run_(other.run_) {}
  RunBeginRegistration& operator=(RunBeginRegistration&&) = delete;
  ~RunBeginRegistration();
  const RunBeginIdentity& run() const { return run_; }

 private:
  RunRegistries* registries_;
  RunBeginIdentity run_;
};

// Made by the lead loop before it dispatches the run; nothing when the registry's lock is poisoned.
std::optional<RunBeginRegistration> register_run_begin(RunRegistries& registries, const RunBeginIdentity& run);

// Opens the run's clock and points its Begin registration at it; a cause the registration already holds finishes the
// new clock at once. The registration must exist: the lead loop makes it before it dispatches the run.
std::shared_ptr<RunClock> open_run_clock(platform::Clock& clock, platform::Clock::time_point deadline,
                                         RunRegistries& registries, const RunBeginIdentity& run);

// A stop cause for a registered Begin from outside the run (the completion of a Work command that settled its
// execution): the run's clock is finished with it, or the registration keeps it until its clock opens.
void record_run_begin_stop(RunRegistries& registries, const RunBeginIdentity& run, std::uint8_t cause);

// Whether a run is live for the execution: its (profile, Work) is registered, or a Begin names the execution with a
// clock not opened yet or still alive.
bool is_execution_run_live(RunRegistries& registries, core::ids::ProfileId profile, core::work::ids::WorkId work,
                           core::work::ids::WorkExecutionId execution);

// Appends, each once, the projection's executions that no live run owns: an approved one authorized as directed by
// the person without attempts when neither its pair is registered nor a live Begin names it, and one of approved,
// running or cancel_requested with an open attempt that no live Begin names.
void collect_orphan_executions(RunRegistries& registries, core::ids::ProfileId profile,
                               const core::work::runtime::WorkRuntimeProjection& projection,
                               std::vector<core::work::ids::WorkExecutionId>& orphans);

// An open step of the run, as the person's own site work finds it again: who the run is, the step, the execution's
// attempts so far (at most 3 counted), and when the run's time is up.
struct RunStepState {
  core::ids::ProfileId profile;
  core::work::ids::WorkId work;
  core::work::ids::WorkExecutionId execution;
  core::work::ids::WorkAttemptId attempt;
  core::work::ids::WorkStepId step;
  std::uint8_t attempts = 0;
  platform::Clock::time_point deadline;
  friend bool operator==(const RunStepState&, const RunStepState&) = default;
};
inline constexpr std::uint8_t kRunStepAttemptsCounted = 3;
// The run has stopped, for this cause; no deadline.
struct RunStepStopped {
  std::uint8_t cause = 0;
  friend bool operator==(const RunStepStopped&, const RunStepStopped&) = default;
};
struct RunStepDeadlinePassed {
  friend bool operator==(const RunStepDeadlinePassed&, const RunStepDeadlinePassed&) = default;
};
// No open page step of that identifier in an execution the person directed; no deadline.
struct RunStepNotFound {
  friend bool operator==(const RunStepNotFound&, const RunStepNotFound&) = default;
};
using RunStepReading = std::variant<RunStepState, RunStepStopped, RunStepDeadlinePassed, RunStepNotFound>;

// The state of the run's open page step (a read or a discover still running) for the person's own site work: the
// ownership check first (its failure answers, as a failure), then the deadline, then a fresh read of the Work. Only
// an execution the person directed as an agent run has such steps. A check without a clock has no deadline to give
// and answers `NotFound`.
asio::awaitable<std::expected<RunStepReading, ipc::work::WorkFailureV1>> read_run_step_state(
    RunOwnershipCheck check, const RunBeginIdentity& run, core::work::ids::WorkStepId step);

// How long a wait for the run's stop rests after a check that found nothing (or failed) before it checks again, unless
// the watch or the Work changes first.
inline constexpr std::chrono::milliseconds kRunStopRecheck{100};

// The run's ownership check as the stop wait asks it: a cause byte, or the store's failure.
using RunStopCheck = std::function<asio::awaitable<std::expected<std::uint8_t, ipc::work::WorkFailureV1>>()>;
// The changes of the run's Work, when something announces them.
using RunWorkChanges = std::function<std::unique_ptr<work_lead::seams::WorkChangeSubscription>()>;

namespace stop_wait_detail {

// One wait's view of the watch: the clock's waker marks it and cuts the timer short, on the wait's executor.
template <class Timer>
struct StopWatchState {
  explicit StopWatchState(const asio::any_io_executor& executor) : timer(executor) {}
  Timer timer;
  bool changed = false;
};

// A fresh view whose waker the clock calls at its stop; it holds nothing of the waiter alive.
template <class Timer>
std::shared_ptr<StopWatchState<Timer>> watch_stop(RunClock& clock, const asio::any_io_executor& executor) {
  auto state = std::make_shared<StopWatchState<Timer>>(executor);
  (void)watch_run_stop(clock, [weak = std::weak_ptr(state), executor] {
    asio::post(executor, [weak] {
      if (const auto held = weak.lock()) {
        held->changed = true;
        held->timer.cancel();
      }
    });
  });
  return state;
}

// Returns once the watch changed or `rest` has passed, whichever is first.
template <class Timer>
asio::awaitable<void> watch_changed_within(StopWatchState<Timer>& state, typename Timer::duration rest) {
  if (state.changed) co_return;
  state.timer.expires_after(rest);
  std::error_code ignored;
  co_await state.timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
}

}  // namespace stop_wait_detail

// Ends with the run's first stop cause other than 7, from the clock's watch or from a check, whichever shows it first.
// A check that answers 7 or fails leaves the wait resting until the watch or the Work changes, at most 100 ms, before
// it checks again. The wait registers one waker with the clock for its whole life and runs on one strand.
template <class Timer = asio::steady_timer>
asio::awaitable<std::uint8_t> wait_run_stop_cause(std::shared_ptr<RunClock> clock, RunStopCheck check,
                                                  RunWorkChanges changes = {}) {
  using namespace asio::experimental::awaitable_operators;
  namespace detail = stop_wait_detail;
  auto state = detail::watch_stop<Timer>(*clock, co_await asio::this_coro::executor);
  const auto forever = std::chrono::duration_cast<typename Timer::duration>(std::chrono::hours(24 * 365));
  for (;;) {
    // Read after the waker is in place: a cause published in between is seen here.
    if (const std::uint8_t cause = run_stop_state(*clock); cause != kRunMayGoOn) co_return cause;
    auto first = co_await (detail::watch_changed_within(*state, forever) || check());
    if (first.index() == 0) continue;
    const auto& checked = std::get<1>(first);
    if (checked && *checked != kRunMayGoOn) co_return *checked;
    const auto rest = std::chrono::duration_cast<typename Timer::duration>(kRunStopRecheck);
    auto subscription = changes ? changes() : nullptr;
    if (subscription) {
      (void)co_await (detail::watch_changed_within(*state, rest) || subscription->next_change());
    } else {
      co_await detail::watch_changed_within(*state, rest);
    }
  }
}

namespace stop_wait_detail {

// Ends once the clock has published a stop cause (at once when it already has), or when the caller cancels the wait.
template <class Timer>
asio::awaitable<void> stop_published(RunClock& clock, StopWatchState<Timer>& state) {
  const auto forever = std::chrono::duration_cast<typename Timer::duration>(std::chrono::hours(24 * 365));
  while (run_stop_state(clock) == kRunMayGoOn && !state.changed) {
    co_await watch_changed_within(state, forever);
    if (const auto cancelled = co_await asio::this_coro::cancellation_state;
        cancelled.cancelled() != asio::cancellation_type::none) {
      co_return;
    }
  }
}

}  // namespace stop_wait_detail

// A Work's changes that also end at the run's stop: every wait of the run on its Work wakes at the one publication.
// One waker per subscription, however many changes it waits for.
template <class Timer = asio::steady_timer>
class RunStopOrWorkChange final : public work_lead::seams::WorkChangeSubscription {
 public:
  RunStopOrWorkChange(std::unique_ptr<work_lead::seams::WorkChangeSubscription> changes,
                      std::shared_ptr<RunClock> clock)
      : changes_(std::move(changes)), clock_(std::move(clock)) {}
  asio::awaitable<void> next_change() override {
    using namespace asio::experimental::awaitable_operators;
    if (!state_) state_ = stop_wait_detail::watch_stop<Timer>(*clock_, co_await asio::this_coro::executor);
    if (!changes_) {
      co_await stop_wait_detail::stop_published(*clock_, *state_);
      co_return;
    }
    (void)co_await (changes_->next_change() || stop_wait_detail::stop_published(*clock_, *state_));
  }

 private:
  std::unique_ptr<work_lead::seams::WorkChangeSubscription> changes_;
  std::shared_ptr<RunClock> clock_;
  std::shared_ptr<stop_wait_detail::StopWatchState<Timer>> state_;
};

}  // namespace nomvel::app::work_runtime
