/*
 * Checks the rules for profile settings, from the table of keys that may be set to the texts each
 * key accepts. Most tests pass rows of key, value and verdict through expect_cases(), which calls
 * the strict check used on a new value. The later tests cover the readers and normalizers, which
 * turn text into URLs, hosts, proxy addresses or typed settings. The two sides differ by design of
 * their rules: the check refuses a faulty value outright, while the setting readers fall back to a
 * default or skip the faulty entries.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/preferences.hpp"

namespace preferences_test {

using namespace nomvel::core;

struct ValueCase {
  const char* key;
  // This is a string and not a pointer because many rows build their value, such as a run of 64
  // letters or a joined list.
  std::string value;
  bool accepted;
};

std::string lines(const std::vector<std::string>& parts, std::string_view separator = "\n") {
  std::string out;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    // The separator goes between parts and never after the last, so two parts give "a\nb". This
    // matters because list settings refuse a trailing line break; a test that wants one must add
    // it itself.
    if (i > 0) out += separator;
    out += parts[i];
  }
  return out;
}

// "a1.example.com", "a2.example.com", ... as separate lines.
std::vector<std::string> numbered_hosts(int count) {
  std::vector<std::string> out;
  for (int i = 1; i <= count; ++i) out.push_back(std::string("a").append(std::to_string(i)).append(".example.com"));
  return out;
}

void expect_cases(const std::vector<ValueCase>& cases) {
  // The message prints key and value, since a failure inside this shared loop would otherwise not
  // tell which row it came from.
  for (const auto& c : cases) {
    EXPECT_EQ(check_profile_setting_value(c.key, c.value), c.accepted) << c.key << " = \"" << c.value << "\"";
  }
}

TEST(ProfileSettings, TheKeyTableHoldsSeventyThreeKeysInOrder) {
  const std::vector<std::string_view> expected = {
      "appearance", "search.engine", "search.shortcuts", "search.custom-url", "search.suggestions", "sidebar.mode",
      "sidebar.width", "ui.accent", "ui.material", "ui.reduce-motion", "ui.window-controls-pinned",
      "ui.newtab-greeting", "ui.newtab-name", "ui.newtab-clock", "ui.newtab-clock-format", "ui.newtab-tasks",
      "ui.newtab-background", "ui.newtab-image", "ui.newtab-dim", "ui.newtab-wordmark", "ui.newtab-trackers",
      "ui.newtab-focus", "ui.tab-layout", "onboarding", "ai.enabled", "work.enabled", "work.screenshots",
      "ui.language", "ui.density", "ui.text-size", "ui.contrast", "search.history", "tabs.new-position",
      "tabs.after-close", "tabs.switch-to-open", "tabs.automatic-pip", "tabs.startup", "tabs.startup-pages",
      "tabs.home", "network.proxy", "network.proxy-address", "time.track", "time.retention", "focus.minutes",
      "focus.breaks", "focus.goal", "focus.blocked", "performance.sleep", "performance.after", "performance.memory",
      "performance.exceptions", "updates.auto-check", "network.blocker-updates", "network.extension-updates",
      "network.site-icons", "notice.seen-version", "notice.security-dismissed", "ui.theme", "ui.theme-custom",
      "ui.window-tint", "ui.font", "ui.font-size", "ui.code-font", "tabs.archive", "tabs.external-position",
      "tabs.close-button", "ui.theme-contrast", "notes.enabled", "tasks.enabled", "time.enabled",
      "work.favourite-models", "zoom.default", "privacy.smartscreen"};
  // This guards the list above against a slip in the test itself; the comparison below then covers
  // names, number and order together.
  ASSERT_EQ(expected.size(), 73u);
  const auto keys = settable_setting_keys();
  EXPECT_EQ(std::vector<std::string_view>(keys.begin(), keys.end()), expected);
  // A key outside the table is refused even when it looks like its neighbours, and the match is
  // case-sensitive.
  EXPECT_FALSE(is_settable_setting_key("network.consent"));
  EXPECT_FALSE(is_settable_setting_key("zoom.Default"));
}

TEST(ProfileSettings, OnlyTheListedKeysAcceptTheEmptyValue) {
  // A new key that accepts the empty value must be entered here, since the loop walks the whole
  // key table: these ten must accept it and the other 63 must refuse it.
  const std::set<std::string_view> empty_ok = {
      "search.shortcuts", "search.custom-url", "ui.newtab-image",        "tabs.startup-pages",   "tabs.home",
      "network.proxy-address", "focus.blocked", "performance.exceptions", "ui.theme-custom", "work.favourite-models"};
  for (const auto key : settable_setting_keys()) {
    EXPECT_EQ(check_profile_setting_value(key, ""), empty_ok.contains(key)) << key;
  }
}

TEST(ProfileSettings, BooleanKeysTakeExactlyTrueAndFalse) {
  const char* const booleans[] = {
      "search.suggestions", "ui.reduce-motion",   "ui.window-controls-pinned", "ui.newtab-greeting",
      "ui.newtab-name",     "ui.newtab-clock",    "ui.newtab-tasks",           "ui.newtab-dim",
      "ui.newtab-wordmark", "ui.newtab-trackers", "ui.newtab-focus",           "ai.enabled",
      "work.enabled",       "work.screenshots",   "ui.contrast",               "search.history",
      "tabs.switch-to-open", "tabs.automatic-pip", "time.track",               "focus.breaks",
      "performance.sleep",  "updates.auto-check", "network.blocker-updates",   "network.extension-updates",
      "network.site-icons", "notes.enabled",      "tasks.enabled",             "time.enabled",
      "privacy.smartscreen"};
  // The count is fixed at compile time, so a key added to or dropped from the list has to be
  // confirmed here.
  static_assert(std::size(booleans) == 29);
  for (const char* key : booleans) {
    EXPECT_TRUE(check_profile_setting_value(key, "true")) << key;
    EXPECT_TRUE(check_profile_setting_value(key, "false")) << key;
    // Other spellings of a boolean are refused and not converted, including 1 and 0, padded words
    // and a word in JSON quotes.
    for (const char* other : {"True", "TRUE", "FALSE", "1", "0", "yes", "true ", " false", "", "\"true\""}) {
      EXPECT_FALSE(check_profile_setting_value(key, other)) << key << " = " << other;
    }
  }
}

TEST(ProfileSettings, KeysAreMatchedByteForByte) {
  // Neither keys nor values are trimmed or folded to lower case before they are compared.
  expect_cases({
      {"appearance", "dark", true},
      {"Appearance", "dark", false},
      {"appearance ", "dark", false},
      {" appearance", "dark", false},
      {"network.consent", "true", false},
      {"appearance", "Dark", false},
      {"appearance", "dark ", false},
  });
}

TEST(ProfileSettings, NumbersMustBeCanonicalAndInRange) {
  // A number must be written in its one shortest decimal form, so 0300, +300 and 300.0 style texts
  // fail even when their value is in range. The limits are tested on both sides, 180 to 460 for
  // the sidebar width. Some values catch a reader that wraps: 65736 is 65536 + 200 and would pass
  // as 200 in 16 bits, and 256 would pass as 0 in 8 bits. The zoom is a set of steps and not a
  // range: 67 and 110 are taken, 66 and 105 are not.
  expect_cases({
      {"sidebar.width", "180", true},     {"sidebar.width", "460", true},   {"sidebar.width", "179", false},
      {"sidebar.width", "461", false},    {"sidebar.width", "0200", false}, {"sidebar.width", "+200", false},
      {"sidebar.width", "+", false},      {"sidebar.width", " 200", false}, {"sidebar.width", "200.0", false},
      {"sidebar.width", "65736", false},  {"sidebar.width", "-200", false},
      {"sidebar.width", "0300", false},   {"sidebar.width", "+300", false}, {"sidebar.width", "300 ", false},
      {"sidebar.width", "", false},
      {"focus.minutes", "5", true},       {"focus.minutes", "180", true},   {"focus.minutes", "4", false},
      {"focus.minutes", "181", false},    {"focus.minutes", "05", false},   {"focus.minutes", "-5", false},
      {"zoom.default", "67", true},       {"zoom.default", "110", true},    {"zoom.default", "50", true},
      {"zoom.default", "200", true},      {"zoom.default", "66", false},    {"zoom.default", "105", false},
      {"zoom.default", "100.0", false},   {"zoom.default", "0100", false},  {"zoom.default", "100", true},
      {"zoom.default", "67.", false},     {"zoom.default", ".50", false},
      {"ui.window-tint", "0", true},      {"ui.window-tint", "100", true},  {"ui.window-tint", "101", false},
      {"ui.window-tint", "256", false},   {"ui.window-tint", "00", false},  {"ui.window-tint", "1e2", false},
      {"ui.theme-contrast", "0", true},   {"ui.theme-contrast", "100", true},
      {"ui.theme-contrast", "101", false}, {"ui.theme-contrast", "256", false},
      {"ui.theme-contrast", "00", false}, {"ui.theme-contrast", "1e2", false},
  });
}

TEST(ProfileSettings, ChoicesAndTexts) {
  // An image is named by exactly 64 lower-case hexadecimal digits, so the rows below vary the
  // length, the case and one letter past f.
  const std::string digest(64, 'a');
  // Choices are compared exactly, so a numeric text can still be a choice: a retention of 365 is
  // taken and 180 is not, although it lies below. The home page may leave out its scheme, whereas
  // a custom search address given with http is refused. Version texts may hold up to 64
  // characters, with dots, hyphens and plus signs but no space or slash.
  expect_cases({
      {"ui.language", "pt-BR", true},
      {"ui.language", "es-419", true},
      {"ui.language", "fil", true},
      {"ui.language", "pt-br", false},
      {"ui.language", "en-US", false},
      {"ui.language", "pt", false},
      {"ui.material", "liquid_glass", true},
      {"ui.code-font", "jetbrains-mono", true},
      {"tabs.archive", "never", true},
      {"time.retention", "365", true},
      {"time.retention", "180", false},
      {"focus.goal", "360", true},
      {"network.proxy", "socks5", true},
      {"network.proxy", "https", false},
      {"search.engine", "duckduckgo", true},
      {"search.engine", "DuckDuckGo", false},
      {"search.engine", "yahoo", false},
      {"search.shortcuts", "not json", false},
      {"search.custom-url", "https://find.example.com/?q={searchTerms}", true},
      {"search.custom-url", "http://find.example.com/?q={searchTerms}", false},
      {"tabs.home", "example.com", true},
      {"tabs.home", "javascript:alert(1)", false},
      {"ui.theme", "custom", true},
      {"ui.theme", "nomvel", true},
      {"ui.theme", "no-such-theme", false},
      {"ui.theme", "solarized", true},
      {"ui.theme", "Solarized", false},
      {"ui.theme-custom", "{", false},
      {"ui.newtab-image", digest, true},
      {"ui.newtab-image", std::string(63, 'a'), false},
      {"ui.newtab-image", std::string(64, 'A'), false},
      {"ui.newtab-image", std::string(63, 'a') + "g", false},
      {"notice.seen-version", "1.4.0-beta.2+build7", true},
      {"notice.seen-version", std::string(64, '1'), true},
      {"notice.seen-version", std::string(65, '1'), false},
      {"notice.seen-version", "1.4 beta", false},
      {"notice.seen-version", "1/4", false},
      {"notice.security-dismissed", "2024.1", true},
  });
}

TEST(ProfileSettings, ProxyAddressSetting) {
  // A port is required and must be canonical, from 1 to 65535, so 0, 080 and 65536 fail. A host
  // whose last label is all digits is refused unless the whole is an IPv4 address. The empty value
  // passes here, though the host and port parser itself needs both parts.
  expect_cases({
      {"network.proxy-address", "127.0.0.1:8080", true},
      {"network.proxy-address", "proxy.example.com:3128", true},
      {"network.proxy-address", "[::1]:1080", true},
      {"network.proxy-address", "proxy.example.com", false},
      {"network.proxy-address", "", true},
      {"network.proxy-address", "proxy.example.com:0", false},
      {"network.proxy-address", "proxy.example.com:080", false},
      {"network.proxy-address", "proxy.example.123:8080", false},
      {"network.proxy-address", "-proxy.example.com:8080", false},
      {"network.proxy-address", "proxy.example.com:65536", false},
  });
}

TEST(ProfileSettings, StartupPages) {
  const auto ten = numbered_hosts(10);
  const auto eleven = numbered_hosts(11);
  expect_cases({
      {"tabs.startup-pages", "", true},
      {"tabs.startup-pages", lines(ten), true},
      {"tabs.startup-pages", lines(eleven), false},
      {"tabs.startup-pages", lines(ten, "\r\n"), true},
      {"tabs.startup-pages", lines(eleven, "\r\n"), false},
      {"tabs.startup-pages", "example.com\n", false},
      {"tabs.startup-pages", "example.com\r\n", false},
      {"tabs.startup-pages", "example.com\nexample.org", true},
      {"tabs.startup-pages", "example.com\nEXAMPLE.com", false},
      {"tabs.startup-pages", "https://example.com/\r\nhttps://Example.COM", false},
      {"tabs.startup-pages", "example.com\n\nexample.org", false},
      {"tabs.startup-pages", "example.com\njavascript:alert(1)", false},
  });
}

TEST(ProfileSettings, SiteHostLists) {
  std::vector<std::string> many;
  // One host more than the limit is made, so that the first 256 and the full 257 test both sides
  // of it.
  for (int i = 0; i < 257; ++i) many.push_back("site" + std::to_string(i) + ".example");
  const std::string l256 = lines(std::vector<std::string>(many.begin(), many.begin() + 256));
  // Both keys follow the same rules, so each row runs once for each of them.
  for (const char* key : {"focus.blocked", "performance.exceptions"}) {
    expect_cases({
        {key, "", true},
        {key, "example.com", true},
        {key, "example.com\nnews.example.co.uk", true},
        {key, "example.com\r\nnews.example.co.uk", true},
        {key, "example.com\r", false},
        {key, "www.example.com", false},
        {key, "Example.com", false},
        {key, "example.com.", false},
        {key, "https://example.com", false},
        {key, "example.com:8080", false},
        {key, "example.com/path", false},
        {key, "localhost", false},
        {key, "192.168.0.1", false},
        {key, " example.com", false},
        {key, "example.com\nexample.com", false},
        {key, "example.com\n\nexample.org", false},
        {key, l256, true},
        {key, lines(many), false},
    });
  }
}

TEST(ProfileSettings, FavouriteModels) {
  std::vector<std::string> sixty_five;
  for (int i = 0; i < 65; ++i) sixty_five.push_back("model-" + std::to_string(i));
  // Indexes 0 to 63 give the 64 names that are still accepted; the full list has one too many.
  const std::vector<std::string> sixty_four(sixty_five.begin(), sixty_five.begin() + 64);
  // A name may hold up to 160 characters without spaces or bytes outside ASCII. Duplicates need
  // not be neighbours: in a, b, a the third line repeats the first.
  expect_cases({
      {"work.favourite-models", "openai/gpt-4o\nanthropic:claude-3", true},
      {"work.favourite-models", std::string(160, 'm'), true},
      {"work.favourite-models", std::string(161, 'm'), false},
      {"work.favourite-models", "gpt 4o", false},
      {"work.favourite-models", "mod\xC3\xA9le", false},
      {"work.favourite-models", "a\n\nb", false},
      {"work.favourite-models", "a\nb\na", false},
      {"work.favourite-models", lines(sixty_four), true},
      {"work.favourite-models", lines(sixty_five), false},
  });
}

TEST(ProfileSettings, UrlListReaderKeepsTheFirstTenDistinctValidUrls) {
  // The second entry that counts is a2, because the bad text is skipped and the upper-case A1
  // normalizes to the address of the first entry.
  std::vector<std::string> parts = {"a1.example.com", "not a url at all", "https://A1.Example.com/", "a2.example.com",
                                    "javascript:alert(1)"};
  for (int i = 3; i <= 12; ++i) parts.push_back("https://a" + std::to_string(i) + ".example.com/p");
  parts.push_back("a2.example.com");
  // The final line break and the two bad entries would make the strict check refuse this value;
  // the reader only passes over them.
  const auto urls = parse_url_list_setting(lines(parts, "\r\n") + "\n");
  std::vector<std::string> expected = {"https://a1.example.com/", "https://a2.example.com/"};
  // The two hosts above and a3 to a10 make ten, so a11 and a12 are dropped although they are
  // valid.
  for (int i = 3; i <= 10; ++i) expected.push_back("https://a" + std::to_string(i) + ".example.com/p");
  EXPECT_EQ(urls, expected);
  EXPECT_TRUE(parse_url_list_setting("").empty());
}

TEST(ProfileSettings, SettingUrlReader) {
  // A text without a scheme gets https, but a given http is kept.
  EXPECT_EQ(normalize_setting_url("example.com"), "https://example.com/");
  // Outer blanks are trimmed and the host is lowered, while port and path stay.
  EXPECT_EQ(normalize_setting_url("  http://Example.com:8080/a  "), "http://example.com:8080/a");
  EXPECT_EQ(normalize_setting_url(""), std::nullopt);
  EXPECT_EQ(normalize_setting_url("javascript:alert(1)"), std::nullopt);
}

TEST(SiteHosts, NormalizeToTheBareHost) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"example.com", "example.com"},
      {"  https://www.Example.COM./path?q ", "example.com"},
      {"http://www.www.example.com", "www.example.com"},
      {"news.example.co.uk:8443", "news.example.co.uk"},
      {"m\xC3\xBCnchen.de", "xn--mnchen-3ya.de"},
      {"localhost", std::nullopt},
      {"www.com", std::nullopt},
      {"1.2.3.4", std::nullopt},
      {"http://[::1]/", std::nullopt},
      {"ftp://example.com", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(normalize_site_host(text), expected) << text;
}

TEST(ProxyHostPort, AcceptsNamesAndAddressesWithCanonicalPorts) {
  // Hosts come back in lower case, and an IPv6 address without its brackets, as in ::1 with port
  // 1080. A single name such as proxy is accepted here, unlike for site hosts.
  const std::pair<const char*, ProxyHostPort> accepted[] = {
      {"127.0.0.1:8080", {"127.0.0.1", 8080}},
      {"Proxy.Example.COM:3128", {"proxy.example.com", 3128}},
      {"[::1]:1080", {"::1", 1080}},
      {"[FE80::1]:80", {"fe80::1", 80}},
      {"a.com:1", {"a.com", 1}},
      {"a.com:65535", {"a.com", 65535}},
      {"proxy:8080", {"proxy", 8080}},
      {"x1-y.example:99", {"x1-y.example", 99}},
  };
  for (const auto& [text, expected] : accepted) EXPECT_EQ(parse_proxy_host_port(text), expected) << text;
  // A DNS label may have at most 63 characters, so adding one more letter must turn the same
  // address into a refusal.
  const std::string label63(63, 'a');
  EXPECT_TRUE(parse_proxy_host_port(label63 + ".com:1"));
  EXPECT_FALSE(parse_proxy_host_port(label63 + "a.com:1"));
}

TEST(ProxyHostPort, Refusals) {
  // Nothing is trimmed or repaired: a space after the port fails. An IPv6 address needs brackets,
  // since in ::1:80 the port could not be told from the address. User names and paths have no
  // place in this form.
  for (const char* text : {"proxy.example.com", "a.com:0", "a.com:65536", "a.com:08080", "a.com:+8080", "-a.com:1",
                           "a-.com:1", "a.123:1", "a_b.com:1", ":80", "a.com:", "[::1]", "[zz]:80", "a..com:1",
                           "a.com.:1", "01.2.3.4:80", "256.1.1.1:80", "1.2.3:80", "::1:80", "a.com:80 ",
                           "user@a.com:80", "a.com/x:80"}) {
    EXPECT_EQ(parse_proxy_host_port(text), std::nullopt) << text;
  }
}

TEST(SettingReaders, FallBackWhenAbsentOrUnreadable) {
  using search::SearchEngine;
  EXPECT_EQ(search_engine_setting(std::nullopt), SearchEngine::DuckDuckGo);
  EXPECT_EQ(search_engine_setting("bing"), SearchEngine::Bing);
  // A spelling that differs in case is unreadable, so the default engine is used and not Bing.
  EXPECT_EQ(search_engine_setting("Bing"), SearchEngine::DuckDuckGo);

  EXPECT_TRUE(search_history_setting(std::nullopt));
  EXPECT_TRUE(search_history_setting("true"));
  // History is on unless the stored text is exactly false, so False leaves it on. High contrast
  // further down is the reverse: off unless the text is exactly true.
  EXPECT_TRUE(search_history_setting("False"));
  EXPECT_FALSE(search_history_setting("false"));

  EXPECT_EQ(theme_setting(std::nullopt), "nomvel");
  EXPECT_EQ(theme_setting("custom"), "custom");

  EXPECT_EQ(theme_contrast_setting(std::nullopt), 50);
  EXPECT_EQ(theme_contrast_setting("70"), 70);
  // Zero is a valid contrast and must not be taken for an absent value, which would give 50.
  EXPECT_EQ(theme_contrast_setting("0"), 0);
  // The reader keeps the strict number form: 070 gives the default 50 and not 70.
  EXPECT_EQ(theme_contrast_setting("070"), 50);
  EXPECT_EQ(theme_contrast_setting("101"), 50);

  EXPECT_FALSE(high_contrast_setting(std::nullopt));
  EXPECT_TRUE(high_contrast_setting("true"));
  EXPECT_FALSE(high_contrast_setting("yes"));

  const auto builtin = search::shortcuts::builtin_search_shortcuts();
  EXPECT_EQ(search_shortcuts_setting(std::nullopt), builtin);
  // Broken JSON gives the whole built-in list, the same as an absent value.
  EXPECT_EQ(search_shortcuts_setting("[{broken"), builtin);
}

}  // namespace
