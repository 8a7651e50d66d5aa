#include "nomvel/engine/agent_browsing_context.hpp"

#include <utility>

#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::engine {

namespace wv = platform::webview2;
namespace w32 = platform::win32;

namespace {

// What a construction has registered so far, given back in reverse when a later step fails.
class PartialAgentView {
 public:
  PartialAgentView(const AgentViewServices& services, BuiltAgentView built)
      : services_(services), built_(std::move(built)) {}
  PartialAgentView(const PartialAgentView&) = delete;
  PartialAgentView& operator=(const PartialAgentView&) = delete;
  ~PartialAgentView() {
    if (!built_.controller) return;
    wv::WebView& view = *built_.web_view;
    if (source_changed_) (void)view.remove_SourceChanged(*source_changed_);
    if (history_changed_) (void)view.remove_HistoryChanged(*history_changed_);
    if (refusal_) (void)remove_work_request_refusal(*refusal_);
    if (process_failed_) (void)view.remove_ProcessFailed(*process_failed_);
    if (observer_) (void)services_.runtime.retire_runtime(view);
    services_.builder.close_agent_view(built_);
  }

  BuiltAgentView& built() { return built_; }
  wv::WebView& view() { return *built_.web_view; }
  void observer_registered() { observer_ = true; }
  void process_failed(wv::EventToken token) { process_failed_ = token; }
  void refusal(WorkRequestRefusal refusal) { refusal_ = std::move(refusal); }
  void location(wv::EventToken source, wv::EventToken history) {
    source_changed_ = source;
    history_changed_ = history;
  }

  // Hands everything over to the record; nothing is given back any more.
  AgentBrowsingContext finish(const AgentViewConstruction& construction) && {
    AgentBrowsingContext context;
    context.view = std::exchange(built_, {});
    context.environment = construction.environment;
    context.owner_handle = construction.owner_handle;
    context.process_failed = *process_failed_;
    context.refusal = std::exchange(refusal_, std::nullopt);
    context.expected_name = construction.expected_name;
    context.source_changed = *source_changed_;
    context.history_changed = *history_changed_;
    context.guard = construction.guard;
    context.host = construction.host;
    context.private_profile = construction.private_profile;
    context.profile_kind = construction.expected_name ? 2 : 1;
    context.data_path = construction.data_path;
    context.location = std::move(location_);
    return context;
  }
  const std::shared_ptr<std::string>& location_cell() const { return location_; }

 private:
  const AgentViewServices& services_;
  BuiltAgentView built_;
  bool observer_ = false;
  std::optional<wv::EventToken> process_failed_;
  std::optional<WorkRequestRefusal> refusal_;
  std::optional<wv::EventToken> source_changed_;
  std::optional<wv::EventToken> history_changed_;
  std::shared_ptr<std::string> location_ = std::make_shared<std::string>();
};

}  // namespace

