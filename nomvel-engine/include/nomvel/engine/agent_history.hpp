#pragma once
// An agent view's own record of the history entries it visited, kept so that an agent can step back exactly one
// entry and be sure where it lands. The record learns an entry from the view's history after each navigation, and
// a back step is made only after a fresh history read proves the view is where the record expects. A read that
// does not prove it never moves the view: the record is marked failed and the agent's failure notifier runs.
// UI thread only.

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "nomvel/engine/agent_callbacks.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::platform::webview2 {
class WebView;
struct Hr;
}  // namespace nomvel::platform::webview2

namespace nomvel::engine {

using SharedAgentHistory = std::shared_ptr<BorrowCell<AgentHistoryState>>;

// The agent context's two shared callbacks: its failure notifier and its waker.
struct AgentHistoryCallbacks {
  std::shared_ptr<const std::function<void()>> failed;
  std::shared_ptr<const std::function<void()>> wake;
};

// Completion of the history read made after an agent navigation to `expected_url` at `generation`.
void record_history_answer(const SharedAgentHistory& history, std::string_view expected_url,
                           std::uint64_t generation, const AgentHistoryCallbacks& callbacks,
                           platform::webview2::Hr result, std::string_view answer);

// What a back step's history read was made for.
struct HistoryStepCheck {
  SharedAgentHistory history;
  std::weak_ptr<platform::webview2::WebView> web_view;
  std::int64_t current_id = 0;
  std::int64_t target_id = 0;
  std::uint64_t generation = 0;
  std::function<bool()> ready;
  AgentHistoryCallbacks callbacks;
};

// Completion of that read: the step is taken ("Page.navigateToHistoryEntry" to the target) only when the view is on
// the expected entry with the target right before it and the record still asks for this very step.
void verify_history_step_answer(const HistoryStepCheck& check, platform::webview2::Hr result,
                                std::string_view answer);

// After a back step has landed, reads the view's history once more ("Page.getNavigationHistory"), with no other
// history call pending: the landing is verified when the view stands on the step's target. A read that cannot be
// sent fails the record; false when nothing was sent.
bool request_history_landing_check(const HistoryStepCheck& check);

// Takes a back step into the record once its landing was verified: only for the step asked for (its generation and
// target), with no history call pending and nothing failed, and only when the target is the entry right before the
// current one. The record then stands on the target and the step's gate closes; false leaves the record unchanged.
bool commit_history_back_step(const SharedAgentHistory& history, std::uint64_t generation, std::int64_t target_id);

// ---- The history gate
// ------------------------------------------------------------------------------------------------

// A record that already lists this many entries reads no more: the agent's back-stack is short by design.
inline constexpr std::size_t kMaxAgentHistoryReadEntries = 31;
// Back steps one record admits in its life; a loop of steps back and forth ends here.
inline constexpr std::uint16_t kMaxAgentBackSteps = 128;
inline constexpr std::uint8_t kHistoryBackRefused = 1;
// The native events a Work resource's history read advances its operation with.
inline constexpr std::uint8_t kHistoryReadAnswered = 4;
inline constexpr std::uint8_t kHistoryReadRefused = 7;

// Told whether the read's answer was accepted into the record.
using AgentHistoryReadDone = std::move_only_function<void(bool accepted)>;

// Sends one "Page.getNavigationHistory" for the record, admitted only while it is not borrowed, no back step is in
// progress, it lists at most 31 entries, no read is in flight and it has not failed. The answer is accepted only
// for this read's serial and when the current entry is `expected_url`: a new entry id is then appended (the later
// entries cut first), a listed one leaves the list as it is. Any other answer fails the record. A read that cannot
// be sent is never left counted in flight: the record fails and `failed` runs once. False when nothing was sent
// (`done` is then dropped unrun).
bool request_agent_history(const SharedAgentHistory& history, platform::webview2::WebView& web_view,
                           std::string expected_url, AgentHistoryReadDone done,
                           const std::shared_ptr<const std::function<void()>>& failed);

// The completion of such a read (what `request_agent_history` attaches); true when the answer was accepted.
bool take_agent_history_answer(const SharedAgentHistory& history, std::uint64_t serial, std::string_view expected_url,
                               platform::webview2::Hr result, std::string_view answer);

// A Work resource's read: a free record with nothing in flight is emptied and read afresh; the step is advanced with
// native event 4 once the answer was taken into a clean record (not borrowed, not failed, nothing in flight) and
// with 7 otherwise, at once when the read cannot be sent or the record is busy.
void read_work_view_history(const SharedAgentHistory& history, platform::webview2::WebView& web_view,
                            std::string expected_url, std::unique_ptr<PendingStep> step);

// One admitted back step: the entry the view is on, the one right before it, and the admissions so far.
struct HistoryBackAdmission {
  std::int64_t source_id = 0;
  std::int64_t target_id = 0;
  std::uint16_t attempts = 0;
  friend bool operator==(const HistoryBackAdmission&, const HistoryBackAdmission&) = default;
};
// Admits one step back, recording it as the record's back step; refused (1) while the record is borrowed, a read is
// in flight, it failed, a step is already in progress, 128 steps were admitted, or no entry precedes the current.
std::expected<HistoryBackAdmission, std::uint8_t> admit_history_back(const SharedAgentHistory& history);

// The agent views' records as the history step task reaches them.
using AgentHistoryTable = ViewKeyMap<SharedAgentHistory>;
// The record's timer step (owned by the agent context).
using AgentHistoryTimerStep = std::function<void(AgentHistoryState&)>;
// Runs the timer step on the view's record while holding a borrow of it; nothing for a view without a record or a
// record already borrowed.
void agent_history_step_task(const AgentHistoryTable& table, ViewKey view, const AgentHistoryTimerStep& step);

}  // namespace nomvel::engine
