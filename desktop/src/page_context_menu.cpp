/*
 * Turns the items the page engine proposes for a context menu into the program's own menu, in a
 * fixed order and with its own wording. Fixed groups pick proposed items by name and mix in the
 * program's own items; proposed items that no group names follow, and a closing group comes last.
 * Each item passes through one conversion that relabels it and recurses into submenus. Flattening
 * then joins the groups that have entries with separators, at the top level and inside submenus
 * alike.
 */
#include "nomvel/desktop/page_context_menu.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <utility>
#include <variant>

#include "nomvel/core/utf8.hpp"

namespace nomvel::desktop {

namespace page_context_menu {

using Kind = platform::webview2::ContextMenuItemKind;

struct NamedLabel {
  std::string_view name;
  std::string_view english;
};
// Names are matched exactly, so the two spellings of picture in picture each need an entry to get
// the same label. The English text is also the key handed to the translation lookup.
constexpr std::array<NamedLabel, 26> kLabels = {{
    {"back", "Back"},
    {"forward", "Forward"},
    {"reload", "Reload Page"},
    {"cut", "Cut"},
    {"copy", "Copy"},
    {"paste", "Paste"},
    {"pasteAndMatchStyle", "Paste as Plain Text"},
    {"selectAll", "Select All"},
    {"undo", "Undo"},
    {"redo", "Redo"},
    {"openLinkInNewTab", "Open Link in New Tab"},
    {"openLinkInNewWindow", "Open Link in New Window"},
    {"saveLinkAs", "Save Link As…"},
    {"copyLinkLocation", "Copy Link Address"},
    {"openImageInNewTab", "Open Image in New Tab"},
    {"openImageInNewWindow", "Open Image in New Window"},
    {"saveImageAs", "Save Image As…"},
    {"copyImage", "Copy Image"},
    {"copyImageLocation", "Copy Image Address"},
    {"saveVideoAs", "Save Video As…"},
    {"saveAudioAs", "Save Audio As…"},
    {"loop", "Loop"},
    {"showAllControls", "Show Controls"},
    {"pictureInPicture", "Picture in Picture"},
    {"pictureInPciture", "Picture in Picture"},
    {"inspectElement", "Inspect"},
}};

// A group's entry: a proposed item's name, or one of the program's own items.
using GroupEntry = std::variant<std::string_view, OwnPageMenuItem>;
using O = OwnPageMenuItem;
// The order here is the order on screen, and each inner list becomes one block between separators.
// A name without an entry in `kLabels`, such as "copyLink", is still placed here but keeps the
// label it was proposed with. The static storage also keeps the names alive for the views that
// `collect` puts in its set.
const std::vector<std::vector<GroupEntry>>& ordered_groups() {
  static const std::vector<std::vector<GroupEntry>> groups = {
      {"back", "forward", "reload"},
      {"openLinkInNewTab", "openLinkInNewWindow", O::OpenLinkInPrivateWindow, O::OpenLinkInSplitView},
      {"saveLinkAs", "copyLinkLocation", "copyLink"},
      {"openImageInNewTab", "openImageInNewWindow", "saveImageAs", "copyImage", "copyImageLocation", O::SearchImage},
      {"loop", "showAllControls", "pictureInPicture", "pictureInPciture", "saveVideoAs", "saveAudioAs", "saveMediaAs"},
      {"undo", "redo"},
      {"cut", "copy", "paste", "pasteAndMatchStyle", "selectAll", O::SearchForSelection},
  };
  return groups;
}
const std::vector<GroupEntry>& last_group() {
  static const std::vector<GroupEntry> group = {O::HideElements, "inspectElement"};
  return group;
}

constexpr std::size_t kSelectionShownChars = 28;

// Removes every ampersand, so a proposed label such as "Save &as" is shown as "Save as".
std::string without_ampersands(std::string_view label) {
  std::string shown(label);
  std::erase(shown, '&');
  return shown;
}

// Without a lookup function the English text itself is shown.
std::string localized(const PageMenuTexts& texts, std::string_view english) {
  return texts.text ? texts.text(english) : std::string(english);
}

// The selection as the search item names it: whole up to 28 characters, else its first 28 without the white space
// they end in, and an ellipsis.
std::string shown_selection(std::string_view selection) {
  const auto count = core::utf8::count_chars(selection);
  // A selection whose characters could not be counted takes the shortening path below, as a long
  // one does.
  if (count && *count <= kSelectionShownChars) return std::string(selection);
  std::string_view head = core::utf8::first_chars(selection, kSelectionShownChars);
  while (!head.empty()) {
    // Finds the start of the last character, which may span several bytes: if a 10-byte head ends
    // in a 3-byte character, index 9 is moved back to 7. Cutting there removes whole characters
    // only. With 28 characters of which the last two are spaces, the loop runs twice and leaves 26
    // before the ellipsis.
    std::size_t at = core::utf8::floor_char_boundary(head, head.size() - 1);
    std::size_t pos = at;
    const auto c = core::utf8::next(head, pos);
    if (!c || !core::utf8::is_white_space(*c)) break;
    head = head.substr(0, at);
  }
  return std::string(head) + "…";
}

// Returns nothing when the request lacks what the item acts on: a link, an image source or a
// selection. `withhold_page_tools` further holds back the selection search and element hiding, but
// not the link and image items.
std::optional<PageMenuEntry> own_item(OwnPageMenuItem item, const PageMenuRequest& request,
                                      const PageMenuTexts& texts) {
  PageMenuEntry entry;
  // The enum value travels as a plain integer in the action; the menu host casts it back when the
  // item is chosen.
  entry.action = {PageMenuAction::Kind::OwnItem, static_cast<std::int32_t>(item)};
  switch (item) {
    case O::OpenLinkInSplitView:
      if (!request.link_url) return std::nullopt;
      entry.label = localized(texts, "Open Link in Split View");
      break;
    case O::OpenLinkInPrivateWindow:
      if (!request.link_url) return std::nullopt;
      entry.label = localized(texts, "Open Link in Private Window");
      break;
    case O::SearchImage:
      if (!request.source_url) return std::nullopt;
      entry.label = localized(texts, "Search Image with Google Lens");
      break;
    case O::SearchForSelection: {
      if (!request.selection || request.withhold_page_tools) return std::nullopt;
      constexpr std::string_view english = "Search for “{text}”";
      std::string label = texts.key ? texts.key("native_search_for_selection", english) : std::string(english);
      if (const auto at = label.find("{text}"); at != std::string::npos) {
        // The 6 is the length of "{text}". A translation without that placeholder is shown
        // unchanged, without the selection.
        label.replace(at, 6, shown_selection(*request.selection));
      }
      entry.label = std::move(label);
      break;
    }
    case O::HideElements:
      if (request.withhold_page_tools) return std::nullopt;
      entry.label = localized(texts, "Hide Elements…");
      break;
  }
  return entry;
}

// Entries come out in the order of the group, not in that of the request. Where several proposed
// items share a name, only the first is taken.
std::vector<PageMenuEntry> collect(const std::vector<GroupEntry>& group, const PageMenuRequest& request,
                                   const PageMenuTexts& texts, std::set<std::string_view>& used) {
  std::vector<PageMenuEntry> entries;
  for (const GroupEntry& wanted : group) {
    if (const auto* own = std::get_if<OwnPageMenuItem>(&wanted)) {
      if (auto entry = own_item(*own, request, texts)) entries.push_back(std::move(*entry));
      continue;
    }
    const std::string_view name = std::get<std::string_view>(wanted);
    // Marked before the search and the conversion, so an item that converts to nothing, or a
    // second one of the same name, does not turn up later among the leftover items.
    used.insert(name);
    const auto found = std::ranges::find(request.items, name, &ProposedMenuItem::name);
    if (found == request.items.end()) continue;
    if (auto entry = convert_context_menu_item(*found, texts)) entries.push_back(std::move(*entry));
  }
  return entries;
}

}  // namespace page_context_menu

std::optional<PageMenuEntry> convert_context_menu_item(const ProposedMenuItem& item, const PageMenuTexts& texts) {
  using namespace page_context_menu;
  // Proposed separators yield no entry. At the top level they are ignored, and in a submenu they
  // only mark where a new group starts.
  if (item.kind == Kind::SEPARATOR) return std::nullopt;
  if (item.kind == Kind::SUBMENU) {
    // Starts with one empty group so that `back()` is valid for children that come before the
    // first separator.
    std::vector<std::vector<PageMenuEntry>> groups(1);
    for (const ProposedMenuItem& child : item.children) {
      if (child.kind == Kind::SEPARATOR) {
        groups.emplace_back();
      } else if (auto entry = convert_context_menu_item(child, texts)) {
        groups.back().push_back(std::move(*entry));
      }
    }
    PageMenuEntry submenu;
    submenu.kind = PageMenuEntry::Kind::Submenu;
    submenu.children = flatten_menu_groups(std::move(groups));
    // A submenu left with no entries is dropped whole, so the user never opens an empty one.
    if (submenu.children.empty()) return std::nullopt;
    submenu.label = without_ampersands(item.label);
    return submenu;
  }
  PageMenuEntry entry;
  const auto named = std::ranges::find(kLabels, item.name, &NamedLabel::name);
  // A known name gets the program's own translated wording; an unknown one keeps its proposed
  // label.
  entry.label = named != kLabels.end() ? localized(texts, named->english) : without_ampersands(item.label);
  // The tab divides the label from the shortcut text, as Win32 menus expect.
  if (item.shortcut) entry.label += "\t" + *item.shortcut;
  entry.action = {PageMenuAction::Kind::EngineCommand, item.command_id};
  entry.enabled = item.enabled;
  entry.checked = item.checked;
  return entry;
}

// Puts a separator only between two groups that have entries, so none can lead, trail or double
// up. Groups of 2, 0 and 1 entries give four: two items, a separator and one item.
std::vector<PageMenuEntry> flatten_menu_groups(std::vector<std::vector<PageMenuEntry>> groups) {
  std::vector<PageMenuEntry> flat;
  for (auto& group : groups) {
    if (group.empty()) continue;
    if (!flat.empty()) flat.push_back(PageMenuEntry{PageMenuEntry::Kind::Separator, {}, {}, true, false, {}});
    for (auto& entry : group) flat.push_back(std::move(entry));
  }
  return flat;
}

std::vector<PageMenuEntry> page_context_menu_entries(const PageMenuRequest& request, const PageMenuTexts& texts) {
  using namespace page_context_menu;
  std::set<std::string_view> used;
  std::vector<std::vector<PageMenuEntry>> groups;
  for (const auto& group : ordered_groups()) groups.push_back(collect(group, request, texts, used));
  // The closing group is collected before the leftovers although it is shown after them. Its names
  // must already be in `used`, or "inspectElement" would appear in both places.
  std::vector<PageMenuEntry> last = collect(last_group(), request, texts, used);
  std::vector<PageMenuEntry> others;
  for (const ProposedMenuItem& item : request.items) {
    if (used.contains(item.name)) continue;
    if (auto entry = convert_context_menu_item(item, texts)) others.push_back(std::move(*entry));
  }
  groups.push_back(std::move(others));
  groups.push_back(std::move(last));
  return flatten_menu_groups(std::move(groups));
}

}  // namespace nomvel::desktop
