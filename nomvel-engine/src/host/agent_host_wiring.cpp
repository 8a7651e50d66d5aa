#include "nomvel/engine/agent_host_wiring.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "nomvel/engine/agent_view_checks.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/content_rule_task.hpp"
#include "nomvel/engine/cookie_transfer.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/engine/host_exit_observer.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/native_extension_bootstrap.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/engine/warm_spare.hpp"
#include "nomvel/engine/work_resource_wiring.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace agent_host_wiring {

namespace wv = platform::webview2;

ProfileStorageKind storage_of(bool private_profile) {
  return ProfileStorageKind{static_cast<std::uint8_t>(private_profile ? 2 : 1), 0};
}

ViewConstructionRequest agent_view_request(const ViewKey& profile, bool private_profile,
                                           platform::win32::HWND parking_window) {
  ViewConstructionRequest request;
  request.profile = profile;
  request.storage = storage_of(private_profile);
  request.target_window = parking_window;
  request.bounds = agent_view_bounds();
  return request;
}

// Everything the host's agent tasks refer to, kept together for the host's life.
struct HostAgentTasks {
  HostAgentTasks(EngineHost& host, std::shared_ptr<ContentViewBuilder> built_with, platform::win32::HWND parking)
      : builder(std::move(built_with)),
        services(host, *builder),
        native(host, *builder, parking),
        cookies(host),
        exits(host, parking),
        agents(host.view_construction(), services, native, host.wiring().failure),
        ops(agents, runtime),
        tasks(ops, cookies) {
    // A construction first lets a previous browser of its profile that has ended go, once its exit is proven.
    agents.exit_observer = &exits;
    ops.defer = defer_agent_callback_to_host;
    tasks.work_resources = [&host]() -> const WorkResourceHost* { return host.work_resources(); };
  }

  std::shared_ptr<ContentViewBuilder> builder;
  HostConstructionServices services;
  HostAgentNative native;
  HostAgentPageRuntime runtime;
  HostAgentCookieNative cookies;
  HostExitObserver exits;
  AgentHost agents;
  AgentOperations ops;
  AgentTaskHost tasks;
};

}  // namespace agent_host_wiring

bool agent_view_may_navigate(std::string_view url) { return is_web_url(url) || url == "about:blank"; }

ViewBounds agent_view_bounds() { return ViewBounds{0, 0, kAgentViewWidth, kAgentViewHeight}; }

// ---- Agent views ----------------------------------------------------------------------------------------------------

HostAgentNative::HostAgentNative(EngineHost& host, ContentViewBuilder& builder, platform::win32::HWND parking_window)
    : host_(host), builder_(builder), parking_window_(parking_window) {}

bool HostAgentNative::has_native_profile(const ViewKey& profile) {
  return !host_.content_policy().tombstoned_profiles.contains(profile);
}

std::expected<void, BootstrapRefusal> HostAgentNative::run_native_extension_bootstrap(const ViewKey& profile,
                                                                                      std::uint64_t,
                                                                                      const std::string& data_path,
                                                                                      bool admit, bool) {
  profile_ = profile;
  data_path_ = data_path;
  private_profile_ = !admit;
  bootstrap_view_.reset();
  const ViewConstructionRequest request =
      agent_host_wiring::agent_view_request(profile, private_profile_, parking_window_);
  if (!admit) {
    auto started = builder_.run_native_extension_bootstrap(request, data_path);
    if (!started) return std::unexpected(started.error());
    return {};
  }
  // A persistent profile's browser is the one its bootstrap starts with its extension environment, whichever of its
  // views comes first: a browser started otherwise would leave the profile's tabs refused. Its allowance is the
  // agent's own five seconds; its view is held until the agent view's browser process has been cross-checked.
  HostConstructionServices services(host_, builder_);
  auto started = run_content_view_bootstrap(host_, builder_, services, request, data_path);
  if (!started) return std::unexpected(started.error());
  bootstrap_view_ = std::move(*started);
  return {};
}

