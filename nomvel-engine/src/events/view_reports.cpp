/*
 * Turns what the browser tells about a view into engine events, and takes a closing view apart.
 * Reports about a document go out only while the view's live flag, its cell and the document epoch
 * still match those the caller holds; the title and reload paths check again after the native
 * call, which may have changed the host's views. Navigation state is compared with what was last
 * reported, so repeats stay silent. Closing empties the view's entry step by step and hands what
 * it owned to the caller.
 */
#include "nomvel/engine/view_reports.hpp"

#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/items.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

using core::ids::ItemId;
using Kind = EngineEventKind;

ViewReport report_of(ViewKey view) {
  ViewReport report;
  report.view = ItemId(core::Ulid{view.high, view.low});
  return report;
}

// The pointer leads into host.views, so callers look the view up again after a native call instead
// of keeping it.
ReportedView* find_view(ReportHost& host, ViewKey view) {
  const auto it = host.views.find(view);
  return it == host.views.end() ? nullptr : &it->second;
}

// The entry still holds these very handles, and its current and committed document carry the epoch.
bool same_document(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                   std::uint64_t epoch) {
  const auto* entry = find_view(host, view);
  // Comparing the handles as well as the key stops a late callback whose view has since been given
  // another flag or cell under the same key.
  if (entry == nullptr || entry->live_target != target || entry->cell != cell || !cell) return false;
  return current_document_epoch(*cell) == epoch &&
         committed_document_state(*cell) == CommittedDocumentState{true, epoch};
}

void emit(ReportHost& host, const ViewLiveFlag& target, EngineEvent event) {
  // Without services the event is dropped silently.
  if (host.services != nullptr) host.services->emit_view_event(target, std::move(event));
}

// None when the title cannot be read within its bounds.
std::optional<std::string> read_title(ReportedView& entry) {
  if (!entry.web_view) return std::nullopt;
  return read_document_title_bounded(*entry.web_view);
}

void emit_title(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const std::string& title) {
  auto report = report_of(view);
  report.text = core::page_title_or_untitled(title);
  emit(host, target, EngineEvent::of<Kind::TitleChanged>(std::move(report)));
}

// A missing web view or controller answers E_POINTER, so the caller treats it like any other
// failed native call. A hard reload asks the controller for its web view instead of using the one
// stored in the entry.
platform::webview2::Hr invoke(ReportedView& entry, ReloadKind kind) {
  using platform::webview2::E_POINTER;
  switch (kind) {
    case ReloadKind::Reload: return entry.web_view ? entry.web_view->Reload() : E_POINTER;
    case ReloadKind::Back: return entry.web_view ? entry.web_view->GoBack() : E_POINTER;
    case ReloadKind::Forward: return entry.web_view ? entry.web_view->GoForward() : E_POINTER;
    case ReloadKind::HardReload: {
      if (!entry.controller) return E_POINTER;
      auto web_view = entry.controller->get_CoreWebView2();
      if (!web_view) return web_view.error();
      if (!*web_view) return E_POINTER;
      // The answer tells nothing the page's own navigation events will not.
      return (*web_view)->CallDevToolsProtocolMethod(std::string(kHardReloadMethod), std::string(kHardReloadParams),
                                                     [](platform::webview2::Hr, std::string) {});
    }
  }
  return platform::webview2::E_INVALIDARG;
}

}  // namespace

std::optional<std::string> read_document_title_bounded(platform::webview2::WebView& web_view) {
  auto title = web_view.get_DocumentTitle();
  // The byte size is tested before the UTF-16 units are counted, so an oversized title is never
  // scanned. A title exactly at either bound still passes.
  if (!title || title->size() > kTitleByteBound) return std::nullopt;
  const auto units = core::utf8::count_utf16_units(*title);
  if (!units || *units > kTitleUtf16Bound) return std::nullopt;
  return std::move(*title);
}

// Stricter than same_document: the committed URL must also equal the one recorded as checked for
// this view. A document whose URL has no such record, or a different one, is not current.
bool committed_document_current(ReportHost& host, ViewKey view, const ViewLiveFlag& target,
                                const SharedViewCell& cell, std::uint64_t epoch) {
  if (find_view(host, view) == nullptr || !cell) return false;
  const auto committed = committed_document_url(*cell);
  if (!committed || committed->epoch != epoch) return false;
  const auto checked = host.checked_committed_urls.find(view);
  if (checked == host.checked_committed_urls.end() || checked->second != committed->url) return false;
  return same_document(host, view, target, cell, epoch);
}

void native_reload_or_history(ReportHost& host, ViewKey view, ReloadKind kind) {
  auto* entry = find_view(host, view);
  if (entry == nullptr) return;
  // Copies, not references: the native call may remove the entry, and these are then compared to
  // tell whether the same view is still there.
  const ViewLiveFlag target = entry->live_target;
  const SharedViewCell cell = entry->cell;
  // Success is not reported here; only a failed call goes on.
  if (!invoke(*entry, kind).failed()) return;
  // The native call may have run handlers: look the view up again.
  entry = find_view(host, view);
  if (entry == nullptr || entry->live_target != target || entry->cell != cell) return;
  base::write_engine_diagnostic(kNativeReloadFailedText);
  auto report = report_of(view);
  report.flags[0] = static_cast<std::uint8_t>(kind);
  emit(host, target, EngineEvent::of<Kind::NavigationActionFailed>(std::move(report)));
  if (!cell || host.services == nullptr) return;
  // The policy is enforced only if a document is committed, and under the epoch read now, after
  // the failure event was sent.
  if (const auto committed = committed_document_state(*cell); committed.committed) {
    host.services->enforce_content_source_policy(view, target, cell, committed.epoch);
  }
}

