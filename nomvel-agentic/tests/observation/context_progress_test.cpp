#include "nomvel/agentic/observation/context_progress.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <vector>

namespace context_progress_test {

using namespace nomvel::agentic::observation;

constexpr std::uint64_t kCounterMax = std::numeric_limits<std::uint64_t>::max();

ContextProgress expected_at() {
  ContextProgress record;
  record.ids[0][0] = 1;
  record.ids[2][15] = 3;
  record.kind = 1;
  record.first = 4;
  record.second = 7;
  record.fourth = 9;
  record.fifth = 2;
  record.status = {1, 2, 3, 4, 5};
  record.phase = 6;
  record.mode = 1;
  return record;
}

PageContextKey position_of(const ContextProgress& record) {
  PageContextKey key;
  key.ids = record.ids;
  key.kind = record.kind;
  key.counters = {record.first, record.second, 1, record.fourth, record.fifth};
  return key;
}

TEST(ContextProgress, APositionIsTheExpectedKeyWithItsThirdCounterAtOne) {
  const ContextProgress record = expected_at();
  const std::vector<std::pair<const char*, std::function<void(PageContextKey&)>>> changes = {
      {"counter 3 at 2", [](PageContextKey& k) { k.counters[2] = 2; }},
      {"counter 1", [](PageContextKey& k) { ++k.counters[0]; }},
      {"counter 5", [](PageContextKey& k) { ++k.counters[4]; }},
      {"the kind", [](PageContextKey& k) { k.kind = 2; }},
      {"an identifier", [](PageContextKey& k) { k.ids[1][7] = 1; }},
  };
  EXPECT_EQ(progress_position_matches(record, position_of(record)), kProgressMatched);
  for (const auto& [what, change] : changes) {
    PageContextKey position = position_of(record);
    change(position);
    EXPECT_EQ(progress_position_matches(record, position), kProgressOtherPosition) << what;
  }
}

TEST(ContextProgress, AReportAnswersOnlyThePendingQuestion) {
  struct Case {
    const char* what;
    std::uint8_t pending_kind;
    std::uint8_t report_kind;
    std::uint64_t value;
    bool right_position;
    std::uint8_t answer;
  };
  const std::vector<Case> cases = {
      {"the pending answer", 4, 4, 99, true, kProgressMatched},
      {"no pending answer", kProgressNoAnswer, 4, 99, true, kProgressOtherAnswer},
      {"another kind", 4, 5, 99, true, kProgressOtherAnswer},
      {"another value", 4, 4, 98, true, kProgressOtherAnswer},
      {"another position", 4, 4, 99, false, kProgressOtherPosition},
  };
  for (const Case& c : cases) {
    ContextProgress record = expected_at();
    record.pending_kind = c.pending_kind;
    record.pending_value = 99;
    ProgressReport report{position_of(record), c.report_kind, c.value};
    if (!c.right_position) report.position.counters[2] = 2;
    EXPECT_EQ(progress_answer_matches(record, report, 4), c.answer) << c.what;
  }
}

TEST(ContextProgress, TheStatusWordPacksItsBytesInOrder) {
  ContextProgress record = expected_at();
  EXPECT_EQ(pack_progress_status(record), 0x0006'0C05'0403'0201u);
  record.started = true;
  EXPECT_EQ(pack_progress_status(record), 0x0006'0105'0403'0201u);
  record.pending_kind = 4;
  EXPECT_EQ(pack_progress_status(record), 0x0006'0405'0403'0201u);
}

TEST(ContextProgress, AStepMovesTheKeyOrFailsTheRecord) {
  struct Case {
    const char* what;
    std::function<void(ContextProgress&)> before;
    std::uint8_t first_step;
    bool fifth_step;
    std::uint8_t answer;
  };
  const std::vector<Case> cases = {
      {"a navigation step", [](ContextProgress&) {}, 1, true, kProgressMatched},
      {"a step within the page", [](ContextProgress&) {}, 0, false, kProgressMatched},
      {"counter 2 at its maximum", [](ContextProgress& r) { r.second = kCounterMax; }, 0, false, kProgressFailed},
      {"counter 4 at its maximum", [](ContextProgress& r) { r.fourth = kCounterMax; }, 0, false, kProgressFailed},
      {"counter 1 at its maximum, advanced", [](ContextProgress& r) { r.first = kCounterMax; }, 1, false,
       kProgressFailed},
      {"counter 1 at its maximum, kept", [](ContextProgress& r) { r.first = kCounterMax; }, 0, false,
       kProgressMatched},
      {"counter 5 at its maximum, advanced", [](ContextProgress& r) { r.fifth = kCounterMax; }, 0, true,
       kProgressFailed},
      {"counter 5 at its maximum, kept", [](ContextProgress& r) { r.fifth = kCounterMax; }, 0, false,
       kProgressMatched},
  };
  for (const Case& c : cases) {
    ContextProgress record = expected_at();
    record.pending_kind = 4;
    record.started = true;
    c.before(record);
    const ContextProgress before = record;
    EXPECT_EQ(advance_progress_position(record, c.first_step, c.fifth_step), c.answer) << c.what;
    if (c.answer == kProgressMatched) {
      EXPECT_EQ(record.first, before.first + c.first_step) << c.what;
      EXPECT_EQ(record.second, before.second + 1) << c.what;
      EXPECT_EQ(record.fourth, before.fourth + 1) << c.what;
      EXPECT_EQ(record.fifth, before.fifth + (c.fifth_step ? 1 : 0)) << c.what;
      EXPECT_EQ(record.phase, before.phase) << c.what;
    } else {
      EXPECT_EQ(record.phase, kProgressPhaseFailed) << c.what;
      EXPECT_EQ(record.status, (std::array<std::uint8_t, 5>{0, 2, 0, 4, 5})) << c.what;
      EXPECT_EQ(record.pending_kind, kProgressNoAnswer) << c.what;
      EXPECT_FALSE(record.started) << c.what;
      EXPECT_EQ(record.mode, 2) << c.what;
      EXPECT_EQ(record.second, before.second) << c.what;
    }
  }
}

}  // namespace context_progress_test
