#pragma once
// The browser as extensions see it: a projection of the shell's windows and tabs (the logical browser surface) that
// the shell rebuilds and hands to the page engine. The builders only check bounds and consistency; which windows
// and tabs a profile's extensions may see is the shell's choice.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/core/extensions/shared_text.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core::extensions {

inline constexpr std::size_t kMaxExtensionWindowTabs = 1024;
inline constexpr std::size_t kMaxExtensionSurfaceWindows = 64;
inline constexpr std::size_t kMaxExtensionSurfaceTabs = 1024;

// What the shell reports when a builder refuses.
inline constexpr std::string_view kExtensionTabRefusedMessage = "extension browser tab metadata failed validation";
inline constexpr std::string_view kExtensionWindowRefusedMessage = "logical extension window failed validation";
inline constexpr std::string_view kExtensionSurfaceRefusedMessage = "logical extension surface failed validation";

// The order is fixed.
enum class ExtensionSurfaceError : std::uint8_t {
  InvalidWindowIdentity,
  InvalidTabTitle,
  InvalidTabUrl,
  TooManyWindows,
  TooManyTabs,
  DuplicateWindow,
  DuplicateTab,
  FocusedWindowMissing,
  ActiveTabMissing,
  MixedPrivacyClass,
};

// Copied from the tab's item record.
struct ExtensionTabFlags {
  bool pinned = false;
  bool audible = false;
  bool muted = false;

  friend bool operator==(const ExtensionTabFlags&, const ExtensionTabFlags&) = default;
};

struct ExtensionBrowserTab {
  ids::ItemId id;
  SharedText title;  // never null: 1 to 512 characters of the page-title rule
  SharedText url;    // null when the tab shows nothing extensions may see; else public web or an extension page
  ExtensionTabFlags flags;
};

// `previous`, when given, is the tab's last record: a title or URL equal to its own is shared, not copied. `url` is
// refused unless it is public web or an extension page.
std::expected<ExtensionBrowserTab, ExtensionSurfaceError> build_extension_browser_tab(
    const ExtensionBrowserTab* previous, ids::ItemId id, std::string_view title, const url::Url* url,
    ExtensionTabFlags flags);

// Every window of one surface must share one privacy class: a profile's extensions never see normal and private
// windows side by side.
enum class ExtensionPrivacyClass : std::uint8_t { Normal, Private };

// The window fields the projection carries. Only `privacy_class` is checked; the others pass through as the shell
// gives them.
struct ExtensionWindowFields {
  ExtensionPrivacyClass privacy_class = ExtensionPrivacyClass::Normal;
  ids::SpaceId space;
  std::uint64_t native_window = 0;

  friend bool operator==(const ExtensionWindowFields&, const ExtensionWindowFields&) = default;
};

struct LogicalExtensionWindow {
  std::uint64_t id = 0;
  ExtensionWindowFields fields;
  std::vector<ids::ItemId> tabs;         // at most 1,024, no repeats
  std::optional<ids::ItemId> active_tab;  // one of `tabs`

  friend bool operator==(const LogicalExtensionWindow&, const LogicalExtensionWindow&) = default;
};

// Checks, in order: an identity, at most 1,024 tabs, no repeated tab, an active tab among the tabs.
std::expected<LogicalExtensionWindow, ExtensionSurfaceError> build_logical_extension_window(
    std::optional<std::uint64_t> identity, ExtensionWindowFields fields, std::vector<ids::ItemId> tabs,
    std::optional<ids::ItemId> active_tab);

// Copied from the shell: the profile whose extensions see the surface and the surface's generation.
struct ExtensionSurfaceFields {
  ids::ProfileId profile;
  std::uint64_t generation = 0;

  friend bool operator==(const ExtensionSurfaceFields&, const ExtensionSurfaceFields&) = default;
};

struct LogicalExtensionSurface {
  ExtensionSurfaceFields fields;
  std::vector<LogicalExtensionWindow> windows;  // at most 64, no repeated window
  std::optional<std::uint64_t> focused_window;  // one of `windows`

  friend bool operator==(const LogicalExtensionSurface&, const LogicalExtensionSurface&) = default;
};

// At most 64 windows of one privacy class, at most 1,024 tabs over all of them, no tab in two places, and a focused
// window among them. A surface without windows is always valid.
std::expected<LogicalExtensionSurface, ExtensionSurfaceError> build_logical_extension_surface(
    ExtensionSurfaceFields fields, std::vector<LogicalExtensionWindow> windows,
    std::optional<std::uint64_t> focused_window);

}  // namespace nomvel::core::extensions
