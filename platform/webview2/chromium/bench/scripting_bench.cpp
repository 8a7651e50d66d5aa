// A view's script traffic on Debian's browser under a virtual X server started here: a page's message to the host
// answered by a script the host runs (the round trip the page sees, p50 and p99 over 1,000), one ExecuteScript
// answered, and a burst of 2,000 messages of 1 KiB until the last arrives. Needs Xvfb and the browser; skips
// otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/virtual_display.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;

w32::WindowSystem* windows = nullptr;
w32::LRESULT host_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return windows->DefWindowProcW(window, message, wparam, lparam);
}

// One browser and one view for the whole run, on a page that measures its own round trips.
struct Bench {
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> system;
  std::unique_ptr<Loader> loader;
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  fs::path root;
  std::size_t messages = 0;
  bool answer_pings = false;

  bool wait(WaitCondition ready, std::chrono::seconds limit = 60s) {
    return loop->run_until(ready, loop->clock().now() + limit);
  }
  std::optional<std::string> evaluate(const std::string& script) {
    std::optional<std::string> answer;
    if (view->ExecuteScript(script, [&](Hr, std::string json) { answer = std::move(json); }).failed()) return {};
    wait([&] { return answer.has_value(); });
    return answer;
  }

  bool start() {
    if (!start_virtual_display() || !fs::exists(cdp::kBrowserBinary)) return false;
    loop = std::move(*PollLoop::create());
    auto opened = w32::X11Display::open(*loop);
    if (!opened) return false;
    display = std::move(*opened);
    system = std::make_unique<w32::WindowSystem>(*loop, *display);
    windows = system.get();
    system->RegisterClassW(w32::WNDCLASSW{host_proc, u"NomvelBenchHost"});
    const w32::HWND host =
        system->CreateWindowExW(0, u"NomvelBenchHost", u"", w32::WS_VISIBLE, 0, 0, 640, 480, w32::kNoWindow);
    chromium::LoaderOptions options;
    options.display = display.get();
    loader = chromium::make_loader(*loop, options);
    root = fs::temp_directory_path() / ("nomvel-scripting-bench-" + std::to_string(::getpid()));
    std::optional<Hr> hr;
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), EnvironmentOptions{},
                                                     [&](Hr result, std::shared_ptr<Environment> created) {
                                                       hr = result;
                                                       environment = std::move(created);
                                                     });
    if (!wait([&] { return hr.has_value(); }) || *hr != S_OK) return false;
    hr.reset();
    environment->CreateCoreWebView2Controller(host, [&](Hr result, std::shared_ptr<Controller> created) {
      hr = result;
      controller = std::move(created);
    });
    if (!wait([&] { return hr.has_value(); }) || *hr != S_OK) return false;
    view = *controller->get_CoreWebView2();
    (void)view->add_WebMessageReceived([this](WebView& sender, WebMessageReceivedEventArgs& args) {
      ++messages;
      // The page's ping is answered by a script, as the engine answers a page's command.
      if (answer_pings) (void)sender.ExecuteScript("window.answer()", [](Hr, std::string) {});
      (void)args;
      return S_OK;
    });
    if (view->Navigate("data:text/html,<title>bench</title>").failed()) return false;
    return wait([&] { return evaluate("typeof window.chrome.webview") == "\"object\""; });
  }
  ~Bench() {
    if (controller) controller->Close();
    view.reset();
    controller.reset();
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

Bench* bench() {
  static const std::unique_ptr<Bench> running = [] {
    auto made = std::make_unique<Bench>();
    if (!made->start()) made.reset();
    return made;
  }();
  return running.get();
}

void BM_PageMessageAnsweredByAScript(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  constexpr int kRounds = 1000;
  b->answer_pings = true;
  double p50 = 0, p99 = 0;
  for (auto _ : state) {
    const std::size_t before = b->messages;
    b->evaluate("window.trips = []; window.answer = () => { window.trips.push(performance.now() - window.sent);"
                "if (window.trips.length < " + std::to_string(kRounds) + ") window.ping(); };"
                "window.ping = () => { window.sent = performance.now(); window.chrome.webview.postMessage('ping'); };"
                "window.ping();");
    b->wait([&] { return b->messages - before >= kRounds; });
    // The last answer reaches the page a moment after the last ping reached us.
    for (int i = 0; i < 100; ++i) {
      if (b->evaluate("window.trips.length") == std::to_string(kRounds)) break;
    }
    const auto trips = nlohmann::json::parse(
        b->evaluate("JSON.stringify(window.trips.slice().sort((x, y) => x - y))").value_or("\"[]\"").c_str(), nullptr,
        false);
    const auto sorted = nlohmann::json::parse(trips.is_string() ? trips.get<std::string>() : "[]");
    if (sorted.size() == kRounds) {
      p50 = sorted[kRounds / 2].get<double>();
      p99 = sorted[kRounds * 99 / 100].get<double>();
    }
  }
  b->answer_pings = false;
  state.counters["p50_ms"] = p50;
  state.counters["p99_ms"] = p99;
}
BENCHMARK(BM_PageMessageAnsweredByAScript)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ExecuteScriptAnswered(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  for (auto _ : state) benchmark::DoNotOptimize(b->evaluate("1+1"));
}
BENCHMARK(BM_ExecuteScriptAnswered)->Iterations(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BurstOfMessages(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  constexpr std::size_t kCount = 2000;
  for (auto _ : state) {
    const std::size_t before = b->messages;
    std::optional<std::string> posted;
    (void)b->view->ExecuteScript("{ const kib = 'm'.repeat(1024); for (let i = 0; i < " + std::to_string(kCount) +
                                     "; ++i) window.chrome.webview.postMessage(kib); }",
                                 [&](Hr, std::string json) { posted = std::move(json); });
    b->wait([&] { return b->messages - before >= kCount; });
  }
}
BENCHMARK(BM_BurstOfMessages)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
