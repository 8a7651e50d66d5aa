/*
 * Carries the launcher's requests to the shell actor, the tab switcher, the search sources and the
 * launcher window. ShellLauncherActions holds the program's services weakly and locks them for
 * each call that needs the actor, so a request made after they are gone returns false. The free
 * functions supply its parts: one wraps the actor handle as messages for the tab switcher, one
 * sorts command admissions into outcomes, and one builds the hooks that reach the launcher window,
 * two of them through the main thread.
 */
#include <chrono>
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
#include "nomvel/desktop/search_sources.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/host/application.hpp"

namespace nomvel::desktop {

namespace shell_launcher_actions_impl {

// The switcher, the sources, the command runner and the panel hooks may each be empty. The methods
// test them before use and then return false, an empty outcome or nothing at all.
class ShellLauncherActions final : public LauncherActions {
 public:
  ShellLauncherActions(std::weak_ptr<const AppServices> services, std::shared_ptr<TabSwitcherPanel> switcher,
                       LauncherCommandRunner run_command, LauncherPanelHooks panel,
                       std::shared_ptr<SearchSources> sources)
      : services_(std::move(services)),
        switcher_(std::move(switcher)),
        run_command_(std::move(run_command)),
        panel_(std::move(panel)),
        sources_(std::move(sources)) {}

  bool send_search(std::uint64_t window, const ipc::SearchContext& context, std::string_view query) override {
    return send(window, app::search_request_message(context, std::string(query)));
  }
  // Without the sources the provider part of the search is over as soon as it begins.
  void list_search_providers(std::uint64_t window, std::string_view query,
                             const ipc::SearchContext& context) override {
    if (sources_) return sources_->start(window, context, std::string(query));
    // The empty answer carries the context's own request id, so it can be matched to the search
    // that is waiting. If it cannot be sent, that is not reported to the caller.
    static_cast<void>(send(window, app::search_answer_message(true, context, context.request_id, {})));
  }
  void cancel_provider_search(std::string_view session_id) override {
    if (sources_) sources_->cancel(session_id);
  }
  void cancel_all_provider_searches() override {
    if (sources_) sources_->cancel_all_newtab_searches();
  }
  bool send_cancel_search(std::uint64_t window, std::string_view session_id) override {
    return send(window, app::search_cancel_message(std::string(session_id)));
  }
  // The unnamed label parameter is not used: the run is addressed by window and token. True means
  // that the message was submitted, not that the action has run.
  bool submit_launcher_action(std::uint64_t window, std::string_view token, const ipc::SearchContext& context,
                              const std::optional<std::string>&, const ipc::SearchAction& action,
                              bool background) override {
    const auto services = services_.lock();
    // A new-tab page's run goes to its own tab; the launcher's to the tab whose address it edits, if any.
    auto seed = !is_newtab_search_context(context) && panel_.seed_tab ? panel_.seed_tab() : std::nullopt;
    return services &&
           app::submit_shell_operation_message(services->shell.window_scoped(window), token,
                                               app::search_run_message(context, action, background, std::move(seed)));
  }
  LauncherCommandOutcome run_launcher_action(std::uint64_t window, std::string_view command_id) override {
    // Window 0 stands for no window here, so the runner is not called and a default outcome is
    // returned.
    if (!run_command_ || window == 0) return {};
    return launcher_command_outcome(run_command_(window, command_id));
  }
  bool post_launcher_state() override { return panel_.post_state && panel_.post_state(); }
  bool present_launcher_edit(std::string tab_id, std::string url) override {
    return panel_.present_edit && panel_.present_edit(std::move(tab_id), std::move(url));
  }
  // The Tabs button opens a session of its own, shown at once.
  bool step_tab_switcher(std::uint64_t window) override {
    // The locked pointer is kept in a local for the whole statement, because services->shell must
    // stay alive while the messages are built from it.
    const auto services = services_.lock();
    return services && switcher_ &&
           switcher_->open(shell_tab_switcher_messages(services->shell), window, false, false,
                           std::chrono::steady_clock::now())
               .done;
  }
  bool apply_tab_switcher_action(std::uint64_t session, const ipc::TabSwitcherAction& intent) override {
    const auto services = services_.lock();
    return services && switcher_ && switcher_->act(shell_tab_switcher_messages(services->shell), session, intent);
  }

 private:
  // Scopes the actor handle to the window and tries to send. False covers both services that are
  // gone and a message the actor did not take.
  bool send(std::uint64_t window, app::ShellMessage message) {
    const auto services = services_.lock();
    return services && app::try_send_to_shell_actor(services->shell.window_scoped(window), std::move(message));
  }

