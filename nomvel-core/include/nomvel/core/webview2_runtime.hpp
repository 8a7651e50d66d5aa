#pragma once
// The WebView2 runtime: checks on user-data paths and runtime version texts, and the user-data generations that
// keep each run's browser data in a folder of its own until no browser of that run can still write into it.
//
// A generation is a folder named by a fresh identifier inside a runtime root, holding a marker that proves this
// program made it and a process record of the browsers started in it, plus a provenance key that lives only until
// the machine restarts. Opening a generation clears what earlier runs left in the root, deleting nothing that does
// not carry exactly the marker this program wrote. All operations block on the file system; none is meant for a hot
// path.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "nomvel/platform/file_system.hpp"
#include "nomvel/platform/fs_error.hpp"

namespace nomvel::platform {
class Clock;
}
namespace nomvel::platform::registry {
class VolatileKeyStore;
}
namespace nomvel::core::registry {
class RegistryFunctions;
}

namespace nomvel::core {

// Every failure of this area: a kind and a message that callers pass on.
using WebView2Error = platform::FsError;
using WebView2ErrorKind = platform::FsErrorKind;

// The services the generation code works through; tests substitute fakes.
struct WebView2Platform {
  platform::FileSystem& fs;
  platform::registry::VolatileKeyStore& keys;
  platform::Clock& clock;
  // The registry functions the generation keys go through; when none, the registry over `keys`.
  registry::RegistryFunctions* registry = nullptr;
};

// The real file system, the current user's key store of this boot and the steady clock. When the key store cannot
// be set up (no home folder, no boot id) every key operation fails with that cause.
const WebView2Platform& system_webview2_platform();

// ---- Runtime versions -------------------------------------------------------------------------------------------

enum class WebView2Channel : std::uint8_t { beta, dev, canary };

// "beta", "dev" or "canary", byte for byte.
std::optional<WebView2Channel> parse_webview2_channel(std::string_view word);

// Why a version text could not be read; the values are the codes callers report, checked in this order.
enum class WebView2VersionError : std::uint8_t {
  empty = 0,
  too_long = 1,         // over 64 bytes
  malformed = 2,        // white space around it, a control, an empty or third word
  unknown_channel = 3,  // a word after the space that is not a channel
  wrong_count = 4,      // not exactly four dot-separated numbers
  not_a_number = 5,     // an empty number or a character other than 0-9
  too_large = 6,        // a number above 4,294,967,295
};

struct WebView2Version {
  std::array<std::uint32_t, 4> numbers{};
  std::optional<WebView2Channel> channel;  // none for a stable version

