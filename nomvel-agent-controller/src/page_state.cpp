/*
 * Fetches the current page state from the browser context, answering a contract fault when the
 * context holds no page states.
 */
#include "nomvel/agent_controller/seams/page_state.hpp"

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

ControllerResult<std::reference_wrapper<WorkPageState>> current_page_state(BrowserContextState& state) {
  if (!state.page_states) return std::unexpected(contract_fault());
  return state.page_states->current_page_state();
}

}  // namespace nomvel::agent_controller
