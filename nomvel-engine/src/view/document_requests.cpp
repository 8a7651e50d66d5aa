// Document requests, the page icon and resume on a content view.

#include <utility>

#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/webview_host/bounded_text.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace {

constexpr webview_host::TextBound kNotedUriBound{kDocumentUriBound, kDocumentUriBound};
constexpr webview_host::TextBound kNotedMethodBound{kDocumentMethodBound, kDocumentMethodBound};
constexpr std::string_view kBlankPage = "about:blank";

// Gives no text both when the read failed and when the bounded reader gives none, so callers have
// one case to test.
std::optional<std::string> bounded_text(const wv2::Result<std::string>& text, webview_host::TextBound bound) {
  if (!text) return std::nullopt;
  return webview_host::read_bounded_webview_text(*text, bound);
}

bool record_stopped(NavigationRecord& record) {
  // A record whose holder failed counts as stopped: it is not to be trusted with more notes.
  return record.with([](NavigationNotes& notes) { return notes.stopped; }).value_or(true);
}

// Follows at most one blank navigation and one web navigation. With blank awareness, about:blank
// under id 7 is noted and a second one under id 8 is ignored. An https address under id 9 then
// becomes the web navigation, a redirect under 9 is accepted, and id 10 is ignored. Once a web
// navigation is seen, later blank pages change nothing.
void note_navigation(NavigationNotes& notes, bool blank_aware, std::string_view uri, std::uint64_t id) {
  if (blank_aware && uri == kBlankPage && !notes.web_seen) {
    if (!(notes.blank_seen && notes.blank_navigation_id != id)) {
      notes.blank_seen = true;
      notes.blank_navigation_id = id;
    }
  } else if (is_web_url(uri)) {
    // Only the first web navigation is followed; its redirects keep its id.
    if (!notes.web_seen || notes.web_navigation_id == id) {
      notes.web_seen = true;
      notes.web_navigation_id = id;
      // A redirect starts a new request, so a posted address noted for the earlier hop no longer
      // applies.
      notes.posted_url.reset();
    }
  }
}

}  // namespace

// Only the prefix is compared, and case-sensitively; the rest of the address is not validated.
bool is_web_url(std::string_view text) { return text.starts_with("http://") || text.starts_with("https://"); }

wv2::Hr on_navigation_starting_note(const DocumentNoteState& state, wv2::NavigationStartingEventArgs& args) {
  if (!state.record || record_stopped(*state.record)) return wv2::S_OK;
  const auto id = args.get_NavigationId();
  const auto uri = bounded_text(args.get_Uri(), kNotedUriBound);
  (void)state.record->with([&](NavigationNotes& notes) {
    // Tested again under the record's own access, because the registration may have been dropped
    // since the check at the top.
    if (notes.stopped) return;
    if (id && uri) note_navigation(notes, state.blank_aware, *uri, *id);
    // Set even when the id or address could not be read: something did start, though which
    // navigation is unknown.
    notes.started = true;
  });
  return wv2::S_OK;
}

wv2::Hr on_document_request(const DocumentNoteState& state, wv2::WebResourceRequestedEventArgs& args) {
  if (!state.record || record_stopped(*state.record)) return wv2::S_OK;
  // Every filter of the view delivers here; only top-level documents count.
  const auto context = args.get_ResourceContext();
  if (!context || *context != wv2::WebResourceContext::DOCUMENT) return wv2::S_OK;
  const auto request = args.get_Request();
  const auto uri = request ? webview_host::read_bounded_webview_text(request->uri, kNotedUriBound) : std::nullopt;
  const auto method =
      request ? webview_host::read_bounded_webview_text(request->method, kNotedMethodBound) : std::nullopt;
  // A web URL is never the blank page, so the blank-aware case needs no check of its own.
  const bool posted = uri && is_web_url(*uri) && method && *method != "GET";
  (void)state.record->with([&](NavigationNotes& notes) {
    if (notes.stopped) return;
    // Needs a web navigation already noted by the starting handler. Any readable method other than
    // GET counts as posted, PUT as well as POST, and a later such request replaces the address.
    if (posted && notes.web_seen) notes.posted_url = *uri;
    notes.started = true;
  });
  return wv2::S_OK;
}

