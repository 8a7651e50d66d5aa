// The program's inspection, conditional-wait, Extract and screenshot ports under the controller's own steps: the page
// is the agent task's page port over an agent context whose looks are scripted runtime replies and whose screenshots
// scripted captures, the run and its journal the controller's fakes on the manual clock, and a screenshot's answer
// comes back through a real runtime context's mailbox.

#include <gtest/gtest.h>

#include <asio/use_awaitable.hpp>
#include <chrono>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agent_controller/conditional_wait.hpp"
#include "nomvel/agent_controller/page_inspection.hpp"
#include "nomvel/agent_controller/page_steps.hpp"
#include "nomvel/agent_runtime/agent_task.hpp"
#include "nomvel/agent_runtime/runtime.hpp"
#include "nomvel/desktop/work_agent_task/step_ports.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/step_loop_fakes.hpp"

namespace work_step_ports_test {

using namespace nomvel;
using namespace std::chrono_literals;
using namespace nomvel::desktop::work_agent_task;
namespace ac = agent_controller;
using nlohmann::json;

// The same key goes to the page port and to the screenshot source. The scripted looks ignore it,
// but the scripted captures record it, so the screenshot test can tell that the port asked for
// this view and no other.
constexpr engine::ViewKey kContext{0x0123456789abcdefULL, 0xfedcba9876543210ULL};

// The run's timer on the manual clock.
struct ManualRunTimer final : ac::RunTimer {
  // The timer runs on the executor of the coroutine that awaits it and lives in this coroutine's
  // frame, so it outlasts its own wait.
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    manual_asio_timer::ManualTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
};

// The looking steps spend no model call of their own: a model turn here is a fault of the test.
struct NoModelCalls final : page_assist::PageAssistModelStream {
  asio::awaitable<agentic::provider_transport::LeadTurnResult> stream_model_turn(
      agentic::provider_transport::LeadRequest, agentic::provider_transport::LeadStreamObserver) override {
    // ADD_FAILURE records the fault and goes on, where FAIL would expand to a plain return, which
    // a coroutine cannot contain. The caller then gets a model failure to finish on.
    ADD_FAILURE() << "a looking step called the model";
    co_return std::unexpected(agentic::provider_transport::LeadModelFailure{});
  }
};

// An agent context whose page answers each look with the runtime's wire of the next scripted page (the last one
// again once the script is spent), echoing the command's numbers.
struct ScriptedLooks final : desktop::AgentPageLooks {
  // The callback runs before this returns, so no look is ever outstanding and `taken` already
  // counts it when the caller goes on. `pages` must hold at least one page, since front() of an
  // empty deque is undefined; the tests fill it before their first look.
  bool look(const engine::ViewKey&, std::string command, std::size_t,
            desktop::WorkAgentContexts::Looked looked) override {
    const json asked = json::parse(command);
    json nodes = pages.front();
    // The last page stays in the script. With pages A and B the first look answers A, and the
    // second and all later ones answer B.
    if (pages.size() > 1) pages.pop_front();
    // The address moves on inside the look, so pages and addresses stay in step as long as the
    // address is read before the look is sent. With {orders, receipt} the first look then goes
    // with orders and the second with receipt.
    if (addresses.size() > 1) addresses.pop_front();
    ++taken;
    looked(json{{"v", 1}, {"i", asked.at("i")}, {"g", asked.at("g")}, {"c", "complete"}, {"n", nodes}}.dump());
    return true;
  }
  // The address each look is taken at, in turn (the last one again once spent).
  std::string location(const engine::ViewKey&) override { return addresses.front(); }

