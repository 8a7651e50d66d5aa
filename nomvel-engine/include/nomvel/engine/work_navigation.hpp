#pragma once
// The navigation step of a Work resource: when a Work page operation asks for a view to be brought to a URL, the
// engine hands the navigation to the view (the dispatch phase) and then waits until the view has landed on the
// expected URL (the load phase), each phase under a watch timeout on the native timer table. The runner of the
// resource calls `run_navigation_watch_step` at each wake-up; the step answers once, then stays silent.
//
// The resource itself (its view, its page state, its completion and retries) belongs to the agent context: the step
// reaches it through `WorkNavigationPort`.

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

// What a Work navigation is, apart from its two counters: the operation's identity of the navigation, the URL and
// its two rules.
struct WorkNavigationIdentity {
  std::string url;
  NavigationWait wait;
  std::uint8_t scheme_rule = 0;
  std::uint8_t url_rule = 0;
  friend bool operator==(const WorkNavigationIdentity&, const WorkNavigationIdentity&) = default;
};

// The request snapshot the step works for.
struct WorkNavigationRequest {
  WorkNavigationIdentity identity;
  std::array<std::uint64_t, 2> counters{};
  friend bool operator==(const WorkNavigationRequest&, const WorkNavigationRequest&) = default;
};

// Where a navigation landed, as the native load recorded it.
struct LandedPage {
  WorkNavigationRequest request;
  std::string url;
  friend bool operator==(const LandedPage&, const LandedPage&) = default;
};

// ---- The agent navigation record -----------------------------------------------------------------------------------

inline constexpr std::uint8_t kAgentNavigationKind = 6;
inline constexpr std::uint8_t kAgentNavigationTaken = 1;
inline constexpr std::uint8_t kAgentNavigationAdmitted = 3;
inline constexpr std::uint8_t kAgentNavigationClaimed = 4;
inline constexpr std::uint8_t kAgentNavigationTakenSubState = 7;
inline constexpr std::uint8_t kAgentNavigationAbandoned = 8;
inline constexpr std::uint8_t kAgentNavigationEnded = 9;

// The agent's completion of a navigation the watch claimed: done, the answer to go on, or one of two failures.
enum class AgentNavigationCompletion : std::uint8_t { Completed, GoOn, Failed, Refused };

struct AgentNavigationState {
  std::uint8_t kind = 0;
  std::uint8_t state = 0;
  std::uint8_t sub_state = 0;
  bool armed = false;
  std::string expected_url;
  WorkNavigationIdentity admitted;
  std::array<std::uint64_t, 2> counters{};
  std::optional<LandedPage> landed;
  std::optional<AgentNavigationCompletion> completion;
  std::uint32_t attempts = 0;
  std::optional<std::string> payload;
};

// Shared by the resource, the step and the view's load handler; locked for one read or update at a time.
struct AgentNavigationRecord {
  std::mutex mutex;
  AgentNavigationState state;
};
using SharedAgentNavigation = std::shared_ptr<AgentNavigationRecord>;

// Kind 6 in state 3 with its armed flag moves to state 4; false otherwise.
bool claim_agent_navigation(AgentNavigationRecord& record);
// State 8, its pending payload dropped.
void abandon_agent_navigation(AgentNavigationRecord& record);

// ---- The step's answers --------------------------------------------------------------------------------------------

// 6: the navigation could not be carried out or was abandoned; 8: a deadline passed or the operation no longer
// matches; 9: no view, or the landed page is not the one asked for.
inline constexpr std::uint8_t kNavigationAbandoned = 6;
inline constexpr std::uint8_t kNavigationExpired = 8;
inline constexpr std::uint8_t kNavigationMismatch = 9;

struct NavigationPending {
  friend bool operator==(const NavigationPending&, const NavigationPending&) = default;
};
struct NavigationRefused {
  std::uint8_t code = 0;
  friend bool operator==(const NavigationRefused&, const NavigationRefused&) = default;
};
// A landing: the page the view landed on.
struct NavigationLanded {
  LandedPage page;
  friend bool operator==(const NavigationLanded&, const NavigationLanded&) = default;
};
using NavigationStepAnswer = std::variant<NavigationLanded, NavigationPending, NavigationRefused>;

inline constexpr std::string_view kNavigationDispatchCause = "navigation_dispatch";
inline constexpr std::string_view kNavigationLoadCause = "navigation_load";

// ---- The resource's navigation record ------------------------------------------------------------------------------

struct NavigationView {
  ViewKey key;
  std::uint64_t handle = 0;
};

// A pending re-dispatch and its own engine-clock deadline.
struct NavigationRetry {
  WorkNavigationRequest request;
  std::uint64_t deadline_ms = 0;
};

// While `watching` is false the step has answered and delivers nothing more.
struct NavigationWatchSlot {
  bool watching = false;
  std::optional<NativeTimerHandle> timer;
};

