#pragma once
// The host's windows: each a top-level window of the window stand-ins holding one privileged web view, named by a
// label that no other window holds ("main", "panel", "browser-<n>"). Each web view gets, before its first document
// runs, the web-view host's page bridge (`window.ipc`) and over it `invoke(command, args)` for its pages (as
// `globalThis.nomvelHost.invoke`); a call travels as a bridge message with an id and is settled exactly once through
// its resolver (application.hpp's `dispatch`). The web view's requests to the made-up hosts
// `http://<scheme>.localhost` are the web-view host's custom-protocol requests, admitted under its gate and queue and
// answered under its watchdog: those of a private scheme go to its handler, those of the application origin to the
// asset table and then the resource-response hook. A made-up host nobody serves gets the web-view layer's 404 and
// never reaches a socket. Every navigation of a host web view passes the application's navigation hook first.
//
// Everything here runs on the UI loop; other threads reach it through Application::post_to_main_thread.

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/host/theme.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/window_system.hpp"
#include "nomvel/webview_host/host_windows.hpp"
#include "nomvel/webview_host/native_admission.hpp"
#include "nomvel/webview_host/protocol_intake.hpp"

namespace nomvel::platform::host {

class HostWindow;

// What a window's page-load hook is told: a navigation of its web view started (after the navigation hook admitted
// it) with the address asked for, or a document finished loading with the address it committed.
enum class PageLoad : std::uint8_t { Started, Finished };
using PageLoadHook = std::function<void(HostWindow& window, PageLoad event, const std::string& url)>;
// A process of the window's web view failed (its renderer exited, its browser exited, ...).
using ProcessFailedHook = std::function<void(HostWindow& window, webview2::ProcessFailedKind kind)>;

struct WindowConfig {
  std::string label;
  std::string title;
  std::int32_t width = 800;
  std::int32_t height = 600;
  std::optional<std::pair<std::int32_t, std::int32_t>> min_size;
  bool decorations = true;
  // Whether the person may resize and maximize the window.
  bool resizable = true;
  bool maximizable = true;
  // Kept above the other windows, and left out of the taskbar and the pager.
  bool always_on_top = false;
  bool skip_taskbar = false;
  bool visible = true;
  // While the window is hidden its web view is hidden too, so that its page draws nothing nobody sees (a focused
  // field's caret would otherwise have the browser draw twice a second for a window off the screen). For a window
  // shown and hidden often whose page needs no drawing while put away; a window whose reveal sets its web view's
  // visibility itself leaves it off.
  bool view_hidden_with_window = false;
  // Navigated to once the web view is ready; empty: the web view stays on its blank page.
  std::string url;
  PageLoadHook on_page_load;
  // Run at the start of every document, in every frame, after the page bridge and before `invoke` is defined.
  std::vector<std::string> document_scripts;
  // The web view's background; none keeps the engine's default.
  std::optional<webview2::Color> background;
  bool refuse_downloads = false;
  // A page's request for a new window opens nothing.
  bool refuse_new_windows = false;
  ProcessFailedHook on_process_failed;
  // The environment the web view is made in, kept for the window's life; none: the host's. A browser window of its
  // own user-data folder runs in a browser of its own.
  std::shared_ptr<webview2::Environment> environment;
  // Told once the web view is ready and its first document asked for; later navigations come after that one.
  std::function<void(HostWindow& window)> on_ready;
  // The web view is made in the environment's private profile, whose browsing data ends with its browser.
  bool private_profile = false;
  // Lent the web view once it is attached and before its first document is asked for; a web view it refuses is
  // closed and the window stays without one.
  std::function<bool(HostWindow& window, webview2::Controller& controller,
                     const std::shared_ptr<webview2::Environment>& environment)>
      on_webview_lent;
};

// The icon as _NET_WM_ICON carries it: ARGB pixels, row by row.
struct WindowIcon {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint32_t> argb;
};

enum class WindowEventKind : std::uint8_t {
  CloseRequested,
  Focused,
  Moved,
  Resized,
  Destroyed,
  ThemeChanged,
  Unfocused,
  ScaleChanged,
};

struct WindowEvent {
  WindowEventKind kind = WindowEventKind::Resized;
  std::string label;
  win32::RECT rect;      // Moved, Resized: the window's rectangle on the screen
  Theme theme = Theme::Light;  // ThemeChanged
  // CloseRequested: a handler that sets it keeps the window open.
  mutable bool prevent_close = false;
};
using WindowEventHandler = std::function<void(const WindowEvent&)>;

// The asset table the program hands over: the response for a path of the application origin ("/browser.html"), or
// nothing for an unknown path (answered 404).
using AssetResolver = std::function<std::optional<SchemeResponse>(std::string_view path)>;
// Sees every asset response of a web view before its page does.
using ResourceResponseHook = std::function<void(std::string_view label, const SchemeRequest&, SchemeResponse&)>;

struct HostOptions {
  // The host of the application origin under "localhost" ("nomvel-app" serves http://nomvel-app.localhost).
  std::string application_host = "nomvel-app";
  AssetResolver assets;
  ResourceResponseHook on_resource_response;
  ThemeSetting theme = ThemeSetting::System;
};

class HostWindows;

class HostWindow final : public Window {
 public:
  std::string label() const override { return label_; }
  std::vector<std::string> webview_labels() const override { return {label_}; }

