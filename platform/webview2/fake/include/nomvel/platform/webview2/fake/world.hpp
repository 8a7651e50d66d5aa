#pragma once
// The deterministic fake of the web-view layer. One FakeWorld is the loader of environments, their browsers, and
// everything those browsers do. It owns a virtual clock (a platform::ManualClock, so that code waiting on a Clock&
// sees the same time) and one event queue (the platform::ManualLoop on that clock): nothing happens until the test
// calls run_until_idle() or advance(), and a nested run_until (engine code pumping while it waits) drains the queue
// inside the wait.
//
// Order of events (every step below is its own closure on the loop, queued only when the step before it ended, so a
// handler that pumps the loop never sees a later step of its own navigation run inside it):
//
//   Navigate / NavigateToString / Reload / GoBack / GoForward return at once, before any event. Then:
//   1. NavigationStarting (IsRedirected false). Cancelled: 6 with OPERATION_CANCELED, nothing else.
//   2. The document request: a WebResourceRequested filter matching it (context DOCUMENT) raises
//      WebResourceRequested; a response put there answers it, else (and for an unfiltered request) the route of
//      FakeWeb answers after its delay, and a URL without a route answers 404 (the fake has no network).
//      A redirect raises 1 again with IsRedirected true and the same NavigationId (at most 20 hops, then
//      REDIRECT_FAILED). A route failure goes to ContentLoading with IsErrorPage, then 6 with its status (an
//      aborted one, OPERATION_CANCELED, straight to 6). The blank page and data URLs answer without a request, and
//      NavigateWithWebResourceRequest's headers go with the first request only.
//   A Navigate to another fragment of the current document is no navigation: SourceChanged, then HistoryChanged.
//   3. ContentLoading (IsErrorPage false); the document changes here (scripts added with
//      AddScriptToExecuteOnDocumentCreated count as run in it).
//   4. SourceChanged (when the URL changed), then HistoryChanged.
//   5. DocumentTitleChanged (when the title changed: the document's <title>, else its URL).
//   6. NavigationCompleted: IsSuccess for a status below 400, else FALSE with UNKNOWN and the status.
//   Every NavigationId gets exactly one NavigationCompleted: a navigation superseded by a newer one, stopped, or
//   ended by its renderer or browser, gets one with OPERATION_CANCELED, queued before the newer one's step 1.
//   Answers held back as stale (fail_next) come after 6.
//
//   Completions (ExecuteScript, AddScriptToExecuteOnDocumentCreated, CallDevToolsProtocolMethod, GetCookies,
//   CapturePreview, controller and environment creation) are queued when the call is made, so they run in call
//   order, first in first out; ExecuteScript evaluates against the document current when its completion runs.
//
//   CallDevToolsProtocolMethod answers a method a test scripted with FakeCdp::on; else the fake answers a few
//   itself, as the browser would: Page.getNavigationHistory (the view's entries), Page.getFrameTree (the top frame,
//   id "frame-<view number>"), Runtime.enable / Runtime.disable (while on, each new context is announced to the
//   receivers of Runtime.executionContextCreated: the top document's at once and at each step 3, an isolated world's
//   before the answer that names it), Page.createIsolatedWorld (of the top frame only) and
//   Browser.getWindowForTarget; anything else fails with E_FAIL and the protocol's "wasn't found" error.
//
//   Requests a view decides (WebResourceRequested, NewWindowRequested, DownloadStarting, PermissionRequested,
//   BasicAuthenticationRequested, ClientCertificateRequested, ServerCertificateErrorDetected,
//   LaunchingExternalUriScheme, SaveAsUIShowing) are answered when their handlers return, or, when one took the
//   deferral, when it completes; a deferral dropped uncompleted answers the refusing default (a request continued,
//   a permission denied, everything else cancelled) on the next step.
//
//   The browser's exit: each view's ProcessFailed (BROWSER_PROCESS_EXITED) and the end of its open navigation, in
//   view order, then the environment's BrowserProcessExited. After Controller::Close nothing more is raised for the
//   view; script answers and find completions still owed answer HRESULT_FROM_WIN32(ERROR_INVALID_STATE).
//
// Profiles: one per (name, private mode) of an environment, with its own cookies. Password saving and autofill read
// back off, as the browser layer seeds them, and putting them on is refused (E_ACCESSDENIED). Clearing empties the
// cookies when the kinds include them (the fake keeps no other site data); a time range is cleared whole and flagged
// range_ignored. A page's matchMedia("(prefers-color-scheme: …)") follows the profile's colour scheme.
//
// Faults (member names are the WebView2 names): fail the n-th call of a member (at the call, or through its
// completion), drop the n-th completion, delay it, hold the n-th ExecuteScript answer until after the next navigation
// (evaluated against the old document), withhold a versioned interface (E_NOINTERFACE), settings whose read-back
// stays TRUE, the browser's exit (NORMAL or FAILED), a renderer crash and an unresponsive renderer.
//
// Suspension: TrySuspend completes FALSE on a visible view, else TRUE; any later call on the view (a navigation,
// a script, a capture, a protocol call, showing it) resumes it first ("view N Resume" in the trace).
// MemoryUsageTargetLevel is recorded; LOW asks the layer session for HeapProfiler.collectGarbage. CapturePreview of
// a hidden view is refused at the call with HRESULT_FROM_WIN32(ERROR_INVALID_STATE); of a shown one it is a PNG or
// JPEG of the controller's bounds (1 to 4,096 pixels a side) in its default background colour (the fake draws no
// page), written through the stream until the stream refuses.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "nomvel/platform/manual_loop.hpp"
#include "nomvel/platform/webview2/accelerator_keys.hpp"
#include "nomvel/platform/webview2/context_menu.hpp"
#include "nomvel/platform/webview2/fake/ledger.hpp"
#include "nomvel/platform/webview2/fake/scripted.hpp"
#include "nomvel/platform/webview2/save_dialog.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::fake {

