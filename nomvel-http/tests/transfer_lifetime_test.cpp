#include <gtest/gtest.h>

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <thread>

#include "http_test_support.hpp"

namespace nomvel::http {
namespace transfer_lifetime_test {

using namespace std::chrono_literals;
using test_support::collect;
using test_support::Collected;
using test_support::get;
using test_support::run_to_end;
using test_support::settle;
using testing::BodyFraming;
using testing::Script;
using testing::StandInServer;
using test_support::scripted;

ClientOptions plain() {
  ClientOptions options;
  options.schemes = AllowedSchemes::HttpAndHttps;
  options.request_limit = 20'000ms;
  return options;
}

// A body that would take seconds: a reader that gives up early must not keep it running.
Script long_body() {
  Script script = scripted(200, {}, {}, BodyFraming::Chunked);
  for (int i = 0; i < 100; ++i) script.body.push_back({"piece " + std::to_string(i) + "\n", 50ms});
  return script;
}

TEST(TransferLifetime, GivingUpEndsTheTransferAtOnce) {
  struct Case {
    const char* name;
    Script script;
    // Reads this many chunks, then drops the response; none races the send against a short timer instead.
    std::optional<int> chunks_read;
  };
  Script slow_head = scripted(200, {}, {{"late"}}, BodyFraming::ContentLength);
  slow_head.head_pause = 5'000ms;
  const Case cases[] = {
      {"a response dropped mid-body", long_body(), 2},
      {"a send cancelled before its head", slow_head, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context io;
    StandInServer server({c.script});
    const auto client = HttpClient::create(io.get_executor(), plain());
    const auto started = std::chrono::steady_clock::now();
    if (c.chunks_read) {
      const int read = run_to_end(io, [&]() -> asio::awaitable<int> {
        auto response = co_await client->send(get(server.url("/stream")));
        int got = 0;
        if (!response) co_return got;
        for (; got < *c.chunks_read; ++got) {
          auto chunk = co_await response->next_chunk();
          if (!chunk || !*chunk) break;
        }
        co_return got;
      }());
      EXPECT_EQ(read, *c.chunks_read);
    } else {
      using namespace asio::experimental::awaitable_operators;
      const bool timer_won = run_to_end(io, [&]() -> asio::awaitable<bool> {
        asio::steady_timer limit(co_await asio::this_coro::executor, 100ms);
        auto first = co_await (client->send(get(server.url("/slow"))) || limit.async_wait(asio::use_awaitable));
        co_return first.index() == 1;
      }());
      EXPECT_TRUE(timer_won);
    }
    settle(io);
    EXPECT_EQ(client->live_transfers(), 0u);
    EXPECT_TRUE(server.wait_closed(1, 2'000ms));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3'000ms);
  }
}

// The reader's context ends while its send waits for the head, and the client, on a context of its own, hears the
// head afterwards: it must not complete the wait into the context that is gone (the sanitizers report that), and the
// transfer ends.
TEST(TransferLifetime, AReadersContextThatEndsFirstEndsItsWaitingSend) {
  asio::io_context clients;
  auto working = asio::make_work_guard(clients);
  std::thread client_thread([&] { clients.run(); });
  Script late_head = scripted(200, {}, {{"late"}}, BodyFraming::ContentLength);
  // Later than the reader's context can take to end, even on a loaded machine: a head that came first would complete
  // the transfer, whose connection the client then keeps for another request, so the server would hear no close.
  late_head.head_pause = 2'000ms;
  StandInServer server({late_head});
  const auto client = HttpClient::create(clients.get_executor(), plain());
  std::atomic<bool> answered = false;
  {
    asio::io_context reader;
    asio::co_spawn(
        reader,
        [&]() -> asio::awaitable<void> {
          static_cast<void>(co_await client->send(get(server.url("/late"))));
          answered = true;
        },
        asio::detached);
    const auto asked = std::chrono::steady_clock::now() + 5'000ms;
    while (client->live_transfers() == 0 && std::chrono::steady_clock::now() < asked) reader.run_for(5ms);
    ASSERT_EQ(client->live_transfers(), 1u);
  }
  const auto ended = std::chrono::steady_clock::now() + 5'000ms;
  while (client->live_transfers() != 0 && std::chrono::steady_clock::now() < ended) {
    std::this_thread::sleep_for(5ms);
  }
  EXPECT_EQ(client->live_transfers(), 0u);
  EXPECT_FALSE(answered);
  // A liveness bound, not a speed one: on a loaded machine the server hears the close late.
  EXPECT_TRUE(server.wait_closed(1, 10'000ms));
  working.reset();
  client_thread.join();
}

TEST(TransferLifetime, ParallelSendsOnOneClientEachGetTheirOwnBody) {
  constexpr int kSends = 200;
  StandInServer server([](const testing::SeenRequest& request) {
    Script script = scripted(200, {}, {}, BodyFraming::Chunked);
    for (int i = 0; i < 4; ++i) script.body.push_back({request.target + "#" + std::to_string(i) + ";", 1ms});
    return script;
  });
  // The senders run on four threads; the client's curl work stays on its strand among them.
  asio::thread_pool pool(4);
  const auto client = HttpClient::create(pool.get_executor(), plain());
  std::vector<std::future<Collected>> sends;
  for (int i = 0; i < kSends; ++i)
    sends.push_back(asio::co_spawn(pool, collect(*client, get(server.url("/body/" + std::to_string(i)))),
                                   asio::use_future));
  int right = 0;
  for (int i = 0; i < kSends; ++i) {
    const Collected got = sends[i].get();
    std::string want;
    for (int piece = 0; piece < 4; ++piece) want += "/body/" + std::to_string(i) + "#" + std::to_string(piece) + ";";
    EXPECT_FALSE(got.send_failure);
    EXPECT_FALSE(got.body_failure);
    if (got.body() == want) ++right;
  }
  EXPECT_EQ(right, kSends);
  EXPECT_EQ(client->live_transfers(), 0u);
  pool.join();
}

TEST(TransferLifetime, ALaggingReaderPausesTheTransferAndMissesNothing) {
  asio::io_context io;
  std::string body;
  for (int i = 0; body.size() < (std::size_t{3} << 20); ++i) body += "line " + std::to_string(i) + "\n";
  StandInServer server({scripted(200, {}, testing::pieces_of(body, 64 * 1024), BodyFraming::ContentLength)});
  ClientOptions options = plain();
  options.queued_body_limit = 16 * 1024;
  options.read_gap_limit = 300ms;
  const auto client = HttpClient::create(io.get_executor(), options);
  const auto got = run_to_end(io, [&]() -> asio::awaitable<std::string> {
    std::string read;
    auto response = co_await client->send(get(server.url("/big")));
    if (!response) co_return read;
    asio::steady_timer lag(co_await asio::this_coro::executor);
    for (int chunks = 0;; ++chunks) {
      // Longer than the gap limit now and then: a paused transfer is no quiet server.
      if (chunks == 3) {
        lag.expires_after(500ms);
        co_await lag.async_wait(asio::use_awaitable);
      }
      auto chunk = co_await response->next_chunk();
      if (!chunk || !*chunk) break;
      read += **chunk;
    }
    co_return read;
  }());
  EXPECT_EQ(got.size(), body.size());
  EXPECT_TRUE(got == body);
}

}  // namespace transfer_lifetime_test
}  // namespace nomvel::http
