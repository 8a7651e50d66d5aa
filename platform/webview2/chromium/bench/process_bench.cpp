// A view's process-side members on Debian's browser under a virtual X server started here: CapturePreview of a
// 1280×800 view (PNG and JPEG, p50 and p95 over 20), a suspension and the wake-up of the next script (TrySuspend
// until its completion, then a script until its answer), and the JS heap the layer reports for a view beside the
// memory (PSS) the view's page adds to the browser's process tree. Needs Xvfb and the browser; skips otherwise.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <vector>

#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/process_memory.hpp"
#include "nomvel/platform/virtual_display.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace process_bench {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace fs = std::filesystem;
namespace w32 = nomvel::platform::win32;

// A window procedure is a plain function with no place for a context, so it finds the window
// system through this pointer. It has to be set before the first window is created.
w32::WindowSystem* host_windows = nullptr;
w32::LRESULT host_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam) {
  return host_windows->DefWindowProcW(window, message, wparam, lparam);
}

// One browser with one 1280×800 view for the whole run.
struct ProcessBrowser {
  // Declared first and so destroyed last, after the members that were built on the loop.
  std::unique_ptr<PollLoop> loop;
  std::unique_ptr<w32::X11Display> display;
  std::unique_ptr<w32::WindowSystem> system;
  std::unique_ptr<Loader> loader;
  std::shared_ptr<Environment> environment;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  LoopbackServer server;
  // The root of the process tree whose memory the heap benchmark adds up.
  pid_t browser_pid = 0;
  fs::path root;

  // Callbacks from the browser arrive while the loop runs here, so code that waits for an answer
  // has to go through this and not sleep. It returns false if the limit passes first, 60 seconds
  // unless the caller gives another.
  bool wait(WaitCondition ready, std::chrono::seconds limit = 60s) {
    return loop->run_until(ready, loop->clock().now() + limit);
  }

  bool start() {
    // The X server has to be up before the display is opened below. A false result from start
    // makes the benchmarks skip.
    if (!start_virtual_display() || !fs::exists(cdp::kBrowserBinary) || !server.listening()) return false;
    loop = std::move(*PollLoop::create());
    auto opened = w32::X11Display::open(*loop);
    if (!opened) return false;
    display = std::move(*opened);
    system = std::make_unique<w32::WindowSystem>(*loop, *display);
    // Set before the windows are made, since creating a window can already send messages to
    // host_proc.
    host_windows = system.get();
    system->RegisterClassW(w32::WNDCLASSW{host_proc, u"NomvelProcessBench"});
    const w32::HWND top =
        system->CreateWindowExW(0, u"NomvelProcessBench", u"", w32::WS_VISIBLE, 0, 0, 1280, 800, w32::kNoWindow);
    // The child fills the whole 1280×800 client area of its parent and is the window handed to the
    // controller.
    const w32::HWND container = system->CreateWindowExW(
        0, u"NomvelProcessBench", u"", w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN, 0, 0, 1280, 800, top);
    chromium::LoaderOptions options;
    options.display = display.get();
    loader = chromium::make_loader(*loop, options);
    // The process id in the name keeps two runs on one machine from sharing a profile.
    root = fs::temp_directory_path() / ("nomvel-process-bench-" + std::to_string(::getpid()));
    std::optional<Hr> hr;
    // The answer comes through the callback, so hr stays empty until the loop has delivered it. A
    // call that never answers ends at the wait's limit.
    loader->CreateCoreWebView2EnvironmentWithOptions("", (root / "profile").string(), EnvironmentOptions{},
                                                     [&](Hr result, std::shared_ptr<Environment> created) {
                                                       hr = result;
                                                       environment = std::move(created);
                                                     });
    if (!wait([&] { return hr.has_value(); }) || *hr != S_OK) return false;
    // Takes the first entry of the process list as the browser.
    browser_pid = static_cast<pid_t>(environment->as_Environment8().value()->GetProcessInfos()->front().process_id);
    display->sync();
    // Emptied so that the next wait does not return at once on the environment's result.
    hr.reset();
    environment->CreateCoreWebView2Controller(container, [&](Hr result, std::shared_ptr<Controller> made) {
      hr = result;
      controller = std::move(made);
    });
    if (!wait([&] { return hr.has_value(); }) || *hr != S_OK) return false;
    view = *controller->get_CoreWebView2();
    // A page with some text and colour, as a tab preview would see.
    std::string page = "<title>bench</title><body style='background:linear-gradient(#036,#9cf)'>";
    for (int i = 0; i < 200; ++i) page += "<p>Paragraph " + std::to_string(i) + " of the captured page.</p>";
    server.page("/", page);
    return load(server.url("/"));
  }

