#pragma once
// The shell as the program runs it: one model over the shell's own tables and its engine and store ports that
// answers every hook the shell areas call of one another, and the dispatcher built over it for the shell thread.
// Where the area a hook belongs to is not part of the program yet, the hook gives that area's neutral answer (no
// icon known, no profile being deleted, nothing remembered, the engine's "unsupported"), so a message that needs it
// changes nothing rather than pretending.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/shell/blocker_sites.hpp"
#include "nomvel/app/shell/browser_requests.hpp"
#include "nomvel/app/shell/command_ids.hpp"
#include "nomvel/app/shell/content_policy.hpp"
#include "nomvel/app/shell/dispatch.hpp"
#include "nomvel/app/shell/engine_intake.hpp"
#include "nomvel/app/shell/essentials.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/app/shell/page_lanes.hpp"
#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/app/shell/profile_operations.hpp"
#include "nomvel/app/shell/raster_cache.hpp"
#include "nomvel/app/shell/settings_apply.hpp"
#include "nomvel/app/shell/tab_icon_acquisition.hpp"
#include "nomvel/app/shell/split_view.hpp"
#include "nomvel/app/shell/tab_lifecycle.hpp"
#include "nomvel/app/shell/tab_window_hooks.hpp"
#include "nomvel/app/shell/tool_views.hpp"
#include "nomvel/app/shell/toolbar_actions.hpp"
#include "nomvel/app/shell/view_hooks.hpp"

