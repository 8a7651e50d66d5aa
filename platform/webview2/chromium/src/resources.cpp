/*
 * Pauses a view's requests through the DevTools Fetch domain, offers those that match a filter to
 * the registered handlers, and sends the browser the answer. Documents come in through
 * document_allowed, the page's other requests through on_event, those of frames through
 * frame_paused and those of workers through worker_paused; the four paths meet in paused(). There
 * a request is answered at once, after the handler returns, or later through a deferral. The
 * filter list serves twice, as the source of the patterns sent to the browser and as the test for
 * raising the event, so a changed filter makes the patterns go out again.
 */
#include "resources.hpp"

#include <algorithm>
#include <cctype>
#include <nlohmann/json.hpp>
#include <optional>

#include "navigation.hpp"
#include "nomvel/platform/cdp/base64.hpp"

namespace nomvel::platform::webview2::chromium {

// One paused request, answered exactly once: by the handler's response, or by the default (the request goes on,
// or 404 on a made-up host).
struct PausedRequest {
  // Weak, so a deferral that a handler keeps does not keep the view's Resources alive; once those
  // are gone, answer() sends nothing.
  std::weak_ptr<Resources> owner;
  std::string session;  // a frame's or a worker's own, or empty for the view's
  std::string request_id;
  // Moved out when the default answer is sent, which the answered flag lets happen once.
  nlohmann::json continue_params;
  bool made_up = false;
  bool worker = false;  // on a worker's session, which outlives the view
  bool answered = false;

  // The flag is set before anything is sent, so later calls return at once, whether they come from
  // a deferral, from close() or from paused().
  void answer(const std::optional<WebResourceResponse>& response) {
    if (answered) return;
    answered = true;
    auto resources = owner.lock();
    // A closed view's own sessions went with it; a worker's did not, and the view answered those as it closed.
    if (!resources || (resources->closed() && !worker)) return;
    if (response) {
      resources->send_on(session, "Fetch.fulfillRequest", fulfil_params(request_id, *response));
    } else {
      const auto [method, params] = default_answer(request_id, made_up, std::move(continue_params));
      resources->send_on(session, method, params);
    }
  }
};

namespace {

using Json = nlohmann::json;

constexpr WebResourceRequestSourceKinds kWorkerKinds =
    WebResourceRequestSourceKinds::SHARED_WORKER | WebResourceRequestSourceKinds::SERVICE_WORKER;

struct TypeName {
  WebResourceContext context;
  std::string_view type;
};
// Searched in both directions, and the first match wins, so a context or a type should have one
// row. ALL has no row: its lookup gives an empty name, which leaves the type out of the pattern.
constexpr TypeName kTypes[] = {
    {WebResourceContext::DOCUMENT, "Document"},
    {WebResourceContext::STYLESHEET, "Stylesheet"},
    {WebResourceContext::IMAGE, "Image"},
    {WebResourceContext::MEDIA, "Media"},
    {WebResourceContext::FONT, "Font"},
    {WebResourceContext::SCRIPT, "Script"},
    {WebResourceContext::XML_HTTP_REQUEST, "XHR"},
    {WebResourceContext::FETCH, "Fetch"},
    {WebResourceContext::TEXT_TRACK, "TextTrack"},
    {WebResourceContext::EVENT_SOURCE, "EventSource"},
    {WebResourceContext::WEBSOCKET, "WebSocket"},
    {WebResourceContext::MANIFEST, "Manifest"},
    {WebResourceContext::SIGNED_EXCHANGE, "SignedExchange"},
    {WebResourceContext::PING, "Ping"},
    {WebResourceContext::CSP_VIOLATION_REPORT, "CSPViolationReport"},
    {WebResourceContext::OTHER, "Other"},
};

// Declared ahead because the two classes refer to each other; the deferral's destructor and
// Complete() are defined after ResourceArgs, whose methods they call.
class ResourceArgs;

// Owns the args strongly while the args point back weakly, so there is no cycle, and the paused
// request lives as long as the handler holds the deferral.
class ResourceDeferral final : public Deferral {
 public:
  ResourceDeferral(std::shared_ptr<ResourceArgs> args) : args_(std::move(args)) {}
  ~ResourceDeferral() override;
  ResourceDeferral(const ResourceDeferral&) = delete;
  ResourceDeferral& operator=(const ResourceDeferral&) = delete;
  Hr Complete() override;

