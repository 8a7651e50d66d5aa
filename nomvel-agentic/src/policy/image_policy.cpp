#include "nomvel/agentic/policy/image_policy.hpp"

#include <algorithm>
#include <asio/ip/address.hpp>
#include <initializer_list>
#include <optional>
#include <utility>
#include <vector>

#include "nomvel/agentic/policy/image_cdn_hosts.hpp"

namespace nomvel::agentic {

namespace {

struct ImagePolicyPrefix4 {
  Ipv4Bytes base;
  int bits;
};

// The IPv4 ranges that are not the public internet: "this network", private, shared (carrier NAT), loopback,
// link-local, the protocol assignments block, the three documentation blocks, the old relay anycast, benchmarking,
// and everything from multicast up (which takes in the broadcast address).
constexpr ImagePolicyPrefix4 kImagePolicyRefused4[] = {
    {{0, 0, 0, 0}, 8},      {{10, 0, 0, 0}, 8},     {{100, 64, 0, 0}, 10}, {{127, 0, 0, 0}, 8},
    {{169, 254, 0, 0}, 16}, {{172, 16, 0, 0}, 12},  {{192, 0, 0, 0}, 24},  {{192, 0, 2, 0}, 24},
    {{192, 88, 99, 0}, 24}, {{192, 168, 0, 0}, 16}, {{198, 18, 0, 0}, 15}, {{198, 51, 100, 0}, 24},
    {{203, 0, 113, 0}, 24}, {{224, 0, 0, 0}, 3},
};

struct ImagePolicyPrefix6 {
  Ipv6Bytes base;
  int bits;
};

// Inside global unicast: the protocol assignments (which hold Teredo), documentation, 6to4 and the second
// documentation block.
constexpr ImagePolicyPrefix6 kImagePolicyRefused6[] = {
    {{0x20, 0x01}, 23},
    {{0x20, 0x01, 0x0d, 0xb8}, 32},
    {{0x20, 0x02}, 16},
    {{0x3f, 0xff}, 20},
};

template <std::size_t N>
bool image_policy_in_prefix(const std::array<std::uint8_t, N>& address, const std::array<std::uint8_t, N>& base,
                            int bits) {
  for (std::size_t i = 0; bits > 0; ++i, bits -= 8) {
    const auto mask = static_cast<std::uint8_t>(bits >= 8 ? 0xFF : 0xFF << (8 - bits));
    if ((address[i] & mask) != (base[i] & mask)) return false;
  }
  return true;
}

std::optional<Ipv4Bytes> image_policy_ipv4_of(std::string_view host) {
  Ipv4Bytes out{};
  std::size_t part = 0;
  unsigned value = 0;
  bool digits = false;
  for (const char c : host) {
    if (c == '.') {
      if (!digits || part == 3) return std::nullopt;
      out[part++] = static_cast<std::uint8_t>(value);
      value = 0;
      digits = false;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
    if (value > 255) return std::nullopt;
    digits = true;
  }
  if (!digits || part != 3) return std::nullopt;
  out[3] = static_cast<std::uint8_t>(value);
  return out;
}

bool image_policy_domain_allowed(std::string_view host) {
  std::string name(host);
  while (!name.empty() && name.back() == '.') name.pop_back();
  std::ranges::transform(name, name.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  if (name.empty() || name == "localhost") return false;
  for (const std::string_view suffix : {".localhost", ".local", ".internal"}) {
    if (name.ends_with(suffix)) return false;
  }
  return name.find('.') != std::string::npos;
}

// A query pair's value asks for a size already small enough: 1 to 1,600, digits with one optional leading plus
// sign and within 32 bits.
bool image_policy_bounded_size(std::string_view value) {
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return false;
  std::uint64_t number = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return false;
    number = number * 10 + static_cast<unsigned>(c - '0');
    if (number > 0xFFFF'FFFFu) return false;
  }
  return number >= 1 && number <= 1'600;
}

struct ImageQueryPair {
  std::string_view key;
  std::string_view value;
};

// The pairs of a query as written; empty pieces ("a&&b") are no pairs.
std::vector<ImageQueryPair> image_query_pairs(std::string_view query) {
  std::vector<ImageQueryPair> pairs;
  while (!query.empty()) {
    const std::size_t end = query.find('&');
    const std::string_view piece = query.substr(0, end);
    query = end == std::string_view::npos ? std::string_view() : query.substr(end + 1);
    if (piece.empty()) continue;
    const std::size_t equals = piece.find('=');
    pairs.push_back(
        {piece.substr(0, equals), equals == std::string_view::npos ? std::string_view() : piece.substr(equals + 1)});
  }
  return pairs;
}

bool image_query_has_bounded(const std::vector<ImageQueryPair>& pairs, std::initializer_list<std::string_view> keys) {
  return std::ranges::any_of(pairs, [&](const ImageQueryPair& pair) {
    return std::ranges::find(keys, pair.key) != keys.end() && image_policy_bounded_size(pair.value);
  });
}

// The URL with its query's pairs of `set`'s keys replaced by `set`, in its order after every other pair.
std::string image_query_with(const url::Url& parsed, const std::vector<ImageQueryPair>& pairs,
                             std::initializer_list<ImageQueryPair> set) {
  const std::string_view href = parsed.href();
  const std::string_view path = parsed.path();
  std::string out(href.substr(0, static_cast<std::size_t>(path.data() - href.data()) + path.size()));
  char separator = '?';
  const auto append = [&](std::string_view key, std::string_view value, bool bare) {
    out.push_back(separator);
    separator = '&';
    out.append(key);
    if (!bare) out.append("=").append(value);
  };
  for (const ImageQueryPair& pair : pairs) {
    const bool replaced = std::ranges::any_of(set, [&](const ImageQueryPair& ours) { return ours.key == pair.key; });
    if (!replaced) append(pair.key, pair.value, pair.value.data() == nullptr);
  }
  for (const ImageQueryPair& pair : set) append(pair.key, pair.value, false);
  if (const auto fragment = parsed.fragment()) out.append("#").append(*fragment);
  return out;
}

// A query rule: none when a pair of `bounded` already asks for a small size, else the address with `set`.
std::optional<std::string> image_query_rule(const url::Url& parsed, std::initializer_list<std::string_view> bounded,
                                            std::initializer_list<ImageQueryPair> set) {
  const auto pairs = image_query_pairs(parsed.query().value_or(std::string_view()));
  if (image_query_has_bounded(pairs, bounded)) return std::nullopt;
  return image_query_with(parsed, pairs, set);
}

std::optional<std::string> image_transformation_rule(const url::Url& parsed) {
  constexpr std::string_view kUpload = "/image/upload/";
  const std::string_view href = parsed.href();
  const std::string_view path = parsed.path();
  const std::size_t at = path.find(kUpload);
  const std::string_view rest = path.substr(at + kUpload.size());
  const std::string_view first = rest.substr(0, rest.find('/'));
  for (std::size_t begin = 0; begin <= first.size();) {
    const std::size_t end = std::min(first.find(',', begin), first.size());
    const std::string_view item = first.substr(begin, end - begin);
    if (item.size() >= 2 && (item.starts_with("w_") || item.starts_with("h_"))) return std::nullopt;
    begin = end + 1;
  }
  std::string out(href.substr(0, static_cast<std::size_t>(path.data() - href.data()) + at));
  out.append(kUpload).append("c_limit,w_").append(kImageTargetWidth).append(",f_auto,q_auto/").append(rest);
  out.append(href.substr(static_cast<std::size_t>(path.data() - href.data()) + path.size()));
  return out;
}

// The rule the host and path name, tried in the order of the table of networks.
std::optional<std::string> image_cdn_rewrite(const url::Url& parsed, std::string_view host) {
  namespace hosts = image_cdn_hosts;
  const std::string_view path = parsed.path();
  const std::string_view w = kImageTargetWidth;
  if ((host == hosts::kToyMakerDomain || host == hosts::kToyMakerWebHost) && path.starts_with("/cdn/")) {
    return image_query_rule(
        parsed, {"width", "height"},
        {{"format", "jpg"}, {"fit", "bounds"}, {"quality", "80"}, {"width", w}, {"height", w}, {"dpr", "1"}});
  }
  if (host == hosts::kCommerceHost || path.starts_with("/cdn/shop/")) {
    return image_query_rule(parsed, {"width", "height"}, {{"width", w}});
  }
  if (host.size() < 10) return std::nullopt;
  if (host.ends_with(hosts::kImageServiceSuffix)) {
    return image_query_rule(parsed, {"w", "h"}, {{"w", w}, {"fit", "max"}, {"auto", "format,compress"}});
  }
  if (host == hosts::kCmsAssetHostA) {
    return image_query_rule(parsed, {"w", "h"}, {{"w", w}, {"auto", "format"}, {"fit", "max"}});
  }
  if (host == hosts::kCmsAssetHostB)
    return image_query_rule(parsed, {"w", "h"}, {{"w", w}, {"fm", "jpg"}, {"q", "80"}});
  if (host.size() < 12) return std::nullopt;
  if (host.ends_with(hosts::kLodgingSuffix) && path.starts_with("/im/")) {
    return image_query_rule(parsed, {"im_w"}, {{"im_w", kLodgingTargetWidth}});
  }
  if (host == hosts::kMediaDeliveryHost && path.find("/image/upload/") != std::string_view::npos) {
    return image_transformation_rule(parsed);
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> rewrite_image_cdn_url(std::string_view text) {
  const auto parsed = url::parse(text);
  if (!parsed || !parsed->has_host() || parsed->has_opaque_path()) return std::nullopt;
  std::string host(parsed->host());
  std::ranges::transform(host, host.begin(),
                         [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; });
  const auto rewritten = image_cdn_rewrite(*parsed, host);
  if (!rewritten) return std::nullopt;
  const auto serialized = url::parse(*rewritten);
  if (!serialized || serialized->href() == text || !is_public_image_url(*serialized)) return std::nullopt;
  return std::string(serialized->href());
}

bool is_public_address(const Ipv4Bytes& address) {
  return std::ranges::none_of(kImagePolicyRefused4, [&](const ImagePolicyPrefix4& range) {
    return image_policy_in_prefix(address, range.base, range.bits);
  });
}

bool is_public_address(const Ipv6Bytes& address) {
  if ((address[0] & 0xE0) != 0x20) return false;
  return std::ranges::none_of(kImagePolicyRefused6, [&](const ImagePolicyPrefix6& range) {
    return image_policy_in_prefix(address, range.base, range.bits);
  });
}

bool is_public_connect_address(const asio::ip::address& address) {
  return address.is_v4() ? is_public_address(address.to_v4().to_bytes()) : is_public_address(address.to_v6().to_bytes());
}

bool is_public_image_url(const url::Url& url) {
  if (url.scheme() != "https" || url.href().size() > kMaxImageUrlBytes) return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  switch (url.host_kind()) {
    case url::HostKind::Domain: return image_policy_domain_allowed(url.host());
    case url::HostKind::Ipv4: {
      const auto address = image_policy_ipv4_of(url.host());
      return address && is_public_address(*address);
    }
    case url::HostKind::Ipv6: {
      const std::string_view host = url.host();
      if (host.size() < 2 || host.front() != '[' || host.back() != ']') return false;
      const auto pieces = url::parse_ipv6(host.substr(1, host.size() - 2));
      if (!pieces) return false;
      Ipv6Bytes bytes{};
      for (std::size_t i = 0; i < pieces->size(); ++i) {
        bytes[2 * i] = static_cast<std::uint8_t>((*pieces)[i] >> 8);
        bytes[2 * i + 1] = static_cast<std::uint8_t>((*pieces)[i] & 0xFF);
      }
      return is_public_address(bytes);
    }
    default: return false;
  }
}

bool is_public_image_url(std::string_view text) {
  const auto parsed = url::parse(text);
  return parsed && is_public_image_url(*parsed);
}

bool follow_image_redirect(std::span<const std::string> visited, std::string_view next) {
  return visited.size() <= kMaxImageRedirects && is_public_image_url(next);
}

std::uint8_t screenshot_size_admitted(std::uint32_t width, std::uint32_t height, std::uint32_t stated_width,
                                      std::uint32_t stated_height, const ScreenshotPolicy& policy) {
  const auto side_valid = [](std::uint32_t side, std::uint32_t stated) {
    return side >= 1 && side <= kMaxScreenshotSide && side == stated;
  };
  if (!side_valid(width, stated_width) || !side_valid(height, stated_height)) return kScreenshotSizeInvalid;
  const std::uint64_t pixels = std::uint64_t{width} * height;
  if (width > policy.max_width || height > policy.max_height || pixels > kMaxScreenshotPixels ||
      pixels > policy.max_pixels) {
    return kScreenshotSizeTooLarge;
  }
  return kScreenshotSizeAdmitted;
}

}  // namespace nomvel::agentic
