#pragma once
// The questions a connection asks the person on its own behalf. An answer holds for the whole Work: the same
// question, with the same choices, is put to the person once, however many runs and parts of the Work ask it.

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "nomvel/app/work_lead/run.hpp"
#include "nomvel/app/work_lead/run_status.hpp"
#include "nomvel/core/work/ids.hpp"

namespace nomvel::app::work_lead {

inline constexpr std::size_t kConnectionAnswersMax = 256;
inline constexpr std::size_t kConnectionCallUrlMaxBytes = 2'048;

// The call as its step records it: an address is kept only as an https address of at most 2,048 bytes.
core::work::runtime::WorkConnectionCallV1 connection_call_record(core::work::runtime::WorkConnectionCallV1 call);

// Records one connection call as a step of the run, settled as it ended: succeeded or failed. Its settle code: 9 when
// the store took the step, else the store's refusal, told first to the run's observer.
template <class Timer = asio::steady_timer>
asio::awaitable<std::uint8_t> record_connection_call(std::shared_ptr<WorkRunHandle> run,
                                                     core::work::runtime::WorkConnectionCallV1 call, bool succeeded) {
  auto begun = co_await begin_tool_step<Timer>(
      run, ToolStepCall{core::work::runtime::step_kind::Call{connection_call_record(std::move(call))},
                        succeeded ? core::work::runtime::WorkStepStatus::Succeeded
                                  : core::work::runtime::WorkStepStatus::Failed});
  co_return begun ? kStepSettled : begun.error();
}

// The person's answers to connection questions, by Work, whole question text and choices: two questions that open
// with the same line are different questions. A store that would take it past 256 entries is cleared first.
class ConnectionAnswerCache {
 public:
  // The answer given before (none when the question went unanswered), or none when it was never asked.
  std::optional<std::optional<std::string>> find(const core::work::ids::WorkId& work, std::string_view question,
                                                 std::span<const std::string> options) const;
  void store(const core::work::ids::WorkId& work, std::string_view question, std::span<const std::string> options,
             std::optional<std::string> answer);
  std::size_t size() const;

 private:
  static std::string key_of(const core::work::ids::WorkId& work, std::string_view question,
                            std::span<const std::string> options);
  mutable std::mutex mutex_;
  std::map<std::string, std::optional<std::string>, std::less<>> answers_;
};

// The process's one cache, shared by every run's connection tools.
ConnectionAnswerCache& connection_answer_cache();

// The answer the person gave to an earlier question of the run with this very text.
std::optional<std::string> earlier_connection_answer(const std::optional<seams::WorkSnapshot>& snapshot,
                                                     std::string_view question);

// Asks the person the connection's question once per Work: a cached answer comes back unasked, as does the first
// choice when it names a service the run already noted, or the answer to an earlier question of the run with the
// same text. An answer or an expired question is kept; a question the store refused or the run's stop ended is not,
// so it is asked again later.
template <class Timer = asio::steady_timer>
asio::awaitable<PersonAnswer> ask_for_connection(std::shared_ptr<WorkRunHandle> run, seams::LeadStoreCalls& store,
                                                 ConnectionAnswerCache& cache, core::work::ids::WorkId work,
                                                 std::string question, std::vector<std::string> options) {
  if (auto cached = cache.find(work, question, options)) {
    co_return *cached ? PersonAnswer{PersonAnswerKind::Answered, std::move(**cached)}
                      : PersonAnswer{PersonAnswerKind::Unanswered, {}};
  }
  if (!options.empty() && is_noted_service(*run, options.front())) {
    co_return PersonAnswer{PersonAnswerKind::Answered, options.front()};
  }
  if (auto earlier = earlier_connection_answer(co_await store.read_work_snapshot(), question)) {
    co_return PersonAnswer{PersonAnswerKind::Answered, std::move(*earlier)};
  }
  PersonAnswer answer = co_await ask_person_and_wait<Timer>(
      run, store, RunQuestion{question, options, core::work::runtime::WorkAskPurposeV1::Connection});
  if (answer.kind != PersonAnswerKind::NotAsked && run_stop_cause(*run) == kRunGoesOn) {
    cache.store(work, question, options,
                answer.kind == PersonAnswerKind::Answered ? std::optional<std::string>(answer.text) : std::nullopt);
  }
  co_return answer;
}

}  // namespace nomvel::app::work_lead
