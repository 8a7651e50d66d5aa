/*
 * Pins how values extracted from pages are read from JSON: which texts are accepted, what they
 * become, and the exact message of each refusal. The tables run through refusal_of, which gives an
 * empty string for a text that reads, while the other tests call json::read and compare the value.
 * Every read names a road, and the roads differ in what they allow, such as array forms or a
 * variant given by its position. There are two families: raw values tagged "k" with text sources,
 * and archived ones tagged "kind" with numeric sources. The last tests nest values far too deep on
 * a small stack, to show that reading stops instead of recursing on.
 */
#include "nomvel/agentic/wires/extracted_values.hpp"

#include <gtest/gtest.h>
#include <pthread.h>

#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/agentic/wires/model_output.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"
#include "wires/wire_testing.hpp"

namespace nomvel::agentic::wires {
namespace {

using testing::kEveryRoad;
using testing::refusal_of;

// One text and the exact message it is refused with. The messages are compared whole, so a change
// of wording fails these tests just as a change of behaviour does.
struct ValueCase {
  std::string text;
  std::string failure;  // empty: reads
};

TEST(RawExtractionValue, BodiesAndRefusals) {
  // A url, an image_url and a text may leave out their value but not their sources; the other
  // kinds need both. Rows carry no sources of their own. Types are strict: "true" is no boolean,
  // and 3.0 is no unsigned although it is a whole number. The tag may stand anywhere in the
  // object.
  const std::vector<ValueCase> cases = {
      {R"({"k":"url","sources":["@r1"]})", ""},
      {R"({"k":"image_url","sources":["@r1"]})", ""},
      {R"({"sources":["@r1"],"k":"text"})", ""},
      {R"({"k":"text","value":null,"sources":[]})", ""},
      {R"({"k":"text","value":"x"})", "missing field `sources`"},
      {R"({"kind":"text","value":"x","sources":[]})", "missing field `k`"},
      {R"({"k":"url","value":"u"})", "missing field `sources`"},
      {R"({"k":"boolean","value":"true","sources":[]})", "invalid type: string \"true\", expected a boolean"},
      {R"({"k":"boolean","sources":[]})", "missing field `value`"},
      {R"({"k":"unsigned","value":3.0,"sources":[]})", "invalid type: floating point `3.0`, expected u64"},
      {R"({"k":"unsigned","value":3,"sources":[]})", ""},
      {R"({"k":"unsigned","value":18446744073709551615,"sources":[]})", ""},
      {R"({"k":"unsigned","value":-1,"sources":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"k":"number","value":3})",
       "unknown variant `number`, expected one of `money`, `rows`, `text`, `url`, `image_url`, `boolean`, `unsigned`, "
       "`text_list`"},
      // Money's keys are checked in their order whatever order they come in.
      {R"({"k":"money","sources":[],"currency":"EUR"})", "missing field `amount`"},
      {R"({"k":"money","amount":"1.50","currency":"EUR","sources":["@r2"]})", ""},
      {R"({"k":"money","amount":1.5,"currency":"EUR","sources":[]})",
       "invalid type: floating point `1.5`, expected a string"},
      {R"({"k":"text_list","items":[{"value":"a","sources":["@r1"]},{"value":"b","sources":[]}],"sources":[]})", ""},
      {R"({"k":"text_list","items":[{"value":"a"}],"sources":[]})", "missing field `sources`"},
      {R"({"k":"rows","items":[{"fields":[]}]})", ""},
      {R"({"k":"rows","items":[{"fields":[{"name":"n","value":"x"}]}]})",
       "invalid type: string \"x\", expected internally tagged enum RawValue"},
      {R"({"k":"text","value":"a","value":"b","sources":[]})", "duplicate field `value`"},
      {R"({"k":"text","sources":[],"note":1})", "unknown field `note`, expected `value` or `sources`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<ExtractionRawValue>(c.text, json::work_conventions), c.failure) << c.text;
  }
}

TEST(RawExtractionValue, ValuesAsRead) {
  // Given by their source alone, the three read with no value, each as its own kind.
  const std::vector<std::pair<std::string, ExtractionRawValue>> by_source = {
      {R"({"k":"url","sources":["@r4"]})", RawUrl{std::nullopt, {"@r4"}}},
      {R"({"k":"url","sources":[]})", RawUrl{std::nullopt, {}}},
      {R"({"sources":["@r5"],"k":"image_url"})", RawImageUrl{std::nullopt, {"@r5"}}},
      {R"({"k":"text","sources":["@r6"]})", RawText{std::nullopt, {"@r6"}}},
      {R"({"k":"text","value":null,"sources":["@r6"]})", RawText{std::nullopt, {"@r6"}}},
  };
  for (const auto& [text, expected] : by_source) {
    // These rows check the value and not only that it was accepted: an absent value and a null one
    // must both come out as no value, and the kind must be the one that was named.
    auto read = json::read<ExtractionRawValue>(text, json::work_conventions);
    ASSERT_TRUE(read) << text << ": " << read.error().to_string();
    EXPECT_EQ(*read, expected) << text;
  }
  auto count = json::read<ExtractionRawValue>(R"({"k":"unsigned","value":18446744073709551615,"sources":[]})",
                                              json::work_conventions);
  ASSERT_TRUE(count);
  // The largest 64-bit value has to arrive digit for digit. Passing through a double on the way
  // would round it up to 2^64, which no longer fits.
  EXPECT_EQ(std::get<RawUnsigned>(*count).value, std::numeric_limits<std::uint64_t>::max());
  auto row = json::read<RawRow>(R"({"fields":[]})", json::work_conventions);
  ASSERT_TRUE(row);
  EXPECT_TRUE(row->fields.empty());
  // The tag is what selects the variant, so a bare string is refused even where a text would be
  // the natural reading.
  EXPECT_EQ(refusal_of<RawField>(R"({"name":"price","value":"12"})", json::work_conventions),
            "invalid type: string \"12\", expected internally tagged enum RawValue");
}

TEST(RawExtractionValue, ArrayFormsOnTheStoredRoad) {
  // Array forms are positional: the tag, then the members in order. The lengths in the messages
  // leave the tag out, so ["money","1","EUR"] is length 2 of 3. Nothing can be skipped: in
  // ["text",["@r1"]] the list falls into the place of the value and is refused as a sequence. An
  // extra null at the end is refused too.
  const std::vector<ValueCase> cases = {
      {R"(["money","1","EUR",[]])", ""},
      {R"(["money","1","EUR"])", "invalid length 2, expected struct variant RawValue::Money with 3 elements"},
      // In the array form a text's value is there, null or not.
      {R"(["text",null,["@r1"]])", ""},
      {R"(["text",["@r1"]])", "invalid type: sequence, expected a string"},
      {R"(["text"])", "invalid length 0, expected struct variant RawValue::Text with 2 elements"},
      {R"(["rows",[]])", ""},
      {R"(["unsigned",3,[],null])", "invalid length 3, expected 2 elements in sequence"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<ExtractionRawValue>(c.text, json::persisted), c.failure) << c.text;
  }
  EXPECT_EQ(refusal_of<RawField>(R"(["n",["boolean",true,[]]])", json::persisted), "");
  // A field has no tag, so here the count is simply that of the elements: one of two.
  EXPECT_EQ(refusal_of<RawField>(R"(["n"])", json::persisted), "invalid length 1, expected struct RawField with 2 elements");
}

TEST(RawExtractionValue, AFieldsValueTakesAPositionOnTheMemberListRoad) {
  // Positions count from zero in the order the unknown-variant message lists them: money 0, rows
  // 1, text 2, up to unsigned 6 and text_list 7. Reordering the variants would change what such a
  // text means.
  auto read = json::read<RawField>(R"({"name":"n","value":{"k":6,"value":3,"sources":[]}})", json::front_end);
  ASSERT_TRUE(read) << read.error().to_string();
  EXPECT_EQ(read->value, ExtractionRawValue(RawUnsigned{3, {}}));
  // There are eight variants, so 8 is the first position out of range. It is refused as a bad
  // value, while the roads without positions refuse the type itself.
  EXPECT_EQ(refusal_of<RawField>(R"({"name":"n","value":{"k":8,"value":3,"sources":[]}})", json::front_end),
            "invalid value: integer `8`, expected variant index 0 <= i < 8");
  EXPECT_EQ(refusal_of<RawField>(R"({"name":"n","value":{"k":6,"value":3,"sources":[]}})", json::persisted),
            "invalid type: integer `6`, expected variant identifier");
  // A value standing alone names its variant.
  EXPECT_EQ(refusal_of<ExtractionRawValue>(R"({"k":6,"value":3,"sources":[]})", json::front_end),
            "invalid type: integer `6`, expected variant identifier");
  // Inside a row, position 2 is a text; at the top level the same value is refused.
  auto row =
      json::read<RawRow>(R"({"fields":[{"name":"n","value":{"k":2,"value":"x","sources":[]}}]})", json::front_end);
  ASSERT_TRUE(row) << row.error().to_string();
  ASSERT_EQ(row->fields.size(), 1u);
  // Position 2 has to select the text, not merely be accepted.
  EXPECT_EQ(row->fields[0].value, ExtractionRawValue(RawText{"x", {}}));
  EXPECT_EQ(refusal_of<ExtractionRawValue>(R"({"k":2,"value":"x","sources":[]})", json::front_end),
            "invalid type: integer `2`, expected variant identifier");
}

TEST(RawExtractionWire, WholeAnswers) {
  // The version is 16 bits wide, so 70000 is refused, while the schema takes the full 64 bits.
  // Errors deep inside a field come out with their own message and no path, and rows refuse a
  // "sources" member because they have only items.
  const std::vector<ValueCase> cases = {
      {R"({"v":1,"schema":18446744073709551615,"fields":[]})", ""},
      {R"({"v":70000,"schema":1,"fields":[]})", "invalid value: integer `70000`, expected u16"},
      {R"({"v":-1,"schema":1,"fields":[]})", "invalid value: integer `-1`, expected u16"},
      {R"({"v":1,"schema":"1","fields":[]})", "invalid type: string \"1\", expected u64"},
      {R"({"v":1,"fields":[]})", "missing field `schema`"},
      {R"({"v":1,"schema":1,"fields":[],"fields2":[]})",
       "unknown field `fields2`, expected one of `v`, `schema`, `fields`"},
      {R"({"v":1,"schema":1,"fields":[{"name":"n","value":{"value":"x","sources":[]}}]})", "missing field `k`"},
      {R"({"v":1,"schema":1,"fields":[{"name":"n","value":{"k":"text_list","items":["a"],"sources":[]}}]})",
       "invalid type: string \"a\", expected struct RawTextItem"},
      {R"({"v":1,"schema":1,"fields":[{"name":"n","value":{"k":"rows","items":[],"sources":[]}}]})",
       "unknown field `sources`, expected `items`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<RawExtraction>(c.text, json::work_conventions), c.failure) << c.text;
  }
  EXPECT_EQ(refusal_of<RawExtraction>(R"([1])", json::persisted),
            "invalid length 1, expected struct RawExtraction with 3 elements");
  // Too many elements at the top level are reported as trailing characters, unlike the length
  // message that a nested array form gives.
  EXPECT_EQ(refusal_of<RawExtraction>(R"([1,2,[],null])", json::persisted), "trailing characters");
}

TEST(RawExtractionWire, APositionNamesAVariantOnlyInsideRows) {
  // A beginning left open inside a row. What is appended must supply the value and then close the
  // inner field, its row, the rows value, the outer field and the answer.
  const std::string in_row =
      R"({"schema":1,"v":1,"fields":[{"name":"r","value":{"k":"rows","items":[{"fields":[{"name":"n","value":)";
  // The rows value around it is named by its word, and only the value inside the row uses a
  // position.
  auto read = json::read<RawExtraction>(in_row + R"({"k":2,"value":"x","sources":[]}}]}]}}]})", json::front_end);
  ASSERT_TRUE(read) << read.error().to_string();
  const auto& row = std::get<RawRows>(read->fields.at(0).value).items.at(0);
  EXPECT_EQ(row.fields.at(0).value, ExtractionRawValue(RawText{"x", {}}));
  EXPECT_EQ(refusal_of<RawExtraction>(in_row + R"({"k":8,"value":"x","sources":[]}}]}]}}]})", json::front_end),
            "invalid value: integer `8`, expected variant index 0 <= i < 8");
  // The same position in a field directly under the answer is refused on every road, the
  // member-list one included, although a RawField read on its own there accepts it.
  for (const auto& road : kEveryRoad) {
    EXPECT_EQ(refusal_of<RawExtraction>(
                  R"({"schema":1,"v":1,"fields":[{"name":"n","value":{"k":2,"value":"x","sources":[]}}]})", road),
              "invalid type: integer `2`, expected variant identifier");
  }
}

TEST(ArchivedValueWire, BodiesAndRefusals) {
  // Archived sources are 16-bit numbers, so 65535 reads and 70000 does not. A url must have its
  // value here, and null will not do. 18446744073709551616 is one more than 64 bits hold; it is
  // parsed as a floating point number, which is why the message speaks of one. Rows are plain
  // lists of fields, without a "fields" member around them.
  const std::vector<ValueCase> cases = {
      {R"({"kind":"money","amount":12,"currency":"EUR","sources":[]})",
       "invalid type: integer `12`, expected a string"},
      {R"({"kind":"money","amount":"12","currency":"EUR","sources":[0]})", ""},
      {R"({"kind":"boolean","value":true})", "missing field `sources`"},
      {R"({"kind":"boolean","value":true,"sources":[]})", ""},
      {R"({"kind":"unsigned","value":18446744073709551615,"sources":[1]})", ""},
      {R"({"kind":"unsigned","value":-1,"sources":[]})", "invalid value: integer `-1`, expected u64"},
      {R"({"kind":"unsigned","value":18446744073709551616,"sources":[]})",
       "invalid type: floating point `1.8446744073709552e19`, expected u64"},
      {R"({"kind":"rows","items":[]})", ""},
      {R"({"kind":"rows","items":[[]]})", ""},
      {R"({"kind":"rows","items":[[{"name":"a","value":{"value":"x","sources":[]}}]]})", "missing field `kind`"},
      {R"({"kind":"url","value":"https://a.example/","sources":[70000]})",
       "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"url","value":null,"sources":[]})", "invalid type: null, expected a string"},
      {R"({"kind":"text","value":"v","sources":[65535]})", ""},
      {R"({"kind":"text","value":"v","sources":[70000]})", "invalid value: integer `70000`, expected u16"},
      {R"({"kind":"text_list","items":[{"value":"a","sources":[2]}],"sources":[2]})", ""},
      {R"({"kind":"text_list","items":[{"value":"a","sources":[2],"note":""}],"sources":[]})",
       "unknown field `note`, expected `value` or `sources`"},
      {R"({"kind":"number"})",
       "unknown variant `number`, expected one of `money`, `image_url`, `url`, `rows`, `text`, `boolean`, `unsigned`, "
       "`text_list`"},
      {R"({"kind":"text","kind":"text","value":"v","sources":[]})", "duplicate field `kind`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<ArchivedValue>(c.text, json::persisted), c.failure) << c.text;
  }
  // A field reports the missing tag of its value in the same words as the value does when read
  // alone.
  EXPECT_EQ(refusal_of<ArchivedField>(R"({"name":"a","value":{"value":"x","sources":[]}})", json::persisted),
            "missing field `kind`");
  // One empty row and one with a field whose value is in array form: both shapes may be mixed in
  // one stored text.
  auto rows = json::read<ArchivedValue>(R"({"kind":"rows","items":[[],[{"name":"a","value":["boolean",false,[3]]}]]})",
                                        json::persisted);
  ASSERT_TRUE(rows) << rows.error().to_string();
  const auto& items = std::get<ArchivedRows>(*rows).items;
  ASSERT_EQ(items.size(), 2u);
  EXPECT_TRUE(items[0].empty());
  // The tag and both members have to land in their places: false as the value and 3 as the only
  // source.
  EXPECT_EQ(items[1], (std::vector<ArchivedField>{ArchivedField{"a", ArchivedBoolean{false, {3}}}}));
}

TEST(ArchivedValueWire, SourceContent) {
  // A preview needs all three members besides its tag, and null does not stand for a missing flag.
  // Its array form counts them without the tag, so three elements are reported as length 2. An
  // ordinal is 16 bits wide, which makes 65536 the first one refused. Source content has no
  // sources of its own.
  const std::vector<ValueCase> cases = {
      {R"({"kind":"preview","value":"p","source_bytes":18446744073709551615})", "missing field `truncated`"},
      {R"({"kind":"preview","value":"p","source_bytes":3,"truncated":null})",
       "invalid type: null, expected a boolean"},
      {R"({"kind":"preview","value":"p","source_bytes":3,"truncated":true})", ""},
      {R"(["preview","p",3,false])", ""},
      {R"(["preview","p",3])", "invalid length 2, expected struct variant ArchivedSourceContent::Preview with 3 elements"},
      {R"(["text","t"])", ""},
      {R"({"kind":"ordinal","value":"3"})", "invalid type: string \"3\", expected u16"},
      {R"({"kind":"ordinal","value":3})", ""},
      {R"({"kind":"ordinal","value":65536})", "invalid value: integer `65536`, expected u16"},
      {R"({"kind":"boolean","value":true,"sources":[]})", "unknown field `sources`, expected `value`"},
      {R"({"kind":"image"})", "unknown variant `image`, expected one of `text`, `preview`, `boolean`, `ordinal`"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(refusal_of<ArchivedSourceContent>(c.text, json::persisted), c.failure) << c.text;
  }
}

TEST(ArchivedValueWire, ReadsDirectlyAndInsideAField) {
  // Rows that hold a money and a text list, so a single round trip covers nesting, strings and
  // sources at two depths.
  const ArchivedValue value = ArchivedRows{{{ArchivedField{"price", ArchivedMoney{"12.50", "EUR", {0, 1}}},
                                             ArchivedField{"tags", ArchivedTextList{{{"a", {1}}}, {1}}}}}};
  const std::string text = json::write(value);
  // What is written must read back equal on every road, not only on the stored one.
  for (const auto& road : kEveryRoad) {
    auto back = json::read<ArchivedValue>(text, road);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, value);
  }
  // Inside a field on the member-list road the tag may be a position, and only there.
  auto positional = json::read<ArchivedField>(R"({"name":"n","value":{"kind":5,"value":true,"sources":[]}})",
                                              json::front_end);
  ASSERT_TRUE(positional) << positional.error().to_string();
  // Position 5 is boolean in this family as well, but the order is not that of the raw values:
  // here url is 2, where a raw value has text.
  EXPECT_EQ(positional->value, ArchivedValue(ArchivedBoolean{true, {}}));
  EXPECT_EQ(refusal_of<ArchivedField>(R"({"name":"n","value":{"kind":8,"value":true,"sources":[]}})", json::front_end),
            "invalid value: integer `8`, expected variant index 0 <= i < 8");
}

// --- nesting --------------------------------------------------------------------------------------------------------

// "rows" nested `levels` deep, each level one field holding the next; the innermost holds a text.
std::string archived_rows(std::size_t levels) {
  // With zero levels the result is the bare text value. Each level adds an opening part in front
  // and its closers behind, so the two loops must run equally often.
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += R"({"kind":"rows","items":[[{"name":"f","value":)";
  text += R"({"kind":"text","value":"x","sources":[]})";
  // Closes the field, its row, the list of rows and the value, in that order.
  for (std::size_t i = 0; i < levels; ++i) text += "}]]}";
  return text;
}

std::string raw_rows(std::size_t levels) {
  std::string text;
  // The raw form wraps each row in an object with "fields", so a level opens one more object than
  // the archived one, and the closers below differ accordingly.
  for (std::size_t i = 0; i < levels; ++i) text += R"({"k":"rows","items":[{"fields":[{"name":"f","value":)";
  text += R"({"k":"text","sources":[]})";
  for (std::size_t i = 0; i < levels; ++i) text += "}]}]}";
  return text;
}

// Runs `body` on a thread of its own with a small stack, so that unbounded recursion would end the test.
void on_small_stack(const std::function<void()>& body) {
  pthread_attr_t attributes;
  // An ASSERT in a helper only leaves the helper. If the setup fails, the body does not run, but
  // the failure is recorded and the test still fails.
  ASSERT_EQ(pthread_attr_init(&attributes), 0);
  // An eighth of the usual eight megabytes, and still room for the deepest read the budgets let through, sanitized.
  ASSERT_EQ(pthread_attr_setstacksize(&attributes, 1u << 20), 0);
  pthread_t thread;
  // pthread_create takes a plain function pointer, so the lambda captures nothing and gets the
  // body through its argument.
  auto run = [](void* arg) -> void* {
    (*static_cast<const std::function<void()>*>(arg))();
    return nullptr;
  };
  // The cast is there only to fit the void* parameter; run() restores the const before it calls
  // the body.
  ASSERT_EQ(pthread_create(&thread, &attributes, run, const_cast<std::function<void()>*>(&body)), 0);
  // The body and what it refers to belong to the caller, so the thread has to end before this
  // function returns.
  pthread_join(thread, nullptr);
  pthread_attr_destroy(&attributes);
}

TEST(WireValueNesting, RowsStopAtTheirOwnLevelBudgetOnEveryRoad) {
  on_small_stack([] {
    // The second member switches the text's own nesting budget off. What is refused below is then
    // refused by the count of rows alone.
    const json::ReadOptions unbudgeted{json::Rules::Persisted, false};
    // Without the text's nesting budget, the rows' own count still holds.
    EXPECT_EQ(refusal_of<ArchivedValue>(archived_rows(kMaxRowsNesting), unbudgeted), "");
    // Exactly at the limit the value reads, and one level more is refused, for both families.
    EXPECT_EQ(refusal_of<ArchivedValue>(archived_rows(kMaxRowsNesting + 1), unbudgeted), "recursion limit exceeded");
    EXPECT_EQ(refusal_of<ExtractionRawValue>(raw_rows(kMaxRowsNesting), unbudgeted), "");
    EXPECT_EQ(refusal_of<ExtractionRawValue>(raw_rows(kMaxRowsNesting + 1), unbudgeted), "recursion limit exceeded");
    // The count is the read's own: a refused read leaves none of it behind.
    EXPECT_EQ(refusal_of<ArchivedValue>(archived_rows(2), unbudgeted), "");
    // With each road's own settings one level too many must give the same message, whichever of
    // the two budgets is reached first.
    for (const auto& road : kEveryRoad) {
      EXPECT_EQ(refusal_of<ArchivedValue>(archived_rows(kMaxRowsNesting + 1), road), "recursion limit exceeded");
      EXPECT_EQ(refusal_of<ExtractionRawValue>(raw_rows(kMaxRowsNesting + 1), road), "recursion limit exceeded");
    }
  });
}

TEST(WireValueNesting, ADeepNestIsRefusedNotFollowed) {
  on_small_stack([] {
    // Far beyond any budget: the nest alone is 200,000 bytes of brackets. Following it call by
    // call would overrun the small stack and end the process, so a returned message is itself the
    // proof.
    const std::size_t depth = 100'000;
    const std::string nest = std::string(depth, '[') + std::string(depth, ']');
    const std::string archived = R"({"kind":"rows","items":)" + nest + "}";
    // The nest stands in place of a row's fields, one object deeper than in the archived text.
    const std::string raw = R"({"k":"rows","items":[{"fields":)" + nest + "}]}";
    for (const auto& road : kEveryRoad) {
      EXPECT_EQ(refusal_of<ArchivedValue>(archived, road), "recursion limit exceeded");
      EXPECT_EQ(refusal_of<ExtractionRawValue>(raw, road), "recursion limit exceeded");
      // Once more from a field, since that is a separate way into the same value.
      EXPECT_EQ(refusal_of<RawField>(R"({"name":"n","value":)" + raw + "}", road), "recursion limit exceeded");
    }
  });
}

// The other wire records take the same budget through their own paths: a provider item passes over a member whose
// value nests, before or after its tag, and an action scans its members whole before it reads any of them.
TEST(WireValueNesting, PassedOverMembersAndActionsAreBoundedToo) {
  on_small_stack([] {
    const std::size_t depth = 100'000;
    const std::string lists = std::string(depth, '[') + std::string(depth, ']');
    std::string objects;
    // Objects nested under one key with a number at the centre. Lists and objects are both tried
    // because a reader may pass over them by different paths.
    for (std::size_t i = 0; i < depth; ++i) objects += R"({"a":)";
    objects += "1" + std::string(depth, '}');
    // The nest comes after the tag, before it, under an unknown name with the tag last, and inside
    // a content part. When the tag comes late, the reader has to get past the nest without yet
    // knowing what the item is.
    const std::vector<std::string> items = {
        R"({"type":"reasoning","summary":)" + lists + "}",
        R"({"summary":)" + lists + R"(,"type":"reasoning"})",
        R"({"x":)" + objects + R"(,"role":"a","status":"s","content":[],"type":"message"})",
        R"({"type":"message","role":"a","status":"s","content":[{"l":)" + lists + R"(,"type":"refusal"}]})",
    };
    // The members that every action here needs, kept valid so that only the nest can cause the
    // refusal.
    const std::string common =
        R"("effect":"read","wait":{"kind":"immediate"},"verification":{"kind":"page_changed"},"settle_millis":1)";
    // The nest stands in a member after the kind, in one before it, and in place of the wait,
    // which has a structure of its own.
    const std::vector<std::string> actions = {
        R"({"kind":"click","target":"@a","reason":)" + lists + "," + common + "}",
        R"({"reason":)" + objects + "," + common + R"(,"kind":"click","target":"@a"})",
        R"({"kind":"click","target":"@a","effect":"read","wait":)" + lists +
            R"(,"verification":{"kind":"page_changed"},"settle_millis":1})",
    };
    for (const auto& road : kEveryRoad) {
      for (const auto& item : items) {
        // Both outputs are given all the items, because either may have to pass over members it
        // does not know.
        EXPECT_EQ(refusal_of<DecisionOutput>(item, road), "recursion limit exceeded");
        EXPECT_EQ(refusal_of<SearchOutput>(item, road), "recursion limit exceeded");
      }
      for (const auto& action : actions) EXPECT_EQ(refusal_of<ActionWire>(action, road), "recursion limit exceeded");
      // The nest sits under a name that means nothing to a scope, and the answer must be the depth
      // and not the unknown member.
      EXPECT_EQ(refusal_of<ScopeWire>(R"({"kind":"initial","x":)" + lists + "}", road), "recursion limit exceeded");
    }
  });
}

}  // namespace
}  // namespace nomvel::agentic::wires
