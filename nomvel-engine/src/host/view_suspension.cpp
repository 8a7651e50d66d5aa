/*
 * Keeps the suspension tables in step with the views the caller allows to sleep. An applied set
 * wakes and forgets the views that dropped out, then has every view in the host reconsidered. Each
 * suspension is identified by its record's address together with the cell, target and document it
 * was made for, so a late timer cannot act on a newer one.
 */
#include "nomvel/engine/view_suspension.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace view_suspension {

// The view's wake, whether or not it sleeps under a record of ours.
bool wake(TaskView& view) {
  if (!view.native.web_view) return false;
  auto third = view.native.web_view->as_WebView_3();
  if (!third || *third == nullptr) return false;
  return (*third)->Resume().succeeded();
}

// Inspection is restored before the suspended mark is erased, because that mark decides whether
// there is anything to restore.
void forget_suspension(ViewTaskHost& host, SuspensionTables& tables, ViewKey view) {
  if (tables.suspended.contains(view)) keep_out_of_inspection(host, view, false);
  if (const auto entry = tables.entries.find(view); entry != tables.entries.end()) {
    if (entry->second.timer) cancel_native_timer(*entry->second.timer);
    tables.entries.erase(entry);
  }
  tables.suspended.erase(view);
  tables.suspend_pending.erase(view);
}

}  // namespace view_suspension

void keep_out_of_inspection(ViewTaskHost& host, ViewKey view, bool asleep) {
  if (host.inspection_excluded == nullptr) return;
  if (asleep) {
    host.inspection_excluded->insert(view);
  } else {
    host.inspection_excluded->erase(view);
  }
}

void apply_suspension_set_task(ViewTaskHost& host, SuspensionTables& tables, SuspensionServices& services,
                               const std::vector<SuspendableView>& views, std::shared_ptr<void> caller_record) {
  for (const SuspendableView& view : views) {
    // All tokens are checked before the tables change: one dead token drops the whole set and
    // leaves the previous one in force.
    if (!flag_reads_live(view.token)) return;
  }
  tables.caller_record = std::move(caller_record);
  ViewKeySet next;
  for (const SuspendableView& view : views) next.insert(view.view);
  // With A and B allowed before and B and C now, A is woken and forgotten, B keeps its entry, and
  // C is considered in the pass over the host's views below.
  for (const ViewKey& view : std::exchange(tables.allowed, {})) {
    if (next.contains(view)) continue;
    if (const auto found = host.views.find(view); found != host.views.end()) {
      static_cast<void>(view_suspension::wake(found->second));
    }
    view_suspension::forget_suspension(host, tables, view);
  }
  tables.allowed = std::move(next);
  for (auto& [key, view] : host.views) services.reevaluate_suspension(host, key);
  services.schedule_discard_probes(host);
}

// True only while the record is the very object in the table and the view still has the same cell,
// event target and committed document. A navigation to a new document therefore makes the record
// stale.
bool suspend_record_matches(ViewTaskHost& host, const SuspensionTables& tables, ViewKey view,
                            const SuspendRecord& record) {
  const auto entry = tables.entries.find(view);
  if (entry == tables.entries.end() || entry->second.record.get() != &record) return false;
  const auto found = host.views.find(view);
  if (found == host.views.end() || !found->second.events || found->second.native.cell != record.cell ||
      !record.cell) {
    return false;
  }
  const auto target = view_event_target(*found->second.events);
  if (!target || *target != record.target) return false;
  const CommittedDocumentState document = committed_document_state(*record.cell);
  return document.committed && document.epoch == record.document;
}

// Tests only the tables; unlike suspend_record_matches it does not ask whether the view or its
// document is still the same.
bool is_suspended_by(const SuspensionTables& tables, ViewKey view, const SuspendRecord& record) {
  const auto entry = tables.entries.find(view);
  return tables.suspended.contains(view) && entry != tables.entries.end() && entry->second.record.get() == &record;
}

bool resume_suspended_view(ViewTaskHost& host, ViewKey view) {
  const auto found = host.views.find(view);
  if (found == host.views.end()) return false;
  if (view_suspension::wake(found->second)) return true;
  base::write_log_line(kResumeRefusedLine);
  return false;
}

void suspend_timer_task(ViewTaskHost& host, SuspensionTables& tables, SuspensionServices& services, ViewKey view,
                        const SharedSuspendRecord& record) {
  if (!record || !suspend_record_matches(host, tables, view, *record)) return;
  // The atomic exchange lets one caller through for each record; a second run finds it claimed and
  // changes nothing.
  if (record->claimed.exchange(true, std::memory_order_acq_rel)) return;
  tables.suspend_pending.erase(view);
  // Must come before the suspended mark is erased below, since is_suspended_by reads that mark. A
  // refused resume is logged and the bookkeeping goes on regardless.
  if (is_suspended_by(tables, view, *record)) static_cast<void>(resume_suspended_view(host, view));
  if (const auto entry = tables.entries.find(view); entry != tables.entries.end() && entry->second.timer) {
    // Only the timer is taken out; the entry and its record stay in the table.
    cancel_native_timer(*std::exchange(entry->second.timer, std::nullopt));
  }
  if (tables.suspended.erase(view) > 0) keep_out_of_inspection(host, view, false);
  services.resume_deferred_style_inspection(host, view);
  services.probe_discard_safety(host, view);
}

}  // namespace nomvel::engine
