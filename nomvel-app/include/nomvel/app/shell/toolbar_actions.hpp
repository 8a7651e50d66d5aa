#pragma once
// The admission of a click on an extension's toolbar action: the call must name an action the chrome was shown for
// the tab in front, fit the eight invocations that may wait for the engine at once, and get a fresh invocation id
// before the engine runs it. Every refusal is logged with its typed reason and reported to the front-end as an
// action failure.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "nomvel/app/ports/toolbar_action.hpp"
#include "nomvel/app/shell/operation_answer.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

inline constexpr std::uint8_t kToolbarActionCallKind = 101;
inline constexpr std::size_t kMaxPendingToolbarCalls = 8;
inline constexpr std::string_view kToolbarRejectedLine =
    "extensions: toolbar action synchronously rejected with typed reason ";

// The invocation ids a click gets: one counter for the shell's life.
struct ToolbarCallState {
  std::uint64_t next_call_id = 1;
  bool ids_left = true;  // cleared once the last id was given
};

// Kind 101 carries a ToolbarActionClick, scoped to the window it was made in, inside an operation.
// The one writer and the one reader of kind 101. The reader refuses another kind and a mode other than 0 or 1.
ShellMessage toolbar_action_message(const ToolbarActionClick& click);
std::optional<ToolbarActionClick> read_toolbar_action_message(const ShellMessage& message);
// The click is run only when it names an action the shell shows on the focused window's tab in front, enabled, of
// the profile's live extension runtime, and fewer than eight invocations wait for the engine; the engine then gets
// it with a fresh invocation id, kept until the engine settles it. A refusal is logged with its typed reason and
// reported to the front-end as an action failure.
OperationAnswer invoke_toolbar_action(ShellState& state, const ToolbarActionClick& click);

}  // namespace nomvel::app
