/*
 * Reads page and site icons from the store port and grades them by size and age. The single reads
 * go through judge_stored_icon, which turns away a raster of the wrong size and marks the rest
 * fresh or stale. The two batch readers give no age verdict and hold their results to
 * kIconReadBatchMax.
 */
#include "nomvel/app/shell/stored_icons.hpp"

namespace nomvel::app {

std::optional<StoredIconAge> judge_stored_icon(std::size_t pixel_bytes, std::int64_t age_seconds) {
  if (pixel_bytes != kStoredIconPixelBytes) return std::nullopt;
  // An age equal to kStoredIconFreshSeconds is still fresh; one second more makes it stale.
  return age_seconds > kStoredIconFreshSeconds ? StoredIconAge::stale : StoredIconAge::fresh;
}

namespace {

std::optional<JudgedIcon> read_judged_icon(AppStorePort& store, core::ids::ProfileId profile, std::string_view text) {
  auto icon = store.read_stored_icon(profile, text);
  if (!icon) return std::nullopt;
  const auto age = judge_stored_icon(icon->pixels.size(), icon->age_seconds);
  if (!age) return std::nullopt;
  return JudgedIcon{std::move(*icon), *age};
}

}  // namespace

ItemIcons read_item_icons(AppStorePort& store, core::ids::ProfileId profile, std::string_view page,
                          std::optional<std::string_view> second) {
  ItemIcons icons;
  icons.page = read_judged_icon(store, profile, page);
  if (second) icons.second = read_judged_icon(store, profile, *second);
  return icons;
}

std::vector<StoredPageIcon> read_scope_icons(AppStorePort& store, core::ids::ProfileId profile,
                                             const std::vector<std::string>& pages) {
  // A request that is too large gets an empty list, not its first part.
  if (pages.size() > kIconReadBatchMax) return {};
  auto icons = store.read_stored_icons(profile, pages);
  if (icons.size() > kIconReadBatchMax) icons.resize(kIconReadBatchMax);
  return icons;
}

std::vector<StoredPageIcon> read_site_icons(AppStorePort& store, core::ids::ProfileId profile,
                                            const std::vector<std::string>& origins) {
  std::vector<StoredPageIcon> found;
  if (origins.size() > kIconReadBatchMax) return found;
  for (const std::string& origin : origins) {
    auto icon = store.read_stored_icon(profile, origin);
    // Origins without a usable icon are left out, so results match by origin, not by index.
    if (icon && icon->pixels.size() == kStoredIconPixelBytes) found.push_back({origin, std::move(*icon)});
  }
  return found;
}

}  // namespace nomvel::app
