#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;

// The pieces a body arrives in from the HTTP client.
constexpr std::size_t kChunk = 16'384;

// One-word deltas in the chat-completions form, each stream closed by its finish reason within the event bound, as
// many streams as it takes to reach the largest stream's byte count in all; each string is one stream's body.
std::vector<std::string> one_word_streams() {
  const std::string word = R"(data: {"choices":[{"index":0,"delta":{"content":"word "}}]})" "\n\n";
  const std::string finish = R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
  std::vector<std::string> streams(1);
  std::uint64_t total = 0, in_stream = 0;
  while (total + word.size() + finish.size() <= kMaxSseStreamBytes) {
    if (in_stream + 1 == kMaxSseEvents) {
      streams.back() += finish;
      total += finish.size();
      streams.emplace_back();
      in_stream = 0;
    }
    streams.back() += word;
    total += word.size();
    ++in_stream;
  }
  streams.back() += finish;
  return streams;
}

// Events of 1 MiB of data each.
std::string large_event_stream(int events) {
  std::string body;
  for (int i = 0; i < events; ++i) body += "data: " + std::string((1u << 20) - 8, 'x') + "\n\n";
  return body;
}

template <class OnEvents>
std::uint64_t decode(const std::string& body, std::vector<SseEvent>& events, OnEvents on_events) {
  SseDecoder decoder;
  std::uint64_t count = 0;
  for (std::size_t at = 0; at < body.size(); at += kChunk) {
    events.clear();
    if (!sse_feed(decoder, std::string_view(body).substr(at, kChunk), events)) return 0;
    count += events.size();
    on_events(events);
  }
  events.clear();
  if (!sse_finish(decoder, events)) return 0;
  return count + events.size();
}

void report(benchmark::State& state, std::uint64_t bytes, std::uint64_t events) {
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes) * state.iterations());
  state.counters["events"] =
      benchmark::Counter(static_cast<double>(events) * static_cast<double>(state.iterations()),
                         benchmark::Counter::kIsRate);
}

void BM_SseDecodeOneWordDeltas48MiB(benchmark::State& state) {
  const auto streams = one_word_streams();
  std::uint64_t bytes = 0, events = 0;
  for (const auto& body : streams) bytes += body.size();
  std::vector<SseEvent> framed;
  for (auto _ : state) {
    events = 0;
    for (const auto& body : streams) events += decode(body, framed, [](const std::vector<SseEvent>&) {});
    benchmark::DoNotOptimize(events);
  }
  report(state, bytes, events);
}
BENCHMARK(BM_SseDecodeOneWordDeltas48MiB)->Unit(benchmark::kMillisecond);

void BM_SseDecodeLargeEvents(benchmark::State& state) {
  const std::string body = large_event_stream(static_cast<int>(state.range(0)));
  std::vector<SseEvent> framed;
  std::uint64_t events = 0;
  for (auto _ : state) {
    events = decode(body, framed, [](const std::vector<SseEvent>&) {});
    benchmark::DoNotOptimize(events);
  }
  report(state, body.size(), events);
}
BENCHMARK(BM_SseDecodeLargeEvents)->Arg(4)->Arg(32)->Unit(benchmark::kMillisecond);

// The framing, the shared event step (end marker, the data's JSON, the chunk's hand-over) and the chat-completions
// reader over the same streams, each finished into its answer.
void BM_SseAndEventReadingOneWordDeltas48MiB(benchmark::State& state) {
  const auto streams = one_word_streams();
  std::uint64_t bytes = 0, events = 0, delivered = 0;
  for (const auto& body : streams) bytes += body.size();
  const LeadStreamObserver observer = [&](LeadStreamDelta&&) { ++delivered; };
  std::vector<SseEvent> framed;
  for (auto _ : state) {
    events = 0;
    for (const auto& body : streams) {
      LeadBodyReading reading(WireFamily::ChatCompletions);
      bool read = true;
      events += decode(body, framed, [&](const std::vector<SseEvent>& chunk) {
        read = read && read_lead_body_chunk(reading, chunk, observer).has_value();
      });
      auto answer = finish_lead_body(std::move(reading), {}, observer);
      if (!read || !answer) {
        state.SkipWithError("the chat-completions reader refused a stream");
        return;
      }
      benchmark::DoNotOptimize(answer);
    }
  }
  benchmark::DoNotOptimize(delivered);
  report(state, bytes, events);
}
BENCHMARK(BM_SseAndEventReadingOneWordDeltas48MiB)->Unit(benchmark::kMillisecond);

}  // namespace
