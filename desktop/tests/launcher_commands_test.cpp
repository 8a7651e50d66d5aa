/*
 * Drives the launcher's commands as the windows would call them and compares the JSON answers, the
 * stderr lines and the recorded side effects. A fixture registers its doubles in the host's
 * managed state, an invoke goes through the process command table, and the test then looks at what
 * the in-memory shortcuts, the recording store or the recording actions received. The derived
 * fixtures add a launcher session and an operation ledger, first with a fixed host window and
 * later with a real launcher window over callbacks. State is shared through those managed
 * pointers, so a test sets the store, the scope or the mailbox before the call that reads it.
 * Plain tests beside them check the validators for shortcuts, search contexts and search actions
 * at their bounds.
 */
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/desktop/launcher_window.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/invoke_host.hpp"

namespace launcher_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace nomvel::desktop::launcher_trigger;
using admission_stand_ins::count_lines_starting;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// The text must parse, because the result is dereferenced unchecked. The tests pass literals, the
// default shortcut or texts already accepted by the check.
platform::host::Accelerator combination(std::string_view text) { return *platform::host::parse_accelerator(text); }

// Runs the classification over a table in which neighbouring rows differ by one key or modifier,
// so that a moved boundary fails on a named row.
TEST(LauncherShortcut, TheClassificationKeepsSystemAndCommandKeysAndTakesTheRest) {
  struct Case {
    std::string text;
    // Doubles as the switch between the two branches of the loop: a value is the expected error,
    // an empty optional means the parsed combination is expected back.
    std::optional<Rejection> rejected;  // none: accepted
  };
  // Shift alone does not count as a modifier, so Shift+K is refused like K, while Alt+Shift+K
  // passes. Ctrl with F20 passes and with F21 counts as a command key. Ctrl+Alt+Delete belongs to
  // the system, yet the same keys with Shift are accepted. The last row pads the 10 characters of
  // Ctrl+Alt+K with 55 spaces to 65 and must be Invalid, although the unpadded text is accepted.
  const Case cases[] = {
      {"Shift+K", Rejection::NeedsModifier},
      {"K", Rejection::NeedsModifier},
      {"Alt+F4", Rejection::System},
      {"Alt+Space", Rejection::System},
      {"Alt+Tab", Rejection::System},
      {"Ctrl+Alt+Delete", Rejection::System},
      {"Ctrl+Shift+Escape", Rejection::System},
      {"Super+L", Rejection::System},
      {"Super+Alt+F5", Rejection::System},
      {"Ctrl+K", Rejection::AppCommand},
      {"Ctrl+Shift+K", Rejection::AppCommand},
      {"CmdOrCtrl+1", Rejection::AppCommand},
      {"Ctrl+F21", Rejection::AppCommand},
      {"Ctrl+F5", std::nullopt},
      {"Ctrl+F20", std::nullopt},
      {"Ctrl+Shift+Space", std::nullopt},
      {"CmdOrCtrl+Shift+Space", std::nullopt},
      {"Ctrl+ArrowUp", std::nullopt},
      {"Alt+Shift+K", std::nullopt},
      {"Ctrl+Alt+K", std::nullopt},
      {"Ctrl+Alt+Shift+Delete", std::nullopt},
      {"Alt+K", std::nullopt},
      {"", Rejection::Invalid},
      {"Ctrl+", Rejection::Invalid},
      {"Ctrl+Ctrl+K", Rejection::Invalid},
      {"Ctrl+Hyper+K", Rejection::Invalid},
      {"Ctrl+Alt+K" + std::string(65 - 10, ' '), Rejection::Invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto checked = check_launcher_shortcut(c.text);
    if (c.rejected) {
      // Stops the test if the text was accepted, since the next line reads an error that would not
      // be there.
      ASSERT_FALSE(checked);
      EXPECT_EQ(checked.error(), *c.rejected);
    } else {
      ASSERT_TRUE(checked);
      // An accepted text comes back as the parsed accelerator, so the comparison is by combination
      // and not by spelling.
      EXPECT_EQ(*checked, combination(c.text));
    }
  }
}

// The settings the commands wrote, in order, over the ones saved before.
class RecordingStore final : public app::AppStorePort {
 public:
  // Answers from the saved map alone. A value written during the test goes to the other list and
  // is not read back, so what a later command reports cannot have come from this store. The
  // transparent comparator lets the view be looked up without building a string.
  std::optional<std::string> read_application_setting(std::string_view key) override {
    const auto found = saved.find(key);
    return found == saved.end() ? std::nullopt : std::optional<std::string>(found->second);
  }
  bool write_application_setting(std::string_view key, std::string_view value) override {
    // Builds owned strings from both views, so the record stays valid after the caller's buffers
    // are gone.
    writes.emplace_back(key, value);
    return true;
  }
  std::map<std::string, std::string, std::less<>> saved;
  std::vector<std::pair<std::string, std::string>> writes;
};

// The program's dispatch table in a real host; the trigger state over in-memory shortcuts where one program holds
// Ctrl+Alt+K already.
class LauncherCommands : public ::testing::Test {
 protected:
  // The body runs after the member initialisers, so the host, the policy and the store all exist
  // here. No trigger state is managed yet, which lets a test observe the commands without one.
  LauncherCommands() {
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    // Names window 2 in the set. The search shortcut test relies on this: browser-2 gets the list
    // there and browser-7 gets an empty one.
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::static_pointer_cast<app::AppStorePort>(store));
  }
  // Kept apart from the constructor because installing reads the store: a test that wants saved
  // settings must fill them in before calling this. A failed assertion in here returns from this
  // helper only, and the calling test goes on.
  void install_trigger() {
    // The callback counts presses, which lets a test prove that a held combination still reaches
    // the trigger and is not merely listed as registered.
    trigger = std::make_shared<launcher_trigger::LauncherTriggerState>(shortcuts, [this] { ++presses; });
    host.state().manage(trigger);
    ASSERT_TRUE(install_launcher_trigger(*trigger, store.get(), std::nullopt));
  }
  // The answer and the lines written while it was made.
  std::pair<InvokeAnswer, std::string> invoke(std::string_view label, std::string_view command, std::string body) {
    ::testing::internal::CaptureStderr();
    // The answer is read straight after this call, so the command has to resolve before invoke
    // returns.
    host.invoke(label, command, json_body(std::move(body)));
    // Ends the capture before the checks below. GoogleTest allows one stderr capture at a time, so
    // a test must not call this helper, or answer, while it is capturing by itself.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(host.last());
    // Falls back to a default answer when none came, so that the failure is reported by the
    // expectation above instead of by reading an empty optional.
    return {host.last().value_or(InvokeAnswer{}), std::move(log)};
  }
  // For calls expected to resolve. Refusals in these tests mostly resolve too, with null, false or
  // an empty list, so a passing check here does not mean that the caller was admitted. A command
  // that fails to read its arguments has to go through invoke instead.
  std::string answer(std::string_view label, std::string_view command, std::string body = "{}") {
    const auto [reply, log] = invoke(label, command, std::move(body));
    EXPECT_TRUE(reply.ok) << reply.json;
    return reply.json;
  }

  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  // Ctrl+Alt+K passes the classification but is taken here, which makes it the combination for
  // testing a refusal that comes from registration and not from the check.
  std::shared_ptr<platform::host::InMemoryGlobalShortcuts> shortcuts =
      std::make_shared<platform::host::InMemoryGlobalShortcuts>(
          std::vector<platform::host::Accelerator>{combination("Ctrl+Alt+K")});
  std::shared_ptr<launcher_trigger::LauncherTriggerState> trigger;
  int presses = 0;
  // The lambda captures nothing, so a command can reach this fixture's doubles only through the
  // managed state that travels in the invoke's context.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

// Builds the expected answer as exact text, so the order of the fields matters. The shortcut is
// inserted unescaped and must hold no quote or backslash. The default shortcut and the three fixed
// flags are the same in each comparison that uses this.
std::string trigger_json(std::string_view shortcut, bool registered, std::string_view double_tap = "off") {
  return R"({"shortcut":")" + std::string(shortcut) + R"(","default_shortcut":"CmdOrCtrl+Shift+Space","registered":)" +
         (registered ? "true" : "false") + R"(,"editable":true,"double_tap":")" + std::string(double_tap) +
         R"(","double_tap_supported":false,"accessibility":false})";
}

