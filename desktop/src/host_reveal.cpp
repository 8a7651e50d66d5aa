#include "nomvel/desktop/host_reveal.hpp"

#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/chrome_command_messages.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/network_consent_gate.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/onboarding_host.hpp"
#include "nomvel/desktop/panel_owner.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/window_appearance.hpp"
#include "nomvel/desktop/webview_visibility.hpp"
#include "nomvel/desktop/window_events.hpp"
#include "nomvel/platform/host/portal_theme.hpp"
#include "nomvel/platform/host/webview_windows.hpp"

namespace nomvel::desktop {

namespace host_reveal {

namespace w32 = platform::win32;

class HostPrivilegedView final : public PrivilegedWindowView {
 public:
  HostPrivilegedView(platform::host::HostWindows& windows, std::shared_ptr<platform::host::HostWindow> window)
      : windows_(windows), window_(std::move(window)) {}

  std::string label() const override { return window_->label(); }
  std::optional<std::string> current_url() const override {
    if (window_->closed() || !window_->webview()) return std::nullopt;
    auto source = window_->webview()->get_Source();
    if (!source) return std::nullopt;
    return std::move(*source);
  }
  std::expected<void, std::string> navigate(const url::Url& url) override {
    if (window_->closed() || !window_->webview()) return std::unexpected(std::string("the web view is gone"));
    const auto hr = window_->webview()->Navigate(std::string(url.href()));
    if (hr.failed()) return std::unexpected(platform::webview2::hr_text(hr));
    return {};
  }
  std::optional<WorkArea> monitor_work_area() const override {
    auto& system = windows_.window_system();
    const auto monitor = system.MonitorFromWindow(window_->handle(), w32::MONITOR_DEFAULTTONEAREST);
    w32::MONITORINFO info;
    if (system.GetMonitorInfoW(monitor, &info) == w32::FALSE) return std::nullopt;
    return WorkArea{info.rcWork.left, info.rcWork.top, info.rcWork.width(), info.rcWork.height()};
  }
  std::optional<PixelSize> outer_size() const override {
    const auto size = window_->outer_size();
    if (!size) return std::nullopt;
    return PixelSize{static_cast<std::int32_t>(size->first), static_cast<std::int32_t>(size->second)};
  }
  std::optional<PixelSize> inner_size() const override {
    const auto size = window_->inner_size();
    if (!size) return std::nullopt;
    return PixelSize{static_cast<std::int32_t>(size->first), static_cast<std::int32_t>(size->second)};
  }
  bool set_inner_size(PixelSize size) override { return window_->set_size(size.width, size.height) == 0; }
  bool set_position(PixelPoint position) override {
    return windows_.window_system().SetWindowPos(window_->handle(), w32::kNoWindow, position.x, position.y, 0, 0,
                                                 w32::SWP_NOSIZE | w32::SWP_NOZORDER | w32::SWP_NOACTIVATE) !=
           w32::FALSE;
  }
  std::expected<void, std::string> show() override {
    if (const auto error = window_->show(); error != 0) return std::unexpected("error " + std::to_string(error));
    return {};
  }
  bool set_resizable(bool resizable) override { return window_->set_resizable(resizable) == 0; }
  bool set_maximizable(bool maximizable) override { return window_->set_maximizable(maximizable) == 0; }

