/*
 * Checks how items proposed by the engine and the details of a click become the entries of the
 * page's menu. Whole requests go through page_context_menu_entries, single items through
 * convert_context_menu_item, and `shown` flattens the result into strings for comparison. Nothing
 * is displayed and the tests change no shared state. Translated texts are passed in as two
 * functions, one taking English wording and one taking a key with its English fallback.
 */
#include "nomvel/desktop/page_context_menu.hpp"

#include "nomvel/desktop/native_text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace page_context_menu_test {

using namespace nomvel::desktop;
using Kind = nomvel::platform::webview2::ContextMenuItemKind;

// The default label matches no expected text, so an expected "<Copy>" shows that the entry was
// named after `name` and not after the engine's label.
ProposedMenuItem command(std::string name, std::int32_t id, std::string label = "engine label") {
  ProposedMenuItem item;
  item.name = std::move(name);
  item.label = std::move(label);
  item.command_id = id;
  return item;
}
ProposedMenuItem separator() {
  ProposedMenuItem item;
  item.kind = Kind::SEPARATOR;
  item.name = "separator";
  return item;
}

// The menu as one line per entry: "-" for a separator, a command's label with its action ("#id" for the engine's
// command, "@index" for an own item), a submenu's label with its children in brackets.
std::vector<std::string> shown(const std::vector<PageMenuEntry>& entries) {
  std::vector<std::string> lines;
  for (const PageMenuEntry& entry : entries) {
    if (entry.kind == PageMenuEntry::Kind::Separator) {
      lines.emplace_back("-");
      continue;
    }
    if (entry.kind == PageMenuEntry::Kind::Submenu) {
      std::string line = entry.label + " [";
      // Children are rendered by the same function, each followed by "; ", which is why an
      // expected submenu ends in "; ]".
      for (const std::string& child : shown(entry.children)) line += child + "; ";
      lines.push_back(line + "]");
      continue;
    }
    // The number after "@" is the own item's value: 0 split view, 1 private window, 2 image
    // search, 3 selection search, 4 hide elements.
    const bool own = entry.action.kind == PageMenuAction::Kind::OwnItem;
    lines.push_back(entry.label + (own ? " @" : " #") + std::to_string(entry.action.value) +
                    (entry.enabled ? "" : " (disabled)") + (entry.checked ? " (checked)" : ""));
  }
  return lines;
}

// The program's texts, marked so that the test sees which came through them.
const PageMenuTexts kTexts{[](std::string_view english) { return "<" + std::string(english) + ">"; },
                           [](std::string_view key, std::string_view english) {
                             // A text fetched by key shows the key in front, while one fetched by
                             // its English wording is put in angle brackets.
                             return std::string(key) + ":" + std::string(english);
                           }};

