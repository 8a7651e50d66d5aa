// The browser surfaces of running profiles, built from the shell's real item, space and window tables and published
// to the scripted engine, which keeps every publication. Toolbar actions and the re-announcement of a profile's
// actions belong to other areas and are recorded.

#include "nomvel/app/shell/extension_surfaces.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "model_stand_in.hpp"
#include "nomvel/app/ports/extension_surface.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/extension_toolbar.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/spaces.hpp"
#include "shell_areas_fixture.hpp"
#include "tab_lifecycle_stand_in.hpp"

namespace nomvel::app {
namespace extension_surfaces_test {

using core::ItemPlacement;
using core::ItemSection;
using core::Ulid;
using core::ids::ItemId;
using core::ids::ProfileId;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
using test_support::kSpaceB;
namespace ext = core::extensions;

// Both boolean questions are answered with false, so no profile counts as being deleted in these
// tests. Announcements are appended in call order with repeats kept, so a test can check how often
// and in which order profiles were announced.
struct Hooks : ExtensionRuntimeHooks {
  bool profile_being_deleted(const ShellState&, ProfileId) override { return false; }
  bool sync_extension_surfaces(ShellState&) override { return false; }
  void announce_extension_actions(ShellState&, ProfileId p) override { announced.push_back(p); }

  std::vector<ProfileId> announced;
};

ItemPlacement today(core::ids::SpaceId space = kSpaceA) { return ItemPlacement::in_space(space, ItemSection::Today); }

// A test starts with profile A in the running set, while profile B has only its record in the
// profiles table. A pass therefore publishes for A alone until a test moves a profile into another
// set.
struct ExtensionSurfaces : test_support::ShellAreasFixture {
  ExtensionSurfaces() {
    // Setup uses EXPECT because the ASSERT macros return from the enclosing function, which a
    // constructor does not allow.
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
    EXPECT_TRUE(ext::add_active_extension_profile(state.extension_runtimes.running, kProfileA));
  }
  void add(std::uint64_t n, ItemPlacement placement = today(), std::optional<std::uint64_t> parent = std::nullopt,
           std::string address = "") {
    core::Tab tab;
    tab.title = "T" + std::to_string(n);
    tab.url = url::parse(address.empty() ? "https://t" + std::to_string(n) + ".test/" : address);
    std::optional<ItemId> parent_id;
    if (parent) parent_id = item_id(*parent);
    ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(n), parent_id, placement, tab}));
  }
  // Folders draw their ids from the same numbers as tabs, so a number used here must not be used
  // for add() in the same test.
  void add_folder(std::uint64_t n, ItemPlacement placement = today(), std::optional<std::uint64_t> parent = {}) {
    std::optional<ItemId> parent_id;
    if (parent) parent_id = item_id(*parent);
    ASSERT_TRUE(core::items_insert(state.tables.items, core::Item{item_id(n), parent_id, placement, core::Folder{}}));
  }
  // The pass and the lines it wrote.
  std::pair<SurfacePassResult, std::string> sync() {
    ::testing::internal::CaptureStderr();
    // The lifecycle object is made anew for each pass. Whatever has to last from one pass to the
    // next is held in the state, the model or the hooks.
    TabLifecycle life{model, life_hooks};
    SurfacePassResult result = sync_extension_surfaces(state, surface_hooks, life);
    // Fetching the text also ends the capture. Only one stderr capture may be open at a time, so a
    // pass has to finish its own before the next begins.
    return {result, ::testing::internal::GetCapturedStderr()};
  }
  // The same wrapping as sync(), but entering through the maintenance retry, which works from the
  // profiles marked as waiting.
  std::pair<SurfacePassResult, std::string> retry() {
    ::testing::internal::CaptureStderr();
    TabLifecycle life{model, life_hooks};
    SurfacePassResult result = retry_extension_surfaces(state, surface_hooks, life);
    return {result, ::testing::internal::GetCapturedStderr()};
  }
  // The ids keep the order of the publication, so one comparison checks both which tabs are listed
  // and where they stand.
  static std::vector<ItemId> tab_ids(const ExtensionSurfacePublication& p) {
    std::vector<ItemId> out;
    for (const auto& tab : p.tabs) out.push_back(tab.tab.id);
    return out;
  }
  static std::vector<ProfileId> listed(const ext::ActiveExtensionProfiles& set) {
    return {set.profiles().begin(), set.profiles().end()};
  }
  // The profile's extensions run in a live runtime.
  void attach_runtime(ProfileId p) {
    // Subscripting creates the record if the profile has none. Without this call the first
    // accepted surface makes a runtime of its own whose identity is the profile's value, so a test
    // that expects runtime 5.1 has to attach it before syncing.
    state.extension_runtimes.surfaces[p].runtime = std::make_shared<ExtensionSurfaceRuntime>(true, Ulid{5, 1}, 2);
  }
  // Looks the record up with find, because subscripting would create the very record whose absence
  // some tests check. Null means the profile has no record. The pointer leads into the map and
  // must not be used after the map is cleared.
  const ExtensionSurfaceRecord* record(ProfileId p) const {
    const auto found = state.extension_runtimes.surfaces.find(p);
    return found == state.extension_runtimes.surfaces.end() ? nullptr : &found->second;
  }

  test_support::ModelStandIn model;
  test_support::TabLifecycleStandIn life_hooks;
  Hooks surface_hooks;
};

