#pragma once
// A view's navigations and history on the browser, followed on the layer's own session of its page target.
//
// Each cross-document navigation of the main frame gets one NavigationId of ours. A document request pauses (Fetch,
// Document requests at the Request stage) before it leaves, and NavigationStarting is raised there: allowed, the
// request goes on; cancelled, it fails as aborted and the old page stays. A redirect pauses again and raises the
// event once more under the same id. Documents that never reach the network (about:blank, data:, back/forward-cache
// restores) are seen when the frame starts navigating or, at the latest, when it commits; a cancel there is a stop,
// at best. Then: the commit raises ContentLoading (an error page flagged), SourceChanged when the address changed,
// HistoryChanged once the re-read history differs; the load event ends the navigation, a failed document request ends
// it with its status once its error page loaded, and a newer navigation, a stop or the end of the target end it
// cancelled. Every id ends exactly once; after the caller's own Close nothing more is raised.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

// WebView2's bound on NavigateToString's markup.
inline constexpr std::size_t kMaxNavigateToStringBytes = 2'097'152;
// The page-side name of the binding the window.close replacement calls.
inline constexpr std::string_view kCloseBinding = "__nomvelWindowClose";

class Navigation : public std::enable_shared_from_this<Navigation> {
 public:
  // `frame_id` is the page's main frame (the page target's own id).
  Navigation(UiLoop& loop, cdp::Connection& connection, std::string session, std::string frame_id);

  // Switches on, on the layer session, what navigations are followed by; sent before any Navigate of the caller.
  void start();
  // The view the events name as their sender; none once it is gone.
  void set_sender(WebView* sender) { sender_ = sender; }
  // An event of the layer session.
  void on_event(std::string_view method, std::string_view params);
  // A frame the browser put in a process of its own was attached, still paused, on `session`: its document
  // requests pause too from the first one on (send before the frame is resumed).
  void frame_attached(const std::string& session);
  // An event of such a frame's session.
  void on_frame_event(const std::string& session, std::string_view method, std::string_view params);
  // Such a frame's session ended.
  void frame_detached(const std::string& session);
  // The page target's title changed (the browser session's target info).
  void on_title(std::string title);
  // The layer's world saw the top document's title change: the browser announces no title its page sets once its
  // address is shown, so this is how a later title is heard. An empty one is the browser's to name (its address).
  void on_document_title(std::string title);
  // The layer world's watch of the document's title, reporting each change as a "title" message.
  static std::string title_world_script(std::string_view binding);
  // The browser closed the page itself: the open navigation ends cancelled, and the owner is asked to close.
  void on_target_destroyed();
  // A download of `url` began in the main frame: the open navigation to that address, not yet committed, became it
  // and ends cancelled (the page stays). The browser ends most such navigations itself (their document request is
  // aborted); a link that asks for a download pauses its request as a document and ends no navigation.
  void became_download(std::string_view url);
  // The page's renderer or the whole browser ended: the open navigation ends cancelled.
  void on_process_gone();
  // A call the page must answer is about to be sent. Made from a NavigationStarting handler of a navigation the
  // browser has begun, it would be held by the browser until that navigation is over, which waits for the handler:
  // a navigation of the caller's is then taken back from the browser, and made again under the same id once its
  // handlers let it go. True when it was taken back.
  bool free_page_for_call();
  // The caller closed the view: the open navigation ends unannounced, and nothing is raised later.
  void close();
  // Where a document request the veto let go is handed on (the view's request filters); by default it continues.
  using DocumentContinuation = std::function<void(const nlohmann::json& event, nlohmann::json continue_params)>;
  void set_document_continuation(DocumentContinuation next) { continuation_ = std::move(next); }
  // Why the layer itself aborted a document of `url` (a certificate error it refused), if it did.
  using AbortCause = std::function<std::optional<WebErrorStatus>(std::string_view url)>;
  void set_abort_cause(AbortCause cause) { abort_cause_ = std::move(cause); }
  // Where frames in processes of their own are handed (the view's request filters): the patterns a frame's session
  // starts with, its paused requests (documents the veto let go, and every other kind) and its end. Without them a
  // frame pauses its documents only, and they go on once allowed.
  struct FrameRequests {
    std::function<nlohmann::json(const std::string& session)> attached;
    std::function<void(const std::string& session, const nlohmann::json& event, nlohmann::json continue_params)>
        paused;
    std::function<void(const std::string& session)> detached;
  };
  void set_frame_requests(FrameRequests requests) { frame_requests_ = std::move(requests); }