class FakeEnvironment;
class FakeWebView;

// The versioned groups a test can withhold.
enum class Interface : std::uint8_t {
  WebView_2,
  WebView_3,
  WebView_4,
  WebView_5,
  WebView_8,
  WebView_10,
  WebView_11,
  WebView_13,
  WebView_14,
  WebView_15,
  WebView_16,
  WebView_18,
  WebView_19,
  WebView_20,
  WebView_25,
  WebViewFind,
  Settings2,
  Settings3,
  Settings4,
  Settings5,
  Settings6,
  Settings7,
  Settings8,
  Settings9,
  Environment5,
  Environment7,
  Environment8,
  Environment10,
  EnvironmentFind,
  Controller2,
  Profile4,
  Profile2,
  Profile7,
  WebView_22,
  Environment13,
};

// Boolean settings whose read-back a test can make stay TRUE after a put of FALSE.
enum class StickySetting : std::uint8_t {
  AreBrowserAcceleratorKeysEnabled,
  IsPasswordAutosaveEnabled,
  IsGeneralAutofillEnabled,
  IsReputationCheckingRequired,
};

// Where an injected failure of a member shows: the call answers it, or the call succeeds and its completion gets it.
enum class FailAt : std::uint8_t { call, completion };

// A request the page made, and how it was answered (in answer order).
struct ServedRequest {
  std::string uri;
  WebResourceContext context = WebResourceContext::ALL;
  int status = 0;
  std::string body;
  // Answered by a response (a handler's, or the layer's own 404 on a made-up host), not continued to the network.
  bool fulfilled = false;
  // A handler's response as it was sent: its reason phrase and its header lines, as given.
  std::string reason;
  std::string headers;
};

