#pragma once
// Work's on-demand operations (a run of the lead, a plan, a start…): the registry admits each under the correlation
// identifier the front-end chose, runs it as a task of the asynchronous runtime, keeps its outcome until the
// front-end acknowledges it and answers its state. Operations outlive the views that sent them; the registry is the
// application's, in the host's managed state.
//
// The registry's lock is held only for lookups and moves: a task reports through a slot of its own, which the
// registry polls and never awaits.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/lock.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/work_product.hpp"
#include "nomvel/ipc/work_operations.hpp"

namespace nomvel::app::work_resources {
class HandOverRegistry;
}

namespace nomvel::desktop {

using ipc::work::WorkOperationStateV1;
using ipc::work::WorkOperationV1;

inline constexpr std::size_t kMaxPendingWorkOperations = 4;
inline constexpr std::size_t kMaxSettledWorkOperations = 256;
// An operation's input, written as JSON, is at most this long.
inline constexpr std::size_t kMaxWorkOperationInputBytes = 262'144;

// The Work an operation names.
core::work::ids::WorkId work_of_operation(const WorkOperationV1& operation);

// What the registry runs for one admitted operation: its final state (settled, planned or refused).
using WorkOperationTask = std::function<asio::awaitable<WorkOperationStateV1>()>;

// The registry of Work's running operations: the on-demand operations it admits and runs, each with its task, at
// most 16 held and 4 pending at a time, their outcomes kept for the front-end (256 at most, the oldest giving way),
// and closed for good when the shutdown takes the tasks. Its lock guards the closing flag and the operations
// together, so an operation is either registered before the shutdown took the tasks (and is then cancelled and
// awaited) or refused. It is also the Work tools' shared state that the shell marks closing when it shuts down.
class WorkOperationRegistry final : public WorkOperations, public app::WorkToolsClosing {
 public:
  // A task of the shutdown's own keeping: false when the registry is closing, holds 16 operations or this id
  // already, or its lock is broken.
  bool register_operation(std::string id, WorkTask task);
  // The operation ended by itself: the shutdown no longer awaits it. An unknown id does nothing.
  void unregister_operation(std::string_view id);
  std::size_t size() const;
  std::optional<std::vector<WorkTask>> close_and_take() override;
  void mark_work_tools_closing() override;

  // Operations are admitted only once the registry is ready.
  void set_ready();
  // Admits `operation` under `id`, running `task` on `runtime`, or answers the state of the operation already known
  // under it: the same operation, Work and profile replays it; another is "conflict". A new one is "capacity" while
  // four are pending or sixteen are held, "unavailable" before the registry is ready or when its lock is broken,
  // "shutdown" once it closes.
  WorkOperationStateV1 admit(asio::any_io_executor runtime, core::work::ids::WorkCommandId id,
                             core::ids::ProfileId profile, const WorkOperationV1& operation, WorkOperationTask task);
  // The state of the operation under `id` for `work`; with `acknowledge`, a finished one then leaves.
  WorkOperationStateV1 state(core::work::ids::WorkCommandId id, const core::work::ids::WorkId& work, bool acknowledge);
  // Whether any operation's task still runs; false when the lock cannot be had.
  bool any_running();

 private:
  // The tests break and hold the lock to show what the registry answers then.
  friend struct WorkOperationRegistryLockAccess;

  // Written once by the task's completion, read by the registry's polls and the shutdown's wait.
  struct Slot {
    std::mutex mutex;
    std::condition_variable finished;
    std::optional<WorkOperationStateV1> result;
    bool cancelled = false;
  };
  struct Admitted {
    core::work::ids::WorkId work;
    core::ids::ProfileId profile;
    WorkOperationV1 operation;
    std::shared_ptr<Slot> slot;
    std::optional<WorkOperationStateV1> result;  // taken from the slot once the task has finished
  };
  struct Running {
    WorkTask task;
    std::optional<Admitted> admitted;  // none for a task of the shutdown's own keeping
  };
  struct Registered {
    bool closing = false;
    bool ready = false;
    std::map<std::string, Running, std::less<>> operations;
    std::map<std::string, Admitted, std::less<>> settled;
    std::deque<std::string> settled_order;  // oldest first
    std::string dropped_through;            // the newest identifier whose outcome gave way
  };
  static bool take_result(Admitted& entry);
  static void settle_finished(Registered& state);
  static WorkOperationStateV1 state_of(const Admitted& entry);

