#include "nomvel/engine/agent_history.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>

#include "nomvel/engine/navigation_history.hpp"
#include "nomvel/engine/page_polls.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace {

namespace wv = platform::webview2;

void call_back(const std::shared_ptr<const std::function<void()>>& callback) {
  if (callback && *callback) (*callback)();
}

// The record gives up on its history: no call counts as pending any more.
void mark_history_failed(const SharedAgentHistory& history) {
  if (!history) return;
  if (auto record = history->try_borrow_mut()) {
    record->calls_pending = 0;
    record->failed = true;
  }
}

void fail_history(const SharedAgentHistory& history, const AgentHistoryCallbacks& callbacks) {
  mark_history_failed(history);
  call_back(callbacks.failed);
}

// Completion of the step itself: the call is no longer pending; a failed call fails the history.
void finish_history_step(const SharedAgentHistory& history, const AgentHistoryCallbacks& callbacks, wv::Hr result) {
  if (auto record = history->try_borrow_mut()) {
    if (record->calls_pending > 0) --record->calls_pending;
  }
  if (result.failed()) fail_history(history, callbacks);
  call_back(callbacks.wake);
}

bool step_is_proven(const std::optional<NavigationHistoryReply>& read, std::int64_t current_id,
                    std::int64_t target_id) {
  if (!read || read->current_index == 0) return false;
  const auto at = static_cast<std::size_t>(read->current_index);
  return read->entries[at].id == current_id && read->entries[at - 1].id == target_id;
}

// The landing stands verified only when the view is on the step's target and the record still asks for that step.
void landing_check_answered(const HistoryStepCheck& check, wv::Hr result, std::string_view answer) {
  const auto read = result.failed() ? std::nullopt : read_navigation_history_entries(answer);
  bool verified = false;
  if (auto record = check.history->try_borrow_mut()) {
    if (record->calls_pending > 0) --record->calls_pending;
    const AgentBackStep& step = record->back_step;
    verified = read && read->entries[read->current_index].id == check.target_id &&
               step.state == kAgentBackStepRequested && step.generation == check.generation &&
               step.target_id == check.target_id;
    record->landing_verified = verified;
    if (!verified) record->failed = true;
  }
  call_back(check.callbacks.wake);
}

// The entry the answer names as current, when the answer reads and that entry is the page the read expected. An entry
// without URL (the blank page, or a text that is no URL) never is the page a navigation expected.
std::optional<NavigationHistoryReplyEntry> expected_current_entry(wv::Hr result, std::string_view answer,
                                                                  std::string_view expected_url) {
  auto read = result.failed() ? std::nullopt : read_navigation_history_entries(answer);
  if (!read) return std::nullopt;
  auto& current = read->entries[read->current_index];
  if (!current.url || *current.url != expected_url) return std::nullopt;
  return std::move(current);
}

// A new entry id is appended after the current position, cutting the entries a back step left behind; a listed id
// (a revisit) leaves the list as it is.
void learn_current_entry(AgentHistoryState& record, NavigationHistoryReplyEntry current) {
  const bool known = std::any_of(record.entries.begin(), record.entries.end(),
                                 [&](const AgentHistoryEntry& e) { return e.id == current.id; });
  if (known) return;
  if (record.current && *record.current + 1 < record.entries.size()) {
    record.entries.erase(record.entries.begin() + static_cast<std::ptrdiff_t>(*record.current + 1),
                         record.entries.end());
  }
  record.entries.push_back({std::move(*current.url), current.id});
  record.current = record.entries.size() - 1;
}

// A record that admits a read or a back step: not borrowed elsewhere, not failed, nothing in flight.
bool record_is_clean(const AgentHistoryState& record) { return !record.failed && record.calls_pending == 0; }

}  // namespace

