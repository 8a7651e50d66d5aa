#include "nomvel/core/items.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/core/spaces.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::core {

// The one door to the table's state; the operations below keep its invariants.
struct ItemsTableAccess {
  static auto& items(ItemsTable& t) { return t.items_; }
  static const auto& items(const ItemsTable& t) { return t.items_; }
  static auto& roots(ItemsTable& t) { return t.roots_; }
  static const auto& roots(const ItemsTable& t) { return t.roots_; }
  static auto& children(ItemsTable& t) { return t.children_; }
  static const auto& children(const ItemsTable& t) { return t.children_; }
  static auto& pending(ItemsTable& t) { return t.pending_navigations_; }
  static const auto& pending(const ItemsTable& t) { return t.pending_navigations_; }
  static auto& view_starts(ItemsTable& t) { return t.view_start_urls_; }
  static auto& serial(ItemsTable& t) { return t.navigation_serial_; }
};

namespace {

using A = ItemsTableAccess;
using ids::ItemId;

constexpr std::string_view kBlankPage = "about:blank";

Item* find_item(ItemsTable& t, ItemId id) {
  auto& items = A::items(t);
  const auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

Tab* find_tab(ItemsTable& t, ItemId id) {
  Item* item = find_item(t, id);
  return item ? std::get_if<Tab>(&item->kind) : nullptr;
}

Tab* find_web_tab(ItemsTable& t, ItemId id) {
  Tab* tab = find_tab(t, id);
  return tab && tab->content.is_web() ? tab : nullptr;
}

const PendingNavigation* pending_of(const ItemsTable& t, ItemId id) {
  const auto& pending = A::pending(t);
  const auto it = pending.find(id);
  return it == pending.end() ? nullptr : &it->second;
}

const url::Url* view_start_of(ItemsTable& t, ItemId id) {
  auto& starts = A::view_starts(t);
  const auto it = starts.find(id);
  return it == starts.end() ? nullptr : &it->second;
}

// The list an item sits in: its parent's children, or its placement's top level.
std::vector<ItemId>* list_holding(ItemsTable& t, const Item& item) {
  if (item.parent) {
    auto& children = A::children(t);
    const auto it = children.find(*item.parent);
    return it == children.end() ? nullptr : &it->second;
  }
  auto& roots = A::roots(t);
  const auto it = roots.find(item.placement);
  return it == roots.end() ? nullptr : &it->second;
}

void unlink(ItemsTable& t, const Item& item) {
  if (auto* list = list_holding(t, item)) std::erase(*list, item.id);
}

void forget_navigation(ItemsTable& t, ItemId id) {
  A::pending(t).erase(id);
  A::view_starts(t).erase(id);
}

template <class F>
bool changes(Tab& tab, F&& edit) {
  const Tab before = tab;
  edit(tab);
  return !(tab == before);
}

bool insert_top_level_tab(ItemsTable& t, ItemId id, const ItemPlacement& placement, Tab tab) {
  return items_insert(t, Item{id, std::nullopt, placement, std::move(tab)});
}

std::uint64_t next_serial(ItemsTable& t) {
  auto& serial = A::serial(t);
  serial = serial == UINT64_MAX ? 1 : serial + 1;
  return serial;
}

// The URL a tab was loading: its pending navigation's, else the one its view was created with.
std::optional<url::Url> earlier_url(ItemsTable& t, ItemId id) {
  if (const auto* p = pending_of(t, id)) return p->url;
  if (const auto* start = view_start_of(t, id)) return *start;
  return std::nullopt;
}

// Forgets the live view's transient state; a failure that stood in for the page goes with it unless kept.
void clear_view_state(ItemsTable& t, ItemId id, Tab& tab, bool keep_failure) {
  forget_navigation(t, id);
  tab.view_open = false;
  tab.availability.reset();
  tab.audible = false;
  tab.audio_stopped_at.reset();
  tab.opened_blank = false;
  if (!keep_failure && tab.failure && tab.failure->covers_page) tab.failure.reset();
}

bool audio_indicator_showing(const Tab& tab) { return tab.audible || tab.audio_stopped_at.has_value(); }

}  // namespace

std::string page_title_or_untitled(std::string_view text) {
  return filter_display_text(text, kPageTitleMaxChars, kUntitledTitle);
}

bool is_valid_page_title(std::string_view text) {
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < text.size()) {
    const auto c = utf8::next(text, pos);
    if (!c || utf8::is_control(*c) || is_bidi_formatting(*c)) return false;
    ++count;
  }
  return count >= 1 && count <= kPageTitleMaxChars;
}

