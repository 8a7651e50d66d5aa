// A hidden Work view on the real browser: rendered behind an empty window shape while hidden, its frame captured
// there, then shown as an observation window over the browser window and parked again.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>

#include "guard_policy_table.hpp"
#include "nomvel/engine/capture_stream.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/registration_guards.hpp"
#include "nomvel/engine/view_navigation.hpp"
#include "nomvel/engine/work_rendering.hpp"
#include "nomvel/engine/work_view_timers.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/webview_parent.hpp"
#include "real_browser.hpp"

namespace work_rendering_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using x11_tests::RealBrowser;

// The width and height a PNG's header names, or none for bytes that are not a PNG.
std::optional<std::pair<std::uint32_t, std::uint32_t>> png_size(const std::string& bytes) {
  // A PNG opens with an 8-byte signature, then a 4-byte chunk length and the 4-byte IHDR tag, so
  // the width sits at offset 16 and the height at 20. Both need 24 bytes, and testing the size
  // first keeps the reads below in range.
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return std::nullopt;
  const auto word = [&](std::size_t at) {
    std::uint32_t value = 0;
    // PNG integers are big-endian: bytes 00 00 02 80 give 2 * 256 + 128 = 640. The cast to an
    // unsigned byte matters where char is signed, because 0x80 would otherwise widen to a negative
    // value and set the upper bits.
    for (std::size_t i = 0; i < 4; ++i) value = (value << 8) | static_cast<std::uint8_t>(bytes[at + i]);
    return value;
  };
  return std::make_pair(word(16), word(20));
}

