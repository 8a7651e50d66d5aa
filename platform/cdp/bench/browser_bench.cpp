// The browser process's own costs, on Debian's browser under a virtual X server started here: from spawn to the
// first answer on its pipe (a fresh folder, and a folder used before), from Browser.close to the reaped exit, and the
// proportional memory of the idle process tree. Needs Xvfb and the browser; skips otherwise.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <filesystem>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/cdp/browser_process.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/process_memory.hpp"
#include "nomvel/platform/virtual_display.hpp"

// Each benchmark owns a Running, fills it through launch and takes it down through close_and_reap,
// after usable has let it go on. No step blocks on the browser directly: callbacks set flags or
// strings, and the code turns the run's poll loop until a predicate over them holds or a deadline
// passes. Results are therefore seen only while that loop runs. Times are taken by hand from the
// steady clock, so set-up and shutdown can sit inside an iteration without being counted.
extern char** environ;

namespace {

using namespace nomvel::platform;
using namespace nomvel::platform::cdp;
namespace fs = std::filesystem;

// The callbacks set in launch hold a reference to this object, so it must stay in place while its
// loop runs. The loop is declared first and so is destroyed last, after the browser that was
// launched on it.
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
  // The binary is checked first, so no display is started on a machine without the browser.
  if (!fs::exists(kBrowserBinary) || !start_virtual_display()) {
    state.SkipWithError("needs Xvfb and the browser");
    return false;
  }
  return true;
}

void BM_SpawnToFirstAnswer(benchmark::State& state) {
  if (!usable(state)) return;
  const bool reuse = state.range(0) != 0;
  // The process id keeps the folders of two bench processes running at once apart.
  const fs::path root = fs::temp_directory_path() / ("nomvel-browser-bench-" + std::to_string(::getpid()));
  int round = 0;
  // One untimed launch fills the folder, and it is closed before the first timed round opens the
  // same folder.
  if (reuse) {
    Running warm;
    launch(warm, root / "reused");
    close_and_reap(warm);
  }
  for (auto _ : state) {
    Running run;
    // With argument 0 the five rounds use fresh-0 to fresh-4, so none meets a folder an earlier
    // round has filled.
    const fs::path folder = reuse ? root / "reused" : root / ("fresh-" + std::to_string(round++));
    const auto start = std::chrono::steady_clock::now();
    const bool ok = launch(run, folder);
    // The time is read before the close. It covers all of launch, including the preparation of the
    // folder and private home.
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
    // The predicate never holds, so the loop serves the browser for the full two seconds and lets
    // it settle before its memory is read.
    run.loop->run_until([] { return false; }, run.loop->clock().now() + std::chrono::seconds(2));
    // Kilobytes become megabytes here: 204800 gives 200. Each round overwrites the value, so the
    // counter reports the last round.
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

// One document navigation of a page target to a loopback page, from Page.navigate to the page's load event: plainly
// (argument 0), and with every document request paused before it leaves and continued at once (argument 1), as the
// web-view layer's NavigationStarting does. The difference of the two is the pause's cost per document.
void BM_DocumentNavigationPause(benchmark::State& state) {
  if (!usable(state)) return;
  using Json = nlohmann::json;
  const bool paused = state.range(0) != 0;
  LoopbackServer server;
  server.page("/p0", "<title>zero</title>zero");
  server.page("/p1", "<title>one</title>one");
  const fs::path root = fs::temp_directory_path() / ("nomvel-browser-bench-nav-" + std::to_string(::getpid()));
  Running run;
  if (!launch(run, root / "nav")) {
    state.SkipWithError("the browser did not start");
    return;
  }
  Connection& connection = run.browser->connection();
  // Each call gets its own 20 seconds, counted from the moment of the call.
  auto wait = [&](const auto& ready) {
    return run.loop->run_until(ready, run.loop->clock().now() + std::chrono::seconds(20));
  };
  std::string target;
  connection.send("", "Target.getTargets", "", [&](Reply reply) {
    for (const Json& info : Json::parse(reply.result, nullptr, false).value("targetInfos", Json::array())) {
      if (info.value("type", "") == "page") target = info.value("targetId", "");
    }
    // The dash means "answered, but no page found"; an empty string means no answer yet, which is
    // what the wait below tests. The session and loader ids use the same mark.
    if (target.empty()) target = "-";
  });
  wait([&] { return !target.empty(); });
  std::string session;
  // A flattened session shares this one connection, and its commands and events are told apart by
  // the session id passed to send and subscribe.
  connection.send("", "Target.attachToTarget", Json{{"targetId", target}, {"flatten", true}}.dump(), [&](Reply reply) {
    session = reply.ok ? Json::parse(reply.result).value("sessionId", "-") : "-";
  });
  wait([&] { return !session.empty(); });
  std::string loaded;
  // Subscribed before the domains are enabled, so no early event is missed. A paused request stays
  // held until it is continued, and without that answer the navigation would never load.
  connection.subscribe(session, [&](std::string_view method, std::string_view params) {
    const Json event = Json::parse(params, nullptr, false);
    if (method == "Fetch.requestPaused") {
      connection.send(session, "Fetch.continueRequest", Json{{"requestId", event.value("requestId", "")}}.dump(),
                      [](Reply) {});
    } else if (method == "Page.lifecycleEvent" && event.value("name", "") == "load" &&
               event.value("frameId", "") == target) {
      loaded = event.value("loaderId", "");
    }
  });
  bool ready = false;
  connection.send(session, "Page.enable", "", [](Reply) {});
  connection.send(session, "Page.setLifecycleEventsEnabled", R"({"enabled":true})", [](Reply) {});
  if (paused) {
    connection.send(session, "Fetch.enable",
                    R"({"patterns":[{"urlPattern":"*","resourceType":"Document","requestStage":"Request"}]})",
                    [](Reply) {});
  }
  // Sent after the other set-up commands, and the only one whose reply is waited for before the
  // timed rounds begin.
  connection.send(session, "Runtime.runIfWaitingForDebugger", "", [&](Reply) { ready = true; });
  wait([&] { return ready; });
  std::vector<double> times;
  int round = 0;
  for (auto _ : state) {
    std::string loader;
    loaded.clear();
    const auto start = std::chrono::steady_clock::now();
    // Even rounds load /p0 and odd rounds /p1, so each navigation leaves for a different address
    // than the current page's.
    connection.send(session, "Page.navigate", Json{{"url", server.url(round++ % 2 == 0 ? "/p0" : "/p1")}}.dump(),
                    [&](Reply reply) { loader = reply.ok ? Json::parse(reply.result).value("loaderId", "-") : "-"; });
    // The reply and the load event may arrive in either order. Comparing loader ids accepts both
    // orders and ignores a load that belongs to another navigation.
    if (!wait([&] { return !loader.empty() && loaded == loader; })) state.SkipWithError("a navigation did not load");
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(seconds);
    times.push_back(seconds * 1000.0);
  }
  std::sort(times.begin(), times.end());
  if (!times.empty()) {
    // With 200 sorted samples, p50 is the one at index 100 and p99 the one at index 198, the
    // second slowest.
    state.counters["p50_ms"] = times[times.size() / 2];
    state.counters["p99_ms"] = times[std::min(times.size() - 1, times.size() * 99 / 100)];
  }
  close_and_reap(run);
  fs::remove_all(root);
}
BENCHMARK(BM_DocumentNavigationPause)->Arg(0)->Arg(1)->UseManualTime()->Iterations(200)->Unit(benchmark::kMillisecond);

}  // namespace
