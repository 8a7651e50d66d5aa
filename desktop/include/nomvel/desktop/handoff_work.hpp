#pragma once
// Work runs that start from the page assistant's hand-offs. A run takes the page its hand-off brings along (the first
// brought tab with a web page, as the tab mirror knows it) into a Work resource of its own, in the tab's profile and
// limited to that page's site, and its first browsing step opens the page there through the engine. The run is
// answered with its Work identifier once that page landed; a run whose page could not be opened is ended and
// answered with none. The runs' resources live on the engine's UI thread and end there.
//
// Only the program and its tests include this header: it brings in Asio's coroutine support.

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/desktop/page_assist_desktop.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {
class PageEngine;
}

namespace nomvel::desktop {

// The engine host holds at most this many Work resources and agent contexts together; a run beyond it is not
// started.
inline constexpr std::size_t kHandoffWorkRunLimit = 8;

// What a run needs to know of a brought tab: its address when it is a tab of the given profile, and whether a
// profile is private.
struct HandoffTabs {
  std::function<std::optional<MirroredTabAddress>(std::string_view profile, std::string tab)> find;
  std::function<bool(std::string_view profile)> is_private;
};

// The page a hand-off of `profile`'s conversation brings, when it brings one: the first tab bring whose tab the
// lookup knows for that profile with a web page address. A tab of another profile is never brought.
std::optional<MirroredTabAddress> handoff_page(const ipc::page_assist::PageAssistHandoffV1& handoff,
                                               const HandoffTabs& tabs, std::string_view profile);

class HandoffWorkRuns final : public PageAssistWorkPort {
 public:
  // `gate` tells whether Work may run now; the tab lookup is given once the page assistant's mirror exists.
  HandoffWorkRuns(std::shared_ptr<engine::PageEngine> engine, std::function<bool()> gate);
  ~HandoffWorkRuns() override;
  HandoffWorkRuns(const HandoffWorkRuns&) = delete;
  HandoffWorkRuns& operator=(const HandoffWorkRuns&) = delete;

  void set_tabs(HandoffTabs tabs);

  bool work_gate_open() override;
  asio::awaitable<std::optional<std::string>> start_work_from_handoff(ipc::page_assist::PageAssistHandoffV1 handoff,
                                                                      std::string profile) override;

  // The runs that hold a resource (opening or open), as last counted on the UI thread.
  std::size_t running() const;
  // Ends every run's resource on the UI thread; false when the engine no longer takes tasks.
  bool end_all();
  // Ends every run as `end_all` does and starts no run afterwards (a run already asking the engine is ended there).
  bool close();
  // Waits until no run holds a resource or the deadline passes: whether none does.
  bool wait_until_ended(platform::Clock& clock, platform::Clock::time_point deadline) const;

  struct UiRuns;

 private:
  std::shared_ptr<engine::PageEngine> engine_;
  std::function<bool()> gate_;
  mutable std::mutex tabs_mutex_;
  HandoffTabs tabs_;
  std::shared_ptr<UiRuns> runs_;
};

// The hand-off runs as the shell's Work resource record: active while a run holds a resource, and at the shell's
// shutdown it closes the runs and waits, within the shutdown's deadline, until their resources ended. The runs come
// later than the shell (with the page assistant), so the record reaches them through a link the program attaches.
class HandoffWorkLink {
 public:
  void attach(std::weak_ptr<HandoffWorkRuns> runs);
  std::shared_ptr<HandoffWorkRuns> runs() const;

 private:
  mutable std::mutex mutex_;
  std::weak_ptr<HandoffWorkRuns> runs_;
};

class HandoffWorkRecord final : public app::AgentBrowserResources {
 public:
  HandoffWorkRecord(std::shared_ptr<HandoffWorkLink> link, platform::Clock& clock);

  bool active() override;
  void begin_shutdown() override;
  void step() override {}
  bool finished() override { return !holds_resource(); }
  bool waiting() override { return holds_resource(); }
  bool has_page() override { return holds_resource(); }
  bool page_busy() override { return holds_resource(); }
  bool has_pending_deadline() override { return false; }
  bool has_pending_cleanup_proof() override { return false; }
  bool prove_cleanup(platform::Clock::time_point) override { return true; }
  void wait_while_page_busy(platform::Clock::time_point deadline) override;

 private:
  bool holds_resource() const;

  std::shared_ptr<HandoffWorkLink> link_;
  platform::Clock& clock_;
  bool closing_ = false;
};

}  // namespace nomvel::desktop
