// The page runtime of a Work resource view on the fake browser: captures run their commands in the view's one world,
// which is installed once and opened again only when it went; an action prepared through the semantic path is
// relayed until the runtime's verdict, which settles it.

#include "nomvel/engine/work_view_runtime.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_world_view.hpp"
#include "nomvel/engine/cdp_relay.hpp"
#include "nomvel/engine/page_runtime.hpp"
#include "nomvel/engine/semantic_cdp_action.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "relay_event_params.hpp"

namespace work_view_runtime_test {

using namespace nomvel::engine;
namespace fake = nomvel::platform::webview2::fake;
using Json = nlohmann::json;
using relay_event_params::mouse;
using relay_event_params::proposal;

Json string_result(const std::string& value) { return Json{{"result", {{"type", "string"}, {"value", value}}}}; }

// A view whose world answers as the page runtime would: the install with "I1", each command with "seen " and the
// command, and the action calls with what the case scripts.
struct RuntimeView {
  fake_world_view::FakeWorldView view;
  std::vector<std::pair<std::uint64_t, std::string>> settled;
  WorkViewRuntime runtime{view.web_view, [this](std::uint64_t serial, std::string record) {
                            settled.emplace_back(serial, std::move(record));
                          }};
  std::size_t failing_invokes = 0;
  std::string prepared;
  std::vector<std::string> next_answers;

