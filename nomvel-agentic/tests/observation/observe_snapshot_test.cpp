/*
 * Checks how observe_snapshot cuts an observation until its text fits a byte budget. The cutting
 * tests work out the expected text first, by editing the full rendering or rendering a hand-cut
 * copy, and then set the budget to exactly that many bytes. One node too many or too few therefore
 * shows up as different text. Beside the text they check that nodes, refs, media, links, folds and
 * counts were cut together, and that the acknowledgement belongs to what was shown.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "observation/observation_builder.hpp"

namespace observe_snapshot_test {

using namespace observation_testing;
using nomvel::agentic::agent_protocol::FrameOptionFold;

// The budget of 1 << 20 bytes, 1 MiB, is far above these small observations, so the text comes
// back whole. The acknowledgement is checked against the same observation on the way.
std::string projection_render(const SemanticObservation& observation, const std::vector<FrameOptionFold>& folds) {
  const auto rendered =
      nomvel::agentic::agent_protocol::render_observation_text(observation, folds, {.max_text_bytes = 1u << 20});
  EXPECT_TRUE(rendered);
  if (!rendered) return {};
  EXPECT_EQ(rendered->ack, observation_ack_digest(observation));
  return rendered->text;
}

// The newline stays on its line, so joining lines again gives the original bytes and their sizes
// can serve as a budget.
std::vector<std::string> projection_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    const std::size_t end = text.find('\n', start);
    lines.push_back(text.substr(start, end + 1 - start));
    start = end + 1;
  }
  return lines;
}

// Changes the first occurrence only. A missing pattern is recorded as a failure and the text is
// returned as it was, so a changed wording in the renderer is noticed here.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

// A document and 39 paragraphs of equal length; two of them are images with media rows, two are frame hosts.
SemanticObservation forty_node_observation() {
  std::vector<NodeRow> rows{{.role = SemanticRole::Document, .name = "Catalogue"}};
  for (int i = 1; i < 40; ++i) {
    // Adding 100 gives three digits for all of 1 to 39, which keeps the texts equally long.
    std::string text = "Paragraph " + std::to_string(100 + i) + " tells of delivery, sizes and returns.";
    rows.push_back({.role = SemanticRole::Paragraph, .parent = 0, .text = std::move(text)});
  }
  // The replaced rows 9, 29, 4 and 34 have refs 10, 30, 5 and 35. A cut after 25 nodes thus keeps
  // one image and one frame host and drops the other of each.
  rows[9] = {.role = SemanticRole::Image, .parent = 0, .name = "Shoe", .image_source = "https://a.example/shoe.png"};
  rows[29] = {.role = SemanticRole::Image, .parent = 0, .name = "Sock", .image_source = "https://a.example/sock.png"};
  rows[4] = {.role = SemanticRole::FrameBoundary, .parent = 0};
  rows[34] = {.role = SemanticRole::FrameBoundary, .parent = 0};

  auto partial = bind_observation_to_context(initial_request(), read_frame(page_identity(), 7, 8, rows));
  EXPECT_TRUE(partial);
  // The first media row survives a cut at 25 but must lose its related ref 30; the second
  // describes image 30 and must go altogether.
  partial->frames[0].media = {
      MediaEvidence{.related_refs = {3, 30}, .image_ref = 10, .loaded = true, .kind = MediaKind::Image},
      MediaEvidence{.related_refs = {}, .image_ref = 30, .loaded = true, .kind = MediaKind::Image}};
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 5, FrameDeferred{.reason = DeferredReason::OutsideScope}),
            kFrameLinkAccepted);
  EXPECT_EQ(add_frame_link(*partial, kTopFrameNumber, 35, FrameUnsupported{.reason = UnsupportedReason::PolicyBlocked}),
            kFrameLinkAccepted);
  return assembled(std::move(*partial));
}

TEST(ObserveSnapshot, ShowsTheLargestTopFramePrefixThatRenders) {
  const SemanticObservation observation = forty_node_observation();
  const std::vector<FrameOptionFold> folds = unfolded(observation.snapshot);
  const std::vector<std::string> lines = projection_lines(projection_render(observation, folds));
  // One header line, one frame line and 40 node lines.
  ASSERT_EQ(lines.size(), 42u);

  // What 25 nodes look like: the header counts them and the frame says it was cut for the model.
  std::string expected = replaced(lines[0], "nodes=40", "nodes=25") +
                         replaced(lines[1], "complete=complete", "complete=truncated_model_projection");
  for (std::size_t i = 2; i < 27; ++i) expected += lines[i];

  ObservationRenderSettings settings{.budget = {.max_text_bytes = static_cast<std::uint32_t>(expected.size())},
                                     .folds = folds};
  const auto shown = observe_snapshot(observation, settings);
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rendered.text, expected);
  // Trying each length from 40 down to 25 would take 16 renders. Seven leaves room for the whole
  // once and six halvings, as 2 to the 6th is 64.
  EXPECT_LE(shown->renders, 7);

  const SemanticObservation& cut = shown->observation;
  // The model is shown the cut observation, and that is what it acknowledges.
  EXPECT_EQ(shown->rendered.ack, observation_ack_digest(cut));
  EXPECT_NE(shown->rendered.ack, observation_ack_digest(observation));
  // The header still describes the request as it was made; the cut shows in the completeness of
  // the frame and in the counts.
  EXPECT_EQ(cut.header, observation.header);
  EXPECT_EQ(cut.node_count, 25);
  ASSERT_EQ(cut.snapshot.frames.size(), 1u);
  const SemanticFrame& frame = cut.snapshot.frames[0];
  EXPECT_EQ(frame.completeness, Completeness::TruncatedModelProjection);
  EXPECT_EQ(frame.nodes.size(), 25u);
  EXPECT_EQ(frame.targets.size(), 25u);
  EXPECT_EQ(cut.snapshot.ref_table.size(), 25u);
  // Refs keep their numbers after the cut, so 25 still resolves and 26 is unknown.
  EXPECT_EQ(snapshot_node_by_ref(cut.snapshot, 25)->node().ref, 25);
  EXPECT_FALSE(snapshot_node_by_ref(cut.snapshot, 26));
  ASSERT_EQ(frame.media.size(), 1u);
  EXPECT_EQ(frame.media[0].image_ref, 10);
  EXPECT_EQ(frame.media[0].related_refs, std::vector<std::uint16_t>{3});
  ASSERT_EQ(cut.snapshot.frame_links.size(), 1u);
  EXPECT_EQ(cut.snapshot.frame_links[0].host_ref, 5);

  // The frame was built with a text count of 0, so the expected value can only come from counting
  // the kept nodes again: names, texts and image URLs.
  std::uint32_t text_bytes = 0;
  for (std::size_t i = 0; i < 25; ++i) {
    const SemanticNode& node = observation.snapshot.frames[0].nodes[i];
    if (node.name) text_bytes += static_cast<std::uint32_t>(node.name->size());
    if (node.text) text_bytes += static_cast<std::uint32_t>(node.text->size());
    if (node.image_source) text_bytes += static_cast<std::uint32_t>(node.image_source->href().size());
  }
  EXPECT_EQ(frame.text_bytes, text_bytes);
  EXPECT_EQ(cut.text_bytes, text_bytes);

  // With room for the whole, nothing changes.
  settings.budget.max_text_bytes = 1u << 20;
  const auto whole = observe_snapshot(observation, settings);
  ASSERT_TRUE(whole);
  // When the whole fits, the first render is used and the observation comes back equal, with its
  // completeness untouched.
  EXPECT_EQ(whole->observation, observation);
  EXPECT_EQ(whole->rendered.ack, observation_ack_digest(observation));
  EXPECT_EQ(whole->renders, 1);
}

TEST(ObserveSnapshot, CutsTheOptionFoldWithTheNodes) {
  std::vector<NodeRow> rows{{.role = SemanticRole::Document},
                            {.role = SemanticRole::Combobox, .parent = 0, .name = "Size"},
                            {.role = SemanticRole::Option, .parent = 1, .name = "S"},
                            {.role = SemanticRole::Option, .parent = 1, .name = "M"},
                            {.role = SemanticRole::Option, .parent = 1, .name = "L", .states = kStateSelected}};
  for (int i = 0; i < 3; ++i) rows.push_back({.role = SemanticRole::Paragraph, .parent = 0, .text = std::string(300, 'p')});
  const SemanticObservation observation = single_frame_observation(rows);
  std::vector<FrameOptionFold> folds = unfolded(observation.snapshot);
  // Takes row positions, not refs: the combobox is row 1, its options are rows 2 to 4, and row 4
  // is the selected one.
  fold_options(folds[0], 1, {2, 3, 4}, 4);
  const std::vector<std::string> lines = projection_lines(projection_render(observation, folds));
  // Three of the eight nodes are folded into the combobox line, so five node lines follow the
  // header and frame lines, and the header says nodes=5.
  ASSERT_EQ(lines.size(), 7u);

  // Four nodes keep two of the folded options and lose the selected one; five would show it selected.
  const std::string expected =
      replaced(lines[0], "nodes=5", "nodes=2") +
      replaced(lines[1], "complete=complete", "complete=truncated_model_projection") + lines[2] +
      replaced(lines[3], " options=3 option_refs=locate selected=\"L\"", " options=2 option_refs=locate");
  const auto shown = observe_snapshot(
      observation, {.budget = {.max_text_bytes = static_cast<std::uint32_t>(expected.size())}, .folds = folds});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rendered.text, expected);
  // node_count includes folded options: four nodes are kept, while the header says nodes=2 because
  // two of them are folded.
  EXPECT_EQ(shown->observation.node_count, 4);
}

TEST(ObserveSnapshot, LeavesOutFramesThatDoNotFitAndDefersTheirLinks) {
  auto partial = bind_observation_to_context(
      initial_request(), read_frame(page_identity(), 7, 8,
                                    {{.role = SemanticRole::Document}, {.role = SemanticRole::FrameBoundary, .parent = 0}}));
  ASSERT_TRUE(partial);
  const auto child = add_observed_frame(
      *partial, read_frame(page_identity(2, "https://a.example/"), 9, 8,
                           {{.role = SemanticRole::Document}, {.role = SemanticRole::Paragraph, .text = std::string(200, 't')}}));
  ASSERT_TRUE(child);
  ASSERT_EQ(add_frame_link(*partial, kTopFrameNumber, 2, ObservedChildFrame{.frame_position = *child}),
            kFrameLinkAccepted);
  const SemanticObservation observation = assembled(std::move(*partial));

  // The top frame alone, its host now deferred for the node budget.
  SemanticObservation top_only = observation;
  top_only.snapshot.frames.pop_back();
  top_only.snapshot.frames[0].completeness = Completeness::TruncatedModelProjection;
  // The first two entries belong to the two nodes of the top frame; the rest pointed into the
  // removed child.
  top_only.snapshot.ref_table.erase(top_only.snapshot.ref_table.begin() + 2,
                                    top_only.snapshot.ref_table.end());
  // The link held the position of the removed frame, so its outcome has to change along with it.
  top_only.snapshot.frame_links[0].outcome = FrameDeferred{.reason = DeferredReason::NodeBudget};
  const std::string expected = projection_render(top_only, unfolded(top_only.snapshot));
  EXPECT_NE(expected.find(" frame=deferred:node_budget"), std::string::npos);

  // The folds passed in still describe both frames; cutting them to match is left to
  // observe_snapshot.
  const auto shown = observe_snapshot(
      observation,
      {.budget = {.max_text_bytes = static_cast<std::uint32_t>(expected.size())}, .folds = unfolded(observation.snapshot)});
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown->rendered.text, expected);
  EXPECT_EQ(shown->observation.snapshot.frames.size(), 1u);
  EXPECT_EQ(shown->observation.node_count, 2);
}

TEST(ObserveSnapshot, ReturnsWhatCannotBeCutAsTheRendererRefusedIt) {
  const SemanticObservation one = single_frame_observation({{.role = SemanticRole::Document, .name = "Only"}});
  // A single node has no shorter prefix to fall back on, so the size refusal, 4, comes back as the
  // result.
  EXPECT_EQ(observe_snapshot(one, {.budget = {.max_text_bytes = 10}, .folds = unfolded(one.snapshot)}).error(), 4);

  const SemanticObservation forty = forty_node_observation();
  // Not even the header fits.
  EXPECT_EQ(observe_snapshot(forty, {.budget = {.max_text_bytes = 10}, .folds = unfolded(forty.snapshot)}).error(), 4);
  // Folds that do not fit the frames are a structural failure, returned before any cut is tried.
  EXPECT_EQ(observe_snapshot(forty, {.budget = {.max_text_bytes = 100}, .folds = {}}).error(), 5);
}

}  // namespace observe_snapshot_test
