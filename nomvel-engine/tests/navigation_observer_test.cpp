/*
 * Feeds navigation events to a NavigationObserver and checks what it leaves behind in the view's
 * cell, the page records, the emitted events and the posted tasks. Rig wires one observer to
 * recording neighbours: feed() hands it an event directly, and the test then reads the neighbours'
 * call lists and the cell. Most tests go through with_host, since the commit's follow-up needs an
 * installed host on the UI thread. One test raises the events from a fake web view instead, and
 * the last sends an event to a ViewEventTarget without any observer. Navigation ids tie the events
 * of one load together, while epochs identify the documents in the cell.
 */
#include "nomvel/engine/navigation_observer.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/platform/webview2/fake/world.hpp"
#include "ui_thread.hpp"

namespace navigation_observer_test {

using namespace nomvel::engine;
using Kind = NavigationEventKind;
using nomvel::core::SiteKey;
using ui_thread::on_ui_thread;

std::string site_text(const std::optional<SiteKey>& site) {
  return site ? site->scheme + "://" + site->host + ":" + std::to_string(site->port) : "none";
}

// Stands in for the auth prompts and logs the calls in order. With busy set, in_use() answers true
// and a commit is expected to leave this record alone.
struct Prompts final : AuthPromptTarget {
  bool busy = false;
  std::optional<std::uint32_t> open_prompt;
  std::vector<std::string> calls;
  bool in_use() const override { return busy; }
  void set_pending_site(std::optional<SiteKey> site) override { calls.push_back("pending " + site_text(site)); }
  void set_committed_site(std::optional<SiteKey> site) override { calls.push_back("committed " + site_text(site)); }
  std::optional<std::uint32_t> clear_auth_prompts() override {
    calls.push_back("reset");
    // The exchange empties open_prompt, so a prompt is handed over once: a start and a commit both
    // reset, yet the second reset returns nullopt and no second HttpAuthEnded event follows.
    return std::exchange(open_prompt, std::nullopt);
  }
};

// Logs what the observer tells the agent's page record. The value in state is the answer to
// document_committed, and it comes out again through page_reader_state once the commit has run.
struct Agent final : AgentPageRecord {
  bool busy = false;
  std::uint8_t state = 0;
  std::vector<std::string> calls;
  bool in_use() const override { return busy; }
  void navigation_started() override { calls.push_back("started"); }
  std::uint8_t document_committed(std::uint64_t epoch) override {
    calls.push_back("committed " + std::to_string(epoch));
    return state;
  }
  void reevaluate() override { calls.push_back("reevaluate"); }
};

// Records the follow-up tasks instead of doing their work. The strings in ran give the order
// across the three kinds of task; ended also keeps the whole ended task, because tests check its
// restored, epoch and expectation fields.
struct Bodies final : NavigationTaskBodies {
  std::vector<std::string> ran;
  std::vector<NavigationEndedTask> ended;
  void presentation_rearm(EngineHost&, PresentationRearmTask task) override {
    ran.push_back("rearm " + std::to_string(task.epoch));
  }
  void load_completed(EngineHost&, LoadCompletedTask task) override {
    ran.push_back("completed " + std::to_string(task.epoch));
  }
  void navigation_ended(EngineHost&, NavigationEndedTask task) override {
    // Written before the task is moved into ended on the next line, so the label is taken from an
    // intact task.
    ran.push_back("ended " + std::to_string(task.ended_epoch));
    ended.push_back(std::move(task));
  }
};

// One view's observer with recording neighbours, on a UI thread whose host runs every posted task at once.
struct Rig {
  // The low half is replaced by the constructor's id. Page reader entries are looked up by this
  // key, so tests that check them pass an id of their own.
  ViewKey view{0x0B5E'0001, 1};
  SharedViewCell cell = new_view_cell();
  std::shared_ptr<Prompts> prompts = std::make_shared<Prompts>();
  std::shared_ptr<CommittedSiteRecord> page_state = std::make_shared<CommittedSiteRecord>();
  std::shared_ptr<Agent> agent = std::make_shared<Agent>();
  std::shared_ptr<Bodies> bodies = std::make_shared<Bodies>();
  ViewLiveFlag live = std::make_shared<std::atomic<bool>>(true);
  std::vector<std::string> events;
  std::vector<std::string> rekeys;
  std::shared_ptr<nomvel::core::blocker::ActivityCell> activity = nomvel::core::blocker::new_activity_cell();
  std::shared_ptr<NavigationObserver> shared = std::make_shared<NavigationObserver>();
  // Must stay declared after shared: members are initialised in declaration order and this
  // reference binds to the object shared owns. Tests use the reference, and
  // subscribe_navigation_observer takes the shared pointer.
  NavigationObserver& observer = *shared;

  // The event and rekey callbacks capture this, so a Rig must stay at one address for as long as
  // its observer can be fed. Tests keep it as a local or behind a unique_ptr and do not move it.
  explicit Rig(std::uint64_t id = 1) {
    view.low = id;
    auto target = std::make_shared<ViewEventTarget>();
    target->flag = live;
    target->events = [this](EngineEvent event, std::optional<ViewLiveFlag>) { events.push_back(describe(event)); };
    auto content = std::make_shared<ViewContentRecord>();
    content->rekey_content_styles = [this](std::string_view url) { rekeys.emplace_back(url); };
    // Both marks begin true, the state before a first commit, so that a commit's effect on them
    // shows as a change to false.
    observer.initial_blank = std::make_shared<bool>(true);
    observer.awaiting_commit = std::make_shared<bool>(true);
    observer.view_key = view;
    observer.cell = cell;
    observer.auth_prompt_target = prompts;
    observer.page_state = page_state;
    observer.agent_page = agent;
    observer.target = std::move(target);
    observer.content = std::move(content);
    observer.expected_navigation = std::make_shared<ExpectedNavigation>();
    observer.tasks = bodies;
    observer.activity = activity;
  }

  // Turns an event into its kind number plus the detail worth comparing. LoadingChanged with flag
  // 1 gives "26:1", NavigationSettled with serial 42 gives "21:42", and HttpAuthEnded for prompt
  // 12 gives "56:12". Kinds without a case give the bare number, and their report pointer is not
  // read.
  static std::string describe(const EngineEvent& event) {
    const auto* report = event.as<ViewReport>();
    std::string out = std::to_string(static_cast<int>(event.kind()));
    switch (event.kind()) {
      case EngineEventKind::LoadingChanged: return out + ":" + std::to_string(report->flags[0]);
      case EngineEventKind::NavigationSettled: return out + ":" + std::to_string(report->serial);
      case EngineEventKind::HttpAuthEnded: return out + ":" + std::to_string(report->number);
      // The address field carries the notice text here. For a notice "blocked by policy" and page
      // status 7 the result is "22:blocked by policy:5:7".
      case EngineEventKind::NavigationFailed:
        return out + ":" + report->address.value_or("") + ":" + std::to_string(report->flags[1]) + ":" +
               std::to_string(report->flags[2]);
      default: return out;
    }
  }

  // Calls the observer directly. Posted tasks run at once on this host, so their effects can be
  // checked as soon as feed() returns.
  void feed(Kind kind, std::string url, std::uint64_t navigation) {
    observe_native_navigation(observer, NativeNavigationEvent{kind, std::move(url), navigation});
  }
  // A document committed and loaded on navigation `navigation`; its epoch.
  std::uint64_t load(const std::string& url, std::uint64_t navigation) {
    // The order matters: the start creates or binds the document, the commit moves it to
    // Committed, and the success ends the load. The success has an empty URL because it is matched
    // by navigation id.
    feed(Kind::NavigationStarted, url, navigation);
    feed(Kind::DocumentCommitted, url, navigation);
    feed(Kind::NavigationSucceeded, "", navigation);
    // Zero stands for a cell that has no current document, for example after its view was retired.
    return current_document_epoch(*cell).value_or(0);
  }
  // Returns a copy made under the cell's lock, so a test can keep it and compare the whole
  // document with a later one.
  std::optional<ViewDocument> document() {
    return cell->locked([](ViewCellState& state) { return state.document; });
  }
  std::optional<std::uint64_t> latest() {
    return cell->locked([](ViewCellState& state) { return state.latest_epoch; });
  }
};

// Runs the body on a UI thread with a default host installed. If the install fails, the assertion
// returns from the lambda and the body is skipped. Callers capture loop variables by reference, so
// they depend on the body having finished when this returns.
void with_host(std::move_only_function<void()> body) {
  on_ui_thread([body = std::move(body)]() mutable {
    ASSERT_TRUE(install_host_cell(PreparedHostInputs{}).has_value());
    body();
  });
}

TEST(NavigationObserverStart, ACommittedBlankPageKeepsTheInitialBlankMark) {
  struct Case {
    const char* url;
    bool initial_blank;
  };
  // Just the exact text "about:blank" keeps the mark; a fragment is enough to lose it, and so is
  // text that is no URL.
  for (const Case c : {Case{"about:blank", true}, Case{"about:blank#x", false}, Case{"https://a.example/", false},
                       Case{"not a url", false}}) {
    SCOPED_TRACE(c.url);
    with_host([c] {
      Rig rig;
      rig.feed(Kind::DocumentCommitted, c.url, 1);
      EXPECT_EQ(*rig.observer.initial_blank, c.initial_blank);
      // Holds for all four cases, "not a url" included: the wait for a commit ends whatever the
      // URL looks like, and even though no start was fed first.
      EXPECT_FALSE(*rig.observer.awaiting_commit);
    });
  }
}

TEST(NavigationObserverStart, AStartBindsTheRequestedDocumentWithoutANewEpoch) {
  with_host([] {
    Rig rig;
    // Puts a document in phase Requested into the cell before the web view reports anything. The
    // matching start should then find it and bind to it.
    const auto epoch = begin_navigation_epoch(*rig.cell, "https://a.example/", 5);
    ASSERT_TRUE(epoch.has_value());
    rig.feed(Kind::NavigationStarted, "https://a.example/", 31);
    auto document = rig.document();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->epoch, *epoch);
    // The latest epoch is still the requested one, which shows that the start reused the document
    // rather than allocating another.
    EXPECT_EQ(rig.latest(), epoch);
    EXPECT_EQ(document->phase, DocumentPhase::Started);
    EXPECT_EQ(document->native_navigation, 31u);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"26:1"}));
    EXPECT_EQ(rig.activity->busy.load(), 1u);

