#include "navigation.hpp"

#include <algorithm>
#include <utility>
#include <nlohmann/json.hpp>

#include "layer_messages.hpp"
#include "nomvel/platform/webview2/navigation_args.hpp"
#include "nomvel/platform/webview2/net_errors.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// Replaces window.close in every document of the main world with a request to the owner; the binding itself is
// taken off the page's global object so a page cannot find it by name.
constexpr std::string_view kCloseShim = R"JS((() => {
  const request = globalThis.__nomvelWindowClose;
  if (typeof request !== 'function') return;
  delete globalThis.__nomvelWindowClose;
  window.close = function close() { request(''); };
})();)JS";

// Addresses Navigate takes: a scheme with an authority, or the blank and data documents.
bool navigable(std::string_view uri) {
  return uri.find("://") != std::string_view::npos || uri.starts_with("about:") || uri.starts_with("data:");
}

// Documents the Fetch pause sees; the others never reach the network.
bool fetched(std::string_view url) { return url.starts_with("http://") || url.starts_with("https://"); }

bool user_initiating(std::string_view reason) {
  return reason == "anchorClick" || reason == "formSubmissionGet" || reason == "formSubmissionPost";
}

// The same address, give or take the slash the browser adds to an empty path.
bool same_address(std::string_view a, std::string_view b) {
  if (a == b) return true;
  if (a.size() + 1 == b.size()) return b.ends_with('/') && b.starts_with(a);
  if (b.size() + 1 == a.size()) return a.ends_with('/') && a.starts_with(b);
  return false;
}

// The events of the page's session the navigation reads. Any other is left unread, its parameters unparsed: a page
// decides how many of some arrive, and how long they are.
constexpr std::string_view kNavigationEvents[] = {
    "Fetch.requestPaused",     "Page.frameStartedNavigating",  "Page.frameNavigated",
    "Page.lifecycleEvent",     "Page.frameStoppedLoading",     "Network.responseReceived",
    "Network.loadingFailed",   "Page.navigatedWithinDocument", "Page.frameRequestedNavigation",
    "Network.requestWillBeSent", "Runtime.bindingCalled",
};

