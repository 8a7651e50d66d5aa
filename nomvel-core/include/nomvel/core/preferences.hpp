#pragma once
// The profile settings vocabulary: every key a profile may store, and the rule each value text must pass before any
// writer stores it. Keys and values are texts compared byte for byte: no case folding, no trimming.
//
// The readers here turn stored texts back into data and never fail; an unreadable value falls back to the key's
// default or is skipped.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/search/shortcuts.hpp"

namespace nomvel::core {

// The key texts. Their order and value rules live in one table beside `check_profile_setting_value`.
namespace setting_key {
inline constexpr std::string_view kAppearance = "appearance";
inline constexpr std::string_view kSearchEngine = "search.engine";
inline constexpr std::string_view kSearchShortcuts = "search.shortcuts";
inline constexpr std::string_view kSearchCustomUrl = "search.custom-url";
inline constexpr std::string_view kSearchSuggestions = "search.suggestions";
inline constexpr std::string_view kSidebarMode = "sidebar.mode";
inline constexpr std::string_view kSidebarWidth = "sidebar.width";
inline constexpr std::string_view kUiAccent = "ui.accent";
inline constexpr std::string_view kUiMaterial = "ui.material";
inline constexpr std::string_view kUiReduceMotion = "ui.reduce-motion";
inline constexpr std::string_view kUiWindowControlsPinned = "ui.window-controls-pinned";
inline constexpr std::string_view kUiNewtabGreeting = "ui.newtab-greeting";
inline constexpr std::string_view kUiNewtabName = "ui.newtab-name";
inline constexpr std::string_view kUiNewtabClock = "ui.newtab-clock";
inline constexpr std::string_view kUiNewtabClockFormat = "ui.newtab-clock-format";
inline constexpr std::string_view kUiNewtabTasks = "ui.newtab-tasks";
inline constexpr std::string_view kUiNewtabBackground = "ui.newtab-background";
inline constexpr std::string_view kUiNewtabImage = "ui.newtab-image";
inline constexpr std::string_view kUiNewtabDim = "ui.newtab-dim";
inline constexpr std::string_view kUiNewtabWordmark = "ui.newtab-wordmark";
inline constexpr std::string_view kUiNewtabTrackers = "ui.newtab-trackers";
inline constexpr std::string_view kUiNewtabFocus = "ui.newtab-focus";
inline constexpr std::string_view kUiTabLayout = "ui.tab-layout";
inline constexpr std::string_view kOnboarding = "onboarding";
inline constexpr std::string_view kAiEnabled = "ai.enabled";
inline constexpr std::string_view kWorkEnabled = "work.enabled";
inline constexpr std::string_view kWorkScreenshots = "work.screenshots";
inline constexpr std::string_view kUiLanguage = "ui.language";
inline constexpr std::string_view kUiDensity = "ui.density";
inline constexpr std::string_view kUiTextSize = "ui.text-size";
inline constexpr std::string_view kUiContrast = "ui.contrast";
inline constexpr std::string_view kSearchHistory = "search.history";
inline constexpr std::string_view kTabsNewPosition = "tabs.new-position";
inline constexpr std::string_view kTabsAfterClose = "tabs.after-close";
inline constexpr std::string_view kTabsSwitchToOpen = "tabs.switch-to-open";
inline constexpr std::string_view kTabsAutomaticPip = "tabs.automatic-pip";
inline constexpr std::string_view kTabsStartup = "tabs.startup";
inline constexpr std::string_view kTabsStartupPages = "tabs.startup-pages";
inline constexpr std::string_view kTabsHome = "tabs.home";
inline constexpr std::string_view kNetworkProxy = "network.proxy";
inline constexpr std::string_view kNetworkProxyAddress = "network.proxy-address";
inline constexpr std::string_view kTimeTrack = "time.track";
inline constexpr std::string_view kTimeRetention = "time.retention";
inline constexpr std::string_view kFocusMinutes = "focus.minutes";
inline constexpr std::string_view kFocusBreaks = "focus.breaks";
inline constexpr std::string_view kFocusGoal = "focus.goal";
inline constexpr std::string_view kFocusBlocked = "focus.blocked";
inline constexpr std::string_view kPerformanceSleep = "performance.sleep";
inline constexpr std::string_view kPerformanceAfter = "performance.after";
inline constexpr std::string_view kPerformanceMemory = "performance.memory";
inline constexpr std::string_view kPerformanceExceptions = "performance.exceptions";
inline constexpr std::string_view kUpdatesAutoCheck = "updates.auto-check";
inline constexpr std::string_view kNetworkBlockerUpdates = "network.blocker-updates";
inline constexpr std::string_view kNetworkExtensionUpdates = "network.extension-updates";
inline constexpr std::string_view kNetworkSiteIcons = "network.site-icons";
inline constexpr std::string_view kNoticeSeenVersion = "notice.seen-version";
inline constexpr std::string_view kNoticeSecurityDismissed = "notice.security-dismissed";
inline constexpr std::string_view kUiTheme = "ui.theme";
inline constexpr std::string_view kUiThemeCustom = "ui.theme-custom";
inline constexpr std::string_view kUiWindowTint = "ui.window-tint";
inline constexpr std::string_view kUiFont = "ui.font";
inline constexpr std::string_view kUiFontSize = "ui.font-size";
inline constexpr std::string_view kUiCodeFont = "ui.code-font";
inline constexpr std::string_view kTabsArchive = "tabs.archive";
inline constexpr std::string_view kTabsExternalPosition = "tabs.external-position";
inline constexpr std::string_view kTabsCloseButton = "tabs.close-button";
inline constexpr std::string_view kUiThemeContrast = "ui.theme-contrast";
inline constexpr std::string_view kNotesEnabled = "notes.enabled";
inline constexpr std::string_view kTasksEnabled = "tasks.enabled";
inline constexpr std::string_view kTimeEnabled = "time.enabled";
inline constexpr std::string_view kWorkFavouriteModels = "work.favourite-models";
inline constexpr std::string_view kZoomDefault = "zoom.default";
inline constexpr std::string_view kPrivacySmartscreen = "privacy.smartscreen";
}  // namespace setting_key

inline constexpr std::size_t kSettableSettingKeyCount = 73;
inline constexpr std::size_t kMaxStartupPages = 10;
inline constexpr std::size_t kMaxSiteHostLines = 256;
inline constexpr std::size_t kMaxFavouriteModels = 64;
inline constexpr std::size_t kMaxFavouriteModelBytes = 160;
inline constexpr std::size_t kMaxVersionTextBytes = 64;
inline constexpr std::size_t kMaxSiteHostInputBytes = 2048;
inline constexpr std::size_t kMaxSiteHostBytes = 253;

// The eleven page zoom levels, in percent.
inline constexpr std::array<std::uint16_t, 11> kZoomLevels = {50, 67, 75, 80, 90, 100, 110, 125, 150, 175, 200};

// Every key the front-end may write, in the settings table's order. These are also exactly the keys that
// `check_profile_setting_value` knows.
std::span<const std::string_view> settable_setting_keys();
bool is_settable_setting_key(std::string_view key);

// True when the key is one of the settable keys and the value passes that key's rule.
bool check_profile_setting_value(std::string_view key, std::string_view value);

// The start-up pages: the serializations of the first 10 distinct lines that read as setting URLs. Lines that no
// longer read are skipped.
std::vector<std::string> parse_url_list_setting(std::string_view value);
// The home page: the serialization of the setting URL the text gives, or none.
std::optional<std::string> normalize_setting_url(std::string_view value);

// A page or typed text reduced to its site's bare host: lower case, ASCII, no "www." prefix, no trailing dot, at
// least one dot. None for addresses, hosts without a dot and schemes other than http and https.
std::optional<std::string> normalize_site_host(std::string_view text);

struct ProxyHostPort {
  std::string host;  // ASCII lower case; an IPv6 address without its brackets
  std::uint16_t port = 0;
  friend bool operator==(const ProxyHostPort&, const ProxyHostPort&) = default;
};

// "host:port": a DNS name, a dotted-quad IPv4 address or a bracketed IPv6 address, and a canonical port from 1 to
// 65,535.
std::optional<ProxyHostPort> parse_proxy_host_port(std::string_view text);

// Readers of stored values whose absence or unreadable form has a fixed meaning. `stored` is none when the key is
// absent from storage.
search::SearchEngine search_engine_setting(std::optional<std::string_view> stored);
// On unless the stored value is exactly "false".
bool search_history_setting(std::optional<std::string_view> stored);
search::shortcuts::SearchShortcutList search_shortcuts_setting(std::optional<std::string_view> stored);
// The built-in default theme when absent.
std::string theme_setting(std::optional<std::string_view> stored);
// 50 when absent or unreadable.
std::uint8_t theme_contrast_setting(std::optional<std::string_view> stored);
// Off unless the stored value is "true".
bool high_contrast_setting(std::optional<std::string_view> stored);

}  // namespace nomvel::core