  mutable base::PoisonableLock<Registered> registered_;
};

// What the Work host answers the pane's commands, over the registries: a run is going while any operation's task
// runs; ending the active hand-overs gives back every page being presented, presented or continued.
std::shared_ptr<WorkHostState> registry_work_host(std::shared_ptr<WorkOperationRegistry> registry,
                                                  std::shared_ptr<app::work_resources::HandOverRegistry> hand_overs);

// The registry kept in the host's managed state, or none before the program made it.
std::shared_ptr<WorkOperationRegistry> program_work_operations(const CommandCall& call);

using ipc::work::WorkOperationResponseV1;

// The caller, then the bound on an operation's input: "unavailable", "capacity", or none when both pass.
std::optional<ipc::work::WorkFailureV1> admit_operation_call(const CommandCall& call, const WorkOperationV1* input);
// The registry's answer for an operation of a confirmed profile; "unavailable" before the program made the registry.
WorkOperationResponseV1 admit_work_operation(const CommandCall& call, asio::any_io_executor runtime,
                                             std::string expected, core::work::ids::WorkCommandId id,
                                             core::ids::ProfileId profile, const WorkOperationV1& operation);
WorkOperationResponseV1 read_work_operation(const CommandCall& call, std::string expected,
                                            core::work::ids::WorkCommandId id, const core::work::ids::WorkId& work,
                                            bool acknowledge);

// The two commands: the caller, the input's bound, then the product view confirms the profile and the Work before
// the registry is asked. The timer type is a parameter for the tests' manual clock.
template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_operation_command(const CommandCall& call,
                                                      platform::Clock& clock = platform::real_clock()) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto id = future_argument<core::work::ids::WorkCommandId>(call, 1);
  if (!id) co_return id.error();
  auto operation = future_argument<WorkOperationV1>(call, 2);
  if (!operation) co_return operation.error();
  if (const auto refused = admit_operation_call(call, &*operation)) {
    co_return answer_value(ipc::work::work_operation_refused(std::move(*expected), *id, *refused));
  }
  const auto profile = co_await build_work_product_view<Timer>(call, *expected, work_of_operation(*operation), clock);
  if (!profile) co_return answer_value(ipc::work::work_operation_refused(std::move(*expected), *id, profile.error()));
  co_return answer_value(admit_work_operation(call, co_await asio::this_coro::executor, std::move(*expected), *id,
                                              *profile, *operation));
}

template <class Timer = asio::steady_timer>
asio::awaitable<CommandAnswer> work_operation_status_command(const CommandCall& call,
                                                             platform::Clock& clock = platform::real_clock()) {
  auto expected = future_argument<std::string>(call, 0);
  if (!expected) co_return expected.error();
  const auto work = future_argument<core::work::ids::WorkId>(call, 1);
  if (!work) co_return work.error();
  const auto id = future_argument<core::work::ids::WorkCommandId>(call, 2);
  if (!id) co_return id.error();
  const auto acknowledge = future_argument<bool>(call, 3);
  if (!acknowledge) co_return acknowledge.error();
  if (const auto refused = admit_operation_call(call, nullptr)) {
    co_return answer_value(ipc::work::work_operation_refused(std::move(*expected), *id, *refused));
  }
  const auto profile = co_await build_work_product_view<Timer>(call, *expected, *work, clock);
  if (!profile) co_return answer_value(ipc::work::work_operation_refused(std::move(*expected), *id, profile.error()));
  co_return answer_value(read_work_operation(call, std::move(*expected), *id, *work, *acknowledge));
}

// `work_operation` and `work_operation_status`, or none for any other name.
AsyncCommandBody work_operation_body(std::string_view name);

}  // namespace nomvel::desktop
