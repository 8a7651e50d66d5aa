#pragma once
// What a search step shows of the sources it found: one key per page so that two spellings of one address count
// once, the count line, and the sources block the step publishes; and the run's address lists that grow without
// repeats.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ulid.hpp"

namespace nomvel::app::work {

inline constexpr std::size_t kMaxSummarySources = 64;
inline constexpr std::size_t kMaxSourceLabelChars = 200;
inline constexpr std::size_t kMaxSummaryBodyChars = 4000;
inline constexpr std::uint8_t kSourcesSummaryKind = 5;

// The address without its fragment, its "utm_source" pairs and its trailing slashes, lower-cased; a text that is no
// address is only lower-cased.
std::string address_key(std::string_view address);

// "No sources found", "Found 1 source", "Found 2 sources".
std::string source_count_phrase(std::uint64_t count);

struct SummarySource {
  std::string address;
  std::string title;
};

struct SourcesSummaryItem {
  std::string label;
  std::string kind;  // "source"
  std::uint32_t number = 0;
  std::uint32_t position = 0;  // in the result's list, from 0
  friend bool operator==(const SourcesSummaryItem&, const SourcesSummaryItem&) = default;
};

struct SourcesSummaryReference {
  core::Ulid result;
  std::uint16_t position = 0;  // from 1
  friend bool operator==(const SourcesSummaryReference&, const SourcesSummaryReference&) = default;
};

struct SourcesSummary {
  std::string title;
  std::string heading;  // "Sources"
  std::vector<SourcesSummaryReference> references;
  std::uint8_t kind = kSourcesSummaryKind;
  std::string body;
  std::vector<std::string> extra;
  std::vector<SourcesSummaryItem> items;
};

// At most 64 sources count: one item per distinct address key, one reference per position.
SourcesSummary build_sources_summary(std::string_view title, std::string_view result_text, core::Ulid result_id,
                                     std::span<const SummarySource> sources);

struct RunPageEntry {
  std::string title;
  std::string address;
  friend bool operator==(const RunPageEntry&, const RunPageEntry&) = default;
};

// A run's addresses, and one page entry for each.
struct RunAddressLists {
  std::vector<std::string> addresses;
  std::vector<RunPageEntry> pages;
};

// Appends each address the lists do not hold yet (exact text), with a page entry of empty title.
void add_new_addresses(RunAddressLists& lists, std::span<const std::string> addresses);

}  // namespace nomvel::app::work
