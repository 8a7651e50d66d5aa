// The content blocker as the chrome receives it: every status key written in order, diagnostics that are null
// rather than cut down, counters that saturate, the rules a status keeps, and the site and picker actions that are
// carried out only with the exact current context.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "nomvel/ipc/blocker.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::blocker_records_test {

using refusal_text::expect_rows;
using refusal_text::read_argument_back;
using refusal_text::Row;

constexpr std::uint64_t kMax64 = std::numeric_limits<std::uint64_t>::max();
// The smallest value that no longer fits in 32 bits; one less is the largest that does.
constexpr std::uint64_t k2To32 = std::uint64_t{1} << 32;

// A healthy profile: blocking generation 2 ready and retained, package 5 installed and fresh.
BlockerStatusView ready_status() {
  // Starting from the empty view leaves every member not set here null, false or zero. Cases rely
  // on that, for example on retries_remaining being 0.
  BlockerStatusView v = empty_blocker_status();
  v.projection_revision = "0000000000000000000000000000000a";
  v.protection = BlockerProtection::Active;
  v.phase = BlockerPhase::Ready;
  v.preference = BlockerPreferenceState::Authoritative;
  v.config_revision = "0000000000000003";
  // The values from here on are tied together by the status rules. Active protection needs
  // applied_enabled true, the ready phase needs the retained generation to equal the desired one,
  // and can_enable needs the installed revision to equal the package revision. Changing one side
  // alone makes blocker_status_check report a broken rule.
  v.desired_enabled = true;
  v.applied_enabled = true;
  v.desired_generation = "0000000000000002";
  v.retained_generation = "0000000000000002";
  v.source_phase = BlockerSourcePhase::Fresh;
  v.source_package_revision = "0000000000000005";
  v.source_installed_revision = "0000000000000005";
  v.can_enable = true;
  v.can_refresh_sources = true;
  return v;
}

TEST(BlockerStatus, TheEmptyViewWritesAll36KeysInOrderWithNulls) {
  // The whole text is compared, so a key added, dropped, renamed or moved fails the test. Unknown
  // values are written as null rather than left out, but projection_revision is a string of zeros
  // and retries_remaining a plain 0.
  EXPECT_EQ(json::write(empty_blocker_status()),
            R"({"site":null,"projection_revision":"00000000000000000000000000000000","protection":"unavailable",)"
            R"("phase":"unavailable","preference":"unavailable","config_revision":null,"desired_enabled":null,)"
            R"("applied_enabled":null,"desired_generation":null,"retained_generation":null,"failure":null,)"
            R"("retryable":false,"retries_remaining":0,"applied_coverage":null,"runtime_diagnostics":null,)"
            R"("source_phase":"not_configured","source_failure":null,"source_package_revision":null,)"
            R"("source_installed_revision":null,"source_package_provenance":null,)"
            R"("source_installed_provenance":null,"source_identities":null,"source_package_created_unix":null,)"
            R"("source_package_expires_unix":null,"source_package_stale":null,"source_refresh_due":false,)"
            R"("source_count":null,"source_bytes":null,"source_activation_pending":false,)"
            R"("source_material_repair_pending":false,"source_material_repair_retry_pending":false,)"
            R"("source_repair_retry_pending":false,"source_last_refresh_attempt_unix":null,)"
            R"("source_refresh_operation":null,"can_enable":false,"can_refresh_sources":false})");
  // A profile about which nothing is known still counts as a consistent status.
  EXPECT_EQ(blocker_status_check(empty_blocker_status()), std::nullopt);
}

