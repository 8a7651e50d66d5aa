#include "nomvel/agentic/observation/semantic_locate_view.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace semantic_locate_view_test {

using namespace nomvel::agentic::observation;
namespace ap = nomvel::agentic::agent_protocol;

const LocateEntry kSignInButton{.ref = 7,
                                .operations = kOpClick | kOpPress,
                                .role = SemanticRole::Button,
                                .kind = LocateMatchKind::ExactName,
                                .sensitivity = Sensitivity::Public,
                                .disclosure = kLocateNotDisclosure,
                                .source = kNodeSourcePage,
                                .actionable = true};
const LocateEntry kCollapsedMenu{.ref = 12,
                                 .operations = 0,
                                 .role = SemanticRole::MenuItem,
                                 .kind = LocateMatchKind::AllTermsSemantics,
                                 .sensitivity = Sensitivity::Sensitive,
                                 .disclosure = kLocateDisclosureCollapsed,
                                 .source = 1,
                                 .actionable = false};

LocateResult result_of(std::vector<LocateEntry> entries, LocateCounters counters) {
  LocateResult result;
  result.digest[0] = 0xAB;
  result.call.ack.digest[0] = 0xCD;
  result.call.ack.invocation = 40;
  result.call.ack.generation = 41;
  result.call.call_number = 3;
  result.call.invocation = 40;
  result.call.generation = 41;
  result.counters = counters;
  result.entries = std::move(entries);
  return result;
}

const LocateResult kTwoOfFive =
    result_of({kSignInButton, kCollapsedMenu},
              {.scanned = 180, .matched = 5, .withheld_secret = 0, .matches = 2, .truncated = true});

TEST(LocateView, WrittenByteForByte) {
  const auto view = render_locate_view(kTwoOfFive, LocateRenderLimits{});
  ASSERT_TRUE(view);
  EXPECT_EQ(view->text,
            "CLOC1 content=untrusted observation_generation=41 matches=2 matched=5 scanned=180 withheld_secret=0 "
            "truncated=true\n"
            "L ref=@a7 role=button match=exact_name sensitivity=public source=page actionable=true ops=click,press\n"
            "L ref=@a12 role=menu_item match=all_terms_semantics sensitivity=sensitive source=browser "
            "actionable=false disclosure=collapsed\n");
  EXPECT_EQ(view->summary, (LocateViewSummary{.matches = 2, .matched = 5, .scanned = 180, .withheld_secret = 0,
                                               .sensitive = 1, .truncated = true}));
  EXPECT_EQ(view->result_digest, kTwoOfFive.digest);
  EXPECT_EQ(view->call, kTwoOfFive.call);
  EXPECT_TRUE(locate_view_matches_result(*view, kTwoOfFive));

  const auto empty = render_locate_view(result_of({}, {.scanned = 4}), LocateRenderLimits{});
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->text,
            "CLOC1 content=untrusted observation_generation=41 matches=0 matched=0 scanned=4 withheld_secret=0 "
            "truncated=false\n");
}

TEST(LocateView, AResultThatContradictsItselfRendersNothing) {
  LocateEntry secret = kSignInButton;
  secret.sensitivity = Sensitivity::Secret;
  LocateEntry same_ref = kCollapsedMenu;
  same_ref.ref = kSignInButton.ref;
  const std::vector<LocateEntry> two = {kSignInButton, kCollapsedMenu};
  struct Case {
    const char* what;
    LocateResult result;
  };
  const std::vector<Case> cases = {
      {"truncated without more matched", result_of(two, {.scanned = 9, .matched = 2, .matches = 2, .truncated = true})},
      {"not truncated with more matched", result_of(two, {.scanned = 9, .matched = 3, .matches = 2})},
      {"two entries of one ref", result_of({kSignInButton, same_ref}, {.scanned = 9, .matched = 2, .matches = 2})},
      {"a secret entry", result_of({secret}, {.scanned = 9, .matched = 1, .matches = 1})},
      {"matches not the entries", result_of(two, {.scanned = 9, .matched = 3, .matches = 1, .truncated = true})},
      {"fewer matched than matches", result_of(two, {.scanned = 9, .matched = 1, .matches = 2})},
      {"fewer scanned than matched", result_of(two, {.scanned = 1, .matched = 2, .matches = 2})},
      {"fewer scanned than withheld", result_of(two, {.scanned = 2, .matched = 2, .withheld_secret = 3, .matches = 2})},
      {"33 entries", result_of(std::vector<LocateEntry>(33, kSignInButton),
                               {.scanned = 40, .matched = 33, .matches = 33})},
  };
  for (const Case& c : cases) {
    const auto view = render_locate_view(c.result, LocateRenderLimits{});
    ASSERT_FALSE(view) << c.what;
    EXPECT_EQ(view.error(), LocateFailure::ViewInconsistent) << c.what;
  }
}

