#pragma once
// One part's site hands: given the part's items (page reads and browses, web searches, local steps), they settle
// which of the person's signed-in sites the part may use, run the searches in batches sized and paid for out of the
// part's remaining budget, then the local steps one at a time, then the page reads together, and answer the lead
// with one line per item. A spent budget becomes a note for the model, never an error; only a store failure or an
// unanswered entry question ends the hands with a status instead of lines.
//
// The part's run handle is held from the start to the report, so nothing else of the run touches it meanwhile; the
// timer type is a parameter so that tests run the entry question's pause on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_lead/hand_report.hpp"
#include "nomvel/app/work_lead/seams/hand_steps.hpp"
#include "nomvel/app/work_lead/seams/site_hands.hpp"
#include "nomvel/app/work_lead/site_entry.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"
#include "nomvel/base/lock.hpp"
#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/limits.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::app::work_lead {

using seams::BudgetShare;
using seams::HandStepAnswer;
using seams::HandStepRequest;
using seams::SearchPageOutcome;

inline constexpr std::string_view kTokenBudgetNote =
    "The token or cost budget is used up: no more searches or reads will run. Publish the result from the sources "
    "already collected and finish.";
inline constexpr std::size_t kHandNotesKept = 8;
inline constexpr std::size_t kHandNoteBytes = 512;

// One item of the part, in the lead's order.
struct SiteHandItem {
  std::string label;
  HandStepRequest request;
  // The item works in the person's own account on its site.
  bool mine = false;
  // The item's start address is recorded on the part's run handle.
  bool record_address = false;
};

// The start address of a read or browse.
std::optional<std::string> hand_step_address(const HandStepRequest& request);
// A read with a goal.
bool is_browse_request(const HandStepRequest& request);
bool is_search_request(const HandStepRequest& request);
// "list" to "run_command".
bool is_local_request(const HandStepRequest& request);

// The part's run handle as its hands read and change it.
struct PartHands {
  std::vector<std::string> recorded_addresses;
  std::uint32_t steps_taken = 0;
  std::uint8_t step_budget = 0;
  std::uint8_t attempt = 0;
  core::work::runtime::WorkExecutionLimits limits;
  HandUsage usage;
  // For the model, oldest first.
  std::vector<std::string> notes;
  std::vector<std::string> visited_sites;
  std::vector<HandRedirect> redirects;
  // The search context the port's estimate is given.
  std::string search_context;
  std::uint8_t search_mode = 0;
  // Sites of browse items that a run with private content may neither count as accounts nor visit.
  std::vector<std::string> private_run_sites;
  // Sites of browse items that no list, scope or site map settles; the page tasks take them.
  std::vector<std::string> unsettled_sites;
  // The steps whose page opened, each once, and the page records their settled steps keep.
  std::vector<core::work::ids::WorkStepId> read_steps;
  std::uint64_t records_kept = 0;
};

// Cuts the note to 512 bytes; an equal note is not kept twice, and the oldest goes when eight are held.
void push_hand_note(PartHands& hands, std::string_view text);
// The limits minus the usage; nothing unless each difference is at least 1 and the limits are within their bounds.
std::optional<core::work::runtime::WorkExecutionLimits> remaining_hand_budget(const PartHands& hands);
// `n` shares of the remaining budget, the first ones one unit larger where it does not divide; nothing when the
// budget is not valid, a counter is smaller than `n`, or `n` is more than the workers allow.
std::optional<std::vector<BudgetShare>> split_budget(const PartHands& hands, std::size_t n);
std::string_view search_page_outcome_word(SearchPageOutcome outcome);

// The end of a part's hands as the run's observer gets it.
struct HandsEndedEvent {
  bool part = false;
  std::uint32_t searches = 0;
  std::uint32_t addresses = 0;
  std::uint32_t others = 0;
  std::uint32_t not_run = 0;
  std::uint64_t elapsed_ms = 0;
  friend bool operator==(const HandsEndedEvent&, const HandsEndedEvent&) = default;
};

// The lead run as the hands read and change it, beside what the site entry needs; each call takes the lock it needs.
class SiteHandsLead : public PartSiteEntryRun {
 public:
  // The run's attempt number, 0 read as 1.
  virtual std::uint8_t attempt_number() = 0;
  virtual bool has_private_content() = 0;
  virtual void allow_site_for_run(std::string_view site) = 0;
  // Adds to the run's totals (saturating); the charged flag sticks once set.
  virtual void tally_usage(const HandUsage& usage) = 0;
  virtual void emit_hands_ended(const HandsEndedEvent& event) = 0;
  virtual void mark_private_input() = 0;
  virtual void raise_page_storage_attention() = 0;
};

