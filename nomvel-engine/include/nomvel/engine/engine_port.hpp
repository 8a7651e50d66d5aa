#pragma once
// The engine port: the one object through which the browser shell drives the page engine, from any thread. Each of
// its 93 operations checks what it can cheaply under the view registry, boxes a closure with copies of its
// arguments and hands it to the main loop; on the UI thread the closure checks again and posts one task to the
// engine host. An operation never waits for its task: it answers as soon as the main loop accepted or refused the
// closure, and results come back later as engine events or through the replies the operations carry. A refusal at
// either hand-off is terminal for the engine, reported per family of operations.
//
// Every operation is one row of `kEnginePortOperations`: its number, name, calling-thread check, the class and key
// of its host task, its answer form and its family. The port's behaviour is driven by that row; the typed methods
// below only gather their arguments.

#include <array>
#include <atomic>
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/engine/agent_context_port.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/host_task.hpp"
#include "nomvel/engine/view_ending.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/desktop_opener.hpp"

namespace nomvel::platform {
class UiLoop;
}  // namespace nomvel::platform

namespace nomvel::engine {

// ---- Answers, the main loop and the task bodies ------------------------------------------------------------------

enum class PortAnswer : std::uint8_t { Handed = 0, Refused = 1, Unsupported = 2 };

using MainLoopClosure = std::move_only_function<void()>;

// Hands closures to the UI thread's main event loop. On the loop's own thread the closure runs at once (true); from
// any other thread it is queued behind the loop's other work and the loop is woken. False when the loop cannot take
// it: the closure is then dropped unrun.
struct SitePermissionWrite;
struct WaitingPasswordOfferRead;
struct PasswordFillPageRead;
struct PasswordFormFill;
struct SitePermissionRead;

class MainLoopDispatcher {
 public:
  virtual ~MainLoopDispatcher() = default;
  virtual bool run_on_main_loop(MainLoopClosure closure) = 0;
  // Queues the closure behind the loop's other work even when called on the loop's own thread, so that it never runs
  // inside whatever its caller holds. False when the loop cannot queue it (closed or full, or a loop that only runs
  // closures at once): the closure is then dropped unrun.
  virtual bool post_to_main_loop(MainLoopClosure closure) {
    closure = nullptr;
    return false;
  }
};
using SharedMainLoopDispatcher = std::shared_ptr<MainLoopDispatcher>;

// The desktop's dispatcher over the UI thread's loop: a post from another thread goes through the loop's bounded
// channel, whose refusal (full or closed) is the loop's refusal.
class UiLoopDispatcher final : public MainLoopDispatcher {
 public:
  explicit UiLoopDispatcher(platform::UiLoop& loop) : loop_(&loop) {}
  bool run_on_main_loop(MainLoopClosure closure) override;
  bool post_to_main_loop(MainLoopClosure closure) override;

 private:
  platform::UiLoop* loop_;
};

// What a task carries to the engine host: the operation's arguments, as the operation gathered them. Each
// operation fills the fields its row names; the rest keep their defaults.
using PortPayload = EngineRecord;
using PayloadReply = std::move_only_function<void(std::optional<PortPayload>)>;
using FlagReply = std::move_only_function<void(bool)>;
using ByteReply = std::move_only_function<void(std::uint8_t)>;
using PreviewReply = std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)>;
using PortReply = std::variant<std::monostate, PayloadReply, FlagReply, ByteReply, PreviewReply>;

struct PortCall {
  ViewKey view{};
  ViewKey profile{};
  std::uint64_t window = 0;
  std::uint64_t token = 0;
  std::uint32_t value = 0;
  double number = 0;
  std::uint8_t action = 0;
  bool flag = false;
  std::optional<std::string> text;
  std::vector<ViewKey> views;
  std::optional<core::SplitTree> split;
  PortPayload payload;
  PortPayload second_payload;
  PortReply reply;
};

// A window's layout (operation 30): its placement record and either a split view's tree or the views it places.
struct ContentLayout {
  PortPayload placement;
  std::optional<core::SplitTree> split;
  std::vector<ViewKey> views;  // without a split tree
};

// One task as the host runs it: the operation's number, its arguments and, for the operations that name a view,
// the live flag of the registration it was checked against.
struct PortTask {
  std::uint8_t operation = 0;
  PortCall call;
  std::optional<ViewLiveFlag> live_flag;
};

