#include "nomvel/app/work_resources_application/page_lane_pump.hpp"

#include "nomvel/app/work_resources_human/hand_over.hpp"

namespace nomvel::app::work_resources {

namespace {

struct PageLanePumpTaken {
  std::optional<std::pair<PageJournalItem, std::uint8_t>> effect;
  std::optional<PageJournalItem> publication;
};

base::PoisonableLock<std::shared_ptr<PageEventObserver>>& page_lane_pump_observer_slot() {
  static base::PoisonableLock<std::shared_ptr<PageEventObserver>> slot;
  return slot;
}

}  // namespace

void install_page_event_observer(std::shared_ptr<PageEventObserver> observer) {
  page_lane_pump_observer_slot().recover([&](std::shared_ptr<PageEventObserver>& slot, bool) {
    slot = std::move(observer);
  });
}

bool pump_output_request(PageTaskRecord& record, PageFollowUpStarter& starter, std::uint64_t progress) {
  auto taken = record.with_fields([](PageTaskFields& fields) {
    std::optional<PageOutputRequest> request = std::move(fields.output_request);
    fields.output_request.reset();
    return std::pair(std::move(request), fields.hold_deadline);
  });
  if (!taken) return false;
  auto& [request, hold_deadline] = *taken;
  if (!request || record.stop_requested() || record.end_requested()) return true;
  const std::uint64_t limit = output_task_limit(progress, record.clock().now(), hold_deadline);
  if (starter.start_published_follow_up(*request, limit)) return true;
  const auto observer =
      page_lane_pump_observer_slot().with([](std::shared_ptr<PageEventObserver>& slot) { return slot; });
  if (observer && *observer) (*observer)->offer_refused_output(*request);
  return record.with_fields([](PageTaskFields& fields) { fields.output_list = std::vector<std::uint8_t>{}; })
      .has_value();
}

bool pump_hand_over_requests(PageTaskRecord& record, PageHandOverDriver& driver, std::optional<ContinueClaim>& pending,
                             std::uint64_t progress) {
  struct Taken {
    HandOverStepRequest step;
    std::optional<ContinueClaim> claim;
    Instant hold_deadline;
  };
  auto taken = record.with_fields([](PageTaskFields& fields) {
    Taken out{std::move(fields.step_request), std::move(fields.continue_claim), fields.hold_deadline};
    fields.step_request = HandOverStepRequest{};
    fields.continue_claim.reset();
    return out;
  });
  if (!taken) return false;
  if (record.stop_requested() || record.end_requested()) return true;
  const HandOverStepRequest& step = taken->step;
  bool started = true;
  if (step.kind == kHandOverStepSecond) {
    started = driver.start_hand_over_second(step.generation);
  } else if (step.kind < kHandOverStepSecond) {
    started = driver.start_hand_over_first(step.generation, step);
  }
  if (!started) record.set_stop_requested();
  if (!taken->claim) return true;
  if (!continue_claim_accepted(pending.has_value(), *taken->claim, driver.read_hand_over_result(),
                               taken->hold_deadline, record.clock().now())) {
    record.set_stop_requested();
    return true;
  }
  taken->claim->progress = progress;
  pending = std::move(taken->claim);
  return true;
}

bool hand_page_requests_to_resource(PageTaskRecord& record, PageRequestSink& sink) {
  // Taking the effect request marks it taken at once, so that no second request is accepted while the resource
  // decides; the publication request stays flagged until the resource wrote it.
  const auto taken = record.with_fields([](PageTaskFields& fields) {
    PageLanePumpTaken out;
    if (fields.effect_class != kEffectClassNone) {
      out.effect.emplace(fields.effect_item, fields.effect_class);
      fields.effect_class = kEffectClassNone;
      fields.effect_taken = true;
    }
    if (fields.publication_requested && !fields.publication_result) out.publication = fields.publication_item;
    return out;
  });
  if (!taken) return false;
  if (taken->effect) sink.decide_page_effect(taken->effect->first, taken->effect->second);
  if (!taken->publication || !sink.request_page_publication(*taken->publication)) return true;
  return record
      .with_fields([](PageTaskFields& fields) {
        fields.publication_requested = false;
        fields.publication_taken = true;
      })
      .has_value();
}

void move_page_commands(std::deque<PageTaskCommand>& ring, std::deque<PageTaskCommand>& queue) {
  while (queue.size() < kPageTaskCommandCapacity && !ring.empty()) {
    if (ring.front().kind() == kCommandEndsMove) return;
    queue.push_back(ring.front());
    ring.pop_front();
  }
}

PageFault published_page_fault(const std::optional<PageFault>& resource_fault,
                                const std::optional<PageFault>& scoped_end_fault) {
  if (resource_fault) return *resource_fault;
  if (scoped_end_fault) return *scoped_end_fault;
  return PageFault{};
}

std::uint8_t published_page_outcome(std::uint8_t resource_outcome, std::size_t open_items) {
  if (resource_outcome == kOutcomeNone && open_items >= kOpenItemsForCapacity) return kOutcomeCapacity;
  return resource_outcome;
}

void publish_page_request_blocks(PageTaskFields& fields, std::uint8_t decision_status, std::uint8_t publication_status,
                                 std::uint8_t publication_code) {
  fields.decision_status = decision_status;
  fields.publication_status = publication_status;
  fields.publication_code = publication_code;
  if (decision_status != kStatusPending) fields.effect_taken = false;
  if (publication_status != kStatusPending) fields.publication_taken = false;
}

bool publish_page_journal_items(PageTaskFields& fields, const std::vector<PageJournalItem>& resource_items) {
  if (fields.journal_items == resource_items) return false;
  fields.journal_items = resource_items;
  return true;
}

}  // namespace nomvel::app::work_resources
