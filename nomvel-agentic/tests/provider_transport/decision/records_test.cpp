#include "nomvel/agentic/provider_transport/decision/records.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace {

using namespace nomvel::agentic::provider_transport;
using nomvel::agentic::observation::LandmarkKind;
using nomvel::agentic::observation::SemanticFrame;
using nomvel::agentic::observation::SemanticNode;
using nomvel::agentic::observation::SemanticRole;
using nomvel::agentic::observation::SemanticSnapshot;
using snapshot_testing::NodeRow;

SemanticSnapshot records_snapshot(const std::vector<NodeRow>& rows) {
  return snapshot_testing::snapshot_of(
      {snapshot_testing::frame_of(snapshot_testing::page_identity(1, "https://shop.example"), 7, rows)});
}

// A frame of plain nodes the assembly would refuse for its size: the survey bounds itself before it looks at refs.
SemanticSnapshot records_raw_snapshot(std::vector<SemanticNode> nodes) {
  SemanticSnapshot snapshot;
  SemanticFrame frame{.identity = snapshot_testing::page_identity()};
  frame.nodes = std::move(nodes);
  snapshot.frames.push_back(std::move(frame));
  return snapshot;
}

NodeRow records_link(std::uint16_t parent, std::string name, std::string destination) {
  return {.role = SemanticRole::Link, .parent = parent, .name = std::move(name), .destination = std::move(destination)};
}

std::vector<std::uint16_t> records_all_refs_but(const SemanticSnapshot& snapshot, SemanticRole left_out) {
  std::vector<std::uint16_t> refs;
  for (const SemanticNode& node : snapshot.frames.front().nodes) {
    if (node.role != left_out) refs.push_back(node.ref);
  }
  return refs;
}

TEST(DecisionRecords, NineGroupsKeepTheBestEight) {
  // Nine lists of two members each: the first list's members are headings (flags 2), the last list's links hold
  // an image each (flags 5), the others are plain links (flags 4). The lists themselves are not offered.
  std::vector<NodeRow> rows = {{.role = SemanticRole::Document}};
  std::vector<std::uint16_t> lists;
  for (int l = 0; l < 9; ++l) {
    const auto list = static_cast<std::uint16_t>(rows.size());
    lists.push_back(list);
    rows.push_back({.role = SemanticRole::List, .parent = 0});
    for (int m = 0; m < 2; ++m) {
      const std::string name = "item " + std::to_string(l) + "." + std::to_string(m);
      if (l == 0) {
        rows.push_back({.role = SemanticRole::Heading, .parent = list, .name = name, .heading_level = 2});
        continue;
      }
      const auto link = static_cast<std::uint16_t>(rows.size());
      rows.push_back(records_link(list, name, "https://shop.example/" + std::to_string(link)));
      if (l == 8) {
        rows.push_back({.role = SemanticRole::Image, .parent = link, .image_source = "https://shop.example/i.png"});
      }
    }
  }
  const auto snapshot = records_snapshot(rows);
  const auto groups = offered_record_groups(snapshot, records_all_refs_but(snapshot, SemanticRole::List));
  ASSERT_EQ(groups.size(), kMaxOfferedRecordGroups);
  EXPECT_EQ(groups[0].parent, lists[8]);
  EXPECT_EQ(groups[0].flags, kRecordHasLink | kRecordHasImage);
  for (std::size_t g = 1; g < groups.size(); ++g) {
    EXPECT_EQ(groups[g].parent, lists[g]) << g;
    EXPECT_EQ(groups[g].flags, kRecordHasLink);
    EXPECT_EQ(groups[g].members.size(), 2u);
  }
}

TEST(DecisionRecords, DialogsAndChromeInGroups) {
  const std::vector<NodeRow> rows = {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Dialog, .parent = 0},
      records_link(1, "one", "https://shop.example/1"),
      records_link(1, "two", "https://shop.example/2"),
      {.role = SemanticRole::Group, .parent = 0},
      {.role = SemanticRole::Dialog, .parent = 4},
      records_link(5, "three", "https://shop.example/3"),
      records_link(1, "Page address", "https://shop.example/"),
      {.role = SemanticRole::Paragraph, .parent = 1, .name = std::string("Page title"), .text = std::string("Shop")},
      {.role = SemanticRole::Image,
       .parent = 1,
       .name = std::string("Page image"),
       .image_source = std::string("https://shop.example/i.png")},
  };
  const auto snapshot = records_snapshot(rows);
  const std::uint16_t offered[] = {3, 4, 6, 7, 8, 9, 10};  // neither the first dialog nor the group
  const auto groups = offered_record_groups(snapshot, offered);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0], (OfferedRecordGroup{.frame = 0, .parent = 1, .flags = kRecordHasLink, .members = {2, 3}}));
  EXPECT_EQ(groups[1], (OfferedRecordGroup{.frame = 0, .parent = 5, .flags = kRecordHasLink, .members = {6}}));
}

