/*
 * Turns the shell's state into the views the front-end receives: tabs, the sidebar layout, the
 * window's scope, toolbar actions and runtime status. A tab is built from its core item, masked if
 * its view is hidden and compared with the last projection, and both the single-tab and the layout
 * paths go through these steps. Revisions come from one shared counter; an unchanged tab keeps its
 * old revision and an unchanged layout is not sent again. Functions that send work on the focused
 * window and go through the events port, which may be absent.
 */
#include "nomvel/app/shell/projections.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <type_traits>
#include <utility>

#include "nomvel/app/ports/engine_port.hpp"
#include "nomvel/app/ports/shell_event_sink.hpp"
#include "nomvel/app/shell/selection.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/core/hosts.hpp"
#include "nomvel/core/spaces.hpp"
#include "nomvel/core/split_tree.hpp"
#include "nomvel/core/windows.hpp"

namespace nomvel::app {

using core::ids::ItemId;

namespace {

using ipc::RuntimeSecurityAdvisoryKind;
using ipc::RuntimeSecurityUpdateTarget;

// By bit of the engine's security state; the bits run in the advisories' canonical order.
constexpr std::array<RuntimeSecurityAdvisory, ipc::kMaxSecurityAdvisories> kSecurityAdvisories = {{
    {RuntimeSecurityAdvisoryKind::ReviewOverdue, RuntimeSecurityUpdateTarget::Nomvel},
    {RuntimeSecurityAdvisoryKind::UpdateRecommended, RuntimeSecurityUpdateTarget::Nomvel},
    {RuntimeSecurityAdvisoryKind::UpdateRecommended, RuntimeSecurityUpdateTarget::OperatingSystem},
    {RuntimeSecurityAdvisoryKind::UpdateRecommended, RuntimeSecurityUpdateTarget::BrowserRuntime},
    {RuntimeSecurityAdvisoryKind::UnreviewedRuntime, RuntimeSecurityUpdateTarget::Nomvel},
    {RuntimeSecurityAdvisoryKind::CleanupOverdue, RuntimeSecurityUpdateTarget::OperatingSystem},
}};
constexpr std::uint16_t kDegradedScopesShown = 64;

TabContentView content_view(const core::TabContent& content) {
  // Internal content leaves this switch for the one below, so internal_page() is dereferenced only
  // for a tab that has an internal page.
  switch (content.kind()) {
    case core::TabContent::Kind::Web:
      return TabContentView::Web;
    case core::TabContent::Kind::ExtensionOwned:
      return TabContentView::ExtensionOwned;
    case core::TabContent::Kind::Internal:
      break;
  }
  switch (*content.internal_page()) {
    case core::InternalPage::Settings:
      return TabContentView::Settings;
    case core::InternalPage::Extensions:
      return TabContentView::Extensions;
    case core::InternalPage::Source:
      break;
  }
  return TabContentView::Source;
}

ipc::TabFailureReason failure_reason(core::TabFailureKind kind) {
  switch (kind) {
    case core::TabFailureKind::Offline:
      return ipc::TabFailureReason::Offline;
    case core::TabFailureKind::HostNotFound:
      return ipc::TabFailureReason::HostNotFound;
    case core::TabFailureKind::Unreachable:
      return ipc::TabFailureReason::Unreachable;
    case core::TabFailureKind::TimedOut:
      return ipc::TabFailureReason::TimedOut;
    // Both kinds show as Insecure; what sets a refused certificate apart travels separately,
    // through certificate_problem.
    case core::TabFailureKind::Insecure:
    case core::TabFailureKind::CertificateRefused:
      return ipc::TabFailureReason::Insecure;
    case core::TabFailureKind::Blocked:
      return ipc::TabFailureReason::Blocked;
    case core::TabFailureKind::Other:
      break;
  }
  return ipc::TabFailureReason::Other;
}

std::optional<ipc::TabCertificateProblem> certificate_problem(const core::TabFailureRecord& record) {
  // The detail is a bare number whose meaning depends on the reason. It is read only for a refused
  // certificate and only up to the last known problem, so an unknown number gives no problem
  // instead of an enum value without a name.
  if (record.reason != core::TabFailureKind::CertificateRefused ||
      record.detail > static_cast<std::uint8_t>(core::TabCertificateProblem::Other)) {
    return std::nullopt;
  }
  return static_cast<ipc::TabCertificateProblem>(record.detail);
}

std::optional<ipc::TabBlockReason> block_reason(const core::TabFailureRecord& record) {
  // The same rule as for certificates: a detail of another reason, or one past the last known
  // block reason, is left out.
  if (record.reason != core::TabFailureKind::Blocked ||
      record.detail > static_cast<std::uint8_t>(core::TabBlockReason::FilterLists)) {
    return std::nullopt;
  }
  return static_cast<ipc::TabBlockReason>(record.detail);
}

TabFailure failure_record_view(const core::TabFailureRecord& record) {
  bool can_continue = record.can_continue;
  // For a refused certificate the stored flag is overruled. Continuing is offered only for an
  // https address with a host, whatever the record says.
  if (record.reason == core::TabFailureKind::CertificateRefused) {
    can_continue = record.url.scheme() == "https" && !record.url.host().empty();
  }
  return ipc::tab_failure(std::string(record.url.href()), failure_reason(record.reason), certificate_problem(record),
                          block_reason(record), can_continue,
                          core::is_valid_certificate_exception_host(record.url.host()), record.covers_page);
}

// A failure of the tab's engine rather than of a navigation: it names the page the tab was showing.
TabFailure engine_failure_view(const core::Tab& tab, ipc::TabFailureReason reason) {
  // A tab that never got an address yields an empty one here.
  std::string url = tab.url ? std::string(tab.url->href()) : std::string();
  return ipc::tab_failure(std::move(url), reason, std::nullopt, std::nullopt, false, false, false);
}

ipc::PageRequestView page_request_view(const core::PageRequest& request, const core::Tab& tab) {
  namespace view = ipc::page_request_view;
  // Chooses the view by the type held in the request. The last branch takes whatever has no branch
  // of its own, so a request type added to the variant later would be shown as Unresponsive until
  // it gets one.
  return std::visit(
      [&](const auto& r) -> ipc::PageRequestView {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, core::ExternalAppRequest>) {
          return view::ExternalApp{r.origin, std::string(r.link.scheme()), r.app_name};
        } else if constexpr (std::is_same_v<R, core::PopupRequest>) {
          std::optional<std::string> host;
          // A popup may have no target yet, or a target without a host; the view then carries no
          // host name, not an empty one.
          if (r.target && !r.target->host().empty()) host = std::string(r.target->host());
          return view::Popup{std::move(host), r.target ? http_origin_text(*r.target) : std::nullopt};
        } else if constexpr (std::is_same_v<R, core::HttpAuthRequest>) {
          return view::HttpAuth{r.request_id, r.host, r.insecure, r.proxy, r.retry};
        } else if constexpr (std::is_same_v<R, core::DownloadRequest>) {
          return view::Download{r.request_id, r.site, r.file_name, r.allowed, r.unclicked};
        } else if constexpr (std::is_same_v<R, core::InsecureAutofillRequest>) {
          // This request brings no site of its own, so the host comes from the tab's current
          // address.
          return view::InsecureAutofill{tab.url ? std::string(tab.url->host()) : std::string()};
        } else if constexpr (std::is_same_v<R, core::SavePasswordRequest>) {
          return view::SavePassword{r.offer_id, r.site};
        } else {
          return view::Unresponsive{};
        }
      },
      request);
}

ipc::TabAvailability availability_view(core::TabAvailabilityKind kind, const core::Tab& tab) {
  std::string url = tab.url ? std::string(tab.url->href()) : std::string();
  // Only the two capacity states carry the address; a sleeping tab is sent without it.
  switch (kind) {
    case core::TabAvailabilityKind::WaitingForCapacity:
      return ipc::tab_availability::WaitingForCapacity{std::move(url)};
    case core::TabAvailabilityKind::BlockedByCapacity:
      return ipc::tab_availability::BlockedByCapacity{std::move(url)};
    case core::TabAvailabilityKind::Sleeping:
      break;
  }
  return ipc::tab_availability::Sleeping{};
}

// The capture belongs to the page of the view generation that reported it.
ipc::MediaCaptureView capture_view(const TabCapture& capture) {
  const auto device = [](bool on) { return on ? ipc::CaptureDeviceStateView::Active : ipc::CaptureDeviceStateView::None; };
  return ipc::MediaCaptureView{std::to_string(capture.view_generation), device(capture.camera),
                               device(capture.microphone)};
}

// Equal in every field but the revision.
bool same_tab_view(TabView a, const TabView& b) {
  // The first view is taken by value so that its revision can be overwritten without touching the
  // caller's.
  a.projection_revision = b.projection_revision;
  return a == b;
}

ipc::ProfileKindView profile_kind_view(core::ProfileKind kind) {
  switch (kind) {
    case core::ProfileKind::Default:
      return ipc::ProfileKindView::Default;
    case core::ProfileKind::Incognito:
      return ipc::ProfileKindView::Incognito;
    case core::ProfileKind::Named:
      break;
  }
  return ipc::ProfileKindView::Named;
}

std::optional<ipc::SpaceIconView> space_icon_view(const std::optional<core::SpaceIcon>& icon) {
  if (!icon) return std::nullopt;
  // An icon that is no symbol must be an emoji: std::get throws for any other alternative, so a
  // new icon type needs its own branch here. The theme below follows the same pattern.
  if (const auto* symbol = std::get_if<core::SpaceIconSymbol>(&*icon)) return ipc::space_icon_view::Symbol{symbol->index};
  return ipc::space_icon_view::Emoji{std::get<core::SpaceIconEmoji>(*icon).text};
}

std::optional<ipc::SpaceThemeView> space_theme_view(const std::optional<core::SpaceTheme>& theme) {
  if (!theme) return std::nullopt;
  if (const auto* preset = std::get_if<core::SpaceThemePreset>(&*theme)) return ipc::space_theme_view::Preset{preset->id};
  return ipc::space_theme_view::Custom{std::get<core::SpaceThemeCustom>(*theme).seeds};
}

// The tabs of a space that deleting it closes (its pinned and today sections, inside folders too) and the icons of
// the first of them in sidebar order.
struct SpaceTabs {
  std::uint32_t count = 0;
  std::vector<std::optional<IconRef>> previews;
};

// Walks folders recursively. A folder adds its tabs but is not counted itself, so a folder of
// three tabs beside one loose tab makes 4.
void gather_space_tabs(ShellState& state, FaviconCache& cache, core::ids::ProfileId profile, ItemId id,
                       SpaceTabs& out) {
  const core::Item* item = core::items_get(state.tables.items, id);
  if (item == nullptr) return;
  if (std::holds_alternative<core::Folder>(item->kind)) {
    for (const ItemId child : core::items_children(state.tables.items, id)) {
      gather_space_tabs(state, cache, profile, child, out);
    }
    return;
  }
  if (out.count < UINT32_MAX) ++out.count;
  // Previews stop at the limit while the count goes on, and icons are looked up only for the tabs
  // that get a preview.
  if (out.previews.size() < ipc::kMaxSpacePreviews) {
    out.previews.push_back(tab_favicon(state.favicons.sticky_favicon_keys, cache, state.tables, id, *item, profile));
  }
}

SpaceView space_view(ShellState& state, FaviconCache& cache, const core::Space& space) {
  SpaceTabs tabs;
  // Pinned comes before Today, which puts the previews in sidebar order. Favorites are left out of
  // both count and previews.
  for (const auto section : {core::ItemSection::Pinned, core::ItemSection::Today}) {
    const auto placement = core::ItemPlacement::in_space(space.id, section);
    for (const ItemId root : core::items_root_children(state.tables.items, placement)) {
      gather_space_tabs(state, cache, space.profile, root, tabs);
    }
  }
  return ipc::space_view(space.id.to_string(), space.name, space_icon_view(space.look.icon), space.look.color,
                         space_theme_view(space.look.theme), tabs.count, std::move(tabs.previews));
}

// The working data of one build_layout_state call; its references must not outlive that call. The
// listed set holds folders and tabs and stops repeats, while listed_tabs holds only the tabs that
// were really put in the layout and decides whether the split and the active tab may be named.
struct LayoutBuild {
  ShellState& state;
  FaviconCache& cache;
  const ShellWindowRecord& window;
  ItemsState layout;
  std::set<ItemId> listed;
  std::set<ItemId> listed_tabs;
};

void add_sidebar_node(LayoutBuild& build, ItemId id, std::optional<ItemId> parent, const core::ItemPlacement& placement,
                      SidebarSectionView section) {
  const auto& items = build.state.tables.items;
  const core::Item* item = core::items_get(items, id);
  // The item must agree with the place it was reached from, in parent as well as placement. An
  // item seen before is skipped, so each id appears once in the layout even if the tree lists it
  // twice.
  if (item == nullptr || item->parent != parent || !(item->placement == placement) || build.listed.contains(id)) {
    return;
  }
  // Entered before the children are visited, so a folder that is reached again from below ends the
  // recursion.
  build.listed.insert(id);
  const auto parent_text = parent ? std::optional(parent->to_string()) : std::nullopt;
  if (const auto* folder = std::get_if<core::Folder>(&item->kind)) {
    // The folder goes in before its children, so a parent precedes its children in the list.
    build.layout.nodes.push_back(
        SidebarNodeView{id.to_string(), parent_text, section, ipc::sidebar_node_kind_view::Folder{folder->name}});
    for (const ItemId child : core::items_children(items, id)) add_sidebar_node(build, child, id, placement, section);
    return;
  }
  // A tab moved into a window of its own is listed there alone, though that window shows its space too.
  if (!item_in_focused_window(build.state, id)) return;
  // A tab is put in twice under the same id text: its view among the tabs and its position among
  // the nodes.
  build.layout.tabs.push_back(build_tab_event(build.state, build.cache, id, *item, build.window.profile));
  build.layout.nodes.push_back(
      SidebarNodeView{id.to_string(), parent_text, section, ipc::sidebar_node_kind_view::Tab{id.to_string()}});
  build.listed_tabs.insert(id);
}

}  // namespace

