// The machine's activity as the shell hears it, on the shell's real mailbox: only the first reason to appear and the
// last to go reach it, and nothing before the watch knows the shell.

#include "nomvel/desktop/system_activity.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::desktop {
namespace system_activity_test {

using Reason = InactivityReason;

struct Step {
  enum Op { Set, Clear, Attach } op;
  Reason reason = Reason::Suspended;
};

// The flags of the kind-33 messages in the mailbox, oldest first; a message of another kind fails the test.
std::vector<bool> told(app::ShellSharedState& shared) {
  auto posted = shared.mailbox.with([](app::ShellMailbox& mailbox) { return mailbox.main.take_all(); });
  EXPECT_TRUE(posted.has_value());
  std::vector<bool> flags;
  if (!posted) return flags;
  for (const app::ShellMessage& message : *posted) {
    EXPECT_EQ(message.kind(), app::shell_kind::kSuspensionChanged);
    flags.push_back(message.byte(1) != 0);
  }
  return flags;
}

TEST(SystemActivity, OnlyTheFirstReasonToAppearAndTheLastToGoAreTold) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<bool> told;
    std::uint8_t reasons_left;
  };
  const Case cases[] = {
      {"locked, then unlocked", {{Step::Set, Reason::SessionLocked}, {Step::Clear, Reason::SessionLocked}},
       {false, true}, 0},
      {"asleep while locked: one idle, one back",
       {{Step::Set, Reason::SessionLocked},
        {Step::Set, Reason::Suspended},
        {Step::Clear, Reason::Suspended},
        {Step::Clear, Reason::SessionLocked}},
       {false, true}, 0},
      {"the display off twice", {{Step::Set, Reason::DisplayOff}, {Step::Set, Reason::DisplayOff}}, {false}, 2},
      {"a reason cleared that was never set", {{Step::Clear, Reason::ConsoleDisconnected}}, {}, 0},
      {"another reason cleared while one stays",
       {{Step::Set, Reason::ConsoleDisconnected}, {Step::Clear, Reason::Suspended}}, {false}, 8},
      {"every reason, cleared in another order",
       {{Step::Set, Reason::Suspended},
        {Step::Set, Reason::DisplayOff},
        {Step::Set, Reason::SessionLocked},
        {Step::Set, Reason::ConsoleDisconnected},
        {Step::Clear, Reason::DisplayOff},
        {Step::Clear, Reason::ConsoleDisconnected},
        {Step::Clear, Reason::Suspended},
        {Step::Clear, Reason::SessionLocked}},
       {false, true}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    platform::ManualClock clock;
    auto shared = std::make_shared<app::ShellSharedState>(clock);
    SystemActivity activity;
    ASSERT_TRUE(activity.attach(app::WeakShellActorHandle(shared)));
    for (const Step& step : c.steps) {
      if (step.op == Step::Set) activity.set_reason(step.reason);
      if (step.op == Step::Clear) activity.clear_reason(step.reason);
    }
    EXPECT_EQ(told(*shared), c.told);
    EXPECT_EQ(activity.reasons(), c.reasons_left);
  }
}

// Changes before the shell is known are kept but not told; the first shell stays the one told; a shell that is gone
// is simply not told.
TEST(SystemActivity, NothingIsToldBeforeTheShellIsKnownAndTheFirstShellStays) {
  platform::ManualClock clock;
  auto first = std::make_shared<app::ShellSharedState>(clock);
  auto second = std::make_shared<app::ShellSharedState>(clock);
  SystemActivity activity;
  activity.set_reason(Reason::Suspended);
  ASSERT_TRUE(activity.attach(app::WeakShellActorHandle(first)));
  EXPECT_FALSE(activity.attach(app::WeakShellActorHandle(second)));
  EXPECT_TRUE(told(*first).empty());
  activity.clear_reason(Reason::Suspended);
  activity.set_reason(Reason::SessionLocked);
  EXPECT_EQ(told(*first), (std::vector<bool>{true, false}));
  EXPECT_TRUE(told(*second).empty());

  first.reset();
  activity.clear_reason(Reason::SessionLocked);
  EXPECT_EQ(activity.reasons(), 0);
}

}  // namespace system_activity_test
}  // namespace nomvel::desktop
