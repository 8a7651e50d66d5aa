/*
 * Validates the description of a table to be collected by browsing and declares its JSON form.
 * validate_work_browse_collection checks the title, the counts and then each column, and
 * browse_collection_refusal reduces the result to one fixed text. The JSON declarations describe
 * shape and defaults, while the limits are kept in the validator.
 */
#include "nomvel/core/work/browse_collections.hpp"

#include <algorithm>
#include <memory>
#include <set>

#include "nomvel/core/utf8.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/registry.hpp"
#include "module_paths.hpp"

namespace nomvel::core::work::collection {

namespace {
constexpr bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }

// Must start with an ASCII letter and go on with ASCII letters, digits or underscores: "price_2"
// fits, "2_price" and "_price" do not.
bool is_column_name(std::string_view name) {
  if (name.empty() || name.size() > kBrowseColumnNameBytes || !utf8::is_ascii_letter(name.front())) return false;
  return std::all_of(name.begin(), name.end(),
                     [](char c) { return utf8::is_ascii_letter(c) || utf8::is_ascii_digit(c) || c == '_'; });
}

// Tests the form alone, three ASCII capitals; whether such a currency exists is not looked up.
bool is_currency_code(std::string_view code) {
  return code.size() == 3 && std::all_of(code.begin(), code.end(), is_upper);
}

WorkCheck check_money(const browse_value::Money& money, WorkBrowseExtraction extraction) {
  // A price copied as displayed is not an amount in a known currency.
  if (extraction != WorkBrowseExtraction::Generate) return kInvalid;
  const auto& codes = money.currencies;
  if (codes.empty() || codes.size() > kBrowseCurrenciesMax) return kInvalid;
  // The views point into money.currencies, which outlives this set, so no code is copied. A failed
  // insert means the code was listed twice.
  std::set<std::string_view> seen;
  for (const auto& code : codes) {
    if (!is_currency_code(code) || !seen.insert(code).second) return kInvalid;
  }
  return kAccepted;
}
}  // namespace

// The order matters for the arithmetic: columns and items are each bounded before they are
// multiplied.
WorkCheck validate_work_browse_collection(const WorkBrowseCollection& collection) {
  NOMVEL_WORK_CHECK(check_text_limit(collection.title, kBrowseTitleBytes));
  const auto& columns = collection.columns;
  if (columns.empty() || columns.size() > kBrowseColumnsMax) return kInvalid;
  if (collection.max_items < 1 || collection.max_items > kBrowseItemsMax) return kInvalid;
  // The added one is the row name column, which every item has besides the declared ones. Four
  // columns and 50 items count as 5 * 50 = 250 cells.
  if ((columns.size() + 1) * collection.max_items > kBrowseCellsMax) return kInvalid;

  // Starts with the row name column, so a declared column cannot take its name. The comparison is
  // exact, so "Price" and "price" are two different names.
  std::set<std::string_view> names = {kBrowseRowNameColumn};
  std::size_t images = 0;
  for (const auto& column : columns) {
    if (!is_column_name(column.name) || !names.insert(column.name).second) return kInvalid;
    if (const auto* money = std::get_if<browse_value::Money>(&column.value)) {
      NOMVEL_WORK_CHECK(check_money(*money, column.extraction));
    } else if (std::holds_alternative<browse_value::ImageUrl>(column.value)) {
      ++images;
    }
  }
  // Images have a limit of their own, counted over the whole list, on top of the general column
  // limit.
  return images <= kBrowseImageColumnsMax ? kAccepted : kInvalid;
}

// An empty result means the collection is valid. Any refusal gives the same text, so the caller
// does not learn which rule failed.
std::optional<std::string_view> browse_collection_refusal(const WorkBrowseCollection& collection) {
  if (validate_work_browse_collection(collection)) return std::nullopt;
  return kBrowseCollectionRefusal;
}

// ---- JSON -------------------------------------------------------------------------------------------------------

NOMVEL_JSON_TYPE(WorkBrowseExtraction) {
  using E = WorkBrowseExtraction;
  static const auto& decl = json::enumeration<E>(modules::kWorkCollection, "WorkBrowseExtraction")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Verbatim, "Verbatim")
                                .value(E::Generate, "Generate")
                                .build();
  return decl;
}

namespace browse_value {
NOMVEL_JSON_TYPE(WorkBrowseValue) {
  namespace v = browse_value;
  // Money is the one variant with a field. Its member `currencies` is called
  // "permitted_currencies" in JSON, so renaming the member leaves the format alone, while changing
  // the key does not.
  static const auto& decl =
      json::tagged_union<WorkBrowseValue>(modules::kWorkCollection, "WorkBrowseValue", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<v::Text>("Text")
          .variant<v::Money>("Money", {},
                             json::fields<v::Money>()
                                 .field("currencies", &v::Money::currencies, json::required)
                                 .json_key("permitted_currencies"))
          .unit<v::Url>("Url")
          .unit<v::ImageUrl>("ImageUrl")
          .build();
  return decl;
}
}  // namespace browse_value

NOMVEL_JSON_TYPE(WorkBrowseColumn) {
  using C = WorkBrowseColumn;
  // The default for extraction also decides validity: a Money column that leaves it out becomes
  // Generate, which check_money requires, whereas an explicit "verbatim" is refused.
  static const auto& decl = json::record<C>(modules::kWorkCollection, "WorkBrowseColumn")
                                .field("name", &C::name, json::required)
                                .field("value", &C::value, json::required)
                                .field("required", &C::required, json::required)
                                // A column that does not say how it is extracted is generated.
                                .field("extraction", &C::extraction, json::default_to(WorkBrowseExtraction::Generate))
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(WorkBrowseCollection) {
  using C = WorkBrowseCollection;
  // Declares no ranges: a max_items of 0 fits this shape and is refused by
  // validate_work_browse_collection, so a decoded collection still has to go through it.
  static const auto& decl = json::record<C>(modules::kWorkCollection, "WorkBrowseCollection")
                                .field("title", &C::title, json::required)
                                .field("columns", &C::columns, json::required)
                                .field("max_items", &C::max_items, json::required)
                                .build();
  return decl;
}

}  // namespace nomvel::core::work::collection
