/*
 * Checks that a page event is stamped with the engine's clock and a new identifier, or turned into
 * a contract fault when that clock cannot be read. The two times have separate sources: engine_ms
 * comes from the fake engine, the identifier's time from the system clock.
 */
#include "nomvel/work_composition/durable_runtime/page_task_clock.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "support/fake_durable_runtime.hpp"

namespace page_task_clock_test {

using namespace nomvel::work_composition;
using nomvel::agentic::provider_transport::ControllerFaultKind;
using work_composition_support::FakeEngine;

// A caller-defined context, which the stamp must carry through unchanged.
struct Context {
  int task = 0;
};

TEST(PageTaskClock, AnEventIsStampedWithTheEngineClockAndASystemTimeIdentifier) {
  FakeEngine engine;
  engine.now_ms = 4'321;
  const PageTaskClock clock = page_task_clock(engine);
  ASSERT_EQ(clock.now_ms(), 4'321u);

  // The two readings bracket the stamp, so the identifier's time can be checked without fixing the
  // system clock.
  const auto before =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto stamp = stamp_page_event(clock, Context{9}, std::string("clicked"));
  const auto after =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  ASSERT_EQ(stamp.index(), 0u) << "tag 1";
  const auto& event = std::get<0>(stamp);
  EXPECT_EQ(event.context.task, 9);
  EXPECT_EQ(event.body, "clicked");
  EXPECT_EQ(event.engine_ms, 4'321u);
  EXPECT_GE(event.id.time_ms(), static_cast<std::uint64_t>(before));
  EXPECT_LE(event.id.time_ms(), static_cast<std::uint64_t>(after));
  // Equal input stamped again, possibly within the same millisecond, must still get a different
  // identifier.
  const auto next = stamp_page_event(clock, Context{9}, std::string("clicked"));
  EXPECT_NE(std::get<0>(next).id, event.id) << "each event its own identifier";
}

TEST(PageTaskClock, AnUnreadableEngineClockIsABrokenContractNeverATimeOfZero) {
  FakeEngine engine;
  engine.clock_fails = true;
  const PageTaskClock clock = page_task_clock(engine);
  EXPECT_EQ(clock.now_ms().error(), kPageTaskClockUnreadable);
  const auto stamp = stamp_page_event(clock, Context{1}, 5);
  ASSERT_EQ(stamp.index(), 1u) << "tag 2";
  EXPECT_EQ(std::get<1>(stamp).kind, ControllerFaultKind::Contract);
  // Pins the number as well as the name, so renumbering the enum fails here.
  EXPECT_EQ(static_cast<int>(std::get<1>(stamp).kind), 82);
}

}  // namespace page_task_clock_test
