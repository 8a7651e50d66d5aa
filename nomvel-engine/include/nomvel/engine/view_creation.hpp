#pragma once
// The engine tasks that bring a tab's view into being and end it, on the UI thread. The create task runs every
// check a new tab view passes in a fixed order (each refusal one line and, where the tab exists for the shell, the
// view-gone event), then adopts the warm spare or builds a new view. The first-load task settles a view whose first
// navigation completed: presented, released from holding its events, or retired when it failed before commit. The
// warm spare is one view built ahead for a profile in use, parked at "about:blank" until a tab of that profile
// adopts it. The tasks work on the host's tables below; what belongs to other parts of the engine (the native
// build, the content blocker, the routing state, the presentation gate) is reached through `ViewTaskServices`.

#include <array>
#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/engine_event.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/navigation_observer.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::engine {

struct ReportHost;
struct RequestBlockingHost;
struct RunningExtensionIds;

inline constexpr std::string_view kBlankPageUrl = "about:blank";
inline constexpr std::string_view kTombstonedCreateLine = "privacy: rejected view creation for tombstoned profile";
inline constexpr std::string_view kNoAppliedPolicyLine =
    "content blocker: rejected view creation before explicit policy application";
inline constexpr std::string_view kDuplicateTabLine = "view-create: duplicate live tab identity";
inline constexpr std::string_view kInvalidViewTargetLine = "security: rejected invalid native view target";
inline constexpr std::string_view kSpareTransferPrefix = "engine: rejected warm-spare resource transfer: ";
inline constexpr std::string_view kSpareAlreadyBoundLine = "engine: rejected reuse of an already-bound spare view";
inline constexpr std::string_view kAdoptedEpochLine = "engine: could not establish adopted-view navigation epoch";
inline constexpr std::string_view kSpareNavigationPrefix = "engine: spare navigation failed: ";
inline constexpr std::string_view kNoNativeViewLine = "view-create: native build returned no view";
inline constexpr std::string_view kFirstLoadFailedLine =
    "view-create: provisional first-load navigation failed before commit";
inline constexpr std::string_view kSparePersistenceLine =
    "privacy: rejected spare profile persistence-class mismatch or capacity";
inline constexpr std::string_view kRoutingCatchUpLine =
    "engine: native view could not catch up to retained browser routing state";
inline constexpr std::string_view kParentReleaseFailedText = "closing browser tab could not release native parent";
inline constexpr std::string_view kTemporaryReleaseUnreachedLine =
    "engine: temporary page release could not reach the engine host";
// A URL text longer than this is loaded without the document check.
inline constexpr std::size_t kDocumentCheckUrlLimit = 32'768;

// The document check's answers: built blank because the first matcher matched (0) or only the second did (1), or
// loaded directly (2).
inline constexpr std::uint8_t kDocumentFirstMatcher = 0;
inline constexpr std::uint8_t kDocumentSecondMatcher = 1;
inline constexpr std::uint8_t kDocumentLoadsDirectly = 2;

// A profile as a view request names it: its persistence class and its key.
struct ProfileIdentity {
  ProfileStorageKind storage;
  ViewKey profile;
  friend bool operator==(const ProfileIdentity& a, const ProfileIdentity& b) {
    return a.storage.class_code == b.storage.class_code && a.storage.flag_word == b.storage.flag_word &&
           a.profile == b.profile;
  }
};

// What the target check reads of a profile's native record: the extensions whose pages its views may load, listed
// here or in the profile's shared set of running extensions, which is read as it is at each check (an extension
// that stops while a view is built is no longer admitted).
struct ViewTargetProfile {
  std::vector<std::string> extension_ids;
  std::shared_ptr<RunningExtensionIds> running;
};

// Which request owns a native view: none yet (a spare), one request while its liveness flag is set, nobody any more
// while the view is being retired, and nothing at all once its native teardown began. It only moves forward.
// Shared with other threads, read and changed under its lock.
class ViewTargetCell {
 public:
  // Binds an unbound cell to the request; false for a bound, closing or cleared one, which keeps what it holds.
  bool bind(ViewLiveFlag owner);
  // The view is being retired: it lets go of its request.
  void close();
  // The view's native teardown began.
  void clear();
  bool bound() const;
  // Closing or cleared.
  bool closed() const;
  bool cleared() const;
  // Bound to exactly this request (the same flag).
  bool names(const ViewLiveFlag& owner) const;
  // The URL must be public web, or an extension page of an extension the profile lists; then a bound cell accepts
  // while its request is live, an unbound or closing one only "about:blank" (a retiring view is emptied there), a
  // cleared one nothing.
  bool accepts(const ViewTargetProfile* profile, std::string_view url) const;

