// The four keymap commands through the program's dispatch table in a real host, the bindings saved in a real store
// in a fresh folder.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/chrome_commands.hpp"
#include "nomvel/desktop/command_dispatch.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/shell_event_forwarding.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "real_store.hpp"

namespace keymap_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// Drives the keymap from request text to its effects: the JSON answer, the text saved in the
// store, the change script sent to the main view and the shortcut list handed to the engine. The
// fixture tests send a label, a command and a body through the dispatch table, which finds the
// keymap, store and runners in the host's managed state. Later tests call the keymap directly to
// check its rows and how bindings turn into Windows keys. Overrides are the shared state behind
// all of this, and feature switches, an open Work pane and recording further limit what the engine
// gets.
const InvokeAnswer kApplied{true, R"({"kind":"applied"})"};
const InvokeAnswer kInvalid{true, R"({"kind":"invalid"})"};
const InvokeAnswer kFixed{true, R"({"kind":"fixed"})"};
const InvokeAnswer kTrue{true, "true"};
const InvokeAnswer kFalse{true, "false"};

// Puts a keymap, a store and recording runners into one invoke host. Tests act through invoke and
// then look at scripts, policies, saved and entry. State lasts within a test, so counts such as
// scripts.size() add up over its requests.
class KeymapCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.port());
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::static_pointer_cast<app::AppStorePort>(store_.port()));
    host.state().manage(std::make_shared<WebviewScriptRunner>(WebviewScriptRunner{
        [this](std::string_view label, std::string script) {
          // Keeps the target label with the script, so a test can tell that an announcement went
          // to "main" even when the request came from another window.
          scripts.push_back(std::string(label) + ": " + script);
          return true;
        }}));
    // The announcement is posted to the UI thread; this one runs it at once.
    host.state().manage(std::make_shared<MainThreadRunner>(MainThreadRunner{[](std::move_only_function<void()> task) {
      task();
      return true;
    }}));
    // Counts the hand-overs and notes the recording flag as it stood during the last one, which
    // shows that the flag is already changed when the hook runs.
    keymap->set_policy_hook([this](const Keymap& state) {
      ++policies;
      recording_seen = state.recording();
    });
    host.state().manage(keymap);
  }
  // Sends one request and returns the host's last answer, or a failed "no answer" if there is
  // none. Standard error is captured around the call alone, so log holds only what the latest
  // request wrote.
  InvokeAnswer invoke(std::string_view label, std::string_view command, std::string body) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(std::move(body)));
    log = ::testing::internal::GetCapturedStderr();
    return host.last().value_or(InvokeAnswer{false, "no answer"});
  }
  // Nothing means the setting was never written; an emptied keymap reads as "{}" instead. The
  // tests rely on that difference to tell a refused request from a reset.
  std::optional<std::string> saved() { return store_.setting(kKeymapSetting); }
  // Rebuilds entries_ and returns a reference into it, so the result is valid only until the next
  // call. Copy a field out before asking for another row. An unknown id fails the test and yields
  // the first row, so the caller still has something to read.
  const core::KeymapEntry& entry(std::string_view id) {
    entries_ = keymap->effective_entries();
    for (const auto& e : entries_) {
      if (e.id == id) return e;
    }
    ADD_FAILURE() << id;
    return entries_.front();
  }
  void stop_store() { ASSERT_TRUE(store_.stop()); }

  // Declared before the store, which is constructed with it: members are built in this order and
  // destroyed in reverse, so the clock outlives the store.
  platform::ManualClock clock_;
  real_store::RealStore store_{"nomvel-keymap", clock_};
  std::vector<core::KeymapEntry> entries_;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<Keymap> keymap = std::make_shared<Keymap>();
  std::vector<std::string> scripts;
  int policies = 0;
  bool recording_seen = false;
  std::string log;
  // Declared last and so destroyed first, while the scripts, the keymap and the other members its
  // managed closures reach through this are still alive.
  platform::host::RecordingInvokeHost host{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
};

