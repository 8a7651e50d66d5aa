#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>

#include "navigation.hpp"
#include "nomvel/json/reader.hpp"
#include "scripting.hpp"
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

std::optional<unsigned long> window_pid(::Display* dpy, ::Window window, Atom pid_atom) {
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
    const std::string name = window_name(dpy, children[i]);
    // The browser shows the page's title, followed by its own name.
    if ((name == token || name.starts_with(token + " - ")) && window_pid(dpy, children[i], pid_atom) == pid) {
      found = children[i];
    } else if (depth > 0) {
      found = find_titled(dpy, children[i], token, pid, pid_atom, depth - 1);
    }
  }
  if (children != nullptr) XFree(children);
  return found;
}

// Withdrawn: the window manager has let go of it (its parent is the root again and it has no WM_STATE).
bool withdrawn(::Display* dpy, ::Window window) {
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

}  // namespace

struct Views::Pending {
  HWND parent = win32::kNoWindow;
  RECT size;
  CreateControllerCompleted completed;
  std::string token;
  std::string target_id;
  std::string session;
  std::string caller_session;
  unsigned long window = 0;
  std::shared_ptr<ViewScripts> scripts;
};

struct Views::Target {
  UiLoop* loop = nullptr;
  cdp::Connection* connection = nullptr;
  win32::X11Display* display = nullptr;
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
};

namespace {

class ChromiumWebView final : public NavigatingWebView, public LayerWorldHost {
 public:
  explicit ChromiumWebView(std::shared_ptr<Views::Target> target)
      : NavigatingWebView(target->navigation), target_(std::move(target)) {
    target_->scripts->set_view(this);
  }
  ~ChromiumWebView() override { target_->scripts->set_view(nullptr); }

  Hr ExecuteScript(std::string script, ExecuteScriptCompleted completed) override {
    return target_->scripts->ExecuteScript(std::move(script), std::move(completed));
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
  LayerWorld& layer_world() override { return *target_->scripts; }
  Result<std::uint32_t> get_BrowserProcessId() override { return static_cast<std::uint32_t>(target_->browser_pid); }
  DevToolsSession& devtools() override { return target_->scripts->devtools(); }

  // Not built yet: these answer E_NOTIMPL, and the versioned groups E_NOINTERFACE.
  Result<EventToken> add_NewWindowRequested(EventHandler<WebView, NewWindowRequestedEventArgs>) override { return std::unexpected(E_NOTIMPL); }
  Hr remove_NewWindowRequested(EventToken) override { return E_NOTIMPL; }
  Result<EventToken> add_ProcessFailed(EventHandler<WebView, ProcessFailedEventArgs>) override { return std::unexpected(E_NOTIMPL); }
  Hr remove_ProcessFailed(EventToken) override { return E_NOTIMPL; }
  Result<EventToken> add_PermissionRequested(EventHandler<WebView, PermissionRequestedEventArgs>) override { return std::unexpected(E_NOTIMPL); }
  Hr remove_PermissionRequested(EventToken) override { return E_NOTIMPL; }
  Hr AddWebResourceRequestedFilter(std::string, WebResourceContext) override { return E_NOTIMPL; }
  Hr RemoveWebResourceRequestedFilter(std::string, WebResourceContext) override { return E_NOTIMPL; }
  Result<EventToken> add_WebResourceRequested(EventHandler<WebView, WebResourceRequestedEventArgs>) override { return std::unexpected(E_NOTIMPL); }
  Hr remove_WebResourceRequested(EventToken) override { return E_NOTIMPL; }
  Hr CapturePreview(CapturePreviewImageFormat, std::shared_ptr<CaptureStream>, CapturePreviewCompleted) override { return E_NOTIMPL; }
  Result<WebView_2*> as_WebView_2() override { return std::unexpected(E_NOINTERFACE); }
  Result<WebView_4*> as_WebView_4() override { return std::unexpected(E_NOINTERFACE); }
  Result<WebView_5*> as_WebView_5() override { return std::unexpected(E_NOINTERFACE); }
  Result<WebView_13*> as_WebView_13() override { return std::unexpected(E_NOINTERFACE); }
  Result<WebView_14*> as_WebView_14() override { return std::unexpected(E_NOINTERFACE); }
  Result<WebView_18*> as_WebView_18() override { return std::unexpected(E_NOINTERFACE); }
  Result<WebView_25*> as_WebView_25() override { return std::unexpected(E_NOINTERFACE); }
  Result<WebViewFind*> as_WebViewFind() override { return std::unexpected(E_NOINTERFACE); }

 private:
  std::shared_ptr<Views::Target> target_;
};

class ChromiumController final : public Controller {
 public:
  explicit ChromiumController(std::shared_ptr<Views::Target> target)
      : target_(target), webview_(std::make_shared<ChromiumWebView>(target)) {}
  ~ChromiumController() override { Close(); }

