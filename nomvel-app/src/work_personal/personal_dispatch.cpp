/*
 * Answers the personal tool calls of a model: dispatch_personal_tool matches the tool's name and
 * awaits one handler, which returns a text or error result. A handler checks its arguments first,
 * so a malformed call never puts a question to the person. The history, notes, tasks and tabs
 * tools then pass through ask_context_consent before they read from the store or the shell. Once a
 * usable reply is in, the reading tools record their source on the run and pack the reply, with
 * long texts clipped, into compact JSON. The day_sources tool instead settles which apps a day
 * plan draws on, from the request, a remembered fact or a question.
 */
#include "nomvel/app/work_personal/personal_dispatch.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <chrono>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <variant>

#include "nomvel/agentic/provider_transport/lead_stream.hpp"
#include "nomvel/app/work_lead/day_sources.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app::work_personal {

namespace {

namespace pr = core::work::personal::personal_request;
namespace u8 = core::utf8;
using work_lead::tool_error_result;
using work_lead::tool_text_result;
using Json = nlohmann::json;

// Three bytes in UTF-8 but one character, which is why clip_text keeps limit - 1 characters in
// front of it.
constexpr std::string_view kPersonalEllipsis = "\xE2\x80\xA6";
constexpr std::int64_t kPersonalDaySeconds = 86'400;
constexpr std::string_view kMemoryUnavailable = "memory is unavailable right now; carry on";
constexpr std::string_view kHistoryUnavailable = "history is unavailable right now; carry on";
constexpr std::string_view kNotesUnavailable = "notes are unavailable right now; carry on";
constexpr std::string_view kTabsUnavailable = "tabs are unavailable right now; carry on";
constexpr std::string_view kTasksUnavailable = "tasks are unavailable right now; carry on";
constexpr std::string_view kNoSuchNote = "id: no note has this id; use search_notes";

// A string argument by name, trimmed; absent for non-object arguments and for any value that is not a string.
std::string personal_argument(const Json& arguments, std::string_view name) {
  if (!arguments.is_object()) return {};
  const auto found = arguments.find(name);
  if (found == arguments.end() || !found->is_string()) return {};
  return std::string(u8::trim_white_space(found->get_ref<const std::string&>()));
}

// Steps back over UTF-8 continuation bytes (10xxxxxx) so that a multi-byte space is judged whole,
// not byte by byte. Each pass removes at least one byte, so the loop ends; text made up of white
// space alone comes back empty. The result is a view into the caller's text.
std::string_view personal_trim_end(std::string_view text) {
  while (!text.empty()) {
    // Find the start of the last character, then ask whether it is white space.
    std::size_t start = text.size() - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    // u8::next moves pos past the character, so start is kept apart as the place to cut.
    std::size_t pos = start;
    const auto last = u8::next(text, pos);
    // A tail that does not decode stops the trimming and stays in the text.
    if (!last || !u8::is_white_space(*last)) break;
    text = text.substr(0, start);
  }
  return text;
}

// Both views point at string literals, so they stay valid after the struct itself is gone.
struct PersonalConsentWords {
  std::string_view question;
  std::string_view refusal;
};

// Pairs the question put to the person with the noun used when they refuse. The return after the
// switch is reached just for a value outside the enumerators, which is worded as history.
PersonalConsentWords personal_consent_words(WorkContextConsentSource source) {
  switch (source) {
    case WorkContextConsentSource::History: return {"Use your history?", "history"};
    case WorkContextConsentSource::Notes: return {"Use your notes?", "notes"};
    case WorkContextConsentSource::Tabs: return {"Use your open tabs?", "open tabs"};
  }
  return {"Use your history?", "history"};
}

// A refusal goes back as a text result, not an error, and tells the model to go on without the
// source and not to ask again.
ToolCallResult personal_refused_consent(WorkContextConsentSource source) {
  return tool_text_result(fmt::format("The person keeps their {} out of this work. Don't ask again; work without it.",
                                      personal_consent_words(source).refusal));
}

// The host of an address with "www." dropped; empty when it has none or does not parse.
std::string personal_site_of(std::string_view url) {
  const auto parsed = nomvel::url::parse(url);
  if (!parsed) return {};
  std::string_view host = parsed->host();
  if (host.starts_with("www.")) host.remove_prefix(4);
  return std::string(host);
}

// Without a '#', find gives npos and substr keeps the whole address. An address over the limit
// ends in an ellipsis, so it then serves for reading and no longer for opening the page.
std::string personal_url_of(std::string_view url) { return clip_text(url.substr(0, url.find('#')), kPersonalUrlChars); }

// The date of a change time given as text of Unix milliseconds; empty when it is not a whole decimal number.
std::string personal_changed_text(std::string_view changed) {
  std::string_view digits = changed;
  bool negative = false;
  // One sign is accepted and taken off before the digits are counted; a sign with nothing behind
  // it is caught by the empty check below.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  // Eighteen digits stay below the 64-bit maximum of about 9.2e18, so neither the loop nor the
  // negation can overflow. Leading zeros count towards the eighteen.
  if (digits.empty() || digits.size() > 18) return {};
  std::int64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + (c - '0');
  }
  // For example, "-1" becomes the value 1, is negated to one millisecond before the epoch, and
  // shows as 1969-12-31.
  return date_text(negative ? -value : value);
}

