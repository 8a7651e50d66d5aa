// A Work page task launched end to end with the program's page side: the launcher opens its Work agent context on
// an engine whose agent side the case plays, the page side's model is the lead client on the loopback stand-in
// provider, and the page is answered in the page runtime's wire in place of the played engine, which has none. The
// model's turns see the page, extract from it and answer; the task ends with that answer and its context goes.

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "inline_main_loop.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/browser_pages.hpp"
#include "nomvel/desktop/work_agent_task/page_side.hpp"
#include "nomvel/desktop/work_agent_task/step_ports.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "played_agents.hpp"
#include "stand_in_page_model.hpp"
#include "support/step_loop_fakes.hpp"
#include "tampered_audit.hpp"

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
    inputs.findings = findings;
    inputs.looks = page;
    std::atomic<int> asked{0};
    const WorkModelProviders::ModelSource models =
        [base, &asked](std::uint8_t) -> std::optional<page_assist::PageAssistReplyModel> {
      ++asked;
      return stand_in_page_model::stand_in_model(stand_in_page_model::stand_in_route(base));
    };

    AgentTaskSetup setup;
    setup.objective = "When is the shop open?";
    setup.start_url = "https://shop.test/hours";
    setup.admitted_pages = {setup.start_url};
    setup.models = std::make_shared<WorkModelProviders>(models);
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
    EXPECT_EQ(asked.load(), 1) << "the task's model ran on the route its admission opened";
    ASSERT_TRUE(end.progress.audit);
    EXPECT_EQ(end.progress.audit->last_sequence, 2u) << "the extraction was audited as it began and as it ended";
    EXPECT_EQ(end.progress.audit->sealed, 1);
    EXPECT_EQ(end.progress.audit_events, 2u) << "and delivered to the host";

    const auto found = findings->take();
    ASSERT_TRUE(found) << "the page side left its findings as its world went";
    EXPECT_FALSE(findings->take()) << "the task's hand-off is taken once";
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

// A task's end maps to its report: only a task that ran to its end with an answer or rows, its page's audit settled,
// reports one; rows stand in for an answer the model never gave.
TEST(WorkPageSideTest, ATasksEndMapsToItsReportOrWhyItHasNone) {
  using Reason = WorkAgentTaskEnd::Reason;
  const ac::AuditSummary settled{.last_sequence = 3, .sealed = 1};
  const auto ended = [&](Reason reason, std::optional<ac::ControllerResult<void>> body,
                         std::optional<ac::AuditSummary> audit = std::nullopt) {
    WorkAgentTaskEnd end;
    end.reason = reason;
    end.end = std::move(body);
    end.progress.audit = audit ? audit : std::optional(settled);
    return end;
  };
  WorkAgentTaskEnd unread = ended(Reason::Ended, ac::ControllerResult<void>{});
  unread.progress.audit.reset();
  const ac::ControllerResult<void> ok{};
  const ac::ControllerResult<void> fault = std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Deadline));
  const WorkPageTaskFindings answered{"Nine to five.", {"Hours: 9-17"}, "https://a.test/", true, {}, 0};
  const WorkPageTaskFindings rows_only{std::nullopt, {"Mon: 9-17", "Tue: 9-17"}, "https://a.test/", true, {}, 0};
  const WorkPageTaskFindings nothing{std::string(), {}, "https://a.test/", true, {}, 0};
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
      {"its audit left pending", ended(Reason::Ended, ok, ac::AuditSummary{.last_sequence = 3, .pending = 1}), answered,
       std::unexpected(WorkPageTaskFailure::Failed)},
      {"its audit with an entry pending",
       ended(Reason::Ended, ok, ac::AuditSummary{.last_sequence = 3, .pending_kind = 2}), answered,
       std::unexpected(WorkPageTaskFailure::Failed)},
      {"its audit fail-stopped", ended(Reason::Ended, ok, ac::AuditSummary{.sealed = 1, .fail_stopped = 1}), answered,
       std::unexpected(WorkPageTaskFailure::Failed)},
      {"its audit never read", unread, answered, std::unexpected(WorkPageTaskFailure::Failed)},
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

