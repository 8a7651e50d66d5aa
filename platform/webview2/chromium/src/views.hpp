#pragma once
// The views of one browser process: each a page target opened as a chromeless popup of the process's hidden bootstrap
// page, with two sessions (the layer's own and the caller's), and its X window adopted into the container window the
// caller hosts it in.

#include <sys/types.h>

#include <deque>
#include <map>
#include <set>
#include <optional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/chromium/loader.hpp"
#include "nomvel/platform/webview2/save_dialog.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/platform/win32/x11_display.hpp"
#include "bootstrap_window.hpp"
#include "process_frames.hpp"
#include "profiles.hpp"
#include "view_drops.hpp"
#include "context_menus.hpp"
#include "keys.hpp"
#include "new_window_focus.hpp"
#include "new_windows.hpp"
#include "process_failures.hpp"
#include "view_focus.hpp"
#include "view_overlay.hpp"

namespace nomvel::platform::webview2::chromium {

class Downloads;
class ProfilePermissions;

class Views : public std::enable_shared_from_this<Views> {
 public:
  Views(UiLoop& loop, cdp::Connection& connection, pid_t browser_pid, win32::X11Display* display)
      : loop_(loop),
        connection_(connection),
        browser_pid_(browser_pid),
        display_(display),
        liveness_tick_(std::make_shared<SharedTick>(loop, kProbeInterval)),
        focus_(display != nullptr ? std::make_shared<ViewFocus>(display) : nullptr),
        extensions_(std::make_shared<BrowserExtensions>(loop, connection)),
        drops_(display != nullptr ? std::make_shared<ViewDrops>(display) : nullptr),
        keys_(display != nullptr ? std::make_shared<ViewKeys>(display) : nullptr),
        new_windows_(display, browser_pid),
        // The browser, just started, is about to map its bootstrap page's window.
        bootstrap_hold_(new_windows_.hold()) {}

  // What paces the liveness probes of every view of the browser, and the watch of its GPU process.
  const std::shared_ptr<SharedTick>& liveness_tick() const { return liveness_tick_; }
  // What every view keeps alive while it exists (the environment and its browser).
  void set_owner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // An event of the browser's own session (target discovery and attachment).
  void on_browser_event(std::string_view method, std::string_view params);
  // Pauses every request for a made-up host on the browser's own session, behind each view's and worker's own
  // interception, so that one nobody answered fails closed instead of reaching loopback.
  void hold_made_up_hosts();
  // Starts a view inside `parent`; `completed` runs once, on the loop.
  Hr create(HWND parent, CreateControllerCompleted completed);
  // The same in a profile of the browser's: its bootstrap page is opened first (profiles.hpp).
  Hr create(HWND parent, ProfileKey profile, CreateControllerCompleted completed);
  // The browser ended: every view is told, and every creation still waiting fails.
  void browser_exited();
  // A process that serves every view failed (the GPU process): each view is told.
  void process_failed_everywhere(ProcessFailedKind kind);
  // Views kept over their containers instead of adopted into them (view_overlay.hpp).
  // Such a view is the window manager's to focus like any other window, so no wait keeps focus from it.
  void use_overlays() {
    if (display_ != nullptr) overlay_ = std::make_shared<ViewOverlay>(display_);
    bootstrap_hold_.reset();
  }
  // What opens the bootstrap pages of the profiles other than the first page's.
  void set_profile_starter(std::unique_ptr<ProfileStarter> starter, std::string bootstrap_url) {
    profile_starter_ = std::move(starter);
    bootstrap_url_ = std::move(bootstrap_url);
  }
  // The title the browser's first page was opened with (titled_bootstrap_url), by which its window is withdrawn.
  void set_default_bootstrap_token(std::string token) { default_bootstrap_token_ = std::move(token); }
  // The profile the browser's first page was opened in, the bootstrap of its views (the default profile unless the
  // browser was started in another); any other profile's bootstrap is opened by a start of its own.
  void set_first_profile(ProfileKey profile) { first_profile_ = std::move(profile); }
  // The user-data folder and what the profiles ask of their environment.
  void set_profile_services(ProfileServices services) {
    services_ = std::make_shared<const ProfileServices>(std::move(services));
  }