bool same_name(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

struct Navigation::Record {
  std::uint64_t id = 0;
  std::string url;
  std::string loader_id;   // the navigation's loader; its document request has the same network id
  std::string request_id;  // the Fetch request paused last
  bool started = false;    // NavigationStarting raised
  bool user_initiated = false;
  bool committed = false;
  bool error_page = false;
  bool ended = false;
  // Refused by the layer; the browser winds it down in its own time, and is over with it once it says the document
  // failed, answers the call that began it or stops loading the frame.
  bool refused = false;
  bool wound_down = false;
  // Begun by the layer's own Page.navigate (a call of the caller's), so the layer can make it again.
  bool from_call = false;
  // Taken back from the browser while its NavigationStarting handlers ran, so that the page could answer them: the
  // browser holds every call to the page while a navigation of its frame is under way. Allowed, it is made again
  // under the same id; the loader the browser dropped is `aside_loader`.
  bool set_aside = false;
  std::string aside_loader;
  // Made again: the next navigation the browser begins to its address is this one, announced already.
  bool remaking = false;
  std::optional<std::string> extra_headers;  // NavigateWithWebResourceRequest's, taken by its first request
  std::optional<WebErrorStatus> failure;
  int http_status = 0;
};

std::string html_data_url(std::string_view html) {
  static constexpr std::string_view kHex = "0123456789ABCDEF";
  std::string url = "data:text/html;charset=utf-8,";
  url.reserve(url.size() + html.size());
  for (const char c : html) {
    const auto byte = static_cast<unsigned char>(c);
    // Escapes what the address parser would drop or read otherwise (line breaks, tabs, '%', the fragment's '#'),
    // and every byte outside printable ASCII.
    if (byte <= 0x20 || byte >= 0x7F || byte == '%' || byte == '#') {
      url += '%';
      url += kHex[byte >> 4];
      url += kHex[byte & 0x0F];
    } else {
      url += c;
    }
  }
  return url;
}

Json merged_headers(const Json& original, std::string_view extra) {
  std::vector<std::pair<std::string, std::string>> headers;
  auto put = [&headers](std::string name, std::string value) {
    for (auto& header : headers) {
      if (same_name(header.first, name)) {
        header.second = std::move(value);
        return;
      }
    }
    headers.emplace_back(std::move(name), std::move(value));
  };
  if (original.is_object()) {
    for (const auto& [name, value] : original.items()) put(name, value.is_string() ? value.get<std::string>() : "");
  }
  while (!extra.empty()) {
    const auto end = extra.find('\n');
    std::string_view line = extra.substr(0, end);
    extra = end == std::string_view::npos ? std::string_view{} : extra.substr(end + 1);
    if (line.ends_with('\r')) line.remove_suffix(1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    put(std::string(line.substr(0, colon)), std::string(value));
  }
  Json out = Json::array();
  for (auto& [name, value] : headers) out.push_back(Json{{"name", std::move(name)}, {"value", std::move(value)}});
  return out;
}

Json document_fetch_pattern() {
  return Json{{"urlPattern", "*"}, {"resourceType", "Document"}, {"requestStage", "Request"}};
}

void Navigation::continue_document(const Json& event, Json params) {
  if (continuation_) return continuation_(event, std::move(params));
  send("Fetch.continueRequest", params);
}

Navigation::Navigation(UiLoop& loop, cdp::Connection& connection, std::string session, std::string frame_id)
    : loop_(loop), connection_(connection), session_(std::move(session)), frame_id_(std::move(frame_id)) {}

void Navigation::send(std::string_view method, const Json& params) {
  connection_.send(session_, method, params.dump(), [](cdp::Reply) {});
}

void Navigation::start() {
  send("Fetch.enable", Json{{"patterns", Json::array({document_fetch_pattern()})}});
  send("Network.enable", Json::object());
  send("Page.setLifecycleEventsEnabled", Json{{"enabled", true}});
  // Bindings reach the page only while the session's runtime domain is on.
  send("Runtime.enable", Json::object());
  send("Runtime.addBinding", Json{{"name", kCloseBinding}});
  send("Page.addScriptToEvaluateOnNewDocument", Json{{"source", kCloseShim}, {"runImmediately", true}});
  refresh_history();
}

// ---------------------------------------------------------------------------------------------------------------
// Events.

void Navigation::on_event(std::string_view method, std::string_view params) {
  if (closed_ || std::ranges::find(kNavigationEvents, method) == std::end(kNavigationEvents)) return;
  // The page's own messages come as bindings too, as long as it likes: only a call that names the close binding is
  // read.
  if (method == "Runtime.bindingCalled" && params.find(kCloseBinding) == std::string_view::npos) return;
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  if (method == "Fetch.requestPaused") return request_paused(event);
  if (method == "Page.frameStartedNavigating") return started_navigating(event);
  if (method == "Page.frameNavigated") return frame_navigated(event);
  if (method == "Page.lifecycleEvent") {
    if (event.value("name", "") != "load" || event.value("frameId", "") != frame_id_) return;
    const Rec record = current_;
    if (!record || record->ended || !record->committed || event.value("loaderId", "") != record->loader_id) return;
    return loaded(record);
  }
  if (method == "Page.frameStoppedLoading") {
    // A committed document whose load event never came (a stop inside it) ends here.
    const Rec record = current_;
    if (event.value("frameId", "") != frame_id_ || !record) return;
    if (record->refused) return wound_down(record);
    if (record->ended || !record->committed) return;
    return loaded(record);
  }
  if (method == "Network.responseReceived") {
    const Rec record = current_;
    if (record && event.value("type", "") == "Document" && event.value("frameId", "") == frame_id_ &&
        event.value("loaderId", "") == record->loader_id) {
      record->http_status = event.value("response", Json::object()).value("status", 0);
    }
    return;
  }
  if (method == "Network.loadingFailed") {
    const Rec record = current_;
    if (record && event.value("type", "") == "Document" && event.value("requestId", "") == record->loader_id) {
      if (record->refused) return wound_down(record);
      document_failed(record, event.value("errorText", ""));
    }
    return;
  }
  if (method == "Page.navigatedWithinDocument") {
    if (event.value("frameId", "") != frame_id_) return;
    set_source(event.value("url", source_), false);
    return refresh_history();
  }
  if (method == "Page.frameRequestedNavigation") {
    if (event.value("frameId", "") == frame_id_) requested_.emplace(event.value("url", ""), event.value("reason", ""));
    return;
  }
  if (method == "Network.requestWillBeSent") {
    // The document request says whether it carries the user's gesture (a trusted click or key); it comes before
    // its pause.
    if (event.value("type", "") == "Document" && event.value("frameId", "") == frame_id_ &&
        event.value("requestId", "") == event.value("loaderId", "")) {
      gesture_ = {event.value("loaderId", ""), event.value("hasUserGesture", false)};
    }
    return;
  }
  if (method == "Runtime.bindingCalled") {
    if (event.value("name", "") != kCloseBinding) return;
    (void)loop_.post([weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || !self->live()) return;
      NoEventArgs args;
      self->close_requested.raise(*self->sender_, args);
    });
  }
}

void Navigation::frame_attached(const std::string& session) {
  if (closed_) return;
  // The same patterns as the page's own session: the document pattern, and the filters' when there are any.
  const Json patterns =
      frame_requests_.attached ? frame_requests_.attached(session) : Json::array({document_fetch_pattern()});
  connection_.send(session, "Fetch.enable", Json{{"patterns", patterns}}.dump(), [](cdp::Reply) {});
}

void Navigation::frame_detached(const std::string& session) {
  if (frame_requests_.detached) frame_requests_.detached(session);
}

void Navigation::on_frame_event(const std::string& session, std::string_view method, std::string_view params) {
  if (closed_ || method != "Fetch.requestPaused") return;
  const Json event = Json::parse(params, nullptr, false);
  if (!event.is_object()) return;
  // Every document such a session pauses is a frame's: the frame itself or one inside it.
  if (event.value("resourceType", "") == "Document") return frame_request_paused(session, event);
  // Any other kind paused there is the filters'.
  if (frame_requests_.paused) {
    frame_requests_.paused(session, event, Json{{"requestId", event.value("requestId", "")}});
  } else {
    connection_.send(session, "Fetch.continueRequest", Json{{"requestId", event.value("requestId", "")}}.dump(),
                     [](cdp::Reply) {});
  }
}

void Navigation::frame_request_paused(const std::string& session, const Json& event) {
  // Its own event, refused as blocked, so the frame shows the refusal, not the page.
  const std::string request_id = event.value("requestId", "");
  NavigationStartingArgs args(event.value("request", Json::object()).value("url", ""), false, false, ++next_id_);
  if (live()) frame_starting.raise(*sender_, args);
  if (closed_) return;
  if (args.cancelled()) {
    connection_.send(session, "Fetch.failRequest",
                     Json{{"requestId", request_id}, {"errorReason", "BlockedByClient"}}.dump(), [](cdp::Reply) {});
  } else if (frame_requests_.paused) {
    // A frame of the page's own process pauses on the page's session, but it is a frame all the same: its filters
    // see it as a frame's document, never as the main frame's.
    frame_requests_.paused(session, event, Json{{"requestId", request_id}});
  } else if (session == session_) {
    continue_document(event, Json{{"requestId", request_id}});
  } else {
    connection_.send(session, "Fetch.continueRequest", Json{{"requestId", request_id}}.dump(), [](cdp::Reply) {});
  }
}

void Navigation::request_paused(const Json& event) {
  const std::string request_id = event.value("requestId", "");
  const Json request = event.value("request", Json::object());
  const std::string url = request.value("url", "");
  if (event.value("resourceType", "") != "Document") return;
  // A frame inside the page.
  if (event.value("frameId", "") != frame_id_) return frame_request_paused(session_, event);
  const std::string network_id = event.value("networkId", "");
  const bool redirected = event.contains("redirectedRequestId");
  Rec record;
  if (redirected) {
    const std::string from = event.value("redirectedRequestId", "");
    if (current_ && !current_->ended && (current_->request_id == from || current_->loader_id == network_id)) {
      record = current_;
    }
  } else if (current_ && !current_->ended && current_->remaking &&
             (current_->loader_id == network_id || same_address(current_->url, url))) {
    // Made again after its handlers talked to the page: announced already, it goes on.
    const Rec again = current_;
    again->remaking = false;
    again->loader_id = network_id;
    again->request_id = request_id;
    Json params{{"requestId", request_id}};
    if (again->extra_headers) {
      params["headers"] = merged_headers(request.value("headers", Json::object()), *again->extra_headers);
    }
    return continue_document(event, std::move(params));
  } else if (current_ && !current_->ended && !current_->started &&
             (current_->loader_id == network_id || current_->loader_id.empty())) {
    record = current_;  // announced when the frame started navigating
  }
  if (!record) {
    if (redirected) {
      // The redirect of a navigation that already ended: nothing to announce.
      continue_document(event, Json{{"requestId", request_id}});
      return;
    }
    record = begin(url, network_id);
  }
  record->url = url;
  record->request_id = request_id;
  if (record->loader_id.empty()) record->loader_id = network_id;
  Json params{{"requestId", request_id}};
  if (!redirected && first_request_headers_ && same_address(first_request_headers_->first, url)) {
    params["headers"] = merged_headers(request.value("headers", Json::object()), first_request_headers_->second);
    record->extra_headers = std::move(first_request_headers_->second);
    first_request_headers_.reset();
  }
  // A redirect is the server's: made again, it would skip the hop.
  record->from_call = !redirected && asked_ && same_address(*asked_, url);
  if (!redirected) asked_.reset();
  const Rec outer = std::exchange(raising_, record);
  const bool cancel = raise_starting(record, redirected);
  raising_ = outer;
  if (closed_) return;
  if (record->set_aside) {
    // Its request is gone already; the browser winds the navigation down.
    if (cancel || record != current_ || record->ended) return end(record, false, WebErrorStatus::OPERATION_CANCELED);
    return remake(record);
  }
  if (cancel || record != current_ || record->ended) {
    // Refused, or superseded while its handlers ran: the request never leaves, and the old page stays.
    send("Fetch.failRequest", Json{{"requestId", request_id}, {"errorReason", "Aborted"}});
    record->refused = true;
    end(record, false, WebErrorStatus::OPERATION_CANCELED);
    return;
  }
  continue_document(event, std::move(params));
}

void Navigation::started_navigating(const Json& event) {
  if (event.value("frameId", "") != frame_id_) return;
  const std::string type = event.value("navigationType", "");
  if (type == "sameDocument" || type == "historySameDocument") return;
  const std::string loader_id = event.value("loaderId", "");
  if (current_ && current_->loader_id == loader_id) return;
  const std::string url = event.value("url", "");
  if (current_ && !current_->ended && current_->remaking && !current_->refused && same_address(current_->url, url)) {
    current_->loader_id = loader_id;  // the navigation made again, announced already
    if (!fetched(url)) current_->remaking = false;  // no request of it will pause
    return;
  }
  const Rec record = begin(url, loader_id);
  if (fetched(url)) return;  // announced when its request pauses, or when it commits from the cache
  // Never reaches the network: announced now; a cancel can only stop it, at best.
  if (raise_starting(record, false) && !closed_) {
    send("Page.stopLoading", Json::object());
    record->refused = true;
    end(record, false, WebErrorStatus::OPERATION_CANCELED);
  }
}

void Navigation::frame_navigated(const Json& event) {
  const Json frame = event.value("frame", Json::object());
  if (frame.contains("parentId") || frame.value("id", "") != frame_id_) return;
  const std::string loader_id = frame.value("loaderId", "");
  const std::string unreachable = frame.value("unreachableUrl", "");
  const std::string url = frame.value("url", "") + frame.value("urlFragment", "");
  Rec record = current_ && current_->loader_id == loader_id ? current_ : nullptr;
  if (!record && event.value("type", "") == "BackForwardCacheRestore" && current_ && !current_->ended &&
      !current_->committed) {
    // A restored page keeps the loader it was first loaded with, not the one its history step started.
    record = current_;
    record->loader_id = loader_id;
  }
  if (!record) record = begin(unreachable.empty() ? url : unreachable, loader_id);
  const bool open = !record->ended;
  if (open && !record->started) {
    (void)raise_starting(record, false);  // committed already: too late to refuse
    if (closed_) return;
  }
  // The committed document's address is the view's Source by the time its ContentLoading is heard: that event's
  // handlers read it as the new document's. SourceChanged still follows it.
  const bool source_moved = take_source(unreachable.empty() ? url : unreachable);
  if (open) {
    record->committed = true;
    record->error_page = !unreachable.empty();
    if (record == current_ && !record->ended) {
      ContentLoadingArgs args(record->error_page, record->id);
      if (live()) content_loading.raise(*sender_, args);
      if (closed_) return;
    }
  }
  if (!unreachable.empty() && !builtin_error_page_) {
    send("Page.setDocumentContent", Json{{"frameId", frame_id_}, {"html", ""}});
  }
  if (source_moved) raise_source_changed(true);
  if (!first_commit_seen_) {
    // The blank page the view was opened with is no entry of the caller's: its first document starts the history,
    // once a read shows that document's entry (the commit reaches the history a moment after this event).
    first_commit_seen_ = true;
    reset_pending_ = true;
  }
  refresh_history();
  if (!open || record->ended) return;
  if (event.value("type", "") == "BackForwardCacheRestore") {
    // A page restored from the back/forward cache sends no load event: its commit ends it.
    end(record, true, WebErrorStatus::UNKNOWN);
  }
}

void Navigation::loaded(const Rec& record) {
  // The history the commit read may not have held the new entry yet: read it again, and the title the loaded
  // document settled on, and end after both answers.
  refresh_history();
  read_title();
  if (record->error_page) return end(record, false, record->failure.value_or(WebErrorStatus::UNKNOWN));
  end(record, record->http_status < 400, WebErrorStatus::UNKNOWN);
}

void Navigation::document_failed(const Rec& record, std::string_view error_text) {
  if (record->ended) return;
  const WebErrorStatus status = web_error_status_of(error_text);
  // An aborted document shows no error page: its end is now, with the cause the layer knows (a refused certificate).
  if (status == WebErrorStatus::OPERATION_CANCELED) {
    const auto cause = abort_cause_ ? abort_cause_(record->url) : std::nullopt;
    return end(record, false, cause.value_or(status));
  }
  // The error page that follows ends it with this status once it has loaded.
  record->failure = status;
}

void Navigation::on_title(std::string title) {
  if (closed_ || title == title_) return;
  title_ = std::move(title);
  title_changed_ = true;
  flush_endings();
}

void Navigation::on_document_title(std::string title) {
  if (title.empty()) return read_title();
  on_title(std::move(title));
}

std::string Navigation::title_world_script(std::string_view binding) {
  // Checked after each batch of changes to the document: a title set by script, a title element added, replaced or
  // edited all pass through the tree.
  constexpr std::string_view kWatch = R"JS(
let last = document.title;
new MutationObserver(() => {
  const now = document.title;
  if (now === last) return;
  last = now;
  post({k: 'title', title: now});
}).observe(document, {childList: true, subtree: true, characterData: true});
)JS";
  return "(() => {\n" + layer_post_function(binding) + std::string(kWatch) + "})();";
}