int zoom_percent(double factor) {
  // NaN and infinity would pass through rounding into an integer cast that has no defined result,
  // so they read as unscaled.
  if (!std::isfinite(factor)) return kUnscaledZoomPercent;
  // Rounded before clamping: a factor of 1.1 gives 110 even if the product is slightly off, and
  // 0.333 gives 33 before the limits apply. Clamping ahead of the cast keeps very large factors
  // within the range of int.
  const double percent = std::clamp(std::round(factor * 100.0), double{kMinZoomPercent}, double{kMaxZoomPercent});
  return static_cast<int>(percent);
}

std::string_view strip_scheme_of_address(std::string_view text) {
  const auto at = text.find("://");
  return at == std::string_view::npos ? text : text.substr(at + 3);
}

// Keeps the full view that build_tab_event compares the next one with. The revision map below is
// separate: it is written when a view goes out or joins a layout, not when it is merely built.
void remember_tab_projection(ShellState& state, ItemId id, const TabView& view) {
  state.projections.last_tab_projections[id] = view;
}

void remember_projection_revision(ShellState& state, ItemId id, const std::string& revision) {
  state.projections.projected_revisions[id] = revision;
}

TabView build_tab_view(ShellState& state, ItemId id, const core::Item& item, std::optional<IconRef> icon) {
  auto& projections = state.projections;
  TabView view;
  view.id = id.to_string();
  // Each build draws a revision, even one that build_tab_event then replaces with the old one, so
  // the revisions sent can have gaps.
  view.projection_revision = projections.revisions.next();
  view.icon = std::move(icon);
  const auto* tab = std::get_if<core::Tab>(&item.kind);
  // A folder gets only a title and an icon besides its id and revision.
  if (tab == nullptr) {
    view.title = std::get<core::Folder>(item.kind).name;
    return view;
  }
  // Loading means either a navigation still pending in the core or a view noted as loading in the
  // intake. It is set before the title, which depends on it.
  view.loading = core::items_pending_navigation_serial(state.tables.items, id).has_value() ||
                 state.intake.loading_views.contains(id);
  view.title = tab->title;
  // The host of the failed address replaces the title when the failure covers the page, or when
  // the tab has no address and nothing is loading. A failure that leaves the old page visible
  // keeps that page's title.
  if (tab->failure && (tab->failure->covers_page || (!view.loading && !tab->url))) {
    view.title = std::string(tab->failure->url.host());
  }
  if (tab->url) view.url = std::string(tab->url->href());
  view.content = content_view(tab->content);
  if (tab->page_request) {
    view.page_request = page_request_view(*tab->page_request, *tab);
    view.page_request_serial = tab->page_request_serial;
  }
  if (tab->availability) view.availability = availability_view(tab->availability->kind, *tab);

  const auto profile = item_profile(state.tables, id);
  // The order sets which failure wins. A profile that needs a restart comes before everything, and
  // a crash is named only if the tab has no recorded failure.
  if (profile && projections.restart_profiles.contains(*profile)) {
    view.failure = engine_failure_view(*tab, ipc::TabFailureReason::RestartRequired);
  } else if (!tab->failure && projections.crashed_views.contains(id)) {
    view.failure = engine_failure_view(*tab, ipc::TabFailureReason::Crashed);
  } else if (tab->failure) {
    view.failure = failure_record_view(*tab->failure);
  }
  view.certificate_exception = tab_has_certificate_exception(state, id);
  view.can_go_back = tab->can_go_back;
  view.can_go_forward = tab->can_go_forward;
  // Zoom is sent only for web content with an open view. The zoom noted for the live view goes
  // before the one stored with the tab.
  if (tab->view_open && tab->content.is_web()) {
    const auto zoom = projections.view_zoom.find(id);
    view.zoom = static_cast<std::uint16_t>(zoom_percent(zoom != projections.view_zoom.end() ? zoom->second : tab->zoom));
  }
  // The audio part stays present for a muted or recently stopped tab too, not only while sound
  // plays. Whether it can be muted depends on the engine, so without an engine the answer is
  // false.
  if (tab->muted || tab->audible || tab->audio_stopped_at) {
    view.audio = TabAudioView{tab->muted, state.ports.engine && state.ports.engine->can_mute_tabs()};
  }
  if (const auto capture = state.tabs.captures.find(id);
      capture != state.tabs.captures.end() && capture->second.kind != kNoCapture) {
    view.capture = capture_view(capture->second);
  }
  return view;
}

