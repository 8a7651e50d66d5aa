/*
 * Assembles the view of browser tabs and windows that extensions are given, from single tabs
 * through windows to a whole surface. Each builder checks its own level and returns the first
 * error it meets. The surface builder repeats the tab checks across windows, because a window can
 * only vouch for its own tabs. Unchanged tab text is shared with the previous tab instead of being
 * copied.
 */
#include "nomvel/core/extensions/surfaces.hpp"

#include <algorithm>
#include <unordered_set>

#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::core::extensions {
namespace {

// An unchanged text keeps its old pointer and costs no allocation; a null previous simply leads to
// a copy.
SharedText share_or_copy(const SharedText& previous, std::string_view text) {
  if (previous && *previous == text) return previous;
  return std::make_shared<const std::string>(text);
}

// Adds the window's tabs to `seen`; the first repeated one (within the window or with an earlier one) refuses.
bool insert_unseen(std::unordered_set<ids::ItemId>& seen, const std::vector<ids::ItemId>& tabs) {
  // After a refusal the set holds only part of the tabs, so callers must give up on it, as both do
  // here.
  return std::all_of(tabs.begin(), tabs.end(), [&](ids::ItemId tab) { return seen.insert(tab).second; });
}

}  // namespace

std::expected<ExtensionBrowserTab, ExtensionSurfaceError> build_extension_browser_tab(
    const ExtensionBrowserTab* previous, ids::ItemId id, std::string_view title, const url::Url* url,
    ExtensionTabFlags flags) {
  if (!is_valid_page_title(title)) return std::unexpected(ExtensionSurfaceError::InvalidTabTitle);
  // A null url is allowed and leaves the tab's url null; only a url that is present has to pass
  // the test.
  if (url && !is_public_web_or_extension_url(*url)) return std::unexpected(ExtensionSurfaceError::InvalidTabUrl);
  ExtensionBrowserTab tab{id, share_or_copy(previous ? previous->title : nullptr, title), nullptr, flags};
  if (url) tab.url = share_or_copy(previous ? previous->url : nullptr, url->href());
  return tab;
}

std::expected<LogicalExtensionWindow, ExtensionSurfaceError> build_logical_extension_window(
    std::optional<std::uint64_t> identity, ExtensionWindowFields fields, std::vector<ids::ItemId> tabs,
    std::optional<ids::ItemId> active_tab) {
  if (!identity) return std::unexpected(ExtensionSurfaceError::InvalidWindowIdentity);
  if (tabs.size() > kMaxExtensionWindowTabs) return std::unexpected(ExtensionSurfaceError::TooManyTabs);
  std::unordered_set<ids::ItemId> seen;
  seen.reserve(tabs.size());
  if (!insert_unseen(seen, tabs)) return std::unexpected(ExtensionSurfaceError::DuplicateTab);
  // Relies on the set being filled just above. No active tab is fine, with or without tabs in the
  // window.
  if (active_tab && !seen.contains(*active_tab)) return std::unexpected(ExtensionSurfaceError::ActiveTabMissing);
  return LogicalExtensionWindow{*identity, fields, std::move(tabs), active_tab};
}

std::expected<LogicalExtensionSurface, ExtensionSurfaceError> build_logical_extension_surface(
    ExtensionSurfaceFields fields, std::vector<LogicalExtensionWindow> windows,
    std::optional<std::uint64_t> focused_window) {
  if (windows.size() > kMaxExtensionSurfaceWindows) return std::unexpected(ExtensionSurfaceError::TooManyWindows);
  std::unordered_set<ids::ItemId> seen_tabs;
  std::size_t tab_count = 0;
  for (auto it = windows.begin(); it != windows.end(); ++it) {
    const auto same_id = [&](const LogicalExtensionWindow& w) { return w.id == it->id; };
    if (std::any_of(windows.begin(), it, same_id)) return std::unexpected(ExtensionSurfaceError::DuplicateWindow);
    // Comparing with the first window is enough to prove that all windows share one privacy class.
    if (it != windows.begin() && it->fields.privacy_class != windows.front().fields.privacy_class)
      return std::unexpected(ExtensionSurfaceError::MixedPrivacyClass);
    // The total is tested before this window's tabs enter the set, so the set stays within the
    // surface limit.
    tab_count += it->tabs.size();
    if (tab_count > kMaxExtensionSurfaceTabs) return std::unexpected(ExtensionSurfaceError::TooManyTabs);
    // One set serves all windows, so a tab may belong to only one of them.
    if (!insert_unseen(seen_tabs, it->tabs)) return std::unexpected(ExtensionSurfaceError::DuplicateTab);
  }
  // With no windows, any focused window counts as missing; having none focused is accepted.
  if (focused_window && std::none_of(windows.begin(), windows.end(), [&](const LogicalExtensionWindow& w) {
        return w.id == *focused_window;
      }))
    return std::unexpected(ExtensionSurfaceError::FocusedWindowMissing);
  return LogicalExtensionSurface{fields, std::move(windows), focused_window};
}

}  // namespace nomvel::core::extensions
