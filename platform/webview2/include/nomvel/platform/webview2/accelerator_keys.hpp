#pragma once
// Keys typed into a view as both implementations of the layer raise them: a chord (a Windows virtual key with its
// modifiers), the browser's own accelerator keys (switched off with AreBrowserAcceleratorKeysEnabled), and the
// arguments of AcceleratorKeyPressed.

#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

struct KeyChord {
  std::uint32_t virtual_key = 0;
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  friend constexpr bool operator==(KeyChord, KeyChord) = default;
};

// The names a page reads (KeyboardEvent's key and code) for the keys without a character of their own and the
// punctuation of a US layout; letters, digits and function keys follow from the virtual key itself. The layer types
// keys into a page by these names, and the engine checks the keys an agent relays against them.
struct NamedPageKey {
  std::uint32_t virtual_key;
  std::string_view key;
  std::string_view code;
};
inline constexpr std::array<NamedPageKey, 26> kNamedPageKeys{{
    {0x08, "Backspace", "Backspace"}, {0x09, "Tab", "Tab"},           {0x0D, "Enter", "Enter"},
    {0x1B, "Escape", "Escape"},       {0x20, " ", "Space"},           {0x21, "PageUp", "PageUp"},
    {0x22, "PageDown", "PageDown"},   {0x23, "End", "End"},           {0x24, "Home", "Home"},
    {0x25, "ArrowLeft", "ArrowLeft"}, {0x26, "ArrowUp", "ArrowUp"},   {0x27, "ArrowRight", "ArrowRight"},
    {0x28, "ArrowDown", "ArrowDown"}, {0x2D, "Insert", "Insert"},     {0x2E, "Delete", "Delete"},
    {0xBA, ";", "Semicolon"},         {0xBB, "=", "Equal"},           {0xBC, ",", "Comma"},
    {0xBD, "-", "Minus"},             {0xBE, ".", "Period"},          {0xBF, "/", "Slash"},
    {0xC0, "`", "Backquote"},         {0xDB, "[", "BracketLeft"},     {0xDC, "\\", "Backslash"},
    {0xDD, "]", "BracketRight"},      {0xDE, "'", "Quote"},
}};

constexpr const NamedPageKey* named_page_key(std::uint32_t virtual_key) {
  for (const NamedPageKey& named : kNamedPageKeys) {
    if (named.virtual_key == virtual_key) return &named;
  }
  return nullptr;
}

constexpr const NamedPageKey* named_page_key(std::string_view key) {
  for (const NamedPageKey& named : kNamedPageKeys) {
    if (named.key == key) return &named;
  }
  return nullptr;
}

// The keys the browser's own window acts on: closing, opening and printing, finding, reloading, history, the
// developer tools, zoom, tab steps.
bool is_browser_accelerator(KeyChord chord);
// Those of them that act on the browser's windows and tabs rather than in the page (new, close, quit, reopen, its
// own pages and menus, full screen, tab steps): a web view has none of them.
bool is_browser_window_key(KeyChord chord);

// GetKeyState's "down" for Ctrl (0x11), Shift (0x10) and Alt (0x12) as they were when the key being raised was
// typed: both layers hold the chord while they raise AcceleratorKeyPressed on their thread, so a handler reads the
// modifiers as one on Windows would. Outside a raise no modifier is down; other keys are never down.
bool modifier_down(std::uint32_t virtual_key);

// Holds `chord` as the key being raised, on this thread, for its lifetime.
class RaisingKey {
 public:
  explicit RaisingKey(KeyChord chord);
  ~RaisingKey();
  RaisingKey(const RaisingKey&) = delete;
  RaisingKey& operator=(const RaisingKey&) = delete;

 private:
  const KeyChord* previous_;
  KeyChord chord_;
};

// A layer that sees a key before the page only where it holds a grab for it needs the host's shortcuts named once:
// from then on each of them, typed into any view of the browser, raises AcceleratorKeyPressed first.
class AcceleratorKeyHost {
 public:
  virtual ~AcceleratorKeyHost() = default;
  virtual Hr set_accelerator_keys(std::vector<KeyChord> keys) = 0;
};

// Replaces the shortcut table of every view of the controller's browser; E_NOINTERFACE for a controller of a layer
// that sees every key anyway.
inline Hr set_accelerator_keys(Controller& controller, std::vector<KeyChord> keys) {
  auto* host = dynamic_cast<AcceleratorKeyHost*>(&controller);
  if (host == nullptr) return E_NOINTERFACE;
  return host->set_accelerator_keys(std::move(keys));
}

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
