#pragma once
// The program's own updater: which release feeds may be trusted, the minisign check of what they name, the staging
// and retained files that hold a verified release, and the check that drives the update status.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/desktop/pending_update.hpp"
#include "nomvel/desktop/report_commands.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/desktop/updates.hpp"

namespace nomvel::http {
class HttpClient;
}

namespace nomvel::desktop {

// The code-hosting service whose release pages publish the program.
inline constexpr std::string_view kReleaseHost = "github.com";

inline constexpr std::size_t kUpdatePayloadLimit = 134'217'728;
inline constexpr std::size_t kUpdateSignatureTextLimit = 4'096;
inline constexpr std::size_t kRetainedMetadataLimit = 262'144;
inline constexpr std::size_t kRetainedFileLimit = kUpdatePayloadLimit + kRetainedMetadataLimit + 4;
inline constexpr std::size_t kReleaseNameLimit = 128;
inline constexpr std::string_view kUpdateLogPrefix = "updates: ";

// ---- Configuration and the download-address rule ------------------------------------------------------------------

bool is_safe_release_name(std::string_view name);
// An endpoint "https://<release host>/<owner>/<repository>/releases/latest/download/latest.json".
std::optional<ReleaseEndpoint> parse_update_endpoint(std::string_view url);

struct UpdaterConfiguration {
  std::string public_key;              // the Base64 text of a minisign public key file
  std::vector<std::string> endpoints;  // the feed URLs, in order
  std::vector<ReleaseEndpoint> pairs;  // their owner and repository
};
// The updater entry of the host configuration (a JSON text); none unless "pubkey" is a text that is not blank and
// every endpoint is one of the release host's feeds (at least one).
std::optional<UpdaterConfiguration> read_updater_configuration(std::string_view updater_json);
// Puts a usable configuration into the update state; an unusable one leaves it unconfigured.
void configure_updates(Updates& updates, std::string_view updater_json);

// The release host, no credentials, port, query or fragment, and "/<owner>/<repository>/releases/download/v<version>/
// <file>" for one of `pairs` and a safe file name.
bool is_expected_download_location(const std::vector<ReleaseEndpoint>& pairs, std::string_view url,
                                   std::string_view version);
// Whether `candidate` is a later semantic version than `running` (a leading "v" allowed); none when either is no
// version.
std::optional<bool> is_newer_version(std::string_view candidate, std::string_view running);

// ---- Signatures ----------------------------------------------------------------------------------------------------

// The Base64 text of a minisign file, decoded; the messages are the updater's own.
std::expected<std::string, std::string> decode_signature_text(std::string_view text);
// Checks `payload` against the minisign key and signature, both given as Base64 texts of their files. Prehashed and
// legacy signatures are both accepted; the trusted comment's signature is checked too.
std::expected<void, std::string> verify_update_signature(std::string_view payload, std::string_view key_text,
                                                         std::string_view signature_text);

// ---- The staging file and the retained release --------------------------------------------------------------------

// An anonymous file in the temporary folder that disappears with its last handle.
class StagingFile {
 public:
  static std::expected<StagingFile, std::string> create();
  StagingFile(StagingFile&&) noexcept;
  StagingFile& operator=(StagingFile&&) noexcept;
  ~StagingFile();
  std::expected<void, std::string> write(std::string_view bytes);
  // The whole file, bounded by the payload limit.
  std::expected<std::string, std::string> read_all() const;