TEST_F(KeymapCommands, BindingSavesAnnouncesAndDropsAnOverrideThatEqualsTheDefault) {
  // The announcement carries only a version and no bindings, so the same text is expected
  // whichever binding changed.
  const std::string announced = "main: " + dispatch_event_script(kKeymapChangedEvent, R"({"version":1})");
  EXPECT_EQ(invoke("main", "keymap_bind", R"({"id":"nav.reload","accelerator":"Shift+F7","replace":false})"),
            kApplied);
  EXPECT_TRUE(entry("nav.reload").customized);
  EXPECT_EQ(saved(), R"({"nav.reload":"Shift+F7"})");
  EXPECT_EQ(scripts, std::vector<std::string>{announced});
  EXPECT_EQ(policies, 1);
  // Its own default, in another writing: the override goes.
  EXPECT_EQ(invoke("browser-2", "keymap_bind", R"({"id":"nav.reload","accelerator":"CmdOrCtrl+R","replace":false})"),
            kApplied);
  EXPECT_FALSE(entry("nav.reload").customized);
  // Dropping the last override still writes the setting, as an empty object; it does not remove
  // it.
  EXPECT_EQ(saved(), "{}");
  EXPECT_EQ(scripts.size(), 2u);
  EXPECT_EQ(scripts.back(), announced);

  // Unbinding stores the empty text; resetting the command restores its default.
  EXPECT_EQ(invoke("main", "keymap_bind", R"({"id":"page.print","replace":false})"), kApplied);
  // An unbound command shows in two forms: binding gives the empty text that is also saved, while
  // the listed row has no accelerator at all.
  EXPECT_EQ(keymap->binding("page.print"), "");
  EXPECT_FALSE(entry("page.print").accelerator);
  EXPECT_EQ(saved(), R"({"page.print":""})");
  // Follows the spelling the defaults come back in, judged by New Tab: if that reads "Ctrl+T",
  // Print is expected as "Ctrl+P", otherwise as "CmdOrCtrl+P".
  const std::string print_default = *entry("tab.new").accelerator == "Ctrl+T" ? "Ctrl+P" : "CmdOrCtrl+P";
  EXPECT_EQ(invoke("main", "keymap_reset", R"({"id":"page.print"})"), kTrue);
  EXPECT_EQ(entry("page.print").accelerator, print_default);
  EXPECT_FALSE(entry("page.print").customized);
  EXPECT_EQ(saved(), "{}");
}

TEST_F(KeymapCommands, AConflictNamesTheOtherCommandUnlessReplaceTakesItsAccelerator) {
  // Copied into a string because the reference from entry dies with the next call to it, and this
  // text is needed to the end of the test.
  const std::string taken = *entry("tab.new").accelerator;
  const std::string body = R"({"id":"nav.reload","accelerator":")" + taken + R"(","replace":)";
  EXPECT_EQ(invoke("main", "keymap_bind", body + "false}"), (InvokeAnswer{true, R"({"kind":"conflict","command":"tab.new"})"}));
  EXPECT_EQ(entry("tab.new").accelerator, taken);
  // A conflict is only reported: without replace neither command changes and nothing is announced.
  EXPECT_TRUE(scripts.empty());
  EXPECT_EQ(invoke("main", "keymap_bind", body + "true}"), kApplied);
  EXPECT_FALSE(entry("tab.new").accelerator);
  EXPECT_EQ(entry("nav.reload").accelerator, taken);
  EXPECT_EQ(keymap->binding("tab.new"), "");
  // The loser is stored as an explicit empty text. Without that member its default would apply
  // again on the next load and both commands would claim the same key.
  EXPECT_EQ(saved(), R"({"nav.reload":")" + taken + R"(","tab.new":""})");
}

TEST_F(KeymapCommands, RefusedBindingsChangeNothing) {
  struct Case {
    const char* what;
    std::string label;
    std::string body;
    InvokeAnswer answer;
  };
  // One byte over the limit of 128.
  const std::string long_id(129, 'a');
  // "Ctrl+" is 5 bytes and the 60 letters make it 65, one over the limit of 64.
  const std::string long_accelerator = "Ctrl+" + std::string(60, 'K');
  const Case cases[] = {
      {"the launcher's toggle", "main", R"({"id":"launcher.toggle","accelerator":"Ctrl+Alt+L","replace":false})", kFixed},
      {"a Work pane command", "main", R"({"id":"work.pane.close","accelerator":"Ctrl+Alt+W","replace":false})", kFixed},
      {"an id over 128 bytes", "main", R"({"id":")" + long_id + R"(","accelerator":"Shift+F7","replace":false})",
       kInvalid},
      {"an accelerator over 64 bytes", "main",
       R"({"id":"nav.reload","accelerator":")" + long_accelerator + R"(","replace":false})", kInvalid},
      {"an unknown command", "main", R"({"id":"nav.nothing","accelerator":"Shift+F7","replace":false})", kInvalid},
      {"an accelerator that does not parse", "main", R"({"id":"nav.reload","accelerator":"Ctrl+","replace":false})",
       kInvalid},
      {"a key that would type text", "main", R"({"id":"nav.reload","accelerator":"Shift+K","replace":false})",
       InvokeAnswer{true, R"({"kind":"unbindable"})"}},
      {"from the panel", "panel", R"({"id":"nav.reload","accelerator":"Shift+F7","replace":false})", kInvalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fixed, invalid and unbindable all arrive as successful answers with a kind; the transport
    // itself does not fail. The panel gets the same invalid answer as a malformed request,
    // although its body would be applied from the main window.
    EXPECT_EQ(invoke(c.label, "keymap_bind", c.body), c.answer);
  }
  EXPECT_TRUE(keymap->overrides().empty());
  EXPECT_TRUE(scripts.empty());
  // Not even an empty object was written, so none of the refusals got as far as the save.
  EXPECT_EQ(saved(), std::nullopt);
  // Reset refuses the same way.
  EXPECT_EQ(invoke("main", "keymap_reset", R"({"id":"nav.nothing"})"), kFalse);
  EXPECT_EQ(invoke("main", "keymap_reset", R"({"id":")" + long_id + "\"}"), kFalse);
  EXPECT_EQ(invoke("panel", "keymap_reset", "{}"), kFalse);
  EXPECT_TRUE(scripts.empty());
}

