/*
 * Feeds loosely shaped JSON answers to repair_extraction_answer and checks the strict form that
 * comes out, along with what was dropped on the way. Small builders make schemas with id 7,
 * repair() runs an answer against one of them, and tables of cases compare the fields and
 * counters. The cases go from matching entries to fields, through the envelope numbers and rows,
 * to single numbers and flags. The last test calls the low-level readers directly: source refs,
 * digit runs, name keys and scalar text.
 */
#include "nomvel/agentic/observation/semantic_extract_repair.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace semantic_extract_repair_test {

using namespace nomvel::agentic::observation;
using nlohmann::json;

// The helper returns a value, so it cannot use ASSERT. A builder that fails is recorded as a test
// failure, and an empty field lets the test run on.
SchemaField must(FieldResult field) {
  EXPECT_TRUE(field.has_value());
  return field.value_or(SchemaField{});
}

ExtractionSchema schema_of(std::vector<SchemaField> fields) {
  auto schema = build_extraction_schema(7, std::move(fields));
  EXPECT_TRUE(schema.has_value());
  return schema.value_or(ExtractionSchema{});
}

// Filled in directly, so there is no FieldResult to unwrap. The number given to the kind does not
// cap what the repair returns: ScalarCoercions gets 18446744073709551615 back from such a field.
SchemaField unsigned_field(std::string name) {
  return SchemaField{.name = std::move(name), .kind = UnsignedKind{1000000}, .required = false};
}

struct Repair {
  json fields;
  std::uint64_t dropped;
  bool repeated;
};

// An answer that cannot be repaired fails the expectation and yields an empty Repair, whose null
// `fields` has size 0. Callers that index into the fields therefore assert the size first.
Repair repair(const ExtractionSchema& schema, const json& answer) {
  auto repaired = repair_extraction_answer(answer, schema, schema.schema_id);
  EXPECT_TRUE(repaired.has_value()) << answer.dump();
  if (!repaired) return {};
  return {repaired->answer["fields"], repaired->counters.dropped_entries, repaired->counters.row_field_repeated};
}

