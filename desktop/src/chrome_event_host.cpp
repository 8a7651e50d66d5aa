/*
 * Gives the browser's chrome logic its access to windows, web views, menus, settings and logging.
 * Work that touches the windows' scripts, keyboard, theme or alerts is posted to the main thread
 * and runs later, while state updates go straight to the table or preference concerned. Several
 * helpers are optional or are looked up at each call, and without them the method does nothing or
 * reports that there is no state. Window labels are turned into numbers and checked against the
 * window host before they count.
 */
#include "nomvel/desktop/chrome_event_host.hpp"

#include <charconv>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/desktop/application_menu.hpp"
#include "nomvel/desktop/keymap.hpp"
#include "nomvel/desktop/menu_commands.hpp"
#include "nomvel/desktop/native_text.hpp"
#include "nomvel/desktop/recently_closed.hpp"
#include "nomvel/desktop/network_consent_gate.hpp"
#include "nomvel/desktop/notifications.hpp"
#include "nomvel/desktop/privileged_checks.hpp"
#include "nomvel/desktop/window_appearance.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/desktop/work_enablement.hpp"
#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/platform/host/portal_theme.hpp"

namespace nomvel::desktop {

namespace chrome_event_host {

constexpr std::string_view kBrowserLabelPrefix = "browser-";
constexpr std::uint64_t kMainWindow = 1;

// The window a browser window's label names: "main" is window 1, "browser-<n>" window n.
std::optional<std::uint64_t> window_named_by(std::string_view label) {
  if (label == kMainLabel) return kMainWindow;
  if (!label.starts_with(kBrowserLabelPrefix)) return std::nullopt;
  const std::string_view digits = label.substr(kBrowserLabelPrefix.size());
  std::uint64_t number = 0;
  // Reads the digits only. "browser-007" gives 7 here, and it is browser_window_for_label that
  // then insists on the exact label.
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
  if (error != std::errc{} || end != digits.data() + digits.size() || digits.empty()) return std::nullopt;
  return number;
}

}  // namespace chrome_event_host

// `windows` must not be null, because the methods use it without a test. The evaluator, the
// enablement lookup, the spaces table and the appearance members are tested before use and may be
// empty.
ChromeEventHost::ChromeEventHost(std::shared_ptr<ChromeWindowHost> windows, ChromeScriptEvaluator evaluate,
                                 WorkEnablementLookup enablement, std::shared_ptr<WindowSpacesTable> spaces,
                                 ChromeAppearance appearance)
    : windows_(std::move(windows)),
      evaluate_(std::move(evaluate)),
      enablement_(std::move(enablement)),
      spaces_(std::move(spaces)),
      appearance_(std::move(appearance)) {}

bool ChromeEventHost::update_spaces_menu_state(std::uint64_t window, const ipc::ItemsState& items) {
  // False also when there is no spaces table, so a caller cannot tell that apart from a table that
  // reported false.
  return spaces_ && spaces_->record(window, items);
}

// Until this is called, window modes are not recorded and keymap changes are ignored. The keymap
// is passed as a lookup, asked anew at each use, so it may come into being or be replaced later.
void ChromeEventHost::set_menu_state(std::shared_ptr<WindowModeTable> modes,
                                     std::function<std::shared_ptr<Keymap>()> keymap) {
  modes_ = std::move(modes);
  keymap_ = std::move(keymap);
}

void ChromeEventHost::record_window_mode(std::uint64_t window, const ipc::ProfilesView& view) {
  if (modes_) modes_->record(window, view);
}

void ChromeEventHost::store_recently_closed(std::uint64_t window, const std::vector<core::BoundedClosedTab>& tabs) {
  // The namespace has to be spelled out: inside the class the plain name would find this method
  // and not the free function that fills the process-wide cache.
  desktop::store_recently_closed(process_recently_closed_cache(), menu_label_text, window, tabs);
}

// A window already in full screen when its page asks keeps it when the page gives it up; any other leaves it.
void ChromeEventHost::apply_page_fullscreen_follow(std::uint64_t window, bool enter) {
  if (!page_fullscreen_) return;
  if (enter) {
    // A repeated request must stop here. The window is full screen by now because of the page, and
    // reading that as its earlier state would keep it full screen after the page gives it up.
    if (page_fullscreen_->follows_page(window)) return;
    // Read before the window is changed, since this is the value that leave() hands back later. A
    // window whose state cannot be told counts as not full screen.
    const bool was_fullscreen = fullscreen_ && fullscreen_->window_is_fullscreen(window).value_or(false);
    static_cast<void>(page_fullscreen_->enter(window, was_fullscreen));
    if (!fullscreen_) return;
    fullscreen_->set_caption_hidden_reason(window, kCaptionFullscreenReason, true);
    // For a window that was not full screen, enter stores false and switches it on, and leave
    // later returns false and switches it off. For one already full screen the stored value is
    // true, and neither switch happens.
    if (!was_fullscreen && !fullscreen_->set_window_fullscreen(window, true)) {
      log_line("fullscreen: the window could not follow its page");
    }
    return;
  }
  // An empty result means there is no stored state to go back to, so the window and its caption
  // are left as they are.
  const auto was_fullscreen = page_fullscreen_->leave(window);
  if (!was_fullscreen || !fullscreen_) return;
  if (!*was_fullscreen) {
    if (!fullscreen_->set_window_fullscreen(window, false)) log_line("fullscreen: the window could not leave fullscreen");
    fullscreen_->set_caption_hidden_reason(window, kCaptionFullscreenReason, false);
  }
}

bool ChromeEventHost::has_shortcut_policy_state() { return keymap_ && keymap_() != nullptr; }

// The lookup itself may be unset and may also return null; both cases end without a change. The
// other keymap and page assist methods follow the same pattern.
void ChromeEventHost::set_work_pane_shown(bool shown) {
  if (const auto keymap = keymap_ ? keymap_() : nullptr) static_cast<void>(keymap->set_work_pane_open(shown));
}

void ChromeEventHost::set_ui_language(std::string_view language) {
  // A cleared setting follows the system's languages, as an absent one does at start.
  set_native_language(language.empty() ? std::nullopt : std::optional<std::string_view>(language));
}

void ChromeEventHost::set_feature_switch(std::string_view key, std::string_view value) {
  if (const auto keymap = keymap_ ? keymap_() : nullptr) static_cast<void>(keymap->set_feature_switch(key, value));
}

std::optional<std::string> ChromeEventHost::webview_label_for_window(std::uint64_t window) {
  return windows_->webview_label_for_window(window);
}

// Only a label that its window still gives counts: a closing window names none.
std::optional<std::uint64_t> ChromeEventHost::browser_window_for_label(std::string_view label) {
  const auto window = chrome_event_host::window_named_by(label);
  // The label is compared with the one the window host gives for that number, so another spelling
  // of the number or a window already gone yields nothing.
  if (!window || windows_->webview_label_for_window(*window) != label) return std::nullopt;
  return window;
}

// Every window's chrome and the panel: an appearance applied to fewer leaves the others unpainted.
std::vector<std::string> ChromeEventHost::webview_labels() {
  std::vector<std::string> labels;
  for (const std::uint64_t window : windows_->chrome_windows()) {
    // A window that gives no label any more is skipped, while the panel is added whatever windows
    // exist.
    if (auto label = windows_->webview_label_for_window(window)) labels.push_back(std::move(*label));
  }
  labels.emplace_back(kPanelLabel);
  return labels;
}

void ChromeEventHost::evaluate_script(std::string_view label, std::string script) {
  // The refusal text is dropped on purpose of this signature; accept_script is the one to call
  // when the caller must know whether the script was queued.
  static_cast<void>(accept_script(label, std::move(script)));
}

bool ChromeEventHost::has_privileged_webview(std::string_view label) {
  return label == kPanelLabel || browser_window_for_label(label).has_value();
}

// An empty result means the script was queued, not that it has run. Whatever the evaluator reports
// later, on the main thread, is discarded.
std::optional<std::string> ChromeEventHost::accept_script(std::string_view label, std::string script) {
  const bool posted = windows_->post_to_main_thread(
      [evaluate = evaluate_, label = std::string(label), script = std::move(script)]() mutable {
        if (evaluate) static_cast<void>(evaluate(label, std::move(script)));
      });
  if (!posted) return std::string("the main thread's event loop takes no more tasks");
  return std::nullopt;
}

bool ChromeEventHost::post_to_main_thread(std::function<void()> task) {
  return windows_->post_to_main_thread(std::move(task));
}

void ChromeEventHost::give_keyboard_to(std::string_view label) {
  static_cast<void>(windows_->post_to_main_thread(
      [windows = windows_, label = std::string(label)] { windows->give_keyboard_to(label); }));
}

platform::host::ThemeSetting host_theme_setting(ThemeChoice theme) {
  using platform::host::ThemeSetting;
  // Every choice other than dark and light falls back to following the system.
  return theme == ThemeChoice::Dark    ? ThemeSetting::Dark
         : theme == ThemeChoice::Light ? ThemeSetting::Light
                                       : ThemeSetting::System;
}

void ChromeEventHost::set_application_theme(ThemeChoice theme) {
  const platform::host::ThemeSetting setting = host_theme_setting(theme);
  static_cast<void>(
      windows_->post_to_main_thread([windows = windows_, setting] { windows->set_application_theme(setting); }));
}

void ChromeEventHost::log_line(std::string_view line) { base::write_log_line(std::string(line)); }

void ChromeEventHost::show_focus_round_notification(std::string_view alert) {
  // A post that is refused drops the alert: the program is going away.
  static_cast<void>(windows_->post_to_main_thread([focused = app_focused_, kind = std::string(alert)] {
    static_cast<void>(show_focus_alert(focused && focused(), kind));
  }));
}

bool ChromeEventHost::appearance_is_dark(std::optional<std::uint64_t>, std::string_view appearance) {
  // The desktop's theme is passed as a query and not as a value, so it is read only if the shared
  // function asks for it. The window plays no part in the answer.
  const SystemThemeQuery system = [] { return std::optional(platform::host::read_desktop_theme()); };
  return desktop::appearance_is_dark(appearance, system, [this](std::string_view line) { log_line(line); });
}

void ChromeEventHost::store_window_material(std::string_view material) { material_preference().set(material); }

bool ChromeEventHost::appearance_setting_changed(std::string_view key, std::string_view value) {
  return appearance_preferences().observe(key, value);
}

std::optional<std::string> ChromeEventHost::saved_appearance() {
  // Without a store the result is empty, so callers need no separate test for one.
  const auto store = appearance_.store ? appearance_.store() : nullptr;
  return store ? store->read_application_setting(kAppearanceSetting) : std::nullopt;
}

// Combines the requested material and the backdrop tint and applies them to the web view's window
// at once, not through a posted task. Without a native side nothing is read or changed.
void ChromeEventHost::apply_window_appearance(std::string_view label, bool dark) {
  if (!appearance_.native) return;
  // Held in a local for the whole method because the raw pointer passed to the helpers below is
  // valid only that long. It may be null, and the helpers are then given null. `requested` is a
  // local for the same reason: the call below receives a view of its text.
  const auto store = appearance_.store ? appearance_.store() : nullptr;
  const std::optional<std::string> requested = requested_material_text(store.get());
  // The active space's theme is not known here yet: the window takes the preferences' theme.
  static_cast<void>(desktop::apply_window_appearance(
      *appearance_.native, label, dark, requested ? std::optional<std::string_view>(*requested) : std::nullopt,
      backdrop_tint(theme_inputs_for(label, store.get(), {}), dark)));
}

void ChromeEventHost::network_consent_setting_changed(std::string_view key) {
  process_network_consent_gate().setting_changed(key);
}

// Needs both a lookup and a record behind it; a lookup that returns null counts as no state.
bool ChromeEventHost::has_switch_state() { return enablement_ && enablement_() != nullptr; }

std::optional<PendingSwitchChange> ChromeEventHost::take_pending_switch_change(std::string_view token) {
  // Fetched once and kept for the call, so the record that was tested is also the one the change
  // is taken from.
  const auto record = enablement_ ? enablement_() : nullptr;
  if (!record) return std::nullopt;
  return record->take_pending_change(token);
}

void ChromeEventHost::set_switch_value(std::string_view key, bool value) {
  if (const auto record = enablement_ ? enablement_() : nullptr) record->set_enabled(key, value);
}

void ChromeEventHost::track_items(std::uint64_t window, const ipc::ItemsState& items) {
  // The assist is looked up for each update, so updates that arrive while there is none are
  // dropped and not kept for later.
  if (const auto assist = page_assist_ ? page_assist_() : nullptr) assist->mirror_items_update(window, items);
}

// Only the tab view is passed on; the window number is not needed for it, unlike in track_items.
void ChromeEventHost::track_tab(std::uint64_t, const ipc::TabView& tab) {
  if (const auto assist = page_assist_ ? page_assist_() : nullptr) assist->mirror_tab_update(tab);
}

void ChromeEventHost::page_assist_setting_changed(std::string_view key, std::string_view value) {
  if (const auto assist = page_assist_ ? page_assist_() : nullptr) assist->apply_preference(key, value);
}

}  // namespace nomvel::desktop
