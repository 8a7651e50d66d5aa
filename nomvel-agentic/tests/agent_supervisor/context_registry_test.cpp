/*
 * Takes registry entries through queueing, activation, start, operations, closing and retirement,
 * and checks which refusal wins when several could apply. Activation returns a join, a record of
 * the entry's generations and a token, that later calls must present; some transitions advance the
 * generations and make older joins stale. A start or close is an exchange in two calls, first
 * requested and then confirmed with the join the request returned. Errors from the entry's own
 * state machine arrive wrapped by `registry_error`. The last test covers the separate result slot
 * and its behaviour after an exception.
 */
#include "nomvel/agentic/agent_supervisor/context_registry.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

namespace nomvel::agentic::agent_supervisor {
namespace context_registry_test {

using E = ContextRegistryError;
using TE = TransitionError;
using observation::context_exchange_matches;
using observation::context_status_word;
using observation::kExchangeClose;
using observation::kExchangeStart;

// The number sits in the last byte, so ids with a small `n` stay apart from the 0xA0 and 0xB0 used
// for authority and key.
ContextId128 id(std::uint8_t n) {
  ContextId128 value{};
  value[15] = n;
  return value;
}

ContextRequest request(std::uint8_t n, std::uint8_t kind = 0) {
  ContextRequest r;
  r.context_id = id(n);
  r.authority = id(0xA0);
  r.key = id(0xB0);
  // Differs per context, so a comparison of whole requests also tells two contexts apart.
  r.identity[0] = n;
  r.kind = kind;
  return r;
}

template <class T>
ContextRegistryError error_of(const std::expected<T, ContextRegistryError>& result) {
  EXPECT_FALSE(result.has_value());
  // `error()` may not be called on a result that holds a value, so an unexpected success yields
  // the success code, which equals none of the expected errors.
  return result ? static_cast<ContextRegistryError>(kContextRegistrySuccess) : result.error();
}

// An entry enqueued, activated with token 70 + n and, unless `confirm` is false, confirmed started.
ContextJoin ready(AgentContextRegistry& registry, std::uint8_t n, std::uint8_t capability = 3, bool confirm = true) {
  // The `EXPECT` forms are used since gtest's `ASSERT` macros need a function returning void.
  EXPECT_TRUE(enqueue_context(registry, request(n), capability, 0));
  auto join = activate_context(registry, id(n), 70 + n);
  EXPECT_TRUE(join);
  // Without the confirmation the start exchange stays pending, which the failed-start and
  // cancelled-start cases need.
  if (confirm) EXPECT_TRUE(confirm_context_start(registry, id(n), *join, false));
  return *join;
}

// A reference into the registry, not a copy: it shows later changes. A missing id throws from
// `at`.
const ContextEntry& entry(const AgentContextRegistry& registry, std::uint8_t n) { return registry.entries.at(id(n)); }

TEST(ContextRegistry, Limits) {
  AgentContextRegistry registry;
  // Queued entries count towards the limit of eight, though none of them has been activated.
  for (std::uint8_t n = 1; n <= 8; ++n) ASSERT_TRUE(enqueue_context(registry, request(n), 3, 0));
  EXPECT_EQ(error_of(enqueue_context(registry, request(9), 3, 0)), E::LiveLimit);
  EXPECT_EQ(static_cast<int>(E::LiveLimit), 13);
  // The registry is full here, yet a known id is reported as a duplicate: that check comes before
  // the limit.
  EXPECT_EQ(error_of(enqueue_context(registry, request(1), 3, 0)), E::Duplicate);

  // Activation alone takes an execution slot. None of the four is confirmed, and the fifth is
  // still refused.
  for (std::uint8_t n = 1; n <= 4; ++n) ASSERT_TRUE(activate_context(registry, id(n), n));
  EXPECT_EQ(executing_context_count(registry), 4u);
  EXPECT_EQ(error_of(activate_context(registry, id(5), 5)), E::ExecutionLimit);
  EXPECT_EQ(static_cast<int>(E::ExecutionLimit), 14);
  // All four slots are taken, so this shows that an entry's state is checked before the execution
  // limit; the next line shows the same for a missing id.
  EXPECT_EQ(error_of(activate_context(registry, id(1), 1)), E::NotQueued);
  EXPECT_EQ(error_of(activate_context(registry, id(42), 1)), E::NotFound);

  AgentContextRegistry other;
  // The request says kind 0 and the capability kind is 1. They have to agree, and the refused
  // entry is not left behind.
  EXPECT_EQ(error_of(enqueue_context(other, request(1, 0), 3, 1)), E::CapabilityKind);
  EXPECT_EQ(static_cast<int>(E::CapabilityKind), 20);
  EXPECT_TRUE(other.entries.empty());

  ASSERT_TRUE(enqueue_context(other, request(1), 3, 0));
  // Sealing hands back the entries still queued, here one, and from then on neither a new context
  // nor a queued one gets in.
  const auto sealed = seal_context_registry(other);
  ASSERT_TRUE(sealed);
  ASSERT_EQ(sealed->size(), 1u);
  EXPECT_EQ(sealed->front().request, request(1));
  EXPECT_EQ(error_of(enqueue_context(other, request(2), 3, 0)), E::Sealed);
  EXPECT_EQ(error_of(activate_context(other, id(1), 1)), E::Sealed);
}

TEST(ContextRegistry, JoinsAndOperations) {
  AgentContextRegistry registry;
  const ContextJoin before = ready(registry, 1);
  const auto operation = begin_context_operation(registry, id(1), 500);
  ASSERT_TRUE(operation);
  EXPECT_EQ(operation->token, 500u);
  // Operations advance g2 and g3 only: a join taken before still holds.
  EXPECT_TRUE(observation::context_join_matches(entry(registry, 1), before));
  // One operation at a time: 501 is refused while 500 is in flight.
  EXPECT_EQ(error_of(begin_context_operation(registry, id(1), 501)), registry_error(TE::OperationInFlight));

  // The generations are right and the token is wrong, so the answer is a mismatch and not a stale
  // join.
  ContextJoin other_id = *operation;
  other_id.token = 501;
  EXPECT_EQ(error_of(complete_context_operation(registry, id(1), other_id)), registry_error(TE::OperationMismatch));
  // A refused completion leaves the operation in flight, so the right join can still complete it.
  EXPECT_EQ(entry(registry, 1).slot, observation::OperationSlot::InFlight);
  EXPECT_TRUE(complete_context_operation(registry, id(1), *operation));
  EXPECT_EQ(entry(registry, 1).slot, observation::OperationSlot::Idle);

  // The join from before operation 500 is still accepted here, after a whole operation has begun
  // and completed.
  ASSERT_TRUE(request_context_attention(registry, id(1), before));
  EXPECT_TRUE(entry(registry, 1).attention);
  ASSERT_TRUE(begin_context_operation(registry, id(1), 502));
  // Beginning an operation uses up the requested attention.
  EXPECT_FALSE(entry(registry, 1).attention);
  // Aborting takes the join from before operation 502 and so does not ask for that operation's
  // token, unlike completing.
  const auto aborted = abort_context_operation(registry, id(1), before);
  ASSERT_TRUE(aborted);
  EXPECT_EQ(entry(registry, 1).slot, observation::OperationSlot::Idle);

  const auto cancelled = cancel_context_run(registry, id(1), before);
  ASSERT_TRUE(cancelled);
  // The cancel advanced a generation that joins carry, so `before` is now stale. The next two
  // calls get past that check and meet the cancelled run itself.
  EXPECT_EQ(error_of(abort_context_operation(registry, id(1), before)), registry_error(TE::StaleJoin));
  EXPECT_EQ(error_of(begin_context_operation(registry, id(1), 503)), registry_error(TE::RunCancelled));
  EXPECT_EQ(error_of(cancel_context_run(registry, id(1), *cancelled)), registry_error(TE::RunCancelled));

  // Capability bit 0 allows operations, bit 1 attention.
  const ContextJoin no_operations = ready(registry, 2, 2);
  EXPECT_EQ(error_of(begin_context_operation(registry, id(2), 1)), registry_error(TE::CapabilityUnavailable));
  EXPECT_TRUE(request_context_attention(registry, id(2), no_operations));
  const ContextJoin no_attention = ready(registry, 3, 1);
  EXPECT_EQ(error_of(request_context_attention(registry, id(3), no_attention)),
            registry_error(TE::CapabilityUnavailable));
  EXPECT_EQ(error_of(begin_context_operation(registry, id(9), 1)), E::NotFound);
}

TEST(ContextRegistry, Lifecycle) {
  AgentContextRegistry registry;
  // A failed start: errored, and no longer executing since it never started.
  const ContextJoin start = ready(registry, 1, 3, false);
  // A stale join and a wrong token are separate refusals. Neither ends the exchange, since the
  // right join still confirms it below.
  EXPECT_EQ(error_of(confirm_context_start(registry, id(1), ContextJoin{}, false)), registry_error(TE::StaleJoin));
  ContextJoin wrong_token = start;
  wrong_token.token += 1;
  EXPECT_EQ(error_of(confirm_context_start(registry, id(1), wrong_token, false)),
            registry_error(TE::OperationMismatch));
  // The last argument says that the start failed. The call itself succeeds, because the failure
  // was recorded.
  ASSERT_TRUE(confirm_context_start(registry, id(1), start, true));
  EXPECT_EQ(entry(registry, 1).lifecycle, ContextLifecycle::Errored);
  EXPECT_FALSE(entry(registry, 1).executing);

  // A cancel while the start exchange is pending.
  const ContextJoin pending = ready(registry, 2, 3, false);
  // Cancelling also clears the exchange, so no later confirmation is needed to free the execution
  // slot.
  ASSERT_TRUE(cancel_context_run(registry, id(2), pending));
  EXPECT_EQ(entry(registry, 2).lifecycle, ContextLifecycle::Errored);
  EXPECT_FALSE(entry(registry, 2).exchange);
  EXPECT_FALSE(entry(registry, 2).executing);

  // Only kind 0 closes.
  AgentContextRegistry kinds;
  // The request's kind and the capability kind are both 1 here, so the entry gets in and it is the
  // close that refuses the kind.
  ASSERT_TRUE(enqueue_context(kinds, request(1, 1), 3, 1));
  const auto kind_one = activate_context(kinds, id(1), 5);
  ASSERT_TRUE(kind_one);
  ASSERT_TRUE(confirm_context_start(kinds, id(1), *kind_one, false));
  EXPECT_EQ(error_of(request_context_close(kinds, id(1), 6)), registry_error(TE::InvalidKind));
  EXPECT_EQ(static_cast<int>(registry_error(TE::InvalidKind)), 4);

  // Ready → NotTerminal; queued → NotActive; both kept. A closed kind-0 entry retires with class 0.
  const ContextJoin joined = ready(registry, 3);
  EXPECT_EQ(error_of(retire_context(registry, id(3))), E::NotTerminal);
  ASSERT_TRUE(enqueue_context(registry, request(4), 3, 0));
  EXPECT_EQ(error_of(retire_context(registry, id(4))), E::NotActive);
  // Two errored entries, one ready and one queued: the refused retirements removed nothing.
  EXPECT_EQ(registry.entries.size(), 4u);

  const auto closing = request_context_close(registry, id(3), 90);
  ASSERT_TRUE(closing);
  EXPECT_EQ(closing->expects, kExchangeClose);
  // The close request issued a new join. The one from activation no longer confirms anything.
  EXPECT_EQ(error_of(confirm_context_close(registry, id(3), joined, false)), registry_error(TE::StaleJoin));
  // A second request while the first is pending is refused, and the join from the first stays
  // good.
  EXPECT_EQ(error_of(request_context_close(registry, id(3), 91)), registry_error(TE::OperationInFlight));
  ASSERT_TRUE(confirm_context_close(registry, id(3), *closing, false));
  EXPECT_EQ(entry(registry, 3).lifecycle, ContextLifecycle::Closed);
  // Once closed, the entry accepts no further close; what is left is to retire it, which removes
  // it from the map.
  EXPECT_EQ(error_of(request_context_close(registry, id(3), 92)), registry_error(TE::Terminal));
  const auto retired = retire_context(registry, id(3));
  ASSERT_TRUE(retired);
  EXPECT_EQ(*retired, (RetiredContext{request(3), 0, ContextLifecycle::Closed, 0}));
  EXPECT_FALSE(registry.entries.contains(id(3)));

  // An errored entry closes even with nothing to advance; a failed close leaves it errored and executing as it was.
  const auto errored_close = request_context_close(registry, id(1), 93);
  ASSERT_TRUE(errored_close);
  // With `true` the close is recorded as failed, so the entry does not become closed.
  ASSERT_TRUE(confirm_context_close(registry, id(1), *errored_close, true));
  EXPECT_EQ(entry(registry, 1).lifecycle, ContextLifecycle::Errored);

  // Suspension saves the human-control pair once and stops execution.
  const ContextJoin live = ready(registry, 5);
  const auto suspended = suspend_context(registry, id(5), live);
  ASSERT_TRUE(suspended);
  EXPECT_EQ(entry(registry, 5).lifecycle, ContextLifecycle::Suspended);
  // Zero is a saved value here; an entry that saved nothing holds `kNothingSaved`.
  EXPECT_EQ(entry(registry, 5).saved_human_control, 0);
  EXPECT_FALSE(entry(registry, 5).executing);
  // The old join is stale after the first suspension. With the current one the refusal comes from
  // the lifecycle, so nothing is saved a second time.
  EXPECT_EQ(error_of(suspend_context(registry, id(5), live)), registry_error(TE::StaleJoin));
  EXPECT_EQ(error_of(suspend_context(registry, id(5), *suspended)), registry_error(TE::InvalidLifecycle));
}

// A generation at its maximum cannot advance without wrapping to 0, where old joins could match
// again. The transition is refused and the entry ends errored, with its flags cleared and its
// counters left as they were.
TEST(ContextRegistry, ExhaustedGenerationsLeaveTheEntryErrored) {
  AgentContextRegistry registry;
  const ContextJoin join = ready(registry, 1);
  ASSERT_TRUE(request_context_attention(registry, id(1), join));
  auto& held = registry.entries.at(id(1));
  // Set by hand, with attention requested above, so that the clearing checked below has something
  // to clear.
  held.held = true;
  held.generations[0] = std::numeric_limits<std::uint64_t>::max();
  // Copied before the call, because `held` refers to the live entry.
  const auto before = held.generations;
  EXPECT_EQ(error_of(suspend_context(registry, id(1), join)), registry_error(TE::GenerationExhausted));
  const ContextEntry& after = entry(registry, 1);
  EXPECT_EQ(after.lifecycle, ContextLifecycle::Errored);
  EXPECT_EQ(after.generations, before);
  EXPECT_FALSE(after.held || after.attention || after.exchange);
  EXPECT_EQ(after.slot, observation::OperationSlot::Idle);
  // The suspension was refused, so no human-control value was saved.
  EXPECT_EQ(after.saved_human_control, observation::kNothingSaved);
}

TEST(ContextRegistry, InvariantsAndStatusWords) {
  AgentContextRegistry registry;
  const ContextJoin join = ready(registry, 1);
  // Seven bytes, lowest first.
  EXPECT_EQ(context_status_word(entry(registry, 1)), (std::array<std::uint8_t, 7>{0, 0, 0, 1, 0, 12, 4}));
  const auto found = find_context_entry(registry, id(1));
  ASSERT_TRUE(found);
  // The same seven bytes packed with byte 0 lowest: 4 lies in bits 48 to 55, 12 (0x0C) in bits 40
  // to 47 and 1 in bits 24 to 31.
  EXPECT_EQ(found->status, 0x04'0C'00'01'00'00'00u);
  // All four generations stand at 1 after enqueueing, activating and confirming the start.
  EXPECT_EQ(found->generations, (std::array<std::uint64_t, 4>{1, 1, 1, 1}));

  // The exchange check needs the pending kind and its token.
  const ContextJoin start = ready(registry, 2, 3, false);
  EXPECT_TRUE(context_exchange_matches(entry(registry, 2), start, kExchangeStart));
  EXPECT_FALSE(context_exchange_matches(entry(registry, 2), start, kExchangeClose));
  ContextJoin other_token = start;
  other_token.token += 1;
  EXPECT_FALSE(context_exchange_matches(entry(registry, 2), other_token, kExchangeStart));
  // A confirmed start is no longer pending, so even the entry's own join does not match.
  EXPECT_FALSE(context_exchange_matches(entry(registry, 1), join, kExchangeStart));
  // Byte 5 holds the kind of the pending exchange; it read 12 above for an entry without one.
  EXPECT_EQ(context_status_word(entry(registry, 2))[5], kExchangeStart);

  // A broken entry is reported by the next operation, never repaired.
  registry.entries.at(id(1)).lifecycle = ContextLifecycle::Suspended;
  EXPECT_EQ(error_of(check_registry_invariants(registry)), E::Invariant);
  // Context 2 and its join are in order. The call is refused because the invariants cover the
  // whole registry, not just the entry addressed.
  EXPECT_EQ(error_of(confirm_context_start(registry, id(2), start, false)), E::Invariant);
  EXPECT_EQ(static_cast<int>(E::Invariant), 22);
  EXPECT_EQ(error_of(seal_context_registry(registry)), E::Invariant);
  // The check comes before the flag is set, so a refused seal leaves the registry unsealed.
  EXPECT_FALSE(registry.sealed);
}

TEST(ContextRegistry, DebugNames) {
  // Errors of the state machine print inside `Transition(...)`, the registry's own ones by name
  // alone.
  EXPECT_EQ(to_string(registry_error(TE::StaleJoin)), "Transition(StaleJoin)");
  EXPECT_EQ(to_string(registry_error(TE::GenerationExhausted)), "Transition(GenerationExhausted)");
  EXPECT_EQ(to_string(E::CapabilityKind), "CapabilityKind");
  EXPECT_EQ(to_string(E::Invariant), "Invariant");
}

// A record that counts how many of it are alive.
struct Counted {
  std::optional<std::string> text;
  // Counted through `use_count`, since each record holds a copy. A count of 1 means that no record
  // is left; the int itself is never read.
  std::shared_ptr<int> alive;
};

TEST(SharedResultSlot, PutReplacesAndTakeEmpties) {
  SharedResultSlot<Counted> slot;
  auto first = std::make_shared<int>(0);
  auto second = std::make_shared<int>(0);
  put_shared_slot(slot, Counted{"one", first});
  // Putting into a full slot does not fail or queue: the newer record replaces the older.
  put_shared_slot(slot, Counted{"two", second});
  EXPECT_EQ(first.use_count(), 1) << "the replaced record is freed";
  auto taken = take_shared_slot(slot);
  ASSERT_TRUE(taken);
  EXPECT_EQ(taken->text, "two");
  // The first take moved the record out, so the second finds nothing.
  EXPECT_FALSE(take_shared_slot(slot));

  // Poisoned: nothing is taken and a put drops its record.
  put_shared_slot(slot, Counted{"three", first});
  // An exception that leaves the locked section poisons the slot. It still holds "three" at this
  // point, so the empty take below comes from the poisoning.
  EXPECT_THROW((void)slot.lock.with([](std::optional<Counted>&) -> int { throw std::runtime_error("broken"); }),
               std::runtime_error);
  EXPECT_FALSE(take_shared_slot(slot));
  auto dropped = std::make_shared<int>(0);
  put_shared_slot(slot, Counted{"four", dropped});
  // The put reports nothing, so the count is how the test sees that the record was freed and not
  // stored.
  EXPECT_EQ(dropped.use_count(), 1);
}

}  // namespace context_registry_test
}  // namespace nomvel::agentic::agent_supervisor
