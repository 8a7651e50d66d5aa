#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/launcher_messages.hpp"
#include "nomvel/app/shell/recent_tabs.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/startup.hpp"

namespace nomvel::desktop {

namespace shell_launcher_actions_impl {

class ShellLauncherActions final : public LauncherActions {
 public:
  ShellLauncherActions(std::weak_ptr<const AppServices> services, std::shared_ptr<TabSwitcherPanel> switcher,
                       LauncherCommandRunner run_command)
      : services_(std::move(services)), switcher_(std::move(switcher)), run_command_(std::move(run_command)) {}

  bool send_search(std::uint64_t window, const ipc::SearchContext& context, std::string_view query) override {
    return send(window, app::search_request_message(context, std::string(query)));
  }
  // Without a provider the provider part of the search is over as soon as it begins.
  void list_search_providers(std::uint64_t window, std::string_view, const ipc::SearchContext& context) override {
    static_cast<void>(send(window, app::search_answer_message(true, context, context.request_id, {})));
  }
  void cancel_provider_search(std::string_view) override {}
  bool send_cancel_search(std::uint64_t window, std::string_view session_id) override {
    return send(window, app::search_cancel_message(std::string(session_id)));
  }
  bool submit_launcher_action(std::uint64_t window, std::string_view token, const ipc::SearchContext& context,
                              const std::optional<std::string>&, const ipc::SearchAction& action,
                              bool background) override {
    const auto services = services_.lock();
    return services && app::submit_shell_operation_message(services->shell.window_scoped(window), token,
                                                           app::search_run_message(context, action, background));
  }
  LauncherCommandOutcome run_launcher_action(std::uint64_t window, std::string_view command_id) override {
    if (!run_command_ || window == 0) return {};
    return launcher_command_outcome(run_command_(window, command_id));
  }
  bool post_launcher_state() override { return false; }
  bool present_launcher_edit(std::string, std::string) override { return false; }
  // Opens the switcher in the panel, or steps the one open for this window.
  bool step_tab_switcher(std::uint64_t window) override {
    const auto services = services_.lock();
    return services && switcher_ && step_panel_tab_switcher(services->shell, *switcher_, window, false);
  }
  bool apply_tab_switcher_action(std::uint64_t session, const ipc::TabSwitcherAction& intent) override {
    const auto window = switcher_ ? switcher_->window_of(session) : std::nullopt;
    return window && send(*window, app::tab_switcher_action_message(session, intent));
  }

 private:
  bool send(std::uint64_t window, app::ShellMessage message) {
    const auto services = services_.lock();
    return services && app::try_send_to_shell_actor(services->shell.window_scoped(window), std::move(message));
  }

  std::weak_ptr<const AppServices> services_;
  std::shared_ptr<TabSwitcherPanel> switcher_;
  LauncherCommandRunner run_command_;
};

}  // namespace shell_launcher_actions_impl

bool step_panel_tab_switcher(const app::ShellActorHandle& shell, TabSwitcherPanel& switcher, std::uint64_t window,
                             bool reverse) {
  const auto step = switcher.begin_step(window);
  if (!step) return false;
  const bool sent = app::try_send_to_shell_actor(
      shell.window_scoped(window),
      step->opens ? app::tab_switcher_open_message(step->session, reverse, false)
                  : app::tab_switcher_action_message(step->session, ipc::tab_switcher_action::Step{reverse}));
  if (!sent && step->opens) switcher.open_refused(step->session);
  return sent;
}

LauncherCommandOutcome launcher_command_outcome(const ipc::OperationAdmission& admission) {
  if (!admission.accepted) return {LauncherCommandRun::Nothing, ipc::OperationAdmission{}};
  return {admission.operation_id ? LauncherCommandRun::HandedOn : LauncherCommandRun::Done, admission};
}

std::shared_ptr<LauncherActions> shell_launcher_actions(std::weak_ptr<const AppServices> services,
                                                        std::shared_ptr<TabSwitcherPanel> switcher,
                                                        LauncherCommandRunner run_command) {
  return std::make_shared<shell_launcher_actions_impl::ShellLauncherActions>(std::move(services), std::move(switcher),
                                                                             std::move(run_command));
}

}  // namespace nomvel::desktop