void Navigation::read_title() {
  ++history_reads_;
  connection_.send("", "Target.getTargetInfo", Json{{"targetId", frame_id_}}.dump(),
                   [weak = weak_from_this()](cdp::Reply reply) {
                     auto self = weak.lock();
                     if (!self) return;
                     self->history_reads_ = std::max(self->history_reads_ - 1, 0);
                     const Json answer = reply.ok ? Json::parse(reply.result, nullptr, false) : Json();
                     if (answer.is_object() && !self->closed_) {
                       std::string title = answer.value("targetInfo", Json::object()).value("title", self->title_);
                       if (title != self->title_) {
                         self->title_ = std::move(title);
                         self->title_changed_ = true;
                       }
                     }
                     self->flush_endings();
                   });
}

void Navigation::on_target_destroyed() {
  if (closed_) return;
  if (current_ && !current_->ended) end(current_, false, WebErrorStatus::OPERATION_CANCELED);
  history_reads_ = 0;
  flush_endings();
  NoEventArgs args;
  if (live()) close_requested.raise(*sender_, args);
  close();
}

void Navigation::became_download(std::string_view url) {
  const Rec record = current_;
  if (closed_ || !record || record->ended || record->committed || !same_address(record->url, url)) return;
  end(record, false, WebErrorStatus::OPERATION_CANCELED);
}