  // Where the downloads of the views' pages go (downloads.hpp).
  void set_downloads(std::shared_ptr<Downloads> downloads);
  // Where the profiles' permission settings are kept (permissions.hpp).
  void set_permissions_folder(std::string folder) { permissions_folder_ = std::move(folder); }
  // What saves a page with a dialog, and where a page saved without one goes (save_as.hpp).
  void set_saving(std::shared_ptr<SaveDialog> dialog, std::string default_folder) {
    save_dialog_ = std::move(dialog);
    save_folder_ = std::move(default_folder);
  }

  // What chooses the files of a page's file input (save_dialog.hpp); none leaves it to the browser.
  void set_opening(std::shared_ptr<OpenDialog> dialog) { open_dialog_ = std::move(dialog); }

  // Who is told of each step of a view's creation.
  void set_creation_steps(std::function<void(ViewCreationStep)> steps) { creation_steps_ = std::move(steps); }
  // Runs the editing command ("undo", "redo", "cut", "copy", "paste", "selectAll") in the view whose window holds
  // the keyboard focus, as its shortcut would there: false for another name or when none of the views holds it.
  bool run_focused_editing_command(std::string_view command);
  // The browser's processes with the frames of the views each renderer serves (process_frames.hpp).
  Hr process_extended_infos(GetProcessExtendedInfosCompleted completed);
  // What shows the menus the host leaves to the layer; with `saves_refused`, the menus save nothing (the loader
  // refuses downloads).
  void set_context_menus(std::shared_ptr<ContextMenuPresenter> presenter, bool saves_refused) {
    menu_presenter_ = std::move(presenter);
    saves_refused_ = saves_refused;
  }

  struct Pending;
  struct Target;

 private:
  void open_next();
  void open_popup(int attempt);
  void attached(const std::string& session, const std::string& target_id, const std::string& opener);
  void find_window(std::shared_ptr<Pending> pending, int attempt);
  void adopt(std::shared_ptr<Pending> pending, unsigned long window, int attempt);
  void finish(std::shared_ptr<Pending> pending, Hr hr);
  ContextMenuServices context_menu_services(const std::shared_ptr<Target>& target) const;
  // A page of one of our views opened a popup (new_windows.hpp).
  void popup_attached(std::shared_ptr<Target> opener, const std::string& session, const std::string& target_id);
  void raise_new_window(const std::string& target_id);
  // A request of an undecided popup: held until the popup is decided (a refused window reaches no site).
  void popup_request_paused(const std::string& target_id, const std::string& session, std::string_view params);
  // A popup left to the browser: its held requests go on and it is no longer watched.
  void release_popup(const std::string& session, const std::vector<std::string>& held);
  // The page of `target` opened a file input's chooser: the program's chooser answers it.
  void file_chooser_opened(const std::shared_ptr<Target>& target, std::string_view params);
  // The page of `opener` asked for a new window at `url` (its window-open event).
  void window_asked(const std::string& opener, PopupAddresses::Request request);
  // The bootstrap page of another profile arrived.
  void profile_page_attached(const std::string& session, const std::string& target_id, const std::string& context);
  // Takes a bootstrap page's window off the screen (bootstrap_window.hpp); views open once it is off, or a view
  // opened under it would start out hidden.
  void withdraw_bootstrap(const std::string& session, std::string token);
  // A bootstrap page whose renderer went is loaded again.
  void reload_bootstrap(const std::string& session);
  // Ends every waiting creation in `profile` with `hr`.
  void fail_profile(const ProfileKey& profile, Hr hr);
  std::vector<std::shared_ptr<Target>> targets_in_view_order() const;
  // The one profile object of `profile`, made with its first view.
  std::shared_ptr<ChromiumProfile> profile_object(const ProfileKey& profile);

  // A profile's hidden bootstrap page, every view of the profile a popup of it.
  struct Bootstrap {
    std::string target;
    std::string session;
    std::string context;  // its browserContextId
    bool started = false;
  };
  const Bootstrap& bootstrap_of(const ProfileKey& profile) { return profiles_[profile]; }

