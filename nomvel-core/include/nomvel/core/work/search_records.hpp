#pragma once
// Public web search records: which search runs, the fallback of a browser search, one search to run, what a search
// returned with its citations, and an advisory ranking over those citations. Registered under
// nomvel_core::work::search.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::search {

enum class WorkSearchProvider : std::uint8_t { OpenAi, Native, Browser };

struct WorkSearchFallbackV1 {
  WorkSearchProvider provider = WorkSearchProvider::OpenAi;
  std::string model;
  friend bool operator==(const WorkSearchFallbackV1&, const WorkSearchFallbackV1&) = default;
};

struct WorkPublicSearchScope {
  WorkSearchProvider provider = WorkSearchProvider::OpenAi;
  std::string model;
  std::string query;
  friend bool operator==(const WorkPublicSearchScope&, const WorkPublicSearchScope&) = default;
};

struct WorkProviderSearchCitation {
  std::string url;
  std::string title;
  std::uint32_t start_index = 0;
  std::uint32_t end_index = 0;
  std::optional<std::string> snippet;
  friend bool operator==(const WorkProviderSearchCitation&, const WorkProviderSearchCitation&) = default;
};

struct WorkProviderSearchEvidenceV1 {
  std::uint16_t version = 1;
  WorkSearchProvider provider = WorkSearchProvider::OpenAi;
  std::string model;
  std::string response_model;
  std::string response_id;
  std::string search_call_id;
  // Empty for a browser search, and still written.
  std::string answer;
  std::vector<WorkProviderSearchCitation> citations;
  std::uint32_t actual_input_tokens = 0;
  std::uint32_t actual_output_tokens = 0;
  // Defined in the .cpp, so that the comparison of a record this size is generated once.
  friend bool operator==(const WorkProviderSearchEvidenceV1&, const WorkProviderSearchEvidenceV1&);
};

struct WorkPublicSearchRanking {
  // One-based positions in the citations it ranks; the citations themselves never change.
  std::vector<std::uint16_t> preferred;
  runtime::WorkUsage usage;
  friend bool operator==(const WorkPublicSearchRanking&, const WorkPublicSearchRanking&) = default;
};

NOMVEL_JSON_TYPE(WorkSearchProvider);
NOMVEL_JSON_TYPE(WorkSearchFallbackV1);
NOMVEL_JSON_TYPE(WorkPublicSearchScope);
NOMVEL_JSON_TYPE(WorkProviderSearchCitation);
NOMVEL_JSON_TYPE(WorkProviderSearchEvidenceV1);
NOMVEL_JSON_TYPE(WorkPublicSearchRanking);

}  // namespace nomvel::core::work::search