std::expected<AgentBrowsingContext, std::uint8_t> construct_agent_view(const AgentViewServices& services,
                                                                       const AgentViewConstruction& construction) {
  const auto refused = std::unexpected(kAgentViewRefused);
  // 1. Admission.
  if (services.clock.now() >= construction.deadline || services.windows.IsWindow(construction.host) == w32::FALSE ||
      !construction.environment) {
    return refused;
  }
  // 2. The builder's request.
  AgentViewRequest request;
  request.host = construction.host;
  request.environment = construction.environment;
  request.profile_name = construction.expected_name;
  request.private_profile = construction.private_profile;
  // 3. An attested view is checked by the builder's creation hook before it exists for anyone.
  if (construction.attest) {
    if (!construction.expected_name) return std::unexpected(kAgentViewProfileUnavailable);
    request.creation_hook = [attestation = AgentAttestation{construction.data_path, construction.expected_name,
                                                            construction.environment, construction.private_profile},
                             &loop = services.loop](wv::Environment& environment, wv::WebView& view) {
      return attest_agent_view(attestation, environment, view, loop);
    };
  }
  // 4. The view, a child of the host window.
  auto built = services.builder.build_agent_view(request);
  if (!built || !built->controller || !built->web_view) return refused;
  PartialAgentView partial(services, std::move(*built));
  wv::WebView& view = partial.view();

  // 5. Where it landed.
  if (auto profile = check_agent_profile(construction.expected_name, *construction.environment, view,
                                         construction.private_profile, construction.data_path);
      !profile) {
    return std::unexpected(profile.error());
  }
  // 6. and 7. The page runtime watches this view and no other.
  if (!services.runtime.register_context_observer(view)) return refused;
  partial.observer_registered();
  if (!services.runtime.names_view(view)) return std::unexpected(kAgentViewProfileUnavailable);
  // 8. The profile's extension bootstrap.
  if (!services.runtime.build_extension_bootstrap(construction.private_profile)) return refused;
  // 9. Hidden and exactly placed.
  if (!check_agent_view_placement(services.windows, *partial.built().controller, partial.built().container,
                                  construction.host, kAgentViewWidth, kAgentViewHeight)) {
    return refused;
  }
  // 10. Process failures.
  auto failed = view.add_ProcessFailed([](wv::WebView&, wv::ProcessFailedEventArgs&) { return wv::S_OK; });
  if (!failed) return refused;
  partial.process_failed(*failed);
  // 11. A Work resource page refuses unsafe document requests through its guard.
  if (construction.owner == AgentOwnerKind::WorkResource) {
    if (!construction.guard) return refused;
    auto refusal = install_work_request_refusal(view, *construction.environment, construction.guard);
    if (!refusal) return refused;
    partial.refusal(std::move(*refusal));
  }
  // 12. One location observer for both address changes.
  const auto observe = [cell = std::weak_ptr<std::string>(partial.location_cell())](wv::WebView& sender) {
    if (const auto location = cell.lock()) {
      if (auto source = sender.get_Source()) *location = std::move(*source);
    }
    return wv::S_OK;
  };
  auto source =
      view.add_SourceChanged([observe](wv::WebView& sender, wv::SourceChangedEventArgs&) { return observe(sender); });
  if (!source) return refused;
  auto history =
      view.add_HistoryChanged([observe](wv::WebView& sender, wv::EmptyEventArgs&) { return observe(sender); });
  if (!history) {
    (void)view.remove_SourceChanged(*source);
    return refused;
  }
  partial.location(*source, *history);
  // 13. The record.
  return std::move(partial).finish(construction);
}

}  // namespace nomvel::engine

