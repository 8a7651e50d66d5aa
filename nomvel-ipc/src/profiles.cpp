/*
 * Describes profiles, their avatars, stored site permissions and live permission prompts to the
 * JSON layer. Small enums come before the records that use such values, and the records come
 * before the lists that gather them. Two plain functions build permission values: one keeps a link
 * scheme only where it has a meaning, the other builds the answer for a private profile. Neither
 * touches shared state, so they can be called in any order.
 */
#include "nomvel/ipc/profiles.hpp"

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc {

using json::default_when_missing;
using json::required;

// The wire names are the snake case forms of these strings, for example incognito. The enumerators
// can be reordered freely here, since each is paired with its string and not with a position.
NOMVEL_JSON_TYPE(ProfileKindView) {
  using E = ProfileKindView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "ProfileKindView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Default, "Default")
                                .value(E::Named, "Named")
                                .value(E::Incognito, "Incognito")
                                .build();
  return decl;
}

// ProfileEntryView repeats these three keys and adds the avatar. A key renamed here has to be
// renamed there too if clients are to read both alike.
NOMVEL_JSON_TYPE(ProfileView) {
  using T = ProfileView;
  static const auto& decl = json::record<T>(modules::kLib, "ProfileView")
                                .field("id", &T::id, required)
                                .field("name", &T::name, required)
                                .field("kind", &T::kind, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ProfileAvatarStyleView) {
  using E = ProfileAvatarStyleView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "ProfileAvatarStyleView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Initials, "Initials")
                                .value(E::Symbol, "Symbol")
                                .value(E::Photo, "Photo")
                                .build();
  return decl;
}

// The symbol key is declared required whatever the style is, so the presence of symbol does not
// mean that the avatar shows one; style decides that.
NOMVEL_JSON_TYPE(ProfileAvatarView) {
  using T = ProfileAvatarView;
  static const auto& decl = json::record<T>(modules::kLib, "ProfileAvatarView")
                                .field("style", &T::style, required)
                                .field("color", &T::color, required)
                                .field("symbol", &T::symbol, required)
                                .field("revision", &T::revision, required)
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(ProfileEntryView) {
  using T = ProfileEntryView;
  static const auto& decl = json::record<T>(modules::kLib, "ProfileEntryView")
                                .field("id", &T::id, required)
                                .field("name", &T::name, required)
                                .field("kind", &T::kind, required)
                                .field("avatar", &T::avatar, required)
                                .build();
  return decl;
}

// The key private maps to a member called is_private because private is a reserved word in C++.
NOMVEL_JSON_TYPE(ProfilesView) {
  using T = ProfilesView;
  // private_tabs is the one field here that may be absent from the input; a missing key leaves its
  // default value instead of failing the read. The other three must be present.
  static const auto& decl = json::record<T>(modules::kLib, "ProfilesView")
                                .field("current", &T::current, required)
                                .field("private", &T::is_private, required)
                                .field("private_tabs", &T::private_tabs, default_when_missing)
                                .field("profiles", &T::profiles, required)
                                .build();
  return decl;
}

// Covers more kinds than PagePermissionKindView further down. AppLinks is special: it is the one
// kind for which site_permission_view keeps a scheme. Multiword names are split on the wire, so
// ClipboardRead becomes clipboard_read.
NOMVEL_JSON_TYPE(SitePermissionKindView) {
  using E = SitePermissionKindView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "SitePermissionKindView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Camera, "Camera")
                                .value(E::Microphone, "Microphone")
                                .value(E::Geolocation, "Geolocation")
                                .value(E::Notifications, "Notifications")
                                .value(E::ClipboardRead, "ClipboardRead")
                                .value(E::Midi, "Midi")
                                .value(E::Sensors, "Sensors")
                                .value(E::LocalFonts, "LocalFonts")
                                .value(E::AutomaticDownloads, "AutomaticDownloads")
                                .value(E::Popups, "Popups")
                                .value(E::Downloads, "Downloads")
                                .value(E::AppLinks, "AppLinks")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(SitePermissionDecisionView) {
  using E = SitePermissionDecisionView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "SitePermissionDecisionView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Allow, "Allow")
                                .value(E::Block, "Block")
                                .build();
  return decl;
}

// Build values through site_permission_view, which keeps scheme consistent with kind. The
// declaration itself does not check that pairing.
NOMVEL_JSON_TYPE(SitePermissionView) {
  using T = SitePermissionView;
  static const auto& decl = json::record<T>(modules::kLib, "SitePermissionView")
                                .field("origin", &T::origin, required)
                                .field("kind", &T::kind, required)
                                .field("decision", &T::decision, required)
                                .field("scheme", &T::scheme, required)
                                .build();
  return decl;
}

// Lets callers pass whatever scheme they hold and drops it where it does not apply. Camera with
// "mailto" gives a view without a scheme; AppLinks with "mailto" keeps it; AppLinks with no scheme
// stays without one. Nothing reports that a scheme was dropped.
SitePermissionView site_permission_view(std::string origin, SitePermissionKindView kind,
                                        SitePermissionDecisionView decision, std::optional<std::string> scheme) {
  // Starts with no scheme, so a kind added later carries none until the condition below names it.
  SitePermissionView view{std::move(origin), kind, decision, std::nullopt};
  if (kind == SitePermissionKindView::AppLinks) view.scheme = std::move(scheme);
  return view;
}

// kinds and entries are separate lists, so a kind can be listed although no entry exists for it.
// private_site_permissions relies on this.
NOMVEL_JSON_TYPE(SitePermissionsView) {
  using T = SitePermissionsView;
  static const auto& decl = json::record<T>(modules::kLib, "SitePermissionsView")
                                .field("private", &T::is_private, required)
                                .field("complete", &T::complete, required)
                                .field("kinds", &T::kinds, required)
                                .field("entries", &T::entries, required)
                                .build();
  return decl;
}

// The answer for a private profile lists the kinds the caller passes but no stored decisions. It
// is marked complete, so the empty entry list reads as the whole answer and not as a partial one.
SitePermissionsView private_site_permissions(std::vector<SitePermissionKindView> kinds) {
  // The values are matched to members by position: private, complete, kinds, entries. Reordering
  // the struct would silently swap the two flags, so change both together.
  return SitePermissionsView{true, true, std::move(kinds), {}};
}

// A type of its own, although its three names also occur in SitePermissionKindView. Adding a kind
// there does not make it available to prompts; it has to be added here as well.
NOMVEL_JSON_TYPE(PagePermissionKindView) {
  using E = PagePermissionKindView;
  static const auto& decl = json::enumeration<E>(modules::kLib, "PagePermissionKindView")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Camera, "Camera")
                                .value(E::Microphone, "Microphone")
                                .value(E::Geolocation, "Geolocation")
                                .build();
  return decl;
}

// kinds is plural, so a single request can cover camera and microphone together. The request is
// identified by its own id, apart from the profile and the item it belongs to, and the flags are
// separate keys that can hold in combination.
NOMVEL_JSON_TYPE(PagePermissionPromptEntryView) {
  using T = PagePermissionPromptEntryView;
  static const auto& decl = json::record<T>(modules::kLib, "PagePermissionPromptEntryView")
                                .field("profile_id", &T::profile_id, required)
                                .field("item_id", &T::item_id, required)
                                .field("request_id", &T::request_id, required)
                                .field("origin", &T::origin, required)
                                .field("kinds", &T::kinds, required)
                                .field("rememberable", &T::rememberable, required)
                                .field("processing", &T::processing, required)
                                .field("in_sidebar", &T::in_sidebar, required)
                                .field("blocked_by_system", &T::blocked_by_system, required)
                                .build();
  return decl;
}

// The revision stands beside the prompt and not inside it, so it belongs to the whole view and can
// be read without looking into the prompt.
NOMVEL_JSON_TYPE(PagePermissionPromptView) {
  using T = PagePermissionPromptView;
  static const auto& decl = json::record<T>(modules::kLib, "PagePermissionPromptView")
                                .field("projection_revision", &T::projection_revision, required)
                                .field("prompt", &T::prompt, required)
                                .build();
  return decl;
}

}  // namespace nomvel::ipc
