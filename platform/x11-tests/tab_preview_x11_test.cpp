// A tab preview of a page loaded in the real browser: captured as JPEG through the engine's bounded stream and
// turned into the preview on the "tab-preview" thread.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>

#include "nomvel/base/thread.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "real_browser.hpp"

namespace tab_preview_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform::webview2;
using nomvel::platform::LoopbackServer;
using nomvel::platform::x11_tests::RealBrowser;
namespace engine = nomvel::engine;
namespace image = nomvel::image;

// The browser is a static member, so the cases of the suite share it; each case reports whether it
// failed, and the browser is ended once after the last one.
struct TabPreviewX11 : ::testing::Test {
  static inline nomvel::platform::x11_tests::SuiteBrowser suite{"tab-preview"};
  void TearDown() override { suite.after_case(HasFailure()); }
  static void TearDownTestSuite() { suite.end(); }
};

// The capture's own completion; the encoder thread it starts is kept so that the test can join it.
struct PreviewCompletion {
  // Empty until the encoder thread has started, and still empty if starting it failed, which the
  // test checks before joining.
  std::optional<nomvel::base::Thread> encoder;

  // The returned callback holds a pointer to this object, so the object must stay in place until
  // the capture has completed.
  engine::TabPreviewCompletion completion() {
    return [this](Hr hr, engine::TabPreviewCapture capture) {
      engine::tab_preview_captured(
          hr, std::move(capture),
          [this](engine::PreviewImageJob job) -> std::expected<nomvel::base::Thread, nomvel::base::ThreadStartError> {
            // A start error goes back to the engine unchanged. On success the running thread is
            // moved into the member and the engine gets an empty Thread in its place, so joining
            // is left to the test.
            auto started = engine::start_tab_preview_encoder(std::move(job));
            if (!started) return started;
            encoder.emplace(std::move(*started));
            return nomvel::base::Thread();
          });
    };
  }
};

TEST_F(TabPreviewX11, APreviewOfALoadedPageArrivesAsAJpegWithin480By480) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/preview", "<title>Preview</title><body style='background:#2a6'><h1>Preview me</h1></body>");
  RealBrowser& browser = suite.get();
  ASSERT_TRUE(browser.ready());
  const auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  const auto view = *controller->get_CoreWebView2();
  bool loaded = false;
  ASSERT_TRUE(view->add_NavigationCompleted([&](WebView&, NavigationCompletedEventArgs&) {
                    loaded = true;
                    return S_OK;
                  })
                  .has_value());
  ASSERT_EQ(controller->put_IsVisible(true), S_OK);
  const std::string url = server.url("/preview");
  ASSERT_EQ(view->Navigate(url), S_OK);
  // Navigate only starts the load; without this wait the capture could run before the page is
  // there.
  ASSERT_TRUE(browser.wait([&] { return loaded; }, 30s));

  // The view in the host's table, its cell on the committed page as the navigation observer leaves it.
  engine::EngineHost host{engine::PreparedHostInputs{}};
  const engine::SharedViewCell cell = engine::new_view_cell();
  const auto epoch = engine::take_navigation_epoch();
  ASSERT_TRUE(epoch);
  // The document carries the same epoch as the cell's latest and the same URL as the request put
  // in the slot below, so cell and request describe one page.
  cell->locked([&](engine::ViewCellState& state) {
    state.latest_epoch = *epoch;
    state.document = engine::ViewDocument{};
    state.document->url = url;
    state.document->epoch = *epoch;
    state.document->phase = engine::DocumentPhase::Committed;
  });
  constexpr engine::ViewKey kView{5, 6};
  host.views().emplace(kView, engine::HostViewEntry{cell, controller, view});

  std::mutex mutex;
  // The outer optional says whether an answer came, the inner one whether it holds a preview; an
  // answer without a preview therefore ends the wait and fails at the later check instead of
  // timing out.
  std::optional<std::optional<engine::TabPreview>> answer;
  std::atomic<bool> answered = false;
  engine::TabPreviewSlot slot;
  (void)slot.put({kView, url, [&](std::optional<engine::TabPreview> preview) {
                    // The answer is stored before the flag is set, so a waiter that sees the flag,
                    // which it polls without the mutex, finds the answer filled in.
                    std::lock_guard lock(mutex);
                    answer.emplace(std::move(preview));
                    answered = true;
                  }});
  PreviewCompletion completion;
  engine::capture_tab_preview(host, slot, completion.completion());
  ASSERT_TRUE(browser.wait([&] { return answered.load(); }, 20s));
  ASSERT_TRUE(completion.encoder);
  // Joined with no time limit, so the encoder is finished before the locals its callback uses go
  // away.
  ASSERT_TRUE(completion.encoder->join_until(nomvel::platform::Clock::time_point::max()));

  std::lock_guard lock(mutex);
  ASSERT_TRUE(answer && *answer) << "the page gave a preview";
  const engine::TabPreview& preview = **answer;
  EXPECT_EQ(image::sniff_image(preview.jpeg), image::Sniffed::Jpeg);
  EXPECT_LE(preview.jpeg.size(), engine::kTabPreviewMaxBytes);
  // The longer side must be exactly 480: 480 by 360 passes, while 400 by 300 fails although it
  // fits the box.
  EXPECT_EQ(std::max(preview.width, preview.height), 480u);
  EXPECT_LE(std::min(preview.width, preview.height), 480u);
  const auto decoded = image::decode_image_rgba(image::ImageFormat::Jpeg, preview.jpeg, {});
  ASSERT_TRUE(decoded);
  // The reported size is compared with the one decoded from the JPEG itself, so the two cannot
  // drift apart.
  EXPECT_EQ(decoded->width, preview.width);
  EXPECT_EQ(decoded->height, preview.height);
  // The page's green background reached the preview: the middle pixel is green-dominant.
  const std::size_t middle = (std::size_t{decoded->height} / 2 * decoded->width + decoded->width / 2) * 4;
  // Each pixel is four bytes in RGBA order, so the offsets 0, 1 and 2 are red, green and blue. At
  // 480 by 360 the index is (180 * 480 + 240) * 4 = 346560. The colour #2a6 is red 34, green 170,
  // blue 102; only the order is compared, because JPEG does not keep exact values.
  EXPECT_GT(decoded->pixels[middle + 1], decoded->pixels[middle]);
  EXPECT_GT(decoded->pixels[middle + 1], decoded->pixels[middle + 2]);
  (void)controller->Close();
}

}  // namespace tab_preview_x11_test
