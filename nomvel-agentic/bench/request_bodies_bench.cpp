// Writing an agent turn's Responses body, which happens several times per turn (each host note re-writes it): a
// 1 MB and a 3 MB body of 40 input items with the profile-7 tools.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/browser_tools.hpp"
#include "nomvel/agentic/agent_protocol/request_bodies.hpp"

namespace request_bodies_bench {

using namespace nomvel::agentic::agent_protocol;
// The transport's own route type shares the name, and the unity build may bring it into view.
using nomvel::agentic::agent_protocol::ModelRoute;

constexpr std::size_t kItems = 40;

// Observation-like text: lines of node text with quotes to escape and some non-ASCII.
std::string filler(std::size_t bytes) {
  const std::string line = "@a17 r=link name=\"Caf\xc3\xa9 menu\" ops=click,scroll href=https://example.com/menu\n";
  std::string text;
  text.reserve(bytes + line.size());
  while (text.size() < bytes) text += line;
  text.resize(bytes);
  return text;
}

ResponsesToolRequest turn_of_about(std::size_t body_bytes) {
  ModelRoute route;
  route.tool_profile = BrowserToolProfile::AssessedActions;
  route.read_offered = route.fill_form_offered = route.snapshot_offered = route.screenshot_offered =
      route.wait_offered = route.hand_over_offered = route.back_known = route.back_possible = true;
  ResponsesToolRequest request;
  request.settings.model = "gpt-6-luna";
  request.settings.max_output_tokens = 4096;
  request.instructions = "Plan.";
  request.tools = assemble_turn_tools(route, browser_tools_for_profile(route));
  const std::size_t base = serialize_request_body(request).value().size();
  const std::string text = filler((body_bytes - base) / kItems);
  for (std::size_t i = 0; i < kItems; ++i) {
    switch (i % 4) {
      case 0:
        request.input.push_back(user_message(text));
        break;
      case 1:
        request.input.push_back(ReasoningItem{"rs_" + std::to_string(i), std::string(text.size(), 'A')});
        break;
      case 2:
        request.input.push_back(FunctionCallItem{"fc_" + std::to_string(i), "call_" + std::to_string(i), "act", text});
        break;
      default:
        request.input.push_back(FunctionCallTextOutput{"call_" + std::to_string(i - 1), text});
        break;
    }
  }
  return request;
}

void BM_SerializeResponsesBody(benchmark::State& state) {
  const ResponsesToolRequest request = turn_of_about(static_cast<std::size_t>(state.range(0)));
  std::size_t written = 0;
  for (auto _ : state) {
    auto body = serialize_request_body(request);
    written = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  if (written == 0) state.SkipWithError("body refused");
  state.SetLabel(std::to_string(written) + " bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * written));
}
BENCHMARK(BM_SerializeResponsesBody)->Arg(1'000'000)->Arg(3'000'000)->Unit(benchmark::kMillisecond);

}  // namespace request_bodies_bench
