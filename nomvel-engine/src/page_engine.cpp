/*
 * Runs posted engine tasks one after another on a thread of its own and keeps its records of
 * pages, queries, recipe runs, picks and site styles under one mutex. Page calls run on the
 * caller's thread: they compare the given token with the one set for the tab and record the
 * request if it matches. Queries, element reads and recipes get a fixed answer at once, while a
 * pick waits until it is taken. The const methods return copies of the records or a count.
 */
#include "nomvel/engine/page_engine.hpp"

#include <utility>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_reader.hpp"

namespace nomvel::engine {

// Answers with kPageReadFailed whatever the key and token are. The form's body moves into the
// ended request, so the answer goes out through it.
void PageEngine::run_page_reading(EngineKey, PageToken, PageReaderForm form) {
  answer_ended_page_request(CurrentPageRequest{std::nullopt, 0, std::move(form.body)}, kPageReadFailed);
}

namespace {
// Room for the tasks of a burst of port calls; a task that finds no room is dropped, since no caller may wait.
constexpr std::size_t kUiQueueCapacity = 65'536;
}  // namespace

// The thread captures this, so the engine must outlive it; the destructor sees to that by joining.
// If the thread cannot be started, ui_thread_ stays unjoinable and post returns false.
UiThreadEngine::UiThreadEngine() {
  auto [sender, receiver] = base::make_channel<EngineTask>(kUiQueueCapacity);
  tasks_.emplace(std::move(sender));
  auto started = base::Thread::start("engine-ui", [this, receiver = std::move(receiver)]() mutable {
    for (;;) {
      auto task = receiver.recv();
      if (!task) return;
      (*task)(*this);
    }
  });
  if (started) ui_thread_ = std::move(*started);
}

UiThreadEngine::~UiThreadEngine() {
  tasks_.reset();  // the UI thread ends once it has run what is queued
  static_cast<void>(ui_thread_.join_until(platform::Clock::time_point::max()));
}

// Does not wait for room. False means the task was not queued: the queue is full, the thread did
// not start or the sender is gone.
bool UiThreadEngine::post(EngineTask task) {
  return tasks_ && ui_thread_.joinable() && tasks_->try_send(std::move(task)).has_value();
}

// The token is a snapshot. If set_page gives the tab a new one afterwards, a call that still
// carries the old token no longer matches and is not recorded.
std::optional<PageToken> UiThreadEngine::page_reader_lookup(EngineKey tab) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(tab);
  if (it == pages_.end()) return std::nullopt;
  return it->second;
}

void UiThreadEngine::run_page_query(EngineKey tab, PageToken token, std::string query,
                                    std::function<void(std::string_view answer)> answer) {
  {
    std::lock_guard lock(mutex_);
    const auto it = pages_.find(tab);
    if (it == pages_.end() || it->second != token) {
      // Answered at once: the query never reaches a page.
      if (answer) answer("");
      return;
    }
    queries_.push_back(Query{tab, token, std::move(query)});
  }
  if (answer) answer("1");
}

// done gets nullopt whether or not the page matched; only queries() shows that the read was
// recorded.
void UiThreadEngine::read_page_elements(EngineKey tab, PageToken token, ElementsRead done) {
  {
    std::lock_guard lock(mutex_);
    const auto it = pages_.find(tab);
    if (it != pages_.end() && it->second == token) {
      queries_.push_back(Query{tab, token, std::string(kPageElementsQuery)});
    }
  }
  // Called once the scope above has dropped the lock, so done may call back into this engine.
  if (done) done(std::nullopt);
}

void UiThreadEngine::run_page_recipe(EngineKey tab, PageToken token, std::vector<RecipeStepRequest> steps,
                                     bool reduce_motion, RecipeDone done) {
  {
    std::lock_guard lock(mutex_);
    const auto it = pages_.find(tab);
    if (it != pages_.end() && it->second == token) {
      recipe_runs_.push_back(RecipeRun{tab, token, std::move(steps), reduce_motion});
    }
  }
  if (done) done({});
}

