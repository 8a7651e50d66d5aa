// The synchronous system commands through the real command table, in a host whose callers the test names.

#include "nomvel/desktop/system_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <set>
#include <string>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace system_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using platform::host::json_body;

class SystemCommands : public ::testing::Test {
 protected:
  SystemCommands() {
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
  }
  // The call's answer and what it logged.
  std::pair<InvokeAnswer, std::string> call(std::string_view label, std::string_view command, std::string body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(std::move(body)));
    std::string logged = ::testing::internal::GetCapturedStderr();
    return {host.last().value_or(InvokeAnswer{false, "no answer"}), std::move(logged)};
  }

  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    const CommandEntry* entry = process_command_table().find(invoke.command);
    if (entry == nullptr || entry->asynchronous) return false;
    entry->wrapper(CommandCall{*entry, invoke.context, invoke.body, invoke.resolver});
    return true;
  }};
};

const InvokeAnswer kFalse{true, "false"};

TEST_F(SystemCommands, PagesThisDesktopLacksAnswerFalseForEveryCallerAndStillLogARefusal) {
  const struct {
    std::string_view command;
    std::string body;
  } cases[] = {
      {"login_item_open_settings", "{}"},
      {"download_open_access_settings", "{}"},
      {"import_open_permission", R"({"source":"safari"})"},
      {"open_software_update", "{}"},
      {"browser_passkey_authorization_request", "{}"},
      {"windows_diagnostics_settings", "{}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    const auto [admitted, quiet] = call("main", c.command, c.body);
    EXPECT_EQ(admitted, kFalse);
    EXPECT_EQ(quiet.find("security: blocked"), std::string::npos);
    const auto [refused, logged] = call("onboarding", c.command, c.body);
    EXPECT_EQ(refused, kFalse);
    EXPECT_NE(logged.find("security: blocked " + std::string(c.command) + " from privileged webview onboarding"),
              std::string::npos)
        << logged;
  }
  // The panel may ask for the download settings; it is not logged, and the answer is the same.
  const auto [panel, nothing] = call("panel", "download_open_access_settings", "{}");
  EXPECT_EQ(panel, kFalse);
  EXPECT_EQ(nothing.find("security: blocked"), std::string::npos);
  // An argument that does not decode is the frame's failure, not false.
  EXPECT_FALSE(call("main", "import_open_permission", R"({"source":7})").first.ok);
}

TEST_F(SystemCommands, TheCredentialCapabilityIsUnsupportedOrUnavailableWhenRefused) {
  EXPECT_EQ(call("main", "browser_credential_capability", "{}").first,
            (InvokeAnswer{true, R"({"system_password_autofill":false,"passkey_authorization":"unsupported",)"
                                R"("can_request_passkey_authorization":false})"}));
  EXPECT_EQ(call("onboarding", "browser_credential_capability", "{}").first,
            (InvokeAnswer{true, R"({"system_password_autofill":false,"passkey_authorization":"unavailable",)"
                                R"("can_request_passkey_authorization":false})"}));
  // Without the import slot there is nothing to cancel.
  EXPECT_EQ(call("main", "import_cancel", "{}").first, kFalse);
}

// Records the log folder's openings; the folder is known once the test names it.
class LogFolderPlatform final : public DesktopPlatform {
 public:
  bool register_as_browser(std::string_view) override { return false; }
  void show_panel_host_window(platform::host::Application&) override {}
  std::uint64_t panel_host_window_id(platform::host::Application&) override { return 0; }
  void open_diagnostic_log(const std::string&) override {}
  void install_crash_hook(const std::string&) override {}
  std::optional<std::string> diagnostic_log_folder() const override { return folder; }
  bool open_log_folder() override {
    if (!folder) return false;
    ++openings;
    return true;
  }
  std::optional<std::string> folder;
  int openings = 0;
};

TEST_F(SystemCommands, TheLogFolderOpensOnlyForAnAdmittedCallerOnceItIsKnown) {
  EXPECT_EQ(call("main", "diagnostics_show_logs", "{}").first, kFalse);  // no platform yet
  auto platform = std::make_shared<LogFolderPlatform>();
  host.state().manage(std::shared_ptr<DesktopPlatform>(platform));
  EXPECT_EQ(call("main", "diagnostics_show_logs", "{}").first, kFalse);
  platform->folder = "/home/person/.local/share/Nomvel/logs";
  EXPECT_EQ(call("onboarding", "diagnostics_show_logs", "{}").first, kFalse);
  EXPECT_EQ(platform->openings, 0);
  EXPECT_EQ(call("main", "diagnostics_show_logs", "{}").first, (InvokeAnswer{true, "true"}));
  EXPECT_EQ(platform->openings, 1);
}

TEST_F(SystemCommands, TheUpdateStatusIsUnavailableWithoutAnUpdaterAndOtherwiseItsState) {
  EXPECT_EQ(call("main", "update_status", "{}").first, (InvokeAnswer{true, "null"}));  // not registered
  auto updates = std::make_shared<Updates>();
  host.state().manage(updates);
  const struct {
    const char* what;
    std::string key;
    std::string endpoint;
    std::optional<UpdatePhase> phase;
    UpdateRetryReason reason;
    std::string answer;
  } cases[] = {
      {"no key", "", "https://updates.example/", UpdatePhase::Ready, UpdateRetryReason::None, R"({"state":"unavailable"})"},
      {"a blank key", " \t", "https://updates.example/", UpdatePhase::Ready, UpdateRetryReason::None, R"({"state":"unavailable"})"},
      {"no endpoint", "key", "", UpdatePhase::Ready, UpdateRetryReason::None, R"({"state":"unavailable"})"},
      {"nothing yet", "key", "https://updates.example/", std::nullopt, UpdateRetryReason::None, R"({"state":"idle"})"},
      {"up to date", "key", "https://updates.example/", UpdatePhase::UpToDate, UpdateRetryReason::None, R"({"state":"upToDate"})"},
      {"ready without a reason", "key", "https://updates.example/", UpdatePhase::Ready, UpdateRetryReason::None,
       R"({"state":"ready","version":"2.1.0"})"},
      {"ready with unsaved work", "key", "https://updates.example/", UpdatePhase::Ready,
       UpdateRetryReason::WorkNotSaved, R"({"state":"ready","version":"2.1.0","retry_reason":"workNotSaved"})"},
      {"ready after an incomplete install", "key", "https://updates.example/", UpdatePhase::Ready,
       UpdateRetryReason::PreviousInstallIncomplete,
       R"({"state":"ready","version":"2.1.0","retry_reason":"previousInstallIncomplete"})"},
      {"manual install", "key", "https://updates.example/", UpdatePhase::ManualInstall, UpdateRetryReason::None,
       R"({"state":"manualInstall","version":"2.1.0"})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    updates->updater_public_key = c.key;
    updates->updater_endpoint = c.endpoint;
    updates->phase = c.phase;
    updates->retry_reason = c.reason;
    updates->version = "2.1.0";
    EXPECT_EQ(call("main", "update_status", "{}").first, (InvokeAnswer{true, c.answer}));
  }
  EXPECT_EQ(call("onboarding", "update_status", "{}").first, (InvokeAnswer{true, "null"}));
}

}  // namespace system_commands_test
