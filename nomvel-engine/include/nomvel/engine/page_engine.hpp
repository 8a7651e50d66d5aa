#pragma once
// The page engine as the desktop's ports reach it: tasks posted to the UI thread, the page reader's tokens, queries
// to the page helper of a tab, the pending picks and the site styles of each profile. Everything but `post` runs on
// the UI thread, inside a posted task.
//
// Until the engine host lands, `UiThreadEngine` stands in for it: one thread drains the queue of tasks, and the
// page helper's queries are recorded instead of run in a page.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/page_answer_reader.hpp"
#include "nomvel/engine/page_registry.hpp"
#include "nomvel/engine/site_styles.hpp"

namespace nomvel::engine {

// A tab's or a profile's 128-bit identifier.
using EngineKey = core::Ulid;
// Names one page of a tab as the page reader knows it.
using PageToken = std::uint64_t;


class PageEngine;
using EngineTask = std::move_only_function<void(PageEngine&)>;

// A pick in progress in a tab: its page, and what to call when it ends (with no result when it is cancelled).
struct PendingPick {
  PageToken token = 0;
  std::move_only_function<void(std::optional<std::string>)> completion;
};

class PageEngine {
 public:
  virtual ~PageEngine() = default;
  // Hands the task to the UI thread; false when the engine no longer takes tasks (the task is dropped).
  virtual bool post(EngineTask task) = 0;

  // UI thread only.
  virtual std::optional<PageToken> page_reader_lookup(EngineKey tab) = 0;
  // Runs the query in the page helper of the tab's page; a tab the engine does not know, or a token that no longer
  // names its page, is answered at once without reaching the page.
  virtual void run_page_query(EngineKey tab, PageToken token, std::string query,
                              std::function<void(std::string_view answer)> answer) = 0;
  // Starts the element picker on the tab's page; `done` gets the page's answer once the person picked ("P:" and the
  // pick's record), or the read's outcome code when it ended without one (cancelled, the page changed, refused).
  using PickDone = std::move_only_function<void(std::expected<std::string, std::uint8_t>)>;
  virtual void start_element_pick(EngineKey tab, PageToken token, PickDone done) = 0;
  // Takes the tab's pending pick out of the table.
  virtual std::optional<PendingPick> take_pending_pick(EngineKey tab) = 0;
  // Reads the elements of the tab's page (its document the token's) into the page registry; `done` gets how many
  // were recorded, or none when nothing was.
  using ElementsRead = std::move_only_function<void(std::optional<std::size_t>)>;
  virtual void read_page_elements(EngineKey tab, PageToken token, ElementsRead done) = 0;
  // Runs a page recipe of at most 12 steps on the tab's page over its last read of that page, the flag telling the
  // page to keep its motion down; `done` gets the ids of the steps the page carried out (none ran: empty).
  using RecipeDone = std::move_only_function<void(std::vector<std::uint8_t>)>;
  virtual void run_page_recipe(EngineKey tab, PageToken token, std::vector<RecipeStepRequest> steps,
                               bool reduce_motion, RecipeDone done) = 0;
  // Stores the profile's stylesheet for a site (an empty one removes the site's), then has the profile's views
  // re-apply their content styles. Dropped for a retired profile, an empty site or more than 16,384 bytes; at 4,096
  // sites a new site is not added, and the views still re-apply.
  virtual void set_profile_site_style(EngineKey profile, std::string site, Stylesheet stylesheet) = 0;
  // Runs a structured request on the tab's page (kind 0 a semantic read, 2 an action, each one command of the page's
  // semantic runtime): `done` gets the runtime's answer, or the code the request ended with (1 the page changed,
  // 2 refused or failed). An engine without pages refuses every request.
  using RequestDone = std::move_only_function<void(std::expected<std::string, std::uint8_t>)>;
  virtual void run_page_request(EngineKey, PageToken, std::uint8_t, std::string, RequestDone done) {
    if (done) done(std::unexpected(std::uint8_t{2}));
  }
  // Reads the tab's page through its page reader: the form's semantic query runs on the token's document and its
  // reply hears the numbered reading (kept for later actions), or the reason it ended without one (0 loading, 1 the
  // page changed, 2 and above refused or failed). An engine without pages answers 2.
  virtual void run_page_reading(EngineKey tab, PageToken token, PageReaderForm form);
  // Asks the tab's page every 200 ms, for `window`, whether the person pressed, typed, scrolled or touched it;
  // `touched` hears each time they did (on the UI thread). A zero window stops the asking; a new window replaces the
  // one open. An engine without pages asks nothing.
  virtual void watch_page_touches(EngineKey, std::chrono::milliseconds, std::function<void()>) {}
};

// The stand-in engine: a UI thread draining a queue of tasks, with the tables a test sets up and reads back.
class UiThreadEngine final : public PageEngine {
 public:
  // What reached a page helper.
  struct Query {
    EngineKey tab;
    PageToken token = 0;
    std::string text;
    friend bool operator==(const Query&, const Query&) = default;
  };
  // What reached a page as a recipe.
  struct RecipeRun {
    EngineKey tab;
    PageToken token = 0;
    std::vector<RecipeStepRequest> steps;
    bool reduce_motion = false;
    friend bool operator==(const RecipeRun&, const RecipeRun&) = default;
  };

