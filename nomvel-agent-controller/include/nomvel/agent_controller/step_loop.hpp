#pragma once
// The step loop drives one page work from its first look at the page to its end: it takes the page model's
// proposals one at a time, checks each against the work's budgets, phase and repetition rules, dispatches it to the
// step that carries it out and answers refusals with host feedback to the model. It ends when a step reports the
// task Complete, when the page is handed to the person, or with one fault. Every await is a step or a pause that
// also watches the run's events, so a cancelled or expired run ends the loop at its next await.

#include <asio/awaitable.hpp>
#include <cstdint>
#include <optional>

#include "nomvel/agent_controller/seams/conditional_wait.hpp"
#include "nomvel/agent_controller/seams/extract_step.hpp"
#include "nomvel/agent_controller/seams/extraction_port.hpp"
#include "nomvel/agent_controller/seams/inspection_port.hpp"
#include "nomvel/agent_controller/seams/screenshot_port.hpp"
#include "nomvel/agent_controller/seams/step_loop.hpp"
#include "nomvel/agent_controller/settle_waits.hpp"
#include "nomvel/agent_controller/step_loop_rules.hpp"

namespace nomvel::agent_controller {

// What the work keeps for the loop between its calls: the flags fixed when its agent context was opened, its
// objectives and grant list, and its counters (all saturating).
struct StepLoopWork {
  bool carries_limits = false;
  bool has_grant_list = false;
  bool bound_to_one_grant = false;  // the grant list holds exactly one open entry
  std::int64_t grant_reads = 0;     // that entry's read count
  bool objective_first = false;
  bool objective_second = false;
  bool objective_third = false;
  std::uint8_t objective_substate = 0;  // of the third kind's record
  bool feedback_pauses = false;
  bool compound_filling = false;
  bool form_mode = false;
  bool host_answers = false;      // the host may answer sign-in and person questions and pause extractions
  bool handover_allowed = false;  // the model may hand the page to the person
  bool conditional_waits = true;

  std::uint8_t turns_used = 0;  // raised by the model-turn steps
  std::uint8_t turn_limit = 0;
  LookCounters looks;
  std::uint8_t person_ask_refusals = 0;
  std::uint8_t extraction_pauses = 0;
  std::uint8_t settled_of_class = 0;  // consecutive settled actions of the counted class
  bool repeat_warning = false;
  ProposalFingerprintSet fingerprints;  // moved into the loop when its turns start
  std::optional<PageObservation> final_observation;

  bool has_objective() const { return objective_first || objective_second || objective_third; }
};

struct StepLoopPorts {
  StepLoopPort& loop;
  InspectionPort& inspection;
  ConditionalWaitPort& waits;
  ScreenshotPort& screenshots;
  ExtractionPort& answers;
  ExtractStepPort& extract;
};

inline constexpr std::uint32_t kAuditBacklogRecords = 32;
inline constexpr std::uint32_t kPendingNavigationCalls = 3;
inline constexpr std::uint8_t kPendingNavigationSubstate = 3;

// Runs the work's loop; on success its last look is stored as the work's final observation (the only write of that
// slot). Faults of the steps, the port and the run pass unchanged.
asio::awaitable<ControllerResult<void>> run_work_step_loop(StepWaitContext& wait, StepLoopWork& work,
                                                           StepLoopPorts ports);

}  // namespace nomvel::agent_controller
