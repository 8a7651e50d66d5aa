#pragma once
// Starting an extension in a browser profile: the checks in their order, each refusal with its exact text, then the
// host view, the installation of the extension's folder in the view's profile and the registration among the
// running ones. A start always reports twice, whatever its outcome: its outcome (`ExtensionRuntimeReport`), then
// that the profile's extensions changed (`ToolbarActionsInvalidated`). UI thread only, the engine host borrowed.

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/engine/extension_hosts.hpp"
#include "nomvel/engine/view_accelerators.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform {
class FileSystem;
class UiLoop;
}  // namespace nomvel::platform

namespace nomvel::engine {

class ViewConstructionServices;

inline constexpr std::string_view kProfileUnavailableText = "This profile is unavailable.";
inline constexpr std::string_view kPrivateProfileExtensionsText = "Extensions are unavailable in private profiles.";
inline constexpr std::string_view kEightExtensionsText = "This Windows build supports eight running extensions.";
inline constexpr std::string_view kExtensionProfileStartupPrefix = "Extension profile startup failed: ";
inline constexpr std::string_view kInvalidExtensionIdentityText = "Invalid extension identity.";
inline constexpr std::string_view kExtensionGenerationExhaustedText = "Extension generation exhausted.";
inline constexpr std::string_view kReplacementNotRetiredText =
    "Extension replacement could not retire the previous runtime.";
inline constexpr std::string_view kNavigationGrantsUnavailableText = "Extension navigation grants are unavailable.";
inline constexpr std::string_view kExtensionFolderNotOwnedText = "Extension folder is not in the extension store.";
inline constexpr std::size_t kMaxRunningExtensions = 8;
inline constexpr std::chrono::seconds kExtensionProfileStartupWait{5};

struct ExtensionRuntimeRequest {
  std::string folder;
  ViewKey extension;
  std::string extension_id;
  ViewKey profile;
  ExtensionIdentity identity{};
};

// What a start reports (the record of its `ExtensionRuntimeReport`): the extension's key, the outcome text (the
// extension's "name version" when it started) and whether it started.
struct ExtensionStartOutcome {
  ViewKey extension;
  std::string outcome;
  bool started = false;
};

// The manifest as the extension's folder holds it, "__MSG_" placeholders of its name resolved.
struct ExtensionManifestRead {
  std::string json;
  std::string name;
  std::string version;
};

// The neighbours a start asks, beside the host tables.
class ExtensionStartServices {
 public:
  virtual ~ExtensionStartServices() = default;
  // The profile is closed to new native work, or in the host's set of unavailable profiles.
  virtual bool profile_unavailable(const ViewKey& profile) = 0;
  virtual bool profile_is_private(const ViewKey& profile) = 0;
  // The profile's data path under the engine's data root, checked; its failure text otherwise.
  virtual std::expected<std::string, std::string> check_profile_data_path(const ViewKey& profile) = 0;
  // Starts the profile's browser with extensions allowed, by the deadline; the failure's text otherwise.
  virtual std::expected<void, std::string> bootstrap_extension_profile(const ViewKey& profile,
                                                                       const std::string& data_path,
                                                                       platform::Clock::time_point deadline) = 0;
  // Whether the folder is a canonical folder of the program's own extension store (no link on the way).
  virtual bool folder_is_owned(const std::string& folder) = 0;
  virtual std::expected<ExtensionManifestRead, std::string> read_extension_manifest(const std::string& folder) = 0;
  // Derives the profile's native sets again after an extension may have stayed installed.
  virtual void refresh_profile_native_sets(const ViewKey& profile) = 0;
};

// The extension's options page in its manifest: "options_page" when it is a string, otherwise the text at
// "/options_ui/page"; none for anything else.
std::optional<std::string> extension_options_page(std::string_view manifest_json);
// The key a manifest's "commands" bind to the toolbar action ("_execute_action", or "_execute_browser_action" of the
// older manifests): the Linux key, else the default one, with the runtime's profile, extension and generation left
// for the caller. Only a key held with Ctrl or Alt is taken, as the browser takes it; none for anything else.
std::optional<ExtensionActionShortcut> manifest_action_shortcut(std::string_view manifest_json);

// Whether `folder` is a folder of the extension store at `store_root`: both written canonically (absolute, no "."
// or ".." or empty component), the folder strictly below the root, every component from the root down a directory
// that is no link, and each directory's final path its own. The real check behind `folder_is_owned`.
bool extension_folder_in_store(platform::FileSystem& fs, const std::string& store_root, const std::string& folder);

struct ExtensionStartHost {
  ExtensionHostTables& tables;
  ViewConstructionTables& host;
  ViewConstructionServices& construction;
  ExtensionStartServices& services;
  platform::UiLoop& loop;
};

void start_extension_runtime_task(ExtensionStartHost& host, const ExtensionRuntimeRequest& request);
// Steps 4 and 5 of a start, shared with the removal and a restart: the profile's data path checked and its browser
// started with extensions allowed; the failure's text otherwise.
std::expected<void, std::string> start_extension_profile(ExtensionStartHost& host, const ViewKey& profile);
// The two reports of a start: its outcome (`ExtensionRuntimeReport`), then that the profile's extensions changed.
void report_extension_start(const ExtensionHostTables& tables, const ExtensionRuntimeRequest& request,
                            std::string outcome, bool started);
// What a started extension is reported as: "name version" (the name alone without a version).
std::string extension_description(const ExtensionManifestRead& manifest);

// Disables the extension in the profile: its running runtime is retired (a failure to switch it off is the line
// "extensions: disable failed: " and re-derives the profile's native sets); the profile's change is reported always.
void disable_extension_task(ExtensionStartHost& host, const ViewKey& profile, const ViewKey& extension);

inline constexpr std::string_view kRemovalFailedPrefix = "extensions: removal failed: ";

// Removes the extension from the profile: its running runtime (grant, view and installed extension), or else, in
// a temporary host view, every installed extension whose id is exactly the request's. A failure is one diagnostic
// line; the profile's native sets are derived again when something had been found before it.
void remove_extension_task(ExtensionStartHost& host, const ExtensionRuntimeRequest& request);

}  // namespace nomvel::engine