std::string personal_compact(const Json& document) {
  // With the replace handler, invalid UTF-8 in a stored title or note turns into a replacement
  // character; the default handler would throw out of the tool. The indent of -1 keeps the
  // document on one line, and non-ASCII text is written as it is, not escaped.
  return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string personal_source_title(std::string_view title) {
  std::string flat(title);
  // Working byte by byte is enough here: in UTF-8 no byte of a multi-byte character equals a line
  // feed or carriage return.
  for (char& c : flat) {
    if (c == '\n' || c == '\r') c = ' ';
  }
  return clip_text(flat, kPersonalSourceTitleChars);
}

// Unix seconds of the UTC midnight that began the day days_back days ago, with 0 for today. For a
// clock at 1'700'000'000 s, into_day is 80'000, so today starts at 1'699'920'000 and yesterday at
// 1'699'833'600. date_text counts its days in UTC too, so both agree on where a day begins.
std::int64_t personal_day_start(const PersonalToolServices& services, int days_back) {
  const std::int64_t now_s = services.clock->wall_now_ms() / 1000;
  // The second modulo keeps the remainder between 0 and 86'399 for a clock before 1970 as well,
  // since % gives a negative result for a negative left side.
  const std::int64_t into_day = ((now_s % kPersonalDaySeconds) + kPersonalDaySeconds) % kPersonalDaySeconds;
  return now_s - into_day - kPersonalDaySeconds * days_back;
}

Json personal_page_entry(const PersonalVisit& visit) {
  Json entry = Json::object();
  entry["site"] = personal_site_of(visit.url);
  entry["title"] = clip_text(visit.title, kPersonalTitleChars);
  entry["url"] = personal_url_of(visit.url);
  constexpr std::int64_t kVisitSecondsBound = std::numeric_limits<std::int64_t>::max() / 1000;
  // Visits are kept in seconds and date_text takes milliseconds. Clamping before the
  // multiplication keeps an extreme stored time from overflowing the signed product; date_text
  // then narrows it to four-digit years.
  entry["visited"] = date_text(std::clamp(visit.visited_s, -kVisitSecondsBound, kVisitSecondsBound) * 1000);
  return entry;
}

// These words are both what recall shows and what remember accepts, so changing one changes the
// arguments the tool takes.
std::string_view personal_kind_name(WorkMemoryKindV1 kind) {
  switch (kind) {
    case WorkMemoryKindV1::Preference: return "preference";
    case WorkMemoryKindV1::Person: return "person";
    case WorkMemoryKindV1::Project: return "project";
    case WorkMemoryKindV1::Fact: return "fact";
  }
  return "fact";
}

// Inverts personal_kind_name by trying each listed kind, so the words are spelled in one place.
// The match is exact, case included. A new kind has to be added to this list as well as to the
// switch, or remember rejects its name.
std::optional<WorkMemoryKindV1> personal_kind_of(std::string_view name) {
  for (const auto kind : {WorkMemoryKindV1::Preference, WorkMemoryKindV1::Person, WorkMemoryKindV1::Project,
                          WorkMemoryKindV1::Fact}) {
    if (personal_kind_name(kind) == name) return kind;
  }
  return std::nullopt;
}

// Stores one fact for the run's profile, tied to its Work and execution. Missing text, an unknown
// kind and text the verdict turns down are each reported under the argument's name before the
// store is called, so the model can correct that argument.
asio::awaitable<ToolCallResult> personal_remember(const PersonalToolServices& services, PersonalToolRun& run,
                                                  const Json& arguments) {
  const std::string text = personal_argument(arguments, "text");
  if (text.empty()) co_return tool_error_result("text: required");
  const auto kind = personal_kind_of(personal_argument(arguments, "kind"));
  if (!kind) co_return tool_error_result("kind: one of preference, person, project, fact");
  // The fact is not clipped like other texts: it is stored as given or rejected with the verdict's
  // reason.
  const auto verdict = core::work::personal::memory_text_verdict(text);
  if (verdict != core::work::personal::MemoryTextVerdict::Accepted) {
    co_return tool_error_result(fmt::format("text: {}", core::work::personal::memory_text_reason(verdict)));
  }
  const auto added = co_await add_memory(*services.store, run.profile(), run.work(), run.execution(), text, *kind);
  if (added) co_return tool_text_result("Remembered. The person sees it and can undo it.");
  // A full memory gets its own message because the person can do something about it; any other
  // failure is reported as memory being unavailable.
  if (added.error() == WorkFailureV1::Capacity) {
    co_return tool_error_result("memory is full (500 facts); the person can clear old facts in Settings");
  }
  co_return tool_error_result(kMemoryUnavailable);
}

// Finds remembered facts for a query without a consent question. The model gets each fact's text
// and kind; the ids stay here and serve to mark those memories as used.
asio::awaitable<ToolCallResult> personal_recall(const PersonalToolServices& services, PersonalToolRun& run,
                                                const Json& arguments) {
  const std::string query = personal_argument(arguments, "query");
  if (query.empty()) co_return tool_error_result("query: required");
  auto reply = co_await services.store->call(
      run.profile(), pr::RecallMemories{clip_text(query, kPersonalQueryChars), kPersonalRecallLimit});
  const auto* found = std::get_if<personal_reply::Memories>(&reply);
  if (!found) co_return tool_error_result(kMemoryUnavailable);
  // Leaves before the marking and the source entry, so a search without a match counts no memory
  // as used and names no source.
  if (found->memories.empty()) co_return tool_text_result("Nothing remembered matches.");
  Json facts = Json::array();
  std::vector<std::string> ids;
  for (const auto& memory : found->memories) {
    facts.push_back(Json{{"fact", memory.text}, {"kind", personal_kind_name(memory.kind)}});
    ids.push_back(memory.id);
  }
  co_await mark_memories_used(*services.store, run.profile(), std::move(ids));
  co_await run.record_source({PersonalSourceKind::Memory, "Your memory", std::nullopt});
  co_return tool_text_result(personal_compact(Json{{"facts", std::move(facts)}}));
}

// Has two modes: a non-empty query searches by text and ignores "when", while an empty one lists
// the visits of a time window. The label is set in window mode alone, and its presence later picks
// the wording and the "when" key.
asio::awaitable<ToolCallResult> personal_search_history(const PersonalToolServices& services, PersonalToolRun& run,
                                                        const Json& arguments) {
  const std::string query = personal_argument(arguments, "query");
  const std::string when = personal_argument(arguments, "when");
  if (auto refused = co_await ask_context_consent(services, run, arguments, WorkContextConsentSource::History)) {
    co_return std::move(*refused);
  }
  // The range is taken after the person answered, so a question left open past midnight reads the new day.
  std::optional<std::string_view> label;
  PersonalRequest command;
  if (!query.empty()) {
    command = pr::RecentHistory{clip_text(query, kPersonalQueryChars), kPersonalSearchLimit};
  } else {
    // Today is the default, so a missing or unknown "when" does not fail. The end is left open for
    // today and for the week; yesterday is the one window with a real end.
    std::int64_t from = personal_day_start(services, 0);
    std::int64_t to = std::numeric_limits<std::int64_t>::max();
    label = "today";
    if (when == "week") {
      // Six days back plus today makes seven days.
      from = personal_day_start(services, 6);
      label = "this week";
    } else if (when == "yesterday") {
      from = personal_day_start(services, 1);
      // Yesterday ends where today begins: with a clock at 1'700'000'000 s the window runs from
      // 1'699'833'600 to 1'699'920'000.
      to = personal_day_start(services, 0);
      label = "yesterday";
    }
    command = pr::WindowQuery{from, to, kPersonalVisitsLimit};
  }
  auto reply = co_await services.store->call(run.profile(), std::move(command));
  const auto* pages = std::get_if<personal_reply::Visits>(&reply);
  if (!pages) co_return tool_error_result(kHistoryUnavailable);
  // Recorded ahead of the empty check, so a search that found no page still shows that the history
  // was read.
  co_await run.record_source({PersonalSourceKind::History, "Your history", std::nullopt});
  if (pages->visits.empty()) {
    co_return tool_text_result(label ? fmt::format("No page was visited {}.", *label)
                                     : std::string("No visited page matches."));
  }
  Json entries = Json::array();
  for (const auto& visit : pages->visits) entries.push_back(personal_page_entry(visit));
  Json document{{"pages", std::move(entries)}};
  if (label) document["when"] = *label;
  co_return tool_text_result(personal_compact(document));
}

// Searches the notes through the shell and returns ids, titles, change dates and short passages.
// The ids are what read_note takes, so they go out unclipped.
asio::awaitable<ToolCallResult> personal_search_notes(const PersonalToolServices& services, PersonalToolRun& run,
                                                      const Json& arguments) {
  const std::string query = personal_argument(arguments, "query");
  if (query.empty()) co_return tool_error_result("query: required");
  if (auto refused = co_await ask_context_consent(services, run, arguments, WorkContextConsentSource::Notes)) {
    co_return std::move(*refused);
  }
  const auto heard =
      co_await services.shell->search_notes(run.profile(), clip_text(query, kPersonalQueryChars), kPersonalSearchLimit);
  // A reply that names another profile is treated like no reply, so one profile's notes cannot end
  // up in another profile's Work. The empty identifier that stands for an unnamed profile fails
  // this check too.
  if (!heard || heard->profile != run.profile()) co_return tool_error_result(kNotesUnavailable);
  co_await run.record_source({PersonalSourceKind::Notes, "Your notes", std::nullopt});
  // An answer without a note list and an empty list read the same to the model; the source has
  // been recorded in both cases.
  if (!heard->notes || heard->notes->empty()) co_return tool_text_result("No note matches.");
  Json entries = Json::array();
  for (const auto& note : *heard->notes) {
    entries.push_back(Json{{"changed", personal_changed_text(note.changed)},
                           {"id", note.id},
                           {"passage", clip_text(note.passage, kPersonalPassageChars)},
                           {"title", clip_text(note.title, kPersonalTitleChars)}});
  }
  co_return tool_text_result(personal_compact(Json{{"notes", std::move(entries)}}));
}

// Reads one note in full, up to a character limit, under the same consent as search_notes.
asio::awaitable<ToolCallResult> personal_read_note(const PersonalToolServices& services, PersonalToolRun& run,
                                                   const Json& arguments) {
  const std::string id = personal_argument(arguments, "id");
  // The limit is in bytes and is checked before the consent question, so an impossible id never
  // reaches the person or the shell.
  if (id.empty() || id.size() > kPersonalNoteIdBytes) co_return tool_error_result("id: the id search_notes gave");
  if (auto refused = co_await ask_context_consent(services, run, arguments, WorkContextConsentSource::Notes)) {
    co_return std::move(*refused);
  }
  const auto heard = co_await services.shell->read_note(run.profile(), id);
  if (!heard || heard->profile != run.profile()) co_return tool_error_result(kNotesUnavailable);
  // personal_note_of sets flag to 1 for a trashed note, so such a note gives the same answer as an
  // id that does not exist.
  if (!heard->note || heard->note->flag != 0) co_return tool_error_result(kNoSuchNote);
  const PersonalNoteRead& note = *heard->note;
  // Unlike the searches, this source entry carries the note's own title and id. It comes after the
  // checks above, so a note that was not handed over is not listed.
  co_await run.record_source({PersonalSourceKind::Notes, personal_source_title(note.title), note.id});
  std::string body = note.text;
  const std::size_t chars = u8::count_chars(body).value_or(0);
  if (chars > kPersonalNoteBodyChars) {
    // The marker tells the model how much is left out: a body 250 characters over the limit ends
    // with "[250 more characters]". It is added on top of the limit, not taken from it.
    body = fmt::format("{}\n[{} more characters]", u8::first_chars(body, kPersonalNoteBodyChars),
                       chars - kPersonalNoteBodyChars);
  }
  co_return tool_text_result(personal_compact(
      Json{{"changed", personal_changed_text(note.changed)}, {"text", std::move(body)}, {"title", note.title}}));
}

namespace res = core::resources;

// A missing, misspelled or differently cased word, such as "Today", falls through to the full
// listing instead of failing.
res::TaskView personal_task_view(const Json& arguments) {
  // Only the exact words narrow the listing; the argument is read untrimmed, as the model wrote it.
  if (arguments.is_object()) {
    const auto found = arguments.find("view");
    if (found != arguments.end() && found->is_string()) {
      const std::string& view = found->get_ref<const std::string&>();
      if (view == "today") return res::TaskView::Today;
      if (view == "upcoming") return res::TaskView::Upcoming;
    }
  }
  return res::TaskView::All;
}

// Two optional fields can close a task, and either one is enough: completed being true, or a Done
// status even when completed is false. A field that is absent counts as open.
bool personal_task_is_open(const res::ResourceSummary& task) {
  return !task.completed.value_or(false) && task.status.value_or(res::TaskStatus::Open) != res::TaskStatus::Done;
}

// One open task against today: when it is due, and what its details and list add.
Json personal_task_entry(const res::ResourceSummary& task, const res::response::TaskPage& page,
                         std::string_view today) {
  Json entry{{"title", clip_text(task.title, kPersonalTaskTitleChars)}};
  if (!task.due_date) {
    entry["when"] = "no date";
  } else {
    // Both are "YYYY-MM-DD": their byte order is their calendar order.
    const std::string_view due = *task.due_date;
    // Only the date decides, so a task due at an earlier hour of today still reads "today", not
    // "overdue".
    entry["when"] = due < today ? "overdue" : due == today ? "today" : "upcoming";
    entry["due"] = task.due_time ? fmt::format("{} {}", due, *task.due_time) : std::string(due);
  }
  // An absent status equals neither value, so a task without one, or one that is simply open, gets
  // no "status" key.
  if (task.status == res::TaskStatus::Active) entry["status"] = "in progress";
  if (task.status == res::TaskStatus::Blocked) entry["status"] = "blocked";
  // The details are kept beside the items on the page and joined by id. A task without a details
  // row keeps its title, due date and status.
  const auto details = std::ranges::find(page.metadata, task.id, &res::TaskMetadata::id);
  if (details == page.metadata.end()) return entry;
  if (details->deadline) entry["deadline"] = *details->deadline;
  if (details->duration) entry["minutes"] = *details->duration;
  // Just medium and high are written out; for another priority, or none, the key is missing.
  if (details->priority == res::TaskPriority::Medium) entry["priority"] = "medium";
  if (details->priority == res::TaskPriority::High) entry["priority"] = "high";
  if (details->list) {
    const auto list = std::ranges::find(page.lists, *details->list, &res::TaskList::id);
    // A list id that is not among the page's lists is left out, so the model never sees a bare id
    // in place of a name.
    if (list != page.lists.end()) entry["list"] = clip_text(list->title, kPersonalTaskListChars);
  }
  return entry;
}

asio::awaitable<ToolCallResult> personal_list_tasks(const PersonalToolServices& services, PersonalToolRun& run,
                                                    const Json& arguments) {
  const res::TaskView view = personal_task_view(arguments);
  // The tasks are kept with the notes, and asked for under the same question.
  if (auto refused = co_await ask_context_consent(services, run, arguments, WorkContextConsentSource::Notes)) {
    co_return std::move(*refused);
  }
  // Taken once, after the person answered, and used for the query, for each entry's "when" and for
  // the final document, so the three cannot disagree if midnight passes during the listing.
  const std::string today = date_text(services.clock->wall_now_ms());
  res::TaskQuery query;
  query.view = view;
  query.today = today;
  query.limit = kPersonalTasksLimit;
  const auto heard = co_await services.shell->list_tasks(run.profile(), std::move(query));
  // As with notes, a reply for another profile or without a task page counts as unavailable, not
  // as an empty task list.
  if (!heard || !heard->page || heard->profile != run.profile()) co_return tool_error_result(kTasksUnavailable);
  co_await run.record_source({PersonalSourceKind::Notes, "Your tasks", std::nullopt});
  Json entries = Json::array();
  for (const auto& task : heard->page->items) {
    // Closed tasks are dropped after the shell applied its limit, so the answer may hold fewer
    // entries than the limit while the page was full.
    if (personal_task_is_open(task)) entries.push_back(personal_task_entry(task, *heard->page, today));
  }
  // The wording follows the view that was asked, so an empty "today" or "upcoming" listing is not
  // taken to mean that no open task exists.
  if (entries.empty()) {
    if (view == res::TaskView::Upcoming) {
      co_return tool_text_result(fmt::format("No open task is due after {}.", today));
    }
    if (view == res::TaskView::Today) co_return tool_text_result(fmt::format("No open task is due by {}.", today));
    co_return tool_text_result("The person has no open task.");
  }
  co_return tool_text_result(personal_compact(Json{{"tasks", std::move(entries)}, {"today", today}}));
}

asio::awaitable<ToolCallResult> personal_list_tabs(const PersonalToolServices& services, PersonalToolRun& run,
                                                   const Json& arguments) {
  if (auto refused = co_await ask_context_consent(services, run, arguments, WorkContextConsentSource::Tabs)) {
    co_return std::move(*refused);
  }
  const auto tabs = co_await services.shell->window_tabs(run.profile());
  // An absent list means the tabs could not be read; an empty one goes on and ends in the text
  // about no open web page.
  if (!tabs) co_return tool_error_result(kTabsUnavailable);
  co_await run.record_source({PersonalSourceKind::Tabs, "Your open tabs", std::nullopt});
  Json entries = Json::array();
  for (const auto& tab : *tabs) {
    // Counts the entries kept, not the tabs looked at, so skipped tabs do not use up the limit.
    if (entries.size() == kPersonalTabsKept) break;
    // Tabs without an address, and those on anything but https, stay out of what the model sees.
    if (!tab.url || !tab.url->starts_with("https://")) continue;
    entries.push_back(Json{{"site", personal_site_of(*tab.url)},
                           {"title", clip_text(tab.title, kPersonalTitleChars)},
                           {"url", personal_url_of(*tab.url)}});
  }
  if (entries.empty()) co_return tool_text_result("No web page is open in the person's window.");
  co_return tool_text_result(personal_compact(Json{{"tabs", std::move(entries)}}));
}

// ---- day_sources ----

constexpr std::string_view kDayTasksReads =
    "list_tasks (open tasks, overdue and today first), then search_notes for today's date or meeting names when a "
    "note would help";
// This text and the next are offered as choices and then compared with the answer in day_choice;
// both uses take the constant, so they cannot drift apart.
constexpr std::string_view kDayUseThese = "Use these";
constexpr std::string_view kDayOnlyTasks = "Only my Nomvel tasks";
constexpr std::string_view kDayHow =
    "Start one part per app in one turn, with the part given, and read Nomvel's tasks yourself meanwhile. Never ask "
    "about these sources again.";
// A format string: personal_day_sources fills the braces with the app's web host. Any literal
// brace added here would have to be doubled.
constexpr std::string_view kDayBrowseBrief =
    "Browse https://{}/ as it is, with mine and view set: the app opens on the view to read from and its rows come "
    "back at once. Open an item only when its row lacks what the plan needs.";

// One app the person may plan their day from, with the connection that serves it when they have one.
struct DayCandidate {
  work_lead::DaySource app;
  // Empty when the app qualified through a recent visit and not through a connection.
  std::optional<std::string> connection;
};

// Trimmed, ASCII case ignored, the same length.
bool day_answer_is(std::string_view answer, std::string_view choice) {
  // Only the answer is trimmed, so " use these " matches "Use these", while "use these please"
  // does not and is read as free text.
  return u8::ascii_iequals(u8::trim_white_space(answer), choice);
}

// Whether the person used the app's own site in the last thirty days; a failed search counts as no.
asio::awaitable<bool> day_app_recently_used(const PersonalToolServices& services, PersonalToolRun& run,
                                            const work_lead::DaySource& app) {
  // The host serves as the search text, and a page may match it without lying on that site; the
  // check below therefore parses each address and compares its host. No more than
  // kPersonalSearchLimit visits are looked at.
  auto reply =
      co_await services.store->call(run.profile(), pr::RecentHistory{std::string(app.web_host), kPersonalSearchLimit});
  const auto* pages = std::get_if<personal_reply::Visits>(&reply);
  if (!pages) co_return false;
  const std::int64_t now_s = services.clock->wall_now_ms() / 1000;
  co_return std::ranges::any_of(pages->visits, [&](const PersonalVisit& visit) {
    const auto parsed = nomvel::url::parse(visit.url);
    return parsed && parsed->host() == app.web_host && now_s - visit.visited_s <= kDayRecentVisitSeconds;
  });
}

// Collects the apps to offer, in the order of day_sources. The connection is tried first, so the
// history is searched just for apps that have none.
asio::awaitable<std::vector<DayCandidate>> day_candidates(const PersonalToolServices& services, PersonalToolRun& run) {
  std::vector<DayCandidate> candidates;
  for (const work_lead::DaySource& app : work_lead::day_sources()) {
    if (auto connection = run.day_source_connection(app.id)) {
      candidates.push_back({app, std::move(connection)});
    } else if (co_await day_app_recently_used(services, run, app)) {
      candidates.push_back({app, std::nullopt});
    }
  }
  co_return candidates;
}

// The label of an empty source is added after the apps, so the question names something to plan
// from even when there is no candidate.
std::string day_question(const std::vector<DayCandidate>& candidates) {
  std::vector<std::string> labels;
  for (const DayCandidate& candidate : candidates) {
    labels.push_back(work_lead::day_source_label({std::string(candidate.app.id), candidate.connection}));
  }
  labels.push_back(work_lead::day_source_label({}));
  return fmt::format("Plan your day from {}?", fmt::join(labels, ", "));
}

// The chosen apps' names and the tasks source, remembered as the person's preference for later Works; the add's
// outcome changes nothing of the answer.
asio::awaitable<void> day_remember_choice(const PersonalToolServices& services, PersonalToolRun& run,
                                          const work_lead::DaySourcesReply& choice) {
  std::vector<std::string> names;
  for (const std::string& id : choice.ids) {
    // An id without a row in the table is passed over, so the fact holds known names only.
    if (const auto row = work_lead::day_source_row(id)) names.emplace_back(row->name);
  }
  if (choice.read_tasks) names.emplace_back(work_lead::kBuiltInDaySourceLabel);
  // Nothing is stored for an answer that named no known source.
  if (names.empty()) co_return;
  // The text has to begin with kDayFactPrefix, because day_choice recognises the fact by it, and
  // the names behind it have to be words that parse_day_sources_reply reads back.
  static_cast<void>(co_await add_memory(*services.store, run.profile(), run.work(), run.execution(),
                                        fmt::format("{} {}", kDayFactPrefix, fmt::join(names, ", ")),
                                        WorkMemoryKindV1::Preference));
}

// The day choice from the request, else from the remembered fact, else from the person's answer; a text result when
// the person did not answer.
asio::awaitable<std::variant<work_lead::DaySourcesReply, ToolCallResult>> day_choice(
    const PersonalToolServices& services, PersonalToolRun& run) {
  // A request settles the matter when it names at least one app. One that yields read_tasks alone
  // does not, and goes on to the remembered fact.
  const work_lead::DaySourcesReply requested = work_lead::parse_day_sources_reply(run.request_text());
  if (!requested.ids.empty()) co_return requested;

  auto recalled = co_await services.store->call(run.profile(),
                                                pr::RecallMemories{std::string(kDayFactPrefix), kPersonalRecallLimit});
  // The pointer and the iterator below refer into recalled, a local of this coroutine, so they
  // stay valid across the awaits.
  if (const auto* found = std::get_if<personal_reply::Memories>(&recalled)) {
    const auto fact = std::ranges::find_if(
        found->memories, [](const WorkMemoryV1& memory) { return memory.text.starts_with(kDayFactPrefix); });
    // The remembered choice is taken as it parses, without a question, and its use is marked and
    // listed as a source like any recalled memory.
    if (fact != found->memories.end()) {
      co_await mark_memories_used(*services.store, run.profile(), {fact->id});
      co_await run.record_source({PersonalSourceKind::Memory, "Your day sources", std::nullopt});
      co_return work_lead::parse_day_sources_reply(fact->text);
    }
  }

  const std::vector<DayCandidate> candidates = co_await day_candidates(services, run);
  // No consent is attached: this is not a yes-or-no about one source, and "Use these" is not a consent's yes.
  const auto answer =
      co_await run.ask(day_question(candidates), {std::string(kDayUseThese), std::string(kDayOnlyTasks)}, std::nullopt);
  // Silence leaves before day_remember_choice, so it is not stored as a preference.
  if (!answer) {
    co_return tool_text_result("The person didn't answer; plan from their Nomvel tasks and notes only.");
  }
  work_lead::DaySourcesReply chosen;
  if (day_answer_is(*answer, kDayUseThese)) {
    // "Use these" takes in all the candidates and the tasks as well; with no candidate it comes to
    // the same as the tasks-only answer.
    for (const DayCandidate& candidate : candidates) chosen.ids.emplace_back(candidate.app.id);
    chosen.read_tasks = true;
  } else if (day_answer_is(*answer, kDayOnlyTasks)) {
    chosen.read_tasks = true;
  } else {
    // Any other answer is free text, where the person may name the apps themselves, including ones
    // that were not offered.
    chosen = work_lead::parse_day_sources_reply(*answer);
  }
  // Only an answer just given reaches this line. Choices from the request or from memory returned
  // earlier and are not stored again.
  co_await day_remember_choice(services, run, chosen);
  co_return chosen;
}

// Turns the day choice into instructions for the model: per app, what to read and a ready "part"
// to start, through its connection or in a browser. The ToolCallResult alternative of the choice
// is a finished answer and is passed on as it is.
asio::awaitable<ToolCallResult> personal_day_sources(const PersonalToolServices& services, PersonalToolRun& run) {
  auto choice = co_await day_choice(services, run);
  if (auto* result = std::get_if<ToolCallResult>(&choice)) co_return std::move(*result);
  const auto& chosen = std::get<work_lead::DaySourcesReply>(choice);
  // The tasks consent is not written here: the store takes a consent only from the person's own answer, so
  // list_tasks and the notes tools ask for it themselves when it was never given.
  Json sources = Json::array();
  for (const std::string& id : chosen.ids) {
    const auto app = work_lead::day_source_row(id);
    if (!app) continue;
    Json source{{"name", app->name}, {"read", app->reads}};
    // Looked up again by id because a choice carries ids alone, and one from the request or from
    // memory never went through day_candidates.
    if (const auto connection = run.day_source_connection(app->id)) {
      run.note_access_choice(fmt::format("Use {}", *connection));
      source["part"] = Json{{"title", app->name}, {"helper", "connection"}, {"service", *connection}};
    } else {
      // Without a connection the part names the app's web host as its service and carries a brief;
      // the connection form has no brief.
      source["part"] = Json{{"title", app->name},
                            {"helper", "browser"},
                            {"service", app->web_host},
                            {"brief", fmt::format(fmt::runtime(kDayBrowseBrief), app->web_host)}};
    }
    sources.push_back(std::move(source));
  }
  // The tasks get no "part", since kDayHow tells the model to read them itself while the apps'
  // parts run.
  if (chosen.read_tasks) {
    sources.push_back(Json{{"name", work_lead::kBuiltInDaySourceLabel}, {"read", kDayTasksReads}});
  }
  // Reached when the choice held no known app and did not include the tasks.
  if (sources.empty()) {
    co_return tool_text_result("The person chose no source; plan from what they said in the request.");
  }
  co_return tool_text_result(personal_compact(Json{{"how", kDayHow}, {"sources", std::move(sources)}}));
}

}  // namespace

