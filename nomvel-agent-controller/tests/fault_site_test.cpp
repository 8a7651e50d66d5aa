/*
 * Checks the slot that remembers where the latest fault was raised, and the log text that quotes
 * it. Recording takes a path and a line, and reading returns them joined as "path:line". The slot
 * is shared by the threads of a process and by the tests here, so outside the death test each
 * check records or raises before it reads.
 */
#include "nomvel/agent_controller/fault_site.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agent_controller/site_work_log.hpp"

namespace nomvel::agent_controller {
namespace {

// Builds the text the slot should hold after a raise in this file; the path is spelled out, so
// moving the file means changing it here and in the static_assert below.
std::string fault_site_here(int line) {
  return "nomvel-agent-controller/tests/fault_site_test.cpp:" + std::to_string(line);
}

TEST(FaultSiteDeathTest, TheSlotStartsEmptyInAFreshProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs this test alone in a new process, where no raise has happened yet.
  EXPECT_EXIT(
      {
        const bool empty = read_fault_site().empty();
        record_fault_site({"nomvel-agent-controller/probe", 1});
        std::exit(empty && read_fault_site() == "nomvel-agent-controller/probe:1" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(FaultSiteTest, TheLastRecordWinsAndAPoisonedLockStillStores) {
  record_fault_site({"nomvel-app/work", 689});
  record_fault_site({"nomvel-app/work", 706});
  EXPECT_EQ(read_fault_site(), "nomvel-app/work:706");
  // The earlier record is still in the slot, so reading 721 afterwards proves that the new store
  // went through and not merely that reading works.
  poison_fault_site_slot_for_testing();
  record_fault_site({"nomvel-app/work", 721});
  EXPECT_EQ(read_fault_site(), "nomvel-app/work:721");
}

TEST(FaultSiteTest, RaisesRecordTheSiteOfTheRaisingLine) {
  // The raise must stay on the very next line, since the expected number is this line plus one.
  const int contract_line = __LINE__ + 1;
  const auto contract = contract_fault();
  EXPECT_EQ(contract, ControllerFaultKind::of(FaultKind::Contract));
  EXPECT_EQ(read_fault_site(), fault_site_here(contract_line));

  const int continuation_line = __LINE__ + 1;
  const auto continuation = continuation_fault();
  EXPECT_EQ(continuation, ControllerFaultKind::browser(BrowserFault::Continuation));
  EXPECT_EQ(read_fault_site(), fault_site_here(continuation_line));

  // The path is a compile-time constant of the raise, relative to the source tree.
  constexpr auto site = FaultSite::here();
  // Being a static_assert, this stops the build if the path can no longer be computed at compile
  // time.
  static_assert(site.path() == "nomvel-agent-controller/tests/fault_site_test.cpp");
}

TEST(FaultSiteTest, RacingRaisesLeaveOneWholeSite) {
  std::vector<std::thread> threads;
  std::set<std::string> sites;
  // The racing threads share a path and differ in line, so the valid endings are race:1 to race:4.
  for (std::uint32_t t = 1; t <= 4; ++t) sites.insert(FaultSite("nomvel-agent-controller/race", t).text());
  for (std::uint32_t t = 1; t <= 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        record_fault_site({"nomvel-agent-controller/race", t});
        (void)read_fault_site();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // All writers have been joined, so this reads a settled slot; which thread wrote last is left
  // open.
  EXPECT_TRUE(sites.contains(read_fault_site()));
}

TEST(FaultSiteTest, TheSiteWorkFailureLineNamesWhereToLook) {
  struct Case {
    ControllerFaultKind fault;
    std::string line;
  };
  record_fault_site({"nomvel-agent-controller/work", 42});
  const std::string head = "work: phase=page event=browser_failure cause=";
  // The slot stays filled for all cases, yet only Contract and Browser(Continuation) quote it.
  // Native(TimedOut) appends the timeout stage instead, and the others drop both.
  const std::vector<Case> cases = {
      {ControllerFaultKind::of(FaultKind::Contract), head + "Contract site=nomvel-agent-controller/work:42"},
      {ControllerFaultKind::browser(BrowserFault::Continuation),
       head + "Browser(Continuation) site=nomvel-agent-controller/work:42"},
      {ControllerFaultKind::with(FaultKind::Native, NativeFault::TimedOut),
       head + "Native(TimedOut) timeout_stage=navigation_load"},
      {ControllerFaultKind::with(FaultKind::Native, NativeFault::Stale), head + "Native(Stale)"},
      {ControllerFaultKind::browser(BrowserFault::Clock), head + "Browser(Clock)"},
      {ControllerFaultKind::of(FaultKind::Shutdown), head + "Shutdown"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_browser_failure_cause(c.fault, "navigation_load"), c.line);
}

}  // namespace
}  // namespace nomvel::agent_controller
