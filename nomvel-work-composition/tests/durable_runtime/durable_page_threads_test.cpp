// The durable page runtime hears of changes of its Work run's state from the run handle's own threads: each one is
// posted to the runtime's executor, brings the next run confirmation forward and cuts the tick's sleep short, and
// none reaches the runtime once it has ended.

#include <gtest/gtest.h>

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <thread>

#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/work_composition/durable_runtime/durable_page_work.hpp"
#include "support/fake_connections.hpp"
#include "support/fake_durable_page.hpp"
#include "support/fake_durable_runtime.hpp"

namespace nomvel::work_composition::durable_runtime {
namespace {

using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using work_composition_support::FakeConnections;
using work_composition_support::FakeDurableRun;
using work_composition_support::FakeEngine;
using work_composition_support::FakePageRunLauncher;
using work_composition_support::FakePageRunRecord;
using work_composition_support::FakePageSessions;
using work_composition_support::FakePageTaskController;
using work_composition_support::RecordingWorkLog;
using namespace std::chrono_literals;

// One thread changes the run's state while the test's own thread polls the runtime's loop, so a
// change has to cross threads to have any effect.
TEST(DurablePageThreads, RunStateChangesFromAnotherThreadWakeTheRuntime) {
  platform::ManualClock clock;
  // Must be set before the task starts, because its timers take their time from this clock.
  ManualAsioClock::source = &clock;
  auto record = std::make_shared<FakePageRunRecord>();
  record->snapshot.phase = seams::PageRunPhase::Running;
  auto run = std::make_shared<FakeDurableRun>(record.get());
  FakePageRunLauncher launcher;
  launcher.answer = std::shared_ptr<seams::PageRunRecord>(record);
  FakePageSessions sessions;
  RecordingWorkLog log;
  FakeEngine engine;
  FakeConnections connections;

  DurablePageTask task;
  task.run = run;
  task.controller = std::make_shared<FakePageTaskController>();
  // Cannot pass here, since the clock is never advanced; the task ends only through the
  // cancellation below.
  task.task_deadline = clock.now() + 600s;
  task.page_address = "https://shop.example/list";
  // Holds plain pointers to the locals above, which must therefore live until the task has
  // completed.
  const DurablePageServices services{.launcher = &launcher,
                                     .sessions = &sessions,
                                     .log = &log,
                                     .engine = &engine,
                                     .connections = &connections,
                                     .keys = DecisionKeySources{nullptr, nullptr, &clock, &log},
                                     .failure_text = {},
                                     .review_answer = 0};

  asio::io_context ctx;
  asio::cancellation_signal cancel;
  std::optional<DurablePageResult> result;
  // Counted apart from the result, so that a second completion would be noticed even if it carried
  // the same value.
  int completions = 0;
  asio::co_spawn(ctx, run_durable_page_task<ManualTimer>(std::move(task), services),
                 asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr, DurablePageResult r) {
                   ++completions;
                   result = std::move(r);
                 }));
  // Runs the task up to its first wait, so the count taken next already includes the confirmations
  // of the start.
  ctx.poll();
  const int confirmed_at_start = run->confirmations;

  std::atomic<bool> done{false};
  std::thread changer([&] {
    for (int i = 0; i < 200; ++i) {
      run->change_state(seams::kRunRunning);
      // The pause spreads the changes out, so that they arrive while the loop is being polled and
      // not in one burst.
      std::this_thread::sleep_for(100us);
    }
    done = true;
  });
  // The clock stands still: only the changes can make the runtime confirm the run again.
  while (!done) {
    ctx.restart();
    ctx.poll();
  }
  changer.join();
  // The last changes may have been posted after the loop's final poll; this one handles them
  // before counting.
  ctx.restart();
  ctx.poll();
  EXPECT_GT(run->confirmations, confirmed_at_start);
  // At most one confirmation per change is allowed. Fewer are fine, as several changes may be
  // handled by one wake.
  EXPECT_LE(run->confirmations, confirmed_at_start + 200);

  // Emitted from the thread that polls the loop, as a cancellation signal must not race with the
  // task; the poll after it lets the task finish.
  cancel.emit(asio::cancellation_type::terminal);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(completions, 1);
  EXPECT_EQ(result, DurablePageResult(std::unexpected(WorkRefusal::Shutdown)));
  // The ended task must have stopped watching the run, which the test still holds and changes
  // again below.
  EXPECT_FALSE(run->watched());
  // A change after the end reaches nothing.
  run->change_state(seams::kRunRunning);
  ctx.restart();
  ctx.poll();
  EXPECT_EQ(completions, 1);
  // The clock is a local of this test, so the global pointer to it must not outlive it.
  ManualAsioClock::source = nullptr;
}

}  // namespace
}  // namespace nomvel::work_composition::durable_runtime
