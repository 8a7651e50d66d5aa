// The program's step-loop port under the controller's own loop: the page model is the lead client on a compatible
// endpoint served by the loopback stand-in provider, the page and its steps are the controller's scripted fakes on
// the manual clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/browser_pages.hpp"
#include "nomvel/desktop/work_agent_task/page_ports.hpp"
#include "nomvel/desktop/work_agent_task/page_side_audit.hpp"
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"
#include "nomvel/desktop/work_agent_task/step_ports.hpp"
#include "nomvel/engine/agent_contexts.hpp"
#include "nomvel/http/testing/stand_in_server.hpp"
#include "nomvel/url/url.hpp"
#include "stand_in_page_model.hpp"
#include "support/step_loop_fakes.hpp"

namespace work_step_loop_port_test {

using namespace nomvel;
using namespace std::chrono_literals;
using namespace nomvel::desktop::work_agent_task;
namespace ac = agent_controller;
namespace pt = agentic::provider_transport;
using http::testing::Script;
using nlohmann::json;

using stand_in_page_model::final_text;
using stand_in_page_model::stand_in_model;
using stand_in_page_model::stand_in_route;
using stand_in_page_model::tool_call;

class ScriptedPageSteps final : public WorkLoopPageSteps {
 public:
  asio::awaitable<ac::ControllerResult<void>> navigate(std::string address) override {
    steps.push_back("navigate " + address);
    if (silent) {
      manual_asio_timer::ManualTimer never(co_await asio::this_coro::executor);
      never.expires_at(manual_asio_timer::ManualAsioClock::time_point::max());
      co_await never.async_wait(asio::use_awaitable);
    }
    co_return ac::ControllerResult<void>{};
  }
  asio::awaitable<ac::ControllerResult<void>> go_back() override {
    steps.push_back("back");
    co_return ac::ControllerResult<void>{};
  }
  ac::ControllerResult<ac::LoopDispatch> dispatch_action(const ac::LoopPreparedAction& action,
                                                         const nomvel::desktop::PageNodeKey& target) override {
    steps.push_back("dispatch");
    dispatched_key = target;
    return ac::LoopDispatch{action.id};
  }
  asio::awaitable<ac::ControllerResult<void>> action_carried_out(const ac::LoopDispatch&) override {
    if (verdict) co_return std::unexpected(*verdict);
    if (carried_out) carried_out(dispatched_key, input);
    co_return ac::ControllerResult<void>{};
  }
  asio::awaitable<bool> show_page_to_person(std::string host, std::function<void()> closed) override {
    steps.push_back("show " + host);
    close_window = std::move(closed);
    co_return shows;
  }
  std::function<void()> close_window;  // the person's close of the page's window
  void withdraw_page() override { steps.push_back("withdraw"); }
  std::string page_location() override { return location; }
  std::vector<std::string> steps;
  bool silent = false;                             // a navigation never lands
  std::optional<ac::ControllerFaultKind> verdict;  // the settle fault the page's verdict is; none: carried out
  bool shows = true;                               // a page handed to the person is shown to them
  std::string location = "https://shop.com/login";
  void action_proposed(const ac::ProposedPageAction&) override { input = {}; }
  void action_input(nomvel::desktop::PageActionInput given) override { input = std::move(given); }
  std::optional<agentic::observation::SemanticSnapshot> semantic_look() const override { return look; }

  // The page as the page model reads it, and what an action the page carried out does to it.
  std::optional<agentic::observation::SemanticSnapshot> look;
  std::function<void(const nomvel::desktop::PageNodeKey& target, const nomvel::desktop::PageActionInput&)> carried_out;
  nomvel::desktop::PageActionInput input;
  nomvel::desktop::PageNodeKey dispatched_key;
};

class BindsFirstNode final : public ac::ActionPreparationPort {
 public:
  ac::ExecutionPreparation prepare_execution_action(const ac::ProposedPageAction& action,
                                                    const ac::PageObservation&) override {
    return ac::ExecutionPrepared{1, 0, action.targets.empty() ? std::uint16_t{0} : action.targets.front().reference};
  }
};

// A booking page of berths, its form filled and searched (below).
class BerthPage;

class WorkStepLoopPortTest : public ::testing::Test, public ac::testing::StepLoopWorld {
 public:
  // Runs the loop over the port with the stand-in's scripts answering the model's calls in order.
  std::optional<ac::ControllerResult<void>> run(std::vector<Script> scripts, WorkStepLoopLimits limits = {},
                                                std::shared_ptr<HandedOverTime> handed = nullptr) {
    server = std::make_unique<http::testing::StandInServer>(std::move(scripts));
    const std::string base = server->url("/v1");
    pt::LeadProviderClient route = stand_in_route(base);
    WorkModelProviders providers([&](std::uint8_t) { return stand_in_model(std::move(route)); });
    auto opened = providers.open_model_route(0, 1, ac::kPageTaskTokenLimit);
    auto objective = providers.measure_objective_text("Find the price of the blue kettle.", *opened);
    model = std::make_unique<WorkLoopModel>(*opened, *objective, limits.model_calls);
    work = work_step_loop_work(limits);
    ac::StepWaitContext wait{context, registration, events, page, *journal};
    loop_port = std::make_unique<WorkStepLoopPort>(wait, work, *model, page_steps ? *page_steps : steps, preparation,
                                                   compound, admit);
    loop_port->ask_person_through(asker);
    loop_port->deliver_audit_through(loop_audit);
    loop_port->count_hand_overs_in(std::move(handed));
    WorkConditionalWaitPort program_wait_port(*model);
    ac::ConditionalWaitPort& wait_port =
        program_waits ? static_cast<ac::ConditionalWaitPort&>(program_wait_port) : waits;
    ac::StepLoopPorts ports{*loop_port, inspection, wait_port, screenshots, answers, extract};
    return drive(ac::run_work_step_loop(wait, work, ports));
  }

  // Polls the loop on real time for the provider's answers while the manual clock paces the page's waits. The
  // manual clock moves only as fast as the polls run, so on a machine busy with other builds an event due at 5 s
  // of it can take tens of seconds of real time: the bound is only for a loop that never ends.
  std::optional<ac::ControllerResult<void>> drive(asio::awaitable<ac::ControllerResult<void>> loop) {
    auto answer = std::make_shared<std::optional<ac::ControllerResult<void>>>();
    asio::co_spawn(io, std::move(loop), [answer](std::exception_ptr failure, ac::ControllerResult<void> value) {
      if (!failure) *answer = std::move(value);
    });
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!*answer && std::chrono::steady_clock::now() < until) {
      io.run_for(2ms);
      io.restart();
      manual.clock.advance(10ms);
    }
    return std::move(*answer);
  }

  // The page shows one button, @a2, among fifty other nodes; its node is answered.
  ac::SnapshotNode show_button() {
    ac::SnapshotNode button;
    button.id = 2;
    button.role = ac::SnapshotRole::button;
    button.name = "Add to basket";
    std::vector<ac::SnapshotNode> nodes(50);
    nodes.push_back(button);
    page.fallback = ac::testing::waits_look(3, nodes);
    return button;
  }
  // The model's click on that button, as the act tool takes it.
  static json click_on_button() {
    return {{"kind", "click"},
            {"target", "@a2"},
            {"effect", "read"},
            {"wait", {{"kind", "immediate"}}},
            {"verification", {{"kind", "page_changed"}}},
            {"settle_millis", 500}};
  }

  // The journal's events of `kind` since the last call (every event taken).
  std::size_t journalled_count(std::uint8_t kind) {
    std::size_t n = 0;
    while (auto event = ac::take_work_event(*journal)) n += event->body.kind == kind;
    return n;
  }

  std::vector<json> request_bodies() const {
    std::vector<json> bodies;
    for (const auto& seen : server->requests()) bodies.push_back(json::parse(seen.body, nullptr, false));
    return bodies;
  }

  std::unique_ptr<http::testing::StandInServer> server;
  std::unique_ptr<WorkLoopModel> model;
  std::unique_ptr<WorkStepLoopPort> loop_port;
  ScriptedPageSteps steps;
  BindsFirstNode preparation;
  ac::testing::ScriptedCompoundForms compound;
  LoopNavigationAdmission admit;
  PersonAsker asker;
  bool program_waits = false;  // the program's conditional wait in place of the controller's fake
  void show_berths(BerthPage& berths);
  WorkLoopPageSteps* page_steps = nullptr;  // the steps the port acts through; none: `steps`
  TaskStepAudit* loop_audit = nullptr;      // the task's audit, whose catch-up takes a backlog
};

