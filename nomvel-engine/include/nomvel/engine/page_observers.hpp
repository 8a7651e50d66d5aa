#pragma once
// The page observers of the views: while the desktop has an observer sink installed, every view with a page is
// observed. The switch itself is process-wide, behind a reader-writer lock, because other threads read which sink is
// installed; so is the registry of the views whose observer is active. Each view keeps its own observer state on the
// UI thread: its active mark, the observations waiting to go out, its timer and its run state. Switching off stops
// every active observer, drops what it had waiting, and ends every page glow, since a glow shows a page being
// observed.

#include <array>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

class EngineHost;

// Where observations go; what it receives belongs to the observers themselves.
class PageObserverSink {
 public:
  virtual ~PageObserverSink() = default;
};

// The installed sink (none when switched off) and its two words.
struct PageObserverSwitch {
  std::shared_ptr<PageObserverSink> sink;
  std::array<std::uint64_t, 2> words{};
};
// A copy under the read lock.
PageObserverSwitch read_page_observer_switch();

// The process-wide registry of the views whose observer is active.
void set_view_observer_registered(ViewKey view, bool active);
bool view_observer_registered(ViewKey view);

inline constexpr std::uint8_t kViewObserverIdle = 0;
inline constexpr std::uint8_t kViewObserverRunning = 1;
// The reason an observer is stopped with when the observers are switched off.
inline constexpr std::uint8_t kObserverStopSwitchedOff = 2;

struct ViewObserverState {
  bool active = false;
  std::deque<std::string> pending;  // observations waiting to go out
  std::optional<NativeTimerHandle> timer;
  std::uint8_t state = kViewObserverIdle;
  std::optional<std::uint8_t> stopped_with;  // the reason of the last stop
};
using SharedViewObserver = std::shared_ptr<BorrowCell<ViewObserverState>>;

// The switch task: stores the new sink (or none) and its words under the write lock, then switches every view whose
// observer state is not borrowed on or off; switching off also empties the thread's page-glow table.
void switch_page_observers_task(EngineHost& host, std::shared_ptr<PageObserverSink> sink,
                                std::array<std::uint64_t, 2> words);

}  // namespace nomvel::engine
