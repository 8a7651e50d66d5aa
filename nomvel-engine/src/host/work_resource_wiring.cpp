#include "nomvel/engine/work_resource_wiring.hpp"

#include <atomic>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/engine/agent_browsing_context.hpp"
#include "nomvel/engine/agent_host_wiring.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/engine_timeouts.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_resource_action.hpp"
#include "nomvel/engine/work_resource_actions.hpp"
#include "nomvel/engine/work_resource_pump.hpp"
#include "nomvel/engine/work_view_runtime.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/bounded_text.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;

namespace work_resource_wiring {

constexpr std::size_t kMaxRuleUrl = 8'192;
constexpr std::chrono::seconds kNavigationWatch{15};

// No control character, blank or DEL: what the person is shown is all there is.
bool visible_url(std::string_view url) {
  if (url.empty() || url.size() > kMaxRuleUrl) return false;
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7f) return false;
  }
  return true;
}

bool has_credentials(const url::Url& u) { return !u.username().empty() || !u.password().empty(); }
bool has_real_host(const url::Url& u) { return u.has_host() && !u.host().empty(); }

// The view of a resource as the host built it; the resource's end takes it out of the content policies' lists,
// its filter retired while the web view is still there to take it, and closes it.
struct HostWorkView {
  explicit HostWorkView(BuiltContentView built) : view(std::move(built)) {}
  HostWorkView(const HostWorkView&) = delete;
  HostWorkView& operator=(const HostWorkView&) = delete;
  ~HostWorkView() {
    // The runtime's session ends while its view can still take the closing call.
    runtime.reset();
    if (const auto tables = listed_in.lock())
      static_cast<void>(unlist_policy_view(tables->content_policy, key, listing));
    if (view.controller) (void)view.controller->Close();
  }
  BuiltContentView view;
  ViewKey key;
  // The host's tables it is listed in, and the mark of its own listing (a later view of the key has another).
  std::weak_ptr<HostViewTables> listed_in;
  ViewLiveFlag listing = std::make_shared<std::atomic<bool>>(true);
  // The view's page runtime, through which its observations are captured and its actions carried out.
  std::shared_ptr<WorkViewRuntime> runtime;
  // The loads the view completed: the navigation its frames name, there being no guard to name it.
  std::shared_ptr<std::uint64_t> loads = std::make_shared<std::uint64_t>(0);
  // What a suspension of the hidden view holds while it is in flight. No navigation item of its own ever takes a
  // suspension back, so both of its flags start clear: one asked for stands.
  std::shared_ptr<AgentSuspensionCells> suspension = [] {
    auto cells = std::make_shared<AgentSuspensionCells>();
    cells->results = {0, 0};
    return cells;
  }();
};

std::shared_ptr<HostWorkView> parts_of(const WorkResource& resource) {
  return std::static_pointer_cast<HostWorkView>(resource.view_parts);
}

std::shared_ptr<wv::WebView> web_view_of(const WorkResource& resource) {
  const auto parts = parts_of(resource);
  return parts ? parts->view.web_view : nullptr;
}

// The view's window as the layer adopted it: the container its controller draws in, inside the parking window.
std::optional<platform::win32::HWND> view_window_of(const HostWorkView& parts) {
  if (!parts.view.controller) return std::nullopt;
  auto window = parts.view.controller->get_ParentWindow();
  if (!window || *window == platform::win32::kNoWindow) return std::nullopt;
  return *window;
}

WorkViewRuntime* runtime_of(const WorkResource& resource) {
  const auto parts = parts_of(resource);
  return parts ? parts->runtime.get() : nullptr;
}

WorkResource* find_resource(WorkResourceHost& host, const ViewKey& key) {
  const auto found = host.resources.find(key);
  return found == host.resources.end() ? nullptr : &found->second;
}

// The pump of the resource under `key` for the record it holds now.
void pump_resource(WorkResourceHost& work, const ViewKey& key) {
  if (WorkResource* resource = find_resource(work, key)) {
    const SharedOperation record = resource->operation;
    pump_work_resource_view(work, key, record);
  }
}

// Posts `work` on the host's Work resources as a class-4 task; the resources may be gone by the time it runs.
template <typename F>
bool post_to_work_resources(F work) {
  return post_to_engine_host(HostTaskClass::WorkResource, std::nullopt, [work = std::move(work)](EngineHost& host) {
    if (WorkResourceHost* resources = host.work_resources()) work(*resources);
  });
}

