/*
 * Implements the app's engine port on top of the engine's own: item and profile ids become view
 * keys, arguments are packed into payloads, and the engine's answers come back as the app's status
 * bytes. A returned byte or bool tells about the hand-over; where a result follows, it comes
 * through a callback passed along. The content layout records each window's frame under
 * `frames_mutex_`, and view creation and the divider hover read it later, so those two depend on a
 * layout having been applied before them.
 */
#include "nomvel/desktop/engine_port.hpp"

#include <algorithm>

#include "nomvel/core/items.hpp"
#include "nomvel/core/routines.hpp"
#include "nomvel/engine/browsing_data.hpp"
#include "nomvel/engine/content_policy.hpp"
#include "nomvel/engine/download_calls.hpp"
#include "nomvel/engine/download_decisions.hpp"
#include "nomvel/app/ports/extension_surface.hpp"
#include "nomvel/app/ports/toolbar_action.hpp"
#include "nomvel/app/shell/preference_messages.hpp"
#include "nomvel/engine/element_picker.hpp"
#include "nomvel/engine/extension_popup_host.hpp"
#include "nomvel/engine/extension_runtime_wiring.hpp"
#include "nomvel/engine/page_media.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/store_button.hpp"
#include "nomvel/engine/tab_preview.hpp"
#include "nomvel/desktop/engine_event_forwarding.hpp"
#include "nomvel/desktop/filter_list_policy.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/engine/view_task_wiring.hpp"

namespace nomvel::desktop {

namespace {

// The item's own value is the view's key, so no table of items and views has to be kept in step
// here.
engine::ViewKey view_of(core::ids::ItemId item) { return engine::key_of(item.value()); }
// Keeps the order and any duplicates of the list; an empty list gives an empty one.
std::vector<engine::ViewKey> views_of(const std::vector<core::ids::ItemId>& items) {
  std::vector<engine::ViewKey> keys;
  keys.reserve(items.size());
  for (const core::ids::ItemId item : items) keys.push_back(view_of(item));
  return keys;
}
// A plain cast, which holds only as long as the asserts below pin the three answers to the app's
// bytes.
std::uint8_t byte_of(engine::PortAnswer answer) { return static_cast<std::uint8_t>(answer); }
// A yes or no has no way to say unsupported, so calls answered this way report just queued or not
// admitted.
std::uint8_t byte_of(bool handed) { return handed ? app::kEngineQueued : app::kEngineNotAdmitted; }

// The engine's persistence classes of a profile's views.
constexpr std::uint8_t kPersistentProfileClass = 1;
// `download_call` writes the same two class numbers as literals, so a change to either constant
// has to be made there as well.
constexpr std::uint8_t kPrivateProfileClass = 2;

// The engine's browsing-data answer in the front-end's terms: unavailable, refused for the profile's kind (private)
// and a failed call keep their meaning.
app::EngineBrowsingDataAnswer browsing_data_answer(engine::BrowsingDataOutcome outcome) {
  // A failure settles the answer alone: the status is set and any sites in the outcome are left
  // behind. Without one, the status tells whether the work was done fully or in part, and the
  // sites are moved out of the outcome, which this function owns.
  app::EngineBrowsingDataAnswer answer;
  if (outcome.failure) {
    switch (*outcome.failure) {
      case engine::BrowsingDataFailure::Unavailable: answer.status = app::kBrowsingDataUnavailable; break;
      case engine::BrowsingDataFailure::RefusedForProfile: answer.status = app::kBrowsingDataPrivate; break;
      case engine::BrowsingDataFailure::CallFailed: answer.status = app::kBrowsingDataFailed; break;
    }
    return answer;
  }
  answer.status = outcome.partly ? app::kBrowsingDataPartlyDone : app::kBrowsingDataDone;
  for (std::string& site : outcome.sites) answer.sites.push_back(ipc::SiteDataView{std::move(site), true, false});
  // Separate from the partly-done status above: this one is about the list of sites, and both can
  // be set at once.
  answer.sites_partial = outcome.sites_partial;
  return answer;
}

engine::BrowsingDataCall browsing_data_call(const app::EngineBrowsingDataRequest& request) {
  if (const auto* clear = std::get_if<app::EngineClearKinds>(&request)) {
    std::optional<double> since;
    // The start time is an optional integer on the app's side and an optional double on the
    // engine's. An absent one stays absent; it does not become 0, which would be a time of its
    // own.
    if (clear->since) since = static_cast<double>(*clear->since);
    return engine::ClearDataCall{clear->history, clear->cookies, clear->cache, since};
  }
  if (const auto* forget = std::get_if<app::EngineClearOrigins>(&request)) {
    return engine::ForgetSiteCall{forget->site, forget->origins};
  }
  // What is neither of the two clearing requests is taken as a listing, so a new kind of request
  // needs its own branch above this line or it would be answered with a list of sites.
  return engine::ListSitesCall{};
}

}  // namespace

// The engine's answers are the app's bytes: handed 0, refused 1, unsupported 2.
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Handed) == app::kEngineQueued);
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Refused) == app::kEngineNotAdmitted);
static_assert(static_cast<std::uint8_t>(engine::PortAnswer::Unsupported) == app::kEngineUnsupported);
// The picker's actions are the same bytes on both sides.
static_assert(app::kPickerStart == engine::kPickerActionStart && app::kPickerRead == engine::kPickerActionRead &&
              app::kPickerPreview == engine::kPickerActionPreview && app::kPickerStop == engine::kPickerActionStop);

