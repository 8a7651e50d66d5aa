#include "nomvel/platform/host/webview_windows.hpp"

#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/json/reader.hpp"
#include "nomvel/url/url.hpp"
#include "nomvel/webview_host/posted_closures.hpp"

namespace nomvel::platform::host {
namespace {

// Overwrites a text's whole buffer, past its end too, before it is released.
void wipe_answer_text(std::string& text) {
  if (text.capacity() > 0) explicit_bzero(text.data(), text.capacity());
  text.clear();
}

namespace w32 = win32;
namespace wv = webview2;
using Json = nlohmann::json;

// Whether the text is one JSON value with no more arrays and objects open at once than the codec's reader allows.
bool within_nesting_budget(std::string_view text) {
  json::Reader reader(text, json::work_conventions);
  return reader.skip_value() && reader.finish();
}

constexpr std::u16string_view kWindowClass = u"NomvelHostWindow";
constexpr w32::UINT_PTR kSubclassId = 0x4857;  // "HW"
// The private schemes are served under the ordinary web origin "http://<scheme>.<rest>"; a made-up host that no
// scheme names gets the web-view layer's 404, never a socket.
constexpr std::string_view kCustomProtocolScheme = "http";

w32::LRESULT host_class_proc(w32::HWND, w32::UINT, w32::WPARAM, w32::LPARAM) {
  // The host's subclass decides everything; what reaches the class does nothing (a close is the host's).
  return 0;
}

std::string random_suffix() {
  std::random_device device;
  const std::uint64_t value = (std::uint64_t{device()} << 32) | device();
  char text[17];
  std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(value));
  return text;
}

// A private scheme's request as its handler takes it: the requesting web view's label, the address the page asked
// for (the web-view host reads it as the scheme's own, "nomvel-preview://localhost/x" for
// http://nomvel-preview.localhost/x), its method, headers and body.
SchemeRequest scheme_request_of(std::string_view label, std::string_view name,
                                webview_host::ProtocolRequestRecord request) {
  std::vector<std::pair<std::string, std::string>> headers;
  headers.reserve(request.headers.size());
  for (auto& header : request.headers) headers.emplace_back(std::move(header.name), std::move(header.value));
  std::string uri = std::move(request.uri);
  const std::string own = std::string(name) + "://";
  if (uri.starts_with(own)) {
    uri.replace(0, own.size(), std::string(kCustomProtocolScheme) + "://" + std::string(name) + ".");
  }
  return SchemeRequest{std::string(label), std::move(uri), std::move(request.method), std::move(headers),
                       std::move(request.body)};
}

// The handler's answer as the web-view host puts it: Content-Type first, then the further headers. A status no
// response can carry is a failure of the handler's own.
webview_host::ProtocolResponse protocol_response_of(SchemeResponse response) {
  webview_host::ProtocolResponse converted;
  converted.status = response.status >= 100 && response.status <= 999 ? static_cast<std::uint16_t>(response.status)
                                                                         : std::uint16_t{500};
  if (!response.content_type.empty()) converted.headers.push_back({"Content-Type", std::move(response.content_type)});
  for (auto& [name, value] : response.headers) converted.headers.push_back({std::move(name), std::move(value)});
  converted.body = std::move(response.body);
  return converted;
}

SchemeResponse not_found() { return SchemeResponse{404, "text/plain", "not found", {}}; }

// One private-scheme request with its handler: answered once, by the handler or, when its responder goes
// unanswered, with 404 at once rather than by the watchdog half a minute later. Any thread.
class SchemeAnswer {
 public:
  explicit SchemeAnswer(webview_host::ProtocolResponder responder) : responder_(responder) {}
  ~SchemeAnswer() {
    if (!answered_) responder_.respond(protocol_response_of(not_found()));
  }
  SchemeAnswer(const SchemeAnswer&) = delete;
  SchemeAnswer& operator=(const SchemeAnswer&) = delete;
  void answer(SchemeResponse response) {
    answered_ = true;
    responder_.respond(protocol_response_of(std::move(response)));
  }

 private:
  webview_host::ProtocolResponder responder_;
  bool answered_ = false;
};

}  // namespace

// ---- HostWindow -----------------------------------------------------------------------------------------------

HostWindow::HostWindow(HostWindows& host, std::string label, w32::HWND handle)
    : host_(host), label_(std::move(label)), handle_(handle) {}

InvokeContext HostWindow::invoke_context() const {
  return InvokeContext(label_, cell_, host_.app().manager(), resources_, 0);
}

void HostWindow::put_view_away() {
  if (!view_hidden_with_window_ || !controller_ || controller_->get_IsVisible() != true) return;
  view_put_away_ = controller_->put_IsVisible(false).succeeded();
}

