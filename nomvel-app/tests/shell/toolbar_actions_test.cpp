// The admission of toolbar action calls against the runtime's registration, with the scripted engine and captured
// standard error.

#include "nomvel/app/shell/toolbar_actions.hpp"

#include <gtest/gtest.h>

#include <string>

#include "shell_areas_fixture.hpp"

namespace nomvel::app {
namespace toolbar_actions_test {

using ipc::OperationOutcome;
using ipc::OperationReason;

constexpr ToolbarActionKey kAction{1, 2, 3};

struct ToolbarActions : test_support::ShellAreasFixture {
  ToolbarActions() { register_actions(); }
  // Runtime 1 runs with action state (4, 5) at generation 6; its two actions need a gesture and do not.
  void register_actions() {
    hooks.runtime = {1, ExtensionRuntimeFacts{true, true, {4, 5}, 6}};
    state.toolbar_calls.registrations[1] = ToolbarRegistration{{4, 5}, 6, {{kAction, 77, false}, {{9, 9, 9}, 78, true}}};
  }
  static ToolbarActionCall call(ToolbarActionKey action = kAction, std::uint64_t token = 77, bool gesture = true) {
    return ToolbarActionCall{1, action, 42, token, {}, gesture};
  }
  // The answer and the line written for it.
  std::pair<OperationAnswer, std::string> admit(const ToolbarActionCall& c) {
    ::testing::internal::CaptureStderr();
    const OperationAnswer answer = admit_toolbar_action_call(state, hooks, c);
    return {answer, ::testing::internal::GetCapturedStderr()};
  }
  static std::string line(std::string_view reason) {
    return std::string(kToolbarRejectedLine) + std::string(reason) + "\n";
  }
};

TEST_F(ToolbarActions, AnAdmittedCallGoesToTheEngineWithAFreshId) {
  auto [answer, logged] = admit(call());
  EXPECT_EQ(answer, answers::kNativePending);
  EXPECT_EQ(logged, "");
  ASSERT_EQ(engine->toolbar_calls.size(), 1u);
  const ToolbarActionCallRecord& record = engine->toolbar_calls[0];
  EXPECT_EQ(record.call_id, 1u);
  EXPECT_EQ(record.action, kAction);
  EXPECT_EQ(record.extra, 42u);
  EXPECT_EQ(record.token, 77u);
  EXPECT_EQ(record.action_state, (std::array<std::uint64_t, 2>{4, 5}));
  EXPECT_EQ(record.registration_generation, 6u);
  EXPECT_TRUE(state.toolbar_calls.pending.contains(1));
  // An action allowed without a gesture runs without one.
  EXPECT_EQ(admit(call({9, 9, 9}, 78, false)).first, answers::kNativePending);
  EXPECT_EQ(engine->toolbar_calls.back().call_id, 2u);
  EXPECT_TRUE(settle_toolbar_action_call(state, 1));
  EXPECT_FALSE(settle_toolbar_action_call(state, 1));
}

TEST_F(ToolbarActions, RefusedCallsAreLoggedAndReported) {
  const struct {
    const char* name;
    ToolbarActionCall call;
    std::string_view reason;
  } cases[] = {
      {"stale token", call(kAction, 76), "RuntimeSuperseded"},
      {"no gesture", call(kAction, 77, false), "ActionDisabled"},
      {"unknown action", call({1, 2, 4}), "ActionUnavailable"},
  };
  for (const auto& c : cases) {
    auto [answer, logged] = admit(c.call);
    EXPECT_EQ(answer, answers::kInvalidScope) << c.name;
    EXPECT_EQ(logged, line(c.reason)) << c.name;
  }
  EXPECT_EQ(hooks.action_failures, (std::vector{ActionRejection::RuntimeSuperseded, ActionRejection::ActionDisabled,
                                                ActionRejection::ActionUnavailable}));
  EXPECT_TRUE(engine->toolbar_calls.empty());
}

TEST_F(ToolbarActions, TheRuntimeAndItsRegistrationMustMatch) {
  const struct {
    const char* name;
    void (*change)(ToolbarActions&);
    std::string_view reason;
  } cases[] = {
      {"stopped", [](ToolbarActions& t) { t.hooks.runtime.second.running = false; }, "TabUnavailable"},
      {"no action", [](ToolbarActions& t) { t.hooks.runtime.second.has_toolbar_action = false; }, "TabUnavailable"},
      {"other runtime", [](ToolbarActions& t) { t.hooks.runtime.first = 2; }, "TabUnavailable"},
      {"new generation", [](ToolbarActions& t) { t.hooks.runtime.second.generation = 7; }, "ActionUnavailable"},
      {"new action state", [](ToolbarActions& t) { t.hooks.runtime.second.action_state[1] = 0; }, "ActionUnavailable"},
      {"nothing listed",
       [](ToolbarActions& t) { t.state.toolbar_calls.registrations[1].actions.clear(); }, "ActionUnavailable"},
  };
  for (const auto& c : cases) {
    register_actions();
    c.change(*this);
    auto [answer, logged] = admit(call());
    EXPECT_EQ(answer, answers::kInvalidScope) << c.name;
    EXPECT_EQ(logged, line(c.reason)) << c.name;
  }
}

TEST_F(ToolbarActions, AtMostEightCallsWait) {
  for (int n = 0; n < 8; ++n) ASSERT_EQ(admit(call()).first, answers::kNativePending);
  auto [answer, logged] = admit(call());
  EXPECT_EQ(answer, answers::kInvalidScope);
  EXPECT_EQ(logged, line("CapacityExceeded"));
  ASSERT_TRUE(settle_toolbar_action_call(state, 3));
  EXPECT_EQ(admit(call()).first, answers::kNativePending);
}

TEST_F(ToolbarActions, TheEnginesRefusalFreesTheId) {
  const struct {
    std::uint8_t byte;
    OperationAnswer answer;
    std::string_view reason;
  } cases[] = {
      {kEngineNotAdmitted,
       {OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected},
       "NativeAdmissionFailed"},
      {kEngineUnsupported, {OperationOutcome::Rejected, OperationReason::UnsupportedCommand}, "UnsupportedPlatform"},
  };
  for (const auto& c : cases) {
    engine->toolbar_byte = c.byte;
    auto [answer, logged] = admit(call());
    EXPECT_EQ(answer, c.answer);
    EXPECT_EQ(logged, line(c.reason));
    EXPECT_TRUE(state.toolbar_calls.pending.empty());
  }
  // Once the last id was given, no call gets one.
  engine->toolbar_byte = kEngineQueued;
  state.toolbar_calls.next_call_id = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(admit(call()).first, answers::kNativePending);
  EXPECT_FALSE(state.toolbar_calls.ids_left);
  auto [answer, logged] = admit(call());
  EXPECT_EQ(answer, (OperationAnswer{OperationOutcome::NativeAdmissionFailed, OperationReason::NativeDispatchRejected}));
  EXPECT_EQ(logged, line("NativeAdmissionFailed"));
}

}  // namespace toolbar_actions_test
}  // namespace nomvel::app
