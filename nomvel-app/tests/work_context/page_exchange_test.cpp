// The record a page task shares with the run: its starting values, the proposal numbers and queues, and the takers
// that clear what they take.

#include "nomvel/app/work_context/page_exchange.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace nomvel::app::work_context {
namespace {

// Each test makes its own exchange, drives it through the free functions that post, push, set and
// take, and reads the raw fields through fields.with where the functions do not show enough.
// Queued items come out oldest first, except decisions, which are looked up by proposal number.
// Takers with nothing to give return fixed values, such as 3 for a decision or hold change and the
// pair 0 and 4 for a result, and the same values come back once the exchange is poisoned.
TEST(PageExchange, ANewExchangeStartsWithNothingWaiting) {
  const auto exchange = new_page_exchange();
  // The caller is the only owner at first; creating the exchange keeps no other reference.
  EXPECT_EQ(exchange.use_count(), 1);
  // The lambda returns a copy of the fields, so the checks below look at a snapshot. The result is
  // optional and must hold a value before it is read.
  const auto fields = exchange->fields.with([](PageExchangeFields& f) { return f; });
  ASSERT_TRUE(fields.has_value());
  // Counting starts at 0 and the first post returns 1, which leaves 0 free to mean that nothing
  // was posted.
  EXPECT_EQ(fields->next_proposal, 0u);
  EXPECT_EQ(fields->hold, 2);
  EXPECT_EQ(fields->hold_change, 3);
  EXPECT_EQ(fields->page_state, 4);
  EXPECT_EQ(fields->entry_requested, 0);
  EXPECT_EQ(page_exchange_state(*exchange), 4);
  EXPECT_EQ(take_commit_proposal(*exchange), std::nullopt);
  EXPECT_EQ(take_commit_result(*exchange), (std::pair<std::uint32_t, std::uint8_t>{0, 4}));
  EXPECT_EQ(take_entry_request(*exchange), 0);
  EXPECT_EQ(take_hold_change(*exchange), 3);
}

TEST(PageExchange, ProposalsAndResultsAreTakenInTheOrderTheyCame) {
  const auto exchange = new_page_exchange();
  EXPECT_EQ(post_commit_proposal(*exchange, {"send the form"}), 1u);
  EXPECT_EQ(post_commit_proposal(*exchange, {"book the slot"}), 2u);
  EXPECT_EQ(take_commit_proposal(*exchange), std::pair(CommitProposal{"send the form"}, 1u));
  EXPECT_EQ(take_commit_proposal(*exchange), std::pair(CommitProposal{"book the slot"}, 2u));
  EXPECT_EQ(take_commit_proposal(*exchange), std::nullopt);
  // Numbers go on from where they were, never reused once taken.
  EXPECT_EQ(post_commit_proposal(*exchange, {"pay"}), 3u);

  // Results are pushed as 2 then 1 and must come back that way, in order of arrival and not sorted
  // by number.
  push_commit_result(*exchange, 2, 9);
  push_commit_result(*exchange, 1, 0);
  EXPECT_EQ(take_commit_result(*exchange), (std::pair<std::uint32_t, std::uint8_t>{2, 9}));
  EXPECT_EQ(take_commit_result(*exchange), (std::pair<std::uint32_t, std::uint8_t>{1, 0}));
  EXPECT_EQ(take_commit_result(*exchange), (std::pair<std::uint32_t, std::uint8_t>{0, 4}));
}

TEST(PageExchange, ADecisionIsTakenOnceForItsNumberAndAMissingOneLeavesTheListAlone) {
  const auto exchange = new_page_exchange();
  // No proposal was posted here, so a decision is stored without its number being checked against
  // one.
  push_commit_decision(*exchange, 2, 1);
  push_commit_decision(*exchange, 1, 0);
  push_commit_decision(*exchange, 2, 7);
  // Copies the list on each call, so the copy in before is unaffected by later takes.
  // Dereferencing the result requires an exchange that is not poisoned.
  const auto decisions = [&] { return *exchange->fields.with([](PageExchangeFields& f) { return f.decisions; }); };
  const auto before = decisions();
  EXPECT_EQ(take_commit_decision(*exchange, 5), 3);
  EXPECT_EQ(decisions(), before);
  // The first pair with the number goes; the later one for the same number waits for the next take.
  EXPECT_EQ(take_commit_decision(*exchange, 2), 1);
  EXPECT_EQ(take_commit_decision(*exchange, 2), 7);
  EXPECT_EQ(take_commit_decision(*exchange, 2), 3);
  // Decision 0 for number 1 survived the takes for number 2, and it is a real answer, distinct
  // from the 3 that means none.
  EXPECT_EQ(take_commit_decision(*exchange, 1), 0);
}

TEST(PageExchange, OnlyAChangedHoldWaitsAndTheTakersClearWhatTheyTake) {
  const auto exchange = new_page_exchange();
  // The hold already starts at 2, so setting 2 again leaves no change waiting.
  set_page_hold(*exchange, 2);
  EXPECT_EQ(take_hold_change(*exchange), 3);
  set_page_hold(*exchange, 1);
  // Repeating the value neither clears the waiting change nor adds a second one: the takes below
  // give 1, then 3.
  set_page_hold(*exchange, 1);
  EXPECT_EQ(take_hold_change(*exchange), 1);
  EXPECT_EQ(take_hold_change(*exchange), 3);
  // Taking the change clears only the notice. The hold itself is still 1, so this is no change
  // either.
  set_page_hold(*exchange, 1);
  EXPECT_EQ(take_hold_change(*exchange), 3);

  raise_entry_request(*exchange);
  EXPECT_EQ(take_entry_request(*exchange), 1);
  EXPECT_EQ(take_entry_request(*exchange), 0);

  set_page_exchange_state(*exchange, 0);
  EXPECT_EQ(page_exchange_state(*exchange), 0);
}

TEST(PageExchange, APoisonedExchangeAnswersNeutralValuesWithoutStoppingTheCaller) {
  const auto exchange = new_page_exchange();
  // State 1 and a raised request are stored first, so the 4 and 0 expected later cannot be
  // mistaken for the stored values.
  set_page_exchange_state(*exchange, 1);
  raise_entry_request(*exchange);
  // The exception passes through to the caller and leaves the exchange poisoned. The explicit int
  // return type is needed because a body that only throws would be deduced as void.
  EXPECT_THROW(static_cast<void>(exchange->fields.with(
                   [](PageExchangeFields&) -> int { throw std::runtime_error("failed inside"); })),
               std::runtime_error);
  // Posting fails quietly with 0, so a caller must check for it before waiting on a decision: the
  // take for a number then answers 3, just as if none had arrived yet.
  EXPECT_EQ(post_commit_proposal(*exchange, {"send"}), 0u);
  EXPECT_EQ(take_commit_proposal(*exchange), std::nullopt);
  EXPECT_EQ(take_commit_decision(*exchange, 1), 3);
  EXPECT_EQ(take_commit_result(*exchange), (std::pair<std::uint32_t, std::uint8_t>{0, 4}));
  EXPECT_EQ(page_exchange_state(*exchange), 4);
  EXPECT_EQ(take_entry_request(*exchange), 0);
  EXPECT_EQ(take_hold_change(*exchange), 3);
}

}  // namespace
}  // namespace nomvel::app::work_context
