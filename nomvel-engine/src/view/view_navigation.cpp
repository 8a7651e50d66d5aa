/*
 * Runs the navigation tasks of views held in a ViewTaskHost and reports their outcome as engine
 * events. navigate_view_task takes a request through its checks, begins a navigation epoch and
 * only then calls Navigate, rolling the epoch back if the start fails. History requests go out as
 * a DevTools protocol call whose callback parses, trims and emits the answer. Separately,
 * agent_navigation_history reads the back and forward flags and may have a leading blank entry
 * cleared.
 */
#include "nomvel/engine/view_navigation.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

// A view in the table answers through its own event target, which knows the registration the event router hears
// it by; the caller's target is used only for a view the table does not hold.
void refuse_navigation(ViewTaskHost& host, const NavigateViewRequest& request, std::string_view line) {
  // An empty line keeps the refusal out of the diagnostics, but the event is still sent.
  if (!line.empty()) base::write_engine_diagnostic(line);
  auto report = view_report_for(request.view);
  report.serial = request.request;
  auto event = EngineEvent::of<EngineEventKind::NavigationSettled>(std::move(report));
  if (const auto found = host.views.find(request.view); found != host.views.end() && found->second.events) {
    emit_view_event(*found->second.events, std::move(event));
    return;
  }
  if (host.events) host.events(std::move(event), request.target);
}

// The pointer leads into host.views, so it must not be kept past a change to that table. Null
// covers both a dead flag and a view the table lacks.
TaskView* live_view(ViewTaskHost& host, const ViewKey& view, const ViewLiveFlag& liveness) {
  if (!flag_reads_live(liveness)) return nullptr;
  const auto found = host.views.find(view);
  return found == host.views.end() ? nullptr : &found->second;
}

void emit_history(const SharedViewEventTarget& target, const ViewKey& view, std::uint64_t request,
                  NavigationHistory history) {
  if (!target) return;
  auto report = view_report_for(view);
  report.serial = request;
  report.record = EngineRecord::of(std::move(history));
  emit_view_event(*target, EngineEvent::of<EngineEventKind::NavigationHistoryReport>(std::move(report)));
}

}  // namespace

void navigate_view_task(ViewTaskHost& host, const NavigateViewRequest& request) {
  const auto profile = host.view_profiles.find(request.view);
  // A view without a profile entry, or a host without tables, passes this check; only a known
  // profile marked as tombstoned is refused.
  if (profile != host.view_profiles.end() && host.tables != nullptr &&
      host.tables->tombstoned.contains(profile->second)) {
    return refuse_navigation(host, request, kTombstonedNavigationLine);
  }
  if (!core::is_public_web_or_extension_url_text(request.url)) {
    return refuse_navigation(host, request, kInvalidNavigationTargetLine);
  }
  const auto found = host.views.find(request.view);
  if (found == host.views.end()) {
    if (host.events) {
      // A view missing from the table is answered as a failed creation instead of a settled
      // navigation, and goes to the caller's own target.
      host.events(EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(request.view)),
                  request.target);
    }
    return;
  }
  TaskView& view = found->second;
  const auto target = view.events ? view_event_target(*view.events) : std::nullopt;
  // A request naming another target than the view's own is dropped with no event at all.
  if (!target || *target != request.target) return;
  if (!view_admits_navigation(view.gate, request.url)) return refuse_navigation(host, request, {});
  const SharedViewCell cell = view.native.cell;
  // The epoch begins before Navigate, so a start that fails can be rolled back by its number. The
  // cell was copied above, so the rollback does not go through the table entry again.
  const auto epoch = cell ? begin_navigation_epoch(*cell, request.url, request.request) : std::nullopt;
  if (!epoch) return refuse_navigation(host, request, kNavigationEpochLine);
  const auto web_view = view.native.web_view;
  if (!web_view || web_view->Navigate(request.url).failed()) {
    // Only this task's navigation is undone: a newer one begun meanwhile stays.
    roll_back_provisional_document(*cell, *epoch);
    refuse_navigation(host, request, kNavigationNotStartedLine);
  }
}

void go_back_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness) {
  // A dead view or a host without reports ends the task silently; the caller hears no event.
  if (!flag_reads_live(liveness) || host.reports == nullptr) return;
  native_reload_or_history(*host.reports, view, ReloadKind::Back);
}

void go_forward_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness) {
  if (!flag_reads_live(liveness) || host.reports == nullptr) return;
  native_reload_or_history(*host.reports, view, ReloadKind::Forward);
}

void open_devtools_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness) {
  const TaskView* entry = live_view(host, view, liveness);
  if (entry == nullptr || !entry->native.web_view) return;
  static_cast<void>(entry->native.web_view->OpenDevToolsWindow());
}

