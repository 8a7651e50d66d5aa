/*
 * Gives a run its time, stores its inputs, reads back what a person answered and decides when
 * opening a page needs a question. Once the run holds private reads, open_page_without_question
 * lets a page through, refuses it or names the site to ask about. The choices for that question
 * come from open_page_choices, and take_open_page_answer matches the reply against the same texts.
 * What it records in the run, an address or a site, is what lets the next check pass without
 * asking.
 */
#include "nomvel/app/work_lead/run_status.hpp"

#include <algorithm>

#include "nomvel/app/work/canvas_placement.hpp"

namespace nomvel::app::work_lead {

namespace {

// A clock set on the run wins over the real one, so both time functions below follow the same
// source.
platform::Clock& run_status_clock(WorkRunHandle& run) { return run.clock ? *run.clock : platform::real_clock(); }

// Private context: notes, tabs, folders and the other kinds from 2 to 6.
bool run_status_input_is_private(std::uint8_t kind) { return kind >= 2 && kind <= 6; }

}  // namespace

platform::Clock::time_point run_now(WorkRunHandle& run) { return run_status_clock(run).now(); }

std::int64_t work_file_time_now(WorkRunHandle& run) { return work::wall_file_time(run_status_clock(run)); }

asio::awaitable<void> store_step_input(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                       seams::RunInputItem input) {
  // Marked before the send, which moves input away and may suspend; a page check made meanwhile
  // already sees the private read. A refusal does not take the mark back.
  if (run_status_input_is_private(input.kind)) mark_private_read(*run);
  if (const auto refused = co_await store.send_input(std::move(input))) {
    emit_run_event(*run, run_event::CommitRefused{"input", *refused});
  }
}

// Writes answer when the result is Answered or Gone and leaves it untouched when Open.
QuestionLook look_at_question(const std::optional<seams::WorkSnapshot>& snapshot, const cw::ids::WorkStepId& step,
                              PersonAnswer& answer) {
  if (snapshot) {
    const auto found = std::ranges::find(snapshot->questions, step, &seams::RunQuestionView::step);
    if (found != snapshot->questions.end()) {
      if (!found->answered) return QuestionLook::Open;
      // A question closed without a stored answer still ends the wait, as Unanswered.
      answer = found->answer ? PersonAnswer{PersonAnswerKind::Answered, *found->answer, found->choice}
                             : PersonAnswer{PersonAnswerKind::Unanswered, {}};
      return QuestionLook::Answered;
    }
  }
  // The store answered with no Work, or one without the step: the wait has nothing left to look at.
  constexpr std::uint8_t kQuestionStepMissing = 3;
  answer = PersonAnswer{PersonAnswerKind::NotAsked, {}, std::nullopt, kQuestionStepMissing};
  return QuestionLook::Gone;
}

// An error means the step is gone; an empty optional means the step is there without a decision.
std::expected<std::optional<cw::runtime::WorkConfirmDecisionV1>, std::uint8_t> look_at_decision(
    const std::optional<seams::WorkSnapshot>& snapshot, const cw::ids::WorkStepId& step) {
  // The store answered with no Work, or one without the step: the wait has nothing left to look at.
  constexpr std::uint8_t kDecisionStepMissing = 3;
  if (!snapshot) return std::unexpected(kDecisionStepMissing);
  const auto found = std::ranges::find(snapshot->decisions, step, &seams::RunDecisionView::step);
  if (found == snapshot->decisions.end()) return std::unexpected(kDecisionStepMissing);
  return found->decision;
}

void end_open_question(RunWaitGuard waiting, seams::LeadStoreCalls& store) {
  if (const auto waited = end_run_wait_span(std::move(waiting))) store.move_run_deadline(*waited);
}

// The order matters: take_open_page_answer reads the first as this page and the second as the
// whole site.
std::vector<std::string> open_page_choices(std::string_view site) {
  return {"Open", "Allow " + std::string(site) + " for this request", "Don\u2019t open"};
}

// Nothing returned means open without asking, a site means ask about it, and an error is the
// refusal text.
std::expected<std::optional<std::string>, std::string> open_page_without_question(WorkRunHandle& run,
                                                                                  std::string_view address) {
  if (!run_holds_private_reads(run) || is_known_page(run, address)) return std::nullopt;
  std::optional<std::string> site;
  if (run.site_names) site = run.site_names->registrable_site_of_url(address);
  // A run without site_names ends here too, so a missing lookup refuses rather than lets through.
  if (!site) return std::unexpected(std::string(kNotPublicPageText));
  const bool allowed = run.with_core([&](WorkRunCore& core) {
    return std::find(core.allowed_sites.begin(), core.allowed_sites.end(), *site) != core.allowed_sites.end();
  });
  if (allowed || is_bare_site_home(address, *site)) return std::nullopt;
  return site;
}

std::expected<void, std::string> take_open_page_answer(WorkRunHandle& run, std::string_view address,
                                                       std::string_view site, const PersonAnswer& answer) {
  // Rebuilt from site, so site must be the one the question was put with or no text matches.
  const std::vector<std::string> choices = open_page_choices(site);
  if (answer.kind == PersonAnswerKind::Answered && answer.text == choices[0]) {
    remember_page_url(run, address);
    return {};
  }
  if (answer.kind == PersonAnswerKind::Answered && answer.text == choices[1]) {
    run.with_core([&](WorkRunCore& core) {
      if (std::find(core.allowed_sites.begin(), core.allowed_sites.end(), site) == core.allowed_sites.end()) {
        core.allowed_sites.emplace_back(site);
      }
    });
    return {};
  }
  // Reached by every other outcome, including free text and no answer at all.
  return std::unexpected("The person chose not to open " + std::string(address) +
                         ". Continue with what you have, or use a link a page showed.");
}

}  // namespace nomvel::app::work_lead
