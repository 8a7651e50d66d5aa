/*
 * Finds extra launcher results for a typed query, from the profile's notes and from a search
 * engine's suggestion service. plan_search_sources decides from the text and the notes switch
 * which of the two may run, and the task is then registered under its session id, where a newer
 * task aborts the older one. The two senders are coroutines that give their blocking work to jobs
 * and look at the task's abort flag after the last wait, before they add rows through the ports.
 * One mutex guards the task map and the sequence counter, while the abort flags are atomics set
 * outside it.
 */
#include "nomvel/desktop/search_sources.hpp"

#include <algorithm>
#include <utility>

#include "nomvel/app/lookup/task_note.hpp"
#include "nomvel/app/shell/launcher_search.hpp"
#include "nomvel/core/note_records.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/search/suggestions.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/launcher_commands.hpp"
#include "nomvel/url/url.hpp"

#include <nlohmann/json.hpp>

namespace nomvel::desktop {

// Absent shortcut text and text that does not parse end the same way, with the built-in shortcuts.
// A missing engine name is read as "duckduckgo".
SuggestionSettings suggestion_settings_from(const std::optional<std::string>& engine, bool may_fetch,
                                            const std::optional<std::string>& shortcuts_text) {
  SuggestionSettings settings;
  settings.engine = core::search::parse_search_engine_id(engine.value_or("duckduckgo"));
  settings.may_fetch = may_fetch;
  auto parsed = shortcuts_text ? core::search::shortcuts::parse_search_shortcuts(*shortcuts_text) : std::nullopt;
  settings.shortcuts = parsed ? std::move(*parsed) : core::search::shortcuts::builtin_search_shortcuts();
  return settings;
}

// The two sources measure different strings: notes test the text left once the scope is taken off,
// the web tests the whole query. A query scoped to notes therefore never plans a web request.
SearchSourcePlan plan_search_sources(std::string_view query, bool notes_enabled) {
  const core::search::ScopedText scoped = core::search::parse_search_scope(query);
  SearchSourcePlan plan;
  plan.searched = std::string(scoped.text);
  const bool unscoped = scoped.scope == core::search::SearchScope::All;
  plan.notes = (unscoped || scoped.scope == core::search::SearchScope::Notes) && !scoped.text.empty() &&
               scoped.text.size() <= kMaxNotesSearchBytes && notes_enabled;
  // A word beginning with "!" may name a shortcut whose own engine suggests.
  bool bang = false;
  // Looks for a "!" at the start or right after white space. "cats !w" matches at index 5, while
  // "wow!" does not, because the byte before its "!" is a letter.
  for (std::size_t at = 0; at < query.size() && !bang; ++at) {
    bang = query[at] == '!' && (at == 0 || core::utf8::is_white_space(static_cast<unsigned char>(query[at - 1])));
  }
  // A bang lets a query through that the text rule alone would refuse. That is not the last word:
  // send_suggestions applies the same rule again to the text left after the shortcut is split off,
  // before it builds a URL.
  plan.web =
      unscoped && query.size() <= kMaxSearchQueryBytes && (core::search::suggestion_text_is_allowed(query) || bang);
  return plan;
}

// Expects an array holding the echoed query and then a list of strings. For a search of "Cat ",
// the body ["cat",["cat food","cats"]] gives two rows; a body of another shape, or one that echoes
// another query, gives none.
std::vector<ipc::SearchResult> read_suggestion_answer(std::string_view body, std::string_view searched,
                                                      core::search::SearchEngine engine,
                                                      const core::search::shortcuts::SearchShortcut* shortcut) {
  std::vector<ipc::SearchResult> results;
  // With exceptions switched off, malformed JSON comes back as a discarded value, which fails the
  // is_array test below.
  const auto answer = nlohmann::json::parse(body, nullptr, false);
  if (!answer.is_array() || answer.size() < 2 || !answer[0].is_string() || !answer[1].is_array()) return results;
  const std::string echoed = answer[0].get<std::string>();
  // Case is ignored for ASCII letters only, so an echo that changes the case of an accented letter
  // counts as a different query.
  if (!core::utf8::ascii_iequals(core::utf8::trim_white_space(echoed), core::utf8::trim_white_space(searched))) {
    return results;
  }
  std::vector<std::string> seen;
  for (const auto& item : answer[1]) {
    // The cap counts accepted rows, so refused items do not use up places.
    if (results.size() == kMaxSuggestionResults) break;
    if (!item.is_string()) continue;
    const std::string raw = item.get<std::string>();
    const std::string text(core::utf8::trim_white_space(raw));
    // Duplicates are compared byte for byte after trimming: " cats" and "cats" become one row,
    // "Cats" and "cats" stay two.
    if (text.empty() || text.size() > kMaxSuggestionBytes || std::ranges::find(seen, text) != seen.end()) continue;
    bool control = false;
    // The decoder moves the position on itself. A sequence it cannot decode is treated like a
    // control character, which drops the item and also ends the loop.
    for (std::size_t at = 0; at < text.size() && !control;) {
      const auto decoded = core::utf8::next(text, at);
      control = !decoded || core::utf8::is_control(*decoded);
    }
    if (control) continue;
    const auto page = shortcut ? core::search::shortcuts::shortcut_search_url(*shortcut, text)
                               : core::search::web_search_url(engine, text);
    if (!page) continue;
    seen.push_back(text);
    ipc::SearchResult result;
    result.kind = "suggestion";
    result.title = text;
    result.detail = shortcut ? shortcut->name : std::string(app::search_engine_display_name(engine));
    result.action = ipc::search_action::OpenUrl{std::string(page->href())};
    results.push_back(std::move(result));
  }
  return results;
}

SearchSources::SearchSources(std::shared_ptr<SearchSourcePorts> ports, asio::any_io_executor executor)
    : ports_(std::move(ports)), executor_(std::move(executor)) {}

// Taking the entry out of the map and setting the flag are separate steps, and the flag is set
// after the lock is released. A sender still running sees the flag through its own shared task.
void SearchSources::cancel(std::string_view session_id) {
  std::shared_ptr<Task> task;
  {
    std::lock_guard lock(mutex_);
    const auto found = tasks_.find(session_id);
    if (found == tasks_.end()) return;
    task = std::move(found->second);
    tasks_.erase(found);
  }
  task->aborted->store(true);
}

// Aborts each registered task, whatever its session prefix. Swapping the map means that a search
// registered just after the lock is released lands in the emptied map and is left running.
void SearchSources::cancel_all_newtab_searches() {
  std::map<std::string, std::shared_ptr<Task>, std::less<>> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(tasks_);
  }
  for (const auto& [session, task] : taken) task->aborted->store(true);
}

