#include "nomvel/core/session_records.hpp"

#include <cmath>

#include "nomvel/core/session.hpp"
#include "nomvel/core/themes.hpp"

#include "nomvel/core/identifier_json.hpp"
#include "nomvel/json/declare.hpp"
#include "module_paths.hpp"

namespace nomvel::core {

bool check_v1_tab(const V1Tab& tab) {
  return tab.url.size() <= V1Session::kMaxUrlBytes && tab.title.size() <= V1Session::kMaxTitleBytes;
}

NOMVEL_JSON_TYPE(BoundedClosedTab) {
  using T = BoundedClosedTab;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedClosedTab")
                                .field("profile", &T::profile, json::required)
                                .field("space", &T::space, json::required)
                                .field("url", &T::url, json::required)
                                .field("title", &T::title, json::required)
                                .field("zoom", &T::zoom, json::required)
                                .field("session_id", &T::session_id, json::omit_when_none)
                                .field("closed_at_ms", &T::closed_at_ms, json::omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(V1Tab) {
  static const auto& decl = json::record<V1Tab>(modules::kSession, "V1Tab")
                                .field("url", &V1Tab::url, json::required)
                                .field("title", &V1Tab::title, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(V1Session) {
  static const auto& decl = json::record<V1Session>(modules::kSession, "V1Session")
                                .bounded_field("tabs", &V1Session::tabs, V1Session::kMaxTabs, &check_v1_tab,
                                               json::required)
                                .field("active", &V1Session::active, json::required)
                                .build();
  return decl;
}

namespace session_records {
bool zoom_within_limits(double zoom) {
  return std::isfinite(zoom) && zoom >= kSessionMinZoom && zoom <= kSessionMaxZoom;
}
bool fits(const std::optional<std::string>& text, std::size_t limit) { return !text || text->size() <= limit; }
}  // namespace session_records

bool check_persisted_profile(const BoundedProfile& profile) {
  return profile.kind != ProfileKind::Incognito && profile.name.size() <= kSessionNameMaxBytes;
}

bool check_persisted_space(const BoundedSpace& space) {
  if (space.name.size() > kSessionNameMaxBytes) return false;
  if (space.look.icon) {
    if (const auto* emoji = std::get_if<SpaceIconEmoji>(&*space.look.icon)) {
      if (emoji->text.size() > kSpaceEmojiMaxBytes) return false;
    }
  }
  if (space.look.theme) {
    if (const auto* preset = std::get_if<SpaceThemePreset>(&*space.look.theme)) {
      if (preset->id.size() > kSpaceThemePresetMaxBytes) return false;
    } else if (std::get<SpaceThemeCustom>(*space.look.theme).seeds.size() > kCustomThemeMaxBytes) {
      return false;
    }
  }
  return true;
}

bool check_persisted_item(const BoundedItem& item) {
  if (const auto* folder = std::get_if<BoundedFolder>(&item.kind)) return folder->name.size() <= kSessionNameMaxBytes;
  if (const auto* tab = std::get_if<BoundedTab>(&item.kind)) {
    return tab->url.size() <= kSessionUrlMaxBytes && tab->title.size() <= kSessionTitleMaxBytes &&
           session_records::zoom_within_limits(tab->zoom);
  }
  return true;
}

bool check_persisted_closed_tab(const BoundedClosedTab& tab) {
  if (tab.url.size() > kSessionUrlMaxBytes || tab.title.size() > kSessionTitleMaxBytes) return false;
  if (!session_records::zoom_within_limits(tab.zoom)) return false;
  if (tab.session_id.has_value() != tab.closed_at_ms.has_value()) return false;
  return !tab.closed_at_ms || (*tab.closed_at_ms >= kSessionMinTimeMs && *tab.closed_at_ms < kSessionTimeLimitMs);
}

bool check_stored_profile(const StoredProfile& profile) {
  return profile.id.size() <= kStoredIdMaxBytes && profile.name.size() <= kSessionNameMaxBytes &&
         profile.kind.size() <= kStoredKindMaxBytes;
}

bool check_stored_space(const StoredSpace& space) {
  return space.id.size() <= kStoredIdMaxBytes && space.profile.size() <= kStoredIdMaxBytes &&
         space.name.size() <= kSessionNameMaxBytes;
}

bool check_stored_item(const StoredItem& item) {
  using session_records::fits;
  return item.id.size() <= kStoredIdMaxBytes && fits(item.parent, kStoredIdMaxBytes) &&
         fits(item.profile, kStoredIdMaxBytes) && fits(item.space, kStoredIdMaxBytes) &&
         fits(item.section, kStoredSectionMaxBytes) && fits(item.folder, kSessionNameMaxBytes) &&
         fits(item.url, kSessionUrlMaxBytes) && fits(item.title, kSessionTitleMaxBytes);
}

NOMVEL_JSON_TYPE(ProfileKind) {
  static const auto& decl = json::enumeration<ProfileKind>(modules::kSession, "ProfileKind")
                                .value(ProfileKind::Default, "Default")
                                .value(ProfileKind::Named, "Named")
                                .value(ProfileKind::Incognito, "Incognito")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(InternalPage) {
  static const auto& decl = json::enumeration<InternalPage>(modules::kSession, "InternalPage")
                                .rename_all(json::Rename::Lowercase)
                                .value(InternalPage::Settings, "Settings")
                                .value(InternalPage::Extensions, "Extensions")
                                .value(InternalPage::Source, "Source")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SpaceIcon) {
  static const auto& decl =
      json::tagged_union<SpaceIcon>(modules::kSession, "SpaceIcon", {}, json::Tagging::external())
          .newtype<SpaceIconSymbol>("symbol", &SpaceIconSymbol::index)
          .newtype<SpaceIconEmoji>("emoji", &SpaceIconEmoji::text)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(SpaceTheme) {
  static const auto& decl =
      json::tagged_union<SpaceTheme>(modules::kSession, "SpaceTheme", {}, json::Tagging::external())
          .newtype<SpaceThemePreset>("preset", &SpaceThemePreset::id)
          .newtype<SpaceThemeCustom>("custom", &SpaceThemeCustom::seeds)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(SpaceLook) {
  static const auto& decl = json::record<SpaceLook>(modules::kSession, "SpaceLook")
                                .field("icon", &SpaceLook::icon, json::omit_when_none)
                                .field("color", &SpaceLook::color, json::omit_when_zero)
                                .field("theme", &SpaceLook::theme, json::omit_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedProfile) {
  using T = BoundedProfile;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedProfile")
                                .field("id", &T::id, json::required)
                                .field("name", &T::name, json::required)
                                .field("kind", &T::kind, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedSpace) {
  using T = BoundedSpace;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedSpace")
                                .field("id", &T::id, json::required)
                                .field("profile", &T::profile, json::required)
                                .field("name", &T::name, json::required)
                                .field("look", &T::look, json::omit_when_default)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedPlacement) {
  static const auto& decl =
      json::tagged_union<BoundedPlacement>(modules::kSession, "BoundedPlacement", {}, json::Tagging::external())
          .variant<BoundedFavorites>("Favorites", {},
                                     json::fields<BoundedFavorites>()
                                         .field("space", &BoundedFavorites::space, json::omit_when_none)
                                         .field("profile", &BoundedFavorites::profile, json::omit_when_none))
          .variant<BoundedSpaceSection>("Space", {},
                                        json::fields<BoundedSpaceSection>()
                                            .field("space", &BoundedSpaceSection::space, json::required)
                                            .field("section", &BoundedSpaceSection::section, json::required))
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedKind) {
  static const auto& decl =
      json::tagged_union<BoundedKind>(modules::kSession, "BoundedKind", {}, json::Tagging::external())
          .variant<BoundedFolder>("Folder", {},
                                  json::fields<BoundedFolder>().field("name", &BoundedFolder::name, json::required))
          .variant<BoundedTab>("Tab", {},
                               json::fields<BoundedTab>()
                                   .field("url", &BoundedTab::url, json::required)
                                   .field("title", &BoundedTab::title, json::required)
                                   .field("zoom", &BoundedTab::zoom, json::required)
                                   .field("last_active_ms", &BoundedTab::last_active_ms, json::omit_when_none))
          .variant<BoundedBrowserTab>(
              "BrowserTab", {},
              json::fields<BoundedBrowserTab>().field("page", &BoundedBrowserTab::page, json::required))
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedItem) {
  using T = BoundedItem;
  static const auto& decl = json::record<T>(modules::kSession, "BoundedItem")
                                .field("id", &T::id, json::required)
                                .field("parent", &T::parent, json::null_when_none)
                                .field("placement", &T::placement, json::required)
                                .field("kind", &T::kind, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(BoundedSessionState) {
  using T = BoundedSessionState;
  static const auto& decl =
      json::record<T>(modules::kSession, "BoundedSessionState")
          .bounded_field("profiles", &T::profiles, kSessionMaxProfiles, &check_persisted_profile, json::required)
          .bounded_field("spaces", &T::spaces, kSessionMaxSpaces, &check_persisted_space, json::required)
          .bounded_field("items", &T::items, kSessionMaxItems, &check_persisted_item, json::required)
          .field("active_space", &T::active_space, json::null_when_none)
          .field("active_item", &T::active_item, json::null_when_none)
          .field("splits", &T::splits, json::null_when_none)
          .bounded_field("recently_closed", &T::recently_closed, kSessionMaxClosedTabs, &check_persisted_closed_tab,
                         json::default_when_missing)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(StoredProfile) {
  using T = StoredProfile;
  static const auto& decl = json::record<T>(modules::kSession, "StoredProfile")
                                .field("id", &T::id, json::required)
                                .field("name", &T::name, json::required)
                                .field("kind", &T::kind, json::required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(StoredSpace) {
  using T = StoredSpace;
  static const auto& decl = json::record<T>(modules::kSession, "StoredSpace")
                                .field("id", &T::id, json::required)
                                .field("profile", &T::profile, json::required)
                                .field("name", &T::name, json::required)
                                .build();
  return decl;
}

// Every key after "id" may be missing from the object (none) but stands, as a value or null, in the array form.
NOMVEL_JSON_TYPE(StoredItem) {
  using T = StoredItem;
  static const auto& decl = json::record<T>(modules::kSession, "StoredItem")
                                .field("id", &T::id, json::required)
                                .field("parent", &T::parent, json::null_when_none)
                                .field("profile", &T::profile, json::null_when_none)
                                .field("space", &T::space, json::null_when_none)
                                .field("section", &T::section, json::null_when_none)
                                .field("folder", &T::folder, json::null_when_none)
                                .field("url", &T::url, json::null_when_none)
                                .field("title", &T::title, json::null_when_none)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(StoredSession) {
  using T = StoredSession;
  static const auto& decl =
      json::record<T>(modules::kSession, "StoredSession")
          .field("v", &T::v, json::required)
          .bounded_field("profiles", &T::profiles, kSessionMaxProfiles, &check_stored_profile, json::required)
          .bounded_field("spaces", &T::spaces, kSessionMaxSpaces, &check_stored_space, json::required)
          .bounded_field("items", &T::items, kSessionMaxItems, &check_stored_item, json::required)
          .field("active_space", &T::active_space, json::null_when_none)
          .field("active_item", &T::active_item, json::null_when_none)
          .field("splits", &T::splits, json::null_when_none)
          .build();
  return decl;
}

}  // namespace nomvel::core