std::shared_ptr<platform::webview2::Environment> HostAgentNative::profile_environment(const ViewKey& profile) {
  const auto& captured = host_.view_construction().captured_environments;
  if (const auto found = captured.find(profile); found != captured.end()) return found->second.environment;
  // Only the profile whose bootstrap just ran has a data folder to start a browser in.
  if (profile != profile_ || data_path_.empty()) return nullptr;
  auto created = builder_.start_environment(
      agent_host_wiring::agent_view_request(profile, private_profile_, parking_window_), data_path_);
  return created ? std::move(*created) : nullptr;
}

std::uint32_t HostAgentNative::environment_browser_process(platform::webview2::Environment& environment) {
  return builder_.environment_browser_process(environment);
}

std::expected<AgentNativeContext, std::uint8_t> HostAgentNative::build_agent_view(
    const NativeReservation&, const std::shared_ptr<platform::webview2::Environment>& environment,
    const std::string& data_path, std::uint64_t, std::uint8_t persistence, const std::string&) {
  ContentViewBuild build;
  build.data_path = data_path;
  build.captured = environment;
  build.handlers.navigation = agent_view_may_navigate;
  auto built = builder_.build_view(
      agent_host_wiring::agent_view_request(profile_, persistence == 1, parking_window_), build);
  // The builder's refusals carry no kind of their own: each is the build's refusal of kind 0.
  if (!built || !built->controller || !built->web_view) {
    bootstrap_view_.reset();
    return std::unexpected(std::uint8_t{0});
  }
  // The page must draw and take input, so its view is shown in its container; the container stays hidden in the
  // parking window, which is never shown, so nothing of it reaches the screen.
  if (built->controller->put_IsVisible(true).failed()) {
    bootstrap_view_.reset();
    (void)built->controller->Close();
    return std::unexpected(std::uint8_t{0});
  }
  AgentNativeContext context;
  context.controller = std::move(built->controller);
  context.web_view = std::move(built->web_view);
  context.host_record = std::move(built->host_record);
  // A page whose first semantic document cannot be named could never be driven: the build is refused.
  if (!activate_agent_cdp_channel(*context.action_channel)) {
    retire_semantic_runtime(context);
    return std::unexpected(std::uint8_t{0});
  }
  return context;
}

std::expected<std::uint32_t, std::string> HostAgentNative::read_controller_process(AgentNativeContext& context) {
  BuiltContentView view{context.controller, context.web_view, nullptr, nullptr};
  auto process = builder_.read_controller_process(view);
  bootstrap_view_.reset();
  return process;
}

std::expected<NativeFilterRegistration, std::uint8_t> HostAgentNative::create_view_content_filter(
    AgentNativeContext& context) {
  if (!context.web_view) return std::unexpected(std::uint8_t{1});
  // An agent view has no content state of its own: its filter set, book and decision are its own, over the
  // profile's request policy as it stands now.
  const RequestBlockingHost& blocking = host_.request_blocking();
  const auto profile = blocking.profiles.find(profile_);
  return carry_filter_registration(
      {}, create_unlisted_view_filter(
              context.web_view, profile == blocking.profiles.end() ? nullptr : profile->second.requests, nullptr));
}

std::uint8_t HostAgentNative::remove_view_filters(const NativeFilterRegistration& registration) {
  return retire_filter_registration(registration);
}

void HostAgentNative::report_registration_retirement_failure() {
  ContentPolicyHost& policy = host_.content_policy();
  if (!policy.failure) policy.failure = host_.wiring().failure;
  engine::report_registration_retirement_failure(policy);
}

bool HostAgentNative::retire_semantic_runtime(AgentNativeContext& context) {
  if (context.action_channel) retire_agent_cdp_channel(*context.action_channel);
  const bool closed = !context.controller || context.controller->Close() == platform::webview2::S_OK;
  context.controller.reset();
  context.web_view.reset();
  context.host_record.reset();
  return closed;
}

std::uint8_t HostAgentNative::semantic_runtime_readiness(const AgentNativeContext& context) {
  return context.controller && context.runtime_state != kSemanticRuntimeRetired ? 1 : 2;
}

std::optional<CleanupIncident> HostAgentNative::take_cleanup_debt(AgentNativeContext&) { return std::nullopt; }

