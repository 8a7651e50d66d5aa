#pragma once
// How a Work lead run keeps honest about its state while it works: its inputs registered as steps, its questions to
// the person with their waits, and whether a page may be opened for it. A question counts as a wait for the person
// for as long as it is open, so the run's deadline does not run while the person thinks; it ends answered, expired
// after 30 minutes, or with the run's stop, and every end but an answer settles its step.
//
// The timer type is a parameter so that tests can run the store's conflict waits on the manual clock.

#include <asio/awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/seams/step_execution.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::uint8_t kRunStatusAsking = 11;
inline constexpr std::chrono::seconds kQuestionLimit{1'800};
inline constexpr std::chrono::seconds kPersonLookInterval{5};
inline constexpr std::string_view kQuestionExpiredText = "Waiting for your answer";
inline constexpr std::string_view kNotPublicPageText = "that address is not a public web page";
inline constexpr std::string_view kPersonNotAskedText = "the person could not be asked";

// A question for the person: its text, its choices in order, and what it is about.
struct RunQuestion {
  std::string text;
  std::vector<std::string> choices;
  cw::runtime::WorkAskPurposeV1 purpose = cw::runtime::WorkAskPurposeV1::Question;
  // The folder a folder question asks about: the store takes such a question only with its folder.
  std::optional<std::string> folder = std::nullopt;
  // The source a context question asks about: the person's answer records their decision for the Work.
  std::optional<cw::personal::WorkContextConsentSource> consent = std::nullopt;
  // Ends the question before the person answers it once this answers true (looked at with each look at the Work):
  // its asker learned another way that it is done. It is then settled with `ended_text`, as an expired one is.
  std::function<bool()> ended_elsewhere = nullptr;
  std::string ended_text = {};
};

enum class PersonAnswerKind : std::uint8_t { Answered, Unanswered, NotAsked };
struct PersonAnswer {
  PersonAnswerKind kind = PersonAnswerKind::NotAsked;
  // The chosen text, for an answer.
  std::string text;
  // The option the person picked, by its place among the question's choices; none when they typed the answer.
  std::optional<std::uint8_t> choice = std::nullopt;
  // Why the person was not asked: the store's refusal of the question's begin or settle, or 3 when the Work no
  // longer holds the question's step.
  std::uint8_t code = 0;
  friend bool operator==(const PersonAnswer&, const PersonAnswer&) = default;
};

// One wait of the run for the store: keep going (true) or stopped; the first stop cause is kept.
inline asio::awaitable<bool> watch_run_liveness(std::shared_ptr<WorkRunHandle> run) {
  return check_run_may_continue(std::move(run));
}

// The run's clocks: the monotonic instant its waits are measured on, and the wall time a new step's identifier
// is made from. A run without a clock reads the program's.
platform::Clock::time_point run_now(WorkRunHandle& run);
std::int64_t work_file_time_now(WorkRunHandle& run);

// The input step of the run; inputs of the person's private context mark the run first. A refusal is told to the
// observer as `CommitRefused` "input" and the run goes on.
asio::awaitable<void> store_step_input(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                       seams::RunInputItem input);

// One tool call's step as the tool begins it: its kind and status, the part it is for, the text it settles with
// and the detail record the step carries (a change's preview, a question's folder).
struct ToolStepCall {
  cw::runtime::WorkStepKindV1 kind;
  cw::runtime::WorkStepStatus status = cw::runtime::WorkStepStatus::Running;
  std::optional<cw::ids::WorkPartId> part = std::nullopt;
  std::optional<std::string> settle_text = std::nullopt;
  std::optional<cw::WorkLocalStepV1> detail = std::nullopt;
};

// Begins the call's step: the step as begun, its settle text and detail attached (a step begun already settled shows
// its text at once), or the store's refusal code, told first to the observer as `CommitRefused` "begin".
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<WorkRunStep, std::uint8_t>> begin_tool_step(std::shared_ptr<WorkRunHandle> run,
                                                                          ToolStepCall call) {
  WorkRunStep step = begin_run_step(*run, std::move(call.kind), call.status, call.part, work_file_time_now(*run));
  step.settle_text = std::move(call.settle_text);
  step.note = step.settle_text;
  step.local = std::move(call.detail);
  auto begun = co_await store_step_begin<Timer>(step, {}, run);
  if (!begun) co_return std::unexpected(refusal_code(begun.error()));
  co_return step;
}

// What one look at the Work found of an open question.
enum class QuestionLook : std::uint8_t { Gone, Answered, Open };
QuestionLook look_at_question(const std::optional<seams::WorkSnapshot>& snapshot, const cw::ids::WorkStepId& step,
                              PersonAnswer& answer);

// Closes the question's wait, moving the run's deadline by the time the last open wait lasted. The wait's guard holds
// only the run: the store is reached here, while the waiting task still runs, never from a guard dropped with it.
void end_open_question(RunWaitGuard waiting, seams::LeadStoreCalls& store);

// The wait every question and decision of the run shares, from its step's begin, inside the caller's wait for the
// person (`begin_run_wait`, so that a task destroyed mid-wait still ends it); `look` reads each new state of the Work
// and says when the wait is over. None when it said so; else the words the step settles with: 30 minutes without an end
// suspend the run once and give `expired`, the run's stop gives its stop words. Where the store sends no change notices
// the Work is looked at every 5 s, so that the wait neither reads the store without pause nor misses its end.
template <class Timer, class Look>
asio::awaitable<std::optional<std::string_view>> wait_for_person(std::shared_ptr<WorkRunHandle> run,
                                                                 seams::LeadStoreCalls& store,
                                                                 const cw::ids::WorkStepId& id,
                                                                 std::string_view expired, Look look) {
  const platform::Clock::time_point started = run_now(*run);
  auto changes = store.subscribe_work_changes();
  for (;;) {
    if (changes) {
      co_await changes->next_change();
    } else {
      Timer pause(co_await asio::this_coro::executor);
      pause.expires_after(kPersonLookInterval);
      co_await pause.async_wait(asio::experimental::as_tuple(asio::use_awaitable));
    }
    if (look(co_await store.read_work_snapshot())) co_return std::nullopt;
    if (run_now(*run) - started >= kQuestionLimit) {
      emit_run_event(*run, run_event::Suspended{});
      co_await store.record_question_expiry(id);
      co_return expired;
    }
    if (!(co_await watch_run_liveness(run))) co_return stop_cause_text(run_stop_cause(*run));
  }
}

template <class Timer = asio::steady_timer>
asio::awaitable<PersonAnswer> ask_person_and_wait(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                                  RunQuestion question) {
  store.set_run_status(kRunStatusAsking);
  std::string asked = question.text;
  WorkRunStep step = begin_run_step(*run,
                                    cw::runtime::step_kind::Ask{std::move(question.text), std::move(question.choices),
                                                                std::nullopt, question.purpose, question.consent},
                                    cw::runtime::WorkStepStatus::Running, std::nullopt, work_file_time_now(*run));
  if (question.folder) {
    step.local.emplace();
    step.local->folder = std::move(question.folder);
  }
  const cw::ids::WorkStepId id = step.id;
  if (auto begun = co_await store_step_begin<Timer>(step, {}, run); !begun) {
    co_return PersonAnswer{PersonAnswerKind::NotAsked, {}, std::nullopt, refusal_code(begun.error())};
  }
  PersonAnswer answer;
  bool ended_elsewhere = false;
  RunWaitGuard waiting = begin_run_wait(run, {});
  std::optional<std::string_view> settle_text = co_await wait_for_person<Timer>(
      run, store, id, kQuestionExpiredText, [&](const std::optional<seams::WorkSnapshot>& snapshot) {
        if (look_at_question(snapshot, id, answer) != QuestionLook::Open) return true;
        ended_elsewhere = question.ended_elsewhere && question.ended_elsewhere();
        return ended_elsewhere;
      });
  if (ended_elsewhere) settle_text = question.ended_text;
  if (settle_text) {
    step.status = cw::runtime::WorkStepStatus::Cancelled;
    step.settle_text = std::string(*settle_text);
    const std::uint8_t settled = co_await store_step_settle<Timer>(std::move(step), run);
    answer = settled == kStepSettled ? PersonAnswer{PersonAnswerKind::Unanswered, {}}
                                     : PersonAnswer{PersonAnswerKind::NotAsked, {}, std::nullopt, settled};
  }
  if (answer.kind == PersonAnswerKind::Answered) record_user_decision(*run, std::move(asked), answer.text);
  end_open_question(std::move(waiting), store);
  co_return answer;
}

inline constexpr std::string_view kDecisionExpiredText = "Waiting for your decision";
inline constexpr std::string_view kDecisionDeclinedText = "Declined";

// How a decision the run asked for ended: decided, its step settled without a decision (`code` the settle
// answer), or refused by the store when it began (`code` the refusal).
enum class PersonDecisionKind : std::uint8_t { Approved, Declined, Settled, Refused };
struct PersonDecision {
  PersonDecisionKind kind = PersonDecisionKind::Refused;
  std::uint8_t code = 0;
  friend bool operator==(const PersonDecision&, const PersonDecision&) = default;
};

// The decision of the step, once the person took one; none while it is open, and a refusal's code (3 for a step
// the Work no longer holds) when it cannot be looked at.
std::expected<std::optional<cw::runtime::WorkConfirmDecisionV1>, std::uint8_t> look_at_decision(
    const std::optional<seams::WorkSnapshot>& snapshot, const cw::ids::WorkStepId& step);

// Asks the person to decide on an action the run would take for them, as a confirm step, and waits as a question
// waits: answered, expired after 30 minutes (the run suspended once) or ended by the run's stop, its wait closed on
// every way out. A decided step is settled as the decision: declined with "Declined", otherwise approved.
template <class Timer = asio::steady_timer>
asio::awaitable<PersonDecision> run_confirm_decision(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                                     cw::runtime::WorkConfirmV1 request,
                                                     std::optional<cw::ids::WorkPartId> part = std::nullopt) {
  store.set_run_status(kRunStatusAsking);
  request.decision.reset();
  WorkRunStep step = begin_run_step(*run, cw::runtime::step_kind::Confirm{std::move(request)},
                                    cw::runtime::WorkStepStatus::Running, part, work_file_time_now(*run));
  const cw::ids::WorkStepId id = step.id;
  if (auto begun = co_await store_step_begin<Timer>(step, {}, run); !begun) {
    co_return PersonDecision{PersonDecisionKind::Refused, refusal_code(begun.error())};
  }
  std::optional<cw::runtime::WorkConfirmDecisionV1> decided;
  std::optional<std::uint8_t> gone;
  RunWaitGuard waiting = begin_run_wait(run, {});
  const std::optional<std::string_view> settle_text = co_await wait_for_person<Timer>(
      run, store, id, kDecisionExpiredText, [&](const std::optional<seams::WorkSnapshot>& snapshot) {
        auto look = look_at_decision(snapshot, id);
        if (!look) gone = look.error();
        if (look && *look) decided = **look;
        return gone || decided;
      });
  end_open_question(std::move(waiting), store);
  if (gone) co_return PersonDecision{PersonDecisionKind::Refused, *gone};
  if (settle_text) {
    step.status = cw::runtime::WorkStepStatus::Cancelled;
    step.settle_text = std::string(*settle_text);
    co_return PersonDecision{PersonDecisionKind::Settled, co_await store_step_settle<Timer>(std::move(step), run)};
  }
  const bool declined = *decided == cw::runtime::WorkConfirmDecisionV1::Declined;
  std::get<cw::runtime::step_kind::Confirm>(step.kind).confirm.decision = *decided;
  step.status = declined ? cw::runtime::WorkStepStatus::Cancelled : cw::runtime::WorkStepStatus::Succeeded;
  if (declined) step.settle_text = std::string(kDecisionDeclinedText);
  const std::uint8_t settled = co_await store_step_settle<Timer>(std::move(step), run);
  if (settled != kStepSettled) co_return PersonDecision{PersonDecisionKind::Settled, settled};
  co_return PersonDecision{declined ? PersonDecisionKind::Declined : PersonDecisionKind::Approved, settled};
}

// The three choices of a page question for `site`.
std::vector<std::string> open_page_choices(std::string_view site);
// "Open" and "Allow <site> for this request" let the page open (the first keeps only the address, the second the
// whole site for the request); any other answer refuses with its sentence.
std::expected<void, std::string> take_open_page_answer(WorkRunHandle& run, std::string_view address,
                                                       std::string_view site, const PersonAnswer& answer);
// Without a question: the page may open (true), may not (its refusal), or the person must be asked (the site).
std::expected<std::optional<std::string>, std::string> open_page_without_question(WorkRunHandle& run,
                                                                                  std::string_view address);

// Whether the run may open `address`: at once while the run holds none of the person's private context, for an
// address it already has, a site allowed for the request or a site's bare home address; otherwise the person says.
template <class Timer = asio::steady_timer>
asio::awaitable<std::expected<void, std::string>> ask_to_open_page(std::shared_ptr<WorkRunHandle> run,
                                                                   seams::LeadStoreCalls& store,
                                                                   std::string address) {
  auto first = open_page_without_question(*run, address);
  if (!first) co_return std::unexpected(std::move(first).error());
  if (!*first) co_return std::expected<void, std::string>{};
  const std::string site = std::move(**first);
  const PersonAnswer answer = co_await ask_person_and_wait<Timer>(
      run, store, RunQuestion{address, open_page_choices(site), cw::runtime::WorkAskPurposeV1::Address});
  if (const std::uint8_t cause = run_stop_cause(*run); cause != kRunGoesOn) {
    co_return std::unexpected(std::string(stop_cause_text(cause)));
  }
  if (answer.kind == PersonAnswerKind::NotAsked) co_return std::unexpected(std::string(kPersonNotAskedText));
  co_return take_open_page_answer(*run, address, site, answer);
}

}  // namespace nomvel::app::work_lead