const Item* items_get(const ItemsTable& table, ItemId id) {
  const auto& items = A::items(table);
  const auto it = items.find(id);
  return it == items.end() ? nullptr : &it->second;
}

const Tab* items_tab(const ItemsTable& table, ItemId id) {
  const Item* item = items_get(table, id);
  return item ? std::get_if<Tab>(&item->kind) : nullptr;
}

std::span<const ItemId> items_children(const ItemsTable& table, ItemId folder) {
  const auto& children = A::children(table);
  const auto it = children.find(folder);
  return it == children.end() ? std::span<const ItemId>{} : std::span<const ItemId>(it->second);
}

std::span<const ItemId> items_root_children(const ItemsTable& table, const ItemPlacement& placement) {
  const auto& roots = A::roots(table);
  const auto it = roots.find(placement);
  return it == roots.end() ? std::span<const ItemId>{} : std::span<const ItemId>(it->second);
}

std::span<const ItemId> items_under_parent(const ItemsTable& table, const ItemParentKey& key) {
  if (!key.present) return {};
  const ids::SpaceId space(key.id);
  switch (key.kind) {
    case kParentFolder: return items_children(table, ItemId(key.id));
    case kParentFavorites: return items_root_children(table, ItemPlacement::favorites(space));
    case kParentPinned: return items_root_children(table, ItemPlacement::in_space(space, ItemSection::Pinned));
    case kParentToday: return items_root_children(table, ItemPlacement::in_space(space, ItemSection::Today));
    default: return {};
  }
}

std::vector<ItemId> items_settings_tabs(const ItemsTable& table) {
  std::vector<ItemId> out;
  for (const auto& [id, item] : A::items(table)) {
    const auto* tab = std::get_if<Tab>(&item.kind);
    if (tab && tab->content.internal_page() == InternalPage::Settings) out.push_back(id);
  }
  std::ranges::sort(out);
  return out;
}

std::vector<ItemId> items_web_tabs_with_views(const ItemsTable& table) {
  std::vector<ItemId> out;
  for (const auto& [id, item] : A::items(table)) {
    const auto* tab = std::get_if<Tab>(&item.kind);
    if (tab && tab->content.is_web() && tab->view_open) out.push_back(id);
  }
  return out;
}

std::optional<std::uint64_t> items_pending_navigation_serial(const ItemsTable& table, ItemId id) {
  const auto* p = pending_of(table, id);
  return p ? std::optional(p->serial) : std::nullopt;
}

bool items_insert(ItemsTable& table, Item item) {
  auto& items = A::items(table);
  if (items.size() >= kMaxItems || items.contains(item.id)) return false;
  if (item.parent) {
    const Item* parent = items_get(table, *item.parent);
    if (!parent || !std::holds_alternative<Folder>(parent->kind) || !(parent->placement == item.placement)) {
      return false;
    }
    // The parent is the first ancestor; an id missing from the table ends the chain as a top-level item would.
    std::size_t ancestors = 1;
    for (const Item* up = parent; up->parent;) {
      up = items_get(table, *up->parent);
      if (!up) break;
      if (++ancestors > kMaxItemAncestors) return false;
    }
    A::children(table)[*item.parent].push_back(item.id);
  } else {
    A::roots(table)[item.placement].push_back(item.id);
  }
  const ItemId id = item.id;
  items.emplace(id, std::move(item));
  return true;
}

