#include "nomvel/agentic/policy/image_policy.hpp"

#include <asio/ip/address.hpp>

#include <algorithm>
#include <optional>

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

}  // namespace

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
