/*
 * Answers commands about updates, imports, logs and browser capabilities, and finds the handler
 * for a command by its name. The handlers begin by reading the caller and consult admission before
 * they act, so a refused caller gets a harmless answer such as false or null instead of an effect.
 * State comes from what is installed in the application, and a missing piece is answered like an
 * unavailable feature. The update commands share one Updates object: its mutex guards the phase
 * that update_status_json reports and begin_update_relaunch moves from Ready to Installing, and
 * back when nothing started.
 */
#include "nomvel/desktop/system_commands.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/data_transfer_commands.hpp"
#include "nomvel/desktop/reputation_preference.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/engine/reputation.hpp"
#include "nomvel/json/reader.hpp"

namespace nomvel::desktop {

namespace system_commands {

// Gives only the verdict and answers nothing, so a handler that gets false must still resolve the
// call itself.
bool admits_browser_caller(const CommandCall& call) {
  return admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name);
}

// These serve settings pages this desktop does not have: a refused caller is still logged, and every caller hears
// false.
void answer_false_after_admission(const CommandCall& call, InvokeCallerSet set) {
  static_cast<void>(admit_invoke_caller(command_policy(call), call.context, set, call.command.name));
  answer_command(call, false);
}

void browser_false_command(const CommandCall& call) {
  // The return sends no answer, so the handlers rely on read_command_caller having settled the
  // call when it fails.
  if (!read_command_caller(call)) return;
  answer_false_after_admission(call, InvokeCallerSet::BrowserWindows);
}

void download_open_access_settings_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  // The panel passes admission here, unlike in browser_false_command; the answer is false either
  // way, so the wider set affects only the admission verdict.
  answer_false_after_admission(call, InvokeCallerSet::PanelOrBrowserWindows);
}

void import_open_permission_command(const CommandCall& call) {
  // The text is decoded although its value is not used: a call whose argument cannot be read ends
  // here and never gets the false answer.
  if (!read_command_caller(call) || !command_argument<std::string>(call, 0)) return;
  answer_false_after_admission(call, InvokeCallerSet::BrowserWindows);
}

void import_cancel_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admits_browser_caller(call)) {
    return answer_command(call, false);
  }
  const auto slot = installed_state<ImportJobSlot>(call);
  // Without an installed slot nothing is cancelled and the answer is false; otherwise it is
  // whatever cancel() reports.
  answer_command(call, slot && slot->cancel());
}

// No system password filling or passkey authorization is offered here.
void browser_credential_capability_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const bool admitted = admits_browser_caller(call);
  // Both booleans are false for everyone. Only the middle field tells the callers apart:
  // "unsupported" for an admitted one, "unavailable" for a refused one.
  call.resolver.resolve(std::string(R"({"system_password_autofill":false,"passkey_authorization":")") +
                        (admitted ? "unsupported" : "unavailable") +
                        R"(","can_request_passkey_authorization":false})");
}

// The log folder in the desktop's file manager; false until the log is open, or when no opener started.
void diagnostics_show_logs_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admits_browser_caller(call)) {
    return answer_command(call, false);
  }
  const auto platform = installed_state<DesktopPlatform>(call);
  answer_command(call, platform && platform->open_log_folder());
}

void update_status_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto updates = installed_state<Updates>(call);
  // Admission stands first in the condition so that it runs even when no Updates is installed.
  // Both cases give the same null.
  if (!admits_browser_caller(call) || !updates) {
    call.resolver.resolve("null");
    return;
  }
  call.resolver.resolve(update_status_json(*updates));
}

// The store's text is read on this thread, at most 2 seconds.
void update_highlights_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto updates = installed_state<Updates>(call);
  const auto store = installed_state<app::AppStorePort>(call);
  if (!admits_browser_caller(call) || !updates || !store) {
    call.resolver.resolve("null");
    return;
  }
  const auto stored = store->read_application_setting(kUpdateHighlightsSetting);
  // The view points into stored, which must stay alive until the answer has been built. A read
  // that yields nothing is passed on as nullopt and becomes null.
  call.resolver.resolve(update_highlights_json(stored ? std::optional<std::string_view>(*stored) : std::nullopt,
                                               updates->running_version));
}