 private:
  explicit StagingFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// A release as the feed named it; `raw_json` is the feed's record, compact.
struct ReleaseRecord {
  std::string version;
  std::string notes;
  std::string download_url;
  std::string signature;
  std::string raw_json;
};

// A verified release waiting for the relaunch.
struct PendingUpdate {
  ReleaseRecord release;
  std::string key_text;
  StagingFile staged;
};

// Verifies the payload and writes it to a new staging file.
std::expected<StagingFile, std::string> verify_and_stage_update(std::string_view payload, std::string_view key_text,
                                                                std::string_view signature_text);
// Reads the staged bytes back and verifies them again.
std::expected<std::string, std::string> verify_staged_update(const PendingUpdate& pending);

// The retained file's metadata and payload when its metadata equals `raw_json` as JSON; none when nothing is retained
// there or it holds another release; an error for a file that is not a retained update.
std::expected<std::optional<std::string>, std::string> read_retained_update(const std::string& path,
                                                                            std::string_view raw_json);
// The retained file's metadata, when one is there (none: nothing retained).
std::expected<std::optional<std::string>, std::string> read_retained_metadata(const std::string& path);
// Writes "pending-update" through a temporary file in its folder, flushed and renamed over the old one.
std::expected<void, std::string> write_retained_update(const std::string& path, std::string_view raw_json,
                                                       std::string_view payload);
// At start-up: a retained release whose version (leading "v"s stripped) is the running one was installed, and its
// file goes.
void clean_installed_retained_update(const std::string& path, std::string_view running_version);

// ---- Highlights ----------------------------------------------------------------------------------------------------

inline constexpr std::size_t kReleaseHighlightLength = 120;
// One line of the release notes as a highlight; none for a line that is no bullet or names the full changelog.
std::optional<std::string> extract_release_highlight(std::string_view line);
// The "updates.highlights" value for a release: its version and the first five highlights of its notes.
std::string update_highlights_record(std::string_view version, std::string_view notes);

// ---- The check -----------------------------------------------------------------------------------------------------

// Tries to start a check: none to go on ("checking" is stored); otherwise the status that stands, unchanged.
std::optional<std::string> begin_update_check(Updates& updates);
void set_update_status(Updates& updates, UpdatePhase phase, std::string version = {},
                       UpdateRetryReason reason = UpdateRetryReason::None);

struct ReleaseFeedParts {
  std::shared_ptr<Updates> updates;
  // Writes an application setting (the highlights); empty while no store is open.
  std::function<void(std::string_view key, std::string_view value)> write_setting;
  // Applied to every client the check makes; the tests route it to their stand-in server.
  std::function<void(http::HttpClient&)> prepare_client;
};

// The release feed's check over the update state: at most one at a time, a ready release never replaced.
class ReleaseFeedChecker final : public UpdateChecker {
 public:
  explicit ReleaseFeedChecker(ReleaseFeedParts parts);
  // Blocks while the check runs on the HTTP executor: never call it from that executor.
  std::string check_for_update() override;

 private:
  ReleaseFeedParts parts_;
};

// The relaunch step's work on the install thread: retains the pending update and hands it over to the program's end,
// then asks the host to exit; a release that cannot be retained is logged and leaves the status "failed".
class RetainingInstallJob final : public UpdateInstallJob {
 public:
  RetainingInstallJob(std::shared_ptr<Updates> updates, std::shared_ptr<UpdateInstaller> installer)
      : updates_(std::move(updates)), installer_(std::move(installer)) {}
  void install(host::Application& app, ReadyUpdateStatus staged, ReadyUpdateStatus previous) override;

 private:
  std::shared_ptr<Updates> updates_;
  std::shared_ptr<UpdateInstaller> installer_;
};

// The installer at the program's end on this system: the program belongs to the system's package manager, so a
// retained update is never installed in place; its version becomes "manualInstall".
class PackageManagedInstaller final : public UpdateInstaller {
 public:
  std::expected<void, std::string> install(const RetainedUpdate& update) override;
  bool accepts_hand_over() const override { return false; }
};
inline constexpr std::string_view kPackageManagerInstall = "update installation is handled by the system's package manager";


// ---- Automatic checks ----------------------------------------------------------------------------------------------

inline constexpr std::chrono::seconds kFirstAutomaticUpdateCheck{300};
inline constexpr std::chrono::seconds kAutomaticUpdateCheckEvery{21'600};
inline constexpr std::string_view kUpdatesChangedCommand = "updates.changed";

struct AutomaticUpdateChecks {
  std::shared_ptr<UpdateChecker> checker;
  // The network consent gate for "updates.auto-check"; a failed read is a refusal.
  std::function<bool()> allowed;
  std::function<bool()> exiting;
  // Sends "updates.changed" to the window the panel serves, when there is one.
  std::function<void()> changed;
  platform::Clock* clock = nullptr;
};
// The first check after five minutes, then one every six hours, each only with consent; ends once the application
// is exiting. Each pass waits for its check before it sleeps, so passes never overlap.
void run_automatic_update_checks(const AutomaticUpdateChecks& checks);
// On its own thread, "nomvel-update-checks", for the life of the process; false when it could not start.
bool start_automatic_update_checks(AutomaticUpdateChecks checks);

}  // namespace nomvel::desktop
