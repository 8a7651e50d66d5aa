#pragma once
// Handing a Work page to the person: when a page task's agent finishes in a state that needs the person (a sign-in,
// a check, a decision), the shell opens a hand-over with a deadline. The person works in the page while the durable
// page runtime asks for the hand-over's steps; the page hold keeps the page alive exactly while the hand-over runs.
// These are the rules the shell's pump applies to the hand-over and the hold, kept apart from the pump so that each
// holds on its own.

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include "nomvel/app/work_resources_application/page_task_record.hpp"

namespace nomvel::agentic::observation {
struct HandOverHold;
}
namespace nomvel::agentic::policy {
struct PresentationSignal;
}

namespace nomvel::app::work_resources {

// The longest a person has for one hand-over, unless the page hold ends sooner.
inline constexpr std::chrono::seconds kHandOverSpan{540};
// The line the Contract raise of an exhausted hand-over generation names in its site.
inline constexpr std::uint32_t kHandOverContractLine = 89;

// The hand-over as the application resource keeps it.
struct HandOverSubState {
  Instant deadline{};
  std::uint64_t step_limit = 0;  // a progress value
  std::uint32_t step_count = 0;
  bool step_running = false;
  std::uint32_t generation = 0;
  HandOverStage stage = HandOverStage::None;
  std::uint8_t mode = 0;
};

// A new hand-over after the one of `generation` (0 when none came before), or the fault the resource raises instead:
// Contract when the generation is exhausted (its site recorded), Deadline when the step limit would overflow.
std::expected<HandOverSubState, std::uint8_t> start_page_hand_over(std::uint32_t generation, std::uint64_t progress,
                                                                   Instant now, Instant hold_deadline,
                                                                   std::uint8_t scoped_status);

// The page hold of an entry (its own lifetime and clock belong to the hold): paused, its clock stands still.
class PageHold {
 public:
  virtual ~PageHold() = default;
  virtual void pause(Instant now) = 0;
  virtual void resume(Instant now) = 0;
  virtual Instant deadline() const = 0;
  // A registration that keeps the hold alive while a hand-over runs.
  virtual std::shared_ptr<void> keep_alive() = 0;
};

// A keep-alive registration on an entry's hand-over hold, made from the entry's weak hold source: it keeps the hold
// itself alive, and dropping it ends the registration. None when the source holds nothing (the hold gone, closed or
// past its deadline), so an ended hand-over is never revived by a late keep-alive.
class HoldKeepAlive {
 public:
  static std::shared_ptr<HoldKeepAlive> make(const std::weak_ptr<agentic::observation::HandOverHold>& source);
  explicit HoldKeepAlive(std::shared_ptr<agentic::observation::HandOverHold> hold) : hold_(std::move(hold)) {}
  const std::shared_ptr<agentic::observation::HandOverHold>& hold() const { return hold_; }

 private:
  std::shared_ptr<agentic::observation::HandOverHold> hold_;
};

// The running first step of a hand-over as the desktop reaches it through `hand_over_step_handle`: its check is the
// human check of the page's presentation signal. Each check asks for a human check (at most one running, spaced as
// the signal spaces them) and answers its status at once: 0 still running (the desktop asks again), 1 clear, 2 the
// page still needs the person, 3 over or not asked. It never waits, as it is asked under the page task's lock.
std::shared_ptr<HandOverStep> presented_page_step(std::shared_ptr<agentic::policy::PresentationSignal> signal);

// Runs the hold exactly while a hand-over has a deadline and has not finished, with a keep-alive while it runs;
// pauses it, dropping the keep-alive, otherwise and always once the task is stopping or ending.
void govern_page_hold(PageHold& hold, std::shared_ptr<void>& keep_alive, bool stopping, const HandOverState& hand_over,
                      Instant now);

// A hand-over past its deadline in any stage but failed, or a failed one reporting a deadline, stops the task.
bool hand_over_stops_task(const HandOverState& hand_over, Instant now);

// Whether the pump accepts a continue claim for the resource: no value pending, the claim carries the hand-over's
// result, the hold outlives the claim and the claim is still in time.
bool continue_claim_accepted(bool value_pending, const ContinueClaim& claim,
                             const std::optional<HandOverOutcome>& result, Instant hold_deadline, Instant now);

// Whether the running first step is shown to the desktop: in stage 2 with a deadline ahead, a mode the person may
// check (0 or above 5) and a resource that is not stopping.
bool hand_over_step_published(const HandOverState& hand_over, bool stopping, Instant now);

}  // namespace nomvel::app::work_resources
