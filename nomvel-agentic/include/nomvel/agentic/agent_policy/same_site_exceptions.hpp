#pragma once
// The two reviewed exception tables of the same-site rule. They are configuration of the build: a change here
// changes which pages an agent may be handed back on and which navigations stay "on site", so it goes through
// review like code.

#include <array>
#include <string_view>

namespace nomvel::agentic::agent_policy {

// Labels left of a public suffix whose owners run one site under many country suffixes (marketplaces, retail,
// travel booking, lodging, ride hailing, search, workspace). Lower-case ASCII, no dots, matched byte for byte.
inline constexpr std::array<std::string_view, 28> kSameSiteBrandLabels = {
    "amazon",  "ebay",       "etsy",    "aliexpress",  "alibaba", "rakuten", "mercadolibre",
    "walmart", "ikea",       "zalando", "booking",     "expedia", "hotels",  "trivago",
    "kayak",   "skyscanner", "agoda",   "tripadvisor", "airbnb",  "vrbo",    "uber",
    "bolt",    "lyft",       "google",  "bing",        "yahoo",   "yandex",  "microsoft",
};

// An identity provider's sign-in host and the registrable domain of a video site that signs its users in there:
// a page of that site may pass through the host and still be on its site. One direction only: host, then domain.
inline constexpr std::string_view kSignInHost = "accounts.google.com";
inline constexpr std::string_view kSignInDomain = "youtube.com";

}  // namespace nomvel::agentic::agent_policy