std::uint8_t DesktopEnginePort::reload_view(core::ids::ItemId item) {
  return byte_of(engine_->reload_view(view_of(item)));
}
std::uint8_t DesktopEnginePort::hard_reload_view(core::ids::ItemId item) {
  return byte_of(engine_->reload_view_ignoring_cache(view_of(item)));
}
std::uint8_t DesktopEnginePort::go_back(core::ids::ItemId item) { return byte_of(engine_->go_back(view_of(item))); }
std::uint8_t DesktopEnginePort::go_forward(core::ids::ItemId item) {
  return byte_of(engine_->go_forward(view_of(item)));
}
bool DesktopEnginePort::request_history_list_engine(core::ids::ItemId item, std::uint64_t request_id) {
  return engine_->query_navigation_history(view_of(item), request_id) != engine::PortAnswer::Handed;
}
std::uint8_t DesktopEnginePort::go_to_history_offset_engine(core::ids::ItemId item, std::int32_t offset,
                                                            const std::string& expected_url) {
  return byte_of(engine_->go_to_history_entry(view_of(item), offset, expected_url));
}
void DesktopEnginePort::capture_tab_preview(core::ids::ItemId item, const std::string& url,
                                            app::TabPreviewCallback callback) {
  // The result of the hand-over is dropped, so the callback is the one way the caller learns
  // anything about the preview.
  static_cast<void>(engine_->request_tab_preview(
      view_of(item), engine::PortPayload::of(engine::TabPreviewOptions{url}), std::move(callback)));
}
std::uint8_t DesktopEnginePort::open_item_devtools(core::ids::ItemId item) {
  return byte_of(engine_->open_devtools_window(view_of(item)));
}
std::uint8_t DesktopEnginePort::close_view(core::ids::ItemId item) {
  return byte_of(engine_->close_view(view_of(item)));
}
std::uint8_t DesktopEnginePort::reveal_presented_view(core::ids::ItemId item, std::uint64_t generation) {
  return byte_of(engine_->acknowledge_view_presentation(view_of(item), generation));
}
std::uint8_t DesktopEnginePort::create_view(const core::CreateViewRequest& request, const app::ViewOwner& owner) {
  engine::ViewCreateOptions options;
  // The class is chosen from the owner's private flag for each new view, in the same way as for a
  // warm spare. The two have to agree, since the number is all that tells the engine here which
  // kind of storage is meant.
  options.storage.class_code = owner.private_profile ? kPrivateProfileClass : kPersistentProfileClass;
  options.window = owner.window;
  {
    // The lock covers just the lookup. It is released before the engine is called, so the engine
    // never runs with this mutex held.
    const std::lock_guard lock(frames_mutex_);
    if (const auto frame = content_frames_.find(owner.window); frame != content_frames_.end()) {
      // The view starts with the bounds of its window's last accepted layout. A window that has no
      // recorded frame leaves the construction options at their default.
      options.construction = engine::view_bounds_options(frame->second);
    }
  }
  return byte_of(engine_->create_view(view_of(request.item), engine::key_of(owner.profile.value()),
                                      std::string(request.url.href()), engine::PortPayload::of(options)));
}
void DesktopEnginePort::prepare_warm_spare(core::ids::ProfileId profile, bool private_profile) {
  // Chooses the storage class as `create_view` does. The hand-over's result is dropped, so a
  // refusal goes unseen by the caller.
  static_cast<void>(engine_->keep_spare_profile(engine::key_of(profile.value()),
                                                private_profile ? kPrivateProfileClass : kPersistentProfileClass));
}
void DesktopEnginePort::release_warm_spare() { static_cast<void>(engine_->retire_warm_spare_view()); }
void DesktopEnginePort::set_spare_views_off(std::uint8_t off) {
  static_cast<void>(engine_->set_spare_views_off(off));
}
bool DesktopEnginePort::query_downloads_busy(std::move_only_function<void(bool)> answer) {
  return engine_->query_downloads_busy(std::move(answer));
}
std::uint8_t DesktopEnginePort::navigate_view(const core::NavigateRequest& request) {
  return byte_of(engine_->navigate_view(view_of(request.item), std::string(request.url.href()), request.serial));
}
std::uint8_t DesktopEnginePort::apply_content_layout(std::uint64_t window, const std::vector<core::SplitPane>& panes,
                                                     const std::optional<core::SplitRect>& frame,
                                                     const std::optional<core::SplitTree>& tree) {
  engine::ContentLayout layout;
  engine::ContentLayoutPanes placed;
  for (const core::SplitPane& pane : panes) {
    // The view and its rectangle are pushed in the same pass, so entry i of `views` belongs to
    // entry i of `panes`. Skipping or sorting one list alone would put views in each other's
    // places.
    layout.views.push_back(view_of(pane.item));
    placed.panes.push_back(pane.rect);
  }
  // The caller keeps its tree, so the payload gets a copy that it can own after this call has
  // returned.
  if (tree) placed.tree = core::split_tree_clone(*tree);
  placed.frame = frame;
  layout.placement = engine::PortPayload::of(std::move(placed));
  const engine::PortAnswer answer = engine_->apply_content_layout(window, std::move(layout));
  // A frame the engine never took is not where the window's views are.
  if (answer == engine::PortAnswer::Handed) {
    // Taken after the engine's answer, so the lock is not held during the call. The record follows
    // the accepted layout: a frame replaces the window's earlier one, and a layout without a frame
    // removes it, after which `create_view` passes no bounds for that window.
    const std::lock_guard lock(frames_mutex_);
    if (frame) content_frames_.insert_or_assign(window, *frame);
    else content_frames_.erase(window);
  }
  return byte_of(answer);
}
void DesktopEnginePort::set_divider_hover(std::uint64_t window, const std::optional<core::SplitDropTarget>& target) {
  // Stays empty when there is no target or the target names no item. The empty request is still
  // sent, so the engine hears that there is nothing to point at.
  std::optional<engine::IndicatorRequest> request;
  if (target && target->item) {
    // Stays at zero when the window has no recorded frame; the preview then keeps its coordinates
    // unchanged.
    core::SplitRect frame{};
    {
      // Only the frame is copied under the lock; the request is built and sent after it is
      // released.
      const std::lock_guard lock(frames_mutex_);
      if (const auto found = content_frames_.find(window); found != content_frames_.end()) frame = found->second;
    }
    const core::SplitRect& preview = target->preview;
    // The preview is moved from the window's coordinates to those of the content frame; its size
    // is untouched. With a frame at x 240, y 40 and a preview at x 640, y 40 that is 400 wide and
    // 600 high, the indicator goes to x 400, y 0 with the same 400 by 600.
    request = engine::IndicatorRequest{
        engine::StageFrame{preview.x - frame.x, preview.y - frame.y, preview.width, preview.height},
        view_of(*target->item), engine::StageOffset{target->dx, target->dy}};
  }
  static_cast<void>(engine_->update_drop_indicator(window, engine::PortPayload::of(std::move(request))));
}
void DesktopEnginePort::show_resize_guide(std::uint64_t window, const std::optional<core::SplitRect>& frame) {
  // Without a frame the rectangle keeps its default and the guide is sent all the same. With one,
  // its coordinates are passed as given, unlike those of the divider hover, which are made
  // relative to the content frame.
  engine::SolidIndicator guide;
  if (frame) guide.rect = engine::StageFrame{frame->x, frame->y, frame->width, frame->height};
  static_cast<void>(engine_->update_resize_guide(window, engine::PortPayload::of(guide)));
}
std::uint8_t DesktopEnginePort::set_sidebar_card(std::uint64_t window, const core::SplitRect& frame, bool show,
                                                 bool animate) {
  // The card's geometry goes along whether it is shown or hidden, so the engine has the frame in
  // both cases.
  return byte_of(engine_->set_chrome_stacking(
      window, show ? 1 : 0,
      engine::PortPayload::of(engine::SidebarCardGeometry{frame.x, frame.y, frame.width, frame.height}), animate));
}
std::uint8_t DesktopEnginePort::set_view_muted(core::ids::ItemId item, bool muted) {
  return byte_of(engine_->set_view_muted(view_of(item), muted));
}
std::uint8_t DesktopEnginePort::set_automatic_pip(core::ids::ItemId item, bool on) {
  return byte_of(engine_->decide_automatic_pip(view_of(item), on));
}
void DesktopEnginePort::reevaluate_automatic_pip() { static_cast<void>(engine_->decide_automatic_pip_everywhere()); }
void DesktopEnginePort::notify_audio_started(core::ids::ItemId item) {
  // Audio starting is the cue to watch the view's media; the result of the request is dropped.
  static_cast<void>(engine_->watch_view_media(view_of(item)));
}
std::uint8_t DesktopEnginePort::media_command(core::ids::ItemId item, const app::MediaCommand& command) {
  // The kind's byte is handed on without translation, so the numbers on both sides have to match.
  // These asserts check the seek and video window kinds; a mismatch in either stops the build.
  static_assert(app::media_command_kind::kSeek == engine::kMediaActionSeek);
  static_assert(app::media_command_kind::kVideoWindow == engine::kMediaActionVideoWindow);
  // The video window is taken as the highest kind. A kind above it is answered here and never
  // reaches the engine, so a new kind added after it has to move this bound.
  if (command.kind > app::media_command_kind::kVideoWindow) return app::kEngineUnsupported;
  return byte_of(engine_->control_view_media(view_of(item), command.kind, command.seconds, command.on));
}
std::uint8_t DesktopEnginePort::transfer_view_to_window(core::ids::ItemId item, std::uint64_t window) {
  // The move's own outcome is the engine's: a failed one puts the view back where it was.
  return engine_->transfer_view_to_window(view_of(item), window, {}) ? app::kEngineQueued : app::kEngineNotAdmitted;
}
std::uint8_t DesktopEnginePort::find_in_page(core::ids::ItemId item, std::optional<std::string_view> query,
                                             bool forward) {
  return byte_of(engine_->find_in_page(view_of(item), query, forward));
}
std::uint8_t DesktopEnginePort::forward_store_request(core::ids::ProfileId, const app::StoreButtonReport& request) {
  // The engine's kinds are the chrome's states in their order: add, adding, remove.
  static_assert(static_cast<std::uint8_t>(ipc::desktop::webext::WebExtensionStoreButtonState::Remove) == 2);
  // The state is passed as its bare number, which is why the assert above holds on to the last
  // state's value. The view is found from the tab alone; the profile plays no part.
  engine::StoreButtonRequest button{request.label, request.extension_id, static_cast<std::uint8_t>(request.state)};
  return byte_of(engine_->show_store_button(view_of(core::ids::ItemId(request.tab)),
                                            engine::PortPayload::of(std::move(button))));
}
namespace {

std::uint8_t change_extension(engine::EnginePort& engine, engine::ExtensionRuntimeChangeKind kind,
                              core::ids::ProfileId profile, core::Ulid extension, std::string extension_id = {},
                              std::string folder = {}) {
  // Start, stop and removal share one engine call and are told apart by `kind`. The request names
  // the extension twice: by the key of its installation, which each change has, and by its text
  // id, which is left empty, like the folder, when the caller has none.
  engine::ExtensionRuntimeChange change;
  change.kind = kind;
  change.request.folder = std::move(folder);
  change.request.extension = engine::key_of(extension);
  change.request.extension_id = std::move(extension_id);
  change.request.profile = engine::key_of(profile.value());
  return byte_of(engine.start_profile_extensions(change.request.profile, engine::PortPayload::of(std::move(change))));
}

}  // namespace

