#pragma once
// The content blocker's stored state: the per-profile on/off preference and the site preferences in the registry
// database, both changed by compare-and-swap on a revision so that an editor working from an older copy cannot
// overwrite a newer change unseen, and the small statistics record in each profile's own database.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/store/session/blocker_settings.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

class HubProfileAccess;
class StoreClient;

inline constexpr std::size_t kBlockerStatisticsMaxBytes = 512;

inline constexpr std::string_view kBlockerRevisionCannotAdvance = "profile blocker revision cannot advance";
inline constexpr std::string_view kBlockerSettingChangedDuringSwap =
    "profile blocker setting changed during compare-and-swap";
inline constexpr std::string_view kSitePreferencesSwapChanged = "blocker site preference CAS changed unexpectedly";
inline constexpr std::string_view kBlockerStatisticsUnavailable = "blocker statistics profile unavailable";
inline constexpr std::string_view kBlockerStatisticsInvalid = "invalid blocker statistics";

namespace blocker_answer {
struct Updated {
  ProfileBlockerSetting preference;
  friend bool operator==(const Updated&, const Updated&) = default;
};
struct Conflict {
  ProfileBlockerSetting stored;
  friend bool operator==(const Conflict&, const Conflict&) = default;
};
struct Absent {
  friend bool operator==(const Absent&, const Absent&) = default;
};
struct Unknown {  // the change was made, but its commit failed
  friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Failed {
  friend bool operator==(const Failed&, const Failed&) = default;
};
}  // namespace blocker_answer

using BlockerPreferenceUpdate = std::variant<blocker_answer::Updated, blocker_answer::Conflict, blocker_answer::Absent,
                                             blocker_answer::Unknown, blocker_answer::Failed>;
using BlockerPreferenceRead = std::variant<ProfileBlockerSetting, blocker_answer::Absent, blocker_answer::Failed>;

// The storage actor's handlers; each failure is logged as "store: profile <id> blocker preference ... failed: ...".
BlockerPreferenceUpdate set_profile_blocker_enabled(HubProfileAccess& hub, core::ids::ProfileId profile,
                                                    std::int64_t expected_revision, bool enabled);
BlockerPreferenceRead reconcile_profile_blocker_preference(HubProfileAccess& hub, core::ids::ProfileId profile);

using SharedSitePreferences = std::shared_ptr<const core::blocker::SitePreferencesWire>;

namespace site_preferences_answer {
struct Loaded {
  SharedSitePreferences preferences;
};
struct Saved {
  SharedSitePreferences preferences;
};
struct Conflict {
  SharedSitePreferences stored;
};
struct UnknownProfile {};
struct Unavailable {};
struct CommitUnknown {};
struct Refused {};
}  // namespace site_preferences_answer

using SitePreferencesLoad = std::variant<site_preferences_answer::Loaded, site_preferences_answer::UnknownProfile,
                                         site_preferences_answer::Unavailable>;
using SitePreferencesSave = std::variant<site_preferences_answer::Saved, site_preferences_answer::Conflict,
                                         site_preferences_answer::UnknownProfile,
                                         site_preferences_answer::CommitUnknown, site_preferences_answer::Refused>;

// The storage actor's handlers of the site preferences and statistics; none of them logs. Each first commits a
// pending session for a profile that is not registered yet.
SitePreferencesLoad read_blocker_site_preferences(HubProfileAccess& hub, core::ids::ProfileId profile);
SitePreferencesSave save_blocker_site_preferences(HubProfileAccess& hub, core::ids::ProfileId profile,
                                                  std::int64_t expected_revision, SharedSitePreferences record);
std::optional<core::blocker::BlockerStatistics> read_blocker_statistics(HubProfileAccess& hub,
                                                                        core::ids::ProfileId profile);
bool save_blocker_statistics(HubProfileAccess& hub, core::ids::ProfileId profile,
                             const core::blocker::BlockerStatistics& statistics);

// The request operations. The two preference requests wait at most 2 seconds and answer `failed` when no answer
// came; the others answer whether the command was queued, and the callback is then called exactly once on the
// storage actor's thread.
BlockerPreferenceUpdate request_set_profile_blocker_enabled(StoreClient& client, core::ids::ProfileId profile,
                                                            std::int64_t expected_revision, bool enabled);
BlockerPreferenceRead request_reconcile_profile_blocker_preference(StoreClient& client, core::ids::ProfileId profile);
// The two preference requests for a caller that does not wait: whether the command was queued; once queued, the
// callback is called exactly once, on the storage actor's thread.
bool send_set_profile_blocker_enabled(StoreClient& client, core::ids::ProfileId profile, std::int64_t expected_revision,
                                      bool enabled, std::move_only_function<void(BlockerPreferenceUpdate)> callback);
bool send_reconcile_profile_blocker_preference(StoreClient& client, core::ids::ProfileId profile,
                                               std::move_only_function<void(BlockerPreferenceRead)> callback);
bool request_read_blocker_site_preferences(StoreClient& client, core::ids::ProfileId profile,
                                           std::move_only_function<void(SitePreferencesLoad)> callback);
bool request_save_blocker_site_preferences(StoreClient& client, core::ids::ProfileId profile,
                                           std::int64_t expected_revision, SharedSitePreferences record,
                                           std::move_only_function<void(SitePreferencesSave)> callback);
bool request_read_blocker_statistics(
    StoreClient& client, core::ids::ProfileId profile,
    std::move_only_function<void(std::optional<core::blocker::BlockerStatistics>)> callback);
bool request_save_blocker_statistics(StoreClient& client, core::ids::ProfileId profile,
                                     core::blocker::BlockerStatistics statistics,
                                     std::move_only_function<void(bool)> callback);

}  // namespace nomvel::store
