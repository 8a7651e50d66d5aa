#pragma once
// Each registered profile's content-blocker setting (on or off, with a revision) and its site-preferences document,
// read from the registry with their consistency rules, and the check that binds them to the authoritative session
// at opening: settings that no longer match the registry set the session aside for recovery instead of refusing
// to start.

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

inline constexpr std::int64_t kBlockerSitePayloadLimit = 2'097'152;

inline constexpr std::string_view kBlockerSettingsOverLimit = "profile blocker settings exceed persistence limit";
inline constexpr std::string_view kBlockerIdOverLimit = "profile blocker id exceeds limit";
inline constexpr std::string_view kBlockerIdInvalid = "profile blocker settings contain an invalid id";
inline constexpr std::string_view kBlockerIdRepeated = "profile blocker settings contain duplicate ids";
inline constexpr std::string_view kBlockerRevisionInvalid = "profile blocker settings contain an invalid revision";
inline constexpr std::string_view kBlockerEnabledInvalid = "profile blocker settings contain an invalid enabled state";
inline constexpr std::string_view kBlockerSettingsChanged = "profile blocker settings changed while loading";
inline constexpr std::string_view kBlockerSettingsMismatch =
    "profile blocker settings do not exactly match the profile registry";
inline constexpr std::string_view kSitePreferencesOverBudget = "blocker site preferences exceed byte budget";
inline constexpr std::string_view kSitePreferencesInvalid = "blocker site preferences are invalid";
inline constexpr std::string_view kSiteRevisionInvalid = "blocker site revision is invalid";
inline constexpr std::string_view kSiteRevisionUnbound = "blocker site revision does not bind its payload";

struct ProfileBlockerSetting {
  core::ids::ProfileId profile;
  std::int64_t revision = 1;
  bool enabled = true;
  friend bool operator==(const ProfileBlockerSetting&, const ProfileBlockerSetting&) = default;
};

// One row per registered profile and none other, ordered by the profile id text.
StoreResult<std::vector<ProfileBlockerSetting>> load_profile_blocker_settings(Connection& registry,
                                                                              const ProfileRegistry& profiles);

// The profile's document, whose own revision must equal its row's; `NoRow` when the profile has none.
StoreResult<core::blocker::SitePreferencesWire> load_blocker_site_preferences(Connection& registry,
                                                                              core::ids::ProfileId profile);

struct SessionBlockerSettings {
  core::BoundedSessionState session;
  std::vector<ProfileBlockerSetting> settings;
};

// The authoritative session with the blocker settings; none when there is no session and no setting (a first
// start).
StoreResult<std::optional<SessionBlockerSettings>> check_blocker_settings_session(StoreHubState& hub);

}  // namespace nomvel::store
