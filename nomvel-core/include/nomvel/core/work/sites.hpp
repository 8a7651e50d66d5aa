#pragma once
// The person's standing answer, per site, to whether Work may act in their own browsing session there, and the
// origins whose pages may be shown to a model as images. A site without a stored answer is treated as Ask. Both
// lists are kept as settings values; the functions below read, change and write those values.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/check.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work {

enum class WorkSiteAccessV1 : std::uint8_t {
  Always,  // work in the person's session without asking
  Ask,     // ask once per run, also on a site treated as sensitive
  Never,   // never use the person's session here; pages open privately
};

struct WorkSiteEntryV1 {
  // A plain lower-case host.
  std::string site;
  WorkSiteAccessV1 access = WorkSiteAccessV1::Always;
  friend bool operator==(const WorkSiteEntryV1&, const WorkSiteEntryV1&) = default;
};

// Remembering an origin for screenshots never gives authority to use the person's session there.
struct WorkScreenshotSiteV1 {
  std::string origin;
  friend bool operator==(const WorkScreenshotSiteV1&, const WorkScreenshotSiteV1&) = default;
};

NOMVEL_JSON_TYPE(WorkSiteAccessV1);
NOMVEL_JSON_TYPE(WorkSiteEntryV1);
NOMVEL_JSON_TYPE(WorkScreenshotSiteV1);

inline constexpr std::string_view kWorkSiteAccessSetting = "work.site_access";
inline constexpr std::string_view kWorkScreenshotAccessSetting = "work.screenshot_access";
// Entries of either list.
inline constexpr std::size_t kMaxWorkSiteEntries = 512;
// A stored screenshot list longer than this is not read at all (it counts as no list).
inline constexpr std::size_t kMaxWorkScreenshotAccessBytes = 262'144;

// The stored "work.site_access" value: at most 512 entries, each site a plain lower-case host; anything else is
// Invalid. A stored list is never repaired.
std::expected<std::vector<WorkSiteEntryV1>, WorkRefusal> read_work_site_access(std::string_view value);
// The stored "work.screenshot_access" value: at most 512 entries, each origin a valid source origin text, strictly
// ascending (so without repeats); anything else is Invalid.
std::expected<std::vector<WorkScreenshotSiteV1>, WorkRefusal> read_work_screenshot_access(std::string_view value);

// One change: the site's entry is replaced by one with the given access, or removed when there is none. Invalid for
// a site that is not a plain lower-case host, Capacity when a 513th site would be added; the list is then unchanged.
// The list stays sorted by site.
WorkCheck change_work_site_access(std::vector<WorkSiteEntryV1>& list, std::string_view site,
                                  std::optional<WorkSiteAccessV1> access);
// Adds the origin (allowed) or removes it, keeping the list sorted: Invalid for an origin refused by its check,
// Capacity for a 513th origin.
WorkCheck change_work_screenshot_access(std::vector<WorkScreenshotSiteV1>& list, std::string_view origin,
                                        bool allowed);

// The compact JSON arrays stored as the two settings values.
std::string write_work_site_access(const std::vector<WorkSiteEntryV1>& list);
std::string write_work_screenshot_access(const std::vector<WorkScreenshotSiteV1>& list);

}  // namespace nomvel::core::work
