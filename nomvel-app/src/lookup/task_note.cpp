/*
 * Finds the one task or note that best fits a few words of reference text. A lookup splits the
 * text into words, sends the shell one listing request per search prefix, and only then starts
 * waiting, so the requests are pending together under one deadline. Replies travel as JSON bytes:
 * listing_call writes them and take_replies reads them back as the typed reply. The candidates are
 * then matched by title and reduced to a single best entry. No usable words, no match or a passed
 * deadline all give an empty result.
 */
#include "nomvel/app/lookup/task_note.hpp"

#include <algorithm>
#include <functional>
#include <memory>
#include <vector>

#include "nomvel/app/actor/reply_slot.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/lookup/words.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/resource_answers.hpp"

namespace nomvel::app {

namespace {

// A listing is a data call of the profile whose reply comes back as its JSON; a refused message is dropped with its
// reply, which closes the slot.
template <class Reply, class Call>
base::ReplyReceiver<ShellBytes> listing_call(const ShellActorHandle& handle, std::uint8_t kind, Call call,
                                             core::ids::ProfileId profile) {
  auto [sender, receiver] = base::make_reply<ShellBytes>(handle.shared().clock);
  ShellReplyHandle<Reply> reply([sender = std::move(sender)](Reply answer) mutable {
    // The answer becomes text inside the callback, so task and note calls share one receiver type
    // despite their different replies.
    const std::string text = json::write(answer);
    sender.send(ShellBytes(text.begin(), text.end()));
  });
  // The send result is dropped on purpose, as the caller learns of a refusal from the receiver.
  static_cast<void>(
      try_send_to_shell_actor(handle, data_call_message(kind, std::move(call), std::move(reply), profile)));
  return std::move(receiver);
}

}  // namespace

base::ReplyReceiver<ShellBytes> request_task_listing(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                     const core::resources::TaskQuery& query) {
  return listing_call<core::resources::ResourceReply>(
      handle, shell_kind::kResourceCall, core::resources::ResourceCall(core::resources::call::ListTasks{query}),
      profile);
}

base::ReplyReceiver<ShellBytes> request_note_listing(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                     const core::notes::NoteQuery& query) {
  return listing_call<core::notes::NoteReply>(handle, shell_kind::kNotesRequest,
                                              core::notes::NoteCall(core::notes::call::List{query}), profile);
}

// Fetches a single note by its identifier, under the same message kind and reply type as the
// listing.
base::ReplyReceiver<ShellBytes> request_note_read(const ShellActorHandle& handle, core::ids::ProfileId profile,
                                                  std::string id) {
  return listing_call<core::notes::NoteReply>(handle, shell_kind::kNotesRequest,
                                              core::notes::NoteCall(core::notes::call::Get{std::move(id)}), profile);
}

}  // namespace nomvel::app

