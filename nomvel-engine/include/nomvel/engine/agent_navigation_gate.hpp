#pragma once
// The navigation gate of an agent task context: it tells the navigation the engine started apart from everything else
// the page does (redirects, script navigations, a renderer crash, a person's input) and lets exactly one outcome out
// per gated navigation. The view's native handlers and the engine's navigation, recovery, cancellation and
// renderer-loss operations share it on the UI thread, while the operation's owner may claim the delivered flag from
// its own thread (a cancellation): a compare-and-swap of that flag from 0 to 1 is the only way an outcome goes out.
// A poisoned lock counts as locked out: three-way answers report 2, everything else refuses.

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_site.hpp"

namespace nomvel::engine {

// A stamp record as the agent runtime carries it: identity (2), generation (4), mode, c1..c5, owner word, tag byte.
// It names the operation that owns a gate.
using AgentStampWords = std::array<std::uint64_t, 14>;

inline constexpr std::string_view kAgentBlankUrl = "about:blank";
// A navigation is let through at most seven redirects; the eighth leaves its target.
inline constexpr std::uint64_t kAgentGateRedirectLimit = 7;
// The outcome code of a navigation that left its target: a redirect out of it, too many redirects, a completion
// elsewhere, or an error.
inline constexpr std::uint8_t kAgentGateLeftTarget = 6;
// A descriptor whose tag byte is this names no specific operation.
inline constexpr std::uint8_t kAgentGateAnyTag = 3;
inline constexpr std::uint8_t kAgentGateNoSecondary = 2;

// The three-way answers.
inline constexpr std::uint8_t kAgentGateLockedOut = 2;
// `enter_recovery_mode` on a gate already in recovery mode.
inline constexpr std::uint8_t kAgentGateRefused = 3;

// Which scope URLs a navigation target admits belongs to the agent policy's site rules.
class AgentScopeRules {
 public:
  virtual ~AgentScopeRules() = default;
  virtual bool scope_admits_url(const NavigationScope& scope, std::string_view url) = 0;
};

// The page a gated navigation goes to, with the scope of further pages it admits.
struct AgentGateTarget {
  std::string url;
  std::optional<NavigationScope> scope;
  friend bool operator==(const AgentGateTarget&, const AgentGateTarget&) = default;
};

using AgentDeliveredFlag = std::shared_ptr<std::atomic<std::uint8_t>>;

enum class AgentGateEventType : std::uint8_t {
  Starting = 0,
  Redirect = 1,
  Completed = 2,
  Content = 3,
  Failed = 4,
  Cancelled = 5,
};
struct AgentGateEvent {
  AgentGateEventType type = AgentGateEventType::Starting;
  std::string url;
  std::uint64_t navigation_id = 0;
};

struct AgentGateOutcome {
  std::uint8_t code = 0;  // 0 the navigation reached its target, else `kAgentGateLeftTarget`
  std::optional<std::string> committed_url;
  AgentStampWords descriptor{};
  bool admitted = false;  // the completed URL passed the target check
  friend bool operator==(const AgentGateOutcome&, const AgentGateOutcome&) = default;
};

enum class AgentGateChange : std::uint8_t {
  NoChange,
  Ignored,
  Delivered,  // an outcome went out before any completion (a redirect out of the target) or for a blank navigation
  Outcome,    // the completion's full outcome
  LockedOut,
};
struct AgentGateFeed {
  AgentGateChange change = AgentGateChange::NoChange;
  std::optional<AgentGateOutcome> outcome;
  bool recovery_started = false;
  // The result of a secondary navigation whose content arrived (0 or 1).
  std::optional<std::uint8_t> secondary_result;
};

struct AgentNavigationGateState {
  std::optional<std::uint64_t> pending_starting_id;
  std::uint8_t state = 2;  // 0 navigating without an id, 1 navigating with one, 2 idle
  std::uint64_t navigation_id = 0;
  std::optional<AgentGateTarget> target;
  AgentGateOutcome outcome;
  AgentStampWords descriptor{};
  std::optional<std::string> committed_url;
  AgentDeliveredFlag delivered;
  std::uint64_t redirects = 0;
  bool scope_admitted = false;
  bool content_seen = false;
  std::optional<std::uint64_t> secondary_id;
  bool secondary_delivered = false;
  std::uint8_t secondary_result = kAgentGateNoSecondary;
  bool closed = false;
  bool blank_allowance = false;
  bool blank_waiting = false;
  bool recovery_mode = false;
  bool recoverable = false;
  bool recovery_running = false;
  bool recovery_wanted = false;
  bool recovery_retried = false;
};

class AgentNavigationGate {
 public:
  // No rules: no scope admits anything beyond its target.
  explicit AgentNavigationGate(std::shared_ptr<AgentScopeRules> rules = nullptr) : rules_(std::move(rules)) {}

