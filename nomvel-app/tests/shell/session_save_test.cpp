// Session save scheduling against the real timer deadlines, driven by the manual clock.

#include "nomvel/app/shell/session_save.hpp"

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <span>
#include <vector>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace session_save_test {

using namespace std::chrono_literals;
using test_support::item_id;

struct RecordingStore : AppStorePort {
  void save_session_snapshot(const core::BoundedSessionState& session) override {
    saved.push_back(core::bound_session(session));
  }
  std::vector<core::BoundedSessionState> saved;
};

struct SessionSave : ::testing::Test {
  SessionSave() {
    fixture.add_tab(1);
    fixture.add_tab(2);
    EXPECT_TRUE(core::profiles_insert(fixture.shell.profiles,
                                      core::ProfileRecord{test_support::kProfileA, "A", core::ProfileKind::Named}));
    const auto page = url::parse("https://a.test/");
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(1), *page));
    EXPECT_TRUE(core::items_set_url(fixture.shell.items, item_id(2), *page));
    state.tables = std::move(fixture.shell);
    state.ports.store = store;
    state.actor_core = shared;
    state.session_save.tracking = true;
  }

  // Runs the shell's side of the timer from the start to 4 s in 10 ms ticks: every deadline reached posts its message,
  // which the shell takes before the step of that instant. Answers the instants of the saves, in ms from the start.
  std::vector<int> run(std::span<const struct SaveStep> steps);

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  test_support::ShellTablesFixture fixture;
  ShellState state;
};

enum class Change : std::uint8_t { Edit, Navigation };
struct SaveStep {
  int at_ms;
  Change change;
};

std::vector<int> SessionSave::run(std::span<const SaveStep> steps) {
  std::vector<int> saves;
  for (int t = 0; t <= 4'000; t += 10) {
    if (t > 0) clock.advance(std::chrono::milliseconds(10));
    while (auto firing = shared->timer.with([&](TimerDeadlines& d) { return d.take_expired(clock.now()); }).value()) {
      const std::size_t before = store->saved.size();
      take_session_save_message(state, timer_message(*firing));
      if (store->saved.size() > before) saves.push_back(t);
    }
    for (const auto& step : steps) {
      if (step.at_ms != t) continue;
      if (step.change == Change::Edit) {
        advance_session_revision(state.session_save);
        mark_session_dirty(state);
      } else {
        note_item_navigation(state, item_id(1));
      }
    }
  }
  return saves;
}

constexpr SaveStep kOneEdit[] = {{0, Change::Edit}};
constexpr SaveStep kEditEvery300[] = {{0, Change::Edit},    {300, Change::Edit},  {600, Change::Edit},
                                      {900, Change::Edit},  {1200, Change::Edit}, {1500, Change::Edit},
                                      {1800, Change::Edit}, {2100, Change::Edit}};
constexpr SaveStep kOneNavigation[] = {{0, Change::Navigation}};
constexpr SaveStep kTwoNavigations[] = {{0, Change::Navigation}, {500, Change::Navigation}};
constexpr SaveStep kNavigationWhileAnEditWaits[] = {{0, Change::Edit}, {100, Change::Navigation}};
constexpr SaveStep kTwoBursts[] = {{0, Change::Edit}, {1000, Change::Edit}};
constexpr SaveStep kEditsAndNavigations[] = {{0, Change::Edit}, {100, Change::Navigation}};

struct SaveCase {
  const char* name;
  bool tracking;
  std::span<const SaveStep> steps;
  std::array<int, 2> saves;  // the instants in ms; -1: none
  unsigned revision;
};
const SaveCase kSaveCases[] = {
    {"one edit", true, kOneEdit, {400, -1}, 1},
    // The eighth edit comes after the save at 2 s and starts a new burst.
    {"edits every 300 ms", true, kEditEvery300, {2000, 2500}, 8},
    {"a navigation", true, kOneNavigation, {1000, -1}, 1},
    {"a second navigation does not move the save", true, kTwoNavigations, {1000, -1}, 2},
    {"a navigation while an edit waits", true, kNavigationWhileAnEditWaits, {400, -1}, 2},
    {"a change after a save starts a new burst", true, kTwoBursts, {400, 1400}, 2},
    {"before bootstrap", false, kEditsAndNavigations, {-1, -1}, 1},  // only the caller's own advance counts
};

