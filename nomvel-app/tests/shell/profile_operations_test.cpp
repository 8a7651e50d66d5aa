// The profile operations of the shell: pictures and their checks, creation with its undo, rename, switching and
// stepping, the profile list and the photo requests, with a store that keeps the picture saves for the test to
// answer.

#include "nomvel/app/shell/profile_operations.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "data_ports.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace profile_operations_test {

using core::Ulid;
using core::ids::ProfileId;
using core::ids::SpaceId;
using ipc::OperationOutcome;
using ipc::OperationReason;
using test_support::item_id;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
using test_support::kSpaceB;


// Fills the photo with the given number of bytes, each of value 1. A size of 0 still gives a
// non-null pointer to an empty vector, which is a different input from passing nullptr.
ProfilePhoto photo_of(std::size_t bytes) { return std::make_shared<const std::vector<std::uint8_t>>(bytes, 1); }

// The starting point for the tests: the window shows kProfileA with tab 1, and kProfileB is listed
// beside it with tab 2 in kSpaceB. Tests that count profiles rely on these two and no more.
struct Profiles : test_support::ShellAreasFixture {
  Profiles() {
    EXPECT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{kProfileB, "B"}));
    add_tab(1);
    add_tab_in_b(2);
    state.ports.store = store;
    // Without tracking, create_profile answers kNoFocusedWindow and build_profiles_view gives
    // nothing, so it has to be on before a test can reach the other rules.
    state.session_save.tracking = true;
  }
  // A void helper, because ASSERT_TRUE returns from the function it stands in and so cannot be
  // used directly in a constructor. A failed insert ends this helper only, not the test that
  // called it.
  void add_tab_in_b(std::uint64_t n) {
    core::Tab tab;
    tab.view_open = true;
    tab.url = url::parse("https://b" + std::to_string(n) + ".test/");
    ASSERT_TRUE(core::items_insert(state.tables.items,
                                   core::Item{item_id(n), std::nullopt,
                                              core::ItemPlacement::in_space(kSpaceB, core::ItemSection::Today), tab}));
  }
  std::size_t profile_count() const { return state.tables.profiles.order.size(); }

  // Created before the constructor body runs, so the body can hand the same object to state.ports.
  // The shell writes through the port and the test reads the saves and photo reads here.
  std::shared_ptr<test_support::DataStore> store = std::make_shared<test_support::DataStore>();
  // One hooks object fills all three parts of the context, so a test sets limits and refusals and
  // reads the recorded calls in a single place.
  ProfileContext context{hooks, hooks, hooks};
};

// The colour must depend on nothing but the id, so a profile without a saved picture looks the
// same each time. Ids {1, 1} and {1, 2} differ by one in the low half and get the neighbouring
// colours 4 and 5.
TEST(ProfileAvatars, TheDefaultPictureTakesItsColourFromTheId) {
  const struct {
    Ulid id;
    std::uint8_t color;
  } cases[] = {{{1, 1}, 4}, {{1, 2}, 5}, {{0x0123456789ABCDEF, 0xFEDCBA9876543210}, 6}, {{0, 0}, 0}};
  for (const auto& c : cases) {
    const ProfileAvatar avatar = default_profile_avatar(ProfileId(c.id));
    // The arguments of make are revision, colour, symbol and style. A default picture has revision
    // 0, the mark of a picture that was never saved.
    EXPECT_EQ(avatar, ProfileAvatar::make(0, c.color, 0, kAvatarStyleInitials)) << c.id.hi << " " << c.id.lo;
  }
}

