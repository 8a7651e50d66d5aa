#include "nomvel/app/work_resources_human/hand_over.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/agent_controller/fault_site.hpp"
#include "nomvel/agentic/observation/hand_over_holds.hpp"
#include "nomvel/agentic/policy/work_browser_human.hpp"

namespace nomvel::app::work_resources {

std::expected<HandOverSubState, std::uint8_t> start_page_hand_over(std::uint32_t generation, std::uint64_t progress,
                                                                   Instant now, Instant hold_deadline,
                                                                   std::uint8_t scoped_status) {
  if (generation == std::numeric_limits<std::uint32_t>::max()) {
    agent_controller::record_fault_site(agent_controller::FaultSite("work_resources_human", kHandOverContractLine));
    return std::unexpected(kFaultContract);
  }
  const Instant deadline = std::min(now + kHandOverSpan, hold_deadline);
  const auto span = deadline > now ? std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() : 0;
  const auto span_ms = static_cast<std::uint64_t>(span);
  if (progress > std::numeric_limits<std::uint64_t>::max() - span_ms) return std::unexpected(kFaultDeadline);
  return HandOverSubState{
      .deadline = deadline,
      .step_limit = progress + span_ms,
      .step_count = 0,
      .step_running = false,
      .generation = generation + 1,
      .stage = HandOverStage::None,
      .mode = scoped_status,
  };
}

std::shared_ptr<HoldKeepAlive> HoldKeepAlive::make(const std::weak_ptr<agentic::observation::HandOverHold>& source) {
  auto hold = source.lock();
  if (!hold || !agentic::observation::page_hold_active(*hold)) return nullptr;
  return std::make_shared<HoldKeepAlive>(std::move(hold));
}

namespace {

class PresentedPageStep final : public HandOverStep {
 public:
  explicit PresentedPageStep(std::shared_ptr<agentic::policy::PresentationSignal> signal)
      : signal_(std::move(signal)) {}

  std::uint8_t check(const std::vector<std::uint8_t>&) override {
    using namespace agentic::policy;
    if (!signal_) return kHandOverCheckRefused;
    // Within the spacing no new check starts: the last one's answer still stands.
    std::shared_ptr<HumanCheck> check = request_human_check(*signal_);
    const auto slot = signal_->check_slot.with([](const HumanCheckSlot& held) {
      return std::pair{held.check, held.key};
    });
    if (!slot) return kHandOverCheckRefused;
    if (!check) check = slot->first;
    return check ? human_check_status(*check, slot->second) : kHandOverCheckRefused;
  }

 private:
  std::shared_ptr<agentic::policy::PresentationSignal> signal_;
};

}  // namespace

std::shared_ptr<HandOverStep> presented_page_step(std::shared_ptr<agentic::policy::PresentationSignal> signal) {
  return std::make_shared<PresentedPageStep>(std::move(signal));
}

void govern_page_hold(PageHold& hold, std::shared_ptr<void>& keep_alive, bool stopping, const HandOverState& hand_over,
                      Instant now) {
  const bool runs = !stopping && hand_over.deadline && hand_over.stage < HandOverStage::Done;
  if (!runs) {
    hold.pause(now);
    keep_alive.reset();
    return;
  }
  hold.resume(now);
  if (!keep_alive) keep_alive = hold.keep_alive();
}

bool hand_over_stops_task(const HandOverState& hand_over, Instant now) {
  if (!hand_over.deadline) return false;
  if (hand_over.stage == HandOverStage::Failed) return true;
  return now >= *hand_over.deadline;
}

bool continue_claim_accepted(bool value_pending, const ContinueClaim& claim,
                             const std::optional<HandOverOutcome>& result, Instant hold_deadline, Instant now) {
  return !value_pending && result && claim.outcome == *result && hold_deadline >= claim.deadline &&
         now < claim.deadline;
}

bool hand_over_step_published(const HandOverState& hand_over, bool stopping, Instant now) {
  return hand_over.deadline && hand_over.stage == HandOverStage::FirstDone &&
         (hand_over.mode == 0 || hand_over.mode > 5) && !stopping && now < *hand_over.deadline;
}

}  // namespace nomvel::app::work_resources
