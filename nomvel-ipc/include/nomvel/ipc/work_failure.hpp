#pragma once
// The closed failure of every Work answer (module "nomvel_ipc::work") and the format version the versioned Work
// records carry: light enough for every Work module's header.

#include <cstdint>

#include "nomvel/json/json.hpp"

namespace nomvel::ipc::work {

// The format version of every versioned Work record of this contract.
inline constexpr std::uint16_t kWorkContractVersion = 1;

// Why a call, an activity poll or a context preview failed: closed, so no native, server, parser or page text ever
// reaches the front-end through it.
enum class WorkFailureV1 : std::uint8_t {
  Invalid,
  Capacity,
  Conflict,
  NotFound,
  ProfileUnavailable,
  Unavailable,
  Shutdown,
  OutcomeUnknown,
  ReviewRequired,
};
NOMVEL_JSON_TYPE(WorkFailureV1);

}  // namespace nomvel::ipc::work
