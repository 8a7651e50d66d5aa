// A Work page task's messages through the program's dispatch: a session is admitted only on the engine's own page
// actions, and the wake-up the timer posts at its deadline is what lets it take an action that ran out.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/app/actor/timer.hpp"
#include "nomvel/app/shell/browser_shell.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tab_sleep.hpp"
#include "nomvel/app/work/page_agent.hpp"
#include "nomvel/app/work/page_session.hpp"
#include "page_requests_stand_in.hpp"
#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace {
namespace work_page_routing_test {

using namespace std::chrono_literals;
using namespace work_page;

// Takes every action and never completes it, so each one waits for its deadline.
struct HeldActions : PageActionPort {
  std::uint8_t submit_short_action(const PageRequest& request, std::shared_ptr<PageActionCompletion>,
                                   PageWaker) override {
    submitted.push_back(request.variant);
    return kPageAccepted;
  }
  std::uint8_t submit_long_action(const PageRequest& request, std::shared_ptr<PageActionCompletion>,
                                  PageWaker) override {
    submitted.push_back(request.variant);
    return kPageAccepted;
  }
  ProbeAnswer start_probe(const ProbeRequest& request, std::shared_ptr<ProbeCompletion>, PageWaker) override {
    return ProbeAnswer{request.identity, {}, kProbePending};
  }
  std::vector<std::uint8_t> submitted;
};

// The engine with page actions of its own.
struct ActingEngine : test_support::FakeEngine {
  PageActionPort* page_actions() override { return actions.get(); }
  std::shared_ptr<HeldActions> actions = std::make_shared<HeldActions>();
};

// An agent side that starts nothing and permits nothing: the session never gets past its first action.
struct RefusingServices : PageAgentServices {
  std::shared_ptr<AgentRuntime> start_agent_runtime(const AgentLaunch&, PageWaker) override { return nullptr; }
  std::expected<PermittedEffect, std::uint8_t> approval_permits_effect(const PreparedApproval&,
                                                                       std::uint8_t) override {
    return std::unexpected(std::uint8_t{1});
  }
  std::expected<PermittedEffect, std::uint8_t> complete_prepared_approval(const PreparedApproval&,
                                                                          const AgentTaskState&,
                                                                          const AgentCallbackAnswer&) override {
    return std::unexpected(std::uint8_t{1});
  }
  std::expected<std::shared_ptr<const PreparedApproval>, std::uint8_t> archive_observed_value(
      const PermittedEffect&, const std::array<std::uint64_t, 2>&,
      const std::shared_ptr<const AgentPayload>&) override {
    return std::unexpected(std::uint8_t{1});
  }
  std::variant<ProbeRequest, ProbeReport, std::monostate> build_probe_request(const AgentTaskState&) override {
    return std::monostate{};
  }
  std::optional<ProbeReport> check_probe_result(const AgentTaskState&, const ProbeAnswer&) override {
    return std::nullopt;
  }
  std::expected<PreparedApproval, std::uint32_t> build_next_target(const std::array<std::uint8_t, 32>&) override {
    return std::unexpected(std::uint32_t{1});
  }
};

struct Shell : test_support::ShellAreasRig {
  Shell() {
    add_tab(1);
    engine_of_shell->items = &state.tables.items;
    state.ports.engine = engine_of_shell;
  }
  void send(ShellMessage message) { dispatch->handle_shell_message(state, std::move(message)); }
  // A session of the Work side on the given page actions, handed to the shell.
  std::shared_ptr<WorkPageStatus> hand_session(std::shared_ptr<PageActionPort> actions) {
    auto session = std::make_unique<WorkPageSession>(clock, services);
    session->engine_identity = state.ports.engine.get();
    session->action_port = std::move(actions);
    session->status = std::make_shared<WorkPageStatus>();
    session->waker = PageWaker([] {});
    auto status = session->status;
    send(work_page_session_message(std::make_shared<PageSlot<std::unique_ptr<WorkPageSession>>>(std::move(session))));
    return status;
  }
  Deadline wake_deadline() {
    return shared->timer.recover([](TimerDeadlines& deadlines, bool) { return deadlines.slot0; });
  }
  static std::uint8_t outcome_of(const std::shared_ptr<WorkPageStatus>& status) {
    return status->with([](WorkPageStatusData& s) { return s.outcome; });
  }
  static std::uint32_t fault_of(const std::shared_ptr<WorkPageStatus>& status) {
    return status->with([](WorkPageStatusData& s) { return s.fault; });
  }