// Before the window maps, so that the page is drawing again by the time the window is on the screen.
void HostWindow::bring_view_back() {
  if (!std::exchange(view_put_away_, false) || !controller_) return;
  (void)controller_->put_IsVisible(true);
}

w32::DWORD HostWindow::show() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  bring_view_back();
  w32::SetLastError(w32::ERROR_SUCCESS);
  host_.window_system().ShowWindow(handle_, w32::SW_SHOW);
  return w32::GetLastError();
}

w32::DWORD HostWindow::hide() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  w32::SetLastError(w32::ERROR_SUCCESS);
  host_.window_system().ShowWindow(handle_, w32::SW_HIDE);
  const w32::DWORD error = w32::GetLastError();
  if (error == w32::ERROR_SUCCESS) put_view_away();
  return error;
}

w32::DWORD HostWindow::unminimize() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  auto& display = host_.window_system().display();
  if (!display.iconic(handle_)) return w32::ERROR_SUCCESS;
  bring_view_back();
  // Mapping a minimised top-level window asks the window manager to restore it.
  return display.map(handle_, true);
}

w32::DWORD HostWindow::set_focus(std::uint32_t timestamp) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  bring_view_back();
  auto& display = host_.window_system().display();
  if (const w32::DWORD error = display.map(handle_, true); error != w32::ERROR_SUCCESS) return error;
  return display.activate(handle_, timestamp);
}

w32::WindowSystem& HostWindow::window_system() const { return host_.window_system(); }

w32::DWORD HostWindow::minimize() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().iconify(handle_);
}

w32::DWORD HostWindow::toggle_maximized() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().toggle_maximized(handle_);
}

std::optional<bool> HostWindow::maximized() const {
  if (closed_) return std::nullopt;
  return host_.window_system().display().maximized(handle_);
}

w32::DWORD HostWindow::request_close() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  // Posted, not sent: the asking code (a menu's completion, say) finishes before the handlers run.
  return host_.window_system().PostMessageW(handle_, w32::WM_CLOSE, 0, 0) != w32::FALSE ? w32::ERROR_SUCCESS
                                                                                         : w32::GetLastError();
}

w32::DWORD HostWindow::set_size(std::int32_t width, std::int32_t height) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  if (width <= 0 || height <= 0) return w32::ERROR_INVALID_PARAMETER;
  const w32::BOOL done = host_.window_system().SetWindowPos(handle_, w32::kNoWindow, 0, 0, width, height,
                                                            w32::SWP_NOMOVE | w32::SWP_NOZORDER);
  return done != w32::FALSE ? w32::ERROR_SUCCESS : w32::GetLastError();
}

w32::DWORD HostWindow::set_min_size(std::int32_t width, std::int32_t height) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  if (width < 0 || height < 0) return w32::ERROR_INVALID_PARAMETER;
  return host_.window_system().display().set_min_size(handle_, w32::POINT{width, height});
}

w32::DWORD HostWindow::set_decorations(bool decorated) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().set_decorated(handle_, decorated);
}

w32::DWORD HostWindow::set_resizable(bool resizable) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().set_resizable(handle_, resizable);
}

w32::DWORD HostWindow::set_dark_frame(bool dark) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().set_dark_frame(handle_, dark);
}

w32::DWORD HostWindow::set_maximizable(bool maximizable) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().set_maximizable(handle_, maximizable);
}

w32::DWORD HostWindow::set_fullscreen(bool fullscreen) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().set_fullscreen(handle_, fullscreen);
}

std::optional<bool> HostWindow::fullscreen() const {
  if (closed_) return std::nullopt;
  return host_.window_system().display().fullscreen(handle_);
}

w32::DWORD HostWindow::set_title(std::string title) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().set_title(handle_, title);
}

w32::DWORD HostWindow::set_icon(const WindowIcon& icon) {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().set_icon(handle_, icon.width, icon.height, icon.argb);
}