  Hr Navigate(std::string uri);
  Hr NavigateToString(std::string html);
  Hr NavigateWithWebResourceRequest(WebResourceRequest request);
  Hr Reload();
  Hr Stop();
  Hr GoBack() { return go_to_entry(-1); }
  Hr GoForward() { return go_to_entry(1); }
  Result<bool> get_CanGoBack() const;
  Result<bool> get_CanGoForward() const;
  Result<std::string> get_Source() const;
  Result<std::string> get_DocumentTitle() const;
  bool builtin_error_page() const { return builtin_error_page_; }
  void set_builtin_error_page(bool enabled) { builtin_error_page_ = enabled; }

  HandlerList<WebView, NavigationStartingEventArgs> starting;
  HandlerList<WebView, NavigationStartingEventArgs> frame_starting;
  HandlerList<WebView, ContentLoadingEventArgs> content_loading;
  HandlerList<WebView, NavigationCompletedEventArgs> completed;
  HandlerList<WebView, SourceChangedEventArgs> source_changed;
  HandlerList<WebView, EmptyEventArgs> history_changed;
  HandlerList<WebView, EmptyEventArgs> title_changed;
  HandlerList<WebView, EmptyEventArgs> close_requested;

  struct Record;

 private:
  using Rec = std::shared_ptr<Record>;
  struct Ending {
    Rec record;
    bool success = false;
    WebErrorStatus status = WebErrorStatus::UNKNOWN;
  };

  bool live() const { return !closed_ && sender_ != nullptr; }
  void send(std::string_view method, const nlohmann::json& params);
  Rec begin(std::string url, std::string loader_id);
  bool raise_starting(const Rec& record, bool redirected);
  void end(const Rec& record, bool success, WebErrorStatus status);
  void flush_endings();
  void refresh_history();
  void set_source(std::string source, bool new_document);
  // Stores the Source; true when it changed. The caller raises SourceChanged for it.
  bool take_source(std::string source);
  void raise_source_changed(bool new_document);
  Hr go_to_entry(int delta);
  void send_navigate(std::string uri);
  void wound_down(const Rec& record);
  // A navigation taken back while its handlers ran and then allowed: made again once the browser is over with it.
  void remake(const Rec& record);
  void send_remade(const Rec& record);

  void request_paused(const nlohmann::json& event);
  void frame_request_paused(const std::string& session, const nlohmann::json& event);
  void started_navigating(const nlohmann::json& event);
  void frame_navigated(const nlohmann::json& event);
  void document_failed(const Rec& record, std::string_view error_text);
  void loaded(const Rec& record);
  void read_title();
  void continue_document(const nlohmann::json& event, nlohmann::json params);

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string session_;
  std::string frame_id_;
  WebView* sender_ = nullptr;
  bool closed_ = false;
  bool builtin_error_page_ = true;

  std::uint64_t next_id_ = 0;
  Rec current_;  // the main frame's open navigation
  // A title change and endings held back until the reads of history and title that a commit or a load started have
  // answered, so that HistoryChanged, then DocumentTitleChanged, then NavigationCompleted come in that order.
  std::deque<Ending> endings_;
  int history_reads_ = 0;
  bool title_changed_ = false;
  bool history_known_ = false;  // the first read only fills the cache
  bool first_commit_seen_ = false;
  bool reset_pending_ = false;  // the opening blank entry is still to be dropped
  int history_generation_ = 0;  // counts the drops

  std::string source_ = "about:blank";
  std::string title_;
  std::int64_t history_index_ = 0;
  std::vector<std::pair<std::int64_t, std::string>> history_;  // (entry id, url)

  // Counts the caller's navigation calls: a call's answer is the newest call's only while none came after it.
  std::uint64_t navigate_calls_ = 0;
  // A call the browser dropped as the same as a navigation the layer refused and the browser has not yet wound down
  // (Chromium drops a call to the address of a navigation still in flight): made again once that navigation is over.
  // A newer call, a stop or any navigation that begins drops it.
  struct HeldCall {
    Rec behind;
    std::string uri;
  };
  std::optional<HeldCall> held_call_;
  // The address of the layer's last Page.navigate whose document request has not paused yet.
  std::optional<std::string> asked_;
  // The navigation whose NavigationStarting handlers run now, its document request paused.
  Rec raising_;
  // The extra headers of NavigateWithWebResourceRequest, for the first document request of its URL.
  std::optional<std::pair<std::string, std::string>> first_request_headers_;
  // The last navigation the page itself asked for (a link, a form), to tell user-initiated ones.
  std::optional<std::pair<std::string, std::string>> requested_;  // (url, reason)
  std::pair<std::string, bool> gesture_;  // (loader, whether its document request carried a user gesture)
  DocumentContinuation continuation_;
  AbortCause abort_cause_;
  FrameRequests frame_requests_;
};

