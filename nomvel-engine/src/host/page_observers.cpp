#include "nomvel/engine/page_observers.hpp"

#include <mutex>
#include <shared_mutex>
#include <unordered_set>
#include <utility>
#include <vector>

#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/page_glow.hpp"

namespace nomvel::engine {

namespace page_observers {

struct SwitchSlot {
  std::shared_mutex lock;
  PageObserverSwitch current;
};
SwitchSlot& switch_slot() {
  static SwitchSlot slot;
  return slot;
}

struct Registry {
  std::mutex mutex;
  std::unordered_set<ViewKey, ViewKeyHash> active;
};
Registry& registry() {
  static Registry registry;
  return registry;
}

void switch_on(ViewKey view, const HostViewEntry& entry, ViewObserverState& observer) {
  observer.active = true;
  if (entry.web_view) set_view_observer_registered(view, true);
}

void switch_off(ViewKey view, ViewObserverState& observer) {
  if (!observer.active) return;
  observer.active = false;
  if (auto timer = std::exchange(observer.timer, std::nullopt)) cancel_native_timer(*timer);
  observer.stopped_with = kObserverStopSwitchedOff;
  observer.pending.clear();
  observer.state = kViewObserverIdle;
  // Whether it was running or only marked, no view stays registered as observed once the observers are off.
  set_view_observer_registered(view, false);
}

}  // namespace page_observers

namespace po = page_observers;

PageObserverSwitch read_page_observer_switch() {
  auto& slot = po::switch_slot();
  std::shared_lock lock(slot.lock);
  return slot.current;
}

void set_view_observer_registered(ViewKey view, bool active) {
  auto& registry = po::registry();
  std::lock_guard lock(registry.mutex);
  if (active) {
    registry.active.insert(view);
  } else {
    registry.active.erase(view);
  }
}

bool view_observer_registered(ViewKey view) {
  auto& registry = po::registry();
  std::lock_guard lock(registry.mutex);
  return registry.active.contains(view);
}

void switch_page_observers_task(EngineHost& host, std::shared_ptr<PageObserverSink> sink,
                                std::array<std::uint64_t, 2> words) {
  auto& slot = po::switch_slot();
  std::unique_lock lock(slot.lock);
  const bool on = sink != nullptr;
  // The previous sink goes once its last reader lets go of its copy.
  slot.current = PageObserverSwitch{std::move(sink), words};
  for (auto& [view, entry] : host.views()) {
    if (!entry.observer) {
      if (!on) continue;
      entry.observer = std::make_shared<BorrowCell<ViewObserverState>>();
    }
    auto observer = entry.observer->try_borrow_mut();
    // An observer in use is left to finish what it does; the next switch reaches it.
    if (!observer) continue;
    if (on) {
      po::switch_on(view, entry, *observer);
    } else {
      po::switch_off(view, *observer);
    }
  }
  if (!on) static_cast<void>(take_all_page_glows());
}

}  // namespace nomvel::engine
