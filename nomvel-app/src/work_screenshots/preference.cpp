/*
 * Ties the stored screenshots preference to an access switch that starts out pending, which is
 * off. The start value is applied at most once, and not after a change has been requested. Each
 * accepted change carries a generation, which release_change needs to end it.
 */
#include "nomvel/app/work/screenshots_switch.hpp"

namespace nomvel::app::work_page {

WorkScreenshotsSwitch::WorkScreenshotsSwitch()
    : access_(work_screenshots::new_access_switch(work_screenshots::kSwitchPending)),
      start_generation_(work_screenshots::begin_switch_change(*access_)) {}

WorkScreenshotsSwitch::WorkScreenshotsSwitch(bool value) : WorkScreenshotsSwitch() {
  apply_at_start(value ? "true" : "false");
}

void WorkScreenshotsSwitch::apply_at_start(std::optional<std::string_view> stored, bool read_failed) {
  (void)preference_.with([&](const PreferenceFlight& flight) {
    if (flight.change_in_flight || decided_.exchange(true)) return;
    // decided_ is already set, so after a failed read the switch stays pending until a requested
    // change is settled.
    if (read_failed) return;
    // Only the two exact texts settle it; anything else leaves screenshots pending, which is off.
    std::optional<bool> value;
    // Nothing stored counts as on, while a text such as "TRUE" settles nothing.
    if (!stored || *stored == "true") value = true;
    if (stored && *stored == "false") value = false;
    if (value && start_generation_) work_screenshots::settle_switch(*access_, *start_generation_, *value);
  });
}

std::optional<WorkScreenshotsChange> WorkScreenshotsSwitch::request_change(bool value) {
  decided_.store(true);
  // Begun before the in-flight test, so even a refused request turns the switch off. With 5 in
  // flight, a second request moves the generation to 6 and returns nullopt, and settling 5 then
  // fails.
  const auto generation = work_screenshots::begin_switch_change(*access_);
  if (!generation) return std::nullopt;
  if (preference_.poisoned()) return std::nullopt;
  const auto begun = preference_.try_recover(
      [&](PreferenceFlight& flight, bool poisoned) -> std::optional<WorkScreenshotsChange> {
        if (poisoned || flight.change_in_flight) return std::nullopt;
        flight.change_in_flight = *generation;
        return WorkScreenshotsChange{value, *generation};
      });
  return begun.value_or(std::nullopt);
}

void WorkScreenshotsSwitch::release_change(std::uint64_t generation) {
  (void)preference_.with([&](PreferenceFlight& flight) {
    // A late release of an older generation leaves a newer change in flight.
    if (flight.change_in_flight == generation) flight.change_in_flight.reset();
  });
}

// A broken preference counts as a pending change.
bool WorkScreenshotsSwitch::change_pending() const {
  return preference_.with([](const PreferenceFlight& flight) { return flight.change_in_flight.has_value(); })
      .value_or(true);
}

}  // namespace nomvel::app::work_page
