/*
 * Turns a search request into a results-page URL for the configured engine, and turns the results
 * read from that page into a checked search record. If that record is turned down, or a search is
 * asked for without results, the query goes to the attached fallback backend. The fallback sits
 * behind a shared_ptr, so running searches keep it alive and count their uses on the same atomic.
 * A request must name the browser provider and this engine's id to get a page URL, an estimate or
 * a record.
 */
#include "nomvel/agentic/provider_transport/browser_search.hpp"

#include <array>

#include "nomvel/core/utf8.hpp"
#include "nomvel/core/work/search.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

using core::search::SearchEngine;
namespace utf8 = core::utf8;

struct FreshnessPair {
  std::string_view name;
  std::string_view value;
};

// The position in pairs is the numeric value of SearchEngine, so the entries must keep the order
// of that enum.
struct FreshnessSuffix {
  std::string_view suffix;
  // Google, DuckDuckGo, Bing, Brave; an empty name sends nothing.
  std::array<FreshnessPair, 4> pairs;
};

// No suffix is the ending of another, so at most one matches a query. The leading space belongs to
// the suffix: cutting " (past week)" from "rust (past week)" leaves "rust" with no trailing blank.
constexpr std::array<FreshnessSuffix, 4> kFreshnessSuffixes = {{
    {" (past day)", {{{"tbs", "qdr:d"}, {"df", "d"}, {"filters", "ex1:\"ez1\""}, {"tf", "pd"}}}},
    {" (past week)", {{{"tbs", "qdr:w"}, {"df", "w"}, {"filters", "ex1:\"ez2\""}, {"tf", "pw"}}}},
    {" (past month)", {{{"tbs", "qdr:m"}, {"df", "m"}, {"filters", "ex1:\"ez3\""}, {"tf", "pm"}}}},
    {" (past year)", {{{"tbs", "qdr:y"}, {"df", "y"}, {"", ""}, {"tf", "py"}}}},
}};

std::optional<FreshnessPair> freshness_pair(const FreshnessSuffix& suffix, SearchEngine engine) {
  const auto at = static_cast<std::size_t>(engine);
  // An engine numbered 4 or higher has no column here and gets no filter, just like an entry with
  // an empty name.
  if (at >= suffix.pairs.size() || suffix.pairs[at].name.empty()) return std::nullopt;
  return suffix.pairs[at];
}

// Rebuilds the address as text, with the pair placed before the fragment, since what follows '#'
// is not part of the query. For example, "?q=rust#top" with tbs and "qdr:w" becomes
// "?q=rust&tbs=qdr%3Aw#top". The result is parsed again, so it can come back empty.
std::optional<url::Url> with_query_pair(const url::Url& url, const FreshnessPair& pair) {
  std::string text(url.href_without_fragment());
  text += url.query() ? "&" : "?";
  text += url::form_urlencode(pair.name);
  text += '=';
  text += url::form_urlencode(pair.value);
  if (const auto fragment = url.fragment()) {
    text += '#';
    text += *fragment;
  }
  return url::parse(text);
}

// The results kept in page order: at most 16, each URL once, titles and snippets collapsed and cut.
std::vector<core::work::search::WorkProviderSearchCitation> kept_results(
    const std::vector<BrowserSearchResult>& results) {
  std::vector<core::work::search::WorkProviderSearchCitation> kept;
  for (const BrowserSearchResult& result : results) {
    // The limit counts kept results, so skipped ones do not use up places.
    if (kept.size() == kMaxBrowserResults) break;
    // Only kept results are compared: the first one with a title wins, and a result dropped for
    // its blank title does not block a later one with the same URL.
    if (std::ranges::any_of(kept, [&](const auto& earlier) { return earlier.url == result.url; })) continue;
    // Collapsing comes before cutting, so that runs of white space do not eat into the byte limit.
    std::string title = truncate_to_boundary(push_collapsed_whitespace(result.title), kMaxBrowserTitleBytes);
    if (title.empty()) continue;
    std::optional<std::string> snippet;
    if (result.snippet) {
      std::string cut = truncate_to_boundary(push_collapsed_whitespace(*result.snippet), kMaxBrowserSnippetBytes);
      // A blank snippet becomes an absent one, and the result itself stays.
      if (!cut.empty()) snippet = std::move(cut);
    }
    kept.push_back({result.url, std::move(title), 0, 0, std::move(snippet)});
  }
  return kept;
}

