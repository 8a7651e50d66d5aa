// The chrome's own page on Debian's browser under a virtual X server and window manager started here (or on the
// display given), served from the embedded table with the program's policies (every call answered with null):
//   first paint: from the start of a new window's page to its first contentful paint, as the page's own paint
//   timing reports it, over several windows opened one after the other;
//   tab event to list, 100 tabs: with a snapshot of 100 tabs shown, from dispatching a tab's change (its title), or a
//   new snapshot of the 100 tabs, to the next animation frame once the list shows it (so up to one frame's wait is
//   in the figure), measured by the page itself: the median and the 99th percentile of 200 of each.
// Needs Xvfb, openbox and the browser; skips otherwise.

#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/desktop/front_end_requests.hpp"
#include "nomvel/desktop/host_context.hpp"
#include "nomvel/desktop/security.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/virtual_display.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace chrome_bench {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;
namespace wv = nomvel::platform::webview2;

constexpr int kWindows = 5;
constexpr int kEvents = 200;

struct Bench {
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> system;
  std::unique_ptr<wv::Loader> loader;
  std::shared_ptr<wv::Environment> environment;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  fs::path root;
  // Kept open to the end: the application ends its loop once its last window closes.
  std::vector<std::shared_ptr<HostWindow>> windows;
  int opened = 0;
  int bootstraps = 0;  // the chrome pages that asked for their tabs

  bool wait(WaitCondition ready, std::chrono::seconds limit = 60s) {
    return loop->run_until(ready, loop->clock().now() + limit);
  }
  std::string evaluate(HostWindow& window, const std::string& script) {
    std::optional<std::string> answer;
    if (window.webview()->ExecuteScript(script, [&](wv::Hr, std::string json) { answer = std::move(json); }).failed()) {
      return "failed";
    }
    wait([&] { return answer.has_value(); });
    return answer.value_or("timed out");
  }
  // What `expression` (evaluated again until it is not null) came to, parsed; null when it never did.
  nlohmann::json await(HostWindow& window, const std::string& expression, std::chrono::seconds limit = 60s) {
    std::string value = "null";
    wait(
        [&] {
          value = evaluate(window, expression);
          return value != "null";
        },
        limit);
    return nlohmann::json::parse(value, nullptr, false);
  }

  // A window manager for the display started here: the chrome's page runs its module only in a window one manages.
  pid_t window_manager = -1;

  bool start() {
    const bool own_display = std::getenv("DISPLAY") == nullptr;
    if (!start_virtual_display() || !fs::exists(cdp::kBrowserBinary)) return false;
    if (own_display) {
      window_manager = ::fork();
      if (window_manager == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
        ::_exit(127);
      }
      // Given a moment to take the display; a display without one fails the first window below.
      std::this_thread::sleep_for(1s);
    }
    loop = std::move(*PollLoop::create());
    auto display_opened = w32::X11Display::open(*loop);
    if (!display_opened) return false;
    display = std::move(*display_opened);
    system = std::make_unique<w32::WindowSystem>(*loop, *display);
    wv::chromium::LoaderOptions options;
    options.display = display.get();
    loader = wv::chromium::make_loader(*loop, options);
    root = fs::temp_directory_path() / ("nomvel-chrome-bench-" + std::to_string(::getpid()));
    std::optional<wv::Hr> hr;
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), wv::EnvironmentOptions{},
                                                     [&](wv::Hr result, std::shared_ptr<wv::Environment> created) {
                                                       hr = result;
                                                       environment = std::move(created);
                                                     });
    if (!wait([&] { return hr.has_value(); }) || *hr != wv::S_OK) return false;
    Builder builder;
    // The program's private schemes, which the chrome's policy names, answer as the program's do with nothing to serve.
    for (const auto scheme :
         {nomvel::desktop::kPreviewScheme, nomvel::desktop::kMediaScheme, nomvel::desktop::kOnboardingScheme}) {
      builder.register_asynchronous_uri_scheme_protocol(std::string(scheme),
                                                        [](const SchemeRequest&, SchemeResponder respond) {
                                                          respond(SchemeResponse{404, "text/plain", "not found", {}});
                                                        });
    }
    builder.invoke_dispatcher([this](Invoke invoke) {
      if (invoke.command == "tabs_bootstrap") ++bootstraps;
      invoke.resolver.resolve("null");
      return true;
    });
    auto built = builder.build(BuildContext{*loop,
                                            loop.get(),
                                            std::make_shared<RecordingDialogService>(),
                                            "app.nomvel.chrome-bench",
                                            std::nullopt,
                                            {},
                                            {}});
    if (!built) return false;
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    const auto context = std::make_shared<const nomvel::desktop::HostContext>(
        nomvel::desktop::generated_host_context(nomvel::desktop::embedded_asset_table()));
    host = std::make_unique<HostWindows>(*app, *system, *environment, nomvel::desktop::front_end_host_options(context));
    return true;
  }
  // A new window on the chrome's page at the size a person's window has.
  std::shared_ptr<HostWindow> open_chrome() {
    WindowConfig config;
    config.width = 1400;
    config.height = 900;
    config.label = "browser-" + std::to_string(++opened);
    config.title = "Nomvel";
    config.url = std::string(nomvel::desktop::kApplicationBaseUrl) + "browser.html";
    auto made = host->create(std::move(config));
    if (!made) return nullptr;
    std::shared_ptr<HostWindow> window = *made;
    // Its module ran once it asks for its tabs.
    const int before = bootstraps;
    windows.push_back(window);
    return wait([&] { return window->webview() != nullptr && bootstraps > before; }) ? window : nullptr;
  }
  ~Bench() {
    windows.clear();
    host.reset();
    app.reset();
    environment.reset();
    loader.reset();
    // What the browsers' connections still posted goes while the display their views used is open.
    if (loop) loop->close();
    system.reset();
    display.reset();
    if (window_manager > 0) {
      ::kill(window_manager, SIGTERM);
      ::waitpid(window_manager, nullptr, 0);
    }
    if (!root.empty()) {
      std::error_code ignored;
      fs::remove_all(root, ignored);
      fs::remove_all(root.string() + "/profile.browser-home", ignored);
    }
  }
};

