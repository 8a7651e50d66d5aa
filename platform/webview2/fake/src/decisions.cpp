// The requests a view decides: frame navigations, permissions, authentication, certificates, external schemes and
// the save-as dialog. Each is raised on the loop; the handlers' answer (or, with a deferral, the answer at its
// completion) becomes one trace line with the outcome. A deferral dropped uncompleted answers the refusing default.

#include <algorithm>
#include <fstream>

#include "nomvel/platform/webview2/factories.hpp"
#include "objects.hpp"

namespace nomvel::platform::webview2::fake {

namespace {

// The arguments of one decision: the deferral, and the outcome given once, when the handlers returned without a
// deferral or when the deferral completed (or was dropped: `refused`).
template <class Self, class Base>
class Decision : public Base {
 public:
  // Shares ownership of the view, so it outlives a deferral that is still open. The view must
  // itself be held by a shared_ptr.
  Decision(FakeWebView& view, std::string member) : view_(view.shared_from_this()), member_(std::move(member)) {}

  Result<std::shared_ptr<Deferral>> GetDeferral() override {
    // While the first deferral is alive, further calls return that same one. Once it is gone its
    // answer has been given, so a new request fails with E_UNEXPECTED.
    if (auto held = deferral_.lock()) return held;
    if (deferred_) return std::unexpected(E_UNEXPECTED);
    deferred_ = true;
    // The callbacks own these arguments, which keeps them alive after the raising function has
    // returned. It also means that a Decision must be created with make_shared and never on the
    // stack.
    auto self = std::static_pointer_cast<Self>(this->shared_from_this());
    auto made = std::make_shared<FakeDeferral>(
        view_->world(), member_ + " deferral", [self] { self->decide(false); }, [self] { self->decide(true); });
    deferral_ = made;
    return std::static_pointer_cast<Deferral>(made);
  }

  // After the handlers ran.
  void handled() {
    // The flag stays set after a deferral completes, so one that was taken and completed inside a
    // handler is not decided again here.
    if (!deferred_) decide(false);
  }
  void decide(bool refused) {
    // Only the first answer counts, whichever of handled(), completion or drop brings it.
    if (decided_) return;
    decided_ = true;
    // The trace line is written before the next step runs, so lines noted by that step follow it.
    // The outcome comes from the derived class through the static cast, without a virtual call.
    view_->note(member_ + " " + static_cast<Self*>(this)->outcome(refused));
    if (after_) after_(*static_cast<Self*>(this), refused);
  }
  // What the decision goes on to (a document's next step).
  void set_after(std::function<void(Self&, bool refused)> after) { after_ = std::move(after); }

 protected:
  std::shared_ptr<FakeWebView> view_;
  std::string member_;

 private:
  // Weak because the deferral's callbacks hold this object strongly; a shared_ptr here would close
  // a cycle and neither would be freed.
  std::weak_ptr<Deferral> deferral_;
  std::function<void(Self&, bool refused)> after_;
  bool deferred_ = false;
  bool decided_ = false;
};

// Handlers write their answer into the state and saves fields, and outcome() reads them once the
// decision falls. The answer ends in the trace: nothing in this class writes it to the profile.
class FakePermissionArgs final : public Decision<FakePermissionArgs, PermissionRequestedEventArgs> {
 public:
  FakePermissionArgs(FakeWebView& view, std::string uri, PermissionKind kind, bool user)
      : Decision(view, "PermissionRequested"), uri_(std::move(uri)), kind_(kind), user_(user) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<PermissionKind> get_PermissionKind() override { return kind_; }
  Result<bool> get_IsUserInitiated() override { return user_; }
  Result<PermissionState> get_State() override { return state_; }
  Hr put_State(PermissionState state) override {
    state_ = state;
    return S_OK;
  }
  Result<bool> get_SavesInProfile() override { return saves_; }
  Hr put_SavesInProfile(bool saves) override {
    saves_ = saves;
    return S_OK;
  }
  std::string outcome(bool refused) const {
    // A refusal overrides what the handlers put: a state of ALLOW whose deferral is then dropped
    // is traced as DENY, without the saved mark.
    const PermissionState state = refused ? PermissionState::DENY : state_;
    return "uri=" + uri_ + " kind=" + std::to_string(static_cast<int>(kind_)) +
           " state=" + std::to_string(static_cast<int>(state)) + (saves_ && !refused ? " saved" : "");
  }

