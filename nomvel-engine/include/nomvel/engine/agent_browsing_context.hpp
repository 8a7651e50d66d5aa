#pragma once
// An agent's hidden browsing context: one view of its own, built on the UI thread into a container the engine's host
// window parents, at 1280 by 800 logical pixels, hidden, in the agent profile and user-data folder it was asked for.
// One construction serves the three owners (a Work resource page, an agent task, a short-lived work-site cookie
// view); it checks the view at each step and, at the first that fails, gives back everything built so far and
// answers one code: 0 the view landed in another profile or folder, 1 the profile cannot be had or proven (or the
// page runtime watches another view), 2 anything else.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/agent_view_checks.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/work_request_refusal.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::win32 {
class WindowSystem;
}

namespace nomvel::engine {

// Who a context is built for.
enum class AgentOwnerKind : std::uint8_t { WorkResource, AgentTask, WorkSiteCookies };

// How long each owner's construction may take from its request; a Work resource page may ask for the longer limit
// and never runs past its owner's own deadline.
inline constexpr std::chrono::seconds kWorkResourceConstructionLimit{30};
inline constexpr std::chrono::seconds kWorkResourceLongConstructionLimit{60};
inline constexpr std::chrono::seconds kAgentTaskConstructionLimit{5};
inline constexpr std::chrono::seconds kWorkSiteCookieConstructionLimit{5};
// A work-site cookie view serves at most this many addresses in one batch.
inline constexpr std::size_t kWorkSiteCookieBatchLimit = 256;

inline constexpr std::string_view kAgentViewInitialUrl = "about:blank";

// What the builder is asked for: a view under `host` at (0, 0) and 1280 by 800 logical pixels, first at the blank
// page, hidden, in the named profile (none: the environment's unnamed one) and private mode. The creation hook, when
// set, runs once the controller exists and before the view is handed out; its failure fails the build.
struct AgentViewRequest {
  platform::win32::HWND host = platform::win32::kNoWindow;
  std::shared_ptr<platform::webview2::Environment> environment;
  std::optional<std::string> profile_name;
  bool private_profile = false;
  std::function<platform::webview2::Hr(platform::webview2::Environment&, platform::webview2::WebView&)> creation_hook;
};

// What the builder made: the controller, its page, and the container window the controller lives in.
struct BuiltAgentView {
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  platform::win32::HWND container = platform::win32::kNoWindow;
};

// The web-view host layer as agent construction uses it.
class AgentViewBuilder {
 public:
  virtual ~AgentViewBuilder() = default;
  virtual std::expected<BuiltAgentView, platform::webview2::Hr> build_agent_view(const AgentViewRequest& request) = 0;
  // Closes the view and gives its container back.
  virtual void close_agent_view(BuiltAgentView& view) = 0;
};

// The view's page runtime and the engine host's extension bootstrap, as construction and retirement use them.
class AgentViewRuntime {
 public:
  virtual ~AgentViewRuntime() = default;
  // Registers the view's execution-context observer; false when one is being registered already or it is refused.
  virtual bool register_context_observer(platform::webview2::WebView& view) = 0;
  // Whether the page runtime now names this view (the same underlying object).
  virtual bool names_view(const platform::webview2::WebView& view) = 0;
  // The profile's extension bootstrap for the private flag; false when refused.
  virtual bool build_extension_bootstrap(bool private_profile) = 0;
  // Marks the page runtime retired and takes its protocol event handler off; false when either failed.
  virtual bool retire_runtime(platform::webview2::WebView& view) = 0;
};

// One construction's inputs.
struct AgentViewConstruction {
  AgentOwnerKind owner = AgentOwnerKind::AgentTask;
  platform::win32::HWND host = platform::win32::kNoWindow;
  std::shared_ptr<platform::webview2::Environment> environment;
  std::optional<std::string> expected_name;
  bool private_profile = false;
  std::string data_path;
  platform::Clock::time_point deadline{};
  bool attest = false;
  // The owner's shared handle, kept alive with the view.
  std::shared_ptr<const void> owner_handle;
  // The Work resource kind's navigation guard; the refusal filter reads it.
  std::shared_ptr<AgentRequestGuard> guard;
};

// The UI thread's neighbours of a construction.
struct AgentViewServices {
  platform::win32::WindowSystem& windows;
  platform::UiLoop& loop;
  platform::Clock& clock;
  AgentViewBuilder& builder;
  AgentViewRuntime& runtime;
};

// The state byte's retired mark.
inline constexpr std::uint8_t kAgentContextRetired = 3;

// The suspension cells a TrySuspend completion holds: the two result flags (a set one means the suspension is no
// longer wanted), the in-flight mark, and the callback the context's pending navigation item waits on.
struct AgentSuspensionCells {
  std::array<std::uint8_t, 2> results{1, 0};
  bool in_flight = false;
  std::function<void(std::uint8_t)> pending;
  std::weak_ptr<platform::webview2::Controller> controller;
  std::weak_ptr<platform::webview2::WebView> web_view;
};

struct AgentBrowsingContext {
  BuiltAgentView view;
  std::shared_ptr<platform::webview2::Environment> environment;
  std::shared_ptr<const void> owner_handle;
  platform::webview2::EventToken process_failed{};
  // The execution-context observer's state byte; kAgentContextRetired retires the whole context.
  std::uint8_t observer_state = 1;
  std::optional<WorkRequestRefusal> refusal;
  std::optional<std::string> expected_name;
  std::uint8_t run_state = 1;
  bool cookie_lookup_busy = false;
  bool cancelled = false;
  std::shared_ptr<AgentSuspensionCells> suspension = std::make_shared<AgentSuspensionCells>();
  platform::webview2::EventToken source_changed{};
  platform::webview2::EventToken history_changed{};
  // The location observer's shared cell: the view's address as its handlers last read it.
  std::shared_ptr<std::string> location = std::make_shared<std::string>();
  std::shared_ptr<AgentRequestGuard> guard;
  platform::win32::HWND host = platform::win32::kNoWindow;
  std::uint16_t width = kAgentViewWidth;
  std::uint16_t height = kAgentViewHeight;
  bool private_profile = false;
  bool counted = false;
  bool runtime_ready = false;
  std::uint8_t profile_kind = 1;  // 1 unnamed, 2 named
  std::string data_path;
};

// Builds, checks and registers the view in that order; the first failing step gives back what was built and answers
// its code. An attested construction needs an expected name (else 1); its view is created only when its profile
// lists no extension but the browser's own components.
std::expected<AgentBrowsingContext, std::uint8_t> construct_agent_view(const AgentViewServices& services,
                                                                       const AgentViewConstruction& construction);

// ---- Checks and small operations -------------------------------------------------------------------------------

// `check_agent_profile` with the context's own inputs; then a retired context fails with 1, a view the page runtime
// does not name fails with 1, and the answer is the placement's.
std::expected<void, std::uint8_t> check_agent_view(const AgentViewServices& services, AgentBrowsingContext& context);
// True only when both names are present and equal byte for byte.
bool same_expected_profile(const AgentBrowsingContext& context, const std::optional<std::string>& name);

// ---- Activity ----------------------------------------------------------------------------------------------------

struct AgentActivityAnswer {
  bool done = false;
  platform::webview2::Hr status = platform::webview2::S_OK;
};
// Active: normal memory target, resumed, shown. Inactive: low memory target, hidden, then one TrySuspend when the
// view is exactly placed, not suspended and no suspension is in flight. The completion clears the in-flight mark; a
// set result flag resumes and shows the view again and settles the pending callback with 0, otherwise it settles it
// with 1 for a suspension the browser reports made and 0 for any other.
AgentActivityAnswer set_agent_view_active(const AgentViewServices& services, AgentBrowsingContext& context,
                                          bool active);
// The same over a hidden view's parts, whatever record holds them; `placed` tells whether the view is exactly placed,
// asked only when a suspension could start.
AgentActivityAnswer set_hidden_view_active(const std::shared_ptr<platform::webview2::Controller>& controller,
                                           const std::shared_ptr<platform::webview2::WebView>& web_view,
                                           const std::shared_ptr<AgentSuspensionCells>& cells, bool active,
                                           const std::function<bool()>& placed);

struct AgentSuspendState {
  bool failed = false;
  bool suspended = false;
};
// Resume, then whether the view, when placed, is still suspended.
AgentSuspendState resume_agent_view(const AgentViewServices& services, AgentBrowsingContext& context);
AgentSuspendState agent_view_suspended_if_placed(const AgentViewServices& services, AgentBrowsingContext& context);
platform::webview2::Hr stop_agent_view_loading(AgentBrowsingContext& context);

// The owner's continuation of a suspension it waits for: the owner's report and the browser's success flag.
using AgentSuspendContinuation = std::function<void(std::uint8_t report, bool suspended)>;
// Posts a continuation as an engine task of the kind and class; false when the post is refused.
using AgentTaskPoster = std::function<bool(std::uint8_t kind, std::uint8_t task_class, std::function<void()>)>;
inline constexpr std::uint8_t kAgentSuspendTaskKind = 5;
inline constexpr std::uint8_t kAgentSuspendTaskClass = 17;
// The owner's report from its state byte, advanced by compare-and-swap: 0 becomes 1 and 2 or 3 becomes 5 (the report
// is the new byte); a byte of 4 is reported as 2, any other as 3.
std::uint8_t advance_owner_suspend_state(std::atomic<std::uint8_t>& state);
// Starts a suspension the owner waits for: the view must be placed and not suspended (else 2). Its completion
// advances the owner's state byte and posts the continuation as kind 5, class 17; a refused post runs `port_failed`.
std::expected<void, std::uint8_t> suspend_agent_view_for_owner(const AgentViewServices& services,
                                                               AgentBrowsingContext& context,
                                                               std::shared_ptr<std::atomic<std::uint8_t>> owner_state,
                                                               AgentSuspendContinuation continuation,
                                                               AgentTaskPoster post, std::function<void()> port_failed);

// ---- Cookie stores -----------------------------------------------------------------------------------------------

// The view's cookie manager without checks.
std::shared_ptr<platform::webview2::CookieManager> view_cookie_manager(platform::webview2::WebView& view);
// The view's cookie manager once `check_agent_profile` with the context's own inputs passed; none otherwise.
std::shared_ptr<platform::webview2::CookieManager> agent_cookie_manager(AgentBrowsingContext& context);
struct AgentCarryStores {
  std::shared_ptr<platform::webview2::CookieManager> cookies;
  std::shared_ptr<platform::webview2::Profile> profile;
};
// 1 without an expected name, 0 for another environment, the code of a failing `check_agent_view`, 2 when the view
// is suspended or either interface cannot be had.
std::expected<AgentCarryStores, std::uint8_t> agent_cookie_manager_for_carry(
    const AgentViewServices& services, AgentBrowsingContext& context,
    const platform::webview2::Environment& environment);

// ---- Retirement --------------------------------------------------------------------------------------------------

// Takes the refusal off (a failed removal stops here and answers false), sets the retired mark and, when the
// observer was live, retires the page runtime and its event handler. A retired context answers false.
bool retire_agent_view(const AgentViewServices& services, AgentBrowsingContext& context);
// What a counted context's owner keeps: its count of active contexts and the waiters drained when it falls.
struct AgentContextOwner {
  std::uint32_t active = 0;
  std::vector<std::function<void()>> waiters;
};
// Retires the context if needed and closes its view; when the close succeeded and the context was counted, its
// owner's count falls by one (never below 0) and the owner's waiters run. Answers whether the close succeeded.
bool release_agent_view(const AgentViewServices& services, AgentBrowsingContext& context, AgentContextOwner* owner);

// ---- Drop-time checks --------------------------------------------------------------------------------------------

inline constexpr std::string_view kAgentCookieTransferEscapedText =
    "Windows agent cookie transfer escaped explicit host retirement";
inline constexpr std::string_view kAgentPolicyRegistrationEscapedText =
    "Windows agent content-policy registration escaped explicit retirement";
inline constexpr std::string_view kAgentSemanticRuntimeEscapedText =
    "Windows agent semantic runtime escaped explicit retirement";
// A pending-work cell's state byte once the drop cancelled it.
inline constexpr std::uint8_t kAgentPendingWorkDropped = 4;

// What a context still holds when it is dropped, beside its view: whatever explicit retirement should have released.
struct AgentContextDropParts {
  std::shared_ptr<void> cookie_transfer;
  std::array<std::shared_ptr<std::atomic<std::uint8_t>>, 2> pending_work{};
  ReservationLedger* ledger = nullptr;
  std::optional<NativeReservation> reservation;
  std::function<void(std::string_view)> report;
};

// The last line of defence before a context's fields go: a remaining cookie transfer is reported, active pending
// work is cancelled (its byte set to 4), a remaining refusal registration is taken off (reported when that fails),
// an unretired context is retired (reported when that fails), and the context's reservation moves into the
// cleanup-debt class, a refusal poisoning the ledger and being reported (`kAgentCleanupDebtText`). Every check runs
// whatever the ones before found; an explicitly retired context with nothing left reports nothing.
void check_agent_context_retirement(const AgentViewServices& services, AgentBrowsingContext& context,
                                    AgentContextDropParts& parts);

}  // namespace nomvel::engine