  std::deque<json> pages;
  std::deque<std::string> addresses{"https://shop.example/orders"};
  // Looks answered so far, the first look of the task included. Tests that run several cases in
  // one fixture set it back to 0 for each.
  int taken = 0;
};

// An order page: a heading, a paragraph with the order's state, a password field whose value is withheld and an
// excluded banner, with enough nodes not to read as a challenge page.
json order_page(const std::string& state) {
  json nodes = json::array({
      json{{"k", 1}, {"r", "document"}},
      json{{"k", 2}, {"p", 0}, {"r", "heading"}, {"l", 1}, {"n", "Order 1042"}},
      json{{"k", 3}, {"p", 0}, {"r", "paragraph"}, {"t", state}},
      json{{"k", 4}, {"p", 0}, {"r", "paragraph"}, {"t", "Two kettles, 78 euros."}},
  });
  // Seven nameless groups, numbered 5 to 11, bring the page to 11 nodes. They carry no text, so
  // they add no row to an extraction.
  for (int k = 5; k < 12; ++k) nodes.push_back(json{{"k", k}, {"p", 0}, {"r", "group"}});
  return nodes;
}

// A page of nothing but nameless containers.
json empty_page() {
  json nodes = json::array({json{{"k", 1}, {"r", "document"}}});
  // As many nodes as the order page, 11, but none with a name or a text, so an extraction finds
  // nothing to read while the look itself still succeeds.
  for (int k = 2; k < 12; ++k) nodes.push_back(json{{"k", k}, {"p", 0}, {"r", "group"}});
  return nodes;
}

// The order page with a title, a checkbox whose states are `gift_states`, and a dialog when one shows.
json order_page(const std::string& state, const std::string& title, int gift_states = 0, bool dialog = false) {
  // `title` has no default, so a call with the state alone still picks the plain page, whose
  // document has no name.
  json nodes = order_page(state);
  nodes[0]["n"] = title;
  // Takes the place of the first filler group, so the page keeps its 11 nodes and the checkbox has
  // number 5, the one the node conditions below name.
  nodes[4] = json{{"k", 5}, {"p", 0}, {"r", "checkbox"}, {"n", "Gift wrap"}, {"s", gift_states}};
  // Appended last under the next free number, 12, so that showing or closing the dialog moves no
  // other node.
  if (dialog) nodes.push_back(json{{"k", 12}, {"p", 0}, {"r", "dialog"}, {"n", "Confirm the address"}});
  return nodes;
}

// The proposal carries its condition as bytes, so each wait in these tests also goes through the
// encoding and back.
ac::WaitProposal wait_for(std::uint32_t duration_ms, const agentic::agent_protocol::TypedWaitCondition& condition) {
  return {duration_ms, wait_condition_bytes(condition)};
}

// Holds one task's ports over the scripted page; the run's context, registration, journal, clock
// and work counters come from StepLoopWorld. Members are built in the order they are declared and
// destroyed in reverse, so what a later one is built on must stand above it: the looks and the
// timer before the page port, and the model before the looking ports.
class WorkStepPortsTest : public ::testing::Test, public ac::testing::StepLoopWorld {
 public:
  void SetUp() override {
    // The run is registered on the identity of this fixture's page port, so that the steps and the
    // port speak of the same page. It is set before the wait context is made from the
    // registration.
    registration.page = page_port.page_identity();
    work = work_step_loop_work({});
    make_model(32);
    wait_ =
        std::make_unique<ac::StepWaitContext>(ac::StepWaitContext{context, registration, events, page_port, *journal});
  }

  // Replaces the model and then the ports built on it, in that order, so the ports a test uses
  // belong to the model with this many calls left. The new ports also start without a delivered
  // look. A failed ASSERT leaves this helper alone, not the test that called it.
  void make_model(std::uint32_t calls) {
    WorkModelProviders providers([](std::uint8_t) {
      page_assist::PageAssistReplyModel reply;
      reply.tools = true;
      reply.stream = std::make_shared<NoModelCalls>();
      return reply;
    });
    auto route = providers.open_model_route(0, 1, ac::kPageTaskTokenLimit);
    ASSERT_TRUE(route);
    auto objective = providers.measure_objective_text("Find the state of order 1042.", *route);
    ASSERT_TRUE(objective);
    model = std::make_unique<WorkLoopModel>(*route, *objective, calls);
    ports = std::make_unique<WorkLookingPorts>(page_port, work, *model);
  }

  ac::StepWaitContext* wait_ptr() { return wait_.get(); }

  template <class T>
  std::optional<T> drive(asio::awaitable<T> step) {
    // Results come back nested: the optional is the drive's, and what it holds is the step's own
    // answer. A test of a refusal therefore asserts that the optional is filled and then that the
    // result inside it is an error.
    return ac::testing::drive_wait(io, manual.clock, std::move(step));
  }

  // The first look of the task, as the step loop takes it before any step.
  ac::PageObservation first_look() {
    // Goes straight to the page port, without a step, and counts as one of the looks taken. On
    // failure it records the fault and returns an empty observation, so the caller has something
    // to go on with.
    auto look = drive(page_port.observe_page_for_step());
    EXPECT_TRUE(look && *look);
    return look && *look ? **look : ac::PageObservation{};
  }

  // Takes the events out of the journal, so a second call gives just what was written since the
  // first. Each event is reduced to its kind and the first byte of its payload.
  std::vector<std::pair<std::uint8_t, std::uint8_t>> journalled() {
    std::vector<std::pair<std::uint8_t, std::uint8_t>> kinds;
    while (auto event = take_work_event(*journal)) kinds.emplace_back(event->body.kind, event->body.payload[0]);
    return kinds;
  }

