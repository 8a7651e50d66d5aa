#pragma once
// The agents' audit trail in the registry database: deliveries of 1 to 16 fixed-size events of one supervisor under
// one manifest, each stored whole or not at all and never changed afterwards. Appending is idempotent: a delivery
// stored identically is acknowledged again, and an outcome the store cannot read back is left unanswered so that
// the sender sends the same delivery once more.

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "nomvel/store/connection.hpp"
#include "nomvel/store/hub/hub_state.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

class StoreClient;
enum class AuditAnswer : std::uint8_t;

inline constexpr std::size_t kAgentAuditRecordBytes = 128;
inline constexpr std::uint8_t kAgentAuditRecordVersion = 0x01;  // the record's first byte
inline constexpr std::size_t kAgentAuditDeliveryEventLimit = 16;
inline constexpr std::int64_t kAgentAuditCapacity = 262'144;  // deliveries, and events

using AgentAuditManifestId = std::array<std::uint8_t, 16>;

struct AgentAuditEvent {
  AgentAuditManifestId manifest_id{};
  std::uint64_t supervisor_id = 0;
  std::uint64_t event_id = 0;
  std::uint64_t recorded_at = 0;
  std::array<std::uint8_t, kAgentAuditRecordBytes> record{};
};

struct AgentAuditDelivery {
  AgentAuditManifestId manifest_id{};
  std::uint64_t supervisor_id = 0;
  std::uint64_t delivery_id = 0;  // with the manifest and the supervisor, the delivery's key
  std::uint64_t first_event_id = 0;
  std::uint64_t last_event_id = 0;
  std::uint32_t event_count = 0;
  std::vector<AgentAuditEvent> events;  // ascending event ids
};

// The answers of an append; an uncertain outcome has none.
enum class AgentAuditOutcome : std::uint8_t {
  not_taken = 0,  // session recovery, or no transaction could be begun
  capacity = 1,   // nothing stored
  refused = 2,    // breaks a rule, stored under the same key with other content, or rolled back
  stored = 4,     // appended now, or already stored identically
};

enum class AgentAuditCheck : std::uint8_t { absent, identical, different };

// The delivery's own rules, checked without the database.
bool agent_audit_delivery_is_valid(const AgentAuditDelivery& delivery);

// How the stored delivery under the same key compares with this one.
StoreResult<AgentAuditCheck> check_agent_audit_delivery(Connection& registry, const AgentAuditDelivery& delivery);

// Inserts the delivery and its events inside the caller's transaction; the counters follow through the triggers.
StoreResult<void> append_agent_audit_delivery(Connection& registry, const AgentAuditDelivery& delivery);

// Serves one append; none (and the line "store: agent audit append outcome is uncertain") when the outcome cannot
// be read back.
std::optional<AgentAuditOutcome> serve_agent_audit_append(StoreHubState& hub, const AgentAuditDelivery& delivery);

// Sends the append; the reply is called once with the answer, or dropped uncalled when the outcome is uncertain or
// the command is not sent.
AuditAnswer request_agent_audit_append(StoreClient& client, AgentAuditDelivery delivery,
                                       std::move_only_function<void(AgentAuditOutcome)> reply);

}  // namespace nomvel::store
