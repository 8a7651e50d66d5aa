#pragma once
// The web-view layer on Debian's browser: the loader's entry points. An environment is the browser process of one
// user-data folder (one process per folder, however the folder is named), started with the caller's options and
// ready once the browser answered on its DevTools pipe.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/context_menu_presenter.hpp"
#include "nomvel/platform/webview2/save_dialog.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/x11_display.hpp"

namespace nomvel::platform::webview2::chromium {

// The steps of a view's creation, in order: its page target attached, its X window found, the window adopted into
// its container (or kept over it).
enum class ViewCreationStep : std::uint8_t { target_attached, window_found, adopted };

struct LoaderOptions {
  // The browser binary; tests point it at a stand-in.
  std::string binary;
  // The hidden first page of every browser process.
  std::string bootstrap_url = "data:text/html,<title>nomvel</title>";
  // Where views are hosted; without one, CreateCoreWebView2Controller answers E_NOTIMPL.
  win32::X11Display* display = nullptr;
  // The fallback way of hosting views: each stays a window the window manager keeps over its container, moved with
  // it, instead of being adopted into it (no clipping; moves lag).
  bool overlay_views = false;
  // The privileged windows' loader: the browser refuses every download of its environments, none is ever raised.
  bool deny_downloads = false;
  // Each browser opens its first page in the default profile's private mode rather than in the default profile: for
  // a loader whose views are all private, whose first view then needs no second start of the browser to open that
  // profile's first page (about 130 ms). A view of the default profile is still made; its profile is then opened as
  // any other.
  bool first_page_in_private = false;
  // The folder of the result path a download's DownloadStarting proposes; empty: "Downloads" in the user's home.
  std::string downloads_folder = {};
  // Asked for a path when a page is saved with a dialog; without one such saves are cancelled.
  std::shared_ptr<SaveDialog> save_dialog = {};
  // Asked for the files a page's file input takes; without one the browser's own chooser shows.
  std::shared_ptr<OpenDialog> open_dialog = {};
  // User-data folders below this folder are disposable: ClearBrowsingDataAll on one of their profiles ends the
  // browser and deletes the folder (with the browser's private home beside it). Empty: none is.
  std::string disposable_root{};
  // Told of each step of every view's creation as it is reached, on the loop (the benchmarks time them); may be empty.
  std::function<void(ViewCreationStep)> creation_steps = {};
  // Shows the context menus that hosts leave to the layer; without one they are not shown.
  std::shared_ptr<ContextMenuPresenter> context_menu_presenter = {};
  // Where the browser's answer for its version is kept between starts of the program (a folder of the person's own
  // that lasts a session); empty: the browser is asked each time.
  std::string version_record_folder = {};
};

// Answers for a user-data folder that a browser of another process holds: the lock violation of the folder.
inline constexpr std::uint32_t kFolderInUseError = 33;

// Creates the loader on `loop`, whose thread is the UI thread of every environment it makes.
std::unique_ptr<Loader> make_loader(UiLoop& loop, LoaderOptions options);

// An Edit menu's command ("undo", "redo", "cut", "copy", "paste", "selectAll") run in whichever view of the loader's
// browsers holds the keyboard focus, as the command's shortcut would run there. False, doing nothing, for another
// name, a loader of another implementation, or when none of its views holds the focus. On the loop.
bool run_editing_command_in_focused_view(Loader& loader, std::string_view command);

}  // namespace nomvel::platform::webview2::chromium