TEST(LocateView, TheByteLimitIsAllOrNothing) {
  std::vector<LocateEntry> entries;
  for (std::uint16_t ref = 480; ref < 512; ++ref) {
    LocateEntry entry = kCollapsedMenu;
    entry.ref = ref;
    entry.role = SemanticRole::FrameBoundary;
    entry.operations = 31;
    entry.actionable = true;
    entries.push_back(entry);
  }
  const LocateResult widest = result_of(entries, {.scanned = 512, .matched = 32, .matches = 32});
  const auto whole = render_locate_view(widest, LocateRenderLimits{});
  ASSERT_TRUE(whole);
  const auto length = static_cast<std::uint32_t>(whole->text.size());
  EXPECT_LT(length, kLocateViewByteLimit) << "32 entries always fit the controller's limit";
  EXPECT_TRUE(render_locate_view(widest, LocateRenderLimits{.max_text_bytes = length}));
  const auto over = render_locate_view(widest, LocateRenderLimits{.max_text_bytes = length - 1});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), LocateFailure::ViewOverLimit);
  const auto header_only = render_locate_view(widest, LocateRenderLimits{.max_text_bytes = 10});
  ASSERT_FALSE(header_only);
  EXPECT_EQ(header_only.error(), LocateFailure::ViewOverLimit);
}

TEST(LocateViewBindings, StampedForTheLookAndCheckedAgainstTheResult) {
  const auto view = render_locate_view(kTwoOfFive, LocateRenderLimits{});
  ASSERT_TRUE(view);
  const auto bound = bind_locate_view(*view, "look 4");
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->stamp.owner_text, "look 4");
  EXPECT_EQ(bound->stamp.count, view->text.size());
  EXPECT_EQ(bound->stamp.state, ap::kLocateLookClass);
  EXPECT_EQ(bound->view, *view);

  struct Case {
    ap::LookBinding binding;
    std::uint8_t code;
  };
  const std::vector<Case> refusals = {
      {{.value = kLocateViewByteLimit, .kind = 1}, ap::kLookKindRefused},
      {{.value = kLocateViewByteLimit, .kind = 2}, ap::kLookKindRefused},
      {{.value = static_cast<std::uint32_t>(view->text.size() - 1), .kind = 0}, ap::kLookOlder},
  };
  for (const Case& c : refusals) {
    LocateView changed = *view;
    changed.limits.binding = c.binding;
    const auto refused = bind_locate_view(std::move(changed), "look 4");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), c.code);
  }

  LocateView says_truncated = *view;
  LocateResult not_truncated = kTwoOfFive;
  not_truncated.counters = {.scanned = 180, .matched = 2, .withheld_secret = 0, .matches = 2, .truncated = false};
  EXPECT_FALSE(locate_view_summary_matches(says_truncated, not_truncated));
  EXPECT_TRUE(locate_view_identity_matches(says_truncated, not_truncated));
  EXPECT_FALSE(locate_view_matches_result(says_truncated, not_truncated));

  LocateResult other_call = kTwoOfFive;
  other_call.call.call_number += 1;
  EXPECT_FALSE(locate_view_identity_matches(*view, other_call));
  LocateResult other_digest = kTwoOfFive;
  other_digest.digest[1] ^= 1;
  EXPECT_FALSE(locate_view_matches_result(*view, other_digest));
  LocateResult other_observation = kTwoOfFive;
  other_observation.call.ack.generation += 1;
  EXPECT_TRUE(locate_view_identity_matches(*view, other_observation)) << "the identity compares the digest alone";
  EXPECT_FALSE(locate_view_matches_result(*view, other_observation));
}

std::uint32_t packed(AttemptState state, std::uint8_t attempts) {
  return static_cast<std::uint32_t>(state) | std::uint32_t{attempts} << 8 | std::uint32_t(8 - attempts) << 16;
}