std::size_t SearchSources::running() const {
  std::lock_guard lock(mutex_);
  return tasks_.size();
}

// The sequence number is given under the lock, so numbers rise in the order in which tasks enter
// the map. If a session holds task 4 and task 5 arrives, 5 takes the slot and 4 is aborted.
std::shared_ptr<SearchSources::Task> SearchSources::register_task(std::uint64_t window,
                                                                  const ipc::SearchContext& context, std::string query,
                                                                  SearchSourcePlan plan) {
  auto task = std::make_shared<Task>(
      Task{window, context, std::move(query), std::move(plan), 0, std::make_shared<std::atomic<bool>>(false)});
  std::shared_ptr<Task> replaced;
  {
    std::lock_guard lock(mutex_);
    task->sequence = ++sequence_;
    // A session without a task gets an empty slot here, so the exchange returns null and nothing
    // is aborted.
    auto& slot = tasks_[context.session_id];
    replaced = std::exchange(slot, task);
  }
  // A request that raced in between is aborted as well.
  if (replaced) replaced->aborted->store(true);
  return task;
}

// The sequence test protects a successor: when task 4 ends after task 5 took its slot, the numbers
// differ and 5 stays registered.
void SearchSources::forget(const Task& task) {
  std::lock_guard lock(mutex_);
  const auto found = tasks_.find(task.context.session_id);
  if (found != tasks_.end() && found->second->sequence == task.sequence) tasks_.erase(found);
}

// Ends a task when its Closing is destroyed. The task leaves the map before the port is told, so
// running() no longer counts it by then. An aborted task is reported too, since the flag is not
// read here. If the owner is gone, nothing happens.
SearchSources::Closing::~Closing() {
  const auto held = owner.lock();
  if (!held) return;
  held->forget(*task);
  held->ports_->no_sources(task->window, task->context);
}

// private_scope is written only once window, profile and space all match, so a caller must not
// rely on it after a false answer. New-tab sessions pass without the launcher being asked.
bool SearchSources::still_wanted(const Task& task, bool& private_scope) {
  const auto scope = ports_->scope();
  if (!scope || scope->window_id != task.context.window_id || scope->profile_id != task.context.profile_id ||
      scope->space_id != task.context.space_id) {
    return false;
  }
  private_scope = scope->private_profile;
  return task.context.session_id.starts_with(ipc::kNewTabSessionPrefix) ||
         ports_->launcher_shows(task.context.session_id);
}