TEST(ExtractionRepair, PlacesEntriesOnFields) {
  const ExtractionSchema money = schema_of({must(money_field("price", true, {"EUR", "USD"}))});
  const ExtractionSchema texts = schema_of({must(text_field("title", true, 100)), must(url_field("link", false, 100)),
                                            must(text_list_field("tags", false, 8, 100))});
  struct Case {
    const char* name;
    // A reference, so the schemas must outlive the table; both are locals declared above it.
    const ExtractionSchema& schema;
    json answer;
    json fields;
    // Counts entries that were thrown away. A null value and a later duplicate of a field leave no
    // entry in the result but are not counted.
    std::uint64_t dropped;
  };
  // In "1.234,56 €" the dot groups and the comma is the decimal mark, giving 1234.56. "Price
  // (USD)" reduces to "priceusd" and matches no field. nlohmann::json orders object members by
  // name, so "Price" is read before "price" and its 1 EUR wins. A link is trimmed while a text
  // keeps its spaces. Source lists are sorted and cut to the four lowest refs: 9, 1, 5, 3, 2
  // becomes 1, 2, 3, 5. An item without sources takes those of its list, and a list without
  // sources takes the union of its items'.
  const std::vector<Case> cases = {
      {"money by loose name", money, json::parse(R"({"fields":{"Price":"1.234,56 €"}})"),
       json::parse(R"([{"name":"price","value":{"amount":"1234.56","currency":"EUR","k":"money","sources":[]}}])"), 0},
      {"key with more letters", money, json::parse(R"j({"fields":{"Price (USD)":"12"}})j"), json::array(), 1},
      {"first of two wins", money,
       json::parse(
           R"({"fields":[{"name":"price","value":{"amount":" 12.50","currency":"usd"}},{"name":"price","value":"3 EUR"},
                                  {"name":"other","value":"x"}]})"),
       json::parse(R"([{"name":"price","value":{"amount":"12.50","currency":"USD","k":"money","sources":[]}}])"), 1},
      {"exact spelling sorts first", money, json::parse(R"({"fields":{"Price":"1 EUR","price":"2 EUR"}})"),
       json::parse(R"([{"name":"price","value":{"amount":"1","currency":"EUR","k":"money","sources":[]}}])"), 0},
      {"null dropped uncounted", texts, json::parse(R"({"fields":[{"name":"title","value":null}]})"), json::array(), 0},
      {"url kind on text", texts, json::parse(R"({"fields":[{"name":"title","value":{"k":"url","value":"x"}}]})"),
       json::array(), 1},
      {"text kind on url", texts,
       json::parse(R"({"fields":[{"name":"link","value":{"k":"text","value":" /p/1 ","sources":"@r2"}}]})"),
       json::parse(R"([{"name":"link","value":{"k":"url","sources":["@r2"],"value":"/p/1"}}])"), 0},
      {"text kind on list", texts, json::parse(R"({"fields":[{"name":"tags","value":{"k":"text","items":["a"]}}]})"),
       json::array(), 1},
      {"element without value", texts, json::parse(R"({"fields":[{"name":"title","source":"r4"}]})"),
       json::parse(R"([{"name":"title","value":{"k":"text","sources":["@r4"]}}])"), 0},
      {"nameless element", texts, json::parse(R"({"fields":[{"value":"x"},3]})"), json::array(), 2},
      {"whole answer as fields", texts, json::parse(R"({"title":"  Hat ","v":1})"),
       json::parse(R"([{"name":"title","value":{"k":"text","sources":[],"value":"  Hat "}}])"), 1},
      {"list keeps four refs", texts,
       json::parse(R"({"fields":[{"name":"tags","value":{"items":[{"value":"a","sources":"@r9 @r1 @r5 @r3 @r2"},
                                  "b", {"text":"c"}],"sources":["r8","r7","r6","r5","r4"]}}]})"),
       json::parse(
           R"([{"name":"tags","value":{"k":"text_list","items":[{"sources":["@r1","@r2","@r3","@r5"],"value":"a"},
                       {"sources":["@r4","@r5","@r6","@r7"],"value":"b"}],"sources":["@r4","@r5","@r6","@r7"]}}])"),
       0},
      {"list sources from items", texts,
       json::parse(R"({"fields":{"tags":[{"value":"a","ref":"@r3"},{"value":"b","ref":"@r1"}]}})"),
       json::parse(R"([{"name":"tags","value":{"k":"text_list","items":[{"sources":["@r3"],"value":"a"},
                       {"sources":["@r1"],"value":"b"}],"sources":["@r1","@r3"]}}])"),
       0},
  };
  for (const Case& c : cases) {
    const Repair r = repair(c.schema, c.answer);
    EXPECT_EQ(r.fields, c.fields) << c.name << ": " << r.fields.dump();
    EXPECT_EQ(r.dropped, c.dropped) << c.name;
  }
}

TEST(ExtractionRepair, EnvelopeNumbers) {
  const ExtractionSchema schema = schema_of({must(text_field("title", true, 100))});
  // The schema itself has id 7 and the call passes 9, so the result shows which of the two is
  // written. A negative version and a schema id given as a string are replaced.
  auto repaired = repair_extraction_answer(json::parse(R"({"v":-1,"schema":"7","fields":[]})"), schema, 9);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->answer, json::parse(R"({"v":1,"schema":9,"fields":[]})"));
  // Well-formed numbers are kept even when they are wrong, so a later check can still refuse the
  // answer for its version or schema.
  repaired = repair_extraction_answer(json::parse(R"({"v":2,"schema":3,"fields":[]})"), schema, 9);
  ASSERT_TRUE(repaired);
  EXPECT_EQ(repaired->answer, json::parse(R"({"v":2,"schema":3,"fields":[]})"));
  // The top level has to be an object; an array is not repaired.
  EXPECT_FALSE(repair_extraction_answer(json::array(), schema, 9));
}

