// The outcome side of one page action on a full page: verifying a checkbox click against a fresh 512-node frame
// (the target found by its runtime key, one content digest), the page-change fallback over the same frame, and
// recording the results of a batch of eight actions.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "nomvel/agentic/observation/semantic_action_batch_result.hpp"
#include "nomvel/agentic/observation/semantic_action_verification.hpp"

#include "../tests/observation/keyed_approval_checks.hpp"

namespace action_outcomes_bench {

using namespace nomvel::agentic::observation;
namespace w = nomvel::agentic::wires;

using approval_testing::KeyedApprovalChecks;

PageContextIdentity shop_identity() {
  PageContextIdentity identity{.key = {}, .frame_number = 1, .second_frame_number = 1,
                               .origin = *nomvel::url::parse("https://shop.example/"), .trust = PageTrust::Same};
  identity.key.kind = 1;
  identity.key.counters = {3, 1, 4, 1, 5};
  return identity;
}

SemanticFrame fresh_frame() {
  std::vector<SemanticNode> nodes(512);
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    nodes[i].role = i % 4 == 0 ? SemanticRole::Checkbox : SemanticRole::Link;
    nodes[i].name = "option number " + std::to_string(i);
    nodes[i].states = i == 400 ? kStateChecked : 0;
    nodes[i].operations = kOpClick;
    nodes[i].runtime_key = 1'000 + i;
  }
  auto frame = assemble_semantic_frame(7, shop_identity(), 5, Completeness::Complete, std::move(nodes), 0);
  return std::move(*frame);
}

ApprovalFacts checkbox_approval() {
  ApprovalFacts approval{.action = ActionIdentity{.digest = {},
                                                  .page = shop_identity().key,
                                                  .target = NodeTarget{.identity = shop_identity(),
                                                                       .generation = 4,
                                                                       .runtime_key = 1'400,
                                                                       .ref = 401,
                                                                       .operations = kOpClick},
                                                  .target_value = std::nullopt,
                                                  .action_number = 9,
                                                  .kind = ActionKind::Click},
                         .bound_identity = shop_identity()};
  approval.verification = w::TargetStateCondition{w::TargetState::Checked, true};
  approval.frame_invocation = 6;
  approval.frame_generation = 4;
  return approval;
}

SettleEntry settled_entry(const ApprovalFacts& approval) {
  return SettleEntry{.action = approval.action,
                     .first_id = 200,
                     .second_id = 201,
                     .wait_id = 201,
                     .wait = {},
                     .started_at = 0,
                     .deadline = 5'000,
                     .last_mutation = 0,
                     .status = SettleCode::QuietMet,
                     .settled_at = 40,
                     .evidence = {}};
}

void BM_VerifyActionOutcome(benchmark::State& state) {
  const KeyedApprovalChecks checks;
  const auto approval = checkbox_approval();
  const auto entry = settled_entry(approval);
  const ActionEvidence evidence{.kind = 3, .holds = FrameEvidence{fresh_frame()}, .wait_id = 201, .observed_at = 100};
  for (auto _ : state) {
    auto outcome = verify_action_outcome(entry, approval, evidence, checks);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_VerifyActionOutcome);

void BM_AcceptPageChangeFallback(benchmark::State& state) {
  const KeyedApprovalChecks checks;
  auto approval = checkbox_approval();
  approval.action.target.runtime_key = 9;  // gone from the fresh frame
  const auto frame = fresh_frame();
  const VerificationFailure failure{settled_entry(approval), 100, 25};
  for (auto _ : state) {
    auto outcome = accept_page_change_fallback(failure, approval, frame, checks);
    benchmark::DoNotOptimize(outcome);
  }
}
BENCHMARK(BM_AcceptPageChangeFallback);

void BM_RecordBatchOf8(benchmark::State& state) {
  std::vector<ActionDigest> digests(8);
  std::vector<BatchAction> actions;
  std::vector<BatchOutcome> outcomes;
  const auto page = shop_identity().key;
  for (std::uint8_t p = 1; p <= 8; ++p) {
    digests[p - 1].fill(p);
    auto identity = checkbox_approval().action;
    identity.digest = digests[p - 1];
    actions.push_back(BatchAction{.identity = identity, .action_number = 9, .invocation = 6, .generation = 4,
                                  .position = p, .effect = w::ActionEffect::Read});
    auto entry = settled_entry(checkbox_approval());
    entry.action = identity;
    entry.first_id = entry.wait_id = 100 + p;
    entry.second_id = 300 + p;
    outcomes.push_back(BatchOutcome{.position = p,
                                    .digest = identity.digest,
                                    .part = OutcomePart{.result_id = 100u + p, .instant = 1'000u + p, .kind = 3,
                                                        .page = page},
                                    .settle = OutcomeSettle{.entry = entry, .effect = w::ActionEffect::Read,
                                                            .kind = 3}});
  }
  const PreparedBatchFacts facts{.digests = digests, .page = page, .action_number = 9, .invocation = 6,
                                 .generation = 4, .effect = w::ActionEffect::Read};
  for (auto _ : state) {
    auto batch = *begin_action_batch(facts);
    for (std::size_t i = 0; i < actions.size(); ++i) {
      auto step = record_batch_outcome(batch, actions[i], outcomes[i]);
      benchmark::DoNotOptimize(step);
    }
    benchmark::DoNotOptimize(batch);
  }
}
BENCHMARK(BM_RecordBatchOf8);

}  // namespace action_outcomes_bench