namespace nomvel::engine {

namespace {

std::expected<void, std::uint8_t> own_profile_check(AgentBrowsingContext& context) {
  if (!context.environment || !context.view.web_view) return std::unexpected(kAgentViewProfileMismatch);
  return check_agent_profile(context.expected_name, *context.environment, *context.view.web_view,
                             context.private_profile, context.data_path);
}

std::expected<void, std::uint8_t> own_placement(const AgentViewServices& services, AgentBrowsingContext& context) {
  if (!context.view.controller) return std::unexpected(kAgentViewRefused);
  return check_agent_view_placement(services.windows, *context.view.controller, context.view.container, context.host,
                                    context.width, context.height);
}

wv::WebView_3* suspension_of(wv::WebView& view) {
  auto three = view.as_WebView_3();
  return three ? *three : nullptr;
}

std::optional<bool> is_suspended(wv::WebView& view) {
  wv::WebView_3* three = suspension_of(view);
  if (three == nullptr) return std::nullopt;
  auto suspended = three->get_IsSuspended();
  if (!suspended) return std::nullopt;
  return *suspended;
}

wv::Hr set_memory_level(wv::WebView& view, wv::MemoryUsageTargetLevel level) {
  auto nineteen = view.as_WebView_19();
  if (!nineteen) return nineteen.error();
  if (*nineteen == nullptr) return wv::E_NOINTERFACE;
  return (*nineteen)->put_MemoryUsageTargetLevel(level);
}

void settle_pending(AgentSuspensionCells& cells, std::uint8_t outcome) {
  if (auto pending = std::exchange(cells.pending, nullptr)) pending(outcome);
}

// The completion of an inactive view's suspension.
void suspension_completed(const std::shared_ptr<AgentSuspensionCells>& cells, wv::Hr hr, bool suspended) {
  cells->in_flight = false;
  if (cells->results[0] != 0 || cells->results[1] != 0) {
    // Wanted no longer: the view comes back as it was.
    if (const auto view = cells->web_view.lock()) {
      if (wv::WebView_3* three = suspension_of(*view)) (void)three->Resume();
    }
    if (const auto controller = cells->controller.lock()) (void)controller->put_IsVisible(true);
    settle_pending(*cells, 0);
    return;
  }
  settle_pending(*cells, !hr.failed() && suspended ? 1 : 0);
}

}  // namespace

std::expected<void, std::uint8_t> check_agent_view(const AgentViewServices& services, AgentBrowsingContext& context) {
  if (auto profile = own_profile_check(context); !profile) return profile;
  if (context.observer_state == kAgentContextRetired) return std::unexpected(kAgentViewProfileUnavailable);
  if (!services.runtime.names_view(*context.view.web_view)) return std::unexpected(kAgentViewProfileUnavailable);
  return own_placement(services, context);
}

bool same_expected_profile(const AgentBrowsingContext& context, const std::optional<std::string>& name) {
  return context.expected_name && name && *context.expected_name == *name;
}

AgentActivityAnswer set_agent_view_active(const AgentViewServices& services, AgentBrowsingContext& context,
                                          bool active) {
  return set_hidden_view_active(context.view.controller, context.view.web_view, context.suspension, active,
                                [&] { return own_placement(services, context).has_value(); });
}

AgentActivityAnswer set_hidden_view_active(const std::shared_ptr<wv::Controller>& controller,
                                           const std::shared_ptr<wv::WebView>& web_view,
                                           const std::shared_ptr<AgentSuspensionCells>& cells, bool active,
                                           const std::function<bool()>& placed) {
  if (!controller || !web_view || !cells) return {false, wv::HRESULT_FROM_WIN32(wv::ERROR_INVALID_STATE)};
  wv::WebView& view = *web_view;
  if (active) {
    wv::Hr status = set_memory_level(view, wv::MemoryUsageTargetLevel::NORMAL);
    if (wv::WebView_3* three = suspension_of(view)) status = three->Resume();
    status = controller->put_IsVisible(true);
    return {true, status};
  }
  wv::Hr status = set_memory_level(view, wv::MemoryUsageTargetLevel::LOW);
  status = controller->put_IsVisible(false);
  if (cells->in_flight || is_suspended(view).value_or(true) || !placed || !placed()) return {true, status};
  wv::WebView_3* three = suspension_of(view);
  cells->controller = controller;
  cells->web_view = web_view;
  cells->in_flight = true;
  status = three->TrySuspend([cells](wv::Hr hr, bool suspended) { suspension_completed(cells, hr, suspended); });
  if (status.failed()) cells->in_flight = false;
  return {true, status};
}

AgentSuspendState resume_agent_view(const AgentViewServices& services, AgentBrowsingContext& context) {
  if (!context.view.web_view) return {true, false};
  wv::WebView_3* three = suspension_of(*context.view.web_view);
  if (three == nullptr || three->Resume().failed()) return {true, false};
  return agent_view_suspended_if_placed(services, context);
}

AgentSuspendState agent_view_suspended_if_placed(const AgentViewServices& services, AgentBrowsingContext& context) {
  if (!context.view.web_view || !own_placement(services, context)) return {true, false};
  const auto suspended = is_suspended(*context.view.web_view);
  if (!suspended) return {true, false};
  return {false, *suspended};
}

wv::Hr stop_agent_view_loading(AgentBrowsingContext& context) {
  if (!context.view.web_view) return wv::HRESULT_FROM_WIN32(wv::ERROR_INVALID_STATE);
  return context.view.web_view->Stop();
}

std::uint8_t advance_owner_suspend_state(std::atomic<std::uint8_t>& state) {
  std::uint8_t seen = state.load();
  while (true) {
    std::uint8_t next = 0;
    if (seen == 0) {
      next = 1;
    } else if (seen == 2 || seen == 3) {
      next = 5;
    } else {
      return seen == 4 ? 2 : 3;
    }
    if (state.compare_exchange_weak(seen, next)) return next;
  }
}

std::expected<void, std::uint8_t> suspend_agent_view_for_owner(const AgentViewServices& services,
                                                               AgentBrowsingContext& context,
                                                               std::shared_ptr<std::atomic<std::uint8_t>> owner_state,
                                                               AgentSuspendContinuation continuation,
                                                               AgentTaskPoster post,
                                                               std::function<void()> port_failed) {
  const auto refused = std::unexpected(kAgentViewRefused);
  if (!context.view.web_view || !owner_state || !own_placement(services, context)) return refused;
  wv::WebView_3* three = suspension_of(*context.view.web_view);
  if (three == nullptr || is_suspended(*context.view.web_view).value_or(true)) return refused;
  const wv::Hr started = three->TrySuspend([owner_state, continuation = std::move(continuation), post = std::move(post),
                                            port_failed = std::move(port_failed)](wv::Hr hr, bool suspended) mutable {
    const std::uint8_t report = advance_owner_suspend_state(*owner_state);
    const bool made = !hr.failed() && suspended;
    const bool posted = post && post(kAgentSuspendTaskKind, kAgentSuspendTaskClass, [continuation, report, made] {
                          if (continuation) continuation(report, made);
                        });
    if (!posted && port_failed) port_failed();
  });
  if (started.failed()) return refused;
  return {};
}

std::shared_ptr<wv::CookieManager> view_cookie_manager(wv::WebView& view) {
  auto two = view.as_WebView_2();
  if (!two || *two == nullptr) return nullptr;
  auto manager = (*two)->get_CookieManager();
  return manager ? std::move(*manager) : nullptr;
}

std::shared_ptr<wv::CookieManager> agent_cookie_manager(AgentBrowsingContext& context) {
  if (!own_profile_check(context)) return nullptr;
  return view_cookie_manager(*context.view.web_view);
}

std::expected<AgentCarryStores, std::uint8_t> agent_cookie_manager_for_carry(const AgentViewServices& services,
                                                                             AgentBrowsingContext& context,
                                                                             const wv::Environment& environment) {
  if (!context.expected_name) return std::unexpected(kAgentViewProfileUnavailable);
  if (context.environment.get() != &environment) return std::unexpected(kAgentViewProfileMismatch);
  if (auto checked = check_agent_view(services, context); !checked) return std::unexpected(checked.error());
  wv::WebView& view = *context.view.web_view;
  if (is_suspended(view).value_or(true)) return std::unexpected(kAgentViewRefused);
  AgentCarryStores stores;
  stores.cookies = view_cookie_manager(view);
  if (auto thirteen = view.as_WebView_13(); thirteen && *thirteen != nullptr) {
    if (auto profile = (*thirteen)->get_Profile()) stores.profile = std::move(*profile);
  }
  if (!stores.cookies || !stores.profile) return std::unexpected(kAgentViewRefused);
  return stores;
}

bool retire_agent_view(const AgentViewServices& services, AgentBrowsingContext& context) {
  if (context.observer_state == kAgentContextRetired) return false;
  if (context.refusal) {
    if (remove_work_request_refusal(*context.refusal).failed()) return false;
    context.refusal.reset();
  }
  const bool observer_live = context.observer_state != 0;
  context.observer_state = kAgentContextRetired;
  context.runtime_ready = false;
  if (!observer_live || !context.view.web_view) return true;
  return services.runtime.retire_runtime(*context.view.web_view);
}

bool release_agent_view(const AgentViewServices& services, AgentBrowsingContext& context, AgentContextOwner* owner) {
  if (context.observer_state != kAgentContextRetired) (void)retire_agent_view(services, context);
  if (!context.view.controller) return false;
  const bool closed = context.view.controller->Close() == wv::S_OK;
  // The builder gives the container back; the controller is closed already.
  context.view.controller.reset();
  context.view.web_view.reset();
  services.builder.close_agent_view(context.view);
  context.view = {};
  if (closed && context.counted) {
    context.counted = false;
    if (owner != nullptr) {
      if (owner->active > 0) --owner->active;
      for (auto waiters = std::exchange(owner->waiters, {}); auto& waiter : waiters) {
        if (waiter) waiter();
      }
    }
  }
  return closed;
}

}  // namespace nomvel::engine

namespace nomvel::engine {

void check_agent_context_retirement(const AgentViewServices& services, AgentBrowsingContext& context,
                                    AgentContextDropParts& parts) {
  const auto report = [&](std::string_view text) {
    if (parts.report) parts.report(text);
  };
  if (parts.cookie_transfer) report(kAgentCookieTransferEscapedText);
  for (const auto& cell : parts.pending_work) {
    if (cell && cell->load() < kAgentPendingWorkDropped) cell->store(kAgentPendingWorkDropped);
  }
  if (auto refusal = std::exchange(context.refusal, std::nullopt)) {
    if (remove_work_request_refusal(*refusal).failed()) report(kAgentPolicyRegistrationEscapedText);
  }
  if (context.observer_state != kAgentContextRetired && !retire_agent_view(services, context)) {
    report(kAgentSemanticRuntimeEscapedText);
  }
  // What native cleanup is still owed stays counted, as cleanup debt, until the host settles it.
  if (parts.reservation && parts.ledger != nullptr && !parts.reservation->released) {
    if (!parts.ledger->hand_over_to_teardown_debt(*parts.reservation)) report(kAgentCleanupDebtText);
  }
}

}  // namespace nomvel::engine
