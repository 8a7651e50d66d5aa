// The synchronous system commands through the real command table, in a host whose callers the test names.

#include "nomvel/desktop/system_commands.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/reputation_preference.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/desktop/updates.hpp"
#include "nomvel/engine/reputation.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace system_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// Runs commands through the process's command table under caller labels the test chooses. Answers
// and log output come back together, because several refusals can be told from an admitted call by
// the log alone.
class SystemCommands : public ::testing::Test {
 protected:
  SystemCommands() {
    // Starts without any numbered browser window; the credential test puts in a set with 3 so that
    // "browser-3" is admitted.
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
  }
  // The call's answer and what it logged.
  std::pair<InvokeAnswer, std::string> call(std::string_view label, std::string_view command, std::string body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(std::move(body)));
    std::string logged = ::testing::internal::GetCapturedStderr();
    // If the host has recorded no answer, a failed one takes its place, so the comparison in the
    // test fails instead of an empty optional being read.
    return {host.last().value_or(InvokeAnswer{false, "no answer"}), std::move(logged)};
  }

  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    const CommandEntry* entry = process_command_table().find(invoke.command);
    // A command that is unknown or asynchronous is left unhandled. The others run in place, which
    // is why a test can read the answer as soon as invoke returns.
    if (entry == nullptr || entry->asynchronous) return false;
    entry->wrapper(CommandCall{*entry, invoke.context, invoke.body, invoke.resolver});
    return true;
  }};
};

// A successful answer whose JSON is false. It differs from a failed call, where ok itself is
// false, as with the argument that does not decode.
const InvokeAnswer kFalse{true, "false"};

// Both callers get the same false, so the answer cannot show whether a call was admitted. Each
// command is run once as "main" and once as "onboarding", and the security line in the log makes
// the difference.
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
  // Replaces the directory inside the policy the host already holds, so the next call sees window
  // 3 without anything being registered again.
  policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{3}, false);
  const struct {
    std::string_view caller;
    std::string_view passkeys;
  } cases[] = {
      {"main", "unsupported"}, {"browser-3", "unsupported"}, {"panel", "unavailable"}, {"onboarding", "unavailable"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.caller);
    // One field depends on the caller: "unsupported" for an admitted one and "unavailable" for a
    // refused one. The other two are false in both cases.
    EXPECT_EQ(call(c.caller, "browser_credential_capability", "{}").first,
              (InvokeAnswer{true, R"({"system_password_autofill":false,"passkey_authorization":")" +
                                      std::string(c.passkeys) + R"(","can_request_passkey_authorization":false})"}));
    // The request itself does not repeat that distinction: admitted and refused callers alike get
    // false.
    EXPECT_EQ(call(c.caller, "browser_passkey_authorization_request", "{}").first, kFalse);
  }
  // Without the import slot there is nothing to cancel.
  EXPECT_EQ(call("main", "import_cancel", "{}").first, kFalse);
}

// Records the log folder's openings; the folder is known once the test names it.
class LogFolderPlatform final : public DesktopPlatform {
 public:
  // This override and the ones down to install_crash_hook do nothing. They are here because the
  // interface requires them, and the test looks at the log folder alone.
  bool register_as_browser(std::string_view) override { return false; }
  void show_panel_host_window(platform::host::Application&, std::uint32_t) override {}
  void complete_launch_startup(platform::host::Application&, std::string_view) override {}
  std::uint64_t panel_host_window_id(platform::host::Application&) override { return 0; }
  void open_diagnostic_log(const std::string&) override {}
  void install_crash_hook(const std::string&, std::string_view) override {}
  std::optional<std::string> diagnostic_log_folder() const override { return folder; }
  // Counts real openings. While the folder is unknown it returns false and leaves the count alone.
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
  // The platform is registered now but its folder is not known yet, so the answer is still false.
  EXPECT_EQ(call("main", "diagnostics_show_logs", "{}").first, kFalse);
  platform->folder = "/home/person/.local/share/Nomvel/logs";
  // The folder is known at this point, so this false comes from the refused caller. The count
  // staying at 0 shows the platform was not asked to open it.
  EXPECT_EQ(call("onboarding", "diagnostics_show_logs", "{}").first, kFalse);
  EXPECT_EQ(platform->openings, 0);
  EXPECT_EQ(call("main", "diagnostics_show_logs", "{}").first, (InvokeAnswer{true, "true"}));
  EXPECT_EQ(platform->openings, 1);
}