// Each request alone on the default keymap: what it answers; an applied one is reset before the next.
TEST_F(KeymapCommands, EachBindingAnswersItsOutcome) {
  struct Case {
    std::string id;
    std::string accelerator;
    std::string_view kind;
  };
  const Case cases[] = {
      {"nav.reload", "Ctrl+C", "reserved"},
      {"nav.reload", "Ctrl+Shift+Z", "reserved"},
      {"nav.reload", "Alt+F4", "reserved"},
      {"nav.reload", "Shift+A", "unbindable"},
      {"nav.reload", "Ctrl+Alt+A", "unbindable"},
      {"nav.reload", "Alt+Left", "conflict"},  // nav.back.alt holds it
      {"nav.back.alt", "Alt+Left", "applied"},  // its own key again
      {"page.print", "F6", "applied"},
      {"launcher.toggle", "Ctrl+Alt+L", "fixed"},
      {"work.pane.close", "F6", "fixed"},
      {"nav.nothing", "F6", "invalid"},
      {"nav.reload", "Ctrl+" + std::string(60, 'K'), "invalid"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id + " " + c.accelerator);
    const InvokeAnswer answer = invoke(
        "main", "keymap_bind", R"({"id":")" + c.id + R"(","accelerator":")" + c.accelerator + R"(","replace":false})");
    ASSERT_TRUE(answer.ok);
    // Compares only the start of the answer, since a conflict goes on to name a command. The
    // opening {"kind":" is 9 characters and the closing quote 1, hence 10 plus the kind: for
    // "conflict" the first 18 characters.
    EXPECT_EQ(answer.json.substr(0, 10 + c.kind.size()), R"({"kind":")" + std::string(c.kind) + "\"");
    EXPECT_EQ(scripts.size(), c.kind == "applied" ? 1u : 0u);
    if (c.kind == "applied") {
      EXPECT_EQ(entry(c.id).accelerator, c.accelerator);
      // A reset without an id clears all overrides, so the next case starts from the defaults
      // again. It announces too, which is why scripts is checked before it and cleared after it.
      ASSERT_EQ(invoke("main", "keymap_reset", "{}"), kTrue);
    } else {
      EXPECT_TRUE(keymap->overrides().empty());
    }
    scripts.clear();
  }
}

// Taking Reopen Tab's key for New Tab, then giving New Tab its own key back.
TEST_F(KeymapCommands, ReplacingUnbindsTheOtherCommandAndTheOwnDefaultLeavesNoOverride) {
  // Written in lower case on purpose: the conflict must be found whatever the case, and the saved
  // text below is the canonical "Ctrl+Shift+T".
  const std::string body = R"({"id":"tab.new","accelerator":"ctrl+shift+t","replace":)";
  EXPECT_EQ(invoke("main", "keymap_bind", body + "false}"),
            (InvokeAnswer{true, R"({"kind":"conflict","command":"tab.reopen"})"}));
  EXPECT_EQ(saved(), std::nullopt);
  EXPECT_EQ(invoke("main", "keymap_bind", body + "true}"), kApplied);
  EXPECT_EQ(saved(), R"({"tab.new":"Ctrl+Shift+T","tab.reopen":""})");
  EXPECT_FALSE(entry("tab.reopen").accelerator);
  EXPECT_TRUE(entry("tab.reopen").customized);
  EXPECT_EQ(invoke("main", "keymap_bind", R"({"id":"tab.new","accelerator":"CmdOrCtrl+T","replace":false})"),
            kApplied);
  // Giving New Tab its default back does not undo the replacement: Reopen Tab keeps its empty
  // override until it is reset or bound itself, although its old key is free again.
  EXPECT_EQ(saved(), R"({"tab.reopen":""})");
  EXPECT_FALSE(entry("tab.new").customized);
  // One for each of the two applied bindings; the conflict before them announced nothing.
  EXPECT_EQ(scripts.size(), 2u);
}