  UiThreadEngine();
  ~UiThreadEngine() override;
  UiThreadEngine(const UiThreadEngine&) = delete;
  UiThreadEngine& operator=(const UiThreadEngine&) = delete;

  bool post(EngineTask task) override;
  std::optional<PageToken> page_reader_lookup(EngineKey tab) override;
  void run_page_query(EngineKey tab, PageToken token, std::string query,
                      std::function<void(std::string_view answer)> answer) override;
  // Recorded as the query "Q1:pick:" and kept as the tab's pending pick: its completion's text is the answer, and
  // none ends it as cancelled.
  void start_element_pick(EngineKey tab, PageToken token, PickDone done) override;
  std::optional<PendingPick> take_pending_pick(EngineKey tab) override;
  // The stand-in has no page to read: the read is recorded as the query "Q1:elements" and answered none, and so a
  // recipe has no elements: a run on the tab's page is recorded and answered an empty list, like any other.
  void read_page_elements(EngineKey tab, PageToken token, ElementsRead done) override;
  void run_page_recipe(EngineKey tab, PageToken token, std::vector<RecipeStepRequest> steps, bool reduce_motion,
                       RecipeDone done) override;
  void set_profile_site_style(EngineKey profile, std::string site, Stylesheet stylesheet) override;

  // Waits until every task posted before the call has run.
  void drain();

  void set_page(EngineKey tab, PageToken token);
  void add_pending_pick(EngineKey tab, PendingPick pick);
  void retire_profile(EngineKey profile);
  std::vector<Query> queries() const;
  std::vector<RecipeRun> recipe_runs() const;
  std::map<std::string, std::string> site_styles(EngineKey profile) const;
  std::size_t style_reapplications(EngineKey profile) const;

 private:
  mutable std::mutex mutex_;
  std::map<EngineKey, PageToken> pages_;
  std::map<EngineKey, PendingPick> picks_;
  std::map<EngineKey, SiteStyleTable> styles_;
  std::map<EngineKey, std::size_t> reapplied_;
  std::set<EngineKey> retired_;
  std::vector<Query> queries_;
  std::vector<RecipeRun> recipe_runs_;
  std::optional<base::Sender<EngineTask>> tasks_;
  base::Thread ui_thread_;
};

class EngineHost;
class MainLoopDispatcher;

// The page engine on the engine host: a task goes through the main loop's dispatcher and then runs as a host task;
// the page reader's tokens are the committed documents' navigation epochs (the owner registry), and a query's kind
// follows from its text. A query whose token is not the committed epoch, or that finds no page reader, is answered
// with an empty text at once. A profile's site styles go to the host's style table, and its views re-apply them.
class HostPageEngine final : public PageEngine, public std::enable_shared_from_this<HostPageEngine> {
 public:
  explicit HostPageEngine(std::shared_ptr<MainLoopDispatcher> dispatcher);
  bool post(EngineTask task) override;
  std::optional<PageToken> page_reader_lookup(EngineKey tab) override;
  void run_page_query(EngineKey tab, PageToken token, std::string query,
                      std::function<void(std::string_view answer)> answer) override;
  // The picker's page read of the tab's document.
  void start_element_pick(EngineKey tab, PageToken token, PickDone done) override;
  // The tab's open page read, its token the read's document; completing it ends the read.
  std::optional<PendingPick> take_pending_pick(EngineKey tab) override;
  // The token is the document's epoch and the owner of the record the recipe is built on.
  void read_page_elements(EngineKey tab, PageToken token, ElementsRead done) override;
  void run_page_recipe(EngineKey tab, PageToken token, std::vector<RecipeStepRequest> steps, bool reduce_motion,
                       RecipeDone done) override;
  void set_profile_site_style(EngineKey profile, std::string site, Stylesheet stylesheet) override;
  // Through the tab's page reader, its document the token's.
  void run_page_request(EngineKey tab, PageToken token, std::uint8_t kind, std::string body, RequestDone done) override;
  // The same road, its answer read by the page reader for the form's caller.
  void run_page_reading(EngineKey tab, PageToken token, PageReaderForm form) override;
  // On the tab's page reader, whatever its document.
  void watch_page_touches(EngineKey tab, std::chrono::milliseconds window, std::function<void()> touched) override;

 private:
  std::shared_ptr<MainLoopDispatcher> dispatcher_;
  std::uint64_t requests_ = 0;     // the structured requests' ids
  EngineHost* running_ = nullptr;  // the host of the task running now (UI thread only)
};

}  // namespace nomvel::engine
