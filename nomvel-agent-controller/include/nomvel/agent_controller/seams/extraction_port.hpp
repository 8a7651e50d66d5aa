#pragma once
// What the answer and extraction steps reach of the page model, the work port and the model side: the route
// choice, the acknowledgement of the look, the answer call, the port's acceptance and submission, the collected rows
// and the page's extraction ledger.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agent_controller/faults.hpp"
#include "nomvel/agent_controller/run_records.hpp"
#include "nomvel/agent_controller/seams/semantic_snapshot.hpp"
#include "nomvel/agent_controller/work_event_journal.hpp"
#include "nomvel/platform/clock.hpp"

namespace nomvel::agent_controller {

inline constexpr std::uint8_t kSubmissionAccepted = 3;

struct AnswerRow {
  std::optional<std::string> value;
};

struct ExtractionSchemaRef {
  bool asks_for_record = false;
  std::uint64_t schema = 0;
};

// What the ledger keeps of one attempt.
struct ExtractionAttempt {
  ExtractionSchemaRef schema;
  std::size_t rows = 0;
  std::uint64_t clock_ms = 0;
  platform::Clock::time_point now{};
  platform::Clock::time_point deadline{};
};

class ExtractionPort {
 public:
  virtual ~ExtractionPort() = default;
  // The port's question awaiting an answer from the page; none when there is none.
  virtual bool holds_pending_question() = 0;
  virtual void clear_pending_question() = 0;
  // The image-capable route is usable: the page's image budget and screenshot state permit it.
  virtual bool image_route_usable() = 0;
  virtual bool top_frame_observation_ack(const PageObservation& observation) = 0;
  virtual asio::awaitable<ControllerResult<std::vector<AnswerRow>>> answer_call(bool image_route) = 0;
  // The port's acceptance of the answer; a refusal code is the step's fault.
  virtual ControllerResult<void> accept_answer(const std::vector<AnswerRow>& rows) = 0;
  virtual std::uint8_t submission_state() = 0;
  // The extraction rows collected from the observation items; none when nothing can be collected.
  virtual std::optional<std::size_t> collect_extraction_rows(const PageObservation& observation) = 0;
  virtual ExtractionSchemaRef schema() = 0;
  virtual platform::Clock::time_point extraction_began() = 0;
  virtual std::optional<platform::Clock::time_point> grant_end() = 0;
  virtual void record_extraction_in_ledger(const ExtractionAttempt& attempt) = 0;
  // The journal event that reports an answer with rows; its body belongs to the step layer.
  virtual WorkEventBody answer_event(std::size_t rows) = 0;
};

}  // namespace nomvel::agent_controller