TEST_F(WorkStepLoopPortTest, AModelThatNavigatesThenExtractsEndsWithItsAnswer) {
  const auto ended = run({tool_call("navigate", {{"url", "https://shop.example/kettles"}}),
                          tool_call("extract", {{"scope", nullptr}, {"schema_id", 1}}),
                          final_text("The blue kettle costs 39 euros.")});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ac::ControllerResult<void>{});
  EXPECT_EQ(steps.steps, std::vector<std::string>{"navigate https://shop.example/kettles"});
  EXPECT_EQ(model->answer(), "The blue kettle costs 39 euros.");
  EXPECT_TRUE(work.final_observation);
  EXPECT_EQ(work.turns_used, 3);
  EXPECT_EQ(model->calls_left(), WorkStepLoopLimits{}.model_calls - 3);

  // Each call offered the browser tools and showed the page; the later ones repeat the steps taken.
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 3u);
  ASSERT_TRUE(bodies[0].contains("tools"));
  EXPECT_EQ(bodies[0]["tools"].size(), 14u);
  EXPECT_NE(bodies[0].dump().find("Find the price of the blue kettle."), std::string::npos);
  EXPECT_NE(bodies[2].dump().find("navigate https://shop.example/kettles"), std::string::npos);
  EXPECT_NE(bodies[2].dump().find("- extract"), std::string::npos);
}

TEST_F(WorkStepLoopPortTest, AnAddressTheTaskMayNotOpenIsRefusedToTheModelAndNothingNavigates) {
  admit = public_page_address;
  const auto ended = run({tool_call("navigate", {{"url", "http://192.168.1.1/admin"}}),
                          tool_call("navigate", {{"url", "http://localhost:8080/"}}),
                          tool_call("navigate", {{"url", "https://shop.example/kettles"}}), final_text("Done.")});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ac::ControllerResult<void>{});
  EXPECT_EQ(steps.steps, std::vector<std::string>{"navigate https://shop.example/kettles"});

  // Each refusal is journalled with its reason and the model hears it on its next turn.
  std::vector<std::uint8_t> refusals;
  while (auto event = ac::take_work_event(*journal)) {
    if (event->body.kind == 20) refusals.push_back(event->body.payload[0]);
  }
  EXPECT_EQ(refusals, (std::vector<std::uint8_t>{kLoopAddressNotAdmitted, kLoopAddressNotAdmitted}));
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 4u);
  EXPECT_EQ(bodies[0].dump().find("navigation_refused"), std::string::npos);
  EXPECT_NE(bodies[1].dump().find("navigation_refused"), std::string::npos);
  EXPECT_NE(bodies[2].dump().find("navigation_refused"), std::string::npos);
}

TEST_F(WorkStepLoopPortTest, ANavigationThatNeverLandsEndsWithTheRun) {
  steps.silent = true;
  events.arrive(5s, std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Deadline)));
  const auto ended = run({tool_call("navigate", {{"url", "https://shop.example/kettles"}})});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Deadline)));
  EXPECT_EQ(server->requests().size(), 1u);
}

TEST_F(WorkStepLoopPortTest, AnActIsPreparedDispatchedAndSettledBeforeTheNextTurn) {
  const ac::SnapshotNode button = show_button();
  const json click = click_on_button();
  const auto ended = run({tool_call("act", {{"actions", json::array({click})}}), final_text("Added.")});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ac::ControllerResult<void>{});
  EXPECT_EQ(steps.steps, std::vector<std::string>{"dispatch"});
  // The settled action's node is the loop's recent step.
  EXPECT_EQ(loop_port->recent_steps(), std::vector<std::uint64_t>{ac::node_fingerprint(button)});
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_NE(request_bodies()[1].dump().find("- act @a2"), std::string::npos);
}

namespace ao = agentic::observation;

// One act action as the act tool takes it; `own` holds the kind's own members.
json act_action(const char* kind, json own, const char* effect, const char* verification) {
  own["kind"] = kind;
  own["effect"] = effect;
  own["wait"] = {{"kind", "immediate"}};
  own["verification"] = {{"kind", verification}};
  own["settle_millis"] = 500;
  return own;
}

// Each action of a model's act reaches the page with what it asked, in the act's order, one settled before the
// next and without a model call between them; an act the decoder refuses reaches nothing, and one whose next node
// the page no longer shows stops there, which the model hears.
TEST_F(WorkStepLoopPortTest, AnActsActionsReachThePageWithTheirTextOptionKeyOrScroll) {
  using nomvel::desktop::PageActionInput;
  using Kind = ao::PageActionKind;
  const auto node = [](std::uint16_t id, ac::SnapshotRole role, const char* name) {
    ac::SnapshotNode made;
    made.id = id;
    made.role = role;
    made.name = name;
    return made;
  };
  const ac::SnapshotNode search = node(3, ac::SnapshotRole::textbox, "Search");
  const ac::SnapshotNode size = node(4, ac::SnapshotRole::combobox, "Size");
  const ac::SnapshotNode large = node(5, ac::SnapshotRole::option, "Large");
  const ac::SnapshotNode results = node(6, ac::SnapshotRole::list, "Results");
  // Two fields alike but for their place: each action reaches the one the model named.
  const ac::SnapshotNode first_name = node(7, ac::SnapshotRole::textbox, "Name");
  const ac::SnapshotNode second_name = node(8, ac::SnapshotRole::textbox, "Name");
  const std::vector<ac::SnapshotNode> shown{search, size, large, results, first_name, second_name};

  const json fill =
      act_action("fill", {{"target", "@a3"}, {"value", "blue kettle"}}, "local_write", "target_value_matches_input");
  const json select =
      act_action("select", {{"target", "@a4"}, {"option", "@a5"}}, "local_write", "target_selection_matches_option");
  const json enter = act_action("press", {{"target", "@a3"}, {"key", "enter"}}, "local_write", "page_changed");
  const json scroll = act_action("scroll", {{"target", "@a6"}, {"direction", "down"}, {"amount", "half_page"}}, "read",
                                 "scroll_position_changed");
  const json read_enter = act_action("press", {{"target", "@a3"}, {"key", "enter"}}, "read", "page_changed");
  const auto fill_name = [](const char* target) {
    return act_action("fill", {{"target", target}, {"value", "blue kettle"}}, "local_write",
                      "target_value_matches_input");
  };
  PageActionInput typed;
  typed.kind = Kind::Fill;
  typed.text = "blue kettle";
  PageActionInput chosen;
  chosen.kind = Kind::Select;
  chosen.option = 5;
  PageActionInput pressed;
  pressed.kind = Kind::Press;
  pressed.key = ao::PressKey::Enter;
  PageActionInput scrolled;
  scrolled.kind = Kind::Scroll;
  scrolled.amount = ao::ScrollAmount::HalfPage;
  using nomvel::desktop::PageNodeKey;
  const PageNodeKey search_key{ac::node_fingerprint(search), 0};
  const PageNodeKey size_key{ac::node_fingerprint(size), 0};
  const std::uint64_t name = ac::node_fingerprint(first_name);

  const struct {
    const char* label;
    json actions;
    bool typing_removes_list;  // the page drops its size list once something is typed
    std::vector<std::pair<PageNodeKey, PageActionInput>> carried_out;
    std::size_t calls;
    const char* second_call_hears;  // none: nothing particular
  } rows[] = {
      {"type", json::array({fill}), false, {{search_key, typed}}, 2, "- act fill @a3"},
      {"select", json::array({select}), false, {{size_key, chosen}}, 2, "- act select @a4"},
      {"key", json::array({read_enter}), false, {{search_key, pressed}}, 2, "- act press @a3"},
      {"scroll", json::array({scroll}), false, {{{ac::node_fingerprint(results), 0}, scrolled}}, 2, "- act scroll @a6"},
      {"type into the first of two alike fields",
       json::array({fill_name("@a7")}),
       false,
       {{{name, 0}, typed}},
       2,
       nullptr},
      {"type into the second of them", json::array({fill_name("@a8")}), false, {{{name, 1}, typed}}, 2, nullptr},
      {"type into both, the second first",
       json::array({fill_name("@a8"), fill_name("@a7")}),
       false,
       {{{name, 1}, typed}, {{name, 0}, typed}},
       2,
       nullptr},
      {"type then press Enter",
       json::array({fill, enter}),
       false,
       {{search_key, typed}, {search_key, pressed}},
       2,
       "- act fill @a3 press @a3"},
      {"type, choose, press",
       json::array({fill, select, enter}),
       false,
       {{search_key, typed}, {size_key, chosen}, {search_key, pressed}},
       2,
       nullptr},
      {"a node gone after the first action",
       json::array({fill, select}),
       true,
       {{search_key, typed}},
       2,
       "act_stopped: 1 of the act's 2 actions were not carried out, from action 2 on"},
      {"a batch of mixed effects", json::array({fill, read_enter}), false, {}, 2, "invalid_tool_call"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    page.fallback = ac::testing::waits_look(3, shown);
    std::vector<std::pair<PageNodeKey, PageActionInput>> seen;
    steps.carried_out = [&](const PageNodeKey& key, const PageActionInput& input) {
      seen.emplace_back(key, input);
      if (r.typing_removes_list && input.kind == Kind::Fill) page.fallback = ac::testing::waits_look(3, {search});
    };
    const auto ended = run({tool_call("act", {{"actions", r.actions}}), final_text("Done.")});
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, ac::ControllerResult<void>{});
    EXPECT_EQ(seen, r.carried_out);
    EXPECT_EQ(server->requests().size(), r.calls);
    if (r.second_call_hears) {
      ASSERT_GE(request_bodies().size(), 2u);
      EXPECT_NE(request_bodies()[1].dump().find(r.second_call_hears), std::string::npos);
    }
  }
}

