#pragma once
// How long the controller lets a page settle after an action before it looks again. One coordinator belongs to one
// agent context on the agent runtime thread: it keeps at most four waiting actions, one per page context, and tells
// the controller when to come back (a ticket with an effective deadline). It decides only when waiting is over;
// whether the action's effect happened is the verification's question. Refusals are one-byte codes returned as
// values with the caller's record handed back, and a refusal never changes the coordinator.
//
// The quiet period of a "mutation_quiet" wait counts from the entry's last mutation instant, which only the
// controller can see move (it watches the page's mutation events). It reports each one through
// `note_settle_mutation`, which answers the ticket to re-arm; without those reports the quiet period counts from the
// instant the entry was registered with and the wait ends that many milliseconds later, like a fixed delay.
//
// Instants are monotonic milliseconds read by the caller from `platform::Clock`.

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/agentic/wires/page_actions.hpp"

namespace nomvel::agentic::observation {

using ActionDigest = std::array<std::uint8_t, 32>;

// Two records name the same page context when their three identifiers and kind are equal; the counters tell
// documents of one context apart and do not count here.
bool same_page_context(const PageContextKey& a, const PageContextKey& b);
// Any identifier, the kind or any counter differs.
bool page_context_key_differs(const PageContextKey& a, const PageContextKey& b);
// Any field differs, the frame numbers, the origin's full text and the trust byte included.
bool page_context_identity_differs(const PageContextIdentity& a, const PageContextIdentity& b);

// An action's kind, in the order the action wire lists them.
enum class ActionKind : std::uint8_t { Click, Fill, Select, Press, Scroll };

// The wait conditions by their place in the action wire's wait list.
inline constexpr std::uint8_t kWaitImmediate = 0;
inline constexpr std::uint8_t kWaitNavigationCommitted = 1;
inline constexpr std::uint8_t kWaitTargetState = 3;
inline constexpr std::uint8_t kWaitSemanticChange = 7;
inline constexpr std::uint8_t kWaitMutationQuiet = 8;

struct SettleWait {
  std::uint8_t condition = kWaitImmediate;
  std::uint32_t quiet_millis = 0;  // "mutation_quiet" only
  friend bool operator==(const SettleWait&, const SettleWait&) = default;
};

// An action as it was when it ran: what a later step compares to tell it is still the same action. The target is
// the fill target for a fill.
struct ActionIdentity {
  ActionDigest digest{};
  PageContextKey page{};
  NodeTarget target;
  std::optional<std::string> target_value{};  // the target's value text when the action ran
  std::uint64_t action_number = 0;
  ActionKind kind = ActionKind::Click;
  friend bool operator==(const ActionIdentity&, const ActionIdentity&) = default;
};

// What the action's verification fills in once it decided the entry.
struct SettleEvidence {
  bool marked = false;            // set by the verification
  std::uint8_t code = 0;          // the verification code
  std::uint64_t window_start = 0;  // the action's start
  std::uint64_t observed_at = 0;   // the evidence time
  friend bool operator==(const SettleEvidence&, const SettleEvidence&) = default;
};

enum class SettleCode : std::uint8_t {
  WaitIdentifierDiffers = 1,
  IdentifierTaken = 6,
  PageContextTaken = 7,
  EntriesFull = 8,
  Closed = 9,
  NoEntry = 10,
  EntryDiffers = 11,
  DeadlineReached = 12,
  NotYet = 13,
  Waiting = 17,
  QuietMet = 18,
};

struct SettleEntry {
  ActionIdentity action;
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::uint64_t wait_id = 0;  // what a ticket's second identifier must be
  SettleWait wait{};
  std::uint64_t started_at = 0;  // when the action was handed to the page
  std::uint64_t deadline = 0;    // the end of the action's settle time
  std::uint64_t last_mutation = 0;
  SettleCode status = SettleCode::Waiting;
  std::optional<std::uint64_t> settled_at{};
  SettleEvidence evidence{};
  friend bool operator==(const SettleEntry&, const SettleEntry&) = default;
};

inline constexpr std::size_t kMaxSettleEntries = 4;

struct SettleTicket {
  ActionDigest digest{};
  PageContextKey page{};
  std::uint64_t first_id = 0;
  std::uint64_t second_id = 0;
  std::uint64_t effective_deadline = 0;
  friend bool operator==(const SettleTicket&, const SettleTicket&) = default;
};

struct SettleCoordinator {
  std::vector<SettleEntry> entries{};  // registration order, at most four
  bool closed = false;
};

// The deadline, or for "mutation_quiet" the earlier of it and the last mutation plus the quiet time when that sum
// fits in 64 bits.
std::uint64_t effective_deadline(const SettleEntry& entry);

struct SettleRefusal {
  SettleEntry entry;
  SettleCode code;
};
struct SettleFinished {
  SettleEntry entry;  // its status final
};
using SettleRegistration = std::variant<SettleTicket, SettleFinished, SettleRefusal>;
SettleRegistration register_settle_entry(SettleCoordinator& coordinator, SettleEntry entry);

struct TicketRefusal {
  SettleTicket ticket;
  SettleCode code;
};
// A finished entry (removed), a new ticket while it still waits, or the ticket handed back with 1, 10, 11, 12 or 13.
using SettleAnswer = std::variant<SettleFinished, SettleTicket, TicketRefusal>;
SettleAnswer settle_on_deadline(SettleCoordinator& coordinator, SettleTicket ticket, std::uint64_t now);

// The page of a waiting entry changed at `instant`: a later instant than the entry knew moves its quiet period on.
// Answers the ticket the controller must re-arm when the effective deadline moved, otherwise none (no waiting entry
// for that page, another wait, or an instant not later than the last).
std::optional<SettleTicket> note_settle_mutation(SettleCoordinator& coordinator, const PageContextKey& page,
                                                 std::uint64_t instant);

}  // namespace nomvel::agentic::observation
