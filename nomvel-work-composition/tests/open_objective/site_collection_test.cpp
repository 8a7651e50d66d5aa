#include "nomvel/work_composition/open_objective/site_work/site_collection.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/collection_fields.hpp"

namespace site_collection_test {

using namespace nomvel::work_composition::open_objective;
using namespace work_composition_support;

SiteCollectionSpec collection_of(std::vector<SchemaField> fields, std::uint32_t limit = 5) {
  return new_site_collection("Shoes", std::move(fields), limit).value();
}

TEST(NewSiteCollection, BuildsOnlyWithinItsBounds) {
  struct Case {
    const char* what;
    std::string name;
    std::vector<SchemaField> fields;
    std::uint32_t limit;
    bool builds;
  };
  const std::vector<Case> cases{
      {"two fields, one record", "Shoes", titled_fields(2), 1, true},
      {"seventeen fields, 32 records", "Shoes", titled_fields(17), 32, true},
      {"a 512-byte name", std::string(512, 'n'), titled_fields(2), 5, true},
      {"a title of 512 bytes", "Shoes", {text_of("title", true, 512), text_of("b")}, 5, true},
      {"a 513-byte name", std::string(513, 'n'), titled_fields(2), 5, false},
      {"an empty name", "", titled_fields(2), 5, false},
      {"a name holding U+200B", "Sho\u200Bes", titled_fields(2), 5, false},
      {"one field", "Shoes", titled_fields(1), 5, false},
      {"eighteen fields", "Shoes", titled_fields(18), 5, false},
      {"a limit of 0", "Shoes", titled_fields(2), 0, false},
      {"a limit of 33", "Shoes", titled_fields(2), 33, false},
      {"an optional first field", "Shoes", {text_of("title"), text_of("b")}, 5, false},
      {"a url first field", "Shoes", {url_of("title", true), text_of("b")}, 5, false},
      {"a 600-byte title", "Shoes", {text_of("title", true, 600), text_of("b")}, 5, false},
      {"two fields of one name", "Shoes", {text_of("title", true), text_of("title")}, 5, false},
      {"a nested list", "Shoes", titled({obs::text_list_field("tags", false, 4, 40).value()}), 5, false},
  };
  for (const Case& c : cases) {
    const auto fields = c.fields;
    const auto spec = new_site_collection(c.name, c.fields, c.limit);
    ASSERT_EQ(spec.has_value(), c.builds) << c.what;
    if (!spec) continue;
    EXPECT_EQ(spec->name, c.name) << c.what;
    EXPECT_EQ(spec->fields, fields) << c.what;
    EXPECT_EQ(spec->limit, c.limit) << c.what;
    EXPECT_TRUE(spec->image_fields.empty() && !spec->url_field && !spec->image_added) << c.what;
  }
}

TEST(RecordsSchema, IsTheRequiredOutputObjectOfTheFieldsAndLimit) {
  const auto spec = collection_of(titled({url_of("link"), obs::boolean_field("stock", false).value()}), 7);
  const auto schema = records_schema(spec);
  ASSERT_TRUE(schema.has_value());
  EXPECT_EQ(schema->name, "output_0");
  EXPECT_TRUE(schema->required);
  const auto* rows = std::get_if<obs::RowsKind>(&schema->kind);
  ASSERT_NE(rows, nullptr);
  EXPECT_EQ(rows->fields, spec.fields);
  EXPECT_EQ(rows->max_items, 7u);
}

TEST(AddImageField, AppendsAnOptionalListedImageWhileItFits) {
  const auto added = add_image_field(collection_of(titled_fields(16)));
  ASSERT_TRUE(added.has_value());
  EXPECT_EQ(added->fields.size(), 17u);
  EXPECT_TRUE(added->image_added);
  EXPECT_EQ(added->image_fields, std::vector<std::string>{"image"});
  EXPECT_EQ(added->fields.back(), image_of("image"));
  EXPECT_TRUE(records_schema(*added).has_value());

  struct Case {
    const char* what;
    SiteCollectionSpec spec;
  };
  SiteCollectionSpec three_listed = collection_of(titled({image_of("a"), image_of("b"), image_of("c")}));
  for (const char* name : {"a", "b", "c"}) three_listed = add_image_field_name(std::move(three_listed), name).value();
  const std::vector<Case> refused{
      {"seventeen fields", collection_of(titled_fields(17))},
      {"an image text field", collection_of(titled({text_of("image")}))},
      {"an image image_url field", collection_of(titled({image_of("image")}))},
      {"three images listed", three_listed},
  };
  for (const Case& c : refused) EXPECT_FALSE(add_image_field(c.spec).has_value()) << c.what;
}

TEST(AddImageFieldName, ListsUpToThreeImageAddressFieldsOnce) {
  auto spec = collection_of(titled({image_of("a"), image_of("b"), image_of("c"), image_of("d"), text_of("t")}));
  EXPECT_FALSE(add_image_field_name(spec, "t").has_value()) << "a text field";
  EXPECT_FALSE(add_image_field_name(spec, "A").has_value()) << "names compare case-sensitively";
  EXPECT_FALSE(add_image_field_name(spec, "missing").has_value());
  spec = add_image_field_name(std::move(spec), "a").value();
  EXPECT_FALSE(add_image_field_name(spec, "a").has_value()) << "a name listed already";
  spec = add_image_field_name(std::move(spec), "b").value();
  spec = add_image_field_name(std::move(spec), "c").value();
  EXPECT_EQ(spec.image_fields, (std::vector<std::string>{"a", "b", "c"}));
  EXPECT_FALSE(add_image_field_name(spec, "d").has_value()) << "a fourth name";
}

TEST(SetUrlField, NamesOnlyAUrlFieldAndReplacesTheEarlierOne) {
  auto spec = collection_of(titled({url_of("first"), url_of("second"), image_of("picture")}));
  EXPECT_FALSE(set_url_field(spec, "picture").has_value()) << "an image_url field";
  EXPECT_FALSE(set_url_field(spec, "title").has_value()) << "a text field";
  spec = set_url_field(std::move(spec), "first").value();
  EXPECT_EQ(spec.url_field, "first");
  spec = set_url_field(std::move(spec), "second").value();
  EXPECT_EQ(spec.url_field, "second");
}

}  // namespace site_collection_test
