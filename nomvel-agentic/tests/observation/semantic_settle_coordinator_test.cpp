#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <variant>

#include "action_records.hpp"

namespace {

using namespace nomvel::agentic::observation;
using action_testing::settle_entry;

constexpr SettleWait kQuiet2000{.condition = kWaitMutationQuiet, .quiet_millis = 2'000};

SettleCode settle_registration_code(const SettleRegistration& answer) {
  if (const auto* refused = std::get_if<SettleRefusal>(&answer)) return refused->code;
  return std::holds_alternative<SettleTicket>(answer) ? SettleCode::Waiting : SettleCode::QuietMet;
}

SettleTicket settle_ticket(const SettleRegistration& answer) { return std::get<SettleTicket>(answer); }

TEST(SettleCoordinator, RegistrationRefusesInOrderAndLeavesTheListAlone) {
  SettleCoordinator coordinator;
  for (std::uint8_t i = 1; i <= 4; ++i) {
    ASSERT_EQ(settle_registration_code(register_settle_entry(coordinator, settle_entry(i, i * 10, i * 10 + 1))),
              SettleCode::Waiting);
  }
  EXPECT_EQ(settle_registration_code(register_settle_entry(coordinator, settle_entry(5, 50, 51))), SettleCode::EntriesFull);
  coordinator.entries.pop_back();

  struct Case {
    const char* what;
    SettleEntry entry;
    SettleCode code;
  };
  const Case cases[] = {
      {"same page context, new identifiers", settle_entry(1, 90, 91), SettleCode::PageContextTaken},
      {"shared first identifier", settle_entry(6, 10, 91), SettleCode::IdentifierTaken},
      {"shared second identifier", settle_entry(6, 90, 21), SettleCode::IdentifierTaken},
      {"a new page context", settle_entry(6, 90, 91), SettleCode::Waiting},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto before = coordinator.entries;
    EXPECT_EQ(settle_registration_code(register_settle_entry(coordinator, c.entry)), c.code);
    if (c.code != SettleCode::Waiting) EXPECT_EQ(coordinator.entries, before);
  }

  coordinator.closed = true;
  coordinator.entries.clear();
  EXPECT_EQ(settle_registration_code(register_settle_entry(coordinator, settle_entry(7, 70, 71))), SettleCode::Closed);
  auto finished = settle_entry(7, 70, 71);
  finished.status = SettleCode::DeadlineReached;
  finished.settled_at = 12;
  const auto answer = register_settle_entry(coordinator, finished);
  ASSERT_TRUE(std::holds_alternative<SettleFinished>(answer));
  EXPECT_EQ(std::get<SettleFinished>(answer).entry, finished);
  EXPECT_TRUE(coordinator.entries.empty());
}

TEST(SettleCoordinator, QuietWaitEndsAtItsQuietTimeOrAtTheDeadline) {
  struct Case {
    std::uint64_t now;
    SettleCode status;  // Waiting: the ticket is refused with `refusal`
    std::uint64_t settled_at;
  };
  const Case cases[] = {
      {2'000, SettleCode::QuietMet, 2'000},
      {4'000, SettleCode::QuietMet, 4'000},
      {5'000, SettleCode::QuietMet, 5'000},
      {5'001, SettleCode::DeadlineReached, 5'000},
      {1'999, SettleCode::Waiting, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.now);
    SettleCoordinator coordinator;
    const auto ticket = settle_ticket(register_settle_entry(coordinator, settle_entry(1, 1, 2, kQuiet2000)));
    EXPECT_EQ(ticket.effective_deadline, 2'000u);
    const auto answer = settle_on_deadline(coordinator, ticket, c.now);
    if (c.status == SettleCode::Waiting) {
      ASSERT_TRUE(std::holds_alternative<TicketRefusal>(answer));
      EXPECT_EQ(std::get<TicketRefusal>(answer).code, SettleCode::NotYet);
      EXPECT_EQ(coordinator.entries.size(), 1u);
      continue;
    }
    ASSERT_TRUE(std::holds_alternative<SettleFinished>(answer));
    const auto& entry = std::get<SettleFinished>(answer).entry;
    EXPECT_EQ(entry.status, c.status);
    EXPECT_EQ(entry.settled_at, c.settled_at);
    EXPECT_TRUE(coordinator.entries.empty());
  }
}

TEST(SettleCoordinator, OtherWaitsRunToTheDeadline) {
  for (const std::uint64_t now : {5'000u, 5'001u, 9'000u}) {
    SettleCoordinator coordinator;
    const auto ticket = settle_ticket(register_settle_entry(
        coordinator, settle_entry(1, 1, 2, SettleWait{.condition = kWaitTargetState, .quiet_millis = 2'000})));
    EXPECT_EQ(ticket.effective_deadline, 5'000u);
    const auto answer = settle_on_deadline(coordinator, ticket, now);
    ASSERT_TRUE(std::holds_alternative<SettleFinished>(answer)) << now;
    EXPECT_EQ(std::get<SettleFinished>(answer).entry.status, SettleCode::DeadlineReached);
    EXPECT_EQ(std::get<SettleFinished>(answer).entry.settled_at, 5'000u);
  }
}

TEST(SettleCoordinator, TicketsThatDoNotNameTheEntryAreHandedBack) {
  SettleCoordinator coordinator;
  auto entry = settle_entry(1, 1, 2, kQuiet2000);
  entry.wait_id = 3;
  const auto ticket = settle_ticket(register_settle_entry(coordinator, entry));
  const auto before = coordinator.entries;

  struct Case {
    const char* what;
    SettleTicket ticket;
    SettleCode code;
  };
  auto stale = ticket;
  stale.effective_deadline = 1'500;
  auto only_first = ticket;
  only_first.second_id = 9;
  auto nobody = ticket;
  nobody.first_id = 8;
  nobody.second_id = 9;
  auto other_action = ticket;
  other_action.digest[0] ^= 1;
  const Case cases[] = {
      {"a stale effective deadline", stale, SettleCode::DeadlineReached},
      {"only the first identifier", only_first, SettleCode::EntryDiffers},
      {"another action key", other_action, SettleCode::EntryDiffers},
      {"neither identifier", nobody, SettleCode::NoEntry},
      {"second identifier is not the wait identifier", ticket, SettleCode::WaitIdentifierDiffers},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto answer = settle_on_deadline(coordinator, c.ticket, 3'000);
    ASSERT_TRUE(std::holds_alternative<TicketRefusal>(answer));
    EXPECT_EQ(std::get<TicketRefusal>(answer).code, c.code);
    EXPECT_EQ(std::get<TicketRefusal>(answer).ticket, c.ticket);
    EXPECT_EQ(coordinator.entries, before);
  }
}

TEST(SettleCoordinator, MutationsMoveTheQuietPeriodAndAnOverflowingSumFallsBackToTheDeadline) {
  SettleCoordinator coordinator;
  const auto first = settle_ticket(register_settle_entry(coordinator, settle_entry(1, 1, 2, kQuiet2000)));
  const auto page = coordinator.entries.front().action.page;

  const auto moved = note_settle_mutation(coordinator, page, 1'500);
  ASSERT_TRUE(moved);
  EXPECT_EQ(moved->effective_deadline, 3'500u);
  EXPECT_FALSE(note_settle_mutation(coordinator, page, 1'000)) << "an older mutation moves nothing";
  // The first ticket is stale now: the entry keeps waiting for the re-armed one.
  EXPECT_TRUE(std::holds_alternative<TicketRefusal>(settle_on_deadline(coordinator, first, 2'000)));
  const auto still = settle_on_deadline(coordinator, *moved, 3'499);
  EXPECT_EQ(std::get<TicketRefusal>(still).code, SettleCode::NotYet);
  EXPECT_EQ(std::get<SettleFinished>(settle_on_deadline(coordinator, *moved, 3'500)).entry.status,
            SettleCode::QuietMet);

  SettleCoordinator late;
  auto entry = settle_entry(1, 1, 2, kQuiet2000);
  entry.last_mutation = std::numeric_limits<std::uint64_t>::max() - 10;
  EXPECT_EQ(effective_deadline(entry), 5'000u);
  const auto ticket = settle_ticket(register_settle_entry(late, entry));
  EXPECT_EQ(ticket.effective_deadline, 5'000u);
  EXPECT_EQ(std::get<SettleFinished>(settle_on_deadline(late, ticket, 5'000)).entry.status,
            SettleCode::DeadlineReached);
}

TEST(SettleCoordinator, PageContextComparisons) {
  const auto a = snapshot_testing::page_identity(1, "https://shop.test/");
  auto b = a;
  EXPECT_FALSE(page_context_identity_differs(a, b));
  b.key.counters[4] += 1;
  EXPECT_TRUE(page_context_key_differs(a.key, b.key));
  EXPECT_TRUE(same_page_context(a.key, b.key)) << "counters do not name the context";
  b = a;
  b.origin = snapshot_testing::parsed_url("https://shop.test:8443/");
  EXPECT_TRUE(page_context_identity_differs(a, b));
  EXPECT_FALSE(page_context_key_differs(a.key, b.key));
  b = a;
  b.trust = PageTrust::CrossIsolated;
  EXPECT_TRUE(page_context_identity_differs(a, b));
}

}  // namespace
