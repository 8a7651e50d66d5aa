#pragma once
// The managed extension state and what the Extensions page is shown of it: the repository root, each profile's
// catalog file ("profiles/<profile id>.json" under the root) as the commands read it, and one view per catalog
// entry. Light enough for the program's set-up to include.

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/shell/extension_requests.hpp"
#include "nomvel/app/shell/extension_runtimes.hpp"
#include "nomvel/core/extensions/profiles.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/ipc/extensions.hpp"
#include "nomvel/json/json.hpp"
#include "nomvel/webext/catalog.hpp"
#include "nomvel/webext/windows_compat.hpp"

namespace nomvel::desktop {

class ExtensionStore;

// The persisted catalog of one extension profile, as the extension component reads and writes it.
using ExtensionAccessAll = webext::AccessAll;
using ExtensionAccessClick = webext::AccessClick;
using ExtensionAccessSites = webext::AccessSites;
using ExtensionAccess = webext::Access;
using ExtensionCatalogEntry = webext::CatalogEntry;
using ExtensionCatalog = webext::Registry;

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
// A prepared package folder is named by one plain component.
bool plain_package_folder_name(std::string_view name);

// The profile a catalog file of the "profiles" folder belongs to.
inline std::optional<core::ids::ProfileId> profile_id_of_file_name(std::string_view name) {
  return webext::catalog_profile_of_file_name(name);
}
inline constexpr std::string_view kPackageNotPreparedText =
    "The extension package could not be prepared. Retry, or reinstall it from its original source.";

inline constexpr std::string_view kExtensionsBusyText = "Extensions are busy. Try again in a moment.";
// The process's extension operations: at most eight at once; a ninth is refused at once rather than queued.
inline constexpr std::uint32_t kMaxExtensionOperations = 8;
class ExtensionOperationSlot {
 public:
  ExtensionOperationSlot(ExtensionOperationSlot&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  ExtensionOperationSlot& operator=(ExtensionOperationSlot&&) = delete;
  ExtensionOperationSlot(const ExtensionOperationSlot&) = delete;
  ~ExtensionOperationSlot();

 private:
  friend std::expected<ExtensionOperationSlot, std::string_view> acquire_extension_operation_slot();
  ExtensionOperationSlot() = default;
  bool held_ = true;
};
std::expected<ExtensionOperationSlot, std::string_view> acquire_extension_operation_slot();
std::uint32_t extension_operations_running();

// ---- Stored originals and the preparation pass ------------------------------------------------------------------

inline constexpr std::string_view kReviewedSourceChangedText = "The reviewed package source changed.";
inline constexpr std::string_view kSourceIdentityTakenText =
    "A different package already occupies the source identity.";
inline constexpr std::string_view kStablePackageIdentityText =
    "On Windows, use a signed CRX or an unpacked extension with a manifest key. A stable native identity is required.";
inline constexpr std::string_view kStorePackageUnavailableText =
    "The verified Store package is unavailable; review its signed update again.";
inline constexpr std::string_view kOriginalIdentityChangedText = "The original package identity changed.";
inline constexpr std::string_view kOriginalVersionChangedText = "The original package version changed.";
using webext::kClickAccessUnavailableText;
inline constexpr std::string_view kCommitDeferredCleanupLog =
    "extensions: could not commit prepared packages; cache cleanup deferred";
// Failures one pass hands to the engine; any further ones are only logged.
inline constexpr std::size_t kMaxPreparationFailures = 64;

// The original package as the person gave it: the bytes of a CRX or a zip, or a folder.
struct ExtensionPackageOriginal {
  std::shared_ptr<const std::string> bytes;
  bool crx = false;
  std::filesystem::path folder;
};
// "crx-" or "zip-" and the SHA-256 of the bytes, or "src-" and the folder's package digest: the name the original
// is stored by, so the same package is stored once and another one never under its name.
std::expected<std::string, std::string> source_identity(const ExtensionPackageOriginal& original);
// Stores the original in the extension's package folder under its identity, which must be `expected`; an original
// already stored there is kept when its content is the same and refused otherwise. Safe against a concurrent store
// of the same package: the bytes are written to an exclusive temporary file and hard-linked into place.
std::optional<std::string> store_package_source(const std::filesystem::path& extension_folder,
                                                std::string_view expected, const ExtensionPackageOriginal& original);
// The key of what the prepared copy was built for: its site access and the scripts this build writes into it.
std::string extension_compat_key(const ExtensionAccess& access);
// Turns the unpacked package in `folder` into its prepared copy for `access` (the restricted manifest, the host
// page and the worker's observer, the marker): the text of the first failure, the folder then to be discarded.
std::optional<std::string> prepare_package_copy(const std::filesystem::path& folder, const ExtensionAccess& access);
// The failure text when a file of `package` would sit past the path length extensions can use once the package is
// placed in `extension_folder` under its "pkg-" name.
std::optional<std::string> check_package_path_length(const std::filesystem::path& extension_folder,
                                                     const std::filesystem::path& package);
// "pkg-" and 16 hexadecimal digits of the original's identity, the compatibility key and the content digest.
std::string package_folder_name(std::string_view identity, std::string_view compat, std::string_view digest);

// What the engine is told about one enabled installation.
struct PackageDescriptor {
  std::string package_path;
  core::Ulid install;
  std::string extension_id;
  std::string version;
  std::string started;
  std::vector<std::string> permissions;
  std::vector<std::string> host_grants;
  bool native_messaging = false;
  bool publisher_verified = false;
  bool restart = false;
  friend bool operator==(const PackageDescriptor&, const PackageDescriptor&) = default;
};
PackageDescriptor build_package_descriptor(const std::filesystem::path& package_path,
                                           const ExtensionCatalogEntry& entry, core::Ulid install, bool restart);
struct PreparationFailure {
  core::Ulid install;
  std::string extension_id;
  std::string version;
  std::string text;
};
// Keeps the package cleanup away while a pass's result is neither committed nor dropped.
class PreparationHold {
 public:
  explicit PreparationHold(std::atomic<std::uint32_t>* counter) : counter_(counter) {}
  PreparationHold(PreparationHold&& other) noexcept : counter_(std::exchange(other.counter_, nullptr)) {}
  PreparationHold& operator=(PreparationHold&&) = delete;
  ~PreparationHold() {
    if (counter_ != nullptr) counter_->fetch_sub(1);
  }