void record_history_answer(const SharedAgentHistory& history, std::string_view expected_url,
                           std::uint64_t generation, const AgentHistoryCallbacks& callbacks, wv::Hr result,
                           std::string_view answer) {
  auto current = expected_current_entry(result, answer, expected_url);
  if (!history || !current) {
    fail_history(history, callbacks);
    call_back(callbacks.wake);
    return;
  }
  if (auto record = history->try_borrow_mut()) {
    if (record->calls_pending > 0) --record->calls_pending;
    if (record->generation == generation) learn_current_entry(*record, std::move(*current));
  }
  call_back(callbacks.wake);
}

bool take_agent_history_answer(const SharedAgentHistory& history, std::uint64_t serial, std::string_view expected_url,
                               wv::Hr result, std::string_view answer) {
  if (!history) return false;
  auto current = expected_current_entry(result, answer, expected_url);
  auto record = history->try_borrow_mut();
  if (!record) {
    // Only a completion run inside a borrow of the record gets here: its answer is dropped, and the owner is told
    // the read failed.
    return false;
  }
  if (!current || record->read_serial != serial || record->calls_pending == 0) {
    record->calls_pending = 0;
    record->failed = true;
    return false;
  }
  --record->calls_pending;
  learn_current_entry(*record, std::move(*current));
  return true;
}

bool request_agent_history(const SharedAgentHistory& history, wv::WebView& web_view, std::string expected_url,
                           AgentHistoryReadDone done, const std::shared_ptr<const std::function<void()>>& failed) {
  if (!history) return false;
  std::uint64_t serial = 0;
  {
    auto record = history->try_borrow_mut();
    if (!record || !record_is_clean(*record) || record->back_step.state == kAgentBackStepRequested ||
        record->entries.size() > kMaxAgentHistoryReadEntries) {
      return false;
    }
    serial = ++record->read_serial;
    record->calls_pending = 1;
  }
  auto completion = [history, serial, expected_url = std::move(expected_url),
                     done = std::make_shared<AgentHistoryReadDone>(std::move(done))](wv::Hr hr, std::string answer) {
    const bool accepted = take_agent_history_answer(history, serial, expected_url, hr, answer);
    if (*done) (*done)(accepted);
  };
  if (web_view.CallDevToolsProtocolMethod(std::string(kNavigationHistoryMethod), "{}", std::move(completion))
          .failed()) {
    if (auto record = history->try_borrow_mut()) {
      if (record->calls_pending > 0) --record->calls_pending;
      record->failed = true;
    }
    call_back(failed);
    return false;
  }
  return true;
}

void read_work_view_history(const SharedAgentHistory& history, wv::WebView& web_view, std::string expected_url,
                            std::unique_ptr<PendingStep> step) {
  if (!step) return;
  bool emptied = false;
  if (history) {
    if (auto record = history->try_borrow_mut(); record && record->calls_pending == 0) {
      // Everything the view's history decides is read afresh; the record's generation and its count of admitted
      // back steps outlive the reset, so a loop of reads cannot renew the back-step allowance.
      AgentHistoryState fresh;
      fresh.generation = record->generation;
      fresh.back_attempts = record->back_attempts;
      *record = std::move(fresh);
      emptied = true;
    }
  }
  // The step is advanced exactly once: by the answer, or here when no read goes out.
  auto shared_step = std::make_shared<std::unique_ptr<PendingStep>>(std::move(step));
  auto advance = [shared_step](std::uint8_t signal) {
    if (*shared_step) advance_operation_on_native_event(**shared_step, signal, std::nullopt);
    shared_step->reset();
  };
  const bool sent = emptied && request_agent_history(
                                   history, web_view, std::move(expected_url),
                                   [history, advance](bool accepted) {
                                     bool clean = false;
                                     if (auto record = history->try_borrow_mut()) {
                                       clean = record_is_clean(*record);
                                     }
                                     advance(accepted && clean ? kHistoryReadAnswered : kHistoryReadRefused);
                                   },
                                   nullptr);
  if (!sent) advance(kHistoryReadRefused);
}

