#pragma once
// The one fixed form in which the policy's identity digests write observations and source records.

#include <span>

#include "nomvel/agentic/agent_policy/source_records.hpp"
#include "observation/digest_writer.hpp"

namespace nomvel::agentic::agent_policy {

// Three ids as big-endian numbers, the flag byte plus 1, the five counters.
void write_observation_identity(observation::DigestWriter& out, const ObservationIdentity& identity);
// The acknowledgement a screenshot's digests name: three ids, the flag byte, the five counters, the invocation, the
// generation and the acknowledgement digest.
void write_observation_ack(observation::DigestWriter& out, const observation::ObservationAck& ack);
void write_source_record(observation::DigestWriter& out, const SourceRecord& record);
// The count, then each record in list order.
void write_source_records(observation::DigestWriter& out, std::span<const SourceRecord> records);

}  // namespace nomvel::agentic::agent_policy
