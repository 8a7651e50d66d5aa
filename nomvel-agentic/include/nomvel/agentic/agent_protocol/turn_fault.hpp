#pragma once
// The two-byte failure of the agent side's request builders and answer readers: a class that tells the controller
// what kind of thing went wrong, and a code within it. It is a value, never thrown.

#include <cstdint>

namespace nomvel::agentic::agent_protocol {

struct TurnFault {
  std::uint8_t fault_class = 0;
  std::uint8_t code = 0;
  friend bool operator==(const TurnFault&, const TurnFault&) = default;
};

// Class 0: the route or its decision window refuses the turn. Class 5: a request or an answer that cannot be built
// or read. Class 6: stale state or a run-budget refusal.
inline constexpr std::uint8_t kRouteFaultClass = 0;
inline constexpr std::uint8_t kBuildFaultClass = 5;
inline constexpr std::uint8_t kStateFaultClass = 6;

// The codes of class 5 that the request bodies and their settings give.
enum class BodyFault : std::uint8_t {
  TooLong = 1,        // the written body is over the agent side's body limit
  WriterFailed = 2,   // the writer refused a value (a number without a JSON form)
  NoMessagesForm = 3, // the route cannot be sent in the Messages form
  EffortIndex = 4,    // the route's effort index names no effort word
  NoOffer = 5,        // the route holds no model offer
  Unreadable = 6,     // an edited body, or a tool list it is edited with, does not hold what the edit needs
};
constexpr TurnFault body_fault(BodyFault code) { return {kBuildFaultClass, static_cast<std::uint8_t>(code)}; }

}  // namespace nomvel::agentic::agent_protocol
