#include "nomvel/platform/host/webview_windows.hpp"

#include <cstdio>
#include <cstring>
#include <random>
#include <utility>

#include <nlohmann/json.hpp>

#include "nomvel/json/reader.hpp"
#include "nomvel/url/url.hpp"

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
// Every made-up host of ours and of nobody's: a request nobody answers there gets 404 from the layer, never a socket.
constexpr std::string_view kMadeUpHostFilter = "*://*.localhost*";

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

std::vector<std::pair<std::string, std::string>> header_lines(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> headers;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  return headers;
}

std::string header_text(const SchemeResponse& response) {
  std::string text;
  if (!response.content_type.empty()) text += "Content-Type: " + response.content_type + "\n";
  for (const auto& [name, value] : response.headers) text += name + ": " + value + "\n";
  return text;
}

std::string_view reason_of(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 304: return "Not Modified";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 500: return "Internal Server Error";
    default: return "";
  }
}

// The label of a made-up host ("nomvel-preview" of http://nomvel-preview.localhost:8080/x), lower-cased as the URL
// parser leaves it; nothing for any other address.
std::optional<std::string> made_up_name(const url::Url& address) {
  if (address.scheme() != "http" && address.scheme() != "https") return std::nullopt;
  std::string_view host = address.host();
  constexpr std::string_view kSuffix = ".localhost";
  if (host.ends_with('.')) host.remove_suffix(1);
  if (host.size() <= kSuffix.size() || !host.ends_with(kSuffix)) return std::nullopt;
  return std::string(host.substr(0, host.size() - kSuffix.size()));
}

}  // namespace

// ---- HostWindow -----------------------------------------------------------------------------------------------

HostWindow::HostWindow(HostWindows& host, std::string label, w32::HWND handle)
    : host_(host), label_(std::move(label)), handle_(handle) {}

InvokeContext HostWindow::invoke_context() const {
  return InvokeContext(label_, cell_, host_.app().manager(), resources_, 0);
}

w32::DWORD HostWindow::show() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  w32::SetLastError(w32::ERROR_SUCCESS);
  host_.window_system().ShowWindow(handle_, w32::SW_SHOW);
  return w32::GetLastError();
}

w32::DWORD HostWindow::hide() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  w32::SetLastError(w32::ERROR_SUCCESS);
  host_.window_system().ShowWindow(handle_, w32::SW_HIDE);
  return w32::GetLastError();
}

w32::DWORD HostWindow::unminimize() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  auto& display = host_.window_system().display();
  if (!display.iconic(handle_)) return w32::ERROR_SUCCESS;
  // Mapping a minimised top-level window asks the window manager to restore it.
  return display.map(handle_, true);
}

w32::DWORD HostWindow::set_focus() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  auto& display = host_.window_system().display();
  if (const w32::DWORD error = display.map(handle_, true); error != w32::ERROR_SUCCESS) return error;
  return display.activate(handle_);
}

w32::DWORD HostWindow::minimize() {
  if (closed_) return w32::ERROR_INVALID_WINDOW_HANDLE;
  return host_.window_system().display().iconify(handle_);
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
  if (controller_) (void)controller_->Close();
  // WM_DESTROY tells the handlers and frees the label.
  (void)host_.window_system().DestroyWindow(handle_);
}

// ---- HostWindows ----------------------------------------------------------------------------------------------

