#pragma once
// The shared gate of an agent view: at most one navigation or recovery gate open at a time, named by the 14-word
// stamp record of the operation that opened it, the view's renderer-lost mark, and which native location callback,
// if any, owns the gate meanwhile: a replacement waiting for its rejoin, or a callback deferred across lifecycle
// work (the next gate owner takes that one over). The UI thread and the view's native callbacks share it; a poisoned
// lock answers failure to everything. Each gate it opens arms the view's navigation gate for the same operation, which
// decides the navigation's one outcome from the view's own navigation events.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_navigation_gate.hpp"

namespace nomvel::engine {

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
  // The site rules decide which pages a navigation's scope admits; without them only its own target passes.
  explicit AgentGateCell(std::shared_ptr<AgentScopeRules> rules = nullptr);
  // Fails while another gate is open, or when the navigation gate refuses the page: without one only the blank page
  // passes.
  bool open_navigation(const AgentStampWords& target, std::optional<std::uint64_t> expected_document,
                       const std::optional<AgentGateTarget>& page = std::nullopt);
  // Fails while another gate is open or unless the renderer loss is marked.
  bool open_recovery(const AgentStampWords& target, const std::optional<AgentGateTarget>& page = std::nullopt);
  // True when exactly that gate was open; it is closed then (a recovery also clears the renderer-lost mark). A
  // recovery that did not recover leaves the navigation gate in recovery mode.
  bool retire_navigation(const AgentStampWords& target);
  bool retire_recovery(const AgentStampWords& target, bool recovered);
  // Also puts the navigation gate into recovery mode.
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
  AgentNavigationGate& navigation() { return *navigation_; }

 private:
  base::PoisonableLock<AgentGateState> state_;
  std::shared_ptr<AgentNavigationGate> navigation_;
};

}  // namespace nomvel::engine
