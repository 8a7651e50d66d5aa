/*
 * Drives settings commands from their JSON bodies through the command table and checks two
 * results: the answer the page gets and the shell message left in the mailbox. The fixture
 * registers the shared services in the host's managed state, so a test that needs a Work record or
 * switch must manage it before invoking the command that looks for it. After an accepted command
 * the test takes the queued message or its token, which keeps later checks for an empty mailbox
 * meaningful. Three outcomes are kept apart: an accepted submission, a refusal that is still an ok
 * answer, and an answer whose ok flag is false because the arguments did not decode.
 */
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/work/screenshots_switch.hpp"
#include "nomvel/desktop/chrome_event_host.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/settings_commands.hpp"
#include "nomvel/desktop/shutdown.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/work_enablement.hpp"
#include "nomvel/platform/host/managed_state.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "recording_window_host.hpp"

namespace settings_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// Both ids are ULIDs in canonical form, 26 uppercase characters, and they differ only in the last
// one. A mix-up of profile and item would therefore show in a comparison.
constexpr std::string_view kProfile = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kItem = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";
// Thirty-two letters, the run a to p twice. The store button test breaks this form once with a q
// and once by dropping the last letter.
constexpr std::string_view kExtension = "abcdefghijklmnopabcdefghijklmnop";
// A refusal has no operation id, yet it arrives with the ok flag set. Tests compare the whole
// text, so a change in field order or spacing would fail them.
const std::string kRefused = R"({"operation_id":null,"accepted":false})";

InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
// Searches for one field instead of comparing the whole answer, because the operation id beside it
// is not fixed. An absent answer counts as not accepted.
bool accepted(const std::optional<InvokeAnswer>& answer) {
  return answer && answer->ok && answer->json.find(R"("accepted":true)") != std::string::npos;
}
// Adds quotes but escapes nothing, so callers may pass only text without quotes, backslashes or
// control characters.
std::string json_text(std::string_view text) { return "\"" + std::string(text) + "\""; }

// The program's dispatch table in a real host, with a shell whose mailbox the test reads.
class SettingsCommands : public ::testing::Test {
 protected:
  // The members declared further down are already built when this body runs, so each can be handed
  // to the host's state here. The commands find these services by type, which is why the
  // registered pointer types matter.
  SettingsCommands() {
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(ledger);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(coordinator);
    // Assigned after registration, yet still visible to the commands, because the managed pointer
    // refers to this same policy object.
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2, 3}, false);
  }
  // Runs one command as if the window with this label had sent it; the answer is then read from
  // host.last(). Standard error is captured for the duration, and googletest permits one such
  // capture at a time, so this must not be called while another capture is open.
  void invoke(std::string_view label, std::string_view command, std::string body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(std::move(body)));
    // Ends the capture and throws the text away. Without this call the next invoke would start a
    // second capture while the first was still open.
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }
  // The message as the shell receives it, and whether it came as an operation (with a token) or directly.
  struct Taken {
    app::ShellMessage message;
    bool operation = false;
  };
  // Removes one message from the mailbox and unwraps it if it is an operation. Tests that send
  // several messages must take them one by one, in the order they were queued.
  Taken take() {
    EXPECT_GT(shell.queued(), 0u) << "nothing was sent";
    // EXPECT_GT records a failure but does not leave the function, so this return is what prevents
    // a receive on an empty mailbox.
    if (shell.queued() == 0) return {};
    app::ShellMessage queued = app::recv_shell_message(*shell.state);
    // The cast lets the content be moved out of the local message, which is dropped when the
    // function returns.
    auto& sent = const_cast<app::ShellMessage&>(queued.innermost());
    if (sent.kind() == app::kShellOperation) {
      // Position 8 of an operation holds the real message. If nothing can be detached there, the
      // wrapper itself is returned with operation false, and take_operation then reports a
      // failure.
      if (auto operation = sent.detach<app::ShellMessage>(8)) return {std::move(*operation), true};
    }
    return {std::move(sent), false};
  }
  // Invokes from "main": a refusal must send nothing; an accepted operation's message is handed back.
  std::optional<app::ShellMessage> operation_or_refusal(std::string_view command, std::string body, bool queued) {
    // The queued argument is the caller's expectation, not something measured here. The result is
    // empty exactly when a refusal was expected, so table tests can skip their message checks with
    // a plain continue.
    invoke("main", command, std::move(body));
    if (!queued) {
      EXPECT_EQ(host.last(), ok(kRefused));
      EXPECT_EQ(shell.queued(), 0u);
      return std::nullopt;
    }
    EXPECT_TRUE(accepted(host.last())) << host.last()->json;
    return take_operation();
  }
  // The same for a command that posts without a token and answers whether the mailbox took it.
  std::optional<app::ShellMessage> posted_or_refusal(std::string_view command, std::string body, bool posted) {
    // These commands answer with a bare JSON true or false instead of an object with an operation
    // id, so the helper compares the exact text.
    invoke("main", command, std::move(body));
    EXPECT_EQ(host.last(), ok(posted ? "true" : "false"));
    if (!posted) {
      EXPECT_EQ(shell.queued(), 0u);
      return std::nullopt;
    }
    Taken taken = take();
    EXPECT_FALSE(taken.operation);
    return std::move(taken.message);
  }
  // Returns the message even when the expectation fails, so the caller's own checks still run and
  // show what did arrive.
  app::ShellMessage take_operation() {
    Taken taken = take();
    EXPECT_TRUE(taken.operation) << "kind " << int(taken.message.kind()) << " came without a token";
    return std::move(taken.message);
  }

  // Members are destroyed in reverse order, so the host, whose state holds a registered copy of
  // this shell's owner, goes away before the shell does.
  admission_stand_ins::Shell shell;
  // Shared with the host's state, which lets a test release a token directly and have the next
  // command notice.
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  // Shared in the same way: a test sets shutdown_begun here and the commands read the same flag.
  std::shared_ptr<ShutdownCoordinator> coordinator = std::make_shared<ShutdownCoordinator>();
  // Sends each invoke through the process's command table, so argument decoding and the check of
  // the window label take part in these tests as well as the command's own work.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

