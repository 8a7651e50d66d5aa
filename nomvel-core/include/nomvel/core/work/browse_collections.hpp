#pragma once
// The rows a browsing step pulls out of the pages it visits: a title, typed columns (every row also carries a name
// of its own) and the most rows the step may return. Registered under nomvel_core::work::collection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::collection {

// How a column's value is obtained.
enum class WorkBrowseExtraction : std::uint8_t {
  // Copied as the page shows it (names, prices as displayed, dates).
  Verbatim,
  // Normalised or summarised by the model; what a column without "extraction" reads as.
  Generate,
};

namespace browse_value {
struct Text {
  friend bool operator==(const Text&, const Text&) = default;
};
struct Money {
  // Three-letter currency codes the amount may be given in; "permitted_currencies" in JSON.
  std::vector<std::string> currencies;
  friend bool operator==(const Money&, const Money&) = default;
};
struct Url {
  friend bool operator==(const Url&, const Url&) = default;
};
// A picture of the thing the row describes.
struct ImageUrl {
  friend bool operator==(const ImageUrl&, const ImageUrl&) = default;
};
}  // namespace browse_value

// The kind of value a column holds, in the order of the "kind" tags.
using WorkBrowseValue =
    std::variant<browse_value::Text, browse_value::Money, browse_value::Url, browse_value::ImageUrl>;
namespace browse_value {
// Beside the alternatives, where argument-dependent lookup of the variant finds it.
NOMVEL_JSON_TYPE(WorkBrowseValue);
}  // namespace browse_value

struct WorkBrowseColumn {
  std::string name;
  WorkBrowseValue value;
  // Only when a row without this value is useless.
  bool required = false;
  WorkBrowseExtraction extraction = WorkBrowseExtraction::Generate;
  friend bool operator==(const WorkBrowseColumn&, const WorkBrowseColumn&) = default;
};

struct WorkBrowseCollection {
  std::string title;
  std::vector<WorkBrowseColumn> columns;
  std::uint8_t max_items = 0;
  friend bool operator==(const WorkBrowseCollection&, const WorkBrowseCollection&) = default;
};

inline constexpr std::size_t kBrowseTitleBytes = 512;
inline constexpr std::size_t kBrowseColumnsMax = 16;
inline constexpr std::size_t kBrowseItemsMax = 32;
// Cells a step may return, the row's own name counted as one more column.
inline constexpr std::size_t kBrowseCellsMax = 256;
inline constexpr std::size_t kBrowseColumnNameBytes = 64;
inline constexpr std::size_t kBrowseCurrenciesMax = 16;
inline constexpr std::size_t kBrowseImageColumnsMax = 3;
// Every row carries its own name, so no column may take it.
inline constexpr std::string_view kBrowseRowNameColumn = "name";

// The title, the column and row counts, the cell bound, distinct ASCII column names other than "name", money only
// generated and in 1 to 16 distinct upper-case codes, at most three picture columns; `Invalid` otherwise.
WorkCheck validate_work_browse_collection(const WorkBrowseCollection& collection);
// What the lead agent is told when `validate_work_browse_collection` refuses its collection.
inline constexpr std::string_view kBrowseCollectionRefusal =
    "records needs a title, 1 to 32 max_items, 1 to 16 distinct ASCII column names other than name, at most three "
    "image_url columns, money only with generate, and (columns + 1) × max_items ≤ 256";
// The collection check as the lead agent's tool reports it: none when admitted, kBrowseCollectionRefusal otherwise.
std::optional<std::string_view> browse_collection_refusal(const WorkBrowseCollection& collection);
// How the lead agent's tools describe the argument that fills a collection.
inline constexpr std::string_view kBrowseCollectionToolText =
    "Rows to extract, one per thing found. Each row already has a name. Columns: distinct ASCII names; value kind "
    "text, url, image_url (up to three, pictures of that thing) or money with permitted_currencies; required false "
    "unless a row without it is useless; extraction verbatim for text copied as shown (names, prices as displayed, "
    "dates), generate for normalized or summarized values. (columns + 1) × max_items ≤ 256.";

NOMVEL_JSON_TYPE(WorkBrowseExtraction);
NOMVEL_JSON_TYPE(WorkBrowseColumn);
NOMVEL_JSON_TYPE(WorkBrowseCollection);

}  // namespace nomvel::core::work::collection
