#pragma once
// What the user decided for a site, in four small tables of a profile's own database: its zoom level
// (`site_zoom`), whether it may open pop-ups (`popup_sites`), which external-application schemes it may open
// (`app_link_sites`) and whether its downloads are allowed (`download_sites`).
//
// Each table holds at most 512 rows, kept by the commands: `site_zoom` is pruned to its most recent rows after every
// write, and the other three refuse a new key once full (a stored key can always be rewritten or removed). Origins
// are stored as given; the lists report only rows whose origin is a canonical site origin (and, for app links,
// whose scheme is a valid custom scheme), and the others still count toward the 512.
//
// Each command has its request operation (any thread: sends and waits at most 2 seconds) and its handler (the
// storage actor's thread). A profile that is not admitted gives the failure answer silently; a store failure is
// logged, except by `list_zoom_levels`, and gives the failure answer.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"

namespace nomvel::store {

class StoreClient;
class StoreHub;

inline constexpr std::int64_t kSitePreferenceCapacity = 512;
inline constexpr std::size_t kZoomSiteMaxBytes = 253;
inline constexpr std::uint16_t kZoomPercentMin = 30;
inline constexpr std::uint16_t kZoomPercentMax = 300;

struct ZoomLevelEntry {
  std::string site;
  std::uint16_t percent = 0;
  std::int64_t set_at = 0;  // Unix seconds, as the caller gave it
  friend bool operator==(const ZoomLevelEntry&, const ZoomLevelEntry&) = default;
};

struct AppLinkSite {
  std::string origin;
  std::string scheme;
  friend bool operator==(const AppLinkSite&, const AppLinkSite&) = default;
};

struct DownloadSite {
  std::string origin;
  bool allowed = false;
  friend bool operator==(const DownloadSite&, const DownloadSite&) = default;
};

// A site of 1 to 253 bytes and, when present, a percent of 30 to 300; checked by the request and by the store.
bool zoom_level_arguments_are_valid(std::string_view site, std::optional<std::uint16_t> percent);

// ---- Handlers (the storage actor's thread) ----

// Newest first (`set_at`, then the later row); empty on any failure.
std::vector<ZoomLevelEntry> run_list_zoom_levels(StoreHub& hub, core::ids::ProfileId profile);
// Stores the site's percent and prunes the table, or removes the site without a percent; true when done, also for a
// removal that found no row.
bool run_save_zoom_level(StoreHub& hub, core::ids::ProfileId profile, std::string_view site,
                         std::optional<std::uint16_t> percent, std::int64_t set_at);
// Ascending origin; none on any failure.
std::optional<std::vector<std::string>> run_popup_sites(StoreHub& hub, core::ids::ProfileId profile);
// Ascending origin, then scheme.
std::optional<std::vector<AppLinkSite>> run_app_link_sites(StoreHub& hub, core::ids::ProfileId profile);
// Ascending origin.
std::optional<std::vector<DownloadSite>> run_download_sites(StoreHub& hub, core::ids::ProfileId profile);
// Allowed adds (or keeps) the row, not allowed forgets it; false for a new origin once the table is full.
bool run_set_popup_site(StoreHub& hub, core::ids::ProfileId profile, std::string_view origin, bool allowed);
// As `run_set_popup_site` for an (origin, scheme) pair; a scheme that is not a valid custom scheme is refused,
// whether adding or forgetting.
bool run_set_app_link_site(StoreHub& hub, core::ids::ProfileId profile, std::string_view origin,
                           std::string_view scheme, bool allowed);
// A decision stores allowed or refused; none forgets the origin (no decision).
bool run_set_download_site(StoreHub& hub, core::ids::ProfileId profile, std::string_view origin,
                           std::optional<bool> allowed);

// ---- Request operations (any thread) ----

std::vector<ZoomLevelEntry> list_zoom_levels(StoreClient& client, core::ids::ProfileId profile);
// Invalid arguments answer false without sending.
bool save_zoom_level(StoreClient& client, core::ids::ProfileId profile, std::string site,
                     std::optional<std::uint16_t> percent, std::int64_t set_at);
std::optional<std::vector<std::string>> popup_sites(StoreClient& client, core::ids::ProfileId profile);
std::optional<std::vector<AppLinkSite>> app_link_sites(StoreClient& client, core::ids::ProfileId profile);
std::optional<std::vector<DownloadSite>> download_sites(StoreClient& client, core::ids::ProfileId profile);
bool set_popup_site(StoreClient& client, core::ids::ProfileId profile, std::string origin, bool allowed);
bool set_app_link_site(StoreClient& client, core::ids::ProfileId profile, std::string origin, std::string scheme,
                       bool allowed);
bool set_download_site(StoreClient& client, core::ids::ProfileId profile, std::string origin,
                       std::optional<bool> allowed);

}  // namespace nomvel::store