 private:
  std::shared_ptr<ResourceArgs> args_;
  bool completed_ = false;
};

// What the handler sees of a paused request. put_Response just stores the response, so a handler
// may replace it until answer() runs; the last one stored is sent, and none stored means the
// default.
class ResourceArgs final : public WebResourceRequestedEventArgs {
 public:
  ResourceArgs(WebResourceRequest request, WebResourceContext context, std::shared_ptr<PausedRequest> paused)
      : request_(std::move(request)), context_(context), paused_(std::move(paused)) {}
  Result<WebResourceRequest> get_Request() override { return request_; }
  Result<WebResourceContext> get_ResourceContext() override { return context_; }
  Result<std::optional<WebResourceResponse>> get_Response() override { return response_; }
  Hr put_Response(WebResourceResponse response) override {
    response_ = std::move(response);
    return S_OK;
  }
  // While the deferral is held, further calls return the same one. deferred_ stays true
  // afterwards, which tells paused() to leave the answer to the deferral.
  Result<std::shared_ptr<Deferral>> GetDeferral() override {
    if (auto held = deferral_.lock()) return held;
    if (deferred_) return std::unexpected(E_UNEXPECTED);  // taken and already completed or dropped
    deferred_ = true;
    // shared_from_this needs an object owned by a shared_ptr, so the args must be created with
    // make_shared, as paused() does.
    auto made = std::make_shared<ResourceDeferral>(std::static_pointer_cast<ResourceArgs>(shared_from_this()));
    deferral_ = made;
    return made;
  }
  bool deferred() const { return deferred_; }
  void answer() { paused_->answer(response_); }
  void answer_default(Resources* count_in) {
    // A request that close() has already answered is not counted as dropped when its deferral goes
    // away later.
    if (paused_->answered) return;
    if (count_in != nullptr) count_in->count_drop();
    paused_->answer(std::nullopt);
  }
  std::shared_ptr<Resources> owner() const { return paused_->owner.lock(); }

