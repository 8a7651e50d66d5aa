/*
 * Handles key presses that reach the browser control instead of the host window. ShortcutPolicy
 * holds the keymap and the extensions' shortcuts behind one mutex and, on a change, hands the full
 * list of wanted chords to the watched controllers still alive. A view's handler tries leaving
 * fullscreen, then a keymap command, then an extension shortcut, and emits an event for the latter
 * two. What it does not take falls to the key bridge, which posts the two menu chords to the
 * parent window.
 */
#include "nomvel/engine/view_accelerators.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/webview_host/host_windows.hpp"

namespace nomvel::engine {

namespace view_accelerators {

namespace wv = platform::webview2;

constexpr std::uint32_t kShiftKey = 0x10, kControlKey = 0x11, kAltKey = 0x12, kEscapeKey = 0x1B;
// The key parameter's previous-state bit: set on every auto-repeat of a held key.
constexpr std::uint32_t kPreviousKeyStateBit = 1u << 30;
// The bridge's keys, named to the layers that see a key first only when told of it.
constexpr wv::KeyChord kSystemMenuChord{kSystemMenuKey, false, false, true};
constexpr wv::KeyChord kMenuBarChord{kMenuBarKey, false, false, false};

wv::Hr last_error_hr() { return wv::HRESULT_FROM_WIN32(platform::win32::GetLastError()); }

}  // namespace view_accelerators

// The keymap is exchanged and the chords are named again under one lock, so no key press is looked
// up in a half-updated table.
void ShortcutPolicy::replace(std::vector<core::KeymapKeyEntry> entries) {
  const std::unique_lock lock(mutex_);
  entries_ = std::move(entries);
  name_keys_locked();
}

std::optional<std::string> ShortcutPolicy::command_for(std::uint16_t virtual_key, bool control, bool shift,
                                                       bool alt) const {
  const std::shared_lock lock(mutex_);
  // The entry points into entries_, which a replace can free; the command is copied into the
  // result while the shared lock is still held.
  const core::KeymapKeyEntry* entry = core::lookup_zoom_key(entries_, virtual_key, control, shift, alt);
  if (entry == nullptr) return std::nullopt;
  return entry->command;
}

std::vector<core::KeymapKeyEntry> ShortcutPolicy::entries() const {
  const std::shared_lock lock(mutex_);
  return entries_;
}

// An extension has at most one shortcut per profile: setting Ctrl+Y after Ctrl+U leaves only
// Ctrl+Y. The new one goes to the end of the list, where it loses to an earlier one with the same
// chord.
void ShortcutPolicy::set_extension_shortcut(const ExtensionActionShortcut& shortcut) {
  const std::unique_lock lock(mutex_);
  std::erase_if(extension_shortcuts_, [&](const ExtensionActionShortcut& held) {
    return held.profile == shortcut.profile && held.extension == shortcut.extension;
  });
  extension_shortcuts_.push_back(shortcut);
  name_keys_locked();
}

void ShortcutPolicy::forget_extension_shortcuts(const ViewKey& profile, std::optional<ViewKey> extension) {
  const std::unique_lock lock(mutex_);
  const auto removed = std::erase_if(extension_shortcuts_, [&](const ExtensionActionShortcut& held) {
    return held.profile == profile && (!extension || held.extension == *extension);
  });
  // Naming the keys visits each live controller, so it is skipped when nothing was removed.
  if (removed != 0) name_keys_locked();
}

std::optional<ExtensionActionShortcut> ShortcutPolicy::extension_shortcut_for(const ViewKey& profile,
                                                                              std::uint16_t virtual_key, bool control,
                                                                              bool shift, bool alt) const {
  const std::shared_lock lock(mutex_);
  // The first match wins and modifiers have to match exactly: Ctrl+Shift+Y does not find a
  // shortcut held as Ctrl+Y.
  for (const auto& held : extension_shortcuts_) {
    if (held.profile == profile && held.virtual_key == virtual_key && held.control == control &&
        held.shift == shift && held.alt == alt) {
      return held;
    }
  }
  return std::nullopt;
}

// The controller is held weakly and drops out once destroyed; it gets the present chords at once
// rather than on the next change.
void ShortcutPolicy::watch_controller(std::weak_ptr<platform::webview2::Controller> controller) {
  const std::unique_lock lock(mutex_);
  controllers_.push_back(std::move(controller));
  name_keys_locked();
}

// The caller must hold the mutex exclusively, as expired controllers are erased here in spite of
// the const. Keeping it through the calls also stops two changes from handing over their lists in
// the wrong order.
void ShortcutPolicy::name_keys_locked() const {
  std::vector<platform::webview2::KeyChord> keys;
  // The two extra places are for the bridge's chords: 5 keymap entries and 3 shortcuts make 10.
  keys.reserve(entries_.size() + extension_shortcuts_.size() + 2);
  keys.push_back(view_accelerators::kSystemMenuChord);
  keys.push_back(view_accelerators::kMenuBarChord);
  for (const auto& entry : entries_) keys.push_back({entry.virtual_key, entry.control, entry.shift, entry.alt});
  for (const auto& held : extension_shortcuts_) keys.push_back({held.virtual_key, held.control, held.shift, held.alt});
  std::erase_if(controllers_, [](const auto& weak) { return weak.expired(); });
  // One controller per browser is enough, but naming them all costs little and survives any of them closing.
  for (const auto& weak : controllers_) {
    if (const auto controller = weak.lock()) static_cast<void>(platform::webview2::set_accelerator_keys(*controller, keys));
  }
}

platform::webview2::Result<platform::webview2::EventToken> register_view_accelerator_handler(
    platform::webview2::Controller& controller, std::shared_ptr<ViewKeyHandlerState> state) {
  return controller.add_AcceleratorKeyPressed(
      [state = std::move(state)](platform::webview2::Controller& sender,
                                 platform::webview2::AcceleratorKeyPressedEventArgs& args) {
        return on_view_accelerator_key(*state, sender, args);
      });
}

platform::webview2::Hr on_view_accelerator_key(const ViewKeyHandlerState& state, platform::webview2::Controller& sender,
                                               platform::webview2::AcceleratorKeyPressedEventArgs& args) {
  using namespace view_accelerators;
  const auto kind = args.get_KeyEventKind();
  if (!kind) return wv::S_OK;
  if (*kind != wv::KeyEventKind::KEY_DOWN && *kind != wv::KeyEventKind::SYSTEM_KEY_DOWN) return wv::S_OK;
  const auto key = args.get_VirtualKey();
  if (!key) return wv::S_OK;
  const bool control = wv::modifier_down(kControlKey);
  const bool shift = wv::modifier_down(kShiftKey);
  const bool alt = wv::modifier_down(kAltKey);
  // The callback is reached only for Escape pressed without modifiers; when it returns false, the
  // key goes on to the lookups below.
  if (*key == kEscapeKey && !control && !shift && !alt && state.leave_fullscreen && state.leave_fullscreen()) {
    return wv::S_OK;
  }
  if (!state.policy) return on_accelerator_key(sender, args);
  const auto command = state.policy->command_for(static_cast<std::uint16_t>(*key), control, shift, alt);
  // The keymap is asked first, so an extension holding the same chord does not get it.
  if (!command) {
    const auto action =
        state.policy->extension_shortcut_for(state.profile, static_cast<std::uint16_t>(*key), control, shift, alt);
    if (!action) return on_accelerator_key(sender, args);
    static_cast<void>(args.put_Handled(true));
    if (state.target) {
      ProfileReport report;
      report.profile = core::ids::ProfileId(core::Ulid{state.profile.high, state.profile.low});
      report.item = core::ids::ItemId(core::Ulid{state.view.high, state.view.low});
      report.record = EngineRecord::of(ActionShortcutPress{action->extension, action->generation});
      emit_view_event(*state.target, EngineEvent::of<EngineEventKind::ActionShortcutSettled>(std::move(report)));
    }
    return wv::S_OK;
  }
  static_cast<void>(args.put_Handled(true));
  if (state.target) {
    ViewReport report = view_report_for(state.view);
    report.text = *command;
    emit_view_event(*state.target, EngineEvent::of<EngineEventKind::PageWindowCommand>(std::move(report)));
  }
  return wv::S_OK;
}

platform::webview2::Result<platform::webview2::EventToken> install_key_bridge(
    platform::webview2::Controller& controller) {
  return controller.add_AcceleratorKeyPressed(
      [](platform::webview2::Controller& sender, platform::webview2::AcceleratorKeyPressedEventArgs& args) {
        return on_accelerator_key(sender, args);
      });
}

platform::webview2::Hr on_accelerator_key(platform::webview2::Controller& sender,
                                          platform::webview2::AcceleratorKeyPressedEventArgs& args) {
  using namespace view_accelerators;
  namespace w32 = platform::win32;
  const auto kind = args.get_KeyEventKind();
  if (!kind) return kind.error();
  if (*kind != wv::KeyEventKind::KEY_DOWN && *kind != wv::KeyEventKind::SYSTEM_KEY_DOWN) return wv::S_OK;
  const auto key = args.get_VirtualKey();
  if (!key) return key.error();
  const wv::KeyChord chord{*key, wv::modifier_down(kControlKey), wv::modifier_down(kShiftKey),
                           wv::modifier_down(kAltKey)};
  // Both comparisons cover all three modifiers, so the menu bar key with Shift held is not taken
  // here.
  const bool system_menu = chord == kSystemMenuChord;
  if (!system_menu && chord != kMenuBarChord) return wv::S_OK;
  // Marked before the repeat test, so the repeats of a held menu key count as handled as well.
  if (const wv::Hr marked = args.put_Handled(true); marked.failed()) return marked;
  // A first press with lparam 0x00000001 passes the repeat test below, while 0x40000001 has bit 30
  // set and stops there.
  const auto lparam = args.get_KeyEventLParam();
  if (!lparam) return lparam.error();
  // A held key repeats its key-down: the window's menu opens once.
  if ((static_cast<std::uint32_t>(*lparam) & kPreviousKeyStateBit) != 0) return wv::S_OK;
  const auto parent = sender.get_ParentWindow();
  if (!parent) return parent.error();
  // Posted rather than sent, so the handler need not wait for the window to work through its menu.
  // The menu bar message passes on the key's own lparam.
  const w32::BOOL posted =
      system_menu ? webview_host::host_win32::PostMessageW(*parent, w32::WM_SYSCOMMAND, w32::SC_KEYMENU, kSystemMenuKey)
                  : webview_host::host_win32::PostMessageW(*parent, w32::WM_SYSKEYDOWN, kMenuBarKey, *lparam);
  return posted ? wv::S_OK : last_error_hr();
}

}  // namespace nomvel::engine
