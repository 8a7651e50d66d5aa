#pragma once
// The release of a controller work handle: when the task that runs a work ends or is dropped (or the handle goes
// before its task starts), the work state is stripped of its live parts (its provider key or client, its objective,
// its transport and with it the agent context, its attached page object; its active agent task is closed) and handed
// back with its fault through a shared return slot. A slot holds one form at a time under its lock, so an outcome the
// work's run body already wrote is never replaced: the work state is dropped instead.
//
// The work state and the three controller operations the release runs are the agent task controller's; the state
// holds here only the parts the release touches, and the operations are reached through `ControllerWorkSteps`.

#include <array>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/agent_transport.hpp"
#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/platform/secret.hpp"

namespace nomvel::agentic::provider_transport {

class AgentClientHandle;

// One byte; the values the release meets.
enum class ControllerFaultKind : std::uint8_t { Backpressure = 61, Shutdown = 81, Contract = 82, None = 88 };

struct ControllerFault {
  ControllerFaultKind kind = ControllerFaultKind::None;
  std::array<std::uint8_t, 4> detail{};
  friend bool operator==(const ControllerFault&, const ControllerFault&) = default;
};

// The controller's own records, opaque here.
class ActiveAgentTask {
 public:
  virtual ~ActiveAgentTask() = default;
};
class AttachedPageObject {
 public:
  virtual ~AttachedPageObject() = default;
};
// Where a work's event journal is reached.
class WorkPageState {
 public:
  virtual ~WorkPageState() = default;
};

// The request a work was started with.
struct WorkStartRecord {
  std::optional<std::string> objective;
};

// A direct route's provider key, wiped as it is freed.
struct DirectRouteKey {
  ProviderKind provider = ProviderKind::OpenAi;
  platform::SecretText key;
};
using WorkModelAccess = std::variant<std::monostate, DirectRouteKey, std::shared_ptr<AgentClientHandle>>;

struct ControllerWorkState {
  std::unique_ptr<ActiveAgentTask> active_task;
  std::optional<WorkStartRecord> start;
  WorkModelAccess model_access;
  // Dropping it stops its agent context.
  std::unique_ptr<AgentProviderTransport> transport;
  std::unique_ptr<AttachedPageObject> page_object;
  ControllerFault fault;
};

// The forms of a return slot: waiting as created; the work handed back by the release; or the run body's own
// outcome, whose content is the controller's.
struct WorkSlotWaiting {};
struct ReturnedWork {
  std::unique_ptr<ControllerWorkState> state;
  ControllerFault fault;
};
struct WorkRunOutcome {
  std::uint8_t kind = 0;
};
using WorkReturnForm = std::variant<WorkSlotWaiting, ReturnedWork, WorkRunOutcome>;
using WorkReturnSlot = base::PoisonableLock<WorkReturnForm>;

inline std::shared_ptr<WorkReturnSlot> new_work_return_slot() {
  return std::make_shared<WorkReturnSlot>(WorkSlotWaiting{});
}

// A kind number and the kind's data.
struct WorkEvent {
  std::uint8_t kind = 0;
  std::vector<std::uint8_t> data;
};
// The work was handed back.
inline constexpr std::uint8_t kWorkReleasedEventKind = 34;

struct ClosedAgentTask {
  std::unique_ptr<ActiveAgentTask> task;
  std::uint8_t verdict = 0;
};

// The agent task controller's operations that the release runs.
class ControllerWorkSteps {
 public:
  virtual ~ControllerWorkSteps() = default;
  virtual ClosedAgentTask close_agent_task(std::unique_ptr<ActiveAgentTask> task, bool flag) = 0;
  // The work's current page state, or the `Contract` fault when it has none.
  virtual std::expected<WorkPageState*, ControllerFault> current_page_state(ControllerWorkState& state) = 0;
  virtual ControllerFaultKind push_work_event(WorkPageState& page, const WorkEvent& event) = 0;
};

// Holds one work while the task that runs it is alive, and releases it when it goes.
class ControllerWorkHandle {
 public:
  ControllerWorkHandle(std::unique_ptr<ControllerWorkState> state, std::shared_ptr<WorkReturnSlot> owner,
                       std::shared_ptr<WorkReturnSlot> redirect, std::shared_ptr<ControllerWorkSteps> steps)
      : state_(std::move(state)), owner_(std::move(owner)), redirect_(std::move(redirect)), steps_(std::move(steps)) {}
  ControllerWorkHandle(ControllerWorkHandle&&) noexcept = default;
  ControllerWorkHandle& operator=(ControllerWorkHandle&&) = delete;
  ~ControllerWorkHandle();

  bool holds_work() const { return state_ != nullptr; }

 private:
  friend void release_controller_work_handle(ControllerWorkHandle& handle);

  std::unique_ptr<ControllerWorkState> state_;
  std::shared_ptr<WorkReturnSlot> owner_;
  std::shared_ptr<WorkReturnSlot> redirect_;
  std::shared_ptr<ControllerWorkSteps> steps_;
};

// Runs once per work: a handle already released (or moved from) holds no work, and its release touches nothing.
void release_controller_work_handle(ControllerWorkHandle& handle);

}  // namespace nomvel::agentic::provider_transport
