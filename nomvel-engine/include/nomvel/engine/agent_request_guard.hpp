#pragma once
// The navigation guard of a Work resource view. The view's native handlers, its request-refusal handler and the Work
// resource operations share it: it knows the one navigation the agent armed, the page that navigation committed, and
// the window in which the page is with the person for a sign-in. Whatever breaks its rules ends it (phase 8) rather
// than reporting an error; the operation that owns the view then finds it ended. Every operation locks it; a poisoned
// lock answers locked out (2 where a three-way answer exists), not allowed, or nothing. Calls out (a hand-off owner,
// an observation target, a waker) happen after the lock is released.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_navigation_gate.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

enum class GuardPhase : std::uint8_t {
  Fresh = 0,
  Armed = 1,
  Started = 2,
  Committed = 3,
  DocumentReady = 4,
  Intermediate = 5,
  Settled = 6,
  HandOff = 7,
  Ended = 8,
  Retired = 9,
};

// The navigation kinds run 0 to 6; above 4 a target matches by scope and redirects are accepted; 6 can sign in.
inline constexpr std::uint8_t kGuardSignInKind = 6;
inline constexpr std::chrono::seconds kHandOffLongest{540};
inline constexpr std::chrono::seconds kGuardReloadWindow{20};
inline constexpr std::uint8_t kGuardRearmLimit = 5;
inline constexpr std::chrono::milliseconds kHandOffQuiet{300};
inline constexpr std::chrono::seconds kHandOffReadyRecent{2};
// An observation mode under which the observed page may move without being handed to the observation target.
inline constexpr std::uint8_t kObservationModeAllowsMoves = 1;

// The agent policy and the semantic page model: which URLs a kind admits, what a scope contains, and the hand-over
// rules of a sign-in.
class WorkNavigationPolicy {
 public:
  virtual ~WorkNavigationPolicy() = default;
  virtual bool kind_admits_url(std::uint8_t kind, std::string_view url) = 0;
  virtual bool scope_contains(const AgentGateTarget& target, std::string_view url) = 0;
  virtual bool scope_still_admits(std::uint8_t kind, const AgentGateTarget& target, std::string_view url) = 0;
  virtual bool hand_over_move_allowed(const AgentGateTarget& target, std::string_view url) = 0;
  virtual bool looks_secret_query(std::string_view query) = 0;
  virtual void note_cross_site_move(std::string_view target_site, std::string_view committed_site) = 0;
  // The registrable domain of the URL's host, or none.
  virtual std::optional<std::string> site_of_url(std::string_view url) = 0;
};

// Which page a record names: the page identity pair.
using GuardPageIdentity = std::array<std::uint64_t, 2>;
struct GuardPage {
  std::string url;
  GuardPageIdentity identity{};
  friend bool operator==(const GuardPage&, const GuardPage&) = default;
};

using GuardNotifier = std::shared_ptr<std::atomic<std::uint8_t>>;
using HandOffWaker = std::function<void(bool ready)>;

enum class HandOffWindowState : std::uint8_t { Idle, Navigating, Committed };

struct HandOffWindow {
  platform::Clock::time_point deadline{};
  std::string expected_target;
  std::string armed_url;
  std::uint64_t navigation_id = 0;
  HandOffWindowState state = HandOffWindowState::Navigating;
  bool consumed = false;
  bool counts_activity = true;
  bool first_start_awaited = true;
  bool content_seen = false;
  GuardPageIdentity identity{};
  std::uint8_t activity_level = 0;  // 0, 1, 2, saturating
  bool typed = false;
  bool visible = false;
  std::optional<platform::Clock::time_point> last_activity;
  HandOffWaker waker;
  std::string current_url;
  std::string committed_url;
  std::uint64_t count = 0;
};

struct AgentRequestGuardState {
  GuardPhase phase = GuardPhase::Fresh;
  std::optional<std::uint8_t> kind;
  std::optional<AgentGateTarget> target;
  std::uint64_t navigation_id = 0;
  bool navigated = false;
  bool arming_allowed = true;
  std::uint64_t generation = 0;
  platform::Clock::time_point commit_instant{};
  std::string committed_url;
  std::optional<GuardPage> committed_page;
  std::optional<GuardPage> pending_page;
  std::optional<GuardPage> captured_page;
  bool captured_taken = false;
  std::optional<std::uint64_t> pending_observation_id;
  std::optional<std::string> pending_observation_url;
  std::uint8_t retry_allowance = 0;
  std::uint8_t rearms = 0;
  bool armed_start_used = false;
  bool consent_rearm_used = false;
  bool consent_rearmed = false;
  bool blank_allowance = true;
  GuardPageIdentity identity{};
  std::optional<HandOffWindow> window;
  GuardNotifier notifier;
  GuardNotifier hand_off_notifier;
  bool observation_target_set = false;
  std::uint8_t observation_mode = 0;
  std::uint64_t observation_argument = 0;
  std::uint8_t loaded = 0;
  std::uint8_t loaded_companion = 0;
  bool observation_wanted = false;
  bool reload_needed = false;
  // The request-refusal handler's part: scope permission bytes (a first byte of 2: no scope applies) and the flag of
  // the one unsafe document request let through.
  std::array<std::uint8_t, 2> scope_permissions{2, 0};
  bool single_use_spent = false;
  std::optional<GuardPage> exact_target;
};

class AgentRequestGuard {
 public:
  AgentRequestGuard(std::shared_ptr<WorkNavigationPolicy> policy, platform::Clock& clock)
      : policy_(std::move(policy)), clock_(clock) {}

  base::PoisonableLock<AgentRequestGuardState>& lock() { return state_; }
  WorkNavigationPolicy& policy() { return *policy_; }
  platform::Clock& clock() { return clock_; }

