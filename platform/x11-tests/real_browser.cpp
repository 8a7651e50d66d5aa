#include "real_browser.hpp"

#include <unistd.h>

#include <memory>
#include <optional>

#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/cdp/browser_launch.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "x11_session.hpp"

namespace nomvel::platform::x11_tests {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

win32::WindowSystem* hosting = nullptr;
win32::LRESULT host_proc(win32::HWND window, win32::UINT message, win32::WPARAM wparam, win32::LPARAM lparam) {
  return hosting->DefWindowProcW(window, message, wparam, lparam);
}

int folders_made = 0;

}  // namespace

std::string RealBrowser::unavailable() {
  if (!x11_session::ready()) return "no X session";
  if (!fs::exists(cdp::kBrowserBinary)) return "no browser";
  return {};
}

RealBrowser::RealBrowser(std::string_view name, bool with_environment, bool disposable, bool first_page_in_private) {
  if (!unavailable().empty()) return;
  loop_ = std::move(*PollLoop::create());
  display_ = std::move(*win32::X11Display::open(*loop_));
  system_ = std::make_unique<win32::WindowSystem>(*loop_, *display_);
  hosting = system_.get();
  (void)system_->RegisterClassW(win32::WNDCLASSW{host_proc, u"NomvelBrowserHost"});
  host_ = system_->CreateWindowExW(0, u"NomvelBrowserHost", u"", win32::WS_VISIBLE, 0, 0, 800, 600, win32::kNoWindow);
  root_ = fs::temp_directory_path() /
          ("nomvel-" + std::string(name) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++folders_made));
  webview2::chromium::LoaderOptions options;
  options.display = display_.get();
  // A case's downloads propose a folder of its own, never the home folder of whoever runs the cases.
  options.downloads_folder = (root_ / "Downloads").string();
  options.first_page_in_private = first_page_in_private;
  if (disposable) {
    fs::create_directories(root_);
    options.disposable_root = root_.string();
  }
  loader_ = webview2::chromium::make_loader(*loop_, options);
  if (with_environment) start_environment();
}

void RealBrowser::start_environment() {
  std::optional<webview2::Hr> hr;
  (void)loader_->CreateCoreWebView2EnvironmentWithOptions(
      "", folder("profile"), webview2::EnvironmentOptions{},
      [&](webview2::Hr result, std::shared_ptr<webview2::Environment> created) {
        hr = result;
        environment_ = std::move(created);
      });
  if (!wait([&] { return hr.has_value(); }, 60s) || !hr->succeeded()) environment_.reset();
}

RealBrowser::~RealBrowser() {
  // A case stopped by a failed assertion before it took its engine host down leaves the host installed on this
  // thread, with the browsers of its views, whose connections post to this loop: they go while the loop serves them.
  static_cast<void>(nomvel::engine::take_down_engine_host());
  const std::weak_ptr<webview2::Environment> environment = environment_;
  environment_.reset();
  // The loader ends the browsers whose start is still unanswered; closing the loop drops what its queue still holds
  // of the others, while the display their views use is still open.
  loader_.reset();
  if (loop_) loop_->close();
  if (!environment.expired()) {
    // A browser's connection posts what the browser says to this loop from threads of its own: freed, the loop would
    // take those posts in freed memory. Kept, the case's fault shows as this failure and a leak.
    ADD_FAILURE() << "the case still holds its browser's environment after its end";
    (void)loop_.release();
  }
  system_.reset();
  hosting = nullptr;
  display_.reset();
  if (!root_.empty()) {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }
}

bool RealBrowser::restart() {
  environment_.reset();
  start_environment();
  return ready();
}

RealBrowser& SuiteBrowser::get() {
  if (!browser_ || !browser_->ready()) {
    browser_.reset();
    browser_ = std::make_unique<RealBrowser>(name_);
  }
  return *browser_;
}

std::string RealBrowser::folder(std::string_view name) const { return (root_ / name).string(); }

bool RealBrowser::wait(WaitCondition ready, std::chrono::milliseconds limit) {
  return loop_->run_until(ready, loop_->clock().now() + limit);
}

win32::HWND RealBrowser::container() {
  const win32::HWND made = system_->CreateWindowExW(
      0, u"NomvelBrowserHost", u"", win32::WS_CHILD | win32::WS_VISIBLE | win32::WS_CLIPCHILDREN, 0, 0, 640, 400, host_);
  display_->sync();
  return made;
}

std::shared_ptr<webview2::Controller> RealBrowser::open_view() {
  const win32::HWND parent = container();
  std::optional<webview2::Hr> hr;
  std::shared_ptr<webview2::Controller> controller;
  if (environment_->CreateCoreWebView2Controller(
          parent, [&](webview2::Hr result, std::shared_ptr<webview2::Controller> created) {
            hr = result;
            controller = std::move(created);
          }) != webview2::S_OK) {
    return nullptr;
  }
  if (!wait([&] { return hr.has_value(); }, 30s) || !hr->succeeded()) return nullptr;
  return controller;
}

std::string RealBrowser::evaluate(webview2::WebView& view, const std::string& script, std::chrono::milliseconds limit) {
  // Shared with the callback: an answer may come after this call gave up (a page busy on a starved core), and must
  // not land in a frame that is gone.
  const auto answer = std::make_shared<std::optional<std::string>>();
  if (view.ExecuteScript(script, [answer](webview2::Hr hr, std::string json) {
        *answer = hr.succeeded() ? std::move(json) : "failed";
      }) != webview2::S_OK) {
    return "failed";
  }
  (void)wait([&] { return answer->has_value(); }, limit);
  return answer->value_or("timed out");
}

}  // namespace nomvel::platform::x11_tests