// Two kinds of absence are kept apart: null when no updater is registered or the caller is
// refused, and the state "unavailable" when one is registered but lacks a key or an endpoint.
TEST_F(SystemCommands, TheUpdateStatusIsUnavailableWithoutAnUpdaterAndOtherwiseItsState) {
  EXPECT_EQ(call("main", "update_status", "{}").first, (InvokeAnswer{true, "null"}));  // not registered
  auto updates = std::make_shared<Updates>();
  host.state().manage(updates);
  // The first three cases are Ready and still answer "unavailable", so the configuration is
  // checked before the phase. A key of a space and a tab counts as no key.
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
    // The same Updates object serves all cases, so the endpoint of the case before has to go or
    // "no endpoint" would still have one.
    updates->updater_endpoints.clear();
    if (!c.endpoint.empty()) updates->updater_endpoints.emplace_back(c.endpoint);
    updates->phase = c.phase;
    updates->retry_reason = c.reason;
    // Set for every case on purpose: "idle" and "upToDate" must leave the version out even though
    // one is stored.
    updates->version = "2.1.0";
    EXPECT_EQ(call("main", "update_status", "{}").first, (InvokeAnswer{true, c.answer}));
  }
  // The last case left a complete manual install behind, so this null is due to the caller.
  EXPECT_EQ(call("onboarding", "update_status", "{}").first, (InvokeAnswer{true, "null"}));
}

// The store as the highlights read it: one stored text, or none.
struct HighlightsStore final : app::AppStorePort {
  // Returns the stored text whatever the key is and notes the key, so the test can check both
  // which setting was read and whether one was read at all.
  std::optional<std::string> read_application_setting(std::string_view key) override {
    keys.emplace_back(key);
    return stored;
  }
  std::optional<std::string> stored;
  std::vector<std::string> keys;
};

