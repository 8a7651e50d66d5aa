// Reading one agent turn's Responses stream of about 1 MiB (a text answer of 3,000 deltas of 40 bytes, the text repeated by the done events) through the
// turn stream reader, fed in 1-byte, 1 KiB and 16 KiB chunks, and the server-sent event framing of the same body on
// its own. Bytes and events per second.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/turn_stream.hpp"
#include "nomvel/agentic/provider_transport/sse.hpp"

namespace turn_stream_bench {

using namespace nomvel::agentic::agent_protocol;
namespace pt = nomvel::agentic::provider_transport;

// The two sizes give 120,000 bytes of answer text. Each delta event takes 183 bytes with its
// framing, 549,000 in all, and the three later copies of the text add 360,000, so the body is a
// little over 900,000 bytes.
constexpr std::size_t kDeltas = 3'000;
constexpr std::size_t kDeltaBytes = 40;

// Frames one server-sent event, with the type both on the event line and in the JSON. The members
// come without outer braces and must not be empty, since a comma is written before them. Nothing
// is escaped here, so callers pass valid JSON. The blank line at the end is what closes the event.
std::string event(const std::string& type, const std::string& members) {
  return "event: " + type + "\ndata: {\"type\":\"" + type + "\"," + members + "}\n\n";
}

// Writes the events in the order of a real answer: response, item and part are opened, the deltas
// follow, then text, part, item and response are closed. The ids and indexes agree throughout, and
// the full text in the closing events equals the joined deltas. With 3,000 deltas that makes 3,007
// events.
std::string transcript() {
  const std::string response =
      R"("response":{"id":"resp_1","status":"in_progress","model":"gpt-6-luna","service_tier":"default"})";
  const std::string part = R"("item_id":"msg_1","output_index":0,"content_index":0)";
  const std::string piece(kDeltaBytes, 'w');
  std::string text;
  for (std::size_t i = 0; i < kDeltas; ++i) text += piece;
  // Used twice, in the item's done event and in the output of the completed response, so both
  // carry the identical message.
  const std::string message = R"({"type":"message","id":"msg_1","role":"assistant","status":"completed",)"
                              R"("content":[{"type":"output_text","text":")" + text + R"("}]})";
  std::string body = event("response.created", response);
  body += event("response.output_item.added",
                R"("output_index":0,"item":{"type":"message","id":"msg_1","role":"assistant","status":"in_progress"})");
  body += event("response.content_part.added", part + R"(,"part":{"type":"output_text"})");
  for (std::size_t i = 0; i < kDeltas; ++i) body += event("response.output_text.delta", part + R"(,"delta":")" + piece + "\"");
  body += event("response.output_text.done", part + R"(,"text":")" + text + "\"");
  body += event("response.content_part.done", part + R"(,"part":{"type":"output_text"})");
  body += event("response.output_item.done", R"("output_index":0,"item":)" + message);
  body += event("response.completed", R"("response":{"id":"resp_1","status":"completed","model":"gpt-6-luna",)"
                                      R"("service_tier":"default","output":[)" + message + "]}");
  return body;
}

// Fills the route by hand so that its reply limits leave room for the transcript: 3,007 events
// under 4,096 and 120,000 text bytes under 1,048,576. The event limit is the nearest one: with the
// seven other events, a kDeltas above 4,089 would go past it.
ModelRoute bench_route() {
  // Spelled in full: batched with the transport's benchmarks, the short name meets the transport's own.
  constexpr auto kResponses = nomvel::agentic::agent_protocol::WireFamily::Responses;
  auto offer = pricing_schedule_identity(kResponses, "gpt-6-luna", {"gpt-6-luna"}, ServiceTier::Default, 0,
                                         "owner", {.revision = 1, .minimum_input_tokens = 1, .maximum_input_tokens = 1000},
                                         {.input = 1, .cached_input = 1, .cache_write = 1, .output = 1});
  ModelRoute route;
  route.route_mode = 1;
  route.offer = *offer;
  route.reply_limits = {.max_stream_bytes = 2'097'152,
                        .max_events = 4'096,
                        .max_text_bytes = 1'048'576,
                        .max_argument_bytes = 16'384,
                        .max_function_calls = 1};
  return route;
}

// One iteration reads the whole transcript through a reader of its own, since finishing takes the
// reader by move. The body and the route are built once, outside the timing.
void BM_ReadResponsesTurn(benchmark::State& state) {
  const std::string body = transcript();
  const ModelRoute route = bench_route();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::uint64_t events = 0;
  for (auto _ : state) {
    auto reader = open_turn_stream(route, nullptr, {});
    // The last chunk may be short: substr cuts it at the end of the body, and the loop condition
    // keeps the start inside it. A chunk of 1 makes one call per byte.
    for (std::size_t at = 0; at < body.size(); at += chunk) {
      auto progress = feed_turn_stream(**reader, std::string_view(body).substr(at, chunk));
      benchmark::DoNotOptimize(progress);
    }
    auto outcome = finish_turn_stream(std::move(*reader));
    if (!outcome) state.SkipWithError("the transcript did not read");
    events += outcome ? outcome->counters.events : 0;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // The rate counter divides by the elapsed time, so events must be the sum over the iterations
  // and not the count of one transcript.
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ReadResponsesTurn)->Arg(1)->Arg(1'024)->Arg(16'384);

// Uses the 16,384-byte chunk of the largest reader run and the same two limits as bench_route, so
// its figures can be set beside that run.
void BM_FrameResponsesTurn(benchmark::State& state) {
  const std::string body = transcript();
  std::vector<pt::SseEvent> framed;
  std::uint64_t events = 0;
  for (auto _ : state) {
    auto decoder = pt::new_sse_decoder(4'096, 2'097'152);
    for (std::size_t at = 0; at < body.size(); at += 16'384) {
      // Keeps the vector's capacity but drops the previous chunk's events, so it does not grow
      // with the transcript. That is why the total is taken from the decoder's own count below.
      framed.clear();
      if (!pt::feed_sse_bytes(*decoder, std::string_view(body).substr(at, 16'384), framed)) {
        state.SkipWithError("the transcript did not frame");
      }
    }
    if (!pt::finish_sse_decoder(*decoder, framed)) state.SkipWithError("the transcript did not end");
    events += decoder->events;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  state.counters["events/s"] = benchmark::Counter(static_cast<double>(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_FrameResponsesTurn);

}  // namespace turn_stream_bench
