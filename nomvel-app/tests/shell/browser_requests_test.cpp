// Extensions' browser requests settled against the shell's real tables, answered to the scripted engine, which
// records every answer and tab operation. Zoom requests go to a recorded stand-in of the site-zoom area.

#include "nomvel/app/shell/browser_requests.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "shell_areas_fixture.hpp"
#include "tab_lifecycle_stand_in.hpp"

namespace nomvel::app {
namespace browser_requests_test {

using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using Answer = BrowserRequestAnswer;
namespace kind = browser_request_kind;
namespace code = browser_request_code;

// The code sends browser requests of an extension through `settle_browser_request` and compares
// what the scripted engine was answered with the tables, engine calls and hook calls that result.
// A rig holds the shell state with two profiles, and the hook structs here replace the
// neighbouring areas: tests preset their fields to choose an outcome and read their counters and
// lists afterwards. `settle` runs one request and empties the engine's answers, while engine calls
// and hook records keep growing for as long as the rig lives. The table test therefore builds a
// rig per case, and the fixture tests follow one rig through several requests.
struct RuntimeHooks : ExtensionRuntimeHooks {
  bool profile_being_deleted(const ShellState&, ProfileId p) override { return deleting.contains(p); }
  bool sync_extension_surfaces(ShellState&) override {
    ++syncs;
    return false;
  }
  void announce_extension_actions(ShellState&, ProfileId) override {}
  std::set<ProfileId> deleting;
  int syncs = 0;
};

// Plays the zoom, mute and browse areas: a call is recorded and answered from the preset fields,
// so `pending`, `answer` or `mute_answer` must be set before the request is settled. Zoom is a
// factor here but a percent in the request, so 150 % arrives as 1.5.
struct ZoomArea : BrowserRequestHooks {
  std::optional<double> pending_zoom_factor(const ShellState&, ItemId) override { return pending; }
  int default_zoom_percent(const ShellState&) override { return default_percent; }
  std::uint8_t request_native_zoom(ShellState&, ItemId tab, double factor) override {
    asked.emplace_back(tab, factor);
    return answer;
  }
  OperationAnswer set_tab_muted(ShellState&, ItemId tab, bool muted) override {
    muted_tabs.emplace_back(tab, muted);
    return mute_answer;
  }
  void open_browse_surface(ShellState&) override { ++browse_opened; }
  std::optional<double> pending;
  int default_percent = 100;
  // With 0 the zoom request counts as taken and the extension gets a plain success; the table sets
  // 1 to get `kNotSettled`.
  std::uint8_t answer = 0;
  std::vector<std::pair<ItemId, double>> asked;
  OperationAnswer mute_answer = answers::kApplied;
  std::vector<std::pair<ItemId, bool>> muted_tabs;
  int browse_opened = 0;
};

// The fields between the kind and the code stay empty, because expected answers are compared as
// whole values.
Answer error(std::uint8_t c) { return Answer{Answer::Kind::Error, {}, 0, c}; }

// The defaults name profile A's live tab 1, so a case spells out only what it varies. Without a
// zoom percent, a `kSetZoom` request asks for the default zoom. The id 40 is what `settle` expects
// back on the answers.
BrowserRequest request(std::uint8_t k, std::uint64_t tab = 1, std::optional<int> zoom = std::nullopt) {
  BrowserRequest r;
  r.kind = k;
  r.tab = item_id(tab);
  r.zoom_percent = zoom;
  r.profile = kProfileA;
  r.request_id = 40;
  return r;
}

// A tab creation, in the named window when one is given.
BrowserRequest create_in(std::optional<std::uint64_t> window, std::uint8_t flag = 0) {
  BrowserRequest r = request(kind::kCreateTab);
  // `request` always names a tab, but a creation has none to name, so it is taken out again.
  r.tab.reset();
  r.window = window;
  r.flag = flag;
  return r;
}
BrowserRequest navigate(std::uint64_t tab, std::string text) {
  BrowserRequest r = request(kind::kNavigateTab, tab);
  r.text = std::move(text);
  return r;
}

// The order of `tabs` is the order the moved tabs should end up in, and `before` is the tab they
// go in front of. The window defaults to 1, the rig's own.
BrowserRequest move(std::vector<std::uint64_t> tabs, std::optional<std::uint64_t> before = std::nullopt,
                    std::uint64_t window = 1) {
  BrowserRequest r = request(kind::kMoveTabs);
  r.tab.reset();
  r.window = window;
  for (const auto n : tabs) r.tabs.push_back(item_id(n));
  if (before) r.before = item_id(*before);
  return r;
}

// Profile A runs its extensions; its window 1 shows tab 1 (live) and tab 2 (asleep); tab 30 is profile B's.
struct RequestRig : test_support::ShellAreasRig {
  RequestRig() {
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
    // Running extensions and the bootstrapped flag below are preconditions of all requests settled
    // here: the table removes them one at a time and expects `kRefused`.
    EXPECT_TRUE(core::extensions::add_active_extension_profile(state.extension_runtimes.running, kProfileA));
    state.dispatch.bootstrapped = true;
    add_tab(1);
    add_tab(2, false);
    core::Tab tab;
    // Tab 30 has an open view, so a request refused for it is refused for its profile
    // (`kOutOfScope`) and not for being asleep (`kNotLive`).
    tab.view_open = true;
    tab.url = url::parse("https://b.test/");
    EXPECT_TRUE(core::items_insert(
        state.tables.items, core::Item{item_id(30), std::nullopt,
                                       core::ItemPlacement::in_space(test_support::kSpaceB, core::ItemSection::Today),
                                       tab}));
  }
  // The answers the engine was given since the last call.
  std::vector<Answer> settle(const BrowserRequest& r) {
    TabLifecycle life{model, life_hooks};
    settle_browser_request(state, runtime_hooks, zoom, life, r);
    std::vector<Answer> out;
    for (const auto& a : engine->browser_answers) {
      // An answer must go to the profile and request id that asked; an answer for another request
      // would fail here even if its content were right.
      EXPECT_EQ(a.profile, r.profile);
      EXPECT_EQ(a.request, r.request_id);
      out.push_back(a.answer);
    }
    // Cleared so that the next call returns only its own answers. `engine->calls` is left alone
    // and keeps the calls of the whole rig.
    engine->browser_answers.clear();
    return out;
  }
  // Only the names of the calls, in the order they were made; the tab a call was for is dropped.
  std::vector<std::string> engine_tab_calls() const {
    std::vector<std::string> out;
    for (const auto& [call, item] : engine->calls) out.push_back(call);
    return out;
  }