TEST(BlockerStatus, DiagnosticsAreSharedRecordsWrittenAsPlainObjects) {
  BlockerStatusView v = ready_status();
  // The two sets are added member by member and stop at the 64-bit maximum instead of wrapping.
  // The first pair, max - 1 plus 5, would wrap to 3 but stays at the maximum; the second gives 1 +
  // 2 = 3; the last, 2 plus max, saturates again.
  v.runtime_diagnostics = std::make_shared<const BlockerRuntimeDiagnostics>(
      blocker_runtime_diagnostics_sum({kMax64 - 1, 1, 0, 0, 0, 2}, {5, 2, 0, 0, 0, kMax64}));
  // The last count is 4294967295, the largest that still fits, so the record is kept whole.
  v.applied_coverage = blocker_rule_coverage(BlockerRuleCounts{10, 9, 1, 0, 0, 0, 0, 0, k2To32 - 1});
  // One known identity out of four is enough for a record; the others are written as null inside
  // it.
  v.source_identities = blocker_source_identities({std::nullopt, "0000000000000006", std::nullopt, std::nullopt});
  const std::string text = json::write(v);
  // These 64-bit counters are written as decimal strings, since a value like 18446744073709551615
  // is beyond what a double holds exactly. The 32-bit coverage counts below are plain JSON
  // numbers.
  EXPECT_NE(text.find(R"("runtime_diagnostics":{"total_decisions":"18446744073709551615",)"
                      R"("candidate_budget_exhausted":"3","matcher_unavailable":"0","matcher_unprepared":"0",)"
                      R"("attribution_unavailable":"0","evaluation_errors":"18446744073709551615"})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("applied_coverage":{"source_rules":10,"accepted_rules":9,"rejected_rules":1,)"
                      R"("platform_omitted_rules":0,"platform_approximated_rules":0,)"
                      R"("platform_resource_approximated_rules":0,"platform_source_kind_approximated_rules":0,)"
                      R"("platform_attribution_approximated_rules":0,"blocking_rule_entries":4294967295})"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find(R"("source_identities":{"package_manifest_sha256":null,"candidate_revision":)"
                      R"("0000000000000006","candidate_manifest_sha256":null,"installed_manifest_sha256":null})"),
            std::string::npos)
      << text;
  // A copy shares the diagnostics; the record reads back equal.
  const BlockerStatusView copy = v;
  // Compares addresses, not contents: copying a view must not duplicate the record.
  EXPECT_EQ(copy.runtime_diagnostics.get(), v.runtime_diagnostics.get());
  // The view read back holds records of its own, so this equality has to compare what the pointers
  // lead to.
  EXPECT_EQ(json::read<BlockerStatusView>(text, json::front_end).value(), v);
  // A reader takes a missing diagnostics key as null, as any nullable member.
  std::string without = json::write(empty_blocker_status());
  // The trailing comma is removed together with the member, so the remaining text is still valid
  // JSON and only the missing key is tested.
  without.erase(without.find(R"("applied_coverage":null,)"), std::string_view(R"("applied_coverage":null,)").size());
  EXPECT_EQ(json::read<BlockerStatusView>(without, json::front_end).value(), empty_blocker_status());
}

TEST(BlockerStatus, CountsThatDoNotFitAreNullNeverCutDown) {
  // Each of the nine counts in turn is the only one too large, with the rest zero, so a member
  // left out of the range check would show up by its index.
  for (std::size_t i = 0; i < 9; ++i) {
    std::array<std::uint64_t, 9> counts{};
    counts[i] = k2To32;
    const BlockerRuleCounts c{counts[0], counts[1], counts[2], counts[3], counts[4],
                              counts[5], counts[6], counts[7], counts[8]};
    // One count that does not fit makes the whole record null; a partly filled coverage would look
    // complete to the chrome.
    EXPECT_EQ(blocker_rule_coverage(c), nullptr) << i;
  }
  EXPECT_EQ(blocker_rule_coverage(std::nullopt), nullptr);
  // The boundary from both sides: 2^32 - 1 is passed on, while 2^32 becomes empty rather than
  // wrapping to 0.
  EXPECT_EQ(blocker_source_bytes(k2To32 - 1), std::optional<std::uint32_t>(4'294'967'295u));
  EXPECT_EQ(blocker_source_bytes(k2To32), std::nullopt);
  EXPECT_EQ(blocker_source_bytes(kMax64), std::nullopt);
  EXPECT_EQ(blocker_source_bytes(std::nullopt), std::nullopt);
  // With no identity known there is no record at all, unlike the case of a single known one.
  EXPECT_EQ(blocker_source_identities({}), nullptr);
}

TEST(BlockerStatus, TheCheckNamesTheFirstBrokenRule) {
  using Rule = BlockerStatusRule;
  struct Case {
    const char* name;
    // A plain function pointer is enough because the lambdas capture nothing, and it lets the
    // table be constexpr.
    void (*change)(BlockerStatusView&);
    // Empty means that the changed status must still pass.
    std::optional<Rule> broken;
  };
  // Each case starts from the healthy profile and changes only what its rule needs, so the rule
  // reported can be traced to that change. Passing cases sit beside the failing ones to show where
  // a rule stops applying.
  static constexpr Case kCases[] = {
      {"healthy", [](BlockerStatusView&) {}, std::nullopt},
      {"allow-all generation shown active", [](BlockerStatusView& v) { v.applied_enabled = false; },
       Rule::ActiveWithoutBlockingGeneration},
      {"no retained generation shown active", [](BlockerStatusView& v) { v.applied_enabled.reset(); },
       Rule::ActiveWithoutBlockingGeneration},
      {"reconciling preference with protection",
       [](BlockerStatusView& v) { v.preference = BlockerPreferenceState::Reconciling; },
       Rule::PreferenceNotAuthoritative},
      {"unknown preference with protection",
       [](BlockerStatusView& v) {
         v.preference = BlockerPreferenceState::Unavailable;
         // Degraded is refused like Active: an unsettled preference rules out claiming even
         // partial protection.
         v.protection = BlockerProtection::Degraded;
       },
       Rule::PreferenceNotAuthoritative},
      {"reconciling preference, unavailable protection",
       [](BlockerStatusView& v) {
         v.preference = BlockerPreferenceState::Reconciling;
         // With no protection claimed, a reconciling preference is acceptable, even though
         // applied_enabled is still true.
         v.protection = BlockerProtection::Unavailable;
       },
       std::nullopt},
      {"retryable while ready",
       [](BlockerStatusView& v) {
         v.retryable = true;
         // Retries are supplied so that the phase, still Ready, is the only thing wrong.
         v.retries_remaining = 2;
       },
       Rule::RetryableOutsideFailed},
      {"retryable failure with retries",
       [](BlockerStatusView& v) {
         v.phase = BlockerPhase::Failed;
         v.protection = BlockerProtection::Degraded;
         v.failure = BlockerFailure::NativeInstallation;
         v.retryable = true;
         // One remaining retry, a failed phase and a failure kind that may be retried are together
         // what makes retryable valid.
         v.retries_remaining = 1;
       },
       std::nullopt},
      {"retryable for a kind that never retries",
       [](BlockerStatusView& v) {
         v.phase = BlockerPhase::Failed;
         // Phase and retries are both in order here, which leaves the failure kind as the reason
         // for refusal.
         v.failure = BlockerFailure::CompileInvalidSource;
         v.retryable = true;
         v.retries_remaining = 1;
       },
       Rule::RetryableFailureKind},
      {"retryable with no retries left",
       [](BlockerStatusView& v) {
         v.phase = BlockerPhase::Failed;
         v.failure = BlockerFailure::CompileSourceUnavailable;
         // retries_remaining is left at the 0 inherited from the empty view, and that is what
         // breaks the rule.
         v.retryable = true;
       },
       Rule::RetryableWithoutRetries},
      {"enable with differing packages", [](BlockerStatusView& v) { v.source_installed_revision = "0000000000000004"; },
       Rule::EnableWithoutInstalledPackage},
      {"enable without an installed package", [](BlockerStatusView& v) { v.source_installed_revision.reset(); },
       Rule::EnableWithoutInstalledPackage},
      {"source failure while fresh", [](BlockerStatusView& v) { v.source_failure = BlockerSourceFailure::Rollback; },
       Rule::SourceFailureOutsideFailed},
      {"source failure when failed",
       [](BlockerStatusView& v) {
         // The phase has to change along with the failure; the same Rollback under Fresh is
         // refused in the case above.
         v.source_phase = BlockerSourcePhase::Failed;
         v.source_failure = BlockerSourceFailure::Rollback;
       },
       std::nullopt},
      {"ready with another retained generation",
       [](BlockerStatusView& v) { v.retained_generation = "0000000000000001"; },
       Rule::ReadyWithOtherRetainedGeneration},
  };
  for (const Case& c : kCases) {
    // A fresh view for each case keeps one change from leaking into the next.
    BlockerStatusView v = ready_status();
    c.change(v);
    EXPECT_EQ(blocker_status_check(v), c.broken) << c.name;
  }
}

TEST(BlockerSiteActions, CarriedOutOnlyWithTheCurrentContextAndNamesThatExist) {
  using A = BlockerActionRefusal;
  const BlockerSiteContext current{"01BX5ZZKBKACTAV9WEVGEMMVRZ", "01BX5ZZKBKACTAV9WEVGEMMVS0", "a.example",
                                   "0000000000000004"};
  // The only hide that exists. An id that is well-formed but not listed here is refused as
  // unknown, not as invalid.
  const std::vector<PersonalHideView> hides{{"00000000000000a1", "Banner", true}};
  const std::string selection(64, 'c');
  struct Case {
    const char* name;
    BlockerSiteAction action;
    std::optional<A> refusal;
  };
  // Form is judged apart from existence: 00000000000000a2 is a proper id that names nothing, so
  // UnknownHide, while the listed id written in upper case is InvalidHideId and is not matched
  // loosely. A session of all zeros has the right length and digits but is still refused.
  const Case cases[] = {
      {"save", blocker_site_action::SaveSelection{"0000000000000001", selection}, std::nullopt},
      {"zero session", blocker_site_action::SaveSelection{"0000000000000000", selection}, A::InvalidSession},
      {"upper-case session", blocker_site_action::SaveSelection{"000000000000000A", selection}, A::InvalidSession},
      {"63 digits", blocker_site_action::SaveSelection{"0000000000000001", std::string(63, 'c')},
       A::InvalidSelection},
      // The selection's identity is kept lower case, as every hexadecimal form of the contract.
      {"upper-case selection", blocker_site_action::SaveSelection{"0000000000000001", std::string(64, 'C')},
       A::InvalidSelection},
      {"switch a hide", blocker_site_action::SetHideEnabled{"00000000000000a1", false}, std::nullopt},
      {"remove an unknown hide", blocker_site_action::RemoveHide{"00000000000000a2"}, A::UnknownHide},
      {"hide id upper case", blocker_site_action::RemoveHide{"00000000000000A1"}, A::InvalidHideId},
      {"hide id too short", blocker_site_action::SetHideEnabled{"a1", true}, A::InvalidHideId},
      {"pause", blocker_site_action::Pause{true}, std::nullopt},
      {"retry", blocker_site_action::Retry{}, std::nullopt},
  };
  for (const Case& c : cases) {
    // The same context is passed as the echoed and the current one, so only the action can cause a
    // refusal.
    const auto checked = blocker_site_action_check(current, c.action, current, hides);
    if (c.refusal) {
      EXPECT_EQ(checked.error(), *c.refusal) << c.name;
    } else {
      EXPECT_TRUE(checked.has_value()) << c.name;
    }
  }
  const BlockerSiteAction pause = blocker_site_action::Pause{true};
  // Pointers to members let one loop spoil each of the four fields in turn; a field missing from
  // the comparison would let its stale context through.
  for (auto stale : {&BlockerSiteContext::profile, &BlockerSiteContext::tab, &BlockerSiteContext::site,
                     &BlockerSiteContext::revision}) {
    // A new copy per round, so that exactly one field differs. Flipping bit 0x20 only changes the
    // case of a letter, as in a.example becoming a.examplE, so the match must be exact to the
    // byte.
    BlockerSiteContext echoed = current;
    (echoed.*stale).back() ^= 0x20;  // one byte differs
    EXPECT_EQ(blocker_site_action_check(echoed, pause, current, hides).error(), A::StaleContext);
    EXPECT_EQ(blocker_picker_action_check(echoed, blocker_picker_action::Start{}, current).error(), A::StaleContext);
  }
  // Without any current context nothing can match, so the action counts as stale instead of being
  // let through.
  EXPECT_EQ(blocker_site_action_check(current, pause, std::nullopt, hides).error(), A::StaleContext);
  // A stale context is reported as a matter of scope, whereas an action naming something that does
  // not exist is a matter of input.
  EXPECT_EQ(blocker_action_refusal_reason(A::StaleContext), OperationReason::InvalidScope);
  EXPECT_EQ(blocker_action_refusal_reason(A::UnknownHide), OperationReason::InvalidInput);
  EXPECT_EQ(blocker_picker_action_check(current, blocker_picker_action::Read{"0000000000000000"}, current).error(),
            A::InvalidSession);
  // The check is given no list of open sessions, so a token of the right form is enough for it;
  // whether that session is running is not decided here.
  EXPECT_TRUE(blocker_picker_action_check(current, blocker_picker_action::Stop{"00000000000000ff"}, current));
}

TEST(BlockerSiteActions, TheReaderRefusesMissingKeysAndUnknownKinds) {
  // Each row pairs a reader with its input and the expected outcome: a refusal after "refused: ",
  // or the value written out again, as for the picker's start. Unknown kinds are answered with the
  // full list of known ones, and "Active" is refused because the contract's tags are lower case.
  static constexpr Row rows[] = {
      {&read_argument_back<BlockerSiteAction>, R"({"kind":"save_selection","session":"0000000000000001"})",
       "refused: missing field `selection`"},
      {&read_argument_back<BlockerSiteAction>, R"({"paused":true})", "refused: missing field `kind`"},
      {&read_argument_back<BlockerSiteAction>, R"({"kind":"unpause"})",
       "refused: unknown variant `unpause`, expected one of `save_selection`, `retry`, `pause`, `set_hide_enabled`, "
       "`remove_hide`"},
      {&read_argument_back<BlockerPickerAction>, R"({"kind":"preview","session":"0000000000000001"})",
       "refused: missing field `enabled`"},
      {&read_argument_back<BlockerPickerAction>, R"({"kind":"start"})", R"({"kind":"start"})"},
      {&read_argument_back<BlockerSiteContext>, R"({"profile":"p","tab":"t","site":"s"})",
       "refused: missing field `revision`"},
      {&read_argument_back<BlockerProtection>, R"("Active")",
       "refused: unknown variant `Active`, expected one of `disabled`, `pending`, `active`, `degraded`, "
       "`unavailable`"},
  };
  expect_rows(rows);
}

TEST(BlockerPicker, SessionTokensAreNonZeroLowerCaseHex) {
  // Zero has no token, which agrees with the all-zero string being refused below.
  EXPECT_EQ(picker_session_token(0), std::nullopt);
  // Padded with zeros to 16 digits, so 0xab becomes fourteen zeros followed by ab.
  EXPECT_EQ(picker_session_token(0xab), "00000000000000ab");
  EXPECT_TRUE(is_picker_session_token("00000000000000ab"));
  EXPECT_FALSE(is_picker_session_token("00000000000000AB"));
  EXPECT_FALSE(is_picker_session_token("0000000000000000"));
  const BlockerPickerView view{"00000000000000ab", true, BlockerSelectionView{std::string(64, 'e'), "div", 3, false}};
  EXPECT_EQ(json::write(view), R"({"session":"00000000000000ab","active":true,"selection":{"identity":")" +
                                   std::string(64, 'e') + R"(","label":"div","count":3,"positional":false}})");
}

