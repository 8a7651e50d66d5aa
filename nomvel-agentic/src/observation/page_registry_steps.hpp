#pragma once
// The steps the registry's record operations and its command traffic share.

#include <cstdint>
#include <expected>
#include <optional>

#include "nomvel/agentic/observation/page_registry.hpp"

namespace nomvel::agentic::observation::page_registry_steps {

// The record-clock check, with a retiring or finished record's state put back afterwards; false when it ended the
// record.
bool record_clock_holds(SharedPageRecord& record, PageInstant now);
bool record_closing(const SharedPageRecord& record);
// An observation, action or hand-over item in flight.
bool record_has_request(const SharedPageRecord& record);
PageCommandEnvelope envelope_of(const SharedPageRecord& record, PageCommand command);
// The registry's next sequence value, none at its maximum.
std::optional<std::uint64_t> next_sequence(const SharedPageRegistry& registry);
// The record whose lease is exactly the presented one.
std::expected<SharedPageRecord*, PageRecordRefusal> find_leased_record(SharedPageRegistry& registry,
                                                                       const RegistryPageLease& lease);

}  // namespace nomvel::agentic::observation::page_registry_steps
