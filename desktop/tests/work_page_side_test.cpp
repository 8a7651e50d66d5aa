// A Work page task launched end to end with the program's page side: the launcher opens its Work agent context on
// an engine whose agent side the case plays, the page side's model is the lead client on the loopback stand-in
// provider, and the page is answered in the page runtime's wire in place of the played engine, which has none. The
// model's turns see the page, extract from it and answer; the task ends with that answer and its context goes.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "inline_main_loop.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/page_side.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "played_agents.hpp"
#include "stand_in_page_model.hpp"
#include "support/step_loop_fakes.hpp"

namespace work_page_side_test {

using namespace nomvel;
using namespace std::chrono_literals;
using namespace nomvel::desktop::work_agent_task;
namespace ac = agent_controller;
namespace ar = agent_runtime;
namespace pt = agentic::provider_transport;
using http::testing::Script;
using nlohmann::json;
using played_agents::ErasingBodies;
using played_agents::PostedLoop;

constexpr std::string_view kAnswer = "The shop is open daily from 9 to 17.";

// Its scripts end without a usage chunk.
Script tool_call(const std::string& name, const json& arguments) {
  return stand_in_page_model::tool_call(name, arguments, false);
}
Script final_text(const std::string& text) { return stand_in_page_model::final_text(text, false); }

// The page runtime's answer to each look, echoing the look's numbers: a heading and the paragraph the answer quotes.
class WirePage final : public desktop::AgentPageLooks {
 public:
  bool look(const engine::ViewKey&, std::string command, std::size_t,
            desktop::WorkAgentContexts::Looked looked) override {
    const json asked = json::parse(command, nullptr, false);
    if (asked.is_discarded()) return false;
    const json nodes = json::array({
        json{{"k", 1}, {"r", "document"}},
        json{{"k", 2}, {"p", 0}, {"r", "heading"}, {"l", 1}, {"n", "Opening hours"}},
        json{{"k", 3}, {"p", 0}, {"r", "paragraph"}, {"t", "Open daily from 9 to 17."}},
    });
    ++looks;
    looked(json{{"v", 1}, {"i", asked.at("i")}, {"g", asked.at("g")}, {"c", "complete"}, {"n", nodes}}.dump());
    return true;
  }
  std::string location(const engine::ViewKey&) override { return "https://shop.test/hours"; }
  std::atomic<int> looks{0};
};

TEST(WorkPageSideTest, ATaskReadsThePageExtractsAndEndsWithTheModelsAnswerOnTheContextItLastSaw) {
  inline_main_loop::on_own_thread([] {
    ac::testing::ManualWaitClock manual;
    auto port = played_agents::played_engine_port(std::make_shared<ErasingBodies>(),
                                                  [](const engine::SharedAgentOperation& operation) {
                                                    if (played_agents::request_of(operation))
                                                      engine::close_agent_operation(*operation, engine::kAgentAccepted);
                                                  });
    desktop::WorkAgentContexts contexts(manual.clock);
    ASSERT_TRUE(contexts.attach(port));
    auto ui = std::make_shared<PostedLoop>();
    auto launcher = std::make_unique<WorkAgentTaskLauncher>(contexts, ui, manual.clock);

    http::testing::StandInServer server(
        {tool_call("extract", {{"scope", nullptr}, {"schema_id", 1}}), final_text(std::string(kAnswer))});
    const std::string base = server.url("/v1");
    auto page = std::make_shared<WirePage>();
    auto findings = std::make_shared<WorkPageTaskFindingsCell>();
    WorkAgentPageSideInputs inputs;
    inputs.contexts = &contexts;
    inputs.objective = "When is the shop open?";
    inputs.findings = findings;
    inputs.looks = page;
    inputs.models = [base](std::uint8_t) -> std::optional<page_assist::PageAssistReplyModel> {
      return stand_in_page_model::stand_in_model(stand_in_page_model::stand_in_route(base));
    };

    AgentTaskSetup setup;
    setup.objective = inputs.objective;
    setup.start_url = "https://shop.test/hours";
    std::vector<WorkAgentTaskEnd> ends;
    ASSERT_TRUE(launcher->launch(setup, work_agent_page_side_factory(std::move(inputs)),
                                 [&](WorkAgentTaskEnd end) { ends.push_back(std::move(end)); }));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (ends.empty() && std::chrono::steady_clock::now() < until) {
      ui->run_posted();
      if (!ends.empty()) break;
      manual.clock.advance(1ms);
      std::this_thread::sleep_for(1ms);
    }

    ASSERT_EQ(ends.size(), 1u);
    const WorkAgentTaskEnd& end = ends.front();
    EXPECT_EQ(end.reason, WorkAgentTaskEnd::Reason::Ended);
    EXPECT_EQ(end.end, std::optional(ac::ControllerResult<void>{}));
    EXPECT_TRUE(end.data_erased);
    EXPECT_EQ(contexts.held(), 0u) << "the task's context is retired with its end";

    const auto found = findings->take();
    ASSERT_TRUE(found) << "the page side left its findings as its world went";
    EXPECT_TRUE(found->looked);
    EXPECT_EQ(found->answer, std::string(kAnswer));
    EXPECT_NE(std::find(found->rows.begin(), found->rows.end(), "Open daily from 9 to 17."), found->rows.end())
        << "the extraction read the page's own text";
    const auto report = work_page_task_report(end, found);
    ASSERT_TRUE(report);
    EXPECT_EQ(report->answer, kAnswer);
    EXPECT_EQ(report->address, "https://shop.test/hours");

    // Both model calls saw the page as the looks showed it.
    ASSERT_EQ(server.requests().size(), 2u);
    for (const auto& seen : server.requests()) EXPECT_NE(seen.body.find("Open daily from 9 to 17."), std::string::npos);
    EXPECT_GE(page->looks.load(), 2);
    launcher.reset();
  });
}

// A task's end maps to its report: only a task that ran to its end with an answer or rows reports one; rows stand in
// for an answer the model never gave.
TEST(WorkPageSideTest, ATasksEndMapsToItsReportOrWhyItHasNone) {
  using Reason = WorkAgentTaskEnd::Reason;
  const auto ended = [](Reason reason, std::optional<ac::ControllerResult<void>> body) {
    WorkAgentTaskEnd end;
    end.reason = reason;
    end.end = std::move(body);
    return end;
  };
  const ac::ControllerResult<void> ok{};
  const ac::ControllerResult<void> fault = std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Deadline));
  const WorkPageTaskFindings answered{"Nine to five.", {"Hours: 9-17"}, "https://a.test/", true};
  const WorkPageTaskFindings rows_only{std::nullopt, {"Mon: 9-17", "Tue: 9-17"}, "https://a.test/", true};
  const WorkPageTaskFindings nothing{std::string(), {}, "https://a.test/", true};
  const struct {
    const char* what;
    WorkAgentTaskEnd end;
    std::optional<WorkPageTaskFindings> findings;
    std::expected<std::string, WorkPageTaskFailure> answer;
  } cases[] = {
      {"answered", ended(Reason::Ended, ok), answered, "Nine to five."},
      {"rows only", ended(Reason::Ended, ok), rows_only, "Mon: 9-17\nTue: 9-17"},
      {"nothing found", ended(Reason::Ended, ok), nothing, std::unexpected(WorkPageTaskFailure::NoAnswer)},
      {"no findings", ended(Reason::Ended, ok), std::nullopt, std::unexpected(WorkPageTaskFailure::NoAnswer)},
      {"faulted", ended(Reason::Ended, fault), answered, std::unexpected(WorkPageTaskFailure::Failed)},
      {"dropped at its deadline", ended(Reason::Ended, std::nullopt), answered,
       std::unexpected(WorkPageTaskFailure::Failed)},
      {"refused", ended(Reason::Refused, std::nullopt), std::nullopt, std::unexpected(WorkPageTaskFailure::NotRun)},
      {"stopped", ended(Reason::Stopped, ok), answered, std::unexpected(WorkPageTaskFailure::Stopped)},
      {"lost", ended(Reason::Lost, ok), answered, std::unexpected(WorkPageTaskFailure::Lost)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto report = work_page_task_report(c.end, c.findings);
    ASSERT_EQ(report.has_value(), c.answer.has_value());
    if (report) {
      EXPECT_EQ(report->answer, *c.answer);
      EXPECT_EQ(report->address, "https://a.test/");
    } else {
      EXPECT_EQ(report.error(), c.answer.error());
    }
  }
}

