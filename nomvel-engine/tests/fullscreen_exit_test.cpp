/*
 * Runs exit_page_fullscreen against a fake web view and checks which protocol calls it issues,
 * with which parameters, and where the exit script ends up. The calls form a chain: the frame tree
 * yields a frame id, the isolated world made in that frame yields a context id, and the script is
 * evaluated in that context. When a link fails, the chain stops and the script is executed in the
 * main world instead. Each case programs the answers, can refuse one call by its number, and
 * drains the loop before comparing.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/engine/fullscreen_exit.hpp"
#include "nomvel/engine/page_answers.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "fake_runtime.hpp"

namespace fullscreen_exit_test {

using namespace nomvel::engine;
namespace wv2 = nomvel::platform::webview2;
namespace fake = nomvel::platform::webview2::fake;
using Answer = std::expected<nlohmann::json, fake::CdpError>;

// One view of a world of its own, so that each case counts its calls from the world's start.
struct ExitRig : fake_runtime::FakeRuntime {
  // The check runs while the base's world still exists, once for each case, as the rig is local to
  // the loop body.
  ~ExitRig() { fake::expect_ledger_clean(world); }
  std::vector<std::string> methods() {
    std::vector<std::string> methods;
    // A call that could not be issued is not expected in this list, which is why refusing the
    // first one gives an empty list.
    for (const auto& call : world.cdp().calls()) methods.push_back(call.method);
    return methods;
  }
};

TEST(FullscreenExit, TheExitRunsInTheIsolatedWorldOrFallsBackToTheMainWorldOnAnyFailedStep) {
  using Methods = std::vector<std::string>;
  // The other two lists are prefixes of this one, so an expected list shows how far the chain got.
  const Methods full = {"Page.getFrameTree", "Page.createIsolatedWorld", "Runtime.evaluate"};
  const Methods tree = {"Page.getFrameTree"};
  const Methods world_made = {"Page.getFrameTree", "Page.createIsolatedWorld"};
  struct Case {
    const char* name;
    std::optional<std::string> frame;     // the tree's frame id; none: the tree call fails
    // A JSON value rather than an integer, so that a case can answer with the text "5" or with 0,
    // both of which have to be refused.
    std::optional<nlohmann::json> context;  // the world's context id; none: the world call fails
    int refused_call = 0;                   // the n-th protocol call cannot be issued
    Methods methods;
    bool main_world;
  };
  // The length limit is pinned from both sides: an id of 256 bytes goes on to the world call,
  // while one of 257 bytes ends the chain after the tree.
  const Case cases[] = {
      {"the page's frame and world", "main", 5, 0, full, false},
      {"a frame id of 256 bytes", std::string(256, 'f'), 5, 0, full, false},
      {"a frame id of 257 bytes", std::string(257, 'f'), 5, 0, tree, true},
      {"an empty frame id", "", 5, 0, tree, true},
      {"a frame tree that fails", std::nullopt, 5, 0, tree, true},
      {"a frame tree call that cannot be issued", "main", 5, 1, {}, true},
      {"an execution context id of 0", "main", 0, 0, world_made, true},
      {"an execution context id that is not a number", "main", "5", 0, world_made, true},
      {"a world that cannot be made", "main", std::nullopt, 0, world_made, true},
      {"a world call that cannot be issued", "main", 5, 2, tree, true},
      {"an evaluation that cannot be issued", "main", 5, 3, world_made, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ExitRig rig;
    ASSERT_TRUE(rig.view);
    rig.world.cdp().on("Page.getFrameTree", [&c](const fake::CdpCall&) -> Answer {
      if (!c.frame) return std::unexpected(fake::CdpError{-32000, "no tree"});
      return nlohmann::json{{"frameTree", {{"frame", {{"id", *c.frame}}}}}};
    });
    rig.world.cdp().on("Page.createIsolatedWorld", [&c](const fake::CdpCall&) -> Answer {
      if (!c.context) return std::unexpected(fake::CdpError{-32000, "no world"});
      return nlohmann::json{{"executionContextId", *c.context}};
    });
    // Zero refuses nothing. With 2, the tree call goes through and the world call is refused,
    // which leaves only the tree in the list and sends the script to the main world.
    if (c.refused_call > 0) {
      rig.world.fail_call("CallDevToolsProtocolMethod", c.refused_call, wv2::E_FAIL, fake::FailAt::call);
    }
    // Counted beforehand, so that only scripts run by the exit itself are compared.
    const std::size_t scripts = rig.world.executed_scripts(*rig.view).size();
    exit_page_fullscreen(rig.view);
    rig.world.run_until_idle();
    EXPECT_EQ(rig.methods(), c.methods);
    const auto executed = rig.world.executed_scripts(*rig.view);
    // This has to be fatal, because back() below needs at least one script.
    ASSERT_EQ(executed.size() - scripts, c.main_world ? 1u : 0u);
    if (c.main_world) {
      EXPECT_EQ(executed.back(), kFullscreenExitScript);
      // The line above compares the script with its own constant; the length also notices an edit
      // to that constant.
      EXPECT_EQ(executed.back().size(), 241u);
    }
    const auto& calls = rig.world.cdp().calls();
    if (calls.size() >= 2) {
      // Each case in the table that gets as far as a second call has a frame id, so the
      // dereference finds a value.
      EXPECT_EQ(calls[1].params, (nlohmann::json{{"frameId", *c.frame}, {"worldName", "nomvel-fullscreen"}}));
    }
    if (calls.size() == 3) {
      // The context id can be written as 5 because both cases that run the whole chain answer with
      // it.
      EXPECT_EQ(calls[2].params, (nlohmann::json{{"expression", kFullscreenExitScript},
                                                 {"contextId", 5},
                                                 {"awaitPromise", true},
                                                 {"returnByValue", true}}));
    }
  }
}

}  // namespace fullscreen_exit_test
