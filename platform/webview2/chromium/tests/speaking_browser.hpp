#pragma once
// A fixture whose test speaks for the browser over real pipes: the layer's connection on one end, the test reading
// its commands frame by frame on the other, and a fake world's view to stand as the events' sender.

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/cdp/frames.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"

namespace speaking_browser {

using namespace nomvel::platform;
using namespace nomvel::platform::webview2;

// A command the browser received.
struct Sent {
  std::uint64_t id = 0;
  std::string session;
  std::string method;
  nlohmann::json params;
};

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
      splitter.feed(std::string_view(buffer, static_cast<std::size_t>(n)), frames);
      received.insert(received.end(), frames.begin(), frames.end());
    }
    std::string frame = std::move(received.front());
    received.pop_front();
    return frame;
  }
  // Reads from the browser's end into `raw`, a buffer of the caller's own, until `frames` whole frames are in it:
  // nothing is allocated, so that the allocator spy sees only the layer's blocks.
  std::size_t read_frames(char* raw, std::size_t capacity, int frames) {
    std::size_t got = 0;
    int ends = 0;
    while (ends < frames && got < capacity) {
      const ssize_t n = ::read(browser_reads.fd(), raw + got, capacity - got);
      if (n <= 0) break;
      for (ssize_t i = 0; i < n; ++i) ends += raw[got + static_cast<std::size_t>(i)] == '\0' ? 1 : 0;
      got += static_cast<std::size_t>(n);
    }
    return got;
  }
  // The next command the browser receives (method and parameters), answered with `error` or an empty result.
  std::pair<std::string, nlohmann::json> next_command(const char* error = nullptr) {
    Sent command = sent_of(next_frame());
    nlohmann::json reply{{"id", command.id}, {"sessionId", command.session}};
    if (error != nullptr) {
      reply["error"] = nlohmann::json{{"code", -32601}, {"message", error}};
    } else {
      reply["result"] = nlohmann::json::object();
    }
    says(reply);
    return {std::move(command.method), std::move(command.params)};
  }
  // A received frame as the command it carries (the envelope's texts point into the frame, read before it goes).
  static Sent sent_of(const std::string& frame) {
    const cdp::Envelope command = cdp::read_envelope(frame).value_or(cdp::Envelope{});
    return Sent{command.id.value_or(0), std::string(command.session_id), std::string(command.method),
                nlohmann::json::parse(command.params.empty() ? "{}" : command.params)};
  }
  void says(const nlohmann::json& message) { ASSERT_TRUE(browser_writes.write_all(message.dump() + '\0')); }
  // The browser's answer to a command it received.
  void answers(const Sent& command, nlohmann::json result) {
    says(nlohmann::json{{"id", command.id}, {"sessionId", command.session}, {"result", std::move(result)}});
  }
  // Every command the browser receives up to a probe sent now (so nothing sent before it is missed).
  std::vector<Sent> sent_so_far() {
    connection->send("", "Probe.mark", "", [](cdp::Reply) {});
    return sent_until("Probe.mark", false);
  }
  // Lets the layer take everything the browser said so far, then the commands it sent meanwhile.
  std::vector<Sent> taken_and_sent() {
    bool settled = false;
    connection->send("", "Probe.settle", "", [&settled](cdp::Reply) { settled = true; });
    std::vector<Sent> out = sent_until("Probe.settle", true);
    EXPECT_TRUE(wait([&settled] { return settled; }));
    for (Sent& later : sent_so_far()) out.push_back(std::move(later));
    return out;
  }
  // The commands received before `probe`, which is answered when `answer` is set.
  std::vector<Sent> sent_until(std::string_view probe, bool answer) {
    std::vector<Sent> out;
    for (;;) {
      const std::string frame = next_frame();
      if (frame.empty()) return out;
      Sent sent = sent_of(frame);
      if (sent.method != probe) {
        out.push_back(std::move(sent));
        continue;
      }
      if (answer) answers(sent, nlohmann::json::object());
      return out;
    }
  }
  // An event of `session` ("S" by default; empty: the browser's own).
  void event(const char* method, nlohmann::json params, const char* session = "S") {
    nlohmann::json message{{"method", method}, {"params", std::move(params)}};
    if (*session != '\0') message["sessionId"] = session;
    says(message);
  }
  bool wait(WaitCondition ready) { return loop->run_until(ready, loop->clock().now() + std::chrono::seconds(10)); }
};

}  // namespace speaking_browser