  std::uint32_t major() const { return numbers[0]; }
  friend bool operator==(const WebView2Version&, const WebView2Version&) = default;
};

// Four dot-separated decimal numbers, optionally followed by one space and a channel word. No side effects.
std::expected<WebView2Version, WebView2VersionError> parse_webview2_version(std::string_view text);
// The same reader under the name its other callers (the diagnostic report) use; they report the codes in their own
// words.
inline std::expected<WebView2Version, WebView2VersionError> parse_runtime_version(std::string_view text) {
  return parse_webview2_version(text);
}

struct WebView2PreRelease {
  WebView2Channel channel;
  friend bool operator==(const WebView2PreRelease&, const WebView2PreRelease&) = default;
};
// The text could not be read (with the reader's code), or it names a pre-release version.
using WebView2VersionFailure = std::variant<WebView2VersionError, WebView2PreRelease>;

// A stable version: the result never carries a channel.
std::expected<WebView2Version, WebView2VersionFailure> parse_stable_webview2_version(std::string_view text);

inline constexpr std::array<std::uint32_t, 4> kMinimumWebView2Version{157, 0, 4341, 42};
inline constexpr std::uint32_t kNewestKnownWebView2Major = 157;
// 2027-01-17 00:00:00 UTC.
inline constexpr std::int64_t kWebView2ExpiryUnixSeconds = 1'800'144'000;

struct WebView2VersionAssessment {
  WebView2Version version;
  bool expiry_reached = false;
  bool below_minimum = false;  // only computed when `newer_major` is clear
  bool newer_major = false;
};

std::expected<WebView2VersionAssessment, WebView2VersionFailure> assess_webview2_runtime_version(
    std::string_view text, std::int64_t now_unix_seconds);

// "beta", "dev" or "canary".
std::string_view webview2_channel_word(WebView2Channel channel);
// What the reader found wrong, in a few words ("version is empty"), without a full stop.
std::string_view webview2_version_error_text(WebView2VersionError error);
// Why a version cannot be used, as start-up prints it after "can't read (<version>): ": "the <channel> browser
// channel is not an Evergreen WebView2 Runtime" for a pre-release, else "invalid reported version: " and the
// reader's text.
std::string webview2_version_failure_reason(const WebView2VersionFailure& failure);

// ---- User-data paths --------------------------------------------------------------------------------------------

// Absolute (a leading "/"), without "." or ".." components, and with the path and every ancestor a directory that
// is not a link. Returns the path that the kernel reports for the open folder, so that later comparisons cannot be
// fooled by another spelling.
std::expected<std::string, WebView2Error> check_webview2_user_data_path(
    std::string_view path, const WebView2Platform& platform = system_webview2_platform());
// The path itself must be a plain directory, then the user-data path rules apply.
std::expected<std::string, WebView2Error> check_webview2_runtime_directory(
    std::string_view path, const WebView2Platform& platform = system_webview2_platform());
// Whether both name the same folder; an error when either fails the user-data path check.
std::expected<bool, WebView2Error> check_webview2_path_pair(
    std::string_view expected, std::string_view actual, const WebView2Platform& platform = system_webview2_platform());

// ---- Generation files and keys ----------------------------------------------------------------------------------

enum class WebView2GenerationKind : std::uint8_t { privileged, raw_private };

// "privileged" / "raw-private": the word in the marker.
std::string_view webview2_generation_kind_word(WebView2GenerationKind kind);
// The volatile key that holds the kind's provenance keys.
std::string_view webview2_generation_registry_key(WebView2GenerationKind kind);
// "privileged runtime lifecycle lock" / "private runtime lifecycle lock".
std::string_view webview2_lifecycle_lock_name(WebView2GenerationKind kind);

inline constexpr std::string_view kWebView2LifecycleLockFileName = ".nomvel-lifecycle.lock";
inline constexpr std::string_view kWebView2MarkerFileName = ".nomvel-webview2-generation-v1";
inline constexpr std::string_view kWebView2ProcessRecordFileName = ".nomvel-webview2-processes-v1";
inline constexpr std::string_view kWebView2UnrecordedValue = "unrecorded";
// The program's own key under the current user's root; the kinds' keys are volatile keys below it.
inline constexpr std::string_view kWebView2ProgramRegistryKey = "Software\\Nomvel";

inline constexpr std::uint64_t kWebView2MarkerMaxBytes = 128;
inline constexpr std::uint64_t kWebView2ProcessRecordMaxBytes = 65'536;
inline constexpr std::uint64_t kWebView2ProcessRecordMaxEntries = 1'024;
inline constexpr std::uint64_t kWebView2QuarantineMaxEntries = 250'000;
inline constexpr std::uint64_t kWebView2QuarantineByteBudget = 2'147'483'648;  // 2 GiB

// An error of kind other: the reason followed by the advice to restart and, failing that, to move the runtime
// folder aside.
WebView2Error with_recovery_advice(std::string_view reason);

// The kind's key, which holds one provenance key per generation of this boot.
struct GenerationRegistryKey {
  platform::registry::VolatileKeyStore* store = nullptr;
  WebView2GenerationKind kind = WebView2GenerationKind::privileged;
  registry::RegistryFunctions* registry = nullptr;  // as in WebView2Platform
};

std::expected<GenerationRegistryKey, WebView2Error> open_generation_registry_key(
    WebView2GenerationKind kind, const WebView2Platform& platform = system_webview2_platform());

enum class ProvenanceKeyState : std::uint8_t { absent, present };

// Fails with already exists when a key of this boot had that name.
std::expected<void, WebView2Error> create_provenance_key(const GenerationRegistryKey& key,
                                                         std::string_view identifier);
std::expected<ProvenanceKeyState, WebView2Error> probe_provenance_key(const GenerationRegistryKey& key,
                                                                      std::string_view identifier);
std::expected<void, WebView2Error> ensure_provenance_key(const GenerationRegistryKey& key,
                                                         std::string_view identifier);
// A missing key counts as deleted.
std::expected<void, WebView2Error> delete_provenance_key(const GenerationRegistryKey& key,
                                                         std::string_view identifier);

// The marker's exact text: 76 bytes for a privileged, 77 for a raw-private generation.
std::string format_webview2_generation_marker(WebView2GenerationKind kind, std::string_view identifier);

enum class WebView2MarkerState : std::uint8_t { absent, ours, foreign };

std::expected<void, WebView2Error> write_webview2_generation_marker(
    std::string_view folder, WebView2GenerationKind kind, std::string_view identifier,
    const WebView2Platform& platform = system_webview2_platform());
std::expected<WebView2MarkerState, WebView2Error> read_webview2_generation_marker(
    std::string_view folder, WebView2GenerationKind kind, std::string_view identifier,
    const WebView2Platform& platform = system_webview2_platform());

// A browser process as recorded: its id and creation time, both non-zero. On Linux the creation time is the start
// time of /proc/<pid>/stat, which with the id names one process within one boot.
struct BrowserProcessIdentity {
  std::uint32_t process_id = 0;
  std::uint64_t creation_time = 0;
  friend bool operator==(const BrowserProcessIdentity&, const BrowserProcessIdentity&) = default;
};

struct WebView2ProcessRecord {
  std::vector<BrowserProcessIdentity> browsers;  // in file order, duplicates kept
  std::uint64_t pending = 0;                     // announced starts not yet resolved
  friend bool operator==(const WebView2ProcessRecord&, const WebView2ProcessRecord&) = default;
};

// The record's grammar; nothing when the text is malformed.
std::optional<WebView2ProcessRecord> parse_webview2_process_record(std::string_view text);

// Creates the empty record; fails when anything of that name exists.
std::expected<void, WebView2Error> create_webview2_process_record(
    std::string_view folder, const WebView2Platform& platform = system_webview2_platform());
// Nothing when the record is missing or malformed.
std::expected<std::optional<WebView2ProcessRecord>, WebView2Error> read_webview2_process_record(
    std::string_view folder, const WebView2Platform& platform = system_webview2_platform());

// Where a generation lives: its canonical folder, identifier text and kind.
struct WebView2GenerationAddress {
  std::string_view folder;
  std::string_view identifier;
  WebView2GenerationKind kind;
};

// A failed announcement, and the invalidation's own error when that failed too. Without `invalidation_error` the
// record was invalidated, so a later run keeps the generation until a reboot and the browser may still start.
struct AddProcessFailure {
  WebView2Error error;
  std::optional<WebView2Error> invalidation_error;
  // The first text, then "; the record could not be invalidated either: " and the second when there is one.
  std::string message() const;
};

// Announces a browser start; on failure invalidates the record.
std::expected<void, AddProcessFailure> add_webview2_process_to_record(
    const WebView2GenerationAddress& generation, const WebView2Platform& platform = system_webview2_platform());
// Announces a browser start; false, writing nothing, when the record is full. Never invalidates.
std::expected<bool, WebView2Error> try_add_webview2_process_to_record(
    const WebView2GenerationAddress& generation, const WebView2Platform& platform = system_webview2_platform());
// Records that the browser with this identity has started; on failure invalidates the record.
std::expected<void, WebView2Error> reconcile_webview2_process_record(
    const WebView2GenerationAddress& generation, const BrowserProcessIdentity& identity,
    const WebView2Platform& platform = system_webview2_platform());
// Marks the provenance key "unrecorded" and removes (or failing that spoils) the record file; succeeds when either
// took effect.
std::expected<void, WebView2Error> invalidate_webview2_process_record(
    const WebView2GenerationAddress& generation, const WebView2Platform& platform = system_webview2_platform());

struct GenerationCleanupCounters {
  std::uint64_t leftover = 0;
  std::uint64_t unclean = 0;
  std::uint64_t entries = 0;
  std::uint64_t bytes = 0;
  bool over_budget = false;
};

// Walks the tree below `folder` without following links. In budget mode crossing 250,000 entries or 2 GiB sets
// `over_budget` and stops with success; otherwise too many entries fail.
std::expected<void, WebView2Error> measure_webview2_quarantine(
    std::string_view folder, GenerationCleanupCounters& counters, bool budget_mode,
    const WebView2Platform& platform = system_webview2_platform());

// Deletes a generation folder that is still exactly ours (same canonical path, exact marker), in up to 8
// attempts 50 ms apart. A folder that is already gone counts as deleted.
std::expected<void, WebView2Error> delete_webview2_generation(
    std::string_view folder, WebView2GenerationKind kind, std::string_view identifier,
    const WebView2Platform& platform = system_webview2_platform());

// ---- Generations ------------------------------------------------------------------------------------------------

struct GenerationCleanupReport {
  std::vector<std::string> cleared_exited;
  std::vector<std::string> cleared_ended;
  std::vector<std::string> cleared_empty;
  std::vector<std::string> kept_not_ended;
  std::vector<std::string> kept_unchecked;
  // The first problem's reason followed by ". Nomvel started anyway".
  std::optional<std::string> first_note;
  friend bool operator==(const GenerationCleanupReport&, const GenerationCleanupReport&) = default;
};

// Keeps only the first problem.
void note_cleanup_problem(GenerationCleanupReport& report, std::string_view reason);

enum class BrowserProcessState : std::uint8_t { exited, running, unknown };

// Supplied by the caller: how a recorded browser is checked and ended.
class BrowserProcessChecker {
 public:
  virtual ~BrowserProcessChecker() = default;
  virtual BrowserProcessState check(const BrowserProcessIdentity& identity) = 0;
  // True when the process is gone.
  virtual bool end(const BrowserProcessIdentity& identity) = 0;
};

// The open generation. Holds the runtime root's lifecycle lock for its whole life.
struct WebView2Generation {
  std::string folder;
  std::string identifier;
  GenerationCleanupReport report;
  platform::File lock;
  WebView2GenerationKind kind = WebView2GenerationKind::privileged;

