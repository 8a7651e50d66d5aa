#pragma once
// The engine's reports about a tab's native view that the view lifecycle, the presentation barrier and the view
// failure recovery own: committed documents, the sleep handshake, memory figures and views that ended unasked.

namespace nomvel::engine {
class EngineEvent;
}

namespace nomvel::app {

struct ShellState;
using engine::EngineEvent;
class ShellViewHooks;

// Kinds 19, 20, 38 to 42 and 62 to 64; false for any other kind, which is left to its owner.
bool take_view_event(ShellState& state, ShellViewHooks& hooks, EngineEvent& event);

}  // namespace nomvel::app
