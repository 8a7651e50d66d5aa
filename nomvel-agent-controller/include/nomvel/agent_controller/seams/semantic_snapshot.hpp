#pragma once
// The semantic snapshot of a page as the controller reads it: frames, each with its nodes. The page model owns the
// full records (frame identities, the reference table, node identities); the controller links only what it reads,
// and the page model's snapshot is handed over in this shape.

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
};

struct SnapshotNode {
  std::optional<std::string> destination;
  std::optional<std::string> name;
  std::optional<std::string> second_text;
  SnapshotRole role = SnapshotRole::group;
  std::optional<SnapshotNodeBox> box;
  bool secret = false;         // the page model withheld the node's value
  std::uint8_t states = 0;     // state flags; bits 0 and 1 are the first two
  std::uint16_t id = 0;        // the node's identifier in the page model's requests
};

struct SnapshotFrame {
  std::vector<SnapshotNode> nodes;
};

struct SemanticSnapshot {
  std::vector<SnapshotFrame> frames;
};

}  // namespace nomvel::agent_controller
