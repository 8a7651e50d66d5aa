#pragma once
// The admission of a click on an extension's toolbar action: the call must match what the extension runtime
// registered (action, token, user gesture), fit the eight calls that may wait for the engine at once, and get a
// fresh call id before the engine runs it. Every refusal is logged with its typed reason and reported to the
// front-end as an action failure.

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/toolbar_action.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/operation_answer.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

inline constexpr std::uint8_t kToolbarActionCallKind = 101;
inline constexpr std::size_t kMaxPendingToolbarCalls = 8;
inline constexpr std::string_view kToolbarRejectedLine =
    "extensions: toolbar action synchronously rejected with typed reason ";

// What the extension browser surface knows of one runtime.
struct ExtensionRuntimeFacts {
  bool running = false;
  bool has_toolbar_action = false;
  std::array<std::uint64_t, 2> action_state{};
  std::uint64_t generation = 0;
};

struct RegisteredToolbarAction {
  ToolbarActionKey key{};
  std::uint64_t token = 0;
  bool without_gesture = false;  // may run without a user gesture
};

struct ToolbarRegistration {
  std::array<std::uint64_t, 2> action_state{};
  std::uint64_t generation = 0;
  std::vector<RegisteredToolbarAction> actions;
};

struct ToolbarCallState {
  ToolbarCallState();
  ToolbarCallState(const ToolbarCallState&) = delete;
  ToolbarCallState& operator=(const ToolbarCallState&) = delete;
  ~ToolbarCallState();

  // Keyed by runtime id.
  std::map<std::uint64_t, ToolbarRegistration> registrations;
  std::set<std::uint64_t> pending;
  std::uint64_t next_call_id = 1;
  bool ids_left = true;  // cleared once the last id was given
};

// A click as the front-end's message (kind 101) carries it.
struct ToolbarActionCall {
  std::uint64_t runtime_id = 0;
  ToolbarActionKey action{};
  std::uint64_t extra = 0;
  std::uint64_t token = 0;
  ToolbarCallPayload payload{};
  bool user_gesture = false;
};

class ToolbarActionHooks {
 public:
  virtual ~ToolbarActionHooks() = default;
  virtual std::optional<ExtensionRuntimeFacts> extension_runtime(const ShellState& state, std::uint64_t runtime_id) = 0;
  virtual void report_action_failure(ShellState& state, std::uint64_t runtime_id, ActionRejection reason) = 0;
};

OperationAnswer admit_toolbar_action_call(ShellState& state, ToolbarActionHooks& hooks, const ToolbarActionCall& call);

// Kind 101 carries a ToolbarActionClick, scoped to the window it was made in, inside an operation.
// The one writer and the one reader of kind 101. The reader refuses another kind and a mode other than 0 or 1.
ShellMessage toolbar_action_message(const ToolbarActionClick& click);
std::optional<ToolbarActionClick> read_toolbar_action_message(const ShellMessage& message);
// The click is run only when it names an action the shell shows on the focused window's tab in front, enabled, of
// the profile's live extension runtime, and fewer than eight invocations wait for the engine; the engine then gets
// it with a fresh invocation id, kept until the engine settles it. A refusal is logged with its typed reason and
// reported to the front-end as an action failure.
OperationAnswer invoke_toolbar_action(ShellState& state, const ToolbarActionClick& click);
// The engine settled the call: true when it was pending.
bool settle_toolbar_action_call(ShellState& state, std::uint64_t call_id);

}  // namespace nomvel::app