std::uint8_t DesktopEnginePort::start_extension(core::ids::ProfileId profile,
                                                const app::ExtensionRuntimeRecord& extension) {
  return change_extension(*engine_, engine::ExtensionRuntimeChangeKind::Start, profile, extension.id,
                          extension.extension_id, extension.package_path);
}
std::uint8_t DesktopEnginePort::stop_extension(core::ids::ProfileId profile, core::Ulid extension) {
  // A stop is given no more than the installation's key, so the text id and the folder go out
  // empty.
  return change_extension(*engine_, engine::ExtensionRuntimeChangeKind::Stop, profile, extension);
}
std::uint8_t DesktopEnginePort::erase_extension_data(core::ids::ProfileId profile,
                                                     const app::ExtensionRuntimeRecord& extension) {
  // Erasing carries the id and the folder as a start does. These come from the caller's record, so
  // it must still have that record when it asks for the data to be erased.
  return change_extension(*engine_, engine::ExtensionRuntimeChangeKind::Remove, profile, extension.id,
                          extension.extension_id, extension.package_path);
}
std::uint8_t DesktopEnginePort::publish_extension_surface(const app::ExtensionSurfacePublication& publication) {
  const auto& surface = publication.surface;
  // The engine gets a digest of the surface: the profile, the generation and the tab in front. The
  // full list of windows stays with the shell.
  engine::ExtensionSurfaceFront front;
  front.profile = engine::key_of(surface.fields.profile.value());
  front.generation = surface.fields.generation;
  if (surface.focused_window) {
    // Looks the focused window up by its id. The front tab stays unset in three cases: no window
    // has focus, the focused id is not in the list, or that window has no active tab. The surface
    // is published in each of them.
    const auto focused = std::ranges::find(surface.windows, *surface.focused_window,
                                           &core::extensions::LogicalExtensionWindow::id);
    if (focused != surface.windows.end() && focused->active_tab) front.front_tab = view_of(*focused->active_tab);
  }
  return byte_of(engine_->apply_extension_browser_surface(front.profile, engine::PortPayload::of(std::move(front))));
}
std::uint8_t DesktopEnginePort::refresh_extension_actions(core::ids::ProfileId profile, core::Ulid,
                                                          std::uint64_t generation) {
  // Goes through the same engine call as a published surface, with another type of payload to mark
  // it as a refresh. The extension's id is not passed on, so the call speaks for the profile and
  // generation as a whole.
  engine::ExtensionActionRefreshCall call{engine::key_of(profile.value()), generation};
  return byte_of(engine_->apply_extension_browser_surface(call.profile, engine::PortPayload::of(call)));
}
std::uint8_t DesktopEnginePort::invoke_toolbar_action(const app::ToolbarActionInvocation& invocation) {
  // The menu of an action is not offered on this platform.
  if (invocation.click.mode != app::ToolbarActionMode::Activate) return app::kEngineUnsupported;
  engine::ExtensionPopupInvocation call;
  // Sent along with the runtime generation that the click carried, so the engine can tell which
  // invocation this is and which state of the extension the click was made on.
  call.invocation = invocation.invocation;
  call.profile = engine::key_of(invocation.click.profile.value());
  call.extension = engine::key_of(invocation.click.install);
  call.tab = view_of(invocation.tab);
  call.shown_generation = invocation.click.runtime_generation;
  const app::ToolbarAnchor& anchor = invocation.click.anchor;
  call.anchor = engine::PopupAnchor{anchor.x, anchor.y, anchor.width, anchor.height};
  return byte_of(engine_->open_extension_popup(call.extension, call.profile, engine::PortPayload::of(call)));
}
std::uint8_t DesktopEnginePort::request_view_zoom(core::ids::ItemId item, double factor, std::uint64_t request) {
  return byte_of(engine_->set_view_zoom(view_of(item), factor, request));
}
std::uint8_t DesktopEnginePort::print_item(core::ids::ItemId item) {
  return byte_of(engine_->show_print_ui(view_of(item)));
}
std::uint8_t DesktopEnginePort::request_page_source(core::ids::ItemId item) {
  return byte_of(engine_->extract_page_html(view_of(item)));
}
std::uint8_t DesktopEnginePort::save_page(core::ids::ItemId item) {
  return byte_of(engine_->show_save_as_ui(view_of(item)));
}
void DesktopEnginePort::apply_proxy_settings(const std::optional<core::ProxySetting>& proxy) {
  engine_->set_proxy_settings(proxy);
}
std::uint8_t DesktopEnginePort::stop_item_loading(core::ids::ItemId item) {
  return byte_of(engine_->stop_view_loading(view_of(item)));
}
// The page's icon links come back as candidate reports; a fetched icon as its pixels or its failure.
std::uint8_t DesktopEnginePort::watch_item_icons(core::ids::ItemId item) {
  return byte_of(engine_->pull_view_cosmetics(view_of(item)));
}
std::uint8_t DesktopEnginePort::fetch_item_icon(core::ids::ItemId item, std::string_view url) {
  // A URL of exactly the limit still passes; a longer one is answered as unsupported without
  // reaching the engine, so no icon report follows for it.
  if (url.size() > app::kMaxIconFetchUrlBytes) return app::kEngineUnsupported;
  return byte_of(engine_->watch_view_favicon(view_of(item), url));
}
std::uint8_t DesktopEnginePort::end_unresponsive_page(core::ids::ItemId item) {
  return byte_of(engine_->end_unresponsive_page(view_of(item)));
}
// The shell is done with the tab's save offer (saved, declined or never shown): what the page captured goes.
std::uint8_t DesktopEnginePort::end_password_offer(core::ids::ItemId item) {
  return byte_of(engine_->discard_password_capture(view_of(item)));
}
bool DesktopEnginePort::begin_view_sleep(core::ids::ItemId item, std::uint64_t generation) {
  return engine_->discard_tab_view(view_of(item), generation);
}
bool DesktopEnginePort::commit_view_sleep(core::ids::ItemId item, std::uint64_t generation) {
  return engine_->begin_discard_probe(view_of(item), generation);
}
void DesktopEnginePort::set_suspendable_views(const std::vector<core::ids::ItemId>& views,
                                              std::uint64_t generation) {
  // The list is sent as it stands, an empty one included, together with the generation it was made
  // for.
  static_cast<void>(engine_->apply_suspension_candidates(views_of(views), generation));
}
void DesktopEnginePort::query_view_memory(const std::vector<core::ids::ItemId>& views) {
  static_cast<void>(engine_->query_page_memory(views_of(views)));
}
std::uint8_t DesktopEnginePort::allow_certificate_exception(core::ids::ItemId item, const std::string& failed_url) {
  return byte_of(engine_->remember_certificate_exception(view_of(item), failed_url));
}
std::uint8_t DesktopEnginePort::allow_blocked_address_once(core::ids::ItemId item, const std::string& address) {
  return byte_of(engine_->allow_blocked_address_once(view_of(item), address));
}
std::uint8_t DesktopEnginePort::answer_http_auth_request(
    core::ids::ItemId item, std::uint32_t request_id,
    const std::optional<std::pair<std::string, std::string>>& credentials) {
  // The engine's copy lives in wiped buffers from here on; the shell wipes its own.
  std::optional<engine::SignInAnswer> answer;
  // Without credentials the answer stays empty and is still sent, so the engine hears that the
  // request was declined. That differs from a name and password that are both empty strings, which
  // make an answer with two empty secrets.
  if (credentials) {
    answer = engine::SignInAnswer{vault::SecretText(credentials->first), vault::SecretText(credentials->second)};
  }
  return byte_of(engine_->answer_http_auth(view_of(item), request_id, std::move(answer)));
}

