/*
 * Checks how a batch of part steps is screened, run and put back in order, and how the shared
 * context behind it is built. The fixture replaces the store, the tools and the site hands with
 * scripted ones and runs each coroutine to its end on a manual clock, so no browser or real time
 * is involved. A test calls open, sets the hands' fields, builds a context and then runs batches
 * against it. The hands are the shared state: a test writes refusals, records and decisions into
 * them before a call and reads back afterwards what they were given.
 */
#include "nomvel/app/work_lead/part_steps.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <string>
#include <vector>

#include "nomvel/app/work_lead/lead.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_part_steps_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_run_seams::ScriptedLeadStore;
using lead_run_seams::ScriptedLeadTools;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
namespace ids = cw::ids;
namespace step_kind = cw::runtime::step_kind;
using seams::PartStepKind;
using seams::PartStepRequest;
using seams::PartStepResult;

// Hands that answer each request they run with its address or query; private records are the person's own, and a
// search repeats private content when its query contains a private record's text.
class ScriptedHands final : public seams::SiteHands {
 public:
  // A set code comes back as the error in place of the decisions. Both reads take their refusal
  // from their own field, so a test can fail one and leave the other working.
  asio::awaitable<std::expected<seams::SiteDecisions, std::uint8_t>> read_site_decisions() override {
    if (decisions_refused) co_return std::unexpected(*decisions_refused);
    co_return decisions;
  }
  asio::awaitable<std::expected<seams::RunWorkState, std::uint8_t>> read_run_state() override {
    if (state_refused) co_return std::unexpected(*state_refused);
    co_return state;
  }
  bool page_record_is_private(const seams::RunPageRecordView& record) override { return record.from_person; }
  bool context_is_private(const seams::LeadRunContext& context) override { return context.private_context; }
  // The match runs one way: the record's whole text must occur inside the query. With a private
  // record "4111" the query "card 4111 total" matches and "lamps" does not. A private record with
  // an empty text would match every query, because find gives position 0 for an empty string.
  bool search_repeats_private_content(std::string_view query, const seams::RunWorkState& run_state) override {
    for (const auto& record : run_state.page_records) {
      if (record.from_person && query.find(record.text) != std::string_view::npos) return true;
    }
    return false;
  }
  bool pages_blocked() override { return blocked; }
  // Registration has to happen while the caller holds the usage lock, and available() at zero is
  // how the hands observe that. The stored count is of the requests handed in here, which the
  // screening test compares with the whole batch, refused steps included.
  void register_batch(const std::vector<PartStepRequest>& requests, PartStepContext& context) override {
    registered.push_back(requests.size());
    usage_lock_held = context.usage_lock->available() == 0;
  }
  // The batch is recorded before the stop is looked at, so a stopped batch still shows up in
  // batches. An empty optional is the hands' way to report a stop, as opposed to an empty list of
  // results.
  asio::awaitable<std::optional<std::vector<PartStepResult>>> run_site_hands(std::vector<PartStepRequest> requests,
                                                                            PartStepContext&) override {
    batches.push_back(requests);
    if (stop) co_return std::nullopt;
    std::vector<PartStepResult> results;
    // Answered out of order: the batch puts them back.
    for (auto it = requests.rbegin(); it != requests.rend(); ++it) {
      // The text names the address when there is one and the query otherwise, so a test can tell
      // from "ran notes.md" which request produced a result, even after reordering.
      results.push_back({it->step, "ran " + it->address.value_or(it->query), false});
    }
    co_return results;
  }

  std::optional<std::uint8_t> decisions_refused;
  std::optional<std::uint8_t> state_refused;
  seams::SiteDecisions decisions;
  seams::RunWorkState state;
  bool blocked = false;
  bool stop = false;
  std::vector<std::size_t> registered;
  bool usage_lock_held = false;
  std::vector<std::vector<PartStepRequest>> batches;
};

// The manual clock is reached through a static pointer, so the fixture sets it for its own
// lifetime and clears it at the end. Left set, it would point at a destroyed clock once the next
// test begins.
struct PartSteps : ::testing::Test {
  PartSteps() { ManualAsioClock::source = &clock; }
  ~PartSteps() override { ManualAsioClock::source = nullptr; }