// The accepted ranges are colour 0 to 9, symbol 0 to 15 and a photo of 1 to 65,536 bytes. Photo
// style and photo bytes must come together: either one without the other is refused.
TEST(ProfileAvatars, CheckRefusesEveryBrokenPicture) {
  const struct {
    const char* name;
    ProfileAvatar avatar;
    std::size_t photo_bytes;  // 0: no photo
    bool valid;
  } cases[] = {
      {"initials", ProfileAvatar::make(0, 9, 15, kAvatarStyleInitials), 0, true},
      {"largest photo", ProfileAvatar::make(0, 0, 0, kAvatarStylePhoto), 65'536, true},
      {"photo style without bytes", ProfileAvatar::make(0, 0, 0, kAvatarStylePhoto), 0, false},
      {"photo with another style", ProfileAvatar::make(0, 0, 0, kAvatarStyleSymbol), 10, false},
      {"colour 10", ProfileAvatar::make(0, 10, 0, kAvatarStyleInitials), 0, false},
      {"symbol 16", ProfileAvatar::make(0, 0, 16, kAvatarStyleSymbol), 0, false},
      {"photo of 65,537 bytes", ProfileAvatar::make(0, 0, 0, kAvatarStylePhoto), 65'537, false},
      {"style 3", ProfileAvatar::make(1, 0, 0, kAvatarStyleInvalid), 0, false},
      {"style 7", ProfileAvatar::make(1, 0, 0, 7), 0, false},
  };
  for (const auto& c : cases) {
    const ProfilePhoto photo = c.photo_bytes ? photo_of(c.photo_bytes) : nullptr;
    // A valid picture must come back unchanged in every part, while a broken one comes back as the
    // single value kInvalidProfileAvatar, whichever rule it broke.
    EXPECT_EQ(check_profile_avatar(c.avatar, photo), c.valid ? c.avatar : kInvalidProfileAvatar) << c.name;
  }
  // The table turns 0 bytes into a null photo, so a photo that is present but empty needs its own
  // check. It is refused like a missing one.
  EXPECT_EQ(check_profile_avatar(ProfileAvatar::make(0, 0, 0, kAvatarStylePhoto), photo_of(0)), kInvalidProfileAvatar);
}

// The revision counts the applied changes of one profile's picture. Here it goes from 0 to 1 for
// the default, 2 for the symbol, then 3 and 4 for the two photos, while the refused repeat in
// between leaves it alone.
TEST_F(Profiles, SettingAPictureSavesItOneRevisionOn) {
  EXPECT_EQ(profile_avatar_of(state, kProfileA).revision(), 0u);
  // The default picture again is still a change while nothing was saved.
  EXPECT_EQ(set_profile_avatar(state, context, kProfileA, default_profile_avatar(kProfileA), nullptr), answers::kApplied);
  ASSERT_EQ(store->avatar_saves.size(), 1u);
  // The caller passed revision 0 and the store receives 1: the shell sets the revision from its
  // own last value. Colour 4 is the default derived from the id of kProfileA.
  EXPECT_EQ(store->avatar_saves[0].avatar, ProfileAvatar::make(1, 4, 0, kAvatarStyleInitials));
  EXPECT_EQ(sink->profile_views.size(), 1u);

  // The same colour, symbol and style again change nothing and reach no store.
  const ProfileAvatar symbol = ProfileAvatar::make(0, 3, 7, kAvatarStyleSymbol);
  EXPECT_EQ(set_profile_avatar(state, context, kProfileA, symbol, nullptr), answers::kApplied);
  // The stored picture has revision 2 by now and the passed one has 0, yet the answer is
  // kUnchanged. The comparison must leave the revision out, or every repeat would count as a
  // change.
  EXPECT_EQ(set_profile_avatar(state, context, kProfileA, symbol, nullptr), answers::kUnchanged);
  EXPECT_EQ(store->avatar_saves.size(), 2u);
  EXPECT_EQ(profile_avatar_of(state, kProfileA), ProfileAvatar::make(2, 3, 7, kAvatarStyleSymbol));

  // A photo always saves, and travels to the store beside the value.
  const ProfileAvatar photo = ProfileAvatar::make(0, 3, 7, kAvatarStylePhoto);
  EXPECT_EQ(set_profile_avatar(state, context, kProfileA, photo, photo_of(5)), answers::kApplied);
  // The same five bytes a second time are applied again. The picture value holds no photo bytes,
  // so equal colour, symbol and style do not show that the photo is the same.
  EXPECT_EQ(set_profile_avatar(state, context, kProfileA, photo, photo_of(5)), answers::kApplied);
  ASSERT_EQ(store->avatar_saves.size(), 4u);
  EXPECT_EQ(store->avatar_saves.back().photo->size(), 5u);
  EXPECT_EQ(profile_avatar_of(state, kProfileA).revision(), 4u);

  // A save the store reports as failed is only logged; the shell keeps the new value.
  ::testing::internal::CaptureStderr();
  // The test answers the newest save first and the oldest last, so the answers arrive in another
  // order than the saves. Neither answer may move the revision back.
  store->avatar_saves.back().done(false);
  store->avatar_saves.front().done(true);
  // The match is exact: the failed save writes one line and the successful one writes nothing.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kAvatarNotSavedLine) + "\n");
  EXPECT_EQ(profile_avatar_of(state, kProfileA).revision(), 4u);
}

TEST_F(Profiles, ABrokenPictureOrProfileIsRefusedWithoutATrace) {
  // Written straight into the table, so there is a known picture at revision 3 while the store and
  // the views are still untouched. Any save or view seen later would then come from a refused
  // call.
  state.profiles.avatar_table[kProfileA] = ProfileAvatar::make(3, 1, 1, kAvatarStyleSymbol);
  const struct {
    const char* name;
    ProfileAvatar avatar;
    std::size_t photo_bytes;
  } cases[] = {
      {"photo style without bytes", ProfileAvatar::make(0, 0, 0, kAvatarStylePhoto), 0},
      {"photo with another style", ProfileAvatar::make(0, 0, 0, kAvatarStyleInitials), 3},
      {"colour 10", ProfileAvatar::make(0, 10, 0, kAvatarStyleSymbol), 0},
      {"symbol 16", ProfileAvatar::make(0, 0, 16, kAvatarStyleSymbol), 0},
      {"photo of 65,537 bytes", ProfileAvatar::make(0, 0, 0, kAvatarStylePhoto), 65'537},
      {"style 3", ProfileAvatar::make(0, 2, 2, kAvatarStyleInvalid), 0},
      {"style 7", ProfileAvatar::make(0, 2, 2, 7), 0},
  };
  for (const auto& c : cases) {
    const ProfilePhoto photo = c.photo_bytes ? photo_of(c.photo_bytes) : nullptr;
    EXPECT_EQ(set_profile_avatar(state, context, kProfileA, c.avatar, photo), answers::kInvalidInput) << c.name;
  }
  EXPECT_EQ(state.profiles.avatar_table.size(), 1u);
  EXPECT_EQ(profile_avatar_of(state, kProfileA), ProfileAvatar::make(3, 1, 1, kAvatarStyleSymbol));
  EXPECT_TRUE(store->avatar_saves.empty());
  EXPECT_TRUE(sink->profile_views.empty());

  // This picture passes every check, so the refusals that follow can only come from the profile:
  // kProfileB is still listed but being deleted, and {9, 9} is not listed at all.
  const ProfileAvatar fine = ProfileAvatar::make(0, 2, 2, kAvatarStyleSymbol);
  hooks.deleting_profiles.insert(kProfileB);
  EXPECT_EQ(set_profile_avatar(state, context, kProfileB, fine, nullptr), answers::kInvalidScope);
  EXPECT_EQ(set_profile_avatar(state, context, ProfileId(Ulid{9, 9}), fine, nullptr), answers::kInvalidScope);
  EXPECT_TRUE(store->avatar_saves.empty());
}

TEST_F(Profiles, TheRevisionStopsAtItsHighestValue) {
  constexpr std::uint32_t kHighest = std::numeric_limits<std::uint32_t>::max();
  // One more step from 4,294,967,295 would wrap to 0, and 0 stands for a picture that was never
  // saved. The change is still applied and the colour moves from 1 to 2, but the revision stays
  // where it is.
  state.profiles.avatar_table[kProfileA] = ProfileAvatar::make(kHighest, 1, 1, kAvatarStyleSymbol);
  EXPECT_EQ(set_profile_avatar(state, context, kProfileA, ProfileAvatar::make(0, 2, 1, kAvatarStyleSymbol), nullptr),
            answers::kApplied);
  EXPECT_EQ(profile_avatar_of(state, kProfileA), ProfileAvatar::make(kHighest, 2, 1, kAvatarStyleSymbol));
}

TEST_F(Profiles, CreatingAProfileGivesItASpaceAndAPicture) {
  const ProfileAvatar avatar = ProfileAvatar::make(0, 2, 3, kAvatarStyleSymbol);
  // The name is trimmed before it is stored, so "  Work  " becomes "Work". A name of blanks only
  // is empty after trimming and is refused.
  EXPECT_EQ(create_profile(state, context, "  Work  ", avatar, nullptr, false), answers::kApplied);
  ASSERT_EQ(profile_count(), 3u);
  // New profiles go to the end of the order, so the last entry is the one just made.
  const ProfileId made = state.tables.profiles.order.back();
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, made);
  EXPECT_EQ(record->name, "Work");
  EXPECT_EQ(record->kind, core::ProfileKind::Named);
  EXPECT_TRUE(hooks.runtimes.contains(made));
  const auto space = core::space_list_first_of_profile(state.tables.spaces, made);
  ASSERT_TRUE(space);
  EXPECT_EQ(core::space_list_get(state.tables.spaces, *space)->name, "Space");
  ASSERT_EQ(store->avatar_saves.size(), 1u);
  EXPECT_EQ(store->avatar_saves[0].profile, made);
  EXPECT_EQ(store->avatar_saves[0].avatar, ProfileAvatar::make(1, 2, 3, kAvatarStyleSymbol));
  // Creation touches the profile, its space and its picture but sends one view, and that view
  // already lists all three profiles.
  ASSERT_EQ(sink->profile_views.size(), 1u);
  EXPECT_EQ(sink->profile_views[0].profiles.size(), 3u);
  EXPECT_EQ(window().profile, kProfileA);

  // With the switch the window moves to the new profile's empty space, where a new tab opens.
  EXPECT_EQ(create_profile(state, context, "Play", avatar, nullptr, true), answers::kApplied);
  const ProfileId played = state.tables.profiles.order.back();
  EXPECT_EQ(window().profile, played);
  // The new space has no tab to show, so the switch opens one and makes it the active item. The
  // creation without a switch opened none, hence exactly one here.
  ASSERT_EQ(hooks.opened.size(), 1u);
  EXPECT_EQ(window().active_item, hooks.opened[0]);
}

TEST_F(Profiles, ARefusedCreationLeavesNoTrace) {
  const ProfileAvatar avatar = ProfileAvatar::make(0, 2, 3, kAvatarStyleSymbol);
  EXPECT_EQ(create_profile(state, context, "   ", avatar, nullptr, false), answers::kInvalidInput);
  // The picture is checked before anything is made, so a valid name with a broken picture leaves
  // no profile behind.
  EXPECT_EQ(create_profile(state, context, "Work", ProfileAvatar::make(0, 0, 0, 3), nullptr, false), answers::kInvalidInput);

  // The runtime records are full.
  hooks.runtime_limit = hooks.runtimes.size();
  // The limit equals the current number of runtime records, so the next one is refused. The answer
  // is kInvalidScope, unlike the kItemLimit given for a full table.
  EXPECT_EQ(create_profile(state, context, "Work", avatar, nullptr, false), answers::kInvalidScope);
  hooks.runtime_limit = 64;

  // The spaces table is full.
  for (std::uint64_t n = 0; state.tables.spaces.order().size() < core::kMaxSpaces; ++n) {
    // The loop runs on the table size and not on a fixed count, so it fills the table whatever the
    // fixture put there. The ids start with 3 to keep clear of those used elsewhere.
    ASSERT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{SpaceId(Ulid{3, n}), kProfileB, "S", {}}));
  }
  EXPECT_EQ(create_profile(state, context, "Work", avatar, nullptr, false), answers::kItemLimit);
  // A space that cannot be added must take the new profile and its runtime record with it. The
  // single resync is the total over the four refused calls so far.
  EXPECT_TRUE(hooks.runtimes.empty());
  EXPECT_EQ(hooks.runtime_resyncs, 1);
  EXPECT_EQ(profile_count(), 2u);

  // The 65th profile.
  for (std::uint64_t n = 0; profile_count() < core::kMaxProfiles; ++n) {
    ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{ProfileId(Ulid{4, n}), "P"}));
  }
  EXPECT_EQ(create_profile(state, context, "Work", avatar, nullptr, false), answers::kItemLimit);
  EXPECT_EQ(profile_count(), core::kMaxProfiles);
  EXPECT_TRUE(hooks.runtimes.empty());
  EXPECT_TRUE(store->avatar_saves.empty());
  EXPECT_TRUE(sink->profile_views.empty());

  state.session_save.tracking = false;
  // The profile table is still full, yet the answer is kNoFocusedWindow: the tracking check comes
  // before the limits.
  EXPECT_EQ(create_profile(state, context, "Work", avatar, nullptr, false), answers::kNoFocusedWindow);
}

