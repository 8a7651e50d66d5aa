#pragma once
// URLs as the WHATWG URL Standard parses and serializes them: the one URL parser of the program.
//
// A `Url` holds its serialization (href) in one string with the offsets of its components, so the href and every
// component are views into the same buffer and copying a Url is one string copy. A Url only comes out of `parse`
// (or `with_scheme`), so it always holds a valid, already normalised serialization.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::url {

namespace detail {
struct Parser;
class Machine;
}

// The port the URL Standard gives a special scheme ("ftp" 21, "http" and "ws" 80, "https" and "wss" 443); none for
// "file" and every other scheme.
std::optional<std::uint16_t> default_port(std::string_view scheme);

enum class HostKind : std::uint8_t {
  None,    // no host at all ("mailto:x", "about:blank")
  Domain,  // an ASCII domain after IDNA processing ("example.com", "xn--nxasmq6b")
  Ipv4,    // serialized as dotted decimal
  Ipv6,    // serialized in brackets, compressed
  Opaque,  // the host of a non-special URL, percent-encoded as written
  Empty,   // an empty host ("file:///x", "sc://")
};

class Url {
 public:
  // The full serialization.
  std::string_view href() const { return href_; }
  // Lower case, without the ":".
  std::string_view scheme() const { return slice(0, scheme_end_); }
  std::string_view username() const { return slice(username_begin_, username_end_); }
  // Empty when the URL has no password.
  std::string_view password() const { return slice(password_begin_, password_end_); }
  HostKind host_kind() const { return host_kind_; }
  bool has_host() const { return host_kind_ != HostKind::None; }
  // The serialized host: IPv6 addresses in brackets; empty for no host and for an empty host.
  std::string_view host() const { return slice(host_begin_, host_end_); }
  // The port when one was written and differs from the scheme's default.
  std::optional<std::uint16_t> port() const {
    return has_port_ ? std::optional<std::uint16_t>(port_) : std::nullopt;
  }
  // The serialized path: "/a/b" for a hierarchical path, the text itself for an opaque one.
  std::string_view path() const { return slice(path_begin_, path_end_); }
  bool has_opaque_path() const { return opaque_path_; }
  // Without the leading "?"; none when the URL has no query (an empty query is present and empty).
  std::optional<std::string_view> query() const;
  // Without the leading "#"; none when the URL has no fragment.
  std::optional<std::string_view> fragment() const;
  // The href without its fragment.
  std::string_view href_without_fragment() const { return slice(0, fragment_begin_ ? fragment_begin_ - 1 : href_size()); }
  // ftp, file, http, https, ws and wss.
  bool is_special() const;
  // The ASCII serialization of the URL's origin: "scheme://host[:port]", or "null" for an opaque origin.
  std::string origin() const;
  bool has_opaque_origin() const;

  // The URL with its scheme replaced, as the standard's protocol setter does it; none where the setter would leave
  // the URL unchanged (a special scheme for a non-special one or back, "file" for a URL with credentials or a port,
  // a scheme that is not a valid scheme).
  std::optional<Url> with_scheme(std::string_view scheme) const;

  friend bool operator==(const Url& a, const Url& b) { return a.href_ == b.href_; }

 private:
  friend struct detail::Parser;
  friend class detail::Machine;
  Url() = default;
  std::string_view slice(std::uint32_t b, std::uint32_t e) const {
    return std::string_view(href_).substr(b, e - b);
  }
  std::uint32_t href_size() const { return static_cast<std::uint32_t>(href_.size()); }

  std::string href_;
  std::uint32_t scheme_end_ = 0;
  std::uint32_t username_begin_ = 0, username_end_ = 0;
  std::uint32_t password_begin_ = 0, password_end_ = 0;
  std::uint32_t host_begin_ = 0, host_end_ = 0;
  std::uint32_t path_begin_ = 0, path_end_ = 0;
  std::uint32_t query_begin_ = 0;     // just past "?", 0 when there is no query
  std::uint32_t fragment_begin_ = 0;  // just past "#", 0 when there is no fragment
  std::uint16_t port_ = 0;
  bool has_port_ = false;
  bool opaque_path_ = false;
  HostKind host_kind_ = HostKind::None;
};

// Component offsets are 32-bit and a serialization can be nine times its input (an ill-formed byte becomes a
// percent-encoded U+FFFD), so longer inputs are refused.
inline constexpr std::size_t kMaxInputBytes = std::size_t{1} << 28;

// The basic URL parser of the URL Standard, with an optional base URL; none where the standard gives failure and
// for inputs over `kMaxInputBytes`.
std::optional<Url> parse(std::string_view input, const Url* base = nullptr);

// An IPv6 address as the standard's IPv6 parser reads it (no brackets), as eight 16-bit pieces.
using Ipv6Address = std::array<std::uint16_t, 8>;
std::optional<Ipv6Address> parse_ipv6(std::string_view input);

// The standard's "domain to ASCII" with beStrict false: UTS #46 ToASCII (non-transitional, no hyphen or DNS length
// checks, bidi and joiner checks on), refusing empty results and forbidden domain code points.
std::optional<std::string> domain_to_ascii(std::string_view domain);
// UTS #46 ToUnicode with the same options, for showing a domain: none when the conversion reports an error.
std::optional<std::string> domain_to_unicode(std::string_view domain);

// Percent-decoding as the standard defines it: "%" and two hexadecimal digits become that byte; any other "%" stays.
// The bytes are not checked as UTF-8.
std::string percent_decode(std::string_view text);

// The application/x-www-form-urlencoded byte serializer of one value: spaces become "+", everything outside
// ASCII alphanumerics and "*-._" is percent-encoded.
std::string form_urlencode(std::string_view text);

struct FormPair {
  std::string name;
  std::string value;
  friend bool operator==(const FormPair&, const FormPair&) = default;
};

// The application/x-www-form-urlencoded parser: pairs split on "&" (empty ones skipped), name and value on the first
// "=", "+" read as a space, percent escapes decoded, and each text made well-formed UTF-8.
std::vector<FormPair> parse_form_urlencoded(std::string_view input);

}  // namespace nomvel::url
