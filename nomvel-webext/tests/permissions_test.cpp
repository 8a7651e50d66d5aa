#include "nomvel/webext/permissions.hpp"

#include <gtest/gtest.h>

#include "webext_fixture.hpp"

namespace nomvel::webext::permissions_test {
namespace {

using Lines = std::vector<std::string>;

TEST(PermissionReview, Lines) {
  const struct {
    std::string_view name;
    Lines api;
    Lines hosts;
    Lines lines;
  } cases[] = {
      {"history hides tabs", {"tabs", "history"}, {}, {"Read and change your browsing history"}},
      {"one history line", {"tabs", "webNavigation"}, {}, {"Read your browsing history"}},
      {"proxy", {"proxy"}, {}, {std::string(kAllSitesLine)}},
      {"debugger", {"debugger"}, {}, {std::string(kAllSitesLine), "Access the page debugger backend"}},
      {"all urls", {"tabs"}, {"<all_urls>"}, {std::string(kAllSitesLine)}},
      {"star host", {}, {"*://*/*"}, {std::string(kAllSitesLine)}},
      {"three hosts",
       {},
       {"https://b.example.com/*", "https://*.a.example.com/*", "http://a.example.com/x"},
       {"Read and change your data on all a.example.com sites, a.example.com, and b.example.com"}},
      {"two hosts", {}, {"https://b.com/*", "https://A.com/*"}, {"Read and change your data on a.com and b.com"}},
      {"duplicates dropped", {}, {"https://a.com/*", "http://a.com/y"}, {"Read and change your data on a.com"}},
      {"five hosts",
       {},
       {"https://e.com/", "https://d.com/", "https://c.com/", "https://b.com/", "https://a.com/"},
       {"Read and change your data on a.com, b.com, c.com, and 2 other sites"}},
      {"four hosts",
       {},
       {"https://d.com/", "https://c.com/", "https://b.com/", "https://a.com/"},
       {"Read and change your data on a.com, b.com, c.com, and 1 other site"}},
      {"no web hosts", {}, {"file:///*", "chrome-extension://abc/*", "https://[::1/*", "https:///x"}, {}},
      {"bracketed host", {}, {"https://[::1]:8080/*"}, {"Read and change your data on [::1]"}},
      {"port dropped", {}, {"wss://a.com:9/*"}, {"Read and change your data on a.com"}},
      {"table order",
       {"ttsEngine", "bookmarks", "nativeMessaging"},
       {},
       {"Read and change your bookmarks", "Communicate with cooperating native applications",
        "Read all text spoken using synthesized speech"}},
  };
  for (const auto& c : cases) EXPECT_EQ(permission_warning_lines(c.api, c.hosts), c.lines) << c.name;
}

TEST(PermissionReview, HostPermissionsFollowTheManifestVersion) {
  const struct {
    std::string_view manifest;
    Lines api;
    Lines hosts;
  } cases[] = {
      {R"({"manifest_version": 2, "permissions": ["tabs", "https://a.com/*", 1, "tabs"]})",
       {"tabs", "tabs"},
       {"https://a.com/*"}},
      {R"({"manifest_version": 3, "permissions": ["tabs", "https://a.com/*"], "host_permissions": ["x", "x"]})",
       {"tabs"},
       {"x"}},
      {R"({"manifest_version": 3.5, "permissions": ["<all_urls>"], "host_permissions": ["<all_urls>"]})",
       {},
       {"<all_urls>"}},
  };
  for (const auto& c : cases) {
    const JsonValue manifest = json_from(c.manifest);
    EXPECT_EQ(api_permissions(manifest), c.api) << c.manifest;
    EXPECT_EQ(manifest_host_permissions(manifest), c.hosts) << c.manifest;
  }
  EXPECT_EQ(permission_summary(json_from(R"({"manifest_version": 3, "permissions": ["history"],
      "content_scripts": [{"matches": ["https://a.com/*"]}]})")),
            (Lines{"Read and change your data on a.com", "Read and change your browsing history"}));
  EXPECT_TRUE(native_messaging_requested(Lines{"nativeMessaging"}, true));
  EXPECT_FALSE(native_messaging_requested(Lines{"nativeMessaging"}, false));
  EXPECT_FALSE(native_messaging_requested(Lines{"tabs"}, true));
}

TEST(SiteRestriction, Patterns) {
  const struct {
    std::string_view pattern;
    Lines sites;
    Lines narrowed;
  } cases[] = {
      {"https://*/*", {"example.com"}, {"https://*.example.com/*"}},
      {"https://www.example.com/path", {"example.com"}, {"https://www.example.com/path"}},
      {"https://example.org/*", {"example.com"}, {}},
      {"ftp://*/*", {"example.com"}, {}},
      {"<all_urls>", {"example.com", "10.0.0.1"}, {"*://*.example.com/*", "*://10.0.0.1/*"}},
      {"http://*.example.com/", {"a.example.com", "example.com"}, {"http://*.a.example.com/", "http://*.example.com/"}},
      {"https://10.0.0.1/x", {"10.0.0.1"}, {"https://10.0.0.1/x"}},
      {"https://a.com", {"a.com"}, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(restrict_host_pattern(c.pattern, c.sites), c.narrowed) << c.pattern;

  const struct {
    std::string_view pattern;
    std::string_view host;
    bool covers;
  } coverage[] = {
      {"a.com", "a.com", true},       {"*.a.com", "a.com", true},   {"*.a.com", "x.a.com", true},
      {"*.a.com", "*.x.a.com", true}, {"*.a.com", "xa.com", false}, {"a.com", "x.a.com", false},
  };
  for (const auto& c : coverage) EXPECT_EQ(host_covers(c.pattern, c.host), c.covers) << c.pattern << " " << c.host;
}

TEST(SiteRestriction, Manifests) {
  const struct {
    std::string_view name;
    std::string_view manifest;
    Lines sites;
    std::expected<std::string, std::string> result;  // the rewritten manifest, or the failure
  } cases[] = {
      {"rewritten",
       R"({"host_permissions": ["https://*/*"], "optional_permissions": ["activeTab", "declarativeNetRequest"],
           "permissions": ["activeTab", "tabs", "<all_urls>"], "optional_host_permissions": "left",
           "content_scripts": [{"matches": ["https://example.org/*"]}, {"matches": ["https://*/*", 1], "js": ["a"]}],
           "name": "x"})",
       {"example.com"},
       R"({"content_scripts": [{"js": ["a"], "matches": ["https://*.example.com/*"]}],
           "host_permissions": ["https://*.example.com/*"], "name": "x", "optional_host_permissions": "left",
           "optional_permissions": ["declarativeNetRequestWithHostAccess"],
           "permissions": ["tabs", "*://*.example.com/*"]})"},
      {"no sites",
       R"({"host_permissions": ["https://*/*"], "content_scripts": [{"matches": ["<all_urls>"]}]})",
       {},
       R"({"content_scripts": [], "host_permissions": []})"},
      {"upper case site", "{}", {"Example.com"}, std::unexpected("Invalid site")},
      {"site with port", "{}", {"example.com:8080"}, std::unexpected("Invalid site")},
      {"wildcard site", "{}", {"*.example.com"}, std::unexpected("Invalid site")},
      {"empty site", "{}", {"a.com", ""}, std::unexpected("Invalid site")},
      {"number permission", R"({"permissions": ["tabs", 5]})", {"a.com"}, std::unexpected("Invalid permission")},
      {"script without matches",
       R"({"content_scripts": [{"js": ["a.js"]}]})",
       {"a.com"},
       std::unexpected("Missing script matches")},
      {"script not an object",
       R"({"content_scripts": ["a.js"]})",
       {"a.com"},
       std::unexpected("Missing script matches")},
  };
  for (const auto& c : cases) {
    JsonValue manifest = json_from(c.manifest);
    const auto restricted = restrict_site_access(manifest, c.sites);
    if (!c.result) {
      EXPECT_EQ(restricted, std::unexpected(c.result.error())) << c.name;
      continue;
    }
    ASSERT_TRUE(restricted) << c.name << ": " << restricted.error();
    EXPECT_EQ(manifest, json_from(*c.result)) << c.name << ": " << manifest.write_indented();
  }
}

}  // namespace
}  // namespace nomvel::webext::permissions_test
