/*
 * Passes numbered commit proposals, decisions and outcomes, along with a few page flags, through
 * one shared set of fields. A posted proposal gets a number, and its decision and result are
 * pushed with a number so that they can be matched to it. Each access runs inside fields.with;
 * when that yields no value, the take functions return the same as when nothing is waiting.
 */
#include "nomvel/app/work_context/page_exchange.hpp"

#include <algorithm>

namespace nomvel::app::work_context {

std::shared_ptr<PageExchange> new_page_exchange() { return std::make_shared<PageExchange>(); }

std::uint32_t post_commit_proposal(PageExchange& exchange, CommitProposal proposal) {
  return exchange.fields
      .with([&](PageExchangeFields& f) {
        // The counter is raised before use: at 4 it becomes 5, and 5 is both stored and returned.
        // The 0 below is the fallback when nothing was queued.
        const std::uint32_t number = ++f.next_proposal;
        f.proposals.emplace_back(std::move(proposal), number);
        return number;
      })
      .value_or(0);
}

std::optional<std::pair<CommitProposal, std::uint32_t>> take_commit_proposal(PageExchange& exchange) {
  // The lambda's own optional comes back inside a second one; value_or flattens them, so an empty
  // queue and an access without a value look alike to the caller.
  return exchange.fields
      .with([](PageExchangeFields& f) -> std::optional<std::pair<CommitProposal, std::uint32_t>> {
        if (f.proposals.empty()) return std::nullopt;
        auto oldest = std::move(f.proposals.front());
        f.proposals.pop_front();
        return oldest;
      })
      .value_or(std::nullopt);
}

void push_commit_decision(PageExchange& exchange, std::uint32_t number, std::uint32_t decision) {
  static_cast<void>(exchange.fields.with([&](PageExchangeFields& f) { f.decisions.emplace_back(number, decision); }));
}

std::uint8_t take_commit_decision(PageExchange& exchange, std::uint32_t number) {
  return exchange.fields
      .with([&](PageExchangeFields& f) {
        // Searched by number and not taken from the front, so a decision for another proposal
        // stays queued. With two under one number, the earlier is returned first.
        const auto found = std::ranges::find(f.decisions, number, &std::pair<std::uint32_t, std::uint32_t>::first);
        if (found == f.decisions.end()) return kNoCommitDecision;
        const auto decision = static_cast<std::uint8_t>(found->second);
        f.decisions.erase(found);
        return decision;
      })
      .value_or(kNoCommitDecision);
}

void push_commit_result(PageExchange& exchange, std::uint32_t number, std::uint8_t outcome) {
  static_cast<void>(exchange.fields.with([&](PageExchangeFields& f) { f.results.emplace_back(number, outcome); }));
}

std::uint8_t page_exchange_state(PageExchange& exchange) {
  return exchange.fields.with([](PageExchangeFields& f) { return f.page_state; }).value_or(kPageStateStart);
}

void set_page_hold(PageExchange& exchange, std::uint8_t hold) {
  static_cast<void>(exchange.fields.with([&](PageExchangeFields& f) {
    // Only a real change is recorded, and only the latest: going from 0 to 1 and back to 0 before
    // a take leaves hold_change at 0.
    if (f.hold == hold) return;
    f.hold = hold;
    f.hold_change = hold;
  }));
}

void raise_entry_request(PageExchange& exchange) {
  static_cast<void>(exchange.fields.with([](PageExchangeFields& f) { f.entry_requested = 1; }));
}

void set_page_exchange_state(PageExchange& exchange, std::uint8_t state) {
  static_cast<void>(exchange.fields.with([&](PageExchangeFields& f) { f.page_state = state; }));
}

std::pair<std::uint32_t, std::uint8_t> take_commit_result(PageExchange& exchange) {
  constexpr std::pair<std::uint32_t, std::uint8_t> kNone{0, kNoCommitResult};
  return exchange.fields
      .with([&](PageExchangeFields& f) {
        if (f.results.empty()) return kNone;
        const auto oldest = f.results.front();
        f.results.pop_front();
        return oldest;
      })
      .value_or(kNone);
}

std::uint8_t take_entry_request(PageExchange& exchange) {
  // Reading clears the flag, so several requests raised before one take count as one.
  return exchange.fields.with([](PageExchangeFields& f) { return std::exchange(f.entry_requested, 0); }).value_or(0);
}

std::uint8_t take_hold_change(PageExchange& exchange) {
  return exchange.fields.with([](PageExchangeFields& f) { return std::exchange(f.hold_change, kNoHoldChange); })
      .value_or(kNoHoldChange);
}

}  // namespace nomvel::app::work_context
