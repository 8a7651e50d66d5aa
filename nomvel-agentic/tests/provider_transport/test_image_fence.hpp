#pragma once
// An image fence on the test's manual clock, standing in for the agent context's image policy: the test opens and
// closes it, and it expires once the clock reaches its expiry. It counts how often its closing was asked for, and its
// gate can be held by the test to show that an action runs inside it.

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <mutex>

#include "nomvel/agentic/provider_transport/call_race.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace test_image_fence {

using nomvel::agentic::provider_transport::ImageFence;
using nomvel::agentic::provider_transport::WakeAllNotification;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;

class TestImageFence final : public ImageFence {
 public:
  explicit TestImageFence(ManualAsioClock::time_point expiry = ManualAsioClock::time_point::max()) : expiry_(expiry) {}

  bool admit(const std::function<void()>& action) override {
    std::lock_guard gate(gate_);
    ++admits_;
    if (!open_now()) return false;
    if (action) action();
    return true;
  }

  asio::awaitable<void> closed() override {
    using namespace asio::experimental::awaitable_operators;
    closed_asks_.fetch_add(1);
    for (;;) {
      const auto seen = changed_.epoch();
      if (!open_now()) co_return;
      if (expiry_ == ManualAsioClock::time_point::max()) {
        // No expiry to watch: a manual timer would keep the io_context from ever sleeping.
        if (!co_await changed_.wait(seen)) co_return;
        continue;
      }
      ManualTimer expiry(co_await asio::this_coro::executor);
      expiry.expires_at(expiry_);
      static_cast<void>(co_await (changed_.wait(seen) ||
                                  expiry.async_wait(asio::experimental::as_tuple(asio::use_awaitable))));
      const auto state = co_await asio::this_coro::cancellation_state;
      if (state.cancelled() != asio::cancellation_type::none) co_return;
    }
  }

  void close() {
    open_.store(false);
    changed_.notify_all();
  }
  int closed_asks() const { return closed_asks_.load(); }
  int admits() const { return admits_; }
  std::mutex& gate() { return gate_; }

 private:
  bool open_now() const { return open_.load() && ManualAsioClock::now() < expiry_; }

  const ManualAsioClock::time_point expiry_;
  std::atomic<bool> open_{true};
  std::atomic<int> closed_asks_{0};
  int admits_ = 0;
  std::mutex gate_;
  WakeAllNotification changed_;
};

}  // namespace test_image_fence
