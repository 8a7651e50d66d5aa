/*
 * Holds the module path strings that the JSON registrations pass along with each type name. The
 * paths are plain data with their own spelling and need not match the C++ namespace of the type.
 */
#pragma once
// The module paths under which the records of the front-end contract are registered: one home for each path.

#include <string_view>

namespace nomvel::ipc::modules {

// The shared path for records without a narrower module: the sidebar, launcher, layout, operation
// and media descriptions are registered under it. Being inline, the constant is one object across
// the translation units that include it, and its view points at a literal that lasts for the whole
// run.
inline constexpr std::string_view kLib = "nomvel_ipc";
inline constexpr std::string_view kTime = "nomvel_ipc::time";
inline constexpr std::string_view kZoom = "nomvel_ipc::zoom";
inline constexpr std::string_view kWorkConnections = "nomvel_ipc::work::connections";
// The work paths below extend this text with one more segment, but they are written out in full,
// so changing this one does not change them.
inline constexpr std::string_view kWork = "nomvel_ipc::work";
inline constexpr std::string_view kWorkHuman = "nomvel_ipc::work::human";
inline constexpr std::string_view kWorkDecision = "nomvel_ipc::work::decision";
inline constexpr std::string_view kWorkPersonal = "nomvel_ipc::work::personal";
inline constexpr std::string_view kWorkSites = "nomvel_ipc::work::sites";
// Not to be confused with kDesktopPageAssist: the assistant's own records use this path, while the
// wrapper PageAssistChanged is registered under the desktop one.
inline constexpr std::string_view kPageAssist = "nomvel_ipc::page_assist";
inline constexpr std::string_view kDesktopSwipe = "nomvel_desktop_lib::swipe";
inline constexpr std::string_view kDesktopProfiles = "nomvel_desktop_lib::profiles";
inline constexpr std::string_view kDesktopSpaces = "nomvel_desktop_lib::spaces";
inline constexpr std::string_view kDesktopNetworkConsent = "nomvel_desktop_lib::network_consent";
inline constexpr std::string_view kDesktopMaterial = "nomvel_desktop_lib::material";
inline constexpr std::string_view kDesktopAbout = "nomvel_desktop_lib::about";

// The desktop's records that the typed events carry.
inline constexpr std::string_view kDesktop = "nomvel_desktop_lib";
inline constexpr std::string_view kDesktopKeymap = "nomvel_desktop_lib::keymap";
inline constexpr std::string_view kDesktopWorkModels = "nomvel_desktop_lib::work_models";
inline constexpr std::string_view kDesktopVoice = "nomvel_desktop_lib::voice";
inline constexpr std::string_view kDesktopPageAssist = "nomvel_desktop_lib::page_assist";
inline constexpr std::string_view kDesktopBrowserImport = "nomvel_desktop_lib::browser_import";
inline constexpr std::string_view kDesktopBrowserCredentials = "nomvel_desktop_lib::browser_credentials";
inline constexpr std::string_view kDesktopNotes = "nomvel_desktop_lib::notes";

// The desktop's command arguments.
inline constexpr std::string_view kDesktopPasswords = "nomvel_desktop_lib::passwords";
inline constexpr std::string_view kDesktopHaptics = "nomvel_desktop_lib::haptics";
inline constexpr std::string_view kDesktopLauncherTrigger = "nomvel_desktop_lib::launcher_trigger";
inline constexpr std::string_view kDesktopDataExport = "nomvel_desktop_lib::data_export";
inline constexpr std::string_view kDesktopWebext = "nomvel_desktop_lib::webext";

}  // namespace nomvel::ipc::modules