    // The same start again reports `started` again, still without a new epoch.
    rig.feed(Kind::NavigationStarted, "https://a.example/", 31);
    EXPECT_EQ(rig.latest(), epoch);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"26:1", "26:1"}));
    EXPECT_EQ(rig.activity->busy.load(), 1u);  // the earlier token was dropped for the new one

    // Another navigation id on a started document begins a document of its own.
    rig.feed(Kind::NavigationStarted, "https://a.example/", 32);
    EXPECT_GT(rig.document()->epoch, *epoch);
    EXPECT_EQ(rig.document()->native_navigation, 32u);
  });
}

TEST(NavigationObserverStart, OnlyTheFirstRequestedDocumentTakesAnotherUrl) {
  with_host([] {
    Rig rig;
    // Marks the document as the view's initial navigation, which lets its start arrive with a
    // different URL: the document keeps its epoch and takes over b.example.
    const auto first = begin_initial_navigation(*rig.cell, "https://a.example/");
    rig.feed(Kind::NavigationStarted, "https://b.example/", 1);
    auto document = rig.document();
    EXPECT_EQ(document->epoch, first);
    EXPECT_EQ(document->url, "https://b.example/");
    // The start uses the permission up, so the exception applies once.
    EXPECT_FALSE(document->initial_navigation);
    EXPECT_EQ(document->phase, DocumentPhase::Started);

    const auto later = begin_navigation_epoch(*rig.cell, "https://c.example/", 9);
    rig.events.clear();
    // An ordinary request for c.example is still waiting, and a start for d.example is not its
    // start. The document stays Requested with its own URL, and no loading event goes out.
    rig.feed(Kind::NavigationStarted, "https://d.example/", 2);
    document = rig.document();
    EXPECT_EQ(document->epoch, later);
    EXPECT_EQ(document->url, "https://c.example/");
    EXPECT_EQ(document->phase, DocumentPhase::Requested);
    EXPECT_TRUE(rig.events.empty());
  });
}

