/*
 * Feeds hand-built input reports to the input accounting and checks both what it counts and what
 * it refuses. A test opens metrics from a manifest with two grants and a fresh supervisor, builds
 * a report that holds under its mode, and submits it. The refusal tests submit a valid report
 * first, then a changed one, and compare the whole metrics object with a copy taken in between, so
 * a partial update would show. The last test runs the input and action openings side by side,
 * since both must refuse a foreign run, a started supervisor and too many grants.
 */
#include "nomvel/agentic/agent_metrics/input_metrics.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "metrics_fixture.hpp"
#include "nomvel/agentic/agent_metrics/action_metrics.hpp"

namespace nomvel::agentic::agent_metrics {
namespace input_metrics_test {

using E = InputAccountingError;
namespace sv = agent_supervisor;

using metrics_fixture::kA;
using metrics_fixture::kB;
using metrics_fixture::key;
using metrics_fixture::kRun;
using metrics_fixture::supervisor;

// The run takes two calls, context A one of them.
MetricsManifest manifest() {
  // The final 2 is the run's call limit. The fifth number of a grant limits the calls of its
  // context: 100 for kB, so that the run's limit stops it first, and 1 for kA.
  MetricsManifest m{kRun, {}, 10'000, 10'000, 2};
  m.grants.push_back({kB, 5, 1'000, 1'000, 100, {}});
  m.grants.push_back({kA, 6, 1'000, 1'000, 1, {}});
  return m;
}

InputMetrics opened() {
  auto metrics = open_input_metrics(manifest(), supervisor());
  EXPECT_TRUE(metrics);
  return *metrics;
}

// P0 takes bits 0 to 31, P1 bits 32 to 47 and P2 bits 48 to 63. P1 is widened before the shift,
// because shifting a 32-bit value by 32 or more is undefined. P1 and P2 together form the upper
// half, so packed(6, 15, 0) has an upper half of 15.
std::uint64_t packed(std::uint32_t p0, std::uint16_t p1, std::uint16_t p2) {
  return p0 | (std::uint64_t{p1} << 32) | (std::uint64_t{p2} << 48);
}

// A report that holds under mode 0: M counted, P's upper half M + D, C = E + F, P0 = 2 * 3 from T.
InputReport mode0(std::uint64_t receipt = 1, const ContextKey& context = kB) {
  InputReport r;
  r.run = kRun;
  r.context = context;
  r.receipt = receipt;
  r.reported = 100;
  r.m = 10;
  r.d = 5;
  // The upper half is 15 = M 10 + D 5, and P0 is 6 = 2 * 3, the product of T's two 16-bit halves.
  // A test that changes M, D or T must change this value too, or another rule fails first.
  r.packed = packed(6, 15, 0);
  r.t = (2u << 16) | 3u;
  r.c = 3;
  r.e = 1;
  r.f = 2;
  r.y = {5, 0};
  return r;
}

// Starts from the mode 0 report and changes what the other mode checks. X and Y are both present
// unless a case clears one of them. The numbers sit on or near the bounds, so that a refusal row
// can break a rule with a small change.
InputReport with_mode(std::uint8_t mode) {
  InputReport r = mode0();
  r.mode = mode;
  r.x = {5, 0};
  r.y = {5, 0};
  switch (mode) {
    case 0:
      r.x = {};
      break;
    case 2:
      r.x = {};
      // Mode 2 counts P0, here 20, and needs a nonzero low byte in P2, here 1.
      r.packed = packed(20, 0, 1);
      break;
    case 3:
      r.y = {};
      // P2 equals the low 16 bits of M, both 10, which is the lowest P2 that mode 3 takes.
      r.packed = packed(20, 0, 10);
      break;
    case 5:
      // M carries 2 in its top byte, which must not be below D, here 1. P2 must likewise not be
      // below P1, here 4 against 3.
      r.m = 2u << 24;
      r.d = 1;
      r.packed = packed(20, 3, 4);
      break;
    case 7:
      // Mode 7 counts T as a whole number, so the two halves used by mode 0 are replaced with a
      // plain 20.
      r.t = 20;
      r.packed = packed(0, 0, 10);
      break;
  }
  return r;
}

using Change = std::function<void(InputReport&)>;

TEST(InputMetrics, EachModeAccepted) {
  for (const std::uint8_t mode : {0, 2, 3, 5, 7}) {
    InputMetrics metrics = opened();
    const InputReport report = with_mode(mode);
    ASSERT_EQ(account_model_input(metrics, report), E::Accepted) << "mode " << int{mode};
    // The counted amount comes from a different field by mode: T for 7, M for 0 and P0 for the
    // rest.
    const std::uint64_t counted = mode == 7 ? 20 : mode == 0 ? 10 : 20;
    EXPECT_EQ(metrics.input_tokens, 100u);
    EXPECT_EQ(metrics.counted_tokens, counted);
    // Modes below 6 have the group of their own number, while mode 7 lands in group 6.
    EXPECT_EQ(metrics.groups[mode < 6 ? mode : 6].calls, 1u);
    EXPECT_EQ(metrics.receipts, std::vector<std::uint64_t>{1});
  }
}

TEST(InputMetrics, RefusalsLeaveTheMetricsUnchanged) {
  struct Row {
    std::string name;
    std::uint8_t mode;
    Change change;
    E expected;
  };
  // Where two fields depend on each other, a row changes both, so that the named rule is the one
  // left broken. The one-line rows rely on the bounds set in with_mode: raising M to 11 in mode 3
  // is enough, because P2 is 10. For mode 7 the extra bit 16 in M shows that just the low 16 bits,
  // again 11 against 10, are compared.
  const std::vector<Row> rows = {
      {"another run", 0, [](InputReport& r) { r.run[0] = key(9); }, E::Authority},
      {"no budget for the context", 0, [](InputReport& r) { r.context = key(9); }, E::Authority},
      {"h above 3,145,728", 0, [](InputReport& r) { r.reported = 3'145'729; }, E::Invariant},
      {"counted M of 0", 0,
       [](InputReport& r) {
         r.m = 0;
         // The upper half follows M down to 0 + 5, so the M + D rule still holds and the zero
         // count is what is refused.
         r.packed = packed(6, 5, 0);
       },
       E::Invariant},
      {"counted M above h", 0,
       [](InputReport& r) {
         r.m = 101;
         // 101 + 5 = 106 keeps the sum rule satisfied while M exceeds the reported 100.
         r.packed = packed(6, 106, 0);
       },
       E::Invariant},
      {"counted P0 of 0", 2, [](InputReport& r) { r.packed = packed(0, 0, 1); }, E::Invariant},
      {"counted P0 above h", 2, [](InputReport& r) { r.packed = packed(101, 0, 1); }, E::Invariant},
      {"counted T above h", 7, [](InputReport& r) { r.t = 101; }, E::Invariant},
      {"counted T of 0", 7, [](InputReport& r) { r.t = 0; }, E::Invariant},
      {"a present measure of 0", 0, [](InputReport& r) { r.y.value = 0; }, E::Invariant},
      {"no measure at all", 0, [](InputReport& r) { r.y = {}; }, E::Invariant},
      {"a measure of class 2", 0, [](InputReport& r) { r.y.cache_class = 2; }, E::Invariant},
      {"X alone of class 3", 3, [](InputReport& r) { r.x.cache_class = 3; }, E::Invariant},
      {"X class 3 with Y class 0", 5, [](InputReport& r) { r.x.cache_class = 3; }, E::Invariant},
      {"mode 0 with C unlike E + F", 0, [](InputReport& r) { r.c = 4; }, E::Invariant},
      {"mode 0 with E + F past 16 bits", 0,
       [](InputReport& r) {
         // 0xFFFF + 1 is 65,536, which is 0 in 16 bits. With C at 0 a wrapped sum would match, so
         // the row passes only if the carry is noticed.
         r.e = 0xFFFF;
         r.f = 1;
         r.c = 0;
       },
       E::Invariant},
      {"mode 0 with P0 unlike T's halves", 0, [](InputReport& r) { r.packed = packed(7, 15, 0); }, E::Invariant},
      {"mode 2 with X present", 2,
       [](InputReport& r) {
         r.x = {5, 0};
       },
       E::Invariant},
      {"mode 2 with P2's low byte 0", 2, [](InputReport& r) { r.packed = packed(20, 0, 0x100); }, E::Invariant},
      {"mode 3 with P2 below M's low 16 bits", 3, [](InputReport& r) { r.m = 11; }, E::Invariant},
      {"mode 5 with P2 below P1", 5, [](InputReport& r) { r.packed = packed(20, 3, 2); }, E::Invariant},
      {"mode 5 with M's top byte below D", 5, [](InputReport& r) { r.d = 3; }, E::Invariant},
      {"mode 7 with P2 below M's low 16 bits", 7, [](InputReport& r) { r.m = (1u << 16) | 11u; }, E::Invariant},
      {"mode 7 without Y", 7, [](InputReport& r) { r.y = {}; }, E::Invariant},
  };
  for (const Row& row : rows) {
    InputMetrics metrics = opened();
    InputReport report = with_mode(row.mode);
    ASSERT_EQ(account_model_input(metrics, report), E::Accepted) << row.name << ": the base holds";
    const InputMetrics before = metrics;
    // A new receipt keeps the replay check from answering before the rule under test. The run
    // still has one of its two calls left, so the call limit does not answer either.
    report.receipt = 2;
    report.context = kB;
    row.change(report);
    EXPECT_EQ(account_model_input(metrics, report), row.expected) << row.name;
    EXPECT_EQ(metrics, before) << row.name;
  }
}

// Receipts are unique over the whole run, not per context, and both the context's and the run's
// call limits apply. A refused report leaves its receipt unrecorded, which is why the list ends as
// 1 and 3.
TEST(InputMetrics, ReceiptsAndCallLimits) {
  InputMetrics metrics = opened();
  ASSERT_EQ(account_model_input(metrics, mode0(1, kA)), E::Accepted);
  InputMetrics before = metrics;
  EXPECT_EQ(account_model_input(metrics, mode0(1, kB)), E::ReceiptReplay);
  EXPECT_EQ(account_model_input(metrics, mode0(2, kA)), E::Budget) << "the context's one call is taken";
  EXPECT_EQ(metrics, before);
  // This is the run's second call. The next one is refused although kB alone could take 100.
  ASSERT_EQ(account_model_input(metrics, mode0(3, kB)), E::Accepted);
  before = metrics;
  EXPECT_EQ(account_model_input(metrics, mode0(4, kB)), E::Budget) << "the run's two calls are taken";
  EXPECT_EQ(metrics, before);
  EXPECT_EQ(metrics.receipts, (std::vector<std::uint64_t>{1, 3}));
  EXPECT_EQ(metrics.calls, 2u);
  EXPECT_EQ(metrics.input_tokens, 200u);

  // The next report adds 100 to a sum that has room for 50. The call limit is raised as well,
  // because the run's two calls are used and Budget would otherwise be returned in place of
  // Overflow.
  metrics.input_tokens = std::numeric_limits<std::uint64_t>::max() - 50;
  metrics.call_limit = 10;
  before = metrics;
  EXPECT_EQ(account_model_input(metrics, mode0(5, kB)), E::Overflow);
  EXPECT_EQ(metrics, before);
}

// Every companion of the run metrics opens as they do.
TEST(InputMetrics, OpeningsRefuseAsTheRunMetricsDo) {
  struct Opening {
    std::string name;
    // The two openings return different error enums, so each wrapper reduces its result to a plain
    // number that one loop can compare.
    std::function<std::uint8_t(const MetricsManifest&, const sv::AgentSupervisor&)> open;
    std::array<std::uint8_t, 3> codes;  // another run, not fresh, 65 grants
  };
  const std::vector<Opening> openings = {
      {"input",
       [](const MetricsManifest& m, const sv::AgentSupervisor& s) {
         const auto opened = open_input_metrics(m, s);
         return static_cast<std::uint8_t>(opened ? E::Accepted : opened.error());
       },
       {0, 1, 4}},
      {"action",
       [](const MetricsManifest& m, const sv::AgentSupervisor& s) {
         const auto opened = open_action_metrics(m, s);
         return static_cast<std::uint8_t>(opened ? ActionAccountingError::Accepted : opened.error());
       },
       {0, 1, 7}},
  };
  for (const Opening& opening : openings) {
    EXPECT_EQ(opening.open(manifest(), supervisor({key(9), key(2, 0xE0), key(3, 0xE0)})), opening.codes[0])
        << opening.name;
    auto started = supervisor();
    ASSERT_TRUE(sv::start_node_attempt(started, started.nodes.front().id, 1));
    EXPECT_EQ(opening.open(manifest(), started), opening.codes[1]) << opening.name;
    MetricsManifest crowded = manifest();
    // The padding grants are identical default values. That does not matter here, as the count of
    // 65 must be refused with the capacity code.
    crowded.grants.resize(65);
    EXPECT_EQ(opening.open(crowded, supervisor()), opening.codes[2]) << opening.name;
    MetricsManifest full = manifest();
    full.grants.resize(64);
    // This rules out the capacity code at 64 grants and asserts nothing about other errors.
    EXPECT_NE(opening.open(full, supervisor()), opening.codes[2]) << opening.name << ": 64 grants open";
  }
}

}  // namespace input_metrics_test
}  // namespace nomvel::agentic::agent_metrics