// One step of the resource's running navigation; once it answered, the resource's action is over.
void step_navigation(WorkResource& resource) {
  const std::shared_ptr<RunningWorkNavigation> running = resource.navigation;
  if (!running || running->answered) return;
  run_navigation_watch_step(running->navigation, *running->port, false);
  if (running->answered && resource.navigation == running) {
    resource.navigation.reset();
    resource.action_busy = false;
  }
}

bool counters_positive(const std::array<std::uint64_t, 2>& counters) { return counters[0] > 0 && counters[1] > 0; }

// The agent record admits the request, armed, with both counters one behind it: the hand-over and, after it, the
// view's load are each recorded by moving them one ahead.
void admit_navigation(AgentNavigationRecord& record, const WorkNavigationRequest& request) {
  std::lock_guard lock(record.mutex);
  AgentNavigationState& s = record.state;
  s.kind = kAgentNavigationKind;
  s.state = kAgentNavigationAdmitted;
  s.armed = true;
  s.expected_url = request.identity.url;
  s.admitted = request.identity;
  s.counters = {request.counters[0] - 1, request.counters[1] - 1};
}

// The observation window placed over a resource's view: ready until its deadline, then expired. The view's own
// page runtime settles when the capture happens; the window is the engine's record of the observation's time.
class HostObservationWindow final : public WorkObservationWindow {
 public:
  HostObservationWindow(platform::Clock& clock, platform::Clock::time_point deadline)
      : clock_(clock), deadline_(deadline) {}
  bool released() const override { return false; }
  std::uint8_t status() override { return clock_.now() < deadline_ ? kWindowReady : kWindowExpired; }
  bool deadline_passed(platform::Clock::time_point now) override { return now >= deadline_; }
  bool can_complete_now() override { return true; }
  bool reopen() override { return true; }

 private:
  platform::Clock& clock_;
  platform::Clock::time_point deadline_;
};

// The observation's own pace: the operation's ticks wake the Work side, not the view, so while its window stands the
// view's pump runs every tick until the observation finished, or a second past its deadline at the latest.
constexpr std::chrono::seconds kObservationPumpGrace{1};

void arm_observation_pump(const ViewKey& key, std::weak_ptr<WorkObservationWindow> window,
                          platform::Clock::time_point until) {
  (void)arm_native_timeout(NativeTimerPool::General, kOperationTickDelay, [key, window, until] {
    (void)post_to_work_resources([key, window, until](WorkResourceHost& work) {
      WorkResource* resource = find_resource(work, key);
      const auto placed = window.lock();
      if (resource == nullptr || !placed || resource->window != placed || resource->finished) return;
      pump_resource(work, key);
      if (work.clock.now() < until) arm_observation_pump(key, window, until);
    });
  });
}

class HostWorkResourceNative final : public WorkResourceNative {
 public:
  HostWorkResourceNative(EngineHost& host, ContentViewBuilder& builder, platform::win32::HWND parking,
                         WorkResourceHost*& resources)
      : host_(host), builder_(builder), parking_(parking), resources_(resources) {}

  bool has_native_profile(const ViewKey& profile) override {
    return !host_.content_policy().tombstoned_profiles.contains(profile);
  }

