#pragma once
// What settling a work's retained page state reaches beyond the run's events: the retained state's settle marks and
// pending slots, the page events the data events carry, the navigation state they update, the supervisor's event
// record, the page model's checks, the retained-state check and the external host's waiter. The work state and the
// page-model layer implement it; the settling only applies the run's events to it in order.

#include <array>
#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>

#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

// Which page a page event speaks of; compared whole with the registration's.
struct PageEventIdentity {
  ContextIdPair context{};
  std::uint64_t navigation_epoch = 0;
  std::uint64_t frame_generation = 0;
  std::array<std::uint64_t, 2> document{};
  std::string address;
  friend bool operator==(const PageEventIdentity&, const PageEventIdentity&) = default;
};

struct RetainedPageEvent {
  std::uint8_t sub_kind = 0;
  PageEventIdentity identity;
  friend bool operator==(const RetainedPageEvent&, const RetainedPageEvent&) = default;
};

// The page-model checks' answers the settling reads.
inline constexpr std::uint8_t kPageCheckKeepsPending = 8;
inline constexpr std::uint8_t kPageCheckHoldsAnswer = 16;

class RetainedSettlePort {
 public:
  virtual ~RetainedSettlePort() = default;
  // Every settle mark back to open, and the per-step counters cleared.
  virtual void open_settle_marks() = 0;
  virtual void mark_settled(std::uint8_t sub_kind) = 0;
  virtual bool retained_settled() = 0;
  virtual PageEventIdentity registration_identity() = 0;
  // The page event a data event carries; none for any other event.
  virtual std::optional<RetainedPageEvent> read_page_event(const AgentRuntimeEvent& event) = 0;
  virtual void apply_navigation(const RetainedPageEvent& event) = 0;
  // The supervisor's record of the event: false unless both the recording and its reply were accepted.
  virtual bool record_context_event(const RetainedPageEvent& event) = 0;
  virtual std::uint8_t page_model_check(const AgentRuntimeEvent& event) = 0;
  virtual void clear_pending_item(std::uint8_t sub_kind) = 0;
  virtual void clear_pending_reply() = 0;
  // A request's terminal report takes the registration's context state (it becomes closed).
  virtual void take_context_state() = 0;
  // The external host's agreement to a request's report; true without a host.
  virtual bool external_host_agrees(const AgentRuntimeEvent& event) = 0;
  virtual bool retained_state_accepts(const AgentRuntimeEvent& event) = 0;
  virtual void prepare_registration_for_waiting() = 0;
  virtual bool has_external_host() = 0;
  // The host session's waiter, woken by the host or at `until`.
  virtual asio::awaitable<void> wait_for_external_host(platform::Clock::time_point until) = 0;
};

}  // namespace nomvel::agent_controller