// The work of each task on the engine host, by operation number. The host holds one; a host without it runs the
// tasks as no-ops.
class PortTaskBodies {
 public:
  virtual ~PortTaskBodies() = default;
  virtual void run_port_task(EngineHost& host, PortTask& task) = 0;
  // Whether these bodies carry the operation's task out. The port refuses a row that nothing carries out, as its
  // check would, rather than answer that it was handed over; bodies that do not say carry out every row.
  virtual bool performs(std::uint8_t operation) const {
    static_cast<void>(operation);
    return true;
  }
  // Installs the host's agent tasks when these bodies can build agent views and none are installed yet.
  virtual void bind_agent_tasks(EngineHost&) {}
  // Installs the host's Work resources when these bodies can build their views and none are installed yet.
  virtual void bind_work_resources(EngineHost&) {}
};

// Opens an allowed link with the desktop's application for its scheme (the platform's opener); false when no
// opener could be started. What an opener that ran reports comes later, on its own.
class ExternalLinkLauncher {
 public:
  virtual ~ExternalLinkLauncher() = default;
  virtual bool launch(std::string_view link) = 0;
};

// The desktop's launcher: the platform's opener, which writes "engine: no application opened an allowed link" when
// no opener that ran took the link (the port writes it when none could be started).
class DesktopLinkLauncher final : public ExternalLinkLauncher {
 public:
  DesktopLinkLauncher();
  bool launch(std::string_view link) override { return opener_.open(link); }

 private:
  platform::DesktopOpener opener_;
};

// ---- The operation table -----------------------------------------------------------------------------------------

// What an operation checks on the calling thread before the hand-off.
enum class PortCheck : std::uint8_t {
  None,              // nothing
  View,              // the view is live (bounded arguments are checked first, without a lock)
  ViewNoProbe,       // the view is live and no discard probe is pending on it
  Profile,           // the registry is open and the profile not refused
  Register,          // the view can be registered
  Turn,              // the caller sink's exclusive turn
  ReplySlot,         // none; the reply travels in a slot taken exactly once
  RequestSlot,       // none; the newest request waits in the port's capture slot
  BoundedUrl,        // the link parses as a URL another application may open
  ViewList,          // registry open, no refused profile, at most 1,024 views, every one live
  RegistryOpen,      // the registry is open
  ProfileAndLedger,  // the profile, and room in the user-content ledger
  NoHandOff,         // a fixed or port-local answer
};

// How an operation answers.
enum class PortAnswerForm : std::uint8_t {
  Answer,        // `PortAnswer`
  Flag,          // true when the main loop accepted the closure
  Nothing,       // no answer
  Zero,          // always 0
  Capabilities,  // the port's capability bits
};

// What the main-loop closure does when the host refuses its task.
enum class PortFamily : std::uint8_t {
  View,       // a terminal failure while the view is still live
  ViewEvent,  // an engine event through the router
  Window,     // a terminal failure with the window operation's own text
  Unguarded,  // the task is dropped without a word (profile-guarded ones included)
  Reply,      // the reply gets its failure value
  Special,    // an admission of its own
  Link,       // no host task: the closure opens the link itself
  Local,      // no hand-off at all
};

struct PortOperation {
  std::uint8_t number = 0;
  std::string_view name;
  PortCheck check = PortCheck::None;
  HostTaskClass task_class = HostTaskClass::Ordinary;
  std::optional<HostTaskKeyKind> key;
  PortAnswerForm answer = PortAnswerForm::Answer;
  PortFamily family = PortFamily::Unguarded;
};

inline constexpr std::size_t kEnginePortOperationCount = 93;
extern const std::array<PortOperation, kEnginePortOperationCount> kEnginePortOperations;
// The row of operation `number` (1 to 93).
const PortOperation& port_operation(std::uint8_t number);

// ---- Bounds and texts --------------------------------------------------------------------------------------------

inline constexpr double kMinViewZoom = 0.3;
inline constexpr double kMaxViewZoom = 3.0;
inline constexpr std::size_t kMaxFindTextBytes = 1'024;
inline constexpr std::size_t kMaxFaviconUrlBytes = 2'048;
inline constexpr std::size_t kMaxDiscardViews = 1'024;
// The most views one page memory query may name.
inline constexpr std::size_t kMaxMemoryQueryViews = 1'024;
inline constexpr std::size_t kMaxLayoutLeaves = 1'024;
inline constexpr std::size_t kMaxPendingLayoutWindows = 64;
// `control_view_media`: the action that carries a seek position.
inline constexpr std::uint8_t kMediaActionSeek = 2;

inline constexpr std::string_view kActiveItemNotAdmitted = "active-item task was not admitted by the engine host";
inline constexpr std::string_view kDropIndicatorNotAdmitted =
    "drop-indicator update was not admitted by the engine host";
