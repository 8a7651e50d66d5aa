#pragma once
// Which backend answers a page agent's fixed decisions, settled before its page run starts (and again before a
// resumed run is queued). Two backends need the hosted decision service's key; the key is read on the blocking pool
// under a time limit, and a read that fails or runs out of time only changes the backend that is written: the
// recommended service falls back to emulation (the agent's own model), the interaction service to the planner.
//
// A hung credential store costs one wait at most: the first read that runs out of time raises a process-wide flag,
// and every later read gives up at once. The late read is not waited for; its key is wiped when it ends.

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>

#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/secret.hpp"
#include "nomvel/work_composition/seams/bridge.hpp"
#include "nomvel/work_composition/seams/decision_key.hpp"

namespace nomvel::work_composition::durable_runtime {

// What a page task asks for.
enum class PageDecisionMode : std::uint8_t { Recommended, Emulation, Interactions, None };

// The page task's decision setting, which the agent controller reads. The key of the two service backends is wiped
// over its whole allocation whenever the setting is replaced or dropped.
class PageDecisionBackend {
 public:
  enum class Tag : std::uint8_t { Emulation = 0, Recommended = 1, Interactions = 2, Planner = 3 };

  // The planner: what a task carries when the choice leaves it alone.
  PageDecisionBackend() = default;
  static PageDecisionBackend emulation() { return PageDecisionBackend(Tag::Emulation, {}); }
  static PageDecisionBackend recommended(platform::SecretText key) {
    return PageDecisionBackend(Tag::Recommended, std::move(key));
  }
  static PageDecisionBackend interactions(platform::SecretText key) {
    return PageDecisionBackend(Tag::Interactions, std::move(key));
  }

  Tag tag() const { return tag_; }
  // Empty unless the tag is Recommended or Interactions.
  std::string_view key() const { return key_.view(); }

 private:
  PageDecisionBackend(Tag tag, platform::SecretText key) : tag_(tag), key_(std::move(key)) {}
  Tag tag_ = Tag::Planner;
  platform::SecretText key_;
};

inline constexpr std::chrono::seconds kDecisionKeyReadLimit{5};

// Raised by the first key read that ran out of time; never lowered in the running program.
std::atomic<bool>& decision_key_stalled();

// What the key read needs from the runtime: the reader, the blocking pool it runs on, the monotonic clock and the
// Work log for the fallback line.
struct DecisionKeySources {
  std::shared_ptr<seams::DecisionKeyReader> reader;
  asio::thread_pool* pool = nullptr;
  platform::Clock* clock = nullptr;
  seams::WorkLogObserver* log = nullptr;
};

// One choice, owned by the runtime for one stage.
struct DecisionChoiceStep {
  // After this the choice may not start.
  platform::Clock::time_point deadline{};
  PageDecisionBackend* setting = nullptr;
  // The run grant's flag that every model of the run is free of charge: it forces emulation.
  bool no_usage_charge = false;
  PageDecisionMode requested = PageDecisionMode::None;
};

// With `no_usage_charge`, emulation for anything but None.
PageDecisionMode effective_decision_mode(PageDecisionMode requested, bool no_usage_charge);

// Writes the backend the read decided for `effective` (Recommended or Interactions), logging the fallback's cause:
// recommended without a key becomes emulation, interactions without a key leaves the setting as it was.
void settle_decision_backend(PageDecisionMode effective, std::expected<platform::SecretText, std::string_view> key,
                             PageDecisionBackend& setting, seams::WorkLogObserver* log);

namespace decision_detail {

// Shared by the waiting step and the read on the pool; the read stores its answer only while the step still waits.
struct KeyReadSlot {
  std::mutex mutex;
  bool ended = false;
  bool abandoned = false;
  // None after `ended`: the read ended without answering.
  std::optional<std::expected<platform::SecretText, seams::DecisionKeyFailure>> answer;
  // Cancels the step's timer; called on the step's executor, so never while the step is starting or ending its
  // wait; cleared by the step before its timer goes.
  std::move_only_function<void()> wake;
};

// Starts the read on the pool; its end is posted to `executor`, the step's own (a strand or a single thread).
void start_key_read(std::shared_ptr<KeyReadSlot> slot, std::shared_ptr<seams::DecisionKeyReader> reader,
                    asio::thread_pool& pool, asio::any_io_executor executor);
// Lets go of the step's timer however the step ends, and abandons a read that has not ended.
class WaitGuard {
 public:
  explicit WaitGuard(std::shared_ptr<KeyReadSlot> slot) : slot_(std::move(slot)) {}
  WaitGuard(const WaitGuard&) = delete;
  WaitGuard& operator=(const WaitGuard&) = delete;
  ~WaitGuard();

 private:
  std::shared_ptr<KeyReadSlot> slot_;
};

// After the timer: the key or the cause ("Timeout", "Join" or a failure name); an unanswered read is abandoned and
// raises the stall flag.
// `cancelled`: the wait was cancelled from outside, which is no timeout and raises no flag.
std::expected<platform::SecretText, std::string_view> finish_key_read(KeyReadSlot& slot, bool cancelled);

template <class Timer>
typename Timer::time_point timer_instant(platform::Clock::time_point instant) {
  return typename Timer::time_point(std::chrono::duration_cast<typename Timer::duration>(instant.time_since_epoch()));
}

}  // namespace decision_detail

// The key, or the cause of its absence: "Stalled" at once after an earlier timeout, "Timeout" when `key_deadline`
// came first, "Join" when the read ended without answering, else the reader's failure name.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<platform::SecretText, std::string_view>> read_decision_key_within(
    platform::Clock::time_point key_deadline, DecisionKeySources sources) {
  if (decision_key_stalled().load()) co_return std::unexpected(std::string_view("Stalled"));
  // Without a pool or a reader no read can run: as a read task that never answered.
  if (sources.pool == nullptr || !sources.reader) co_return std::unexpected(std::string_view("Join"));
  auto slot = std::make_shared<decision_detail::KeyReadSlot>();
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Timer timer(executor, decision_detail::timer_instant<Timer>(key_deadline));
  slot->wake = [&timer] { timer.cancel(); };
  const decision_detail::WaitGuard guard(slot);
  decision_detail::start_key_read(slot, sources.reader, *sources.pool, executor);
  const auto [waited] = co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
  co_return decision_detail::finish_key_read(*slot, waited == asio::error::operation_aborted);
}

// Completes with success, or `Capacity` when the deadline had passed before it started; a key read that fails
// only changes the backend written.
template <class Timer = asio::steady_timer>
asio::awaitable<core::work::WorkCheck> choose_page_decision_backend(DecisionChoiceStep step,
                                                                    DecisionKeySources sources) {
  const PageDecisionMode effective = effective_decision_mode(step.requested, step.no_usage_charge);
  if (effective == PageDecisionMode::None) co_return core::work::WorkCheck::accepted();
  const platform::Clock::time_point now = sources.clock->now();
  if (now >= step.deadline) co_return core::work::WorkCheck::refused(core::work::WorkRefusal::Capacity);
  if (effective == PageDecisionMode::Emulation) {
    *step.setting = PageDecisionBackend::emulation();
    co_return core::work::WorkCheck::accepted();
  }
  const platform::Clock::time_point key_deadline = std::min(step.deadline, now + kDecisionKeyReadLimit);
  auto key = co_await read_decision_key_within<Timer>(key_deadline, sources);
  settle_decision_backend(effective, std::move(key), *step.setting, sources.log);
  co_return core::work::WorkCheck::accepted();
}

}  // namespace nomvel::work_composition::durable_runtime