 private:
  std::string uri_;
  PermissionKind kind_;
  bool user_;
  PermissionState state_ = PermissionState::DEFAULT;
  // Starts true, so an answer is traced as saved unless a handler turns it off.
  bool saves_ = true;
};

// A permission decided ahead at a commit: no deferral, never user-initiated, never kept by the browser.
class FakeAheadPermissionArgs final : public PermissionRequestedEventArgs {
 public:
  FakeAheadPermissionArgs(std::string uri, PermissionKind kind) : uri_(std::move(uri)), kind_(kind) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<PermissionKind> get_PermissionKind() override { return kind_; }
  Result<bool> get_IsUserInitiated() override { return false; }
  Result<PermissionState> get_State() override { return state_; }
  Hr put_State(PermissionState state) override {
    state_ = state;
    return S_OK;
  }
  Result<bool> get_SavesInProfile() override { return false; }
  // Accepted and ignored, so a handler written for ordinary requests can make the call without an
  // error.
  Hr put_SavesInProfile(bool) override { return S_OK; }
  // The object is a local of decide_permissions, which reads the state as soon as the handlers
  // return. A deferral would outlast it.
  Result<std::shared_ptr<Deferral>> GetDeferral() override { return std::unexpected(E_NOTIMPL); }
  PermissionState state() const { return state_; }

 private:
  std::string uri_;
  PermissionKind kind_;
  PermissionState state_ = PermissionState::DEFAULT;
};

// Keeps the credentials put in wiped texts of its own, as the layer does.
class FakeAuthResponse final : public BasicAuthenticationResponse {
 public:
  Result<std::string> get_UserName() override { return user_.str(); }
  Hr put_UserName(std::string_view user_name) override {
    user_ = SecretText::copy_of(user_name);
    return S_OK;
  }
  Result<std::string> get_Password() override { return password_.str(); }
  Hr put_Password(std::string_view password) override {
    password_ = SecretText::copy_of(password);
    return S_OK;
  }
  // Both views borrow from the texts held here, so they must not be kept past the next put or the
  // end of the response.
  std::string_view user() const { return user_.view(); }
  std::string_view password() const { return password_.view(); }

 private:
  SecretText user_;
  SecretText password_;
};

// Serves both a bare trigger, which ends in a trace line, and challenge_document, which takes
// credentials() on to the navigation.
class FakeBasicAuthArgs final : public Decision<FakeBasicAuthArgs, BasicAuthenticationRequestedEventArgs> {
 public:
  FakeBasicAuthArgs(FakeWebView& view, std::string uri, std::string challenge)
      : Decision(view, "BasicAuthenticationRequested"), uri_(std::move(uri)), challenge_(std::move(challenge)) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<std::string> get_Challenge() override { return challenge_; }
  // Every call returns the one response object, so a later handler sees what an earlier one put
  // and can replace it.
  Result<std::shared_ptr<BasicAuthenticationResponse>> get_Response() override {
    return std::static_pointer_cast<BasicAuthenticationResponse>(response_);
  }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  // The "user:password" pair of the credentials put, or empty when the challenge is cancelled. Built in one
  // allocation of its own, so no copy of the password is freed unwiped.
  SecretText credentials(bool refused) const {
    // The user name decides whether there are credentials: a password put without one yields an
    // empty result, matching the browser-dialog outcome.
    if (refused || cancel_ || response_->user().empty()) return {};
    std::string pair;
    // User "ann" with password "pw123" reserves 3 + 1 + 5 = 9 characters, so none of the appends
    // has to grow the string.
    pair.reserve(response_->user().size() + 1 + response_->password().size());
    pair.append(response_->user()).append(1, ':').append(response_->password());
    return SecretText(std::move(pair));
  }
  // The password is never written out, not even by the fake.
  std::string outcome(bool refused) const {
    // Cancelling wins over credentials, and credentials win over the browser's dialog. The tests
    // must stay in step with credentials(), or the trace would tell of something other than what
    // the navigation receives.
    if (refused || cancel_) return "uri=" + uri_ + " outcome=cancel";
    if (!response_->user().empty()) {
      return "uri=" + uri_ + " outcome=credentials user=" + std::string(response_->user());
    }
    return "uri=" + uri_ + " outcome=browser-dialog";
  }

