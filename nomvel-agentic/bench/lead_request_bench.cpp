// Writing a long lead turn with large images, a long conversation of tool calls and provider items in each wire
// family, and searching a provider item for images before a turn is sent: time, and heap allocations (count and
// bytes) per run.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/agentic/provider_transport/provider_items.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace lead_request_bench {

using namespace nomvel::agentic::provider_transport;
using nomvel::platform::allocations_on_this_thread;
using nomvel::platform::bytes_allocated_on_this_thread;

void count_allocations(benchmark::State& state, std::uint64_t before) {
  state.counters["allocations"] =
      static_cast<double>(allocations_on_this_thread() - before) / static_cast<double>(state.iterations());
}

// 200 messages of about 1 KiB of text each, four of the person's holding a 5 MiB image.
LeadRequest long_turn() {
  LeadRequest request;
  request.model = "gpt-bench";
  request.system = {{std::string(4'096, 's'), true}};
  request.max_output_tokens = 8'000;
  std::string image(5 * 1024 * 1024, '\0');
  for (std::size_t i = 0; i < image.size(); ++i) image[i] = static_cast<char>((i * 2'654'435'761u) >> 13);
  for (int i = 0; i < 200; ++i) {
    const std::string text(1'000, static_cast<char>('a' + i % 26));
    if (i % 2 == 1) {
      request.messages.push_back(LeadAssistantMessage{{LeadText{text}}});
      continue;
    }
    LeadUserMessage user{{LeadText{text}}};
    if (i % 50 == 0) user.items.push_back(LeadImage{"image/png", image});
    request.messages.push_back(std::move(user));
  }
  return request;
}

void BM_WriteLongTurnWithImages(benchmark::State& state) {
  const LeadRequest request = long_turn();
  const ProviderEndpoint endpoint = *provider_base_url(ProviderKind::OpenAi);
  std::size_t bytes = 0;
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto body = write_lead_request_body(endpoint, request);
    if (!body) state.SkipWithError("the body was not written");
    bytes = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  count_allocations(state, before);
  state.counters["body_mib"] = static_cast<double>(bytes) / (1024.0 * 1024.0);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(bytes));
}
BENCHMARK(BM_WriteLongTurnWithImages)->Unit(benchmark::kMillisecond);

// The provider item each family keeps from an answer: reasoning, thinking, signed parts, reasoning members.
nlohmann::json provider_value(WireFamily family, int turn) {
  const std::string text = "weighing the next step of turn " + std::to_string(turn);
  switch (family) {
    case WireFamily::OpenAiResponses:
      return {{"type", "reasoning"}, {"id", "rs_" + std::to_string(turn)}, {"encrypted_content", std::string(512, 'e')}};
    case WireFamily::AnthropicMessages:
      return {{"type", "thinking"}, {"thinking", text}, {"signature", std::string(256, 's')}};
    case WireFamily::Gemini:
      return nlohmann::json::array({{{"text", text}, {"thought", true}, {"thoughtSignature", std::string(256, 's')}},
                                    {{"functionCall", {{"name", "read_page"}, {"args", {{"tab", turn}}}}}}});
    case WireFamily::ChatCompletions:
      return {{"reasoning_content", text}, {"reasoning_details", nlohmann::json::array({{{"text", text}}})}};
  }
  return nullptr;
}

// 200 messages: the person's opening text, then rounds of an answer (text, a provider item of the family and one
// tool call) and its tool result, with a 4 KiB system prompt and eight tools.
LeadRequest tool_conversation(ProviderKind kind) {
  LeadRequest request;
  request.model = kind == ProviderKind::Google ? "gemini-bench" : "bench-model";
  request.provider_kind = kind;
  request.wire_family = provider_wire_family(kind);
  request.system = {{std::string(4'096, 's'), true}};
  request.max_output_tokens = 8'000;
  request.effort = ReasoningEffort::Medium;
  for (int i = 0; i < 8; ++i) {
    request.tools.push_back({"tool_" + std::to_string(i), "Does one thing to the page.",
                             {{"type", "object"}, {"properties", {{"tab", {{"type", "integer"}}}}}}, false});
  }
  request.messages.push_back(LeadUserMessage{{LeadText{std::string(1'000, 'q')}}});
  for (int turn = 0; request.messages.size() < 200; ++turn) {
    const std::string call_id = "call_" + std::to_string(turn);
    request.messages.push_back(LeadAssistantMessage{
        {LeadText{std::string(300, 'a')},
         LeadProviderItem{wrap_provider_item(request.wire_family, provider_value(request.wire_family, turn))},
         LeadToolCall{call_id, "tool_" + std::to_string(turn % 8), {{"tab", turn}, {"query", "a few words"}}}}});
    request.messages.push_back(LeadToolResultsMessage{{{call_id, std::string(700, 'r'), turn % 5 == 0}}});
  }
  return request;
}

void BM_WriteToolConversation(benchmark::State& state) {
  const auto kind = static_cast<ProviderKind>(state.range(0));
  const LeadRequest request = tool_conversation(kind);
  const ProviderEndpoint endpoint = *provider_base_url(kind);
  state.SetLabel(std::string(provider_item_family(endpoint.family)));
  std::size_t size = 0;
  const std::uint64_t before = allocations_on_this_thread();
  const std::uint64_t bytes_before = bytes_allocated_on_this_thread();
  for (auto _ : state) {
    auto body = write_lead_request_body(endpoint, request);
    if (!body) state.SkipWithError("the body was not written");
    size = body ? body->size() : 0;
    benchmark::DoNotOptimize(body);
  }
  count_allocations(state, before);
  state.counters["allocated_kib"] = static_cast<double>(bytes_allocated_on_this_thread() - bytes_before) /
                                    static_cast<double>(state.iterations()) / 1024.0;
  state.counters["body_kib"] = static_cast<double>(size) / 1024.0;
  state.counters["bodies"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WriteToolConversation)
    ->Arg(static_cast<int>(ProviderKind::OpenAi))
    ->Arg(static_cast<int>(ProviderKind::Anthropic))
    ->Arg(static_cast<int>(ProviderKind::Google))
    ->Arg(static_cast<int>(ProviderKind::OpenRouter))
    ->Unit(benchmark::kMicrosecond);

// 585 objects of six members each in one array: 4,096 values, none an image, so every value is visited.
nlohmann::json provider_output() {
  nlohmann::json parts = nlohmann::json::array();
  for (int i = 0; i < 585; ++i) {
    parts.push_back({{"type", "reasoning"},
                     {"id", "rs_" + std::to_string(i)},
                     {"text", "thinking about the page"},
                     {"index", i},
                     {"done", true},
                     {"signature", nullptr}});
  }
  return parts;
}

void BM_JsonHasImageOverFullDocument(benchmark::State& state) {
  const nlohmann::json document = provider_output();
  if (json_has_image(document)) state.SkipWithError("the document counted as an image");
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) benchmark::DoNotOptimize(json_has_image(document));
  count_allocations(state, before);
}
BENCHMARK(BM_JsonHasImageOverFullDocument)->Unit(benchmark::kMicrosecond);

}  // namespace lead_request_bench
