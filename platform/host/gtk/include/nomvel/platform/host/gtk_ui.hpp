#pragma once
// Message boxes, file choosers and popup menus drawn by GTK 3. GTK runs on the main thread, and GLib's main context
// is driven from the host's own loop each turn (prepare, query, check, dispatch): the context's descriptors are
// watched on the loop and its next timeout is a loop timer, so a nested wait of the loop (a blocking message box)
// keeps both running, and there is no second main loop.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/host/native_ui.hpp"
#include "nomvel/platform/host/theme.hpp"
#include "nomvel/platform/poll_loop.hpp"

namespace nomvel::platform::host {

// GTK's key value for the key part of an accelerator text ("[", "PageDown", "F5"); 0 for a key GTK cannot name.
unsigned accelerator_keyval(std::string_view key);

class GtkUi final : public NativeUi, public DialogService {
 public:
  // Opens GTK on the X display (DISPLAY). Main thread; once per process.
  static std::expected<std::unique_ptr<GtkUi>, std::string> start(PollLoop& loop);
  ~GtkUi() override;
  GtkUi(const GtkUi&) = delete;
  GtkUi& operator=(const GtkUi&) = delete;

  // Returns at once; the completion runs on the main thread when the box is closed.
  void show_message(MessageDialog dialog, DialogCompletion completion) override;
  // Main thread: shows the box and serves the loop until it is closed.
  DialogAnswer show_message_blocking(MessageDialog dialog);
  void choose_file(FileDialogRequest request, FileDialogCompletion completion) override;
  bool popup_menu(win32::HWND window, double x, double y, std::vector<MenuItem> items,
                  MenuCompletion completion) override;
  std::optional<std::pair<double, double>> pointer_position(win32::HWND window) override;

  // The desktop's theme now: the settings portal's "color-scheme" where a portal answers over the session bus, else
  // GTK's dark preference as GTK has read it (its settings file and the X settings).
  Theme system_theme();
  // `changed` runs on the main thread with the new theme whenever either source changes.
  void watch_system_theme(std::function<void(Theme)> changed);
  // Reads what the theme's first reading needs (GTK's settings, the session bus) while the loop has nothing else to
  // do, so that the first window's set-up does not wait for them.
  void prepare_system_theme();

  // Whether the program's popup menus take the dark palette, asked as each popup opens; without it GTK's dark
  // preference decides.
  void set_menu_dark(std::function<bool()> dark) { menu_dark_ = std::move(dark); }
  // The settings portal's "contrast" (asked once), else a GTK theme named for high contrast: the menus are then the
  // theme's own.
  bool high_contrast();

  // Runs GLib's ready work now and arms the loop for the next (tests call it after poking the display).
  void pump();

 private:
  explicit GtkUi(PollLoop& loop);
  void rearm(int timeout_ms, const std::vector<int>& fds);

  PollLoop& loop_;
  std::function<void(Theme)> theme_changed_;
  std::function<bool()> menu_dark_;
  std::optional<bool> portal_contrast_;
  unsigned portal_subscription_ = 0;
  std::vector<std::uint64_t> watches_;
  std::optional<LoopTimerId> timer_;
  std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
  bool pumping_ = false;
};

}  // namespace nomvel::platform::host
