#pragma once
// The Work resource request task: a Work holds a page open in an engine view of its own, and drives it through the
// resource's operation record. The Work side leaves one request in the task's slot; on the UI thread the task takes
// it and creates the resource with its view, reserves a resource without one, or hands a step to a resource that
// exists. Every refusal advances the request's step with native event 7 and drops the request; nothing is written.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/engine/agent_request_guard.hpp"
#include "nomvel/engine/engine_clock.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/work_navigation.hpp"

namespace nomvel::platform::webview2 {
class WebView;
}

namespace nomvel::engine {

struct AgentHost;
struct ViewFrameCaptureStart;
struct WorkRendering;
struct WorkResource;
struct WorkResourceHost;
class WorkObservationWindow;

inline constexpr std::uint8_t kWorkRequestRefused = 7;
// The Work resource table and the agent-context table hold at most this many entries together.
inline constexpr std::size_t kWorkContextLimit = 8;
// How long a resource waits for the request its kind-3 or kind-4 step leaves in its slot.
inline constexpr std::chrono::seconds kWorkSlotWait{5};

// A step of kinds 5 and 6 that completed advances the operation with 8; one that could not is retried after 3 s.
inline constexpr std::uint8_t kWorkStepCompleted = 8;
inline constexpr std::chrono::milliseconds kWorkStepRetry{3'000};
// A kind-0 observation names 1 to 12 targets.
inline constexpr std::size_t kWorkObservationTargetLimit = 12;

inline constexpr std::uint8_t kWorkKindObserve = 0;
inline constexpr std::uint8_t kWorkKindCreate = 1;
inline constexpr std::uint8_t kWorkKindAction = 2;
inline constexpr std::uint8_t kWorkKindPlaceWindow = 5;
inline constexpr std::uint8_t kWorkKindCheckSite = 6;
inline constexpr std::uint8_t kWorkKindSecondSlot = 3;
inline constexpr std::uint8_t kWorkKindThirdSlot = 4;

// One request of a Work resource: the step it asks for (its operation is the resource's record; a step advanced with
// 7 is refused), the resource and its profile, the kind and, to create, the page to open. A request whose live flag
// is cleared is dropped unrun.
struct WorkResourceRequest {
  std::unique_ptr<PendingStep> step;
  ViewKey resource;
  ViewKey profile;
  ProfileStorageKind storage;
  std::uint8_t kind = 0;
  std::shared_ptr<std::atomic<bool>> live = std::make_shared<std::atomic<bool>>(true);
  std::string url;
  // The hosts the resource's page may be on (its site rule, given at creation; empty: any web page), and for kind 6
  // the site records the view's URL is checked against.
  std::vector<std::string> sites;
  // Kind 0: the observation's targets.
  std::vector<std::string> targets;
  // Kind 2: the action, a navigation of the resource's view, with where its answer goes.
  std::optional<WorkNavigationAction> action;
};
using WorkRequestSlot = base::PoisonableLock<std::optional<WorkResourceRequest>>;

// What the task needs of the rest of the engine: the profile's native record, the resource's view with its content
// filter, the resource's timers and its media step.
class WorkResourceNative {
 public:
  virtual ~WorkResourceNative() = default;
  virtual bool has_native_profile(const ViewKey& profile) = 0;
  // The view built in the profile at the request's page with its content filter installed; none when either failed.
  virtual std::shared_ptr<void> build_resource_view(const WorkResourceRequest& request) = 0;
  // Arms the operation's tick timer up to its deadline; false when no timer could be armed.
  virtual bool start_operation_ticks(WorkResource& resource) = 0;
  // Arms the resource's wake for `at`, whose closure wakes the operation again; none when it could not be armed.
  virtual std::optional<NativeTimerHandle> arm_wake(WorkResource& resource, EngineInstant at) = 0;
  virtual void cancel_timer(const NativeTimerHandle& timer) = 0;
  virtual void present_media(WorkResource& resource) = 0;
  // The view's current URL, at most 8,192 UTF-16 units; none without a view or when it cannot be read.
  virtual std::optional<std::string> current_view_url(WorkResource&) { return std::nullopt; }
  // Places the observation window over the resource's view until `deadline`; none when it could not be placed.
  virtual std::shared_ptr<WorkObservationWindow> place_observation_window(WorkResource&,
                                                                          platform::Clock::time_point) {
    return nullptr;
  }
  // Hands the action of a kind-2 request to the resource's action runner; false when it did not take it.
  virtual bool run_action(WorkResource&, WorkResourceRequest&) { return false; }
  // Arms the 3-second retry of a step that could not complete: its closure wakes the operation again.
  virtual std::optional<NativeTimerHandle> arm_retry(WorkResource&, std::chrono::milliseconds) { return std::nullopt; }

  // What the resource's pump (work_resource_pump.hpp) uses of the view. Its web view, none without one.
  virtual std::shared_ptr<platform::webview2::WebView> resource_web_view(WorkResource&) { return nullptr; }
  // A wake that runs the resource's pump again from a task of its own, while the resource keeps its record.
  virtual std::function<void()> view_wake(WorkResource&) { return {}; }
  // Navigates the view's web view to the guarded opening's page; false when refused.
  virtual bool navigate_resource_view(WorkResource&, std::string_view) { return false; }
  // The opening rendering of the view's window until `deadline`, not yet prepared; none when the window or its parent
  // is gone or the deadline passed.
  virtual std::shared_ptr<WorkRendering> create_rendering(WorkResource&, platform::Clock::time_point) {
    return nullptr;
  }
  // Sets the web view's activity; false when refused.
  virtual bool set_resource_view_active(WorkResource&, bool) { return true; }
  // Starts one frame capture of the view; false when it could not start.
  virtual bool start_view_frame(WorkResource&, const ViewFrameCaptureStart&) { return false; }
  // The navigation a view without a guard is on, as its frames name it; none when it cannot be told.
  virtual std::optional<GuardNavigationIdentity> view_navigation(WorkResource&) { return std::nullopt; }
};

// The task body (UI thread, over the host's Work resources, work_observation.hpp).
void run_work_resource_request(WorkRequestSlot& slot, WorkResourceHost& host);

// Whether the resource's site rule lets its view be at `url`: the blank page a new view starts on, or a web page on
// one of its hosts (any web page when the rule names none); a view whose URL cannot be read is not allowed.
bool work_url_allowed(const std::vector<std::string>& sites, const std::optional<std::string>& url);

}  // namespace nomvel::engine