// The value is a JSON string whatever the setting holds: a width is sent as "460" and a switch as
// "true". The command has to interpret the text by its key.
std::string setting(std::string_view key, std::string_view value) {
  return R"({"key":)" + json_text(key) + R"(,"value":)" + json_text(value) + "}";
}

TEST_F(SettingsCommands, ASettingPassesItsKeyAndRuleAndTravelsUnchanged) {
  struct Case {
    std::string_view key;
    std::string_view value;
    bool queued;
  };
  const Case cases[] = {
      {"ui.theme", "solarized", true},
      {"tabs.home", "", true},
      {"sidebar.width", "460", true},
      {"search.engine", "duckduckgo", true},
      // Keys match byte for byte.
      {"ui.theme ", "solarized", false},
      {"UI.THEME", "solarized", false},
      {"ui.theme", "Solarized", false},
      {"sidebar.width", "179", false},
      {"no.such-key", "true", false},
      // Without a Work enablement record the two Work keys are refused; without a switch, the screenshots key.
      {"ai.enabled", "false", false},
      {"work.enabled", "true", false},
      {"work.screenshots", "true", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + "=" + std::string(c.value));
    const auto queued = operation_or_refusal("setting_set", setting(c.key, c.value), c.queued);
    if (!queued) continue;
    const app::ShellMessage& message = *queued;
    EXPECT_EQ(message.kind(), app::kApplyShellSettingKind);
    // The two asserts come before the comparisons because attached gives a pointer, and a null one
    // must end the test before it is dereferenced.
    ASSERT_NE(message.attached<std::string>(app::kCommandTextAt), nullptr);
    ASSERT_NE(message.attached<std::string>(app::kSettingValueAt), nullptr);
    EXPECT_EQ(*message.attached<std::string>(app::kCommandTextAt), c.key);
    EXPECT_EQ(*message.attached<std::string>(app::kSettingValueAt), c.value);
  }
}

// A change to either Work key is recorded under its operation token and blocks both keys until
// that token is taken back out of the record. The test follows one change through this cycle.
TEST_F(SettingsCommands, AWorkEnablementChangeWaitsForItsOutcomeBeforeTheNext) {
  const auto record = std::make_shared<WorkEnablementState>(true, true);
  host.state().manage(record);
  invoke("main", "setting_set", setting("ai.enabled", "false"));
  ASSERT_TRUE(accepted(host.last())) << host.last()->json;
  // Takes the message out of the mailbox and keeps its token. The count of zero checked after the
  // two refusals relies on this.
  const std::string token = shell.take_token();
  // Either key waits behind the pending change.
  for (const std::string_view key : {"ai.enabled", "work.enabled"}) {
    invoke("main", "setting_set", setting(key, "true"));
    EXPECT_EQ(host.last(), ok(kRefused));
  }
  EXPECT_EQ(shell.queued(), 0u);
  // Another operation's outcome leaves the pending change in place; its own clears it.
  EXPECT_FALSE(record->take_pending_change("00000000000000ff"));
  // A matching token both returns the change and removes it. That removal is what allows the
  // work.enabled request a few lines below to be accepted.
  const auto pending = record->take_pending_change(token);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->key, "ai.enabled");
  // The record holds the value as a bool, while the message to the shell keeps the original text
  // "false", as the check further down shows.
  EXPECT_FALSE(pending->value);
  invoke("main", "setting_set", setting("work.enabled", "false"));
  EXPECT_TRUE(accepted(host.last()));
  const app::ShellMessage message = take_operation();
  EXPECT_EQ(message.kind(), app::kApplyShellSettingKind);
  EXPECT_EQ(*message.attached<std::string>(app::kSettingValueAt), "false");

  // Once Work shuts down no change is taken, pending or not.
  record->close();
  invoke("main", "setting_set", setting("ai.enabled", "true"));
  EXPECT_EQ(host.last(), ok(kRefused));
}

// A change left in the record after a failed send would block both Work keys with no operation
// whose outcome could ever clear it. The mailbox is therefore closed before the command runs, so
// that the send is the step that fails.
TEST_F(SettingsCommands, AWorkEnablementSubmissionTheMailboxRefusesHoldsNothing) {
  const auto record = std::make_shared<WorkEnablementState>(true, true);
  host.state().manage(record);
  app::close_shell_mailbox(*shell.state);
  invoke("main", "setting_set", setting("ai.enabled", "false"));
  EXPECT_EQ(host.last(), ok(kRefused));
  // Nothing was recorded: no token of any kind clears a pending change, because there is none.
  EXPECT_FALSE(record->take_pending_change("0000000000000001"));
  EXPECT_FALSE(record->take_pending_change("0000000000000002"));
}

