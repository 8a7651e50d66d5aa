// The web-view host's posted closures on the X server: posts from eight threads while the container is destroyed.

#include <gtest/gtest.h>

#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "posted_race.hpp"
#include "x11_session.hpp"

namespace webview_host_x11_test {

TEST(WebViewHostX11, EightThreadsPostWhileTheContainerIsDestroyed) {
  if (!nomvel::platform::x11_session::ready()) GTEST_SKIP() << "no X session";
  auto loop = std::move(*nomvel::platform::PollLoop::create());
  auto display = std::move(*nomvel::platform::win32::X11Display::open(*loop));
  nomvel::platform::win32::WindowSystem windows(*loop, *display);
  posted_race::eight_threads_post_while_the_container_is_destroyed(*loop, windows);
}

}  // namespace webview_host_x11_test
