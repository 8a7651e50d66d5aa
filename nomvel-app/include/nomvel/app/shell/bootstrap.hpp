#pragma once
// Turning the empty shell into a browser with its first window: the stored deletion journal and the authoritative
// session are read and checked against each other, the session's profiles, spaces and items are installed, and the
// first window is made with its tabs and views. From then on the shell counts as bootstrapped and saves its session.

#include <cstddef>
#include <string_view>

namespace nomvel::app {

struct ShellState;
class ShellModel;
class TabLifecycleHooks;
class ToolViewHooks;
class ProfileHooks;
class ShellViewHooks;
class ExtensionRuntimeHooks;

inline constexpr std::string_view kBootstrapJournalUnavailable =
    "bootstrap: profile deletion journal is unavailable; refusing initialization";
inline constexpr std::string_view kBootstrapJournalUnbounded =
    "bootstrap: profile deletion journal exceeds its unique bounded cohort";
inline constexpr std::string_view kBootstrapSessionUnrestorable = "bootstrap: session cannot be restored (";
inline constexpr std::string_view kBootstrapRecoveryRequired = "bootstrap: explicit session recovery required: ";
inline constexpr std::string_view kBootstrapSessionStoreUnavailable =
    "bootstrap: session storage is unavailable; refusing initialization";
inline constexpr std::string_view kBootstrapDegradationInvalid =
    "bootstrap: ancillary-profile degradation report is invalid; refusing initialization";
inline constexpr std::string_view kBootstrapDegradedProfiles =
    "bootstrap: ancillary history/favicon storage is disabled for profiles: ";
inline constexpr std::string_view kBootstrapRetiredSettingsView =
    "bootstrap: retired Settings tab unexpectedly owned a native view";
inline constexpr std::string_view kBootstrapJournalConflict =
    "bootstrap: profile deletion journal conflicts with the authoritative session";
inline constexpr std::string_view kBootstrapNoFirstRunState =
    "bootstrap: bounded profile/space aggregate cannot create first-run state";
inline constexpr std::string_view kBootstrapSpaceWithoutProfile =
    "bootstrap: selected space has no authoritative profile ownership";
inline constexpr std::string_view kBootstrapBlockerCohortInexact =
    "bootstrap: blocker configuration cohort is not exact; refusing initialization";
inline constexpr std::string_view kBootstrapPolicyNotAdmitted =
    "bootstrap: active profile policy compilation was not admitted; content views remain unavailable";

inline constexpr std::size_t kMaxDeletionJournalEntries = 64;
inline constexpr std::size_t kMaxDegradedProfiles = 64;
// The first window's size until the desktop reports the real one.
inline constexpr double kFirstWindowWidth = 1280;
inline constexpr double kFirstWindowHeight = 800;

struct BootstrapAreas {
  ShellModel& model;
  TabLifecycleHooks& tabs;
  ShellViewHooks& views;
  ToolViewHooks& tools;
  ProfileHooks& profiles;
  ExtensionRuntimeHooks& extensions;
};

// Kinds 48 and 164 until it succeeds: true once the shell is bootstrapped. Called again after that, it only lays
// the window out and sends the projections again. A refusal is logged; the refusals of storage report the terminal
// failure through the lifecycle callback, which fires at most once in the shell's life.
bool bootstrap_shell(ShellState& state, const BootstrapAreas& areas);

}  // namespace nomvel::app
