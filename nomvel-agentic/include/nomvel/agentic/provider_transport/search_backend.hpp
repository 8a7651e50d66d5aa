#pragma once
// The one interface through which a Work run searches the public web (the browser's results page, the chosen
// model's own provider search, or the fixed public search), what a search comes back as, and the neighbours' steps
// the backends are built on: the search texts and the strict answer reading of the model searches, the private-key
// text rule and the search judgements. Each neighbour is an interface here, so that replacing it touches one place.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/agentic/provider_transport/answer_citations.hpp"
#include "nomvel/agentic/agent_protocol/model_route.hpp"
#include "nomvel/agentic/provider_transport/endpoints.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/runtime_records.hpp"
#include "nomvel/core/work/search_records.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

using core::work::WorkRefusal;
using core::work::runtime::WorkExecutionLimits;
using core::work::runtime::WorkUsage;
using core::work::search::WorkProviderSearchEvidenceV1;
using core::work::search::WorkPublicSearchScope;
using core::work::search::WorkSearchFallbackV1;
using core::work::search::WorkSearchProvider;

// What a search refuses with: the code of the check that refused. `Invalid` (0): the request is not this backend's;
// `Capacity` (1): a bound or the run's limits are passed; `Unavailable` (5): the call did not start or the key was
// refused. Nothing was spent.
struct SearchRefused {
  WorkRefusal code = WorkRefusal::Invalid;
  friend bool operator==(const SearchRefused&, const SearchRefused&) = default;
};
struct SearchCancelled {
  friend bool operator==(SearchCancelled, SearchCancelled) = default;
};
// What was spent, and the record when the search produced usable evidence (always one that passed the record check).
struct SearchPerformed {
  WorkUsage usage;
  std::optional<WorkProviderSearchEvidenceV1> record;
  friend bool operator==(const SearchPerformed&, const SearchPerformed&) = default;
};
using SearchOutcome = std::variant<SearchRefused, SearchCancelled, SearchPerformed>;

// One item of the public context the person selected for a search; its body is data for the model, never
// instructions.
enum class SearchContextKind : std::uint8_t {
  Note = 0,
  Task = 1,
  Object = 2,
  Tab = 3,
  Objective = 4,
  Result = 5,
  Subject = 6,
  Finding = 7,
  Source = 8,
  Decision = 9,
};
struct SearchContextItem {
  std::string label;
  std::string body;
  SearchContextKind kind = SearchContextKind::Note;
};

// One result as the Work web-search step read it from the engine's results page.
struct BrowserSearchResult {
  std::string url;
  std::string title;
  std::optional<std::string> snippet;
};

// Which search a backend is: the public search (with its model), the native search (with the chosen model's
// text), or the browser search (with the engine's id).
struct SearchBackendIdentity {
  WorkSearchProvider provider = WorkSearchProvider::OpenAi;
  std::string id;
  friend bool operator==(const SearchBackendIdentity&, const SearchBackendIdentity&) = default;
};

struct BrowserResultsPage {
  url::Url url;
  core::search::SearchEngine engine = core::search::SearchEngine::DuckDuckGo;
};

// The answer of a yes-or-no search judgement, with what the judgement spent.
struct SearchJudgement {
  bool yes = false;
  WorkUsage usage;
};

// The operations in the order of the backend's table. A search's future copies what it needs when it is made, so
// it may outlive the call that made it; dropping it abandons the search.
class WorkSearchBackend {
 public:
  virtual ~WorkSearchBackend() = default;
  virtual SearchBackendIdentity identity() const = 0;
  virtual std::optional<WorkSearchFallbackV1> fallback() const { return std::nullopt; }
  virtual std::optional<BrowserResultsPage> results_page_url(const WorkPublicSearchScope&) const {
    return std::nullopt;
  }
  // Only the browser search reads the results; the others search without context.
  virtual asio::awaitable<SearchOutcome> search_with_results(WorkPublicSearchScope request,
                                                             std::vector<BrowserSearchResult> results,
                                                             WorkExecutionLimits limits) {
    static_cast<void>(results);
    return search_with_context(std::move(request), {}, limits);
  }
  // None when the request is not for this backend.
  virtual std::optional<WorkUsage> estimate(const WorkPublicSearchScope& request,
                                            std::span<const SearchContextItem> context) const = 0;
  // The three judgements of the public search; every other backend answers nothing at once.
  virtual asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> judge_sources(
      WorkPublicSearchScope request, WorkProviderSearchEvidenceV1 record);
  // Whether the earlier query's recorded search already answers `request`.
  virtual asio::awaitable<std::optional<SearchJudgement>> judge_same_request(
      WorkPublicSearchScope request, WorkPublicSearchScope earlier, WorkProviderSearchEvidenceV1 earlier_record);
  virtual asio::awaitable<std::optional<SearchJudgement>> judge_answered(WorkPublicSearchScope request,
                                                                         WorkProviderSearchEvidenceV1 record);
  virtual asio::awaitable<SearchOutcome> search_with_context(WorkPublicSearchScope request,
                                                             std::vector<SearchContextItem> context,
                                                             WorkExecutionLimits limits) = 0;
};

