#include "nomvel/desktop/resource_close.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/process_job.hpp"

namespace nomvel::desktop {

struct ResourceCloseAccess {
  static std::mutex& mutex(ResourceCloseGuard& guard) { return guard.mutex_; }
  static auto& holders(ResourceCloseGuard& guard) { return guard.holders_; }
  static auto& pending(ResourceCloseGuard& guard) { return guard.pending_; }
  static bool& in_flight(ResourceCloseGuard& guard) { return guard.in_flight_; }
  static bool& approved(ResourceCloseGuard& guard) { return guard.approved_; }
  static auto& approved_answers(ResourceCloseGuard& guard) { return guard.approved_answers_; }
  static std::atomic<bool>& quit_asking(ResourceCloseGuard& guard) { return guard.quit_asking_; }
  static ResourceCloseGuard::Question question(std::string token, base::ReplySender<bool> answer) {
    return ResourceCloseGuard::Question{std::move(token), std::move(answer)};
  }
};

namespace {

using Access = ResourceCloseAccess;

enum class AnswersOutcome : std::uint8_t { Ready, NotReady, TimedOut };

std::atomic<bool> process_relaunch_requested{false};

bool shutdown_was_requested(host::ManagedState& state) {
  const auto coordinator = state.try_state<ShutdownCoordinator>();
  return coordinator && coordinator->shutdown_requested.load();
}

void run_action(const ResourceCloseAction& action) {
  if (action.run) action.run();
}

void give_action_up(const ResourceCloseAction& action) {
  if (action.give_up) action.give_up();
}

void dispatch_tokens(ResourceCloseHost& host, std::string_view event, const std::vector<AskedToken>& tokens) {
  for (const auto& asked : tokens) static_cast<void>(project_text_event(host, asked.label, event, asked.token));
}

// Under the record's lock: the approval of a request that was released.
void record_resource_close_approval(ResourceCloseGuard& guard, ResourceCloseKind kind, std::vector<AskedToken> noted) {
  Access::approved(guard) = kind == ResourceCloseKind::Relaunch;
  Access::approved_answers(guard) = std::move(noted);
}

std::string localized_text(host::Application& app, std::string_view text) {
  const auto guard = app.state().try_state<ResourceCloseGuard>();
  return guard ? guard->host().localize_native_text(text) : std::string(text);
}

std::string localized_key(host::Application& app, std::string_view key, std::string_view english) {
  const auto guard = app.state().try_state<ResourceCloseGuard>();
  return guard ? guard->host().localize_native_key(key, english) : std::string(english);
}

// The decision is taken on the waiting thread, but dialogs belong to the UI thread, whose loop they run while shown:
// the warning is posted there. A loop that takes nothing more can show nothing, and the request is given up.
void show_unsaved_changes_dialog(host::Application& app, ResourceCloseKind kind, ResourceCloseAction action,
                                 std::vector<AskedToken> noted) {
  host::MessageDialog dialog{host::MessageKind::Warning, localized_text(app, kUnsavedChangesTitle),
                             localized_key(app, kUnsavedChangesMessageKey, kUnsavedChangesMessage),
                             std::pair{localized_text(app, kQuitAnywayButton), localized_text(app, kCancelButton)}};
  const bool posted = app.post_to_main_thread([&app, kind, action, noted = std::move(noted),
                                               dialog = std::move(dialog)]() mutable {
    app.dialogs().show_message(std::move(dialog), [&app, kind, action = std::move(action),
                                                   noted = std::move(noted)](host::DialogAnswer answer) mutable {
      answer_unsaved_changes_dialog(app, kind, std::move(action), std::move(noted),
                                    answer.kind == host::DialogAnswer::Kind::Ok);
    });
  });
  if (!posted) give_action_up(action);
}

// The decision once the answers are in (or the deadline passed): approve, ask again, or warn.
void decide_resource_close(host::Application& app, ResourceCloseGuard& guard, ResourceCloseKind kind,
                           ResourceCloseAction action, AnswersOutcome outcome, const std::vector<std::string>& asked,
                           std::vector<AskedToken> noted) {
  bool new_holder = false;
  std::remove_reference_t<decltype(Access::pending(guard))> cleared;  // its answer slots close after the lock is released
  {
    const std::lock_guard lock(Access::mutex(guard));
    if (outcome == AnswersOutcome::Ready) {
      for (const auto label : kGuardedLabels) {
        if (Access::holders(guard).contains(label) && std::ranges::find(asked, label) == asked.end()) {
          new_holder = true;
        }
      }
    }
    cleared.swap(Access::pending(guard));
    Access::in_flight(guard) = false;
    if (outcome == AnswersOutcome::Ready && !new_holder) record_resource_close_approval(guard, kind, std::move(noted));
  }
  cleared.clear();
  if (outcome == AnswersOutcome::Ready) {
    // A web view that registered while the others were asked gets its question too; nobody is told of a cancel.
    if (new_holder) {
      request_resource_close(app, kind, std::move(action));
    } else {
      run_action(action);
    }
    return;
  }
  // Once a shutdown was requested nothing is asked and no warning shows.
  if (shutdown_was_requested(app.state())) {
    give_action_up(action);
    return;
  }
  auto& host = guard.host();
  dispatch_tokens(host, kResourceCloseCancelledEvent, noted);
  if (host.has_panel_owner() && !host.panel_shows_launcher()) host.hide_panel();
  show_unsaved_changes_dialog(app, kind, std::move(action), std::move(noted));
}

}  // namespace

std::chrono::seconds resource_close_window_from(std::optional<std::string_view> stored) {
  if (!stored) return kResourceCloseWindow;
  int seconds = 0;
  const auto [end, error] = std::from_chars(stored->data(), stored->data() + stored->size(), seconds);
  if (error != std::errc() || end != stored->data() + stored->size() || seconds < 1 ||
      std::chrono::seconds(seconds) > kResourceCloseWindow) {
    return kResourceCloseWindow;
  }
  return std::chrono::seconds(seconds);
}

bool ResourceCloseGuard::in_flight() const {
  const std::lock_guard lock(mutex_);
  return in_flight_;
}

bool ResourceCloseGuard::approved() const {
  const std::lock_guard lock(mutex_);
  return approved_;
}

std::set<std::string> ResourceCloseGuard::holders() const {
  const std::lock_guard lock(mutex_);
  return {holders_.begin(), holders_.end()};
}

std::optional<std::string> ResourceCloseGuard::pending_token(std::string_view label) const {
  const std::lock_guard lock(mutex_);
  const auto found = pending_.find(label);
  if (found == pending_.end()) return std::nullopt;
  return found->second.token;
}

void request_resource_close(host::Application& app, ResourceCloseKind kind, ResourceCloseAction action) {
  // After a shutdown request the action decides for itself: a relaunch cancels, a quit is already under way.
  if (shutdown_was_requested(app.state())) {
    run_action(action);
    return;
  }
  const auto guard = app.state().try_state<ResourceCloseGuard>();
  if (!guard) {
    // Nothing can have registered as a holder.
    run_action(action);
    return;
  }
  auto& host = guard->host();
  // Asked of the host before the lock: which of the guarded web views exist.
  bool exists[std::size(kGuardedLabels)];
  for (std::size_t i = 0; i < std::size(kGuardedLabels); ++i) exists[i] = host.webview_exists(kGuardedLabels[i]);

  std::vector<std::string> asked;
  std::vector<AskedToken> noted;
  std::vector<base::ReplyReceiver<bool>> answers;
  {
    std::unique_lock lock(Access::mutex(*guard));
    if (Access::in_flight(*guard)) {
      lock.unlock();
      // The request being asked decides; this one is given up.
      give_action_up(action);
      return;
    }
    auto& holders = Access::holders(*guard);
    if (kind == ResourceCloseKind::Quit && (Access::approved(*guard) || holders.empty())) {
      Access::approved(*guard) = false;
      lock.unlock();
      run_action(action);
      return;
    }
    if (kind == ResourceCloseKind::Relaunch && holders.empty()) {
      Access::approved(*guard) = true;
      lock.unlock();
      run_action(action);
      return;
    }
    Access::in_flight(*guard) = true;
    for (std::size_t i = 0; i < std::size(kGuardedLabels); ++i) {
      const std::string label(kGuardedLabels[i]);
      if (!holders.contains(label)) continue;
      asked.push_back(label);
      // A web view that does not exist gets no question and holds nothing up.
      if (!exists[i]) continue;
      auto token = core::new_time_ordered_id();
      auto ends = base::make_reply<bool>(app.loop().clock());
      // A question left for the label is replaced; its slot closes.
      Access::pending(*guard).insert_or_assign(label, Access::question(token, std::move(ends.sender)));
      answers.push_back(std::move(ends.receiver));
      noted.push_back(AskedToken{label, std::move(token)});
    }
  }
  if (host.has_panel_owner()) host.dismiss_launcher_panel();
  dispatch_tokens(host, kResourceCloseEvent, noted);
  auto task = [&app, kind, action, answers = std::make_shared<decltype(answers)>(std::move(answers)), asked,
               noted]() mutable {
    await_resource_close_answers(app, kind, std::move(action), std::move(*answers), std::move(asked),
                                 std::move(noted));
  };
  if (!host.spawn(std::move(task))) {
    // Without the wait nobody's answer can count: the request ends as if nobody had answered.
    decide_resource_close(app, *guard, kind, std::move(action), AnswersOutcome::NotReady, asked, std::move(noted));
  }
}

void await_resource_close_answers(host::Application& app, ResourceCloseKind kind, ResourceCloseAction action,
                                  std::vector<base::ReplyReceiver<bool>> answers, std::vector<std::string> asked,
                                  std::vector<AskedToken> noted) {
  const auto guard = app.state().try_state<ResourceCloseGuard>();
  if (!guard) return;
  const auto deadline = app.loop().clock().now() + guard->answer_window();
  auto outcome = AnswersOutcome::Ready;
  for (auto& answer : answers) {
    const auto got = answer.recv_until(deadline);
    if (!got) {
      outcome = got.error() == base::ReplyError::Timeout ? AnswersOutcome::TimedOut : AnswersOutcome::NotReady;
      break;
    }
    if (!*got) {
      outcome = AnswersOutcome::NotReady;
      break;
    }
  }
  decide_resource_close(app, *guard, kind, std::move(action), outcome, asked, std::move(noted));
}

void answer_unsaved_changes_dialog(host::Application& app, ResourceCloseKind kind, ResourceCloseAction action,
                                   std::vector<AskedToken> noted, bool confirmed) {
  if (!confirmed) {
    // The web views were told already; a relaunch also drops its approval.
    give_action_up(action);
    return;
  }
  if (const auto guard = app.state().try_state<ResourceCloseGuard>()) {
    const std::lock_guard lock(Access::mutex(*guard));
    record_resource_close_approval(*guard, kind, std::move(noted));
  }
  run_action(action);
}

bool register_resource_holder(host::ManagedState& state, std::string_view label) {
  const auto guard = state.try_state<ResourceCloseGuard>();
  if (!guard) return false;
  const std::lock_guard lock(Access::mutex(*guard));
  if (Access::approved(*guard) || shutdown_was_requested(state)) return false;
  Access::holders(*guard).emplace(label);
  return true;
}

bool resource_close_busy(host::ManagedState& state) {
  const auto guard = state.try_state<ResourceCloseGuard>();
  if (!guard) return false;
  const std::lock_guard lock(Access::mutex(*guard));
  return Access::in_flight(*guard) || Access::approved(*guard);
}

void cancel_resource_close_approval(host::Application& app) {
  const auto guard = app.state().try_state<ResourceCloseGuard>();
  if (!guard) return;
  std::vector<AskedToken> taken;
  {
    const std::lock_guard lock(Access::mutex(*guard));
    Access::approved(*guard) = false;
    taken.swap(Access::approved_answers(*guard));
  }
  dispatch_tokens(guard->host(), kResourceCloseCancelledEvent, taken);
}

bool deliver_resource_close_answer(host::ManagedState& state, std::string_view label, std::string_view token,
                                   bool success) {
  const auto guard = state.try_state<ResourceCloseGuard>();
  if (!guard) return false;
  std::optional<base::ReplySender<bool>> answer;
  {
    const std::lock_guard lock(Access::mutex(*guard));
    auto& pending = Access::pending(*guard);
    const auto found = pending.find(label);
    if (found == pending.end() || found->second.token != token) return false;
    answer.emplace(std::move(found->second.answer));
    pending.erase(found);
  }
  // False when the waiting request is gone.
  return answer->send(success);
}

// ---- Downloads in progress ----------------------------------------------------------------------------------------

bool ask_download_activity(host::ManagedState& state, base::ReplySender<bool> answer) {
  const auto activity = state.try_state<DownloadActivity>();
  if (!activity || !activity->ask) return false;
  return activity->ask([answer = std::move(answer)](bool busy) mutable { static_cast<void>(answer.send(busy)); });
}

namespace {

// The person's answer to the downloads warning; the quit is asked no more either way.
void answer_quit_with_downloads(host::Application& app, const ResourceCloseAction& action, bool confirmed) {
  if (const auto guard = app.state().try_state<ResourceCloseGuard>()) Access::quit_asking(*guard).store(false);
  if (!confirmed) {
    give_action_up(action);
    return;
  }
  request_resource_close(app, ResourceCloseKind::Quit, action);
}

// On the waiting thread: the engine's answer within the guard's window, none when it could not be had.
std::optional<bool> downloads_in_progress(host::Application& app) {
  auto ends = base::make_reply<bool>(app.loop().clock());
  // An engine that refused the question can no longer be asked: what it downloads is not known.
  if (!ask_download_activity(app.state(), std::move(ends.sender))) return std::nullopt;
  const auto answer = ends.receiver.recv_until(app.loop().clock().now() + kResourceCloseWindow);
  return answer ? std::optional(*answer) : std::nullopt;
}

// The warning, shown on the UI thread, whose loop it runs while it is open.
void warn_quit_with_downloads(host::Application& app, ResourceCloseAction action) {
  host::MessageDialog dialog{host::MessageKind::Warning, localized_text(app, kQuitWithDownloadsTitle),
                             localized_text(app, kStopsDownloads),
                             std::pair{localized_text(app, kQuitAnywayButton), localized_text(app, kCancelButton)}};
  const bool posted = app.post_to_main_thread([&app, action, dialog = std::move(dialog)]() mutable {
    app.dialogs().show_message(std::move(dialog), [&app, action](host::DialogAnswer answer) {
      answer_quit_with_downloads(app, action, answer.kind == host::DialogAnswer::Kind::Ok);
    });
  });
  // A loop that takes nothing more cannot show the warning: the quit is given up, as the person could not be asked.
  if (!posted) answer_quit_with_downloads(app, action, false);
}

void decide_quit_with_downloads(host::Application& app, ResourceCloseAction action) {
  // Once a shutdown was requested the quit is under way: nothing is asked.
  if (downloads_in_progress(app) == false || shutdown_was_requested(app.state())) {
    answer_quit_with_downloads(app, action, true);
    return;
  }
  // A download the engine may still be receiving is never given up unasked, also when the engine did not answer.
  warn_quit_with_downloads(app, std::move(action));
}

}  // namespace

void confirm_quit_with_downloads(host::Application& app, ResourceCloseAction action) {
  const auto guard = app.state().try_state<ResourceCloseGuard>();
  // Without a guard there is no waiting task to ask on, and nothing registered; without an engine nothing
  // downloads: the quit goes on as it came.
  if (!guard || !app.state().try_state<DownloadActivity>() || shutdown_was_requested(app.state())) {
    request_resource_close(app, ResourceCloseKind::Quit, std::move(action));
    return;
  }
  // A quit already asking decides; this one is given up, as a second request to the guard is.
  if (Access::quit_asking(*guard).exchange(true)) {
    give_action_up(action);
    return;
  }
  // Without the wait nothing is known of the downloads: the person is asked all the same.
  if (!guard->host().spawn([&app, action] { decide_quit_with_downloads(app, action); })) {
    warn_quit_with_downloads(app, std::move(action));
  }
}

// ---- Actions ------------------------------------------------------------------------------------------------------

ResourceCloseAction begin_shutdown_action(host::Application& app, app::ShellActorHandle shell) {
  return ResourceCloseAction{[&app, shell = std::move(shell)] {
                               // The shutdown hides windows: it runs on the UI thread.
                               if (app.loop().is_loop_thread()) {
                                 begin_shutdown(app, shell);
                                 return;
                               }
                               (void)app.post_to_main_thread([&app, shell] { begin_shutdown(app, shell); });
                             },
                             {}};
}

void request_guarded_quit(host::Application& app, const app::ShellActorHandle& shell) {
  // The update's relaunch ends the program itself.
  if (update_relaunch_pending(app.state())) return;
  // A relaunch the person approved comes back as a quit: it asked for its own reasons already.
  if (resource_close_busy(app.state())) {
    request_resource_close(app, ResourceCloseKind::Quit, begin_shutdown_action(app, shell));
    return;
  }
  confirm_quit_with_downloads(app, begin_shutdown_action(app, shell));
}

void set_relaunch_requested() { process_relaunch_requested.store(true, std::memory_order_release); }
bool take_relaunch_requested() { return process_relaunch_requested.exchange(false, std::memory_order_acq_rel); }
void clear_relaunch_requested() { process_relaunch_requested.store(false, std::memory_order_release); }

ResourceCloseAction app_relaunch_action(host::Application& app) {
  return ResourceCloseAction{[&app] {
                               if (shutdown_was_requested(app.state()) || update_relaunch_pending(app.state())) {
                                 cancel_resource_close_approval(app);
                                 return;
                               }
                               set_relaunch_requested();
                               // Comes back as a quit, which finds the approval standing.
                               (void)app.post_to_main_thread([&app] { app.request_exit(0); });
                             },
                             [&app] { cancel_resource_close_approval(app); }};
}

std::optional<int> relaunch_application(bool clean, const std::string& executable,
                                        const std::vector<std::string>& arguments) {
  if (!take_relaunch_requested() || !clean) return std::nullopt;
  std::vector<char*> argv;
  for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attributes);
  // This process's log pipe, its lock on the single instance and its sockets end with it, not with the new one.
  for (const int standard : {STDIN_FILENO, STDOUT_FILENO, STDERR_FILENO}) {
    ::posix_spawn_file_actions_addopen(&actions, standard, "/dev/null", standard == STDIN_FILENO ? O_RDONLY : O_WRONLY,
                                       0);
  }
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
  platform::spawn_in_fresh_session(attributes);
  pid_t child = 0;
  const int error = ::posix_spawn(&child, executable.c_str(), &actions, &attributes, argv.data(), environ);
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  if (error != 0) {
    base::write_log_line(std::string(kRelaunchFailed) + std::generic_category().message(error));
    return std::nullopt;
  }
  return static_cast<int>(child);
}

