#pragma once
// This run's privileged runtime data: a fresh user-data generation under "privileged-runtime" of the application
// folder, holding one folder per privileged browser ("main", "panel", and one per browser window), whose browser
// processes are recorded so that the data can go once they are gone, also after an unclean quit. The generation sits
// in a process-wide, set-once slot from set-up to the end of the program.

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/webview2_runtime.hpp"

namespace nomvel::desktop {

inline constexpr std::string_view kPrivilegedRuntimeFolder = "privileged-runtime";
inline constexpr std::string_view kRuntimeInitializedTwice = "privileged WebView2 runtime initialized twice";
inline constexpr std::string_view kFolderEscapedGeneration = "privileged WebView2 UDF escaped its owned runtime generation";
inline constexpr std::string_view kReservationUnexpected =
    "privacy: a privileged WebView2 browser starts unexpected, so its data waits for a reboot after an unclean quit: ";
inline constexpr std::string_view kReservationUncovered =
    "privacy: a privileged WebView2 browser starts uncovered by its record, so its data may be cleared at the next "
    "launch this boot: ";
inline constexpr std::string_view kProcessNotRecorded =
    "privacy: a privileged WebView2 browser process was not recorded for cleanup after an unclean quit: ";
inline constexpr std::string_view kRecordNotInvalidated = "privacy: the privileged cleanup record could not be invalidated: ";
inline constexpr std::string_view kProcessUnreadable = "the browser process could not be read";
inline constexpr std::string_view kRuntimeDataNotRemoved =
    "privacy: could not remove proven-exited privileged WebView2 runtime data at ";

// Set at most once; readers see nothing or the whole generation.
class PrivilegedRuntimeSlot {
 public:
  // False, keeping the first, when the slot was filled already.
  bool fill(core::WebView2Generation generation);
  const core::WebView2Generation* get() const { return generation_.load(std::memory_order_acquire); }

 private:
  std::mutex mutex_;
  std::unique_ptr<core::WebView2Generation> owned_;
  std::atomic<const core::WebView2Generation*> generation_{nullptr};
};
PrivilegedRuntimeSlot& process_privileged_runtime();

// Set when a reservation failed and the generation could not be marked as unrecorded either.
std::atomic<bool>& privileged_record_uncovered();

struct PrivilegedFolders {
  std::string main;
  std::string panel;
  friend bool operator==(const PrivilegedFolders&, const PrivilegedFolders&) = default;
};

using RuntimeLog = std::function<void(std::string_view line)>;

// Opens this run's generation in `<application folder>/privileged-runtime` (clearing what earlier runs left),
// reserves the main window's browser's entry of its process record, creates "main" and "panel" in it and fills the
// slot. The panel's browser starts only when the panel is first asked for: its entry is reserved then, so that a run
// that never started it leaves a complete record.
std::expected<PrivilegedFolders, std::string> open_privileged_generation(
    std::string_view application_folder, core::BrowserProcessChecker& checker, PrivilegedRuntimeSlot& slot,
    const RuntimeLog& log, const core::WebView2Platform& platform = core::system_webview2_platform());

// Creates one new folder named `label` directly in the generation and checks it: the checked path, or the file
// system's or the check's text, or `escaped` when the folder turns out not to sit directly in the generation.
std::expected<std::string, std::string> make_privileged_folder(const core::WebView2Generation& generation,
                                                               std::string_view label, std::string_view escaped,
                                                               const core::WebView2Platform& platform);

// Reserves the panel's browser's entry of the slot's process record before that browser starts. Failures are logged
// as at the generation's opening, never raised.
void reserve_panel_browser(const PrivilegedRuntimeSlot& slot, const RuntimeLog& log,
                           const core::WebView2Platform& platform = core::system_webview2_platform());

// What identifies a running process; the platform's by default.
using ProcessIdentityReader = std::function<std::expected<core::BrowserProcessIdentity, std::string>(std::uint32_t)>;
ProcessIdentityReader system_process_identity_reader();

// A privileged browser process was found running: its entry takes one reservation; any failure invalidates the
// record so that the data waits for a reboot. Failures are logged, never raised.
void record_privileged_browser_process(const PrivilegedRuntimeSlot& slot, std::uint32_t process_id,
                                       const ProcessIdentityReader& read_identity, const RuntimeLog& log,
                                       const core::WebView2Platform& platform = core::system_webview2_platform());

// At exit, once the privileged browsers are proven gone: true when nothing is left to remove.
bool remove_privileged_runtime_data(const PrivilegedRuntimeSlot& slot, const RuntimeLog& log,
                                    const core::WebView2Platform& platform = core::system_webview2_platform());

// The labels of the privileged views set-up began to build: "main" for bit 0, then "panel" for bit 1.
std::vector<std::string> privileged_view_labels(std::uint8_t set_up_progress);

}  // namespace nomvel::desktop