 private:
  base::PoisonableLock<AgentRequestGuardState> state_;
  std::shared_ptr<WorkNavigationPolicy> policy_;
  platform::Clock& clock_;
};

// The URL without its query when the query holds no "=", does not look secret and has no sign-in word; the URL
// unchanged otherwise (and for text that does not parse).
std::string guard_navigation_key(std::string_view url, WorkNavigationPolicy& policy);
bool is_sign_in_word(std::string_view word);
bool is_identity_provider_host(std::string_view host);

// 0 armed, 1 the kind refused the target (dropped) or arming is not possible now, 2 locked out.
std::uint8_t arm_guarded_navigation(AgentRequestGuard& guard, std::uint8_t kind, std::string_view target_url,
                                    std::optional<NavigationScope> scope = std::nullopt);
bool blank_start_allowed(AgentRequestGuard& guard);
bool phase_is_ready(AgentRequestGuard& guard);
bool mark_document_settling(AgentRequestGuard& guard);
bool guard_ended(AgentRequestGuard& guard);
void end_guarded_navigation(AgentRequestGuard& guard);
std::optional<GuardPage> take_captured_page(AgentRequestGuard& guard);
std::optional<GuardPage> peek_captured_page(AgentRequestGuard& guard);
bool ended_with_sign_in(AgentRequestGuard& guard);
bool committed_url_matches(AgentRequestGuard& guard, std::string_view url);
// The navigation key of the committed URL.
std::optional<std::string> confirm_committed_url(AgentRequestGuard& guard, std::string_view url);
void set_observation_target(AgentRequestGuard& guard, GuardNotifier notifier, std::uint8_t mode,
                            std::uint64_t argument);
bool take_reload_needed(AgentRequestGuard& guard);
std::uint8_t loaded(AgentRequestGuard& guard);
// The pending page a finished navigation produced, with the committed page it replaces.
struct SettledPage {
  GuardPage pending;
  std::optional<GuardPage> committed;
};
std::optional<SettledPage> take_settled_page(AgentRequestGuard& guard);
// The Work resource operation saw the ready document settle into `page`: phases 4 and 5 move to 6 with it pending.
bool settle_guarded_page(AgentRequestGuard& guard, const GuardPage& page);

// The navigation a started view is on, in phases 3 to 6: what a frame captured now belongs to.
struct GuardNavigationIdentity {
  std::uint64_t navigation_id = 0;
  GuardPageIdentity identity{};
  platform::Clock::time_point commit_instant{};
  friend bool operator==(const GuardNavigationIdentity&, const GuardNavigationIdentity&) = default;
};
std::optional<GuardNavigationIdentity> navigation_identity(AgentRequestGuard& guard);
// Settled (phase 6): the identity of the page the guard settled on, which work made for that page must still name.
std::optional<GuardPageIdentity> committed_identity(AgentRequestGuard& guard);
// In phase 4: the completion notifier as it stands and the page identity it was handed with.
struct GuardReadyRecord {
  GuardNotifier notifier;
  GuardPageIdentity identity{};
};
std::optional<GuardReadyRecord> ready_record(AgentRequestGuard& guard);
// The two halves of a ready document's URL confirmation, around the read of the view's URL outside the lock. The
// first moves phase 4 to 5 when the notifier and identity are still the guard's own: Stale when the notifier is not
// (the confirmation waits), Refused when it is but the phase or identity moved on (the guard ends).
enum class ConfirmationEntry : std::uint8_t { Entered, Stale, Refused };
ConfirmationEntry enter_url_confirmation(AgentRequestGuard& guard,
                                         const std::weak_ptr<std::atomic<std::uint8_t>>& notifier,
                                         GuardPageIdentity identity);
// Still in phase 5 with that identity, a URL read and a target its kind admits the URL for: the URL is committed and
// the guard settles (phase 6). Anything else ends it (phase 8). Answers the committed URL.
std::optional<std::string> finish_url_confirmation(AgentRequestGuard& guard, GuardPageIdentity identity,
                                                   const std::optional<std::string>& url);

enum class GuardFeed : std::uint8_t { Changed = 0, Unchanged = 1, LockedOut = 2 };
GuardFeed feed_guarded_event(AgentRequestGuard& guard, const AgentGateEvent& event);

// Where a start that was not allowed went instead.
enum class GuardHandedTo : std::uint8_t { Nobody, HandOffOwner, ObservationTarget };
struct GuardStartDecision {
  bool allowed = false;
  GuardHandedTo handed_to = GuardHandedTo::Nobody;
  friend bool operator==(const GuardStartDecision&, const GuardStartDecision&) = default;
};
GuardStartDecision admit_guarded_start(AgentRequestGuard& guard, std::string_view url);

// 0 unchanged, 1 changed or ended, 2 no decision.
std::uint8_t note_guarded_location(AgentRequestGuard& guard, std::string_view url);

bool arm_hand_off(AgentRequestGuard& guard, const GuardPage& page, platform::Clock::time_point deadline,
                  GuardPageIdentity identity, bool person_visible);
bool complete_hand_off(AgentRequestGuard& guard, GuardPageIdentity identity, std::string_view url);
struct HandOffIdentities {
  GuardPageIdentity window;
  GuardPageIdentity guard;
};
std::optional<HandOffIdentities> hand_off_quiet(AgentRequestGuard& guard);
void note_person_activity(AgentRequestGuard& guard, GuardPageIdentity identity, bool typed, bool active);
bool hand_off_ready(AgentRequestGuard& guard);
bool hand_off_target_matches(AgentRequestGuard& guard, std::string_view url);
bool hand_off_open(AgentRequestGuard& guard);
void set_hand_off_waker(AgentRequestGuard& guard, HandOffWaker waker);

}  // namespace nomvel::engine
