/*
 * Feeds the record helpers small hand-built nodes, JSON values and byte strings and compares what
 * comes back. The first test is a table whose closures each turn one helper's result into JSON, so
 * that results of different types go through a single loop. The node builder serves the table and
 * the checkpoint test, and both hand the fillable predicate to checkpoint_field_records. The tests
 * share no state.
 */
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/record_steps.hpp"

namespace record_steps_test {

using namespace nomvel::agentic::provider_transport;
using nomvel::agentic::observation::NodeValue;
using nomvel::agentic::observation::SemanticNode;
using nomvel::agentic::observation::SemanticRole;
using nlohmann::json;

// Leaves operations at its default, so a caller that wants a fillable node sets kOpFill itself.
// The reference doubles as runtime_key, so keys are distinct as long as the references are.
SemanticNode node(SemanticRole role, std::uint16_t ref, std::optional<std::string> name = std::nullopt,
                  NodeValue value = nomvel::agentic::observation::NoValue{}) {
  SemanticNode made;
  made.role = role;
  made.ref = ref;
  made.name = std::move(name);
  made.value = std::move(value);
  made.runtime_key = ref;
  return made;
}

// Turns an absent text into JSON null, which equals the json() expected by the cases without a
// result.
json optional_json(const std::optional<std::string>& text) { return text ? json(*text) : json(); }

// The field test the node record's owner hands in; here: fields that can be filled.
bool fillable(const SemanticNode& n) { return (n.operations & nomvel::agentic::observation::kOpFill) != 0; }

// Sends one fillable text box through checkpoint_field_records and gives back the value of its
// record. A record without a value member yields the fallback text instead, and at(0) throws if no
// record was made.
std::string field_value_of(std::string value) {
  auto field = node(SemanticRole::Textbox, 1, "Name", std::move(value));
  field.operations = nomvel::agentic::observation::kOpFill;
  const std::vector<SemanticNode> list{field};
  const std::vector<NodeList> lists{list};
  const auto records = checkpoint_field_records(lists, fillable);
  return records.at(0).value("value", "<none>");
}

TEST(RecordSteps, EachStepOnItsCases) {
  // Each reference differs from its position (position 3 holds reference 12), so a helper that
  // mixes up the two gives a wrong answer. Positions 3, 0, 9, 2 give references 12, 1, nothing, 7.
  const std::vector<SemanticNode> nodes{node(SemanticRole::Paragraph, 1), node(SemanticRole::Heading, 2),
                                        node(SemanticRole::Image, 7), node(SemanticRole::Row, 12, "Total"),
                                        node(SemanticRole::Heading, 13)};
  const std::vector<SemanticNode> more{node(SemanticRole::Image, 1), node(SemanticRole::Image, 2)};
  const auto is_row = [](const SemanticNode& n) { return n.role == SemanticRole::Row; };
  // The two-byte character takes bytes 1,024 and 1,025, so a cut at 1,024 would halve it and the
  // expected length drops to 1,023. The b has its own literal because it is a hex digit and would
  // otherwise join the escape before it.
  const std::string two_byte_at_1024 = std::string(1'023, 'a') + "\xC3\xA9" + "b";
  // In order: a kind without an enum, a schema that is not an object, and an enum that opens with
  // a number. A search over all three passes two schemas and the 3 before it reaches invoice.
  const std::vector<json> schemas{json{{"properties", {{"kind", {{"type", "string"}}}}}}, json::array(),
                                  json{{"properties", {{"kind", {{"enum", {3, "invoice", "receipt"}}}}}}}};
  // Holds a closure instead of a finished value, so the helper runs inside the loop. Captures are
  // by reference, so the table must not outlive the test's locals.
  struct Case {
    const char* name;
    std::function<json()> actual;
    json expected;
  };
  const Case cases[] = {
      {"reference 7", [] { return json(node_ref_text(7)); }, "@a7"},
      {"reference 512", [] { return json(node_ref_text(512)); }, "@a512"},
      {"row refs in list order, an index past the list passed over",
       [&] { return json(decision_row_refs(std::vector<std::size_t>{3, 0, 9, 2}, nodes)); },
       json::array({"@a12", "@a1", "@a7"})},
      {"the first listed row that exists and passes",
       [&] { return optional_json(first_row_ref(std::vector<std::uint16_t>{99, 2, 12, 1}, nodes, is_row)); },
       "@a12"},
      {"no listed row passes",
       [&] { return optional_json(first_row_ref(std::vector<std::uint16_t>{1, 2, 7}, nodes, is_row)); }, json()},
      {"the first heading index",
       [&] {
         // The given order decides, not the lowest position: 0 is a paragraph, 8 lies past the
         // five nodes, and 4 is a heading that wins although 1 is one too.
         const auto found = first_heading_index(std::vector<std::size_t>{0, 8, 4, 1}, nodes);
         return found ? json(*found) : json();
       },
       4},
      {"image nodes over all lists", [&] { return json(count_image_nodes(std::vector<NodeList>{nodes, more})); }, 3},
      {"capped budget of 10, 500 and 300 bytes",
       [] {
         // Each item counts for at most 300 bytes: 10 + 300 + 300 = 610.
         const std::vector<std::size_t> items{10, 500, 300};
         return json(capped_text_budget(items, [](std::size_t n) { return std::string(n, 'x'); }));
       },
       610},
      {"an item of 900 counts 300",
       [] {
         const std::vector<std::size_t> items{900};
         return json(capped_text_budget(items, [](std::size_t n) { return std::string(n, 'x'); }));
       },
       300},
      {"access names split in input order",
       [] {
         const auto names = partition_access_names(std::vector<json>{"read", "x", "local_write", 5});
         return json::array({names.access, names.other});
       },
       json::array({json::array({"read", "local_write"}), json::array({"x", 5})})},
      {"identifier bytes: empty", [] { return json(has_non_identifier_byte("")); }, false},
      {"identifier bytes: a_b-9", [] { return json(has_non_identifier_byte("a_b-9")); }, false},
      {"identifier bytes: a space", [] { return json(has_non_identifier_byte("a b")); }, true},
      {"identifier bytes: a non-ASCII letter", [] { return json(has_non_identifier_byte("\xC3\xA9")); }, true},
      {"kind literal from the first list",
       [&] {
         // The 1 is skipped because it is not a string. The result is JSON text, so the quotes
         // belong to the expected value.
         return optional_json(schema_kind_literal(std::vector<json>{1, "first"}, schemas, std::vector<json>{"second"}));
       },
       "\"first\""},
      {"kind literal from the schemas' enum, skipping schemas without one",
       [&] { return optional_json(schema_kind_literal(std::vector<json>{1}, schemas, std::vector<json>{"second"})); },
       "\"invoice\""},
      {"kind literal from the second list",
       [&] {
         return optional_json(schema_kind_literal({}, std::vector<json>{schemas[0]}, std::vector<json>{2, "second"}));
       },
       "\"second\""},
      {"no kind literal", [] { return optional_json(schema_kind_literal({}, {}, std::vector<json>{2})); }, json()},
      {"compact texts",
       [] { return json(json_value_texts(std::vector<json>{json{{"b", 1}, {"a", nullptr}}, "t", 2})); },
       json::array({R"({"a":null,"b":1})", R"("t")", "2"})},
      {"a text that is not UTF-8 is written with U+FFFD",
       [] { return json(json_value_texts(std::vector<json>{std::string("a\xFF")})); },
       json::array({"\"a\xEF\xBF\xBD\""})},
      {"a field of 1,025 ASCII bytes", [] { return json(field_value_of(std::string(1'025, 'a')).size()); }, 1'024},
      {"a field whose 1,024th byte starts a two-byte character",
       [&] { return json(field_value_of(two_byte_at_1024).size()); }, 1'023},
      {"a short field whole", [] { return json(field_value_of("Ada")); }, "Ada"},
  };
  // A failed EXPECT lets the remaining cases run. JSON numbers compare by value, so an unsigned
  // count equals the plain int in the table.
  for (const auto& c : cases) EXPECT_EQ(c.actual(), c.expected) << c.name;
}

TEST(RecordSteps, CheckpointFieldsAreTheTextEntryNodesThatPassTheFieldTest) {
  auto name = node(SemanticRole::Textbox, 3, "Name", std::string("Ada"));
  auto search = node(SemanticRole::Searchbox, 4, std::nullopt, std::string());
  auto country = node(SemanticRole::Combobox, 5, "Country");
  auto secret = node(SemanticRole::Textbox, 6, "Card", nomvel::agentic::observation::RedactedValue{});
  auto count = node(SemanticRole::Spinbutton, 7, "Count", std::uint16_t{4});
  auto locked = node(SemanticRole::Textbox, 8, "Locked", std::string("x"));
  auto button = node(SemanticRole::Button, 9, "Send");
  // The button is fillable but has no text-entry role, and locked has the role but no fill
  // operation: each fails one of the two conditions and must leave no record.
  for (auto* fill : {&name, &search, &country, &secret, &count, &button}) {
    fill->operations = nomvel::agentic::observation::kOpFill;
  }
  const std::vector<SemanticNode> first{name, button, search, locked};
  const std::vector<SemanticNode> second{country, secret, count};
  const auto records = checkpoint_field_records(std::vector<NodeList>{first, second}, fillable);
  // Records follow the order of the lists and of the nodes within them. No value and an empty
  // string both give empty instead of value, a missing name becomes an empty string, and the
  // number 4 is written as text.
  EXPECT_EQ(json(records), json::parse(R"([
    {"ref": "@a3", "role": "textbox", "name": "Name", "value": "Ada"},
    {"ref": "@a4", "role": "searchbox", "name": "", "empty": true},
    {"ref": "@a5", "role": "combobox", "name": "Country", "empty": true},
    {"ref": "@a6", "role": "textbox", "name": "Card", "value": "[redacted]"},
    {"ref": "@a7", "role": "spinbutton", "name": "Count", "value": "4"}
  ])"));
}

TEST(RecordSteps, ProviderItemsHoldTheirValuesUnchanged) {
  const std::vector<json> values{json{{"type", "reasoning"}, {"id", "rs_1"}}, json::array({1})};
  const auto items = wrap_provider_items(values);
  // The loop indexes values by the size of items, so a mismatch has to end the test first.
  ASSERT_EQ(items.size(), 2u);
  for (std::size_t i = 0; i < items.size(); ++i) {
    ASSERT_TRUE(std::holds_alternative<LeadProviderItem>(items[i]));
    EXPECT_EQ(std::get<LeadProviderItem>(items[i]).item, values[i]);
  }
}

}  // namespace record_steps_test