// The block depends on the ledger as well as on the record: a pending change holds others back
// only while the ledger still knows its token.
TEST_F(SettingsCommands, AWorkEnablementChangeWhoseTokenTheLedgerDroppedNoLongerBlocks) {
  const auto record = std::make_shared<WorkEnablementState>(true, true);
  host.state().manage(record);
  invoke("main", "setting_set", setting("ai.enabled", "false"));
  ASSERT_TRUE(accepted(host.last())) << host.last()->json;
  const std::string token = shell.take_token();
  // Still pending in the ledger: the change waits for its outcome.
  invoke("main", "setting_set", setting("work.enabled", "false"));
  EXPECT_EQ(host.last(), ok(kRefused));
  // The ledger lets the token go without an outcome: the next request is admitted and becomes the pending one.
  release_operation_token(*ledger, token);
  invoke("main", "setting_set", setting("work.enabled", "false"));
  ASSERT_TRUE(accepted(host.last())) << host.last()->json;
  const std::string next = shell.take_token();
  // The newer change has replaced the older one in the record, so the first token no longer
  // matches anything, and only the second returns a change.
  EXPECT_FALSE(record->take_pending_change(token));
  const auto pending = record->take_pending_change(next);
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->key, "work.enabled");
}

// The program's shell event sink finds the record in the managed state and settles the pending change when the
// shell reports its operation; the switch follows only a change the shell deferred for Work's storage.
TEST_F(SettingsCommands, TheProgramsEventSinkSettlesTheEnablementChangeByItsOutcome) {
  const auto record = std::make_shared<WorkEnablementState>(true, true);
  host.state().manage(record);
  // A second managed state, separate from the host's. It lets the commands see the record from the
  // start while the sink cannot find it until the test adds it here too.
  platform::host::ManagedState program_state;
  // The last callback looks the record up when it is called, not when the sink is built. This is
  // why adding the record to program_state later takes effect without a new sink.
  ShellEventForwarder sink{std::make_shared<ChromeEventHost>(
                               std::make_shared<recording_window_host::RecordingWindowHost>(),
                               [](std::string_view, std::string) { return true; },
                               [&program_state] { return program_state.try_state<WorkEnablementState>(); }),
                           ledger, std::make_shared<PrivateModeTable>()};
  // Plays the shell's part by reporting the outcome of one operation, and expects the sink to
  // print nothing. It opens its own capture of standard error, so invoke must stay outside it.
  const auto report = [&](std::string token, ipc::OperationOutcome outcome, ipc::OperationReason reason) {
    ::testing::internal::CaptureStderr();
    sink.operation_processed(1, ipc::OperationDisposition{std::move(token), outcome, reason});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  };

  // Before Work installed the record the sink has no switch state: the outcome settles nothing in it.
  invoke("main", "setting_set", setting("ai.enabled", "false"));
  ASSERT_TRUE(accepted(host.last())) << host.last()->json;
  // This token is reported as applied while the sink cannot reach the record. The following
  // request is still refused, so a reported outcome alone does not lift the block; the record has
  // to give up the change.
  const std::string early = shell.take_token();
  report(early, ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied);
  invoke("main", "setting_set", setting("work.enabled", "false"));
  EXPECT_EQ(host.last(), ok(kRefused));
  // Clears the early change by hand. Otherwise the first request in the loop would be refused.
  ASSERT_TRUE(record->take_pending_change(early));
  program_state.manage(record);

  struct Case {
    const char* name;
    ipc::OperationOutcome outcome;
    ipc::OperationReason reason;
    // The expected switch value after a request to turn it off. Only the deferred row ends at
    // false; applied and rejected leave it at true.
    bool ai_enabled_after;
  };
  const Case cases[] = {
      {"applied", ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied, true},
      {"deferred for Work's storage", ipc::OperationOutcome::Deferred, ipc::OperationReason::StoreWorkPending, false},
      {"rejected", ipc::OperationOutcome::Rejected, ipc::OperationReason::InvalidInput, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The deferred row leaves the switch off, so it is turned on again before each row to give all
    // of them the same start.
    record->set_enabled("ai.enabled", true);
    invoke("main", "setting_set", setting("ai.enabled", "false"));
    ASSERT_TRUE(accepted(host.last())) << host.last()->json;
    const std::string token = shell.take_token();
    // Another operation's outcome leaves it pending.
    invoke("main", "setting_set", setting("appearance", "dark"));
    ASSERT_TRUE(accepted(host.last())) << host.last()->json;
    // The unrelated operation gets the same outcome and reason as the row under test, so the token
    // is the only thing that can tell the two reports apart.
    report(shell.take_token(), c.outcome, c.reason);
    invoke("main", "setting_set", setting("work.enabled", "false"));
    EXPECT_EQ(host.last(), ok(kRefused));
    report(token, c.outcome, c.reason);
    EXPECT_EQ(record->ai_enabled(), c.ai_enabled_after);
    // The change named only ai.enabled, so the other switch must stay as it was.
    EXPECT_TRUE(record->work_enabled());
    // Settled: the next change is taken, and its own outcome clears it in turn.
    invoke("main", "setting_set", setting("work.enabled", "true"));
    ASSERT_TRUE(accepted(host.last())) << host.last()->json;
    // Settles the last change of the row, so the next row starts with nothing pending.
    report(shell.take_token(), ipc::OperationOutcome::Applied, ipc::OperationReason::MutationApplied);
  }
}

// The ticket for a change travels inside the message, so the message's lifetime decides how long
// the change stays in flight. The test covers the ways a change can end: a failed settlement, a
// successful one, a dropped message and a refused send.
TEST_F(SettingsCommands, TheScreenshotsSwitchTakesOneChangeAtATimeAndADroppedTicketReleasesIt) {
  const auto toggle = std::make_shared<app::work_page::WorkScreenshotsSwitch>(false);
  host.state().manage(toggle);
  invoke("main", "setting_set", setting("work.screenshots", "true"));
  ASSERT_TRUE(accepted(host.last())) << host.last()->json;
  // The change counts as pending from the moment it is submitted, before the shell has read the
  // message.
  EXPECT_TRUE(toggle->change_pending());
  // While the first change is in flight, the next is refused and nothing is queued.
  invoke("main", "setting_set", setting("work.screenshots", "false"));
  EXPECT_EQ(host.last(), ok(kRefused));
  ASSERT_EQ(shell.queued(), 1u);

  app::ShellMessage message = take_operation();
  EXPECT_EQ(message.kind(), app::kWorkScreenshotsKind);
  EXPECT_EQ(message.byte(app::kCommandFlagAt), 1);
  // Points into the message, which owns the ticket. Once message is assigned again below, this
  // pointer is stale and has to be fetched anew.
  const auto* ticket = message.attached<app::work_page::WorkScreenshotsTicket>(app::kScreenshotsTicketAt);
  ASSERT_NE(ticket, nullptr);
  EXPECT_TRUE(ticket->change().value);
  // The refused second change still moved the switch on, so the first can no longer settle: screenshots stay off
  // until a later change does.
  EXPECT_FALSE(toggle->settle_change(ticket->change(), [](bool) { return true; }));
  EXPECT_FALSE(toggle->value());
  // The ticket still exists inside the message at this point, so it is the failed settlement, not
  // the ticket's destruction, that ended the pending state.
  EXPECT_FALSE(toggle->change_pending());
  invoke("main", "setting_set", setting("work.screenshots", "true"));
  ASSERT_TRUE(accepted(host.last()));
  message = take_operation();
  ticket = message.attached<app::work_page::WorkScreenshotsTicket>(app::kScreenshotsTicketAt);
  ASSERT_NE(ticket, nullptr);
  // The callback is the same as in the failed attempt above and returns true both times. The
  // difference in result comes from the change itself, not from the callback.
  EXPECT_TRUE(toggle->settle_change(ticket->change(), [](bool) { return true; }));
  EXPECT_TRUE(toggle->value());
  invoke("main", "setting_set", setting("work.screenshots", "false"));
  EXPECT_TRUE(accepted(host.last()));
  // That message dropped unapplied (a shell that ends, a queue cleared) releases its change.
  static_cast<void>(take_operation());
  // The message returned by take_operation was a temporary, so it and its ticket were destroyed at
  // the end of the previous statement.
  EXPECT_FALSE(toggle->change_pending());

  // A submission the mailbox refuses drops the ticket with the message: the following change is admitted again
  // once the mailbox takes messages.
  app::close_shell_mailbox(*shell.state);
  invoke("main", "setting_set", setting("work.screenshots", "false"));
  EXPECT_EQ(host.last(), ok(kRefused));
  EXPECT_FALSE(toggle->change_pending());
  // The last settled value was true, and neither later request for false was settled, yet the
  // switch must read false by now. Turning screenshots off does not wait for a settlement.
  EXPECT_FALSE(toggle->value());
}

// The extra text is pasted in before the closing brace as raw JSON, so it must begin with a comma,
// as in ,"decision":"allow". Left out, it gives a body with only origin and kind.
std::string permission(std::string_view origin, std::string_view kind, std::string extra = {}) {
  return R"({"origin":)" + json_text(origin) + R"(,"kind":)" + json_text(kind) + extra + "}";
}

// The origin must already be in its canonical spelling: a capital letter in the host, a trailing
// slash or the default port 443 leads to refusal, while the non-default 8080 is kept. For
// app_links a scheme is required and must be lowercase and not https; for camera even an empty
// scheme is refused, though popups accepts an explicit null.
TEST_F(SettingsCommands, ASitePermissionNeedsACanonicalOriginAndTheSchemeOnlyAppLinksTake) {
  struct Case {
    std::string body;
    // The exact record the shell should receive; an empty optional means the row expects a
    // refusal.
    std::optional<app::SitePermissionChange> queued;
  };
  using Kind = ipc::SitePermissionKindView;
  using Decision = ipc::SitePermissionDecisionView;
  const Case cases[] = {
      {permission("https://example.org", "camera", R"(,"decision":"allow")"),
       app::SitePermissionChange{"https://example.org", Kind::Camera, Decision::Allow, std::nullopt}},
      {permission("http://example.org:8080", "popups", R"(,"decision":"block","scheme":null)"),
       app::SitePermissionChange{"http://example.org:8080", Kind::Popups, Decision::Block, std::nullopt}},
      // A null or missing decision forgets the saved one.
      {permission("https://example.org", "geolocation", R"(,"decision":null)"),
       app::SitePermissionChange{"https://example.org", Kind::Geolocation, std::nullopt, std::nullopt}},
      {permission("https://example.org", "app_links", R"(,"decision":"allow","scheme":"zoommtg")"),
       app::SitePermissionChange{"https://example.org", Kind::AppLinks, Decision::Allow, "zoommtg"}},
      {permission("https://example.org", "camera", R"(,"scheme":"")"), std::nullopt},
      {permission("https://example.org", "camera", R"(,"scheme":"zoommtg")"), std::nullopt},
      {permission("https://example.org", "app_links", R"(,"decision":"allow")"), std::nullopt},
      {permission("https://example.org", "app_links", R"(,"scheme":"https")"), std::nullopt},
      {permission("https://example.org", "app_links", R"(,"scheme":"Zoommtg")"), std::nullopt},
      {permission("https://Example.org", "camera"), std::nullopt},
      {permission("https://example.org/", "camera"), std::nullopt},
      {permission("https://example.org:443", "camera"), std::nullopt},
      {permission("file:///etc", "camera"), std::nullopt},
      {permission("", "camera"), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const auto queued = operation_or_refusal("site_permission_set", c.body, c.queued.has_value());
    if (!queued) continue;
    const app::ShellMessage& message = *queued;
    EXPECT_EQ(message.kind(), app::preference_kind::kSitePermissionDecision);
    const auto* change = message.attached<app::SitePermissionChange>(app::kPreferenceRecordAt);
    ASSERT_NE(change, nullptr);
    EXPECT_EQ(*change, *c.queued);
  }
}

// The decision is fixed to always_deny, so the tests vary only the three ids. The request id is
// passed as text because its spelling is one of the things checked.
std::string respond(std::string_view profile, std::string_view item, std::string_view request) {
  return R"({"profileId":)" + json_text(profile) + R"(,"itemId":)" + json_text(item) + R"(,"requestId":)" +
         json_text(request) + R"(,"decision":"always_deny"})";
}

TEST_F(SettingsCommands, APagePermissionAnswerNamesCanonicalIdsAndANonZeroRequest) {
  invoke("main", "page_permission_respond", respond(kProfile, kItem, "000000000000000a"));
  ASSERT_TRUE(accepted(host.last())) << host.last()->json;
  const app::ShellMessage message = take_operation();
  EXPECT_EQ(message.kind(), app::preference_kind::kPagePermissionAnswer);
  const auto* answer = message.attached<app::PagePermissionAnswer>(app::kPreferenceRecordAt);
  ASSERT_NE(answer, nullptr);
  // The request text "000000000000000a" is read as hexadecimal, which gives the 10 expected here.
  EXPECT_EQ(*answer, (app::PagePermissionAnswer{core::ids::ProfileId(*core::parse_canonical_ulid(kProfile)),
                                               core::ids::ItemId(*core::parse_canonical_ulid(kItem)), 10,
                                               ipc::desktop::PagePermissionPromptDecisionInput::AlwaysDeny}));

  // The same id as kProfile in lowercase. The store button test shows that a lenient parse takes
  // such a spelling; here the text must also match its canonical form, so it is refused.
  const std::string lower_profile = "01hzx3k5q8m4n7p2r9s6t1v0wy";
  // A request id must be sixteen lowercase hexadecimal digits and not zero. The rows break this
  // with zero, a capital A, a missing digit, and a 0x prefix that keeps the length right but adds
  // an x. The shortened item id has 25 characters instead of 26.
  const std::string refused[] = {
      respond(kProfile, kItem, "0000000000000000"),
      respond(kProfile, kItem, "000000000000000A"),
      respond(kProfile, kItem, "00000000000000a"),
      respond(kProfile, kItem, "0x0000000000000a"),
      respond(lower_profile, kItem, "000000000000000a"),
      respond(kProfile, "01HZX3K5Q8M4N7P2R9S6T1V0W", "000000000000000a"),
      // Above 128 bits: it does not write back to itself.
      respond("81HZX3K5Q8M4N7P2R9S6T1V0WY", kItem, "000000000000000a"),
  };
  for (const std::string& body : refused) {
    SCOPED_TRACE(body);
    invoke("main", "page_permission_respond", body);
    EXPECT_EQ(host.last(), ok(kRefused));
    EXPECT_EQ(shell.queued(), 0u);
  }
}

TEST_F(SettingsCommands, TheCardHostIsPostedDirectlyAndAnswersNull) {
  // The panel gets the same null as the main window, so the answer cannot show whether anything
  // was sent. Only the empty mailbox tells the two apart.
  invoke("panel", "page_permission_card_host", R"({"available":true})");
  EXPECT_EQ(host.last(), ok("null"));
  EXPECT_EQ(shell.queued(), 0u);
  for (const bool available : {true, false}) {
    invoke("main", "page_permission_card_host", std::string(R"({"available":)") + (available ? "true" : "false") + "}");
    EXPECT_EQ(host.last(), ok("null"));
    Taken taken = take();
    EXPECT_FALSE(taken.operation);
    EXPECT_EQ(taken.message.kind(), app::shell_kind::kCardHost);
    EXPECT_EQ(taken.message.byte(8), available ? 1 : 0);
  }
  // A mailbox that refuses it changes nothing in the answer.
  app::close_shell_mailbox(*shell.state);
  invoke("main", "page_permission_card_host", R"({"available":true})");
  EXPECT_EQ(host.last(), ok("null"));
}

// Both edges are tested from either side: 5 and 180 minutes pass while 4 and 181 do not, and a
// site of 253 characters passes while 254 or none does not. The controls without fields, stop and
// skip, have nothing to limit.
TEST_F(SettingsCommands, FocusControlsAreQueuedOnlyWithinTheirBounds) {
  namespace fc = ipc::time::focus_control;
  struct Case {
    std::string control;
    std::optional<ipc::time::FocusControl> queued;
  };
  const Case cases[] = {
      {R"({"kind":"start","minutes":5,"breaks":true})", fc::Start{5, true}},
      {R"({"kind":"start","minutes":180,"breaks":false})", fc::Start{180, false}},
      {R"({"kind":"start","minutes":4,"breaks":true})", std::nullopt},
      {R"({"kind":"start","minutes":181,"breaks":true})", std::nullopt},
      {R"({"kind":"stop"})", fc::Stop{}},
      {R"({"kind":"skip"})", fc::Skip{}},
      {R"({"kind":"allow","site":")" + std::string(253, 'a') + "\"}", fc::Allow{std::string(253, 'a')}},
      {R"({"kind":"allow","site":")" + std::string(254, 'a') + "\"}", std::nullopt},
      {R"({"kind":"allow","site":""})", std::nullopt},
  };
  for (const Case& c : cases) {
    // Shortens the trace, since the rows for allow hold a site of more than 250 characters.
    SCOPED_TRACE(c.control.substr(0, 60));
    const auto queued = operation_or_refusal("focus_control", R"({"control":)" + c.control + "}", c.queued.has_value());
    if (!queued) continue;
    const app::ShellMessage& message = *queued;
    EXPECT_EQ(message.kind(), app::preference_kind::kFocusControl);
    const auto* control = message.attached<ipc::time::FocusControl>(app::kPreferenceRecordAt);
    ASSERT_NE(control, nullptr);
    EXPECT_EQ(*control, *c.queued);
  }
}

