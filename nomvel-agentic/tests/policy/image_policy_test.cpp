// The image address rule and the public-address ranges, each at the edges of its ranges.

#include "nomvel/agentic/policy/image_policy.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/ip/address.hpp>
#include <initializer_list>
#include <string>
#include <vector>

#include "nomvel/agentic/policy/image_cdn_hosts.hpp"

namespace nomvel::agentic {
namespace image_policy_test {

TEST(PublicAddresses, TheEdgesOfTheRefusedRangesHold) {
  const struct {
    Ipv4Bytes address;
    bool is_public;
  } v4[] = {
      {{8, 8, 8, 8}, true},         {{0, 1, 2, 3}, false},         {{10, 255, 255, 255}, false},
      {{100, 63, 255, 255}, true},  {{100, 64, 0, 0}, false},      {{100, 127, 255, 255}, false},
      {{100, 128, 0, 0}, true},     {{127, 0, 0, 1}, false},       {{169, 254, 1, 1}, false},
      {{172, 15, 255, 255}, true},  {{172, 16, 0, 0}, false},      {{172, 31, 255, 255}, false},
      {{172, 32, 0, 0}, true},      {{192, 0, 0, 9}, false},       {{192, 0, 1, 0}, true},
      {{192, 0, 2, 1}, false},      {{192, 88, 99, 1}, false},     {{192, 168, 1, 1}, false},
      {{198, 18, 0, 1}, false},     {{198, 19, 255, 255}, false},  {{198, 20, 0, 0}, true},
      {{198, 51, 100, 1}, false},   {{203, 0, 113, 1}, false},     {{223, 255, 255, 255}, true},
      {{224, 0, 0, 1}, false},      {{255, 255, 255, 255}, false}, {{0, 255, 255, 255}, false},
      {{1, 0, 0, 0}, true},         {{9, 255, 255, 255}, true},    {{10, 0, 0, 0}, false},
      {{11, 0, 0, 0}, true},        {{126, 255, 255, 255}, true},  {{127, 255, 255, 255}, false},
      {{128, 0, 0, 0}, true},       {{169, 253, 255, 255}, true},  {{169, 254, 0, 0}, false},
      {{169, 255, 0, 0}, true},     {{192, 88, 98, 255}, true},    {{192, 88, 100, 0}, true},
      {{192, 167, 255, 255}, true}, {{192, 169, 0, 0}, true},      {{198, 17, 255, 255}, true},
      {{198, 51, 99, 255}, true},   {{198, 51, 101, 0}, true},     {{203, 0, 112, 255}, true},
      {{203, 0, 114, 0}, true},     {{224, 0, 0, 0}, false},       {{240, 0, 0, 0}, false},
      {{0, 0, 0, 1}, false},        {{198, 51, 100, 7}, false},
  };
  for (const auto& c : v4) {
    // The bytes are cast to int because a stream would print an eight-bit value as a character.
    EXPECT_EQ(is_public_address(c.address), c.is_public)
        << int(c.address[0]) << "." << int(c.address[1]) << "." << int(c.address[2]) << "." << int(c.address[3]);
  }
  // Builds an address from its leading bytes and its last byte, with zeros between: {0x26, 0x06,
  // 0x47, 0x00} and 1 give 2606:4700::1. The head may hold at most 15 bytes to survive whole,
  // since byte 15 is always overwritten, even by the default 0.
  const auto v6 = [](std::initializer_list<std::uint8_t> head, std::uint8_t last = 0) {
    Ipv6Bytes bytes{};
    std::ranges::copy(head, bytes.begin());
    bytes[15] = last;
    return bytes;
  };
  EXPECT_TRUE(is_public_address(v6({0x26, 0x06, 0x47, 0x00}, 1)));
  // 2001::/23 covers 2001:0:: to 2001:1ff::, so the third byte decides here: 0x01 is inside and
  // 0x02 is the first value outside.
  EXPECT_TRUE(is_public_address(v6({0x20, 0x01, 0x02, 0x00})));   // 2001:200::
  EXPECT_FALSE(is_public_address(v6({0x20, 0x01, 0x01, 0xff})));  // 2001:1ff::
  EXPECT_FALSE(is_public_address(v6({0x20, 0x01, 0x0d, 0xb8}, 1)));
  EXPECT_FALSE(is_public_address(v6({0x20, 0x02}, 1)));  // 2002::1
  EXPECT_FALSE(is_public_address(v6({0x3f, 0xff}, 1)));  // 3fff::1
  // The edges of 2000::/3 and of the ranges refused inside it.
  EXPECT_FALSE(is_public_address(v6({0x1f, 0xff, 0xff, 0xff}, 0xff)));
  // 2000::/3 fixes the top three bits at 001, which leaves first bytes 0x20 to 0x3f; 0x1f and 0x40
  // lie just outside.
  EXPECT_FALSE(is_public_address(v6({0x40, 0x00})));
  EXPECT_TRUE(is_public_address(v6({0x20, 0x00})));
  EXPECT_FALSE(is_public_address(v6({0x20, 0x01})));
  // The neighbours of the documentation range 2001:db8::/32 on either side, db7 and db9, stay
  // public.
  EXPECT_TRUE(is_public_address(v6({0x20, 0x01, 0x0d, 0xb7, 0xff, 0xff})));
  EXPECT_TRUE(is_public_address(v6({0x20, 0x01, 0x0d, 0xb9})));
  EXPECT_TRUE(is_public_address(v6({0x20, 0x01, 0xff, 0xff}, 1)));
  EXPECT_FALSE(is_public_address(v6({0x20, 0x02, 0xff, 0xff}, 0xff)));
  EXPECT_TRUE(is_public_address(v6({0x20, 0x03})));
  EXPECT_FALSE(is_public_address(v6({0x3f, 0xff})));
  EXPECT_FALSE(is_public_address(v6({0x20, 0x02, 0x7f}, 1)));  // 6to4
  // 3fff::/20 ends inside the third byte: 0x0f has a zero high nibble and is still in the range,
  // while 0x10 is the first value past it.
  EXPECT_FALSE(is_public_address(v6({0x3f, 0xff, 0x0f, 0xff})));
  EXPECT_TRUE(is_public_address(v6({0x3f, 0xff, 0x10, 0x00})));
  EXPECT_FALSE(is_public_address(v6({}, 1)));                                                   // loopback
  EXPECT_FALSE(is_public_address(v6({0xfe, 0x80}, 1)));                                         // link-local
  EXPECT_FALSE(is_public_address(v6({0xfd, 0x12}, 1)));                                         // unique-local
  EXPECT_FALSE(is_public_address(v6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 8, 8, 8}, 8)));  // mapped 8.8.8.8
}