// Builds the view, masks it if hidden and settles its revision. The caller must send or use the
// result, because the new view is remembered here as the last projection.
TabView build_tab_event(ShellState& state, FaviconCache& cache, ItemId id, const core::Item& item,
                        std::optional<core::ids::ProfileId> profile) {
  auto icon = tab_favicon(state.favicons.sticky_favicon_keys, cache, state.tables, id, item, profile);
  TabView view = build_tab_view(state, id, item, std::move(icon));
  auto& projections = state.projections;
  // A hidden view looks like an empty new tab, with no address, title or icon of the real page.
  // Masking comes before the comparison, so what is remembered is the masked view, and changes in
  // the masked fields do not produce new revisions.
  if (projections.hidden_exact_views.contains(id)) {
    view.url.reset();
    view.title = core::kNewTabTitle;
    view.loading = false;
    view.can_go_back = false;
    view.can_go_forward = false;
    view.icon.reset();
    view.availability.reset();
    view.zoom.reset();
  }
  const auto last = projections.last_tab_projections.find(id);
  // If the last view had revision 7 and an otherwise equal one was just built as 9, it goes out as
  // 7, which tells the receiver that nothing changed.
  if (last != projections.last_tab_projections.end() && same_tab_view(view, last->second)) {
    view.projection_revision = last->second.projection_revision;
    return view;
  }
  remember_tab_projection(state, id, view);
  return view;
}

