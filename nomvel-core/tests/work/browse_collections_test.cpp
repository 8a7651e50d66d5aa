/*
 * Checks which browse collections are accepted, how they are spelled as JSON, and which types the
 * registry takes in with them. Small builders supply the columns, so a row in the rules table need
 * name just the part it changes. That table edits one shared collection, rebuilt before every row,
 * and compares the verdict of validate_work_browse_collection. The JSON test goes from value to
 * exact text and back, and tells a count the reader itself refuses, such as 256 rows, from one
 * that reads and is then refused by validation, such as 33.
 */
#include "nomvel/core/work/browse_collections.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "nomvel/json/registry.hpp"
#include "work/repeat.hpp"
#include "refusal_of.hpp"

namespace nomvel::core::work::collection {
namespace work_browse_collections_test {

using testing_util::repeat;
using E = WorkBrowseExtraction;
namespace bv = browse_value;

// An optional column whose text is copied as it stands, the plainest one the checks accept.
WorkBrowseColumn text_column(std::string name) { return {std::move(name), bv::Text{}, false, E::Verbatim}; }

// Extraction defaults to Generate because a money column copied verbatim is refused. The codes are
// passed on unchecked, so the table can hand in malformed, repeated or empty lists.
WorkBrowseColumn money_column(std::string name, std::vector<std::string> codes, E extraction = E::Generate) {
  return {std::move(name), bv::Money{std::move(codes)}, true, extraction};
}

// `n` text columns named c0, c1, ...
std::vector<WorkBrowseColumn> columns(std::size_t n) {
  std::vector<WorkBrowseColumn> out;
  // The index keeps the names distinct and the leading letter keeps them well formed, so only the
  // number of columns can decide a case.
  for (std::size_t i = 0; i < n; ++i) out.push_back(text_column("c" + std::to_string(i)));
  return out;
}

// Distinct upper-case codes: AAZ, ABZ, and so on up to AQZ for the seventeenth. They stay three
// capital letters for n up to 26, so the 16 and 17 currency cases differ in count alone.
std::vector<std::string> codes(std::size_t n) {
  std::vector<std::string> out;
  // The braces build a string from three characters.
  for (std::size_t i = 0; i < n; ++i) out.push_back({'A', static_cast<char>('A' + i), 'Z'});
  return out;
}

TEST(BrowseCollection, Rules) {
  // Shared by the edits below, which hold it by reference, so it has to outlive the table.
  WorkBrowseCollection c;
  // Returns an edit to run later. The two numbers are captured by copy because the parameters are
  // gone by the time the edit runs, while c is reached by reference.
  const auto sized = [&](std::size_t n, int max) {
    return [&, n, max] {
      c.columns = columns(n);
      c.max_items = static_cast<std::uint8_t>(max);
    };
  };
  const auto image = [](std::string name) {
    return WorkBrowseColumn{std::move(name), bv::ImageUrl{}, false, E::Generate};
  };
  // The size rows separate three limits. 16 columns and 32 rows are the largest counts accepted,
  // and the product is bounded as well: 16 x 15 = 240 cells pass, while 15 x 17 = 255 fail
  // although both counts are allowed alone. Most other rows come as neighbours on either side of a
  // rule, such as names of 64 and 65 bytes, or three and four pictures among four columns.
  const struct {
    const char* name;
    std::function<void()> edit;
    WorkCheck expected;
  } cases[] = {
      {"as built", [] {}, kAccepted},
      {"16 columns of 15 rows", sized(16, 15), kAccepted},
      {"16 columns of 16 rows", sized(16, 16), kInvalid},
      {"15 columns of 16 rows", sized(15, 16), kAccepted},
      {"15 columns of 17 rows", sized(15, 17), kInvalid},
      {"7 columns of 32 rows", sized(7, 32), kAccepted},
      {"1 column of 33 rows", sized(1, 33), kInvalid},
      {"no rows", sized(1, 0), kInvalid},
      {"no columns", sized(0, 1), kInvalid},
      {"17 columns", sized(17, 1), kInvalid},
      {"a column named name", [&] { c.columns[0].name = "name"; }, kInvalid},
      {"a column named Name", [&] { c.columns[0].name = "Name"; }, kAccepted},
      {"price and Price", [&] { c.columns = {text_column("price"), text_column("Price")}; }, kAccepted},
      {"price twice", [&] { c.columns = {text_column("price"), text_column("price")}; }, kInvalid},
      {"name starting with _", [&] { c.columns[0].name = "_price"; }, kInvalid},
      {"name starting with a digit", [&] { c.columns[0].name = "2nd"; }, kInvalid},
      {"letters, digits and _", [&] { c.columns[0].name = "price_2_eur"; }, kAccepted},
      {"name with a hyphen", [&] { c.columns[0].name = "list-price"; }, kInvalid},
      {"name with a space", [&] { c.columns[0].name = "list price"; }, kInvalid},
      {"name with a non-ASCII letter", [&] { c.columns[0].name = "pr\xC3\xA9"; }, kInvalid},
      {"empty name", [&] { c.columns[0].name = ""; }, kInvalid},
      {"name of 64 bytes", [&] { c.columns[0].name = repeat("n", 64); }, kAccepted},
      {"name of 65 bytes", [&] { c.columns[0].name = repeat("n", 65); }, kInvalid},
      {"money copied verbatim", [&] { c.columns[0] = money_column("price", {"EUR"}, E::Verbatim); }, kInvalid},
      {"money generated in EUR", [&] { c.columns[0] = money_column("price", {"EUR"}); }, kAccepted},
      {"lower-case code", [&] { c.columns[0] = money_column("price", {"eur"}); }, kInvalid},
      {"four-letter code", [&] { c.columns[0] = money_column("price", {"EURO"}); }, kInvalid},
      {"code with a digit", [&] { c.columns[0] = money_column("price", {"EU1"}); }, kInvalid},
      {"USD twice", [&] { c.columns[0] = money_column("price", {"USD", "EUR", "USD"}); }, kInvalid},
      {"no currencies", [&] { c.columns[0] = money_column("price", {}); }, kInvalid},
      {"16 currencies", [&] { c.columns[0] = money_column("price", codes(16)); }, kAccepted},
      {"17 currencies", [&] { c.columns[0] = money_column("price", codes(17)); }, kInvalid},
      {"two money columns permitting one code",
       [&] { c.columns = {money_column("price", {"USD"}), money_column("shipping", {"USD"})}; },
       kAccepted},
      {"three pictures", [&] { c.columns = {image("a"), image("b"), image("c"), text_column("d")}; }, kAccepted},
      {"four pictures", [&] { c.columns = {image("a"), image("b"), image("c"), image("d")}; }, kInvalid},
      {"blank title", [&] { c.title = " "; }, kInvalid},
      {"title of 512 bytes", [&] { c.title = repeat("t", 512); }, kAccepted},
      {"title of 513 bytes", [&] { c.title = repeat("t", 513); }, kInvalid},
  };
  for (const auto& k : cases) {
    // Rebuilt for each row so that no edit leaks into the next. It starts with two columns because
    // the edits write to columns[0], with "link" left beside it as a second, unrelated name.
    c = {"Espresso grinders", {text_column("maker"), {"link", bv::Url{}, true, E::Generate}}, 10};
    k.edit();
    EXPECT_EQ(validate_work_browse_collection(c), k.expected) << k.name;
  }
}

TEST(BrowseCollection, Json) {
  // Between them the two columns cover a value with its own payload and one without, both settings
  // of required, and both extractions.
  const WorkBrowseCollection c{
      "Grinders",
      {money_column("price", {"EUR", "USD"}), {"photo", bv::ImageUrl{}, false, E::Verbatim}},
      12};
  const std::string text =
      R"({"title":"Grinders","columns":[{"name":"price","value":{"kind":"money","permitted_currencies":["EUR","USD"]},)"
      R"("required":true,"extraction":"generate"},{"name":"photo","value":{"kind":"image_url"},"required":false,)"
      R"("extraction":"verbatim"}],"max_items":12})";
  // Compared as text, so key order counts too. The currencies sit inside value next to its kind,
  // not on the column.
  EXPECT_EQ(json::write(c), text);
  EXPECT_EQ(json::read<WorkBrowseCollection>(text, json::work_conventions), c);

  // A column without an extraction is generated, and says so when written back.
  const auto column = json::read<WorkBrowseColumn>(R"({"name":"link","value":{"kind":"url"},"required":false})",
                                                   json::work_conventions);
  // Stops here if the read failed, since the next lines dereference the result.
  ASSERT_TRUE(column);
  EXPECT_EQ(column->extraction, E::Generate);
  EXPECT_EQ(json::write(*column), R"({"name":"link","value":{"kind":"url"},"required":false,"extraction":"generate"})");
  // The contract sees the same default.
  json::Registry registry;
  registry.add<WorkBrowseColumn>();
  // Registry paths begin with nomvel_core, unlike the C++ namespace nomvel::core.
  const auto* entry = registry.find("nomvel_core::work::collection::WorkBrowseColumn");
  ASSERT_TRUE(entry);
  // An assertion rather than an expectation, because the next line indexes the fourth field.
  ASSERT_EQ(entry->fields.size(), 4u);
  // The default is held as JSON text, which is why the quotes belong to the value.
  EXPECT_EQ(entry->fields[3].attributes, (std::vector<json::Attribute>{{"default", R"("generate")"}}));

  // The wording follows the number of choices: one is named alone, two are joined with "or", and
  // more are listed after "expected one of". Kinds and extractions are matched by exact spelling,
  // so "ImageUrl" does not stand for "image_url".
  const std::pair<const char*, const char*> refused[] = {
      {R"({"name":"a","value":{"kind":"text"}})", "missing field `required`"},
      {R"({"value":{"kind":"text"},"required":true})", "missing field `name`"},
      {R"({"name":"a","required":true})", "missing field `value`"},
      {R"({"name":"a","value":{"kind":"text"},"required":true,"extra":1})",
       "unknown field `extra`, expected one of `name`, `value`, `required`, `extraction`"},
      {R"({"name":"a","value":{"kind":"money","currencies":["EUR"]},"required":true})",
       "unknown field `currencies`, expected `permitted_currencies`"},
      {R"({"name":"a","value":{"kind":"money"},"required":true})", "missing field `permitted_currencies`"},
      {R"({"name":"a","value":{"kind":"ImageUrl"},"required":true})",
       "unknown variant `ImageUrl`, expected one of `text`, `money`, `url`, `image_url`"},
      {R"({"name":"a","value":{"kind":"text"},"required":true,"extraction":"Verbatim"})",
       "unknown variant `Verbatim`, expected `verbatim` or `generate`"},
  };
  for (const auto& [text, message] : refused) {
    EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<WorkBrowseColumn>(text, json::work_conventions)), message)
        << text;
  }
  // The count is held in eight bits, so 256 is one past what can be stored and fails while
  // reading. The empty column list would fail validation, but that is never reached.
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<WorkBrowseCollection>(
                R"({"title":"t","columns":[],"max_items":256})", json::work_conventions)),
            "invalid value: integer `256`, expected u8");
  EXPECT_EQ(nomvel::core::json_refusals::refusal_of(json::read<WorkBrowseCollection>(
                R"({"title":"t","columns":[],"max_items":-1})", json::work_conventions)),
            "invalid value: integer `-1`, expected u8");
  // A row count the JSON form holds but the collection check refuses.
  const std::string one_column = R"({"title":"t","columns":[{"name":"a","value":{"kind":"text"},"required":true}],)";
  for (const char* rows : {R"("max_items":0})", R"("max_items":33})"}) {
    const std::string t = one_column + rows;
    const auto read = json::read<WorkBrowseCollection>(t, json::work_conventions);
    ASSERT_TRUE(read) << t;
    EXPECT_EQ(validate_work_browse_collection(*read), kInvalid) << t;
    // The lead agent hears the limits in full.
    EXPECT_EQ(browse_collection_refusal(*read), kBrowseCollectionRefusal) << t;
  }
  // 32 is the last row count accepted, and an accepted collection has no refusal text.
  const auto admitted = json::read<WorkBrowseCollection>(one_column + R"("max_items":32})", json::work_conventions);
  ASSERT_TRUE(admitted);
  EXPECT_EQ(validate_work_browse_collection(*admitted), kAccepted);
  EXPECT_EQ(browse_collection_refusal(*admitted), std::nullopt);
}

TEST(BrowseCollection, RegistryNames) {
  json::Registry r;
  // Adding the collection alone must bring in the column, its extraction and its value type.
  r.add<WorkBrowseCollection>();
  for (const char* name : {"WorkBrowseCollection", "WorkBrowseColumn", "WorkBrowseExtraction", "WorkBrowseValue"}) {
    EXPECT_TRUE(r.find(std::string("nomvel_core::work::collection::") + name)) << name;
  }
  // A type that is referred to but not registered would show up here.
  EXPECT_TRUE(r.dangling_references().empty());
}

}  // namespace
}  // namespace nomvel::core::work::collection
