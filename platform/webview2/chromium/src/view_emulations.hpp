#pragma once
// What the layer adds to a view that the browser lacks: find, zoom, full screen, sound, icon, context menu and the
// input settings, each in its own file, made together when the view is ready and closed with it.

#include <memory>
#include <string>
#include <string_view>

#include "audio.hpp"
#include "context_menus.hpp"
#include "drag_regions.hpp"
#include "favicons.hpp"
#include "find.hpp"
#include "full_screen.hpp"
#include "keys.hpp"
#include "layer_messages.hpp"
#include "zoom.hpp"

namespace nomvel::platform::webview2::chromium {

struct ViewEmulations {
  // `frame_id` is the view's main frame (its target's id); `bounds` the view's rectangle in its container.
  ViewEmulations(UiLoop& loop, cdp::Connection& connection, const std::string& session, const std::string& frame_id,
                 LayerWorld& world, win32::X11Display* display, unsigned long window, RECT size,
                 std::function<RECT()> bounds);
  // The world scripts, installed in the view before its first document.
  static std::string world_scripts(std::string_view binding);
  void set_senders(WebView* view, Controller* controller);
  void on_event(std::string_view method, std::string_view params);
  void close();
  // A grabbed key typed into the view: AcceleratorKeyPressed first, then the layer's zoom and save keys and the
  // browser's accelerator keys while those are off.
  KeyOutcome key(KeyChord chord, PhysicalKeyStatus status);
  // The wheel turned with Ctrl held over the view: its zoom, when zoom control is on.
  void wheel(int direction);

  LayerMessages messages;
  std::shared_ptr<ViewFind> find;
  std::shared_ptr<ViewZoom> zoom;
  std::unique_ptr<ViewFullScreen> full_screen;
  std::shared_ptr<ViewAudio> audio;
  std::shared_ptr<ViewFavicon> favicon;
  std::shared_ptr<ViewContextMenus> context_menus;
  std::shared_ptr<ViewDragRegions> drag_regions;
  std::shared_ptr<InputSettings> input;
  HandlerList<Controller, AcceleratorKeyPressedEventArgs> accelerator_keys;
  Controller* controller = nullptr;
  // What the save key (Ctrl+S) does while the browser's keys are on: the layer's Save As.
  std::function<void()> save_page;
  // Leaves the page's full screen, as the page's own exitFullscreen() does.
  std::function<void()> exit_full_screen;
};

// The zoom a key chord asks for: 1 in, -1 out, 0 back to 100%; none for another chord.
std::optional<int> zoom_key(KeyChord chord);

}  // namespace nomvel::platform::webview2::chromium
