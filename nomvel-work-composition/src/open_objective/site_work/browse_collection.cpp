/*
 * Turns a requested browse collection into the schema for reading a site: a required verbatim
 * title, then one field per column in column order. The collection is validated first, the columns
 * become fields next, and the URL and image roles are then attached by column name. A refusal from
 * validation is passed on as it is, while a failure in a later required step becomes Invalid.
 */
#include "nomvel/work_composition/open_objective/site_work/browse_collection.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace nomvel::work_composition::open_objective {

namespace obs = agentic::observation;
namespace col = core::work::collection;
using core::work::WorkRefusal;

namespace {

// Names under which a url column of a one-record collection is the page's own address.
constexpr std::array<std::string_view, 4> kPageAddressNames{"url", "homepage", "page_url", "listing_url"};

bool is_url_column(const col::WorkBrowseColumn& column) {
  return std::holds_alternative<col::browse_value::Url>(column.value);
}
bool is_image_column(const col::WorkBrowseColumn& column) {
  return std::holds_alternative<col::browse_value::ImageUrl>(column.value);
}

// Picks the field builder by the column's value type. The page_address flag matters for Url
// columns alone, and a field that could not be built is returned before any marking touches it.
obs::FieldResult column_field(const col::WorkBrowseColumn& column, bool page_address) {
  return std::visit(
      [&](const auto& kind) -> obs::FieldResult {
        using Kind = std::decay_t<decltype(kind)>;
        if constexpr (std::is_same_v<Kind, col::browse_value::Money>) {
          return obs::money_field(column.name, column.required, kind.currencies);
        } else if constexpr (std::is_same_v<Kind, col::browse_value::Url>) {
          auto field = obs::url_field(column.name, column.required, kBrowseUrlFieldBytes);
          if (!field || !page_address) return field;
          return obs::mark_page_address(std::move(*field));
        } else if constexpr (std::is_same_v<Kind, col::browse_value::ImageUrl>) {
          return obs::image_url_field(column.name, column.required, kBrowseUrlFieldBytes);
        } else {
          // Every remaining value type lands here, so a type newly added to the variant would
          // become text without a compile error.
          auto field = obs::text_field(column.name, column.required, kBrowseTextFieldBytes);
          if (!field || column.extraction != col::WorkBrowseExtraction::Verbatim) return field;
          return obs::mark_verbatim(std::move(*field));
        }
      },
      column.value);
}

}  // namespace

std::expected<SiteCollectionSpec, WorkRefusal> site_collection_from_browse(
    const col::WorkBrowseCollection& collection) {
  // Has to come first, because the code below relies on the columns without checking them again.
  if (const core::work::WorkCheck check = col::validate_work_browse_collection(collection); !check) {
    return std::unexpected(check.refusal());
  }
  auto title = obs::text_field(std::string(kBrowseTitleFieldName), true, kBrowseTitleFieldBytes);
  if (title) title = obs::mark_verbatim(std::move(*title));
  // One test covers both a title that could not be built and one that could not be marked.
  if (!title) return std::unexpected(WorkRefusal::Invalid);

  // The first URL column becomes the record's URL field; the end iterator stands for none.
  const auto url_key = std::ranges::find_if(collection.columns, is_url_column);
  std::vector<SchemaField> fields{std::move(*title)};
  fields.reserve(collection.columns.size() + 1);
  for (auto it = collection.columns.begin(); it != collection.columns.end(); ++it) {
    // A single record may be the page itself. With max_items 1 and URL columns "link", "homepage"
    // and "docs", the first is marked for its position and the second for its name, but "docs" is
    // not. With max_items 2 none is marked.
    const bool page_address =
        collection.max_items == 1 && is_url_column(*it) &&
        (it == url_key || std::ranges::find(kPageAddressNames, it->name) != kPageAddressNames.end());
    auto field = column_field(*it, page_address);
    if (!field) return std::unexpected(WorkRefusal::Invalid);
    fields.push_back(std::move(*field));
  }

  std::optional<SiteCollectionSpec> spec =
      new_site_collection(collection.title, std::move(fields), collection.max_items);
  // From here an empty spec means an earlier step failed; later steps are skipped and the single
  // test after the loop reports it.
  if (spec && url_key != collection.columns.end()) spec = set_url_field(std::move(*spec), url_key->name);
  for (const col::WorkBrowseColumn& column : collection.columns) {
    if (spec && is_image_column(column)) spec = add_image_field_name(std::move(*spec), column.name);
  }
  if (!spec) return std::unexpected(WorkRefusal::Invalid);
  if (spec->image_fields.empty()) {
    // A collection without an image column gets one added if possible. The spec is passed without
    // a move because it must remain whole when the addition fails, which is no error.
    if (auto extended = add_image_field(*spec)) spec = std::move(extended);
  }
  return std::move(*spec);
}

}  // namespace nomvel::work_composition::open_objective
