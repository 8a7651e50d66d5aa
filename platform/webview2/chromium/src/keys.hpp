#pragma once
// A view's keys and the settings of its input emulations: the browser's accelerator keys (off: the page alone gets
// them), the user's zoom keys and wheel, pinch and swipe (switched for the whole browser process at its start, so a
// view only records its wish), the draggable regions of a frameless window, and default context menus.

#include <functional>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class InputSettings final : public Settings3, public Settings5, public Settings6, public Settings9 {
 public:
  Result<bool> get_AreBrowserAcceleratorKeysEnabled() override { return browser_accelerator_keys; }
  // Off only where the layer holds the key grabs that keep them from the browser: elsewhere (views kept over their
  // containers) the keys stay the browser's, and the read-back says so.
  Hr put_AreBrowserAcceleratorKeysEnabled(bool enabled) override {
    browser_accelerator_keys = enabled || !keys_grabbed;
    return S_OK;
  }
  Result<bool> get_IsPinchZoomEnabled() override { return pinch_zoom; }
  Hr put_IsPinchZoomEnabled(bool enabled) override {
    pinch_zoom = enabled;
    return S_OK;
  }
  Result<bool> get_IsSwipeNavigationEnabled() override { return swipe_navigation; }
  Hr put_IsSwipeNavigationEnabled(bool enabled) override {
    swipe_navigation = enabled;
    return S_OK;
  }
  Result<bool> get_IsNonClientRegionSupportEnabled() override { return non_client_region; }
  Hr put_IsNonClientRegionSupportEnabled(bool enabled) override {
    non_client_region = enabled;
    if (set_non_client_region) set_non_client_region(enabled);
    return S_OK;
  }
  Result<bool> get_IsZoomControlEnabled() { return zoom_control; }
  Hr put_IsZoomControlEnabled(bool enabled) {
    zoom_control = enabled;
    return S_OK;
  }
  Result<bool> get_AreDefaultContextMenusEnabled() { return context_menus ? context_menus() : true; }
  Hr put_AreDefaultContextMenusEnabled(bool enabled) {
    if (set_context_menus) set_context_menus(enabled);
    return S_OK;
  }

  // WebView2's defaults.
  bool keys_grabbed = false;
  bool browser_accelerator_keys = true;
  bool zoom_control = true;
  bool pinch_zoom = true;
  bool swipe_navigation = true;
  bool non_client_region = false;
  std::function<bool()> context_menus;
  std::function<void(bool)> set_context_menus;
  std::function<void(bool)> set_non_client_region;
};

}  // namespace nomvel::platform::webview2::chromium

#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <vector>

#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

// Plain Escape, which the layer holds for the way out of a page's full screen.
inline constexpr KeyChord kEscapeKey{0x1B};

// What becomes of a grabbed key.
enum class KeyOutcome : std::uint8_t {
  swallowed,  // handled by the host or the layer
  replayed,   // the page (or the browser) gets it as if nothing had held it
  page_only,  // the page gets it, the browser does not act on it: a browser key while those are off, or a key of
              // the browser's own windows, which a web view does not have
};

// The X keysym of a Windows virtual key, 0 for one the layer does not grab.
unsigned long keysym_of_virtual_key(std::uint32_t virtual_key);

// The DevTools protocol's key event of a grabbed chord as the page is to see it, without the type: its key, code,
// virtual key and modifiers. Input the protocol dispatches is not acted on by the browser's own keys.
nlohmann::json page_key_event(KeyChord chord);
// The protocol's keyUp of a modifier key (`keysym` as X names it, `state` the modifiers held before its release), or
// none for any other key.
std::optional<nlohmann::json> released_modifier_event(unsigned long keysym, unsigned state);

// Grabs on the containers of a browser's views: each key of the host's table and each of the browser's accelerator
// keys (XGrabKey with a synchronous keyboard, so the key waits for the layer's answer), with and without Caps Lock
// and Num Lock. A grabbed key typed while one of our views has the focus goes to that view's decision.
class ViewKeys {
 public:
  using Decide = std::function<KeyOutcome(KeyChord chord, PhysicalKeyStatus status)>;
  // Gives the view's page a key's release that the grab took from it.
  using Lift = std::function<void(const nlohmann::json& key_up)>;
  explicit ViewKeys(win32::X11Display* display);
  ~ViewKeys();
  ViewKeys(const ViewKeys&) = delete;
  ViewKeys& operator=(const ViewKeys&) = delete;

  void add(unsigned long window, unsigned long container, Decide decide, Lift lift = {});
  void remove(unsigned long window);
  // The view's window now lies in `container`: its keys are grabbed there, and no longer where it was.
  void move(unsigned long window, unsigned long container);
  void set_host_keys(std::vector<KeyChord> keys);

 private:
  struct Grab {
    unsigned keycode;
    unsigned modifiers;
  };
  bool on_event(void* event);
  std::vector<std::pair<Grab, KeyChord>> grabs() const;
  void grab(unsigned long container, bool on);

  win32::X11Display* display_;
  std::uint64_t filter_ = 0;
  std::vector<KeyChord> host_keys_;
  struct View {
    Decide decide;
    Lift lift;
  };
  // A swallowed key and the view it was typed into.
  struct Held {
    unsigned keycode;
    unsigned long view;
  };
  std::map<unsigned long, View> views_;                  // by view window
  std::map<unsigned long, unsigned long> container_of_;  // view window → its container
  std::map<unsigned long, int> containers_;              // a container and how many views it holds
  std::map<unsigned long, Held> held_;                   // containers whose key is swallowed until its release
};

}  // namespace nomvel::platform::webview2::chromium
