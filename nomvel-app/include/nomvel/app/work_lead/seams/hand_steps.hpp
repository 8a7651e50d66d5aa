#pragma once
// What a part's hands ask of the step executor around them: the run's stored steps, the beginning of a search step
// and the wait for open steps after a full store, the search port's estimate and page task, the browser page task of
// a search, the search itself and its outcome, a local step, the part's page reads, and the words of a stored step's
// outcome for the lead. Every answer is a value; a store refusal is its failure code.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/work/ids.hpp"
#include "nomvel/core/work/runtime.hpp"

namespace nomvel::app::work_lead {
struct PartHands;

// What a part's hands are told, and the model through the folder tools, once no step of the run's budget is left.
inline constexpr std::string_view kStepBudgetNote =
    "The step budget is used up: no more searches or reads will run. Publish the result from the sources already "
    "collected and finish.";
}

namespace nomvel::app::work_lead::seams {

// A step the part asks for: the kind its tag, its arguments the kind's fields.
using HandStepRequest = core::work::runtime::WorkStepKindV1;

// A step operation's answer: with `stop` set, `code` is a store failure; without it a hands end status, 5 going on.
struct HandStepAnswer {
  bool stop = false;
  std::uint8_t code = 5;
  friend bool operator==(const HandStepAnswer&, const HandStepAnswer&) = default;
};

// One stored step of the run, as the hands' report reads it.
struct HandStoredStep {
  core::work::ids::WorkStepId id;
  std::optional<core::work::ids::WorkPartId> part;
  HandStepRequest request;
  // 1 succeeded; the rest as the store keeps them.
  std::uint8_t state = 0;
  // The step's failure or outcome text.
  std::string text;
  // A page step that brought something back (`page_step_has_result`).
  bool page_result = false;
};

// What one search is expected to use.
struct HandSearchEstimate {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
};

// One search's share of the part's remaining budget; `timeout_seconds` is the whole remaining value.
struct BudgetShare {
  std::uint32_t tokens = 0;
  std::uint32_t cost_micro_usd = 0;
  std::uint32_t operations = 0;
  std::uint32_t timeout_seconds = 0;
  bool present = false;
  friend bool operator==(const BudgetShare&, const BudgetShare&) = default;
};

// A search whose step began, with the search context the estimate was given.
struct BegunSearch {
  core::work::ids::WorkStepId step;
  std::string context;
  std::uint8_t mode = 0;
  std::string query;
  BudgetShare share;
};

// The browser page task a search asks for.
struct HandPageTask {
  std::string address;
  std::optional<std::string> goal;
};

// How the browser page task of a search ended, in the words of its log line.
enum class SearchPageOutcome : std::uint8_t { Results, Unopened, Challenge, Consent, NoResults, Unreadable };

// `wait_open_steps` after a full store: begin the batch again, give up (Cancelled), or the store's failure.
struct OpenStepsWait {
  enum class Kind : std::uint8_t { Retry, DoNotRetry, Failed } kind = Kind::Retry;
  std::uint8_t code = 0;
};

// The page tasks of a search batch, and then its searches, run side by side on the hands' executor: on a
// multi-threaded executor those calls of one batch may run at the same time.
class HandSteps {
 public:
  virtual ~HandSteps() = default;
  // The run's steps in stored order; nothing when the store refused the read.
  virtual asio::awaitable<std::optional<std::vector<HandStoredStep>>> read_run_steps() = 0;
  // Builds the search's step record and admits and begins it: its identifier, or the refusal's store code. The hands
  // count the begun step themselves.
  virtual asio::awaitable<std::expected<core::work::ids::WorkStepId, std::uint8_t>> begin_search_step(
      PartHands& hands, const std::string& query) = 0;
  // `retries` is the loop's counter, which the wait raises.
  virtual asio::awaitable<OpenStepsWait> wait_open_steps(PartHands& hands, std::uint8_t& retries) = 0;
  virtual std::optional<HandSearchEstimate> estimate_search(const std::string& context, const std::string& query,
                                                            std::uint8_t mode) = 0;
  virtual std::optional<HandPageTask> search_page_task(const BegunSearch& search) = 0;
  // Prepares the page task over the part's unsettled sites and runs it to its end.
  virtual asio::awaitable<SearchPageOutcome> run_page_task(PartHands& hands, HandPageTask task) = 0;
  // Runs the begun search with its page task's outcome; the result waits for `finish_search_step`.
  virtual asio::awaitable<void> run_search_step(PartHands& hands, const BegunSearch& search,
                                                std::optional<SearchPageOutcome> page) = 0;
  virtual asio::awaitable<HandStepAnswer> finish_search_step(PartHands& hands, const BegunSearch& search) = 0;
  virtual asio::awaitable<HandStepAnswer> run_local_step(PartHands& hands, HandStepRequest request) = 0;
  // Reads, browses and discovers, handed over together.
  virtual asio::awaitable<HandStepAnswer> read_part_pages(PartHands& hands, std::vector<HandStepRequest> requests) = 0;
  // The lead's words for the outcome of `step` (the last of its redirect chain), and its not-run flag.
  virtual std::pair<std::string, std::uint8_t> outcome_text(PartHands& hands, const HandStoredStep& step,
                                                            const std::vector<HandStoredStep>& questions) = 0;
  virtual void set_run_status(std::uint8_t status) = 0;
};

}  // namespace nomvel::app::work_lead::seams