w32::DWORD HostWindow::request_attention() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().request_attention(handle_);
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> HostWindow::inner_size() const {
  if (closed_) return std::nullopt;
  w32::RECT rect;
  if (host_.window_system().GetClientRect(handle_, &rect) == w32::FALSE) return std::nullopt;
  return std::pair{static_cast<std::uint32_t>(rect.width()), static_cast<std::uint32_t>(rect.height())};
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> HostWindow::outer_size() const {
  if (closed_) return std::nullopt;
  w32::RECT rect;
  if (host_.window_system().GetWindowRect(handle_, &rect) == w32::FALSE) return std::nullopt;
  const w32::RECT frame = host_.window_system().display().frame_extents(handle_).value_or(w32::RECT{});
  return std::pair{static_cast<std::uint32_t>(rect.width() + frame.left + frame.right),
                   static_cast<std::uint32_t>(rect.height() + frame.top + frame.bottom)};
}

double HostWindow::scale_factor() const {
  const w32::UINT dpi = host_.window_system().GetDpiForWindow(handle_);
  return dpi == 0 ? 1.0 : static_cast<double>(dpi) / 96.0;
}

std::optional<bool> HostWindow::minimized() const {
  if (closed_) return std::nullopt;
  return host_.window_system().IsIconic(handle_) != w32::FALSE;
}

void HostWindow::close() {
  if (closed_) return;
  closed_ = true;
  webview_host::close_webview_gates(gates_);
  if (controller_) (void)controller_->Close();
  // WM_DESTROY tells the handlers and frees the label.
  (void)host_.window_system().DestroyWindow(handle_);
}

// ---- HostWindows ----------------------------------------------------------------------------------------------

HostWindows::HostWindows(Application& app, w32::WindowSystem& windows, wv::Environment& environment,
                         HostOptions options)
    : app_(app),
      windows_(windows),
      scope_(windows),
      environment_(environment),
      options_(std::move(options)),
      settle_function_("__nomvelSettle_" + random_suffix()) {
  // A second host on the same window system finds the class registered already.
  (void)windows_.RegisterClassW(w32::WNDCLASSW{host_class_proc, kWindowClass});
  if (options_.theme == ThemeSetting::System) system_theme_ = read_system_theme();
  add_window_plugin();
  app_.set_terminal_drain([this] { return drain_native_window_registry(); });
}

HostWindows::~HostWindows() {
  app_.set_terminal_drain(nullptr);
  *alive_ = false;
  auto windows = std::exchange(by_label_, {});
  for (auto& [label, window] : windows) {
    window->close();
    window->cell_->replace(nullptr);
  }
}

std::expected<std::shared_ptr<HostWindow>, std::string> HostWindows::create(WindowConfig config) {
  if (config.label.empty()) return std::unexpected("a window needs a label");
  if (by_label_.contains(config.label)) return std::unexpected("a window labelled " + config.label + " exists already");
  const auto not_made = [&config](w32::DWORD error) {
    return std::unexpected("the window " + config.label + " could not be made (error " + std::to_string(error) + ")");
  };
  // A frameless window is a popup: the person has no frame to move it by, so the window manager keeps it where the
  // program puts it, also when it is shown again, instead of placing it by its own rules at each showing.
  const w32::DWORD style = config.decorations ? 0 : w32::WS_POPUP;
  const w32::DWORD ex_style = (config.always_on_top ? w32::WS_EX_TOPMOST : 0) |
                              (config.skip_taskbar ? w32::WS_EX_TOOLWINDOW : 0);
  const w32::HWND handle = windows_.CreateWindowExW(ex_style, kWindowClass, u"", style, 0, 0, config.width,
                                                    config.height, w32::kNoWindow);
  if (handle == w32::kNoWindow) return not_made(w32::GetLastError());
  // The web view lives in a child filling the window: the window manager holds button grabs of its own on the
  // top-level window, and the views' grabs on their container must sit below those.
  const w32::HWND container =
      windows_.CreateWindowExW(0, kWindowClass, u"", w32::WS_CHILD | w32::WS_VISIBLE | w32::WS_CLIPCHILDREN, 0, 0,
                               config.width, config.height, handle);
  if (container == w32::kNoWindow) {
    const w32::DWORD error = w32::GetLastError();
    (void)windows_.DestroyWindow(handle);
    return not_made(error);
  }
  (void)windows_.SetWindowSubclass(handle, subclass_proc, kSubclassId, reinterpret_cast<w32::DWORD_PTR>(this));
  auto window = std::make_shared<HostWindow>(*this, config.label, handle);
  window->container_ = container;
  window->cell_ = std::make_shared<WindowCell>(window);
  window->first_url_ = config.url;
  window->pending_url_ = std::move(config.url);
  window->page_load_ = std::move(config.on_page_load);
  window->extras_.document_scripts = std::move(config.document_scripts);
  window->extras_.background = config.background;
  window->extras_.refuse_downloads = config.refuse_downloads;
  window->extras_.refuse_new_windows = config.refuse_new_windows;
  window->extras_.on_process_failed = std::move(config.on_process_failed);
  window->extras_.environment = std::move(config.environment);
  window->extras_.on_ready = std::move(config.on_ready);
  window->extras_.private_profile = config.private_profile;
  window->extras_.on_webview_lent = std::move(config.on_webview_lent);
  window->view_hidden_with_window_ = config.view_hidden_with_window;
  window->environment_ = window->extras_.environment ? window->extras_.environment.get() : &environment_;
  auto& display = windows_.display();
  (void)display.set_title(handle, config.title);
  if (!config.decorations) (void)display.set_decorated(handle, false);
  if (!config.resizable) (void)display.set_resizable(handle, false);
  if (!config.maximizable) (void)display.set_maximizable(handle, false);
  if (config.min_size) (void)display.set_min_size(handle, w32::POINT{config.min_size->first, config.min_size->second});
  {
    const RegistryUse use(*this);
    by_label_.emplace(config.label, window);
    if (config.visible) windows_.ShowWindow(handle, w32::SW_SHOW);
  }

  std::weak_ptr<HostWindow> weak = window;
  auto made = [this, alive = alive_, weak](wv::Hr result, std::shared_ptr<wv::Controller> controller) {
    if (!*alive) {
      if (controller) (void)controller->Close();
      return;
    }
    auto held = weak.lock();
    if (!held || held->closed_ || result.failed() || !controller) {
      if (controller) (void)controller->Close();
      if (held && !held->closed_) {
        std::fprintf(stderr, "host: the web view of %s could not be made (0x%08x)\n", held->label_.c_str(),
                     static_cast<unsigned>(result.value));
      }
      return;
    }
    attach_webview(held, std::move(controller));
  };
  wv::Hr hr = wv::E_NOINTERFACE;
  if (!window->extras_.private_profile) {
    hr = window->environment_->CreateCoreWebView2Controller(container, std::move(made));
  } else if (auto options_group = window->environment_->as_Environment10(); options_group && *options_group) {
    wv::ControllerOptions options;
    options.is_in_private_mode_enabled = true;
    hr = (*options_group)->CreateCoreWebView2ControllerWithOptions(container, std::move(options), std::move(made));
  }
  if (hr.failed()) {
    window->close();
    return std::unexpected("the web view of " + config.label + " could not be made");
  }
  return window;
}

std::shared_ptr<HostWindow> HostWindows::window(std::string_view label) const {
  const auto found = by_label_.find(label);
  return found == by_label_.end() ? nullptr : found->second;
}

std::shared_ptr<Window> HostWindows::window_of_webview(std::string_view label) const {
  const auto found = by_label_.find(label);
  return found == by_label_.end() ? nullptr : found->second->cell_->window();
}

std::vector<std::string> HostWindows::labels() const {
  std::vector<std::string> labels;
  for (const auto& entry : by_label_) labels.push_back(entry.first);
  return labels;
}

void HostWindows::set_theme(ThemeSetting setting) {
  const Theme before = theme();
  options_.theme = setting;
  if (setting == ThemeSetting::System) system_theme_ = read_system_theme();
  for (const auto& [label, window] : by_label_) {
    if (window->webview_) apply_theme(*window->webview_);
  }
  const Theme after = theme();
  if (after == before) return;
  for (const auto& [label, window] : by_label_) raise(WindowEvent{WindowEventKind::ThemeChanged, label, {}, after});
}

Theme HostWindows::theme() const { return applied_theme(options_.theme, system_theme_); }

void HostWindows::system_theme_changed(Theme theme) {
  const Theme before = this->theme();
  system_theme_ = theme;
  const Theme after = this->theme();
  if (after == before) return;
  for (const auto& [label, window] : by_label_) {
    if (window->webview_) apply_theme(*window->webview_);
  }
  for (const auto& [label, window] : by_label_) raise(WindowEvent{WindowEventKind::ThemeChanged, label, {}, after});
}

void HostWindows::apply_theme(wv::WebView& view) const {
  // The pages follow the application's theme: a fixed one, or the desktop's as the host reads it. Never the
  // browser's own reading: the browser runs in a private home of its own and does not see the desktop's settings.
  auto with_profile = view.as_WebView_13();
  if (!with_profile) return;
  auto profile = (*with_profile)->get_Profile();
  if (!profile || !*profile) return;
  (void)(*profile)->put_PreferredColorScheme(theme() == Theme::Dark ? wv::PreferredColorScheme::DARK
                                                                    : wv::PreferredColorScheme::LIGHT);
}

std::string HostWindows::bridge_script() const {
  // Installed after the page bridge and the window's document scripts: `invoke` over the bridge, the page's one way
  // to the native side. A call is posted as a JSON text {id, command, args}; the native side settles it by id through
  // the settle function, whose name is random so that a page cannot guess it from the program's text.
  return R"JS((() => {
  if (globalThis.nomvelHost) return;
  const bridge = globalThis.ipc;
  if (!bridge) return;
  const post = bridge.postMessage;
  const encoder = new TextEncoder();
  const pending = new Map();
  let next = 0;
  Object.defineProperty(globalThis, ')JS" +
         settle_function_ + R"JS(', {
    value: (id, ok, text) => {
      const call = pending.get(id);
      if (!call) return;
      pending.delete(id);
      let value;
      try { value = JSON.parse(text); } catch (e) { value = text; }
      (ok ? call.resolve : call.reject)(value);
    },
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    if (typeof command !== 'string' || command === '') {
      reject('invoke needs a command name');
      return;
    }
    const id = ++next;
    let text;
    try {
      text = JSON.stringify({ id, command, args: args === undefined ? {} : args });
    } catch (e) {
      reject(String(e));
      return;
    }
    // The bridge carries at most 65536 characters and the native side takes at most 65536 bytes of them: a longer
    // call is refused here rather than left unanswered.
    if (text.length > 65536 || encoder.encode(text).length > 65536) {
      reject('invoke message exceeds 65536 bytes');
      return;
    }
    pending.set(id, { resolve, reject });
    post(text);
  });
  Object.defineProperty(globalThis, 'nomvelHost', { value: Object.freeze({ invoke }) });
})();)JS";
}

