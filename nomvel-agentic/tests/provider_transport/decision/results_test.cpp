// The read result document, the page's clean address and the column text rule.
#include "nomvel/agentic/provider_transport/decision/results.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace decision_results_test {

using namespace nomvel::agentic::provider_transport;
namespace obs = nomvel::agentic::observation;
using Json = nlohmann::json;

TEST(CleanPageUrl, TrackingPairsLeaveTheQuery) {
  struct Case {
    const char* url;
    const char* clean;
  };
  // The name of a pair is percent-decoded before it is judged, so utm%5Fsource goes, while the
  // value is not looked at, so q=utm_source stays. The prefix must include the underscore, which
  // spares utms. When the last pair leaves, the question mark leaves with it; a fragment survives
  // either way.
  const Case cases[] = {
      {"https://shop.example/item?utm_source=a", "https://shop.example/item"},
      {"https://shop.example/item?gclid=1&q=2", "https://shop.example/item?q=2"},
      {"https://shop.example/item?fbclid=x&id=7&source_impression_id=s#top", "https://shop.example/item?id=7#top"},
      {"https://shop.example/item?utm_medium=m&utm_campaign=c", "https://shop.example/item"},
      {"https://shop.example/item?q=utm_source&utms=1", "https://shop.example/item?q=utm_source&utms=1"},
      {"https://shop.example/item?utm%5Fsource=a&b=1", "https://shop.example/item?b=1"},
      {"https://shop.example/item", "https://shop.example/item"},
      // Not a web address: nothing to clean, the text stays as given.
      {"ftp://files.example/a?utm_source=x", "ftp://files.example/a?utm_source=x"},
  };
  for (const Case& c : cases) EXPECT_EQ(clean_page_url(c.url), c.clean) << c.url;
}

TEST(NormalizeColumnText, TrimsAndCollapsesWhiteSpace) {
  // The bytes c2 a0 are the UTF-8 form of a no-break space, which counts as white space here and
  // is trimmed with the rest.
  EXPECT_EQ(normalize_column_text("  Blue \t\n Mug\xc2\xa0 "), "Blue Mug");
  EXPECT_EQ(normalize_column_text("$12"), "$12");
  // White space alone gives an empty text, not one space.
  EXPECT_EQ(normalize_column_text(" \n "), "");
}

// Two columns: a copied price and a generate description, with an extraction owed for the second.
ReadResult price_read(bool pending = true) {
  ReadResult result;
  result.schema = 42;
  // This order decides the order of the fields in the document, whatever order the values arrive
  // in.
  result.columns = {"price", "description", "link"};
  // The price repeats @r3 so that the removal of duplicate sources can be seen. The description
  // has no captured value, and the link has sources but no text.
  result.captured = {{"price", {{"k", "text"}, {"sources", {"@r3", "@r1", "@r3"}}, {"value", "$12"}}},
                     {"link", {{"k", "url"}, {"sources", {"@r2"}}}}};
  if (pending) {
    PendingExtraction extraction;
    // The home field is not among the columns; it is there for the test that offers an extracted
    // value under an address field.
    extraction.schema.fields = {obs::SchemaField{"description", obs::TextKind{400}},
                                obs::SchemaField{"home", obs::UrlKind{2048}}};
    // The digest and the read id below are what an output has to repeat. Tests make an output
    // foreign by changing either one to 8.
    extraction.schema_digest[0] = 7;
    extraction.read_id = 9;
    // Extracted values may cite these keys and no others. Captured values are not held to them:
    // the link's @r2 is written although it is missing here.
    extraction.citation_keys = {{"@r1", "@r1"}, {"@r4", "@r4"}, {"@r5", "@r5"}};
    result.pending = std::move(extraction);
  }
  return result;
}

// The id and digest are copied from the pending extraction, so the output matches it by
// construction. The result must have one, since the optional is read without a check.
ReadExtractionOutput output_for(const ReadResult& result, std::vector<ExtractedReadValue> values) {
  return ReadExtractionOutput{result.pending->read_id, result.pending->schema_digest, std::move(values)};
}

TEST(ReadResultDocument, JoinsCopiedAndExtractedValuesCompactlyInColumnOrder) {
  const ReadResult read = price_read();
  // The values come in the reverse of the column order and one repeats a source, so neither order
  // nor duplicates may pass straight through to the document.
  const auto output = output_for(read, {{"description", std::string("A blue mug."), {"@r5", "@r4", "@r5"}},
                                        {"price", obs::ExtractedMoney{"12.00", ""}, {"@r4"}}});
  const auto written = write_read_result_document(read, &output);
  ASSERT_TRUE(written.has_value());
  // The extracted price replaces the copied one; money always has both texts; each source once, in order.
  EXPECT_EQ(*written, R"({"v":1,"schema":42,"fields":[)"
                      R"({"name":"price","value":{"k":"money","amount":"12.00","currency":"","sources":["@r4"]}},)"
                      R"({"name":"description","value":{"k":"text","value":"A blue mug.","sources":["@r5","@r4"]}},)"
                      R"({"name":"link","value":{"k":"url","sources":["@r2"]}}]})");

  // With nothing pending, a null output is the right partner. The copied price then stands, and
  // its sources @r3, @r1, @r3 shrink to @r3, @r1.
  const auto copied = write_read_result_document(price_read(false), nullptr);
  ASSERT_TRUE(copied.has_value());
  EXPECT_NE(copied->find(R"({"k":"text","value":"$12","sources":["@r3","@r1"]})"), std::string::npos) << *copied;
}

