#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <optional>
#include <random>
#include <set>
#include <utility>
#include <nlohmann/json.hpp>

#include "authentication.hpp"
#include "certificates.hpp"
#include "downloads.hpp"
#include "navigation.hpp"
#include "permissions.hpp"
#include "resources.hpp"
#include "save_as.hpp"
#include "script_dialogs.hpp"
#include "external_schemes.hpp"
#include "nomvel/json/reader.hpp"
#include "nomvel/platform/webview2/chromium/accelerator_keys.hpp"
#include "nomvel/platform/webview2/editing_commands.hpp"
#include "capture.hpp"
#include "cookies.hpp"
#include "new_windows.hpp"
#include "process_failures.hpp"
#include "process_frames.hpp"
#include "profile_preferences.hpp"
#include "script_settings.hpp"
#include "scripting.hpp"
#include "suspend.hpp"
#include "view_background.hpp"
#include "view_emulations.hpp"
#include "view_window.hpp"
#include "views.hpp"

// Xlib's macros come last, after every header that might use their words.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace nomvel::platform::webview2::chromium {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// A view's X window appears a few hundred milliseconds after its target; past these the creation fails.
constexpr int kWindowSearchAttempts = 400;    // every 25 ms: 10 s
constexpr int kWithdrawAttempts = 200;        // every 10 ms: 2 s
constexpr int kOpenAttempts = 50;             // every 100 ms: 5 s
// How long another profile's bootstrap page may take to arrive (measured 283–530 ms) before its views fail.
constexpr auto kProfilePageWait = 15s;

// A view's popup opens on this address with its token after it: the browser titles the window with the address from
// its first frame on, where a title the page sets reaches the window only with the browser's next batch of window
// updates, 200 ms later.
constexpr std::string_view kBlankWithToken = "about:blank#";

::Display* x(win32::X11Display* display) { return static_cast<::Display*>(display->native()); }