// ---- Relaunch to update ------------------------------------------------------------------------------------------

bool update_relaunch_pending(host::ManagedState& state) {
  const auto updates = state.try_state<UpdateRelaunchHost>();
  return updates && updates->update_relaunch_pending();
}

void confirm_update_relaunch(host::Application& app, ReadyUpdateStatus saved) {
  const auto updates = app.state().try_state<UpdateRelaunchHost>();
  if (!updates) return;
  const auto check_failed = [&] {
    updates->set_ready_status(ReadyUpdateStatus{saved.version, UpdateRetryReason::ActivityCheckFailed});
  };
  auto ends = base::make_reply<bool>(app.loop().clock());
  // A question that cannot be asked is never an answer that nothing downloads.
  if (!updates->query_download_activity(std::move(ends.sender))) return check_failed();
  const auto downloads = ends.receiver.recv_until(app.loop().clock().now() + kResourceCloseWindow);
  if (!downloads) return check_failed();
  const bool work = updates->work_run_active().value_or(false);
  std::string_view key;
  std::string_view english;
  if (*downloads && work) {
    key = kStopsDownloadsWorkKey;
    english = kStopsDownloadsWork;
  } else if (*downloads) {
    key = kStopsDownloadsKey;
    english = kStopsDownloads;
  } else if (work) {
    key = kStopsWorkKey;
    english = kStopsWork;
  } else {
    answer_update_relaunch(app, std::move(saved), true);
    return;
  }
  host::MessageDialog dialog{host::MessageKind::Warning, localized_text(app, kRelaunchToUpdateTitle),
                             localized_key(app, key, english),
                             std::pair{localized_text(app, kRelaunchButton), localized_text(app, kCancelButton)}};
  // This runs on the async runtime, and a dialog runs the UI loop while it is shown: it is posted there, as the
  // unsaved-changes warning is. A loop that takes nothing more cannot ask, which counts as declining: the saved
  // status comes back rather than staying Installing.
  const bool posted = app.post_to_main_thread([&app, saved, dialog = std::move(dialog)]() mutable {
    app.dialogs().show_message(std::move(dialog), [&app, saved = std::move(saved)](host::DialogAnswer answer) mutable {
      answer_update_relaunch(app, std::move(saved), answer.kind == host::DialogAnswer::Kind::Ok);
    });
  });
  if (!posted) answer_update_relaunch(app, std::move(saved), false);
}

void answer_update_relaunch(host::Application& app, ReadyUpdateStatus saved, bool confirmed) {
  const auto updates = app.state().try_state<UpdateRelaunchHost>();
  if (!updates) return;
  if (!confirmed || shutdown_was_requested(app.state())) {
    updates->set_ready_status(std::move(saved));
    return;
  }
  const ReadyUpdateStatus not_saved{saved.version, UpdateRetryReason::WorkNotSaved};
  request_resource_close(app, ResourceCloseKind::Relaunch,
                         ResourceCloseAction{[updates, saved] { updates->install_update_and_relaunch(saved); },
                                             [&app, updates, not_saved] {
                                               updates->set_ready_status(not_saved);
                                               cancel_resource_close_approval(app);
                                             }});
}

}  // namespace nomvel::desktop