std::uint8_t DesktopEnginePort::answer_download_request(core::ids::ItemId item, std::uint32_t request_id,
                                                        bool allowed) {
  return byte_of(engine_->answer_download_site_request(view_of(item), request_id, allowed));
}

std::uint8_t DesktopEnginePort::resolve_page_permission(core::ids::ProfileId, core::ids::ItemId item,
                                                        std::uint64_t serial, bool deny) {
  return byte_of(engine_->resolve_page_permission(view_of(item), serial, deny));
}

std::uint8_t DesktopEnginePort::browsing_data_request(bool, core::ids::ProfileId profile,
                                                      const app::EngineBrowsingDataRequest& request,
                                                      app::EngineBrowsingDataCompletion completion) {
  // Every profile that reaches the engine here is a persistent one: the shell answers a private profile itself.
  auto reply = engine::arm_browsing_data_reply(
      [completion = std::move(completion)](engine::BrowsingDataOutcome outcome) mutable {
        // The outcome is put into the app's terms here, at the last step, so a refusal and a real
        // result take the same path to the completion.
        completion(browsing_data_answer(std::move(outcome)));
      });
  // A refusal on the way answers through the same cell, once.
  engine::ByteReply refused = [reply](std::uint8_t) mutable {
    engine::BrowsingDataOutcome outcome;
    // Reported as a failed call, which `browsing_data_answer` turns into the failed status; a
    // refusal is not mistaken for unavailable data or a private profile.
    outcome.failure = engine::BrowsingDataFailure::CallFailed;
    core::complete_browsing_data(std::move(reply), std::move(outcome));
  };
  // `refused` took its copy of the reply cell before this call moves `reply` into the request.
  // Built after the move, it would hold nothing to answer through.
  const bool handed = engine_->clear_profile_browsing_data(
      engine::key_of(profile.value()),
      engine::PortPayload::of(engine::BrowsingDataRequest{{}, engine::key_of(profile.value()),
                                                          browsing_data_call(request), std::move(reply)}),
      std::move(refused));
  return handed ? app::kEngineQueued : app::kEngineNotAdmitted;
}

