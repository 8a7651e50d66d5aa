#include "nomvel/app/work_runtime/run_control.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include "nomvel/app/work_lead/lead.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::app::work_runtime {

namespace rt = core::work::runtime;
namespace ids = core::work::ids;

RunClock::RunClock(platform::Clock& clock, platform::Clock::time_point deadline, work_resources::PageHoldOwner owner)
    : clock_(clock), owner_(owner), hold_(work_resources::new_shared_page_record(owner, deadline)) {
  times_.deadline = run_instant(deadline);
}

std::shared_ptr<RunClock> open_run_clock(platform::Clock& clock, platform::Clock::time_point deadline) {
  return std::make_shared<RunClock>(clock, deadline);
}

std::shared_ptr<void> pause_run_clock(const std::shared_ptr<RunClock>& clock) {
  {
    std::scoped_lock held(clock->lock_);
    // More pause handles than the count holds cannot be alive at once.
    if (clock->pauses_ == std::numeric_limits<std::uint32_t>::max()) std::abort();
    ++clock->pauses_;
    if (clock->times_.pause_start.nanoseconds >= kRunInstantUnset)
      clock->times_.pause_start = run_instant(clock->clock_.now());
  }
  return std::shared_ptr<void>(clock.get(), [owner = clock](void*) { resume_run_clock(*owner); });
}

void resume_run_clock(RunClock& clock) {
  std::scoped_lock held(clock.lock_);
  const std::uint32_t before = clock.pauses_;
  if (clock.pauses_ > 0) --clock.pauses_;
  if (before > 1 || clock.times_.pause_start.nanoseconds >= kRunInstantUnset) return;
  clock.times_.deadline = run_instant(effective_run_deadline(clock.times_, clock.clock_.now()));
  clock.times_.pause_start = RunInstant{0, kRunInstantUnset};
}

void extend_run_deadline(RunClock& clock, platform::Clock::time_point::duration by) {
  std::scoped_lock held(clock.lock_);
  if (clock.closed_) return;
  clock.times_.deadline = run_instant(run_time_point(clock.times_.deadline) + by);
}

platform::Clock::time_point run_clock_now(RunClock& clock) { return clock.clock_.now(); }

platform::Clock::time_point run_deadline(RunClock& clock) {
  std::scoped_lock held(clock.lock_);
  return effective_run_deadline(clock.times_, clock.clock_.now());
}

void close_run_clock(RunClock& clock) {
  std::shared_ptr<work_resources::SharedPageRecord> hold;
  {
    std::scoped_lock held(clock.lock_);
    clock.closed_ = true;
    hold = clock.hold_;
  }
  // Released outside the clock's lock: the hold's wakers may read the clock.
  if (hold) work_resources::release_shared_page_record(*hold);
}

std::shared_ptr<work_resources::SharedPageRecord> renew_run_page_hold(RunClock& clock) {
  std::scoped_lock held(clock.lock_);
  const platform::Clock::time_point now = clock.clock_.now();
  const platform::Clock::time_point deadline = effective_run_deadline(clock.times_, now);
  if (!clock.closed_ && !work_resources::page_hold_active(*clock.hold_, now) && now < deadline) {
    clock.hold_ = work_resources::new_shared_page_record(clock.owner_, deadline);
  }
  return clock.hold_;
}

void finish_run_clock(RunClock& clock, std::uint8_t cause) {
  close_run_clock(clock);
  std::vector<std::function<void()>> wakers;
  {
    std::scoped_lock held(clock.lock_);
    // The first cause stands: a run stops for one reason.
    if (clock.cause_ != kRunMayGoOn) return;
    clock.cause_ = cause;
    ++clock.version_;
    wakers = std::exchange(clock.wakers_, {});
  }
  // A waker may look at the clock again.
  for (auto& waker : wakers) waker();
}

std::uint8_t run_stop_state(RunClock& clock) {
  std::scoped_lock held(clock.lock_);
  return clock.cause_;
}

std::uint64_t watch_run_stop(RunClock& clock, std::function<void()> waker) {
  std::scoped_lock held(clock.lock_);
  clock.wakers_.push_back(std::move(waker));
  return clock.version_;
}

std::uint64_t run_stop_version(RunClock& clock) {
  std::scoped_lock held(clock.lock_);
  return clock.version_;
}

