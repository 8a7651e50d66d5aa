#pragma once
// The security of the program's own pages: their content-security policy, the origins of the private schemes, the
// headers every internal page carries, and the origin the privileged windows may start on.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/desktop/host_context.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

// The application origin: the front-end is served there without any socket, the host answering its requests
// itself. The host name is the application scheme's under the loopback domain.
inline constexpr std::string_view kApplicationOrigin = "http://nomvel-app.localhost";
inline constexpr std::string_view kApplicationBaseUrl = "http://nomvel-app.localhost/";

inline constexpr std::string_view kMediaScheme = "nomvel-media";
inline constexpr std::string_view kPreviewScheme = "nomvel-preview";
inline constexpr std::string_view kOnboardingScheme = "nomvel-onboarding";
inline constexpr std::string_view kMediaOrigin = "http://nomvel-media.localhost";
inline constexpr std::string_view kPreviewOrigin = "http://nomvel-preview.localhost";
inline constexpr std::string_view kOnboardingOrigin = "http://nomvel-onboarding.localhost";
inline constexpr std::string_view kIpcOrigin = "http://ipc.localhost";

// The made-up hosts the platform layer intercepts: the application origin and the three private schemes. Nothing
// on them may ever reach a socket; a path nobody answers is a 404 of the layer.
inline constexpr std::array<std::string_view, 4> kMadeUpHosts = {
    "nomvel-app.localhost", "nomvel-media.localhost", "nomvel-preview.localhost", "nomvel-onboarding.localhost"};

ContentSecurityPolicy configured_content_security_policy();
ContentSecurityPolicy development_content_security_policy();

// The "Content-Security-Policy" value of a served page: the configured policy with the global script digests and
// the page's own appended to "script-src".
std::string page_policy_header(const HostContext& context, std::string_view page_path);

// A found asset: its decompressed bytes, its content type and, for a page, its policy.
struct Asset {
  std::string path;  // the table path that matched
  std::string bytes;
  std::string_view content_type;
  std::optional<std::string> policy;
};

// Resolves a request path in the embedded table with its fallbacks (".html", "/index.html", "/index.html"); the
// error is "asset not found: " and the path tried.
std::expected<Asset, std::string> lookup_asset(const HostContext& context, std::string_view request_path);

// The type the content's leading bytes name, else the extension's, else "application/octet-stream".
std::string_view asset_content_type(std::string_view path, std::string_view bytes);

// A web view's resource-response hook: sees the request and the response headers being built.
using ResourceResponseHook = void (*)(const url::Url& request, HeaderMap& headers);

struct AssetResponse {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
};

// The asset protocol's answer to a privileged web view on `origin`: 200 with the asset, then the hook; or 500
// "text/plain" with the error text, without the hook.
AssetResponse serve_asset(const HostContext& context, const url::Url& request, std::string_view origin,
                          ResourceResponseHook hook);

// The fixed "Permissions-Policy" of internal pages: 38 features, all denied but "clipboard-write=(self)".
inline constexpr std::string_view kInternalPermissionsPolicy =
    "accelerometer=(), attribution-reporting=(), autoplay=(), browsing-topics=(), camera=(), clipboard-read=(), "
    "clipboard-write=(self), compute-pressure=(), display-capture=(), document-domain=(), encrypted-media=(), "
    "fullscreen=(), gamepad=(), geolocation=(), gyroscope=(), hid=(), idle-detection=(), join-ad-interest-group=(), "
    "local-fonts=(), magnetometer=(), microphone=(), midi=(), payment=(), picture-in-picture=(), "
    "private-state-token-issuance=(), private-state-token-redemption=(), publickey-credentials-get=(), "
    "run-ad-auction=(), screen-wake-lock=(), serial=(), speaker-selection=(), storage-access=(), sync-xhr=(), "
    "unload=(), usb=(), web-share=(), window-management=(), xr-spatial-tracking=()";
static_assert(kInternalPermissionsPolicy.size() == 695);

// Sets "Permissions-Policy", "Referrer-Policy", "X-Content-Type-Options", "X-DNS-Prefetch-Control" and
// "X-Frame-Options", in this order, replacing what the map held under those names.
void internal_page_security_headers(HeaderMap& headers);
// The hook of the chrome web views: the internal-page headers, and "Cache-Control: no-store" for the onboarding page.
void chrome_resource_response_hook(const url::Url& request, HeaderMap& headers);
// The hook of the shared panel: the internal-page headers only.
void panel_resource_response_hook(const url::Url& request, HeaderMap& headers);

// "about:blank", or an http URL on the application host without port and credentials.
bool is_application_origin_url(const url::Url& url);

// The URL a privileged window starts on; "index.html" stands for "browser.html". Anything off the application
// origin, and "about:blank", is refused with "privileged application URL is outside the navigation policy: <url>".
std::expected<url::Url, std::string> resolve_privileged_start_url(const HostContext& context, const WindowPage& page);

}  // namespace nomvel::desktop