void Navigation::on_process_gone() {
  if (closed_) return;
  if (current_ && !current_->ended) end(current_, false, WebErrorStatus::OPERATION_CANCELED);
  flush_endings();
}

void Navigation::close() {
  closed_ = true;
  held_call_.reset();
  raising_.reset();
  if (current_) current_->ended = true;
  endings_.clear();
}

// ---------------------------------------------------------------------------------------------------------------
// The records.

Navigation::Rec Navigation::begin(std::string url, std::string loader_id) {
  if (current_ && !current_->ended) {
    // Superseded: its one end comes before the newer navigation's first event, whatever the history read.
    const Rec old = current_;
    end(old, false, old->failure.value_or(WebErrorStatus::OPERATION_CANCELED));
  }
  const int reads = history_reads_;
  history_reads_ = 0;
  flush_endings();
  history_reads_ = reads;
  held_call_.reset();
  auto record = std::make_shared<Record>();
  record->id = ++next_id_;
  record->url = std::move(url);
  record->loader_id = std::move(loader_id);
  current_ = record;
  return record;
}

void Navigation::wound_down(const Rec& record) {
  if (record->wound_down) return;
  record->wound_down = true;
  if (!held_call_ || held_call_->behind != record) return;
  std::string uri = std::move(held_call_->uri);
  held_call_.reset();
  if (record->remaking && record == current_ && !record->ended) return send_remade(record);
  send_navigate(std::move(uri));
}