TEST(ExtractionRepair, RowsFromTheirManyShapes) {
  const SchemaField products = must(rows_field(
      "products", true, {must(text_field("name", true, 50)), must(money_field("price", true, {"USD"}))}, 10));
  const ExtractionSchema schema = schema_of({products});
  const json two_rows = json::parse(
      R"([{"fields":[{"name":"name","value":{"k":"text","sources":[],"value":"A"}},
                     {"name":"price","value":{"amount":"1","currency":"USD","k":"money","sources":[]}}]},
          {"fields":[{"name":"name","value":{"k":"text","sources":[],"value":"B"}},
                     {"name":"price","value":{"amount":"2","currency":"USD","k":"money","sources":[]}}]}])");
  // What remains when the same row is given twice in flattened form: one row, with the repetition
  // reported through the counter.
  const json one_repeated_row = json::parse(
      R"([{"fields":[{"name":"name","value":{"k":"text","sources":[],"value":"A"}},
                     {"name":"price","value":{"amount":"1","currency":"USD","k":"money","sources":[]}}]}])");
  struct Case {
    const char* name;
    json answer;
    json items;
    bool repeated;
  };
  // In a flattened list a name that comes round again starts the next row: A, $1, B, $2 gives two
  // rows. If the second round is identical to the first, one row is kept and `repeated` is set.
  // Rows may also be plain objects or objects wrapped in "fields", side by side in one list, and
  // "$1", "1 USD" and "USD 2" are all read as USD.
  const std::vector<Case> cases = {
      {"flattened", json::parse(R"({"fields":[{"name":"products","value":{"items":[[
           {"name":"name","value":"A"},{"name":"price","value":"$1"},
           {"name":"name","value":"B"},{"name":"price","value":"$2"}]]}}]})"),
       two_rows, false},
      {"flattened twice alike", json::parse(R"({"fields":[{"name":"products","value":[[
           {"name":"name","value":"A"},{"name":"price","value":"$1"},
           {"name":"name","value":"A"},{"name":"price","value":"$1"}]]}]})"),
       one_repeated_row, true},
      {"member named like the field", json::parse(R"({"products":[{"name":"A","price":"1 USD"},
           {"fields":{"name":"B","Price":"USD 2"}}]})"),
       two_rows, false},
      {"records member", json::parse(R"({"records":[{"name":"A","price":"$1"},{"name":"B","price":"$2"}]})"), two_rows,
       false},
  };
  for (const Case& c : cases) {
    const Repair r = repair(schema, c.answer);
    // Must stop the test on failure, because indexing a const json array past its end is
    // undefined.
    ASSERT_EQ(r.fields.size(), 1u) << c.name << ": " << r.fields.dump();
    EXPECT_EQ(r.fields[0]["value"]["items"], c.items) << c.name << ": " << r.fields.dump();
    EXPECT_EQ(r.repeated, c.repeated) << c.name;
  }
  // A member called "list" is not taken for the rows, and with nothing else in the answer the
  // repair fails. "records" above and "rows" below are accepted.
  EXPECT_FALSE(repair_extraction_answer(json::parse(R"({"list":[]})"), schema, 7));
  const Repair stray = repair(schema, json::parse(R"({"rows":[3,{"name":"A","price":"$1"}]})"));
  // The bare 3 costs one dropped entry and leaves the valid row after it untouched.
  EXPECT_EQ(stray.dropped, 1u);
  EXPECT_EQ(stray.fields[0]["value"]["items"].size(), 1u);
}

TEST(ExtractionRepair, ScalarCoercions) {
  const ExtractionSchema schema = schema_of({unsigned_field("count"), must(boolean_field("stock", false))});
  struct Case {
    json count;
    std::optional<std::uint64_t> expected;
  };
  // A comma is accepted as a group mark only before three digits, so "1,234" is 1234 and "12,34"
  // is nothing. The float 12.0 is whole and gives 12, but 1e18 is refused although it would fit in
  // 64 bits. The two long strings sit on either side of the 64-bit limit: 2^64 - 1 passes and 2^64
  // does not wrap to 0. Words around a number are ignored.
  const std::vector<Case> counts = {
      {"1,234", 1234},
      {"1.5", std::nullopt},
      {"12,34", std::nullopt},
      {1e18, std::nullopt},
      {12.0, 12},
      {-3, std::nullopt},
      {"18446744073709551616", std::nullopt},
      {"18446744073709551615", 18446744073709551615u},
      {"about 7 left", 7},
      {json::array({1}), std::nullopt},
  };
  for (const Case& c : counts) {
    // nlohmann::json turns a braced list of pairs that start with a string into an object, so this
    // is {"fields":{"count":...}}.
    json answer = {{"fields", {{"count", c.count}}}};
    const Repair r = repair(schema, answer);
    if (c.expected) {
      ASSERT_EQ(r.fields.size(), 1u) << c.count.dump();
      EXPECT_EQ(r.fields[0]["value"]["value"], *c.expected) << c.count.dump();
    } else {
      EXPECT_TRUE(r.fields.empty()) << c.count.dump() << ": " << r.fields.dump();
    }
  }
  struct Flag {
    json stock;
    std::optional<bool> expected;
  };
  // Words are trimmed and compared without regard to case, but "y" and the number 1 are not taken
  // as true.
  const std::vector<Flag> flags = {
      {" Yes ", true}, {"y", std::nullopt}, {"FALSE", false}, {true, true}, {1, std::nullopt}};
  for (const Flag& f : flags) {
    const Repair r = repair(schema, json{{"fields", {{"stock", f.stock}}}});
    if (f.expected) {
      ASSERT_EQ(r.fields.size(), 1u) << f.stock.dump();
      EXPECT_EQ(r.fields[0]["value"]["value"], *f.expected);
    } else {
      EXPECT_TRUE(r.fields.empty()) << f.stock.dump();
    }
  }
}