// A look that does not answer until the case lets it: then it answers that the page gave no answer, as a look at a
// context whose page was closed does.
class SilentPage final : public desktop::AgentPageLooks {
 public:
  bool look(const engine::ViewKey&, std::string, std::size_t, desktop::WorkAgentContexts::Looked looked) override {
    held.push_back(std::move(looked));
    return true;
  }
  void answer_held() {
    for (auto& looked : std::exchange(held, {})) looked(std::unexpected(desktop::WorkAgentContexts::kLookNoAnswer));
  }
  std::string location(const engine::ViewKey&) override { return "https://shop.test/hours"; }
  std::vector<desktop::WorkAgentContexts::Looked> held;
};

namespace wr = app::work_runtime;
using BrowserAnswer = std::expected<wr::BrowserPageAnswer, wr::BrowserPageFault>;
using BrowserEnd = wr::BrowserPageEnd;

wr::BrowserPageTask browser_task(std::string start, const std::string& base) {
  wr::LeadModelRoute model{core::work::model::WorkModelEntry{}, stand_in_page_model::stand_in_route(base)};
  model.model.model = {core::work::model::WorkModelProvider::Compatible,
                       core::work::model::WorkModelWire::ChatCompletions, "stand-in"};
  model.model.max_output = 4'000;
  model.model.supports.tools = true;
  return wr::BrowserPageTask{.start = std::move(start), .objective = "When is the shop open?", .model = model};
}

// The browser's page tasks over a played engine: `run` is awaited on a worker of its own while the case's thread is
// the engine's UI thread and moves the tasks' clock.
struct BrowserPagesRig {
  explicit BrowserPagesRig(
      std::shared_ptr<desktop::AgentPageLooks> looks, bool attached = true,
      WorkBrowserPages::Admission admit = [](std::string_view) { return true; },
      std::shared_ptr<AgentPageShots> shots = nullptr)
      : port(played_agents::played_engine_port(std::make_shared<ErasingBodies>(),
                                               [this](const engine::SharedAgentOperation& operation) {
                                                 if (const auto request = played_agents::request_of(operation)) {
                                                   ++operations;
                                                   if (request->navigate) targets.push_back(request->navigate->target);
                                                   engine::close_agent_operation(*operation, engine::kAgentAccepted);
                                                 }
                                               })),
        contexts(std::make_shared<desktop::WorkAgentContexts>(manual.clock)) {
    if (attached) EXPECT_TRUE(contexts->attach(port));
    pages.emplace(WorkBrowserPages::Inputs{.contexts = contexts,
                                           .ui = ui,
                                           .clock = &manual.clock,
                                           .admit = std::move(admit),
                                           .limits = {},
                                           .looks = std::move(looks),
                                           .shots = std::move(shots)});
  }
  // Runs the wait to its end, or until `give_up` passes (the wait is then dropped as a stopped run drops it).
  std::optional<BrowserEnd> run(wr::BrowserPageTask task, std::chrono::milliseconds give_up = 30s) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    std::atomic<bool> done{false};
    std::optional<BrowserEnd> answer;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
          asio::steady_timer limit(co_await asio::this_coro::executor, give_up);
          auto first = co_await (pages->run(std::move(task)) || limit.async_wait(asio::use_awaitable));
          if (first.index() == 0) answer = std::get<0>(std::move(first));
        },
        [&](std::exception_ptr) { done = true; });
    std::thread worker([&] { io.run(); });
    pump([&] { return done.load(); });
    worker.join();
    return answer;
  }
  // Runs the UI thread's posts and moves the clock until `until` holds or 30 s pass. The tasks' clock keeps pace with
  // the real one: a pass that a loaded machine made slow moves it on by as much, so that the tasks' own waits (a
  // stopped task's grace among them) end within the real 30 s however busy the cores are.
  template <class Until>
  bool pump(Until until) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    auto moved = std::chrono::steady_clock::now();
    while (!until() && std::chrono::steady_clock::now() < deadline) {
      ui->run_posted();
      const auto now = std::chrono::steady_clock::now();
      manual.clock.advance(std::max<std::chrono::nanoseconds>(1ms, now - moved));
      moved = now;
      std::this_thread::sleep_for(1ms);
    }
    ui->run_posted();
    return until();
  }

  ac::testing::ManualWaitClock manual;
  std::atomic<int> operations{0};
  std::vector<std::string> targets;  // the navigations the engine was sent, on its UI thread
  std::shared_ptr<engine::EnginePort> port;
  std::shared_ptr<desktop::WorkAgentContexts> contexts;
  std::shared_ptr<PostedLoop> ui = std::make_shared<PostedLoop>();
  std::optional<WorkBrowserPages> pages;
};

