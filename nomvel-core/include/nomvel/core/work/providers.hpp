#pragma once
// What the front-end is told about each model provider: whether a key is stored and what its last check said, why
// the last model action failed, and where an OpenAI-compatible endpoint lives. Registered under
// nomvel_desktop_lib::work_models.

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/core/work/model.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::model {

enum class WorkKeyStateV1 : std::uint8_t { Missing, Set, Valid, Invalid };

// Why the last model action did not do what was asked.
enum class WorkModelsFaultV1 : std::uint8_t {
  KeyRefused,
  Unreachable,
  Billing,
  RateLimited,
  ProviderDown,
  Request,
  Keychain,
  KeychainWaiting,
  Invalid,
  Unavailable,
};

struct WorkProviderStatusV1 {
  WorkModelProvider provider = WorkModelProvider::OpenAi;
  WorkKeyStateV1 key = WorkKeyStateV1::Missing;
  std::optional<WorkModelsFaultV1> fault;
  // Meaningful for `Compatible` only.
  std::string base;
  friend bool operator==(const WorkProviderStatusV1&, const WorkProviderStatusV1&) = default;
};

NOMVEL_JSON_TYPE(WorkKeyStateV1);
NOMVEL_JSON_TYPE(WorkModelsFaultV1);
NOMVEL_JSON_TYPE(WorkProviderStatusV1);

}  // namespace nomvel::core::work::model