// The window's title: _NET_WM_NAME (UTF-8, what the browser sets), else WM_NAME.
std::string window_name(::Display* dpy, ::Window window) {
  const Atom net_wm_name = XInternAtom(dpy, "_NET_WM_NAME", False);
  const Atom utf8 = XInternAtom(dpy, "UTF8_STRING", False);
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string out;
  if (XGetWindowProperty(dpy, window, net_wm_name, 0, 1024, False, utf8, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 8) {
    out.assign(reinterpret_cast<const char*>(data), count);
  }
  if (data != nullptr) XFree(data);
  if (!out.empty()) return out;
  char* name = nullptr;
  if (XFetchName(dpy, window, &name) != 0 && name != nullptr) out = name;
  if (name != nullptr) XFree(name);
  return out;
}


// The browser's window whose title is `token`, below the root at most three levels deep (a window manager's frame
// holds the client one level down).
::Window find_titled(::Display* dpy, ::Window under, const std::string& token, unsigned long pid, Atom pid_atom,
                     int depth) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, under, &root, &parent, &children, &count) == 0) return 0;
  ::Window found = 0;
  for (unsigned i = 0; i < count && found == 0; ++i) {
    const std::string title = window_name(dpy, children[i]);
    std::string_view name = title;
    // The browser shows the page's title, followed by its own name; a page with no title yet by its address, where a
    // view's first blank page carries the token.
    if (name.starts_with(kBlankWithToken)) name.remove_prefix(kBlankWithToken.size());
    if ((name == token || name.starts_with(token + " - ")) && window_pid(dpy, children[i], pid_atom) == pid) {
      found = children[i];
    } else if (depth > 0) {
      found = find_titled(dpy, children[i], token, pid, pid_atom, depth - 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

}  // namespace

std::optional<unsigned long> window_pid(::Display* dpy, unsigned long window, unsigned long pid_atom) {
  Atom type = 0;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::optional<unsigned long> pid;
  if (XGetWindowProperty(dpy, window, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &count, &after, &data) ==
          Success &&
      data != nullptr && format == 32 && count == 1) {
    pid = reinterpret_cast<unsigned long*>(data)[0];
  }
  if (data != nullptr) XFree(data);
  return pid;
}

unsigned long find_browser_window(win32::X11Display* display, const std::string& token, unsigned long browser_pid) {
  ::Display* dpy = x(display);
  // Other clients' windows come and go while the tree is walked: one gone mid-walk is skipped, not logged.
  ::Window found = 0;
  (void)display->trapped([&] {
    found = find_titled(dpy, DefaultRootWindow(dpy), token, browser_pid, XInternAtom(dpy, "_NET_WM_PID", False), 2);
  });
  return found;
}

namespace {

// Withdrawn: the window manager has let go of it (its parent is the root again and it has no WM_STATE).
bool withdrawn_untrapped(::Display* dpy, ::Window window) {
  ::Window root = 0, parent = 0;
  ::Window* children = nullptr;
  unsigned count = 0;
  if (XQueryTree(dpy, window, &root, &parent, &children, &count) == 0) return false;
  if (children != nullptr) XFree(children);
  if (parent != root) return false;
  const Atom wm_state = XInternAtom(dpy, "WM_STATE", False);
  Atom type = 0;
  int format = 0;
  unsigned long items = 0, after = 0;
  unsigned char* data = nullptr;
  XGetWindowProperty(dpy, window, wm_state, 0, 2, False, wm_state, &type, &format, &items, &after, &data);
  if (data != nullptr) XFree(data);
  return type == None;
}

// The browser may close the window at any moment, so its state is read under the trap.
bool withdrawn(win32::X11Display* display, ::Window window) {
  bool result = false;
  (void)display->trapped([&] { result = withdrawn_untrapped(x(display), window); });
  return result;
}

}  // namespace

struct Views::Pending {
  Pending() = default;
  Pending(const Pending&) = delete;
  Pending& operator=(const Pending&) = delete;
  // A creation nothing finished (its environment went first, and its browser with it) still has its one answer.
  ~Pending() {
    if (!completed || loop == nullptr) return;
    (void)loop->post([completed = std::move(completed)]() mutable { completed(E_ABORT, nullptr); });
  }
  UiLoop* loop = nullptr;
  HWND parent = win32::kNoWindow;
  RECT size;
  CreateControllerCompleted completed;
  std::string token;
  std::string target_id;
  std::string session;
  std::string caller_session;
  unsigned long window = 0;
  std::shared_ptr<ViewScripts> scripts;
  ProfileKey profile;
  std::unique_ptr<NewWindowFocus::Hold> focus_hold;  // until the window is adopted
};

struct Views::Target {
  UiLoop* loop = nullptr;
  cdp::Connection* connection = nullptr;
  win32::X11Display* display = nullptr;
  std::shared_ptr<ViewFocus> focus;
  std::shared_ptr<ViewDrops> drops;
  std::shared_ptr<ViewKeys> keys;
  std::shared_ptr<ViewOverlay> overlay;  // a view kept over its container rather than adopted into it
  bool allow_drop = true;
  Color background{255, 255, 255, 255};
  pid_t browser_pid = 0;
  std::string target_id;
  std::string session;
  std::string caller_session;
  unsigned long window = 0;
  HWND parent = win32::kNoWindow;
  RECT bounds;
  bool visible = true;
  bool closed = false;
  std::string source = "about:blank";
  std::string title;
  std::shared_ptr<void> owner;
  std::shared_ptr<ViewScripts> scripts;
  std::shared_ptr<Navigation> navigation;
  std::shared_ptr<Resources> resources;
  std::shared_ptr<ExternalSchemes> external;
  std::shared_ptr<ViewEmulations> emulations;
  std::shared_ptr<ScriptDialogs> dialogs;
  std::shared_ptr<Certificates> certificates;
  std::shared_ptr<Authentication> authentication;
  std::shared_ptr<ViewPermissions> permissions;
  std::shared_ptr<ViewSaveAs> save_as;
  HandlerList<WebView, DownloadStartingEventArgs> download_starting;
  // Never raised: the browser continues without a client certificate (it has none of its own to offer).
  HandlerList<WebView, ClientCertificateRequestedEventArgs> client_certificates;
  std::shared_ptr<ViewProcessFailures> failures;
  std::shared_ptr<ViewSuspension> suspension;
  std::uint32_t frame_id = 0;  // the layer's number for the main frame
  std::weak_ptr<WebView> webview;
  std::shared_ptr<ChromiumProfile> profile;
  ProfileKey profile_key;
  std::map<std::int64_t, EventHandler<WebView, NewWindowRequestedEventArgs>> new_window_handlers;
  std::int64_t next_token = 1;  // The layer's numbers for the page's other frames (by the protocol's frame id), as the last process query saw them.
  std::map<std::string, std::uint32_t> frame_numbers;
  // The page's frames as its last trace found them, with the count of frame changes then (traced_frame_changes): a
  // later event, of the page's session or of one of its frames', makes the count differ and the frames old, and tells
  // a trace that was under way meanwhile that its answer is already old.
  std::optional<std::pair<std::vector<TracedFrame>, std::uint64_t>> kept_trace;
  std::uint64_t frame_changes = 0;  // told on the page's own session
};

namespace {

// Whether a navigation event (Page.frameStartedNavigating or Page.frameNavigated) is the page's main frame's: a page
// target's main frame has the target's id.
bool main_frame_navigates(std::string_view method, std::string_view params, const std::string& target_id) {
  const Json event = Json::parse(params, nullptr, false);
  if (!event.is_object()) return false;
  const Json& frame = method == "Page.frameNavigated" ? event.value("frame", Json::object()) : event;
  return frame.is_object() && !frame.contains("parentId") &&
         frame.value(method == "Page.frameNavigated" ? "id" : "frameId", "") == target_id;
}

std::uint64_t traced_frame_changes(const Views::Target& target) {
  return target.frame_changes + (target.scripts ? target.scripts->child_frame_changes() : 0);
}

class ChromiumWebView final : public NavigatingWebView,
                              public LayerWorldHost,
                              public WebView_3,
                              public WebView_4,
                              public WebView_5,
                              public WebView_14,
                              public WebView_16,
                              public WebView_18,
                              public WebView_19,
                              public WebView_20,
                              public WebView_22,
                              public WebView_25,
                              public WebViewFind,
                              public EditingCommands {
 public:
  explicit ChromiumWebView(std::shared_ptr<Views::Target> target)
      : NavigatingWebView(target->navigation), target_(std::move(target)) {
    target_->scripts->set_view(this);
    target_->resources->set_sender(this);
    target_->external->set_sender(this);
    target_->emulations->set_senders(this, nullptr);
    target_->certificates->set_sender(this);
    target_->authentication->set_sender(this);
    target_->permissions->set_sender(this);
    target_->save_as->set_sender(this);
    target_->failures->set_sender(this);
  }
  ~ChromiumWebView() override {
    target_->scripts->set_view(nullptr);
    target_->resources->set_sender(nullptr);
    target_->external->set_sender(nullptr);
    target_->emulations->set_senders(nullptr, nullptr);
    target_->certificates->set_sender(nullptr);
    target_->authentication->set_sender(nullptr);
    target_->permissions->set_sender(nullptr);
    target_->save_as->set_sender(nullptr);
    target_->failures->set_sender(nullptr);
  }
  Result<bool> get_ContainsFullScreenElement() override { return target_->emulations->full_screen->contains(); }
  Result<EventToken> add_ContainsFullScreenElementChanged(EventHandler<WebView, EmptyEventArgs> handler) override {
    return target_->emulations->full_screen->add(std::move(handler));
  }
  Hr remove_ContainsFullScreenElementChanged(EventToken token) override {
    return target_->emulations->full_screen->remove(token);
  }
  Result<std::shared_ptr<Find>> get_Find() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return std::shared_ptr<Find>(target_->emulations->find);
  }
  Result<EventToken> add_SaveAsUIShowing(EventHandler<WebView, SaveAsUIShowingEventArgs> handler) override {
    return target_->save_as->showing.add(std::move(handler));
  }
  Hr remove_SaveAsUIShowing(EventToken token) override { return target_->save_as->showing.remove(token); }
  Hr ShowSaveAsUI(ShowSaveAsUICompleted completed) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!completed) return E_POINTER;
    if (!target_->save_as->reserve()) return kSaveAsShowing;
    // Answered on the loop, never inside the call.
    target_->loop->post([save_as = target_->save_as, completed = std::move(completed)]() mutable {
      save_as->show(std::move(completed));
    });
    return S_OK;
  }
  Result<EventToken> add_DownloadStarting(EventHandler<WebView, DownloadStartingEventArgs> handler) override {
    return target_->download_starting.add(std::move(handler));
  }
  Hr remove_DownloadStarting(EventToken token) override { return target_->download_starting.remove(token); }
  Result<EventToken> add_ClientCertificateRequested(
      EventHandler<WebView, ClientCertificateRequestedEventArgs> handler) override {
    return target_->client_certificates.add(std::move(handler));
  }
  Hr remove_ClientCertificateRequested(EventToken token) override { return target_->client_certificates.remove(token); }
  Result<EventToken> add_BasicAuthenticationRequested(
      EventHandler<WebView, BasicAuthenticationRequestedEventArgs> handler) override {
    auto token = target_->authentication->requested.add(std::move(handler));
    if (token && !target_->closed) target_->resources->intercept_all();
    return token;
  }
  Hr remove_BasicAuthenticationRequested(EventToken token) override {
    return target_->authentication->requested.remove(token);
  }
  Result<EventToken> add_ServerCertificateErrorDetected(
      EventHandler<WebView, ServerCertificateErrorDetectedEventArgs> handler) override {
    return target_->certificates->detected.add(std::move(handler));
  }
  Hr remove_ServerCertificateErrorDetected(EventToken token) override {
    return target_->certificates->detected.remove(token);
  }
  Hr ClearServerCertificateErrorActions(ClearServerCertificateErrorActionsCompleted completed) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!completed) return E_POINTER;
    // The browser is never told to remember an allowed error, so there is nothing to forget.
    target_->loop->post([completed = std::move(completed)]() mutable { completed(S_OK); });
    return S_OK;
  }
  Hr ShowPrintUI(PrintDialogKind kind) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (kind != PrintDialogKind::BROWSER) return E_NOTIMPL;
    // In the layer's world, where a page cannot replace print(); before any of its scripts ran, in the page's.
    const Hr hr = target_->scripts->evaluate("print()", [](Hr, std::string) {});
    if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
      target_->connection->send(target_->session, "Runtime.evaluate", Json{{"expression", "print()"}}.dump(),
                                [](cdp::Reply) {});
    }
    return S_OK;
  }
  // WebView_3: suspension.
  Hr TrySuspend(TrySuspendCompleted completed) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return target_->suspension->TrySuspend(std::move(completed));
  }
  Hr Resume() override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return target_->suspension->Resume();
  }
  Result<bool> get_IsSuspended() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return target_->suspension->suspended();
  }
  // WebView_19: the memory target.
  Result<MemoryUsageTargetLevel> get_MemoryUsageTargetLevel() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return target_->suspension->get_MemoryUsageTargetLevel();
  }
  Hr put_MemoryUsageTargetLevel(MemoryUsageTargetLevel level) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return target_->suspension->put_MemoryUsageTargetLevel(level);
  }
  // WebView_20: the protocol names frames by text; the layer numbers each view's main frame itself.
  Result<std::uint32_t> get_FrameId() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return target_->frame_id;
  }
  Result<EventToken> add_LaunchingExternalUriScheme(
      EventHandler<WebView, LaunchingExternalUriSchemeEventArgs> handler) override {
    return target_->external->launching.add(std::move(handler));
  }
  Hr remove_LaunchingExternalUriScheme(EventToken token) override { return target_->external->launching.remove(token); }

  Hr ExecuteScript(std::string script, ExecuteScriptCompleted completed) override {
    woken();
    return target_->scripts->ExecuteScript(std::move(script), std::move(completed));
  }
  Hr RunEditingCommand(std::string_view command) override {
    const std::string_view editing = editing_command(command);
    if (editing.empty()) return E_INVALIDARG;
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    send_editing_command(*target_->connection, target_->session, editing);
    return S_OK;
  }
  Hr AddScriptToExecuteOnDocumentCreated(std::string script, AddScriptCompleted completed) override {
    return target_->scripts->AddScriptToExecuteOnDocumentCreated(std::move(script), std::move(completed));
  }
  Hr RemoveScriptToExecuteOnDocumentCreated(std::string id) override {
    return target_->scripts->RemoveScriptToExecuteOnDocumentCreated(std::move(id));
  }
  Result<EventToken> add_WebMessageReceived(EventHandler<WebView, WebMessageReceivedEventArgs> handler) override {
    return target_->scripts->add_WebMessageReceived(std::move(handler));
  }
  Hr remove_WebMessageReceived(EventToken token) override { return target_->scripts->remove_WebMessageReceived(token); }
  Result<std::shared_ptr<Settings>> get_Settings() override { return target_->scripts->get_Settings(); }
  Hr OpenDevToolsWindow() override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    target_->connection->send("", "Target.openDevTools", Json{{"targetId", target_->target_id}}.dump(), [](cdp::Reply) {});
    return S_OK;
  }
  LayerWorld& layer_world() override { return *target_->scripts; }
  Result<std::uint32_t> get_BrowserProcessId() override { return static_cast<std::uint32_t>(target_->browser_pid); }
  // A protocol call on a suspended view wakes it, as any other call does.
  DevToolsSession& devtools() override {
    woken();
    return target_->scripts->devtools();
  }

  Result<EventToken> add_NewWindowRequested(EventHandler<WebView, NewWindowRequestedEventArgs> handler) override {
    const EventToken token{target_->next_token++};
    target_->new_window_handlers.emplace(token.value, std::move(handler));
    return token;
  }
  Hr remove_NewWindowRequested(EventToken token) override {
    return target_->new_window_handlers.erase(token.value) != 0 ? S_OK : E_INVALIDARG;
  }
  // Not built yet: these answer E_NOTIMPL, and the versioned groups E_NOINTERFACE.
  Result<EventToken> add_ProcessFailed(EventHandler<WebView, ProcessFailedEventArgs> handler) override {
    return target_->failures->failed.add(std::move(handler));
  }
  Hr remove_ProcessFailed(EventToken token) override { return target_->failures->failed.remove(token); }
  Result<EventToken> add_PermissionRequested(EventHandler<WebView, PermissionRequestedEventArgs> handler) override {
    return target_->permissions->requested.add(std::move(handler));
  }
  Hr remove_PermissionRequested(EventToken token) override { return target_->permissions->requested.remove(token); }
  // WebView_22.
  Hr AddWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                         WebResourceRequestSourceKinds kinds) override {
    return target_->resources->AddWebResourceRequestedFilter(std::move(uri), context, kinds);
  }
  Hr RemoveWebResourceRequestedFilterWithRequestSourceKinds(std::string uri, WebResourceContext context,
                                                            WebResourceRequestSourceKinds kinds) override {
    return target_->resources->RemoveWebResourceRequestedFilter(std::move(uri), context, kinds);
  }
  Hr AddWebResourceRequestedFilter(std::string uri, WebResourceContext context) override {
    return target_->resources->AddWebResourceRequestedFilter(std::move(uri), context);
  }
  Hr RemoveWebResourceRequestedFilter(std::string uri, WebResourceContext context) override {
    return target_->resources->RemoveWebResourceRequestedFilter(std::move(uri), context);
  }
  Result<EventToken> add_WebResourceRequested(EventHandler<WebView, WebResourceRequestedEventArgs> handler) override {
    return target_->resources->add_WebResourceRequested(std::move(handler));
  }
  Hr remove_WebResourceRequested(EventToken token) override { return target_->resources->remove_WebResourceRequested(token); }
  Hr CapturePreview(CapturePreviewImageFormat format, std::shared_ptr<CaptureStream> stream,
                    CapturePreviewCompleted completed) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (!stream || !completed) return E_POINTER;
    if (format != CapturePreviewImageFormat::PNG && format != CapturePreviewImageFormat::JPEG) return E_INVALIDARG;
    // A hidden view's page draws no frames: there is nothing current to capture.
    if (!target_->visible) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    woken();
    capture_preview(*target_->loop, *target_->connection, target_->session, format, std::move(stream),
                    std::move(completed));
    return S_OK;
  }
  Result<WebView_2*> as_WebView_2() override { return &cookies_; }
  Result<WebView_3*> as_WebView_3() override { return static_cast<WebView_3*>(this); }
  Result<WebView_4*> as_WebView_4() override { return static_cast<WebView_4*>(this); }
  Result<WebView_5*> as_WebView_5() override { return static_cast<WebView_5*>(this); }
  Result<WebView_8*> as_WebView_8() override { return target_->emulations->audio.get(); }
  Result<WebView_11*> as_WebView_11() override { return target_->emulations->context_menus.get(); }
  Result<WebView_13*> as_WebView_13() override { return &profile_; }
  Result<WebView_14*> as_WebView_14() override { return static_cast<WebView_14*>(this); }
  Result<WebView_15*> as_WebView_15() override { return target_->emulations->favicon.get(); }
  Result<WebView_16*> as_WebView_16() override { return static_cast<WebView_16*>(this); }
  Result<WebView_18*> as_WebView_18() override { return static_cast<WebView_18*>(this); }
  Result<WebView_19*> as_WebView_19() override { return static_cast<WebView_19*>(this); }
  Result<WebView_20*> as_WebView_20() override { return static_cast<WebView_20*>(this); }
  Result<WebView_22*> as_WebView_22() override { return static_cast<WebView_22*>(this); }
  Result<WebView_25*> as_WebView_25() override { return static_cast<WebView_25*>(this); }
  Result<WebViewFind*> as_WebViewFind() override { return static_cast<WebViewFind*>(this); }

 private:
  // A suspended view wakes before it serves any other call.
  void woken() override {
    if (!target_->closed) target_->suspension->wake();
  }

  std::shared_ptr<Views::Target> target_;
  // ICoreWebView2_13: the view's profile.
  struct ProfileOfView final : WebView_13 {
    explicit ProfileOfView(std::shared_ptr<Views::Target> of) : target(std::move(of)) {}
    Result<std::shared_ptr<Profile>> get_Profile() override { return kept_with<Profile>(target->owner, target->profile); }
    std::shared_ptr<Views::Target> target;
  } profile_{target_};
  // ICoreWebView2_2: the profile's cookie store and the view's environment.
  struct CookiesOfView final : WebView_2 {
    explicit CookiesOfView(std::shared_ptr<Views::Target> of) : target(std::move(of)) {}
    Result<std::shared_ptr<CookieManager>> get_CookieManager() override {
      if (target->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
      return kept_with<CookieManager>(target->owner, target->profile->cookies());
    }
    Result<std::shared_ptr<Environment>> get_Environment() override {
      auto environment = target->profile->environment();
      if (!environment) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
      return environment;
    }
    std::shared_ptr<Views::Target> target;
  } cookies_{target_};
};

