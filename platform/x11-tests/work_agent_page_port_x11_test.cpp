// An agent task's page port over a Work agent context on Debian's browser, with the engine as the program builds it:
// the context is opened in its Work profile and lands on a loopback page, and a look the port takes on a runtime
// thread of its own reaches the page through the engine's UI thread and comes back as the controller's snapshot,
// naming the page's heading and its link; a click the program's page steps make from such a look changes the page,
// and the task's screenshot of the page is a PNG of its view in the page's colour.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/fingerprints.hpp"
#include "nomvel/agent_runtime/agent_task.hpp"
#include "nomvel/agent_runtime/runtime.hpp"
#include "nomvel/desktop/work_agent_contexts.hpp"
#include "nomvel/desktop/work_agent_task/page_ports.hpp"
#include "nomvel/desktop/work_agent_task/step_loop_port.hpp"
#include "nomvel/desktop/work_agent_task/step_ports.hpp"
#include "nomvel/engine/host_shutdown.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/image/decoding.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/loopback_server.hpp"
#include "page_colour.hpp"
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

// Opens a context in its Work profile and lands it on `url`; none (with the failure recorded) when either failed.
std::optional<ViewKey> open_and_land(RealBrowser& browser, WorkAgentContexts& contexts, const std::string& url) {
  std::optional<std::optional<ViewKey>> built;
  EXPECT_TRUE(contexts.open([&](std::optional<ViewKey> key) { built = key; }));
  if (!browser.wait([&] { return built.has_value(); }, 60s) || !*built) {
    ADD_FAILURE() << "the context was never built";
    return std::nullopt;
  }
  std::optional<std::expected<std::string, std::uint8_t>> landed;
  EXPECT_TRUE(contexts.navigate(**built, url, [&](auto at) { landed = at; }));
  if (!browser.wait([&] { return landed.has_value(); }, 60s) || *landed != url) {
    ADD_FAILURE() << "the context never landed on " << url;
    return std::nullopt;
  }
  return *built;
}

// Runs a page step on a runtime thread of its own while this thread turns the engine's loop; none when it never
// answered.
template <class T>
std::optional<T> on_runtime_thread(RealBrowser& browser, asio::io_context& io, asio::awaitable<T> step) {
  std::optional<T> result;
  std::atomic<bool> done{false};
  asio::co_spawn(io, std::move(step), [&](std::exception_ptr, T r) {
    result = std::move(r);
    done = true;
  });
  std::thread runtime([&] { io.run(); });
  const bool answered = browser.wait([&] { return done.load(); }, 30s);
  if (!answered) io.stop();
  runtime.join();
  io.restart();
  return answered ? std::move(result) : std::nullopt;
}

void retire(RealBrowser& browser, std::shared_ptr<WorkAgentContexts>& contexts, const ViewKey& context) {
  std::optional<bool> erased;
  ASSERT_TRUE(contexts->retire(context, [&](bool done_erasing) { erased = done_erasing; }));
  ASSERT_TRUE(browser.wait([&] { return erased.has_value(); }, 60s));
  EXPECT_TRUE(*erased);
}

void open_land_and_look(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-agent-look", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<WorkAgentContexts>(nomvel::platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  const std::optional<ViewKey> context = open_and_land(browser, *contexts, server.url("/orders"));
  ASSERT_TRUE(context.has_value());

  // The look runs on a runtime thread of its own while this thread turns the engine's loop.
  nomvel::desktop::ContextPageLooks looks(*contexts);
  asio::io_context io;
  SteadyTimer timer(io);
  nomvel::desktop::WorkAgentPagePort port(looks, *context, timer);
  const auto result = on_runtime_thread(browser, io, port.observe_page_for_step());
  ASSERT_TRUE(result.has_value()) << "the look never came back";
  ASSERT_TRUE(*result) << "the look failed: " << static_cast<int>(result->error().kind);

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

  retire(browser, contexts, *context);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  contexts.reset();
  (void)take_down_engine_host();
}

const ac::SnapshotNode* node_named(const ac::PageObservation& look, ac::SnapshotRole role, std::string_view name) {
  for (const ac::SnapshotNode& node : look.snapshot.frames.at(0).nodes) {
    if (node.role == role && (node.name == name || node.second_text == name)) return &node;
  }
  return nullptr;
}

// The program's page steps click a button of the context's page: the click's command is made from the port's latest
// look, its input goes to the page through the engine's relay, and the next look shows the text the click wrote.
void look_click_and_look_again(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-agent-act", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<WorkAgentContexts>(nomvel::platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  const std::optional<ViewKey> context = open_and_land(browser, *contexts, server.url("/send"));
  ASSERT_TRUE(context.has_value());

  nomvel::desktop::ContextPageLooks looks(*contexts);
  asio::io_context io;
  SteadyTimer timer(io);
  nomvel::desktop::WorkAgentPagePort port(looks, *context, timer);
  namespace wat = nomvel::desktop::work_agent_task;
  wat::AgentContextPageSteps steps([](std::string, wat::AgentContextPageSteps::Landed) { return false; },
                                   wat::context_page_actions(*contexts, *context, port), timer);

  const auto before = on_runtime_thread(browser, io, port.observe_page_for_step());
  ASSERT_TRUE(before && *before) << "the first look failed";
  EXPECT_NE(node_named(**before, ac::SnapshotRole::paragraph, "Not sent yet."), nullptr);
  const ac::SnapshotNode* button = node_named(**before, ac::SnapshotRole::button, "Send");
  ASSERT_NE(button, nullptr) << "the page's button";

  ac::ProposedPageAction proposed;
  proposed.variant = 0;  // a click
  proposed.targets.push_back({button->id, true});
  steps.action_proposed(proposed);
  ac::LoopPreparedAction action;
  action.target_key = ac::node_fingerprint(*button);
  const auto target = nomvel::desktop::look_node_key(**before, button->id);
  ASSERT_TRUE(target);
  const auto dispatched = steps.dispatch_action(action, *target);
  ASSERT_TRUE(dispatched) << "the click was refused: " << static_cast<int>(dispatched.error().kind);
  const auto carried = on_runtime_thread(browser, io, steps.action_carried_out(*dispatched));
  ASSERT_TRUE(carried.has_value()) << "the click's verdict never came";
  ASSERT_TRUE(*carried) << "the click failed: " << static_cast<int>(carried->error().kind);

  const auto after = on_runtime_thread(browser, io, port.observe_page_for_step());
  ASSERT_TRUE(after && *after) << "the second look failed";
  EXPECT_NE(node_named(**after, ac::SnapshotRole::paragraph, "Sent by the click."), nullptr) << "the click's text";
  EXPECT_EQ(node_named(**after, ac::SnapshotRole::paragraph, "Not sent yet."), nullptr);

  retire(browser, contexts, *context);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  contexts.reset();
  (void)take_down_engine_host();
}

