/*
 * Condenses a list of sources into a summary with labelled items, numbered references and a short
 * body, and keeps a run's address list free of repeats. The summary treats addresses as equal by a
 * normalized key, while the run's list compares them exactly as written.
 */
#include "nomvel/app/work/source_summaries.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <unordered_set>

#include "nomvel/app/work/address_cleaning.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work {

// The address is parsed again after cleaning so the fragment can be dropped, then trailing slashes
// and letter case are evened out. Text that doesn't parse is only lower-cased and keeps its
// slashes.
std::string address_key(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed) return core::utf8::to_lower_full(address);
  const std::string cleaned = clean_address(address);
  const auto reparsed = url::parse(cleaned);
  std::string_view text = reparsed ? reparsed->href_without_fragment() : std::string_view(cleaned);
  while (text.ends_with('/')) text.remove_suffix(1);
  return core::utf8::to_lower_full(text);
}

std::string source_count_phrase(std::uint64_t count) {
  if (count == 0) return "No sources found";
  if (count == 1) return "Found 1 source";
  return fmt::format("Found {} sources", count);
}

SourcesSummary build_sources_summary(std::string_view title, std::string_view result_text, core::Ulid result_id,
                                     std::span<const SummarySource> sources) {
  SourcesSummary summary;
  summary.title = std::string(title);
  summary.heading = "Sources";
  const std::size_t counted = std::min(sources.size(), kMaxSummarySources);
  std::unordered_set<std::string> seen;
  for (std::size_t position = 0; position < counted; ++position) {
    const SummarySource& source = sources[position];
    // The first source with a given key wins. Skipped duplicates still use up a position: for A,
    // A, B the items carry positions 0 and 2, while the references below run 1, 2, 3.
    if (!seen.insert(address_key(source.address)).second) continue;
    std::string label(core::utf8::first_chars(core::utf8::trim_white_space(source.title), kMaxSourceLabelChars));
    if (label.empty()) {
      const auto parsed = url::parse(source.address);
      label = parsed && parsed->has_host() && !parsed->host().empty() ? std::string(parsed->host()) : "Source";
    }
    summary.items.push_back(SourcesSummaryItem{std::move(label), "source", 0, static_cast<std::uint32_t>(position)});
  }
  for (std::size_t position = 1; position <= counted; ++position)
    summary.references.push_back(SourcesSummaryReference{result_id, static_cast<std::uint16_t>(position)});
  summary.body = core::utf8::is_blank(result_text)
                     ? std::string("Sources found")
                     : std::string(core::utf8::first_chars(result_text, kMaxSummaryBodyChars));
  return summary;
}

// The search covers entries added earlier in the same call, so repeats inside `addresses` are
// dropped too. Both lists must grow together.
void add_new_addresses(RunAddressLists& lists, std::span<const std::string> addresses) {
  for (const std::string& address : addresses) {
    if (std::ranges::find(lists.addresses, address) != lists.addresses.end()) continue;
    lists.addresses.push_back(address);
    lists.pages.push_back(RunPageEntry{"", address});
  }
}

}  // namespace nomvel::app::work
