#pragma once
// The pieces of the page-lane pump's pass that move requests out of the page task record into the application
// resource and publish the resource's state back. The resource's journal protocol may call the journal sink, which
// must run with no lock held (a sink may read the record itself), so requests are taken out under the lock, handed
// over with it released, and their flags settled under the lock again.

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <vector>

#include "nomvel/app/work_resources_application/page_task_record.hpp"

namespace nomvel::app::work_resources {

// The resource's side of the record's requests.
class PageRequestSink {
 public:
  virtual ~PageRequestSink() = default;
  virtual void decide_page_effect(const PageJournalItem& item, std::uint8_t effect_class) = 0;
  // Whether a publication record was written.
  virtual bool request_page_publication(const PageJournalItem& item) = 0;
};

// Hands the waiting effect request and publication request to the resource. False when the record's lock is
// poisoned (the pump then ends the entry).
bool hand_page_requests_to_resource(PageTaskRecord& record, PageRequestSink& sink);

// The resource's output task: the durable page runtime's published follow-up for an output request. False when the
// task cannot start.
class PageFollowUpStarter {
 public:
  virtual ~PageFollowUpStarter() = default;
  virtual bool start_published_follow_up(const PageOutputRequest& request, std::uint64_t limit) = 0;
};

// The process-wide page-event observer of the durable page runtime; it is offered output requests that could not
// start. One may be installed at a time; none is installed until the runtime installs its own.
class PageEventObserver {
 public:
  virtual ~PageEventObserver() = default;
  virtual void offer_refused_output(const PageOutputRequest& request) = 0;
};
void install_page_event_observer(std::shared_ptr<PageEventObserver> observer);

// Takes the record's output request out and starts the resource's output task for it, limited to the time left on
// the hold (at most 8 s) past `progress`. A stopping task drops the request; one that cannot start is offered to the
// observer, and the record's output list becomes the empty list. False when the record's lock is poisoned.
bool pump_output_request(PageTaskRecord& record, PageFollowUpStarter& starter, std::uint64_t progress);

// The resource's hand-over as the pump drives it.
class PageHandOverDriver {
 public:
  virtual ~PageHandOverDriver() = default;
  virtual bool start_hand_over_first(std::uint32_t generation, const HandOverStepRequest& request) = 0;
  virtual bool start_hand_over_second(std::uint32_t generation) = 0;
  virtual std::optional<HandOverOutcome> read_hand_over_result() = 0;
};

// Takes the record's hand-over step request and continue claim out and, unless the task is stopping, starts the
// step and accepts the claim into `pending` (stamped with `progress`). A start that fails and a refused claim stop
// the task. False when the record's lock is poisoned.
bool pump_hand_over_requests(PageTaskRecord& record, PageHandOverDriver& driver, std::optional<ContinueClaim>& pending,
                             std::uint64_t progress);

// Moves commands from the resource's ring into the record's queue while it holds fewer than 64; a command of kind 35
// ends the move (it stays in the ring, never entering the queue).
void move_page_commands(std::deque<PageTaskCommand>& ring, std::deque<PageTaskCommand>& queue);

// The fault published: the resource's own, else the scoped context's end fault, else none.
PageFault published_page_fault(const std::optional<PageFault>& resource_fault,
                                const std::optional<PageFault>& scoped_end_fault);

// The outcome published: the resource's, or Capacity when it has none and its journal holds 1,024 open items or more.
std::uint8_t published_page_outcome(std::uint8_t resource_outcome, std::size_t open_items);

// The decision and publication blocks copied from the resource: a decision no longer pending frees the effect
// request, a publication status no longer pending frees the publication request.
void publish_page_request_blocks(PageTaskFields& fields, std::uint8_t decision_status, std::uint8_t publication_status,
                                 std::uint8_t publication_code);

// Replaces the record's journal items by the resource's copy when the two differ; whether they did.
bool publish_page_journal_items(PageTaskFields& fields, const std::vector<PageJournalItem>& resource_items);

}  // namespace nomvel::app::work_resources
