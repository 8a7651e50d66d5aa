// The page runtime's observation reply at its full size (262,144 bytes of 512 nodes) read into a frame, and the
// encoding of the observation command sent before it.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_wire_reader.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace semantic_wire_bench {

using namespace nomvel::agentic::observation;
using nomvel::platform::allocations_on_this_thread;

PageContextIdentity bench_identity() {
  return PageContextIdentity{.key = {},
                             .frame_number = kTopFrameNumber,
                             .second_frame_number = 10,
                             .origin = *nomvel::url::parse("https://shop.example/"),
                             .trust = PageTrust::Same};
}

// 512 nodes of a listing: links with names, texts and addresses, padded with white space to the wire's ceiling.
std::string full_reply() {
  // The values 7 and 8 for "i" and "g" match the invocation and generation of the request in
  // BM_ReadSemanticWireFull; change them together.
  std::string reply = R"({"v":1,"i":7,"g":8,"c":"complete","n":[{"k":1,"r":"document","o":16,"fc":true})";
  // The document has key 1, so the links take i + 1, up to 512, and all hang from position 0. Link
  // 5 has key 6 and lies at y 150, 24 high, leaving a gap of 6 before the next.
  for (int i = 1; i < 512; ++i) {
    reply += R"(,{"k":)" + std::to_string(i + 1) + R"(,"p":0,"r":"link","n":"Trail shoe model )" +
             std::to_string(i) + R"(","t":")" + std::string(200, 'w') + R"(","u":"https://shop.example/p/)" +
             std::to_string(i) + R"(","o":9,"fc":true,"b":{"x":16,"y":)" + std::to_string(i * 30) +
             R"(,"w":300,"h":24}})";
  }
  reply += "]}";
  // White space after the closing brace leaves the JSON value unchanged. The test guards the
  // unsigned subtraction, which would wrap for a longer reply.
  if (reply.size() < kMaxSemanticWireBytes) reply.append(kMaxSemanticWireBytes - reply.size(), ' ');
  return reply;
}

void BM_ReadSemanticWireFull(benchmark::State& state) {
  const std::string reply = full_reply();
  const SemanticWireRequest request{.identity = bench_identity(), .invocation = 7, .generation = 8,
                                    .link_queries = false};
  // Taken once the reply and request exist, so only the loop's allocations count.
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto frame = read_semantic_wire(request, reply);
    if (!frame) state.SkipWithError("the reply was refused");
    benchmark::DoNotOptimize(frame);
  }
  // Divided by passes and then by 512 nodes: 1,024 allocations in one pass would show as 2.
  state.counters["allocations_per_node"] =
      static_cast<double>(allocations_on_this_thread() - before) / static_cast<double>(state.iterations()) / 512.0;
  // The padding counts as bytes read, since the size is that of the whole reply.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadSemanticWireFull);

// Times the encoding alone; nothing is sent. The request, identity and budget are built once and
// reused, and the caps repeat the budget's 512 nodes and 131,072 text bytes.
void BM_EncodeObservationRequest(benchmark::State& state) {
  const PageContextIdentity identity = bench_identity();
  SemanticReadRequest request;
  request.context = identity.key;
  request.caps = ReadCaps{.text_bytes = 131'072, .nodes = 512, .flags = 0};
  const RuntimeReadBudget budget{.nodes = 512, .text_bytes = 131'072, .wire_bytes = 262'144, .visits = 32'768,
                                 .geometry = true, .link_queries = true};
  for (auto _ : state) benchmark::DoNotOptimize(encode_observation_request(request, identity, 7, 8, budget));
}
BENCHMARK(BM_EncodeObservationRequest);

}  // namespace semantic_wire_bench