void DesktopEnginePort::drive_element_picker(const app::ElementPickerRequest& request, app::ElementPickerReply reply) {
  engine::PickerCaller caller([reply = std::move(reply)](std::optional<engine::PickerReply> answer) mutable {
    // No answer from the engine gives a default answer. The other path sets the first field to
    // true and so marks the request as done.
    if (!answer) return reply(app::ElementPickerAnswer{});
    reply(app::ElementPickerAnswer{true, std::move(answer->selection), answer->session, answer->active});
  });
  // The request owns the caller from here, so whoever holds the request last decides when an
  // unanswered caller is let go.
  engine::PickerRequest picker{request.action,
                               request.shown,
                               request.selection,
                               engine::key_of(request.profile.value()),
                               view_of(request.item),
                               request.site_origin,
                               std::move(caller)};
  // A refused hand-over drops the request, which answers not done.
  static_cast<void>(engine_->run_element_picker(view_of(request.item), engine::PortPayload::of(std::move(picker))));
}

void add_engine_site_decisions(ipc::SitePermissionsView& view, std::string_view origin,
                          const engine::PermissionSettings& settings) {
  using platform::webview2::PermissionState;
  // Adds the engine's stored decisions to a view that may already have entries. New entries go at
  // the end, and those already there are neither looked at nor changed.
  for (const platform::webview2::PermissionSetting& setting : settings) {
    // An empty origin asks for the decisions of every site; any other has to match the setting's
    // origin exactly, as text.
    if (!origin.empty() && setting.origin != origin) continue;
    // Only a clear allow or deny is a decision. A setting left at its default says nothing about
    // the site and gets no entry.
    if (setting.state != PermissionState::ALLOW && setting.state != PermissionState::DENY) continue;
    // The mapping is available from the view's kind to the engine's, so the reverse is found by
    // trying each kind. The range ends with AutomaticDownloads, which has to remain the last kind
    // for the search to cover them all.
    for (std::uint8_t kind = 0; kind <= static_cast<std::uint8_t>(ipc::SitePermissionKindView::AutomaticDownloads);
         ++kind) {
      // The loop goes on after a match: if two of the view's kinds map to one engine kind, a
      // single setting gives an entry for both. A setting whose kind matches none is left out.
      if (engine::engine_permission_kind(kind) != setting.kind) continue;
      view.entries.push_back(ipc::site_permission_view(
          setting.origin, static_cast<ipc::SitePermissionKindView>(kind),
          setting.state == PermissionState::ALLOW ? ipc::SitePermissionDecisionView::Allow
                                                  : ipc::SitePermissionDecisionView::Block,
          std::nullopt));
    }
  }
}