TEST_F(ExtensionSurfaces, AnUnchangedSurfaceIsPublishedOnce) {
  attach_runtime(kProfileA);
  add(1);
  add(2);
  auto [first, logged] = sync();
  EXPECT_EQ(logged, "");
  EXPECT_TRUE(first.published);
  ASSERT_EQ(engine->publications.size(), 1u);
  // This refers into the engine's vector, which may move its elements when it grows, so it is read
  // only before the next publication.
  const ExtensionSurfacePublication& p = engine->publications[0];
  EXPECT_EQ(p.surface.fields, (ext::ExtensionSurfaceFields{kProfileA, 1}));
  EXPECT_EQ(p.surface.focused_window, 1u);
  ASSERT_EQ(p.surface.windows.size(), 1u);
  EXPECT_EQ(p.surface.windows[0].tabs, test_support::item_ids({1, 2}));
  EXPECT_EQ(p.surface.windows[0].active_tab, item_id(1));
  EXPECT_EQ(*p.tabs[1].tab.title, "T2");
  EXPECT_EQ(*p.tabs[1].tab.url, "https://t2.test/");
  // Indexes count from zero within the window: tab 2 is second and has index 1, which only happens
  // to equal the window number checked next.
  EXPECT_EQ(p.tabs[1].index, 1u);
  EXPECT_EQ(p.tabs[1].window, 1u);
  EXPECT_EQ(surface_hooks.announced, std::vector<ProfileId>{kProfileA});
  // The accepted surface's toolbar actions are asked for.
  EXPECT_EQ(engine->action_refreshes, (std::vector<test_support::FakeEngine::ActionRefresh>{{kProfileA, Ulid{5, 1}, 1}}));

  // Nothing changed since the first pass, so nothing is sent and no generation is used up: the
  // next real change gets 2, not 3.
  const auto [second, quiet] = sync();
  EXPECT_FALSE(second.published);
  EXPECT_EQ(engine->publications.size(), 1u);

  // A new title is a change: generation 2, and the unchanged tab's texts are shared with the last surface.
  ASSERT_TRUE(core::items_set_title(state.tables.items, item_id(1), "Renamed"));
  sync();
  ASSERT_EQ(engine->publications.size(), 2u);
  EXPECT_EQ(engine->publications[1].surface.fields.generation, 2u);
  EXPECT_EQ(*engine->publications[1].tabs[0].tab.title, "Renamed");
  EXPECT_EQ(record(kProfileA)->generation, 2u);
  // Pointers are compared here, not texts. It holds only if the engine's copy of the publication
  // and the surface kept in the record refer to one string object.
  EXPECT_EQ(engine->publications[1].tabs[1].tab.url, record(kProfileA)->published->tabs[1].tab.url);
}

