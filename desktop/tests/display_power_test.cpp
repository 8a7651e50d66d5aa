/*
 * Runs a display power watch on a hand-driven clock against a scripted list of reads, and checks
 * after each one whether the shared activity object carries the display-off reason.
 */
#include "nomvel/desktop/display_power.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>

#include "nomvel/platform/manual_loop.hpp"

namespace nomvel::desktop {
namespace {

TEST(DisplayPower, TheDisplayOffReasonFollowsEachReadAndAnUnreadableStateChangesNothing) {
  platform::ManualClock clock;
  platform::ManualLoop loop(clock);
  SystemActivity activity;
  struct Read {
    std::optional<bool> off;
    bool reason_after;
  };
  // The unreadable state follows a true read, so the reason must stay set. The list stays whole
  // for comparison while the copy is consumed.
  const std::deque<Read> reads = {{false, false}, {true, true}, {std::nullopt, true}, {true, true}, {false, false}};
  auto pending = reads;
  std::size_t calls = 0;
  auto watch = std::make_shared<DisplayPowerWatch>(
      loop,
      [&]() -> std::optional<bool> {
        ++calls;
        if (pending.empty()) return std::nullopt;
        const auto next = pending.front().off;
        pending.pop_front();
        return next;
      },
      activity);
  const auto display_off = [&] {
    return (activity.reasons() & static_cast<std::uint8_t>(InactivityReason::DisplayOff)) != 0;
  };
  watch->start();
  // Starting the watch already takes the first read, so the loop begins with the second.
  std::size_t done = 1;
  EXPECT_EQ(display_off(), reads[0].reason_after);
  for (; done < reads.size(); ++done) {
    loop.advance(kDisplayPowerPollInterval - std::chrono::milliseconds(1));
    EXPECT_EQ(pending.size(), reads.size() - done) << "read before its interval";
    loop.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(display_off(), reads[done].reason_after) << done;
  }
  watch->stop();
  loop.advance(kDisplayPowerPollInterval * 3);
  // Counting calls also catches a read after stop, which the empty queue could not show.
  EXPECT_EQ(calls, reads.size());
}

}  // namespace
}  // namespace nomvel::desktop