// Both handlers copy one state and so share one record. The filter is added last, so the requests
// it brings in find both handlers in place. A failure after the first registration undoes what was
// done and returns the error.
std::expected<DocumentRequestRegistration, wv2::Hr> observe_document_requests(std::shared_ptr<wv2::WebView> web_view,
                                                                              bool blank_aware) {
  if (!web_view) return std::unexpected(wv2::E_POINTER);
  DocumentNoteState state{std::make_shared<NavigationRecord>(), blank_aware};
  auto requested = web_view->add_WebResourceRequested(
      [state](wv2::WebView&, wv2::WebResourceRequestedEventArgs& args) { return on_document_request(state, args); });
  if (!requested) return std::unexpected(requested.error());
  // Built before the second handler is added, with no starting token yet, so the cleanup can
  // already take this half-finished form.
  DocumentRequestRegistration registration{std::nullopt, *requested, web_view, state.record};
  auto starting = web_view->add_NavigationStarting(
      [state](wv2::WebView&, wv2::NavigationStartingEventArgs& args) {
        return on_navigation_starting_note(state, args);
      });
  if (!starting) {
    drop_document_request_registration(registration);
    return std::unexpected(starting.error());
  }
  registration.navigation_starting_token = *starting;
  if (const wv2::Hr hr = web_view->AddWebResourceRequestedFilter(std::string(kDocumentRequestFilter),
                                                                 wv2::WebResourceContext::DOCUMENT);
      hr.failed()) {
    drop_document_request_registration(registration);
    return std::unexpected(hr);
  }
  return registration;
}

bool watch_document_requests(ConstructedView& view, bool spare) {
  auto watch = observe_document_requests(view.web_view, spare);
  if (!watch) return false;
  view.document_notes = watch->record;
  // The cleanup empties the registration, which a non-mutable lambda can do only through a
  // pointer.
  view.registrations.add([registration = std::make_shared<DocumentRequestRegistration>(std::move(*watch))] {
    drop_document_request_registration(*registration);
  });
  return true;
}

void drop_document_request_registration(DocumentRequestRegistration& registration) {
  // Notes are stopped before the handlers come off, so an event that still arrives in between
  // records nothing.
  if (registration.record) {
    (void)registration.record->recover([](NavigationNotes& notes, bool) { notes.stopped = true; });
  }
  if (registration.web_view) {
    // The exchange clears the token as it is used, and the view and record are released at the
    // end, so a second call finds nothing to do.
    if (auto token = std::exchange(registration.navigation_starting_token, std::nullopt)) {
      (void)registration.web_view->remove_NavigationStarting(*token);
    }
    (void)registration.web_view->remove_WebResourceRequested(registration.resource_requested_token);
  }
  registration.web_view.reset();
  registration.record.reset();
}

// A registration without a view has nothing to take off. The favicon interface is asked for again
// because only the base view is kept.
FaviconRegistration::~FaviconRegistration() {
  if (!web_view_) return;
  if (auto icons = web_view_->as_WebView_15(); icons && *icons != nullptr) (void)(*icons)->remove_FaviconChanged(token_);
}

// Gives nothing when the view is missing, lacks the favicon interface or refuses the handler. The
// owner moves into the handler's state, which keeps it alive as long as the handler is held.
std::optional<FaviconRegistration> observe_favicon(const HostViewEntry& view, std::shared_ptr<const void> owner,
                                                   ViewEventSink route, FaviconCompletion completion) {
  if (!view.web_view) return std::nullopt;
  auto icons = view.web_view->as_WebView_15();
  if (!icons || *icons == nullptr) return std::nullopt;
  FaviconHandlerState state{std::move(owner), view.cell, std::move(route), std::move(completion)};
  auto token = (*icons)->add_FaviconChanged([state = std::move(state)](wv2::WebView& sender,
                                                                        wv2::EmptyEventArgs& args) {
    return on_favicon_changed(state, sender, args);
  });
  if (!token) return std::nullopt;
  return FaviconRegistration(view.web_view, *token);
}

wv2::Hr on_favicon_changed(const FaviconHandlerState& state, wv2::WebView& sender, wv2::EmptyEventArgs&) {
  if (!state.cell) return wv2::S_OK;
  // Read before the icon is requested and carried into the callback, so the icon is reported with
  // the document committed at that moment, even if the view has moved on when the image arrives.
  auto committed = committed_document_url(*state.cell);
  if (!committed) return wv2::S_OK;
  auto icons = sender.as_WebView_15();
  if (!icons || *icons == nullptr) return wv2::S_OK;
  const auto uri = (*icons)->get_FaviconUri();
  // Without an icon address there is no image to fetch, and the completion is not called.
  if (!uri || uri->empty()) return wv2::S_OK;
  (void)(*icons)->GetFavicon(wv2::FaviconImageFormat::PNG,
                             [completion = state.completion, committed = std::move(*committed),
                              route = state.route](wv2::Hr hr, std::string png) mutable {
                               if (completion) completion(hr, std::move(png), std::move(committed), route);
                             });
  return wv2::S_OK;
}

// Does nothing when the controller, its view or the interface with Resume is missing, and ignores
// the result of the resume, so callers learn of no failure.
void resume_view(const HostViewEntry& view) {
  if (!view.controller) return;
  auto web_view = view.controller->get_CoreWebView2();
  if (!web_view || !*web_view) return;
  auto waking = (*web_view)->as_WebView_3();
  if (!waking || *waking == nullptr) return;
  (void)(*waking)->Resume();
}

}  // namespace nomvel::engine