// The navigation members of the browser's web view, served by its Navigation.
class NavigatingWebView : public WebView, public WebView_10 {
 public:
  explicit NavigatingWebView(std::shared_ptr<Navigation> navigation) : navigation_(std::move(navigation)) {
    navigation_->set_sender(this);
  }
  ~NavigatingWebView() override { navigation_->set_sender(nullptr); }
  NavigatingWebView(const NavigatingWebView&) = delete;
  NavigatingWebView& operator=(const NavigatingWebView&) = delete;

  Hr Navigate(std::string uri) final {
    woken();
    return navigation_->Navigate(std::move(uri));
  }
  Hr NavigateToString(std::string html) final {
    woken();
    return navigation_->NavigateToString(std::move(html));
  }
  Hr NavigateWithWebResourceRequest(WebResourceRequest request) final {
    woken();
    return navigation_->NavigateWithWebResourceRequest(std::move(request));
  }
  Hr Reload() final {
    woken();
    return navigation_->Reload();
  }
  Hr Stop() final {
    woken();
    return navigation_->Stop();
  }
  Hr GoBack() final {
    woken();
    return navigation_->GoBack();
  }
  Hr GoForward() final {
    woken();
    return navigation_->GoForward();
  }
  Result<bool> get_CanGoBack() final { return navigation_->get_CanGoBack(); }
  Result<bool> get_CanGoForward() final { return navigation_->get_CanGoForward(); }
  Result<std::string> get_Source() final { return navigation_->get_Source(); }
  Result<std::string> get_DocumentTitle() final { return navigation_->get_DocumentTitle(); }

  Result<EventToken> add_NavigationStarting(EventHandler<WebView, NavigationStartingEventArgs> h) final {
    return navigation_->starting.add(std::move(h));
  }
  Hr remove_NavigationStarting(EventToken t) final { return navigation_->starting.remove(t); }
  Result<EventToken> add_FrameNavigationStarting(EventHandler<WebView, NavigationStartingEventArgs> h) final {
    return navigation_->frame_starting.add(std::move(h));
  }
  Hr remove_FrameNavigationStarting(EventToken t) final { return navigation_->frame_starting.remove(t); }
  Result<EventToken> add_ContentLoading(EventHandler<WebView, ContentLoadingEventArgs> h) final {
    return navigation_->content_loading.add(std::move(h));
  }
  Hr remove_ContentLoading(EventToken t) final { return navigation_->content_loading.remove(t); }
  Result<EventToken> add_NavigationCompleted(EventHandler<WebView, NavigationCompletedEventArgs> h) final {
    return navigation_->completed.add(std::move(h));
  }
  Hr remove_NavigationCompleted(EventToken t) final { return navigation_->completed.remove(t); }
  Result<EventToken> add_SourceChanged(EventHandler<WebView, SourceChangedEventArgs> h) final {
    return navigation_->source_changed.add(std::move(h));
  }
  Hr remove_SourceChanged(EventToken t) final { return navigation_->source_changed.remove(t); }
  Result<EventToken> add_HistoryChanged(EventHandler<WebView, EmptyEventArgs> h) final {
    return navigation_->history_changed.add(std::move(h));
  }
  Hr remove_HistoryChanged(EventToken t) final { return navigation_->history_changed.remove(t); }
  Result<EventToken> add_DocumentTitleChanged(EventHandler<WebView, EmptyEventArgs> h) final {
    return navigation_->title_changed.add(std::move(h));
  }
  Hr remove_DocumentTitleChanged(EventToken t) final { return navigation_->title_changed.remove(t); }
  Result<EventToken> add_WindowCloseRequested(EventHandler<WebView, EmptyEventArgs> h) final {
    return navigation_->close_requested.add(std::move(h));
  }
  Hr remove_WindowCloseRequested(EventToken t) final { return navigation_->close_requested.remove(t); }

  // ICoreWebView2_10's authentication requests are not served yet.
  Result<EventToken> add_BasicAuthenticationRequested(
      EventHandler<WebView, BasicAuthenticationRequestedEventArgs>) override {
    return std::unexpected(E_NOTIMPL);
  }
  Hr remove_BasicAuthenticationRequested(EventToken) override { return E_NOTIMPL; }
  Result<WebView_10*> as_WebView_10() override { return this; }

 protected:
  Navigation& navigation() { return *navigation_; }
  // Runs before each navigation call (a suspended view wakes first).
  virtual void woken() {}

 private:
  std::shared_ptr<Navigation> navigation_;
};

// The Fetch pattern that pauses every document request for the veto; each Fetch.enable of the session carries it.
nlohmann::json document_fetch_pattern();
// The text of a data URL that holds `html` as a UTF-8 document.
std::string html_data_url(std::string_view html);
// WebView2's header text ("Name: value" lines) merged over a paused request's headers (a JSON object), as the
// protocol's header entries; a later line of the same name (in any case) replaces an earlier one.
nlohmann::json merged_headers(const nlohmann::json& original, std::string_view extra);

}  // namespace nomvel::platform::webview2::chromium
