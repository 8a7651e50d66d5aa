#pragma once
// The shared gate of an agent view: at most one navigation or recovery gate open at a time, named by the 14-word
// stamp record of the operation that opened it, the view's renderer-lost mark, and which native location callback,
// if any, owns the gate meanwhile: a replacement waiting for its rejoin, or a callback deferred across lifecycle
// work (the next gate owner takes that one over). The UI thread and the view's native callbacks share it; a poisoned
// lock answers failure to everything.

#include <array>
#include <cstdint>
#include <optional>

#include "nomvel/base/lock.hpp"

namespace nomvel::engine {

// A stamp record as the agent runtime carries it: identity (2), generation (4), mode, c1..c5, owner word, tag byte.
using AgentStampWords = std::array<std::uint64_t, 14>;

enum class AgentGateKind : std::uint8_t { None, Navigation, Recovery };

struct AgentGateState {
  AgentGateKind open = AgentGateKind::None;
  AgentStampWords target{};
  std::optional<std::uint64_t> expected_document;
  bool renderer_lost = false;
  bool replacement_owns = false;
  bool deferred_callback = false;
  // Closed: callbacks of the lifecycle that ended no longer act; the next gate opened starts a new one.
  bool lifecycle_closed = false;
};

class AgentGateCell {
 public:
  // Fails while another gate is open.
  bool open_navigation(const AgentStampWords& target, std::optional<std::uint64_t> expected_document);
  // Fails while another gate is open or unless the renderer loss is marked.
  bool open_recovery(const AgentStampWords& target);
  // True when exactly that gate was open; it is closed then (a recovery also clears the renderer-lost mark).
  bool retire_navigation(const AgentStampWords& target);
  bool retire_recovery(const AgentStampWords& target);
  bool mark_renderer_lost();
  // A location callback defers across lifecycle work; fails while a replacement owns the gate.
  bool defer_callback();
  // A replacement takes the gate until its rejoin; fails while a deferred callback owns it.
  bool take_for_replacement();
  // A callback that does not keep the gate lets it go; fails only on a poisoned lock.
  bool release_callback();
  // The rejoin's check: true when the replacement's mark was there, which it clears.
  bool take_replacement_mark();
  // Whether a callback deferred across lifecycle work still owns the gate (none: poisoned).
  std::optional<bool> deferred_owner();
  // True when no callback owns the gate.
  bool confirm_free();
  void reset_ownership();
  void close_lifecycle();
  // True while the lifecycle is closed, and on a poisoned lock.
  bool lifecycle_closed();
  std::optional<AgentGateState> snapshot();
  base::PoisonableLock<AgentGateState>& lock() { return state_; }

 private:
  base::PoisonableLock<AgentGateState> state_;
};

}  // namespace nomvel::engine
