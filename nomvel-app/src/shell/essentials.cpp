/*
 * Keeps and releases catalogue sites as favorites items of the space active in the focused window.
 * Both commands first resolve the catalogue id to a window and a parsed start page, or to a
 * refusal that they return as it is. No flag records that a site is kept: it counts as kept when a
 * tab in that favorites row has exactly the start page's href. Keeping inserts a tab, seeds a
 * drawn icon for its origin and commits, while releasing drops the item with its side state and
 * commits.
 */
#include "nomvel/app/shell/essentials.hpp"

#include <algorithm>

#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ItemId;
using ipc::OperationOutcome;
using ipc::OperationReason;

namespace {

// Ids are the lookup keys and must stay unique, because the first match wins. Changing a start
// page means items kept under the old address no longer match their entry. Colours are packed with
// red highest, so 0xEA4335 becomes the bytes EA, 43, 35.
constexpr std::array<EssentialSite, kEssentialSiteCount> kEssentialSites{{
    {"gmail", "Gmail", "https://mail.google.com/", 0xEA4335},
    {"google-calendar", "Google Calendar", "https://calendar.google.com/", 0x4285F4},
    {"slack", "Slack", "https://app.slack.com/client", 0x4A154B},
    {"notion", "Notion", "https://www.notion.so/", 0x202020},
    {"linear", "Linear", "https://linear.app/", 0x5E6AD2},
    {"github", "GitHub", "https://github.com/", 0x24292F},
    {"figma", "Figma", "https://www.figma.com/files", 0xA259FF},
    {"chatgpt", "ChatGPT", "https://chatgpt.com/", 0x10A37F},
    {"claude", "Claude", "https://claude.ai/", 0xD97757},
    {"youtube", "YouTube", "https://www.youtube.com/", 0xFF0000},
    {"spotify", "Spotify", "https://open.spotify.com/", 0x1DB954},
    {"whatsapp", "WhatsApp", "https://web.whatsapp.com/", 0x25D366},
}};

// The focused window and the entry's parsed start page, or the refusal that stops the command first.
struct EssentialTarget {
  // Points into the window table and owns nothing; it is null whenever a refusal is set.
  ShellWindowRecord* window = nullptr;
  std::optional<url::Url> url;
  std::optional<OperationAnswer> refusal;
};

EssentialTarget essential_target(ShellState& state, std::string_view id) {
  const EssentialSite* site = find_essential_site(id);
  if (site == nullptr) return {nullptr, std::nullopt, answers::kInvalidInput};
  auto& windows = state.tables.windows.records;
  // No focused window and a focused number without a record both end up as end(), so they share
  // one refusal.
  const auto window = state.tables.focused_window ? windows.find(*state.tables.focused_window) : windows.end();
  if (window == windows.end()) return {nullptr, std::nullopt, answers::kNoFocusedWindow};
  auto url = url::parse(site->start_url);
  if (!url) return {nullptr, std::nullopt, answers::kInvalidInput};
  return {&window->second, std::move(url), std::nullopt};
}

// Copies the ids out of the row, so the result doesn't depend on the items table staying
// unchanged.
std::vector<ItemId> essentials_of(const ShellState& state, core::ids::SpaceId space) {
  const auto row = core::items_root_children(state.tables.items, core::ItemPlacement::favorites(space));
  return {row.begin(), row.end()};
}

void seed_essential_icon(ShellState& state, EssentialSiteHooks& hooks, core::ids::ProfileId profile,
                         const EssentialSite& site, const url::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return;
  const std::string key(url.origin());
  // Icons are keyed by origin, not by page, and one already known for the origin wins over the
  // drawn disc.
  if (hooks.favicon_known(state, profile, key)) return;
  const auto icon = essential_site_icon(site);
  // The origin is marked known only after the cache took the icon; otherwise a later keep would
  // skip seeding it.
  if (!hooks.cache_favicon(state, profile, key, icon)) return;
  hooks.record_known_favicon(state, profile, key);
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  const bool incognito = record != nullptr && record->kind == core::ProfileKind::Incognito;
  // An incognito profile's icon stays in the cache and is never written to the store here.
  if (!incognito && state.ports.store) state.ports.store->put_favicon(profile, key, kEssentialIconMediaType, icon);
}

}  // namespace

std::span<const EssentialSite, kEssentialSiteCount> essential_site_catalog() { return kEssentialSites; }

const EssentialSite* find_essential_site(std::string_view id) {
  // The pointer refers to the static catalogue, so it stays valid for the life of the program.
  const auto found = std::ranges::find(kEssentialSites, id, &EssentialSite::id);
  return found == kEssentialSites.end() ? nullptr : &*found;
}