  Result<std::shared_ptr<WebView>> get_CoreWebView2() override {
    if (target_->closed) return std::unexpected(HRESULT_FROM_WIN32(ERROR_INVALID_STATE));
    return webview_;
  }
  Result<bool> get_IsVisible() override { return target_->visible; }
  Hr put_IsVisible(bool visible) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ::Display* dpy = x(target_->display);
    if (visible) {
      XMapWindow(dpy, target_->window);
    } else {
      XUnmapWindow(dpy, target_->window);
    }
    XFlush(dpy);
    target_->visible = visible;
    return S_OK;
  }
  Result<RECT> get_Bounds() override { return target_->bounds; }
  Hr put_Bounds(RECT bounds) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    if (bounds.right < bounds.left || bounds.bottom < bounds.top) return E_INVALIDARG;
    ::Display* dpy = x(target_->display);
    XMoveResizeWindow(dpy, target_->window, bounds.left, bounds.top,
                      static_cast<unsigned>(std::max(bounds.width(), 1)), static_cast<unsigned>(std::max(bounds.height(), 1)));
    XFlush(dpy);
    target_->bounds = bounds;
    return S_OK;
  }
  Result<HWND> get_ParentWindow() override { return target_->parent; }
  Hr put_ParentWindow(HWND parent) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ::Display* dpy = x(target_->display);
    XReparentWindow(dpy, target_->window, static_cast<::Window>(parent), target_->bounds.left, target_->bounds.top);
    XFlush(dpy);
    target_->parent = parent;
    return NotifyParentWindowPositionChanged();
  }
  Hr NotifyParentWindowPositionChanged() override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // The adopted window learns where it now is on the screen, so its popups open in place.
    ::Display* dpy = x(target_->display);
    int root_x = 0, root_y = 0;
    ::Window child = 0;
    XTranslateCoordinates(dpy, target_->window, DefaultRootWindow(dpy), 0, 0, &root_x, &root_y, &child);
    XEvent event{};
    event.xconfigure.type = ConfigureNotify;
    event.xconfigure.display = dpy;
    event.xconfigure.event = target_->window;
    event.xconfigure.window = target_->window;
    event.xconfigure.x = root_x;
    event.xconfigure.y = root_y;
    event.xconfigure.width = target_->bounds.width();
    event.xconfigure.height = target_->bounds.height();
    event.xconfigure.above = None;
    XSendEvent(dpy, target_->window, False, StructureNotifyMask, &event);
    XFlush(dpy);
    return S_OK;
  }
  Hr MoveFocus(MoveFocusReason) override {
    if (target_->closed) return HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    ::Display* dpy = x(target_->display);
    XSetInputFocus(dpy, target_->window, RevertToParent, CurrentTime);
    XFlush(dpy);
    return S_OK;
  }
  Hr Close() override {
    if (target_->closed) return S_OK;
    target_->closed = true;
    target_->scripts->close();
    target_->navigation->close();
    target_->connection->unsubscribe(target_->session);
    target_->connection->send("", "Target.closeTarget", Json{{"targetId", target_->target_id}}.dump(),
                              [](cdp::Reply) {});
    return S_OK;
  }

  Result<double> get_ZoomFactor() override { return std::unexpected(E_NOTIMPL); }
  Hr put_ZoomFactor(double) override { return E_NOTIMPL; }
  Result<Controller2*> as_Controller2() override { return std::unexpected(E_NOINTERFACE); }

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
    if (type == "page" && bootstrap_target_.empty()) {
      bootstrap_target_ = target_id;
      bootstrap_session_ = session;
      connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
      open_next();
      return;
    }
    if (type == "page" && opening_ && info.value("openerId", "") == bootstrap_target_) {
      attached(session, target_id, bootstrap_target_);
      return;
    }
    // Any other target (a frame, a worker, a page's own popup) goes on; later layers decide about them.
    connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
    return;
  }
  if (method == "Target.targetInfoChanged") {
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_discarded()) return;
    const Json info = event.value("targetInfo", Json::object());
    const auto found = targets_.find(info.value("targetId", ""));
    if (found == targets_.end()) return;
    if (auto target = found->second.lock()) {
      target->title = info.value("title", target->title);
      target->navigation->on_title(target->title);
    }
  }
  if (method == "Target.targetDestroyed") {
    const Json event = Json::parse(params, nullptr, false);
    if (event.is_discarded()) return;
    const auto found = targets_.find(event.value("targetId", ""));
    if (found == targets_.end()) return;
    if (auto target = found->second.lock(); target && !target->closed) target->navigation->on_target_destroyed();
  }
}

Hr Views::create(HWND parent, CreateControllerCompleted completed) {
  if (display_ == nullptr) return E_NOTIMPL;
  ::Display* dpy = x(display_);
  XWindowAttributes attributes{};
  if (parent == win32::kNoWindow || XGetWindowAttributes(dpy, static_cast<::Window>(parent), &attributes) == 0) {
    return E_INVALIDARG;
  }
  auto pending = std::make_shared<Pending>();
  pending->parent = parent;
  pending->size = RECT{0, 0, attributes.width, attributes.height};
  pending->completed = std::move(completed);
  pending->token = "nomvel-view-" + std::to_string(::getpid()) + "-" + std::to_string(next_token_++);
  waiting_.push_back(std::move(pending));
  open_next();
  return S_OK;
}

