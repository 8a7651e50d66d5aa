// The host's terminal drain of its windows at its three drain points.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "nomvel/platform/win32/fake_display.hpp"

namespace nomvel::platform::host {
namespace terminal_drain_test {

namespace w32 = win32;
namespace wv = webview2;

// Runs the host's windows against a fake webview world and a fake display, and checks what a
// program exit does to them. SetUp obtains the environment, then builds the application and the
// host on it; each test opens its windows and hands run() the work that triggers the exit. run()
// records the exit events in run_events, in order, and returns the exit code with the captured
// stderr, which the tests compare with the windows left in the registry.
struct Drain : wv::fake::FakeWorldTest {
  w32::FakeDisplay display{world.loop()};
  w32::WindowSystem system{world.loop(), display};
  std::shared_ptr<wv::Environment> environment;
  std::unique_ptr<Application> app;
  std::unique_ptr<HostWindows> host;
  std::vector<std::string> run_events;  // "exit-requested 3", "exit-requested", "exit 3"
  bool prevent_uncoded = false;
  // Holds back only requests that carry a code, such as request_exit(5); closing the last window
  // raises one without a code.
  bool prevent_coded = false;

  void SetUp() override {
    (void)world.CreateCoreWebView2EnvironmentWithOptions(
        "", "/tmp/nomvel-terminal-drain", wv::EnvironmentOptions{},
        [this](wv::Hr, std::shared_ptr<wv::Environment> made) { environment = std::move(made); });
    // The environment arrives through the callback, so the loop has to run before the pointer is
    // checked.
    world.run_until_idle();
    ASSERT_NE(environment, nullptr);
    auto built = Builder().build(BuildContext{world.loop(), nullptr, std::make_shared<RecordingDialogService>(),
                                              "drain.nomvel.test", std::nullopt, {}, {}});
    ASSERT_TRUE(built) << built.error();
    app = std::move(std::get<std::unique_ptr<Application>>(*built));
    host = std::make_unique<HostWindows>(*app, system, *environment, HostOptions{});
  }
  void TearDown() override {
    // The host goes first, while the application, window system and environment it was built on
    // still exist.
    host.reset();
    world.run_until_idle();
    wv::fake::FakeWorldTest::TearDown();
  }

  std::shared_ptr<HostWindow> open(std::string label) {
    WindowConfig config;
    config.label = std::move(label);
    auto made = host->create(std::move(config));
    EXPECT_TRUE(made) << made.error();
    // Lets the work queued by the creation finish, so that a test can look at webview() straight
    // after open().
    world.run_until_idle();
    return made ? *made : nullptr;
  }

  // Runs the application with `first` as the loop's first work; answers the exit code and what went to stderr.
  std::pair<int, std::string> run(std::function<void()> first) {
    (void)world.loop().post(std::move(first));
    ::testing::internal::CaptureStderr();
    const int code = app->run([this](Application& running, const RunEvent& event) {
      if (event.kind == RunEventKind::Exit) {
        run_events.push_back("exit " + std::to_string(event.code));
        return;
      }
      run_events.push_back(event.has_code ? "exit-requested " + std::to_string(event.code) : "exit-requested");
      // Comes after the recording, so a request that is held back still shows in run_events.
      if ((event.has_code && prevent_coded) || (!event.has_code && prevent_uncoded)) running.prevent_exit();
    });
    return {code, ::testing::internal::GetCapturedStderr()};
  }
};

TEST_F(Drain, AnAcceptedExitDrainsEveryWindowWebViewFirstAndKeepsItsCode) {
  auto main = open("main");
  auto panel = open("panel");
  ASSERT_TRUE(main->webview() && panel->webview());
  // Copied before the run, so the window system can be asked about these handles once the windows
  // are gone.
  const w32::HWND handles[] = {main->handle(), panel->handle()};
  const auto [code, logged] = run([this] { app->request_exit(3); });
  EXPECT_EQ(code, 3);
  EXPECT_EQ(logged, "") << "a drained registry leaves the loop's end nothing to say";
  for (const w32::HWND handle : handles) EXPECT_FALSE(system.IsWindow(handle));
  EXPECT_TRUE(host->labels().empty());
  EXPECT_TRUE(main->closed() && panel->closed());
  // Each window the drain destroys leaves an empty registry behind it and so reaches the last-window point: the
  // drain is in progress there, and nothing changes.
  EXPECT_EQ(run_events,
            (std::vector<std::string>{"exit-requested 3", "exit-requested", "exit-requested", "exit 3"}));
  // A further drain, with the registry already empty, still answers Drained.
  EXPECT_EQ(host->drain_native_window_registry(), TerminalDrainResult::Drained);
}

// Code 5 is refused and leaves no trace in the result. Closing panel leaves one window and raises
// nothing; closing main empties the registry and raises the request without a code, which nobody
// prevents, so the program ends with 0.
TEST_F(Drain, ClosingTheLastWindowEndsTheProgramUnlessTheApplicationHoldsItBack) {
  auto main = open("main");
  auto panel = open("panel");
  prevent_coded = true;
  const auto [code, logged] = run([&] {
    app->request_exit(5);  // held back: the registry stays as it is
    EXPECT_EQ(host->labels().size(), 2u);
    panel->close();
    main->close();
  });
  EXPECT_EQ(code, 0);
  EXPECT_EQ(logged, "");
  EXPECT_EQ(run_events, (std::vector<std::string>{"exit-requested 5", "exit-requested", "exit 0"}));
}

TEST_F(Drain, EachDrainPointLogsAFailedDrainAndStillExits) {
  auto main = open("main");
  const auto [code, logged] = run([&] {
    {
      // Held only across request_exit, so the drain at that point is refused; the block ends
      // before main is closed.
      const HostWindows::RegistryUse in_use(*host);
      app->request_exit(4);
    }
    EXPECT_EQ(host->labels().size(), 1u) << "a drain refused while the registry was in use destroys nothing";
    main->close();
  });
  // The failed drains do not change the accepted code, nor does closing the last window
  // afterwards.
  EXPECT_EQ(code, 4);
  // One line for each drain point, in the order they are reached: the exit request, the last
  // window's close, the loop's end.
  EXPECT_EQ(logged, std::string(kDrainFailedOnExit) + "\n" + std::string(kDrainFailedAfterLastWindow) + "\n" +
                        std::string(kDrainFailedBeforeLoopEnd) + "\n");
}

}  // namespace terminal_drain_test
}  // namespace nomvel::platform::host
