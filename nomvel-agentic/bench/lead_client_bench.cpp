#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/agentic/provider_transport/lead_wire_form.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;

// The pieces a body arrives in from the HTTP client.
constexpr std::size_t kChunk = 16'384;

// One-word deltas in the chat-completions form, as many streams as the event bound allows, up to the largest stream's
// byte count in all; each string is one stream's body.
std::vector<std::string> one_word_streams() {
  const std::string event = R"(data: {"choices":[{"index":0,"delta":{"content":"word "}}]})" "\n\n";
  std::vector<std::string> streams(1);
  std::uint64_t total = 0, in_stream = 0;
  while (total + event.size() <= kMaxSseStreamBytes) {
    if (in_stream == kMaxSseEvents) {
      streams.emplace_back();
      in_stream = 0;
    }
    streams.back() += event;
    total += event.size();
    ++in_stream;
  }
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

// The shared event step behind the framing (end marker, the data's JSON, the chunk's hand-over) with a family form
// that only takes each delta's text, standing in for a family reader.
class DeltaTextForm final : public LeadWireForm {
 public:
  std::expected<nlohmann::json, LeadModelFailure> write_body(const ProviderEndpoint&,
                                                             const LeadRequest&) const override {
    return nlohmann::json::object();
  }
  std::expected<bool, LeadModelFailure> read_event(LeadStreamState& state, std::string_view, const nlohmann::json& data,
                                                   std::vector<LeadStreamDelta>& deltas) const override {
    const auto& content = data["choices"][0]["delta"]["content"];
    if (!content.is_string()) return false;
    const auto& text = content.get_ref<const std::string&>();
    if (auto kept = append_bounded_text(answer_text, text); !kept) return std::unexpected(kept.error());
    deltas.push_back(LeadText{text});
    lead_stream_common(state).stop_reason = LeadStopReason::EndTurn;
    return false;
  }
  std::expected<LeadTurnAnswer, LeadModelFailure> finish(LeadStreamState&& state,
                                                         std::vector<LeadStreamDelta>&) const override {
    LeadTurnAnswer answer;
    answer.items.push_back(LeadText{std::move(answer_text)});
    answer.stop_reason = *lead_stream_common(state).stop_reason;
    answer_text.clear();
    return answer;
  }
  mutable std::string answer_text;
};

void BM_SseAndEventReadingOneWordDeltas48MiB(benchmark::State& state) {
  const auto streams = one_word_streams();
  std::uint64_t bytes = 0, events = 0, delivered = 0;
  for (const auto& body : streams) bytes += body.size();
  const DeltaTextForm form;
  const LeadStreamObserver observer = [&](LeadStreamDelta&&) { ++delivered; };
  std::vector<SseEvent> framed;
  for (auto _ : state) {
    events = 0;
    for (const auto& body : streams) {
      LeadBodyReading reading(form, WireFamily::ChatCompletions);
      events += decode(body, framed, [&](const std::vector<SseEvent>& chunk) {
        benchmark::DoNotOptimize(read_lead_body_chunk(reading, chunk, observer));
      });
      auto answer = finish_lead_body(std::move(reading), {}, observer);
      benchmark::DoNotOptimize(answer);
    }
  }
  benchmark::DoNotOptimize(delivered);
  report(state, bytes, events);
}
BENCHMARK(BM_SseAndEventReadingOneWordDeltas48MiB)->Unit(benchmark::kMillisecond);

}  // namespace
