#pragma once
// A click on an extension's toolbar action as the shell hands it to the engine, once it matched what the extension
// runtime registered.

#include <array>
#include <cstdint>

namespace nomvel::app {

// The three values that name one action of a runtime.
using ToolbarActionKey = std::array<std::uint64_t, 3>;
using ToolbarCallPayload = std::array<std::uint8_t, 32>;

struct ToolbarActionCallRecord {
  std::uint64_t call_id = 0;
  std::uint64_t runtime_id = 0;
  ToolbarActionKey action{};
  std::uint64_t extra = 0;  // carried along unread
  ToolbarCallPayload payload{};
  std::uint64_t token = 0;
  bool user_gesture = false;
  // The runtime's action state the registration belongs to, and the registration's generation.
  std::array<std::uint64_t, 2> action_state{};
  std::uint64_t registration_generation = 0;
  friend bool operator==(const ToolbarActionCallRecord&, const ToolbarActionCallRecord&) = default;
};

}  // namespace nomvel::app
