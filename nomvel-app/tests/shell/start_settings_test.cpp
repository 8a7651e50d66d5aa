/*
 * Runs read_shell_start_settings over an in-memory settings port and checks the values the shell
 * starts with. A test puts texts into the port's values map, calls the reader once and compares
 * fields of the returned struct; the port's reads log also shows which keys were asked for and in
 * what order. A text that can't be used is expected to give a usable value instead of an error.
 * Two groups depend on more than one stored text: site icons also need the consent answer, and a
 * focus session must pass its checks after being written to JSON and read back.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/app/shell/start_settings.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/json/json.hpp"
#include "shell/settings_port.hpp"

namespace start_settings_test {

using namespace nomvel::app;
using namespace std::chrono_literals;
using nomvel::app::test_support::SettingsPort;
using nomvel::core::search::SearchEngine;

// Reads the settings with at most one key stored, so all other fields hold their start values. A
// nullopt value leaves the key out of the port, which is not the same as storing an empty text:
// tabs.switch-to-open is on when missing and off when empty.
ShellStartSettings start_with(const char* key, std::optional<std::string> value) {
  SettingsPort port;
  if (value) port.values[key] = *value;
  return read_shell_start_settings(port);
}

// Fixes the start values and the read order together. The expected list of reads has no
// network.site-icons entry, because that key is not read while the consent answer is missing. A
// new setting has to be added to the list at the place where the reader asks for it, since the
// vectors are compared element by element.
TEST(StartSettings, MissingSettingsGiveTheStartValues) {
  SettingsPort port;
  const auto s = read_shell_start_settings(port);
  EXPECT_FALSE(s.site_icons_enabled);
  EXPECT_TRUE(s.time.enabled && s.time.track && s.time.active);
  EXPECT_EQ(s.time.retention_days, 90);
  EXPECT_TRUE(s.time.blocked_sites.empty());
  EXPECT_FALSE(s.time.focus_session);
  EXPECT_EQ(s.search.shortcuts, nomvel::core::search::shortcuts::builtin_search_shortcuts());
  EXPECT_EQ(s.search.engine, SearchEngine::DuckDuckGo);
  EXPECT_TRUE(s.search.history);
  EXPECT_TRUE(s.tabs.switch_to_open && s.tabs.automatic_pip && s.tabs.startup_new_tab);
  EXPECT_FALSE(s.tabs.startup_pages_enabled);
  EXPECT_EQ(s.tabs.external_position, ExternalTabPosition::NewTab);
  EXPECT_EQ(s.default_zoom, 100);
  // The start value equals 30 minutes; performance.after stores minutes, as the "+5" case below
  // shows by giving 300 seconds.
  EXPECT_EQ(s.view_lifecycle.sleep_after, 1800s);
  // Every key once, in the shell's order.
  EXPECT_EQ(port.reads, (std::vector<std::string>{"network.consent",
                                                  "focus.session",
                                                  "time.enabled",
                                                  "time.track",
                                                  "time.retention",
                                                  "focus.blocked",
                                                  "search.shortcuts",
                                                  "search.custom-url",
                                                  "search.engine",
                                                  "search.history",
                                                  "tabs.new-position",
                                                  "tabs.after-close",
                                                  "tabs.switch-to-open",
                                                  "tabs.automatic-pip",
                                                  "tabs.startup",
                                                  "tabs.startup-pages",
                                                  "tabs.home",
                                                  "tabs.external-position",
                                                  "tabs.archive",
                                                  "network.proxy",
                                                  "network.proxy-address",
                                                  "zoom.default",
                                                  "performance.sleep",
                                                  "performance.after",
                                                  "performance.memory",
                                                  "performance.exceptions",
                                                  "performance.heavy-idle-seconds",
                                                  "performance.memory-sweep-seconds"}));
  // The heavy tabs' idle time is read after the memory choice, which would otherwise put back its own.
  SettingsPort both;
  both.values["performance.memory"] = "save-memory";
  both.values["performance.heavy-idle-seconds"] = "5";
  // If the two keys were read the other way round, the idle time that comes with save-memory would
  // replace the 5 seconds.
  EXPECT_EQ(read_shell_start_settings(both).view_lifecycle.heavy_idle_after, 5s);
  // A store that does not answer starts the same.
  SettingsPort failing;
  // The port holds a valid 7 but fails, so the result must be the start value of 90 and not the
  // stored number.
  failing.failing = true;
  failing.values["time.retention"] = "7";
  EXPECT_EQ(read_shell_start_settings(failing).time.retention_days, 90);
}

// Each row stores one text and tests the fields it should change. Several rows for the same key
// mark the edges of what the reader accepts.
TEST(StartSettings, EachStoredTextGivesItsValue) {
  using Check = std::function<bool(const ShellStartSettings&)>;
  // Numbers must fill the whole text: for time.retention "+7" gives 7, while "7d", a lone "+",
  // zero, a negative number and a 20-digit number that overflows all give 90. Flags come in two
  // kinds. The time flags go off on the exact text "false", so "False" leaves track on; the two
  // tabs flags tested with odd texts go off for "yes" or an empty text too. Names are matched
  // exactly, so "Google" and "Recent" fall back to the start choice.
  const struct {
    const char* key;
    std::optional<std::string> value;
    // Takes the whole struct, so that a row can check linked fields at once: time.enabled "false"
    // must also clear active yet leave track set.
    Check holds;
  } cases[] = {
      {"time.retention", "+7", [](const auto& s) { return s.time.retention_days == 7; }},
      {"time.retention", "-3", [](const auto& s) { return s.time.retention_days == 90; }},
      {"time.retention", "0", [](const auto& s) { return s.time.retention_days == 90; }},
      {"time.retention", "1", [](const auto& s) { return s.time.retention_days == 1; }},
      {"time.retention", "", [](const auto& s) { return s.time.retention_days == 90; }},
      {"time.retention", "+", [](const auto& s) { return s.time.retention_days == 90; }},
      {"time.retention", "7d", [](const auto& s) { return s.time.retention_days == 90; }},
      {"time.retention", "99999999999999999999", [](const auto& s) { return s.time.retention_days == 90; }},
      {"time.enabled", "false", [](const auto& s) { return !s.time.enabled && !s.time.active && s.time.track; }},
      {"time.track", "False", [](const auto& s) { return s.time.track && s.time.active; }},
      {"focus.blocked", "a.com\r\n\nb.com\n",
       [](const auto& s) {
         // The carriage return is cut off, and neither the empty middle line nor the final line
         // break adds an entry, so four line ends leave two sites.
         return s.time.blocked_sites == std::vector<std::string>{"a.com", "b.com"};
       }},
      {"zoom.default", "100", [](const auto& s) { return s.default_zoom == 100; }},
      {"zoom.default", "125", [](const auto& s) { return s.default_zoom == 125; }},
      {"zoom.default", "200", [](const auto& s) { return s.default_zoom == 200; }},
      {"zoom.default", "105", [](const auto& s) { return s.default_zoom == 100; }},
      {"zoom.default", "0100", [](const auto& s) { return s.default_zoom == 100; }},
      {"zoom.default", "+100", [](const auto& s) { return s.default_zoom == 100; }},
      {"zoom.default", "300", [](const auto& s) { return s.default_zoom == 100; }},
      {"tabs.switch-to-open", "false", [](const auto& s) { return !s.tabs.switch_to_open; }},
      {"tabs.switch-to-open", "yes", [](const auto& s) { return !s.tabs.switch_to_open; }},
      {"tabs.switch-to-open", "", [](const auto& s) { return !s.tabs.switch_to_open; }},
      {"tabs.switch-to-open", std::nullopt, [](const auto& s) { return s.tabs.switch_to_open; }},
      {"tabs.automatic-pip", "", [](const auto& s) { return !s.tabs.automatic_pip; }},
      {"tabs.startup", "continue",
       [](const auto& s) { return !s.tabs.startup_new_tab && !s.tabs.startup_pages_enabled; }},
      {"tabs.startup", "pages", [](const auto& s) { return !s.tabs.startup_new_tab && s.tabs.startup_pages_enabled; }},
      {"tabs.archive", "2d", [](const auto& s) { return s.tabs.archive == TabArchive::Never; }},
      {"tabs.archive", "7d", [](const auto& s) { return s.tabs.archive == TabArchive::Week; }},
      {"tabs.new-position", "after-current",
       [](const auto& s) { return s.tabs.new_position == NewTabPosition::AfterCurrent; }},
      {"tabs.after-close", "Recent", [](const auto& s) { return s.tabs.after_close == AfterClose::Next; }},
      {"tabs.external-position", "end",
       [](const auto& s) { return s.tabs.external_position == ExternalTabPosition::End; }},
      {"tabs.home", "not a page", [](const auto& s) { return !s.tabs.home; }},
      {"search.engine", "Google", [](const auto& s) { return s.search.engine == SearchEngine::DuckDuckGo; }},
      {"search.engine", "custom", [](const auto& s) { return s.search.engine == SearchEngine::Custom; }},
      {"search.shortcuts", "not a list",
       [](const auto& s) { return s.search.shortcuts == nomvel::core::search::shortcuts::builtin_search_shortcuts(); }},
      {"search.history", "false", [](const auto& s) { return !s.search.history; }},
      {"network.proxy", " socks ", [](const auto& s) { return s.network.proxy == " socks "; }},
      {"performance.after", "+5", [](const auto& s) { return s.view_lifecycle.sleep_after == 300s; }},
      {"performance.memory", "keep-ready", [](const auto& s) { return s.view_lifecycle.live_budget == 28; }},
      {"performance.heavy-idle-seconds", "5", [](const auto& s) { return s.view_lifecycle.heavy_idle_after == 5s; }},
      {"performance.memory-sweep-seconds", "2", [](const auto& s) { return s.view_lifecycle.memory_sweep_gap == 2s; }},
      {"network.site-icons", "true", [](const auto& s) { return !s.site_icons_enabled; }},
  };
  for (const auto& c : cases) {
    // The key and text go into the failure message because all rows share this one line; a missing
    // value is printed differently from an empty one.
    EXPECT_TRUE(c.holds(start_with(c.key, c.value))) << c.key << " = " << c.value.value_or("(missing)");
  }
}

// Consent is the gate and the icon setting only narrows it. Without the exact text "answered" the
// result is off, even when icons are stored as "true"; the trailing space in "answered " is enough
// to fail. Once consent is given, a missing icon setting or an unknown text such as "no" means on,
// and "false" means off.
TEST(StartSettings, SiteIconsNeedTheConsentAnswer) {
  const struct {
    std::optional<std::string> consent;
    std::optional<std::string> icons;
    bool enabled;
  } cases[] = {
      {std::nullopt, std::nullopt, false}, {std::nullopt, "true", false}, {"answered ", "true", false},
      {"answered", std::nullopt, true},    {"answered", "false", false},  {"answered", "no", true},
  };
  for (const auto& c : cases) {
    SettingsPort port;
    // Both keys are set separately because start_with can store only one.
    if (c.consent) port.values["network.consent"] = *c.consent;
    if (c.icons) port.values["network.site-icons"] = *c.icons;
    EXPECT_EQ(read_shell_start_settings(port).site_icons_enabled, c.enabled)
        << c.consent.value_or("-") << " / " << c.icons.value_or("-");
  }
}

// A stored session is taken back only if it parses and its values hold together; otherwise the
// shell starts without one. The damaged sessions are still well-formed JSON, so their refusal
// comes from the value checks and not from the parser.
TEST(StartSettings, OnlyAValidFocusSessionIsRestored) {
  nomvel::core::FocusSession valid;
  valid.plan = {25, true};
  valid.started_ms = 1000;
  valid.phase_started_ms = 1000;
  // 25 minutes of 60'000 ms after the start at 1'000 gives 1'501'000, which agrees with the plan's
  // 25 minutes.
  valid.phase_ends_ms = 1000 + 25 * 60'000;
  // Must hold before the damaged cases mean anything: if the undamaged session were refused too,
  // the checks below would pass for the wrong reason.
  ASSERT_TRUE(start_with("focus.session", nomvel::json::write(valid)).time.focus_session);

  const struct {
    const char* what;
    // Plain function pointers are enough, as none of the lambdas captures anything.
    void (*damage)(nomvel::core::FocusSession&);
  } cases[] = {
      {"4 minutes", [](auto& s) { s.plan.minutes = 4; }},
      {"181 minutes", [](auto& s) { s.plan.minutes = 181; }},
      {"33 allowances", [](auto& s) { s.allowances.assign(33, {"a.com", 2000}); }},
      {"phase ends as it starts", [](auto& s) { s.phase_ends_ms = s.phase_started_ms; }},
  };
  for (const auto& c : cases) {
    // A fresh copy for each case keeps one damage from hiding the next.
    auto damaged = valid;
    c.damage(damaged);
    EXPECT_FALSE(start_with("focus.session", nomvel::json::write(damaged)).time.focus_session) << c.what;
  }
  EXPECT_FALSE(start_with("focus.session", "").time.focus_session);
}

}  // namespace start_settings_test