std::expected<RunOwnershipReading, ipc::work::WorkFailureV1> read_run_ownership(
    const rt::WorkRuntimeProjection& projection, const RunOwnershipIdentity& run) {
  const auto execution = std::ranges::find(projection.executions, run.execution, &rt::WorkExecutionFact::id);
  if (execution == projection.executions.end()) return std::unexpected(ipc::work::WorkFailureV1::NotFound);
  const bool owned = std::ranges::any_of(projection.owners, [&](const rt::WorkExecutionOwnership& pair) {
    return pair.execution == run.execution && pair.owner == run.owner;
  });
  const bool attempt_open = std::ranges::any_of(execution->attempts, [&](const rt::WorkAttemptFact& attempt) {
    return attempt.id == run.attempt && attempt.node == run.node && attempt.status == rt::WorkAttemptStatus::Running;
  });
  auto cause = [](RunStopCause stop, bool basis) {
    return RunOwnershipReading{static_cast<std::uint8_t>(stop), basis};
  };
  if (!owned || !attempt_open) return cause(RunStopCause::Unowned, false);
  if (std::ranges::find(projection.interrupted, run.execution) != projection.interrupted.end()) {
    return cause(RunStopCause::Interrupted, false);
  }
  switch (execution->status) {
    case rt::WorkExecutionStatus::CancelRequested:
      return cause(RunStopCause::Requested, true);
    case rt::WorkExecutionStatus::Approved:
    case rt::WorkExecutionStatus::Running: {
      // Another attempt of the execution that ended (failed, cancelled or of unknown outcome) ends this one too.
      const bool settled = std::ranges::any_of(execution->attempts, [](const rt::WorkAttemptFact& attempt) {
        return static_cast<std::uint8_t>(attempt.status) >= static_cast<std::uint8_t>(rt::WorkAttemptStatus::Failed);
      });
      if (settled) return cause(RunStopCause::AttemptSettled, true);
      return RunOwnershipReading{kRunMayGoOn, true};
    }
    default:
      break;
  }
  return cause(RunStopCause::ExecutionSettled, true);
}

asio::awaitable<std::expected<std::uint8_t, ipc::work::WorkFailureV1>> check_run_ownership(RunOwnershipCheck check) {
  if (check.clock) {
    if (const std::uint8_t cause = run_stop_state(*check.clock); cause != kRunMayGoOn) co_return cause;
  }
  if (!check.run) co_return std::unexpected(ipc::work::WorkFailureV1::NotFound);
  auto projection = co_await check.read();
  if (!projection) co_return std::unexpected(projection.error());
  const auto reading = read_run_ownership(*projection, *check.run);
  if (!reading) co_return std::unexpected(reading.error());
  if (reading->basis && check.basis) check.basis(projection->work.revision.value());
  if (reading->cause != kRunMayGoOn && check.clock) finish_run_clock(*check.clock, reading->cause);
  co_return reading->cause;
}

asio::awaitable<std::expected<RunStepReading, ipc::work::WorkFailureV1>> read_run_step_state(
    RunOwnershipCheck check, const RunBeginIdentity& run, core::work::ids::WorkStepId step) {
  namespace rt = core::work::runtime;
  if (!check.clock) co_return std::unexpected(ipc::work::WorkFailureV1::NotFound);
  const std::shared_ptr<RunClock> clock = check.clock;
  const auto read = check.read;
  const auto cause = co_await check_run_ownership(std::move(check));
  if (!cause) co_return std::unexpected(cause.error());
  if (*cause != kRunMayGoOn) co_return RunStepStopped{*cause};
  if (run_clock_now(*clock) >= run_deadline(*clock)) co_return RunStepDeadlinePassed{};
  auto projection = co_await read();
  if (!projection) co_return std::unexpected(projection.error());
  const auto execution = std::ranges::find(projection->executions, run.execution, &rt::WorkExecutionFact::id);
  if (execution == projection->executions.end() ||
      execution->authorization != rt::WorkExecutionAuthorization::UserDirectedAgent) {
    co_return RunStepNotFound{};
  }
  const auto open = std::ranges::find_if(execution->steps, [&](const rt::WorkStepFact& fact) {
    return fact.id == step && fact.status == rt::WorkStepStatus::Running &&
           (std::holds_alternative<rt::step_kind::Read>(fact.kind) ||
            std::holds_alternative<rt::step_kind::Discover>(fact.kind));
  });
  if (open == execution->steps.end()) co_return RunStepNotFound{};
  const auto attempts =
      static_cast<std::uint8_t>(std::min<std::size_t>(execution->attempts.size(), kRunStepAttemptsCounted));
  co_return RunStepState{run.profile, run.work, run.execution, run.attempt, step, attempts, run_deadline(*clock)};
}