TEST(DecisionRecords, RecordShapeAndNodePaths) {
  const std::vector<NodeRow> rows = {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::List, .parent = 0},
      {.role = SemanticRole::ListItem, .parent = 1},
      records_link(2, "plain", "https://shop.example/w"),
      {.role = SemanticRole::Heading, .parent = 2, .name = std::string("Title"), .heading_level = 2},
      {.role = SemanticRole::Heading, .parent = 2, .heading_level = 1},
      {.role = SemanticRole::ListItem, .parent = 1},
      {.role = SemanticRole::Paragraph, .parent = 6, .text = std::string("words")},
  };
  const auto snapshot = records_snapshot(rows);
  const auto& nodes = snapshot.frames.front().nodes;
  EXPECT_EQ(record_shape(nodes, 2), (RecordShape{.members = {3, 4, 5, 6}, .root = 3, .title = 5, .link = 4}));
  EXPECT_EQ(record_shape(nodes, 6), std::nullopt);
  EXPECT_EQ(record_shape(nodes, 99), std::nullopt);

  using Steps = std::vector<NodePathStep>;
  EXPECT_EQ(node_path_to_ancestor(snapshot, 5, 2),
            (Steps{{SemanticRole::ListItem, 0}, {SemanticRole::Heading, 0}}));
  EXPECT_EQ(node_path_to_ancestor(snapshot, 8, 2),
            (Steps{{SemanticRole::ListItem, 1}, {SemanticRole::Paragraph, 0}}));
  EXPECT_EQ(node_path_to_ancestor(snapshot, 5, 7), std::nullopt);  // a sibling's subtree
  EXPECT_EQ(node_path_to_ancestor(snapshot, 2, 5), std::nullopt);  // below, not above
  EXPECT_EQ(node_path_to_ancestor(snapshot, 5, 5), std::nullopt);

  EXPECT_EQ(node_text_by_ref(snapshot, 8), "words");
  EXPECT_EQ(node_text_by_ref(snapshot, 6), std::nullopt);
  EXPECT_EQ(node_destination_by_ref(snapshot, 4), "https://shop.example/w");
  EXPECT_EQ(node_destination_by_ref(snapshot, 5), std::nullopt);

  const nomvel::decision::Probabilities probabilities{{"@a4", 0.75}, {"none", 0.25}};
  EXPECT_DOUBLE_EQ(record_choice_probability(probabilities, nodes, 3), 0.75);
  EXPECT_DOUBLE_EQ(record_choice_probability(probabilities, nodes, 4), 0);
}

TEST(DecisionRecords, LinkPathKeys) {
  const std::pair<std::string_view, std::optional<std::string>> cases[] = {
      {"https://x.example/A/b//", "/a/b"},
      {"https://x.example/", std::nullopt},
      {"not a url", std::nullopt},
      {"https://x.example/Shop?q=1", "/shop"},
  };
  for (const auto& [text, key] : cases) EXPECT_EQ(record_link_path_key(text), key) << text;
}

TEST(DecisionRecords, SurveyBounds) {
  ListingSurvey cut_short;
  cut_short.incomplete = true;
  EXPECT_EQ(listing_survey(records_raw_snapshot(std::vector<SemanticNode>(2049))), cut_short);
  EXPECT_FALSE(listing_survey(records_raw_snapshot(std::vector<SemanticNode>(2048))).incomplete);

  std::vector<SemanticNode> with_dialog(3);
  with_dialog[2].role = SemanticRole::Dialog;
  EXPECT_TRUE(listing_survey(records_raw_snapshot(with_dialog)).incomplete);

  const auto chain = [](std::size_t count) {
    std::vector<SemanticNode> nodes(count);
    for (std::size_t i = 1; i < count; ++i) nodes[i].parent = static_cast<std::uint16_t>(i - 1);
    return nodes;
  };
  EXPECT_FALSE(listing_survey(records_raw_snapshot(chain(64))).incomplete);  // 63 parent links
  EXPECT_TRUE(listing_survey(records_raw_snapshot(chain(65))).incomplete);

  SemanticSnapshot two_frames = records_raw_snapshot(std::vector<SemanticNode>(2));
  two_frames.frames.push_back(two_frames.frames.front());
  EXPECT_EQ(listing_survey(two_frames), ListingSurvey{});

  const auto last_document = records_snapshot({{.role = SemanticRole::Group},
                                               {.role = SemanticRole::Document, .parent = 0, .states = 0x10}});
  EXPECT_EQ(listing_survey(last_document).document, 2);

  const auto long_list = [](std::size_t links) {
    std::vector<NodeRow> rows = {{.role = SemanticRole::Document}, {.role = SemanticRole::List, .parent = 0}};
    for (std::size_t i = 0; i < links; ++i) {
      rows.push_back(records_link(1, "item", "https://shop.example/" + std::to_string(i)));
    }
    return records_snapshot(rows);
  };
  // The list is one member of its own group and each link another.
  EXPECT_FALSE(listing_survey(long_list(63)).incomplete);
  const auto cut = listing_survey(long_list(64));
  EXPECT_TRUE(cut.incomplete);
  EXPECT_EQ(cut.link_digests.size(), 63u);
}