void project_tab_view(ShellState& state, FaviconCache& cache, ItemId id) {
  const core::Item* item = core::items_get(state.tables.items, id);
  if (item == nullptr) return;
  // The icon is looked up for the item's own profile, while the sidebar uses the profile of the
  // focused window.
  const TabView view = build_tab_event(state, cache, id, *item, item_profile(state.tables, id));
  remember_projection_revision(state, id, view.projection_revision);
  // Flushed before the event, so icon deliveries gathered during the build go ahead of the view
  // that refers to them.
  cache.flush_favicon_deliveries();
  if (state.ports.events) state.ports.events->tab_view(shell_event_window(state), view);
}

std::optional<ItemsState> build_layout_state(ShellState& state, FaviconCache& cache) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return std::nullopt;
  const core::Space* space = core::space_list_get(state.tables.spaces, window->active_space);
  const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, window->profile);
  // A window whose space is gone or belongs to another profile has no consistent layout, so
  // nothing is built and callers send nothing.
  if (space == nullptr || space->profile != window->profile || profile == nullptr) return std::nullopt;
  LayoutBuild build{state, cache, *window, {}, {}, {}};
  auto& layout = build.layout;
  layout.profile = ipc::ProfileView{profile->id.to_string(), profile->name, profile_kind_view(profile->kind)};
  // Each space of the window's profile is described here, but only the active one gets its items
  // listed below.
  for (const auto id : state.tables.spaces.order()) {
    const core::Space* s = core::space_list_get(state.tables.spaces, id);
    if (s != nullptr && s->profile == window->profile) layout.spaces.push_back(space_view(state, cache, *s));
  }
  layout.active_space_id = window->active_space.to_string();
  // The order of this table is the order of the sections in the node list.
  const std::pair<core::ItemPlacement, SidebarSectionView> sections[] = {
      {core::ItemPlacement::favorites(space->id), SidebarSectionView::Favorites},
      {core::ItemPlacement::in_space(space->id, core::ItemSection::Pinned), SidebarSectionView::Pinned},
      {core::ItemPlacement::in_space(space->id, core::ItemSection::Today), SidebarSectionView::Today},
  };
  for (const auto& [placement, section] : sections) {
    for (const ItemId root : core::items_root_children(state.tables.items, placement)) {
      add_sidebar_node(build, root, std::nullopt, placement, section);
    }
  }
  if (window->split && !state.projections.tool_view_windows.contains(window->number)) {
    const auto leaves = core::split_tree_leaves(*window->split);
    const std::set<ItemId> distinct(leaves.begin(), leaves.end());
    // The group is sent only if its size is within the limits, no tab appears twice and each leaf
    // is in the sidebar. Leaves A, B, A make three leaves but two distinct ones, so no group is
    // named.
    const bool listed = std::ranges::all_of(leaves, [&](ItemId leaf) { return build.listed_tabs.contains(leaf); });
    if (leaves.size() >= kMinSplitGroup && leaves.size() <= kMaxSplitGroup && distinct.size() == leaves.size() &&
        listed) {
      ipc::SplitGroupView group;
      for (const ItemId leaf : leaves) group.members.push_back(leaf.to_string());
      layout.split_group = std::move(group);
    }
  }
  // The active tab is named only if it was listed, so the front-end does not get an active id
  // without a tab to match it.
  if (window->active_item && build.listed_tabs.contains(*window->active_item)) {
    layout.active = window->active_item->to_string();
  }
  layout.projection_revision = state.projections.revisions.next();
  for (const auto& tab : layout.tabs) {
    const auto id = ItemId::parse_canonical(tab.id);
    if (id) remember_projection_revision(state, *id, tab.projection_revision);
  }
  // The layout is a member of build and would be copied by a plain return, hence the explicit
  // move.
  return std::move(build.layout);
}