// A run's page task is launched in a Work agent context of its own on the model the run names; its agent's answer
// and where the page ended are what the run reads, and the context is gone with the task.
TEST(WorkBrowserPagesTest, ARunsTaskAnswersWhatItsAgentFoundOnTheModelTheRunNames) {
  inline_main_loop::on_own_thread([] {
    http::testing::StandInServer server(
        {tool_call("extract", {{"scope", nullptr}, {"schema_id", 1}}), final_text(std::string(kAnswer))});
    BrowserPagesRig rig(std::make_shared<WirePage>());
    const auto ended = rig.run(browser_task("https://shop.test/hours", server.url("/v1")));
    ASSERT_TRUE(ended);
    const BrowserAnswer& answer = ended->result;
    ASSERT_TRUE(answer.has_value()) << static_cast<int>(answer.error());
    EXPECT_EQ(answer->answer, kAnswer);
    EXPECT_EQ(answer->address, "https://shop.test/hours");
    // Both calls were answered and counted; the stand-in reports no usage, so the lead client answers no cost.
    EXPECT_EQ(ended->spend, (wr::BrowserPageSpend{0, 0, true, 2}));
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[0].body.find("\"model\":\"stand-in\""), std::string::npos);
    EXPECT_NE(server.requests()[0].body.find("When is the shop open?"), std::string::npos);
    EXPECT_TRUE(rig.pump([&] { return rig.contexts->held() == 0 && rig.pages->running() == 0; }))
        << "the task's context is retired with its end";
  });
}

constexpr std::string_view kViewPng = "\x89PNG the shop's opening hours sign";

// The context's view as the case shows it: each screenshot answers at once with the same small PNG, or with the
// capture's failure, or the context refuses to take it.
class ShownView final : public AgentPageShots {
 public:
  using Answer = std::expected<engine::WorkFrame, std::uint8_t>;
  explicit ShownView(Answer answer, bool takes = true) : answer_(std::move(answer)), takes_(takes) {}
  bool screenshot(const engine::ViewKey&, std::chrono::milliseconds, desktop::WorkAgentContexts::Shot shot) override {
    ++asked;
    if (!takes_) return false;
    shot(answer_);
    return true;
  }
  std::atomic<int> asked{0};

 private:
  Answer answer_;
  bool takes_;
};

