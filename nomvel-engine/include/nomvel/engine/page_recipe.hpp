#pragma once
// The steps of a page recipe: what the engine takes from a node of the agent's
// semantic snapshot (a key word for its role, its two texts, a link's web
// address) and the compact JSON object each step becomes in the page script.
// Long texts are cut at 160 characters (Unicode scalar values, so a character
// is never split) and the cut is flagged; a target that would not fit is left
// out whole rather than cut, since a half address would lead somewhere else.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace nomvel::engine {

inline constexpr std::size_t kRecipeTextChars = 160;
inline constexpr std::size_t kRecipeAddressBytes = 2'048;
inline constexpr std::size_t kRecipeTargetBytes = 512;
inline constexpr std::size_t kMaxRecipeSteps = 12;

// The semantic snapshot's roles, in the snapshot's order.
enum class SnapshotRole : std::uint8_t {
  Group,
  Document,
  Landmark,
  Heading,
  Paragraph,
  Link,
  Button,
  Textbox,
  Password,
  Searchbox,
  Checkbox,
  Radio,
  Combobox,
  Listbox,
  Option,
  Spinbutton,
  Slider,
  Tab,
  MenuItem,
  Dialog,
  List,
  ListItem,
  Table,
  Row,
  CellHeader,
  Cell,
  Image,
  Progress,
  Status,
  FrameBoundary,
};

// What a recipe reads of one snapshot node.
struct SnapshotNode {
  SnapshotRole role = SnapshotRole::Group;
  std::optional<std::string> first_text;
  std::optional<std::string> second_text;
  std::optional<std::string> address;  // a link's address
};

struct RecipeStep {
  std::uint8_t kind = 0;
  std::string key;
  std::uint16_t ordinal = 0;
  std::optional<std::string> text;
  std::optional<std::string> label;
  std::optional<std::string> target;
  friend bool operator==(const RecipeStep&, const RecipeStep&) = default;
};

// A link's address as the engine hands it on: an "http" or "https" address with a host, its user name and password
// cleared, at most 2,048 bytes serialised; none otherwise.
std::optional<std::string> read_link_address(std::string_view address);

std::string_view recipe_key_of_role(SnapshotRole role);
// The role of its name as the snapshot spells it ("heading", "menu_item", "frame_boundary", ...).
std::optional<SnapshotRole> snapshot_role_of_name(std::string_view name);
// The key, texts and target of the node's step; the builder adds kind and
// ordinal.
RecipeStep recipe_step_from_node(const SnapshotNode& node);
// The step of the snapshot's node `index` with `kind`, its ordinal the number of earlier nodes whose steps have an
// equal key, text, label and target (so that equal-looking elements are told apart by their order; at most 65,535).
RecipeStep recipe_step_at(std::span<const SnapshotNode> snapshot, std::size_t index, std::uint8_t kind);
// One step as its JSON object.
std::string encode_recipe_step(const RecipeStep& step);
// {"m":[the steps],"r":flag}; none for more than 12 steps.
std::optional<std::string> encode_page_recipe(std::span<const RecipeStep> steps, bool flag);

// A node asked for by the page-reader attachment: its place in the page's snapshot and its step's kind.
struct RecipeRequest {
  std::size_t node = 0;
  std::uint8_t kind = 0;
};
// The recipe of the requested nodes, each step built by `recipe_step_at` (its kind, and its ordinal among equal-
// looking earlier nodes); none when a node is not in the snapshot or more than 12 are asked for.
std::optional<std::string> build_page_recipe(std::span<const SnapshotNode> snapshot,
                                             std::span<const RecipeRequest> requested, bool flag);

}  // namespace nomvel::engine