// The layer's save dialog in the fake: records every question and answers `next_answer` (none: cancelled) on the loop.
class RecordingSaveDialog final : public SaveDialog {
 public:
  explicit RecordingSaveDialog(UiLoop& loop) : loop_(loop) {}
  void ask_save_path(std::string suggested_path, Answered answered) override {
    asked.push_back(std::move(suggested_path));
    (void)loop_.post([answered = std::move(answered), path = next_answer]() mutable { answered(path); });
  }
  std::vector<std::string> asked;
  std::optional<std::string> next_answer;

 private:
  UiLoop& loop_;
};

class FakeWorld final : public Loader {
 public:
  // The browser version every fake environment reports.
  static constexpr std::string_view kBrowserVersion = "156.0.8078.149";

  FakeWorld();
  ~FakeWorld() override;
  FakeWorld(const FakeWorld&) = delete;
  FakeWorld& operator=(const FakeWorld&) = delete;

  ManualClock& clock() { return clock_; }
  ManualLoop& loop() { return loop_; }
  std::size_t run_until_idle() { return loop_.run_until_idle(); }
  void advance(std::chrono::milliseconds duration) { loop_.advance(duration); }

  FakeWeb& web() { return web_; }
  FakePage& page() { return page_; }
  FakeCdp& cdp() { return cdp_; }
  Ledger& ledger() { return *ledger_; }
  const std::shared_ptr<Ledger>& shared_ledger() const { return ledger_; }
  // Every event the fake raised, one line each ("view 1 NavigationStarting id=1 uri=https://a.test/"), in order.
  const std::vector<std::string>& trace() const { return trace_; }
  void note(std::string line) { trace_.push_back(std::move(line)); }

  // Loader.
  Hr CreateCoreWebView2EnvironmentWithOptions(std::string browser_folder, std::string user_data_folder,
                                              EnvironmentOptions options,
                                              CreateEnvironmentCompleted completed) override;
  Result<std::string> GetAvailableCoreWebView2BrowserVersionString(std::string browser_folder) override;

  // Faults. `nth` counts calls of the member from the world's start, 1-based.
  void fail_call(std::string member, int nth, Hr hr, FailAt at = FailAt::completion);
  // Runs `meanwhile` each time `member` is entered, before the call does anything (something else happening while
  // the browser works on the call).
  void on_call(std::string member, std::function<void()> meanwhile);
  void drop_completion(std::string member, int nth);
  // The n-th completion of `member` comes `delay` after the call instead of next in line (for
  // AddScriptToExecuteOnDocumentCreated, CallDevToolsProtocolMethod and AddBrowserExtension).
  void delay_completion(std::string member, int nth, std::chrono::milliseconds delay);
  void hold_stale_answer(int nth_execute_script);
  void withhold(Interface group) { withheld_.insert(group); }
  bool withheld(Interface group) const { return withheld_.contains(group); }
  void make_sticky(StickySetting setting) { sticky_.insert(setting); }
  // What every environment reports as its browser version from now on (kBrowserVersion until set).
  void set_browser_version(std::string version) { browser_version_ = std::move(version); }
  const std::string& browser_version() const { return browser_version_; }
  // Every view's main frame answers id 0 from ICoreWebView2_20, as for a frame the engine has not numbered.
  void zero_frame_ids() { zero_frame_ids_ = true; }
  bool frame_ids_zeroed() const { return zero_frame_ids_; }
  // As a loader of the privileged windows: every download is refused before DownloadStarting.
  void deny_downloads() { deny_downloads_ = true; }
  // Where a page saved without a dialog goes (as "<title>.html"); empty (the default): nowhere, the save fails.
  void set_downloads_folder(std::string folder) { downloads_folder_ = std::move(folder); }
  const std::string& downloads_folder() const { return downloads_folder_; }
  RecordingSaveDialog& save_dialog() { return save_dialog_; }
  // The extensions the runtime ships with every profile: profiles made from now on list them, enabled, before any
  // extension added to them.
  void set_component_extensions(std::vector<std::string> ids) { component_extensions_ = std::move(ids); }
  const std::vector<std::string>& component_extensions() const { return component_extensions_; }
  bool downloads_denied() const { return deny_downloads_; }
  bool sticky(StickySetting setting) const { return sticky_.contains(setting); }
  // User-data folders below `root` (a real folder) are disposable: ClearBrowsingDataAll on one of their profiles
  // ends the browser (NORMAL) and deletes the folder.
  void set_disposable_root(std::string root) { disposable_root_ = std::move(root); }
  bool disposable(std::string_view folder) const;

