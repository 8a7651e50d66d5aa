// The account gate's step and the request guard's release, each with the states that change what they do.

#include "nomvel/app/work_runtime/run_adapters.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::app::work_runtime {
namespace {

TEST(AccountGateStep, AMissingAnswerIsFault82WithTheSiteRecordedOnce) {
  // A known earlier site is recorded first, so the checks can tell a newly recorded site from one
  // left untouched.
  agent_controller::record_fault_site(agent_controller::FaultSite("before", 1));
  int steps = 0;
  auto silent = [&](int) -> std::optional<std::string> {
    ++steps;
    return std::nullopt;
  };
  EXPECT_EQ(account_gate_step(silent, 4), std::unexpected(kMissingPageStateFault));
  // A missing answer is final: the step is called once and not tried again.
  EXPECT_EQ(steps, 1);
  const std::string site = agent_controller::read_fault_site();
  // Only the path is compared, so the place inside that source may move.
  EXPECT_TRUE(site.starts_with("nomvel-app/src/work_runtime/run_adapters.cpp:")) << site;

  agent_controller::record_fault_site(agent_controller::FaultSite("before", 1));
  auto answering = [](int n) -> std::optional<std::string> { return std::to_string(n); };
  EXPECT_EQ(account_gate_step(answering, 7), std::string("7"));
  // An answered step must leave the earlier site standing, since a site marks a fault.
  EXPECT_EQ(agent_controller::read_fault_site(), "before:1");
}

TEST(ResourceRequestGuardRelease, MarksAnUnfinishedRequestAbandonedAndRaisesAttention) {
  struct Case {
    const char* name;
    bool finished;
    bool poisoned;
    bool abandoned;
    bool attention;
  };
  // A poisoned request raises attention but is not marked abandoned, as its state can no longer be
  // relied on; a finished one changes nothing.
  const Case cases[] = {
      {"unfinished", false, false, true, true},
      {"finished", true, false, false, false},
      {"poisoned", false, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto request = std::make_shared<base::PoisonableLock<ResourceRequestState>>(ResourceRequestState{c.finished, false});
    auto controller = std::make_shared<ResourceRequestController>();
    auto owner = std::make_shared<int>(0);
    if (c.poisoned) {
      EXPECT_THROW((void)request->with([](auto&) -> int { throw std::runtime_error("holder failed"); }),
                   std::runtime_error);
    }
    // The guard is a temporary holding copies of the three pointers. The use counts of 1 below
    // show that the release kept none of them.
    release_resource_request_guard(ResourceRequestGuard{request, controller, owner});
    EXPECT_EQ(controller->attention.load(), c.attention);
    // recover still gives access to the state after poisoning, so one read serves the three rows.
    const bool abandoned = request->recover([](ResourceRequestState& state, bool) { return state.abandoned; });
    EXPECT_EQ(abandoned, c.abandoned);
    EXPECT_EQ(request.use_count(), 1);
    EXPECT_EQ(controller.use_count(), 1);
    EXPECT_EQ(owner.use_count(), 1);
  }
}

}  // namespace
}  // namespace nomvel::app::work_runtime
