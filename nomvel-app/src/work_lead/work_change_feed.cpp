#include "nomvel/app/work_lead/work_change_feed.hpp"

#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <utility>

#include "nomvel/app/work/work_changes.hpp"

namespace nomvel::app::work_lead {

namespace {

// Safe to send into from the notifying thread; one buffered signal, so a send never waits.
using ChangeSignal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

class WorkChangeFeed final : public seams::WorkChangeSubscription {
 public:
  WorkChangeFeed(core::work::ids::WorkId work, std::chrono::steady_clock::duration longest)
      : receiver_(work::subscribe_work_changes(work)), longest_(longest) {}

  asio::awaitable<void> next_change() override {
    // A closed channel counts as changed for good; the feed then only paces the looks.
    const bool closed = receiver_.closed();
    if (!closed && work::work_change_pending(receiver_)) co_return;
    const auto executor = co_await asio::this_coro::executor;
    auto signal = std::make_shared<ChangeSignal>(executor, 1);
    // The waker may outlive this wait (it stays with the receiver until the next change): it holds the signal
    // weakly and only sends.
    if (!closed) {
      receiver_.on_next_change([weak = std::weak_ptr<ChangeSignal>(signal)] {
        if (auto alive = weak.lock()) static_cast<void>(alive->try_send(asio::error_code{}, true));
      });
    }
    asio::steady_timer pause(executor, longest_);
    using namespace asio::experimental::awaitable_operators;
    const auto token = asio::experimental::as_tuple(asio::use_awaitable);
    static_cast<void>(co_await (signal->async_receive(token) || pause.async_wait(token)));
    // What woke the wait has been seen: the caller reads the Work next.
    if (!closed) static_cast<void>(work::work_change_pending(receiver_));
  }

 private:
  work::WorkChangeReceiver receiver_;
  std::chrono::steady_clock::duration longest_;
};

}  // namespace

std::unique_ptr<seams::WorkChangeSubscription> work_change_feed(core::work::ids::WorkId work,
                                                                std::chrono::steady_clock::duration longest) {
  return std::make_unique<WorkChangeFeed>(work, longest);
}

}  // namespace nomvel::app::work_lead
