/*
 * Keeps the table of Work operations in progress and the outcomes of those that ended. admit takes
 * a place under the table's lock, then spawns the coroutine; its completion handler writes the
 * outcome to a slot with a mutex of its own, and a later call into the table moves it to the
 * settled map, where state reads it until it is acknowledged or gives way. Where both locks are
 * held, the table's is taken first. New operations are refused before set_ready and once closing
 * is set.
 */
#include "nomvel/desktop/work_operations.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/post.hpp>

#include <algorithm>
#include <exception>
#include <utility>
#include <variant>

#include "nomvel/app/work_resources_human/hand_over_registry.hpp"
#include "nomvel/core/identifier_json.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/work_lead_run.hpp"

namespace nomvel::desktop {

namespace {

namespace state = ipc::work::operation_state;
using ipc::work::WorkFailureV1;

WorkOperationStateV1 refused(WorkFailureV1 code) { return state::Refused{code}; }

// This text keys both tables and is compared with dropped_through in admit, so the text order of
// two identifiers has to follow their time order.
std::string id_key(const core::work::ids::WorkCommandId& id) { return id.to_string(); }

}  // namespace

core::work::ids::WorkId work_of_operation(const WorkOperationV1& operation) {
  return std::visit(
      [](const auto& o) -> core::work::ids::WorkId {
        if constexpr (requires { o.command; }) {
          return o.command.work;
        } else {
          // A new alternative with neither member stops the build here instead of reaching admit
          // without a Work to compare.
          static_assert(requires { o.request.work; }, "every operation names its Work");
          return o.request.work;
        }
      },
      operation);
}

// Takes a place for a task that runs outside admit. It has no slot to report an outcome, so the
// place is held until unregister_operation or close_and_take gives it up. False means closing,
// full, a repeated id, or a table that could not be reached.
bool WorkOperationRegistry::register_operation(std::string id, WorkTask task) {
  const auto registered = registered_.with([&](Registered& state) {
    // Finished operations give their places up first.
    settle_finished(state);
    if (state.closing || state.operations.size() >= kMaxWorkOperations || state.operations.contains(id)) return false;
    state.operations.emplace(std::move(id), Running{std::move(task), std::nullopt});
    return true;
  });
  return registered.value_or(false);
}

void WorkOperationRegistry::unregister_operation(std::string_view id) {
  (void)registered_.with([&](Registered& state) {
    if (const auto found = state.operations.find(id); found != state.operations.end()) state.operations.erase(found);
  });
}

std::size_t WorkOperationRegistry::size() const {
  return registered_.with([](Registered& state) { return state.operations.size(); }).value_or(0);
}

// Closes and empties the table under one lock, so no operation can slip in after the tasks were
// collected. The caller cancels and waits for them with the lock released. No value means the
// table could not be reached; an empty list means nothing was registered.
std::optional<std::vector<WorkTask>> WorkOperationRegistry::close_and_take() {
  auto taken = registered_.with([](Registered& state) {
    state.closing = true;
    std::vector<WorkTask> tasks;
    for (auto& [id, running] : state.operations) tasks.push_back(std::move(running.task));
    state.operations.clear();
    return tasks;
  });
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

void WorkOperationRegistry::mark_work_tools_closing() {
  static_cast<void>(registered_.with([](Registered& state) { state.closing = true; }));
}

void WorkOperationRegistry::set_ready() {
  static_cast<void>(registered_.with([](Registered& state) { state.ready = true; }));
}

bool WorkOperationRegistry::take_result(Admitted& entry) {
  // A second pass must stop here: the move below leaves the slot's optional engaged but its value
  // moved from, and reading it again would overwrite the kept outcome. The optional staying
  // engaged also lets a shutdown wait still see the operation as finished.
  if (entry.result) return true;
  const std::lock_guard lock(entry.slot->mutex);
  if (!entry.slot->result) return false;
  entry.result = std::move(*entry.slot->result);
  return true;
}

void WorkOperationRegistry::settle_finished(Registered& state) {
  for (auto it = state.operations.begin(); it != state.operations.end();) {
    if (!it->second.admitted || !take_result(*it->second.admitted)) {
      ++it;
      continue;
    }
    // Unacknowledged outcomes would otherwise fill the settled map for good and every later operation would answer
    // "capacity": the oldest gives way, and a status for it answers Unknown (nothing retained, the Work is the truth).
    if (state.settled.size() >= kMaxSettledWorkOperations && !state.settled_order.empty()) {
      // A high-water mark, because outcomes settle in the order sweeps find them and not in
      // identifier order. If key 05 gives way and then key 03, the mark stays at 05 and admit
      // answers Unknown for both.
      state.dropped_through = std::max(state.dropped_through, state.settled_order.front());
      state.settled.erase(state.settled_order.front());
      state.settled_order.pop_front();
    }
    state.settled_order.push_back(it->first);
    state.settled.insert_or_assign(it->first, std::move(*it->second.admitted));
    it = state.operations.erase(it);
  }
}

WorkOperationStateV1 WorkOperationRegistry::state_of(const Admitted& entry) {
  if (entry.result) return *entry.result;
  return state::Pending{entry.work};
}

// Repeating a call with the same id, Work, profile and operation answers the present state and
// starts nothing; the same id with anything else is a Conflict. Known ids are looked up before
// readiness and capacity, so a full table still answers for what it holds. Closing comes before
// all of that and answers Shutdown even for a known id.
WorkOperationStateV1 WorkOperationRegistry::admit(asio::any_io_executor runtime, core::work::ids::WorkCommandId id,
                                                  core::ids::ProfileId profile, const WorkOperationV1& operation,
                                                  WorkOperationTask task) {
  const std::string key = id_key(id);
  const core::work::ids::WorkId work = work_of_operation(operation);
  std::shared_ptr<Slot> started;
  // The slot bound to the coroutine points into this signal, so the completion handler below keeps
  // a reference until the operation has ended.
  auto signal = std::make_shared<asio::cancellation_signal>();
  auto answered = registered_.with([&](Registered& state) -> WorkOperationStateV1 {
    settle_finished(state);
    if (state.closing) return refused(WorkFailureV1::Shutdown);
    const auto same = [&](const Admitted& entry) {
      return entry.work == work && entry.profile == profile && entry.operation == operation;
    };
    if (const auto settled = state.settled.find(key); settled != state.settled.end()) {
      return same(settled->second) ? state_of(settled->second) : refused(WorkFailureV1::Conflict);
    }
    if (const auto running = state.operations.find(key); running != state.operations.end()) {
      if (!running->second.admitted || !same(*running->second.admitted)) return refused(WorkFailureV1::Conflict);
      return state_of(*running->second.admitted);
    }
    // Identifiers are time-ordered: one at or below the newest outcome that gave way may be that operation again,
    // and must not run twice. Nothing of it is retained; the Work is the truth.
    if (!state.dropped_through.empty() && key <= state.dropped_through) return state::Unknown{};
    if (!state.ready) return refused(WorkFailureV1::Unavailable);
    // Two limits apply: unfinished admitted operations against one, every occupied place against
    // the other. take_result is asked again because an outcome may have landed since the sweep;
    // such an entry is no longer pending but still has its place.
    std::size_t pending = 0;
    for (auto& [_, running] : state.operations) {
      if (running.admitted && !take_result(*running.admitted)) ++pending;
    }
    if (pending >= kMaxPendingWorkOperations || state.operations.size() >= kMaxWorkOperations) {
      return refused(WorkFailureV1::Capacity);
    }
    started = std::make_shared<Slot>();
    Admitted admitted{work, profile, operation, started, std::nullopt};
    const WorkOperationStateV1 first = state_of(admitted);
    // What the shutdown does with it: cancel it on its own executor (a signal is not for other threads) and wait
    // for the slot.
    WorkTask shutdown_task{
        [runtime, signal] { asio::post(runtime, [signal] { signal->emit(asio::cancellation_type::terminal); }); },
        [slot = started](platform::Clock::time_point deadline) {
          std::unique_lock lock(slot->mutex);
          // Negative once the deadline has passed, so it is raised to zero below. A deadline 2 s
          // ago gives a wait of 0, and the predicate is still checked, so an operation that
          // already ended is not reported as StillRunning.
          const auto wait = deadline - platform::real_clock().now();
          if (!slot->finished.wait_for(lock, std::max(wait, decltype(wait)::zero()),
                                       [&] { return slot->result.has_value(); })) {
            return WorkTaskEnd::StillRunning;
          }
          return slot->cancelled ? WorkTaskEnd::Cancelled : WorkTaskEnd::Finished;
        }};
    state.operations.emplace(key, Running{std::move(shutdown_task), std::move(admitted)});
    return first;
  });
  if (!answered) return refused(WorkFailureV1::Unavailable);
  if (started) {
    // Spawned after the lock is released: the task may finish at once on another thread.
    asio::co_spawn(runtime, std::move(task),
                   asio::bind_cancellation_slot(
                       signal->slot(), [slot = std::move(started), signal](std::exception_ptr failed,
                                                                          WorkOperationStateV1 result) {
                         {
                           const std::lock_guard lock(slot->mutex);
                           slot->cancelled = failed != nullptr;
                           slot->result = failed ? refused(WorkFailureV1::Unavailable) : std::move(result);
                         }
                         slot->finished.notify_all();
                       }));
  }
  return std::move(*answered);
}

WorkOperationStateV1 WorkOperationRegistry::state(core::work::ids::WorkCommandId id,
                                                  const core::work::ids::WorkId& work, bool acknowledge) {
  const std::string key = id_key(id);
  auto answered = registered_.with([&](Registered& state) -> WorkOperationStateV1 {
    settle_finished(state);
    Admitted* entry = nullptr;
    if (auto running = state.operations.find(key); running != state.operations.end() && running->second.admitted) {
      entry = &*running->second.admitted;
    }
    if (auto settled = state.settled.find(key); settled != state.settled.end()) entry = &settled->second;
    // The rule gets no Work when nothing was found, an entry without a record included. The lines
    // after it dereference entry, so they rely on the rule having answered in that case.
    if (const auto rule = ipc::work::operation_status_rule(entry ? std::optional(entry->work) : std::nullopt, work)) {
      return *rule;
    }
    static_cast<void>(take_result(*entry));
    // Copied before the sweep below, which may move the record and leave entry pointing at an
    // erased one.
    WorkOperationStateV1 out = state_of(*entry);
    // An acknowledged outcome has been read: it leaves. A pending one stays as it is.
    if (acknowledge && entry->result) {
      // An outcome picked up just above may still sit in operations; the sweep moves it to
      // settled, so one erase covers both cases. The key leaves settled_order as well, or the
      // order would name an outcome that is gone.
      settle_finished(state);
      if (state.settled.erase(key) > 0) std::erase(state.settled_order, key);
    }
    return out;
  });
  return answered ? std::move(*answered) : refused(WorkFailureV1::Unavailable);
}

// Looks into the slots itself, so an operation that ended but was not swept yet does not count. A
// table that cannot be reached answers false.
bool WorkOperationRegistry::any_running() {
  const auto answered = registered_.with([](Registered& state) {
    for (auto& [_, running] : state.operations) {
      if (!running.admitted || !take_result(*running.admitted)) return true;
    }
    return false;
  });
  return answered.value_or(false);
}

namespace {
// Lets the pane commands reach the registry and the hand-overs through WorkHostState. The registry
// must not be null, as it is used unchecked; hand_overs may be.
class RegistryWorkHost final : public WorkHostState {
 public:
  RegistryWorkHost(std::shared_ptr<WorkOperationRegistry> registry,
                   std::shared_ptr<app::work_resources::HandOverRegistry> hand_overs)
      : registry_(std::move(registry)), hand_overs_(std::move(hand_overs)) {}
  bool any_work_running() const override { return registry_->any_running(); }
  void end_active_hand_overs() override {
    if (hand_overs_) app::work_resources::release_presented_hand_overs(*hand_overs_);
  }

 private:
  std::shared_ptr<WorkOperationRegistry> registry_;
  std::shared_ptr<app::work_resources::HandOverRegistry> hand_overs_;
};
}  // namespace

std::shared_ptr<WorkHostState> registry_work_host(std::shared_ptr<WorkOperationRegistry> registry,
                                                  std::shared_ptr<app::work_resources::HandOverRegistry> hand_overs) {
  return std::make_shared<RegistryWorkHost>(std::move(registry), std::move(hand_overs));
}

std::shared_ptr<WorkOperationRegistry> program_work_operations(const CommandCall& call) {
  return installed_state<WorkOperationRegistry>(call);
}

namespace {

ipc::work::WorkOperationResponseV1 operation_answer(std::string profile, core::work::ids::WorkCommandId id,
                                                    WorkOperationStateV1 state) {
  return ipc::work::WorkOperationResponseV1(std::move(profile), id, std::move(state));
}

asio::awaitable<CommandAnswer> work_operation_body_default(const CommandCall& call) {
  return work_operation_command(call);
}
asio::awaitable<CommandAnswer> work_operation_status_body_default(const CommandCall& call) {
  return work_operation_status_command(call);
}

}  // namespace

// No value means go ahead. The caller is checked first, so nothing is serialised for one that is
// refused. The size is that of the operation written out again as JSON, and exactly the limit
// still passes.
std::optional<WorkFailureV1> admit_operation_call(const CommandCall& call, const WorkOperationV1* input) {
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name)) {
    return WorkFailureV1::Unavailable;
  }
  if (input != nullptr && json::write(*input).size() > kMaxWorkOperationInputBytes) return WorkFailureV1::Capacity;
  return std::nullopt;
}

