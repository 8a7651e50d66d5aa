// Views on Debian's browser under a virtual X server started here: a view's creation step by step (its page target
// attached, its X window found, the window adopted into its container, the page's first animation frame; p50 and p95
// over 20), opened as a popup of the profile's bootstrap page or, for a profile of its own, through a second start of
// the browser binary; the memory a view adds (PSS of the browser's process tree, settled, over several views); and a
// view's requests served by a WebResourceRequested handler (a made-up host's fetches one by one and all at once, an
// 8 MiB body, and what deciding every request of a page against 5,000 rules costs); a new view until its first
// NavigationCompleted on a loopback page, and how many renderers views of one site add. Needs Xvfb and the browser;
// skips otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <optional>
#include <unordered_set>
#include <vector>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/loopback_server.hpp"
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
  // The creation steps reached so far, with when.
  std::vector<std::pair<chromium::ViewCreationStep, std::chrono::steady_clock::time_point>> steps;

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
    options.creation_steps = [this](chromium::ViewCreationStep step) {
      steps.emplace_back(step, std::chrono::steady_clock::now());
    };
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

// When the view's page next draws: a protocol evaluation that waits for an animation frame.
bool wait_for_animation_frame(Browser& b, WebView& view) {
  std::optional<Hr> hr;
  (void)view.CallDevToolsProtocolMethod(
      "Runtime.evaluate", R"js({"expression":"new Promise(r => requestAnimationFrame(() => r(1)))","awaitPromise":true})js",
      [&](Hr result, std::string) { hr = result; });
  return b.wait([&] { return hr.has_value(); }, 20s) && *hr == S_OK;
}

// Creation, step by step: until the page target attached, its X window found, the window adopted (the creation's
// completion follows at once), and the page's first animation frame once adopted. Argument 0: a popup of the default
// profile's bootstrap page; 1: each view in a profile of its own, whose bootstrap page a second start of the binary
// opens first. The iteration's time is the whole, up to the first frame.
void BM_ViewCreated(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  const bool own_profile = state.range(0) != 0;
  using chromium::ViewCreationStep;
  constexpr ViewCreationStep kSteps[] = {ViewCreationStep::target_attached, ViewCreationStep::window_found,
                                         ViewCreationStep::adopted};
  constexpr const char* kNames[] = {"target", "window", "adopted", "frame"};
  std::vector<double> times[4];
  const auto ms_since = [](auto start, auto at) { return std::chrono::duration<double, std::milli>(at - start).count(); };
  for (auto _ : state) {
    ControllerOptions options;
    if (own_profile) options.profile_name = "bench-" + std::to_string(b->profiles++);
    b->steps.clear();
    const auto start = std::chrono::steady_clock::now();
    auto controller = b->create(options);
    if (!controller) return state.SkipWithError("a view was not made");
    if (!wait_for_animation_frame(*b, **controller->get_CoreWebView2())) return state.SkipWithError("no frame drawn");
    const auto drawn = std::chrono::steady_clock::now();
    state.SetIterationTime(ms_since(start, drawn) / 1000.0);
    for (std::size_t i = 0; i < std::size(kSteps); ++i) {
      const auto reached = std::ranges::find(b->steps, kSteps[i], &decltype(b->steps)::value_type::first);
      if (reached == b->steps.end()) return state.SkipWithError("a creation step was not reported");
      times[i].push_back(ms_since(start, reached->second));
    }
    times[3].push_back(ms_since(start, drawn));
    state.PauseTiming();
    controller->Close();
    state.ResumeTiming();
  }
  for (std::size_t i = 0; i < std::size(kNames); ++i) {
    state.counters[std::string(kNames[i]) + "_p50_ms"] = percentile(times[i], 50);
    state.counters[std::string(kNames[i]) + "_p95_ms"] = percentile(times[i], 95);
  }
}
BENCHMARK(BM_ViewCreated)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A new view until its first NavigationCompleted on a loopback page, as a tab is opened on an address: the view made
// (until adopted, as above) and navigated at once; p50 and p95 over 20, with the share the creation took.
void BM_ViewToFirstNavigation(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  LoopbackServer server;
  if (!server.listening()) return state.SkipWithError("no loopback server");
  server.page("/", "<title>bench</title><p>a page</p>");
  std::vector<double> created, completed;
  const auto ms_since = [](auto start) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  };
  for (auto _ : state) {
    const auto start = std::chrono::steady_clock::now();
    auto controller = b->create(ControllerOptions{});
    if (!controller) return state.SkipWithError("a view was not made");
    created.push_back(ms_since(start));
    auto view = *controller->get_CoreWebView2();
    std::optional<bool> loaded;
    (void)view->add_NavigationCompleted([&loaded](WebView&, NavigationCompletedEventArgs& args) {
      loaded = args.get_IsSuccess().value_or(false);
      return S_OK;
    });
    if (view->Navigate(server.url("/")).failed() || !b->wait([&] { return loaded.has_value(); }) || !*loaded) {
      return state.SkipWithError("the page did not load");
    }
    completed.push_back(ms_since(start));
    state.SetIterationTime(completed.back() / 1000.0);
    state.PauseTiming();
    controller->Close();
    b->wait([] { return false; }, 1s);
    state.ResumeTiming();
  }
  state.counters["created_p50_ms"] = percentile(created, 50);
  state.counters["completed_p50_ms"] = percentile(completed, 50);
  state.counters["completed_p95_ms"] = percentile(completed, 95);
}
BENCHMARK(BM_ViewToFirstNavigation)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// The renderer processes of the browser's tree.
int renderers_in_tree(pid_t root) {
  int count = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator("/proc", error)) {
    std::ifstream cmdline(entry.path() / "cmdline");
    std::string text((std::istreambuf_iterator<char>(cmdline)), std::istreambuf_iterator<char>());
    // A process forked by the zygote writes its own command line over the zygote's, as one line.
    if (text.find("--type=renderer ") == std::string::npos) continue;
    // Renderers hang below the browser's zygote: the parent chain says whose they are.
    pid_t pid = static_cast<pid_t>(std::atol(entry.path().filename().c_str()));
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
      if (pid == root) {
        ++count;
        break;
      }
      std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
      std::string line;
      std::getline(stat, line);
      const auto close = line.rfind(')');
      if (close == std::string::npos) break;
      pid = static_cast<pid_t>(std::atol(line.c_str() + std::min(close + 4, line.size())));
    }
  }
  return count;
}

