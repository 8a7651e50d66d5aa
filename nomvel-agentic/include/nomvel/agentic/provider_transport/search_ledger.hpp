#pragma once
// The web searches a provider ran during one lead turn, with the sources it found and cited: kept by the Responses
// and Messages readers as the stream goes, built at the end for Gemini answers. Every part is bounded; what passes a
// bound is dropped, never cut off halfway through a record.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::agentic::provider_transport {

inline constexpr std::size_t kMaxLedgerSearches = 32;
inline constexpr std::size_t kMaxSearchSources = 20;
inline constexpr std::size_t kMaxSearchQueryChars = 400;
inline constexpr std::size_t kMaxSourceUrlBytes = 2048;
inline constexpr std::size_t kMaxSourceTitleChars = 300;
inline constexpr std::size_t kMaxSourceCitedChars = 400;

struct LeadSearchSource {
  std::string url;
  std::string title;
  std::string cited_text;
  friend bool operator==(const LeadSearchSource&, const LeadSearchSource&) = default;
};

struct LeadSearchRecord {
  // The provider's call id of the search, when it gave one.
  std::optional<std::string> provider_id;
  std::string query;
  std::vector<LeadSearchSource> sources;
  friend bool operator==(const LeadSearchRecord&, const LeadSearchRecord&) = default;
};

struct LeadSearchLedger {
  std::vector<LeadSearchRecord> records;
  // Every search started, also those past the records' bound; saturates.
  std::uint32_t searches = 0;
};

// Counts a search; with room, opens its record with the query trimmed to 400 characters.
void record_search(LeadSearchLedger& ledger, std::optional<std::string_view> provider_id, std::string_view query);

// Adds a source to the newest record with the provider id (or to the newest record, without one). A URL already
// listed there only fills its empty title and cited text; a refused URL, a missing record or a full record drops it.
void add_search_source(LeadSearchLedger& ledger, std::optional<std::string_view> provider_id, std::string_view url,
                       std::string_view title, std::string_view cited_text);

// A citation in the answer text: the newest record listing the URL takes it, under that record's provider id;
// when none lists it, the newest record does.
void add_search_citation(LeadSearchLedger& ledger, std::string_view url, std::string_view title,
                         std::string_view cited_text);

// White space trimmed at both ends, then at most `count` characters.
std::string trim_to_chars(std::string_view text, std::size_t count);

// An http or https URL of at most 2,048 bytes.
bool accept_source_url(std::string_view url);

}  // namespace nomvel::agentic::provider_transport
