#pragma once
// Small pieces a Work run shares with its steps and with the desktop task that watches it: the deadline the run is
// held to once paused time is left out, the slot and queue through which the run wakes its watcher, and the slots in
// which the desktop installs its providers when a Work session starts. Each is behind its own lock, none is held
// with another, and a poisoned one refuses rather than stopping the caller.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/base/lock.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_runtime {

// A monotonic instant as the run's clock stores it; nanoseconds of 1,000,000,000 mark an instant that is not set.
struct RunInstant {
  std::uint64_t seconds = 0;
  std::uint32_t nanoseconds = 0;
  friend bool operator==(const RunInstant&, const RunInstant&) = default;
};
inline constexpr std::uint32_t kRunInstantUnset = 1'000'000'000;

RunInstant run_instant(platform::Clock::time_point at);
platform::Clock::time_point run_time_point(RunInstant instant);

struct RunClockTimes {
  RunInstant deadline;
  // When the open pause began; unset while the run is not paused.
  RunInstant pause_start{0, kRunInstantUnset};
};

// The deadline, moved later by the time the open pause has lasted so far: time spent paused does not count.
platform::Clock::time_point effective_run_deadline(const RunClockTimes& clock, platform::Clock::time_point now);

// The watcher's wake: at most one registered callback, and whether a wake came before it registered.
struct RunWatchSlot {
  struct State {
    std::function<void()> callback;
    bool pending = false;
  };
  base::PoisonableLock<State> state;
};

// False, and the callback released, when the slot is poisoned or already holds one. A wake already pending calls
// the new callback at once.
bool register_watch_callback(RunWatchSlot& slot, std::function<void()> callback);
// Marks the wake pending and calls the registered callback, outside the lock; false when the slot is poisoned.
bool wake_run_watcher(RunWatchSlot& slot);

// The items the run queued for its watcher, with the flag that some wait.
template <class Item>
struct RunWatchQueue {
  base::PoisonableLock<std::vector<Item>> items;
  std::atomic<bool> pending{false};
};

template <class Item>
void queue_watch_item(RunWatchQueue<Item>& queue, Item item) {
  if (queue.items.with([&](std::vector<Item>& items) { items.push_back(std::move(item)); })) queue.pending = true;
}

// Every queued item in order, the flag cleared first; nothing from a poisoned queue.
template <class Item>
std::vector<Item> drain_watch_queue(RunWatchQueue<Item>& queue) {
  queue.pending = false;
  auto drained = queue.items.with([](std::vector<Item>& items) { return std::exchange(items, {}); });
  if (!drained) return {};
  return std::move(*drained);
}

// A process-wide provider the desktop installs for the Work session: a shared handle whose operations are its own.
template <class Provider>
struct ProviderSlot {
  base::PoisonableLock<std::shared_ptr<Provider>> provider;
};

// Installs `provider`, releasing the previous one outside the lock; a poisoned slot keeps what it holds and the new
// one is released. Whether it was installed.
template <class Provider>
bool set_provider_slot(ProviderSlot<Provider>& slot, std::shared_ptr<Provider> provider) {
  auto previous = slot.provider.with([&](std::shared_ptr<Provider>& held) { return std::exchange(held, provider); });
  provider.reset();
  return previous.has_value();
}

template <class Provider>
std::shared_ptr<Provider> provider_in_slot(ProviderSlot<Provider>& slot) {
  return slot.provider.with([](std::shared_ptr<Provider>& held) { return held; }).value_or(nullptr);
}

}  // namespace nomvel::app::work_runtime
