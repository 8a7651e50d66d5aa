#pragma once
// The semantic snapshot of a page as the controller reads it: frames, each with its nodes. The page model owns the
// full records (frame identities, the reference table, node identities); the controller links only what it reads,
// and the page model's snapshot is handed over in this shape.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace nomvel::agent_controller {

// The page model's role byte, by value.
enum class SnapshotRole : std::uint8_t {
  group,
  document,
  landmark,
  heading,
  paragraph,
  link,
  button,
  textbox,
  password,
  searchbox,
  checkbox,
  radio,
  combobox,
  listbox,
  option,
  spinbutton,
  slider,
  tab,
  menu_item,
  dialog,
  list,
  list_item,
  table,
  row,
  cell_header,
  cell,
  image,
  progress,
  status,
  frame_boundary,
};

// A node's box: its four measures, the third its width.
struct SnapshotNodeBox {
  float x = 0;
  float y = 0;
  float width = 0;
  float height = 0;
  friend bool operator==(const SnapshotNodeBox&, const SnapshotNodeBox&) = default;
};

// The page operation codes a node may permit, as bits of its permitted-operations byte.
namespace page_operation {
inline constexpr std::uint8_t kClick = 0;
inline constexpr std::uint8_t kFill = 1;
inline constexpr std::uint8_t kSelect = 2;
inline constexpr std::uint8_t kPress = 3;
}  // namespace page_operation

inline constexpr std::uint8_t kReadOnlyControlFlag = 1u << 3;
inline constexpr std::uint8_t kFormContainerClass = 6;

struct SnapshotNode {
  std::optional<std::string> destination;  // a link's address
  std::optional<std::string> name;
  std::optional<std::string> second_text;  // the node's value
  SnapshotRole role = SnapshotRole::group;
  std::optional<SnapshotNodeBox> box;
  bool secret = false;         // the page model withheld the node's value
  std::uint8_t states = 0;     // state flags; bits 0 and 1 are the first two
  std::uint16_t id = 0;        // the node's identifier in the page model's requests: its reference in the snapshot
  std::optional<std::uint32_t> parent;       // the parent's index in the frame's node list
  bool excluded = false;                     // kept out of link lookups; counts as a covering layer
  std::uint8_t operations = 0;               // bit set over the operation codes 0 to 7
  bool progress_indeterminate = false;       // a progress node that shows no value
  std::array<std::uint8_t, 3> tri_states{};  // the page model's S1, S2, S3: 0 no, 1 yes, 2 undetermined
  std::uint8_t control_flags = 0;            // bit 3: a read-only control
  std::uint8_t container_class = 0;          // kFormContainerClass: the enclosing form
  friend bool operator==(const SnapshotNode&, const SnapshotNode&) = default;
};

// The state flag of a node the page shows disabled.
inline constexpr std::uint8_t kSnapshotStateDisabled = 8;

// A frame's identity, as its summaries and the step loop's action candidates name it.
using SnapshotFrameIdentity = std::array<std::uint8_t, 16>;

struct SnapshotFrame {
  std::vector<SnapshotNode> nodes;
  SnapshotFrameIdentity identity{};
  std::uint64_t generation = 0;  // grows with every new look at the frame
  std::uint32_t position = 0;    // the frame's place in the page's frame tree
  std::string address{};
  friend bool operator==(const SnapshotFrame&, const SnapshotFrame&) = default;
};

struct SemanticSnapshot {
  std::vector<SnapshotFrame> frames;
  friend bool operator==(const SemanticSnapshot&, const SemanticSnapshot&) = default;
};

// One look at a page: the snapshot with the identities that say which page, context and document it shows.
struct PageObservation {
  std::array<std::uint64_t, 2> page_identity{};
  std::uint64_t context_identity = 0;
  std::uint64_t document_identity = 0;
  std::uint64_t snapshot_generation = 0;
  SemanticSnapshot snapshot;
  friend bool operator==(const PageObservation&, const PageObservation&) = default;
};

// A frame reduced to what says which frame it is and what it holds.
struct PageFrameSummary {
  SnapshotFrameIdentity identity{};
  std::uint32_t position = 0;
  std::size_t node_count = 0;
  std::string address;
  friend bool operator==(const PageFrameSummary&, const PageFrameSummary&) = default;
};
// A page as the retained page state remembers it between looks.
struct ObservedPageRecord {
  std::array<std::uint64_t, 2> page_identity{};
  std::uint64_t document_key = 0;
  std::vector<PageFrameSummary> frames;
  friend bool operator==(const ObservedPageRecord&, const ObservedPageRecord&) = default;
};

}  // namespace nomvel::agent_controller
