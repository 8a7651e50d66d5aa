// libFuzzer target over the reading of an agent turn's streamed answer, as the turn reads a response body: bit 0 of the
// first byte picks the route's wire family (Responses or Messages) and bit 1 its reply limits (those every route
// carries, or tight ones a short input can pass), the second byte the size of the body chunks the network hands over
// (1 to 256 bytes); the rest is the body, read with the page model's checks for the turn's call. Any body must end in
// an outcome or one fault, never a crash, a sanitizer report or unbounded growth; a fault is sticky (the next chunk and
// the finish give it back), and the body read whole gives the same outcome and text deltas as the body read chunk by
// chunk, or a fault where it faults (the same one unless one of them is a framing fault or a passed bound, which a
// chunk's framing reports before its events).
//
//   cmake -S . -B build/fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_C_COMPILER=clang-19 \
//         -DNOMVEL_FUZZ=ON -DNOMVEL_SANITIZE=ON -DNOMVEL_TESTS=OFF -DNOMVEL_BENCH=OFF
//   cmake --build build/fuzz -j 3 --target fuzz_agentic_turn_stream
//   build/fuzz/nomvel-agentic/fuzz_agentic_turn_stream -max_len=65536 \
//     -dict=nomvel-agentic/fuzz/fuzz_agentic_turn_stream.dict

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/agent_protocol/model_offer.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "page_model_checks.hpp"

namespace {

namespace ap = nomvel::agentic::agent_protocol;

// Small enough for a fuzzed body to reach each bound, with room for two calls.
constexpr ap::TurnStreamLimits kTightLimits{.max_stream_bytes = 3'000,
                                            .max_events = 12,
                                            .max_text_bytes = 16,
                                            .max_argument_bytes = 48,
                                            .max_function_calls = 2};

ap::ModelRoute route_of(ap::WireFamily family, const ap::TurnStreamLimits& limits) {
  auto offer = ap::pricing_schedule_identity(
      family, "gpt-6-luna", {"gpt-6-luna"},
      family == ap::WireFamily::Messages ? ap::ServiceTier::Standard : ap::ServiceTier::Default, 0, "owner",
      {.revision = 1, .minimum_input_tokens = 10, .maximum_input_tokens = 272'000},
      {.input = 2, .cached_input = 1, .cache_write = 3, .output = 5});
  if (!offer) std::abort();
  ap::ModelRoute route;
  route.route_mode = 1;
  route.offer = *offer;
  route.output_token_limit = 1'000;
  route.reply_limits = limits;
  return route;
}

struct Read {
  std::expected<ap::TurnOutcome, ap::StreamFaultValue> outcome = std::unexpected(ap::StreamFaultValue{0});
  std::vector<std::string> deltas;
};

Read read_body(const ap::ModelRoute& route, std::string_view body, std::size_t chunk_bytes) {
  Read read;
  auto reader = ap::open_turn_stream(route, nullptr, nomvel::agentic::fuzzing::page_model_checks());
  if (!reader) std::abort();
  for (std::size_t at = 0; at < body.size(); at += chunk_bytes) {
    auto progress = ap::feed_turn_stream(**reader, body.substr(at, chunk_bytes));
    if (!progress) {
      const auto next = ap::feed_turn_stream(**reader, "data: {}\n\n");
      if (next || next.error() != progress.error()) std::abort();
      read.outcome = ap::finish_turn_stream(std::move(*reader));
      if (read.outcome || read.outcome.error() != progress.error()) std::abort();
      return read;
    }
    for (std::string& delta : progress->deltas) read.deltas.push_back(std::move(delta));
  }
  read.outcome = ap::finish_turn_stream(std::move(*reader));
  return read;
}

// A chunk is framed whole before its events are read, so a framing fault or a passed bound further on in a chunk
// wins over an event fault before it: where the network cut the body may then change which fault is reported.
bool framing_first(const Read& read) {
  const std::uint8_t fault = ap::stream_fault_byte(read.outcome.error());
  return fault == static_cast<std::uint8_t>(ap::StreamFault::Framing) ||
         fault == static_cast<std::uint8_t>(ap::StreamFault::Limit);
}

bool same(const Read& a, const Read& b) {
  if (a.outcome.has_value() != b.outcome.has_value()) return false;
  if (!a.outcome) return a.outcome.error() == b.outcome.error() || framing_first(a) || framing_first(b);
  const ap::TurnOutcome& x = *a.outcome;
  const ap::TurnOutcome& y = *b.outcome;
  return a.deltas == b.deltas && x.kind == y.kind && x.failure == y.failure && x.stop_reason == y.stop_reason &&
         x.usage == y.usage && x.counters == y.counters && x.single_call == y.single_call &&
         x.call.has_value() == y.call.has_value() && (!x.call || x.call->arguments == y.call->arguments) &&
         x.answer_arguments == y.answer_arguments;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  static const ap::ModelRoute kRoutes[] = {route_of(ap::WireFamily::Responses, ap::kTurnStreamLimits),
                                           route_of(ap::WireFamily::Messages, ap::kTurnStreamLimits),
                                           route_of(ap::WireFamily::Responses, kTightLimits),
                                           route_of(ap::WireFamily::Messages, kTightLimits)};
  const ap::ModelRoute& route = kRoutes[data[0] & 3];
  const std::size_t chunk_bytes = std::size_t{data[1]} + 1;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  const Read chunked = read_body(route, body, chunk_bytes);
  if (chunked.outcome) {
    const ap::TurnCounters& counters = chunked.outcome->counters;
    if (counters.stream_bytes != body.size() || counters.text_bytes > route.reply_limits.max_text_bytes ||
        counters.function_calls > route.reply_limits.max_function_calls) {
      std::abort();
    }
  }
  if (body.size() <= route.reply_limits.max_stream_bytes && !same(chunked, read_body(route, body, body.size() + 1))) {
    std::abort();
  }
  return 0;
}
