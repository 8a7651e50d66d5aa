// The security gates of a content view.

#include "nomvel/engine/view_gates.hpp"

#include <string>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_navigation.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace view_gates {

// The pointer leads into the map and is good only while the entry stays there, so callers look the
// view up again after calling services or emitting events.
ReportedView* gate_view(ViewGateHost& host, ViewKey view) {
  if (host.reports == nullptr) return nullptr;
  const auto found = host.reports->views.find(view);
  return found == host.reports->views.end() ? nullptr : &found->second;
}

// Sends nothing when the target no longer reads as live, so an event for a view that is gone is
// dropped.
void emit_gate_event(ViewGateHost& host, const ViewLiveFlag& target, EngineEvent event) {
  if (host.reports && host.reports->services && flag_reads_live(target)) {
    host.reports->services->emit_view_event(target, std::move(event));
  }
}

// One line, the same retirement as a user close, and one view-gone event to the target taken before.
void close_for_security(ViewGateHost& host, ViewKey view, const ViewLiveFlag& target, std::string_view line) {
  base::write_engine_diagnostic(line);
  if (host.services) host.services->retire_closing_view(view);
  emit_gate_event(host, target, EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(view)));
}

// Both parse, neither is the blank page, and scheme, host and port are equal.
bool same_origin_documents(std::string_view a, std::string_view b) {
  if (a == "about:blank" || b == "about:blank") return false;
  const auto left = url::parse(a);
  const auto right = url::parse(b);
  // The parsed form is compared with the blank page too, which catches spellings that turn into it
  // only through parsing.
  return left && right && left->href() != "about:blank" && right->href() != "about:blank" &&
         left->scheme() == right->scheme() && left->host() == right->host() && left->port() == right->port();
}

// The committed document of the cell, when it is still this one with a URL not yet published.
void adopt_source(ViewGateHost& host, ViewKey view, const SharedViewCell& cell, std::uint64_t document,
                  std::string_view source) {
  const auto published = host.published_sources.find(view);
  // Once a document's URL has been published it is left alone here, so the cell cannot drift from
  // what was reported.
  if (published != host.published_sources.end() && published->second == document) return;
  const auto canonical = canonical_document_url(source);
  if (!canonical) return;
  cell->locked([&](ViewCellState& state) {
    // Checked under the cell's lock, since the view may have retired or moved to another document
    // after the source was read.
    if (state.retired || !state.document || state.document->epoch != document ||
        state.document->phase != DocumentPhase::Committed) {
      return;
    }
    // Only a source of the same origin replaces the stored URL: a new path on the same scheme,
    // host and port is taken over, another host is not.
    if (same_origin_documents(source, state.document->url)) state.document->url = *canonical;
  });
}

}  // namespace view_gates

// True only while the view still has the same live flag and cell as the caller and that cell's
// committed document is the given one. The gates repeat this check after calls that may have
// changed the view.
bool view_gate_current(ViewGateHost& host, ViewKey view, const ViewLiveFlag& owner, const SharedViewCell& cell,
                       std::uint64_t document) {
  const auto* entry = view_gates::gate_view(host, view);
  if (entry == nullptr || !cell || entry->live_target != owner || entry->cell != cell) return false;
  return committed_document_state(*cell) == CommittedDocumentState{true, document};
}