w32::LRESULT HostWindows::subclass_proc(w32::HWND handle, w32::UINT message, w32::WPARAM wparam,
                                        w32::LPARAM lparam, w32::UINT_PTR, w32::DWORD_PTR ref_data) {
  auto* self = reinterpret_cast<HostWindows*>(ref_data);
  HostWindow* window = self->by_handle(handle);
  if (window != nullptr) {
    const std::string label = window->label_;
    switch (message) {
      case w32::WM_CLOSE: {
        WindowEvent event{WindowEventKind::CloseRequested, label, {}, self->theme()};
        self->raise(event);
        // Held: a close the handlers kept back leaves the window as it is.
        if (!event.prevent_close) {
          if (auto held = self->window(label)) held->close();
        }
        return 0;
      }
      case w32::WM_SETFOCUS:
        if (window->controller_) (void)window->controller_->MoveFocus(wv::MoveFocusReason::PROGRAMMATIC);
        self->raise(WindowEvent{WindowEventKind::Focused, label, {}, self->theme()});
        break;
      case w32::WM_KILLFOCUS:
        self->raise(WindowEvent{WindowEventKind::Unfocused, label, {}, self->theme()});
        break;
      case w32::WM_DPICHANGED:
        self->raise(WindowEvent{WindowEventKind::ScaleChanged, label, {}, self->theme()});
        break;
      case w32::WM_MOVE:
      case w32::WM_SIZE: {
        w32::RECT rect;
        (void)self->windows_.GetWindowRect(handle, &rect);
        if (message == w32::WM_SIZE) {
          (void)self->windows_.SetWindowPos(window->container_, w32::kNoWindow, 0, 0, rect.width(), rect.height(),
                                            w32::SWP_NOMOVE | w32::SWP_NOZORDER);
          if (window->controller_) (void)window->controller_->put_Bounds(w32::RECT{0, 0, rect.width(), rect.height()});
        }
        self->raise(WindowEvent{message == w32::WM_MOVE ? WindowEventKind::Moved : WindowEventKind::Resized, label,
                                rect, self->theme()});
        break;
      }
      case w32::WM_DESTROY: {
        auto held = self->window(label);
        if (held && held->handle_ == handle) {
          if (!held->closed_) {
            // Destroyed by someone else: the web view goes with it.
            held->closed_ = true;
            webview_host::close_webview_gates(held->gates_);
            if (held->controller_) (void)held->controller_->Close();
          }
          self->forget(handle);
        }
        self->raise(WindowEvent{WindowEventKind::Destroyed, label, {}, self->theme()});
        // The last window gone: the program may end, and its windows are drained first.
        if (*self->alive_ && self->by_label_.empty()) self->app_.request_exit_after_last_window();
        break;
      }
      default: break;
    }
  }
  // A window the drain took out of the registry: its listeners are gone, but its end is still a window's end.
  if (window == nullptr && message == w32::WM_DESTROY && *self->alive_ && self->by_label_.empty()) {
    self->app_.request_exit_after_last_window();
  }
  return self->windows_.DefSubclassProc(handle, message, wparam, lparam);
}