// Takes one window and controller through two owners in turn: first a work rendering that is
// prepared, captured from and released, then an observation window that is shown and parked. The
// release has to come before the second half, which starts from the state it leaves behind.
TEST(RealWorkRendering, AClippedViewStillRendersAFrameAndItsObservationWindowIsPlacedAndParked) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/work", "<html><head><title>Work</title></head><body style='background:#0a78c8'>work</body></html>");
  RealBrowser browser("work-rendering");
  ASSERT_TRUE(browser.ready());
  // Declared after the browser, so it is destroyed first, while the window system it was given
  // still exists.
  nomvel::webview_host::HostWindowsScope scope(browser.windows());
  win32::WindowSystem& windows = browser.windows();
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(server.url("/work")), S_OK);
  // The script result comes back as JSON text, so a string carries its own quotes and the expected
  // value has to include them.
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.title") == "\"Work\""; }));
  const win32::HWND window = *controller->get_ParentWindow();
  const win32::HWND owner = windows.GetParent(window);
  // Hidden, as an agent view waits: it has no frame to capture.
  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  windows.ShowWindow(window, win32::SW_HIDE);
  browser.display().sync();
  // The page learns of the change asynchronously. Waiting here makes sure the rendering starts
  // from a view that really is hidden, not from one still finishing its visible state.
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.visibilityState") == "\"hidden\""; }));

  StagePresentationCounter stages;
  std::vector<bool> hook_calls;
  // The hook is registered on the owner, the parent of the view's window, and not on the view's
  // own window. It records each call in order, so the checks below can compare the whole sequence
  // and would notice a repeated or missing call.
  stages.set_hook(owner, [&](bool presented) {
    hook_calls.push_back(presented);
    return true;
  });
  auto made = create_work_rendering(windows, real_clock(), stages, window, controller, real_clock().now() + 60s);
  ASSERT_TRUE(made.rendering);
  ASSERT_EQ(prepare_work_rendering(*made.rendering), kRenderingReady);
  browser.display().sync();
  EXPECT_EQ(hook_calls, std::vector<bool>{true});
  // Mapped behind an empty shape: composed, yet nothing of it reaches the screen.
  EXPECT_TRUE(windows.IsWindowVisible(window));
  {
    // GetWindowRgn copies the shape into a region the caller supplies, so one is created first and
    // deleted afterwards. An empty shape can be held as no rectangles or as one rectangle of zero
    // area, and either is accepted.
    const auto region = windows.CreateRectRgn(0, 0, 0, 0);
    ASSERT_NE(windows.GetWindowRgn(window, region), win32::ERROR_REGION);
    const auto shape = windows.region_of(region);
    ASSERT_TRUE(shape);
    EXPECT_TRUE(*shape == win32::Region{} || *shape == win32::Region::rect({0, 0, 0, 0}));
    windows.DeleteObject(region);
  }
  // The page itself reads "hidden" here (its window's shape is empty), yet the controller is visible and composes:
  // the frame below is its own.
  auto buffer = std::make_shared<CaptureStreamBuffer>(kCaptureStreamCeiling);
  // Being optional separates "the handler has not run" from "the handler ran and reported a
  // failure". The S_OK returned by CapturePreview only says that the capture was started.
  std::optional<Hr> captured;
  ASSERT_EQ(view->CapturePreview(CapturePreviewImageFormat::PNG, std::make_shared<BoundedCaptureStream>(buffer),
                                 [&](Hr hr) { captured = hr; }),
            S_OK);
  ASSERT_TRUE(browser.wait([&] { return captured.has_value(); }, 30s));
  ASSERT_EQ(*captured, S_OK);
  const auto size = png_size(buffer->bytes.try_borrow()->data);
  ASSERT_TRUE(size);
  EXPECT_GT(size->first, 0u);
  EXPECT_GT(size->second, 0u);

  // Release undoes the preparation: the hook gets its one matching false, the window is unmapped,
  // and no clip property stays on it that could affect the observation window made next.
  ASSERT_EQ(release_work_rendering(*made.rendering), kRenderingReleased);
  browser.display().sync();
  EXPECT_EQ(hook_calls, (std::vector<bool>{true, false}));
  EXPECT_FALSE(windows.IsWindowVisible(window));
  EXPECT_EQ(windows.GetPropW(window, kObservationClipProperty), 0u);

  // The observation window over the browser window.
  nomvel::webview_host::HostedWebView hosted;
  hosted.container = window;
  hosted.controller = controller;
  *hosted.parent.try_borrow_mut() = owner;
  // The rectangle is given before scaling. The expected values below are computed with the dpi
  // stored in the placement, so the checks hold at whatever scale the display runs.
  auto placement =
      prepare_observation_window(windows, real_clock(), hosted, 100, 50, 400, 300, real_clock().now() + 60s);
  ASSERT_TRUE(placement);
  const std::int32_t width = device_pixels(400, placement->dpi);
  const std::int32_t height = device_pixels(300, placement->dpi);
  // The rendering left it disabled and its controller hidden: showing gives both back.
  ASSERT_FALSE(windows.IsWindowEnabled(window));
  ASSERT_TRUE(show_observation_window(*placement));
  browser.display().sync();
  EXPECT_TRUE(placement->shown);
  EXPECT_TRUE(observation_window_placed(*placement));
  EXPECT_TRUE(windows.IsWindowVisible(window));
  EXPECT_TRUE(windows.IsWindowEnabled(window));
  EXPECT_EQ(*controller->get_IsVisible(), true);
  // The bounds are relative to the view's own window, hence the 0, 0 origin. The 100, 50 offset
  // belongs to the window and is checked separately below.
  EXPECT_EQ(*controller->get_Bounds(), (win32::RECT{0, 0, width, height}));
  {
    // On the X server itself: mapped at its device-pixel rectangle inside the browser window.
    win32::RECT rect{};
    ASSERT_TRUE(windows.GetWindowRect(window, &rect));
    std::array<win32::POINT, 1> corner{win32::POINT{rect.left, rect.top}};
    // GetWindowRect answers in screen coordinates, so the corner is mapped into the owner's client
    // area first. With that area at 30, 40 on the screen, a corner at 130, 90 becomes 100, 50,
    // which makes the check independent of where the browser window stands.
    windows.MapWindowPoints(win32::kNoWindow, owner, std::span<win32::POINT>(corner));
    EXPECT_EQ(corner[0].x, device_pixels(100, placement->dpi));
    EXPECT_EQ(corner[0].y, device_pixels(50, placement->dpi));
    EXPECT_EQ(rect.width(), width);
    EXPECT_EQ(rect.height(), height);
  }
  EXPECT_FALSE(show_observation_window(*placement)) << "shown once";
  EXPECT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.visibilityState") == "\"visible\""; }));
  // The title is still that of the page loaded at the start, so hiding, rendering and showing kept
  // the document.
  EXPECT_EQ(browser.evaluate(*view, "document.title"), "\"Work\"");

  ASSERT_TRUE(park_observation_window(*placement));
  browser.display().sync();
  EXPECT_FALSE(windows.IsWindowVisible(window));
  EXPECT_FALSE(windows.IsWindowEnabled(window));
  EXPECT_FALSE(observation_window_placed(*placement));
  (void)controller->Close();
}