// Checks the source of a newly committed document and publishes it once. A document that was
// already published returns false and emits nothing, so false does not by itself mean that the
// view was closed.
bool enforce_content_source_policy(ViewGateHost& host, ViewKey view, const ViewLiveFlag& owner,
                                   const SharedViewCell& cell, std::uint64_t document) {
  if (!view_gate_current(host, view, owner, cell, document)) return false;
  if (const auto published = host.published_sources.find(view);
      published != host.published_sources.end() && published->second == document) {
    return false;
  }
  // Taken before the source is adopted, so that the comparison further down can tell whether
  // adoption changed the URL.
  const auto before = committed_document_url(*cell);
  auto* entry = view_gates::gate_view(host, view);
  std::string source;
  std::uint8_t can_go_back = kHistoryStateUnknown;
  std::uint8_t can_go_forward = kHistoryStateUnknown;
  if (entry->web_view) {
    const auto web_view = entry->web_view;
    // A failed read leaves the source unread, not refused.
    if (auto read = web_view->get_Source()) source = std::move(*read);
    const HistoryFlags flags = agent_navigation_history(web_view);
    can_go_back = flags.back;
    can_go_forward = flags.forward;
  }
  // An unread source is empty and passes over this test. A source that was read and is not a
  // public web or extension URL closes the view, but only if the view is still on this document.
  if (!source.empty() && !core::is_public_web_or_extension_url_text(source)) {
    if (view_gate_current(host, view, owner, cell, document)) view_gates::close_for_security(host, view, owner, kSourceEscapedLine);
    return false;
  }
  if (!source.empty()) view_gates::adopt_source(host, view, cell, document, source);
  const auto committed = committed_document_url(*cell);
  if (!committed || committed->epoch != document) return false;
  const bool changed = before && before->epoch == document && before->url != committed->url;
  // The URL must still be the committed one as well as the document, because everything below
  // reports this exact string.
  if (!view_gate_current(host, view, owner, cell, document) ||
      !is_committed_document(*cell, document, committed->url)) {
    return false;
  }
  // A view without an entry gets a zero here, which differs from a nonzero document number and so
  // counts as a first publication.
  auto& published = host.published_sources[view];
  const bool first = published != document;
  published = document;
  entry = view_gates::gate_view(host, view);
  if (host.reports) host.reports->checked_committed_urls[view] = committed->url;
  for (auto& event : diff_navigation_state(view, entry->reported, committed->url, can_go_back, can_go_forward)) {
    view_gates::emit_gate_event(host, owner, std::move(event));
  }
  if (changed || first) {
    auto report = view_report_for(view);
    report.serial = document;
    report.text = committed->url;
    view_gates::emit_gate_event(host, owner, EngineEvent::of<EngineEventKind::DocumentCommitted>(std::move(report)));
    if (host.services) host.services->reinspect_content_styles(view);
  }
  // Looked up afresh, since the events and the style inspection above may have removed the view.
  entry = view_gates::gate_view(host, view);
  return entry != nullptr && entry->reported.url == committed->url;
}

// Makes a new document start unpresented: pending presentation is settled, the view is withdrawn
// from its targets and its controller is hidden. Returns true when that holds or had already been
// done for this document.
bool rearm_presentation_gate(ViewGateHost& host, ViewKey view, const ViewLiveFlag& owner, const SharedViewCell& cell,
                             std::uint64_t document) {
  if (!view_gate_current(host, view, owner, cell, document)) return false;
  auto& record = host.presentation[view];
  if (record.document == document) return true;
  // Kept by value, as the close further down needs the target even if the entry is gone by then.
  const ViewLiveFlag target = view_gates::gate_view(host, view)->live_target;
  // The record is updated before the services are called, so a nested call for the same document
  // returns at the check above.
  record.document = document;
  record.presented = false;
  record.mark = 0;
  if (host.services) host.services->settle_pending_presentation(view);
  const bool withdrawn = host.services == nullptr || host.services->withdraw_from_presentation_targets(view);
  bool hidden = true;
  if (auto* entry = view_gates::gate_view(host, view); entry != nullptr && entry->controller) {
    hidden = entry->controller->put_IsVisible(false).succeeded();
  }
  // If the view has moved on meanwhile, a failed withdrawal or hide no longer concerns this
  // document, and the view is not closed for it.
  if (!view_gate_current(host, view, owner, cell, document)) return false;
  if (withdrawn && hidden) return true;
  view_gates::close_for_security(host, view, target, kRearmFailedLine);
  return false;
}

std::optional<std::uint8_t> apply_exact_presentation(ViewGateHost& host, ViewKey view,
                                                     const std::function<std::optional<std::uint8_t>()>& apply) {
  // Any engaged result counts as success, including one that holds zero. A missing function is
  // treated like one that returned nothing and leads to the close below.
  if (auto result = apply ? apply() : std::nullopt) {
    host.presentation[view].presented = true;
    return result;
  }
  const auto* entry = view_gates::gate_view(host, view);
  // Taken before the withdrawal and the close, which may drop the entry. Without an entry the
  // target is empty.
  const ViewLiveFlag target = entry ? entry->live_target : ViewLiveFlag{};
  host.presentation[view].presented = false;
  if (host.services) static_cast<void>(host.services->withdraw_from_presentation_targets(view));
  view_gates::close_for_security(host, view, target, kExactPresentationFailedLine);
  return std::nullopt;
}

}  // namespace nomvel::engine
