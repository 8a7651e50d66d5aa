#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/first_paint_task.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/paint_cover.hpp"
#include "fake_view_rig.hpp"
#include "timeout/timer_cells.hpp"

namespace first_paint_task_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace w32 = nomvel::platform::win32;
namespace wv2 = nomvel::platform::webview2;

constexpr ViewKey kView{5, 9};

// One view of the web-view fake placed on a real stage of the fake UI loop, its real cell committed to a page, and
// the host's side of the task recorded, with its checks and its unstaging able to fail.
struct Rig final : fake_view_rig::FakeViewRig, FirstPaintPresentation {
  SharedViewCell cell = new_view_cell();
  std::uint64_t committed = 0;
  FirstPaintTable marks;
  std::unique_ptr<PaintCoverCounter> counter = std::make_unique<PaintCoverCounter>();
  ViewLiveFlag wanted = std::make_shared<std::atomic<bool>>(true);

  // Faults: the check answers false from its nth call on (1-based; 0 never), unstaging fails.
  int refuse_check_from = 0;
  bool unstage_fails = false;
  bool view_gone = false;
  int checks = 0;
  std::vector<std::string> calls;
  // Timeouts a case armed to fill the table.
  std::vector<NativeTimerHandle> fillers;

  // The thread's timer table outlives the rig: nothing of this rig may stay armed in it.
  ~Rig() {
    for (auto& [view, mark] : marks) {
      if (mark.cover) remove_paint_cover(mark.cover);
    }
    for (const auto& handle : fillers) cancel_native_timer(handle);
  }

  Rig() {
    auto shared = std::make_shared<ViewSharedState>();
    (void)shared->with([](ViewSharedFlags& flags) { flags.presentable = true; });
    EXPECT_TRUE(place_view_on_stage(ui.stage, kView, controller, nullptr, shared));
    committed = commit("https://example.com/");
  }

  // A navigation of the view that has committed.
  std::uint64_t commit(std::string_view url) {
    const auto epoch = begin_navigation_epoch(*cell, url, std::nullopt);
    EXPECT_TRUE(epoch.has_value());
    cell->locked([](ViewCellState& state) { state.document->phase = DocumentPhase::Committed; });
    return *epoch;
  }

  void run(std::uint64_t navigation) { first_paint_task(*this, marks, *counter, {kView, navigation, wanted}); }

  std::optional<PaintCoverEntry> stage_cover() { return cover_entry(kView); }
  PaintCoverRef cover() { return marks.contains(kView) ? marks.at(kView).cover : nullptr; }
  bool covered() {
    const PaintCoverRef c = cover();
    return c && !c->finished && stage_cover().has_value();
  }

  SharedViewCell view_cell(ViewKey) override { return view_gone ? nullptr : cell; }
  bool is_presentable_document(ViewKey, std::uint64_t) override {
    ++checks;
    return refuse_check_from == 0 || checks < refuse_check_from;
  }
  std::vector<StageRef> view_stages(ViewKey view) override {
    if (is_view_on_stage(ui.stage, view)) return {ui.stage};
    return {};
  }
  bool unstage_view(const StageRef& stage, ViewKey view) override {
    calls.push_back("unstage");
    return !unstage_fails && revoke_view_presentation(stage, view);
  }
  void present_view_exactly(ViewKey, std::uint64_t navigation) override {
    calls.push_back("present exactly " + std::to_string(navigation));
  }
  std::optional<CoverSite> cover_site(ViewKey) override { return CoverSite{view_window, webview}; }
  void restage_view(ViewKey) override { calls.push_back("restage"); }
  void finish_first_paint(ViewKey, std::uint64_t navigation) override {
    calls.push_back("finish " + std::to_string(navigation));
  }
  void pull_generic_styles(ViewKey) override { calls.push_back("pull"); }
};

// The host's side of a task that presented the page of `navigation`.
std::vector<std::string> full_run(std::uint64_t navigation) {
  return {"unstage", "unstage", "restage", "finish " + std::to_string(navigation), "pull"};
}

