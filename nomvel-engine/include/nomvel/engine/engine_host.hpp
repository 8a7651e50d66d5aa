#pragma once
// The engine host of the UI thread and its installation. The host lives in a thread-local cell behind a borrow flag
// and is reached only through posts (host_queue.hpp) and a few direct entries that check the thread's flags first.
// Each thread has its own cells; on every thread but the UI thread they stay empty. A thread holds at most one host
// in its life: installation fails once a host is there, and the host is dropped, with the tasks still queued, only
// when the thread ends.

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "nomvel/core/injected_content.hpp"
#include "nomvel/core/webview2_runtime.hpp"
#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/event_router.hpp"
#include "nomvel/engine/hash_keys.hpp"
#include "nomvel/engine/page_channel_schedule.hpp"
#include "nomvel/engine/reservation_ledger.hpp"
#include "nomvel/engine/user_content.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class Controller;
class WebView;
}

namespace nomvel::engine {

class PortTaskBodies;
struct AgentTaskHost;
struct WorkResourceHost;
struct AudioRegistration;
struct ViewObserverState;
class FaviconRegistration;
struct FindState;
struct ExtensionHostTables;
struct PageQueryChannel;
struct ContentPolicyHost;
struct ContentStyleHost;
struct RequestBlockingHost;
struct ScriptletHost;
struct ReportHost;
struct ViewTaskHost;
struct HostViewTables;
struct ElementPickerState;
class SitePresenceTable;
struct StoreButtonState;
struct PasswordCapturePoll;
struct CommittedSiteRecord;
struct PasswordFillRequester;
struct PasswordFillPageRead;

inline constexpr std::string_view kInstallActiveText = "engine host installation is already active on this thread";
inline constexpr std::string_view kInstallBorrowedText = "engine host is re-entrantly borrowed during install";
inline constexpr std::string_view kAlreadyInstalledText = "engine host is already installed on this thread";
inline constexpr std::string_view kQueueBorrowedText = "engine host pending queue is re-entrantly borrowed";
inline constexpr std::string_view kInvalidInitialContentPrefix = "invalid initial user-content generation: ";
inline constexpr std::string_view kProfileRootPrefix = "cannot secure engine profile root: ";
inline constexpr std::string_view kPrivateGenerationPrefix = "cannot create private WebView2 generation: ";
inline constexpr std::string_view kNotDirectOwnedText = "engine data path is not a direct owned directory";
inline constexpr std::string_view kRedirectingAncestorPrefix =
    "engine data path has a redirecting/non-directory ancestor: ";

// The folders of the engine profile root, secured with it.
inline constexpr std::string_view kProfilesFolderName = "profiles";
inline constexpr std::string_view kPrivateRuntimeFolderName = "private-runtime";
inline constexpr std::string_view kPrivateFolderName = "private";

// At most this many finished constructions wait in the hand-off list.
inline constexpr std::size_t kCompletedConstructionLimit = 8;

// What a finished WebView2 construction yields: its controller.
struct FinishedConstruction {
  std::shared_ptr<platform::webview2::Controller> controller;
  friend bool operator==(const FinishedConstruction&, const FinishedConstruction&) = default;
};

// A finished WebView2 construction on its way from the completion callback to the host: the result, the view's
// native-resource account, and whether moving that account to the constructed class succeeded.
struct CompletedConstruction {
  ViewKey view;
  FinishedConstruction result;
  std::optional<NativeReservation> reservation;
  bool reservation_moved = false;
  friend bool operator==(const CompletedConstruction&, const CompletedConstruction&) = default;
};

// A view of the host's table: the cell naming its document, and its WebView2 controller and web view.
struct HostViewEntry {
  SharedViewCell cell;
  std::shared_ptr<platform::webview2::Controller> controller;
  std::shared_ptr<platform::webview2::WebView> web_view;
  // The page reader's query channel; none for a view without a page reader.
  std::shared_ptr<PageQueryChannel> page_reader{};
  // The view's sound observers with its audio record (the held and the person's mute); none without them.
  std::shared_ptr<AudioRegistration> audio{};
  // The view's icon observer, which fetches the page's icon whenever it changes; none without it.
  std::shared_ptr<FaviconRegistration> favicon{};
  // The view's find search, from its first query until it is stopped; none before.
  std::shared_ptr<FindState> find{};
  // The extension store page's install button shown on the view, with its page poll; none before the first.
  std::shared_ptr<StoreButtonState> store_button{};
  // The page's password-capture poll with what it captured; none for a view that is not polled.
  std::shared_ptr<PasswordCapturePoll> password_capture{};
  // The per-document site record its navigation observer keeps; none for a view that is not observed.
  std::shared_ptr<CommittedSiteRecord> site_record{};
  // Who asked for the view's pending password fill: the fill must come from the same page reading.
  std::shared_ptr<const PasswordFillRequester> password_fill_requester{};
  // The vault's page read that came while the tab was not shown in its window; read once a layout shows it.
  std::shared_ptr<PasswordFillPageRead> fill_read_until_shown{};
  // The view's page observer (page_observers.hpp); made when the observers are first switched on.
  std::shared_ptr<BorrowCell<ViewObserverState>> observer{};
};

// The WebView2 settings of the host's environments; view construction fills them in.
struct EngineWebView2Settings {};

// What connects the host to its caller, made once by the desktop's engine build and shared with the engine port:
// the caller's view registry and sink, the event router and the terminal failure callback.
struct EngineWiring {
  SharedViewRegistry registry;
  SharedCallerSink sink;
  EngineEventSink events;
  EngineFailureCallback failure;
};

// What installation prepares before the host is built: the checked profile root, the initial user content with its
// charge, the private generation. Tests build hosts from default inputs.
struct PreparedHostInputs {
  std::string profile_root;
  UserContentTable user_content = new_user_content_table();
  std::optional<core::WebView2Generation> private_generation;
  // What the private generation's record and keys are reached through; the system's when none is set.
  const core::WebView2Platform* platform = nullptr;
  EngineWebView2Settings settings;
  // The work of the engine port's tasks; none runs them as no-ops.
  std::shared_ptr<PortTaskBodies> port_tasks;
  EngineWiring wiring;
  // The supervisor schedule content views' page-query channels register with; a host without one (the tests')
  // makes every channel.
  PageChannelSchedule page_channel_schedule;
};

// The per-thread engine host. Every posted task receives it by exclusive reference.
class EngineHost {
 public:
  explicit EngineHost(PreparedHostInputs inputs);