  std::shared_ptr<void> build_resource_view(const WorkResourceRequest& request) override {
    ViewConstructionTables& tables = host_.view_construction();
    platform::FileSystem& fs = construction_file_system(tables);
    const auto data_path = check_profile_data_path(
        fs, request.storage.is_private() ? tables.private_data_root : tables.persistent_data_root, request.profile);
    if (!data_path) return nullptr;
    ViewConstructionRequest view_request;
    view_request.profile = request.profile;
    view_request.storage = request.storage;
    view_request.target_window = parking_;
    view_request.bounds = agent_view_bounds();
    if (!builder_.run_native_extension_bootstrap(view_request, *data_path)) return nullptr;
    ContentViewBuild build;
    build.data_path = *data_path;
    if (const auto found = tables.captured_environments.find(request.profile);
        found != tables.captured_environments.end()) {
      build.captured = found->second.environment;
    } else if (auto started = builder_.start_environment(view_request, *data_path)) {
      build.captured = std::move(*started);
    }
    // The Work side names where the page goes: web pages and the blank page only.
    build.handlers.navigation = agent_view_may_navigate;
    auto built = builder_.build_view(view_request, build);
    if (!built || !built->controller || !built->web_view) return nullptr;
    const ViewKey key = request.resource;
    // Each native load ends in a host task of its own: the handler runs where WebView2 raised it.
    auto loads = std::make_shared<std::uint64_t>(0);
    const auto token = built->web_view->add_NavigationCompleted([key, loads](wv::WebView&,
                                                                             wv::NavigationCompletedEventArgs&) {
      ++*loads;
      (void)post_to_work_resources([key](WorkResourceHost& work) {
        report_work_navigation_load(work, key);
        pump_resource(work, key);
      });
      return wv::S_OK;
    });
    if (!token) {
      (void)built->controller->Close();
      return nullptr;
    }
    // A view the blocker could not filter would load every page unfiltered: it is not kept. Its filter is its own,
    // over the profile's request policy; the profile's later policies reach it through the list.
    const RequestBlockingHost& blocking = host_.request_blocking();
    const auto profile = blocking.profiles.find(request.profile);
    auto filter = carry_filter_registration(
        key, create_unlisted_view_filter(
                 built->web_view, profile == blocking.profiles.end() ? nullptr : profile->second.requests, nullptr));
    if (!filter) {
      (void)built->controller->Close();
      return nullptr;
    }
    auto parts = std::make_shared<HostWorkView>(std::move(*built));
    parts->key = key;
    parts->loads = std::move(loads);
    // The runtime's evidence of a settled action reaches the action from a task of its own, and its pump reads it.
    parts->runtime =
        std::make_shared<WorkViewRuntime>(parts->view.web_view, [key](std::uint64_t serial, std::string record) {
          (void)post_to_work_resources([key, serial, record = std::move(record)](WorkResourceHost& work) {
            note_work_action_settled(work, key, serial, record);
            pump_resource(work, key);
          });
        });
    parts->listed_in = host_.view_tables_handle();
    FilteredView filtered;
    filtered.view = key;
    filtered.profile = request.profile;
    filtered.registration = std::move(*filter);
    filtered.event_target = parts->listing;
    list_work_resource_view(host_.content_policy(), std::move(filtered));
    if (!request.url.empty() && (request.url == "about:blank" || work_url_allowed(request.sites, request.url)) &&
        !navigate_web_view(*parts->view.web_view, request.url)) {
      return nullptr;
    }
    return parts;
  }

  bool start_operation_ticks(WorkResource& resource) override {
    auto tick = start_operation_tick_timer(resource.operation);
    if (!tick) return false;
    resource.tick = std::move(*tick);
    resource.tick_state = kTickArmed;
    return true;
  }

  std::optional<NativeTimerHandle> arm_wake(WorkResource& resource, EngineInstant at) override {
    const auto now = platform::real_clock().now();
    const auto delay = at > now ? at - now : platform::Clock::time_point::duration::zero();
    return arm_operation_wake(resource, std::chrono::duration_cast<std::chrono::nanoseconds>(delay), false);
  }

  void cancel_timer(const NativeTimerHandle& timer) override { cancel_native_timer(timer); }

  // Whatever changed the resource, its pump decides what follows.
  void present_media(WorkResource& resource) override {
    if (resources_ != nullptr && resource.native_record)
      pump_work_resource_view(*resources_, resource.native_record->key, resource.operation);
  }

  std::optional<std::string> current_view_url(WorkResource& resource) override {
    const auto web_view = web_view_of(resource);
    return web_view ? engine::current_view_url(*web_view) : std::nullopt;
  }

  std::shared_ptr<WorkObservationWindow> place_observation_window(WorkResource& resource,
                                                                  platform::Clock::time_point deadline) override {
    if (!web_view_of(resource) || !resource.native_record) return nullptr;
    auto window = std::make_shared<HostObservationWindow>(platform::real_clock(), deadline);
    // An observation waiting for its capture is paced; a window placed for a check is not.
    if (resource.pending_copy && !resource.copy_taken)
      arm_observation_pump(resource.native_record->key, window, deadline + kObservationPumpGrace);
    return window;
  }

  bool run_action(WorkResource& resource, WorkResourceRequest& request) override {
    if (resources_ == nullptr || !request.action) return false;
    return start_work_navigation(*resources_, resource, web_view_of(resource), std::move(*request.action),
                                 request.step);
  }

  std::optional<NativeTimerHandle> arm_retry(WorkResource& resource, std::chrono::milliseconds delay) override {
    return arm_operation_wake(resource, delay, true);
  }

  std::shared_ptr<wv::WebView> resource_web_view(WorkResource& resource) override { return web_view_of(resource); }

