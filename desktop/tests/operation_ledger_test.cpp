#include <gtest/gtest.h>

#include <limits>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/operation_ledger.hpp"

namespace operation_ledger_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::caller;
using admission_stand_ins::count_lines_starting;
using ipc::OperationDisposition;
using ipc::OperationOutcome;
using ipc::OperationReason;

// Gives the ledger's own token form, sixteen lowercase hex digits: 255 becomes "00000000000000ff".
std::string token(std::uint64_t n) { return ipc::operation_id_text(n); }

// The reason stays the same even for outcomes such as Rejected, because these cases only check
// that the ledger hands back what it was given.
OperationDisposition outcome(std::uint64_t n, OperationOutcome o = OperationOutcome::Applied) {
  return {token(n), o, OperationReason::MutationApplied};
}

ipc::OperationStatus processed(std::uint64_t n, OperationOutcome o = OperationOutcome::Applied) {
  return ipc::operation_status::Processed{outcome(n, o)};
}

// The ledger gives this one answer for a token never reserved, malformed, released, retired,
// acknowledged or pushed out; a caller cannot tell these apart.
const ipc::OperationStatus kUnknown = ipc::operation_status::Unknown{};
const ipc::OperationStatus kPending = ipc::operation_status::Pending{};
// Compared as a whole value, so a refused submission must not carry the token it had minted.
const ipc::OperationAdmission kRefused{};

// A shell-bound command the shell takes with an operation context.
app::ShellMessage close_tab() { return app::ShellMessage(27); }

// Each case gets its own counter starting at one, which is why the tests can name tokens
// literally.
class Submission : public ::testing::Test {
 protected:
  admission_stand_ins::Shell shell;
  PendingOperationLedger ledger;
  OperationTokenCounter counter;
};

TEST_F(Submission, TokensCountFromOneAndTravelWithTheirCommand) {
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), counter),
            (ipc::OperationAdmission{"0000000000000001", true}));
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), counter),
            (ipc::OperationAdmission{"0000000000000002", true}));
  EXPECT_EQ(shell.take_token(), "0000000000000001");
  EXPECT_EQ(shell.take_token(), "0000000000000002");
  // Taking a message out of the mailbox settles nothing: both tokens stay pending until an outcome
  // is recorded.
  EXPECT_EQ(operation_status(ledger, "0000000000000001"), kPending);
  EXPECT_EQ(operation_status(ledger, "0000000000000002"), kPending);
}

TEST_F(Submission, TheProcessCounterHandsOutIncreasingTokens) {
  // This counter belongs to the whole process, so the test can fix only the step between two
  // tokens, not the first value.
  const auto first = process_operation_tokens().mint();
  const auto second = process_operation_tokens().mint();
  ASSERT_TRUE(first && second);
  EXPECT_GE(*first, 1u);
  EXPECT_EQ(*second, *first + 1);
}

TEST_F(Submission, AnExhaustedCounterSendsNothing) {
  // The highest value is never handed out. A counter standing there refuses and stays put instead
  // of wrapping to zero; one step below, it gives out fffffffffffffffe and refuses from then on.
  OperationTokenCounter exhausted(std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), exhausted), kRefused);
  EXPECT_EQ(exhausted.next(), std::numeric_limits<std::uint64_t>::max());
  OperationTokenCounter last(std::numeric_limits<std::uint64_t>::max() - 1);
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), last).operation_id, "fffffffffffffffe");
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), last), kRefused);
  // Of the three submissions only one was accepted, so one message and one entry remain.
  EXPECT_EQ(shell.queued(), 1u);
  EXPECT_EQ(ledger.size(), 1u);
}

TEST_F(Submission, WithoutALedgerNothingIsSent) {
  EXPECT_EQ(submit_shell_operation(nullptr, shell.owner, close_tab(), counter), kRefused);
  EXPECT_EQ(shell.queued(), 0u);
}

TEST_F(Submission, AMessageTheShellRefusesLeavesNoTokenBehindAndTheCounterGoesOn) {
  app::close_shell_mailbox(*shell.state);
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), counter), kRefused);
  EXPECT_EQ(operation_status(ledger, "0000000000000001"), kUnknown);
  EXPECT_EQ(ledger.size(), 0u);
  // A number is used up by minting, not by acceptance: token 1 was refused, and the next
  // submission gets 2.
  EXPECT_EQ(counter.next(), 2u);
}