WorkOperationResponseV1 admit_work_operation(const CommandCall& call, asio::any_io_executor runtime,
                                             std::string expected, core::work::ids::WorkCommandId id,
                                             core::ids::ProfileId profile, const WorkOperationV1& operation) {
  const auto registry = program_work_operations(call);
  if (!registry) return ipc::work::work_operation_refused(std::move(expected), id, WorkFailureV1::Unavailable);
  // Captures copies instead of the call, because the run goes on after the call was answered. The
  // services are gathered now, but the run begins only when the spawned task is invoked, so a
  // repeated id drops it unstarted.
  WorkOperationTask task = [services = work_lead_run_services(call, operation), operation, profile] {
    return start_work_lead_run(services, operation, profile);
  };
  auto answered = registry->admit(std::move(runtime), id, profile, operation, std::move(task));
  return operation_answer(std::move(expected), id, std::move(answered));
}

WorkOperationResponseV1 read_work_operation(const CommandCall& call, std::string expected,
                                            core::work::ids::WorkCommandId id, const core::work::ids::WorkId& work,
                                            bool acknowledge) {
  const auto registry = program_work_operations(call);
  if (!registry) return ipc::work::work_operation_refused(std::move(expected), id, WorkFailureV1::Unavailable);
  return operation_answer(std::move(expected), id, registry->state(id, work, acknowledge));
}

AsyncCommandBody work_operation_body(std::string_view name) {
  if (name == "work_operation") return &work_operation_body_default;
  if (name == "work_operation_status") return &work_operation_status_body_default;
  return nullptr;
}

}  // namespace nomvel::desktop
