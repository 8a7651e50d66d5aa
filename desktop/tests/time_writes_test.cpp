// The shell's time charges over the desktop's storage port on a real store in a fresh folder, on the manual clock: an
// idle program writes its profile database only when time was spent, and then once per hand-over gap rather than at
// each of the shell's heartbeats.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/time_tracking.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/core/time_report.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/url/url.hpp"
#include "real_store.hpp"

namespace nomvel::desktop {
namespace time_writes_test {

using namespace std::chrono_literals;

const core::ids::ProfileId kProfile = *core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P1");
const core::ids::SpaceId kSpace(core::Ulid{2, 1});
const core::ids::ItemId kTab(core::Ulid{7, 1});

class TimeWrites : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(store_.port());
    port_ = store_.port();
    core::BoundedSessionState session;
    session.profiles.push_back({kProfile, "Time", core::ProfileKind::Named});
    port_->save_session_snapshot(core::bound_session(session));
    ASSERT_TRUE(port_->flush_application_settings(clock_.now() + 10s));

    // One window of the profile, focused, showing a page of news.test.
    ASSERT_TRUE(core::profiles_insert(state_.tables.profiles, core::ProfileRecord{kProfile, "Time"}));
    ASSERT_TRUE(core::space_list_insert(state_.tables.spaces, core::Space{kSpace, kProfile, "Time", {}}));
    core::Tab tab;
    tab.url = url::parse("https://news.test/today");
    ASSERT_TRUE(core::items_insert(
        state_.tables.items,
        core::Item{kTab, std::nullopt, core::ItemPlacement::in_space(kSpace, core::ItemSection::Today), tab}));
    state_.tables.windows.order.push_back(1);
    auto& window = state_.tables.windows.records[1];
    window.number = 1;
    window.profile = kProfile;
    window.active_space = kSpace;
    window.active_item = kTab;
    state_.tables.focused_window = 1;
    state_.ports.store = port_;
    state_.actor_core = shared_;
  }
  void TearDown() override { state_.ports.store.reset(); }

  // The shell's heartbeats, 30 seconds apart, each followed by the charge that follows every message.
  void heartbeats(int count) {
    for (int beat = 0; beat < count; ++beat) {
      clock_.advance(30s);
      app::charge_time(state_, app::TimeHandOver::when_due);
    }
  }
  // The time batches the profile's database took so far, read through a connection of its own once the store
  // served everything queued before (a report is read after them).
  int written_batches() {
    (void)port_->read_time_report(kProfile, core::TimeReportRequest{std::nullopt, 0, 24, 1});
    const auto file = store_.folder() / ("profile-" + kProfile.to_string() + ".sqlite");
    sqlite3* db = nullptr;
    int count = -1;
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* statement = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM time_batch_receipts", -1, &statement, nullptr) == SQLITE_OK &&
          sqlite3_step(statement) == SQLITE_ROW) {
        count = sqlite3_column_int(statement, 0);
      }
      sqlite3_finalize(statement);
    }
    sqlite3_close(db);
    return count;
  }
  // The milliseconds the store holds for news.test in the current local hour and the ones before it.
  std::int64_t stored_ms() {
    const std::int64_t hour = core::local_hour_number(clock_.wall_now_ms());
    const auto report =
        port_->read_time_report(kProfile, core::TimeReportRequest{std::string("news.test"), hour - 1, 1, 2});
    if (!report) return -1;
    std::int64_t sum = 0;
    for (const auto& bucket : report->buckets) sum += bucket.browse_ms;
    return sum;
  }

  platform::ManualClock clock_;
  real_store::RealStore store_{"nomvel-time-writes", clock_};
  std::shared_ptr<StoreClientPort> port_;
  std::shared_ptr<app::ShellSharedState> shared_ = std::make_shared<app::ShellSharedState>(clock_);
  app::ShellState state_;
};

TEST_F(TimeWrites, NothingIsWrittenWithoutTimeSpentAndSpentTimeOncePerGap) {
  // No window of the program holds the input focus: ten minutes of heartbeats write nothing.
  state_.dispatch.chrome_shown = false;
  heartbeats(20);
  app::charge_time(state_, app::TimeHandOver::now);
  EXPECT_EQ(written_batches(), 0);

  // The page in front for five minutes, nobody touching anything: the first charge and the one five minutes on.
  state_.dispatch.chrome_shown = true;
  app::charge_time(state_, app::TimeHandOver::when_due);
  EXPECT_EQ(written_batches(), 1);
  heartbeats(9);
  EXPECT_EQ(written_batches(), 1);
  heartbeats(1);
  EXPECT_EQ(written_batches(), 2);
  EXPECT_EQ(stored_ms(), 5 * 60'000);

  // What a report needs is handed over at once; then the focus leaves and nothing more is written.
  heartbeats(2);
  app::charge_time(state_, app::TimeHandOver::now);
  EXPECT_EQ(written_batches(), 3);
  EXPECT_EQ(stored_ms(), 6 * 60'000);
  // The report of the focus leaving is a message of its own, which charges at once.
  state_.dispatch.chrome_shown = false;
  app::charge_time(state_, app::TimeHandOver::when_due);
  heartbeats(20);
  app::charge_time(state_, app::TimeHandOver::now);
  EXPECT_EQ(written_batches(), 3);
  EXPECT_EQ(stored_ms(), 6 * 60'000);
}

}  // namespace time_writes_test
}  // namespace nomvel::desktop
