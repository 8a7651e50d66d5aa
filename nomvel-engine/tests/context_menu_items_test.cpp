#include "nomvel/engine/context_menu_items.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"

namespace context_menu_items_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
using Kind = wv2::ContextMenuItemKind;

// A proposed item with its children; `broken` names the one call that fails.
struct Node final : wv2::ContextMenuItem {
  Kind kind = Kind::COMMAND;
  std::string name;
  std::string label;
  std::string shortcut;
  std::int32_t id = 0;
  bool checked = false;
  std::string broken;
  std::shared_ptr<wv2::ContextMenuItemCollection> children;

  template <class T>
  wv2::Result<T> unless(const char* call, T value) {
    if (broken == call) return std::unexpected(wv2::E_FAIL);
    return value;
  }
  wv2::Result<std::string> get_Name() override { return unless("name", name); }
  wv2::Result<std::string> get_Label() override { return unless("label", label); }
  wv2::Result<std::int32_t> get_CommandId() override { return unless("id", id); }
  wv2::Result<std::string> get_ShortcutKeyDescription() override { return unless("shortcut", shortcut); }
  wv2::Result<Kind> get_Kind() override { return unless("kind", kind); }
  wv2::Result<bool> get_IsEnabled() override { return unless("enabled", true); }
  wv2::Hr put_IsEnabled(bool) override { return wv2::E_NOTIMPL; }
  wv2::Result<bool> get_IsChecked() override { return unless("checked", checked); }
  wv2::Hr put_IsChecked(bool) override { return wv2::E_NOTIMPL; }
  wv2::Result<std::shared_ptr<wv2::ContextMenuItemCollection>> get_Children() override {
    return unless("children", children);
  }
};

struct Menu final : wv2::ContextMenuItemCollection {
  std::vector<std::shared_ptr<Node>> items;
  wv2::Result<std::uint32_t> get_Count() override { return static_cast<std::uint32_t>(items.size()); }
  wv2::Result<std::shared_ptr<wv2::ContextMenuItem>> GetValueAtIndex(std::uint32_t index) override {
    if (index >= items.size()) return std::unexpected(wv2::E_INVALIDARG);
    return items[index];
  }
  wv2::Hr RemoveValueAtIndex(std::uint32_t) override { return wv2::E_NOTIMPL; }
  wv2::Hr InsertValueAtIndex(std::uint32_t, std::shared_ptr<wv2::ContextMenuItem>) override { return wv2::E_NOTIMPL; }
};

std::shared_ptr<Node> command(std::string name, std::int32_t id = 1) {
  auto node = std::make_shared<Node>();
  node->name = name;
  node->label = name;
  node->id = id;
  return node;
}
std::shared_ptr<Node> separator() {
  auto node = std::make_shared<Node>();
  node->kind = Kind::SEPARATOR;
  return node;
}
std::shared_ptr<Node> submenu(std::string name, std::vector<std::shared_ptr<Node>> children) {
  auto node = command(std::move(name));
  node->kind = Kind::SUBMENU;
  auto menu = std::make_shared<Menu>();
  menu->items = std::move(children);
  node->children = menu;
  return node;
}

std::optional<std::vector<ContextMenuEntry>> read(std::vector<std::shared_ptr<Node>> items) {
  Menu menu;
  menu.items = std::move(items);
  int budget = kContextMenuItemBudget;
  return read_context_menu_items(menu, false, budget);
}

std::vector<std::string> names(const std::vector<ContextMenuEntry>& entries) {
  std::vector<std::string> out;
  for (const ContextMenuEntry& entry : entries) {
    out.push_back(entry.kind == Kind::SEPARATOR ? "-" : entry.name);
    for (const ContextMenuEntry& child : entry.children) out.push_back(">" + child.name);
  }
  return out;
}

TEST(ContextMenuItems, TheBudgetCountsEveryLevelAndOnlyOneLevelOfNonEmptySubmenusIsKept) {
  std::vector<std::shared_ptr<Node>> hundred;
  for (int i = 0; i < 100; ++i) hundred.push_back(i % 10 == 9 ? separator() : command("c" + std::to_string(i), i));
  const auto first = read(hundred);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->size(), 96u);
  EXPECT_EQ(first->back().name, "c95");

  // The submenu and its two children take three of the budget; the nested and the empty submenu are left out, and
  // the children they took are counted all the same.
  std::vector<std::shared_ptr<Node>> nested{
      submenu("share", {command("a"), submenu("inner", {command("deep")})}), submenu("empty", {}),
      submenu("only-inner", {submenu("inner2", {})}), separator()};
  for (int i = 0; i < 100; ++i) nested.push_back(command("t" + std::to_string(i)));
  const auto second = read(nested);
  ASSERT_TRUE(second);
  const std::vector<std::string> all = names(*second);
  const std::vector<std::string> head(all.begin(), all.begin() + 4);
  EXPECT_EQ(head, (std::vector<std::string>{"share", ">a", "-", "t0"}));
  // 3 (share, a, inner) + 1 (empty) + 2 (only-inner, inner2) + 1 separator = 7 used before the commands.
  EXPECT_EQ(second->back().name, "t88");
}

TEST(ContextMenuItems, AFailedCallForAnItemGivesNoListAndLongTextsAreDropped) {
  for (const char* call : {"kind", "name", "label", "id", "enabled", "checked", "children"}) {
    auto broken = command("x");
    broken->broken = call;
    if (std::string(call) == "checked") broken->kind = Kind::CHECK_BOX;
    if (std::string(call) == "children") broken->kind = Kind::SUBMENU;
    EXPECT_EQ(read({command("ok"), broken}), std::nullopt) << call;
  }
  auto radio = command("r", 7);
  radio->kind = Kind::RADIO;
  radio->checked = true;
  radio->shortcut = "Ctrl+R";
  auto wordy = command(std::string(257, 'n'));
  wordy->label = std::string(257, 'l');
  wordy->shortcut = std::string(257, 's');
  auto unreadable_shortcut = command("u");
  unreadable_shortcut->broken = "shortcut";
  const auto got = read({radio, wordy, unreadable_shortcut});
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (ContextMenuEntry{Kind::RADIO, "r", "r", "Ctrl+R", 7, true, true, {}}));
  EXPECT_EQ((*got)[1], (ContextMenuEntry{Kind::COMMAND, "", "", std::nullopt, 1, true, false, {}}));
  EXPECT_EQ((*got)[2].shortcut, std::nullopt);
}

}  // namespace context_menu_items_test
