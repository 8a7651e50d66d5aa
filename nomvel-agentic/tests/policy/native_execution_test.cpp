/*
 * Checks how a prepared action and a request are bound into an execution, and how the answer to
 * that execution is judged. Binding compares the two, sets a deadline and computes a digest;
 * preparing adds a check of the action's state and reports coarser codes. A result carries the
 * execution it answers and an echo of it, and classification compares both with the expected
 * execution before times, kinds and effects decide the verdict. The verdict's class and outcome
 * then become a coordinator code. The tests share one matching action and request and spoil one
 * thing at a time.
 */
#include "nomvel/agentic/policy/native_execution.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "agent_protocol/digest_testing.hpp"
#include "nomvel/agentic/observation/semantic_execute_coordinator.hpp"

namespace native_execution_test {

using namespace nomvel::agentic::policy;
using agent_protocol_testing::hex;

// The action_id must equal the one in typing_request, or binding refuses with code 0. The target
// bytes count upwards, so swapped or shifted bytes would change the value.
PreparedNativeAction typing_action() {
  PreparedNativeAction action{.kind = kNativeTypeText, .first_sequence = 7, .second_sequence = 9, .owner = 5};
  action.action_id.fill(0x11);
  for (std::size_t i = 0; i < action.target_id.size(); ++i) action.target_id[i] = static_cast<std::uint8_t>(i);
  return action;
}

// Matches typing_action and can be bound as it stands. The settle time of 9,000 ms is above the
// 5,000 ms that binding grants at most, so with this request the deadline is the start plus 5,000.
NativeExecutionRequest typing_request() {
  NativeExecutionRequest request{.kind = kNativeTypeText,
                                 .armed = true,
                                 .first_count = 2,
                                 .second_count = 3,
                                 .settle_millis = 9'000,
                                 .payload = std::string("abc"),
                                 .route = 0x0102030405060708,
                                 .detail = NativeDetail{.first = "form", .bytes = {1, 2, 3, 4, 5, 6}}};
  request.action_id.fill(0x11);
  return request;
}

TEST(NativeExecution, BindsOnlyAMatchingArmedRequest) {
  struct Case {
    // May change the action, the request and the start; a row touches what it needs.
    const char* name;
    std::function<void(PreparedNativeAction&, NativeExecutionRequest&, std::uint64_t&)> change;
    std::uint8_t code;
  };
  // Code 0 is a request for something else, 1 a request that is not armed or has a zero count, 2 a
  // deadline that does not fit, 3 a payload of the wrong type. In the overflow row the start is
  // 4,999 below the largest value, so adding 5,000 passes it by one.
  const std::vector<Case> cases = {
      {"another kind", [](auto&, auto& r, auto&) { r.kind = kNativeSetValue; }, 0},
      {"another action", [](auto&, auto& r, auto&) { r.action_id[31] ^= 1; }, 0},
      {"not armed", [](auto&, auto& r, auto&) { r.armed = false; }, 1},
      {"first count zero", [](auto&, auto& r, auto&) { r.first_count = 0; }, 1},
      {"second count zero", [](auto&, auto& r, auto&) { r.second_count = 0; }, 1},
      {"deadline overflows", [](auto&, auto&, auto& start) { start = ~std::uint64_t{0} - 4'999; }, 2},
      {"text without its text", [](auto&, auto& r, auto&) { r.payload = std::monostate{}; }, 3},
      {"key without its code",
       [](auto& a, auto& r, auto&) {
         // Both kinds change together; otherwise the request would be refused with code 0 before
         // its payload mattered. A key chord does not serve for this kind.
         a.kind = r.kind = kNativePressKey;
         r.payload = NativeKeyChord{13, 1};
       },
       3},
  };
  for (const Case& c : cases) {
    PreparedNativeAction action = typing_action();
    NativeExecutionRequest request = typing_request();
    std::uint64_t start = 1'000;
    c.change(action, request, start);
    const auto bound = bind_native_execution(action, request, start);
    ASSERT_FALSE(bound) << c.name;
    // The refusal hands the action back, so it is compared with the action as the row changed it.
    EXPECT_EQ(bound.error(), (NativeBindRefusal{action, c.code})) << c.name;
  }

  // The largest start that still fits: 5,000 below the maximum gives a deadline of exactly the
  // maximum.
  const auto edge = bind_native_execution(typing_action(), typing_request(), ~std::uint64_t{0} - 5'000);
  ASSERT_TRUE(edge);
  EXPECT_EQ(edge->deadline, ~std::uint64_t{0});

  const auto bound = bind_native_execution(typing_action(), typing_request(), 1'000);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->started_at, 1'000u);
  EXPECT_EQ(bound->deadline, 6'000u);
  EXPECT_EQ(bound->action, typing_action());
  EXPECT_EQ(bound->request, typing_request());
  // The digest belongs to these exact fixture values. Editing typing_action or typing_request can
  // change it; the last check of this test shows that a route one higher does.
  EXPECT_EQ(hex(bound->digest), "2821c9692d43096a376f421bb88e4b1cb0814d88b9c686adf42d94fc8ffbe48d");

  // A settle time below the cap is used as it is: 1,000 + 1,200 = 2,200.
  NativeExecutionRequest short_settle = typing_request();
  short_settle.settle_millis = 1'200;
  EXPECT_EQ(bind_native_execution(typing_action(), short_settle, 1'000)->deadline, 2'200u);
  NativeExecutionRequest other_route = typing_request();
  other_route.route += 1;
  EXPECT_NE(bind_native_execution(typing_action(), other_route, 1'000)->digest, bound->digest);
}

// State 4 refuses a matching action with 2, and state 3 with 1. The identity comes first: another
// action while in state 4 gives 0 and not 2. A wrong payload, which binding reports as 3, is
// folded into 1 here, and 3 means the overflow.
TEST(NativeExecution, PreparesOnlyAnActionTheLayerStillHolds) {
  struct Case {
    const char* name;
    std::uint8_t state;
    std::function<void(NativeExecutionRequest&)> change;
    std::uint64_t start;
    std::uint8_t code;
  };
  const auto same = [](NativeExecutionRequest&) {};
  const std::vector<Case> cases = {
      {"running", 4, same, 1'000, 2},
      {"released", 3, same, 1'000, 1},
      {"another action while running", 4, [](auto& r) { r.action_id[0] = 0; }, 1'000, 0},
      {"not armed", 0, [](auto& r) { r.armed = false; }, 1'000, 1},
      {"text without its text", 0, [](auto& r) { r.payload = std::uint64_t{1}; }, 1'000, 1},
      {"deadline overflows", 2, same, ~std::uint64_t{0}, 3},
  };
  for (const Case& c : cases) {
    PreparedNativeAction action = typing_action();
    action.state = c.state;
    NativeExecutionRequest request = typing_request();
    c.change(request);
    const auto prepared = prepare_native_execution(action, request, c.start);
    ASSERT_FALSE(prepared) << c.name;
    // The refusal also carries 5, the owner set in typing_action.
    EXPECT_EQ(prepared.error(), (NativePrepareRefusal{action, c.code, 5})) << c.name;
  }
  // State 2 can still be prepared, and the action comes back in the execution unchanged.
  PreparedNativeAction usable = typing_action();
  usable.state = 2;
  const auto prepared = prepare_native_execution(usable, typing_request(), 1'000);
  ASSERT_TRUE(prepared);
  EXPECT_EQ(prepared->deadline, 6'000u);
  EXPECT_EQ(prepared->action, usable);
}

// Dereferenced without a check, so the shared pair must stay bindable. The execution runs from
// 1,000 to 6,000, and the times in the rows below are chosen around those two ends.
NativeExecution bound_typing() { return *bind_native_execution(typing_action(), typing_request(), 1'000); }

// The echo is computed from the execution itself, so it matches until a test alters it.
NativeResultBase answer_to(const NativeExecution& execution) {
  return NativeResultBase{.execution = execution, .echo = native_echo_of(execution)};
}

// An effect that passes every check when its times do: 2 dispatched is the request's first_count,
// 2 received is no more than that, and the verification bytes report no credential boundary and a
// hit.
NativeEffect effect_between(std::uint64_t from, std::uint64_t to) {
  return NativeEffect{
      .tag = 1, .started_at = from, .ended_at = to, .first_count = 2, .second_count = 2, .verification = {0, 1}};
}

TEST(NativeExecution, ClassifiesEveryResult) {
  const NativeExecution expected = bound_typing();  // 1,000 .. 6,000
  using O = NativeOutcome;
  struct Case {
    const char* name;
    NativeResult result;
    O outcome;
    std::uint8_t verdict_class;
  };
  // One bit of the digest differs while the echo stays right, so the execution itself is what
  // fails to match.
  NativeExecution stranger = expected;
  stranger.digest[0] ^= 1;
  // Here the execution matches and the echo does not, which gives class 3 instead of 4.
  NativeResultBase off_by_a_byte = answer_to(expected);
  off_by_a_byte.echo.typed_text = "abd";
  const auto no_effect = [&](std::uint8_t kind, std::uint64_t at) {
    return make_native_result(answer_to(expected), kind, at);
  };
  const auto with_effect = [&](NativeEffect effect) { return make_native_effect_result(answer_to(expected), effect); };
  NativeEffect crossing = effect_between(2'000, 3'000);
  crossing.verification[0] = 1;
  NativeEffect missed = effect_between(2'000, 3'000);
  missed.verification[1] = 0;
  NativeEffect undelivered = effect_between(2'000, 3'000);
  // 3 received against 2 dispatched.
  undelivered.second_count = 3;
  NativeEffect excess = effect_between(2'000, 3'000);
  // Raising both counts to 3 keeps them equal to each other, so it is the request's allowance of 2
  // that catches this one.
  excess.first_count = excess.second_count = 3;
  // Both ends of the window are inclusive: kind 0 at 1,000 and kind 4 at 6,000 are judged by kind,
  // 999 and 6,001 by time. Kind 9 is the exception: at 6,000 it is a Timeout, while at 5,999 it
  // comes too early and gives TargetDisabled with class 4.
  const std::vector<Case> cases = {
      {"another execution", make_native_result({.execution = stranger, .echo = native_echo_of(expected)}, 0, 2'000),
       O::StaleReference, 4},
      {"typed text one byte off", make_native_result(off_by_a_byte, 0, 2'000), O::StaleReference, 3},
      {"produced before the start", no_effect(0, 999), O::TargetChanged, 4},
      {"at the deadline by kind", no_effect(4, 6'000), O::TargetOccluded, 3},
      {"1 ms past the deadline", no_effect(4, 6'001), O::Timeout, 3},
      {"timeout before the deadline", no_effect(9, 5'999), O::TargetDisabled, 4},
      {"timeout at the deadline", no_effect(9, 6'000), O::Timeout, 3},
      {"kind 8", no_effect(8, 2'000), O::RendererLost, 3},
      {"kind 10", no_effect(10, 2'000), O::Cancelled, 3},
      {"kind 11", no_effect(11, 2'000), O::ResourceExhausted, 3},
      {"kind 12", no_effect(12, 2'000), O::BackendRefused, 3},
      {"kind 13", no_effect(13, 2'000), O::BackendRefused, 3},
      {"kind 6", no_effect(6, 2'000), O::NeedsHuman, 3},
      {"kind 0", no_effect(0, 1'000), O::StaleReference, 3},
      {"kind 5", no_effect(5, 2'000), O::UnsupportedInteraction, 3},
      {"effect ending before it started", with_effect(effect_between(3'000, 2'999)), O::TargetChanged, 4},
      {"effect starting before the execution", with_effect(effect_between(999, 2'000)), O::TargetChanged, 4},
      {"effect ending past the deadline", with_effect(effect_between(2'000, 6'001)), O::Timeout, 3},
      {"effect across a credential boundary", with_effect(crossing), O::CredentialBoundary, 4},
      {"effect the hit test did not find", with_effect(missed), O::TargetOccluded, 4},
      {"more received than dispatched", with_effect(undelivered), O::TargetOccluded, 4},
      {"more dispatched than allowed", with_effect(excess), O::TargetOccluded, 4},
  };
  for (const Case& c : cases) {
    const NativeVerdict verdict = classify_native_result(expected, c.result);
    EXPECT_EQ(verdict.verdict_class, c.verdict_class) << c.name;
    // Comparing names makes a failure print the outcome in words.
    EXPECT_EQ(native_outcome_name(verdict.outcome), native_outcome_name(c.outcome)) << c.name;
  }
  // The verdict also says which echoed field was the one that differed.
  EXPECT_EQ(classify_native_result(expected, make_native_result(off_by_a_byte, 0, 2'000)).differing,
            NativeEchoField::TypedText);

  // The effect fills the whole window, from the start to the deadline, and is accepted.
  // produced_at is the effect's end.
  const NativeVerdict accepted = classify_native_result(expected, with_effect(effect_between(1'000, 6'000)));
  EXPECT_EQ(accepted, (NativeVerdict{.verdict_class = 1,
                                     .first_count = 2,
                                     .second_count = 2,
                                     .produced_at = 6'000,
                                     .effect_started_at = 1'000,
                                     .effect_ended_at = 6'000}));
}

TEST(NativeExecution, CoordinatorCodesFollowTheClass) {
  using nomvel::agentic::observation::native_verdict_code;
  // In class 3 the outcome picks the code: 12, 0 or 16 in these rows. The rows of classes 0 and 2
  // give 17, and 16 is reached from class 3 as well as class 4.
  const std::vector<std::tuple<std::uint8_t, NativeOutcome, std::uint8_t>> cases = {
      {0, NativeOutcome::Timeout, 17},        {2, NativeOutcome::StaleReference, 17},
      {3, NativeOutcome::Timeout, 12},        {3, NativeOutcome::StaleReference, 0},
      {3, NativeOutcome::BackendRefused, 16}, {4, NativeOutcome::TargetChanged, 16},
  };
  for (const auto& [verdict_class, outcome, code] : cases) {
    EXPECT_EQ(native_verdict_code(NativeVerdict{.outcome = outcome, .verdict_class = verdict_class}), code)
        << int{verdict_class} << " " << native_outcome_name(outcome);
  }
}

}  // namespace native_execution_test
