// Admission and the ledger on several threads at once: the log budgets under racing refusals, and submitters racing
// each other while a shell thread records the outcomes.
#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/desktop/operation_ledger.hpp"

namespace admission_threads_test {

using namespace nomvel;
using namespace nomvel::desktop;
using admission_stand_ins::caller;
using admission_stand_ins::count_lines_starting;

constexpr int kThreads = 8;
constexpr int kRefusalsEach = 40;

TEST(AdmissionThreads, RacingRefusalsLogSixteenLinesOfEachKind) {
  admission_stand_ins::Policy p;
  const url::Url elsewhere = *url::parse("https://example.invalid/");
  ::testing::internal::CaptureStderr();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&] {
        const auto from = caller("panel");
        for (int i = 0; i < kRefusalsEach; ++i) {
          EXPECT_FALSE(admit_invoke_caller(p.policy, from, InvokeCallerSet::BrowserWindows, "tabs_new"));
          EXPECT_FALSE(admit_privileged_navigation(p.policy, "panel", elsewhere));
        }
      });
    }
  }
  const std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_lines_starting(log, "security: blocked tabs_new from privileged webview panel"), 16u);
  EXPECT_EQ(count_lines_starting(log,
                                 "security: blocked privileged webview panel navigation to scheme=https "
                                 "host=example.invalid"),
            16u);
  EXPECT_EQ(std::ranges::count(log, '\n'), 32);
}

constexpr int kSubmitters = 4;
constexpr std::uint8_t kLastMessage = 9;  // a kind the shell does not take as an operation
constexpr int kSubmissionsEach = 200;  // 800 together: below both the mailbox's and the ledger's bounds

TEST(AdmissionThreads, ConcurrentSubmittersGetDistinctIncreasingTokensThatTheShellCanAlwaysSettle) {
  admission_stand_ins::Shell shell;
  PendingOperationLedger ledger;
  OperationTokenCounter counter;

  // The shell's side: every operation it takes must already be pending in the ledger.
  std::vector<std::string> settled;
  std::jthread shell_thread([&] {
    for (;;) {
      app::ShellMessage m = app::recv_shell_message(*shell.state);
      if (m.kind() == kLastMessage) return;
      const std::string token = *m.attached<std::string>(16);
      EXPECT_TRUE(record_operation_outcome(ledger, {token, ipc::OperationOutcome::Applied,
                                                    ipc::OperationReason::MutationApplied}));
      settled.push_back(token);
    }
  });

  std::vector<std::vector<std::uint64_t>> minted(kSubmitters);
  {
    std::vector<std::jthread> submitters;
    for (int t = 0; t < kSubmitters; ++t) {
      submitters.emplace_back([&, t] {
        for (int i = 0; i < kSubmissionsEach; ++i) {
          const auto admission = submit_shell_operation(&ledger, shell.owner, app::ShellMessage(27), counter);
          ASSERT_TRUE(admission.accepted);
          minted[t].push_back(*ipc::fixed_hex64_value(*admission.operation_id));
        }
      });
    }
  }
  // Queued behind every operation: the shell has taken them all when it sees it.
  ASSERT_TRUE(app::shell_mailbox_push(*shell.state, app::ShellMessage(kLastMessage)));
  shell_thread.join();

  std::vector<std::uint64_t> all;
  for (const auto& mine : minted) {
    EXPECT_TRUE(std::ranges::is_sorted(mine));
    EXPECT_EQ(std::ranges::adjacent_find(mine), mine.end());
    all.insert(all.end(), mine.begin(), mine.end());
  }
  std::ranges::sort(all);
  ASSERT_EQ(all.size(), std::size_t{kSubmitters * kSubmissionsEach});
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i], i + 1);
  EXPECT_EQ(settled.size(), all.size());
  EXPECT_EQ(operations_reconcile(ledger).size(), all.size());
}

}  // namespace admission_threads_test
