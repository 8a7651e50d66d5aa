// A view's script traffic on Debian's browser under a virtual X server started here: a page's message to the host
// answered by a script the host runs (the round trip the page sees, p50 and p99 over 1,000), one ExecuteScript
// answered, a burst of 2,000 messages of 1 KiB until the last arrives, and a page's floods of 3 seconds (its console,
// lines of 8 bytes and of 16 KiB, and messages of 256 KiB) with what they cost the UI loop: how late a 10 ms timer ran at worst, when a 200 ms timer
// started with the flood ran, and this process's memory before, at its peak and after. Needs Xvfb and the browser;
// skips otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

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

// This process's resident memory in MiB, from /proc.
double resident_mib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

// What a flood costs the loop and the process: a 10 ms timer re-armed for as long as the flood lasts (how late it ran
// at worst), a 200 ms timer started with it, and the peak of the process's resident memory, read every 10 ms.
struct FloodCost {
  Bench& bench;
  Clock::time_point start = std::chrono::steady_clock::now();
  Clock::time_point tick_due;
  std::chrono::steady_clock::duration worst_tick{};
  std::optional<Clock::time_point> timer_ran;
  LoopTimerId next_tick;
  double rss_before = resident_mib();
  std::atomic<double> rss_peak{rss_before};
  std::atomic<bool> sampling{true};
  std::thread sampler{[this] {
    while (sampling.load()) {
      rss_peak.store(std::max(rss_peak.load(), resident_mib()));
      std::this_thread::sleep_for(10ms);
    }
  }};

  explicit FloodCost(Bench& b) : bench(b) {
    bench.loop->start_timer(200ms, [this] { timer_ran = std::chrono::steady_clock::now(); });
    tick();
  }
  void tick() {
    tick_due = std::chrono::steady_clock::now() + 10ms;
    next_tick = bench.loop->start_timer(10ms, [this] {
      worst_tick = std::max(worst_tick, std::chrono::steady_clock::now() - tick_due);
      tick();
    });
  }
  void report(benchmark::State& state) {
    bench.wait([&] { return timer_ran.has_value(); }, 600s);
    bench.loop->cancel_timer(next_tick);
    sampling.store(false);
    sampler.join();
    const auto ms = [](auto d) { return std::chrono::duration<double, std::milli>(d).count(); };
    state.counters["worst_10ms_tick_late_ms"] = ms(worst_tick);
    state.counters["200ms_timer_ran_at_ms"] = timer_ran ? ms(*timer_ran - start) : -1;
    state.counters["rss_before_mib"] = rss_before;
    state.counters["rss_peak_mib"] = rss_peak.load();
    state.counters["rss_after_mib"] = resident_mib();
  }
};

void BM_ConsoleFlood(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  for (auto _ : state) {
    FloodCost cost(*b);
    std::optional<std::string> lines;
    (void)b->view->ExecuteScript("{ const line = 'x'.repeat(" + std::to_string(state.range(0)) +
                                     "); let i = 0; const end = performance.now() + 3000;"
                                     " while (performance.now() < end) console.log(line, i++); i }",
                                 [&](Hr, std::string json) { lines = std::move(json); });
    b->wait([&] { return lines.has_value(); }, 600s);
    state.counters["answered_after_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cost.start).count();
    state.counters["lines"] = std::stod(lines.value_or("0"));
    cost.report(state);
  }
}
// Lines of 8 bytes and of 16 KiB.
BENCHMARK(BM_ConsoleFlood)->Arg(8)->Arg(16 * 1024)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_MessageFlood(benchmark::State& state) {
  Bench* b = bench();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  for (auto _ : state) {
    const std::size_t before = b->messages;
    FloodCost cost(*b);
    std::optional<std::string> sent;
    (void)b->view->ExecuteScript(
        "{ const m = 'x'.repeat(256 * 1024); let i = 0; const end = performance.now() + 3000;"
        " while (performance.now() < end) { window.chrome.webview.postMessage(m); i++; } i }",
        [&](Hr, std::string json) { sent = std::move(json); });
    b->wait([&] { return sent.has_value() && b->messages - before >= std::stoul(*sent); }, 600s);
    state.counters["all_taken_after_ms"] =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - cost.start).count();
    state.counters["messages"] = std::stod(sent.value_or("0"));
    cost.report(state);
  }
}
BENCHMARK(BM_MessageFlood)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
