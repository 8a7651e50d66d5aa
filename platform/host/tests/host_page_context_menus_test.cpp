/*
 * Checks the two adapters that let a page's menus and saves use the host's own UI, which
 * ScriptedNativeUi plays here. A menu goes out as MenuItem entries whose ids are the command
 * numbers written as text, and the answered id is turned back into a number for the callback. A
 * save goes out as a file request split into folder and name, and the chosen path is handed to its
 * callback. In both, the test gives the answer after the call has returned.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "nomvel/platform/host/page_context_menus.hpp"

namespace nomvel::platform::host {
namespace host_page_context_menus_test {

using webview2::ContextMenuItemKind;
using webview2::PresentedMenuItem;

TEST(HostPageContextMenus, ALayersMenuIsAPopupOfTheHostAndItsChoiceComesBackAsTheCommandId) {
  ScriptedNativeUi ui;
  auto presenter = page_context_menu_presenter(ui);
  // The check box is the one entry expected to carry a checked state; plain commands get none
  // rather than false. The submenu's own number 7 is dropped, leaving an empty id.
  const std::vector<PresentedMenuItem> items = {
      {50104, "copyLinkLocation", "Copy link address", ContextMenuItemKind::COMMAND, true, false, {}},
      {0, "", "", ContextMenuItemKind::SEPARATOR, true, false, {}},
      {50130, "loop", "Loop", ContextMenuItemKind::CHECK_BOX, true, true, {}},
      {50154, "paste", "Paste", ContextMenuItemKind::COMMAND, false, false, {}},
      {7, "more", "More", ContextMenuItemKind::SUBMENU, true, false,
       {{50153, "copy", "Copy", ContextMenuItemKind::COMMAND, true, false, {}}}},
  };
  const auto item = [](std::string id, std::string label, bool enabled, std::optional<bool> checked) {
    MenuItem entry;
    entry.id = std::move(id);
    entry.label = std::move(label);
    entry.enabled = enabled;
    entry.checked = checked;
    return entry;
  };
  MenuItem separator;
  separator.separator = true;
  MenuItem more = item("", "More", true, std::nullopt);
  more.submenu = {item("50153", "Copy", true, std::nullopt)};
  const std::vector<MenuItem> expected = {item("50104", "Copy link address", true, std::nullopt), separator,
                                          item("50130", "Loop", true, true), item("50154", "Paste", false, std::nullopt),
                                          more};

  struct Case {
    std::optional<std::string> answer;  // the host menu's: an item's id, or dismissed
    std::optional<std::int32_t> command;
  };
  // "50153" sits in the submenu and still comes back as its command. "501x" gives no command
  // rather than 501, because the whole id has to be a number.
  const Case cases[] = {{"50104", 50104}, {"50153", 50153}, {std::nullopt, std::nullopt}, {"501x", std::nullopt}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // The outer optional tells whether the callback ran, the inner one whether it brought a
    // command, so a dismissed menu differs from a missing call.
    std::optional<std::optional<std::int32_t>> chosen;
    ASSERT_TRUE(presenter->show_context_menu(win32::HWND{42}, win32::POINT{30, 40}, items,
                                             [&](std::optional<std::int32_t> command) { chosen = command; }));
    ASSERT_EQ(ui.popups(), i + 1);
    EXPECT_EQ(ui.popup(i).window, win32::HWND{42});
    EXPECT_EQ(std::pair(ui.popup(i).x, ui.popup(i).y), std::pair(30.0, 40.0));
    EXPECT_EQ(ui.popup(i).items, expected);
    ASSERT_TRUE(ui.answer_menu(i, cases[i].answer));
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, cases[i].command);
  }
  // A menu the host cannot show is refused, and nothing is ever chosen from it.
  ui.refuse_menus = true;
  bool called = false;
  EXPECT_FALSE(presenter->show_context_menu(win32::HWND{42}, {}, items, [&](auto) { called = true; }));
  EXPECT_FALSE(called);
}

TEST(HostPageContextMenus, ASaveAsksTheHostsChooserInTheSuggestedFolderForTheSuggestedName) {
  ScriptedNativeUi ui;
  auto dialog = page_save_dialog(ui);
  struct Case {
    const char* suggested;
    const char* folder;
    const char* name;
    std::optional<std::string> answer;
  };
  // A suggestion without a directory, such as page.mhtml, leaves the folder empty and is used
  // whole as the name.
  const Case cases[] = {{"/home/me/Downloads/report.pdf", "/home/me/Downloads", "report.pdf", "/tmp/r.pdf"},
                        {"page.mhtml", "", "page.mhtml", std::nullopt}};
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::optional<std::optional<std::string>> answered;
    dialog->ask_save_path(cases[i].suggested, [&](std::optional<std::string> path) { answered = std::move(path); });
    ASSERT_EQ(ui.file_requests(), i + 1);
    EXPECT_EQ(ui.file_request(i).kind, FileDialogRequest::Kind::Save);
    EXPECT_EQ(ui.file_request(i).folder, cases[i].folder);
    EXPECT_EQ(ui.file_request(i).default_name, cases[i].name);
    EXPECT_FALSE(answered.has_value());  // never inside the call
    ASSERT_TRUE(ui.answer_file(i, cases[i].answer));
    // For a cancelled chooser the expected value is an engaged optional holding an empty one,
    // which a callback that never ran would not equal.
    EXPECT_EQ(answered, std::optional<std::optional<std::string>>(cases[i].answer));
  }
}

}  // namespace host_page_context_menus_test
}  // namespace nomvel::platform::host
