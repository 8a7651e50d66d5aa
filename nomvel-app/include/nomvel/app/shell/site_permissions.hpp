#pragma once
// A profile's saved decisions per site. Pop-ups, downloads and app links are kept by the shell in per-profile tables
// backed by storage (pop-ups and downloads mirrored to the engine); the other nine kinds are kept by the engine and
// only relayed. A private profile saves nothing: its download and app-link decisions live in memory only, and it has
// no pop-up table. A table absent from its map is loaded from storage on next use.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/app/shell/operation_answer.hpp"
#include "nomvel/app/shell/page_requests.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/permissions.hpp"
#include "nomvel/ipc/profiles.hpp"

namespace nomvel::app {

struct ShellState;
class ShellMessage;

inline constexpr std::size_t kMaxDownloadSites = 512;
inline constexpr std::size_t kMaxAppLinkSites = 512;

// The twelve kinds in their wire order.
namespace site_permission_kind {
inline constexpr std::uint8_t kCamera = 0;
inline constexpr std::uint8_t kMicrophone = 1;
inline constexpr std::uint8_t kGeolocation = 2;
inline constexpr std::uint8_t kNotifications = 3;
inline constexpr std::uint8_t kAutomaticDownloads = 8;
inline constexpr std::uint8_t kPopups = 9;
inline constexpr std::uint8_t kDownloads = 10;
inline constexpr std::uint8_t kAppLinks = 11;
inline constexpr std::uint8_t kCount = 12;
}  // namespace site_permission_kind

// Decisions as the command gives them.
inline constexpr std::uint8_t kSiteDecisionAllow = 0;
inline constexpr std::uint8_t kSiteDecisionBlock = 1;
inline constexpr std::uint8_t kSiteDecisionClear = 2;

// A download table's bytes.
inline constexpr std::uint8_t kDownloadBlocked = 0;
inline constexpr std::uint8_t kDownloadAllowed = 1;

struct SiteDecisionTables {
  std::map<core::ids::ProfileId, std::set<std::string>> popup_sites;
  std::map<core::ids::ProfileId, std::map<std::string, std::uint8_t>> download_sites;
  std::map<core::ids::ProfileId, std::set<std::pair<std::string, std::string>>> app_link_sites;  // (origin, scheme)
};

// Load a profile's table when it is absent and the profile is known; a loaded pop-up or download table is sent to
// the engine at once.
void ensure_popup_sites(ShellState& state, core::ids::ProfileId profile);
void ensure_download_sites(ShellState& state, core::ids::ProfileId profile);
void ensure_app_link_sites(ShellState& state, core::ids::ProfileId profile);

bool set_popup_site(ShellState& state, core::ids::ProfileId profile, std::string_view origin, bool allowed);
// `value` 0 block, 1 allow, 2 clear.
bool set_download_site(ShellState& state, core::ids::ProfileId profile, std::string_view origin, std::uint8_t value);

enum class AppLinkChange : std::uint8_t { Failed, Unchanged, Changed };
AppLinkChange set_app_link_site(ShellState& state, core::ids::ProfileId profile, std::string_view origin,
                                std::string_view scheme, bool allowed);

// The owning profile and the origin of the item's address; none for an unknown or private profile, an item without
// an address or an address without an origin.
struct SiteDecisionScope {
  core::ids::ProfileId profile;
  std::string origin;
};
std::optional<SiteDecisionScope> site_decision_scope_of_item(const ShellState& state, core::ids::ItemId item);

// The page-permission kind a site kind's saved answers are kept under: camera, microphone and location only.
std::optional<core::PagePermissionKind> page_permission_kind_of_site_kind(std::uint8_t kind);
// Drops the answers remembered for the rest of a page's life for that profile, origin and kind.
void forget_session_decisions(ShellState& state, core::ids::ProfileId profile, std::string_view origin,
                              core::PagePermissionKind kind);

// Posts the completion (message 137) of the operation `token`.
void post_store_backed_completion(ShellState& state, const std::string& token, bool success);

// `site_permission_set`: the focused window's profile decides for `origin`. None when the answer follows as
// message 137 (the engine-kept kinds); a camera, microphone or location decision the engine took goes on to the
// answers the profile's prompts remembered first (message 136).
std::optional<OperationAnswer> set_site_permission(ShellState& state, const std::string& token,
                                                   std::string_view origin, std::uint8_t kind, std::uint8_t decision,
                                                   std::optional<std::string_view> scheme);

inline constexpr std::uint8_t kPagePermissionDecisionKind = 136;  // owns a PagePermissionDecisionRecord at 8
inline constexpr std::size_t kPagePermissionDecisionAt = 8;
struct PagePermissionDecisionRecord {
  std::string token;
  core::ids::ProfileId profile;
  std::string origin;
  core::PagePermissionKind kind = core::PagePermissionKind::Geolocation;
  std::uint8_t decision = kSiteDecisionClear;
  std::optional<core::PagePermissionCatalog> catalog;
};

// Message 136: a decision on the profile's page-permission catalog as read from storage (none when it could not be
// read); 2 removes it. None when the write was started: its end answers the operation as message 137.
std::optional<OperationAnswer> apply_page_permission_decision(ShellState& state, const std::string& token,
                                                               core::ids::ProfileId profile, std::string_view origin,
                                                               core::PagePermissionKind kind, std::uint8_t decision,
                                                               const std::optional<core::PagePermissionCatalog>& catalog);

// `site_permissions`: the focused profile's decisions for `origin` (every saved decision without one), answered
// once: none without a focused window; for an unknown or private profile the kinds with an empty, complete list;
// otherwise the shell's own decisions handed to the engine to add its own (the empty origin asks it for all of
// them; when the engine does not take them, the shell's alone, marked incomplete), then the camera, microphone and
// location answers the profile's prompts remembered where the engine named none (incomplete when unread).
using SitePermissionsReply = std::move_only_function<void(std::optional<ipc::SitePermissionsView>)>;
void site_permissions_view(ShellState& state, std::optional<std::string_view> origin, SitePermissionsReply reply);
// Message 134: the view for its optional origin, written as JSON text on the reply (none when there is no view). A
// message without its reply is dropped.
void answer_site_permissions_request(ShellState& state, ShellMessage& message);

// Message 135 inside an operation: its `SitePermissionChange` at byte 8.
std::optional<OperationAnswer> take_site_permission_message(ShellState& state, const ShellMessage& command,
                                                            const std::string& token);

// The page requests' remembered decisions, kept in the shell's tables.
class ShellSiteDecisions final : public PageDecisionStore {
 public:
  explicit ShellSiteDecisions(ShellState& state) : state_(state) {}
  bool remember_popup_site(core::ids::ProfileId profile, std::string_view site) override;
  bool remember_external_app(core::ids::ProfileId profile, std::string_view origin, std::string_view scheme) override;
  bool external_app_remembered(core::ids::ProfileId profile, std::string_view origin,
                               std::string_view scheme) override;
  std::optional<bool> download_decision(core::ids::ProfileId profile, std::string_view site) override;
  bool set_site_download_decision(core::ids::ProfileId profile, std::string_view site, bool allow) override;

 private:
  ShellState& state_;
};

}  // namespace nomvel::app