 private:
  WebResourceRequest request_;
  WebResourceContext context_;
  std::shared_ptr<PausedRequest> paused_;
  std::optional<WebResourceResponse> response_;
  std::weak_ptr<ResourceDeferral> deferral_;
  bool deferred_ = false;
};

ResourceDeferral::~ResourceDeferral() {
  if (completed_) return;
  // Dropped uncompleted: the browser would hold the request for ever; it gets the default, and the drop is counted.
  const auto owner = args_->owner();
  // The locked pointer stays in a local so that the raw one is valid during the call. It is null
  // when the view's Resources are gone, and then nothing is counted.
  args_->answer_default(owner.get());
}

Hr ResourceDeferral::Complete() {
  if (completed_) return E_UNEXPECTED;
  // Set before answering, so that the destructor does not treat this deferral as dropped.
  completed_ = true;
  args_->answer();
  return S_OK;
}

}  // namespace

// Matches the whole uri; '*' stands for a run of characters, empty included, and other characters,
// '?' too, stand for themselves. With "a*c" and "abcc" the star first takes nothing, then "b",
// then "bc", after which the last c matches and both strings are used up.
bool filter_matches(std::string_view pattern, std::string_view uri) {
  // Greedy with one back-track point: linear in practice for the short patterns views register.
  std::size_t p = 0, u = 0;
  std::size_t star = std::string_view::npos, resume = 0;
  while (u < uri.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = u;
    } else if (p < pattern.size() && pattern[p] == uri[u]) {
      ++p;
      ++u;
    } else if (star != std::string_view::npos) {
      // Lets the latest star take one character more and retries the pattern after it. Earlier
      // stars need no second look.
      p = star + 1;
      u = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // What is left of the pattern may be stars alone: "a*" matches "a", but "a*b" does not.
  return p == pattern.size();
}

std::string_view resource_type_of(WebResourceContext context) {
  for (const TypeName& entry : kTypes) {
    if (entry.context == context) return entry.type;
  }
  return {};
}

WebResourceContext context_of_resource_type(std::string_view type) {
  for (const TypeName& entry : kTypes) {
    if (entry.type == type) return entry.context;
  }
  // A type outside the table, or an empty one, becomes OTHER, so filters for OTHER or ALL still
  // cover it.
  return WebResourceContext::OTHER;
}

Json fetch_pattern_of(std::string_view uri, WebResourceContext context) {
  std::string pattern;
  pattern.reserve(uri.size());
  for (const char c : uri) {
    if (c == '?' || c == '\\') pattern += '\\';
    pattern += c;
  }
  Json out{{"urlPattern", std::move(pattern)}, {"requestStage", "Request"}};
  if (const std::string_view type = resource_type_of(context); !type.empty()) out["resourceType"] = type;
  return out;
}

bool filter_covers(WebResourceContext filter, WebResourceContext request) {
  // The browser's interception pauses fetch() for a "Fetch" pattern but names the paused request "XHR", so the two
  // kinds cover each other.
  const auto scripted = [](WebResourceContext c) {
    return c == WebResourceContext::FETCH || c == WebResourceContext::XML_HTTP_REQUEST;
  };
  return filter == WebResourceContext::ALL || filter == request || (scripted(filter) && scripted(request));
}

WebResourceRequest request_of_paused(const Json& event, std::string_view document_destination) {
  const Json request = event.value("request", Json::object());
  WebResourceRequest out;
  // The protocol reports the fragment apart from the url, so the two are joined for the handler.
  // Filters are matched against the url without it.
  out.uri = request.value("url", "") + request.value("urlFragment", "");
  out.method = request.value("method", "GET");
  bool named_destination = false;
  if (const auto headers = request.find("headers"); headers != request.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      out.headers += name + ": " + (value.is_string() ? value.get<std::string>() : value.dump()) + "\n";
      // Header names come in varying case; lowering the name's side lets "Sec-Fetch-Dest" match
      // the lower-case literal.
      named_destination = named_destination || std::ranges::equal(name, std::string_view("sec-fetch-dest"),
                                                                  [](char a, char b) { return std::tolower(a) == b; });
    }
  }
  // Filled in when the browser did not list the header and the caller knows the destination:
  // "document" for the page, "iframe" for a frame's document. Other requests pass an empty text
  // and get no header.
  if (!named_destination && !document_destination.empty()) {
    out.headers += "Sec-Fetch-Dest: " + std::string(document_destination) + "\n";
  }
  // The entries carry the body as base64 pieces, joined in order; one that does not decode is left
  // out. The plain postData text is used when there is no entries array.
  if (const auto entries = request.find("postDataEntries"); entries != request.end() && entries->is_array()) {
    std::string body;
    for (const Json& entry : *entries) {
      if (const auto bytes = cdp::bytes_of_base64(entry.value("bytes", ""))) body += *bytes;
    }
    out.content = std::move(body);
  } else if (const auto text = request.find("postData"); text != request.end() && text->is_string()) {
    out.content = text->get<std::string>();
  }
  return out;
}

// The method name is a view of a string literal, so it stays valid after the return.
std::pair<std::string_view, Json> default_answer(std::string_view request_id, bool made_up, Json continue_params) {
  if (made_up) return {"Fetch.fulfillRequest", fulfil_params(request_id, WebResourceResponse{404, "Not Found", {}, {}})};
  return {"Fetch.continueRequest", std::move(continue_params)};
}

// The protocol wants the body in base64; a response without content gives an empty body.
Json fulfil_params(std::string_view request_id, const WebResourceResponse& response) {
  Json params{{"requestId", request_id},
              {"responseCode", response.status_code},
              {"responseHeaders", merged_headers(Json::object(), response.headers)},
              {"body", cdp::base64_of(response.content.value_or(""))}};
  // Without a phrase the browser uses the standard one for the status code.
  if (!response.reason_phrase.empty()) params["responsePhrase"] = response.reason_phrase;
  return params;
}

void Resources::close() {
  if (closed_) return;
  // Set before the answers go out; answer() still sends for workers when the view is closed, but
  // no longer for the page's own requests.
  closed_ = true;
  // exchange empties the member first, so the loop runs over a list that nothing else can change.
  // Requests that are already gone fail the lock and are skipped.
  for (const auto& weak : std::exchange(worker_requests_, {})) {
    if (const auto request = weak.lock()) request->answer(std::nullopt);
  }
  // The workers stop pausing on this view's patterns.
  const bool named_workers =
      std::any_of(filters_.begin(), filters_.end(), [](const Filter& filter) { return has_any(filter.kinds, kWorkerKinds); });
  if (named_workers && worker_filters_changed_) worker_filters_changed_();
}

void Resources::send(std::string_view method, const Json& params) {
  // The reply is ignored, so a command the browser refuses goes unnoticed here.
  connection_.send(session_, method, params.dump(), [](cdp::Reply) {});
}

void Resources::send_on(const std::string& session, std::string_view method, const Json& params) {
  // An empty session stands for the view's own, the same meaning as in PausedRequest.
  connection_.send(session.empty() ? session_ : session, method, params.dump(), [](cdp::Reply) {});
}

// The callbacks hold the Resources weakly, so whoever stores them does not prolong their life.
// Once they are gone, an attaching frame still gets the document pattern, which the navigation
// relies on, and paused requests are not taken up here.
Navigation::FrameRequests frame_requests_of(const std::weak_ptr<Resources>& resources) {
  Navigation::FrameRequests requests;
  requests.attached = [resources](const std::string& session) {
    const auto self = resources.lock();
    return self ? self->frame_attached(session) : Json::array({document_fetch_pattern()});
  };
  requests.paused = [resources](const std::string& session, const Json& event, Json continue_params) {
    if (const auto self = resources.lock()) {
      self->frame_paused(session, event, std::move(continue_params));
    }
  };
  requests.detached = [resources](const std::string& session) {
    if (const auto self = resources.lock()) self->frame_detached(session);
  };
  return requests;
}

Json Resources::frame_attached(const std::string& session) {
  // Recorded once, so that reissue() sends a frame one command. The patterns are returned to the
  // caller and not sent from here.
  if (!closed_ && std::find(frame_sessions_.begin(), frame_sessions_.end(), session) == frame_sessions_.end()) {
    frame_sessions_.push_back(session);
  }
  return patterns();
}

void Resources::frame_detached(const std::string& session) { std::erase(frame_sessions_, session); }

void Resources::frame_paused(const std::string& session, const Json& event, Json continue_params) {
  if (closed_) return;
  const std::string type = event.value("resourceType", "");
  const WebResourceContext context = context_of_resource_type(type);
  paused(event, context, std::move(continue_params), session, WebResourceRequestSourceKinds::DOCUMENT,
         context == WebResourceContext::DOCUMENT ? "iframe" : "");
}

Hr Resources::AddWebResourceRequestedFilter(std::string uri, WebResourceContext context,
                                             WebResourceRequestSourceKinds kinds) {
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  if (uri.empty()) return E_INVALIDARG;
  // The same filter may be added twice and then needs two removals. It must be in the list before
  // reissue(), which builds the patterns from filters_.
  filters_.push_back(Filter{std::move(uri), context, kinds});
  if (has_any(kinds, WebResourceRequestSourceKinds::DOCUMENT)) reissue();
  if (has_any(kinds, kWorkerKinds) && worker_filters_changed_) worker_filters_changed_();
  return S_OK;
}

Hr Resources::RemoveWebResourceRequestedFilter(std::string uri, WebResourceContext context,
                                                WebResourceRequestSourceKinds kinds) {
  // The one way removal fails here: the view's session is gone, so the filter is stranded with it.
  if (closed_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // The three values must equal those given when adding: a filter added for two source kinds
  // cannot be removed for one of them. With duplicates the first goes and the others stay in
  // force.
  const auto found = std::find(filters_.begin(), filters_.end(), Filter{std::move(uri), context, kinds});
  if (found == filters_.end()) return E_INVALIDARG;
  filters_.erase(found);
  if (has_any(kinds, WebResourceRequestSourceKinds::DOCUMENT)) reissue();
  if (has_any(kinds, kWorkerKinds) && worker_filters_changed_) worker_filters_changed_();
  return S_OK;
}

// Unlike patterns(), this keeps filters for documents and adds no pattern of its own, so a kind
// that no filter names gives an empty array.
Json Resources::worker_patterns(WebResourceRequestSourceKinds kind) const {
  Json patterns = Json::array();
  for (const Filter& filter : filters_) {
    if (!has_any(filter.kinds, kind)) continue;
    Json pattern = fetch_pattern_of(filter.uri, filter.context);
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(std::move(pattern));
  }
  return patterns;
}

// False means this view did not take the request and the caller still has to deal with it; true
// means paused() has taken it over.
bool Resources::worker_paused(const std::string& session, WebResourceRequestSourceKinds kind, const Json& event) {
  if (closed_) return false;
  const WebResourceContext context = context_of_resource_type(event.value("resourceType", ""));
  if (!covered(event.value("request", Json::object()).value("url", ""), context, kind)) return false;
  paused(event, context, Json{{"requestId", event.value("requestId", "")}}, session, kind);
  return true;
}

// Sends the complete current list to the view's session and to the recorded frames, so call it
// after filters_ has changed.
void Resources::reissue() {
  // The command replaces every pattern of a session, so the navigation's document pattern goes along.
  const Json params{{"patterns", patterns()}};
  // Challenges are answered on the page's own session only: a frame's own session leaves them to the browser.
  send("Fetch.enable", intercept_all_ ? Json{{"patterns", params["patterns"]}, {"handleAuthRequests", true}} : params);
  for (const std::string& frame : frame_sessions_) send_on(frame, "Fetch.enable", params);
}

Json Resources::patterns() const {
  Json patterns = Json::array({document_fetch_pattern()});
  for (const Filter& filter : filters_) {
    // Documents already pause for the navigation's veto; workers pause on sessions of their own.
    if (filter.context == WebResourceContext::DOCUMENT || !has_any(filter.kinds, WebResourceRequestSourceKinds::DOCUMENT)) {
      continue;
    }
    Json pattern = fetch_pattern_of(filter.uri, filter.context);
    // Filters that differ just in their source kinds give equal patterns: one for DOCUMENT and one
    // for DOCUMENT with SHARED_WORKER, on the same uri and context, are sent as one.
    if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(std::move(pattern));
  }
  // Every request, for the authentication challenges of the layer session (authentication.hpp).
  if (intercept_all_) patterns.push_back(fetch_pattern_of("*", WebResourceContext::ALL));
  return patterns;
}

// A single filter has to meet the three conditions; the kind of one and the uri of another do not
// add up to a match.
bool Resources::covered(std::string_view url, WebResourceContext context, WebResourceRequestSourceKinds source) const {
  return std::any_of(filters_.begin(), filters_.end(), [&](const Filter& filter) {
    return has_any(filter.kinds, source) && filter_covers(filter.context, context) && filter_matches(filter.uri, url);
  });
}

void Resources::on_event(std::string_view method, std::string_view params) {
  if (closed_ || method != "Fetch.requestPaused") return;
  const Json event = Json::parse(params, nullptr, false);
  if (event.is_discarded()) return;
  const std::string type = event.value("resourceType", "");
  if (type == "Document") return;  // the navigation's, handed on through document_allowed
  // The parameters hold just the request id, so a request without a response goes on unchanged.
  paused(event, context_of_resource_type(type), Json{{"requestId", event.value("requestId", "")}});
}

// The navigation calls this once it lets a document load; its continue_params are what is sent if
// no handler supplies a response.
void Resources::document_allowed(const Json& event, Json continue_params) {
  if (closed_) return;
  paused(event, WebResourceContext::DOCUMENT, std::move(continue_params), {}, WebResourceRequestSourceKinds::DOCUMENT,
         "document");
}

void Resources::paused(const Json& event, WebResourceContext context, Json continue_params, const std::string& session,
                       WebResourceRequestSourceKinds source, std::string_view document_destination) {
  // Shared because the args keep the request for a deferral while worker_requests_ may point to it
  // for close().
  auto request = std::make_shared<PausedRequest>();
  request->owner = weak_from_this();
  request->session = session;
  request->request_id = event.value("requestId", "");
  request->continue_params = std::move(continue_params);
  const std::string url = event.value("request", Json::object()).value("url", "");
  // Tested again here because requests also pause for patterns that no filter asked for, such as
  // the document pattern or the catch-all for authentication.
  const bool filtered = covered(url, context, source);
  // A made-up host nobody answers gets 404 rather than the loopback connection the browser would make for it.
  request->made_up = filtered && on_made_up_host(url);
  request->worker = has_any(source, kWorkerKinds);
  // With no filter, handler or sender the request is answered right away, since the browser holds
  // a paused request until it is told what to do. made_up is set before this line because the
  // default depends on it: a filtered made-up host without a handler gets 404.
  if (!filtered || requested_.empty() || sender_ == nullptr) return request->answer(std::nullopt);
  auto args = std::make_shared<ResourceArgs>(request_of_paused(event, document_destination), context, request);
  requested_.raise(*sender_, *args);
  // Without a deferral the handler's decision is final when raise returns, so the stored response,
  // or the default, goes out now.
  if (!args->deferred()) return args->answer();
  // close() ran before this request was listed in worker_requests_, so a worker's request has to
  // be let go here. For the page's own requests answer() sends nothing.
  if (closed_) return request->answer(std::nullopt);  // the handler closed the view while holding the request
  // Remembered so that close() can release it. A handler may have completed its deferral before
  // returning, and such a request is not listed. Finished entries are cleared first, which keeps
  // the list from growing with requests long answered.
  if (request->worker && !request->answered) {
    std::erase_if(worker_requests_, [](const std::weak_ptr<PausedRequest>& held) {
      const auto live = held.lock();
      return !live || live->answered;
    });
    worker_requests_.push_back(request);
  }
}

}  // namespace nomvel::platform::webview2::chromium
