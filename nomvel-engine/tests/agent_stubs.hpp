#pragma once
// Neighbours of the agent host for tests that never reach them, or override the few they do: no native profile, no
// view is built, filters and runtimes retire exactly, gates close without a trace.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/engine/agent_navigation_gate.hpp"
#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/work_observation.hpp"
#include "nomvel/engine/work_resource_request.hpp"

namespace agent_stubs {

// Site rules whose scopes admit the addresses that begin with one of their patterns.
class PrefixScopeRules final : public nomvel::engine::AgentScopeRules {
 public:
  bool scope_admits_url(const nomvel::engine::NavigationScope& scope, std::string_view url) override {
    for (const auto& pattern : scope.patterns) {
      if (url.starts_with(pattern)) return true;
    }
    return false;
  }
};

class InertAgentNative : public nomvel::engine::AgentNative {
 public:
  using ViewKey = nomvel::engine::ViewKey;
  bool has_native_profile(const ViewKey&) override { return false; }
  std::expected<void, nomvel::engine::BootstrapRefusal> run_native_extension_bootstrap(const ViewKey&, std::uint64_t,
                                                                                       const std::string&, bool,
                                                                                       bool) override {
    return {};
  }
  std::shared_ptr<nomvel::platform::webview2::Environment> profile_environment(const ViewKey&) override {
    return nullptr;
  }
  std::uint32_t environment_browser_process(nomvel::platform::webview2::Environment&) override { return 0; }
  std::expected<nomvel::engine::AgentNativeContext, std::uint8_t> build_agent_view(
      const nomvel::engine::NativeReservation&, const std::shared_ptr<nomvel::platform::webview2::Environment>&,
      const std::string&, std::uint64_t, std::uint8_t, const std::string&) override {
    return std::unexpected(std::uint8_t{2});
  }
  std::expected<std::uint32_t, std::string> read_controller_process(nomvel::engine::AgentNativeContext&) override {
    return 0u;
  }
  std::expected<nomvel::engine::NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      nomvel::engine::AgentNativeContext&) override {
    return std::unexpected(std::uint8_t{1});
  }
  std::uint8_t remove_view_filters(const nomvel::engine::NativeFilterRegistration&) override {
    return nomvel::engine::kFiltersRemoved;
  }
  void report_registration_retirement_failure() override {}
  bool retire_semantic_runtime(nomvel::engine::AgentNativeContext&) override { return true; }
  std::uint8_t semantic_runtime_readiness(const nomvel::engine::AgentNativeContext&) override { return 1; }
  std::optional<nomvel::engine::CleanupIncident> take_cleanup_debt(nomvel::engine::AgentNativeContext&) override {
    return std::nullopt;
  }
  void close_lifecycle_gate(nomvel::engine::AgentNativeContext&) override {}
  bool retire_navigation_exactly(nomvel::engine::AgentNativeContext&,
                                 const nomvel::engine::AgentPendingNavigation&) override {
    return true;
  }
  bool retire_recovery_exactly(nomvel::engine::AgentNativeContext&,
                               const nomvel::engine::AgentPendingNavigation&) override {
    return true;
  }
};

class InertConstructionServices final : public nomvel::engine::ViewConstructionServices {
 public:
  std::optional<std::vector<nomvel::engine::CleanupIncident>> take_cleanup_incidents() override {
    return std::vector<nomvel::engine::CleanupIncident>{};
  }
  void drain_completed_constructions() override {}
  void tear_down_host() override {}
  void emit_view_gone(const nomvel::engine::ViewKey&) override {}
  std::expected<nomvel::engine::ConstructedView, nomvel::engine::ConstructionRefused> construct_content_view(
      nomvel::engine::ViewConstructionTables&, const nomvel::engine::ViewConstructionRequest&) override {
    return std::unexpected(nomvel::engine::ConstructionRefused{});
  }
};

// An observation window placed over a view, ready and waiting for nothing.
class PlacedWindow final : public nomvel::engine::WorkObservationWindow {
 public:
  bool released() const override { return false; }
  std::uint8_t status() override { return nomvel::engine::kWindowReady; }
  bool deadline_passed(nomvel::platform::Clock::time_point) override { return false; }
  bool can_complete_now() override { return true; }
  bool reopen() override { return true; }
};