void UiThreadEngine::start_element_pick(EngineKey tab, PageToken token, PickDone done) {
  std::lock_guard lock(mutex_);
  const auto it = pages_.find(tab);
  if (it == pages_.end() || it->second != token) {
    if (done) done(std::unexpected(kPageReadOwnerChanged));
    return;
  }
  queries_.push_back(Query{tab, token, std::string(kPickQueryPrefix)});
  // Adapts the stored answer to done: text is passed on as a value, and nullopt becomes the error
  // kPageReadNone.
  picks_[tab] = PendingPick{token, [done = std::move(done)](std::optional<std::string> answer) mutable {
                              if (!done) return;
                              if (answer) return done(std::move(*answer));
                              done(std::unexpected(kPageReadNone));
                            }};
}

// Find, move and erase happen under one lock, so two callers cannot take the same pick; the later
// one gets nullopt.
std::optional<PendingPick> UiThreadEngine::take_pending_pick(EngineKey tab) {
  std::lock_guard lock(mutex_);
  const auto it = picks_.find(tab);
  if (it == picks_.end()) return std::nullopt;
  PendingPick pick = std::move(it->second);
  picks_.erase(it);
  return pick;
}

void UiThreadEngine::set_profile_site_style(EngineKey profile, std::string site, Stylesheet stylesheet) {
  std::lock_guard lock(mutex_);
  // Read before the sheet is moved away below. A null sheet counts as 0 bytes and so passes the
  // size check.
  const std::size_t size = stylesheet ? stylesheet->size() : 0;
  if (retired_.contains(profile) || size > kMaxSiteStyleBytes || site.empty()) return;
  // A site that finds no room is not added; the views still re-apply.
  static_cast<void>(store_site_style(styles_[profile], std::move(site), std::move(stylesheet)));
  ++reapplied_[profile];
}

// Tasks run in the order they were queued, so once this one replies, those queued before it have
// finished. It returns at once if the post fails. It must not be called from a task on the UI
// thread, which would wait for a task queued behind itself.
void UiThreadEngine::drain() {
  auto [sender, receiver] = base::make_reply<bool>();
  if (!post([done = std::move(sender)](PageEngine&) mutable { done.send(true); })) return;
  static_cast<void>(receiver.recv_until(platform::Clock::time_point::max()));
}

void UiThreadEngine::set_page(EngineKey tab, PageToken token) {
  std::lock_guard lock(mutex_);
  pages_[tab] = token;
}

void UiThreadEngine::add_pending_pick(EngineKey tab, PendingPick pick) {
  std::lock_guard lock(mutex_);
  picks_[tab] = std::move(pick);
}

// Bars later style changes for the profile; styles already stored stay readable through
// site_styles.
void UiThreadEngine::retire_profile(EngineKey profile) {
  std::lock_guard lock(mutex_);
  retired_.insert(profile);
}

std::vector<UiThreadEngine::Query> UiThreadEngine::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

std::vector<UiThreadEngine::RecipeRun> UiThreadEngine::recipe_runs() const {
  std::lock_guard lock(mutex_);
  return recipe_runs_;
}

std::map<std::string, std::string> UiThreadEngine::site_styles(EngineKey profile) const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::string> out;
  if (const auto it = styles_.find(profile); it != styles_.end()) {
    for (const auto& [site, sheet] : it->second) {
      // Copies the bytes, so the result does not depend on the sheet's lifetime. There is no null
      // check here: styles_ must hold no null sheet.
      out.emplace(site, std::string(reinterpret_cast<const char*>(sheet->data()), sheet->size()));
    }
  }
  return out;
}

std::size_t UiThreadEngine::style_reapplications(EngineKey profile) const {
  std::lock_guard lock(mutex_);
  const auto it = reapplied_.find(profile);
  return it == reapplied_.end() ? 0 : it->second;
}

}  // namespace nomvel::engine
