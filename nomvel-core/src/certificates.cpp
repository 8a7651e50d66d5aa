/*
 * Keeps a caller-owned list of certificate exceptions, each pairing a site key with a certificate
 * digest, and answers lookups in it. Sites are compared as keys built from a URL or from scheme,
 * host and port, and a site for which no key can be built matches nothing. New entries go to the
 * end, so the front holds the oldest.
 */
#include "nomvel/core/certificates.hpp"

#include <algorithm>

#include "nomvel/core/hosts.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {

bool is_https_url_with_host(const url::Url& url) { return url.scheme() == "https" && !url.host().empty(); }

std::optional<CertificateException> certificate_exception_for_url(const url::Url& url,
                                                                  const CertificateDigest& digest) {
  if (!is_https_url_with_host(url) || !is_valid_certificate_exception_host(url.host())) return std::nullopt;
  auto site = site_key_of_url(url);
  if (!site) return std::nullopt;
  return CertificateException{std::move(*site), digest};
}

void add_certificate_exception(CertificateExceptionList& list, const CertificateException& exception) {
  auto& all = list.exceptions;
  // A repeated exception keeps its old place, so adding it again does not delay its removal.
  if (std::find(all.begin(), all.end(), exception) != all.end()) return;
  // Drops the oldest entries until one place is free, even if the list was over the limit. With a
  // limit of 4 and 6 entries, the first 3 go and the new one makes 4.
  if (all.size() >= kMaxCertificateExceptions) all.erase(all.begin(), all.end() - (kMaxCertificateExceptions - 1));
  all.push_back(exception);
}

void clear_certificate_exceptions(CertificateExceptionList& list) { list.exceptions.clear(); }

bool has_certificate_exception(const CertificateExceptionList& list, std::string_view scheme, std::string_view host,
                               std::uint16_t port, const CertificateDigest& digest) {
  const auto site = make_site_key(scheme, host, port != 0, port);
  return site && std::find(list.exceptions.begin(), list.exceptions.end(), CertificateException{*site, digest}) !=
                     list.exceptions.end();
}

// Ignores the digest, so an exception for any certificate of the site counts.
bool site_in_key_list(const CertificateExceptionList& list, std::string_view scheme, std::string_view host,
                      std::uint16_t port) {
  const auto site = make_site_key(scheme, host, port != 0, port);
  return site && std::any_of(list.exceptions.begin(), list.exceptions.end(),
                             [&](const CertificateException& e) { return e.site == *site; });
}

bool site_matches_key_pair(const SiteKey& site, bool any, const std::optional<SiteKey>& first,
                           const std::optional<SiteKey>& second) {
  // Here the site is not compared at all; one present key is enough.
  if (any) return first.has_value() || second.has_value();
  return (first && site == *first) || (second && site == *second);
}

}  // namespace nomvel::core
