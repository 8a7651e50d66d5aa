// Closures posted to container windows: the bound of 1,024, forged and stale execute messages, the drop at a
// container's end, and posts from eight threads while the container is destroyed on a real loop.

#include <atomic>
#include <latch>
#include <memory>
#include <thread>

#include "host_fixture.hpp"
#include "nomvel/platform/poll_loop.hpp"

namespace posted_closures_test {

using namespace host_fixture;
using namespace std::chrono_literals;

// Counts a callable that went without running.
struct DropCounter {
  explicit DropCounter(std::atomic<int>* counter) : dropped(counter) {}
  DropCounter(const DropCounter&) = delete;
  DropCounter& operator=(const DropCounter&) = delete;
  std::atomic<int>* dropped;
  bool ran = false;
  ~DropCounter() {
    if (!ran) dropped->fetch_add(1);
  }
};

PostedCallable counted(std::atomic<int>& ran, std::atomic<int>& dropped) {
  return [&ran, token = std::make_unique<DropCounter>(&dropped)] {
    token->ran = true;
    ran.fetch_add(1);
  };
}

struct Posted : HostTest {
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
};

TEST_F(Posted, TheTableRefusesTheCallableAfter1024AndTakesOneAgainOnceOneHasRun) {
  const View view = make_view();
  for (std::size_t n = 0; n < kPostedCallableLimit; ++n) {
    ASSERT_TRUE(post_closure_to_window(windows, view.container, counted(ran, dropped)));
  }
  EXPECT_FALSE(post_closure_to_window(windows, view.container, counted(ran, dropped)));
  EXPECT_EQ(dropped.load(), 1);
  EXPECT_EQ(posted_callables(), kPostedCallableLimit);
  world.run_until_idle();
  EXPECT_EQ(ran.load(), 1024);
  EXPECT_TRUE(post_closure_to_window(windows, view.container, counted(ran, dropped)));
  world.run_until_idle();
  EXPECT_EQ(ran.load(), 1025);
  EXPECT_EQ(posted_callables(), 0u);
}

// A subclass above the container's that holds back the first execute message and keeps its parameter.
w32::WPARAM held_parameter = 0;
w32::LRESULT holding_proc(w32::HWND window, w32::UINT message, w32::WPARAM wparam, w32::LPARAM lparam, w32::UINT_PTR,
                          w32::DWORD_PTR) {
  if (message == execute_message(*host_windows()) && held_parameter == 0) {
    held_parameter = wparam;
    return 0;
  }
  return host_windows()->DefSubclassProc(window, message, wparam, lparam);
}

TEST_F(Posted, AnExecuteMessageRunsOnlyWhatWasPostedToThatWindow) {
  const View first = make_view();
  const View second = make_view();
  const w32::UINT execute = execute_message(windows);
  held_parameter = 0;
  ASSERT_NE(windows.SetWindowSubclass(first.container, holding_proc, 77, 0), w32::FALSE);
  ASSERT_TRUE(post_closure_to_window(windows, first.container, counted(ran, dropped)));
  world.run_until_idle();
  ASSERT_NE(held_parameter, 0u);
  EXPECT_EQ(ran.load(), 0);

  // Not produced by a post, or produced for another window: nothing runs.
  (void)windows.SendMessageW(first.container, execute, held_parameter + 8, 0);
  (void)windows.SendMessageW(second.container, execute, held_parameter, 0);
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(dropped.load(), 0);
  // Its own window's message still finds it, once.
  (void)windows.SendMessageW(first.container, execute, held_parameter, 0);
  (void)windows.SendMessageW(first.container, execute, held_parameter, 0);
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(posted_callables(), 0u);
}

TEST_F(Posted, ACallableOfADestroyedContainerIsDroppedUnrun) {
  const View view = make_view();
  ASSERT_TRUE(post_closure_to_window(windows, view.container, counted(ran, dropped)));
  ASSERT_NE(windows.DestroyWindow(view.container), w32::FALSE);
  EXPECT_EQ(dropped.load(), 1);
  world.run_until_idle();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_FALSE(post_closure_to_window(windows, view.container, counted(ran, dropped)));
  EXPECT_EQ(dropped.load(), 2);
  EXPECT_EQ(posted_callables(), 0u);
}

TEST_F(Posted, AnAnswerFromAnotherThreadReachesTheRequestThroughItsContainer) {
  View view = make_view();
  request(view, 0, "a");
  world.run_until_idle();
  ASSERT_EQ(admitted.size(), 1u);
  const ProtocolResponder responder{&windows, view.container, admitted[0].timer_id};
  std::thread([&] { responder.respond(ProtocolResponse{201, {}, "from a worker"}); }).join();
  EXPECT_TRUE(served(view).empty());
  world.run_until_idle();
  EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/a", 201}}));
}

TEST(PostedOnARealLoop, EightThreadsPostWhileTheContainerIsDestroyed) {
  auto created = nomvel::platform::PollLoop::create();
  ASSERT_TRUE(created.has_value());
  auto& loop = **created;
  w32::FakeDisplay display(loop);
  w32::WindowSystem windows(loop, display);
  HostWindowsScope scope(windows);
  ASSERT_NE(windows.RegisterClassW(w32::WNDCLASSW{plain_window_proc, u"RealLoopContainer"}), 0);
  const w32::HWND container =
      windows.CreateWindowExW(0, u"RealLoopContainer", u"", w32::WS_VISIBLE, 0, 0, 100, 100, w32::kNoWindow);
  ASSERT_TRUE(install_exec_subclass(container).has_value());

  constexpr int kThreads = 8;
  constexpr int kPostsEach = 300;
  std::atomic<int> ran{0};
  std::atomic<int> dropped{0};
  std::atomic<int> ran_after_destroy{0};
  std::atomic<bool> destroyed{false};
  std::latch start(kThreads + 1);
  std::vector<std::thread> posters;
  for (int t = 0; t < kThreads; ++t) {
    posters.emplace_back([&] {
      start.arrive_and_wait();
      for (int n = 0; n < kPostsEach; ++n) {
        (void)post_closure_to_window(windows, container,
                                     [&, token = std::make_unique<DropCounter>(&dropped)] {
                                       if (destroyed.load()) ran_after_destroy.fetch_add(1);
                                       token->ran = true;
                                       ran.fetch_add(1);
                                     });
      }
    });
  }
  start.arrive_and_wait();
  // The bound only keeps a broken run from hanging: the posters are well past 100 long before it.
  (void)loop.run_until([&] { return ran.load() >= 100; }, loop.clock().now() + 60s);
  ASSERT_NE(windows.DestroyWindow(container), w32::FALSE);
  destroyed.store(true);
  for (auto& poster : posters) poster.join();
  (void)loop.run_pending();
  EXPECT_EQ(ran_after_destroy.load(), 0);
  EXPECT_EQ(ran.load() + dropped.load(), kThreads * kPostsEach);
  EXPECT_GE(ran.load(), 100);
  EXPECT_EQ(posted_callables(), 0u);
}

}  // namespace posted_closures_test
