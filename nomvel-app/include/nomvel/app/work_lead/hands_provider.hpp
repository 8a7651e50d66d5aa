#pragma once
// A source of a part's whole tool set for one helper kind, beside the fixed sets: the run holds such providers in
// its part tool sets and a part of that kind is served by one. A provider that gives no turn limit of its own allows
// 12 turns, and one that lists no tools of its own offers none, at once.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_request.hpp"
#include "nomvel/app/work_lead/tools.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::uint32_t kHandsTurnLimitDefault = 12;

class HandsProvider {
 public:
  virtual ~HandsProvider() = default;
  // The helper kind byte of the parts it serves.
  virtual std::uint8_t helper_kind() = 0;
  // Handed into the part's model request.
  virtual std::uint8_t request_mode() = 0;
  // The part's instructions, in place of its helper kind's own.
  virtual std::string instructions() = 0;
  // Serves the part's tool calls.
  virtual std::shared_ptr<LeadToolProvider> tool_provider() = 0;
  virtual std::uint32_t turn_limit() { return kHandsTurnLimitDefault; }
  virtual asio::awaitable<std::vector<ToolSpec>> tools() { co_return std::vector<ToolSpec>{}; }
};

}  // namespace nomvel::app::work_lead