// Ends the view on the layer's side: its parts answer every call as closed and fail what they still owe, its window
// goes back, and the browser is asked to close its page.
void close_view_target(Views::Target& target) {
  target.closed = true;
  target.scripts->close();
  target.navigation->close();
  target.resources->close();
  target.external->close();
  target.emulations->close();
  target.dialogs->close();
  target.certificates->close();
  target.authentication->close();
  target.permissions->close();
  target.save_as->close();
  target.failures->close();
  target.connection->unsubscribe(target.session);
  target.profile->view_removed(target.session);
  target.focus->remove(target.window);
  target.keys->remove(target.window);
  target.drops->forget(target.window);
  if (target.overlay) {
    target.overlay->remove(target.window);
    (void)target.display->trapped([&] { XUnmapWindow(x(target.display), target.window); });
  } else {
    release_view_window(target.display, target.window);
  }
  target.connection->send("", "Target.closeTarget", Json{{"targetId", target.target_id}}.dump(),
                          [](cdp::Reply) {});
}

class ChromiumController final : public Controller, public Controller2, public Controller4, public AcceleratorKeyHost {
 public:
  explicit ChromiumController(std::shared_ptr<Views::Target> target)
      : target_(target), webview_(std::make_shared<ChromiumWebView>(target)) {
    target_->webview = webview_;
    target_->emulations->set_senders(webview_.get(), this);
  }
  ~ChromiumController() override { Close(); }

  Result<std::shared_ptr<WebView>> get_CoreWebView2() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return webview_;
  }
  Result<bool> get_IsVisible() override { return target_->visible; }
  Hr put_IsVisible(bool visible) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // A suspended view runs again before it shows.
    if (visible) target_->suspension->wake();
    if (target_->overlay) {
      target_->overlay->show(target_->window, visible);
    } else {
      set_view_window_shown(target_->display, target_->window, visible);
    }
    target_->visible = visible;
    return S_OK;
  }
  Result<RECT> get_Bounds() override { return target_->bounds; }
  Hr put_Bounds(RECT bounds) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (bounds.right < bounds.left || bounds.bottom < bounds.top) return E_INVALIDARG;
    if (target_->overlay) {
      target_->bounds = bounds;
      target_->overlay->place(target_->window, static_cast<unsigned long>(target_->parent), bounds);
      return S_OK;
    }
    // The browser owns the window and may have closed it: its error is this call's, not the log's.
    ::Display* dpy = x(target_->display);
    (void)target_->display->trapped([&] {
      XMoveResizeWindow(dpy, target_->window, bounds.left, bounds.top, static_cast<unsigned>(std::max(bounds.width(), 1)),
                        static_cast<unsigned>(std::max(bounds.height(), 1)));
    });
    target_->bounds = bounds;
    target_->emulations->zoom->resized(bounds.width(), bounds.height());
    return S_OK;
  }
  Result<HWND> get_ParentWindow() override { return target_->parent; }
  Hr put_ParentWindow(HWND parent) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (target_->overlay) {
      target_->parent = parent;
      target_->overlay->place(target_->window, static_cast<unsigned long>(parent), target_->bounds);
      return S_OK;
    }
    ::Display* dpy = x(target_->display);
    const bool moved = target_->display->trapped([&] {
      XReparentWindow(dpy, target_->window, static_cast<::Window>(parent), target_->bounds.left, target_->bounds.top);
    }) == win32::ERROR_SUCCESS;
    target_->parent = parent;
    if (moved) {
      // The focus grab, the top-level window's focus protocol and its moves, and the host's keys follow the window
      // into its new container, as they would for a view adopted there.
      target_->focus->move(target_->window, static_cast<unsigned long>(parent));
      target_->keys->move(target_->window, static_cast<unsigned long>(parent));
    }
    return NotifyParentWindowPositionChanged();
  }
  Hr NotifyParentWindowPositionChanged() override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (target_->overlay) {
      target_->overlay->follow(target_->window);
    } else {
      tell_view_window_position(target_->display, target_->window);
    }
    return S_OK;
  }
  Hr MoveFocus(MoveFocusReason) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    target_->focus->focus(target_->window);
    // A hidden view cannot hold the input focus; its page is told it has it.
    if (!target_->visible) {
      target_->connection->send(target_->session, "Emulation.setFocusEmulationEnabled", R"({"enabled":true})",
                                [](cdp::Reply) {});
    }
    return S_OK;
  }
  Hr Close() override {
    if (!target_->closed) close_view_target(*target_);
    return S_OK;
  }

  Result<double> get_ZoomFactor() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return target_->emulations->zoom->factor();
  }
  Hr put_ZoomFactor(double factor) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    return target_->emulations->zoom->put(factor);
  }
  Result<EventToken> add_ZoomFactorChanged(EventHandler<Controller, EmptyEventArgs> handler) override {
    return target_->emulations->zoom->add(std::move(handler));
  }
  Hr remove_ZoomFactorChanged(EventToken token) override { return target_->emulations->zoom->remove(token); }
  Result<EventToken> add_AcceleratorKeyPressed(
      EventHandler<Controller, AcceleratorKeyPressedEventArgs> handler) override {
    return target_->emulations->accelerator_keys.add(std::move(handler));
  }
  Hr remove_AcceleratorKeyPressed(EventToken token) override {
    return target_->emulations->accelerator_keys.remove(token);
  }
  Hr set_accelerator_keys(std::vector<KeyChord> keys) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    target_->keys->set_host_keys(std::move(keys));
    return S_OK;
  }
  Result<Controller2*> as_Controller2() override { return static_cast<Controller2*>(this); }
  Result<Color> get_DefaultBackgroundColor() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return target_->background;
  }
  Hr put_DefaultBackgroundColor(Color color) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    target_->connection->send(target_->session, "Emulation.setDefaultBackgroundColorOverride",
                              background_override_params(color), [](cdp::Reply) {});
    if (!target_->overlay) paint_container_background(target_->display, target_->parent, color);
    target_->background = color;
    return S_OK;
  }
  Result<Controller4*> as_Controller4() override { return static_cast<Controller4*>(this); }
  Result<bool> get_AllowExternalDrop() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return target_->allow_drop;
  }
  Hr put_AllowExternalDrop(bool allow) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (allow) {
      target_->drops->allow(target_->window);
    } else {
      target_->drops->refuse(target_->window);
    }
    target_->allow_drop = allow;
    return S_OK;
  }

 private:
  std::shared_ptr<Views::Target> target_;
  std::shared_ptr<ChromiumWebView> webview_;
};

}  // namespace

