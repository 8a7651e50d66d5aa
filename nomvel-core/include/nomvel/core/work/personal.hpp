#pragma once
// Facts Work remembers about the person across runs.

#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/json/json.hpp"

namespace nomvel::core::work::personal {

// The canvas and Settings group memories by kind.
enum class WorkMemoryKindV1 : std::uint8_t { Preference, Person, Project, Fact };

// Whose consent a context source needs; a Work keeps one decision per source.
enum class WorkContextConsentSource : std::uint8_t { History, Notes, Tabs };

struct WorkMemoryV1 {
  std::string id;
  std::string text;
  WorkMemoryKindV1 kind = WorkMemoryKindV1::Preference;
  // Absent when the person wrote it or the work is gone.
  std::optional<ids::WorkId> work;
  std::optional<ids::WorkExecutionId> execution;
  std::optional<std::string> source;
  std::int64_t created_ms = 0;
  std::optional<std::int64_t> used_ms;
  friend bool operator==(const WorkMemoryV1&, const WorkMemoryV1&) = default;
};

NOMVEL_JSON_TYPE(WorkMemoryKindV1);
NOMVEL_JSON_TYPE(WorkContextConsentSource);
NOMVEL_JSON_TYPE(WorkMemoryV1);

}  // namespace nomvel::core::work::personal
