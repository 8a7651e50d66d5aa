/*
 * Runs a send while watching a fence that may close, and gives back the response or the closing.
 * The branches are coroutines on one strand that ring a shared bell as they end. The waiting side
 * then cancels whatever is left and waits for the running count to reach zero, so no branch is
 * still at work when the result is read.
 */
#include "nomvel/agentic/provider_transport/call_race.hpp"

#include <asio/detached.hpp>
#include <asio/system_error.hpp>
#include <asio/this_coro.hpp>

namespace nomvel::agentic::provider_transport {

bool spend_race_poll() {
  thread_local unsigned left = kRacePollBudget;
  // Returns true on every kRacePollBudget-th call in a thread: with a budget of 3 the answers are
  // false, false, true, and then the count starts over.
  if (--left > 0) return false;
  left = kRacePollBudget;
  return true;
}

namespace race_detail {

void Shared::start(asio::awaitable<void> branch) {
  branches.push_back(std::make_unique<Branch>());
  Branch* const entry = branches.back().get();
  // Counted before the spawn, so end_branches cannot see zero while a branch has yet to begin.
  running.fetch_add(1);
  asio::co_spawn(
      strand,
      [](std::shared_ptr<Shared> self, Branch* entry, asio::awaitable<void> branch) -> asio::awaitable<void> {
        try {
          co_await std::move(branch);
        } catch (...) {
          // A branch's own failure is the work's to report (it is caught there); the others only wait.
        }
        entry->finished = true;
        self->running.fetch_sub(1);
        // Rings after the count has dropped, so a waiter woken by it reads the new count.
        self->ring();
      }(shared_from_this(), entry, std::move(branch)),
      asio::bind_cancellation_slot(entry->cancel.slot(), asio::detached));
}

asio::awaitable<void> Shared::end_branches() {
  // Posted to the strand because the branches set finished there, which keeps the flag and the
  // cancel signal free of races.
  asio::post(strand, [self = shared_from_this()] {
    for (const auto& branch : self->branches)
      if (!branch->finished) branch->cancel.emit(asio::cancellation_type::terminal);
  });
  for (;;) {
    // The epoch is read before the count, so a ring between the test and the wait is not missed.
    const auto seen = bell.epoch();
    if (running.load() == 0) co_return;
    co_await bell.wait(seen);
  }
}

asio::awaitable<void> Shared::finish(bool caller_cancelled, bool throw_if_cancelled) {
  // A cancelled caller could not wait for its branches, so its state is cleared first; the
  // cancellation is reported by the throw at the end.
  if (caller_cancelled) co_await asio::this_coro::reset_cancellation_state();
  co_await end_branches();
  co_await asio::this_coro::throw_if_cancelled(throw_if_cancelled);
  if (caller_cancelled) throw asio::system_error(asio::error::operation_aborted);
}

asio::awaitable<void> await_fence(std::shared_ptr<Shared> shared, std::shared_ptr<ImageFence> fence) {
  co_await fence->closed();
  // A closing wait that was cancelled (the race is over) says nothing about the fence.
  const auto state = co_await asio::this_coro::cancellation_state;
  if (state.cancelled() != asio::cancellation_type::none) co_return;
  shared->fence_closed.store(true);
  shared->ring();
}

asio::awaitable<void> await_signal(std::shared_ptr<Shared> shared, RunCancellationSignal& signal) {
  co_await wait_cancelled(signal);
  shared->ring();
}

}  // namespace race_detail

asio::awaitable<FencedSendResult> send_under_fence(
    std::function<asio::awaitable<std::expected<http::Response, http::Failure>>()> send,
    std::shared_ptr<ImageFence> fence) {
  using Sent = std::expected<http::Response, http::Failure>;
  const auto wrap = [](Sent sent) -> FencedSendResult {
    if (sent) return FencedSendResult(std::move(*sent));
    return FencedSendResult(sent.error());
  };
  if (!fence) co_return wrap(co_await send());
  // A fence that is no longer open sends nothing.
  if (!fence->admit({})) co_return FenceClosed{};
  using namespace race_detail;
  const bool threw_if_cancelled = co_await asio::this_coro::throw_if_cancelled();
  // Keeps a cancelled caller from throwing out of this coroutine before finish has ended the
  // branches. The earlier setting is put back there.
  co_await asio::this_coro::throw_if_cancelled(false);
  auto shared = std::make_shared<Shared>(co_await asio::this_coro::executor);
  auto result = std::make_shared<WorkResult<Sent>>();
  shared->start(await_fence(shared, fence));
  shared->start(await_work<Sent>(shared, result, send()));
  bool closed = false;
  const bool answered = co_await shared->wait_until([&] {
    // The fence is looked at before the work, so a closing wins over a response that is ready at
    // the same time.
    closed = fence_is_shut(*shared, *fence);
    return closed || shared->work_done.load();
  });
  co_await shared->finish(!answered, threw_if_cancelled);
  // A response that came with the closing is dropped unread: its transfer ends with it.
  if (closed) co_return FenceClosed{};
  // Comes before the value is read, since work that threw has none to give.
  if (result->failure) std::rethrow_exception(result->failure);
  co_return wrap(std::move(*result->value));
}

}  // namespace nomvel::agentic::provider_transport
