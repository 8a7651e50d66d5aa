/*
 * Checks the headers and URL rules that the desktop host applies to its own pages: the content
 * security policy per page, a fixed group of response headers, the cache rule for onboarding, the
 * application origin and the privileged start URL. Several tests walk a constexpr table of inputs
 * and expected results, so a new case is usually one more row. For the policy, a HostContext goes
 * through page_policy_header or an asset lookup into one string, which parse_policy splits back
 * into ordered pairs for comparison. The tests share no mutable state and can run in any order.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "fixture_table.hpp"
#include "nomvel/desktop/security.hpp"

namespace security_test {

using namespace nomvel::desktop;

// Splits at the exact two-character separator "; " and then at the first space of a directive.
// "font-src 'self' data:; base-uri 'none'" becomes {"font-src", "'self' data:"} and {"base-uri",
// "'none'"}. Order and duplicates are kept, so callers can check both; an empty header gives an
// empty list.
std::vector<std::pair<std::string, std::string>> parse_policy(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!header.empty()) {
    // find answers npos when no separator is left; capping it at the size makes the last directive
    // run to the end of the text.
    const std::size_t end = std::min(header.find("; "), header.size());
    const std::string_view directive = header.substr(0, end);
    const std::size_t space = directive.find(' ');
    out.emplace_back(directive.substr(0, space), space == std::string_view::npos ? "" : directive.substr(space + 1));
    // The last directive has no separator, so end + 2 would pass the end of the text, and
    // remove_prefix with more than the size is undefined behaviour.
    header.remove_prefix(std::min(end + 2, header.size()));
  }
  return out;
}

struct DirectiveCase {
  std::string_view name;
  std::string_view sources;
};
// Thirteen rows: script-src is left out because its value depends on the fixture's digests, and
// the test builds it separately. Source lists are compared as whole text, so the order of sources
// counts.
constexpr DirectiveCase kServedDirectives[] = {
    {"default-src", "'self'"},
    {"style-src", "'self' 'unsafe-inline'"},
    {"img-src",
     "'self' data: nomvel-media: http://nomvel-media.localhost nomvel-preview: http://nomvel-preview.localhost"},
    {"font-src", "'self' data:"},
    {"connect-src", "ipc: http://ipc.localhost"},
    {"worker-src", "'self'"},
    {"media-src", "'none'"},
    {"object-src", "'none'"},
    {"frame-src", "'none'"},
    {"child-src", "'none'"},
    {"frame-ancestors", "'none'"},
    {"form-action", "'none'"},
    {"base-uri", "'none'"},
};

TEST(ContentSecurityPolicy, ServedPageHeaderHasTheFourteenDirectivesAndOneDigestPerScript) {
  const fixture_table::FixtureTable fixture;
  const HostContext context = generated_host_context(fixture.table());
  const auto asset = lookup_asset(context, "/panel.html");
  ASSERT_TRUE(asset && asset->policy);
  const auto directives = parse_policy(*asset->policy);
  ASSERT_EQ(directives.size(), 14u) << *asset->policy;
  std::map<std::string, std::string> by_name(directives.begin(), directives.end());
  // A map keeps one entry per name, so fourteen entries after fourteen parsed pairs prove that no
  // directive is repeated.
  ASSERT_EQ(by_name.size(), 14u);
  for (const DirectiveCase& c : kServedDirectives) EXPECT_EQ(by_name[std::string(c.name)], c.sources) << c.name;

  // The expected value starts with 'self' and adds the digests in the fixture's order, one space
  // before each.
  std::string script_src = "'self'";
  for (std::string_view digest : fixture.digests()) script_src += " " + std::string(digest);
  EXPECT_EQ(by_name["script-src"], script_src);
  EXPECT_EQ(fixture.digests().size(), 2u);  // the fixture's two ".js" files
  // The policy attached to a looked-up asset and the one asked for by path must be the same text.
  EXPECT_EQ(*asset->policy, page_policy_header(context, "/panel.html"));
  // The onboarding scheme is not an image source of the application's pages.
  EXPECT_EQ(by_name["img-src"].find("nomvel-onboarding"), std::string::npos);
}

// 'sha256-g' is in the list shared by the pages and 'sha256-p' belongs to the panel alone, so the
// panel gets 'self', g, p in that order while the browser page, with an empty list of its own,
// gets 'self' and g.
TEST(ContentSecurityPolicy, PageDigestsFollowTheGlobalOnes) {
  static constexpr std::string_view kGlobal[] = {"'sha256-g'"};
  static constexpr std::string_view kPanel[] = {"'sha256-p'"};
  static constexpr PageScriptDigests kPages[] = {{"/panel.html", kPanel}, {"/browser.html", {}}};
  const HostContext context = generated_host_context({{}, kGlobal, kPages});
  using Directive = std::pair<std::string, std::string>;
  const auto panel = parse_policy(page_policy_header(context, "/panel.html"));
  const auto browser = parse_policy(page_policy_header(context, "/browser.html"));
  EXPECT_NE(std::ranges::find(panel, Directive("script-src", "'self' 'sha256-g' 'sha256-p'")), panel.end());
  EXPECT_NE(std::ranges::find(browser, Directive("script-src", "'self' 'sha256-g'")), browser.end());
}

TEST(ContentSecurityPolicy, DevelopmentPolicyDiffersOnlyInScriptsAndConnections) {
  const ContentSecurityPolicy configured = configured_content_security_policy();
  const ContentSecurityPolicy development = development_content_security_policy();
  ASSERT_EQ(configured.size(), 14u);
  ASSERT_EQ(development.size(), 14u);
  // Comparing by index also requires both policies to list their directives in the same order.
  for (std::size_t i = 0; i < configured.size(); ++i) {
    EXPECT_EQ(configured[i].first, development[i].first);
    if (configured[i].first == "script-src") {
      EXPECT_EQ(development[i].second, "'self' 'unsafe-eval'");
    } else if (configured[i].first == "connect-src") {
      EXPECT_EQ(development[i].second, "ipc: http://ipc.localhost ws://localhost:1420 http://localhost:1420");
    } else {
      EXPECT_EQ(configured[i].second, development[i].second) << configured[i].first;
    }
  }
}

TEST(ScriptDigest, KnownHashAndLength) {
  // SHA-256 of "abc", standard base64.
  const std::string digest = nomvel::desktop::embed::script_digest_source("abc");
  EXPECT_EQ(digest, "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
  // The length is 8 characters for 'sha256- with its opening quote, 44 for the base64 of 32 bytes,
  // and 1 for the closing quote. It does not depend on the script, so an empty one gives 53 as
  // well.
  EXPECT_EQ(digest.size(), 53u);
  EXPECT_EQ(nomvel::desktop::embed::script_digest_source("").size(), 53u);
}

struct HeaderCase {
  std::string_view name;
  std::string_view value;
};
constexpr HeaderCase kSecurityHeaders[] = {
    {"Permissions-Policy", kInternalPermissionsPolicy}, {"Referrer-Policy", "no-referrer"},
    {"X-Content-Type-Options", "nosniff"},              {"X-DNS-Prefetch-Control", "off"},
    {"X-Frame-Options", "DENY"},
};

TEST(InternalPageHeaders, SetsFiveHeadersInOrderReplacingEarlierValues) {
  HeaderMap headers;
  headers.set("Content-Type", "text/html");
  // Lower case on purpose: unless names match regardless of case, this entry would survive next to
  // the new X-Frame-Options and make seven entries instead of six.
  headers.set("x-frame-options", "SAMEORIGIN");
  headers.set("Referrer-Policy", "unsafe-url");
  internal_page_security_headers(headers);
  const auto entries = headers.entries();
  ASSERT_EQ(entries.size(), 6u);
  EXPECT_EQ(entries[0].first, "Content-Type");
  // The five follow Content-Type in table order, so a replaced header moves to its new place:
  // X-Frame-Options was second before the call and is last after it.
  for (std::size_t i = 0; i < std::size(kSecurityHeaders); ++i) {
    EXPECT_EQ(entries[i + 1].first, kSecurityHeaders[i].name);
    EXPECT_EQ(entries[i + 1].second, kSecurityHeaders[i].value);
  }
}

TEST(InternalPageHeaders, PermissionsPolicyDeniesAllButClipboardWrite) {
  std::string_view text = kInternalPermissionsPolicy;
  EXPECT_EQ(text.size(), 695u);
  EXPECT_TRUE(text.starts_with("accelerometer=(), attribution-reporting=()"));
  EXPECT_TRUE(text.ends_with("xr-spatial-tracking=()"));
  std::size_t features = 0;
  std::vector<std::string_view> granted;
  // Same splitting as in parse_policy, with ", " as separator. A feature that ends in "=()" has an
  // empty allow list; whatever does not is collected as granted.
  while (!text.empty()) {
    const std::size_t end = std::min(text.find(", "), text.size());
    const std::string_view feature = text.substr(0, end);
    ++features;
    if (!feature.ends_with("=()")) granted.push_back(feature);
    text.remove_prefix(std::min(end + 2, text.size()));
  }
  EXPECT_EQ(features, 38u);
  EXPECT_EQ(granted, std::vector<std::string_view>{"clipboard-write=(self)"});
}

struct HookCase {
  std::string_view request;
  bool no_store;
};
// The query is ignored but the path must match exactly: a trailing slash, an extra folder or a
// dropped ".html" makes it a different page.
constexpr HookCase kHookCases[] = {
    {"http://nomvel-app.localhost/onboarding.html", true},
    {"http://nomvel-app.localhost/onboarding.html?from=start", true},
    {"http://nomvel-app.localhost/onboarding.html/", false},
    {"http://nomvel-app.localhost/x/onboarding.html", false},
    {"http://nomvel-app.localhost/browser.html", false},
    {"http://nomvel-app.localhost/onboarding", false},
};

TEST(ResourceResponseHooks, ChromeMarksOnlyTheOnboardingPageAndThePanelNever) {
  for (const HookCase& c : kHookCases) {
    const auto request = nomvel::url::parse(c.request);
    ASSERT_TRUE(request) << c.request;
    HeaderMap chrome;
    // Starts from another value, so that no-store can come only from the hook.
    chrome.set("Cache-Control", "max-age=60");
    chrome_resource_response_hook(*request, chrome);
    EXPECT_EQ(chrome.get("X-Frame-Options"), "DENY");
    EXPECT_EQ(chrome.get("Cache-Control") == "no-store", c.no_store) << c.request;

    HeaderMap panel;
    panel_resource_response_hook(*request, panel);
    // The map started empty, so five entries are the protection headers alone, for the onboarding
    // address too.
    EXPECT_EQ(panel.entries().size(), 5u);
    EXPECT_FALSE(panel.get("Cache-Control")) << c.request;
  }
}

struct OriginCase {
  std::string_view url;
  bool application;
};
// The row under example.com would pass a check that compared just the start of the host. Capitals
// are accepted in the host, while a user name, a password, another port or another scheme is
// refused.
constexpr OriginCase kOriginCases[] = {
    {"http://nomvel-app.localhost/", true},
    {"http://nomvel-app.localhost/browser.html?x=1#top", true},
    {"http://NOMVEL-APP.localhost/panel.html", true},
    {"http://nomvel-app.localhost:80/", true},  // the default port is no explicit port
    {"about:blank", true},
    {"about:blank#x", false},
    {"about:srcdoc", false},
    {"http://user@nomvel-app.localhost/", false},
    {"http://:secret@nomvel-app.localhost/", false},
    {"http://nomvel-app.localhost:8080/", false},
    {"https://nomvel-app.localhost/", false},
    {"http://nomvel-app.localhost.example.com/", false},
    {"http://localhost/", false},
    {"http://nomvel-onboarding.localhost/onboarding.html", false},
};

TEST(ApplicationOrigin, AcceptsOnlyThePlainHttpOriginAndAboutBlank) {
  for (const OriginCase& c : kOriginCases) {
    const auto url = nomvel::url::parse(c.url);
    ASSERT_TRUE(url) << c.url;
    EXPECT_EQ(is_application_origin_url(*url), c.application) << c.url;
  }
}

struct StartCase {
  bool is_url;
  std::string_view page;
  std::string_view result;  // the URL, or the error
  bool ok;
};
// Paths are resolved like links on the application origin: ".." stops at the root,
// "//example.com/x" replaces the host, and a full URL replaces everything. "index.html" without a
// slash leads to the browser page, "/index.html" does not. about:blank counts as application
// origin in the table above but is refused as a start page.
constexpr StartCase kStartCases[] = {
    {false, "index.html", "http://nomvel-app.localhost/browser.html", true},
    {false, "panel.html", "http://nomvel-app.localhost/panel.html", true},
    {false, "assets/../panel.html", "http://nomvel-app.localhost/panel.html", true},
    {false, "../../browser.html", "http://nomvel-app.localhost/browser.html", true},
    {false, "/index.html", "http://nomvel-app.localhost/index.html", true},
    {false, "//example.com/x",
     "privileged application URL is outside the navigation policy: http://example.com/x", false},
    {false, "https://nomvel-app.localhost/browser.html",
     "privileged application URL is outside the navigation policy: https://nomvel-app.localhost/browser.html", false},
    {false, "http://[", "invalid application path: http://[", false},
    {true, "about:blank", "privileged application URL is outside the navigation policy: about:blank", false},
    {true, "http://nomvel-app.localhost/panel.html", "http://nomvel-app.localhost/panel.html", true},
    {true, "http://nomvel-app.localhost:1420/browser.html",
     "privileged application URL is outside the navigation policy: http://nomvel-app.localhost:1420/browser.html",
     false},
    {true, "http://admin@nomvel-app.localhost/browser.html",
     "privileged application URL is outside the navigation policy: http://admin@nomvel-app.localhost/browser.html",
     false},
};

TEST(PrivilegedStartUrl, ResolvesOnTheApplicationOriginAndRefusesTheRest) {
  const HostContext context = generated_host_context({});
  for (const StartCase& c : kStartCases) {
    WindowPage page = ApplicationPath{std::string(c.page)};
    // The parse result is dereferenced without a check, so a row with is_url set must hold an
    // address that parses.
    if (c.is_url) page = *nomvel::url::parse(c.page);
    const auto url = resolve_privileged_start_url(context, page);
    if (c.ok) {
      ASSERT_TRUE(url) << c.page << ": " << url.error();
      EXPECT_EQ(url->href(), c.result);
    } else {
      ASSERT_FALSE(url) << c.page;
      EXPECT_EQ(url.error(), c.result);
    }
  }
  // The configured main window starts on the browser page.
  const auto main = resolve_privileged_start_url(context, context.windows[0].page);
  ASSERT_TRUE(main);
  EXPECT_EQ(main->href(), "http://nomvel-app.localhost/browser.html");
}

}  // namespace security_test
