#pragma once
// Which tab views the engine keeps suspended, on the UI thread. The shell names the views that may sleep, each with
// its registration's liveness token; a view dropped from that list is woken at once. A view put to sleep under a
// suspend record has a retry timer; when it fires for the record that is still the view's current one, the view is
// woken, and what was deferred while it slept (its content-style inspection, its discard safety probe) runs now.
// What the engine does beyond these tables (which views to suspend, the style inspection, the discard probes) is
// behind `SuspensionServices`.

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/native_timer.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

struct ViewTaskHost;

inline constexpr std::string_view kResumeRefusedLine = "suspend: refused after its retry; the page stays awake";

// One suspension of a view: taken for its live target and committed document, claimed once by its timer.
struct SuspendRecord {
  ViewLiveFlag target;
  SharedViewCell cell;
  std::uint64_t document = 0;
  std::atomic<bool> claimed{false};
};
using SharedSuspendRecord = std::shared_ptr<SuspendRecord>;

struct ViewSuspension {
  SharedSuspendRecord record;
  std::optional<NativeTimerHandle> timer;
};

struct SuspensionTables {
  ViewKeySet allowed;    // the views the shell lets sleep
  ViewKeySet suspended;  // asleep under their entry's record
  ViewKeySet suspend_pending;
  ViewKeyMap<ViewSuspension> entries;
  std::shared_ptr<void> caller_record;  // the caller's record of the list in force
};

class SuspensionServices {
 public:
  virtual ~SuspensionServices() = default;
  // Whether the view should sleep now, asked of every view once the list changed.
  virtual void reevaluate_suspension(ViewTaskHost& host, ViewKey view) = 0;
  virtual void schedule_discard_probes(ViewTaskHost& host) = 0;
  virtual void resume_deferred_style_inspection(ViewTaskHost& host, ViewKey view) = 0;
  virtual void probe_discard_safety(ViewTaskHost& host, ViewKey view) = 0;
};

// A view the shell lets sleep, with its registration's token.
struct SuspendableView {
  ViewKey view;
  ViewLiveFlag token;
};

// A sleeping page is not read: previews, password polls and the like skip the view while `asleep`.
void keep_out_of_inspection(ViewTaskHost& host, ViewKey view, bool asleep);

// Installs the shell's list: nothing at all when any token of it is cleared; else every view that leaves the list is
// woken, each view re-evaluated and the discard probes scheduled.
void apply_suspension_set_task(ViewTaskHost& host, SuspensionTables& tables, SuspensionServices& services,
                               const std::vector<SuspendableView>& views, std::shared_ptr<void> caller_record);

// The record is still the view's current one: the view's entry holds it, under the same live target, cell and
// committed document.
bool suspend_record_matches(ViewTaskHost& host, const SuspensionTables& tables, ViewKey view,
                            const SuspendRecord& record);
bool is_suspended_by(const SuspensionTables& tables, ViewKey view, const SuspendRecord& record);
// Wakes the view; a wake the browser refuses writes `kResumeRefusedLine`. False when the view could not be woken.
bool resume_suspended_view(ViewTaskHost& host, ViewKey view);

// The view's suspend timer fired for `record`: nothing unless the record is still current and this is its first
// claim; then the view leaves the pending set, is woken when it sleeps under this record, its timer is cancelled and
// it leaves the suspended set; its deferred style inspection runs and its discard safety is probed again.
void suspend_timer_task(ViewTaskHost& host, SuspensionTables& tables, SuspensionServices& services, ViewKey view,
                        const SharedSuspendRecord& record);

}  // namespace nomvel::engine