bool items_insert_tab(ItemsTable& table, ItemId id, const ItemPlacement& placement) {
  return insert_top_level_tab(table, id, placement, Tab{});
}

Tab new_item_of_kind(InternalPage page) {
  Tab tab;
  tab.content = TabContent::internal(page);
  switch (page) {
    case InternalPage::Settings: tab.title = "Settings"; break;
    case InternalPage::Extensions: tab.title = "Extensions"; break;
    case InternalPage::Source: tab.title = "Page Source"; break;
  }
  return tab;
}

bool items_insert_page_source(ItemsTable& table, ItemId id, const ItemPlacement& placement, std::string_view title) {
  Tab tab = new_item_of_kind(InternalPage::Source);
  tab.title = page_title_or_untitled(title);
  return insert_top_level_tab(table, id, placement, std::move(tab));
}

bool items_open_url_tab(ItemsTable& table, ItemId id, const ItemPlacement& placement, const url::Url& url,
                        std::string_view title) {
  if (!is_public_web_url(url)) return false;
  Tab tab;
  tab.url = url;
  tab.title = page_title_or_untitled(title);
  return insert_top_level_tab(table, id, placement, std::move(tab));
}

bool items_insert_extension_page(ItemsTable& table, ItemId id, const ItemPlacement& placement) {
  Tab tab;
  tab.content = TabContent::extension_owned();
  tab.title = kExtensionPageTitle;
  return insert_top_level_tab(table, id, placement, std::move(tab));
}

bool items_move_to_root(ItemsTable& table, ItemId id, const ItemPlacement& placement,
                        std::optional<ItemId> anchor) {
  Item* item = find_item(table, id);
  if (!item) return false;
  if (const auto* tab = std::get_if<Tab>(&item->kind)) {
    // The browser's own pages stay within their space's sections; an extension's page stays where it was opened.
    switch (tab->content.kind()) {
      case TabContent::Kind::Web:
        break;
      case TabContent::Kind::Internal:
        if (item->placement.kind() != ItemPlacement::Kind::Space || placement.kind() != ItemPlacement::Kind::Space ||
            placement.space() != item->placement.space()) {
          return false;
        }
        break;
      case TabContent::Kind::ExtensionOwned:
        if (!(placement == item->placement)) return false;
        break;
    }
  }
  if (anchor && *anchor == id) return !item->parent && item->placement == placement;
  if (anchor) {
    const Item* a = items_get(table, *anchor);
    if (!a || a->parent || !(a->placement == placement)) return false;
  }
  unlink(table, *item);
  auto& list = A::roots(table)[placement];
  const auto at = anchor ? std::ranges::find(list, *anchor) : list.end();
  list.insert(at, id);
  item->parent.reset();
  item->placement = placement;
  // A folder's descendants share its placement: a restore refuses a child placed apart from its parent, so leaving
  // them behind would lose them at the next session restore. The table's bound on items bounds the walk.
  std::vector<ItemId> stack{id};
  while (!stack.empty()) {
    const ItemId current = stack.back();
    stack.pop_back();
    const auto children = A::children(table).find(current);
    if (children == A::children(table).end()) continue;
    for (const ItemId child_id : children->second) {
      if (Item* child = find_item(table, child_id)) child->placement = placement;
      stack.push_back(child_id);
    }
  }
  return true;
}

std::vector<CloseViewRequest> items_remove_subtree(ItemsTable& table, ItemId id) {
  std::vector<CloseViewRequest> closes;
  const Item* root = items_get(table, id);
  if (!root) return closes;
  unlink(table, *root);
  std::vector<ItemId> stack{id};
  while (!stack.empty()) {
    const ItemId current = stack.back();
    stack.pop_back();
    if (auto node = A::children(table).extract(current)) {
      // Reversed so that children are visited first to last.
      stack.insert(stack.end(), node.mapped().rbegin(), node.mapped().rend());
    }
    forget_navigation(table, current);
    auto node = A::items(table).extract(current);
    if (!node) continue;
    if (const auto* tab = std::get_if<Tab>(&node.mapped().kind); tab && tab->view_open) closes.push_back({current});
  }
  return closes;
}

