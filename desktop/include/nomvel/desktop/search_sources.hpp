#pragma once
// The slow sources of a launcher or new-tab search: the person's notes and the search engine's suggestions. Once the
// shell took a search, the sources that apply to its query run as one task per search session; each source that
// answers hands its results to the shell, and the task's end tells the shell that nothing more follows. A newer
// request of the same session aborts the older task, which then reports nothing but its end.
//
// Only the command files and their tests include this header: it brings in Asio's coroutine support.

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/search/engines.hpp"
#include "nomvel/core/search/shortcuts.hpp"
#include "nomvel/ipc/search.hpp"

namespace nomvel::app {
class ShellActorHandle;
}
namespace nomvel::http {
class HttpClient;
}

namespace nomvel::desktop {

inline constexpr std::chrono::milliseconds kNotesSourceDelay{130};
inline constexpr std::chrono::milliseconds kSuggestionSourceDelay{60};
inline constexpr std::size_t kMaxNotesSearchBytes = 512;
inline constexpr std::size_t kMaxNoteResults = 3;
inline constexpr std::size_t kMaxSuggestionResults = 10;
inline constexpr std::size_t kMaxSuggestionAnswerBytes = 32'768;
inline constexpr std::size_t kMaxSuggestionBytes = 512;
inline constexpr std::chrono::seconds kSuggestionConnectLimit{1};
inline constexpr std::chrono::seconds kSuggestionRequestLimit{2};
// How long the notes source waits for the notes' answer before it gives up on it.
inline constexpr std::chrono::seconds kNotesSourceWait{2};

// The scope of the window the launcher serves, as the shell reported it last.
struct SearchSourceScope {
  std::string window_id;
  std::string profile_id;
  std::string space_id;
  bool private_profile = false;
};

// A note the notes library found: its identifier, title and preview line.
struct FoundNote {
  std::string id;
  std::string title;
  std::string preview;
  friend bool operator==(const FoundNote&, const FoundNote&) = default;
};

// The shell's notes of the profile asked for the notes whose text matches `searched`, not trashed, from the first
// page, at most `limit`; their answer's JSON arrives through the receiver. None for a profile id that is not a
// canonical identifier; a message the shell does not take closes the receiver unanswered.
std::optional<base::ReplyReceiver<std::vector<std::uint8_t>>> request_source_notes(const app::ShellActorHandle& shell,
                                                                                 std::string_view profile_id,
                                                                                 std::string_view searched,
                                                                                 std::size_t limit);
// The notes of a notes answer (a note reply's JSON): its page's notes when the answer is `profile_id`'s; none for
// another profile's answer, an error or anything unreadable.
std::optional<std::vector<FoundNote>> read_source_notes(std::string_view answer, std::string_view profile_id);

// The search settings the suggestions follow: the engine ("search.engine", "duckduckgo" when unset; none for an id
// that names no engine), whether they may be fetched at all (the network consent answered and "search.suggestions"
// not "false") and the shortcut list (the built-in one when unset or unreadable).
struct SuggestionSettings {
  std::optional<core::search::SearchEngine> engine;
  bool may_fetch = false;
  core::search::shortcuts::SearchShortcutList shortcuts;
};
// The settings from the stored texts of "search.engine" and "search.shortcuts" (none: unset), and whether the
// consented switch of the suggestions is on.
SuggestionSettings suggestion_settings_from(const std::optional<std::string>& engine, bool may_fetch,
                                            const std::optional<std::string>& shortcuts);

// What the sources reach outside themselves. The blocking ones run on the blocking pool.
class SearchSourcePorts {
 public:
  virtual ~SearchSourcePorts() = default;
  virtual std::optional<SearchSourceScope> scope() = 0;
  // Whether the launcher is open and shows the session with this id.
  virtual bool launcher_shows(std::string_view session_id) = 0;
  // The notes tool is not switched off.
  virtual bool notes_enabled() = 0;
  // Blocking: the first `limit` notes of the profile that match `text`, not trashed; none when the call failed or
  // the answer names another profile.
  virtual std::optional<std::vector<FoundNote>> list_notes(std::string_view profile_id, std::string_view text,
                                                           std::size_t limit) = 0;
  // Blocking; none while the settings store is not available.
  virtual std::optional<SuggestionSettings> read_suggestion_settings() = 0;
  // Blocking: a GET of `url` asking for JSON, within 1 s to connect and 2 s in all; the body when the status is 2xx
  // and the body at most 32,768 bytes; none for anything else.
  virtual std::optional<std::string> fetch_suggestions(const std::string& url) = 0;
  // The shell's messages for the window: a source's results, and that no source follows. A refusal is dropped.
  virtual void add_results(std::uint64_t window, const ipc::SearchContext& context,
                           std::vector<ipc::SearchResult> results) = 0;
  virtual void no_sources(std::uint64_t window, const ipc::SearchContext& context) = 0;
};

// The process's one client of the suggestions: HTTPS only, no redirect, 1 s to connect and 2 s in all, built on
// first use and kept (with its connections) for the next request; none when the transfer library cannot be set up.
http::HttpClient* suggestion_http_client();
// Blocking (the sources run it as a blocking job): a GET of `url` through `client` asking for JSON; the body when the
// status is 2xx and the body at most 32,768 bytes; none for anything else.
std::optional<std::string> fetch_suggestion_answer(http::HttpClient& client, const std::string& url);

// Which sources a query asks: the notes for no scope or "@notes" with 1 to 512 bytes searched while notes are on;
// the suggestions for no scope when the query is suggestible or holds a word beginning with "!".
struct SearchSourcePlan {
  bool notes = false;
  bool web = false;
  std::string searched;  // the text behind the scope
  friend bool operator==(const SearchSourcePlan&, const SearchSourcePlan&) = default;
};
SearchSourcePlan plan_search_sources(std::string_view query, bool notes_enabled);

// The suggestions of an engine's answer for `searched`: only an array whose first element is the searched text
// (trimmed, in any ASCII case) and whose second is an array; of that, at most 10 distinct trimmed texts of 1 to 512
// bytes without control characters that give a search page. With `shortcut` the pages are the shortcut's and the
// detail its name. An answer of another shape gives none.
std::vector<ipc::SearchResult> read_suggestion_answer(std::string_view body, std::string_view searched,
                                                      core::search::SearchEngine engine,
                                                      const core::search::shortcuts::SearchShortcut* shortcut);

// The process's running source tasks, one per search session; starting one aborts the older of its session.
class SearchSources : public std::enable_shared_from_this<SearchSources> {
 public:
  SearchSources(std::shared_ptr<SearchSourcePorts> ports, asio::any_io_executor executor);