void project_shell_views(ShellState& state, FaviconCache& cache) {
  if (const ShellWindowRecord* window = focused_window_record(state)) {
    const core::ProfileRecord* profile = core::profiles_get(state.tables.profiles, window->profile);
    if (profile != nullptr && state.ports.events) {
      // The scope is sent on each call, ahead of the items and even when the layout turns out to
      // be missing or unchanged.
      state.ports.events->window_scope(
          shell_event_window(state),
          WindowScopeView{std::to_string(window->number), window->profile.to_string(), window->active_space.to_string(),
                          profile->kind == core::ProfileKind::Incognito});
    }
  }
  auto layout = build_layout_state(state, cache);
  if (!layout) return;
  cache.flush_favicon_deliveries();
  auto& last = state.projections.last_layout_projection;
  if (last) {
    ItemsState same = *layout;
    // Each layout has a fresh revision, so it is set equal on a copy before comparing. Otherwise
    // no two layouts would ever match and each call would send the full list.
    same.projection_revision = last->projection_revision;
    if (same == *last) return;
  }
  last = *layout;
  if (state.ports.events) state.ports.events->items_state(shell_event_window(state), *layout);
}

// The window's native surfaces are told again with the items: a front-end asking anew has neither.
void forget_layout_projection(ShellState& state) {
  // With no last layout to compare with, the next project_shell_views sends its layout even if
  // nothing changed.
  state.projections.last_layout_projection.reset();
  state.window_layout.told_layout.reset();
}