TEST_F(KeymapCommands, ResettingAllClearsEveryOverrideAndAnswersTrueEvenWithNone) {
  // With nothing to clear the reset still succeeds, writes "{}" and announces, unlike a reset for
  // an unknown id, which answers false.
  EXPECT_EQ(invoke("main", "keymap_reset", "{}"), kTrue);
  EXPECT_EQ(saved(), "{}");
  ASSERT_EQ(invoke("main", "keymap_bind", R"({"id":"nav.reload","accelerator":"Shift+F7","replace":false})"),
            kApplied);
  ASSERT_EQ(invoke("main", "keymap_bind", R"({"id":"page.print","replace":false})"), kApplied);
  // A null id means the same as a missing one: reset the whole keymap.
  EXPECT_EQ(invoke("main", "keymap_reset", R"({"id":null})"), kTrue);
  EXPECT_TRUE(keymap->overrides().empty());
  EXPECT_EQ(saved(), "{}");
  // Two resets and two bindings, each announced once.
  EXPECT_EQ(scripts.size(), 4u);
}

TEST_F(KeymapCommands, AFailedSaveIsLoggedAndTheChangeStays) {
  // Stopping the store first makes the save fail while the keymap in memory keeps working. The
  // answer stays "applied" and the views are still told, so the log line is the only sign that the
  // change will not survive a restart.
  stop_store();
  EXPECT_EQ(invoke("main", "keymap_bind", R"({"id":"nav.reload","accelerator":"Shift+F7","replace":false})"),
            kApplied);
  EXPECT_NE(log.find("keymap: change applied for this session but not saved"), std::string::npos) << log;
  EXPECT_TRUE(entry("nav.reload").customized);
  EXPECT_EQ(scripts.size(), 1u);
}

TEST_F(KeymapCommands, EntriesListTheTableWithDefaultsAndWhatThePersonChanged) {
  ASSERT_EQ(invoke("main", "keymap_bind", R"({"id":"nav.reload","accelerator":"Shift+F7","replace":false})"),
            kApplied);
  const InvokeAnswer answer = invoke("main", "keymap_entries", "{}");
  ASSERT_TRUE(answer.ok);
  // Position 0 is the array's opening bracket, so a match at 1 means this is the first row.
  EXPECT_EQ(answer.json.find(R"({"id":"browser.settings","title":"Settings…","group":"app",)"), 1u) << answer.json;
  EXPECT_NE(answer.json.find(R"("id":"nav.reload","title":"Reload Page","group":"view","accelerator":"Shift+F7",)"
                             R"("default_accelerator":")"),
            std::string::npos)
      << answer.json;
  EXPECT_NE(answer.json.find(R"("id":"launcher.toggle","title":"Toggle Launcher","group":"global",)"),
            std::string::npos);
  EXPECT_NE(answer.json.find(R"("customizable":false,"customized":false})"), std::string::npos);
  // A command without a default still has a row. Both accelerators are written as null rather than
  // left out, and it can be customized.
  EXPECT_NE(answer.json.find(R"("id":"settings.shortcuts","title":"Keyboard Shortcuts","group":"help",)"
                             R"("accelerator":null,"default_accelerator":null,"customizable":true,"customized":false})"),
            std::string::npos);
  // A refused caller gets a valid empty list and not an error.
  EXPECT_EQ(invoke("panel", "keymap_entries", "{}"), (InvokeAnswer{true, "[]"}));
}