// Builds a list of count origins, each made of the letter o repeated. These are not shaped like
// real origins, and the rows within the limits are still posted, so the tests depend on number and
// length alone.
std::string probe(std::string_view profile, std::size_t count, std::size_t bytes) {
  std::string body = R"({"expectedProfile":)" + json_text(profile) + R"(,"origins":[)";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) body += ',';
    body += json_text(std::string(bytes, 'o'));
  }
  return body + "]}";
}

// The limits come from the command's own constants, so the rows follow if those change. The
// largest list with the longest entries passes, as does an empty list, while one entry or one byte
// too many is refused.
TEST_F(SettingsCommands, AFaviconProbeIsPostedWithoutATokenWithinItsBounds) {
  struct Case {
    std::string body;
    std::size_t origins;  // when posted
    bool posted;
  };
  const Case cases[] = {
      {probe(kProfile, kMaxFaviconProbeOrigins, kMaxFaviconProbeOriginBytes), kMaxFaviconProbeOrigins, true},
      {probe(kProfile, 0, 0), 0, true},
      {probe(kProfile, kMaxFaviconProbeOrigins + 1, 8), 0, false},
      {probe(kProfile, 2, kMaxFaviconProbeOriginBytes + 1), 0, false},
      {probe("01hzx3k5q8m4n7p2r9s6t1v0wy", 1, 8), 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 80));
    const auto posted = posted_or_refusal("favicon_probe", c.body, c.posted);
    if (!posted) continue;
    const app::ShellMessage& message = *posted;
    EXPECT_EQ(message.kind(), app::shell_kind::kFaviconProbe);
    // The message carries the profile as sixteen raw bytes, so they are turned back into a ULID
    // before the comparison.
    EXPECT_EQ(app::ulid_of_timer_key(message.bytes16(app::kCommandProfileAt)),
              *core::parse_canonical_ulid(kProfile));
    const auto* origins = message.attached<std::vector<std::string>>(app::kUrlListAt);
    ASSERT_NE(origins, nullptr);
    EXPECT_EQ(origins->size(), c.origins);
  }
  // A closed mailbox gives the same "false" as a body outside the limits, so the page cannot tell
  // these two causes apart.
  app::close_shell_mailbox(*shell.state);
  invoke("main", "favicon_probe", probe(kProfile, 1, 8));
  EXPECT_EQ(host.last(), ok("false"));
}