  const std::string& profile_root() const { return profile_root_; }
  const std::optional<core::WebView2Generation>& private_generation() const { return private_generation_; }
  const EngineWebView2Settings& settings() const { return settings_; }
  UserContentTable& user_content() { return user_content_; }
  // The scoped content the user-content policies settled, which the views of each scope's profile are given.
  UserContentScopes& user_content_scopes() { return user_content_scopes_; }
  // The constructions accepted from the hand-off list, oldest first, for the views waiting on them.
  std::vector<CompletedConstruction>& accepted_constructions() { return accepted_constructions_; }
  // The views whose presentation change is already queued: each is listed once, at its first change.
  std::unordered_set<ViewKey, ViewKeyHash>& queued_presentation_changes() { return queued_presentation_changes_; }
  PortTaskBodies* port_tasks() const { return port_tasks_.get(); }
  const EngineWiring& wiring() const { return wiring_; }
  const PageChannelSchedule& page_channel_schedule() const { return page_channel_schedule_; }
  // The host's views by their id.
  std::unordered_map<ViewKey, HostViewEntry, ViewKeyHash>& views() { return views_; }
  // The views kept out of page inspection (discarded or suspended): no preview or page read reaches them.
  std::unordered_set<ViewKey, ViewKeyHash>& inspection_excluded_views() { return inspection_excluded_views_; }
  // The tables view construction admits profiles by, with the native-resource ledger.
  ViewConstructionTables& view_construction() { return view_construction_; }
  // The profiles' content policies, which a tab is created under only once one was applied.
  ContentPolicyHost& content_policy();
  // The content blocker on the tab views: their request decisions, blocked counts and site sheets, and the
  // profiles' site style sets.
  RequestBlockingHost& request_blocking();
  ContentStyleHost& content_styles();
  // The profiles' scriptlet programs on the tab views.
  ScriptletHost& scriptlets();
  // The tab views as reload and history reach them.
  ReportHost& reports();
  // The tab views' create, navigation and close tasks' tables, over the host's own construction tables, policies,
  // reports and event sink; their neighbours (`services`) are bound by whoever runs the tasks.
  ViewTaskHost& view_tasks();
  // The tab views' tables themselves.
  HostViewTables& view_tables();
  // For a record that may outlive the host's tables (a Work view's parts) and must find them while they last.
  std::weak_ptr<HostViewTables> view_tables_handle() const { return view_tables_; }
  // The extension host views' tables, made at the first use.
  ExtensionHostTables& extension_hosts();
  // The element picker's session and counter, made at the first use.
  ElementPickerState& element_picker();
  // Which sites of each profile its tab views committed documents on (work_observation_checks.hpp), made at the first
  // use.
  SitePresenceTable& site_presence();
  // The agent contexts' operation tasks; none until they are installed (agent operations are then closed with 6).
  // Whoever installs them keeps what they refer to alive for the host's life.
  AgentTaskHost* agent_tasks() const { return agent_tasks_.get(); }
  void install_agent_tasks(std::shared_ptr<AgentTaskHost> tasks) { agent_tasks_ = std::move(tasks); }
  // The Works' resources (work_observation.hpp); none until they are installed, as for the agent tasks.
  WorkResourceHost* work_resources() const { return work_resources_.get(); }
  void install_work_resources(std::shared_ptr<WorkResourceHost> resources) { work_resources_ = std::move(resources); }