 private:
  std::atomic<std::uint32_t>* counter_;
};
struct PreparationResult {
  std::optional<core::Ulid> restriction;
  std::string catalog_bytes;
  std::vector<ExtensionCatalogEntry> entries;
  bool changed = false;
  std::vector<PackageDescriptor> descriptors;
  std::vector<PreparationFailure> failures;
  PreparationHold hold;
};

// ---- Reviews and installation -----------------------------------------------------------------------------------

// What the person is shown of a package before it is installed.
struct WebExtensionReview {
  std::string review_id;
  std::string id;
  std::string name;
  std::string version;
  std::string description;
  std::vector<std::string> warnings;
  std::vector<std::string> limitations;
  std::optional<std::string> icon;
  bool update = false;
  bool from_file = false;
  friend bool operator==(const WebExtensionReview&, const WebExtensionReview&) = default;
};
NOMVEL_JSON_TYPE(WebExtensionReview);

inline constexpr std::string_view kNothingToInstallText = "Nothing is waiting to be installed.";
inline constexpr std::string_view kInstallationFailedText = "Installation failed.";
inline constexpr std::string_view kReviewProfileChangedText =
    "The extension profile changed. Choose the package again.";
inline constexpr std::string_view kChangedSinceReviewText =
    "The extension changed since review. Review it again before installing.";
inline constexpr std::string_view kExtensionProfileRemovedText = webext::kExtensionProfileRemovedText;
inline constexpr std::string_view kTooManyPendingInstallationsText = "Too many extension installations are pending.";
inline constexpr std::string_view kDownloadsUnavailableText = "Downloads are unavailable.";
inline constexpr std::string_view kFileUnreadableText = "That file can't be read.";
inline constexpr std::string_view kExtensionTooLargeText = "The extension is too large.";
inline constexpr std::string_view kPackageNotSignedText = "The package isn't correctly signed.";
inline constexpr std::string_view kPackageNotSignedByPublisherText =
    "The package isn't correctly signed by its publisher.";
inline constexpr std::string_view kNotInstalledText = "That extension isn't installed.";
inline constexpr std::string_view kAlreadyInstalledText = "This version of the extension is already installed.";
inline constexpr std::string_view kStoreInstallHoldsIdentityText =
    "An extension from the Chrome Web Store with this identity is already installed. Remove it first to install "
    "this file.";
inline constexpr std::string_view kCatalogUnavailableText = webext::kExtensionStateUnavailableText;
inline constexpr std::string_view kNoValidVersionText = "The extension has no valid version.";
inline constexpr std::string_view kInvalidProfileText = "Invalid profile.";
inline constexpr std::string_view kInvalidRequestText = "Invalid request.";
// Access requests kept for their answers at once; a newer one pushes out the oldest.
inline constexpr std::size_t kMaxPendingAccessRequests = 64;
inline constexpr std::string_view kRunLimitLimitation =
    "This browser can run eight extensions at once across all profiles. This extension will wait until you disable "
    "or remove another running extension.";
// "The package can't be unpacked safely (<reason>)."
std::string unpack_refusal_text(std::string_view reason);
// "The extension's manifest is invalid (<reason>)."
std::string manifest_refusal_text(std::string_view reason);
// "The extension can't be prepared (<reason>)."
std::string prepare_refusal_text(std::string_view reason);
// The browser this build runs extensions in no longer starts the older manifest form.
inline constexpr std::string_view kManifestV3OnlyReason = "Windows currently supports Manifest V3 extensions.";

// What a package folder may hold before staging refuses it: no more files, bytes or levels than these.
inline constexpr std::size_t kMaxPackageFiles = 4'096;
inline constexpr std::uintmax_t kMaxPackageBytes = 128u << 20;
inline constexpr std::size_t kMaxPackageDepth = 24;
inline constexpr std::size_t kMaxManifestBytes = 1u << 20;
// How many extensions run at once across all profiles; a review of one more says it will wait.
inline constexpr std::size_t kMaxRunningExtensions = 8;

// A package to review: the local path the person named, or the bytes of a store download (never written to a file
// of its own before staging) with the identifier the store was asked for, which its signature must carry.
struct ExtensionPackageSource {
  std::filesystem::path path;
  bool from_file = false;
  std::optional<std::string> downloaded;
  std::string signed_as;
};

// The review the manager holds, with what it was prepared for and the staged copy it was read from.
struct PendingExtensionReview {
  WebExtensionReview review;
  core::ids::ProfileId profile;
  std::filesystem::path staging;  // the review's own folder; the package is its "package" folder
  std::string digest;             // of every staged file's path and bytes, as reviewed
  std::string compat;             // the compatibility key of the access the staged copy was prepared for
  std::vector<std::string> permissions;
  std::vector<std::string> hosts;
  bool publisher_verified = false;
  // The original it was staged from (a folder original is the staged copy "<staging>.src" beside the review's
  // folder) and its identity, stored beside the prepared package when it is installed.
  ExtensionPackageOriginal original;
  std::string source;
  // An update found by the background check: the installation it replaces, which must still be the profile's entry
  // (not sideloaded) when it is installed.
  std::optional<std::string> replaces_install;
};
struct ClaimedExtensionReview {
  PendingExtensionReview pending;
  ExtensionOperationSlot slot;
};
// One pending installation in the registry of installations in progress (at most 64 live at once); let go of by
// `install_reviewed_package` or `discard_staged_package`.
struct ExtensionRegistration {
  core::Ulid install;
  std::shared_ptr<core::extensions::PendingInstallation> lease;  // live while the installation runs
};

// One change of an installed extension.
enum class ExtensionChangeKind : std::uint8_t { SetEnabled, SetPinned, SetAccess, Uninstall };
struct ExtensionChange {
  ExtensionChangeKind kind = ExtensionChangeKind::SetEnabled;
  bool on = false;                                // SetEnabled, SetPinned
  std::optional<std::vector<std::string>> sites;  // SetAccess: the sites, sorted and unique; none for every site
  friend bool operator==(const ExtensionChange&, const ExtensionChange&) = default;
};

// The managed extension state: the repository root, whether the start-up load has finished, and the retry of one
// installation (which runs on the blocking pool).
class WebExtensions {
 public:
  // Without a store nothing is downloaded.
  explicit WebExtensions(std::filesystem::path root, std::shared_ptr<const ExtensionStore> store = nullptr)
      : root_(std::move(root)), store_(std::move(store)) {}
  virtual ~WebExtensions() = default;
  const std::filesystem::path& root() const { return root_; }
  // <root>/profiles/<26-character profile id>.json
  std::filesystem::path catalog_path(core::ids::ProfileId profile) const;
  // The profile's entries; a catalog that is missing or does not read as a whole is empty.
  std::vector<ExtensionCatalogEntry> load_catalog(core::ids::ProfileId profile) const;
  // The catalog a change starts from; one that is there but does not read is logged, and no change may save over
  // it.
  webext::CatalogRead read_catalog_for_change(core::ids::ProfileId profile) const;
  // The extension set of every profile with a catalog ("profiles/<26-character id>.json"): each enabled entry with a
  // valid installation id and extension id whose prepared package folder is a directory, as the record the shell
  // starts it by (the host package written into the folder); every other enabled entry as an extra that does not
  // run, with the preparation's failure text. Disabled entries are left out.
  std::vector<app::ProfileExtensionSet> profile_extension_sets() const;
  // The profiles with a catalog file, in identifier order.
  std::vector<core::ids::ProfileId> catalog_profiles() const;
  bool initial_load_done() const { return initial_load_done_.load(); }
  void mark_initial_load_done() { initial_load_done_.store(true); }
  // Prepares exactly that installation's package again and hands it to the engine; none on success, else the
  // failure's text. Called only while the shell accepts messages.
  virtual std::optional<std::string> retry_installation(const app::ShellActorHandle& shell,
                                                        core::ids::ProfileId profile, core::Ulid install);

