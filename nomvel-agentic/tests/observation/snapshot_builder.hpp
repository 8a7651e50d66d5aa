#pragma once
// Small semantic snapshots for tests, written as a short table of nodes per frame: identities that differ where a
// test needs them to, nodes with only the fields a case sets, and whole snapshots whose ref table and frame links
// are laid out as the observation assembly lays them out.

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/agentic/agent_protocol/observation_text.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/url/url.hpp"

namespace snapshot_testing {

using namespace nomvel::agentic::observation;

inline nomvel::url::Url parsed_url(std::string_view text) {
  auto url = nomvel::url::parse(text);
  EXPECT_TRUE(url) << text;
  return url ? *url : *nomvel::url::parse("about:blank");
}

// The identity of document `frame_number` of one context; `context` tells contexts apart.
inline PageContextIdentity page_identity(std::uint64_t frame_number = kTopFrameNumber,
                                         std::string_view origin = "about:blank", std::uint8_t context = 1,
                                         PageTrust trust = PageTrust::Same) {
  PageContextKey key{};
  key.ids[0][0] = context;
  key.ids[1][15] = 0xA5;
  key.kind = 1;
  key.counters = {3, 1, 4, 1, 5};
  return PageContextIdentity{.key = key,
                             .frame_number = frame_number,
                             .second_frame_number = frame_number * 10,
                             .origin = parsed_url(origin),
                             .trust = trust};
}

// One row of a frame's node table.
struct NodeRow {
  SemanticRole role = SemanticRole::Group;
  std::optional<std::uint16_t> parent{};
  std::optional<std::string> name{};
  std::optional<std::string> text{};
  NodeValue value = NoValue{};
  std::uint8_t states = 0;
  std::uint8_t operations = 0;
  Sensitivity sensitivity = Sensitivity::Public;
  LandmarkKind landmark = LandmarkKind::None;
  std::optional<std::uint8_t> heading_level{};
  NativeActivation native_activation = NativeActivation::None;
  std::optional<std::string> destination{};
  std::optional<std::string> image_source{};
  std::uint8_t source = kNodeSourcePage;
};

// A node of the row; runtime keys are 100 + its index, depths follow the parents.
inline SemanticNode node_of(const NodeRow& row, std::size_t index, const std::vector<SemanticNode>& before) {
  SemanticNode node;
  node.role = row.role;
  node.parent = row.parent;
  node.name = row.name;
  node.text = row.text;
  node.value = row.value;
  node.states = row.states;
  node.operations = row.operations;
  node.sensitivity = row.sensitivity;
  node.landmark = row.landmark;
  node.heading_level = row.heading_level;
  node.native_activation = row.native_activation;
  node.source = row.source;
  if (row.destination) node.destination = parsed_url(*row.destination);
  if (row.image_source) node.image_source = parsed_url(*row.image_source);
  node.runtime_key = 100 + index;
  if (row.parent && *row.parent < before.size()) node.depth = before[*row.parent].depth + 1;
  return node;
}

inline std::vector<SemanticNode> nodes_of(const std::vector<NodeRow>& rows) {
  std::vector<SemanticNode> nodes{};
  for (const NodeRow& row : rows) nodes.push_back(node_of(row, nodes.size(), nodes));
  return nodes;
}

// A frame assembled from the rows, with refs 1..n.
inline SemanticFrame frame_of(const PageContextIdentity& identity, std::uint64_t generation,
                              const std::vector<NodeRow>& rows, Completeness completeness = Completeness::Complete) {
  auto frame = assemble_semantic_frame(7, identity, generation, completeness, nodes_of(rows), 0);
  EXPECT_TRUE(frame);
  return frame ? std::move(*frame) : SemanticFrame{.identity = identity};
}

// The frames joined in order: refs renumbered across frames and the ref table filled, as one observation holds them.
inline SemanticSnapshot snapshot_of(std::vector<SemanticFrame> frames, std::vector<FrameLink> links = {}) {
  SemanticSnapshot snapshot;
  std::uint16_t ref = 0;
  for (std::size_t f = 0; f < frames.size(); ++f) {
    for (std::size_t n = 0; n < frames[f].nodes.size(); ++n) {
      frames[f].nodes[n].ref = ++ref;
      frames[f].targets[n].ref = ref;
      snapshot.ref_table.push_back(
          RefTableEntry{.frame_position = static_cast<std::uint16_t>(f), .node_position = static_cast<std::uint16_t>(n)});
    }
  }
  snapshot.frames = std::move(frames);
  snapshot.frame_links = std::move(links);
  return snapshot;
}

// A fold that folds nothing: every node keeps its line.
inline nomvel::agentic::agent_protocol::FrameOptionFold unfolded(const SemanticFrame& frame) {
  const std::size_t count = frame.nodes.size();
  return {.folded = std::vector<bool>(count, false),
          .option_counts = std::vector<std::uint16_t>(count, 0),
          .selected = std::vector<std::optional<std::uint16_t>>(count),
          .visible_count = static_cast<std::uint16_t>(count)};
}

inline std::vector<nomvel::agentic::agent_protocol::FrameOptionFold> unfolded(const SemanticSnapshot& snapshot) {
  std::vector<nomvel::agentic::agent_protocol::FrameOptionFold> folds;
  for (const SemanticFrame& frame : snapshot.frames) folds.push_back(unfolded(frame));
  return folds;
}

// Folds the options at `options` into the combobox at `combobox`, `selected` being the first selected of them.
inline void fold_options(nomvel::agentic::agent_protocol::FrameOptionFold& fold, std::uint16_t combobox,
                         std::initializer_list<std::uint16_t> options, std::optional<std::uint16_t> selected) {
  for (const std::uint16_t option : options) fold.folded[option] = true;
  fold.option_counts[combobox] = static_cast<std::uint16_t>(options.size());
  fold.selected[combobox] = selected;
  fold.visible_count = static_cast<std::uint16_t>(fold.visible_count - options.size());
}

}  // namespace snapshot_testing