// The program's preparation binds an action to its first target only where the look the model saw holds that node,
// numbering the actions it prepared; the compound-form model finds the same node.
TEST(WorkPageSideTest, AnActionIsBoundToItsTargetOnlyWhenTheLookHoldsIt) {
  ac::PageObservation look;
  look.snapshot.frames.resize(2);
  look.snapshot.frames[1].nodes.resize(2);
  look.snapshot.frames[1].nodes[0].id = 7;
  look.snapshot.frames[1].nodes[1].id = 9;
  const auto click = [](std::vector<ac::ActionTarget> targets) {
    return ac::ProposedPageAction{1, std::move(targets)};
  };
  LookBoundPreparation preparation;
  const struct {
    const char* what;
    ac::ProposedPageAction action;
    std::optional<std::pair<std::uint32_t, std::uint16_t>> prepared;  // its number and bound reference
  } cases[] = {
      {"on the look", click({{9, true}}), std::pair<std::uint32_t, std::uint16_t>{1, 9}},
      {"its first target counts", click({{7, true}, {8, true}}), std::pair<std::uint32_t, std::uint16_t>{2, 7}},
      {"not on the look", click({{8, true}}), std::nullopt},
      {"no target", click({}), std::nullopt},
      {"an invalid target", click({{0, false}}), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = preparation.prepare_execution_action(c.action, look);
    if (c.prepared) {
      const auto* prepared = std::get_if<ac::ExecutionPrepared>(&answer);
      ASSERT_NE(prepared, nullptr);
      EXPECT_EQ(prepared->id, c.prepared->first);
      EXPECT_EQ(prepared->target, c.prepared->second);
    } else {
      const auto* refused = std::get_if<ac::ExecutionRefused>(&answer);
      ASSERT_NE(refused, nullptr);
      EXPECT_EQ(refused->code, LookBoundPreparation::kTargetNotOnLook);
    }
  }
  NoCompoundForms compound;
  const auto found = compound.snapshot_node_by_ref(look.snapshot, 9);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->frame, 1u);
  EXPECT_EQ(found->node, 1u);
  EXPECT_FALSE(compound.snapshot_node_by_ref(look.snapshot, 8));
}

}  // namespace work_page_side_test
