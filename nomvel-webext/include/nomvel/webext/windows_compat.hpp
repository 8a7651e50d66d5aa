#pragma once
// What the Windows page engine's extension support cannot do for an extension, said before it is installed, the
// path length its files may reach there, and the prepared copy that runs under its conditions: a restricted
// manifest, a hidden host page with its script, an observer script the service worker loads first, and a marker
// holding the compatibility key.

#include <cstddef>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/fs_error.hpp"
#include "nomvel/webext/catalog.hpp"
#include "nomvel/webext/json_value.hpp"

namespace nomvel::webext {

inline constexpr std::size_t kWindowsPathMaxUnits = 259;

// The limitation lines that hold for the manifest and its API permissions, in a fixed order.
std::vector<std::string> windows_limitations(const JsonValue& manifest, std::span<const std::string> api);
// The longest path of a file below the folder, relative to it, in UTF-16 code units; links are not entered.
std::expected<std::size_t, platform::FsError> longest_relative_path(const std::string& folder);
// The refusal text when a file would sit past the Windows path limit once the package is at `target`.
std::expected<void, std::string> check_windows_path_length(std::string_view target, std::size_t longest_relative);

inline constexpr std::string_view kWindowsHostFolder = "nomvel-windows-host";
inline constexpr std::string_view kWindowsHostPage = "<!doctype html><meta charset=utf-8><script src=host.js></script>";
inline constexpr std::string_view kWindowsPreparedMarker = "nomvel-windows-prepared.txt";
// Where the service worker loads the observer from, below the extension's root.
inline constexpr std::string_view kWindowsObserverPath = "/nomvel-windows-host/observer.js";
// Opens the digest of every compatibility key: names this manifest transformation and its version.
inline constexpr std::string_view kWindowsCompatDomainTag = "nomvel-windows-manifest-v1:";
inline constexpr std::string_view kManifestV3OnlyText = "Windows currently supports Manifest V3 extensions.";
inline constexpr std::string_view kClickAccessUnavailableText = "On click site access is not available on Windows yet.";

// The three scripts a prepared copy carries, as the program embeds them: the compatibility key follows their text.
struct WindowsHostScripts {
  std::string_view action_reporter;  // reports the action's changes, in the service worker
  std::string_view relay;            // relays tab creation and clicks, in the service worker, before the reporter
  std::string_view host_page;        // "host.js"
};

// The three scripts as this program embeds them (generated from the files in src/windows_host/).
std::string_view windows_action_reporter_script();
std::string_view windows_relay_script();
std::string_view windows_host_page_script();
inline WindowsHostScripts windows_host_scripts() {
  return {windows_action_reporter_script(), windows_relay_script(), windows_host_page_script()};
}

// "windows-" and the first 32 hexadecimal digits of the SHA-256 of the domain tag, the reporter, the relay, the host
// page script and the compact JSON of the allowed sites (null: every site).
std::string windows_compat_key(const std::optional<std::vector<std::string>>& sites, const WindowsHostScripts& scripts);
// Turns the unpacked extension in `folder` into its prepared copy, restricted to `sites` (none: every site). The
// first failure ends it with its text; the folder is complete only on success, and the caller discards it otherwise.
std::expected<void, std::string> prepare_windows_copy(const std::string& folder,
                                                      const std::optional<std::vector<std::string>>& sites,
                                                      const WindowsHostScripts& scripts);
// The same for the site access a catalog entry holds: on-click access cannot be prepared, and leaves the folder as
// it was.
std::expected<void, std::string> prepare_windows_copy_for_access(const std::string& folder, const Access& access,
                                                                 const WindowsHostScripts& scripts);

}  // namespace nomvel::webext