// The page's rows: the table without the password autofill command, the defaults in canonical text.
TEST(KeymapEntries, AreTheTableInOrderWithCanonicalDefaults) {
  const auto rows = keymap_entries(Keymap());
  ASSERT_EQ(rows.size(), 90u);
  // Advances only for rows that are expected, so rows[at] stays level with the table past the
  // skipped command. A missing or swapped row shows up as a mismatch from that place on.
  std::size_t at = 0;
  for (const core::KeyboardCommand& row : core::keyboard_command_table()) {
    if (row.id == "page.autofillPassword") continue;
    EXPECT_EQ(rows[at++].id, row.id);
  }
  const auto find = [&](std::string_view id) {
    const auto found = std::ranges::find(rows, id, &keymap::KeymapEntry::id);
    EXPECT_NE(found, rows.end()) << id;
    // The failure above does not end the test, so a missing row is replaced by an empty one
    // instead of dereferencing the end iterator.
    return found == rows.end() ? keymap::KeymapEntry{} : *found;
  };
  const std::pair<std::string_view, std::optional<std::string>> defaults[] = {
      {"nav.home", "Alt+Home"},     {"zoom.in", "Ctrl+="},          {"nav.stop", "Ctrl+."},
      {"tab.select.last", "Ctrl+9"}, {"work.dictate", "Ctrl+Shift+D"}, {"window.closePrivate", std::nullopt},
      {"launcher.toggle", "Ctrl+Shift+Space"},
  };
  for (const auto& [id, accelerator] : defaults) {
    SCOPED_TRACE(id);
    const auto row = find(id);
    EXPECT_EQ(row.accelerator, accelerator);
    // With no overrides the effective accelerator and the default must agree, including for a
    // command that has neither.
    EXPECT_EQ(row.default_accelerator, accelerator);
    EXPECT_FALSE(row.customized);
  }
  const auto launcher = find("launcher.toggle");
  EXPECT_FALSE(launcher.customizable);
  EXPECT_EQ(launcher.group, keymap::KeymapGroup::Global);
  EXPECT_TRUE(find("nav.home").customizable);
  std::set<std::string> groups;
  // Collects the written names, so this checks both the JSON spelling of the groups and that the
  // table uses all eleven of them and no other.
  for (const auto& row : rows) groups.insert(json::write(row.group));
  EXPECT_EQ(groups, (std::set<std::string>{R"("app")", R"("file")", R"("edit")", R"("view")", R"("history")",
                                           R"("bookmarks")", R"("window")", R"("help")", R"("keys")", R"("global")",
                                           R"("work")"}));
  EXPECT_EQ(rows.front().group, keymap::KeymapGroup::App);
  EXPECT_EQ(json::write(launcher),
            R"({"id":"launcher.toggle","title":"Toggle Launcher","group":"global","accelerator":"Ctrl+Shift+Space",)"
            R"("default_accelerator":"Ctrl+Shift+Space","customizable":false,"customized":false})");
  EXPECT_EQ(json::write(keymap::KeymapOutcome{keymap::keymap_outcome::Conflict{"tab.reopen"}}),
            R"({"kind":"conflict","command":"tab.reopen"})");
}

TEST_F(KeymapCommands, RecordingSwapsTheFlagAndAppliesThePolicyOnlyWhenItChanged) {
  EXPECT_EQ(invoke("main", "keymap_record", R"({"active":true})"), kTrue);
  EXPECT_EQ(policies, 1);
  EXPECT_TRUE(recording_seen);
  // True again although the flag was already set: the answer says the request was accepted, not
  // that something changed. The unchanged hook count shows that the second one had no effect.
  EXPECT_EQ(invoke("main", "keymap_record", R"({"active":true})"), kTrue);
  EXPECT_EQ(policies, 1);
  // The panel is refused, so recording stays on and the shortcuts stay suspended until a permitted
  // window ends it.
  EXPECT_EQ(invoke("panel", "keymap_record", R"({"active":false})"), kFalse);
  EXPECT_TRUE(keymap->recording());
  EXPECT_EQ(invoke("browser-2", "keymap_record", R"({"active":false})"), kTrue);
  EXPECT_EQ(policies, 2);
  EXPECT_FALSE(recording_seen);
  // The feature switches apply it too, on a change only.
  EXPECT_TRUE(keymap->set_feature_switch("time.enabled", "false"));
  EXPECT_FALSE(keymap->set_feature_switch("time.enabled", "false"));
  EXPECT_FALSE(keymap->set_feature_switch("search.engine", "false"));
  EXPECT_EQ(policies, 3);
  EXPECT_FALSE(keymap->feature_enabled("time"));
  EXPECT_TRUE(keymap->feature_enabled("notes"));
}

TEST_F(KeymapCommands, WithoutTheKeymapStateTheCommandsAnswerTheirRefusals) {
  // A host of its own with no managed state, so the commands find neither keymap nor store and
  // must answer without them.
  platform::host::RecordingInvokeHost bare{[](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), AsyncCommandSpawner{}, invoke.command, invoke.context,
                                   invoke.body, invoke.resolver);
  }};
  const std::pair<std::string_view, std::string> cases[] = {
      {"keymap_bind", R"({"id":"nav.reload","accelerator":"Shift+F7","replace":false})"},
      {"keymap_reset", "{}"},
      {"keymap_record", R"({"active":true})"},
      {"keymap_entries", "{}"},
  };
  // In the order of the cases above. Only binding has a kind for a missing keymap; the others give
  // the same answer as when they refuse the caller.
  const std::string answers[] = {R"({"kind":"unavailable"})", "false", "false", "[]"};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    bare.invoke("main", cases[i].first, json_body(cases[i].second));
    ASSERT_TRUE(bare.last());
    EXPECT_EQ(bare.last()->json, answers[i]) << cases[i].first;
  }
}

