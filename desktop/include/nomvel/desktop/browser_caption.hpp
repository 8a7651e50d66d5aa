#pragma once
// The caption bars of the program's browser windows, over the host's windows: the window's web view hears
// "nomvel:caption", the shell hears the band (kind 86) for the window, the stage moves the page below a sliding band,
// and the window manager carries out the window commands (iconify, maximize and restore, move and size by an edge)
// while a close goes to the window's close-request handlers.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/app_commands.hpp"
#include "nomvel/platform/host/webview_windows.hpp"
#include "nomvel/platform/win32/caption_bar.hpp"

namespace nomvel::desktop {

// Whether a new caption bar starts pinned: the value applied last in this process, else false while the store is
// unavailable, else whether `ui.window-controls-pinned` reads exactly "true".
bool caption_pinned_preference(std::optional<bool> applied, bool store_available,
                               const std::function<std::optional<std::string>()>& read_setting);

// What a browser window's caption reaches beyond its window.
struct BrowserCaptionPorts {
  // The shell's mailbox for the window: false when it does not admit the band.
  std::function<bool(double band)> report_band;
  // The window's stage: its caption inset, and forgetting the window.
  std::function<void(platform::win32::HWND window, double inset, bool animating)> stage_inset;
  std::function<void(platform::win32::HWND window)> forget_stage;
  std::function<void(std::string_view line)> log;
  // What the window was made to allow the person.
  bool resizable = true;
  bool maximizable = true;
};

// The window-manager side of a host window's caption: its commands, state and decorations.
class HostWindowCaption final : public platform::win32::CaptionBarHost {
 public:
  HostWindowCaption(std::weak_ptr<platform::host::HostWindow> window, BrowserCaptionPorts ports);
  void evaluate_script(std::string script) override;
  bool report_band(double band) override;
  void set_stage_inset(double inset, bool animating) override;
  void forget_stage() override;
  void log(std::string_view line) override;
  bool maximized() override;
  bool maximizable() override { return ports_.maximizable; }
  bool resizable() override { return ports_.resizable; }
  void window_command(platform::win32::WPARAM command, platform::win32::POINT at) override;
  std::optional<std::u16string> menu_text(platform::win32::WPARAM command) override;
  // No window menu of its own is shown here yet: nothing is chosen.
  std::optional<platform::win32::WPARAM> track_menu(const std::vector<MenuItem>& items,
                                                    platform::win32::WPARAM default_item,
                                                    platform::win32::POINT at) override;
  void set_decorations(bool decorated) override;

 private:
  std::weak_ptr<platform::host::HostWindow> window_;
  BrowserCaptionPorts ports_;
  platform::win32::HWND handle_ = platform::win32::kNoWindow;
};

// Builds the caption bar of a host window, which loses its system decorations; the window keeps them (and the
// answer is false) when no caption bar could be built.
bool create_caption_bar(platform::win32::CaptionBars& bars, platform::win32::PointerWatch* watch,
                        const std::shared_ptr<platform::host::HostWindow>& window, BrowserCaptionPorts ports,
                        bool pinned);

// The caption bars as `caption_replay` finds them: the bar of the window that holds the calling web view.
class HostCaptionBars final : public CaptionBars {
 public:
  explicit HostCaptionBars(std::function<platform::host::HostWindows*()> host) : host_(std::move(host)) {}
  std::shared_ptr<CaptionBar> caption_bar_of_webview(std::string_view label) override;

 private:
  std::function<platform::host::HostWindows*()> host_;
};

}  // namespace nomvel::desktop
