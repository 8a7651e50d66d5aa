#pragma once
// What every shell operation answers: an outcome and its reason, never an error text.

#include <cstdint>

#include "nomvel/ipc/lib.hpp"

namespace nomvel::app {

struct OperationAnswer {
  ipc::OperationOutcome outcome = ipc::OperationOutcome::Applied;
  ipc::OperationReason reason = ipc::OperationReason::MutationApplied;
  friend bool operator==(const OperationAnswer&, const OperationAnswer&) = default;
};

// An engine operation's answer byte as an outcome: 0 the work is queued, 1 the engine did not admit it, 2 it is not
// supported, 3 (and anything above) it is done.
OperationAnswer answer_from_engine_byte(std::uint8_t byte);

}  // namespace nomvel::app
