// Views on Debian's browser under a virtual X server started here: a view's creation until it is adopted into its
// container (p50 and p95 over 20), opened as a popup of the profile's bootstrap page or, for a profile of its own,
// through a second start of the browser binary; and the memory a view adds (PSS of the browser's process tree). Needs
// Xvfb and the browser; skips otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/process_memory.hpp"
#include "nomvel/platform/virtual_display.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace views_bench {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;

w32::WindowSystem* window_system = nullptr;
w32::LRESULT container_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return window_system->DefWindowProcW(window, message, wparam, lparam);
}

// One browser and one top-level window for the whole run.
struct Browser {
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> system;
  std::unique_ptr<Loader> loader;
  std::shared_ptr<Environment> environment;
  w32::HWND top = w32::kNoWindow;
  pid_t browser_pid = 0;
  fs::path root;
  int profiles = 0;

  bool wait(WaitCondition ready, std::chrono::seconds limit = 60s) {
    return loop->run_until(ready, loop->clock().now() + limit);
  }

  bool start() {
    if (!start_virtual_display() || !fs::exists(cdp::kBrowserBinary)) return false;
    loop = std::move(*PollLoop::create());
    auto opened = w32::X11Display::open(*loop);
    if (!opened) return false;
    display = std::move(*opened);
    system = std::make_unique<w32::WindowSystem>(*loop, *display);
    window_system = system.get();
    system->RegisterClassW(w32::WNDCLASSW{container_proc, u"NomvelViewsBench"});
    top = system->CreateWindowExW(0, u"NomvelViewsBench", u"", w32::WS_VISIBLE, 0, 0, 800, 600, w32::kNoWindow);
    chromium::LoaderOptions options;
    options.display = display.get();
    loader = chromium::make_loader(*loop, options);
    root = fs::temp_directory_path() / ("nomvel-views-bench-" + std::to_string(::getpid()));
    std::optional<Hr> hr;
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), EnvironmentOptions{},
                                                     [&](Hr result, std::shared_ptr<Environment> created) {
                                                       hr = result;
                                                       environment = std::move(created);
                                                     });
    if (!wait([&] { return hr.has_value(); }) || *hr != S_OK) return false;
    const auto infos = (*environment->as_Environment8())->GetProcessInfos();
    if (!infos || infos->empty()) return false;
    browser_pid = static_cast<pid_t>(infos->front().process_id);
    return true;
  }

  // A view in a fresh container; nothing when it could not be made.
  std::shared_ptr<Controller> create(const ControllerOptions& options) {
    const w32::HWND container = system->CreateWindowExW(
        0, u"NomvelViewsBench", u"", w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN, 0, 0, 640, 480, top);
    display->sync();
    std::optional<Hr> hr;
    std::shared_ptr<Controller> controller;
    const Hr called = (*environment->as_Environment10())
                          ->CreateCoreWebView2ControllerWithOptions(container, options,
                                                                    [&](Hr result, std::shared_ptr<Controller> made) {
                                                                      hr = result;
                                                                      controller = std::move(made);
                                                                    });
    if (called.failed() || !wait([&] { return hr.has_value(); }) || *hr != S_OK) return nullptr;
    return controller;
  }

  ~Browser() {
    environment.reset();
    loader.reset();
    system.reset();
    display.reset();
    if (!root.empty()) {
      fs::remove_all(root);
      fs::remove_all(root.string() + "/profile.browser-home");
    }
  }
};

Browser* browser() {
  static const std::unique_ptr<Browser> running = [] {
    auto made = std::make_unique<Browser>();
    if (!made->start()) made.reset();
    return made;
  }();
  return running.get();
}

double percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

