// The host's invoke round trip on Debian's browser under a virtual X server started here: a host window's page calls
// `invoke` 1,000 times one after the other, each answered by the dispatcher at once, and reports the median and the
// 99th percentile of what it measured itself. Needs Xvfb and the browser; skips otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>

#include <nlohmann/json.hpp>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/virtual_display.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::host;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;
namespace wv = nomvel::platform::webview2;

// Used both as the loop bound written into the page's script and, through it, as the number of
// samples behind the two figures.
constexpr int kCalls = 1'000;

// Holds the whole stack for one host window, in the order it is built: each part is made from
// parts above it, so they have to go in reverse.
struct Bench {
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> system;
  std::unique_ptr<wv::Loader> loader;
  std::shared_ptr<wv::Environment> environment;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  std::shared_ptr<HostWindow> window;
  fs::path root;

  bool wait(WaitCondition ready, std::chrono::seconds limit = 60s) {
    return loop->run_until(ready, loop->clock().now() + limit);
  }
  // Makes the asynchronous script call look synchronous by turning the loop until the answer
  // comes. The two failure texts are not valid JSON, so a caller that parses the answer refuses
  // them as well.
  std::string evaluate(const std::string& script) {
    std::optional<std::string> answer;
    if (window->webview()->ExecuteScript(script, [&](wv::Hr, std::string json) { answer = std::move(json); }).failed()) {
      return "failed";
    }
    wait([&] { return answer.has_value(); });
    return answer.value_or("timed out");
  }

  bool start() {
    // Checked before anything is built; the X connection below needs the server to be running.
    if (!start_virtual_display() || !fs::exists(cdp::kBrowserBinary)) return false;
    loop = std::move(*PollLoop::create());
    auto opened = w32::X11Display::open(*loop);
    if (!opened) return false;
    display = std::move(*opened);
    system = std::make_unique<w32::WindowSystem>(*loop, *display);
    wv::chromium::LoaderOptions options;
    options.display = display.get();
    loader = wv::chromium::make_loader(*loop, options);
    // The process id keeps the profiles of benchmarks running at the same time apart.
    root = fs::temp_directory_path() / ("nomvel-invoke-bench-" + std::to_string(::getpid()));
    // Empty until the callback has run, which is how the wait tells a pending creation from a
    // failed one.
    std::optional<wv::Hr> hr;
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), wv::EnvironmentOptions{},
                                                     [&](wv::Hr result, std::shared_ptr<wv::Environment> created) {
                                                       hr = result;
                                                       environment = std::move(created);
                                                     });
    if (!wait([&] { return hr.has_value(); }) || *hr != wv::S_OK) return false;
    Builder builder;
    builder.invoke_dispatcher([](Invoke invoke) {
      // Echoes the payload within the dispatcher call itself, so the figures show the cost of the
      // round trip and not of any work behind it.
      invoke.resolver.resolve(std::get<std::string>(invoke.body.payload));
      return true;
    });
    auto built = builder.build(
        BuildContext{*loop, loop.get(), std::make_shared<RecordingDialogService>(), "app.nomvel.bench", std::nullopt, {}, {}});
    if (!built) return false;
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    HostOptions host_options;
    // Whatever path is asked for gets the same page from memory, so `bench.html` needs no file on
    // disk.
    host_options.assets = [](std::string_view) -> std::optional<SchemeResponse> {
      return SchemeResponse{200, "text/html", "<title>bench</title>", {}};
    };
    host = std::make_unique<HostWindows>(*app, *system, *environment, std::move(host_options));
    WindowConfig config;
    config.label = "main";
    config.url = "http://nomvel-app.localhost/bench.html";
    auto made = host->create(std::move(config));
    if (!made) return false;
    window = *made;
    // The window has no webview at first, hence the null test before the title is read. The title
    // from the page above shows that the document has loaded.
    return wait([&] { return window->webview() && window->webview()->get_DocumentTitle().value_or("") == "bench"; });
  }
  // The resets follow the reverse order of building and are spelled out so that the parts using
  // the profile are gone before its folders are removed. The loop is left for last, as a member
  // destroyed after this body.
  ~Bench() {
    window.reset();
    host.reset();
    app.reset();
    environment.reset();
    loader.reset();
    system.reset();
    display.reset();
    // Still empty when the start gave up early, and then there is nothing to remove.
    if (!root.empty()) {
      // With an error code `remove_all` reports a failed removal instead of throwing, which a
      // destructor must not do.
      std::error_code ignored;
      fs::remove_all(root, ignored);
      fs::remove_all(root.string() + "/profile.browser-home", ignored);
    }
  }
};

Bench* bench() {
  // Started once, on the first call. A failed start is remembered as null and not tried again.
  static const std::unique_ptr<Bench> running = [] {
    auto made = std::make_unique<Bench>();
    if (!made->start()) made.reset();
    return made;
  }();
  return running.get();
}

void BM_InvokeRoundTrip(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) {
    state.SkipWithError("no virtual X server or browser");
    return;
  }
  for (auto _ : state) {
    (void)b->evaluate("window.__times = null; (async () => { const t = [];"
                      " for (let i = 0; i < " + std::to_string(kCalls) + "; ++i) {"
                      " const s = performance.now(); await nomvelHost.invoke('echo', {i}); t.push(performance.now() - s); }"
                      " t.sort((a, b) => a - b); window.__times = [t[t.length >> 1], t[Math.floor(t.length * 0.99)]]; })(); null");
    std::string times;
    // The script returns null at once and leaves its result in `window.__times` when the calls are
    // done, so the page is asked again and again until the value is no longer null. A failed
    // evaluation ends the wait too and is caught by the parse below.
    b->wait([&] {
      times = b->evaluate("window.__times");
      return times != "null";
    }, 120s);
    // Exceptions are turned off, so bad text gives a discarded value that is not an array.
    const auto parsed = nlohmann::json::parse(times, nullptr, false);
    if (!parsed.is_array() || parsed.size() != 2) {
      state.SkipWithError("the page did not finish its calls");
      return;
    }
    // The page sorts its 1,000 times and picks index 1000 >> 1 = 500 for the median and floor(1000
    // * 0.99) = 990 for the 99th percentile.
    state.counters["p50_ms"] = parsed[0].get<double>();
    state.counters["p99_ms"] = parsed[1].get<double>();
  }
}
// One iteration already makes the full run of calls. The time the library prints also covers the
// polling, so the two counters are the figures to read.
BENCHMARK(BM_InvokeRoundTrip)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