  base::PoisonableLock<AgentNavigationGateState>& lock() { return state_; }
  AgentScopeRules* rules() const { return rules_.get(); }

 private:
  base::PoisonableLock<AgentNavigationGateState> state_;
  std::shared_ptr<AgentScopeRules> rules_;
};

// Arms an open, idle gate whose recovery mode equals `recovery` and that runs, wants or retried no recovery, for an
// operation not yet cancelled (its delivered flag still 0). A recovery's target may be absent: then only the blank page
// passes.
bool start_gated_navigation(AgentNavigationGate& gate, const AgentStampWords& descriptor,
                            std::optional<AgentGateTarget> target, const AgentDeliveredFlag& delivered, bool recovery);
bool gate_owns(AgentNavigationGate& gate, const AgentStampWords& descriptor, bool recovery);
// A recovery operation's take: the gate goes idle; a successful recovery's navigation becomes the gate's secondary one
// (unless the gate is in recovery mode), a failed one leaves the gate in recovery mode. None unless it owns the gate.
std::optional<AgentGateOutcome> take_gate_outcome(AgentNavigationGate& gate, const AgentStampWords& descriptor,
                                                  bool success);
// The take of any operation that owns the gate, without those effects.
std::optional<AgentGateOutcome> take_gate_outcome(AgentNavigationGate& gate, const AgentStampWords& descriptor);
// Lets one blank-page start pass an idle gate.
bool allow_blank_navigation(AgentNavigationGate& gate);
// The gate no longer takes navigations (its context retired).
void close_navigation_gate(AgentNavigationGate& gate);

// Renderer loss: 1 when a navigation was in progress (it is marked delivered so that no success goes out), 0 when the
// gate was idle, `kAgentGateRefused` when already in recovery mode, 2 when locked out.
std::uint8_t enter_recovery_mode(AgentNavigationGate& gate);
// Ends a running recovery: 0 ended (or retried once), 1 give up on a second retry, 2 locked out, 3 nothing running.
std::uint8_t next_recovery_step(AgentNavigationGate& gate, bool retry_allowed);
// The page moved by itself: 1 when a recovery started, 0 otherwise, 2 when locked out.
std::uint8_t note_location_change(AgentNavigationGate& gate);
// 1 when a wanted recovery started, 0 otherwise, 2 when locked out.
std::uint8_t try_start_recovery(AgentNavigationGate& gate);

// Whether a navigation the page starts may proceed in a view without a request guard.
bool admit_navigation_start(AgentNavigationGate& gate, std::string_view url);
// True while the gate holds no navigation and allows no blank start (none when locked out).
std::optional<bool> gate_is_idle(AgentNavigationGate& gate);
AgentGateFeed feed_navigation_event(AgentNavigationGate& gate, const AgentGateEvent& event);

bool admit_redirect(const AgentGateTarget& target, std::string_view url, AgentScopeRules* rules);
// The committed URL (none for the blank page of a navigation without a target), or `kAgentGateLeftTarget`.
struct AgentCompletedUrl {
  std::uint8_t code = 0;
  std::optional<std::string> url;
};
AgentCompletedUrl check_completed_url(const std::optional<AgentGateTarget>& target, std::string_view url,
                                      bool after_redirects, AgentScopeRules* rules);

}  // namespace nomvel::engine
