#pragma once
// The one record a page task running for a Work shares with the run's page attendant. The page task never talks to
// the person: it posts commit proposals, a hold and an entry request here, and the attendant takes them, asks the
// person and puts the decisions back. Every operation locks the record for a few field updates and never waits on
// anything else while holding it. The bytes carried (decisions, outcomes, holds, page states) are the page task's
// and the attendant's; the exchange passes them on without reading them.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/base/lock.hpp"

namespace nomvel::app::work_context {

// The page task's proposed act as it serialized it; the exchange keeps it as it came.
struct CommitProposal {
  std::string act;
  friend bool operator==(const CommitProposal&, const CommitProposal&) = default;
};

// A decision taken for a number that has none; also what a poisoned exchange answers.
inline constexpr std::uint8_t kNoCommitDecision = 3;
// The outcome `take_commit_result` gives when no result waits.
inline constexpr std::uint8_t kNoCommitResult = 4;
inline constexpr std::uint8_t kPageHoldStart = 2;
// `hold_change` when no change waits.
inline constexpr std::uint8_t kNoHoldChange = 3;
inline constexpr std::uint8_t kPageStateStart = 4;

struct PageExchangeFields {
  std::uint32_t next_proposal = 0;
  std::deque<std::pair<CommitProposal, std::uint32_t>> proposals;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> decisions;
  std::deque<std::pair<std::uint32_t, std::uint8_t>> results;
  std::uint8_t hold = kPageHoldStart;
  std::uint8_t hold_change = kNoHoldChange;
  std::uint8_t page_state = kPageStateStart;
  std::uint8_t entry_requested = 0;
};

// Shared by reference count between the page task and the run. A poisoned record answers the neutral value of each
// operation (nothing taken, no decision, no result, no change) and drops what is put into it.
struct PageExchange {
  base::PoisonableLock<PageExchangeFields> fields;
};

std::shared_ptr<PageExchange> new_page_exchange();

// Page side: numbers the proposal (1 for the first) and queues it; 0 on a poisoned record.
std::uint32_t post_commit_proposal(PageExchange& exchange, CommitProposal proposal);
// Run side: the oldest queued proposal with its number.
std::optional<std::pair<CommitProposal, std::uint32_t>> take_commit_proposal(PageExchange& exchange);
// Run side.
void push_commit_decision(PageExchange& exchange, std::uint32_t number, std::uint32_t decision);
// Page side: removes the first decision given for `number` and answers it as one byte; 3 when there is none.
std::uint8_t take_commit_decision(PageExchange& exchange, std::uint32_t number);
// Page side.
void push_commit_result(PageExchange& exchange, std::uint32_t number, std::uint8_t outcome);
std::uint8_t page_exchange_state(PageExchange& exchange);
// Page side: a hold other than the current one becomes both the hold and the waiting change.
void set_page_hold(PageExchange& exchange, std::uint8_t hold);
// Page side.
void raise_entry_request(PageExchange& exchange);

void set_page_exchange_state(PageExchange& exchange, std::uint8_t state);
// The oldest (number, outcome) reported; (0, 4) when none waits.
std::pair<std::uint32_t, std::uint8_t> take_commit_result(PageExchange& exchange);
// The entry-request flag, cleared.
std::uint8_t take_entry_request(PageExchange& exchange);
// The waiting hold change, reset to 3.
std::uint8_t take_hold_change(PageExchange& exchange);

}  // namespace nomvel::app::work_context
