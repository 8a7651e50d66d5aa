/*
 * Puts a PollLoop under a stream of posts that keeps its queue from running dry, and checks that
 * watched input and a wait's deadline still get their turn. Stream supplies the flood one post at
 * a time, each step queuing the next.
 */
#include "nomvel/platform/poll_loop.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

namespace poll_loop_test {

using namespace std::chrono_literals;
using nomvel::platform::Clock;
using nomvel::platform::File;
using nomvel::platform::PollLoop;

// A stream of posts, each posting the next, that ends by itself after `limit` of them: what a loop under a flood of
// work from elsewhere has to serve.
struct Stream {
  PollLoop& loop;
  std::size_t limit;
  std::size_t ran = 0;
  // Captures this, so a copied Stream would go on stepping the first one.
  std::function<void()> step = [this] {
    if (++ran < limit) loop.post([this] { step(); });
  };
  bool ended() const { return ran >= limit; }
};

struct Loop : ::testing::Test {
  std::unique_ptr<PollLoop> loop = std::move(*PollLoop::create());
  // Finite, so that a loop which starves input or deadlines fails the checks rather than hanging.
  static constexpr std::size_t kLongStream = 1'000'000;
};

TEST_F(Loop, InputIsServedWhilePostsKeepComing) {
  int fds[2];
  ASSERT_EQ(::pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0);
  const File readable(fds[0]);
  const File writable(fds[1]);
  std::size_t posts_before_input = 0;
  Stream stream{*loop, kLongStream};
  bool served = false;
  const auto id = loop->watch(PollLoop::Source{readable.fd(), [&] {
                                                 char byte = 0;
                                                 [[maybe_unused]] const auto n = ::read(readable.fd(), &byte, 1);
                                                 served = true;
                                                 posts_before_input = stream.ran;
                                               },
                                               {}});
  // Written before the first post, so the input is ready from the start and the count shows only
  // how long the loop let it wait.
  ASSERT_EQ(::write(writable.fd(), "x", 1), 1);
  loop->post([&] { stream.step(); });
  ASSERT_TRUE(loop->run_until([&] { return served; }, Clock::time_point::max()));
  EXPECT_LE(posts_before_input, PollLoop::kWorkBetweenInput);
  loop->unwatch(id);
}

TEST_F(Loop, AWaitEndsAtItsDeadlineWhilePostsKeepComing) {
  Stream stream{*loop, kLongStream};
  loop->post([&] { stream.step(); });
  EXPECT_FALSE(loop->run_until([] { return false; }, loop->clock().now() + 20ms));
  EXPECT_FALSE(stream.ended());
  // A step that points at the local stream is still queued, so the loop is closed while stream
  // exists.
  loop->close();
}

}  // namespace poll_loop_test
