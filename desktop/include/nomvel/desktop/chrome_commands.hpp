#pragma once
// The browser frame's own commands: profiles, the sidebar and its divider, the frame's dialogs, onboarding's
// essential sites, the Work pane and the overlay panel. Each checks what it can without the shell (caller, bounds,
// identifiers) and either queues one operation, sends one message without a token, or changes native window state
// through a task posted to the UI thread. Pointer-rate commands (the divider, the pane's moves) mint no token.

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/ports/profile_avatar.hpp"
#include "nomvel/desktop/command_frame.hpp"
#include "nomvel/ipc/calls.hpp"
#include "nomvel/ipc/launcher.hpp"
#include "nomvel/ipc/layout.hpp"
#include "nomvel/ipc/window_arguments.hpp"

namespace nomvel::desktop {

// ---- The UI thread -----------------------------------------------------------------------------------------------

// Hands a task to the UI loop, to run after the current command has answered (managed state); false when the loop
// took nothing. Without one in managed state every post fails.
struct MainThreadRunner {
  std::function<bool(std::move_only_function<void()>)> post;
};

// ---- Profiles ----------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxProfileNameBytes = 256;
inline constexpr std::size_t kMaxAvatarTokenBytes = 64;

// The picture of the latest successful photo pick and the token it was handed out under; one per process. A new pick
// replaces it whole; reading it leaves it in place, so one token serves several commands.
class PendingAvatarPick {
 public:
  void replace(std::string token, app::ProfilePhoto picture);
  // A new reference to the picture when `token` has exactly the stored bytes; none otherwise.
  app::ProfilePhoto find_picked_avatar(std::string_view token) const;

 private:
  mutable std::mutex mutex_;
  std::string token_;
  app::ProfilePhoto picture_;
};
PendingAvatarPick& pending_avatar_pick();

struct ConvertedAvatar {
  app::ProfileAvatar avatar;
  app::ProfilePhoto photo;  // the photo style's picture; null for the other styles
};
// The avatar the shell receives: none for a hue above 9, a symbol above 15, or a photo style without a token of at
// most 64 bytes that names the pending pick. Other styles ignore the token.
std::optional<ConvertedAvatar> convert_profile_avatar(const ipc::ProfileAvatarInputV1& input,
                                                      const PendingAvatarPick& pick = pending_avatar_pick());

// ---- Sidebar and divider -----------------------------------------------------------------------------------------

inline constexpr double kMinSidebarWidth = 56;
inline constexpr double kMaxSidebarWidth = 460;
inline constexpr double kMaxWidthRevision = 9'007'199'254'740'991.0;  // 2^53 - 1
inline constexpr std::size_t kMaxEssentialSiteBytes = 32;

// The divider's pointer coordinates follow the tab strip's rule (`is_strip_coordinate`).
bool is_sidebar_width(double width);
// Finite, whole and from 1 to 2^53 - 1.
bool is_width_revision(double revision);

// The window layer's pointer tracking of the sidebar's edge (managed state), asked on the UI thread.
class SidebarPointerTracking {
 public:
  virtual ~SidebarPointerTracking() = default;
  // Stores the width under the label, replacing an earlier one.
  virtual void record_sidebar_width(std::string_view label, double width) = 0;
  // Records or forgets the label's hidden sidebar and registers or unregisters its window for edge tracking.
  virtual void track_hidden_sidebar(const platform::host::WebviewWindow& caller, bool hidden) = 0;
};

// ---- Work pane ---------------------------------------------------------------------------------------------------

// The rectangle when x and y are finite within 1,000,000 of zero and width and height finite, above 0 and at most
// 1,000,000.
std::optional<ipc::WorkPaneRect> check_work_pane_rect(const ipc::WorkPaneRect& rect);

// What the Work host answers these commands (managed state).
class WorkHostState {
 public:
  virtual ~WorkHostState() = default;
  // Whether some Work lead run has not finished.
  virtual bool any_work_running() const = 0;
  // Marks every person hand-over still in an active phase ended and tells the shell of each with its wake-up
  // (`shell_kind::kWakeUp`, which carries nothing).
  virtual void end_active_hand_overs() = 0;
};

// The cancellation signal of one pending connection sign-in: a value that turns to cancelled once, with a version
// and the count of those still listening.
class SignInCancellation {
 public:
  class Listener {
   public:
    explicit Listener(std::shared_ptr<SignInCancellation> signal);
    ~Listener();
    Listener(Listener&& other) noexcept = default;
    Listener& operator=(Listener&&) = delete;
    Listener(const Listener&) = delete;
    bool cancelled() const;
    // Blocks until the cancellation is sent.
    void wait_cancelled() const;

