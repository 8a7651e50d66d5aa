/*
 * Keeps an on/off switch whose generation number makes old tickets go stale. A change begins by
 * setting the switch pending, which counts as off, and ends when settle_switch is given the same
 * generation. Tickets are made only while the switch is on, and run_if_current tests them again at
 * the moment of use.
 */
#include "nomvel/app/work_screenshots/access_switch.hpp"

#include <limits>

namespace nomvel::app::work_screenshots {

std::shared_ptr<AccessSwitch> new_access_switch(std::uint8_t state) { return std::make_shared<AccessSwitch>(state); }

std::optional<std::uint64_t> begin_switch_change(AccessSwitch& access) {
  const auto begun = access.core().with([](AccessSwitchState& core) -> std::optional<std::uint64_t> {
    core.state = kSwitchPending;
    // Counting on would wrap to 0 and could make an old ticket match again. The core closes
    // instead and stays pending, as settle_switch refuses a closed core.
    if (core.generation == std::numeric_limits<std::uint64_t>::max()) core.closed = true;
    if (core.closed) return std::nullopt;
    return ++core.generation;
  });
  access.waiters().wake();
  return begun.value_or(std::nullopt);
}

bool settle_switch(AccessSwitch& access, std::uint64_t generation, bool value) {
  const auto settled = access.core().with([&](AccessSwitchState& core) {
    // With 5 begun and then 6, settling 5 changes nothing. Settling 6 twice fails the second time,
    // as the state is no longer pending.
    if (core.closed || core.generation != generation || core.state != kSwitchPending) return false;
    core.state = value ? kSwitchOn : kSwitchOff;
    return true;
  });
  access.waiters().wake();
  return settled.value_or(false);
}

bool switch_is_on(AccessSwitch& access) {
  return access.core().with([](const AccessSwitchState& core) { return core.state == kSwitchOn; }).value_or(false);
}

std::shared_ptr<const SwitchTicket> switch_ticket(const std::shared_ptr<AccessSwitch>& access) {
  const auto generation = access->core().with([](const AccessSwitchState& core) -> std::optional<std::uint64_t> {
    if (core.state != kSwitchOn) return std::nullopt;
    return core.generation;
  });
  if (!generation || !*generation) return nullptr;
  return std::make_shared<const SwitchTicket>(SwitchTicket{access, **generation});
}

bool run_if_current(const SwitchTicket& ticket, const std::function<void()>& action) {
  return ticket.access->core()
      .with([&](const AccessSwitchState& core) {
        if (core.state != kSwitchOn || core.generation != ticket.generation) return false;
        // Runs inside the same with call as the check, so the action must not enter this switch's
        // core again.
        action();
        return true;
      })
      .value_or(false);
}

}  // namespace nomvel::app::work_screenshots