// For a live view the request number comes back in one history report, from the callback or from
// the fallback at the end. A view that is gone gets no report.
void request_navigation_history_task(ViewTaskHost& host, ViewKey view, std::uint64_t request,
                                     const ViewLiveFlag& liveness) {
  TaskView* entry = live_view(host, view, liveness);
  if (entry == nullptr) return;
  // Target, view and request are copied for the callback, which may run when the table entry no
  // longer exists.
  const SharedViewEventTarget target = entry->events;
  const auto web_view = entry->native.web_view;
  const bool issued =
      web_view && !web_view
                       ->CallDevToolsProtocolMethod(
                           std::string(kNavigationHistoryMethod), "{}",
                           [target, view, request](platform::webview2::Hr hr, std::string answer) {
                             // Stays empty if the call failed or the answer could not be read;
                             // both are reported as an empty history.
                             std::optional<NavigationHistory> history;
                             if (!hr.failed()) history = read_navigation_history(answer);
                             emit_history(target, view, request,
                                          history ? trim_navigation_history(std::move(*history))
                                                  : NavigationHistory{});
                           })
                       .failed();
  if (!issued) emit_history(target, view, request, {});
}

// Keeps the current entry and up to kHistoryEntriesEachSide on either side. With 10 entries,
// current 6 and a side of 2, first is 4 and end is 9, so entries 4 to 8 remain and the current
// index becomes 2.
NavigationHistory trim_navigation_history(NavigationHistory history) {
  const std::size_t count = history.entries.size();
  if (count == 0) return history;
  // An index past the end is taken as the last entry: 12 among 10 entries becomes 9. The empty
  // case has returned already, since count - 1 would wrap around.
  const std::size_t current = std::min<std::size_t>(history.current_index, count - 1);
  // Compared before subtracting, because the unsigned difference would wrap near the start of the
  // history.
  const std::size_t first = current > kHistoryEntriesEachSide ? current - kHistoryEntriesEachSide : 0;
  const std::size_t end = std::min(count, current + kHistoryEntriesEachSide + 1);
  NavigationHistory trimmed;
  trimmed.entries.assign(std::make_move_iterator(history.entries.begin() + static_cast<std::ptrdiff_t>(first)),
                         std::make_move_iterator(history.entries.begin() + static_cast<std::ptrdiff_t>(end)));
  trimmed.current_index = current - first;
  return trimmed;
}

// True only for exactly two entries with the second one current and the first one the blank page.
// The size is checked before parsing, so an oversized answer costs no parse.
bool is_leading_blank_history(std::string_view answer) {
  if (answer.size() > kMaxHistoryTextBytes) return false;
  // With exceptions off, malformed text gives a discarded value, which is not an object and so
  // answers false.
  const auto json = nlohmann::json::parse(answer, nullptr, false);
  if (!json.is_object()) return false;
  const auto entries = json.find("entries");
  const auto index = json.find("currentIndex");
  if (entries == json.end() || !entries->is_array() || entries->size() != 2) return false;
  if (index == json.end() || !index->is_number_unsigned() || index->get<std::uint64_t>() != 1) return false;
  const auto& first = (*entries)[0];
  if (!first.is_object()) return false;
  const auto url = first.find("url");
  return url != first.end() && url->is_string() && url->get_ref<const std::string&>() == kBlankPageUrl;
}

void reset_blank_history_entry(std::shared_ptr<platform::webview2::WebView> web_view, bool call_failed,
                               std::string_view answer) {
  if (call_failed || !web_view || !is_leading_blank_history(answer)) return;
  static_cast<void>(web_view->CallDevToolsProtocolMethod(std::string(kResetHistoryMethod), "{}",
                                                         [](platform::webview2::Hr, std::string) {}));
}

HistoryFlags agent_navigation_history(const std::shared_ptr<platform::webview2::WebView>& web_view) {
  HistoryFlags flags;
  if (!web_view) return flags;
  const auto back = web_view->get_CanGoBack();
  const auto forward = web_view->get_CanGoForward();
  if (back) flags.back = *back ? 1 : 0;
  if (forward) flags.forward = *forward ? 1 : 0;
  // Back without forward is what a two-entry history standing on its second entry shows. Other
  // combinations save the protocol call.
  if (flags.back != 1 || flags.forward != 0) return flags;
  // The views this thread has checked; a view that has gone is dropped, so the set holds only live ones.
  thread_local std::vector<std::weak_ptr<platform::webview2::WebView>> checked;
  std::erase_if(checked, [](const auto& view) { return view.expired(); });
  // Neither pointer ordering before the other means both share one owner; this compares them
  // without locking the weak pointer.
  const auto seen = std::ranges::any_of(
      checked, [&](const auto& view) { return !view.owner_before(web_view) && !web_view.owner_before(view); });
  if (seen) return flags;
  // Recorded before the call, so a view is asked once even if the call fails. The flags returned
  // below were read earlier and do not reflect a reset.
  checked.push_back(web_view);
  static_cast<void>(web_view->CallDevToolsProtocolMethod(
      std::string(kNavigationHistoryMethod), "{}",
      [target = std::weak_ptr(web_view)](platform::webview2::Hr hr, std::string answer) {
        reset_blank_history_entry(target.lock(), hr.failed(), answer);
      }));
  return flags;
}

}  // namespace nomvel::engine
