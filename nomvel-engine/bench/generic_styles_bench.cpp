/*
 * Times two steps of generic cosmetic styling, each over input built once before the timed loop.
 * The batch benchmark prepares a view cell, a style state and an index that agree on URL, page
 * token and subscription, then runs the same job repeatedly; the reader benchmark parses one
 * padded inspection result. A refused input marks the run as an error, so a quick refusal is not
 * reported as a fast time.
 */
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "nomvel/core/routines.hpp"
#include "nomvel/engine/generic_styles.hpp"

namespace generic_styles_bench {

using namespace nomvel::engine;

const std::string kUrl = "https://www.news.test/article/2026/12/19";
const std::string kToken = "0123456789abcdef0123456789abcdef";

// An index with the cost of a lookup and no more: one selector per token.
class EchoIndex final : public GenericCosmeticIndex {
 public:
  std::optional<std::vector<std::string>> selectors_for(std::span<const std::string> tokens,
                                                        std::string_view) const override {
    std::vector<std::string> selectors;
    selectors.reserve(tokens.size());
    for (const auto& token : tokens) selectors.push_back(token + " > div");
    return selectors;
  }
};

// The largest batch a page may send: 256 tokens of 256 bytes, 65,536 in all; the view still on the document.
void BM_GenericBatchJob(benchmark::State& state) {
  const std::string subscription = nomvel::core::hex_lower(StyleFingerprint{7});
  nlohmann::json tokens = nlohmann::json::array();
  for (int i = 0; i < 256; ++i) {
    std::string token(256, 'a');
    token[0] = '.';
    // These two letters count in base 26 and keep the 256 tokens distinct: i = 27 gives ".bb"
    // followed by 253 times "a".
    token[1] = static_cast<char>('a' + i % 26);
    token[2] = static_cast<char>('a' + i / 26);
    tokens.push_back(token);
  }
  const nlohmann::json batch{
      {"tokens", tokens}, {"token", kToken}, {"url", kUrl}, {"subscription", subscription}, {"serial", 41}};
  GenericStyleJob job;
  job.context.cell = new_view_cell();
  // Order matters: the navigation comes first, then its document is marked committed, and only
  // then is the epoch read back for the job.
  static_cast<void>(begin_navigation_epoch(*job.context.cell, kUrl, std::nullopt));
  job.context.cell->locked([](ViewCellState& cell) { cell.document->phase = DocumentPhase::Committed; });
  job.context.document_epoch = committed_document_url(*job.context.cell)->epoch;
  job.context.document_url = kUrl;
  job.context.page_token = kToken;
  job.context.subscription = subscription;
  job.style = std::make_shared<SharedStyleState>();
  // Fingerprint 7 is the value whose hex form is the subscription above; token and URL repeat the
  // job's own.
  job.style->state.page = PageStyleIdentity{kToken, kUrl, StyleFingerprint{7}, {}, "g1", false};
  job.index = std::make_shared<EchoIndex>();
  job.reply = batch.dump();
  for (auto _ : state) {
    auto apply = run_generic_batch_job(job);
    if (!apply) state.SkipWithError("the batch was refused");
    benchmark::DoNotOptimize(apply);
  }
}
BENCHMARK(BM_GenericBatchJob)->Unit(benchmark::kMicrosecond);

// An inspection result at its 73,728-byte bound (the report padded with white space inside its text).
void BM_InspectionReader(benchmark::State& state) {
  std::string report = nlohmann::json{{"token", kToken}, {"url", kUrl}, {"subscription", nullptr}}.dump();
  report.resize(kMaxInspectionTextBytes, ' ');
  // Dumping the report again makes it a JSON string and escapes its quotes, so it grows before the
  // outer padding.
  std::string result = nlohmann::json(report).dump();
  result.resize(kMaxInspectionResultBytes, ' ');
  for (auto _ : state) {
    auto read = read_style_inspection(result, kUrl);
    if (!read) state.SkipWithError("the report was refused");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_InspectionReader)->Unit(benchmark::kMicrosecond);

}  // namespace generic_styles_bench
