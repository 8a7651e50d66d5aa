#pragma once
// The items snapshot of the focused window (module "nomvel_ipc"): the focused profile, its spaces, the sidebar tree in
// pre-order, the tabs that the tree references and the window's retained split group. The native side builds it and
// the chrome replaces what it holds with each snapshot, whole.
//
// Every key is written, in declaration order, an absent value as null.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/profiles.hpp"
#include "nomvel/ipc/tab.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

// The icons a space shows beside its name in the switcher, at most.
inline constexpr std::size_t kMaxSpacePreviews = 3;

// One ordered space owned by the focused profile. Built with `space_view`, which keeps `previews` to its bound.
struct SpaceView {
  std::string id;
  std::string name;
  std::optional<SpaceIconView> icon;
  std::uint8_t color = 0;  // an avatar hue, from the set that profiles use
  std::optional<SpaceThemeView> theme;
  std::uint32_t tabs = 0;  // the pinned and open tabs: those that deleting the space closes
  // The icons of the space's first tabs in sidebar order; null for a tab without an icon yet.
  std::vector<std::optional<IconRef>> previews;
  friend bool operator==(const SpaceView&, const SpaceView&) = default;
};
NOMVEL_JSON_TYPE(SpaceView);

// The space with the icons of its first tabs, in sidebar order, cut to the first `kMaxSpacePreviews`.
SpaceView space_view(std::string id, std::string name, std::optional<SpaceIconView> icon, std::uint8_t color,
                     std::optional<SpaceThemeView> theme, std::uint32_t tabs,
                     std::vector<std::optional<IconRef>> previews);

enum class SidebarSectionView : std::uint8_t { Favorites, Pinned, Today };
NOMVEL_JSON_TYPE(SidebarSectionView);

// What a sidebar node is, tagged by "type". A tab node references its `TabView` in `ItemsState::tabs` explicitly,
// even though the ids are equal: consumers take the tab from here, never from the node's id.
namespace sidebar_node_kind_view {
struct Folder {
  std::string name;
  friend bool operator==(const Folder&, const Folder&) = default;
};
struct Tab {
  std::string tab_id;
  friend bool operator==(const Tab&, const Tab&) = default;
};
using SidebarNodeKindView = std::variant<Folder, Tab>;
NOMVEL_JSON_TYPE(SidebarNodeKindView);
}  // namespace sidebar_node_kind_view
using sidebar_node_kind_view::SidebarNodeKindView;

// One pre-order entry of the focused sidebar tree.
struct SidebarNodeView {
  std::string id;
  std::optional<std::string> parent_id;  // null only for a section root
  SidebarSectionView section = SidebarSectionView::Today;
  SidebarNodeKindView kind;
  friend bool operator==(const SidebarNodeView&, const SidebarNodeView&) = default;
};
NOMVEL_JSON_TYPE(SidebarNodeView);

// The one retained split group of the focused window: its member tabs in native pane order. Geometry and divider
// ratios stay native.
struct SplitGroupView {
  std::vector<std::string> members;
  friend bool operator==(const SplitGroupView&, const SplitGroupView&) = default;
};
NOMVEL_JSON_TYPE(SplitGroupView);

// What the chrome's sidebar shows for the focused window. Native sends one only with an exact focused profile and
// space, so `profile` is null only in the chrome's cold state before the first snapshot.
struct ItemsState {
  std::string projection_revision;  // 32 zeros until a revision is taken
  std::optional<ProfileView> profile;
  std::vector<SpaceView> spaces;
  std::optional<std::string> active_space_id;
  std::vector<SidebarNodeView> nodes;  // in pre-order
  std::vector<TabView> tabs;           // one per tab node, in the order of the tab nodes
  std::optional<std::string> active;
  std::optional<SplitGroupView> split_group;

  ItemsState();
  ~ItemsState();
  ItemsState(const ItemsState&);
  ItemsState(ItemsState&&) noexcept;
  ItemsState& operator=(const ItemsState&);
  ItemsState& operator=(ItemsState&&) noexcept;
  friend bool operator==(const ItemsState&, const ItemsState&);
};
NOMVEL_JSON_TYPE(ItemsState);

// The rules of the sidebar tree that consumers rely on, each a way a snapshot can break them.
enum class ItemsStateFault : std::uint8_t {
  // A node follows neither its parent nor a descendant of its parent (its parent comes later, or a sibling subtree
  // intervenes).
  NotPreOrder,
  // A node's `parent_id` names no node of the list.
  UnknownParent,
  // A node below a section root carries another section than that root's.
  SectionDiffersFromRoot,
  // `tabs` does not hold exactly one `TabView` per tab node, in the order of the tab nodes.
  TabsOutOfStep,
};

// The first broken rule, or none: the nodes are checked in order, each against every node rule, then `tabs`.
std::optional<ItemsStateFault> items_state_check(const ItemsState& state);

namespace events {
inline constexpr std::string_view kItemsPage = "nomvel:items";
inline constexpr std::string_view kItemsTyped = "items-changed";
}  // namespace events

}  // namespace nomvel::ipc
