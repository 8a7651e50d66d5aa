/*
 * Drives the preparation of a decision turn from page observation to request body, with a scripted
 * policy and a recording ledger in place of the real ones. One setup struct holds inputs for which
 * each step passes, and a test changes one part of it to see which fault pair comes back. Success
 * is judged by the checkpoint blocks, the texts in the JSON body and the single estimate handed to
 * admission. The last test starts from a fresh look instead, turning an earlier decided turn and
 * its feedback into the next one.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_protocol/fresh_look_fixtures.hpp"
#include "nomvel/agentic/agent_protocol/checkpoint_message.hpp"
#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"
#include "provider_transport/fake_agent_protocol.hpp"

namespace checkpoint_message_test {

using namespace fresh_look_fixtures;
using fake_agent_protocol::RecordingLedger;

// Answers each policy question from a public field, so a case scripts a refusal by assignment. The
// page and context arguments are not examined, except that admission reads the observation's
// acknowledgement.
class ScriptedDecisionPolicy final : public DecisionTurnPolicy {
 public:
  // Has three outcomes: an error refuses the turn, an empty optional lets it go on without
  // navigation, and a value supplies the navigation state.
  std::expected<std::optional<NavigationState>, std::uint8_t> navigation = std::optional<NavigationState>{};
  // The status that navigation_state_unchanged passes on when the held state matches.
  std::uint8_t tab_status = 39;
  std::optional<std::uint8_t> refuse_admission{};
  // Filled only by accepted admissions, so an empty list proves that no turn was admitted.
  std::vector<std::uint32_t> admitted_estimates{};

  std::expected<std::optional<NavigationState>, std::uint8_t> check_navigation_request(
      const AgentContextRecord&, const TurnPageRecord&, const PageContextKey&) const override {
    return navigation;
  }
  std::uint8_t tab_navigation_status(const AgentContextRecord&, const TurnPageRecord&) const override {
    return tab_status;
  }
  std::expected<DecisionAdmission, std::uint8_t> admit_decision_turn(const AgentContextRecord&, const TurnPageRecord&,
                                                                     const SemanticObservation&,
                                                                     const BoundObservation& observation,
                                                                     std::uint32_t estimate) override {
    // The refusal returns before the estimate is recorded; the fault cases rely on that order to
    // find the list empty.
    if (refuse_admission) return std::unexpected(*refuse_admission);
    admitted_estimates.push_back(estimate);
    // Hands back the digest of the acknowledgement shown to the model, or that of a default one
    // when the observation has none.
    return DecisionAdmission{.acknowledgement = observation.rendered.ack.value_or(ObservationAck{}).digest,
                             .reservation = 1};
  }
};

// A decision turn whose every step passes, and what a case changes in it.
struct MessageSetup {
  // Must stay the first member: tab and progress below are initialised from it, and members are
  // initialised in order of declaration.
  SemanticObservation page = look_page();
  ModelRoute route = full_route();
  AgentContextRecord context{.context_id = 9,
                             .current_decision_index = 2,
                             .native_action_budget = 5,
                             .per_call_input_token_limit = 200'000,
                             .per_call_output_token_limit = 4'000};
  // The tab takes its document from the page's own header, so tab and observation describe the
  // same document.
  TurnPageRecord tab{.document = page.header.context, .generation = 8, .tab_counter = 2, .step_counter = 6};
  BoundObservation observation{};
  TextBinding owner{.owner_text = "owner", .count = 10};
  ScriptedDecisionPolicy policy{};
  RecordingLedger ledger{};
  // Computed from the same page as the turn; a progress whose node count differs by one is refused
  // with {6, 21}.
  std::optional<InspectionProgress> progress = progress_of(page, 2);
  std::optional<PlanningStepHistory> history =
      PlanningStepHistory{.notes = {"opened the page", "clicked @a4"}, .addendum = "The page is the search form."};
  std::optional<ActTargetSet> targets{};

  // The acknowledgement is taken from the page as first built. A test that replaces the page must
  // compute it again, as the fresh look test does.
  MessageSetup() {
    observation.rendered.text = "CSEM3 the page as the model reads it";
    observation.rendered.ack = observation_ack_digest(page);
    observation.binding = TextBinding{.owner_text = "owner", .count = 900};
    policy.navigation = std::optional<NavigationState>(NavigationState{.hops = {.completed_hops = 1, .total_hops = 3}});
  }
  // Moves progress and history out of the setup, so one setup serves for one build.
  std::expected<PreparedDecisionTurn, TurnFault> build() {
    const DecisionTurnInputs inputs{.context = context, .tab = tab, .snapshot = page, .observation = observation,
                                    .owner = owner, .route = route, .objective = "Find the next train to Bergen."};
    return build_checkpoint_message(inputs, policy, ledger, std::move(progress), std::move(history), targets);
  }
};

// The default setup has navigation, progress, two step notes and an addendum, so each optional
// part of the checkpoint is present at once.
TEST(CheckpointMessage, ADecisionTurnCarriesTheBlocksTheStepsAndTheAdmission) {
  MessageSetup setup;
  auto prepared = setup.build();
  ASSERT_TRUE(prepared) << int(prepared.error().fault_class) << "/" << int(prepared.error().code);
  const ObservationCheckpoint& checkpoint = prepared->checkpoint;
  EXPECT_EQ(checkpoint.navigation,
            "NOMVEL_HOST_NAVIGATION_CHECKPOINT_V1\n{\"completed_hops\":1,\"total_hops\":3,\"next_navigation_target\":null}");
  ASSERT_TRUE(checkpoint.inspection);
  EXPECT_TRUE(checkpoint.inspection->rendered_text.starts_with("\nNOMVEL_HOST_INSPECTION_PROGRESS_V1\n{"));
  EXPECT_EQ(checkpoint.main_text, "CSEM3 the page as the model reads it");
  ASSERT_TRUE(checkpoint.act_targets);
  EXPECT_FALSE(checkpoint.act_targets->entries.empty());
  // The constants are text lengths: 5 for "owner", 15 for "opened the page", 11 for "clicked @a4"
  // and 28 for the addendum. The objective and the heading above the steps are not part of the
  // sum.
  EXPECT_EQ(checkpoint.total_bytes, 5 + checkpoint.main_text.size() + checkpoint.navigation->size() +
                                        checkpoint.inspection->rendered_text.size() + 15 + 11 + 28);
  // Comparing whole vectors also proves that admission was asked once, with the same estimate the
  // prepared turn carries.
  EXPECT_EQ(setup.policy.admitted_estimates, std::vector<std::uint32_t>{prepared->estimate.count});

  const nlohmann::json body = nlohmann::json::parse(prepared->body);
  std::vector<std::string> texts;
  // Collects the first text of each input item, so the searches below do not depend on the
  // position of a block. at() throws if the body has another shape, which fails the test.
  for (const nlohmann::json& item : body.at("input")) texts.push_back(item.at("content").at(0).at("text"));
  EXPECT_NE(std::ranges::find(texts, "My own steps on this page so far, oldest first (their refs are retired; use "
                                     "only the latest look's refs):\nopened the page\nclicked @a4"),
            texts.end());
  EXPECT_NE(std::ranges::find(texts, "The page is the search form."), texts.end());
  EXPECT_NE(std::ranges::find(texts, *checkpoint.navigation + checkpoint.inspection->rendered_text), texts.end());
}

TEST(CheckpointMessage, EachStepRefusesWithItsFaultPair) {
  // The change is applied to a new setup that would otherwise succeed, so the fault pair, class
  // and then code, belongs to that change alone.
  struct FaultCase {
    std::string name;
    std::function<void(MessageSetup&)> change;
    TurnFault fault;
  };
  // Codes that come from the policy or the ledger are passed through under class 6: a scripted 11
  // becomes {6, 11} and 34 becomes {6, 34}. The length cases fill a field with 43'008 or 4'096
  // characters to push its block over the limit. For the act targets, a set made for a different
  // observation is supplied, where the default leaves the optional empty.
  const std::vector<FaultCase> cases{
      {"navigation refused", [](MessageSetup& s) { s.policy.navigation = std::unexpected(std::uint8_t{11}); }, {6, 11}},
      {"current address not for the model",
       [](MessageSetup& s) {
         s.policy.navigation->value().hops.current_document_url = "https://shop.example/?session_token=x";
       },
       {5, 0}},
      {"navigation block too long",
       [](MessageSetup& s) { s.policy.navigation->value().hops.next_navigation_target = std::string(43'008, 'x'); },
       {5, 2}},
      {"progress of another page state", [](MessageSetup& s) { s.progress->node_total += 1; }, {6, 21}},
      {"progress text too long", [](MessageSetup& s) { s.progress->last_step = std::string(4'096, 'w'); }, {5, 1}},
      {"act targets of another observation",
       [](MessageSetup& s) { s.targets = target_set_for_observation(look_page(ScopeKind::Initial, 3)); }, {5, 6}},
      {"a request the route's form cannot carry",
       [](MessageSetup& s) { s.route = turn_request_fixtures::messages_route(); }, {0, 0}},
      {"calls spent", [](MessageSetup& s) { s.ledger.calls_left = std::unexpected(std::uint8_t{34}); }, {6, 34}},
      {"cost allowance refused", [](MessageSetup& s) { s.ledger.cost_allowance = std::unexpected(std::uint8_t{38}); },
       {6, 38}},
      {"observation binding not bound", [](MessageSetup& s) { s.observation.binding.state = 2; }, {0, 8}},
      {"owner binding not bound", [](MessageSetup& s) { s.owner.state = 1; }, {0, 8}},
      {"route window", [](MessageSetup& s) { s.context.per_call_input_token_limit = 5; }, {0, 6}},
      {"decision admission refused", [](MessageSetup& s) { s.policy.refuse_admission = 4; }, {6, 4}},
  };
  for (const FaultCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSetup setup;
    c.change(setup);
    auto prepared = setup.build();
    // ASSERT, since error() may be read only when no value is held.
    ASSERT_FALSE(prepared);
    EXPECT_EQ(prepared.error(), c.fault);
    // Admission comes after the other checks, so a turn that fails on the way must leave no
    // admitted estimate behind.
    EXPECT_TRUE(setup.policy.admitted_estimates.empty());
  }
  // Without navigation or progress the checkpoint has neither.
  MessageSetup bare;
  // An empty optional inside a successful result means no navigation applies; an unexpected value
  // here would refuse the turn instead.
  bare.policy.navigation = std::optional<NavigationState>{};
  bare.progress.reset();
  bare.history.reset();
  auto prepared = bare.build();
  ASSERT_TRUE(prepared);
  EXPECT_FALSE(prepared->checkpoint.navigation);
  EXPECT_FALSE(prepared->checkpoint.inspection);
}

// A held state equal to the scripted one yields the tab status, here 39. Two completed hops
// against the scripted one yields 0. With nothing held and a status of 38 the result is 38,
// although the scripted check still reports a state.
TEST(CheckpointMessage, TheNavigationStateIsUnchangedOnlyWhenTheCheckGivesItAgain) {
  MessageSetup setup;
  const NavigationState held{.hops = {.completed_hops = 1, .total_hops = 3}};
  EXPECT_EQ(navigation_state_unchanged(held, setup.context, setup.tab, setup.policy), 39);
  NavigationState moved = held;
  moved.hops.completed_hops = 2;
  EXPECT_EQ(navigation_state_unchanged(moved, setup.context, setup.tab, setup.policy), 0);
  setup.policy.tab_status = 38;
  EXPECT_EQ(navigation_state_unchanged(std::nullopt, setup.context, setup.tab, setup.policy), 38);
}

}  // namespace checkpoint_message_test

namespace checkpoint_message_test {

TEST(CheckpointMessage, AFreshLookBecomesTheNextDecisionTurnWithItsFeedback) {
  // The observation the earlier decision was made on, built with 8; the page of the new turn is
  // built with 9, so the look has a later page to move to.
  const SemanticObservation planned = look_page(ScopeKind::Initial, 8);
  // The change may touch the look, the setup or both. No fault means the turn must be prepared.
  struct LookCase {
    std::string name;
    std::function<void(FreshLook&, MessageSetup&)> change;
    std::optional<TurnFault> fault;
  };
  // The changes break one link each between the look and the new turn: its tab, the document its
  // steps were recorded on, or the capture it asked for. The route case sets the mode in the setup
  // and in the look's own settings, so the two still agree and the refusal concerns the route
  // itself.
  const std::vector<LookCase> cases{
      {"as taken", [](FreshLook&, MessageSetup&) {}, std::nullopt},
      {"another tab", [](FreshLook& l, MessageSetup&) { l.page.tab_counter += 1; }, TurnFault{6, 21}},
      {"steps of another document",
       [](FreshLook& l, MessageSetup&) { l.step_history.front().recorded.key.counters[2] += 1; }, TurnFault{6, 21}},
      {"not the capture asked for", [](FreshLook& l, MessageSetup&) { l.scoped_fallback = true; }, TurnFault{6, 21}},
      {"a route that cannot carry a decision",
       [](FreshLook& l, MessageSetup& s) {
         s.route.route_mode = 0;
         l.route_settings.route_mode = 0;
       },
       TurnFault{5, 5}},
  };
  for (const LookCase& c : cases) {
    SCOPED_TRACE(c.name);
    MessageSetup setup;
    setup.page = look_page(ScopeKind::Initial, 9);
    // The constructor took the acknowledgement from the page just replaced, so it has to be
    // derived again from the new one.
    setup.observation.rendered.ack = observation_ack_digest(setup.page);
    DecidedTurn turn = turn_on(planned, BrowserTool::Wait, setup.route);
    turn.inspection = progress_of(planned, 2);
    // Recorded against the state the turn was shown. The history must not be empty, because the
    // case about another document changes its first entry.
    turn.step_history.push_back(StepRecord{.recorded = turn.shown, .text = "waited for the list"});
    FreshLook look = make_fresh_look(std::move(turn), "waited: the page was given a moment.");
    // Applied after the look is made, so the look itself is altered and not the turn it was built
    // from.
    c.change(look, setup);
    const DecisionTurnInputs inputs{.context = setup.context, .tab = setup.tab, .snapshot = setup.page,
                                    .observation = setup.observation, .owner = setup.owner, .route = setup.route,
                                    .objective = "Find the next train to Bergen."};
    auto prepared = prepare_from_fresh_look(std::move(look), planned, inputs, setup.policy, setup.ledger, std::nullopt);
    if (c.fault) {
      ASSERT_FALSE(prepared);
      EXPECT_EQ(prepared.error(), *c.fault);
      // A refused turn has no checkpoint, so the checks below are skipped and the next case runs.
      continue;
    }
    ASSERT_TRUE(prepared) << int(prepared.error().fault_class) << "/" << int(prepared.error().code);
    const InspectionProgress& progress = *prepared->checkpoint.inspection;
    // The earlier progress was made with 2; the new page adds its own capture and brings the list
    // to three.
    EXPECT_EQ(progress.captures.size(), 3u);
    EXPECT_EQ(progress.last_step, "waited: the page was given a moment.");
    EXPECT_NE(progress.rendered_text.find(R"("last_step":"waited: the page was given a moment.")"), std::string::npos);
    // The notes come from the look's step history; the two notes held by the setup must not appear
    // here.
    EXPECT_EQ(prepared->checkpoint.step_history->notes, std::vector<std::string>{"waited for the list"});
  }
  // This look has no scope request, so there is no scoped capture to fall back from and marking it
  // is refused.
  FreshLook scoped = make_fresh_look(turn_on(planned, BrowserTool::Snapshot, full_route()), std::nullopt);
  EXPECT_FALSE(mark_scoped_fallback(std::move(scoped)));
  FreshLook region = make_fresh_look(turn_on(planned, BrowserTool::Snapshot, full_route()), std::nullopt);
  region.scope_request = FollowUpScope{.kind = ScopeKind::Region};
  // The anchor goes with the region scope, and look_scope_request must return the two together.
  region.scope_anchor = 4;
  const FreshLook whole = make_fresh_look(turn_on(planned, BrowserTool::Snapshot, full_route()), std::nullopt);
  // A look without a scope asks for the whole page, which shows as an empty request.
  EXPECT_FALSE(look_scope_request(whole));
  const auto request = look_scope_request(region);
  ASSERT_TRUE(request);
  EXPECT_EQ(request->scope.kind, ScopeKind::Region);
  EXPECT_EQ(request->anchor, 4);
  // Marking consumes the look and returns it with the flag set, so region must not be used after
  // this line.
  auto marked = mark_scoped_fallback(std::move(region));
  ASSERT_TRUE(marked);
  EXPECT_TRUE(marked->scoped_fallback);
  // The fallback is granted once: a look that already carries the flag is refused, which rules out
  // marking the same look over and over.
  EXPECT_FALSE(mark_scoped_fallback(std::move(*marked)));
}

}  // namespace checkpoint_message_test
