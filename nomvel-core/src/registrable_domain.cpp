#include "nomvel/core/registrable_domain.hpp"

#include <libpsl.h>

#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::core {

std::optional<std::string> registrable_domain_of_url(std::string_view url) {
  const auto parsed = url::parse(url);
  if (!parsed || !parsed->has_host()) return std::nullopt;
  // The parser has already lower-cased and punycode-encoded a domain; an address is no domain at all.
  if (parsed->host_kind() != url::HostKind::Domain) return std::nullopt;
  std::string host(parsed->host());
  if (!host.empty() && host.back() == '.') host.pop_back();
  const psl_ctx_t* list = psl_builtin();
  if (!list) return std::nullopt;
  const char* site = psl_registrable_domain(list, host.c_str());
  if (!site) return std::nullopt;
  return utf8::ascii_lower(site);
}

}  // namespace nomvel::core