  win32::HWND handle() const { return handle_; }
  // The child filling the window that holds the web view.
  win32::HWND container() const { return container_; }
  // Null until the web view is ready (and after the window is gone).
  const std::shared_ptr<webview2::WebView>& webview() const { return webview_; }
  const std::shared_ptr<webview2::Controller>& controller() const { return controller_; }
  bool closed() const { return closed_; }
  // The context every call from this web view carries.
  InvokeContext invoke_context() const;

  // The window requests: Win32 error codes (0 for success), ERROR_INVALID_WINDOW_HANDLE once the window is gone.
  win32::DWORD show();
  win32::DWORD hide();
  win32::DWORD unminimize();
  // Maps and raises the window and asks the window manager to activate it; `timestamp` is the X server time of the
  // person's act that asked for it (0 when none is known).
  win32::DWORD set_focus(std::uint32_t timestamp);
  win32::DWORD set_focus() { return set_focus(0); }
  win32::DWORD set_size(std::int32_t width, std::int32_t height);
  win32::DWORD set_min_size(std::int32_t width, std::int32_t height);
  win32::DWORD set_decorations(bool decorated);
  win32::DWORD set_resizable(bool resizable);
  win32::DWORD set_dark_frame(bool dark);
  win32::DWORD set_maximizable(bool maximizable);
  win32::DWORD set_title(std::string title);
  win32::DWORD set_icon(const WindowIcon& icon);
  // Asks the window manager to draw the person's eye to the window.
  win32::DWORD request_attention();
  win32::DWORD minimize();
  // Asks the window manager to maximise the window, or to give a maximised one its size back.
  win32::DWORD toggle_maximized();
  // What the window manager last made of it; none once it is gone.
  std::optional<bool> maximized() const;
  // Asks for the window to close as the window manager's close button does: the close-request handlers decide.
  win32::DWORD request_close();
  // Asks the window manager for the whole monitor without the frame, or for the window's place back.
  win32::DWORD set_fullscreen(bool fullscreen);
  // What the window manager last made of the window; none once it is gone.
  std::optional<bool> fullscreen() const;
  // The inner size in physical pixels and the scale factor (DPI / 96).
  std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size() const;
  // The size with the window manager's frame, in physical pixels; the window's own while no frame is known.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> outer_size() const;
  double scale_factor() const;
  // Whether the window is minimized; none once it is gone.
  std::optional<bool> minimized() const;
  // Closes the web view and destroys the window; its label is free again.
  void close();
  // The window stand-ins the window lives in.
  win32::WindowSystem& window_system() const;

  HostWindow(HostWindows& host, std::string label, win32::HWND handle);

