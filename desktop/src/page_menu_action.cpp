#include "nomvel/desktop/page_menu_action.hpp"

#include <memory>
#include <string>
#include <utility>

#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/desktop/caller_admission.hpp"
#include "nomvel/desktop/operation_ledger.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

std::optional<PageMenuChoice> page_menu_choice(OwnPageMenuItem item, const PageMenuRequest& request) {
  const std::optional<std::string>* text = nullptr;
  switch (item) {
    case OwnPageMenuItem::OpenLinkInSplitView:
    case OwnPageMenuItem::OpenLinkInPrivateWindow:
      text = &request.link_url;
      break;
    case OwnPageMenuItem::SearchImage:
      text = &request.source_url;
      break;
    case OwnPageMenuItem::SearchForSelection:
      text = &request.selection;
      break;
    case OwnPageMenuItem::HideElements:
      return PageMenuChoice{item, {}};
  }
  if (text == nullptr || !*text) return std::nullopt;
  return PageMenuChoice{item, **text};
}

std::optional<std::string> image_search_address(std::string_view endpoint, std::string_view image) {
  const auto base = url::parse(endpoint);
  if (!base || base->query()) return std::nullopt;
  // The endpoint has no query of its own: the image's address is its one pair.
  const auto address = url::parse(std::string(base->href()) + "?url=" + url::form_urlencode(image));
  if (!address) return std::nullopt;
  return std::string(address->href());
}

app::ShellMessage open_link_from_page_message(core::ids::ItemId source, std::string link, bool private_window) {
  app::ShellMessage message = app::item_text_command_message(app::shell_kind::kOpenLinkFromTab, source, std::move(link));
  message.set_byte(app::kCommandFlagAt, private_window ? 1 : 0);
  return message;
}

app::ShellMessage open_in_new_tab_message(std::string text) {
  return app::text_command_message(app::parked_kind::kOpenUrl, std::move(text), true);
}

void run_page_menu_action(PageMenuActionHost& host, core::ids::ItemId source, platform::win32::HWND window,
                          const PageMenuChoice& choice) {
  std::optional<std::string> label;
  for (PrivilegedViewWindow& view : host.privileged_view_windows()) {
    if (view.handle && *view.handle == window) {
      label = std::move(view.label);
      break;
    }
  }
  if (!label) return;
  const auto browser_window = host.browser_window_for_label(*label);
  const app::ShellActorHandle* shell = host.app_services_shell();
  if (!browser_window || shell == nullptr) return;
  const auto submit = [&](app::ShellMessage message) {
    static_cast<void>(submit_shell_operation(host.operation_ledger(), shell->window_scoped(*browser_window),
                                             std::move(message)));
  };
  switch (choice.kind) {
    case OwnPageMenuItem::OpenLinkInSplitView:
    case OwnPageMenuItem::OpenLinkInPrivateWindow:
      submit(open_link_from_page_message(source, choice.text,
                                         choice.kind == OwnPageMenuItem::OpenLinkInPrivateWindow));
      return;
    case OwnPageMenuItem::SearchImage:
      if (auto address = image_search_address(kImageSearchEndpoint, choice.text)) {
        submit(open_in_new_tab_message(std::move(*address)));
      }
      return;
    case OwnPageMenuItem::SearchForSelection:
      submit(open_in_new_tab_message(choice.text));
      return;
    case OwnPageMenuItem::HideElements:
      static_cast<void>(host.project_ui_command(*label, "protection.hide"));
      return;
  }
}

namespace {

class ProgramPageMenuActions final : public PageMenuActionHost {
 public:
  ProgramPageMenuActions(platform::host::Application& app, const platform::host::HostWindows* windows)
      : app_(app), windows_(windows) {}

  std::vector<PrivilegedViewWindow> privileged_view_windows() override {
    std::vector<PrivilegedViewWindow> views;
    if (windows_ == nullptr) return views;
    for (std::string& label : windows_->labels()) {
      const auto window = windows_->window(label);
      views.push_back({std::move(label), window ? std::optional(window->handle()) : std::nullopt});
    }
    return views;
  }
  std::optional<std::uint64_t> browser_window_for_label(std::string_view label) override {
    const auto policy = app_.state().try_state<PrivilegedViewPolicy>();
    return desktop::browser_window_for_label(policy ? policy->windows.get() : nullptr, label);
  }
  const app::ShellActorHandle* app_services_shell() override {
    services_ = app_.state().try_state<AppServices>();
    return services_ ? &services_->shell : nullptr;
  }
  PendingOperationLedger* operation_ledger() override {
    ledger_ = app_.state().try_state<PendingOperationLedger>();
    return ledger_.get();
  }
  bool project_ui_command(std::string_view label, std::string_view command) override {
    const auto window = browser_window_for_label(label);
    return window && dispatch_menu_event_for(app_, *window, command).accepted;
  }

 private:
  platform::host::Application& app_;
  const platform::host::HostWindows* windows_;
  // Held while one item runs, so that the shell and the ledger handed out stay alive for it.
  std::shared_ptr<AppServices> services_;
  std::shared_ptr<PendingOperationLedger> ledger_;
};

}  // namespace

OwnPageMenuChoice program_page_menu_actions(platform::host::Application& app,
                                            std::function<const platform::host::HostWindows*()> windows) {
  return [&app, windows = std::move(windows)](core::ids::ItemId source, platform::win32::HWND window,
                                              OwnPageMenuItem item, const PageMenuRequest& request) {
    const auto choice = page_menu_choice(item, request);
    if (!choice) return;
    ProgramPageMenuActions host(app, windows ? windows() : nullptr);
    run_page_menu_action(host, source, window, *choice);
  };
}

}  // namespace nomvel::desktop
