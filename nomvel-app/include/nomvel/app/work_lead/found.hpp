#pragma once
// What a part found on the pages it read, as the compact facet the lead gets with the part's outcome: the kind of
// thing found and at most six items, repeats dropped and, when asked, the cheapest first, each with the source key
// the lead cites it by.

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/app/work_lead/found_text.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_lead {

class WorkRunHandle;

// The read a record came from, from which its source key is minted.
struct FoundRecordSource {
  ::nomvel::core::work::ids::WorkArtifactId read_id;
  std::uint16_t item = 1;
  std::optional<std::string> address;
};

struct FoundRecordFact {
  std::string label;
  std::string value;
};

// One thing a page showed to choose between, its texts as read on the page.
struct FoundRecord {
  std::optional<FoundRecordSource> source;
  std::string name;
  std::vector<std::string> image_candidates;
  std::vector<FoundRecordFact> facts;
  std::optional<std::string> subtitle;
  std::optional<std::string> address;
  std::optional<std::string> price;
  std::optional<std::string> rating;
  std::optional<PriceKind> price_kind;
  std::optional<std::string> link;
  // The address the part's step read.
  std::optional<std::string> step_address;
};

// What a part's run gave back, as the found records read it: its steps and the reads they made.
namespace part_results {
struct Money {
  std::string amount;
  std::string unit;
};
struct Empty {};
using CellValue = std::variant<Empty, std::string, Money, std::int64_t, bool>;
struct RowHead {
  std::string title;
  std::optional<std::string> address;
  std::optional<std::string> subtitle;
  std::vector<std::string> images;
};
struct NativeRows {
  std::vector<std::string> columns;
  std::vector<RowHead> heads;
  std::vector<std::vector<CellValue>> cells;
};
struct Read {
  ::nomvel::core::work::ids::WorkArtifactId id;
  // The pages the read names (read and item), first first.
  std::vector<FoundRecordSource> pages;
  std::optional<NativeRows> rows;
};
struct Step {
  ::nomvel::core::work::ids::WorkPartId part;
  std::uint8_t status = 0;
  // The step's arguments are a page read's, beginning with the address read.
  std::optional<std::string> read_address;
  std::vector<::nomvel::core::work::ids::WorkArtifactId> reads;
};
}  // namespace part_results
struct PartRunResults {
  std::vector<part_results::Step> steps;
  std::vector<part_results::Read> reads;
};

// The records of the part's done page-read steps, one per native row with a title: each cell rendered as text and
// taken, by its column's name, as a price, the rating, the link, a picture or a fact.
std::vector<FoundRecord> found_records_from_rows(const PartRunResults& results,
                                                 const ::nomvel::core::work::ids::WorkPartId& part);

std::string_view found_facet_name(FoundFacetKind kind);

inline constexpr std::size_t kFoundItemsMax = 6;
inline constexpr std::size_t kFoundNameChars = 200;
inline constexpr std::size_t kFoundSubtitleChars = 80;
inline constexpr std::size_t kFoundImagesMax = 3;
inline constexpr std::size_t kFoundPriceDisplayChars = 64;
inline constexpr std::size_t kFoundFactsMax = 4;

// The facet as compact JSON text, and the source keys its items carry, each once, in the order of first use.
struct FoundFacet {
  std::string json;
  std::vector<std::string> source_keys;
};

// Nothing when no record is left, or for places that show neither price, rating nor picture.
std::optional<FoundFacet> build_found_facet(std::span<const FoundRecord> records, FoundFacetKind kind,
                                            std::optional<std::string_view> query, bool sort_by_price,
                                            WorkRunHandle& run);

// The items of the kept records; `shared_addresses` are given as no item's "url". Each source key is added once.
nlohmann::json found_record_items(std::span<const FoundRecord* const> kept,
                                  std::span<const std::string> shared_addresses, WorkRunHandle& run,
                                  std::vector<std::string>& source_keys);

// The record's price amount when it has one in `currency` (in any currency when none is asked).
std::optional<double> record_price_in_currency(const std::optional<std::string>& currency, const FoundRecord& record);

}  // namespace nomvel::app::work_lead
