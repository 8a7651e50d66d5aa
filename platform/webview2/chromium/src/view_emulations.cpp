#include "view_emulations.hpp"

namespace nomvel::platform::webview2::chromium {

ViewEmulations::ViewEmulations(UiLoop& loop, cdp::Connection& connection, const std::string& session,
                               const std::string& frame_id, LayerWorld& world, win32::X11Display* display,
                               unsigned long window, RECT size, std::function<RECT()> bounds)
    : messages(world),
      find(std::make_shared<ViewFind>(world, messages)),
      zoom(std::make_shared<ViewZoom>(loop, connection, session, size.width(), size.height())),
      full_screen(std::make_unique<ViewFullScreen>(messages, display, window, std::move(bounds))),
      audio(std::make_shared<ViewAudio>(loop, connection, session, world, messages)),
      favicon(std::make_shared<ViewFavicon>(loop, connection, session, frame_id, messages)),
      context_menus(std::make_shared<ViewContextMenus>(loop, connection, session, world, messages)),
      input(std::make_shared<InputSettings>()) {
  std::weak_ptr<ViewContextMenus> menus = context_menus;
  input->context_menus = [menus] {
    auto live = menus.lock();
    return !live || live->enabled();
  };
  input->set_context_menus = [menus](bool enabled) {
    if (auto live = menus.lock()) live->set_enabled(enabled);
  };
}

std::string ViewEmulations::world_scripts(std::string_view binding) {
  // The context menu's listener first of all, so that it is the window's first.
  return ViewContextMenus::world_script(binding) + "\n" + ViewFind::world_script(binding) + "\n" +
         ViewFullScreen::world_script(binding) + "\n" + ViewAudio::world_script(binding) + "\n" +
         ViewFavicon::world_script(binding);
}

void ViewEmulations::set_senders(WebView* view, Controller* controller) {
  zoom->set_sender(controller);
  full_screen->set_sender(view);
  audio->set_sender(view);
  favicon->set_sender(view);
  context_menus->set_sender(view);
}

void ViewEmulations::on_event(std::string_view method, std::string_view params) { audio->on_event(method, params); }

void ViewEmulations::close() {
  set_senders(nullptr, nullptr);
  find->close();
  full_screen->close();
  audio->close();
  favicon->close();
  context_menus->close();
}

}  // namespace nomvel::platform::webview2::chromium