  RuntimeView() {
    view.world.cdp().on("Runtime.callFunctionOn",
                        [this](const fake::CdpCall& call) -> std::expected<Json, fake::CdpError> {
                          const std::string declaration = call.params.value("functionDeclaration", "");
                          if (declaration == kPageRuntimeInvokeDeclaration) {
                            if (failing_invokes > 0) {
                              --failing_invokes;
                              return std::unexpected(fake::CdpError{-32000, "Cannot find context with specified id"});
                            }
                            return string_result("seen " + call.params["arguments"][0]["value"].get<std::string>());
                          }
                          if (declaration == kPrepareCdpActionDeclaration) return string_result(prepared);
                          if (declaration == kNextCdpActionFunction) {
                            if (next_answers.empty()) return string_result("E2:invalid_request");
                            std::string next = next_answers.front();
                            next_answers.erase(next_answers.begin());
                            return string_result(next);
                          }
                          return string_result(std::string(kPageRuntimeInstalled));
                        });
    view.world.cdp().on("Input.dispatchMouseEvent",
                        [](const fake::CdpCall&) -> std::expected<Json, fake::CdpError> { return Json::object(); });
  }
  std::size_t calls_of(std::string_view method) {
    std::size_t n = 0;
    for (const auto& call : view.world.cdp().calls()) n += call.method == method ? 1 : 0;
    return n;
  }
};

TEST(WorkViewRuntime, CapturesRunTheirCommandsInTheViewsOneWorldAndAGoneWorldIsOpenedAgainOnce) {
  RuntimeView rv;
  std::vector<std::optional<std::vector<std::string>>> captured;
  const auto done = [&captured](std::optional<std::vector<std::string>> answers) {
    captured.push_back(std::move(answers));
  };
  EXPECT_EQ(rv.runtime.readiness(), kWorkRuntimeIdle);
  ASSERT_TRUE(rv.runtime.start_capture({"O1:first", "O1:second"}, done));
  EXPECT_EQ(rv.runtime.readiness(), kWorkRuntimeBusy);
  EXPECT_FALSE(rv.runtime.start_capture({"O1:other"}, done)) << "one call in the runtime at a time";
  rv.view.world.run_until_idle();
  ASSERT_EQ(captured.size(), 1u);
  EXPECT_EQ(captured[0], (std::vector<std::string>{"seen O1:first", "seen O1:second"}));
  EXPECT_EQ(rv.runtime.readiness(), kWorkRuntimeIdle);

  // The next capture goes to the same world; one whose world went with its page is carried by a new one.
  ASSERT_TRUE(rv.runtime.start_capture({"O1:third"}, done));
  rv.view.world.run_until_idle();
  EXPECT_EQ(rv.calls_of("Page.createIsolatedWorld"), 1u);
  rv.failing_invokes = 1;
  ASSERT_TRUE(rv.runtime.start_capture({"O1:fourth"}, done));
  rv.view.world.run_until_idle();
  ASSERT_EQ(captured.size(), 3u);
  EXPECT_EQ(captured[1], (std::vector<std::string>{"seen O1:third"}));
  EXPECT_EQ(captured[2], (std::vector<std::string>{"seen O1:fourth"}));
  EXPECT_EQ(rv.calls_of("Page.createIsolatedWorld"), 2u);

  // A call that fails on the world just opened for it fails the capture.
  rv.failing_invokes = 2;
  ASSERT_TRUE(rv.runtime.start_capture({"O1:fifth"}, done));
  rv.view.world.run_until_idle();
  ASSERT_EQ(captured.size(), 4u);
  EXPECT_FALSE(captured[3]);
  EXPECT_EQ(rv.runtime.readiness(), kWorkRuntimeIdle);
}

TEST(WorkViewRuntime, CommandsTheRuntimeCannotTakeStartNothing) {
  RuntimeView rv;
  const auto done = [](std::optional<std::vector<std::string>>) { ADD_FAILURE() << "nothing was started"; };
  EXPECT_FALSE(rv.runtime.start_capture({}, done));
  EXPECT_FALSE(rv.runtime.start_capture(std::vector<std::string>(kWorkViewCaptureCommands + 1, "O1:x"), done));
  EXPECT_FALSE(rv.runtime.start_capture({"O1:\xC3\xA9"}, done));
  EXPECT_FALSE(rv.runtime.start_capture({std::string(kMaxInvokeArgumentBytes + 1, 'x')}, done));
  rv.view.world.run_until_idle();
  EXPECT_EQ(rv.calls_of("Page.getFrameTree"), 0u);
}

// The dispatch of one action: its encoding is the runtime's request, and it stands throughout.
struct StandingDispatch final : SemanticDispatchContext {
  bool retired() const override { return false; }
  std::optional<std::string> encode_page_action(const SemanticCdpAction&) override { return "A1:click#go"; }
  bool check_action_dispatch_still_valid(const SemanticCdpAction&, std::uint64_t) override { return true; }
};

TEST(WorkViewRuntime, APreparedActionIsRelayedUntilTheRuntimesVerdictWhichSettlesIt) {
  struct Case {
    const char* name;
    std::string prepared;                   // the runtime's answer to prepareCdpAction
    std::vector<std::string> next_answers;  // and to nextCdpAction, in order
    std::optional<std::string> record;      // what settles the action; none: nothing does
    std::size_t inputs;
  };
  const std::string press = proposal("mouse", mouse());
  const Case cases[] = {
      {"relayed input", press, {press, "V1:clicked"}, "V1:clicked", 1},
      {"carried out by the runtime itself", "V1:selected", {}, "V1:selected", 0},
      {"a fault", "E2:busy", {}, std::nullopt, 0},
      {"a relay the runtime refuses", press, {"E2:invalid_request"}, "E2:invalid_request", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RuntimeView rv;
    rv.prepared = c.prepared;
    rv.next_answers = c.next_answers;
    StandingDispatch dispatch;
    std::vector<SemanticCdpAnswer> answers;
    prepare_semantic_cdp_action(SemanticCdpAction{1, 9}, 9, dispatch, &rv.runtime,
                                [&answers](SemanticCdpAnswer a) { answers.push_back(std::move(a)); });
    EXPECT_EQ(rv.runtime.readiness(), kWorkRuntimeBusy);
    rv.view.world.run_until_idle();
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0], SemanticCdpAnswer(SemanticCdpPageAnswer{c.prepared}));
    EXPECT_EQ(rv.calls_of("Input.dispatchMouseEvent"), c.inputs);
    if (c.record) {
      EXPECT_EQ(rv.settled, (std::vector<std::pair<std::uint64_t, std::string>>{{9, *c.record}}));
    } else {
      EXPECT_TRUE(rv.settled.empty());
    }
    EXPECT_EQ(rv.runtime.readiness(), kWorkRuntimeIdle);
    // The call went to the view's world, never to a context id the page could have named.
    for (const auto& call : rv.view.world.cdp().calls()) {
      if (call.method == "Runtime.callFunctionOn") EXPECT_FALSE(call.params.contains("uniqueContextId"));
    }
  }
}

TEST(WorkViewRuntime, AnActionIsRefusedWhileACaptureIsInTheRuntime) {
  RuntimeView rv;
  ASSERT_TRUE(rv.runtime.start_capture({"O1:first"}, [](std::optional<std::vector<std::string>>) {}));
  StandingDispatch dispatch;
  std::vector<SemanticCdpAnswer> answers;
  prepare_semantic_cdp_action(SemanticCdpAction{1, 3}, 3, dispatch, &rv.runtime,
                              [&answers](SemanticCdpAnswer a) { answers.push_back(std::move(a)); });
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0], SemanticCdpAnswer(SemanticCdpRefusal{kRefusedByState, kStateBusy}));
  rv.view.world.run_until_idle();
}

}  // namespace work_view_runtime_test