std::uint8_t DesktopEnginePort::apply_popup_sites(core::ids::ProfileId profile,
                                                  const std::vector<std::string>& origins) {
  return byte_of(engine_->apply_popup_sites(engine::key_of(profile.value()), origins));
}

void DesktopEnginePort::set_shortcut_policy(std::vector<core::KeymapKeyEntry> entries) {
  // The entries are wrapped in a record and sent through the same helper that other holders of an
  // engine port can call.
  push_shortcut_policy(*engine_, engine::EngineRecord::of(engine::ShortcutPolicyEntries{std::move(entries)}));
}

bool DesktopEnginePort::set_site_permission_in_engine(core::ids::ProfileId profile, std::string_view origin,
                                                      std::uint8_t kind, std::uint8_t decision,
                                                      std::move_only_function<void(bool)> done) {
  // Shared between the write request and this call, with `done` moved inside, so the slot is the
  // one place from which the caller is answered.
  auto callback = std::make_shared<base::OneShotSlot<bool>>(std::move(done));
  // A refused hand-over has answered `done` already, so the shell is told it was taken and hears the failure.
  static_cast<void>(engine_->write_site_permission(
      engine::SitePermissionWrite{engine::key_of(profile.value()), std::string(origin), kind, decision, callback}));
  return true;
}

