#pragma once
// The work's current page state, as the controller's readers reach it: its journal, its audit ledger and the last
// audit record a reader took. The page-state layer implements the source; the task run holds it in its context.

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "nomvel/agent_controller/browser_context_state.hpp"
#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/seams/audit_ledger.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::agent_controller {

inline constexpr std::uint8_t kPageStateReady = 3;

// A failed action's settlement handed to the page state for the provider's turn: its continuation reason (none for
// an action settled as finally failed) and the settlement's fields and values.
struct FailedActionContinuation {
  std::optional<std::uint8_t> reason;
  std::array<std::uint8_t, 16> fields{};
  std::array<std::uint64_t, 2> values{};
  friend bool operator==(const FailedActionContinuation&, const FailedActionContinuation&) = default;
};

struct WorkPageState {
  std::uint8_t state = 0;           // kPageStateReady once the page may be acted on
  std::optional<url::Url> address;  // the page's current address; none before the first page
  std::shared_ptr<WorkEventJournal> journal;
  std::shared_ptr<AuditLedger> audit;
  std::optional<std::uint64_t> last_seen_audit_sequence;
  std::optional<FailedActionContinuation> continuation;  // the one continuation the page state holds for the provider
};

class PageStateSource {
 public:
  virtual ~PageStateSource() = default;
  // The pending page state while a navigation is pending, else the committed one, else the base one; a selected
  // state that is absent is Contract with its site recorded.
  virtual ControllerResult<std::reference_wrapper<WorkPageState>> current_page_state() = 0;
};

// The context's current page state; a context without a page-state source is Contract.
ControllerResult<std::reference_wrapper<WorkPageState>> current_page_state(BrowserContextState& state);

}  // namespace nomvel::agent_controller