TEST(NavigationObserverStart, UnboundOrUncanonicalEventsChangeNothing) {
  with_host([] {
    Rig rig;
    rig.feed(Kind::NavigationStarted, "https://a.example/", 1);
    // Whole-document snapshot: comparing it below catches a change to the epoch, URL, phase or
    // navigation id, whichever of the four ignored events might cause it.
    const auto before = rig.document();
    rig.events.clear();
    rig.feed(Kind::DocumentCommitted, "https://a.example/", 2);   // a foreign navigation id
    rig.feed(Kind::NavigationRedirected, "https://b.example/", 2);
    rig.feed(Kind::NavigationSucceeded, "", 2);
    rig.feed(Kind::NavigationStarted, "ftp://a.example/", 3);    // no canonical form
    EXPECT_EQ(rig.document(), before);
    EXPECT_TRUE(rig.events.empty());
    EXPECT_TRUE(rig.bodies->ran.empty());
    EXPECT_TRUE(rig.rekeys.empty());

    // A redirect of the bound navigation follows the document's URL.
    rig.feed(Kind::NavigationRedirected, "https://b.example/", 1);
    EXPECT_EQ(rig.document()->url, "https://b.example/");
    // The list was empty until now, so a start does not rekey the content styles but a redirect
    // does.
    EXPECT_EQ(rig.rekeys, (std::vector<std::string>{"https://b.example/"}));
    EXPECT_EQ(rig.prompts->calls.back(), "pending https://b.example:443");
  });
}

