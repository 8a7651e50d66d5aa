#pragma once
// A click on an extension's toolbar action as the shell hands it to the engine, once it matched what the extension
// runtime registered.

#include <array>
#include <cstdint>

#include "nomvel/core/ids.hpp"
#include "nomvel/core/ulid.hpp"

namespace nomvel::app {

// A click on a toolbar button, or the opening of its menu, as the chrome's commands queue it (shell message 101):
// the action as the chrome was shown it (profile, installation, runtime generation, action revision), the button's
// rectangle in the window and the mode.
enum class ToolbarActionMode : std::uint8_t { Activate = 0, Menu = 1 };
struct ToolbarAnchor {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  friend bool operator==(const ToolbarAnchor&, const ToolbarAnchor&) = default;
};
struct ToolbarActionClick {
  core::ids::ProfileId profile;
  core::Ulid install;
  std::uint64_t runtime_generation = 0;
  std::uint64_t action_revision = 0;
  ToolbarAnchor anchor;
  ToolbarActionMode mode = ToolbarActionMode::Activate;
  friend bool operator==(const ToolbarActionClick&, const ToolbarActionClick&) = default;
};

// A click that matched an action the shell showed on the tab in front: the engine activates the action, or shows
// its menu, anchored to the button, and settles it later (engine event 9) by `invocation`.
struct ToolbarActionInvocation {
  std::uint64_t invocation = 0;
  core::ids::ItemId tab;
  // The profile's extension runtime as its browser surface holds it.
  core::Ulid runtime;
  std::uint64_t runtime_handle = 0;
  ToolbarActionClick click;
  friend bool operator==(const ToolbarActionInvocation&, const ToolbarActionInvocation&) = default;
};

}  // namespace nomvel::app
