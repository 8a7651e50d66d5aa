#pragma once
// The person's memories that the personal tools choose for a request.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace nomvel::app::work_lead::seams {

enum class MemoryKind : std::uint8_t { Preference, Person, Project, Fact };

struct RecalledMemory {
  std::string text;
  MemoryKind kind = MemoryKind::Fact;
};

class PersonalMemory {
 public:
  virtual ~PersonalMemory() = default;
  // In the order chosen.
  virtual std::vector<RecalledMemory> recall_memories(std::string_view request) = 0;
};

}  // namespace nomvel::app::work_lead::seams
