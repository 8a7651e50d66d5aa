#include "nomvel/platform/host/page_context_menus.hpp"

#include <charconv>
#include <string>

namespace nomvel::platform::host {
namespace {

using webview2::ContextMenuItemKind;

class NativePageMenus final : public webview2::ContextMenuPresenter {
 public:
  explicit NativePageMenus(NativeUi& ui) : ui_(ui) {}
  bool show_context_menu(win32::HWND window, win32::POINT at, std::vector<webview2::PresentedMenuItem> items,
                         Chosen chosen) override {
    return ui_.popup_menu(window, at.x, at.y, native_menu_items(items),
                          [chosen = std::move(chosen)](std::optional<std::string> id) mutable {
                            std::optional<std::int32_t> command;
                            std::int32_t value = 0;
                            if (id) {
                              const auto [end, error] = std::from_chars(id->data(), id->data() + id->size(), value);
                              if (error == std::errc() && end == id->data() + id->size()) command = value;
                            }
                            chosen(command);
                          });
  }

 private:
  NativeUi& ui_;
};

class NativeSaveDialog final : public webview2::SaveDialog {
 public:
  explicit NativeSaveDialog(NativeUi& ui) : ui_(ui) {}
  void ask_save_path(std::string suggested_path, Answered answered) override {
    FileDialogRequest request;
    request.kind = FileDialogRequest::Kind::Save;
    request.title = "Save As";
    const auto slash = suggested_path.rfind('/');
    request.default_name = slash == std::string::npos ? suggested_path : suggested_path.substr(slash + 1);
    if (slash != std::string::npos) request.folder = suggested_path.substr(0, slash);
    ui_.choose_file(std::move(request), std::move(answered));
  }

 private:
  NativeUi& ui_;
};

class NativeOpenDialog final : public webview2::OpenDialog {
 public:
  explicit NativeOpenDialog(NativeUi& ui) : ui_(ui) {}
  void ask_open_paths(Kind kind, Answered answered) override {
    FileDialogRequest request;
    static_cast<void>(kind);  // the chooser takes one file at a time
    request.kind = FileDialogRequest::Kind::Open;
    request.title = "Open";
    ui_.choose_file(std::move(request), [answered = std::move(answered)](std::optional<std::string> path) mutable {
      answered(path ? std::vector<std::string>{std::move(*path)} : std::vector<std::string>{});
    });
  }

 private:
  NativeUi& ui_;
};

}  // namespace

std::vector<MenuItem> native_menu_items(const std::vector<webview2::PresentedMenuItem>& items) {
  std::vector<MenuItem> native;
  native.reserve(items.size());
  for (const auto& item : items) {
    MenuItem entry;
    if (item.kind == ContextMenuItemKind::SEPARATOR) {
      entry.separator = true;
      native.push_back(std::move(entry));
      continue;
    }
    entry.label = item.label;
    entry.enabled = item.enabled;
    if (item.kind == ContextMenuItemKind::SUBMENU) {
      entry.submenu = native_menu_items(item.children);
    } else {
      entry.id = std::to_string(item.command_id);
      if (item.kind == ContextMenuItemKind::CHECK_BOX || item.kind == ContextMenuItemKind::RADIO) {
        entry.checked = item.checked;
      }
    }
    native.push_back(std::move(entry));
  }
  return native;
}

std::shared_ptr<webview2::ContextMenuPresenter> page_context_menu_presenter(NativeUi& ui) {
  return std::make_shared<NativePageMenus>(ui);
}

std::shared_ptr<webview2::SaveDialog> page_save_dialog(NativeUi& ui) { return std::make_shared<NativeSaveDialog>(ui); }

std::shared_ptr<webview2::OpenDialog> page_open_dialog(NativeUi& ui) { return std::make_shared<NativeOpenDialog>(ui); }

}  // namespace nomvel::platform::host
