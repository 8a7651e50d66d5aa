#pragma once
// Page styles (module "nomvel_ipc::page_assist"): small style sheets the page assistant wrote for one site, applied to
// that site's pages while they are on, as the panel and the Settings manager show them, and the proposal of a new one
// that applies only after the person's Apply. Every command that changes a style answers with the whole view after it.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc::page_assist {

// The version the views are written with.
inline constexpr std::uint16_t kPageStylesVersion = 2;

// A site holds at most 8 styles, whose sheets together hold at most 49,152 bytes.
inline constexpr std::size_t kPageStylesPerSiteMax = 8;
inline constexpr std::size_t kPageStyleSiteBytesMax = 49'152;

// One style as the profile's settings store keeps it, with its sheet. The views sent to the front-end leave the sheet
// empty, and an empty sheet is not written: they carry the id, the summary and the switch only.
struct PageStyleV1 {
  std::string id;
  std::string summary;
  std::string css;
  bool enabled = false;
  friend bool operator==(const PageStyleV1&, const PageStyleV1&) = default;
};

// The styles of the site in one tab.
struct PageStylesV1 {
  std::uint16_t version = kPageStylesVersion;
  std::string tab;
  // The registrable domain of the tab's page; none when the page has no site.
  std::optional<std::string> site;
  std::vector<PageStyleV1> styles;
  friend bool operator==(const PageStylesV1&, const PageStylesV1&) = default;
};

struct PageSiteStylesV1 {
  std::string site;
  std::vector<PageStyleV1> styles;
  friend bool operator==(const PageSiteStylesV1&, const PageSiteStylesV1&) = default;
};

// Every site's styles in a profile, for Settings: sites in byte order of their names.
struct PageStylesAllV1 {
  std::uint16_t version = kPageStylesVersion;
  std::string profile;
  std::vector<PageSiteStylesV1> sites;
  friend bool operator==(const PageStylesAllV1&, const PageStylesAllV1&) = default;
};

enum class PageStyleStateV1 : std::uint8_t {
  // Waits for the person's Apply.
  Proposed,
  // Stored and applied; the proposal's `id` names the stored style.
  Applied,
  Declined,
  // Nothing the model wrote passed the style rules.
  Rejected,
  // The site has no room for it; nothing was stored.
  Full,
};

struct PageStyleProposalV1 {
  // The stored style's id once applied.
  std::optional<std::string> id;
  std::string summary;
  std::string site;
  // The style rules that passed validation.
  std::uint16_t rules = 0;
  PageStyleStateV1 state = PageStyleStateV1::Proposed;
  friend bool operator==(const PageStyleProposalV1&, const PageStyleProposalV1&) = default;
};

NOMVEL_JSON_TYPE(PageStyleV1);
NOMVEL_JSON_TYPE(PageStylesV1);
NOMVEL_JSON_TYPE(PageSiteStylesV1);
NOMVEL_JSON_TYPE(PageStylesAllV1);
NOMVEL_JSON_TYPE(PageStyleStateV1);
NOMVEL_JSON_TYPE(PageStyleProposalV1);

// Whether a new sheet of `sheet_bytes` may be stored beside the site's stored sheets (their sizes in bytes): `Full`
// when the site already holds 8 styles or the sheets would together pass 49,152 bytes, whatever their count.
std::expected<void, PageStyleStateV1> page_style_admission(std::span<const std::size_t> stored_sheet_bytes,
                                                           std::size_t sheet_bytes);

// The Settings view of a profile's styles, its sites put in byte order of their names.
PageStylesAllV1 page_styles_all(std::string profile, std::vector<PageSiteStylesV1> sites);

}  // namespace nomvel::ipc::page_assist
