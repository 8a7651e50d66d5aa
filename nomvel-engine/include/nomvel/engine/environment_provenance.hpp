#pragma once
// Where a browser environment lives and which browser process serves it, proven before the engine trusts it with a
// profile's views. The folder handed to the browser must be one exact directory reached through no link; the folder
// and version the environment reports back are taken within their bounds and checked against what was asked; and a
// profile's browser is one identified process whose exit an observer watches. Each later construction of the
// profile re-checks that nothing of that changed, and any failure quarantines the profile.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/platform/clock.hpp"
#include "nomvel/platform/webview2/hr.hpp"

namespace nomvel::platform {
class FileSystem;
struct ProcessIdentity;
}

namespace nomvel::platform::webview2 {
class Environment;
}

namespace nomvel::engine {

struct ViewConstructionTables;
struct ViewKey;

inline constexpr std::string_view kInexactUserDataPathText = "WebView2 UDF is not an exact ordinary local Win32 path";
inline constexpr std::string_view kOverLimitFolderText = "WebView2 returned an over-limit user-data folder";
inline constexpr std::string_view kOverLimitVersionText = "WebView2 returned an over-limit browser version";
inline constexpr std::string_view kUnverifiedFolderPrefix = "cannot verify actual WebView2 user-data folder ";
inline constexpr std::string_view kActualFolderPrefix = "actual WebView2 user-data folder ";
inline constexpr std::string_view kFolderMismatchInfix = " does not match ";
inline constexpr std::string_view kActualRuntimePrefix = "actual WebView2 environment runtime ";
inline constexpr std::string_view kFailedAdmissionInfix = " failed admission: ";
inline constexpr std::string_view kUnreadRuntimePrefix = "cannot read actual WebView2 environment runtime: ";
inline constexpr std::string_view kIncompleteProvenanceText = "incomplete WebView2 browser-process provenance";
inline constexpr std::string_view kGenerationChangedText =
    "profile environment changed browser-process generation unexpectedly";
inline constexpr std::string_view kRefusedProfileText = "the WebView2 profile is refused";
inline constexpr std::string_view kProvenanceWarningPrefix = "engine: warning: WebView2 profile provenance failed: ";
// The re-checks of a known profile, in the order they are evaluated and reported.
inline constexpr std::string_view kProcessChangedText = "the browser process changed";
inline constexpr std::string_view kObserverElsewhereText = "the exit observer watches another process";
inline constexpr std::string_view kExitObservedText = "the browser process exit was already observed";
inline constexpr std::string_view kProcessGoneText = "the browser process is no longer running";
inline constexpr std::string_view kEnvironmentChangedText = "the environment changed";
inline constexpr std::string_view kNoVersionObserverText = "no runtime version observer";

inline constexpr std::string_view kPrivateProcessUnrecordedPrefix =
    "privacy: a WebView2 browser process was not recorded for private cleanup after an unclean quit: ";
inline constexpr std::string_view kPrivateRecordNotInvalidatedPrefix =
    "privacy: the private cleanup record could not be invalidated: ";
inline constexpr std::string_view kUnreadableFolderReason = "its user data folder could not be read";
inline constexpr std::string_view kUnreadableProcessReason = "the browser process could not be read";

// A text the browser hands back, bounded twice: in UTF-16 units (what the browser's own limit counts) and in the
// UTF-8 bytes it takes here.
struct WideTextBound {
  std::size_t units = 0;
  std::size_t bytes = 0;
};
// The longest path the browser accepts, and four UTF-8 bytes for each of its units.
inline constexpr WideTextBound kUserDataFolderBound{32'767, 131'068};
inline constexpr WideTextBound kBrowserVersionBound{256, 256};

enum class WideTextRefusal : std::uint8_t { units, bytes };

// The text as the browser meant it: it ends at its first NUL, a missing one is empty, an unpaired surrogate (or a
// byte that starts no UTF-8 character) becomes U+FFFD, and a surrogate pair carried as two encoded halves becomes
// its one character. Refused when more units than the bound come before the end, or when the UTF-8 result is longer
// than the bound's bytes; the units are counted as the text is read, so an over-long text is never read to its end.
std::expected<std::string, WideTextRefusal> take_bounded_wide_string(std::optional<std::string_view> text,
                                                                      WideTextBound bound);

// A provenance check's failure: the HRESULT its caller answers with and its text.
struct ProvenanceFailure {
  platform::webview2::Hr hr;
  std::string text;
  friend bool operator==(const ProvenanceFailure&, const ProvenanceFailure&) = default;
};

// What a caller waiting for a profile's provenance is told once: the browser's process id, or the failure.
using ProvenanceOutcome = std::expected<std::uint32_t, ProvenanceFailure>;
using ProvenanceWaiter = std::move_only_function<void(const ProvenanceOutcome&)>;
// The callers one profile's provenance may keep waiting; a further one is refused.
inline constexpr std::size_t kProvenanceWaiterLimit = 16;

// Adds a waiter for the profile's provenance; false (the waiter dropped unrun) once the limit is reached.
bool add_provenance_waiter(ViewConstructionTables& host, const ViewKey& profile, ProvenanceWaiter waiter);
// Tells every waiter of the profile the outcome and drops them; the table no longer names the profile before the
// first is told, so a waiter may wait again.
void tell_provenance_waiters(ViewConstructionTables& host, const ViewKey& profile, const ProvenanceOutcome& outcome);

// The text rule of every folder the engine hands to the browser and every download target: absolute, the root alone
// or components that are not empty (no "//", no trailing "/"), not "." or ".." and free of control bytes.
bool exact_local_form(std::string_view path);

// The exact user-data path a browser is given: `exact_local_form`, and, in the file system, a directory opened
// without following a link whose canonical spelling is the path itself, component by component, and whose identity
// (device and inode, read through the open descriptor) is the same before and after that comparison. A refusal is
// `kInexactUserDataPathText`; a failing system call answers its own error. Linux has no short alias of a folder, so
// the path is answered as given.
std::expected<std::string, std::string> canonical_udf_path(platform::FileSystem& fs, const std::string& data_path);

// The folder and browser version the environment reports: the folder, bounded, must be `expected` after both are
// normalised by the user-data path rule, and the version, bounded, must be admitted by the runtime version reader.
std::expected<void, ProvenanceFailure> verify_user_data_folder(platform::webview2::Environment& environment,
                                                               const std::string& expected);

// The browser process serving `environment`, proven for the profile. A known profile passes only while its recorded
// browser is that process, its exit observer watches it and has seen no exit, its handle is not signalled, the
// environment is the recorded one and the runtime-version observer is there; a failure writes the failed checks
// after `kProvenanceWarningPrefix` and answers E_UNEXPECTED `kGenerationChangedText`. A new profile gets its records:
// the held process, the exit observer (E_POINTER without the exit interface, E_OUTOFMEMORY once observer generations
// are spent, the registration's own HRESULT) and the runtime-version observer; when the last fails the first two are
// kept, so the exit stays tracked. Every failure quarantines the profile and tells its provenance waiters, as a new
// profile's success does; a quarantined profile is refused (E_UNEXPECTED) before any check. With `exit_check` the
// records of a previous browser whose exit is proven in time are released first (`check_exit_observer`), so that
// the profile is proven as new. Answers the browser's process id.
// What the exit check asks of the rest of the engine host, beyond its construction tables.
class ExitObserverHost {
 public:
  virtual ~ExitObserverHost() = default;
  virtual bool profile_erasing(const ViewKey& profile) = 0;
  // A view or an active view of the profile, a live engine window it owns or a per-window entry naming it.
  virtual bool profile_has_live_views(const ViewKey& profile) = 0;
  // Another construction of the profile than the caller's own is under way.
  virtual bool construction_pending(const ViewKey& profile) = 0;
  // The thread could not register a container window once: its windows cannot be trusted to be torn down.
  virtual bool container_registration_failed() = 0;
  // The environment of the profile's native profile record; none without a record.
  virtual std::shared_ptr<platform::webview2::Environment> native_profile_environment(const ViewKey& profile) = 0;
  // The download manager hears that the profile's browser has gone.
  virtual void browser_gone(const ViewKey& profile) = 0;
  // Releases the profile's native records after the proven exit of `browser_process` in `environment`.
  virtual void release_exited_profile(const ViewKey& profile, std::uint32_t browser_process,
                                      const std::shared_ptr<platform::webview2::Environment>& environment) = 0;
};

// A construction that may wait for its profile's previous browser to be proven gone, until `deadline` on the
// clock of the environment's loop.
struct ExitObserverCheck {
  ExitObserverHost& host;
  platform::Clock::time_point deadline;
};

// Releases the records of the profile's previous browser once its exit is proven before `deadline`, so that its new
// browser can be proven afresh. Nothing is waited for or released, and false is answered, unless the profile is
// free of every hold (not quarantined or erasing, no provenance waiters, no teardown debt, no other construction,
// no live view), the host is sound (not torn down or failed, its ledger not poisoned, its container registrations
// not failed), the native profile record holds this environment, the browser and exit records name one process,
// other than `current_browser` when that is known, and the runtime-version observer is there; without a current
// browser the recorded one must have ended or its exit been observed already. The wait pumps the environment's loop
// and succeeds only when the exit observer saw that exact process exit and its pidfd is signalled: an observer that
// turned invalid, or the deadline, answers false. Answers whether the browser-process record is gone afterwards.
bool check_exit_observer(ViewConstructionTables& host, ExitObserverHost& rest, const ViewKey& profile,
                         const std::shared_ptr<platform::webview2::Environment>& environment,
                         std::optional<std::uint32_t> current_browser, platform::Clock::time_point deadline);

std::expected<std::uint32_t, ProvenanceFailure> verify_browser_process_provenance(
    ViewConstructionTables& host, const ViewKey& profile,
    const std::shared_ptr<platform::webview2::Environment>& environment, std::uint32_t browser_process,
    const ExitObserverCheck* exit_check = nullptr);

// Records the browser of an environment in the private generation in the generation's process record, so that after
// an unclean quit its data is cleared once that browser has ended. An environment outside the generation needs no
// record; a folder or process that cannot be read, or a record that cannot be written, writes
// `kPrivateProcessUnrecordedPrefix` with the reason and invalidates the record (its data then waits for a reboot),
// and an invalidation that fails too writes `kPrivateRecordNotInvalidatedPrefix`.
void record_private_browser_process(const ViewConstructionTables& host, platform::webview2::Environment& environment,
                                    const platform::ProcessIdentity& browser);

// Puts the profile into the quarantined and retiring sets: no native work starts for it again.
void quarantine_profile(ViewConstructionTables& host, const ViewKey& profile);

}  // namespace nomvel::engine