// Claims one use, or returns false once the limit is reached. The limit is tested again on each
// round because a failed exchange reloads seen; a separate test and increment would let two
// searches both take the last use.
bool take_fallback_use(std::atomic<std::uint8_t>& used) {
  std::uint8_t seen = used.load();
  do {
    if (seen >= kMaxSearchFallbacks) return false;
  } while (!used.compare_exchange_weak(seen, static_cast<std::uint8_t>(seen + 1)));
  return true;
}

// Made from copies, so that the search outlives the backend object that started it.
asio::awaitable<SearchOutcome> fallback_search(std::shared_ptr<BrowserSearchBackend::Fallback> fallback,
                                               std::string query, WorkExecutionLimits limits) {
  if (!fallback) co_return refused(WorkRefusal::Unavailable);
  if (!take_fallback_use(fallback->used)) co_return refused(WorkRefusal::Unavailable);
  WorkPublicSearchScope request{fallback->choice.provider, fallback->choice.model, std::move(query)};
  SearchOutcome outcome = co_await fallback->backend->search_with_context(std::move(request), {}, limits);
  // A refused search gives its use back, so it does not count towards kMaxSearchFallbacks. Other
  // outcomes stay counted.
  if (std::holds_alternative<SearchRefused>(outcome)) fallback->used.fetch_sub(1);
  co_return outcome;
}

asio::awaitable<SearchOutcome> results_search(SearchEngine engine, bool engine_choice,
                                              std::shared_ptr<BrowserSearchBackend::Fallback> fallback,
                                              WorkPublicSearchScope request, std::vector<BrowserSearchResult> results,
                                              WorkExecutionLimits limits) {
  // Both tests come before any record is built, and failing either one refuses outright without
  // trying the fallback.
  if (!engine_choice || !core::work::runtime::check_execution_limits(limits)) co_return refused(WorkRefusal::Invalid);
  const std::string id(core::search::search_engine_id(engine));
  WorkProviderSearchEvidenceV1 record;
  record.provider = WorkSearchProvider::Browser;
  record.model = id;
  record.response_model = id;
  record.response_id = new_search_id("zb_");
  record.search_call_id = new_search_id("zq_");
  record.citations = kept_results(results);
  if (auto checked = checked_record(std::move(record))) {
    co_return SearchPerformed{{0, 0, 1, core::work::runtime::WorkUsageAccounting::Exact}, std::move(checked)};
  }
  // The query was not altered on the way, so the fallback receives it with any freshness suffix
  // still in place.
  co_return co_await fallback_search(std::move(fallback), std::move(request.query), limits);
}

}  // namespace

SearchBackendIdentity BrowserSearchBackend::identity() const {
  return {WorkSearchProvider::Browser, std::string(core::search::search_engine_id(engine_))};
}

std::optional<WorkSearchFallbackV1> BrowserSearchBackend::fallback() const {
  if (!fallback_) return std::nullopt;
  return fallback_->choice;
}

std::optional<BrowserResultsPage> BrowserSearchBackend::results_page_url(const WorkPublicSearchScope& request) const {
  if (!is_engine_search_choice(*this, request)) return std::nullopt;
  auto url = browser_search_url(*this, request.query);
  if (!url) return std::nullopt;
  return BrowserResultsPage{std::move(*url), engine_};
}

asio::awaitable<SearchOutcome> BrowserSearchBackend::search_with_results(WorkPublicSearchScope request,
                                                                         std::vector<BrowserSearchResult> results,
                                                                         WorkExecutionLimits limits) {
  // Worked out on its own line because the call below moves from request, and function arguments
  // have no fixed order of evaluation.
  const bool engine_choice = is_engine_search_choice(*this, request);
  return results_search(engine_, engine_choice, fallback_, std::move(request), std::move(results), limits);
}

// Answers with the fallback's estimate when there is one, and otherwise with the single exact use
// that a record made from page results reports.
std::optional<WorkUsage> BrowserSearchBackend::estimate(const WorkPublicSearchScope& request,
                                                        std::span<const SearchContextItem>) const {
  if (!is_engine_search_choice(*this, request)) return std::nullopt;
  // A results page that gives nothing falls back: the fallback's price is what the search may come to.
  if (fallback_) {
    // The request names the browser provider, so it is readdressed to the fallback's provider and
    // model before being priced.
    const WorkPublicSearchScope fallback_request{fallback_->choice.provider, fallback_->choice.model, request.query};
    if (auto usage = fallback_->backend->estimate(fallback_request, {})) return usage;
  }
  return WorkUsage{0, 0, 1, core::work::runtime::WorkUsageAccounting::Exact};
}