  // Happenings a test provokes; their events are queued.
  void exit_browser(Environment& environment, BrowserProcessExitKind kind);
  // The same, its event naming `process` as the browser that ended (a real process the test stands for the browser).
  void exit_browser_as(Environment& environment, BrowserProcessExitKind kind, std::uint32_t process);
  void crash_renderer(WebView& view);
  // ProcessFailed of `kind` on the view, which goes on as it was: a helper process (GPU, utility, a subframe's
  // renderer) that ended, or a renderer that stopped answering.
  void fail_process(WebView& view, ProcessFailedKind kind);
  // Script answers wait until recover_renderer (or a crash). ProcessFailed with RENDER_PROCESS_UNRESPONSIVE
  // follows once the view has been visible and hung for kUnresponsiveAfter; a hidden view is not probed.
  void hang_renderer(WebView& view);
  void recover_renderer(WebView& view);
  // A request of the page's own (an image, a fetch) after the current document; `source` says who sends it (a
  // shared or service worker of the page, or the document).
  void page_request(WebView& view, std::string uri, WebResourceContext context, std::string method = "GET",
                    WebResourceRequestSourceKinds source = WebResourceRequestSourceKinds::DOCUMENT);
  // A request with headers and a body of the test's choosing.
  void page_request(WebView& view, WebResourceRequest request, WebResourceContext context,
                    WebResourceRequestSourceKinds source = WebResourceRequestSourceKinds::DOCUMENT);
  // window.chrome.webview.postMessage from the page's top document; a string passes as a string.
  void post_web_message(WebView& view, nlohmann::json message);
  void request_window_close(WebView& view);
  void open_window(WebView& view, std::string uri, bool user_initiated);
  void emit_cdp_event(WebView& view, std::string event_name, std::string params_json);
  void announce_new_browser_version(Environment& environment);
  // Requests that wait for the view's decision. Each has a deferral; a dropped one answers the refusing default
  // (deny, cancel). The outcome is a trace line ("... outcome=...").
  void navigate_frame(WebView& view, std::string uri);
  void request_permission(WebView& view, std::string uri, PermissionKind kind, bool user_initiated);
  void request_basic_authentication(WebView& view, std::string uri, std::string challenge);
  void request_client_certificate(WebView& view, std::string host, std::int32_t port);
  void detect_server_certificate_error(WebView& view, std::string uri, WebErrorStatus status,
                                       std::string certificate_pem = {});
  void launch_external_uri_scheme(WebView& view, std::string uri, std::string initiating_origin, bool user_initiated);
  void show_save_as_ui(WebView& view);
  // Keys typed into a focused view: AcceleratorKeyPressed first; a key left unhandled goes to the browser when it is
  // one of the browser's accelerators and those are on, and is swallowed when they are off; any other reaches the
  // page. The outcome is a trace line ("view 1 key vk=84 ctrl outcome=handled|browser|swallowed|page").
  void type_key(Controller& controller, KeyChord chord);
  // The user's zoom (Ctrl with + or -, Ctrl+0, Ctrl with the wheel): a factor step of 10% in (1) or out (-1), or
  // back to 1.0 (0). Nothing with zoom control off.
  void zoom_by_user(Controller& controller, int direction);
  // The page's element entering or leaving full screen (requestFullscreen, exitFullscreen).
  void set_full_screen(WebView& view, bool full_screen);
  // Whether the document plays sound (a muted view's document still does).
  void set_playing_audio(WebView& view, bool playing);
  // The document's icon link changed to `uri`.
  void change_favicon(WebView& view, std::string uri);
  // A right-click the page did not prevent: ContextMenuRequested; unhandled, the layer's own menu opens (when
  // default context menus are on) with the items left, shown_menu() names them until choose_menu_item picks one.
  void open_context_menu(WebView& view, ContextMenuHit hit);
  const std::vector<std::string>& shown_menu(WebView& view) const;
  Hr choose_menu_item(WebView& view, std::string_view name);
  // What the layer's copy commands put on the clipboard.
  const std::string& clipboard() const { return clipboard_; }
  void set_clipboard(std::string text) { clipboard_ = std::move(text); }
  // The page's own save (Ctrl+S): SaveAsUIShowing, then as ShowSaveAsUI goes on (webview2.hpp).
  // The page opens a script dialog of `type` ("alert", "confirm", "prompt", "beforeunload"). With the view's default
  // dialogs off it is answered unseen, and `answered` gets what the page's call returns (as JSON: alert null, confirm
  // false, prompt null, the leave-page question true); with them on the dialog is shown and waits for the user, and
  // `answered` gets nothing.
  void open_script_dialog(WebView& view, std::string type,
                          std::move_only_function<void(std::optional<std::string> json)> answered);
  // A download the page starts; its operation stays IN_PROGRESS until finished or interrupted. The route of `uri`
  // (if any) gives the bytes, written to the result path when it finishes.
  void start_download(WebView& view, std::string uri, std::int64_t total_bytes);
  void finish_download(DownloadOperation& operation);
  void interrupt_download(DownloadOperation& operation, DownloadInterruptReason reason);
  // From here on the operation pauses (reporting INTERRUPTED with USER_PAUSED), says it can resume and resumes, as a
  // browser with resumable downloads does; by default Pause and Resume answer E_NOTIMPL and it cannot resume.
  void make_download_resumable(DownloadOperation& operation);
  // From here on Cancel is counted but does not stop the download, as a browser that stops it later.
  void hold_download_cancel(DownloadOperation& operation);
  int download_cancel_calls(DownloadOperation& operation);

