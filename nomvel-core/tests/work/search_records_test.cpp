/*
 * Matches search records with their exact JSON text, for both writing and reading under
 * json::work_conventions. The successful cases include the largest u32 value and an absent
 * snippet; the failing ones go through refusal() and compare the message. The fallback record
 * refuses an unknown key rather than skipping it, so a record with more fields cannot pass as one.
 */
#include <gtest/gtest.h>

#include <string>

#include "nomvel/core/work/search_records.hpp"

namespace nomvel::core::work::search {
namespace work_search_records_test {

template <class T>
std::string refusal(std::string_view text) {
  auto r = json::read<T>(text, json::work_conventions);
  return r ? std::string("(read)") : r.error().message;
}

TEST(SearchEvidence, BrowserSearchKeepsTheEmptyAnswer) {
  WorkProviderSearchEvidenceV1 e;
  e.version = 1;
  e.provider = WorkSearchProvider::Browser;
  e.model = "m";
  e.response_model = "m-1";
  e.response_id = "r";
  e.search_call_id = "s";
  // Browser results have no answer text to point into, so both indexes are 0. The second has no
  // snippet and its key is left out on writing, although the citation test below shows that null
  // is read as well.
  e.citations = {{"https://a.example/", "A", 0, 0, "first result"}, {"https://b.example/", "B", 0, 0, std::nullopt}};
  // The largest u32; a signed or narrower field would not bring it back unchanged.
  e.actual_input_tokens = 4294967295u;
  const std::string text =
      R"({"version":1,"provider":"browser","model":"m","response_model":"m-1","response_id":"r","search_call_id":"s",)"
      R"("answer":"","citations":[{"url":"https://a.example/","title":"A","start_index":0,"end_index":0,)"
      R"("snippet":"first result"},{"url":"https://b.example/","title":"B","start_index":0,"end_index":0}],)"
      R"("actual_input_tokens":4294967295,"actual_output_tokens":0})";
  EXPECT_EQ(json::write(e), text);
  EXPECT_EQ(json::read<WorkProviderSearchEvidenceV1>(text, json::work_conventions), e);
}

TEST(SearchCitation, SnippetAndIndexes) {
  const WorkProviderSearchCitation none{"u", "t", 1, 2, std::nullopt};
  EXPECT_EQ(json::read<WorkProviderSearchCitation>(
                R"({"url":"u","title":"t","start_index":1,"end_index":2,"snippet":null})", json::work_conventions),
            none);
  EXPECT_EQ(json::read<WorkProviderSearchCitation>(R"({"url":"u","title":"t","start_index":1,"end_index":2})",
                                                   json::work_conventions),
            none);
  // The values are pasted into the text as raw JSON, so the quoted 7 is a string. 4294967296 is
  // one past the u32 range.
  const struct {
    const char* value;
    const char* message;
  } bad[] = {
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {R"("7")", "invalid type: string \"7\", expected u32"},
      {"7.5", "invalid type: floating point `7.5`, expected u32"},
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(b.value);
    EXPECT_EQ(refusal<WorkProviderSearchCitation>(std::string(R"({"url":"u","title":"t","start_index":)") + b.value +
                                                  R"(,"end_index":2})"),
              b.message);
  }
}

TEST(SearchRecords, UnknownKeysAndProviderNames) {
  // The same query key is refused here and required by WorkPublicSearchScope in the next check,
  // which keeps the two similar records apart.
  EXPECT_EQ(refusal<WorkSearchFallbackV1>(R"({"provider":"native","model":"m","query":"q"})"),
            "unknown field `query`, expected `provider` or `model`");
  EXPECT_EQ(refusal<WorkPublicSearchScope>(R"({"provider":"native","model":"m"})"), "missing field `query`");
  EXPECT_EQ(refusal<WorkSearchFallbackV1>(R"({"provider":"OpenAi","model":"m"})"),
            "unknown variant `OpenAi`, expected one of `open_ai`, `native`, `browser`");
  EXPECT_EQ(json::read<WorkSearchFallbackV1>(R"({"provider":"open_ai","model":"m"})", json::work_conventions),
            (WorkSearchFallbackV1{WorkSearchProvider::OpenAi, "m"}));
  // preferred travels as a plain array of numbers, and the usage is nested with the same keys as
  // in an attempt.
  const WorkPublicSearchRanking ranking{{1, 3}, {10, 20, 1, runtime::WorkUsageAccounting::Exact}};
  const std::string text =
      R"({"preferred":[1,3],"usage":{"model_tokens":10,"cost_micro_usd":20,"operations":1,"accounting":"exact"}})";
  EXPECT_EQ(json::write(ranking), text);
  EXPECT_EQ(json::read<WorkPublicSearchRanking>(text, json::work_conventions), ranking);
}

}  // namespace
}  // namespace nomvel::core::work::search