// Creation → the view adopted into its container. Argument 0: a popup of the default profile's bootstrap page;
// 1: each view in a profile of its own, whose bootstrap page a second start of the binary opens first.
void BM_ViewCreated(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  const bool own_profile = state.range(0) != 0;
  std::vector<double> times;
  for (auto _ : state) {
    ControllerOptions options;
    if (own_profile) options.profile_name = "bench-" + std::to_string(b->profiles++);
    const auto start = std::chrono::steady_clock::now();
    auto controller = b->create(options);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(ms / 1000.0);
    if (!controller) return state.SkipWithError("a view was not made");
    times.push_back(ms);
    state.PauseTiming();
    controller->Close();
    state.ResumeTiming();
  }
  state.counters["p50_ms"] = percentile(times, 50);
  state.counters["p95_ms"] = percentile(times, 95);
}
BENCHMARK(BM_ViewCreated)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The memory one more view adds to the browser's process tree: two views on one site, and two views on two sites
// ("127.0.0.1" and "localhost" are two sites to the browser; each gets a renderer of its own). A view on the server
// is open first, so that what the browser sets up on its first page loads is not counted.
void BM_PssPerView(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  LoopbackServer server;
  if (!server.listening()) return state.SkipWithError("no loopback server");
  server.page("/", "<title>bench</title><p>a page</p>");
  const bool distinct_sites = state.range(0) != 0;
  const std::string hosts[] = {"127.0.0.1", distinct_sites ? "localhost" : "127.0.0.1"};
  double per_view_mb = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Controller>> views;
    auto warm = b->create(ControllerOptions{});
    if (!warm) return state.SkipWithError("a view was not made");
    (void)(*warm->get_CoreWebView2())->Navigate(server.url("127.0.0.1", "/"));
    views.push_back(std::move(warm));
    // Views closed before have let go of their memory.
    b->wait([] { return false; }, 5s);
    const auto before = process_tree_pss_kb(b->browser_pid);
    for (const std::string& host : hosts) {
      auto controller = b->create(ControllerOptions{});
      if (!controller) return state.SkipWithError("a view was not made");
      (void)(*controller->get_CoreWebView2())->Navigate(server.url(host, "/"));
      views.push_back(std::move(controller));
    }
    b->wait([] { return false; }, 3s);
    const auto after = process_tree_pss_kb(b->browser_pid);
    per_view_mb = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / std::size(hosts);
    for (auto& view : views) view->Close();
  }
  state.counters["pss_per_view_mb"] = per_view_mb;
}
BENCHMARK(BM_PssPerView)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// The PSS of the profile's whole browser tree with 0, 1 and 4 views open on a page (views of other benchmarks are
// closed by then).
void BM_ProfileTreePss(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  LoopbackServer server;
  if (!server.listening()) return state.SkipWithError("no loopback server");
  server.page("/", "<title>bench</title><p>a page</p>");
  double tree_mb = 0;
  for (auto _ : state) {
    std::vector<std::shared_ptr<Controller>> views;
    for (std::int64_t i = 0; i < state.range(0); ++i) {
      auto controller = b->create(ControllerOptions{});
      if (!controller) return state.SkipWithError("a view was not made");
      (void)(*controller->get_CoreWebView2())->Navigate(server.url("/"));
      views.push_back(std::move(controller));
    }
    b->wait([] { return false; }, 5s);
    tree_mb = static_cast<double>(process_tree_pss_kb(b->browser_pid)) / 1024.0;
    for (auto& view : views) view->Close();
  }
  state.counters["tree_pss_mb"] = tree_mb;
}
BENCHMARK(BM_ProfileTreePss)->Arg(0)->Arg(1)->Arg(4)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// GetCookies of every cookie of a profile holding 1,000 (written once, before the timing).
void BM_GetCookiesOfAThousand(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  auto controller = b->create(ControllerOptions{});
  if (!controller) return state.SkipWithError("a view was not made");
  auto cookies = *(*(*controller->get_CoreWebView2())->as_WebView_2())->get_CookieManager();
  for (int i = 0; i < 1000; ++i) {
    Cookie cookie = *cookies->CreateCookie("c" + std::to_string(i), "value", "site" + std::to_string(i % 50) + ".test", "/");
    if (cookies->AddOrUpdateCookie(std::move(cookie)).failed()) return state.SkipWithError("a cookie was refused");
  }
  std::size_t listed = 0;
  for (auto _ : state) {
    bool done = false;
    (void)cookies->GetCookies("", [&](Hr, std::vector<Cookie> all) {
      listed = all.size();
      done = true;
    });
    if (!b->wait([&] { return done; })) return state.SkipWithError("GetCookies did not complete");
  }
  state.counters["cookies"] = static_cast<double>(listed);
  (void)cookies->DeleteAllCookies();
  controller->Close();
}
BENCHMARK(BM_GetCookiesOfAThousand)->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace views_bench