TEST(NavigationObserverCommit, ACommitIsGatedAndTheLoadFollowedUp) {
  with_host([] {
    Rig rig(6);
    rig.agent->state = 4;
    rig.prompts->open_prompt = 12;
    // Raised before the start so that the check after it shows the start clearing the mark. It is
    // raised again before the commit to show the same for that step.
    rig.page_state->mark_b = 1;
    rig.feed(Kind::NavigationStarted, "https://a.example/page", 1);
    EXPECT_EQ(rig.page_state->mark_b, 0u);
    EXPECT_EQ(site_text(*rig.page_state->site.try_borrow()), "https://a.example:443");
    // Set between start and commit: the 3 expected in committed_mark_a can come from the commit
    // alone.
    rig.page_state->mark_a = 3;
    rig.page_state->mark_b = 1;
    rig.feed(Kind::DocumentCommitted, "https://a.example/page", 1);
    rig.feed(Kind::NavigationSucceeded, "", 1);
    const auto epoch = current_document_epoch(*rig.cell).value_or(0);
    EXPECT_EQ(rig.document()->phase, DocumentPhase::Committed);
    EXPECT_EQ(rig.bodies->ran,
              (std::vector<std::string>{"rearm " + std::to_string(epoch), "completed " + std::to_string(epoch)}));
    // The prompt withdrawn at the start is reported once; loading starts and ends.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"56:12", "26:1", "26:0"}));
    // The start makes the first two calls, naming the pending site and resetting the prompts. The
    // commit makes the other three: it withdraws the pending site, names the committed one and
    // resets again. The success adds none.
    EXPECT_EQ(rig.prompts->calls, (std::vector<std::string>{"pending https://a.example:443", "reset",
                                                            "pending none", "committed https://a.example:443",
                                                            "reset"}));
    // The commit took the copy of mark A, cleared mark B and the site.
    EXPECT_EQ(rig.page_state->mark_b, 0u);
    EXPECT_EQ(rig.page_state->committed_mark_a, 3u);
    EXPECT_FALSE(rig.page_state->site.try_borrow()->has_value());
    ASSERT_NE(rig.observer.content->current_web_url, nullptr);
    EXPECT_EQ(*rig.observer.content->current_web_url, "https://a.example/page");
    EXPECT_EQ(rig.agent->calls,
              (std::vector<std::string>{"started", "committed " + std::to_string(epoch), "reevaluate"}));
    // The commit records the view's epoch with the page reader, together with the 4 that the agent
    // record answered.
    EXPECT_EQ(page_reader_lookup(rig.view), epoch);
    EXPECT_EQ(page_reader_state(rig.view), 4u);
    EXPECT_EQ(rig.activity->busy.load(), 0u);

    // A committed page that is not on the web clears the current web URL.
    rig.load("about:blank", 2);
    EXPECT_EQ(rig.observer.content->current_web_url, nullptr);
  });
}

TEST(NavigationObserverCommit, TheCurrentWebUrlKeepsOnlyBoundedWebUrls) {
  struct Case {
    std::string url;
    bool kept;
  };
  // The prefix is 18 characters long, so the tail has 32,750 and the first case is exactly 32,768
  // characters, the longest URL kept. The second case adds one character and is refused.
  const std::string tail(32'768 - std::string("HTTPS://a.example/").size(), 'x');
  const Case cases[] = {
      {"HTTPS://a.example/" + tail, true},
      {"HTTPS://a.example/" + tail + "x", false},
      {"Http://a.example/", true},
      {"ftp://a.example/", false},
      {"about:blank", false},
      {"https:/", false},
  };
  // Ties the literal length above to the constant, so a changed limit fails here and not in a
  // puzzling case below.
  ASSERT_EQ(cases[0].url.size(), kCurrentWebUrlLimit);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url.substr(0, 24));
    EXPECT_EQ(keeps_current_web_url(c.url), c.kept);
  }
}

TEST(NavigationObserverCommit, AnActiveContentProtectionListenerHearsOfTheCommit) {
  struct Case {
    std::uint32_t watch_count;
    bool watching;
    bool borrowed;
    int calls;
  };
  // Either a nonzero watch_count or the watching flag is enough for a call. The last case has both
  // and still gets none, because the listener is borrowed at the time of the commit.
  for (const Case c : {Case{1, false, false, 1}, Case{0, true, false, 1}, Case{0, false, false, 0},
                       Case{2, true, true, 0}}) {
    with_host([c] {
      Rig rig;
      int calls = 0;
      {
        // This borrow must end with its block. Were it still held when the commit is fed, every
        // case would behave like the borrowed one.
        auto listener = rig.observer.content->listener.try_borrow_mut();
        listener->watch_count = c.watch_count;
        listener->watching = c.watching;
        // The callback runs with the listener released: it may borrow it again.
        listener->callback = [&calls, &rig] {
          EXPECT_TRUE(rig.observer.content->listener.try_borrow_mut());
          ++calls;
        };
      }
      rig.feed(Kind::NavigationStarted, "https://a.example/", 1);
      if (c.borrowed) {
        auto in_use = rig.observer.content->listener.try_borrow_mut();
        rig.feed(Kind::DocumentCommitted, "https://a.example/", 1);
      } else {
        rig.feed(Kind::DocumentCommitted, "https://a.example/", 1);
      }
      EXPECT_EQ(calls, c.calls);
    });
  }
}