void Views::on_browser_event(std::string_view method, std::string_view params) {
  if (method == "Target.attachedToTarget") {
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_discarded()) return;
    const std::string session = event.value("sessionId", "");
    const Json info = event.value("targetInfo", Json::object());
    const std::string type = info.value("type", "");
    const std::string target_id = info.value("targetId", "");
    // A session the layer opened itself on a running page is no new target.
    if (!event.value("waitingForDebugger", false)) {
      if (const auto own = explicit_attaches_.find(target_id); own != explicit_attaches_.end()) {
        explicit_attaches_.erase(own);
        return;
      }
    }
    if (type == "page" && !first_page_arrived_) {
      first_page_arrived_ = true;
      const Bootstrap& first = profiles_[first_profile_] =
          Bootstrap{target_id, session, info.value("browserContextId", ""), true};
      connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
      if (downloads_) downloads_->context_started(first.context);
      permissions_of(first_profile_)->context_started(first.context);
      withdraw_bootstrap(session, default_bootstrap_token_);
      open_next();
      return;
    }
    if (type == "page" && opening_ && info.value("openerId", "") == bootstrap_of(opening_->profile).target) {
      // The view's popup belongs to its profile's browser context, or it is not the view asked for.
      const std::string& context = bootstrap_of(opening_->profile).context;
      if (!context.empty() && info.value("browserContextId", "") != context) {
        connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
        auto pending = std::move(opening_);
        pending->target_id = target_id;
        finish(std::move(pending), E_FAIL);
        open_next();
        return;
      }
      attached(session, target_id, info.value("openerId", ""));
      return;
    }
    if (type == "page" && starting_profile_ && info.value("openerId", "").empty()) {
      return profile_page_attached(session, target_id, info.value("browserContextId", ""));
    }
    if (const auto opener = targets_.find(info.value("openerId", "")); type == "page" && opener != targets_.end()) {
      if (auto view = opener->second.lock()) return popup_attached(std::move(view), session, target_id);
    }
    if (type == "shared_worker" || type == "service_worker") {
      return worker_attached(session,
                             type == "shared_worker" ? WebResourceRequestSourceKinds::SHARED_WORKER
                                                     : WebResourceRequestSourceKinds::SERVICE_WORKER,
                             info.value("browserContextId", ""));
    }
    // Any other target (a frame, a worker, a page's own popup) goes on; later layers decide about them.
    connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
    return;
  }
  if (method == "Fetch.requestPaused") {
    const Json event = Json::parse(params, nullptr, false);
    if (!event.is_object()) return;
    const std::string request_id = event.value("requestId", "");
    const auto [answer, answer_params] =
        default_answer(request_id, on_made_up_host(event.value("request", Json::object()).value("url", "")),
                       Json{{"requestId", request_id}});
    connection_.send("", answer, answer_params.dump(), [](cdp::Reply) {});
    return;
  }
  if (downloads_) downloads_->on_browser_event(method, params);
  if (method == "Target.detachedFromTarget" && !workers_.empty()) {
    const Json event = Json::parse(params, nullptr, false);
    if (!event.is_object()) return;
    if (workers_.erase(event.value("sessionId", "")) != 0) connection_.unsubscribe(event.value("sessionId", ""));
    return;
  }
  if (method == "Target.targetDestroyed") {
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_discarded()) return;
    const std::string target_id = event.value("targetId", "");
    if (const auto popup = popups_.find(target_id); popup != popups_.end()) {
      connection_.unsubscribe(popup->second.session);
      popups_.erase(popup);
    }
    popup_addresses_.gone(target_id);
    explicit_attaches_.erase(target_id);
    const auto found = targets_.find(target_id);
    if (found == targets_.end()) return;
    // A page the browser closed itself ends its open navigation and asks its owner to close the view.
    if (auto target = found->second.lock(); target && !target->closed) target->navigation->on_target_destroyed();
    targets_.erase(found);
    return;
  }
  if (method == "Target.targetCrashed") {
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_discarded()) return;
    const std::string crashed = event.value("targetId", "");
    // Every view is opened by a bootstrap page's script, which a page without a renderer never answers: it is
    // loaded again, in a renderer of its own, so the next view is still made.
    for (const auto& [profile, bootstrap] : profiles_) {
      if (!crashed.empty() && crashed == bootstrap.target) return reload_bootstrap(bootstrap.session);
    }
    const auto found = targets_.find(crashed);
    if (found == targets_.end()) return;
    if (auto target = found->second.lock(); target && !target->closed) target->failures->renderer_crashed();
    return;
  }
  if (method == "Target.targetInfoChanged") {
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_discarded()) return;
    const Json info = event.value("targetInfo", Json::object());
    if (const auto popup = popups_.find(info.value("targetId", "")); popup != popups_.end()) {
      popup->second.url = info.value("url", "");
      if (!popup->second.url.empty()) raise_new_window(popup->first);
      return;
    }
    const auto found = targets_.find(info.value("targetId", ""));
    if (found == targets_.end()) return;
    if (auto target = found->second.lock()) {
      target->title = info.value("title", target->title);
      target->navigation->on_title(target->title);
    }
  }
}

Hr Views::create(HWND parent, CreateControllerCompleted completed) {
  return create(parent, ProfileKey{}, std::move(completed));
}

Hr Views::create(HWND parent, ProfileKey profile, CreateControllerCompleted completed) {
  if (display_ == nullptr) return E_NOTIMPL;
  if (profile != first_profile_ && !profile_starter_) return E_NOTIMPL;
  ::Display* dpy = x(display_);
  XWindowAttributes attributes{};
  if (parent == win32::kNoWindow || XGetWindowAttributes(dpy, static_cast<::Window>(parent), &attributes) == 0) {
    return E_INVALIDARG;
  }
  auto pending = std::make_shared<Pending>();
  pending->loop = &loop_;
  pending->parent = parent;
  pending->size = RECT{0, 0, attributes.width, attributes.height};
  pending->completed = std::move(completed);
  // Unguessable, so that no page's window can pass for the view's by taking its title first.
  std::random_device random;
  char salt[17];
  std::snprintf(salt, sizeof salt, "%08x%08x", random(), random());
  pending->token = "nomvel-view-" + std::to_string(::getpid()) + "-" + std::to_string(next_token_++) + "-" + salt;
  pending->profile = std::move(profile);
  waiting_.push_back(std::move(pending));
  open_next();
  return S_OK;
}

void Views::open_next() {
  if (opening_ || waiting_.empty() || !first_page_arrived_ || starting_profile_ || withdrawing_ > 0) return;
  const ProfileKey profile = waiting_.front()->profile;
  if (profiles_[profile].session.empty()) {
    Bootstrap& bootstrap = profiles_[profile];
    if (bootstrap.started) return fail_profile(profile, E_FAIL);  // it was started and never came
    bootstrap.started = true;
    starting_profile_ = profile;
    // Read by the browser as it loads the profile; a failure shows in the settings' read-back.
    (void)seed_profile_preferences(services_->user_data_folder + "/" + profile_directory(profile.name));
    const std::uint64_t start = ++profile_starts_;
    profile_bootstrap_token_ = bootstrap_window_token();
    const std::string page =
        titled_bootstrap_url(bootstrap_url_, profile_bootstrap_token_) + "#nomvel-profile-" + std::to_string(start);
    if (!overlay_) bootstrap_hold_ = new_windows_.hold();
    if (!profile_starter_->open(profile, page)) {
      starting_profile_.reset();
      bootstrap_hold_.reset();
      return fail_profile(profile, E_FAIL);
    }
    std::weak_ptr<Views> weak = weak_from_this();
    loop_.start_timer(kProfilePageWait, [weak, start, profile] {
      auto self = weak.lock();
      if (!self || self->profile_starts_ != start || self->starting_profile_ != profile) return;
      self->starting_profile_.reset();
      self->bootstrap_hold_.reset();
      self->fail_profile(profile, E_FAIL);
    });
    return;
  }
  opening_ = std::move(waiting_.front());
  waiting_.pop_front();
  // A view kept over its container stays the window manager's to focus.
  if (!overlay_) opening_->focus_hold = new_windows_.hold();
  open_popup(0);
}

