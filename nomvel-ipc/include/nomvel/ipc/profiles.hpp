#pragma once
// Profiles, saved site decisions and the page-permission prompt as the chrome shows them (module "nomvel_ipc").
// Display only: profile isolation, saved decisions and grants stay native authority, and every identity in a prompt
// is an opaque fence that the chrome may only echo back.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc {

enum class ProfileKindView : std::uint8_t { Default, Named, Incognito };
NOMVEL_JSON_TYPE(ProfileKindView);

// The focused profile's metadata.
struct ProfileView {
  std::string id;  // the ProfileId as text
  std::string name;
  ProfileKindView kind = ProfileKindView::Default;
  friend bool operator==(const ProfileView&, const ProfileView&) = default;
};
NOMVEL_JSON_TYPE(ProfileView);

enum class ProfileAvatarStyleView : std::uint8_t { Initials, Symbol, Photo };
NOMVEL_JSON_TYPE(ProfileAvatarStyleView);

// How a profile is drawn: indexes into the front-end's curated hues and symbols, and the revision under which the
// native side serves the photo (never its bytes).
struct ProfileAvatarView {
  ProfileAvatarStyleView style = ProfileAvatarStyleView::Initials;
  std::uint8_t color = 0;
  std::uint8_t symbol = 0;
  std::uint32_t revision = 0;
  friend bool operator==(const ProfileAvatarView&, const ProfileAvatarView&) = default;
};
NOMVEL_JSON_TYPE(ProfileAvatarView);

struct ProfileEntryView {
  std::string id;
  std::string name;
  ProfileKindView kind = ProfileKindView::Default;
  ProfileAvatarView avatar;
  friend bool operator==(const ProfileEntryView&, const ProfileEntryView&) = default;
};
NOMVEL_JSON_TYPE(ProfileEntryView);

// Every persistent profile, in order, and the one the window browses as; `private` while the window shows its
// private scope instead.
struct ProfilesView {
  std::optional<std::string> current;
  bool is_private = false;                    // "private"
  std::optional<std::uint32_t> private_tabs;  // null while there is no private window
  std::vector<ProfileEntryView> profiles;
  friend bool operator==(const ProfilesView&, const ProfilesView&) = default;
};
NOMVEL_JSON_TYPE(ProfilesView);

enum class SitePermissionKindView : std::uint8_t {
  Camera,
  Microphone,
  Geolocation,
  Notifications,
  ClipboardRead,
  Midi,
  Sensors,
  LocalFonts,
  AutomaticDownloads,
  Popups,
  Downloads,
  AppLinks,
};
NOMVEL_JSON_TYPE(SitePermissionKindView);

enum class SitePermissionDecisionView : std::uint8_t { Allow, Block };
NOMVEL_JSON_TYPE(SitePermissionDecisionView);

// One saved decision. Built with `site_permission_view`: only an `app_links` decision names a scheme.
struct SitePermissionView {
  std::string origin;
  SitePermissionKindView kind = SitePermissionKindView::Camera;
  SitePermissionDecisionView decision = SitePermissionDecisionView::Allow;
  std::optional<std::string> scheme;
  friend bool operator==(const SitePermissionView&, const SitePermissionView&) = default;
};
NOMVEL_JSON_TYPE(SitePermissionView);

SitePermissionView site_permission_view(std::string origin, SitePermissionKindView kind,
                                        SitePermissionDecisionView decision, std::optional<std::string> scheme);

// The focused profile's saved site decisions. A private profile saves nothing: `private_site_permissions` builds its
// view, whose list is always empty.
struct SitePermissionsView {
  bool is_private = false;  // "private"
  bool complete = true;     // false when some decisions could not be read right now
  std::vector<SitePermissionKindView> kinds;
  std::vector<SitePermissionView> entries;
  friend bool operator==(const SitePermissionsView&, const SitePermissionsView&) = default;
};
NOMVEL_JSON_TYPE(SitePermissionsView);

SitePermissionsView private_site_permissions(std::vector<SitePermissionKindView> kinds);

enum class PagePermissionKindView : std::uint8_t { Camera, Microphone, Geolocation };
NOMVEL_JSON_TYPE(PagePermissionKindView);

// One exact request of the page in front.
struct PagePermissionPromptEntryView {
  std::string profile_id;
  std::string item_id;
  std::string request_id;
  std::string origin;
  std::vector<PagePermissionKindView> kinds;
  bool rememberable = false;
  bool processing = false;
  bool in_sidebar = false;
  bool blocked_by_system = false;
  friend bool operator==(const PagePermissionPromptEntryView&, const PagePermissionPromptEntryView&) = default;
};
NOMVEL_JSON_TYPE(PagePermissionPromptEntryView);

// The one process-wide page-permission surface: each projection replaces the previous one whole.
struct PagePermissionPromptView {
  std::string projection_revision;
  std::optional<PagePermissionPromptEntryView> prompt;  // null when no request waits
  friend bool operator==(const PagePermissionPromptView&, const PagePermissionPromptView&) = default;
};
NOMVEL_JSON_TYPE(PagePermissionPromptView);

namespace events {
inline constexpr std::string_view kProfilesPage = "nomvel:profiles";
inline constexpr std::string_view kPagePermissionPromptPage = "nomvel:page-permission-prompt";
inline constexpr std::string_view kPagePermissionPromptTyped = "page-permission-prompt-changed";
}  // namespace events

}  // namespace nomvel::ipc