ac::ControllerFaultKind page_rejected(ac::ActionFailure failure) {
  return ac::ControllerFaultKind::browser(ac::BrowserFaultKind::with(
      ac::BrowserFault::ActionRejected, ac::ActionFaultDetail{ac::ActionFault::Failed, failure}));
}

// The page's verdict on an act goes through the controller's dispatch in the settle: an action the page carried out
// settles, one it refused for a reason the model can act on is handed back to the model's next turn, and one it
// refused at a credential boundary, or would not take, ends the task; a page state that cannot take the hand-back
// ends it as a journal fault.
TEST_F(WorkStepLoopPortTest, AnActsVerdictIsSettledOrHandedBackByTheControllersDispatch) {
  const auto failed = [](ac::ActionFailure failure) {
    return ac::ControllerFaultKind::browser(
        ac::BrowserFaultKind::with(ac::BrowserFault::Action, ac::ActionFaultDetail{ac::ActionFault::Failed, failure}));
  };
  const auto journal_fault = ac::ControllerFaultKind::browser(ac::BrowserFault::Journal);
  const struct {
    const char* label;
    std::optional<ac::ControllerFaultKind> verdict;
    bool page_state_ready;
    ac::ControllerResult<void> ended;
    std::size_t calls;  // model calls made
    bool handed_back;   // the action is the context's last rejected one
  } rows[] = {
      {"carried out", std::nullopt, true, {}, 2, false},
      {"a disabled button", page_rejected(ac::ActionFailure::TargetDisabled), true, {}, 2, true},
      {"a changed target", page_rejected(ac::ActionFailure::TargetChanged), true, {}, 2, true},
      {"a credential boundary", page_rejected(ac::ActionFailure::CredentialBoundary), true,
       std::unexpected(failed(ac::ActionFailure::CredentialBoundary)), 1, false},
      {"an action the page would not take", page_rejected(ac::ActionFailure::BackendRefused), true,
       std::unexpected(failed(ac::ActionFailure::BackendRefused)), 1, false},
      {"a page state that takes no continuation", page_rejected(ac::ActionFailure::TargetDisabled), false,
       std::unexpected(journal_fault), 1, false},
      {"an outcome the page never told",
       ac::ControllerFaultKind::browser(ac::BrowserFault::ActionUnverified),
       true,
       {},
       2,
       false},
  };
  static_cast<void>(show_button());
  const json click = click_on_button();
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    steps.verdict = r.verdict;
    context.sticky_fault.reset();
    page_states->state = {};
    page_states->state.audit = audit;
    if (r.page_state_ready) page_states->state.state = ac::kPageStateReady;
    const auto ended = run({tool_call("act", {{"actions", json::array({click})}}), final_text("Added.")});
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, r.ended);
    EXPECT_EQ(server->requests().size(), r.calls);
    const ac::PageActionState& actions = loop_port->action_state();
    EXPECT_EQ(actions.last_rejected.has_value(), r.handed_back);
    if (r.ended) {
      // Whatever became of it, the action left the slot and the settlement is settled for the next one.
      EXPECT_EQ(actions.slot.state, ac::kActionSlotEmpty);
      EXPECT_EQ(actions.settlement.state, ac::kSettlementSettled);
      EXPECT_FALSE(actions.pending_effect);
      // The hand-back was heard by the model's next turn, which freed the page state's continuation.
      EXPECT_FALSE(page_states->state.continuation);
    }
    // A handed-back action is what the model hears of on its next turn.
    if (r.handed_back) EXPECT_NE(request_bodies()[1].dump().find("action_denied"), std::string::npos);
    if (!r.page_state_ready) EXPECT_EQ(context.sticky_fault, ac::BrowserFaultKind::of(ac::BrowserFault::Journal));
  }
}

namespace ao = agentic::observation;

// A berth search as the page model reads it: a search form (@a1) holding two text fields (@a2 harbour, @a3 dock), a
// season list (@a4) with its two options (@a5 selected, @a6) and its search button (@a7); beside it an arrival date
// split into three spin buttons (@a8 the group, @a9 to @a11) and a booking button (@a12). Each action the page takes
// changes it as a page would: a fill leaves its text, a select its option, the search adds the result's heading.
class BerthPage {
 public:
  BerthPage()
      : frame_{ao::PageContextIdentity{.key = {},
                                       .frame_number = ao::kTopFrameNumber,
                                       .second_frame_number = 0,
                                       .origin = *url::parse("https://harbour.example/"),
                                       .trust = ao::PageTrust::Same}} {
    frame_.generation = 1;
    add(ao::SemanticRole::Landmark, "Find a berth", 0, std::nullopt).landmark = ao::LandmarkKind::Search;
    add(ao::SemanticRole::Textbox, "Harbour", ao::kOpFill | ao::kOpClick, 0).value = std::string();
    add(ao::SemanticRole::Textbox, "Dock", ao::kOpFill | ao::kOpClick, 0).value = std::string();
    add(ao::SemanticRole::Combobox, "Season", ao::kOpSelect | ao::kOpClick, 0).value = std::string("Summer");
    add(ao::SemanticRole::Option, "Summer", ao::kOpClick, 3).states = ao::kStateSelected;
    add(ao::SemanticRole::Option, "Winter", ao::kOpClick, 3);
    add(ao::SemanticRole::Button, "Search", ao::kOpClick, 0);
    add(ao::SemanticRole::Group, "Arrival", 0, std::nullopt);
    for (const char* part : {"Day", "Month", "Year"}) {
      add(ao::SemanticRole::Spinbutton, part, ao::kOpFill, 7).value = std::string();
    }
    add(ao::SemanticRole::Button, "Book", ao::kOpClick, std::nullopt);
  }

  ao::SemanticNode& node(std::uint16_t ref) { return frame_.nodes[ref - 1]; }
  ao::SemanticSnapshot semantic() {
    frame_.targets.clear();
    for (const ao::SemanticNode& node : frame_.nodes) {
      frame_.targets.push_back({frame_.identity, frame_.generation, node.runtime_key, node.ref, node.operations});
    }
    ao::SemanticSnapshot snapshot;
    for (std::size_t n = 0; n < frame_.nodes.size(); ++n) {
      snapshot.ref_table.push_back({.frame_position = 0, .node_position = static_cast<std::uint16_t>(n)});
    }
    snapshot.frames.push_back(frame_);
    return snapshot;
  }
  ac::PageObservation look() {
    const ao::SemanticSnapshot snapshot = semantic();
    ac::PageObservation observation;
    observation.page_identity = {1, 2};
    observation.snapshot_generation = frame_.generation;
    observation.snapshot.frames.push_back(nomvel::desktop::snapshot_frame_of(
        snapshot.frames.front(), {{1, 2}, 1, frame_.generation, "https://harbour.example/berths"}));
    return observation;
  }

  // The action on the node the look shows under `target`, as the page takes it; what was done, in words.
  void take(const nomvel::desktop::PageNodeKey& target, const nomvel::desktop::PageActionInput& input) {
    const ac::PageObservation before = look();
    const ac::SnapshotNode* shown = nomvel::desktop::look_node(before, target);
    ASSERT_NE(shown, nullptr) << "the action's node is on the look";
    const std::uint16_t ref = shown->id;
    const std::string at = " @a" + std::to_string(ref);
    switch (input.kind) {
      case ao::PageActionKind::Fill:
        node(ref).value = input.text;
        done.push_back("fill" + at + " " + input.text);
        break;
      case ao::PageActionKind::Select:
        node(ref).value = *node(input.option).name;
        for (std::uint16_t option : {5, 6}) node(option).states = option == input.option ? ao::kStateSelected : 0;
        done.push_back("select" + at + " @a" + std::to_string(input.option));
        break;
      default:
        done.push_back("click" + at);
        if (ref == 7) {
          add(ao::SemanticRole::Heading,
              "Berths at " + std::get<std::string>(node(2).value) + ", " + std::get<std::string>(node(3).value) +
                  ", in " + std::get<std::string>(node(4).value),
              0, std::nullopt);
        }
        break;
    }
    ++frame_.generation;
  }

