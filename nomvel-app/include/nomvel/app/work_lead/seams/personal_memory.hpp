#pragma once
// The person's memories that the personal tools choose for a request. The memories live in the person's store, so
// the recall is awaited; a recall that fails answers no memories, and the run goes on without them.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <string>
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
  virtual asio::awaitable<std::vector<RecalledMemory>> recall_memories(std::string request) = 0;
};

}  // namespace nomvel::app::work_lead::seams