 private:
  platform::host::HostWindows& windows_;
  std::shared_ptr<platform::host::HostWindow> window_;
};

}  // namespace host_reveal

std::shared_ptr<PrivilegedWindowView> host_privileged_view(platform::host::HostWindows& windows,
                                                           std::shared_ptr<platform::host::HostWindow> window) {
  if (!window) return nullptr;
  return std::make_shared<host_reveal::HostPrivilegedView>(windows, std::move(window));
}

HostRevealServices::HostRevealServices(platform::host::Application& app, WindowsLookup windows, StoreLookup store)
    : app_(app), windows_(std::move(windows)), store_(std::move(store)) {}

std::shared_ptr<PrivilegedWindowView> HostRevealServices::privileged_view(std::string_view label) {
  platform::host::HostWindows* windows = windows_ ? windows_() : nullptr;
  if (windows == nullptr) return nullptr;
  auto window = windows->window(label);
  if (!window || window->closed()) return nullptr;
  return host_privileged_view(*windows, std::move(window));
}

void HostRevealServices::report_startup_failure(std::string_view text) { report_startup_failure_text(app_, text); }

void HostRevealServices::log_line(std::string_view text) { base::write_log_line(text); }

bool HostRevealServices::set_chrome_hidden(PrivilegedWindowView& view, bool hidden) {
  platform::host::HostWindows* windows = windows_ ? windows_() : nullptr;
  const auto window = windows != nullptr ? windows->window(view.label()) : nullptr;
  if (!window || !window->controller()) return false;
  const auto log = [](std::string_view line) { base::write_log_line(line); };
  // A minimized window keeps its web view hidden whatever the reveal asks, until it is restored.
  if (const auto table = app_.state().try_state<WebViewVisibility>()) {
    return table->set_suspended(view.label(), *window->controller(), hidden, log);
  }
  if (window->controller()->put_IsVisible(!hidden).succeeded()) return true;
  log(kVisibilityRefused);
  return false;
}

bool HostRevealServices::take_recovered_reveal(std::string_view label) {
  const auto recovery = app_.state().try_state<RecoveryContext>();
  return recovery && recovery->state && desktop::take_recovered_reveal(*recovery->state, label);
}

// The window's opening is answered once its chrome is there: the shell then places the window's tabs in it.
void HostRevealServices::mark_browser_chrome_initialized(std::string_view label) {
  const auto registry = app_.state().try_state<BrowserWindowRegistry>();
  const auto services = app_.state().try_state<AppServices>();
  const auto window = browser_label_window(label);
  if (!registry || !services || !window) return;
  HostWindowReadings readings(windows_ ? windows_() : nullptr);
  (void)mark_browser_window_front_end_ready(*registry, services->shell, readings, *window);
}

bool HostRevealServices::apply_appearance_setting(std::string_view label) {
  const auto native = host_window_appearance(windows_);
  const auto store = store_ ? store_() : nullptr;
  return desktop::apply_appearance_setting(*native, store.get(), label,
                                           [] { return std::optional(platform::host::read_desktop_theme()); });
}

void HostRevealServices::chrome_load_started(std::string_view label) {
  const auto policy = app_.state().try_state<PrivilegedViewPolicy>();
  const auto window = browser_window_for_label(policy ? policy->windows.get() : nullptr, label);
  const auto services = app_.state().try_state<AppServices>();
  if (!window || !services) return;
  // A document that starts loading shows no peeking sidebar; a failed send is dropped.
  (void)app::try_send_to_shell_actor(services->shell.window_scoped(*window), app::sidebar_peek_message(false, false));
}

bool HostRevealServices::record_onboarding_done() {
  const auto store = store_ ? store_() : nullptr;
  return store && desktop::finish_onboarding_settings(*store);
}

void HostRevealServices::refresh_network_consent_gate() { process_network_consent_gate().start_refresh(); }

bool HostRevealServices::post_to_ui_thread(std::move_only_function<void()> task) {
  return app_.post_to_main_thread(std::move(task));
}

GateReading read_gate(const ReadinessGate& gate) {
  GateReading reading;
  if (const auto& documents = gate.onboarding_documents()) reading.onboarding_document = documents->onboarding;
  reading.revealed = gate.revealed().load();
  reading.handover_started = gate.handover_started().load();
  return reading;
}

std::optional<GateReading> ManagedReadinessGates::main_gate() const {
  const auto manager = manager_.lock();
  const auto gate = manager ? manager->state.try_state<ReadinessGate>() : nullptr;
  if (!gate) return std::nullopt;
  return read_gate(*gate);
}

std::optional<GateReading> ManagedReadinessGates::browser_gate(std::string_view label) const {
  const auto manager = manager_.lock();
  const auto table = manager ? manager->state.try_state<BrowserGateTable>() : nullptr;
  const auto gate = table ? table->gate(label) : std::nullopt;
  if (!gate) return std::nullopt;
  return read_gate(*gate);
}

std::optional<std::string> GateOnboardingState::onboarding_address() const {
  const auto& documents = gate_.onboarding_documents();
  if (!documents) return std::nullopt;
  return std::string(documents->onboarding.href());
}

bool GateOnboardingState::finished() const { return gate_.handover_started().load(); }

std::optional<std::string> RevealWebviewAddresses::current_address(std::string_view label) const {
  const auto view = services_->privileged_view(label);
  return view ? view->current_url() : std::nullopt;
}

HostRecoveryServices::HostRecoveryServices(platform::host::Application& app, std::shared_ptr<RevealServices> reveal)
    : app_(app), reveal_(std::move(reveal)) {}

bool HostRecoveryServices::shutdown_requested() {
  const auto coordinator = app_.state().try_state<ShutdownCoordinator>();
  return coordinator && coordinator->shutdown_requested.load();
}

std::shared_ptr<PrivilegedWindowView> HostRecoveryServices::window(std::string_view label) {
  return reveal_ ? reveal_->privileged_view(label) : nullptr;
}

std::optional<ReadinessGate> HostRecoveryServices::main_gate() {
  const auto gate = app_.state().try_state<ReadinessGate>();
  if (!gate) return std::nullopt;
  return *gate;
}

std::optional<ReadinessGate> HostRecoveryServices::browser_gate(std::string_view label) {
  const auto table = app_.state().try_state<BrowserGateTable>();
  return table ? table->gate(label) : std::nullopt;
}

bool HostRecoveryServices::hide_chrome(PrivilegedWindowView& view) {
  return reveal_ && reveal_->set_chrome_hidden(view, true);
}

std::optional<url::Url> HostRecoveryServices::reset_panel() {
  const auto owner = app_.state().try_state<PanelOwner>();
  return owner ? reset_panel_for_reload(*owner) : std::nullopt;
}

namespace host_reveal {

// The reloaded panel's ready command takes the recovery's mark: the panel is shown again when it is next presented.
class RecoveryMarks final : public RendererRecoveryMarks {
 public:
  explicit RecoveryMarks(std::shared_ptr<RendererRecoveryState> state) : state_(std::move(state)) {}
  void mark_renderer_alive(std::string_view label) override {
    if (state_) (void)take_recovered_reveal(*state_, label);
  }