TEST(BlockerStats, CountsStayWithinTheFrontEndsExactRange) {
  // 2^53 - 1, or 9007199254740991, the largest integer up to which a double represents every whole
  // number exactly.
  constexpr std::uint64_t kExact = (std::uint64_t{1} << 53) - 1;
  // Holds the limit itself, the first value past it and the 64-bit maximum, next to small counts
  // that must stay as they are.
  const BlockerStatsView stats{kExact, std::uint64_t{1} << 53, {0, kMax64, 12}};
  const std::string text = json::write_checked(stats).value();
  EXPECT_EQ(text, R"({"today":9007199254740991,"last7Days":9007199254740991,"days":[0,9007199254740991,12]})");
  // The round trip does not restore the original: counts above the limit were capped when written,
  // so 2^53 comes back as 2^53 - 1.
  EXPECT_EQ(json::read<BlockerStatsView>(text, json::front_end).value(),
            (BlockerStatsView{kExact, kExact, {0, kExact, 12}}));
  // The keys mix styles, with `last7Days` in camel case, and the snake-case spelling is refused as
  // an unknown field rather than skipped.
  EXPECT_EQ(refusal_text::read_back<BlockerStatsView>(R"({"today":1,"last_7_days":2,"days":[]})"),
            "refused: unknown field `last_7_days`, expected one of `today`, `last7Days`, `days`");
}

}  // namespace nomvel::ipc::blocker_records_test