HostWindow* HostWindows::by_handle(w32::HWND handle) const {
  for (const auto& [label, window] : by_label_) {
    if (window->handle_ == handle) return window.get();
  }
  return nullptr;
}

TerminalDrainResult HostWindows::drain_native_window_registry() {
  switch (drain_state_) {
    case DrainState::Draining: return TerminalDrainResult::InProgress;
    case DrainState::Drained: return TerminalDrainResult::Drained;
    case DrainState::Failed: return TerminalDrainResult::Failed;
    case DrainState::Live: break;
  }
  drain_state_ = DrainState::Draining;
  if (registry_uses_ != 0) {
    drain_state_ = DrainState::Failed;
    return TerminalDrainResult::Failed;
  }
  auto taken = std::exchange(by_label_, {});
  for (auto& [label, window] : taken) {
    // Calls still on their way from this window find nothing; its web view goes before the window.
    window->cell_->replace(nullptr);
    window->closed_ = true;
    webview_host::close_webview_gates(window->gates_);
    if (window->controller_) (void)window->controller_->Close();
    window->webview_.reset();
    window->controller_.reset();
    (void)windows_.DestroyWindow(window->handle_);
  }
  if (drain_state_ != DrainState::Draining) {
    drain_state_ = DrainState::Failed;
    return TerminalDrainResult::Failed;
  }
  drain_state_ = DrainState::Drained;
  return TerminalDrainResult::Drained;
}

