// The fake web view: navigations as the step machine documented in world.hpp, scripts answered by FakePage, the
// DevTools caller session answered by FakeCdp, and the requests, messages and downloads a test provokes.

#include <algorithm>

#include "nomvel/image/encoding.hpp"
#include "nomvel/platform/cdp/base64.hpp"
#include "nomvel/platform/webview2/factories.hpp"
#include "nomvel/platform/webview2/renderer_calls.hpp"
#include "objects.hpp"

namespace nomvel::platform::webview2::fake {

namespace {

// Whether `given` is the "user:password" pair a route's Basic Authorization value carries. The decoded pair is as
// secret as the given one: it is kept in its one block, wiped when it goes.
bool carries_basic_pair(std::string_view authorization, std::string_view given) {
  constexpr std::string_view kBasic = "Basic ";
  // The scheme is compared with its exact case and single space. A value that has another scheme
  // or does not decode matches no credentials at all, so its route refuses everybody.
  if (!authorization.starts_with(kBasic)) return false;
  auto decoded = cdp::bytes_of_base64(authorization.substr(kBasic.size()));
  if (!decoded) return false;
  const SecretText expected(std::move(*decoded));
  return expected.view() == given;
}

// The hop count is raised before it is compared, so 20 redirects of one navigation are followed
// and the 21st ends it with REDIRECT_FAILED.
constexpr int kMaxRedirects = 20;
// Counted in bytes, not characters, and inclusive: 2,097,152 bytes are accepted and one more is
// refused.
constexpr std::size_t kMaxNavigateToStringBytes = 2 * 1024 * 1024;
// The most that is offered to a capture stream in one Write; the stream may take less.
constexpr std::uint32_t kCaptureChunkBytes = 65'536;
// A capture's sides are at most this many pixels, as the engine bounds its previews; a view shows at least one.
constexpr std::int32_t kMaxCaptureSide = 4'096;
constexpr int kCaptureJpegQuality = 80;
constexpr std::string_view kErrorPageBody = "<html><body>This page cannot be reached</body></html>";

class FakeProcessFailedArgs final : public ProcessFailedEventArgs {
 public:
  explicit FakeProcessFailedArgs(ProcessFailedKind kind) : kind_(kind) {}
  Result<ProcessFailedKind> get_ProcessFailedKind() override { return kind_; }

 private:
  ProcessFailedKind kind_;
};

class FakeWebMessageArgs final : public WebMessageReceivedEventArgs {
 public:
  FakeWebMessageArgs(std::string source, nlohmann::json message)
      : source_(std::move(source)), message_(std::move(message)) {}
  Result<std::string> get_Source() override { return source_; }
  Result<std::string> TryGetWebMessageAsString() override {
    // Only a JSON string has a string form here. A message such as 5 or {"a":1} gives E_INVALIDARG
    // instead of its JSON text.
    if (!message_.is_string()) return std::unexpected(E_INVALIDARG);
    return message_.get<std::string>();
  }

 private:
  std::string source_;
  nlohmann::json message_;
};

class FakeCdpEventArgs final : public DevToolsProtocolEventReceivedEventArgs {
 public:
  explicit FakeCdpEventArgs(std::string params) : params_(std::move(params)) {}
  Result<std::string> get_ParameterObjectAsJson() override { return params_; }

 private:
  std::string params_;
};

// The deferral of an event's arguments: one per arguments object, taken at most once.
class DeferralSlot {
 public:
  // Asking again while the first deferral is still held returns that same object; asking after it
  // is gone gives E_UNEXPECTED. The slot keeps a weak pointer because the deferral's callbacks own
  // the arguments object that contains the slot: a strong one would form a cycle, and a deferral
  // that the handler let go would stay alive unnoticed.
  template <class Make>
  Result<std::shared_ptr<Deferral>> take(Make make) {
    if (auto held = held_.lock()) return held;
    if (taken_) return std::unexpected(E_UNEXPECTED);
    taken_ = true;
    std::shared_ptr<Deferral> made = make();
    held_ = made;
    return made;
  }
  // Stays true after the deferral has completed. A handler may take and complete it before the
  // event returns, and the raising code must then still see that the answer is no longer its own
  // to give.
  bool taken() const { return taken_; }

 private:
  std::weak_ptr<Deferral> held_;
  bool taken_ = false;
};

// Carries one intercepted request to the handlers and their response back to the PausedRequest.
// Without a deferral, intercept() reads the response as soon as the event returns; with one, the
// deferral's callbacks deliver it later.
class FakeResourceArgs final : public WebResourceRequestedEventArgs {
 public:
  FakeResourceArgs(FakeWorld& world, WebResourceRequest request, WebResourceContext context,
                   std::shared_ptr<PausedRequest> paused)
      : world_(world), request_(std::move(request)), context_(context), paused_(std::move(paused)) {}
  Result<WebResourceRequest> get_Request() override { return request_; }
  Result<WebResourceContext> get_ResourceContext() override { return context_; }
  Result<std::optional<WebResourceResponse>> get_Response() override { return response_; }
  Hr put_Response(WebResourceResponse response) override {
    response_ = std::move(response);
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override {
    return deferral_.take([this] {
      // The event passes the arguments by reference, but a deferral can outlive the event, so it
      // takes shared ownership. This requires the object to have been made with make_shared, as
      // intercept() does.
      auto self = std::static_pointer_cast<FakeResourceArgs>(shared_from_this());
      // The first callback reads response_ when it runs, so a response put after GetDeferral()
      // still counts. The second answers with no response, which lets the request continue as if
      // no handler had replied.
      return std::make_shared<FakeDeferral>(
          world_, "WebResourceRequested deferral", [self] { self->paused_->answer(self->response_); },
          [paused = paused_] { paused->answer(std::nullopt); });
    });
  }
  bool deferred() const { return deferral_.taken(); }
  const std::optional<WebResourceResponse>& response() const { return response_; }

 private:
  FakeWorld& world_;
  WebResourceRequest request_;
  WebResourceContext context_;
  std::shared_ptr<PausedRequest> paused_;
  std::optional<WebResourceResponse> response_;
  DeferralSlot deferral_;
};

// Collects what the handlers decide about a new window. The outcome is worked out by the decide_
// function that open_window() supplies, which runs right after the event or, once a deferral was
// taken, from one of the deferral's two callbacks.
class FakeNewWindowArgs final : public NewWindowRequestedEventArgs {
 public:
  using Decide = std::function<void(const FakeNewWindowArgs&, bool refused)>;
  FakeNewWindowArgs(FakeWorld& world, std::string uri, bool user_initiated, Decide decide)
      : world_(world), uri_(std::move(uri)), user_initiated_(user_initiated), decide_(std::move(decide)) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<bool> get_IsUserInitiated() override { return user_initiated_; }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  Hr put_NewWindow(std::shared_ptr<WebView> view) override {
    new_window_ = std::move(view);
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override {
    return deferral_.take([this] {
      auto self = std::static_pointer_cast<FakeNewWindowArgs>(shared_from_this());
      return std::make_shared<FakeDeferral>(
          world_, "NewWindowRequested deferral", [self] { self->decide_(*self, false); },
          [self] { self->decide_(*self, true); });
    });
  }
  bool deferred() const { return deferral_.taken(); }
  bool handled() const { return handled_; }
  const std::shared_ptr<WebView>& new_window() const { return new_window_; }
  const Decide& decide() const { return decide_; }
  const std::string& uri() const { return uri_; }

 private:
  FakeWorld& world_;
  std::string uri_;
  bool user_initiated_;
  Decide decide_;
  bool handled_ = false;
  std::shared_ptr<WebView> new_window_;
  DeferralSlot deferral_;
};

// Works like the new window arguments: handlers set the cancel flag and the path, and the decide_
// function from start_download() applies them once, after the event or through the deferral. The
// path stays empty if no handler sets one.
class FakeDownloadArgs final : public DownloadStartingEventArgs {
 public:
  using Decide = std::function<void(FakeDownloadArgs&, bool refused)>;
  FakeDownloadArgs(FakeWorld& world, std::shared_ptr<FakeDownload> operation, Decide decide)
      : world_(world), operation_(std::move(operation)), decide_(std::move(decide)) {}
  Result<std::shared_ptr<DownloadOperation>> get_DownloadOperation() override {
    return std::static_pointer_cast<DownloadOperation>(operation_);
  }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  Result<std::string> get_ResultFilePath() override { return path_; }
  Hr put_ResultFilePath(std::string path) override {
    // As the browser's layer: a relative path would land wherever the program happens to run.
    if (path.empty() || path.front() != '/') return E_INVALIDARG;
    path_ = std::move(path);
    return S_OK;
  }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  Result<std::shared_ptr<Deferral>> GetDeferral() override {
    return deferral_.take([this] {
      auto self = std::static_pointer_cast<FakeDownloadArgs>(shared_from_this());
      return std::make_shared<FakeDeferral>(
          world_, "DownloadStarting deferral", [self] { self->decide_(*self, false); },
          [self] { self->decide_(*self, true); });
    });
  }
  bool deferred() const { return deferral_.taken(); }
  bool cancelled() const { return cancel_; }
  FakeDownload& operation() { return *operation_; }
  const std::string& path() const { return path_; }
  const Decide& decide() const { return decide_; }