// The screenshot a page agent asks for goes with its model's next call where that model reads images; on a
// text-only route the task takes none and the model hears so. A screenshot that has no image shows none: the model
// hears why on its next call and the task goes on to its answer.
TEST(WorkBrowserPagesTest, AScreenshotTheAgentAsksForGoesWithItsNextCallWhereItsModelReadsImages) {
  const engine::WorkFrame png{320, 200, std::string(kViewPng)};
  const struct {
    const char* label;
    bool vision;
    ShownView::Answer answer;
    bool takes;
    int asked;
    bool shown;
  } rows[] = {
      {"a route that reads images", true, png, true, 1, true},
      {"a text-only route", false, png, true, 0, false},
      {"a capture that gave no image", true, std::unexpected(desktop::WorkAgentContexts::kShotNoImage), true, 1, false},
      {"a capture that did not answer in time", true, std::unexpected(desktop::WorkAgentContexts::kShotTimedOut), true,
       1, false},
      {"a view gone before its capture", true, std::unexpected(desktop::WorkAgentContexts::kShotNoContext), true, 1,
       false},
      {"an image larger than the request allows", true, engine::WorkFrame{1'281, 200, std::string(kViewPng)}, true, 1,
       false},
      {"a context that takes no screenshot", true, png, false, 1, false},
  };
  for (const auto& r : rows) {
    inline_main_loop::on_own_thread([&r] {
      SCOPED_TRACE(r.label);
      http::testing::StandInServer server({tool_call("screenshot", json::object()), final_text(std::string(kAnswer))});
      auto view = std::make_shared<ShownView>(r.answer, r.takes);
      BrowserPagesRig rig(
          std::make_shared<WirePage>(), true, [](std::string_view) { return true; }, view);
      auto task = browser_task("https://shop.test/hours", server.url("/v1"));
      task.model.model.supports.vision = r.vision;
      const auto ended = rig.run(std::move(task));
      ASSERT_TRUE(ended);
      ASSERT_TRUE(ended->result.has_value()) << static_cast<int>(ended->result.error());
      EXPECT_EQ(ended->result->answer, kAnswer);
      EXPECT_EQ(view->asked.load(), r.asked);
      ASSERT_EQ(server.requests().size(), 2u);
      const std::string data = "data:image/png;base64,";
      EXPECT_EQ(server.requests()[0].body.find(data), std::string::npos);
      const std::string next = server.requests()[1].body;
      if (r.shown) {
        EXPECT_NE(next.find(data + pt::encode_base64(kViewPng)), std::string::npos);
      } else {
        EXPECT_EQ(next.find(data), std::string::npos);
        EXPECT_NE(next.find("screenshot_unavailable"), std::string::npos);
      }
      EXPECT_TRUE(rig.pump([&] { return rig.contexts->held() == 0 && rig.pages->running() == 0; }));
    });
  }
}

// A run that stops waiting stops its task, whose context is then retired with its data.
TEST(WorkBrowserPagesTest, ARunThatStopsWaitingStopsItsTaskAndItsContextGoes) {
  inline_main_loop::on_own_thread([] {
    http::testing::StandInServer server({final_text(std::string(kAnswer))});
    auto page = std::make_shared<SilentPage>();
    BrowserPagesRig rig(page);
    EXPECT_FALSE(rig.run(browser_task("https://shop.test/hours", server.url("/v1")), 300ms));
    EXPECT_FALSE(page->held.empty()) << "the task was waiting on its look";
    EXPECT_TRUE(rig.pump([&] { return rig.pages->running() == 0; })) << "the task was stopped, its look unanswered";
    page->answer_held();
    EXPECT_TRUE(rig.pump([&] { return rig.contexts->held() == 0 && rig.pages->running() == 0; }))
        << "the stopped task's context was retired";
    EXPECT_TRUE(server.requests().empty());
  });
}

// The agent's question is asked where the run asks its own, saying who asks and on which site; the person's
// answer reaches the agent's next turn, and the task ends with what the agent then found.
TEST(WorkBrowserPagesTest, TheAgentsQuestionIsAskedAsTheRunsAndTheAnswerReachesTheAgent) {
  inline_main_loop::on_own_thread([] {
    http::testing::StandInServer server(
        {stand_in_page_model::said_then_tool_call("Which branch?", "show_for_human", {{"reason", "user_decision"}}),
         final_text(std::string(kAnswer))});
    BrowserPagesRig rig(std::make_shared<WirePage>());
    std::vector<std::string> asked;
    wr::BrowserPageTask task = browser_task("https://shop.test/hours", server.url("/v1"));
    task.ask = [&asked](std::string question, wr::BrowserPageQuestionEnd) -> asio::awaitable<wr::BrowserPageReply> {
      asked.push_back(std::move(question));
      co_return wr::BrowserPageReply{wr::BrowserPageReplyKind::Answered, "Central"};
    };
    const auto ended = rig.run(std::move(task));
    ASSERT_TRUE(ended);
    ASSERT_TRUE(ended->result.has_value()) << static_cast<int>(ended->result.error());
    EXPECT_EQ(ended->result->answer, kAnswer);
    EXPECT_EQ(asked, std::vector<std::string>{"The page agent working on shop.test for this run asks: Which branch?"});
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_NE(server.requests()[1].body.find("person_answered"), std::string::npos);
    EXPECT_NE(server.requests()[1].body.find("Central"), std::string::npos);
    EXPECT_EQ(ended->spend.calls, 2u);
  });
}

// A run that stopped while the person was asked stops the task at once: the agent makes no further call, and the
// task's end is the run's answer.
TEST(WorkBrowserPagesTest, ARunStoppedWhileThePersonWasAskedStopsTheTaskAtOnce) {
  inline_main_loop::on_own_thread([] {
    http::testing::StandInServer server(
        {stand_in_page_model::said_then_tool_call("Which branch?", "show_for_human", {{"reason", "user_decision"}}),
         final_text(std::string(kAnswer))});
    BrowserPagesRig rig(std::make_shared<WirePage>());
    wr::BrowserPageTask task = browser_task("https://shop.test/hours", server.url("/v1"));
    task.ask = [](std::string, wr::BrowserPageQuestionEnd) -> asio::awaitable<wr::BrowserPageReply> {
      co_return wr::BrowserPageReply{wr::BrowserPageReplyKind::RunStopped, {}};
    };
    const auto ended = rig.run(std::move(task));
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->result, BrowserAnswer(std::unexpected(wr::BrowserPageFault::Stopped)));
    EXPECT_EQ(ended->spend.calls, 1u) << "the task's end tells what it spent";
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(rig.pump([&] { return rig.contexts->held() == 0 && rig.pages->running() == 0; }));
  });
}