  std::function<void()> view_wake(WorkResource& resource) override {
    const ViewKey key = resource.native_record ? resource.native_record->key : ViewKey{};
    return [key] { (void)post_to_work_resources([key](WorkResourceHost& work) { pump_resource(work, key); }); };
  }

  bool navigate_resource_view(WorkResource& resource, std::string_view url) override {
    const auto web_view = web_view_of(resource);
    return web_view && navigate_web_view(*web_view, url);
  }

  // Rendered where it is parked: its window keeps drawing under an empty shape inside the never-shown parking window.
  std::shared_ptr<WorkRendering> create_rendering(WorkResource& resource,
                                                  platform::Clock::time_point deadline) override {
    platform::win32::WindowSystem* windows = webview_host::host_windows();
    const auto parts = parts_of(resource);
    if (windows == nullptr || !parts) return nullptr;
    const auto window = view_window_of(*parts);
    if (!window) return nullptr;
    platform::Clock& clock = resources_ != nullptr ? resources_->clock : platform::real_clock();
    return create_work_rendering(*windows, clock, stages_, *window, parts->view.controller, deadline).rendering;
  }

  // A view made inactive is suspended only while it is hidden exactly where it is parked.
  bool set_resource_view_active(WorkResource& resource, bool active) override {
    const auto parts = parts_of(resource);
    if (!parts) return false;
    const auto placed = [this, &parts] {
      platform::win32::WindowSystem* windows = webview_host::host_windows();
      const auto window = view_window_of(*parts);
      return windows != nullptr && window &&
             check_agent_view_placement(*windows, *parts->view.controller, *window, parking_, kAgentViewWidth,
                                        kAgentViewHeight)
                 .has_value();
    };
    const AgentActivityAnswer answer =
        set_hidden_view_active(parts->view.controller, parts->view.web_view, parts->suspension, active, placed);
    return answer.done && answer.status.succeeded();
  }

  // The frame is kept as the view's latest; its completion wakes the view, whose pump reads the capture ended.
  bool start_view_frame(WorkResource& resource, const ViewFrameCaptureStart& start) override {
    std::weak_ptr<ViewFrameCapture> frames = resource.frames;
    const ViewFrameStarter starter = work_view_frame_starter(
        [frames](ViewFrame frame) {
          if (const auto held = frames.lock()) held->latest = std::make_shared<const ViewFrame>(std::move(frame));
        },
        view_wake(resource));
    return starter(start);
  }

  std::optional<GuardNavigationIdentity> view_navigation(WorkResource& resource) override {
    const auto parts = parts_of(resource);
    if (!parts || *parts->loads == 0) return std::nullopt;
    GuardNavigationIdentity navigation;
    navigation.navigation_id = *parts->loads;
    return navigation;
  }

 private:
  // A timer whose task wakes the resource's operation again, while the resource still holds that operation.
  std::optional<NativeTimerHandle> arm_operation_wake(WorkResource& resource, std::chrono::nanoseconds delay,
                                                      bool retry) {
    const ViewKey key = resource.native_record ? resource.native_record->key : ViewKey{};
    std::weak_ptr<EngineOperation> weak = resource.operation;
    return arm_native_timeout(NativeTimerPool::General, delay, [key, weak, retry] {
      (void)post_to_work_resources([key, weak, retry](WorkResourceHost& work) {
        const SharedOperation operation = weak.lock();
        WorkResource* resource = find_resource(work, key);
        if (!operation || resource == nullptr || resource->operation != operation) return;
        if (retry) resource->retry_timer.reset();
        schedule_operation_wake(*operation);
        // The view deadline's timer: the pump sees it passed.
        if (!retry) pump_work_resource_view(work, key, operation);
      });
    });
  }

  EngineHost& host_;
  ContentViewBuilder& builder_;
  platform::win32::HWND parking_;
  WorkResourceHost*& resources_;
  // The clip owners presented over the parking window.
  StagePresentationCounter stages_;
};

// The capture's answer, once the observation it was started for still waits for it: the runtime's answers become the
// capture's bytes (a JSON array of the answers in the order of the targets), a failed capture settles as unusable.
void take_capture_answer(WorkResourceHost& work, const SharedWorkResourceRecord& record, std::uint64_t capture_id,
                         std::optional<std::vector<std::string>> answers) {
  WorkResource* resource = record ? find_resource(work, record->key) : nullptr;
  if (resource == nullptr || resource->native_record != record || !resource->capture_started || resource->finished ||
      resource->capture_result || resource->settled) {
    return;
  }
  if (answers) {
    const std::string text = nlohmann::json(*answers).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    resource->capture_result = ObservationCapture{capture_id, std::vector<std::uint8_t>(text.begin(), text.end())};
  } else {
    if (resource->status == kObservationInProgress) resource->status = kObservationUnusable;
    resource->settled = true;
  }
  const SharedOperation operation = resource->operation;
  pump_work_resource_view(work, record->key, operation);
}