void HostAgentNative::close_lifecycle_gate(AgentNativeContext& context) {
  if (context.gate_cell) context.gate_cell->close_lifecycle();
}

bool HostAgentNative::retire_navigation_exactly(AgentNativeContext& context, const AgentPendingNavigation& pending) {
  return context.gate_cell && context.gate_cell->retire_navigation(agent_stamp_words(pending.record));
}

bool HostAgentNative::retire_recovery_exactly(AgentNativeContext& context, const AgentPendingNavigation& pending) {
  return context.gate_cell && context.gate_cell->retire_recovery(agent_stamp_words(pending.record), false);
}

bool HostAgentPageRuntime::rotate_semantic_document(AgentNativeContext& context) {
  return context.controller != nullptr && context.web_view != nullptr && context.action_channel != nullptr &&
         engine::rotate_semantic_document(*context.action_channel);
}

std::uint8_t HostAgentPageRuntime::check_native_state(AgentNativeContext& context) {
  return context.controller && context.web_view ? 3 : 0;
}

// ---- Cookie admission's neighbours ------------------------------------------------------------------------------------

std::shared_ptr<platform::webview2::Environment> HostAgentCookieNative::profile_environment(const ViewKey& profile) {
  const auto& captured = host_.view_construction().captured_environments;
  const auto found = captured.find(profile);
  return found == captured.end() ? nullptr : found->second.environment;
}

CookieSource HostAgentCookieNative::find_profile_cookie_source(const ViewKey& profile,
                                                               const platform::webview2::Environment& environment) {
  // The profile's views are built in its captured environment: they serve only while that is still `environment`.
  const auto recorded = profile_environment(profile);
  if (auto manager = profile_cookie_store(host_.view_tasks(), profile, recorded.get(), environment)) return manager;
  return std::unexpected(kAgentCookieRefused);
}

std::shared_ptr<platform::webview2::CookieManager> HostAgentCookieNative::agent_cookie_manager(
    AgentContextEntry& entry) {
  return entry.native.web_view ? cookie_manager_of(*entry.native.web_view) : nullptr;
}

namespace agent_host_wiring {

// The agent view's browser profile, which the clearing that undoes a failed copy runs on; none without one.
std::shared_ptr<wv::Profile> agent_profile(EngineHost& host, const ViewKey& agent) {
  AgentTaskHost* tasks = host.agent_tasks();
  if (tasks == nullptr) return nullptr;
  const auto found = tasks->ops.host.agents.find(agent);
  if (found == tasks->ops.host.agents.end() || !found->second.native.web_view) return nullptr;
  auto thirteenth = found->second.native.web_view->as_WebView_13();
  if (!thirteenth || *thirteenth == nullptr) return nullptr;
  auto profile = (*thirteenth)->get_Profile();
  return profile ? *profile : nullptr;
}

// The started transfer whose state record is `state`, while it has not finished.
SharedCookieBatchTransfer running_copy(const HostAgentCookieNative::Running& running, const SharedCookieTransfer& state) {
  if (!state || state->finished.load()) return nullptr;
  const auto found = std::ranges::find_if(running, [&](const auto& copy) { return copy->shared == state; });
  return found == running.end() ? nullptr : *found;
}

// A finished copy is let go: what it holds keeps the agent view's and the profile's browsers alive.
void forget_finished_copies(HostAgentCookieNative::Running& running) {
  std::erase_if(running, [](const SharedCookieBatchTransfer& copy) { return copy->shared->finished.load(); });
}

}  // namespace agent_host_wiring

std::optional<NativeTimerHandle> HostAgentCookieNative::arm_cookie_timer(std::uint64_t transfer,
                                                                         std::uint64_t remaining_ms) {
  const std::weak_ptr<Running> running = running_;
  return arm_native_timeout(NativeTimerPool::General, std::chrono::milliseconds(remaining_ms), [transfer, running] {
    (void)post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt, [transfer, running](EngineHost& host) {
      AgentTaskHost* tasks = host.agent_tasks();
      const auto held = running.lock();
      if (tasks == nullptr || !held) return;
      const auto entry = tasks->transfers.find(transfer);
      if (entry == tasks->transfers.end()) return;
      // The deadline came first: the copy stops late, and its outcome settles the record through the terminal.
      if (auto copy = agent_host_wiring::running_copy(*held, entry->second.state)) {
        advance_cookie_transfer(copy, kCookieBatchLate);
      }
    });
  });
}

