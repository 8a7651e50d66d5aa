#pragma once
// The application settings the shell reads once when it starts, and what each stored text gives. No setting can stop
// the start: a failed read, a missing value and a bad value all give the start value, and nothing is written back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/view_lifecycle.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/core/time_focus.hpp"

namespace nomvel::app {

class AppStorePort;

inline constexpr std::int64_t kDefaultRetentionDays = 90;
inline constexpr std::size_t kMaxBlockedSites = 256;
inline constexpr std::uint16_t kDefaultZoomPercent = 100;

struct TimeSettings {
  bool enabled = true;
  bool track = true;
  bool active = true;  // tracking and enabled
  std::int64_t retention_days = kDefaultRetentionDays;
  std::vector<std::string> blocked_sites;
  std::optional<core::FocusSession> focus_session;
};

struct SearchPreferences {
  core::search::shortcuts::SearchShortcutList shortcuts;
  std::string custom_url;
  core::search::SearchEngine engine = core::search::SearchEngine::DuckDuckGo;
  bool history = true;
};

enum class NewTabPosition : std::uint8_t { End = 0, AfterCurrent = 1 };
enum class ExternalTabPosition : std::uint8_t { End = 0, AfterCurrent = 1, NewTab = 2 };
enum class AfterClose : std::uint8_t { Next = 0, Previous = 1, Recent = 2 };
enum class TabArchive : std::uint8_t { Never = 0, HalfDay = 1, Day = 2, Week = 3 };

struct TabPreferences {
  std::vector<std::string> startup_pages;
  std::optional<std::string> home;
  NewTabPosition new_position = NewTabPosition::End;
  bool switch_to_open = true;
  bool automatic_pip = true;
  bool startup_new_tab = true;
  bool startup_pages_enabled = false;
  ExternalTabPosition external_position = ExternalTabPosition::NewTab;
  AfterClose after_close = AfterClose::Next;
  TabArchive archive = TabArchive::Never;
};

struct NetworkPreferences {
  std::string proxy;
  std::string proxy_address;
};

struct ShellStartSettings {
  bool site_icons_enabled = false;  // "network.site-icons" behind the consent answer
  TimeSettings time;
  SearchPreferences search;
  TabPreferences tabs;
  NetworkPreferences network;
  std::uint16_t default_zoom = kDefaultZoomPercent;
  ViewLifecycleSettings view_lifecycle;
};

// Reads every start key once, in the shell's fixed order, one key at a time.
ShellStartSettings read_shell_start_settings(AppStorePort& store);

// One stored text each; keys of other families are ignored. A missing time key is applied as an empty text.
void apply_time_preference(TimeSettings& time, std::string_view key, std::string_view value);
void apply_tab_preference(TabPreferences& tabs, std::string_view key, std::string_view value);
void apply_network_preference(NetworkPreferences& network, std::string_view key, std::string_view value);
// One of the page zoom levels written without sign or leading zeros, else 100.
std::uint16_t default_zoom_setting(std::optional<std::string_view> stored);

}  // namespace nomvel::app
