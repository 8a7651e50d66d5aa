/*
 * Sets the content security policy and response headers of the program's own pages, and checks the
 * addresses that privileged windows start from. The configured and development policies share one
 * directive table and differ in their script and connection sources. page_policy_header writes a
 * policy out as header text and adds the script digests for the page being served.
 */
#include "nomvel/desktop/security.hpp"

#include "nomvel/core/navigation.hpp"

namespace nomvel::desktop {

namespace {

static_assert(kApplicationOrigin.substr(7) == core::kApplicationHost);
static_assert(kIpcOrigin.substr(7) == core::kIpcHost);

// Each custom scheme is listed twice, as a bare scheme and as its origin, so that both address
// forms can load images.
std::string image_sources() {
  std::string out = "'self' data:";
  for (const auto& [scheme, origin] : {std::pair{kMediaScheme, kMediaOrigin}, std::pair{kPreviewScheme, kPreviewOrigin}}) {
    out += ' ';
    out += scheme;
    out += ": ";
    out += origin;
  }
  return out;
}

// frame-ancestors, form-action and base-uri do not fall back to default-src, so leaving one out
// would lift that restriction, not tighten it to 'self'.
ContentSecurityPolicy policy_with(std::string_view script_src, std::string connect_src) {
  return {
      {"default-src", "'self'"},
      {"script-src", std::string(script_src)},
      {"style-src", "'self' 'unsafe-inline'"},
      {"img-src", image_sources()},
      {"font-src", "'self' data:"},
      {"connect-src", std::move(connect_src)},
      {"worker-src", "'self'"},
      {"media-src", "'none'"},
      {"object-src", "'none'"},
      {"frame-src", "'none'"},
      {"child-src", "'none'"},
      {"frame-ancestors", "'none'"},
      {"form-action", "'none'"},
      {"base-uri", "'none'"},
  };
}

}  // namespace

ContentSecurityPolicy configured_content_security_policy() {
  return policy_with("'self'", "ipc: " + std::string(kIpcOrigin));
}

ContentSecurityPolicy development_content_security_policy() {
  return policy_with("'self' 'unsafe-eval'",
                     "ipc: " + std::string(kIpcOrigin) + " ws://localhost:1420 http://localhost:1420");
}

// Directives are joined with "; ", and digests follow the sources of script-src alone: first the
// shared ones, then those of entries whose page equals page_path exactly. A page without an entry
// gets just the shared digests.
std::string page_policy_header(const HostContext& context, std::string_view page_path) {
  std::string out;
  for (const auto& [name, sources] : context.csp) {
    if (!out.empty()) out += "; ";
    out += name;
    out += ' ';
    out += sources;
    if (name != "script-src") continue;
    for (std::string_view digest : context.assets.script_digests) {
      out += ' ';
      out += digest;
    }
    for (const PageScriptDigests& page : context.assets.page_digests) {
      if (page.page != page_path) continue;
      for (std::string_view digest : page.digests) {
        out += ' ';
        out += digest;
      }
    }
  }
  return out;
}

void internal_page_security_headers(HeaderMap& headers) {
  headers.set("Permissions-Policy", kInternalPermissionsPolicy);
  headers.set("Referrer-Policy", "no-referrer");
  headers.set("X-Content-Type-Options", "nosniff");
  headers.set("X-DNS-Prefetch-Control", "off");
  headers.set("X-Frame-Options", "DENY");
}

void chrome_resource_response_hook(const url::Url& request, HeaderMap& headers) {
  internal_page_security_headers(headers);
  // The onboarding page must be fetched anew each time: whether it shows depends on state outside the page.
  if (request.path() == "/onboarding.html") headers.set("Cache-Control", "no-store");
}

void panel_resource_response_hook(const url::Url&, HeaderMap& headers) { internal_page_security_headers(headers); }

// about:blank passes here although it has no host; resolve_privileged_start_url refuses it
// separately. An address with a user name, a password or an explicit port is refused.
bool is_application_origin_url(const url::Url& url) {
  if (!url.username().empty() || !url.password().empty()) return false;
  if (url.href() == "about:blank") return true;
  return url.scheme() == "http" && url.host() == core::kApplicationHost && !url.port();
}

std::expected<url::Url, std::string> resolve_privileged_start_url(const HostContext& context, const WindowPage& page) {
  std::optional<url::Url> resolved;
  if (const auto* path = std::get_if<ApplicationPath>(&page)) {
    const url::Url* front_end = std::get_if<url::Url>(&context.build.frontend_dist);
    // Declared outside the condition because base may refer to it until the path has been parsed.
    std::optional<url::Url> origin_base;
    if (front_end == nullptr) origin_base = url::parse(kApplicationBaseUrl);
    const url::Url& base = front_end != nullptr ? *front_end : *origin_base;
    const std::string_view text = path->text == "index.html" ? std::string_view("browser.html") : path->text;
    resolved = url::parse(text, &base);
    if (!resolved) return std::unexpected("invalid application path: " + std::string(text));
  } else {
    resolved = std::get<url::Url>(page);
  }
  if (!is_application_origin_url(*resolved) || resolved->href() == "about:blank") {
    return std::unexpected("privileged application URL is outside the navigation policy: " +
                           std::string(resolved->href()));
  }
  return *std::move(resolved);
}

}  // namespace nomvel::desktop