TEST_F(KeymapCommands, TheStoredKeymapLoadsItsRebindableMembersAndTheFeatureSwitches) {
  struct Case {
    const char* what;
    std::string stored;
    core::KeymapOverrides loaded;
  };
  // A member with an unknown or fixed command or an over-long accelerator is dropped alone and its
  // neighbours stay. A value that is not text, like text that is no JSON object, loads as no
  // overrides at all.
  const Case cases[] = {
      {"members kept as written",
       R"({"nav.reload":"Shift+F7","page.print":""})",
       {{"nav.reload", "Shift+F7"}, {"page.print", ""}}},
      {"unknown, fixed and over-long members dropped",
       R"({"nav.nothing":"F6","launcher.toggle":"F6","work.pane.close":"F6","nav.reload":")" + std::string(65, 'F') +
           R"(","tab.new":"F6"})",
       {{"tab.new", "F6"}}},
      {"an accelerator of 64 bytes kept",
       R"({"nav.reload":")" + std::string(64, 'F') + R"("})",
       {{"nav.reload", std::string(64, 'F')}}},
      {"not an object", R"(["nav.reload"])", {}},
      {"a member that is no text", R"({"nav.reload":5})", {}},
      {"not JSON", "{nav.reload", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(store_.port()->write_application_setting(kKeymapSetting, c.stored));
    // Reads the setting back before loading, so the load below works on text the store is known to
    // hold.
    ASSERT_TRUE(store_.setting(kKeymapSetting));
    EXPECT_EQ(load_keymap(store_.port().get()).overrides(), c.loaded);
  }
  // Of 70 qualifying members the first 64 as stored are kept; the table's last rebindable ones come first here.
  std::vector<std::string> rebindable;
  for (const core::KeyboardCommand& row : core::keyboard_command_table()) {
    // Inserting at the front reverses the table's order. A load that kept the first members by
    // table order, not by stored order, would then end up with a different set.
    if (core::is_rebindable_command(row)) rebindable.insert(rebindable.begin(), std::string(row.id));
  }
  ASSERT_GE(rebindable.size(), 70u);
  // Six more than the limit, so the last six written must be missing after the load.
  rebindable.resize(70);
  std::string many = "{";
  // Only the opening brace is there before the first member, so a length above 1 means a comma is
  // due.
  for (const std::string& id : rebindable) many += (many.size() > 1 ? ",\"" : "\"") + id + R"(":"")";
  many += "}";
  ASSERT_TRUE(store_.port()->write_application_setting(kKeymapSetting, many));
  ASSERT_TRUE(store_.setting(kKeymapSetting));
  core::KeymapOverrides first;
  for (std::size_t i = 0; i < kMaxStoredKeymapOverrides; ++i) first.emplace(rebindable[i], std::string());
  EXPECT_EQ(load_keymap(store_.port().get()).overrides(), first);

  ASSERT_TRUE(store_.port()->write_application_setting("notes.enabled", "false"));
  // Only the exact text "false" switches a tool off. "False" leaves it on, and so does a setting
  // that was never written, as with "ai" below.
  ASSERT_TRUE(store_.port()->write_application_setting("time.enabled", "False"));
  ASSERT_TRUE(store_.setting("time.enabled"));
  const Keymap loaded = load_keymap(store_.port().get());
  EXPECT_FALSE(loaded.feature_enabled("notes"));
  EXPECT_TRUE(loaded.feature_enabled("time"));
  EXPECT_TRUE(loaded.feature_enabled("ai"));
  // Without a store the load gives the default keymap.
  EXPECT_TRUE(load_keymap(nullptr).overrides().empty());
}

// The policy the engine's views run: the person's bindings as Windows keys, without a switched-off feature's
// commands, and none while a combination is being recorded.
TEST(CurrentKeyBindings, AreACopyThatALaterRebindLeavesAndNoneWithoutAState) {
  EXPECT_TRUE(current_key_bindings(nullptr).empty());
  Keymap keymap(core::KeymapOverrides{{"tab.new", "Ctrl+Alt+T"}});
  // A snapshot by value: the change below must not reach it, so its holder sees new bindings only
  // by asking again.
  const core::KeymapOverrides shown = current_key_bindings(&keymap);
  keymap.change([](core::KeymapOverrides& overrides) {
    overrides["tab.new"] = "Ctrl+Alt+N";
    overrides["tab.close"] = std::nullopt;
  });
  EXPECT_EQ(shown, (core::KeymapOverrides{{"tab.new", "Ctrl+Alt+T"}}));
  EXPECT_EQ(current_key_bindings(&keymap),
            (core::KeymapOverrides{{"tab.close", std::nullopt}, {"tab.new", "Ctrl+Alt+N"}}));
}

