#include "nomvel/core/work/authoring.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "work/repeat.hpp"

namespace {

using namespace nomvel::core::work;
using testing_util::repeat;
using NodeId = ids::WorkPlanNodeId;

// A node whose objective and outputs hold exactly `bytes` bytes (at least 3): the objective takes up to 8,192 of
// them and the rest is shared evenly by as few outputs ("a", "b", ...) as fit 2,048 bytes each.
WorkPlanNode sized_node(std::size_t bytes) {
  WorkPlanNode n;
  n.id = NodeId::generate();
  const std::size_t objective = std::min<std::size_t>(8192, bytes - 2);
  n.objective = repeat("o", objective);
  const std::size_t rest = bytes - objective;
  const std::size_t count = (rest + 2047) / 2048;
  for (std::size_t i = 0; i < count; ++i) {
    const std::size_t share = rest / count + (i < rest % count ? 1 : 0);
    n.outputs.push_back(
        {std::string(1, static_cast<char>('a' + i)), repeat("d", share - 1), WorkOutputReview::UserAcceptance});
  }
  return n;
}

WorkPlanNode node_with_outputs(std::size_t count) {
  WorkPlanNode n = sized_node(3);
  n.outputs.clear();
  for (std::size_t i = 0; i < count; ++i) {
    n.outputs.push_back({std::string(1, static_cast<char>('a' + i)), "d", WorkOutputReview::Mechanical});
  }
  return n;
}

TEST(WorkPlanDraft, Rules) {
  WorkPlanDraft d;
  const auto node = [] { return sized_node(40); };
  const auto nodes_of = [&](std::size_t n) {
    std::vector<WorkPlanNode> out;
    for (std::size_t i = 0; i < n; ++i) out.push_back(node());
    return out;
  };
  const struct {
    const char* name;
    std::function<void()> apply;
    WorkCheck expected;
  } cases[] = {
      {"two nodes", [] {}, kAccepted},
      {"no nodes", [&] { d.nodes.clear(); }, kInvalid},
      {"64 nodes", [&] { d.nodes = nodes_of(64); }, kAccepted},
      {"65 nodes", [&] { d.nodes = nodes_of(65); }, kInvalid},
      {"same id twice", [&] { d.nodes[1].id = d.nodes[0].id; }, kInvalid},
      {"a dependency", [&] { d.nodes[1].dependencies = {d.nodes[0].id}; }, kAccepted},
      {"depends on itself", [&] { d.nodes[0].dependencies = {d.nodes[0].id}; }, kInvalid},
      {"depends on an unknown node", [&] { d.nodes[0].dependencies = {NodeId::generate()}; }, kInvalid},
      {"a dependency twice",
       [&] {
         d.nodes[1].dependencies = {d.nodes[0].id, d.nodes[0].id};
       },
       kInvalid},
      {"depends back",
       [&] {
         d.nodes[0].dependencies = {d.nodes[1].id};
         d.nodes[1].dependencies = {d.nodes[0].id};
       },
       kInvalid},
      {"three-node cycle",
       [&] {
         d.nodes.push_back(node());
         d.nodes[0].dependencies = {d.nodes[2].id};
         d.nodes[1].dependencies = {d.nodes[0].id};
         d.nodes[2].dependencies = {d.nodes[1].id};
       },
       kInvalid},
      {"17 dependencies",
       [&] {
         d.nodes = nodes_of(18);
         for (std::size_t i = 1; i < 18; ++i) d.nodes[0].dependencies.push_back(d.nodes[i].id);
       },
       kInvalid},
      {"8 outputs", [&] { d.nodes[0] = node_with_outputs(8); }, kAccepted},
      {"9 outputs", [&] { d.nodes[0] = node_with_outputs(9); }, kInvalid},
      {"no outputs", [&] { d.nodes[0].outputs.clear(); }, kInvalid},
      {"two outputs of one name", [&] { d.nodes[0].outputs.push_back(d.nodes[0].outputs[0]); }, kInvalid},
      {"blank objective", [&] { d.nodes[0].objective = " "; }, kInvalid},
      {"node of 16,384 bytes", [&] { d.nodes[0] = sized_node(16384); }, kAccepted},
      {"node of 16,385 bytes", [&] { d.nodes[0] = sized_node(16385); }, kCapacity},
      {"plan of 131,072 bytes",
       [&] {
         d.nodes = {};
         for (int i = 0; i < 8; ++i) d.nodes.push_back(sized_node(16384));
       },
       kAccepted},
      {"plan of 131,073 bytes",
       [&] {
         d.nodes = {};
         for (int i = 0; i < 7; ++i) d.nodes.push_back(sized_node(16384));
         d.nodes.push_back(sized_node(16382));
         d.nodes.push_back(sized_node(3));
       },
       kCapacity},
  };
  for (const auto& c : cases) {
    d = {ids::WorkPlanId::generate(), nodes_of(2)};
    c.apply();
    EXPECT_EQ(plan_draft_is_valid(d), c.expected) << c.name;
  }
}

TEST(WorkPlanDraft, NodeOutputsSize) {
  const std::vector<WorkExpectedOutput> outputs = {{"summary", "A short summary", WorkOutputReview::Mechanical}};
  EXPECT_EQ(node_outputs_size("Plan the trip", outputs), 13u + 7u + 15u);
  EXPECT_EQ(node_outputs_size("", outputs).error(), WorkRefusal::Invalid);
  EXPECT_EQ(node_outputs_size("Plan", {}).error(), WorkRefusal::Invalid);
  EXPECT_EQ(node_outputs_size("Plan", {{repeat("n", 129), "d", WorkOutputReview::Mechanical}}).error(),
            WorkRefusal::Invalid);
}

}  // namespace
