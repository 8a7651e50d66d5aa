// The real-browser cases' own harness.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "real_browser.hpp"

namespace real_browser_x11_test {

using namespace std::chrono_literals;
using nomvel::platform::x11_tests::RealBrowser;

// A script's answer that comes after evaluate gave up on it is dropped: the case has moved on (its frame is gone), and
// the next evaluate reads its own answer.
TEST(RealBrowserHarness, AnAnswerAfterEvaluateGaveUpIsDroppedAndTheNextReadsItsOwn) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  RealBrowser browser("late-answer");
  ASSERT_TRUE(browser.ready());
  auto controller = browser.open_view();
  ASSERT_TRUE(controller);
  const auto view = *controller->get_CoreWebView2();
  EXPECT_EQ(browser.evaluate(*view, "const began = Date.now(); while (Date.now() - began < 1500) {} 1", 200ms),
            "timed out");
  EXPECT_EQ(browser.evaluate(*view, "2"), "2");
  (void)controller->Close();
}

}  // namespace real_browser_x11_test
