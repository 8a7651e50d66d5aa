#pragma once
// What a batch of steps asks of the run's site hands and the Work store in front of them: the run's site decisions
// and Work state, which page records and prepared contexts are private, whether a search would repeat private page
// text, whether the browser takes pages in this request, and the hands' run of one batch. Every answer is a value.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_lead/seams/step_execution.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {
struct PartStepContext;
}

namespace nomvel::app::work_lead::seams {

enum class PartStepKind : std::uint8_t { WebSearch, LeadSearch, Local, Page };

// One step a batch asks for; the rest of the step's record travels opaque to the hands.
struct PartStepRequest {
  core::work::ids::WorkStepId step;
  PartStepKind kind = PartStepKind::Local;
  std::string query;
  std::optional<std::string> address;
  bool mine = false;
  bool view_read = false;
  // The step as the hands run it; a search or a page without one is built from its query or address.
  std::optional<core::work::runtime::WorkStepKindV1> hand_step = std::nullopt;
};

// What the model reads of one step, and whether it failed.
struct PartStepResult {
  core::work::ids::WorkStepId step;
  std::string text;
  bool failed = false;
  friend bool operator==(const PartStepResult&, const PartStepResult&) = default;
};

// One page record of the run, as far as the privacy rule reads it.
struct RunPageRecordView {
  std::optional<std::string> address;
  std::string text;
  bool from_person = false;
};

// The run's Work as a batch reads it before it starts.
struct RunWorkState {
  std::vector<RunPageRecordView> page_records;
  LeadRunContext context;
};

using SiteDecisions = std::vector<std::pair<std::string, std::uint8_t>>;

class SiteHands {
 public:
  virtual ~SiteHands() = default;
  // Both reads wait for store admission; a refusal answers the store's code.
  virtual asio::awaitable<std::expected<SiteDecisions, std::uint8_t>> read_site_decisions() = 0;
  virtual asio::awaitable<std::expected<RunWorkState, std::uint8_t>> read_run_state() = 0;
  virtual bool page_record_is_private(const RunPageRecordView& record) = 0;
  virtual bool context_is_private(const LeadRunContext& context) = 0;
  virtual bool search_repeats_private_content(std::string_view query, const RunWorkState& state) = 0;
  // The browser did not take the run's last page: no page opens in this request.
  virtual bool pages_blocked() = 0;
  // Registers the batch's sites and sources with the run; called under the context's usage lock.
  virtual void register_batch(const std::vector<PartStepRequest>& requests, PartStepContext& context) = 0;
  // One result per request it ran, or nothing when the run stopped while the batch ran.
  virtual asio::awaitable<std::optional<std::vector<PartStepResult>>> run_site_hands(
      std::vector<PartStepRequest> requests, PartStepContext& context) = 0;
};

}  // namespace nomvel::app::work_lead::seams
