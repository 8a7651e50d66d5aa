/*
 * Exercises the path from an approval to an execution and on to the single byte its completion is
 * reduced to. fill_approval supplies the input, begin_page_reader_execution turns it into an entry
 * plus a separate copy of the target, and outcome_for echoes that entry with a chosen verdict.
 * Because the echo agrees with the entry, each finish case can alter one thing and tie the
 * resulting byte to it. The last test turns to metrics results and the sentinel digest they may
 * carry.
 */
#include "nomvel/agentic/observation/page_reader_execution.hpp"

#include <gtest/gtest.h>

#include <set>

#include "action_records.hpp"
#include "nomvel/agentic/observation/action_metrics_checks.hpp"

namespace page_reader_execution_test {

using namespace nomvel::agentic::observation;
namespace policy = nomvel::agentic::policy;

constexpr std::uint64_t kNow = 1'000;

// An approved fill whose fill target lives in a subframe of the page.
ApprovalFacts fill_approval() {
  ApprovalFacts approval{.action = action_testing::action_identity(2),
                         .bound_identity = snapshot_testing::page_identity(kTopFrameNumber, "https://shop.test/", 2)};
  approval.approval_digest.fill(0x77);
  approval.action.kind = ActionKind::Fill;
  // Differs from bound_identity in both frame and origin, so an execution that copied the bound
  // page by mistake would fail the target checks.
  approval.action.target.identity = snapshot_testing::page_identity(3, "https://forms.shop.test/", 2);
  approval.effect = nomvel::agentic::wires::ActionEffect::LocalWrite;
  approval.fill_text = "a very private address";
  approval.target_rect = NodeRect{10, 20, 30, 40};
  // Added to kNow this puts the deadline at 1000 + 800 = 1800, the limit the finish cases are
  // measured against.
  approval.settle_millis = 800;
  approval.proof.kind = 2;
  approval.proof.option_nonce.fill(0xA1);
  approval.proof.option_key = 5;
  approval.proof.target_nonce.fill(0xB2);
  approval.proof.target_key = 9;
  return approval;
}

// Echoes the request, target and both identifiers straight from the entry. A test that wants a
// mismatch has to edit the result or the execution afterwards.
policy::ExecutionOutcome outcome_for(const PageReaderExecution& execution, policy::ExecutionVerdict verdict) {
  return policy::ExecutionOutcome{.request = execution.entry.request,
                                  .target = execution.entry.target,
                                  .first_id = execution.entry.first_id,
                                  .second_id = execution.entry.second_id,
                                  .end = verdict};
}

TEST(PageReaderExecution, RequestCarriesTheSentinelsAndFreshIdentifiers) {
  // Held through a pointer so the test can destroy it midway. The expected target is copied out
  // first, since the approval is gone by the time it is compared.
  auto approval = std::make_unique<ApprovalFacts>(fill_approval());
  const PageContextIdentity fill_target = approval->action.target.identity;
  auto execution = begin_page_reader_execution(*approval, 4242, kNow);
  ASSERT_TRUE(execution.has_value());
  const policy::ExecutionRequest& request = execution->entry.request;
  EXPECT_EQ(request.first_id, 4242u);
  EXPECT_EQ(request.second_id, 4242u);
  EXPECT_EQ(request.manifest_digest, kPageReaderManifestDigest);
  EXPECT_EQ(request.effect_permit_digest, kPageReaderPermitDigest);
  EXPECT_TRUE(std::ranges::all_of(request.manifest_digest, [](auto b) { return b == 0x50; }));
  EXPECT_TRUE(std::ranges::all_of(request.effect_permit_digest, [](auto b) { return b == 0x51; }));
  EXPECT_EQ(request.approval_digest, approval->approval_digest);
  EXPECT_EQ(request.proof, approval->proof);
  EXPECT_EQ(request.effect, approval->effect);
  // A set drops equal values, so a size of 3 proves the three identifiers differ from one another.
  EXPECT_EQ(std::set({request.manifest_id, request.account_id, request.context_id}).size(), 3u);
  EXPECT_EQ(execution->entry.started_at, kNow);
  EXPECT_EQ(execution->entry.deadline, kNow + 800);

  // The fill target's document, not the page's top document, and a copy that outlives the approval.
  approval.reset();
  EXPECT_EQ(execution->target, fill_target);
  EXPECT_EQ(execution->target.frame_number, 3u);
  EXPECT_EQ(execution->target.origin.href(), "https://forms.shop.test/");
}

TEST(PageReaderExecution, AdmissionRefusalsComeBackUnchanged) {
  struct Case {
    const char* name;
    std::optional<NodeRect> rect;
    std::uint8_t code;
  };
  const Case cases[] = {
      {"no rectangle", std::nullopt, 1},
      {"zero width", NodeRect{10, 20, 0, 40}, 1},
      {"zero height", NodeRect{10, 20, 30, 0}, 1},
  };
  for (const auto& c : cases) {
    ApprovalFacts approval = fill_approval();
    approval.target_rect = c.rect;
    const auto execution = begin_page_reader_execution(approval, 1, kNow);
    ASSERT_FALSE(execution.has_value()) << c.name;
    EXPECT_EQ(execution.error(), c.code) << c.name;
  }
  // The start lies 10 below the largest 64-bit value, so adding the 800 of settle time would wrap
  // round. That is refused with its own code, 2, apart from the 1 used for rectangles.
  EXPECT_EQ(begin_page_reader_execution(fill_approval(), 1, ~0ull - 10).error(), 2);
}

TEST(PageReaderExecution, FinishReducesTheCompletionToOneByte) {
  // Finishing consumes the execution by move, so each case needs a newly begun one.
  const auto begin = [] { return *begin_page_reader_execution(fill_approval(), 9, kNow); };
  // The three verdict kinds give the same byte as long as their times, here 1010 and 1020, stay
  // within the deadline of 1800.
  for (std::uint8_t kind : {0, 1, 2}) {
    auto execution = begin();
    auto outcome = outcome_for(execution, {kind, kNow + 10, kNow + 20});
    EXPECT_EQ(finish_page_reader_execution(std::move(execution), std::move(outcome)), kPageReaderExecutionClosed)
        << int(kind);
  }
  {
    // The page reader's copy of the target no longer equals the entry's.
    auto execution = begin();
    // Built before the execution is altered, so the outcome still agrees with the entry and the
    // changed frame number is the sole difference.
    auto outcome = outcome_for(execution, {0, kNow + 10, kNow + 20});
    execution.target.frame_number = 4;
    EXPECT_EQ(finish_page_reader_execution(std::move(execution), std::move(outcome)), 0);
  }
  {
    auto execution = begin();
    auto outcome = outcome_for(execution, {0, kNow + 10, kNow + 20});
    outcome.second_id = 10;
    EXPECT_EQ(finish_page_reader_execution(std::move(execution), std::move(outcome)), kPageReaderOutcomeRejected);
  }
  {
    auto execution = begin();
    auto outcome = outcome_for(execution, {0, kNow + 10, kNow + 20});
    // Replaces the verdict with a failure. Its code 10 comes back as 14, so callers can't read the
    // byte as the failure code itself.
    outcome.end = policy::ExecutionFailure{10, kNow + 5};
    EXPECT_EQ(finish_page_reader_execution(std::move(execution), std::move(outcome)), 14);
  }
  {
    auto execution = begin();
    // Kind 1 is accepted above, but here the later time is 1000 + 900 = 1900, past the deadline of
    // 1800, and the byte becomes 12.
    auto outcome = outcome_for(execution, {1, kNow + 10, kNow + 900});
    EXPECT_EQ(finish_page_reader_execution(std::move(execution), std::move(outcome)), 12);
  }
}

TEST(PageReaderExecution, SentinelDigestNeverPassesForARun) {
  // Even a run whose digest were the sentinel itself does not take a result carrying it.
  const ContextId128 context{1};
  // In the first round the run's digest, manifest identifier and context all equal the result's,
  // which leaves the sentinel digest as the ground for refusal.
  for (const auto& run_digest : {kPageReaderManifestDigest, kPageReaderPermitDigest}) {
    const ActionMetricsRun run{run_digest, ContextId128{7}, std::span(&context, 1)};
    const MetricsSettleResult result{.manifest_digest = kPageReaderManifestDigest,
                                     .manifest_id = ContextId128{7},
                                     .context_id = context,
                                     .effect = nomvel::agentic::wires::ActionEffect::Read,
                                     .flags = 1,
                                     .settle_class = 0};
    EXPECT_EQ(settle_result_in_run(run, result), kActionCheckOtherRun);
  }
}

}  // namespace page_reader_execution_test