TEST_F(SystemCommands, TheHighlightsOfTheRunningVersionAnswerTheirFirstFiveTexts) {
  auto updates = std::make_shared<Updates>();
  updates->running_version = "1.0.8";
  auto store = std::make_shared<HighlightsStore>();
  host.state().manage(updates);
  host.state().manage(std::shared_ptr<app::AppStorePort>(store));
  // In the first case the number 1 is skipped and does not use up a place: a, b, c, d and e are
  // kept and f is dropped. Taking the first five elements and then filtering would give just a to
  // d.
  const struct {
    const char* what;
    std::optional<std::string> stored;
    std::string answer;
  } cases[] = {
      {"texts among other values", R"({"version":"1.0.8","items":["a",1,"b","c","d","e","f"]})",
       R"({"version":"1.0.8","items":["a","b","c","d","e"]})"},
      {"other keys beside them", R"({"items":[],"extra":{"x":[1]},"version":"1.0.8"})",
       R"({"version":"1.0.8","items":[]})"},
      {"an older release", R"({"version":"1.0.7","items":["a"]})", "null"},
      {"a version that only starts alike", R"({"version":"1.0.8-beta","items":["a"]})", "null"},
      {"a version that is not a text", R"({"version":108,"items":["a"]})", "null"},
      {"items that are not an array", R"({"version":"1.0.8","items":"a"})", "null"},
      {"no items", R"({"version":"1.0.8"})", "null"},
      {"not an object", R"(["1.0.8"])", "null"},
      {"not JSON", R"({"version":"1.0.8","items":[)", "null"},
      {"nothing stored", std::nullopt, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A stored text that cannot be used is not an error for the caller. Broken JSON, a wrong type
    // or another version all give a successful null, the same as nothing stored.
    store->stored = c.stored;
    EXPECT_EQ(call("main", "update_highlights", "{}").first, (InvokeAnswer{true, c.answer}));
  }
  EXPECT_EQ(store->keys.back(), "updates.highlights");
  // A usable text is stored again, so the null below can come only from the refusal.
  store->stored = R"({"version":"1.0.8","items":["a"]})";
  const auto before = store->keys.size();
  EXPECT_EQ(call("onboarding", "update_highlights", "{}").first, (InvokeAnswer{true, "null"}));
  EXPECT_EQ(store->keys.size(), before);  // a refused caller reads nothing
}

// Calls the relaunch routine directly, with its conditions as plain arguments. In each case the
// phase, version, retry reason and hold are compared afterwards, so a refusal that changed part of
// the state would show.
TEST(UpdateRelaunchCommand, OnlyAReadyUpdateStartsItsRelaunchAndAnyRefusalLeavesItReady) {
  const ReadyUpdateStatus kReady{"2.4.0", UpdateRetryReason::WorkNotSaved};
  const struct {
    const char* what;
    std::optional<UpdatePhase> phase;
    bool closed;
    bool guard_busy;
    bool starter;      // a relaunch task can be started
    bool starts;       // and it takes the status
    bool answer;
    std::optional<UpdatePhase> after;
  } cases[] = {
      {"ready", UpdatePhase::Ready, false, false, true, true, true, UpdatePhase::Installing},
      {"the guard is asking", UpdatePhase::Ready, false, true, true, true, false, UpdatePhase::Ready},
      {"commands are closed", UpdatePhase::Ready, true, false, true, true, false, UpdatePhase::Ready},
      {"already installing", UpdatePhase::Installing, false, false, true, true, false, UpdatePhase::Installing},
      {"nothing yet", std::nullopt, false, false, true, true, false, std::nullopt},
      {"no relaunch task here", UpdatePhase::Ready, false, false, false, false, false, UpdatePhase::Ready},
      {"the task does not start", UpdatePhase::Ready, false, false, true, false, false, UpdatePhase::Ready},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Updates updates;
    updates.phase = c.phase;
    updates.version = kReady.version;
    updates.retry_reason = kReady.retry;
    // The hold starts set. A relaunch that begins releases it, and a refused one has to leave it
    // in place.
    updates.hold = true;
    std::vector<ReadyUpdateStatus> started;
    UpdateRelaunchStarter starter{[&](ReadyUpdateStatus saved) {
      started.push_back(saved);
      // Returning false plays a task that could not start. The phase must then be Ready again, so
      // that the relaunch can be tried another time.
      return c.starts;
    }};
    // A null starter stands for a program without a relaunch task, which is refused like the other
    // cases.
    EXPECT_EQ(begin_update_relaunch(updates, c.closed, c.guard_busy, c.starter ? &starter : nullptr), c.answer);
    EXPECT_EQ(updates.phase, c.after);
    EXPECT_EQ(updates.version, kReady.version);
    EXPECT_EQ(updates.retry_reason, kReady.retry);
    EXPECT_EQ(updates.hold, !c.answer);
    // An accepted relaunch calls the starter exactly once and hands it the version and retry
    // reason the update had while it was ready.
    if (c.answer) EXPECT_EQ(started, std::vector<ReadyUpdateStatus>{kReady});
  }
  // A second relaunch while the first one's task runs finds the update installing.
  Updates updates;
  updates.phase = UpdatePhase::Ready;
  UpdateRelaunchStarter starter{[](ReadyUpdateStatus) { return true; }};
  EXPECT_TRUE(begin_update_relaunch(updates, false, false, &starter));
  // The same starter would accept again. The refusal comes from the phase, which the first call
  // moved from Ready to Installing.
  EXPECT_FALSE(begin_update_relaunch(updates, false, false, &starter));
}

TEST_F(SystemCommands, AManagedReputationSettingIsReportedOnlyWhenTheLaunchReadingAndTheEngineKnowIt) {
  // The answer has three values: null when the launch reading is missing or unavailable, true when
  // the setting was off and a policy manages it, and false otherwise. The managed flag counts only
  // once the engine has recorded its choice.
  const struct {
    const char* what;
    std::optional<ReputationReading> launch;
    bool engine_recorded;
    bool managed;
    std::string answer;
  } answers[] = {
      {"no reading yet", std::nullopt, true, true, "null"},
      {"unavailable at launch, whatever the engine did", ReputationReading::Unavailable, true, true, "null"},
      {"the engine has not chosen yet", ReputationReading::Off, false, false, "false"},
      {"off and refused by a policy", ReputationReading::Off, true, true, "true"},
      {"off and applied", ReputationReading::Off, true, false, "false"},
      {"on", ReputationReading::On, true, false, "false"},
  };
  for (const auto& c : answers) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(reputation_managed_answer(c.launch, c.engine_recorded, c.managed), c.answer);
  }
  EXPECT_EQ(call("main", "windows_reputation_managed", "{}").first, (InvokeAnswer{true, "null"}));  // no cells
  auto cells = std::make_shared<ReputationCells>();
  engine::ReputationPreference engine;
  // The cells refer to this local without owning it, and the host holds the cells beyond the end
  // of the test body. Commands that read them must run while the local exists.
  cells->engine = &engine;
  host.state().manage(cells);
  static_cast<void>(cells->launch.fill([] { return ReputationReading::Off; }));
  // The launch reading is known but the engine has recorded nothing, so the answer moves from null
  // to false.
  EXPECT_EQ(call("main", "windows_reputation_managed", "{}").first, kFalse);
  ASSERT_TRUE(engine::reputation_preference_at_launch(false, engine));
  // Set after the engine's launch step: a reported policy now turns the answer from false to true.
  // The refused caller below still gets null from the same state.
  engine.managed_reported.store(true);
  EXPECT_EQ(call("main", "windows_reputation_managed", "{}").first, (InvokeAnswer{true, "true"}));
  EXPECT_EQ(call("onboarding", "windows_reputation_managed", "{}").first, (InvokeAnswer{true, "null"}));
}

}  // namespace system_commands_test
