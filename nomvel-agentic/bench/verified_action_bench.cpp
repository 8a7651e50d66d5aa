// The continuation after a verified click with a 32,768-byte fresh observation and an action progress that already
// holds twelve result lines: the result document is written (the observation copied into it once), the progress
// assessed, the conversation restarted and the next planning body built and admitted in a ledger that grants at once.
#include <benchmark/benchmark.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "granting_ledger.hpp"
#include "nomvel/agentic/agent_protocol/verified_action.hpp"
#include "nomvel/url/url.hpp"

namespace verified_action_bench {

using namespace nomvel::agentic::agent_protocol;
// Declared here: benches batched before this one bring the transport's namespace, which has a WireFamily too.
using nomvel::agentic::agent_protocol::WireFamily;
namespace obs = nomvel::agentic::observation;

// Gives the same answers for any step state: a verified action is awaited and no pending condition
// needs a wait. The phase checks therefore add almost nothing to the measured time.
class AwaitingPhases final : public StepPhaseChecks {
 public:
  bool awaits_verified_action(const AgentStepState&) const override { return true; }
  bool pending_condition_needs_wait(const AgentStepState&) const override { return false; }
};
// Answers with constants and never looks at the observation, so no search of the page is timed.
// The empty list means there are no suggestions to choose from.
class QuietPage final : public VerifiedPageFacts {
 public:
  std::optional<std::string> focused_fill_target_ref(const obs::SemanticObservation&) const override {
    return "@a2";
  }
  std::vector<std::string> suggestion_choice_refs(const obs::SemanticObservation&) const override { return {}; }
};

// Makes a page of one frame with a single document node. Pages of different generations share the
// document key and differ in generation and invocation: 8 gives invocation 108 and 9 gives 109.
// The frame repeats the header's key, invocation and generation, so the two levels agree.
std::shared_ptr<const obs::SemanticObservation> bench_page(std::uint64_t generation) {
  auto page = std::make_shared<obs::SemanticObservation>();
  page->header.context.ids[0][0] = 1;
  page->header.invocation = 100 + generation;
  page->header.generation = generation;
  obs::SemanticFrame frame{.identity = {.key = page->header.context,
                                        .frame_number = obs::kTopFrameNumber,
                                        .origin = *nomvel::url::parse("https://trips.example/")}};
  frame.invocation = page->header.invocation;
  frame.generation = generation;
  frame.nodes.push_back(obs::SemanticNode{.name = std::string("Trips"), .runtime_key = 1, .ref = 1,
                                          .role = obs::SemanticRole::Document});
  page->snapshot.frames.push_back(std::move(frame));
  return page;
}

ModelRoute bench_route() {
  auto offer = pricing_schedule_identity(WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"}, ServiceTier::Default,
                                         0, "owner", {.revision = 1, .minimum_input_tokens = 10,
                                                      .maximum_input_tokens = 272'000},
                                         {.input = 2, .cached_input = 1, .cache_write = 3, .output = 5});
  return *open_model_route(*offer, 1'000, kTurnStreamLimits);
}

// Plays one continuation per iteration. The step, decision, record, action and observation are
// handed over by move, so they are built anew each time with the clock stopped; the pages, route,
// context and ledger are shared by all iterations.
void BM_ContinueAfterVerifiedAction(benchmark::State& state) {
  // The page the click was decided on and the page seen after it: the same document, one
  // generation apart.
  const auto issued = bench_page(8);
  const auto fresh = bench_page(9);
  const ModelRoute route = bench_route();
  const AgentContextRecord context{.context_id = 9, .current_decision_index = 3, .native_action_budget = std::nullopt,
                                   .per_call_input_token_limit = 200'000, .per_call_output_token_limit = 8'000};
  const NavigationStateCheck unchanged = [](const TurnPageRecord&) { return kNavigationStateValid; };
  const AwaitingPhases phases;
  const QuietPage page;
  bench_ledgers::GrantingLedger ledger;
  // Taken from the fresh page and stored in both the step and the action, so the two recorded
  // identities are equal.
  const StepPageIdentity seen = *snapshot_page_identity(*fresh);
  std::size_t body_bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    AgentStepState step;
    // The pending call names the same tool and the same arguments as the decision below, so both
    // describe one act call.
    step.pending = PendingCall{.call_id = "call_act", .tool = BrowserTool::Act, .arguments = R"({"actions":[]})",
                               .output_items = std::vector<ProviderOutputEntry>{
                                   StoredReasoning{.id = "rs", .encrypted_content = "enc"},
                                   StoredFunctionCall{.id = "fc"}}};
    step.conversation.objective = std::make_shared<const std::string>(std::string(2'000, 'g'));
    step.route = route;
    step.last_decision = 4;
    step.recorded = seen;
    // The digest of the issued page is also the outcome's issued digest below; the two have to
    // name the same observation for the action to belong to this decision.
    DecidedTurn decision{.tool = static_cast<std::uint8_t>(BrowserTool::Act),
                         .shown = obs::observation_ack_digest(*issued),
                         .arguments = R"({"actions":[]})"};
    decision.step.sequence = 5;
    decision.page.document = fresh->header.context;
    // Progress carried over from before this click: it has the fresh page's document, its last
    // generation, 7, is older than the fresh 9, and its count of 12 matches the twelve lines added
    // next. Those lines hold 3,600 bytes.
    ActionProgressLedger earlier{.document = fresh->header.context, .verified_count = 12, .last_fresh_generation = 7};
    for (int i = 0; i < 12; ++i) earlier.result_lines.push_back(std::string(300, 'r'));
    decision.action_progress = std::move(earlier);
    VerifiedAction action{.outcome = {.issued = obs::observation_ack_digest(*issued),
                                      .fresh = obs::observation_ack_digest(*fresh),
                                      .fresh_observation = fresh,
                                      .step_sequence = 1,
                                      .operation = ActOperation::Click},
                          .recorded = seen,
                          .capture = 50};
    RenderedObservation observation;
    // Acknowledges the fresh page, as the outcome does. The text is plain filler of the wanted
    // size and is not rendered from that page's one node.
    observation.ack = obs::observation_ack_digest(*fresh);
    observation.text = std::string(32'768, 'o');
    const TurnPreparation preparation{.ledger = ledger, .context = context, .grant = {},
                                      .navigation_state_unchanged = unchanged};
    // The run is taken from the ledger, so the record and the ledger that admits the next turn
    // name the same run.
    DecisionRecord record{.identity = {.run = ledger.run_identity(), .context_id = 9, .grant_id = 1,
                                       .decision_index = 2}};
    state.ResumeTiming();
    // The route goes in as a copy or a reference and stays usable for the next iteration, unlike
    // the moved arguments around it.
    auto prepared = continue_after_verified_action(preparation, {.phases = phases, .page = page},
                                                   std::move(decision), std::move(record), std::move(action),
                                                   std::move(observation), route, std::move(step), std::nullopt);
    state.PauseTiming();
    if (!prepared) {
      state.SkipWithError("the continuation was refused");
      break;
    }
    body_bytes = prepared->body.size();
    // Releases the prepared turn, with its copy of the observation, before the clock starts again.
    prepared = {};
    state.ResumeTiming();
  }
  // The size from the last iteration stands for them all, since each one starts from equal inputs.
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
}
BENCHMARK(BM_ContinueAfterVerifiedAction)->Unit(benchmark::kMicrosecond);

}  // namespace verified_action_bench
