#pragma once
// Work runs that start from the page assistant's hand-offs. A run takes the page its hand-off brings along (the first
// brought tab with a web page, as the tab mirror knows it) into a Work resource of its own, in the tab's profile and
// limited to that page's site, and its first browsing step opens the page there through the engine. The run is
// answered with its Work identifier once that page landed; a run whose page could not be opened is ended and
// answered with none. The runs' resources live on the engine's UI thread and end there.
//
// Only the program and its tests include this header: it brings in Asio's coroutine support.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/page_assist_desktop.hpp"

namespace nomvel::engine {
class PageEngine;
}

namespace nomvel::desktop {

// The engine host holds at most this many Work resources and agent contexts together; a run beyond it is not
// started.
inline constexpr std::size_t kHandoffWorkRunLimit = 8;

// What a run needs to know of a brought tab: its mirror entry, and whether its profile is private.
struct HandoffTabs {
  std::function<std::optional<MirroredTab>(std::string_view tab)> find;
  std::function<bool(std::string_view profile)> is_private;
};

// The page a hand-off brings, when it brings one: the first tab bring whose tab the lookup knows with a web page
// address.
std::optional<MirroredTab> handoff_page(const ipc::page_assist::PageAssistHandoffV1& handoff, const HandoffTabs& tabs);

class HandoffWorkRuns final : public PageAssistWorkPort {
 public:
  // `gate` tells whether Work may run now; the tab lookup is given once the page assistant's mirror exists.
  HandoffWorkRuns(std::shared_ptr<engine::PageEngine> engine, std::function<bool()> gate);
  ~HandoffWorkRuns() override;
  HandoffWorkRuns(const HandoffWorkRuns&) = delete;
  HandoffWorkRuns& operator=(const HandoffWorkRuns&) = delete;

  void set_tabs(HandoffTabs tabs);

  bool work_gate_open() override;
  asio::awaitable<std::optional<std::string>> start_work_from_handoff(
      ipc::page_assist::PageAssistHandoffV1 handoff) override;

  // The runs whose page is open, as last counted on the UI thread.
  std::size_t running() const;
  // Ends every run's resource on the UI thread; false when the engine no longer takes tasks.
  bool end_all();

  struct UiRuns;

 private:
  std::shared_ptr<engine::PageEngine> engine_;
  std::function<bool()> gate_;
  mutable std::mutex tabs_mutex_;
  HandoffTabs tabs_;
  std::shared_ptr<UiRuns> runs_;
};

}  // namespace nomvel::desktop