namespace nomvel::app {

class ShellSiteDecisions;
class ShellSiteZoom;
class SiteZoom;
class WorkToolsClosing;

class BrowserShellModel final : public ShellTabModel,
                                public TabLifecycleHooks,
                                public ShellViewHooks,
                                public ToolViewHooks,
                                public CommandIdHooks,
                                public TabWindowHooks,
                                public EngineEventOwners,
                                public BlockerSiteHooks,
                                public ProfileHooks,
                                public EssentialSiteHooks,
                                public SplitViewHooks,
                                public PageRequestHooks,
                                public ShellSettingHooks,
                                public ExtensionRuntimeHooks,
                                public BrowserRequestHooks {
 public:
  // The Work screenshots switch is the process's one, shared with the desktop's commands that hand out its tickets;
  // without one the model keeps a switch of its own.
  explicit BrowserShellModel(std::unique_ptr<ExternalLinkOpener> links,
                             std::shared_ptr<work_page::WorkScreenshotsSwitch> screenshots = nullptr);
  ~BrowserShellModel() override;

  // The areas as the dispatcher takes them, with the later parts given.
  ShellAreas areas(ShellLaterParts& later);
  // The state whose windows, profiles, store and sink the site-icon cache serves.
  void bind_favicon_state(ShellState& state) { raster_host_.bind(state, &tab_icons_); }

  // ---- the model ----
  bool item_fits_scope(const ShellState& state, core::ids::ItemId item) override;
  std::uint8_t commit_shell_changes(ShellState& state) override;
  std::uint8_t commit_view_start(ShellState& state, const core::CreateViewRequest& request) override;
  std::uint8_t commit_navigation(ShellState& state, const core::NavigateRequest& request) override;
  void activate_item(ShellState& state, core::ids::ItemId item) override;
  using ShellTabModel::close_shell_tab;
  using ShellTabModel::open_new_tab_item;
  std::optional<core::ids::ItemId> open_new_tab_item(ShellState& state) override;
  std::optional<core::ids::ItemId> open_item_beside(ShellState& state, core::ids::ItemId source,
                                                    const url::Url& url) override;
  void touch_tab(ShellState& state, core::ids::ItemId item) override;
  void split_with(ShellState& state, core::ids::ItemId active, core::ids::ItemId other) override;
  ToolViewFacts tool_view(const ShellState& state) override;
  OperationAnswer park_and_return_to_browsing(ShellState& state, ParkedTabCommand command) override;
  void clear_tool_view(ShellState& state) override;
  void dismiss_permission_prompt(ShellState& state, core::ids::ItemId item) override;
  void recheck_permission_prompt(ShellState& state) override;
  std::optional<std::string> search_session_key(const ShellState& state) override;
  void end_newtab_search(ShellState& state) override;
  PrivateWindowFacts private_window(const ShellState& state) override;
  OperationAnswer open_private_window(ShellState& state) override;
  void show_regular_window(ShellState& state) override;
  std::uint8_t end_emptied_private_session(ShellState& state) override;
  void switch_window_space(ShellState& state, core::ids::SpaceId space, core::ids::ItemId item) override;
  std::uint8_t close_blank_tab(ShellState& state, core::ids::ItemId item) override;
  void post_tab_restored(ShellState& state, core::ids::ItemId item) override;
  OperationAnswer detach_tab(ShellState& state, core::ids::ItemId item, bool video_window) override;
  OperationAnswer bookmark_page(ShellState& state, core::ids::ItemId item) override;
  bool view_busy(const ShellState& state, core::ids::ItemId item) override;
  void reconcile_views(ShellState& state) override;
  void forget_site_zoom_since(ShellState& state, core::ids::ProfileId profile,
                              std::optional<std::int64_t> since) override;

  // ---- the tab lifecycle's neighbours ----
  bool profile_being_deleted(const ShellState& state, core::ids::ProfileId profile) override;
  void forget_media_session(ShellState& state, core::ids::ItemId item) override;
  void forget_tab_icon(ShellState& state, core::ids::ItemId item) override;
  void release_work_pane_tab(ShellState& state) override;
  bool extension_runtime_running(const ShellState& state, core::ids::ProfileId profile,
                                 std::string_view extension_id) override;
  OperationAnswer bring_tab_forward(ShellState& state, core::ids::ItemId item) override;
  OperationAnswer park_event_and_leave_tool_view(ShellState& state, engine::EngineEvent event) override;
  bool create_tab_view(ShellState& state, const core::CreateViewRequest& request) override;

  // ---- views ----
  FaviconCache& favicon_cache() override;
  TabIconAcquisition* tab_icon_acquisition() override { return &tab_icons_; }
  bool keep_awake(const ShellState& state, core::ids::ItemId item) override;
  std::optional<core::ids::ItemId> shown_work_pane_item(const ShellState& state) override;
  void sync_work_pane(ShellState& state) override;
  void create_shell_view(ShellState& state, const core::CreateViewRequest& request) override;
  void drop_blocker_bookkeeping(ShellState& state, core::ids::ItemId item) override;
  std::uint8_t commit_shell_changes(ShellState& state, const std::vector<core::CreateViewRequest>& views) override;
  std::optional<std::string> take_https_fallback(ShellState& state, core::ids::ItemId item) override;

  // ---- tool views ----
  void replay_parked_command(ShellState& state, const ParkedTabCommand& command) override;
  bool end_work_pane(ShellState& state) override;
  bool apply_layout(ShellState& state) override;
  void emit_ui_command(ShellState& state, std::string_view command) override;
  // An extension's tab creation that waited for the pages is settled now.
  void browser_shown(ShellState& state) override;

  // ---- command ids ----
  OperationAnswer switch_to_recent_tab(ShellState& state, bool forward) override;
  OperationAnswer switch_space(ShellState& state, core::ids::SpaceId space) override;
  OperationAnswer step_profile(ShellState& state, bool forward) override;
  OperationAnswer save_page(ShellState& state) override;
  OperationAnswer view_page_source(ShellState& state) override;
  OperationAnswer autofill_password(ShellState& state) override;
  OperationAnswer step_zoom(ShellState& state, std::uint8_t step) override;
  void answer_zoom_call(ShellState& state, core::ids::ProfileId profile, ShellMessage& message) override;
  OperationAnswer open_new_window(ShellState& state) override;
  OperationAnswer show_private_window(ShellState& state) override;
  std::uint8_t close_private_window(ShellState& state) override;
  OperationAnswer end_transient_tab(ShellState& state) override;
  OperationAnswer apply_shell_setting(ShellState& state, std::string_view key, std::string_view value) override;
  OperationAnswer apply_work_screenshots_change(ShellState& state,
                                                const work_page::WorkScreenshotsChange& change) override;
  bool blocked_during_window_transition(const ShellState& state, const ShellMessage& message) override;
  OperationAnswer run_message(ShellState& state, ShellMessage& message) override;

  // ---- tab windows ----
  void bind_favicon_surface(ShellState& state, ipc::IconSurface surface, core::ids::ProfileId profile) override;
  void cancel_prompt_of_item(ShellState& state, core::ids::ItemId item) override;
  bool item_is_settled_web_page(const ShellState& state, core::ids::ItemId item) override;
  bool view_record_pending(const ShellState& state, core::ids::ItemId item) override;
  void activate_next_item(ShellState& state, std::uint64_t window, core::ids::ItemId leaving) override;
  void lay_out_window(ShellState& state, std::uint64_t window) override;
  bool window_can_be_laid_out(const ShellState& state, std::uint64_t window) override;
  std::uint8_t close_window_private_session(ShellState& state, std::uint64_t window) override;
  void drop_item_side_state(ShellState& state, core::ids::ItemId item) override;
  OperationAnswer bring_item_forward(ShellState& state, core::ids::ItemId item) override;
  OperationAnswer set_tab_muted(ShellState& state, core::ids::ItemId item, bool muted) override;
  void project_tab_metadata(ShellState& state, core::ids::ItemId item) override;
  const core::MediaState* media_state(const ShellState& state, core::ids::ItemId item) override;
  void signal_tool_view(ShellState& state) override;

  // ---- engine events handed on ----
  void hand_over(ShellState& state, EngineEvent& event) override;
  bool profile_quarantined(const ShellState& state, core::ids::ProfileId profile) override;
  void deny_page_permission_request(ShellState& state, const EngineEvent& event) override;
  void open_page_permission_prompt(ShellState& state, const EngineEvent& event) override;
  void forget_profile_page_permissions(ShellState& state, core::ids::ProfileId profile) override;
  void forget_other_page_decisions(ShellState& state, core::ids::ItemId view, std::uint64_t generation) override;
  void close_http_auth_request(ShellState& state, core::ids::ItemId view) override;
  void forget_ended_view_media(ShellState& state, core::ids::ItemId view) override;
  ActionSettlementVerdict settle_action(ShellState& state, const EngineEvent& event) override;
  ToolbarRefresh refresh_toolbar_actions(ShellState& state, core::ids::ProfileId profile) override;
  // The extension runtimes' hooks.
  bool sync_extension_surfaces(ShellState& state) override;
  void announce_extension_actions(ShellState& state, core::ids::ProfileId profile) override;
  // The extensions' browser requests' hooks (muting is the tab windows' operation above).
  std::optional<double> pending_zoom_factor(const ShellState& state, core::ids::ItemId tab) override;
  int default_zoom_percent(const ShellState& state) override;
  std::uint8_t request_native_zoom(ShellState& state, core::ids::ItemId tab, double factor) override;
  void open_browse_surface(ShellState& state) override;
  void project_toolbar_actions(ShellState& state, core::ids::ProfileId profile) override;
  void report_action_failure(ShellState& state, core::ids::ProfileId profile, std::optional<core::ids::ItemId> tab,
                             ActionRejection reason) override;
  void report_action_shortcut(ShellState& state, const EngineEvent& event) override;
  bool receives_browser_metadata(const ShellState& state, core::ids::ProfileId profile) override;
  bool project_browser_metadata(ShellState& state, core::ids::ProfileId profile) override;
  void notify_address_recorded(ShellState& state, core::ids::ProfileId profile, std::string_view address) override;
  void note_tab_activity(ShellState& state, core::ids::ItemId view) override;
  void forget_https_upgrade(ShellState& state, core::ids::ItemId view, const url::Url& url) override;
  std::string site_label_of_url(const url::Url& url) override;
  HttpsUpgradeAnswer https_upgrade_failed(ShellState& state, core::ids::ItemId view) override;
  void apply_tab_zoom(ShellState& state, core::ids::ItemId view) override;
  void note_favicon_navigation(ShellState& state, core::ids::ItemId view) override;
  void note_load_finished(ShellState& state, core::ids::ItemId view) override;
  void report_view_layout(ShellState& state, core::ids::ItemId view) override;
  void present_work_item(ShellState& state, core::ids::ItemId view, bool present) override;
  void refresh_tab_preview(ShellState& state, core::ids::ItemId view) override;
  std::optional<std::uint64_t> presented_generation_of(const ShellState& state, core::ids::ItemId view) override;
  std::optional<core::ids::ItemId> find_target(const ShellState& state) override;

  // ---- the blocker's status, profiles, toolbar actions, essentials, split views, page requests ----
  void refresh_blocker_status(ShellState& state) override;
  bool register_profile_runtime(ShellState& state, core::ids::ProfileId profile) override;
  void unregister_profile_runtime(ShellState& state, core::ids::ProfileId profile) override;
  void resync_profile_runtimes(ShellState& state) override;
  bool apply_profile_content_policy(ShellState& state, core::ids::ProfileId profile) override;
  PrivateScopeFacts private_scope(const ShellState& state) override;
  bool set_aside_private_scope(ShellState& state) override;
  void hide_item_view(ShellState& state, core::ids::ItemId item) override;
  void refresh_scope_favicons(ShellState& state, core::ids::ProfileId profile, core::ids::SpaceId space,
                              std::optional<core::ids::ItemId> item) override;
  bool favicon_known(const ShellState& state, core::ids::ProfileId profile, std::string_view key) override;
  void record_known_favicon(ShellState& state, core::ids::ProfileId profile, std::string_view key) override;
  bool cache_favicon(ShellState& state, core::ids::ProfileId profile, std::string_view key,
                     std::span<const std::uint8_t> rgba) override;
  std::uint8_t wake_item_view(ShellState& state, core::ids::ItemId item) override;
  PageDecisionStore& decisions(ShellState& state) override;
  ExternalLinkOpener& opener() override;
  void project_tab_view(ShellState& state, core::ids::ItemId item) override;
  bool is_work_pane_tab(const ShellState& state, core::ids::ItemId item) override;
  bool shows_browsing_content(const ShellState& state) override;
  OperationAnswer open_url_in_new_tab(ShellState& state, const url::Url& url) override;

  // ---- settings applied while the shell runs ----
  work_page::WorkScreenshotsSwitch& screenshots_switch() override;
  void stop_time_tracking(ShellState& state) override;
  void reevaluate_focus_blocking(ShellState& state) override;
  void stop_focus_session(ShellState& state) override;
  void run_lifecycle_step(ShellState& state) override;
  void apply_tab_zoom(ShellState& state) override;
  void return_to_browsing(ShellState& state) override;

 private:
  // Asks the engine for the view: the native flags of its answer.
  std::uint8_t start_view(ShellState& state, const core::CreateViewRequest& request);
  std::uint8_t settle_new_view(ShellState& state, core::ids::ItemId item);
  void announce_private_state(ShellState& state);
  // The site zoom over the shell's state, made on first use.
  SiteZoom& site_zoom(ShellState& state);

  ShellRasterHost raster_host_;
  RasterCache icons_{raster_host_};
  TabIconAcquisition tab_icons_{icons_, raster_host_,
                                [this](ShellState& state, core::ids::ItemId item) { project_tab_view(state, item); }};
  std::unique_ptr<ShellSiteDecisions> decisions_;
  std::shared_ptr<work_page::WorkScreenshotsSwitch> screenshots_;
  std::unique_ptr<ExternalLinkOpener> links_;
  std::unique_ptr<ShellSiteZoom> site_zoom_;
};

// The later parts as the program has them: the bootstrap from the stored session over the model; an orderly
// shutdown saves the session when it is saved at all and acknowledges a clean end; everything else answers as the
// area that is not there.
class BrowserShellLaterParts final : public ShellLaterParts {
 public:
  explicit BrowserShellLaterParts(BrowserShellModel& model);
  // A shell that bootstraps archives its idle tabs at once.
  bool bootstrap(ShellState& state) override;
  void archive_idle_tabs(ShellState& state) override;
  void shut_down(ShellState& state, ShellMessage& message) override;
  void sync_focused_context(ShellState& state) override;
  void flush_blocked_tallies(ShellState& state) override;
  void charge_time(ShellState& state, TimeHandOver hand_over) override;
  std::optional<std::vector<std::string>> focus_shut_domains(const ShellState& state) override;
  void release_focus_covered_tabs(ShellState& state) override;
  bool settle_page_lanes(ShellState& state) override;
  void step_solo_lane(ShellState& state) override;
  std::optional<platform::Clock::time_point> page_lane_deadline(const ShellState& state) override;
  OperationAnswer run_message(ShellState& state, ShellMessage& message) override;
  // `profiles_delete`: reported at once when refused, else when the deletion completes.
  std::optional<OperationAnswer> run_operation(ShellState& state, ShellMessage& command,
                                               const std::string& token) override;
  void drain_deletion_results(ShellState& state) override;
  // The maintenance tick's content-policy steps.
  void sync_policy_supply(ShellState& state) override;
  void maintain_content_policies(ShellState& state) override;
  void retry_due_enable_writes(ShellState& state) override;
  bool retry_extension_surfaces(ShellState& state) override;
  bool refresh_stale_toolbar_actions(ShellState& state) override;

 private:
  BrowserShellModel& model_;
  ShellContentPolicyHooks content_policy_;
};

// The shell thread's dispatch: the model, the later parts and the dispatcher over them. The screenshots switch is the
// one whose tickets the desktop hands out (a change settles only on the switch that issued its ticket). The Work
// page lanes take the requests Work's page tasks send with their tickets; `work_tools` is marked closing when the
// shell shuts down; `work_resources` is the Work resource record the lanes and the shutdown read; `lifecycle_owner`,
// registered when the shell begins, is the owner of Work's agent browser that the shutdown asks for its proof.
std::shared_ptr<ShellDispatch> make_browser_shell_dispatch(
    std::unique_ptr<ExternalLinkOpener> links, std::shared_ptr<work_page::WorkScreenshotsSwitch> screenshots = nullptr,
    std::shared_ptr<WorkToolsClosing> work_tools = nullptr,
    std::unique_ptr<AgentBrowserResources> work_resources = nullptr,
    std::shared_ptr<AgentLifecycleOwner> lifecycle_owner = nullptr);

}  // namespace nomvel::app