  // The permission state the view's browser applies to `origin` for `kind` (decided at the last commit of that
  // origin, or a profile setting given since); none where nothing was applied and the browser would prompt.
  std::optional<PermissionState> applied_permission(WebView& view, const std::string& origin, PermissionKind kind) const;
  // The kept permission settings of a profile (a user-data folder and a name); private profiles keep theirs in the
  // profile object only.
  std::shared_ptr<std::vector<PermissionSetting>> permission_settings(const std::string& folder,
                                                                       const std::string& profile);
  // Where the views' parent windows are on the screen; none for a window that no longer exists. Unset: every parent
  // exists at the screen's origin. A page reads its position as it was last told (creation, a new parent,
  // NotifyParentWindowPositionChanged); closing a controller whose parent is already gone is a ledger fault.
  void set_window_places(std::function<std::optional<win32::POINT>(HWND)> root_position) {
    window_places_ = std::move(root_position);
  }
  std::optional<win32::POINT> root_position_of(HWND window) const {
    return window_places_ ? window_places_(window) : std::optional<win32::POINT>(win32::POINT{});
  }

  // What a view saw: requests answered, messages, scripts added for new documents, windows it opened.
  const std::vector<ServedRequest>& served(WebView& view) const;
  std::vector<std::string> document_scripts(WebView& view) const;
  // Every script ExecuteScript was asked to run in the view, in call order.
  std::vector<std::string> executed_scripts(WebView& view) const;
  std::uint64_t view_number(WebView& view) const;
  // The markup of the view's current document (the built-in error page's, empty when that page is off).
  std::string document_body(WebView& view) const;
  // The options the last Find.Start of any view was given (none before the first).
  const std::optional<FindOptions>& last_find_options() const { return last_find_options_; }