inline constexpr std::string_view kResizeGuideNotAdmitted = "resize-guide update was not admitted by the engine host";
inline constexpr std::string_view kChromeStackingNotAdmitted = "chrome stacking was not admitted by the engine host";
inline constexpr std::string_view kCloseReentered = "caller sink synchronously re-entered close during event delivery";
inline constexpr std::string_view kCloseNotAdmittedByLoop = "native close was not admitted by the main event loop";
inline constexpr std::string_view kCloseNotAdmittedByHost = "native close was not admitted by the engine host";
inline constexpr std::string_view kRestorationErasureNotAdmittedByLoop =
    "discard restoration erasure was not admitted by the main event loop";
inline constexpr std::string_view kRestorationErasureNotAdmittedByHost =
    "discard restoration erasure was not admitted by the engine host";
inline constexpr std::string_view kShortcutPolicyNotAdmittedByLoop =
    "shortcut policy was not admitted by the main event loop";
inline constexpr std::string_view kShortcutPolicyNotAdmittedByHost = "shortcut policy was not admitted by the engine host";
inline constexpr std::string_view kContentRulePolicyNotAdmittedByLoop =
    "content-rule policy was not admitted by the main event loop";
inline constexpr std::string_view kContentRulePolicyNotAdmittedByHost =
    "content-rule policy was not admitted by the engine host";
inline constexpr std::string_view kExtensionSurfaceNotAdmittedByHost =
    "extension browser surface was not admitted by the engine host";
static_assert(kActiveItemNotAdmitted.size() == 52 && kContentRulePolicyNotAdmittedByHost.size() == 55 &&
              kExtensionSurfaceNotAdmittedByHost.size() == 61);
inline constexpr std::string_view kLayoutRejectedByLoop = "content layout was rejected by the main event loop";
inline constexpr std::string_view kLayoutWindowBound = "content layout window registry exceeded its native bound";
inline constexpr std::string_view kLayoutNamedEndedView = "engine: content layout named a view that already ended; skipped";
inline constexpr std::string_view kLayoutNotAdmittedByHost = "content layout was not admitted by the engine host";
inline constexpr std::string_view kLayoutStageFailed = "content layout could not establish its native stage";
inline constexpr std::string_view kCoalescedLayoutRejectedByLoop =
    "coalesced content layout was rejected by the main event loop";
inline constexpr std::string_view kNoApplicationOpenedAllowedLink = "engine: no application opened an allowed link";
inline constexpr std::string_view kUserContentNotAdmittedByHost =
    "user-content policy was not admitted by the engine host";
inline constexpr std::string_view kErasureReentered =
    "caller sink synchronously re-entered profile erasure during event delivery";
inline constexpr std::string_view kErasureCohortExceeded =
    "profile-erasure admission exceeded the bounded process cohort";
inline constexpr std::string_view kErasureNotAdmittedByLoop = "profile erasure was not admitted by the main event loop";
inline constexpr std::string_view kErasureNotAdmittedByHost = "profile erasure was not admitted by the engine host";
static_assert(kErasureNotAdmittedByHost.size() == 51 && kCloseNotAdmittedByHost.size() == 48);
inline constexpr std::string_view kErasureTimedOut = "profile erasure timed out with native content still unproven";

// The engine events the view-event family sends when the host refuses its task.
inline constexpr EngineEventKind kNavigationNotStartedEvent = EngineEventKind::NavigationSettled;  // 21
inline constexpr EngineEventKind kDiscardProbeRefusedEvent = EngineEventKind::WakeSettled;         // 40

// ---- User content ------------------------------------------------------------------------------------------------

inline constexpr std::size_t kMaxPendingUserContentCharges = 4;
inline constexpr std::size_t kMaxChargedUserContentProfiles = 64;
inline constexpr std::uint64_t kMaxChargedUserContentBytes = 33'554'432;  // 32 MiB

// Whose content a charge is for: the caller's owner key (its scope) and the profile.
struct UserContentChargeKey {
  std::uint64_t scope = 0;
  ViewKey profile{};
  friend bool operator==(const UserContentChargeKey&, const UserContentChargeKey&) = default;
};

struct PendingUserContentCharge {
  UserContentChargeKey key;
  std::uint64_t generation = 0;
  std::uint64_t bytes = 0;
};

// The process's user-content admission ledger: the charges handed to the engine and not yet released, the profiles
// charged and the bytes over all of them. A broken accounting closes it for good.
struct UserContentLedger {
  std::mutex mutex;
  std::vector<PendingUserContentCharge> pending;  // at most 4, one per key
  ViewKeySet profiles;                            // at most 64
  std::uint64_t bytes = 0;                        // at most 32 MiB
  bool closed = false;
};

