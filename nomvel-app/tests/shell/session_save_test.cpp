// Session save scheduling against the real timer deadlines, driven by the manual clock.

#include "nomvel/app/shell/session_save.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <vector>

#include "nomvel/app/actor/shared_state.hpp"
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
    start = clock.now();
  }

  // The armed session-save deadline as an offset from the start, or nothing.
  std::optional<std::chrono::nanoseconds> deadline() {
    auto slot = shared->timer.with([](TimerDeadlines& d) { return d.slot1; });
    EXPECT_TRUE(slot.has_value());
    if (!slot || !*slot) return std::nullopt;
    return **slot - start;
  }

  // What the timer does when the armed deadline is reached.
  void fire() {
    static_cast<void>(shared->timer.with([](TimerDeadlines& d) { d.slot1.reset(); }));
    save_session_now(state);
  }

  platform::ManualClock clock;
  std::shared_ptr<ShellSharedState> shared = std::make_shared<ShellSharedState>(clock);
  std::shared_ptr<RecordingStore> store = std::make_shared<RecordingStore>();
  test_support::ShellTablesFixture fixture;
  ShellState state;
  platform::Clock::time_point start;
};

TEST_F(SessionSave, OneChangeSavesAfterTheQuietPeriod) {
  advance_session_revision(state.session_save);
  mark_session_dirty(state);
  EXPECT_EQ(deadline(), std::chrono::nanoseconds(400ms));
  EXPECT_EQ(state.session_save.revision, 1u);
}

TEST_F(SessionSave, AStreamOfChangesSavesTwoSecondsAfterTheFirst) {
  for (int i = 0; i < 7; ++i) {
    mark_session_dirty(state);
    clock.advance(300ms);
  }
  EXPECT_EQ(deadline(), std::chrono::nanoseconds(2s));
  fire();
  ASSERT_EQ(store->saved.size(), 1u);
  // The next change starts a new burst.
  mark_session_dirty(state);
  EXPECT_EQ(deadline(), std::chrono::nanoseconds(2100ms + 400ms));
}

TEST_F(SessionSave, ANavigationCommitSavesOneSecondLaterAndASecondDoesNotMoveIt) {
  note_item_navigation(state, item_id(1));
  EXPECT_EQ(deadline(), std::chrono::nanoseconds(1s));
  clock.advance(500ms);
  note_item_navigation(state, item_id(2));
  EXPECT_EQ(deadline(), std::chrono::nanoseconds(1s));
  EXPECT_EQ(state.session_save.revision, 2u);
  // An unknown item changes nothing.
  note_item_navigation(state, item_id(99));
  EXPECT_EQ(state.session_save.revision, 2u);
}

TEST_F(SessionSave, ThePrivateWindowIsNeverSavedButTheRegularOneSetAside) {
  auto& regular = state.tables.windows.records[1];
  regular.profile = test_support::kProfileA;
  regular.active_space = test_support::kSpaceA;
  regular.active_item = item_id(1);
  state.tables.windows.order.push_back(1);
  state.tables.focused_window = 1;
  save_session_now(state);
  // The private window takes the focused place; the regular record waits aside.
  ShellWindowRecord aside;
  aside.profile = test_support::kProfileA;
  aside.active_space = test_support::kSpaceA;
  aside.active_item = item_id(2);
  state.tables.set_aside_window = std::move(aside);
  save_session_now(state);
  ASSERT_EQ(store->saved.size(), 2u);
  EXPECT_EQ(store->saved[0].active_item, item_id(1));
  EXPECT_EQ(store->saved[1].active_item, item_id(2));
  EXPECT_EQ(store->saved[1].active_space, test_support::kSpaceA);
  EXPECT_FALSE(state.session_save.first_unsaved.has_value());
}

TEST_F(SessionSave, BeforeBootstrapNothingIsScheduledOrSaved) {
  state.session_save.tracking = false;
  mark_session_dirty(state);
  note_item_navigation(state, item_id(1));
  EXPECT_EQ(deadline(), std::nullopt);
  save_session_now(state);
  EXPECT_TRUE(store->saved.empty());
  EXPECT_EQ(state.session_save.revision, 0u);
}

TEST_F(SessionSave, WithoutATimerEveryChangeSavesAtOnce) {
  state.actor_core.reset();
  mark_session_dirty(state);
  note_item_navigation(state, item_id(1));
  EXPECT_EQ(store->saved.size(), 2u);
  EXPECT_FALSE(state.session_save.first_unsaved.has_value());
}

}  // namespace session_save_test
}  // namespace nomvel::app