  WebView2GenerationAddress address() const { return {folder, identifier, kind}; }
};

// Clears what earlier runs left in the root, then creates a new generation in it. Waits up to 10 seconds for a
// second holder of the root to let go.
std::expected<WebView2Generation, WebView2Error> open_webview2_generation(
    std::string_view runtime_root, WebView2GenerationKind kind, BrowserProcessChecker& checker,
    const WebView2Platform& platform = system_webview2_platform());

// At shutdown, after the generation's browsers have ended: deletes the folder, then the provenance key.
std::expected<void, WebView2Error> retire_webview2_generation(
    std::string_view folder, std::string_view identifier, WebView2GenerationKind kind,
    const WebView2Platform& platform = system_webview2_platform());

enum class EarlierRunOutcome : std::uint8_t { cleared_exited, cleared_ended, cleared_empty, kept };

// Decides about a generation left by an earlier run of this boot, deleting it when none of its recorded browsers
// can still run. Problems are noted in the report.
std::expected<EarlierRunOutcome, WebView2Error> clear_earlier_run_generation(
    std::string_view folder, std::string_view identifier, const GenerationRegistryKey& kind_key,
    WebView2GenerationKind kind, BrowserProcessChecker& checker, GenerationCleanupReport& report,
    const WebView2Platform& platform = system_webview2_platform());

}  // namespace nomvel::core