// A pending charge, released when dropped: its entry and bytes leave the ledger, and a profile the charge added is
// removed again unless the charge was settled (its content installed).
class UserContentCharge {
 public:
  UserContentCharge(std::shared_ptr<UserContentLedger> ledger, PendingUserContentCharge charge, bool added_profile)
      : ledger_(std::move(ledger)), charge_(charge), added_profile_(added_profile) {}
  UserContentCharge(UserContentCharge&& other) noexcept
      : ledger_(std::move(other.ledger_)), charge_(other.charge_), added_profile_(other.added_profile_),
        settled_(other.settled_) {}
  UserContentCharge& operator=(UserContentCharge&&) = delete;
  UserContentCharge(const UserContentCharge&) = delete;
  ~UserContentCharge() { release(); }

  const PendingUserContentCharge& charge() const { return charge_; }
  // The content was installed: the profile stays charged after the release.
  void settle() { settled_ = true; }
  void release();

 private:
  std::shared_ptr<UserContentLedger> ledger_;
  PendingUserContentCharge charge_;
  bool added_profile_ = false;
  bool settled_ = false;
};

// ---- Profile erasure ---------------------------------------------------------------------------------------------

inline constexpr std::uint8_t kErasureOutcomeNotErased = 1;  // refused, or an erasure already running
inline constexpr std::uint8_t kErasureOutcomeTimedOut = 2;

// One profile erasure in flight: the caller's reply, called once, and the "reported" flag that keeps its refusal
// and its timeout from reporting twice. The host's erasure task calls `complete`; the watchdog calls it with 2.
class ProfileErasure : public std::enable_shared_from_this<ProfileErasure> {
 public:
  ProfileErasure(SharedCallerSink sink, SharedViewRegistry registry, EngineFailureCallback failure,
                 std::shared_ptr<std::atomic<bool>> running, ErasureOutcomeCallback reply)
      : sink_(std::move(sink)), registry_(std::move(registry)), failure_(std::move(failure)),
        running_(std::move(running)), reply_(reply_on_its_thread(std::move(reply))) {}

  void complete(std::uint8_t outcome);
  // As `complete(1)`, but the caller's reply runs on a thread of its own ("nomvel-erasure-completion"), for callers
  // that may not be re-entered; a thread that cannot start drops the reply uncalled.
  void fail_async();
  // `waiter` hears the erasure's first outcome 0 or 1, at once when it has one. A timeout does not settle waiters:
  // an outcome arriving after the caller was answered 2 still reaches them.
  void add_waiter(std::move_only_function<void(std::uint8_t)> waiter);
  // The erasure's task will never run: closes the registry (or the sink), then finishes the erasure with outcome 1
  // (`finish_erasure_refused`, or `fail_async` on a caller's thread that may not be re-entered), then reports
  // `text` unless its outcome was reported already (by the watchdog).
  void refuse(std::string_view text, bool caller_thread = false);
  void finish_erasure_refused() { complete(kErasureOutcomeNotErased); }
  bool finished() const { return finished_.load(); }
  // No outcome 0 or 1 yet: the erasure's work is still owed (a timeout answered the caller, not the work).
  bool pending();
  // `wake` is called once the erasure has its outcome (at once when it has one already): its watchdog stops waiting.
  void on_finished(std::function<void()> wake);
  // The main loop an erasure worker's answer comes back through; set before the erasure's task is posted. An
  // erasure without one is carried out on the host thread alone.
  void set_main_loop(SharedMainLoopDispatcher dispatcher) { main_loop_ = std::move(dispatcher); }
  const SharedMainLoopDispatcher& main_loop() const { return main_loop_; }

 private:
  void settle(std::uint8_t outcome, bool reply_off_thread);
  // The reply as the slot holds it: called where it is delivered, or handed to a thread of its own once
  // `reply_off_thread_` is set.
  ErasureOutcomeCallback reply_on_its_thread(ErasureOutcomeCallback reply);
  void settle_waiters(std::uint8_t outcome);

  SharedMainLoopDispatcher main_loop_;
  SharedCallerSink sink_;
  SharedViewRegistry registry_;
  EngineFailureCallback failure_;
  std::shared_ptr<std::atomic<bool>> running_;
  std::atomic<bool> reply_off_thread_{false};
  base::OneShotSlot<std::uint8_t> reply_;
  std::atomic<bool> reported_{false};
  std::atomic<bool> finished_{false};
  std::mutex wake_mutex_;
  std::function<void()> wake_;
  std::optional<std::uint8_t> settled_;
  std::vector<std::move_only_function<void(std::uint8_t)>> waiters_;
};
using SharedProfileErasure = std::shared_ptr<ProfileErasure>;
inline constexpr std::string_view kErasureCompletionThreadName = "nomvel-erasure-completion";