// Both arguments are finished JSON objects and are inserted without quotes, unlike the text fields
// in the other helpers.
std::string site_change(std::string context, std::string action) {
  return R"({"context":)" + context + R"(,"action":)" + action + "}";
}
// Takes lengths instead of texts, because the tests that use it care only about how long each
// field is. The tab is fixed.
std::string blocker_context(std::size_t profile, std::size_t site, std::size_t revision) {
  return R"({"profile":")" + std::string(profile, 'p') + R"(","tab":"t","site":")" + std::string(site, 's') +
         R"(","revision":")" + std::string(revision, 'r') + "\"}";
}

// The accepted rows use a context at its longest, with 64 for the profile and 253 for the site; 65
// and 254 are refused. An id of 16 passes while 15 and 17 do not. A selection of 64 passes and 63
// does not, and a revision of 15 is too short. Each refused row has a single wrong length, so that
// length must be the cause.
TEST_F(SettingsCommands, ABlockerSiteChangeKeepsItsLengthRules) {
  const std::string context = blocker_context(64, 253, 16);
  const std::string id16(16, 'i');
  struct Case {
    std::string body;
    bool queued;
  };
  const Case cases[] = {
      {site_change(context, R"({"kind":"retry"})"), true},
      {site_change(context, R"({"kind":"pause","paused":true})"), true},
      {site_change(context, R"({"kind":"set_hide_enabled","id":")" + id16 + R"(","enabled":false})"), true},
      {site_change(context, R"({"kind":"remove_hide","id":")" + id16 + "\"}"), true},
      {site_change(context, R"({"kind":"save_selection","session":")" + id16 + R"(","selection":")" +
                                std::string(64, 'x') + "\"}"),
       true},
      {site_change(context, R"({"kind":"set_hide_enabled","id":")" + std::string(15, 'i') + R"(","enabled":true})"),
       false},
      {site_change(context, R"({"kind":"remove_hide","id":")" + std::string(17, 'i') + "\"}"), false},
      {site_change(context, R"({"kind":"save_selection","session":")" + id16 + R"(","selection":")" +
                                std::string(63, 'x') + "\"}"),
       false},
      {site_change(blocker_context(65, 1, 16), R"({"kind":"retry"})"), false},
      {site_change(blocker_context(1, 254, 16), R"({"kind":"retry"})"), false},
      {site_change(blocker_context(1, 1, 15), R"({"kind":"retry"})"), false},
  };
  for (const Case& c : cases) {
    // Shows both ends of the body, because the action that sets the row apart comes last. The
    // subtraction needs a body of at least 60 characters; with a shorter one it would wrap around
    // and substr would throw.
    SCOPED_TRACE(c.body.substr(0, 40) + "..." + c.body.substr(c.body.size() - 60));
    const auto queued = operation_or_refusal("blocker_site_change", c.body, c.queued);
    if (!queued) continue;
    const app::ShellMessage& message = *queued;
    EXPECT_EQ(message.kind(), app::preference_kind::kBlockerSiteChange);
    // The context travels as a shared pointer to a constant object, and the action sits in a slot
    // of its own. The next check covers both a missing attachment and an empty pointer inside it.
    const auto* held = message.attached<std::shared_ptr<const ipc::BlockerSiteContext>>(app::kPreferenceRecordAt);
    ASSERT_TRUE(held && *held);
    // All accepted rows share the context built at the top of the test, so a single expected site
    // of 253 characters fits each of them.
    EXPECT_EQ((*held)->site, std::string(253, 's'));
    EXPECT_NE(message.attached<ipc::BlockerSiteAction>(app::kBlockerSiteActionAt), nullptr);
  }
}