void HostWindows::forget(w32::HWND handle) {
  for (auto it = by_label_.begin(); it != by_label_.end(); ++it) {
    if (it->second->handle_ != handle) continue;
    auto window = std::move(it->second);
    by_label_.erase(it);
    // Calls still on their way from this web view find no window now.
    window->cell_->replace(nullptr);
    window->webview_.reset();
    window->controller_.reset();
    return;
  }
}

void HostWindows::raise(const WindowEvent& event) {
  // A handler may add another; the ones present now see this event.
  const auto handlers = handlers_;
  for (const auto& handler : handlers) handler(event);
}

void HostWindows::attach_webview(const std::shared_ptr<HostWindow>& window,
                                 std::shared_ptr<wv::Controller> controller) {
  auto webview = controller->get_CoreWebView2();
  if (!webview || !*webview) {
    (void)controller->Close();
    return;
  }
  window->controller_ = std::move(controller);
  window->webview_ = *webview;
  w32::RECT client;
  if (windows_.GetClientRect(window->handle_, &client) != w32::FALSE) (void)window->controller_->put_Bounds(client);
  (void)window->controller_->put_IsVisible(true);
  // A window still hidden when its web view arrives puts the view away at once.
  if (windows_.IsWindowVisible(window->handle_) == w32::FALSE) window->put_view_away();

  wv::WebView& view = *window->webview_;
  // The zoom keys typed into the chrome are the person's shortcuts for the page, which the chrome's own bindings
  // run: the engine's zoom would enlarge the chrome instead and leave the page as it was.
  if (auto settings = view.get_Settings(); settings && *settings) (void)(*settings)->put_IsZoomControlEnabled(false);
  std::weak_ptr<HostWindow> weak = window;
  const auto refuse = [&](wv::Hr hr) {
    std::fprintf(stderr, "host: the web view of %s could not be made (0x%08x)\n", window->label_.c_str(),
                 static_cast<unsigned>(hr.value));
    (void)window->controller_->Close();
    window->webview_.reset();
    window->controller_.reset();
  };
  // Answers given on other threads reach the UI thread through the container, whose end answers what is still open.
  if (auto installed = webview_host::install_exec_subclass(window->container_); !installed) {
    return refuse(installed.error());
  }
  // The page bridge comes first among the document scripts, so it runs before any other script of a document.
  if (const wv::Hr hr = view.AddScriptToExecuteOnDocumentCreated(std::string(webview_host::kBridgeScript),
                                                                 [](wv::Hr, std::string) {});
      hr.failed()) {
    return refuse(hr);
  }
  auto bridged = webview_host::add_bridge_message_handler(
      view, std::make_shared<const webview_host::BridgeMessageHandler>(
                [this, weak](webview_host::ProtocolRequestRecord message) {
                  if (auto held = weak.lock()) on_web_message(held, std::move(message));
                }));
  if (!bridged) return refuse(bridged.error());
  std::shared_ptr<wv::Environment> environment = window->extras_.environment;
  // What the set-up check is lent: the environment the web view runs in, the host's when the window has none.
  std::shared_ptr<wv::Environment> lent_environment;
  if (!environment) {
    // The host's own environment, as the web view holds it.
    auto second = view.as_WebView_2();
    if (!second || *second == nullptr) return refuse(second ? wv::E_NOINTERFACE : second.error());
    auto shared = (*second)->get_Environment();
    if (!shared || !*shared) return refuse(shared ? wv::E_POINTER : shared.error());
    environment = std::move(*shared);
  }
  lent_environment = environment;
  if (auto registered = webview_host::register_custom_protocols(
          view, std::move(environment), std::string(kCustomProtocolScheme), window->label_, window->container_,
          webview_host::build_custom_protocol_table(window->gates_, custom_protocols()));
      !registered) {
    return refuse(registered.error());
  }
  (void)view.add_NavigationStarting([this, weak](wv::WebView&, wv::NavigationStartingEventArgs& args) {
    auto held = weak.lock();
    auto uri = args.get_Uri();
    if (!held || !uri) return wv::S_OK;
    if (!app_.admit_navigation(held->label_, *uri)) {
      (void)args.put_Cancel(true);
    } else if (held->page_load_) {
      held->page_load_(*held, PageLoad::Started, *uri);
    }
    return wv::S_OK;
  });
  (void)view.add_NavigationCompleted([weak](wv::WebView& sender, wv::NavigationCompletedEventArgs& args) {
    auto held = weak.lock();
    if (!held || held->closed_ || !held->page_load_) return wv::S_OK;
    const auto success = args.get_IsSuccess();
    const auto source = sender.get_Source();
    if (success && *success && source) held->page_load_(*held, PageLoad::Finished, *source);
    return wv::S_OK;
  });
  // Not every document comes through a navigation the hook sees (a blank page, a change within the document, a
  // hook whose answer changed while the document loaded): each committed address is asked too, and a refused one
  // sends the window back to its first document, unless the hook refuses that one as well.
  (void)view.add_SourceChanged([this, weak](wv::WebView& sender, wv::SourceChangedEventArgs&) {
    auto held = weak.lock();
    const auto source = sender.get_Source();
    if (!held || !source || app_.admit_navigation(held->label_, *source)) return wv::S_OK;
    const std::string& back = held->first_url_;
    if (back.empty() || back == *source || !app_.admit_navigation(held->label_, back)) return wv::S_OK;
    (void)sender.Navigate(back);
    return wv::S_OK;
  });
  apply_theme(view);
  const WindowConfig& extras = window->extras_;
  if (extras.background) {
    if (auto second = window->controller_->as_Controller2(); second && *second != nullptr) {
      (void)(*second)->put_DefaultBackgroundColor(*extras.background);
    }
  }
  if (auto fourth = view.as_WebView_4(); extras.refuse_downloads && fourth && *fourth != nullptr) {
    (void)(*fourth)->add_DownloadStarting([](wv::WebView&, wv::DownloadStartingEventArgs& args) {
      (void)args.put_Cancel(true);
      return wv::S_OK;
    });
  }
  if (extras.refuse_new_windows) {
    (void)view.add_NewWindowRequested([](wv::WebView&, wv::NewWindowRequestedEventArgs& args) {
      (void)args.put_Handled(true);
      return wv::S_OK;
    });
  }
  if (extras.on_process_failed) {
    (void)view.add_ProcessFailed([weak](wv::WebView&, wv::ProcessFailedEventArgs& args) {
      auto held = weak.lock();
      const auto kind = args.get_ProcessFailedKind();
      if (held && !held->closed_ && kind) held->extras_.on_process_failed(*held, *kind);
      return wv::S_OK;
    });
  }
  for (const auto& script : extras.document_scripts) {
    (void)view.AddScriptToExecuteOnDocumentCreated(script, [](wv::Hr, std::string) {});
  }
  if (auto lent = std::exchange(window->extras_.on_webview_lent, nullptr);
      lent && !lent(*window, *window->controller_, lent_environment)) {
    (void)window->controller_->Close();
    window->webview_.reset();
    window->controller_.reset();
    return;
  }
  // The first document is asked for once the bridge is in place, so that it runs before any page script.
  (void)view.AddScriptToExecuteOnDocumentCreated(bridge_script(), [weak](wv::Hr, std::string) {
    auto held = weak.lock();
    if (!held || held->closed_ || !held->webview_) return;
    if (!held->pending_url_.empty()) (void)held->webview_->Navigate(std::exchange(held->pending_url_, {}));
    if (auto ready = std::exchange(held->extras_.on_ready, nullptr)) ready(*held);
  });
}

