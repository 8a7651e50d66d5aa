#pragma once
// The native pieces of the host's user interface that the program asks for by value: file choosers and popup
// menus. The completions run once, on the main thread, when the person has chosen or dismissed. Message boxes are
// the dialog service's (application.hpp).

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/platform/host/application.hpp"
#include "nomvel/platform/win32/types.hpp"

namespace nomvel::platform::host {

struct FileFilter {
  std::string name;                     // "Images"
  std::vector<std::string> extensions;  // without the dot: "png", "jpg"
  friend bool operator==(const FileFilter&, const FileFilter&) = default;
};

struct FileDialogRequest {
  enum class Kind : std::uint8_t { Open, Save, Folder };
  Kind kind = Kind::Open;
  std::string title;
  std::vector<FileFilter> filters;
  std::string default_name;  // Save: the name offered
  std::string folder;        // where the chooser starts; empty: its own choice
  friend bool operator==(const FileDialogRequest&, const FileDialogRequest&) = default;
};

// The chosen path, or nothing when the person cancelled.
using FileDialogCompletion = std::move_only_function<void(std::optional<std::string> path)>;

struct MenuItem {
  std::string id;  // reported when chosen; empty for a separator
  std::string label;
  bool enabled = true;
  std::optional<bool> checked;  // a check item when set
  bool separator = false;
  std::vector<MenuItem> submenu;
  // The key combination shown beside the label ("CmdOrCtrl+T"); the menu only shows it, the key is bound elsewhere.
  std::optional<std::string> accelerator;
  // An entry the host carries out itself instead of reporting it: the window entries ("minimize", "maximize",
  // "close") on the window that showed the menu, the editing entries ("undo", "copy"...) on the focused web view.
  std::string predefined = {};
  // The picture drawn before the label: 32 x 32 RGBA pixels, row by row (4,096 bytes); empty for none.
  std::vector<std::uint8_t> icon = {};
  friend bool operator==(const MenuItem&, const MenuItem&) = default;
};

inline constexpr std::size_t kMenuIconSide = 32;
inline constexpr std::size_t kMenuIconBytes = kMenuIconSide * kMenuIconSide * 4;

// The host's own text of a predefined window entry ("Minimize", "Maximize", "Close"); empty for any other.
std::string_view predefined_window_entry_text(std::string_view predefined);

// The chosen item's id, or nothing when the menu was dismissed.
using MenuCompletion = std::move_only_function<void(std::optional<std::string> id)>;

class NativeUi {
 public:
  virtual ~NativeUi() = default;
  // Main thread.
  virtual void choose_file(FileDialogRequest request, FileDialogCompletion completion) = 0;
  // Main thread. Pops the menu up at (x, y) in logical pixels of the window's client area; false when it could not
  // be shown (the completion is then dropped without a call).
  virtual bool popup_menu(win32::HWND window, double x, double y, std::vector<MenuItem> items,
                          MenuCompletion completion) = 0;
  // Main thread. Where the pointer is, in logical pixels of the window's client area; none when it is outside the
  // client area or the window cannot be asked. A menu asked for without a point opens there.
  virtual std::optional<std::pair<double, double>> pointer_position(win32::HWND window) = 0;
};

class HostWindows;

// Pop-up menus over the host's windows, each named by the label of the web view it holds: what a command needs to
// place a menu at a logical point of the calling window, and the pop-up. Main thread.
class WindowMenus {
 public:
  virtual ~WindowMenus() = default;
  // The client area's size in physical pixels; none for an unknown window or a failed query.
  virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(std::string_view label) = 0;
  // Physical pixels per logical pixel; none for an unknown window.
  virtual std::optional<double> scale_factor(std::string_view label) = 0;
  // As NativeUi::popup_menu, in the window of `label`; a chosen predefined entry is carried out here and
  // reported as nothing chosen.
  virtual bool popup_menu(std::string_view label, double x, double y, std::vector<MenuItem> items,
                          MenuCompletion completion) = 0;
  // As NativeUi::pointer_position, in the window of `label`; none for an unknown window.
  virtual std::optional<std::pair<double, double>> pointer_position(std::string_view label) = 0;
};

// Runs a predefined editing entry's command ("undo", "redo", "cut", "copy", "paste", "selectAll") in the web view
// that holds the keyboard focus: false when none took it.
using EditingCommandRunner = std::function<bool(std::string_view command)>;

// Over the host's windows as `windows` finds them at each call (null while there are none) and the native menus.
// The predefined entries are carried out here and reported as nothing chosen, on the window that showed the menu:
// "minimize" iconifies it, "maximize" toggles its maximised state, "close" asks it to close as the window manager's
// close button does; the editing entries go to `editing` (without one they do nothing).
std::shared_ptr<WindowMenus> host_window_menus(std::function<const HostWindows*()> windows,
                                               std::shared_ptr<NativeUi> ui, EditingCommandRunner editing = {});

// For the blocking pool: asks the main thread to show the chooser and waits until the person has chosen (a path) or
// cancelled (nothing). Refused on the main thread itself, once the main thread's loop has ended, and when the
// chooser went without an answer.
std::expected<std::optional<std::string>, std::string> choose_file_and_wait(NativeUi& ui, UiLoop& loop,
                                                                            FileDialogRequest request);

// A chooser that a blocking-pool job waits on: the chosen path, nothing when the person cancelled, or why no chooser
// could be shown. Held in managed state by the commands that ask the person for a file.
class BlockingFileChooser {
 public:
  virtual ~BlockingFileChooser() = default;
  virtual std::expected<std::optional<std::string>, std::string> choose_and_wait(FileDialogRequest request) = 0;
};
// The native chooser shown through the main thread's loop (`choose_file_and_wait`); `ui` and `loop` outlive it.
std::shared_ptr<BlockingFileChooser> main_thread_file_chooser(NativeUi& ui, UiLoop& loop);

}  // namespace nomvel::platform::host