TEST(ExtractionRepair, Readers) {
  // Refs come back sorted and without duplicates. 70000 does not fit in 16 bits and "x" is no ref;
  // both are skipped without spoiling the rest.
  EXPECT_EQ(parse_source_refs("@r3, r1 [@r3] 70000 x"), (std::vector<std::uint16_t>{1, 3}));
  // The bytes E2 80 83 are a Unicode space (U+2003), which separates refs just as an ASCII one
  // does. The object in the array is passed over.
  EXPECT_EQ(parse_source_refs(json::array({"@r5", 2, json::object(), "r5\xE2\x80\x83r4"})),
            (std::vector<std::uint16_t>{2, 4, 5}));
  // "none" holds no ref, so the search goes on to "refs". It stops there, and the @r1 under
  // "evidence" is not added.
  EXPECT_EQ(collect_value_sources(json::parse(R"({"sources":"none","refs":["@r2"],"evidence":"@r1"})")),
            (std::vector<std::uint16_t>{2}));
  struct Token {
    std::string token;
    std::optional<std::uint16_t> ref;
  };
  // Ref 0 is invalid and 65535 is the largest. Leading zeros are allowed up to a point: "0012" is
  // 12, while the nine characters of "000000012" are refused.
  const std::vector<Token> tokens = {
      {"@r12", 12},
      {"r12", 12},
      {"R12", 12},
      {"[@r12]", 12},
      {"12", 12},
      {"0012", 12},
      {"@r0", std::nullopt},
      {"r70000", std::nullopt},
      {"12a", std::nullopt},
      {"@r65535", 65535},
      {"@", std::nullopt},
      {"000000012", std::nullopt},
  };
  for (const Token& t : tokens) EXPECT_EQ(parse_source_ref_token(t.token), t.ref) << t.token;
  struct Run {
    std::string text;
    std::optional<std::string_view> run;
  };
  // A separator belongs to the run only when a digit follows it directly: "12, 34" stops at 12 and
  // "9." loses its dot. The literal with the no-break space is split because a hex escape takes in
  // all hex digits after it, so the zeros would otherwise become part of \xA0.
  const std::vector<Run> runs = {
      {"USD 1 234,50 incl.", "1 234,50"},
      {"12, 34", "12"},
      {"no digits", std::nullopt},
      {"1\xC2\xA0"
       "000 x",
       "1\xC2\xA0"
       "000"},
      {"9.", "9"},
  };
  for (const Run& r : runs) EXPECT_EQ(first_digit_run(r.text), r.run) << r.text;
  // Keeps letters and digits in lower case and drops the rest, so "first_name" and "firstname"
  // name the same field.
  EXPECT_EQ(field_match_key(" Price (USD) "), "priceusd");
  EXPECT_EQ(field_match_key("first_name"), "firstname");
  EXPECT_EQ(json_scalar_text(json(12)), "12");
  EXPECT_EQ(json_scalar_text(json(1.5)), "1.5");
  EXPECT_EQ(json_scalar_text(json(false)), "false");
  // Null has no text at all, which keeps it apart from the word "null".
  EXPECT_EQ(json_scalar_text(json(nullptr)), std::nullopt);
  EXPECT_EQ(json_scalar_text(json::object()), std::nullopt);
}

}  // namespace semantic_extract_repair_test