// The connect check sees asio's addresses: each family reaches its own ranges, and a mapped address stays refused.
TEST(PublicAddresses, TheConnectCheckJudgesBothFamilies) {
  const struct {
    const char* text;
    bool is_public;
  } cases[] = {
      {"8.8.8.8", true},   {"127.0.0.1", false}, {"192.168.1.1", false}, {"2606:4700::1", true},
      {"::1", false},      {"fe80::1", false},   {"::ffff:8.8.8.8", false},
  };
  for (const auto& c : cases) {
    // make_address throws on text it can't parse, so a mistyped row ends the test with an
    // exception instead of passing as a refused address.
    EXPECT_EQ(is_public_connect_address(asio::ip::make_address(c.text)), c.is_public) << c.text;
  }
}

// Host names are judged by form as well as by address: a single label such as "intranet" and names
// under .local, .localhost and .internal are refused, and "LOCALHOST." shows that case and a
// trailing dot don't help. A password without a user name still counts as credentials.
TEST(PublicImageUrls, OnlyHttpsToAPublicHostWithoutCredentials) {
  const struct {
    std::string text;
    bool allowed;
  } cases[] = {
      {"https://icons.example/favicon.ico", true},
      {"https://icons.example:8443/a.png", true},
      {"https://bücher.example/a.png", true},  // judged on its ASCII form
      {"https://8.8.8.8/a.png", true},
      {"https://[2606:4700::1]/a.png", true},
      {"http://icons.example/a.png", false},
      {"https://user@icons.example/a.png", false},
      {"https://:secret@icons.example/a.png", false},
      {"https://LOCALHOST./a.png", false},
      {"https://printer.local/a.png", false},
      {"https://nomvel-app.localhost/a.png", false},
      {"https://metadata.google.internal/a.png", false},
      {"https://intranet/a.png", false},
      {"https://127.0.0.1/a.png", false},
      {"https://0x7f.1/a.png", false},  // another spelling of the loopback address
      {"https://192.168.1.1/a.png", false},
      {"https://[::1]/a.png", false},
      {"https://[::ffff:127.0.0.1]/a.png", false},
      {"https://[fe80::1]/a.png", false},
      {"data:image/png;base64,AAAA", false},
      {"https://icons.example/" + std::string(4'096 - 22, 'a'), true},
      {"https://icons.example/" + std::string(4'096 - 21, 'a'), false},
      {"not a url", false},
  };
  // The message is cut to 60 characters so that a failure in a long row stays readable.
  for (const auto& c : cases) EXPECT_EQ(is_public_image_url(c.text), c.allowed) << c.text.substr(0, 60);
}

// The list holds the starting address and each hop taken so far, and the caller adds a hop after
// it is approved. With one or two entries another hop is allowed; with three, even a good address
// is refused.
TEST(PublicImageUrls, RedirectsAreFollowedTwiceAndOnlyToImageUrls) {
  std::vector<std::string> visited{"https://a.example/"};
  EXPECT_TRUE(follow_image_redirect(visited, "https://b.example/"));
  // A redirect target has to pass the same kind of test as a first address: plain http and a
  // private host are turned down while hops are still left.
  EXPECT_FALSE(follow_image_redirect(visited, "http://b.example/"));
  EXPECT_FALSE(follow_image_redirect(visited, "https://10.0.0.1/"));
  visited.push_back("https://b.example/");
  EXPECT_TRUE(follow_image_redirect(visited, "https://c.example/"));
  visited.push_back("https://c.example/");
  EXPECT_FALSE(follow_image_redirect(visited, "https://d.example/"));
}

// Each rule of the image networks, the address written over the listed host so the tests follow the list.
TEST(ImageCdnRewrites, EachNetworksRuleAsksForABoundedRendition) {
  namespace hosts = image_cdn_hosts;
  const std::string service = "https://shop" + std::string(hosts::kImageServiceSuffix) + "/a.png";
  // The pairs the service rule appends after those it keeps. From "?a=1&w=0&b=2" the w goes
  // because 0 is out of range, a and b stay in order, and this set follows. An old fit is dropped
  // too, since the set brings its own. 4294967297 is 2^32 + 1, which would pass as 1 if it were
  // cut to 32 bits.
  const std::string service_set = "w=1600&fit=max&auto=format,compress";
  const std::string toy = "https://" + std::string(hosts::kToyMakerWebHost) + "/cdn/cs/set/a.png";
  // Replaces the width but keeps unrelated pairs: "?v=3&width=4000" becomes "?v=3&" and this set,
  // while "?width=800" is small enough to be left alone.
  const std::string toy_set = "format=jpg&fit=bounds&quality=80&width=1600&height=1600&dpr=1";
  const std::string commerce = "https://" + std::string(hosts::kCommerceHost) + "/s/files/a.png";
  // The size asked for and the size tolerated differ here: im_w=1600 is left alone, but 2400 is
  // rewritten to 1200.
  const std::string lodging = "https://a0." + std::string(hosts::kLodgingSuffix) + "/im/pictures/a.jpg";
  // Ends right after "/image/upload/", so a row's remainder starts with the segment that may be a
  // transformation. "c_fill,w_300" already sets a size and is left alone; in "ww_3,xw_4" no item
  // begins with "w_" or "h_", so the bounded transformation is put in front of it.
  const std::string media = "https://" + std::string(hosts::kMediaDeliveryHost) + "/demo/image/upload/";
  const struct {
    std::string text;
    // Empty when no new address is made, whether because the size is already bounded, no rule
    // fits, or the address is refused or unreadable.
    std::optional<std::string> rewritten;
  } cases[] = {
      // The image service: a size of 1 to 1,600 is left alone; anything else is replaced, other pairs kept.
      {service + "?w=1600", std::nullopt},
      {service + "?h=+800", std::nullopt},
      {service + "?w=1601", service + "?" + service_set},
      {service + "?a=1&w=0&b=2", service + "?a=1&b=2&" + service_set},
      {service + "?w=+", service + "?" + service_set},
      {service + "?w=", service + "?" + service_set},
      {service + "?w=4294967297&fit=crop", service + "?" + service_set},
      {service + "?w=16x0", service + "?" + service_set},
      {service, service + "?" + service_set},
      {service + "?flag&w=2000#top", service + "?flag&" + service_set + "#top"},
      // The toy maker's shop under "/cdn/", on either of its hosts.
      {toy + "?width=800", std::nullopt},
      {toy + "?v=3&width=4000", toy + "?v=3&" + toy_set},
      {"https://" + std::string(hosts::kToyMakerDomain) + "/cdn/a.png",
       "https://" + std::string(hosts::kToyMakerDomain) + "/cdn/a.png?" + toy_set},
      // Off "/cdn/" it goes on to the commerce test, and its short host then names no rule.
      {"https://" + std::string(hosts::kToyMakerDomain) + "/shop/a.png?width=4000", std::nullopt},
      // The commerce platform: its own host, or any host's "/cdn/shop/".
      {commerce + "?v=1", commerce + "?v=1&width=1600"},
      {commerce + "?height=500", std::nullopt},
      {"https://store.example/cdn/shop/a.png?width=3000&v=2", "https://store.example/cdn/shop/a.png?v=2&width=1600"},
      // The two content systems.
      {"https://" + std::string(hosts::kCmsAssetHostA) + "/images/a.png",
       "https://" + std::string(hosts::kCmsAssetHostA) + "/images/a.png?w=1600&auto=format&fit=max"},
      {"https://" + std::string(hosts::kCmsAssetHostB) + "/a.png?fm=png&w=99999",
       "https://" + std::string(hosts::kCmsAssetHostB) + "/a.png?w=1600&fm=jpg&q=80"},
      {"https://" + std::string(hosts::kCmsAssetHostB) + "/a.png?w=1200", std::nullopt},
      // The lodging marketplace asks for 1,200, and only under "/im/".
      {lodging + "?im_w=720", std::nullopt},
      {lodging + "?im_w=2400", lodging + "?im_w=1200"},
      {lodging + "?im_w=1600", std::nullopt},
      {"https://a0." + std::string(hosts::kLodgingSuffix) + "/pictures/a.jpg", std::nullopt},
      // The media network: the transformation before a version segment, none after a width or height item.
      {media + "v1712/sample.jpg", media + "c_limit,w_1600,f_auto,q_auto/v1712/sample.jpg"},
      {media + "sample.jpg", media + "c_limit,w_1600,f_auto,q_auto/sample.jpg"},
      {media + "c_fill,w_300/sample.jpg", std::nullopt},
      {media + "h_2/sample.jpg", std::nullopt},
      {media + "ww_3,xw_4/sample.jpg", media + "c_limit,w_1600,f_auto,q_auto/ww_3,xw_4/sample.jpg"},
      {"https://" + std::string(hosts::kMediaDeliveryHost) + "/demo/raw/a.jpg", std::nullopt},
      // No rule, a short host, or a result that is no image URL.
      {"https://a.example/a.png?w=5000", std::nullopt},
      {"https://pictures.example.org/a.png?w=5000", std::nullopt},
      {"http://" + std::string(hosts::kCommerceHost) + "/a.png", std::nullopt},
      {"https://user@" + std::string(hosts::kCommerceHost) + "/a.png", std::nullopt},
      {"https://192.168.1.2/cdn/shop/a.png", std::nullopt},
      {"not a url", std::nullopt},
  };
  // The comparison is on exact text, so the order of the query pairs and the place of the fragment
  // count as well as their values.
  for (const auto& c : cases) EXPECT_EQ(rewrite_image_cdn_url(c.text), c.rewritten) << c.text;
}

// The answer tells two kinds of refusal apart. A zero side, a size that differs from the stated
// one, or a width of 2049 is invalid; a size that agrees with the stated one but exceeds the
// policy's narrower width or its pixel count is too large.
TEST(ScreenshotSizes, ASizeIsTheStatedOneWithinThePolicy) {
  struct Case {
    std::uint32_t width, height, stated_width, stated_height;
    ScreenshotPolicy policy;
    std::uint8_t answer;
  };
  // The byte limit of 1 has no part in these answers: sizes are admitted under it.
  const ScreenshotPolicy roomy{.max_pixels = 4'000'000, .max_png_bytes = 1, .max_width = 2048, .max_height = 2048};
  // One below the 600 of the test size, so the width alone causes the refusal.
  const ScreenshotPolicy narrow{.max_pixels = 4'000'000, .max_png_bytes = 1, .max_width = 599, .max_height = 2048};
  // 600 x 400 is 240,000 pixels, one more than this policy allows, while both sides fit.
  const ScreenshotPolicy few{.max_pixels = 239'999, .max_png_bytes = 1, .max_width = 2048, .max_height = 2048};
  // A pixel ceiling applies besides the policy's own: 2048 x 1024 is 2,097,152 pixels and
  // admitted, but 2048 x 1025 is 2,099,200 and too large, although roomy allows 4,000,000.
  const std::vector<Case> cases = {
      {600, 400, 600, 400, roomy, kScreenshotSizeAdmitted},
      {2048, 1024, 2048, 1024, roomy, kScreenshotSizeAdmitted},
      {0, 400, 0, 400, roomy, kScreenshotSizeInvalid},
      {2049, 1, 2049, 1, roomy, kScreenshotSizeInvalid},
      {600, 400, 600, 401, roomy, kScreenshotSizeInvalid},
      {600, 400, 600, 400, narrow, kScreenshotSizeTooLarge},
      {600, 400, 600, 400, few, kScreenshotSizeTooLarge},
      {2048, 1025, 2048, 1025, roomy, kScreenshotSizeTooLarge},
      {2048, 2048, 2048, 2048, roomy, kScreenshotSizeTooLarge},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(screenshot_size_admitted(c.width, c.height, c.stated_width, c.stated_height, c.policy), c.answer)
        << c.width << "x" << c.height << " stated " << c.stated_width << "x" << c.stated_height;
  }
}

}  // namespace image_policy_test
}  // namespace nomvel::agentic