// The deadline the timer table holds for an arming, as time since the clock's epoch.
std::optional<std::chrono::nanoseconds> deadline_of(NativeTimerHandle handle) {
  auto table = timer_cells::table().try_borrow_mut();
  for (const auto& slot : table->slots) {
    if (slot && slot->timer_id == handle.timer_id && slot->sequence == handle.sequence)
      return slot->deadline.time_since_epoch();
  }
  return std::nullopt;
}

// Timeouts armed in the thread's table now.
std::size_t armed_timeouts() {
  auto table = timer_cells::table().try_borrow_mut();
  std::size_t used = 0;
  for (const auto& slot : table->slots) used += slot.has_value() ? 1 : 0;
  return used;
}

TEST(FirstPaintTask, ACommittedPageGoesBehindACoverWhoseTimerEndsIt) {
  Rig rig;
  rig.world.page().answer(std::string(kFirstPaintProbeScript), "false");
  const auto armed_at = rig.world.loop().clock().now();
  rig.run(rig.committed);
  ASSERT_TRUE(rig.covered());
  EXPECT_TRUE(rig.marks.at(kView).first_paint_done);
  EXPECT_EQ(rig.calls, full_run(rig.committed));
  // The cover's timer: a 1,200 ms Win32 timer with its deadline 1.2 s from now.
  const auto timer = *rig.cover()->deadline_timer.try_borrow();
  ASSERT_TRUE(timer.has_value());
  EXPECT_EQ(deadline_of(*timer), armed_at.time_since_epoch() + 1200ms);
  EXPECT_EQ(rig.stage_cover()->token, rig.cover()->cover_token);
  // A page that never paints: the timer's end takes the cover down.
  rig.world.advance(1190ms);
  EXPECT_TRUE(rig.covered());
  rig.world.advance(10ms);
  EXPECT_TRUE(rig.cover()->finished);
  EXPECT_FALSE(rig.stage_cover().has_value());
}

TEST(FirstPaintTask, ATaskForAnotherStateOfTheViewDoesNothing) {
  struct Case {
    const char* name;
    std::uint64_t (*prepare)(Rig&) = nullptr;  // answers the navigation the task names
  } const cases[] = {
      {"an older navigation than the committed one",
       [](Rig& rig) {
         const std::uint64_t older = rig.committed;
         rig.commit("https://example.com/next");
         return older;
       }},
      {"a newer navigation that has not committed",
       [](Rig& rig) {
         EXPECT_TRUE(begin_navigation_epoch(*rig.cell, "https://example.com/next", std::nullopt).has_value());
         return rig.committed;
       }},
      {"a retired view",
       [](Rig& rig) {
         retire_view_cell(*rig.cell);
         return rig.committed;
       }},
      {"a gone view",
       [](Rig& rig) {
         rig.view_gone = true;
         return rig.committed;
       }},
      {"a task no longer wanted",
       [](Rig& rig) {
         rig.wanted->store(false);
         return rig.committed;
       }},
      {"a document that may not be presented",
       [](Rig& rig) {
         rig.refuse_check_from = 1;
         return rig.committed;
       }},
  };
  for (const Case& c : cases) {
    Rig rig;
    const std::uint64_t navigation = c.prepare(rig);
    rig.run(navigation);
    EXPECT_TRUE(rig.calls.empty()) << c.name;
    EXPECT_FALSE(rig.stage_cover().has_value()) << c.name;
    EXPECT_FALSE(rig.marks.contains(kView) && rig.marks.at(kView).first_paint_done) << c.name;
    EXPECT_EQ(armed_timeouts(), 0u) << c.name;
  }
}

