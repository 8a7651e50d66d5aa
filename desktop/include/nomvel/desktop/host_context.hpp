#pragma once
// The host configuration the program is built with: identity, the main window's definition, the content-security
// policies, build, bundle and updater settings, the default window icon, the embedded front-end and the resolved
// capability over the host's own commands. Every value is a constant of the build; nothing is read at run time.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/desktop/assets.hpp"
#include "nomvel/desktop/launch_front.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kProductName = "Nomvel";

// A page of the front-end given by its path within the application ("index.html").
struct ApplicationPath {
  std::string text;
};
// A window's page: an application path or a complete URL.
using WindowPage = std::variant<ApplicationPath, url::Url>;

struct LogicalSize {
  double width = 0;
  double height = 0;
  friend bool operator==(const LogicalSize&, const LogicalSize&) = default;
};

// The main window's definition. Settings not listed here are the host's defaults.
struct WindowDefinition {
  std::string label;
  bool create_at_start = false;
  WindowPage page;
  std::string title;
  LogicalSize inner_size;
  LogicalSize min_inner_size;
  bool centred = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool focus = true, focusable = true, visible = true;
  bool decorations = false;
  bool transparent = true;
  bool shadow = true;
  bool fullscreen = false, maximized = false, always_on_top = false, always_on_bottom = false;
  bool visible_on_all_workspaces = false, content_protected = false, skip_taskbar = false;
  bool drag_drop = true;
  bool link_preview = true, general_autofill = true;
  bool zoom_hotkeys = false, browser_extensions = false, incognito = false, https_scheme = false;
  bool scripts = true;
};

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::string pre_release;
  std::string build;
  friend bool operator==(const SemanticVersion&, const SemanticVersion&) = default;
};

// "major.minor.patch", then "-" and the pre-release and "+" and the build when there are any: how the package
// information writes the running program's version.
std::string version_text(const SemanticVersion& version);

struct PackageInfo {
  std::string name;
  SemanticVersion version;
  std::string authors;
  std::string description;
  std::string crate_name;
};

// A content-security policy: directive name to its sources joined by single spaces, in insertion order.
using ContentSecurityPolicy = std::vector<std::pair<std::string, std::string>>;

// The front-end: a folder of built files (embedded), or a URL it would be loaded from.
struct FrontendFolder {
  std::string path;
};
using FrontendDist = std::variant<FrontendFolder, url::Url>;

struct BuildSettings {
  FrontendDist frontend_dist;
  std::optional<url::Url> dev_url;  // never read by the program itself; the development policy allows it
};

struct BundleSettings {
  std::vector<std::string> icons;
  std::string license;
};

// The updater's settings, written as the JSON object the updater reads (members in this order: endpoints, pubkey,
// windows).
struct UpdaterSettings {
  std::vector<std::string> endpoints;
  std::string pubkey;
  std::string windows_install_mode;
  std::string json() const;
};

inline constexpr std::size_t kWindowIconSide = 16;
struct WindowIcon {
  std::uint32_t width = kWindowIconSide;
  std::uint32_t height = kWindowIconSide;
  std::array<std::uint8_t, kWindowIconSide * kWindowIconSide * 4> rgba{};
};

// A glob over window labels; "*" stands for any run of characters.
class LabelPattern {
 public:
  explicit LabelPattern(std::string pattern) : pattern_(std::move(pattern)) {}
  bool matches(std::string_view label) const;
  std::string_view text() const { return pattern_; }

 private:
  std::string pattern_;
};

// One resolved grant: host commands admitted for web views of the matching windows, from the application's own
// origin only.
struct CapabilityGrant {
  std::vector<LabelPattern> windows;
  bool local_only = true;
  std::vector<std::string> commands;
};

// The six host window commands the front-end's windows may call.
inline constexpr std::array<std::string_view, 6> kGrantedWindowCommands = {
    "window|close",         "window|minimize",       "window|toggle_maximize", "window|internal_toggle_maximize",
    "window|start_dragging", "window|is_fullscreen",
};

struct HostContext {
  std::string identifier;
  std::string product_name;
  PackageInfo package;
  std::vector<WindowDefinition> windows;
  ContentSecurityPolicy csp;
  ContentSecurityPolicy dev_csp;
  BuildSettings build;
  BundleSettings bundle;
  UpdaterSettings updater;
  WindowIcon default_window_icon;
  EmbeddedAssetTable assets;
  std::vector<CapabilityGrant> grants;
};

// The context of this build, holding `assets` unchanged. A built-in value that does not parse stops the process:
// that is a fault of the build, never of the machine.
HostContext generated_host_context(EmbeddedAssetTable assets);

// Whether a web view labelled `window_label`, showing `page`, may call the host command `command`.
bool capability_allows(const HostContext& context, std::string_view window_label, const url::Url& page,
                       std::string_view command);

}  // namespace nomvel::desktop
