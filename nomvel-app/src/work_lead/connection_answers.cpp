/*
 * Remembers answers to connection questions in one mutex-guarded map shared by the whole process,
 * keyed by work, question and options. Separate helpers look for an earlier answer in a work
 * snapshot and drop unsuitable URLs from call records.
 */
#include "nomvel/app/work_lead/connection_answers.hpp"

#include <fmt/format.h>

namespace nomvel::app::work_lead {

// Every piece goes with its length, so that no question's text can pass for another's choices.
std::string ConnectionAnswerCache::key_of(const core::work::ids::WorkId& work, std::string_view question,
                                          std::span<const std::string> options) {
  // Question "Go?" with options "a" and "b" gives the work id, then 3:Go?, 1:a and 1:b on lines of
  // their own. Option order matters.
  std::string key = fmt::format("{}\n{}:{}", work.to_string(), question.size(), question);
  for (const std::string& option : options) key += fmt::format("\n{}:{}", option.size(), option);
  return key;
}

std::optional<std::optional<std::string>> ConnectionAnswerCache::find(const core::work::ids::WorkId& work,
                                                                      std::string_view question,
                                                                      std::span<const std::string> options) const {
  const std::string key = key_of(work, question, options);
  const std::lock_guard lock(mutex_);
  const auto found = answers_.find(key);
  // An empty outer optional means nothing was stored; an empty inner one means a stored entry
  // without an answer.
  if (found == answers_.end()) return std::nullopt;
  return found->second;
}

void ConnectionAnswerCache::store(const core::work::ids::WorkId& work, std::string_view question,
                                  std::span<const std::string> options, std::optional<std::string> answer) {
  std::string key = key_of(work, question, options);
  const std::lock_guard lock(mutex_);
  // Clearing comes before the insert, so the new answer survives it.
  if (answers_.size() > kConnectionAnswersMax) answers_.clear();
  answers_.insert_or_assign(std::move(key), std::move(answer));
}

std::size_t ConnectionAnswerCache::size() const {
  const std::lock_guard lock(mutex_);
  return answers_.size();
}

core::work::runtime::WorkConnectionCallV1 connection_call_record(core::work::runtime::WorkConnectionCallV1 call) {
  // Only the URL is dropped; the rest of the record is kept.
  if (call.url && (!call.url->starts_with("https://") || call.url->size() > kConnectionCallUrlMaxBytes)) {
    call.url.reset();
  }
  return call;
}

std::optional<std::string> earlier_connection_answer(const std::optional<seams::WorkSnapshot>& snapshot,
                                                     std::string_view question) {
  if (!snapshot) return std::nullopt;
  for (const seams::RunQuestionView& asked : snapshot->questions) {
    // The prompt must match exactly, and the first answered match wins.
    if (asked.answered && asked.answer && asked.prompt == question) return asked.answer;
  }
  return std::nullopt;
}

ConnectionAnswerCache& connection_answer_cache() {
  static ConnectionAnswerCache cache;
  return cache;
}

}  // namespace nomvel::app::work_lead