// Shortens text to at most limit characters, the ellipsis included, and cuts at a word's end when
// that keeps more than half. With limit 12, "buy milk and bread" is first cut to "buy milk an";
// its last space, at 8, lies beyond 6, so the result is "buy milk…". "hello wonderful world" has
// its space at 5, too early, and becomes "hello wonde…".
std::string clip_text(std::string_view text, std::size_t limit) {
  const auto chars = u8::count_chars(text);
  // Text that fits comes back untouched, trailing space included; when the characters cannot be
  // counted, it goes on to the cut.
  if (chars && *chars <= limit) return std::string(text);
  // Has to come before limit - 1, which would wrap around to a huge unsigned number for 0.
  if (limit == 0) return {};
  std::string_view kept = u8::first_chars(text, limit - 1);
  std::size_t last_space = std::string_view::npos;
  for (std::size_t pos = 0; pos < kept.size();) {
    const std::size_t start = pos;
    const auto c = u8::next(kept, pos);
    if (!c) break;
    if (u8::is_white_space(*c)) last_space = start;
  }
  if (last_space != std::string_view::npos && last_space > limit / 2) kept = kept.substr(0, last_space);
  // Trims again because several spaces in a row would leave some standing before the ellipsis.
  return std::string(personal_trim_end(kept)) + std::string(kPersonalEllipsis);
}

