#include "nomvel/platform/webview2/context_menu.hpp"

#include <algorithm>
#include <array>

namespace nomvel::platform::webview2 {
namespace {

using enum ContextMenuItemKind;

// The layer's commands, each with a fixed id.
constexpr std::array kCommands = {
    ContextMenuCommand{"back", "Back", 33000},
    ContextMenuCommand{"forward", "Forward", 33001},
    ContextMenuCommand{"reload", "Reload", 33002},
    ContextMenuCommand{"print", "Print...", 35003},
    ContextMenuCommand{"undo", "Undo", 50150},
    ContextMenuCommand{"redo", "Redo", 50151},
    ContextMenuCommand{"cut", "Cut", 50152},
    ContextMenuCommand{"copy", "Copy", 50153},
    ContextMenuCommand{"paste", "Paste", 50154},
    ContextMenuCommand{"pasteAndMatchStyle", "Paste as plain text", 50155},
    ContextMenuCommand{"selectAll", "Select all", 50157},
    ContextMenuCommand{"openLinkInNewTab", "Open link in new tab", 50100},
    ContextMenuCommand{"openLinkInNewWindow", "Open link in new window", 50101},
    ContextMenuCommand{"saveLinkAs", "Save link as...", 50103},
    ContextMenuCommand{"copyLinkLocation", "Copy link address", 50104},
    ContextMenuCommand{"saveImageAs", "Save image as...", 50120},
    ContextMenuCommand{"copyImageLocation", "Copy image address", 50121},
    ContextMenuCommand{"copyImage", "Copy image", 50122},
    ContextMenuCommand{"loop", "Loop", 50130, CHECK_BOX},
    ContextMenuCommand{"showAllControls", "Show controls", 50131, CHECK_BOX},
    ContextMenuCommand{"saveMediaAs", "Save as...", 50132},
    ContextMenuCommand{"pictureInPicture", "Picture in picture", 50133, CHECK_BOX},
    ContextMenuCommand{"inspectElement", "Inspect", 50162},
    ContextMenuCommand{"separator", "", 0, SEPARATOR},
};

class Deferred final : public Deferral {
 public:
  explicit Deferred(std::shared_ptr<ContextMenuArgs> args) : args_(std::move(args)) {}
  ~Deferred() override {
    // Dropped uncompleted: the menu is decided as it stands, never left waiting.
    if (args_) args_->decide();
  }
  Hr Complete() override {
    if (!args_) return E_UNEXPECTED;
    auto args = std::move(args_);
    args->decide();
    return S_OK;
  }

 private:
  std::shared_ptr<ContextMenuArgs> args_;
};

void add(MenuItems& menu, std::string_view name) {
  const ContextMenuCommand* command = context_menu_command(name);
  if (command == nullptr) return;
  (void)menu.InsertValueAtIndex(*menu.get_Count(), std::make_shared<MenuItem>(*command));
}

void separate(MenuItems& menu) {
  const auto& items = menu.items();
  if (items.empty() || items.back()->get_Kind() == Result<ContextMenuItemKind>(SEPARATOR)) return;
  add(menu, "separator");
}

}  // namespace

const ContextMenuCommand* context_menu_command(std::string_view name) {
  const auto found = std::ranges::find(kCommands, name, &ContextMenuCommand::name);
  return found == kCommands.end() ? nullptr : &*found;
}

const ContextMenuCommand* context_menu_command(std::int32_t command_id) {
  if (command_id <= 0) return nullptr;
  const auto found = std::ranges::find(kCommands, command_id, &ContextMenuCommand::command_id);
  return found == kCommands.end() ? nullptr : &*found;
}

Result<std::shared_ptr<ContextMenuItemCollection>> MenuItem::get_Children() {
  return std::shared_ptr<ContextMenuItemCollection>(std::make_shared<MenuItems>());
}

Result<std::shared_ptr<ContextMenuItem>> MenuItems::GetValueAtIndex(std::uint32_t index) {
  if (index >= items_.size()) return std::unexpected(E_INVALIDARG);
  return items_[index];
}

Hr MenuItems::RemoveValueAtIndex(std::uint32_t index) {
  if (index >= items_.size()) return E_INVALIDARG;
  items_.erase(items_.begin() + index);
  return S_OK;
}

Hr MenuItems::InsertValueAtIndex(std::uint32_t index, std::shared_ptr<ContextMenuItem> item) {
  if (!item || index > items_.size() || items_.size() >= kMaxContextMenuItems) return E_INVALIDARG;
  items_.insert(items_.begin() + index, std::move(item));
  return S_OK;
}

std::shared_ptr<MenuItems> default_context_menu(const ContextMenuHit& hit) {
  auto menu = std::make_shared<MenuItems>();
  if (hit.link_uri) {
    for (const auto* name : {"openLinkInNewTab", "openLinkInNewWindow", "saveLinkAs", "copyLinkLocation"}) add(*menu, name);
  }
  if (hit.kind == ContextMenuTargetKind::IMAGE) {
    separate(*menu);
    for (const auto* name : {"saveImageAs", "copyImage", "copyImageLocation"}) add(*menu, name);
  }
  if (hit.kind == ContextMenuTargetKind::AUDIO || hit.kind == ContextMenuTargetKind::VIDEO) {
    separate(*menu);
    add(*menu, "loop");
    add(*menu, "showAllControls");
    if (hit.kind == ContextMenuTargetKind::VIDEO) add(*menu, "pictureInPicture");
    add(*menu, "saveMediaAs");
  }
  if (hit.is_editable) {
    separate(*menu);
    for (const auto* name : {"undo", "redo", "separator", "cut", "copy", "paste", "pasteAndMatchStyle", "selectAll"}) {
      add(*menu, name);
    }
  } else if (hit.selection) {
    separate(*menu);
    add(*menu, "copy");
  }
  if (menu->items().empty()) {
    if (hit.can_go_back) add(*menu, "back");
    if (hit.can_go_forward) add(*menu, "forward");
    add(*menu, "reload");
    add(*menu, "print");
  }
  if (hit.inspectable) {
    separate(*menu);
    add(*menu, "inspectElement");
  }
  return menu;
}

ContextMenuArgs::ContextMenuArgs(ContextMenuHit hit, std::function<void(std::move_only_function<void()>)> schedule,
                                 Decided decided)
    : items_(default_context_menu(hit)),
      target_(std::make_shared<MenuTarget>(std::move(hit))),
      schedule_(std::move(schedule)),
      decided_(std::move(decided)) {}

ContextMenuArgs::~ContextMenuArgs() = default;

Result<std::shared_ptr<Deferral>> ContextMenuArgs::GetDeferral() {
  if (deferred_ || done_) return std::unexpected(E_UNEXPECTED);
  deferred_ = true;
  return std::shared_ptr<Deferral>(std::make_shared<Deferred>(std::static_pointer_cast<ContextMenuArgs>(shared_from_this())));
}

void ContextMenuArgs::handlers_done() {
  if (!deferred_) decide();
}

void ContextMenuArgs::decide() {
  if (done_) return;
  done_ = true;
  ContextMenuDecision decision;
  decision.handled = handled_;
  decision.items = items_;
  decision.hit = target_->hit();
  // Only a command still in the menu runs.
  if (std::ranges::any_of(items_->items(), [&](const auto& item) { return item->get_CommandId() == selected_; }) &&
      context_menu_command(selected_) != nullptr) {
    decision.selected_command = selected_;
  }
  schedule_([decided = std::move(decided_), decision = std::move(decision)]() mutable { decided(std::move(decision)); });
}

}  // namespace nomvel::platform::webview2
