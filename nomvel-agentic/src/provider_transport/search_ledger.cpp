/*
 * Keeps a bounded list of the searches behind an answer, each with its query and sources.
 * record_search opens a record, and sources and citations attach to one afterwards, so with no
 * record yet they are dropped. Text is trimmed and cut by characters, and whatever exceeds a limit
 * is left out without an error.
 */
#include "nomvel/agentic/provider_transport/search_ledger.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agentic::provider_transport {

namespace {

// Goes from the back, so a repeated id finds its latest record, and no id at all means the newest
// one. The pointer is good only until records grows.
LeadSearchRecord* newest_record(LeadSearchLedger& ledger, std::optional<std::string_view> provider_id) {
  for (auto record = ledger.records.rbegin(); record != ledger.records.rend(); ++record) {
    if (!provider_id || record->provider_id == *provider_id) return &*record;
  }
  return nullptr;
}

bool lists_url(const LeadSearchRecord& record, std::string_view url) {
  return std::ranges::any_of(record.sources, [&](const LeadSearchSource& source) { return source.url == url; });
}

}  // namespace

std::string trim_to_chars(std::string_view text, std::size_t count) {
  // Trimming comes before the cut so that leading white space does not use up the count: "  abcd"
  // cut to 2 gives "ab".
  return std::string(core::utf8::first_chars(core::utf8::trim_white_space(text), count));
}

bool accept_source_url(std::string_view url) {
  if (url.size() > kMaxSourceUrlBytes) return false;
  const auto parsed = url::parse(url);
  return parsed && (parsed->scheme() == "http" || parsed->scheme() == "https");
}

void record_search(LeadSearchLedger& ledger, std::optional<std::string_view> provider_id, std::string_view query) {
  // Stops at the maximum instead of wrapping to 0. It counts before the cap on records is tested,
  // so searches can be larger than the number of records.
  if (ledger.searches < std::numeric_limits<std::uint32_t>::max()) ++ledger.searches;
  if (ledger.records.size() >= kMaxLedgerSearches) return;
  LeadSearchRecord record;
  if (provider_id) record.provider_id = std::string(*provider_id);
  record.query = trim_to_chars(query, kMaxSearchQueryChars);
  ledger.records.push_back(std::move(record));
}

void add_search_source(LeadSearchLedger& ledger, std::optional<std::string_view> provider_id, std::string_view url,
                       std::string_view title, std::string_view cited_text) {
  if (!accept_source_url(url)) return;
  LeadSearchRecord* record = newest_record(ledger, provider_id);
  if (record == nullptr) return;
  const auto listed = std::ranges::find(record->sources, url, &LeadSearchSource::url);
  if (listed != record->sources.end()) {
    // A URL is listed once per record. A repeat only fills in a title or cited text that is still
    // empty and never overwrites one.
    if (listed->title.empty()) listed->title = trim_to_chars(title, kMaxSourceTitleChars);
    if (listed->cited_text.empty()) listed->cited_text = trim_to_chars(cited_text, kMaxSourceCitedChars);
    return;
  }
  // Tested after the lookup, so a full record can still gain details for a source it already
  // lists.
  if (record->sources.size() >= kMaxSearchSources) return;
  record->sources.push_back({std::string(url), trim_to_chars(title, kMaxSourceTitleChars),
                             trim_to_chars(cited_text, kMaxSourceCitedChars)});
}

// A citation names no search, so it goes by the id of the newest record that lists the URL. A URL
// that no record lists is added to the newest record as a new source.
void add_search_citation(LeadSearchLedger& ledger, std::string_view url, std::string_view title,
                         std::string_view cited_text) {
  // Owns a copy of the id, which the view passed on below points into.
  std::optional<std::string> provider_id;
  const auto listing = std::ranges::find_if(ledger.records.rbegin(), ledger.records.rend(),
                                            [&](const LeadSearchRecord& record) { return lists_url(record, url); });
  if (listing != ledger.records.rend()) provider_id = listing->provider_id;
  add_search_source(ledger, provider_id ? std::optional<std::string_view>(*provider_id) : std::nullopt, url, title,
                    cited_text);
}

}  // namespace nomvel::agentic::provider_transport
