#pragma once
// Small routines the desktop supplies to operations of other parts: the consent answer a page task hands back to the
// model, the page assistant's search refusals, the known-app check of a Work part, the
// media log line of the Work canvas, the texts of extension packages, the check of the privileged web views'
// user-data folder and the memory-pressure step of a web view. Each answers its failure as a value; none logs but the
// media line.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::platform::webview2 {
class Controller;
}

namespace nomvel::desktop {

// ---- Consent of a page task ---------------------------------------------------------------------------------------

// The effect of a step the person is asked about. Two kinds are written by the same name.
enum class ConsentEffect : std::uint8_t { Communication, Purchase, Destructive, ExternalWrite, ExternalWriteOther, LocalWrite };
std::string_view consent_effect_name(ConsentEffect effect);

struct PendingConsentStep {
  std::string description;
  std::string detail;
  ConsentEffect effect = ConsentEffect::Communication;
};
// The model's next instruction after the person's answer; nothing when no step is pending.
std::optional<std::string> consent_confirmed_text(const std::optional<PendingConsentStep>& step);
std::optional<std::string> consent_declined_text(const std::optional<PendingConsentStep>& step);

// ---- Page assistant search ----------------------------------------------------------------------------------------

inline constexpr std::string_view kSearchCannotBeMade = "That search cannot be made.";
inline constexpr std::string_view kSearchDestinationUnreviewable = "That search destination cannot be safely reviewed.";

// ---- Work ---------------------------------------------------------------------------------------------------------

// The web host of a known app by its short name, or nothing.
using KnownAppHost = std::function<std::optional<std::string>(std::string_view app)>;
// A part that names an app passes only when the app is known; a part that names none does not.
bool work_part_app_is_known(const std::optional<std::string>& app, const KnownAppHost& known_app_host);

// "work: phase=record_media detail={detail}; content=redacted": the media content itself never enters the log. A
// line break or other control character in the detail is written as a space, so that the detail stays on its line.
std::string work_media_log_line(std::string_view detail);
void log_work_media(std::string_view detail);

// ---- Extension packages -------------------------------------------------------------------------------------------

std::string package_unpack_failure_text(std::string_view reason);
// The identifier a staged package goes under: the one given, or a fresh time-ordered one of 26 characters.
std::string package_staging_identifier(const std::optional<std::string>& given);

// ---- The privileged web views ---------------------------------------------------------------------------------------

struct PrivilegedFolderFailure {
  platform::webview2::Hr code = platform::webview2::E_ACCESSDENIED;
  std::string message;
  friend bool operator==(const PrivilegedFolderFailure&, const PrivilegedFolderFailure&) = default;
};
// Whether the two paths name one folder (same device and inode), or the reason they cannot be compared.
std::expected<bool, std::string> same_folder(const std::filesystem::path& actual, const std::filesystem::path& expected);
// The comparison's answer, or an access-denied failure "cannot verify actual privileged WebView2 user-data folder
// {actual} against {expected}: {error}" when the folders cannot be compared.
std::expected<bool, PrivilegedFolderFailure> check_privileged_user_data_folder(const std::filesystem::path& actual,
                                                                               const std::filesystem::path& expected);

// The memory-pressure step of a web view, on the UI thread: sets its memory target; a low target also asks the page
// for a garbage collection and, when that call cannot be made, goes back to normal. `done` is told once whether the
// step succeeded (for a low target: the collection's outcome).
using MemoryStepDone = std::move_only_function<void(bool succeeded)>;
void apply_memory_pressure_step(platform::webview2::Controller& controller,
                                platform::webview2::MemoryUsageTargetLevel level, MemoryStepDone done);

}  // namespace nomvel::desktop