  std::vector<std::string> done;

 private:
  ao::SemanticNode& add(ao::SemanticRole role, std::string name, std::uint8_t operations,
                        std::optional<std::uint16_t> parent) {
    ao::SemanticNode& added = frame_.nodes.emplace_back();
    added.ref = static_cast<std::uint16_t>(frame_.nodes.size());
    added.runtime_key = 100 + added.ref;
    added.role = role;
    added.name = std::move(name);
    added.operations = operations;
    added.parent = parent;
    return added;
  }

  ao::SemanticFrame frame_;
};

// The page shows `berths`, and every action the page carries out changes it there.
void WorkStepLoopPortTest::show_berths(BerthPage& berths) {
  steps.look = berths.semantic();
  page.fallback = berths.look();
  steps.carried_out = [&](const nomvel::desktop::PageNodeKey& key, const nomvel::desktop::PageActionInput& input) {
    berths.take(key, input);
    steps.look = berths.semantic();
    page.fallback = berths.look();
  };
}

json form_field(int ref, std::string value) { return {{"target", "@a" + std::to_string(ref)}, {"value", value}}; }

// A fill_form call is carried out field by field through the act's own road, each field's step read from the latest
// look, and the model's next turn hears the form's report on the look the fill left. Whatever stops the form (a
// reference the look does not hold, a submit that would do more than search, a field the page refused) is the
// model's to hear, never the task's end.
TEST_F(WorkStepLoopPortTest, AFillFormCallFillsItsFieldsOnThePageAndTheNextTurnHearsTheReport) {
  const struct {
    const char* label;
    json fields;
    std::optional<std::string> submit;
    std::function<void(BerthPage&)> before;
    std::optional<ac::ControllerFaultKind> verdict;
    std::vector<std::string> done;
    std::size_t dispatched;
    std::string report;
  } rows[] = {
      {"two text fields and a select, searched",
       json::array({form_field(2, "North Quay"), form_field(3, "Dock 4"), form_field(4, "Winter")}),
       "@a7",
       {},
       std::nullopt,
       {"fill @a2 North Quay", "fill @a3 Dock 4", "select @a4 @a6", "click @a7"},
       4,
       "form_processed: verified_fields=3; submission_page_change_observed=true"},
      {"a field that already holds its value",
       json::array({form_field(2, "North Quay"), form_field(3, "Dock 4")}),
       std::nullopt,
       [](BerthPage& page) { page.node(3).value = std::string("Dock 4"); },
       std::nullopt,
       {"fill @a2 North Quay"},
       1,
       "form_processed: verified_fields=2; nothing was submitted"},
      {"a date split into spin buttons",
       json::array({form_field(9, "14"), form_field(10, "6"), form_field(11, "2027")}),
       std::nullopt,
       {},
       std::nullopt,
       {"fill @a9 14", "fill @a10 6", "fill @a11 2027"},
       3,
       "form_processed: verified_fields=3; nothing was submitted"},
      {"a reference the look does not hold",
       json::array({form_field(2, "North Quay"), form_field(40, "Dock 4")}),
       std::nullopt,
       {},
       std::nullopt,
       {},
       0,
       "form_stopped: verified_fields=0; failed_field=Some(2); reason=Target"},
      {"a submit that would book",
       json::array({form_field(9, "14")}),
       "@a12",
       {},
       std::nullopt,
       {},
       0,
       "form_stopped: verified_fields=0; failed_field=None; reason=Target"},
      {"a field the page refused",
       json::array({form_field(2, "North Quay")}),
       std::nullopt,
       {},
       page_rejected(ac::ActionFailure::TargetDisabled),
       {},
       1,
       "form_stopped: verified_fields=0; failed_field=Some(1); reason=ChangedBeforeAction"},
      // An act refused there ends the task; a form's field stops the form.
      {"a field at a credential boundary",
       json::array({form_field(2, "North Quay")}),
       std::nullopt,
       {},
       page_rejected(ac::ActionFailure::CredentialBoundary),
       {},
       1,
       "form_stopped: verified_fields=0; failed_field=Some(1); reason=Unverified"},
  };
  // The program's page state is ready to take a refused action back to the model.
  page_states->state.state = ac::kPageStateReady;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    BerthPage berths;
    if (r.before) r.before(berths);
    steps.steps.clear();
    steps.verdict = r.verdict;
    show_berths(berths);
    json arguments{{"fields", r.fields}};
    if (r.submit) arguments["submit"] = *r.submit;
    const auto ended = run({tool_call("fill_form", arguments), final_text("Found the berths.")});
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, ac::ControllerResult<void>{}) << (*ended ? "" : ac::fault_text(ended->error()));
    EXPECT_EQ(berths.done, r.done);
    EXPECT_EQ(steps.steps.size(), r.dispatched);
    const auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_NE(bodies[1].dump().find(r.report), std::string::npos) << bodies[1].dump();
    // The next turn reads the page the fill left: the typed values, and the search's result.
    if (r.submit == "@a7") {
      EXPECT_NE(bodies[1].dump().find(R"(heading \"Berths at North Quay, Dock 4, in Winter\")"), std::string::npos);
    }
  }
}

// A form acts on its page several times in one step, each action audited: once its audit holds a backlog of 32
// events, the backlog is delivered before the form's next action, so one fill never fills the ledger.
TEST_F(WorkStepLoopPortTest, AFormsFillDeliversItsAuditBacklogBetweenItsActions) {
  constexpr agent_audit::ContextIdentity kContext{1};
  const auto ledger = TaskAuditLedger::open(task_audit_settings(kContext, 1, 1'000, 1'000'000));
  ASSERT_TRUE(ledger);
  std::vector<std::size_t> delivered_after;  // the actions sent when each catch-up ran
  std::uint64_t delivered = 0;
  // Storage takes every delivery the catch-up hands it.
  TaskStepAudit task_audit(
      ledger, [] { return std::optional<std::uint64_t>{1'000}; },
      [&]() -> asio::awaitable<ac::ControllerResult<void>> {
        delivered_after.push_back(steps.steps.size());
        while (const auto record = ledger->take_next_record(std::nullopt, ac::kAuditTakeLimit)) {
          const auto note = read_audit_delivery_record(*record);
          if (!note) co_return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Audit));
          ledger->storage_answered({note->delivery, note->generation, kContext, agent_audit::AuditAckOutcome::Stored});
          if (ledger->query(0) != ac::kAuditAnswerAccepted) break;
          delivered += note->delivery.count;
        }
        co_return ac::ControllerResult<void>{};
      });
  for (std::uint64_t step = 1; step <= 15; ++step) {
    ASSERT_TRUE(task_audit.began(AuditedSlot::Navigation, step));
    ASSERT_TRUE(task_audit.ended(AuditedSlot::Navigation, step, {}));
  }
  AuditedPageSteps audited(steps, task_audit);
  page_steps = &audited;
  loop_audit = &task_audit;
  page_states->state.audit = ledger;
  page_states->state.state = ac::kPageStateReady;

  BerthPage berths;
  show_berths(berths);
  const json arguments{{"fields", json::array({form_field(2, "North Quay"), form_field(3, "Dock 4")})},
                       {"submit", "@a7"}};
  const auto ended = run({tool_call("fill_form", arguments), final_text("Found the berths.")});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ac::ControllerResult<void>{}) << (*ended ? "" : ac::fault_text(ended->error()));
  EXPECT_EQ(steps.steps.size(), 3u) << "two fields and the submit";
  EXPECT_EQ(delivered_after, std::vector<std::size_t>{1}) << "once, after the first field's action";
  EXPECT_EQ(delivered, 32u);
  EXPECT_EQ(ledger->pending_count(), 4u) << "the later actions wait for the next backlog or the task's end";
}

// The model's wait reaches the program's conditional wait with its condition: a kind the page tells is waited for
// on fresh looks, one it cannot is refused at once, and the model hears which on its next turn.
TEST_F(WorkStepLoopPortTest, AWaitCallIsWaitedForByItsConditionAndTheModelHearsTheEnd) {
  program_waits = true;
  const struct {
    const char* label;
    json condition;
    std::string_view note;
  } rows[] = {
      {"a ready document", {{"kind", "document_ready"}}, WorkConditionalWaitPort::kMetNote},
      {"a quiet page", {{"kind", "mutation_quiet"}, {"millis", 500}}, WorkConditionalWaitPort::kRefusedNote},
  };
  std::vector<std::size_t> looks;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    page.looks.clear();
    const auto ended =
        run({tool_call("wait", {{"condition", r.condition}, {"timeout_millis", 2'000}}), final_text("Ready.")});
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, ac::ControllerResult<void>{});
    const auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].dump().find("Host note"), std::string::npos);
    EXPECT_NE(bodies[1].dump().find(std::string(r.note)), std::string::npos);
    looks.push_back(page.looks.size());
  }
  // The met wait looked once more; the refused one not at all.
  EXPECT_EQ(looks[0], looks[1] + 1);
}

TEST_F(WorkStepLoopPortTest, AMalformedOrOverlongAnswerIsRefused) {
  const auto call_fault = std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFaultKind::with(
      ac::BrowserFault::ModelProtocol, ac::ModelProtocolDetail{ac::ModelProtocolFault::ToolCall})));
  const auto limit_fault = std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFaultKind::with(
      ac::BrowserFault::ModelProtocol, ac::ModelProtocolDetail{ac::ModelProtocolFault::Limit})));
  const struct {
    const char* label;
    std::vector<Script> scripts;
    ac::ControllerResult<void> expected;
    std::size_t calls;
  } rows[] = {
      {"arguments of the wrong form, twice", {tool_call("navigate", {{"url", 5}})}, call_fault, 2},
      {"a tool the page model does not have", {tool_call("download", json::object())}, call_fault, 2},
      {"corrected after the refusal",
       {tool_call("navigate", {{"url", 5}}), final_text("done")},
       ac::ControllerResult<void>{},
       2},
      {"a final answer over its bound", {final_text(std::string(kLoopAnswerBytes + 1, 'a'))}, limit_fault, 1},
  };
  for (const auto& r : rows) {
    const auto ended = run(r.scripts);
    ASSERT_TRUE(ended) << r.label;
    EXPECT_EQ(*ended, r.expected) << r.label;
    EXPECT_EQ(server->requests().size(), r.calls) << r.label;
    EXPECT_TRUE(steps.steps.empty()) << r.label;
    // A second call tells the model what to correct.
    if (r.calls == 2) {
      EXPECT_NE(request_bodies()[1].dump().find("invalid_tool_call: nothing ran."), std::string::npos) << r.label;
    }
  }
}