  // --- Used by the fake's own objects.
  enum class Injected : std::uint8_t { none, fail, drop, stale, delay };
  struct Entry {
    Injected injected = Injected::none;
    Hr hr = S_OK;
    FailAt at = FailAt::completion;
    std::chrono::milliseconds delay{};
    // The failure the call itself answers (S_OK when none).
    Hr at_call() const { return injected == Injected::fail && at == FailAt::call ? hr : S_OK; }
    bool fails_completion() const { return injected == Injected::fail && at == FailAt::completion; }
  };
  // Counts one call of `member`; what was injected for it. A member without a completion fails at the call.
  Entry enter(std::string_view member);
  // Every counted call by member name, in call order: the order a routine configured a view in.
  const std::vector<std::string>& calls() const { return call_order_; }
  std::uint64_t next_view_number() { return ++views_made_; }
  std::uint32_t next_process_id() {
    return reported_browser_ ? *reported_browser_ : 4000 + static_cast<std::uint32_t>(++processes_made_);
  }
  // Environments made from now on report `process` as their browser: a real process, for code that reads it.
  void report_browser_process(std::uint32_t process) { reported_browser_ = process; }
  void note_find_options(FindOptions options) { last_find_options_ = std::move(options); }

 private:
  struct Plan {
    std::string member;
    int nth = 0;
    Injected injected = Injected::none;
    Hr hr = S_OK;
    FailAt at = FailAt::completion;
    std::chrono::milliseconds delay{};
  };

  ManualClock clock_;
  ManualLoop loop_{clock_};
  FakeWeb web_;
  FakePage page_;
  FakeCdp cdp_;
  std::shared_ptr<Ledger> ledger_ = std::make_shared<Ledger>();
  std::vector<std::string> trace_;
  std::vector<Plan> plans_;
  std::vector<std::pair<std::string, std::function<void()>>> meanwhile_;
  std::map<std::string, int, std::less<>> calls_;
  std::vector<std::string> call_order_;
  std::set<Interface> withheld_;
  std::set<StickySetting> sticky_;
  bool deny_downloads_ = false;
  bool zero_frame_ids_ = false;
  std::string downloads_folder_;
  std::string browser_version_{kBrowserVersion};
  std::vector<std::string> component_extensions_;
  RecordingSaveDialog save_dialog_{loop_};
  std::map<std::pair<std::string, std::string>, std::shared_ptr<std::vector<PermissionSetting>>> permission_settings_;
  std::string disposable_root_;
  std::map<std::string, std::shared_ptr<FakeEnvironment>> environments_;
  std::string clipboard_;
  std::uint64_t views_made_ = 0;
  std::function<std::optional<win32::POINT>(HWND)> window_places_;
  std::uint64_t processes_made_ = 0;
  std::optional<std::uint32_t> reported_browser_;
  std::optional<FindOptions> last_find_options_;
};

// A test of engine code on the fake: the world, and at teardown a failure for every ledger fault the test did not
// declare with expect_fault (and for every declared one that never came).
class FakeWorldTest : public ::testing::Test {
 protected:
  void expect_fault(std::string member, FaultKind kind) { world.ledger().expect(std::move(member), kind); }
  void TearDown() override;
  // An environment of the user-data folder and one controller in it under `parent`, both made on the loop; none
  // when either creation failed.
  struct OpenedView {
    std::shared_ptr<Environment> environment;
    std::shared_ptr<Controller> controller;
  };
  OpenedView open_view(std::string user_data_folder, HWND parent);

  FakeWorld world;
};

// Checks the ledger as FakeWorldTest does; for fixtures of their own.
void expect_ledger_clean(FakeWorld& world);

}  // namespace nomvel::platform::webview2::fake
