/*
 * Checks web search requests, the evidence a search returns and the ranking of its citations, and
 * cuts source text out of that evidence. Evidence passes the shared checks on provider, model,
 * version and ids first, then goes to the browser rules or the model rules. The ranking check and
 * the source lookup read the citations without validating the evidence again, so it should have
 * been accepted before they are called. Nothing here keeps state between calls.
 */
#include "nomvel/core/work/search.hpp"

#include <algorithm>
#include <limits>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"
#include "work/plain_text.hpp"

namespace nomvel::core::work::search {

namespace {
template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view text) {
  return std::find(names.begin(), names.end(), text) != names.end();
}

constexpr bool is_id_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// The answering model must equal the asked one, with a single exception: kOpenAiSnapshotModel may
// also be answered by kOpenAiSnapshotAnswer.
bool answered_by_asked_model(const WorkProviderSearchEvidenceV1& e) {
  if (e.provider == WorkSearchProvider::OpenAi) {
    if (!one_of(kOpenAiSearchModels, e.model)) return false;
    return e.response_model == e.model ||
           (e.model == kOpenAiSnapshotModel && e.response_model == kOpenAiSnapshotAnswer);
  }
  return is_search_provider_id(e.provider, e.model) && e.response_model == e.model;
}

WorkCheck check_browser_search(const WorkProviderSearchEvidenceV1& e) {
  // A results page gives no answer and costs no tokens; its results point at no span.
  if (!e.answer.empty() || e.actual_input_tokens != 0 || e.actual_output_tokens != 0) return kInvalid;
  const auto& citations = e.citations;
  if (citations.empty() || citations.size() > kBrowserCitationsMax) return kInvalid;
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const auto& c = citations[i];
    if (!is_citation_url(c.url) || !is_citation_title(c.title) || c.start_index != 0 || c.end_index != 0) {
      return kInvalid;
    }
    if (c.snippet && !plain_text::is_line(*c.snippet, kCitationSnippetBytes)) return kInvalid;
    const auto earlier = citations.begin() + static_cast<std::ptrdiff_t>(i);
    // Results are duplicates when their URLs match as written, even if title or snippet differ.
    // The scan looks back over earlier entries for each result, which stays cheap because the
    // count was capped above.
    if (std::any_of(citations.begin(), earlier, [&](const auto& other) { return other.url == c.url; })) {
      return kInvalid;
    }
  }
  return kAccepted;
}

WorkCheck check_model_search(const WorkProviderSearchEvidenceV1& e) {
  NOMVEL_WORK_CHECK(check_text_limit(e.answer, kSearchAnswerBytes));
  const auto& citations = e.citations;
  if (citations.empty() || citations.size() > kModelCitationsMax) return kInvalid;
  // Widened to 64 bits before adding, because a 32-bit sum could wrap: 4294967295 + 1 would become
  // 0 and pass the limit below.
  const std::uint64_t tokens = std::uint64_t{e.actual_input_tokens} + e.actual_output_tokens;
  if (e.actual_input_tokens < 1 || e.actual_output_tokens > kSearchOutputTokensMax ||
      tokens > std::numeric_limits<std::uint32_t>::max()) {
    return kInvalid;
  }
  // Spans count characters, not bytes. If counting fails the length becomes 0, and every span is
  // then refused, since a non-empty span ends at 1 or later.
  const std::size_t answer_chars = utf8::count_chars(e.answer).value_or(0);
  for (std::size_t i = 0; i < citations.size(); ++i) {
    const auto& c = citations[i];
    if (!is_citation_url(c.url) || !is_citation_title(c.title) || c.snippet) return kInvalid;
    // With a 10-character answer, the span 9 to 10 passes and 10 to 11 is refused.
    if (c.start_index >= c.end_index || c.end_index > answer_chars) return kInvalid;
    const auto earlier = citations.begin() + static_cast<std::ptrdiff_t>(i);
    // Here the whole citation is compared, so one URL may support several different spans; only an
    // exact repeat is refused.
    if (std::find(citations.begin(), earlier, c) != earlier) return kInvalid;
  }
  return kAccepted;
}

// Up to `count` characters of `text` from character `first` on; a malformed sequence ends the text.
std::string char_window(std::string_view text, std::size_t first, std::size_t count) {
  std::size_t pos = 0;
  for (std::size_t i = 0; i < first && pos < text.size(); ++i) {
    if (!utf8::next(text, pos)) return {};
  }
  const std::size_t begin = pos;
  for (std::size_t i = 0; i < count && pos < text.size(); ++i) {
    std::size_t after = pos;
    // Decoding moves a copy of the position, so a malformed sequence leaves pos at the end of the
    // last whole character.
    if (!utf8::next(text, after)) break;
    pos = after;
  }
  return std::string(text.substr(begin, pos - begin));
}
}  // namespace

bool is_citation_url(std::string_view text) {
  // The size is tested first so that overlong text is never parsed.
  if (text.size() > kCitationUrlBytes) return false;
  const auto parsed = url::parse(text);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https") && parsed->has_host() &&
         !parsed->host().empty() && parsed->username().empty() && parsed->password().empty();
}

