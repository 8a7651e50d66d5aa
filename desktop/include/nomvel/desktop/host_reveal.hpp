#pragma once
// The reveal on the web-view host: each privileged window as the host's labelled window with its chrome web view,
// the readiness gates as the navigation check reads them, and the services the reveal reaches in the program's
// other layers, as far as this desktop has them.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/app_commands.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/renderer_recovery.hpp"
#include "nomvel/desktop/window_reveal.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::app {
class AppStorePort;
}
namespace nomvel::platform::host {
class HostWindows;
class HostWindow;
}  // namespace nomvel::platform::host
namespace nomvel::platform::webview2 {
enum class ProcessFailedKind : std::uint8_t;
}  // namespace nomvel::platform::webview2

namespace nomvel::desktop {

// The host's window `window` as the reveal sees it: the chrome's committed address and navigation, the monitor's
// work area, the window's sizes, position and showing. The window stand-ins offer no resizable or maximizable
// switch: those requests are refused.
std::shared_ptr<PrivilegedWindowView> host_privileged_view(platform::host::HostWindows& windows,
                                                           std::shared_ptr<platform::host::HostWindow> window);

// The reveal's services over the application and its host windows (none until the host has been made). The chrome
// is hidden and shown through its controller's visibility; a load start tells the window's shell that no sidebar
// peeks; onboarding is recorded in the application store; a recovered chrome is the renderer recovery's (managed
// `RecoveryContext`); the main window's appearance is re-applied from the store's "appearance". What this desktop
// does not have yet answers as without it. A browser window's initialized chrome is marked in the managed
// `BrowserWindowRegistry`, which answers its opening.
class HostRevealServices final : public RevealServices {
 public:
  using WindowsLookup = std::function<platform::host::HostWindows*()>;
  // The application store once set-up opened it; none before.
  using StoreLookup = std::function<std::shared_ptr<app::AppStorePort>()>;
  HostRevealServices(platform::host::Application& app, WindowsLookup windows, StoreLookup store);

  std::shared_ptr<PrivilegedWindowView> privileged_view(std::string_view label) override;
  void report_startup_failure(std::string_view text) override;
  void log_line(std::string_view text) override;
  bool set_chrome_hidden(PrivilegedWindowView& view, bool hidden) override;
  bool take_recovered_reveal(std::string_view label) override;
  void mark_browser_chrome_initialized(std::string_view label) override;
  bool apply_appearance_setting(std::string_view label) override;
  void chrome_load_started(std::string_view label) override;
  bool record_onboarding_done() override;
  void refresh_network_consent_gate() override;
  bool post_to_ui_thread(std::move_only_function<void()> task) override;

 private:
  platform::host::Application& app_;
  WindowsLookup windows_;
  StoreLookup store_;
};

// The gates in the application's managed state, read at each look-up: the main window's, and the browser windows'
// table.
class ManagedReadinessGates final : public ReadinessGateDirectory {
 public:
  explicit ManagedReadinessGates(std::weak_ptr<platform::host::ApplicationManager> manager)
      : manager_(std::move(manager)) {}
  std::optional<GateReading> main_gate() const override;
  std::optional<GateReading> browser_gate(std::string_view label) const override;

 private:
  std::weak_ptr<platform::host::ApplicationManager> manager_;
};

// What the navigation check reads of a gate now.
GateReading read_gate(const ReadinessGate& gate);

// The onboarding commands' view of the main gate: its onboarding document until the handover started.
class GateOnboardingState final : public OnboardingHostState {
 public:
  explicit GateOnboardingState(ReadinessGate gate) : gate_(std::move(gate)) {}
  std::optional<std::string> onboarding_address() const override;
  bool finished() const override;

 private:
  ReadinessGate gate_;
};

// The address a privileged web view shows now, as the reveal's services read it.
class RevealWebviewAddresses final : public WebviewAddresses {
 public:
  explicit RevealWebviewAddresses(std::shared_ptr<RevealServices> services) : services_(std::move(services)) {}
  std::optional<std::string> current_address(std::string_view label) const override;

 private:
  std::shared_ptr<RevealServices> services_;
};

// The renderer recovery's services on the host: the reveal's windows and chrome, the managed main gate, the browser
// windows' gates and the shutdown coordinator, the managed panel owner (whose panel is hidden and reloaded), the start-up failure dialog.
class HostRecoveryServices final : public RecoveryServices {
 public:
  HostRecoveryServices(platform::host::Application& app, std::shared_ptr<RevealServices> reveal);
  bool shutdown_requested() override;
  std::shared_ptr<PrivilegedWindowView> window(std::string_view label) override;
  std::optional<ReadinessGate> main_gate() override;
  std::optional<ReadinessGate> browser_gate(std::string_view label) override;
  bool hide_chrome(PrivilegedWindowView& view) override;
  std::optional<url::Url> reset_panel() override;
  void log_line(std::string_view text) override;
  void show_renderer_failed_dialog() override;

 private:
  platform::host::Application& app_;
  std::shared_ptr<RevealServices> reveal_;
};

// Places the recovery in managed state over set-up's records (fresh ones when set-up placed none).
void install_renderer_recovery(platform::host::Application& app, std::shared_ptr<RevealServices> reveal);

// The closed browser window's recovery record goes with it.
void forget_renderer_recovery(platform::host::Application& app, std::string_view label);

// What a privileged window's process failure starts: a renderer or browser exit posts the recovery step to the UI
// thread; every other kind is ignored.
void on_privileged_process_failed(platform::host::Application& app, std::string_view label,
                                  platform::webview2::ProcessFailedKind kind);

}  // namespace nomvel::desktop
