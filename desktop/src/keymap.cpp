/*
 * Keeps the keyboard-shortcut overrides and feature switches and derives from them both the
 * shell's key list and the rows of the shortcuts page. load_keymap fills a Keymap from stored
 * settings, effective_entries merges the overrides with the defaults, and shortcut_policy_of
 * filters the merged rows by the current switches. The overrides sit behind a shared mutex, while
 * the switches and the recording and Work pane flags are atomics read without it. A switch or pane
 * that really changes calls the policy hook at once; after changing recording the caller must do
 * so.
 */
#include "nomvel/desktop/keymap.hpp"

#include <algorithm>
#include <mutex>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/desktop/set_up.hpp"
#include "nomvel/json/declare.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/json/writer.hpp"

namespace nomvel::desktop {

// The mutex and the atomics cannot be copied, so the overrides come through the locking accessor
// and the flags are loaded one by one. The policy hook is not carried over.
Keymap::Keymap(const Keymap& other) : overrides_(other.overrides()) {
  for (std::size_t i = 0; i < features_.size(); ++i) features_[i].store(other.features_[i].load());
  recording_.store(other.recording_.load());
  work_pane_open_.store(other.work_pane_open_.load());
}

Keymap& Keymap::operator=(const Keymap& other) {
  if (this == &other) return *this;
  // Copied before this object's own lock is taken, so the two mutexes are never held together.
  // Otherwise two threads assigning a to b and b to a could each wait for the other.
  core::KeymapOverrides copied = other.overrides();
  {
    std::unique_lock lock(mutex_);
    overrides_ = std::move(copied);
  }
  for (std::size_t i = 0; i < features_.size(); ++i) features_[i].store(other.features_[i].load());
  recording_.store(other.recording_.load());
  work_pane_open_.store(other.work_pane_open_.load());
  return *this;
}

core::KeymapOverrides Keymap::overrides() const {
  std::shared_lock lock(mutex_);
  return overrides_;
}

core::KeymapOverrides current_key_bindings(const Keymap* keymap) {
  return keymap ? keymap->overrides() : core::KeymapOverrides{};
}

// Three answers must be kept apart: no value means there is no override and the default applies,
// an empty text means the command was deliberately unbound, and other text is the chosen
// accelerator.
std::optional<std::string> Keymap::binding(std::string_view action) const {
  std::shared_lock lock(mutex_);
  const auto found = overrides_.find(action);
  if (found == overrides_.end()) return std::nullopt;
  return found->second.value_or(std::string());
}

std::vector<core::KeymapEntry> Keymap::effective_entries() const {
  std::shared_lock lock(mutex_);
  // The password autofill command has no row of its own on the shortcuts page.
  return core::effective_keymap(core::AcceleratorPlatform::Windows, overrides_, true);
}

bool Keymap::feature_enabled(std::string_view feature) const {
  for (std::size_t i = 0; i < app::kFeatureNames.size(); ++i) {
    // features_ is indexed by position in kFeatureNames here and in kFeatureSettings when a switch
    // is set, so both lists must keep the same order. A name without a switch counts as enabled.
    if (app::kFeatureNames[i] == feature) return features_[i].load();
  }
  return true;
}

// Returns true only when the stored state flipped; an unknown key and a repeated value both return
// false and leave the hook alone. Any value other than kSwitchedOff turns the feature on.
bool Keymap::set_feature_switch(std::string_view key, std::string_view value) {
  for (std::size_t i = 0; i < app::kFeatureSettings.size(); ++i) {
    if (app::kFeatureSettings[i] != key) continue;
    const bool enabled = value != app::kSwitchedOff;
    if (features_[i].exchange(enabled) == enabled) return false;
    apply_shortcut_policy();
    return true;
  }
  return false;
}

bool Keymap::set_work_pane_open(bool open) {
  if (work_pane_open_.exchange(open) == open) return false;
  apply_shortcut_policy();
  return true;
}

// Returns the previous state and does not apply the policy, so the caller compares the two and
// applies it on a change.
bool Keymap::exchange_recording(bool active) { return recording_.exchange(active ? 1 : 0) != 0; }

void Keymap::apply_shortcut_policy() const {
  // Must run without mutex_ held: a hook that reads the bindings from the keymap it is given takes
  // that mutex itself.
  if (policy_hook_) policy_hook_(*this);
}

// Gives no entry for an unbound command or for an accelerator text that does not parse, so such a
// row simply adds no key.
std::optional<core::KeymapKeyEntry> shortcut_policy_entry(const core::KeymapEntry& entry) {
  if (!entry.accelerator) return std::nullopt;
  const auto parsed = core::parse_keyboard_accelerator(*entry.accelerator, core::AcceleratorPlatform::Windows);
  if (!parsed) return std::nullopt;
  // A second binding runs the command it is the alternate of: the shell knows commands, not keymap rows.
  const core::KeyboardCommand* row = core::find_keyboard_command(entry.id);
  const std::string_view command = row != nullptr && row->alternate_of ? *row->alternate_of : entry.id;
  return core::KeymapKeyEntry{core::accelerator_virtual_key(parsed->key), parsed->control, parsed->shift, parsed->alt,
                              std::string(command)};
}

std::vector<core::KeymapKeyEntry> shortcut_policy_of(const Keymap& keymap) {
  std::vector<core::KeymapKeyEntry> entries;
  // While a shortcut is being recorded the list is empty, even without the quit key, so that the
  // pressed combination is not run as a command.
  if (keymap.recording()) return entries;
  const bool work_pane_open = keymap.work_pane_open();
  for (const core::KeymapEntry& entry : keymap.effective_entries()) {
    if (entry.id == kLauncherToggle) continue;
    // Escape closes the Work pane only while there is one; otherwise the key stays the page's.
    if (entry.group == static_cast<std::uint8_t>(keymap::KeymapGroup::Work) && !work_pane_open) continue;
    if (const auto feature = core::tool_for_command(entry.id); feature && !keymap.feature_enabled(*feature)) continue;
    if (auto key = shortcut_policy_entry(entry)) entries.push_back(std::move(*key));
  }
  // Quit is added last and only if no row holds the same key with the same three modifiers, so a
  // user's binding of that combination wins over it.
  if (const auto quit = core::parse_keyboard_accelerator(kQuitAccelerator, core::AcceleratorPlatform::Windows)) {
    core::KeymapKeyEntry key{core::accelerator_virtual_key(quit->key), quit->control, quit->shift, quit->alt,
                             std::string(kQuitCommand)};
    const bool taken = std::ranges::any_of(entries, [&](const core::KeymapKeyEntry& entry) {
      return entry.virtual_key == key.virtual_key && entry.control == key.control && entry.shift == key.shift &&
             entry.alt == key.alt;
    });
    if (!taken) entries.push_back(std::move(key));
  }
  return entries;
}

// Starts from the defaults and changes only what the store supplies; without a store the defaults
// stand. The feature switches are read first and survive a keymap text that turns out to be
// unreadable.
Keymap load_keymap(app::AppStorePort* store) {
  Keymap keymap;
  if (store == nullptr) return keymap;
  for (std::size_t i = 0; i < app::kFeatureSettings.size(); ++i) {
    if (const auto value = store->read_application_setting(app::kFeatureSettings[i])) {
      static_cast<void>(keymap.set_feature_switch(app::kFeatureSettings[i], *value));
    }
  }
  const auto text = store->read_application_setting(kKeymapSetting);
  if (!text) return keymap;
  core::KeymapOverrides overrides;
  json::Reader reader(*text, json::persisted);
  if (!reader.begin_object("an object of accelerator texts")) return keymap;
  std::string_view key;
  for (bool first = true;; first = false) {
    const auto step = reader.next_member(first, key);
    if (step == json::Reader::Step::End) break;
    std::string id(key);
    std::string value;
    // A malformed member or a value that is not a string drops the whole text, leaving no
    // overrides rather than the part read so far.
    if (step == json::Reader::Step::Fail || !reader.read_string(value)) return keymap;
    const core::KeyboardCommand* row = core::find_keyboard_command(id);
    // These members are skipped one by one and the rest is still read: unknown or fixed commands,
    // overlong accelerators, and whatever follows once the limit is reached. Below the limit a
    // repeated id keeps its last value.
    if (row == nullptr || !core::is_rebindable_command(*row) || value.size() > kMaxKeymapAcceleratorBytes ||
        overrides.size() >= kMaxStoredKeymapOverrides) {
      continue;
    }
    overrides.insert_or_assign(std::move(id), std::move(value));
  }
  reader.leave();
  // The collected overrides are put in place only after the reader has accepted the end of the
  // text as well.
  if (!reader.finish()) return keymap;
  keymap.change([&](core::KeymapOverrides& held) { held = std::move(overrides); });
  return keymap;
}

// Writes what load_keymap reads. An override without an accelerator becomes an empty text, so x
// bound to Ctrl+K and y unbound give {"x":"Ctrl+K","y":""}, and y stays unbound after a restart
// instead of falling back to its default.
std::string keymap_setting_text(const core::KeymapOverrides& overrides) {
  std::string out = "{";
  for (const auto& [id, accelerator] : overrides) {
    // A length above one means that a member already follows the opening brace.
    if (out.size() > 1) out += ',';
    json::append_escaped(out, id);
    out += ':';
    json::append_escaped(out, accelerator.value_or(std::string()));
  }
  out += '}';
  return out;
}

namespace keymap {

namespace {
constexpr std::string_view kKeymapModule = "nomvel_desktop_lib::keymap";
}  // namespace

// The declaration is built on first use and kept. Snake case turns the names into the lower-case
// texts that the front-end sees.
NOMVEL_JSON_TYPE(KeymapGroup) {
  static const auto& decl = json::enumeration<KeymapGroup>(kKeymapModule, "KeymapGroup")
                                .rename_all(json::Rename::SnakeCase)
                                .value(KeymapGroup::App, "App")
                                .value(KeymapGroup::File, "File")
                                .value(KeymapGroup::Edit, "Edit")
                                .value(KeymapGroup::View, "View")
                                .value(KeymapGroup::History, "History")
                                .value(KeymapGroup::Bookmarks, "Bookmarks")
                                .value(KeymapGroup::Window, "Window")
                                .value(KeymapGroup::Help, "Help")
                                .value(KeymapGroup::Keys, "Keys")
                                .value(KeymapGroup::Global, "Global")
                                .value(KeymapGroup::Work, "Work")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(KeymapEntry) {
  using T = KeymapEntry;
  static const auto& decl =
      json::record<T>(kKeymapModule, "KeymapEntry")
          .field("id", &T::id, json::required)
          .field("title", &T::title, json::required)
          .field("group", &T::group, json::required)
          .field("accelerator", &T::accelerator, json::null_when_none,
                 " Canonical text for this platform, or null when unbound.")
          .field("default_accelerator", &T::default_accelerator, json::null_when_none)
          .field("customizable", &T::customizable, json::required)
          .field("customized", &T::customized, json::required)
          .build();
  return decl;
}

namespace keymap_outcome {
NOMVEL_JSON_TYPE(KeymapOutcome) {
  // The kind member tells the outcomes apart; only Conflict carries more, the id of the command
  // holding the combination.
  static const auto& decl =
      json::tagged_union<KeymapOutcome>(kKeymapModule, "KeymapOutcome", {}, json::Tagging::internal("kind"))
          .rename_all(json::Rename::SnakeCase)
          .unit<Applied>("Applied")
          .variant<Conflict>(
              "Conflict", " Already bound to `command`; nothing changed.",
              json::fields<Conflict>().field("command", &Conflict::command, json::required))
          .unit<Invalid>("Invalid")
          .unit<Unbindable>("Unbindable", " Needs Command or Control, or would type text.")
          .unit<Reserved>("Reserved", " Owned by the system or by text editing.")
          .unit<Fixed>("Fixed")
          .unit<Unavailable>("Unavailable")
          .build();
  return decl;
}
}  // namespace keymap_outcome

}  // namespace keymap

// Parsing and formatting again yields the canonical spelling, which keymap_bind_command relies on
// when it compares a wanted binding with the default as text.
std::optional<std::string> keyboard_default_accelerator(const core::KeyboardCommand& row) {
  if (!row.windows_accelerator) return std::nullopt;
  const auto parsed = core::parse_keyboard_accelerator(*row.windows_accelerator, core::AcceleratorPlatform::Windows);
  if (!parsed) return std::nullopt;
  return core::format_keyboard_accelerator(*parsed, core::AcceleratorPlatform::Windows);
}

std::vector<keymap::KeymapEntry> keymap_entries(const Keymap& state) {
  std::vector<keymap::KeymapEntry> rows;
  for (const core::KeymapEntry& entry : state.effective_entries()) {
    const core::KeyboardCommand* row = core::find_keyboard_command(entry.id);
    // A group number above the highest known one is lowered to it before the cast, so the
    // enumeration never holds an undeclared large value. The row starts without a default and as
    // not customizable, and stays so if the command is not found.
    keymap::KeymapEntry shown{std::string(entry.id), std::string(entry.label),
                              static_cast<keymap::KeymapGroup>(std::min(entry.group, core::kMaxKeyboardCommandGroup)),
                              entry.accelerator, std::nullopt, false, entry.customized};
    if (row != nullptr) {
      shown.default_accelerator = keyboard_default_accelerator(*row);
      shown.customizable = core::is_rebindable_command(*row);
    }
    rows.push_back(std::move(shown));
  }
  return rows;
}

}  // namespace nomvel::desktop
