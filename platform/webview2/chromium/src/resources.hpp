#pragma once
// A view's request filters and WebResourceRequested on the browser, served on the layer's own session of its page.
//
// The session has one Fetch interception, whose patterns one command replaces as a whole: the view keeps its filter
// set and reissues every pattern together with the document pattern of the navigation's veto whenever the set
// changes. A paused request that a filter covers raises WebResourceRequested; a handler's response is fulfilled, and
// without one the request goes on, except on a made-up host ("<name>.localhost"), which the browser would send to
// loopback: there the layer answers 404 itself, so nothing of those hosts ever reaches a socket. A deferral holds
// the paused request; every request is answered exactly once, and a deferral dropped uncompleted answers the
// default and is counted.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "navigation.hpp"
#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// WebView2's rule for filter addresses: '*' matches any run of characters, every other character itself.
bool filter_matches(std::string_view pattern, std::string_view uri);
// The protocol's resource type of a context; empty for ALL (every type).
std::string_view resource_type_of(WebResourceContext context);
// The context of a protocol resource type; OTHER for a type WebView2 has no context for.
WebResourceContext context_of_resource_type(std::string_view type);
// The Fetch pattern of a filter: WebView2's '*' kept, the protocol's own wildcard '?' and escape '\' escaped.
nlohmann::json fetch_pattern_of(std::string_view uri, WebResourceContext context);
// Whether a filter of context `filter` covers a request the browser named `request`.
bool filter_covers(WebResourceContext filter, WebResourceContext request);
// What a handler sees of a paused request (Fetch.requestPaused's parameters): address, method, the headers as
// "Name: value" lines and the body, from its entries or, failing those, its text. The browser names a document's
// destination only once the request leaves it, so a document request of the main frame or of a frame gets the
// "Sec-Fetch-Dest" its frame gives ("document" or "iframe") when its own headers carry none.
WebResourceRequest request_of_paused(const nlohmann::json& event, std::string_view document_destination = {});
// Fetch.fulfillRequest's parameters for `response` (its header lines as entries, the body in base64).
nlohmann::json fulfil_params(std::string_view request_id, const WebResourceResponse& response);
// The answer to a paused request that nobody answers, as a method and its parameters: on a made-up host the layer's
// own 404 (the browser would send it to loopback), else the request goes on with `continue_params`.
std::pair<std::string_view, nlohmann::json> default_answer(std::string_view request_id, bool made_up,
                                                           nlohmann::json continue_params);

class Resources;
struct PausedRequest;
// The hand-over of frames in processes of their own from the navigation to the view's filters.
Navigation::FrameRequests frame_requests_of(const std::weak_ptr<Resources>& resources);

class Resources : public std::enable_shared_from_this<Resources> {
 public:
  Resources(cdp::Connection& connection, std::string session) : connection_(connection), session_(std::move(session)) {}

  // The view the events name as their sender; none once it is gone.
  void set_sender(WebView* sender) { sender_ = sender; }
  // The caller closed the view: the members answer the closed-object failure and nothing is raised later. The
  // workers' requests it still holds outlive its session, so they get their default answer now.
  void close();

  Hr AddWebResourceRequestedFilter(std::string uri, WebResourceContext context,
                                   WebResourceRequestSourceKinds kinds = WebResourceRequestSourceKinds::DOCUMENT);
  Hr RemoveWebResourceRequestedFilter(std::string uri, WebResourceContext context,
                                      WebResourceRequestSourceKinds kinds = WebResourceRequestSourceKinds::DOCUMENT);
  // Runs after each change of the filters that name a kind of worker (the workers' own sessions follow them).
  void set_worker_filters_changed(std::function<void()> changed) { worker_filters_changed_ = std::move(changed); }
  // The Fetch patterns of the filters that cover the requests of `kind` (SHARED_WORKER or SERVICE_WORKER).
  nlohmann::json worker_patterns(WebResourceRequestSourceKinds kind) const;
  // A request paused on the session of a worker of `kind`: false when no filter of this view covers it (another
  // view may), else it is raised here and answered on that session.
  bool worker_paused(const std::string& session, WebResourceRequestSourceKinds kind, const nlohmann::json& event);
  Result<EventToken> add_WebResourceRequested(EventHandler<WebView, WebResourceRequestedEventArgs> handler) {
    return requested_.add(std::move(handler));
  }
  Hr remove_WebResourceRequested(EventToken token) { return requested_.remove(token); }

  // Pauses every request from now on and hands authentication challenges to the layer (authentication.hpp):
  // requests no filter covers go on at once.
  void intercept_all() {
    if (intercept_all_) return;
    intercept_all_ = true;
    reissue();
  }
  // An event of the layer session: requests other than documents (those come through the navigation first).
  void on_event(std::string_view method, std::string_view params);
  // A document request the navigation let go on; `continue_params` go on with it as the navigation wants.
  void document_allowed(const nlohmann::json& event, nlohmann::json continue_params);

  // A frame the browser put in a process of its own has a session of its own: it pauses what the filters cover
  // there as well, from its first request on. Answers the patterns its interception starts with; later changes of
  // the filter set reach it until it is detached.
  nlohmann::json frame_attached(const std::string& session);
  void frame_detached(const std::string& session);
  // A request paused on such a frame's session: its document, once the navigation let it go, or any other kind.
  void frame_paused(const std::string& session, const nlohmann::json& event, nlohmann::json continue_params);

  // Deferrals dropped uncompleted (each answered with its default).
  std::size_t dropped_deferrals() const { return dropped_; }
  void count_drop() { ++dropped_; }
  bool closed() const { return closed_; }
  void send(std::string_view method, const nlohmann::json& params);
  // On a frame's session, or on the view's own when `session` is empty.
  void send_on(const std::string& session, std::string_view method, const nlohmann::json& params);

 private:
  bool covered(std::string_view url, WebResourceContext context,
               WebResourceRequestSourceKinds source = WebResourceRequestSourceKinds::DOCUMENT) const;
  void paused(const nlohmann::json& event, WebResourceContext context, nlohmann::json continue_params,
              const std::string& session = {},
              WebResourceRequestSourceKinds source = WebResourceRequestSourceKinds::DOCUMENT,
              std::string_view document_destination = {});
  // Every pattern the sessions pause on: the navigation's document pattern, then one per filter.
  nlohmann::json patterns() const;
  void reissue();

  cdp::Connection& connection_;
  std::string session_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
  bool intercept_all_ = false;
  std::size_t dropped_ = 0;
  struct Filter {
    std::string uri;
    WebResourceContext context = WebResourceContext::ALL;
    WebResourceRequestSourceKinds kinds = WebResourceRequestSourceKinds::DOCUMENT;
    friend bool operator==(const Filter&, const Filter&) = default;
  };
  std::vector<Filter> filters_;  // as added, the same one possibly twice
  std::function<void()> worker_filters_changed_;
  std::vector<std::string> frame_sessions_;
  // Workers' requests raised here and not yet answered: their sessions are not the view's.
  std::vector<std::weak_ptr<PausedRequest>> worker_requests_;
  HandlerList<WebView, WebResourceRequestedEventArgs> requested_;
};

}  // namespace nomvel::platform::webview2::chromium