 private:
  std::string uri_;
  std::string challenge_;
  std::shared_ptr<FakeAuthResponse> response_ = std::make_shared<FakeAuthResponse>();
  bool cancel_ = false;
};

// Carries no certificate list or selection, so a handler can only cancel, mark the request handled
// or leave it to the browser.
class FakeClientCertificateArgs final
    : public Decision<FakeClientCertificateArgs, ClientCertificateRequestedEventArgs> {
 public:
  FakeClientCertificateArgs(FakeWebView& view, std::string host, std::int32_t port)
      : Decision(view, "ClientCertificateRequested"), host_(std::move(host)), port_(port) {}
  Result<std::string> get_Host() override { return host_; }
  Result<std::int32_t> get_Port() override { return port_; }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  Result<bool> get_Handled() override { return handled_; }
  Hr put_Handled(bool handled) override {
    handled_ = handled;
    return S_OK;
  }
  std::string outcome(bool refused) const {
    // Cancel is tested first, so a request both cancelled and handled is traced as cancel. Handled
    // alone means going on with no certificate, and neither flag leaves the choice to the
    // browser's dialog.
    const char* what = refused || cancel_ ? "cancel" : handled_ ? "no-certificate" : "browser-dialog";
    return "host=" + host_ + " outcome=" + what;
  }

 private:
  std::string host_;
  std::int32_t port_;
  bool cancel_ = false;
  bool handled_ = false;
};

// Used by the bare trigger for its trace line, and by certificate_failure, which asks allowed()
// how the navigation goes on.
class FakeCertificateErrorArgs final
    : public Decision<FakeCertificateErrorArgs, ServerCertificateErrorDetectedEventArgs> {
 public:
  FakeCertificateErrorArgs(FakeWebView& view, std::string uri, WebErrorStatus status, std::string certificate_pem)
      : Decision(view, "ServerCertificateErrorDetected"),
        uri_(std::move(uri)),
        status_(status),
        certificate_pem_(std::move(certificate_pem)) {}
  Result<WebErrorStatus> get_ErrorStatus() override { return status_; }
  Result<std::string> get_RequestUri() override { return uri_; }
  Result<std::string> get_ServerCertificatePem() override {
    // An empty certificate text stands for one that cannot be read, so the getter fails instead of
    // returning an empty string.
    if (certificate_pem_.empty()) return std::unexpected(E_FAIL);
    return certificate_pem_;
  }
  Result<ServerCertificateErrorAction> get_Action() override { return action_; }
  Hr put_Action(ServerCertificateErrorAction action) override {
    action_ = action;
    return S_OK;
  }
  // Only an explicit ALWAYS_ALLOW lets the load continue. An untouched DEFAULT blocks it just as
  // CANCEL does, though the trace shows the two with their own numbers.
  bool allowed(bool refused) const { return !refused && action_ == ServerCertificateErrorAction::ALWAYS_ALLOW; }
  std::string outcome(bool refused) const {
    const ServerCertificateErrorAction action = refused ? ServerCertificateErrorAction::CANCEL : action_;
    return "uri=" + uri_ + " action=" + std::to_string(static_cast<int>(action));
  }

 private:
  std::string uri_;
  WebErrorStatus status_;
  std::string certificate_pem_;
  ServerCertificateErrorAction action_ = ServerCertificateErrorAction::DEFAULT;
};

// The answer ends as a word in the trace; the launch outcome starts no program here.
class FakeExternalSchemeArgs final : public Decision<FakeExternalSchemeArgs, LaunchingExternalUriSchemeEventArgs> {
 public:
  FakeExternalSchemeArgs(FakeWebView& view, std::string uri, std::string origin, bool user)
      : Decision(view, "LaunchingExternalUriScheme"), uri_(std::move(uri)), origin_(std::move(origin)), user_(user) {}
  Result<std::string> get_Uri() override { return uri_; }
  Result<std::string> get_InitiatingOrigin() override { return origin_; }
  Result<bool> get_IsUserInitiated() override { return user_; }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  std::string outcome(bool refused) const {
    // Launching is the result when no handler cancels, while a dropped deferral turns it into a
    // cancel.
    return "uri=" + uri_ + " outcome=" + (refused || cancel_ ? "cancel" : "launch");
  }

