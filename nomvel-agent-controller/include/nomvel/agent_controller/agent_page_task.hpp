#pragma once
// How a Work resource starts the agent's task in its page: fresh, or from the task state an earlier run of the task
// retained. The step only moves what the task controller is given and answers; what it takes (a copy of the page's
// identity and a reference on the caller's handle) it gives back on every fault, and a started task that has no
// usable page state is given back too.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <variant>

namespace nomvel::agent_controller {

// The task controller's fault, as it answers it: its kind byte and a detail byte.
struct AgentTaskFault {
  std::uint8_t kind = 0;
  std::uint8_t detail = 0;
  friend bool operator==(const AgentTaskFault&, const AgentTaskFault&) = default;
};

// A started task without a usable page state.
inline constexpr std::uint8_t kMissingPageStateFaultKind = 82;
// The controller state of a task whose page state was already given up.
inline constexpr std::uint8_t kTaskStateWithoutPage = 4;

// The identity of a resource's page: its shared part stands for the page and is compared by identity.
struct AgentPageIdentity {
  std::shared_ptr<const void> page;
  std::uint64_t document = 0;
  friend bool operator==(const AgentPageIdentity&, const AgentPageIdentity&) = default;
};

// The resource's side: the identity of the page it lends.
class PageIdentitySource {
 public:
  virtual ~PageIdentitySource() = default;
  virtual AgentPageIdentity page_identity() const = 0;
};

// What the task controller keeps of a task between runs, and hands back when it starts one.
struct AgentTaskState {
  std::uint8_t controller_state = 0;
  std::chrono::seconds time_seconds{0};
  std::chrono::nanoseconds time_nanos{0};
  std::shared_ptr<void> body;
};

// A record of the caller's that the step hands on unread (or, for the third, copies into its answer).
using CallerRecord = std::shared_ptr<const void>;

// The task's parameters and the caller's records, handle, word and values, as the controller takes them.
struct AgentTaskSetup {
  std::shared_ptr<const void> parameters;
  CallerRecord first;
  CallerRecord second;
  CallerRecord third;
  std::uint64_t word = 0;
  std::uint64_t value_a = 0;
  std::uint64_t value_b = 0;
};

struct StartedAgentTask {
  std::optional<AgentTaskState> state;  // none: the task has no page state
  std::uint64_t word_a = 0;
  std::uint64_t word_b = 0;
  std::shared_ptr<void> start_part;
};
using AgentTaskStartAnswer = std::variant<AgentTaskFault, StartedAgentTask>;

// The agent task controller's two entries: a fresh start, and a start from a retained state, which it checks
// against the identity source first.
class AgentTaskStarter {
 public:
  virtual ~AgentTaskStarter() = default;
  virtual AgentTaskStartAnswer start_agent_task(const AgentTaskSetup& setup, const PageIdentitySource& identity,
                                                std::shared_ptr<void> handle) = 0;
  virtual AgentTaskStartAnswer resume_agent_task(AgentTaskState retained, const AgentTaskSetup& setup,
                                                 const PageIdentitySource& identity, std::shared_ptr<void> handle) = 0;
};

struct RunningAgentPageTask {
  std::shared_ptr<void> start_part;
  AgentPageIdentity identity;  // the kept copy
  std::uint64_t word_a = 0;
  std::uint64_t word_b = 0;
  std::shared_ptr<void> handle;  // the caller's, unchanged
  std::uint64_t word = 0;        // the caller's
  CallerRecord third;
  std::unique_ptr<AgentTaskState> state;
  std::chrono::seconds time_seconds{0};
  std::chrono::nanoseconds time_nanos{0};
};
using AgentPageTaskAnswer = std::variant<AgentTaskFault, RunningAgentPageTask>;

// Starts the task (resuming the retained state when there is one); a controller fault is answered as it came, a
// task without a usable page state as the missing page state's fault with the site recorded.
AgentPageTaskAnswer start_agent_page_task(AgentTaskStarter& controller, const AgentTaskSetup& setup,
                                          const PageIdentitySource& identity, const std::shared_ptr<void>& handle,
                                          std::optional<AgentTaskState> retained);

}  // namespace nomvel::agent_controller