// The observation side of Work resources for tests that never observe: no lease, no capture; the site rule allows
// the view's page only when told to.
class InertObservation final : public nomvel::engine::WorkObservationServices {
 public:
  using WorkResource = nomvel::engine::WorkResource;
  bool url_allowed = false;
  bool observation_lease_valid(const WorkResource&) override { return false; }
  bool work_view_url_allowed(const WorkResource&) override { return url_allowed; }
  bool page_committed_document(const WorkResource&) override { return false; }
  bool other_resources_yield(const nomvel::engine::ViewKey&) override { return false; }
  std::uint8_t start_observation_capture(WorkResource&, nomvel::engine::ObservationCaptureRequest) override {
    return 12;
  }
  bool capture_reports_completion(const WorkResource&) override { return false; }
  std::uint8_t semantic_runtime_readiness(const WorkResource&) override { return 2; }
  void complete_work_request(const nomvel::engine::WorkObservationRequest&, nomvel::engine::ObservationCapture,
                             std::uint8_t) override {}
  void fail_work_request(const nomvel::engine::WorkObservationRequest&, std::uint8_t) override {}
};

// A page runtime whose document worlds always rotate and whose native state always allows recovery.
class InertPageRuntime final : public nomvel::engine::AgentPageRuntime {
 public:
  bool rotate_semantic_document(nomvel::engine::AgentNativeContext&) override { return true; }
  std::uint8_t check_native_state(nomvel::engine::AgentNativeContext&) override { return 3; }
};

// A cookie side with no profile browsers: every lookup, arming and start refuses, and a cancel changes nothing.
class InertAgentCookies : public nomvel::engine::AgentCookieNative {
 public:
  using ViewKey = nomvel::engine::ViewKey;
  std::shared_ptr<nomvel::platform::webview2::Environment> profile_environment(const ViewKey&) override {
    return nullptr;
  }
  nomvel::engine::CookieSource find_profile_cookie_source(const ViewKey&,
                                                          const nomvel::platform::webview2::Environment&) override {
    return std::unexpected(std::uint8_t{1});
  }
  std::shared_ptr<nomvel::platform::webview2::CookieManager> agent_cookie_manager(
      nomvel::engine::AgentContextEntry&) override {
    return nullptr;
  }
  std::optional<nomvel::engine::NativeTimerHandle> arm_cookie_timer(std::uint64_t, std::uint64_t) override {
    return std::nullopt;
  }
  void cancel_native_timer(const nomvel::engine::NativeTimerHandle&) override {}
  std::expected<nomvel::engine::SharedCookieTransfer, std::uint8_t> start_cookie_transfer(
      const nomvel::engine::AgentCookieStart&, const std::shared_ptr<nomvel::platform::webview2::CookieManager>&,
      const std::shared_ptr<nomvel::platform::webview2::CookieManager>&, const std::vector<std::uint8_t>&,
      nomvel::engine::EngineInstant) override {
    return std::unexpected(std::uint8_t{1});
  }
  void cancel_cookie_transfer(const nomvel::engine::SharedCookieTransfer&) override {}
};

// An agent operation of `kind` and `sub_kind` (its recorded steps the same) as the agent runtime writes one, in
// state 2 with a second part and a settlement text, so that its close can be answered.
inline nomvel::engine::AgentOperationRequest agent_operation_request(std::uint8_t kind, std::uint8_t sub_kind,
                                                                     std::uint64_t operation_id) {
  nomvel::engine::AgentOperationRequest request;
  request.kind = kind;
  request.sub_kind = sub_kind;
  request.steps_recorded = sub_kind;
  request.operation_id = operation_id;
  request.state_byte = 2;
  request.second_part = nomvel::engine::AgentRequestSecondPart{0, {1}};
  request.settle = [](std::uint8_t code) { return std::optional<std::string>(std::to_string(code)); };
  return request;
}

// A Work resource's native side that builds nothing and arms no wake; it records the timers cancelled and counts the
// media presentations asked of it.
class RecordingMediaNative final : public nomvel::engine::WorkResourceNative {
 public:
  using ViewKey = nomvel::engine::ViewKey;
  bool has_native_profile(const ViewKey&) override { return true; }
  std::shared_ptr<void> build_resource_view(const nomvel::engine::WorkResourceRequest&) override { return nullptr; }
  bool start_operation_ticks(nomvel::engine::WorkResource&) override { return true; }
  std::optional<nomvel::engine::NativeTimerHandle> arm_wake(nomvel::engine::WorkResource&,
                                                           nomvel::engine::EngineInstant) override {
    return std::nullopt;
  }
  void cancel_timer(const nomvel::engine::NativeTimerHandle& timer) override { cancelled.push_back(timer); }
  void present_media(nomvel::engine::WorkResource&) override { ++presented; }

  std::vector<nomvel::engine::NativeTimerHandle> cancelled;
  int presented = 0;
};

}  // namespace agent_stubs
