/*
 * Feeds batches of actions to the run's metrics and checks the counters, the receipt, effect and
 * attempt lists and the histograms they leave behind. Small builders make a consistent batch, and
 * the tests then spoil one field. A batch is counted whole or not at all, so the refusal tests
 * compare the metrics with a copy taken before. The last tests call the histogram and
 * replay-staging functions directly, where the exact limits are easier to reach.
 */
#include "nomvel/agentic/agent_metrics/action_metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>

#include "metrics_fixture.hpp"

namespace nomvel::agentic::agent_metrics {
namespace action_metrics_test {

using E = ActionAccountingError;
namespace obs = observation;

using metrics_fixture::kA;
using metrics_fixture::key;
using metrics_fixture::kRun;

// The run has one context entry, kA, which the batches below name as well. A test lowers the
// action limit when it wants to reach it.
ActionMetrics opened(std::uint32_t action_limit = 50) {
  MetricsManifest manifest{kRun, {{kA, 1, 1, 1, 1, {}}}, 0, 0, action_limit};
  auto metrics = open_action_metrics(manifest, metrics_fixture::supervisor());
  EXPECT_TRUE(metrics);
  return *metrics;
}

// Ids count from `first`: action i carries effect first + i and attempt first + 100 + i.
ActionTiming timing(std::uint64_t duration = 10) { return {100, 100 + duration, 95, 95 + duration, 2, 105}; }

// Ordinals count from 1 while i counts from 0. The context byte 3 has to equal the one in the
// batch.
BatchAction action(std::size_t i, std::uint64_t first) {
  return {static_cast<std::uint8_t>(i + 1), false, 3, kA, 0, first + i, first + 100 + i, timing()};
}

ActionBatch single(std::size_t actions, std::uint64_t first, std::uint64_t receipt) {
  // In a single batch the size byte equals the number of actions, so it is derived from the same
  // argument.
  ActionBatch b{kRun, receipt, 3, kA, obs::kBatchSingle, static_cast<std::uint8_t>(actions), 0, 0, 0, {}, {}};
  for (std::size_t i = 0; i < actions; ++i) b.actions.push_back(action(i, first));
  return b;
}

// Two actions and a submitting final part.
ActionBatch with_final(std::uint64_t first, std::uint64_t receipt) {
  ActionBatch b = single(2, first, receipt);
  // Turns two plain actions into a submitting batch. The size of 3 includes the final part, the
  // next ordinal is the number of actions plus 1, and the final part repeats the batch's kind and
  // continues the ids: with first = 10 it has effect 12 and attempt 112.
  b.mode = obs::kBatchSubmit;
  b.kind = 9;
  b.size = 3;
  b.next_ordinal = 3;
  b.final_part = BatchFinalPart{3, 9, 3, kA, first + 2, first + 102, timing()};
  return b;
}

TEST(ActionMetrics, CountsAWholeBatch) {
  ActionMetrics metrics = opened();
  ASSERT_EQ(check_preflight_replay(metrics, single(2, 1, 1)), E::Accepted);
  ASSERT_EQ(accept_step_metrics(metrics, with_final(10, 2)), E::Accepted);
  // One action plus 2 extra make the size of 3. The extra ones enter the size but not the action
  // count.
  ActionBatch grouped = single(1, 20, 3);
  grouped.mode = obs::kBatchGrouped;
  grouped.extra = 2;
  grouped.size = 3;
  ASSERT_EQ(check_preflight_replay(metrics, grouped), E::Accepted);

  // 2 actions, then 2 and a final part, then 1, make 6. The final part counts as an action of kind
  // 9, which leaves 5 of kind 0.
  EXPECT_EQ(metrics.counts.actions, 6u);
  EXPECT_EQ(metrics.counts.batches, 3u);
  EXPECT_EQ(metrics.counts.batches_by_mode, (std::array<std::uint32_t, 3>{1, 1, 1}));
  EXPECT_EQ(metrics.counts.final_parts, 1u);
  EXPECT_EQ(metrics.counts.final_effects, 1u);
  EXPECT_EQ(metrics.counts.by_kind[0], 5u);
  EXPECT_EQ(metrics.counts.by_kind[9], 1u);
  EXPECT_EQ(metrics.receipts, (std::vector<std::uint64_t>{1, 2, 3}));
  EXPECT_EQ(metrics.effects, (std::vector<std::uint64_t>{1, 2, 10, 11, 12, 20}));
  EXPECT_EQ(metrics.attempts, (std::vector<std::uint64_t>{101, 102, 110, 111, 112, 120}));
  EXPECT_EQ(metrics.counts.histograms[kDuration].count, 6u);
  // Each of the 6 timings carries the value 2 that is summed here.
  EXPECT_EQ(metrics.counts.signal_total, 12u);
  EXPECT_EQ(metrics.counts.last_receipt, 3u);
}

TEST(ActionMetrics, RefusedBatchesCountNothing) {
  using Change = std::function<void(ActionBatch&)>;
  struct Row {
    std::string name;
    // A builder and not a finished batch, so that each row starts from a new one.
    std::function<ActionBatch()> batch;
    Change change;
    E expected;
  };
  const auto plain = [] { return single(2, 50, 9); };
  const auto final_batch = [] { return with_final(50, 9); };
  // Each run has already counted receipt 1, effects 1 and 2 and attempts 101 and 102, which the
  // replay rows reuse. The plain batch has effects 50 and 51 and attempts 150 and 151. Nine
  // effects are refused as a replay although 2 + 9 also passes the limit of 9, so the replay check
  // comes before the limit; eight effects get through it and fail at 2 + 8 = 10.
  const std::vector<Row> rows = {
      {"another run", plain, [](ActionBatch& b) { b.run[1] = key(9); }, E::Authority},
      {"a receipt counted", plain, [](ActionBatch& b) { b.receipt = 1; }, E::ReceiptReplay},
      {"the second effect counted earlier", plain, [](ActionBatch& b) { b.actions[1].effect_id = 2; }, E::Replay},
      {"the second attempt counted earlier", plain, [](ActionBatch& b) { b.actions[1].attempt_id = 101; }, E::Replay},
      {"nine effects", [] { return single(9, 50, 9); }, [](ActionBatch&) {}, E::Replay},
      {"an attempt repeated in the batch", plain,
       [](ActionBatch& b) { b.actions[1].attempt_id = b.actions[0].attempt_id; }, E::Replay},
      {"an effect repeated in the batch", plain, [](ActionBatch& b) { b.actions[1].effect_id = 50; }, E::Replay},
      {"a final part repeating an attempt", final_batch, [](ActionBatch& b) { b.final_part->attempt_id = 150; },
       E::Replay},
      {"a single batch's size unlike its count", plain, [](ActionBatch& b) { b.size = 3; }, E::Inconsistent},
      {"a single batch with a final part", final_batch, [](ActionBatch& b) { b.mode = obs::kBatchSingle; },
       E::Inconsistent},
      {"a grouped batch without extra count", plain, [](ActionBatch& b) { b.mode = obs::kBatchGrouped; },
       E::Inconsistent},
      {"a final batch's next ordinal not actions + 1", final_batch, [](ActionBatch& b) { b.next_ordinal = 4; },
       E::Inconsistent},
      {"a final batch of a kind of another mode", final_batch, [](ActionBatch& b) { b.kind = 10; }, E::Inconsistent},
      {"a final batch without its final part", final_batch, [](ActionBatch& b) { b.final_part.reset(); },
       E::Inconsistent},
      {"a final part of another kind", final_batch, [](ActionBatch& b) { b.final_part->kind = 10; }, E::Inconsistent},
      {"a final effect without timing", final_batch, [](ActionBatch& b) { b.final_part->timing.reset(); },
       E::Inconsistent},
      {"a size byte of 0", [] { return single(0, 50, 9); }, [](ActionBatch&) {}, E::Inconsistent},
      {"an ordinal out of place", plain, [](ActionBatch& b) { b.actions[1].ordinal = 3; }, E::Inconsistent},
      {"an action marked final", plain, [](ActionBatch& b) { b.actions[0].final = true; }, E::Inconsistent},
      {"an action of another context", plain, [](ActionBatch& b) { b.actions[1].context_byte = 4; }, E::Inconsistent},
      {"a window unlike the duration", plain, [](ActionBatch& b) { b.actions[1].timing.window_end += 1; },
       E::Inconsistent},
      {"an end before the start", plain, [](ActionBatch& b) { b.actions[0].timing.end = 99; }, E::Inconsistent},
      {"a window ending before the start", plain,
       [](ActionBatch& b) {
         // The window keeps its length of 10, equal to the duration, so the row fails just because
         // the window ends at 10, before the action starts at 100.
         b.actions[0].timing.window_start = 0;
         b.actions[0].timing.window_end = 10;
       },
       E::Inconsistent},
      {"an action without an effect", plain, [](ActionBatch& b) { b.actions[1].effect_id.reset(); }, E::Inconsistent},
      {"past the run's action limit", [] { return single(8, 50, 9); }, [](ActionBatch&) {}, E::ActionLimit},
  };
  for (const Row& row : rows) {
    ActionMetrics metrics = opened(9);
    ASSERT_EQ(check_preflight_replay(metrics, single(2, 1, 1)), E::Accepted) << row.name;
    const ActionMetrics before = metrics;
    ActionBatch batch = row.batch();
    row.change(batch);
    EXPECT_EQ(check_preflight_replay(metrics, batch), row.expected) << row.name;
    // Covers the lists and histograms too. Where the second action is at fault, it also shows that
    // nothing of the first one was kept.
    EXPECT_EQ(metrics, before) << row.name;
  }
}

TEST(ActionMetrics, TimingsGoIntoTheHistograms) {
  ActionMetrics metrics = opened();
  ActionBatch batch = single(2, 1, 1);
  // Runs from 100 to 229 with a window from 95 to 224; the other action keeps its duration of 10
  // and its window from 95 to 105.
  batch.actions[0].timing = timing(129);
  batch.actions[1].timing.effect_seen = 99;  // before its start
  ASSERT_EQ(check_preflight_replay(metrics, batch), E::Accepted);
  const auto& h = metrics.counts.histograms;
  EXPECT_EQ(h[kDuration].buckets[9], 1u) << "129 ms lies above 128";
  EXPECT_EQ(h[kDuration].buckets[8], 0u);
  EXPECT_EQ(h[kDuration].buckets[obs::histogram_bucket(10)], 1u);
  EXPECT_EQ(h[kDuration].maximum, 129u);
  // Window starts are added as they stand, 95 twice. Window ends are taken from the action's
  // start: 224 - 100 = 124 and 105 - 100 = 5.
  EXPECT_EQ(h[kWindowStart].total, 95u + 95);
  EXPECT_EQ(h[kWindowEnd].total, 124u + 5);
  // The effect seen at 99, before the start at 100, has no meaningful delay, so it goes to a
  // counter of its own and not into the histogram.
  EXPECT_EQ(h[kEffectSeen].count, 1u);
  EXPECT_EQ(metrics.counts.seen_before_start, 1u);

  for (const ActionHistogram full : {kDuration, kEffectSeen}) {
    ActionMetrics crowded = opened();
    // One more entry would pass the 32-bit counter. A single full histogram refuses the batch, and
    // the others must not have moved either.
    crowded.counts.histograms[full].count = std::numeric_limits<std::uint32_t>::max();
    const ActionMetrics before = crowded;
    EXPECT_EQ(check_preflight_replay(crowded, single(1, 1, 1)), E::Overflow);
    EXPECT_EQ(crowded, before);
  }
}

TEST(ActionMetricChecks, HistogramBucketsAndOverflow) {
  struct Row {
    std::uint64_t value;
    std::size_t bucket;
  };
  // A bucket's upper bound belongs to it: 128 is still in bucket 8 and 129 in bucket 9, and
  // likewise 250 and 251. Values above 60,000 go to bucket 17.
  for (const Row row : {Row{0, 0}, Row{1, 1}, Row{3, 3}, Row{128, 8}, Row{129, 9}, Row{250, 9}, Row{251, 10},
                        Row{60'000, 16}, Row{60'001, 17}}) {
    const auto h = obs::record_in_histogram({}, row.value);
    ASSERT_TRUE(h);
    EXPECT_EQ(h->buckets[row.bucket], 1u) << row.value;
    EXPECT_EQ(h->total, row.value);
  }
  obs::DurationHistogram near_full;
  // One below the maximum, so a value of 1 would still fit and 2 does not.
  near_full.total = std::numeric_limits<std::uint64_t>::max() - 1;
  EXPECT_EQ(obs::record_in_histogram(near_full, 2).error(), obs::kActionCheckOverflow);
  obs::DurationHistogram bucket_full;
  // The value 1 falls into bucket 1, so that bucket overflows while the total is still far from
  // its limit.
  bucket_full.buckets[1] = std::numeric_limits<std::uint32_t>::max();
  EXPECT_EQ(obs::record_in_histogram(bucket_full, 1).error(), obs::kActionCheckOverflow);
}

TEST(ActionMetricChecks, StagingRefusesReplaysAndANinthPair) {
  const std::vector<std::uint64_t> effects = {10, 20};
  const std::vector<std::uint64_t> attempts = {30};
  obs::ReplayStaging staging;
  // Effect 20 and then attempt 30 were counted earlier. Either one is enough to refuse the pair,
  // even when the other id is new.
  EXPECT_EQ(obs::stage_replay_pair(effects, attempts, staging, 20, 1), obs::kActionCheckReplay);
  EXPECT_EQ(obs::stage_replay_pair(effects, attempts, staging, 1, 30), obs::kActionCheckReplay);
  ASSERT_EQ(obs::stage_replay_pair(effects, attempts, staging, 1, 2), obs::kActionCheckAccepted);
  // Now the clash is with the pair staged just before, first on the effect and then on the
  // attempt, so repeats within one batch are found before anything is counted.
  EXPECT_EQ(obs::stage_replay_pair(effects, attempts, staging, 1, 3), obs::kActionCheckReplay);
  EXPECT_EQ(obs::stage_replay_pair(effects, attempts, staging, 4, 2), obs::kActionCheckReplay);
  // Seven more pairs fill the staging to eight. This works just because the refused pairs above
  // took no place.
  for (std::uint64_t i = 1; i < 8; ++i) {
    ASSERT_EQ(obs::stage_replay_pair(effects, attempts, staging, 100 + i, 200 + i), obs::kActionCheckAccepted);
  }
  // Both ids are new, so the refusal comes from the full staging, which answers with the same code
  // as a real repeat.
  EXPECT_EQ(obs::stage_replay_pair(effects, attempts, staging, 500, 600), obs::kActionCheckReplay);
  EXPECT_EQ(staging.count, 8u);
}

}  // namespace action_metrics_test
}  // namespace nomvel::agentic::agent_metrics