TEST_F(Profiles, RenamingNeedsAnOpenProfileAndAName) {
  EXPECT_EQ(rename_profile(state, context, kProfileB, " Bee "), answers::kApplied);
  EXPECT_EQ(core::profiles_get(state.tables.profiles, kProfileB)->name, "Bee");
  EXPECT_EQ(sink->profile_views.size(), 1u);
  EXPECT_TRUE(state.session_save.revision == 1);
  EXPECT_EQ(rename_profile(state, context, kProfileB, "  "), answers::kInvalidInput);
  hooks.deleting_profiles.insert(kProfileB);
  // The name is fine, so the refusal comes from the deletion. Renaming answers kInvalidInput here,
  // where setting a picture of such a profile answers kInvalidScope.
  EXPECT_EQ(rename_profile(state, context, kProfileB, "Bee"), answers::kInvalidInput);
  EXPECT_EQ(core::profiles_get(state.tables.profiles, kProfileB)->name, "Bee");
}

TEST_F(Profiles, SwitchingMovesTheWindowAndRemembersWhereItWas) {
  EXPECT_EQ(switch_profile(state, context, kProfileB), answers::kApplied);
  EXPECT_EQ(window().profile, kProfileB);
  EXPECT_EQ(window().active_space, kSpaceB);
  EXPECT_EQ(window().active_item, item_id(2));
  EXPECT_EQ(hooks.hidden, std::vector{item_id(1)});
  EXPECT_EQ(hooks.policies_applied, std::vector{kProfileB});
  EXPECT_EQ(engine->pip_reevaluations, 1);
  // The place is remembered under the profile being left, not the one being entered. Without it
  // the way back could not find tab 1 again.
  EXPECT_EQ(state.profiles.remembered_places.space_by_profile.at(kProfileA), kSpaceA);
  EXPECT_EQ(state.profiles.remembered_places.item_by_profile.at(kProfileA), item_id(1));
  ASSERT_EQ(sink->profile_views.size(), 1u);
  EXPECT_EQ(sink->profile_views[0].current, kProfileB.to_string());

  // Back in the first profile the tab it left is shown again.
  add_tab(3);
  EXPECT_EQ(switch_profile(state, context, kProfileA), answers::kApplied);
  // Tab 3 was added to the first profile in the meantime, so showing tab 1 proves that the
  // remembered item is used and not the latest one.
  EXPECT_EQ(window().active_item, item_id(1));

  EXPECT_EQ(switch_profile(state, context, kProfileA), answers::kUnchanged);
  hooks.commit_flags = kNativeRefused;
  EXPECT_EQ(switch_profile(state, context, kProfileB),
            (OperationAnswer{OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected}));
}