void update_relaunch_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto updates = installed_state<Updates>(call);
  if (!admits_browser_caller(call) || !updates) return answer_command(call, false);
  const auto manager = call.context.app().manager;
  // Without a manager there is no state to ask, and the close guard then counts as not busy.
  const bool busy = manager && resource_close_busy(manager->state);
  const auto starter = installed_state<UpdateRelaunchStarter>(call);
  // The starter is lent as a raw pointer that may be null; the local handle keeps it alive during
  // the call.
  answer_command(call, begin_update_relaunch(*updates, commands_closed(call.context), busy, starter.get()));
}

void windows_reputation_managed_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto cells = installed_state<ReputationCells>(call);
  if (!admits_browser_caller(call) || !cells) {
    call.resolver.resolve("null");
    return;
  }
  // The engine may be absent while the cells exist. Both engine flags are then passed as false and
  // the answer rests on the launch reading.
  const engine::ReputationPreference* engine = cells->engine;
  call.resolver.resolve(reputation_managed_answer(cells->launch.reading(),
                                                  engine != nullptr && engine->fixed.load() != 0,
                                                  engine != nullptr && engine->managed_reported.load()));
}

struct SystemWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// windows_diagnostics_settings opens a settings page this desktop does not have: it answers false like the others.
constexpr std::array<SystemWrapper, 13> kSystemWrappers{{
    {"update_status", &update_status_command},
    {"update_highlights", &update_highlights_command},
    {"update_relaunch", &update_relaunch_command},
    {"windows_reputation_managed", &windows_reputation_managed_command},
    {"diagnostics_show_logs", &diagnostics_show_logs_command},
    {"login_item_open_settings", &browser_false_command},
    {"open_software_update", &browser_false_command},
    {"browser_passkey_authorization_request", &browser_false_command},
    {"windows_diagnostics_settings", &browser_false_command},
    {"download_open_access_settings", &download_open_access_settings_command},
    {"import_open_permission", &import_open_permission_command},
    {"import_cancel", &import_cancel_command},
    {"browser_credential_capability", &browser_credential_capability_command},
}};

}  // namespace system_commands

std::string update_status_json(Updates& updates) {
  // Text made up only of spaces, tabs and line breaks counts as blank, so a key of " \n" is
  // treated as not configured.
  const auto blank = [](std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; };
  // Decided before the phase is looked at: without a key or an endpoint the state is unavailable
  // whatever the phase says.
  if (blank(updates.updater_public_key) || updates.updater_endpoints.empty()) return R"({"state":"unavailable"})";
  // Held until the return, so that phase, version and retry reason in one answer belong to the
  // same moment.
  std::lock_guard lock(updates.mutex);
  const auto tagged = [](std::string_view state) { return R"({"state":")" + std::string(state) + "\"}"; };
  // A phase that was never set is reported as idle.
  switch (updates.phase.value_or(UpdatePhase::Idle)) {
    case UpdatePhase::Idle: return tagged("idle");
    case UpdatePhase::Checking: return tagged("checking");
    case UpdatePhase::UpToDate: return tagged("upToDate");
    case UpdatePhase::Downloading: return tagged("downloading");
    case UpdatePhase::Installing: return tagged("installing");
    case UpdatePhase::Failed: return tagged("failed");
    case UpdatePhase::ManualInstall:
      // json_string_literal brings its own quotes, which is why none are written around the
      // version.
      return R"({"state":"manualInstall","version":)" + platform::host::json_string_literal(updates.version) + "}";
    case UpdatePhase::Ready: break;
  }
  std::string out = R"({"state":"ready","version":)" + platform::host::json_string_literal(updates.version);
  // Indexed by the numeric value of UpdateRetryReason, so the order must follow that enumeration:
  // value 2 gives "activityCheckFailed". A new reason needs an entry here, or the index runs past
  // the end.
  constexpr std::string_view kReasons[] = {"", "workNotSaved", "activityCheckFailed", "previousInstallIncomplete"};
  if (updates.retry_reason != UpdateRetryReason::None) {
    out += R"(,"retry_reason":")" + std::string(kReasons[static_cast<std::size_t>(updates.retry_reason)]) + "\"";
  }
  return out + "}";
}