  // Builds every scripted piece anew, so a table row starts with no steps, records or hooks from
  // the row before. Anything a test sets on the hands or the store must therefore come after this
  // call.
  void open(bool private_context) {
    store = std::make_shared<ScriptedLeadStore>(clock);
    tools = std::make_shared<ScriptedLeadTools>(clock);
    hands = std::make_shared<ScriptedHands>();
    lead = std::make_shared<LeadRun>();
    lead->handle = tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                          {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                           ids::WorkPlanNodeId::generate()},
                                          {}, clock.now() + 1h);
    lead->store = store;
    if (private_context) mark_private_read(*lead->handle);
    remember_page_url(*lead->handle, "https://held.example/page");
  }
  template <class T>
  T finish(asio::awaitable<T> task) {
    return lead_run_seams::finish_on_manual_clock(io, clock, std::move(task), 20'000);
  }
  // A failed build is reported but does not end the test here, because EXPECT_TRUE goes on. The
  // null pointer returned in that case is why callers check the context with ASSERT_TRUE before
  // they dereference it.
  std::shared_ptr<PartStepContext> context(std::optional<ids::WorkPartId> part = std::nullopt) {
    auto built = finish(build_part_step_context(*lead, hands, new_hands_state(), part, {}));
    EXPECT_TRUE(built.has_value());
    return built.value_or(nullptr);
  }
  // The run's page questions, in order.
  std::vector<std::string> asked() {
    std::vector<std::string> prompts;
    for (const auto& request : tools->steps->sent) {
      // A step counts as a question when it is of the Ask kind and was sent as Running. Sending
      // the same step again under another status therefore adds no second prompt.
      if (const auto* ask = std::get_if<step_kind::Ask>(&request.step.kind);
          ask && request.step.status == cw::runtime::WorkStepStatus::Running) {
        prompts.push_back(ask->prompt);
      }
    }
    return prompts;
  }
  // Answers the newest question with `answer` once it is asked.
  void answer(std::string text) {
    // The hook runs long after this function has returned, so it keeps its own copy of the text.
    // It does nothing until an Ask step has been sent; then it puts a snapshot holding the answer
    // in front of those already waiting, so the next one taken from the front is the answer.
    store->on_read = [this, text] {
      // The lambda needs its written return type: one path returns the address of a step and the
      // other nullptr, which would otherwise be deduced as two different types. The search goes
      // backwards so that the latest question wins.
      const auto* newest = [&]() -> const cw::runtime::WorkStepFact* {
        for (auto it = tools->steps->sent.rbegin(); it != tools->steps->sent.rend(); ++it) {
          if (std::holds_alternative<step_kind::Ask>(it->step.kind)) return &it->step;
        }
        return nullptr;
      }();
      if (!newest) return;
      seams::WorkSnapshot snapshot;
      snapshot.questions.push_back({newest->id, true, text});
      store->snapshots.push_front(snapshot);
    };
  }

  // Declared ahead of the store and tools that are built from it, so the clock is destroyed after
  // the fixture lets go of them.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  std::shared_ptr<ScriptedLeadStore> store;
  std::shared_ptr<ScriptedLeadTools> tools;
  std::shared_ptr<ScriptedHands> hands;
  std::shared_ptr<LeadRun> lead;
};

// Each request gets a fresh step identifier, which is what ties a result to its request when the
// hands answer in reverse. A page carries its target as the address; searches and local steps
// carry theirs as the query.
PartStepRequest page(std::string address) {
  return {ids::WorkStepId::generate(), PartStepKind::Page, {}, std::move(address), false, false};
}
PartStepRequest search(std::string query) {
  return {ids::WorkStepId::generate(), PartStepKind::WebSearch, std::move(query), std::nullopt, false, false};
}
PartStepRequest local(std::string what) {
  return {ids::WorkStepId::generate(), PartStepKind::Local, std::move(what), std::nullopt, false, false};
}