// Section comes before order of insertion: favorite 4 and pinned 3 are added late but lead the
// list. In Today, tab 1 is followed by folder 10, opened in place as 11, then folder 12's tab 13.
// Tabs 14 and 2 are left out, 5 closes the list, and tab 30 belongs to the other space. Folders
// themselves are never listed.
TEST_F(ExtensionSurfaces, TabsAreListedInSidebarOrderWithFoldersWhereTheyStand) {
  add(1);
  add_folder(10);
  add(11, today(), 10);
  add_folder(12, today(), 10);
  add(13, today(), 12);
  add(14, today(), 10);
  add(2);
  add(3, ItemPlacement::in_space(kSpaceA, ItemSection::Pinned));
  add(4, ItemPlacement::favorites(kSpaceA));
  add(5, today(), std::nullopt, "file:///home/page.html");
  add(30, today(kSpaceB));
  // Tab 2 is the Work pane's, tab 14 has a window of its own.
  model.tool.work_pane_item = item_id(2);
  // A tab's own window is described in two tables, the item's window number and the record under
  // that number, and both are filled so that they agree.
  state.tab_windows.item_windows[item_id(14)] = 9;
  state.tab_windows.records[9] = PendingTabWindow{};

  sync();
  ASSERT_EQ(engine->publications.size(), 1u);
  const auto& p = engine->publications[0];
  EXPECT_EQ(tab_ids(p), test_support::item_ids({4, 3, 1, 11, 13, 5}));
  // Favorites and pinned tabs both carry the pinned flag; the first Today tab does not.
  EXPECT_TRUE(p.tabs[0].tab.flags.pinned);
  EXPECT_TRUE(p.tabs[1].tab.flags.pinned);
  EXPECT_FALSE(p.tabs[2].tab.flags.pinned);
  // An address extensions may not see is left out; the tab itself is listed.
  EXPECT_EQ(p.tabs[5].tab.url, nullptr);
}

TEST_F(ExtensionSurfaces, AWindowOnAnotherProfilesSpaceMakesTheSurfaceUnavailable) {
  add(1);
  sync();
  ASSERT_EQ(engine->publications.size(), 1u);
  // Space B belongs to the other profile, so building A's surface fails before the engine is
  // asked, which is why the publication count stays at 1 below.
  window().active_space = kSpaceB;
  const auto [result, logged] = sync();
  EXPECT_EQ(logged, std::string(kSurfaceUnavailableLog) + std::string(kWindowSpaceCrossedMessage) + "\n");
  // The same line is checked once through the constants and once as literal text, so a changed
  // constant fails here too.
  EXPECT_EQ(logged, "extensions: logical browser surface is unavailable: window space crossed profile ownership\n");
  EXPECT_TRUE(result.retry);
  EXPECT_EQ(listed(result.pending), std::vector<ProfileId>{kProfileA});
  EXPECT_EQ(listed(state.extension_runtimes.retry), std::vector<ProfileId>{kProfileA});
  EXPECT_EQ(engine->publications.size(), 1u);
  EXPECT_EQ(record(kProfileA)->generation, 1u);  // the last surface stays in force

  // Once the window is back on the profile's space the maintenance retry publishes, and the mark goes.
  window().active_space = kSpaceA;
  window().active_item = item_id(1);
  // The new tab makes the surface differ from the one in force. Without a difference there would
  // be nothing to publish, since an unchanged surface is not sent again.
  add(2);
  const auto [again, quiet] = retry();
  EXPECT_TRUE(again.published);
  EXPECT_EQ(engine->publications.size(), 2u);
  EXPECT_TRUE(listed(state.extension_runtimes.retry).empty());
}

