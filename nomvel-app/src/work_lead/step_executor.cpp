#include "nomvel/app/work_lead/step_executor.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "nomvel/base/log_line.hpp"
#include "nomvel/core/work/step_facts.hpp"
#include "saturating.hpp"

namespace nomvel::app::work_lead {

std::string_view step_event_name(const cw::runtime::WorkStepKindV1& kind) {
  const std::string_view stored = cw::runtime::step_kind_name(kind);
  return stored == "steer" ? std::string_view("person") : stored;
}

std::string_view step_stop_text(std::uint8_t cause) {
  return cause == kRunGoesOn ? kAnswerLostText : stop_cause_text(cause);
}

std::string_view empty_page_text(std::uint8_t cause, std::uint8_t outcome_kind) {
  if (cause != kRunGoesOn) return stop_cause_text(cause);
  if (outcome_kind == 4) return kAnswerLostText;
  if (outcome_kind == 3) return stop_cause_text(cause);
  return "The page gave nothing";
}

std::string search_failed_note(std::string_view detail) {
  return fmt::format("A search failed: {}. Try one differently worded search or read a listed page.", detail);
}

std::string_view page_refusal_text(std::uint8_t reason) {
  switch (reason) {
    case 0:
      return "Work could not validate the page request";
    case 1:
      return "The page task exceeded an input or resource limit";
    case 4:
      return "The browsing profile was not available";
    case 5:
    case 6:
      return "The browser was not available";
    default:
      return "The page could not be opened";
  }
}

std::string search_not_run_line(cw::WorkRefusal cause) {
  return fmt::format("work: phase=search refused=not_run cause={}", cw::to_string(cause));
}

void log_secret_step_admission(std::string_view kind) {
  base::write_work_diagnostic(
      fmt::format("work: phase=step stage=admission kind={} reason=recognized_secret; content=redacted", kind));
}

void log_refused_step_begin(std::string_view kind, cw::WorkRefusal refusal) {
  base::write_work_diagnostic(
      fmt::format("work: phase=step stage=begin kind={} error={} content=redacted", kind, cw::to_string(refusal)));
}

void add_step_usage(HandUsage& hands, const HandUsage& step) {
  hands.tokens = add_saturating(hands.tokens, step.tokens);
  hands.cost_micro_usd = add_saturating(hands.cost_micro_usd, step.cost_micro_usd);
  hands.operations = add_saturating(hands.operations, std::max<std::uint32_t>(step.operations, 1));
  hands.may_have_been_charged = hands.may_have_been_charged || step.may_have_been_charged;
}

HandUsage with_page_task_usage(HandUsage search, const HandUsage& page) {
  search.tokens = add_saturating(search.tokens, page.tokens);
  search.cost_micro_usd = add_saturating(search.cost_micro_usd, page.cost_micro_usd);
  search.may_have_been_charged = search.may_have_been_charged || page.may_have_been_charged;
  return search;
}

seams::HandStepAnswer settled_step_answer(std::uint8_t settle, std::uint8_t going_on) {
  if (settle == kStepSettled) return {false, going_on};
  return {true, settle};
}

std::string page_step_text(const PageStepEnd& page) {
  std::string text;
  if (page.records > 0) text = page_read_summary(page.items, page.only_item);
  if (page.message) {
    if (!text.empty()) text += " \u00b7 ";
    text += *page.message;
  }
  if (!page.collected.empty()) text += "\n" + fmt::format("{}", fmt::join(page.collected, "\n"));
  return text;
}

HandUsage search_hand_usage(const StepUsage& usage, bool interrupted) {
  const bool spent = usage.tokens > 0 || usage.cost_micro_usd > 0 || usage.steps > 0;
  return HandUsage{usage.tokens, usage.cost_micro_usd, usage.steps, spent || interrupted};
}

std::size_t open_worker_steps(const std::vector<seams::RunStepView>& steps) {
  return static_cast<std::size_t>(std::ranges::count_if(steps, [](const seams::RunStepView& step) {
    const std::string_view kind = cw::runtime::step_kind_name(step.kind);
    return step.state == 0 && kind != "ask" && kind != "confirm";
  }));
}

asio::awaitable<seams::OpenStepsWait> wait_open_steps(std::shared_ptr<WorkRunHandle> run, std::uint8_t& retries,
                                                      WorkChangeWait wait) {
  using Wait = seams::OpenStepsWait;
  for (;;) {
    if (!(co_await check_run_may_continue(run))) co_return Wait{Wait::Kind::DoNotRetry, 0};
    if (!run->store_road) co_return Wait{Wait::Kind::Failed, refusal_code(cw::WorkRefusal::NotFound)};
    auto steps = co_await run->store_road->read_run_state();
    if (!steps) co_return Wait{Wait::Kind::Failed, refusal_code(cw::WorkRefusal::Unavailable)};
    const std::size_t workers = run->with_core([](WorkRunCore& core) { return core.limits.max_workers; });
    if (open_worker_steps(*steps) < workers) {
      if (retries < std::numeric_limits<std::uint8_t>::max()) ++retries;
      if (retries > 1) co_return Wait{Wait::Kind::Failed, refusal_code(cw::WorkRefusal::Capacity)};
      co_await wait(kOpenStepsShortWait);
      co_return Wait{Wait::Kind::Retry, 0};
    }
    retries = 0;
    co_await wait(kOpenStepsFullWait);
  }
}

}  // namespace nomvel::app::work_lead