std::vector<NodeRow> records_listing_rows() {
  return {
      {.role = SemanticRole::Document},
      {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Navigation},
      records_link(1, "Home", "https://shop.example/home"),
      {.role = SemanticRole::List, .parent = 0},
      {.role = SemanticRole::ListItem, .parent = 3},
      records_link(4, "Widget", "https://shop.example/w1"),
      {.role = SemanticRole::ListItem, .parent = 3},
      records_link(6, "Widget again", "https://shop.example/w1"),
      {.role = SemanticRole::ListItem, .parent = 3},
      records_link(8, "Gadget", "https://shop.example/g"),
      {.role = SemanticRole::Landmark, .parent = 0, .landmark = LandmarkKind::Navigation},
      records_link(10, "Next  Page", "https://shop.example/p2"),
  };
}

TEST(DecisionRecords, SurveyRecordsAndMoreControl) {
  const auto snapshot = records_snapshot(records_listing_rows());
  const auto survey = listing_survey(snapshot);
  EXPECT_FALSE(survey.incomplete);
  EXPECT_EQ(survey.link_digests.size(), 2u);  // the navigation's link offers no record; w1 counts once
  EXPECT_TRUE(record_link_seen(survey, "https://shop.example/w1"));
  EXPECT_TRUE(record_link_seen(survey, "https://shop.example/g"));
  EXPECT_FALSE(record_link_seen(survey, "https://shop.example/home"));
  // Links under a banner or a content-info landmark offer no record either; under a region they do.
  for (const auto& [landmark, offers] :
       {std::pair{LandmarkKind::Banner, false}, std::pair{LandmarkKind::Contentinfo, false},
        std::pair{LandmarkKind::Region, true}}) {
    auto rows = records_listing_rows();
    rows[1].landmark = landmark;
    EXPECT_EQ(record_link_seen(listing_survey(records_snapshot(rows)), "https://shop.example/home"), offers)
        << static_cast<int>(landmark);
  }

  struct Case {
    const char* label;
    std::size_t node;
    NodeRow row;
    std::uint16_t more;
    bool button;
  };
  const auto click = nomvel::agentic::observation::kOpClick;
  const std::vector<Case> cases = {
      {"capitals and a doubled blank", 11, [&] { auto r = records_link(10, "Next  Page", "https://shop.example/p2");
         r.operations = click; return r; }(), 12, false},
      {"a further character", 11, [&] { auto r = records_link(10, "next pagex", "https://shop.example/p2");
         r.operations = click; return r; }(), 0, false},
      {"bare next in pagination", 11, [&] { auto r = records_link(10, "Next", "https://shop.example/p2");
         r.operations = click; return r; }(), 12, false},
      {"not offered to be clicked", 11, records_link(10, "next page", "https://shop.example/p2"), 0, false},
      {"disabled", 11, [&] { auto r = records_link(10, "next page", "https://shop.example/p2");
         r.operations = click; r.states = nomvel::agentic::observation::kStateDisabled; return r; }(), 0, false},
      {"load more button", 11,
       NodeRow{.role = SemanticRole::Button, .parent = 10, .name = std::string("Load more"), .operations = click},
       12, true},
      {"inside a record", 9, [&] { auto r = records_link(8, "next page", "https://shop.example/p2");
         r.operations = click; return r; }(), 0, false},
  };
  for (const Case& c : cases) {
    auto rows = records_listing_rows();
    rows[c.node] = c.row;
    const auto found = listing_survey(records_snapshot(rows));
    EXPECT_EQ(found.more_control, c.more) << c.label;
    EXPECT_EQ(found.more_is_button, c.button) << c.label;
  }
}

}  // namespace