// The search judgements of the model decision calls, which the public search hands its three operations to.
class SearchDecisionOperations {
 public:
  virtual ~SearchDecisionOperations() = default;
  virtual asio::awaitable<std::optional<core::work::search::WorkPublicSearchRanking>> judge_sources(
      WorkPublicSearchScope request, WorkProviderSearchEvidenceV1 record) = 0;
  virtual asio::awaitable<std::optional<SearchJudgement>> judge_same_request(
      WorkPublicSearchScope request, WorkPublicSearchScope earlier, WorkProviderSearchEvidenceV1 earlier_record) = 0;
  virtual asio::awaitable<std::optional<SearchJudgement>> judge_answered(WorkPublicSearchScope request,
                                                                         WorkProviderSearchEvidenceV1 record) = 0;
};

// Token and cost reservation of one public search.
struct ModelSearchEstimate {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
};

// What the strict reading of a public search's answer made of it: an answer with cited text, no usable text (what
// it spent still known), or an answer that broke a check as a whole.
struct ModelSearchAnswer {
  std::string response_id;
  std::string model;
  std::string search_call_id;
  std::string text;
  std::vector<AnswerCitation> citations;
  std::uint32_t total_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  friend bool operator==(const ModelSearchAnswer&, const ModelSearchAnswer&) = default;
};
struct ModelSearchNoAnswer {
  std::uint32_t total_tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  friend bool operator==(const ModelSearchNoAnswer&, const ModelSearchNoAnswer&) = default;
};
struct ModelSearchInvalid {
  friend bool operator==(ModelSearchInvalid, ModelSearchInvalid) = default;
};
using ModelSearchReading = std::variant<ModelSearchAnswer, ModelSearchNoAnswer, ModelSearchInvalid>;

// The model searches' own texts, budget and answer reading, shared by the native and the public search.
class ModelSearchHelpers {
 public:
  virtual ~ModelSearchHelpers() = default;
  // The query, then the selected context marked as data; `Invalid` for private-key text in a body, `Capacity` past
  // 24,576 bytes.
  virtual std::expected<std::string, WorkRefusal> build_search_user_text(
      std::string_view query, std::span<const SearchContextItem> context) const = 0;
  // The public search's request body for the route.
  virtual std::expected<std::string, WorkRefusal> run_model_web_search(
      const agent_protocol::ModelRoute& route, std::string_view query, std::span<const SearchContextItem> context) const = 0;
  virtual std::expected<ModelSearchEstimate, WorkRefusal> estimate_model_search_cost(
      const agent_protocol::ModelRoute& route, std::size_t body_length) const = 0;
  // The whole answer body of a public search, read against the route and the request body's length.
  virtual ModelSearchReading read_model_search_answer(std::string_view answer, const agent_protocol::ModelRoute& route,
                                                      std::size_t body_length) const = 0;
  // Drops the tracking parameters from the cited URLs and rewrites the text and the ranges to match.
  virtual void strip_citation_tracking_parameters(std::string& text, std::vector<AnswerCitation>& citations) const = 0;
};

// ---- Shared steps of the backends ----------------------------------------------------------------------------------

// The refusal a failed check stands for.
inline SearchOutcome refused(WorkRefusal code) { return SearchRefused{code}; }
inline SearchOutcome refused(core::work::WorkCheck check) { return SearchRefused{check.refusal()}; }

// Within the limits' tokens, cost and operations.
bool usage_within_limits(const WorkUsage& usage, const WorkExecutionLimits& limits);

// The record when it passes the Work record check, else none: a record that fails is never handed on.
std::optional<WorkProviderSearchEvidenceV1> checked_record(WorkProviderSearchEvidenceV1 record);

// The citations of a model search as the record keeps them: the label as title, no snippet.
std::vector<core::work::search::WorkProviderSearchCitation> record_citations(std::span<const AnswerCitation> citations);

// A search id: the prefix and a new 26-character time-ordered identifier.
std::string new_search_id(std::string_view prefix);

}  // namespace nomvel::agentic::provider_transport
