/*
 * Builds the JSON declarations for search requests, evidence, citations and rankings, and defines
 * equality for evidence. One evidence record serves both browser and model searches, so some
 * required fields hold empty or zero values for one of them. The declarations settle keys and
 * presence only; the relations between fields are enforced by the checks in search.cpp.
 */
#include "nomvel/core/work/search_records.hpp"

#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::search {

// Compares member by member, so evidence with the same citations in another order is not equal.
bool operator==(const WorkProviderSearchEvidenceV1&, const WorkProviderSearchEvidenceV1&) = default;

// The evidence check uses the numeric value of this enum to index kSearchIdPrefixes, so a new
// provider needs an entry there as well as a value here.
NOMVEL_JSON_TYPE(WorkSearchProvider) {
  using P = WorkSearchProvider;
  static const auto& decl =
      json::enumeration<P>(modules::kWorkSearch, "WorkSearchProvider")
          .rename_all(json::Rename::SnakeCase)
          .value(P::OpenAi, "OpenAi")
          .value(P::Native, "Native", " The web search built into the chosen model's own provider.")
          .value(P::Browser, "Browser",
                 " The person's search engine's results page, read in the agent browser\n with no model call.")
          .build();
  return decl;
}

// Holds no query, only which provider and model to turn to.
NOMVEL_JSON_TYPE(WorkSearchFallbackV1) {
  static const auto& decl =
      json::record<WorkSearchFallbackV1>(
          modules::kWorkSearch, "WorkSearchFallbackV1",
          " The search a browser search falls back to when it cannot use a results\n page.")
          .field("provider", &WorkSearchFallbackV1::provider, json::required)
          .field("model", &WorkSearchFallbackV1::model, json::required)
          .build();
  return decl;
}

// Required means the key must be present. Whether the model suits the provider, and whether the
// query is acceptable, is decided by check_search_request_text.
NOMVEL_JSON_TYPE(WorkPublicSearchScope) {
  static const auto& decl = json::record<WorkPublicSearchScope>(modules::kWorkSearch, "WorkPublicSearchScope")
                                .field("provider", &WorkPublicSearchScope::provider, json::required)
                                .field("model", &WorkPublicSearchScope::model, json::required)
                                .field("query", &WorkPublicSearchScope::query, json::required)
                                .build();
  return decl;
}

// Both indices are required even for browser results, which must carry 0 and 0. A model citation
// is the reverse: it needs a real span, such as 0 to 12, and must have no snippet.
NOMVEL_JSON_TYPE(WorkProviderSearchCitation) {
  using C = WorkProviderSearchCitation;
  static const auto& decl =
      json::record<C>(modules::kWorkSearch, "WorkProviderSearchCitation")
          .field("url", &C::url, json::required)
          .field("title", &C::title, json::required)
          .field("start_index", &C::start_index, json::required)
          .field("end_index", &C::end_index, json::required)
          .field("snippet", &C::snippet, json::omit_when_none,
                 " The engine's own text under a browser search result. A browser search\n has no answer, so its "
                 "results span nothing.")
          .build();
  return decl;
}

// The version is stored as data, and the evidence check accepts only 1. A browser search still
// writes every key, with an empty answer and zero token counts.
NOMVEL_JSON_TYPE(WorkProviderSearchEvidenceV1) {
  using E = WorkProviderSearchEvidenceV1;
  static const auto& decl =
      json::record<E>(modules::kWorkSearch, "WorkProviderSearchEvidenceV1")
          .field("version", &E::version, json::required)
          .field("provider", &E::provider, json::required)
          .field("model", &E::model, json::required)
          .field("response_model", &E::response_model, json::required,
                 " Catalog-validated actual snapshot returned by the provider.")
          .field("response_id", &E::response_id, json::required)
          .field("search_call_id", &E::search_call_id, json::required)
          .field("answer", &E::answer, json::required, " Empty for a browser search: a results page gives no answer.")
          .field("citations", &E::citations, json::required,
                 " For a browser search, its results in the engine's order.")
          .field("actual_input_tokens", &E::actual_input_tokens, json::required,
                 " Provider-reported usage, distinct from fixed billed search-content units.")
          .field("actual_output_tokens", &E::actual_output_tokens, json::required)
          .build();
  return decl;
}

// The usage is that of the ranking itself, separate from the token counts in the evidence. An
// empty preferred list is valid even with zero operations.
NOMVEL_JSON_TYPE(WorkPublicSearchRanking) {
  static const auto& decl =
      json::record<WorkPublicSearchRanking>(
          modules::kWorkSearch, "WorkPublicSearchRanking",
          " Advisory source priority; IDs are one-based indices into the unchanged citations.")
          .field("preferred", &WorkPublicSearchRanking::preferred, json::required)
          .field("usage", &WorkPublicSearchRanking::usage, json::required)
          .build();
  return decl;
}

}  // namespace nomvel::core::work::search
