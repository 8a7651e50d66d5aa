#pragma once
// Two small services the steps of a run share: the bounded wait for a change of a Work, and the per-site signed-in
// hint. The hint comes from a provider the desktop installs at the start of each Work session into a process-wide
// slot; it answers on the page engine's thread with one byte per site, and anything else from it means "unknown".

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/app/bridge/channel_wait.hpp"
#include "nomvel/app/work/work_changes.hpp"
#include "nomvel/app/work_runtime/run_support.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_context {

// Waits for the receiver's next change, at most `duration`; a change since it last looked ends the wait at once.
// A closed channel can never announce one, so the wait then lasts the whole duration and a caller that loops on it
// never spins.
template <class Timer = asio::steady_timer>
asio::awaitable<void> wait_for_work_change(work::WorkChangeReceiver& receiver,
                                           std::chrono::steady_clock::duration duration) {
  using Signal = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
  const auto executor = co_await asio::this_coro::executor;
  Timer pause(executor, duration);
  const auto token = asio::experimental::as_tuple(asio::use_awaitable);
  if (receiver.closed()) {
    static_cast<void>(co_await pause.async_wait(token));
    co_return;
  }
  if (work::work_change_pending(receiver)) co_return;
  auto signal = std::make_shared<Signal>(executor, 1);
  // The waker stays with the receiver until the next change and may outlive this wait: it holds the signal weakly
  // and only sends, from whichever thread notifies.
  receiver.on_next_change([weak = std::weak_ptr<Signal>(signal)] {
    if (auto alive = weak.lock()) static_cast<void>(alive->try_send(asio::error_code{}, true));
  });
  using namespace asio::experimental::awaitable_operators;
  static_cast<void>(co_await (signal->async_receive(token) || pause.async_wait(token)));
  // The change that woke the wait is seen; one that came while closing marks the next wait as due at once.
  if (!receiver.closed()) static_cast<void>(work::work_change_pending(receiver));
}

// The first change of the Work after this call, or the end of `duration`.
template <class Timer = asio::steady_timer>
asio::awaitable<void> wait_work_change(core::work::ids::WorkId work, std::chrono::steady_clock::duration duration) {
  auto receiver = work::subscribe_work_changes(work);
  co_await wait_for_work_change<Timer>(receiver, duration);
}

// One byte per site.
enum class SignedInHint : std::uint8_t { NotSignedIn = 0, SignedIn = 1, Unknown = 2 };

// Asks the page engine, for the profile, whether it holds a first-party cookie for each site; the reply carries one
// byte per site in order.
class SignedInHintProvider {
 public:
  virtual ~SignedInHintProvider() = default;
  virtual base::ReplyReceiver<std::vector<std::uint8_t>> request_signed_in(core::ids::ProfileId profile,
                                                                           std::vector<std::string> sites) = 0;
};

// The process's slot; a poisoned one reads as empty.
work_runtime::ProviderSlot<SignedInHintProvider>& signed_in_hint_provider_slot();

// The hints an answer gives: the answer itself when it holds one byte per site, each 0, 1 or 2; else every site
// unknown.
std::vector<SignedInHint> signed_in_hints_of(std::size_t sites, const std::vector<std::uint8_t>* answer);

// One hint per site, in order. No sites, no provider or no fitting answer: every site is unknown. The answer is
// awaited as long as the caller's own limit allows (the run's deadline, the preview's 10 s).
template <class Timer = asio::steady_timer>
asio::awaitable<std::vector<SignedInHint>> query_signed_in_hints(core::ids::ProfileId profile,
                                                                 std::vector<std::string> sites) {
  const std::size_t count = sites.size();
  if (count == 0) co_return std::vector<SignedInHint>{};
  auto provider = work_runtime::provider_in_slot(signed_in_hint_provider_slot());
  if (!provider) co_return signed_in_hints_of(count, nullptr);
  auto receiver = provider->request_signed_in(profile, std::move(sites));
  provider.reset();
  auto answer =
      co_await wait_for_channel_value<std::vector<std::uint8_t>, Timer, base::ReplyReceiver<std::vector<std::uint8_t>>>(
          receiver);
  co_return signed_in_hints_of(count, answer ? &*answer : nullptr);
}

}  // namespace nomvel::app::work_context