std::array<std::uint8_t, kEssentialIconBytes> essential_site_icon(const EssentialSite& site) {
  // A disc of the entry's colour on a clear ground; the edge pixels are half covered so the tile stays smooth.
  std::array<std::uint8_t, kEssentialIconBytes> pixels{};
  // Pixel centres lie on whole numbers, so the middle falls between two pixels when the side is
  // even: a side of 32 would give centre 15.5 and radius 15.
  constexpr double kCentre = (kEssentialIconSide - 1) / 2.0;
  constexpr double kRadius = kEssentialIconSide / 2.0 - 1.0;
  for (std::size_t y = 0; y < kEssentialIconSide; ++y) {
    for (std::size_t x = 0; x < kEssentialIconSide; ++x) {
      const double dx = static_cast<double>(x) - kCentre;
      const double dy = static_cast<double>(y) - kCentre;
      const double distance_squared = dx * dx + dy * dy;
      // Squared distances avoid a square root. With a side of 32 the limits are 196 and 225: pixel
      // (15, 2) is at 182.5 and opaque, (15, 1) at 210.5 and half covered, (15, 0) at 240.5 and
      // clear.
      const std::uint8_t alpha = distance_squared <= (kRadius - 1) * (kRadius - 1) ? 255
                                 : distance_squared <= kRadius * kRadius            ? 128
                                                                                    : 0;
      std::uint8_t* pixel = &pixels[(y * kEssentialIconSide + x) * 4];
      // The cast keeps the low eight bits, so the shifts need no mask. Colour is written even
      // where alpha is 0 and is not multiplied by it.
      pixel[0] = static_cast<std::uint8_t>(site.colour >> 16);
      pixel[1] = static_cast<std::uint8_t>(site.colour >> 8);
      pixel[2] = static_cast<std::uint8_t>(site.colour);
      pixel[3] = alpha;
    }
  }
  return pixels;
}

std::optional<ItemId> find_item_by_url(std::span<const ItemId> items, const core::ItemsTable& table,
                                       std::string_view url_text) {
  // The comparison is exact, so callers pass a parsed href rather than the raw catalogue text.
  // With duplicates the first in row order is returned.
  for (const ItemId id : items) {
    const core::Tab* tab = core::items_tab(table, id);
    if (tab != nullptr && tab->url && tab->url->href() == url_text) return id;
  }
  return std::nullopt;
}

OperationAnswer keep_essential_site(ShellState& state, EssentialSiteHooks& hooks, std::string_view id) {
  EssentialTarget target = essential_target(state, id);
  if (target.refusal) return *target.refusal;
  // Cannot be null, since an unknown id was already refused above.
  const EssentialSite& site = *find_essential_site(id);
  const core::ids::SpaceId space = target.window->active_space;
  const core::ids::ProfileId profile = target.window->profile;
  const std::string href(target.url->href());
  if (find_item_by_url(essentials_of(state, space), state.tables.items, href)) return answers::kUnchanged;

  bool inserted = false;
  // A failed insert is tried again under a fresh id, and when every attempt fails nothing is
  // seeded or committed.
  for (std::size_t attempt = 0; attempt < kEssentialIdAttempts && !inserted; ++attempt) {
    inserted = core::items_open_url_tab(state.tables.items, ItemId::generate(), core::ItemPlacement::favorites(space),
                                        *target.url, site.title);
  }
  if (!inserted) return answers::kInvalidInput;
  seed_essential_icon(state, hooks, profile, site, *target.url);
  return outcome_from_native_flags(hooks.commit_shell_changes(state));
}

OperationAnswer release_essential_site(ShellState& state, EssentialSiteHooks& hooks, std::string_view id) {
  EssentialTarget target = essential_target(state, id);
  if (target.refusal) return *target.refusal;
  // Searches the active space alone, so the same site kept in another space is left as it is.
  const auto item =
      find_item_by_url(essentials_of(state, target.window->active_space), state.tables.items, target.url->href());
  if (!item) return answers::kUnchanged;
  const core::Tab* tab = core::items_tab(state.tables.items, *item);
  if (tab != nullptr && tab->view_open) return answers::kInvalidInput;  // not while its tab is open
  // Every refusal comes before this point, so a refused release leaves the state untouched.
  hooks.drop_item_side_state(state, *item);
  static_cast<void>(core::items_remove_many(state.tables.items, std::vector{*item}));
  forget_closed_tab(state, *item);
  return outcome_from_native_flags(hooks.commit_shell_changes(state));
}

}  // namespace nomvel::app