 private:
  std::string uri_;
  std::string origin_;
  bool user_;
  bool cancel_ = false;
};

// The path goes both ways: save_as proposes one, handlers may replace it, and the final value is
// either written directly or offered in the dialog.
class FakeSaveAsArgs final : public Decision<FakeSaveAsArgs, SaveAsUIShowingEventArgs> {
 public:
  FakeSaveAsArgs(FakeWebView& view, std::string mime, std::string path)
      : Decision(view, "SaveAsUIShowing"), mime_(std::move(mime)), path_(std::move(path)) {}
  Result<std::string> get_SaveAsFilePath() override { return path_; }
  Hr put_SaveAsFilePath(std::string path) override {
    path_ = std::move(path);
    return S_OK;
  }
  const std::string& path() const { return path_; }
  // Cancelling and refusing both stop the save, and this is asked before suppressed() is looked
  // at.
  bool goes_on(bool refused) const { return !refused && !cancel_; }
  bool suppressed() const { return suppress_; }
  Result<std::string> get_ContentMimeType() override { return mime_; }
  Result<bool> get_Cancel() override { return cancel_; }
  Hr put_Cancel(bool cancel) override {
    cancel_ = cancel;
    return S_OK;
  }
  Result<bool> get_SuppressDefaultDialog() override { return suppress_; }
  Hr put_SuppressDefaultDialog(bool suppress) override {
    suppress_ = suppress;
    return S_OK;
  }
  std::string outcome(bool refused) const {
    // The path is left out here; write_page notes it once the file has been written.
    return std::string("outcome=") + (refused || cancel_ ? "cancel" : suppress_ ? "suppressed" : "dialog");
  }

