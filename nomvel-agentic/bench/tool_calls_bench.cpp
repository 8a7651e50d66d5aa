// Decoding a page model's tool call and the progress digests of a proposal: an act call of eight fill actions, the
// longest act text that decodes (32,768 bytes), the structure scan of a 32,768-byte argument text, and both digests
// of a one-click proposal on a page of 512 nodes.
// The page model's own checks and frame digests stand in as constant answers, so only this side's work is timed;
// the text_search query check, which the decoding asks of every scope, is timed on its own.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/agent_protocol/progress_identity.hpp"
#include "nomvel/agentic/agent_protocol/tool_calls.hpp"
#include "nomvel/agentic/observation/semantic_locate.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace tool_calls_bench {

using namespace nomvel::agentic;
using namespace nomvel::agentic::agent_protocol;

CallChecks admitting_checks() {
  return CallChecks{.model_safe_text = [](std::string_view text) { return text.size() <= 4096; },
                    .action_admitted = [](const wires::ActionWire&) { return true; },
                    .semantic_query = [](std::string_view text) { return !text.empty(); },
                    .text_search_query = [](std::string_view text) { return !text.empty(); }};
}

void BM_DecodeEightActionAct(benchmark::State& state) {
  std::string arguments = R"({"actions":[)";
  for (int i = 1; i <= 8; ++i) {
    if (i > 1) arguments += ',';
    arguments += R"({"kind":"fill","target":"@a)" + std::to_string(i) +
                 R"(","value":"some text","effect":"local_write","wait":{"kind":"immediate"},)"
                 R"("verification":{"kind":"target_value_matches_input"},"settle_millis":500})";
  }
  arguments += "]}";
  const CallChecks checks = admitting_checks();
  for (auto _ : state) {
    auto call = decode_tool_call("act", arguments, checks);
    benchmark::DoNotOptimize(call);
  }
}
BENCHMARK(BM_DecodeEightActionAct)->Unit(benchmark::kMicrosecond);

// The longest act text the decoding reads, 32,768 bytes: four fills of 4,096 bytes each (the batch's 16,384 bytes of
// fill text), their values written with as many escaped quotes as fill the rest, so that every byte is read and
// decoded rather than skipped as padding.
void BM_DecodeLongestActArguments(benchmark::State& state) {
  const auto text_of = [](const std::vector<std::size_t>& escapes) {
    std::string arguments = R"({"actions":[)";
    for (std::size_t i = 0; i < escapes.size(); ++i) {
      if (i > 0) arguments += ',';
      std::string value;
      for (std::size_t c = 0; c < 4'096; ++c) value += c < escapes[i] ? "\\\"" : "a";
      arguments += R"({"kind":"fill","target":"@a)" + std::to_string(i + 1) + R"(","value":")" + value +
                   R"(","effect":"local_write","wait":{"kind":"immediate"},)"
                   R"("verification":{"kind":"target_value_matches_input"},"settle_millis":500})";
    }
    return arguments + "]}";
  };
  const std::size_t plain = text_of({0, 0, 0, 0}).size();
  const std::size_t extra = kMaxToolArgumentBytes - plain;
  std::vector<std::size_t> escapes(4, extra / 4);
  escapes[0] += extra % 4;
  const std::string arguments = text_of(escapes);
  const CallChecks checks = admitting_checks();
  if (arguments.size() != kMaxToolArgumentBytes || !decode_tool_call("act", arguments, checks)) {
    state.SkipWithError("the text is not a 32,768-byte act call that decodes");
    return;
  }
  for (auto _ : state) {
    auto call = decode_tool_call("act", arguments, checks);
    benchmark::DoNotOptimize(call);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * arguments.size()));
}
BENCHMARK(BM_DecodeLongestActArguments)->Unit(benchmark::kMicrosecond);

void BM_ScanLongestArguments(benchmark::State& state) {
  const std::string field = R"({"target":"@a1","value":"a \"quoted\" [x]"},)";
  const std::string last = R"({"target":"@a2","value":"v"}]})";
  std::string arguments = R"({"fields":[)";
  while (arguments.size() + field.size() + last.size() <= kMaxToolArgumentBytes) arguments += field;
  arguments += last;
  arguments.append(kMaxToolArgumentBytes - arguments.size(), ' ');
  for (auto _ : state) {
    bool passes = scan_argument_structure(arguments);
    benchmark::DoNotOptimize(passes);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * arguments.size()));
}
BENCHMARK(BM_ScanLongestArguments)->Unit(benchmark::kMicrosecond);

void BM_ProgressDigestsOf512Nodes(benchmark::State& state) {
  observation::SemanticSnapshot snapshot;
  for (int f = 0; f < 2; ++f) {
    observation::SemanticFrame frame{
        .identity = observation::PageContextIdentity{.frame_number = static_cast<std::uint64_t>(f + 1),
                                                     .origin = *nomvel::url::parse("https://a.example/")}};
    for (int n = 0; n < 256; ++n) {
      observation::SemanticNode node;
      node.ref = static_cast<std::uint16_t>(f * 256 + n + 1);
      node.rect = observation::NodeRect{n, n * 2, 100, 20};
      frame.nodes.push_back(node);
    }
    snapshot.frames.push_back(std::move(frame));
  }
  const PageProgressFields page{.frame_identity = [](const observation::SemanticFrame&, observation::DigestWriter&) {},
                                .frame_content = [](const observation::SemanticFrame&) { return Digest{}; }};
  TypedAction click;
  click.target = 512;
  click.settle_millis = 500;
  for (auto _ : state) {
    auto identity = action_progress_identity(click, snapshot, page);
    benchmark::DoNotOptimize(identity);
  }
}
BENCHMARK(BM_ProgressDigestsOf512Nodes)->Unit(benchmark::kMicrosecond);

// A text_search query of the longest admitted length, the last byte the one that decides, with the allocations of
// one check counted: the decoding runs it on every scope, so it must build nothing.
void BM_CheckLongestTextSearchQuery(benchmark::State& state) {
  std::string query;
  while (query.size() + 12 <= observation::kMaxTextSearchQueryBytes) query += "walking shoe";
  query.append(observation::kMaxTextSearchQueryBytes - query.size(), 's');
  const std::uint64_t before = nomvel::platform::allocations_on_this_thread();
  for (auto _ : state) {
    bool searched = observation::check_text_search_query(query);
    if (!searched) state.SkipWithError("the query was refused");
    benchmark::DoNotOptimize(searched);
  }
  state.counters["allocations"] = static_cast<double>(nomvel::platform::allocations_on_this_thread() - before) /
                                  static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * query.size()));
}
BENCHMARK(BM_CheckLongestTextSearchQuery);

}  // namespace tool_calls_bench