// The model writes its question and calls show_for_human for the person's decision.
Script asks_the_person(const std::string& question) {
  return stand_in_page_model::said_then_tool_call(question, "show_for_human", {{"reason", "user_decision"}});
}

// The model's question reaches the person and the model's next turn, on the same page, hears how it ended: the
// person's own answer, their silence, or that nobody could be asked. The loop never sees a hand-over.
TEST_F(WorkStepLoopPortTest, TheModelsQuestionGoesToThePersonAndItsNextTurnHearsTheirReply) {
  const struct {
    const char* label;
    std::optional<PersonReply> reply;  // none: nobody can be asked
    std::string_view heard;
  } rows[] = {
      {"answered", PersonReply{PersonReplyKind::Answered, "Central"},
       R"(person_answered: the person themselves answered your question \"Which branch?\": \"Central\")"},
      {"no answer", PersonReply{PersonReplyKind::Unanswered, {}}, "person_not_answered"},
      {"nobody to ask", std::nullopt, "person_unreachable"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    std::vector<std::string> asked;
    asker = [&](std::string question, PersonQuestionEnd, std::function<void(PersonReply)> answered) {
      asked.push_back(std::move(question));
      if (!r.reply) return false;
      answered(*r.reply);
      return true;
    };
    const auto ended = run({asks_the_person("  Which branch?\n"), final_text("Central opens at nine.")});
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, ac::ControllerResult<void>{});
    EXPECT_EQ(asked, std::vector<std::string>{"Which branch?"});
    EXPECT_EQ(model->answer(), "Central opens at nine.");
    const auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), 2u);
    EXPECT_EQ(bodies[0].dump().find("Host note"), std::string::npos);
    EXPECT_NE(bodies[1].dump().find(std::string(r.heard)), std::string::npos) << bodies[1].dump();
    EXPECT_TRUE(steps.steps.empty());
  }
}

// A call without a question asks nobody and says so; past kPersonQuestionsPerTask questions nobody is asked either.
// Each refusal costs the model a turn, so its budget still bounds the asking.
TEST_F(WorkStepLoopPortTest, AQuestionWithoutTextOrBeyondTheTasksShareIsRefusedToTheModel) {
  std::vector<std::string> asked;
  asker = [&](std::string question, PersonQuestionEnd, std::function<void(PersonReply)> answered) {
    asked.push_back(std::move(question));
    answered(PersonReply{PersonReplyKind::Answered, "yes"});
    return true;
  };
  std::vector<Script> scripts{tool_call("show_for_human", {{"reason", "user_decision"}})};
  for (int n = 1; n <= 4; ++n) scripts.push_back(asks_the_person("Question " + std::to_string(n) + "?"));
  scripts.push_back(final_text("Done."));
  const auto ended = run(std::move(scripts));
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ac::ControllerResult<void>{});
  EXPECT_EQ(asked, (std::vector<std::string>{"Question 1?", "Question 2?", "Question 3?"}));
  const auto bodies = request_bodies();
  ASSERT_EQ(bodies.size(), 6u);
  EXPECT_NE(bodies[1].dump().find("Write your question for the person"), std::string::npos);
  EXPECT_NE(bodies[4].dump().find("person_answered"), std::string::npos);
  EXPECT_NE(bodies[5].dump().find("asked 3 questions already"), std::string::npos);
  EXPECT_EQ(work.turns_used, 6);

  // An overlong question goes to the person cut at its bound.
  asked.clear();
  ASSERT_TRUE(run({asks_the_person(std::string(kPersonQuestionBytes * 2, 'q')), final_text("Done.")}));
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_LE(asked[0].size(), kPersonQuestionBytes + 2);
  EXPECT_TRUE(asked[0].ends_with("\u2026"));
  // A control character the Work would refuse in a question is a space; line feeds and tabs stay, a broken sequence
  // is mended.
  EXPECT_EQ(question_text("Which\x07 branch?\r\nCentral\tor \xffNorth"), "Which  branch? \nCentral\tor \uFFFDNorth");
}

// The run's end ends the wait for an answer: the loop ends with the run's fault, no further call is made, and an
// answer that comes later goes nowhere.
TEST_F(WorkStepLoopPortTest, TheRunStoppingWhileThePersonIsAskedEndsTheWait) {
  std::function<void(PersonReply)> held;
  asker = [&](std::string, PersonQuestionEnd, std::function<void(PersonReply)> answered) {
    held = std::move(answered);
    return true;
  };
  events.arrive(5s, std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Cancelled)));
  const auto ended = run({asks_the_person("Which branch?"), final_text("Central.")});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Cancelled)));
  EXPECT_EQ(server->requests().size(), 1u);
  ASSERT_TRUE(held);
  held(PersonReply{PersonReplyKind::Answered, "Central"});
  EXPECT_EQ(model->answer(), std::nullopt);
}