TEST_F(SettingsCommands, TheBlockerSwitchRetryAndRefreshQueueTheirKinds) {
  invoke("main", "blocker_set_enabled", R"({"enabled":true})");
  EXPECT_TRUE(accepted(host.last()));
  app::ShellMessage enabled = take_operation();
  EXPECT_EQ(enabled.kind(), app::preference_kind::kBlockerEnabled);
  EXPECT_EQ(enabled.byte(app::kCommandFlagAt), 1);

  invoke("main", "blocker_retry", R"({"failedGeneration":"00000000000000ff"})");
  EXPECT_TRUE(accepted(host.last()));
  app::ShellMessage retry = take_operation();
  EXPECT_EQ(retry.kind(), app::kBlockerRetryKind);
  // The generation is sent as sixteen hexadecimal digits and arrives as a number:
  // "00000000000000ff" becomes 255.
  EXPECT_EQ(retry.word(app::kBlockerRetryTicketAt), 255u);
  // In order: zero, capital digits, too few digits and one digit too many. Both "ff" and the
  // accepted text stand for 255, so the width of the text matters as well as its value.
  for (const std::string_view generation : {"0000000000000000", "00000000000000FF", "ff", "00000000000000fff"}) {
    invoke("main", "blocker_retry", R"({"failedGeneration":)" + json_text(generation) + "}");
    EXPECT_EQ(host.last(), ok(kRefused)) << generation;
  }
  EXPECT_EQ(shell.queued(), 0u);

  invoke("main", "blocker_refresh_sources", "{}");
  EXPECT_TRUE(accepted(host.last()));
  EXPECT_EQ(take_operation().kind(), app::preference_kind::kBlockerRefreshSources);
  // The same body was accepted from the main window just before, so the label alone causes this
  // refusal.
  invoke("panel", "blocker_refresh_sources", "{}");
  EXPECT_EQ(host.last(), ok(kRefused));
}

