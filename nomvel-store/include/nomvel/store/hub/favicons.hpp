#pragma once
// Site icons and visit titles in a profile's own database: an icon per origin (`favicons`, column `origin`) and per
// page (`page_favicons`, column `page`), always in the one stored pixel form (32 × 32 RGBA, 4,096 bytes, media type
// "application/x-nomvel-rgba32"), and the title of a visit recorded a moment earlier.
//
// Each command has its request operation, which any thread calls (it checks the arguments, sends the command and,
// for a command that answers, waits at most 2 seconds), and its handler, which the storage actor runs. Readers run
// for a registered, healthy profile and answer none for every failure without a log line; writers answer nothing
// and log their failures. None of them commits a pending session.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::platform {
class Clock;  // nomvel/platform/clock.hpp
}  // namespace nomvel::platform

namespace nomvel::store {

class StoreClient;
class StoreHub;

// `page_favicons` keeps this many rows after each page save (`favicons` keeps kFaviconOriginCap, hub/history.hpp).
inline constexpr std::int64_t kPageFaviconCap = 512;
inline constexpr std::size_t kFaviconReadMaxKeys = 512;
inline constexpr std::size_t kVisitTitleMaxBytes = 2'048;
// Only a visit recorded this many seconds ago or later has its title amended.
inline constexpr std::int64_t kVisitTitleWindowSeconds = 60;

// The table and key column of a favicon key.
struct FaviconTable {
  std::string_view table;
  std::string_view column;
  friend bool operator==(const FaviconTable&, const FaviconTable&) = default;
};

// ("favicons", "origin") for an origin key, ("page_favicons", "page") for a page key (the origin test first), none
// for any other text.
std::optional<FaviconTable> favicon_table_for_key(std::string_view key);
// The stored media type for a key of either kind and an icon of exactly 4,096 bytes; none otherwise.
std::optional<std::string_view> favicon_rgba_media_type(std::string_view key, std::size_t icon_bytes);

struct Favicon {
  std::string media_type;
  Bytes icon;
  friend bool operator==(const Favicon&, const Favicon&) = default;
};

struct FaviconWithAge {
  Bytes icon;
  std::int64_t age_seconds = 0;  // now minus `fetched_at`, saturated; negative for a time in the future
  friend bool operator==(const FaviconWithAge&, const FaviconWithAge&) = default;
};

struct KeyedFavicon {
  std::string key;
  Bytes icon;
  friend bool operator==(const KeyedFavicon&, const KeyedFavicon&) = default;
};

// Whole seconds from `fetched_at` to `now`, saturated at the limits of a signed 64-bit value.
std::int64_t favicon_age_seconds(std::int64_t now, std::int64_t fetched_at);

// ---- Handlers (the storage actor's thread) ----

// The icon of a key when the profile is admitted, the key is of either kind and the stored icon is exactly 4,096
// bytes (a longer one is never loaded); none for anything else.
std::optional<Favicon> read_favicon_by_size(StoreHub& hub, core::ids::ProfileId profile, std::string_view key);

std::optional<std::int64_t> run_favicon_age(StoreHub& hub, core::ids::ProfileId profile, std::string_view key,
                                            platform::Clock& clock);
std::optional<FaviconWithAge> run_read_favicon_with_age(StoreHub& hub, core::ids::ProfileId profile,
                                                        std::string_view key, platform::Clock& clock);
// Stores the icon stamped with the clock's Unix second and prunes the key's table to its cap, in one transaction.
// The media type the command carries is not stored: the stored one is always the pixel form's.
void run_save_favicon(StoreHub& hub, core::ids::ProfileId profile, std::string_view key,
                      std::span<const std::uint8_t> icon, std::string_view carried_media_type, platform::Clock& clock);
// Removes a page key's icon; an origin key is left alone.
void run_forget_page_favicon(StoreHub& hub, core::ids::ProfileId profile, std::string_view key);
// `read_favicon_by_size` of each key in order, keeping the keys that have an icon.
std::vector<KeyedFavicon> run_read_favicons(StoreHub& hub, core::ids::ProfileId profile,
                                            std::span<const std::string> keys);
// Gives the newest visit of a public web URL recorded within the last 60 seconds the title `page_title_or_untitled`
// makes of `title`; nothing changes without such a visit.
void run_amend_visit_title(StoreHub& hub, core::ids::ProfileId profile, std::string_view url, std::string_view title,
                           platform::Clock& clock);

// ---- Request operations (any thread) ----

// A key of neither kind answers none without sending.
std::optional<std::int64_t> favicon_age(StoreClient& client, core::ids::ProfileId profile, std::string key);
std::optional<FaviconWithAge> read_favicon_with_age(StoreClient& client, core::ids::ProfileId profile,
                                                    std::string key);
std::optional<Favicon> read_favicon(StoreClient& client, core::ids::ProfileId profile, std::string key);
// More than 512 keys, a key of neither kind or a key given twice answers an empty list without sending.
std::vector<KeyedFavicon> read_favicons(StoreClient& client, core::ids::ProfileId profile,
                                        std::vector<std::string> keys);
// Whether the command was queued. A key of neither kind or an icon of other than 4,096 bytes is not sent; the
// command carries the pixel form's media type whatever the caller gives.
bool save_favicon(StoreClient& client, core::ids::ProfileId profile, std::string key, Bytes icon,
                  std::string_view media_type);
// A key of neither kind is dropped.
void forget_page_favicon(StoreClient& client, core::ids::ProfileId profile, std::string key);
// Whether the command was queued; a URL that is not public web or a title over 2,048 bytes is not sent.
bool amend_visit_title(StoreClient& client, core::ids::ProfileId profile, std::string url, std::string title);

}  // namespace nomvel::store
