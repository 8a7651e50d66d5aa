#pragma once
// The one rule for hosts of the local network: private and loopback addresses, single-label names and names under a
// few special-use domains. Such hosts keep plain http when typed, may download over http without counting as
// insecure, and are the only hosts for which a certificate exception may be kept.

#include <cstdint>
#include <optional>
#include <string_view>

namespace nomvel::url {
class Url;
}

namespace nomvel::core {

// 10.0.0.0/8, 127.0.0.0/8, 172.16.0.0/12, 192.168.0.0/16, 169.254.0.0/16 and 100.64.0.0/10. The address is in host
// byte order: 192.168.0.1 is 0xC0A80001.
bool is_private_ipv4(std::uint32_t address);

// For an IP address literal (a dotted-quad IPv4 address, or an IPv6 address with or without brackets, ASCII case
// not mattering): whether it is on the local network. IPv6 counts ::1, fc00::/7, fe80::/10 and an IPv4-mapped
// address whose IPv4 address is private. None when the text is no IP address literal.
std::optional<bool> is_private_ip_address(std::string_view host);

// True for a local-network host. Takes a host as text: a name, a dotted-quad IPv4 address, an IPv6 address with or
// without brackets; trailing dots and ASCII case do not matter.
bool is_valid_certificate_exception_host(std::string_view host);

// An http or https URL on this computer itself: its host an IPv4 address of 127.0.0.0/8, "[::1]" or exactly
// "localhost", with no user or password. A private or link-local address, a name under "localhost" and a name that
// resolves to this computer are not.
bool is_this_computer_url(const url::Url& url);

// True when the host is the domain or ends with "." and the domain. An empty domain matches nothing.
bool host_matches_domain(std::string_view domain, std::string_view host);

}  // namespace nomvel::core