TEST(NavigationObserverCommit, WithTheHostClosedACommitRetiresTheView) {
  with_host([] {
    Rig rig;
    rig.feed(Kind::NavigationStarted, "https://a.example/", 1);
    // Closed after the start, so there is a started document and one loading event by the time the
    // commit asks to pass the gate and is refused.
    set_host_closed();
    testing::internal::CaptureStderr();
    rig.feed(Kind::DocumentCommitted, "https://a.example/", 1);
    rig.feed(Kind::NavigationSucceeded, "", 1);
    const std::string written = testing::internal::GetCapturedStderr();
    // One line for two events: the commit writes it and retires the view, and the success that
    // follows finds no current document and stays silent.
    EXPECT_EQ(written, std::string(kGateNotAdmittedText) + "\n");
    EXPECT_FALSE(current_document_epoch(*rig.cell).has_value());
    EXPECT_TRUE(rig.cell->locked([](ViewCellState& state) { return state.retired; }));
    EXPECT_FALSE(view_event_target(*rig.observer.target).has_value());
    EXPECT_TRUE(rig.bodies->ran.empty());
    // Just the event from the start: a retired view is not told that its loading ended.
    EXPECT_EQ(rig.events, (std::vector<std::string>{"26:1"}));
  });
}

TEST(NavigationObserverCommit, ARecordInUseIsSkippedNeverWaitedFor) {
  with_host([] {
    Rig rig(7);  // a view no other test records as owned
    rig.feed(Kind::NavigationStarted, "https://a.example/", 1);
    *rig.page_state->site.try_borrow_mut() = SiteKey{"https", "kept.example", 443};
    *rig.page_state->notice.try_borrow_mut() = std::string("kept notice");
    // Raised after the start, which would have cleared it, so that the mark can show whether the
    // commit touched the page record.
    rig.page_state->mark_b = 1;
    rig.prompts->busy = true;
    rig.agent->busy = true;
    {
      // Borrowing the notice alone makes the commit leave the entire page record as it is: the
      // checks below find the site and mark B unchanged too, not a half-updated record.
      auto notice_in_use = rig.page_state->notice.try_borrow();
      rig.feed(Kind::DocumentCommitted, "https://a.example/", 1);
    }
    EXPECT_EQ(site_text(*rig.page_state->site.try_borrow()), "https://kept.example:443");
    EXPECT_EQ(*rig.page_state->notice.try_borrow(), std::optional<std::string>("kept notice"));
    EXPECT_EQ(rig.page_state->mark_b, 1u);
    EXPECT_EQ(rig.prompts->calls, (std::vector<std::string>{"pending https://a.example:443", "reset"}));
    EXPECT_EQ(rig.agent->calls, (std::vector<std::string>{"started"}));
    // With the agent record in use, the commit makes no page reader entry. The check needs a view
    // id for which no earlier commit has left one.
    EXPECT_EQ(page_reader_lookup(rig.view), std::nullopt);
    // The gate runs all the same.
    EXPECT_EQ(rig.bodies->ran.size(), 1u);
  });
}

// Until a document commits, the previously committed one can be restored. A failure before that
// point puts it back with its old epoch and URL, or leaves the cell empty if there was none.
TEST(NavigationObserverEnd, AFailureBeforeCommitRollsBack) {
  with_host([] {
    // A view with a committed page gets it back.
    Rig rig(1);
    const auto committed = rig.load("https://a.example/", 1);
    // The 42 is the request's serial and comes back in the "21:42" event once the navigation has
    // failed.
    const auto requested = begin_navigation_epoch(*rig.cell, "https://b.example/", 42);
    rig.feed(Kind::NavigationStarted, "https://b.example/", 2);
    rig.events.clear();
    rig.rekeys.clear();
    rig.feed(Kind::NavigationFailed, "", 2);
    auto document = rig.document();
    ASSERT_TRUE(document.has_value());
    EXPECT_EQ(document->epoch, committed);
    EXPECT_EQ(document->url, "https://a.example/");
    EXPECT_EQ(document->phase, DocumentPhase::Committed);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"26:0", "21:42"}));
    // The content styles were keyed for the abandoned page's navigation, so the restored URL is
    // announced again.
    EXPECT_EQ(rig.rekeys, (std::vector<std::string>{"https://a.example/"}));
    ASSERT_EQ(rig.bodies->ended.size(), 1u);
    EXPECT_TRUE(rig.bodies->ended[0].restored);
    EXPECT_EQ(rig.bodies->ended[0].epoch, committed);
    // Two epochs travel in the task: epoch names the document that is current again, ended_epoch
    // the one that failed.
    EXPECT_EQ(rig.bodies->ended[0].ended_epoch, requested);

    // A fresh view is left without a document.
    Rig fresh(2);
    fresh.feed(Kind::NavigationStarted, "https://a.example/", 1);
    const auto started = current_document_epoch(*fresh.cell);
    fresh.feed(Kind::NavigationFailed, "", 1);
    EXPECT_FALSE(fresh.document().has_value());
    ASSERT_EQ(fresh.bodies->ended.size(), 1u);
    EXPECT_FALSE(fresh.bodies->ended[0].restored);
    EXPECT_EQ(fresh.bodies->ended[0].epoch, std::nullopt);
    EXPECT_EQ(fresh.bodies->ended[0].ended_epoch, started);
    // No "21" event here: this navigation began without a request, so there is no serial to
    // settle.
    EXPECT_EQ(fresh.events, (std::vector<std::string>{"26:1", "26:0"}));
  });
}

