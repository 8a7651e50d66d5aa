#pragma once
// Certificate exceptions: a site whose untrusted certificate the user chose to accept, remembered together with
// that very certificate's digest so that a different certificate for the same site is refused again. Only hosts of
// the local network (`is_valid_certificate_exception_host`), where certificate problems are expected, may have one.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include "nomvel/core/downloads.hpp"

namespace nomvel::url {
class Url;
}

namespace nomvel::core {

inline constexpr std::size_t kMaxCertificateExceptions = 64;

using CertificateDigest = std::array<std::uint8_t, 32>;

struct CertificateException {
  SiteKey site;
  CertificateDigest certificate_digest{};

  friend bool operator==(const CertificateException&, const CertificateException&) = default;
};

// One profile's exceptions in the order they were added: at most 64, no two equal.
struct CertificateExceptionList {
  std::vector<CertificateException> exceptions;
};

// Scheme exactly "https" and a non-empty host.
bool is_https_url_with_host(const url::Url& url);
// The exception for the page that failed with this certificate; none for anything but https on a local-network
// host.
std::optional<CertificateException> certificate_exception_for_url(const url::Url& url,
                                                                  const CertificateDigest& digest);
// A repeat is dropped; the 65th different exception pushes out the oldest.
void add_certificate_exception(CertificateExceptionList& list, const CertificateException& exception);
void clear_certificate_exceptions(CertificateExceptionList& list);
// Port 0 stands for the scheme's default. Texts that make no site key have no exception.
bool has_certificate_exception(const CertificateExceptionList& list, std::string_view scheme, std::string_view host,
                               std::uint16_t port, const CertificateDigest& digest);
// Whether the site has an exception for any certificate.
bool site_in_key_list(const CertificateExceptionList& list, std::string_view scheme, std::string_view host,
                      std::uint16_t port);
// With `any`: whether either key is present. Otherwise whether the site equals the first key or the second.
bool site_matches_key_pair(const SiteKey& site, bool any, const std::optional<SiteKey>& first,
                           const std::optional<SiteKey>& second);

}  // namespace nomvel::core