// `count` member erasures bound to `parent`: when the last member has its outcome, `parent` is finished with 0 if
// every member was erased, else 1. Members answer no caller and close no registry; an empty group finishes `parent`
// with 0 at once, as there is nothing left to erase.
std::vector<SharedProfileErasure> erasure_group(const SharedProfileErasure& parent, std::size_t count);

// Times an erasure out: once started it calls the erasure's `complete(2)` unless stopped first.
class ErasureWatchdog {
 public:
  virtual ~ErasureWatchdog() = default;
  virtual void start(const SharedProfileErasure& erasure) = 0;
  virtual void stop(const SharedProfileErasure& erasure) = 0;
};

// ---- The process-wide proxy setting ------------------------------------------------------------------------------

inline constexpr std::string_view kDisabledBrowserFeatures = "--disable-features=msWebOOUI,msPdfOOUI";

// Replaces the proxy of the browser environments made from now on, when the scheme flag, host and port make an
// address that `core::parse_proxy_address` accepts; anything else leaves the stored setting as it was (false).
bool store_proxy_setting(bool socks5, std::string_view host, std::uint16_t port);
// The browsers made from now on connect directly.
void clear_proxy_setting();
// What every builder of a browser environment passes as the browser's proxy: none for a direct connection.
std::optional<core::ProxySetting> stored_proxy_setting();
// A running browser keeps the proxy it was started with: each profile whose browser the host holds is announced as
// needing a restart (engine event 1), so that no page of it passes for one that goes through the new setting.
void announce_proxy_restarts(EngineHost& host);
// The browser arguments of a new environment: the disabled features, then the stored proxy as one switch.
std::vector<std::string> webview2_browser_arguments();

// ---- The port ----------------------------------------------------------------------------------------------------

struct EnginePortParts {
  SharedMainLoopDispatcher dispatcher;
  EngineEventSink event_router;
  SharedViewRegistry registry;
  SharedCallerSink sink;
  EngineFailureCallback failure;
  std::shared_ptr<ExternalLinkLauncher> links;
  std::shared_ptr<ErasureWatchdog> erasure_watchdog;
  // The UI thread's handling of the agent context's operations once the main loop runs their hand-off.
  AgentOperationHandler agent_operations;
  std::uint8_t capabilities = 0;
  // The rows whose tasks the host's bodies do not carry out (by number), refused on the calling thread.
  std::bitset<kEnginePortOperationCount + 1> unperformed;
};

class EnginePort {
 public:
  explicit EnginePort(EnginePortParts parts);
  EnginePort(const EnginePort&) = delete;
  EnginePort& operator=(const EnginePort&) = delete;

