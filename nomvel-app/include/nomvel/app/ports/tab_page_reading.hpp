#pragma once
// A person's tab read through its page reader. The reader carries the semantic model's forms without knowing them;
// here they are the observation's own: a look of the tab's page is one semantic query, its answer is bound to the
// look that asked for it and assembled into an observation of the top document, and that observation is read from
// its start in one bounded fragment, which the reader numbers into entries and keeps as the view's reading. A later
// step on the page names an entry by its number: the kept reading's node is the element it meant.

#include <cstdint>
#include <memory>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_reading.hpp"

namespace nomvel::engine {
// The look a snapshot must answer: its read and the command it was sent as.
struct PageObservationBinding {
  agentic::observation::SemanticReadRequest read;
  agentic::observation::PendingObservation pending;
};
struct PageBoundSnapshot {
  agentic::observation::PartialObservation partial;
};
struct PageReadingObservation {
  agentic::observation::SemanticObservation observation;
};
}  // namespace nomvel::engine

namespace nomvel::app::page_assist {

// The services of tab readings. They hold nothing: each query's context carries its look. A reading runs no action:
// the action services refuse (a step on a tab is prepared on a fresh look of its own).
std::shared_ptr<engine::PageSemanticServices> tab_reading_services();

// The node of the reading's observation that the entry numbered `number` stands for; none when no entry has that
// number. Valid while the reading is held.
const agentic::observation::SemanticNode* reading_node(const engine::PageReading& reading, std::uint16_t number);

}  // namespace nomvel::app::page_assist