std::expected<std::string, std::uint8_t> append_user_decisions(std::string_view text,
                                                               std::span<const UserDecision> decisions) {
  std::string out(text);
  if (!decisions.empty()) {
    // The writer would mend an ill-formed text quietly; a decision is the person's own words or nothing.
    for (const UserDecision& decision : decisions) {
      if (!core::utf8::is_valid(decision.question) || !core::utf8::is_valid(decision.answer)) {
        return std::unexpected(std::uint8_t{0});
      }
    }
    out.push_back('\n');
    out.append(work_lead::kDecisionsHeading);
    out.push_back('\n');
    nomvel::json::Writer writer(out);
    writer.begin_array();
    for (const UserDecision& decision : decisions) {
      writer.begin_object();
      writer.key("answer");
      writer.string(decision.answer);
      writer.key("question");
      writer.string(decision.question);
      writer.end_object();
    }
    writer.end_array();
    if (writer.failure()) return std::unexpected(std::uint8_t{0});
  }
  if (out.size() > kUserDecisionsTextMaxBytes) return std::unexpected(std::uint8_t{1});
  return out;
}

LeadRunSlots& lead_run_slots() {
  static LeadRunSlots slots;
  return slots;
}

LeadRunSlotGuard::~LeadRunSlotGuard() {
  if (slots_ == nullptr) return;
  (void)slots_->keys.with([&](std::vector<LeadRunKey>& keys) {
    if (auto held = std::ranges::find(keys, key_); held != keys.end()) keys.erase(held);
  });
}

std::expected<LeadRunSlotGuard, std::uint8_t> claim_lead_run_slot(LeadRunSlots& slots, const LeadRunKey& key) {
  const auto claimed = slots.keys.with([&](std::vector<LeadRunKey>& keys) {
    if (keys.size() >= kLeadRunSlotCount || std::ranges::find(keys, key) != keys.end()) return false;
    keys.push_back(key);
    return true;
  });
  if (!claimed) return std::unexpected(kLeadRunSlotsPoisoned);
  if (!*claimed) return std::unexpected(kLeadRunSlotRefused);
  return LeadRunSlotGuard(slots, key);
}

RunRegistries& run_registries() {
  static RunRegistries registries;
  return registries;
}

namespace {

bool same_pair(const RunRegistrationEntry& entry, core::ids::ProfileId profile, ids::WorkId work) {
  return entry.profile == profile && entry.work == work;
}

// A Begin that has not opened its clock yet, or whose clock still exists.
bool begin_live(const RunBeginEntry& entry) { return !entry.clock_set || !entry.clock.expired(); }

}  // namespace

WorkRunRegistration::~WorkRunRegistration() {
  if (registries_ == nullptr) return;
  (void)registries_->registrations.with([&](std::vector<RunRegistrationEntry>& entries) {
    std::erase_if(entries, [&](const RunRegistrationEntry& entry) { return same_pair(entry, profile_, work_); });
  });
}

std::optional<WorkRunRegistration> register_work_run(RunRegistries& registries, const ShellActorHandle& services,
                                                     core::ids::ProfileId profile, ids::WorkId work) {
  const auto added = registries.registrations.with([&](std::vector<RunRegistrationEntry>& entries) {
    const auto leads = std::ranges::count(entries, RunRegistrationClass::LeadRun, &RunRegistrationEntry::kind);
    if (static_cast<std::size_t>(leads) >= kLeadRunRegistrationsMax) return false;
    if (std::ranges::any_of(entries, [&](const auto& entry) { return same_pair(entry, profile, work); })) return false;
    entries.push_back({profile, work, RunRegistrationClass::LeadRun});
    return true;
  });
  if (!added.value_or(false)) return std::nullopt;
  return WorkRunRegistration(registries, services.registered_copy(), profile, work);
}

bool is_work_run_registered(RunRegistries& registries, core::ids::ProfileId profile, ids::WorkId work) {
  return registries.registrations
      .with([&](std::vector<RunRegistrationEntry>& entries) {
        return std::ranges::any_of(entries, [&](const auto& entry) { return same_pair(entry, profile, work); });
      })
      .value_or(false);
}

RunBeginRegistration::~RunBeginRegistration() {
  if (registries_ == nullptr) return;
  (void)registries_->begins.with([&](std::vector<RunBeginEntry>& entries) {
    std::erase_if(entries, [&](const RunBeginEntry& entry) {
      return entry.run == run_ || (entry.clock_set && entry.clock.expired());
    });
  });
}

