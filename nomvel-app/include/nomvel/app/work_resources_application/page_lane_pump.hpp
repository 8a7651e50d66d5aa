#pragma once
// The pieces of the page-lane pump's pass that move requests out of the page task record into the application
// resource and publish the resource's state back. The resource's journal protocol may call the journal sink, which
// must run with no lock held (a sink may read the record itself), so requests are taken out under the lock, handed
// over with it released, and their flags settled under the lock again.

#include <cstdint>
#include <deque>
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