 private:
  FakeWorld& world_;
  std::shared_ptr<FakeDownload> operation_;
  Decide decide_;
  bool cancel_ = false;
  bool handled_ = false;
  std::string path_;
  DeferralSlot deferral_;
};

// These are the failures that deliver() offers to a certificate handler before it treats them as
// an ordinary failed load.
bool is_certificate_status(WebErrorStatus status) {
  return status == WebErrorStatus::CERTIFICATE_COMMON_NAME_IS_INCORRECT ||
         status == WebErrorStatus::CERTIFICATE_EXPIRED || status == WebErrorStatus::CERTIFICATE_REVOKED ||
         status == WebErrorStatus::CERTIFICATE_IS_INVALID;
}

// A document's title: its <title> text, or else its URL, as the browser shows an untitled page.
std::string title_of(std::string_view body, std::string_view url) {
  // The search is for the literal lower-case tag without attributes; 7 is the length of "<title>".
  // In "<title>Hi</title>" the text starts at 7 and ends at 9. An empty element gives an empty
  // title, not the URL; the URL is used when either tag is missing.
  const auto open = body.find("<title>");
  if (open != std::string_view::npos) {
    const auto start = open + 7;
    const auto close = body.find("</title>", start);
    if (close != std::string_view::npos) return std::string(body.substr(start, close - start));
  }
  return std::string(url);
}

// The value of one header in WebView2's header text ("Name: value" lines).
std::optional<std::string> header_value(std::string_view headers, std::string_view name) {
  while (!headers.empty()) {
    const auto end = headers.find('\n');
    std::string_view line = headers.substr(0, end);
    // The line is taken off the front before it is examined, so each `continue` below moves on to
    // the next line and the loop ends on text without a final newline too.
    headers = end == std::string_view::npos ? std::string_view{} : headers.substr(end + 1);
    const auto colon = line.find(':');
    // The name must fill everything before the colon. For "Location" the colon has to be at index
    // 8, so "Location : /a" and "X-Location: /a" are both passed over, and the comparison below
    // cannot run past the line.
    if (colon == std::string_view::npos || colon != name.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(line[i])) == std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (!same) continue;
    // Leading spaces and the carriage return of a CRLF line are not part of the value; other
    // trailing spaces are kept. The first matching line wins when a header is repeated.
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    if (!value.empty() && value.back() == '\r') value.remove_suffix(1);
    return std::string(value);
  }
  return std::nullopt;
}

// A bare host such as "example.com" is refused rather than completed with a scheme. Being
// navigable does not mean that a route exists: an unknown address still loads, as a 404.
bool navigable(std::string_view uri) {
  return uri.find("://") != std::string_view::npos || uri.starts_with("about:") || uri.starts_with("data:");
}

}  // namespace

FakeWebView::FakeWebView(FakeWorld& world, std::shared_ptr<FakeEnvironment> environment,
                         std::shared_ptr<FakeProfile> profile)
    : world_(world),
      environment_(std::move(environment)),
      profile_(std::move(profile)),
      settings_(std::make_shared<FakeSettings>(world)),
      find_(std::make_shared<FakeFind>(world, *this)),
      number_(world.next_view_number()),
      renderer_pid_(world.next_process_id()) {}

void FakeWebView::note(std::string line) { world_.note("view " + std::to_string(number_) + " " + line); }

void FakeWebView::queue(std::move_only_function<void(FakeWebView&)> step) {
  (void)world_.loop().post([self = shared_from_this(), step = std::move(step)]() mutable {
    // Whether the view is closed is asked when the step runs, not when it is posted, so steps
    // already waiting at a close vanish silently. Work that owes somebody a completion must
    // therefore be posted to the loop directly. The captured shared pointer keeps the view alive
    // until then.
    if (!self->closed_) step(*self);
  });
}

void FakeWebView::then(const Nav& nav, std::move_only_function<void(FakeWebView&, const Nav&)> step) {
  // Adds a second test to that of queue(): the step is dropped when its navigation is no longer
  // the current one. Each stage of a navigation passes through here or makes the same test itself,
  // so replacing a navigation stops the rest of its chain without cancelling anything in the loop.
  queue([nav, step = std::move(step)](FakeWebView& view) mutable {
    if (view.current(nav)) step(view, nav);
  });
}

std::vector<std::string> FakeWebView::document_scripts() const {
  std::vector<std::string> scripts;
  // Kept in the order in which they were added; the ids are left out.
  for (const auto& [id, script] : document_scripts_) scripts.push_back(script);
  return scripts;
}

// ---------------------------------------------------------------------------------------------------------------
// Navigation.

Hr FakeWebView::begin(std::string_view member, std::shared_ptr<Navigation> nav) {
  // All navigations that can load a document start here. The tests for a closed view and for an
  // injected failure come before any state changes, so a call that fails leaves the navigation
  // under way untouched and uses up no id.
  if (closed_) return kClosedObject;
  if (const Hr hr = world_.enter(member).at_call(); hr.failed()) return hr;
  wake();
  nav->id = ++next_navigation_id_;
  // The old navigation is ended before nav_ is replaced. Its completion is queued ahead of the new
  // one's first step, so listeners hear NavigationCompleted for the old id before
  // NavigationStarting for the new one. Scripts waiting on the old navigation stay held, because
  // by then a newer one is under way.
  if (nav_ && !nav_->ended) finish(nav_, false, WebErrorStatus::OPERATION_CANCELED, 0, true);
  nav_ = nav;
  then(nav, [](FakeWebView& view, const Nav& n) { view.step_starting(n); });
  return S_OK;
}

Hr FakeWebView::Navigate(std::string uri) {
  if (!navigable(uri)) return E_INVALIDARG;
  // A move to a fragment makes no Navigation: it gets no id, raises neither NavigationStarting nor
  // NavigationCompleted, and does not cancel a load in progress. It has to repeat the closed and
  // injected-failure tests because it does not go through begin().
  if (same_document(uri)) {
    if (closed_) return kClosedObject;
    if (const Hr hr = world_.enter("Navigate").at_call(); hr.failed()) return hr;
    wake();
    queue([uri = std::move(uri)](FakeWebView& view) mutable { view.step_within_document(std::move(uri)); });
    return S_OK;
  }
  auto nav = std::make_shared<Navigation>();
  nav->uri = std::move(uri);
  return begin("Navigate", std::move(nav));
}

Hr FakeWebView::NavigateToString(std::string html) {
  if (html.size() > kMaxNavigateToStringBytes) return E_INVALIDARG;
  auto nav = std::make_shared<Navigation>();
  nav->uri = "about:blank";
  // Setting html makes step_request() commit this text directly, without asking request handlers
  // or looking up a route for the address.
  nav->html = std::move(html);
  return begin("NavigateToString", std::move(nav));
}

Hr FakeWebView::NavigateWithWebResourceRequest(WebResourceRequest request) {
  if (!navigable(request.uri) || (request.method != "GET" && request.method != "POST")) return E_INVALIDARG;
  auto nav = std::make_shared<Navigation>();
  nav->uri = std::move(request.uri);
  // The headers wait in the navigation until step_request() takes them for its first request.
  nav->headers = std::move(request.headers);
  return begin("NavigateWithWebResourceRequest", std::move(nav));
}

Hr FakeWebView::Reload() {
  auto nav = std::make_shared<Navigation>();
  nav->uri = source_;
  // Naming the present entry makes commit() update it in place. Without this a reload would add an
  // entry and cut off everything ahead of it in the history.
  if (history_index_ >= 0) nav->history_entry = static_cast<std::size_t>(history_index_);
  // A page set from a string has no address to fetch it from again, so its text is carried over;
  // otherwise it would come back as an empty blank page.
  if (source_ == "about:blank" && !body_.empty()) nav->html = body_;
  return begin("Reload", std::move(nav));
}

Hr FakeWebView::go_to_entry(int delta, std::string_view member) {
  if (closed_) return kClosedObject;
  // Moving off either end does nothing and still succeeds, and does not reach world_.enter(). With
  // three entries and index 2, a delta of 1 gives 3, which is out of range. The index itself moves
  // in commit(), so a navigation that is cancelled on the way leaves the position as it was.
  const std::ptrdiff_t target = history_index_ + delta;
  if (target < 0 || target >= std::ssize(history_)) return S_OK;
  auto nav = std::make_shared<Navigation>();
  nav->uri = history_[static_cast<std::size_t>(target)].url;
  nav->history_entry = static_cast<std::size_t>(target);
  return begin(member, std::move(nav));
}

Hr FakeWebView::Stop() {
  if (closed_) return kClosedObject;
  // The completion is queued, so the caller of Stop() gets its return value before any handler
  // runs. With nothing under way, the call succeeds without an event.
  if (nav_ && !nav_->ended) finish(nav_, false, WebErrorStatus::OPERATION_CANCELED, 0, true);
  return S_OK;
}

bool FakeWebView::same_document(std::string_view uri) const {
  return history_index_ >= 0 && uri != source_ && uri.find('#') != std::string_view::npos &&
         without_fragment(uri) == without_fragment(source_);
}

void FakeWebView::step_within_document(std::string uri) {
  // A fragment of the current document: a new history entry and a new address, without a navigation.
  source_ = std::move(uri);
  // Entries ahead of the current one are lost, as after any new step from the middle of a history.
  // With three entries and index 0, the list is cut to one, then grows to two, and the index
  // becomes 1. The title is kept because the document is the same.
  history_.resize(static_cast<std::size_t>(history_index_ + 1));
  history_.push_back(NavigationEntry{++next_entry_id_, source_, source_, title_, "link"});
  history_index_ = std::ssize(history_) - 1;
  note("SourceChanged uri=" + source_);
  SourceChangedArgs changed(true);
  source_changed_.raise(*this, changed);
  // Posted as a step of its own, so other work already waiting in the loop can come between the
  // two events, and a close in between suppresses the second.
  queue([](FakeWebView& view) {
    view.note("HistoryChanged");
    NoEventArgs history;
    view.history_changed_.raise(view, history);
  });
}

// Runs for the first address and again for each redirect, with the same navigation id, so a
// handler can cancel at any hop.
void FakeWebView::step_starting(const Nav& nav) {
  NavigationStartingArgs args(nav->uri, false, nav->redirected, nav->id);
  note("NavigationStarting id=" + std::to_string(nav->id) + " uri=" + nav->uri +
       (nav->redirected ? " redirected" : ""));
  starting_.raise(*this, args);
  // The handler may have started another navigation, stopped this one or closed the view. Going on
  // would then act for a navigation that is already over.
  if (!current(nav)) return;
  if (args.cancelled()) {
    // The cancellation completes in a later step, so NavigationCompleted is not raised from within
    // the handling of NavigationStarting.
    then(nav, [](FakeWebView& view, const Nav& n) {
      view.finish(n, false, WebErrorStatus::OPERATION_CANCELED, 0, false);
    });
    return;
  }
  // From here until the commit, ExecuteScript() holds scripts back. While handlers were still
  // deciding about the first address, scripts went on running in the old document. A redirect
  // leaves the flag set.
  nav->allowed = true;
  then(nav, [](FakeWebView& view, const Nav& n) { view.step_request(n); });
}

void FakeWebView::step_request(const Nav& nav) {
  // Must be tested before the address: text given as a string travels under "about:blank", and the
  // branch for "about:" would commit an empty body in its place.
  if (nav->html) {
    commit(nav, 200, *nav->html, std::nullopt);
    return;
  }
  // Documents that never reach the network: the blank page, and a data URL's own text.
  if (nav->uri.starts_with("about:")) {
    commit(nav, 200, {}, std::nullopt);
    return;
  }
  if (nav->uri.starts_with("data:")) {
    // The text after the first comma is taken as it stands, with no percent or base64 decoding:
    // "data:text/html,<p>Hi</p>" gives "<p>Hi</p>". Without a comma the document is empty.
    const auto comma = nav->uri.find(',');
    commit(nav, 200, comma == std::string::npos ? std::string() : nav->uri.substr(comma + 1), std::nullopt);
    return;
  }
  // The caller's extra headers go with the first request only, not with the requests of its redirects.
  WebResourceRequest request{nav->uri, "GET", std::nullopt, std::exchange(nav->headers, {})};
  // The handler's answer may come during this call or much later through a deferral. In both cases
  // it goes through then(), so an answer for a navigation that has since been replaced is ignored.
  // No response at all means that the scripted route is used.
  const bool intercepted = intercept(
      std::move(request), WebResourceContext::DOCUMENT,
      [self = shared_from_this(), nav](std::optional<WebResourceResponse> response) mutable {
        self->then(nav, [response = std::move(response)](FakeWebView& view, const Nav& n) {
          if (!response) {
            view.continue_document(n);
            return;
          }
          // A handler's response is turned into a route so that redirects and commits have a
          // single path through deliver(). A 3xx response without a Location header keeps an empty
          // redirect target and is committed as a document with that status.
          Route route;
          route.url = n->uri;
          route.status = response->status_code;
          route.body = response->content.value_or("");
          if (route.status >= 300 && route.status < 400) {
            route.redirect_to = header_value(response->headers, "Location").value_or("");
          }
          view.deliver(n, route);
        });
      });
  if (!intercepted) continue_document(nav);
}

void FakeWebView::continue_document(const Nav& nav) {
  // The route is copied at once, because a delayed delivery may happen after the test has changed
  // or removed it. An address without a route becomes an empty 404 document, which commits like
  // any other, rather than a network failure.
  const Route* found = world_.web().find(nav->uri);
  Route route;
  if (found) {
    route = *found;
  } else {
    route.url = std::string(without_fragment(nav->uri));
    route.status = 404;
  }
  // The timer bypasses queue() and then(), so its callback has to make both of their tests itself.
  if (route.delay.count() > 0) {
    const auto delay = route.delay;
    (void)world_.loop().start_timer(delay, [self = shared_from_this(), nav, route = std::move(route)] {
      if (!self->closed_ && self->current(nav)) self->deliver(nav, route);
    });
    return;
  }
  then(nav, [route = std::move(route)](FakeWebView& view, const Nav& n) { view.deliver(n, route); });
}

// Decides how a fetched document ends. The order matters: cancellation comes first, then
// credentials, certificate trouble, other failures, redirects and finally the document. A
// protected route therefore reveals its redirect or failure only once the credentials match.
void FakeWebView::deliver(const Nav& nav, const Route& route) {
  if (route.failure == WebErrorStatus::OPERATION_CANCELED) {
    // An aborted document commits nothing, not even an error page.
    finish(nav, false, *route.failure, 0, false);
    return;
  }
  if (!route.authorization.empty() && !carries_basic_pair(route.authorization, nav->credentials.view())) {
    // The handler is asked at most once per navigation. If the credentials still do not match when
    // the route is delivered again, or nobody listens for the challenge, the refused body is
    // committed with status 401.
    if (!nav->challenged && !basic_auth_.empty()) {
      nav->challenged = true;
      challenge_document(nav, route);
      return;
    }
    commit(nav, 401, route.refused_body, std::nullopt);
    return;
  }
  if (route.failure && is_certificate_status(*route.failure) && !certificate_error_.empty()) {
    certificate_failure(nav, route);
    return;
  }
  if (route.failure) {
    // A failure either commits an error page, which changes the source and announces loading, or
    // just completes as failed and leaves the old document in place.
    if (route.commits_error_page) {
      commit(nav, 0, {}, route.failure);
    } else {
      finish(nav, false, *route.failure, 0, false);
    }
    return;
  }
  if (!route.redirect_to.empty()) {
    if (++nav->hops > kMaxRedirects) {
      commit(nav, 0, {}, WebErrorStatus::REDIRECT_FAILED);
      return;
    }
    // The target is used as given and not resolved against the current address, so it has to be a
    // full address. The navigation then restarts at step_starting(), where handlers see it marked
    // as redirected.
    nav->uri = route.redirect_to;
    nav->redirected = true;
    then(nav, [](FakeWebView& view, const Nav& n) { view.step_starting(n); });
    return;
  }
  commit(nav, route.status, route.body, std::nullopt);
}

void FakeWebView::commit(const Nav& nav, int status, std::string body, std::optional<WebErrorStatus> failure) {
  const bool error_page = failure.has_value();
  // The old values are kept because the events follow in later steps and are raised only for what
  // really changed.
  const std::string old_source = source_;
  const std::string old_title = title_;
  // A commit gives the view a working page again, so scripts sent after a renderer crash stop
  // failing here.
  crashed_ = false;
  // Committed: what the page is sent from now on goes to the new document at once.
  nav->allowed = false;
  // Scripts held during the load were written for the document that is now being replaced; they
  // fail instead of running in the new one.
  release_in_flight(true);
  // The built-in error page has a body of its own; without it the failed navigation leaves an empty document.
  body_ = !error_page                           ? std::move(body)
          : *settings_->get_IsBuiltInErrorPageEnabled() ? std::string(kErrorPageBody)
                                                        : std::string();
  source_ = nav->uri;
  // An error page changes the address and the body, but leaves the title and the history as they
  // were.
  if (!error_page) {
    title_ = title_of(body_, source_);
    // The entry was chosen when the navigation began, and a step within the document may have
    // shortened the history since then. An index that no longer exists is treated as a new entry.
    if (nav->history_entry && *nav->history_entry < history_.size()) {
      history_index_ = static_cast<std::ptrdiff_t>(*nav->history_entry);
    } else {
      history_.resize(static_cast<std::size_t>(history_index_ + 1));
      history_.push_back(NavigationEntry{++next_entry_id_, source_, source_, {}, "typed"});
      history_index_ = std::ssize(history_) - 1;
    }
    NavigationEntry& entry = history_[static_cast<std::size_t>(history_index_)];
    entry.url = source_;
    entry.title = title_;
  }
  (void)context_created({});
  note("ContentLoading id=" + std::to_string(nav->id) + (error_page ? " error-page" : ""));
  ContentLoadingArgs loading(error_page, nav->id);
  content_loading_.raise(*this, loading);
  if (!error_page) decide_permissions(source_);

  // The remaining events come one loop turn apart: SourceChanged, HistoryChanged,
  // DocumentTitleChanged, NavigationCompleted. A turn is spent even where its event is not raised,
  // so the timing does not depend on whether the address or title changed. A navigation begun
  // between two turns ends the chain. Failures skip from SourceChanged to completion.
  then(nav, [old_source, old_title, status, failure](FakeWebView& view, const Nav& n) {
    if (view.source_ != old_source) {
      view.note("SourceChanged uri=" + view.source_);
      SourceChangedArgs changed(true);
      view.source_changed_.raise(view, changed);
    }
    if (failure) {
      view.then(n, [failure](FakeWebView& v, const Nav& m) { v.finish(m, false, *failure, 0, false); });
      return;
    }
    view.then(n, [old_title, status](FakeWebView& v, const Nav& m) {
      v.note("HistoryChanged");
      NoEventArgs history;
      v.history_changed_.raise(v, history);
      v.then(m, [old_title, status](FakeWebView& w, const Nav& k) {
        if (w.title_ != old_title) {
          w.note("DocumentTitleChanged title=" + w.title_);
          NoEventArgs title;
          w.title_changed_.raise(w, title);
        }
        w.then(k, [status](FakeWebView& x, const Nav& j) {
          // A 404 has committed its document and yet completes as failed, with the HTTP status
          // beside the error status UNKNOWN; a 3xx without a target counts as a success.
          const bool success = status < 400;
          x.finish(j, success, WebErrorStatus::UNKNOWN, status, false);
        });
      });
    });
  });
}

void FakeWebView::finish(const Nav& nav, bool success, WebErrorStatus status, int http_status, bool queued) {
  // A navigation completes once. A second attempt raises nothing and is left in the ledger, where
  // the test will find it unless it was declared.
  if (nav->ended) {
    world_.ledger().record("NavigationCompleted", FaultKind::answered_twice);
    return;
  }
  // Set at once even if the event is queued, so that the code that follows already sees the
  // navigation as over and cannot finish it again.
  nav->ended = true;
  // Stale answers held for "after a navigation" wait for one that committed a document.
  const bool committed = success || status != WebErrorStatus::OPERATION_CANCELED;
  auto raise = [id = nav->id, success, status, http_status, committed](FakeWebView& view) {
    view.note("NavigationCompleted id=" + std::to_string(id) + (success ? " success" : " failed") +
              " status=" + std::to_string(static_cast<int>(status)));
    NavigationCompletedArgs args(success, status, id, http_status);
    // Over without a new document, and no newer one under way: what was held goes to the document it was made for.
    if (!view.nav_ || view.nav_->ended) view.release_in_flight(false);
    view.completed_.raise(view, args);
    if (!committed || view.stale_.empty()) return;
    // The list is emptied before the completions run, since one of them may execute another script
    // that is held in the same way. Each script is evaluated for the document that was showing
    // when it was sent, which is what makes its answer stale.
    auto stale = std::move(view.stale_);
    view.stale_.clear();
    for (HeldScript& held : stale) (*held.completion)(S_OK, view.world_.page().evaluate(held.script, held.document));
  };
  // Calls made by the program, such as Stop(), queue the event so that no handler runs inside
  // them. Code already running as a loop step raises it directly. A queued completion is lost if
  // the view closes first.
  if (queued) {
    queue(std::move(raise));
  } else {
    raise(*this);
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Script.

Hr FakeWebView::ExecuteScript(std::string script, ExecuteScriptCompleted completed) {
  // Failures up to the null check are returned and the completion is not called. Once it is
  // wrapped in `done`, the call returns S_OK and any later failure reaches the caller through the
  // completion.
  if (closed_) return kClosedObject;
  const FakeWorld::Entry entry = world_.enter("ExecuteScript");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  wake();
  // Scripts are listed here before an injected fault takes effect, so one whose completion is
  // dropped or delayed until after a navigation still shows as sent.
  executed_scripts_.push_back(script);
  auto done = std::make_shared<CountedCompletion<Hr, std::string>>(world_.shared_ledger(), "ExecuteScript",
                                                                   std::move(completed));
  switch (entry.injected) {
    case FakeWorld::Injected::drop: done->drop(); return S_OK;
    // Kept until a navigation that was not cancelled completes, or until the view closes.
    case FakeWorld::Injected::stale: stale_.push_back(HeldScript{std::move(script), source_, done}); return S_OK;
    default: break;
  }
  if (nav_ && !nav_->ended && nav_->allowed) {
    // The browser holds what is sent to the page while a navigation is under way: the script runs once that is
    // over, in the document it was made for, or fails if a new one committed meanwhile.
    in_flight_.push_back(HeldScript{std::move(script), source_, done});
    return S_OK;
  }
  // An injected completion failure is fixed now and delivered from the loop, so the caller sees
  // the call succeed first. A script held for a navigation above does not get this failure.
  const Hr hr = entry.fails_completion() ? entry.hr : S_OK;
  // Queued past a close as well: a completion is answered even when its view is gone.
  (void)world_.loop().post([self = shared_from_this(), script = std::move(script), done, hr]() mutable {
    if (hr.failed()) {
      (*done)(hr, {});
      return;
    }
    self->answer_script(std::move(script), done);
  });
  return S_OK;
}

// The state of the view decides first: closed and crashed fail, hung waits. Then come the
// expressions that the fake works out from its own state, and FakePage last. A test can therefore
// not override document.cookie or document.visibilityState by scripting an answer for them.
void FakeWebView::answer_script(std::string script, const std::shared_ptr<CountedCompletion<Hr, std::string>>& done) {
  // The page's storage is its origin's in its profile.
  const auto stored_answer = [&]() -> std::optional<std::string> {
    // A page whose address has no origin has no storage, and its script falls through to the
    // scripted answers. The lookup is a lambda so that it runs only when the earlier branches did
    // not match.
    const auto origin = permission_origin_of(source_);
    if (!origin || !script.starts_with("localStorage.")) return std::nullopt;
    return local_storage_script(script, profile_->local_storage(*origin));
  };
  if (closed_) {
    (*done)(kClosedObject, {});
  } else if (crashed_) {
    (*done)(E_FAIL, {});
  } else if (hung_) {
    // The completion stays open until the renderer recovers, crashes or the view closes;
    // release_held() then settles it.
    held_.push_back(HeldScript{std::move(script), source_, done});
  } else if (script == "document.visibilityState") {
    (*done)(S_OK, visible_ ? "\"visible\"" : "\"hidden\"");
  } else if (const auto scheme = color_scheme_query(script)) {
    // The page's media follow the profile's colour scheme; AUTO follows the system, which is light here.
    const PreferredColorScheme shown =
        profile_->scheme() == PreferredColorScheme::AUTO ? PreferredColorScheme::LIGHT : profile_->scheme();
    (*done)(S_OK, shown == *scheme ? "true" : "false");
  } else if (script == "document.cookie") {
    (*done)(S_OK, nlohmann::json(profile_->cookies()->page_cookies(source_)).dump());
  } else if (const auto stored = stored_answer(); stored) {
    (*done)(S_OK, *stored);
  } else if (script == "screenX" || script == "screenY") {
    (*done)(S_OK, std::to_string(script == "screenX" ? screen_.x : screen_.y));
  } else {
    (*done)(S_OK, world_.page().evaluate(script, source_));
  }
}

// Settles the scripts held during a navigation: with E_FAIL when a new document replaced theirs,
// otherwise by running them as if just sent. Each is posted separately, so none of the callers'
// completions run in the middle of commit() or finish(), and the order of sending is kept.
void FakeWebView::release_in_flight(bool committed) {
  auto held = std::move(in_flight_);
  in_flight_.clear();
  for (HeldScript& script : held) {
    (void)world_.loop().post([self = shared_from_this(), committed, script = std::move(script)]() mutable {
      if (committed) {
        (*script.completion)(E_FAIL, {});
      } else {
        self->answer_script(std::move(script.script), script.completion);
      }
    });
  }
}

void FakeWebView::release_held(Hr hr) {
  // Taken out before any completion runs, because a completion may send a script that is held
  // again. Unlike release_in_flight(), this answers before it returns, so a closing or crashed
  // view owes nothing from this list afterwards.
  auto held = std::move(held_);
  held_.clear();
  for (HeldScript& script : held) {
    if (hr.failed()) {
      (*script.completion)(hr, {});
    } else {
      (*script.completion)(S_OK, world_.page().evaluate(script.script, source_));
    }
  }
}

Hr FakeWebView::AddScriptToExecuteOnDocumentCreated(std::string script, AddScriptCompleted completed) {
  if (closed_) return kClosedObject;
  const FakeWorld::Entry entry = world_.enter("AddScriptToExecuteOnDocumentCreated");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr, std::string>>(
      world_.shared_ledger(), "AddScriptToExecuteOnDocumentCreated", std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr hr = entry.fails_completion() ? entry.hr : S_OK;
  std::string id;
  // The script is registered during the call, while its id is told later, so a document that
  // commits in between already counts it. With an injected failure nothing is registered and the
  // id stays empty.
  if (hr.succeeded()) {
    id = std::to_string(++next_script_id_);
    document_scripts_.emplace_back(id, std::move(script));
  }
  auto answer = [done, hr, id = std::move(id)]() mutable { (*done)(hr, std::move(id)); };
  // The answer does not check for a close, so the caller hears back even if the view is gone by
  // then.
  if (entry.injected == FakeWorld::Injected::delay) {
    (void)world_.loop().start_timer(entry.delay, std::move(answer));
  } else {
    (void)world_.loop().post(std::move(answer));
  }
  return S_OK;
}

Hr FakeWebView::RemoveScriptToExecuteOnDocumentCreated(std::string id) {
  if (closed_) return kClosedObject;
  // An id that is not known changes nothing and is not an error.
  std::erase_if(document_scripts_, [&](const auto& entry) { return entry.first == id; });
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Requests.

Hr FakeWebView::AddWebResourceRequestedFilter(std::string uri, WebResourceContext context) {
  // The short form stands for requests made by documents. Its removal counterpart uses the same
  // kind, so the two undo each other.
  return AddWebResourceRequestedFilterWithRequestSourceKinds(std::move(uri), context,
                                                             WebResourceRequestSourceKinds::DOCUMENT);
}

Hr FakeWebView::RemoveWebResourceRequestedFilter(std::string uri, WebResourceContext context) {
  return RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::move(uri), context,
                                                                WebResourceRequestSourceKinds::DOCUMENT);
}

Hr FakeWebView::AddWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                                    WebResourceRequestSourceKinds kinds) {
  if (closed_) return kClosedObject;
  if (const Hr hr = world_.enter("AddWebResourceRequestedFilter").at_call(); hr.failed()) return hr;
  if (uri.empty()) return E_INVALIDARG;
  // Duplicates are kept as separate filters, so a filter added twice needs two removals before it
  // stops matching.
  filters_.push_back(Filter{std::move(uri), context, kinds});
  return S_OK;
}

Hr FakeWebView::RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                                       WebResourceRequestSourceKinds kinds) {
  if (closed_) return kClosedObject;
  if (const Hr hr = world_.enter("RemoveWebResourceRequestedFilter").at_call(); hr.failed()) return hr;
  // Removal compares the filter's text, context and kinds for equality and does not match
  // patterns: a narrower or wider filter than the one added is E_INVALIDARG. One entry is removed
  // per call.
  const auto found = std::find(filters_.begin(), filters_.end(), Filter{std::move(uri), context, kinds});
  if (found == filters_.end()) return E_INVALIDARG;
  filters_.erase(found);
  return S_OK;
}

bool FakeWebView::filtered(std::string_view uri, WebResourceContext context,
                           WebResourceRequestSourceKinds source) const {
  // One filter must fit in all three respects; a kind from one and an address from another do not
  // combine. The context ALL fits every request.
  return std::any_of(filters_.begin(), filters_.end(), [&](const Filter& filter) {
    return has_any(filter.kinds, source) &&
           (filter.context == WebResourceContext::ALL || filter.context == context) &&
           wildcard_match(filter.uri, uri);
  });
}

bool FakeWebView::intercept(WebResourceRequest request, WebResourceContext context, PausedRequest::Answer answer,
                            WebResourceRequestSourceKinds source) {
  // False means that `answer` has not been called and will not be, so the caller must carry on
  // with the request itself. True means that the answer comes through `answer`, possibly before
  // this function returns. Without a handler or a fitting filter nothing is noted either.
  if (resource_requested_.empty() || !filtered(request.uri, context, source)) return false;
  auto paused = std::make_shared<PausedRequest>(world_.shared_ledger(), std::move(answer));
  note("WebResourceRequested uri=" + request.uri + " context=" + std::to_string(static_cast<int>(context)));
  auto args = std::make_shared<FakeResourceArgs>(world_, std::move(request), context, paused);
  resource_requested_.raise(*this, *args);
  // With a deferral taken, answering is left to its callbacks, even if it completed during the
  // event; answering here as well would answer the request twice.
  if (!args->deferred()) paused->answer(args->response());
  return true;
}

void FakeWebView::page_request(std::string uri, WebResourceContext context, std::string method,
                               WebResourceRequestSourceKinds source) {
  page_request(WebResourceRequest{std::move(uri), std::move(method), std::nullopt, {}}, context, source);
}

void FakeWebView::page_request(WebResourceRequest request, WebResourceContext context,
                               WebResourceRequestSourceKinds source) {
  queue([request = std::move(request), context, source](FakeWebView& view) mutable {
    // The address is copied before the request is moved into intercept(), since both ways of
    // serving it still need it.
    std::string uri = request.uri;
    const bool intercepted = view.intercept(
        std::move(request), context,
        [self = view.shared_from_this(), uri, context](std::optional<WebResourceResponse> response) {
          self->serve_page_request(uri, context, std::move(response));
        },
        source);
    if (!intercepted) view.serve_page_request(std::move(uri), context, std::nullopt);
  });
}

void FakeWebView::serve_page_request(std::string uri, WebResourceContext context,
                                     std::optional<WebResourceResponse> response) {
  // The defaults describe a request that found nothing: 404, empty and not fulfilled. A handler's
  // response comes first, then the made-up hosts, then the routes. A route that fails is recorded
  // with status 0. Delays, redirects and authorization of a route play no part for these requests.
  ServedRequest served{std::move(uri), context, 404, {}, false, {}, {}};
  if (response) {
    served.status = response->status_code;
    served.body = response->content.value_or("");
    served.fulfilled = true;
    served.reason = std::move(response->reason_phrase);
    served.headers = std::move(response->headers);
  } else if (on_made_up_host(served.uri)) {
    // As the layer answers a made-up host nobody answered: 404 of its own, never the network's route.
    served.fulfilled = true;
    served.reason = "Not Found";
  } else if (const Route* route = world_.web().find(served.uri); route && !route->failure) {
    served.status = route->status;
    served.body = route->body;
  } else if (route) {
    served.status = 0;
  }
  // Written before the record is moved into the list, since it reads the record's fields.
  note("served uri=" + served.uri + " status=" + std::to_string(served.status) +
       (served.fulfilled ? " fulfilled" : " continued"));
  served_.push_back(std::move(served));
}

// ---------------------------------------------------------------------------------------------------------------
// Capture.

Hr FakeWebView::CapturePreview(CapturePreviewImageFormat format, std::shared_ptr<CaptureStream> stream,
                               CapturePreviewCompleted completed) {
  if (closed_) return kClosedObject;
  const FakeWorld::Entry entry = world_.enter("CapturePreview");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!stream || !completed) return E_POINTER;
  // A hidden view draws no frames, as in the browser: nothing current to capture.
  if (!visible_) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  wake();
  auto done =
      std::make_shared<CountedCompletion<Hr>>(world_.shared_ledger(), "CapturePreview", std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([self = shared_from_this(), format, stream = std::move(stream), done, injected] {
    if (injected.failed()) {
      (*done)(injected);
      return;
    }
    // The picture is made when the task runs, so it shows the size and background colour of that
    // moment, not those at the call.
    const std::optional<std::string> image = self->surface_picture(format);
    if (!image) return (*done)(E_FAIL);
    // The position advances by what the stream took, not by what was offered, so partial writes
    // are continued. A stream that takes everything gets 150,000 bytes as 65,536, 65,536 and
    // 18,928. On an error, the bytes already written stay in the stream.
    for (std::size_t at = 0; at < image->size();) {
      const auto count = static_cast<std::uint32_t>(std::min<std::size_t>(kCaptureChunkBytes, image->size() - at));
      std::uint32_t written = 0;
      if (const Hr hr = stream->Write(image->data() + at, count, &written); hr.failed()) return (*done)(hr);
      // A stream that takes nothing without saying why is full, as in the browser's layer.
      if (written == 0 || written > count) return (*done)(STG_E_MEDIUMFULL);
      at += written;
    }
    (*done)(S_OK);
  });
  return S_OK;
}

std::optional<std::string> FakeWebView::surface_picture(CapturePreviewImageFormat format) const {
  // A side of 0 or less becomes 1 and 5,000 becomes 4,096. Each side is bounded by itself, so a
  // very long view loses its proportions.
  const auto side = [](std::int32_t length) { return static_cast<std::uint32_t>(std::clamp(length, 1, kMaxCaptureSide)); };
  const std::uint32_t width = side(surface_.width());
  const std::uint32_t height = side(surface_.height());
  const std::size_t pixels = static_cast<std::size_t>(width) * height;
  if (format == CapturePreviewImageFormat::PNG) {
    // The picture is one flat colour: the view's background, fully opaque whatever else the
    // background holds. Page content is not drawn, so a test can check size and colour but not
    // layout.
    std::vector<std::uint8_t> rgba(pixels * 4);
    for (std::size_t i = 0; i < pixels; ++i) {
      std::copy_n(std::array{background_.R, background_.G, background_.B, std::uint8_t{255}}.begin(), 4, &rgba[i * 4]);
    }
    return nomvel::image::encode_png_rgba(rgba, width, height);
  }
  // Three bytes per pixel, as the JPEG encoder's input has no alpha channel. The encoded colour
  // may differ slightly from the background because JPEG is lossy.
  std::vector<std::uint8_t> rgb(pixels * 3);
  for (std::size_t i = 0; i < pixels; ++i) {
    std::copy_n(std::array{background_.R, background_.G, background_.B}.begin(), 3, &rgb[i * 3]);
  }
  return nomvel::image::encode_jpeg_rgb(rgb, width, height, kCaptureJpegQuality);
}

// ---------------------------------------------------------------------------------------------------------------
// DevTools protocol.

Hr FakeWebView::CallDevToolsProtocolMethod(std::string method, std::string params_json,
                                           CallDevToolsProtocolMethodCompleted completed) {
  if (closed_) return kClosedObject;
  const FakeWorld::Entry entry = world_.enter("CallDevToolsProtocolMethod");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  // The parse reports bad text as a discarded value instead of throwing. Parameters must be a JSON
  // object: "{}" is accepted, while "[]" and an empty text are E_INVALIDARG.
  nlohmann::json params = nlohmann::json::parse(params_json, nullptr, false);
  if (method.empty() || params.is_discarded() || !params.is_object()) return E_INVALIDARG;
  wake();
  CdpCall call{number_, CdpSession::caller, std::move(method), std::move(params_json), std::move(params)};
  // Recorded before faults are applied, so the test sees the call even when its answer is dropped,
  // delayed or made to fail. Calls refused above are not recorded.
  world_.cdp().record(call);
  auto done = std::make_shared<CountedCompletion<Hr, std::string>>(
      world_.shared_ledger(), "CallDevToolsProtocolMethod", std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  // Works out the answer when the loop gets to it, so a handler registered between the call and
  // its answer still counts. It goes around queue(), so a view closed meanwhile still completes
  // the call.
  auto answer_call = [self = shared_from_this(), call = std::move(call), done, injected] {
    if (injected.failed()) {
      (*done)(injected, {});
      return;
    }
    if (self->crashed_ && answered_by_the_document(call.method)) {
      (*done)(E_FAIL, std::string(kRendererGoneError));
      return;
    }
    std::expected<nlohmann::json, CdpError> answer;
    // The test's handler comes before the built-in answers and can replace any of them. It is not
    // asked when the renderer has crashed and the method needs the document.
    if (const CdpHandler* handler = self->world_.cdp().handler(call.method)) {
      answer = (*handler)(call);
    } else if (auto own = self->answer_protocol(call)) {
      answer = std::move(*own);
    } else {
      // -32601 is the JSON-RPC code for an unknown method.
      answer = std::unexpected(CdpError{-32601, "'" + call.method + "' wasn't found"});
    }
    if (answer) {
      (*done)(S_OK, answer->dump());
    } else {
      // A protocol error reaches the caller twice over: as E_FAIL and as a JSON object with its
      // code and message in the result text.
      const nlohmann::json error{{"code", answer.error().code}, {"message", answer.error().message}};
      (*done)(E_FAIL, error.dump());
    }
  };
  // A delayed answer comes when its time is up, as a browser that is slow to answer would give it.
  if (entry.injected == FakeWorld::Injected::delay) {
    (void)world_.loop().start_timer(entry.delay, std::move(answer_call));
  } else {
    (void)world_.loop().post(std::move(answer_call));
  }
  return S_OK;
}

Result<std::shared_ptr<DevToolsProtocolEventReceiver>> FakeWebView::GetDevToolsProtocolEventReceiver(
    std::string event_name) {
  if (closed_) return std::unexpected(kClosedObject);
  if (event_name.empty()) return std::unexpected(E_INVALIDARG);
  // One receiver is kept per event name, so callers that ask for the same name share its handlers.
  // An unknown name is no error; its receiver simply hears nothing until the test emits such an
  // event.
  auto& slot = receivers_[event_name];
  if (!slot) slot = std::make_shared<FakeReceiver>();
  return std::static_pointer_cast<DevToolsProtocolEventReceiver>(slot);
}

void FakeWebView::emit_cdp_event(const std::string& name, std::string params_json) {
  queue([name, params_json = std::move(params_json)](FakeWebView& view) mutable {
    // Events from a test arrive in a loop step of their own and are lost if the view closes first;
    // the fake's own protocol answers call raise_cdp_event() directly to keep their order.
    view.raise_cdp_event(name, std::move(params_json));
  });
}

void FakeWebView::raise_cdp_event(const std::string& name, std::string params_json) {
  const auto found = receivers_.find(name);
  // An event whose receiver was never asked for is not even noted.
  if (found == receivers_.end()) return;
  note("DevToolsProtocolEventReceived " + name);
  FakeCdpEventArgs args(std::move(params_json));
  // The copy keeps the receiver alive while its handlers run.
  const auto receiver = found->second;
  receiver->handlers_.raise(*this, args);
}

std::int64_t FakeWebView::context_created(const std::string& world) {
  // The id is used up even when nobody has enabled the runtime domain, so a context created unseen
  // still leaves a gap and ids are not reused.
  const std::int64_t id = ++next_context_id_;
  if (!caller_runtime_) return id;
  // An empty name stands for the page's own world; a named one is isolated. The unique id joins
  // the view and context numbers: context 5 of view 2 is "2.5".
  const nlohmann::json aux{
      {"isDefault", world.empty()}, {"type", world.empty() ? "default" : "isolated"}, {"frameId", main_frame_id()}};
  const nlohmann::json context{{"id", id},
                               {"origin", source_},
                               {"name", world},
                               {"uniqueId", std::to_string(number_) + "." + std::to_string(id)},
                               {"auxData", aux}};
  raise_cdp_event("Runtime.executionContextCreated", nlohmann::json{{"context", context}}.dump());
  return id;
}

std::optional<std::expected<nlohmann::json, CdpError>> FakeWebView::answer_protocol(const CdpCall& call) {
  using Json = nlohmann::json;
  // Answers the few methods that depend on the view's own state. An empty optional means that the
  // method is not known here, which the caller turns into "wasn't found"; an error inside the
  // optional means a known method that refused the call.
  if (call.method == "Page.getNavigationHistory") {
    // Before the first commit the index is -1; it is reported as 0 beside an empty list.
    NavigationHistory history{std::max<std::int64_t>(history_index_, 0), history_};
    return Json::parse(json::write(history));
  }
  if (call.method == "Runtime.enable") {
    // As the browser does, the contexts that already exist are told at once: here the top document's.
    caller_runtime_ = true;
    // The flag has to be set first, or context_created() would return without raising the event.
    context_created({});
    return Json::object();
  }
  if (call.method == "Runtime.disable") {
    caller_runtime_ = false;
    return Json::object();
  }
  if (call.method == "Page.getFrameTree") {
    return Json{{"frameTree", {{"frame", {{"id", main_frame_id()}, {"url", source_}, {"mimeType", "text/html"}}}}}};
  }
  if (call.method == "Page.createIsolatedWorld") {
    // A missing frameId reads as empty and is refused in the same way as a wrong one; the top
    // frame is the only one known here.
    if (call.params.value("frameId", "") != main_frame_id()) {
      return std::unexpected(CdpError{-32000, "No frame for given id found"});
    }
    // The new world's context is announced before the answer, as the browser does.
    return Json{{"executionContextId", context_created(call.params.value("worldName", ""))}};
  }
  if (call.method == "Browser.getWindowForTarget") {
    return Json{{"windowId", number_}, {"bounds", {{"windowState", "normal"}}}};
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------------
// Processes and page-side happenings.

void FakeWebView::close() {
  if (closed_) return;
  // Set before anything is answered, so a completion that calls back into the view gets
  // kClosedObject, and a second close() does nothing.
  closed_ = true;
  // No event follows a close; the ids still open end here, unannounced, and answers still owed fail.
  if (nav_) nav_->ended = true;
  release_held(kClosedObject);
  // Each list is emptied before its completions run. Scripts already posted to the loop are not in
  // these lists; answer_script() fails them when their turn comes.
  auto in_flight = std::move(in_flight_);
  in_flight_.clear();
  for (HeldScript& held : in_flight) (*held.completion)(kClosedObject, {});
  auto stale = std::move(stale_);
  stale_.clear();
  for (HeldScript& held : stale) (*held.completion)(kClosedObject, {});
}

void FakeWebView::browser_exited() {
  queue([](FakeWebView& view) {
    view.note("ProcessFailed kind=" + std::to_string(static_cast<int>(ProcessFailedKind::BROWSER_PROCESS_EXITED)));
    FakeProcessFailedArgs args(ProcessFailedKind::BROWSER_PROCESS_EXITED);
    view.process_failed_.raise(view, args);
    // Finished directly, not queued, because the close() that follows would drop a queued
    // completion. Listeners hear of the failed process first, then of the navigation, and nothing
    // after that.
    if (view.nav_ && !view.nav_->ended) view.finish(view.nav_, false, WebErrorStatus::OPERATION_CANCELED, 0, false);
    view.close();
  });
}

void FakeWebView::crash_renderer() {
  queue([](FakeWebView& view) {
    // Set before the event, so scripts that a handler sends in response fail too. The state lasts
    // until the next commit. A hang ends with the process that was hanging.
    view.crashed_ = true;
    view.hung_ = false;
    view.note("ProcessFailed kind=" + std::to_string(static_cast<int>(ProcessFailedKind::RENDER_PROCESS_EXITED)));
    FakeProcessFailedArgs args(ProcessFailedKind::RENDER_PROCESS_EXITED);
    view.process_failed_.raise(view, args);
    if (view.nav_ && !view.nav_->ended) view.finish(view.nav_, false, WebErrorStatus::OPERATION_CANCELED, 0, false);
    // With the renderer gone, scripts held by a hang or by a navigation cannot run any more, so
    // both lists are settled with E_FAIL.
    view.release_held(E_FAIL);
    view.release_in_flight(true);
  });
}

void FakeWebView::fail_process(ProcessFailedKind kind) {
  queue([kind](FakeWebView& view) {
    // Reports the failure and nothing else: the page, its scripts and any navigation go on as
    // before.
    view.note("ProcessFailed kind=" + std::to_string(static_cast<int>(kind)));
    FakeProcessFailedArgs args(kind);
    view.process_failed_.raise(view, args);
  });
}

void FakeWebView::hang_renderer() {
  queue([](FakeWebView& view) {
    view.hung_ = true;
    // Each hang may be reported once, so a new one starts with the report still open.
    view.hang_reported_ = false;
    view.probe_unresponsive();
  });
}

void FakeWebView::probe_unresponsive() {
  // Starts a timer only for a hang that is visible and unreported. Raising the probe number makes
  // earlier timers worthless. If a hang starts probe 1, hiding the view makes the number 2 and
  // showing it starts probe 3: the first timer finds 3 instead of 1 and does nothing, so the full
  // wait begins again.
  if (!hung_ || hang_reported_ || !visible_) return;
  const std::uint64_t probe = ++hang_probe_;
  (void)world_.loop().start_timer(kUnresponsiveAfter, [weak = weak_from_this(), probe] {
    auto view = weak.lock();
    // Only a probe left unanswered for the whole time on a view shown all along counts.
    if (!view || view->closed_ || view->hang_probe_ != probe || !view->hung_ || view->hang_reported_ ||
        !view->visible_) {
      return;
    }
    view->hang_reported_ = true;
    view->note("ProcessFailed kind=" +
               std::to_string(static_cast<int>(ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE)));
    FakeProcessFailedArgs args(ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE);
    view->process_failed_.raise(*view, args);
  });
}

void FakeWebView::recover_renderer() {
  queue([](FakeWebView& view) {
    // Cleared before the scripts are released, so one sent from a completion is answered normally
    // instead of being held. A probe timer still running finds the flag down and reports nothing.
    view.hung_ = false;
    view.release_held(S_OK);
  });
}

void FakeWebView::set_visible(bool visible) {
  // Repeating the present state must not restart a running probe, or the report of a hang would be
  // put off.
  if (visible == visible_) return;
  visible_ = visible;
  if (visible) {
    wake();
    probe_unresponsive();
  } else {
    ++hang_probe_;  // a hidden view is not probed: its running probe no longer counts
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Suspension and memory.

void FakeWebView::wake() {
  // Called by what needs a live page: navigations, scripts, protocol calls, captures and becoming
  // visible. "Resume" is noted only if the view really was suspended, so a test can count the
  // wake-ups.
  if (!suspended_) return;
  suspended_ = false;
  note("Resume");
}

Hr FakeWebView::TrySuspend(TrySuspendCompleted completed) {
  if (closed_) return kClosedObject;
  const FakeWorld::Entry entry = world_.enter("TrySuspend");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr, bool>>(world_.shared_ledger(), "TrySuspend",
                                                            std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([self = shared_from_this(), done, injected] {
    // The decision is made when the task runs, so a view that was hidden at the call but shown
    // since is not suspended. A refusal is S_OK with false; error codes are kept for a closed view
    // and for injected failures.
    if (injected.failed()) return (*done)(injected, false);
    if (self->closed_) return (*done)(kClosedObject, false);
    // A view on the screen, or one playing sound, is never suspended.
    if (self->visible_ || self->playing_audio_) return (*done)(S_OK, false);
    self->suspended_ = true;
    self->note("TrySuspend suspended");
    (*done)(S_OK, true);
  });
  return S_OK;
}

Hr FakeWebView::Resume() {
  if (closed_) return kClosedObject;
  if (const Hr hr = world_.enter("Resume").at_call(); hr.failed()) return hr;
  // Resuming a view that is not suspended succeeds and leaves no note.
  wake();
  return S_OK;
}

Hr FakeWebView::put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) {
  if (closed_) return kClosedObject;
  if (const Hr hr = world_.enter("put_MemoryUsageTargetLevel").at_call(); hr.failed()) return hr;
  // Tested after the call was entered, so a call with a bad level can still meet an injected
  // failure first. The stored level is unchanged in both cases.
  if (level != MemoryUsageTargetLevel::NORMAL && level != MemoryUsageTargetLevel::LOW) return E_INVALIDARG;
  memory_level_ = level;
  // Chromium keeps no per-view target: a low one is a garbage collection now.
  if (level == MemoryUsageTargetLevel::LOW) {
    world_.cdp().record(CdpCall{number_, CdpSession::layer, "HeapProfiler.collectGarbage", "{}", nlohmann::json::object()});
  }
  return S_OK;
}

void FakeWebView::post_web_message(nlohmann::json message) {
  queue([message = std::move(message)](FakeWebView& view) mutable {
    // The setting is read at delivery: messages posted before it was switched off are lost if it
    // is off when their turn comes. The source is likewise the address at delivery.
    if (!*view.settings_->get_IsWebMessageEnabled()) return;
    view.note("WebMessageReceived");
    FakeWebMessageArgs args(view.source_, std::move(message));
    view.web_message_.raise(view, args);
  });
}

void FakeWebView::request_window_close() {
  queue([](FakeWebView& view) {
    // Only tells the handlers; the view stays open until somebody closes it.
    view.note("WindowCloseRequested");
    NoEventArgs args;
    view.close_requested_.raise(view, args);
  });
}

void FakeWebView::open_window(std::string uri, bool user_initiated) {
  queue([uri = std::move(uri), user_initiated](FakeWebView& view) mutable {
    // Refused (a dropped deferral): nothing opens. Otherwise a handler's window, or the browser's own popup.
    auto decide = [self = view.shared_from_this()](const FakeNewWindowArgs& args, bool refused) {
      // Handled without a window opens nothing. A supplied window is used whether or not the event
      // is marked handled. Neither of the two leads to the browser's popup. A refusal outweighs
      // all of these.
      const char* outcome = refused || (args.handled() && !args.new_window()) ? "nothing"
                            : args.new_window()                               ? "new-window"
                                                                              : "browser-popup";
      self->note("NewWindowRequested uri=" + args.uri() + " opens=" + outcome);
      // The supplied view is navigated here, after the decision, so with a deferral its loading
      // waits until the deferral completes. The result is ignored.
      if (args.new_window() && !refused) (void)args.new_window()->Navigate(args.uri());
    };
    auto args = std::make_shared<FakeNewWindowArgs>(view.world_, std::move(uri), user_initiated, decide);
    view.new_window_.raise(view, *args);
    // A deferral taken during the event owns the decision, even if it has completed already.
    if (!args->deferred()) decide(*args, false);
  });
}

void FakeWebView::start_download(std::string uri, std::int64_t total_bytes) {
  queue([uri = std::move(uri), total_bytes](FakeWebView& view) mutable {
    // A loader that refuses downloads: the browser drops it before anybody hears of it.
    if (view.world_.downloads_denied()) {
      view.note("download " + uri + " denied");
      return;
    }
    // As the browser's layer: a view without a handler has nobody to decide, and its page saves nothing.
    if (view.download_starting_.empty()) {
      view.note("download " + uri + " cancelled");
      return;
    }
    // The route supplies the content. Without one the download still starts, with no body, so a
    // test can run it without scripting a file.
    const Route* route = view.world_.web().find(uri);
    auto operation = std::make_shared<FakeDownload>(view.world_, uri, total_bytes, route ? std::optional<std::string>(route->body) : std::nullopt);
    // Refused (a dropped deferral) or cancelled: the download ends before it starts, without StateChanged.
    auto decide = [self = view.shared_from_this()](FakeDownloadArgs& args, bool refused) {
      std::string uri_text = *args.operation().get_Uri();
      // One decision covers both endings. A started download takes the path chosen by the handler,
      // which is empty if none was set, and from then on goes on by itself.
      if (refused || args.cancelled()) {
        args.operation().end(DownloadState::INTERRUPTED, DownloadInterruptReason::USER_CANCELED, false);
        self->note("download " + uri_text + " cancelled");
        return;
      }
      args.operation().set_path(args.path());
      self->note("download " + uri_text + " started path=" + args.path());
    };
    // The operation exists before the event so that handlers can inspect it or subscribe to it
    // while they decide.
    auto args = std::make_shared<FakeDownloadArgs>(view.world_, std::move(operation), decide);
    view.note("DownloadStarting uri=" + uri);
    view.download_starting_.raise(view, *args);
    if (!args->deferred()) decide(*args, false);
  });
}

}  // namespace nomvel::platform::webview2::fake