bool Navigation::free_page_for_call() {
  const Rec record = raising_;
  if (closed_ || !record || record->ended || record->set_aside || !record->from_call || record->request_id.empty()) {
    return false;
  }
  // The browser would hold the call until this navigation is over, and the navigation waits for the handler that
  // waits for the call: the navigation is taken back, and made again once its handlers let it go.
  record->set_aside = true;
  record->refused = true;  // the browser's signs that it is over with it end nothing
  record->aside_loader = record->loader_id;
  send("Fetch.failRequest", Json{{"requestId", record->request_id}, {"errorReason", "Aborted"}});
  return true;
}

void Navigation::remake(const Rec& record) {
  record->remaking = true;
  // Made once the browser is over with the one taken back: a call to its address before that is dropped.
  if (!record->wound_down) {
    held_call_ = HeldCall{record, record->url};
    return;
  }
  send_remade(record);
}

void Navigation::send_remade(const Rec& record) {
  record->refused = false;
  record->wound_down = false;
  record->set_aside = false;
  record->request_id.clear();
  record->loader_id.clear();  // the dropped loader's last words end nothing; the new one is told when it begins
  asked_.reset();
  connection_.send(session_, "Page.navigate", Json{{"url", record->url}}.dump(),
                   [weak = weak_from_this(), record](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self || self->closed_ || record->ended) return;
    if (!reply.ok && self->connection_.ended()) return;
    const Json answer = reply.ok ? Json::parse(reply.result, nullptr, false) : Json();
    if (reply.ok && (!answer.is_object() || !answer.contains("errorText"))) return;
    const std::string error = answer.is_object() ? answer.value("errorText", "") : std::string();
    // With a loader its document failed and its error page ends it; without, it never began again.
    if (reply.ok && answer.contains("loaderId")) return self->document_failed(record, error);
    record->remaking = false;
    self->end(record, false, web_error_status_of(error));
  });
}

