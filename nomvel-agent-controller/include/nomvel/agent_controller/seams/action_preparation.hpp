#pragma once
// The semantic execution layer's preparation of a proposed page action: against the run's action ledger (the
// layer's own) and the look the model saw, it binds the action to one node of the look and classes it, or refuses
// it with a failure code. The page model implements it.

#include <cstdint>
#include <variant>

#include "nomvel/agent_controller/seams/compound_form.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"

namespace nomvel::agent_controller {

struct ExecutionPrepared {
  std::uint32_t id = 0;
  std::uint8_t action_class = 0;
  std::uint16_t target = 0;  // the bound node's reference in the look
  bool own_flag = false;     // the action carries a flag of its own
};
struct ExecutionRefused {
  std::uint8_t code = 0;
};
using ExecutionPreparation = std::variant<ExecutionPrepared, ExecutionRefused>;

class ActionPreparationPort {
 public:
  virtual ~ActionPreparationPort() = default;
  virtual ExecutionPreparation prepare_execution_action(const ProposedPageAction& action,
                                                        const PageObservation& observation) = 0;
};

}  // namespace nomvel::agent_controller
