#pragma once
// What a running part asks of the run beside its model: its one object on its row, the batch of its steps that go
// to the hands, the draft it enters word for word, and the writes of its row on the canvas; and, once it ran, what
// the run holds of the part's pages: its native records, the records its pages found, what the pages met, and
// whether the person is signed in on a site now. Every answer is a value.

#include <asio/awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_lead/found.hpp"
#include "nomvel/app/work_lead/tool_result.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/parts.hpp"

namespace nomvel::app::work_lead {
struct LeadRun;
struct PartNeedEvidence;
}

namespace nomvel::app::work_lead::seams {

class PartRunCalls {
 public:
  virtual ~PartRunCalls() = default;
  // The lead's create on the part's behalf, placed on the part's row; a refusal is an error result.
  virtual asio::awaitable<ToolCallResult> create_part_object(std::shared_ptr<LeadRun> run,
                                                             core::work::ids::WorkPartId part,
                                                             agentic::provider_transport::LeadToolCall call) = 0;
  // The turn's step calls run as one batch: one result per call in their order, or nothing when the run stopped
  // while they ran.
  virtual asio::awaitable<std::optional<std::vector<ToolCallResult>>> run_part_step_calls(
      std::shared_ptr<LeadRun> run, core::work::ids::WorkPartId part,
      std::vector<agentic::provider_transport::LeadToolCall> calls) = 0;
  // The words of the draft object `id` as they would be entered, or the refusal the part is answered with.
  virtual asio::awaitable<std::expected<std::string, std::string>> render_message_draft(std::shared_ptr<LeadRun> run,
                                                                                        std::string id) = 0;
  // Writes the part's row; false when the store refused it.
  virtual asio::awaitable<bool> write_part_row(std::shared_ptr<LeadRun> run, core::work::parts::WorkPartFactV1 row) = 0;

  // The text of the run's native records of the part, read under the run's record lock; empty when it holds none.
  virtual std::string native_records_of_part(LeadRun& run, core::work::ids::WorkPartId part) = 0;
  // The records the part's pages found, read from the run's Work; none when it could not be read.
  virtual asio::awaitable<std::vector<FoundRecord>> found_records_of_part(std::shared_ptr<LeadRun> run,
                                                                          core::work::ids::WorkPartId part) = 0;
  // Adds to `evidence` what the run's Work shows of the part's pages: their hosts, where they were held and why,
  // the retry reason their failures give and a site fact the run has not resolved.
  virtual asio::awaitable<void> read_part_pages(std::shared_ptr<LeadRun> run, core::work::ids::WorkPartId part,
                                                PartNeedEvidence& evidence) = 0;
  // Whether the person is signed in on `host` now; false when it cannot be told.
  virtual asio::awaitable<bool> query_sign_in_state(std::shared_ptr<LeadRun> run, std::string host) = 0;
};

}  // namespace nomvel::app::work_lead::seams