void project_toolbar_actions(ShellState& state, core::ids::ProfileId profile) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile) return;
  ipc::ExtensionActionsView view;
  if (window->active_item) view.tab_id = window->active_item->to_string();
  const auto records = state.projections.toolbar_action_records.find(profile);
  // A profile without records still gets a message, with an empty list, which takes away the
  // actions shown before.
  if (records != state.projections.toolbar_action_records.end()) {
    for (const auto& record : records->second) {
      // Records are kept per window and tab; only those of the focused window's active tab are
      // sent.
      if (record.window != window->number || record.tab != window->active_item) continue;
      view.actions.insert(view.actions.end(), record.actions.begin(), record.actions.end());
    }
  }
  view.profile_id = profile.to_string();
  view.projection_revision = state.projections.revisions.next();
  // Remembered so that project_toolbar_actions_of_focused_profile can skip a window and profile
  // already told. The active tab is not part of the mark.
  state.projections.told_actions.emplace(window->number, profile);
  if (state.ports.events) state.ports.events->extension_actions(shell_event_window(state), view);
}

void project_toolbar_actions_of_focused_profile(ShellState& state) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr) return;
  const auto told = state.projections.told_actions;
  // Compares only the window and the profile. After a change of the records or the active tab,
  // project_toolbar_actions has to be called directly, because this function would send nothing.
  if (told && told->first == window->number && told->second == window->profile) return;
  project_toolbar_actions(state, window->profile);
}

