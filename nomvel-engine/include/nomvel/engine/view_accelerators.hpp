#pragma once
// The keyboard shortcuts of the content views: the host's shortcut policy (the person's bindings as the keymap
// hands them over, replaced whole) and the key handler every content view registers, which turns a bound key into
// the page's command for its window.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

struct ViewEventTarget;

inline constexpr std::string_view kAcceleratorRegistrationPrefix = "engine: required accelerator registration failed: ";

// The shortcut policy the keymap hands the engine: one entry per bound key.
struct ShortcutPolicyEntries {
  std::vector<core::KeymapKeyEntry> entries;
};

// The key a running extension's manifest binds to its toolbar action, in the profile it runs in.
struct ExtensionActionShortcut {
  ViewKey profile;
  ViewKey extension;
  std::uint64_t generation = 0;  // of the extension's registration
  std::uint16_t virtual_key = 0;
  bool control = false;
  bool shift = false;
  bool alt = false;
  friend bool operator==(const ExtensionActionShortcut&, const ExtensionActionShortcut&) = default;
};

// The record of the shortcut's report (engine event 16, the tab as the report's item): which extension's action the
// person's key asked for. The shell judges it against the actions it showed for that tab.
struct ActionShortcutPress {
  ViewKey extension;
  std::uint64_t generation = 0;
  friend bool operator==(const ActionShortcutPress&, const ActionShortcutPress&) = default;
};

// The host's shortcut policy: read by every view's key handler under the shared lock, replaced under the write
// lock. Each replacement also names the keys to the views' browsers, whose layer may see only keys it was told of.
class ShortcutPolicy {
 public:
  void replace(std::vector<core::KeymapKeyEntry> entries);
  // The command bound to the key with exactly these modifiers, with the zoom keys' fall-backs.
  std::optional<std::string> command_for(std::uint16_t virtual_key, bool control, bool shift, bool alt) const;
  std::vector<core::KeymapKeyEntry> entries() const;
  // A running extension's action key; replaces the extension's earlier one. The person's own bindings win over it.
  void set_extension_shortcut(const ExtensionActionShortcut& shortcut);
  // The extension's key goes with its registration; without an extension, every one of the profile's.
  void forget_extension_shortcuts(const ViewKey& profile, std::optional<ViewKey> extension);
  std::optional<ExtensionActionShortcut> extension_shortcut_for(const ViewKey& profile, std::uint16_t virtual_key,
                                                                bool control, bool shift, bool alt) const;
  // Called with every controller whose browser must learn the keys; kept for later replacements.
  void watch_controller(std::weak_ptr<platform::webview2::Controller> controller);

 private:
  void name_keys_locked() const;
  mutable std::shared_mutex mutex_;
  std::vector<core::KeymapKeyEntry> entries_;
  std::vector<ExtensionActionShortcut> extension_shortcuts_;
  mutable std::vector<std::weak_ptr<platform::webview2::Controller>> controllers_;
};

// What a view's key handler reaches: the policy, the view's event target and a way to leave page fullscreen.
struct ViewKeyHandlerState {
  std::shared_ptr<const ShortcutPolicy> policy;
  std::shared_ptr<ViewEventTarget> target;
  ViewKey view;
  ViewKey profile;
  // True when the page was in fullscreen and was asked to leave it.
  std::function<bool()> leave_fullscreen;
};

// Registers the view's AcceleratorKeyPressed handler; its token, or the failing call's code.
platform::webview2::Result<platform::webview2::EventToken> register_view_accelerator_handler(
    platform::webview2::Controller& controller, std::shared_ptr<ViewKeyHandlerState> state);

// The handler: key-down and system-key-down only; Escape alone first takes the page out of fullscreen (the page
// still gets the key); a bound key is marked handled and its command goes to the shell as the page's command for
// its window (engine event 70: the view and the command id); a key one of the profile's extensions binds to its
// action is marked handled and goes to the shell as that action's shortcut (engine event 16).
// A key nothing is bound to goes on to the system-menu key bridge, whose answer is the handler's.
platform::webview2::Hr on_view_accelerator_key(const ViewKeyHandlerState& state, platform::webview2::Controller& sender,
                                               platform::webview2::AcceleratorKeyPressedEventArgs& args);

// A web view takes the keys with which a window opens its menus. The bridge gives them back to the window hosting
// the view: Alt+Space (nothing else held) opens its system menu, plain F10 reaches its menu bar. Both are marked
// handled, so the page never sees them; an auto-repeat of either posts nothing. Every other key reaches the page.
inline constexpr std::uint32_t kSystemMenuKey = 0x20;
inline constexpr std::uint32_t kMenuBarKey = 0x79;  // F10

// Registers the bridge as the controller's AcceleratorKeyPressed handler: its token, or the failing call's code.
platform::webview2::Result<platform::webview2::EventToken> install_key_bridge(
    platform::webview2::Controller& controller);

// The bridge itself. Alt+Space posts WM_SYSCOMMAND (SC_KEYMENU, the space character) to the controller's parent
// window, F10 posts WM_SYSKEYDOWN for F10 with the event's own key parameter; a failing call answers its code.
platform::webview2::Hr on_accelerator_key(platform::webview2::Controller& sender,
                                          platform::webview2::AcceleratorKeyPressedEventArgs& args);

}  // namespace nomvel::engine
