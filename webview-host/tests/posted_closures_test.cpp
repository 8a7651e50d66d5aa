// Closures posted to container windows: the bound of 1,024, forged and stale execute messages, the drop at a
// container's end, and posts from eight threads while the container is destroyed on a real loop.

#include <atomic>
#include <memory>
#include <thread>

#include "host_fixture.hpp"
#include "nomvel/platform/poll_loop.hpp"
#include "posted_race.hpp"

namespace posted_closures_test {

using namespace host_fixture;
using namespace std::chrono_literals;

using posted_race::DropCounter;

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

// The admitted protocol requests still waiting for their answer.
std::size_t pending_responses() {
  auto table = host_cells::pending_table().try_borrow();
  return table ? table->size() : 0u;
}

// On the view's own thread the answer is taken out of the pending table within the call, with nothing posted; from
// another thread it is posted to the container and answered only once the container runs it.
TEST_F(Posted, AnAnswerIsServedAtOnceOnTheViewsThreadAndThroughItsContainerFromAnother) {
  for (const bool from_worker : {false, true}) {
    SCOPED_TRACE(from_worker ? "from a worker" : "on the view's thread");
    View view = make_view();
    request(view, 0, "a");
    world.run_until_idle();
    ASSERT_EQ(admitted.size(), 1u);
    const ProtocolResponder responder{&windows, view.container, admitted[0].timer_id};
    admitted.clear();
    ASSERT_EQ(pending_responses(), 1u);
    const auto respond = [&] { responder.respond(ProtocolResponse{201, {}, "answered"}); };
    if (from_worker) {
      std::thread(respond).join();
    } else {
      respond();
    }
    EXPECT_EQ(pending_responses(), from_worker ? 1u : 0u);
    EXPECT_EQ(posted_callables(), from_worker ? 1u : 0u);
    if (from_worker) EXPECT_TRUE(served(view).empty());
    world.run_until_idle();
    EXPECT_EQ(pending_responses(), 0u);
    EXPECT_EQ(served(view), (std::vector<std::pair<std::string, int>>{{"/a", 201}}));
  }
}

TEST(PostedOnARealLoop, EightThreadsPostWhileTheContainerIsDestroyed) {
  auto created = nomvel::platform::PollLoop::create();
  ASSERT_TRUE(created.has_value());
  w32::FakeDisplay display(**created);
  w32::WindowSystem windows(**created, display);
  posted_race::eight_threads_post_while_the_container_is_destroyed(**created, windows);
}

}  // namespace posted_closures_test
