// What a page makes its browser write, as much and as fast as it likes: its console, its messages to the host, the
// answers of its scripts. None of it may end the browser, and none may pile up on the UI loop or hold its timers back.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <string>
#include <thread>

#include "nomvel/platform/cdp/connection.hpp"
#include "real_browser.hpp"

namespace page_floods_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::platform;
using namespace nomvel::platform::webview2;
using nomvel::platform::x11_tests::RealBrowser;

// The most closures the loop held at once while it lived, read from a thread of its own.
class PeakPosts {
 public:
  explicit PeakPosts(PollLoop& loop)
      : watcher_([this, &loop] {
          while (!stop_.load()) {
            peak_.store(std::max(peak_.load(), loop.pending_posts()));
            std::this_thread::sleep_for(1ms);
          }
        }) {}
  ~PeakPosts() {
    stop_.store(true);
    watcher_.join();
  }
  std::size_t peak() const { return peak_.load(); }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<std::size_t> peak_{0};
  std::thread watcher_;
};

struct Flooded : ::testing::Test {
  std::unique_ptr<RealBrowser> browser;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;
  std::size_t messages = 0;
  std::optional<std::size_t> taken_when_timer_ran;  // by a timer that may outlive a failed case's body
  bool browser_exited = false;

  void SetUp() override {
    NOMVEL_REQUIRE_REAL_BROWSER();
    browser = std::make_unique<RealBrowser>("page-floods");
    ASSERT_TRUE(browser->ready());
    const auto exits = browser->environment().as_Environment5();
    ASSERT_TRUE(exits.has_value());
    ASSERT_TRUE((*exits)
                    ->add_BrowserProcessExited([this](Environment&, BrowserProcessExitedEventArgs&) {
                      browser_exited = true;
                      return S_OK;
                    })
                    .has_value());
    controller = browser->open_view();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
    ASSERT_TRUE(view->add_WebMessageReceived([this](WebView&, WebMessageReceivedEventArgs&) {
                      ++messages;
                      return S_OK;
                    })
                    .has_value());
    ASSERT_EQ(view->Navigate("data:text/html,<title>flood</title>"), S_OK);
    ASSERT_TRUE(browser->wait([&] { return browser->evaluate(*view, "document.title") == "\"flood\""; }));
  }
  void TearDown() override {
    if (controller) controller->Close();
    view.reset();
    controller.reset();
    browser.reset();
  }
};

// Nothing reads a page's console: its messages cost the loop nothing, however many there are.
TEST_F(Flooded, AConsoleFloodNeverReachesTheLoop) {
  constexpr int kLines = 5'000;
  const std::uint64_t before = browser->loop().accepted_posts();
  EXPECT_EQ(browser->evaluate(*view, "for (let i = 0; i < " + std::to_string(kLines) +
                                         "; i++) console.log('line', i, {i}); 'logged'"),
            "\"logged\"");
  EXPECT_LT(browser->loop().accepted_posts() - before, static_cast<std::uint64_t>(kLines / 10));
  EXPECT_EQ(browser->evaluate(*view, "1+1"), "2");
}

// Messages as fast as the page can post them, to a host that takes each one slowly: the loop never holds more than the
// reader's bound of them, and a timer started in the thick of the flood runs at its time, long before the last message
// is taken. The host's slowness, not the messages' size, makes the flood: big messages only made the case slow.
TEST_F(Flooded, AMessageFloodHoldsNeitherTheLoopNorItsTimers) {
  constexpr std::size_t kMessages = 400;
  constexpr std::size_t kTimerAfter = 50;
  ASSERT_TRUE(view->add_WebMessageReceived([this](WebView&, WebMessageReceivedEventArgs&) {
                      if (messages == kTimerAfter) {
                        browser->loop().start_timer(200ms, [this] { taken_when_timer_ran = messages; });
                      }
                      std::this_thread::sleep_for(5ms);
                      return S_OK;
                    })
                  .has_value());
  std::size_t peak = 0;
  std::optional<std::string> sent;
  {
    const PeakPosts posts(browser->loop());
    ASSERT_EQ(view->ExecuteScript("const m = 'x'.repeat(16 * 1024); for (let i = 0; i < " +
                                      std::to_string(kMessages) + "; i++) window.chrome.webview.postMessage(m); 'sent'",
                                  [&](Hr hr, std::string json) { sent = hr.succeeded() ? json : "failed"; }),
              S_OK);
    ASSERT_TRUE(browser->wait([&] { return sent.has_value() && messages == kMessages; }, 300s));
    peak = posts.peak();
  }
  EXPECT_EQ(*sent, "\"sent\"");
  ASSERT_TRUE(browser->wait([&] { return taken_when_timer_ran.has_value(); }));
  EXPECT_LT(*taken_when_timer_ran, kMessages / 2);
  EXPECT_LE(peak, cdp::kMaxUndeliveredFrames);
}

struct PageCase {
  const char* name;
  const char* script;
  const char* answer;  // what ExecuteScript answers, "failed" for a failure
};

constexpr PageCase kPageData[] = {
    {"a console message of 70 MiB", "console.log('x'.repeat(70 * 1024 * 1024)); 'ok'", "\"ok\""},
    {"a message of 70 MiB", "window.chrome.webview.postMessage('x'.repeat(70 * 1024 * 1024)); 'ok'", "\"ok\""},
    {"an answer of 70 MiB", "'x'.repeat(70 * 1024 * 1024)", "failed"},
    {"a lone surrogate in the console", "console.log('a\\ud800b'); 'ok'", "\"ok\""},
    {"a lone surrogate in a message", "window.chrome.webview.postMessage('a\\ud800b'); 'ok'", "\"ok\""},
    {"a lone surrogate in an answer", "'a\\ud800b'", "failed"},
};

TEST_F(Flooded, NothingAPageWritesEndsItsBrowser) {
  for (const auto& c : kPageData) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(browser->evaluate(*view, c.script), c.answer);
    // The browser and the view go on.
    EXPECT_EQ(browser->evaluate(*view, "1+1"), "2");
    EXPECT_FALSE(browser_exited);
  }
}

}  // namespace page_floods_x11_test