HostWindows::HostWindows(Application& app, w32::WindowSystem& windows, wv::Environment& environment,
                         HostOptions options)
    : app_(app),
      windows_(windows),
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
  const w32::HWND handle = windows_.CreateWindowExW(0, kWindowClass, u"", style, 0, 0, config.width, config.height,
                                                    w32::kNoWindow);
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
  const wv::Hr hr = window->environment_->CreateCoreWebView2Controller(
      container, [this, alive = alive_, weak](wv::Hr result, std::shared_ptr<wv::Controller> controller) {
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
      });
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
  // Installed before any document script: the page's one way to the native side. A call is posted as a JSON text
  // {id, command, args}; the native side settles it by id through the settle function, whose name is random so that
  // a page cannot guess it from the program's text.
  return R"JS((() => {
  if (globalThis.nomvelHost) return;
  const webview = globalThis.chrome && globalThis.chrome.webview;
  if (!webview) return;
  const post = webview.postMessage.bind(webview);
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

  wv::WebView& view = *window->webview_;
  // The zoom keys typed into the chrome are the person's shortcuts for the page, which the chrome's own bindings
  // run: the engine's zoom would enlarge the chrome instead and leave the page as it was.
  if (auto settings = view.get_Settings(); settings && *settings) (void)(*settings)->put_IsZoomControlEnabled(false);
  std::weak_ptr<HostWindow> weak = window;
  (void)view.add_WebMessageReceived([this, weak](wv::WebView&, wv::WebMessageReceivedEventArgs& args) {
    if (auto held = weak.lock()) on_web_message(held, args);
    return wv::S_OK;
  });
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
  (void)view.AddWebResourceRequestedFilter(std::string(kMadeUpHostFilter), wv::WebResourceContext::ALL);
  (void)view.add_WebResourceRequested([this, weak](wv::WebView&, wv::WebResourceRequestedEventArgs& args) {
    if (auto held = weak.lock()) on_resource(held, args);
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
  // The first document is asked for once the bridge is in place, so that it runs before any page script.
  (void)view.AddScriptToExecuteOnDocumentCreated(bridge_script(), [weak](wv::Hr, std::string) {
    auto held = weak.lock();
    if (!held || held->closed_ || !held->webview_) return;
    if (!held->pending_url_.empty()) (void)held->webview_->Navigate(std::exchange(held->pending_url_, {}));
    if (auto ready = std::exchange(held->extras_.on_ready, nullptr)) ready(*held);
  });
}

void HostWindows::on_web_message(const std::shared_ptr<HostWindow>& window,
                                 wv::WebMessageReceivedEventArgs& args) {
  auto text = args.TryGetWebMessageAsString();
  if (!text) {
    std::fprintf(stderr, "host: a web message of %s that is no text was dropped\n", window->label_.c_str());
    return;
  }
  const Json message = Json::parse(*text, nullptr, false);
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
  if (arguments != message.end() && !within_nesting_budget(*text)) {
    // Writing the arguments out again walks them recursively: a message nested deeper than the codec reads anything
    // is refused before that walk.
    std::fprintf(stderr, "host: an invoke message of %s nested too deeply was refused\n", window->label_.c_str());
    resolver.reject("invoke message nested too deeply");
    return;
  }
  std::string body = arguments == message.end() ? std::string("{}") : arguments->dump();
  auto source = args.get_Source();
  app_.dispatch(Invoke{command->get<std::string>(), window->invoke_context(), InvokeBody{std::move(body)},
                       std::move(resolver), source ? std::move(*source) : std::string()});
}

void HostWindows::on_resource(const std::shared_ptr<HostWindow>& window, wv::WebResourceRequestedEventArgs& args) {
  auto request = args.get_Request();
  if (!request) return;
  const auto address = url::parse(request->uri);
  if (!address) return;
  const auto name = made_up_name(*address);
  // Anything else the filter caught goes on to the network; an unanswered made-up host gets the layer's 404.
  if (!name) return;

  SchemeRequest scheme_request{window->label_, request->uri, request->method, header_lines(request->headers),
                               request->content.value_or("")};
  if (*name == options_.application_host) {
    std::optional<SchemeResponse> response = options_.assets ? options_.assets(address->path()) : std::nullopt;
    SchemeResponse answer = response ? std::move(*response) : SchemeResponse{404, "text/plain", "not found", {}};
    if (options_.on_resource_response) options_.on_resource_response(window->label_, scheme_request, answer);
    auto made = window->environment_->CreateWebResourceResponse(std::move(answer.body), answer.status,
                                                       std::string(reason_of(answer.status)), header_text(answer));
    if (made) (void)args.put_Response(std::move(*made));
    return;
  }
  const SchemeHandler* handler = app_.scheme(*name);
  if (handler == nullptr || !*handler) {
    // A made-up host nobody serves: answered here, so that it never reaches a socket.
    auto made = window->environment_->CreateWebResourceResponse(std::string("not found"), 404, "Not Found",
                                                       "Content-Type: text/plain\n");
    if (made) (void)args.put_Response(std::move(*made));
    return;
  }
  auto deferral = args.GetDeferral();
  if (!deferral || !*deferral) return;
  auto pending = std::make_shared<PendingSchemeAnswer>(args.shared_from_this(), std::move(*deferral),
                                                       *window->environment_, alive_);
  (*handler)(scheme_request, [pending](SchemeResponse response) mutable {
    if (pending) std::exchange(pending, nullptr)->answer(std::move(response));
  });
}

HostWindows::PendingSchemeAnswer::PendingSchemeAnswer(std::shared_ptr<wv::WebResourceRequestedEventArgs> args,
                                                      std::shared_ptr<wv::Deferral> deferral,
                                                      wv::Environment& environment, std::shared_ptr<bool> alive)
    : args_(std::move(args)), deferral_(std::move(deferral)), environment_(environment), alive_(std::move(alive)) {}

HostWindows::PendingSchemeAnswer::~PendingSchemeAnswer() {
  // The responder went unanswered: the page gets 404 rather than a request that never ends.
  if (args_) answer(SchemeResponse{404, "text/plain", "not found", {}});
}

void HostWindows::PendingSchemeAnswer::answer(SchemeResponse response) {
  // Any thread may answer; the answer is put on the main thread. After the loop ended it is dropped with the loop.
  (void)environment_.loop().post([args = std::move(args_), deferral = std::move(deferral_), environment = &environment_,
                                  alive = alive_, response = std::move(response)]() mutable {
    if (!*alive) return;
    auto made = environment->CreateWebResourceResponse(std::move(response.body), response.status,
                                                       std::string(reason_of(response.status)),
                                                       header_text(response));
    if (made) (void)args->put_Response(std::move(*made));
    (void)deferral->Complete();
  });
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