std::vector<CloseViewRequest> items_remove_many(ItemsTable& table, std::span<const ItemId> ids) {
  std::vector<CloseViewRequest> closes;
  for (const ItemId id : ids) {
    const Item* item = items_get(table, id);
    if (!item) continue;  // absent, or listed twice
    unlink(table, *item);
    forget_navigation(table, id);
    if (auto node = A::children(table).extract(id)) {
      // Children move to the end of their own placement's top level; a child listed for removal later in the list
      // is taken from there in its turn.
      for (const ItemId child_id : node.mapped()) {
        Item* child = find_item(table, child_id);
        if (!child) continue;
        child->parent.reset();
        A::roots(table)[child->placement].push_back(child_id);
      }
    }
    auto node = A::items(table).extract(id);
    if (const auto* tab = std::get_if<Tab>(&node.mapped().kind); tab && tab->view_open) closes.push_back({id});
  }
  return closes;
}

bool items_set_title(ItemsTable& table, ItemId id, std::string_view text) {
  Tab* tab = find_tab(table, id);
  if (!tab) return false;
  std::string title = page_title_or_untitled(text);
  if (tab->title == title) return false;
  tab->title = std::move(title);
  return true;
}

bool items_ignores_blank_commit(const ItemsTable& table, ItemId id, const url::Url& url) {
  if (url.href() != kBlankPage) return false;
  const Tab* tab = items_tab(table, id);
  if (tab == nullptr || !tab->failure || tab->failure->reason != TabFailureKind::Blocked) return false;
  const auto* pending = pending_of(table, id);
  return pending == nullptr || pending->url.href() != kBlankPage;
}

bool items_set_url(ItemsTable& table, ItemId id, const url::Url& url) {
  Tab* tab = find_tab(table, id);
  if (!tab) return false;
  // The blank page the engine shows in place of a blocked navigation is not a page of its own.
  if (items_ignores_blank_commit(table, id, url)) return false;
  if (!tab->content.is_web()) return false;
  tab->url = url;
  if (tab->page_request && !std::holds_alternative<SavePasswordRequest>(*tab->page_request)) {
    tab->page_request.reset();
  }
  tab->failure.reset();
  forget_navigation(table, id);
  return true;
}

bool items_navigate_to_url_text(ItemsTable& table, ItemId id, std::string_view text) {
  const auto url = url::parse(text);
  if (!url || !is_public_web_or_extension_url(*url)) return false;
  return items_set_url(table, id, *url);
}

std::optional<TabLoadRequest> items_navigate_tab(ItemsTable& table, ItemId id, std::string_view address) {
  auto url = navigation_url_from_text(address);
  if (!url) return std::nullopt;
  Tab* tab = find_web_tab(table, id);
  if (!tab) {
    A::pending(table).erase(id);
    return std::nullopt;
  }
  const std::uint64_t serial = next_serial(table);
  A::pending(table).insert_or_assign(id, PendingNavigation{*url, serial});
  if (tab->failure && !tab->failure->covers_page) tab->failure.reset();
  if (tab->view_open) return NavigateRequest{id, std::move(*url), serial};
  tab->view_open = true;
  A::view_starts(table).insert_or_assign(id, *url);
  return CreateViewRequest{id, std::move(*url), serial};
}

bool items_take_pending_navigation(ItemsTable& table, ItemId id, std::uint64_t serial) {
  const auto* pending = pending_of(table, id);
  if (!pending || pending->serial != serial) return false;
  A::pending(table).erase(id);
  return true;
}

bool items_reset_title_and_url(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  return tab && changes(*tab, [](Tab& t) {
           t.url.reset();
           t.title = kNewTabTitle;
         });
}

bool items_set_history_availability(ItemsTable& table, ItemId id, bool can_go_back, bool can_go_forward) {
  Tab* tab = find_tab(table, id);
  return tab && changes(*tab, [&](Tab& t) {
           t.can_go_back = can_go_back;
           t.can_go_forward = can_go_forward;
         });
}

