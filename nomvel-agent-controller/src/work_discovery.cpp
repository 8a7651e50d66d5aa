#include "nomvel/agent_controller/work_discovery.hpp"

#include <algorithm>
#include <limits>
#include <utility>

#include "nomvel/agent_controller/fault_site.hpp"

namespace nomvel::agent_controller {

namespace {

bool frame_ready(const DiscoveryFrame& frame) {
  return frame.state == kDiscoveryFrameReady && frame.first_flag == 1 && frame.second_flag == 1;
}

// The page's values the discovered record repeats: both bases, both generations and the value.
bool same_values(const DiscoveredWork& a, const DiscoveredWork& b) {
  return a.key == b.key && a.base_x == b.base_x && a.base_y == b.base_y && a.generation_1 == b.generation_1 &&
         a.generation_2 == b.generation_2 && a.value == b.value;
}

bool binding_matches_record(const DiscoveryBinding& binding, const DiscoveredWork& record) {
  const DiscoveryDocument& document = binding.document;
  return binding.key == record.key && document.base_x == record.base_x && document.base_y == record.base_y &&
         document.generation_1 == record.generation_1 && document.generation_2 == record.generation_2 &&
         document.value == record.value;
}

// A generation at its largest value cannot advance.
bool advances_by_one(std::uint64_t before, std::uint64_t after) {
  return before != std::numeric_limits<std::uint64_t>::max() && after == before + 1;
}

// The read answer's frames are the page state's frames, each of them ready.
bool frames_match(const std::vector<DiscoveryFrame>& answer, const std::vector<DiscoveryFrame>& page) {
  return std::ranges::equal(answer, page, {}, &DiscoveryFrame::identity, &DiscoveryFrame::identity) &&
         std::ranges::all_of(answer, frame_ready);
}

}  // namespace

ControllerResult<DiscoveryExtractionState> new_discovery_extraction_state(ExtractionSchemaReader& extractor,
                                                                          std::array<std::uint64_t, 2> identity_words,
                                                                          std::array<std::uint64_t, 2> values) {
  auto schema = extractor.read_extraction_schema(kDiscoverySchemaKind);
  if (!schema) return std::unexpected(contract_fault());
  return DiscoveryExtractionState{.schema = std::move(*schema), .identity_words = identity_words, .values = values};
}

WorkDiscovery::WorkDiscovery(DiscoveryExtractionState extraction, const DiscoveryExpectation& expected,
                             const DiscoverySpecification& specification, std::shared_ptr<TaskPageLease> lease,
                             platform::Clock& wall_clock)
    : extraction_(std::move(extraction)),
      expected_page_(expected.page_identity),
      expected_work_(specification.work),
      further_(specification.further),
      lease_(std::move(lease)),
      wall_clock_(&wall_clock) {}

ControllerResult<WorkDiscovery> new_work_discovery(const DiscoveryExpectation& expected,
                                                   const DiscoverySpecification& specification,
                                                   std::shared_ptr<TaskPageLease> lease,
                                                   ExtractionSchemaReader& extractor, platform::Clock& wall_clock) {
  if (std::ranges::any_of(expected.marker, [](std::uint8_t byte) { return byte != 0; })) {
    return std::unexpected(contract_fault());
  }
  // Every lease-reading operation asks the lease; a discovery without one could answer none of them.
  if (!lease) return std::unexpected(contract_fault());
  auto extraction = new_discovery_extraction_state(extractor, specification.identity_words, specification.values);
  if (!extraction) return std::unexpected(extraction.error());
  return WorkDiscovery(std::move(*extraction), expected, specification, std::move(lease), wall_clock);
}

// ---- Own operations ------------------------------------------------------------------------------------------

bool WorkDiscovery::is_bound_page(const DiscoveryPageState& page) {
  return binding_ && binding_->page_key == page.page_key;
}

ControllerResult<void> WorkDiscovery::bind_page(const DiscoveryObservation& observation) {
  // A failed bind leaves the task unbound: the old binding goes first, whatever follows.
  binding_.reset();
  if (sealed_) return std::unexpected(contract_fault());
  if (observation.key != expected_work_) return std::unexpected(contract_fault());
  if (observation.complete != 1 || observation.has_document != 1) return std::unexpected(contract_fault());
  if (!std::ranges::all_of(observation.frames, frame_ready)) return std::unexpected(contract_fault());
  if (!lease_->accepts_document(observation.document)) return std::unexpected(contract_fault());
  binding_ = DiscoveryBinding{observation.key, observation.document, observation.page_key};
  return {};
}

ControllerResult<AcceptedDiscovery> WorkDiscovery::accept_discovered_work(const DiscoveredWork& record,
                                                                          std::uint64_t clock_value) {
  if (record.key != expected_work_) return std::unexpected(contract_fault());
  if (discovered_) {
    const AcceptedDiscovery& before = *discovered_;
    if (same_values(record, before.record)) {
      // The same record again: the work clock orders the acceptances, so an older value is out of turn and the
      // same value is the same acceptance, answered as it was.
      if (!source_) {
        if (clock_value < before.clock_value) return std::unexpected(contract_fault());
        if (clock_value == before.clock_value) return before;
      }
    } else if (record.base_x != before.record.base_x || record.base_y != before.record.base_y ||
               !advances_by_one(before.record.generation_1, record.generation_1) ||
               !advances_by_one(before.record.generation_2, record.generation_2)) {
      return std::unexpected(contract_fault());
    }
  }
  if (source_) return confirm_with_source(record);
  discovered_ = AcceptedDiscovery{record, 0, wall_clock_->wall_now_ms(), clock_value};
  return *discovered_;
}

ControllerResult<AcceptedDiscovery> WorkDiscovery::confirm_with_source(const DiscoveredWork& record) {
  auto confirmed = source_->confirm_discovered_work(record);
  if (!confirmed) return std::unexpected(confirmed.error());
  if (!same_values(confirmed->record, record)) return std::unexpected(contract_fault());
  const auto& found = confirmed->page_identity;
  const auto& expected = expected_page_;
  // Kept as the rule stands: a page identity without a first value must share no bit of its second with the
  // expected one; any other must repeat the third and fourth.
  const bool page_holds = found[0] == expected[0] && ((found[0] == 0 && (found[1] & expected[1]) == 0) ||
                                                      (found[2] == expected[2] && found[3] == expected[3]));
  if (!page_holds) return std::unexpected(contract_fault());
  discovered_ = AcceptedDiscovery{confirmed->record, confirmed->tag, confirmed->accepted_ms, confirmed->clock_value};
  return *discovered_;
}

ControllerResult<PageReadAnswer> WorkDiscovery::read_bound_page(const DiscoveryPageState& page,
                                                                const DiscoveryReading& reading) {
  if (!port_) return std::unexpected(contract_fault());
  if (!reading.frames) return std::unexpected(contract_fault());
  if (sealed_) return std::unexpected(contract_fault());
  const bool both_unbound = !reading.page && !binding_;
  const bool same_page = reading.page && binding_ && *reading.page == *binding_;
  if (!both_unbound && !same_page) return std::unexpected(contract_fault());
  if (page.page_key != reading.page_key || page.document_value != reading.document_value ||
      page.document != reading.document) {
    return std::unexpected(contract_fault());
  }
  // Only a lease that reads any document lets a document of kind 2 or more be read.
  if (lease_->state() != kLeaseReadsAnyDocument && page.document.kind >= 2) return std::unexpected(contract_fault());
  auto answer = port_->operation_21(page);
  if (!answer) return std::unexpected(answer.error());
  if (!frames_match(answer->frames, page.frames)) return std::unexpected(contract_fault());
  if (answer->document_kind != page.document.kind) return std::unexpected(contract_fault());
  if (answer->text != reading.text) return std::unexpected(contract_fault());
  if (!lease_->accepts_reading(*answer)) return std::unexpected(contract_fault());
  return answer;
}

ControllerResult<void> WorkDiscovery::seal_discovery(const DiscoveryPageState& page) {
  if (!binding_) return std::unexpected(contract_fault());
  if (sealed_ || page.page_key != binding_->page_key) return std::unexpected(contract_fault());
  if (!discovered_ || !binding_matches_record(*binding_, discovered_->record)) {
    return std::unexpected(contract_fault());
  }
  if (port_ && port_->operation_25(page) != kPageConfirmed) return std::unexpected(contract_fault());
  if (page.document_value != extraction_.values[0] || page.pending_change) return std::unexpected(contract_fault());
  sealed_ = true;
  return {};
}

ControllerResult<void> WorkDiscovery::unsupported_discovery_operation() { return std::unexpected(contract_fault()); }

std::uint8_t WorkDiscovery::operation_19(const DiscoveryPageState& page) {
  return port_ ? port_->operation_25(page) : kPageConfirmed;
}

// ---- Forwarded to the agent context's port, with the fixed answer without one --------------------------------

std::uint64_t WorkDiscovery::operation_13(const PagePortArgs& args) {
  return port_ ? port_->operation_1(args) : std::uint64_t{0};
}

ControllerResult<std::uint64_t> WorkDiscovery::operation_14(const PagePortArgs& args) {
  if (!port_) return std::unexpected(contract_fault());
  return port_->operation_8(args);
}

std::uint8_t WorkDiscovery::operation_15(const PagePortArgs& args) {
  return port_ ? port_->operation_19(args) : std::uint8_t{7};
}

ControllerResult<std::uint64_t> WorkDiscovery::operation_16(const PagePortArgs& args) {
  if (!port_) return std::unexpected(contract_fault());
  return port_->operation_22(args);
}

void WorkDiscovery::operation_17(const PagePortArgs& args) {
  if (port_) port_->operation_23(args);
}

void WorkDiscovery::operation_18(const PagePortArgs& args) {
  if (port_) port_->operation_24(args);
}

PagePortRecord WorkDiscovery::operation_26(const PagePortArgs& args) {
  if (!port_) return std::nullopt;
  return port_->operation_2(args);
}

std::uint64_t WorkDiscovery::operation_27(const PagePortArgs& args) {
  return port_ ? port_->operation_3(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_28(const PagePortArgs& args) {
  return port_ ? port_->operation_4(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_29(const PagePortArgs& args) {
  return port_ ? port_->operation_5(args) : std::uint64_t{0};
}

void WorkDiscovery::operation_30(const PagePortArgs& args) {
  if (port_) port_->operation_6(args);
}

std::uint8_t WorkDiscovery::operation_31(const PagePortArgs& args) {
  return port_ ? port_->operation_7(args) : std::uint8_t{5};
}

std::uint8_t WorkDiscovery::operation_32(const PagePortArgs& args) {
  return port_ ? port_->operation_9(args) : std::uint8_t{7};
}

std::uint64_t WorkDiscovery::operation_33(const PagePortArgs& args) {
  return port_ ? port_->operation_10(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_34(const PagePortArgs& args) {
  return port_ ? port_->operation_11(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_35(const PagePortArgs& args) {
  return port_ ? port_->operation_12(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_36(const PagePortArgs& args) {
  return port_ ? port_->operation_13(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_37(const PagePortArgs& args) {
  return port_ ? port_->operation_14(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_38(const PagePortArgs& args) {
  return port_ ? port_->operation_15(args) : std::uint64_t{0};
}

std::uint64_t WorkDiscovery::operation_39(const PagePortArgs& args) {
  return port_ ? port_->operation_16(args) : std::uint64_t{0};
}

std::vector<std::uint64_t> WorkDiscovery::operation_40(const PagePortArgs& args) {
  if (!port_) return {};
  return port_->operation_17(args);
}

std::uint8_t WorkDiscovery::operation_41(const PagePortArgs& args) {
  return port_ ? port_->operation_18(args) : std::uint8_t{1};
}

std::uint64_t WorkDiscovery::operation_42(const PagePortArgs& args) {
  return port_ ? port_->operation_20(args) : std::uint64_t{0};
}
}  // namespace nomvel::agent_controller
