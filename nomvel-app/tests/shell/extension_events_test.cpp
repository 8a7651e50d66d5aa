// The extension service's messages and the engine's extension reports through the program's own dispatch, over the
// shell's real tables and the scripted engine, which records every start, erasure and answer.

#include "nomvel/app/shell/extension_events.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/browser_requests.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/extension_popups.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/ipc/lib.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace extension_events_test {

using core::Ulid;
using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using Answer = BrowserRequestAnswer;
namespace code = browser_request_code;

const core::Ulid kFirst{3, 1};
const core::Ulid kSecond{3, 2};

ExtensionRuntimeRecord extension(core::Ulid id) { return ExtensionRuntimeRecord{id, "1.0", "{}", 0, {}, {}}; }

// A bootstrapped shell of profile A (window 1, tabs 1 and 2) with profile B registered, over the program's dispatch.
struct Shell : test_support::ShellAreasRig {
  Shell() {
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
    add_tab(1);
    add_tab(2);
    state.session_save.tracking = true;
    state.dispatch.bootstrapped = true;
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  void post(EngineEvent event) { send(engine_event_message(std::move(event))); }
  // The line the message wrote.
  std::string send_and_read(ShellMessage message) {
    ::testing::internal::CaptureStderr();
    send(std::move(message));
    return ::testing::internal::GetCapturedStderr();
  }
  void run_extensions_of_a() {
    send(set_profile_extensions_message({kProfileA, {extension(kFirst)}, {}, std::nullopt}));
  }
  void request(const BrowserRequest& r) {
    post(EngineEvent::of<EngineEventKind::ExtensionBrowserRequest>(BoxedRequest{EngineRecord::of(r)}));
  }
  std::vector<Answer> answers() {
    std::vector<Answer> out;
    for (const auto& a : engine->browser_answers) out.push_back(a.answer);
    engine->browser_answers.clear();
    return out;
  }
  // The answers to a request of profile A's running extensions, and how many items it added; its lines are dropped.
  struct Settled {
    std::vector<Answer> answers;
    std::ptrdiff_t added = 0;
  };
  Settled settle(const BrowserRequest& r) {
    const auto before = static_cast<std::ptrdiff_t>(state.tables.items.size());
    ::testing::internal::CaptureStderr();
    request(r);
    static_cast<void>(::testing::internal::GetCapturedStderr());
    return {answers(), static_cast<std::ptrdiff_t>(state.tables.items.size()) - before};
  }
  std::vector<std::string> extension_calls() const {
    std::vector<std::string> out;
    for (const auto& c : engine->extension_calls) out.push_back(c.call);
    return out;
  }

  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

BrowserRequest create_tab(std::optional<std::uint64_t> window = std::nullopt) {
  BrowserRequest r;
  r.kind = browser_request_kind::kCreateTab;
  r.window = window;
  r.profile = kProfileA;
  r.request_id = 41;
  return r;
}

ProfileReport start_report(core::Ulid extension, bool started, std::string text) {
  ProfileReport report;
  report.profile = kProfileA;
  report.item = ItemId(extension);
  report.flags[0] = started ? 1 : 0;
  report.text = std::move(text);
  return report;
}

TEST(ExtensionMessages, ASetStartsItsExtensionsAndARemovalErasesOnesData) {
  Shell shell;
  shell.send(set_profile_extensions_message(
      {kProfileA, {extension(kFirst), extension(kSecond)}, {}, std::nullopt}));
  EXPECT_EQ(shell.extension_calls(), (std::vector<std::string>{"start_extension", "start_extension"}));
  EXPECT_TRUE(core::extensions::has_active_extension_profile(shell.state.extension_runtimes.running, kProfileA));

  shell.send(extension_removed_message(kProfileA, extension(kFirst)));
  EXPECT_EQ(shell.extension_calls().back(), "erase_extension_data");
  EXPECT_EQ(extension_start_state(shell.state, kProfileA, kFirst), nullptr);
  EXPECT_NE(extension_start_state(shell.state, kProfileA, kSecond), nullptr);
  EXPECT_FALSE(shell.state.extension_runtimes.runtime_tables.at(kProfileA).contains(kFirst));
}

// The engine's start outcome (event 11) names the extension as the report's item: a start makes it run, a failure
// keeps the engine's text and is logged; an outcome for an extension the profile does not have is dropped.
TEST(ExtensionEvents, AStartOutcomeSetsTheExtensionsStartState) {
  struct Case {
    const char* name;
    ProfileReport report;
    std::optional<ExtensionStartState> expected;  // none: the start state stays Starting
    std::string line;
  };
  const Case cases[] = {
      {"started", start_report(kFirst, true, "Name 1.0"),
       ExtensionStartState{ExtensionStartKind::Running, RunningExtensionRecord{kFirst, 0}, {}}, ""},
      {"failed", start_report(kFirst, false, "Invalid extension identity."),
       ExtensionStartState{ExtensionStartKind::NotRunning, {}, "Invalid extension identity."},
       "extensions: an extension failed to start: Invalid extension identity.\n"},
      {"another extension", start_report(kSecond, true, "Other 1.0"), std::nullopt, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.run_extensions_of_a();
    ProfileReport report = c.report;
    EXPECT_EQ(shell.send_and_read(engine_event_message(
                  EngineEvent::of<EngineEventKind::ExtensionRuntimeReport>(std::move(report)))),
              c.line);
    const ExtensionStartState* start = extension_start_state(shell.state, kProfileA, kFirst);
    ASSERT_NE(start, nullptr);
    EXPECT_EQ(*start, c.expected.value_or(ExtensionStartState{ExtensionStartKind::Starting, {}, {}}));
  }
}

// An extension's browser request (event 4) is settled by the shell and answered to the engine; the tab it asks for
// opens only in the focused window of its own profile.
TEST(ExtensionEvents, ABrowserRequestIsSettledAndAnswered) {
  struct Case {
    const char* name;
    void (*arrange)(Shell&) = nullptr;
    BrowserRequest request;
    bool opened;  // else the error below
    std::uint8_t error = 0;
  };
  const Case cases[] = {
      {"a tab of the running profile", [](Shell&) {}, create_tab(), true},
      {"in the window it names", [](Shell&) {}, create_tab(1), true},
      {"in a window not the focused one", [](Shell&) {}, create_tab(2), false, code::kOutOfScope},
      {"in a window not the profile's", [](Shell& s) { s.window().profile = kProfileB; }, create_tab(), false,
       code::kOutOfScope},
      {"before bootstrap", [](Shell& s) { s.state.dispatch.bootstrapped = false; }, create_tab(), false,
       code::kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.run_extensions_of_a();
    c.arrange(shell);
    const auto [answers, added] = shell.settle(c.request);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(added, c.opened ? 1 : 0);
    if (c.opened) {
      EXPECT_EQ(answers[0].kind, Answer::Kind::OkTab);
      EXPECT_EQ(shell.window().active_item, answers[0].tab);
    } else {
      EXPECT_EQ(answers[0], (Answer{Answer::Kind::Error, {}, 0, c.error}));
    }
  }
}

// An extension page (kind 0) opens in the focused window of the request's profile and comes to the front once the
// engine took the answer; a page the engine did not take the answer for is closed again.
TEST(ExtensionEvents, AnExtensionPageStaysOnlyWhenTheExtensionLearnsOfIt) {
  struct Case {
    const char* name;
    void (*arrange)(Shell&) = nullptr;
    std::optional<std::uint8_t> error;  // none: ok with the window and the new tab
    bool kept;
  };
  const Case cases[] = {
      {"taken", [](Shell&) {}, std::nullopt, true},
      {"the answer not taken", [](Shell& s) { s.engine->answers["answer_browser_request"] = 1; }, std::nullopt, false},
      {"a window not the profile's", [](Shell& s) { s.window().profile = kProfileB; }, code::kOutOfScope, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.run_extensions_of_a();
    c.arrange(shell);
    BrowserRequest page;
    page.kind = browser_request_kind::kOpenExtensionPage;
    page.profile = kProfileA;
    page.request_id = 42;
    const auto [answers, added] = shell.settle(page);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(added, c.kept ? 1 : 0);
    if (c.error) {
      EXPECT_EQ(answers[0], (Answer{Answer::Kind::Error, {}, 0, *c.error}));
      continue;
    }
    EXPECT_EQ(answers[0].kind, Answer::Kind::OkWindowTab);
    EXPECT_EQ(answers[0].window, 1u);
    const core::Tab* tab = core::items_tab(shell.state.tables.items, answers[0].tab);
    EXPECT_EQ(tab != nullptr, c.kept);
    if (c.kept) {
      EXPECT_EQ(tab->content.kind(), core::TabContent::Kind::ExtensionOwned);
      EXPECT_EQ(shell.window().active_item, answers[0].tab);
    }
  }
}

// A tab creation while the settings view is in front waits for the return to the pages and is settled when the
// return completes.
TEST(ExtensionEvents, ATabCreationWaitsForTheReturnToThePages) {
  Shell shell;
  shell.run_extensions_of_a();
  store_tool_view(shell.state, 1, ToolView::Settings);
  shell.request(create_tab());
  EXPECT_TRUE(shell.answers().empty());
  ASSERT_NE(shell.state.extension_runtimes.parked_request, nullptr);
  ASSERT_TRUE(shell.state.tool_views.pending_return);

  ShellMessage done(kReturnCompletedKind);
  done.set_byte(1, 1);
  done.set_word(8, shell.state.tool_views.pending_return->revision);
  shell.send(std::move(done));
  const std::vector<Answer> answers = shell.answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, Answer::Kind::OkTab);
  EXPECT_EQ(shell.state.extension_runtimes.parked_request, nullptr);
}

// The engine's settlement of an action invocation (event 9) settles the invocation its correlation names, once; a
// refusal is reported with its reason.
TEST(ExtensionEvents, AnInvocationSettlementIsTakenOnceForItsOwnProfile) {
  struct Case {
    const char* name;
    engine::ExtensionPopupOutcome outcome;
    ProfileId from;
    std::string line;
    bool still_pending;
  };
  const Case cases[] = {
      {"done", engine::ExtensionPopupOutcome::Done, kProfileA, "", false},
      {"refused", engine::ExtensionPopupOutcome::Failed, kProfileA,
       "extensions: toolbar action rejected with typed reason ActionDisabled\n", false},
      {"another profile's", engine::ExtensionPopupOutcome::Done, kProfileB,
       "extensions: toolbar action settlement crossed profile authority\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    note_action_invocation(shell.state, kProfileA, 5);
    const auto settle = [&] {
      ProfileReport report;
      report.profile = c.from;
      report.record = EngineRecord::of(engine::ToolbarActionSettlement{
          5, c.outcome, core::extensions::ExtensionActionFailure::ActionDisabled, {}});
      return shell.send_and_read(
          engine_event_message(EngineEvent::of<EngineEventKind::ToolbarActionSettled>(std::move(report))));
    };
    EXPECT_EQ(settle(), c.line);
    EXPECT_EQ(shell.state.extension_runtimes.pending_invocations.contains(5), c.still_pending);
    if (!c.still_pending) EXPECT_EQ(settle(), "");  // settled already: stale, nothing reported
  }
}

// A refreshed action state of `extension` on `profile`'s list, with its title and revision.
core::extensions::ExtensionActionState refreshed_state(ProfileId profile, std::string_view title,
                                                       std::uint64_t revision, core::Ulid extension = kFirst) {
  core::extensions::ExtensionActionKey key;
  key.kind = {extension.hi, extension.lo};
  key.list = {profile.value().hi, profile.value().lo};
  return core::extensions::build_extension_action_state(key, revision, title, "", nullptr, true, true, false).value();
}

// The record of event 8 for profile A's surface generation `generation`: `extension`'s state on `listed`'s list (none
// for an empty title), or failed.
engine::ToolbarActionsRefresh refreshed(std::uint64_t generation, ProfileId listed, bool failed,
                                        std::string_view title = "Notes", std::uint64_t revision = 2,
                                        core::Ulid extension = kFirst) {
  engine::ToolbarActionsRefresh refresh;
  refresh.owner_generation = generation;
  refresh.profile = engine::key_of(kProfileA.value());
  refresh.extension = engine::key_of(extension);
  const core::extensions::ActionListWords list{listed.value().hi, listed.value().lo};
  std::vector<core::extensions::ExtensionActionState> states;
  if (!title.empty()) states.push_back(refreshed_state(listed, title, revision, extension));
  auto batch = core::extensions::build_extension_action_list({}, list, std::move(states));
  EXPECT_TRUE(batch.has_value());
  if (batch) refresh.batch = std::move(*batch);
  if (failed) {
    refresh.outcome = engine::ExtensionPopupOutcome::Failed;
    refresh.batch = std::unexpected(core::extensions::ExtensionActionFailure::ActionUnavailable);
  }
  return refresh;
}

// Profile A's surface at generation 3 with its runtime (identity {9, 9}, handle 4), live or ended.
ExtensionSurfaceRecord& hold_surface(Shell& shell, bool live) {
  auto runtime = std::make_shared<ExtensionSurfaceRuntime>();
  runtime->live = live;
  runtime->identity = Ulid{9, 9};
  runtime->handle = 4;
  auto& surface = shell.state.extension_runtimes.surfaces[kProfileA];
  surface.runtime = runtime;
  surface.generation = 3;
  return surface;
}

// Event 8 for profile A through the dispatch; what the shell logged.
std::string post_refresh(Shell& shell, engine::ToolbarActionsRefresh refresh) {
  ProfileReport report;
  report.profile = kProfileA;
  report.record = EngineRecord::of(std::move(refresh));
  return shell.send_and_read(
      engine_event_message(EngineEvent::of<EngineEventKind::ToolbarActionsRefreshed>(std::move(report))));
}

// Event 8 through the dispatch: only the refresh of the surface generation the shell holds, with a live runtime,
// for its own profile, changes what the chrome is shown; a failed one keeps the actions to be asked for again.
TEST(ExtensionEvents, RefreshedActionsAreShownOnlyForTheLiveSurfaceTheyWereAskedFor) {
  struct Case {
    const char* name;
    std::uint64_t generation;
    bool live;
    ProfileId listed;
    bool failed;
    std::string line;
    bool shown;
    bool stale_after;
  };
  const Case cases[] = {
      {"the held generation", 3, true, kProfileA, false, "", true, false},
      {"an older generation", 2, true, kProfileA, false, "", false, true},
      {"a runtime that ended", 3, false, kProfileA, false, "", false, true},
      {"failed", 3, true, kProfileA, true, "extensions: native toolbar action refresh failed; retaining prior state\n",
       false, true},
      {"another profile's list", 3, true, kProfileB, false,
       "extensions: contradictory or over-capacity toolbar action settlement\n", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.window().active_item = item_id(2);
    hold_surface(shell, c.live);
    ASSERT_TRUE(core::extensions::add_active_extension_profile(shell.state.extension_runtimes.stale_actions, kProfileA));
    const auto post = [&](engine::ToolbarActionsRefresh refresh) { return post_refresh(shell, std::move(refresh)); };
    EXPECT_EQ(post(refreshed(c.generation, c.listed, c.failed)), c.line);
    const auto& registrations = shell.state.extension_runtimes.host_registrations;
    const auto& shown = shell.sink->actions_shown;
    EXPECT_EQ(core::extensions::has_active_extension_profile(shell.state.extension_runtimes.stale_actions, kProfileA),
              c.stale_after);
    if (!c.shown) {
      EXPECT_FALSE(registrations.contains(kProfileA));
      EXPECT_TRUE(shown.empty());
      EXPECT_FALSE(shell.state.projections.toolbar_action_records.contains(kProfileA));
      continue;
    }
    ASSERT_TRUE(registrations.contains(kProfileA));
    const ExtensionActionState& registered = registrations.at(kProfileA);
    EXPECT_EQ(registered.runtime, (Ulid{9, 9}));
    EXPECT_EQ(registered.handle, 4u);
    ASSERT_EQ(registered.actions.size(), 1u);
    EXPECT_EQ(registered.actions[0], (ExtensionActionEntry{kProfileA, item_id(2), true, 1, 2, kFirst}));
    ASSERT_EQ(shown.size(), 1u);
    EXPECT_EQ(shown[0].profile_id, kProfileA.to_string());
    EXPECT_EQ(shown[0].tab_id, item_id(2).to_string());
    ASSERT_EQ(shown[0].actions.size(), 1u);
    const ipc::ExtensionActionView& action = shown[0].actions[0];
    EXPECT_EQ(action.runtime.install_id, core::format_ulid(kFirst));
    EXPECT_EQ(action.runtime.generation, ipc::operation_id_text(3));
    EXPECT_EQ(action.revision, ipc::operation_id_text(2));
    EXPECT_EQ(action.label, "Notes");
    EXPECT_TRUE(action.enabled);
    EXPECT_TRUE(action.presents_popup);
    // The same states again change nothing the chrome is shown; a new title is shown with its revision.
    EXPECT_EQ(post(refreshed(3, kProfileA, false)), "");
    EXPECT_EQ(shown.size(), 1u);
    EXPECT_EQ(post(refreshed(3, kProfileA, false, "Notes (2)", 3)), "");
    ASSERT_EQ(shown.size(), 2u);
    ASSERT_EQ(shown[1].actions.size(), 1u);
    EXPECT_EQ(shown[1].actions[0].label, "Notes (2)");
    EXPECT_EQ(shown[1].actions[0].revision, ipc::operation_id_text(3));
  }
}

// Event 16 for profile A: the person typed `extension`'s action key into tab `tab`; what the shell logged.
std::string post_shortcut(Shell& shell, core::Ulid extension, core::ids::ItemId tab) {
  ProfileReport report;
  report.profile = kProfileA;
  report.item = tab;
  report.record = EngineRecord::of(engine::ActionShortcutPress{engine::key_of(extension), 7});
  return shell.send_and_read(
      engine_event_message(EngineEvent::of<EngineEventKind::ActionShortcutSettled>(std::move(report))));
}

// Event 16 through the dispatch: the chrome is asked to press exactly the button of the extension whose key was typed,
// as it shows it on the tab in front; a key of an extension with no button there, on another tab, of a disabled
// button or of an ended runtime is refused with its reason as a notice on the tab, and the actions are asked for
// again.
TEST(ExtensionEvents, AnActionsShortcutAsksTheChromeToPressThatExtensionsButtonOnTheTabInFront) {
  Shell shell;
  shell.window().active_item = item_id(2);
  hold_surface(shell, true);
  ASSERT_EQ(post_refresh(shell, refreshed(3, kProfileA, false, "Notes", 2, kFirst)), "");
  ASSERT_EQ(post_refresh(shell, refreshed(3, kProfileA, false, "Clips", 5, kSecond)), "");
  EXPECT_EQ(post_shortcut(shell, kSecond, item_id(2)), "");
  ASSERT_EQ(shell.sink->shortcuts.size(), 1u);
  const ipc::ExtensionActionShortcutView& asked = shell.sink->shortcuts[0];
  EXPECT_EQ(asked.profile_id, kProfileA.to_string());
  EXPECT_EQ(asked.tab_id, item_id(2).to_string());
  EXPECT_EQ(asked.runtime.install_id, core::format_ulid(kSecond));
  EXPECT_EQ(asked.runtime.generation, ipc::operation_id_text(3));
  EXPECT_EQ(asked.action_revision, ipc::operation_id_text(5));
  EXPECT_TRUE(shell.sink->action_failures.empty());

  using F = ipc::ExtensionActionFailure;
  struct Case {
    const char* name;
    void (*change)(Shell&);
    core::Ulid extension;
    core::ids::ItemId tab;
    F reason;
  };
  const Case cases[] = {
      {"an extension without a button", [](Shell&) {}, Ulid{3, 9}, item_id(2), F::ActionUnavailable},
      {"typed into another tab", [](Shell&) {}, kFirst, item_id(1), F::ActionUnavailable},
      {"a disabled button",
       [](Shell& s) { s.state.extension_runtimes.host_registrations.at(kProfileA).actions[0].enabled = false; },
       kFirst, item_id(2), F::ActionDisabled},
      {"the runtime ended", [](Shell& s) { hold_surface(s, false); }, kFirst, item_id(2), F::TabUnavailable},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell refused;
    refused.window().active_item = item_id(2);
    hold_surface(refused, true);
    ASSERT_EQ(post_refresh(refused, refreshed(3, kProfileA, false, "Notes", 2, kFirst)), "");
    c.change(refused);
    const std::size_t refreshes = refused.engine->action_refreshes.size();
    EXPECT_EQ(post_shortcut(refused, c.extension, c.tab),
              "extensions: action shortcut rejected with typed reason " +
                  std::string(action_rejection_name(c.reason)) + "\n");
    EXPECT_TRUE(refused.sink->shortcuts.empty());
    // The notice is shown only on the tab in front.
    EXPECT_EQ(refused.sink->action_failures.size(), c.tab == item_id(2) ? 1u : 0u);
    const bool refreshed_again = c.reason != F::TabUnavailable;
    EXPECT_EQ(refused.engine->action_refreshes.size() > refreshes, refreshed_again);
  }
}

// The engine refreshes each extension of a profile on its own: each refresh replaces only its extension's actions,
// an empty one drops them, and the states of an older surface generation go with the first refresh of a newer one.
TEST(ExtensionEvents, EachExtensionsRefreshReplacesOnlyItsOwnActions) {
  Shell shell;
  shell.window().active_item = item_id(2);
  ExtensionSurfaceRecord& surface = hold_surface(shell, true);
  const auto post = [&](engine::ToolbarActionsRefresh refresh) { return post_refresh(shell, std::move(refresh)); };
  const auto& shown = shell.sink->actions_shown;
  const auto labels = [&] {
    std::vector<std::pair<std::string, std::string>> listed;
    if (shown.empty()) return listed;
    for (const auto& action : shown.back().actions) listed.emplace_back(action.runtime.install_id, action.label);
    return listed;
  };
  const std::string first = core::format_ulid(kFirst);
  const std::string second = core::format_ulid(kSecond);
  using Listed = std::vector<std::pair<std::string, std::string>>;

  EXPECT_EQ(post(refreshed(3, kProfileA, false, "Notes", 2, kSecond)), "");
  EXPECT_EQ(post(refreshed(3, kProfileA, false, "Clips", 5, kFirst)), "");
  EXPECT_EQ(labels(), (Listed{{first, "Clips"}, {second, "Notes"}}));
  EXPECT_EQ(shell.state.extension_runtimes.host_registrations.at(kProfileA).actions.size(), 2u);
  // A new state of one extension keeps the other's.
  EXPECT_EQ(post(refreshed(3, kProfileA, false, "Notes (1)", 3, kSecond)), "");
  EXPECT_EQ(labels(), (Listed{{first, "Clips"}, {second, "Notes (1)"}}));
  // An extension that reports no action any more loses its button alone.
  EXPECT_EQ(post(refreshed(3, kProfileA, false, "", 0, kFirst)), "");
  EXPECT_EQ(labels(), (Listed{{second, "Notes (1)"}}));
  // A failed refresh of one extension leaves what is shown.
  const std::size_t told = shown.size();
  static_cast<void>(post(refreshed(3, kProfileA, true, "Clips", 6, kFirst)));
  EXPECT_EQ(shown.size(), told);
  EXPECT_EQ(labels(), (Listed{{second, "Notes (1)"}}));
  // Under the next surface generation the first refresh shows only what was refreshed under it.
  surface.generation = 4;
  EXPECT_EQ(post(refreshed(4, kProfileA, false, "Clips", 6, kFirst)), "");
  EXPECT_EQ(labels(), (Listed{{first, "Clips"}}));
  EXPECT_EQ(shown.back().actions[0].runtime.generation, ipc::operation_id_text(4));
  EXPECT_EQ(post(refreshed(4, kProfileA, false, "Notes (1)", 3, kSecond)), "");
  EXPECT_EQ(labels(), (Listed{{first, "Clips"}, {second, "Notes (1)"}}));
  // The extension host's registration going clears the refreshed states with it.
  EXPECT_TRUE(unregister_extension_host(shell.state, kProfileA));
  EXPECT_FALSE(shell.state.extension_runtimes.refreshed_actions.contains(kProfileA));
}

// An extension switched off or removed leaves the toolbar at once: the engine refreshes only the extensions that run,
// and a removal asks for no refresh at all, so nothing else would take its button away (a click on it is refused).
TEST(ExtensionEvents, AnExtensionSwitchedOffOrRemovedLeavesTheToolbarAtOnce) {
  Shell shell;
  shell.window().active_item = item_id(2);
  shell.send(set_profile_extensions_message({kProfileA, {extension(kFirst), extension(kSecond)}, {}, std::nullopt}));
  hold_surface(shell, true);
  const auto& shown = shell.sink->actions_shown;
  const auto labels = [&] {
    std::vector<std::string> listed;
    for (const auto& action : shown.back().actions) listed.push_back(action.label);
    return listed;
  };
  static_cast<void>(post_refresh(shell, refreshed(3, kProfileA, false, "Clips", 5, kFirst)));
  static_cast<void>(post_refresh(shell, refreshed(3, kProfileA, false, "Notes", 2, kSecond)));
  ASSERT_EQ(labels(), (std::vector<std::string>{"Clips", "Notes"}));

  // The second one switched off: the set lists the first alone.
  shell.send(set_profile_extensions_message({kProfileA, {extension(kFirst)}, {}, std::nullopt}));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Clips"}));
  static_cast<void>(post_refresh(shell, refreshed(3, kProfileA, false, "Clips", 5, kFirst)));
  EXPECT_EQ(labels(), (std::vector<std::string>{"Clips"}));
  shell.send(extension_removed_message(kProfileA, extension(kFirst)));
  EXPECT_TRUE(labels().empty());
  EXPECT_FALSE(shell.state.extension_runtimes.refreshed_actions.contains(kProfileA));
}

// A new surface generation whose refresh brings the same states registers nothing new, but the chrome is shown the
// actions again under it, so that a click on what it shows reaches the engine under the generation the engine holds.
TEST(ExtensionEvents, ANewGenerationShowsUnchangedActionsAgainAndTheirClickReachesTheEngine) {
  Shell shell;
  shell.window().active_item = item_id(2);
  ExtensionSurfaceRecord& surface = hold_surface(shell, true);
  const auto& shown = shell.sink->actions_shown;
  EXPECT_EQ(post_refresh(shell, refreshed(3, kProfileA, false)), "");
  ASSERT_EQ(shown.size(), 1u);
  const ExtensionActionState registered = shell.state.extension_runtimes.host_registrations.at(kProfileA);

  surface.generation = 4;
  EXPECT_EQ(post_refresh(shell, refreshed(4, kProfileA, false)), "");
  EXPECT_EQ(shell.state.extension_runtimes.host_registrations.at(kProfileA), registered);
  ASSERT_EQ(shown.size(), 2u);
  ASSERT_EQ(shown[1].actions.size(), 1u);
  EXPECT_EQ(shown[1].actions[0].runtime.generation, ipc::operation_id_text(4));
  // Asked again under the same generation, nothing is shown again.
  EXPECT_EQ(post_refresh(shell, refreshed(4, kProfileA, false)), "");
  EXPECT_EQ(shown.size(), 2u);

  const ToolbarActionClick click{kProfileA, kFirst, 4, 2, {790, 4, 10, 20}, ToolbarActionMode::Activate};
  EXPECT_EQ(invoke_toolbar_action(shell.state, click), answers::kNativePending);
  ASSERT_EQ(shell.engine->toolbar_invocations.size(), 1u);
  EXPECT_EQ(shell.engine->toolbar_invocations[0].click.runtime_generation, 4u);
}

// The address for a tab an extension opened (event 5) is loaded only while the tab still waits for it.
TEST(ExtensionEvents, AnOpenedTabIsNavigatedOnlyWhileItWaitsForItsAddress) {
  struct Case {
    const char* name;
    std::uint64_t tab;
    ProfileId profile;
    std::uint64_t serial;
    bool navigated;
  };
  const Case cases[] = {
      {"the waiting tab", 3, kProfileA, 0, true},
      {"a stale serial", 3, kProfileA, 9, false},
      {"a tab with an address", 1, kProfileA, 0, false},
      {"another profile", 3, kProfileB, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.admit_views();
    shell.add_tab_showing(3, "", false);
    ProfileReport report;
    report.profile = c.profile;
    report.item = item_id(c.tab);
    report.serial = c.serial;
    report.text = "https://opened.test/";
    shell.post(EngineEvent::of<EngineEventKind::OpenedTabNavigation>(std::move(report)));
    const auto serial = core::items_pending_navigation_serial(shell.state.tables.items, item_id(3));
    EXPECT_EQ(serial.has_value() || shell.tab(3).url.has_value(), c.navigated);
  }
}

}  // namespace extension_events_test
}  // namespace nomvel::app
