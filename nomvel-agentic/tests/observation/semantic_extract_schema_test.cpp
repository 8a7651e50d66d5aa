/*
 * Checks the building of extraction schemas at the edges of their limits, the read flags derived
 * from them, and the wording sent back when a mapping is refused. Fields are made by constructors
 * that return either a field or a SchemaRefusal; must unwraps those a test expects to be good, and
 * build_extraction_schema then judges the fields together. The refusal test ties each numeric code
 * to its name and explanation, so the order of its table has to follow the enum.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_extract.hpp"

namespace semantic_extract_schema_test {

using namespace nomvel::agentic::observation;

// Uses EXPECT because ASSERT needs a function returning void. A refused field is reported and
// replaced by a default one, so the test goes on and later failures may only follow from this one.
SchemaField must(FieldResult field) {
  EXPECT_TRUE(field.has_value());
  return field.value_or(SchemaField{});
}

// Names are the prefix and an index, as in f0 and f1, so they are distinct within one call; use
// another prefix for fields that will share a schema.
std::vector<SchemaField> texts(std::size_t count, std::string_view prefix) {
  std::vector<SchemaField> fields;
  for (std::size_t i = 0; i < count; ++i)
    fields.push_back(must(text_field(std::string(prefix) + std::to_string(i), false, 10)));
  return fields;
}

// Each limit is tried at or just past its edge, and each case has one expected outcome.
TEST(ExtractionSchemas, FieldConstructorsRefuseTheirBounds) {
  // Sixteen distinct codes of three capitals, so that adding one more can be refused only for the
  // count.
  const std::vector<std::string> sixteen = {"AAA", "BBB", "CCC", "DDD", "EEE", "FFF", "GGG", "HHH",
                                            "III", "JJJ", "KKK", "LLL", "MMM", "NNN", "OOO", "PPP"};
  std::vector<std::string> seventeen = sixteen;
  seventeen.push_back("QQQ");
  struct Case {
    const char* name;
    // Construction is put off until the loop calls it. The lambdas that capture by reference use
    // the two code lists above, which must still be alive then.
    std::function<FieldResult()> build;
    SchemaRefusal expected;
  };
  // Pairs such as 64 and 65 name bytes, or 8192 and 8193 text bytes, fix the last accepted value
  // and the first refused one. "name before bound" breaks two rules at once, with the name "9" and
  // a bound of 0, and expects FieldName, so the name is checked first.
  const std::vector<Case> cases = {
      {"leading digit", [] { return text_field("1price", true, 10); }, SchemaRefusal::FieldName},
      {"hyphen", [] { return text_field("price-usd", true, 10); }, SchemaRefusal::FieldName},
      {"65 bytes", [] { return text_field(std::string(65, 'a'), true, 10); }, SchemaRefusal::FieldName},
      {"underscore", [] { return text_field("price_usd", true, 10); }, SchemaRefusal::Accepted},
      {"letter digit", [] { return boolean_field("P2", true); }, SchemaRefusal::Accepted},
      {"64 bytes", [] { return boolean_field(std::string(64, 'a'), true); }, SchemaRefusal::Accepted},
      {"text 8192", [] { return text_field("t", true, 8192); }, SchemaRefusal::Accepted},
      {"text 8193", [] { return text_field("t", true, 8193); }, SchemaRefusal::ByteBound},
      {"text 0", [] { return text_field("t", true, 0); }, SchemaRefusal::ByteBound},
      {"url 2049", [] { return url_field("u", true, 2049); }, SchemaRefusal::ByteBound},
      {"image 2048", [] { return image_url_field("i", true, 2048); }, SchemaRefusal::Accepted},
      {"image 2049", [] { return image_url_field("i", true, 2049); }, SchemaRefusal::ByteBound},
      {"name before bound", [] { return url_field("9", true, 0); }, SchemaRefusal::FieldName},
      {"lower-case code",
       [] {
         // "USD" is valid by itself, so the refusal comes from the lower-case second code.
         return money_field("m", true, {"USD", "usd"});
       },
       SchemaRefusal::Currencies},
      {"16 codes", [&] { return money_field("m", true, sixteen); }, SchemaRefusal::Accepted},
      {"17 codes", [&] { return money_field("m", true, seventeen); }, SchemaRefusal::Currencies},
      {"short code", [] { return money_field("m", true, {"US"}); }, SchemaRefusal::Currencies},
      {"repeated code",
       [] {
         // Both codes are well formed; only the repeat is wrong.
         return money_field("m", true, {"USD", "USD"});
       },
       SchemaRefusal::Currencies},
      {"no code", [] { return money_field("m", true, {}); }, SchemaRefusal::Currencies},
      {"65 items", [] { return text_list_field("l", true, 65, 0); }, SchemaRefusal::ItemCount},
      {"item bytes", [] { return text_list_field("l", true, 64, 4097); }, SchemaRefusal::ByteBound},
      {"list", [] { return text_list_field("l", true, 64, 4096); }, SchemaRefusal::Accepted},
      {"nested list", [] { return rows_field("r", true, {must(text_list_field("l", true, 3, 10))}, 5); },
       SchemaRefusal::NestedKind},
      {"nested repeat",
       [] {
         // The two fields differ in kind but share a name, which is enough for DuplicateName.
         return rows_field("r", true, {must(text_field("a", true, 5)), must(boolean_field("a", true))}, 5);
       },
       SchemaRefusal::DuplicateName},
      {"no nested", [] { return rows_field("r", true, {}, 5); }, SchemaRefusal::FieldCount},
      {"rows 65", [] { return rows_field("r", true, {must(boolean_field("a", true))}, 65); }, SchemaRefusal::ItemCount},
      {"verbatim url", [] { return mark_verbatim(must(url_field("u", true, 5))); }, SchemaRefusal::VerbatimNotText},
      {"verbatim text", [] { return mark_verbatim(must(text_field("t", true, 5))); }, SchemaRefusal::Accepted},
      {"page address text", [] { return mark_page_address(must(text_field("t", true, 5))); },
       SchemaRefusal::PageAddressNotUrl},
      {"page address url", [] { return mark_page_address(must(url_field("u", true, 5))); }, SchemaRefusal::Accepted},
  };
  for (const Case& c : cases) {
    const FieldResult field = c.build();
    // Success is turned into Accepted so that a single expected column serves both outcomes;
    // error() is read only when there is no field.
    EXPECT_EQ(field ? SchemaRefusal::Accepted : field.error(), c.expected) << c.name;
  }
  // The table shows only that marking was accepted, so these lines check that the flag was really
  // set.
  EXPECT_TRUE(must(mark_verbatim(must(text_field("t", true, 5)))).verbatim);
  EXPECT_TRUE(must(mark_page_address(must(url_field("u", true, 5)))).page_address);
}

// Field counts are limited per level and in total, and the bytes of the names have a limit of
// their own.
TEST(ExtractionSchemas, SchemaLevelsAndTheirTotals) {
  std::vector<SchemaField> forty = texts(40, "f");
  // The top level has 41 fields and the nested one 30. Each is below the 64 that one level may
  // hold, but together they make 71, so the refusal comes from the total.
  forty.push_back(must(rows_field("rows", true, texts(30, "n"), 10)));
  auto too_many = build_extraction_schema(1, std::move(forty));
  ASSERT_FALSE(too_many);
  EXPECT_EQ(too_many.error(), SchemaRefusal::FieldCount);

  EXPECT_EQ(build_extraction_schema(1, texts(65, "f")).error(), SchemaRefusal::FieldCount);
  EXPECT_EQ(build_extraction_schema(1, {}).error(), SchemaRefusal::FieldCount);

  // 33 names of 64 bytes pass one level's count but not its 2048 name bytes.
  std::vector<SchemaField> long_names;
  // 26 lower-case and 7 upper-case letters give 33 distinct names, so no duplicate gets in the
  // way; 33 times 64 is 2112 bytes.
  for (char c = 'a'; c < 'a' + 26; ++c) long_names.push_back(must(boolean_field(std::string(64, c), false)));
  for (char c = 'A'; c < 'A' + 7; ++c) long_names.push_back(must(boolean_field(std::string(64, c), false)));
  EXPECT_EQ(validate_field_names(long_names), SchemaRefusal::NameBytes);

  // 64 fields are accepted where 65 were refused above.
  auto schema = build_extraction_schema(7, texts(64, "f"));
  ASSERT_TRUE(schema);
  EXPECT_EQ(schema->schema_id, 7u);
  // No mask is passed in, so build_extraction_schema sets this one itself: the low thirty bits.
  EXPECT_EQ(schema->role_mask, 0x3fffffffu);
}

// Flags depend on the schema as a whole. A text list gives 0x01 when alone but nothing beside a
// text field, and an image url gives 0x02 even when it is nested in rows.
TEST(ExtractionSchemas, ReadFlags) {
  struct Case {
    const char* name;
    std::vector<SchemaField> fields;
    std::uint8_t flags;
  };
  const std::vector<Case> cases = {
      {"lone text list", {must(text_list_field("l", true, 3, 10))}, 0x01},
      {"text list beside text", {must(text_list_field("l", true, 3, 10)), must(text_field("t", true, 3))}, 0x00},
      {"rows with image", {must(rows_field("r", true, {must(image_url_field("i", true, 9))}, 4))}, 0x02},
      {"url and image", {must(url_field("u", true, 9)), must(image_url_field("i", true, 9))}, 0x03},
      {"text", {must(text_field("t", true, 9))}, 0x00},
  };
  for (const Case& c : cases) {
    auto schema = build_extraction_schema(1, c.fields);
    ASSERT_TRUE(schema) << c.name;
    EXPECT_EQ(schema_read_flags(*schema), c.flags) << c.name;
  }
}

// Pins the retry line word for word for one code, then checks the name, text and message of every
// code.
TEST(ExtractionRefusals, RetryLineNamesTheCodeAndItsText) {
  // 21 is the position of RecordBoundary in the table below, counting from 0.
  EXPECT_EQ(refusal_retry_message(21),
            "PREVIOUS_MAPPING_REFUSED code=RecordBoundary: one record mixed values from different cards. Keep every "
            "record's name, price, link and image inside the same observed record boundary; page-wide search "
            "settings may be shared. Correct the row rather than guessing a link. Map the same CEXTRACT input again; "
            "this is the last attempt.");
  // Which of the nine texts each code is shown with: codes that share a text must read it word for word.
  const std::vector<std::pair<std::string_view, int>> names = {
      {"VerbatimMismatch", 1}, {"ReadNotDelivered", 2}, {"InputLimit", 3},      {"Malformed", 4},
      {"VersionMismatch", 4},  {"SchemaMismatch", 4},   {"FieldLimit", 3},      {"FieldName", 4},
      {"DuplicateField", 5},   {"FieldOrder", 4},       {"UnexpectedField", 4}, {"MissingRequiredField", 6},
      {"TypeMismatch", 4},     {"TextLimit", 3},        {"InvalidText", 7},     {"SecretValue", 2},
      {"UnsignedLimit", 3},    {"ListLimit", 3},        {"ValueLimit", 3},      {"SourceLimit", 8},
      {"SourceInvalid", 1},    {"RecordBoundary", 9},   {"SourceOrder", 8},     {"SourceMissing", 8},
      {"Sensitivity", 2},      {"Invariant", 2},
  };
  // Only the opening words of each text, in the order of the numbers above. Those numbers start at
  // 1, hence the text - 1 used for the lookup.
  const std::vector<std::string_view> openings = {"a cited fragment did not show its value.",
                                                  "a value was not admissible.",
                                                  "the output exceeded a limit.",
                                                  "the output did not follow the envelope.",
                                                  "a record repeated a column,",
                                                  "a required field, or every",
                                                  "a text value held control",
                                                  "a value cited no delivered @rN fragment.",
                                                  "one record mixed values"};
  // Must hold before the loop, which uses each code as an index into names. A new refusal needs
  // its entry at the same position as its enum value.
  ASSERT_EQ(names.size(), kExtractionRefusalCount);
  // Ten slots let the text numbers 1 to 9 be used directly, leaving slot 0 empty. The slots are
  // views, so the texts must stay alive through the loop.
  std::vector<std::string_view> text_of(10);
  for (std::uint8_t code = 0; code < kExtractionRefusalCount; ++code) {
    const auto refusal = static_cast<ExtractionRefusal>(code);
    const auto [name, text] = names[code];
    EXPECT_EQ(extraction_refusal_name(refusal), name);
    EXPECT_TRUE(extraction_refusal_text(refusal).starts_with(openings[text - 1])) << name;
    // The first code with a given text stores it and later ones must match it in full.
    // VerbatimMismatch fills slot 1, for example, and SourceInvalid at code 20 is compared with
    // it.
    if (text_of[text].empty()) text_of[text] = extraction_refusal_text(refusal);
    EXPECT_EQ(extraction_refusal_text(refusal), text_of[text]) << name;
    // The text carries no closing full stop of its own; the message adds it before the final
    // instruction.
    EXPECT_EQ(refusal_retry_message(code), "PREVIOUS_MAPPING_REFUSED code=" + std::string(name) + ": " +
                                               std::string(text_of[text]) +
                                               ". Map the same CEXTRACT input again; this is the last attempt.");
  }
}

}  // namespace semantic_extract_schema_test
