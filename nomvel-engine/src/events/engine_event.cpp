/*
 * Builds an event through make only if its kind is in range and its body belongs to that kind's
 * family.
 */
#include "nomvel/engine/engine_event.hpp"

namespace nomvel::engine {

EngineEvent::EngineEvent(EngineEventKind kind, EngineEventBody body) : kind_(kind), body_(std::move(body)) {}
EngineEvent::EngineEvent(EngineEvent&&) noexcept = default;
EngineEvent& EngineEvent::operator=(EngineEvent&&) noexcept = default;
EngineEvent::~EngineEvent() = default;

std::optional<EngineEvent> EngineEvent::make(EngineEventKind kind, EngineEventBody body) {
  // The range test comes first, so engine_event_family is not asked about an unknown kind.
  if (static_cast<std::size_t>(kind) >= kEngineEventKinds || body.index() != engine_event_family(kind)) {
    return std::nullopt;
  }
  return EngineEvent(kind, std::move(body));
}

}  // namespace nomvel::engine