  test_support::ModelStandIn model;
  test_support::TabLifecycleStandIn life_hooks;
  RuntimeHooks runtime_hooks;
  ZoomArea zoom;
};
// Inheriting the rig lets the tests below use its state and helpers directly, with a new rig for
// each test.
struct BrowserRequests : ::testing::Test, RequestRig {};

// Each row takes the ordinary rig, changes at most a few things through `arrange`, and settles one
// request. A row that leaves `zoom_requests` out expects none, so asking for the zoom already in
// force, or the one already pending (1.5 for 150 %), must succeed without asking the zoom area
// again.
TEST(BrowserRequestsTable, EachRequestIsSettledAgainstTheProfilesTabs) {
  struct Case {
    const char* name;
    BrowserRequest r;
    void (*arrange)(RequestRig&) = nullptr;
    Answer expected;
    std::vector<std::string> engine_calls;
    std::size_t zoom_requests = 0;
  };
  // The loop calls `arrange` unconditionally, so a row with nothing to prepare needs this empty
  // function; a null pointer would be called.
  const auto none = [](RequestRig&) {};
  const Case cases[] = {
      {"extensions not running", request(kind::kReload),
       [](RequestRig& t) { core::extensions::remove_active_extension_profile(t.state.extension_runtimes.running, kProfileA); },
       error(code::kRefused), {}},
      {"profile being deleted", request(kind::kReload), [](RequestRig& t) { t.runtime_hooks.deleting.insert(kProfileA); },
       error(code::kRefused), {}},
      {"before bootstrap", request(kind::kReload), [](RequestRig& t) { t.state.dispatch.bootstrapped = false; },
       error(code::kRefused), {}},
      {"zoom 29 %", request(kind::kSetZoom, 1, 29), none, error(code::kInvalid), {}},
      {"zoom 301 %", request(kind::kSetZoom, 1, 301), none, error(code::kInvalid), {}},
      {"the current zoom", request(kind::kSetZoom, 1, 100), none, Answer{}, {}},
      {"the default zoom, already current", request(kind::kSetZoom, 1), none, Answer{}, {}},
      {"the zoom of the pending request", request(kind::kSetZoom, 1, 150), [](RequestRig& t) { t.zoom.pending = 1.5; },
       Answer{}, {}},
      {"a new zoom", request(kind::kSetZoom, 1, 150), none, Answer{}, {}, 1},
      {"a new zoom the engine takes later", request(kind::kSetZoom, 1, 150), [](RequestRig& t) { t.zoom.answer = 1; },
       error(code::kNotSettled), {}, 1},
      {"zoom of an asleep tab", request(kind::kSetZoom, 2, 150), none, error(code::kNotLive), {}},
      {"reload", request(kind::kReload), none, Answer{}, {"reload"}},
      {"reload refused for now", request(kind::kReload), [](RequestRig& t) { t.engine->answers["reload"] = 1; },
       error(code::kNotSettled), {"reload"}},
      {"reload of an asleep tab", request(kind::kReload, 2), none, error(code::kNotLive), {}},
      {"reload of another profile's tab", request(kind::kReload, 30), none, error(code::kOutOfScope), {}},
      {"reload of an unknown tab", request(kind::kReload, 99), none, error(code::kOutOfScope), {}},
      {"back without history", request(kind::kBack), none, error(code::kInvalid), {}},
      {"back", request(kind::kBack), [](RequestRig& t) { t.tab(1).can_go_back = true; }, Answer{}, {"back"}},
      {"forward failing", request(kind::kForward),
       [](RequestRig& t) {
         // The tab needs forward history first: the row "back without history" shows that a step
         // with nowhere to go is answered `kInvalid` and never reaches the engine.
         t.tab(1).can_go_forward = true;
         // An engine byte of 2 is answered `kFailed`, while the 1 given to the refused reload
         // above becomes `kNotSettled`.
         t.engine->answers["forward"] = 2;
       },
       error(code::kFailed), {"forward"}},
      {"activating another profile's tab", request(kind::kActivateTab, 30), none, error(code::kOutOfScope), {}},
      {"closing another profile's tab", request(kind::kCloseTab, 30), none, error(code::kOutOfScope), {}},
      {"a tab in a window not the profile's", create_in(std::nullopt),
       [](RequestRig& t) { t.window().profile = kProfileB; }, error(code::kOutOfScope), {}},
      {"a tab in a window other than the focused one", create_in(7), none, error(code::kOutOfScope), {}},
      {"a tab behind the active one", create_in(std::nullopt, 1), none, error(code::kFailed), {}},
      {"a tab without a focused window", create_in(std::nullopt),
       [](RequestRig& t) { t.state.tables.focused_window.reset(); }, error(code::kOutOfScope), {}},
      {"navigating another profile's tab", navigate(30, "https://n.test/"), none, error(code::kOutOfScope), {}},
      {"navigating to nothing", navigate(1, ""), none, error(code::kInvalid), {}},
      {"muting another profile's tab", request(kind::kMuteTab, 30), none, error(code::kOutOfScope), {}},
      {"muting refused for another space", request(kind::kMuteTab, 1),
       [](RequestRig& t) { t.zoom.mute_answer = answers::kInvalidScope; }, error(code::kOutOfScope), {}},
      {"muting the engine did not admit", request(kind::kMuteTab, 1),
       [](RequestRig& t) { t.zoom.mute_answer = answers::kNativeRefused; }, error(code::kNotSettled), {}},
      {"moving into a window not the profile's", move({2}),
       [](RequestRig& t) { t.window().profile = kProfileB; }, error(code::kOutOfScope), {}},
      {"moving into an unknown window", move({2}, std::nullopt, 5), none, error(code::kOutOfScope), {}},
      {"moving another profile's tab", move({2, 30}), none, error(code::kOutOfScope), {}},
      {"moving nothing", move({}), none, error(code::kInvalid), {}},
      {"moving before a moved tab", move({1, 2}, 2), none, error(code::kFailed), {}},
      {"duplicating another profile's tab", request(kind::kDuplicateTab, 30), none, error(code::kOutOfScope), {}},
      {"duplicating a tab without an address", request(kind::kDuplicateTab, 3),
       [](RequestRig& t) { t.add_tab_showing(3, ""); }, error(code::kInvalid), {}},
      {"duplicating without a focused window", request(kind::kDuplicateTab, 1),
       [](RequestRig& t) { t.state.tables.focused_window.reset(); }, error(code::kOutOfScope), {}},
      {"closing a tab being opened of another profile", request(kind::kCloseOpeningTab, 30), none,
       error(code::kOutOfScope), {}},
      {"closing a tab that is no longer being opened", request(kind::kCloseOpeningTab, 1), none,
       error(code::kOutOfScope), {}},
      {"closing an internal page as if being opened", request(kind::kCloseOpeningTabToo, 3),
       [](RequestRig& t) { t.add_tab(3, false, core::TabContent::internal(core::InternalPage::Settings)); }, error(code::kOutOfScope), {}},
      {"an extension page whose view was not admitted", request(kind::kOpenExtensionPage),
       [](RequestRig& t) { t.model.commit_flags = kNativeRefused; }, error(code::kNotSettled), {}},
      {"an extension page in a window not the profile's", request(kind::kOpenExtensionPage),
       [](RequestRig& t) { t.window().profile = kProfileB; }, error(code::kOutOfScope), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestRig t;
    c.arrange(t);
    // Counted after `arrange`, because some rows add tab 3 there themselves.
    const auto items = t.state.tables.items.size();
    EXPECT_EQ(t.settle(c.r), std::vector<Answer>{c.expected});
    // A request answered with an error must leave no tab behind, and that includes the extension
    // page whose view the engine did not admit.
    if (c.expected.kind == Answer::Kind::Error) EXPECT_EQ(t.state.tables.items.size(), items);
    EXPECT_EQ(t.engine_tab_calls(), c.engine_calls);
    // Asserted, not just expected, because the next line reads the first entry.
    ASSERT_EQ(t.zoom.asked.size(), c.zoom_requests);
    // The rows that reach the zoom area all ask for 150 % on tab 1, hence the factor 150 / 100 =
    // 1.5.
    if (c.zoom_requests == 1) EXPECT_EQ(t.zoom.asked[0], std::make_pair(item_id(1), 1.5));
  }
}

// Every rejection of the shell's own operations is told to the extension by its reason, and only a rejection or a
// refusal of the engine is an error.
TEST(BrowserRequestDisposition, EachOutcomeAndReasonHasItsCode) {
  using ipc::OperationOutcome;
  using ipc::OperationReason;
  // Pending native work counts as success, like an applied or unchanged operation. The last row
  // pairs a NoOp outcome with the reason InvalidInput and is still an error, so the outcome alone
  // does not decide the answer.
  const std::pair<OperationAnswer, Answer> cases[] = {
      {answers::kInvalidScope, error(code::kOutOfScope)},
      {answers::kNoFocusedWindow, error(code::kOutOfScope)},
      {answers::kItemLimit, error(code::kNotCreated)},
      {answers::kUnsupported, error(code::kFailed)},
      {answers::kStoreRefused, error(code::kInvalid)},
      {answers::kNativeRefused, error(code::kNotSettled)},
      {answers::kApplied, Answer{}},
      {answers::kUnchanged, Answer{}},
      {answers::kNativePending, Answer{}},
      {OperationAnswer{OperationOutcome::NoOp, OperationReason::InvalidInput}, error(code::kInvalid)},
  };
  for (const auto& [given, expected] : cases) {
    SCOPED_TRACE(static_cast<int>(given.reason));
    EXPECT_EQ(browser_request_disposition(given), expected);
  }
}

TEST_F(BrowserRequests, ATabCreationOpensAnActiveTabInTheFocusedWindow) {
  const auto before = state.tables.items.size();
  const std::vector<Answer> answers = settle(create_in(1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, Answer::Kind::OkTab);
  // The answer names the created tab, and that same tab is now in front.
  EXPECT_EQ(window().active_item, answers[0].tab);
  EXPECT_EQ(state.tables.items.size(), before + 1);
  EXPECT_EQ(runtime_hooks.syncs, 0);
  // A view the engine did not admit: the tab is still the extension's, and the surfaces are synchronised.
  model.commit_flags = kNativeRefused;
  EXPECT_EQ(settle(create_in(1))[0].kind, Answer::Kind::OkTab);
  // The counter is never reset, so 1 means that the admitted creation did not synchronise and the
  // refused one did so once.
  EXPECT_EQ(runtime_hooks.syncs, 1);
}

TEST_F(BrowserRequests, MovedTabsArePlacedInListOrderBeforeTheNamedTab) {
  add_tab(3);
  const auto today = [&] {
    const auto ids = core::items_root_children(
        state.tables.items, core::ItemPlacement::in_space(test_support::kSpaceA, core::ItemSection::Today));
    return std::vector<ItemId>(ids.begin(), ids.end());
  };
  ASSERT_EQ(today(), (std::vector<ItemId>{item_id(1), item_id(2), item_id(3)}));
  // From [1, 2, 3], moving 3 and 2 before 1 gives [3, 2, 1]. The order of the request wins over
  // the old order of the strip, which would have given [2, 3, 1].
  EXPECT_EQ(settle(move({3, 2}, 1)), std::vector<Answer>{Answer{}});
  EXPECT_EQ(today(), (std::vector<ItemId>{item_id(3), item_id(2), item_id(1)}));
  model.commit_flags = kNativeRefused;
  // Tab 1 already stands last, so the order expected below is unchanged; this step adds that a
  // commit the engine refuses is answered `kNotSettled`.
  EXPECT_EQ(settle(move({1})), std::vector<Answer>{error(code::kNotSettled)});
  EXPECT_EQ(today(), (std::vector<ItemId>{item_id(3), item_id(2), item_id(1)}));
}

TEST_F(BrowserRequests, MutingPassesTheFlagToTheTabs) {
  BrowserRequest mute = request(kind::kMuteTab, 1);
  // The flag byte 1 must arrive at the hook as `true`. The success comes from `mute_answer`, which
  // is `kApplied` unless a test changes it.
  mute.flag = 1;
  EXPECT_EQ(settle(mute), std::vector<Answer>{Answer{}});
  EXPECT_EQ(zoom.muted_tabs, (std::vector<std::pair<ItemId, bool>>{{item_id(1), true}}));
}

TEST_F(BrowserRequests, ActivatingAndClosingChangeTheWindow) {
  // Tab 2 is asleep: activating it works without a live view, whereas the table expects a reload
  // of the same tab to be answered `kNotLive`.
  EXPECT_EQ(settle(request(kind::kActivateTab, 2)), std::vector<Answer>{Answer{}});
  EXPECT_EQ(window().active_item, item_id(2));
  EXPECT_EQ(settle(request(kind::kCloseTab, 2)), std::vector<Answer>{Answer{}});
  EXPECT_EQ(core::items_get(state.tables.items, item_id(2)), nullptr);
}

// Kinds 4 and 5 close only a tab still being opened (a web tab without an address yet).
TEST_F(BrowserRequests, ATabStillBeingOpenedIsClosedByEitherKind) {
  for (const std::uint8_t k : {kind::kCloseOpeningTab, kind::kCloseOpeningTabToo}) {
    SCOPED_TRACE(static_cast<int>(k));
    // The empty address is what makes the tab count as still being opened. Id 3 can be used again
    // in the second pass because the first one closed the tab.
    add_tab_showing(3, "");
    EXPECT_EQ(settle(request(k, 3)), std::vector<Answer>{Answer{}});
    EXPECT_EQ(core::items_get(state.tables.items, item_id(3)), nullptr);
  }
}

// A duplicate opens beside its tab and starts loading, and the extension learns the new tab.
TEST_F(BrowserRequests, ADuplicateIsAnsweredWithTheNewTabThatLoadsTheSameAddress) {
  const auto before = state.tables.items.size();
  const auto answers = settle(request(kind::kDuplicateTab, 1));
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].kind, Answer::Kind::OkTab);
  EXPECT_NE(answers[0].tab, item_id(1));
  EXPECT_EQ(state.tables.items.size(), before + 1);
  EXPECT_NE(core::items_tab(state.tables.items, answers[0].tab), nullptr);
  EXPECT_EQ(model.view_starts, std::vector<ItemId>{answers[0].tab}) << "the copy's view starts on the address";
  // A pending navigation serial shows that a load was begun for the copy, not merely that its item
  // was inserted.
  EXPECT_EQ(core::items_pending_navigation_serial(state.tables.items, answers[0].tab).has_value(), true);
}

// While the tool view is in front, a creation is parked in `extension_runtimes.parked_request` and
// the browse surface is asked for; the extension hears nothing until the replay.
TEST_F(BrowserRequests, ATabCreationWaitsWhileAToolViewIsInFront) {
  model.tool.shown = true;
  BrowserRequest create = request(kind::kCreateTab);
  create.tab.reset();
  EXPECT_TRUE(settle(create).empty());
  EXPECT_EQ(zoom.browse_opened, 1);
  ASSERT_NE(state.extension_runtimes.parked_request, nullptr);
  // A second one meanwhile, the settings view still in front, could not be created.
  model.tool.shown = true;
  BrowserRequest second = create;
  // There is one place to wait: a second creation is refused at once and neither replaces the
  // parked one nor asks for the browse surface again.
  EXPECT_EQ(settle(second), std::vector<Answer>{error(code::kNotCreated)});
  EXPECT_EQ(zoom.browse_opened, 1);
  // Once the browser shows, the waiting one is settled and answered, once.
  model.tool.shown = false;
  // The replay is called directly and not through `settle`, so it needs its own lifecycle, and its
  // answer stays in `engine->browser_answers` for the check below.
  TabLifecycle life{model, life_hooks};
  replay_parked_browser_request(state, runtime_hooks, zoom, life);
  EXPECT_EQ(engine->browser_answers.size(), 1u);
  // The place is free again, so a later creation could be parked.
  EXPECT_EQ(state.extension_runtimes.parked_request, nullptr);
}

TEST_F(BrowserRequests, AnAnswerTheEngineDoesNotTakeIsLogged) {
  // Only the delivery of the answer is turned down; the reload itself still goes through.
  engine->answers["answer_browser_request"] = 1;
  ::testing::internal::CaptureStderr();
  settle(request(kind::kReload));
  // Compared whole, so the line must appear once and nothing else may be written to stderr while
  // the request is settled.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kBrowserRequestNotAdmittedLog) + "\n");
}

}  // namespace browser_requests_test
}  // namespace nomvel::app
