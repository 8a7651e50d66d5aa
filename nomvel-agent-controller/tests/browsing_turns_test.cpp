#include "nomvel/agent_controller/browsing_turns.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/agent_controller/fault_site.hpp"
#include "support/work_page_fakes.hpp"

namespace nomvel::agent_controller {
namespace {

using namespace std::chrono_literals;
using testing::kContract;

ControllerFaultKind browser_with(BrowserFault kind, BrowserFaultDetail detail) {
  return ControllerFaultKind::browser(BrowserFaultKind::with(kind, std::move(detail)));
}

PageToolCall tool_call(BrowserOperationKind tool) {
  PageToolCall call;
  call.tool = tool;
  return call;
}

WorkObservation some_look() { return WorkObservation{std::make_shared<SemanticSnapshot>(), 1, 1}; }

// Each builder succeeds unless told otherwise; model calls answer from a queue (final once it is empty) and take
// the clock forward by 250 ms.
class ScriptedModel final : public PageModelServices {
 public:
  explicit ScriptedModel(platform::ManualClock& clock) : clock_(clock) {}

  ControllerResult<AdmittedCall> admit_controller_model_call() override {
    ++admissions;
    if (admission_fault) return std::unexpected(*admission_fault);
    return AdmittedCall{};
  }
  ControllerResult<ModelAnswer> run_controller_model_call(const ModelRequest&) override {
    ++model_calls;
    clock_.advance(250ms);
    if (answers.empty()) return ModelAnswer{};
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  std::expected<RenderedText, EncodingFailure> render_observation_text(const SemanticSnapshot&) override {
    ++renders;
    if (render_fault) return std::unexpected(*render_fault);
    return RenderedText{100};
  }
  std::expected<RenderedText, EncodingFailure> encode_observation(const RenderedText& text,
                                                                  std::size_t limit) override {
    if (text.bytes > limit) return std::unexpected(EncodingFailure{EncodingFault::OutputLimit});
    return text;
  }
  bool route_supports(BrowserOperationKind tool) override { return !unsupported.contains(tool); }
  std::expected<ModelRequest, AssemblyFailure> build_continuation_request(const AdmittedCall&,
                                                                          const RenderedText&) override {
    return assembled();
  }
  std::expected<ModelRequest, AssemblyFailure> build_checkpoint_message(const AdmittedCall&, const RenderedText&,
                                                                        const std::string&) override {
    return assembled();
  }
  std::expected<ModelRequest, AssemblyFailure> build_tool_request(const ToolResultParts&) override {
    return assembled();
  }
  std::expected<ModelRequest, AssemblyFailure> build_inspection_message(InspectionMember member, const AdmittedCall&,
                                                                        const RenderedText&) override {
    messages.push_back(member);
    return assembled();
  }
  std::optional<ToolResultParts> build_screenshot_result(const AdmittedCall&) override { return part("screenshot"); }
  std::optional<ToolResultParts> build_verified_result(const AdmittedCall&, const RenderedText&) override {
    return part("verified");
  }
  std::optional<ToolResultParts> assess_action_progress(const AdmittedCall&) override { return part("assess"); }
  std::optional<ToolResultParts> build_progress_result(const ToolResultParts&) override { return part("progress"); }
  std::optional<ToolResultParts> build_read_result(const AdmittedCall&) override { return part("read"); }
  std::optional<ToolResultParts> build_locate_result(const AdmittedCall&, int stage) override {
    return part(stage == 1 ? "locate-1" : "locate-2");
  }
  ControllerResult<std::optional<ActionContinuation>> take_continuation() override { return continuation; }
  std::expected<void, EncodingFailure> render_look_delta(const ActionOutcome&) override { return delta; }
  ActionOutcome drop_outcome_changes(ActionOutcome outcome) override {
    ++changes_dropped;
    outcome.change_record = false;
    return outcome;
  }
  bool is_known_source(std::uint32_t source) override { return known.contains(source); }
  std::expected<void, ReadFault> read_observation_fragment(std::uint32_t bytes, std::uint32_t items, bool) override {
    read_budget = {bytes, items};
    return read_result;
  }
  std::expected<void, EncodingFailure> select_and_render_export() override {
    if (!exports) return std::unexpected(EncodingFailure{EncodingFault::Budget});
    return {};
  }
  std::optional<LocateTarget> locate_targets(const std::string&) override { return target; }
  std::expected<void, EncodingFailure> render_locate_view(const LocateTarget&) override {
    if (!view) return std::unexpected(EncodingFailure{EncodingFault::Invariant});
    return {};
  }

  std::optional<ToolResultParts> part(const std::string& name) {
    built.push_back(name);
    if (failing_builder == name) return std::nullopt;
    return ToolResultParts{};
  }
  std::expected<ModelRequest, AssemblyFailure> assembled() {
    if (assembly_failure) return std::unexpected(*assembly_failure);
    return ModelRequest{};
  }

  int admissions = 0;
  int model_calls = 0;
  int renders = 0;
  int changes_dropped = 0;
  std::optional<ControllerFaultKind> admission_fault;
  std::deque<ModelAnswer> answers;
  std::optional<EncodingFailure> render_fault;
  std::set<BrowserOperationKind> unsupported;
  std::optional<AssemblyFailure> assembly_failure;
  std::vector<InspectionMember> messages;
  std::optional<std::string> failing_builder;
  std::vector<std::string> built;
  ControllerResult<std::optional<ActionContinuation>> continuation =
      std::optional<ActionContinuation>{ActionContinuation{}};
  std::expected<void, EncodingFailure> delta;
  std::set<std::uint32_t> known = {1, 2};
  std::pair<std::uint32_t, std::uint32_t> read_budget{};
  std::expected<void, ReadFault> read_result;
  bool exports = true;
  std::optional<LocateTarget> target = LocateTarget{};
  bool view = true;

 private:
  platform::ManualClock& clock_;
};

class BrowsingTurnsTest : public testing::WorkPageTest {
 protected:
  void SetUp() override {
    WorkPageTest::SetUp();
    give_page_state();
    model.objective = "find the price";
    model.turns = {0, 5};
    model.known_sources = 0;
    model.call_counter = 1;
    model.read_flag = true;
    model.has_step_state = true;
    model.checkpoint_state = true;
    model.output_limit = 1'000;
  }
  PageModelTurn turn() { return PageModelTurn{work, services_of_model, model}; }
  std::vector<WorkEventBody> events() {
    std::vector<WorkEventBody> out;
    while (auto event = take_work_event(*work.journals->page->journal->report.journal)) out.push_back(event->body);
    return out;
  }
  static ModelAnswer continues() {
    return ModelAnswer{true, ModelProtocolDetail{ModelProtocolFault::Sequence, std::nullopt, std::nullopt}};
  }