void report_action_failure(ShellState& state, core::ids::ProfileId profile, std::optional<ItemId> tab,
                           ipc::ExtensionActionFailure reason) {
  const ShellWindowRecord* window = focused_window_record(state);
  if (window == nullptr || window->profile != profile) return;
  // A notice always names a tab: one bound to none takes the tab now shown.
  const std::optional<ItemId> shown = tab ? tab : window->active_item;
  // A failure in a tab that is no longer the active one is dropped, and so is one bound to no tab
  // when nothing is shown.
  if (!shown || window->active_item != shown) return;
  const ipc::ExtensionActionFailedView view{state.projections.revisions.next(), profile.to_string(),
                                            shown->to_string(), reason};
  if (state.ports.events) state.ports.events->extension_action_failed(shell_event_window(state), view);
}

void report_action_shortcut(ShellState& state, const ActionShortcutRequest& request, ItemId tab) {
  const ShellWindowRecord* window = focused_window_record(state);
  // The request was made for a certain profile and tab. If the focus has moved on since then, it
  // is dropped so that the shortcut does not act on another page.
  if (window == nullptr || window->profile != request.profile || window->active_item != tab) return;
  const ipc::ExtensionActionShortcutView view{state.projections.revisions.next(), request.profile.to_string(),
                                              tab.to_string(), request.runtime,
                                              ipc::operation_id_text(request.action_revision)};
  if (state.ports.events) state.ports.events->extension_action_shortcut(shell_event_window(state), view);
}