void Views::open_popup(int attempt) {
  if (!opening_) return;
  // A popup of the bootstrap page stays chromeless; its target arrives paused and attached. Its window is on the
  // screen's top left, framed by the window manager, from the browser's showing it until it is found and withdrawn:
  // it opens at the least size the browser gives a popup, and takes the container's at its adoption.
  const std::string script = "window.open('" + std::string(kBlankWithToken) + opening_->token +
                             "', '_blank', 'popup,noopener,left=0,top=0,width=100,height=100')";
  const Json params{{"expression", script}, {"userGesture", true}};
  std::weak_ptr<Views> weak = weak_from_this();
  connection_.send(bootstrap_of(opening_->profile).session, "Runtime.evaluate", params.dump(), [weak, attempt](cdp::Reply reply) {
    auto self = weak.lock();
    if (!self || reply.ok || !self->opening_) return;
    // The bootstrap page may still be loading its first document: try again shortly.
    if (attempt < kOpenAttempts && !self->connection_.ended()) {
      self->loop_.start_timer(100ms, [weak, attempt] {
        if (auto again = weak.lock()) again->open_popup(attempt + 1);
      });
      return;
    }
    auto pending = std::move(self->opening_);
    self->finish(std::move(pending), E_FAIL);
  });
}

void Views::attached(const std::string& session, const std::string& target_id, const std::string&) {
  note_step(ViewCreationStep::target_attached);
  auto pending = std::move(opening_);
  pending->session = session;
  pending->target_id = target_id;
  std::weak_ptr<Views> weak = weak_from_this();
  // The caller's own session, so its domain switches never touch the layer's.
  explicit_attaches_.insert(target_id);
  connection_.send("", "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}.dump(),
                   [weak, pending](cdp::Reply reply) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (!reply.ok) return self->finish(pending, E_FAIL);
                     const Json answer = Json::parse(reply.result, nullptr, false);
                     pending->caller_session = answer.is_discarded() ? "" : answer.value("sessionId", "");
                   });
  connection_.send(session, "Page.enable", "", [](cdp::Reply) {});
  pending->scripts = ViewScripts::attach(loop_, connection_, target_id, session);
  (void)pending->scripts->add_script(ViewEmulations::world_scripts(pending->scripts->binding_name()) + "\n" +
                                         Navigation::title_world_script(pending->scripts->binding_name()) + "\n" +
                                         std::string(ExternalSchemes::world_script()) + "\n" +
                                         std::string(link_aside_world_script()),
                                     [](Hr, std::string) {});
  (void)pending->scripts->AddScriptToExecuteOnDocumentCreated(ViewAudio::page_script(pending->scripts->binding_name()),
                                                               [](Hr, std::string) {});
  connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
  // The window is told apart from every other window of the process by a title no other has: its address at first,
  // then the page's title once the browser shows it. The address goes back to the plain blank page within its
  // document, so that the view's history starts as any fresh page's does (its first page replaces that entry).
  const std::string expression =
      "history.replaceState(null, '', 'about:blank'); document.title = " + Json(pending->token).dump();
  connection_.send(session, "Runtime.evaluate", Json{{"expression", expression}}.dump(),
                   [weak, pending](cdp::Reply reply) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (!reply.ok) return self->finish(pending, E_FAIL);
                     self->find_window(pending, 0);
                   });
  open_next();
}

void Views::find_window(std::shared_ptr<Pending> pending, int attempt) {
  ::Display* dpy = x(display_);
  const ::Window window = find_browser_window(display_, pending->token, static_cast<unsigned long>(browser_pid_));
  if (window != 0) {
    // Out of the window manager's hands first, then into the container.
    pending->window = window;
    note_step(ViewCreationStep::window_found);
    (void)display_->trapped([&] { XUnmapWindow(dpy, window); });
    return adopt(std::move(pending), window, 0);
  }
  if (attempt >= kWindowSearchAttempts) return finish(std::move(pending), E_FAIL);
  std::weak_ptr<Views> weak = weak_from_this();
  loop_.start_timer(25ms, [weak, pending, attempt] {
    if (auto self = weak.lock()) self->find_window(pending, attempt + 1);
  });
}

void Views::adopt(std::shared_ptr<Pending> pending, unsigned long window, int attempt) {
  ::Display* dpy = x(display_);
  if (!withdrawn(display_, window) && attempt < kWithdrawAttempts) {
    std::weak_ptr<Views> weak = weak_from_this();
    loop_.start_timer(10ms, [weak, pending, window, attempt] {
      if (auto self = weak.lock()) self->adopt(pending, window, attempt + 1);
    });
    return;
  }
  if (overlay_) {
    overlay_->add(window, static_cast<unsigned long>(pending->parent), pending->size);
    note_step(ViewCreationStep::adopted);
    return finish(std::move(pending), S_OK);
  }
  // With the window in our save set, a host that dies hands it back to the root instead of destroying it; the
  // browser, reading the end of its pipe, then closes it.
  (void)display_->trapped([&] {
    XAddToSaveSet(dpy, window);
    XReparentWindow(dpy, window, static_cast<::Window>(pending->parent), 0, 0);
    XMoveResizeWindow(dpy, window, 0, 0, static_cast<unsigned>(std::max(pending->size.width(), 1)),
                      static_cast<unsigned>(std::max(pending->size.height(), 1)));
    XMapWindow(dpy, window);
  });
  tell_view_window_position(display_, window);
  focus_->add(window, static_cast<unsigned long>(pending->parent));
  if (pending->focus_hold) pending->focus_hold->give_focus_back();
  note_step(ViewCreationStep::adopted);
  finish(std::move(pending), S_OK);
}

ContextMenuServices Views::context_menu_services(const std::shared_ptr<Target>& target) const {
  std::weak_ptr<Target> weak = target;
  ContextMenuServices services;
  services.presenter = menu_presenter_;
  services.window = [weak] {
    auto live = weak.lock();
    return live ? live->parent : win32::kNoWindow;
  };
  // The page's CSS pixels are the view's times its zoom, and the view sits at its bounds in the container.
  services.place = [weak](POINT at) {
    auto live = weak.lock();
    if (!live) return at;
    const double zoom = live->emulations->zoom->factor();
    return POINT{live->bounds.left + static_cast<std::int32_t>(std::lround(at.x * zoom)),
                 live->bounds.top + static_cast<std::int32_t>(std::lround(at.y * zoom))};
  };
  services.save_dialog = save_dialog_;
  services.save_folder = save_folder_;
  services.saves_refused = saves_refused_;
  services.devtools_enabled = [weak] {
    auto live = weak.lock();
    auto settings = live ? live->scripts->get_Settings() : Result<std::shared_ptr<Settings>>(nullptr);
    return settings && *settings && (*settings)->get_AreDevToolsEnabled().value_or(true);
  };
  return services;
}

