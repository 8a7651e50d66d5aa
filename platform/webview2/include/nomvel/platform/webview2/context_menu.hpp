#pragma once
// The context menu as both implementations of the layer raise it: what the pointer was over (a hit), the menu the
// layer offers for it (items with WebView2's names, at most kMaxContextMenuItems), and the event's arguments with
// their deferral. The arguments decide once: when the handlers return, or when a taken deferral completes (a
// deferral dropped uncompleted decides as it stands).

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

// The most items a menu of the layer's holds, submenus counted.
inline constexpr std::size_t kMaxContextMenuItems = 64;

// What the page reports under the pointer.
struct ContextMenuHit {
  ContextMenuTargetKind kind = ContextMenuTargetKind::PAGE;
  bool is_editable = false;
  bool is_main_frame = true;
  std::string page_uri;
  std::string frame_uri;
  std::optional<std::string> link_uri;
  std::optional<std::string> link_text;
  std::optional<std::string> source_uri;  // an image's or a media element's
  std::optional<std::string> selection;
  POINT location;  // in the view's coordinates
  bool can_go_back = false;
  bool can_go_forward = false;
  bool inspectable = true;  // the view's DevTools may be opened (AreDevToolsEnabled)
};

// One entry of the menu's table: a WebView2 item name, its label and its command id.
struct ContextMenuCommand {
  std::string_view name;
  std::string_view label;
  std::int32_t command_id;
  ContextMenuItemKind kind = ContextMenuItemKind::COMMAND;
};

// The command of a name in the layer's table; none for a name the layer does not offer.
const ContextMenuCommand* context_menu_command(std::string_view name);
const ContextMenuCommand* context_menu_command(std::int32_t command_id);

class MenuItems;

class MenuItem final : public ContextMenuItem {
 public:
  explicit MenuItem(const ContextMenuCommand& command) : command_(command) {}
  Result<std::string> get_Name() override { return std::string(command_.name); }
  Result<std::string> get_Label() override { return std::string(command_.label); }
  Result<std::int32_t> get_CommandId() override { return command_.command_id; }
  Result<std::string> get_ShortcutKeyDescription() override { return std::string(); }
  Result<ContextMenuItemKind> get_Kind() override { return command_.kind; }
  Result<bool> get_IsEnabled() override { return enabled_; }
  Hr put_IsEnabled(bool enabled) override {
    enabled_ = enabled;
    return S_OK;
  }
  Result<bool> get_IsChecked() override { return checked_; }
  Hr put_IsChecked(bool checked) override {
    checked_ = checked;
    return S_OK;
  }
  // The layer's items have no submenus: an empty collection.
  Result<std::shared_ptr<ContextMenuItemCollection>> get_Children() override;
  const ContextMenuCommand& command() const { return command_; }

 private:
  const ContextMenuCommand& command_;
  bool enabled_ = true;
  bool checked_ = false;
};

class MenuItems final : public ContextMenuItemCollection {
 public:
  Result<std::uint32_t> get_Count() override { return static_cast<std::uint32_t>(items_.size()); }
  Result<std::shared_ptr<ContextMenuItem>> GetValueAtIndex(std::uint32_t index) override;
  Hr RemoveValueAtIndex(std::uint32_t index) override;
  // E_INVALIDARG past the end, for an empty item, or once the menu holds kMaxContextMenuItems.
  Hr InsertValueAtIndex(std::uint32_t index, std::shared_ptr<ContextMenuItem> item) override;
  const std::vector<std::shared_ptr<ContextMenuItem>>& items() const { return items_; }

 private:
  std::vector<std::shared_ptr<ContextMenuItem>> items_;
};

// The menu the layer offers for a hit, in its order, separators between groups.
std::shared_ptr<MenuItems> default_context_menu(const ContextMenuHit& hit);

class MenuTarget final : public ContextMenuTarget {
 public:
  explicit MenuTarget(ContextMenuHit hit) : hit_(std::move(hit)) {}
  Result<ContextMenuTargetKind> get_Kind() override { return hit_.kind; }
  Result<bool> get_IsEditable() override { return hit_.is_editable; }
  Result<bool> get_IsRequestedForMainFrame() override { return hit_.is_main_frame; }
  Result<std::string> get_PageUri() override { return hit_.page_uri; }
  Result<std::string> get_FrameUri() override { return hit_.frame_uri; }
  Result<bool> get_HasLinkUri() override { return hit_.link_uri.has_value(); }
  Result<std::string> get_LinkUri() override { return hit_.link_uri.value_or(""); }
  Result<bool> get_HasLinkText() override { return hit_.link_text.has_value(); }
  Result<std::string> get_LinkText() override { return hit_.link_text.value_or(""); }
  Result<bool> get_HasSourceUri() override { return hit_.source_uri.has_value(); }
  Result<std::string> get_SourceUri() override { return hit_.source_uri.value_or(""); }
  Result<bool> get_HasSelection() override { return hit_.selection.has_value(); }
  Result<std::string> get_SelectionText() override { return hit_.selection.value_or(""); }
  const ContextMenuHit& hit() const { return hit_; }

 private:
  ContextMenuHit hit_;
};

// How the menu was decided: handled by the host (with the command it chose, if any), or left to the layer's default
// menu of the items that remain.
struct ContextMenuDecision {
  bool handled = false;
  std::optional<std::int32_t> selected_command;  // -1 and ids not in the menu count as none
  std::shared_ptr<MenuItems> items;
  ContextMenuHit hit;
};

class ContextMenuArgs final : public ContextMenuRequestedEventArgs {
 public:
  using Decided = std::move_only_function<void(ContextMenuDecision)>;
  // `schedule` runs a closure later on the loop (a deferral's completion decides there, never inside Complete).
  ContextMenuArgs(ContextMenuHit hit, std::function<void(std::move_only_function<void()>)> schedule,
                  Decided decided);
  ~ContextMenuArgs() override;

  Result<std::shared_ptr<ContextMenuItemCollection>> get_MenuItems() override { return items_; }
  Result<std::shared_ptr<ContextMenuTarget>> get_ContextMenuTarget() override { return target_; }
  Result<POINT> get_Location() override { return target_->hit().location; }
  Result<std::int32_t> get_SelectedCommandId() override { return selected_; }
  Hr put_SelectedCommandId(std::int32_t command_id) override {
    selected_ = command_id;
    return S_OK;
  }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override;

  // After the handlers ran: decides now unless a deferral is out.
  void handlers_done();
  void decide();

 private:
  std::shared_ptr<MenuItems> items_;
  std::shared_ptr<MenuTarget> target_;
  std::function<void(std::move_only_function<void()>)> schedule_;
  Decided decided_;
  std::int32_t selected_ = -1;
  bool handled_ = false;
  bool deferred_ = false;
  bool done_ = false;
};

}  // namespace nomvel::platform::webview2
