#include "nomvel/agentic/agent_protocol/form_plans.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace nomvel::agentic::agent_protocol {
namespace {

// Stands in for the observation's model-safe text rule: refuses a value holding "SECRET".
bool form_value_is_safe(std::string_view value) { return value.find("SECRET") == std::string_view::npos; }

std::string form_field(std::string_view target, std::string_view value) {
  return R"({"target":")" + std::string(target) + R"(","value":")" + std::string(value) + R"("})";
}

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
  const auto plan = build_form_plan(
      form_arguments({form_field("@a1", std::string(4000, 'a')), form_field("@a2", std::string(4000, 'b')),
                      form_field("@a3", std::string(192, 'c'))},
                     R"("@a9")"),
      form_value_is_safe);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->fields.size(), 3u);
  EXPECT_EQ(plan->fields[2], (FormPlanField{std::string(192, 'c'), 3}));
  EXPECT_EQ(plan->submit, 9);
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
  const auto fill = field_action(0, {FieldOperation::Fill, 4, "Ada", 0}, wires::TargetValueMatchesInputCondition{},
                                 admit);
  ASSERT_TRUE(fill);
  EXPECT_EQ(*fill, wires::ActionWire(wires::FillWire{"@a4", "Ada",
                                                     {wires::ActionEffect::LocalWrite, wires::ImmediateCondition{},
                                                      wires::TargetValueMatchesInputCondition{}, 2000}}));
  const auto select = field_action(1, {FieldOperation::Select, 5, "", 17},
                                   wires::TargetSelectionMatchesOptionCondition{}, admit);
  ASSERT_TRUE(select);
  EXPECT_EQ(*select, wires::ActionWire(wires::SelectWire{"@a5", "@a17",
                                                         {wires::ActionEffect::Read, wires::ImmediateCondition{},
                                                          wires::TargetSelectionMatchesOptionCondition{}, 2000}}));
  EXPECT_EQ(checked, (std::vector<wires::ActionWire>{*fill, *select}));
  auto refuse = [](const wires::ActionWire&) { return false; };
  EXPECT_EQ(field_action(2, {FieldOperation::Click, 6, "", 0}, wires::PageChangedCondition{}, refuse).error(),
            (FormFieldRefusal{3, FormRefusalKind::Target}));
  EXPECT_EQ(field_action(254, {FieldOperation::Click, 6, "", 0}, wires::PageChangedCondition{}, refuse).error(),
            (FormFieldRefusal{255, FormRefusalKind::Target}));
  EXPECT_EQ(field_action(255, {FieldOperation::Click, 6, "", 0}, wires::PageChangedCondition{}, refuse).error(),
            (FormFieldRefusal{std::nullopt, FormRefusalKind::Target}));
}

// A fill_form call states no effect, so its submit may only search. The page: a post form with its button and a
// comment box, a search landmark holding a plain button, a search box, and a get form marked as a search form.
TEST(FormPlan, OnlyASearchControlIsSubmitted) {
  using observation::SemanticRole;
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
  frame.nodes[1].landmark = observation::LandmarkKind::Form;
  frame.nodes[3].form_facts = observation::FormFacts{.method = observation::FormMethod::Post};
  frame.nodes[8].form_facts = observation::FormFacts{.search_form = true};
  const auto snapshot = snapshot_testing::snapshot_of({std::move(frame)});

  const auto bad = std::unexpected(FormFieldRefusal{std::nullopt, FormRefusalKind::Target});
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
    const FormPlan plan{{{"shoes", 2}}, row.submit};
    EXPECT_EQ(check_form_submit(snapshot, plan), row.verdict) << row.name;
  }
}

}  // namespace
}  // namespace nomvel::agentic::agent_protocol
