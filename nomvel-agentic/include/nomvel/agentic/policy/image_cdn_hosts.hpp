#pragma once
// The image delivery networks whose addresses are rewritten to a bounded rendition before a fetch, by host. One
// reviewed list: a changed or added host changes which addresses the program rewrites, so it changes here only, and
// the tests read these values rather than spelling them again.

#include <string_view>

namespace nomvel::agentic::image_cdn_hosts {

// A toy maker's shop: its own domain, or the same under "www.", with product pictures under "/cdn/".
inline constexpr std::string_view kToyMakerDomain = "lego.com";
inline constexpr std::string_view kToyMakerWebHost = "www.lego.com";
// A commerce platform's shared picture host; its shops also serve "/cdn/shop/" under their own domains.
inline constexpr std::string_view kCommerceHost = "cdn.shopify.com";
// An image service: every customer's host ends in this.
inline constexpr std::string_view kImageServiceSuffix = ".imgix.net";
// Two headless content systems' asset hosts.
inline constexpr std::string_view kCmsAssetHostA = "cdn.sanity.io";
inline constexpr std::string_view kCmsAssetHostB = "images.ctfassets.net";
// A lodging marketplace's picture hosts end in this, with pictures under "/im/".
inline constexpr std::string_view kLodgingSuffix = "muscache.com";
// A media transformation network's delivery host, with pictures under "/image/upload/".
inline constexpr std::string_view kMediaDeliveryHost = "res.cloudinary.com";

static_assert(kToyMakerDomain.size() == 8 && kToyMakerWebHost.size() == 12 && kCommerceHost.size() == 15 &&
              kImageServiceSuffix.size() == 10 && kCmsAssetHostA.size() == 13 && kCmsAssetHostB.size() == 20 &&
              kLodgingSuffix.size() == 12 && kMediaDeliveryHost.size() == 18);

}  // namespace nomvel::agentic::image_cdn_hosts
