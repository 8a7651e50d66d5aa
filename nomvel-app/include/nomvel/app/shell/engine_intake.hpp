#pragma once
// The intake of the page engine's events (shell message 165): which events are admitted at all, the profile each
// belongs to and the quarantine of profiles being deleted, the clean-up common to several kinds, and then each kind
// applied here or handed to the area of the shell that owns it. With the reports about a tab's page: titles,
// committed addresses, failed navigations, loading, camera and microphone use, extension pages and split trees.

#include <array>
#include <bitset>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "nomvel/app/ports/engine_event.hpp"
#include "nomvel/app/shell/support_routines.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/ipc/extensions.hpp"

namespace nomvel::url {
class Url;
}  // namespace nomvel::url

namespace nomvel::app {

struct ShellState;
class FaviconCache;
struct TabLifecycle;
class ContentPolicyHooks;

inline constexpr std::size_t kMaxUserContentScopes = 65;
inline constexpr auto kHistoryTitleWindow = std::chrono::seconds(60);
inline constexpr auto kHistoryTitleDelay = std::chrono::seconds(1);

namespace engine_line {
inline constexpr std::string_view kBeforeBootstrap = "engine: ignored native event before bootstrap";
inline constexpr std::string_view kQuarantined = "engine: ignored native event for quarantined profile";
inline constexpr std::string_view kUnknownUserContentProfile =
    "engine: ignored user-content settlement for unknown profile";
inline constexpr std::string_view kUserContentContradiction =
    "engine: contradictory or over-capacity user-content settlement";
inline constexpr std::string_view kToolbarRefreshFailed =
    "extensions: native toolbar action refresh failed; retaining prior state";
inline constexpr std::string_view kToolbarContradiction =
    "extensions: contradictory or over-capacity toolbar action settlement";
inline constexpr std::string_view kToolbarCrossedAuthority =
    "extensions: toolbar action settlement crossed profile authority";
inline constexpr std::string_view kInvalidationAwaitsRetry =
    "extensions: native action invalidation awaits maintenance retry";
inline constexpr std::string_view kRejectedCommit = "engine: rejected invalid or unknown committed URL event";
inline constexpr std::string_view kUnknownLoadingView = "engine: ignored loading event for unknown native view";
inline constexpr std::string_view kRejectedSplit = "engine: rejected invalid native split tree";
inline constexpr std::string_view kStaleViewEvent = "engine: ignored native event of an ended or replaced view, kind ";
inline constexpr std::string_view kMetadataNotAdmitted =
    "extensions: native browser metadata projection was not admitted; retaining the prior generation";
}  // namespace engine_line

// Where the profile of an event comes from.
enum class EngineEventScope : std::uint8_t { None, Profile, View, UserContent, Window };

// Who handles a kind: the intake itself, the owning area through `EngineEventOwners::hand_over`, or nobody (the
// record is only released).
enum class EngineEventRoute : std::uint8_t { Intake, HandedOver, ReleasedOnly };

struct EngineEventRow {
  EngineEventKind kind;
  EngineEventScope scope;
  EngineEventRoute route;
};
extern const std::array<EngineEventRow, kEngineEventKinds> kEngineEventRows;

// The user-content settlement ledger: the newest settlement per scope (the global scope has no profile).
struct UserContentEntry {
  std::uint64_t generation = 0;
  bool failed = false;
};
enum class LedgerAnswer : std::uint8_t { Fresh = 0, Duplicate = 1, Stale = 2, Contradictory = 3, OverCapacity = 4 };
struct UserContentLedger {
  std::map<std::optional<core::ids::ProfileId>, UserContentEntry> entries;
  bool overflow = false;
};
LedgerAnswer record_user_content_settlement(UserContentLedger& ledger, const UserContentSettlement& settlement);
// Drops the profile-wide scope of a profile that goes; `RuntimeStatus` is told again when the scope was there.
bool forget_user_content_scope(ShellState& state, core::ids::ProfileId profile);
// The view's page no longer holds fullscreen (it left, or the tab goes): the window that followed it is told to give
// its place back. Nothing for a view that was not in fullscreen.
void end_page_fullscreen(ShellState& state, core::ids::ItemId view);

// "Global" or "Profile(ProfileId(...))", and "Applied(7)" or "Retained { failure: ... }".
std::string user_content_scope_text(const std::optional<core::ids::ProfileId>& scope);
std::string user_content_outcome_text(const UserContentOutcome& outcome);

// The generations of an item's native views as the engine reported them: the newest seen, and the newest of a view
// that ended (failed, gone, retired by the shell or put to sleep). Generations only grow, so a report of an older or
// an ended view is one of a view the item no longer has.
struct ViewGenerationMark {
  std::optional<std::uint64_t> current;
  std::optional<std::uint64_t> ended;
};

struct EngineIntakeState {
  UserContentLedger user_content_settlements;
  std::map<core::ids::ItemId, ViewGenerationMark> view_generations;
  // The kinds whose stale reports were already written to the log; later ones are dropped without a line.
  std::bitset<kEngineEventKinds> stale_kinds_logged;
  VisitThrottle visits;
  // Views whose page is loading, as the engine last reported.
  std::set<core::ids::ItemId> loading_views;
  // Views whose page is in fullscreen, and the window that was told to follow each.
  std::map<core::ids::ItemId, std::uint64_t> fullscreen_pages;
};

// The extension side's judgement of an action settlement (kinds 8, 9 and 16).
enum class ActionSettlementJudgement : std::uint8_t {
  Accepted,
  Stale,
  RefreshFailed,
  ContradictoryOrOverCapacity,
  Rejected,
  CrossedAuthority,
};
// Why the extension side refused an action, printed by name; the same reason the chrome's failure notice carries.
using ActionRejection = ipc::ExtensionActionFailure;
std::string_view action_rejection_name(ActionRejection reason);
struct ActionSettlementVerdict {
  ActionSettlementJudgement judgement = ActionSettlementJudgement::Stale;
  ActionRejection reason = ActionRejection::InvalidRequest;
  std::optional<core::ids::ItemId> tab;
};
enum class ToolbarRefresh : std::uint8_t { Queued, NotAdmitted, Unsupported };

// What the https-upgrade records say of a failed navigation.
struct HttpsUpgradeAnswer {
  enum class Kind : std::uint8_t { None, Repoint, FallbackRunning };
  Kind kind = Kind::None;
  std::optional<std::string> http_address;  // Repoint
};

// The operations of the other shell areas that the intake calls or hands events to.
class EngineEventOwners {
 public:
  virtual ~EngineEventOwners() = default;
  // A kind that another area owns (the routing table's HandedOver rows, kind 52 once its check passed, kind 67 for
  // the find session's target, and kinds 4, 6 and 54 before bootstrap).
  virtual void hand_over(ShellState& state, EngineEvent& event) = 0;
  virtual bool profile_quarantined(const ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void deny_page_permission_request(ShellState& state, const EngineEvent& event) = 0;
  // A page asks for a capability: the person is asked, unless a decision already answers it.
  virtual void open_page_permission_prompt(ShellState& state, const EngineEvent& event) = 0;

  // Page permissions and page requests.
  virtual void forget_profile_page_permissions(ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void cancel_prompt_of_item(ShellState& state, core::ids::ItemId view) = 0;
  // The view's page-session decisions made for another page than `generation`, and the prompt of another page.
  virtual void forget_other_page_decisions(ShellState& state, core::ids::ItemId view, std::uint64_t generation) = 0;
  virtual void close_http_auth_request(ShellState& state, core::ids::ItemId view) = 0;
  // The view ended: its page-session decisions, media-stop grace, media playback and media session go.
  virtual void forget_ended_view_media(ShellState& state, core::ids::ItemId view) = 0;

  // Extension actions.
  virtual ActionSettlementVerdict settle_action(ShellState& state, const EngineEvent& event) = 0;
  virtual ToolbarRefresh refresh_toolbar_actions(ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void project_toolbar_actions(ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void report_action_failure(ShellState& state, core::ids::ProfileId profile,
                                     std::optional<core::ids::ItemId> tab, ActionRejection reason) = 0;
  virtual void report_action_shortcut(ShellState& state, const EngineEvent& event) = 0;
  // The profiles whose extension runtime receives browser metadata, and its projection: false when not admitted.
  virtual bool receives_browser_metadata(const ShellState& state, core::ids::ProfileId profile) = 0;
  virtual bool project_browser_metadata(ShellState& state, core::ids::ProfileId profile) = 0;
  virtual void notify_address_recorded(ShellState& state, core::ids::ProfileId profile, std::string_view address) = 0;

  // Tab state kept by other areas.
  virtual void note_tab_activity(ShellState& state, core::ids::ItemId view) = 0;
  virtual void forget_https_upgrade(ShellState& state, core::ids::ItemId view, const url::Url& url) = 0;
  // What a tab shows as its title on a new site until the page reports its own.
  virtual std::string site_label_of_url(const url::Url& url) = 0;
  virtual HttpsUpgradeAnswer https_upgrade_failed(ShellState& state, core::ids::ItemId view) = 0;
  virtual void apply_tab_zoom(ShellState& state, core::ids::ItemId view) = 0;
  virtual void note_favicon_navigation(ShellState& state, core::ids::ItemId view) = 0;
  virtual void note_load_finished(ShellState& state, core::ids::ItemId view) = 0;
  virtual void report_view_layout(ShellState& state, core::ids::ItemId view) = 0;
  virtual void refresh_tab_preview(ShellState& state, core::ids::ItemId view) = 0;
  // The view generation of the tab's current page: a pending barrier's, else the one last presented.
  virtual std::optional<std::uint64_t> presented_generation_of(const ShellState& state, core::ids::ItemId view) = 0;
  virtual bool keep_awake(const ShellState& state, core::ids::ItemId view) = 0;
  virtual void reconcile_views(ShellState& state) = 0;
  virtual std::optional<core::ids::ItemId> find_target(const ShellState& state) = 0;
  // The view's page holds its fullscreen element, or let it go: the view is presented alone over its window while
  // it can be, or goes back to its place in the layout.
  virtual void present_work_item(ShellState& state, core::ids::ItemId view, bool present) = 0;
};

// The item a view, sleep or profile report is about.
std::optional<core::ids::ItemId> engine_event_item(const EngineEvent& event);
// Whether a report of the item's view of `generation` is one of its current view; a newer generation becomes the
// current one. False for an unknown item, an older generation and one of a view that ended.
bool admit_view_generation(ShellState& state, core::ids::ItemId item, std::uint64_t generation);
// The item's view of `generation` (its current one when none is given) ended: its late reports are dropped.
void end_view_generation(ShellState& state, core::ids::ItemId item, std::optional<std::uint64_t> generation);

// Takes the record out of a message of kind 165 and runs the intake; any other message is left alone. With the tab
// lifecycle given, the events of pages opening, closing and focusing tabs (and of extension pages the engine closed)
// go to it rather than to the owners.
void take_engine_event_message(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                               ShellMessage& message, TabLifecycle* tabs = nullptr,
                               ContentPolicyHooks* policy = nullptr);
void take_engine_event(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, EngineEvent event,
                       TabLifecycle* tabs = nullptr, ContentPolicyHooks* policy = nullptr);

// The tab page reports, called by the intake with their kind's fields.
void take_extension_page_update(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                                const ProfileReport& report);
void take_title_change(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, core::ids::ItemId view,
                       std::string_view title);
void take_committed_url(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, core::ids::ItemId view,
                        std::string_view url_text);
void take_navigation_failure(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                             const ViewReport& report);
void take_loading_change(ShellState& state, EngineEventOwners& owners, FaviconCache& cache, core::ids::ItemId view,
                         bool loading);
void take_media_capture_change(ShellState& state, EngineEventOwners& owners, FaviconCache& cache,
                               const ViewReport& report);
void take_split_tree_report(ShellState& state, std::uint64_t window, std::optional<core::SplitTree> split);
// Brings the stored history titles up to date for the tabs that wait for it.
void flush_history_titles(ShellState& state);
void project_extension_metadata(ShellState& state, EngineEventOwners& owners, core::ids::ItemId item);

// The Work page lane's refusal, through the Work diagnostics sink.
enum class PageLaneRefusal : std::uint8_t { Busy, GivenUp, Stale, QueueFull, GroupStart, Expired, Discarded, Unsettled };
struct PageLaneCounters {
  std::uint8_t live = 0;
  std::uint8_t settled = 0;
  std::uint8_t lost = 0;
  std::uint8_t queued = 0;
  std::uint8_t unsettled = 0;
  std::uint8_t group_failed = 0;
  std::uint8_t group_sealed = 0;
};
void log_page_lane_refusal(PageLaneRefusal cause, const PageLaneCounters& counters);

}  // namespace nomvel::app
