#include "nomvel/core/hosts.hpp"

#include <array>
#include <optional>
#include <string>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {
namespace {

// The special-use domains whose names stay on the local network.
constexpr std::array<std::string_view, 6> kLocalDomains = {"local", "lan", "internal", "home.arpa", "test", "localhost"};


// Four decimal numbers of 0 to 255 without leading zeros. Other IPv4 spellings ("010.1", "0x7f.1") are not taken
// for addresses here: a text that reads differently to different parsers must not be judged local.
std::optional<std::uint32_t> parse_dotted_quad(std::string_view text) {
  std::uint32_t address = 0;
  int parts = 0;
  std::size_t i = 0;
  while (parts < 4) {
    const std::size_t start = i;
    std::uint32_t value = 0;
    while (i < text.size() && utf8::is_ascii_digit(text[i]) && i - start < 3) value = value * 10 + static_cast<std::uint32_t>(text[i++] - '0');
    const std::size_t len = i - start;
    if (len == 0 || value > 255 || (len > 1 && text[start] == '0')) return std::nullopt;
    address = (address << 8) | value;
    ++parts;
    if (parts < 4) {
      if (i >= text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

bool in_prefix(std::uint32_t address, std::uint32_t network, int bits) {
  return (address >> (32 - bits)) == (network >> (32 - bits));
}

}  // namespace

bool is_private_ipv4(std::uint32_t a) {
  return in_prefix(a, 0x0A000000, 8) ||   // 10.0.0.0/8
         in_prefix(a, 0x7F000000, 8) ||   // 127.0.0.0/8
         in_prefix(a, 0xAC100000, 12) ||  // 172.16.0.0/12
         in_prefix(a, 0xC0A80000, 16) ||  // 192.168.0.0/16
         in_prefix(a, 0xA9FE0000, 16) ||  // 169.254.0.0/16
         in_prefix(a, 0x64400000, 10);    // 100.64.0.0/10
}

std::optional<bool> is_private_ip_address(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  if (auto v4 = parse_dotted_quad(host)) return is_private_ipv4(*v4);
  if (auto v6 = url::parse_ipv6(host)) {
    const auto& p = *v6;
    const bool mapped = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0xFFFF;
    if (mapped) return is_private_ipv4((std::uint32_t{p[6]} << 16) | p[7]);
    const bool loopback = p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] == 0 && p[4] == 0 && p[5] == 0 && p[6] == 0 && p[7] == 1;
    return (p[0] & 0xFE00) == 0xFC00 || (p[0] & 0xFFC0) == 0xFE80 || loopback;
  }
  return std::nullopt;
}

bool is_valid_certificate_exception_host(std::string_view host) {
  // 1. Brackets around an IPv6 address.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // 2. Trailing dots.
  while (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.empty()) return false;
  // 3. ASCII lower case.
  std::string text(host);
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  // 4, 5. A dotted-quad IPv4 address or an IPv6 address.
  if (auto local = is_private_ip_address(text)) return *local;
  // 6. Labels of letters, digits and "-", none empty.
  bool only_digits_and_dots = true;
  bool has_dot = false;
  std::size_t label_length = 0;
  for (char c : text) {
    if (c == '.') {
      if (label_length == 0) return false;
      label_length = 0;
      has_dot = true;
      continue;
    }
    const bool letter = c >= 'a' && c <= 'z';
    if (!letter && !utf8::is_ascii_digit(c) && c != '-') return false;
    if (!utf8::is_ascii_digit(c)) only_digits_and_dots = false;
    ++label_length;
  }
  if (label_length == 0) return false;
  // 7. Digits and dots that are no IPv4 address ("1.2.3").
  if (only_digits_and_dots) return false;
  // 8. A single label: a printer's or router's name.
  if (!has_dot) return true;
  // 9. A name under one of the special-use domains.
  for (auto domain : kLocalDomains) {
    if (text == domain) return true;
    if (text.size() > domain.size() && text.ends_with(domain) && text[text.size() - domain.size() - 1] == '.') return true;
  }
  return false;
}

bool host_matches_domain(std::string_view domain, std::string_view host) {
  if (domain.empty()) return false;
  if (host == domain) return true;
  return host.size() > domain.size() && host.ends_with(domain) && host[host.size() - domain.size() - 1] == '.';
}

bool is_this_computer_url(const url::Url& url) {
  if (url.scheme() != "http" && url.scheme() != "https") return false;
  if (!url.username().empty() || !url.password().empty()) return false;
  switch (url.host_kind()) {
    // The parser writes an IPv4 host in dotted decimal, whatever form it was given in.
    case url::HostKind::Ipv4:
      return url.host().starts_with("127.");
    case url::HostKind::Ipv6:
      return url.host() == "[::1]";
    case url::HostKind::Domain:
      return url.host() == "localhost";
    case url::HostKind::None:
    case url::HostKind::Opaque:
    case url::HostKind::Empty:
      break;
  }
  return false;
}

}  // namespace nomvel::core
