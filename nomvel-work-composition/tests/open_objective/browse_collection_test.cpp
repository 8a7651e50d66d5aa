/*
 * Checks how site_collection_from_browse turns a browse collection into the spec a site task works
 * with. A collection that validate_work_browse_collection refuses must fail here with the same
 * refusal. An accepted one yields a title field first, then one field per column in order, and
 * possibly an added image field last. The remaining tests cover which url fields are marked as the
 * page's own address and how picture columns are listed.
 */
#include "nomvel/work_composition/open_objective/site_work/browse_collection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace browse_collection_test {

using namespace nomvel::work_composition::open_objective;
namespace col = nomvel::core::work::collection;
namespace obs = nomvel::agentic::observation;
using nomvel::core::work::WorkRefusal;

// The defaults make an optional column with generated text, so a test spells out only what it is
// about.
col::WorkBrowseColumn column(std::string name, col::WorkBrowseValue value, bool required = false,
                             col::WorkBrowseExtraction extraction = col::WorkBrowseExtraction::Generate) {
  return {.name = std::move(name), .value = std::move(value), .required = required, .extraction = extraction};
}
// The default of 5 items is the limit the field test expects back. Zero is passed on purpose in
// the refusal test.
col::WorkBrowseCollection collection_of(std::vector<col::WorkBrowseColumn> columns, std::uint8_t max_items = 5) {
  return {.title = "Cafés", .columns = std::move(columns), .max_items = max_items};
}

// The field a spec starts with even though no column asks for it: required, at most 512 long and
// marked verbatim.
obs::SchemaField title_field() { return obs::mark_verbatim(obs::text_field("name", true, 512).value()).value(); }

TEST(SiteCollectionFromBrowse, RefusesWithTheCollectionChecksKind) {
  struct Case {
    const char* what;
    col::WorkBrowseCollection collection;
  };
  // The column called "name" clashes with the title field that the conversion adds itself. Four
  // picture columns are refused, whereas two are accepted in the picture test below.
  const std::vector<Case> cases{
      {"no columns", collection_of({})},
      {"a column named name", collection_of({column("name", col::browse_value::Text{})})},
      {"no items wanted", collection_of({column("note", col::browse_value::Text{})}, 0)},
      {"four picture columns",
       collection_of({column("a", col::browse_value::ImageUrl{}), column("b", col::browse_value::ImageUrl{}),
                      column("c", col::browse_value::ImageUrl{}), column("d", col::browse_value::ImageUrl{})})},
  };
  for (const Case& c : cases) {
    const auto check = col::validate_work_browse_collection(c.collection);
    // Fatal, because the refusal compared below exists only when the check did not accept the
    // collection.
    ASSERT_FALSE(check.is_accepted()) << c.what;
    const auto spec = site_collection_from_browse(c.collection);
    ASSERT_FALSE(spec.has_value()) << c.what;
    // Comparing with the validator's own refusal, not with a fixed value, keeps the two in step if
    // the kind for a case changes.
    EXPECT_EQ(spec.error(), check.refusal()) << c.what;
  }
}

TEST(SiteCollectionFromBrowse, TitlesEveryRecordAndBuildsOneFieldPerColumn) {
  const auto spec = site_collection_from_browse(
      collection_of({column("summary", col::browse_value::Text{}),
                     column("opening", col::browse_value::Text{}, true, col::WorkBrowseExtraction::Verbatim),
                     column("price", col::browse_value::Money{{"EUR", "PLN"}}, true)}));
  ASSERT_TRUE(spec.has_value());
  EXPECT_EQ(spec->name, "Cafés");
  EXPECT_EQ(spec->limit, 5u);
  // Order matters, as the vectors are compared whole. "summary" is optional and generated, so it
  // carries no verbatim mark, while "opening" is required and marked. With no picture column among
  // the three, an optional "image" field is appended.
  const std::vector<obs::SchemaField> expected{
      title_field(),
      obs::text_field("summary", false, 1024).value(),
      obs::mark_verbatim(obs::text_field("opening", true, 1024).value()).value(),
      obs::money_field("price", true, {"EUR", "PLN"}).value(),
      obs::image_url_field("image", false, 2048).value(),
  };
  EXPECT_EQ(spec->fields, expected);
  // None of the columns is a url, so there is no url field to name.
  EXPECT_FALSE(spec->url_field);
  EXPECT_TRUE(spec->image_added);
}

