#include "nomvel/agent_controller/recent_visits.hpp"

#include <gtest/gtest.h>

namespace nomvel::agent_controller {
namespace {

const ControllerFaultKind kCallerFault = ControllerFaultKind::of(FaultKind::ActionDenied);

RecentVisit visit_of(std::uint64_t key, std::uint8_t kind = 1) { return RecentVisit{kind, 0, key}; }

TEST(RecentVisitsTest, OnlyTheFirstTwoNotesAddAVisitNotYetHeld) {
  RecentVisits recent;
  EXPECT_EQ(note_recent_visit(recent, visit_of(10), kCallerFault), 0u);
  // A visit already held keeps the caller's fault, and the note still counts.
  EXPECT_EQ(note_recent_visit(recent, visit_of(10), kCallerFault), std::unexpected(kCallerFault));
  // The third note answers the caller's fault even for a new visit.
  EXPECT_EQ(note_recent_visit(recent, visit_of(11), kCallerFault), std::unexpected(kCallerFault));
  EXPECT_EQ(recent.visits.size(), 1u);
  EXPECT_EQ(recent.notes, 3);

  // A visit differs from another by its kind as well as its key.
  RecentVisits fresh;
  EXPECT_EQ(note_recent_visit(fresh, visit_of(10, 1), kCallerFault), 0u);
  EXPECT_EQ(note_recent_visit(fresh, visit_of(10, 2), kCallerFault), 1u);

  // The counter saturates.
  fresh.notes = 255;
  EXPECT_EQ(note_recent_visit(fresh, visit_of(12), kCallerFault), std::unexpected(kCallerFault));
  EXPECT_EQ(fresh.notes, 255);
}

TEST(RecentVisitsTest, TheSeventeenthDistinctVisitEvictsTheOldest) {
  RecentVisits recent;
  for (std::uint64_t key = 1; key <= kRecentVisitsHeld; ++key) recent.visits.push_back(visit_of(key));
  EXPECT_EQ(note_recent_visit(recent, visit_of(17), kCallerFault), kRecentVisitsHeld - 1);
  ASSERT_EQ(recent.visits.size(), kRecentVisitsHeld);
  EXPECT_EQ(recent.visits.front(), visit_of(2));
  EXPECT_EQ(recent.visits.back(), visit_of(17));
}

}  // namespace
}  // namespace nomvel::agent_controller