std::optional<RunBeginRegistration> register_run_begin(RunRegistries& registries, const RunBeginIdentity& run) {
  const auto added = registries.begins.with([&](std::vector<RunBeginEntry>& entries) {
    entries.push_back(RunBeginEntry{run, {}, false, kRunMayGoOn});
    return true;
  });
  if (!added) return std::nullopt;
  return RunBeginRegistration(registries, run);
}

std::shared_ptr<RunClock> open_run_clock(platform::Clock& clock, platform::Clock::time_point deadline,
                                         RunRegistries& registries, const RunBeginIdentity& run) {
  auto opened =
      std::make_shared<RunClock>(clock, deadline, work_resources::PageHoldOwner{run.profile.value(), run.work.value()});
  // A poisoned registry reads as no registration: either way the run was dispatched without a Begin it can trust.
  const auto cause = registries.begins
                         .with([&](std::vector<RunBeginEntry>& entries) -> std::optional<std::uint8_t> {
                           const auto entry = std::ranges::find(entries, run, &RunBeginEntry::run);
                           if (entry == entries.end()) return std::nullopt;
                           entry->clock = opened;
                           entry->clock_set = true;
                           return entry->cause;
                         })
                         .value_or(std::nullopt);
  if (!cause) {
    std::fputs("the exact Begin was registered before dispatch\n", stderr);
    std::abort();
  }
  // Finished outside the registry's lock: its wakers may look at the registries again.
  if (*cause != kRunMayGoOn) finish_run_clock(*opened, *cause);
  return opened;
}

void record_run_begin_stop(RunRegistries& registries, const RunBeginIdentity& run, std::uint8_t cause) {
  const auto clock = registries.begins
                         .with([&](std::vector<RunBeginEntry>& entries) -> std::shared_ptr<RunClock> {
                           const auto entry = std::ranges::find(entries, run, &RunBeginEntry::run);
                           if (entry == entries.end()) return nullptr;
                           if (!entry->clock_set && entry->cause == kRunMayGoOn) entry->cause = cause;
                           return entry->clock.lock();
                         })
                         .value_or(nullptr);
  if (clock) finish_run_clock(*clock, cause);
}

bool is_execution_run_live(RunRegistries& registries, core::ids::ProfileId profile, ids::WorkId work,
                           ids::WorkExecutionId execution) {
  if (is_work_run_registered(registries, profile, work)) return true;
  return registries.begins
      .with([&](std::vector<RunBeginEntry>& entries) {
        return std::ranges::any_of(entries, [&](const RunBeginEntry& entry) {
          return entry.run.profile == profile && entry.run.work == work && entry.run.execution == execution &&
                 begin_live(entry);
        });
      })
      .value_or(false);
}

void collect_orphan_executions(RunRegistries& registries, core::ids::ProfileId profile,
                               const rt::WorkRuntimeProjection& projection,
                               std::vector<ids::WorkExecutionId>& orphans) {
  const ids::WorkId work = projection.work.id;
  (void)registries.begins.with([&](std::vector<RunBeginEntry>& entries) {
    auto live_begin = [&](ids::WorkExecutionId execution, const ids::WorkAttemptId* attempt) {
      return std::ranges::any_of(entries, [&](const RunBeginEntry& entry) {
        return entry.run.profile == profile && entry.run.work == work && entry.run.execution == execution &&
               (attempt == nullptr || entry.run.attempt == *attempt) && begin_live(entry);
      });
    };
    for (const rt::WorkExecutionFact& execution : projection.executions) {
      if (static_cast<std::uint8_t>(execution.status) >
          static_cast<std::uint8_t>(rt::WorkExecutionStatus::CancelRequested))
        continue;
      if (std::ranges::find(orphans, execution.id) != orphans.end()) continue;
      bool orphan = false;
      if (execution.attempts.empty()) {
        orphan = execution.status == rt::WorkExecutionStatus::Approved &&
                 execution.authorization == rt::WorkExecutionAuthorization::UserDirectedAgent &&
                 !is_work_run_registered(registries, profile, work) && !live_begin(execution.id, nullptr);
      } else {
        orphan = std::ranges::any_of(execution.attempts, [&](const rt::WorkAttemptFact& attempt) {
          return attempt.status == rt::WorkAttemptStatus::Running && !live_begin(execution.id, &attempt.id);
        });
      }
      if (orphan) orphans.push_back(execution.id);
    }
  });
}

}  // namespace nomvel::app::work_runtime