  // The handler is added before Navigate, so a fast completion cannot be missed.
  bool load(const std::string& url) {
    std::optional<bool> done;
    const auto token = *view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
      done = *args.get_IsSuccess();
      return S_OK;
    });
    (void)view->Navigate(url);
    // When the wait times out, the && stops before *done, which would be empty then. A navigation
    // that completed but failed gives false as well.
    const bool loaded = wait([&] { return done.has_value(); }) && *done;
    (void)view->remove_NavigationCompleted(token);
    // The handler refers to the local variable done, so it is taken off before the function
    // returns.
    return loaded;
  }

  // Gives an empty result both when the method failed and when no answer came. The separate
  // answered flag lets a failure end the wait at once instead of running to the limit.
  std::optional<std::string> call(const std::string& method) {
    std::optional<std::string> answer;
    bool answered = false;
    view->CallDevToolsProtocolMethod(method, "{}", [&](Hr hr, std::string json) {
      answered = true;
      if (hr.succeeded()) answer = std::move(json);
    });
    wait([&] { return answered; });
    return answer;
  }

  // Releases in reverse order of creation: the view's objects and the loader go before the window
  // system and display they use. The checks matter because start can stop half-way, leaving no
  // controller or an empty root.
  ~ProcessBrowser() {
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

// The browser is started on the first call and shared by all the benchmarks here. A failed start
// is remembered as null, so later calls return at once without trying again.
ProcessBrowser* process_browser() {
  static const std::unique_ptr<ProcessBrowser> running = [] {
    auto made = std::make_unique<ProcessBrowser>();
    if (!made->start()) made.reset();
    return made;
  }();
  return running.get();
}

// Takes a copy, so sorting leaves the caller's order alone. For 20 values the 50th percentile is
// index 20 * 50 / 100 = 10, the eleventh smallest, and the 95th is index 19, the largest. The min
// keeps 100 percent from reading past the end.
double at_percentile(std::vector<double> values, int percent) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[std::min(values.size() - 1, values.size() * static_cast<std::size_t>(percent) / 100)];
}

// Counts the image's bytes and drops them, so the timing holds no cost for storing the picture.
class SinkStream final : public CaptureStream {
 public:
  Hr Write(const void*, std::uint32_t count, std::uint32_t* written) override {
    bytes += count;
    // Reports every byte as taken, so the writer does not see a short write. The pointer may be
    // null.
    if (written != nullptr) *written = count;
    return S_OK;
  }
  std::size_t bytes = 0;
};