RuntimeStatus runtime_status(ShellState& state) {
  const auto& projections = state.projections;
  RuntimeStatus status;
  status.restart_required = projections.restart_required;
  // The reason follows from the set of affected profiles: if it is empty the restart is due to a
  // runtime update, otherwise to a profile.
  if (status.restart_required) {
    status.restart_reason =
        projections.restart_profiles.empty() ? RuntimeRestartReason::RuntimeUpdate : RuntimeRestartReason::Profile;
  }
  status.session_set_aside = projections.session_set_aside;
  // Widened to 64 bits before the overflow mark adds one, so the sum cannot wrap.
  const std::uint64_t degraded =
      std::uint64_t{projections.degraded_user_content_scopes} + (projections.user_content_overflow ? 1 : 0);
  // With 63 scopes and the overflow mark the sum is 64 and is sent as it is; 65 is past the limit
  // and is replaced by kMaxDegradedScopesSent. The cast to 16 bits therefore only sees small
  // numbers.
  status.user_content_degraded_scope_count =
      degraded > kDegradedScopesShown ? kMaxDegradedScopesSent : static_cast<std::uint16_t>(degraded);
  // Without an engine the state is 0 and no advisory is listed.
  const std::uint8_t security = state.ports.engine ? state.ports.engine->runtime_security_state() : 0;
  for (std::size_t bit = 0; bit < kSecurityAdvisories.size(); ++bit) {
    // Each bit selects the table entry at its index. A state with bits 1 and 5 set gives the
    // recommended update of Nomvel and then the overdue cleanup of the operating system;
    // reordering the table would change what the bits mean.
    if ((security >> bit) & 1U) status.security_advisories.push_back(kSecurityAdvisories[bit]);
  }
  return status;
}

void emit_runtime_status(ShellState& state) {
  const RuntimeStatus status = runtime_status(state);
  if (state.ports.events) state.ports.events->runtime_status(shell_event_window(state), status);
}

// Latches: once the flag is set the engine is not asked again, and nothing here clears it. True
// comes back only from the call that first notices the need, and that call also sends the status.
bool note_runtime_restart_required(ShellState& state) {
  if (state.projections.restart_required || !state.ports.engine || !state.ports.engine->runtime_restart_required()) {
    return false;
  }
  state.projections.restart_required = true;
  emit_runtime_status(state);
  return true;
}

}  // namespace nomvel::app
