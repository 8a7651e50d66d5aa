// The strict wire readers at the sizes a model answer reaches: a web search response of 40 message items whose text
// parts carry 64 citations each (and the keys a provider adds beside them, passed over), an extraction answer of
// 1,000 rows of 20 fields, and the cost of the keys a provider record passes over, which must build nothing.
#include <benchmark/benchmark.h>

#include <string>

#include "nomvel/agentic/wires/extracted_values.hpp"
#include "nomvel/agentic/wires/model_output.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/platform/counting_allocator.hpp"

namespace wires_bench {

using namespace nomvel::agentic::wires;
namespace json = nomvel::json;
using nomvel::platform::allocations_on_this_thread;

// A response as the calls that read one declare it: one family's output items, every other key passed over.
template <class Item>
struct BenchResponse {
  std::vector<Item> output;
};

template <class Item>
const json::TypeDecl& bench_response() {
  using R = BenchResponse<Item>;
  static const auto& decl =
      json::record<R>("bench", "Response").field("output", &R::output, json::required).ignore_unknown_keys().build();
  return decl;
}

NOMVEL_JSON_TYPE(BenchResponse<DecisionOutput>) { return bench_response<DecisionOutput>(); }
NOMVEL_JSON_TYPE(BenchResponse<SearchOutput>) { return bench_response<SearchOutput>(); }

template <class Item>
auto read_output(std::string_view body) {
  return json::read<BenchResponse<Item>>(body, json::persisted);
}

std::string search_response(int items, int annotations) {
  std::string body = R"({"id":"resp_1","object":"response","status":"completed","model":"m","output":[)";
  body += R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"looking it up"}]},)";
  body += R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q",)"
          R"("sources":[{"type":"url","url":"https://a.example/"}]}})";
  for (int i = 0; i < items; ++i) {
    body += R"(,{"type":"message","id":"msg_)" + std::to_string(i) +
            R"(","role":"assistant","status":"completed","content":[{"type":"output_text","logprobs":[],"text":")";
    for (int w = 0; w < 200; ++w) body += "cited words ";
    body += R"(","annotations":[)";
    for (int a = 0; a < annotations; ++a) {
      if (a) body += ',';
      body += R"({"type":"url_citation","start_index":)" + std::to_string(a * 10) + R"(,"end_index":)" +
              std::to_string(a * 10 + 9) + R"(,"title":"Source )" + std::to_string(a) +
              R"(","url":"https://www.example)" + std::to_string(a) + R"(.org/page?id=)" + std::to_string(a) + "\"}";
    }
    body += "]}]}";
  }
  body += R"(],"usage":{"input_tokens":10,"output_tokens":20},"error":null,"incomplete_details":null})";
  return body;
}

void BM_ReadSearchResponse(benchmark::State& state) {
  const std::string body = search_response(40, 64);
  const std::uint64_t before = allocations_on_this_thread();
  for (auto _ : state) {
    auto read = read_output<SearchOutput>(body);
    if (!read || read->output.size() != 42) state.SkipWithError("the response did not read");
    benchmark::DoNotOptimize(read);
  }
  state.counters["allocations"] =
      static_cast<double>(allocations_on_this_thread() - before) / static_cast<double>(state.iterations());
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
}
BENCHMARK(BM_ReadSearchResponse);

std::string extraction_rows(int rows, int fields) {
  std::string text = R"({"k":"rows","items":[)";
  for (int r = 0; r < rows; ++r) {
    if (r) text += ',';
    text += R"({"fields":[)";
    for (int f = 0; f < fields; ++f) {
      if (f) text += ',';
      const std::string token = "\"@r" + std::to_string(r * fields + f) + "\"";
      switch (f % 4) {
        case 0: text += R"({"name":"title","value":{"k":"text","value":"A listing title","sources":[)" + token + "]}}"; break;
        case 1: text += R"({"name":"price","value":{"k":"money","amount":"129.90","currency":"EUR","sources":[)" + token + "]}}"; break;
        case 2: text += R"({"name":"link","value":{"sources":[)" + token + R"(],"k":"url"}})"; break;
        default: text += R"({"name":"stock","value":{"k":"unsigned","value":42,"sources":[)" + token + "]}}"; break;
      }
    }
    text += "]}";
  }
  text += "]}";
  return text;
}

void BM_ReadExtractionRows(benchmark::State& state) {
  const std::string text = extraction_rows(1000, 20);
  for (auto _ : state) {
    auto read = json::read<ExtractionRawValue>(text, json::work_conventions);
    if (!read || std::get<RawRows>(*read).items.size() != 1000) state.SkipWithError("the answer did not read");
    benchmark::DoNotOptimize(read);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadExtractionRows);

// The same message item with and without 1,000 keys the reader does not use, each holding nested lists, numbers
// and strings with escapes: what the passed-over keys cost, per key. Argument 0: the tag first; 1: the tag last, so
// that the reader looks for it past every passed-over key before it reads the body.
void BM_SkippedProviderKeys(benchmark::State& state) {
  constexpr int kSkipped = 1000;
  const bool tag_last = state.range(0) != 0;
  const std::string tag = R"("type":"message")";
  const std::string body = R"("role":"assistant","status":"completed","content":[])";
  std::string skipped;
  for (int i = 0; i < kSkipped; ++i) {
    skipped += "\"extra_" + std::to_string(i) + R"(":{"a":[1,2.5,-3,{"b":"line\nbreak \u00e9"}],"c":null},)";
  }
  const std::string plain = R"({"output":[{)" + (tag_last ? body + "," + tag : tag + "," + body) + "}]}";
  const std::string skipping =
      R"({"output":[{)" + (tag_last ? skipped + body + "," + tag : tag + "," + skipped + body) + "}]}";
  std::uint64_t plain_allocations = 0;
  std::uint64_t skipping_allocations = 0;
  for (auto _ : state) {
    std::uint64_t at = allocations_on_this_thread();
    auto without = read_output<DecisionOutput>(plain);
    plain_allocations += allocations_on_this_thread() - at;
    at = allocations_on_this_thread();
    auto with = read_output<DecisionOutput>(skipping);
    skipping_allocations += allocations_on_this_thread() - at;
    if (!without || !with) state.SkipWithError("the item did not read");
    benchmark::DoNotOptimize(without);
    benchmark::DoNotOptimize(with);
  }
  const double iterations = static_cast<double>(state.iterations());
  state.counters["allocations_per_skipped_key"] =
      (static_cast<double>(skipping_allocations) - static_cast<double>(plain_allocations)) / iterations / kSkipped;
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(skipping.size()));
}
BENCHMARK(BM_SkippedProviderKeys)->Arg(0)->Arg(1);

}  // namespace wires_bench