// The job captures the ports and the task by shared pointer, so neither depends on this object
// while it runs. Two things can be missing afterwards, the job's outcome and the listing inside
// it, and either ends the search without rows.
asio::awaitable<void> SearchSources::send_notes(std::shared_ptr<Task> task) {
  const auto ports = ports_;
  auto listed = co_await run_blocking_job([ports, task] {
    return ports->list_notes(task->context.profile_id, task->plan.searched, kMaxNoteResults);
  });
  if (!listed || !*listed || task->aborted->load()) co_return;
  std::vector<ipc::SearchResult> results;
  for (FoundNote& note : **listed) {
    if (results.size() == kMaxNoteResults) break;
    ipc::SearchResult result;
    result.kind = "note";
    result.title = std::move(note.title);
    result.detail = std::move(note.preview);
    result.action = ipc::search_action::OpenNote{std::move(note.id)};
    results.push_back(std::move(result));
  }
  ports_->add_results(task->window, task->context, std::move(results));
}

std::optional<base::ReplyReceiver<std::vector<std::uint8_t>>> request_source_notes(const app::ShellActorHandle& shell,
                                                                                 std::string_view profile_id,
                                                                                 std::string_view searched,
                                                                                 std::size_t limit) {
  const auto profile = core::parse_canonical_ulid(profile_id);
  if (!profile || searched.size() > kMaxNotesSearchBytes) return std::nullopt;
  core::notes::NoteQuery query;
  query.search = std::string(searched);
  // The clamp comes before the narrowing: without it a limit of 65537 would wrap to 1 in sixteen
  // bits.
  query.limit = static_cast<std::uint16_t>(std::min<std::size_t>(limit, core::notes::kNoteListMaxLimit));
  return app::request_note_listing(shell, core::ids::ProfileId(*profile), query);
}

// An answer is used only if it names the asked profile and holds a page of notes, so a late or
// mismatched reply cannot show one profile's notes in another.
std::optional<std::vector<FoundNote>> read_source_notes(std::string_view answer, std::string_view profile_id) {
  // The shell's own writing of the answer, read back as its other readers do.
  const auto reply = json::read<core::notes::NoteReply>(answer, json::persisted);
  if (!reply || reply->profile != profile_id) return std::nullopt;
  const auto* page = std::get_if<core::notes::response::Page>(&reply->response);
  if (page == nullptr) return std::nullopt;
  std::vector<FoundNote> notes;
  notes.reserve(page->items.size());
  for (const core::notes::NoteSummary& item : page->items) notes.push_back({item.id, item.title, item.preview});
  return notes;
}

asio::awaitable<void> SearchSources::send_suggestions(std::shared_ptr<Task> task) {
  const auto ports = ports_;
  const auto settings = co_await run_blocking_job([ports] { return ports->read_suggestion_settings(); });
  if (!settings || !*settings || !(*settings)->may_fetch) co_return;
  // A reference into the settings local, which the coroutine frame keeps alive across the later
  // wait. The shortcut pointer found below relies on the same lifetime.
  const SuggestionSettings& read = **settings;
  const core::search::shortcuts::ShortcutQuery split =
      core::search::shortcuts::parse_shortcut_query(read.shortcuts, task->query);
  if (!core::search::suggestion_text_is_allowed(split.query)) co_return;
  std::optional<core::search::SearchEngine> engine = read.engine;
  const core::search::shortcuts::SearchShortcut* shortcut = nullptr;
  // A named shortcut replaces the stored engine entirely. If it is not found or has no suggestion
  // engine, the search ends here instead of sending the text to the stored engine.
  if (split.shortcut_id) {
    shortcut = core::search::shortcuts::find_search_shortcut(read.shortcuts, *split.shortcut_id);
    engine = shortcut ? shortcut->suggestions : std::nullopt;
  }
  if (!engine) co_return;
  const auto request = core::search::search_suggestions_url(*engine, core::utf8::trim_white_space(split.query));
  if (!request) co_return;
  const auto body =
      co_await run_blocking_job([ports, url = std::string(request->href())] { return ports->fetch_suggestions(url); });
  // Aborting during the fetch does not interrupt it; its answer is dropped here.
  if (!body || !*body || task->aborted->load()) co_return;
  // The echo is compared with the split text, because that is what was sent, not the whole query.
  ports_->add_results(task->window, task->context, read_suggestion_answer(**body, split.query, *engine, shortcut));
}

}  // namespace nomvel::desktop
