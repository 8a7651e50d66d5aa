#include "nomvel/desktop/host_context.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "nomvel/desktop/security.hpp"

namespace nomvel::desktop {

namespace {

url::Url parse_built_in_url(std::string_view text) {
  auto parsed = url::parse(text);
  if (!parsed) {
    std::fprintf(stderr, "built-in URL does not parse: %.*s\n", static_cast<int>(text.size()), text.data());
    std::abort();
  }
  return *std::move(parsed);
}

WindowIcon default_icon() {
  // A filled square in the product colour with a one-pixel transparent margin.
  WindowIcon icon;
  for (std::size_t y = 0; y < kWindowIconSide; ++y) {
    for (std::size_t x = 0; x < kWindowIconSide; ++x) {
      const bool margin = x == 0 || y == 0 || x == kWindowIconSide - 1 || y == kWindowIconSide - 1;
      std::uint8_t* px = icon.rgba.data() + (y * kWindowIconSide + x) * 4;
      px[0] = 0x2b;
      px[1] = 0x5f;
      px[2] = 0xd9;
      px[3] = margin ? 0 : 0xff;
    }
  }
  return icon;
}

// Matches `label` against a glob whose only wildcard is "*".
bool glob_matches(std::string_view pattern, std::string_view label) {
  std::size_t p = 0, l = 0, star = std::string_view::npos, resume = 0;
  while (l < label.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      resume = l;
    } else if (p < pattern.size() && pattern[p] == label[l]) {
      ++p;
      ++l;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      l = ++resume;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

}  // namespace

bool LabelPattern::matches(std::string_view label) const { return glob_matches(pattern_, label); }

std::string version_text(const SemanticVersion& version) {
  std::string text = std::to_string(version.major) + "." + std::to_string(version.minor) + "." +
                     std::to_string(version.patch);
  if (!version.pre_release.empty()) text += "-" + version.pre_release;
  if (!version.build.empty()) text += "+" + version.build;
  return text;
}

std::string UpdaterSettings::json() const {
  // Every text here is a constant of the build without quotes or backslashes.
  std::string out = "{\"endpoints\":[";
  for (std::size_t i = 0; i < endpoints.size(); ++i) out += (i ? ",\"" : "\"") + endpoints[i] + "\"";
  out += "],\"pubkey\":\"" + pubkey + "\",\"windows\":{\"installMode\":\"" + windows_install_mode + "\"}}";
  return out;
}

HostContext generated_host_context(EmbeddedAssetTable assets) {
  HostContext context;
  context.identifier = std::string(kApplicationIdentifier);
  context.product_name = std::string(kProductName);
  context.package = {.name = "Nomvel",
                     .version = {1, 0, 8, {}, {}},
                     .authors = {},
                     .description = {},
                     .crate_name = "nomvel-desktop"};

  WindowDefinition main{.label = "main",
                        .create_at_start = false,
                        .page = ApplicationPath{"index.html"},
                        .title = "Nomvel",
                        .inner_size = {1200, 800},
                        .min_inner_size = {680, 480}};
  context.windows.push_back(std::move(main));

  context.csp = configured_content_security_policy();
  context.dev_csp = development_content_security_policy();
  context.build = {.frontend_dist = FrontendFolder{"../frame/dist"},
                   .dev_url = parse_built_in_url("http://localhost:1420/")};
  context.bundle = {.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                              "icons/icon.ico"},
                    .license = "LicenseRef-Nomvel-Proprietary"};
  // The feed is the latest release's "latest.json"; with the key left empty the updater stays unavailable.
  context.updater = {.endpoints = {"https://github.com/nomvel/nomvel-desktop/releases/latest/download/latest.json"},
                     .pubkey = "",
                     .windows_install_mode = "passive"};
  context.default_window_icon = default_icon();
  context.assets = assets;

  CapabilityGrant grant;
  grant.windows = {LabelPattern("main"), LabelPattern("browser-*")};
  grant.local_only = true;
  for (std::string_view command : kGrantedWindowCommands) grant.commands.emplace_back(command);
  context.grants.push_back(std::move(grant));
  return context;
}

bool capability_allows(const HostContext& context, std::string_view window_label, const url::Url& page,
                       std::string_view command) {
  const bool local = page.href() != "about:blank" && is_application_origin_url(page);
  for (const CapabilityGrant& grant : context.grants) {
    if (grant.local_only && !local) continue;
    const bool window = std::ranges::any_of(grant.windows, [&](const LabelPattern& p) { return p.matches(window_label); });
    if (window && std::ranges::find(grant.commands, command) != grant.commands.end()) return true;
  }
  return false;
}

}  // namespace nomvel::desktop
