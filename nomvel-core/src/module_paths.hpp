/*
 * Defines nothing but compile-time string constants, each holding a module path that record
 * declarations can pass on when they register. There is no state and no order of use.
 */
#pragma once
// The module paths under which the records of the core are registered: one home for each path, so every file that
// declares records of a module names it the same way.

#include <string_view>

namespace nomvel::core::modules {

// Being inline, each constant is one object across all files that include the header. The views
// refer to string literals, which live as long as the program, so they can be kept without
// copying.
inline constexpr std::string_view kBlocker = "nomvel_core::blocker";
// The path's prefix is not nomvel_core here, so a path cannot be built from a fixed prefix and the
// constant's name.
inline constexpr std::string_view kDesktopWorkModels = "nomvel_desktop_lib::work_models";
inline constexpr std::string_view kDownloads = "nomvel_core::downloads";
inline constexpr std::string_view kNotes = "nomvel_core::notes";
inline constexpr std::string_view kResources = "nomvel_core::resources";
inline constexpr std::string_view kSession = "nomvel_core::session";
inline constexpr std::string_view kThemes = "nomvel_core::themes";
inline constexpr std::string_view kTimeFocus = "nomvel_core::time_focus";
inline constexpr std::string_view kWorkArtifact = "nomvel_core::work::artifact";
inline constexpr std::string_view kWorkAuthoring = "nomvel_core::work::authoring";
inline constexpr std::string_view kWorkCollection = "nomvel_core::work::collection";
inline constexpr std::string_view kWorkContext = "nomvel_core::work::context";
inline constexpr std::string_view kWorkEnvironment = "nomvel_core::work::environment";
// This one lies under nomvel_app, unlike its neighbours.
inline constexpr std::string_view kWorkLead = "nomvel_app::work_lead";
inline constexpr std::string_view kWorkModel = "nomvel_core::work::model";
inline constexpr std::string_view kWorkParts = "nomvel_core::work::parts";
inline constexpr std::string_view kWorkPersonal = "nomvel_core::work::personal";
inline constexpr std::string_view kWorkPort = "nomvel_core::work::port";
inline constexpr std::string_view kWorkProposal = "nomvel_core::work::proposal";
inline constexpr std::string_view kWorkRuntime = "nomvel_core::work::runtime";
inline constexpr std::string_view kWorkSearch = "nomvel_core::work::search";

}  // namespace nomvel::core::modules