TEST_F(Profiles, ARefusedContentPolicyIsLoggedAndTheSwitchStands) {
  hooks.policy_admitted = false;
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(switch_profile(state, context, kProfileB), answers::kApplied);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kPolicyNotAdmittedLine) + "\n");
  EXPECT_EQ(window().profile, kProfileB);
}

TEST_F(Profiles, SwitchingRefusesWhatCannotBeShown) {
  // This profile is listed but has no space, so the window would have nothing to show. The
  // incognito profile and the unlisted {1, 5} are refused with the same answer.
  const ProfileId empty(Ulid{1, 3});
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{empty, "No space"}));
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles,
                                    core::ProfileRecord{ProfileId(Ulid{1, 4}), "I", core::ProfileKind::Incognito}));
  EXPECT_EQ(switch_profile(state, context, empty), answers::kInvalidScope);
  EXPECT_EQ(switch_profile(state, context, ProfileId(Ulid{1, 4})), answers::kInvalidScope);
  EXPECT_EQ(switch_profile(state, context, ProfileId(Ulid{1, 5})), answers::kInvalidScope);
  EXPECT_EQ(window().profile, kProfileA);

  // The window's own profile while the private scope is shown: the private scope is set aside.
  hooks.private_facts = PrivateScopeFacts{true, true, ProfileId(Ulid{1, 4}), 2};
  // The window's profile is already kProfileA, which would normally give kUnchanged. Leaving the
  // private scope is a change of its own, so the answer is kApplied.
  EXPECT_EQ(switch_profile(state, context, kProfileA), answers::kApplied);
  EXPECT_EQ(hooks.private_set_asides, 1);

  state.tables.focused_window.reset();
  EXPECT_EQ(switch_profile(state, context, kProfileB), answers::kNoFocusedWindow);
}