  // ---- Reviews, installation and changes: blocking unless said, each run on the blocking pool ----
  // The store's package of `id` for the profile, to stage; or the failure's text. Without a store: "Downloads are
  // unavailable.".
  virtual std::expected<ExtensionPackageSource, std::string> download_store_package(std::string_view id,
                                                                                    core::ids::ProfileId profile);
  // Copies the package into a staging folder of its own and reads the review from that copy, which is what is
  // installed; nothing of the source is run or read again.
  virtual std::expected<PendingExtensionReview, std::string> stage_package_review(const ExtensionPackageSource& source,
                                                                                  core::ids::ProfileId profile);
  // Not blocking: keeps `review` as the one pending review and hands back the one it replaced, for discarding.
  std::optional<PendingExtensionReview> keep_pending_review(PendingExtensionReview review);
  // Not blocking: takes an operation slot, then the pending review when both identifiers equal the given texts.
  std::expected<ClaimedExtensionReview, std::string_view> claim_pending_review(std::string_view review_id,
                                                                               std::string_view id);
  // Not blocking; takes no slot.
  std::optional<PendingExtensionReview> withdraw_pending_review(std::string_view review_id);
  std::optional<std::string> pending_review_id() const;
  // A lease on the review's target folder below the root, which must still resolve ("The extension profile was
  // removed."); "Too many extension installations are pending." while 64 leases live.
  virtual std::expected<ExtensionRegistration, std::string> register_pending_installation(
      const PendingExtensionReview& review);
  // Checks that the staged package is still the reviewed one, moves it into place, records it in the profile's
  // catalog and hands the profile's set to the shell; none on success, else the failure's text (the staged files
  // then removed).
  virtual std::optional<std::string> install_reviewed_package(const app::ShellActorHandle& shell,
                                                              const PendingExtensionReview& review,
                                                              const ExtensionRegistration& registration);
  // Marks `version` as an update held for review on the profile's entry of `id`, when that entry is still the
  // installation `install` and not sideloaded; none on success or when the entry changed, else the failure's text.
  std::optional<std::string> hold_extension_update(core::ids::ProfileId profile, std::string_view id,
                                                   std::string_view install, std::string_view version);
  // Removes the review's staging folder; never fails visibly.
  virtual void discard_staged_package(const PendingExtensionReview& review);
  // Applies one change to the profile's catalog and tells the shell; none on success, else the failure's text.
  virtual std::optional<std::string> apply_extension_change(const app::ShellActorHandle& shell,
                                                            core::ids::ProfileId profile, const std::string& id,
                                                            const ExtensionChange& change);
  // Access requests the shell reported; an answer stands only for one of these, byte for byte.
  void note_access_request(ipc::WebExtensionAccessRequestView request);
  // The answer to one reported request: its profile and request number checked first ("Invalid profile.",
  // "Invalid request."), then the request as stored; an allowed one records the stored permissions and patterns in
  // the entry (native messaging granted only to a verified publisher), so the grant holds after a restart. None on
  // success, else the failure's text.
  virtual std::optional<std::string> answer_extension_access(const app::ShellActorHandle& shell,
                                                             const ipc::WebExtensionAccessRequestView& request,
                                                             bool allowed);
  // Blocking. One pass over the profile's catalog: each enabled entry whose prepared copy is stale is rebuilt from
  // its stored original, and each that is ready gets a descriptor. Nothing changes on disk but the prepared
  // folders and stored originals; the catalog is written only by the commit. None when the catalog does not read,
  // or the restricted installation is not there and enabled.
  std::optional<PreparationResult> prepare_extension_package(core::ids::ProfileId profile,
                                                             std::optional<core::Ulid> restriction = std::nullopt);
  // Hands the pass's packages to the shell unless the catalog changed since the pass read it; true when posted.
  bool commit_prepared_packages(const app::ShellActorHandle& shell, core::ids::ProfileId profile,
                                PreparationResult result);
  bool prepare_and_commit_profile(const app::ShellActorHandle& shell, core::ids::ProfileId profile);
  std::uint32_t preparations_in_flight() const { return preparations_in_flight_.load(); }
  bool cleanup_deferred() const { return cleanup_deferred_.load(); }
  // Where background extension work reports; the program's log unless set.
  void set_log(std::function<void(std::string_view)> log) { log_ = std::move(log); }
  // Blocking, under the extension state lock so no installation or change runs meanwhile: removes the obsolete
  // "catalog-icons" folder and, below "packages", everything no catalog entry names (an extension folder whose name
  // is no extension id; in a kept one whatever is neither an entry's prepared package nor its stored original).
  // Any catalog that does not read skips the whole clean-up, which is logged, so a damaged catalog never costs its
  // packages; so does a preparation in flight or a commit whose catalog write failed. Staging is left alone.
  void clean_packages(const std::function<void(std::string_view)>& log);