// A hand-over shows the page to the person and asks them, as the run asks, to say when they are done; their answer
// hands it back and the model goes on from a fresh look, told what they said. The page is taken back out of sight on
// every road.
TEST_F(WorkStepLoopPortTest, APageHandedToThePersonIsShownAndGoesOnOnceTheyHandItBack) {
  const ac::ControllerFaultKind shutdown = ac::ControllerFaultKind::of(ac::FaultKind::Shutdown);
  const std::string_view said = R"(person_done: the person had the page and handed it back, saying: \"Signed in\")";
  const std::string_view closed = "person_done: the person had the page and handed it back by closing its window.";
  const struct {
    const char* label;
    bool shows;
    std::optional<PersonReply> reply;  // none: nobody can be asked
    std::string left_at;               // where the person leaves the page
    ac::ControllerResult<void> end;
    std::string_view heard;        // what the model's next turn hears of the hand-back; empty: there is none
    bool handed_over;              // the task ends with the hand-over's outcome recorded
    bool closes = false;           // the person closes the page's window, and answers nothing
    std::chrono::minutes held{0};  // how long they have the page, against the task's limit of 3 minutes
  } rows[] = {
      {"handed back on its site",
       true,
       PersonReply{PersonReplyKind::Answered, "Signed in"},
       "https://account.shop.com/",
       {},
       said,
       false},
      {"held longer than the task's limit",
       true,
       PersonReply{PersonReplyKind::Answered, "Signed in"},
       "https://shop.com/account",
       {},
       said,
       false,
       false,
       std::chrono::minutes(12)},
      {"handed back by closing its window",
       true,
       PersonReply{PersonReplyKind::Answered, "never said"},
       "https://shop.com/account",
       {},
       closed,
       false,
       true},
      {"moved off its site",
       true,
       PersonReply{PersonReplyKind::Answered, "Done"},
       "https://elsewhere.com/",
       std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::HumanTakeover)),
       {},
       true},
      {"never taken", true, PersonReply{PersonReplyKind::Unanswered, {}}, "https://shop.com/login", {}, {}, true},
      {"nobody to ask", true, std::nullopt, "https://shop.com/login", std::unexpected(shutdown), {}, true},
      {"not shown",
       false,
       PersonReply{PersonReplyKind::Answered, "Done"},
       "https://shop.com/login",
       std::unexpected(shutdown),
       {},
       true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    steps = ScriptedPageSteps{};
    steps.shows = r.shows;
    context.pending_outcome.reset();
    journalled_count(0);
    // The task's own limit: a hand-over's time is not counted against it.
    const auto limit = manual.clock.now() + 3min;
    context.deadline = registration.deadline = limit;
    const auto handed = std::make_shared<HandedOverTime>();
    std::vector<std::string> asked;
    PersonQuestionEnd question_end;
    asker = [&](std::string question, PersonQuestionEnd ended, std::function<void(PersonReply)> answered) {
      asked.push_back(std::move(question));
      question_end = std::move(ended);
      if (!r.reply) return false;
      EXPECT_GT(context.deadline, limit + 30min) << "the deadline is held off while the person has the page";
      steps.location = r.left_at;
      manual.clock.advance(r.held);
      if (r.closes) {
        steps.close_window();
        steps.close_window();
      }
      answered(*r.reply);
      return true;
    };
    WorkStepLoopLimits limits;
    limits.handover_allowed = true;
    const auto ended =
        run({tool_call("show_for_human", {{"reason", "sign_in"}}), final_text("Signed in, the price shows.")}, limits,
            handed);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, r.end) << (ended->has_value() ? std::string("done") : ac::fault_text(ended->error()));
    if (r.shows && r.reply) {
      ASSERT_TRUE(question_end);
      EXPECT_EQ(question_end->load(), r.closes) << "only a closed window ends the question as handed back";
      // The deadline is the limit moved later by the time the person had the page, for the loop and its finisher.
      ASSERT_TRUE(context.deadline);
      EXPECT_GE(*context.deadline, limit + r.held);
      EXPECT_LT(*context.deadline, limit + r.held + 1min);
      EXPECT_EQ(registration.deadline, context.deadline);
      EXPECT_EQ(handed->extension(), *context.deadline - limit);
    }
    const std::vector<std::string> shown_and_back = {"show shop.com", "withdraw"};
    EXPECT_EQ(steps.steps, shown_and_back) << "the page goes back out of sight once";
    if (r.shows) {
      ASSERT_EQ(asked.size(), 1u);
      EXPECT_NE(asked[0].find("The page on shop.com asks you to sign in"), std::string::npos) << asked[0];
      EXPECT_NE(asked[0].find("Work page for you: shop.com"), std::string::npos) << asked[0];
    } else {
      EXPECT_TRUE(asked.empty());
    }
    const auto bodies = request_bodies();
    ASSERT_EQ(bodies.size(), r.heard.empty() ? 1u : 2u);
    if (!r.heard.empty()) {
      EXPECT_NE(bodies[1].dump().find(std::string(r.heard)), std::string::npos) << bodies[1].dump();
      EXPECT_EQ(model->answer(), "Signed in, the price shows.");
    }
    EXPECT_EQ(context.pending_outcome.has_value(), r.handed_over);
    if (context.pending_outcome) EXPECT_EQ(context.pending_outcome->kind, 0);
    EXPECT_EQ(journalled_count(32), 1u) << "the hand-over is journalled as a pause";
  }

  // Past the task's hand-overs the page stays handed over and the task ends there.
  steps = ScriptedPageSteps{};
  context.pending_outcome.reset();
  asker = [&](std::string, PersonQuestionEnd, std::function<void(PersonReply)> answered) {
    answered(PersonReply{PersonReplyKind::Answered, "Done"});
    return true;
  };
  WorkStepLoopLimits limits;
  limits.handover_allowed = true;
  const auto hand_over = tool_call("show_for_human", {{"reason", "human_challenge"}});
  const auto ended = run({hand_over, hand_over, hand_over, final_text("Never heard.")}, limits);
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, ac::ControllerResult<void>{});
  EXPECT_EQ(loop_port->person_hand_overs(), kPersonHandOversPerTask);
  EXPECT_EQ(server->requests().size(), 3u);
  ASSERT_TRUE(context.pending_outcome);
  EXPECT_EQ(context.pending_outcome->kind,
            static_cast<std::uint8_t>(agentic::agent_protocol::HumanReason::HumanChallenge));

  EXPECT_TRUE(hand_back_allowed("https://shop.com/login", "https://www.shop.com/account"));
  EXPECT_FALSE(hand_back_allowed("https://shop.com/login", "https://shop.com.evil.net/"));
  EXPECT_FALSE(hand_back_allowed("", "https://shop.com/"));
}

TEST_F(WorkStepLoopPortTest, TheTurnBudgetEndsTheLoop) {
  // Every answer navigates on; with three turns the loop stops before a third call.
  const auto ended = run({tool_call("navigate", {{"url", "https://shop.example/a"}})}, {.turn_limit = 3});
  ASSERT_TRUE(ended);
  EXPECT_EQ(*ended, std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::TurnLimit)));
  EXPECT_EQ(server->requests().size(), 2u);
  EXPECT_FALSE(work.final_observation);

  // The run's model calls are the other bound: the last one is never spent on a step.
  const auto spent = run({tool_call("navigate", {{"url", "https://shop.example/a"}})}, {.model_calls = 2});
  ASSERT_TRUE(spent);
  EXPECT_EQ(*spent, std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::TurnLimit)));
  EXPECT_EQ(server->requests().size(), 1u);
}

// A provider that takes the call, starts its stream and never goes on with it.
Script stalled_stream() {
  Script script;
  script.headers = {{"content-type", "text/event-stream"}};
  script.framing = http::testing::BodyFraming::Chunked;
  script.body = {http::testing::BodyPiece("data: [DONE]\n\n")};
  script.stall_after = 0;
  return script;
}

// A run stopped while the model thinks ends the call in flight on the run's own flag, which its race raises: the
// loop's own turns and the turns its steps take after a read alike; the call's transfer goes with it.
TEST_F(WorkStepLoopPortTest, AStoppedRunEndsTheModelCallInFlightOnTheRunsFlag) {
  const ac::ControllerFaultKind cancelled = ac::ControllerFaultKind::of(ac::FaultKind::Cancelled);
  const struct {
    const char* label;
    std::vector<Script> scripts;
    std::size_t calls;
  } rows[] = {
      {"the loop's own turn", {stalled_stream()}, 1},
      {"the turn after a read", {tool_call("read", {{"scope", nullptr}}), stalled_stream()}, 2},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    events.arrivals.clear();
    events.arrive(5s, std::unexpected(cancelled));
    const auto ended = run(r.scripts);
    ASSERT_TRUE(ended);
    EXPECT_EQ(*ended, std::unexpected(cancelled));
    EXPECT_EQ(model->last_call_stop(), pt::CallRaceStop::RunCancelled);
    EXPECT_EQ(server->requests().size(), r.calls);
    EXPECT_TRUE(server->wait_closed(1, 5s)) << "the stalled call's connection was let go";
  }
}

// The chat-completions image parts of a request body: each one's address.
std::vector<std::string> image_addresses(const json& body) {
  std::vector<std::string> found;
  for (const json& message : body.value("messages", json::array())) {
    if (!message.contains("content") || !message["content"].is_array()) continue;
    for (const json& part : message["content"]) {
      if (part.value("type", "") == "image_url") found.push_back(part["image_url"].value("url", ""));
    }
  }
  return found;
}

// One task's page model over the stand-in, on a route that reads images or not, its images under a fence the case
// opens and closes.
struct ImageModel {
  ImageModel(bool vision, std::vector<Script> scripts) : server(std::move(scripts)) {
    WorkModelProviders providers([&](std::uint8_t) {
      auto reply = stand_in_model(stand_in_route(server.url("/v1")));
      reply.vision = vision;
      return reply;
    });
    auto route = providers.open_model_route(0, 1, ac::kPageTaskTokenLimit);
    auto objective = providers.measure_objective_text("Read the price printed on the kettle's label.", *route);
    model = std::make_unique<WorkLoopModel>(*route, *objective, 8);
    model->show_images_under(fence);
  }
  std::optional<ac::ControllerResult<std::optional<ac::LoopProposal>>> turn();
  std::vector<json> bodies() const {
    std::vector<json> found;
    for (const auto& seen : server.requests()) found.push_back(json::parse(seen.body, nullptr, false));
    return found;
  }