TEST_F(PartSteps, ScreeningKeepsRequestOrderAndSendsOnlyWhatMayRun) {
  const std::string blocked = "Failed: The browser was not ready for this page; pages cannot open in this request now";
  const std::string leak = "A search would repeat private page content and was not sent.";
  const std::string declined =
      "The person chose not to open https://shop.example/item. Continue with what you have, or use a link a page "
      "showed.";
  // Each expected text is a failure text, or "ran <what>" for a step the hands ran.
  struct Row {
    const char* name;
    bool private_context;
    bool pages_blocked;
    std::optional<std::string> answer;
    std::vector<PartStepRequest> requests;
    std::vector<std::string> expected;
    std::vector<std::string> questions;
  };
  // In the second row the middle search holds the private text "4111", so two of the three
  // requests reach the hands and come back as notes.md, then the page. The expected list still
  // reads page, refusal, notes.md, in the order of the requests.
  const Row rows[] = {
      {"pages blocked: no hands",
       false,
       true,
       {},
       {page("https://a.example/1"), page("https://a.example/2"), page("https://a.example/3")},
       {blocked, blocked, blocked},
       {}},
      {"a search repeating private text is not sent",
       false,
       false,
       {},
       {page("https://held.example/page"), search("card 4111 total"), local("notes.md")},
       {"ran https://held.example/page", leak, "ran notes.md"},
       {}},
      {"a declined page fails alone",
       true,
       false,
       "Don\u2019t open",
       {page("https://held.example/page"), page("https://shop.example/item"), local("notes.md")},
       {"ran https://held.example/page", declined, "ran notes.md"},
       {"https://shop.example/item"}},
      {"an opened page goes to the hands",
       true,
       false,
       "Open",
       {page("https://shop.example/item"), search("lamps")},
       {"ran https://shop.example/item", "ran lamps"},
       {"https://shop.example/item"}},
      {"no page: straight to the hands", true, false, {}, {search("lamps"), local("ls")}, {"ran lamps", "ran ls"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open(row.private_context);
    hands->blocked = row.pages_blocked;
    // The row is recognised by the start of its name, so renaming it would leave out the private
    // record and its search would be sent. The record also makes the run private, yet no question
    // is expected for the page, whose address open remembered.
    if (std::string(row.name).starts_with("a search")) {
      hands->state.page_records.push_back({"https://bank.example/", "4111", true});
    }
    if (row.answer) answer(*row.answer);
    auto steps = context();
    ASSERT_TRUE(steps);
    const auto results = finish(run_part_steps<ManualTimer>(row.requests, *steps));
    ASSERT_TRUE(results.has_value());
    ASSERT_EQ(results->size(), row.expected.size());
    std::size_t to_hands = 0;
    for (std::size_t i = 0; i < row.expected.size(); ++i) {
      EXPECT_EQ((*results)[i].step, row.requests[i].step);
      EXPECT_EQ((*results)[i].text, row.expected[i]);
      // Whether a step was to run is read from the expected text itself: "ran " marks a success,
      // and any other text must come with the failed flag set.
      const bool ran = row.expected[i].starts_with("ran ");
      EXPECT_EQ((*results)[i].failed, !ran);
      to_hands += ran;
    }
    // Everything that may run goes to the hands in a single call. When every step was refused, as
    // with blocked pages, the hands are not called at all.
    EXPECT_EQ(hands->batches.size(), to_hands > 0 ? 1u : 0u);
    if (!hands->batches.empty()) EXPECT_EQ(hands->batches[0].size(), to_hands);
    EXPECT_EQ(asked(), row.questions);
    EXPECT_EQ(hands->registered, std::vector<std::size_t>{row.requests.size()});
    EXPECT_TRUE(hands->usage_lock_held);
  }
}

// A stop ends the batch without a code, while a refused read of the run's state passes its code
// on. The refusal is set after the context is built, because building reads the same state and
// would fail first.
TEST_F(PartSteps, AStopOrARefusedReadEndsTheBatch) {
  open(false);
  auto steps = context();
  ASSERT_TRUE(steps);
  hands->stop = true;
  EXPECT_EQ(finish(run_part_steps<ManualTimer>({local("ls"), page("https://a.example/")}, *steps)),
            std::unexpected(PartStepsEnd{}));
  hands->stop = false;
  hands->state_refused = 4;
  EXPECT_EQ(finish(run_part_steps<ManualTimer>({local("ls")}, *steps)), std::unexpected(PartStepsEnd{4}));
  // The one recorded batch is the stopped one. The refused read ended the second run before
  // anything was sent to the hands.
  EXPECT_EQ(hands->batches.size(), 1u);
}

TEST_F(PartSteps, ContextsReadTheSiteDecisionsAndMarkPrivateRuns) {
  struct Row {
    const char* name;
    std::optional<std::uint8_t> decisions_refused;
    std::optional<std::uint8_t> state_refused;
    bool private_record;
    bool private_context;
    bool marked;
  };
  // The last two rows hold private content and still expect no mark: when either read is refused,
  // the build gives up before it marks the run.
  const Row rows[] = {
      {"nothing private", {}, {}, false, false, false},
      {"a private page record", {}, {}, true, false, true},
      {"a private prepared context", {}, {}, false, true, true},
      {"refused site decisions", 6, {}, true, true, false},
      {"refused Work state", {}, 8, true, true, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    open(false);
    hands->decisions = {{"shop.example", 1}};
    hands->decisions_refused = row.decisions_refused;
    hands->state_refused = row.state_refused;
    hands->state.page_records.push_back({"https://a.example/", "text", row.private_record});
    hands->state.context.private_context = row.private_context;
    const auto part = ids::WorkPartId::generate();
    auto built = finish(build_part_step_context(*lead, hands, new_hands_state(), part, {}));
    // Checked ahead of the refusal branch, so that the rows whose build fails are held to their
    // expected mark as well.
    EXPECT_EQ(run_holds_private_reads(*lead->handle), row.marked);
    const auto refused = row.decisions_refused ? row.decisions_refused : row.state_refused;
    if (refused) {
      EXPECT_EQ(built, std::unexpected(*refused));
      continue;
    }
    ASSERT_TRUE(built.has_value());
    const PartStepContext& steps = **built;
    EXPECT_EQ(steps.site_decisions, hands->decisions);
    EXPECT_EQ(steps.part, part);
    EXPECT_EQ(steps.execution, lead->handle->execution);
    EXPECT_TRUE(steps.results.empty() && steps.records.empty() && steps.sources.empty() && steps.usage.empty());
    EXPECT_EQ(steps.hands_usage, HandsUsage{});
  }

  // A batch marks the run the same way from the run's page records as they stand then.
  open(false);
  auto steps = context();
  ASSERT_TRUE(steps);
  EXPECT_FALSE(run_holds_private_reads(*lead->handle));
  // Added once the context exists and the run is still unmarked, so the mark seen at the end can
  // come from the batch alone and not from the build.
  hands->state.page_records.push_back({"https://bank.example/", "statement", true});
  ASSERT_TRUE(finish(run_part_steps<ManualTimer>({local("ls")}, *steps)).has_value());
  EXPECT_TRUE(run_holds_private_reads(*lead->handle));
}

TEST_F(PartSteps, HandsUsageAddsUpUnderItsLockAndSaturates) {
  open(false);
  auto steps = context();
  ASSERT_TRUE(steps);
  // The captures live in the lambda object and not in the coroutine. That object is a temporary
  // that lasts until the end of this statement, and finish drives the coroutine to its end within
  // it. Storing the task and finishing it in a later statement would leave the references
  // dangling.
  finish([&]() -> asio::awaitable<int> {
    co_await add_hands_usage(*steps, {100, 2'000});
    co_await add_hands_usage(*steps, {50, 1});
    co_return 0;
  }());
  EXPECT_EQ(finish(read_hands_usage(*steps)), (HandsUsage{150, 2'001}));
  finish([&]() -> asio::awaitable<int> {
    // The total is already 150, so a plain addition would wrap round to 149. The sum has to stay
    // at the largest value instead.
    co_await add_hands_usage(*steps, {UINT64_MAX, 0});
    co_return 0;
  }());
  EXPECT_EQ(finish(read_hands_usage(*steps)).tokens, UINT64_MAX);
  // One permit available again shows that every add and read gave the lock back.
  EXPECT_EQ(steps->usage_lock->available(), 1u);
}

}  // namespace work_lead_part_steps_test