void Views::finish(std::shared_ptr<Pending> pending, Hr hr) {
  pending->focus_hold.reset();
  if (!pending->completed) return;
  // Emptied for certain: a creation still holding its completion when it goes answers it (Pending's destructor).
  auto completed = std::exchange(pending->completed, nullptr);
  if (hr.failed()) {
    if (pending->scripts) pending->scripts->close();
    if (!pending->target_id.empty()) {
      connection_.send("", "Target.closeTarget", Json{{"targetId", pending->target_id}}.dump(), [](cdp::Reply) {});
    }
    completed(hr, nullptr);
    return;
  }
  auto target = std::make_shared<Target>();
  target->loop = &loop_;
  target->connection = &connection_;
  target->display = display_;
  target->focus = focus_;
  target->drops = drops_;
  target->keys = keys_;
  target->overlay = overlay_;
  target->browser_pid = browser_pid_;
  target->target_id = pending->target_id;
  target->session = pending->session;
  target->caller_session = pending->caller_session;
  target->window = pending->window;
  target->parent = pending->parent;
  target->bounds = pending->size;
  target->owner = owner_.lock();
  target->profile = profile_object(pending->profile);
  target->profile_key = pending->profile;
  target->scripts = pending->scripts;
  target->scripts->caller_attached(target->caller_session);
  // A page target's main frame has the target's id.
  target->navigation = std::make_shared<Navigation>(loop_, connection_, target->session, target->target_id);
  target->navigation->start();
  target->resources = std::make_shared<Resources>(connection_, target->session);
  target->navigation->set_document_continuation(
      [weak = std::weak_ptr<Resources>(target->resources)](const Json& event, Json params) {
        if (auto resources = weak.lock()) resources->document_allowed(event, std::move(params));
      });
  target->navigation->set_frame_requests(frame_requests_of(target->resources));
  target->resources->set_worker_filters_changed([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->reissue_worker_patterns();
  });
  target->external = std::make_shared<ExternalSchemes>(
      connection_, target->session, [weak = std::weak_ptr<ViewScripts>(target->scripts)](std::string_view frame) {
        auto scripts = weak.lock();
        return scripts ? scripts->layer_world_of(frame) : std::nullopt;
      });
  target->scripts->set_navigation(target->navigation);
  target->emulations = std::make_shared<ViewEmulations>(
      loop_, connection_, target->session, target->target_id, *target->scripts, display_, target->window,
      target->bounds, [weak = std::weak_ptr<Target>(target)] {
        auto live = weak.lock();
        return live ? live->bounds : RECT{};
      });
  if (auto settings = std::dynamic_pointer_cast<ScriptSettings>(target->scripts->get_Settings().value_or(nullptr))) {
    settings->set_input(target->emulations->input);
  }
  target->emulations->messages.on("title", [weak = std::weak_ptr<Navigation>(target->navigation)](const Json& message) {
    const auto title = message.find("title");
    auto navigation = weak.lock();
    if (!navigation || title == message.end() || !title->is_string()) return;
    navigation->on_document_title(title->get<std::string>());
  });
  if (!overlay_) {
    target->emulations->input->keys_grabbed = true;
    focus_->set_zoom_wheel([weak = weak_from_this()](unsigned long window, int direction) {
      auto self = weak.lock();
      if (!self) return;
      for (const auto& [id, entry] : self->targets_) {
        auto live = entry.lock();
        if (live && !live->closed && live->window == window) return live->emulations->wheel(direction);
      }
    });
    focus_->set_drag_press([weak = weak_from_this()](unsigned long window, int x, int y) {
      auto self = weak.lock();
      if (!self) return false;
      for (const auto& [id, entry] : self->targets_) {
        auto live = entry.lock();
        if (live && !live->closed && live->window == window) return live->emulations->drag_regions->drags_at(x, y);
      }
      return false;
    });
    keys_->add(
        target->window, static_cast<unsigned long>(target->parent),
        [weak = std::weak_ptr<Target>(target), views = weak_from_this()](KeyChord chord, PhysicalKeyStatus status) {
          auto live = weak.lock();
          if (!live || live->closed) return KeyOutcome::replayed;
          const KeyOutcome outcome = live->emulations->key(chord, status);
          if (outcome != KeyOutcome::page_only) return outcome;
          // Typed into the page through the protocol, whose input the browser's own keys leave alone.
          if (auto self = views.lock()) {
            Json event = page_key_event(chord);
            event["type"] = "rawKeyDown";
            self->connection_.send(live->session, "Input.dispatchKeyEvent", event.dump(), [](cdp::Reply) {});
            event["type"] = "keyUp";
            self->connection_.send(live->session, "Input.dispatchKeyEvent", event.dump(), [](cdp::Reply) {});
          }
          return KeyOutcome::swallowed;
        },
        [weak = std::weak_ptr<Target>(target), views = weak_from_this()](const Json& key_up) {
          auto live = weak.lock();
          auto self = views.lock();
          if (!live || live->closed || !self) return;
          self->connection_.send(live->session, "Input.dispatchKeyEvent", key_up.dump(), [](cdp::Reply) {});
        });
  }
  target->dialogs = std::make_shared<ScriptDialogs>(connection_, target->session);
  target->scripts->set_dialogs(target->dialogs);
  target->certificates = std::make_shared<Certificates>(connection_, target->session, target->target_id);
  target->certificates->set_error_page_shown([weak = std::weak_ptr<Navigation>(target->navigation)] {
    auto navigation = weak.lock();
    return !navigation || navigation->builtin_error_page();
  });
  target->certificates->start();
  target->navigation->set_abort_cause([weak = std::weak_ptr<Certificates>(target->certificates)](std::string_view url) {
    auto certificates = weak.lock();
    return certificates ? certificates->take_cancelled(url) : std::nullopt;
  });
  target->authentication = std::make_shared<Authentication>(connection_, target->session);
  target->permissions =
      std::make_shared<ViewPermissions>(connection_, target->session, permissions_of(pending->profile));
  target->permissions->start();
  target->profile->set_permissions(permissions_of(pending->profile));
  target->save_as = std::make_shared<ViewSaveAs>(
      connection_, target->session, save_dialog_, save_folder_,
      [weak = std::weak_ptr<Navigation>(target->navigation)] {
        auto navigation = weak.lock();
        return navigation ? navigation->get_DocumentTitle().value_or("") : std::string();
      });
  // A file input's chooser is the program's, which runs in the person's home.
  if (open_dialog_) {
    connection_.send(target->session, "Page.setInterceptFileChooserDialog", R"({"enabled":true})", [](cdp::Reply) {});
  }
  // The page's save key is the layer's Save As, never the browser's own dialog; a save already showing keeps it.
  target->emulations->save_page = [loop = &loop_, weak = std::weak_ptr<ViewSaveAs>(target->save_as)] {
    auto save_as = weak.lock();
    if (!save_as || !save_as->reserve()) return;
    (void)loop->post([save_as] { save_as->show({}); });
  };
  target->emulations->exit_full_screen = [weak = std::weak_ptr<Target>(target), views = weak_from_this()] {
    auto live = weak.lock();
    auto self = views.lock();
    if (!live || live->closed || !self) return;
    self->connection_.send(
        live->session, "Runtime.evaluate",
        R"({"expression":"document.fullscreenElement && document.exitFullscreen().catch(() => {}), 0"})",
        [](cdp::Reply) {});
  };
  target->emulations->context_menus->set_services(context_menu_services(target), target->target_id);
  std::weak_ptr<Target> probed = target;
  target->failures = std::make_shared<ViewProcessFailures>(
      loop_, liveness_tick_,
      [probed](std::move_only_function<void()> answered) {
        auto t = probed.lock();
        if (!t) return;
        t->connection->send(t->session, "Runtime.evaluate", R"({"expression":"0"})",
                            [answered = std::move(answered)](cdp::Reply) mutable { answered(); });
      },
      // A shown view whose window is off the screen (the panel's hidden window, a minimized one) is not watched:
      // probing it every second woke its browser and renderer for nobody to see.
      [probed] {
        auto t = probed.lock();
        return t && t->visible && t->display != nullptr && view_window_viewable(t->display, t->window);
      },
      [probed] {
        if (auto t = probed.lock()) t->navigation->on_process_gone();
      });
  target->failures->set_renderer_ended([probed] {
    if (auto t = probed.lock()) t->scripts->renderer_gone();
  });
  // The page session's word of its renderer's crash.
  connection_.send(target->session, "Inspector.enable", "", [](cdp::Reply) {});
  target->failures->start();
  // A view on the screen or one playing sound keeps running.
  target->suspension = std::make_shared<ViewSuspension>(loop_, connection_, target->session, [probed] {
    auto t = probed.lock();
    return t && (t->visible || t->emulations->audio->get_IsDocumentPlayingAudio().value_or(false));
  });
  target->frame_id = ++frame_ids_;
  if (auto settings = target->scripts->get_Settings()) {
    static_cast<ScriptSettings&>(**settings).set_preferences(target->profile->preferences());
  }
  target->profile->view_added(target->session);
  targets_[target->target_id] = target;
  std::weak_ptr<Target> weak_target = target;
  // What a page makes as fast as it likes and nothing here reads (its console, its uncaught errors, the bytes of its
  // responses) is dropped as the pipe is read, before it costs the loop anything.
  connection_.filter_events(target->session,
                            cdp::EventFilter{cdp::EventFilter::Kind::all_but,
                                             {"Runtime.consoleAPICalled", "Runtime.exceptionThrown",
                                              "Runtime.exceptionRevoked", "Network.dataReceived"}});
  connection_.subscribe(target->session, [weak_target, weak_views = weak_from_this()](std::string_view method,
                                                                                    std::string_view params) {
    auto t = weak_target.lock();
    if (!t) return;
    // The page asked for a new window: its address, before the browser shows a window for it.
    if (method == "Page.windowOpen") {
      const Json event = Json::parse(params, nullptr, false);
      if (auto views = weak_views.lock(); views && event.is_object())
        views->window_asked(t->target_id, {event.value("url", ""), event.value("userGesture", false)});
    }
    if (method == "Page.fileChooserOpened") {
      if (auto views = weak_views.lock()) views->file_chooser_opened(t, params);
    }
    if (method == "Page.frameStartedNavigating" || method == "Page.frameNavigated") {
      if (auto views = weak_views.lock();
          views && views->downloads_ && main_frame_navigates(method, params, t->target_id))
        views->downloads_->give_waiting(views->bootstrap_of(t->profile_key).context);
    }
    t->scripts->on_event(method, params);
    t->navigation->on_event(method, params);
    t->resources->on_event(method, params);
    t->external->on_event(method, params);
    t->emulations->on_event(method, params);
    t->dialogs->on_event(method, params);
    t->certificates->on_event(method, params);
    t->authentication->on_event(method, params);
    t->permissions->on_event(method, params);
    t->failures->on_event(method);
    t->profile->on_view_event(method, params);
    if (changes_traced_frames(method)) {
      t->kept_trace.reset();
      ++t->frame_changes;
    }
  });
  completed(S_OK, std::make_shared<ChromiumController>(std::move(target)));
}

