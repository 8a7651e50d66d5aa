#pragma once
// A fixture whose test speaks for the browser over real pipes: the layer's connection on one end, the test reading
// its commands frame by frame on the other, and a fake world's view to stand as the events' sender.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/cdp/frames.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace speaking_browser {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;

struct SpeakingBrowser : fake::FakeWorldTest {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  File browser_reads;
  File browser_writes;
  std::unique_ptr<cdp::Connection> connection;
  cdp::FrameSplitter splitter;
  std::deque<std::string> received;
  std::shared_ptr<Controller> controller;
  std::shared_ptr<WebView> view;  // only the events' sender

  void SetUp() override {
    int to[2];
    int from[2];
    ASSERT_EQ(::pipe2(to, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(from, O_CLOEXEC), 0);
    browser_reads = File(to[0]);
    browser_writes = File(from[1]);
    auto opened = cdp::Connection::open(*loop, File(to[1]), File(from[0]));
    ASSERT_TRUE(opened) << opened.error();
    connection = std::move(*opened);
    std::shared_ptr<Environment> environment;
    (void)world.CreateCoreWebView2EnvironmentWithOptions({}, "/profiles/default", {},
                                                         [&](Hr, std::shared_ptr<Environment> made) { environment = made; });
    world.run_until_idle();
    ASSERT_TRUE(environment);
    (void)environment->CreateCoreWebView2Controller(HWND{3}, [&](Hr, std::shared_ptr<Controller> made) {
      controller = std::move(made);
    });
    world.run_until_idle();
    ASSERT_TRUE(controller);
    view = *controller->get_CoreWebView2();
  }
  void TearDown() override {
    connection.reset();
    FakeWorldTest::TearDown();
  }
  // The next frame the browser receives; empty when the pipe ended.
  std::string next_frame() {
    while (received.empty()) {
      char buffer[4096];
      const ssize_t n = ::read(browser_reads.fd(), buffer, sizeof buffer);
      if (n <= 0) return {};
      std::vector<std::string> frames;
      EXPECT_TRUE(splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), frames));
      received.insert(received.end(), frames.begin(), frames.end());
    }
    std::string frame = std::move(received.front());
    received.pop_front();
    return frame;
  }
};

}  // namespace speaking_browser
