/*
 * Turns stored setting texts into the typed settings the shell starts with. The reader at the end
 * fetches each key from the store and passes its text to the apply function of its family, which
 * changes one group of fields by key name. Texts that do not parse mostly fall back to a default
 * or leave the field alone. Families differ in how they treat a missing key: time settings receive
 * an empty text, while tab, network and performance settings are skipped.
 */
#include "nomvel/app/shell/start_settings.hpp"

#include <charconv>
#include <utility>

#include "nomvel/app/ports/app_store_port.hpp"
#include "nomvel/app/shell/feature_switches.hpp"
#include "nomvel/core/preferences.hpp"
#include "shell/heavy_idle_key.hpp"
#include "shell/setting_lines.hpp"

namespace nomvel::app {

namespace {

namespace key = core::setting_key;

inline constexpr std::string_view kFocusSessionKey = core::kFocusSessionSetting;

// The keys of each family in the order the shell reads them.
constexpr std::string_view kTimeKeys[] = {key::kTimeEnabled, key::kTimeTrack, key::kTimeRetention, key::kFocusBlocked};
constexpr std::string_view kTabKeys[] = {key::kTabsNewPosition,   key::kTabsAfterClose,   key::kTabsSwitchToOpen,
                                         key::kTabsAutomaticPip,  key::kTabsStartup,      key::kTabsStartupPages,
                                         key::kTabsHome,          key::kTabsExternalPosition, key::kTabsArchive};
constexpr std::string_view kNetworkKeys[] = {key::kNetworkProxy, key::kNetworkProxyAddress};
// The heavy tabs' idle time after the memory choice, which sets its own.
constexpr std::string_view kPerformanceKeys[] = {performance_key::kSleep,
                                                 performance_key::kAfter,
                                                 performance_key::kMemory,
                                                 performance_key::kExceptions,
                                                 performance_key::kHeavyIdleSeconds,
                                                 performance_key::kMemorySweepSeconds};

// A signed decimal with an optional sign; none for an empty text, a lone sign, another character or an overflow.
std::optional<std::int64_t> signed_decimal(std::string_view text) {
  // std::from_chars does not accept a leading plus, so it is removed here; "+14" then reads as 14.
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty() || text == "-") return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The end test rejects trailing characters: "30d" stops at the "d" and gives none rather than
  // 30. An overflow arrives as an error code.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// A text that matches no choice leaves the field unchanged, so the value already there acts as the
// fallback. For the archive setting "12h" selects HalfDay, while "2d" changes nothing.
template <class E, std::size_t N>
void choose(E& field, std::string_view value, const std::pair<std::string_view, E> (&choices)[N]) {
  for (const auto& [text, choice] : choices) {
    if (value == text) field = choice;
  }
}

}  // namespace

void apply_time_preference(TimeSettings& time, std::string_view name, std::string_view value) {
  if (name == key::kTimeEnabled) {
    // Only the exact switched-off text turns this off; an unknown text counts as on. The tab
    // switches work the other way round.
    time.enabled = value != kSwitchedOff;
  } else if (name == key::kTimeTrack) {
    time.track = value != kSwitchedOff;
  } else if (name == key::kTimeRetention) {
    // Fewer than one day would put the oldest hour to keep at or after the current one, so every time batch would
    // drop all stored time: such a value reads as the default.
    const auto days = signed_decimal(value);
    // "0", "-3" and "abc" all give the default, and so does the empty text passed for a missing
    // key. No upper limit is applied here.
    time.retention_days = days && *days >= 1 ? *days : kDefaultRetentionDays;
  } else if (name == key::kFocusBlocked) {
    // Empty entries are skipped, and the list is limited to kMaxBlockedSites.
    time.blocked_sites = setting_lines::split(value, setting_lines::Empty::skipped, kMaxBlockedSites);
  } else {
    return;
  }
  // Derived from both switches and computed again after every known time key, so the order in
  // which they arrive does not matter. With enabled off, turning track on still leaves active
  // false. An unknown name returns before this.
  time.active = time.track && time.enabled;
}

void apply_tab_preference(TabPreferences& tabs, std::string_view name, std::string_view value) {
  if (name == key::kTabsNewPosition) {
    choose(tabs.new_position, value, {std::pair{std::string_view("end"), NewTabPosition::End},
                                      std::pair{std::string_view("after-current"), NewTabPosition::AfterCurrent}});
  } else if (name == key::kTabsAfterClose) {
    choose(tabs.after_close, value, {std::pair{std::string_view("next"), AfterClose::Next},
                                     std::pair{std::string_view("previous"), AfterClose::Previous},
                                     std::pair{std::string_view("recent"), AfterClose::Recent}});
  } else if (name == key::kTabsSwitchToOpen) {
    // Only the exact text "true" switches this on; "True" or "1" switches it off, whatever the
    // field held before.
    tabs.switch_to_open = value == "true";
  } else if (name == key::kTabsAutomaticPip) {
    tabs.automatic_pip = value == "true";
  } else if (name == key::kTabsStartup) {
    // One text drives both flags, so they are never both true. "pages" gives false and true, and
    // any text other than the two known ones clears both.
    tabs.startup_new_tab = value == "new-tab";
    tabs.startup_pages_enabled = value == "pages";
  } else if (name == key::kTabsStartupPages) {
    tabs.startup_pages = core::parse_url_list_setting(value);
  } else if (name == key::kTabsHome) {
    tabs.home = core::normalize_setting_url(value);
  } else if (name == key::kTabsExternalPosition) {
    choose(tabs.external_position, value,
           {std::pair{std::string_view("end"), ExternalTabPosition::End},
            std::pair{std::string_view("after-current"), ExternalTabPosition::AfterCurrent},
            std::pair{std::string_view("new-tab"), ExternalTabPosition::NewTab}});
  } else if (name == key::kTabsArchive) {
    choose(tabs.archive, value, {std::pair{std::string_view("never"), TabArchive::Never},
                                 std::pair{std::string_view("12h"), TabArchive::HalfDay},
                                 std::pair{std::string_view("1d"), TabArchive::Day},
                                 std::pair{std::string_view("7d"), TabArchive::Week}});
  }
}

// Both texts are stored as given, without parsing. They are copied into strings, so the caller's
// text need not outlive the call.
void apply_network_preference(NetworkPreferences& network, std::string_view name, std::string_view value) {
  if (name == key::kNetworkProxy) network.proxy = std::string(value);
  if (name == key::kNetworkProxyAddress) network.proxy_address = std::string(value);
}

// A missing value, one the profile check refuses, or one that is not wholly a number gives the
// default percentage. The caller therefore always gets a usable number and no error.
std::uint16_t default_zoom_setting(std::optional<std::string_view> stored) {
  if (!stored || !core::check_profile_setting_value(key::kZoomDefault, *stored)) return kDefaultZoomPercent;
  std::uint16_t percent = 0;
  // Parsing straight into 16 bits makes anything above 65535 an error instead of a wrapped value.
  const auto [end, error] = std::from_chars(stored->data(), stored->data() + stored->size(), percent);
  if (error != std::errc() || end != stored->data() + stored->size()) return kDefaultZoomPercent;
  return percent;
}

// Starts from the default-constructed settings and overwrites them family by family, so whatever
// no stored value replaces keeps its initial value.
ShellStartSettings read_shell_start_settings(AppStorePort& store) {
  ShellStartSettings s;
  s.site_icons_enabled = read_consented_switch(store, key::kNetworkSiteIcons);

  auto read = [&](std::string_view name) { return store.read_application_setting(name); };
  if (const auto stored = read(kFocusSessionKey)) s.time.focus_session = core::read_focus_session(*stored);
  // Missing keys go through as empty text on purpose of the same rules as stored ones, which is
  // how the retention gets its default.
  for (const std::string_view name : kTimeKeys) apply_time_preference(s.time, name, read(name).value_or(""));

  const auto shortcuts = read(key::kSearchShortcuts);
  // The optional itself is handed over, so the core function decides what a missing key means;
  // engine and history work alike.
  s.search.shortcuts = core::search_shortcuts_setting(shortcuts);
  s.search.custom_url = read(key::kSearchCustomUrl).value_or("");
  const auto engine = read(key::kSearchEngine);
  s.search.engine = core::search_engine_setting(engine);
  const auto history = read(key::kSearchHistory);
  s.search.history = core::search_history_setting(history);

  for (const std::string_view name : kTabKeys) {
    // A missing key must be skipped here rather than passed as empty text, which would set
    // switches such as switch_to_open to false whatever their initial value.
    if (const auto stored = read(name)) apply_tab_preference(s.tabs, name, *stored);
  }
  for (const std::string_view name : kNetworkKeys) {
    if (const auto stored = read(name)) apply_network_preference(s.network, name, *stored);
  }
  const auto zoom = read(key::kZoomDefault);
  s.default_zoom = default_zoom_setting(zoom);

  // The controller's start values stand for a key that is missing.
  for (const std::string_view name : kPerformanceKeys) {
    // Applied in the order of the key array, so a stored heavy idle time has the last word over
    // the one the memory choice sets.
    if (const auto stored = read(name)) apply_performance_setting(s.view_lifecycle, name, *stored);
  }
  return s;
}

}  // namespace nomvel::app
