// Preparing one agent turn whose body is about 1 MB and about 3 MB (an earlier step's content holds an image as a
// data address, which a data-address route projects to a small share): the Responses body is built, both budget
// notes parse and rewrite it, the estimate parses it again, and the turn is admitted on its route and in a ledger
// that grants at once. Time, and heap allocations per turn.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/turn_request.hpp"
#include "granting_ledger.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace turn_request_bench {

using namespace nomvel::agentic::agent_protocol;
namespace transport = nomvel::agentic::provider_transport;
using nomvel::platform::allocations_on_this_thread;

using bench_ledgers::GrantingLedger;

// Gives a turn eight finished steps: steps 0 to 6 go into the history and step 7 becomes
// last_step. Only step 0 carries the image, so image_bytes sets the size of the body almost alone.
// The other text is fixed at about 80,000 bytes: 2,000 of objective, 30,000 of observation and
// 6,000 for each of the eight steps.
TurnState turn_with_body_of(std::size_t image_bytes) {
  TurnState state;
  PlanningConversation& conversation = state.conversation;
  conversation.objective = std::make_shared<const std::string>(std::string(2'000, 'o'));
  conversation.observation = std::string(30'000, 'p');
  std::string address = "data:image/png;base64,";
  // The resize counts the 22-byte prefix too, so the address is image_bytes long in all: 1,000,000
  // means 999,978 filler bytes. A size under 22 would cut the prefix itself. The letter A is a
  // valid base64 digit and needs no JSON escape, so the address keeps its length in the body.
  address.resize(image_bytes, 'A');
  for (int i = 0; i < 8; ++i) {
    PlanningStep step;
    step.call.call_id = "call_" + std::to_string(i);
    step.call.tool = BrowserTool::Snapshot;
    step.call.arguments = R"({"scope":{"kind":"initial"}})";
    step.call.output_items = std::vector<ProviderOutputEntry>{
        StoredReasoning{.id = "rs", .encrypted_content = std::string(4'000, 'e')}, StoredFunctionCall{.id = "fc"}};
    if (i == 0) {
      step.call.output_items->push_back(StoredModelContent{.parts = {std::make_shared<const nlohmann::json>(
                                                               nlohmann::json{{"type", "input_image"},
                                                                              {"image_url", address}})}});
    }
    step.output = std::string(2'000, 'r');
    if (i == 7) {
      conversation.last_step = std::move(step);
    } else {
      conversation.steps.push_back(std::move(step));
    }
  }
  return state;
}

// Each iteration builds a fresh turn, because prepare_agent_turn takes it by move and leaves
// nothing to reuse. The building and the freeing happen with the clock stopped.
void BM_PrepareAgentTurn(benchmark::State& state) {
  auto offer = pricing_schedule_identity(nomvel::agentic::agent_protocol::WireFamily::Responses, "gpt-bench", {"gpt-bench"}, ServiceTier::Default, 0,
                                         "owner", {.revision = 1, .minimum_input_tokens = 1,
                                                   .maximum_input_tokens = 272'000},
                                         {.input = 2, .cached_input = 1, .cache_write = 3, .output = 5});
  ModelRoute route = *set_decision_window(*open_model_route(*offer, 4'000, kTurnStreamLimits), 1, 20);
  // Set after the route is opened, so it replaces whatever mode open_model_route gave.
  route.route_mode = kImageDataAddressRoute;
  const AgentContextRecord context{.context_id = 9,
                                   .current_decision_index = 2,
                                   .wrap_up = false,
                                   .native_action_budget = 6,
                                   .per_call_input_token_limit = 272'000,
                                   .per_call_output_token_limit = 8'000};
  const TurnIdentity identity{.run = {.ids = {1, 2, 3}}, .context_id = 9, .grant_id = 4, .decision_index = 1};
  const TextBinding observation{.owner_text = "owner", .count = 9'000};
  // Answers valid for any page record, so the navigation check can't be what refuses the turn and
  // costs next to nothing.
  const NavigationStateCheck unchanged = [](const TurnPageRecord&) { return kNavigationStateValid; };
  GrantingLedger ledger;
  const auto image_bytes = static_cast<std::size_t>(state.range(0));
  std::size_t body_bytes = 0;
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    state.PauseTiming();
    TurnState turn = turn_with_body_of(image_bytes);
    // Read after the turn is built, so the strings of the input are left out of the count. The
    // counter covers this thread only.
    const std::uint64_t before = allocations_on_this_thread();
    state.ResumeTiming();
    auto prepared = prepare_agent_turn(ledger, context, {}, identity, route, observation, std::move(turn), false,
                                       unchanged);
    state.PauseTiming();
    allocations += allocations_on_this_thread() - before;
    if (!prepared) {
      // SkipWithError does not leave the loop body by itself; without the break the next lines
      // would read a body from a refused turn.
      state.SkipWithError("the turn was refused");
      break;
    }
    body_bytes = prepared->body.size();
    // Frees the body of 1 MB or more while the clock is stopped. Left to the end of the scope, its
    // release would fall after ResumeTiming and be timed.
    prepared = {};
    state.ResumeTiming();
  }
  state.counters["body_bytes"] = static_cast<double>(body_bytes);
  state.counters["allocations"] = static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
// The arguments are lengths of the image address, not of the body, which comes out larger by the
// fixed text and the JSON around it.
BENCHMARK(BM_PrepareAgentTurn)->Arg(1'000'000)->Arg(3'000'000)->Unit(benchmark::kMillisecond);

}  // namespace turn_request_bench