// CapturePreview of the 1280×800 view until its completion. Argument: 0 PNG, 1 JPEG.
void BM_CapturePreview(benchmark::State& state) {
  ProcessBrowser* b = process_browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  const auto format = state.range(0) == 0 ? CapturePreviewImageFormat::PNG : CapturePreviewImageFormat::JPEG;
  std::vector<double> times;
  std::size_t bytes = 0;
  for (auto _ : state) {
    // A new stream for each pass, so its count is the size of one image and not a running total.
    auto stream = std::make_shared<SinkStream>();
    std::optional<Hr> hr;
    const auto start = std::chrono::steady_clock::now();
    // Checked from left to right: the call was refused, no answer came in time, or the capture
    // itself failed. hr is read only after the wait has shown that it is set.
    if (b->view->CapturePreview(format, stream, [&](Hr result) { hr = result; }).failed() ||
        !b->wait([&] { return hr.has_value(); }) || hr->failed()) {
      return state.SkipWithError("the capture failed");
    }
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    // The library expects seconds: 250 ms is passed on as 0.25.
    state.SetIterationTime(ms / 1000.0);
    times.push_back(ms);
    bytes = stream->bytes;
  }
  state.counters["p50_ms"] = at_percentile(times, 50);
  state.counters["p95_ms"] = at_percentile(times, 95);
  state.counters["image_kb"] = static_cast<double>(bytes) / 1024.0;
}
// With 20 passes the reported p95 is simply the slowest one.
BENCHMARK(BM_CapturePreview)->Arg(0)->Arg(1)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// A hidden view suspended (TrySuspend until its completion), then woken by a script (until its answer).
void BM_SuspendThenScript(benchmark::State& state) {
  ProcessBrowser* b = process_browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  // A WebView2 view has to be hidden before it can be suspended.
  b->controller->put_IsVisible(false);
  WebView_3& suspension = **b->view->as_WebView_3();
  std::vector<double> suspends, wakes;
  for (auto _ : state) {
    std::optional<bool> suspended;
    auto start = std::chrono::steady_clock::now();
    (void)suspension.TrySuspend([&](Hr, bool is_suspended) { suspended = is_suspended; });
    // A completion that reports false also counts as failure, because the wake-up time would mean
    // nothing for a view that never slept.
    if (!b->wait([&] { return suspended.has_value(); }) || !*suspended) {
      return state.SkipWithError("the view was not suspended");
    }
    auto now = std::chrono::steady_clock::now();
    suspends.push_back(std::chrono::duration<double, std::milli>(now - start).count());
    std::optional<std::string> answer;
    // The end of the suspension is the start of the wake-up, so no time falls between the two
    // measurements.
    start = now;
    (void)b->view->ExecuteScript("1", [&](Hr, std::string json) { answer = std::move(json); });
    // Once the script is answered the view is awake again, which gives the next pass a running
    // view to suspend.
    if (!b->wait([&] { return answer.has_value(); })) return state.SkipWithError("the script was not answered");
    now = std::chrono::steady_clock::now();
    wakes.push_back(std::chrono::duration<double, std::milli>(now - start).count());
    state.SetIterationTime((suspends.back() + wakes.back()) / 1000.0);
  }
  // The other benchmarks share this view and need it visible.
  b->controller->put_IsVisible(true);
  state.counters["suspend_p50_ms"] = at_percentile(suspends, 50);
  state.counters["wake_p50_ms"] = at_percentile(wakes, 50);
  state.counters["wake_p95_ms"] = at_percentile(wakes, 95);
}
BENCHMARK(BM_SuspendThenScript)->Iterations(20)->UseManualTime()->Unit(benchmark::kMillisecond);

// What the layer reports for a view's memory (its page's JS heap, Runtime.getHeapUsage) beside what the page adds to
// the browser's process tree (PSS), for a page that holds about `arg` MiB of script objects.
void BM_HeapAgainstPss(benchmark::State& state) {
  ProcessBrowser* b = process_browser();
  if (b == nullptr) return state.SkipWithError("no X server or browser");
  const auto mib = state.range(0);
  // For 64 this makes 64 * 1024 = 65536 arrays of 128 numbers each; for 0 the loop does not run
  // and the page serves as the baseline. Holding the arrays in window.kept keeps them from being
  // garbage collected.
  b->server.page("/heavy", "<title>heavy</title><script>window.kept = []; for (let i = 0; i < " +
                               std::to_string(mib * 1024) +
                               "; ++i) kept.push(new Array(128).fill(i));</script>");
  double heap_mb = 0, pss_mb = 0;
  // Turns bytes into MiB and gives 0 when the browser did not answer.
  const auto heap = [&] {
    const auto answer = b->call("Runtime.getHeapUsage");
    if (!answer) return 0.0;
    return nlohmann::json::parse(*answer).value("usedSize", 0.0) / (1024.0 * 1024.0);
  };
  for (auto _ : state) {
    // Goes back to the light page first, so that the difference below belongs to the heavy page
    // alone.
    if (!b->load(b->server.url("/"))) return state.SkipWithError("the page did not load");
    // The condition never holds, so this simply runs the loop for three seconds while memory use
    // settles.
    b->wait([] { return false; }, 3s);
    const double heap_before = heap();
    const auto before = process_tree_pss_kb(b->browser_pid);
    if (!b->load(b->server.url("/heavy"))) return state.SkipWithError("the page did not load");
    b->wait([] { return false; }, 3s);
    heap_mb = heap() - heap_before;
    // Converted to double before subtracting, so a tree that shrank gives a negative number.
    pss_mb = (static_cast<double>(process_tree_pss_kb(b->browser_pid)) - static_cast<double>(before)) / 1024.0;
  }
  state.counters["js_heap_mb"] = heap_mb;
  state.counters["pss_mb"] = pss_mb;
}
// One pass per size. The reported time includes both page loads and the two three-second pauses,
// so the counters are the result to read here.
BENCHMARK(BM_HeapAgainstPss)->Arg(0)->Arg(64)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace process_bench
