#include "nomvel/app/work_resources_application/page_task_record.hpp"

#include <algorithm>
#include <limits>

#include "nomvel/app/actor/handle.hpp"
#include "nomvel/app/actor/message.hpp"

namespace nomvel::app::work_resources {

std::string_view page_journal_error_text(PageJournalError error) {
  switch (error) {
    case PageJournalError::Unavailable:
      return "Unavailable";
    case PageJournalError::Fenced:
      return "Fenced";
    case PageJournalError::Conflict:
      return "Conflict";
    case PageJournalError::Transition:
      return "Transition";
    case PageJournalError::Capacity:
      return "Capacity";
    case PageJournalError::Uncertain:
      return "Uncertain";
    case PageJournalError::Shutdown:
      return "Shutdown";
  }
  return "Unavailable";
}

namespace {

constexpr std::uint8_t kPageTaskRecordWakeKind = 46;

bool page_task_record_holds_item(const PageTaskFields& fields, const PageJournalItem& item) {
  return std::ranges::find(fields.journal_items, item) != fields.journal_items.end();
}

template <class T>
std::optional<T> page_task_record_take(std::optional<T>& slot) {
  std::optional<T> taken = std::move(slot);
  slot.reset();
  return taken;
}

}  // namespace

PageTaskWake shell_page_task_wake(WeakShellActorHandle handle) {
  return [handle = std::move(handle)] {
    // A shell that is gone or refuses the wake has nothing left to pump.
    static_cast<void>(send_to_shell_actor_weak(handle, ShellMessage(kPageTaskRecordWakeKind)));
  };
}

template <class F>
void PageTaskRecord::request(F&& accept) {
  const auto accepted = fields_.with(std::forward<F>(accept));
  if (accepted && *accepted && wake_) wake_();
}

bool PageTaskRecord::step_reachable(const PageTaskFields& fields, std::uint32_t generation, Instant now) const {
  const HandOverState& hand_over = fields.hand_over;
  return hand_over.stage == HandOverStage::FirstDone && hand_over.generation == generation && hand_over.deadline &&
         now < *hand_over.deadline && !stop_requested() && !end_requested();
}

std::optional<PageTaskCommand> PageTaskRecord::pop_page_task_command() {
  auto popped = fields_.with([](PageTaskFields& fields) -> std::optional<PageTaskCommand> {
    if (fields.commands.empty()) return std::nullopt;
    PageTaskCommand command = fields.commands.front();
    fields.commands.pop_front();
    return command;
  });
  if (!popped || !*popped) return std::nullopt;
  // A freed seat in the queue lets the pump move more of the resource's ring.
  if (wake_) wake_();
  return **popped;
}

std::optional<HandOverOutcome> PageTaskRecord::read_hand_over_outcome() {
  return fields_.with([](PageTaskFields& fields) { return fields.hand_over_outcome; }).value_or(std::nullopt);
}

void PageTaskRecord::request_hand_over_step(std::uint32_t generation, HandOverStage stage, HandOverStepRequest step) {
  const Instant now = clock_.now();
  request([&](PageTaskFields& fields) {
    const HandOverState& hand_over = fields.hand_over;
    if (fields.step_request.kind != kHandOverStepNone || step.kind > kHandOverStepSecond) return false;
    if (!hand_over.deadline || now >= *hand_over.deadline) return false;
    if (hand_over.generation != generation || hand_over.stage != stage) return false;
    step.generation = generation;
    fields.step_request = std::move(step);
    return true;
  });
}

void PageTaskRecord::request_publication_of_item(const PageJournalItem& item) {
  request([&](PageTaskFields& fields) {
    if (fields.publication_requested || fields.publication_result || fields.publication_taken) return false;
    if (fields.phase != PageTaskPhase::Ready && fields.phase != PageTaskPhase::Terminal) return false;
    if (item.kind() != kItemKindPublishable || !page_task_record_holds_item(fields, item)) return false;
    fields.publication_requested = true;
    fields.publication_item = item;
    fields.publication_status = kStatusPending;
    return true;
  });
}

Instant PageTaskRecord::read_page_hold_deadline() {
  return fields_.with([](PageTaskFields& fields) { return fields.hold_deadline; }).value_or(Instant{});
}

std::optional<std::vector<std::uint8_t>> PageTaskRecord::take_final_value() {
  return fields_.with([](PageTaskFields& fields) { return page_task_record_take(fields.final_value); })
      .value_or(std::nullopt);
}

void PageTaskRecord::request_output(PageOutputRequest output, std::uint8_t mode) {
  const Instant now = clock_.now();
  request([&](PageTaskFields& fields) {
    if (output.kind < 1 || output.kind > 12 || fields.output_requested_once) return false;
    if (fields.phase != PageTaskPhase::Terminal) return false;
    if (!fields.scoped.present || fields.scoped.state != kScopedStateOutput) return false;
    if (now >= fields.hold_deadline) return false;
    output.mode = mode;
    fields.output_request = std::move(output);
    fields.output_requested_once = true;
    return true;
  });
}

std::optional<std::vector<std::uint8_t>> PageTaskRecord::take_terminal_record() {
  return fields_.with([](PageTaskFields& fields) { return page_task_record_take(fields.terminal_record); })
      .value_or(std::nullopt);
}

std::optional<std::vector<std::uint8_t>> PageTaskRecord::take_output_list() {
  return fields_.with([](PageTaskFields& fields) { return page_task_record_take(fields.output_list); })
      .value_or(std::nullopt);
}

void PageTaskRecord::request_continue_after_hand_over(ContinueClaim claim) {
  const Instant now = clock_.now();
  request([&](PageTaskFields& fields) {
    const HandOverState& hand_over = fields.hand_over;
    if (fields.continue_claim || !hand_over.deadline || now >= *hand_over.deadline) return false;
    if (hand_over.generation != claim.generation || hand_over.stage != HandOverStage::Done) return false;
    fields.continue_claim = std::move(claim);
    return true;
  });
}

std::optional<std::vector<std::uint8_t>> PageTaskRecord::take_publication_result() {
  return fields_.with([](PageTaskFields& fields) { return page_task_record_take(fields.publication_result); })
      .value_or(std::nullopt);
}

std::shared_ptr<void> PageTaskRecord::page_view_handle() {
  return fields_.with([](PageTaskFields& fields) { return fields.page_view; }).value_or(nullptr);
}

void PageTaskRecord::request_effect_decision(const PageJournalItem& item, std::uint8_t effect_class) {
  request([&](PageTaskFields& fields) {
    if (fields.phase != PageTaskPhase::NeedsReview || effect_class >= kEffectClassNone) return false;
    if (fields.effect_class != kEffectClassNone || fields.effect_taken) return false;
    if (item.kind() != kItemKindEffectLow && item.kind() != kItemKindEffectHigh) return false;
    if (!page_task_record_holds_item(fields, item)) return false;
    fields.effect_item = item;
    fields.effect_class = effect_class;
    fields.decision_status = kStatusPending;
    return true;
  });
}

std::vector<PageJournalItem> PageTaskRecord::read_journal_items() {
  return fields_.with([](PageTaskFields& fields) { return fields.journal_items; })
      .value_or(std::vector<PageJournalItem>{});
}

std::optional<HandOverState> PageTaskRecord::read_hand_over_state() {
  auto state = fields_.with([](PageTaskFields& fields) { return fields.hand_over; });
  if (!state) return std::nullopt;
  return *state;
}

std::shared_ptr<HandOverStep> PageTaskRecord::hand_over_step_handle(std::uint32_t generation) {
  const Instant now = clock_.now();
  return fields_
      .with([&](PageTaskFields& fields) -> std::shared_ptr<HandOverStep> {
        if (!step_reachable(fields, generation, now) || closed()) return nullptr;
        return fields.step_handle;
      })
      .value_or(nullptr);
}

std::uint8_t PageTaskRecord::check_hand_over_step(std::uint32_t generation, const std::vector<std::uint8_t>& request) {
  const Instant now = clock_.now();
  return fields_
      .with([&](PageTaskFields& fields) {
        if (!step_reachable(fields, generation, now) || !fields.step_handle) return kHandOverCheckRefused;
        return fields.step_handle->check(request);
      })
      .value_or(kHandOverCheckRefused);
}

std::uint64_t output_task_limit(std::uint64_t progress, Instant now, Instant hold_deadline) {
  using std::chrono::milliseconds;
  const auto left = hold_deadline > now ? std::chrono::duration_cast<milliseconds>(hold_deadline - now) : milliseconds{0};
  const auto allowed = static_cast<std::uint64_t>(std::min(left, kOutputLimitAtMost).count());
  // A progress value this close to its end stays at its end rather than wrapping to an early limit.
  return progress > std::numeric_limits<std::uint64_t>::max() - allowed ? std::numeric_limits<std::uint64_t>::max()
                                                                         : progress + allowed;
}

}  // namespace nomvel::app::work_resources
