#pragma once
// Whether the page changed since an acknowledged look, or whether one node's state reached the value a waiting step
// wants: the controller's waits ask this of every new observation. A watch compares complete initial looks only,
// through the snapshot diff, so a look that could hide a change answers "not checkable" rather than "not yet".

#include <cstdint>
#include <expected>
#include <optional>

#include "nomvel/agentic/observation/observation_ack.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/agentic/observation/semantic_wire.hpp"

namespace nomvel::agentic::observation {

// A node watch's node and the state it waits for.
struct WatchedNode {
  std::uint64_t frame_number = 0;
  std::uint64_t runtime_key = 0;
  SemanticRole role = SemanticRole::Group;
  std::uint8_t state_index = 0;  // the bit position in the node's state set
  bool desired = false;
};

struct ChangeWatch {
  ObservationAck ack{};
  SemanticObservation observation{};
  std::optional<WatchedNode> node{};  // none for a watch on any change
};

enum class WatchRefusal : std::uint8_t { Condition = 0, NotWatchable = 1, NoNode = 2 };

// A packed wait: byte 0 the condition, byte 1 the state index, byte 2 the desired value (1 present, 0 absent), and
// for "target_state" the target's ref in bits 32 to 47. Refusal 1 when the acknowledgement does not match or the
// look is not a complete initial one; 2 for a ref that names no node; 0 for a condition other than "target_state"
// and "semantic_change".
std::expected<ChangeWatch, WatchRefusal> start_change_watch(std::uint64_t packed_wait,
                                                            const SemanticObservation& observation,
                                                            const ObservationAck& ack);

enum class WatchAnswer : std::uint8_t { NotYet = 0, Met = 1, NotCheckable = 2 };
WatchAnswer check_change_watch(const ChangeWatch& watch, const SemanticObservation& current);

}  // namespace nomvel::agentic::observation