TEST(NavigationObserverEnd, TheLoadCountReturnsHoweverALoadEnds) {
  enum class End { Completed, FailedAfterCommit, FailedBeforeCommit, Dropped };
  for (const End end : {End::Completed, End::FailedAfterCommit, End::FailedBeforeCommit, End::Dropped}) {
    SCOPED_TRACE(static_cast<int>(end));
    with_host([end] {
      // Held by pointer so that the Dropped case can destroy the observer in the middle of a load.
      auto rig = std::make_unique<Rig>();
      auto activity = rig->activity;
      // Starting from 3 shows that a load adds and returns exactly one unit. An end that reset the
      // counter to zero would pass with an empty start but fails here.
      activity->busy = 3;  // loads of other views
      rig->feed(Kind::NavigationStarted, "https://a.example/", 1);
      EXPECT_EQ(activity->busy.load(), 4u);
      const auto stamped = activity->last_activity.load();
      EXPECT_NE(stamped, 0u);
      if (end != End::FailedBeforeCommit) rig->feed(Kind::DocumentCommitted, "https://a.example/", 1);
      switch (end) {
        case End::Completed: rig->feed(Kind::NavigationSucceeded, "", 1); break;
        case End::FailedAfterCommit:
        case End::FailedBeforeCommit: rig->feed(Kind::NavigationFailed, "", 1); break;
        case End::Dropped: rig.reset(); break;
      }
      EXPECT_EQ(activity->busy.load(), 3u);
      // The end of a load may stamp the same time as its start, so equality is allowed; the time
      // must not go backwards.
      EXPECT_GE(activity->last_activity.load(), stamped);
    });
  }
}

