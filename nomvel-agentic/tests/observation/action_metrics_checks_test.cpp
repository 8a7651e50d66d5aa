#include "nomvel/agentic/observation/action_metrics_checks.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace action_metrics_checks_test {

using namespace nomvel::agentic::observation;
using nomvel::agentic::wires::ActionEffect;

ContextId128 id(std::uint8_t high, std::uint8_t low) {
  ContextId128 value{};
  value[0] = high;
  value[15] = low;
  return value;
}

TEST(ActionMetricChecks, SettleResultBelongsToTheRunByManifestAndGrant) {
  const std::vector<ContextId128> granted = {id(0, 5), id(0, 9), id(1, 0)};
  ActionMetricsRun run{{}, id(3, 3), granted};
  run.manifest_digest.fill(0x21);
  const MetricsSettleResult ours{run.manifest_digest, run.manifest_id, id(0, 9), ActionEffect::Read, 1, 0};
  EXPECT_EQ(settle_result_in_run(run, ours), kActionCheckAccepted);
  auto other_manifest = ours;
  other_manifest.manifest_id = id(3, 4);
  auto other_digest = ours;
  other_digest.manifest_digest[31] ^= 1;
  auto ungranted = ours;
  ungranted.context_id = id(0, 7);  // between two granted identifiers
  auto high_word = ours;
  high_word.context_id = id(1, 5);  // the low byte of a grant under another high word
  for (const auto& result : {other_manifest, other_digest, ungranted, high_word}) {
    EXPECT_EQ(settle_result_in_run(run, result), kActionCheckOtherRun);
  }
}

// A settled action with evidence whose parts agree: settled at 150 after a delay of 50, its window opening at 100.
MetricsSettledAction with_evidence(std::uint8_t code, std::uint8_t settle_class, std::uint64_t evidence_at) {
  MetricsSettledAction record;
  record.result = {{}, {}, {}, ActionEffect::LocalWrite, 1, settle_class};
  record.effect = ActionEffect::LocalWrite;
  record.has_evidence = true;
  record.settle_delay = 50;
  record.settled_at = 150;
  record.evidence_at = evidence_at;
  record.evidence_origin = 90;
  record.window_start = 100;
  record.evidence_marker = 1;
  record.signal_count = 2;
  record.verification_code = code;
  return record;
}

MetricsSettledAction without_evidence() {
  MetricsSettledAction record;
  record.result = {{}, {}, {}, ActionEffect::Read, 1, 13};
  record.effect = ActionEffect::Read;
  return record;
}

TEST(ActionMetricChecks, SettledActionPartsMustAgree) {
  struct Case {
    const char* name;
    MetricsSettledAction record;
    std::uint8_t settle_class;
    std::uint8_t code;
  };
  std::vector<Case> cases = {
      {"no evidence and nothing recorded", without_evidence(), 13, kActionCheckAccepted},
      {"code 21 with the evidence before settling", with_evidence(21, 13, 140), 13, kActionCheckAccepted},
      {"code 21 with the evidence at settling", with_evidence(21, 13, 150), 13, kActionCheckInconsistent},
      {"code 20 with the evidence at settling", with_evidence(20, 7, 150), 7, kActionCheckAccepted},
      {"code 20 with the evidence before settling", with_evidence(20, 7, 140), 7, kActionCheckInconsistent},
      {"code reduced to another class", with_evidence(20, 13, 150), 13, kActionCheckInconsistent},
      {"the record's class differs from the metrics'", with_evidence(20, 7, 150), 8, kActionCheckInconsistent},
  };
  const auto changed = [&](const char* name, auto change, MetricsSettledAction record = with_evidence(20, 7, 150)) {
    change(record);
    cases.push_back({name, record, record.result.settle_class, kActionCheckInconsistent});
  };
  changed(
      "no evidence but a signal count", [](auto& r) { r.signal_count = 4; }, without_evidence());
  changed(
      "no evidence but settled at", [](auto& r) { r.settled_at = 1; }, without_evidence());
  changed(
      "no evidence but a code", [](auto& r) { r.verification_code = 13; }, without_evidence());
  changed(
      "no evidence but a marker", [](auto& r) { r.evidence_marker = 1; }, without_evidence());
  changed("another effect", [](auto& r) { r.effect = ActionEffect::Purchase; });
  changed("not ready", [](auto& r) { r.result.flags = 2; });
  changed("evidence marked absent", [](auto& r) { r.evidence_marker = kNoEvidenceMarker; });
  changed("no settle delay", [](auto& r) { r.settle_delay.reset(); });
  changed("no evidence instant", [](auto& r) { r.evidence_at.reset(); });
  changed("code 31 with evidence", [](auto& r) { r.verification_code = kNoEvidenceCode; });
  changed("window before the origin", [](auto& r) { r.evidence_origin = 101; });
  changed("delay longer than settled at", [](auto& r) { r.settle_delay = 151; });
  changed("window not where the delay says", [](auto& r) { r.window_start = 99; });
  changed("no signal count", [](auto& r) { r.signal_count.reset(); });
  for (const auto& c : cases) EXPECT_EQ(settled_action_is_consistent(c.record, c.settle_class), c.code) << c.name;
}

TEST(ActionMetricChecks, AnOverflowingValueLeavesTheCallersHistogram) {
  DurationHistogram histogram;
  histogram.count = 3;
  histogram.total = std::numeric_limits<std::uint64_t>::max() - 9;  // 2^64 - 10
  histogram.maximum = 70;
  histogram.buckets[7] = 3;
  const DurationHistogram before = histogram;
  const auto added = record_in_histogram(histogram, 10);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(added.error(), kActionCheckOverflow);
  EXPECT_EQ(histogram, before);
  const auto fits = record_in_histogram(histogram, 9);
  ASSERT_TRUE(fits.has_value());
  EXPECT_EQ(fits->total, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(fits->buckets[5], 1u);  // 9 lies in 8 < v <= 16
}

}  // namespace action_metrics_checks_test
