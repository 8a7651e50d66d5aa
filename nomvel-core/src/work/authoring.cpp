#include "nomvel/core/work/authoring.hpp"

#include <algorithm>

namespace nomvel::core::work {

namespace {
template <class T, class Eq>
bool has_duplicate(const std::vector<T>& items, Eq eq) {
  for (std::size_t i = 0; i < items.size(); ++i) {
    for (std::size_t j = 0; j < i; ++j) {
      if (eq(items[i], items[j])) return true;
    }
  }
  return false;
}

bool contains(const std::vector<ids::WorkPlanNodeId>& ids, ids::WorkPlanNodeId id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}
}  // namespace

std::expected<std::size_t, WorkRefusal> node_outputs_size(std::string_view objective,
                                                          const std::vector<WorkExpectedOutput>& outputs) {
  if (const WorkCheck c = check_text_limit(objective, kPlanObjectiveBytes); !c) return std::unexpected(c.refusal());
  if (outputs.empty() || outputs.size() > kPlanNodeOutputsMax) return std::unexpected(WorkRefusal::Invalid);
  std::size_t size = objective.size();
  for (const auto& output : outputs) {
    if (!check_text_limit(output.name, kOutputNameBytes) ||
        !check_text_limit(output.description, kOutputDescriptionBytes)) {
      return std::unexpected(WorkRefusal::Invalid);
    }
    size += output.name.size() + output.description.size();
  }
  if (has_duplicate(outputs, [](const auto& a, const auto& b) { return a.name == b.name; })) {
    return std::unexpected(WorkRefusal::Invalid);
  }
  if (size > kPlanNodeTextBytes) return std::unexpected(WorkRefusal::Capacity);
  return size;
}

WorkCheck plan_draft_is_valid(const WorkPlanDraft& draft) {
  const auto& nodes = draft.nodes;
  if (nodes.empty() || nodes.size() > kPlanNodesMax) return kInvalid;
  if (has_duplicate(nodes, [](const auto& a, const auto& b) { return a.id == b.id; })) return kInvalid;

  std::vector<ids::WorkPlanNodeId> known;
  for (const auto& node : nodes) known.push_back(node.id);

  std::size_t total = 0;
  for (const auto& node : nodes) {
    const auto& deps = node.dependencies;
    if (deps.size() > kPlanNodeDependenciesMax || node.outputs.empty() || node.outputs.size() > kPlanNodeOutputsMax) {
      return kInvalid;
    }
    if (has_duplicate(deps, std::equal_to<>{}) || contains(deps, node.id)) return kInvalid;
    if (!std::all_of(deps.begin(), deps.end(), [&](auto dep) { return contains(known, dep); })) return kInvalid;
    const auto size = node_outputs_size(node.objective, node.outputs);
    if (!size) return WorkCheck::refused(size.error());
    total += *size;
  }
  if (total > kPlanTextBytes) return kCapacity;

  // Place every node whose dependencies are all placed, pass by pass; a pass that places nothing leaves a cycle.
  std::vector<bool> placed(nodes.size(), false);
  std::vector<ids::WorkPlanNodeId> done;
  while (done.size() < nodes.size()) {
    const std::size_t before = done.size();
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      if (placed[i]) continue;
      const auto& deps = nodes[i].dependencies;
      if (std::all_of(deps.begin(), deps.end(), [&](auto dep) { return contains(done, dep); })) {
        placed[i] = true;
        done.push_back(nodes[i].id);
      }
    }
    if (done.size() == before) return kInvalid;
  }
  return kAccepted;
}

}  // namespace nomvel::core::work