 private:
  enum class State : std::uint8_t { Unbound, Bound, Closing, Cleared };
  mutable std::mutex mutex_;
  State state_ = State::Unbound;
  ViewLiveFlag owner_;
};
using SharedViewTargetCell = std::shared_ptr<ViewTargetCell>;

// A filter matcher of the content blocker, asked about a top-level GET document request.
class DocumentFilterMatcher {
 public:
  virtual ~DocumentFilterMatcher() = default;
  virtual bool matches_top_level_document(std::string_view url) const = 0;
};
// The profile's two content records the document check reads.
struct DocumentCheckRecords {
  std::unordered_set<std::string> exempt_hosts;  // lower case
  std::vector<std::string> exempt_urls;          // the policy's exemptions, exact URL texts
  std::shared_ptr<const DocumentFilterMatcher> first;
  std::shared_ptr<const DocumentFilterMatcher> second;
};
// The answer for the initial URL (the three constants above).
std::uint8_t check_initial_document(const DocumentCheckRecords* records, std::string_view url);

// The navigation gate a view's owner sets: 0 and 2 admit only "about:blank", 1 admits while the owner's permission
// flag is set, 3 admits nothing.
struct ViewNavigationGate {
  std::uint8_t state = 1;
  ViewLiveFlag permission;
};
// Whether the gate lets the view navigate to the URL (which must be public web or an extension URL as well).
bool view_admits_navigation(const ViewNavigationGate& gate, std::string_view url);

// A first load's target record: what it waits for and the view events held back until it settles.
struct FirstLoadTarget {
  bool closed = false;
  bool settled = false;
  std::uint64_t navigation = 0;
  std::uint8_t pending = 0;  // the first-load kind it holds events for (2), or 0
  std::vector<EngineEvent> held;
};
using SharedFirstLoadTarget = std::shared_ptr<FirstLoadTarget>;

// A view of the host's table as these tasks know it.
struct TaskView {
  ConstructedView native;
  SharedViewTargetCell target_cell;
  SharedViewEventTarget events;
  ViewNavigationGate gate;
  SharedFirstLoadTarget first_load_target = std::make_shared<FirstLoadTarget>();
  std::optional<std::uint64_t> first_load;  // the first-load record: its navigation id
  bool first_load_mark = false;
  // A spare's blank page: set once its load ended. A tab's page asked of a view still loading its blank page can be
  // aborted by the browser before it commits, so a spare is handed to a tab only after that. None for a view whose
  // blank page is not followed (nothing to wait for).
  std::shared_ptr<const bool> blank_loaded;
};

// The warm spare with its profile and the time it was made.
struct WarmSpare {
  ProfileIdentity profile;
  TaskView view;
  std::shared_ptr<const platform::Clock::time_point> made_at;
};

// The warm spare handed to callers of a profile-wide operation: the profile it was built for and how many of them
// still use it. The host keeps the latest hand-out; while its count is above zero the spare outlives the profile's
// last view. The count is lowered by whichever thread the last user lets go on.
struct SpareLease {
  explicit SpareLease(ViewKey for_profile) : profile(for_profile) {}
  const ViewKey profile;
  std::atomic<std::uint32_t> count{1};
};
using SharedSpareLease = std::shared_ptr<SpareLease>;