void HostWindows::on_web_message(const std::shared_ptr<HostWindow>& window,
                                 webview_host::ProtocolRequestRecord bridged) {
  // The bridge has read the text and the address of the page that sent it within their bounds.
  const std::string& text = bridged.body;
  const Json message = Json::parse(text, nullptr, false);
  if (!message.is_object() || !message.contains("id") || !message["id"].is_number_unsigned()) {
    std::fprintf(stderr, "host: an invoke message of %s without an id was dropped\n", window->label_.c_str());
    return;
  }
  const std::uint64_t id = message["id"].get<std::uint64_t>();
  std::weak_ptr<wv::WebView> weak_view = window->webview_;
  UiLoop& loop = environment_.loop();
  InvokeResolver resolver([&loop, weak_view, id, settle = settle_function_](InvokeAnswer answer) {
    // An answer may carry a secret (a revealed password): the script is built in one buffer sized up front, and the
    // answer's texts are wiped once the script holds them; what the view is not handed is wiped as well.
    std::string literal = json_string_literal(answer.json);
    wipe_answer_text(answer.json);
    const std::string call = std::to_string(id);
    std::string script;
    script.reserve(settle.size() + call.size() + literal.size() + 32);
    script.append("globalThis['").append(settle).append("']?.(").append(call);
    script.append(answer.ok ? ", true, " : ", false, ").append(literal).append(")");
    wipe_answer_text(literal);
    // Any thread may answer; the page is reached from the main thread. After the loop ended the answer is dropped.
    (void)loop.post([weak_view, script = std::move(script)]() mutable {
      if (auto view = weak_view.lock()) (void)view->ExecuteScript(std::move(script), [](wv::Hr, std::string) {});
      wipe_answer_text(script);
    });
  });
  const auto command = message.find("command");
  if (command == message.end() || !command->is_string() || command->get_ref<const std::string&>().empty()) {
    std::fprintf(stderr, "host: an invoke message of %s without a command was refused\n", window->label_.c_str());
    resolver.reject("invoke message without a command");
    return;
  }
  const auto arguments = message.find("args");
  if (arguments != message.end() && !within_nesting_budget(text)) {
    // Writing the arguments out again walks them recursively: a message nested deeper than the codec reads anything
    // is refused before that walk.
    std::fprintf(stderr, "host: an invoke message of %s nested too deeply was refused\n", window->label_.c_str());
    resolver.reject("invoke message nested too deeply");
    return;
  }
  std::string body = arguments == message.end() ? std::string("{}") : arguments->dump();
  app_.dispatch(Invoke{command->get<std::string>(), window->invoke_context(), InvokeBody{std::move(body)},
                       std::move(resolver), std::move(bridged.uri)});
}

