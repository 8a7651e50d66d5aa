/*
 * Describes the page-style messages to the JSON layer and supplies two helpers around them. One
 * helper decides whether a site has room for one more style sheet, the other assembles the listing
 * of all sites. The declarations tie struct members to key names and hold no per-message state.
 * The admission check reports a refusal through the same state enum that is described here for
 * JSON, so a refusal already has a wire name.
 */
#include "nomvel/ipc/page_styles.hpp"

#include <algorithm>
#include <utility>

#include "module_paths.hpp"
#include "nomvel/json/declare.hpp"

namespace nomvel::ipc::page_assist {

// An empty css leaves its key out of the output, so a reader has to treat a missing css as an
// empty sheet and not as a broken record.
NOMVEL_JSON_TYPE(PageStyleV1) {
  using S = PageStyleV1;
  // A function-local static is initialized on the first call, and C++ makes concurrent first
  // callers wait for it. The chain of fields therefore runs once, and later calls return the same
  // description.
  static const auto& decl = json::record<S>(modules::kPageAssist, "PageStyleV1", " One stored style for a site.")
                                .field("id", &S::id, json::required)
                                .field("summary", &S::summary, json::required)
                                .field("css", &S::css, json::omit_when_empty, " The style sheet; stored styles only.")
                                .field("enabled", &S::enabled, json::required)
                                // Read back from the settings store, where a later version may keep more.
                                .ignore_unknown_keys()
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageStylesV1) {
  using S = PageStylesV1;
  static const auto& decl =
      json::record<S>(modules::kPageAssist, "PageStylesV1", " The styles of the site in a tab.")
          .field("version", &S::version, json::required)
          .field("tab", &S::tab, json::required)
          .field("site", &S::site, json::null_when_none, " Null when the page has no site.")
          .field("styles", &S::styles, json::required)
          .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageSiteStylesV1) {
  using S = PageSiteStylesV1;
  static const auto& decl = json::record<S>(modules::kPageAssist, "PageSiteStylesV1")
                                .field("site", &S::site, json::required)
                                .field("styles", &S::styles, json::required)
                                .build();
  return decl;
}

// Nothing in this declaration sorts. The name order promised in its description comes from
// page_styles_all, so a value built by other means has to be sorted first.
NOMVEL_JSON_TYPE(PageStylesAllV1) {
  using S = PageStylesAllV1;
  static const auto& decl =
      json::record<S>(modules::kPageAssist, "PageStylesAllV1", " Every site's styles in a profile, sites in name order.")
          .field("version", &S::version, json::required)
          .field("profile", &S::profile, json::required)
          .field("sites", &S::sites, json::required)
          .build();
  return decl;
}

// Full doubles as the error value of page_style_admission; that function returns none of the other
// states.
NOMVEL_JSON_TYPE(PageStyleStateV1) {
  using E = PageStyleStateV1;
  static const auto& decl = json::enumeration<E>(modules::kPageAssist, "PageStyleStateV1")
                                .rename_all(json::Rename::SnakeCase)
                                .value(E::Proposed, "Proposed")
                                .value(E::Applied, "Applied")
                                .value(E::Declined, "Declined")
                                .value(E::Rejected, "Rejected")
                                .value(E::Full, "Full")
                                .build();
  return decl;
}

NOMVEL_JSON_TYPE(PageStyleProposalV1) {
  using P = PageStyleProposalV1;
  static const auto& decl = json::record<P>(modules::kPageAssist, "PageStyleProposalV1",
                                            " A page style a reply proposed; it applies only after the person's Apply.")
                                .field("id", &P::id, json::null_when_none)
                                .field("summary", &P::summary, json::required)
                                .field("site", &P::site, json::required)
                                .field("rules", &P::rules, json::required)
                                .field("state", &P::state, json::required)
                                .build();
  return decl;
}

// Counts the new sheet as an addition, so the stored sizes must not include it. With a byte bound
// of 100 and stored sheets of 60 and 30, room drops to 40 and then 10: a new sheet of 10 is
// admitted, one of 11 gets Full.
std::expected<void, PageStyleStateV1> page_style_admission(std::span<const std::size_t> stored_sheet_bytes,
                                                           std::size_t sheet_bytes) {
  const auto full = std::unexpected(PageStyleStateV1::Full);
  // Reaching the maximum already refuses, because the new sheet would be one more.
  if (stored_sheet_bytes.size() >= kPageStylesPerSiteMax) return full;
  // Counted down from the bound, so no sum of sizes can wrap around.
  std::size_t room = kPageStyleSiteBytesMax;
  for (const std::size_t bytes : stored_sheet_bytes) {
    // The comparison must come before the subtraction, since room is unsigned and would wrap to a
    // huge value. Stored sheets that already exceed the bound give Full even for a new sheet of
    // zero bytes.
    if (bytes > room) return full;
    room -= bytes;
  }
  if (sheet_bytes > room) return full;
  return {};
}

// Takes both arguments by value, so a caller can move them in and its own list is not reordered.
// Sites that share a name are kept as separate entries, and their relative order is unspecified
// because std::sort is not stable. Byte order puts "Z" (90) before "a" (97).
PageStylesAllV1 page_styles_all(std::string profile, std::vector<PageSiteStylesV1> sites) {
  // std::string compares bytes as unsigned char: byte order, whatever the locale.
  std::sort(sites.begin(), sites.end(),
            [](const PageSiteStylesV1& a, const PageSiteStylesV1& b) { return a.site < b.site; });
  return PageStylesAllV1{kPageStylesVersion, std::move(profile), std::move(sites)};
}

}  // namespace nomvel::ipc::page_assist