bool items_set_zoom(ItemsTable& table, ItemId id, double zoom) {
  Tab* tab = find_web_tab(table, id);
  if (!tab || tab->zoom == zoom) return false;
  tab->zoom = zoom;
  return true;
}

bool items_set_muted(ItemsTable& table, ItemId id, bool muted) {
  Tab* tab = find_web_tab(table, id);
  if (!tab || tab->muted == muted) return false;
  tab->muted = muted;
  return true;
}

bool items_set_last_active(ItemsTable& table, ItemId id, std::uint64_t unix_ms) {
  Tab* tab = find_tab(table, id);
  if (!tab || tab->last_active_ms == unix_ms) return false;
  tab->last_active_ms = unix_ms;
  return true;
}

bool items_set_pending_activation(ItemsTable& table, ItemId id, bool pending) {
  Tab* tab = find_tab(table, id);
  if (!tab || tab->pending_activation == pending) return false;
  tab->pending_activation = pending;
  return true;
}

bool items_mark_activation(ItemsTable& table, std::optional<ItemId> previous, ItemId entered,
                           std::optional<std::uint64_t> unix_ms) {
  bool changed = false;
  if (previous && *previous != entered) {
    changed |= items_set_pending_activation(table, *previous, true);
    if (unix_ms) changed |= items_set_last_active(table, *previous, *unix_ms);
  }
  changed |= items_set_pending_activation(table, entered, false);
  if (unix_ms) changed |= items_set_last_active(table, entered, *unix_ms);
  return changed;
}

bool items_set_audible(ItemsTable& table, ItemId id, bool audible, MonotonicInstant now) {
  Tab* tab = find_tab(table, id);
  if (!tab || !tab->view_open) return false;
  const bool was_showing = audio_indicator_showing(*tab);
  if (audible) {
    tab->audible = true;
    tab->audio_stopped_at.reset();
  } else if (tab->audible) {
    tab->audible = false;
    tab->audio_stopped_at = now;
  }
  return audio_indicator_showing(*tab) != was_showing;
}

bool items_expire_audio_indicator(ItemsTable& table, ItemId id, MonotonicInstant now) {
  Tab* tab = find_tab(table, id);
  if (!tab || !tab->audio_stopped_at || now - *tab->audio_stopped_at < kAudioIndicatorLinger) return false;
  tab->audio_stopped_at.reset();
  return true;
}

bool items_clear_audio(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  if (!tab) return false;
  const bool was_showing = audio_indicator_showing(*tab);
  tab->audible = false;
  tab->audio_stopped_at.reset();
  return was_showing;
}

bool items_set_availability(ItemsTable& table, ItemId id, std::optional<TabAvailabilityReport> value) {
  Tab* tab = find_tab(table, id);
  if (!tab || tab->availability == value) return false;
  tab->availability = value;
  return true;
}

bool items_set_page_request(ItemsTable& table, ItemId id, PageRequest request) {
  Tab* tab = find_web_tab(table, id);
  if (!tab) return false;
  // A sign-in prompt holds the tab until it is answered; only another sign-in may take its place.
  if (tab->page_request && std::holds_alternative<HttpAuthRequest>(*tab->page_request) &&
      !std::holds_alternative<HttpAuthRequest>(request)) {
    return false;
  }
  tab->page_request = std::move(request);
  ++tab->page_request_serial;
  return true;
}

std::optional<PageRequest> items_take_page_request(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  if (!tab) return std::nullopt;
  return std::exchange(tab->page_request, std::nullopt);
}

bool items_clear_popup_request(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  if (!tab || !tab->page_request || !std::holds_alternative<PopupRequest>(*tab->page_request)) return false;
  tab->page_request.reset();
  return true;
}

bool items_set_failure(ItemsTable& table, ItemId id, const url::Url& url, TabFailureKind reason, std::uint8_t detail) {
  Tab* tab = find_tab(table, id);
  return tab && changes(*tab, [&](Tab& t) { t.failure = TabFailureRecord{url, reason, detail, false, false}; });
}