bool Navigation::raise_starting(const Rec& record, bool redirected) {
  // User-initiated: a link or a form the page asked for, whose request carries the user's gesture.
  bool user_initiated = false;
  if (!redirected && requested_) {
    user_initiated = same_address(requested_->first, record->url) && user_initiating(requested_->second) &&
                     gesture_.first == record->loader_id && gesture_.second;
    requested_.reset();
  }
  if (!redirected) record->user_initiated = user_initiated;
  record->started = true;
  NavigationStartingArgs args(record->url, record->user_initiated, redirected, record->id);
  if (live()) starting.raise(*sender_, args);
  return args.cancelled();
}

void Navigation::end(const Rec& record, bool success, WebErrorStatus status) {
  if (record->ended) return;
  // One that ends before its request paused (overtaken, aborted, stopped) is announced first, too late to refuse,
  // so that every navigation has its start and its one end.
  if (!record->started) (void)raise_starting(record, false);
  if (record->ended || closed_) return;
  record->ended = true;
  endings_.push_back(Ending{record, success, success ? WebErrorStatus::UNKNOWN : status});
  flush_endings();
}

void Navigation::flush_endings() {
  if (history_reads_ > 0) return;
  // While a committed document loads, its title passes through its address before its own: only the title it
  // settled on by its end is announced.
  const bool loading = current_ && current_->committed && !current_->ended;
  if (title_changed_ && !loading) {
    title_changed_ = false;
    NoEventArgs args;
    if (live()) title_changed.raise(*sender_, args);
  }
  while (history_reads_ == 0 && !endings_.empty()) {
    const Ending ending = std::move(endings_.front());
    endings_.pop_front();
    if (!live()) continue;
    NavigationCompletedArgs args(ending.success, ending.status, ending.record->id, ending.record->http_status);
    completed.raise(*sender_, args);
  }
}

