#include <gtest/gtest.h>

#include "fixture_table.hpp"
#include "nomvel/desktop/security.hpp"

namespace assets_test {

using namespace nomvel::desktop;

struct LookupCase {
  std::string_view request;
  std::string_view found;  // the table path served; empty: not found
  std::string_view error;
};
constexpr LookupCase kLookupCases[] = {
    {"/", "", "asset not found: index.html"},
    {"", "", "asset not found: index.html"},
    {"/browser", "/browser.html", ""},
    {"/browser/", "/browser.html", ""},
    {"browser.html", "/browser.html", ""},
    {"/browser.html", "/browser.html", ""},
    {"/docs", "/docs/index.html", ""},
    {"/assets/", "", "asset not found: assets"},
    {"/assets", "", "asset not found: assets"},
    {"/nomvel-icon%402x.png", "/nomvel-icon@2x.png", ""},
    {"/assets/%61pp-0a1b2c3d.css", "/assets/app-0a1b2c3d.css", ""},
    {"/assets/broken-0a1b2c3d.css", "", "asset not found: assets/broken-0a1b2c3d.css"},
    {"/%ZZ", "", "asset not found: %ZZ"},
    {"/%FF", "", "asset not found: \xEF\xBF\xBD"},
    {"//browser.html", "", "asset not found: /browser.html"},
    {"/index.html", "", "asset not found: index.html"},
};

TEST(AssetLookup, ResolvesWithFallbacksAndRefusesWhatIsMissingOrCorrupt) {
  const fixture_table::FixtureTable fixture;
  const HostContext context = generated_host_context(fixture.table());
  for (const LookupCase& c : kLookupCases) {
    const auto asset = lookup_asset(context, c.request);
    if (c.found.empty()) {
      ASSERT_FALSE(asset) << c.request;
      EXPECT_EQ(asset.error(), c.error) << c.request;
    } else {
      ASSERT_TRUE(asset) << c.request << ": " << asset.error();
      EXPECT_EQ(asset->path, c.found) << c.request;
    }
  }
}

TEST(AssetLookup, DecompressesTheFileAndOnlyPagesCarryAPolicy) {
  const fixture_table::FixtureTable fixture;
  const HostContext context = generated_host_context(fixture.table());
  for (const fixture_table::FixtureFile& file : fixture_table::kFixtureFiles) {
    const auto asset = lookup_asset(context, file.path);
    ASSERT_TRUE(asset) << file.path;
    EXPECT_EQ(asset->bytes, file.bytes) << file.path;
    EXPECT_EQ(asset->policy.has_value(), file.path.ends_with(".html")) << file.path;
  }
}

struct TypeCase {
  std::string_view path;
  std::string_view type;
};
constexpr TypeCase kTypeCases[] = {
    {"/browser.html", "text/html"},           {"/assets/app-0a1b2c3d.js", "text/javascript"},
    {"/assets/app-0a1b2c3d.css", "text/css"}, {"/assets/logo-0a1b2c3d.svg", "image/svg+xml"},
    {"/nomvel-icon.png", "image/png"},        {"/blob.bin", "application/octet-stream"},
};

TEST(AssetLookup, ContentTypes) {
  const fixture_table::FixtureTable fixture;
  const HostContext context = generated_host_context(fixture.table());
  for (const TypeCase& c : kTypeCases) {
    const auto asset = lookup_asset(context, c.path);
    ASSERT_TRUE(asset) << c.path;
    EXPECT_EQ(asset->content_type, c.type) << c.path;
  }
  // The leading bytes win over the name, except for an SVG, which is never sniffed.
  EXPECT_EQ(asset_content_type("/x.bin", fixture_table::kPng), "image/png");
  EXPECT_EQ(asset_content_type("/x.svg", fixture_table::kPng), "image/svg+xml");
}

TEST(AssetLookup, ReadRefusesAMissingPathAndCorruptData) {
  const fixture_table::FixtureTable fixture;
  EXPECT_FALSE(read_embedded_asset(fixture.table(), fixture_table::kBrokenPath));
  EXPECT_FALSE(read_embedded_asset(fixture.table(), "/nothing.js"));
  EXPECT_FALSE(read_embedded_asset(fixture.table(), "/browser.htm"));
  EXPECT_TRUE(read_embedded_asset(fixture.table(), "/browser.html"));
}

void mark_hook_called(const nomvel::url::Url&, HeaderMap& headers) { headers.set("X-Hook", "called"); }

TEST(AssetProtocol, ResponsesOfFoundAndMissingAssets) {
  const fixture_table::FixtureTable fixture;
  const HostContext context = generated_host_context(fixture.table());
  const std::string_view origin = "http://nomvel-app.localhost";

  const auto panel = nomvel::url::parse("http://nomvel-app.localhost/panel.html");
  const AssetResponse page = serve_asset(context, *panel, origin, &mark_hook_called);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.headers.get("Content-Type"), "text/html");
  EXPECT_EQ(page.headers.get("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(page.headers.get("Content-Security-Policy"), page_policy_header(context, "/panel.html"));
  EXPECT_EQ(page.headers.get("X-Hook"), "called");

  const auto style = nomvel::url::parse("http://nomvel-app.localhost/assets/app-0a1b2c3d.css");
  const AssetResponse sheet = serve_asset(context, *style, origin, &mark_hook_called);
  EXPECT_EQ(sheet.status, 200);
  EXPECT_EQ(sheet.headers.get("Content-Type"), "text/css");
  EXPECT_FALSE(sheet.headers.get("Content-Security-Policy"));
  EXPECT_EQ(sheet.body, "body { margin: 0; }\n");

  const auto root = nomvel::url::parse("http://nomvel-app.localhost/");
  const AssetResponse missing = serve_asset(context, *root, origin, &mark_hook_called);
  EXPECT_EQ(missing.status, 500);
  EXPECT_EQ(missing.headers.get("Content-Type"), "text/plain");
  EXPECT_EQ(missing.headers.get("Access-Control-Allow-Origin"), origin);
  EXPECT_EQ(missing.body, "asset not found: index.html");
  EXPECT_FALSE(missing.headers.get("X-Hook"));
  EXPECT_FALSE(missing.headers.get("Content-Security-Policy"));
}

}  // namespace assets_test