struct WorkNavigation {
  std::optional<NavigationView> view;
  SharedOperation operation;
  SharedAgentNavigation agent_navigation;
  WorkNavigationRequest request;
  platform::Clock::time_point watch_deadline;
  std::uint64_t step_deadline_ms = 0;
  bool loading = false;
  bool dispatch_allowed = false;
  NavigationWatchSlot watch_timer;
  std::optional<NavigationRetry> retry;
};

// What the step uses of the resource that owns it and of the view.
class WorkNavigationPort {
 public:
  virtual ~WorkNavigationPort() = default;
  // The thread's monotonic clock (the one the native timers measure) and the engine clock.
  virtual platform::Clock::time_point monotonic_now() = 0;
  virtual EngineClockReading engine_now() { return engine_clock_now_ms(); }
  // The wake-up a watch timeout hands the resource's runner when it fires.
  virtual NativeTimerCallback watch_wake() = 0;

  // The page's condition: a pending recovery or page state 3 refuses a hand-over; an uncheckable page is waited for.
  virtual bool page_accepts_navigation() = 0;
  virtual bool page_checkable() = 0;
  // Navigates the view's web view; false when it could not.
  virtual bool navigate_view(const NavigationView& view, std::string_view url) = 0;
  // The view's live URL, at most 8,192 UTF-16 units; none when it cannot be read.
  virtual std::optional<std::string> current_view_url(const NavigationView& view) = 0;

  // The URL rules of the request.
  virtual bool url_meets_scheme_rule(std::uint8_t rule, std::string_view url) = 0;
  virtual bool urls_match_by_rule(std::uint8_t rule, std::string_view expected, std::string_view landed) = 0;
  virtual bool rule_reads_live_url(std::uint8_t rule) = 0;

  // Starts a pending re-dispatch; false when it cannot be started.
  virtual bool start_retry(WorkNavigation& navigation, const NavigationRetry& retry) = 0;
  // The two deliveries of a finished step: a landing to the resource's completion, anything else to the owner.
  virtual void complete_resource(NavigationLanded landed) = 0;
  virtual void complete_owner(NavigationStepAnswer answer) = 0;
};

// What a Work resource's navigation action asks: the request, the whole step's deadline on the engine clock, and
// where its one answer goes.
struct WorkNavigationAction {
  WorkNavigationRequest request;
  std::uint64_t step_deadline_ms = 0;
  std::function<void(NavigationStepAnswer)> reply;
};

// The media record a resource hands a finished step back through: the step's state (2 once none runs), its timer
// while armed, and the Work side's pending step that hears the answer.
inline constexpr std::uint8_t kMediaStepIdle = 2;
inline constexpr std::uint8_t kMediaStepRunning = 1;
struct WorkMediaRecord {
  std::uint8_t state = kMediaStepIdle;
  std::optional<NativeTimerHandle> timer;
  std::unique_ptr<PendingStep> step;
};

// Hands a finished step back to the operation's owner. Without an answer the operation closes and, for a step that
// was running, the agent navigation is abandoned while the resource has its view. Then the step state becomes idle,
// its timer is cancelled, and the answer goes out as the step's text (no answer: the step is refused with 7).
void settle_media_step(WorkMediaRecord& media, const WorkNavigation& navigation, std::optional<std::string> answer);

// A navigation action running in a resource's view: the step's record, the port it steps through, the action's
// reply, and whether the reply was given.
struct RunningWorkNavigation {
  WorkMediaRecord media;
  WorkNavigation navigation;
  std::shared_ptr<WorkNavigationPort> port;
  std::function<void(NavigationStepAnswer)> reply;
  bool answered = false;
};

// One wake-up of the navigation work; answers once, after which wake-ups deliver nothing.
void run_navigation_watch_step(WorkNavigation& navigation, WorkNavigationPort& port, bool abandon);

// Hands the navigation to the view: the agent record must hold exactly this request, admitted and armed, with both
// counters one behind; the URL must meet the request's scheme rule. The record then takes the request.
bool hand_navigation_to_view(WorkNavigation& navigation, WorkNavigationPort& port);

// Whether the view landed where the request asked.
NavigationStepAnswer check_navigation_landing(WorkNavigation& navigation, AgentNavigationRecord& agent,
                                              const WorkNavigationRequest& request, WorkNavigationPort& port);

// Whether the operation still waits for this navigation: before the hand-over as requested, after it as started.
bool operation_matches_navigation(EngineOperation& operation, const WorkNavigationRequest& request, bool loading,
                                  EngineClockReading now);

// A native load on a view with a Work page operation.
struct NativeNavigationLoad {
  SharedOperation operation;
  SharedAgentNavigation agent_navigation;
  bool own_view = false;
  bool names_view_cell = false;
  LandedPage landed;
};
enum class NativeLoadRecord : std::uint8_t { Recorded, OperationClosed, OperationMismatch, RecordMismatch };
NativeLoadRecord record_native_navigation_load(const NativeNavigationLoad& load,
                                               EngineClockReading now = engine_clock_now_ms());

}  // namespace nomvel::engine