// Answer 0 stores the surface and announces the profile. Answers 1 and 2 both leave no record and
// list the profile as pending, but only 1 puts it in the retry set; 2 is reported as failed
// instead.
TEST_F(ExtensionSurfaces, TheEnginesAnswerDecidesWhatIsKept) {
  struct Case {
    std::uint8_t answer;
    bool stored, retry, failed, in_retry_set;
  };
  const Case cases[] = {
      {0, true, false, false, false},
      {1, false, true, false, true},
      {2, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.answer));
    // Each row starts without a record or a retry mark, so what is found afterwards comes from
    // that row's answer alone.
    state.extension_runtimes.surfaces.clear();
    state.extension_runtimes.retry = {};
    engine->answers["publish_extension_surface"] = c.answer;
    surface_hooks.announced.clear();
    const auto [result, logged] = sync();
    EXPECT_EQ(record(kProfileA) != nullptr, c.stored);
    EXPECT_EQ(result.published, c.stored);
    EXPECT_EQ(result.retry, c.retry);
    EXPECT_EQ(result.failed, c.failed);
    EXPECT_EQ(listed(result.pending), c.stored ? std::vector<ProfileId>{} : std::vector<ProfileId>{kProfileA});
    EXPECT_EQ(listed(state.extension_runtimes.retry),
              c.in_retry_set ? std::vector<ProfileId>{kProfileA} : std::vector<ProfileId>{});
    EXPECT_EQ(surface_hooks.announced.size(), c.stored ? 1u : 0u);
  }
}

// The first surface the engine takes gives the profile's actions a live runtime, named after the profile, and they
// are asked for at once under the surface's generation; a later surface keeps that runtime.
TEST_F(ExtensionSurfaces, AnAcceptedFirstSurfaceGivesTheActionsALiveRuntimeToBeAskedThrough) {
  add(1);
  ASSERT_TRUE(sync().first.published);
  ASSERT_NE(record(kProfileA), nullptr);
  // Holding a copy of the shared pointer keeps the first runtime alive, so the later comparison
  // cannot be met by a new object at the same address.
  const auto runtime = record(kProfileA)->runtime;
  ASSERT_NE(runtime, nullptr);
  EXPECT_TRUE(runtime->live);
  EXPECT_EQ(runtime->identity, kProfileA.value());
  ASSERT_EQ(engine->action_refreshes.size(), 1u);
  EXPECT_EQ(engine->action_refreshes[0].generation, record(kProfileA)->generation);
  add(2);
  ASSERT_TRUE(sync().first.published);
  EXPECT_EQ(record(kProfileA)->runtime, runtime);
  // Keeping the runtime does not skip the request: each of the two accepted surfaces asks for the
  // actions once.
  EXPECT_EQ(engine->action_refreshes.size(), 2u);
}

TEST_F(ExtensionSurfaces, TheLargestGenerationWaitsForRetry) {
  // One more than the largest 64-bit value would wrap to 0 and break the growing order of
  // generations. The pass sends nothing and reports the profile as waiting.
  state.extension_runtimes.surfaces[kProfileA].generation = std::numeric_limits<std::uint64_t>::max();
  const auto [result, logged] = sync();
  EXPECT_TRUE(result.retry);
  EXPECT_EQ(listed(result.pending), std::vector<ProfileId>{kProfileA});
  EXPECT_TRUE(engine->publications.empty());
}

TEST_F(ExtensionSurfaces, AToolbarRefreshThatMustWaitIsLogged) {
  attach_runtime(kProfileA);
  // Only the refresh is put off. The surface was accepted before it, so the pass still counts as
  // published and the log holds this single line.
  engine->answers["refresh_extension_actions"] = 1;
  const auto [result, logged] = sync();
  EXPECT_TRUE(result.published);
  EXPECT_EQ(logged, std::string(kToolbarRefreshAwaitsRetryLog) + "\n");
}

