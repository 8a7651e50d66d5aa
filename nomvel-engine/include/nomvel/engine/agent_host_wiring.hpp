#pragma once
// The engine host's agent contexts on the web-view host layer: each agent view is built by the same builder as the
// tab views, hidden in the parking window, in its profile's browser (started for it when the profile has none yet),
// and retired by closing its controller. The host's agent tasks own the agent table, its operations and these
// neighbours; they are installed once per host, and from then on the agent view's native callbacks and the
// operations' timers enter the host as host tasks of their own instead of running where they fire.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/agent_operations.hpp"
#include "nomvel/engine/cookie_batch.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::engine {

class ContentViewBuilder;
class EngineHost;
class HostConstructionServices;

// Whether an agent view may go to `url`: web pages and the blank page only; the operations check the target itself.
bool agent_view_may_navigate(std::string_view url);

// Where an agent view sits in the parking window: at the origin, at every agent view's logical size. A view built
// without it would take the layer's default of one pixel square, where no point of the page can be hit.
ViewBounds agent_view_bounds();

class HostAgentNative final : public AgentNative {
 public:
  HostAgentNative(EngineHost& host, ContentViewBuilder& builder, platform::win32::HWND parking_window);

  // A profile has a native record unless it is being erased.
  bool has_native_profile(const ViewKey& profile) override;
  std::expected<void, BootstrapRefusal> run_native_extension_bootstrap(const ViewKey& profile,
                                                                       std::uint64_t deadline_ms,
                                                                       const std::string& data_path, bool admit,
                                                                       bool keep) override;
  // The environment captured for the profile, else a new one started in the data folder of the bootstrap.
  std::shared_ptr<platform::webview2::Environment> profile_environment(const ViewKey& profile) override;
  std::uint32_t environment_browser_process(platform::webview2::Environment& environment) override;
  std::expected<AgentNativeContext, std::uint8_t> build_agent_view(
      const NativeReservation& lease, const std::shared_ptr<platform::webview2::Environment>& environment,
      const std::string& data_path, std::uint64_t deadline_ms, std::uint8_t persistence,
      const std::string& view_name) override;
  std::expected<std::uint32_t, std::string> read_controller_process(AgentNativeContext& context) override;
  std::expected<NativeFilterRegistration, std::uint8_t> create_view_content_filter(
      AgentNativeContext& context) override;
  std::uint8_t remove_view_filters(const NativeFilterRegistration& registration) override;
  void report_registration_retirement_failure() override;
  bool retire_semantic_runtime(AgentNativeContext& context) override;
  std::uint8_t semantic_runtime_readiness(const AgentNativeContext& context) override;
  std::optional<CleanupIncident> take_cleanup_debt(AgentNativeContext& context) override;
  void close_lifecycle_gate(AgentNativeContext& context) override;
  bool retire_navigation_exactly(AgentNativeContext& context, const AgentPendingNavigation& pending) override;
  bool retire_recovery_exactly(AgentNativeContext& context, const AgentPendingNavigation& pending) override;

 private:
  EngineHost& host_;
  ContentViewBuilder& builder_;
  platform::win32::HWND parking_window_;
  // The profile and data folder of the construction under way (the bootstrap runs first and names them).
  ViewKey profile_;
  std::string data_path_;
  // The bootstrap view of a persistent profile's first native view, held until the agent view's browser process has
  // been cross-checked.
  BootstrapHold bootstrap_view_;
  bool private_profile_ = false;
};

// The agent views' page runtime: a view whose controller lives can start its next document and recover.
class HostAgentPageRuntime final : public AgentPageRuntime {
 public:
  bool rotate_semantic_document(AgentNativeContext& context) override;
  std::uint8_t check_native_state(AgentNativeContext& context) override;
};

// Cookie admission's neighbours on the host: the profiles' captured environments, the cookie managers of their tab
// views and of the agent views, the native timer table, and the copies themselves: a started transfer lists the
// agent view's cookies, copies the source's for the request's URLs and verifies them, and its outcome settles the
// operation through the terminal task. The transfers started here are held until they finish.
class HostAgentCookieNative final : public AgentCookieNative {
 public:
  explicit HostAgentCookieNative(EngineHost& host) : host_(host) {}
  std::shared_ptr<platform::webview2::Environment> profile_environment(const ViewKey& profile) override;
  CookieSource find_profile_cookie_source(const ViewKey& profile,
                                          const platform::webview2::Environment& environment) override;
  std::shared_ptr<platform::webview2::CookieManager> agent_cookie_manager(AgentContextEntry& entry) override;
  // When the timer fires on a transfer still running, the transfer stops late (6) and its outcome reaches the
  // terminal as every other outcome does.
  std::optional<NativeTimerHandle> arm_cookie_timer(std::uint64_t transfer, std::uint64_t remaining_ms) override;
  void cancel_native_timer(const NativeTimerHandle& timer) override;
  // The request's copy options name the source URLs (`read_cookie_copy_options`, whose refusal is the start's).
  std::expected<SharedCookieTransfer, std::uint8_t> start_cookie_transfer(
      const AgentCookieStart& start, const std::shared_ptr<platform::webview2::CookieManager>& source,
      const std::shared_ptr<platform::webview2::CookieManager>& destination, const std::vector<std::uint8_t>& options,
      EngineInstant deadline) override;
  // Stops the transfer with the code its state byte holds. One stopped because its identity was taken, or by the
  // host's teardown, has no terminal waiting for it: its outcome goes nowhere.
  void cancel_cookie_transfer(const SharedCookieTransfer& transfer) override;

  using Running = std::vector<SharedCookieBatchTransfer>;

 private:
  EngineHost& host_;
  std::shared_ptr<Running> running_ = std::make_shared<Running>();
};

// The host's agent tasks over `builder`, whose agent views are parked in `parking_window`; the builder outlives them.
// Faults go to the host's failure callback; callbacks and timers are deferred into the host queue.
std::shared_ptr<AgentTaskHost> make_host_agent_tasks(EngineHost& host, std::shared_ptr<ContentViewBuilder> builder,
                                                     platform::win32::HWND parking_window);

// The agent side of a profile's erasure, before its data goes: the profile's agent contexts are retired (what they
// had pending ends with 7), the profile leaves the agent side's sets of profiles being retired and with a pending
// native operation, finished constructions are settled, and the profile's native data is cleared
// (`erase_profile_on_host`), which answers the erasure.
void retire_agent_profile_state(EngineHost& host, const ViewKey& profile, const SharedProfileErasure& erasure);

// The deferral of the host's agent operations: each callback is posted as a class-5 host task.
bool defer_agent_callback_to_host(std::function<void()> callback);

}  // namespace nomvel::engine