  struct Popup {
    std::weak_ptr<Target> opener;
    std::string session;
    std::string url;
    bool raised = false;
    // Unknown until its opener's request is seen, and a window nobody is known to have asked for had no gesture.
    bool user_gesture = false;
    std::vector<std::string> held;  // its paused requests' ids, until it is decided
  };

  UiLoop& loop_;
  cdp::Connection& connection_;
  pid_t browser_pid_;
  win32::X11Display* display_;
  std::shared_ptr<SharedTick> liveness_tick_;
  ProfileKey first_profile_;  // whose bootstrap the browser's first page is
  bool first_page_arrived_ = false;
  std::map<ProfileKey, Bootstrap> profiles_;    // each profile's, once asked for
  std::optional<ProfileKey> starting_profile_;  // whose bootstrap page is awaited
  std::uint64_t profile_starts_ = 0;
  std::unique_ptr<ProfileStarter> profile_starter_;
  std::string bootstrap_url_;
  std::string default_bootstrap_token_ = bootstrap_window_token();
  std::string profile_bootstrap_token_;            // the title of the awaited profile's bootstrap page
  std::deque<std::shared_ptr<Pending>> waiting_;   // not yet opened
  std::shared_ptr<Pending> opening_;               // window.open sent, its target not yet attached
  std::map<std::string, std::weak_ptr<Target>> targets_;  // by target id
  std::uint64_t next_token_ = 1;
  std::uint32_t frame_ids_ = 0;  // the last main-frame number given
  int withdrawing_ = 0;  // bootstrap windows still on the screen
  std::weak_ptr<void> owner_;
  std::shared_ptr<ViewFocus> focus_;
  std::shared_ptr<BrowserExtensions> extensions_;  // the default profile's
  std::shared_ptr<ViewDrops> drops_;
  std::shared_ptr<ViewKeys> keys_;
  NewWindowFocus new_windows_;
  std::unique_ptr<NewWindowFocus::Hold> bootstrap_hold_;  // while a bootstrap page's window is awaited
  std::shared_ptr<ViewOverlay> overlay_;  // set in the fallback way of hosting views
  std::map<std::string, Popup> popups_;  // by target id, until decided
  PopupAddresses popup_addresses_{kPopupAddressWait};
  std::shared_ptr<Downloads> downloads_;
  std::string permissions_folder_;
  std::shared_ptr<SaveDialog> save_dialog_;
  std::shared_ptr<OpenDialog> open_dialog_;
  std::string save_folder_;
  std::map<ProfileKey, std::shared_ptr<ProfilePermissions>> permissions_;
  std::shared_ptr<ProfilePermissions> permissions_of(const ProfileKey& profile);
  std::shared_ptr<ContextMenuPresenter> menu_presenter_;
  bool saves_refused_ = false;
  std::shared_ptr<const ProfileServices> services_ = std::make_shared<const ProfileServices>();
  std::map<ProfileKey, std::shared_ptr<ChromiumProfile>> profile_objects_;
  // The shared and service workers of the views' profiles, by session.
  struct Worker {
    WebResourceRequestSourceKinds kind = WebResourceRequestSourceKinds::SHARED_WORKER;
    std::string context;  // its browserContextId
  };
  std::map<std::string, Worker> workers_;
  // Pages the layer attached to itself, whose attach events are not new targets (one entry per attach).
  std::multiset<std::string> explicit_attaches_;
  std::function<void(ViewCreationStep)> creation_steps_;
  void note_step(ViewCreationStep step) {
    if (creation_steps_) creation_steps_(step);
  }
  void worker_attached(const std::string& session, WebResourceRequestSourceKinds kind, std::string context);
  void send_worker_patterns(const std::string& session, const Worker& worker);
  void reissue_worker_patterns();
  void worker_paused(const std::string& session, std::string_view params);
  std::vector<GetProcessExtendedInfosCompleted> extended_info_waiters_;  // answered by the query that runs
  void trace_next_page(
      std::shared_ptr<std::vector<std::weak_ptr<Target>>> pages,
      std::shared_ptr<std::vector<std::pair<std::weak_ptr<Target>, std::vector<TracedFrame>>>> traced);
  void answer_extended_infos(const std::vector<std::pair<std::weak_ptr<Target>, std::vector<TracedFrame>>>& traced);
};

}  // namespace nomvel::platform::webview2::chromium