// The task's screenshot port takes one screenshot of the context's page: the capture's answer reaches the task's
// runtime mailbox as the run's screenshot event, and the port hands over the image, a PNG of the view's crop plan
// (its 1,280 × 800 within 320 × 240: 320 × 200) in the page's one colour.
void open_land_and_screenshot(nomvel::platform::LoopbackServer& server) {
  RealBrowser browser("work-agent-shot", false);
  ContentViewSupport support(browser.windows(), browser.loader());
  NativeTimerBinding timers(browser.windows());
  nomvel::platform::x11_tests::ProgramEngine engine(browser, support);
  ASSERT_FALSE(engine.build.install_failure) << *engine.build.install_failure;
  auto contexts = std::make_shared<WorkAgentContexts>(nomvel::platform::real_clock());
  ASSERT_TRUE(contexts->attach(engine.build.port));
  const std::optional<ViewKey> context = open_and_land(browser, *contexts, server.url("/blue"));
  ASSERT_TRUE(context.has_value());

  namespace wat = nomvel::desktop::work_agent_task;
  nomvel::desktop::ContextPageLooks looks(*contexts);
  asio::io_context io;
  SteadyTimer timer(io);
  nomvel::desktop::WorkAgentPagePort page(looks, *context, timer);
  auto runtime = std::make_shared<nomvel::agent_runtime::AgentContextHandle>(
      8, 8, nomvel::agent_runtime::AgentJobSettings{}, nomvel::platform::real_clock());
  wat::WorkScreenshotPort port(page, std::make_shared<wat::ContextPageShots>(*contexts), *context,
                               wat::request_sink_report(runtime));
  const auto request = port.build_screenshot_request(ac::ScreenshotLimits{}, 5'000, 1);
  ASSERT_TRUE(request);
  const auto wire = port.encode_screenshot_request(*request, false);
  ASSERT_TRUE(wire);
  ASSERT_EQ(port.send_screenshot_request(*wire), ac::kScreenshotSent);

  std::optional<nomvel::agent_runtime::ContextEvent> answer;
  ASSERT_TRUE(
      browser.wait([&] { return (answer = nomvel::agent_runtime::take_context_message(*runtime)).has_value(); }, 30s))
      << "the screenshot's answer never reached the task";
  const ac::AgentRuntimeEvent event = nomvel::agent_runtime::runtime_event_of(*answer);
  const auto* data = std::get_if<ac::RuntimeData<3>>(&event.body);
  ASSERT_NE(data, nullptr) << "the answer is not the run's screenshot event";
  const ac::ScreenshotReply reply = port.read_screenshot_reply(*data);
  ASSERT_TRUE(reply.has_image) << "no image: " << static_cast<int>(reply.failure.value_or(ac::ScreenshotFault{}));
  const auto record = port.convert_screenshot_result(*data);
  ASSERT_TRUE(record);

  const std::string png(record->image.begin(), record->image.end());
  const auto image = nomvel::image::decode_image_rgba(nomvel::image::ImageFormat::Png, png, {});
  ASSERT_TRUE(image) << "not a PNG";
  EXPECT_EQ(image->width, 320u);
  EXPECT_EQ(image->height, 200u);
  // Every pixel is the page's colour: the image shows the page, not an empty or unpainted view.
  EXPECT_EQ(nomvel::platform::x11_tests::pixels_off_colour(*image, 0x0a78c8), 0u);

  retire(browser, contexts, *context);
  EXPECT_TRUE(engine.failures.empty()) << engine.failures.front();
  contexts.reset();
  (void)take_down_engine_host();
}

TEST(RealWorkAgentPagePort, AScreenshotOfAWorkAgentContextsPageIsAPngOfItsViewInThePagesColour) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/blue", "<!doctype html><title>blue</title><body style=\"margin:0;background:#0a78c8\"></body>");
  std::thread([&] { open_land_and_screenshot(server); }).join();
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

TEST(RealWorkAgentPagePort, AClickThroughTheProgramsPageStepsChangesThePagesText) {
  NOMVEL_REQUIRE_REAL_BROWSER();
  nomvel::platform::LoopbackServer server;
  ASSERT_TRUE(server.listening());
  server.page("/send",
              "<!doctype html><title>send</title><h1>Message</h1><p id=\"state\">Not sent yet.</p>"
              "<button style=\"position:fixed;left:0;top:0;width:100%;height:100%\" "
              "onclick=\"document.getElementById('state').textContent='Sent by the click.'\">Send</button>");
  std::thread([&] { look_click_and_look_again(server); }).join();
}

}  // namespace work_agent_page_port_x11_test