// The observation's step, answered once: with the capture's bytes, or with the status of an observation that captured
// nothing; its owner is woken to read it.
void answer_observation_step(WorkResourceHost* work, const WorkObservationRequest& request, StepAnswer answer) {
  if (work == nullptr) return;
  for (auto& [key, resource] : work->resources) {
    if (!resource.observation_step || resource.request != request) continue;
    answer_work_observation_step(std::exchange(resource.observation_step, nullptr), std::move(answer));
    return;
  }
}

// The page runtime's side of an observation: the capture runs the observation's targets in the view's runtime.
class HostWorkObservationServices final : public WorkObservationServices {
 public:
  explicit HostWorkObservationServices(WorkResourceNative& native, WorkResourceHost*& resources)
      : native_(native), resources_(resources) {}
  bool observation_lease_valid(const WorkResource&) override { return true; }
  bool work_view_url_allowed(const WorkResource& resource) override {
    return work_url_allowed(resource.sites, native_.current_view_url(const_cast<WorkResource&>(resource)));
  }
  bool page_committed_document(const WorkResource& resource) override { return resource.has_view; }
  bool other_resources_yield(const ViewKey& key) override {
    return resources_ != nullptr && no_other_view_presenting(*resources_, key);
  }
  std::uint8_t start_observation_capture(WorkResource& resource, ObservationCaptureRequest request) override {
    WorkViewRuntime* runtime = runtime_of(resource);
    if (runtime == nullptr || resource.runtime_state == kSemanticRuntimeRetired) return kObservationNoView;
    const bool started = runtime->start_capture(
        resource.observation_targets,
        [record = resource.native_record, id = request.id](std::optional<std::vector<std::string>> answers) {
          (void)post_to_work_resources([record, id, answers = std::move(answers)](WorkResourceHost& work) {
            take_capture_answer(work, record, id, answers);
          });
        });
    // A capture the runtime could not take has nothing in flight to answer it.
    return started ? kObservationInProgress : kObservationNoView;
  }
  bool capture_reports_completion(const WorkResource&) override { return false; }
  std::uint8_t semantic_runtime_readiness(const WorkResource& resource) override {
    const WorkViewRuntime* runtime = runtime_of(resource);
    return runtime != nullptr ? runtime->readiness() : kWorkRuntimeUnavailable;
  }
  void complete_work_request(const WorkObservationRequest& request, ObservationCapture capture,
                             std::uint8_t status) override {
    // The capture's status travels with the observation's record; the step hears the bytes.
    static_cast<void>(status);
    answer_observation_step(resources_, request, std::move(capture.image));
  }
  void fail_work_request(const WorkObservationRequest& request, std::uint8_t status) override {
    answer_observation_step(resources_, request, StepOutcome{status});
  }

 private:
  WorkResourceNative& native_;
  WorkResourceHost*& resources_;
};

// The program's side of a Work resource's actions: they are carried out through the view's page runtime; the deadline
// timer and the ticks run its pump.
class HostWorkActionNative final : public WorkActionNative {
 public:
  HostWorkActionNative(WorkResourceNative& native, WorkResourceHost*& resources)
      : native_(native), resources_(resources) {}

  bool page_ready_for_action(const WorkResource& resource, const WorkActionParameters&) override {
    return resources_ != nullptr && view_on_confirmed_page(*resources_, const_cast<WorkResource&>(resource));
  }
  std::optional<NativeTimerHandle> create_deadline_timer(WorkResource& resource,
                                                         platform::Clock::time_point due) override {
    const auto now = platform::real_clock().now();
    const auto delay = due > now ? due - now : platform::Clock::time_point::duration::zero();
    const ViewKey key = resource.native_record ? resource.native_record->key : ViewKey{};
    return arm_native_timeout(
        NativeTimerPool::General, std::chrono::duration_cast<std::chrono::nanoseconds>(delay),
        [key] { (void)post_to_work_resources([key](WorkResourceHost& work) { pump_resource(work, key); }); });
  }
  // A native timer cannot be moved: the admission keeps one deadline timer, and the ticks see a later expiry.
  bool rearm_deadline_timer(WorkResource&, const NativeTimerHandle&, platform::Clock::time_point) override {
    return true;
  }
  void run_work_resource_action(WorkResource& resource, PendingWorkAction action) override {
    if (resources_ == nullptr) return;
    fill_work_action_cell(*resources_, resource, std::move(action));
  }
  bool page_runtime_available(WorkResource& resource) override { return runtime_of(resource) != nullptr; }
  SemanticActionState* semantic_action_state(WorkResource& resource) override { return runtime_of(resource); }
  std::optional<NativeTimerHandle> arm_action_tick(WorkResource& resource,
                                                   std::shared_ptr<std::atomic<bool>> in_flight) override {
    ViewWake wake = native_.view_wake(resource);
    return arm_view_timeout(
        resource.operation,
        [in_flight, wake] {
          in_flight->store(true);
          if (wake) wake();
        },
        kActionTickPeriod);
  }

