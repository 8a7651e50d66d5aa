/*
 * Describes the JSON form of the sidebar's spaces, sections, nodes and split group, and checks
 * that an assembled state holds together. The descriptions meet in ItemsState, which carries the
 * spaces, nodes and tabs of one projection. Separately from the JSON, space_view builds one space
 * entry within its preview limit. items_state_check then walks the nodes in list order, using
 * their positions and the current root path, and compares the tab nodes with the tabs list. It
 * changes nothing and returns the first fault it meets, or no value.
 */
#include "nomvel/ipc/items.hpp"

#include <unordered_map>

#include "module_paths.hpp"
#include "nomvel/ipc/lib.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

using json::required;

NOMVEL_JSON_TYPE(SpaceView) {
  using T = SpaceView;
  // The description is a function-local static: it is built on the first call and the same object
  // is returned by reference afterwards, so its address stays valid for later callers.
  static const auto& decl = json::record<T>(modules::kLib, "SpaceView")
                                .field("id", &T::id, required)
                                .field("name", &T::name, required)
                                .field("icon", &T::icon, required)
                                .field("color", &T::color, required)
                                .field("theme", &T::theme, required)
                                .field("tabs", &T::tabs, required)
                                .field("previews", &T::previews, required)
                                .build();
  return decl;
}

SpaceView space_view(std::string id, std::string name, std::optional<SpaceIconView> icon, std::uint8_t color,
                     std::optional<SpaceThemeView> theme, std::uint32_t tabs,
                     std::vector<std::optional<IconRef>> previews) {
  // Only a list over the limit is cut, and it loses entries from its end. A shorter list keeps its
  // length and is not padded with empty previews.
  if (previews.size() > kMaxSpacePreviews) previews.resize(kMaxSpacePreviews);
  return SpaceView{std::move(id), std::move(name), std::move(icon), color, std::move(theme), tabs, std::move(previews)};
}

NOMVEL_JSON_TYPE(SidebarSectionView) {
  using E = SidebarSectionView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "SidebarSectionView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Favorites, "Favorites")
                                .value(E::Pinned, "Pinned")
                                .value(E::Today, "Today")
                                .build();
  return decl;
}

namespace sidebar_node_kind_view {
NOMVEL_JSON_TYPE(SidebarNodeKindView) {
  static const auto& decl =
      json::tagged_union<SidebarNodeKindView>(modules::kLib, "SidebarNodeKindView", {}, json::Tagging::internal("type"))
          .rename_all(json::Rename::SnakeCase)
          .variant<Folder>("Folder", {}, json::fields<Folder>().field("name", &Folder::name, required))
          .variant<Tab>("Tab", {}, json::fields<Tab>().field("tab_id", &Tab::tab_id, required))
          .build();
  return decl;
}
}  // namespace sidebar_node_kind_view

NOMVEL_JSON_TYPE(SidebarNodeView) {
  using T = SidebarNodeView;
  static const auto& decl = json::record<T>(modules::kLib, "SidebarNodeView")
                                .field("id", &T::id, required)
                                .field("parent_id", &T::parent_id, required)
                                .field("section", &T::section, required)
                                .field("kind", &T::kind, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SplitGroupView) {
  using T = SplitGroupView;
  static const auto& decl =
      json::record<T>(modules::kLib, "SplitGroupView").field("members", &T::members, required).build();
  return decl;
}

// A fresh state carries the named "no revision" text rather than an empty string.
ItemsState::ItemsState() : projection_revision(kNoProjectionRevision) {}
ItemsState::~ItemsState() = default;
ItemsState::ItemsState(const ItemsState&) = default;
ItemsState::ItemsState(ItemsState&&) noexcept = default;
ItemsState& ItemsState::operator=(const ItemsState&) = default;
ItemsState& ItemsState::operator=(ItemsState&&) noexcept = default;
bool operator==(const ItemsState&, const ItemsState&) = default;

NOMVEL_JSON_TYPE(ItemsState) {
  using T = ItemsState;
  static const auto& decl = json::record<T>(modules::kLib, "ItemsState")
                                .field("projection_revision", &T::projection_revision, required)
                                .field("profile", &T::profile, required)
                                .field("spaces", &T::spaces, required)
                                .field("active_space_id", &T::active_space_id, required)
                                .field("nodes", &T::nodes, required)
                                .field("tabs", &T::tabs, required)
                                .field("active", &T::active, required)
                                .field("split_group", &T::split_group, required)
                                .build();
  return decl;
}

// Two passes decide the result: the first indexes ids, the second checks parents, order and
// sections while collecting tab ids. An empty node list passes only together with an empty tabs
// list.
std::optional<ItemsStateFault> items_state_check(const ItemsState& state) {
  const auto& nodes = state.nodes;
  std::unordered_map<std::string_view, std::size_t> position;
  position.reserve(nodes.size());
  // The keys are views into the ids held by state, so no text is copied. For a repeated id,
  // try_emplace keeps the first position.
  for (std::size_t i = 0; i < nodes.size(); ++i) position.try_emplace(nodes[i].id, i);

  // The path from the current section root down to the node before: in pre-order, a node's parent is on it.
  std::vector<std::size_t> path;
  std::vector<std::string_view> tab_ids;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    const SidebarNodeView& node = nodes[i];
    if (const auto* tab = std::get_if<sidebar_node_kind_view::Tab>(&node.kind)) tab_ids.push_back(tab->tab_id);
    if (!node.parent_id) {
      // A root starts a new tree, so the path is cut back to this one index and the subtree before
      // it can take no more children.
      path.assign(1, i);
      continue;
    }
    const auto parent = position.find(*node.parent_id);
    if (parent == position.end()) return ItemsStateFault::UnknownParent;
    // The equality case also catches a node that names itself as its parent.
    if (parent->second >= i) return ItemsStateFault::NotPreOrder;
    while (!path.empty() && path.back() != parent->second) path.pop_back();
    // With A at 0, B at 1 under A and C at 2 under A, C pops B off the path. A later node under B
    // then empties the path and is refused, because B's subtree had already ended.
    if (path.empty()) return ItemsStateFault::NotPreOrder;
    if (node.section != nodes[path.front()].section) return ItemsStateFault::SectionDiffersFromRoot;
    path.push_back(i);
  }
  // Equal sizes are established first, so the loop below can index both lists with the same i.
  if (state.tabs.size() != tab_ids.size()) return ItemsStateFault::TabsOutOfStep;
  for (std::size_t i = 0; i < tab_ids.size(); ++i) {
    if (state.tabs[i].id != tab_ids[i]) return ItemsStateFault::TabsOutOfStep;
  }
  return std::nullopt;
}

}  // namespace nomvel::ipc