TEST_F(Submission, AKindTheShellDoesNotRunAsAnOperationIsNotAdmitted) {
  // Such a kind must leave nothing on either side, neither a queued message nor a reserved token
  // that no outcome would ever reach.
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, app::ShellMessage(48), counter), kRefused);
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_EQ(ledger.size(), 0u);
}

TEST_F(Submission, AFullLedgerOfPendingTokensRefusesAndSaysSoOnce) {
  for (std::uint64_t n = 1; n <= kOperationLedgerCapacity; ++n) ASSERT_TRUE(admit_operation_token(ledger, token(1000 + n)));
  // Starts at 5000 so that the numbers used up by refusals can be seen: the two refused attempts
  // below take 5000 and 5001, and the accepted one gets 5002.
  OperationTokenCounter late(5000);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), late), kRefused);
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), late), kRefused);
  // The whole output is compared, so the second refusal must add no line of its own.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kLedgerFullLine) + "\n");
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_EQ(ledger.size(), kOperationLedgerCapacity);
  // An outcome frees nothing by itself, but makes its entry the one that gives way to the next reservation.
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(1001)));
  EXPECT_EQ(submit_shell_operation(&ledger, shell.owner, close_tab(), late).operation_id, token(5002));
  EXPECT_EQ(operation_status(ledger, token(1001)), kUnknown);
  EXPECT_EQ(ledger.size(), kOperationLedgerCapacity);
}

TEST_F(Submission, AWindowScopedSubmissionIsRetiredWithItsWindow) {
  const auto scoped = shell.owner.window_scoped(7);
  const auto mine = submit_shell_operation(&ledger, scoped, close_tab(), counter);
  const auto global = submit_shell_operation(&ledger, shell.owner, close_tab(), counter);
  ASSERT_TRUE(mine.accepted && global.accepted);
  // The command has already left the mailbox here; its token is still pending and is retired with
  // the window all the same.
  EXPECT_EQ(shell.take_token(), *mine.operation_id);
  EXPECT_EQ(retire_window_operations(ledger, 7), 1u);
  EXPECT_EQ(operation_status(ledger, *mine.operation_id), kUnknown);
  EXPECT_EQ(operation_status(ledger, *global.operation_id), kPending);
}

TEST(Ledger, ReservationsNeedTheTokensOwnFormAndNoDuplicate) {
  PendingOperationLedger ledger;
  EXPECT_TRUE(admit_operation_token(ledger, "00000000000000ff"));
  EXPECT_FALSE(admit_operation_token(ledger, "00000000000000ff"));
  // In turn: upper-case digits, one digit too few, one too many, upper case again, and nothing at
  // all. Each is refused by all three calls, without changing the ledger.
  for (const char* malformed : {"00000000000000FF", "0000000000000ff", "000000000000000ff", "ABCDEF0123456789", ""}) {
    SCOPED_TRACE(malformed);
    EXPECT_FALSE(admit_operation_token(ledger, malformed));
    EXPECT_EQ(operation_status(ledger, malformed), kUnknown);
    EXPECT_FALSE(operation_acknowledge(ledger, malformed));
  }
  EXPECT_EQ(ledger.size(), 1u);
}

TEST(Ledger, AnOutcomeIsRecordedOnceAndOnlyForAPendingToken) {
  PendingOperationLedger ledger;
  ASSERT_TRUE(admit_operation_token(ledger, token(1)));
  EXPECT_FALSE(record_operation_outcome(ledger, outcome(2)));  // never reserved
  EXPECT_TRUE(record_operation_outcome(ledger, outcome(1, OperationOutcome::NoOp)));
  // The first outcome stands: the later Rejected is turned away and the status stays NoOp.
  EXPECT_FALSE(record_operation_outcome(ledger, outcome(1, OperationOutcome::Rejected)));
  EXPECT_EQ(operation_status(ledger, token(1)), processed(1, OperationOutcome::NoOp));
  EXPECT_FALSE(record_operation_outcome(ledger, {"not a token", OperationOutcome::Applied, OperationReason::MutationApplied}));
}

