// A page's screenshot grant on a real run clock and a real slot table, with a capability the test answers for.
#include "nomvel/app/work_screenshots/access.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace {

using namespace nomvel;
using namespace nomvel::app::work_screenshots;
using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
namespace runtime = nomvel::app::work_runtime;

class FakeCapability final : public PageScreenshotCapability {
 public:
  bool admits(const SlotCheck& slot_current) override {
    ++asked;
    if (ask_slot) (void)slot_current([] {});
    return answer;
  }
  void start(std::function<void()> done) override {
    ++started;
    finish = std::move(done);
  }

  bool answer = true;
  bool ask_slot = true;
  int asked = 0;
  int started = 0;
  std::function<void()> finish;
};

struct Grant {
  Grant() {
    manual_asio_timer::ManualAsioClock::source = &clock;
    run = runtime::open_run_clock(clock, clock.now() + 60s);
    auto entry = table.entry(profile, "https://a.example");
    EXPECT_TRUE(entry);
    auto ticket = table.claim(profile, "https://a.example");
    EXPECT_TRUE(ticket);
    grant = std::make_shared<PageScreenshotGrant>(
        PageScreenshotGrant{run, &clock, capability, std::move(*ticket), "https://a.example"});
  }
  ~Grant() { manual_asio_timer::ManualAsioClock::source = nullptr; }
  // A change of the origin's remembered state begins (and is let go unconfirmed).
  void change_origin() {
    auto entry = table.entry(profile, "https://a.example");
    ASSERT_TRUE(entry);
    ASSERT_TRUE(begin_screenshot_site_change(*entry, kSiteChangeAnyway, 0));
  }

  platform::ManualClock clock;
  ScreenshotSiteTable table;
  core::ids::ProfileId profile = core::ids::ProfileId::generate();
  std::shared_ptr<runtime::RunClock> run;
  std::shared_ptr<FakeCapability> capability = std::make_shared<FakeCapability>();
  std::shared_ptr<PageScreenshotGrant> grant;
};

TEST(PageScreenshotAdmissible, OnlyARunningRunBeforeItsDeadlineWhoseCapabilityAndSlotBothSayYes) {
  struct Case {
    std::string_view name;
    std::function<void(Grant&)> arrange;
    bool admissible;
  };
  const Case cases[] = {
      {"a fresh grant", [](Grant&) {}, true},
      {"1 ms before the deadline", [](Grant& g) { g.clock.advance(60s - 1ms); }, true},
      {"at the deadline", [](Grant& g) { g.clock.advance(60s); }, false},
      {"a run with a stop cause", [](Grant& g) { runtime::finish_run_clock(*g.run, 2); }, false},
      {"a run whose clock is gone", [](Grant& g) { g.run.reset(); }, false},
      {"the capability refusing the origin", [](Grant& g) { g.capability->answer = false; }, false},
      {"the capability not asking the slot", [](Grant& g) { g.capability->ask_slot = false; }, false},
      {"the origin's slot changed since", [](Grant& g) { g.change_origin(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Grant g;
    c.arrange(g);
    EXPECT_EQ(page_screenshot_admissible(*g.grant), c.admissible);
  }
}

TEST(PageScreenshotAdmissible, TheCapabilityIsNotAskedOnceTheRunIsOver) {
  Grant g;
  runtime::finish_run_clock(*g.run, 0);
  EXPECT_FALSE(page_screenshot_admissible(*g.grant));
  EXPECT_EQ(g.capability->asked, 0);
}

struct Wait : Grant {
  void start() {
    asio::co_spawn(io, screenshot_guarded_wait<ManualTimer>(grant),
                   [this](std::exception_ptr error, GuardedWaitEnd why) {
                     EXPECT_FALSE(error);
                     end = why;
                   });
    io.poll();
    io.restart();
  }
  void poll() {
    io.poll();
    io.restart();
  }
  asio::io_context io;
  std::optional<GuardedWaitEnd> end;
};

// Each end on its own, with nothing else moving: the wait is woken by what ended it, not by a later poll of time.
TEST(ScreenshotGuardedWait, EndsAtTheFirstOfItsFourConditions) {
  struct Case {
    std::string_view name;
    std::function<void(Wait&)> happen;
    std::optional<GuardedWaitEnd> end;
  };
  const Case cases[] = {
      {"nothing yet", [](Wait&) {}, std::nullopt},
      {"the screenshot completed", [](Wait& w) { w.capability->finish(); }, GuardedWaitEnd::Completed},
      {"the slot lapsed", [](Wait& w) { w.change_origin(); }, GuardedWaitEnd::SlotLapsed},
      {"the run is stopping", [](Wait& w) { runtime::finish_run_clock(*w.run, 2); }, GuardedWaitEnd::Stopping},
      {"the run's clock is gone",
       [](Wait& w) {
         w.run.reset();
         w.grant->run.reset();
       },
       GuardedWaitEnd::Stopping},
      {"1 ms before the deadline", [](Wait& w) { w.clock.advance(60s - 1ms); }, std::nullopt},
      {"the deadline", [](Wait& w) { w.clock.advance(60s); }, GuardedWaitEnd::Deadline},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wait w;
    w.start();
    EXPECT_EQ(w.capability->started, 1) << "the first poll starts the screenshot";
    EXPECT_FALSE(w.end);
    c.happen(w);
    w.poll();
    EXPECT_EQ(w.end, c.end);
    if (w.end) {
      w.capability->finish();
      w.poll();
      EXPECT_EQ(w.end, c.end) << "a later completion changes nothing";
    }
  }
}

// Several ends at one poll: the fixed order decides, completion first and the deadline last.
TEST(ScreenshotGuardedWait, WhenSeveralHoldAtOnePollTheFixedOrderDecides) {
  struct Case {
    std::string_view name;
    bool completed, lapsed, stopping, deadline;
    GuardedWaitEnd end;
  };
  const Case cases[] = {
      {"all four", true, true, true, true, GuardedWaitEnd::Completed},
      {"lapsed, stopping, deadline", false, true, true, true, GuardedWaitEnd::SlotLapsed},
      {"stopping and deadline", false, false, true, true, GuardedWaitEnd::Stopping},
      {"completed and deadline", true, false, false, true, GuardedWaitEnd::Completed},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Wait w;
    w.start();
    if (c.deadline) w.clock.advance(60s);
    if (c.stopping) runtime::finish_run_clock(*w.run, 2);
    if (c.lapsed) w.change_origin();
    if (c.completed) w.capability->finish();
    w.poll();
    EXPECT_EQ(w.end, c.end);
  }
}

TEST(ScreenshotGuardedWait, TheBoxedWaitCompletesWithNothingAndLetsTheSlotGo) {
  Wait w;
  bool done = false;
  asio::co_spawn(w.io, box_screenshot_guarded_wait<ManualTimer>(w.grant)(), [&](std::exception_ptr error) {
    EXPECT_FALSE(error);
    done = true;
  });
  w.poll();
  EXPECT_FALSE(done);
  w.capability->finish();
  w.poll();
  EXPECT_TRUE(done);
  const auto watchers =
      w.grant->slot.entry->watchers.with([](const ScreenshotSiteWatchers& s) { return s.calls.size(); });
  ASSERT_TRUE(watchers);
  EXPECT_EQ(*watchers, 0u) << "an ended wait no longer listens to the slot";
}

}  // namespace