// A run that stops waiting while the person is asked stops the task, which was waiting for the answer; its context
// goes as any stopped task's does.
TEST(WorkBrowserPagesTest, ARunThatStopsWhileThePersonIsAskedStopsTheTask) {
  inline_main_loop::on_own_thread([] {
    http::testing::StandInServer server(
        {stand_in_page_model::said_then_tool_call("Which branch?", "show_for_human", {{"reason", "user_decision"}})});
    BrowserPagesRig rig(std::make_shared<WirePage>());
    std::atomic<bool> asked{false};
    wr::BrowserPageTask task = browser_task("https://shop.test/hours", server.url("/v1"));
    task.ask = [&asked](std::string, wr::BrowserPageQuestionEnd) -> asio::awaitable<wr::BrowserPageReply> {
      asked = true;
      asio::steady_timer never(co_await asio::this_coro::executor, 1h);
      co_await never.async_wait(asio::use_awaitable);
      co_return wr::BrowserPageReply{wr::BrowserPageReplyKind::Answered, "too late"};
    };
    EXPECT_FALSE(rig.run(std::move(task), 2s));
    EXPECT_TRUE(asked);
    EXPECT_TRUE(rig.pump([&] { return rig.contexts->held() == 0 && rig.pages->running() == 0; }))
        << "the task was stopped and its context retired";
    EXPECT_EQ(server.requests().size(), 1u);
  });
}

// No task opens an address on the person's own machine or network, and a browser that has no context to give
// answers so at once; neither opens anything.
TEST(WorkBrowserPagesTest, AnAddressOnThePersonsOwnMachineOrNetworkIsNeverOpened) {
  const struct {
    const char* address;
    bool admitted;
  } addresses[] = {
      {"https://example.com/a", true},    {"http://example.com/", true},  {"https://93.184.216.34/", true},
      {"http://127.0.0.1:8080/", false},  {"http://localhost/", false},   {"https://app.localhost/", false},
      {"http://printer.local/", false},   {"http://localhost./", false},  {"http://printer.local./", false},
      {"http://2130706433/", false},      {"http://192.168.1.1/", false}, {"http://10.0.0.8/", false},
      {"http://169.254.169.254/", false}, {"http://[::1]/", false},       {"http://[fd00::1]/", false},
      {"http://0.0.0.0/", false},         {"ftp://example.com/", false},  {"about:blank", false},
      {"file:///etc/passwd", false},      {"not an address", false},      {"http://router/", false},
      {"https://wiki.internal/", false},  {"http://nas.lan/", false},     {"https://shop.test/", false},
  };
  for (const auto& c : addresses) EXPECT_EQ(public_page_address(c.address), c.admitted) << c.address;

  http::testing::StandInServer server({final_text(std::string(kAnswer))});
  inline_main_loop::on_own_thread([&] {
    BrowserPagesRig rig(std::make_shared<WirePage>(), true, public_page_address);
    const auto refused = rig.run(browser_task("http://127.0.0.1:9/", server.url("/v1")));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->result, BrowserAnswer(std::unexpected(wr::BrowserPageFault::Refused)));
    EXPECT_EQ(rig.operations.load(), 0) << "no context was opened for it";
  });
  inline_main_loop::on_own_thread([&] {
    BrowserPagesRig unattached(std::make_shared<WirePage>(), false);
    const auto unavailable = unattached.run(browser_task("https://shop.test/hours", server.url("/v1")));
    ASSERT_TRUE(unavailable);
    EXPECT_EQ(unavailable->result, BrowserAnswer(std::unexpected(wr::BrowserPageFault::Unavailable)));
  });
  EXPECT_TRUE(server.requests().empty());
}

