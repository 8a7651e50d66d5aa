#pragma once
// What the compound-form checks ask of the page model: where a reference sits in a snapshot, whether the members
// of a group or form scanned from a node make one compound value, and its check of an action against a node.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

inline constexpr std::uint8_t kFillActionVariant = 6;
inline constexpr std::uint8_t kCompoundGroupScan = 2;
inline constexpr std::uint8_t kCompoundFollowUpKind = 12;
inline constexpr std::uint32_t kCompoundFollowUpValue = 2000;

struct ActionTarget {
  std::uint16_t reference = 0;
  bool valid = false;
  friend bool operator==(const ActionTarget&, const ActionTarget&) = default;
};

// A page action the model proposed, as far as the checks read it.
struct ProposedPageAction {
  std::uint8_t variant = 0;
  std::vector<ActionTarget> targets;
};

// An action the page model admitted for its target.
struct BoundPageAction {
  ActionTarget target;
  std::uint8_t kind = 0;
  std::uint32_t value = 0;
  friend bool operator==(const BoundPageAction&, const BoundPageAction&) = default;
};

struct SnapshotNodeLocation {
  std::size_t frame = 0;
  std::size_t node = 0;
};

class CompoundFormModel {
 public:
  virtual ~CompoundFormModel() = default;
  // Where the snapshot's reference table puts the reference; none when it is stale.
  virtual std::optional<SnapshotNodeLocation> snapshot_node_by_ref(const SemanticSnapshot& snapshot,
                                                                   std::uint16_t reference) = 0;
  // kCompoundGroupScan when the members scanned from `start` form one compound value.
  virtual std::uint8_t scan_compound_group(std::span<const SnapshotNode> nodes, std::size_t start) = 0;
  virtual std::optional<BoundPageAction> check_action_against_node(const ActionTarget& target, std::uint8_t kind,
                                                                   std::uint32_t value) = 0;
};

}  // namespace nomvel::agent_controller