void Views::popup_attached(std::shared_ptr<Target> opener, const std::string& session, const std::string& target_id) {
  popups_[target_id] = Popup{opener, session, {}, false, false, {}};
  // Its requests wait for the decision, or a window the host refuses would still have reached its site (on a loaded
  // machine the decision comes well after the popup's first request). Sent before it runs, so that its first request
  // is already paused.
  std::weak_ptr<Views> weak = weak_from_this();
  connection_.subscribe(session, [weak, target_id, session](std::string_view method, std::string_view params) {
    auto self = weak.lock();
    if (self && method == "Fetch.requestPaused") self->popup_request_paused(target_id, session, params);
  });
  connection_.send(session, "Fetch.enable", R"({"patterns":[{"urlPattern":"*"}]})", [](cdp::Reply) {});
  // Resumed at once: its address arrives once it runs, and a popup closed while paused hangs its opener.
  connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
  if (auto asked = popup_addresses_.attached(opener->target_id, target_id, std::chrono::steady_clock::now())) {
    auto& popup = popups_[target_id];
    popup.user_gesture = asked->user_gesture;
    if (!asked->url.empty()) {
      popup.url = std::move(asked->url);
      return raise_new_window(target_id);
    }
  }
  // A popup that never names an address (window.open without one) is asked about as "about:blank".
  loop_.start_timer(kPopupAddressWait, [weak, target_id] {
    if (auto self = weak.lock()) self->raise_new_window(target_id);
  });
}

void Views::raise_new_window(const std::string& target_id) {
  const auto found = popups_.find(target_id);
  if (found == popups_.end() || found->second.raised) return;
  found->second.raised = true;
  popup_addresses_.settled(target_id);
  auto opener = found->second.opener.lock();
  auto webview = opener ? opener->webview.lock() : nullptr;
  if (!opener || opener->closed || !webview || opener->new_window_handlers.empty()) {
    // Nobody asked: the popup stays the browser's own window.
    const Popup popup = std::move(found->second);
    popups_.erase(found);
    return release_popup(popup.session, popup.held);
  }
  const std::string uri = found->second.url.empty() ? "about:blank" : found->second.url;
  std::weak_ptr<Views> weak = weak_from_this();
  const bool gesture = found->second.user_gesture;
  auto args = std::make_shared<NewWindowArgs>(uri, gesture, [weak, target_id](const NewWindowArgs& decided) {
    auto self = weak.lock();
    if (!self) return;
    std::optional<Popup> popup;
    if (const auto found = self->popups_.find(target_id); found != self->popups_.end()) {
      popup = std::move(found->second);
      self->popups_.erase(found);
    }
    if (!decided.new_window() && !decided.handled()) {
      if (popup) self->release_popup(popup->session, popup->held);
      return;
    }
    // Its held requests end with it.
    if (popup) self->connection_.unsubscribe(popup->session);
    if (decided.new_window()) decided.new_window()->Navigate(decided.uri());
    self->connection_.send("", "Target.closeTarget", Json{{"targetId", target_id}}.dump(), [](cdp::Reply) {});
  });
  auto handlers = opener->new_window_handlers;  // a handler may remove itself
  for (auto& [token, handler] : handlers) handler(*webview, *args);
  args->handlers_done();
}

void Views::popup_request_paused(const std::string& target_id, const std::string& session, std::string_view params) {
  const Json event = Json::parse(params, nullptr, false);
  if (!event.is_object()) return;
  const std::string request_id = event.value("requestId", "");
  const auto found = popups_.find(target_id);
  if (found == popups_.end()) {
    // Paused as the popup was released: it is the browser's own window now.
    connection_.send(session, "Fetch.continueRequest", Json{{"requestId", request_id}}.dump(), [](cdp::Reply) {});
    return;
  }
  Popup& popup = found->second;
  if (popup.held.size() >= kPopupHeldRequests) {
    // A page that fires requests from an undecided window gets no more held than this.
    connection_.send(session, "Fetch.failRequest",
                     Json{{"requestId", request_id}, {"errorReason", "BlockedByClient"}}.dump(), [](cdp::Reply) {});
    return;
  }
  popup.held.push_back(request_id);
  // Its page's own request names its address when neither its opener nor the browser has yet.
  const Json request = event.value("request", Json::object());
  if (!popup.raised && popup.url.empty() && event.value("resourceType", "") == "Document" && request.is_object()) {
    popup.url = request.value("url", "");
    if (!popup.url.empty()) raise_new_window(target_id);
  }
}

void Views::release_popup(const std::string& session, const std::vector<std::string>& held) {
  for (const std::string& request_id : held) {
    connection_.send(session, "Fetch.continueRequest", Json{{"requestId", request_id}}.dump(), [](cdp::Reply) {});
  }
  connection_.send(session, "Fetch.disable", "", [](cdp::Reply) {});
  connection_.unsubscribe(session);
}

void Views::file_chooser_opened(const std::shared_ptr<Target>& target, std::string_view params) {
  const Json event = Json::parse(params, nullptr, false);
  if (!open_dialog_ || !event.is_object() || !event.contains("backendNodeId")) return;
  const Json node = event["backendNodeId"];
  if (!node.is_number_integer()) return;
  const std::string mode = event.value("mode", "");
  const auto kind = mode == "selectMultiple" ? OpenDialog::Kind::Files : OpenDialog::Kind::File;
  open_dialog_->ask_open_paths(kind, [weak_views = weak_from_this(), weak = std::weak_ptr<Target>(target),
                                      node](std::vector<std::string> paths) {
    auto self = weak_views.lock();
    auto live = weak.lock();
    // Cancelled, the input keeps what it held; a view closed meanwhile takes nothing.
    if (!self || !live || live->closed || paths.empty()) return;
    self->connection_.send(live->session, "DOM.setFileInputFiles",
                           Json{{"files", std::move(paths)}, {"backendNodeId", node}}.dump(), [](cdp::Reply) {});
  });
}

void Views::window_asked(const std::string& opener, PopupAddresses::Request request) {
  const auto popup = popup_addresses_.asked(opener, request, std::chrono::steady_clock::now());
  if (!popup) return;
  const auto found = popups_.find(*popup);
  if (found == popups_.end() || found->second.raised) return;
  found->second.user_gesture = request.user_gesture;
  // A window opened blank waits for the address it goes on to.
  if (request.url.empty()) return;
  found->second.url = std::move(request.url);
  raise_new_window(*popup);
}

void Views::profile_page_attached(const std::string& session, const std::string& target_id,
                                  const std::string& context) {
  const ProfileKey profile = *starting_profile_;
  starting_profile_.reset();
  profiles_[profile] = Bootstrap{target_id, session, context, true};
  connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
  // A profile is its own browser context: a page that landed in another's cannot be its bootstrap.
  const bool own_context = !context.empty() && std::ranges::none_of(profiles_, [&](const auto& entry) {
    return entry.first != profile && entry.second.context == context;
  });
  if (!own_context) {
    bootstrap_hold_.reset();
    connection_.send("", "Target.closeTarget", Json{{"targetId", target_id}}.dump(), [](cdp::Reply) {});
    return fail_profile(profile, E_FAIL);
  }
  if (downloads_) downloads_->context_started(context);
  permissions_of(profile)->context_started(context);
  withdraw_bootstrap(session, profile_bootstrap_token_);
  open_next();
}

void Views::set_downloads(std::shared_ptr<Downloads> downloads) {
  downloads_ = std::move(downloads);
  std::weak_ptr<Views> weak = weak_from_this();
  // A download belongs to the view whose page's main frame (the page target's own id) began it.
  downloads_->set_view_finder([weak](const std::string& frame_id) -> std::optional<DownloadView> {
    auto self = weak.lock();
    if (!self) return std::nullopt;
    const auto found = self->targets_.find(frame_id);
    auto target = found != self->targets_.end() ? found->second.lock() : nullptr;
    auto webview = target && !target->closed ? target->webview.lock() : nullptr;
    if (!webview) return std::nullopt;
    const std::string context =
        target->profile_key.is_default() ? std::string() : self->bootstrap_of(target->profile_key).context;
    return DownloadView{webview.get(), &target->download_starting, context, target,
                        [navigation = std::weak_ptr<Navigation>(target->navigation)](std::string_view url) {
                          if (auto live = navigation.lock()) live->became_download(url);
                        }};
  });
}

std::shared_ptr<ProfilePermissions> Views::permissions_of(const ProfileKey& profile) {
  auto& kept = permissions_[profile];
  if (!kept) {
    // A private profile's settings end with the browser; the others' are kept in a file of the profile's own.
    const std::string file = profile.in_private || permissions_folder_.empty()
                                 ? std::string()
                                 : permissions_folder_ + "/" + profile_directory(profile.name) + ".json";
    kept = std::make_shared<ProfilePermissions>(loop_, connection_, file);
  }
  return kept;
}

void Views::fail_profile(const ProfileKey& profile, Hr hr) {
  std::deque<std::shared_ptr<Pending>> failed;
  std::erase_if(waiting_, [&](const std::shared_ptr<Pending>& pending) {
    if (pending->profile != profile) return false;
    failed.push_back(pending);
    return true;
  });
  // A later creation in the profile tries again.
  profiles_.erase(profile);
  for (auto& pending : failed) finish(std::move(pending), hr);
  open_next();
}

void Views::browser_exited() {
  bootstrap_hold_.reset();
  auto waiting = std::move(waiting_);
  waiting_.clear();
  if (opening_) waiting.push_back(std::move(opening_));
  for (auto& pending : waiting) finish(std::move(pending), E_FAIL);
  // Each view is told first and then closed, as on a closed view: a later call answers as closed and nothing the
  // dead browser owes is waited for. A handler may close its own view, or another.
  for (const auto& target : targets_in_view_order()) {
    if (target->closed) continue;
    target->failures->browser_exited();
    if (!target->closed) close_view_target(*target);
  }
}

void Views::process_failed_everywhere(ProcessFailedKind kind) {
  auto targets = targets_;
  for (auto& [id, weak] : targets) {
    if (auto target = weak.lock(); target && !target->closed) target->failures->raise(kind);
  }
}

