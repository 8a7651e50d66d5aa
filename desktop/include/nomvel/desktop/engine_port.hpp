#pragma once
// The shell's view of the engine: the app's port over the engine's own port of 93 operations. The shell names tabs
// by item id; the engine names views by the same 128 bits.

#include <cstdint>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::ipc {
struct SitePermissionsView;
}

namespace nomvel::desktop {

// Adds the engine's permission settings of `origin` (of every origin when empty) to the list: the program's kinds 0 to
// 8 are the list's first nine; only allowed and blocked settings are decisions.
void add_engine_site_decisions(ipc::SitePermissionsView& view, std::string_view origin,
                               const std::vector<platform::webview2::PermissionSetting>& settings);

class DesktopEnginePort final : public app::EnginePort {
 public:
  explicit DesktopEnginePort(std::shared_ptr<engine::EnginePort> engine) : engine_(std::move(engine)) {}
  // The engine's own port, for the desktop parts that speak to its agent side.
  const std::shared_ptr<engine::EnginePort>& engine() const { return engine_; }

  std::uint8_t reload_view(core::ids::ItemId item) override;
  std::uint8_t hard_reload_view(core::ids::ItemId item) override;
  std::uint8_t go_back(core::ids::ItemId item) override;
  std::uint8_t go_forward(core::ids::ItemId item) override;
  bool request_history_list_engine(core::ids::ItemId item, std::uint64_t request_id) override;
  // The engine reads the view's history again and moves only while that entry still holds the URL.
  std::uint8_t go_to_history_offset_engine(core::ids::ItemId item, std::int32_t offset,
                                           const std::string& expected_url) override;
  std::uint8_t open_item_devtools(core::ids::ItemId item) override;
  std::uint8_t close_view(core::ids::ItemId item) override;
  // The chrome showed the tab of that committed document (the generation is the document's epoch): the engine's
  // acknowledgement of the view's presentation.
  std::uint8_t reveal_presented_view(core::ids::ItemId item, std::uint64_t generation) override;
  // The tab's view, registered under the tab's id, for the owner's profile (private or kept on disk) in its window,
  // first placed over the content frame of that window's latest layout (over the whole window before its first).
  std::uint8_t create_view(const core::CreateViewRequest& request, const app::ViewOwner& owner) override;
  std::uint8_t navigate_view(const core::NavigateRequest& request) override;
  // The engine keeps a spare for a profile with a live view, under the profile's persistence class.
  void prepare_warm_spare(core::ids::ProfileId profile, bool private_profile) override;
  // The shell lets go of the spare, and switches spares off or on.
  void release_warm_spare() override;
  void set_spare_views_off(std::uint8_t off) override;
  bool query_downloads_busy(std::move_only_function<void(bool)> answer) override;
  // The window's views at their panes, with the tree and content frame they were laid out from: the window's stage
  // lays the views out by these.
  std::uint8_t apply_content_layout(std::uint64_t window, const std::vector<core::SplitPane>& panes,
                                    const std::optional<core::SplitRect>& content,
                                    const std::optional<core::SplitTree>& tree) override;
  // Where a dragged tab would land, drawn by the window's stage relative to the content frame of the window's latest
  // layout; none hides it.
  void set_divider_hover(std::uint64_t window, const std::optional<core::SplitDropTarget>& target) override;
  // The resize guide line, drawn at once by the window's stage at the frame; none hides it.
  void show_resize_guide(std::uint64_t window, const std::optional<core::SplitRect>& frame) override;
  // The window's stage opens or closes the sidebar card at the frame, sliding when asked to animate.
  std::uint8_t set_sidebar_card(std::uint64_t window, const core::SplitRect& frame, bool show, bool animate) override;
  // The capture goes to the engine with the address the shell believes the tab shows; a refused hand-off answers
  // none at once, as every refusal on the way does.
  void capture_tab_preview(core::ids::ItemId item, const std::string& url, app::TabPreviewCallback callback) override;
  std::uint8_t find_in_page(core::ids::ItemId item, std::optional<std::string_view> query, bool forward) override;
  // The button goes to the view of the request's tab; the engine checks the page the view shows itself.
  std::uint8_t forward_store_request(core::ids::ProfileId profile, const app::StoreButtonReport& request) override;
  // A profile's extensions reach the engine's runtimes through operation 68: a start with the record's package
  // folder and id, a stop, and a removal of the extension from the profile.
  std::uint8_t start_extension(core::ids::ProfileId profile, const app::ExtensionRuntimeRecord& extension) override;
  std::uint8_t stop_extension(core::ids::ProfileId profile, core::Ulid extension) override;
  std::uint8_t erase_extension_data(core::ids::ProfileId profile,
                                    const app::ExtensionRuntimeRecord& extension) override;
  // The surface reaches the engine as the tab in front of its focused window, which the actions are refreshed for;
  // the actions come back as one event 8 per extension, a click's outcome as event 9.
  std::uint8_t publish_extension_surface(const app::ExtensionSurfacePublication& publication) override;
  std::uint8_t refresh_extension_actions(core::ids::ProfileId profile, core::Ulid runtime,
                                         std::uint64_t generation) override;
  std::uint8_t invoke_toolbar_action(const app::ToolbarActionInvocation& invocation) override;
  // The engine settles the request with event 23 under the same number.
  std::uint8_t request_view_zoom(core::ids::ItemId item, double factor, std::uint64_t request) override;
  std::uint8_t print_item(core::ids::ItemId item) override;
  // The page helper in the view's document serializes it; the text comes back as event 66.
  std::uint8_t request_page_source(core::ids::ItemId item) override;
  // The engine's own save-as dialog for the view's page.
  std::uint8_t save_page(core::ids::ItemId item) override;
  // The proxy every browser started from now on is given (operation 61); none connects directly.
  void apply_proxy_settings(const std::optional<core::ProxySetting>& proxy) override;
  bool post_native_cleanup(base::ReplySender<bool> acknowledgement) override;
  // The engine's erasure of the profile (its views, warm spare and folders); the engine answers `done` once.
  void erase_profile_engine_data(core::ids::ProfileId profile,
                                 std::move_only_function<void(std::uint8_t)> done) override;
  // Every view of the profile is closed: nothing of the profile is shown or heard from again.
  void release_profile_views(core::ids::ProfileId profile) override;
  // The call goes to the engine's download manager on the UI thread, which answers `reply` once.
  bool download_call(core::ids::ProfileId profile, bool private_profile, const core::downloads::DownloadCall& call,
                     std::move_only_function<void(core::downloads::DownloadResponse)>& reply) override;
  // The profile's whole table of download decisions replaces the manager's.
  std::uint8_t apply_download_sites(core::ids::ProfileId profile,
                                    const std::vector<std::pair<std::string, bool>>& decisions) override;
  std::uint8_t stop_item_loading(core::ids::ItemId item) override;
  std::uint8_t watch_item_icons(core::ids::ItemId item) override;
  std::uint8_t fetch_item_icon(core::ids::ItemId item, std::string_view url) override;
  std::uint8_t end_unresponsive_page(core::ids::ItemId item) override;
  std::uint8_t end_password_offer(core::ids::ItemId item) override;
  // A tab put to sleep: first the page's verdict (event 38), then the discard itself (event 39, or 40 when kept).
  bool begin_view_sleep(core::ids::ItemId item, std::uint64_t generation) override;
  bool commit_view_sleep(core::ids::ItemId item, std::uint64_t generation) override;
  // The tabs the engine may suspend once their pages say so, under the list's generation, which a refusal (event
  // 41) carries back. A list the engine does not take changes nothing there.
  void set_suspendable_views(const std::vector<core::ids::ItemId>& views, std::uint64_t generation) override;
  // The engine measures the tabs' pages and answers with one event 42 per tab it could measure; a query it does not
  // take is answered by nothing, and the next sweep asks again.
  void query_view_memory(const std::vector<core::ids::ItemId>& views) override;
  std::uint8_t allow_certificate_exception(core::ids::ItemId item, const std::string& failed_url) override;
  std::uint8_t allow_blocked_address_once(core::ids::ItemId item, const std::string& address) override;
  std::uint8_t answer_http_auth_request(
      core::ids::ItemId item, std::uint32_t request_id,
      const std::optional<std::pair<std::string, std::string>>& credentials) override;
  std::uint8_t answer_download_request(core::ids::ItemId item, std::uint32_t request_id, bool allowed) override;
  std::uint8_t resolve_page_permission(core::ids::ProfileId profile, core::ids::ItemId item, std::uint64_t serial,
                                       bool deny) override;
  std::uint8_t browsing_data_request(bool named_profile, core::ids::ProfileId profile,
                                     const app::EngineBrowsingDataRequest& request,
                                     app::EngineBrowsingDataCompletion completion) override;
  // The compile ticket is the policy's revision in the engine. Rules reach the engine only as the compiled blocker of
  // the first artifact: a compilation that carries them in any other form is answered as not supported and never
  // posted.
  std::uint8_t install_content_rule_policy(core::ids::ProfileId profile, std::uint64_t ticket,
                                           const app::PolicyCompilation& compilation) override;
  // The engine answers on the UI thread, once: not done for every refusal on the way, a request it could not take
  // included.
  void drive_element_picker(const app::ElementPickerRequest& request, app::ElementPickerReply reply) override;
  bool can_mute_tabs() override { return true; }
  std::uint8_t set_view_muted(core::ids::ItemId item, bool muted) override;
  // The tab left (on) or shown again (off): the engine's switch for its video follows, with the decision.
  std::uint8_t set_automatic_pip(core::ids::ItemId item, bool on) override;
  // Every video the engine handed over comes back, and every switch goes off until a tab is left again.
  void reevaluate_automatic_pip() override;
  // The engine starts watching the page's media, whose reports become the tab's media session.
  void notify_audio_started(core::ids::ItemId item) override;
  // Play, pause, seek, picture-in-picture and the video shown alone over its page (on) or the page restored (off).
  std::uint8_t media_command(core::ids::ItemId item, const app::MediaCommand& command) override;
  std::uint8_t transfer_view_to_window(core::ids::ItemId item, std::uint64_t window) override;
  // The nine kinds the engine keeps are written into, and read from, the profile's engine profile; the engine's part
  // of a list joins the shell's, and a failed read answers the shell's part alone, marked incomplete.
  bool set_site_permission_in_engine(core::ids::ProfileId profile, std::string_view origin, std::uint8_t kind,
                                     std::uint8_t decision, std::move_only_function<void(bool)> done) override;
  bool query_site_permissions(core::ids::ProfileId profile, std::string_view origin,
                              std::shared_ptr<const ipc::SitePermissionsView> shell_kept,
                              app::SitePermissionsAnswer reply) override;
  // The profile's popup allow-list, which the engine's new-window handler reads on the UI thread.
  std::uint8_t apply_popup_sites(core::ids::ProfileId profile, const std::vector<std::string>& origins) override;
  // The keymap's shortcut policy, which replaces the one every content view's key handler runs. Any thread.
  void set_shortcut_policy(std::vector<core::KeymapKeyEntry> entries);
  // The person's site settings go to the engine's site-set operation; the engine answers once they are on the
  // profile's views (false when the operation was refused or dropped).
  void install_site_cosmetic_policy(core::ids::ProfileId profile, app::CompiledSitePolicy policy,
                                    app::SitePolicyInstalled reply) override;
  // The engine adds the profile's blocked requests to the counter while it counts; it holds none of its own once the
  // counter is registered, so the hand-over job only drops or passes on what it held before.
  void register_blocked_counter(core::ids::ProfileId profile,
                                std::shared_ptr<app::BlockedRequestCounter> counter) override;
  bool post_blocked_count_job(core::ids::ProfileId profile, bool reset,
                              std::move_only_function<void()> handed_over) override;
  // A focus round's cover of a tab and its shut sites go to the engine's tab views; the engine's refusal of a shut
  // navigation comes back as event 50.
  void cover_focus_view(core::ids::ItemId item, bool covered) override;
  void set_focus_block_state(const std::vector<std::string>& shut_domains) override;

 private:
  std::shared_ptr<engine::EnginePort> engine_;
  // Each window's content frame, as its latest layout handed to the engine gave it.
  std::mutex frames_mutex_;
  std::unordered_map<std::uint64_t, core::SplitRect> content_frames_;
};

}  // namespace nomvel::desktop