// A task the controller's admission refuses (a limit over 600 s, an objective over its route's 8,192 tokens) is the
// run's refused request: nothing is opened for it and its model is never called.
TEST(WorkBrowserPagesTest, ATaskItsAdmissionRefusesIsTheRunsRefusedRequestAndOpensNothing) {
  const struct {
    const char* what;
    std::chrono::milliseconds limit;
    std::size_t objective_bytes;  // 0: the task's own
  } cases[] = {
      {"a limit over 600 s", 600s + 1ms, 0},
      {"an objective over 8,192 tokens", 60s, ac::kPageTaskTokenLimit * 3 + 1},
  };
  http::testing::StandInServer server({final_text(std::string(kAnswer))});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inline_main_loop::on_own_thread([&] {
      BrowserPagesRig rig(std::make_shared<WirePage>());
      auto task = browser_task("https://shop.test/hours", server.url("/v1"));
      task.limit = c.limit;
      if (c.objective_bytes > 0) task.objective.assign(c.objective_bytes, 'a');
      const auto refused = rig.run(std::move(task));
      ASSERT_TRUE(refused);
      EXPECT_EQ(refused->result, BrowserAnswer(std::unexpected(wr::BrowserPageFault::Refused)));
      EXPECT_EQ(refused->spend, wr::BrowserPageSpend{});
      EXPECT_EQ(rig.operations.load(), 0) << "no context was opened for it";
      EXPECT_EQ(rig.pages->running(), 0u);
    });
  }
  EXPECT_TRUE(server.requests().empty());
}

// The model reads pages a hostile site may have written: it is never let send the context to an address the
// admission refuses, and the task goes on past the refusal.
// A task on a page of this computer the person allowed moves within that page's origin alone; every other task keeps
// to public pages.
TEST(WorkBrowserPagesTest, APageOnThisComputerThePersonAllowedOpensOnlyItsOwnOrigin) {
  const std::string_view start = "http://127.0.0.1:4000/hours";
  const auto admit = page_task_admission(public_page_address, start, true);
  const struct {
    const char* address;
    bool admitted;
  } addresses[] = {
      {"http://127.0.0.1:4000/hours", true}, {"http://127.0.0.1:4000/other?x=1", true},
      {"https://127.0.0.1:4000/", false},    {"http://127.0.0.1:4001/", false},
      {"http://localhost:4000/", false},     {"http://127.0.0.2:4000/", false},
      {"http://192.168.1.20/", false},       {"https://example.com/", true},
  };
  for (const auto& c : addresses) EXPECT_EQ(admit(c.address), c.admitted) << c.address;
  EXPECT_FALSE(page_task_admission(public_page_address, start, false)(start)) << "not allowed, it is never opened";
}

TEST(WorkBrowserPagesTest, TheAgentIsNeverSentToAnAddressTheAdmissionRefuses) {
  inline_main_loop::on_own_thread([] {
    http::testing::StandInServer server(
        {tool_call("navigate", {{"url", "http://127.0.0.1:9/admin"}}), final_text(std::string(kAnswer))});
    BrowserPagesRig rig(std::make_shared<WirePage>(), true, public_page_address);
    const auto ended = rig.run(browser_task("https://shop.example/hours", server.url("/v1")));
    ASSERT_TRUE(ended);
    EXPECT_TRUE(rig.pump([&] { return rig.contexts->held() == 0; }));
    EXPECT_EQ(rig.targets, std::vector<std::string>{"https://shop.example/hours"}) << "only the start page was opened";
  });
}

// The program's page side with its page's audit read through delivery records whose digest is changed: the first
// delivery storage acknowledges is then not the pending one.
struct TamperedPageSide final : AgentTaskPageSide {
  explicit TamperedPageSide(std::unique_ptr<AgentTaskPageSide> side) : side(std::move(side)) {}
  void attach(const AgentTaskRecords& records) override {
    side->attach(records);
    ledger = records.audit->ledger();
  }
  AgentTaskPageParts parts() override {
    auto parts = side->parts();
    if (auto state = parts.page_states->current_page_state()) {
      state->get().audit = std::make_shared<tampered_audit::TamperedDeliveries>(ledger);
    }
    return parts;
  }
  std::unique_ptr<AgentTaskPageSide> side;
  std::shared_ptr<TaskAuditLedger> ledger;
};