void HostAgentCookieNative::cancel_native_timer(const NativeTimerHandle& timer) { engine::cancel_native_timer(timer); }

std::expected<SharedCookieTransfer, std::uint8_t> HostAgentCookieNative::start_cookie_transfer(
    const AgentCookieStart& start, const std::shared_ptr<platform::webview2::CookieManager>& source,
    const std::shared_ptr<platform::webview2::CookieManager>& destination, const std::vector<std::uint8_t>& options,
    EngineInstant deadline) {
  auto urls = read_cookie_copy_options(options);
  if (!urls) return std::unexpected(urls.error());
  if (!source || !destination) return std::unexpected(kAgentCookieBusy);
  agent_host_wiring::forget_finished_copies(*running_);
  const std::weak_ptr<Running> running = running_;
  auto terminal = [running](EngineHost& host, const CookieTransferOutcome& outcome, std::uint64_t transfer) {
    if (const auto held = running.lock()) agent_host_wiring::forget_finished_copies(*held);
    agent_cookie_terminal_task()(host, outcome, transfer);
  };
  auto copy = make_cookie_transfer(
      CookieTransferDestination{destination, agent_host_wiring::agent_profile(host_, start.agent)}, source,
      std::move(*urls), CookieTransferDeadlines{deadline - kCookieTransferRevertReserve, deadline},
      [transfer = start.transfer, port = start.port, terminal](const CookieTransferOutcome& outcome) {
        post_cookie_transfer_outcome(outcome, transfer, terminal, port);
      });
  running_->push_back(copy);
  arm_cookie_transfer_step(copy);
  return copy->shared;
}

void HostAgentCookieNative::cancel_cookie_transfer(const SharedCookieTransfer& transfer) {
  const auto copy = agent_host_wiring::running_copy(*running_, transfer);
  if (!copy) return;
  std::uint8_t reason = kCookieTransferWaiting;
  (void)transfer->state.compare_exchange_strong(reason, kCookieTransferCancelling);
  reason = transfer->state.load();
  if (reason == kCookieTransferCancelling || reason == kCookieTransferShutDown) copy->sink = nullptr;
  advance_cookie_transfer(copy, reason);
  agent_host_wiring::forget_finished_copies(*running_);
}

// ---- The host's agent tasks -------------------------------------------------------------------------------------------

bool defer_agent_callback_to_host(std::function<void()> callback) {
  return post_to_engine_host(HostTaskClass::AgentCallback, std::nullopt,
                             [callback = std::move(callback)](EngineHost&) mutable { callback(); });
}

void retire_agent_profile_state(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure) {
  if (AgentTaskHost* tasks = host.agent_tasks()) {
    AgentHost& agents = tasks->ops.host;
    (void)retire_agent_entries(agents, kAgentEndedCleanly,
                               [&profile](const AgentContextEntry& entry) { return entry.profile == profile; });
    agents.retiring_profiles.erase(profile);
    agents.pending_profile_operations.erase(profile);
  }
  // The profile's Work resources end too: their views would otherwise run in a data folder being deleted.
  if (WorkResourceHost* work = host.work_resources()) {
    (void)end_work_resources_where(*work, [&profile](const WorkResource& resource) { return resource.profile == profile; });
  }
  drain_completed_constructions(host);
  erase_profile_on_host(host, profile, erasure);
}

std::shared_ptr<AgentTaskHost> make_host_agent_tasks(EngineHost& host, std::shared_ptr<ContentViewBuilder> builder,
                                                     platform::win32::HWND parking_window) {
  if (!builder) return nullptr;
  auto owned = std::make_shared<agent_host_wiring::HostAgentTasks>(host, std::move(builder), parking_window);
  return std::shared_ptr<AgentTaskHost>(owned, &owned->tasks);
}

}  // namespace nomvel::engine