 private:
  std::string mime_;
  std::string path_;
  bool cancel_ = false;
  bool suppress_ = false;
};

// Raises one decision on the view's loop.
template <class Args, class List, class... A>
void raise_decision(FakeWebView& view, List FakeWebView::* list, A... args) {
  // The arguments are copied into the queued step and moved out when it runs, so the step is good
  // for a single run. Nothing is raised during the caller's own call.
  view.queue([list, args...](FakeWebView& v) mutable {
    // Shared ownership is needed by GetDeferral, which calls shared_from_this on the arguments.
    auto decision = std::make_shared<Args>(v, std::move(args)...);
    (v.*list).raise(v, *decision);
    // Comes after the handlers so that their final values are read; with a deferral taken it does
    // nothing and the answer waits.
    decision->handled();
  });
}

}  // namespace

// The handler lists are private to the view; the triggers reach them through these members.
void FakeWebView::request_permission(std::string uri, PermissionKind kind, bool user_initiated) {
  raise_decision<FakePermissionArgs>(*this, &FakeWebView::permission_, std::move(uri), kind, user_initiated);
}

void FakeWebView::request_basic_authentication(std::string uri, std::string challenge) {
  // No next step is set, so the credentials put by a handler go nowhere; challenge_document is the
  // path that uses them.
  raise_decision<FakeBasicAuthArgs>(*this, &FakeWebView::basic_auth_, std::move(uri), std::move(challenge));
}

void FakeWebView::request_client_certificate(std::string host, std::int32_t port) {
  raise_decision<FakeClientCertificateArgs>(*this, &FakeWebView::client_certificate_, std::move(host), port);
}

void FakeWebView::detect_server_certificate_error(std::string uri, WebErrorStatus status, std::string certificate_pem) {
  // Traces the answer only. A navigation that hits a certificate error goes through
  // certificate_failure instead.
  raise_decision<FakeCertificateErrorArgs>(*this, &FakeWebView::certificate_error_, std::move(uri), status,
                                           std::move(certificate_pem));
}

void FakeWebView::launch_external_uri_scheme(std::string uri, std::string initiating_origin, bool user_initiated) {
  raise_decision<FakeExternalSchemeArgs>(*this, &FakeWebView::external_scheme_, std::move(uri),
                                         std::move(initiating_origin), user_initiated);
}

void FakeWebView::show_save_as_ui() {
  // The save key while a save is showing does nothing.
  if (saving_) return;
  // Set at the call and not in the queued step, so a second request made before the loop turns
  // already finds a save in progress.
  saving_ = true;
  // A null completion marks a save that nobody waits for; save_as then runs the same steps and
  // reports to no one.
  queue([](FakeWebView& view) { view.save_as(nullptr); });
}

Hr FakeWebView::ShowSaveAsUI(ShowSaveAsUICompleted completed) {
  if (closed_) return kClosedObject;
  const FakeWorld::Entry entry = world_.enter("ShowSaveAsUI");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  // Checked before saving_ is set. A return after that point would leave the flag up, as only the
  // end of save_as lowers it.
  if (!completed) return E_POINTER;
  // Unlike the save key, which is silently ignored, a call during a running save is told that the
  // view is busy.
  if (saving_) return HRESULT_FROM_WIN32(ERROR_BUSY);
  saving_ = true;
  auto done = std::make_shared<CountedCompletion<Hr, SaveAsUIResult>>(world_.shared_ledger(), "ShowSaveAsUI",
                                                                      std::move(completed));
  queue([done](FakeWebView& view) { view.save_as(done); });
  return S_OK;
}

// Raises the decision and ends through finish on each way out: cancelled, written directly, or
// answered by the dialog. The flag saving_ must already be set by the caller.
void FakeWebView::save_as(std::shared_ptr<CountedCompletion<Hr, SaveAsUIResult>> completed) {
  std::string name = title_;
  // Keeps the title a single file name: title "a/b" with downloads folder "/d" proposes
  // "/d/a_b.html".
  std::replace(name.begin(), name.end(), '/', '_');
  const std::string folder = world_.downloads_folder();
  // Without a downloads folder the proposal is empty. If the dialog is suppressed and no handler
  // puts a path, write_page then answers INVALID_PATH.
  auto args = std::make_shared<FakeSaveAsArgs>(*this, "text/html", folder.empty() ? std::string() : folder + "/" + name + ".html");
  const auto finish = [weak = weak_from_this(), completed](SaveAsUIResult result) {
    // Lowered before the completion runs, so the completion may itself start the next save without
    // meeting the busy error.
    if (auto self = weak.lock()) self->saving_ = false;
    if (completed) (*completed)(S_OK, result);
  };
  // Set before the event is raised, because a handler may take and complete a deferral at once,
  // and the decision would then fall with no next step.
  args->set_after([self = shared_from_this(), finish](FakeSaveAsArgs& decided, bool refused) {
    if (!decided.goes_on(refused)) return finish(SaveAsUIResult::CANCELLED);
    // With the dialog suppressed, the path as the handlers left it is used without asking.
    if (decided.suppressed()) return finish(self->write_page(decided.path()));
    // The layer's own dialog, never the browser's.
    self->world_.save_dialog().ask_save_path(decided.path(), [self, finish](std::optional<std::string> path) {
      // No path from the dialog means the user gave up, which is reported as CANCELLED and not as
      // an error.
      finish(path ? self->write_page(*path) : SaveAsUIResult::CANCELLED);
    });
  });
  save_as_.raise(*this, *args);
  args->handled();
}

SaveAsUIResult FakeWebView::write_page(const std::string& path) {
  // Only absolute paths are taken, so the result does not depend on the working directory.
  if (path.empty() || path.front() != '/') return SaveAsUIResult::INVALID_PATH;
  // An existing file is truncated and replaced without a question.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << body_;
  out.close();
  // Tested after close(), so a failure while flushing is caught too. Failing to open, to write or
  // to close all end in INVALID_PATH.
  if (!out) return SaveAsUIResult::INVALID_PATH;
  note("page saved path=" + path);
  return SaveAsUIResult::SUCCESS;
}

// Asks the handlers ahead, once for each listed kind, and stores the answers by origin for
// applied_permission to read. A URL that yields no origin is skipped altogether.
void FakeWebView::decide_permissions(const std::string& url) {
  const auto origin = permission_origin_of(url);
  if (!origin) return;
  for (const PermissionKind kind : kPermissionKindsDecidedAhead) {
    if (profile_->kept(kind, *origin)) continue;  // the kept setting applies
    if (permission_.empty()) continue;            // nobody decides: the browser prompts
    // The handlers see the full URL, while the answer is stored under its origin and so holds for
    // other pages of that origin too.
    FakeAheadPermissionArgs args(url, kind);
    permission_.raise(*this, args);
    // An answer left at DEFAULT is stored as well, so applied_permission then returns DEFAULT and
    // not nullopt. A later decision for the same origin and kind replaces it.
    applied_[{*origin, kind}] = args.state();
    note("PermissionDecided origin=" + *origin + " kind=" + std::to_string(static_cast<int>(kind)) +
         " state=" + std::to_string(static_cast<int>(args.state())));
  }
}

std::optional<PermissionState> FakeWebView::applied_permission(const std::string& origin, PermissionKind kind) const {
  // The profile is asked first, so a setting kept after the page was decided still wins over the
  // stored answer.
  if (const auto kept = profile_->kept(kind, origin)) return kept;
  const auto found = applied_.find({origin, kind});
  if (found == applied_.end()) return std::nullopt;
  // Nullopt from this method means that neither the profile nor a handler has an answer for the
  // pair.
  return found->second;
}

Hr FakeProfile::SetPermissionState(PermissionKind kind, std::string origin, PermissionState state,
                                   SetPermissionStateCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("SetPermissionState");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  // Settings are stored under the canonical origin because kept() compares texts exactly; two
  // spellings with the same canonical form then share one entry.
  const auto canonical = permission_origin_of(origin);
  // All arguments are checked before the list is touched, so a refused call leaves the settings
  // unchanged.
  if (!canonical || kind == PermissionKind::UNKNOWN_PERMISSION ||
      static_cast<int>(kind) > static_cast<int>(PermissionKind::WINDOW_MANAGEMENT) ||
      static_cast<int>(state) > static_cast<int>(PermissionState::DENY)) {
    return E_INVALIDARG;
  }
  // Removing before adding keeps at most one entry for a kind and origin. The change is made
  // during the call, so kept() sees it before the completion runs.
  std::erase_if(*permissions_, [&](const PermissionSetting& s) { return s.kind == kind && s.origin == *canonical; });
  // DEFAULT is stored as the absence of an entry, so setting it simply removes the old one and
  // GetNonDefaultPermissionSettings no longer lists the pair.
  if (state != PermissionState::DEFAULT) permissions_->push_back({kind, *canonical, state});
  auto done = std::make_shared<CountedCompletion<Hr>>(world_.shared_ledger(), "SetPermissionState", std::move(completed));
  (void)world_.loop().post([done, hr = entry.fails_completion() ? entry.hr : S_OK] { (*done)(hr); });
  return S_OK;
}

Hr FakeProfile::GetNonDefaultPermissionSettings(GetNonDefaultPermissionSettingsCompleted completed) {
  const FakeWorld::Entry entry = world_.enter("GetNonDefaultPermissionSettings");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  // The posted step carries a copy of the list taken at the call, so settings changed before it
  // runs do not show in the result. On an injected failure the completion gets an empty list.
  auto done = std::make_shared<CountedCompletion<Hr, std::vector<PermissionSetting>>>(
      world_.shared_ledger(), "GetNonDefaultPermissionSettings", std::move(completed));
  (void)world_.loop().post([done, settings = *permissions_, hr = entry.fails_completion() ? entry.hr : S_OK] {
    (*done)(hr, hr.failed() ? std::vector<PermissionSetting>{} : settings);
  });
  return S_OK;
}

std::optional<PermissionState> FakeProfile::kept(PermissionKind kind, std::string_view origin) const {
  for (const PermissionSetting& setting : *permissions_) {
    // The caller must pass the origin in canonical form, as decide_permissions does. The first
    // match is enough, since SetPermissionState leaves no duplicates.
    if (setting.kind == kind && setting.origin == origin) return setting.state;
  }
  return std::nullopt;
}

// Lets the handlers answer a server's authentication challenge and then delivers the document.
// With a deferral the navigation waits until the deferral is completed or dropped.
void FakeWebView::challenge_document(const Nav& nav, const Route& route) {
  auto args = std::make_shared<FakeBasicAuthArgs>(*this, nav->uri, "Basic realm=\"" + route.realm + "\"");
  // The navigation and route are captured by value because a deferral may complete long after the
  // caller's references have ended.
  args->set_after([self = shared_from_this(), nav, route](FakeBasicAuthArgs& decided, bool refused) {
    // Another navigation may have replaced this one while the answer was pending; a late answer
    // must not touch the page that is current now.
    if (!self->current(nav)) return;
    // Stored before the next step is scheduled, so the delivery already finds them. A cancelled or
    // dropped challenge stores an empty text.
    nav->credentials = decided.credentials(refused);
    // Asked again with the credentials, or without any: the server's own 401 is the page then.
    self->then(nav, [route](FakeWebView& view, const Nav& n) { view.deliver(n, route); });
  });
  basic_auth_.raise(*this, *args);
  args->handled();
}

// Requires route.failure to hold a value, as it is dereferenced without a test both here and in
// the next step.
void FakeWebView::certificate_failure(const Nav& nav, const Route& route) {
  auto args = std::make_shared<FakeCertificateErrorArgs>(*this, nav->uri, *route.failure, route.certificate_pem);
  args->set_after([self = shared_from_this(), nav, route](FakeCertificateErrorArgs& decided, bool refused) {
    if (!self->current(nav)) return;
    // Read out now because the next step runs later, when the arguments object may be gone; only
    // the plain bool travels on.
    const bool allowed = decided.allowed(refused);
    self->then(nav, [route, allowed](FakeWebView& view, const Nav& n) {
      // Three ways on: an allowed error commits the route's own page with no failure, a route
      // without an error page finishes as failed with no commit, and the rest commit an empty page
      // of status 0 that carries the failure.
      if (allowed) {
        view.commit(n, route.status, route.body, std::nullopt);
      } else if (!route.commits_error_page) {
        view.finish(n, false, *route.failure, 0, false);
      } else {
        view.commit(n, 0, {}, route.failure);
      }
    });
  });
  certificate_error_.raise(*this, *args);
  args->handled();
}

Hr FakeWebView::ClearServerCertificateErrorActions(ClearServerCertificateErrorActionsCompleted completed) {
  if (closed_) return kClosedObject;
  const FakeWorld::Entry entry = world_.enter("ClearServerCertificateErrorActions");
  if (const Hr hr = entry.at_call(); hr.failed()) return hr;
  if (!completed) return E_POINTER;
  auto done = std::make_shared<CountedCompletion<Hr>>(world_.shared_ledger(), "ClearServerCertificateErrorActions",
                                                      std::move(completed));
  // Reports S_OK to the caller but posts nothing, so this method gives no result to the
  // completion.
  if (entry.injected == FakeWorld::Injected::drop) {
    done->drop();
    return S_OK;
  }
  // Nothing is remembered to forget: an allowed error was allowed for its one request.
  (void)world_.loop().post([done, hr = entry.fails_completion() ? entry.hr : S_OK] { (*done)(hr); });
  return S_OK;
}

Hr FakeWebView::ShowPrintUI(PrintDialogKind kind) {
  if (closed_) return kClosedObject;
  // Entered before the kind is looked at, so an injected failure takes precedence over E_NOTIMPL
  // for an unsupported dialog.
  if (const Hr hr = world_.enter("ShowPrintUI").at_call(); hr.failed()) return hr;
  // The browser's print preview only: the layer has no system print dialog to show.
  if (kind != PrintDialogKind::BROWSER) return E_NOTIMPL;
  queue([](FakeWebView& view) { view.note("ShowPrintUI kind=browser"); });
  return S_OK;
}

void FakeWebView::open_script_dialog(std::string type,
                                     std::move_only_function<void(std::optional<std::string>)> answered) {
  queue([type = std::move(type), answered = std::move(answered)](FakeWebView& view) mutable {
    // Read when the step runs and not when the dialog is requested, so a settings change made in
    // between takes effect.
    if (*view.settings_->get_AreDefaultScriptDialogsEnabled()) {
      view.note("ScriptDialog type=" + type + " shown");
      // Nullopt tells the caller that the dialog is on screen without an answer, as opposed to the
      // JSON text null, which is an answer.
      answered(std::nullopt);
      return;
    }
    // Answered before anything is drawn: alert and the leave-page question accepted, confirm and prompt dismissed.
    const std::string json = type == "beforeunload" ? "true" : type == "confirm" ? "false" : "null";
    // A type other than beforeunload and confirm is answered null, so alert and prompt share that
    // text: it closes an alert and means no input for a prompt.
    view.note("ScriptDialog type=" + type + " answer=" + json);
    answered(json);
  });
}

void FakeWebView::navigate_frame(std::string uri) {
  queue([uri = std::move(uri)](FakeWebView& view) {
    // The number is raised for every frame navigation, cancelled ones included, so no two share an
    // id. The arguments live on the stack, and the handlers' answer is read as soon as raise
    // returns.
    NavigationStartingArgs args(uri, false, false, ++view.next_frame_navigation_id_);
    view.frame_starting_.raise(view, args);
    view.note("FrameNavigationStarting uri=" + uri + " outcome=" + (args.cancelled() ? "cancel" : "load"));
  });
}

}  // namespace nomvel::platform::webview2::fake
