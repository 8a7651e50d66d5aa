#pragma once
// The fourteen browser tools a page model may call, by their index in the tool table.

#include <cstdint>

namespace nomvel::agentic::agent_protocol {

enum class BrowserTool : std::uint8_t {
  Navigate = 0,
  Back = 1,
  Forward = 2,
  Reload = 3,
  Snapshot = 4,
  Locate = 5,
  Act = 6,
  FillForm = 7,
  Wait = 8,
  Read = 9,
  Extract = 10,
  Screenshot = 11,
  ShowForHuman = 12,
  ResumeAfterHuman = 13,
};

inline constexpr std::uint8_t kBrowserToolCount = 14;

}  // namespace nomvel::agentic::agent_protocol