 private:
  std::shared_ptr<RendererRecoveryState> state_;
};

}  // namespace host_reveal

void HostRecoveryServices::log_line(std::string_view text) { base::write_log_line(text); }

void HostRecoveryServices::show_renderer_failed_dialog() {
  show_startup_failure_dialog(app_, StartupProblem::RendererFailed, "");
}

void install_renderer_recovery(platform::host::Application& app, std::shared_ptr<RevealServices> reveal) {
  auto context = std::make_shared<RecoveryContext>();
  if (auto records = app.state().try_state<RendererRecoveryState>()) context->state = std::move(records);
  context->services = std::make_shared<HostRecoveryServices>(app, std::move(reveal));
  context->loop = &app.loop();
  app.state().manage(std::shared_ptr<RendererRecoveryMarks>(std::make_shared<host_reveal::RecoveryMarks>(context->state)));
  app.state().manage(std::move(context));
}

void forget_renderer_recovery(platform::host::Application& app, std::string_view label) {
  if (const auto recovery = app.state().try_state<RecoveryContext>(); recovery && recovery->state) {
    recovery->state->forget_browser_window(label);
  }
}

void on_privileged_process_failed(platform::host::Application& app, std::string_view label,
                                  platform::webview2::ProcessFailedKind kind) {
  using Kind = platform::webview2::ProcessFailedKind;
  if (kind != Kind::RENDER_PROCESS_EXITED && kind != Kind::BROWSER_PROCESS_EXITED) return;
  (void)app.post_to_main_thread([&app, label = std::string(label), browser = kind == Kind::BROWSER_PROCESS_EXITED] {
    if (const auto recovery = app.state().try_state<RecoveryContext>()) {
      recover_privileged_renderer(*recovery, label, browser);
    }
  });
}

}  // namespace nomvel::desktop