// The neighbours the tasks call.
class ViewTaskServices {
 public:
  virtual ~ViewTaskServices() = default;
  virtual void drain_completed_constructions() = 0;
  // The bracketed native build (`reserve_view_construction`); none once it reported its own failure.
  virtual std::optional<ConstructedView> build_view(ViewConstructionRequest request) = 0;
  virtual std::optional<ViewTargetProfile> native_profile_of(const ViewKey& profile) = 0;
  virtual bool replace_scriptlet_program(TaskView& view, const ViewKey& profile) = 0;
  // Navigates a prepared view (the warm spare) to the URL; the error text otherwise.
  virtual std::expected<void, std::string> navigate_prepared_view(TaskView& view, const std::string& url) = 0;
  // False when an observer the view cannot go without was refused: its line is written and the view is not kept.
  virtual bool catch_up_routing_state(const ViewKey& view, TaskView& entry) = 0;
  // Moves a tab's view out of its browser window into the host's own parking window before anything of it is
  // retired. False when it could not: that is reported, and the view stays in every table as it was.
  virtual bool release_native_parent(const ViewKey& view, TaskView& entry);
  // The native side of a retired view: its routing, filters and controller, then its account.
  virtual void retire_closing_view(const ViewKey& view, TaskView entry) = 0;
  virtual bool rearm_presentation_gate(const ViewKey& view, TaskView& entry) = 0;
  virtual bool enforce_content_source_policy(const ViewKey& view, TaskView& entry, std::uint64_t navigation) = 0;
  virtual void apply_committed_presentation(const ViewKey& view, TaskView& entry) = 0;
  // Moves the warm spare, hidden, into the registered browser window a tab opens in, so that the tab can adopt it:
  // a tab's view lives in its window from its first document on. False when it could not be moved (then the spare
  // stays where it was and the tab builds its own view in the window).
  virtual bool bring_spare_into_window(TaskView& spare, std::uint64_t window);
  // A settled view is placed again by its window's latest layout (its focus cover came or went); nothing for a view
  // whose first load has not settled, which is placed when it does.
  virtual void place_settled_view(const ViewKey& view, TaskView& entry);
  // The tab's view build ended, with its view in the tables or without one.
  virtual void view_build_ended(const ViewKey& view);
};

// The mutes that came for a tab while its view was being built, for the view to take as it enters the tables.
struct BuildingMute {
  bool held = false;            // the engine's hold
  std::optional<bool> wanted;   // the person's mute, when one came
};

// The host tables the view tasks read and change.
struct ViewTaskHost {
  ViewConstructionTables* tables = nullptr;
  ContentPolicyHost* content_policy = nullptr;
  // The content blocker: a new view's first URL is decided by its profile's request policy; none decides nothing.
  RequestBlockingHost* request_blocking = nullptr;
  ViewKeyMap<TaskView> views;
  ViewKeyMap<ViewKey> view_profiles;        // view to its profile
  ViewKeyMap<std::uint64_t> view_windows;   // tab to its browser window
  std::unordered_set<std::uint64_t> registered_windows;
  ViewKeyMap<DocumentCheckRecords> document_records;
  std::optional<WarmSpare> spare;
  std::uint64_t spare_serial = 0;
  SharedSpareLease spare_lease;
  // The shell's spare-off byte: while it is not 0 no spare is built ahead of a tab, and one left when an operation
  // lets go of it is retired.
  std::uint8_t spare_off = 0;
  // The token each tab's create request was made with, for the close that comes after its registration ended.
  ViewKeyMap<ViewLiveFlag> create_tokens;
  // The tabs a focus round covers: wherever their window's layout puts them, their pages are not shown. A mark is
  // kept by the tab's id, so that a view built for the tab while it is covered stays hidden too; the shell lifts it.
  ViewKeySet focus_covered;
  // The tabs whose view is being built now (its own, an adopted spare, a page's new window), each with the mutes
  // that came meanwhile: the build waits in nested loops where the tab's other tasks run before its view is in any
  // table, and the view takes those mutes as it enters them.
  ViewKeyMap<BuildingMute> building_mutes;
  // The reports' view of the same views (back and forward go through it); none leaves those tasks without effect.
  ReportHost* reports = nullptr;
  // The host's views kept out of page inspection: a suspended view is listed while it sleeps, and none stays listed
  // past its retirement. None keeps no list.
  ViewKeySet* inspection_excluded = nullptr;
  EngineEventSink events;
  ViewTaskServices* services = nullptr;
  platform::Clock* clock = nullptr;  // the real clock when none
};

struct ViewCreateRequest {
  ViewKey tab;
  ProfileIdentity profile;
  std::string initial_url;
  std::optional<std::uint64_t> window;
  std::array<std::uint8_t, 32> options{};
  ViewLiveFlag liveness;
};

void run_view_create_task(ViewTaskHost& host, ViewCreateRequest request);

