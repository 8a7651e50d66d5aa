// The record-media command head, the fetch stage names and the check of the media rows a page reports with its
// snapshot.
#include "nomvel/agentic/agent_protocol/page_media.hpp"
#include "nomvel/agentic/observation/semantic_wire_reader.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "observation/snapshot_builder.hpp"

namespace page_media_test {

using namespace nomvel::agentic::agent_protocol;
using namespace snapshot_testing;

TEST(PageMedia, MessageHeadAndStageNames) {
  EXPECT_EQ(record_media_message_head({.invocation = 1, .generation = 2, .node_key = 3, .number = 4}),
            R"(M1:{"i":1,"g":2,"k":3,"n":4})");
  EXPECT_EQ(record_media_message_head({.invocation = UINT64_MAX, .generation = 0, .node_key = 0, .number = 10}),
            R"(M1:{"i":18446744073709551615,"g":0,"k":0,"n":10})");
  const std::vector<std::string_view> names = {"none", "network", "status", "type",   "size",
                                               "body", "dimensions", "decode", "raster", "unknown"};
  for (std::uint8_t stage = 0; stage < names.size(); ++stage) {
    EXPECT_EQ(media_failure_stage_name(stage), names[stage]) << int{stage};
  }
  EXPECT_EQ(media_failure_stage_name(255), "unknown");
}

// Node i has runtime key 100 + i and ref i + 1.
std::vector<SemanticNode> page_media_nodes() {
  SemanticFrame frame = frame_of(page_identity(), 1,
                                 {
                                     {.role = SemanticRole::Document},                                    // 0
                                     {.role = SemanticRole::Image, .parent = 0},                          // 1
                                     {.role = SemanticRole::Heading, .parent = 0},                        // 2
                                     {.role = SemanticRole::Paragraph, .parent = 0,
                                      .sensitivity = Sensitivity::Secret},                                // 3
                                     {.role = SemanticRole::Button, .parent = 0},                         // 4
                                     {.role = SemanticRole::Image, .parent = 0},                          // 5
                                     {.role = SemanticRole::Image, .parent = 0},                          // 6
                                     {.role = SemanticRole::ListItem, .parent = 0},                       // 7
                                     {.role = SemanticRole::Image, .parent = 0,
                                      .sensitivity = Sensitivity::Secret},                                // 8
                                     {.role = SemanticRole::Link, .parent = 0},                           // 9
                                     {.role = SemanticRole::Image, .parent = 0},                          // 10
                                     {.role = SemanticRole::Paragraph, .parent = 0},                      // 11
                                     {.role = SemanticRole::Heading, .parent = 0},                        // 12
                                     {.role = SemanticRole::Link, .parent = 0},                           // 13
                                 });
  frame.nodes[1].rect = NodeRect{.x = 0, .y = 0, .w = 64, .h = 48};
  frame.nodes[5].rect = NodeRect{.x = 0, .y = 0, .w = 63, .h = 480};
  frame.nodes[8].rect = NodeRect{.x = 0, .y = 0, .w = 640, .h = 480};
  frame.nodes[10].rect = NodeRect{.x = 0, .y = 0, .w = 640, .h = 47};
  return frame.nodes;
}

constexpr std::uint64_t key_of(std::uint64_t index) { return 100 + index; }

using nomvel::agentic::observation::check_media_rows;
using nomvel::agentic::observation::RawMedia;
constexpr std::uint8_t kMediaRowsMalformed = 10;
constexpr std::uint8_t kMediaNodeMissing = 6;

RawMedia media_row(std::uint64_t node, std::vector<std::uint64_t> related, MediaKind kind = MediaKind::Image) {
  std::vector<std::uint64_t> keys;
  for (const std::uint64_t index : related) keys.push_back(key_of(index));
  return {.k = key_of(node), .t = kind, .r = std::move(keys), .l = true};
}

TEST(PageMedia, RowsKeptWithTheirVisibleRefs) {
  const auto nodes = page_media_nodes();
  const std::vector<RawMedia> rows = {
      media_row(1, {2, 3, 9}),
      media_row(6, {2}, MediaKind::PageImage),
      media_row(7, {11}, MediaKind::Record),
      {.k = key_of(0), .t = MediaKind::Record, .r = {}, .l = false},
  };
  const auto kept = check_media_rows(rows, nodes);
  ASSERT_TRUE(kept);
  ASSERT_EQ(kept->size(), 2u) << "a record row on a node without a rectangle is dropped";
  EXPECT_EQ((*kept)[0],
            (MediaEvidence{.related_refs = {3, 10}, .image_ref = 2, .loaded = true, .kind = MediaKind::Image}));
  EXPECT_EQ((*kept)[1],
            (MediaEvidence{.related_refs = {3}, .image_ref = 7, .loaded = true, .kind = MediaKind::PageImage}));
}

TEST(PageMedia, RowsDroppedOrRefused) {
  const auto nodes = page_media_nodes();
  std::vector<RawMedia> too_many;
  for (std::uint64_t i = 0; i < 49; ++i) too_many.push_back(media_row(1 + i, {}));
  std::vector<RawMedia> forty_eight;
  for (std::uint64_t i = 0; i < 48; ++i) forty_eight.push_back(media_row(1000 + i, {}));
  struct Case {
    std::string what;
    std::vector<RawMedia> rows;
    std::expected<std::size_t, std::uint8_t> outcome;  // rows kept, or the refusal
  };
  const std::vector<Case> cases = {
      {"49 rows", too_many, std::unexpected(kMediaRowsMalformed)},
      {"a media node twice", {media_row(1, {}), media_row(1, {2})}, std::unexpected(kMediaRowsMalformed)},
      {"nine related nodes", {media_row(1, {0, 2, 3, 7, 9, 11, 12, 13, 20})}, std::unexpected(kMediaRowsMalformed)},
      {"eight related nodes", {media_row(1, {0, 2, 3, 7, 9, 11, 12, 13})}, 1},
      {"a related node twice", {media_row(1, {2, 2})}, std::unexpected(kMediaRowsMalformed)},
      {"an unknown media node", {media_row(40, {})}, std::unexpected(kMediaNodeMissing)},
      {"an unknown related node", {media_row(1, {40})}, std::unexpected(kMediaNodeMissing)},
      {"a related button fails every row", {media_row(1, {2}), media_row(6, {4}, MediaKind::PageImage)},
       std::unexpected(kMediaRowsMalformed)},
      {"an image row on a paragraph", {media_row(11, {})}, std::unexpected(kMediaRowsMalformed)},
      {"a record row on a paragraph", {media_row(11, {}, MediaKind::Record)}, std::unexpected(kMediaRowsMalformed)},
      {"a record row on an image", {media_row(1, {}, MediaKind::Record)}, std::unexpected(kMediaRowsMalformed)},
      {"a poster without a rectangle", {media_row(6, {}, MediaKind::Poster)}, 0},
      {"a page image without a rectangle", {media_row(6, {}, MediaKind::PageImage)}, 1},
      {"63 wide", {media_row(5, {})}, 0},
      {"47 high", {media_row(10, {})}, 0},
      {"64 by 48", {media_row(1, {})}, 1},
      {"a secret media node", {media_row(8, {2})}, 0},
      {"no rows", {}, 0},
  };
  for (const Case& c : cases) {
    const auto kept = check_media_rows(c.rows, nodes);
    if (c.outcome) {
      ASSERT_TRUE(kept) << c.what;
      EXPECT_EQ(kept->size(), *c.outcome) << c.what;
    } else {
      EXPECT_EQ(kept, std::unexpected(c.outcome.error())) << c.what;
    }
  }
  // 48 rows pass the count and are read: the first names no node.
  EXPECT_EQ(check_media_rows(forty_eight, nodes), std::unexpected(kMediaNodeMissing));
}

}  // namespace page_media_test
