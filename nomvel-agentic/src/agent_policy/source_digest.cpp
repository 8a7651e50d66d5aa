/*
 * Feeds identities, acknowledgements and source records to a digest writer in a fixed field order.
 * Changing the order, a width or an offset changes every digest built on these forms.
 */
#include "agent_policy/source_digest.hpp"

namespace nomvel::agentic::agent_policy {

void write_observation_identity(observation::DigestWriter& out, const ObservationIdentity& identity) {
  for (const Id128& id : identity.ids) out.bare_id128(id);
  // The kind is shifted by one, so 0 is written as 1.
  out.u8(static_cast<std::uint8_t>(identity.kind + 1));
  for (std::uint64_t counter : identity.counters) out.u64(counter);
}

void write_observation_ack(observation::DigestWriter& out, const observation::ObservationAck& ack) {
  for (const Id128& id : ack.key.ids) out.bare_id128(id);
  // This kind is written as it stands, without the shift that write_observation_identity applies.
  out.u8(ack.key.kind);
  for (const std::uint64_t counter : ack.key.counters) out.u64(counter);
  out.u64(ack.invocation);
  out.u64(ack.generation);
  out.raw({reinterpret_cast<const char*>(ack.digest.data()), ack.digest.size()});
}

void write_source_record(observation::DigestWriter& out, const SourceRecord& record) {
  write_observation_identity(out, record.identity);
  for (std::uint64_t word : record.locator.words) out.u64(word);
  out.raw({reinterpret_cast<const char*>(record.ack_digest.data()), record.ack_digest.size()});
  // The presence mark tells a missing key from a key of zero. A key follows as two 64-bit halves,
  // the high one first.
  out.presence(record.source_key.has_value());
  if (record.source_key) {
    out.u64(static_cast<std::uint64_t>(*record.source_key >> 64));
    out.u64(static_cast<std::uint64_t>(*record.source_key));
  }
  out.text(record.url.href());
  out.u8(static_cast<std::uint8_t>(record.sensitivity + 1));
  out.u8(record.captured ? 2 : 1);
  out.u64(record.captured_at_ms);
  out.u64(record.references.size());
  for (std::uint16_t reference : record.references) out.u16(reference);
}

void write_source_records(observation::DigestWriter& out, std::span<const SourceRecord> records) {
  // An empty list still writes its count of zero.
  out.u64(records.size());
  for (const SourceRecord& record : records) write_source_record(out, record);
}

}  // namespace nomvel::agentic::agent_policy
