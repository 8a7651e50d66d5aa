/*
 * Stands in for the WebView2 browser in tests: it keeps environments, controllers, cookies,
 * searches and downloads in memory and answers as the browser's interfaces would. Methods that
 * tests can disturb first pass FakeWorld::enter, which counts the call, runs hooks and returns the
 * fault planned for it. Completions and events are then posted to the world's loop, so they reach
 * the caller when the loop runs, not inside the call. A shared ledger records deferrals and
 * requests that are dropped or answered twice, and the test fixture drains the loop and fails on
 * what the ledger holds as unexpected. The world owns environments by user data folder; an
 * environment makes profiles, views and controllers and refers to its views weakly.
 */
#include "nomvel/platform/webview2/fake/world.hpp"

#include <algorithm>
#include <cmath>
#include <fstream>

#include "nomvel/platform/webview2/factories.hpp"
#include "objects.hpp"

namespace nomvel::platform::webview2::fake {

// ---------------------------------------------------------------------------------------------------------------
// Exactly-once pieces.

FakeDeferral::~FakeDeferral() {
  // Complete() sets the flag, so the destructor acts just for a deferral that was let go without
  // an answer.
  if (completed_) return;
  ledger_->record(member_, FaultKind::dropped_uncompleted);
  // The refusing default; a closed loop drops it, and what it would have answered records its own drop.
  (void)loop_.post(std::move(on_drop_));
}

// The first call queues on_complete_ and returns before it runs. A second call queues nothing: it
// is recorded and answered with E_UNEXPECTED.
Hr FakeDeferral::Complete() {
  if (completed_) {
    ledger_->record(member_, FaultKind::completed_twice);
    return E_UNEXPECTED;
  }
  // Set before anything is queued, so the destructor of a completed deferral neither records a
  // drop nor posts on_drop_ as well.
  completed_ = true;
  // Whatever the refusing callback captured is released now instead of living as long as the
  // deferral.
  on_drop_ = nullptr;
  (void)loop_.post(std::move(on_complete_));
  return S_OK;
}

// A request that dies unanswered is only recorded; unlike a deferral it queues no default answer.
PausedRequest::~PausedRequest() {
  if (!answered_) ledger_->record("WebResourceRequested request", FaultKind::dropped_uncompleted);
}

void PausedRequest::answer(std::optional<WebResourceResponse> response) {
  if (answered_) {
    ledger_->record("WebResourceRequested request", FaultKind::answered_twice);
    return;
  }
  // The flag is set and the callable moved to a local before it runs. A callback that answers
  // again is then recorded instead of running twice, and the callable lives through its own call
  // even if that call destroys this object.
  answered_ = true;
  auto answer = std::move(answer_);
  answer(std::move(response));
}

// ---------------------------------------------------------------------------------------------------------------
// The world.

FakeWorld::FakeWorld() = default;

FakeWorld::~FakeWorld() {
  // Views and environments go before the loop closes, so that what they still queue is dropped with it.
  for (auto& [folder, environment] : environments_) {
    (void)folder;
    // Only the world's own reference goes here. An environment that a test or a queued task still
    // holds lives on past this loop.
    environment.reset();
  }
  loop_.close();
}

// Counts the call, logs it, runs the hooks and then looks for a plan, in that order. The caller
// must act on the Entry itself: at_call() carries a failure to return at once, while injected and
// fails_completion() shape the later answer.
FakeWorld::Entry FakeWorld::enter(std::string_view member) {
  auto found = calls_.find(member);
  if (found == calls_.end()) found = calls_.emplace(std::string(member), 0).first;
  // Numbers start at 1 for each member name and keep rising for the life of the world. The number
  // is copied out before the hooks run, so calls made inside a hook cannot change which plan this
  // call meets.
  const int nth = ++found->second;
  call_order_.emplace_back(member);
  // Hooks run before the plans are searched, so a hook may still plan a fault for the very call it
  // interrupts.
  for (const auto& [name, meanwhile] : meanwhile_) {
    if (name == member && meanwhile) meanwhile();
  }
  // The first plan with this member and number wins, so of two plans for the same call the earlier
  // one holds. A plan for "GetCookies" with nth 2 lets the first call through with a plain Entry
  // and strikes the second.
  for (const Plan& plan : plans_) {
    if (plan.member == member && plan.nth == nth) return Entry{plan.injected, plan.hr, plan.at, plan.delay};
  }
  return Entry{};
}

// nth counts from the start of the world, not from this call: after two calls to the member, 3
// means the next one. The choice in at decides whether the call itself returns hr, or succeeds and
// hands hr to its completion.
void FakeWorld::fail_call(std::string member, int nth, Hr hr, FailAt at) {
  plans_.push_back(Plan{std::move(member), nth, Injected::fail, hr, at, {}});
}

// Unlike a plan, a hook is tied to no call number and runs at each call to the member. Several
// hooks on one member run in the order they were added.
void FakeWorld::on_call(std::string member, std::function<void()> meanwhile) {
  meanwhile_.emplace_back(std::move(member), std::move(meanwhile));
}

// The call still returns S_OK; its completion is simply not run. The plan takes effect in members
// that look for Injected::drop in their Entry.
void FakeWorld::drop_completion(std::string member, int nth) {
  plans_.push_back(Plan{std::move(member), nth, Injected::drop, S_OK, FailAt::completion, {}});
}

// The delay travels in the Entry that enter() returns to the matching call.
void FakeWorld::delay_completion(std::string member, int nth, std::chrono::milliseconds delay) {
  plans_.push_back(Plan{std::move(member), nth, Injected::delay, S_OK, FailAt::completion, delay});
}

// The number counts ExecuteScript calls alone, whatever other members were called in between.
void FakeWorld::hold_stale_answer(int nth_execute_script) {
  plans_.push_back(Plan{"ExecuteScript", nth_execute_script, Injected::stale, S_OK, FailAt::completion, {}});
}

// Finds or creates the environment for the folder during the call, then reports it through the
// loop. A planned failure is returned first and a null completion next, both before the map is
// touched.
Hr FakeWorld::CreateCoreWebView2EnvironmentWithOptions(std::string browser_folder, std::string user_data_folder,
                                                       EnvironmentOptions options,
                                                       CreateEnvironmentCompleted completed) {
  (void)browser_folder;
  const Entry entry = enter("CreateCoreWebView2EnvironmentWithOptions");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  // The lookup adds an empty slot for a folder not seen before, which is why the slot is tested
  // for null below.
  auto& slot = environments_[user_data_folder];
  // One live browser serves a folder, so a second creation must ask for the same options. With
  // equal options it gets the existing environment back; with different ones it is refused and the
  // existing one stays as it is.
  if (slot && !slot->exited() && slot->options() != options) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
  // After its browser exited, a folder gets a fresh environment with its own process id, and the
  // old object remains exited for those who still hold it.
  if (!slot || slot->exited()) slot = std::make_shared<FakeEnvironment>(*this, user_data_folder, std::move(options));
  // Made after the refusals above, so a call that returns a failure leaves no completion behind to
  // be counted.
  auto done = std::make_shared<CountedCompletion<Hr, std::shared_ptr<Environment>>>(
      ledger_, "CreateCoreWebView2EnvironmentWithOptions", std::move(completed));
  if (entry.injected == Injected::drop) {
    done->drop();
    return S_OK;
  }
  std::shared_ptr<Environment> environment = slot;
  const Hr hr = entry.fails_completion() ? entry.hr : S_OK;
  // A failed completion carries a null environment, but the slot keeps the one just made, so the
  // next creation for this folder finds it and compares options with it.
  if (hr.failed()) environment.reset();
  (void)loop_.post([done, hr, environment = std::move(environment)]() mutable { (*done)(hr, std::move(environment)); });
  return S_OK;
}

Result<std::string> FakeWorld::GetAvailableCoreWebView2BrowserVersionString(std::string browser_folder) {
  (void)browser_folder;
  return std::string(kBrowserVersion);
}

// The drivers from here on are the test's side of the world: each casts the interface it gets to
// the fake behind it and passes the event on.
void FakeWorld::exit_browser(Environment& environment, BrowserProcessExitKind kind) { fake_of(environment).exit(kind); }
void FakeWorld::exit_browser_as(Environment& environment, BrowserProcessExitKind kind, std::uint32_t process) {
  // Changed before the exit, so the BrowserProcessExited event reports this id and not the one the
  // environment was created with.
  fake_of(environment).set_browser_process_id(process);
  fake_of(environment).exit(kind);
}
void FakeWorld::crash_renderer(WebView& view) { fake_of(view).crash_renderer(); }
void FakeWorld::fail_process(WebView& view, ProcessFailedKind kind) { fake_of(view).fail_process(kind); }
void FakeWorld::hang_renderer(WebView& view) { fake_of(view).hang_renderer(); }
void FakeWorld::recover_renderer(WebView& view) { fake_of(view).recover_renderer(); }
void FakeWorld::page_request(WebView& view, std::string uri, WebResourceContext context, std::string method,
                             WebResourceRequestSourceKinds source) {
  fake_of(view).page_request(std::move(uri), context, std::move(method), source);
}
void FakeWorld::page_request(WebView& view, WebResourceRequest request, WebResourceContext context,
                             WebResourceRequestSourceKinds source) {
  fake_of(view).page_request(std::move(request), context, source);
}
void FakeWorld::post_web_message(WebView& view, nlohmann::json message) {
  fake_of(view).post_web_message(std::move(message));
}
void FakeWorld::request_window_close(WebView& view) { fake_of(view).request_window_close(); }
void FakeWorld::open_window(WebView& view, std::string uri, bool user_initiated) {
  fake_of(view).open_window(std::move(uri), user_initiated);
}
void FakeWorld::emit_cdp_event(WebView& view, std::string event_name, std::string params_json) {
  fake_of(view).emit_cdp_event(event_name, std::move(params_json));
}
void FakeWorld::announce_new_browser_version(Environment& environment) {
  fake_of(environment).announce_new_version();
}
void FakeWorld::start_download(WebView& view, std::string uri, std::int64_t total_bytes) {
  fake_of(view).start_download(std::move(uri), total_bytes);
}
void FakeWorld::finish_download(DownloadOperation& operation) {
  fake_of(operation).end(DownloadState::COMPLETED, DownloadInterruptReason::NONE, true);
}
void FakeWorld::interrupt_download(DownloadOperation& operation, DownloadInterruptReason reason) {
  fake_of(operation).end(DownloadState::INTERRUPTED, reason, true);
}
void FakeWorld::make_download_resumable(DownloadOperation& operation) { fake_of(operation).make_resumable(); }
void FakeWorld::hold_download_cancel(DownloadOperation& operation) { fake_of(operation).hold_cancel(); }
int FakeWorld::download_cancel_calls(DownloadOperation& operation) { return fake_of(operation).cancel_calls(); }
void FakeWorld::navigate_frame(WebView& view, std::string uri) { fake_of(view).navigate_frame(std::move(uri)); }
void FakeWorld::request_permission(WebView& view, std::string uri, PermissionKind kind, bool user_initiated) {
  fake_of(view).request_permission(std::move(uri), kind, user_initiated);
}
void FakeWorld::request_basic_authentication(WebView& view, std::string uri, std::string challenge) {
  fake_of(view).request_basic_authentication(std::move(uri), std::move(challenge));
}
std::shared_ptr<std::vector<PermissionSetting>> FakeWorld::permission_settings(const std::string& folder,
                                                                              const std::string& profile) {
  // Kept in the world under folder and profile name, not in the environment. Settings granted
  // before a browser exit are therefore found again by the next environment on the same folder.
  auto& kept = permission_settings_[{folder, profile}];
  if (!kept) kept = std::make_shared<std::vector<PermissionSetting>>();
  return kept;
}

std::optional<PermissionState> FakeWorld::applied_permission(WebView& view, const std::string& origin,
                                                             PermissionKind kind) const {
  return fake_of(view).applied_permission(origin, kind);
}

void FakeWorld::open_script_dialog(WebView& view, std::string type,
                                   std::move_only_function<void(std::optional<std::string>)> answered) {
  fake_of(view).open_script_dialog(std::move(type), std::move(answered));
}
void FakeWorld::request_client_certificate(WebView& view, std::string host, std::int32_t port) {
  fake_of(view).request_client_certificate(std::move(host), port);
}
void FakeWorld::detect_server_certificate_error(WebView& view, std::string uri, WebErrorStatus status,
                                                std::string certificate_pem) {
  fake_of(view).detect_server_certificate_error(std::move(uri), status, std::move(certificate_pem));
}
void FakeWorld::launch_external_uri_scheme(WebView& view, std::string uri, std::string initiating_origin,
                                           bool user_initiated) {
  fake_of(view).launch_external_uri_scheme(std::move(uri), std::move(initiating_origin), user_initiated);
}
void FakeWorld::show_save_as_ui(WebView& view) { fake_of(view).show_save_as_ui(); }
const std::vector<ServedRequest>& FakeWorld::served(WebView& view) const { return fake_of(view).served(); }
std::vector<std::string> FakeWorld::document_scripts(WebView& view) const { return fake_of(view).document_scripts(); }
std::vector<std::string> FakeWorld::executed_scripts(WebView& view) const {
  return fake_of(view).executed_scripts();
}
std::uint64_t FakeWorld::view_number(WebView& view) const { return fake_of(view).number(); }
std::string FakeWorld::document_body(WebView& view) const { return fake_of(view).document_body(); }

void expect_ledger_clean(FakeWorld& world) {
  // Completions still queued must be delivered before the ledger is read, or calls that are merely
  // waiting for the loop would count as unanswered.
  world.run_until_idle();
  for (const std::string& line : world.ledger().unexpected()) ADD_FAILURE() << "web-view ledger: " << line;
}

void FakeWorldTest::TearDown() { expect_ledger_clean(world); }

// Opens in two steps, each needing the loop to run before the next can start. Any failure on the
// way gives an empty OpenedView, so callers test its members before use. Both callbacks write into
// the local by reference.
FakeWorldTest::OpenedView FakeWorldTest::open_view(std::string user_data_folder, HWND parent) {
  OpenedView opened;
  if (world.CreateCoreWebView2EnvironmentWithOptions(
          {}, std::move(user_data_folder), {},
          [&](Hr, std::shared_ptr<Environment> e) { opened.environment = std::move(e); }) != S_OK) {
    return {};
  }
  world.run_until_idle();
  if (!opened.environment) return {};
  const auto created = [&](Hr, std::shared_ptr<Controller> c) { opened.controller = std::move(c); };
  // The local still holds the environment while the creation waits in the loop; without that
  // reference create_controller would answer E_ABORT.
  if (opened.environment->CreateCoreWebView2Controller(parent, created) != S_OK) return {};
  world.run_until_idle();
  return opened.controller ? opened : OpenedView{};
}

// Casting to a reference throws std::bad_cast for an object that is not one of these fakes; the
// two overloads below do the same.
FakeWebView& fake_of(WebView& view) { return dynamic_cast<FakeWebView&>(view); }
FakeEnvironment& fake_of(Environment& environment) { return dynamic_cast<FakeEnvironment&>(environment); }
FakeDownload& fake_of(DownloadOperation& operation) { return dynamic_cast<FakeDownload&>(operation); }

// Only '*' is special, standing for any run of characters, also none; other characters must be
// equal, case included. The whole text has to match, so an empty pattern fits empty text alone.
bool wildcard_match(std::string_view pattern, std::string_view text) {
  // Greedy match with one back-track point, linear in practice for the short filters views register.
  std::size_t p = 0, t = 0, star = std::string_view::npos, resume = 0;
  while (t < text.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for nothing: its place and the current text position are remembered
      // and matching goes on behind it. A later star replaces the earlier one, which needs no
      // second look.
      star = p++;
      resume = t;
    } else if (p < pattern.size() && pattern[p] == text[t]) {
      ++p;
      ++t;
    } else if (star != std::string_view::npos) {
      // On a mismatch the last star takes one character more and matching restarts behind it. With
      // "*ab" against "aab", 'b' meets the second 'a', so resume becomes 1 and "ab" then matches
      // from there.
      p = star + 1;
      t = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  // Pattern left over after trailing stars means the text ended too early: "a*b" against "a" stops
  // at 'b' and fails.
  return p == pattern.size();
}

std::string_view without_fragment(std::string_view url) {
  const auto hash = url.find('#');
  return hash == std::string_view::npos ? url : url.substr(0, hash);
}

// ---------------------------------------------------------------------------------------------------------------
// Settings.

Hr FakeSettings::put(std::string_view member, bool& field, bool value) {
  // The caller passes the name under which the setter is counted and planned against, so one body
  // serves the boolean settings. A planned failure leaves the field as it was.
  if (const Hr hr = world_.enter(member).at_call(); hr.failed()) return hr;
  field = value;
  return S_OK;
}

Hr FakeSettings::put_UserAgent(std::string agent) {
  if (const Hr hr = world_.enter("put_UserAgent").at_call(); hr.failed()) return hr;
  user_agent_ = std::move(agent);
  return S_OK;
}

Hr FakeSettings::put_HiddenPdfToolbarItems(std::uint32_t items) {
  if (const Hr hr = world_.enter("put_HiddenPdfToolbarItems").at_call(); hr.failed()) return hr;
  hidden_pdf_items_ = items;
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Cookies.

namespace {

struct CookieTarget {
  std::string scheme;
  std::string host;
  std::string path;
};

CookieTarget cookie_target(std::string_view uri) {
  CookieTarget target;
  const auto scheme_end = uri.find("://");
  if (scheme_end == std::string_view::npos) return target;
  target.scheme = std::string(uri.substr(0, scheme_end));
  std::string_view rest = uri.substr(scheme_end + 3);
  const auto host_end = rest.find_first_of(":/?#");
  target.host = std::string(rest.substr(0, host_end));
  rest = host_end == std::string_view::npos ? std::string_view{} : rest.substr(host_end);
  if (!rest.empty() && rest.front() == ':') rest = rest.substr(std::min(rest.size(), rest.find('/')));
  const auto path_end = rest.find_first_of("?#");
  target.path = std::string(rest.substr(0, path_end));
  // A host followed directly by a query or by nothing has the root as its path.
  if (target.path.empty()) target.path = "/";
  return target;
}

bool cookie_matches(const Cookie& cookie, const CookieTarget& target) {
  const std::string_view domain = cookie.domain;
  bool host_ok = domain == target.host;
  // A leading dot opens the cookie to subdomains. ".example.com" fits "example.com" and
  // "a.example.com" but not "badexample.com", because the dot is part of the compared ending.
  // Without the dot only the exact host fits.
  if (!host_ok && !domain.empty() && domain.front() == '.') {
    const std::string_view bare = domain.substr(1);
    host_ok = target.host == bare ||
              (target.host.size() > domain.size() && target.host.ends_with(domain));
  }
  if (!host_ok) return false;
  if (!target.path.starts_with(cookie.path)) return false;
  return !cookie.is_secure || target.scheme == "https";
}

// Name, domain and path together identify a cookie; the value plays no part, so updating and
// deleting find a cookie whatever it currently holds.
bool same_cookie(const Cookie& a, const Cookie& b) {
  return a.name == b.name && a.domain == b.domain && a.path == b.path;
}

}  // namespace

// Only builds the value. Nothing is stored until AddOrUpdateCookie, and the call is neither
// counted nor open to planned faults because it does not pass enter().
Result<Cookie> FakeCookieManager::CreateCookie(std::string name, std::string value, std::string domain,
                                               std::string path) {
  if (name.empty() || domain.empty()) return std::unexpected(E_INVALIDARG);
  Cookie cookie;
  cookie.name = std::move(name);
  cookie.value = std::move(value);
  cookie.domain = std::move(domain);
  cookie.path = path.empty() ? std::string("/") : std::move(path);
  return cookie;
}

Hr FakeCookieManager::AddOrUpdateCookie(Cookie cookie) {
  if (const Hr hr = world_.enter("AddOrUpdateCookie").at_call(); hr.failed()) return hr;
  // Checked after enter(), so a call on a disposed manager is still counted and a planned failure
  // takes precedence over kClosedObject.
  if (disposed_) return kClosedObject;
  if (cookie.name.empty() || cookie.domain.empty()) return E_INVALIDARG;
  const auto found = std::find_if(cookies_.begin(), cookies_.end(),
                                  [&](const Cookie& held) { return same_cookie(held, cookie); });
  if (found != cookies_.end()) {
    *found = std::move(cookie);
  } else {
    cookies_.push_back(std::move(cookie));
  }
  return S_OK;
}

Hr FakeCookieManager::DeleteCookie(const Cookie& cookie) {
  if (const Hr hr = world_.enter("DeleteCookie").at_call(); hr.failed()) return hr;
  if (disposed_) return kClosedObject;
  // Deleting a cookie that is not held changes nothing and still succeeds.
  std::erase_if(cookies_, [&](const Cookie& held) { return same_cookie(held, cookie); });
  return S_OK;
}

Hr FakeCookieManager::DeleteAllCookies() {
  if (const Hr hr = world_.enter("DeleteAllCookies").at_call(); hr.failed()) return hr;
  if (disposed_) return kClosedObject;
  cookies_.clear();
  return S_OK;
}

// The list is gathered when the queued task runs, not at the call, so cookies added or deleted in
// between show in the answer. A planned completion failure delivers its code with an empty list.
Hr FakeCookieManager::GetCookies(std::string uri, GetCookiesCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("GetCookies");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr, std::vector<Cookie>>>(world_.shared_ledger(), "GetCookies",
                                                                           std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr hr = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([self = shared_from_this(), done, hr, uri = std::move(uri)] {
    std::vector<Cookie> listed;
    if (hr.succeeded()) {
      const CookieTarget target = cookie_target(uri);
      for (const Cookie& cookie : self->cookies_) {
        // An empty uri asks for all cookies; any other lists those a request to it would match.
        if (uri.empty() || cookie_matches(cookie, target)) listed.push_back(cookie);
      }
    }
    (*done)(hr, std::move(listed));
  });
  return S_OK;
}

std::string FakeCookieManager::page_cookies(std::string_view url) const {
  const CookieTarget target = cookie_target(url);
  std::string text;
  for (const Cookie& cookie : cookies_) {
    // Page script must not see HTTP-only cookies, so they are left out here though GetCookies
    // lists them. Two visible cookies read as "a=1; b=2".
    if (cookie.is_http_only || !cookie_matches(cookie, target)) continue;
    text += (text.empty() ? "" : "; ") + cookie.name + "=" + cookie.value;
  }
  return text;
}

// ---------------------------------------------------------------------------------------------------------------
// Environment.

namespace {

class FakeExitArgs final : public BrowserProcessExitedEventArgs {
 public:
  FakeExitArgs(BrowserProcessExitKind kind, std::uint32_t pid) : kind_(kind), pid_(pid) {}
  Result<BrowserProcessExitKind> get_BrowserProcessExitKind() override { return kind_; }
  Result<std::uint32_t> get_BrowserProcessId() override { return pid_; }

 private:
  BrowserProcessExitKind kind_;
  std::uint32_t pid_;
};


}  // namespace

FakeEnvironment::FakeEnvironment(FakeWorld& world, std::string folder, EnvironmentOptions options)
    : world_(world), folder_(std::move(folder)), options_(std::move(options)), browser_pid_(world.next_process_id()) {}

Hr FakeEnvironment::CreateCoreWebView2Controller(HWND parent, CreateControllerCompleted completed) {
  return create_controller("CreateCoreWebView2Controller", parent, ControllerOptions{}, std::move(completed));
}

Hr FakeEnvironment::CreateCoreWebView2ControllerWithOptions(HWND parent, ControllerOptions options,
                                                            CreateControllerCompleted completed) {
  // Refused options return before create_controller, so such a call is not counted and uses up no
  // planned fault.
  if (const Hr checked = check_controller_options(options); checked.failed()) return checked;
  return create_controller("CreateCoreWebView2ControllerWithOptions", parent, std::move(options),
                           std::move(completed));
}

std::shared_ptr<FakeProfile> FakeEnvironment::profile(const ControllerOptions& options) {
  // Privacy is part of the key, so a private and an ordinary profile of the same name are separate
  // objects.
  auto& slot = profiles_[{options.profile_name, options.is_in_private_mode_enabled}];
  if (!slot) {
    // A private profile gets a permission list of its own that nothing in the world keeps, while
    // an ordinary one shares the world's list and so sees what earlier environments stored.
    auto kept = options.is_in_private_mode_enabled ? std::make_shared<std::vector<PermissionSetting>>()
                                                   : world_.permission_settings(folder_, options.profile_name);
    // The environment owns its profiles, so they get a weak reference back; a strong one would
    // keep both alive for good.
    slot = std::make_shared<FakeProfile>(world_, weak_from_this(), options.profile_name,
                                         options.is_in_private_mode_enabled, std::move(kept));
  }
  return slot;
}

// Shared by both creation calls, with member naming the one that is counted. The checks run during
// the call; the view and controller are built later in the loop, after checking again that the
// environment is still usable.
Hr FakeEnvironment::create_controller(std::string_view member, HWND parent, ControllerOptions options,
                                      CreateControllerCompleted completed) {
  const FakeWorld::Entry entry = world_.enter(member);
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (exited_) return kClosedObject;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr, std::shared_ptr<Controller>>>(
      world_.shared_ledger(), std::string(member), std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr hr = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([self = shared_from_this(), done, hr, parent, options = std::move(options)]() mutable {
    // Held by nobody but the world and this creation: the caller let go of it, and a browser's environment would
    // be gone with the creation.
    const bool let_go = self.use_count() <= 2;
    // The browser may have exited between the call and this task, so exited_ is tested a second
    // time. A planned failure code comes before E_ABORT; either way the completion runs with a
    // null controller.
    if (hr.failed() || self->exited_ || let_go) {
      (*done)(hr.failed() ? hr : E_ABORT, nullptr);
      return;
    }
    auto view = std::make_shared<FakeWebView>(self->world_, self, self->profile(options));
    // Only a weak reference is kept, taken before the pointer is moved into the controller. The
    // controller holds the view, so a view let go by its holders expires here instead of being
    // kept alive by the environment.
    self->views_.push_back(view);
    auto controller = std::make_shared<FakeController>(self->world_, parent, std::move(view), std::move(options));
    (*done)(S_OK, std::move(controller));
  });
  return S_OK;
}

Result<WebResourceResponse> FakeEnvironment::CreateWebResourceResponse(std::optional<std::string> content,
                                                                       int status_code, std::string reason_phrase,
                                                                       std::string headers) {
  if (const Hr hr = world_.enter("CreateWebResourceResponse").at_call(); hr.failed()) return std::unexpected(hr);
  return make_web_resource_response(std::move(content), status_code, std::move(reason_phrase), std::move(headers));
}

Result<WebResourceRequest> FakeEnvironment::CreateWebResourceRequest(std::string uri, std::string method,
                                                                     std::optional<std::string> content,
                                                                     std::string headers) {
  if (const Hr hr = world_.enter("CreateWebResourceRequest").at_call(); hr.failed()) return std::unexpected(hr);
  return make_web_resource_request(std::move(uri), std::move(method), std::move(content), std::move(headers));
}

Result<std::string> FakeEnvironment::get_BrowserVersionString() {
  // Does not pass enter(), so reading the version is not counted and can fail only through the
  // exit.
  if (exited_) return std::unexpected(kClosedObject);
  return world_.browser_version();
}

Result<std::vector<ProcessInfo>> FakeEnvironment::GetProcessInfos() {
  if (const Hr hr = world_.enter("GetProcessInfos").at_call(); hr.failed()) return std::unexpected(hr);
  std::vector<ProcessInfo> infos;
  // An exited browser has no processes, so the answer is an empty list and not an error.
  if (exited_) return infos;
  infos.push_back(ProcessInfo{ProcessKind::BROWSER, static_cast<std::int32_t>(browser_pid_)});
  // The GPU process has no id of its own: it is the browser's plus one, so browser 100 goes with
  // GPU 101.
  infos.push_back(ProcessInfo{ProcessKind::GPU, static_cast<std::int32_t>(browser_pid_ + 1)});
  for (const auto& weak : views_) {
    // Views that are destroyed or closed no longer have a renderer to report.
    if (const auto view = weak.lock(); view && !view->closed()) {
      infos.push_back(ProcessInfo{ProcessKind::RENDERER, static_cast<std::int32_t>(view->renderer_process_id())});
    }
  }
  return infos;
}

// Each view has a renderer of its own, serving its one frame.
Hr FakeEnvironment::GetProcessExtendedInfos(GetProcessExtendedInfosCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("GetProcessExtendedInfos");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  // The processes are gathered during the call, so a view closed before the loop runs is still in
  // the answer, unlike in GetCookies, which looks when it answers.
  std::vector<ProcessExtendedInfo> infos;
  if (!exited_) {
    infos.push_back(ProcessExtendedInfo{{ProcessKind::BROWSER, static_cast<std::int32_t>(browser_pid_)}, {}});
    infos.push_back(ProcessExtendedInfo{{ProcessKind::GPU, static_cast<std::int32_t>(browser_pid_ + 1)}, {}});
    for (const auto& weak : views_) {
      const auto view = weak.lock();
      if (!view || view->closed()) continue;
      infos.push_back(ProcessExtendedInfo{
          {ProcessKind::RENDERER, static_cast<std::int32_t>(view->renderer_process_id())},
          {FrameInfo{"", *view->get_Source(), static_cast<std::uint32_t>(view->number())}}});
    }
  }
  auto done = std::make_shared<CountedCompletion<Hr, std::vector<ProcessExtendedInfo>>>(
      world_.shared_ledger(), "GetProcessExtendedInfos", std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr injected = entry.fails_completion() ? entry.hr : S_OK;
  (void)world_.loop().post([done, injected, infos = std::move(infos)]() mutable {
    if (injected.failed()) return (*done)(injected, {});
    (*done)(S_OK, std::move(infos));
  });
  return S_OK;
}

void FakeEnvironment::exit(BrowserProcessExitKind kind) {
  // A browser exits once: later calls are ignored, so the first kind is the one reported and the
  // event is raised a single time.
  if (exited_) return;
  // Set before the views are told, so whatever they set off already finds the environment exited.
  exited_ = true;
  for (const auto& weak : views_) {
    // Views learn of the exit at once, whereas the environment's own handlers hear of it when the
    // loop runs.
    if (const auto view = weak.lock()) view->browser_exited();
  }
  (void)world_.loop().post([self = shared_from_this(), kind] {
    // Noted before the handlers run, so anything they note themselves comes after the event in the
    // log.
    self->world_.note("environment " + self->folder_ + " BrowserProcessExited kind=" +
                      std::to_string(static_cast<int>(kind)));
    FakeExitArgs args(kind, self->browser_pid_);
    self->exit_handlers_.raise(*self, args);
  });
}

void FakeEnvironment::announce_new_version() {
  (void)world_.loop().post([self = shared_from_this()] {
    self->world_.note("environment " + self->folder_ + " NewBrowserVersionAvailable");
    NoEventArgs args;
    self->version_handlers_.raise(*self, args);
  });
}

// ---------------------------------------------------------------------------------------------------------------
// Controller.

FakeController::FakeController(FakeWorld& world, HWND parent, std::shared_ptr<FakeWebView> view,
                               ControllerOptions options)
    : world_(world), parent_(parent), view_(std::move(view)) {
  if (options.default_background_color) background_ = *options.default_background_color;
  tell_position();
  // Position and surface are handed over during construction, so the view has both before the
  // creator sees the controller.
  view_->set_surface(bounds_, background_);
}

Hr FakeController::put_DefaultBackgroundColor(Color color) {
  if (const Hr hr = world_.enter("put_DefaultBackgroundColor").at_call(); hr.failed()) return hr;
  if (const Hr hr = set(background_, color); hr.failed()) return hr;
  // The surface is bounds and color together, so a change of either sends both.
  view_->set_surface(bounds_, background_);
  return S_OK;
}

// Adds the bounds' corner to the parent's place on the screen: a parent at (100, 50) with bounds
// starting at (10, 20) puts the view at (110, 70). A parent the world has no position for counts
// as (0, 0).
void FakeController::tell_position() {
  const win32::POINT origin = world_.root_position_of(parent_).value_or(win32::POINT{});
  view_->set_screen_position(win32::POINT{origin.x + bounds_.left, origin.y + bounds_.top});
}

Hr FakeController::put_Bounds(RECT bounds) {
  if (const Hr hr = set(bounds_, bounds); hr.failed()) return hr;
  view_->set_surface(bounds_, background_);
  // Within the parent the view's window moves as the browser sees it: the page learns of it at once.
  tell_position();
  return S_OK;
}

Hr FakeController::put_ParentWindow(HWND parent) {
  if (const Hr hr = set(parent_, parent); hr.failed()) return hr;
  // The bounds stay as they are and are now measured from the new parent, so the screen position
  // has to be worked out again.
  tell_position();
  return S_OK;
}

Hr FakeController::NotifyParentWindowPositionChanged() {
  if (closed_) return kClosedObject;
  // The parent's place is read anew here; this is how a host that moved its window without
  // changing the bounds gets the move to the view.
  tell_position();
  return S_OK;
}

Result<std::shared_ptr<WebView>> FakeController::get_CoreWebView2() {
  if (closed_) return std::unexpected(kClosedObject);
  return std::static_pointer_cast<WebView>(view_);
}

Hr FakeController::put_IsVisible(bool visible) {
  if (const Hr hr = world_.enter("put_IsVisible").at_call(); hr.failed()) return hr;
  if (const Hr hr = set(visible_, visible); hr.failed()) return hr;
  view_->set_visible(visible);
  return S_OK;
}

Hr FakeController::MoveFocus(MoveFocusReason reason) {
  // Tested before enter(), so focus calls on a closed controller are not counted and use up no
  // planned fault.
  if (closed_) return kClosedObject;
  if (const Hr hr = world_.enter("MoveFocus").at_call(); hr.failed()) return hr;
  world_.note("view " + std::to_string(view_->number()) + " MoveFocus reason=" +
              std::to_string(static_cast<int>(reason)));
  return S_OK;
}

Hr FakeController::put_ZoomFactor(double factor) {
  if (closed_) return kClosedObject;
  // Written as a negation so that NaN is refused too, since it compares false with everything.
  // Zero, negative and infinite factors are errors, whereas 0.1 and 8 are accepted and become 0.25
  // and 5.
  if (!(factor > 0) || !std::isfinite(factor)) return E_INVALIDARG;
  // Outside the range the browser zooms in, the factor is brought into it.
  change_zoom(std::clamp(factor, 0.25, 5.0));
  return S_OK;
}

void FakeController::change_zoom(double factor) {
  // Setting the factor already in force raises no event.
  if (factor == zoom_) return;
  zoom_ = factor;
  (void)world_.loop().post([self = shared_from_this(), factor] {
    // The controller may have been closed after the change was queued; its handlers then hear
    // nothing.
    if (self->closed_) return;
    // The factor is the one captured at the change, so two quick changes leave two notes with
    // their own values.
    self->world_.note("view " + std::to_string(self->view_->number()) + " ZoomFactorChanged factor=" +
                      std::to_string(factor));
    NoEventArgs args;
    self->zoom_handlers_.raise(*self, args);
  });
}

Hr FakeController::Close() {
  // Closing again after success does nothing and is not counted.
  if (closed_) return S_OK;
  // The browser's window lived in the parent: destroyed with it, it left the page without its window. A retry after
  // a failed Close is the teardown's own way of going on, not a fault.
  if (!close_attempted_ && !world_.root_position_of(parent_)) world_.ledger().record("Close", FaultKind::container_gone);
  // Set before a planned failure can return, so the retry is not recorded as container_gone when
  // the parent was destroyed in the meantime.
  close_attempted_ = true;
  if (const Hr hr = world_.enter("Close").at_call(); hr.failed()) return hr;
  // Reached only when no failure was planned, so a failed Close leaves the controller open for
  // another try. The flag precedes view_->close(), so a Close called from within it returns at
  // once.
  closed_ = true;
  view_->close();
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Find.

namespace {

// The visible text of a document: its markup without tags.
std::string document_text(std::string_view html) {
  std::string text;
  // A plain scan without parsing: script content counts as text, and entities stay as they are
  // written.
  bool in_tag = false;
  for (const char c : html) {
    if (c == '<') in_tag = true;
    else if (c == '>') in_tag = false;
    else if (!in_tag) text.push_back(c);
  }
  return text;
}

// Folds only A to Z and leaves other bytes alone, so multi-byte characters stay intact and the
// result does not depend on the locale.
char fold_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::int32_t count_matches(std::string_view text, std::string_view term, bool case_sensitive) {
  // An empty term must stop here: it would match everywhere and advance by zero, so the loop below
  // would not end.
  if (term.empty() || term.size() > text.size()) return 0;
  std::int32_t count = 0;
  for (std::size_t at = 0; at + term.size() <= text.size();) {
    bool equal = true;
    for (std::size_t i = 0; i < term.size() && equal; ++i) {
      equal = case_sensitive ? text[at + i] == term[i] : fold_ascii(text[at + i]) == fold_ascii(term[i]);
    }
    if (equal) {
      ++count;
      // Matches do not overlap, because the search goes on behind the one found: "aa" occurs twice
      // in "aaaa" and once in "aaa".
      at += term.size();
    } else {
      ++at;
    }
  }
  return count;
}

}  // namespace

Hr FakeFind::Start(FindOptions options, FindStartCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("Start");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (options.find_term.empty()) return E_INVALIDARG;
  // Recorded during the call, so a test can read the options even when the completion is dropped
  // or fails.
  world_.note_find_options(options);
  auto done = std::make_shared<CountedCompletion<Hr>>(world_.shared_ledger(), "Find.Start", std::move(completed));
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  const Hr hr = entry.fails_completion() ? entry.hr : S_OK;
  // Answered past a close as well, as a completion always is.
  (void)world_.loop().post([this, self = view_.shared_from_this(), done, hr, options = std::move(options)] {
    // The task holds the view through self, so view_ stays valid even if the caller lets go before
    // the loop runs.
    FakeWebView& view = *self;
    if (view.closed()) {
      (*done)(kClosedObject);
      return;
    }
    if (hr.succeeded()) {
      // The search reads the document as it is when the task runs, not as it was at the call. A
      // planned failure skips this and leaves the earlier counts and events alone.
      const std::int32_t count =
          count_matches(document_text(view.document_body()), options.find_term, options.is_case_sensitive);
      // The first match becomes active, at index 0; without matches the index is -1. Both events
      // are raised before the completion runs.
      show(count, count > 0 ? 0 : -1, true);
    }
    (*done)(hr);
  });
  return S_OK;
}

// As the browser's layer does, a started search raises both events whatever its counts.
void FakeFind::show(std::int32_t count, std::int32_t active, bool started) {
  NoEventArgs args;
  // Outside a start, only a changed number raises its event: stepping from match 0 to 1 of 3
  // raises the index event alone, and stopping an already stopped search raises none.
  if (count != count_ || started) {
    // Stored before the handlers run, so they see the new count. The index is still the previous
    // one at that point, as its event comes second.
    count_ = count;
    world_.note("view " + std::to_string(view_.number()) + " MatchCountChanged count=" + std::to_string(count));
    count_handlers_.raise(*this, args);
  }
  if (active != active_ || started) {
    active_ = active;
    world_.note("view " + std::to_string(view_.number()) + " ActiveMatchIndexChanged index=" +
                std::to_string(active));
    index_handlers_.raise(*this, args);
  }
}

Hr FakeFind::step(int direction) {
  if (count_ == 0) return S_OK;
  view_.queue([this, direction](FakeWebView&) {
    // Asked again because a Stop queued earlier may have set the count to zero, which would make
    // the remainder below divide by zero.
    if (count_ == 0) return;
    // Wraps at both ends. With 3 matches, going back from 0 gives (0 - 1 + 3) % 3 = 2, and going
    // on from 2 gives 0. Without adding count_ the first would be -1.
    const std::int32_t next = (active_ + direction + count_) % count_;
    show(count_, next);
  });
  return S_OK;
}

Hr FakeFind::Stop() {
  view_.queue([this](FakeWebView&) { show(0, -1); });
  return S_OK;
}

// ---------------------------------------------------------------------------------------------------------------
// Downloads.

Hr FakeDownload::Cancel() {
  ++cancel_calls_;
  // While held, a cancel is only counted and the download stays in progress, leaving its end to
  // the test.
  if (!cancel_held_) end(DownloadState::INTERRUPTED, DownloadInterruptReason::USER_CANCELED, true);
  return S_OK;
}

Hr FakeDownload::Pause() {
  // Pausing is modeled as an interruption with its own reason, so it needs a resumable download
  // that is still running.
  if (!resumable_ || state_ != DownloadState::IN_PROGRESS) return E_NOTIMPL;
  end(DownloadState::INTERRUPTED, DownloadInterruptReason::USER_PAUSED, true);
  return S_OK;
}

Hr FakeDownload::Resume() {
  if (!resumable_ || state_ != DownloadState::INTERRUPTED) return E_NOTIMPL;
  // Back in progress, the download can be ended again, since end() ignores any other state.
  state_ = DownloadState::IN_PROGRESS;
  reason_ = DownloadInterruptReason::NONE;
  return S_OK;
}

void FakeDownload::end(DownloadState state, DownloadInterruptReason reason, bool announce) {
  // The first end holds: cancelling a completed download or finishing an interrupted one changes
  // nothing and raises no event.
  if (state_ != DownloadState::IN_PROGRESS) return;
  // The finished file goes where the handler put it; a place that cannot take it interrupts the download.
  if (state == DownloadState::COMPLETED && !path_.empty() && body_) {
    std::ofstream out(path_, std::ios::binary | std::ios::trunc);
    out.write(body_->data(), static_cast<std::streamsize>(body_->size()));
    // Closed before the test, because buffered data may fail only when it is flushed. A file that
    // could not be opened leaves the stream failed as well, so one check covers both.
    out.close();
    if (!out) {
      state = DownloadState::INTERRUPTED;
      reason = DownloadInterruptReason::FILE_FAILED;
    }
  }
  state_ = state;
  reason_ = reason;
  // Reads the state after the file was written, so a failed write does not claim all bytes. A
  // negative total leaves received_ as it was.
  if (state == DownloadState::COMPLETED && total_ >= 0) received_ = total_;
  if (!announce) return;
  (void)world_.loop().post([self = shared_from_this()] {
    // The state is read when the task runs, so a Pause followed at once by Resume is announced as
    // in progress.
    self->world_.note("download " + self->uri_ + " StateChanged state=" +
                      std::to_string(static_cast<int>(self->state_)));
    NoEventArgs args;
    self->state_handlers_.raise(*self, args);
  });
}

}  // namespace nomvel::platform::webview2::fake
