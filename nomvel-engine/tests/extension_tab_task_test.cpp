// The extension tab task: an extension's pending tab opens through its own script context in the profile's window
// in front, and only there.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "fake_runtime.hpp"
#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/platform/fakes.hpp"

namespace extension_tab_task_test {

using namespace nomvel::engine;

constexpr ViewKey kProfile{1, 2};
constexpr ViewKey kOtherProfile{1, 3};
constexpr std::string_view kId = "abcdefghijklmnopabcdefghijklmnop";

TEST(ExtensionTabTask, TheScriptQuotesTheUrlAsAJsonString) {
  EXPECT_EQ(extension_tab_script("https://a.test/?q=\"x\"\\"),
            "chrome.tabs.create({url:\"https://a.test/?q=\\\"x\\\"\\\\\",active:true})");
}

TEST(ExtensionTabTask, APendingTabOpensOnlyInTheProfilesWindowInFront) {
  struct Case {
    const char* name;
    std::vector<ExtensionWindowEntry> windows;
    bool pending;
    ViewKey profile;
    std::string_view id;
    bool opened;
  };
  const std::vector<Case> cases{
      {"a window in front", {{11, 70, false}, {12, 71, true}}, true, kProfile, kId, true},
      {"no window in front", {{11, 70, false}}, true, kProfile, kId, false},
      {"no window at all", {}, true, kProfile, kId, false},
      {"no pending tab", {{12, 71, true}}, false, kProfile, kId, false},
      {"another extension", {{12, 71, true}}, true, kProfile, "ponmlkjihgfedcbaponmlkjihgfedcba", false},
      {"another profile", {{12, 71, true}}, true, kOtherProfile, kId, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_runtime::FakeRuntime runtime;
    nomvel::platform::ManualClock clock;
    ExtensionHostTables tables;
    tables.clock = &clock;
    ExtensionRuntime record;
    record.key.profile = kProfile;
    record.extension_id = std::string(kId);
    record.view.web_view = runtime.view;
    if (c.pending) record.pending_tab_url = "https://a.test/welcome";
    const auto key = std::pair{std::pair{kProfile.high, kProfile.low}, std::pair{std::uint64_t{3}, std::uint64_t{4}}};
    tables.runtimes.emplace(key, std::move(record));
    tables.windows[kProfile] = c.windows;
    EXPECT_EQ(open_extension_tab_task(tables, c.profile, c.id), c.opened);
    runtime.world.run_until_idle();
    const ExtensionRuntime& after = tables.runtimes.begin()->second;
    const auto scripts = runtime.world.executed_scripts(*runtime.view);
    if (!c.opened) {
      EXPECT_TRUE(scripts.empty());
      EXPECT_EQ(after.tab_step.state, 0);
      EXPECT_EQ(after.pending_tab_url.has_value(), c.pending);
      continue;
    }
    EXPECT_EQ(scripts, std::vector<std::string>{extension_tab_script("https://a.test/welcome")});
    EXPECT_EQ(after.tab_step.state, kExtensionTabOpening);
    EXPECT_EQ(after.tab_step.window_id, 12);
    EXPECT_EQ(after.tab_step.native_window, 71u);
    EXPECT_EQ(after.tab_step.deadline, clock.now() + kExtensionTabWait);
    // The tab was taken: a repeated task opens nothing more.
    EXPECT_FALSE(open_extension_tab_task(tables, c.profile, c.id));
    runtime.world.run_until_idle();
    EXPECT_EQ(runtime.world.executed_scripts(*runtime.view).size(), 1u);
  }
}

}  // namespace extension_tab_task_test