// The tree's PSS once it has settled: sampled every second until two samples in a row differ by under 1 MiB, or 20 s.
std::uint64_t settled_pss_kb(Browser& b) {
  std::uint64_t last = process_tree_pss_kb(b.browser_pid);
  for (int i = 0; i < 20; ++i) {
    b.wait([] { return false; }, 1s);
    const std::uint64_t now = process_tree_pss_kb(b.browser_pid);
    const std::uint64_t change = now > last ? now - last : last - now;
    last = now;
    if (change < 1024) break;
  }
  return last;
}

// The memory one more view adds to the browser's process tree: the settled tree before and after kViews views, each
// on a further page of the site a view is open on already (argument 0) or of a site of its own (1), divided by kViews,
// and how many renderer processes they added. The pages come from a made-up host per site ("http://site<n>.test/",
// answered by a request handler: a site each, with no socket), and a view is open on "warm.test" first, so that what
// the browser sets up for its first pages, and for the first page of a site, is not counted.
void BM_PssPerView(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  constexpr int kViews = 6;
  const bool distinct_sites = state.range(0) != 0;
  const auto open_on = [&](const std::string& url) -> std::shared_ptr<Controller> {
    auto controller = b->create(ControllerOptions{});
    if (!controller) return nullptr;
    auto view = *controller->get_CoreWebView2();
    if (view->AddWebResourceRequestedFilter("http://*.test/*", WebResourceContext::ALL).failed()) return nullptr;
    (void)view->add_WebResourceRequested([](WebView&, WebResourceRequestedEventArgs& args) {
      return args.put_Response({200, "OK", "Content-Type: text/html",
                                "<title>bench</title><p>" + args.get_Request()->uri + "</p>"});
    });
    std::optional<bool> loaded;
    (void)view->add_NavigationCompleted([&loaded](WebView&, NavigationCompletedEventArgs& args) {
      loaded = args.get_IsSuccess().value_or(false);
      return S_OK;
    });
    if (view->Navigate(url).failed() || !b->wait([&] { return loaded.has_value(); }) || !*loaded) return nullptr;
    return controller;
  };
  double per_view_mb = 0;
  int renderers_added = 0;
  // The views an earlier benchmark closed are still leaving the tree.
  b->wait([] { return false; }, 5s);
  for (auto _ : state) {
    std::vector<std::shared_ptr<Controller>> views;
    views.push_back(open_on("http://warm.test/"));
    if (!views.back()) return state.SkipWithError("a view was not made");
    const auto before = settled_pss_kb(*b);
    const int renderers_before = renderers_in_tree(b->browser_pid);
    for (int i = 0; i < kViews; ++i) {
      const std::string site = distinct_sites ? "site" + std::to_string(i) : "warm";
      views.push_back(open_on("http://" + site + ".test/" + std::to_string(i)));
      if (!views.back()) return state.SkipWithError("a view was not made");
    }
    const auto after = settled_pss_kb(*b);
    per_view_mb = (static_cast<double>(after) - static_cast<double>(before)) / 1024.0 / kViews;
    renderers_added = renderers_in_tree(b->browser_pid) - renderers_before;
    for (auto& view : views) view->Close();
    b->wait([] { return false; }, 3s);
  }
  state.counters["pss_per_view_mb"] = per_view_mb;
  state.counters["renderers_added"] = renderers_added;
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

// ---------------------------------------------------------------------------------------------------------------
// Requests answered by a handler.

// A view on the made-up host "http://nomvel-bench.localhost/", every path of which a handler answers: "/big" with
// 8 MiB, any other with a short JSON text.
struct MadeUpHostView {
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::string big = std::string(8u << 20, 'x');

  bool open(Browser& b) {
    controller = b.create(ControllerOptions{});
    if (!controller) return false;
    view = *controller->get_CoreWebView2();
    if (view->AddWebResourceRequestedFilter("http://nomvel-bench.localhost/*", WebResourceContext::ALL).failed()) {
      return false;
    }
    (void)view->add_WebResourceRequested([this](WebView&, WebResourceRequestedEventArgs& args) {
      const std::string uri = args.get_Request()->uri;
      if (uri.find("/big") != std::string::npos) return args.put_Response({200, "OK", "Content-Type: application/octet-stream", big});
      if (uri.ends_with("/")) return args.put_Response({200, "OK", "Content-Type: text/html", "<title>bench</title>"});
      return args.put_Response({200, "OK", "Content-Type: application/json", R"({"ok":true})"});
    });
    std::optional<bool> loaded;
    (void)view->add_NavigationCompleted([&loaded](WebView&, NavigationCompletedEventArgs& args) {
      loaded = args.get_IsSuccess().value_or(false);
      return S_OK;
    });
    return view->Navigate("http://nomvel-bench.localhost/").succeeded() &&
           b.wait([&] { return loaded.has_value(); }) && *loaded;
  }
  // The value of a page expression that may be a promise, as JSON; empty when it failed.
  std::string evaluate(Browser& b, const std::string& expression) {
    std::optional<std::string> answer;
    const nlohmann::json params{{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}};
    (void)view->CallDevToolsProtocolMethod("Runtime.evaluate", params.dump(), [&](Hr hr, std::string json) {
      answer = hr.succeeded() ? std::move(json) : std::string();
    });
    if (!b.wait([&] { return answer.has_value(); }, 120s) || answer->empty()) return {};
    const nlohmann::json result = nlohmann::json::parse(*answer, nullptr, false);
    if (!result.is_object() || result.contains("exceptionDetails")) return {};
    return result.value("result", nlohmann::json::object()).value("value", nlohmann::json()).dump();
  }
  ~MadeUpHostView() {
    if (controller) controller->Close();
  }
};

// 200 fetch() calls of the made-up host one after the other (each one's time as the page measures it: p50, p99),
// then 200 at once (until the last answered).
void BM_MadeUpHostFetches(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  MadeUpHostView host;
  if (!host.open(*b)) return state.SkipWithError("the made-up host's page did not load");
  std::vector<double> each;
  std::vector<double> parallel;
  for (auto _ : state) {
    const auto one_by_one = nlohmann::json::parse(
        host.evaluate(*b, "(async () => { const t = []; for (let i = 0; i < 200; ++i) { const s = performance.now(); "
                          "await (await fetch('/n/' + i + '?' + Math.random())).text(); t.push(performance.now() - s); } "
                          "return t; })()"),
        nullptr, false);
    const auto all_at_once = nlohmann::json::parse(
        host.evaluate(*b, "(async () => { const s = performance.now(); await Promise.all([...Array(200).keys()].map("
                          "i => fetch('/p/' + i + '?' + Math.random()).then(r => r.text()))); "
                          "return performance.now() - s; })()"),
        nullptr, false);
    if (!one_by_one.is_array() || !all_at_once.is_number()) return state.SkipWithError("the fetches failed");
    for (const auto& t : one_by_one) each.push_back(t.get<double>());
    parallel.push_back(all_at_once.get<double>());
  }
  state.counters["sequential_p50_ms"] = percentile(each, 50);
  state.counters["sequential_p99_ms"] = percentile(each, 99);
  state.counters["parallel_200_p50_ms"] = percentile(parallel, 50);
}
BENCHMARK(BM_MadeUpHostFetches)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// An 8 MiB answer of the handler, from the page's fetch() until its last byte (as the page measures it).
void BM_FulfilEightMiB(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  MadeUpHostView host;
  if (!host.open(*b)) return state.SkipWithError("the made-up host's page did not load");
  std::vector<double> times;
  for (auto _ : state) {
    const auto answer = nlohmann::json::parse(
        host.evaluate(*b, "(async () => { const s = performance.now(); const r = await fetch('/big?' + Math.random()); "
                          "const n = (await r.arrayBuffer()).byteLength; return [performance.now() - s, n]; })()"),
        nullptr, false);
    if (!answer.is_array() || answer.size() != 2 || answer[1].get<double>() != 8u << 20) {
      return state.SkipWithError("the body did not arrive whole");
    }
    times.push_back(answer[0].get<double>());
    state.SetIterationTime(answer[0].get<double>() / 1000.0);
  }
  state.counters["p50_ms"] = percentile(times, 50);
  state.counters["MiB_per_s"] = 8.0 / (percentile(times, 50) / 1000.0);
}
BENCHMARK(BM_FulfilEightMiB)->Iterations(10)->UseManualTime()->Unit(benchmark::kMillisecond);

// What pausing every request of a page and deciding it against 5,000 rules on the loop costs each request: a page of
// 100 images from the loopback server loaded with that handler and without any filter, the difference divided by
// 100 (fresh image addresses each load, so nothing comes from the cache). One image matches and gets the prepared 403.
void BM_BlockingDecisionPerRequest(benchmark::State& state) {
  Browser* b = browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  LoopbackServer server;
  if (!server.listening()) return state.SkipWithError("no loopback server");
  constexpr int kImages = 100;
  constexpr int kRules = 5'000;
  constexpr int kLoads = 6;
  for (int n = 0; n < kImages * kLoads * 2; ++n) server.page("/img/" + std::to_string(n) + ".png", "");
  for (int load = 0; load < kLoads * 2; ++load) {
    std::string markup = "<html><body>";
    for (int n = 0; n < kImages; ++n) markup += "<img src=\"/img/" + std::to_string(load * kImages + n) + ".png\">";
    server.page("/page/" + std::to_string(load), markup + "</body></html>");
  }
  std::unordered_set<std::string> rules;
  for (int n = 0; n < kRules; ++n) rules.insert(server.url("/elsewhere/" + std::to_string(n) + ".png"));
  const auto blocked = b->environment->CreateWebResourceResponse(std::nullopt, 403, "Blocked",
                                                                 "Cache-Control: no-store\r\nContent-Length: 0");
  std::vector<double> per_request;
  for (auto _ : state) {
    const auto load_ms = [&](int load, bool deciding) -> std::optional<double> {
      auto controller = b->create(ControllerOptions{});
      if (!controller) return std::nullopt;
      auto view = *controller->get_CoreWebView2();
      if (deciding) {
        (void)view->AddWebResourceRequestedFilter("*", WebResourceContext::ALL);
        (void)view->add_WebResourceRequested([&](WebView&, WebResourceRequestedEventArgs& args) {
          return rules.contains(args.get_Request()->uri) ? args.put_Response(*blocked) : S_OK;
        });
      }
      std::optional<bool> loaded;
      (void)view->add_NavigationCompleted([&loaded](WebView&, NavigationCompletedEventArgs& args) {
        loaded = args.get_IsSuccess().value_or(false);
        return S_OK;
      });
      const auto start = std::chrono::steady_clock::now();
      if (view->Navigate(server.url("/page/" + std::to_string(load))).failed() ||
          !b->wait([&] { return loaded.has_value(); }) || !*loaded) {
        controller->Close();
        return std::nullopt;
      }
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
      controller->Close();
      return ms;
    };
    std::vector<double> plain, decided;
    for (int load = 0; load < kLoads; ++load) {
      const auto without = load_ms(2 * load, false);
      const auto with = load_ms(2 * load + 1, true);
      if (!without || !with) return state.SkipWithError("a page did not load");
      plain.push_back(*without);
      decided.push_back(*with);
    }
    per_request.push_back((percentile(decided, 50) - percentile(plain, 50)) / kImages);
    state.counters["page_plain_p50_ms"] = percentile(plain, 50);
    state.counters["page_decided_p50_ms"] = percentile(decided, 50);
  }
  state.counters["per_request_ms"] = percentile(per_request, 50);
}
BENCHMARK(BM_BlockingDecisionPerRequest)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace views_bench
