#pragma once
// The approved page styles of each profile as the application settings keep them: one text lists the profile's sites
// that have styles, one text per site lists that site's styles. Both are read back by the rules of stored text, and
// each style sheet is checked again before it is listed, since the settings are a file anyone with the profile's
// folder can change. Nothing stored can make the listing fail: a text that is absent or refused only takes away what
// it would have held.

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/page_style_commands.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/page_assist/css.hpp"

namespace nomvel::app {
class AppStorePort;
}
namespace nomvel::engine {
class PageEngine;
}
namespace nomvel::platform {
class Clock;
}

namespace nomvel::desktop {

class PageAssistDesktop;

// A listing reads at most this many sites, all within one deadline.
inline constexpr std::size_t kListedPageStyleSites = 512;
inline constexpr std::chrono::seconds kPageStyleListingDeadline{2};
// A save with a text longer than this (the site list, or one site's array) is refused whole: nothing is written. It
// keeps every text under the settings store's own value bound.
inline constexpr std::size_t kStoredPageStyleTextBytes = 61'440;
// The stored-style check's bounds: the stored text, and the sheet it hands back.
inline constexpr std::size_t kStoredStylesheetBytes = 24'576;
inline constexpr std::size_t kCheckedStylesheetBytes = 20'480;

// One stored style of a site, as the settings hold it.
struct PageStyleRow {
  std::string id;
  std::string summary;
  std::string css;
  bool enabled = false;
  friend bool operator==(const PageStyleRow&, const PageStyleRow&) = default;
};
NOMVEL_JSON_TYPE(PageStyleRow);
// The two stored texts as values of their own: a list of sites, a list of rows.
struct PageStyleSiteList {
  std::vector<std::string> sites;
};
NOMVEL_JSON_TYPE(PageStyleSiteList);
struct PageStyleRowList {
  std::vector<PageStyleRow> rows;
};
NOMVEL_JSON_TYPE(PageStyleRowList);

// "page_assist.sites.<profile>" and "page_assist.style.<profile>.<site>".
std::string page_style_sites_key(std::string_view profile);
std::string page_style_rows_key(std::string_view profile, std::string_view site);

// The site list, or the refusal of the whole text.
std::expected<std::vector<std::string>, std::string> parse_page_style_sites(std::string_view text);
// A site's rows in stored order, or the refusal of the whole text.
std::expected<std::vector<PageStyleRow>, std::string> parse_page_style_rows(std::string_view text);

// The check a stored sheet passes before it is listed: the sheet to use in its place, or its refusal.
using StoredStylesheetCheck = page_assist::SiteStylesheetValidator;
// Refuses a text over 24,576 bytes, one holding a backslash, and one holding a control character other than tab,
// line feed and carriage return (code points 0 to 31 and 127 to 159); keeps the rest as it stands. The page
// assistant's own rule-by-rule filter of a sheet takes the place of the last step once it is built.
std::optional<std::string> check_stored_site_stylesheet(std::string_view css);
// That check in the form of the stylesheet check: `Malformed` for what it refuses, the sheet unchanged otherwise.
std::expected<page_assist::ValidatedStylesheet, page_assist::StylesheetRefusal> validate_stored_site_stylesheet(
    std::string_view css);

// The listing and the saving over the settings store: `read` answers nothing for an absent, unreachable or stalled
// setting (the store's own 2-second bound), `write` whether it was stored.
struct PageStyleSettings {
  std::function<std::optional<std::string>(std::string_view key)> read;
  std::function<bool(std::string_view key, std::string_view value)> write;
};

// The profile's styles site by site: the site list's first 512 sites in list order, each site's rows in stored order,
// rows whose sheet the check refuses left out. Sites not reached before the deadline are left out too.
std::vector<StoredPageStyle> list_page_styles(const PageStyleSettings& settings, const StoredStylesheetCheck& check,
                                              platform::Clock& clock, std::string_view profile);
// Writes each site's rows, "[]" for each site the stored list held that is no longer listed, then the site list
// (sorted, without repeats). False, with nothing written, when the new site list's text or one site's array is over
// 61,440 bytes or the stored site list does not read (its sites would be forgotten, not emptied); else whether every
// write succeeded (the writes before a failed one stay).
bool save_page_styles(const PageStyleSettings& settings, std::string_view profile,
                      const std::vector<StoredPageStyle>& styles);

// The style store of the running program over its settings store.
class SettingsPageStyleStore final : public PageStyleStore {
 public:
  SettingsPageStyleStore(PageStyleSettings settings, StoredStylesheetCheck check, platform::Clock& clock)
      : settings_(std::move(settings)), check_(std::move(check)), clock_(clock) {}
  std::vector<StoredPageStyle> load(std::string_view profile) override;
  bool save(std::string_view profile, const std::vector<StoredPageStyle>& styles) override;

 private:
  PageStyleSettings settings_;
  StoredStylesheetCheck check_;
  platform::Clock& clock_;
};

// The style ids' clock: milliseconds of `clock` since this call.
page_assist::PageStyleClock style_id_clock(platform::Clock& clock);

// The settings of an application store port.
PageStyleSettings page_style_settings(std::shared_ptr<app::AppStorePort> port);

// The pages as the page assistant's tab mirror knows them: a tab's profile and the registrable domain of its page,
// and the engine's per-profile site sheets, which every page of the site then wears.
std::shared_ptr<PageStylePages> assistant_style_pages(std::weak_ptr<PageAssistDesktop> assistant,
                                                      std::shared_ptr<engine::PageEngine> engine);

}  // namespace nomvel::desktop
