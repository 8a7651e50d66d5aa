// An agent task's page port over a Work agent context on Debian's browser, with the engine as the program builds it:
// the context is opened in its Work profile and lands on a loopback page, and a look the port takes on a runtime
// thread of its own reaches the page through the engine's UI thread and comes back as the controller's snapshot,
// naming the page's heading and its link.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/page_ports.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "program_engine.hpp"
#include "real_browser.hpp"

namespace work_agent_page_port_x11_test {

using namespace std::chrono_literals;
using namespace nomvel::engine;
namespace ac = nomvel::agent_controller;
using nomvel::desktop::WorkAgentContexts;
using nomvel::platform::x11_tests::RealBrowser;

// The run's timer on the runtime thread's own loop.
struct SteadyTimer final : ac::RunTimer {
  explicit SteadyTimer(asio::io_context& io) : io(io) {}
  asio::awaitable<void> sleep_for(std::chrono::milliseconds duration) override {
    asio::steady_timer timer(io, duration);
    co_await timer.async_wait(asio::use_awaitable);
  }
  asio::io_context& io;
};

void open_land_and_look(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-agent-look", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<WorkAgentContexts>(nomvel::platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  std::optional<std::optional<ViewKey>> built;
  ASSERT_TRUE(contexts->open([&](std::optional<ViewKey> key) { built = key; }));
  ASSERT_TRUE(browser.wait([&] { return built.has_value(); }, 60s)) << "the construction never answered";
  const std::optional<ViewKey> context = *built;
  ASSERT_TRUE(context.has_value()) << "the context was refused";
  std::optional<std::expected<std::string, std::uint8_t>> landed;
  ASSERT_TRUE(contexts->navigate(*context, server.url("/orders"), [&](auto at) { landed = at; }));
  ASSERT_TRUE(browser.wait([&] { return landed.has_value(); }, 60s));
  ASSERT_EQ(*landed, server.url("/orders"));

  // The look runs on a runtime thread of its own while this thread turns the engine's loop.
  nomvel::desktop::ContextPageLooks looks(*contexts);
  asio::io_context io;
  SteadyTimer timer(io);
  nomvel::desktop::WorkAgentPagePort port(looks, *context, timer);
  std::optional<ac::ObservationResult> result;
  std::atomic<bool> done{false};
  asio::co_spawn(io, port.observe_page_for_step(), [&](std::exception_ptr, ac::ObservationResult r) {
    result = std::move(r);
    done = true;
  });
  std::thread runtime([&] { io.run(); });
  const bool answered = browser.wait([&] { return done.load(); }, 30s);
  if (!answered) io.stop();
  runtime.join();
  ASSERT_TRUE(answered) << "the look never came back";
  ASSERT_TRUE(result && *result) << "the look failed: " << static_cast<int>(result->error().kind);

  ASSERT_EQ((*result)->snapshot.frames.size(), 1u);
  const ac::SnapshotFrame& frame = (*result)->snapshot.frames[0];
  EXPECT_EQ(frame.address, server.url("/orders"));
  const auto named = [&](ac::SnapshotRole role, std::string_view name) -> const ac::SnapshotNode* {
    for (const ac::SnapshotNode& node : frame.nodes)
      if (node.role == role && node.name == name) return &node;
    return nullptr;
  };
  EXPECT_NE(named(ac::SnapshotRole::heading, "Open orders"), nullptr) << "the page's heading";
  const ac::SnapshotNode* link = named(ac::SnapshotRole::link, "Next page");
  ASSERT_NE(link, nullptr) << "the page's link, named by its words";
  EXPECT_EQ(link->destination, server.url("/next"));
  EXPECT_TRUE(link->operations & (1u << ac::page_operation::kClick));

  std::optional<bool> erased;
  ASSERT_TRUE(contexts->retire(*context, [&](bool done_erasing) { erased = done_erasing; }));
  ASSERT_TRUE(browser.wait([&] { return erased.has_value(); }, 60s));
  EXPECT_TRUE(*erased);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  contexts.reset();
  (void)take_down_engine_host();
}

TEST(RealWorkAgentPagePort, ALookAtAWorkAgentContextsPageNamesItsHeadingAndItsLink) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/orders",
              "<!doctype html><title>orders</title><h1>Open orders</h1><p>Three orders are open.</p>"
              "<a href=\"/next\">Next page</a>");
  std::thread([&] { open_land_and_look(server); }).join();
}

}  // namespace work_agent_page_port_x11_test