  http::testing::StandInServer server;
  bool open = true;
  std::shared_ptr<WorkTaskImageFence> fence = std::make_shared<WorkTaskImageFence>([this] { return open; });
  ac::StepLoopWork work = work_step_loop_work({});
  ac::PageObservation look = ac::testing::waits_look(1, {});
  std::unique_ptr<WorkLoopModel> model;
};

class UnusedStream final : public page_assist::PageAssistModelStream {
 public:
  asio::awaitable<pt::LeadTurnResult> stream_model_turn(pt::LeadRequest, pt::LeadStreamObserver) override {
    co_return std::unexpected(pt::lead_failure(pt::LeadModelFailureKind::Network));
  }
};

// Runs a page step on its own io_context until it answers, at most a few seconds of real time.
template <class T>
std::optional<T> run_step(asio::awaitable<T> step) {
  asio::io_context io;
  std::optional<T> answer;
  asio::co_spawn(io, std::move(step), [&](std::exception_ptr failure, T value) {
    if (!failure) answer = std::move(value);
  });
  io.run_for(5s);
  return answer;
}

std::optional<ac::ControllerResult<std::optional<ac::LoopProposal>>> ImageModel::turn() {
  return run_step(model->next_proposal(work, look, std::nullopt));
}

// A screenshot goes with the model's next call as one PNG image, once; later calls say it was delivered. A route
// whose model reads no images, an image over its bound and a fence that closed show none, and nothing is sent under
// a closed fence.
TEST(WorkLoopModelImages, AScreenshotGoesWithTheNextCallOnceAndOnlyWhereItCanBeShown) {
  const std::string png = "\x89PNG the kettle's label";
  const auto cancelled = ac::ControllerFaultKind::browser(
      ac::BrowserFaultKind::with(ac::BrowserFault::ModelTerminal, ac::ProviderErrorKind::Cancelled));
  const struct {
    const char* label;
    bool vision;
    std::size_t image_bytes;  // 0: the case's small PNG
    bool closes_fence;
    bool shown;
    std::optional<ac::ControllerFaultKind> second_call_fault;
  } rows[] = {
      {"a route that reads images", true, 0, false, true, std::nullopt},
      {"a text-only route", false, 0, false, false, std::nullopt},
      {"an image over its bound", true, kLoopImageBytes + 1, false, false, std::nullopt},
      {"a fence closed before the call", true, 0, true, true, cancelled},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.label);
    ImageModel rig(r.vision, {tool_call("screenshot", json::object()), tool_call("screenshot", json::object()),
                              final_text("Twelve euros.")});
    ASSERT_TRUE(rig.turn());
    const std::string image = r.image_bytes ? std::string(r.image_bytes, 'p') : png;
    EXPECT_EQ(rig.model->show_screenshot(std::span(reinterpret_cast<const std::uint8_t*>(image.data()), image.size())),
              r.shown);
    if (r.closes_fence) rig.open = false;
    const auto second = rig.turn();
    ASSERT_TRUE(second);
    if (r.second_call_fault) {
      EXPECT_EQ(*second, std::unexpected(*r.second_call_fault));
      EXPECT_EQ(rig.server.requests().size(), 1u) << "nothing was sent under the closed fence";
      continue;
    }
    ASSERT_TRUE(*second);
    ASSERT_TRUE(rig.turn());
    const auto bodies = rig.bodies();
    ASSERT_EQ(bodies.size(), 3u);
    EXPECT_TRUE(image_addresses(bodies[0]).empty());
    EXPECT_TRUE(image_addresses(bodies[2]).empty()) << "the image is sent once";
    if (!r.shown) {
      EXPECT_TRUE(image_addresses(bodies[1]).empty());
      continue;
    }
    EXPECT_EQ(image_addresses(bodies[1]), std::vector<std::string>{"data:image/png;base64," + pt::encode_base64(png)});
    EXPECT_NE(bodies[1].dump().find(std::string(kLoopImageNote)), std::string::npos);
    EXPECT_EQ(bodies[1].dump().find(std::string(kLoopImageDeliveredNote)), std::string::npos);
    EXPECT_NE(bodies[2].dump().find("- screenshot: " + std::string(kLoopImageDeliveredNote)), std::string::npos);
  }

  // The largest image is shown, and a task shows a bounded number of them.
  ImageModel rig(true, {final_text("Done.")});
  const std::vector<std::uint8_t> largest(kLoopImageBytes, 0x89);
  for (std::uint32_t shown = 0; shown < kLoopImagesShown; ++shown) EXPECT_TRUE(rig.model->show_screenshot(largest));
  EXPECT_FALSE(rig.model->show_screenshot(largest));
  EXPECT_EQ(rig.model->images_shown(), kLoopImagesShown);
}

TEST(AgentContextPageSteps, ANavigationWaitsForItsLandingHeardOnAnotherThread) {
  std::vector<std::string> asked;
  std::vector<std::thread> engine;
  std::expected<std::string, std::uint8_t> next = "https://shop.example/kettles";
  bool sends = true;
  AgentContextPageSteps steps([&](std::string address, AgentContextPageSteps::Landed landed) {
    asked.push_back(address);
    if (!sends) return false;
    engine.emplace_back([landed = std::move(landed), at = next] {
      std::this_thread::sleep_for(20ms);
      landed(at);
    });
    return true;
  });
  const auto navigation = ac::ControllerFaultKind::browser(
      ac::BrowserFaultKind::with(ac::BrowserFault::Navigation, ac::PolicyFault::Navigation));

  EXPECT_EQ(run_step(steps.navigate("https://shop.example/k")), ac::ControllerResult<void>{});
  EXPECT_EQ(run_step(steps.go_back()), std::optional(ac::ControllerResult<void>(std::unexpected(navigation))))
      << "nowhere to go back to";
  next = "https://shop.example/blue";
  EXPECT_EQ(run_step(steps.navigate("https://shop.example/blue")), ac::ControllerResult<void>{});
  EXPECT_EQ(steps.landings(), (std::deque<std::string>{"https://shop.example/kettles", "https://shop.example/blue"}));

  // Back lands again where the page was.
  next = "https://shop.example/kettles";
  EXPECT_EQ(run_step(steps.go_back()), ac::ControllerResult<void>{});
  EXPECT_EQ(asked.back(), "https://shop.example/kettles");
  EXPECT_EQ(steps.landings(), std::deque<std::string>{"https://shop.example/kettles"});

  const struct {
    const char* label;
    bool sends;
    std::expected<std::string, std::uint8_t> landing;
    ac::ControllerFaultKind fault;
  } refusals[] = {
      {"not sent", false, "", navigation},
      {"a lost page", true, std::unexpected(engine::kAgentStale),
       ac::ControllerFaultKind::of(ac::FaultKind::ContextLost)},
      {"refused by the engine", true, std::unexpected(engine::kAgentNativeFailure), navigation},
  };
  for (const auto& r : refusals) {
    sends = r.sends;
    next = r.landing;
    EXPECT_EQ(run_step(steps.navigate("https://shop.example/x")),
              std::optional(ac::ControllerResult<void>(std::unexpected(r.fault))))
        << r.label;
  }
  EXPECT_EQ(steps.landings().size(), 1u) << "a refused navigation lands nowhere";
  for (auto& thread : engine) thread.join();

  EXPECT_EQ(steps.dispatch_action({}, {}), std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::ActionDenied)));
}

// The run's timer for an action's wait: a sleep that ends at once when the case lets the deadline pass, else after
// an hour of real time (cancelled when the verdict comes first).
struct ActionTimer final : ac::RunTimer {
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    slept.push_back(duration);
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(expired ? 0ms : std::chrono::milliseconds(1h));
    co_await timer.async_wait(asio::use_awaitable);
  }
  bool expired = false;
  std::vector<std::chrono::milliseconds> slept;
};

ac::ControllerFaultKind rejected(ac::ActionFailure failure) {
  return ac::ControllerFaultKind::browser(ac::BrowserFaultKind::with(
      ac::BrowserFault::ActionRejected, ac::ActionFaultDetail{ac::ActionFault::Failed, failure}));
}

