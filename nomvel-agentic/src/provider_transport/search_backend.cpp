/*
 * Supplies the WorkSearchBackend judging methods, which complete at once without a verdict, and
 * the helpers that check usage, validate records, copy citations and make ids. Callers must treat
 * none as no judgement, not as a negative one.
 */
#include "nomvel/agentic/provider_transport/search_backend.hpp"

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::agentic::provider_transport {

asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> WorkSearchBackend::judge_sources(
    WorkPublicSearchScope, WorkProviderSearchEvidenceV1) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<SearchJudgement>> WorkSearchBackend::judge_same_request(WorkPublicSearchScope,
                                                                                      WorkPublicSearchScope,
                                                                                      WorkProviderSearchEvidenceV1) {
  co_return std::nullopt;
}

asio::awaitable<std::optional<SearchJudgement>> WorkSearchBackend::judge_answered(WorkPublicSearchScope,
                                                                                  WorkProviderSearchEvidenceV1) {
  co_return std::nullopt;
}

// The limits are inclusive and must all hold: usage equal to a limit passes, and one count above
// its limit fails the whole.
bool usage_within_limits(const WorkUsage& usage, const WorkExecutionLimits& limits) {
  return usage.model_tokens <= limits.model_tokens && usage.cost_micro_usd <= limits.cost_micro_usd &&
         usage.operations <= limits.operations;
}

// Takes the record by value so that a valid one moves through; an invalid one is dropped and none
// returned.
std::optional<WorkProviderSearchEvidenceV1> checked_record(WorkProviderSearchEvidenceV1 record) {
  if (!core::work::search::work_provider_search_record_is_valid(record)) return std::nullopt;
  return record;
}

std::vector<core::work::search::WorkProviderSearchCitation> record_citations(std::span<const AnswerCitation> citations) {
  std::vector<core::work::search::WorkProviderSearchCitation> written;
  written.reserve(citations.size());
  // Order and offsets are kept as given, and the last member is left without a value.
  for (const AnswerCitation& c : citations) written.push_back({c.url, c.label, c.start, c.end, std::nullopt});
  return written;
}

// No separator is added, so the prefix must bring its own.
std::string new_search_id(std::string_view prefix) { return std::string(prefix) + core::new_time_ordered_id(); }

}  // namespace nomvel::agentic::provider_transport