TEST(ShortcutPolicy, IsTheEffectiveBindingsAsKeysLessTheOffFeaturesAndNoneWhileRecording) {
  const auto bound = [](const std::vector<core::KeymapKeyEntry>& entries, std::string_view id)
      -> std::optional<core::KeymapKeyEntry> {
    for (const auto& entry : entries) {
      if (entry.command == id) return entry;
    }
    return std::nullopt;
  };
  core::KeymapOverrides overrides;
  overrides["tab.new"] = std::string("CmdOrCtrl+Shift+Y");
  Keymap keymap(overrides);
  auto policy = shortcut_policy_of(keymap);
  // The fields are the virtual-key code, then Control, Shift and Alt, then the command. CmdOrCtrl
  // counts as Control here.
  EXPECT_EQ(bound(policy, "tab.new"), (core::KeymapKeyEntry{'Y', true, true, false, "tab.new"}));
  EXPECT_EQ(bound(policy, "tool.notes"), (core::KeymapKeyEntry{'E', true, true, false, "tool.notes"}));
  // A second binding names the command it is the alternate of, which the shell runs; the row's own id it does not.
  const auto runs_back = [&](core::KeymapKeyEntry key) { return std::ranges::count(policy, key) == 1; };
  EXPECT_TRUE(runs_back(core::KeymapKeyEntry{219, true, false, false, "nav.back"}));
  EXPECT_TRUE(runs_back(core::KeymapKeyEntry{37, false, false, true, "nav.back"}));
  EXPECT_FALSE(bound(policy, "nav.back.alt"));
  // Every entry is a key the views can name.
  for (const auto& entry : policy) EXPECT_NE(entry.virtual_key, 0) << entry.command;

  ASSERT_TRUE(keymap.set_feature_switch("notes.enabled", "false"));
  policy = shortcut_policy_of(keymap);
  EXPECT_FALSE(bound(policy, "tool.notes"));
  EXPECT_TRUE(bound(policy, "tab.new"));

  // Recording empties the whole list, because a combination pressed to be recorded would otherwise
  // run the command it is bound to now.
  static_cast<void>(keymap.exchange_recording(true));
  EXPECT_TRUE(shortcut_policy_of(keymap).empty());
}

// What the engine runs: never the launcher's toggle (the trigger owns that key), the Work pane's commands only while
// a pane is open, no switched-off tool's commands, each key as its Windows virtual-key code; handed on only once the
// listener is there, and again on each change.
TEST(ShortcutPolicy, LeavesOutTheTriggerTheClosedWorkPaneAndOffToolsAndNamesWindowsKeys) {
  const auto keys_of = [](const std::vector<core::KeymapKeyEntry>& entries, std::string_view id) {
    std::vector<std::uint32_t> keys;
    for (const auto& entry : entries) {
      if (entry.command == id) keys.push_back(entry.virtual_key);
    }
    return keys;
  };
  Keymap keymap;
  EXPECT_FALSE(keymap.set_work_pane_open(false));  // no change, and no listener yet: nothing handed on
  std::vector<std::vector<core::KeymapKeyEntry>> handed;
  keymap.set_policy_hook([&handed](const Keymap& state) { handed.push_back(shortcut_policy_of(state)); });
  // Installing the hook and applying once give a single hand-over, the starting list the later
  // ones are compared with.
  keymap.apply_shortcut_policy();
  ASSERT_EQ(handed.size(), 1u);
  // A copy, since the vector grows with further hand-overs and a reference to its element could be
  // left dangling.
  const std::vector<core::KeymapKeyEntry> closed = handed.back();
  EXPECT_TRUE(keys_of(closed, "launcher.toggle").empty());
  EXPECT_TRUE(keys_of(closed, "work.pane.close").empty());
  EXPECT_TRUE(keys_of(closed, "work.pane.openInBrowse").empty());
  const struct {
    std::string_view command;
    core::KeymapKeyEntry key;
  } keys[] = {
      {"tab.reopen", {84, true, true, false, "tab.reopen"}},     // Ctrl+Shift+T
      {"nav.reload", {116, false, false, false, "nav.reload"}},  // F5, the second binding of reload
      {"zoom.in", {187, true, false, false, "zoom.in"}},         // Ctrl+=
      {"tool.notes", {'E', true, true, false, "tool.notes"}},
  };
  for (const auto& k : keys) EXPECT_EQ(std::ranges::count(closed, k.key), 1) << k.command;

  EXPECT_TRUE(keymap.set_work_pane_open(true));
  ASSERT_EQ(handed.size(), 2u);
  EXPECT_EQ(keys_of(handed.back(), "work.pane.close"), std::vector<std::uint32_t>{27});  // Escape
  // Opening the pane adds exactly two entries and takes none away, so the ordinary shortcuts keep
  // working beside it.
  EXPECT_EQ(handed.back().size(), closed.size() + 2);
  EXPECT_FALSE(keymap.set_work_pane_open(true));
  EXPECT_EQ(handed.size(), 2u);

  ASSERT_TRUE(keymap.set_feature_switch("notes.enabled", "false"));
  // The switch hands the list on by itself; no extra apply call is needed after it.
  ASSERT_EQ(handed.size(), 3u);
  EXPECT_TRUE(keys_of(handed.back(), "tool.notes").empty());
  // The page still lists it.
  EXPECT_TRUE(std::ranges::any_of(keymap_entries(keymap), [](const auto& row) { return row.id == "tool.notes"; }));
}