TEST(FirstPaintTask, APresentationThatGoesOnWithoutACover) {
  struct Case {
    const char* name;
    void (*prepare)(Rig&) = nullptr;
    std::size_t windows_made;  // cover windows made and destroyed again
  } const cases[] = {
      {"the cover counter is exhausted",
       [](Rig& rig) { rig.counter = std::make_unique<PaintCoverCounter>(std::numeric_limits<std::uint64_t>::max()); },
       0},
      {"the timer table is full",
       [](Rig& rig) {
         while (auto handle = arm_native_timeout(NativeTimerPool::General, 60s, [] {})) rig.fillers.push_back(*handle);
       },
       1},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.prepare(rig);
    const std::size_t timers_before = rig.world.loop().pending_timers();
    const std::size_t timeouts_before = armed_timeouts();
    const std::size_t windows_before = rig.ui.calls.destroyed.size();
    rig.run(rig.committed);
    EXPECT_FALSE(rig.covered()) << c.name;
    EXPECT_FALSE(rig.cover()) << c.name;
    EXPECT_FALSE(rig.stage_cover().has_value()) << c.name;
    // No timer of the task stays armed, and a cover window made for it is gone again.
    EXPECT_EQ(rig.world.loop().pending_timers(), timers_before) << c.name;
    EXPECT_EQ(armed_timeouts(), timeouts_before) << c.name;
    EXPECT_EQ(rig.ui.calls.destroyed.size() - windows_before, c.windows_made) << c.name;
    // The page is still presented.
    EXPECT_TRUE(rig.marks.at(kView).first_paint_done) << c.name;
    EXPECT_EQ(rig.calls, full_run(rig.committed)) << c.name;
  }
}

TEST(FirstPaintTask, ASecondTaskForTheViewMakesNoSecondCover) {
  // While the first cover is up, none is made.
  {
    Rig rig;
    rig.run(rig.committed);
    const PaintCoverRef first = rig.cover();
    ASSERT_TRUE(rig.covered());
    rig.run(rig.committed);
    EXPECT_EQ(rig.cover(), first);
    EXPECT_TRUE(rig.covered());
    EXPECT_EQ(rig.stage_cover()->token, first->cover_token);
  }
  // After its first paint, a view already flagged drops the new cover at once.
  {
    Rig rig;
    rig.run(rig.committed);
    const PaintCoverRef first = rig.cover();
    remove_paint_cover(first);
    const std::uint64_t next = rig.commit("https://example.com/next");
    rig.calls.clear();
    rig.run(next);
    EXPECT_EQ(rig.cover(), first);
    EXPECT_FALSE(rig.stage_cover().has_value());
    EXPECT_EQ(armed_timeouts(), 0u);
    EXPECT_EQ(rig.calls, full_run(next));
  }
}

TEST(FirstPaintTask, AViewThatCannotBeUnstagedOrStopsBeingPresentable) {
  struct Case {
    const char* name;
    void (*prepare)(Rig&) = nullptr;
    bool presented_exactly;
  } const cases[] = {
      {"unstaging fails", [](Rig& rig) { rig.unstage_fails = true; }, true},
      {"the repeated check fails", [](Rig& rig) { rig.refuse_check_from = 2; }, false},
  };
  for (const Case& c : cases) {
    Rig rig;
    c.prepare(rig);
    rig.run(rig.committed);
    std::vector<std::string> expected{"unstage"};
    if (c.presented_exactly) expected.push_back("present exactly " + std::to_string(rig.committed));
    EXPECT_EQ(rig.calls, expected) << c.name;
    // No cover is left over a page the task gave up on.
    EXPECT_FALSE(rig.stage_cover().has_value()) << c.name;
    EXPECT_FALSE(rig.marks.contains(kView) && rig.marks.at(kView).first_paint_done) << c.name;
  }
}

TEST(PaintCoverCounter, NumbersRunFromOneAndStopAtTheLargest) {
  PaintCoverCounter fresh;
  EXPECT_EQ(fresh.take(), 1u);
  EXPECT_EQ(fresh.take(), 2u);
  PaintCoverCounter last(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(last.take(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(last.take(), std::nullopt);
  EXPECT_EQ(last.take(), std::nullopt);
}

}  // namespace first_paint_task_test