TEST_F(ExtensionSurfaces, ARetiredProfileGetsOneEmptySurfaceAndIsForgotten) {
  add(1);
  sync();
  ASSERT_EQ(record(kProfileA)->generation, 1u);
  auto& runtimes = state.extension_runtimes;
  // Retirement is set up by hand: the profile leaves the running set and enters the retirement
  // set, which the next pass works through.
  ext::remove_active_extension_profile(runtimes.running, kProfileA);
  ASSERT_TRUE(ext::add_active_extension_profile(runtimes.retirement, kProfileA));
  // Profile B retires without ever having had a surface. Both have a registration, B an invocation waiting.
  ASSERT_TRUE(ext::add_active_extension_profile(runtimes.retirement, kProfileB));
  runtimes.host_registrations[kProfileA] = ExtensionActionState{kProfileA, Ulid{5, 1}, 2, {}};
  runtimes.host_registrations[kProfileB] = ExtensionActionState{kProfileB, Ulid{5, 3}, 2, {}};
  runtimes.pending_invocations[44] = kProfileB;
  surface_hooks.announced.clear();

  // The engine puts A's empty surface off. B has no surface to withdraw, so it is finished in this
  // same pass, losing its registration and its waiting invocation 44, while A keeps both its place
  // and its registration.
  engine->answers["publish_extension_surface"] = 1;
  auto [waiting, logged] = sync();
  EXPECT_TRUE(waiting.retry);
  EXPECT_EQ(listed(waiting.pending), std::vector<ProfileId>{kProfileA});
  EXPECT_EQ(listed(runtimes.retirement), std::vector<ProfileId>{kProfileA});
  EXPECT_FALSE(runtimes.host_registrations.contains(kProfileB));
  EXPECT_TRUE(runtimes.host_registrations.contains(kProfileA));
  EXPECT_TRUE(runtimes.pending_invocations.empty());

  engine->answers.erase("publish_extension_surface");
  const auto [retired, quiet] = sync();
  EXPECT_TRUE(retired.published);
  const auto& last = engine->publications.back();
  // The attempt that was put off used up no generation: the record stood at 1, and the accepted
  // empty surface is 2.
  EXPECT_EQ(last.surface.fields, (ext::ExtensionSurfaceFields{kProfileA, 2}));
  EXPECT_TRUE(last.surface.windows.empty());
  EXPECT_TRUE(last.tabs.empty());
  EXPECT_TRUE(listed(runtimes.retirement).empty());
  EXPECT_EQ(record(kProfileA)->generation, 2u);
  EXPECT_TRUE(runtimes.host_registrations.empty());
  // B is announced by the first pass and A only by the second, so a profile whose empty surface is
  // still waiting is not announced yet.
  EXPECT_EQ(surface_hooks.announced, (std::vector<ProfileId>{kProfileB, kProfileA}));
}

TEST_F(ExtensionSurfaces, TheMaintenanceTickSaysWhatMustWaitForTheNextOne) {
  struct Case {
    const char* name;
    // No value leaves the operation unscripted, and the fake engine then answers 0.
    std::optional<std::uint8_t> publish_answer, refresh_answer;
    bool surfaces_settled, actions_settled;
  };
  const Case cases[] = {
      {"all settled", std::nullopt, std::nullopt, true, true},
      {"the surface waits", 1, std::nullopt, false, true},
      {"the actions wait", std::nullopt, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    state.extension_runtimes.surfaces.clear();
    state.extension_runtimes.stale_actions = {};
    engine->answers.clear();
    attach_runtime(kProfileA);
    // A waits for a retry of its surface and of its toolbar actions.
    ASSERT_TRUE(ext::add_active_extension_profile(state.extension_runtimes.retry, kProfileA));
    ASSERT_TRUE(ext::add_active_extension_profile(state.extension_runtimes.stale_actions, kProfileA));
    if (c.publish_answer) engine->answers["publish_extension_surface"] = *c.publish_answer;
    if (c.refresh_answer) engine->answers["refresh_extension_actions"] = *c.refresh_answer;
    ::testing::internal::CaptureStderr();
    TabLifecycle life{model, life_hooks};
    // The two steps report separately. A surface that waits does not hold back the actions, and
    // actions that wait do not make the surfaces unsettled.
    EXPECT_EQ(retry_waiting_extension_surfaces(state, surface_hooks, life), c.surfaces_settled);
    EXPECT_EQ(refresh_waiting_toolbar_actions(state, surface_hooks), c.actions_settled);
    // The text is not checked, but it must be fetched to end the capture before the next row opens
    // one.
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }
}

}  // namespace extension_surfaces_test
}  // namespace nomvel::app
