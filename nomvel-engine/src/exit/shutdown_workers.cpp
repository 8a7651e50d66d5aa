#include "nomvel/engine/shutdown_workers.hpp"

#include <algorithm>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/webview2_runtime.hpp"

namespace nomvel::engine {

namespace {

// A wait on a handle takes whole milliseconds up to the largest finite time-out.
constexpr std::int64_t kLongestHandleWaitMs = 0xFFFF'FFFE;

void tell(const SharedBoolCompletion& completion, bool value) {
  if (completion) static_cast<void>(completion->deliver(value));
}

void report_not_proven(const ShutdownCleanupJob& job) {
  base::write_engine_diagnostic(kShutdownNotProven);
  tell(job.on_proven, false);
  tell(job.on_finished, false);
}

std::chrono::milliseconds handle_wait_left(platform::Clock& clock, platform::Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock.now()).count();
  return std::chrono::milliseconds(std::clamp<std::int64_t>(left, 0, kLongestHandleWaitMs));
}

}  // namespace

SharedBoolCompletion make_bool_completion(std::move_only_function<void(bool)> callback) {
  return std::make_shared<base::OneShotSlot<bool>>(std::move(callback));
}

GenerationRemover webview2_generation_remover(std::string folder, std::string identifier,
                                              core::WebView2GenerationKind kind,
                                              const core::WebView2Platform& platform) {
  return [folder = std::move(folder), identifier = std::move(identifier), kind,
          &platform]() -> std::expected<void, std::string> {
    auto retired = core::retire_webview2_generation(folder, identifier, kind, platform);
    if (!retired) return std::unexpected(retired.error().message);
    return {};
  };
}

void run_shutdown_cleanup(ShutdownCleanupJob job) {
  platform::Clock& clock = *job.clock;
  const auto deadline = clock.now() + kShutdownProofLimit;
  for (const ObservedBrowserProcess& process : job.processes) {
    if (!process.record || !process.handle ||
        process.record->wait_settled(clock, deadline) != BrowserExitState::exited) {
      return report_not_proven(job);
    }
  }
  const bool unclean = std::ranges::any_of(
      job.processes, [](const ObservedBrowserProcess& process) { return !process.record->clean(); });
  // The event can come before the process has really gone: only the exact handle says it has.
  for (const ObservedBrowserProcess& process : job.processes) {
    if (!process.handle->signalled(handle_wait_left(clock, deadline))) return report_not_proven(job);
  }
  if (!job.complete) return report_not_proven(job);
  tell(job.on_proven, true);
  auto removed = job.remove_generation ? job.remove_generation()
                                       : std::expected<void, std::string>(std::unexpected("no generation to remove"));
  if (!removed) {
    base::write_engine_diagnostic(std::string(kPrivateDataNotRemoved) + job.folder + ": " + removed.error());
    tell(job.on_finished, false);
    return;
  }
  tell(job.on_finished, !unclean);
}

std::optional<base::Thread> start_shutdown_cleanup(ShutdownCleanupJob job) {
  // The job goes with the thread's body; its completions are kept here too, so that they are still told when the
  // body is dropped unrun.
  SharedBoolCompletion on_proven = job.on_proven;
  SharedBoolCompletion on_finished = job.on_finished;
  platform::Clock& clock = *job.clock;
  auto thread = base::Thread::start(
      std::string(kShutdownWorkerName), [job = std::move(job)]() mutable { run_shutdown_cleanup(std::move(job)); },
      clock);
  if (thread) return std::move(*thread);
  base::write_engine_diagnostic(std::string(kCleanupWorkerNotStarted) + thread.error().text);
  tell(on_proven, false);
  tell(on_finished, false);
  return std::nullopt;
}

bool exit_event_matches_handle(const platform::ProcessHandle& handle) {
  if (handle.signalled()) return true;
  base::write_engine_diagnostic(std::string(kExitContradicted) + std::to_string(kWaitTimeout));
  return false;
}

void clear_profile_data_after_exit(ProfileDataClear clear) {
  if (clear.handle) {
    if (!exit_event_matches_handle(*clear.handle)) return;
  } else if (!clear.never_had_browser) {
    // Without the exact handle nothing can prove that the profile's browser is gone.
    base::write_engine_diagnostic(kErasureWithoutHandle);
    tell(clear.complete, true);
    return;
  }
  const bool removed = clear.remove_data_paths && clear.remove_data_paths(clear.data_paths);
  tell(clear.complete, !removed);
}

std::optional<base::Thread> start_erasure_worker(ProfileDataClear clear) {
  SharedBoolCompletion request = clear.complete;
  auto thread = base::Thread::start(std::string(kErasureWorkerName), [clear = std::move(clear)]() mutable {
    clear_profile_data_after_exit(std::move(clear));
  });
  if (thread) return std::move(*thread);
  base::write_engine_diagnostic(std::string(kErasureWorkerNotStarted) + thread.error().text);
  tell(request, true);
  return std::nullopt;
}

}  // namespace nomvel::engine