TEST(PageContextMenu, ProposedItemsComeInTheProgramsGroupsWithItsOwnItemsWhereTheyApply) {
  // Four spaces follow "jumps". The entry takes the first 28 characters, and the spaces that end
  // this cut are dropped before the ellipsis, which gives "The quick brown fox jumps…".
  const std::string forty = "The quick brown fox jumps    over the lazy dog";
  struct Case {
    std::string_view name;
    PageMenuRequest request;
    std::vector<std::string> menu;
  };
  ProposedMenuItem with_shortcut = command("undo", 11);
  with_shortcut.shortcut = "Ctrl+Z";
  // The program has no text for this name, so the engine's label is shown without its "&" and
  // without angle brackets, in a group at the end.
  ProposedMenuItem unknown = command("print", 90, "&Print page");
  ProposedMenuItem disabled = command("paste", 12);
  disabled.enabled = false;
  ProposedMenuItem looping = command("loop", 40);
  looping.kind = Kind::CHECK_BOX;
  looping.checked = true;
  // A request holds the proposed items, link, image, selection and a flag that leaves out Hide
  // Elements when true; Inspect stays. The proposed order and separators do not decide the layout:
  // openLinkInNewTab comes last in the link case and is shown first.
  const std::vector<Case> cases = {
      {"nothing proposed, nothing to add", {{}, {}, {}, {}, true}, {}},
      {"a link",
       {{command("copyLinkLocation", 4), command("openLinkInNewWindow", 2), separator(), command("saveLinkAs", 3),
         command("openLinkInNewTab", 1)},
        "https://example.test/",
        {},
        {},
        false},
       {"<Open Link in New Tab> #1", "<Open Link in New Window> #2", "<Open Link in Private Window> @1",
        "<Open Link in Split View> @0", "-", "<Save Link As…> #3", "<Copy Link Address> #4", "-",
        "<Hide Elements…> @4"}},
      {"an image without a link",
       {{command("saveImageAs", 20), command("copyImage", 21), command("inspectElement", 99)},
        {},
        "https://example.test/a.png",
        {},
        false},
       {"<Save Image As…> #20", "<Copy Image> #21", "<Search Image with Google Lens> @2", "-", "<Hide Elements…> @4",
        "<Inspect> #99"}},
      {"a long selection",
       {{command("copy", 10)}, {}, {}, forty, false},
       {"<Copy> #10", "native_search_for_selection:Search for “The quick brown fox jumps…” @3", "-",
        "<Hide Elements…> @4"}},
      {"a short selection with the page tools withheld",
       {{command("copy", 10), command("inspectElement", 99)}, {}, {}, "fox", true},
       {"<Copy> #10", "-", "<Inspect> #99"}},
      {"shortcuts, flags and an unknown item",
       {{unknown, disabled, with_shortcut, looping, command("reload", 5)}, {}, {}, {}, true},
       {"<Reload Page> #5", "-", "<Loop> #40 (checked)", "-", "<Undo>\tCtrl+Z #11", "-", "<Paste> #12 (disabled)",
        "-", "Print page #90"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    EXPECT_EQ(shown(page_context_menu_entries(c.request, kTexts)), c.menu);
  }
}

TEST(PageContextMenu, TheMenuSpeaksTheNativeLanguageAndNamesTheMisspelledPictureInPicture) {
  constexpr NativeCatalogRow rows[] = {{"de", R"({
  "native_copy": "Kopieren",
  "native_picture_in_picture": "Bild im Bild",
  "native_search_for_selection": "Nach „{text}“ suchen"
})"}};
  NativeTexts german(rows);
  // The catalog has no row for "Select All" or "Hide Elements…", so those stay English in the
  // German menu.
  german.set_language("de", {});
  const PageMenuTexts texts{[&german](std::string_view english) { return german.localize(english); },
                            [&german](std::string_view key, std::string_view english) {
                              return german.lookup(key, english);
                            }};
  // The misspelling must stay: the item's label is "engine label", so "Bild im Bild" can appear
  // only if the name is recognised as written here.
  PageMenuRequest request{{command("copy", 10), command("pictureInPciture", 41), command("selectAll", 11)},
                          {},
                          {},
                          "Ünïcödé wörds that run on and on",
                          false};
  // The selection is cut by characters, not bytes: "Ünïcödé wörds that run on an" is 28 characters
  // but 33 bytes in UTF-8.
  EXPECT_EQ(shown(page_context_menu_entries(request, texts)),
            (std::vector<std::string>{"Bild im Bild #41", "-", "Kopieren #10", "Select All #11",
                                      "Nach „Ünïcödé wörds that run on an…“ suchen @3", "-",
                                      "Hide Elements… @4"}));
  // With both text functions empty, the English wording is used and the selection is still filled
  // in.
  EXPECT_EQ(shown(page_context_menu_entries(request, {})),
            (std::vector<std::string>{"Picture in Picture #41", "-", "Copy #10", "Select All #11",
                                      "Search for “Ünïcödé wörds that run on an…” @3", "-", "Hide Elements… @4"}));
}

TEST(PageContextMenu, ASubmenuKeepsItsConvertedChildrenGroupedAtItsSeparatorsOrIsLeftOut) {
  ProposedMenuItem submenu;
  submenu.kind = Kind::SUBMENU;
  submenu.name = "share";
  submenu.label = "S&hare";
  // The leading separator is dropped and the adjacent pair becomes one, leaving First, a line and
  // Copy.
  submenu.children = {separator(), command("first", 1, "F&irst"), separator(), separator(), command("copy", 2)};
  EXPECT_EQ(shown({*convert_context_menu_item(submenu, kTexts)}),
            (std::vector<std::string>{"Share [First #1; -; <Copy> #2; ]"}));
  ProposedMenuItem empty = submenu;
  empty.children = {separator()};
  // Once its separator is dropped nothing is left, so the submenu gives no entry at all.
  EXPECT_FALSE(convert_context_menu_item(empty, kTexts));
  EXPECT_FALSE(convert_context_menu_item(separator(), kTexts));
  // Without the program's texts the English names are shown.
  EXPECT_EQ(convert_context_menu_item(command("copy", 2), {})->label, "Copy");
}

}  // namespace page_context_menu_test
