#pragma once
// Per-site blocker settings of a profile: the sites where blocking is paused and the user's personal hides, their
// edits and validation, the personal site policy compiled from them, the seven-day statistics of blocked requests,
// the identity of an element picker selection, and the process-wide user-activity clock.
//
// All of it is pure except the activity clock. Byte counts are UTF-8 bytes; a control character is U+0000 to U+001F
// or U+007F to U+009F.

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/core/blocker/cosmetic.hpp"
#include "nomvel/json/error.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::blocker {

inline constexpr std::int32_t kSitePreferencesVersion = 1;
inline constexpr std::size_t kMaxPausedSites = 256;
inline constexpr std::size_t kMaxPersonalHides = 256;
inline constexpr std::size_t kMaxSitePreferencesBytes = 524'288;
inline constexpr std::size_t kMaxHideSelectorBytes = 4'096;
inline constexpr std::size_t kMaxHideLabelBytes = 256;
inline constexpr std::size_t kMaxHttpUrlTextBytes = 32'768;
inline constexpr std::size_t kMaxSiteHostBytes = 253;
inline constexpr std::size_t kMaxPolicySites = 512;
inline constexpr std::size_t kMaxPolicyBytes = 1'048'576;

// One element the user hid on a site.
struct PersonalHide {
  std::uint64_t id = 0;
  std::string label;
  std::string selector;
  std::string site;  // the host text `parse_http_url_text` gives
  bool enabled = true;

  friend bool operator==(const PersonalHide&, const PersonalHide&) = default;
};
NOMVEL_JSON_TYPE(PersonalHide);

struct SitePreferencesWire {
  std::int32_t version = kSitePreferencesVersion;
  std::int64_t revision = 1;
  std::uint64_t next_hide_id = 1;
  std::vector<std::string> paused;  // ascending byte order, no repeats
  std::vector<PersonalHide> hides;  // in insertion order

  friend bool operator==(const SitePreferencesWire&, const SitePreferencesWire&) = default;
};
NOMVEL_JSON_TYPE(SitePreferencesWire);

// A site text: a host exactly as an https URL writes it back (lower case, no port, no path, no trailing dot, a name
// in its ASCII form, 1 to 253 bytes).
bool is_canonical_blocker_site(std::string_view site);
// The stored preferences as read: every site canonical ("site preference rejected: InvalidSite" where one is not),
// and "paused" taken as an ordered set, so each site appears once and in order.
std::expected<SitePreferencesWire, json::ReadError> read_site_preferences_json(std::string_view text);
// The same, then held to `validate_site_preferences`: a refusal reads "site preference rejected: " and its kind.
std::expected<SitePreferencesWire, json::ReadError> read_bounded_site_preferences(std::string_view text);

enum class SitePreferencesError : std::uint8_t { InvalidSite, InvalidRule, UnknownRule, ResourceLimit, RevisionExhausted };
// "InvalidSite", "InvalidRule", ...
std::string_view site_preferences_error_name(SitePreferencesError error);

struct SiteBlockerEdit {
  struct Pause {
    std::string site;
    bool paused = true;
  };
  // The hide's id is assigned by the edit.
  struct SaveSelection {
    PersonalHide hide;
  };
  struct SetHideEnabled {
    std::uint64_t id = 0;
    bool enabled = true;
  };
  struct RemoveHide {
    std::uint64_t id = 0;
  };
  std::variant<Pause, SaveSelection, SetHideEnabled, RemoveHide> change;
};

// The value after the edit. An edit that changes nothing returns the value with its revision; any change raises
// the revision by one and is validated.
std::expected<SitePreferencesWire, SitePreferencesError> apply_site_blocker_edit(const SitePreferencesWire& current,
                                                                                 const SiteBlockerEdit& edit);

// The value with `paused` in ascending order without repeats, or `InvalidRule` / `ResourceLimit`. A hide's selector
// must also be safe in a style sheet (`is_safe_hide_selector`).
std::expected<SitePreferencesWire, SitePreferencesError> validate_site_preferences(SitePreferencesWire value);