 private:
  std::string profile_root_;
  UserContentTable user_content_;
  UserContentScopes user_content_scopes_;
  std::optional<core::WebView2Generation> private_generation_;
  EngineWebView2Settings settings_;
  std::vector<CompletedConstruction> accepted_constructions_;
  std::unordered_set<ViewKey, ViewKeyHash> queued_presentation_changes_;
  std::shared_ptr<PortTaskBodies> port_tasks_;
  EngineWiring wiring_;
  PageChannelSchedule page_channel_schedule_;
  std::unordered_map<ViewKey, HostViewEntry, ViewKeyHash> views_;
  std::unordered_set<ViewKey, ViewKeyHash> inspection_excluded_views_;
  ViewConstructionTables view_construction_;
  // The tab views' tables (view_task_wiring.hpp).
  std::shared_ptr<HostViewTables> view_tables_;
  std::shared_ptr<ExtensionHostTables> extension_hosts_;
  std::shared_ptr<ElementPickerState> element_picker_;
  std::shared_ptr<SitePresenceTable> site_presence_;
  std::shared_ptr<AgentTaskHost> agent_tasks_;
  std::shared_ptr<WorkResourceHost> work_resources_;
};

// The host's entry of `view`; null when the host has none.
inline HostViewEntry* host_view_entry(EngineHost& host, ViewKey view) {
  const auto found = host.views().find(view);
  return found == host.views().end() ? nullptr : &found->second;
}

// The start-up inputs of the host. `leftover_processes` checks and ends the browsers that earlier runs left in the
// private runtime root (the probe and the end of a leftover process tree).
struct EngineHostInstall {
  std::string profile_root;
  core::UserContentSet initial_content;
  std::uint64_t content_generation = 0;
  EngineWebView2Settings settings;
  core::BrowserProcessChecker& leftover_processes;
  ReservedScopeCheck& reserved_scopes;
  const core::WebView2Platform& platform = core::system_webview2_platform();
  EngineWiring wiring;
  std::shared_ptr<PortTaskBodies> port_tasks;
  // The supervisor schedule of the content views' page-query channels (`PreparedHostInputs`).
  PageChannelSchedule page_channel_schedule = {};
};

// Installs the host on the calling thread: checks the content and registers it under the global owner, secures the
// profile root and its folders, opens the private WebView2 generation (clearing the ones earlier runs left, and
// writing what that cleared or kept), then clears `host_closed`, empties the queue and stores the host. Answers 1
// when the private generation's cleanup is overdue (it met a problem), else 0; a failure text otherwise.
// `host_installing` is clear again on every way out but a nested call's.
std::expected<std::uint8_t, std::string> install_engine_host(EngineHostInstall inputs);

// The engine data path's folder as installation secures it: made with its missing parents, no ancestor a link or
// anything but a directory, the folder itself the user's own and private to them; the failure's text otherwise.
std::expected<void, std::string> secure_engine_data_path(platform::FileSystem& fs, const std::string& path);

// The steps of installation that touch the cells.
std::expected<void, std::string_view> check_host_cell_empty();
std::expected<void, std::string_view> clear_host_queue();
std::expected<void, std::string_view> install_host_cell(PreparedHostInputs inputs);

// The thread's flags: plain values that may be read at any time, also while the cells are borrowed.
bool host_closed();
bool host_installing();
bool construction_list_failed();
// Closes the thread's host to every later post: for the terminal failures that leave it unusable.
void set_host_closed();

// The completion callback's side of the hand-off: appends the result, or sets `construction_list_failed` (and
// drops it) when the list is borrowed or already holds 8 entries.
void hand_off_completed_construction(CompletedConstruction construction);
// Every entry of the hand-off list in arrival order, leaving it empty; an empty list and `construction_list_failed`
// set when the list is borrowed (its entries stay for the next take).
std::vector<CompletedConstruction> take_completed_constructions();
// Accepts each finished construction into the host, and tears the host down when the hand-off failed.
void drain_completed_constructions(EngineHost& host);
// Ends the host: it takes no more work, its accepted constructions are dropped and its construction tables refuse.
void tear_down_engine_host(EngineHost& host);
// Called with the borrowed host after every task that ran; `rounds` drains of the hand-off list.
void settle_view_constructions(EngineHost& host, std::size_t rounds);

}  // namespace nomvel::engine