 private:
  WorkResourceNative& native_;
  WorkResourceHost*& resources_;
};

// Everything the host's Work resources refer to, kept together for the host's life.
struct HostWorkResources {
  HostWorkResources(EngineHost& host, std::shared_ptr<ContentViewBuilder> built_with, platform::win32::HWND parking)
      : builder(std::move(built_with)),
        native(host, *builder, parking, self),
        services(native, self),
        actions(native, self),
        resources(services, platform::real_clock()) {
    self = &resources;
    resources.tables = &host.view_construction();
    if (AgentTaskHost* agents = host.agent_tasks()) resources.agents = &agents->ops.host;
    resources.native = &native;
    resources.action_native = &actions;
  }
  HostWorkResources(const HostWorkResources&) = delete;
  HostWorkResources& operator=(const HostWorkResources&) = delete;

  WorkResourceHost* self = nullptr;
  std::shared_ptr<ContentViewBuilder> builder;
  HostWorkResourceNative native;
  HostWorkObservationServices services;
  HostWorkActionNative actions;
  WorkResourceHost resources;
};

}  // namespace work_resource_wiring

using namespace work_resource_wiring;

// ---- URL rules --------------------------------------------------------------------------------------------------------

bool url_meets_scheme_rule(std::uint8_t rule, std::string_view text) {
  if (!visible_url(text)) return false;
  const auto parsed = url::parse(text);
  if (!parsed) return false;
  const std::string_view scheme = parsed->scheme();
  if (rule == kSchemeRuleAny) return true;
  if (rule == kSchemeRuleWeb) return (scheme == "http" || scheme == "https") && has_real_host(*parsed);
  if (scheme != "https" || !has_real_host(*parsed) || has_credentials(*parsed)) return false;
  if (rule >= 3 && rule <= 5) return true;
  return parsed->port().value_or(443) != 0 && !parsed->has_opaque_path() && parsed->path().starts_with('/');
}

bool urls_match_by_rule(std::uint8_t rule, std::string_view expected, std::string_view landed) {
  if (expected == landed) return true;
  if (rule != kUrlRuleSameSite && rule != kUrlRuleSameSiteToo) return false;
  // The parser lower-cases the scheme and a special URL's host: equal origins are the same site, case folded.
  const auto a = url::parse(expected);
  const auto b = url::parse(landed);
  return a && b && !a->has_opaque_origin() && a->origin() == b->origin();
}

bool rule_reads_live_url(std::uint8_t rule) { return rule != kUrlRuleSameSite && rule != kUrlRuleSameSiteToo; }

std::optional<std::string> current_view_url(wv::WebView& view) {
  auto source = view.get_Source();
  if (!source) return std::nullopt;
  return webview_host::read_bounded_webview_text(*source, webview_host::kWebViewUrlBound);
}

bool navigate_web_view(wv::WebView& view, std::string_view url) {
  return view.Navigate(std::string(url)) == wv::S_OK;
}

// ---- The navigation port ----------------------------------------------------------------------------------------------

HostWorkNavigationPort::HostWorkNavigationPort(platform::Clock& clock, std::shared_ptr<wv::WebView> web_view,
                                               ViewKey resource, std::weak_ptr<RunningWorkNavigation> running)
    : clock_(clock), web_view_(std::move(web_view)), resource_(resource), running_(std::move(running)) {}

NativeTimerCallback HostWorkNavigationPort::watch_wake() {
  return [key = resource_] {
    (void)post_to_work_resources([key](WorkResourceHost& work) { wake_work_navigation(work, key); });
  };
}

