#pragma once
// The lead's turn loop as the run awaits it.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace nomvel::app::work_lead {
struct LeadRun;
}

namespace nomvel::app::work_lead::seams {

// What the turn loop ends with: whether it failed, and its code.
struct LeadLoopEnd {
  bool failed = false;
  std::uint8_t code = 0;
  friend bool operator==(const LeadLoopEnd&, const LeadLoopEnd&) = default;
};

class LeadTurns {
 public:
  virtual ~LeadTurns() = default;
  virtual asio::awaitable<LeadLoopEnd> run_lead_turns(std::shared_ptr<LeadRun> run) = 0;
};

}  // namespace nomvel::app::work_lead::seams