// Formats Unix milliseconds as a UTC calendar date of exactly ten characters, the fixed width that
// personal_task_entry needs to compare dates as text.
std::string date_text(std::int64_t unix_ms) {
  // Four-digit years only: a time outside them, as a stored or listed text may carry, shows as the nearest end.
  constexpr std::int64_t kFirstMs = -62'167'219'200'000;  // 0000-01-01
  constexpr std::int64_t kLastMs = 253'402'300'799'999;   // 9999-12-31, last millisecond
  unix_ms = std::clamp(unix_ms, kFirstMs, kLastMs);
  // Rounds down, not towards zero: -1 ms belongs to 1969-12-31, while a plain duration_cast would
  // give day 0, 1970-01-01.
  const auto day = std::chrono::floor<std::chrono::days>(std::chrono::sys_time<std::chrono::milliseconds>(
      std::chrono::milliseconds(unix_ms)));
  const std::chrono::year_month_day date(day);
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

// Puts the model's own "why", clipped, behind the fixed question: a why of "To find the recipe."
// gives "Use your notes? To find the recipe.". Without one the question stands alone.
std::string consent_question(WorkContextConsentSource source, const nlohmann::json& arguments) {
  const std::string why = clip_text(personal_argument(arguments, "why"), kPersonalWhyChars);
  const std::string_view question = personal_consent_words(source).question;
  if (why.empty()) return std::string(question);
  return fmt::format("{} {}", question, why);
}

// Anything that is not a yes is stored as a no. The answer is judged by the same
// consent_answer_is_yes that ask_context_consent uses, so the stored decision and the running tool
// agree.
PersonalRequest consent_decision_request(core::work::ids::WorkId work, WorkContextConsentSource source,
                                         std::string_view answer) {
  return pr::ContextConsent{work, source, consent_answer_is_yes(answer)};
}

// An empty result means the tool may read; otherwise the caller has to return the given result at
// once. The stored decision is tried first, so the person is asked only while there is neither a
// yes nor a no.
asio::awaitable<std::optional<ToolCallResult>> ask_context_consent(const PersonalToolServices& services,
                                                                   PersonalToolRun& run,
                                                                   const nlohmann::json& arguments,
                                                                   WorkContextConsentSource source) {
  auto stored = co_await services.store->call(run.profile(), pr::ContextConsent{run.work(), source, std::nullopt});
  const auto* consent = std::get_if<personal_reply::Consent>(&stored);
  // If the stored decision cannot be learned, the tool stops here: an earlier no might otherwise
  // be passed over.
  if (!consent) co_return tool_error_result("unavailable right now; carry on without it");
  if (consent->answer == PersonalConsent::Yes) co_return std::nullopt;
  if (consent->answer == PersonalConsent::No) co_return personal_refused_consent(source);
  // The decision is stored by the person's own answer command, which the store accepts as theirs; a write from here
  // would carry the model's origin and be refused, so this call only reads what the answer was.
  const auto answer =
      co_await run.ask(consent_question(source, arguments), {std::string("Allow"), std::string("Not now")}, source);
  // No answer ends this call without being treated as a refusal, so the text does not forbid
  // asking again.
  if (!answer) co_return tool_text_result("The person didn't answer; carry on without it.");
  if (consent_answer_is_yes(*answer)) co_return std::nullopt;
  co_return personal_refused_consent(source);
}

// The parameters are taken by value because a coroutine can outlive its caller's arguments. The
// handlers take references into this frame, which holds as long as each is awaited here and not
// started on its own.
asio::awaitable<ToolCallResult> dispatch_personal_tool(PersonalToolServices services,
                                                       agentic::provider_transport::LeadToolCall call,
                                                       std::shared_ptr<PersonalToolRun> run) {
  const std::string_view name = call.name;
  if (name == "remember") co_return co_await personal_remember(services, *run, call.arguments);
  if (name == "recall") co_return co_await personal_recall(services, *run, call.arguments);
  if (name == "search_history") co_return co_await personal_search_history(services, *run, call.arguments);
  if (name == "search_notes") co_return co_await personal_search_notes(services, *run, call.arguments);
  if (name == "read_note") co_return co_await personal_read_note(services, *run, call.arguments);
  if (name == "list_tasks") co_return co_await personal_list_tasks(services, *run, call.arguments);
  if (name == "list_tabs") co_return co_await personal_list_tabs(services, *run, call.arguments);
  if (name == "day_sources") co_return co_await personal_day_sources(services, *run);
  // Names match exactly, so a misspelled tool ends here as an error for the model.
  co_return tool_error_result("unknown tool");
}

}  // namespace nomvel::app::work_personal