TEST_F(Profiles, ASwitchOverAToolViewWaitsForTheReturn) {
  store_tool_view(state, 1, ToolView::History);
  // The window must not move while the tool view is up. The switch is parked with its target id as
  // text, and one return is requested from the desktop.
  EXPECT_EQ(switch_profile(state, context, kProfileB), answers::kNativePending);
  EXPECT_EQ(window().profile, kProfileA);
  ASSERT_TRUE(state.tool_views.parked_command);
  EXPECT_EQ(state.tool_views.parked_command->kind, kProfilesSwitchKind);
  EXPECT_EQ(state.tool_views.parked_command->text, kProfileB.to_string());
  EXPECT_EQ(desktop->returns.size(), 1u);

  // A second switch replaces the first; stepping starts from the parked target.
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{ProfileId(Ulid{1, 3}), "C"}));
  EXPECT_EQ(step_profile(state, context, true), answers::kNativePending);
  // The window is still in the first profile, so a step counted from there would give the second.
  // Counted from the parked second profile it gives {1, 3}. That profile has no space and is
  // parked all the same.
  EXPECT_EQ(state.tool_views.parked_command->text, ProfileId(Ulid{1, 3}).to_string());

  // The replay runs the switch itself.
  state.tool_views.replaying = true;
  // The tool view is still stored, so only the replaying flag keeps this switch from being parked
  // again.
  EXPECT_EQ(switch_profile(state, context, kProfileB), answers::kApplied);
  EXPECT_EQ(window().profile, kProfileB);
}

