#pragma once
// The search decisions of the public search: whether a new query asks for what an earlier one did, whether what a
// search found answers its query, and which of a recorded search's sources help answer it. Each is one decision call
// under its own budget and deadline; every text that came from the web is marked untrusted in the state and in the
// question texts, and an answer counts as yes only above one half. With decisions off nothing is asked: no, no and
// no sources.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/decision/model.hpp"
#include "nomvel/agentic/provider_transport/search_backend.hpp"
#include "nomvel/decision/routing.hpp"

namespace nomvel::agentic::provider_transport {

inline constexpr std::string_view kUntrustedSearchTrust = "untrusted_provider_search";
inline constexpr std::size_t kMaxFoundTextChars = 8'000;
inline constexpr std::size_t kMaxEarlierAnswerChars = 1'600;
inline constexpr std::size_t kMaxEarlierAnswerSources = 16;
inline constexpr std::size_t kMaxEarlierSourceSiteChars = 128;
inline constexpr std::size_t kMaxRelevanceCandidates = 16;
inline constexpr std::size_t kMaxCandidateUrlChars = 256;
inline constexpr std::size_t kMaxCandidateTitleChars = 160;
inline constexpr std::size_t kMaxCandidateExcerptChars = 400;

// Why a search decision was not asked: 0 a text or record that does not fit the question, 1 one too long for it;
// a text or record its own check refuses answers that check's refusal number.
inline constexpr std::uint8_t kSearchDecisionUnfit = 0;
inline constexpr std::uint8_t kSearchDecisionTooLong = 1;

// {"new_query", "earlier_query", "earlier_answer": {"trust", "text", "sources"}} and the questions "same_request"
// and "found": the earlier search must be of the request's provider and model, its answer at most 1,600 characters;
// its sources are shown as the site and title of each distinct address, at most 16.
std::expected<decision::DecisionRequest, std::uint8_t> build_search_reuse_request(
    const core::work::search::WorkPublicSearchScope& request, std::string_view earlier_query,
    const core::work::search::WorkProviderSearchEvidenceV1& earlier);
// {"goal", "found": {"trust", "text"}} and the question "answered"; the found text goes in untrimmed.
std::expected<decision::DecisionRequest, std::uint8_t> build_search_answered_request(
    const core::work::search::WorkPublicSearchScope& request, std::string_view found);
// {"public_query", "candidates"} and one "source_<id>" question per candidate: at most 16 distinct addresses, each
// numbered by its place in the record, as many as the wire takes; fewer than two is too few to rank.
std::expected<SourceRelevanceQuestion, std::uint8_t> judge_search_source(
    const core::work::search::WorkPublicSearchScope& request,
    const core::work::search::WorkProviderSearchEvidenceV1& record);

// Whether the numeric tokens of the two queries differ: then they never ask for the same thing.
bool search_numbers_differ(std::string_view query, std::string_view earlier);
// A proposition answered above one half.
bool search_answer_yes(const decision::RoutedAnswers& answers, std::string_view key);

// A query's content words and the sites its "site:" words restrict it to, each set sorted and without repeats: what
// two queries are compared by before a decision or a search is spent on them.
struct QueryTerms {
  std::vector<std::string> terms;
  std::vector<std::string> sites;
  friend bool operator==(const QueryTerms&, const QueryTerms&) = default;
};
QueryTerms search_query_terms(std::string_view query);
// The terms the two share over the size of the smaller set; 0 when either has none.
double query_term_overlap(const QueryTerms& a, const QueryTerms& b);
// True when the query names no site, or one of the record's sources is on a named site or one of its subdomains.
bool query_sites_match_sources(const QueryTerms& query, const core::work::search::WorkProviderSearchEvidenceV1& record);

struct SearchDecisionSetup {
  // None: decisions are off.
  std::shared_ptr<const DecisionContext> context;
  // Each decision's own budget, and how long it may take from its start.
  core::work::runtime::WorkExecutionLimits limits;
  std::chrono::nanoseconds within{std::chrono::seconds(60)};
};

// Why a judgement gave no answer: its request could not be built (the request's refusal code), its deadline had
// passed before it started, the decision call was still running at the deadline, or the call failed (its own kind
// and code). No answer is guessed for any of them.
struct SearchDecisionNotBuilt {
  std::uint8_t code = 0;
  friend bool operator==(const SearchDecisionNotBuilt&, const SearchDecisionNotBuilt&) = default;
};
struct SearchDeadlinePassed {};
struct SearchDecisionTimedOut {};
using SearchDecisionFailure =
    std::variant<SearchDecisionNotBuilt, SearchDeadlinePassed, SearchDecisionTimedOut, DecisionCallFailure>;
template <class T>
using SearchDecisionResult = std::expected<T, SearchDecisionFailure>;

// The public search's three judgements over the run's decision context.
class DecisionSearchJudgements final : public SearchDecisionOperations {
 public:
  using Deadline = std::chrono::steady_clock::time_point;
  explicit DecisionSearchJudgements(SearchDecisionSetup setup)
      : setup_(std::make_shared<const SearchDecisionSetup>(std::move(setup))) {}

  // Each judgement under a deadline of its caller's, with why it failed. The port's entries below give each its
  // own deadline from its start and answer none for every failure.
  asio::awaitable<SearchDecisionResult<core::work::search::WorkPublicSearchRanking>> select_relevant_search_sources(
      core::work::search::WorkPublicSearchScope request, core::work::search::WorkProviderSearchEvidenceV1 record,
      Deadline deadline);
  asio::awaitable<SearchDecisionResult<SearchJudgement>> decide_search_reuse(
      core::work::search::WorkPublicSearchScope request, core::work::search::WorkPublicSearchScope earlier,
      core::work::search::WorkProviderSearchEvidenceV1 earlier_record, Deadline deadline);
  asio::awaitable<SearchDecisionResult<SearchJudgement>> decide_search_answered(
      core::work::search::WorkPublicSearchScope request, core::work::search::WorkProviderSearchEvidenceV1 record,
      Deadline deadline);

  asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> judge_sources(
      core::work::search::WorkPublicSearchScope request,
      core::work::search::WorkProviderSearchEvidenceV1 record) override;
  asio::awaitable<std::optional<SearchJudgement>> judge_same_request(
      core::work::search::WorkPublicSearchScope request, core::work::search::WorkPublicSearchScope earlier,
      core::work::search::WorkProviderSearchEvidenceV1 earlier_record) override;
  asio::awaitable<std::optional<SearchJudgement>> judge_answered(
      core::work::search::WorkPublicSearchScope request,
      core::work::search::WorkProviderSearchEvidenceV1 record) override;

 private:
  std::shared_ptr<const SearchDecisionSetup> setup_;
};

}  // namespace nomvel::agentic::provider_transport