// Has no page results to work from, so it goes straight to the fallback. This is a plain function
// that returns an awaitable: the tests run at the call, and what is awaited later holds copies and
// does not touch this object.
asio::awaitable<SearchOutcome> BrowserSearchBackend::search_with_context(WorkPublicSearchScope request,
                                                                         std::vector<SearchContextItem>,
                                                                         WorkExecutionLimits limits) {
  if (is_engine_search_choice(*this, request) && !browser_search_url(*this, request.query)) {
    // The lambda captures nothing, so its coroutine does not depend on the closure object, which
    // is gone by the time the awaitable runs.
    return []() -> asio::awaitable<SearchOutcome> { co_return refused(WorkRefusal::Invalid); }();
  }
  return fallback_search(fallback_, std::move(request.query), limits);
}

std::expected<BrowserSearchBackend, BrowserSearchRefusal> browser_search_backend(SearchEngine engine,
                                                                                 std::string search_template) {
  // Only the Custom engine has its template checked here; for the others it is stored as given.
  if (engine == SearchEngine::Custom && !core::search::is_valid_search_url_template(search_template)) {
    return std::unexpected(BrowserSearchRefusal::InvalidTemplate);
  }
  return BrowserSearchBackend(engine, std::move(search_template));
}

std::optional<BrowserSearchBackend> attach_search_fallback(BrowserSearchBackend backend,
                                                           std::shared_ptr<WorkSearchBackend> handle,
                                                           std::optional<WorkSearchFallbackV1> choice) {
  if (!handle || !choice || !core::work::search::is_search_provider_id(choice->provider, choice->model)) {
    return std::nullopt;
  }
  auto fallback = std::make_shared<BrowserSearchBackend::Fallback>();
  fallback->choice = std::move(*choice);
  fallback->backend = std::move(handle);
  backend.fallback_ = std::move(fallback);
  return backend;
}

// Recognises a freshness suffix only at the very end of the query and in exact spelling. It is cut
// off even when the engine has no filter for it: on Bing, "rust (past year)" searches for plain
// "rust".
std::optional<url::Url> browser_search_url(const BrowserSearchBackend& backend, std::string_view query) {
  const FreshnessSuffix* cut = nullptr;
  for (const FreshnessSuffix& suffix : kFreshnessSuffixes) {
    if (query.ends_with(suffix.suffix)) {
      cut = &suffix;
      query.remove_suffix(suffix.suffix.size());
      break;
    }
  }
  auto url = core::search::search_url_for_engine(backend.engine(), query, backend.search_template());
  if (!url || !cut) return url;
  const auto pair = freshness_pair(*cut, backend.engine());
  if (!pair) return url;
  return with_query_pair(*url, *pair);
}

bool is_engine_search_choice(const BrowserSearchBackend& backend, const WorkPublicSearchScope& request) {
  return core::work::search::check_search_request_text(request) && request.provider == WorkSearchProvider::Browser &&
         request.model == core::search::search_engine_id(backend.engine());
}

// Cuts by bytes without splitting a character. With a limit of 5, "caffé" takes 6 bytes and byte 5
// falls inside the "é", so the cut moves back to 4 and gives "caff".
std::string truncate_to_boundary(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  return std::string(text.substr(0, utf8::floor_char_boundary(text, limit)));
}

// Turns each inner run of white space into one space and drops it at both ends: "  a \t b " gives
// "a b". The output is never longer than the input, so the one reserve is enough.
std::string push_collapsed_whitespace(std::string_view text) {
  std::string collapsed;
  collapsed.reserve(text.size());
  bool gap = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t begin = pos;
    const auto c = utf8::next(text, pos);
    // A byte that begins no character is kept as it is: it is no white space.
    if (!c) pos = begin + 1;
    if (c && utf8::is_white_space(*c)) {
      // Stays false until something has been written, which drops leading white space. A gap at
      // the end is never written, because the space is added only before a following character.
      gap = !collapsed.empty();
      continue;
    }
    if (gap) collapsed += ' ';
    gap = false;
    collapsed.append(text.substr(begin, pos - begin));
  }
  return collapsed;
}

}  // namespace nomvel::agentic::provider_transport
