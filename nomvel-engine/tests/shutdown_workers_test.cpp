/*
 * Runs the shutdown clean-up and profile erasure workers against real child processes and
 * temporary folders, with a manual clock so that the clean-up's twenty-second wait need not pass
 * in real time. A test fills a job with process handles, a remover and completions, moves it into
 * the worker and joins it. It then compares what the completions were told, what was written and
 * which folders are left. The clean-up needs both a settled exit record and an ended process
 * before it deletes, while erasure goes by the process handle or by the statement that there never
 * was a browser.
 */
#include "nomvel/engine/shutdown_workers.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/engine_utilities.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/process_budget.hpp"
#include "nomvel/platform/registry/key_store.hpp"

namespace shutdown_workers_test {

using namespace nomvel::engine;
using namespace std::chrono_literals;
using nomvel::platform::ManualClock;
using nomvel::platform::SleepingChild;
namespace fs = std::filesystem;

// What a completion was told, from whichever thread told it.
struct Told {
  // Completions can be called from the worker while the test's own thread reads the list, so both
  // sides take this lock.
  std::mutex mutex;
  // Keeps each value told, so a comparison with {true} also proves that the completion was told
  // exactly once.
  std::vector<bool> values;
  // The completion captures this object by pointer, so it has to outlive the worker; the tests
  // join the worker before it goes out of scope.
  SharedBoolCompletion completion() {
    return make_bool_completion([this](bool value) {
      std::lock_guard lock(mutex);
      values.push_back(value);
    });
  }
  std::vector<bool> taken() {
    std::lock_guard lock(mutex);
    return values;
  }
};

// A real scratch folder standing for the private runtime generation.
struct Generation {
  Generation() {
    // mkdtemp overwrites the trailing X characters in place, so this must be a writable array and
    // not a pointer to a literal.
    char name[] = "/tmp/nomvel-shutdown-XXXXXX";
    folder = ::mkdtemp(name);
    // A subfolder makes the generation non-empty, so only a recursive removal gets rid of it.
    fs::create_directory(folder + "/EBWebView");
  }
  ~Generation() { fs::remove_all(folder); }
  bool exists() const { return fs::exists(folder); }
  // With a failure text the remover deletes nothing and returns the text as its error. It points
  // back to this object, which must therefore outlive the job.
  GenerationRemover remover(std::string failure = {}) {
    return [this, failure]() -> std::expected<void, std::string> {
      if (!failure.empty()) return std::unexpected(failure);
      fs::remove_all(folder);
      return {};
    };
  }
  std::string folder;
};

// A browser process as the shutdown task lists it: a real child and its exit record.
struct Browser {
  SleepingChild child;
  SharedBrowserExitRecord record = std::make_shared<BrowserExitRecord>();
  // Opened from the child's identity; the tests take the handle before they end the child, so it
  // refers to that exact process.
  SharedProcessHandle handle() const {
    auto held = nomvel::platform::ProcessHandle::open(child.identity());
    EXPECT_TRUE(held);
    return std::make_shared<const nomvel::platform::ProcessHandle>(std::move(*held));
  }
  // The child is ended before the event is recorded. In the other order, a waiting worker could
  // see the event while the process was still running.
  void exits(bool failed = false) {
    child.exit_now();
    settle_browser_exit(*record, true, failed);
  }
};

// A job whose list is complete, over `browsers`, deleting `generation`.
ShutdownCleanupJob complete_job(Generation& generation, std::initializer_list<Browser*> browsers) {
  ShutdownCleanupJob job;
  for (Browser* browser : browsers) job.processes.push_back({browser->handle(), browser->record});
  job.complete = true;
  job.remove_generation = generation.remover();
  return job;
}

struct Outcome {
  std::vector<bool> proven;
  std::vector<bool> finished;
  std::string written;
  bool folder_kept = false;
};

// Starts the worker on `job` (its clock the manual clock), lets `meanwhile` drive the browsers and the clock, and
// collects what the worker told and wrote once it ended.
Outcome run_worker(ManualClock& clock, Generation& generation, ShutdownCleanupJob job,
                   const std::function<void()>& meanwhile = {}) {
  // Declared in the function and captured by pointer in the job, so the join below must come
  // before the return.
  Told proven, finished;
  job.on_proven = proven.completion();
  job.on_finished = finished.completion();
  job.folder = generation.folder;
  job.clock = &clock;
  // Capture starts before the worker does and ends after the join, so nothing the worker writes is
  // missed.
  testing::internal::CaptureStderr();
  auto worker = start_shutdown_cleanup(std::move(job));
  EXPECT_TRUE(worker);
  if (worker) EXPECT_EQ(worker->name(), kShutdownWorkerName);
  // Runs on the calling thread while the worker waits, which lets a test end browsers and move the
  // clock in the middle of that wait.
  if (meanwhile) meanwhile();
  // There is no time limit here: a worker that never ended would hang the test instead of failing
  // it.
  if (worker) EXPECT_TRUE(worker->join_until(nomvel::platform::Clock::time_point::max()));
  return {proven.taken(), finished.taken(), testing::internal::GetCapturedStderr(), generation.exists()};
}

const std::string kNotProvenLine = std::string(kShutdownNotProven) + "\n";

TEST(ShutdownCleanup, DeletesTheGenerationOnlyWhenEveryExitIsProvenAndTheListComplete) {
  struct Case {
    const char* name;
    int browsers;
    bool complete;
    bool second_failed;
    std::vector<bool> proven, finished;
    bool folder_kept;
  };
  // An exit with FAILED still proves that the process is gone, so the folder is deleted and only
  // the finished value turns false. An empty list proves nothing unless it is marked complete.
  const Case cases[] = {
      {"all exited", 2, true, false, {true}, {true}, false},
      {"all exited, one with FAILED", 2, true, true, {true}, {false}, false},
      {"an incomplete list", 2, false, false, {false}, {false}, true},
      {"no processes", 0, true, false, {true}, {true}, false},
      {"no processes, incomplete", 0, false, false, {false}, {false}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Generation generation;
    // Held by pointer so that a growing vector never moves a Browser or its child.
    std::vector<std::unique_ptr<Browser>> browsers;
    ShutdownCleanupJob job;
    for (int i = 0; i < c.browsers; ++i) {
      auto& browser = *browsers.emplace_back(std::make_unique<Browser>());
      job.processes.push_back({browser.handle(), browser.record});
      // Keeps output from settling the exit apart from the worker's. GoogleTest allows one stderr
      // capture at a time, so this one has to be closed before run_worker opens its own.
      testing::internal::CaptureStderr();
      browser.exits(c.second_failed && i == 1);
      static_cast<void>(testing::internal::GetCapturedStderr());
    }
    job.complete = c.complete;
    job.remove_generation = generation.remover();
    const Outcome outcome = run_worker(clock, generation, std::move(job));
    EXPECT_EQ(outcome.proven, c.proven);
    EXPECT_EQ(outcome.finished, c.finished);
    EXPECT_EQ(outcome.folder_kept, c.folder_kept);
    // The line depends on the proof and not on the finished value: after a FAILED exit, finished
    // is false but nothing is written.
    EXPECT_EQ(outcome.written, c.proven.front() ? "" : kNotProvenLine);
  }
}

TEST(ShutdownCleanup, OneTwentySecondDeadlineBoundsTheWaitForEvents) {
  struct Case {
    const char* name;
    std::chrono::milliseconds event_after;
    bool proven;
  };
  // The deadline is 20,000 ms after the wait begins: an event at 19,000 ms falls inside it, while
  // at 20,001 ms the worker has given up.
  const Case cases[] = {
      {"event after 19 s", 19'000ms, true},
      {"event after 20 s", 20'001ms, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    Generation generation;
    Browser first, second;
    ShutdownCleanupJob job = complete_job(generation, {&first, &second});
    const Outcome outcome = run_worker(clock, generation, std::move(job), [&] {
      // The first is proven at once; the second's event comes late, sharing the one deadline.
      first.exits();
      // The second process really ends at once and only its event is late, so the late case shows
      // that an ended process without its event is not enough.
      second.child.exit_now();
      // Waits until the worker is waiting on the manual clock, so that the advance falls within
      // that wait and not before it.
      ASSERT_TRUE(clock.await_waiters(1));
      clock.advance(c.event_after);
      // A late event is only raised once the worker has given up (settling it sooner would race with that).
      if (c.proven) settle_browser_exit(*second.record, true, false);
    });
    // The worker has ended and the outcome is already taken, so this cannot change the results. In
    // the proven case it settles the same record a second time.
    settle_browser_exit(*second.record, true, false);
    EXPECT_EQ(outcome.proven, std::vector<bool>{c.proven});
    EXPECT_EQ(outcome.finished, std::vector<bool>{c.proven});
    EXPECT_EQ(outcome.folder_kept, !c.proven);
    EXPECT_EQ(outcome.written, c.proven ? "" : kNotProvenLine);
  }
}

TEST(ShutdownCleanup, AnEventWhileTheExactProcessStillRunsProvesNothing) {
  ManualClock clock;
  Generation generation;
  Browser browser;
  ShutdownCleanupJob job = complete_job(generation, {&browser});
  const Outcome outcome = run_worker(clock, generation, std::move(job), [&] {
    // The event comes 50 ms before the deadline; the process goes on running past it.
    ASSERT_TRUE(clock.await_waiters(1));
    // Leaves 50 ms of the 20,000 for the process to be seen to end. The manual clock is not moved
    // again, and the worker must still finish by itself.
    clock.advance(19'950ms);
    settle_browser_exit(*browser.record, true, false);
  });
  EXPECT_EQ(outcome.proven, std::vector<bool>{false});
  EXPECT_EQ(outcome.finished, std::vector<bool>{false});
  EXPECT_TRUE(outcome.folder_kept);
  EXPECT_EQ(outcome.written, kNotProvenLine);
}

TEST(ShutdownCleanup, AContradictedEventIsNotProvenAndAFailedRemovalIsReported) {
  {
    ManualClock clock;
    Generation generation;
    Browser browser;
    ShutdownCleanupJob job = complete_job(generation, {&browser});
    browser.child.exit_now();
    // The process has truly ended, but the event is settled with false as its second argument, and
    // that alone is enough to keep the proof from holding.
    settle_browser_exit(*browser.record, false, false);
    const Outcome outcome = run_worker(clock, generation, std::move(job));
    EXPECT_EQ(outcome.proven, std::vector<bool>{false});
    EXPECT_TRUE(outcome.folder_kept);
  }
  {
    ManualClock clock;
    Generation generation;
    ShutdownCleanupJob job;
    // A complete list without processes is proven straight away, so the failed removal is the only
    // thing that can go wrong here.
    job.complete = true;
    job.remove_generation = generation.remover("WebView2 generation lost its exact ownership marker before deletion");
    const Outcome outcome = run_worker(clock, generation, std::move(job));
    // Proof and result are told separately: the proof holds, and only the finished value reports
    // that the folder could not be removed.
    EXPECT_EQ(outcome.proven, std::vector<bool>{true});
    EXPECT_EQ(outcome.finished, std::vector<bool>{false});
    EXPECT_EQ(outcome.written, std::string(kPrivateDataNotRemoved) + generation.folder +
                                   ": WebView2 generation lost its exact ownership marker before deletion\n");
  }
}

TEST(ShutdownCleanup, RetiresARealPrivateGenerationOnceTheProofHolds) {
  nomvel::platform::ScratchDirectory dir;
  nomvel::platform::registry::BootScopedKeyStore keys(dir / "state/nomvel", "boot-a");
  ManualClock clock;
  const nomvel::core::WebView2Platform platform{nomvel::platform::real_file_system(), keys, clock};
  const auto checker = leftover_process_checker();
  // The kind given here is given again to the remover below, along with the folder and the
  // identifier of the generation that was opened.
  auto generation = nomvel::core::open_webview2_generation(
      dir / "private-runtime", nomvel::core::WebView2GenerationKind::raw_private, *checker, platform);
  ASSERT_TRUE(generation) << generation.error().message;
  // Without this check, the last expectation would also pass for a folder that had never been
  // made.
  ASSERT_TRUE(fs::exists(generation->folder));
  Browser browser;
  ShutdownCleanupJob job;
  job.processes = {{browser.handle(), browser.record}};
  // The exit is settled before the worker starts, so the proof is there at once and the manual
  // clock need not be moved.
  browser.exits();
  Told proven, finished;
  job.complete = true;
  job.folder = generation->folder;
  job.remove_generation = webview2_generation_remover(generation->folder, generation->identifier,
                                                      nomvel::core::WebView2GenerationKind::raw_private, platform);
  job.on_proven = proven.completion();
  job.on_finished = finished.completion();
  job.clock = &clock;
  auto worker = start_shutdown_cleanup(std::move(job));
  ASSERT_TRUE(worker);
  ASSERT_TRUE(worker->join_until(nomvel::platform::Clock::time_point::max()));
  EXPECT_EQ(proven.taken(), std::vector<bool>{true});
  EXPECT_EQ(finished.taken(), std::vector<bool>{true});
  EXPECT_FALSE(fs::exists(generation->folder));
}

TEST(ShutdownCleanup, AWorkerThatCannotStartTellsBothCompletionsFalse) {
  // The body reports through its return value, so all its conditions are joined into one bool. The
  // system text at the end of the expected line is the usual message for EAGAIN, the error given
  // when a thread cannot be created.
  EXPECT_TRUE(nomvel::platform::holds_without_process_budget([] {
    std::vector<std::string> lines;
    nomvel::base::install_engine_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    Told proven, finished;
    ShutdownCleanupJob job;
    job.complete = true;
    job.on_proven = proven.completion();
    job.on_finished = finished.completion();
    // This remover would succeed, so a false finished value can come only from the worker not
    // starting.
    job.remove_generation = [] { return std::expected<void, std::string>(); };
    // With no worker to join, both completions must already have been told when the start call
    // returns, because they are read straight afterwards.
    const bool started = start_shutdown_cleanup(std::move(job)).has_value();
    return !started && proven.taken() == std::vector<bool>{false} && finished.taken() == std::vector<bool>{false} &&
           lines == std::vector<std::string>{std::string(kCleanupWorkerNotStarted) +
                                             "Resource temporarily unavailable"};
  }));
}

// ---- profile erasure ---------------------------------------------------------------------------------------------

struct ProfileFolders {
  ProfileFolders() {
    char name[] = "/tmp/nomvel-erasure-XXXXXX";
    root = ::mkdtemp(name);
    // Two folders are made so that a removal that handles only the first path is noticed by
    // any_left.
    for (const char* leaf : {"/profile-a", "/profile-a-cache"}) {
      paths.push_back(root + leaf);
      fs::create_directory(paths.back());
    }
  }
  ~ProfileFolders() { fs::remove_all(root); }
  bool any_left() const {
    return std::ranges::any_of(paths, [](const std::string& path) { return fs::exists(path); });
  }
  DataPathRemover remover(bool succeeds = true) {
    return [this, succeeds](const std::vector<std::string>& asked) {
      // Stored even when the removal is refused, so an empty list means that the remover was never
      // called.
      asked_for = asked;
      if (!succeeds) return false;
      for (const std::string& path : asked) fs::remove_all(path);
      return true;
    };
  }
  std::string root;
  std::vector<std::string> paths;
  std::vector<std::string> asked_for;
};

TEST(ProfileDataClear, RemovesDataOnlyAfterTheExactBrowserEndedOrWhenThereNeverWasOne) {
  // Inside this test the name hides the Browser struct declared earlier. The test needs no exit
  // record, as erasure looks only at the handle.
  enum class Browser : std::uint8_t { ended, running, not_held, never_had };
  struct Case {
    const char* name;
    Browser browser;
    bool removal_succeeds;
    // The value says whether the request failed, so false is the good outcome, the reverse of the
    // clean-up completions. It is empty for a browser that is still running, because the
    // completion is then not told at all.
    std::vector<bool> told_failed;
    bool data_left;
    std::string line;
  };
  const Case cases[] = {
      {"ended browser", Browser::ended, true, {false}, false, ""},
      {"ended browser, a path refused", Browser::ended, false, {true}, true, ""},
      {"browser still running", Browser::running, true, {}, true, std::string(kExitContradicted) + "258\n"},
      {"no handle of a profile that had a browser", Browser::not_held, true, {true}, true,
       std::string(kErasureWithoutHandle) + "\n"},
      {"a profile that never had a browser", Browser::never_had, true, {false}, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProfileFolders folders;
    SleepingChild child;
    Told failed;
    ProfileDataClear clear;
    // The other two kinds both leave the handle null, and never_had_browser is what separates
    // them: without that flag, a missing handle fails the request and keeps the data.
    if (c.browser == Browser::ended || c.browser == Browser::running) {
      auto held = nomvel::platform::ProcessHandle::open(child.identity());
      ASSERT_TRUE(held);
      clear.handle = std::make_shared<const nomvel::platform::ProcessHandle>(std::move(*held));
      clear.process_id = child.identity().pid;
    }
    // Comes after the handle was opened, so the worker is given a handle to a process that has
    // since ended.
    if (c.browser == Browser::ended) child.exit_now();
    clear.never_had_browser = c.browser == Browser::never_had;
    clear.data_paths = folders.paths;
    clear.remove_data_paths = folders.remover(c.removal_succeeds);
    clear.complete = failed.completion();
    testing::internal::CaptureStderr();
    auto worker = start_erasure_worker(std::move(clear));
    ASSERT_TRUE(worker);
    EXPECT_EQ(worker->name(), kErasureWorkerName);
    ASSERT_TRUE(worker->join_until(nomvel::platform::Clock::time_point::max()));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    EXPECT_EQ(failed.taken(), c.told_failed);
    EXPECT_EQ(folders.any_left(), c.data_left);
    // A refused removal belongs to the ended kind: the remover is asked for exactly these paths,
    // yet the data stays. For a running browser or a missing handle it must not be called.
    const bool asked = c.browser == Browser::ended || c.browser == Browser::never_had;
    EXPECT_EQ(folders.asked_for, asked ? folders.paths : std::vector<std::string>{});
  }
}

TEST(ProfileDataClear, AWorkerThatCannotStartCompletesTheRequestAsFailed) {
  EXPECT_TRUE(nomvel::platform::holds_without_process_budget([] {
    std::vector<std::string> lines;
    nomvel::base::install_engine_diagnostic_sink([&lines](std::string_view line) { lines.emplace_back(line); });
    Told failed;
    ProfileDataClear clear;
    clear.never_had_browser = true;
    // Both the flag and this remover would allow a successful erasure, so the failure told here
    // can come only from the start.
    clear.remove_data_paths = [](const std::vector<std::string>&) { return true; };
    clear.complete = failed.completion();
    const bool started = start_erasure_worker(std::move(clear)).has_value();
    return !started && failed.taken() == std::vector<bool>{true} &&
           lines == std::vector<std::string>{std::string(kErasureWorkerNotStarted) +
                                             "Resource temporarily unavailable"};
  }));
}

}  // namespace shutdown_workers_test
