/*
 * Turns chosen nodes of a page snapshot into a compact JSON recipe. build_page_recipe checks each
 * requested index, recipe_step_at describes the node by its key, text, label, link target and
 * place among equal nodes, and encode_page_recipe joins the encoded steps. One bad index or too
 * many steps yields no recipe at all. The functions share no mutable state, so a result depends on
 * the arguments alone.
 */
#include "nomvel/engine/page_recipe.hpp"

#include <algorithm>
#include <iterator>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/json/writer.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace page_recipe {

// Makes absent and empty text one case, so nodes that differ only in this compare equal in
// recipe_step_at.
std::optional<std::string> present_text(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  return text;
}

// The first 160 scalar values, and whether anything was lost. Ill-formed text
// ends the cut where it begins.
std::pair<std::string_view, bool> cut_text(std::string_view text) {
  std::size_t pos = 0;
  for (std::size_t chars = 0; pos < text.size(); ++chars) {
    // Tested before the next character is read: a text of exactly 160 passes uncut, one of 161 is
    // cut to 160. Whole characters are counted, so the cut never splits one; 160 two-byte letters
    // keep 320 bytes.
    if (chars == kRecipeTextChars) return {text.substr(0, pos), true};
    std::size_t next = pos;
    if (!core::utf8::next(text, next)) return {text.substr(0, pos), true};
    pos = next;
  }
  return {text, false};
}

}  // namespace page_recipe

// Re-read after the credentials go, so the result still stands alone.
std::optional<std::string> read_link_address(std::string_view address) {
  const auto parsed = url::parse(address);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") || parsed->host().empty()) {
    return std::nullopt;
  }
  std::string text(parsed->href());
  if (!parsed->username().empty() || !parsed->password().empty()) {
    // The subtraction is valid only while host() points into the text of href(). For https with
    // user "u" and password "p" the host starts at 12: 8 characters of scheme and slashes, then 4
    // of credentials, which the rebuilt text leaves out.
    const auto host_at = static_cast<std::size_t>(parsed->host().data() - parsed->href().data());
    text = std::string(parsed->scheme()) + "://" + std::string(parsed->href().substr(host_at));
    const auto stripped = url::parse(text);
    if (!stripped || !stripped->username().empty() || !stripped->password().empty() ||
        stripped->host() != parsed->host()) {
      return std::nullopt;
    }
    text = std::string(stripped->href());
  }
  // An overlong address is refused whole, since a shortened one would lead elsewhere.
  if (text.size() > kRecipeAddressBytes) return std::nullopt;
  return text;
}

std::string_view recipe_key_of_role(SnapshotRole role) {
  using R = SnapshotRole;
  switch (role) {
    case R::Heading: return "heading";
    case R::Link: return "link";
    case R::Button:
    case R::Tab:
    case R::MenuItem: return "button";
    case R::Textbox:
    case R::Password:
    case R::Searchbox:
    case R::Combobox:
    case R::Listbox:
    case R::Spinbutton: return "field";
    case R::Checkbox:
    case R::Radio: return "check";
    case R::ListItem: return "item";
    case R::Cell:
    case R::CellHeader: return "cell";
    case R::Image: return "image";
    default: return "text";
  }
}

std::optional<SnapshotRole> snapshot_role_of_name(std::string_view name) {
  // In the order of the roles.
  static constexpr std::string_view kNames[] = {
      "group",     "document", "landmark", "heading",    "paragraph",  "link",   "button",   "textbox",
      "password",  "searchbox", "checkbox", "radio",     "combobox",   "listbox", "option",  "spinbutton",
      "slider",    "tab",      "menu_item", "dialog",    "list",       "list_item", "table", "row",
      "cell_header", "cell",   "image",    "progress",   "status",     "frame_boundary",
  };
  // Catches a missing or extra name, but not two in the wrong order. A name's position is its
  // role's value, so "link" at index 5 becomes the role with value 5.
  static_assert(std::size(kNames) == static_cast<std::size_t>(SnapshotRole::FrameBoundary) + 1);
  const auto it = std::ranges::find(kNames, name);
  if (it == std::end(kNames)) return std::nullopt;
  return static_cast<SnapshotRole>(it - std::begin(kNames));
}

