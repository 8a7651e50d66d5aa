#pragma once
// The managed extension state and what the Extensions page is shown of it: the repository root, each profile's
// catalog file ("profiles/<profile id>.json" under the root) as the commands read it, and one view per catalog
// entry. Light enough for the program's set-up to include.

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/extension_requests.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::desktop {

// The persisted catalog of one extension profile: its entries in installation order. Only what the commands read
// is named; every other key of an entry is passed over.
struct ExtensionAccessAll {
  friend bool operator==(const ExtensionAccessAll&, const ExtensionAccessAll&) = default;
};
struct ExtensionAccessClick {
  friend bool operator==(const ExtensionAccessClick&, const ExtensionAccessClick&) = default;
};
struct ExtensionAccessSites {
  std::vector<std::string> sites;
  friend bool operator==(const ExtensionAccessSites&, const ExtensionAccessSites&) = default;
};
using ExtensionAccess = std::variant<ExtensionAccessAll, ExtensionAccessClick, ExtensionAccessSites>;
struct ExtensionCatalogEntry {
  std::string install;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  bool enabled = false;
  std::string package;
  std::string compat;
  std::vector<std::string> permissions;
  std::vector<std::string> hosts;
  std::optional<std::string> icon;
  std::optional<std::string> held_update;
  ExtensionAccess access;
  bool sideloaded = false;
  bool pinned = false;
  friend bool operator==(const ExtensionCatalogEntry&, const ExtensionCatalogEntry&) = default;
};
struct ExtensionCatalog {
  std::vector<ExtensionCatalogEntry> extensions;
  friend bool operator==(const ExtensionCatalog&, const ExtensionCatalog&) = default;
};
NOMVEL_JSON_TYPE(ExtensionAccess);
NOMVEL_JSON_TYPE(ExtensionCatalogEntry);
NOMVEL_JSON_TYPE(ExtensionCatalog);

// One installed extension as the Extensions page lists it.
struct WebExtensionView {
  std::string profile_id;
  std::string install_id;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  bool enabled = false;
  std::optional<std::string> icon;
  std::string state;  // "running", "starting", "failed" or "off"
  std::optional<std::string> error;
  std::vector<std::string> warnings;
  std::vector<std::string> limitations;
  std::string access;  // "all", "click" or "sites"
  std::vector<std::string> sites;
  bool site_scoped = false;
  bool has_options = false;
  std::optional<std::string> held_update;
  bool sideloaded = false;
  bool pinned = false;
  friend bool operator==(const WebExtensionView&, const WebExtensionView&) = default;
};
NOMVEL_JSON_TYPE(WebExtensionView);

// Below the root: each extension's package folder ("packages/<extension id>/"), which holds its prepared package
// folder (the entry's `package`). The engine installs only folders below "packages".
inline constexpr std::string_view kExtensionPackagesFolderName = "packages";
inline constexpr std::string_view kPackageNotPreparedText =
    "The extension package could not be prepared. Retry, or reinstall it from its original source.";

// The managed extension state: the repository root, whether the start-up load has finished, and the retry of one
// installation (which runs on the blocking pool).
class WebExtensions {
 public:
  explicit WebExtensions(std::filesystem::path root) : root_(std::move(root)) {}
  virtual ~WebExtensions() = default;
  const std::filesystem::path& root() const { return root_; }
  // <root>/profiles/<26-character profile id>.json
  std::filesystem::path catalog_path(core::ids::ProfileId profile) const;
  // The profile's entries; a catalog that is missing or does not read as a whole is empty.
  std::vector<ExtensionCatalogEntry> load_catalog(core::ids::ProfileId profile) const;
  // The extension set of every profile with a catalog ("profiles/<26-character id>.json"): each enabled entry with a
  // valid installation id and extension id whose prepared package folder is a directory, as the record the shell
  // starts it by (the host package written into the folder); every other enabled entry as an extra that does not
  // run, with the preparation's failure text. Disabled entries are left out.
  std::vector<app::ProfileExtensionSet> profile_extension_sets() const;
  bool initial_load_done() const { return initial_load_done_.load(); }
  void mark_initial_load_done() { initial_load_done_.store(true); }
  // Prepares exactly that installation's package again and hands it to the engine; none on success, else the
  // failure's text. Called only while the shell accepts messages.
  virtual std::optional<std::string> retry_installation(const app::ShellActorHandle& shell,
                                                        core::ids::ProfileId profile, core::Ulid install);

 private:
  std::filesystem::path root_;
  std::atomic<bool> initial_load_done_{false};
};

// The state text and failure of an entry from its switch and the engine's run status.
std::pair<std::string, std::optional<std::string>> extension_state_of(bool enabled,
                                                                      const app::ExtensionRunStatus* status,
                                                                      bool initial_load_done);
// One view per entry, in catalog order, each with the run status of its installation.
std::vector<WebExtensionView> build_extension_views(core::ids::ProfileId profile,
                                                    const std::vector<ExtensionCatalogEntry>& entries,
                                                    const std::vector<app::ExtensionRunStatus>& statuses,
                                                    bool initial_load_done);

}  // namespace nomvel::desktop
