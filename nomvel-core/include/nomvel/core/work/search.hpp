#pragma once
// Which model or engine a public web search may name, the checks of a search request, of a user-directed public read,
// of what a search returned and of a ranking over it, and the text that stands for one cited source.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/core/work/check.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/core/work/search_records.hpp"

namespace nomvel::core::work::runtime {

// A search as committed with its attempt's outputs. It carries no browser reference and no authority to open its
// source URLs.
struct WorkProviderSearchRecordV1 {
  // A step names the search it produced by this id.
  ids::WorkArtifactId id;
  ids::WorkPlanNodeId node;
  ids::WorkAttemptId attempt;
  search::WorkProviderSearchEvidenceV1 evidence;
  // Present when a ranking was made.
  std::optional<search::WorkPublicSearchRanking> ranking;
  friend bool operator==(const WorkProviderSearchRecordV1&, const WorkProviderSearchRecordV1&) = default;
};

}  // namespace nomvel::core::work::runtime

namespace nomvel::core::work::search {

// The models whose built-in web search Work may use through the "open_ai" provider.
inline constexpr std::array<std::string_view, 3> kOpenAiSearchModels = {"gpt-6-luna", "gpt-4.1-mini", "gpt-5.6-luna"};
// The one dated snapshot that may answer for its model.
inline constexpr std::string_view kOpenAiSnapshotModel = "gpt-4.1-mini";
inline constexpr std::string_view kOpenAiSnapshotAnswer = "gpt-4.1-mini-2025-04-14";
// The search engines whose results page a "browser" search reads.
inline constexpr std::array<std::string_view, 5> kBrowserSearchEngines = {"google", "duckduckgo", "bing", "brave",
                                                                          "custom"};
inline constexpr std::size_t kNativeModelIdBytes = 160;

struct SearchIdPrefixes {
  std::string_view response;
  std::string_view call;
};
// The prefixes of response_id and search_call_id by provider, in provider order.
inline constexpr std::array<SearchIdPrefixes, 3> kSearchIdPrefixes = {
    {{"resp_", "ws_"}, {"zr_", "zs_"}, {"zb_", "zq_"}}};
inline constexpr std::size_t kSearchIdBytes = 128;
// A cited web page a person could open: http(s) with a host and without credentials, at most 2,048 bytes.
bool is_citation_url(std::string_view text);
// Not blank, at most 512 bytes, no control character.
bool is_citation_title(std::string_view title);
// An id a provider gave one of its objects: the prefix, then at least one more byte, at most 128 in all, only ASCII
// letters, digits and "_".
bool is_provider_object_id(std::string_view id, std::string_view prefix);

// One bounded read: the most a user-directed public read may spend.
inline constexpr std::uint32_t kPublicReadModelTokens = 147'456;
inline constexpr std::uint32_t kPublicReadCostMicroUsd = 100'000;
inline constexpr std::uint32_t kPublicReadTimeoutSeconds = 180;

inline constexpr std::size_t kSearchAnswerBytes = 32'768;
inline constexpr std::size_t kSearchOutputTokensMax = 8'192;
inline constexpr std::size_t kBrowserCitationsMax = 16;
inline constexpr std::size_t kModelCitationsMax = 64;
inline constexpr std::size_t kCitationUrlBytes = 2'048;
inline constexpr std::size_t kCitationTitleBytes = 512;
inline constexpr std::size_t kCitationSnippetBytes = 1'024;

// The window of answer text that stands for a cited span: from this many characters before it, this many in all.
inline constexpr std::size_t kSourceLeadChars = 256;
inline constexpr std::size_t kSourceChars = 768;

// "open_ai": one of the fixed models; "browser": one of the engine ids; "native": 1 to 160 printable ASCII bytes
// without space, double quote or backslash, so that the id can be sent in a request as it is.
bool is_search_provider_id(WorkSearchProvider provider, std::string_view model);

// The model passes `is_search_provider_id` and the query the bounded text check; `Invalid` otherwise.
WorkCheck check_search_request_text(const WorkPublicSearchScope& scope);

// The request check, the general limits check (`Invalid`), then the bounds of one read: `Capacity` when the limits
// allow more tokens, money or time than a single read needs, or more than one operation or worker.
WorkCheck public_read_is_valid(const WorkPublicSearchScope& scope, const runtime::WorkExecutionLimits& limits);

// Whether the evidence looks exactly like what its way of searching produces; `Invalid` otherwise.
WorkCheck work_provider_search_record_is_valid(const WorkProviderSearchEvidenceV1& evidence);

// Every preferred id names a citation (one-based) once, and a non-empty ranking accounts for its operations;
// `Invalid` otherwise.
WorkCheck search_ranking_is_valid(const WorkPublicSearchRanking& ranking, const WorkProviderSearchEvidenceV1& evidence);

// The text that stands for citation `n` (zero-based): a browser result's snippet or title, or the answer's
// characters around a model citation's span. `NotFound` past the citations; `Invalid` for an empty window.
std::expected<std::string, WorkRefusal> provider_search_source_at(const WorkProviderSearchEvidenceV1& evidence,
                                                                  std::size_t n);

}  // namespace nomvel::core::work::search