// The state is fixed to adding, which the test expects back as the Adding value. The label must
// not need JSON escaping.
std::string store_button(std::string_view tab, std::string_view extension, std::string_view label) {
  return R"({"tabId":)" + json_text(tab) + R"(,"extensionId":)" + json_text(extension) +
         R"(,"state":"adding","label":)" + json_text(label) + "}";
}

// The label limit counts characters, not bytes: 200 two-byte letters make 400 bytes and pass,
// while 201 plain letters are refused. The extension id must have exactly the form of kExtension,
// so a final q or a missing letter fails.
TEST_F(SettingsCommands, TheStoreButtonIsPostedWithALabelOfOneToTwoHundredCharacters) {
  std::string two_byte;
  // Each pair of bytes is one character in UTF-8, an e with an acute accent.
  for (int i = 0; i < 200; ++i) two_byte += "\xC3\xA9";
  struct Case {
    std::string body;
    bool posted;
  };
  const Case cases[] = {
      {store_button(kItem, kExtension, "Add to Nomvel"), true},
      {store_button(kItem, kExtension, two_byte), true},
      // The tab is decoded without the encode-back check.
      {store_button("01hzx3k5q8m4n7p2r9s6t1v0wz", kExtension, "Add"), true},
      {store_button(kItem, kExtension, std::string(201, 'a')), false},
      {store_button(kItem, kExtension, two_byte + "a"), false},
      {store_button(kItem, kExtension, ""), false},
      {store_button(kItem, "abcdefghijklmnopabcdefghijklmnoq", "Add"), false},
      {store_button(kItem, "abcdefghijklmnopabcdefghijklmno", "Add"), false},
      {store_button("01HZX3K5Q8M4N7P2R9S6T1V0W", kExtension, "Add"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body.substr(0, 120));
    const auto posted = posted_or_refusal("web_extension_store_button", c.body, c.posted);
    if (!posted) continue;
    const app::ShellMessage& message = *posted;
    EXPECT_EQ(message.kind(), app::preference_kind::kStoreButton);
    const auto* report = message.attached<app::StoreButtonReport>(app::kPreferenceRecordAt);
    ASSERT_NE(report, nullptr);
    // One expected value serves all posted rows, because the lowercase spelling of the tab decodes
    // to the same id as kItem.
    EXPECT_EQ(report->tab, *core::parse_lenient_ulid(kItem));
    EXPECT_EQ(report->extension_id, kExtension);
    EXPECT_EQ(report->state, ipc::desktop::webext::WebExtensionStoreButtonState::Adding);
  }
  invoke("panel", "web_extension_store_button", store_button(kItem, kExtension, "Add"));
  EXPECT_EQ(host.last(), ok("false"));
}

// Splits the commands by how they react to the shutdown flag. Each gated command keeps its usual
// form of refusal, whether the refused object, null or false, so the page sees no special answer
// for shutdown.
TEST_F(SettingsCommands, OnceShutdownBeginsTheGatedCommandsRefuseAndTheBlockerOnesStillQueue) {
  // Without a switch the screenshots key would be refused anyway. With one installed, the refusal
  // below has to come from the shutdown flag.
  host.state().manage(std::make_shared<app::work_page::WorkScreenshotsSwitch>(false));
  coordinator->shutdown_begun.store(true);
  struct Case {
    std::string_view command;
    std::string body;
    std::string answer;  // when refused
  };
  const Case gated[] = {
      {"setting_set", setting("ui.theme", "nord"), kRefused},
      {"setting_set", setting("work.screenshots", "true"), kRefused},
      {"site_permission_set", permission("https://example.org", "camera"), kRefused},
      {"page_permission_respond", respond(kProfile, kItem, "000000000000000a"), kRefused},
      {"page_permission_card_host", R"({"available":true})", "null"},
      {"focus_control", R"({"control":{"kind":"stop"}})", kRefused},
      {"favicon_probe", probe(kProfile, 1, 8), "false"},
  };
  for (const Case& c : gated) {
    SCOPED_TRACE(c.command);
    invoke("main", c.command, c.body);
    EXPECT_EQ(host.last(), ok(c.answer));
    EXPECT_EQ(shell.queued(), 0u);
  }
  // The answer field stays empty in these rows because the loop below checks only that the command
  // was accepted.
  const Case open[] = {
      {"blocker_set_enabled", R"({"enabled":false})", {}},
      {"blocker_site_change", site_change(blocker_context(1, 1, 16), R"({"kind":"retry"})"), {}},
      {"blocker_retry", R"({"failedGeneration":"0000000000000001"})", {}},
      {"blocker_refresh_sources", "{}", {}},
  };
  for (const Case& c : open) {
    SCOPED_TRACE(c.command);
    invoke("main", c.command, c.body);
    EXPECT_TRUE(accepted(host.last())) << host.last()->json;
    // Empties the mailbox after each command, so the next take sees the message of its own row.
    static_cast<void>(take_operation());
  }
  // Stands outside the loop because this command posts without a token and answers a bare true,
  // which accepted would not recognise.
  invoke("main", "web_extension_store_button", store_button(kItem, kExtension, "Add"));
  EXPECT_EQ(host.last(), ok("true"));
}

// The calls come from the panel, a label that other tests see turned away even with valid
// arguments. An answer with ok false instead of the usual refusal therefore shows that decoding
// runs before the label check.
TEST_F(SettingsCommands, ArgumentsThatDoNotDecodeAnswerTheHostsFailureBeforeAnyCheck) {
  // Each body fails on shape or type, not on a limit: a missing value, an unknown name, or a
  // number where text belongs. Compare minutes: 4 decodes and is refused by the range rule in the
  // focus test, while -1 does not decode at all. The malformed ids in some rows are not the cause,
  // since elsewhere a bad id leads to an ordinary refusal.
  const std::pair<std::string_view, std::string> cases[] = {
      {"setting_set", R"({"key":"ui.theme"})"},
      {"site_permission_set", permission("https://example.org", "webcam")},
      {"page_permission_respond", R"({"profileId":"x","itemId":"y","requestId":"z","decision":"maybe"})"},
      {"focus_control", R"({"control":{"kind":"start","minutes":-1,"breaks":true}})"},
      {"favicon_probe", R"({"expectedProfile":"x","origins":[1]})"},
      {"blocker_site_change", site_change(blocker_context(1, 1, 16), R"({"kind":"explode"})")},
      {"web_extension_store_button", R"({"tabId":"x","extensionId":"y","state":"gone","label":"z"})"},
  };
  for (const auto& [command, body] : cases) {
    SCOPED_TRACE(command);
    invoke("panel", command, body);
    ASSERT_TRUE(host.last());
    EXPECT_FALSE(host.last()->ok) << host.last()->json;
    EXPECT_EQ(shell.queued(), 0u);
  }
}

}  // namespace settings_commands_test
