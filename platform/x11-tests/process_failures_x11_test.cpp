// A view's processes on Debian's browser: the process list, a capture of the page, suspension of a hidden view, the
// memory target, a renderer that hangs and then is killed, the browser's extensions and the browser's own end.

#include <signal.h>
#include <png.h>

#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "nomvel/agentic/observation/semantic_screenshot.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/process.hpp"
#include "real_view.hpp"

namespace process_failures_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
namespace w32 = nomvel::platform::win32;
using real_view::RealView;

// The engine's bounded capture stream, in small: what fits below the ceiling, then a sticky refusal.
class BoundedStream final : public CaptureStream {
 public:
  explicit BoundedStream(std::size_t ceiling) : ceiling_(ceiling) {}
  Hr Write(const void* data, std::uint32_t count, std::uint32_t* written) override {
    if (written != nullptr) *written = 0;
    if (full_ || bytes.size() + count > ceiling_) {
      full_ = true;
      return STG_E_MEDIUMFULL;
    }
    bytes.append(static_cast<const char*>(data), count);
    if (written != nullptr) *written = count;
    return S_OK;
  }
  std::string bytes;

 private:
  std::size_t ceiling_;
  bool full_ = false;
};

std::uint32_t big_endian(std::string_view bytes, std::size_t at) {
  return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
         static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
}

// A PNG: its size, its chunk names and its pixels (RGB, rows top to bottom).
struct Png {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::string> chunks;
  std::vector<unsigned char> rgb;
  std::array<int, 3> pixel(std::uint32_t x, std::uint32_t y) const {
    const std::size_t at = (static_cast<std::size_t>(y) * width + x) * 3;
    return {rgb[at], rgb[at + 1], rgb[at + 2]};
  }
};

std::optional<Png> decode_png(std::string_view file) {
  if (file.substr(0, 8) != std::string_view("\x89PNG\r\n\x1a\n", 8)) return std::nullopt;
  Png png;
  for (std::size_t at = 8; at + 12 <= file.size(); at += 12 + big_endian(file, at)) {
    png.chunks.emplace_back(file.substr(at + 4, 4));
  }
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, file.data(), file.size()) == 0) return std::nullopt;
  image.format = PNG_FORMAT_RGB;
  png.rgb.resize(PNG_IMAGE_SIZE(image));
  if (png_image_finish_read(&image, nullptr, png.rgb.data(), 0, nullptr) == 0) return std::nullopt;
  png.width = image.width;
  png.height = image.height;
  return png;
}

// The CPU time a process has used so far, in nanoseconds.
std::uint64_t cpu_time(std::int32_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/schedstat");
  std::uint64_t nanoseconds = 0;
  in >> nanoseconds;
  return nanoseconds;
}

// A page that counts the ticks of a worker (workers run on while the page is hidden, unlike its own timers) and
// notes when each arrived.
constexpr std::string_view kTicksPage = R"page(<html><head><title>Ticks</title></head><body style="background:#0a78c8">
<script>
window.arrivals = [];
const worker = new Worker(URL.createObjectURL(new Blob(["setInterval(() => postMessage(0), 20)"])));
worker.onmessage = () => arrivals.push(performance.now());
</script></body></html>)page";

struct Collected {
  std::vector<ProcessFailedKind> kinds;
  std::vector<Clock::time_point> at;  // when each was raised
};

// The test extension: it marks every page of the first site as its content script ran there.
void write_extension(const std::filesystem::path& folder) {
  std::filesystem::create_directories(folder);
  std::ofstream(folder / "manifest.json")
      << R"({"manifest_version": 3, "name": "Nomvel Test Marker", "version": "1.0",
             "content_scripts": [{"matches": ["http://127.0.0.1/*"], "js": ["mark.js"], "run_at": "document_start"}]})";
  std::ofstream(folder / "mark.js") << "document.documentElement.dataset.marked = 'yes';";
}

struct RealProcessView : RealView {
  void SetUp() override {
    extensions_enabled = true;
    RealView::SetUp();
  }
};

