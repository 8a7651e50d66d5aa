// The terms of a 512-character query (the longest a search request holds) and the relevance request over 16
// candidates, rebuilt after each one as it is added.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

#include "nomvel/agentic/provider_transport/decision/search.hpp"

namespace decision_search_bench {

namespace transport = nomvel::agentic::provider_transport;
namespace ws = nomvel::core::work::search;

// Words with plurals, a site restriction, signs and accented letters, cut to 512 characters.
std::string long_query() {
  std::string query;
  // The accented word is split after its second byte because C is a hex digit and would otherwise
  // be read as part of the escape.
  const std::string words[] = {"site:www.Example.com/docs/intro",
                               "laptops",
                               "2024",
                               "c++",
                               "\xc3\x89"
                               "COLE",
                               "$100",
                               "100\xe2\x82\xac",
                               "status",
                               "news",
                               "for"};
  // One round of the ten words with their spaces is 84 bytes, so the loop stops at 620: seven
  // rounds and the site word again. Overshooting 512 means the cut below always has a byte to look
  // at.
  for (std::size_t i = 0; query.size() < 600; ++i) query += words[i % std::size(words)] + " ";
  // A UTF-8 continuation byte has the form 10xxxxxx; stepping back over such bytes keeps a
  // character from being split. With these words byte 512 is a plain dot, so the query stays at
  // 512 bytes.
  std::size_t cut = 512;
  while ((static_cast<unsigned char>(query[cut]) & 0xc0) == 0x80) --cut;
  query.resize(cut);
  return query;
}

void BM_SearchQueryTerms(benchmark::State& state) {
  const std::string query = long_query();
  for (auto _ : state) benchmark::DoNotOptimize(transport::search_query_terms(query));
}
BENCHMARK(BM_SearchQueryTerms);

void BM_RelevanceRequestOfSixteenCandidates(benchmark::State& state) {
  const ws::WorkPublicSearchScope request{ws::WorkSearchProvider::OpenAi, "gpt-4.1-mini", "lisbon weather tuesday"};
  ws::WorkProviderSearchEvidenceV1 record;
  record.model = "gpt-4.1-mini";
  record.response_model = "gpt-4.1-mini";
  record.response_id = "resp_1";
  record.search_call_id = "ws_1";
  record.answer = std::string(400, 'a');
  // Each citation covers the next 20 characters of the answer, from 0–20 to 300–320, so the spans
  // neither overlap nor pass its 400 characters. The hosts differ, so the addresses are distinct.
  for (std::uint32_t i = 0; i < 16; ++i) {
    record.citations.push_back({"https://site" + std::to_string(i) + ".example/forecast?day=tue#top",
                                "Forecast " + std::to_string(i), i * 20, i * 20 + 20, std::nullopt});
  }
  record.actual_input_tokens = 100;
  record.actual_output_tokens = 30;
  for (auto _ : state) benchmark::DoNotOptimize(transport::judge_search_source(request, record));
}
BENCHMARK(BM_RelevanceRequestOfSixteenCandidates);

}  // namespace decision_search_bench