 private:
  std::filesystem::path root_;
  std::shared_ptr<const ExtensionStore> store_;
  std::atomic<bool> initial_load_done_{false};
  mutable std::mutex reviews_mutex_;
  std::optional<PendingExtensionReview> pending_;
  // Guarded by the process's extension registry lock.
  core::extensions::PendingInstallations leases_;
  std::vector<ipc::WebExtensionAccessRequestView> access_requests_;
  std::atomic<std::uint32_t> preparations_in_flight_{0};
  std::atomic<bool> cleanup_deferred_{false};
  std::function<void(std::string_view)> log_;
  void log(std::string_view line) const;
};

// The state text and failure of an entry from its switch and the engine's run status.
std::pair<std::string, std::optional<std::string>> extension_state_of(bool enabled,
                                                                      const app::ExtensionRunStatus* status,
                                                                      bool initial_load_done);
// What the Extensions page shows of an installed package's own manifest: the warnings of the access it asks for
// and whether it names an options page; none when the manifest does not read.
struct PreparedManifestSummary {
  std::vector<std::string> warnings;
  bool has_options = false;
};
std::optional<PreparedManifestSummary> read_prepared_manifest(const std::filesystem::path& folder);
// One view per entry, in catalog order, each with the run status of its installation and, below `root` (none: not
// read), what its prepared package's manifest says.
std::vector<WebExtensionView> build_extension_views(core::ids::ProfileId profile,
                                                    const std::vector<ExtensionCatalogEntry>& entries,
                                                    const std::vector<app::ExtensionRunStatus>& statuses,
                                                    bool initial_load_done, const std::filesystem::path& root = {});

}  // namespace nomvel::desktop