  ManualRunTimer timer;
  ScriptedLooks looks;
  desktop::WorkAgentPagePort page_port{looks, kContext, timer};
  std::unique_ptr<WorkLoopModel> model;
  std::unique_ptr<WorkLookingPorts> ports;
  std::unique_ptr<ac::StepWaitContext> wait_;
};

TEST_F(WorkStepPortsTest, AnInspectionLooksAgainAndDeliversTheLookToTheModel) {
  looks.pages = {order_page("Packed."), order_page("Shipped.")};
  first_look();
  // Drops what the first look wrote, leaving the inspection's own events for the comparison at the
  // end.
  journalled();

  auto inspected = drive(ac::inspect_page_state(*wait_ptr(), ports->inspection));
  ASSERT_TRUE(inspected && *inspected);
  EXPECT_FALSE((*inspected)->paused);
  EXPECT_EQ(looks.taken, 2);
  // The first look showed "Packed.", so finding "Shipped." proves that the inspection took a new
  // look and did not hand back the known one.
  EXPECT_NE(render_loop_page((*inspected)->observation).find("Shipped."), std::string::npos);
  ASSERT_TRUE(ports->inspection.delivered());
  EXPECT_EQ(*ports->inspection.delivered(), (*inspected)->observation);
  // The order counts: the entry with kInspectionStartedField is written before the look's own
  // kInspection entry.
  EXPECT_EQ(journalled(), (std::vector<std::pair<std::uint8_t, std::uint8_t>>{
                              {ac::work_event_kind::kInspectionEnded, ac::kInspectionStartedField},
                              {ac::work_event_kind::kInspection, 0}}));
}

// The run's budget as the loop's counters and the model's calls hold it, in the inspection's check order.
TEST_F(WorkStepPortsTest, AnInspectionIsRefusedOnTheRunsBudgetBeforeItLooks) {
  struct Case {
    const char* name;
    std::uint8_t used;
    std::uint8_t limit;
    std::uint32_t calls;
    // Whether the task has had its first look before the inspection is tried.
    bool looked_first;
    ac::ControllerResult<void> expected;
  };
  const auto turn_limit = std::unexpected(ac::ControllerFaultKind::browser(ac::BrowserFault::TurnLimit));
  // The case without a first look has to stay at the head. The page port and the wait context live
  // through the whole loop, so a look taken for one case is still known in the next. Its budget is
  // ample, 24 turns and 32 calls, so the missing look is the one reason left to refuse.
  const Case cases[] = {
      {"before the first look no frame is known", 0, 24, 32, false, std::unexpected(ac::contract_fault())},
      {"a turn left but not two", 5, 6, 32, true, turn_limit},
      {"one model call left", 0, 24, 1, true, turn_limit},
      {"two turns and two calls left", 5, 7, 2, true, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    looks.pages = {order_page("Packed.")};
    looks.taken = 0;
    make_model(c.calls);
    // Set after the ports are built, so the inspection has to read these counters when it runs and
    // not when the ports were made.
    work.turns_used = c.used;
    work.turn_limit = c.limit;
    if (c.looked_first) first_look();
    // Counted after the first look, so the comparison below covers the inspection alone: one more
    // look when it is allowed, none when it is refused.
    const int before = looks.taken;
    auto inspected = drive(ac::inspect_page_state(*wait_ptr(), ports->inspection));
    ASSERT_TRUE(inspected);
    if (c.expected) {
      EXPECT_TRUE(*inspected);
      EXPECT_EQ(looks.taken, before + 1);
    } else {
      EXPECT_EQ(inspected->error(), c.expected.error());
      EXPECT_EQ(looks.taken, before);
    }
  }
}

TEST_F(WorkStepPortsTest, AConditionMetOnALaterLookEndsTheWaitOnThatLook) {
  // The first page is the one the wait is proposed on. The wait then looks at 0, 50 and 150 ms,
  // and its third look is the one that differs.
  looks.pages = {order_page("Packed."), order_page("Packed."), order_page("Packed."), order_page("Order SHIPPED.")};
  const auto proposed = first_look();
  const auto began = manual.clock.now();

  auto waited = drive(ac::wait_for_page_condition(
      *wait_ptr(), ports->waits, true, wait_for(10'000, agentic::wires::SemanticChangeCondition{}), proposed));
  ASSERT_TRUE(waited && *waited);
  EXPECT_NE(render_loop_page((*waited)->observation).find("Order SHIPPED."), std::string::npos);
  EXPECT_EQ(ports->waits.condition_met(), true);
  EXPECT_EQ(looks.taken, 4);
  // The wait ends with the look that met it, at 150 ms, and does not sleep out the rest of its
  // 10,000 ms.
  EXPECT_EQ(manual.elapsed(began), 50ms + 100ms);
}

TEST_F(WorkStepPortsTest, AConditionNeverMetWaitsToTheRequestedEnd) {
  looks.pages = {order_page("Packed.")};
  const auto proposed = first_look();
  const auto began = manual.clock.now();

  auto waited = drive(ac::wait_for_page_condition(*wait_ptr(), ports->waits, true,
                                                  wait_for(300, agentic::wires::UrlChangedCondition{}), proposed));
  // A condition that is not met is no error: the step succeeds with its last look, and
  // condition_met() tells the two endings apart.
  ASSERT_TRUE(waited && *waited);
  EXPECT_EQ(ports->waits.condition_met(), false);
  EXPECT_EQ(manual.elapsed(began), 300ms);  // 50, 100, then the 150 left of the 300
  // The proposed look, then the wait's own at 0, 50, 150 and 300 ms; the last one falls on the
  // requested end.
  EXPECT_EQ(looks.taken, 1 + 4);
  EXPECT_NE(render_loop_page((*waited)->observation).find("Packed."), std::string::npos);
}

// Each kind against the looks the page gives after the one the wait was proposed on: met on the first look that
// shows it, unmet once the wait's 300 ms are spent, refused on the proposed look when a look cannot tell it.
TEST_F(WorkStepPortsTest, EachConditionKindIsToldFromTheLooksOrRefused) {
  namespace ap = agentic::agent_protocol;
  namespace wires = agentic::wires;
  enum class End { Met, Unmet, Refused };
  struct Case {
    const char* name;
    ap::TypedWaitCondition condition;
    std::vector<json> pages;
    std::vector<std::string> addresses;
    End end;
    int looks = 1 + 4;  // the proposed look and the wait's own, to the one that met it; 1 + 4 in 300 ms
  };
  const std::string orders = "https://shop.example/orders";
  const std::string receipt = "https://shop.example/orders/1042";
  // `packed` and `checked` differ in the checkbox's state and nothing else, and `with_dialog` adds
  // one node to `packed`, so a condition that is met between two of them is met by that one
  // difference.
  const json packed = order_page("Packed.", "Order 1042");
  const json checked = order_page("Packed.", "Order 1042", 1);
  const json with_dialog = order_page("Packed.", "Order 1042", 0, true);
  // For a case that is met, the count of looks is the place of the first page or address that
  // shows the change. Addresses {orders, orders, receipt} pair the proposed look with orders and
  // the wait's second look with receipt, which makes 3. A refused case takes no look beyond the
  // proposed one, hence 1.
  const Case cases[] = {
      {"immediate", wires::ImmediateCondition{}, {packed}, {orders}, End::Met, 2},
      {"document ready: a look is only given of a ready one",
       wires::DocumentReadyCondition{},
       {packed},
       {orders},
       End::Met,
       2},
      {"navigation committed", wires::NavigationCommittedCondition{}, {packed}, {orders, orders, receipt}, End::Met, 3},
      {"navigation never committed", wires::NavigationCommittedCondition{}, {packed}, {orders}, End::Unmet},
      {"address changed", wires::UrlChangedCondition{}, {packed}, {orders, receipt}, End::Met, 2},
      {"title changed",
       wires::TitleChangedCondition{},
       {packed, packed, order_page("Shipped.", "Order 1042 shipped")},
       {orders},
       End::Met,
       3},
      {"title kept while the text changed",
       wires::TitleChangedCondition{},
       {packed, order_page("Shipped.", "Order 1042")},
       {orders},
       End::Unmet},
      {"dialog shown",
       wires::DialogCondition{wires::DialogPresence::Present},
       {packed, with_dialog},
       {orders},
       End::Met,
       2},
      {"dialog never shown", wires::DialogCondition{wires::DialogPresence::Present}, {packed}, {orders}, End::Unmet},
      {"dialog closed",
       wires::DialogCondition{wires::DialogPresence::Absent},
       {with_dialog, with_dialog, packed},
       {orders},
       End::Met,
       3},
      {"semantic change: a state flips", wires::SemanticChangeCondition{}, {packed, checked}, {orders}, End::Met, 2},
      {"semantic change: the same page looked at again",
       wires::SemanticChangeCondition{},
       {packed},
       {orders},
       End::Unmet},
      {"node checked",
       ap::NodeStateCondition{5, wires::TargetState::Checked, true},
       {packed, packed, checked},
       {orders},
       End::Met,
       3},
      {"node never checked",
       ap::NodeStateCondition{5, wires::TargetState::Checked, true},
       {packed},
       {orders},
       End::Unmet},
      {"node no longer checked",
       ap::NodeStateCondition{5, wires::TargetState::Checked, false},
       {checked, packed},
       {orders},
       End::Met,
       2},
      {"a state of a node the look never showed",
       ap::NodeStateCondition{40, wires::TargetState::Disabled, false},
       {packed},
       {orders},
       End::Refused,
       1},
      {"a quiet page", wires::MutationQuietCondition{500}, {packed}, {orders}, End::Refused, 1},
      {"a node's scroll", ap::NodeScrollChangedCondition{5}, {packed}, {orders}, End::Refused, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both scripts are filled anew, since the looks of the case before have used them up to their
    // last entry.
    looks.pages.assign(c.pages.begin(), c.pages.end());
    looks.addresses.assign(c.addresses.begin(), c.addresses.end());
    looks.taken = 0;
    // A new first look for each case, because the change conditions compare against the look that
    // the wait was proposed on.
    const auto proposed = first_look();
    auto waited =
        drive(ac::wait_for_page_condition(*wait_ptr(), ports->waits, true, wait_for(300, c.condition), proposed));
    ASSERT_TRUE(waited && *waited);
    switch (c.end) {
      case End::Met:
        EXPECT_EQ(ports->waits.condition_met(), true);
        break;
      case End::Unmet:
        EXPECT_EQ(ports->waits.condition_met(), false);
        break;
      case End::Refused:
        // The ports are shared by all the cases, so a refused wait must also clear the answer of
        // the wait before it. The step still succeeds, and gives back the proposed look unchanged.
        EXPECT_EQ(ports->waits.condition_met(), std::nullopt);
        EXPECT_EQ((*waited)->observation, proposed);
        break;
    }
    EXPECT_EQ(looks.taken, c.looks);
  }
}

// What a wait proposal carries: every kind comes back as it went, and bytes no kind gives are no condition.
TEST(WorkWaitConditionBytes, EveryKindComesBackAndStrayBytesAreNone) {
  namespace ap = agentic::agent_protocol;
  namespace wires = agentic::wires;
  // The numbers are chosen too large for one byte. If an encoding kept just the low byte, 0x1ff
  // would come back as 0xff, 512 as 0 and 1,000 as 232, and the comparison would fail.
  const ap::TypedWaitCondition kinds[] = {
      wires::ImmediateCondition{},
      wires::NavigationCommittedCondition{},
      wires::DocumentReadyCondition{},
      ap::NodeStateCondition{0x1ff, wires::TargetState::Focused, true},
      wires::UrlChangedCondition{},
      wires::TitleChangedCondition{},
      wires::DialogCondition{wires::DialogPresence::Absent},
      wires::SemanticChangeCondition{},
      wires::MutationQuietCondition{1'000},
      ap::NodeScrollChangedCondition{512},
  };
  for (const auto& kind : kinds) {
    SCOPED_TRACE(kind.index());
    // Compares the whole variant, so both the kind and its fields have to survive the way there
    // and back.
    EXPECT_EQ(wait_condition_of(wait_condition_bytes(kind)), kind);
  }
  const std::vector<std::vector<std::uint8_t>> stray = {
      {}, {10}, {0, 0}, {3, 5, 0, 1}, {3, 5, 0, 7, 1}, {3, 5, 0, 0, 2}, {6, 2}, {8, 1, 0, 0}, {9, 5},
  };
  // Stray bytes give an empty optional, not an exception or a nearby kind. The bytes are printed
  // because the loop sets no trace of its own.
  for (const auto& bytes : stray) EXPECT_EQ(wait_condition_of(bytes), std::nullopt) << testing::PrintToString(bytes);
}

TEST_F(WorkStepPortsTest, AnExtractionReadsTheRowsOfAFreshLook) {
  // One page for the proposed look, one for the listing and one for the extraction. Only the third
  // says "Shipped.", so rows taken from an earlier look would show "Packed." and fail.
  looks.pages = {order_page("Packed."), order_page("Packed."), order_page("Shipped.")};
  const auto proposed = first_look();
  journalled();

  auto extracted =
      drive(ac::run_extract_step(*wait_ptr(), ports->answers, ports->extract, ports->screenshots, proposed));
  ASSERT_TRUE(extracted && *extracted);
  // The first star opens the drive's optional and the second the step's result; what is left is a
  // variant holding either an outcome or feedback for the model. get_if gives null for the other
  // one, so the pointer is asserted before it is used.
  const auto* outcome = std::get_if<ac::StepOutcome>(&**extracted);
  ASSERT_NE(outcome, nullptr);
  EXPECT_EQ(looks.taken, 3);  // the listing, then the extraction's own look
  EXPECT_NE(render_loop_page(outcome->observation).find("Shipped."), std::string::npos);
  // Rows follow the order of the page. The document has no name here and the groups have neither
  // name nor text, so 11 nodes give three rows.
  EXPECT_EQ(ports->answers.rows(), (std::vector<std::string>{"Order 1042", "Shipped.", "Two kettles, 78 euros."}));
  EXPECT_EQ(ports->answers.submission_state(), 0);  // the extraction ended
  // Two looks were taken since the journal was drained, yet a single kInspection entry is
  // expected, followed by the ending that names Extract.
  EXPECT_EQ(
      journalled(),
      (std::vector<std::pair<std::uint8_t, std::uint8_t>>{
          {ac::work_event_kind::kInspection, 0},
          {ac::work_event_kind::kInspectionEnded, static_cast<std::uint8_t>(ac::BrowserOperationKind::Extract)}}));
}

TEST_F(WorkStepPortsTest, AnExtractionOfAPageWithoutTextIsNoEvidence) {
  looks.pages = {empty_page()};
  const auto proposed = first_look();
  auto extracted =
      drive(ac::run_extract_step(*wait_ptr(), ports->answers, ports->extract, ports->screenshots, proposed));
  ASSERT_TRUE(extracted);
  // Here the step itself fails, unlike a wait whose condition is not met, and the rows stay empty.
  ASSERT_FALSE(*extracted);
  EXPECT_EQ(extracted->error(), ac::ControllerFaultKind::browser(ac::BrowserFault::NoExtractionEvidence));
  EXPECT_TRUE(ports->answers.rows().empty());
}

TEST_F(WorkStepPortsTest, AScreenshotIsRefusedToTheModelAsATaskKeepsNoVisualEvidence) {
  looks.pages = {order_page("Packed.")};
  const auto proposed = first_look();
  auto shot = drive(ac::take_screenshot_step(*wait_ptr(), ports->screenshots, proposed));
  ASSERT_TRUE(shot);
  // This fixture builds its ports without a screenshot source, and the refusal is an error of the
  // step. In the screenshot fixture below, where visual evidence is on, failures come back as
  // feedback inside a successful step.
  ASSERT_FALSE(*shot);
  EXPECT_EQ(shot->error(), ac::ControllerFaultKind::browser(ac::BrowserFaultKind::with(
                               ac::BrowserFault::UnsupportedTool, ac::BrowserOperationKind::Screenshot)));
}

// The task's mailbox as the run's event wait reads it: the next report in it, else no event at all (the scripted
// captures answer before their send returns).
struct MailboxEvents final : ac::RunEventPort {
  explicit MailboxEvents(agent_runtime::AgentContextHandle& context) : context(context) {}
  asio::awaitable<ac::ControllerResult<ac::AgentRuntimeEvent>> next_run_event() override {
    auto message = agent_runtime::take_context_message(context);
    // An empty mailbox is reported as a passed deadline instead of suspending, since nothing would
    // come later to wake the wait.
    if (!message) co_return std::unexpected(ac::ControllerFaultKind::of(ac::FaultKind::Deadline));
    co_return agent_runtime::runtime_event_of(*message);
  }
  // Gives nothing even when a report is waiting, so the report can be reached through
  // next_run_event alone.
  std::optional<ac::AgentRuntimeEvent> take_pending_event() override { return std::nullopt; }
  std::optional<ac::ControllerResult<void>> check_registration(const ac::AgentRunRegistration&) override {
    return ac::ControllerResult<void>{};
  }
  asio::awaitable<void> sleep_for(std::chrono::milliseconds) override { co_return; }
  // A reference, so the handle has to outlive this port; the fixture declares the handle above it
  // for that reason.
  agent_runtime::AgentContextHandle& context;
};

// The context's view as the case scripts it: each screenshot answers at once with the scripted image or code, or the
// context refuses to take it.
struct ScriptedShots final : AgentPageShots {
  bool screenshot(const engine::ViewKey& context, std::chrono::milliseconds within,
                  desktop::WorkAgentContexts::Shot shot) override {
    // Recorded before the refusal, so an empty `asked` means that the port was not called at all,
    // not even in vain.
    asked.emplace_back(context, within);
    if (!takes) return false;
    // The answer is delivered before this returns, so the report is already in the mailbox when
    // the step begins to wait for it.
    shot(answer);
    return true;
  }
  bool takes = true;
  // The escape ends at the P, which is no hex digit. Its byte lies outside ASCII, so the test also
  // shows that image bytes are kept as they are.
  std::expected<engine::WorkFrame, std::uint8_t> answer = engine::WorkFrame{320, 200, "\x89PNG the page"};
  std::vector<std::pair<engine::ViewKey, std::chrono::milliseconds>> asked;
};

// Screenshots of a task whose work keeps visual evidence: the capture's answer reaches the step through the task's
// runtime mailbox, the image through the port.
class WorkScreenshotPortTest : public WorkStepPortsTest {
 public:
  void SetUp() override {
    // Comes first, as it makes the work and the model that the capturing ports are built on. A
    // make_model call after this would replace that model under them.
    WorkStepPortsTest::SetUp();
    // Set before the mailbox's wait context is made from it, so that context starts with visual
    // evidence on.
    context.visual_evidence = true;
    shots = std::make_shared<ScriptedShots>();
    // The report sink and mailbox_events share one runtime handle: what a capture reports through
    // the sink is what the step reads back.
    capturing = std::make_unique<WorkLookingPorts>(page_port, work, *model,
                                                   WorkScreenshotSource{shots, kContext, request_sink_report(runtime)});
    mailbox_wait = std::make_unique<ac::StepWaitContext>(
        ac::StepWaitContext{context, registration, mailbox_events, page_port, *journal});
  }

  // The screenshot step on the look the model proposed it on.
  std::optional<ac::ControllerResult<ac::PageStepAnswer>> shoot(const ac::PageObservation& look) {
    // The look is encoded through the page port before each shot, in place of the model's turn on
    // it. The test of incomplete sources leaves this out and drives the step directly.
    EXPECT_TRUE(page_port.encode_initial_observation(look));
    return drive(ac::take_screenshot_step(*mailbox_wait, capturing->screenshots, look));
  }

  std::shared_ptr<agent_runtime::AgentContextHandle> runtime =
      std::make_shared<agent_runtime::AgentContextHandle>(8, 8, agent_runtime::AgentJobSettings{}, manual.clock);
  MailboxEvents mailbox_events{*runtime};
  std::shared_ptr<ScriptedShots> shots;
  std::unique_ptr<WorkLookingPorts> capturing;
  std::unique_ptr<ac::StepWaitContext> mailbox_wait;
};

TEST_F(WorkScreenshotPortTest, AScreenshotOfTheContextsViewIsKeptAsEvidenceAndTheStepGoesOnWithItsLook) {
  looks.pages = {order_page("Packed.")};
  const auto proposed = first_look();
  ASSERT_NE(capturing->capturing(), nullptr);

  const auto shot = shoot(proposed);
  ASSERT_TRUE(shot && *shot);
  const auto* outcome = std::get_if<ac::StepOutcome>(&**shot);
  ASSERT_NE(outcome, nullptr);
  // A screenshot gives no new look of the page: the step goes on with the very observation it was
  // proposed on.
  EXPECT_EQ(outcome->observation, proposed);
  EXPECT_EQ(shots->asked,
            (std::vector<std::pair<engine::ViewKey, std::chrono::milliseconds>>{{kContext, kScreenshotCaptureLimit}}));
  const auto& kept = capturing->capturing()->evidence();
  ASSERT_EQ(kept.size(), 1u);
  EXPECT_EQ(std::string(kept[0].image.begin(), kept[0].image.end()), "\x89PNG the page");
  // The request stays on the registration after the step, closed and not removed, so both its
  // presence and its state are checked.
  ASSERT_TRUE(registration.screenshot_request);
  EXPECT_FALSE(registration.screenshot_request->open);
  EXPECT_FALSE(agent_runtime::take_context_message(*runtime)) << "the report was the step's alone";
}

// Each way a screenshot has no image goes back to the model as its own fault, keeps nothing and leaves no request open;
// the next screenshot is taken again.
TEST_F(WorkScreenshotPortTest, EveryWayAScreenshotHasNoImageIsItsOwnFeedbackToTheModel) {
  using Answer = std::expected<engine::WorkFrame, std::uint8_t>;
  const auto screenshot_fault = [](ac::ScreenshotFault fault) {
    return ac::ControllerFaultKind::with(ac::FaultKind::Screenshot, fault);
  };
  struct Case {
    const char* name;
    // When false, the context refuses the request and the answer beside it is never delivered.
    bool takes;
    Answer answer;
    bool stale_report_first;
    ac::ControllerFaultKind fault;
  };
  const Case cases[] = {
      {"the context takes no screenshot", false, {}, false, ac::ControllerFaultKind::of(ac::FaultKind::Context)},
      {"the view went before the capture", true, std::unexpected(desktop::WorkAgentContexts::kShotNoContext), false,
       screenshot_fault(ac::ScreenshotFault::RendererLost)},
      {"the capture gave no image", true, std::unexpected(desktop::WorkAgentContexts::kShotNoImage), false,
       screenshot_fault(ac::ScreenshotFault::Unsupported)},
      {"the capture did not answer in time", true, std::unexpected(desktop::WorkAgentContexts::kShotTimedOut), false,
       screenshot_fault(ac::ScreenshotFault::TimedOut)},
      {"an image wider than the request allows", true, engine::WorkFrame{1'281, 200, "png"}, false,
       screenshot_fault(ac::ScreenshotFault::ResourceExhausted)},
      {"an image of more bytes than the request allows", true,
       engine::WorkFrame{320, 200, std::string(ac::ScreenshotLimits{}.bytes + 1, 'x')}, false,
       screenshot_fault(ac::ScreenshotFault::ResourceExhausted)},
      {"an earlier request's answer read first", true, engine::WorkFrame{320, 200, "png"}, true,
       screenshot_fault(ac::ScreenshotFault::Stale)},
  };
  looks.pages = {order_page("Packed.")};
  const auto proposed = first_look();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Drains the mailbox, so that a report left by the case before cannot be read as the answer to
    // this shot.
    while (agent_runtime::take_context_message(*runtime)) {
    }
    shots->takes = c.takes;
    shots->answer = c.answer;
    if (c.stale_report_first) {
      // Put in the mailbox ahead of the shot, under a sequence that is not this request's, so the
      // step meets it before its own answer and must not take that answer's image for it.
      ASSERT_TRUE(request_sink_report(runtime)(screenshot_report(0x5eed, ScreenshotReportOutcome::Image)));
    }
    const auto shot = shoot(proposed);
    ASSERT_TRUE(shot && *shot);
    const auto* feedback = std::get_if<ac::ProposalFeedback>(&**shot);
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(feedback->proposal, ac::BrowserOperationKind::Screenshot);
    EXPECT_EQ(feedback->fault, c.fault);
    // The capturing ports live through all the cases, so an image wrongly kept in one would also
    // show in those after it.
    EXPECT_TRUE(capturing->capturing()->evidence().empty());
    ASSERT_TRUE(registration.screenshot_request);
    EXPECT_FALSE(registration.screenshot_request->open);
  }

  // The stale case comes last and may leave its own answer unread, so the mailbox is emptied once
  // more before the good shot.
  while (agent_runtime::take_context_message(*runtime)) {
  }
  shots->takes = true;
  shots->answer = engine::WorkFrame{320, 200, "png"};
  const auto again = shoot(proposed);
  ASSERT_TRUE(again && *again);
  EXPECT_NE(std::get_if<ac::StepOutcome>(&**again), nullptr);
  EXPECT_EQ(capturing->capturing()->evidence().size(), 1u);
  // A screenshot that succeeds also clears the failure that the cases above left behind.
  EXPECT_FALSE(capturing->capturing()->last_failure());
}

// The task keeps its latest screenshots only.
TEST_F(WorkScreenshotPortTest, OnlyTheLatestScreenshotsAreKept) {
  looks.pages = {order_page("Packed.")};
  const auto proposed = first_look();
  // One shot more than are kept. The images run from "png 0" to the one numbered kScreenshotsKept,
  // so exactly the oldest has to go and "png 1" becomes the front.
  for (std::size_t i = 0; i <= kScreenshotsKept; ++i) {
    shots->answer = engine::WorkFrame{320, 200, "png " + std::to_string(i)};
    const auto shot = shoot(proposed);
    ASSERT_TRUE(shot && *shot);
  }
  const auto& kept = capturing->capturing()->evidence();
  ASSERT_EQ(kept.size(), kScreenshotsKept);
  EXPECT_EQ(std::string(kept.front().image.begin(), kept.front().image.end()), "png 1");
  EXPECT_EQ(std::string(kept.back().image.begin(), kept.back().image.end()), "png " + std::to_string(kScreenshotsKept));
}

// Without a view to capture or a mailbox for the answer the task's screenshots are refused before anything is sent.
TEST_F(WorkScreenshotPortTest, WithoutASourceEveryScreenshotIsRefused) {
  // Each source lacks one half: the first has no view to capture, the second an empty report
  // function. Either is enough for the ports to have no capturing side at all.
  const WorkScreenshotSource incomplete[] = {
      {nullptr, kContext, request_sink_report(runtime)},
      {shots, kContext, {}},
  };
  looks.pages = {order_page("Packed.")};
  const auto proposed = first_look();
  for (const WorkScreenshotSource& source : incomplete) {
    WorkLookingPorts refusing(page_port, work, *model, source);
    EXPECT_EQ(refusing.capturing(), nullptr);
    const auto shot = drive(ac::take_screenshot_step(*mailbox_wait, refusing.screenshots, proposed));
    ASSERT_TRUE(shot && *shot);
    const auto* feedback = std::get_if<ac::ProposalFeedback>(&**shot);
    ASSERT_NE(feedback, nullptr);
    EXPECT_EQ(feedback->fault, ac::ControllerFaultKind::browser(ac::BrowserFault::Authority));
  }
  // The second source does hold the scripted shots, so this shows that it was refused before a
  // capture was asked for.
  EXPECT_TRUE(shots->asked.empty());
}

TEST(ScreenshotReports, CarryTheirRequestsSequenceAndOutcome) {
  // All eight bytes of the sequence differ, so a byte that is lost or out of order changes the
  // number read back.
  const auto report = screenshot_report(0x0102030405060708ULL, ScreenshotReportOutcome::TimedOut);
  const auto read = read_screenshot_report(report.bytes);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->first, 0x0102030405060708ULL);
  EXPECT_EQ(read->second, ScreenshotReportOutcome::TimedOut);
  // Both broken reports are copied from the good one and differ from it in one byte, so that byte
  // alone explains the refusal.
  auto foreign = report.bytes;
  foreign[0] = 0;
  EXPECT_FALSE(read_screenshot_report(foreign)) << "another step's report";
  auto unknown = report.bytes;
  unknown[9] = 0x7f;
  EXPECT_FALSE(read_screenshot_report(unknown)) << "an outcome no capture gives";
}

// The rows a look gives: withheld values and excluded nodes never, and the read budget's bytes and items bound them.
TEST(ExtractionRows, KeepToTheVisibleTextWithinTheBudget) {
  ac::PageObservation look;
  // Refers into the frame just added. Adding another frame could move it and leave this reference
  // dangling, so the look keeps to one.
  auto& nodes = look.snapshot.frames.emplace_back().nodes;
  auto node = [&](std::optional<std::string> name, std::optional<std::string> value, bool secret, bool excluded) {
    ac::SnapshotNode n;
    n.name = std::move(name);
    n.second_text = std::move(value);
    n.secret = secret;
    n.excluded = excluded;
    nodes.push_back(std::move(n));
  };
  node("Email", "ana@example.org", false, false);
  node("Password", "hunter2", true, false);
  node("Cookie banner", std::nullopt, false, true);
  node(std::nullopt, std::nullopt, false, false);
  node("Total", std::nullopt, false, false);

  // The budget is given as bytes, then items. A row without a value would show as "?" and fail the
  // comparison instead of passing unseen.
  auto texts = [&](ac::ReadBudget budget) {
    std::vector<std::string> out;
    for (const auto& row : extraction_rows_of(look, budget)) out.push_back(row.value.value_or("?"));
    return out;
  };
  // A name and its value are joined in one row, a secret node gives its name without the value,
  // and the excluded node and the one without any text give no row.
  EXPECT_EQ(texts({1'000, 10}), (std::vector<std::string>{"Email: ana@example.org", "Password", "Total"}));
  EXPECT_EQ(texts({1'000, 2}), (std::vector<std::string>{"Email: ana@example.org", "Password"}));
  // The first row is 22 bytes long, which leaves 3 of the 25. Neither "Password" with 8 nor
  // "Total" with 5 fits in that, so one row remains although 10 items are allowed.
  EXPECT_EQ(texts({25, 10}), (std::vector<std::string>{"Email: ana@example.org"}));
}

}  // namespace work_step_ports_test
