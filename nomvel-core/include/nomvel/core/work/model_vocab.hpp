#pragma once
// What a catalogue model can do and the reasoning effort it runs at.

#include <cstdint>

#include "nomvel/json/json.hpp"

namespace nomvel::core::work::model {

struct WorkModelSupports {
  bool tools = false;
  bool vision = false;
  bool prompt_cache = false;
  bool reasoning = false;
  bool native_search = false;
  friend bool operator==(const WorkModelSupports&, const WorkModelSupports&) = default;
};

// From least to most effort.
enum class WorkModelReasoning : std::uint8_t { Low, Medium, High, XHigh, Max };

NOMVEL_JSON_TYPE(WorkModelSupports);
NOMVEL_JSON_TYPE(WorkModelReasoning);

}  // namespace nomvel::core::work::model