// The views in the order they were made (their main frames' numbers), not in the order of the browser's target ids.
std::vector<std::shared_ptr<Views::Target>> Views::targets_in_view_order() const {
  std::vector<std::shared_ptr<Target>> ordered;
  for (const auto& [id, weak] : targets_) {
    if (auto target = weak.lock()) ordered.push_back(std::move(target));
  }
  std::ranges::sort(ordered, {}, &Target::frame_id);
  return ordered;
}

bool Views::run_focused_editing_command(std::string_view command) {
  const std::string_view editing = editing_command(command);
  if (editing.empty() || display_ == nullptr) return false;
  ::Display* dpy = x(display_);
  ::Window focus = 0;
  int revert = 0;
  // The focus may rest on a window inside the view's own; any window on the way may go while it is walked.
  std::set<unsigned long> holding;
  (void)display_->trapped([&] {
    XGetInputFocus(dpy, &focus, &revert);
    for (::Window at = focus; at != 0 && at != PointerRoot;) {
      holding.insert(at);
      ::Window root = 0, parent = 0;
      ::Window* children = nullptr;
      unsigned count = 0;
      if (XQueryTree(dpy, at, &root, &parent, &children, &count) == 0) break;
      if (children != nullptr) XFree(children);
      if (at == root) break;
      at = parent;
    }
  });
  for (const auto& [id, weak] : targets_) {
    const auto target = weak.lock();
    if (!target || target->closed || target->window == 0 || !holding.contains(target->window)) continue;
    send_editing_command(connection_, target->session, editing);
    return true;
  }
  return false;
}

std::shared_ptr<ChromiumProfile> Views::profile_object(const ProfileKey& profile) {
  auto& slot = profile_objects_[profile];
  if (!slot) {
    const Bootstrap& bootstrap = bootstrap_of(profile);
    slot = std::make_shared<ChromiumProfile>(connection_, profile, ProfilePage{bootstrap.session, bootstrap.context},
                                             services_);
    if (profile.is_default()) {
      slot->set_extensions(extensions_);
    } else {
      slot->set_extensions(std::make_shared<NamedProfileExtensions>(loop_));
    }
  }
  return slot;
}

// ---------------------------------------------------------------------------------------------------------------
// The processes with their frames: each open view's page whose kept frames no longer hold traced in turn, then the
// frames given to the processes listed from /proc. A call made while a query runs is answered by that query.

Hr Views::process_extended_infos(GetProcessExtendedInfosCompleted completed) {
  extended_info_waiters_.push_back(std::move(completed));
  if (extended_info_waiters_.size() > 1) return S_OK;
  std::set<std::int32_t> renderers;
  for (const ProcessInfo& process : list_browser_processes(browser_pid_)) {
    if (process.kind == ProcessKind::RENDERER) renderers.insert(process.process_id);
  }
  auto pages = std::make_shared<std::vector<std::weak_ptr<Target>>>();
  auto traced = std::make_shared<std::vector<std::pair<std::weak_ptr<Target>, std::vector<TracedFrame>>>>();
  for (const auto& [id, weak] : targets_) {
    const auto target = weak.lock();
    if (!target || target->closed) continue;
    if (target->kept_trace && target->kept_trace->second == traced_frame_changes(*target) &&
        kept_trace_holds(target->kept_trace->first, renderers)) {
      traced->emplace_back(weak, target->kept_trace->first);
    } else {
      pages->push_back(weak);
    }
  }
  trace_next_page(std::move(pages), std::move(traced));
  return S_OK;
}

void Views::trace_next_page(std::shared_ptr<std::vector<std::weak_ptr<Target>>> pages,
                            std::shared_ptr<std::vector<std::pair<std::weak_ptr<Target>, std::vector<TracedFrame>>>> traced) {
  std::shared_ptr<Target> target;
  while (!pages->empty() && !target) {
    target = pages->back().lock();
    pages->pop_back();
    if (target && target->closed) target.reset();
  }
  if (!target) return answer_extended_infos(*traced);
  std::weak_ptr<Views> weak = weak_from_this();
  explicit_attaches_.insert(target->target_id);
  trace_page_frames(loop_, connection_, target->target_id,
                    [weak, pages, traced, page = std::weak_ptr<Target>(target),
                     changes = traced_frame_changes(*target)](std::vector<TracedFrame> frames) {
                      auto self = weak.lock();
                      if (!self) return;
                      if (const auto kept = page.lock();
                          kept && !frames.empty() && traced_frame_changes(*kept) == changes) {
                        kept->kept_trace.emplace(frames, changes);
                      }
                      if (!frames.empty()) traced->emplace_back(page, std::move(frames));
                      self->trace_next_page(pages, traced);
                    });
}

void Views::answer_extended_infos(
    const std::vector<std::pair<std::weak_ptr<Target>, std::vector<TracedFrame>>>& traced) {
  std::vector<ProcessExtendedInfo> infos;
  for (const ProcessInfo& process : list_browser_processes(browser_pid_)) infos.push_back(ProcessExtendedInfo{process, {}});
  for (const auto& [weak, frames] : traced) {
    const auto target = weak.lock();
    if (!target || target->closed) continue;
    std::map<std::string, std::uint32_t> numbers;
    for (const TracedFrame& frame : frames) {
      std::uint32_t number = target->frame_id;
      if (frame.frame != target->target_id) {
        const auto known = target->frame_numbers.find(frame.frame);
        number = known != target->frame_numbers.end() ? known->second : ++frame_ids_;
        numbers[frame.frame] = number;
      }
      const auto process = std::ranges::find_if(infos, [&](const ProcessExtendedInfo& info) {
        return info.process_info.process_id == frame.process_id && info.process_info.kind == ProcessKind::RENDERER;
      });
      if (process != infos.end()) process->associated_frame_infos.push_back(FrameInfo{frame.name, frame.url, number});
    }
    target->frame_numbers = std::move(numbers);
  }
  for (auto& waiter : std::exchange(extended_info_waiters_, {})) {
    loop_.post([waiter = std::move(waiter), infos]() mutable { waiter(S_OK, std::move(infos)); });
  }
}

// ---------------------------------------------------------------------------------------------------------------
// Shared and service workers: targets of the browser session, not of any one page, so their requests pause on their
// own sessions with the patterns of every view of their profile whose filters name their kind, and go to the first
// such view whose filter covers them.

void Views::worker_attached(const std::string& session, WebResourceRequestSourceKinds kind, std::string context) {
  workers_[session] = Worker{kind, std::move(context)};
  std::weak_ptr<Views> weak = weak_from_this();
  connection_.subscribe(session, [weak, session](std::string_view method, std::string_view params) {
    auto self = weak.lock();
    if (self && method == "Fetch.requestPaused") self->worker_paused(session, params);
  });
  // Sent before the worker runs, so that its first request is already paused.
  send_worker_patterns(session, workers_[session]);
  connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
}

namespace {

Json made_up_host_patterns() {
  return Json::array({fetch_pattern_of("http://*.localhost*", WebResourceContext::ALL),
                      fetch_pattern_of("https://*.localhost*", WebResourceContext::ALL)});
}

}  // namespace

// The browser's own interception sits nearest the network: a view or worker that paused a request answers it first,
// and a made-up host's request reaches this one only when nobody did (in some runs a shared worker's interception,
// though acknowledged before it ran, pauses none of its requests).
void Views::hold_made_up_hosts() {
  connection_.send("", "Fetch.enable", Json{{"patterns", made_up_host_patterns()}}.dump(), [](cdp::Reply) {});
}

void Views::send_worker_patterns(const std::string& session, const Worker& worker) {
  // Made-up hosts pause always, whether a filter names them or not: the browser would send them to loopback. This
  // also keeps the interception on from before the worker ran, which a worker's requests need to pause at all.
  Json patterns = made_up_host_patterns();
  for (const auto& [id, weak] : targets_) {
    const auto target = weak.lock();
    if (!target || target->closed || bootstrap_of(target->profile_key).context != worker.context) continue;
    for (Json& pattern : target->resources->worker_patterns(worker.kind)) {
      if (std::find(patterns.begin(), patterns.end(), pattern) == patterns.end()) patterns.push_back(std::move(pattern));
    }
  }
  connection_.send(session, "Fetch.enable", Json{{"patterns", std::move(patterns)}}.dump(), [](cdp::Reply) {});
}

void Views::reissue_worker_patterns() {
  for (const auto& [session, worker] : workers_) send_worker_patterns(session, worker);
}

void Views::worker_paused(const std::string& session, std::string_view params) {
  const auto worker = workers_.find(session);
  if (worker == workers_.end()) return;
  const Json event = Json::parse(params, nullptr, false);
  if (!event.is_object()) return;
  for (const auto& [id, weak] : targets_) {
    const auto target = weak.lock();
    if (!target || target->closed || bootstrap_of(target->profile_key).context != worker->second.context) continue;
    if (target->resources->worker_paused(session, worker->second.kind, event)) return;
  }
  const std::string request_id = event.value("requestId", "");
  const auto [answer, answer_params] =
      default_answer(request_id, on_made_up_host(event.value("request", Json::object()).value("url", "")),
                     Json{{"requestId", request_id}});
  connection_.send(session, answer, answer_params.dump(), [](cdp::Reply) {});
}

}  // namespace nomvel::platform::webview2::chromium