bool items_record_engine_failure(ItemsTable& table, ItemId id, TabFailureKind reason, std::uint8_t detail,
                                 const std::optional<url::Url>& url, bool flag) {
  Tab* tab = find_tab(table, id);
  if (!tab) return false;
  std::optional<url::Url> earlier = earlier_url(table, id);
  bool covers_page;
  if (earlier) {
    covers_page = flag ? (reason == TabFailureKind::Blocked || tab->view_open)
                       : (reason == TabFailureKind::CertificateRefused && tab->view_open);
  } else {
    if (!flag || !(reason == TabFailureKind::Blocked || tab->view_open)) return false;
    covers_page = true;
  }
  const std::optional<url::Url>& failed = url ? url : earlier;
  if (!failed) return false;
  tab->failure = TabFailureRecord{*failed, reason, detail, covers_page, false};
  return true;
}

bool items_record_blocked_navigation(ItemsTable& table, ItemId id, TabBlockReason reason, const url::Url& url,
                                     std::optional<std::uint64_t> serial, bool can_continue) {
  if (const auto* pending = pending_of(table, id)) {
    bool applies;
    if (serial) {
      applies = pending->serial == *serial;
    } else {
      const auto https = upgrade_to_https_url(pending->url);
      const url::Url* start = view_start_of(table, id);
      applies = pending->url == url || (https && *https == url) || (start && *start == pending->url);
    }
    if (!applies) return false;
  }
  if (!items_record_engine_failure(table, id, TabFailureKind::Blocked, static_cast<std::uint8_t>(reason), url, true)) {
    return false;
  }
  A::pending(table).erase(id);
  find_tab(table, id)->failure->can_continue = can_continue;
  return true;
}

bool items_clear_failure(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  if (!tab || !tab->failure) return false;
  tab->failure.reset();
  return true;
}

std::optional<CreateViewRequest> items_open_view(ItemsTable& table, ItemId id) {
  Tab* tab = find_web_tab(table, id);
  if (!tab || !tab->url || tab->view_open) return std::nullopt;
  tab->view_open = true;
  A::view_starts(table).insert_or_assign(id, *tab->url);
  return CreateViewRequest{id, *tab->url, std::nullopt};
}

bool items_open_blank_view(ItemsTable& table, ItemId id) {
  Tab* tab = find_web_tab(table, id);
  if (!tab || tab->url || tab->view_open) return false;
  tab->view_open = true;
  tab->opened_blank = true;
  return true;
}

bool items_open_extension_view(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  if (!tab || tab->content.kind() != TabContent::Kind::ExtensionOwned || tab->url || tab->view_open) return false;
  tab->view_open = true;
  return true;
}

bool items_reset_view(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  if (!tab || !tab->view_open) return false;
  clear_view_state(table, id, *tab, false);
  return true;
}

std::vector<CloseViewRequest> items_reset_web_tab_view(ItemsTable& table, ItemId id) {
  Tab* tab = find_web_tab(table, id);
  if (!tab || !tab->view_open) return {};
  clear_view_state(table, id, *tab, false);
  return {CloseViewRequest{id}};
}

bool items_reset_tab_page(ItemsTable& table, ItemId id) {
  Tab* tab = find_tab(table, id);
  if (!tab) return false;
  std::optional<url::Url> loading = earlier_url(table, id);
  if (!loading) loading = tab->url;
  const bool had_navigation = A::pending(table).contains(id) || A::view_starts(table).contains(id);
  return changes(*tab, [&](Tab& t) {
           clear_view_state(table, id, t, true);
           if (!t.content.is_web() || t.failure || !loading) return;
           t.failure = TabFailureRecord{*loading, TabFailureKind::Other, 0, false, false};
           if (!t.url) {
             if (!loading->host().empty()) t.title = page_title_or_untitled(loading->host());
           }
         }) ||
         had_navigation;
}

}  // namespace nomvel::core
