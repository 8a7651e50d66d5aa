#pragma once
// What changed on a page between the acknowledged observation and the next one: nodes that appeared, went away,
// changed content, moved, or only got a new ref. Nodes are matched by their runtime keys, never by refs. The diff
// is made only between complete readings of the same page context taken by consecutive commands of the same scope,
// and only while every document still holds a node of the previous look; otherwise it refuses with one reason and
// the caller shows a whole observation instead. Its digest binds the two acknowledgements it lies between.

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <span>
#include <tuple>
#include <utility>
#include <vector>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

struct FrameDelta {
  PageContextIdentity identity;
  std::uint64_t previous_generation = 0;
  std::uint64_t current_generation = 0;
  friend bool operator==(const FrameDelta&, const FrameDelta&) = default;
};

struct NodePlacement {
  std::uint16_t sibling_position = 0;  // among all its siblings in the current frame
  std::uint16_t parent_ref = 0;        // 0 for a root
  friend bool operator==(const NodePlacement&, const NodePlacement&) = default;
};

struct NodeMovement {
  std::uint16_t previous_parent_ref = 0;
  std::uint16_t current_parent_ref = 0;
  std::uint16_t previous_position = 0;
  std::uint16_t current_position = 0;
  friend bool operator==(const NodeMovement&, const NodeMovement&) = default;
};

enum class NodeChangeKind : std::uint8_t { Added, Removed, ContentChanged, Moved, ChangedAndMoved };

// The bits of `NodeChange::changed_fields`.
inline constexpr std::uint16_t kChangedName = 1u << 0;
inline constexpr std::uint16_t kChangedText = 1u << 1;
inline constexpr std::uint16_t kChangedValue = 1u << 2;
inline constexpr std::uint16_t kChangedStates = 1u << 3;
inline constexpr std::uint16_t kChangedOperations = 1u << 4;
inline constexpr std::uint16_t kChangedSensitivity = 1u << 5;
inline constexpr std::uint16_t kChangedSource = 1u << 6;
inline constexpr std::uint16_t kChangedRect = 1u << 7;
inline constexpr std::uint16_t kChangedHeadingLevel = 1u << 8;
inline constexpr std::uint16_t kChangedDestination = 1u << 9;
inline constexpr std::uint16_t kChangedLandmark = 1u << 10;
inline constexpr std::uint16_t kChangedImageSource = 1u << 11;

struct NodeChange {
  PageContextIdentity frame;
  std::optional<SemanticNode> node{};  // the current node; none for a removed one
  std::optional<NodePlacement> placement{};
  std::optional<NodeMovement> movement{};  // moved nodes only
  std::uint16_t previous_ref = 0;
  std::uint16_t current_ref = 0;
  std::uint16_t changed_fields = 0;
  NodeChangeKind kind = NodeChangeKind::Added;
  SemanticRole role = SemanticRole::Group;
  friend bool operator==(const NodeChange&, const NodeChange&) = default;
};

// A node that stayed as it was and where it was, under another ref.
struct RefChange {
  PageContextIdentity frame;
  std::uint16_t previous_ref = 0;
  std::uint16_t current_ref = 0;
  friend bool operator==(const RefChange&, const RefChange&) = default;
};

struct DiffSummary {
  std::uint16_t records = 0;
  std::uint16_t ref_changes = 0;
  std::uint16_t added = 0;
  std::uint16_t removed = 0;
  std::uint16_t content_changed = 0;  // kinds 2 and 4
  std::uint16_t moved = 0;            // kinds 3 and 4
  friend bool operator==(const DiffSummary&, const DiffSummary&) = default;
};

enum class DiffRefusal : std::uint8_t {
  AckMismatch = 0,
  OtherPageContext = 1,
  OtherScope = 2,
  FrameIncomplete = 3,
  FrameListsDiffer = 4,
  FrameNotNext = 5,
  FrameLinks = 6,
  NotComparable = 7,
  OverLimit = 8,
};

struct SemanticDiff {
  ObservationDigest previous_digest{};
  ObservationDigest diff_digest{};
  ObservationAck current_ack{};
  std::uint64_t previous_invocation = 0;
  std::uint64_t previous_generation = 0;
  std::uint64_t current_invocation = 0;
  std::uint64_t current_generation = 0;
  std::vector<FrameDelta> frames{};
  std::vector<NodeChange> changes{};
  std::vector<RefChange> ref_changes{};
  DiffSummary summary{};
};

// The records a retained read asks for at most.
inline constexpr std::uint16_t kRetainedDiffLimit = 512;

// At most `limit` change and ref change records in all.
std::expected<SemanticDiff, DiffRefusal> diff_snapshots(const SemanticObservation& previous, const ObservationAck& ack,
                                                        const SemanticObservation& current, std::uint16_t limit);

// The `kChanged*` bit of every field that differs. Text values are compared whole: they hold at most 4,096 bytes,
// and an edit past any shorter prefix is still an edit a wait for a change must see.
std::uint16_t node_change_bits(const SemanticNode& before, const SemanticNode& after);

// A link's outcome as two observations compare it: its kind, the child frame number of an observed link, and the
// child's trust or the reason.
using FrameLinkOutcomeKey = std::tuple<std::uint8_t, std::uint64_t, std::uint8_t>;
// (host frame number, host node runtime key) -> outcome.
using FrameLinkIndex = std::map<std::pair<std::uint64_t, std::uint64_t>, FrameLinkOutcomeKey>;
// None when a link names no frame of the snapshot, no node of it, a node that is not a "frame_boundary", or a host
// node another link names already.
std::optional<FrameLinkIndex> index_frame_links(const SemanticSnapshot& snapshot);

DiffSummary summarize_changes(std::span<const NodeChange> changes, std::size_t ref_changes);

ObservationDigest snapshot_diff_digest(const ObservationDigest& previous, const ObservationDigest& current);

}  // namespace nomvel::agentic::observation