  // Weak, so that this object does not keep the services alive during shutdown.
  std::weak_ptr<const AppServices> services_;
  std::shared_ptr<TabSwitcherPanel> switcher_;
  LauncherCommandRunner run_command_;
  LauncherPanelHooks panel_;
  std::shared_ptr<SearchSources> sources_;
};

}  // namespace shell_launcher_actions_impl

// The handle is captured by value and copied into each of the three functions, so the result may
// outlive the reference passed in. Each function returns whether its message was sent, which says
// nothing about how it is handled later.
TabSwitcherMessages shell_tab_switcher_messages(const app::ShellActorHandle& shell) {
  // An unregistered copy: it does not hold the mailbox open.
  const auto send = [shell](std::uint64_t window, app::ShellMessage message) {
    return app::try_send_to_shell_actor(shell.window_scoped(window), std::move(message));
  };
  return {[send](std::uint64_t window, std::uint64_t session, bool reverse, bool keyboard) {
            return send(window, app::tab_switcher_open_message(session, reverse, keyboard));
          },
          [send](std::uint64_t window, std::uint64_t session, const ipc::TabSwitcherAction& action) {
            return send(window, app::tab_switcher_action_message(session, action));
          },
          [send](std::uint64_t window, std::uint64_t session) {
            return send(window, app::tab_switcher_shown_message(session));
          }};
}

LauncherCommandOutcome launcher_command_outcome(const ipc::OperationAdmission& admission) {
  // A refused admission is replaced by an empty one, so nothing it carried reaches the caller.
  if (!admission.accepted) return {LauncherCommandRun::Nothing, ipc::OperationAdmission{}};
  // An accepted command with an operation id is still under way and its result comes later, hence
  // HandedOn. Accepted without an id means there is nothing to wait for, hence Done.
  return {admission.operation_id ? LauncherCommandRun::HandedOn : LauncherCommandRun::Done, admission};
}

std::shared_ptr<LauncherActions> shell_launcher_actions(std::weak_ptr<const AppServices> services,
                                                        std::shared_ptr<TabSwitcherPanel> switcher,
                                                        LauncherCommandRunner run_command, LauncherPanelHooks panel,
                                                        std::shared_ptr<SearchSources> sources) {
  return std::make_shared<shell_launcher_actions_impl::ShellLauncherActions>(
      std::move(services), std::move(switcher), std::move(run_command), std::move(panel), std::move(sources));
}

// The hooks keep a reference to the application and must not be called after it is gone. The first
// two return whether the task was posted, not whether the launcher acted on it.
LauncherPanelHooks program_launcher_panel_hooks(platform::host::Application& app) {
  // Without a coordinator in the state the program counts as not closing.
  const auto closing = [&app] {
    const auto coordinator = app.state().try_state<ShutdownCoordinator>();
    return coordinator && coordinator->shutdown_requested.load();
  };
  return {[&app, closing] {
            return app.post_to_main_thread([&app, closing] {
              const auto launcher = app.state().try_state<LauncherWindow>();
              // Shutdown is checked inside the task, so one that begins after the post but before
              // the run still stops the work.
              if (!closing() && launcher) static_cast<void>(launcher->post_state());
            });
          },
          [&app, closing](std::string tab_id, std::string url) {
            // The lambda is mutable because the captured strings are moved on when it runs;
            // without that they would be const and be copied.
            return app.post_to_main_thread([&app, closing, tab_id = std::move(tab_id), url = std::move(url)]() mutable {
              if (closing()) return;
              // With a launcher window the edit goes straight to it. Before there is one, the edit
              // is held in WaitingLauncherEdits, and if that is missing too it is dropped.
              if (const auto launcher = app.state().try_state<LauncherWindow>()) {
                static_cast<void>(launcher->edit(std::move(tab_id), std::move(url)));
              } else if (const auto waiting = app.state().try_state<WaitingLauncherEdits>()) {
                static_cast<void>(waiting->hold({std::move(tab_id), std::move(url)}));
              }
            });
          },
          [&app]() -> std::optional<std::string> {
            // This hook has to return a value, so it reads the state at once on the caller's
            // thread and is not posted like the other two. Without a launcher window there is no
            // seed tab.
            const auto launcher = app.state().try_state<LauncherWindow>();
            return launcher ? launcher->seed_tab() : std::nullopt;
          }};
}

}  // namespace nomvel::desktop