// What start-up makes of the saved settings: the shortcut shown, the combination held, the double tap.
TEST_F(LauncherCommands, StartUpHoldsTheSavedShortcutOrTheDefaultsKeyAndReadsTheDoubleTap) {
  struct Case {
    const char* what;
    std::map<std::string, std::string, std::less<>> saved;
    // The keymap's binding, used when no shortcut is saved. The row with both a saved shortcut and
    // Ctrl+F5 shows that the saved one wins.
    std::optional<std::string_view> fallback;
    std::string shown;
    std::string held;  // empty: nothing held
    std::string_view double_tap;
  };
  const std::string fresh(kDefaultLauncherShortcut);
  // What is shown and what is held differ in two rows. The saved text "Ctrl+" does not parse, so
  // it is shown as saved while the default combination is held. Ctrl+Alt+K parses but is taken, so
  // it is shown and nothing is held; no fallback is tried for it. The double tap is matched by
  // case, so "Option" reads as off.
  const Case cases[] = {
      {"fresh settings", {}, std::nullopt, fresh, fresh, "off"},
      {"a saved shortcut", {{"launcher.shortcut", "Alt+Shift+K"}}, "Ctrl+F5", "Alt+Shift+K", "Alt+Shift+K", "off"},
      {"one that does not parse", {{"launcher.shortcut", "Ctrl+"}}, std::nullopt, "Ctrl+", fresh, "off"},
      {"an empty one counts as absent", {{"launcher.shortcut", ""}}, std::nullopt, fresh, fresh, "off"},
      {"absent: the keymap's binding", {}, "Ctrl+F5", "Ctrl+F5", "Ctrl+F5", "off"},
      {"held by another program", {{"launcher.shortcut", "Ctrl+Alt+K"}}, std::nullopt, "Ctrl+Alt+K", "", "off"},
      {"the double tap as written", {{"launcher.double-tap", "option"}}, std::nullopt, fresh, fresh, "option"},
      {"the double tap in another case", {{"launcher.double-tap", "Option"}}, std::nullopt, fresh, fresh, "off"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    store->saved = c.saved;
    // Each row gets its own shortcuts and trigger state. With shared ones the hot key from the row
    // before would still be held, and installing over a held key changes nothing.
    shortcuts = std::make_shared<platform::host::InMemoryGlobalShortcuts>(
        std::vector<platform::host::Accelerator>{combination("Ctrl+Alt+K")});
    launcher_trigger::LauncherTriggerState state(shortcuts, [] {});
    ::testing::internal::CaptureStderr();
    // The return value reports whether a combination is held, not whether the saved text was
    // usable: the row with "Ctrl+" still returns true through the default.
    EXPECT_EQ(install_launcher_trigger(state, store.get(), c.fallback), !c.held.empty());
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(json::write(state.read()), trigger_json(c.shown, !c.held.empty(), c.double_tap));
    const std::vector<platform::host::Accelerator> held =
        c.held.empty() ? std::vector<platform::host::Accelerator>{} : std::vector{combination(c.held)};
    EXPECT_EQ(shortcuts->registered(), held);
    // Only the row whose combination is taken logs the line. Falling back from a text that does
    // not parse stays silent.
    EXPECT_EQ(count_lines_starting(log, kLauncherShortcutUnavailable), c.held.empty() ? 1u : 0u) << log;
    // Installing again while a hot key is held changes nothing.
    if (!c.held.empty()) {
      // Both arguments differ from what is installed, and the call still reports success, because
      // a key is held.
      EXPECT_TRUE(state.install("Ctrl+F6", DoubleTap::Command));
      EXPECT_EQ(shortcuts->registered(), held);
    }
  }
  // Start-up reads the settings and writes none, so a text that does not parse stays in the store
  // as the user left it.
  EXPECT_TRUE(store->writes.empty());
  // Without a store both settings read as absent.
  auto bare = std::make_shared<launcher_trigger::LauncherTriggerState>(
      std::make_shared<platform::host::InMemoryGlobalShortcuts>(), [] {});
  EXPECT_TRUE(install_launcher_trigger(*bare, nullptr, std::nullopt));
  // Only the registered flag is set by hand, so this also pins that the type's default values
  // describe fresh settings.
  LauncherTrigger expected;
  expected.registered = true;
  EXPECT_EQ(bare->read(), expected);
}

// A saved text that does not parse: recording and stopping gives back the default's key the trigger held.
TEST_F(LauncherCommands, StoppingARecordingKeepsTheHeldKeyWhenTheSavedTextDoesNotParse) {
  // Must come before the install, which reads the store once to decide what to hold.
  store->saved = {{"launcher.shortcut", "Ctrl+"}};
  install_trigger();
  // This is the combination held in place of the saved text, and so the one that has to return
  // when the recording stops.
  const auto fallback = std::vector{combination(std::string(kDefaultLauncherShortcut))};
  ASSERT_EQ(shortcuts->registered(), fallback);
  answer("main", "launcher_record_shortcut", R"({"active":true})");
  EXPECT_TRUE(shortcuts->registered().empty());
  answer("main", "launcher_record_shortcut", R"({"active":false})");
  EXPECT_EQ(shortcuts->registered(), fallback);
  // The answer goes on showing the saved text and calls it registered, although the key behind it
  // is the default's.
  EXPECT_EQ(answer("main", "launcher_trigger"), trigger_json("Ctrl+", true));
  // Presses the restored key to check that its callback survived being released and registered
  // again.
  EXPECT_TRUE(shortcuts->press(fallback.front()));
  EXPECT_EQ(presses, 1);
}

// Follows one trigger through two refusals and one success, so the state left by each refusal is
// the starting point of the next step.
TEST_F(LauncherCommands, ATakenCombinationKeepsTheOldShortcutAndAFreeOneIsAppliedAndStored) {
  install_trigger();
  EXPECT_EQ(answer("main", "launcher_trigger"), trigger_json(kDefaultLauncherShortcut, true));

  // Passes the classification and fails at registration. The answer carries the unchanged trigger,
  // so the caller can redraw without asking again, and the failure leaves one line on stderr.
  const auto [taken, taken_log] = invoke("main", "launcher_set_shortcut", R"({"accelerator":"Ctrl+Alt+K"})");
  EXPECT_EQ(taken.json, R"({"type":"rejected","reason":"unavailable","trigger":)" +
                            trigger_json(kDefaultLauncherShortcut, true) + "}");
  EXPECT_EQ(count_lines_starting(taken_log, kLauncherShortcutUnavailable), 1u) << taken_log;
  // The old combination must still be held after the refusal; otherwise a failed change would
  // leave the user with no shortcut at all.
  EXPECT_EQ(shortcuts->registered(), std::vector{combination(std::string(kDefaultLauncherShortcut))});
  EXPECT_TRUE(store->writes.empty());

  // Refused by the classification before any registration is tried, hence a reason of its own and
  // an empty log.
  const auto [refused, refused_log] = invoke("main", "launcher_set_shortcut", R"({"accelerator":"Shift+K"})");
  EXPECT_EQ(refused.json, R"({"type":"rejected","reason":"needs_modifier","trigger":)" +
                              trigger_json(kDefaultLauncherShortcut, true) + "}");
  EXPECT_EQ(refused_log, "");

  // The text is shown and stored as it was given, in lower case, while the registered combination
  // equals the one parsed from Alt+Shift+K. Comparing texts where combinations are meant would
  // therefore fail.
  EXPECT_EQ(answer("main", "launcher_set_shortcut", R"({"accelerator":"alt+shift+k"})"),
            R"({"type":"applied","trigger":)" + trigger_json("alt+shift+k", true) + "}");
  EXPECT_EQ(shortcuts->registered(), std::vector{combination("Alt+Shift+K")});
  // Exactly one write for three attempts: neither refusal touched the store.
  EXPECT_EQ(store->writes, (std::vector<std::pair<std::string, std::string>>{{"launcher.shortcut", "alt+shift+k"}}));
  EXPECT_TRUE(shortcuts->press(combination("Alt+Shift+K")));
  EXPECT_EQ(presses, 1);
}

// Recording lifts the registration so that the keys can be typed into the settings page, and
// ending it must restore exactly one registration however often either call is repeated.
TEST_F(LauncherCommands, RecordingSuspendsTheShortcutOnceAndEndingItRegistersTheStoredOne) {
  install_trigger();
  const auto stored = combination(std::string(kDefaultLauncherShortcut));
  // The second round starts a recording that is already running. It must answer the same and stay
  // silent, with nothing left to release.
  for (int i = 0; i < 2; ++i) {
    const auto [reply, log] = invoke("main", "launcher_record_shortcut", R"({"active":true})");
    EXPECT_EQ(reply.json, "null");
    EXPECT_TRUE(shortcuts->registered().empty());
    EXPECT_EQ(log, "");
  }
  // While the recording runs the shortcuts hold nothing, yet the answer still says registered. The
  // suspension is not reported as a lost shortcut.
  EXPECT_EQ(answer("main", "launcher_trigger"), trigger_json(kDefaultLauncherShortcut, true));
  for (int i = 0; i < 2; ++i) {
    // Registering twice would be refused by the shortcuts as held already, with a line.
    const auto [reply, log] = invoke("main", "launcher_record_shortcut", R"({"active":false})");
    EXPECT_EQ(reply.json, "null");
    EXPECT_EQ(shortcuts->registered(), std::vector{stored});
    EXPECT_EQ(log, "");
  }

  // A refused change during recording ends it and brings the old shortcut back; so does a successful one.
  answer("main", "launcher_record_shortcut", R"({"active":true})");
  // The combination is taken, so the change fails, and the failure path has to undo the suspension
  // as well as keep the old shortcut.
  answer("main", "launcher_set_shortcut", R"({"accelerator":"Ctrl+Alt+K"})");
  EXPECT_EQ(shortcuts->registered(), std::vector{stored});
  answer("main", "launcher_record_shortcut", R"({"active":true})");
  answer("main", "launcher_set_shortcut", R"({"accelerator":"Ctrl+F5"})");
  EXPECT_EQ(shortcuts->registered(), std::vector{combination("Ctrl+F5")});
  // The successful change already ended the recording, so this call has nothing to restore. It
  // must not bring back the shortcut that was replaced.
  answer("main", "launcher_record_shortcut", R"({"active":false})");
  EXPECT_EQ(shortcuts->registered(), std::vector{combination("Ctrl+F5")});
  EXPECT_EQ(answer("main", "launcher_trigger"), trigger_json("Ctrl+F5", true));
}

// The first call runs before a trigger state exists: the setting is written, while the answer
// shows the defaults with the double tap off. After the install the same command also changes the
// state, and the answer shows the new mode.
TEST_F(LauncherCommands, TheDoubleTapIsStoredAsItsTextWithOrWithoutATriggerState) {
  EXPECT_EQ(answer("main", "launcher_set_double_tap", R"({"mode":"option"})"),
            trigger_json(kDefaultLauncherShortcut, false));
  install_trigger();
  EXPECT_EQ(answer("main", "launcher_set_double_tap", R"({"mode":"command"})"),
            trigger_json(kDefaultLauncherShortcut, true, "command"));
  // Both writes appear in order under the same key, which shows that storing does not depend on
  // the trigger state.
  EXPECT_EQ(store->writes, (std::vector<std::pair<std::string, std::string>>{{"launcher.double-tap", "option"},
                                                                              {"launcher.double-tap", "command"}}));
  // An unknown mode fails the command instead of resolving with a value, so this uses invoke, as
  // answer would count the failure as an error. No third write may follow.
  const auto [bad, log] = invoke("main", "launcher_set_double_tap", R"({"mode":"shift"})");
  EXPECT_FALSE(bad.ok);
  EXPECT_EQ(store->writes.size(), 2u);
}

// With no trigger state a valid combination has nowhere to be registered, so it is reported as
// unavailable and must not be stored. Recording still resolves with null.
TEST_F(LauncherCommands, WithoutATriggerStateNothingIsRegisteredAndAnAcceptedShortcutIsUnavailable) {
  EXPECT_EQ(answer("main", "launcher_trigger"), trigger_json(kDefaultLauncherShortcut, false));
  EXPECT_EQ(answer("main", "launcher_set_shortcut", R"({"accelerator":"Alt+Shift+K"})"),
            R"({"type":"rejected","reason":"unavailable","trigger":)" + trigger_json(kDefaultLauncherShortcut, false) +
                "}");
  EXPECT_EQ(answer("main", "launcher_record_shortcut", R"({"active":true})"), "null");
  EXPECT_TRUE(store->writes.empty());
}

// Calls each launcher setting command from the panel, which may not use them. A refusal resolves
// with null rather than failing, and leaves one line naming the command.
TEST_F(LauncherCommands, RefusedCallersGetTheEmptyAnswerAndChangeNothing) {
  install_trigger();
  struct Case {
    std::string_view command;
    std::string body;
    std::string_view empty;
  };
  const Case cases[] = {
      {"launcher_trigger", "{}", "null"},
      {"launcher_set_shortcut", R"({"accelerator":"Alt+Shift+K"})", "null"},
      {"launcher_record_shortcut", R"({"active":true})", "null"},
      {"launcher_set_double_tap", R"({"mode":"command"})", "null"},
      {"launcher_open_accessibility", "{}", "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.command);
    const auto [reply, log] = invoke("panel", c.command, c.body);
    EXPECT_TRUE(reply.ok);
    EXPECT_EQ(reply.json, c.empty);
    // The log line is what tells a refusal from a success here: recording and opening
    // accessibility answer null to an admitted caller too.
    EXPECT_EQ(count_lines_starting(log, "security: blocked " + std::string(c.command)), 1u) << log;
  }
  // The refused list included a new shortcut and the start of a recording. Either one would show
  // here as a changed or empty registration.
  EXPECT_EQ(shortcuts->registered(), std::vector{combination(std::string(kDefaultLauncherShortcut))});
  EXPECT_TRUE(store->writes.empty());
  EXPECT_EQ(answer("main", "launcher_trigger"), trigger_json(kDefaultLauncherShortcut, true));
  EXPECT_EQ(answer("main", "launcher_open_accessibility"), "null");
}

// Builds the expected list from the core table with the same JSON writer, so the test follows
// changes to the shortcuts and checks only the passing on and the admission.
TEST_F(LauncherCommands, TheBuiltInSearchShortcutsAnswerThePanelAndABrowserWindowAlike) {
  std::string expected = "[";
  for (const auto& shortcut : core::search::shortcuts::builtin_search_shortcuts()) {
    // The text starts as a lone bracket of length 1, so the comma is skipped before the first
    // entry and written before each later one.
    if (expected.size() > 1) expected += ',';
    expected += json::write(shortcut);
  }
  expected += ']';
  // An empty list would be two characters long and equal to what a refused window gets, so the
  // table must have entries for the comparisons below to mean something.
  ASSERT_GT(expected.size(), 2u);
  EXPECT_EQ(answer("panel", "search_shortcut_defaults"), expected);
  EXPECT_EQ(answer("main", "search_shortcut_defaults"), expected);
  EXPECT_EQ(answer("browser-2", "search_shortcut_defaults"), expected);
  EXPECT_EQ(answer("browser-7", "search_shortcut_defaults"), "[]");
}

// Checks the session text newtab:, tab id, colon, counter, and the length limits of the other
// fields. Most rows spoil one part of an otherwise valid context.
TEST(NewTabSearchContext, TheSessionNamesATabAndACounterAndTheTextsAreBounded) {
  const std::string tab = "01hzx3k5q8m4n7p2r9s6t1v0wy";
  // The fields are set by position: window, session, request, profile and space. The fixed ones
  // are valid, so a row built here is decided by its session or request text.
  const auto context = [&](std::string session, std::string request = "r-1") {
    return ipc::SearchContext{"3", std::move(session), std::move(request), "p", "s"};
  };
  // Twenty nines exceed 18446744073709551615, the largest unsigned 64-bit number, and are still
  // accepted. The counter is therefore judged by its characters and length, not by whether it fits
  // an integer.
  const std::string digits20(20, '9');
  struct Case {
    ipc::SearchContext context;
    bool valid;
  };
  // The counter may be empty but its colon may not be left out, and 20 digits pass where 21 fail.
  // The tab id is taken in either case, while the prefix is not. Cutting the id to 25 characters,
  // or ending it in U, makes it invalid. The last four rows take window, profile and space to 65
  // characters one at a time, then all to 64 together.
  const Case cases[] = {
      {context("newtab:" + tab + ":"), true},
      {context("newtab:" + tab + ":" + digits20), true},
      {context("newtab:01HZX3K5Q8M4N7P2R9S6T1V0WY:7"), true},
      {context("newtab:" + tab + ":" + digits20 + "9"), false},
      {context("newtab:" + tab.substr(1) + ":7"), false},
      {context("newtab:" + tab + "7"), false},
      {context("newtab:" + tab), false},
      {context("newtab:01HZX3K5Q8M4N7P2R9S6T1V0WU:7"), false},
      {context("newtab:" + tab + ":-7"), false},
      {context("newtab:" + tab + ":7a"), false},
      {context("NEWTAB:" + tab + ":7"), false},
      {context("newtab:" + tab + ":7", ""), false},
      {context("newtab:" + tab + ":7", std::string(64, 'r')), true},
      {context("newtab:" + tab + ":7", std::string(65, 'r')), false},
      {{std::string(65, 'w'), "newtab:" + tab + ":7", "r", "p", "s"}, false},
      {{"w", "newtab:" + tab + ":7", "r", std::string(65, 'p'), "s"}, false},
      {{"w", "newtab:" + tab + ":7", "r", "p", std::string(65, 's')}, false},
      {{std::string(64, 'w'), "newtab:" + tab + ":7", "r", std::string(64, 'p'), std::string(64, 's')}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.context.session_id + " / " + c.context.request_id);
    EXPECT_EQ(is_newtab_search_context(c.context), c.valid);
  }
}


// The launcher's side as a test sees it: what each hand-on was given, and what it answers.
class RecordingActions final : public LauncherActions {
 public:
  // Records the call before answering, so a search turned away by the closed mailbox is still in
  // the list. Tests for that case look at what the command did afterwards.
  bool send_search(std::uint64_t window, const ipc::SearchContext& context, std::string_view query) override {
    searches.push_back({window, context, std::string(query)});
    return mailbox_open;
  }
  // Has no result to give back. A listing appearing here shows that the command went past its
  // checks and, for the launcher, past the search hand-on.
  void list_search_providers(std::uint64_t window, std::string_view query, const ipc::SearchContext& context) override {
    listings.push_back({window, context, std::string(query)});
  }
  void cancel_provider_search(std::string_view session_id) override { cancelled.emplace_back(session_id); }
  // The star stands in the same list as the session ids, which keeps the order between cancelling
  // one search and cancelling all of them.
  void cancel_all_provider_searches() override { cancelled.emplace_back("*"); }
  bool send_cancel_search(std::uint64_t window, std::string_view session_id) override {
    cancel_messages.emplace_back(window, session_id);
    return mailbox_open;
  }
  // Receives a token, so the command must have reserved one before the hand-on. That is why a
  // refusal here obliges the command to take the reservation back.
  bool submit_launcher_action(std::uint64_t window, std::string_view token, const ipc::SearchContext& context,
                              const std::optional<std::string>& pending_search, const ipc::SearchAction& action,
                              bool background) override {
    submitted.push_back({window, std::string(token), context, pending_search, action, background});
    return mailbox_open;
  }
  // Returns whatever outcome the test put in place, so one fixture can play a queued command, a
  // finished one and one that did nothing.
  LauncherCommandOutcome run_launcher_action(std::uint64_t window, std::string_view command_id) override {
    commands.emplace_back(window, command_id);
    return command_outcome;
  }
  bool post_launcher_state() override {
    ++state_posts;
    return true;
  }
  bool present_launcher_edit(std::string tab_id, std::string url) override {
    edits.push_back({std::move(tab_id), std::move(url)});
    return true;
  }
  bool step_tab_switcher(std::uint64_t window) override {
    switcher_steps.push_back(window);
    return true;
  }
  // The number is the switcher's session and not a window, unlike the first argument of most
  // methods here.
  bool apply_tab_switcher_action(std::uint64_t session, const ipc::TabSwitcherAction& intent) override {
    switcher_actions.emplace_back(session, intent);
    return true;
  }

  // Shared by searches and listings, which carry the same three values though the two methods take
  // them in a different order.
  struct Search {
    std::uint64_t window;
    ipc::SearchContext context;
    std::string query;
  };
  struct Submission {
    std::uint64_t window;
    std::string token;
    ipc::SearchContext context;
    std::optional<std::string> pending_search;
    ipc::SearchAction action;
    bool background;
  };
  // Governs the search, the search cancel message and the submitted action. The remaining hand-ons
  // answer the same whatever this says.
  bool mailbox_open = true;
  LauncherCommandOutcome command_outcome;
  std::vector<Search> searches;
  std::vector<Search> listings;
  std::vector<std::string> cancelled;
  std::vector<std::pair<std::uint64_t, std::string>> cancel_messages;
  std::vector<Submission> submitted;
  std::vector<std::pair<std::uint64_t, std::string>> commands;
  int state_posts = 0;
  std::vector<WaitingLauncherEdits::Edit> edits;
  std::vector<std::uint64_t> switcher_steps;
  std::vector<std::pair<std::uint64_t, ipc::TabSwitcherAction>> switcher_actions;
};

// Pins the panel to window 2, matching the window id the session is presented with below. A run or
// search from the panel is expected to reach that window.
class ServedWindow final : public PanelHostWindow {
 public:
  std::optional<std::uint64_t> panel_host_window() const override { return 2; }
};

constexpr std::string_view kTab = "01HZX3K5Q8M4N7P2R9S6T1V0WY";
constexpr std::string_view kNote = "01HZX3K5Q8M4N7P2R9S6T1V0WZ";

// The presented launcher over window 2, with a ledger, the hand-ons recorded.
class PresentedLauncher : public LauncherCommands {
 protected:
  // Presents generation 7 up front, so a derived test starts with a session that takes requests.
  // The three states added here join those the base fixture already manages.
  PresentedLauncher() {
    host.state().manage(std::static_pointer_cast<LauncherActions>(actions));
    host.state().manage(std::static_pointer_cast<PanelHostWindow>(std::make_shared<ServedWindow>()));
    host.state().manage(ledger);
    host.state().manage(session);
    session->present({"2", 7, "profile-a", "space-a"});
  }
  static std::string context_json(const ipc::SearchContext& context) { return json::write(context); }
  // Takes the context from the session itself, so it matches the presentation of the moment. The
  // result is dereferenced unchecked, so a launcher must be presented and able to take a request.
  ipc::SearchContext current(std::string request = "req-1") const {
    return *session->check_launcher_search_request(request);
  }
  // The action is JSON text placed in the body as it is, which lets a test send an invalid action
  // as easily as a valid one.
  std::string run_body(std::string_view action, const ipc::SearchContext& context, bool background = false) {
    return R"({"action":)" + std::string(action) + R"(,"context":)" + context_json(context) +
           R"(,"background":)" + (background ? "true" : "false") + "}";
  }

  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<LauncherSession> session = std::make_shared<LauncherSession>();
};

// The full text of a refused run. It says nothing about the cause, so tests pair it with the
// ledger, the session or the recorded calls.
const std::string kRefusedRun = R"({"operation_id":null,"accepted":false})";

// Three contexts each differ from the current one in a single field, window, session or profile,
// and each must be refused before a token is made.
TEST_F(PresentedLauncher, ARunOfAnEarlierPresentationOrWhileOneWaitsMintsNothing) {
  ipc::SearchContext other_session = current();
  other_session.window_id = "3";
  ipc::SearchContext other_generation = current();
  other_generation.session_id = "6";
  ipc::SearchContext other_profile = current();
  other_profile.profile_id = "profile-b";
  const std::string open = R"({"type":"OpenUrl","url":"https://example.com/"})";
  for (const auto& stale : {other_session, other_generation, other_profile}) {
    SCOPED_TRACE(context_json(stale));
    EXPECT_EQ(answer("panel", "launcher_run", run_body(open, stale)), kRefusedRun);
    EXPECT_EQ(ledger->size(), 0u);
    EXPECT_FALSE(session->pending_operation());
  }
  // A refused run does not post the launcher's state either, since nothing about the launcher
  // changed.
  EXPECT_EQ(actions->state_posts, 0);
  const std::string first = answer("panel", "launcher_run", run_body(open, current()));
  EXPECT_NE(first.find(R"("accepted":true)"), std::string::npos) << first;
  // The context is current and only the request differs, so the refusal comes from the first run
  // still waiting. One token and one submission remain.
  EXPECT_EQ(answer("panel", "launcher_run", run_body(open, current("req-2"))), kRefusedRun);
  EXPECT_EQ(ledger->size(), 1u);
  EXPECT_EQ(actions->submitted.size(), 1u);
  // A presentation that waits for a search takes no run either.
  session->present({"2", 8, "profile-a", "space-a"});
  // From here the session hands out no context at all, so a run could not be built for this
  // presentation.
  session->set_pending_search("s-1");
  EXPECT_FALSE(session->check_launcher_search_request("req-1"));
}

// Checks that one token appears in the answer, the submission, the session and the ledger, and
// that the background wish is kept for an address and dropped for a tab or a note.
TEST_F(PresentedLauncher, AChosenResultIsSubmittedUnderItsTokenAndOnlyAnAddressOpensBehind) {
  struct Case {
    std::string action;
    bool background;
    bool expected_background;
  };
  const Case cases[] = {
      {R"({"type":"OpenUrl","url":"https://example.com/"})", true, true},
      {R"({"type":"OpenUrl","url":"https://example.com/"})", false, false},
      {R"({"type":"ActivateTab","id":"t-1"})", true, false},
      {R"({"type":"OpenNote","id":")" + std::string(kNote) + R"("})", true, false},
  };
  // Each case presents a new generation, because the run before is still pending and would make
  // the next one be refused.
  std::uint64_t generation = 10;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.action);
    session->present({"2", ++generation, "profile-a", "space-a"});
    // Tokens of earlier cases stay in the ledger, as nothing processes them here, so growth is
    // measured against this count.
    const std::size_t before = ledger->size();
    const std::string reply = answer("panel", "launcher_run", run_body(c.action, current(), c.background));
    ASSERT_FALSE(actions->submitted.empty());
    const auto& sent = actions->submitted.back();
    EXPECT_EQ(reply, R"({"operation_id":")" + sent.token + R"(","accepted":true})");
    EXPECT_EQ(sent.window, 2u);
    EXPECT_EQ(sent.context, current());
    EXPECT_EQ(sent.background, c.expected_background);
    // The session remembers the corrected background flag and not the requested one, so a tab
    // activated with the flag set is still recorded as a foreground run.
    EXPECT_EQ(session->pending_operation(), (LauncherPendingOperation{sent.token, c.expected_background}));
    EXPECT_EQ(ledger->size(), before + 1);
    EXPECT_EQ(operation_status(*ledger, sent.token), ipc::OperationStatus{ipc::operation_status::Pending{}});
  }
  // Each recorded run sends the launcher's state to the panel.
  EXPECT_EQ(actions->state_posts, 4);
  // A launcher-action message the shell does not take leaves neither a token nor a pending run.
  session->present({"2", ++generation, "profile-a", "space-a"});
  // The command has already reserved its token when the hand-on refuses it. The checks below show
  // the reservation withdrawn; a leftover would block further runs of this presentation.
  actions->mailbox_open = false;
  const std::size_t before = ledger->size();
  EXPECT_EQ(answer("panel", "launcher_run", run_body(cases[0].action, current(), true)), kRefusedRun);
  EXPECT_EQ(ledger->size(), before);
  EXPECT_FALSE(session->pending_operation());
}

// Covers the three outcomes of a command: handed on, nothing done and done. In none of them may
// the launcher's own token stay in the ledger.
TEST_F(PresentedLauncher, ACommandRunLeavesNoTokenAndEndsThePresentationOnlyWhenDone) {
  const std::string run = R"({"type":"RunCommand","id":"tab.new"})";
  const ipc::OperationAdmission handed_on{"00000000000000aa", true};
  // This admission carries an id of the shell's, and the reply must repeat it instead of a token
  // made by the launcher.
  actions->command_outcome = {LauncherCommandRun::HandedOn, handed_on};
  // Each handed-on run must leave the ledger and the session as they were, or the ledger fills and later runs fail.
  for (int i = 0; i < 1100; ++i) {
    const std::string reply = answer("panel", "launcher_run", run_body(run, current()));
    ASSERT_EQ(reply, json::write(handed_on)) << i;
    ASSERT_EQ(ledger->size(), 0u) << i;
    ASSERT_FALSE(session->pending_operation()) << i;
  }
  EXPECT_EQ(actions->commands.size(), 1100u);
  EXPECT_EQ(actions->commands.back(), (std::pair<std::uint64_t, std::string>{2, "tab.new"}));
  // One run is counted after 1100 commands handed on under the same operation id, so the session
  // does not grow with repeats.
  EXPECT_EQ(session->runs(), 1u);

  // Nothing was carried out, so the launcher stays presented and can take the next request.
  actions->command_outcome = {LauncherCommandRun::Nothing, {}};
  EXPECT_EQ(answer("panel", "launcher_run", run_body(run, current())), kRefusedRun);
  EXPECT_EQ(ledger->size(), 0u);
  EXPECT_FALSE(session->pending_operation());
  EXPECT_TRUE(session->check_launcher_search_request("req-1"));

  // The presentation ends although the answer equals a refusal: the outcome decides that, while
  // the reply is just the empty admission passed along.
  actions->command_outcome = {LauncherCommandRun::Done, {}};
  EXPECT_EQ(answer("panel", "launcher_run", run_body(run, current())), kRefusedRun);
  EXPECT_EQ(ledger->size(), 0u);
  EXPECT_FALSE(session->check_launcher_search_request("req-1"));
  EXPECT_TRUE(actions->submitted.empty());
}

// Sends bad actions under a valid context, so the action alone is the reason for the refusal, and
// then a good action from a window that is not the panel.
TEST_F(PresentedLauncher, InvalidActionsAndRefusedCallersAreRefusedBeforeAnyToken) {
  // A note id in lower case is refused, unlike the tab id inside a new-tab session. The address
  // prefix is 20 characters long, so adding 8193 - 20 = 8173 more gives 8193, one above the limit.
  const std::string cases[] = {
      R"({"type":"RunCommand","id":"no.such.command"})",
      R"({"type":"OpenNote","id":"01hzx3k5q8m4n7p2r9s6t1v0wz"})",
      R"({"type":"ActivateTab","id":")" + std::string(65, 't') + R"("})",
      R"({"type":"OpenUrl","url":"https://example.com/)" + std::string(8193 - 20, 'p') + R"("})",
  };
  for (const std::string& action : cases) {
    SCOPED_TRACE(action.substr(0, 60));
    EXPECT_EQ(answer("panel", "launcher_run", run_body(action, current())), kRefusedRun);
  }
  EXPECT_EQ(answer("main", "launcher_run", run_body(R"({"type":"OpenUrl","url":"a"})", current())), kRefusedRun);
  EXPECT_EQ(ledger->size(), 0u);
  EXPECT_TRUE(actions->submitted.empty());
  EXPECT_TRUE(actions->commands.empty());
}

// Tests the check directly, without a command. Tab ids end at 64 characters and addresses at 8192.
// A note id must be in canonical upper case, and a command must be a known one, not just well
// formed.
TEST(SearchActionCheck, EachVariantHasItsOwnBound) {
  namespace a = ipc::search_action;
  struct Case {
    ipc::SearchAction action;
    bool valid;
  };
  const Case cases[] = {
      {a::OpenNote{std::string(kNote)}, true},
      {a::OpenNote{"01hzx3k5q8m4n7p2r9s6t1v0wz"}, false},
      {a::OpenNote{""}, false},
      {a::ActivateTab{std::string(64, 't')}, true},
      {a::ActivateTab{std::string(65, 't')}, false},
      {a::OpenUrl{std::string(8192, 'u')}, true},
      {a::OpenUrl{std::string(8193, 'u')}, false},
      {a::RunCommand{"tab.new"}, true},
      {a::RunCommand{"tab.unknown"}, false},
      {a::RunCommand{std::string(129, 'c')}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(json::write(c.action).substr(0, 60));
    EXPECT_EQ(search_action_is_valid(c.action), c.valid);
  }
}

// Walks one session through the reasons a search fails: query too long, bad request id, full
// mailbox and ended presentation. Each is told from the others by its log line or by having none.
TEST_F(PresentedLauncher, ASearchRunsOnlyInAPresentedSessionAndWhenTheShellTakesIt) {
  // The tail shared by the bodies below. It opens with the comma after the query's closing quote,
  // so the text before it must end with that quote.
  const std::string query = R"(,"requestId":"req-1"})";
  {
    const auto [reply, log] = invoke("panel", "launcher_search", R"({"query":")" + std::string(2049, 'q') + R"(")" + query);
    EXPECT_EQ(reply.json, "false");
    EXPECT_EQ(log, "");
  }
  {
    const auto [reply, log] = invoke("panel", "launcher_search", R"({"query":")" + std::string(2048, 'q') + R"(")" + query);
    EXPECT_EQ(reply.json, "true");
    EXPECT_EQ(log, "");
    // The search went to the served window under the session's own context, although the panel
    // sent nothing but a query and a request id.
    ASSERT_EQ(actions->searches.size(), 1u);
    EXPECT_EQ(actions->searches[0].window, 2u);
    EXPECT_EQ(actions->searches[0].context, current());
    ASSERT_EQ(actions->listings.size(), 1u);
    EXPECT_EQ(actions->listings[0].query, std::string(2048, 'q'));
  }
  // An empty id, a space and an underscore are refused, while the hyphen in req-1 is fine. They
  // are logged as outside the session, the same line as after the presentation ended.
  for (const std::string_view request : {"", "req 1", "req_1"}) {
    const auto [reply, log] =
        invoke("panel", "launcher_search", R"({"query":"q","requestId":")" + std::string(request) + R"("})");
    EXPECT_EQ(reply.json, "false");
    EXPECT_EQ(count_lines_starting(log, ipc::kLauncherSearchOutsideSession), 1u) << log;
  }
  actions->mailbox_open = false;
  {
    const auto [reply, log] = invoke("panel", "launcher_search", R"({"query":"q")" + query);
    EXPECT_EQ(reply.json, "false");
    EXPECT_EQ(count_lines_starting(log, ipc::kLauncherSearchQueueFull), 1u) << log;
    // Still the one listing from before: when the shell does not take the search, the providers
    // are not asked either.
    EXPECT_EQ(actions->listings.size(), 1u);
  }
  session->end_presentation();
  {
    const auto [reply, log] = invoke("panel", "launcher_search", R"({"query":"q")" + query);
    EXPECT_EQ(reply.json, "false");
    EXPECT_EQ(count_lines_starting(log, ipc::kLauncherSearchOutsideSession), 1u) << log;
  }
  EXPECT_EQ(answer("main", "launcher_search", R"({"query":"q")" + query), "false");
}

// The bounds are 64 characters for the tab id and 8192 for the address, and neither may be empty.
// Control characters are refused by code point, not by byte.
TEST_F(PresentedLauncher, AnEditNeedsATabIdAndAnAddressWithoutControlCharacters) {
  struct Case {
    std::string tab;
    std::string url;
    bool posted;
  };
  // The bytes C2 A0 are U+00A0, a no-break space and the first code point after the C1 controls,
  // so they pass, while C2 85 and C2 9F are U+0085 and U+009F and fail. The doubled backslashes
  // put a JSON escape into the body; the control character appears only once the JSON is read.
  const Case cases[] = {
      {"tab-1", "https://example.com/a b", true},
      {std::string(64, 't'), std::string(8192, 'u'), true},
      {"tab-1", "https://example.com/\xC2\xA0", true},
      {std::string(65, 't'), "https://example.com/", false},
      {"", "https://example.com/", false},
      {"tab_1", "https://example.com/", false},
      {"tab-1", "", false},
      {"tab-1", std::string(8193, 'u'), false},
      {"tab-1", "https://example.com/\\ta", false},
      {"tab-1", "https://example.com/\\na", false},
      {"tab-1", "https://example.com/\\u001fa", false},
      {"tab-1", "https://example.com/\\u007fa", false},
      {"tab-1", "https://example.com/\xC2\x85", false},
      {"tab-1", "https://example.com/\xC2\x9F", false},
  };
  std::size_t posted = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tab.substr(0, 10) + " " + c.url.substr(0, 40));
    // Both values go into the body unescaped, which is what lets the escapes in the table reach
    // the JSON reader.
    EXPECT_EQ(answer("main", "launcher_edit", R"({"tabId":")" + c.tab + R"(","url":")" + c.url + R"("})"),
              c.posted ? "true" : "false");
    if (c.posted) ++posted;
    EXPECT_EQ(actions->edits.size(), posted);
  }
  // The values are valid, so it is the panel as caller that is refused: an edit has to come from a
  // browser window.
  EXPECT_EQ(answer("panel", "launcher_edit", R"({"tabId":"tab-1","url":"https://example.com/"})"), "false");
  EXPECT_EQ(actions->edits.size(), posted);
}

TEST(WaitingLauncherEdits, ThirtyTwoEditsWaitAndTheNextIsDropped) {
  WaitingLauncherEdits waiting;
  for (std::size_t i = 0; i < kMaxWaitingLauncherEdits; ++i) {
    EXPECT_TRUE(waiting.hold({"tab-" + std::to_string(i), "https://example.com/"}));
  }
  // The newest edit is turned away and the waiting ones stay: after this the list still starts at
  // tab-0 and ends at tab-31.
  EXPECT_FALSE(waiting.hold({"tab-32", "https://example.com/"}));
  const auto taken = waiting.take();
  ASSERT_EQ(taken.size(), kMaxWaitingLauncherEdits);
  EXPECT_EQ(taken.front().tab_id, "tab-0");
  EXPECT_EQ(taken.back().tab_id, "tab-31");
  // Taking the edits emptied the list, so there is room again.
  EXPECT_TRUE(waiting.hold({"tab-33", "https://example.com/"}));
}

// The session number travels as text and must be the one decimal spelling of an unsigned 64-bit
// value.
TEST_F(PresentedLauncher, TheSwitcherTakesACanonicalSessionNumberFromThePanelOnly) {
  struct Case {
    std::string session;
    std::optional<std::uint64_t> applied;
  };
  // 18446744073709551615 is the largest such value and passes, while one more would overflow and
  // is refused. A lone 0 is fine but 042 is not, since a leading zero would give one session two
  // spellings.
  const Case cases[] = {
      {"42", 42},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
      {"18446744073709551616", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"-1", std::nullopt},
      {"+42", std::nullopt},
      {"042", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.session);
    const std::size_t before = actions->switcher_actions.size();
    EXPECT_EQ(answer("panel", "tab_switcher_action",
                     R"({"sessionId":")" + c.session + R"(","intent":{"type":"step","reverse":true}})"),
              c.applied ? "true" : "false");
    // Asserts before the last entry is read, because a refused call adds none and the list may
    // still be empty.
    ASSERT_EQ(actions->switcher_actions.size(), before + (c.applied ? 1 : 0));
    if (c.applied) EXPECT_EQ(actions->switcher_actions.back().first, *c.applied);
  }
  // One byte over the limit. Dropping the first character further down gives a tab id of exactly
  // the limit, which must pass.
  const std::string long_tab(ipc::kMaxSwitcherTabIdBytes + 1, 't');
  EXPECT_EQ(answer("panel", "tab_switcher_action",
                   R"({"sessionId":"42","intent":{"type":"activate","tab_id":")" + long_tab + R"("}})"),
            "false");
  EXPECT_EQ(answer("panel", "tab_switcher_action",
                   R"({"sessionId":"42","intent":{"type":"close_tab","tab_id":")" + long_tab.substr(1) + R"("}})"),
            "true");
  EXPECT_EQ(answer("main", "tab_switcher_action", R"({"sessionId":"42","intent":{"type":"commit"}})"), "false");
  EXPECT_EQ(answer("main", "tab_switcher_open"), "true");
  EXPECT_EQ(answer("browser-2", "tab_switcher_open"), "true");
  // The main window steps the switcher as window 1 and browser-2 as window 2, so the number is
  // derived from the caller's label.
  EXPECT_EQ(actions->switcher_steps, (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(answer("panel", "tab_switcher_open"), "false");
  // Once the program is shutting down the switcher no longer opens.
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  ASSERT_TRUE(host.state().manage(coordinator));
  // The flag is set after the coordinator is managed, and the same call that answered true above
  // now answers false and adds no step.
  coordinator->shutdown_begun.store(true);
  EXPECT_EQ(answer("main", "tab_switcher_open"), "false");
  EXPECT_EQ(actions->switcher_steps, (std::vector<std::uint64_t>{1, 2}));
}

// Follows a page from asking for a context to searching, cancelling and running under it. Unlike
// the launcher, it needs no presented session, only a reported scope.
TEST_F(PresentedLauncher, TheNewTabPageSearchesUnderAContextItWasHanded) {
  const auto state = std::make_shared<NewTabSearchState>();
  host.state().manage(state);
  const std::string body = R"({"tabId":")" + std::string(kTab) + R"("})";
  EXPECT_EQ(answer("main", "newtab_search_context", body), "null");
  EXPECT_EQ(answer("main", "newtab_search_context", R"({"tabId":"01HZX3K5Q8M4N7P2R9S6T1V0W"})"), "null");
  // Before this call even a valid tab id gets null, since there is no window, profile or space to
  // put in the context.
  state->set(NewTabSearchState::Scope{"1", "profile-a", "space-a"});
  const auto first = json::read<ipc::SearchContext>(answer("main", "newtab_search_context", body), json::front_end);
  const auto second = json::read<ipc::SearchContext>(answer("main", "newtab_search_context", body), json::front_end);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->window_id, "1");
  EXPECT_EQ(first->profile_id, "profile-a");
  EXPECT_EQ(first->space_id, "space-a");
  EXPECT_EQ(first->request_id, "");
  EXPECT_TRUE(first->session_id.starts_with("newtab:" + std::string(kTab) + ":")) << first->session_id;
  // Two requests for the same tab get different sessions, so cancelling the searches of one
  // context does not name the other.
  EXPECT_NE(first->session_id, second->session_id);
  EXPECT_EQ(answer("panel", "newtab_search_context", body), "null");

  // The page must fill the request id in before it searches.
  EXPECT_EQ(answer("main", "newtab_search", R"({"query":"q","context":)" + context_json(*first) + "}"), "false");
  // Only the request id changes. The session text must stay as handed out, as the check reads the
  // tab id and counter from it.
  ipc::SearchContext filled = *first;
  filled.request_id = "r-1";
  EXPECT_EQ(answer("main", "newtab_search", R"({"query":"q","context":)" + context_json(filled) + "}"), "true");
  ASSERT_EQ(actions->listings.size(), 1u);
  EXPECT_EQ(actions->listings[0].context, filled);
  EXPECT_EQ(actions->listings[0].window, 1u);
  EXPECT_EQ(answer("main", "newtab_search",
                   R"({"query":")" + std::string(2049, 'q') + R"(","context":)" + context_json(filled) + "}"),
            "false");

  // A cancel goes two ways, to the provider search and as a message to the shell, and both are
  // recorded once.
  EXPECT_EQ(answer("main", "newtab_cancel", R"({"context":)" + context_json(filled) + "}"), "true");
  EXPECT_EQ(actions->cancelled, std::vector<std::string>{filled.session_id});
  EXPECT_EQ(actions->cancel_messages.size(), 1u);

  const std::string reply = answer(
      "main", "newtab_run", R"({"action":{"type":"OpenUrl","url":"https://example.com/"},"context":)" +
                                context_json(filled) + "}");
  ASSERT_EQ(actions->submitted.size(), 1u);
  EXPECT_EQ(reply, R"({"operation_id":")" + actions->submitted[0].token + R"(","accepted":true})");
  // The page's run carries no search to wait for and no background wish, as its body has no field
  // for the latter.
  EXPECT_EQ(actions->submitted[0].pending_search, std::nullopt);
  EXPECT_FALSE(actions->submitted[0].background);
  EXPECT_EQ(ledger->size(), 1u);
  // The first context still has an empty request id, so it is refused and the ledger keeps its
  // single token.
  EXPECT_EQ(answer("main", "newtab_run", R"({"action":{"type":"OpenUrl","url":"a"},"context":)" +
                                             context_json(*first) + "}"),
            kRefusedRun);
  EXPECT_EQ(ledger->size(), 1u);
}

// The launcher window over a recorded panel, serving the scope the shell reported last; the commands reach it
// through the real dispatch as the panel's calls.
class LauncherWindowTest : public LauncherCommands {
 protected:
  // The same launcher object is managed twice, as itself and as the panel's host window, so the
  // window a command serves follows the launcher's presentation instead of a fixed number.
  LauncherWindowTest() {
    host.state().manage(std::static_pointer_cast<LauncherActions>(actions));
    host.state().manage(ledger);
    host.state().manage(session);
    host.state().manage(launcher);
    host.state().manage(std::static_pointer_cast<PanelHostWindow>(launcher));
  }
  std::string search(std::string_view request) {
    return answer("panel", "launcher_search", R"({"query":"rust","requestId":")" + std::string(request) + R"("})");
  }

  std::shared_ptr<RecordingActions> actions = std::make_shared<RecordingActions>();
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<LauncherSession> session = std::make_shared<LauncherSession>();
  // Read through a callback at the time it is needed, so a test can change it between
  // presentations. An empty value means that no browser window was reported.
  std::optional<NewTabSearchState::Scope> scope;
  // Answers for both showing and posting. The detail or state is recorded first, so a failed
  // attempt can be seen in the lists.
  bool panel_there = true;
  std::vector<std::string> shown;
  int hidden = 0;
  // The initialiser passes the session pointer on, so the session has to be declared above this
  // member. The callbacks touch the fixture only when called, which is why one may name a list
  // declared further down.
  std::shared_ptr<LauncherWindow> launcher = std::make_shared<LauncherWindow>(
      session, [this] { return scope; },
      LauncherWindow::Surface{[this](std::string detail) {
                                shown.push_back(std::move(detail));
                                return panel_there;
                              },
                              [this] { ++hidden; },
                              [this](const ipc::PanelState& state) {
                                posted.push_back(state);
                                return panel_there;
                              }});
  std::vector<ipc::PanelState> posted;
  // The last state the panel was told.
  ipc::PanelState last_posted() const {
    // Records a failure and returns an empty state when nothing was posted, since taking the last
    // element of an empty list is undefined.
    EXPECT_FALSE(posted.empty());
    return posted.empty() ? ipc::PanelState{} : posted.back();
  }
};

constexpr std::string_view kEditedTab = "01ARZ3NDEKTSV4RRFFQ69G5FAV";

TEST_F(LauncherWindowTest, AnEditPresentsTheLauncherOnThePagesAddressUntilTheNextPresentation) {
  EXPECT_FALSE(launcher->edit(std::string(kEditedTab), "https://a.test/x")) << "no window reported yet";
  EXPECT_TRUE(posted.empty());

  // With a window reported the same edit succeeds. The failed one used up no generation, as the
  // panel is shown generation 1.
  scope = NewTabSearchState::Scope{"3", "profile-a", "space-a"};
  ASSERT_TRUE(launcher->edit(std::string(kEditedTab), "https://a.test/x"));
  EXPECT_EQ(shown, std::vector<std::string>{R"({"generation":"1","window":"3"})"});
  const ipc::PanelState edited = last_posted();
  EXPECT_TRUE(edited.visible);
  EXPECT_EQ(edited.window_id, "3");
  EXPECT_EQ(edited.profile_id, "profile-a");
  EXPECT_EQ(edited.space_id, "space-a");
  EXPECT_EQ(edited.session_id, ipc::panel_counter_text(1));
  EXPECT_EQ(edited.seed, "https://a.test/x");
  EXPECT_EQ(edited.seed_tab, std::string(kEditedTab));
  EXPECT_EQ(launcher->seed_tab(), std::string(kEditedTab));
  // The edited presentation searches as any other.
  EXPECT_EQ(search("req-1"), "true");

  // Put away, the launcher tells the panel nothing and edits no tab; presented afresh it starts empty.
  launcher->dismiss();
  // Posting reports false once the launcher is put away, although the panel callback would still
  // answer true.
  EXPECT_FALSE(launcher->post_state());
  EXPECT_FALSE(launcher->panel_state().visible);
  EXPECT_EQ(launcher->seed_tab(), std::nullopt);
  ASSERT_TRUE(launcher->present());
  ASSERT_TRUE(launcher->post_state());
  const ipc::PanelState fresh = last_posted();
  EXPECT_TRUE(fresh.visible);
  EXPECT_EQ(fresh.seed, std::nullopt);
  EXPECT_EQ(fresh.seed_tab, std::nullopt);
  // The second presentation has a session of its own, so results for the edited one cannot be
  // matched to it.
  EXPECT_EQ(fresh.session_id, ipc::panel_counter_text(2));
  // The revision has to change too, or the panel could take the fresh state for the one it already
  // shows.
  EXPECT_NE(fresh.revision, edited.revision);
}

// Every presentation that ends names the window it served and the session its searches carried: dismissed, or
// replaced by an edit's presentation while still shown; a launcher not presented ends nothing.
TEST_F(LauncherWindowTest, EachEndedPresentationNamesItsWindowAndSearchSession) {
  std::vector<std::pair<std::uint64_t, std::string>> ended;
  // The callback refers to a local list, so each presentation this test starts is dismissed before
  // the list goes away.
  launcher->on_session_end([&](std::uint64_t window, std::string session) { ended.emplace_back(window, session); });
  launcher->dismiss();
  EXPECT_TRUE(ended.empty());
  scope = NewTabSearchState::Scope{"3", "profile-a", "space-a"};
  ASSERT_TRUE(launcher->present());
  const std::string first = session->check_launcher_search_request("req-1")->session_id;
  // Moves the reported window while window 3 is still being served. The end reported next must
  // name 3, so the window is remembered from the presentation and not read from the scope again.
  scope = NewTabSearchState::Scope{"2", "profile-a", "space-a"};
  ASSERT_TRUE(launcher->edit(std::string(kEditedTab), "https://a.test/"));
  EXPECT_EQ(ended, (std::vector<std::pair<std::uint64_t, std::string>>{{3, first}}));
  const std::string second = session->check_launcher_search_request("req-2")->session_id;
  EXPECT_NE(second, first);
  launcher->dismiss();
  EXPECT_EQ(ended.back(), (std::pair<std::uint64_t, std::string>{2, second}));
  EXPECT_EQ(ended.size(), 2u);
}

// The production actions hand the edit and the panel-state post to the launcher's hooks: a browser window's edit
// presents the launcher on that address, and a chosen result posts the launcher's state before it runs.
TEST_F(LauncherWindowTest, TheActionsHandTheEditAndTheStatePostToTheLaunchersHooks) {
  int state_posts = 0;
  // No shell, no command dispatch, just the hooks: what succeeds below must have gone through
  // them.
  auto production = shell_launcher_actions(
      {}, nullptr, {},
      LauncherPanelHooks{[&] {
                           ++state_posts;
                           return launcher->post_state();
                         },
                         [&](std::string tab, std::string url) {
                           return launcher->edit(std::move(tab), std::move(url));
                         },
                         [&] { return launcher->seed_tab(); }});
  // A second host is needed because the fixture's own already manages the recording actions under
  // the same type.
  platform::host::RecordingInvokeHost other{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
  other.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
  other.state().manage(production);
  other.state().manage(ledger);
  other.state().manage(session);
  other.state().manage(std::static_pointer_cast<PanelHostWindow>(launcher));
  const auto reply = [&](std::string_view label, std::string_view command, std::string body) {
    other.invoke(label, command, json_body(std::move(body)));
    return other.last().value_or(InvokeAnswer{}).json;
  };
  scope = NewTabSearchState::Scope{"3", "profile-a", "space-a"};
  EXPECT_EQ(reply("main", "launcher_edit", R"({"tabId":")" + std::string(kEditedTab) + R"(","url":"https://a.test/"})"),
            "true");
  EXPECT_EQ(launcher->seed_tab(), std::string(kEditedTab));
  EXPECT_EQ(last_posted().seed, "https://a.test/");

  // The run itself has no shell to go to here; the state was posted first all the same, and nothing stays reserved.
  const ipc::SearchContext context = *session->check_launcher_search_request("req-1");
  EXPECT_EQ(reply("panel", "launcher_run",
                  R"({"action":{"type":"OpenUrl","url":"https://a.test/"},"context":)" + json::write(context) +
                      R"(,"background":false})"),
            kRefusedRun);
  // One post, caused by the run. The edit before it also told the panel its state, but through the
  // launcher's surface and not through this hook.
  EXPECT_EQ(state_posts, 1);
  // The run took a token and found no shell to accept it, so the reservation was withdrawn.
  EXPECT_EQ(ledger->size(), 0u);
}

TEST_F(LauncherWindowTest, ThePresentationServesTheLastReportedWindowAndItsSearchesEndWithIt) {
  // Before the shell reported a browser window, and for a scope naming no window, nothing is presented.
  for (const std::optional<NewTabSearchState::Scope>& reported :
       {std::optional<NewTabSearchState::Scope>{}, std::optional(NewTabSearchState::Scope{"0", "profile-a", "space-a"}),
        std::optional(NewTabSearchState::Scope{"one", "profile-a", "space-a"})}) {
    // An empty scope, window 0 and a text that is not a number are treated alike: toggling fails
    // and the panel is not asked to show.
    scope = reported;
    EXPECT_FALSE(launcher->toggle());
    EXPECT_FALSE(launcher->presented());
    EXPECT_EQ(launcher->panel_host_window(), std::nullopt);
  }
  EXPECT_TRUE(shown.empty());
  EXPECT_EQ(search("req-1"), "false");

  scope = NewTabSearchState::Scope{"3", "profile-a", "space-a"};
  ASSERT_TRUE(launcher->toggle());
  // Generation 1 even after three failed attempts, so an attempt without a window does not use up
  // a number.
  ASSERT_EQ(shown, std::vector<std::string>{R"({"generation":"1","window":"3"})"});
  EXPECT_EQ(launcher->panel_host_window(), 3u);
  EXPECT_EQ(search("req-1"), "true");
  ASSERT_EQ(actions->searches.size(), 1u);
  EXPECT_EQ(actions->searches[0].window, 3u);
  // The expected context is spelled out by hand, so the test pins how the generation and the scope
  // turn into it. It is used again below as the stale context.
  const ipc::SearchContext first{"3", ipc::panel_counter_text(1), "req-1", "profile-a", "space-a"};
  EXPECT_EQ(actions->searches[0].context, first);
  // The search's session is the one the panel's state shows, so that the panel matches its results to it.
  EXPECT_EQ(first.session_id, launcher->panel_state().session_id);
  EXPECT_TRUE(launcher->shows_session(launcher->panel_state().session_id));

  // Toggled again the launcher is dismissed: the panel hides, serves no window and takes no search.
  EXPECT_TRUE(launcher->toggle());
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(launcher->panel_host_window(), std::nullopt);
  EXPECT_EQ(search("req-2"), "false");
  // Dismissing a launcher that is already gone must not hide the panel a second time.
  launcher->dismiss();
  EXPECT_EQ(hidden, 1);

  // The next presentation is a generation of its own: a result of the first one no longer runs.
  scope = NewTabSearchState::Scope{"2", "profile-b", "space-b"};
  ASSERT_TRUE(launcher->toggle());
  EXPECT_EQ(shown.back(), R"({"generation":"2","window":"2"})");
  EXPECT_EQ(answer("panel", "launcher_run",
                   R"({"action":{"type":"OpenUrl","url":"https://example.com/"},"context":)" + json::write(first) +
                       R"(,"background":false})"),
            kRefusedRun);
  EXPECT_EQ(ledger->size(), 0u);
  EXPECT_TRUE(actions->submitted.empty());
}

// The run is only accepted at first. The launcher stays until the shell reports that very token as
// processed, and a second report of it finds nothing to end.
TEST_F(LauncherWindowTest, TheRunTheLauncherWaitsForEndsItsPresentationOnceProcessed) {
  scope = NewTabSearchState::Scope{"1", "profile-a", "space-a"};
  ASSERT_TRUE(launcher->present());
  const ipc::SearchContext context = *session->check_launcher_search_request("req-1");
  const std::string ran = answer("panel", "launcher_run",
                                 R"({"action":{"type":"OpenUrl","url":"https://example.com/"},"context":)" +
                                     json::write(context) + R"(,"background":false})");
  ASSERT_EQ(actions->submitted.size(), 1u);
  const std::string token = actions->submitted[0].token;
  EXPECT_EQ(ran, R"({"operation_id":")" + token + R"(","accepted":true})");

  // Another operation's outcome leaves the launcher as it is.
  EXPECT_FALSE(launcher->operation_processed("00000000000000ff"));
  EXPECT_TRUE(launcher->presented());
  EXPECT_EQ(hidden, 0);
  EXPECT_TRUE(launcher->operation_processed(token));
  EXPECT_FALSE(launcher->presented());
  EXPECT_EQ(hidden, 1);
  EXPECT_EQ(session->pending_operation(), std::nullopt);
  EXPECT_EQ(session->check_launcher_search_request("req-2"), std::nullopt);
  EXPECT_FALSE(launcher->operation_processed(token));
  EXPECT_EQ(hidden, 1);
}

// How the awaited run's outcome leaves the launcher: a run the shell carried out (or found nothing to do for) ends
// the presentation; one it rejected or could not admit keeps the launcher with its error shown under a new revision,
// for the person to choose again; an address opened behind the launcher leaves it as it was.
TEST_F(LauncherWindowTest, TheAwaitedRunsOutcomeEndsThePresentationOrKeepsItWithItsError) {
  using ipc::OperationOutcome;
  struct Case {
    std::string_view name;
    OperationOutcome outcome;
    // Decides the good outcome only: an address opened behind keeps the launcher, whereas a
    // rejected run keeps it with an error whether it was in the background or not.
    bool background;
    bool stays;
    bool error;
  };
  const Case cases[] = {
      {"applied", OperationOutcome::Applied, false, false, false},
      {"no-op", OperationOutcome::NoOp, false, false, false},
      {"rejected", OperationOutcome::Rejected, false, true, true},
      {"not admitted", OperationOutcome::NativeAdmissionFailed, false, true, true},
      {"opened behind", OperationOutcome::Applied, true, true, false},
      {"rejected behind", OperationOutcome::Rejected, true, true, true},
  };
  scope = NewTabSearchState::Scope{"1", "profile-a", "space-a"};
  // Gives each case its own request id, from req-1 to req-6.
  int request = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(launcher->present());
    const ipc::SearchContext context = *session->check_launcher_search_request("req-" + std::to_string(++request));
    ASSERT_NE(answer("panel", "launcher_run",
                     R"({"action":{"type":"OpenUrl","url":"https://example.com/"},"context":)" +
                         json::write(context) + R"(,"background":)" + (c.background ? "true" : "false") + "}"),
              kRefusedRun);
    const std::string token = actions->submitted.back().token;
    // Taken after the run was accepted, so that the differences seen later come from the outcome
    // and not from the run itself.
    const ipc::PanelState before = launcher->panel_state();
    const std::size_t posts = posted.size();
    const int hides = hidden;

    // Another operation's outcome, even a rejection, leaves the launcher as it is.
    EXPECT_FALSE(launcher->operation_processed("00000000000000ff", OperationOutcome::Rejected));
    EXPECT_EQ(launcher->panel_state(), before);

    EXPECT_TRUE(launcher->operation_processed(token, c.outcome));
    EXPECT_EQ(launcher->presented(), c.stays);
    EXPECT_EQ(hidden, hides + (c.stays ? 0 : 1));
    EXPECT_EQ(session->pending_operation(), std::nullopt);
    // An ended presentation has no state to compare and needs no dismissal, so the next case can
    // present at once.
    if (!c.stays) continue;
    const ipc::PanelState after = launcher->panel_state();
    EXPECT_EQ(after.error, c.error);
    // The session stays the same while the revision moves: the error belongs to the presentation
    // the person is still in, and its searches remain valid.
    EXPECT_EQ(after.session_id, before.session_id);
    if (c.error) {
      EXPECT_NE(after.revision, before.revision);
      ASSERT_EQ(posted.size(), posts + 1);
      EXPECT_EQ(last_posted(), after);
      // The next run of the same presentation clears the error under a new revision.
      const ipc::SearchContext again = *session->check_launcher_search_request("again");
      // Accepting this run shows that the failed one no longer counts as pending.
      ASSERT_NE(answer("panel", "launcher_run",
                       R"({"action":{"type":"OpenUrl","url":"https://example.com/"},"context":)" +
                           json::write(again) + R"(,"background":false})"),
                kRefusedRun);
      EXPECT_FALSE(launcher->panel_state().error);
      EXPECT_NE(launcher->panel_state().revision, after.revision);
    }
    // Ends the presentation that stayed, together with the run just started in it, so that the
    // next case begins with a new one.
    launcher->dismiss();
  }
}

// The panel is asked to show and declines, and the session must then be closed again, or searches
// would be taken for a launcher nobody sees.
TEST_F(LauncherWindowTest, APanelThatCannotBeShownLeavesNothingPresented) {
  scope = NewTabSearchState::Scope{"1", "profile-a", "space-a"};
  panel_there = false;
  EXPECT_FALSE(launcher->present());
  EXPECT_EQ(shown.size(), 1u);
  EXPECT_FALSE(launcher->presented());
  EXPECT_EQ(session->check_launcher_search_request("req-1"), std::nullopt);
  EXPECT_EQ(search("req-1"), "false");
  panel_there = true;
  EXPECT_TRUE(launcher->present());
  // Generation 2: the failed showing did use up a number, unlike an attempt without a window,
  // which ends before the panel is asked.
  EXPECT_EQ(shown.back(), R"({"generation":"2","window":"1"})");
}

// A command chosen in the launcher, carried out by the production actions through a dispatch that answers as the
// program's does: queued by the shell, done at once, or refused.
class LauncherCommandRunTest : public LauncherCommands {
 protected:
  LauncherCommandRunTest() {
    // The dispatch returns the member as it stands at the time of the call, so a test sets the
    // answer first and then runs the command.
    host.state().manage(shell_launcher_actions({}, nullptr, [this](std::uint64_t window, std::string_view id) {
      ran.emplace_back(window, std::string(id));
      return dispatched;
    }));
    host.state().manage(ledger);
    host.state().manage(session);
    host.state().manage(launcher);
    host.state().manage(std::static_pointer_cast<PanelHostWindow>(launcher));
  }

  ipc::OperationAdmission dispatched;
  std::vector<std::pair<std::uint64_t, std::string>> ran;
  std::shared_ptr<PendingOperationLedger> ledger = std::make_shared<PendingOperationLedger>();
  std::shared_ptr<LauncherSession> session = std::make_shared<LauncherSession>();
  int hidden = 0;
  // Serves window 3 throughout. The surface has no callback for posting states, which these tests
  // do not look at.
  std::shared_ptr<LauncherWindow> launcher = std::make_shared<LauncherWindow>(
      session, [] { return std::optional(NewTabSearchState::Scope{"3", "profile-a", "space-a"}); },
      LauncherWindow::Surface{[](std::string) { return true; }, [this] { ++hidden; }});
};

TEST_F(LauncherCommandRunTest, TheDispatchsAnswerIsTheRunsAndTheLauncherGoesOnceItsCommandIsDoneOrProcessed) {
  struct Case {
    ipc::OperationAdmission dispatched;
    std::string reply;
    bool stays_presented;
  };
  // The id and the flag are judged together. Accepted with an id means queued, so the launcher
  // waits. Accepted without one means done, so it goes at once. A refusal keeps it, and an id
  // beside the refusal is dropped from the reply.
  const Case cases[] = {
      {{"00000000000000aa", true}, R"({"operation_id":"00000000000000aa","accepted":true})", true},
      {{std::nullopt, true}, R"({"operation_id":null,"accepted":true})", false},
      {{std::nullopt, false}, kRefusedRun, true},
      // An id beside a refusal is no admission: nothing was done.
      {{"00000000000000ab", false}, kRefusedRun, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    // A refused command leaves the launcher presented for the following row, so it is shown again
    // only after a row that ended it.
    if (!launcher->presented()) ASSERT_TRUE(launcher->present());
    const int hidden_before = hidden;
    dispatched = c.dispatched;
    const ipc::SearchContext context = *session->check_launcher_search_request("req-1");
    EXPECT_EQ(answer("panel", "launcher_run",
                     R"({"action":{"type":"RunCommand","id":"nav.reload.alt"},"context":)" + json::write(context) +
                         R"(,"background":true})"),
              c.reply);
    // The command goes to the window the launcher serves, under its own id; the launcher's token is never kept.
    ASSERT_FALSE(ran.empty());
    EXPECT_EQ(ran.back(), (std::pair<std::uint64_t, std::string>{3, "nav.reload.alt"}));
    EXPECT_EQ(ledger->size(), 0u);
    EXPECT_EQ(session->pending_operation(), std::nullopt);
    EXPECT_EQ(launcher->presented(), c.stays_presented);
    EXPECT_EQ(hidden - hidden_before, c.stays_presented ? 0 : 1);
    EXPECT_EQ(session->check_launcher_search_request("req-2").has_value(), c.stays_presented);
    // A command the shell queued takes the launcher away once the shell processed that operation, not another.
    if (c.dispatched.operation_id) {
      EXPECT_FALSE(launcher->operation_processed("00000000000000ff"));
      // Processing the queued id ends the presentation and returns true. For the refused row the
      // id was not kept, so the same call returns false and the launcher stays.
      EXPECT_EQ(launcher->operation_processed(*c.dispatched.operation_id), c.dispatched.accepted);
      EXPECT_EQ(launcher->presented(), !c.dispatched.accepted);
    }
  }
  EXPECT_EQ(ran.size(), std::size(cases));

  // What one presentation waited for does not end the next.
  if (!launcher->presented()) ASSERT_TRUE(launcher->present());
  dispatched = {"00000000000000ac", true};
  const ipc::SearchContext context = *session->check_launcher_search_request("req-1");
  answer("panel", "launcher_run",
         R"({"action":{"type":"RunCommand","id":"tab.new"},"context":)" + json::write(context) + R"(,"background":false})");
  // The two toggles dismiss the launcher and present it anew, which must drop the operation the
  // old presentation was waiting for.
  ASSERT_TRUE(launcher->toggle());
  ASSERT_TRUE(launcher->toggle());
  EXPECT_FALSE(launcher->operation_processed("00000000000000ac"));
  EXPECT_TRUE(launcher->presented());

  // The shell may process the command before its admission comes back: the launcher goes all the same.
  dispatched = {"00000000000000ad", true};
  // Reported before any run is waiting for this id, so nothing ends yet. The launcher must still
  // remember it, because the run below returns the same id and would otherwise wait for a report
  // that has already come.
  EXPECT_FALSE(launcher->operation_processed("00000000000000ad"));
  const int hidden_before = hidden;
  answer("panel", "launcher_run",
         R"({"action":{"type":"RunCommand","id":"tab.new"},"context":)" +
             json::write(*session->check_launcher_search_request("req-3")) + R"(,"background":false})");
  EXPECT_FALSE(launcher->presented());
  EXPECT_EQ(hidden, hidden_before + 1);
}

// Compares the two ways to do nothing with the one that works. The counter shows that window 0 is
// turned away before the dispatch is called.
TEST(LauncherCommandActions, WithoutADispatchOrAServedWindowACommandDoesNothing) {
  int runs = 0;
  const auto counted = [&runs](std::uint64_t, std::string_view) {
    ++runs;
    // Accepted without an operation id, which the actions turn into Done when the command does
    // reach this dispatch.
    return ipc::OperationAdmission{std::nullopt, true};
  };
  EXPECT_EQ(shell_launcher_actions({})->run_launcher_action(1, "tab.new").run, LauncherCommandRun::Nothing);
  EXPECT_EQ(shell_launcher_actions({}, nullptr, counted)->run_launcher_action(0, "tab.new").run,
            LauncherCommandRun::Nothing);
  EXPECT_EQ(runs, 0);
  EXPECT_EQ(shell_launcher_actions({}, nullptr, counted)->run_launcher_action(1, "tab.new").run,
            LauncherCommandRun::Done);
  EXPECT_EQ(runs, 1);
}

}  // namespace launcher_commands_test