// A task's page steps wait in its audit ledger until the loop's backlog step, at the first turn that finds 32 of
// them, delivers them to the task's storage as two deliveries of 16; the task goes on and its end delivers the rest.
// A backlog whose delivery storage acknowledges as another fails the ledger: the task ends there with Audit, before
// its next step, the events still with the ledger, and its report is a failure.
TEST(WorkPageSideTest, ALongTasksAuditBacklogIsDeliveredAsItGoes) {
  constexpr int kNavigations = 17;  // the 17th turn starts with 32 events in the ledger
  const struct {
    const char* what;
    bool tampered;
  } cases[] = {{"delivered", false}, {"acknowledged as another delivery", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    inline_main_loop::on_own_thread([&c] {
      std::vector<Script> scripts;
      for (int i = 1; i <= kNavigations; ++i) {
        scripts.push_back(tool_call("navigate", {{"url", "https://shop.test/p" + std::to_string(i)}}));
      }
      scripts.push_back(tool_call("extract", {{"scope", nullptr}, {"schema_id", 1}}));
      scripts.push_back(final_text(std::string(kAnswer)));
      http::testing::StandInServer server(std::move(scripts));
      std::vector<std::string> lines;
      base::install_work_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });

      BrowserPagesRig rig(std::make_shared<WirePage>());
      WorkAgentTaskLauncher launcher(*rig.contexts, rig.ui, rig.manual.clock);
      auto findings = std::make_shared<WorkPageTaskFindingsCell>();
      WorkAgentPageSideInputs inputs;
      inputs.contexts = rig.contexts.get();
      inputs.findings = findings;
      inputs.looks = std::make_shared<WirePage>();
      inputs.admit_navigation = [](std::string_view) { return true; };
      auto program_side = work_agent_page_side_factory(std::move(inputs));
      const std::string base = server.url("/v1");
      AgentTaskSetup setup;
      setup.objective = "When is the shop open?";
      setup.start_url = "https://shop.test/hours";
      setup.admitted_pages = {setup.start_url};
      setup.models = std::make_shared<WorkModelProviders>([base](std::uint8_t) {
        return stand_in_page_model::stand_in_model(stand_in_page_model::stand_in_route(base));
      });
      std::vector<WorkAgentTaskEnd> ends;
      ASSERT_TRUE(launcher.launch(
          setup,
          [&](const AgentTaskPageFor& task) -> std::unique_ptr<AgentTaskPageSide> {
            auto side = program_side(task);
            if (!side || !c.tampered) return side;
            return std::make_unique<TamperedPageSide>(std::move(side));
          },
          [&](WorkAgentTaskEnd end) { ends.push_back(std::move(end)); }));
      ASSERT_TRUE(rig.pump([&] { return !ends.empty(); }));
      base::install_work_diagnostic_sink({});

      const WorkAgentTaskEnd& end = ends.front();
      ASSERT_EQ(end.reason, WorkAgentTaskEnd::Reason::Ended);
      ASSERT_TRUE(end.progress.audit);
      const auto report = work_page_task_report(end, findings->take());
      const auto failures = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.starts_with("work: phase=page event=browser_failure");
      });
      if (!c.tampered) {
        EXPECT_EQ(end.end, std::optional(ac::ControllerResult<void>{}));
        EXPECT_EQ(rig.targets.size(), 1u + kNavigations) << "the start page and every navigation";
        constexpr std::uint64_t kEvents = 2 * kNavigations + 2;  // each navigation and the extraction, twice
        EXPECT_EQ(end.progress.audit->last_sequence, kEvents);
        EXPECT_EQ(end.progress.audit_events, kEvents) << "the host stored every event";
        EXPECT_EQ(end.progress.audit_records, 3u) << "16 and 16 at the backlog, the last 4 at the task's end";
        EXPECT_TRUE(audit_left_settled(end.progress));
        ASSERT_TRUE(report) << static_cast<int>(report.error());
        EXPECT_EQ(report->answer, kAnswer);
        EXPECT_EQ(failures, 0);
      } else {
        EXPECT_EQ(end.run_fault, std::optional(ac::ControllerFaultKind::of(ac::FaultKind::Audit)));
        EXPECT_TRUE(end.end && !end.end->has_value());
        EXPECT_EQ(rig.targets.size(), std::size_t{kNavigations}) << "the 17th navigation was never sent";
        EXPECT_EQ(end.progress.audit_events, 16u) << "storage stored the one delivery it was handed";
        EXPECT_EQ(end.progress.audit->pending, 32u);
        EXPECT_EQ(end.progress.audit->fail_stopped, 1);
        EXPECT_EQ(report, std::unexpected(WorkPageTaskFailure::Failed));
        EXPECT_EQ(failures, 1);
      }
      EXPECT_TRUE(rig.pump([&] { return rig.contexts->held() == 0; })) << "the task's context is retired";
    });
  }
}