namespace nomvel::app::lookup {

namespace {

namespace res = core::resources;
namespace notes = core::notes;

// A task without a date sorts after every dated one.
constexpr std::string_view kNoDate = "9999-12-31";

// The metadata belongs to the tasks by identifier and not by position, so the two lists may differ
// in length.
struct TaskCandidates {
  std::vector<res::ResourceSummary> tasks;
  std::vector<res::TaskMetadata> metadata;
};

// Borrows the bytes without copying them, so the view must not outlive the buffer.
std::string_view as_text(const ShellBytes& bytes) {
  return std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The date a task is due by: the earlier of its deadline and its due date, whichever it has.
std::optional<std::string> task_date(const res::ResourceSummary& task, const std::vector<res::TaskMetadata>& metadata) {
  const auto meta = std::find_if(metadata.begin(), metadata.end(), [&](const auto& m) { return m.id == task.id; });
  const std::optional<std::string> deadline = meta != metadata.end() ? meta->deadline : std::nullopt;
  // The dates are compared as strings, which gives calendar order for the year-month-day form:
  // "2031-03-09" sorts before "2031-03-10".
  if (deadline && task.due_date) return std::min(*deadline, *task.due_date);
  return deadline ? deadline : task.due_date;
}

// Awaits the slots in request order and hands every reply that names the profile to `take`; a closed slot or a
// reply that does not read gives nothing. False when the deadline passed first: the lookup then yields nothing.
template <class Reply, class Take>
bool take_replies(std::vector<base::ReplyReceiver<ShellBytes>>& slots, platform::Clock::time_point deadline,
                  const std::string& profile_text, Take take) {
  // The deadline is a fixed instant and does not restart for each slot, so many prefixes do not
  // lengthen the total wait.
  for (auto& slot : slots) {
    auto bytes = slot.recv_until(deadline);
    if (!bytes) {
      if (bytes.error() == base::ReplyError::Timeout) return false;
      continue;
    }
    auto reply = json::read<Reply>(as_text(*bytes), json::persisted);
    // The reply is passed on as a mutable object, and the callers move the items out of it.
    if (reply && reply->profile == profile_text) take(*reply);
  }
  return true;
}

// Either sign is enough: the completed flag or the Done status. A missing flag counts as not
// completed.
bool task_is_done(const res::ResourceSummary& task) {
  return task.completed.value_or(false) || task.status == res::TaskStatus::Done;
}

}  // namespace

// Gives the open task whose title matches best, with a label for its date when there is one. Text
// that yields no query words returns at once and sends nothing to the shell.
std::optional<TaskLookupResult> look_up_task(std::string_view reference, core::ids::ProfileId profile,
                                             const ShellActorHandle& handle, platform::Clock::time_point deadline) {
  const auto words = lookup_query_words(reference);
  if (words.empty()) return std::nullopt;
  // Read once, so that the queries and the final label refer to the same day even if midnight
  // passes during the wait.
  const auto today = local_today(handle.shared().clock);
  std::vector<base::ReplyReceiver<ShellBytes>> slots;
  for (const auto& prefix : lookup_prefixes(words)) {
    res::TaskQuery query;
    // The query asks for all tasks, so finished ones can come back and are filtered out in the
    // loop below.
    query.view = res::TaskView::All;
    query.today = format_lookup_date(today);
    query.search = prefix;
    query.limit = kLookupCandidatesMax;
    slots.push_back(request_task_listing(handle, profile, query));
  }

  TaskCandidates candidates;
  auto take = [&](res::ResourceReply& reply) {
    auto* page = std::get_if<res::response::TaskPage>(&reply.response);
    // A reply of another kind adds no candidates, and the lookup goes on with the remaining ones.
    if (!page) return;
    std::move(page->items.begin(), page->items.end(), std::back_inserter(candidates.tasks));
    std::move(page->metadata.begin(), page->metadata.end(), std::back_inserter(candidates.metadata));
  };
  if (!take_replies<res::ResourceReply>(slots, deadline, profile.to_string(), take)) return std::nullopt;

  // Points into candidates.tasks, which must not grow from here on. One task may appear there
  // several times when more than one prefix found it; its copies tie, so the first is kept.
  const res::ResourceSummary* best = nullptr;
  std::size_t best_score = 0;
  std::optional<std::string> best_date;
  for (const auto& task : candidates.tasks) {
    if (task_is_done(task)) continue;
    const auto match = match_lookup_words(words, task.title);
    if (!match.matches) continue;
    auto date = task_date(task, candidates.metadata);
    if (best) {
      // With equal scores, a task due "2031-03-10" beats one without a date, which is compared as
      // "9999-12-31".
      const std::string_view order = date ? std::string_view(*date) : kNoDate;
      const std::string_view best_order = best_date ? std::string_view(*best_date) : kNoDate;
      // Higher score, then the earlier date, then the smaller identifier; a full tie keeps the first met.
      const bool better = match.score != best_score ? match.score > best_score
                          : order != best_order     ? order < best_order
                                                    : task.id < best->id;
      if (!better) continue;
    }
    best = &task;
    best_score = match.score;
    // The date is moved only now, because the comparison above still views its characters.
    best_date = std::move(date);
  }
  if (!best) return std::nullopt;
  TaskLookupResult result{best->id, best->title, std::nullopt};
  // The label is optional as well: a date that yields none leaves the result without one.
  if (best_date) {
    if (auto label = task_due_label(*best_date, today)) result.due_label = std::string(*label);
  }
  return result;
}

// Works like the task lookup, but breaks ties by modification time instead of a due date. The
// query excludes trashed notes, and the loop checks the flag again on what came back.
std::optional<NoteLookupResult> look_up_note(std::string_view reference, core::ids::ProfileId profile,
                                             const ShellActorHandle& handle, platform::Clock::time_point deadline) {
  const auto words = lookup_query_words(reference);
  if (words.empty()) return std::nullopt;
  std::vector<base::ReplyReceiver<ShellBytes>> slots;
  for (const auto& prefix : lookup_prefixes(words)) {
    notes::NoteQuery query;
    query.search = prefix;
    query.trashed = false;
    query.limit = kLookupCandidatesMax;
    slots.push_back(request_note_listing(handle, profile, query));
  }

  std::vector<notes::NoteSummary> candidates;
  auto take = [&](notes::NoteReply& reply) {
    auto* page = std::get_if<notes::response::Page>(&reply.response);
    // The items are moved out of the reply, which is dropped afterwards.
    if (page) std::move(page->items.begin(), page->items.end(), std::back_inserter(candidates));
  };
  if (!take_replies<notes::NoteReply>(slots, deadline, profile.to_string(), take)) return std::nullopt;

  // Refers to an element of candidates, so the identifier and title are read from it before that
  // vector goes away.
  const notes::NoteSummary* best = nullptr;
  std::size_t best_score = 0;
  for (const auto& note : candidates) {
    if (note.trashed) continue;
    const auto match = match_lookup_words(words, note.title);
    if (!match.matches) continue;
    // The first match is taken without comparison. After that, a score of 3 beats a score of 2
    // whatever the times, and the time decides only between equal scores.
    if (best) {
      // Higher score, then the most recently modified, then the smaller identifier; a full tie takes the last met.
      const bool better = match.score != best_score             ? match.score > best_score
                          : note.modified_at != best->modified_at ? note.modified_at > best->modified_at
                                                                  : note.id <= best->id;
      if (!better) continue;
    }
    best = &note;
    best_score = match.score;
  }
  if (!best) return std::nullopt;
  return NoteLookupResult{best->id, best->title};
}

}  // namespace nomvel::app::lookup