TEST_F(RealProcessView, ProcessesCaptureSuspensionExtensionsAHungAndKilledRendererAndTheBrowsersEnd) {
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/ticks", std::string(kTicksPage));
  server.page("/spin", "<html><head><title>Spin</title></head><body>spin</body></html>");

  const w32::HWND top = host(0, 0, 1000, 500);
  const w32::HWND first_container = container(top, 0, 0, 600, 400);
  const w32::HWND second_container = container(top, 620, 0, 300, 200);
  auto first = create_view(first_container);
  auto second = create_view(second_container);
  ASSERT_TRUE(first && second);
  auto a = *first->get_CoreWebView2();
  auto b = *second->get_CoreWebView2();
  std::map<WebView*, Collected> failures;
  for (WebView* view : {a.get(), b.get()}) {
    (void)view->add_ProcessFailed([this, &failures](WebView& sender, ProcessFailedEventArgs& args) {
      failures[&sender].kinds.push_back(*args.get_ProcessFailedKind());
      failures[&sender].at.push_back(loop->clock().now());
      return S_OK;
    });
  }
  const auto load = [&](WebView& view, const std::string& url) {
    std::optional<bool> done;
    const auto token = *view.add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs& args) {
      done = *args.get_IsSuccess();
      return S_OK;
    });
    EXPECT_EQ(view.Navigate(url), S_OK);
    EXPECT_TRUE(wait([&] { return done.has_value(); }, 30s)) << url;
    (void)view.remove_NavigationCompleted(token);
    return done.value_or(false);
  };
  // Each view's main frame has a number of its own, kept across its navigations.
  const std::uint32_t a_frame = *(*a->as_WebView_20())->get_FrameId();
  const std::uint32_t b_frame = *(*b->as_WebView_20())->get_FrameId();
  EXPECT_NE(a_frame, 0u);
  EXPECT_NE(b_frame, 0u);
  EXPECT_NE(a_frame, b_frame);
  // Two sites, so two renderers.
  ASSERT_TRUE(load(*a, server.url("/ticks")));
  ASSERT_TRUE(load(*b, server.url("localhost", "/spin")));
  EXPECT_EQ((*a->as_WebView_20())->get_FrameId(), a_frame);
  EXPECT_EQ((*b->as_WebView_20())->get_FrameId(), b_frame);

  // The process list: one browser, which is the views' browser; a GPU process; everything below the browser.
  const std::uint32_t browser = *a->get_BrowserProcessId();
  const auto infos = *(*environment->as_Environment8())->GetProcessInfos();
  ASSERT_GE(infos.size(), 2u);
  ASSERT_LE(infos.size(), 4'096u);
  EXPECT_EQ(std::ranges::count(infos, ProcessKind::BROWSER, &ProcessInfo::kind), 1);
  EXPECT_EQ(infos.front().kind, ProcessKind::BROWSER);
  EXPECT_EQ(static_cast<std::uint32_t>(infos.front().process_id), browser);
  EXPECT_EQ(std::ranges::count(infos, ProcessKind::GPU, &ProcessInfo::kind), 1);
  std::size_t renderers = 0;
  for (const ProcessInfo& info : infos) {
    renderers += info.kind == ProcessKind::RENDERER ? 1 : 0;
    std::uint32_t up = static_cast<std::uint32_t>(info.process_id);
    for (int depth = 0; up != browser && up > 1 && depth < 16; ++depth) up = read_process_stat(up)->parent;
    EXPECT_EQ(up, browser) << info.process_id;
  }
  ASSERT_GE(renderers, 2u);

  // Captures: a PNG of the view's size with the page's colour in its centre and no colour profile; a JPEG; a
  // stream too small for the image fails the capture with its own error.
  {
    auto png_stream = std::make_shared<BoundedStream>(16u << 20);
    auto jpeg_stream = std::make_shared<BoundedStream>(16u << 20);
    auto small_stream = std::make_shared<BoundedStream>(1'000);
    std::vector<std::optional<Hr>> results(3);
    ASSERT_EQ(a->CapturePreview(CapturePreviewImageFormat::PNG, png_stream, [&](Hr hr) { results[0] = hr; }), S_OK);
    ASSERT_EQ(a->CapturePreview(CapturePreviewImageFormat::JPEG, jpeg_stream, [&](Hr hr) { results[1] = hr; }), S_OK);
    ASSERT_EQ(a->CapturePreview(CapturePreviewImageFormat::PNG, small_stream, [&](Hr hr) { results[2] = hr; }), S_OK);
    ASSERT_TRUE(wait([&] { return std::ranges::all_of(results, [](auto& r) { return r.has_value(); }); }, 30s));
    EXPECT_EQ(results[0], S_OK);
    EXPECT_EQ(results[1], S_OK);
    EXPECT_EQ(results[2], STG_E_MEDIUMFULL);
    const auto png = decode_png(png_stream->bytes);
    ASSERT_TRUE(png);
    EXPECT_EQ(png->width, 600u);
    EXPECT_EQ(png->height, 400u);
    EXPECT_EQ(png->pixel(300, 200), (std::array<int, 3>{0x0a, 0x78, 0xc8}));
    for (const char* profile : {"iCCP", "sRGB", "gAMA", "cHRM"}) EXPECT_EQ(std::ranges::count(png->chunks, profile), 0);
    // The agent's screenshot admission takes the browser's PNG as it comes; a refusal names the chunks it carried.
    std::string chunk_list;
    for (const std::string& chunk : png->chunks) chunk_list += chunk + " ";
    const nomvel::agentic::ScreenshotPolicy policy{
        .max_pixels = 2'097'152, .max_png_bytes = 9'437'184, .max_width = 2048, .max_height = 2048};
    const auto admitted = nomvel::agentic::observation::admit_screenshot_png(
        std::vector<std::uint8_t>(png_stream->bytes.begin(), png_stream->bytes.end()), 600, 400, policy);
    ASSERT_TRUE(admitted) << "refused " << static_cast<int>(admitted.error()) << ", chunks: " << chunk_list;
    EXPECT_EQ(admitted->width, 600);
    EXPECT_EQ(admitted->height, 400);
    EXPECT_EQ(admitted->chunks, png->chunks.size()) << chunk_list;
    EXPECT_EQ(admitted->stripped_bytes + admitted->dropped_bytes, png_stream->bytes.size());
    ASSERT_GE(jpeg_stream->bytes.size(), 4u);
    EXPECT_EQ(jpeg_stream->bytes.substr(0, 3), std::string("\xff\xd8\xff", 3));
    EXPECT_EQ(jpeg_stream->bytes.substr(jpeg_stream->bytes.size() - 2), std::string("\xff\xd9", 2));
  }

  {
    ASSERT_EQ(first->put_IsVisible(false), S_OK);
    ASSERT_TRUE(reads(*a, "document.visibilityState", "\"hidden\""));
    // A hidden view has no current frame: refused at the call.
    EXPECT_EQ(a->CapturePreview(CapturePreviewImageFormat::PNG, std::make_shared<BoundedStream>(16u << 20),
                                [](Hr) { ADD_FAILURE() << "a refused capture completed"; }),
              HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    ASSERT_EQ(first->put_IsVisible(true), S_OK);
  }
  // Suspension: refused while visible; a hidden view is frozen (its worker's messages stop) until the next call.
  WebView_3& suspension = **a->as_WebView_3();
  const auto try_suspend = [&] {
    std::optional<std::pair<Hr, bool>> answer;
    EXPECT_EQ(suspension.TrySuspend([&](Hr hr, bool suspended) { answer.emplace(hr, suspended); }), S_OK);
    EXPECT_TRUE(wait([&] { return answer.has_value(); }));
    return answer.value_or(std::make_pair(E_FAIL, false));
  };
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, false));
  ASSERT_EQ(first->put_IsVisible(false), S_OK);
  ASSERT_TRUE(reads(*a, "document.visibilityState", "\"hidden\""));
  // Hidden but running, the page still hears its worker.
  const double hidden_from = std::stod(evaluate(*a, "performance.now()"));
  pause(600ms);
  const std::string heard = evaluate(*a, "arrivals.filter(t => t > " + std::to_string(hidden_from) + ").length");
  EXPECT_GE(std::stoi(heard), 10);
  const double frozen_from = std::stod(evaluate(*a, "performance.now()"));
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, true));
  EXPECT_EQ(suspension.get_IsSuspended(), true);
  pause(1'000ms);
  EXPECT_EQ(suspension.get_IsSuspended(), true);
  // The script wakes the page first and is answered; nothing arrived in the frozen second.
  const std::string during = evaluate(*a, "arrivals.filter(t => t > " + std::to_string(frozen_from + 150) +
                                              " && t < " + std::to_string(frozen_from + 900) + ").length");
  EXPECT_EQ(during, "0");
  EXPECT_EQ(suspension.get_IsSuspended(), false);
  const double woken_at = std::stod(evaluate(*a, "performance.now()"));
  pause(400ms);
  EXPECT_GE(std::stoi(evaluate(*a, "arrivals.filter(t => t > " + std::to_string(woken_at) + ").length")), 5);
  // A protocol call wakes it too, and is answered; showing the view wakes it as well.
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, true));
  EXPECT_EQ(call(*a, "Runtime.evaluate", R"({"expression":"6*7","returnByValue":true})"),
            R"({"result":{"type":"number","value":42,"description":"42"}})");
  EXPECT_EQ(suspension.get_IsSuspended(), false);
  EXPECT_EQ(try_suspend(), std::make_pair(S_OK, true));
  ASSERT_EQ(first->put_IsVisible(true), S_OK);
  EXPECT_EQ(suspension.get_IsSuspended(), false);
  EXPECT_TRUE(reads(*a, "document.visibilityState", "\"visible\""));

  // The memory target: recorded, and a low one collects the page's garbage at once (an object only a weak reference
  // holds is gone, where no collection would come soon on its own).
  {
    WebView_19& memory = **a->as_WebView_19();
    ASSERT_EQ(evaluate(*a, "window.held = new WeakRef({items: new Array(100000).fill(7)}), 0"), "0");
    pause(200ms);
    ASSERT_EQ(evaluate(*a, "held.deref() !== undefined"), "true");
    ASSERT_EQ(memory.put_MemoryUsageTargetLevel(MemoryUsageTargetLevel::LOW), S_OK);
    EXPECT_EQ(memory.get_MemoryUsageTargetLevel(), MemoryUsageTargetLevel::LOW);
    EXPECT_TRUE(reads(*a, "held.deref() === undefined", "true"));
    ASSERT_EQ(memory.put_MemoryUsageTargetLevel(MemoryUsageTargetLevel::NORMAL), S_OK);
    EXPECT_EQ(memory.get_MemoryUsageTargetLevel(), MemoryUsageTargetLevel::NORMAL);
  }

  // A renderer that stops answering: not reported while its view is hidden, and its hidden time does not count
  // towards the hang: once shown, the report waits for a whole kUnresponsiveAfter of unanswered probes (a view
  // probed while hidden would be reported that much sooner). Reported once; killed, it is reported exited for its
  // own view only, and a navigation brings the page back.
  ASSERT_EQ(second->put_IsVisible(false), S_OK);
  std::optional<Hr> spun;
  ASSERT_EQ(b->ExecuteScript("setTimeout(() => { for (;;) {} }, 0); 1", [&](Hr hr, std::string) { spun = hr; }),
            S_OK);
  ASSERT_TRUE(wait([&] { return spun.has_value(); }));
  pause(2s);
  EXPECT_TRUE(failures[b.get()].kinds.empty());
  // Shown, but in a window that is off the screen (the panel's hidden window): not on the screen either, so not
  // probed, and that time does not count towards the hang.
  system->ShowWindow(second_container, w32::SW_HIDE);
  display->sync();
  ASSERT_EQ(second->put_IsVisible(true), S_OK);
  pause(2s);
  EXPECT_TRUE(failures[b.get()].kinds.empty());
  const Clock::time_point shown_at = loop->clock().now();
  system->ShowWindow(second_container, w32::SW_SHOW);
  display->sync();
  ASSERT_TRUE(wait([&] { return !failures[b.get()].kinds.empty(); }, 10s));
  EXPECT_GE(failures[b.get()].at.front() - shown_at, kUnresponsiveAfter) << "the hidden time counted";
  // The spinning renderer is the one using the most CPU (at least a fifth of it, on a busy machine); meanwhile the
  // probes go on unanswered and the hang is told again only once another kUnresponsiveAfter has passed.
  std::map<std::int32_t, std::uint64_t> before;
  for (const ProcessInfo& info : *(*environment->as_Environment8())->GetProcessInfos()) {
    if (info.kind == ProcessKind::RENDERER) before[info.process_id] = cpu_time(info.process_id);
  }
  pause(2s);
  std::int32_t spinning = 0;
  std::uint64_t most = 0;
  for (const auto& [pid, at_start] : before) {
    if (const std::uint64_t used = cpu_time(pid) - at_start; used > most) {
      most = used;
      spinning = pid;
    }
  }
  ASSERT_GT(most, 400'000'000u);
  EXPECT_EQ(failures[b.get()].kinds, std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE});
  failures.clear();
  // The calls the spinning renderer owes when it dies, and those made before a new document commits, fail at once,
  // script and protocol call alike: none waits for the next renderer.
  std::vector<std::optional<Hr>> answers(4);
  const auto script = [&](std::size_t at) {
    EXPECT_EQ(b->ExecuteScript("2", [&answers, at](Hr hr, std::string) { answers[at] = hr; }), S_OK);
  };
  const auto protocol = [&](std::size_t at) {
    EXPECT_EQ(b->CallDevToolsProtocolMethod("Runtime.evaluate", R"({"expression":"2"})",
                                            [&answers, at](Hr hr, std::string) { answers[at] = hr; }),
              S_OK);
  };
  script(0);
  protocol(1);
  ASSERT_EQ(::kill(spinning, SIGKILL), 0);
  EXPECT_TRUE(wait([&] { return !failures[b.get()].kinds.empty(); }, 10s));
  EXPECT_TRUE(wait([&] { return answers[0] && answers[1]; }, 5s));
  script(2);
  protocol(3);
  EXPECT_TRUE(wait([&] { return std::ranges::all_of(answers, [](auto& answer) { return answer.has_value(); }); }, 5s));
  EXPECT_EQ(answers, (std::vector<std::optional<Hr>>(4, E_FAIL)));
  pause(500ms);
  EXPECT_EQ(failures[b.get()].kinds, std::vector<ProcessFailedKind>{ProcessFailedKind::RENDER_PROCESS_EXITED});
  EXPECT_TRUE(failures[a.get()].kinds.empty());
  ASSERT_TRUE(load(*b, server.url("localhost", "/spin")));
  EXPECT_EQ(evaluate(*b, "document.title"), "\"Spin\"");

  // Extensions: an unpacked folder loads within the engine's wait, its content script runs in a view's page; switched
  // off it no longer runs but stays listed, switched on it runs again, removed it is gone.
  {
    write_extension(root / "extension");
    Profile7& profile = **(*(*a->as_WebView_13())->get_Profile())->as_Profile7();
    std::optional<Hr> added_hr;
    std::shared_ptr<BrowserExtension> extension;
    ASSERT_EQ(profile.AddBrowserExtension((root / "extension").string(),
                                          [&](Hr hr, std::shared_ptr<BrowserExtension> added) {
                                            added_hr = hr;
                                            extension = std::move(added);
                                          }),
              S_OK);
    ASSERT_TRUE(wait([&] { return added_hr.has_value(); }, 5s));
    ASSERT_EQ(added_hr, S_OK);
    EXPECT_EQ(extension->get_Id()->size(), 32u);
    EXPECT_EQ(*extension->get_Name(), "Nomvel Test Marker");
    const auto listed = [&] {
      std::optional<std::string> states;
      EXPECT_EQ(profile.GetBrowserExtensions([&](Hr hr, std::vector<std::shared_ptr<BrowserExtension>> all) {
        std::string text = hr.succeeded() ? "" : "failed";
        for (auto& each : all) {
          if (*each->get_Id() == *extension->get_Id()) text += *each->get_IsEnabled() ? "on" : "off";
        }
        states = text;
      }),
                S_OK);
      EXPECT_TRUE(wait([&] { return states.has_value(); }));
      return states.value_or("timed out");
    };
    const auto marked = [&] {
      EXPECT_TRUE(load(*a, server.url("/spin")));
      return evaluate(*a, "document.documentElement.dataset.marked || 'no'");
    };
    const auto switched = [&](auto call) {
      std::optional<Hr> hr;
      EXPECT_EQ(call([&](Hr result) { hr = result; }), S_OK);
      EXPECT_TRUE(wait([&] { return hr.has_value(); }));
      return hr.value_or(E_FAIL);
    };
    EXPECT_EQ(listed(), "on");
    EXPECT_EQ(marked(), "\"yes\"");
    EXPECT_EQ(switched([&](auto done) { return extension->Enable(false, done); }), S_OK);
    EXPECT_EQ(marked(), "\"no\"");
    EXPECT_EQ(listed(), "off");
    EXPECT_EQ(switched([&](auto done) { return extension->Enable(true, done); }), S_OK);
    EXPECT_EQ(marked(), "\"yes\"");
    EXPECT_EQ(switched([&](auto done) { return extension->Remove(done); }), S_OK);
    EXPECT_EQ(marked(), "\"no\"");
    EXPECT_EQ(listed(), "");
  }

  // The browser's end: each view told once, the environment told FAILED, and a script still owed answered.
  failures.clear();
  std::optional<BrowserProcessExitKind> exit_kind;
  (void)(*environment->as_Environment5())
      ->add_BrowserProcessExited([&](Environment&, BrowserProcessExitedEventArgs& args) {
        exit_kind = *args.get_BrowserProcessExitKind();
        EXPECT_EQ(failures.size(), 2u);  // the views first
        return S_OK;
      });
  std::optional<Hr> owed;
  ASSERT_EQ(a->ExecuteScript("for (;;) {}", [&](Hr hr, std::string) { owed = hr; }), S_OK);
  pause(200ms);
  ASSERT_EQ(::kill(static_cast<pid_t>(browser), SIGKILL), 0);
  EXPECT_TRUE(wait([&] { return exit_kind.has_value(); }, 30s));
  EXPECT_EQ(exit_kind, BrowserProcessExitKind::FAILED);
  EXPECT_TRUE(owed.has_value() && owed->failed());
  for (WebView* view : {a.get(), b.get()}) {
    EXPECT_EQ(failures[view].kinds, std::vector<ProcessFailedKind>{ProcessFailedKind::BROWSER_PROCESS_EXITED});
  }
}

}  // namespace process_failures_x11_test