std::vector<std::pair<std::string, std::shared_ptr<const webview_host::CustomProtocolHandler>>>
HostWindows::custom_protocols() {
  std::vector<std::pair<std::string, std::shared_ptr<const webview_host::CustomProtocolHandler>>> protocols;
  // The application origin: the asset table, then the hook over every answer.
  protocols.emplace_back(
      options_.application_host,
      std::make_shared<const webview_host::CustomProtocolHandler>(
          [this, alive = alive_](std::string_view label, webview_host::ProtocolRequestRecord request,
                                 webview_host::ProtocolResponder responder) {
            // A host gone leaves the request to its container's end.
            if (!*alive) return;
            const SchemeRequest asked = scheme_request_of(label, options_.application_host, std::move(request));
            const auto address = url::parse(asked.uri);
            std::optional<SchemeResponse> response =
                address && options_.assets ? options_.assets(address->path()) : std::nullopt;
            SchemeResponse answer = response ? std::move(*response) : not_found();
            if (options_.on_resource_response) options_.on_resource_response(label, asked, answer);
            responder.respond(protocol_response_of(std::move(answer)));
          }));
  for (const std::string& name : app_.scheme_names()) {
    const SchemeHandler* handler = app_.scheme(name);
    if (name == options_.application_host || handler == nullptr || !*handler) continue;
    protocols.emplace_back(name, std::make_shared<const webview_host::CustomProtocolHandler>(
                                     [handler, name](std::string_view label, webview_host::ProtocolRequestRecord request,
                                               webview_host::ProtocolResponder responder) {
                                       (*handler)(scheme_request_of(label, name, std::move(request)),
                                                  [answer = std::make_unique<SchemeAnswer>(responder)](
                                                      SchemeResponse response) mutable {
                                                    if (answer) std::exchange(answer, nullptr)->answer(std::move(response));
                                                  });
                                     }));
  }
  return protocols;
}

void HostWindows::add_window_plugin() {
  // The window plugin's commands act on the calling web view's window.
  const auto on_caller = [this](void (*act)(HostWindow&)) {
    return [this, act](Invoke invoke) {
      auto window = this->window(invoke.context.label());
      if (!window) {
        invoke.resolver.reject(caller_refusal_text(CallerRefusal::NotAWebviewWindow));
        return;
      }
      act(*window);
      invoke.resolver.resolve("null");
    };
  };
  (void)app_.add_plugin_command("window|close", on_caller([](HostWindow& w) { w.close(); }));
  (void)app_.add_plugin_command("window|minimize", on_caller([](HostWindow& w) { (void)w.minimize(); }));
  (void)app_.add_plugin_command("window|is_fullscreen", [](Invoke invoke) { invoke.resolver.resolve("false"); });
}

}  // namespace nomvel::platform::host
