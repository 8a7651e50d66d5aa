/*
 * Checks how loosely typed JSON and path names are reduced to usable ones: entries are picked by
 * type, trimmed, clipped and capped, and an unsuitable shape gives an empty result. The record
 * names are tested directly and again through a whole part request, so both routes must agree.
 */
#include "nomvel/app/work_lead/selection_steps.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "nomvel/app/work_lead/parts.hpp"

namespace selection_steps_test {

using namespace nomvel::app::work_lead;
using json = nlohmann::json;
using Texts = std::vector<std::string>;

TEST(SelectionSteps, RequestedRecordNamesKeepTwelveTrimmedClippedStrings) {
  json fifteen = json::array();
  for (int i = 0; i < 15; ++i) {
    fifteen.push_back("f" + std::to_string(i));
    // Strings sit at the even places, so the twelfth is element 22 of 30; capping the array before
    // filtering would keep just six names.
    fifteen.push_back(i);  // numbers do not count toward the twelve
  }
  Texts first_twelve;
  for (int i = 0; i < 12; ++i) first_twelve.push_back("f" + std::to_string(i));
  // 38 ASCII bytes then a two-byte letter: the 39-byte cut would split it, so the text goes back to 38 bytes.
  const std::string split = std::string(38, 'a') + "\xC3\xA9" + "b";
  struct Row {
    const char* name;
    json records;
    Texts names;
  };
  // The limit of 40 applies to the input bytes: 41 bytes become 39 plus an ellipsis of three UTF-8
  // bytes, 42 in all, while 40 pass untouched.
  const std::vector<Row> rows = {
      {"no array", json("price"), {}},
      {"fifteen strings among numbers", fifteen, first_twelve},
      {"trimmed", json::array({"  price \t", nullptr, json::object()}), {"price"}},
      {"41 bytes", json::array({std::string(41, 'x')}), {std::string(39, 'x') + "\u2026"}},
      {"40 bytes whole", json::array({std::string(40, 'x')}), {std::string(40, 'x')}},
      {"cut back to a character boundary", json::array({split}), {std::string(38, 'a') + "\u2026"}},
  };
  for (const Row& row : rows) EXPECT_EQ(requested_record_names(&row.records), row.names) << row.name;
  EXPECT_TRUE(requested_record_names(nullptr).empty());
  // A part request reads its records through the same step.
  const auto read = read_part_request(
      {{"title", "Flights"}, {"helper", "research"}, {"goal", "Cheap flights"}, {"brief", "b"}, {"records", fifteen}});
  // std::get below needs the request alternative; on failure the other one holds the error text
  // printed here.
  ASSERT_TRUE(std::holds_alternative<PartRequest>(read)) << std::get<std::string>(read);
  EXPECT_EQ(std::get<PartRequest>(read).fields, first_twelve);
}

TEST(SelectionSteps, LabelNamesAndTopLevelEntries) {
  const json items = json::array({{{"name", "bug"}},
                                  "plain",
                                  {{"name", 3}},
                                  {{"title", "x"}},
                                  nullptr,
                                  {{"name", "help wanted"}, {"color", "red"}}});
  // An entry counts when it is an object whose name is a string; the others are skipped without
  // leaving gaps.
  EXPECT_EQ(label_names(items), (Texts{"bug", "help wanted"}));
  EXPECT_TRUE(label_names(json::object({{"name", "bug"}})).empty());
  struct Row {
    const char* name;
    bool top;
  };
  for (const Row& row : std::vector<Row>{{"src", true}, {"README.md", true}, {"src/main.cpp", false}, {"a/", false}}) {
    EXPECT_EQ(is_top_level_entry(row.name), row.top) << row.name;
  }
}

}  // namespace selection_steps_test