bool DesktopEnginePort::query_site_permissions(core::ids::ProfileId profile, std::string_view origin,
                                               std::shared_ptr<const ipc::SitePermissionsView> shell_kept,
                                               app::SitePermissionsAnswer reply) {
  // Returns before anything is set up: `reply` is not called, and false is all the caller gets.
  if (!shell_kept) return false;
  auto callback = std::make_shared<base::OneShotSlot<std::optional<engine::PermissionSettings>>>(
      [shell_kept, origin = std::string(origin),
       reply = std::move(reply)](std::optional<engine::PermissionSettings> settings) mutable {
        // The shell's view is shared and read-only, so the engine's decisions go into a copy. The
        // caller's view stays as it was even when the answer comes much later.
        auto view = std::make_shared<ipc::SitePermissionsView>(*shell_kept);
        if (settings) {
          add_engine_site_decisions(*view, origin, *settings);
        } else {
          // The engine's part could not be read. The shell's own entries are still returned, and
          // the flag tells the reader that decisions may be missing, rather than letting a short
          // list pass for the full one.
          view->complete = false;
        }
        reply(std::move(view));
      });
  static_cast<void>(
      engine_->read_site_permissions(engine::SitePermissionRead{engine::key_of(profile.value()), callback}));
  // True means that `reply` will carry the result, also when the engine could not be read.
  return true;
}

// The engine answers on the UI thread once it cleaned up; a task it drops unanswered closes the slot.
void DesktopEnginePort::erase_profile_engine_data(core::ids::ProfileId profile,
                                                  std::move_only_function<void(std::uint8_t)> done) {
  engine_->erase_profile(engine::key_of(profile.value()), std::move(done));
}

bool DesktopEnginePort::download_call(core::ids::ProfileId profile, bool private_profile,
                                      const core::downloads::DownloadCall& call,
                                      std::move_only_function<void(core::downloads::DownloadResponse)>& reply) {
  engine::DownloadCallEnvelope envelope;
  // The first number is the storage class, 2 for a private profile and 1 for a persistent one,
  // matching the constants at the top.
  envelope.persistence = private_profile ? engine::ProfileStorageKind{2, 0} : engine::ProfileStorageKind{1, 0};
  envelope.profile = engine::key_of(profile.value());
  envelope.call = call;
  // The reply moves into the cell only once the port took the call; a refused call leaves it with the caller.
  auto moved = std::make_shared<std::optional<std::move_only_function<void(core::downloads::DownloadResponse)>>>();
  envelope.reply = std::make_shared<base::OneShotSlot<core::downloads::DownloadResponse>>(
      [moved](core::downloads::DownloadResponse answer) {
        // Two checks: the cell may have been emptied after a refusal, and the callable inside it
        // may be empty. In both cases the answer is dropped, since calling an empty one is
        // undefined.
        if (*moved && **moved) (**moved)(std::move(answer));
      });
  // Filled before the hand-over, so an answer that arrives while the call below is still running
  // finds the reply in place.
  moved->emplace(std::move(reply));
  if (engine_->run_download_call(envelope.profile, engine::PortPayload::of(std::move(envelope)))) return true;
  // On refusal the caller gets its reply back through the reference and can answer by other means.
  // The cell is emptied after that, so a slot that is still held somewhere can no longer call
  // through it.
  reply = std::move(**moved);
  moved->reset();
  return false;
}

