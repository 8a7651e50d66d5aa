/*
 * Checks that an approval latch ties each yes or no to the question it answers. Asking opens a new
 * generation and hands it out as a ticket; an answer must bring the ticket of the open question,
 * and a grant records the generation that was approved. The tests walk this cycle, then its two
 * dead ends, a generation count that has run out and a poisoned lock, where the latch refuses
 * everything. The last test follows a coroutine that waits on the latch's change signal.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <limits>

#include "nomvel/agentic/provider_transport/approval_latch.hpp"

namespace nomvel::agentic::provider_transport {

// Sets up states that the tests could not reach through the latch's ordinary calls: a generation
// near its limit and a poisoned lock.
struct ApprovalLatchTesting {
  static void set_generation(ApprovalLatch& latch, std::uint64_t generation) {
    static_cast<void>(latch.state_.with([&](ApprovalLatch::State& state) { state.generation = generation; }));
  }
  // The throw leaves with() while the state is held, which poisons it for later calls; the catch
  // keeps the exception out of the test.
  static void poison(ApprovalLatch& latch) {
    try {
      static_cast<void>(latch.state_.with([](ApprovalLatch::State&) -> int { throw 1; }));
    } catch (int) {
    }
  }
};

}  // namespace nomvel::agentic::provider_transport

namespace approval_latch_test {

using namespace nomvel::agentic::provider_transport;
using Testing = ApprovalLatchTesting;

TEST(ApprovalLatch, OnlyTheOpenQuestionsFirstAnswerIsTaken) {
  auto latch = new_approval_latch(ApprovalDecision::Refused);
  EXPECT_FALSE(is_approved(*latch));
  const auto first = ask_approval(*latch);
  const auto second = ask_approval(*latch);
  ASSERT_TRUE(first && second);
  // A new latch stands at generation 1, so the first question gets ticket 2.
  EXPECT_EQ(*first, 2u);
  EXPECT_EQ(*second, 3u);
  // The earlier question was overtaken.
  EXPECT_FALSE(answer_approval(*latch, *first, ApprovalDecision::Approved));
  EXPECT_FALSE(is_approved(*latch));
  // An answer is a yes or a no.
  EXPECT_FALSE(answer_approval(*latch, *second, ApprovalDecision::Asked));
  EXPECT_TRUE(answer_approval(*latch, *second, ApprovalDecision::Approved));
  EXPECT_TRUE(is_approved(*latch));
  // Answered already: the decision is no longer asked.
  EXPECT_FALSE(answer_approval(*latch, *second, ApprovalDecision::Refused));
  EXPECT_TRUE(is_approved(*latch));
}

TEST(ApprovalLatch, AskingAgainWithdrawsTheApprovalUntilTheNewAnswer) {
  auto latch = new_approval_latch(ApprovalDecision::Refused);
  const auto ticket = ask_approval(*latch).value();
  ASSERT_TRUE(answer_approval(*latch, ticket, ApprovalDecision::Approved));
  // The grant carries the generation of the approved question, so it can be told apart from a
  // later approval of the same latch.
  const auto grant = approval_grant(*latch);
  ASSERT_TRUE(grant);
  EXPECT_EQ(grant->latch, latch);
  EXPECT_EQ(grant->generation, ticket);

  const auto next = ask_approval(*latch).value();
  EXPECT_FALSE(is_approved(*latch));
  EXPECT_FALSE(approval_grant(*latch));
  EXPECT_TRUE(answer_approval(*latch, next, ApprovalDecision::Approved));
  EXPECT_EQ(approval_grant(*latch)->generation, next);
  // The grant taken earlier still names the question it was taken at.
  EXPECT_EQ(grant->generation, ticket);
}

TEST(ApprovalLatch, AnApprovedLatchGrantsFromTheStart) {
  auto latch = new_approval_latch(ApprovalDecision::Approved);
  EXPECT_TRUE(is_approved(*latch));
  EXPECT_EQ(approval_grant(*latch)->generation, 1u);
}

TEST(ApprovalLatch, TheQuestionAfterTheLastGenerationClosesTheLatch) {
  auto latch = new_approval_latch(ApprovalDecision::Refused);
  constexpr auto last = std::numeric_limits<std::uint64_t>::max();
  // Starting one below the maximum leaves room for exactly one more question.
  Testing::set_generation(*latch, last - 1);
  const auto ticket = ask_approval(*latch);
  ASSERT_EQ(ticket, last);
  EXPECT_TRUE(answer_approval(*latch, last, ApprovalDecision::Approved));

  EXPECT_FALSE(ask_approval(*latch));
  EXPECT_FALSE(is_approved(*latch));
  for (const auto answer : {ApprovalDecision::Approved, ApprovalDecision::Refused}) {
    EXPECT_FALSE(answer_approval(*latch, last, answer));
    // Zero is what the generation would become if it wrapped past the maximum; no answer is taken
    // for it either.
    EXPECT_FALSE(answer_approval(*latch, 0, answer));
  }
  EXPECT_FALSE(ask_approval(*latch));
  EXPECT_FALSE(approval_grant(*latch));
}

TEST(ApprovalLatch, APoisonedLockAnswersEveryNegative) {
  // The latch starts approved, so the negatives below come from the poisoned lock and not from a
  // missing approval.
  auto latch = new_approval_latch(ApprovalDecision::Approved);
  Testing::poison(*latch);
  EXPECT_FALSE(ask_approval(*latch));
  EXPECT_FALSE(answer_approval(*latch, 1, ApprovalDecision::Approved));
  EXPECT_FALSE(is_approved(*latch));
  EXPECT_FALSE(approval_grant(*latch));
}

// A waiter parked on the latch wakes on every question and every answer, taken or not.
TEST(ApprovalLatch, WaitersWakeOnEachQuestionAndEachAnswer) {
  asio::io_context io;
  auto latch = new_approval_latch(ApprovalDecision::Refused);
  int wakes = 0;
  bool stop = false;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        while (!stop) {
          // The epoch is read just before the wait, so a wake stands for a change made after the
          // coroutine got here.
          if (!co_await latch->changed().wait(latch->changed().epoch())) co_return;
          ++wakes;
        }
      },
      asio::detached);
  const auto poll = [&] {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs no
    // handlers until it is restarted.
    io.restart();
    io.poll();
  };
  // Parks the waiter before the first question: co_spawn only queues the coroutine, which has not
  // read an epoch until this poll runs it.
  poll();
  const auto ticket = ask_approval(*latch).value();
  poll();
  EXPECT_EQ(wakes, 1);
  EXPECT_FALSE(answer_approval(*latch, ticket + 1, ApprovalDecision::Approved));
  poll();
  EXPECT_EQ(wakes, 2);
  EXPECT_TRUE(answer_approval(*latch, ticket, ApprovalDecision::Approved));
  poll();
  EXPECT_EQ(wakes, 3);
  // Lets the coroutine leave its loop after the next wake instead of parking again as the test
  // ends.
  stop = true;
  Testing::poison(*latch);
  // Even a poisoned latch wakes its waiters: they find it refused and give up.
  EXPECT_FALSE(ask_approval(*latch));
  poll();
  EXPECT_EQ(wakes, 4);
}

}  // namespace approval_latch_test
