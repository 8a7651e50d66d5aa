/*
 * Tests the three layers that describe browser state to extensions: a tab record, a window of tab
 * ids, and a surface made of windows. Each layer has a builder that returns the value or the first
 * rule broken, so many rows break two rules at once to pin down the order of checks. Window tests
 * work on bare tab ids and need no tab records, while surface tests first build valid windows and
 * then combine them.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/extensions/surfaces.hpp"
#include "work/repeat.hpp"

namespace extensions_surfaces_test {

using namespace nomvel::core;
using namespace nomvel::core::extensions;
using nomvel::core::work::testing_util::repeat;
using Error = ExtensionSurfaceError;

ids::ItemId item(std::uint64_t n) { return ids::ItemId(Ulid{0x0191'0000'0000'0000, n}); }

// Ids are consecutive, so items(1, 3) holds 1, 2 and 3. Callers needing separate ranges must
// choose starting points far enough apart.
std::vector<ids::ItemId> items(std::uint64_t first, std::size_t count) {
  std::vector<ids::ItemId> out;
  for (std::size_t i = 0; i < count; ++i) out.push_back(item(first + i));
  return out;
}

// Builds a tab with no previous record and returns just its error, or nothing on success. An
// absent URL text is passed on as a null pointer, meaning a tab without a URL.
std::optional<Error> tab_error(std::string_view title, std::optional<std::string_view> url_text) {
  std::optional<nomvel::url::Url> url;
  if (url_text) url = nomvel::url::parse(*url_text);
  // Without this, a fixture that fails to parse would be handed over as no URL at all, and a row
  // expecting success could pass for the wrong reason.
  if (url_text && !url) ADD_FAILURE() << "fixture URL does not parse: " << *url_text;
  const auto tab = build_extension_browser_tab(nullptr, item(1), title, url ? &*url : nullptr, {});
  if (tab) return std::nullopt;
  return tab.error();
}

TEST(ExtensionBrowserTab, TitleAndUrlRules) {
  struct Case {
    std::string title;
    std::optional<std::string> url;
    std::optional<Error> error;
  };
  // The title limit is 512 characters whatever their byte length, and an empty title is refused.
  // The literal with the invalid byte is split in two because a hex escape takes in every hex
  // digit after it, and b is one.
  const Case cases[] = {
      {"Example", std::nullopt, std::nullopt},
      {repeat("a", 512), std::nullopt, std::nullopt},
      {repeat("\u00E9", 512), std::nullopt, std::nullopt},  // characters, not bytes (1,024 bytes)
      {repeat("a", 513), std::nullopt, Error::InvalidTabTitle},
      {"", std::nullopt, Error::InvalidTabTitle},
      {"a\tb", std::nullopt, Error::InvalidTabTitle},
      {"a\u0085b", std::nullopt, Error::InvalidTabTitle},      // C1 control
      {"a\u200Eb", std::nullopt, Error::InvalidTabTitle},      // left-to-right mark
      {"a\u202Eb", std::nullopt, Error::InvalidTabTitle},      // right-to-left override
      {"a\u2069b", std::nullopt, Error::InvalidTabTitle},      // pop directional isolate
      {"a\xFF" "b", std::nullopt, Error::InvalidTabTitle},     // not UTF-8
      {"  spaced  ", std::nullopt, std::nullopt},              // no trimming
      {"Page", "https://example.com/a", std::nullopt},
      {"Page", "about:blank", std::nullopt},
      {"Page", "chrome-extension://abcdefghijklmnopabcdefghijklmnop/popup.html", std::nullopt},
      {"Page", "nomvel-app://settings/", Error::InvalidTabUrl},
      {"Page", "view-source:https://example.com/", Error::InvalidTabUrl},
      {"Page", "http://asset.localhost/index.html", Error::InvalidTabUrl},
      {"Page", "file:///etc/passwd", Error::InvalidTabUrl},
      {"", "nomvel-app://settings/", Error::InvalidTabTitle},  // the title is checked first
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tab_error(c.title, c.url), c.error) << c.title.substr(0, 20) << " " << c.url.value_or("-");
  }
}

TEST(ExtensionBrowserTab, RebuildSharesUnchangedTexts) {
  const auto first_url = nomvel::url::parse("https://example.com/");
  const auto other_url = nomvel::url::parse("https://example.org/");
  const ExtensionTabFlags flags{.pinned = true, .audible = false, .muted = true};
  const auto first = build_extension_browser_tab(nullptr, item(1), "Example", &*first_url, flags);
  ASSERT_TRUE(first);
  EXPECT_EQ(*first->url, "https://example.com/");
  EXPECT_EQ(first->flags, flags);

  // Passing the earlier record lets the builder reuse its strings. The flags differ here, which
  // does not prevent the texts from being shared.
  const auto same = build_extension_browser_tab(&*first, item(1), "Example", &*first_url, {});
  ASSERT_TRUE(same);
  // Raw pointers are compared because equal text alone would not show that the string was reused.
  EXPECT_EQ(same->title.get(), first->title.get());
  EXPECT_EQ(same->url.get(), first->url.get());

  // Title and URL are shared independently: the new URL gets its own string while the title keeps
  // the old one.
  const auto moved = build_extension_browser_tab(&*first, item(1), "Example", &*other_url, {});
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->title.get(), first->title.get());
  EXPECT_NE(moved->url.get(), first->url.get());
  EXPECT_EQ(*moved->url, "https://example.org/");

  // A null URL clears the field; it is not carried over from the previous record.
  const auto renamed = build_extension_browser_tab(&*first, item(1), "Renamed", nullptr, {});
  ASSERT_TRUE(renamed);
  EXPECT_EQ(*renamed->title, "Renamed");
  EXPECT_EQ(*first->title, "Example");  // the previous record is untouched
  EXPECT_EQ(renamed->url, nullptr);
}

TEST(LogicalExtensionWindow, ChecksInOrder) {
  struct Case {
    const char* name;
    std::optional<std::uint64_t> identity;
    std::vector<ids::ItemId> tabs;
    std::optional<ids::ItemId> active;
    std::optional<Error> error;
  };
  auto repeated = items(1, 1025);
  // The list now breaks two rules, with 1,025 entries and a repeat, and the expected TooManyTabs
  // shows that the count is checked first.
  repeated[1] = repeated[0];
  // The order is identity, tab count, repeats, then active tab. The row without an identity also
  // has too many tabs, and the one with a repeat also names an absent active tab. An active tab is
  // optional, but if given it must be in the list.
  const Case cases[] = {
      {"plain", 7, items(1, 3), item(2), std::nullopt},
      {"no active tab", 7, items(1, 3), std::nullopt, std::nullopt},
      {"empty", 7, {}, std::nullopt, std::nullopt},
      {"1,024 tabs", 7, items(1, 1024), item(1024), std::nullopt},
      {"no identity", std::nullopt, items(1, 1025), std::nullopt, Error::InvalidWindowIdentity},
      {"1,025 tabs", 7, items(1, 1025), std::nullopt, Error::TooManyTabs},
      {"too many before repeats", 7, repeated, std::nullopt, Error::TooManyTabs},
      {"repeated tab", 7, {item(1), item(2), item(1)}, std::nullopt, Error::DuplicateTab},
      {"repeat before active", 7, {item(1), item(1)}, item(9), Error::DuplicateTab},
      {"active elsewhere", 7, items(1, 3), item(4), Error::ActiveTabMissing},
  };
  for (const auto& c : cases) {
    const auto window = build_logical_extension_window(c.identity, {}, c.tabs, c.active);
    EXPECT_EQ(window ? std::nullopt : std::optional(window.error()), c.error) << c.name;
    if (window) {
      // Tabs must come back in the order given, since the vectors are compared element by element.
      EXPECT_EQ(window->tabs, c.tabs) << c.name;
      EXPECT_EQ(window->active_tab, c.active) << c.name;
    }
  }
}

// Gives a valid window with no active tab, so surface rows vary only the id, the tabs and the
// privacy class.
LogicalExtensionWindow window(std::uint64_t id, std::vector<ids::ItemId> tabs,
                              ExtensionPrivacyClass privacy = ExtensionPrivacyClass::Normal) {
  auto built = build_logical_extension_window(id, {.privacy_class = privacy, .space = {}, .native_window = 0}, std::move(tabs), std::nullopt);
  EXPECT_TRUE(built);
  return *built;
}

TEST(LogicalExtensionSurface, ChecksInOrder) {
  using enum ExtensionPrivacyClass;
  std::vector<LogicalExtensionWindow> sixty_five;
  // Window i + 1 holds only tab i + 1, so neither ids nor tabs repeat and the number of windows is
  // the sole fault. Without the last one, ids 1 to 64 remain, which makes 64 a valid focus.
  for (std::uint64_t i = 0; i < 65; ++i) sixty_five.push_back(window(i + 1, {item(i + 1)}));
  auto sixty_four = sixty_five;
  sixty_four.pop_back();
  struct Case {
    const char* name;
    std::vector<LogicalExtensionWindow> windows;
    std::optional<std::uint64_t> focused;
    std::optional<Error> error;
  };
  // The tab limit covers the whole surface: 512 + 512 reaches 1,024 and passes, while 600 + 600
  // makes 1,200 and fails although each window is within its own limit. Second ranges start at
  // 1000 to avoid shared tabs. The repeated window also differs in privacy class, so repeats are
  // found before mixed classes.
  const Case cases[] = {
      {"empty", {}, std::nullopt, std::nullopt},
      {"two windows, focus on one", {window(1, items(1, 2)), window(2, items(3, 2))}, 2, std::nullopt},
      {"64 windows", sixty_four, 64, std::nullopt},
      {"private windows only", {window(1, items(1, 1), Private), window(2, items(2, 1), Private)}, 1,
       std::nullopt},
      {"512 + 512 tabs", {window(1, items(1, 512)), window(2, items(1000, 512))}, std::nullopt, std::nullopt},
      {"65 windows", sixty_five, std::nullopt, Error::TooManyWindows},
      {"repeated window", {window(1, items(1, 1)), window(1, items(2, 1), Private)}, 1, Error::DuplicateWindow},
      {"normal and private", {window(1, items(1, 1)), window(2, items(2, 1), Private)}, 1,
       Error::MixedPrivacyClass},
      {"600 + 600 tabs", {window(1, items(1, 600)), window(2, items(1000, 600))}, std::nullopt,
       Error::TooManyTabs},
      {"shared tab", {window(1, items(1, 3)), window(2, {item(5), item(3)})}, std::nullopt, Error::DuplicateTab},
      {"focus on a window not listed", {window(1, items(1, 1))}, 2, Error::FocusedWindowMissing},
      {"focus without windows", {}, 1, Error::FocusedWindowMissing},
  };
  const ExtensionSurfaceFields fields{.profile = ids::ProfileId(Ulid{1, 2}), .generation = 9};
  for (const auto& c : cases) {
    const auto surface = build_logical_extension_surface(fields, c.windows, c.focused);
    EXPECT_EQ(surface ? std::nullopt : std::optional(surface.error()), c.error) << c.name;
    if (surface) {
      // Comparing the whole value confirms that fields, windows and focus all pass through
      // unchanged, including the order of the windows.
      EXPECT_EQ(*surface, (LogicalExtensionSurface{fields, c.windows, c.focused})) << c.name;
    }
  }
}

}  // namespace
