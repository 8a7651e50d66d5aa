// The answers between two turns on a 512-node one-frame page: the fresh-look gate with a refusal text (the
// acknowledgement digest dominates), a whole decision turn with 8 looks and 12 retained passages, a checkpoint near
// its 262,144-byte bound, a conversation filled to 64 looks with retirement, and a look refusal listing a page of
// 200 fields.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "granting_ledger.hpp"
#include "nomvel/agentic/agent_protocol/checkpoint_message.hpp"
#include "nomvel/agentic/agent_protocol/inspection_progress.hpp"
#include "nomvel/agentic/agent_protocol/step_feedback.hpp"
#include "nomvel/agentic/agent_protocol/tool_results.hpp"
#include "nomvel/agentic/agent_protocol/turn_continuation.hpp"

namespace fresh_looks_bench {

using namespace nomvel::agentic::agent_protocol;
// Declared here: benches batched before this one bring the transport's namespace, which has a WireFamily too.
using nomvel::agentic::agent_protocol::WireFamily;
namespace obs = nomvel::agentic::observation;
namespace provider_transport = nomvel::agentic::provider_transport;

// One frame of `count` nodes under a document; every `field_every`-th a public text field, the rest paragraphs.
obs::SemanticObservation bench_page(std::size_t count, obs::ScopeKind scope = obs::ScopeKind::Region,
                                    std::size_t field_every = 4) {
  obs::SemanticObservation page;
  page.header.scope = scope;
  // Set before the frame copies the key. The progress and the tab take it from the header too, so
  // page, frame, tab and progress all name the same document.
  page.header.context.ids[0][0] = 1;
  obs::SemanticFrame frame{.identity = {.key = page.header.context, .frame_number = 1,
                                        .origin = *nomvel::url::parse("https://shop.example/")}};
  // The same generation that bench_progress gives its captures.
  frame.generation = 8;
  for (std::size_t i = 0; i < count; ++i) {
    obs::SemanticNode node;
    node.ref = static_cast<std::uint16_t>(i + 1);
    node.runtime_key = 100 + i;
    // Tested first because 0 is a multiple of any step and the root would otherwise become a text
    // field.
    if (i == 0) {
      node.role = obs::SemanticRole::Document;
    } else if (i % field_every == 0) {
      node.role = obs::SemanticRole::Textbox;
      node.parent = 0;
      node.name = "Field " + std::to_string(i);
      node.operations = obs::kOpFill;
      // Every second field has a value. With 512 nodes and a step of 4 that is 63 of 127 fields.
      if (i % (2 * field_every) == 0) node.value = std::string(40, 'v');
    } else {
      node.role = obs::SemanticRole::Paragraph;
      node.parent = 0;
      node.text = std::string(60, 't');
    }
    // Table entry i leads to position i, the node whose ref is i + 1.
    page.snapshot.ref_table.push_back({.frame_position = 0, .node_position = static_cast<std::uint16_t>(i)});
    frame.nodes.push_back(std::move(node));
  }
  page.snapshot.frames.push_back(std::move(frame));
  page.node_count = static_cast<std::uint16_t>(count);
  return page;
}

// Returns null when the offer is not accepted, instead of dereferencing the error.
std::shared_ptr<const ModelOffer> bench_offer() {
  auto offer = pricing_schedule_identity(WireFamily::Responses, "gpt-6-luna", {"gpt-6-luna"}, ServiceTier::Default, 0,
                                         "owner", {.revision = 1, .minimum_input_tokens = 10,
                                                   .maximum_input_tokens = 272'000},
                                         {.input = 2, .cached_input = 1, .cache_write = 3, .output = 5});
  return offer ? *offer : nullptr;
}

// Falls back to a default route when opening fails, so callers always get a value.
ModelRoute bench_route() {
  auto route = open_model_route(bench_offer(), 1000, kTurnStreamLimits);
  return route ? *route : ModelRoute{};
}

// Ties the progress to the page by its document key and node count, then records the given number
// of identical looks.
InspectionProgress bench_progress(const obs::SemanticObservation& page, std::size_t looks) {
  InspectionProgress progress{.document = page.header.context, .node_total = page.node_count};
  for (std::size_t i = 0; i < looks; ++i) {
    // Anchor 100 is the runtime key of the page's root node, which is 100 + 0.
    progress.captures.push_back({.scope = CaptureScope::TextSearch, .generation = 8, .anchor = 100,
                                 .query = "opening hours", .nodes = 12, .matched_sources = 3});
  }
  return progress;
}

void BM_FreshLookGateAndRefusalTextOn512Nodes(benchmark::State& state) {
  const obs::SemanticObservation page = bench_page(512);
  const ModelRoute route = bench_route();
  // The digest of the very page passed on below, so what the turn was shown and the current page
  // agree. It is computed once, outside the timing.
  const obs::ObservationAck shown = obs::observation_ack_digest(page);
  for (auto _ : state) {
    // refusal_feedback consumes the turn, so a new one is made in each pass and its construction
    // is part of the measured time.
    DecidedTurn turn{.tool = static_cast<std::uint8_t>(BrowserTool::Act), .route = route, .shown = shown, .look = true};
    turn.refusal = TurnRefusal{.code = 21, .refused_before = true};
    benchmark::DoNotOptimize(refusal_feedback(std::move(turn), page, route));
  }
}
BENCHMARK(BM_FreshLookGateAndRefusalTextOn512Nodes)->Unit(benchmark::kNanosecond);

// Gives fixed answers and looks at none of its arguments, so the policy adds next to nothing to
// the time. It admits the decision turn, which leaves the refusal to the ledger.
class BenchPolicy final : public DecisionTurnPolicy {
 public:
  std::expected<std::optional<NavigationState>, std::uint8_t> check_navigation_request(
      const AgentContextRecord&, const TurnPageRecord&, const obs::PageContextKey&) const override {
    // A navigation in progress, with one hop of three completed, rather than an empty state.
    return std::optional<NavigationState>(NavigationState{.hops = {.completed_hops = 1, .total_hops = 3}});
  }
  std::uint8_t tab_navigation_status(const AgentContextRecord&, const TurnPageRecord&) const override { return 39; }
  std::expected<DecisionAdmission, std::uint8_t> admit_decision_turn(const AgentContextRecord&, const TurnPageRecord&,
                                                                     const obs::SemanticObservation&,
                                                                     const BoundObservation&, std::uint32_t) override {
    return DecisionAdmission{};
  }
};

// Refuses every turn: the messages are measured up to the admission.
class BenchLedger final : public bench_ledgers::GrantingLedger {
 public:
  std::expected<ContextTurnAdmission, std::uint8_t> admit_context_turn(const AgentContextRecord&,
                                                                       const provider_transport::ContextTurnRequest&,
                                                                       GrantReference, const TextBinding&,
                                                                       std::uint32_t) override {
    return std::unexpected(std::uint8_t{2});
  }
};

void BM_CheckpointMessageWith8LooksAnd12Passages(benchmark::State& state) {
  const obs::SemanticObservation page = bench_page(512);
  const ModelRoute route = bench_route();
  const AgentContextRecord context{.context_id = 9, .current_decision_index = 2, .native_action_budget = 5,
                                   .per_call_input_token_limit = 200'000, .per_call_output_token_limit = 4'000};
  const TurnPageRecord tab{.document = page.header.context};
  BoundObservation observation;
  // The text is 24,000 characters and the count bound below is 6,000, a quarter of it. Both are
  // set by hand, so a change to one needs the other changed with it.
  observation.rendered.text = std::string(24'000, 'o');
  observation.binding = TextBinding{.owner_text = "owner", .count = 6'000};
  const TextBinding owner{.owner_text = "owner", .count = 10};
  InspectionProgress progress = bench_progress(page, 8);
  // Each of the three calls brings a 16-node page of a document, three fields and 12 paragraphs,
  // under the TextSearch scope instead of the default Region.
  for (int look = 0; look < 3; ++look) retain_passages(progress, bench_page(16, obs::ScopeKind::TextSearch));
  BenchPolicy policy;
  BenchLedger ledger;
  // The page, tab and progress given to the builder share one document key, so they describe a
  // single page.
  const DecisionTurnInputs inputs{.context = context, .tab = tab, .snapshot = page, .observation = observation,
                                  .owner = owner, .route = route, .objective = "Find the opening hours."};
  for (auto _ : state) {
    benchmark::DoNotOptimize(build_checkpoint_message(inputs, policy, ledger, progress,
                                                      PlanningStepHistory{.notes = {"opened", "clicked @a4"}, .addendum = ""},
                                                      std::nullopt));
  }
}
BENCHMARK(BM_CheckpointMessageWith8LooksAnd12Passages)->Unit(benchmark::kMicrosecond);

void BM_MakeCheckpointNearItsBound(benchmark::State& state) {
  const std::string main(32'768, 'm');
  const std::string navigation(43'008, 'n');
  // Brings the sum close to the bound: 8,192 + 32,768 + 43,008 + 4,096 + 170,000 = 258,064
  // characters, 4,080 below 262,144 before any framing. Raising one of the sizes can push the
  // checkpoint past it.
  const PlanningStepHistory history{.notes = {std::string(170'000, 's')}, .addendum = ""};
  for (auto _ : state) {
    // The owner text and the progress are built anew in each pass, so their allocation is measured
    // as well.
    benchmark::DoNotOptimize(make_checkpoint(std::string(8'192, 'o'), main, navigation, InspectionProgress{
                                                 .rendered_text = std::string(4'096, 'r')}, history));
  }
}
BENCHMARK(BM_MakeCheckpointNearItsBound)->Unit(benchmark::kMicrosecond);

void BM_AppendLooksTo64WithRetirement(benchmark::State& state) {
  for (auto _ : state) {
    // Built inside the timed loop because the looks consume it; each pass has to start again from
    // a checkpoint without looks.
    auto checkpoint = make_checkpoint("owner", std::string(20'000, 'm'), std::nullopt, std::nullopt, std::nullopt);
    // Stops at the first append that fails, so a failed checkpoint is never dereferenced.
    for (int look = 0; look < 64 && checkpoint; ++look) {
      // The checkpoint is moved in and replaced by the result, so the chain has one owner at a
      // time. Call ids run from call_0 to call_63 and do not repeat within a pass. The outputs
      // alone come to 64 × 3,000 = 192,000 characters.
      checkpoint = append_look(std::move(*checkpoint),
                               PlanningStep{.call = {.call_id = "call_" + std::to_string(look),
                                                     .arguments = "{}",
                                                     .output_items = std::nullopt},
                                            .output = std::string(3'000, 'r')});
    }
    benchmark::DoNotOptimize(checkpoint);
  }
}
BENCHMARK(BM_AppendLooksTo64WithRetirement)->Unit(benchmark::kMicrosecond);

void BM_LookRefusalListingA200FieldPage(benchmark::State& state) {
  // With a step of 2 the fields fall on positions 2, 4, up to 400, which makes 200. The odd count
  // of 401 is needed for the last one, as position 0 is the document.
  const obs::SemanticObservation page = bench_page(401, obs::ScopeKind::Region, 2);
  const ModelRoute route = bench_route();
  BoundObservation observation;
  observation.rendered.text = std::string(20'000, 'o');
  observation.binding = TextBinding{.owner_text = "owner", .count = 5'000};
  const obs::ObservationAck shown = obs::observation_ack_digest(page);
  for (auto _ : state) {
    // Both the turn and the pending call name the Snapshot tool, so the refusal answers the call
    // that was made. The turn is moved from, so each pass builds its own.
    DecidedTurn turn{.tool = static_cast<std::uint8_t>(BrowserTool::Snapshot), .route = route, .shown = shown};
    benchmark::DoNotOptimize(look_refusal_result(
        std::move(turn),
        ToolResultInputs{.snapshot = page, .observation = observation, .route = route,
                         .call = PendingCall{.call_id = "call_1", .tool = BrowserTool::Snapshot, .arguments = "{}",
                                             .output_items = std::nullopt},
                         .navigation = std::nullopt},
        LookRefusalReason::NoProgress));
  }
}
BENCHMARK(BM_LookRefusalListingA200FieldPage)->Unit(benchmark::kMicrosecond);

}  // namespace fresh_looks_bench
