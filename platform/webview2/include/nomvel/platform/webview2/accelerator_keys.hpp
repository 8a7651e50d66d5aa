#pragma once
// Keys typed into a view as both implementations of the layer raise them: a chord (a Windows virtual key with its
// modifiers), the browser's own accelerator keys (switched off with AreBrowserAcceleratorKeysEnabled), and the
// arguments of AcceleratorKeyPressed.

#include <cstdint>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

struct KeyChord {
  std::uint32_t virtual_key = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  friend constexpr bool operator==(KeyChord, KeyChord) = default;
};

// The keys the browser's own window acts on: closing, opening and printing, finding, reloading, history, the
// developer tools, zoom, tab steps.
bool is_browser_accelerator(KeyChord chord);
// Those of them that act on the browser's windows and tabs rather than in the page (new, close, quit, reopen, its
// own pages and menus, full screen, tab steps): a web view has none of them.
bool is_browser_window_key(KeyChord chord);

// WM_KEYDOWN's lParam for a key event: repeat count, scan code, extended flag, Alt (context), previous state and
// transition bits.
std::int32_t key_event_lparam(const PhysicalKeyStatus& status);

class AcceleratorArgs final : public AcceleratorKeyPressedEventArgs {
 public:
  AcceleratorArgs(KeyEventKind kind, std::uint32_t virtual_key, PhysicalKeyStatus status)
      : kind_(kind), virtual_key_(virtual_key), status_(status) {}
  Result<KeyEventKind> get_KeyEventKind() override { return kind_; }
  Result<std::uint32_t> get_VirtualKey() override { return virtual_key_; }
  Result<std::int32_t> get_KeyEventLParam() override { return key_event_lparam(status_); }
  Result<PhysicalKeyStatus> get_PhysicalKeyStatus() override { return status_; }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  bool handled() const { return handled_; }

 private:
  KeyEventKind kind_;
  std::uint32_t virtual_key_;
  PhysicalKeyStatus status_;
  bool handled_ = false;
};

}  // namespace nomvel::platform::webview2