bool HostWorkNavigationPort::navigate_view(const NavigationView&, std::string_view url) {
  return web_view_ && navigate_web_view(*web_view_, url);
}

std::optional<std::string> HostWorkNavigationPort::current_view_url(const NavigationView&) {
  return web_view_ ? engine::current_view_url(*web_view_) : std::nullopt;
}

bool HostWorkNavigationPort::url_meets_scheme_rule(std::uint8_t rule, std::string_view url) {
  return engine::url_meets_scheme_rule(rule, url);
}

bool HostWorkNavigationPort::urls_match_by_rule(std::uint8_t rule, std::string_view expected,
                                                std::string_view landed) {
  return engine::urls_match_by_rule(rule, expected, landed);
}

bool HostWorkNavigationPort::rule_reads_live_url(std::uint8_t rule) { return engine::rule_reads_live_url(rule); }

bool HostWorkNavigationPort::start_retry(WorkNavigation& navigation, const NavigationRetry& retry) {
  if (!web_view_ || !counters_positive(retry.request.counters) ||
      !engine::url_meets_scheme_rule(retry.request.identity.scheme_rule, retry.request.identity.url) ||
      !navigate_web_view(*web_view_, retry.request.identity.url)) {
    return false;
  }
  navigation.request = retry.request;
  if (navigation.agent_navigation) admit_navigation(*navigation.agent_navigation, retry.request);
  return true;
}

void HostWorkNavigationPort::answer(NavigationStepAnswer answer) {
  const auto running = running_.lock();
  if (!running || running->answered) return;
  running->answered = true;
  // The Work side's step hears where the view landed; any refusal is its step refused.
  std::optional<std::string> landed_url;
  if (const auto* landed = std::get_if<NavigationLanded>(&answer)) landed_url = landed->page.url;
  settle_media_step(running->media, running->navigation, std::move(landed_url));
  if (auto reply = std::exchange(running->reply, nullptr)) reply(std::move(answer));
}

void HostWorkNavigationPort::complete_resource(NavigationLanded landed) { answer(std::move(landed)); }
void HostWorkNavigationPort::complete_owner(NavigationStepAnswer answer) { this->answer(std::move(answer)); }

// ---- The resource's navigation action ---------------------------------------------------------------------------------

bool start_work_navigation(WorkResourceHost& host, WorkResource& resource, std::shared_ptr<wv::WebView> web_view,
                           WorkNavigationAction action, std::unique_ptr<PendingStep>& step) {
  if (!web_view || !resource.operation || !resource.native_record || !counters_positive(action.request.counters))
    return false;
  const EngineClockReading now = host.engine_now();
  if (!now.valid || now.millis >= action.step_deadline_ms) return false;
  NavigationWait& wait = action.request.identity.wait;
  if (!wait.handle) wait.handle = std::make_shared<const int>(0);
  if (wait.navigation_deadline == 0) wait.navigation_deadline = action.step_deadline_ms;

  // The operation enters its navigation step; a new one is ready for it first.
  EngineOperation& operation = *resource.operation;
  const bool entered = operation.state
                           .with([&](OperationState& s) {
                             if (s.state == kOperationNew && !s.failed) apply_operation_transition(s, 1, 3, {}, now);
                             return enter_operation_step(s, StepEntry{2, 0, action.step_deadline_ms, wait},
                                                         now.millis);
                           })
                           .value_or(false);
  if (!entered) return false;
  // The navigation opened the record itself: the open item has nothing left to wait for.
  if (auto& open = resource.request_slots[kOpenItemSlot]) {
    if (open->step) open->step->taken = true;
    open.reset();
    if (resource.waiting_kind == kViewDeadlineOpen) {
      if (const auto timer = std::exchange(resource.wake_timer, std::nullopt); timer && host.native != nullptr)
        host.native->cancel_timer(*timer);
      resource.wake_at.reset();
      resource.waiting_kind = 0;
    }
  }

  auto running = std::make_shared<RunningWorkNavigation>();
  running->reply = std::move(action.reply);
  running->media.state = kMediaStepRunning;
  running->port = std::make_shared<HostWorkNavigationPort>(host.clock, web_view, resource.native_record->key, running);
  WorkNavigation& navigation = running->navigation;
  navigation.view = NavigationView{resource.native_record->key, 0};
  navigation.operation = resource.operation;
  navigation.agent_navigation = std::make_shared<AgentNavigationRecord>();
  admit_navigation(*navigation.agent_navigation, action.request);
  navigation.request = std::move(action.request);
  navigation.step_deadline_ms = action.step_deadline_ms;
  navigation.dispatch_allowed = true;
  navigation.watch_deadline = host.clock.now() + kNavigationWatch;
  navigation.watch_timer.timer = arm_navigation_watch_timeout(running->port->watch_wake());
  if (!navigation.watch_timer.timer) {
    mark_operation_closing(operation);
    return false;
  }
  navigation.watch_timer.watching = true;
  running->media.step = std::move(step);
  resource.navigation = running;

  step_navigation(resource);
  if (running->answered || !navigation.loading) return true;
  // Handed over: the native navigation has started, and the record waits for the view's load one ahead.
  PendingStep started(resource.operation, 2);
  started.deadline = navigation.step_deadline_ms;
  advance_operation_on_native_event(started, 4, std::nullopt);
  admit_navigation(*navigation.agent_navigation, navigation.request);
  return true;
}

