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
      drag_regions(std::make_shared<ViewDragRegions>(world, messages)),
      input(std::make_shared<InputSettings>()) {
  std::weak_ptr<ViewContextMenus> menus = context_menus;
  input->context_menus = [menus] {
    auto live = menus.lock();
    return !live || live->enabled();
  };
  input->set_context_menus = [menus](bool enabled) {
    if (auto live = menus.lock()) live->set_enabled(enabled);
  };
  input->set_non_client_region = [regions = std::weak_ptr<ViewDragRegions>(drag_regions)](bool enabled) {
    if (auto live = regions.lock()) live->set_enabled(enabled);
  };
}

std::string ViewEmulations::world_scripts(std::string_view binding) {
  // The context menu's listener first of all, so that it is the window's first.
  return ViewContextMenus::world_script(binding) + "\n" + ViewFind::world_script(binding) + "\n" +
         ViewFullScreen::world_script(binding) + "\n" + ViewAudio::world_script(binding) + "\n" +
         ViewFavicon::world_script(binding) + "\n" + ViewDragRegions::world_script(binding);
}

void ViewEmulations::set_senders(WebView* view, Controller* controller) {
  this->controller = controller;
  zoom->set_sender(controller);
  full_screen->set_sender(view);
  audio->set_sender(view);
  favicon->set_sender(view);
  context_menus->set_sender(view);
}

void ViewEmulations::on_event(std::string_view method, std::string_view params) { audio->on_event(method, params); }

std::optional<int> zoom_key(KeyChord chord) {
  if (!chord.ctrl || chord.alt) return std::nullopt;
  constexpr std::uint32_t kPlus = 0xBB, kMinus = 0xBD, kAdd = 0x6B, kSubtract = 0x6D, kZero = 0x30, kPadZero = 0x60;
  if (chord.virtual_key == kPlus || (!chord.shift && chord.virtual_key == kAdd)) return 1;
  if (chord.shift) return std::nullopt;
  if (chord.virtual_key == kMinus || chord.virtual_key == kSubtract) return -1;
  if (chord.virtual_key == kZero || chord.virtual_key == kPadZero) return 0;
  return std::nullopt;
}

KeyOutcome ViewEmulations::key(KeyChord chord, PhysicalKeyStatus status) {
  // Escape leaves a page's full screen, as in any browser, and the page does not see it. The browser's own way out
  // waits for a window manager its adopted window no longer has, so the key never reaches it; any other Escape is
  // the page's as it was.
  if (chord == kEscapeKey) {
    if (!full_screen->contains() || !exit_full_screen) return KeyOutcome::replayed;
    exit_full_screen();
    return KeyOutcome::swallowed;
  }
  AcceleratorArgs args(chord.alt ? KeyEventKind::SYSTEM_KEY_DOWN : KeyEventKind::KEY_DOWN, chord.virtual_key, status);
  if (controller != nullptr) {
    const RaisingKey raising(chord);
    accelerator_keys.raise(*controller, args);
  }
  if (args.handled()) return KeyOutcome::swallowed;
  // The browser's own zoom would add to the layer's: its keys never reach the browser. With zoom control off, or
  // the browser's keys (which take the zoom keys with them), they are the page's.
  if (const auto direction = zoom_key(chord)) {
    if (!input->zoom_control || !input->browser_accelerator_keys) return KeyOutcome::page_only;
    (void)zoom->put(zoom_step(zoom->factor(), *direction));
    return KeyOutcome::swallowed;
  }
  // The engine's own window would open or close windows and tabs of its own over the view: a web view has no such
  // keys, so whatever the setting they are the page's alone once the host passed them by, as the browser's other
  // keys are while those are off.
  if (is_browser_window_key(chord)) return KeyOutcome::page_only;
  if (is_browser_accelerator(chord) && !input->browser_accelerator_keys) return KeyOutcome::page_only;
  // The browser's own save dialog is never shown: the key stops here.
  if (chord == KeyChord{'S', true, false, false}) {
    if (save_page) save_page();
    return KeyOutcome::swallowed;
  }
  return KeyOutcome::replayed;
}

void ViewEmulations::wheel(int direction) {
  if (input->zoom_control) (void)zoom->put(zoom_step(zoom->factor(), direction));
}

void ViewEmulations::close() {
  set_senders(nullptr, nullptr);
  find->close();
  full_screen->close();
  audio->close();
  favicon->close();
  context_menus->close();
  drag_regions->close();
}

}  // namespace nomvel::platform::webview2::chromium