constexpr AttemptOutcome kClean{};

TEST(AttemptSlots, ARequestAnsweredAndResolved) {
  AttemptSlot slot;
  EXPECT_EQ(attempt_answer(slot, 1, kAttemptAnswerAccepted), kAttemptEventRefused) << "nothing awaited";
  EXPECT_EQ(start_attempt(slot, 21), packed(AttemptState::AwaitingAnswer, 1));
  EXPECT_EQ(attempt_result(slot, 21, {"early"}, kClean), kAttemptEventRefused) << "the answer comes first";
  EXPECT_EQ(attempt_answer(slot, 22, kAttemptAnswerAccepted), kAttemptOtherRequest);
  EXPECT_EQ(slot.state, AttemptState::AwaitingAnswer);
  EXPECT_EQ(attempt_answer(slot, 21, kAttemptAnswerAccepted), packed(AttemptState::AwaitingResult, 1));
  EXPECT_EQ(attempt_result(slot, 20, {"late"}, kClean), kAttemptOtherRequest);
  EXPECT_EQ(attempt_result(slot, 21, {"rows"}, kClean), packed(AttemptState::Done, 1));
  EXPECT_EQ(start_attempt(slot, 23), kAttemptEventRefused);
  const auto finished = finish_attempt_slot(slot);
  ASSERT_TRUE(std::holds_alternative<FinishedAttempt>(finished));
  EXPECT_EQ(std::get<FinishedAttempt>(finished), (FinishedAttempt{.result = {"rows"}, .attempts = 1}));
}

TEST(AttemptSlots, FailuresRetryUntilTheEighthAttempt) {
  // Outcomes that are not clean: the first byte 1, or any other byte set.
  AttemptOutcome first_one{};
  first_one[0] = 1;
  AttemptOutcome late_byte{};
  late_byte[9] = 4;
  AttemptOutcome first_two{};
  first_two[0] = 2;

  AttemptSlot slot;
  EXPECT_EQ(start_attempt(slot, 1), packed(AttemptState::AwaitingAnswer, 1));
  EXPECT_EQ(attempt_answer(slot, 1, kAttemptAnswerAccepted), packed(AttemptState::AwaitingResult, 1));
  EXPECT_EQ(attempt_result(slot, 1, {"x"}, first_one), packed(AttemptState::Failed, 1));
  EXPECT_EQ(start_attempt(slot, 2), packed(AttemptState::AwaitingAnswerAgain, 2));
  EXPECT_EQ(attempt_answer(slot, 2, kAttemptAnswerAccepted), packed(AttemptState::AwaitingResultAgain, 2));
  EXPECT_EQ(attempt_result(slot, 2, {"x"}, late_byte), packed(AttemptState::Failed, 2));
  for (std::uint8_t attempt = 3; attempt <= 7; ++attempt) {
    EXPECT_EQ(start_attempt(slot, attempt), packed(AttemptState::AwaitingAnswerAgain, attempt));
    EXPECT_EQ(attempt_answer(slot, attempt, 4), packed(AttemptState::Failed, attempt));
  }
  EXPECT_TRUE(std::holds_alternative<AttemptSlot>(finish_attempt_slot(slot)));
  EXPECT_EQ(start_attempt(slot, 8), packed(AttemptState::AwaitingAnswerAgain, 8));
  EXPECT_EQ(attempt_answer(slot, 8, 4), 2055u) << "state 7, 8 attempts, none left";
  EXPECT_EQ(slot.state, AttemptState::Exhausted);
  EXPECT_EQ(start_attempt(slot, 9), kAttemptEventRefused);
  EXPECT_EQ(attempt_answer(slot, 8, kAttemptAnswerAccepted), kAttemptEventRefused);

  AttemptSlot retried;
  start_attempt(retried, 1);
  attempt_answer(retried, 1, 4);
  start_attempt(retried, 2);
  attempt_answer(retried, 2, kAttemptAnswerAccepted);
  EXPECT_EQ(attempt_result(retried, 2, {"page"}, first_two), packed(AttemptState::Done, 2))
      << "only a first byte of 1 marks the outcome";
  EXPECT_EQ(std::get<FinishedAttempt>(finish_attempt_slot(retried)).attempts, 2);
}

}  // namespace semantic_locate_view_test