bool is_citation_title(std::string_view title) { return plain_text::is_line(title, kCitationTitleBytes); }

// The id must be longer than its prefix, so the bare prefix is refused. The character test covers
// the prefix as well.
bool is_provider_object_id(std::string_view id, std::string_view prefix) {
  return id.size() > prefix.size() && id.size() <= kSearchIdBytes && id.starts_with(prefix) &&
         std::all_of(id.begin(), id.end(), is_id_char);
}

bool is_search_provider_id(WorkSearchProvider provider, std::string_view model) {
  switch (provider) {
    case WorkSearchProvider::OpenAi:
      return one_of(kOpenAiSearchModels, model);
    case WorkSearchProvider::Browser:
      return one_of(kBrowserSearchEngines, model);
    // Native models have no fixed list, so only the form is checked: printable ASCII without
    // spaces, quotes or backslashes. Bytes above 0x7E fail whether char is signed or not.
    case WorkSearchProvider::Native:
      return !model.empty() && model.size() <= kNativeModelIdBytes &&
             std::all_of(model.begin(), model.end(),
                         [](char c) { return c >= 0x21 && c <= 0x7E && c != '"' && c != '\\'; });
  }
  return false;
}

WorkCheck check_search_request_text(const WorkPublicSearchScope& scope) {
  if (!is_search_provider_id(scope.provider, scope.model)) return kInvalid;
  return check_bounded_text(scope.query) ? kAccepted : kInvalid;
}

WorkCheck public_read_is_valid(const WorkPublicSearchScope& scope, const runtime::WorkExecutionLimits& limits) {
  NOMVEL_WORK_CHECK(check_search_request_text(scope));
  NOMVEL_WORK_CHECK(runtime::check_execution_limits(limits));
  // Tokens, cost and time are ceilings, but operations and workers must be exactly 1. A
  // well-formed request outside these bounds gets kCapacity, which callers can tell apart from
  // kInvalid.
  const bool single_read = limits.model_tokens <= kPublicReadModelTokens &&
                           limits.cost_micro_usd <= kPublicReadCostMicroUsd && limits.operations == 1 &&
                           limits.timeout_seconds <= kPublicReadTimeoutSeconds && limits.max_workers == 1;
  return single_read ? kAccepted : kCapacity;
}

WorkCheck work_provider_search_record_is_valid(const WorkProviderSearchEvidenceV1& evidence) {
  // The enum's numeric value is the index into kSearchIdPrefixes, so table order must follow the
  // enum. The range test has to come before the lookup.
  const auto provider = static_cast<std::size_t>(evidence.provider);
  if (provider >= kSearchIdPrefixes.size()) return kInvalid;
  if (!answered_by_asked_model(evidence) || evidence.version != 1) return kInvalid;
  const auto& prefixes = kSearchIdPrefixes[provider];
  if (!is_provider_object_id(evidence.response_id, prefixes.response) ||
      !is_provider_object_id(evidence.search_call_id, prefixes.call)) {
    return kInvalid;
  }
  return evidence.provider == WorkSearchProvider::Browser ? check_browser_search(evidence)
                                                           : check_model_search(evidence);
}

WorkCheck search_ranking_is_valid(const WorkPublicSearchRanking& ranking,
                                  const WorkProviderSearchEvidenceV1& evidence) {
  const std::size_t count = evidence.citations.size();
  const auto& preferred = ranking.preferred;
  if (preferred.size() > count) return kInvalid;
  // Ids start at 1, so slot 0 stays unused. With three citations, {3, 1} passes, while {0}, {4}
  // and {2, 2} are refused. The ranking may be partial or empty.
  std::vector<bool> seen(count + 1, false);
  for (const std::uint16_t id : preferred) {
    if (id < 1 || id > count || seen[id]) return kInvalid;
    seen[id] = true;
  }
  // A ranking is a model call of its own; one that preferred anything must have spent an operation on it.
  if (!preferred.empty() && ranking.usage.operations == 0) return kInvalid;
  return kAccepted;
}

// Here n counts from 0, unlike ranking ids: ranking id 1 is n = 0. A browser result yields its
// snippet, or its title when it has none.
std::expected<std::string, WorkRefusal> provider_search_source_at(const WorkProviderSearchEvidenceV1& evidence,
                                                                  std::size_t n) {
  if (n >= evidence.citations.size()) return std::unexpected(WorkRefusal::NotFound);
  const auto& citation = evidence.citations[n];
  if (evidence.provider == WorkSearchProvider::Browser) return citation.snippet.value_or(citation.title);
  // The window opens up to kSourceLeadChars before the cited span to give context, and the
  // comparison keeps the start from dropping below zero. Its length is fixed by kSourceChars, so
  // end_index plays no part.
  const std::size_t first = citation.start_index > kSourceLeadChars ? citation.start_index - kSourceLeadChars : 0;
  std::string text = char_window(evidence.answer, first, kSourceChars);
  if (text.empty()) return std::unexpected(WorkRefusal::Invalid);
  return text;
}

}  // namespace nomvel::core::work::search