// What a task spent, by its findings: the provider's cost, else the model's prices, else none known; counts
// saturate.
TEST(WorkBrowserPagesTest, ATasksSpendIsTheProvidersCostOrTheModelsPricesAndSaturates) {
  const auto found = [](page_assist::PageAssistUsage usage, std::uint32_t calls) {
    WorkPageTaskFindings findings;
    findings.usage = usage;
    findings.model_calls = calls;
    return std::optional(findings);
  };
  page_assist::PageAssistReplyModel unpriced;
  page_assist::PageAssistReplyModel priced;
  priced.price = core::work::model::WorkModelPrice{2'000'000, 1'000'000, 4'000'000};
  constexpr std::uint64_t kHuge = std::uint64_t{1} << 40;
  const struct {
    const char* what;
    std::optional<WorkPageTaskFindings> findings;
    const page_assist::PageAssistReplyModel* model;
    wr::BrowserPageSpend spend;
  } cases[] = {
      {"reported", found({100, 0, 0, 20, 0, 7}, 2), &priced, {120, 7, true, 2}},
      {"priced", found({100, 0, 0, 20, 0, std::nullopt}, 2), &priced, {120, 280, true, 2}},
      {"unpriced", found({100, 0, 0, 20, 0, std::nullopt}, 1), &unpriced, {120, 0, false, 1}},
      {"saturated", found({kHuge, 0, 0, 1, 0, kHuge}, 3), &unpriced, {4'294'967'295u, 4'294'967'295u, true, 3}},
      {"no findings", std::nullopt, &priced, {0, 0, true, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(browser_page_spend(c.findings, *c.model), c.spend);
  }
}

// How a task's end reads for the run: a refusal before any page is a browser without a context to give, one at
// the first page a page that did not open, and the controller's refusal the run's refused request.
TEST(WorkBrowserPagesTest, ATasksEndReadsAsTheRunsAnswerOrFault) {
  using Reason = WorkAgentTaskEnd::Reason;
  const auto ended = [](Reason reason, std::optional<std::uint8_t> landing = std::nullopt) {
    WorkAgentTaskEnd end;
    end.reason = reason;
    end.landing = landing;
    if (reason == Reason::Ended) {
      end.end = ac::ControllerResult<void>{};
      end.progress.audit = ac::AuditSummary{};
    }
    return end;
  };
  WorkAgentTaskEnd faulted = ended(Reason::Ended);
  faulted.end = std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Deadline));
  WorkAgentTaskEnd not_admitted = ended(Reason::Refused);
  not_admitted.admission = ac::ControllerFaultKind::of(ac::FaultKind::Deadline);
  WorkAgentTaskEnd not_started = ended(Reason::Refused, 0);
  not_started.admission = ac::ControllerFaultKind::of(ac::FaultKind::Contract);
  const WorkPageTaskFindings answered{"Nine to five.", {}, "https://a.test/b", true, {}, 0};
  const WorkPageTaskFindings nothing{std::nullopt, {}, "https://a.test/", true, {}, 0};
  const struct {
    const char* what;
    WorkAgentTaskEnd end;
    std::optional<WorkPageTaskFindings> findings;
    BrowserAnswer answer;
  } cases[] = {
      {"answered", ended(Reason::Ended), answered, wr::BrowserPageAnswer{"Nine to five.", "https://a.test/b"}},
      {"nothing found", ended(Reason::Ended), nothing, std::unexpected(wr::BrowserPageFault::NoAnswer)},
      {"no context", ended(Reason::Refused), std::nullopt, std::unexpected(wr::BrowserPageFault::Unavailable)},
      {"first page refused", ended(Reason::Refused, 3), std::nullopt, std::unexpected(wr::BrowserPageFault::NotOpened)},
      {"stopped", ended(Reason::Stopped), answered, std::unexpected(wr::BrowserPageFault::Stopped)},
      {"lost", ended(Reason::Lost), answered, std::unexpected(wr::BrowserPageFault::NotOpened)},
      {"faulted", faulted, answered, std::unexpected(wr::BrowserPageFault::Failed)},
      {"refused at its admission", not_admitted, std::nullopt, std::unexpected(wr::BrowserPageFault::Refused)},
      {"refused its start on its page", not_started, std::nullopt, std::unexpected(wr::BrowserPageFault::Refused)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const BrowserAnswer got = browser_page_answer(c.end, c.findings);
    ASSERT_EQ(got.has_value(), c.answer.has_value());
    if (got) {
      EXPECT_EQ(got->answer, c.answer->answer);
      EXPECT_EQ(got->address, c.answer->address);
    } else {
      EXPECT_EQ(got.error(), c.answer.error());
    }
  }
}

}  // namespace work_page_side_test
