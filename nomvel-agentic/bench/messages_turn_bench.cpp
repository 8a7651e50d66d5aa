// Reading a Messages turn stream of about 1 MiB (a text block of 2,500 deltas of 400 bytes) through the turn stream
// reader in 16 KiB chunks, and reading a 3 MB Responses-form turn body holding one 1 MB image back into the
// provider-neutral chat request. Bytes per second.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "nomvel/agentic/agent_protocol/turn_conversion.hpp"
#include "nomvel/agentic/agent_protocol/turn_stream.hpp"

namespace messages_turn_bench {

using namespace nomvel::agentic::agent_protocol;

constexpr std::size_t kMessagesDeltas = 2'500;
constexpr std::size_t kMessagesDeltaBytes = 400;

std::string messages_event(const std::string& type, const std::string& members) {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"" + (members.empty() ? "" : "," + members) + "}\n\n";
}

std::string messages_transcript() {
  const std::string piece(kMessagesDeltaBytes, 'w');
  std::string body = messages_event(
      "message_start", R"("message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-luna-5",)"
                       R"("content":[],"usage":{"input_tokens":10,"output_tokens":1,"cache_creation_input_tokens":0,)"
                       R"("cache_read_input_tokens":0,"service_tier":"standard","inference_geo":"global"}})");
  body += messages_event("content_block_start", R"("index":0,"content_block":{"type":"text","text":""})");
  for (std::size_t i = 0; i < kMessagesDeltas; ++i) {
    body += messages_event("content_block_delta", R"("index":0,"delta":{"type":"text_delta","text":")" + piece + "\"}");
  }
  body += messages_event("content_block_stop", R"("index":0)");
  body += messages_event("message_delta", R"("delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":900})");
  body += messages_event("message_stop", "");
  return body;
}

ModelRoute messages_bench_route() {
  // Spelled in full: batched with the transport's benchmarks, the short name meets the transport's own.
  constexpr auto kMessages = nomvel::agentic::agent_protocol::WireFamily::Messages;
  auto offer = pricing_schedule_identity(kMessages, "claude-luna-5", {"claude-luna-5"},
                                         ServiceTier::Standard, 0, "owner",
                                         {.revision = 1, .minimum_input_tokens = 1, .maximum_input_tokens = 1000},
                                         {.input = 1, .cached_input = 1, .cache_write = 1, .output = 1});
  ModelRoute route;
  route.route_mode = 1;
  route.offer = *offer;
  route.output_token_limit = 4'096;
  route.reply_limits = {.max_stream_bytes = 2'097'152,
                        .max_events = 4'096,
                        .max_text_bytes = 1'048'576,
                        .max_argument_bytes = 16'384,
                        .max_function_calls = 1};
  return route;
}

void BM_ReadMessagesTurn(benchmark::State& state) {
  const std::string body = messages_transcript();
  const ModelRoute route = messages_bench_route();
  for (auto _ : state) {
    auto reader = open_turn_stream(route, nullptr, {});
    for (std::size_t at = 0; at < body.size(); at += 16'384) {
      auto progress = feed_turn_stream(**reader, std::string_view(body).substr(at, 16'384));
      benchmark::DoNotOptimize(progress);
    }
    auto outcome = finish_turn_stream(std::move(*reader));
    if (!outcome) state.SkipWithError("the transcript did not read");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ReadMessagesTurn);

// 1 MB of image bytes as base64, beside about 1.6 MB of conversation text.
std::string conversion_body() {
  const std::string image_base64((1'000'002 / 3) * 4, 'A');
  nlohmann::json input = nlohmann::json::array();
  for (int i = 0; i < 40; ++i) {
    input.push_back({{"role", "user"},
                     {"content", nlohmann::json::array({{{"type", "input_text"}, {"text", std::string(40'000, 't')}}})}});
  }
  input.push_back({{"role", "user"},
                   {"content", nlohmann::json::array({{{"type", "input_image"},
                                                       {"image_url", "data:image/png;base64," + image_base64}}})}});
  nlohmann::json tools = nlohmann::json::array(
      {{{"name", "act"}, {"description", "d"}, {"parameters", {{"type", "object"}}}, {"strict", true}}});
  return nlohmann::json{{"instructions", "Be careful."}, {"input", std::move(input)}, {"tools", std::move(tools)},
                        {"tool_choice", "required"}}
      .dump();
}

void BM_ConvertTurnRequest(benchmark::State& state) {
  const std::string body = conversion_body();
  const ModelRoute route = messages_bench_route();
  for (auto _ : state) {
    auto converted = convert_turn_request(route, {"claude-luna-5", 0}, true, body);
    if (!converted) state.SkipWithError("the body did not convert");
    benchmark::DoNotOptimize(converted);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_ConvertTurnRequest)->Unit(benchmark::kMillisecond);

}  // namespace messages_turn_bench