std::uint8_t DesktopEnginePort::apply_download_sites(core::ids::ProfileId profile,
                                                    const std::vector<std::pair<std::string, bool>>& decisions) {
  // Made from the whole list of decisions, in its order. An empty list is handed over too, as a
  // set without rules.
  std::vector<engine::DownloadSiteRule> rules;
  rules.reserve(decisions.size());
  for (const auto& [site, allowed] : decisions) rules.push_back(engine::DownloadSiteRule{site, allowed});
  const bool handed =
      engine_->replace_download_site_rules(engine::key_of(profile.value()), engine::PortPayload::of(std::move(rules)));
  return handed ? app::kEngineQueued : app::kEngineNotAdmitted;
}

void DesktopEnginePort::release_profile_views(core::ids::ProfileId profile) {
  static_cast<void>(engine_->close_profile_views(engine::key_of(profile.value())));
}

bool DesktopEnginePort::post_native_cleanup(base::ReplySender<bool> acknowledgement) {
  // The sender moves into the callback, so the caller has nothing left to acknowledge with after
  // this call, whichever value it returns.
  return engine_->begin_native_cleanup(
      [acknowledgement = std::move(acknowledgement)](bool clean) mutable {
        static_cast<void>(acknowledgement.send(clean));
      });
}

void DesktopEnginePort::install_site_cosmetic_policy(core::ids::ProfileId profile, app::CompiledSitePolicy policy,
                                                     app::SitePolicyInstalled reply) {
  // Shared so that the answer's lambda can be copied while there is one reply behind it.
  auto shared_reply = std::make_shared<app::SitePolicyInstalled>(std::move(reply));
  auto answer = std::make_shared<engine::SiteSettingsAnswer>([shared_reply](bool applied) {
    // The reply is taken out before it is called, so a second answer, or one given from within the
    // reply itself, finds an empty slot and does nothing.
    if (*shared_reply) std::exchange(*shared_reply, nullptr)(applied);
  });
  // A refused hand-over drops the record, whose answer then says false.
  static_cast<void>(engine_->replace_profile_site_set(
      engine::key_of(profile.value()),
      engine::PortPayload::of(engine::SiteSettingsDelivery{std::move(policy), std::move(answer)})));
}

void DesktopEnginePort::register_blocked_counter(core::ids::ProfileId profile,
                                                 std::shared_ptr<app::BlockedRequestCounter> counter) {
  // Without a counter no sink is registered, and whatever was registered for the profile before is
  // not touched.
  if (!counter) return;
  static_cast<void>(engine_->register_blocked_count_sink(engine::key_of(profile.value()),
                                                         [counter](std::uint64_t blocked) {
                                                           // Each report is an amount to add, not a total.
                                                           // Amounts that arrive while counting is off are not
                                                           // kept for later: with reports of 3, 5 and 2 and
                                                           // counting off for the second, the count grows by 5.
                                                           if (counter->counting.load()) counter->count += blocked;
                                                         }));
}

void DesktopEnginePort::cover_focus_view(core::ids::ItemId item, bool covered) {
  static_cast<void>(engine_->cover_tab_view(view_of(item), covered));
}

void DesktopEnginePort::set_focus_block_state(const std::vector<std::string>& shut_domains) {
  static_cast<void>(engine_->set_focus_shut_sites(shut_domains));
}

bool DesktopEnginePort::post_blocked_count_job(core::ids::ProfileId profile, bool reset,
                                               std::move_only_function<void()> handed_over) {
  return engine_->hand_over_blocked_counts(engine::key_of(profile.value()), reset, std::move(handed_over));
}

std::uint8_t DesktopEnginePort::install_content_rule_policy(core::ids::ProfileId profile, std::uint64_t ticket,
                                                            const app::PolicyCompilation& compilation) {
  // The set is named by the digest of the compilation in lowercase hex, so equal digests give
  // equal names.
  auto filters = std::make_shared<engine::ContentFilterSet>(core::hex_lower(compilation.digest));
  // Rules reach the engine only as the compiled blocker of the first artifact; any other carrier is unsupported.
  const bool compiled = !compilation.artifacts[1] && fill_compiled_filters(compilation.artifacts[0], *filters);
  // Any one sign is enough: accepted rules, blocking entries, or an artifact of whatever kind. It
  // separates a policy that is really empty from one whose rules came in a form that could not be
  // used here.
  const bool carries_rules = compilation.coverage.accepted_rules > 0 ||
                             compilation.coverage.blocking_rule_entries > 0 ||
                             std::ranges::any_of(compilation.artifacts, [](const auto& artifact) { return !!artifact; });
  // With 12 accepted rules and no usable artifact the answer is unsupported, so the caller does
  // not believe that the rules are in force. With no rules and no artifacts the policy goes on to
  // the engine as an empty set.
  if (!compiled && carries_rules) return app::kEngineUnsupported;
  return byte_of(engine_->set_content_rule_policy(engine::key_of(profile.value()),
                                                  engine::PortPayload::of(engine::ContentRulePolicy{ticket, filters}),
                                                  {}));
}

}  // namespace nomvel::desktop
