#pragma once
// The person's keyboard bindings as the running program holds them: the overrides of the keyboard command table
// (command id to accelerator text, an empty text meaning unbound) under a read-write lock, the five feature
// switches that hide their features' commands, the flag telling that the settings page is recording a combination,
// and the hook that hands the shortcut policy on whenever one of them changed.

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <variant>

#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::app {
class AppStorePort;
}

namespace nomvel::desktop {

inline constexpr std::string_view kKeymapSetting = "keymap";
// Quitting is no command of the keyboard table, yet the application menu shows its key, and the key quits wherever
// the keyboard is, unless the person gave it to one of the table's commands.
inline constexpr std::string_view kQuitCommand = "browser.quit";
inline constexpr std::string_view kQuitAccelerator = "CmdOrCtrl+Q";

class Keymap {
 public:
  Keymap() = default;
  explicit Keymap(core::KeymapOverrides overrides) : overrides_(std::move(overrides)) {}
  // A snapshot: the overrides, the switches and the flag as they are now, without the hook.
  Keymap(const Keymap& other);
  Keymap& operator=(const Keymap& other);

  // A copy taken under the read lock.
  core::KeymapOverrides overrides() const;
  // The person's text for `action`; none when there is no override.
  std::optional<std::string> binding(std::string_view action) const;
  // The table's rows with the overrides applied, read under the read lock, without the password autofill command.
  std::vector<core::KeymapEntry> effective_entries() const;
  // Runs `change` on the overrides under the write lock, which is held until it returns (so a save made inside
  // comes before any other change).
  template <class F>
  decltype(auto) change(F&& change) {
    std::unique_lock lock(mutex_);
    return std::forward<F>(change)(overrides_);
  }

  // "ai", "work", "notes", "tasks", "time": on unless switched off; any other name is on.
  bool feature_enabled(std::string_view feature) const;
  // A setting of one of the five features ("notes.enabled"), off exactly when the value is "false"; true when the
  // switch changed (the policy is then applied again). Other keys change nothing.
  bool set_feature_switch(std::string_view key, std::string_view value);
  // Whether a window shows the Work pane, whose commands take their keys only then; true when the flag changed (the
  // policy is then applied again).
  bool set_work_pane_open(bool open);
  bool work_pane_open() const { return work_pane_open_.load(); }
  // Swaps the recording flag; answers the value it had.
  bool exchange_recording(bool active);
  bool recording() const { return recording_.load() != 0; }

  // Set once at set-up, before the state is shared.
  void set_policy_hook(std::function<void(const Keymap&)> hook) { policy_hook_ = std::move(hook); }
  // Recomputes the shortcut policy from this state through the hook; nothing while none is set.
  void apply_shortcut_policy() const;

 private:
  mutable std::shared_mutex mutex_;
  core::KeymapOverrides overrides_;
  std::array<std::atomic<bool>, 5> features_{true, true, true, true, true};
  std::atomic<std::uint8_t> recording_{0};
  std::atomic<bool> work_pane_open_{false};
  std::function<void(const Keymap&)> policy_hook_;
};

// The bindings the menus show (each item with the person's accelerator) and the dispatch and launcher use: a copy of
// the state's overrides, which a later rebind leaves as it is; none without a keymap state.
core::KeymapOverrides current_key_bindings(const Keymap* keymap);

// The shortcut policy the engine's views run: every bound command of the effective keymap as its Windows key, in
// table order, leaving out the launcher's toggle (its global shortcut is the trigger's), the Work group's commands
// while no Work pane is open, the commands of switched-off features, and adding the quit key where no binding takes
// it; empty while the settings page records a combination, whose keys are the page's then.
std::vector<core::KeymapKeyEntry> shortcut_policy_of(const Keymap& keymap);
// One binding as the key the views watch for; nothing when it is unbound or its text names no key of this system
// (a combination with the Command key among them).
std::optional<core::KeymapKeyEntry> shortcut_policy_entry(const core::KeymapEntry& entry);

inline constexpr std::string_view kKeymapChangedEvent = "nomvel:keymap-changed";
inline constexpr std::string_view kKeymapNotSaved = "keymap: change applied for this session but not saved";
inline constexpr std::size_t kMaxKeymapIdBytes = 128;
inline constexpr std::size_t kMaxKeymapAcceleratorBytes = 64;

// Evaluates a script in the web view of a label, on the UI thread (managed state); false when it did not run. The
// commands' DOM events go through it.
struct WebviewScriptRunner {
  std::function<bool(std::string_view label, std::string script)> run;
};

inline constexpr std::size_t kMaxStoredKeymapOverrides = 64;

// The state as the person left it: each feature off whose setting "<feature>.enabled" reads exactly "false", and
// the members of the setting "keymap" (a JSON object of texts) that name a rebindable command of the table with a
// text of at most 64 bytes, at most 64 of them. An absent or unreadable setting loads as no overrides; the texts are
// checked when the bindings are built.
Keymap load_keymap(app::AppStorePort* store);

// The overrides as the setting "keymap" stores them: one JSON object, command id to accelerator text (an unbound
// command's text empty).
std::string keymap_setting_text(const core::KeymapOverrides& overrides);

// The name of a keyboard command group as the settings page shows it ("app" … "work"); none above 10.
std::optional<std::string_view> keymap_group_name(std::uint8_t group);

// ---- The records of the keyboard-shortcuts page ---------------------------------------------------------------

namespace keymap {

// The command table's menu group, numbered as the table numbers it.
enum class KeymapGroup : std::uint8_t { App, File, Edit, View, History, Bookmarks, Window, Help, Keys, Global, Work };
NOMVEL_JSON_TYPE(KeymapGroup);

struct KeymapEntry {
  std::string id;
  std::string title;
  KeymapGroup group = KeymapGroup::App;
  std::optional<std::string> accelerator;          // in force now
  std::optional<std::string> default_accelerator;  // the table's own, canonical
  bool customizable = false;
  bool customized = false;
  friend bool operator==(const KeymapEntry&, const KeymapEntry&) = default;
};
NOMVEL_JSON_TYPE(KeymapEntry);

namespace keymap_outcome {
struct Applied {
  friend bool operator==(const Applied&, const Applied&) = default;
};
struct Conflict {
  std::string command;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct Invalid {
  friend bool operator==(const Invalid&, const Invalid&) = default;
};
struct Unbindable {
  friend bool operator==(const Unbindable&, const Unbindable&) = default;
};
struct Reserved {
  friend bool operator==(const Reserved&, const Reserved&) = default;
};
struct Fixed {
  friend bool operator==(const Fixed&, const Fixed&) = default;
};
struct Unavailable {
  friend bool operator==(const Unavailable&, const Unavailable&) = default;
};
using KeymapOutcome = std::variant<Applied, Conflict, Invalid, Unbindable, Reserved, Fixed, Unavailable>;
NOMVEL_JSON_TYPE(KeymapOutcome);
}  // namespace keymap_outcome
using keymap_outcome::KeymapOutcome;

}  // namespace keymap

// The table's Windows default of `row` in canonical text; none when it has none or it does not parse.
std::optional<std::string> keyboard_default_accelerator(const core::KeyboardCommand& row);

// The rows of the keyboard-shortcuts page: the table in its order without the password autofill command, each
// with the binding in force, the table's default, and whether the person may change it and did.
std::vector<keymap::KeymapEntry> keymap_entries(const Keymap& state);

}  // namespace nomvel::desktop