void Navigation::set_source(std::string source, bool new_document) {
  if (take_source(std::move(source))) raise_source_changed(new_document);
}

bool Navigation::take_source(std::string source) {
  if (source == source_) return false;
  source_ = std::move(source);
  return true;
}

void Navigation::raise_source_changed(bool new_document) {
  SourceChangedArgs args(new_document);
  if (live()) source_changed.raise(*sender_, args);
}

void Navigation::refresh_history() {
  ++history_reads_;
  connection_.send(session_, "Page.getNavigationHistory", "",
                   [weak = weak_from_this(), generation = history_generation_](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self) return;
    self->history_reads_ = std::max(self->history_reads_ - 1, 0);
    const Json answer = reply.ok ? Json::parse(reply.result, nullptr, false) : Json();
    // A read sent before the opening entry was dropped tells of a history that is gone.
    if (answer.is_object() && !self->closed_ && generation == self->history_generation_) {
      std::vector<std::pair<std::int64_t, std::string>> entries;
      for (const Json& entry : answer.value("entries", Json::array())) {
        entries.emplace_back(entry.value("id", std::int64_t{0}), entry.value("url", ""));
      }
      const std::int64_t index = answer.value("currentIndex", std::int64_t{0});
      if (self->reset_pending_ && entries.size() > 1 && index + 1 == static_cast<std::int64_t>(entries.size())) {
        self->reset_pending_ = false;
        ++self->history_generation_;
        self->send("Page.resetNavigationHistory", Json::object());
        self->refresh_history();
        return;
      }
      const bool changed = index != self->history_index_ || entries != self->history_;
      const bool known = self->history_known_;
      self->history_index_ = index;
      self->history_ = std::move(entries);
      self->history_known_ = true;
      if (changed && known && self->live()) {
        NoEventArgs args;
        self->history_changed.raise(*self->sender_, args);
      }
    }
    self->flush_endings();
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Members.

Hr Navigation::Navigate(std::string uri) {
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (!navigable(uri)) return E_INVALIDARG;
  ++navigate_calls_;
  held_call_.reset();
  send_navigate(std::move(uri));
  return S_OK;
}

void Navigation::send_navigate(std::string uri) {
  requested_.reset();
  asked_ = uri;
  connection_.send(session_, "Page.navigate", Json{{"url", uri}}.dump(),
                   [weak = weak_from_this(), uri, call = navigate_calls_](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // Answered by the connection's end: the browser is gone, and what was in flight ends with its exit.
    if (!reply.ok && self->connection_.ended()) return;
    const Json answer = reply.ok ? Json::parse(reply.result, nullptr, false) : Json();
    if (reply.ok && (!answer.is_object() || !answer.contains("errorText"))) return;
    const std::string error = answer.is_object() ? answer.value("errorText", "") : std::string();
    const Rec record = self->current_;
    // The navigation taken back from the browser and made again: this call is over with.
    if (reply.ok && record && !record->aside_loader.empty() && record->aside_loader == answer.value("loaderId", "")) {
      if (record->set_aside) self->wound_down(record);
      return;
    }
    if (self->asked_ == uri) self->asked_.reset();
    if (reply.ok && record && record->loader_id == answer.value("loaderId", "")) {
      if (record->refused) return self->wound_down(record);
      return self->document_failed(record, error);
    }
    // Dropped as the same as the refused navigation the browser is still winding down: the newest call is made
    // again once that navigation is over, rather than lost.
    if (reply.ok && !answer.contains("loaderId") && call == self->navigate_calls_ && record && record->refused &&
        !record->wound_down && same_address(record->url, uri) &&
        web_error_status_of(error) == WebErrorStatus::OPERATION_CANCELED) {
      self->held_call_ = HeldCall{record, uri};
      return;
    }
    // Refused before any navigation began (an address the browser will not take, a data URL past its length
    // bound): the call still has its start and its one end, and whatever is loading goes on.
    auto refused = std::make_shared<Record>();
    refused->id = ++self->next_id_;
    refused->url = uri;
    (void)self->raise_starting(refused, false);
    if (!self->closed_) self->end(refused, false, web_error_status_of(error));
  });
}

Hr Navigation::NavigateToString(std::string html) {
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (html.size() > kMaxNavigateToStringBytes) return E_INVALIDARG;
  return Navigate(html_data_url(html));
}

Hr Navigation::NavigateWithWebResourceRequest(WebResourceRequest request) {
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // Only a first GET without a body: what callers build; a posted form would need the body carried as well.
  if (request.method != "GET" || (request.content && !request.content->empty())) return E_NOTIMPL;
  if (!fetched(request.uri)) return E_INVALIDARG;
  first_request_headers_.emplace(request.uri, std::move(request.headers));
  return Navigate(std::move(request.uri));
}

Hr Navigation::Reload() {
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  held_call_.reset();
  send("Page.reload", Json::object());
  return S_OK;
}

Hr Navigation::Stop() {
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  held_call_.reset();
  connection_.send(session_, "Page.stopLoading", "{}", [weak = weak_from_this()](cdp::Reply) {
    auto self = weak.lock();
    if (!self || self->closed_) return;
    // A navigation that had not committed is over; a committed one ends with its load (or its stop).
    if (self->current_ && !self->current_->ended && !self->current_->committed) {
      self->end(self->current_, false, WebErrorStatus::OPERATION_CANCELED);
    }
  });
  return S_OK;
}

Hr Navigation::go_to_entry(int delta) {
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  held_call_.reset();
  // The history as it is now, not as last cached: a step is always from the current entry.
  connection_.send(session_, "Page.getNavigationHistory", "", [weak = weak_from_this(), delta](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self || self->closed_ || !reply.ok) return;
    const Json answer = Json::parse(reply.result, nullptr, false);
    if (!answer.is_object()) return;
    const Json entries = answer.value("entries", Json::array());
    const std::int64_t target = answer.value("currentIndex", std::int64_t{0}) + delta;
    if (target < 0 || target >= static_cast<std::int64_t>(entries.size())) return;
    const std::int64_t entry = entries[static_cast<std::size_t>(target)].value("id", std::int64_t{0});
    self->connection_.send(self->session_, "Page.navigateToHistoryEntry", Json{{"entryId", entry}}.dump(),
                           [weak](cdp::Reply) {
                             if (auto again = weak.lock(); again && !again->closed_) again->refresh_history();
                           });
  });
  return S_OK;
}

Result<bool> Navigation::get_CanGoBack() const {
  if (closed_) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  return history_index_ > 0;
}

Result<bool> Navigation::get_CanGoForward() const {
  if (closed_) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  return history_index_ + 1 < static_cast<std::int64_t>(history_.size());
}

Result<std::string> Navigation::get_Source() const {
  if (closed_) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  return source_;
}

Result<std::string> Navigation::get_DocumentTitle() const {
  if (closed_) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
  return title_;
}

}  // namespace nomvel::platform::webview2::chromium