void report_committed_url(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                          std::uint64_t epoch) {
  if (!committed_document_current(host, view, target, cell, epoch)) return;
  auto committed = committed_document_url(*cell);
  // This is a second read of the URL, so its epoch is checked again before it goes into the
  // report.
  if (!committed || committed->epoch != epoch) return;
  auto report = report_of(view);
  report.text = std::move(committed->url);
  report.serial = epoch;
  emit(host, target, EngineEvent::of<Kind::DocumentCommittedAgain>(std::move(report)));
}

// A title that cannot be read is told as none ("Untitled"), here and at each change: left untold, the tab kept the
// name of the document before it, whose title the browser still gives when the new one commits.
void arm_title_reports(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                       std::uint64_t epoch) {
  if (!committed_document_current(host, view, target, cell, epoch)) return;
  const auto title = read_title(*find_view(host, view));
  // Reading the title calls into the browser, so the document may have been replaced meanwhile.
  // Once this check passes the entry is known to exist, which the unchecked lookup below relies
  // on.
  if (!same_document(host, view, target, cell, epoch)) return;
  find_view(host, view)->title_epoch = epoch;
  emit_title(host, view, target, title.value_or(std::string()));
}

void report_title_change(ReportHost& host, ViewKey view, const ViewLiveFlag& target, const SharedViewCell& cell,
                         std::uint64_t epoch) {
  // A change counts only after arm_title_reports has stored this epoch in the entry. It is asked
  // before the title is read and again after, so a title read across a document change is dropped.
  const auto armed = [&] {
    if (!committed_document_current(host, view, target, cell, epoch)) return false;
    const auto* entry = find_view(host, view);
    return entry->title_mark == 1 && entry->title_epoch == epoch;
  };
  if (!armed()) return;
  const auto title = read_title(*find_view(host, view));
  if (armed()) emit_title(host, view, target, title.value_or(std::string()));
}

std::vector<EngineEvent> diff_navigation_state(ViewKey view, ReportedNavigation& reported,
                                               std::optional<std::string_view> url, std::uint8_t can_go_back,
                                               std::uint8_t can_go_forward) {
  std::vector<EngineEvent> events;
  // Other URLs are neither reported nor remembered. Going from page A to such a URL and back to A
  // therefore sends no second event, because the remembered URL is still A.
  if (url && core::is_public_web_or_extension_url_text(*url) && reported.url != *url) {
    reported.url = std::string(*url);
    auto report = report_of(view);
    report.text = std::string(*url);
    events.push_back(EngineEvent::of<Kind::UrlCommitted>(std::move(report)));
  }
  // Both directions must be known. With 0 and 0 remembered, back 1 and forward unknown changes
  // nothing, while 1 and 0 sends one event with the flags 1, 0, 0.
  const bool known = can_go_back != kHistoryStateUnknown && can_go_forward != kHistoryStateUnknown;
  if (known && (reported.can_go_back != can_go_back || reported.can_go_forward != can_go_forward)) {
    reported.can_go_back = can_go_back;
    reported.can_go_forward = can_go_forward;
    auto report = report_of(view);
    report.flags = {can_go_back, can_go_forward, 0};
    events.push_back(EngineEvent::of<Kind::HistoryFlagsChanged>(std::move(report)));
  }
  return events;
}

DetachedView detach_view_for_close(ViewKey view, ReportedView& entry, ViewReportServices& services,
                                   ReservationLedger& ledger) {
  DetachedView detached;
  // The shared slot is cleared and the cell retired before the filters are removed.
  services.clear_shared_slot(view);
  if (entry.cell) retire_view_cell(*entry.cell);
  // The registration is taken out of the entry first, so its removal is tried once. A failure is
  // only noted in the result and does not stop the close.
  if (auto registration = std::exchange(entry.filter_registration, std::nullopt)) {
    detached.filter_removal_failed = services.remove_view_filters(*registration) != kFiltersRemoved;
  }
  entry.closing = true;
  // A construction that has already finished may hold a controller; it is taken over here so that
  // the caller receives it.
  if (entry.construction) {
    if (auto finished = entry.construction->take_finished_construction()) detached.controller = finished->controller;
  }
  detached.reservation = std::exchange(entry.reservation, std::nullopt);
  // Only a reservation with a controller behind it moves to the constructed class. If the ledger
  // refuses, the reservation is marked failed but still handed over.
  if (detached.controller && detached.reservation) {
    const std::uint8_t answer = ledger.move_reservation_class(*detached.reservation, kConstructedReservationClass);
    detached.reservation_moved = answer == kReservationMoved;
    if (!detached.reservation_moved) detached.reservation->failed = true;
  }
  // Read after the attempted move, not before it.
  if (detached.reservation) detached.reservation_class = detached.reservation->reservation_class;
  return detached;
}

void apply_presentation_changes(ReportHost& host, std::span<const PresentationChange> changes) {
  for (const auto& change : changes) {
    // The end mark stops the whole list, and changes after it are ignored. A change for an unknown
    // view is merely skipped.
    if (change.kind == kPresentationListEnd) return;
    auto* entry = find_view(host, change.view);
    if (entry == nullptr) continue;
    if (change.kind == kPresentationFullscreenState) {
      auto report = report_of(change.view);
      report.flags[0] = change.value ? 1 : 0;
      emit(host, entry->live_target, EngineEvent::of<Kind::PresentAloneRequested>(std::move(report)));
    } else if (change.kind == kPresentationLeaveFullscreen && entry->web_view && host.services != nullptr) {
      host.services->leave_page_fullscreen(*entry->web_view);
    }
  }
}

}  // namespace nomvel::engine