  ScriptedModel services_of_model{clock};
  PageModelState model;
};

TEST_F(BrowsingTurnsTest, ABrowsingTurnContinuesAnAnswerOnce) {
  auto answer = run_browsing_turn(turn(), ModelRequest{}, some_look());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->elapsed, 250ms);
  EXPECT_EQ(services_of_model.model_calls, 1);

  services_of_model.answers = {continues()};
  answer = run_browsing_turn(turn(), ModelRequest{}, some_look());
  ASSERT_TRUE(answer);
  EXPECT_EQ(services_of_model.model_calls, 3);
  EXPECT_EQ(services_of_model.admissions, 1);
  EXPECT_EQ(services_of_model.renders, 1);
  EXPECT_EQ(events().at(0).kind, work_event_kind::kModelContinues);

  const auto protocol = browser_with(BrowserFault::ModelProtocol, continues().details);
  services_of_model.model_calls = 0;
  services_of_model.answers = {continues(), continues()};
  EXPECT_EQ(result_fault(run_browsing_turn(turn(), ModelRequest{}, some_look())), protocol);
  EXPECT_EQ(services_of_model.model_calls, 2);

  services_of_model.model_calls = 0;
  services_of_model.answers = {continues()};
  EXPECT_EQ(result_fault(run_browsing_turn(turn(), ModelRequest{}, std::nullopt)), protocol);
  EXPECT_EQ(services_of_model.model_calls, 1);
}

// Every step of the family, run with the same scripted world.
struct Step {
  const char* name;
  std::function<ControllerResult<BrowsingAnswer>(PageModelTurn)> run;
  bool checks_turns;
};

std::vector<Step> every_step() {
  const auto look = some_look();
  const PageToolCall read_call{BrowserOperationKind::Read, {}, false, true, std::nullopt};
  const PageToolCall locate_call{BrowserOperationKind::Locate, {}, false, true, "price"};
  return {
      {"checkpoint", [look](PageModelTurn t) { return run_checkpoint_turn(t, look); }, false},
      {"screenshot",
       [](PageModelTurn t) { return run_screenshot_turn(t, tool_call(BrowserOperationKind::Screenshot)); }, true},
      {"action result",
       [look](PageModelTurn t) {
         return run_action_result_turn(t, ActionOutcome{look, true});
       },
       true},
      {"read", [=](PageModelTurn t) { return run_read_or_locate_turn(t, read_call, look); }, true},
      {"locate", [=](PageModelTurn t) { return run_read_or_locate_turn(t, locate_call, look); }, true},
  };
}

TEST_F(BrowsingTurnsTest, EveryStepMapsRequestRefusalsAndOpensWithItsChecks) {
  struct Refusal {
    AssemblyFailure failure;
    ControllerFaultKind expected;
  };
  const std::vector<Refusal> refusals = {
      {AssemblyPolicy{PolicyFault::Expired}, browser_with(BrowserFault::RequestPolicy, PolicyFault::Expired)},
      {AssemblyEncoding{}, ControllerFaultKind::browser(BrowserFault::RequestEncoding)},
      {AssemblyContract{RequestContractField::Usage},
       browser_with(BrowserFault::RequestContract, RequestContractField::Usage)},
      {AssemblyOther{}, ControllerFaultKind::browser(BrowserFault::Authority)},
  };
  for (const auto& step : every_step()) {
    for (const auto& refusal : refusals) {
      model.conversation_opened = false;
      services_of_model.model_calls = 0;
      services_of_model.assembly_failure = refusal.failure;
      EXPECT_EQ(result_fault(step.run(turn())), refusal.expected) << step.name;
      EXPECT_EQ(services_of_model.model_calls, 0) << step.name;
    }
    services_of_model.assembly_failure.reset();
    model.conversation_opened = false;
    ASSERT_TRUE(step.run(turn())) << step.name;

    model.conversation_opened = false;
    model.turns = {5, 5};
    const auto at_limit = step.run(turn());
    if (step.checks_turns) {
      EXPECT_EQ(result_fault(at_limit), ControllerFaultKind::browser(BrowserFault::TurnLimit)) << step.name;
    } else {
      EXPECT_TRUE(at_limit) << step.name;
    }
    model.turns = {0, 5};
    model.conversation_opened = false;
    work.context.stopped = true;
    EXPECT_EQ(result_fault(step.run(turn())), ControllerFaultKind::browser(BrowserFault::Cancelled)) << step.name;
    work.context.stopped = false;
  }
}

TEST_F(BrowsingTurnsTest, TheCheckpointOpensTheConversationOnce) {
  ASSERT_TRUE(run_checkpoint_turn(turn(), some_look()));
  EXPECT_TRUE(model.conversation_opened);
  services_of_model.model_calls = 0;
  std::set<std::string> sites;
  EXPECT_EQ(result_fault(run_checkpoint_turn(turn(), some_look())),
            ControllerFaultKind::browser(BrowserFault::Continuation));
  sites.insert(read_fault_site());
  model.conversation_opened = false;
  model.objective.reset();
  EXPECT_EQ(result_fault(run_checkpoint_turn(turn(), some_look())),
            ControllerFaultKind::browser(BrowserFault::Continuation));
  EXPECT_FALSE(read_fault_site().empty());
  EXPECT_EQ(services_of_model.model_calls, 0);
  EXPECT_FALSE(model.conversation_opened);

  model.objective = "o";
  services_of_model.render_fault = EncodingFailure{EncodingFault::Budget};
  EXPECT_EQ(result_fault(run_checkpoint_turn(turn(), some_look())),
            browser_with(BrowserFault::InitialEncoding, EncodingFailure{EncodingFault::Budget}));
  EXPECT_FALSE(model.conversation_opened);
}

TEST_F(BrowsingTurnsTest, AScreenshotNeedsTheToolOnTheRouteAndABuildableResult) {
  const auto unsupported = browser_with(BrowserFault::UnsupportedTool, BrowserOperationKind::Screenshot);
  services_of_model.unsupported = {BrowserOperationKind::Screenshot};
  EXPECT_EQ(result_fault(run_screenshot_turn(turn(), tool_call(BrowserOperationKind::Screenshot))), unsupported);
  services_of_model.unsupported.clear();
  EXPECT_EQ(result_fault(run_screenshot_turn(turn(), tool_call(BrowserOperationKind::Read))), unsupported);
  EXPECT_TRUE(events().empty());
  ASSERT_TRUE(run_screenshot_turn(turn(), tool_call(BrowserOperationKind::Screenshot)));
  EXPECT_EQ(events().at(0).payload[0], static_cast<std::uint8_t>(BrowserOperationKind::Screenshot));
  services_of_model.failing_builder = "screenshot";
  EXPECT_EQ(result_fault(run_screenshot_turn(turn(), tool_call(BrowserOperationKind::Screenshot))),
            ControllerFaultKind::browser(BrowserFault::Continuation));
}

TEST_F(BrowsingTurnsTest, AnActionResultIsVerifiedWithAFreshLookOrReportedAsProgress) {
  work.context.deadline = clock.now();
  EXPECT_EQ(result_fault(run_action_result_turn(turn(), ActionOutcome{})),
            ControllerFaultKind::browser(BrowserFault::Deadline));
  work.context.deadline.reset();
  services_of_model.continuation = std::optional<ActionContinuation>{};
  EXPECT_EQ(result_fault(run_action_result_turn(turn(), ActionOutcome{})),
            ControllerFaultKind::browser(BrowserFault::Continuation));
  services_of_model.continuation = std::optional<ActionContinuation>{ActionContinuation{}};

  for (const auto fault : {EncodingFault::OutputLimit, EncodingFault::TokenLimit}) {
    services_of_model.delta = std::unexpected(EncodingFailure{fault});
    EXPECT_TRUE(run_action_result_turn(turn(), ActionOutcome{some_look(), true}));
  }
  EXPECT_EQ(services_of_model.changes_dropped, 2);
  services_of_model.delta = std::unexpected(EncodingFailure{EncodingFault::Invariant});
  EXPECT_EQ(result_fault(run_action_result_turn(turn(), ActionOutcome{})),
            browser_with(BrowserFault::DiffEncoding, EncodingFailure{EncodingFault::Invariant}));
  services_of_model.delta = {};

  services_of_model.built.clear();
  ASSERT_TRUE(run_action_result_turn(turn(), ActionOutcome{some_look(), true}));
  EXPECT_EQ(services_of_model.built, (std::vector<std::string>{"verified"}));
  services_of_model.built.clear();
  ASSERT_TRUE(run_action_result_turn(turn(), ActionOutcome{}));
  EXPECT_EQ(services_of_model.built, (std::vector<std::string>{"assess", "progress"}));

  std::set<std::string> sites;
  for (const auto* builder : {"assess", "progress"}) {
    services_of_model.failing_builder = builder;
    EXPECT_EQ(result_fault(run_action_result_turn(turn(), ActionOutcome{})),
              ControllerFaultKind::browser(BrowserFault::Continuation))
        << builder;
    sites.insert(read_fault_site());
  }
  services_of_model.failing_builder.reset();
  services_of_model.assembly_failure = AssemblyEncoding{};
  EXPECT_EQ(result_fault(run_action_result_turn(turn(), ActionOutcome{})),
            ControllerFaultKind::browser(BrowserFault::Continuation));
  sites.insert(read_fault_site());
  EXPECT_EQ(sites.size(), 3U);
}

TEST_F(BrowsingTurnsTest, ReadAndLocateCheckTheirCallSourcesAndReaders) {
  const auto look = some_look();
  const auto read = [&](PageToolCall call) {
    services_of_model.model_calls = 0;
    return result_fault(run_read_or_locate_turn(turn(), call, look));
  };
  const PageToolCall plain_read{BrowserOperationKind::Read, {}, false, true, std::nullopt};
  ASSERT_EQ(read(plain_read), std::nullopt);
  EXPECT_EQ(events().at(0).payload[0], static_cast<std::uint8_t>(BrowserOperationKind::Read));
  EXPECT_EQ(services_of_model.read_budget, (std::pair<std::uint32_t, std::uint32_t>{32'768, 128}));

  const auto authority = ControllerFaultKind::browser(BrowserFault::Authority);
  struct Case {
    const char* name;
    std::function<void(PageToolCall&)> arrange;
    ControllerFaultKind expected;
  };
  const std::vector<Case> cases = {
      {"another tool", [](PageToolCall& c) { c.tool = BrowserOperationKind::Act; },
       browser_with(BrowserFault::UnsupportedTool, BrowserOperationKind::Act)},
      {"unknown source", [this](PageToolCall& c) { c.sources = {7}, model.known_sources = 1; }, authority},
      {"miscounted sources", [this](PageToolCall& c) { c.sources = {1}, model.known_sources = 2; }, authority},
      {"no step state", [this](PageToolCall&) { model.has_step_state = false; }, authority},
      {"read flag clear", [this](PageToolCall&) { model.read_flag = false; },
       browser_with(BrowserFault::UnsupportedTool, BrowserOperationKind::Read)},
      {"reader refuses",
       [this](PageToolCall&) { services_of_model.read_result = std::unexpected(ReadFault::AuthorityMismatch); },
       browser_with(BrowserFault::Read, ReadFault::AuthorityMismatch)},
      {"export refused", [this](PageToolCall&) { services_of_model.exports = false; },
       browser_with(BrowserFault::ReadEncoding, EncodingFailure{EncodingFault::Budget})},
      {"locate without a query", [](PageToolCall& c) { c.tool = BrowserOperationKind::Locate; },
       ControllerFaultKind::browser(BrowserFault::LocateTool)},
      {"locate with no calls counted",
       [this](PageToolCall& c) { c.tool = BrowserOperationKind::Locate, c.query = "q", model.call_counter = 0; },
       authority},
      {"no target",
       [this](PageToolCall& c) {
         c.tool = BrowserOperationKind::Locate, c.query = "q", services_of_model.target.reset();
       },
       ControllerFaultKind::browser(BrowserFault::Locate)},
      {"view refused",
       [this](PageToolCall& c) {
         c.tool = BrowserOperationKind::Locate, c.query = "q", services_of_model.view = false;
       },
       browser_with(BrowserFault::LocateEncoding, EncodingFailure{EncodingFault::Invariant})},
  };
  for (const auto& c : cases) {
    auto call = plain_read;
    c.arrange(call);
    EXPECT_EQ(read(call), c.expected) << c.name;
    EXPECT_EQ(services_of_model.model_calls, 0) << c.name;
    model = PageModelState{};
    SetUp();
    services_of_model.read_result = {};
    services_of_model.exports = services_of_model.view = true;
    services_of_model.target = LocateTarget{};
  }
}

TEST_F(BrowsingTurnsTest, InspectionTurnsShareOneBodyAndCostNoCallWhenRefused) {
  using Member = ControllerResult<BrowsingAnswer> (*)(PageModelTurn, InspectionRecord, const WorkObservation&);
  const std::vector<std::pair<InspectionMember, Member>> members = {
      {InspectionMember::NavigationRefusal, &run_navigation_refusal_turn},
      {InspectionMember::ActionRefusal, &run_action_refusal_turn},
      {InspectionMember::FormPlan, &run_form_plan_turn},
      {InspectionMember::Checkpoint, &run_inspection_checkpoint_turn},
  };
  const auto look = some_look();
  for (const auto& [kind, member] : members) {
    const auto name = static_cast<int>(kind);
    auto held = std::make_shared<int>(0);
    const auto run = [&]() {
      services_of_model.model_calls = 0;
      return member(turn(), InspectionRecord{held}, look);
    };
    services_of_model.messages.clear();
    ASSERT_TRUE(run()) << name;
    EXPECT_EQ(services_of_model.messages, std::vector<InspectionMember>{kind}) << name;

    const std::vector<std::pair<std::function<void()>, ControllerFaultKind>> refusals = {
        {[this] { work.context.stopped = true; }, ControllerFaultKind::browser(BrowserFault::Cancelled)},
        {[this] { work.context.deadline = clock.now(); }, ControllerFaultKind::browser(BrowserFault::Deadline)},
        {[this] { services_of_model.admission_fault = ControllerFaultKind::of(FaultKind::Accounting); },
         ControllerFaultKind::of(FaultKind::Accounting)},
        {[this] { services_of_model.render_fault = EncodingFailure{EncodingFault::TokenQuality}; },
         browser_with(BrowserFault::InitialEncoding, EncodingFailure{EncodingFault::TokenQuality})},
        {[this] { model.output_limit = 10; },
         browser_with(BrowserFault::InitialEncoding, EncodingFailure{EncodingFault::OutputLimit})},
        {[this] { services_of_model.assembly_failure = AssemblyPolicy{PolicyFault::Sensitivity}; },
         browser_with(BrowserFault::RequestPolicy, PolicyFault::Sensitivity)},
        {[this] { services_of_model.assembly_failure = AssemblyEncoding{}; },
         ControllerFaultKind::browser(BrowserFault::RequestEncoding)},
        {[this] { services_of_model.assembly_failure = AssemblyContract{RequestContractField::RetryAfter}; },
         browser_with(BrowserFault::RequestContract, RequestContractField::RetryAfter)},
        {[this] { services_of_model.assembly_failure = AssemblyOther{}; },
         ControllerFaultKind::browser(BrowserFault::Authority)},
    };
    for (const auto& [arrange, expected] : refusals) {
      services_of_model.messages.clear();
      arrange();
      EXPECT_EQ(result_fault(run()), expected) << name;
      EXPECT_EQ(services_of_model.model_calls, 0) << name;
      work.context.stopped = false;
      work.context.deadline.reset();
      services_of_model.admission_fault.reset();
      services_of_model.render_fault.reset();
      services_of_model.assembly_failure.reset();
      model.output_limit = 1'000;
    }
    // A stopped work builds no message.
    work.context.stopped = true;
    services_of_model.messages.clear();
    (void)run();
    EXPECT_TRUE(services_of_model.messages.empty()) << name;
    work.context.stopped = false;

    model.checkpoint_state = false;
    const auto without_checkpoint = run();
    if (kind == InspectionMember::Checkpoint) {
      EXPECT_EQ(result_fault(without_checkpoint), kContract);
      EXPECT_NE(read_fault_site().find("nomvel-agent-controller/src/inspection.cpp:"), std::string::npos);
    } else {
      EXPECT_TRUE(without_checkpoint) << name;
    }
    model.checkpoint_state = true;
    EXPECT_EQ(held.use_count(), 1) << name;  // the record went with every turn
  }
}

}  // namespace
}  // namespace nomvel::agent_controller