// Parses the stored text and writes a fresh answer from the two members it knows, so unknown
// members never reach the front-end. Text that does not parse as expected yields null, not a
// partial answer.
std::string update_highlights_json(std::optional<std::string_view> stored, std::string_view running_version) {
  if (!stored) return "null";
  json::Reader reader(*stored, json::persisted);
  std::optional<std::string> version;
  std::optional<std::vector<std::string>> items;
  if (!reader.begin_object("an object")) return "null";
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::End) break;
    if (step == json::Reader::Step::Fail) return "null";
    if (key == "version") {
      reader.skip_whitespace();
      std::string text;
      // A version that is not a string spoils the whole text, whereas an item that is not a string
      // is merely skipped.
      if (reader.peek() != '"' || !reader.read_string(text)) return "null";
      version = std::move(text);
    } else if (key == "items") {
      if (!reader.begin_array("an array")) return "null";
      std::vector<std::string> texts;
      for (bool first_item = true;; first_item = false) {
        const auto item = reader.next_element(first_item);
        if (item == json::Reader::Step::End) break;
        if (item == json::Reader::Step::Fail) return "null";
        reader.skip_whitespace();
        // Once the limit is reached, further strings go through skip_value: they are dropped but
        // still consumed, so the reader can reach the end of the array. Skipped values do not
        // count towards the limit: [1,"a"] yields one text.
        if (reader.peek() == '"' && texts.size() < kUpdateHighlightItems) {
          std::string text;
          if (!reader.read_string(text)) return "null";
          texts.push_back(std::move(text));
        } else if (!reader.skip_value()) {
          return "null";
        }
      }
      items = std::move(texts);
    } else if (!reader.skip_value()) {
      return "null";
    }
  }
  // Highlights stored for another version are withheld: "1.2" under a running "1.3" gives null. An
  // items array without texts is still valid and is answered as "items":[].
  if (!reader.finish() || !version || *version != running_version || !items) return "null";
  std::string out = R"({"version":)" + platform::host::json_string_literal(*version) + R"(,"items":[)";
  for (std::size_t i = 0; i < items->size(); ++i) {
    if (i > 0) out += ",";
    out += platform::host::json_string_literal((*items)[i]);
  }
  return out + "]}";
}

// Claims the update under the lock, calls the starter without it, and takes the claim back if
// nothing was started. True means the starter accepted.
bool begin_update_relaunch(Updates& updates, bool commands_are_closed, bool close_guard_busy,
                           const UpdateRelaunchStarter* starter) {
  if (commands_are_closed || close_guard_busy) return false;
  ReadyUpdateStatus saved;
  bool held = false;
  {
    std::lock_guard lock(updates.mutex);
    // This test and the change to Installing share one lock, so of two simultaneous calls only one
    // gets through; the other finds Installing and hears false. An unset phase is refused too.
    if (updates.phase != UpdatePhase::Ready) return false;
    saved = ReadyUpdateStatus{updates.version, updates.retry_reason};
    held = updates.hold;
    updates.phase = UpdatePhase::Installing;
    updates.hold = false;
  }
  // Runs with the mutex released, so status queries are not held up by the starter. A null
  // starter, an unset start function and a start that returns false all lead to the restore below.
  if (starter != nullptr && starter->start && starter->start(saved)) return true;
  // Nothing will relaunch: the update is ready again exactly as it was.
  std::lock_guard lock(updates.mutex);
  updates.phase = UpdatePhase::Ready;
  updates.version = std::move(saved.version);
  updates.retry_reason = saved.retry;
  updates.hold = held;
  return false;
}

CommandWrapper system_command_wrapper(std::string_view name) {
  // Compares names exactly; an unknown name gives a null wrapper, which the caller must test
  // before calling.
  const auto built = std::ranges::find(system_commands::kSystemWrappers, name, &system_commands::SystemWrapper::name);
  return built == system_commands::kSystemWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