TEST_F(SessionSave, SavesRunWhenTheChangesPause) {
  for (const auto& c : kSaveCases) {
    shared = std::make_shared<ShellSharedState>(clock);
    state.actor_core = shared;
    state.session_save = SessionSaveState{};
    state.session_save.tracking = c.tracking;
    store->saved.clear();
    const auto saves = run(c.steps);
    std::vector<int> expected;
    for (const int at : c.saves) {
      if (at >= 0) expected.push_back(at);
    }
    EXPECT_EQ(saves, expected) << c.name;
    EXPECT_EQ(state.session_save.revision, c.revision) << c.name;
    // The message of the deadline saves only while the session is tracked.
    const std::size_t before = store->saved.size();
    take_session_save_message(state, ShellMessage(kSessionSaveDueKind));
    EXPECT_EQ(store->saved.size() - before, c.tracking ? 1u : 0u) << c.name;
  }
}

// A window with a private session shows one side and keeps the other aside; the saved window is always the regular
// side, wherever it is, and never the private one.
TEST_F(SessionSave, ThePrivateSideIsNeverSavedButTheRegularOneIsWhereverItIs) {
  const core::ids::ProfileId kPrivate(core::Ulid{1, 9});
  const core::ids::SpaceId kPrivateSpace(core::Ulid{2, 9});
  ASSERT_TRUE(core::profiles_insert(state.tables.profiles,
                                    core::ProfileRecord{kPrivate, "Private", core::ProfileKind::Incognito}));
  ASSERT_TRUE(core::space_list_insert(state.tables.spaces, core::Space{kPrivateSpace, kPrivate, "Private", {}}));
  // The regular side: tab 2 active beside tab 1; the private side: its empty space.
  const auto side = [&](bool is_private) {
    ShellWindowRecord record;
    record.number = 1;
    record.profile = is_private ? kPrivate : test_support::kProfileA;
    record.active_space = is_private ? kPrivateSpace : test_support::kSpaceA;
    if (!is_private) {
      record.active_item = item_id(2);
      record.split = *core::SplitTree::branch(core::SplitAxis::SideBySide, 0.5, core::SplitTree::leaf(item_id(1)),
                                              core::SplitTree::leaf(item_id(2)));
    }
    return record;
  };

  struct Case {
    const char* name;
    bool private_shown;
    bool aside;  // the other side is kept aside
    bool regular_saved;
  };
  static constexpr Case kCases[] = {
      {"no private session", false, false, true},
      {"the private side shown", true, true, true},
      {"the regular side shown again", false, true, true},
      {"the private side shown, nothing aside", true, false, false},
  };
  state.tables.windows.order = {1};
  state.tables.focused_window = 1;
  for (const Case& c : kCases) {
    state.tables.windows.records[1] = side(c.private_shown);
    if (c.aside) {
      ShellWindowRecord other = side(!c.private_shown);
      state.tables.windows.records[1].set_aside =
          WindowSide{other.profile, other.active_space, other.active_item, std::move(other.split)};
    }
    store->saved.clear();
    save_session_now(state);
    ASSERT_EQ(store->saved.size(), 1u) << c.name;
    const auto& saved = store->saved[0];
    if (c.regular_saved) {
      EXPECT_EQ(saved.active_space, test_support::kSpaceA) << c.name;
      EXPECT_EQ(saved.active_item, item_id(2)) << c.name;
      ASSERT_TRUE(saved.splits.has_value()) << c.name;
      EXPECT_TRUE(core::split_tree_contains(*saved.splits, item_id(1))) << c.name;
    } else {
      EXPECT_EQ(saved.active_space, std::nullopt) << c.name;
      EXPECT_EQ(saved.active_item, std::nullopt) << c.name;
      EXPECT_FALSE(saved.splits.has_value()) << c.name;
    }
    // Private content never reaches the snapshot.
    for (const auto& space : saved.spaces) EXPECT_NE(space.id, kPrivateSpace) << c.name;
  }
}

TEST_F(SessionSave, WithoutATimerEveryChangeSavesAtOnce) {
  state.actor_core.reset();
  mark_session_dirty(state);
  note_item_navigation(state, item_id(1));
  note_item_navigation(state, item_id(99));  // an unknown item changes nothing
  EXPECT_EQ(store->saved.size(), 2u);
  EXPECT_EQ(state.session_save.revision, 1u);
  EXPECT_FALSE(state.session_save.first_unsaved.has_value());
}

}  // namespace session_save_test
}  // namespace nomvel::app