  bool replace_host_snapshot(PortPayload snapshot);                                          // 1
  bool set_view_muted_unchecked(ViewKey view, bool muted);                                   // 2
  bool attach_profile_record(ViewKey profile, PortPayload record);                           // 3
  bool release_profile_record(PortPayload boxed, ViewKey profile, bool second_mark);         // 4
  bool settle_pending_completion(PortPayload cell, PortPayload callback);                    // 5
  bool run_element_picker(ViewKey view, PortPayload request);                                // 6
  bool replace_profile_scriptlets(PortPayload program, ViewKey profile);                     // 7
  void note_profile_checked() {}                                                             // 8
  bool replace_profile_site_set(ViewKey profile, PortPayload sites);                         // 9
  bool replace_download_site_rules(ViewKey profile, PortPayload rules);                      // 10
  void prepare_spare_view(ViewKey profile, PortPayload options, PayloadReply reply);         // 11
  void prepare_spare_view_with_options(ViewKey profile, PortPayload options, FlagReply reply);  // 12
  bool replace_profile_style_rules(ViewKey profile, PortPayload rules, std::string rule_set);   // 13
  bool clear_profile_browsing_data(ViewKey profile, PortPayload options, ByteReply reply);     // 14
  bool control_download(std::uint64_t download, std::uint8_t action);                          // 15
  // The front-end's download call for the profile: its envelope (a `DownloadCallEnvelope`) rides operation 15.
  bool run_download_call(ViewKey profile, PortPayload envelope);
  bool create_view(ViewKey view, ViewKey profile, std::string start_url, PortPayload options);          // 16
  bool create_view_flagged(ViewKey view, ViewKey profile, std::string start_url, PortPayload options);  // 17
  bool transfer_view_to_window(ViewKey view, std::uint64_t window, ByteReply reply);                    // 18
  // The request word is echoed by the navigation's outcome event (21).
  bool navigate_view(ViewKey view, std::string url, std::uint64_t request_word = 0);          // 19
  PortAnswer acknowledge_view_presentation(ViewKey view, std::uint64_t acknowledgement);      // 20
  PortAnswer reload_view(ViewKey view);                                                       // 21
  PortAnswer reload_view_ignoring_cache(ViewKey view);                                        // 22
  PortAnswer stop_view_loading(ViewKey view);                                                 // 23
  PortAnswer go_back(ViewKey view);                                                           // 24
  PortAnswer go_forward(ViewKey view);                                                        // 25
  PortAnswer query_navigation_history(ViewKey view, std::uint64_t request_token);             // 26
  // The entry `offset` steps from the current one (negative back), moved to only while it still has that URL.
  PortAnswer go_to_history_entry(ViewKey view, std::int32_t offset, std::string entry_url);   // 27
  bool request_tab_preview(ViewKey view, PortPayload options, PreviewReply reply);            // 28
  PortAnswer close_view(ViewKey view);                                                        // 29
  PortAnswer apply_content_layout(std::uint64_t window, ContentLayout layout);                // 30
  PortAnswer update_drop_indicator(std::uint64_t window, PortPayload indicator);              // 31
  PortAnswer update_resize_guide(std::uint64_t window, PortPayload guide);                    // 32
  PortAnswer set_chrome_stacking(std::uint64_t window, std::uint8_t mode, PortPayload card, bool flag);  // 33
  PortAnswer note_window_chrome(std::uint64_t window, std::uint32_t value);                   // 34
  PortAnswer set_view_zoom(ViewKey view, double factor, std::uint64_t token);                 // 35
  PortAnswer set_view_muted(ViewKey view, bool muted);                                        // 36
  bool capability_query_a() { return true; }                                                  // 37
  PortAnswer watch_view_media(ViewKey view);                                                  // 38
  // `show` is read by the video-window action only: the video shown alone over its page (set) or the page restored.
  PortAnswer control_view_media(ViewKey view, std::uint8_t action, double seek_position, bool show = false);  // 39
  // The direction travels with the text: forward, or back from the active match.
  PortAnswer find_in_page(ViewKey view, std::optional<std::string_view> text, bool forward = true);  // 40
  bool show_store_button(ViewKey view, PortPayload request);                                  // 41
  PortAnswer unsupported_operation_a() { return PortAnswer::Unsupported; }                    // 42
  PortAnswer extract_page_html(ViewKey view);                                                 // 43
  PortAnswer show_save_as_ui(ViewKey view);                                                   // 44
  PortAnswer unsupported_operation_b() { return PortAnswer::Unsupported; }                    // 45
  std::uint8_t zero_query() { return 0; }                                                     // 46
  PortAnswer unsupported_operation_c() { return PortAnswer::Unsupported; }                    // 47
  PortAnswer discard_password_capture(ViewKey view);                                          // 48
  PortAnswer pull_view_cosmetics(ViewKey view);                                               // 49
  PortAnswer watch_view_favicon(ViewKey view, std::string_view url);                          // 50
  bool capability_query_b() { return true; }                                                  // 51
  bool discard_tab_view(ViewKey view, std::uint64_t token);                                   // 52
  bool begin_discard_probe(ViewKey view, std::uint64_t token);                                // 53
  bool end_discard_probe(ViewKey view, std::uint64_t token);                                  // 54
  bool erase_discard_restoration(ViewKey profile, bool one_view, ViewKey view, std::uint64_t value);  // 55
  PortAnswer show_print_ui(ViewKey view);                                                     // 56
  PortAnswer open_devtools_window(ViewKey view);                                              // 57
  PortAnswer open_link_externally(std::string_view url);                                      // 58
  PortAnswer admit_user_content(std::uint64_t owner, ViewKey profile, std::uint64_t generation,
                                PortPayload bundle);                                          // 59
  void set_shortcut_policy(PortPayload policy);                                               // 60
  void set_proxy_settings(bool socks5, std::string_view host, std::uint16_t port);            // 61
  // The same row with the shell's setting: none connects directly.
  void set_proxy_settings(const std::optional<core::ProxySetting>& proxy);
  bool keep_spare_profile(ViewKey profile, std::uint8_t persistence_class);                   // 62
  bool reapply_content_policies();                                                            // 63
  bool discard_tab_views(std::span<const ViewKey> views, std::uint64_t token);                // 64
  bool set_content_policy_enabled(bool enabled);                                              // 65
  bool import_cookies(PortPayload cookies);                                                   // 66
  PortAnswer apply_extension_browser_surface(ViewKey profile, PortPayload surface);           // 67
  PortAnswer start_profile_extensions(ViewKey profile, PortPayload extensions);               // 68
  PortAnswer close_extension_surface(ViewKey first, ViewKey second);                          // 69
  PortAnswer handle_extension_window_request(PortPayload request);                            // 70
  PortAnswer unsupported_operation_d() { return PortAnswer::Unsupported; }                    // 71
  PortAnswer open_extension_popup(ViewKey extension, ViewKey profile, PortPayload request);   // 72
  PortAnswer extension_data_answer(PortPayload answer);                                       // 73
  PortAnswer extension_data_change(PortPayload change);                                       // 74
  PortAnswer query_extension_window(ViewKey profile, std::vector<ViewKey> targets);           // 75
  PortAnswer query_extension_tabs(ViewKey profile, PortPayload query);                        // 76
  PortAnswer settle_extension_browser_request(PortPayload request, PortPayload handle);       // 77
  PortAnswer unsupported_operation_e() { return PortAnswer::Unsupported; }                    // 78
  PortAnswer check_view_site(ViewKey view, std::string site);                                 // 79
  PortAnswer pull_content_styles(ViewKey view, std::string url);                              // 80
  PortAnswer query_view_cookies(ViewKey view, PortPayload request, PayloadReply reply);        // 81
  PortAnswer answer_download_site_request(ViewKey view, std::uint32_t request, bool allowed);  // 82
  PortAnswer end_unresponsive_page(ViewKey view);                                             // 83
  bool capability_query_c() { return true; }                                                  // 84
  PortAnswer decide_automatic_pip(ViewKey view, bool leave);                                  // 85
  bool decide_automatic_pip_everywhere();                                                     // 86
  PortAnswer refresh_view_presentation(ViewKey view);                                         // 87
  PortAnswer unsupported_operation_f() { return PortAnswer::Unsupported; }                    // 88
  PortAnswer set_content_rule_policy(ViewKey profile, PortPayload policy, PortPayload handle);  // 89
  bool is_engine_ready();                                                                     // 90
  std::uint8_t engine_capabilities() const { return capabilities_; }                          // 91
  void erase_profile(ViewKey profile, ErasureOutcomeCallback reply);                          // 92
  bool begin_native_cleanup(FlagReply reply);                                                 // 93