void report_work_navigation_load(WorkResourceHost& host, const ViewKey& key) {
  WorkResource* resource = find_resource(host, key);
  if (resource == nullptr || !resource->navigation || resource->navigation->answered) return;
  RunningWorkNavigation& running = *resource->navigation;
  if (!running.navigation.loading) return;
  NativeNavigationLoad load;
  load.operation = running.navigation.operation;
  load.agent_navigation = running.navigation.agent_navigation;
  load.own_view = true;
  load.names_view_cell = true;
  load.landed.request = running.navigation.request;
  const auto url = running.port->current_view_url(*running.navigation.view);
  // A load of a page the request could never have asked for (the blank page the view started on, still draining
  // from before the hand-over) is not this navigation's: it is left out rather than taken as a wrong landing.
  if (!url || !url_meets_scheme_rule(running.navigation.request.identity.scheme_rule, *url)) return;
  load.landed.url = *url;
  (void)record_native_navigation_load(load, host.engine_now());
  step_navigation(*resource);
}

std::shared_ptr<wv::WebView> work_resource_web_view(const WorkResource& resource) { return web_view_of(resource); }

std::size_t end_work_resources_where(WorkResourceHost& work, const std::function<bool(const WorkResource&)>& which) {
  std::vector<WorkResource> ended;
  for (auto it = work.resources.begin(); it != work.resources.end();) {
    if (!which(it->second)) {
      ++it;
      continue;
    }
    ended.push_back(std::move(it->second));
    it = work.resources.erase(it);
  }
  for (WorkResource& resource : ended) {
    if (resource.operation) mark_operation_closing(*resource.operation);
    for (auto* timer : {&resource.wake_timer, &resource.retry_timer}) {
      if (const auto armed = std::exchange(*timer, std::nullopt); armed && work.native != nullptr)
        work.native->cancel_timer(*armed);
    }
  }
  return ended.size();
}

void wake_work_navigation(WorkResourceHost& host, const ViewKey& key) {
  if (WorkResource* resource = find_resource(host, key)) step_navigation(*resource);
}

// ---- Installation and posting -----------------------------------------------------------------------------------------

std::shared_ptr<WorkResourceHost> make_host_work_resources(EngineHost& host,
                                                           std::shared_ptr<ContentViewBuilder> builder,
                                                           platform::win32::HWND parking_window) {
  if (!builder) return nullptr;
  auto owned = std::make_shared<HostWorkResources>(host, std::move(builder), parking_window);
  return std::shared_ptr<WorkResourceHost>(owned, &owned->resources);
}

bool post_work_resource_request(const std::shared_ptr<WorkRequestSlot>& slot) {
  if (!slot) return false;
  // A request that did not run is the Work side's to hear about: its step is refused with 7.
  const auto refuse_in_slot = [](WorkRequestSlot& held) {
    auto taken = held.with([](std::optional<WorkResourceRequest>& r) { return std::exchange(r, std::nullopt); });
    if (taken && *taken && (**taken).step) {
      advance_operation_on_native_event(*(**taken).step, kWorkRequestRefused, std::nullopt);
    }
  };
  const bool posted = post_to_engine_host(HostTaskClass::WorkResource, std::nullopt, [slot, refuse_in_slot](EngineHost& host) {
    if (host.work_resources() == nullptr && host.port_tasks() != nullptr) host.port_tasks()->bind_work_resources(host);
    WorkResourceHost* work = host.work_resources();
    if (work == nullptr) return refuse_in_slot(*slot);
    run_work_resource_request(*slot, *work);
  });
  if (!posted) refuse_in_slot(*slot);
  return posted;
}

}  // namespace nomvel::engine
