#pragma once
// The space command that the front-end's space strip and the spaces menu queue for the shell: one record per change,
// owned by a message of kind 75 (kSpaceCommandKind) at byte 8. Each variant keeps the number the shell's handler
// knows it by; the update is the variant that starts with the look and has no number of its own (0 here).

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/shell/tab_windows.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/core/spaces.hpp"

namespace nomvel::app {

inline constexpr std::size_t kSpaceCommandAt = 8;

namespace space_command {
struct Update {
  static constexpr std::uint8_t kNumber = 0;
  core::SpaceLook look;
  core::ids::SpaceId space;
  std::string name;
  friend bool operator==(const Update&, const Update&) = default;
};
struct Create {
  static constexpr std::uint8_t kNumber = 3;
  core::SpaceLook look;
  std::string name;
  friend bool operator==(const Create&, const Create&) = default;
};
struct Delete {
  static constexpr std::uint8_t kNumber = 5;
  core::ids::SpaceId space;
  friend bool operator==(const Delete&, const Delete&) = default;
};
struct Reorder {
  static constexpr std::uint8_t kNumber = 6;
  std::optional<core::ids::SpaceId> before;  // none: the shell's own place for it
  core::ids::SpaceId space;
  friend bool operator==(const Reorder&, const Reorder&) = default;
};
struct Switch {
  static constexpr std::uint8_t kNumber = 7;
  core::ids::SpaceId space;
  friend bool operator==(const Switch&, const Switch&) = default;
};
struct Step {
  static constexpr std::uint8_t kNumber = 8;
  std::int8_t step = 0;  // -1 the previous space, 1 the next
  friend bool operator==(const Step&, const Step&) = default;
};
struct MoveTab {
  static constexpr std::uint8_t kNumber = 9;
  core::ids::ItemId tab;
  core::ids::SpaceId space;
  friend bool operator==(const MoveTab&, const MoveTab&) = default;
};
struct MoveActiveTab {
  static constexpr std::uint8_t kNumber = 10;
  core::ids::SpaceId space;
  friend bool operator==(const MoveActiveTab&, const MoveActiveTab&) = default;
};
}  // namespace space_command

using SpaceCommand = std::variant<space_command::Update, space_command::Create, space_command::Delete,
                                  space_command::Reorder, space_command::Switch, space_command::Step,
                                  space_command::MoveTab, space_command::MoveActiveTab>;

inline std::uint8_t space_command_number(const SpaceCommand& command) {
  return std::visit([](const auto& variant) { return std::decay_t<decltype(variant)>::kNumber; }, command);
}

// Kind 75 owning `command` in an allocation of its own.
inline ShellMessage space_command_message(SpaceCommand command) {
  ShellMessage message(kSpaceCommandKind);
  message.attach(kSpaceCommandAt, std::move(command));
  return message;
}

}  // namespace nomvel::app
