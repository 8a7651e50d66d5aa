#include "nomvel/page_assist/readout/page_action.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/observation_builder.hpp"

namespace page_action_test {
namespace {

using namespace nomvel::page_assist;
using namespace observation_testing;
using Role = SemanticRole;
using V = PageStepVerb;
using Category = nomvel::ipc::page_assist::WorkConfirmCategoryV1;

const std::string kLongName(61, 'n');

// ref = index + 1.
std::vector<NodeRow> rows() {
  return {
      {.role = Role::Document},
      {.role = Role::Heading, .parent = 0, .name = "Title", .heading_level = 1},
      {.role = Role::Link,
       .parent = 0,
       .name = "Home",
       .operations = kOpClick,
       .destination = "https://www.shop.example/a"},
      {.role = Role::Link,
       .parent = 0,
       .name = "Elsewhere",
       .operations = kOpClick,
       .destination = "https://other.example/"},
      {.role = Role::Link, .parent = 0, .name = "Nowhere", .operations = kOpClick},
      {.role = Role::Password, .parent = 0, .name = "Password", .operations = kOpFill},
      {.role = Role::Textbox,
       .parent = 0,
       .name = "Secret note",
       .operations = kOpFill,
       .sensitivity = Sensitivity::Secret},
      {.role = Role::Combobox,
       .parent = 0,
       .name = "Colour",
       .value = std::string("Blue"),
       .operations = kOpFill | kOpSelect},
      {.role = Role::Option, .parent = 7, .name = "Blue", .states = kStateSelected},
      {.role = Role::Option, .parent = 7, .name = " Red "},
      {.role = Role::Textbox, .parent = 0, .name = "Your \"name\"", .value = std::string(), .operations = kOpFill},
      {.role = Role::Button, .parent = 0, .name = kLongName, .operations = kOpClick},
      {.role = Role::Checkbox, .parent = 0, .name = "Subscribe", .value = false, .operations = kOpClick},
      {.role = Role::Searchbox, .parent = 0, .text = "Search  the\nshop", .operations = kOpFill | kOpPress},
      {.role = Role::Button, .parent = 0, .name = "Inert"},
      {.role = Role::Paragraph, .parent = 0, .text = "Some words", .operations = kOpScroll},
  };
}

constexpr std::uint16_t kHeading = 2, kHome = 3, kElsewhere = 4, kNowhere = 5, kPassword = 6, kSecret = 7, kColour = 8,
                        kName = 11, kLong = 12, kSubscribe = 13, kSearch = 14, kInert = 15, kParagraph = 16;

struct Page {
  SemanticObservation observation = single_frame_observation(rows());
  std::vector<PageContextIdentity> identities{page_identity()};
  PageActionModel model() const { return PageActionModel{&observation, identities, "shop.example", 5}; }
  const SemanticNode* node(std::uint16_t ref) const { return &observation.snapshot.frames.front().nodes[ref - 1]; }
};

PageStep step(V verb, std::optional<std::string> value = std::nullopt,
              PageStepDirection direction = PageStepDirection::None) {
  return PageStep{verb, std::nullopt, direction, std::move(value)};
}

TEST(DescribePageAction, RefusesWhatTheVerbCannotUseWithItsCode) {
  const Page page;
  ASSERT_EQ(page.observation.snapshot.frames.front().nodes.size(), rows().size());
  const struct {
    const char* what;
    std::optional<std::uint16_t> target;
    PageStep step;
    std::uint8_t code;
  } cases[] = {
      {"another verb without target", std::nullopt, step(V::Click), kStepNotAControl},
      {"a password field", kPassword, step(V::Fill, "v"), kStepProtected},
      {"a protected node", kSecret, step(V::Scroll), kStepProtected},
      {"click on a heading", kHeading, step(V::Click), kStepNotAControl},
      {"open of an off-site link", kElsewhere, step(V::Open), kStepProtected},
      {"open of a link without address", kNowhere, step(V::Open), kStepNotAControl},
      {"open of a button", kLong, step(V::Open), kStepNotAControl},
      {"select matching no option", kColour, step(V::Select, "Green"), kStepNotAControl},
      {"select without value", kColour, step(V::Select), kStepNotAControl},
      {"select of a textbox", kName, step(V::Select, "Red"), kStepNotAControl},
      {"fill failing the model-safe text", kName, step(V::Fill, "a\x01z"), kStepNotAControl},
      {"fill without value", kName, step(V::Fill), kStepNotAControl},
      {"fill of a checkbox", kSubscribe, step(V::Fill, "v"), kStepNotAControl},
      {"check of a button", kLong, step(V::Check), kStepNotAControl},
      {"submit on a button", kLong, step(V::Submit), kStepNotAControl},
      {"the action check refuses", kInert, step(V::Click), kStepNotAControl},
  };
  for (const auto& c : cases) {
    const auto prepared =
        describe_page_action(page.model(), c.target ? page.node(*c.target) : nullptr, c.step, StepEffectClass{});
    ASSERT_FALSE(prepared) << c.what;
    EXPECT_EQ(prepared.error(), c.code) << c.what;
  }
}

TEST(DescribePageAction, AModelWithoutNodesUsesNothing) {
  const SemanticObservation empty;
  const Page page;
  EXPECT_EQ(describe_page_action(PageActionModel{&empty, {}, "shop.example"}, nullptr, step(V::Scroll), {}).error(),
            kStepNotAControl);
  EXPECT_EQ(describe_page_action(PageActionModel{}, nullptr, step(V::Scroll), {}).error(), kStepNotAControl);
  // A node of another model is not a target on this one.
  const Page other;
  EXPECT_EQ(describe_page_action(page.model(), other.node(kName), step(V::Fill, "v"), {}).error(), kStepNotAControl);
}

TEST(DescribePageAction, PreparesTheBoundActionWithItsLabel) {
  const Page page;
  const struct {
    const char* what;
    std::uint16_t target;
    PageStep step;
    std::string label;
    PageActionKind kind;
  } cases[] = {
      {"click", kHome, step(V::Click), "Click \"Home\"", PageActionKind::Click},
      {"expand", kSubscribe, step(V::Expand), "Expand \"Subscribe\"", PageActionKind::Click},
      {"a 61-character name", kLong, step(V::Click), "Click \"" + std::string(60, 'n') + "\u2026\"",
       PageActionKind::Click},
      {"fill", kName, step(V::Fill, "Ada"), "Type into \"Your 'name'\"", PageActionKind::Fill},
      {"select, trimmed and lower-cased", kColour, step(V::Select, " red"), "Choose \"red\" in \"Colour\"",
       PageActionKind::Select},
      {"check", kSubscribe, step(V::Check), "Check \"Subscribe\"", PageActionKind::Click},
      {"scroll to", kParagraph, step(V::Scroll), "Scroll to \"Some words\"", PageActionKind::Scroll},
      {"open on the site", kHome, step(V::Open), "Open \"Home\"", PageActionKind::Click},
      {"submit, named by its text", kSearch, step(V::Submit), "Press Return in \"Search the shop\"",
       PageActionKind::Press},
  };
  for (const auto& c : cases) {
    const auto prepared = describe_page_action(page.model(), page.node(c.target), c.step, {});
    ASSERT_TRUE(prepared) << c.what << " refused " << int(prepared.error());
    EXPECT_EQ(prepared->label, c.label) << c.what;
    const auto* action = std::get_if<PreparedPageAction>(&prepared->action);
    ASSERT_NE(action, nullptr) << c.what;
    EXPECT_EQ(action->kind, c.kind) << c.what;
    EXPECT_EQ(action->target.ref, c.target) << c.what;
  }
}

TEST(DescribePageAction, TheSelectedOptionIsTheFirstMatchAndTheFillCarriesItsText) {
  const Page page;
  const auto select = describe_page_action(page.model(), page.node(kColour), step(V::Select, "RED "), {});
  ASSERT_TRUE(select);
  const auto& chosen = std::get<PreparedPageAction>(select->action);
  ASSERT_TRUE(chosen.option);
  EXPECT_EQ(chosen.option->ref, 10);

  const auto fill = describe_page_action(page.model(), page.node(kName), step(V::Fill, "Ada Lovelace"), {});
  ASSERT_TRUE(fill);
  EXPECT_EQ(std::get<PreparedPageAction>(fill->action).fill_text, "Ada Lovelace");
}

TEST(DescribePageAction, AScrollWithoutTargetScrollsThePage) {
  const Page page;
  const struct {
    PageStepDirection direction;
    std::string label;
    ScrollDirection scroll;
  } cases[] = {
      {PageStepDirection::Up, "Scroll up", ScrollDirection::Up},
      {PageStepDirection::Down, "Scroll down", ScrollDirection::Down},
      {PageStepDirection::None, "Scroll down", ScrollDirection::Down},
  };
  for (const auto& c : cases) {
    const auto prepared = describe_page_action(page.model(), nullptr, step(V::Scroll, std::nullopt, c.direction), {});
    ASSERT_TRUE(prepared);
    EXPECT_EQ(prepared->label, c.label);
    EXPECT_EQ(std::get<PageScrollAction>(prepared->action).direction, c.scroll);
    EXPECT_EQ(prepared->category, std::nullopt);
  }
}

TEST(DescribePageAction, TheEffectClassOfSiteWorkIsTheStepsCategory) {
  const Page page;
  std::vector<std::pair<PageActionKind, std::uint16_t>> asked;
  const StepEffectClass effect = [&](PageActionKind kind, const SemanticNode& node, const SemanticSnapshot&) {
    asked.emplace_back(kind, node.ref);
    return kind == PageActionKind::Press ? std::optional<Category>(Category::Communication) : std::nullopt;
  };
  const auto submit = describe_page_action(page.model(), page.node(kSearch), step(V::Submit), effect);
  ASSERT_TRUE(submit);
  EXPECT_EQ(submit->category, Category::Communication);
  EXPECT_EQ(std::get<PreparedPageAction>(submit->action).effect, ActionEffect::Communication);
  const auto click = describe_page_action(page.model(), page.node(kHome), step(V::Click), effect);
  ASSERT_TRUE(click);
  EXPECT_EQ(click->category, std::nullopt);
  EXPECT_EQ(asked, (std::vector<std::pair<PageActionKind, std::uint16_t>>{{PageActionKind::Press, kSearch},
                                                                          {PageActionKind::Click, kHome}}));
}

}  // namespace
}  // namespace page_action_test
