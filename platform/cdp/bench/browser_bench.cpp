// The browser process's own costs, on Debian's browser under a virtual X server started here: from spawn to the
// first answer on its pipe (a fresh folder, and a folder used before), from Browser.close to the reaped exit, and the
// proportional memory of the idle process tree. Needs Xvfb and the browser; skips otherwise.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/cdp/browser_process.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/process_memory.hpp"
#include "nomvel/platform/virtual_display.hpp"

extern char** environ;

namespace {

using namespace nomvel::platform;
using namespace nomvel::platform::cdp;
namespace fs = std::filesystem;

struct Running {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  std::unique_ptr<BrowserProcess> browser;
  bool ready = false;
  bool exited = false;
};

bool launch(Running& run, const fs::path& folder) {
  LaunchOptions options;
  options.folder = *canonical_user_data_folder(folder.string());
  options.private_home = *prepare_private_home(options.folder);
  options.language = "en-US";
  options.bootstrap_url = "about:blank";
  options.running_as_root = ::geteuid() == 0;
  auto started = BrowserProcess::launch(*run.loop, browser_command_line(options), browser_environment(options, environ),
                                        options.private_home + "/browser.log",
                                        [&](auto result) { run.ready = result.has_value(); });
  if (!started) return false;
  run.browser = std::move(*started);
  run.browser->on_exit([&](pid_t, BrowserExitKind) { run.exited = true; });
  return run.loop->run_until([&] { return run.ready; }, run.loop->clock().now() + std::chrono::seconds(60));
}

void close_and_reap(Running& run) {
  run.browser->close();
  run.loop->run_until([&] { return run.exited; }, run.loop->clock().now() + std::chrono::seconds(30));
}

bool usable(benchmark::State& state) {
  if (!fs::exists(kBrowserBinary) || !start_virtual_display()) {
    state.SkipWithError("needs Xvfb and the browser");
    return false;
  }
  return true;
}

void BM_SpawnToFirstAnswer(benchmark::State& state) {
  if (!usable(state)) return;
  const bool reuse = state.range(0) != 0;
  const fs::path root = fs::temp_directory_path() / ("nomvel-browser-bench-" + std::to_string(::getpid()));
  int round = 0;
  if (reuse) {
    Running warm;
    launch(warm, root / "reused");
    close_and_reap(warm);
  }
  for (auto _ : state) {
    Running run;
    const fs::path folder = reuse ? root / "reused" : root / ("fresh-" + std::to_string(round++));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = launch(run, folder);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    if (!ok) state.SkipWithError("the browser did not start");
    state.PauseTiming();
    close_and_reap(run);
    state.ResumeTiming();
  }
  fs::remove_all(root);
}
BENCHMARK(BM_SpawnToFirstAnswer)->Arg(0)->Arg(1)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

void BM_CloseToReapedAndIdlePss(benchmark::State& state) {
  if (!usable(state)) return;
  const fs::path root = fs::temp_directory_path() / ("nomvel-browser-bench-close-" + std::to_string(::getpid()));
  double pss_mb = 0;
  for (auto _ : state) {
    Running run;
    state.PauseTiming();
    const bool ok = launch(run, root / "close");
    run.loop->run_until([] { return false; }, run.loop->clock().now() + std::chrono::seconds(2));
    pss_mb = static_cast<double>(process_tree_pss_kb(run.browser->pid())) / 1024.0;
    state.ResumeTiming();
    if (!ok) state.SkipWithError("the browser did not start");
    const auto start = std::chrono::steady_clock::now();
    close_and_reap(run);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.counters["idle_pss_mb"] = pss_mb;
  fs::remove_all(root);
}
BENCHMARK(BM_CloseToReapedAndIdlePss)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