  // The answer to the view's sign-in prompt `request`: the credentials, or none to cancel it. Checked like the rows
  // that name a live view, with their refusal; the secret travels only in wiped buffers.
  PortAnswer answer_http_auth(ViewKey view, std::uint32_t request, std::optional<SignInAnswer> credentials);
  // The person's answer to the page's permission request the engine holds under `serial`.
  PortAnswer resolve_page_permission(ViewKey view, std::uint64_t serial, bool deny);
  // The person chose to continue past the certificate the view's page at `url` was refused with: remembered for the
  // view's profile (`remember_certificate_exception_task`). Checked like the rows that name a live view.
  PortAnswer remember_certificate_exception(ViewKey view, std::string url);
  // The person chose to open the page at `url` the content blocker refused the view: the view's next navigation to
  // it goes through, once. Checked like the rows that name a live view.
  PortAnswer allow_blocked_address_once(ViewKey view, std::string url);

  // The vault's calls about a tab's save offer, run on the UI thread: the offer numbered as the shell heard it, read
  // while the page lease is live (`read_waiting_password_offer_task`; a read the loop or the host does not take is
  // answered `kPasswordPageUnavailable`), and, once the vault saved it, that offer cleared. False when the main loop
  // did not take the call.
  bool read_waiting_password_offer(WaitingPasswordOfferRead request);
  bool note_password_offer_saved(ViewKey view, std::uint32_t number);
  // The vault's "matches" and "fill" about a tab, on the UI thread (password_fill.hpp): the page read that prepares a
  // fill, and the fill under its token. A call the loop or the host does not take is answered `kFillFailed`, and a
  // fill's credential wiped. False when the main loop did not take the call.
  bool read_password_fill_page(PasswordFillPageRead request);
  bool fill_password_form(PasswordFormFill request);

  // A site permission the profile keeps in the engine, written or read on the UI thread through the host's own views
  // (`post_site_permission_task`); false when the main loop did not take it. Every way it fails answers the request's
  // callback once.
  bool write_site_permission(SitePermissionWrite request);
  bool read_site_permissions(SitePermissionRead request);
  // The profile's whole popup allow-list, handed to the main loop (`set_popup_sites` there); false when the loop
  // refused it.
  bool apply_popup_sites(ViewKey profile, std::vector<std::string> origins);

