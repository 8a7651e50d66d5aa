/*
 * Keeps page actions waiting until their page has gone quiet or a deadline passes. Registering an
 * entry hands back a ticket naming the instant to come back at, and settle_on_deadline takes that
 * ticket and, once the instant has come, removes the entry and returns it finished. A reported
 * mutation pushes the quiet period back and may yield a new ticket, after which the old one is
 * refused. The calls share the entries vector of the coordinator they are given, and time comes in
 * as an argument.
 */
#include "nomvel/agentic/observation/semantic_settle_coordinator.hpp"

#include <algorithm>
#include <limits>
#include <utility>

namespace nomvel::agentic::observation {

namespace {

bool settle_status_final(SettleCode status) {
  return status == SettleCode::DeadlineReached || status == SettleCode::QuietMet;
}

// The instant the quiet period ends, when it fits in 64 bits.
std::optional<std::uint64_t> settle_quiet_end(const SettleEntry& entry) {
  if (entry.wait.condition != kWaitMutationQuiet) return std::nullopt;
  // Subtracting first avoids a sum that would wrap round to a small instant. A quiet end that does
  // not fit counts as none, so the entry's own deadline applies.
  if (entry.last_mutation > std::numeric_limits<std::uint64_t>::max() - entry.wait.quiet_millis) return std::nullopt;
  return entry.last_mutation + entry.wait.quiet_millis;
}

SettleTicket settle_ticket_of(const SettleEntry& entry) {
  return SettleTicket{.digest = entry.action.digest,
                      .page = entry.action.page,
                      .first_id = entry.first_id,
                      .second_id = entry.second_id,
                      .effective_deadline = effective_deadline(entry)};
}

bool settle_ticket_names_entry(const SettleTicket& ticket, const SettleEntry& entry) {
  return ticket.first_id == entry.first_id && ticket.second_id == entry.second_id &&
         ticket.digest == entry.action.digest && same_page_context(ticket.page, entry.action.page);
}

}  // namespace

bool same_page_context(const PageContextKey& a, const PageContextKey& b) { return a.ids == b.ids && a.kind == b.kind; }

bool page_context_key_differs(const PageContextKey& a, const PageContextKey& b) { return !(a == b); }

bool page_context_identity_differs(const PageContextIdentity& a, const PageContextIdentity& b) {
  return page_context_key_differs(a.key, b.key) || a.frame_number != b.frame_number ||
         a.second_frame_number != b.second_frame_number || a.origin.href() != b.origin.href() ||
         a.trust != b.trust;
}

// With deadline 1000, last mutation 700 and quiet_millis 200 the quiet end 900 wins. After a
// mutation at 850 the quiet end is 1050, so the result is 1000.
std::uint64_t effective_deadline(const SettleEntry& entry) {
  const auto quiet_end = settle_quiet_end(entry);
  return quiet_end ? std::min(entry.deadline, *quiet_end) : entry.deadline;
}

SettleRegistration register_settle_entry(SettleCoordinator& coordinator, SettleEntry entry) {
  if (settle_status_final(entry.status)) return SettleFinished{std::move(entry)};
  const auto refuse = [&](SettleCode code) { return SettleRefusal{std::move(entry), code}; };
  if (coordinator.closed) return refuse(SettleCode::Closed);
  // Identifiers are compared across all entries before any page is, so a clash of both kinds is
  // reported as IdentifierTaken. Keeping pages distinct is what lets note_settle_mutation stop at
  // its first match.
  for (const auto& held : coordinator.entries) {
    if (held.first_id == entry.first_id || held.second_id == entry.second_id) return refuse(SettleCode::IdentifierTaken);
  }
  for (const auto& held : coordinator.entries) {
    if (same_page_context(held.action.page, entry.action.page)) return refuse(SettleCode::PageContextTaken);
  }
  if (coordinator.entries.size() >= kMaxSettleEntries) return refuse(SettleCode::EntriesFull);
  entry.status = SettleCode::Waiting;
  entry.settled_at.reset();
  // The ticket is built before the entry is moved into the vector, since it reads the entry's
  // fields.
  auto ticket = settle_ticket_of(entry);
  coordinator.entries.push_back(std::move(entry));
  return ticket;
}

SettleAnswer settle_on_deadline(SettleCoordinator& coordinator, SettleTicket ticket, std::uint64_t now) {
  const auto refuse = [&](SettleCode code) { return TicketRefusal{std::move(ticket), code}; };
  const auto found = std::ranges::find_if(coordinator.entries, [&](const SettleEntry& entry) {
    return entry.first_id == ticket.first_id || entry.second_id == ticket.second_id;
  });
  if (found == coordinator.entries.end()) return refuse(SettleCode::NoEntry);
  if (!settle_ticket_names_entry(ticket, *found)) return refuse(SettleCode::EntryDiffers);
  // A mutation that shifted the effective deadline makes earlier tickets stale, and they are
  // turned away here.
  if (found->status != SettleCode::Waiting || effective_deadline(*found) != ticket.effective_deadline) {
    return refuse(SettleCode::DeadlineReached);
  }
  if (now < ticket.effective_deadline) return refuse(SettleCode::NotYet);
  if (ticket.second_id != found->wait_id) return refuse(SettleCode::WaitIdentifierDiffers);

  const auto finish = [&](SettleCode status, std::uint64_t at) {
    // The entry is moved out first because erase destroys the element and invalidates the
    // iterator.
    SettleEntry entry = std::move(*found);
    coordinator.entries.erase(found);
    entry.status = status;
    entry.settled_at = at;
    return SettleFinished{std::move(entry)};
  };
  // Past the hard deadline the entry counts as timed out even if it was quiet by then, and it is
  // stamped with the deadline, not with now. At exactly the deadline a finished quiet period still
  // wins.
  if (now > found->deadline) return finish(SettleCode::DeadlineReached, found->deadline);
  if (const auto quiet_end = settle_quiet_end(*found); quiet_end && now >= *quiet_end) {
    return finish(SettleCode::QuietMet, now);
  }
  if (now < found->deadline) return settle_ticket_of(*found);
  return finish(SettleCode::DeadlineReached, found->deadline);
}

std::optional<SettleTicket> note_settle_mutation(SettleCoordinator& coordinator, const PageContextKey& page,
                                                 std::uint64_t instant) {
  for (auto& entry : coordinator.entries) {
    if (!same_page_context(entry.action.page, page)) continue;
    if (entry.status != SettleCode::Waiting || entry.wait.condition != kWaitMutationQuiet) return std::nullopt;
    if (instant <= entry.last_mutation) return std::nullopt;
    const auto before = effective_deadline(entry);
    entry.last_mutation = instant;
    // The mutation is recorded either way, but a ticket goes out only if the instant moved. With
    // deadline 1000 and quiet_millis 200, going from 850 to 900 leaves it at 1000 and the held
    // ticket stays good.
    if (effective_deadline(entry) == before) return std::nullopt;
    return settle_ticket_of(entry);
  }
  return std::nullopt;
}

}  // namespace nomvel::agentic::observation