// The part as the lead's part runner hands it over.
struct SiteHandsPart {
  // Set when the record belongs to a part; the report then keeps only that part's steps.
  std::optional<core::work::ids::WorkPartId> part;
  std::shared_ptr<PartHands> hands = std::make_shared<PartHands>();
  // The part's run handle lock: one holder.
  std::shared_ptr<StepGate> hands_lock = StepGate::make(1);
  std::shared_ptr<SiteHandsLead> lead;
  std::shared_ptr<seams::HandSteps> steps;
  std::shared_ptr<SiteEntryGate> entry;
  SiteEntryPersonAsk ask;
  std::function<void(std::string_view)> log;
  platform::Clock* clock = nullptr;
  // What the part already carried to the lead run.
  std::shared_ptr<base::PoisonableLock<HandUsage>> reported = std::make_shared<base::PoisonableLock<HandUsage>>();
};

// The lines, or the end status that leaves the lead without them.
using SiteHandsResult = std::expected<std::vector<HandLine>, HandsEndStatus>;

// Attempt, steps taken and the sites the part leaves for its page tasks.
void set_up_hand_steps(PartHands& hands, SiteHandsLead& lead, std::span<const HandStepRequest> requests,
                       std::uint32_t run_steps);
// After the set-up (`run_steps` being the steps the run had when the hands started): the searches in batches, then
// the local steps, then the page reads.
asio::awaitable<HandStepAnswer> run_hand_steps(PartHands& hands, SiteHandsLead& lead,
                                               std::vector<HandStepRequest> requests, std::uint32_t run_steps,
                                               seams::HandSteps& steps,
                                               const std::function<void(std::string_view)>& log);

namespace hands_run_detail {
struct StartedHands {
  std::set<core::work::ids::WorkStepId> earlier;
  std::uint32_t run_steps = 0;
  platform::Clock::time_point started;
  StepGatePermit lock;
};
asio::awaitable<std::optional<StartedHands>> start_hands(std::span<const SiteHandItem> items, SiteHandsPart& part);
asio::awaitable<SiteHandsResult> finish_hands(std::vector<SiteHandItem> items, SiteHandsPart& part,
                                              StartedHands started);
}  // namespace hands_run_detail

template <class Timer = asio::steady_timer>
asio::awaitable<SiteHandsResult> run_site_hands(std::vector<SiteHandItem> items, SiteHandsPart& part) {
  std::optional<hands_run_detail::StartedHands> started = co_await hands_run_detail::start_hands(items, part);
  if (!started) co_return std::vector<HandLine>{};
  std::vector<SiteEntryItem> entry;
  for (const SiteHandItem& item : items) {
    if (is_browse_request(item.request)) entry.push_back({*hand_step_address(item.request), item.mine});
  }
  std::optional<HandsEndStatus> ended =
      co_await enter_part_sites<Timer>(entry, *part.lead, part.entry, part.ask, part.log);
  if (ended) co_return std::unexpected(*ended);
  co_return co_await hands_run_detail::finish_hands(std::move(items), part, std::move(*started));
}

// ---- a batch of the part's steps ----

// The item the hands run for one screened request of a batch: its own step, else a search of its query or a read of
// its address; nothing for a local step that does not carry its step.
std::optional<SiteHandItem> site_hand_item_of(const seams::PartStepRequest& request);
// Each line as the result of its request, in order; a line that says its item did not run is a failed result.
std::vector<seams::PartStepResult> step_results_of(const std::vector<seams::PartStepRequest>& requests,
                                                   const std::vector<HandLine>& lines);

// One screened batch through the part's site hands: what `SiteHands::run_site_hands` answers. A request the hands
// cannot run is left unanswered; nothing when the hands ended with a status.
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<std::vector<seams::PartStepResult>>> run_batch_on_site_hands(
    std::vector<seams::PartStepRequest> requests, SiteHandsPart& part) {
  std::vector<seams::PartStepRequest> kept;
  std::vector<SiteHandItem> items;
  for (seams::PartStepRequest& request : requests) {
    if (std::optional<SiteHandItem> item = site_hand_item_of(request)) {
      items.push_back(std::move(*item));
      kept.push_back(std::move(request));
    }
  }
  SiteHandsResult lines = co_await run_site_hands<Timer>(std::move(items), part);
  if (!lines) co_return std::nullopt;
  co_return step_results_of(kept, *lines);
}

}  // namespace nomvel::app::work_lead
