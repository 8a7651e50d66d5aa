#pragma once
// An act step carried out on a person's tab by its page's semantic runtime: a fresh look of the page, the node there
// that is the element the step's passage names (the passages are the entries of the tab's kept page reading, and
// the reading's node is found again in the look by its runtime key), the step prepared on that node as the person
// confirms it, the command the runtime runs and the step's code from the runtime's verdict. Each is a pure function
// of the page's answers; the engine carries the texts. A refusal is a step code: 0 the page changed, 1 unsuitable, 2
// refused, 3 no effect.

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/agentic/observation/read_request.hpp"
#include "nomvel/agentic/observation/semantic_action_wire.hpp"
#include "nomvel/agentic/observation/semantic_observation.hpp"
#include "nomvel/page_assist/readout/page_action.hpp"
#include "nomvel/page_assist/readout/page_step_grammar.hpp"

namespace nomvel::page_assist {

inline constexpr std::uint8_t kTabStepPageChanged = 0;
inline constexpr std::uint8_t kTabStepUnsuitable = 1;
inline constexpr std::uint8_t kTabStepRefused = 2;
inline constexpr std::uint8_t kTabStepNoEffect = 3;

// One look of the tab's page: the read it asks for and what its answer is checked against.
// The longest answer a look's command may have.
inline constexpr std::uint32_t kTabLookWireBytes = 262'144;

struct TabLook {
  obs::PageContextIdentity identity;
  obs::SemanticReadRequest read;
  obs::PendingObservation pending;
};
// The look of the page at `address` under the next look number (process-wide); none for an address that is no URL.
std::optional<TabLook> tab_look(std::string_view address);
// The runtime's answer to the look's command, as the observation it shows; none when it is not one.
std::optional<obs::SemanticObservation> read_tab_look(const TabLook& look, std::string_view answer);

// The node of the look that is the element `read` was (a node of an earlier look by the same runtime): of the same
// runtime key, role and name (else text); none when the look no longer shows it as it was read. An element renamed
// since is not taken for the one the step was meant for.
const obs::SemanticNode* node_of_read_node(const obs::SemanticObservation& observation, const obs::SemanticNode& read);

// What a step commits, for its confirmation, until site work classifies a step's effect: a press of Enter sends a
// form, and a click on a button may commit whatever it names (bought, removed or sent by its words, saved
// otherwise); links, checks, choices and typing commit nothing by themselves.
std::optional<ipc::page_assist::WorkConfirmCategoryV1> tab_step_effect_class(obs::PageActionKind kind,
                                                                             const obs::SemanticNode& target,
                                                                             const obs::SemanticSnapshot& snapshot);

// A step prepared on the look: what the person is shown, the control's identity (its runtime key, role and name,
// equal while the runtime keeps the same element under the same name) and the action.
struct TabStep {
  std::string identity;
  PreparedPageStep prepared;
};
// `read` is the node of the tab's kept reading that the step's passage names (none when no entry has that number): a
// look that no longer shows it is a changed page.
std::expected<TabStep, std::uint8_t> prepare_tab_step(const TabLook& look, const obs::SemanticObservation& observation,
                                                      std::string_view site, const obs::SemanticNode* read,
                                                      const PageStep& step);

// The runtime's command of the prepared action, approved on the look it was prepared on.
std::expected<obs::PendingAction, std::uint8_t> tab_step_command(const TabStep& step,
                                                                 const obs::SemanticObservation& observation);
// None when the runtime's answer is evidence that the step took effect; otherwise the step's code.
std::optional<std::uint8_t> tab_step_outcome(const obs::PendingAction& action, std::string_view answer);

}  // namespace nomvel::page_assist