TEST(Ledger, AcknowledgingTakesAProcessedTokenOutOnce) {
  PendingOperationLedger ledger;
  ASSERT_TRUE(admit_operation_token(ledger, token(4)));
  // A pending token cannot be acknowledged, and the attempt leaves it pending; otherwise its
  // outcome would find no entry.
  EXPECT_FALSE(operation_acknowledge(ledger, token(4)));
  EXPECT_EQ(operation_status(ledger, token(4)), kPending);
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(4)));
  EXPECT_TRUE(operation_acknowledge(ledger, token(4)));
  EXPECT_FALSE(operation_acknowledge(ledger, token(4)));
  EXPECT_EQ(operation_status(ledger, token(4)), kUnknown);
  EXPECT_FALSE(operation_acknowledge(ledger, token(99)));
  EXPECT_EQ(ledger.size(), 0u);
  EXPECT_TRUE(operations_reconcile(ledger).empty());
}

TEST(Ledger, ReconcilingListsOutcomesInReservationOrderAndKeepsThem) {
  PendingOperationLedger ledger;
  for (std::uint64_t n : {1, 2, 3}) ASSERT_TRUE(admit_operation_token(ledger, token(n)));
  // Token 3 gets its outcome before token 1, yet the list below gives 1 first, by reservation.
  // Token 2 is left out while pending, and reading the list removes nothing.
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(3, OperationOutcome::Deferred)));
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(1)));
  EXPECT_EQ(operations_reconcile(ledger),
            (std::vector<OperationDisposition>{outcome(1), outcome(3, OperationOutcome::Deferred)}));
  EXPECT_EQ(ledger.size(), 3u);
  EXPECT_EQ(operation_status(ledger, token(2)), kPending);
}

TEST(Ledger, ReleasingTakesBackOnlyAPendingToken) {
  PendingOperationLedger ledger;
  for (std::uint64_t n : {1, 2}) ASSERT_TRUE(admit_operation_token(ledger, token(n)));
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(2)));
  // Releasing a processed or an unknown token does nothing, so a late release cannot lose a
  // recorded outcome.
  release_operation_token(ledger, token(2));
  release_operation_token(ledger, token(9));
  EXPECT_EQ(operation_status(ledger, token(2)), processed(2));
  release_operation_token(ledger, token(1));
  EXPECT_EQ(operation_status(ledger, token(1)), kUnknown);
  EXPECT_EQ(operations_reconcile(ledger), (std::vector<OperationDisposition>{outcome(2)}));
  // A released token may be reserved again; the settled admission of a sent one carries it.
  EXPECT_EQ(settle_shell_submission(ledger, token(1), false), kRefused);
  EXPECT_TRUE(admit_operation_token(ledger, token(1)));
  EXPECT_EQ(settle_shell_submission(ledger, token(1), true), (ipc::OperationAdmission{token(1), true}));
  EXPECT_EQ(operation_status(ledger, token(1)), kPending);
}

TEST(Ledger, WhenFullTheOldestProcessedEntryGivesWay) {
  PendingOperationLedger ledger;
  for (std::uint64_t n = 1; n <= kOperationLedgerCapacity; ++n) ASSERT_TRUE(admit_operation_token(ledger, token(n)));
  // Recorded out of reservation order on purpose: 900 is processed first, but 7 was reserved first
  // and has to give way first.
  for (std::uint64_t n : {900, 7, 300}) ASSERT_TRUE(record_operation_outcome(ledger, outcome(n)));
  const std::uint64_t next = kOperationLedgerCapacity + 1;
  ASSERT_TRUE(admit_operation_token(ledger, token(next)));
  EXPECT_EQ(operation_status(ledger, token(7)), kUnknown);  // the oldest reservation among the processed
  EXPECT_EQ(operation_status(ledger, token(300)), processed(300));
  EXPECT_EQ(operation_status(ledger, token(next)), kPending);
  EXPECT_EQ(ledger.size(), kOperationLedgerCapacity);
  // These two reservations push out 300 and 900. No processed entry is left then, so the following
  // one is refused; pending entries never give way.
  ASSERT_TRUE(admit_operation_token(ledger, token(next + 1)));
  ASSERT_TRUE(admit_operation_token(ledger, token(next + 2)));
  EXPECT_EQ(operations_reconcile(ledger), std::vector<OperationDisposition>{});
  EXPECT_FALSE(admit_operation_token(ledger, token(next + 3)));
  // Acknowledging makes room for exactly one more.
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(2)));
  ASSERT_TRUE(operation_acknowledge(ledger, token(2)));
  // The acknowledged entry left one free place. This token takes it, and the next finds the ledger
  // full of pending entries again.
  EXPECT_TRUE(admit_operation_token(ledger, token(next + 3)));
  EXPECT_FALSE(admit_operation_token(ledger, token(next + 4)));
}

