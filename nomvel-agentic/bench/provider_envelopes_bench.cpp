// Reading Responses stream envelopes as the turn reader meets them: 100,000 text deltas without escapes (which must
// allocate nothing: names and the piece are views into the event data), the same with escaped pieces (one copy
// each), and every event read twice, its name first and then its envelope, as the stream reader does. Events per
// second and allocations per event.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/stream_envelopes.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace provider_envelopes_bench {

namespace envelopes = nomvel::agentic::agent_protocol::envelopes;
using nomvel::platform::allocations_on_this_thread;

constexpr std::size_t kEvents = 100'000;

std::vector<std::string> deltas(bool escaped) {
  std::vector<std::string> events;
  events.reserve(kEvents);
  const std::string piece = escaped ? R"(a \"quoted\" word\n)" : "a plain word of text ";
  for (std::size_t i = 0; i < kEvents; ++i) {
    events.push_back(R"({"type":"response.output_text.delta","sequence_number":)" + std::to_string(i + 4) +
                     R"(,"item_id":"msg_0123456789abcdef","output_index":1,"content_index":0,"delta":")" + piece +
                     R"(","logprobs":[],"obfuscation":"xYz"})");
  }
  return events;
}

template <bool kTypeFirst>
void read_all(benchmark::State& state, bool escaped) {
  const std::vector<std::string> events = deltas(escaped);
  std::uint64_t allocations = 0;
  for (auto _ : state) {
    const std::uint64_t before = allocations_on_this_thread();
    for (const std::string& data : events) {
      if constexpr (kTypeFirst) {
        auto type = envelopes::read_event_type(data);
        if (!type || type->type != "response.output_text.delta") state.SkipWithError("the name did not read");
        benchmark::DoNotOptimize(type);
      }
      auto envelope = envelopes::read_delta_envelope(data);
      if (!envelope) state.SkipWithError("a delta did not read");
      benchmark::DoNotOptimize(envelope);
    }
    allocations += allocations_on_this_thread() - before;
  }
  const auto read = static_cast<double>(state.iterations()) * static_cast<double>(kEvents);
  state.counters["allocations_per_event"] = static_cast<double>(allocations) / read;
  state.counters["events_per_second"] = benchmark::Counter(read, benchmark::Counter::kIsRate);
}

void BM_DeltaEnvelopes(benchmark::State& state) { read_all<false>(state, false); }
BENCHMARK(BM_DeltaEnvelopes)->Unit(benchmark::kMillisecond);

void BM_DeltaEnvelopesWithEscapes(benchmark::State& state) { read_all<false>(state, true); }
BENCHMARK(BM_DeltaEnvelopesWithEscapes)->Unit(benchmark::kMillisecond);

void BM_EventTypeThenDeltaEnvelope(benchmark::State& state) { read_all<true>(state, false); }
BENCHMARK(BM_EventTypeThenDeltaEnvelope)->Unit(benchmark::kMillisecond);

}  // namespace provider_envelopes_bench