std::expected<HistoryBackAdmission, std::uint8_t> admit_history_back(const SharedAgentHistory& history) {
  if (!history) return std::unexpected(kHistoryBackRefused);
  auto record = history->try_borrow_mut();
  if (!record || !record_is_clean(*record) || record->back_step.state == kAgentBackStepRequested ||
      record->back_attempts >= kMaxAgentBackSteps || !record->current || *record->current == 0 ||
      *record->current >= record->entries.size()) {
    return std::unexpected(kHistoryBackRefused);
  }
  ++record->back_attempts;
  const std::size_t at = *record->current;
  record->back_step =
      AgentBackStep{kAgentBackStepRequested, record->generation, record->entries[at].id, record->entries[at - 1].id};
  record->landing_verified = false;
  return HistoryBackAdmission{record->back_step.current_id, record->back_step.target_id, record->back_attempts};
}

void verify_history_step_answer(const HistoryStepCheck& check, wv::Hr result, std::string_view answer) {
  const bool proven =
      !result.failed() && step_is_proven(read_navigation_history_entries(answer), check.current_id, check.target_id);
  bool asked = false;
  if (check.history) {
    // Any borrow held elsewhere means the record is being read or written: not this step's moment.
    if (auto record = check.history->try_borrow_mut()) {
      const AgentBackStep& step = record->back_step;
      asked = step.state == kAgentBackStepRequested && step.generation == check.generation &&
              step.current_id == check.current_id && step.target_id == check.target_id;
    }
  }
  if (!(asked && proven && check.ready && check.ready())) {
    fail_history(check.history, check.callbacks);
    call_back(check.callbacks.wake);
    return;
  }
  const auto web_view = check.web_view.lock();
  bool issued = false;
  if (web_view) {
    if (auto record = check.history->try_borrow_mut()) ++record->calls_pending;
    issued = !web_view
                  ->CallDevToolsProtocolMethod(
                      std::string(kNavigateToHistoryEntryMethod),
                      "{\"entryId\":" + std::to_string(check.target_id) + "}",
                      [history = check.history, callbacks = check.callbacks](wv::Hr hr, std::string) {
                        finish_history_step(history, callbacks, hr);
                      })
                  .failed();
  }
  if (!issued) {
    fail_history(check.history, check.callbacks);
    call_back(check.callbacks.wake);
  }
}

bool request_history_landing_check(const HistoryStepCheck& check) {
  const auto web_view = check.web_view.lock();
  if (!check.history || !web_view) return false;
  {
    auto record = check.history->try_borrow_mut();
    // One history call at a time: a second read could answer for a view that has moved on since.
    if (!record || record->calls_pending != 0 || record->back_step.state != kAgentBackStepRequested) return false;
    ++record->calls_pending;
  }
  const bool issued = !web_view
                           ->CallDevToolsProtocolMethod(std::string(kNavigationHistoryMethod), "{}",
                                                        [check](wv::Hr hr, std::string answer) {
                                                          landing_check_answered(check, hr, answer);
                                                        })
                           .failed();
  if (!issued) fail_history(check.history, check.callbacks);
  return issued;
}

bool commit_history_back_step(const SharedAgentHistory& history, std::uint64_t generation, std::int64_t target_id) {
  if (!history) return false;
  auto record = history->try_borrow_mut();
  if (!record) return false;
  AgentBackStep& step = record->back_step;
  if (step.state != kAgentBackStepRequested || step.generation != generation || step.target_id != target_id) {
    return false;
  }
  if (!record->landing_verified || record->calls_pending != 0 || record->failed || !record->current ||
      *record->current == 0 || *record->current >= record->entries.size()) {
    return false;
  }
  if (record->entries[*record->current - 1].id != target_id) return false;
  record->current = *record->current - 1;
  step = {};
  record->landing_verified = false;
  return true;
}

void agent_history_step_task(const AgentHistoryTable& table, ViewKey view, const AgentHistoryTimerStep& step) {
  const auto found = table.find(view);
  if (found == table.end() || !found->second || !step) return;
  if (auto record = found->second->try_borrow_mut()) step(*record);
}

}  // namespace nomvel::engine