 private:
  friend class HostWindows;
  HostWindows& host_;
  std::string label_;
  win32::HWND handle_;
  win32::HWND container_ = win32::kNoWindow;
  std::shared_ptr<WindowCell> cell_;
  std::shared_ptr<ResourceTable> resources_ = std::make_shared<ResourceTable>();
  std::shared_ptr<webview2::Controller> controller_;
  std::shared_ptr<webview2::WebView> webview_;
  std::string pending_url_;
  std::string first_url_;  // where a refused document sends the window back to
  PageLoadHook page_load_;
  WindowConfig extras_;  // the web view's part of its configuration, applied once it is ready
  bool closed_ = false;
  bool view_hidden_with_window_ = false;
  // The web view was hidden with its window (not by its owner), and is shown again with it.
  bool view_put_away_ = false;
  void put_view_away();
  void bring_view_back();
  // The environment the web view is made in: the host's, or the window's own.
  webview2::Environment* environment_ = nullptr;
  // One gate per private scheme of the web view, in the order its schemes were registered.
  webview_host::ProtocolGateList gates_;
};

class HostWindows {
 public:
  // All four outlive the host. The host adds the window plugin's commands to the application.
  HostWindows(Application& app, win32::WindowSystem& windows, webview2::Environment& environment,
              HostOptions options);
  ~HostWindows();
  HostWindows(const HostWindows&) = delete;
  HostWindows& operator=(const HostWindows&) = delete;

  // Makes the window at once and its web view asynchronously (ready when `webview()` is set). Refuses a taken or
  // empty label ("a window labelled <label> exists already").
  std::expected<std::shared_ptr<HostWindow>, std::string> create(WindowConfig config);
  std::shared_ptr<HostWindow> window(std::string_view label) const;
  // The window that holds the web view `label` now.
  std::shared_ptr<Window> window_of_webview(std::string_view label) const;
  std::vector<std::string> labels() const;

  void on_window_event(WindowEventHandler handler) { handlers_.push_back(std::move(handler)); }

  // The application's theme: a fixed one, or the system's. A change of what applies raises ThemeChanged on every
  // window.
  void set_theme(ThemeSetting setting);
  Theme theme() const;
  // The desktop's colour scheme changed (the settings watcher calls it).
  void system_theme_changed(Theme theme);

  // The random name of the page-side settle function (for tests that speak the bridge's wire form).
  const std::string& settle_function() const { return settle_function_; }
  // The bridge script installed into each web view.
  std::string bridge_script() const;

  Application& app() { return app_; }
  win32::WindowSystem& window_system() { return windows_; }

  // The terminal drain, at most once: every window leaves the registry and is destroyed, its web view first. A drain
  // reached from inside the drain is in progress; one that finds the registry in use fails and destroys nothing.
  // The application runs it at its drain points.
  TerminalDrainResult drain_native_window_registry();

  // Marks the registry in use for the holder's life, as an operation that changes it does.
  class RegistryUse {
   public:
    explicit RegistryUse(HostWindows& host) : host_(host) { ++host_.registry_uses_; }
    ~RegistryUse() { --host_.registry_uses_; }
    RegistryUse(const RegistryUse&) = delete;
    RegistryUse& operator=(const RegistryUse&) = delete;

   private:
    HostWindows& host_;
  };

 private:
  friend class HostWindow;
  static win32::LRESULT subclass_proc(win32::HWND window, win32::UINT message, win32::WPARAM wparam,
                                      win32::LPARAM lparam, win32::UINT_PTR id, win32::DWORD_PTR ref_data);
  HostWindow* by_handle(win32::HWND handle) const;
  void raise(const WindowEvent& event);
  void attach_webview(const std::shared_ptr<HostWindow>& window, std::shared_ptr<webview2::Controller> controller);
  void on_web_message(const std::shared_ptr<HostWindow>& window, webview_host::ProtocolRequestRecord bridged);
  // The web view's custom protocols: the application origin's asset table, then every private scheme.
  std::vector<std::pair<std::string, std::shared_ptr<const webview_host::CustomProtocolHandler>>> custom_protocols();
  void forget(win32::HWND handle);
  void apply_theme(webview2::WebView& view) const;
  void add_window_plugin();

  Application& app_;
  win32::WindowSystem& windows_;
  // The web-view host's procedures (its watchdog timers, the closures posted to containers) reach the window system
  // through this binding.
  webview_host::HostWindowsScope scope_;
  webview2::Environment& environment_;
  HostOptions options_;
  std::map<std::string, std::shared_ptr<HostWindow>, std::less<>> by_label_;
  std::vector<WindowEventHandler> handlers_;
  std::string settle_function_;
  Theme system_theme_ = Theme::Light;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  enum class DrainState : std::uint8_t { Live, Draining, Drained, Failed };
  DrainState drain_state_ = DrainState::Live;
  std::size_t registry_uses_ = 0;
};

}  // namespace nomvel::platform::host
