#include "nomvel/app/ports/tab_page_reading.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "observation/observation_builder.hpp"

namespace tab_page_reading_test {
namespace {

using namespace observation_testing;
namespace ne = nomvel::engine;
using Role = SemanticRole;
using Kind = ne::FragmentItemKind;

// A sign-up form as the runtime reports it: a heading whose text repeats its name, a field with its value, a secret
// field, a ticked box and a link.
SemanticObservation form_observation() {
  return single_frame_observation({
      {.role = Role::Document},
      {.role = Role::Heading, .parent = 0, .name = "Sign up", .text = "Sign up", .heading_level = 1},
      {.role = Role::Textbox, .parent = 0, .name = "Name", .value = std::string("ada"), .operations = kOpFill},
      {.role = Role::Password,
       .parent = 0,
       .name = "[redacted]",
       .value = RedactedValue{},
       .operations = kOpFill,
       .sensitivity = Sensitivity::Secret},
      {.role = Role::Checkbox, .parent = 0, .name = "News", .value = true, .operations = kOpClick},
      {.role = Role::Paragraph, .parent = 0, .name = "Help", .text = "Read the help"},
  });
}

struct Item {
  std::uint16_t ref;
  Kind kind;
  std::uint8_t presentation;
  std::string text;
  std::uint8_t state;
  friend bool operator==(const Item&, const Item&) = default;
};

// The fragment a reading is built from: one item per field of each node in document order, a text that repeats the
// node's name folded into it, a differing one kept, the secret field's nothing.
TEST(TabPageReading, TheFragmentIsTheObservationsReadableFieldsWithoutTheSecretOnes) {
  const auto services = nomvel::app::page_assist::tab_reading_services();
  const ne::PageReadingObservation observation{form_observation()};
  const auto fragment = services->read_fragment(observation, ne::kFragmentTextBudget, ne::kFragmentItemLimit);
  ASSERT_TRUE(fragment);
  std::vector<Item> got;
  for (const auto& item : *fragment) got.push_back({item.ref, item.kind, item.presentation, item.text, item.state});
  const std::vector<Item> expected{
      {2, Kind::Text, 0, "Sign up", 0},       {3, Kind::Text, 0, "Name", 0}, {3, Kind::Value, 2, "ada", 0},
      {5, Kind::Text, 0, "News", 0},          {5, Kind::State, 3, "", 1},    {6, Kind::Text, 0, "Help", 0},
      {6, Kind::Text, 1, "Read the help", 0},
  };
  EXPECT_EQ(got, expected);
  // The budgets bind: two fragments at most (a folded repetition counts among them).
  const auto bounded = services->read_fragment(observation, ne::kFragmentTextBudget, 2);
  ASSERT_TRUE(bounded);
  EXPECT_FALSE(bounded->empty());
  EXPECT_LE(bounded->size(), 2u);
  // A reading runs no action.
  EXPECT_FALSE(services->action_verdict_from_relay("P2:{}"));
  // A snapshot without the look it answers binds to nothing.
  EXPECT_FALSE(services->bind_snapshot("{}", ne::PageObservationContext{}));
}

TEST(TabPageReading, AnEntryNumberNamesTheNodeOfItsRefInTheKeptObservation) {
  ne::PageReading reading;
  reading.observation = std::make_shared<ne::PageReadingObservation>(ne::PageReadingObservation{form_observation()});
  reading.numbers = {{1, 2}, {4, 3}, {9, 40}};
  const auto* field = nomvel::app::page_assist::reading_node(reading, 4);
  ASSERT_TRUE(field);
  EXPECT_EQ(field->name, "Name");
  EXPECT_EQ(field->ref, 3);
  EXPECT_EQ(nomvel::app::page_assist::reading_node(reading, 2), nullptr) << "no entry has that number";
  EXPECT_EQ(nomvel::app::page_assist::reading_node(reading, 9), nullptr) << "no node has that ref";
  reading.observation = nullptr;
  EXPECT_EQ(nomvel::app::page_assist::reading_node(reading, 1), nullptr);
}

}  // namespace
}  // namespace tab_page_reading_test
