#pragma once
// One browser of the real-browser cases: the loop, the X display, a host window with a container child, the loader
// and an environment on a user-data folder of the case's own (removed afterwards), and views opened in the container.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::x11_tests {

class RealBrowser {
 public:
  // Starts the browser (unless `with_environment` is false: the caller creates environments through loader());
  // `ready()` tells whether it answered. `name` names the folder. With `disposable`, every folder of the case is a
  // disposable user-data folder. With `first_page_in_private`, the browser opens its first page in private mode, as the
  // program's own windows' browsers do.
  explicit RealBrowser(std::string_view name, bool with_environment = true, bool disposable = false,
                       bool first_page_in_private = false);
  ~RealBrowser();
  RealBrowser(const RealBrowser&) = delete;
  RealBrowser& operator=(const RealBrowser&) = delete;

  // Why the cases cannot run here (no X session, no browser), or empty.
  static std::string unavailable();

  bool ready() const { return environment_ != nullptr; }
  // Ends the browser (every view must be closed and dropped first) and starts another on the same folder.
  bool restart();
  webview2::Loader& loader() { return *loader_; }
  PollLoop& loop() { return *loop_; }
  win32::X11Display& display() { return *display_; }
  win32::WindowSystem& windows() { return *system_; }
  webview2::Environment& environment() { return *environment_; }
  const std::shared_ptr<webview2::Environment>& shared_environment() const { return environment_; }
  // A folder under the case's own root.
  std::string folder(std::string_view name) const;
  // Pumps the loop until `ready` holds or `limit` passes.
  bool wait(WaitCondition ready, std::chrono::milliseconds limit = std::chrono::seconds(20));
  // A container window of its own, shown inside the host window.
  win32::HWND container();
  // A view in a container of its own; null when its creation failed.
  std::shared_ptr<webview2::Controller> open_view();
  // ExecuteScript's JSON answer, "failed" for a failure, "timed out" when none came within `limit` (an answer that
  // comes later is dropped).
  std::string evaluate(webview2::WebView& view, const std::string& script,
                       std::chrono::milliseconds limit = std::chrono::seconds(20));

 private:
  std::unique_ptr<PollLoop> loop_;
  std::unique_ptr<win32::X11Display> display_;
  std::unique_ptr<win32::WindowSystem> system_;
  std::unique_ptr<webview2::Loader> loader_;
  std::shared_ptr<webview2::Environment> environment_;
  void start_environment();

  std::filesystem::path root_;
  win32::HWND host_ = win32::kNoWindow;
};

// One browser for the cases of a suite that each need only views of their own: a browser start is most of such a
// case's time. The first case starts it; a case that fails leaves it to be started afresh for the next, so that what
// broke in one case does not spill into another; the suite's end stops it.
class SuiteBrowser {
 public:
  explicit SuiteBrowser(std::string name) : name_(std::move(name)) {}
  // The running browser, started when there is none (`ready()` tells whether it answered).
  RealBrowser& get();
  // After each case.
  void after_case(bool failed) {
    if (failed) browser_.reset();
  }
  // At the suite's end, before the X session stops.
  void end() { browser_.reset(); }

 private:
  std::string name_;
  std::unique_ptr<RealBrowser> browser_;
};

}  // namespace nomvel::platform::x11_tests

// The first step of a case that needs the real browser: skipped where it cannot run (no X session, no browser), and
// failed under CI, where it must.
#define NOMVEL_REQUIRE_REAL_BROWSER()                                                                     \
  do {                                                                                                    \
    if (const std::string why = ::nomvel::platform::x11_tests::RealBrowser::unavailable(); !why.empty()) { \
      if (std::getenv("CI") != nullptr) FAIL() << why;                                                    \
      GTEST_SKIP() << why;                                                                                \
    }                                                                                                     \
  } while (false)
