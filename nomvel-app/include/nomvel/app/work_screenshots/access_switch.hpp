#pragma once
// A three-state switch (off, on, pending) with a generation, and the ticket that lets its holder act only while the
// switch is still on at the generation it was given. Every change first makes the switch pending and moves the
// generation, so whatever was handed out before a change lapses the moment the change begins, not when it ends.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/base/lock.hpp"
#include "nomvel/base/wake_word.hpp"

namespace nomvel::app::work_screenshots {

inline constexpr std::uint8_t kSwitchOff = 0;
inline constexpr std::uint8_t kSwitchOn = 1;
inline constexpr std::uint8_t kSwitchPending = 2;

struct AccessSwitchState {
  std::uint64_t generation = 1;
  std::uint8_t state = kSwitchPending;
  bool closed = false;
};

class AccessSwitch {
 public:
  explicit AccessSwitch(std::uint8_t state) : core_(AccessSwitchState{1, state, false}) {}

  // Woken after every begin and every settle, also when the lock was poisoned.
  base::WakeWord& waiters() { return waiters_; }
  base::PoisonableLock<AccessSwitchState>& core() { return core_; }

 private:
  base::PoisonableLock<AccessSwitchState> core_;
  base::WakeWord waiters_;
};

std::shared_ptr<AccessSwitch> new_access_switch(std::uint8_t state);

// The new generation, or nothing when closed or poisoned. At the largest generation the switch closes for good
// rather than wrap round and make an old ticket current again.
std::optional<std::uint64_t> begin_switch_change(AccessSwitch& access);
bool settle_switch(AccessSwitch& access, std::uint64_t generation, bool value);
bool switch_is_on(AccessSwitch& access);

struct SwitchTicket {
  std::shared_ptr<AccessSwitch> access;
  std::uint64_t generation = 0;
};

std::shared_ptr<const SwitchTicket> switch_ticket(const std::shared_ptr<AccessSwitch>& access);

// Runs `action` under the switch's lock, so no change can begin while it runs; the action must not touch the switch.
bool run_if_current(const SwitchTicket& ticket, const std::function<void()>& action);

}  // namespace nomvel::app::work_screenshots