   private:
    std::shared_ptr<SignInCancellation> signal_;
  };

  static Listener listen(const std::shared_ptr<SignInCancellation>& signal);
  std::size_t listeners() const;
  std::uint64_t version() const;
  // Turns the value to cancelled, advances the version and wakes the waiters.
  void cancel();
  // Runs `wake` once the value turns to cancelled, at once when it has; asynchronous waiters hear of it so.
  void on_cancel(std::move_only_function<void()> wake);

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::move_only_function<void()>> wakes_;
  std::size_t listeners_ = 0;
  std::uint64_t version_ = 0;
  bool cancelled_ = false;
};

// The pending connection sign-ins of the process, keyed by profile and connection texts compared byte for byte.
class ConnectionSignInRegistry {
 public:
  // The sign-in's side: records its request and the signal it listens on, replacing an earlier entry of the key,
  // whose sign-in is cancelled: the newer one wins.
  std::shared_ptr<SignInCancellation> put(std::string profile, std::string connection, std::string request_id);
  // Sends the cancellation when the entry exists, names `request_id` and its signal still has a listener; the entry
  // stays.
  bool cancel(std::string_view profile, std::string_view connection, std::string_view request_id);
  // Cancels whichever sign-in of the key is in progress; false when none is.
  bool cancel_connection(std::string_view profile, std::string_view connection);
  // A sign-in's end: removes the entry only while it is still this request's, so a newer one keeps its own.
  void end(std::string_view profile, std::string_view connection, std::string_view request_id);
  bool holds(std::string_view profile, std::string_view connection, std::string_view request_id);

 private:
  struct Entry {
    std::string request_id;
    std::shared_ptr<SignInCancellation> signal;
  };
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Entry, std::less<>> entries_;
};
ConnectionSignInRegistry& connection_sign_ins();

// ---- Overlay panel -----------------------------------------------------------------------------------------------

// The native side of the overlay panel, asked on the UI thread.
class PanelSurface {
 public:
  virtual ~PanelSurface() = default;
  virtual void present_panel() = 0;
  virtual void apply_panel_intent(const ipc::PanelIntent& intent) = 0;
  // The panel window's height in device pixels and its scale; none while the window cannot be placed.
  struct WindowSize {
    double height = 0;
    double scale = 1;
  };
  virtual std::optional<WindowSize> panel_window_size() const = 0;
  virtual void resize_panel_window(double height) = 0;
};

// The overlay's shared record (managed state "overlay"). Its lock is held only to read or write the fields.
class OverlayState {
 public:
  struct Fields {
    bool panel_ready = false;
    // The current presentation's panel was put on the screen: between a presentation's start and its showing there
    // is nothing on the screen for the person to have left.
    bool panel_shown = false;
    bool stopped = false;  // nothing is presented while raised
    double panel_height = 250;  // the panel as built, until its content reports its own height
    std::uint64_t layout_revision = 0;
    ipc::PanelState panel;  // its `switcher` is the current tab-switcher view
    std::uint64_t revision = 0;  // the counter `panel.revision` writes
  };
  explicit OverlayState(std::shared_ptr<PanelSurface> surface) : surface_(std::move(surface)) {}
  template <class F>
  decltype(auto) locked(F&& f) {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(fields_);
  }
  PanelSurface& surface() const { return *surface_; }

 private:
  std::mutex mutex_;
  Fields fields_;
  std::shared_ptr<PanelSurface> surface_;
};

// The intents that arrive before the overlay exists (managed state), at most 32, with the step that starts the
// waiter on the asynchronous runtime when one is registered.
class PendingPanelIntents {
 public:
  static constexpr std::size_t kMaxPending = 32;
  // Registers the waiter's start step; it is taken by the next appended intent.
  void set_waiter(std::move_only_function<void()> start);
  // False, the intent dropped, once 32 wait. A registered waiter is started after the lock is let go.
  bool append(ipc::PanelIntent intent);
  std::deque<ipc::PanelIntent> take_all();

 private:
  std::mutex mutex_;
  std::deque<ipc::PanelIntent> intents_;
  std::move_only_function<void()> waiter_;
};

// Clears the pending recovery of a privileged renderer that reports itself alive (managed state).
class RendererRecoveryMarks {
 public:
  virtual ~RendererRecoveryMarks() = default;
  virtual void mark_renderer_alive(std::string_view label) = 0;
};

// The wrapper of a built profile, sidebar, divider, essentials, Work pane or panel command, or none; the first two
// ask only their own family.
CommandWrapper chrome_command_wrapper(std::string_view name);
CommandWrapper profile_command_wrapper(std::string_view name);
CommandWrapper work_pane_command_wrapper(std::string_view name);

}  // namespace nomvel::desktop
