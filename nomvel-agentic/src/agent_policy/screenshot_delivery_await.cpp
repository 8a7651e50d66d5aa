#include "nomvel/agentic/agent_policy/screenshot_delivery_await.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <memory>

namespace nomvel::agentic::agent_policy {

asio::awaitable<PolicyRefusal> await_screenshot_delivery(ScreenshotDeliveryTask& task,
                                                         std::function<DeliveryClock()> clock) {
  const auto executor = co_await asio::this_coro::executor;
  auto sleep = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
  auto woken = std::make_shared<std::atomic<bool>>(false);
  // The waker may be called on the engine's thread: it only marks the wake and has the sleep cut short on the
  // coroutine's own executor, so a wake between a poll and the sleep is not lost.
  const TaskWaker waker(&task, [weak = std::weak_ptr<asio::steady_timer>(sleep), woken, executor] {
    woken->store(true);
    asio::post(executor, [weak] {
      if (auto timer = weak.lock()) timer->cancel();
    });
  });
  for (;;) {
    woken->store(false);
    const PolicyRefusal answer = admit_screenshot_delivery(task, waker, clock());
    if (answer != PolicyRefusal::Pending) co_return answer;
    if (woken->load()) continue;
    sleep->expires_at(asio::steady_timer::time_point::max());
    co_await sleep->async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) {
      co_return PolicyRefusal::IdentityMismatch;
    }
  }
}

}  // namespace nomvel::agentic::agent_policy
