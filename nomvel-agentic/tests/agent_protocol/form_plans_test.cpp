/*
 * Checks how a form call becomes actions on a page. JSON arguments are built into a FormPlan, the
 * plan is bound to the nodes of one snapshot, and then the next step of one field is asked for
 * against a possibly changed snapshot: an action, a satisfied field or a refusal. Refusals carry a
 * kind and a field number counted from 1, or no number when they concern the whole form or the
 * submit. The fixtures count nodes from 0 and refs from 1, so @a9 is nodes[8]. The binding and
 * step tests mostly edit copies of one shared page.
 */
#include "nomvel/agentic/agent_protocol/form_plans.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <initializer_list>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace nomvel::agentic::agent_protocol {
namespace {

// Stands in for the observation's model-safe text rule: refuses a value holding "SECRET".
bool form_value_is_safe(std::string_view value) { return value.find("SECRET") == std::string_view::npos; }

// Pastes both texts in without JSON escaping, so a quote, backslash or control character in either
// would break the arguments instead of testing the value.
std::string form_field(std::string_view target, std::string_view value) {
  return R"({"target":")" + std::string(target) + R"(","value":")" + std::string(value) + R"("})";
}

// The submit text goes in raw, because it may be the bare word null. A caller naming a control has
// to bring the quotes along, as in R"("@a9")".
std::string form_arguments(const std::vector<std::string>& fields, std::string_view submit = "null") {
  std::string text = R"({"fields":[)";
  for (std::size_t i = 0; i < fields.size(); ++i) text += (i ? "," : "") + fields[i];
  return text + R"(],"submit":)" + std::string(submit) + "}";
}

TEST(FormPlan, RefusalsNameTheFieldAndTheKind) {
  struct Case {
    std::string name;
    std::string arguments;
    FormFieldRefusal refusal;
  };
  using K = FormRefusalKind;
  const std::string a1 = form_field("@a1", "x");
  const std::vector<std::string> nine(9, a1);
  // Some inputs break two rules, which fixes the order of the checks. Nine copies of the same
  // target report Count, not Duplicate; an empty list beside a stray key reports Shape, not Count.
  // The value limit is a running sum: 4000 + 4000 + 193 = 8193 passes 8192 in the third field, so
  // field 3 is named, while arguments too long as a whole name no field.
  const std::vector<Case> cases = {
      {"no fields", form_arguments({}), {std::nullopt, K::Count}},
      {"nine fields", form_arguments(nine), {std::nullopt, K::Count}},
      {"not the form", R"({"fields":[],"extra":1})", {std::nullopt, K::Shape}},
      {"over the text limit", form_arguments({form_field("@a1", std::string(32'768, 'v'))}),
       {std::nullopt, K::TextLimit}},
      {"a field not an object", form_arguments({a1, "7"}), {2, K::Shape}},
      {"a field with a stray key", form_arguments({R"({"target":"@a1","value":"x","note":1})"}), {1, K::Shape}},
      {"a leading zero", form_arguments({form_field("@a012", "x")}), {1, K::Reference}},
      {"a ref past 512", form_arguments({a1, form_field("@a513", "x")}), {2, K::Reference}},
      {"a repeated target", form_arguments({a1, form_field("@a1", "y")}), {2, K::Duplicate}},
      {"values past 8,192 bytes",
       form_arguments({form_field("@a1", std::string(4000, 'a')), form_field("@a2", std::string(4000, 'b')),
                       form_field("@a3", std::string(193, 'c'))}),
       {3, K::TextLimit}},
      {"an unsafe value", form_arguments({a1, form_field("@a2", "my SECRET")}), {2, K::Value}},
      {"a submit not canonical", form_arguments({a1}, R"("a2")"), {std::nullopt, K::Reference}},
      {"a submit naming a field", form_arguments({a1}, R"("@a1")"), {std::nullopt, K::Duplicate}},
  };
  for (const auto& c : cases) {
    const auto plan = build_form_plan(c.arguments, form_value_is_safe);
    ASSERT_FALSE(plan) << c.name;
    EXPECT_EQ(plan.error(), c.refusal) << c.name << ": " << form_refusal_kind_name(plan.error().kind);
  }
}

TEST(FormPlan, AFittingFormBuildsItsPlan) {
  // The three values add up to exactly 8,192 bytes, the most a form may hold, and the submit names
  // a ref that is not among the fields.
  const auto plan = build_form_plan(
      form_arguments({form_field("@a1", std::string(4000, 'a')), form_field("@a2", std::string(4000, 'b')),
                      form_field("@a3", std::string(192, 'c'))},
                     R"("@a9")"),
      form_value_is_safe);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->fields.size(), 3u);
  EXPECT_EQ(plan->fields[2], (FormPlanField{std::string(192, 'c'), 3}));
  EXPECT_EQ(plan->submit, 9);
  // Keys may come in another order, an empty value is accepted and a missing submit reads as 0,
  // which is free to mean none because refs start at 1. Ref 512 is the highest one taken.
  const auto no_submit = build_form_plan(R"({"fields":[{"value":"","target":"@a512"}]})", form_value_is_safe);
  ASSERT_TRUE(no_submit);
  EXPECT_EQ(no_submit->submit, 0);
  EXPECT_EQ(no_submit->fields.front().target, 512);
}

TEST(FormPlan, FieldActions) {
  std::vector<wires::ActionWire> checked;
  auto admit = [&](const wires::ActionWire& action) {
    checked.push_back(action);
    return true;
  };
  // The braces hold the operation, the target ref, the value and the option ref. A fill passes 0
  // for the option; the select further down leaves the value empty and names option 17, which
  // becomes "@a17".
  const auto fill = field_action(0, {FieldOperation::Fill, 4, "Ada", 0}, wires::TargetValueMatchesInputCondition{},
                                 admit);
  ASSERT_TRUE(fill);
  EXPECT_EQ(*fill, wires::ActionWire(wires::FillWire{"@a4", "Ada",
                                                     {wires::ActionEffect::LocalWrite, wires::ImmediateCondition{},
                                                      wires::TargetValueMatchesInputCondition{}, 2000}}));
  const auto select = field_action(1, {FieldOperation::Select, 5, "", 17},
                                   wires::TargetSelectionMatchesOptionCondition{}, admit);
  ASSERT_TRUE(select);
  // Selecting is stated with the Read effect, unlike the fill's LocalWrite, and is verified by the
  // chosen option instead of the value.
  EXPECT_EQ(*select, wires::ActionWire(wires::SelectWire{"@a5", "@a17",
                                                         {wires::ActionEffect::Read, wires::ImmediateCondition{},
                                                          wires::TargetSelectionMatchesOptionCondition{}, 2000}}));
  // The check is shown the finished action, once for each call, so it can judge exactly what would
  // be carried out.
  EXPECT_EQ(checked, (std::vector<wires::ActionWire>{*fill, *select}));
  auto refuse = [](const wires::ActionWire&) { return false; };
  EXPECT_EQ(field_action(2, {FieldOperation::Click, 6, "", 0}, wires::PageChangedCondition{}, refuse).error(),
            (FormFieldRefusal{3, FormRefusalKind::Target}));
  EXPECT_EQ(field_action(254, {FieldOperation::Click, 6, "", 0}, wires::PageChangedCondition{}, refuse).error(),
            (FormFieldRefusal{255, FormRefusalKind::Target}));
  // Index 255 would be field 256, one more than a byte holds. The refusal then names no field
  // instead of wrapping round to 0.
  EXPECT_EQ(field_action(255, {FieldOperation::Click, 6, "", 0}, wires::PageChangedCondition{}, refuse).error(),
            (FormFieldRefusal{std::nullopt, FormRefusalKind::Target}));
}

// A fill_form call states no effect, so its submit may only search. The page: a post form with its button and a
// comment box, a search landmark holding a plain button, a search box, and a get form marked as a search form.
TEST(FormPlan, OnlyASearchControlIsSubmitted) {
  using observation::SemanticRole;
  // Parents are given as positions in this list, and refs are one higher. @a7 has parent 5, the
  // group @a6, whose parent 4 is the search landmark @a5; the button is thus two levels below the
  // landmark.
  auto frame = snapshot_testing::frame_of(
      snapshot_testing::page_identity(), 1,
      {
          {.role = SemanticRole::Document},                                                              // @a1
          {.role = SemanticRole::Landmark, .parent = 0},                                                 // @a2 form
          {.role = SemanticRole::Textbox, .parent = 1},                                                  // @a3
          {.role = SemanticRole::Button, .parent = 1},                                                   // @a4 post
          {.role = SemanticRole::Landmark, .parent = 0, .landmark = observation::LandmarkKind::Search},  // @a5
          {.role = SemanticRole::Group, .parent = 4},                                                    // @a6
          {.role = SemanticRole::Button, .parent = 5},                                                   // @a7
          {.role = SemanticRole::Searchbox, .parent = 0},                                                // @a8
          {.role = SemanticRole::Button, .parent = 0},                                                   // @a9 get
      });
  // Positions again: node 1 is @a2, node 3 the post button @a4 and node 8 the button @a9, which
  // lies outside both landmarks and can pass only through its own form facts.
  frame.nodes[1].landmark = observation::LandmarkKind::Form;
  frame.nodes[3].form_facts = observation::FormFacts{.method = observation::FormMethod::Post};
  frame.nodes[8].form_facts = observation::FormFacts{.search_form = true};
  const auto snapshot = snapshot_testing::snapshot_of({std::move(frame)});

  const auto bad = std::unexpected(FormFieldRefusal{std::nullopt, FormRefusalKind::Target});
  // The role alone does not decide: @a4, @a7 and @a9 are all buttons, and only the two tied to a
  // search pass. A ref beyond the nine nodes is Stale, not Target.
  const struct {
    const char* name;
    std::uint16_t submit;
    std::expected<void, FormFieldRefusal> verdict;
  } rows[] = {
      {"no submit", 0, {}},
      {"a post form's button", 4, bad},
      {"a text box outside any search", 3, bad},
      {"a button inside a search landmark", 7, {}},
      {"the search landmark itself", 5, {}},
      {"a search box", 8, {}},
      {"a search form's button", 9, {}},
      {"a ref the observation does not hold", 10,
       std::unexpected(FormFieldRefusal{std::nullopt, FormRefusalKind::Stale})},
  };
  for (const auto& row : rows) {
    // The one field points at the form landmark, which is not something to fill; the accepted rows
    // show that this check judges the submit alone.
    const FormPlan plan{{{"shoes", 2}}, row.submit};
    EXPECT_EQ(check_form_submit(snapshot, plan), row.verdict) << row.name;
  }
}

// --- binding and the form field step --------------------------------------------------------------------------

using observation::SemanticRole;
using snapshot_testing::NodeRow;
constexpr std::uint8_t kClickOp = observation::kOpClick;
constexpr std::uint8_t kFillOp = observation::kOpFill;
constexpr std::uint8_t kSelectOp = observation::kOpSelect;

// One form: @a1 the document; @a2 a name box showing "Ada"; @a3 a password box; @a4 a send button; @a5 a button
// without click; @a6 a link; @a7 a checkbox; @a8 a colour combobox (click only) showing "Blue"; @a9 a size listbox
// (click and select) with options @a10 "S", @a11 "M", @a12 "M" below a group @a13 holding @a14 "L".
observation::SemanticSnapshot form_page() {
  // @a14 has parent 12, the group @a13, which itself lies under the listbox at position 8, so
  // finding "L" takes a walk through descendants and not just children. The two options named "M"
  // are there for the ambiguous case.
  auto frame = snapshot_testing::frame_of(
      snapshot_testing::page_identity(), 3,
      {
          {.role = SemanticRole::Document},                                                                     // @a1
          {.role = SemanticRole::Textbox, .parent = 0, .name = "Name", .value = "Ada", .operations = kFillOp},  // @a2
          {.role = SemanticRole::Password, .parent = 0, .name = "Password", .operations = kFillOp},             // @a3
          {.role = SemanticRole::Button, .parent = 0, .name = "Send", .operations = kClickOp},                  // @a4
          {.role = SemanticRole::Button, .parent = 0, .name = "Inert"},                                         // @a5
          {.role = SemanticRole::Link, .parent = 0, .name = "Help", .operations = kClickOp},                    // @a6
          {.role = SemanticRole::Checkbox, .parent = 0, .name = "Terms", .operations = kClickOp},               // @a7
          {.role = SemanticRole::Combobox, .parent = 0, .name = "Colour", .value = "Blue", .operations = kClickOp},
          {.role = SemanticRole::Listbox, .parent = 0, .name = "Size", .operations = kClickOp | kSelectOp},  // @a9
          {.role = SemanticRole::Option, .parent = 8, .name = "S", .operations = kClickOp},                  // @a10
          {.role = SemanticRole::Option, .parent = 8, .name = "M", .operations = kClickOp},                  // @a11
          {.role = SemanticRole::Option, .parent = 8, .name = "M", .operations = kClickOp},                  // @a12
          {.role = SemanticRole::Group, .parent = 8},                                                        // @a13
          {.role = SemanticRole::Option, .parent = 12, .name = "L", .operations = kClickOp},                 // @a14
      });
  return snapshot_testing::snapshot_of({std::move(frame)});
}

// The result points into the given snapshot, so that must outlive it. Only the node is changed
// through it: the frame keeps operations in its targets as well, and a test that alters what a
// node offers has to set both.
observation::SemanticNode& page_node(observation::SemanticSnapshot& snapshot, std::uint16_t ref) {
  const auto entry = snapshot.ref_table.at(ref - 1);
  return snapshot.frames[entry.frame_position].nodes[entry.node_position];
}
// The frame's target for the node now names another node: the observation no longer offers it as a target.
void withdraw_target(observation::SemanticSnapshot& snapshot, std::uint16_t ref) {
  const auto entry = snapshot.ref_table.at(ref - 1);
  snapshot.frames[entry.frame_position].targets[entry.node_position].runtime_key = 9999;
}

bool option_never_confirmed(std::span<const observation::SemanticNode>, std::size_t) { return false; }
bool admit_every_action(const wires::ActionWire&) { return true; }

// Binds a plan that the test expects to be accepted. ASSERT macros cannot be used in a function
// returning a value, so a refusal is thrown with the name of its kind, which GoogleTest reports as
// a failure.
BoundFormPlan bound_plan(const FormPlan& plan, const observation::SemanticSnapshot& snapshot,
                         const OptionConfirmedCheck& confirmed = option_never_confirmed) {
  auto bound = bind_form_plan(plan, snapshot, confirmed);
  // Ends the test, which cannot go on without the plan.
  if (!bound) throw std::runtime_error("binding refused: " + std::string(form_refusal_kind_name(bound.error().kind)));
  return std::move(*bound);
}

TEST(FormPlanBinding, EachFieldNeedsANodeItsRoleLetsTheFormSet) {
  using K = FormRefusalKind;
  const auto page = form_page();
  // A button is a valid field only with a value and with click on offer, so an empty value on the
  // send button is refused. Click alone does not make a submit: the link offers it and still
  // fails. Refusals of the submit name no field, and a missing ref is Target here, where
  // check_form_submit says Stale.
  const struct {
    const char* name;
    FormPlan plan;
    std::optional<FormFieldRefusal> refusal;
  } rows[] = {
      {"a text box and a combobox", {{{"Eve", 2}, {"Red", 8}}, 0}, std::nullopt},
      {"a listbox offering select", {{{"M", 9}}, 0}, std::nullopt},
      {"a password box", {{{"Eve", 2}, {"hunter2", 3}}, 0}, FormFieldRefusal{2, K::Target}},
      {"a button with an empty value", {{{"Eve", 2}, {"", 4}}, 0}, FormFieldRefusal{2, K::Target}},
      {"a button with a value", {{{"press", 4}}, 0}, std::nullopt},
      {"a button without click", {{{"press", 5}}, 0}, FormFieldRefusal{1, K::Target}},
      {"a checkbox", {{{"on", 7}}, 0}, FormFieldRefusal{1, K::Target}},
      {"a ref the observation lacks", {{{"Eve", 40}}, 0}, FormFieldRefusal{1, K::Target}},
      {"a send button as submit", {{{"Eve", 2}}, 4}, std::nullopt},
      {"a button without click as submit", {{{"Eve", 2}}, 5}, FormFieldRefusal{std::nullopt, K::Target}},
      {"a link as submit", {{{"Eve", 2}}, 6}, FormFieldRefusal{std::nullopt, K::Target}},
      {"a submit the observation lacks", {{{"Eve", 2}}, 40}, FormFieldRefusal{std::nullopt, K::Target}},
  };
  for (const auto& row : rows) {
    const auto bound = bind_form_plan(row.plan, page, option_never_confirmed);
    if (row.refusal) {
      ASSERT_FALSE(bound) << row.name;
      EXPECT_EQ(bound.error(), *row.refusal) << row.name;
      continue;
    }
    ASSERT_TRUE(bound) << row.name << ": " << form_refusal_kind_name(bound.error().kind);
    EXPECT_EQ(bound->plan, row.plan) << row.name;
    ASSERT_EQ(bound->fields.size(), row.plan.fields.size()) << row.name;
    EXPECT_EQ(bound->submit.has_value(), row.plan.submit != 0) << row.name;
  }

  // What binding keeps to find the node again: document identity, key, role, name, operations and
  // position. Ref 2 is position 1 with key 101, and the submit @a4 at position 3 has key 103.
  const BoundFormPlan bound = bound_plan({{{"Eve", 2}}, 4}, page);
  EXPECT_EQ(bound.fields[0], (BoundFormTarget{.document = page.frames[0].identity,
                                              .runtime_key = 101,
                                              .role = SemanticRole::Textbox,
                                              .name = "Name",
                                              .operations = kFillOp,
                                              .frame_position = 0,
                                              .node_position = 1}));
  EXPECT_EQ(bound.submit->runtime_key, 103u);
}

TEST(FormPlanBinding, TheFirstCurrentTargetOfTheRefIsTaken) {
  // The same ref in two frames; the first frame no longer offers its node as a target.
  auto top = snapshot_testing::frame_of(
      snapshot_testing::page_identity(), 1,
      {{.role = SemanticRole::Document}, {.role = SemanticRole::Textbox, .parent = 0, .operations = kFillOp}});
  auto inner = snapshot_testing::frame_of(snapshot_testing::page_identity(2), 1,
                                          {{.role = SemanticRole::Textbox, .name = "inner", .operations = kFillOp}});
  auto page = snapshot_testing::snapshot_of({std::move(top), std::move(inner)});
  // Node and target are both renumbered to 2 while ref_table is left as it was, so
  // withdraw_target(page, 2) still reaches the first frame's node.
  page.frames[1].nodes[0].ref = 2;
  page.frames[1].targets[0].ref = 2;
  EXPECT_EQ(bound_plan({{{"x", 2}}, 0}, page).fields[0].frame_position, 0);
  withdraw_target(page, 2);
  // With the first frame's target gone, the search has to go on to the next frame instead of
  // giving up on the ref; name and document prove which node was taken.
  const BoundFormPlan bound = bound_plan({{{"x", 2}}, 0}, page);
  EXPECT_EQ(bound.fields[0].frame_position, 1);
  EXPECT_EQ(bound.fields[0].name, "inner");
  EXPECT_EQ(bound.fields[0].document, page.frames[1].identity);
  page.frames[1].targets[0].generation += 1;  // taken under another generation: no current target anywhere
  EXPECT_EQ(bind_form_plan({{{"x", 2}}, 0}, page, option_never_confirmed).error(),
            (FormFieldRefusal{1, FormRefusalKind::Target}));
}

TEST(FormPlanBinding, AComboboxShowingItsValueHasItsOptionChecked) {
  std::vector<std::size_t> asked;
  // Builds a check that notes the position it was asked about and gives a fixed answer. The answer
  // is captured by value because the parameter is gone once confirmed_at returns, while asked
  // lives for the whole test.
  const auto confirmed_at = [&](bool answer) {
    return [&asked, answer](std::span<const observation::SemanticNode> nodes, std::size_t position) {
      EXPECT_EQ(nodes[position].name, "Colour");
      asked.push_back(position);
      return answer;
    };
  };
  auto page = form_page();
  // The page shows "Blue" in @a8, the planned value, so the check is called with position 7 and
  // its answer becomes Confirmed or Pending.
  EXPECT_EQ(bound_plan({{{"Blue", 8}}, 0}, page, confirmed_at(true)).fields[0].option, OptionCheck::Confirmed);
  EXPECT_EQ(bound_plan({{{"Blue", 8}}, 0}, page, confirmed_at(false)).fields[0].option, OptionCheck::Pending);
  EXPECT_EQ(asked, (std::vector<std::size_t>{7, 7}));
  // Another value, an expanded or invalid combobox, or a listbox: nothing to check.
  EXPECT_EQ(bound_plan({{{"blue", 8}}, 0}, page, confirmed_at(true)).fields[0].option, OptionCheck::NotChecked);
  for (const std::uint8_t state : {observation::kStateExpanded, observation::kStateInvalid}) {
    auto changed = page;
    page_node(changed, 8).states = state;
    EXPECT_EQ(bound_plan({{{"Blue", 8}}, 0}, changed, confirmed_at(true)).fields[0].option, OptionCheck::NotChecked);
  }
  page_node(page, 9).value = std::string("M");
  EXPECT_EQ(bound_plan({{{"M", 9}}, 0}, page, confirmed_at(true)).fields[0].option, OptionCheck::NotChecked);
  // Still two calls: the cases that gave NotChecked did not reach the check at all, although it
  // would have answered true.
  EXPECT_EQ(asked.size(), 2u);
}

TEST(FormPlanBinding, ShownValuesAndAClosedCombobox) {
  const auto page = form_page();
  const BoundFormPlan bound = bound_plan({{{"Ada", 2}, {"Blue", 8}, {"M", 9}}, 0}, page);
  EXPECT_TRUE(field_shows_value(bound, 0, page));
  // Copies the page before editing, so each row differs from the bound page in one property. Only
  // the node is edited, not the frame's target.
  const auto changed = [&](std::uint16_t ref, const std::function<void(observation::SemanticNode&)>& edit) {
    auto copy = page;
    edit(page_node(copy, ref));
    return copy;
  };
  // The first four rows keep the node and change its value; the comparison is exact, and a missing
  // or withheld value shows nothing. The other four keep "Ada" but make the node differ from what
  // was bound, which must count as not shown.
  const struct {
    const char* name;
    observation::SemanticSnapshot snapshot;
  } not_shown[] = {
      {"another case", changed(2, [](auto& n) { n.value = std::string("ada"); })},
      {"a trailing blank", changed(2, [](auto& n) { n.value = std::string("Ada "); })},
      {"no value", changed(2, [](auto& n) { n.value = observation::NoValue{}; })},
      {"a withheld value", changed(2, [](auto& n) { n.value = observation::RedactedValue{}; })},
      {"another node (new key)", changed(2, [](auto& n) { n.runtime_key = 555; })},
      {"another role", changed(2, [](auto& n) { n.role = SemanticRole::Searchbox; })},
      {"another name", changed(2, [](auto& n) { n.name = "Surname"; })},
      {"no name", changed(2, [](auto& n) { n.name.reset(); })},
  };
  for (const auto& row : not_shown) EXPECT_FALSE(field_shows_value(bound, 0, row.snapshot)) << row.name;
  auto withdrawn = page;
  withdraw_target(withdrawn, 2);
  EXPECT_FALSE(field_shows_value(bound, 0, withdrawn));
  auto other_document = page;
  other_document.frames[0].identity.origin = snapshot_testing::parsed_url("https://b.example/");
  EXPECT_FALSE(field_shows_value(bound, 0, other_document));
  EXPECT_FALSE(field_shows_value(bound, 3, page));

  // The check takes a snapshot before and one after: the combobox must be expanded in the first,
  // and collapsed while showing the planned value in the second. "Blu" against "Blue" is not
  // enough.
  const auto expanded = changed(8, [](auto& n) { n.states = observation::kStateExpanded; });
  const auto gone = changed(8, [](auto& n) { n.runtime_key = 555; });
  const auto collapsed_other = changed(8, [](auto& n) { n.value = std::string("Blu"); });
  EXPECT_TRUE(combobox_closed_on_value(bound, 1, expanded, page));
  EXPECT_FALSE(combobox_closed_on_value(bound, 1, page, page));          // never expanded
  EXPECT_FALSE(combobox_closed_on_value(bound, 1, expanded, expanded));  // still open
  EXPECT_FALSE(combobox_closed_on_value(bound, 1, expanded, collapsed_other));
  // A node that cannot be found has no known state: neither the expanded nor the collapsed one.
  EXPECT_FALSE(combobox_closed_on_value(bound, 1, gone, page));
  EXPECT_FALSE(combobox_closed_on_value(bound, 1, expanded, gone));
  // Only a combobox closes.
  auto listbox_open = page;
  page_node(listbox_open, 9).states = observation::kStateExpanded;
  auto listbox_shut = page;
  page_node(listbox_shut, 9).value = std::string("M");
  EXPECT_FALSE(combobox_closed_on_value(bound, 2, listbox_open, listbox_shut));
}

TEST(FormPlanBinding, BoundFieldsAndTheSubmitResolveAgain) {
  auto page = form_page();
  const BoundFormPlan bound = bound_plan({{{"Eve", 2}, {"M", 9}}, 4}, page);
  // The bound node is looked up again and its ref returned, provided it offers the operation asked
  // for. The name box has fill but no click, hence Stale for field 1 below.
  EXPECT_EQ(resolve_bound_field(bound, 0, FieldOperation::Fill, page), 2);
  EXPECT_EQ(resolve_bound_field(bound, 1, FieldOperation::Select, page), 9);
  EXPECT_EQ(resolve_bound_field(bound, 0, FieldOperation::Click, page).error(),
            (FormFieldRefusal{1, FormRefusalKind::Stale}));
  EXPECT_EQ(resolve_bound_submit(bound, page), 4);
  EXPECT_EQ(resolve_bound_submit(bound_plan({{{"Eve", 2}}, 0}, page), page), 0);
  // The listbox now offers click only, and the submit nothing.
  auto later = page;
  // Operations stand in both the node and the frame's target, so each is set: refs 9 and 4 are
  // targets 8 and 3.
  page_node(later, 9).operations = kClickOp;
  later.frames[0].targets[8].operations = kClickOp;
  page_node(later, 4).operations = 0;
  later.frames[0].targets[3].operations = 0;
  EXPECT_EQ(resolve_bound_field(bound, 1, FieldOperation::Select, later).error(),
            (FormFieldRefusal{2, FormRefusalKind::Stale}));
  // The listbox lost select since binding but still has click. Only the operation asked for has to
  // be on offer; the set need not match the bound one.
  EXPECT_EQ(resolve_bound_field(bound, 1, FieldOperation::Click, later), 9);
  EXPECT_EQ(resolve_bound_submit(bound, later).error(), (FormFieldRefusal{std::nullopt, FormRefusalKind::Stale}));
}

FieldStepAction step_action(std::uint8_t kind, std::uint8_t detail, wires::ActionWire action) {
  return FieldStepAction{kind, detail, std::move(action)};
}
// The parts shared by the expected actions: carried out at once, with the settle time that form
// fields use. Effect and verification are what differ between steps.
wires::ActionCommonWire step_common(wires::ActionEffect effect, wires::VerificationWire verification) {
  return {effect, wires::ImmediateCondition{}, std::move(verification), kFormFieldSettleMillis};
}

TEST(FormFieldStep, TheNextStepOfOneField) {
  using K = FormRefusalKind;
  using wires::ActionEffect;
  const auto page = form_page();
  auto edited =
      [&](std::initializer_list<std::pair<std::uint16_t, std::function<void(observation::SemanticNode&)>>> edits) {
        auto copy = page;
        for (const auto& [ref, edit] : edits) edit(page_node(copy, ref));
        // The frame's targets are taken from its nodes, so they follow what a node offers.
        for (std::size_t n = 0; n < copy.frames[0].nodes.size(); ++n) {
          copy.frames[0].targets[n].operations = copy.frames[0].nodes[n].operations;
        }
        return copy;
      };
  const auto selected = [](auto& n) { n.states |= observation::kStateSelected; };
  const auto expanded = [](auto& n) { n.states |= observation::kStateExpanded; };
  // The plan names the same targets several times, which build_form_plan would refuse as
  // Duplicate. Put together by hand, it lets one page serve seven independent fields, chosen by
  // index.
  const FormPlan plan{{{"Ada", 2}, {"Eve", 2}, {"M", 9}, {"S", 9}, {"L", 9}, {"Green", 8}, {"Blue", 8}}, 0};
  // Fields by index: 0 name shows "Ada"; 1 name to fill with "Eve"; 2 size "M" (two options named so);
  // 3 size "S"; 4 size "L" (its option one group down); 5 colour "Green"; 6 colour "Blue", which it shows.
  BoundFormPlan bound = bound_plan({{{"Ada", 2}}, 0}, page);
  // One binding per node is enough, since the planned value stays in the plan and not in the bound
  // target; the target bound for "Ada" serves "Eve" as well.
  const BoundFormTarget name = bound.fields[0];
  const BoundFormTarget size = bound_plan({{{"M", 9}}, 0}, page).fields[0];
  const BoundFormTarget colour = bound_plan({{{"Green", 8}}, 0}, page).fields[0];
  BoundFormTarget colour_confirmed = colour;
  // The option check is set by hand, so that Confirmed and Pending can be compared on the same
  // combobox without a check function.
  colour_confirmed.option = OptionCheck::Confirmed;
  BoundFormTarget colour_pending = colour;
  colour_pending.option = OptionCheck::Pending;
  bound = BoundFormPlan{plan, {name, name, size, size, size, colour, colour_confirmed}};
  BoundFormPlan pending = bound;
  pending.fields[6] = colour_pending;

  // A combobox that cannot be filled has to be opened first. The click is marked with
  // kOpensListDetail and verified by the expanded state, unlike a click on an option, which is
  // verified by a page change.
  const auto open_colour = step_action(
      kFieldStepClick, kOpensListDetail,
      wires::ClickWire{
          "@a8", step_common(ActionEffect::Read, wires::TargetStateCondition{wires::TargetState::Expanded, true})});
  // Two selected options are ambiguous whatever their names: "M" and "L" are selected while the
  // field wants "S". The value a combobox shows settles the field only when binding confirmed the
  // option and the box is not invalid now; with Pending it is opened. Once expanded without the
  // wanted option it yields OptionPending, so the opening click is not repeated.
  const struct {
    const char* name;
    const BoundFormPlan* bound;
    std::size_t index;
    observation::SemanticSnapshot snapshot;
    FormFieldStep step;
  } rows[] = {
      {"a text field showing its value", &bound, 0, page, FieldSatisfied{}},
      {"a text field to fill", &bound, 1, page,
       step_action(kFieldStepFill, 0,
                   wires::FillWire{"@a2", "Eve",
                                   step_common(ActionEffect::LocalWrite, wires::TargetValueMatchesInputCondition{})})},
      {"a text field no longer offering fill", &bound, 1, edited({{2, [](auto& n) { n.operations = 0; }}}),
       FormFieldRefusal{2, K::Stale}},
      {"two options named like the value", &bound, 2, page, FormFieldRefusal{3, K::AmbiguousOption}},
      {"two options already selected", &bound, 3, edited({{11, selected}, {14, selected}}),
       FormFieldRefusal{4, K::AmbiguousOption}},
      {"the option selected through the listbox", &bound, 3, page,
       step_action(kFieldStepSelect, 0,
                   wires::SelectWire{"@a9", "@a10",
                                     step_common(ActionEffect::Read, wires::TargetSelectionMatchesOptionCondition{})})},
      {"an option below a group", &bound, 4, page,
       step_action(kFieldStepSelect, 0,
                   wires::SelectWire{"@a9", "@a14",
                                     step_common(ActionEffect::Read, wires::TargetSelectionMatchesOptionCondition{})})},
      {"the option already selected", &bound, 3, edited({{10, selected}}), FieldSatisfied{}},
      {"the option refused for selection", &bound, 3,
       edited({{10, [](auto& n) { n.states |= observation::kStateDisabled; }}}), FormFieldRefusal{4, K::Target}},
      {"the option clicked when the listbox cannot select", &bound, 3,
       edited({{9, [](auto& n) { n.operations = kClickOp; }}}),
       step_action(kFieldStepOptionClick, 0,
                   wires::ClickWire{"@a10", step_common(ActionEffect::Read, wires::PageChangedCondition{})})},
      {"a combobox without fill, its list absent and collapsed", &bound, 5, page, open_colour},
      {"the same once expanded, still without the option", &bound, 5, edited({{8, expanded}}),
       FormFieldRefusal{6, K::OptionPending}},
      {"a combobox whose option binding confirmed", &bound, 6, page, FieldSatisfied{}},
      {"confirmed, but invalid now", &bound, 6, edited({{8, [](auto& n) { n.states |= observation::kStateInvalid; }}}),
       open_colour},
      {"a combobox only showing the text", &pending, 6, page, open_colour},
      {"a node replaced since binding", &bound, 0, edited({{2, [](auto& n) { n.runtime_key = 555; }}}),
       FormFieldRefusal{1, K::Stale}},
      {"a node renamed since binding", &bound, 5, edited({{8, [](auto& n) { n.name = "Shade"; }}}),
       FormFieldRefusal{6, K::Stale}},
      {"an index past the plan", &bound, 7, page, FormFieldRefusal{8, K::Stale}},
      {"index 254", &bound, 254, page, FormFieldRefusal{255, K::Stale}},
      {"index 255", &bound, 255, page, FormFieldRefusal{std::nullopt, K::Stale}},
  };
  // The last three rows give indexes past the seven fields. The number in the refusal is still the
  // index plus one, up to 255 for index 254; index 255 yields no number.
  for (const auto& row : rows) {
    EXPECT_EQ(next_form_field_step(*row.bound, row.index, row.snapshot, admit_every_action), row.step) << row.name;
  }
}

TEST(FormFieldStep, OptionClicksAndTheNodeCheck) {
  auto page = form_page();
  // Bound where the listbox could not select: its option is clicked itself, and an option without click cannot be
  // chosen.
  auto size_bound = bound_plan({{{"S", 9}}, 0}, page);
  // The page's listbox still offers select here; taking it out of the bound operations alone is
  // enough to turn the step into a click on the option.
  size_bound.fields[0].operations = kClickOp;
  EXPECT_EQ(next_form_field_step(size_bound, 0, page, admit_every_action),
            FormFieldStep(step_action(
                kFieldStepOptionClick, 0,
                wires::ClickWire{"@a10", step_common(wires::ActionEffect::Read, wires::PageChangedCondition{})})));
  // The option loses click in node and target, and as the bound listbox cannot select for it
  // either, no way to choose "S" remains. The refusal names the field, not the option.
  page_node(page, 10).operations = 0;
  page.frames[0].targets[9].operations = 0;
  EXPECT_EQ(next_form_field_step(size_bound, 0, page, admit_every_action),
            FormFieldStep(FormFieldRefusal{1, FormRefusalKind::Target}));

  // A combobox offering fill gets its value typed in; a node check refusing the action refuses the step.
  page_node(page, 8).operations = kClickOp | kFillOp;
  page.frames[0].targets[7].operations = kClickOp | kFillOp;
  // Bound after the page was changed, so that fill is among the bound operations. The field is
  // second in the plan, so its refusal below carries number 2.
  const BoundFormPlan colour = bound_plan({{{"Ada", 2}, {"Green", 8}}, 0}, page);
  std::vector<wires::ActionWire> checked;
  const auto record = [&](const wires::ActionWire& action) {
    checked.push_back(action);
    return false;
  };
  EXPECT_EQ(next_form_field_step(colour, 1, page, admit_every_action),
            FormFieldStep(step_action(kFieldStepFill, 0,
                                      wires::FillWire{"@a8", "Green",
                                                      step_common(wires::ActionEffect::LocalWrite,
                                                                  wires::TargetValueMatchesInputCondition{})})));
  // The step is worked out as far as the finished fill action, then refused because the check says
  // no. The single recorded call shows that no other action, such as opening the list, is offered
  // to the check afterwards.
  EXPECT_EQ(next_form_field_step(colour, 1, page, record), FormFieldStep(FormFieldRefusal{2, FormRefusalKind::Target}));
  ASSERT_EQ(checked.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<wires::FillWire>(checked[0]));
}

}  // namespace
}  // namespace nomvel::agentic::agent_protocol