// Ctrl+Q quits, as the menu shows, unless the person gave it to one of the table's commands.
TEST(ShortcutPolicy, CtrlQQuitsUnlessABindingTookIt) {
  // Gathers all commands on plain Ctrl+Q, with no Shift or Alt. Comparing the whole list also
  // proves that quit and a rebound command never hold the key together.
  const auto ctrl_q = [](const Keymap& keymap) {
    std::vector<std::string> commands;
    for (const auto& entry : shortcut_policy_of(keymap)) {
      if (entry.virtual_key == 'Q' && entry.control && !entry.shift && !entry.alt) commands.push_back(entry.command);
    }
    return commands;
  };
  EXPECT_EQ(ctrl_q(Keymap()), std::vector<std::string>{"browser.quit"});
  core::KeymapOverrides overrides;
  overrides["nav.reload"] = std::string("CmdOrCtrl+Q");
  EXPECT_EQ(ctrl_q(Keymap(overrides)), std::vector<std::string>{"nav.reload"});
}

// One binding's key: its Windows virtual-key code with the three modifiers, or nothing for a text that names no key
// here (the Command key) or does not parse; the row's command id is the key's command.
TEST(ShortcutPolicy, EachBindingIsItsWindowsKeyOrNothing) {
  const struct {
    const char* accelerator;
    std::optional<core::KeymapKeyEntry> key;
  } cases[] = {
      {"CmdOrCtrl+Shift+T", core::KeymapKeyEntry{84, true, true, false, "tab.new"}},
      {"Alt+F4", core::KeymapKeyEntry{115, false, false, true, "tab.new"}},
      {"control+option+,", core::KeymapKeyEntry{188, true, false, true, "tab.new"}},
      {"Shift+PageDown", core::KeymapKeyEntry{34, false, true, false, "tab.new"}},
      {"Cmd+T", std::nullopt},
      {"Command+Shift+T", std::nullopt},
      {"Ctrl+Ctrl+T", std::nullopt},
      {"Ctrl+", std::nullopt},
      {"", std::nullopt},  // unbound
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.accelerator);
    // The row is always New Tab, so only the accelerator decides the result; the expected command
    // comes from this id.
    core::KeymapEntry binding{std::nullopt, "tab.new", "New Tab", false, 1};
    // The empty case leaves the accelerator unset, the form an unbound row has, instead of passing
    // an empty text to be parsed.
    if (*c.accelerator != '\0') binding.accelerator = c.accelerator;
    EXPECT_EQ(shortcut_policy_entry(binding), c.key);
  }
  // A second binding runs the command it is the alternate of.
  EXPECT_EQ(shortcut_policy_entry(core::KeymapEntry{std::string("Alt+Left"), "nav.back.alt", "Back", false, 4}),
            (core::KeymapKeyEntry{37, false, false, true, "nav.back"}));
}

// With Work switched off no command that opens the Work tool keeps its key, whether or not a pane is open.
TEST(ShortcutPolicy, WorkSwitchedOffTakesEveryWorkCommandsKey) {
  const auto work_commands = [](const std::vector<core::KeymapKeyEntry>& policy) {
    std::size_t count = 0;
    // Goes by the tool a command opens and not by how its id begins, so a command with another
    // prefix that opens Work is counted too.
    for (const auto& entry : policy) count += core::tool_for_command(entry.command) == "work" ? 1 : 0;
    return count;
  };
  Keymap keymap;
  // The pane is opened first so that its own commands are in the list as well and have to
  // disappear with the switch.
  static_cast<void>(keymap.set_work_pane_open(true));
  // Without this check the zero below would also hold if Work had no keys to begin with.
  ASSERT_GT(work_commands(shortcut_policy_of(keymap)), 0u);
  ASSERT_TRUE(keymap.set_feature_switch("work.enabled", "false"));
  const auto policy = shortcut_policy_of(keymap);
  EXPECT_EQ(work_commands(policy), 0u);
  // The list is not simply empty: commands outside Work keep their keys, and the launcher's toggle
  // is still left out.
  EXPECT_TRUE(std::ranges::any_of(policy, [](const auto& entry) { return entry.command == "tab.new"; }));
  EXPECT_FALSE(std::ranges::any_of(policy, [](const auto& entry) { return entry.command == "launcher.toggle"; }));
}

}  // namespace keymap_commands_test
