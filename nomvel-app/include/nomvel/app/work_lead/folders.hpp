#pragma once
// The folder a computer part works in. Computer parts of one run run side by side, but the person is asked at most
// once per run: the question waits on the run's one-permit fair gate, so no thread lock is held while the person
// decides, and its answer is kept for every later part of the run.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "nomvel/app/work_lead/parts.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/app/work_lead/seams/part_folders.hpp"
#include "nomvel/app/work_lead/step_gate.hpp"
#include "nomvel/core/utf8.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::string_view kComputerFolderContext = "Choose the folder this computer work should use";
inline constexpr std::string_view kFolderQuestionHead = "Choose a folder?";
inline constexpr std::size_t kFolderQuestionContextBytes = 160;
inline constexpr std::string_view kChooseFolderChoice = "Choose folder\u2026";
inline constexpr std::string_view kNoFolderChoice = "Not now";
inline constexpr std::string_view kPartNoFolderChosenText = "No folder was chosen; no computer work was performed.";

// One per run.
struct PartFolderQuestion {
  enum class Answer : std::uint8_t { No, Yes, NotAsked };
  std::shared_ptr<StepGate> lock = StepGate::make(1);
  // Read and written only while the lock's permit is held.
  Answer cached = Answer::NotAsked;
};

std::string folder_question_text(std::string_view context);

// True when the run has a chosen folder afterwards.
template <class Timer = asio::steady_timer>
asio::awaitable<bool> ask_folder_for_computer_work(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                                   PartFolderQuestion& question, seams::PartFolderAnswers& answers,
                                                   std::string_view context) {
  const std::string text = folder_question_text(context);
  const StepGatePermit held = co_await question.lock->acquire(1);
  if (!snapshot_folder_state(*run).chosen.empty()) co_return true;
  if (question.cached != PartFolderQuestion::Answer::NotAsked) {
    co_return question.cached == PartFolderQuestion::Answer::Yes;
  }
  if (!(co_await watch_run_liveness(run))) co_return false;
  const PersonAnswer answer = co_await ask_person_and_wait<Timer>(
      run, store,
      RunQuestion{text, {std::string(kChooseFolderChoice), std::string(kNoFolderChoice)},
                  cw::runtime::WorkAskPurposeV1::Folder});
  bool granted = false;
  if (answer.kind == PersonAnswerKind::Answered) {
    if (const std::optional<std::string> folder = answers.read_folder_answer(answer.text)) {
      choose_run_folder(*run, *folder);
      granted = true;
    }
  }
  question.cached = granted ? PartFolderQuestion::Answer::Yes : PartFolderQuestion::Answer::No;
  co_return granted;
}

// A computer part's first step: nothing when it has a folder to work in, else its outcome. The row shows the part
// waiting on the person while the question is open.
template <class Timer = asio::steady_timer>
asio::awaitable<std::optional<PartOutcome>> settle_computer_part_folder(std::shared_ptr<WorkRunHandle> run,
                                                                        seams::LeadStoreCalls& store,
                                                                        PartFolderQuestion& question,
                                                                        seams::PartFolderAnswers& answers,
                                                                        seams::PartRowStates& rows,
                                                                        cw::ids::WorkPartId part) {
  if (!snapshot_folder_state(*run).chosen.empty()) co_return std::nullopt;
  co_await store.read_work_snapshot();
  co_await rows.set_part_row_state(part, cwp::WorkPartStateV1::Waiting);
  if (co_await ask_folder_for_computer_work<Timer>(run, store, question, answers, kComputerFolderContext)) {
    co_await rows.set_part_row_state(part, cwp::WorkPartStateV1::Running);
    co_return std::nullopt;
  }
  const bool live = co_await watch_run_liveness(run);
  co_return part_outcome_ended(live ? cwp::WorkPartStateV1::Failed : cwp::WorkPartStateV1::Stopped,
                               kPartNoFolderChosenText, cwp::need::ChooseFolder{});
}

}  // namespace nomvel::app::work_lead