TEST_F(Profiles, SteppingGoesRoundTheOpenProfiles) {
  const ProfileId c(Ulid{1, 3});
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles, core::ProfileRecord{c, "C"}));
  ASSERT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{SpaceId(Ulid{2, 3}), c, "C", {}}));
  // The order is A, B, C. Stepping back from A wraps round to C, and stepping forward from C wraps
  // round to A.
  EXPECT_EQ(step_profile(state, context, false), answers::kApplied);
  EXPECT_EQ(window().profile, c);
  EXPECT_EQ(step_profile(state, context, true), answers::kApplied);
  EXPECT_EQ(window().profile, kProfileA);
  EXPECT_EQ(step_profile(state, context, true), answers::kApplied);
  EXPECT_EQ(window().profile, kProfileB);

  hooks.deleting_profiles = {kProfileA, c};
  // The window is in B and both others are being deleted, so the step comes back to B and nothing
  // changes.
  EXPECT_EQ(step_profile(state, context, true), answers::kUnchanged);
  hooks.deleting_profiles = {kProfileB};
  // Now A and C are open but B, where the window stands, is not. The step has no place in the open
  // list to start from and is refused.
  EXPECT_EQ(step_profile(state, context, true), answers::kInvalidScope);
  state.tables.focused_window.reset();
  EXPECT_EQ(step_profile(state, context, true), answers::kNoFocusedWindow);
}

TEST_F(Profiles, TheListShowsTheOpenProfilesAndTheCurrentOne) {
  const ProfileId incognito(Ulid{1, 4});
  ASSERT_TRUE(
      core::profiles_insert(state.tables.profiles, core::ProfileRecord{incognito, "I", core::ProfileKind::Incognito}));
  state.profiles.avatar_table[kProfileB] = ProfileAvatar::make(5, 9, 15, kAvatarStylePhoto);
  auto view = build_profiles_view(state, context);
  ASSERT_TRUE(view);
  ASSERT_EQ(view->profiles.size(), 2u);
  // No picture is saved for A, so the view shows the default with colour 4 and revision 0. In the
  // view the style comes first and the revision last. The outer parentheses keep the commas inside
  // the braces from splitting the macro's arguments.
  EXPECT_EQ(view->profiles[0], (ipc::ProfileEntryView{kProfileA.to_string(), "A", ipc::ProfileKindView::Named,
                                                      {ipc::ProfileAvatarStyleView::Initials, 4, 0, 0}}));
  EXPECT_EQ(view->profiles[1].avatar, (ipc::ProfileAvatarView{ipc::ProfileAvatarStyleView::Photo, 9, 15, 5}));
  EXPECT_EQ(view->current, kProfileA.to_string());
  EXPECT_FALSE(view->is_private);
  EXPECT_FALSE(view->private_tabs);

  // The tab count of 2 to the power 40 does not fit the 32-bit field of the view. It has to stop
  // at the highest value, since plain truncation would show 0 tabs.
  hooks.private_facts = PrivateScopeFacts{true, true, incognito, std::uint64_t{1} << 40};
  view = build_profiles_view(state, context);
  // The current profile may be one the list leaves out: the incognito profile is named here
  // without an entry of its own.
  EXPECT_EQ(view->current, incognito.to_string());
  EXPECT_TRUE(view->is_private);
  EXPECT_EQ(view->private_tabs, std::numeric_limits<std::uint32_t>::max());

  state.session_save.tracking = false;
  EXPECT_FALSE(build_profiles_view(state, context));
}

