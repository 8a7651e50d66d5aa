#include "nomvel/agent_controller/compound_form.hpp"

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

constexpr std::uint8_t kTriUndetermined = 2;
constexpr std::uint8_t kTriYes = 1;
constexpr std::uint8_t kTriNo = 0;

bool compound_permits_fill(const SnapshotNode& node) { return (node.operations & (1u << page_operation::kFill)) != 0; }

// A spin button of a group: the group's own scan decides, without looking for the form.
bool compound_group_member(const SnapshotNode& node, std::span<const SnapshotNode> nodes) {
  if (node.role != SnapshotRole::spinbutton || node.excluded || !compound_permits_fill(node)) return false;
  if ((node.control_flags & kReadOnlyControlFlag) != 0 || node.tri_states[0] != kTriUndetermined) return false;
  return node.parent && *node.parent < nodes.size() && nodes[*node.parent].role == SnapshotRole::group;
}

// The node itself or its nearest ancestor that is the enclosing form; none past a node without a parent.
std::optional<std::size_t> compound_enclosing_form(std::span<const SnapshotNode> nodes, std::size_t index) {
  for (std::size_t steps = 0; steps <= nodes.size(); ++steps) {
    if (nodes[index].container_class == kFormContainerClass) return index;
    const auto parent = nodes[index].parent;
    if (!parent || *parent >= nodes.size()) return std::nullopt;
    index = *parent;
  }
  return std::nullopt;  // a parent cycle
}

}  // namespace

bool targets_compound_field(CompoundFormModel& model, const ProposedPageAction& action,
                            const SemanticSnapshot& snapshot) {
  if (action.variant != kFillActionVariant || action.targets.size() != 1 || !action.targets[0].valid) return false;
  const std::uint16_t reference = action.targets[0].reference;
  const auto location = model.snapshot_node_by_ref(snapshot, reference);
  if (!location || location->frame >= snapshot.frames.size()) return false;
  const std::span<const SnapshotNode> nodes = snapshot.frames[location->frame].nodes;
  std::optional<std::size_t> index;
  for (std::size_t i = 0; i < nodes.size() && !index; ++i) {
    if (nodes[i].id == reference) index = i;
  }
  if (!index) return false;
  const SnapshotNode& node = nodes[*index];

  if (compound_group_member(node, nodes) && model.scan_compound_group(nodes, *index) == kCompoundGroupScan) {
    return true;
  }
  const auto form = compound_enclosing_form(nodes, *index);
  if (!form) return false;
  if (node.excluded || !compound_permits_fill(node)) return false;
  if (node.tri_states != std::array<std::uint8_t, 3>{kTriYes, kTriYes, kTriNo}) return false;
  return model.scan_compound_group(nodes, *form) == kCompoundGroupScan;
}

ControllerResult<BoundPageAction> bind_compound_follow_up(CompoundFormModel& model, const ActionTarget& target) {
  auto bound = model.check_action_against_node(target, kCompoundFollowUpKind, kCompoundFollowUpValue);
  if (!bound) return std::unexpected(contract_fault());
  return *bound;
}

}  // namespace nomvel::agent_controller