// A bench of its own for each benchmark, ended within it: the browser layer keeps state of this thread that its
// closing views use, which a bench ended at exit would find gone.
std::unique_ptr<Bench> started_bench() {
  auto made = std::make_unique<Bench>();
  if (!made->start()) made.reset();
  return made;
}

double median(std::vector<double> values) {
  std::ranges::sort(values);
  return values.empty() ? 0.0 : values[values.size() / 2];
}

void BM_ChromeFirstPaint(benchmark::State& state) {
  const std::unique_ptr<Bench> b = started_bench();
  if (b == nullptr) {
    state.SkipWithError("no virtual X server or browser");
    return;
  }
  for (auto _ : state) {
    std::vector<double> paints;
    for (int i = 0; i < kWindows; ++i) {
      const auto window = b->open_chrome();
      if (!window) {
        state.SkipWithError("the chrome's window did not open");
        return;
      }
      const auto paint = b->await(*window, R"((() => {
          const entry = performance.getEntriesByName('first-contentful-paint')[0];
          return entry && document.querySelector('[data-nomvel-address]') ? entry.startTime : null;
        })())");
      if (!paint.is_number()) {
        state.SkipWithError("the chrome never painted");
        return;
      }
      paints.push_back(paint.get<double>());
    }
    state.counters["first_paint_ms"] = median(paints);
    state.counters["first_paint_max_ms"] = *std::ranges::max_element(paints);
  }
}
BENCHMARK(BM_ChromeFirstPaint)->Iterations(1)->Unit(benchmark::kMillisecond);

// The page's own loop: 100 tabs shown, then each event dispatched and timed to the frame after it.
constexpr char kTabEvents[] = R"((() => {
  window.__times = null;
  const snapshot = (round) => {
    const tabs = [], nodes = [{id: 'd', parent_id: null, section: 'today', kind: {type: 'folder', name: 'd'}}];
    for (let n = 1; n <= 100; n += 1) {
      tabs.push({id: `t${n}`, url: `https://site${n}.example/`, title: `Tab ${n} ${round}`});
      nodes.push({id: `t${n}`, parent_id: 'd', section: 'today', kind: {type: 'tab', tab_id: `t${n}`}});
    }
    return {active: 't1', tabs, nodes, spaces: [], active_space_id: null};
  };
  const frame = () => new Promise((done) => requestAnimationFrame(() => done()));
  const label = (id) => document.querySelector(`[data-nomvel-tab-id="${id}"] [data-nomvel-tab-label]`);
  (async () => {
    window.dispatchEvent(new CustomEvent('nomvel:items', {detail: snapshot(0)}));
    await frame();
    const tab = [], items = [];
    for (let i = 1; i <= COUNT; i += 1) {
      const id = `t${1 + (i % 100)}`, title = `Retitled ${i}`;
      let start = performance.now();
      window.dispatchEvent(new CustomEvent('nomvel:tab', {detail: {id, url: `https://site${i}.example/`, title}}));
      if (label(id)?.textContent !== title) return (window.__times = 'the row did not follow its tab');
      await frame();
      tab.push(performance.now() - start);
      start = performance.now();
      window.dispatchEvent(new CustomEvent('nomvel:items', {detail: snapshot(i)}));
      if (label('t100')?.textContent !== `Tab 100 ${i}`) return (window.__times = 'the list did not follow its snapshot');
      await frame();
      items.push(performance.now() - start);
    }
    const at = (t, q) => t.sort((a, b) => a - b)[Math.min(t.length - 1, Math.floor(t.length * q))];
    window.__times = [at(tab, 0.5), at(tab, 0.99), at(items, 0.5), at(items, 0.99)];
  })();
  return null;
})())";

void BM_TabEventToList100Tabs(benchmark::State& state) {
  const std::unique_ptr<Bench> b = started_bench();
  if (b == nullptr) {
    state.SkipWithError("no virtual X server or browser");
    return;
  }
  const auto window = b->open_chrome();
  if (!window || !b->await(*window, "document.querySelector('.tabs') ? true : null").is_boolean()) {
    state.SkipWithError("the chrome's window did not open");
    return;
  }
  std::string script = kTabEvents;
  script.replace(script.find("COUNT"), 5, std::to_string(kEvents));
  for (auto _ : state) {
    (void)b->evaluate(*window, script);
    const auto times = b->await(*window, "window.__times", 180s);
    if (!times.is_array() || times.size() != 4) {
      state.SkipWithError(times.is_string() ? times.get<std::string>().c_str() : "the page did not finish");
      return;
    }
    state.counters["tab_p50_ms"] = times[0].get<double>();
    state.counters["tab_p99_ms"] = times[1].get<double>();
    state.counters["items_p50_ms"] = times[2].get<double>();
    state.counters["items_p99_ms"] = times[3].get<double>();
  }
}
BENCHMARK(BM_TabEventToList100Tabs)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace chrome_bench