// An action goes to the context's page once its command was made from the latest look; its settle waits for the
// page runtime's verdict, heard on the engine's thread, and reads it as the loop's settle fault.
TEST(AgentContextPageSteps, AnActionIsCarriedOutOnTheContextsPageAndItsVerdictIsWaitedFor) {
  using Verdict = AgentContextPageSteps::Verdict;
  const std::string evidence =
      R"({"v":1,"a":3,"i":2,"g":2,"x":4,"y":5,"w":60,"h":20,"vw":800,"vh":600,"px":34,"py":15,"d":0,)"
      R"("b":"engine_native_input","r":"visible"})";
  const auto unverified = ac::ControllerFaultKind::browser(ac::BrowserFault::ActionUnverified);
  const auto denied = ac::ControllerFaultKind::of(ac::FaultKind::ActionDenied);
  const struct {
    const char* label;
    bool sent;                       // false: the node is gone from the latest look
    std::optional<Verdict> verdict;  // none: no verdict ever comes
    std::optional<ac::ControllerFaultKind> dispatch_fault;
    std::optional<ac::ControllerFaultKind> settle_fault;
  } rows[] = {
      {"a click carried out", true, evidence, std::nullopt, std::nullopt},
      {"a stale node", false, std::nullopt, denied, std::nullopt},
      {"the page's runtime finds the node gone", true, "E2:stale_reference", std::nullopt,
       rejected(ac::ActionFailure::StaleReference)},
      {"a disabled button", true, "E2:target_disabled", std::nullopt, rejected(ac::ActionFailure::TargetDisabled)},
      {"an action that may have run", true, "E2:applied_unverified_beforeinput_revalidation", std::nullopt, unverified},
      {"an unknown fault word", true, "E2:no_such_word", std::nullopt, unverified},
      {"a verdict of no shape", true, "done", std::nullopt, unverified},
      {"a lost context", true, std::unexpected(nomvel::desktop::WorkAgentContexts::kActNoContext), std::nullopt,
       ac::ControllerFaultKind::of(ac::FaultKind::ContextLost)},
      {"nothing reached the page", true, std::unexpected(nomvel::desktop::WorkAgentContexts::kActNotCarriedOut),
       std::nullopt, rejected(ac::ActionFailure::BackendRefused)},
      {"the relay broke midway", true, std::unexpected(nomvel::desktop::WorkAgentContexts::kActUnverified),
       std::nullopt, unverified},
      {"no verdict before the deadline", true, std::nullopt, std::nullopt, unverified},
  };
  for (const auto& r : rows) {
    ActionTimer timer;
    timer.expired = !r.verdict;
    std::vector<nomvel::desktop::PageNodeKey> acted_on;
    std::vector<std::thread> engine;
    AgentContextPageSteps steps([](std::string, AgentContextPageSteps::Landed) { return false; },
                                [&](const nomvel::desktop::PageNodeKey& target, const nomvel::desktop::PageActionInput&,
                                    AgentContextPageSteps::Acted acted) {
                                  acted_on.push_back(target);
                                  if (!r.sent) return false;
                                  if (r.verdict) {
                                    engine.emplace_back([acted = std::move(acted), verdict = *r.verdict] {
                                      std::this_thread::sleep_for(10ms);
                                      acted(verdict);
                                      acted(verdict);  // a second answer is no second verdict
                                    });
                                  }
                                  return true;
                                },
                                timer);
    ac::LoopPreparedAction action;
    action.target_key = 77;
    const nomvel::desktop::PageNodeKey target{77, 1};
    const auto dispatched = steps.dispatch_action(action, target);
    EXPECT_EQ(acted_on, std::vector{target}) << r.label;
    if (r.dispatch_fault) {
      EXPECT_EQ(dispatched, std::unexpected(*r.dispatch_fault)) << r.label;
      continue;
    }
    ASSERT_TRUE(dispatched) << r.label;
    const auto settled = run_step(steps.action_carried_out(*dispatched));
    ASSERT_TRUE(settled) << r.label;
    EXPECT_EQ(*settled, r.settle_fault ? ac::ControllerResult<void>(std::unexpected(*r.settle_fault))
                                       : ac::ControllerResult<void>{})
        << r.label;
    if (!r.verdict) EXPECT_EQ(timer.slept, std::vector<std::chrono::milliseconds>{kPageActionDeadline}) << r.label;
    // The dispatch's wait is taken once: a second wait has no action to wait for.
    const auto again = run_step(steps.action_carried_out(*dispatched));
    ASSERT_TRUE(again && !*again) << r.label;
    EXPECT_EQ(again->error().kind, ac::FaultKind::Contract) << r.label;
    for (auto& thread : engine) thread.join();
  }
}

TEST(WorkModelProviders, RoutesAreThePageModelsOfTheirModeAndObjectivesAreMeasured) {
  int asked = 0;
  WorkModelProviders providers([&](std::uint8_t mode) -> std::optional<page_assist::PageAssistReplyModel> {
    ++asked;
    if (mode == 1) return std::nullopt;
    page_assist::PageAssistReplyModel model;
    model.tools = mode == 0;
    model.stream = std::make_shared<UnusedStream>();
    return model;
  });
  namespace refusal = ac::model_route_refusal;
  const struct {
    const char* label;
    std::uint8_t mode;
    std::uint32_t limit;
    std::optional<std::uint8_t> refused;
  } rows[] = {
      {"the page model", 0, ac::kPageTaskTokenLimit, std::nullopt},
      {"the largest limit", 0, kModelRouteTokenLimit, std::nullopt},
      {"a limit of 0", 0, 0, refusal::kLimitOutOfRange},
      {"a limit too large", 0, kModelRouteTokenLimit + 1, refusal::kLimitOutOfRange},
      {"a mode without a page model", 1, ac::kPageTaskTokenLimit, refusal::kProviderUnavailable},
      {"a page model without tools", 2, ac::kPageTaskTokenLimit, refusal::kProviderUnavailable},
      {"a mode past the three", 3, ac::kPageTaskTokenLimit, refusal::kProviderUnavailable},
  };
  for (const auto& r : rows) {
    const auto route = providers.open_model_route(r.mode, 1, r.limit);
    EXPECT_EQ(route ? std::nullopt : std::optional(route.error()), r.refused) << r.label;
    if (route) EXPECT_EQ(route->token_limit, r.limit) << r.label;
  }
  // Each mode's model is asked for once; its routes share one handle.
  EXPECT_EQ(asked, 3);
  const auto a = providers.open_model_route(0, 1, ac::kPageTaskTokenLimit);
  const auto b = providers.open_model_route(0, 2, 100);
  EXPECT_EQ(a->handle, b->handle);

  const std::size_t most = ac::kPageTaskTokenLimit * kObjectiveBytesPerToken;
  EXPECT_EQ(**providers.measure_objective_text(std::string(most, 'a'), *a), std::string(most, 'a'));
  EXPECT_EQ(providers.measure_objective_text(std::string(most + 1, 'a'), *a), std::unexpected(refusal::kTooManyTokens));
  EXPECT_EQ(providers.measure_objective_text("\xff\xfe", *a), std::unexpected(refusal::kLimitOutOfRange));
  EXPECT_EQ(providers.measure_objective_text("  ", *a), std::unexpected(refusal::kLimitOutOfRange));
  EXPECT_EQ(providers.measure_objective_text("x", ac::ModelRoute{}), std::unexpected(refusal::kProviderUnavailable));
}

TEST(WorkStepLoopPage, TheModelSeesNodesWithoutWithheldValuesWithinItsBound) {
  ac::SnapshotNode heading;
  heading.id = 1;
  heading.role = ac::SnapshotRole::heading;
  heading.name = "Kettles";
  ac::SnapshotNode link;
  link.id = 2;
  link.role = ac::SnapshotRole::link;
  link.name = "Blue kettle";
  link.destination = "https://shop.example/blue";
  ac::SnapshotNode password;
  password.id = 3;
  password.role = ac::SnapshotRole::password;
  password.second_text = "hunter2";
  password.secret = true;
  ac::SnapshotNode hidden;
  hidden.id = 4;
  hidden.excluded = true;
  hidden.name = "Overlay";
  const auto look = ac::testing::waits_look(1, {heading, link, password, hidden});
  const std::string text = render_loop_page(look);
  EXPECT_NE(text.find("\"Kettles\""), std::string::npos);
  EXPECT_NE(text.find("@a2 link \"Blue kettle\" -> https://shop.example/blue"), std::string::npos);
  EXPECT_EQ(text.find("hunter2"), std::string::npos);
  EXPECT_NE(text.find("(hidden)"), std::string::npos);
  EXPECT_EQ(text.find("Overlay"), std::string::npos);
  // A bound cuts on a line boundary.
  const std::string cut = render_loop_page(look, text.find('\n') + 1);
  EXPECT_EQ(cut, text.substr(0, text.find('\n') + 1));
}

}  // namespace work_step_loop_port_test