void Views::open_next() {
  if (opening_ || waiting_.empty() || bootstrap_session_.empty()) return;
  opening_ = std::move(waiting_.front());
  waiting_.pop_front();
  open_popup(0);
}

void Views::open_popup(int attempt) {
  if (!opening_) return;
  // A popup of the bootstrap page stays chromeless; its target arrives paused and attached.
  const std::string script = "window.open('about:blank', '_blank', 'popup,noopener,left=0,top=0,width=" +
                             std::to_string(std::max(opening_->size.width(), 100)) + ",height=" +
                             std::to_string(std::max(opening_->size.height(), 100)) + "')";
  const Json params{{"expression", script}, {"userGesture", true}};
  std::weak_ptr<Views> weak = weak_from_this();
  connection_.send(bootstrap_session_, "Runtime.evaluate", params.dump(), [weak, attempt](cdp::Reply reply) {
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
  auto pending = std::move(opening_);
  pending->session = session;
  pending->target_id = target_id;
  std::weak_ptr<Views> weak = weak_from_this();
  // The caller's own session, so its domain switches never touch the layer's.
  connection_.send("", "Target.attachToTarget", Json{{"targetId", target_id}, {"flatten", true}}.dump(),
                   [weak, pending](cdp::Reply reply) {
                     auto self = weak.lock();
                     if (!self) return;
                     if (!reply.ok) return self->finish(pending, E_FAIL);
                     const Json answer = Json::parse(reply.result, nullptr, false);
                     pending->caller_session = answer.is_discarded() ? "" : answer.value("sessionId", "");
                   });
  connection_.send(session, "Page.enable", "", [](cdp::Reply) {});
  pending->scripts = ViewScripts::attach(connection_, target_id, session);
  connection_.send(session, "Runtime.runIfWaitingForDebugger", "", [](cdp::Reply) {});
  // The window is told apart from every other window of the process by a title no other has.
  connection_.send(session, "Runtime.evaluate", Json{{"expression", "document.title = " + Json(pending->token).dump()}}.dump(),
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
  const Atom pid_atom = XInternAtom(dpy, "_NET_WM_PID", False);
  const ::Window window = find_titled(dpy, DefaultRootWindow(dpy), pending->token,
                                      static_cast<unsigned long>(browser_pid_), pid_atom, 2);
  if (window != 0) {
    // Out of the window manager's hands first, then into the container.
    pending->window = window;
    XUnmapWindow(dpy, window);
    XFlush(dpy);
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
  if (!withdrawn(dpy, window) && attempt < kWithdrawAttempts) {
    std::weak_ptr<Views> weak = weak_from_this();
    loop_.start_timer(10ms, [weak, pending, window, attempt] {
      if (auto self = weak.lock()) self->adopt(pending, window, attempt + 1);
    });
    return;
  }
  // With the window in our save set, a host that dies hands it back to the root instead of destroying it; the
  // browser, reading the end of its pipe, then closes it.
  XAddToSaveSet(dpy, window);
  XReparentWindow(dpy, window, static_cast<::Window>(pending->parent), 0, 0);
  XMoveResizeWindow(dpy, window, 0, 0, static_cast<unsigned>(std::max(pending->size.width(), 1)),
                    static_cast<unsigned>(std::max(pending->size.height(), 1)));
  XMapWindow(dpy, window);
  XSync(dpy, False);
  finish(std::move(pending), S_OK);
}

void Views::finish(std::shared_ptr<Pending> pending, Hr hr) {
  if (!pending->completed) return;
  auto completed = std::move(pending->completed);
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
  target->browser_pid = browser_pid_;
  target->target_id = pending->target_id;
  target->session = pending->session;
  target->caller_session = pending->caller_session;
  target->window = pending->window;
  target->parent = pending->parent;
  target->bounds = pending->size;
  target->owner = owner_.lock();
  target->scripts = pending->scripts;
  target->scripts->caller_attached(target->caller_session);
  // A page target's main frame has the target's id.
  target->navigation = std::make_shared<Navigation>(loop_, connection_, target->session, target->target_id);
  target->navigation->start();
  target->scripts->set_navigation(target->navigation);
  targets_[target->target_id] = target;
  std::weak_ptr<Target> weak_target = target;
  connection_.subscribe(target->session, [weak_target](std::string_view method, std::string_view params) {
    auto t = weak_target.lock();
    if (!t) return;
    t->scripts->on_event(method, params);
    t->navigation->on_event(method, params);
  });
  completed(S_OK, std::make_shared<ChromiumController>(std::move(target)));
}

}  // namespace nomvel::platform::webview2::chromium