TEST(NavigationObserverEnd, AnAbortReportsTheNoticeOnlyWithMarkB) {
  struct Case {
    Kind kind;
    std::uint8_t mark_b;
    std::optional<std::string> notice;
    bool reported;
    std::uint8_t mark_b_after;
  };
  // The notice is reported for an abort with mark B exactly 1 and a notice present. That abort
  // clears the mark even if there is no notice, while a mark of 2 is left alone, and a plain
  // failure touches neither the notice nor the mark.
  const Case cases[] = {
      {Kind::NavigationAborted, 1, "blocked by policy", true, 0},
      {Kind::NavigationAborted, 1, std::nullopt, false, 0},
      {Kind::NavigationAborted, 0, "blocked by policy", false, 0},
      {Kind::NavigationAborted, 2, "blocked by policy", false, 2},
      {Kind::NavigationFailed, 1, "blocked by policy", false, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(static_cast<int>(c.kind) * 10 + c.mark_b);
    with_host([&c] {
      Rig rig;
      rig.feed(Kind::NavigationStarted, "https://a.example/", 1);
      // Set after the start, because a start clears mark B.
      rig.page_state->mark_b = c.mark_b;
      rig.page_state->status = 7;
      *rig.page_state->notice.try_borrow_mut() = c.notice;
      rig.events.clear();
      rig.feed(c.kind, "", 1);
      std::vector<std::string> expected;
      // The failure report comes before the event that ends loading, and its last number is the
      // status 7 set above.
      if (c.reported) expected.push_back("22:" + *c.notice + ":5:7");
      expected.push_back("26:0");
      EXPECT_EQ(rig.events, expected);
      EXPECT_EQ(rig.page_state->mark_b, c.mark_b_after);
    });
  }
  EXPECT_EQ(completion_event_kind(false, 9), Kind::NavigationAborted);
  EXPECT_EQ(completion_event_kind(false, 14), Kind::NavigationAborted);
  EXPECT_EQ(completion_event_kind(false, 2), Kind::NavigationFailed);
  // The success flag decides first: status 9 counts as an abort when the navigation failed and is
  // ignored when it succeeded.
  EXPECT_EQ(completion_event_kind(true, 9), Kind::NavigationSucceeded);
}

TEST(NavigationObserverEnd, TheExpectationCodeTakesTheExpectedNavigation) {
  struct Case {
    Kind kind;
    bool expected;
    std::uint64_t expected_navigation;
    std::uint8_t code;
  };
  // An abort gets its own code even when the navigation was the expected one. Otherwise the
  // expected flag must be set and the ids must match: expecting navigation 2 while 1 fails gives
  // the unexpected code.
  const Case cases[] = {
      {Kind::NavigationAborted, true, 1, kEndedAborted},
      {Kind::NavigationFailed, true, 1, kEndedExpected},
      {Kind::NavigationFailed, true, 2, kEndedUnexpected},
      {Kind::NavigationFailed, false, 1, kEndedUnexpected},
      {Kind::NavigationSucceeded, true, 1, kEndedExpected},  // succeeded before commit: an end too
  };
  for (const auto& c : cases) {
    with_host([&c] {
      Rig rig;
      *rig.observer.expected_navigation = ExpectedNavigation{c.expected, c.expected_navigation};
      rig.feed(Kind::NavigationStarted, "https://a.example/", 1);
      rig.feed(c.kind, "", 1);
      ASSERT_EQ(rig.bodies->ended.size(), 1u);
      EXPECT_EQ(rig.bodies->ended[0].expectation, c.code);
      // The expectation is used up by whichever navigation ends, also by one it did not match, so
      // it cannot carry over to a later one.
      EXPECT_FALSE(rig.observer.expected_navigation->expected);
    });
  }
}

TEST(NavigationObserverEnd, AGoneTargetGetsNoFollowUp) {
  with_host([] {
    Rig rig;
    rig.feed(Kind::NavigationStarted, "https://a.example/", 1);
    // Lowered in mid-load. The commit and the success still reach the cell, but no task is posted
    // and no event is sent, not even the one for the end of loading.
    rig.live->store(false);
    rig.feed(Kind::DocumentCommitted, "https://a.example/", 1);
    rig.feed(Kind::NavigationSucceeded, "", 1);
    EXPECT_TRUE(rig.bodies->ran.empty());
    EXPECT_EQ(rig.events, (std::vector<std::string>{"26:1"}));
    // The cell is not retired: only a refused gate does that.
    EXPECT_TRUE(current_document_epoch(*rig.cell).has_value());
  });
}

// What the cell held after each of the web view's own navigation events.
struct CellTrace {
  std::vector<std::string> steps;
  // Adds a handler for each of the three events the observer's cell changes with. The handlers
  // share the cell but point back to this object, so it must outlive the events they are called
  // for.
  void attach(nomvel::platform::webview2::WebView& web_view, const SharedViewCell& cell) {
    using namespace nomvel::platform::webview2;
    const auto record = [this, cell](std::string name) {
      steps.push_back(name + " " + cell->locked([](ViewCellState& state) {
        if (!state.document) return std::string("none");
        // Indexed by the numeric value of DocumentPhase, so the names must stay in the enum's
        // order.
        const char* phases[] = {"Requested", "Started", "Committed"};
        return std::string(phases[static_cast<int>(state.document->phase)]) + " " + state.document->url + " " +
               std::to_string(state.document->epoch);
      }));
    };
    ASSERT_TRUE(web_view.add_NavigationStarting([record](WebView&, NavigationStartingEventArgs& args) {
      // WebView2 raises NavigationStarting again for a redirect, with the same navigation id; the
      // flag tells the two apart.
      record(*args.get_IsRedirected() ? "redirected" : "started");
      return S_OK;
    }));
    ASSERT_TRUE(web_view.add_ContentLoading([record](WebView&, ContentLoadingEventArgs&) {
      record("loading");
      return S_OK;
    }));
    ASSERT_TRUE(web_view.add_NavigationCompleted([record](WebView&, NavigationCompletedEventArgs&) {
      record("completed");
      return S_OK;
    }));
  }
};

TEST(NavigationObserverOnTheWebView, ARedirectedNavigationCommitsTheRequestedDocumentWithOneEpoch) {
  using namespace nomvel::platform::webview2;
  with_host([] {
    fake::FakeWorld world;
    world.web().add(fake::Route::redirect("https://a.test/", "https://b.test/"));
    world.web().add(fake::Route::page("https://b.test/", "<title>Bravo</title>b"));
    std::shared_ptr<Environment> environment;
    std::shared_ptr<Controller> controller;
    ASSERT_EQ(world.CreateCoreWebView2EnvironmentWithOptions(
                  {}, "/profiles/default", {}, [&](Hr, std::shared_ptr<Environment> e) { environment = std::move(e); }),
              S_OK);
    // The environment arrives through a callback from the fake's loop, so the loop has to run
    // before the pointer is used. The controller below works the same way.
    world.run_until_idle();
    ASSERT_EQ(environment->CreateCoreWebView2Controller(
                  HWND{7}, [&](Hr, std::shared_ptr<Controller> c) { controller = std::move(c); }),
              S_OK);
    world.run_until_idle();
    auto web_view = *controller->get_CoreWebView2();

    Rig rig;
    ASSERT_TRUE(subscribe_navigation_observer(*web_view, rig.shared));
    CellTrace trace;
    // Attached after the observer, so each step shows the cell as the observer left it: the first
    // reads "started Started", not "started Requested".
    trace.attach(*web_view, rig.cell);
    // Requested before Navigate, so that the web view's start binds to this document and its epoch
    // lasts through the redirect.
    const auto epoch = begin_navigation_epoch(*rig.cell, "https://a.test/", 17);
    ASSERT_TRUE(epoch.has_value());
    ASSERT_EQ(web_view->Navigate("https://a.test/"), S_OK);
    world.run_until_idle();

    const std::string e = std::to_string(*epoch);
    EXPECT_EQ(trace.steps, (std::vector<std::string>{"started Started https://a.test/ " + e,
                                                     "redirected Started https://b.test/ " + e,
                                                     "loading Committed https://b.test/ " + e,
                                                     "completed Committed https://b.test/ " + e}));
    EXPECT_EQ(rig.latest(), epoch);
    EXPECT_EQ(rig.events, (std::vector<std::string>{"26:1", "26:0"}));
    EXPECT_EQ(rig.bodies->ran, (std::vector<std::string>{"rearm " + e, "completed " + e}));
    // The redirect accounts for the first entry and the load of the final page for the second. The
    // start at a.test adds none.
    EXPECT_EQ(rig.rekeys, (std::vector<std::string>{"https://b.test/", "https://b.test/"}));
    ASSERT_NE(rig.observer.content->current_web_url, nullptr);
    EXPECT_EQ(*rig.observer.content->current_web_url, "https://b.test/");

    // A navigation cancelled before its commit rolls back to the committed page.
    world.web().add(fake::Route::failing("https://c.test/", WebErrorStatus::OPERATION_CANCELED));
    rig.events.clear();
    ASSERT_EQ(web_view->Navigate("https://c.test/"), S_OK);
    world.run_until_idle();
    EXPECT_EQ(rig.document()->epoch, *epoch);
    EXPECT_EQ(rig.document()->url, "https://b.test/");
    EXPECT_EQ(rig.events, (std::vector<std::string>{"26:1", "26:0"}));
    ASSERT_EQ(rig.bodies->ended.size(), 1u);
    EXPECT_EQ(rig.bodies->ended[0].expectation, kEndedAborted);
    EXPECT_TRUE(rig.bodies->ended[0].restored);
    // The controller is closed and the loop drained first, so that the ledger check sees the state
    // after teardown.
    controller->Close();
    world.run_until_idle();
    fake::expect_ledger_clean(world);
  });
}

// An event reaches the sink only while the shell keeps the tab; once its flag is down the event is dropped, and
// no reference to the flag is left behind by the attempt.
TEST(ViewEvents, AnEventForAClosedTabIsDroppedWithoutKeepingItsFlag) {
  // Runs the same emission with the flag up and down, without a host or observer: delivery depends
  // on the flag alone.
  for (const bool open : {true, false}) {
    SCOPED_TRACE(open ? "open" : "closed");
    ViewEventTarget target;
    const ViewLiveFlag flag = std::make_shared<std::atomic<bool>>(open);
    target.flag = flag;
    int delivered = 0;
    long held_by_sink = 0;
    target.events = [&](EngineEvent event, std::optional<ViewLiveFlag> with) {
      EXPECT_EQ(event.kind(), EngineEventKind::ViewCreationFailed);
      ASSERT_TRUE(with);
      EXPECT_EQ(*with, flag);
      held_by_sink = with->use_count();
      ++delivered;
    };
    // Taken after the target received the flag, so a later difference can come from the emission
    // and not from the setup.
    const long before = flag.use_count();
    emit_view_event(target, EngineEvent::of<EngineEventKind::ViewCreationFailed>(view_report_for(ViewKey{1, 2})));
    EXPECT_EQ(delivered, open ? 1 : 0);
    // The sink held strong references for the event's length only.
    if (open) EXPECT_GT(held_by_sink, before);
    // Checked for both cases: a dropped event must give back its temporary reference just as a
    // delivered one does.
    EXPECT_EQ(flag.use_count(), before);
    EXPECT_EQ(view_event_target(target).has_value(), open);
  }
}

}  // namespace navigation_observer_test