// Drives the frame step by hand, as a pump would, and follows one frame from the opening request
// to delivery, then checks that the counters it used return to zero.
TEST(RealWorkRendering, AHiddenClippedViewsOpeningFrameIsCapturedByItsFrameStepAfterItsFirstHundredMilliseconds) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/frame", "<html><head><title>Frame</title></head><body style='background:#c83'>frame</body></html>");
  RealBrowser browser("work-frame");
  ASSERT_TRUE(browser.ready());
  nomvel::webview_host::HostWindowsScope scope(browser.windows());
  NativeTimerBinding timers(browser.windows());
  win32::WindowSystem& windows = browser.windows();
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  std::shared_ptr<WebView> view = *controller->get_CoreWebView2();
  ASSERT_EQ(view->Navigate(server.url("/frame")), S_OK);
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "document.title") == "\"Frame\""; }));
  const win32::HWND window = *controller->get_ParentWindow();
  ASSERT_EQ(controller->put_IsVisible(false), S_OK);
  windows.ShowWindow(window, win32::SW_HIDE);
  browser.display().sync();

  StagePresentationCounter stages;
  auto made = create_work_rendering(windows, real_clock(), stages, window, controller, real_clock().now() + 60s);
  ASSERT_TRUE(made.rendering);
  ASSERT_EQ(prepare_work_rendering(*made.rendering), kRenderingReady);
  browser.display().sync();

  // The guard on the committed page the open step navigated to.
  AgentRequestGuard guard(std::make_shared<TablePolicy>(), real_clock());
  (void)guard.lock().with([](AgentRequestGuardState& s) {
    s.phase = GuardPhase::Committed;
    s.navigated = true;
    s.navigation_id = 5;
  });
  auto frames = std::make_shared<ViewFrameCapture>();
  ViewFrameInputs inputs;
  inputs.key = ViewKey{1, 2};
  inputs.rendering = made.rendering;
  inputs.web_view = view;
  inputs.guard = &guard;
  std::optional<ViewFrame> delivered;
  int wakes = 0;
  const ViewFrameStarter start =
      work_view_frame_starter([&](ViewFrame frame) { delivered = std::move(frame); }, [&] { ++wakes; });
  // Read just before the opening capture is started, so the difference checked later cannot come
  // out shorter than the real delay.
  const auto opened = real_clock().now();
  start_opening_frame_capture(*frames, *made.rendering, opened);
  // The pump's part: the step runs again at every wake until the frame is in.
  capture_work_view_frame(
      frames, inputs, start, [&] { ++wakes; }, real_clock());
  EXPECT_FALSE(frames->last_capture) << "not before its first 100 ms";
  int seen = 0;
  ASSERT_TRUE(browser.wait(
      [&] {
        // The count is remembered before the step runs, because the step may raise another wake
        // itself. With wakes at 1, seen becomes 1, and a wake inside the step makes it 2, so the
        // next poll runs again. Remembering it afterwards would lose that wake. Several wakes
        // between two polls cost one step.
        if (wakes != seen) {
          seen = wakes;
          capture_work_view_frame(
              frames, inputs, start, [&] { ++wakes; }, real_clock());
        }
        return delivered.has_value();
      },
      30s));
  ASSERT_TRUE(frames->last_capture);
  EXPECT_GE(*frames->last_capture - opened, 100ms);
  EXPECT_EQ(delivered->key, (ViewKey{1, 2}));
  EXPECT_EQ(delivered->serial, 1u);
  EXPECT_EQ(delivered->navigation.navigation_id, 5u);
  ASSERT_TRUE(delivered->frame) << "the clipped view composes a frame of its own";
  EXPECT_GT(delivered->frame->width, 0u);
  // Neither side may exceed 640, whatever size the view has.
  EXPECT_LE(delivered->frame->width, 640u);
  EXPECT_LE(delivered->frame->height, 640u);
  EXPECT_TRUE(png_size(delivered->frame->png));
  EXPECT_EQ(frames->in_flight->load(), 0);
  // The rendering and the frame capture must hold the same request flag, so that what a step
  // writes through one is seen through the other.
  EXPECT_EQ(made.rendering->capture_requested, frames->requested);
  // Nothing is due any more: the next step only copies the idle in-flight flag into the request.
  capture_work_view_frame(frames, inputs, start, {}, real_clock());
  EXPECT_EQ(frames->requested->load(), 0);

  ASSERT_EQ(release_work_rendering(*made.rendering), kRenderingReleased);
  browser.display().sync();
  EXPECT_FALSE(windows.IsWindowVisible(window));
  // The admission count is reached through a free function, not through this test's objects, so
  // the test waits for it to drain and leaves no capture counted.
  EXPECT_TRUE(browser.wait([] { return work_frame_admission().captures.load() == 0; }));
  (void)controller->Close();
}