// A page's own address can stand for a record only when the collection wants a single one, so the
// same "homepage" column is marked for one item and unmarked for two.
TEST(SiteCollectionFromBrowse, MarksThePageAddressOnlyForOneRecord) {
  struct Case {
    const char* what;
    std::vector<col::WorkBrowseColumn> columns;
    std::uint8_t max_items;
    std::vector<bool> page_address;  // of the url fields, in order
    std::string url_field;
  };
  // In the third case "site" is the first url column, becomes the url field and is marked for
  // that; "listing_url" is marked for its name, and "menu" has neither reason. With 8 items wanted
  // even a column named "url" stays unmarked, though the first column is still the url field.
  const std::vector<Case> cases{
      {"homepage, one record", {column("homepage", col::browse_value::Url{})}, 1, {true}, "homepage"},
      {"homepage, two records", {column("homepage", col::browse_value::Url{})}, 2, {false}, "homepage"},
      {"the url key and a listed name, one record",
       {column("site", col::browse_value::Url{}), column("listing_url", col::browse_value::Url{}),
        column("menu", col::browse_value::Url{})},
       1,
       {true, true, false},
       "site"},
      {"a listed name, many records",
       {column("site", col::browse_value::Url{}), column("url", col::browse_value::Url{})},
       8,
       {false, false},
       "site"},
  };
  for (const Case& c : cases) {
    const auto spec = site_collection_from_browse(collection_of(c.columns, c.max_items));
    ASSERT_TRUE(spec.has_value()) << c.what;
    std::vector<bool> marks;
    for (const auto& field : spec->fields) {
      // Skips the title and the added image field, which are of other kinds, so the marks line up
      // with the url columns alone.
      if (std::holds_alternative<obs::UrlKind>(field.kind)) marks.push_back(field.page_address);
    }
    EXPECT_EQ(marks, c.page_address) << c.what;
    EXPECT_EQ(spec->url_field, c.url_field) << c.what;
  }
}

TEST(SiteCollectionFromBrowse, ListsPictureColumnsOrAddsOneImage) {
  struct Case {
    const char* what;
    std::vector<col::WorkBrowseColumn> columns;
    std::vector<std::string> image_fields;
    bool image_added;
    // Counts the title field too.
    std::size_t fields;
  };
  // The sums are title, link and added image for 3, and title plus three columns for 4. In the
  // last case a text column already holds the name "image", so nothing is added and the count
  // stays at 2; that column is no picture either, hence the empty list.
  const std::vector<Case> cases{
      {"a url column and no picture", {column("link", col::browse_value::Url{})}, {"image"}, true, 3},
      {"two picture columns",
       {column("front", col::browse_value::ImageUrl{}), column("link", col::browse_value::Url{}),
        column("back", col::browse_value::ImageUrl{})},
       {"front", "back"},
       false,
       4},
      {"a text column named image takes the name", {column("image", col::browse_value::Text{})}, {}, false, 2},
  };
  for (const Case& c : cases) {
    const auto spec = site_collection_from_browse(collection_of(c.columns));
    ASSERT_TRUE(spec.has_value()) << c.what;
    EXPECT_EQ(spec->image_fields, c.image_fields) << c.what;
    EXPECT_EQ(spec->image_added, c.image_added) << c.what;
    EXPECT_EQ(spec->fields.size(), c.fields) << c.what;
  }
}

}  // namespace browse_collection_test