RecipeStep recipe_step_from_node(const SnapshotNode& node) {
  RecipeStep step;
  step.key = recipe_key_of_role(node.role);
  step.text = page_recipe::present_text(node.first_text);
  step.label = page_recipe::present_text(node.second_text);
  if (node.role == SnapshotRole::Link && node.address) step.target = read_link_address(*node.address);
  return step;
}

// The index must lie inside the snapshot, which build_page_recipe checks first. The ordinal counts
// earlier nodes with the same key, text, label and target: the third of three equal "Delete"
// buttons gets 2. Each call describes all earlier nodes again, so its cost grows with the index.
RecipeStep recipe_step_at(std::span<const SnapshotNode> snapshot, std::size_t index, std::uint8_t kind) {
  auto step = recipe_step_from_node(snapshot[index]);
  step.kind = kind;
  std::size_t equal = 0;
  for (std::size_t i = 0; i < index; ++i) {
    const auto earlier = recipe_step_from_node(snapshot[i]);
    if (earlier.key == step.key && earlier.text == step.text && earlier.label == step.label &&
        earlier.target == step.target) {
      ++equal;
    }
  }
  // Held at the top of 16 bits; the bare cast would turn 65,536 into 0, the ordinal of the first
  // match.
  step.ordinal = static_cast<std::uint16_t>(std::min<std::size_t>(equal, 65'535));
  return step;
}

// Absent parts leave out their key: a button "Delete" without a label, of kind 1 and ordinal 2,
// gives {"k":"button","n":1,"o":2,"t":"Delete"}.
std::string encode_recipe_step(const RecipeStep& step) {
  std::string out;
  json::Writer writer(out);
  bool cut = false;
  const auto write_cut = [&](std::string_view key, const std::optional<std::string>& text) {
    if (!text || text->empty()) return;
    const auto [kept, lost] = page_recipe::cut_text(*text);
    writer.key(key);
    writer.string(kept);
    cut = cut || lost;
  };
  // Keys in sorted order, as every object the engine writes.
  writer.begin_object();
  write_cut("a", step.label);
  // A target over the limit is left out whole and does not set "p", which speaks only of the label
  // and the text.
  if (step.target && step.target->size() <= kRecipeTargetBytes) {
    writer.key("h");
    writer.string(*step.target);
  }
  writer.key("k");
  writer.string(step.key);
  writer.key("n");
  writer.unsigned_integer(step.kind);
  writer.key("o");
  writer.unsigned_integer(step.ordinal);
  // "p" sorts before "t" but depends on it: the text's cut is measured first.
  const bool text_cut = step.text && !step.text->empty() && page_recipe::cut_text(*step.text).second;
  if (cut || text_cut) {
    writer.key("p");
    writer.boolean(true);
  }
  write_cut("t", step.text);
  writer.end_object();
  return out;
}

std::optional<std::string> encode_page_recipe(std::span<const RecipeStep> steps, bool flag) {
  if (steps.size() > kMaxRecipeSteps) return std::nullopt;
  std::string out;
  json::Writer writer(out);
  writer.begin_object();
  writer.key("m");
  writer.begin_array();
  for (const auto& step : steps) writer.raw(encode_recipe_step(step));
  writer.end_array();
  writer.key("r");
  writer.boolean(flag);
  writer.end_object();
  return out;
}

std::optional<std::string> build_page_recipe(std::span<const SnapshotNode> snapshot,
                                             std::span<const RecipeRequest> requested, bool flag) {
  // Tested before any step is built, since each step scans the snapshot up to its node.
  if (requested.size() > kMaxRecipeSteps) return std::nullopt;
  std::vector<RecipeStep> steps;
  steps.reserve(requested.size());
  for (const RecipeRequest& request : requested) {
    // A node the snapshot no longer holds gives no recipe at all: a shorter one would act on other elements.
    if (request.node >= snapshot.size()) return std::nullopt;
    steps.push_back(recipe_step_at(snapshot, request.node, request.kind));
  }
  return encode_page_recipe(steps, flag);
}

}  // namespace nomvel::engine