// "Page.getNavigationHistory"'s answer, or none when the call failed.
std::optional<std::string> history_of(RealBrowser& browser, WebView& view) {
  // The handler's result code is kept beside the text, since the call can be accepted and still
  // fail later. A refused call, a wait that runs out and a failed answer all end as none.
  std::optional<std::pair<Hr, std::string>> answer;
  if (view.CallDevToolsProtocolMethod("Page.getNavigationHistory", "{}",
                                      [&](Hr hr, std::string json) { answer.emplace(hr, std::move(json)); }) != S_OK) {
    return std::nullopt;
  }
  if (!browser.wait([&] { return answer.has_value(); }) || answer->first != S_OK) return std::nullopt;
  return answer->second;
}

TEST(RealBlankHistoryTrim, TheBlankStartLeavesNoEntryAndTheResetCutsTheHistoryToTheCurrentPage) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  server.page("/first", "<html><head><title>First</title></head><body>first</body></html>");
  server.page("/second", "<html><head><title>Second</title></head><body>second</body></html>");
  RealBrowser browser("blank-trim");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  auto view = *controller->get_CoreWebView2();
  // Each page has its own title, so waiting for the new one cannot be satisfied by the page that
  // is being left.
  const auto open = [&](const std::string& url, const char* title) {
    return view->Navigate(url) == S_OK &&
           browser.wait([&] { return browser.evaluate(*view, "document.title") == std::string("\"") + title + "\""; });
  };
  // This browser replaces a fresh view's blank document with its first page: nothing is left to trim, and the
  // check sends nothing.
  ASSERT_EQ(view->Navigate("about:blank"), S_OK);
  ASSERT_TRUE(browser.wait([&] { return browser.evaluate(*view, "location.href") == "\"about:blank\""; }));
  ASSERT_TRUE(open(server.url("/first"), "First"));
  const auto fresh = history_of(browser, *view);
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(is_leading_blank_history(*fresh)) << *fresh;
  EXPECT_EQ(nlohmann::json::parse(*fresh).at("entries").size(), 1u);

  // A history the check reads as [blank, page] at 1 is reset on the browser, down to the current page alone.
  ASSERT_TRUE(open(server.url("/second"), "Second"));
  const auto two = history_of(browser, *view);
  ASSERT_TRUE(two);
  ASSERT_EQ(nlohmann::json::parse(*two).at("entries").size(), 2u) << *two;
  // The browser's real history is first and second, with no blank entry, so the text that triggers
  // the reset is built by hand. currentIndex counts from zero: 1 names the second entry, with the
  // blank one ahead of it.
  const std::string blank_first = nlohmann::json{{"currentIndex", 1},
                                                 {"entries",
                                                  {{{"id", 1}, {"url", "about:blank"}, {"title", ""}},
                                                   {{"id", 2}, {"url", server.url("/second")}, {"title", "Second"}}}}}
                                      .dump();
  reset_blank_history_entry(view, false, blank_first);
  std::optional<nlohmann::json> after;
  // The reset returns no result to check, so the history is read again until one entry is left. A
  // failed read counts as not yet, and the last good read is kept for the failure message.
  EXPECT_TRUE(browser.wait([&] {
    const auto read = history_of(browser, *view);
    if (!read) return false;
    after = nlohmann::json::parse(*read);
    return after->at("entries").size() == 1;
  })) << (after ? after->dump() : "no history");
  ASSERT_TRUE(after);
  // The count alone would also pass if the wrong entry had survived. The address and the title
  // show that the current page stayed and is still loaded.
  EXPECT_EQ(after->at("entries")[0].at("url"), server.url("/second"));
  EXPECT_EQ(browser.evaluate(*view, "document.title"), "\"Second\"");
  (void)controller->Close();
}

}  // namespace work_rendering_x11_test