// The tab's mark for the length of its view's build, however the build ends: a mute that comes meanwhile waits in
// `building_mutes`; one that comes later finds the built view in the tables, or no view at all.
class ViewBuildMark {
 public:
  ViewBuildMark(ViewTaskHost& host, const ViewKey& tab);
  ~ViewBuildMark();
  ViewBuildMark(const ViewBuildMark&) = delete;
  ViewBuildMark& operator=(const ViewBuildMark&) = delete;

 private:
  ViewTaskHost& host_;
  ViewKey tab_;
};

// A view built for a page's new-window request under a registration of its own (`liveness`, bound in `cell`):
// entered into the table as a created tab's view is, in `window` when given; its navigation gate and its close go
// by that registration. False when it could not be brought up to the routing state: it is retired again.
[[nodiscard]]
bool enter_opened_view(ViewTaskHost& host, const ViewKey& view, const ViewKey& profile, ConstructedView native,
                       SharedViewTargetCell cell, const ViewLiveFlag& liveness, std::optional<std::uint64_t> window);
// A built view that is not kept after all: retired without entering any table.
void discard_built_view(ViewTaskHost& host, const ViewKey& view, ConstructedView native, SharedViewTargetCell cell);

// The first load of `view` completed. `epoch` and `target` are the view's liveness epoch and first-load target
// when the task was posted; `kind` is the first-load kind (0, 1 or 2).
struct FirstLoadCompletion {
  ViewKey view;
  std::uint64_t epoch = 0;
  SharedFirstLoadTarget target;
  std::uint64_t expected_navigation = 0;
  std::uint64_t completed_navigation = 0;
  bool success = false;
  std::uint8_t kind = 0;
};
void finish_first_load(ViewTaskHost& host, const FirstLoadCompletion& completion);
// The first-load kinds: the view's own first load (retired when it fails before anything committed), a navigation
// of a view whose first load is over (never retired here), and a first load whose view events are held until it
// settles.
inline constexpr std::uint8_t kFirstLoadOfView = 0;
inline constexpr std::uint8_t kFirstLoadOfLaterDocument = 1;
inline constexpr std::uint8_t kFirstLoadHoldingEvents = 2;
// The document of `document_epoch` committed and its navigation completed: the view settles as a first load of
// `kind` waiting for exactly that navigation. Nothing for a view the table does not hold, or whose current document
// is another one or has not committed.
void settle_first_load(ViewTaskHost& host, const ViewKey& view, std::uint64_t document_epoch,
                       std::uint8_t kind = kFirstLoadOfView);
// Holds the event back while the view's kind-2 first load waits to settle, else emits it.
void emit_or_hold_view_event(TaskView& view, EngineEvent event);

void close_view_task(ViewTaskHost& host, ViewKey view, const ViewLiveFlag& liveness);

// Whether a view of the host's table is bound to the profile.
bool profile_has_views(const ViewTaskHost& host, const ViewKey& profile);
// Builds the warm spare for a profile in use when there is none.
void create_warm_spare_task(ViewTaskHost& host, ProfileIdentity profile);
// A view of the profile parked at "about:blank", bound to no request, accounted as the warm spare; none when the
// build failed (it reported that itself).
std::optional<TaskView> build_spare_view(ViewTaskHost& host, const ProfileIdentity& profile,
                                         ViewTargetProfile native_profile);
// Puts the built spare into the slot, retiring one that is there.
WarmSpare& keep_warm_spare(ViewTaskHost& host, ProfileIdentity profile, TaskView view);
// Takes the spare out of the slot and retires it; nothing when the slot is empty.
void drop_warm_spare(ViewTaskHost& host);

// Takes the view out of the host's tables and retires it; false when the table does not hold it, or when its native
// parent could not be released (then nothing of it is retired).
bool retire_task_view(ViewTaskHost& host, const ViewKey& view);

// The timer's half of a temporary page's release: posts `release` to the host (class 2, keyed by the page), and
// writes the line when the post is refused while the host is open.
void release_temporary_page_tick(ViewKey page, HostTaskFn release);
// The release callback of a `TemporaryPageRelease` whose release runs as a host task.
std::move_only_function<void()> temporary_page_release_task(ViewKey page, HostTaskFn release);

}  // namespace nomvel::engine