TEST(ReadResultDocument, EachExtractedKindHasItsFormAndTheOthersAreRefused) {
  obs::ExtractedList list;
  // The second member of each item is left empty; the document writes the items as plain strings.
  list.items = {{"red", {}}, {"blue", {}}};
  struct Case {
    const char* name;
    obs::ExtractedPayload payload;
    std::optional<std::string> value;  // none: refused with 5
  };
  const std::vector<Case> cases = {
      {"boolean", true, R"({"k":"boolean","value":true,"sources":["@r1"]})"},
      {"unsigned", std::uint64_t{3}, R"({"k":"unsigned","value":3,"sources":["@r1"]})"},
      {"text list", list, R"({"k":"text_list","items":["red","blue"],"sources":["@r1"]})"},
      {"rows", obs::ExtractedRows{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // Every payload goes under the description, which is declared as text. The written form
    // therefore follows the payload's own type and not the field's kind.
    const ReadResult read = price_read();
    const auto output = output_for(read, {{"description", c.payload, {"@r1"}}});
    const auto written = write_read_result_document(read, &output);
    if (!c.value) {
      ASSERT_FALSE(written.has_value()) << c.name;
      EXPECT_EQ(written.error(), kReadResultNoForm) << c.name;
      // A refused case has no document, so the checks on the value must be skipped.
      continue;
    }
    ASSERT_TRUE(written.has_value()) << c.name;
    EXPECT_NE(written->find(*c.value), std::string::npos) << c.name << ": " << *written;
  }
  // An address under an url field is copied from the page, never extracted.
  const ReadResult read = price_read();
  const auto address = output_for(read, {{"home", std::string("https://x.example/"), {"@r1"}}});
  EXPECT_EQ(write_read_result_document(read, &address).error(), kReadResultNoForm);
}

TEST(ReadResultDocument, AnOutputNotMadeForThePendingExtractionIsRefused) {
  const ReadResult read = price_read();
  // The output that matches. Each copy made from it below differs in a single point, so a refusal
  // can be traced to that point.
  const auto good = output_for(read, {{"description", std::string("Mug."), {"@r1"}}});
  auto earlier_read = good;
  earlier_read.read_id = 8;
  auto other_schema = good;
  other_schema.schema_digest[0] = 8;
  auto uncited = good;
  // One known key and one unknown: a single bad source is enough to refuse the whole output.
  uncited.values[0].source_refs = {"@r1", "@r6"};
  struct Case {
    const char* name;
    ReadResult read;
    const ReadExtractionOutput* output;
  };
  // The pairing is checked in both directions. An extraction that is owed needs its output, and an
  // output needs an extraction that is owed, so the otherwise good one is refused in the last
  // case.
  const std::vector<Case> cases = {
      {"an output of an earlier read", read, &earlier_read},
      {"an output of another schema digest", read, &other_schema},
      {"a pending extraction without output", read, nullptr},
      {"a source with no citation key", read, &uncited},
      {"an output with no pending extraction", price_read(false), &good},
  };
  for (const Case& c : cases) {
    const auto written = write_read_result_document(c.read, c.output);
    ASSERT_FALSE(written.has_value()) << c.name;
    EXPECT_EQ(written.error(), kReadResultMismatch) << c.name;
  }
}

TEST(ReadResultDocument, ACollectionHoldsItsRowsOrExactlyOneItemOfTheFields) {
  ReadResult read = price_read(false);
  // Naming a collection moves the columns one level down: the document gets a single field with
  // this name whose value holds the items.
  read.collection = "products";
  const auto one = write_read_result_document(read, nullptr);
  ASSERT_TRUE(one.has_value());
  const Json parsed = Json::parse(*one);
  ASSERT_EQ(parsed["fields"].size(), 1U);
  EXPECT_EQ(parsed["fields"][0]["name"], "products");
  EXPECT_EQ(parsed["fields"][0]["value"]["k"], "rows");
  ASSERT_EQ(parsed["fields"][0]["value"]["items"].size(), 1U);
  // Two of the three columns appear, price and link. The description has no value and is left out
  // instead of being written empty.
  EXPECT_EQ(parsed["fields"][0]["value"]["items"][0]["fields"].size(), 2U);

  // Once rows are given they replace the captured columns, so the price of $12 is missing from the
  // expected text. Rows may differ in length, as the first has no link.
  read.rows = std::vector<std::vector<Json>>{
      {Json{{"name", "title"}, {"value", {{"k", "text"}, {"sources", {"@r1"}}, {"value", "Blue Mug"}}}}},
      {Json{{"name", "title"}, {"value", {{"k", "text"}, {"sources", {"@r4"}}, {"value", "Red Cup"}}}},
       Json{{"name", "link"}, {"value", {{"k", "url"}, {"sources", {"@r5"}}}}}}};
  const auto rows = write_read_result_document(read, nullptr);
  ASSERT_TRUE(rows.has_value());
  // The exact text also fixes the key order. A default nlohmann::json object sorts its keys, which
  // would put sources before value and fields before v, so dumping such an object would not match.
  EXPECT_EQ(*rows, R"({"v":1,"schema":42,"fields":[{"name":"products","value":{"k":"rows","items":[)"
                   R"({"fields":[{"name":"title","value":{"k":"text","value":"Blue Mug","sources":["@r1"]}}]},)"
                   R"({"fields":[{"name":"title","value":{"k":"text","value":"Red Cup","sources":["@r4"]}},)"
                   R"({"name":"link","value":{"k":"url","sources":["@r5"]}}]}]}}]})");
}

}  // namespace decision_results_test