  std::shared_ptr<ActingEngine> engine_of_shell = std::make_shared<ActingEngine>();
  RefusingServices services;
  std::shared_ptr<ShellDispatch> dispatch = make_browser_shell_dispatch(std::make_unique<test_support::ClosedOpener>());
};

TEST(WorkPageRouting, ASessionIsAdmittedOnlyOnTheEnginesOwnPageActions) {
  struct Case {
    const char* name;
    bool engines_own;
    bool admitted;
  };
  const Case cases[] = {
      {"the engine's page actions", true, true},
      {"page actions of another engine", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    const auto foreign = std::make_shared<HeldActions>();
    const auto status =
        shell.hand_session(c.engines_own ? std::shared_ptr<PageActionPort>(shell.engine_of_shell->actions) : foreign);
    EXPECT_EQ(shell.state.work_page_session.current != nullptr, c.admitted);
    // An admitted session asks first whether it may continue, and the timer wakes the shell at that action's end.
    EXPECT_EQ(shell.engine_of_shell->actions->submitted,
              c.admitted ? std::vector<std::uint8_t>{page_request_variant::kContinuation} : std::vector<std::uint8_t>{});
    EXPECT_TRUE(foreign->submitted.empty());
    EXPECT_EQ(shell.wake_deadline(), c.admitted ? Deadline(shell.clock.now() + kPageActionWindow) : std::nullopt);
    EXPECT_EQ(Shell::fault_of(status) == page_fault::kNone, c.admitted);
  }
}

TEST(WorkPageRouting, TheWakeUpAtTheDeadlineLetsTheSessionTakeItsExpiredAction) {
  Shell shell;
  const auto status = shell.hand_session(shell.engine_of_shell->actions);
  ASSERT_NE(shell.state.work_page_session.current, nullptr);
  const auto& session = *shell.state.work_page_session.current;

  // Before the deadline a wake-up finds the action still running.
  shell.clock.advance(kPageActionWindow - 1ms);
  shell.send(ShellMessage(shell_kind::kWakeUp));
  ASSERT_TRUE(session.action);
  EXPECT_FALSE(session.action->settled);
  EXPECT_EQ(Shell::outcome_of(status), page_code::kSuccess);

  // At the deadline the wake-up settles it as run out, and the timer is no longer set for it.
  shell.clock.advance(1ms);
  shell.send(ShellMessage(shell_kind::kWakeUp));
  ASSERT_TRUE(session.action);
  EXPECT_TRUE(session.action->settled);
  EXPECT_EQ(Shell::outcome_of(status), page_code::kDeadline);
  EXPECT_EQ(shell.wake_deadline(), std::nullopt);
}

// A start request that names the view it expects is kept only when the person still looks at that tab, and the
// tab's view is made and its page settled.
TEST(WorkPageRouting, AStartRequestIsKeptOnlyForTheTabInFrontWithItsViewMade) {
  struct Case {
    const char* name;
    std::uint64_t expected;  // the tab the request expects
    std::uint8_t match;      // 0 a page of the web, 1 an extension's page
    bool view_made;
    bool kept;
  };
  const Case cases[] = {
      {"the tab in front", 1, 0, true, true},
      {"its view still being made", 1, 0, false, false},
      {"another tab", 2, 0, true, false},
      {"the tab in front taken for an extension's page", 1, 1, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Shell shell;
    shell.add_tab(2);
    if (c.view_made) note_view_created(shell.state, test_support::item_id(1));
    const auto status = shell.hand_session(shell.engine_of_shell->actions);
    ASSERT_NE(shell.state.work_page_session.current, nullptr);
    PageStartRequest start;
    start.deadline = shell.clock.now() + 10s;
    start.engine_identity = shell.state.ports.engine.get();
    start.probe_port = shell.engine_of_shell->actions;
    start.expected_match = c.match;
    start.expected_tab = timer_key_of(test_support::item_id(c.expected).value());
    shell.send(work_page_start_message(std::make_shared<PageSlot<PageStartRequest>>(std::move(start)), status));
    const auto& session = *shell.state.work_page_session.current;
    EXPECT_TRUE(session.start_delivered);
    EXPECT_EQ(session.stopped, !c.kept);
    EXPECT_EQ(session.start.has_value(), c.kept);
  }
}

}  // namespace work_page_routing_test
}  // namespace
}  // namespace nomvel::app
