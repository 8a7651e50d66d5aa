#pragma once
// The shell's way to the page engine. Most operations post a task onto the engine's loop and answer at once with a
// byte: 0 queued (or done), 1 not admitted or no view for the item, 2 not supported. An engine that does not offer
// an operation keeps the default, which answers 2.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/app/ports/blocked_counts.hpp"
#include "nomvel/app/ports/browsing_data.hpp"
#include "nomvel/app/ports/composition_port.hpp"
#include "nomvel/app/ports/content_policy_service.hpp"
#include "nomvel/app/ports/extension_data.hpp"
#include "nomvel/app/ports/extension_runtime.hpp"
#include "nomvel/app/ports/toolbar_action.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/media_zoom_proxy.hpp"
#include "nomvel/core/split_tree.hpp"

namespace nomvel::core {
struct CreateViewRequest;
struct NavigateRequest;
}  // namespace nomvel::core

namespace nomvel::core::blocker {
struct PickerSelection;
}  // namespace nomvel::core::blocker

namespace nomvel::ipc {
struct SitePermissionsView;
}  // namespace nomvel::ipc

namespace nomvel::app {

class ShellMessage;
struct ExtensionSurfacePublication;
struct StoreButtonReport;

namespace work_page {
class PageActionPort;
}  // namespace work_page

inline constexpr std::uint8_t kEngineQueued = 0;
inline constexpr std::uint8_t kEngineNotAdmitted = 1;
inline constexpr std::uint8_t kEngineUnsupported = 2;
inline constexpr std::size_t kMaxIconFetchUrlBytes = 2'048;

// Called at most once with the captured picture of a tab, or none when no picture could be taken; the engine may
// also drop it uncalled.
// An origin's site decisions as the engine completed them; null when it could not.
using SitePermissionsAnswer = std::move_only_function<void(std::shared_ptr<const ipc::SitePermissionsView>)>;

using TabPreviewCallback = std::move_only_function<void(std::optional<std::vector<std::uint8_t>>)>;

// What a tab's video is asked to do: play, pause, seek to `seconds`, show picture-in-picture, or show in a video
// window (`on`) or no longer.
namespace media_command_kind {
inline constexpr std::uint8_t kPlay = 0;
inline constexpr std::uint8_t kPause = 1;
inline constexpr std::uint8_t kSeek = 2;
inline constexpr std::uint8_t kPictureInPicture = 3;
inline constexpr std::uint8_t kVideoWindow = 4;
}  // namespace media_command_kind
struct MediaCommand {
  std::uint8_t kind = media_command_kind::kPlay;
  double seconds = 0;
  bool on = false;
  friend bool operator==(const MediaCommand&, const MediaCommand&) = default;
};
// Whether the engine applied a profile's personal site policy; answered once, on any thread.
using SitePolicyInstalled = std::move_only_function<void(bool installed)>;

// The element picker's actions, as the engine takes them.
inline constexpr std::uint8_t kPickerStart = 0;
inline constexpr std::uint8_t kPickerRead = 1;
inline constexpr std::uint8_t kPickerPreview = 2;
inline constexpr std::uint8_t kPickerStop = 3;

struct ElementPickerRequest {
  core::ids::ProfileId profile;
  core::ids::ItemId item;
  std::string site_origin;  // the site's https origin
  std::uint8_t action = kPickerStart;
  std::uint64_t selection = 0;  // read, preview and stop
  bool shown = false;           // preview
};
// What the engine did: `done` when it carried the action out; a read also gives the selected element. A done
// answer names the picker session it was for and whether the page's picker is still active.
struct ElementPickerAnswer {
  bool done = false;
  std::shared_ptr<const core::blocker::PickerSelection> selection;
  std::uint64_t session = 0;
  bool active = false;
};
using ElementPickerReply = std::move_only_function<void(ElementPickerAnswer)>;

// Whom a tab's view is for: the tab's profile, whether that profile keeps nothing on disk, and the browser window
// the tab opens in.
// A tab that became the active one of its window, as the extensions are told of it.
struct TabActivation {
  std::uint64_t window = 0;
  core::ids::ItemId item;
  bool operator==(const TabActivation&) const = default;
};

struct ViewOwner {
  core::ids::ProfileId profile;
  bool private_profile = false;
  std::uint64_t window = 1;
};

class EnginePort : public CompositionPort {
 public:
  virtual std::uint8_t open_item_devtools(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  virtual std::uint8_t stop_item_loading(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  virtual std::uint8_t reload_view(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  virtual std::uint8_t hard_reload_view(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  virtual std::uint8_t go_back(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  virtual std::uint8_t go_forward(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Asks for the tab's back and forward entries, which come back as an engine event: true when refused.
  virtual bool request_history_list_engine(core::ids::ItemId item, std::uint64_t request_id) {
    static_cast<void>(item);
    static_cast<void>(request_id);
    return true;
  }
  // Goes `offset` entries back (negative) or forward while the tab still shows `expected_url`.
  virtual std::uint8_t go_to_history_offset_engine(core::ids::ItemId item, std::int32_t offset,
                                                   const std::string& expected_url) {
    static_cast<void>(item);
    static_cast<void>(offset);
    static_cast<void>(expected_url);
    return kEngineUnsupported;
  }
  // Captures the tab's view; an earlier capture still waiting is replaced and its callback dropped.
  virtual void capture_tab_preview(core::ids::ItemId item, const std::string& url, TabPreviewCallback callback) {
    static_cast<void>(item);
    static_cast<void>(url);
    static_cast<void>(callback);
  }
  // The tab's live view moves under another browser window, which lays it out from then on; non-zero when refused.
  virtual std::uint8_t transfer_view_to_window(core::ids::ItemId item, std::uint64_t window) {
    static_cast<void>(item);
    static_cast<void>(window);
    return kEngineUnsupported;
  }
  // Non-zero when refused.
  virtual std::uint8_t media_command(core::ids::ItemId item, const MediaCommand& command) {
    static_cast<void>(item);
    static_cast<void>(command);
    return kEngineUnsupported;
  }
  // Whether the engine can mute a tab's sound, and the mute state of the tab's live view.
  virtual bool can_mute_tabs() { return false; }
  // The live tab began to make sound.
  virtual void notify_audio_started(core::ids::ItemId item) { static_cast<void>(item); }
  virtual std::uint8_t set_view_muted(core::ids::ItemId item, bool muted) {
    static_cast<void>(item);
    static_cast<void>(muted);
    return kEngineUnsupported;
  }
  // Lets the tab open `failed_url` despite its refused certificate: 1 when refused.
  virtual std::uint8_t allow_certificate_exception(core::ids::ItemId item, const std::string& failed_url) {
    static_cast<void>(item);
    static_cast<void>(failed_url);
    return kEngineNotAdmitted;
  }
  // Lets the tab load `address` once although the filter lists refused it: 1 when refused.
  virtual std::uint8_t allow_blocked_address_once(core::ids::ItemId item, const std::string& address) {
    static_cast<void>(item);
    static_cast<void>(address);
    return kEngineNotAdmitted;
  }
  // Asks for the asleep tab's view back; the generation names the sleep it ends.
  virtual std::uint8_t request_view_restoration(core::ids::ItemId item, std::uint64_t generation) {
    static_cast<void>(item);
    static_cast<void>(generation);
    return kEngineUnsupported;
  }
  // Background tabs the engine may suspend without ending their views; the generation names the list.
  virtual void set_suspendable_views(const std::vector<core::ids::ItemId>& views, std::uint64_t generation) {
    static_cast<void>(views);
    static_cast<void>(generation);
  }
  // Asks for one memory report per view (engine event 42).
  virtual void query_view_memory(const std::vector<core::ids::ItemId>& views) { static_cast<void>(views); }
  // The two steps of putting a tab to sleep; each answers whether the engine took it.
  virtual bool begin_view_sleep(core::ids::ItemId item, std::uint64_t generation) {
    static_cast<void>(item);
    static_cast<void>(generation);
    return false;
  }
  virtual bool commit_view_sleep(core::ids::ItemId item, std::uint64_t generation) {
    static_cast<void>(item);
    static_cast<void>(generation);
    return false;
  }
  // A ready view kept for the profile's next tab (none for a private profile, whose views keep nothing on disk), and
  // its release.
  virtual void prepare_warm_spare(core::ids::ProfileId profile, bool private_profile) {
    static_cast<void>(profile);
    static_cast<void>(private_profile);
  }
  virtual void release_warm_spare() {}
  // Not 0: the engine keeps no spare ahead of a tab, and lets go of the one it keeps.
  virtual void set_spare_views_off(std::uint8_t off) { static_cast<void>(off); }
  // Whether a download is still in progress: true when the engine took the question, and then `answer` is called at
  // most once, on any thread (dropped uncalled when the engine could not answer); false leaves it uncalled.
  virtual bool query_downloads_busy(std::move_only_function<void(bool)> answer) {
    static_cast<void>(answer);
    return false;
  }
  // Shows the hidden view of that generation once the chrome showed its URL.
  virtual std::uint8_t reveal_presented_view(core::ids::ItemId item, std::uint64_t generation) {
    static_cast<void>(item);
    static_cast<void>(generation);
    return kEngineUnsupported;
  }
  virtual std::uint8_t close_view(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Starts the tab's native view on the request's address, for the owner's profile in the owner's window.
  virtual std::uint8_t create_view(const core::CreateViewRequest& request, const ViewOwner& owner) {
    static_cast<void>(request);
    static_cast<void>(owner);
    return kEngineUnsupported;
  }
  // Navigates the tab's view to the request's address.
  virtual std::uint8_t navigate_view(const core::NavigateRequest& request) {
    static_cast<void>(request);
    return kEngineUnsupported;
  }
  // Starts watching the item's page for its icon links; they come back as candidate reports.
  virtual std::uint8_t watch_item_icons(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Has the item's page load one icon address; its pixels or its failure come back as reports. Addresses over
  // `kMaxIconFetchUrlBytes` are refused.
  virtual std::uint8_t fetch_item_icon(core::ids::ItemId item, std::string_view url) {
    static_cast<void>(item);
    static_cast<void>(url);
    return kEngineUnsupported;
  }
  virtual std::uint8_t print_item(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Places the window's page views: one pane per shown item inside the content frame (none: nothing is shown),
  // laid out from `tree` (none: no page is laid out); the tree's items without a pane stay hidden in their place.
  virtual std::uint8_t apply_content_layout(std::uint64_t window, const std::vector<core::SplitPane>& panes,
                                            const std::optional<core::SplitRect>& content,
                                            const std::optional<core::SplitTree>& tree) {
    static_cast<void>(window);
    static_cast<void>(panes);
    static_cast<void>(content);
    static_cast<void>(tree);
    return kEngineUnsupported;
  }
  virtual std::uint8_t set_sidebar_card(std::uint64_t window, const core::SplitRect& frame, bool show, bool animate) {
    static_cast<void>(window);
    static_cast<void>(frame);
    static_cast<void>(show);
    static_cast<void>(animate);
    return kEngineUnsupported;
  }
  // Shows the resize guide line at the frame, or hides it.
  virtual void show_resize_guide(std::uint64_t window, const std::optional<core::SplitRect>& frame) {
    static_cast<void>(window);
    static_cast<void>(frame);
  }
  virtual void set_window_state_byte(std::uint64_t window, std::uint8_t state) {
    static_cast<void>(window);
    static_cast<void>(state);
  }
  // The same engine's page actions and probes for Work page sessions; none when it serves none.
  virtual work_page::PageActionPort* page_actions() { return nullptr; }
  // Whether the tab the Work pane asks for can be shown alone; this build always can.
  virtual bool can_present_work_item() { return true; }
  virtual void release_work_presentation(core::ids::ItemId item) { static_cast<void>(item); }
  // Shows where a dragged tab would land, or hides the indicator.
  virtual void set_divider_hover(std::uint64_t window, const std::optional<core::SplitDropTarget>& target) {
    static_cast<void>(window);
    static_cast<void>(target);
  }
  // Settles a page's permission request; 0 when the engine resolved it.
  virtual std::uint8_t resolve_page_permission(core::ids::ProfileId profile, core::ids::ItemId item,
                                               std::uint64_t serial, bool deny) {
    static_cast<void>(profile);
    static_cast<void>(item);
    static_cast<void>(serial);
    static_cast<void>(deny);
    return kEngineUnsupported;
  }
  // The profile's whole set of origins allowed to open pop-ups, and its whole table of download decisions.
  virtual std::uint8_t apply_popup_sites(core::ids::ProfileId profile, const std::vector<std::string>& origins) {
    static_cast<void>(profile);
    static_cast<void>(origins);
    return kEngineUnsupported;
  }
  virtual std::uint8_t apply_download_sites(core::ids::ProfileId profile,
                                            const std::vector<std::pair<std::string, bool>>& decisions) {
    static_cast<void>(profile);
    static_cast<void>(decisions);
    return kEngineUnsupported;
  }
  // A checked download call for the engine's download manager: true when the engine took it, and then `reply` is
  // called once, on any thread (or dropped unanswered when the engine goes); false leaves `reply` uncalled.
  virtual bool download_call(core::ids::ProfileId profile, bool private_profile,
                             const core::downloads::DownloadCall& call,
                             std::move_only_function<void(core::downloads::DownloadResponse)>& reply) {
    static_cast<void>(profile);
    static_cast<void>(private_profile);
    static_cast<void>(call);
    static_cast<void>(reply);
    return false;
  }
  // One of the site decisions the engine keeps (kinds 0 to 8; decision 0 allow, 1 block, 2 clear): true when the
  // engine took it, and then `done` is called once, on any thread, with whether it was applied.
  virtual bool set_site_permission_in_engine(core::ids::ProfileId profile, std::string_view origin, std::uint8_t kind,
                                             std::uint8_t decision, std::move_only_function<void(bool)> done) {
    static_cast<void>(profile);
    static_cast<void>(origin);
    static_cast<void>(kind);
    static_cast<void>(decision);
    static_cast<void>(done);
    return false;
  }
  // Completes the shell's view of an origin's decisions (its kinds, the decisions the shell keeps, whether those are
  // complete) with those the engine keeps: true when the engine took it, and then `reply` is called once, on any
  // thread.
  virtual bool query_site_permissions(core::ids::ProfileId profile, std::string_view origin,
                                      std::shared_ptr<const ipc::SitePermissionsView> shell_kept,
                                      SitePermissionsAnswer reply) {
    static_cast<void>(profile);
    static_cast<void>(origin);
    static_cast<void>(shell_kept);
    static_cast<void>(reply);
    return false;
  }
  // Installs the profile's personal site policy for its views. The reply always answers, now or later on any
  // thread: false when the policy was not applied (the engine does not support it or did not take it).
  virtual void install_site_cosmetic_policy(core::ids::ProfileId profile, CompiledSitePolicy policy,
                                            SitePolicyInstalled reply) {
    static_cast<void>(profile);
    static_cast<void>(policy);
    reply(false);
  }
  // Installs a profile's compiled content-rule policy for `ticket`: 0 accepted (the settlement arrives later as an
  // engine event), 1 refused, other values not supported.
  virtual std::uint8_t install_content_rule_policy(core::ids::ProfileId profile, std::uint64_t ticket,
                                                   const PolicyCompilation& compilation) {
    static_cast<void>(profile);
    static_cast<void>(ticket);
    static_cast<void>(compilation);
    return kEngineUnsupported;
  }
  // Runs an element picker action on the item's page. The reply always answers as above: not done when the engine
  // does not support the picker, did not take the action or holds no view for the item.
  virtual void drive_element_picker(const ElementPickerRequest& request, ElementPickerReply reply) {
    static_cast<void>(request);
    reply(ElementPickerAnswer{});
  }
  // Ends the tab's camera or microphone capture.
  virtual std::uint8_t stop_capture(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Page requests: each answers 0 when the engine took the call, 1 when it did not.
  virtual std::uint8_t answer_http_auth_request(core::ids::ItemId item, std::uint32_t request_id,
                                                const std::optional<std::pair<std::string, std::string>>& credentials) {
    static_cast<void>(item);
    static_cast<void>(request_id);
    static_cast<void>(credentials);
    return kEngineUnsupported;
  }
  virtual std::uint8_t answer_download_request(core::ids::ItemId item, std::uint32_t request_id, bool allowed) {
    static_cast<void>(item);
    static_cast<void>(request_id);
    static_cast<void>(allowed);
    return kEngineUnsupported;
  }
  virtual std::uint8_t end_password_offer(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Filling a form on an unencrypted page is not offered in this build.
  virtual std::uint8_t fill_insecure_autofill(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  virtual std::uint8_t end_unresponsive_page(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // The page's source text; it comes back later as engine event 66.
  virtual std::uint8_t request_page_source(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  virtual std::uint8_t save_page(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Filling a saved password into the page is not offered in this build.
  virtual std::uint8_t autofill_password(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Finds the text in the page, stepping forward or back; no query ends the search. Results come back as engine
  // event 67.
  virtual std::uint8_t find_in_page(core::ids::ItemId item, std::optional<std::string_view> query, bool forward) {
    static_cast<void>(item);
    static_cast<void>(query);
    static_cast<void>(forward);
    return kEngineUnsupported;
  }
  // A toolbar button's click or menu: 0 taken (it settles later, engine event 9), 1 not admitted, others unsupported.
  virtual std::uint8_t invoke_toolbar_action(const ToolbarActionInvocation& invocation) {
    static_cast<void>(invocation);
    return kEngineUnsupported;
  }
  // A profile's extensions: each answers 0 when the engine took the request. A start settles later (engine event
  // 11); a stop and an erasure are not answered.
  virtual std::uint8_t start_extension(core::ids::ProfileId profile, const ExtensionRuntimeRecord& extension) {
    static_cast<void>(profile);
    static_cast<void>(extension);
    return kEngineUnsupported;
  }
  virtual std::uint8_t stop_extension(core::ids::ProfileId profile, core::Ulid extension) {
    static_cast<void>(profile);
    static_cast<void>(extension);
    return kEngineUnsupported;
  }
  virtual std::uint8_t erase_extension_data(core::ids::ProfileId profile, const ExtensionRuntimeRecord& extension) {
    static_cast<void>(profile);
    static_cast<void>(extension);
    return kEngineUnsupported;
  }
  // The tabs that became active since the last report, oldest first; 0 when the engine took them.
  virtual std::uint8_t report_tab_activations(const std::vector<TabActivation>& activations) {
    static_cast<void>(activations);
    return kEngineUnsupported;
  }
  // The install button the chrome asks for on the extension store page in the request's tab, shown by the engine
  // only while that tab's committed page is still the store page of the request's extension; 0 when taken.
  virtual std::uint8_t forward_store_request(core::ids::ProfileId profile, const StoreButtonReport& request) {
    static_cast<void>(profile);
    static_cast<void>(request);
    return kEngineUnsupported;
  }
  // A profile's browser surface for its extensions: 0 accepted, 1 to be retried later, other values failed.
  virtual std::uint8_t publish_extension_surface(const ExtensionSurfacePublication& publication) {
    static_cast<void>(publication);
    return kEngineUnsupported;
  }
  // Computes the toolbar actions of the profile's runtime for the surface of that generation; they come back as
  // engine event 8. 0 taken, 1 to be retried later, other values failed.
  virtual std::uint8_t refresh_extension_actions(core::ids::ProfileId profile, core::Ulid runtime,
                                                 std::uint64_t generation) {
    static_cast<void>(profile);
    static_cast<void>(runtime);
    static_cast<void>(generation);
    return kEngineUnsupported;
  }
  // Answers an extension's browser request; 0 when the engine took the answer.
  virtual std::uint8_t answer_browser_request(core::ids::ProfileId profile, std::uint64_t request,
                                              const BrowserRequestAnswer& answer) {
    static_cast<void>(profile);
    static_cast<void>(request);
    static_cast<void>(answer);
    return kEngineUnsupported;
  }
  // Whether the engine upgrades http navigations to https by itself; this one does not.
  virtual bool engine_upgrades_https() { return false; }
  // The proxy every profile's pages use: none for a direct connection.
  // Sets the zoom factor of the tab's view; the engine settles the request later under the same number.
  virtual std::uint8_t request_view_zoom(core::ids::ItemId item, double factor, std::uint64_t request) {
    static_cast<void>(item);
    static_cast<void>(factor);
    static_cast<void>(request);
    return kEngineUnsupported;
  }
  virtual void apply_proxy_settings(const std::optional<core::ProxySetting>& proxy) { static_cast<void>(proxy); }
  // The automatic picture-in-picture preference changed.
  virtual void reevaluate_automatic_pip() {}
  // Hands the tab's playing video to picture-in-picture when it is left (on), or no longer (off).
  virtual std::uint8_t set_automatic_pip(core::ids::ItemId item, bool on) {
    static_cast<void>(item);
    static_cast<void>(on);
    return kEngineUnsupported;
  }
  // The tab's view is no longer presented on its own.
  virtual std::uint8_t withdraw_presented_view(core::ids::ItemId item) {
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // True when the browser runtime can be trusted again only after a restart.
  virtual bool runtime_restart_required() { return false; }
  // Posts the engine's native cleanup: the engine answers on `acknowledgement` once it cleaned up (true when
  // cleanly). False when the task was not posted; a sender dropped unanswered is no acknowledgement.
  virtual bool post_native_cleanup(base::ReplySender<bool> acknowledgement) {
    static_cast<void>(acknowledgement);
    return false;
  }
  // Bits 0 to 5 select the security advisories.
  virtual std::uint8_t runtime_security_state() { return 0; }
  // Lists the profile's sites, or clears browsing data of the profile; the completion gets the engine's answer. A
  // completion dropped uncalled counts as a failure.
  virtual std::uint8_t browsing_data_request(bool named_profile, core::ids::ProfileId profile,
                                             const EngineBrowsingDataRequest& request,
                                             EngineBrowsingDataCompletion completion) {
    static_cast<void>(named_profile);
    static_cast<void>(profile);
    static_cast<void>(request);
    static_cast<void>(completion);
    return kEngineUnsupported;
  }
  // Clears the profile's download list (never the files) from `since` on, or all of it.
  virtual std::uint8_t clear_download_list(bool named_profile, core::ids::ProfileId profile,
                                           std::optional<std::int64_t> since, DownloadListCompletion completion) {
    static_cast<void>(named_profile);
    static_cast<void>(profile);
    static_cast<void>(since);
    static_cast<void>(completion);
    return kEngineUnsupported;
  }
  // Erases the profile's restoration data of discarded tabs.
  virtual std::uint8_t erase_discard_restoration(core::ids::ProfileId profile) {
    static_cast<void>(profile);
    return kEngineUnsupported;
  }
  // Erases the page engine's data of a profile that is being deleted: `done` is called once, on any thread, with 0
  // (erased), 1 or 2 (not erased). An engine without the erasure answers 2 at once.
  virtual void erase_profile_engine_data(core::ids::ProfileId profile,
                                         std::move_only_function<void(std::uint8_t)> done) {
    static_cast<void>(profile);
    done(2);
  }
  // Clears the engine's per-view attachment records of every item of the profile.
  virtual void release_profile_views(core::ids::ProfileId profile) { static_cast<void>(profile); }
  // Covers a tab's view while its site is shut by a focus round, or uncovers it.
  virtual void cover_focus_view(core::ids::ItemId item, bool covered) {
    static_cast<void>(item);
    static_cast<void>(covered);
  }
  // The domains a focus round shuts now (none: nothing shut); the engine stops navigations to them.
  virtual void set_focus_block_state(const std::vector<std::string>& shut_domains) {
    static_cast<void>(shut_domains);
  }
  // The counter the engine adds the profile's blocked requests to. An engine that counts nothing ignores it.
  virtual void register_blocked_counter(core::ids::ProfileId profile, std::shared_ptr<BlockedRequestCounter> counter) {
    static_cast<void>(profile);
    static_cast<void>(counter);
  }
  // Asks the engine to hand the blocked counts it holds for the profile over to its counter (with `reset`: to drop
  // them instead) and then to call `handed_over`, on any thread. Whether the engine took the job; one that keeps no
  // counts of its own refuses.
  virtual bool post_blocked_count_job(core::ids::ProfileId profile, bool reset,
                                      std::move_only_function<void()> handed_over) {
    static_cast<void>(profile);
    static_cast<void>(reset);
    static_cast<void>(handed_over);
    return false;
  }
  // Erases one item's restoration data of the profile.
  virtual std::uint8_t erase_item_discard_restoration(core::ids::ProfileId profile, core::ids::ItemId item) {
    static_cast<void>(profile);
    static_cast<void>(item);
    return kEngineUnsupported;
  }
  // Answers an extension's data request; non-zero when not admitted.
  virtual std::uint8_t answer_extension_data(core::ids::ProfileId profile, std::uint64_t reply_target,
                                             const ExtensionDataAnswer& answer) {
    static_cast<void>(profile);
    static_cast<void>(reply_target);
    static_cast<void>(answer);
    return kEngineUnsupported;
  }
  // Nothing was active for a while: the engine may let go of what it keeps only for speed.
  virtual void release_idle_resources() {}
  // Whether a dragged tab is over the window's tab strip.
  virtual void set_tab_drag_over(std::uint64_t window, bool over) {
    static_cast<void>(window);
    static_cast<void>(over);
  }
  // Opens the extension's options page.
  virtual std::uint8_t open_extension_options(core::ids::ProfileId profile, std::string_view extension_id) {
    static_cast<void>(profile);
    static_cast<void>(extension_id);
    return kEngineUnsupported;
  }
  // A request of an extension's views, handed on as it came.
  virtual std::uint8_t extension_view_request(ShellMessage request);
  // Pushes a change of stored data to the profile's subscribed extensions; non-zero when not admitted.
  virtual std::uint8_t push_extension_data_change(core::ids::ProfileId profile, const ExtensionDataChange& change) {
    static_cast<void>(profile);
    static_cast<void>(change);
    return kEngineUnsupported;
  }
};

}  // namespace nomvel::app
