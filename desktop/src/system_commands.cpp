#include "nomvel/desktop/system_commands.hpp"

#include <algorithm>
#include <array>
#include <string>

#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/data_transfer_commands.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/updates.hpp"

namespace nomvel::desktop {

namespace system_commands {

// These serve settings pages this desktop does not have: a refused caller is still logged, and every caller hears
// false.
void answer_false_after_admission(const CommandCall& call, InvokeCallerSet set) {
  static_cast<void>(admit_invoke_caller(command_policy(call), call.context, set, call.command.name));
  answer_command(call, false);
}

void browser_false_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  answer_false_after_admission(call, InvokeCallerSet::BrowserWindows);
}

void download_open_access_settings_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  answer_false_after_admission(call, InvokeCallerSet::PanelOrBrowserWindows);
}

void import_open_permission_command(const CommandCall& call) {
  if (!read_command_caller(call) || !command_argument<std::string>(call, 0)) return;
  answer_false_after_admission(call, InvokeCallerSet::BrowserWindows);
}

void import_cancel_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name)) {
    return answer_command(call, false);
  }
  const auto slot = installed_state<ImportJobSlot>(call);
  answer_command(call, slot && slot->cancel());
}

// No system password filling or passkey authorization is offered here.
void browser_credential_capability_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const bool admitted =
      admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name);
  call.resolver.resolve(std::string(R"({"system_password_autofill":false,"passkey_authorization":")") +
                        (admitted ? "unsupported" : "unavailable") +
                        R"(","can_request_passkey_authorization":false})");
}

// The log folder in the desktop's file manager; false until the log is open, or when no opener started.
void diagnostics_show_logs_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name)) {
    return answer_command(call, false);
  }
  const auto platform = installed_state<DesktopPlatform>(call);
  answer_command(call, platform && platform->open_log_folder());
}

void update_status_command(const CommandCall& call) {
  if (!read_command_caller(call)) return;
  const auto updates = installed_state<Updates>(call);
  if (!admit_invoke_caller(command_policy(call), call.context, InvokeCallerSet::BrowserWindows, call.command.name) ||
      !updates) {
    call.resolver.resolve("null");
    return;
  }
  call.resolver.resolve(update_status_json(*updates));
}

struct SystemWrapper {
  std::string_view name;
  CommandWrapper wrapper;
};
// windows_diagnostics_settings opens a settings page this desktop does not have: it answers false like the others.
constexpr std::array<SystemWrapper, 10> kSystemWrappers{{
    {"update_status", &update_status_command},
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
  const auto blank = [](std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; };
  if (blank(updates.updater_public_key) || updates.updater_endpoint.empty()) return R"({"state":"unavailable"})";
  std::lock_guard lock(updates.mutex);
  const auto tagged = [](std::string_view state) { return R"({"state":")" + std::string(state) + "\"}"; };
  switch (updates.phase.value_or(UpdatePhase::Idle)) {
    case UpdatePhase::Idle: return tagged("idle");
    case UpdatePhase::Checking: return tagged("checking");
    case UpdatePhase::UpToDate: return tagged("upToDate");
    case UpdatePhase::Downloading: return tagged("downloading");
    case UpdatePhase::Installing: return tagged("installing");
    case UpdatePhase::Failed: return tagged("failed");
    case UpdatePhase::ManualInstall:
      return R"({"state":"manualInstall","version":)" + platform::host::json_string_literal(updates.version) + "}";
    case UpdatePhase::Ready: break;
  }
  std::string out = R"({"state":"ready","version":)" + platform::host::json_string_literal(updates.version);
  constexpr std::string_view kReasons[] = {"", "workNotSaved", "activityCheckFailed", "previousInstallIncomplete"};
  if (updates.retry_reason != UpdateRetryReason::None) {
    out += R"(,"retry_reason":")" + std::string(kReasons[static_cast<std::size_t>(updates.retry_reason)]) + "\"";
  }
  return out + "}";
}

CommandWrapper system_command_wrapper(std::string_view name) {
  const auto built = std::ranges::find(system_commands::kSystemWrappers, name, &system_commands::SystemWrapper::name);
  return built == system_commands::kSystemWrappers.end() ? nullptr : built->wrapper;
}

}  // namespace nomvel::desktop
