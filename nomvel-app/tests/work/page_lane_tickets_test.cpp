#include "nomvel/app/work/page_lane_tickets.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/shutdown.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "../shell/page_requests_stand_in.hpp"
#include "../shell/shell_areas_fixture.hpp"

namespace page_lane_tickets_test {

using namespace nomvel::app;
using namespace nomvel::app::test_support;
using namespace std::chrono_literals;
namespace base = nomvel::base;

constexpr std::uint64_t kSnapshot = 11;

// The program's own dispatch over a shell with profile A's policy in place; the lane actions are the dispatch's.
struct Lanes : ShellAreasRig {
  Lanes() {
    EXPECT_TRUE(register_profile_policy(state, kProfileA));
    profile_policy(state, kProfileA)->status.retained_generation = kSnapshot;
    dispatch->begin(state);
    base::install_work_diagnostic_sink([](std::string_view) {});
  }
  ~Lanes() { base::install_work_diagnostic_sink({}); }

  // A request of profile A for this shell, with its ticket.
  PageLaneRequest request(std::shared_ptr<PageLaneTicket> ticket) {
    PageLaneRequest r = page_lane_request(kSnapshot);
    r.ticket = std::move(ticket);
    return r;
  }
  void send(PageLaneRequest r) { dispatch->handle_shell_message(state, page_lane_request_message(std::move(r))); }
  std::shared_ptr<PageLaneTicket> ticket() { return std::make_shared<PageLaneTicket>(clock); }

  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<ClosedOpener>());
};

TEST(PageLaneTickets, TheProgramsDispatchSeatsAMessageFromAWorkThreadAndHandsARefusalBackOnTheTicket) {
  Lanes lanes;
  ASSERT_NE(lanes.state.page_lanes.actions, nullptr) << "the program's dispatch has lane actions of its own";
  auto first = lanes.ticket();
  // The Work task waits on its own thread for the shell to seat it, then works on its page.
  std::optional<PageLaneStage> seen;
  auto task = base::Thread::start("page-task", [&] {
    seen = first->wait_stage_change_until(PageLaneStage::Sent, nomvel::platform::Clock::time_point::max());
    first->set_busy(true);
    first->set_holds_page(true);
  });
  ASSERT_TRUE(task.has_value());
  lanes.send(lanes.request(first));
  ASSERT_TRUE(task->join_until(std::chrono::steady_clock::now() + 10s));
  EXPECT_EQ(seen, PageLaneStage::Seated);
  ASSERT_TRUE(lanes.state.page_lanes.solo.has_value());

  // A second request without a group while the first runs alone is refused, and its task reads why on its ticket.
  auto second = lanes.ticket();
  lanes.send(lanes.request(second));
  EXPECT_EQ(second->stage(), PageLaneStage::Refused);
  ASSERT_TRUE(second->refusal().has_value());
  EXPECT_EQ(second->refusal()->cause, PageLaneRefusal::Busy);
  EXPECT_EQ(second->refusal()->counts.live, 0);

  // A request without a ticket is not a request: nothing is seated, queued or refused for it.
  lanes.send(lanes.request(nullptr));
  EXPECT_TRUE(lanes.state.page_lanes.queue.empty());
  EXPECT_EQ(first->stage(), PageLaneStage::Seated);
}

TEST(PageLaneTickets, ARequestPreparedForAnotherSnapshotCancelledOrTooLateIsRefusedWithItsCause) {
  struct Case {
    const char* name;
    void (*prepare)(PageLaneRequest&, nomvel::platform::Clock::time_point);
    PageLaneRefusal cause;
  };
  const Case cases[] = {
      {"another snapshot", [](PageLaneRequest& r, auto) { r.policy_snapshot = kSnapshot + 1; }, PageLaneRefusal::Stale},
      {"cancelled owner", [](PageLaneRequest& r, auto) { r.owner->cancelled = true; }, PageLaneRefusal::GivenUp},
      {"past its deadline", [](PageLaneRequest& r, auto now) { r.deadline = now; }, PageLaneRefusal::Stale},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Lanes lanes;
    auto ticket = lanes.ticket();
    PageLaneRequest r = lanes.request(ticket);
    c.prepare(r, lanes.clock.now());
    lanes.send(std::move(r));
    ASSERT_TRUE(ticket->refusal().has_value());
    EXPECT_EQ(ticket->refusal()->cause, c.cause);
    EXPECT_EQ(ticket->stage(), PageLaneStage::Refused);
  }
}

// The shutdown lets the solo lane go and waits, up to its deadline, for the task on its own thread to leave its page.
TEST(PageLaneTickets, AtShutdownTheAgentLifecycleIsProvenOnlyWhenTheTaskLetsItsPageGoBeforeTheDeadline) {
  for (const bool lets_go : {true, false}) {
    SCOPED_TRACE(lets_go ? "lets go" : "keeps its page");
    Lanes lanes;
    auto ticket = lanes.ticket();
    ticket->set_busy(true);
    ticket->set_holds_page(true);
    lanes.send(lanes.request(ticket));
    ASSERT_EQ(ticket->stage(), PageLaneStage::Seated);
    const auto deadline = lanes.clock.now() + 24s;
    auto task = base::Thread::start("page-task", [&] {
      const PageLaneStage stage = ticket->wait_stage_change_until(PageLaneStage::Seated, deadline);
      if (stage == PageLaneStage::Released && lets_go) {
        ticket->set_holds_page(false);
        ticket->set_busy(false);
        ticket->set_done();
        return;
      }
      // The shell waits on the ticket for a page that stays held: time runs out.
      ASSERT_TRUE(lanes.clock.await_waiters(1));
      lanes.clock.advance(25s);
    });
    ASSERT_TRUE(task.has_value());
    ShutdownHooks hooks;
    ::testing::internal::CaptureStderr();
    const ShutdownProof proof = shut_down_shell(lanes.state, hooks, deadline, nullptr);
    static_cast<void>(::testing::internal::GetCapturedStderr());
    ASSERT_TRUE(task->join_until(std::chrono::steady_clock::now() + 10s));
    EXPECT_EQ(proof.agent_lifecycle, lets_go);
    EXPECT_EQ(ticket->stage(), PageLaneStage::Released);
    EXPECT_FALSE(lanes.state.page_lanes.solo.has_value());
  }
}

// A group's lanes: a task whose page is done and settled leaves its group, and the group closes with its last lane.
TEST(PageLaneTickets, AGroupLaneWhoseTaskIsDoneLeavesAndTheGroupCloses) {
  Lanes lanes;
  auto ticket = lanes.ticket();
  PageLaneRequest r = lanes.request(ticket);
  PageGroupKey key;
  key.instant = lanes.clock.now() + 1min;
  key.ids[0] = nomvel::core::Ulid{4, 4};
  key.size = 2;
  r.group = key;
  lanes.send(std::move(r));
  ASSERT_EQ(lanes.state.page_lanes.live.size(), 1u);
  ASSERT_NE(lanes.state.page_lanes.coordinator, nullptr);
  ticket->set_done();
  EXPECT_TRUE(run_page_lane_pass(lanes.state));
  EXPECT_TRUE(lanes.state.page_lanes.live.empty());
  EXPECT_EQ(lanes.state.page_lanes.coordinator, nullptr);
  EXPECT_EQ(ticket->stage(), PageLaneStage::Released);
  // Settled and holding no page, the released lane is dropped.
  EXPECT_TRUE(lanes.state.page_lanes.released.empty());
}

}  // namespace page_lane_tickets_test
