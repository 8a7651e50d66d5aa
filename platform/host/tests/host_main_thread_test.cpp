/*
 * Runs an Application on a PollLoop and drives it from eight threads. The set-up hook starts the
 * senders, whose closures append to per-sender lists on the main thread; the closure that brings
 * the total to 10,000 asks to exit with 7. The run callback holds that request back and posts a
 * second one with 9, which ends the loop. The recorded events, the order within each list and a
 * late post are checked afterwards.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <thread>
#include <utility>
#include <vector>

#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/host_fakes.hpp"
#include "nomvel/platform/poll_loop.hpp"

namespace nomvel::platform::host {
namespace host_main_thread_test {

constexpr int kSenders = 8;
constexpr int kPostsEach = 1'250;

// Records a test failure and returns null when the build fails, so the caller has to check the
// pointer before using it.
std::unique_ptr<Application> build(PollLoop& loop, SetUpHook set_up) {
  Builder builder;
  builder.setup(std::move(set_up));
  auto built =
      builder.build(BuildContext{loop, &loop, std::make_shared<RecordingDialogService>(), "app.nomvel.main-thread",
                                 std::nullopt, {}, {}});
  EXPECT_TRUE(built);
  if (!built) return nullptr;
  return std::move(std::get<std::unique_ptr<Application>>(*built));
}

TEST(HostMainThread, PostsFromEightThreadsAllRunInOrderPerSenderAndNoneAfterTheExit) {
  auto loop = PollLoop::create();
  ASSERT_TRUE(loop);
  std::array<std::vector<int>, kSenders> ran;  // touched on the main thread only
  int total = 0;
  std::vector<std::thread> senders;
  auto app = build(**loop, [&](Application& app) -> std::expected<void, std::string> {
    for (int sender = 0; sender < kSenders; ++sender) {
      senders.emplace_back([&app, &ran, &total, sender] {
        for (int i = 0; i < kPostsEach; ++i) {
          // sender and i are copied because the loops move on while the closure waits; ran and
          // total need no lock, as closures change them on the main thread alone.
          EXPECT_TRUE(app.post_to_main_thread([&app, &ran, &total, sender, i] {
            ran[static_cast<std::size_t>(sender)].push_back(i);
            if (++total == kSenders * kPostsEach) app.request_exit(7);
          }));
        }
      });
    }
    return {};
  });
  ASSERT_NE(app, nullptr);

  std::vector<RunEvent> events;
  const int code = app->run([&](Application& a, const RunEvent& event) {
    events.push_back(event);
    // The first request is held back: the loop goes on until the next one.
    if (event.kind == RunEventKind::ExitRequested && events.size() == 1) {
      a.prevent_exit();
      // By the second request events already holds two entries, so this branch is skipped and the
      // exit goes ahead with 9.
      EXPECT_TRUE(a.post_to_main_thread([&a] { a.request_exit(9); }));
    }
  });
  for (auto& sender : senders) sender.join();

  EXPECT_EQ(code, 9);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, RunEventKind::ExitRequested);
  EXPECT_EQ(events[0].code, 7);
  EXPECT_EQ(events[1].kind, RunEventKind::ExitRequested);
  EXPECT_EQ(events[2].kind, RunEventKind::Exit);
  EXPECT_EQ(events[2].code, 9);
  EXPECT_EQ(total, kSenders * kPostsEach);
  for (const auto& from_one : ran) {
    ASSERT_EQ(from_one.size(), static_cast<std::size_t>(kPostsEach));
    for (int i = 0; i < kPostsEach; ++i) ASSERT_EQ(from_one[static_cast<std::size_t>(i)], i);
  }

  // After the loop a post is refused and its closure dropped at once.
  auto witness = std::make_shared<int>(0);
  // The closure becomes the sole owner of the int, so the weak pointer expires exactly when the
  // closure is destroyed.
  std::weak_ptr<int> watched = witness;
  EXPECT_FALSE(app->post_to_main_thread([held = std::move(witness)] { ++*held; }));
  EXPECT_TRUE(watched.expired());
}

}  // namespace host_main_thread_test
}  // namespace nomvel::platform::host