  // The profile's blocked requests are added to `sink` (on the UI thread) from now on, those the host held before
  // at once; false when the main loop did not take it.
  bool register_blocked_count_sink(ViewKey profile, std::function<void(std::uint64_t blocked)> sink);
  // Hands what the host holds of the profile's blocked requests to its sink (with `reset`: drops it), then calls
  // `handed_over` on the UI thread, also when the host took no more work; false when the main loop did not take it
  // (`handed_over` is then not called).
  bool hand_over_blocked_counts(ViewKey profile, bool reset, std::move_only_function<void()> handed_over);

  // A focus round's shut sites (`set_focus_shut_sites` on the host: an empty list shuts nothing), and the cover of a
  // tab whose site it shuts (`cover_tab_view`); false when the main loop did not take it.
  bool set_focus_shut_sites(std::vector<std::string> sites);
  bool cover_tab_view(ViewKey view, bool covered);
  // The shell lets go of the warm spare (`retire_warm_spare_view` on the host), and its spare-off byte
  // (`set_spare_views_off`); false when the main loop did not take it. The host drops either when it takes no more
  // work: a closing host retires its spare itself.
  bool retire_warm_spare_view();
  bool set_spare_views_off(std::uint8_t off);
  // Whether any download is still in progress, asked of the host's download manager on the UI thread (none counts
  // as not busy). `answer` hears once; a question the main loop or the host does not take drops it unanswered, so
  // that a check that could not be made never passes for "nothing downloads". False when the loop refused it.
  bool query_downloads_busy(FlagReply answer);
  // The shell's list of tabs that may be suspended, under its generation: taken only while the registry is open, the
  // list holds at most `kMaxSuspensionCandidates` views and each is registered; the task then checks each view's
  // registration again (`apply_suspension_candidates_task`). False when refused here or by the main loop.
  bool apply_suspension_candidates(std::span<const ViewKey> views, std::uint64_t generation);
  // How much memory the pages of the views use: one `MemoryReport` comes back later for each view that could be
  // measured. Views no longer registered are left out, as the task leaves out those it cannot read. False when
  // refused here (more than `kMaxMemoryQueryViews`, or the registry closed) or by the main loop.
  bool query_page_memory(std::span<const ViewKey> views);

  // Closes every registered view of the profile, each as `close_view` does (retired, then operation 29 posted); the
  // number of closes the main loop took.
  std::size_t close_profile_views(ViewKey profile);
  // The value operation 34 stored for the window, if any.
  std::optional<std::uint32_t> window_chrome(std::uint64_t window) const;
  // The user-content ledger the port admits against.
  const std::shared_ptr<UserContentLedger>& user_content_ledger() const;
  // The port's one agent-context slot: the agent side opens its context there (`open_agent_context`), and
  // operation 93 tears it down.
  AgentContextSlot& agent_context_slot() const;

  // The port's shared handles, as closures capture them.
  struct Shared;
  // Hands the content-layout drain to the main loop: whether the loop took it (a refused drain is dropped unrun).
  static bool post_content_layout_task(const std::shared_ptr<Shared>& shared);

 private:
  // The row's calling-thread check, the hand-off and, on the UI thread, the second check and the post.
  bool hand_over(std::uint8_t number, PortCall call);
  PortAnswer answered(std::uint8_t number, PortCall call);

  std::shared_ptr<Shared> shared_;
  std::uint8_t capabilities_ = 0;
};

// ---- The engine's build -------------------------------------------------------------------------------------------

// The port's capability bit that the host was installed.
inline constexpr std::uint8_t kEngineHostInstalled = 0x01;

struct EngineBuild {
  std::shared_ptr<EnginePort> port;
  EngineWiring wiring;
  std::optional<std::string> install_failure;
  // The installation's word that the private generation's cleanup is overdue (the start-up status's bit 32).
  bool private_cleanup_overdue = false;
};

// The desktop's engine construction at start-up, on the UI thread: one caller sink and one view registry, the event
// router around the desktop's sink, the port over the same records, and the host installed with them. A failed
// installation leaves the port without the installed capability and gives its text.
EngineBuild build_engine(DesktopEventSink desktop_events, SharedMainLoopDispatcher dispatcher,
                         EngineFailureCallback failure, std::shared_ptr<ExternalLinkLauncher> links,
                         EngineHostInstall install);

}  // namespace nomvel::engine