TEST(Ledger, ForgettingAWindowRetiresOnlyItsPendingTokens) {
  PendingOperationLedger ledger;
  ASSERT_TRUE(admit_operation_token(ledger, token(1), 2));
  ASSERT_TRUE(admit_operation_token(ledger, token(2), 3));
  ASSERT_TRUE(admit_operation_token(ledger, token(3), 2));
  ASSERT_TRUE(admit_operation_token(ledger, token(4)));
  ASSERT_TRUE(admit_operation_token(ledger, token(5), 2));
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(3)));
  // Window 2 reserved tokens 1, 3 and 5, but 3 already has an outcome and stays, so two are
  // retired. Token 4 belongs to no window and is untouched.
  EXPECT_EQ(retire_window_operations(ledger, 2), 2u);
  EXPECT_EQ(retire_window_operations(ledger, 2), 0u);
  EXPECT_EQ(operation_status(ledger, token(1)), kUnknown);
  EXPECT_EQ(operation_status(ledger, token(5)), kUnknown);
  EXPECT_EQ(operation_status(ledger, token(3)), processed(3));
  EXPECT_EQ(operation_status(ledger, token(2)), kPending);
  EXPECT_EQ(operation_status(ledger, token(4)), kPending);
  EXPECT_EQ(ledger.size(), 3u);
  // The reservation order still matches the entries.
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(4)));
  ASSERT_TRUE(record_operation_outcome(ledger, outcome(2)));
  EXPECT_EQ(operations_reconcile(ledger), (std::vector<OperationDisposition>{outcome(2), outcome(3), outcome(4)}));
}

// `admitted` is true only when the caller may ask and there is a ledger to ask.
struct CommandCase {
  const char* label;
  bool with_ledger;
  bool admitted;
};
// The policy below knows browser window 2 alone, so browser-2 is let in and browser-5 is not; the
// last row is a permitted caller without a ledger.
constexpr CommandCase kCommandCallers[] = {
    {"main", true, true},
    {"browser-2", true, true},
    {"panel", true, false},
    {"browser-5", true, false},
    {"main", false, false},
};

TEST(OperationCommands, ARefusedCallerOrAMissingLedgerGetsTheEmptyAnswer) {
  for (const CommandCase& c : kCommandCallers) {
    SCOPED_TRACE(c.label);
    admission_stand_ins::Policy p;
    p.policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{2}, false);
    PendingOperationLedger held;
    for (std::uint64_t n : {1, 2}) ASSERT_TRUE(admit_operation_token(held, token(n)));
    ASSERT_TRUE(record_operation_outcome(held, outcome(1)));
    PendingOperationLedger* ledger = c.with_ledger ? &held : nullptr;
    const auto from = caller(c.label);

    ::testing::internal::CaptureStderr();
    // The acknowledgement has to come last, because it takes out token 1, whose outcome the other
    // two answers need.
    EXPECT_EQ(answer_operation_status(p.policy, from, ledger, token(1)), c.admitted ? processed(1) : kUnknown);
    EXPECT_EQ(answer_operations_reconcile(p.policy, from, ledger),
              c.admitted ? std::vector<OperationDisposition>{outcome(1)} : std::vector<OperationDisposition>{});
    EXPECT_EQ(answer_operation_acknowledge(p.policy, from, ledger, token(1)), c.admitted);
    const std::string log = ::testing::internal::GetCapturedStderr();

    // A missing ledger is not a refused caller: it gives the same empty answers but must write no
    // security line.
    const bool refused_caller = c.with_ledger && !c.admitted;
    for (const char* command : {"operation_status", "operations_reconcile", "operation_acknowledge"}) {
      EXPECT_EQ(count_lines_starting(log, "security: blocked " + std::string(command) + " from privileged webview " +
                                              c.label),
                refused_caller ? 1u : 0u);
    }
    // An admitted caller acknowledged token 1, so only pending token 2 remains; otherwise both
    // entries are untouched.
    EXPECT_EQ(held.size(), c.admitted ? 1u : 2u);
  }
}

}  // namespace operation_ledger_test