TEST_F(Profiles, OnlyASavedPhotoIsFetchedFromTheStore) {
  state.profiles.avatar_table[kProfileA] = ProfileAvatar::make(1, 0, 0, kAvatarStylePhoto);
  state.profiles.avatar_table[kProfileB] = ProfileAvatar::make(1, 0, 0, kAvatarStyleSymbol);
  std::vector<std::optional<std::vector<std::uint8_t>>> answers;
  for (const ProfileId profile : {kProfileA, kProfileB, ProfileId(Ulid{9, 9})}) {
    serve_profile_photo(state, hooks, profile, [&](auto photo) { answers.push_back(std::move(photo)); });
  }
  // Only the profile with the photo style reaches the store. The symbol picture and the unlisted
  // profile are answered with no photo, so every request still gets exactly one answer.
  EXPECT_EQ(store->photo_reads, std::vector{kProfileA});
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0], (std::vector<std::uint8_t>{1, 2, 3}));
  EXPECT_FALSE(answers[1]);
  EXPECT_FALSE(answers[2]);
}

TEST_F(Profiles, LoadingKeepsThePicturesOfListedProfiles) {
  store->avatars = {{kProfileB, ProfileAvatar::make(2, 1, 1, kAvatarStyleSymbol)},
                    {ProfileId(Ulid{9, 9}), ProfileAvatar::make(2, 1, 1, kAvatarStyleSymbol)}};
  state.profiles.avatar_table[kProfileA] = ProfileAvatar::make(1, 1, 1, kAvatarStyleSymbol);
  load_profile_avatars(state);
  // Loading replaces the table and does not merge into it. The entry for A is gone because the
  // store has none, so A falls back to revision 0, and {9, 9} is dropped because no such profile
  // is listed.
  ASSERT_EQ(state.profiles.avatar_table.size(), 1u);
  EXPECT_EQ(profile_avatar_of(state, kProfileB).revision(), 2u);
  EXPECT_EQ(profile_avatar_of(state, kProfileA).revision(), 0u);
}

TEST_F(Profiles, TheBootstrapGetsAFirstSpace) {
  ShellState empty;
  EXPECT_TRUE(ensure_default_profile(empty, hooks, hooks));
  ASSERT_EQ(empty.tables.profiles.order.size(), 1u);
  const core::ProfileRecord* made = core::profiles_get(empty.tables.profiles, empty.tables.profiles.order[0]);
  EXPECT_EQ(made->name, "Personal");
  // The bootstrap profile has the kind Default, while one made by create_profile has the kind
  // Named.
  EXPECT_EQ(made->kind, core::ProfileKind::Default);

  // An existing first profile gets the space; a full spaces table gives nothing and keeps that profile.
  const std::size_t spaces_before = state.tables.spaces.order().size();
  const auto space = ensure_default_profile(state, hooks, hooks);
  ASSERT_TRUE(space);
  // The space goes to the first profile in the order, and no further profile is made.
  EXPECT_EQ(core::space_list_get(state.tables.spaces, *space)->profile, kProfileA);
  EXPECT_EQ(state.tables.spaces.order().size(), spaces_before + 1);
  for (std::uint64_t n = 0; state.tables.spaces.order().size() < core::kMaxSpaces; ++n) {
    ASSERT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{SpaceId(Ulid{3, n}), kProfileB, "S", {}}));
  }
  // Only a profile made by the same call could be taken back. These two were there before, so the
  // failure must leave both in place.
  EXPECT_FALSE(ensure_default_profile(state, hooks, hooks));
  EXPECT_EQ(profile_count(), 2u);
}

}  // namespace profile_operations_test
}  // namespace nomvel::app
