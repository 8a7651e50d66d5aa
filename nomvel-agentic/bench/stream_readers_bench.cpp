// Reading a lead turn's stream in each wire family: many one-word text deltas, or a few deltas of 32 KiB, as
// framed events (the JSON of each is parsed by the reader's step), then the finish. Events per second and the
// data bytes per second.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"

namespace stream_readers_bench {

using namespace nomvel::agentic::provider_transport;
using json = nlohmann::json;

SseEvent event(std::string name, const json& data) { return {std::move(name), data.dump()}; }

// One turn of `count` deltas, each of `text`, with the events that open and close it in the family's form.
std::vector<SseEvent> turn(WireFamily family, std::size_t count, const std::string& text) {
  std::vector<SseEvent> events;
  events.reserve(count + 4);
  switch (family) {
    case WireFamily::OpenAiResponses: {
      const SseEvent delta =
          event("response.output_text.delta", {{"type", "response.output_text.delta"}, {"delta", text}});
      events.insert(events.end(), count, delta);
      std::string whole;
      for (std::size_t i = 0; i < count; ++i) whole += text;
      const json part = {{"type", "output_text"}, {"text", whole}};
      events.push_back(event(
          "response.output_item.done",
          {{"type", "response.output_item.done"}, {"item", {{"type", "message"}, {"content", json::array({part})}}}}));
      events.push_back(event("response.completed", {{"type", "response.completed"}, {"response", json::object()}}));
      break;
    }
    case WireFamily::AnthropicMessages: {
      events.push_back(event("content_block_start",
                             {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}}}}));
      const SseEvent delta =
          event("content_block_delta",
                {{"type", "content_block_delta"}, {"index", 0}, {"delta", {{"type", "text_delta"}, {"text", text}}}});
      events.insert(events.end(), count, delta);
      events.push_back(event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}));
      events.push_back(event("message_delta", {{"type", "message_delta"}, {"delta", {{"stop_reason", "end_turn"}}}}));
      events.push_back(event("message_stop", {{"type", "message_stop"}}));
      break;
    }
    case WireFamily::Gemini: {
      const json part = {{"text", text}};
      json candidate = {{"content", {{"role", "model"}}}};
      candidate["content"]["parts"] = json::array({part});
      events.insert(events.end(), count, event("", {{"candidates", json::array({candidate})}}));
      candidate["content"]["parts"] = json::array();
      candidate["finishReason"] = "STOP";
      events.push_back(event("", {{"candidates", json::array({candidate})}}));
      break;
    }
    case WireFamily::ChatCompletions: {
      const json choice = {{"index", 0}, {"delta", {{"content", text}}}};
      events.insert(events.end(), count, event("", {{"choices", json::array({choice})}}));
      const json last = {{"index", 0}, {"delta", json::object()}, {"finish_reason", "stop"}};
      events.push_back(event("", {{"choices", json::array({last})}}));
      events.push_back({"", "[DONE]"});
      break;
    }
  }
  return events;
}

// range(0): the family; range(1): the deltas; range(2): the bytes of each delta's text.
void BM_ReadLeadStream(benchmark::State& state) {
  const auto family = static_cast<WireFamily>(state.range(0));
  const auto events = turn(family, static_cast<std::size_t>(state.range(1)),
                           std::string(static_cast<std::size_t>(state.range(2)) - 1, 'w') + " ");
  std::size_t bytes = 0;
  for (const SseEvent& framed : events) bytes += framed.data.size();
  std::vector<LeadStreamDelta> deltas;
  for (auto _ : state) {
    LeadStreamState stream = new_lead_stream_state(family);
    for (const SseEvent& framed : events) {
      // One event per body chunk: its deltas are handed over before the next is read.
      auto read = read_lead_stream_event(stream, framed, deltas);
      if (!read) state.SkipWithError("the stream was refused");
      deltas.clear();
    }
    auto answer = finish_lead_stream(std::move(stream), deltas);
    if (!answer) state.SkipWithError("the stream did not finish");
    benchmark::DoNotOptimize(answer);
    deltas.clear();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(events.size()));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes));
}

void families(benchmark::internal::Benchmark* bench) {
  for (const WireFamily family :
       {WireFamily::OpenAiResponses, WireFamily::AnthropicMessages, WireFamily::Gemini, WireFamily::ChatCompletions}) {
    bench->Args({static_cast<std::int64_t>(family), 200'000, 5});
    bench->Args({static_cast<std::int64_t>(family), 64, 32'768});
  }
  bench->ArgNames({"family", "deltas", "bytes"})->Unit(benchmark::kMillisecond);
}
BENCHMARK(BM_ReadLeadStream)->Apply(families);

}  // namespace stream_readers_bench