  // The shell took the search of `query` under `context` for `window`: the sources that apply start, or the shell
  // is told at once that none follows.
  template <class Timer = asio::steady_timer>
  void start(std::uint64_t window, const ipc::SearchContext& context, std::string query);
  // The session's task is aborted and leaves the registry (the launcher's session ended, or the page cancelled).
  void cancel(std::string_view session_id);
  // Every task is aborted and the registry left empty (a search setting changed: no answer under the old one may
  // still arrive).
  void cancel_all_newtab_searches();
  std::size_t running() const;

 private:
  struct Task {
    std::uint64_t window = 0;
    ipc::SearchContext context;
    std::string query;
    SearchSourcePlan plan;
    std::uint64_t sequence = 0;
    std::shared_ptr<std::atomic<bool>> aborted;
  };
  // Runs once when the task ends, however it ends: the registry entry goes while it is still this task's, and the
  // shell is told that no source follows.
  struct Closing {
    std::weak_ptr<SearchSources> owner;
    std::shared_ptr<Task> task;
    ~Closing();
  };
  std::shared_ptr<Task> register_task(std::uint64_t window, const ipc::SearchContext& context, std::string query,
                                      SearchSourcePlan plan);
  void forget(const Task& task);
  bool still_wanted(const Task& task, bool& private_scope);
  template <class Timer>
  asio::awaitable<void> run(std::shared_ptr<Task> task);
  template <class Timer>
  asio::awaitable<void> notes_source(std::shared_ptr<Task> task);
  template <class Timer>
  asio::awaitable<void> suggestions_source(std::shared_ptr<Task> task, bool private_scope);
  asio::awaitable<void> send_notes(std::shared_ptr<Task> task);
  asio::awaitable<void> send_suggestions(std::shared_ptr<Task> task);

  std::shared_ptr<SearchSourcePorts> ports_;
  asio::any_io_executor executor_;
  mutable std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Task>, std::less<>> tasks_;
  std::uint64_t sequence_ = 0;
};

template <class Timer>
void SearchSources::start(std::uint64_t window, const ipc::SearchContext& context, std::string query) {
  cancel(context.session_id);
  SearchSourcePlan plan = plan_search_sources(query, ports_->notes_enabled());
  if (!plan.notes && !plan.web) return ports_->no_sources(window, context);
  auto task = register_task(window, context, std::move(query), std::move(plan));
  asio::co_spawn(executor_, run<Timer>(std::move(task)), asio::detached);
}

template <class Timer>
asio::awaitable<void> SearchSources::run(std::shared_ptr<Task> task) {
  // Aborted before it first ran: it was never under way, and tells nobody.
  if (task->aborted->load()) co_return;
  const Closing closing{weak_from_this(), task};
  bool private_scope = false;
  if (!still_wanted(*task, private_scope)) co_return;
  using namespace asio::experimental::awaitable_operators;
  co_await (notes_source<Timer>(task) && suggestions_source<Timer>(task, private_scope));
}

template <class Timer>
asio::awaitable<void> SearchSources::notes_source(std::shared_ptr<Task> task) {
  if (!task->plan.notes) co_return;
  Timer wait(co_await asio::this_coro::executor, kNotesSourceDelay);
  co_await wait.async_wait(asio::use_awaitable);
  if (!task->aborted->load()) co_await send_notes(std::move(task));
}

template <class Timer>
asio::awaitable<void> SearchSources::suggestions_source(std::shared_ptr<Task> task, bool private_scope) {
  Timer wait(co_await asio::this_coro::executor, kSuggestionSourceDelay);
  co_await wait.async_wait(asio::use_awaitable);
  if (private_scope || !task->plan.web || task->aborted->load()) co_return;
  co_await send_suggestions(std::move(task));
}

}  // namespace nomvel::desktop
