#include "nomvel/app/work_lead/work_change_feed.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>

#include "nomvel/app/work/work_changes.hpp"

namespace work_change_feed_test {

using namespace std::chrono_literals;
using nomvel::core::work::ids::WorkId;
namespace app = nomvel::app;

// Starts one wait of the feed on `context`; `ended` is set when it returns.
void start_wait(asio::io_context& context, app::work_lead::seams::WorkChangeSubscription& feed, bool& ended) {
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        co_await feed.next_change();
        ended = true;
      },
      asio::detached);
}

TEST(WorkChangeFeed, AChangeEndsTheWaitAndIsSeenByIt) {
  const WorkId work = WorkId::generate();
  auto feed = app::work_lead::work_change_feed(work, 1h);
  asio::io_context context;
  bool ended = false;
  start_wait(context, *feed, ended);
  context.poll();
  EXPECT_FALSE(ended);                                // parked: nothing changed
  app::work::notify_work_change(WorkId::generate());  // another Work
  context.poll();
  EXPECT_FALSE(ended);
  asio::post(context, [&] { app::work::notify_work_change(work); });
  context.run_for(10s);
  EXPECT_TRUE(ended);

  // That change was seen: the next wait parks again, and a change made before it starts ends it at once.
  ended = false;
  context.restart();
  start_wait(context, *feed, ended);
  context.poll();
  EXPECT_FALSE(ended);
  app::work::notify_work_change(work);
  context.run_for(10s);
  EXPECT_TRUE(ended);
  ended = false;
  context.restart();
  app::work::notify_work_change(work);
  start_wait(context, *feed, ended);
  context.poll();
  EXPECT_TRUE(ended);
}

TEST(WorkChangeFeed, WithoutAChangeTheWaitEndsAtItsLongest) {
  auto feed = app::work_lead::work_change_feed(WorkId::generate(), 1ms);
  asio::io_context context;
  bool ended = false;
  start_wait(context, *feed, ended);
  context.run_for(10s);
  EXPECT_TRUE(ended);
}

}  // namespace work_change_feed_test
