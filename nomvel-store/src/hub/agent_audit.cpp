// Appending agent audit deliveries to the registry database.

#include "nomvel/store/hub/agent_audit.hpp"

#include <span>

#include "nomvel/base/log_line.hpp"
#include "nomvel/store/queries.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_hub.hpp"
#include "nomvel/store/transaction.hpp"

namespace nomvel::store {

namespace agent_audit {

using Word = std::array<std::uint8_t, 8>;

// Identifiers and times are stored big-endian, so that their byte order is their numeric order.
Word big_endian(std::uint64_t value) {
  // The first byte takes the top eight bits. For 258 the shift is 8 at index 6, giving 1, and 0 at
  // index 7, giving 2, with zeros before them.
  Word bytes{};
  for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<std::uint8_t>(value >> (56 - 8 * i));
  return bytes;
}

Param blob(std::span<const std::uint8_t> bytes) { return Param(bytes); }

// The delivery's identifiers in their stored form.
struct StoredKey {
  explicit StoredKey(const AgentAuditDelivery& d)
      : supervisor(big_endian(d.supervisor_id)),
        delivery(big_endian(d.delivery_id)),
        first(big_endian(d.first_event_id)),
        last(big_endian(d.last_event_id)) {}
  // The functions below unpack this struct by position with structured bindings. All four members
  // have one type, so a changed order would compile and silently swap identifiers in the SQL
  // parameters.
  Word supervisor;
  Word delivery;
  Word first;
  Word last;
};

void log_uncertain() { base::write_log_line("store: agent audit append outcome is uncertain"); }

// Runs a query whose first column is a yes or no answer. A query that finds no row comes back as a
// NoRow error and not as false, which lets check_agent_audit_delivery tell a missing delivery from
// a differing one.
StoreResult<bool> read_flag(Connection& registry, std::string_view sql, std::initializer_list<Param> params) {
  auto statement = registry.prepare_cached(sql);
  if (!statement) return std::unexpected(std::move(statement.error()));
  return query_one_row(*statement, Params(params.begin(), params.size()),
                       [](const Row& row) { return row.read_flag(0); });
}

}  // namespace agent_audit

bool agent_audit_delivery_is_valid(const AgentAuditDelivery& d) {
  const auto& events = d.events;
  // The empty case must be ruled out first, because front() and back() below need at least one
  // event.
  if (events.empty() || events.size() > kAgentAuditDeliveryEventLimit || events.size() != d.event_count) return false;
  if (d.supervisor_id == 0 || d.delivery_id == 0 || d.first_event_id == 0 || d.last_event_id == 0) return false;
  if (events.front().event_id != d.first_event_id || events.back().event_id != d.last_event_id) return false;
  for (std::size_t i = 0; i < events.size(); ++i) {
    const AgentAuditEvent& e = events[i];
    if (e.manifest_id != d.manifest_id || e.supervisor_id != d.supervisor_id) return false;
    // The SQL below writes and compares record_version as a literal 1, so a change of this
    // constant has to reach those statements too.
    if (e.record[0] != kAgentAuditRecordVersion) return false;
    // Identifiers must rise strictly, which also rules out duplicates: 5, 7, 9 passes, 5, 5, 9
    // does not. Gaps are allowed.
    if (i > 0 && e.event_id <= events[i - 1].event_id) return false;
  }
  return true;
}

// Compares from cheap to costly: the delivery row, then the number of stored events, then each
// event. Identical means that a repeat of the same delivery can be answered as stored without
// writing anything.
StoreResult<AgentAuditCheck> check_agent_audit_delivery(Connection& registry, const AgentAuditDelivery& d) {
  using agent_audit::big_endian;
  using agent_audit::blob;
  const agent_audit::StoredKey key(d);
  const auto& [supervisor, delivery, first, last] = key;
  // The key is in the WHERE clause and the remaining columns are in the result, so a row with
  // other content yields false while a missing row yields NoRow.
  auto same = agent_audit::read_flag(
      registry,
      "SELECT first_event_id = ?4 AND last_event_id = ?5 AND event_count = ?6 FROM agent_audit_deliveries "
      "WHERE manifest_id = ?1 AND supervisor_id = ?2 AND delivery_id = ?3",
      {blob(d.manifest_id), blob(supervisor), blob(delivery), blob(first), blob(last),
       Param(static_cast<std::int64_t>(d.event_count))});
  if (!same) {
    if (same.error().kind() == StoreError::Kind::NoRow) return AgentAuditCheck::absent;
    return std::unexpected(std::move(same.error()));
  }
  if (!*same) return AgentAuditCheck::different;
  // The loop below only proves that each given event is stored. Equal counts are what exclude an
  // extra stored event that the given delivery lacks.
  auto count = agent_audit::read_flag(
      registry,
      "SELECT count(*) = ?4 FROM agent_audit_events WHERE manifest_id = ?1 AND supervisor_id = ?2 AND delivery_id = ?3",
      {blob(d.manifest_id), blob(supervisor), blob(delivery), Param(static_cast<std::int64_t>(d.events.size()))});
  if (!count) return std::unexpected(std::move(count.error()));
  if (!*count) return AgentAuditCheck::different;
  for (std::size_t i = 0; i < d.events.size(); ++i) {
    const AgentAuditEvent& e = d.events[i];
    const auto event = big_endian(e.event_id);
    const auto recorded = big_endian(e.recorded_at);
    // The batch index is compared as well, so the same events stored in another order count as
    // different.
    auto present = agent_audit::read_flag(
        registry,
        "SELECT EXISTS(SELECT 1 FROM agent_audit_events WHERE manifest_id = ?1 AND supervisor_id = ?2 AND "
        "event_id = ?3 AND delivery_id = ?4 AND batch_index = ?5 AND recorded_at = ?6 AND record_version = 1 AND "
        "record = ?7)",
        {blob(d.manifest_id), blob(supervisor), blob(event), blob(delivery), Param(static_cast<std::int64_t>(i)),
         blob(recorded), blob(e.record)});
    if (!present) return std::unexpected(std::move(present.error()));
    if (!*present) return AgentAuditCheck::different;
  }
  return AgentAuditCheck::identical;
}

// Opens no transaction of its own. A failure at the third event leaves the delivery row and two
// events written, so the caller must hold a transaction and roll it back, as
// serve_agent_audit_append does.
StoreResult<void> append_agent_audit_delivery(Connection& registry, const AgentAuditDelivery& d) {
  using agent_audit::big_endian;
  using agent_audit::blob;
  const agent_audit::StoredKey key(d);
  const auto& [supervisor, delivery, first, last] = key;
  auto inserted = registry.execute(
      "INSERT INTO agent_audit_deliveries(manifest_id, supervisor_id, delivery_id, first_event_id, last_event_id, "
      "event_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
      {blob(d.manifest_id), blob(supervisor), blob(delivery), blob(first), blob(last),
       Param(static_cast<std::int64_t>(d.event_count))});
  if (!inserted) return std::unexpected(std::move(inserted.error()));
  for (std::size_t i = 0; i < d.events.size(); ++i) {
    const AgentAuditEvent& e = d.events[i];
    const auto event = big_endian(e.event_id);
    const auto recorded = big_endian(e.recorded_at);
    auto added = registry.execute(
        "INSERT INTO agent_audit_events(manifest_id, supervisor_id, event_id, delivery_id, batch_index, recorded_at, "
        "record_version, record) VALUES (?1, ?2, ?3, ?4, ?5, ?6, 1, ?7)",
        {blob(d.manifest_id), blob(supervisor), blob(event), blob(delivery), Param(static_cast<std::int64_t>(i)),
         blob(recorded), blob(e.record)});
    if (!added) return std::unexpected(std::move(added.error()));
  }
  return {};
}

// An empty result means that the outcome is unknown, and request_agent_audit_append then sends no
// reply. An outcome is returned only when the state of the registry has been established.
std::optional<AgentAuditOutcome> serve_agent_audit_append(StoreHubState& hub, const AgentAuditDelivery& delivery) {
  if (hub.recovery_reason) return AgentAuditOutcome::not_taken;
  if (!agent_audit_delivery_is_valid(delivery)) return AgentAuditOutcome::refused;
  // A key stored with other content is a conflict the sender cannot resolve by sending again: it is refused, never
  // left uncertain.
  const auto settle = [](const StoreResult<AgentAuditCheck>& check) -> std::optional<AgentAuditOutcome> {
    if (check && *check == AgentAuditCheck::identical) return AgentAuditOutcome::stored;
    if (check && *check == AgentAuditCheck::different) return AgentAuditOutcome::refused;
    // Reached when the check itself failed, and also when it found the delivery absent after a
    // failed commit.
    agent_audit::log_uncertain();
    return std::nullopt;
  };
  // Looking before writing makes a repeated delivery harmless: it is answered as stored here and
  // does not run into the rows that are already present.
  auto stored = check_agent_audit_delivery(hub.registry, delivery);
  if (!stored || *stored != AgentAuditCheck::absent) return settle(stored);
  auto transaction = begin_store_transaction(hub.registry);
  if (!transaction) return AgentAuditOutcome::not_taken;
  // A failed step is refused once its rollback is known to have run.
  const auto rolled_back = [&](AgentAuditOutcome outcome) -> std::optional<AgentAuditOutcome> {
    // The given outcome tells the sender that nothing was kept, which holds only if the rollback
    // succeeded.
    if (transaction->rollback()) return outcome;
    agent_audit::log_uncertain();
    return std::nullopt;
  };
  auto state = transaction->connection().prepare_cached(
      "SELECT delivery_count, event_count FROM agent_audit_state WHERE id = 1");
  if (!state) return rolled_back(AgentAuditOutcome::refused);
  auto counts = query_one_row(*state, {}, [](const Row& row) -> StoreResult<std::pair<std::int64_t, std::int64_t>> {
    auto deliveries = row.read_i64(0);
    if (!deliveries) return std::unexpected(std::move(deliveries.error()));
    auto events = row.read_i64(1);
    if (!events) return std::unexpected(std::move(events.error()));
    return std::pair{*deliveries, *events};
  });
  if (!counts) return rolled_back(AgentAuditOutcome::refused);
  const auto [deliveries, events] = *counts;
  // The counts are bounded before the addition, so the sum starts from a stored value no larger
  // than the capacity. If the capacity were 100, 98 stored events would admit a delivery of 2 and
  // turn away one of 3.
  if (deliveries > kAgentAuditCapacity - 1 || events > kAgentAuditCapacity ||
      events + static_cast<std::int64_t>(delivery.events.size()) > kAgentAuditCapacity) {
    return rolled_back(AgentAuditOutcome::capacity);
  }
  if (!append_agent_audit_delivery(transaction->connection(), delivery)) {
    return rolled_back(AgentAuditOutcome::refused);
  }
  if (transaction->commit()) return AgentAuditOutcome::stored;
  // A failed commit does not say whether the rows were kept, so the tables are read again:
  // identical rows mean stored, differing ones refused, and anything else stays uncertain.
  return settle(check_agent_audit_delivery(hub.registry, delivery));
}

AuditAnswer request_agent_audit_append(StoreClient& client, AgentAuditDelivery delivery,
                                       std::move_only_function<void(AgentAuditOutcome)> reply) {
  // The lambda owns the delivery and the reply, so both last until the hub runs it. It is mutable
  // because calling the move-only reply needs non-const access.
  return client.agent_audit_append(
      [delivery = std::move(delivery), reply = std::move(reply)](StoreHub& hub) mutable {
        StoreHubState* state = hub.hub_state();
        const auto outcome = state != nullptr ? serve_agent_audit_append(*state, delivery)
                                              : std::optional(AgentAuditOutcome::not_taken);
        // The reply runs at most once, and not at all when the outcome is uncertain.
        if (outcome) reply(*outcome);
      });
}

}  // namespace nomvel::store