// The lower-case host of an http(s) URL text of at most 32,768 bytes, without trailing dots, 1 to 253 bytes.
std::optional<std::string> parse_http_url_text(std::string_view text);

// ---------------------------------------------------------------------------------------------------------------
// Personal site policy: one style sheet per site.

struct PersonalSiteEntry {
  std::string style_sheet;
  Digest digest{};
  bool paused = false;

  friend bool operator==(const PersonalSiteEntry&, const PersonalSiteEntry&) = default;
};

struct PersonalSitePolicy {
  std::int64_t revision = 0;
  std::map<std::string, PersonalSiteEntry> sites;
  std::size_t total_bytes = 0;  // site and style sheet bytes together
};

// One site's share of the preferences: whether it is paused and its enabled selectors.
struct PersonalSiteGroup {
  bool paused = false;
  std::set<std::string> selectors;
};
using PersonalSiteGroups = std::map<std::string, PersonalSiteGroup>;

// None for a revision below 1, more than 512 sites, more than 1,048,576 bytes, or a selector that is not safe in a
// style sheet. A site gets an entry when it is paused or has a selector.
std::optional<PersonalSitePolicy> build_personal_site_policy(std::int64_t revision, const PersonalSiteGroups& groups);
// Same sites with, site by site, the same paused flag and the same digest.
bool personal_site_policies_equal(const PersonalSitePolicy& a, const PersonalSitePolicy& b);
// The blocker's site text: the lower-case host that `parse_http_url_text` gives for the text written as a bare
// https host; none when the text is anything more or less than a host.
std::optional<std::string> normalize_blocker_site(std::string_view site);
// Groups the preferences per site (each hide's site normalised) and builds the policy; none when a hide's site does
// not normalise or the policy would cross a limit.
std::optional<PersonalSitePolicy> group_personal_site_policy(const SitePreferencesWire& preferences);

// ---------------------------------------------------------------------------------------------------------------
// Statistics of blocked requests over the seven days ending with `day` (index 6).

struct BlockerStatistics {
  std::int32_t day = 0;
  std::array<std::uint64_t, 7> days{};

  friend bool operator==(const BlockerStatistics&, const BlockerStatistics&) = default;
};
NOMVEL_JSON_TYPE(BlockerStatistics);

void shift_day_window(BlockerStatistics& statistics, std::int32_t new_day);
std::string write_blocker_statistics(const BlockerStatistics& statistics);
// None when the text is no statistics row of exactly seven counters.
std::optional<BlockerStatistics> read_blocker_statistics(std::string_view json);

// ---------------------------------------------------------------------------------------------------------------
// Element picker.

struct PickerSelection {
  std::string selector;
  std::string label;
  std::uint32_t count = 0;  // elements of the page the selector matches
  bool positional = false;  // a path of element positions, which page changes may break
};

Digest hash_element_identity(const PickerSelection& selection);

// ---------------------------------------------------------------------------------------------------------------
// User-activity clock. Milliseconds are counted on std::chrono::steady_clock from a base instant taken once per
// process; on Linux that clock stops while the machine is suspended, so a suspended machine does not grow idle.

struct ActivityCell {
  std::atomic<std::uint64_t> busy{0};  // non-zero: busy, never idle
  // 0: no activity yet; otherwise one plus the milliseconds from the base instant to the last activity.
  std::atomic<std::uint64_t> last_activity{0};
};

std::chrono::steady_clock::time_point activity_base_instant();
// Records activity now and returns the stamp stored before. The stamp never decreases.
std::uint64_t next_monotonic_millis(ActivityCell& cell);
// None while busy; the longest duration when nothing was recorded; otherwise the time since the last activity
// (zero for an earlier instant).
std::optional<std::chrono::milliseconds> idle_time(const ActivityCell& cell, std::chrono::steady_clock::time_point now);
// The process-wide cell.
std::shared_ptr<ActivityCell> shared_activity_clock();
// A cell of its own (both words 0), after making sure the base instant is taken.
std::shared_ptr<ActivityCell> new_activity_cell();

}  // namespace nomvel::core::blocker
