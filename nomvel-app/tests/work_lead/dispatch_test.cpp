/*
 * Checks how LeadToolDispatch carries out the tool calls of one model turn: which calls are
 * admitted, where they go, in what order results come back, and when a finish may end the run. The
 * dispatcher talks to ScriptedCalls, which answers from fields a test sets and records what
 * reached it, and to the tool providers a test lists. DispatchFixture builds the run and drives
 * the coroutines on a manual clock. Caps, folder grants and the published reply stay with the lead
 * and its handle, so they carry over between dispatches until open makes a new lead.
 */
#include "work_lead/dispatch.hpp"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "nomvel/platform/manual_asio_timer.hpp"
#include "support/lead_model_seams.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_dispatch_test {

using namespace nomvel::app::work_lead;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using nlohmann::json;
namespace ids = cw::ids;
namespace fs = std::filesystem;

// Without an id the call gets one from its name, such as c-ask, so two calls of the same tool in
// one turn share it unless the test passes ids. The id is built before the name is moved into the
// call.
pt::LeadToolCall call(std::string name, json arguments = json::object(), std::string id = "") {
  if (id.empty()) id = "c-" + name;
  return pt::LeadToolCall{std::move(id), std::move(name), std::move(arguments)};
}

// The neighbours as scripted: step checks refuse what `step_refusals` names, the page batch answers each job with
// its query or address (or ends the run), objects are placed unless refused, and a placed reply is published as the
// object code publishes it.
class ScriptedCalls final : public seams::LeadDispatchCalls {
 public:
  std::optional<std::string> check_step_request(std::string_view step, const pt::LeadToolCall& c) override {
    steps_checked.emplace_back(step);
    // Looked up by call id, not by tool name, so a test can refuse one search and let the next one
    // through.
    if (auto it = step_refusals.find(c.call_id); it != step_refusals.end()) return it->second;
    return std::nullopt;
  }
  asio::awaitable<seams::LeadPageBatchAnswer> run_page_jobs(std::shared_ptr<LeadRun>,
                                                            std::vector<pt::LeadToolCall> jobs) override {
    // Recorded before the wait and before batch_end is looked at, so a batch that ends the run
    // still shows up here.
    batches.push_back(jobs);
    co_await wait(takes);
    if (batch_end) co_return *batch_end;
    std::vector<ToolCallResult> out;
    for (const auto& job : jobs) {
      // Stopping early hands back fewer answers than jobs, which is how a test leaves result slots
      // empty.
      if (out.size() == batch_answers_max) break;
      // The query wins over the address, and a job with neither answers "page ".
      out.push_back(tool_text_result("page " + job.arguments.value("query", job.arguments.value("url", ""))));
    }
    co_return out;
  }
  std::optional<std::string> check_part_request(const pt::LeadToolCall& c) override {
    // This check comes ahead of start_part_tool, so a call without a title can be turned down
    // before a part starts.
    if (!c.arguments.contains("title")) return "title is required";
    return std::nullopt;
  }
  asio::awaitable<ToolCallResult> start_part_tool(std::shared_ptr<LeadRun>, pt::LeadToolCall c) override {
    co_await wait(takes);
    co_return part_result.value_or(tool_text_result("Part " + c.arguments.value("title", "") + " done"));
  }
  asio::awaitable<bool> ask_folder_for_computer_work(std::shared_ptr<LeadRun>) override {
    ++computer_folder_questions;
    co_return computer_folder_chosen;
  }
  asio::awaitable<std::optional<std::string>> read_canvas_for_lead(
      std::shared_ptr<LeadRun>, std::optional<std::vector<std::string>> ids) override {
    // Kept as an optional, so a test can tell a call that named no ids from one that gave a list.
    canvas_ids.push_back(ids);
    co_return canvas;
  }
  std::optional<std::string> resolve_folder_text(std::string_view text, std::string_view home) override {
    // Dropping just the tilde keeps the slash: with home /h, ~/Documents becomes /h/Documents. A
    // bare name such as Documents matches neither form and yields nothing.
    if (text.starts_with("~/")) return std::string(home) + std::string(text.substr(1));
    if (text.starts_with("/")) return std::string(text);
    return std::nullopt;
  }
  asio::awaitable<ToolCallResult> create_lead_object(std::shared_ptr<LeadRun> lead, pt::LeadToolCall c) override {
    // Recorded before the refusal is applied, so refused objects count in `created` too; tests
    // that check its size rely on this.
    created.push_back(c.arguments);
    if (create_refusal) co_return tool_error_result(*create_refusal);
    if (c.arguments.value("kind", "") == "reply") {
      // A later finish is judged against this state. The data is stored as dumped text, so
      // repeating the same reply can be recognised and a different one refused. `at` throws when a
      // reply comes without data.
      lead->state.with([&](LeadStateData& s) {
        s.reply_object = ids::WorkArtifactId::generate();
        s.reply_argument = c.arguments.at("data").dump();
        s.reply_sources = c.arguments.value("sources", std::vector<std::string>{});
      });
    }
    co_return tool_text_result("Placed " + c.arguments.value("kind", "object"));
  }
  asio::awaitable<ToolCallResult> revise_lead_object(std::shared_ptr<LeadRun>, pt::LeadToolCall c) override {
    revised.push_back(c.arguments);
    co_return tool_text_result("Revised");
  }
  ToolCallResult note_lead_call_fault(LeadRun&, std::string_view key, std::uint8_t code,
                                      std::string_view text) override {
    // Keeps the key and code for the test and hands the text back as an ordinary error result.
    faults.emplace_back(std::string(key), code);
    return tool_error_result(text);
  }
  std::optional<seams::FinishArgumentsRefusal> check_finish_arguments(LeadRun&, const pt::LeadToolCall&) override {
    return finish_refusal;
  }

  static asio::awaitable<void> wait(std::chrono::milliseconds length) {
    // Returns without suspending when no length is set, so a test that leaves `takes` at zero
    // needs no clock movement. Otherwise the manual timer decides when the call goes on, and calls
    // running together can overlap.
    if (length.count() == 0) co_return;
    ManualTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(length);
    co_await timer.async_wait(asio::use_awaitable);
  }

  // How long a part and the page batch take.
  std::chrono::milliseconds takes{0};
  std::map<std::string, std::string> step_refusals;
  std::vector<std::string> steps_checked;
  std::vector<std::vector<pt::LeadToolCall>> batches;
  std::optional<std::uint8_t> batch_end;
  // Well above the largest batch sent here, which is eight jobs, so answers are cut short just
  // where a test lowers it.
  std::size_t batch_answers_max = 64;
  std::optional<ToolCallResult> part_result;
  int computer_folder_questions = 0;
  bool computer_folder_chosen = false;
  // Three states matter: text is a canvas with content, an empty string is an empty canvas, and no
  // value is a canvas that could not be read.
  std::optional<std::string> canvas = std::string("- 01ABC Flights");
  std::vector<std::optional<std::vector<std::string>>> canvas_ids;
  std::optional<std::string> create_refusal;
  std::vector<json> created;
  std::vector<json> revised;
  std::vector<std::pair<std::string, std::uint8_t>> faults;
  std::optional<seams::FinishArgumentsRefusal> finish_refusal;
};

// Offers a fixed list of tool names and answers with its own word followed by the tool name, as in
// "memory recall". When two providers list the same name, the answer and `called` show which of
// them ran.
class ListedTools final : public LeadToolProvider {
 public:
  ListedTools(std::vector<std::string> names, std::string answer) : names_(std::move(names)), answer_(std::move(answer)) {}
  std::vector<ToolSpec> tools(ToolCallerKind caller, WorkRunHandle&) override {
    EXPECT_EQ(caller, ToolCallerKind::Lead);
    std::vector<ToolSpec> out;
    for (const auto& name : names_) out.push_back(tool_spec(name, "listed", json::object()));
    return out;
  }
  asio::awaitable<ToolCallResult> call(pt::LeadToolCall c, std::shared_ptr<WorkRunHandle>) override {
    called.push_back(c.name);
    co_return tool_text_result(answer_ + " " + c.name);
  }
  std::vector<std::string> called;

 private:
  std::vector<std::string> names_;
  std::string answer_;
};

// Holds one run with its scripted neighbours. The members are built before the constructor body,
// which points the manual clock and HOME at this fixture and then opens a first lead. The
// destructor puts both back, since they are shared by the whole process and would otherwise reach
// into the next test.
struct DispatchFixture : ::testing::Test {
  DispatchFixture() {
    ManualAsioClock::source = &clock;
    // The process id keeps test processes running at the same time out of each other's folders.
    home = fs::temp_directory_path() / ("nomvel-dispatch-" + std::to_string(::getpid()));
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "private");
    const char* before = std::getenv("HOME");
    // Copied before setenv, which may invalidate the pointer getenv returned.
    if (before) saved_home = before;
    ::setenv("HOME", home.c_str(), 1);
    // Set before open, so that the first run handle is opened with the hook in place and gets the
    // scripted screening.
    tools->open_run_handle_hook = [this](WorkRunSetup& setup) { setup.folders = screening; };
    open(true);
  }
  ~DispatchFixture() override {
    // The clock dies with the fixture, so the shared pointer to it must not outlive this.
    ManualAsioClock::source = nullptr;
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    else ::unsetenv("HOME");
    // Passing an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(home, ignored);
  }
  // Replaces the handle and the lead, so counters, grants and the published reply start afresh.
  // The records in calls_, store and tools are kept, so a test that opens again must still reckon
  // with earlier entries there.
  void open(bool unnamed) {
    auto run = tools->open_run_handle(lead_run_seams::pending_work(ids::WorkId::generate()),
                                      {ids::WorkExecutionId::generate(), ids::WorkAttemptId::generate(),
                                       ids::WorkPlanNodeId::generate()},
                                      {}, clock.now() + std::chrono::hours(1));
    std::string work_text = "Work text";
    // This line in the work text is what tells an unnamed Work from a named one; the title rule
    // depends on it.
    if (unnamed) work_text += kUnnamedWorkLine;
    lead = build_lead_context({run, store, tools, "Plan a trip", std::move(work_text), "", {}, {}});
  }
  seams::LeadDispatchOutcome dispatch(std::vector<pt::LeadToolCall> calls,
                                      std::optional<seams::EarlyLeadCall> early = std::nullopt) {
    // A new dispatcher for each turn: whatever has to last from one turn to the next, such as the
    // read and search counts, must therefore sit on the lead. The providers are passed here as
    // well, so a test may set them after the fixture is built.
    LeadToolDispatch<ManualTimer> dispatcher(calls_, replies, providers);
    auto out = lead_model_seams::run_on_manual_clock(
        io, clock, dispatcher.dispatch_lead_tool_call(lead, std::move(calls), std::move(early)), 20'000);
    // No value means the coroutine did not complete; the empty outcome then lets the test go on to
    // its own checks.
    EXPECT_TRUE(out.has_value());
    return out.value_or(seams::LeadDispatchOutcome{});
  }
  ToolCallResult one(pt::LeadToolCall c) {
    auto out = dispatch({std::move(c)});
    if (out.results.size() != 1) {
      // ASSERT macros need a function returning void, so this one reports the failure and returns
      // an empty result.
      ADD_FAILURE() << "results: " << out.results.size();
      return {};
    }
    return ToolCallResult{out.results[0].content, out.results[0].is_error};
  }
  // Answers each question the run puts with the next answer of `answers` (nothing: the person gave none).
  void answer_questions(std::vector<std::optional<std::string>> answers) {
    // The hook runs when the store is read. It looks for the newest Ask step and queues a snapshot
    // that answers it by step id; when no question has been sent yet it does nothing. `next` lives
    // in the lambda, so setting new answers starts counting from zero again.
    store->on_read = [this, answers, next = std::size_t{0}]() mutable {
      for (auto it = tools->steps->sent.rbegin(); it != tools->steps->sent.rend(); ++it) {
        if (!std::holds_alternative<cw::runtime::step_kind::Ask>(it->step.kind)) continue;
        seams::WorkSnapshot snapshot;
        // Once the list is used up its last answer repeats: with two answers, the third question
        // gets the second. The list must not be empty, as `at` would throw.
        snapshot.questions.push_back({it->step.id, true, answers.at(std::min(next, answers.size() - 1))});
        ++next;
        // Put at the front, ahead of snapshots already waiting.
        store->snapshots.push_front(snapshot);
        return;
      }
    };
  }
  // Holds the questions sent since the fixture was built, not just those of the last dispatch, so
  // tests compare counts before and after.
  std::vector<cw::runtime::step_kind::Ask> questions() const {
    std::vector<cw::runtime::step_kind::Ask> out;
    for (const auto& sent : tools->steps->sent) {
      if (const auto* ask = std::get_if<cw::runtime::step_kind::Ask>(&sent.step.kind)) out.push_back(*ask);
    }
    return out;
  }
  // The pointers lead into the recorded steps; read them before another step is sent.
  std::vector<const StepRequest*> finish_steps() const {
    std::vector<const StepRequest*> out;
    for (const auto& sent : tools->steps->sent) {
      if (std::holds_alternative<cw::runtime::step_kind::Finish>(sent.step.kind)) out.push_back(&sent);
    }
    return out;
  }
  // The turn loop with this dispatch and a budget that does not run out.
  LeadTurnSetup loop_setup(std::shared_ptr<lead_model_seams::ScriptedModelStream> model) {
    LeadTurnSetup setup;
    setup.model = model;
    setup.context_window = 400'000;
    setup.max_output = 6'000;
    // The turn loop and its dispatch share this new script, so what they use is not recorded in
    // the fixture's own `replies`.
    setup.replies = std::make_shared<lead_model_seams::ScriptedReplies>();
    setup.dispatch = std::make_shared<LeadToolDispatch<ManualTimer>>(calls_, setup.replies, providers);
    setup.conversation = std::make_shared<lead_model_seams::RecordingConversation>();
    setup.budget_store = std::make_shared<lead_model_seams::ScriptedBudgetStore>();
    // Both loop tests call open after this function, so their run handle is made with these limits
    // already set.
    tools->limits = {1'000'000, 5'000'000, 100, 600, 4};
    return setup;
  }
  static json replying(json extra = json::object()) {
    json args = {{"reply", {{"headline", "Done"}, {"text", "It is done."}}}, {"title", "Trip plan"}};
    // Replaces whole top-level keys and does not merge inside them: passing a reply with just a
    // headline drops the text of the default one.
    args.update(extra);
    return args;
  }

  // Refuses the home folder's "private" folders and anything under /refused.
  class HomeScreening final : public seams::FolderScreening {
   public:
    seams::ScreenedFolders screen_work_folder_grants(const std::vector<std::string>& paths) override {
      seams::ScreenedFolders out;
      for (const auto& p : paths) {
        const bool refused = p.find("/private") != std::string::npos || p.starts_with("/refused");
        (refused ? out.refused : out.granted).push_back(p);
      }
      return out;
    }
  };

  // Members are built in the order they are declared, and the store and tools below take this
  // clock in their initialisers, so it has to stay above them.
  nomvel::platform::ManualClock clock;
  asio::io_context io;
  fs::path home;
  std::optional<std::string> saved_home;
  std::shared_ptr<lead_run_seams::ScriptedLeadStore> store = std::make_shared<lead_run_seams::ScriptedLeadStore>(clock);
  std::shared_ptr<lead_run_seams::ScriptedLeadTools> tools = std::make_shared<lead_run_seams::ScriptedLeadTools>(clock);
  std::shared_ptr<HomeScreening> screening = std::make_shared<HomeScreening>();
  std::shared_ptr<ScriptedCalls> calls_ = std::make_shared<ScriptedCalls>();
  std::shared_ptr<lead_model_seams::ScriptedReplies> replies = std::make_shared<lead_model_seams::ScriptedReplies>();
  std::vector<std::shared_ptr<LeadToolProvider>> providers;
  std::shared_ptr<LeadRun> lead;
};

// ---- caps ----

TEST_F(DispatchFixture, LeadReadsAndSearchesAreCappedPerRunAndOnlyAdmittedCallsReachThePages) {
  std::vector<pt::LeadToolCall> turn;
  for (int i = 0; i < 9; ++i) turn.push_back(call("web_fetch", {{"url", "https://a.example/" + std::to_string(i)}},
                                                  "f" + std::to_string(i)));
  auto out = dispatch(turn);
  ASSERT_EQ(out.results.size(), 9u);
  // The cap falls inside a single turn: reads 0 to 7 are admitted and the ninth is refused, while
  // its result still stands in its own slot.
  for (int i = 0; i < 8; ++i) EXPECT_FALSE(out.results[i].is_error) << i;
  EXPECT_TRUE(out.results[8].is_error);
  EXPECT_EQ(out.results[8].content, kReadEnoughText);
  // The admitted reads of one turn travel together in one batch, and the refused ninth is not
  // among them.
  ASSERT_EQ(calls_->batches.size(), 1u);
  EXPECT_EQ(calls_->batches[0].size(), 8u);

  // A refused search is not counted; every search past the fourth is, refused or not.
  calls_->step_refusals["s-bad"] = "query is required";
  // This refusal comes from the step check and must leave the search count at zero, or the four
  // searches below would not all pass.
  EXPECT_EQ(one(call("web_search", json::object(), "s-bad")).text, "query is required");
  for (int i = 0; i < 4; ++i) EXPECT_FALSE(one(call("web_search", {{"query", "q" + std::to_string(i)}})).is_error);
  const ToolCallResult fifth = one(call("web_search", {{"query", "q5"}}));
  EXPECT_EQ(fifth, tool_error_result(kSearchedEnoughText));
  EXPECT_EQ(one(call("web_search", {{"query", "q6"}})), tool_error_result(kSearchedEnoughText));
  // Four admitted searches plus two refused over the cap make six; s-bad is not in the sum.
  EXPECT_EQ(lead->state.with([](LeadStateData& s) { return s.searches; }), 6u);
  // A read is still capped on its own counter.
  EXPECT_EQ(one(call("web_fetch", {{"url", "https://a.example/x"}})), tool_error_result(kReadEnoughText));
}

TEST(LeadDispatchFreshness, FreshnessJoinsTheTextQueryExactly) {
  // Text other than day, week or month falls back to the past year, and case counts, so "Week"
  // does too. A freshness that is not text adds nothing to the query.
  const std::vector<std::pair<json, json>> cases = {
      {{{"query", "flights"}, {"freshness", "day"}}, "flights (past day)"},
      {{{"query", "flights"}, {"freshness", "week"}}, "flights (past week)"},
      {{{"query", "flights"}, {"freshness", "month"}}, "flights (past month)"},
      {{{"query", "flights"}, {"freshness", "Week"}}, "flights (past year)"},
      {{{"query", "flights"}, {"freshness", "year"}}, "flights (past year)"},
      {{{"query", "flights"}, {"freshness", "recent"}}, "flights (past year)"},
      {{{"query", "flights"}, {"freshness", 7}}, "flights"},
      {{{"query", "flights"}}, "flights"},
  };
  for (const auto& [args, query] : cases) {
    json rewritten = args;
    apply_search_freshness(rewritten);
    EXPECT_EQ(rewritten["query"], query) << args.dump();
  }
  // With no text query to extend, the arguments stay exactly as they were, freshness included.
  json without_query = {{"freshness", "day"}, {"query", 3}};
  apply_search_freshness(without_query);
  EXPECT_EQ(without_query, (json{{"freshness", "day"}, {"query", 3}}));
}

// ---- ask ----

TEST(LeadDispatchAsk, QuestionAndOptionsAreCheckedAndCleaned) {
  const std::string long_option(100, 'o');
  // The expected side is a refusal text when the question is turned down, or the cleaned options
  // when it is accepted. Options are trimmed first, then empty ones, repeats and values that are
  // not text are dropped, and at most four are kept: " a ", b, a, "", c, d, e becomes a, b, c, d.
  const std::vector<std::pair<json, std::variant<std::vector<std::string>, std::string>>> cases = {
      {json::object(), std::string(kQuestionRequiredText)},
      {{{"question", ""}}, std::string(kQuestionRequiredText)},
      {{{"question", 5}}, std::string(kQuestionRequiredText)},
      {{{"question", std::string(241, 'q')}}, std::string(kQuestionTooLongText)},
      // 240 two-byte characters are 480 bytes and still one question.
      {{{"question", [] { std::string s; for (int i = 0; i < 240; ++i) s += "é"; return s; }()}},
       std::vector<std::string>{}},
      {{{"question", std::string(240, 'q')}, {"options", {" a ", "b", "a", "", "c", "d", "e"}}},
       std::vector<std::string>{"a", "b", "c", "d"}},
      {{{"question", "Which?"}, {"options", {long_option, 3, "x"}}},
       std::vector<std::string>{nomvel::core::utf8::clip_with_ellipsis(long_option, 80), "x"}},
  };
  for (const auto& [args, expected] : cases) {
    auto got = lead_ask_question(args);
    if (const auto* refusal = std::get_if<std::string>(&expected)) {
      ASSERT_TRUE(std::holds_alternative<std::string>(got)) << args.dump();
      EXPECT_EQ(std::get<std::string>(got), *refusal);
    } else {
      ASSERT_TRUE(std::holds_alternative<RunQuestion>(got)) << args.dump();
      EXPECT_EQ(std::get<RunQuestion>(got).choices, std::get<std::vector<std::string>>(expected)) << args.dump();
      // Holds for accepted questions whether or not they bring options.
      EXPECT_EQ(std::get<RunQuestion>(got).purpose, cw::runtime::WorkAskPurposeV1::Question);
    }
  }
}

TEST_F(DispatchFixture, AskAnswersWithThePersonsAnswerOrWhyThereIsNone) {
  answer_questions({std::string("Tuesday")});
  EXPECT_EQ(one(call("ask", {{"question", "Which day?"}, {"options", {"Monday", "Tuesday"}}})),
            tool_text_result("The person answered: Tuesday"));
  ASSERT_EQ(questions().size(), 1u);
  EXPECT_EQ(questions()[0].prompt, "Which day?");

  // The question was put and the person gave nothing, which is an error result and not an empty
  // answer.
  answer_questions({std::nullopt});
  EXPECT_EQ(one(call("ask", {{"question", "Which day?"}})), tool_error_result(kNoAnswerText));

  // Here the Ask step itself is refused, so there is no question to answer; the text differs from
  // the one for a missing answer.
  tools->steps->refusals.push_back(cw::WorkRefusal::Invalid);
  EXPECT_EQ(one(call("ask", {{"question", "Which day?"}})), tool_error_result(kQuestionNotRecordedText));
}

// ---- ask_folder ----

TEST_F(DispatchFixture, AskFolderWithoutAFolderAsksForTheComputerWork) {
  calls_->computer_folder_chosen = true;
  EXPECT_EQ(one(call("ask_folder")), tool_text_result(kFolderChosenText));
  calls_->computer_folder_chosen = false;
  // An empty folder name is treated like a missing one, so both calls lead to the computer-work
  // question and the count below is two.
  EXPECT_EQ(one(call("ask_folder", {{"folder", ""}})), tool_error_result(kNoFolderChosenText));
  EXPECT_EQ(calls_->computer_folder_questions, 2);
}

TEST_F(DispatchFixture, AskFolderScreensAsksAndGrants) {
  const std::string docs = (home / "Documents").string();
  struct Case {
    std::string folder;
    std::optional<std::string> why;
    std::vector<std::optional<std::string>> answers;
    ToolCallResult result;
    std::optional<std::string> question;
    std::optional<std::string> granted;
  };
  // The cases run in order on one lead, and the fourth depends on the third: ~/Documents is
  // already open because it was just granted. ~/private is turned down without a question, while
  // /refused/gone is asked about first and turned down when chosen. An answer that is itself a
  // path replaces the folder asked for. The reason given is clipped to 160.
  const std::vector<Case> cases = {
      {"Documents", {}, {}, tool_error_result("Documents is not a folder name or path: name it as ~/Documents or its "
                                              "full path"), {}, {}},
      {"~/private", {}, {}, tool_error_result("~/private is outside the folders Nomvel may use (the home folder itself "
                                              "or private folders): say so in one sentence"), {}, {}},
      {"~/Documents", std::string(200, 'w'), {std::string("Choose folder…")},
       tool_text_result("The person chose ~/Documents: this run can read it now and propose files in it; start the "
                        "computer part that needs it"),
       "Allow ~/Documents? " + nomvel::core::utf8::clip_with_ellipsis(std::string(200, 'w'), 160), docs},
      {"~/Documents", {}, {}, tool_text_result("~/Documents is already open to this run"), {}, docs},
      {"/refused/gone", std::string("to read the notes"), {std::string("Not now")},
       tool_text_result("The person chose not to share /refused/gone: go on without it and say in one sentence what "
                        "it would add"),
       "Allow /refused/gone? to read the notes", {}},
      {"/refused/gone", {}, {std::string("Choose folder…")},
       tool_error_result("/refused/gone is outside the folders Nomvel may use: say so in one sentence"),
       "Allow /refused/gone?", {}},
      {"/refused/gone", {}, {std::string("/elsewhere/notes")},
       tool_text_result("The person chose /elsewhere/notes: this run can read it now and propose files in it; start "
                        "the computer part that needs it"),
       "Allow /refused/gone?", "/elsewhere/notes"},
      {"/refused/gone", {}, {std::nullopt}, tool_error_result(kNoAnswerText), "Allow /refused/gone?", {}},
  };
  for (const Case& c : cases) {
    // Questions pile up over the cases, so what counts is the difference: one more when a question
    // is expected, none otherwise.
    const std::size_t asked_before = questions().size();
    if (!c.answers.empty()) answer_questions(c.answers);
    json args = {{"folder", c.folder}};
    if (c.why) args["why"] = *c.why;
    EXPECT_EQ(one(call("ask_folder", args)), c.result) << c.folder;
    const auto asked = questions();
    if (c.question) {
      ASSERT_EQ(asked.size(), asked_before + 1) << c.folder;
      EXPECT_EQ(asked.back().prompt, *c.question);
      EXPECT_EQ(asked.back().options, (std::vector<std::string>{"Choose folder…", "Not now"}));
      EXPECT_EQ(asked.back().purpose, cw::runtime::WorkAskPurposeV1::Folder);
    } else {
      EXPECT_EQ(asked.size(), asked_before) << c.folder;
    }
    if (c.granted) {
      const auto chosen = snapshot_folder_state(*lead->handle).chosen;
      ASSERT_FALSE(chosen.empty());
      // The folder of the case at hand must stand first, even when ~/Documents was granted earlier
      // on the same run.
      EXPECT_EQ(chosen.front(), *c.granted) << c.folder;
    }
  }
  ::unsetenv("HOME");
  // Without HOME a ~/ path cannot be resolved, and that gets its own text. The fixture's
  // destructor sets HOME again if it was set before.
  EXPECT_EQ(one(call("ask_folder", {{"folder", "~/Documents"}})), tool_error_result(kNoHomeFolderText));
}

// ---- routing and results ----

TEST_F(DispatchFixture, CanvasAndProviderToolsAndUnknownNames) {
  EXPECT_EQ(one(call("read_canvas")), tool_text_result("- 01ABC Flights"));
  EXPECT_EQ(one(call("read_canvas", {{"ids", {"01ABC", 3}}})), tool_text_result("- 01ABC Flights"));
  // The 3 is not text and is left out of the ids passed on.
  EXPECT_EQ(calls_->canvas_ids.back(), (std::vector<std::string>{"01ABC"}));
  calls_->canvas = std::string();
  EXPECT_EQ(one(call("read_canvas")), tool_text_result(kCanvasEmptyText));
  calls_->canvas.reset();
  EXPECT_EQ(one(call("read_canvas")), tool_error_result(kCanvasUnreadText));

  auto memory = std::make_shared<ListedTools>(std::vector<std::string>{"recall", "remember"}, "memory");
  auto project = std::make_shared<ListedTools>(std::vector<std::string>{"describe_project", "recall"}, "project");
  // Both providers list recall, and the order decides: memory comes first and gets the call, so
  // project's `called` holds just describe_project.
  providers = {memory, project};
  EXPECT_EQ(one(call("recall")), tool_text_result("memory recall"));
  EXPECT_EQ(one(call("remember")), tool_text_result("memory remember"));
  // Two memory calls leave the run without the private-reads mark, and describe_project sets it.
  // The mark sits on the run handle, so it outlasts the dispatch that set it.
  EXPECT_FALSE(run_holds_private_reads(*lead->handle));
  EXPECT_EQ(one(call("describe_project")), tool_text_result("project describe_project"));
  EXPECT_TRUE(run_holds_private_reads(*lead->handle));
  EXPECT_TRUE(project->called == std::vector<std::string>{"describe_project"});
  // A name nobody offers still gets a result, so the model's call is answered.
  EXPECT_EQ(one(call("revise_block")), tool_error_result("revise_block is not a tool"));

  EXPECT_EQ(one(call("load_skill", {{"name", " trip "}})), tool_text_result("Plan the day."));
  // The spaces around the name are trimmed before the skill is looked up.
  EXPECT_EQ(replies->loaded.back(), "trip");
  replies->skill_text.reset();
  // With no text to load, the error names the skills the lead holds, in their order, so the model
  // can pick one.
  lead->skills = {{"trip", "", 0, ""}, {"budget", "", 0, ""}};
  EXPECT_EQ(one(call("load_skill", {{"name", "menu"}})),
            tool_error_result("No skill named menu; the skills are trip, budget"));
}

TEST_F(DispatchFixture, EarlyCallsAreNotRunTwice) {
  const pt::LeadToolCall published = call("create", {{"kind", "reply"}}, "e1");
  const seams::EarlyLeadCall early{published, tool_text_result("Placed reply 01X")};
  // The same id with the same arguments takes the result that is already there; `created` stays
  // empty because nothing runs again.
  EXPECT_EQ(dispatch({published}, early).results[0].content, "Placed reply 01X");
  // The same id with other arguments is refused: the early result answers a different request, and
  // running this one would place a second object.
  const auto changed = dispatch({call("create", {{"kind", "reply"}, {"title", "Other"}}, "e1")}, early);
  EXPECT_TRUE(changed.results[0].is_error);
  EXPECT_EQ(changed.results[0].content, kEarlyCallChangedText);
  EXPECT_TRUE(calls_->created.empty());
}

TEST_F(DispatchFixture, ResultsStandInCallOrderWithProgressAndEmptySlotsNotRun) {
  // The search and the fetch go out as one batch although a part stands between them. With one
  // answer allowed, the search gets it and the fetch is left with the not-run text, while both
  // keep their places in call order.
  calls_->batch_answers_max = 1;
  auto out = dispatch({call("web_search", {{"query", "a"}}, "s1"), call("start_part", {{"title", "Stay"}}),
                       call("web_fetch", {{"url", "https://b.example"}}, "f1"), call("start_part", json::object(), "p2")});
  ASSERT_EQ(out.results.size(), 4u);
  EXPECT_EQ(out.results[0].call_id, "s1");
  EXPECT_EQ(out.results[0].content, "page a");
  EXPECT_EQ(out.results[1].content, "Part Stay done");
  EXPECT_EQ(out.results[2].content, kNotRunText);
  EXPECT_TRUE(out.results[2].is_error);
  EXPECT_EQ(out.results[3].content, "title is required");
  EXPECT_TRUE(out.progress);
  EXPECT_FALSE(out.finished);

  struct Case {
    std::vector<pt::LeadToolCall> calls;
    bool progress;
  };
  // Shows that progress does not need success: a part that ran and failed still counts, whereas
  // one refused for its missing title does not. Reading the canvas or loading a skill does not
  // count either.
  calls_->part_result = tool_error_result("Part Stay could not do its job");
  const std::vector<Case> cases = {
      {{call("read_canvas"), call("load_skill", {{"name", "none"}})}, false},
      {{call("start_part", {{"title", "Stay"}})}, true},
      {{call("start_part", json::object())}, false},
      {{call("revise", {{"id", "01"}})}, true},
      {{call("nothing_here")}, false},
  };
  for (const Case& c : cases) EXPECT_EQ(dispatch(c.calls).progress, c.progress) << c.calls[0].name;
}

TEST_F(DispatchFixture, WaitingCallsRunSideBySideAndAnEarlierFinishGivesWayToTheLast) {
  // Two parts and one page batch of 500 ms each would need 1,500 ms in a row, so staying under
  // 1,000 shows that they overlap.
  calls_->takes = std::chrono::milliseconds(500);
  const auto started = clock.now();
  auto out = dispatch({call("start_part", {{"title", "Stay"}}, "p1"), call("start_part", {{"title", "Fly"}}, "p2"),
                       call("web_fetch", {{"url", "https://d.example"}}), call("finish", {{"title", "x"}}, "first"),
                       call("finish", replying(), "last")});
  EXPECT_LT(clock.now() - started, std::chrono::milliseconds(1'000));
  ASSERT_EQ(out.results.size(), 5u);
  EXPECT_EQ(out.results[0].content, "Part Stay done");
  EXPECT_EQ(out.results[1].content, "Part Fly done");
  EXPECT_EQ(out.results[2].content, "page https://d.example");
  // The earlier finish is left unrun, and this error does not count as a failed call against the
  // last finish, which still goes through.
  EXPECT_EQ(out.results[3].content, kNotRunText);
  EXPECT_EQ(out.results[4].content, kFinishedText);
  EXPECT_TRUE(out.finished);
}

TEST_F(DispatchFixture, APageBatchThatEndsTheRunReturnsItsCodeWithoutResults) {
  // The whole turn gives way to the end code: even the create beside the fetch leaves no result
  // behind.
  calls_->batch_end = 3;
  const auto out = dispatch({call("create", {{"kind", "note"}}), call("web_fetch", {{"url", "https://c.example"}})});
  EXPECT_TRUE(out.results.empty());
  EXPECT_EQ(out.end_code, std::optional<std::uint8_t>(3));
  EXPECT_FALSE(out.finished);
}

// ---- finish ----

TEST_F(DispatchFixture, FinishRunsLastAndOnlyAfterTheEarlierCallsSucceeded) {
  calls_->create_refusal = "title is required";
  auto out = dispatch({call("create", {{"kind", "note"}}), call("finish", replying())});
  // The model learns that an earlier call failed before the run is closed, so it gets another turn
  // to mend it.
  EXPECT_EQ(out.results[1].content, kFinishAfterFailureText);
  EXPECT_FALSE(out.finished);
  calls_->create_refusal.reset();

  // A failing call after the finish does not hold it back, and the finish runs once the others ended.
  out = dispatch({call("finish", replying()), call("unknown_tool")});
  EXPECT_EQ(out.results[0].content, kFinishedText);
  EXPECT_TRUE(out.results[1].is_error);
  EXPECT_TRUE(out.finished);
  EXPECT_TRUE(out.progress);
  // The refused note, then the finish's reply.
  ASSERT_EQ(calls_->created.size(), 2u);
  EXPECT_EQ(calls_->created[1]["kind"], "reply");
  EXPECT_EQ(calls_->created[1]["title"], "Trip plan");
  // Just one Finish step in two dispatches: the finish that was held back did not send one.
  ASSERT_EQ(finish_steps().size(), 1u);
  const auto& finished = std::get<cw::runtime::step_kind::Finish>(finish_steps()[0]->step.kind);
  EXPECT_EQ(finished.title, std::optional<std::string>("Trip plan"));
  // The run's status has been moved to concluding by the time the finish is done.
  EXPECT_EQ(store->statuses.back(), kRunStatusConcluding);
}

TEST_F(DispatchFixture, AReplylessFinishIsRefusedTwiceThenPasses) {
  std::vector<ToolCallResult> got;
  // The title is a good one, so the refusals can come from the missing reply alone. They are
  // counted across three separate dispatches, and after two of them the finish goes through
  // without a reply.
  for (int i = 0; i < 3; ++i) got.push_back(one(call("finish", {{"title", "Trip plan"}})));
  EXPECT_EQ(got[0], tool_error_result(kReplyFirstText));
  EXPECT_EQ(got[1], tool_error_result(kReplyFirstText));
  EXPECT_EQ(got[2], tool_text_result(kFinishedText));
}

TEST_F(DispatchFixture, FinishArgumentsSayFollowupsRecordsAndStore) {
  // A refusal from the argument check is also noted as a fault, under the key "finish records" and
  // with the code it brought.
  calls_->finish_refusal = seams::FinishArgumentsRefusal{"records must be a list", 140};
  EXPECT_EQ(one(call("finish", replying())), tool_error_result("records must be a list"));
  EXPECT_EQ(calls_->faults, (std::vector<std::pair<std::string, std::uint8_t>>{{"finish records", 140}}));
  calls_->finish_refusal.reset();

  const json records = json::array({{{"name", "Hotel A"}}});
  // Both this refusal and the one above come before anything is placed, which is why `created`
  // holds just two objects further down.
  EXPECT_EQ(one(call("finish", replying({{"records", records}, {"layout", "grid"}}))), tool_error_result(kLayoutText));

  const std::string long_say = "**Booked**   " + std::string(400, 's');
  // Follow-ups are stripped of markup first, so `Ask` again equals the second entry and is kept
  // once. The empty one is dropped, the long one is clipped to 120, and the limit of three leaves
  // out "five".
  json args = replying({{"records", records},
                        {"records_title", "Hotels"},
                        {"say", long_say},
                        {"followups", {"`Ask` again", "Ask again", "", std::string(150, 'f'), "four", "five"}}});
  // Refuses the Finish step after the reply and the records have been placed. Both remain
  // published although the finish failed, which sets up the retry below.
  tools->steps->refusals.push_back(cw::WorkRefusal::Invalid);
  EXPECT_EQ(one(call("finish", args)), tool_error_result(kFinishNotRecordedText));
  ASSERT_EQ(calls_->created.size(), 2u);
  EXPECT_EQ(calls_->created[1], (json{{"kind", "picks"}, {"title", "Hotels"}, {"data", {{"records", records}}}}));
  const auto& step = finish_steps().back()->step;
  // The asterisks go but the three spaces stay, and the clipping to 300 is applied to the text
  // without its markup.
  EXPECT_EQ(step.note, nomvel::core::utf8::clip_with_ellipsis("Booked   " + std::string(400, 's'), 300));
  EXPECT_EQ(std::get<cw::runtime::step_kind::Finish>(step.kind).followups,
            (std::vector<std::string>{"Ask again", nomvel::core::utf8::clip_with_ellipsis(std::string(150, 'f'), 120),
                                      "four"}));

  // The same reply and records again finish without placing anything twice; other records are refused.
  EXPECT_EQ(one(call("finish", args)), tool_text_result(kFinishedText));
  EXPECT_EQ(calls_->created.size(), 2u);
  // What has been published is fixed: a finish with other records or another reply is refused, not
  // placed beside the first.
  EXPECT_EQ(one(call("finish", replying({{"records", json::array({{{"name", "Hotel B"}}})}}))),
            tool_error_result(kRecordsPublishedText));
  EXPECT_EQ(one(call("finish", replying({{"reply", {{"headline", "Other"}}}}))),
            tool_error_result(kOtherReplyPublishedText));
}

TEST_F(DispatchFixture, AFinishRepeatingTheEarlyPublishedOneCreatesNothingTwice) {
  const pt::LeadToolCall finish = call("finish", replying(), "fin");
  // The early publication placed the reply.
  dispatch({call("create", {{"kind", "reply"}, {"data", replying()["reply"]}}, "pre")});
  ASSERT_EQ(calls_->created.size(), 1u);
  // Unlike an early create, an early finish does not just hand back its stored result: the finish
  // still runs and answers with its own text, and finds the reply already placed.
  const auto out = dispatch({finish}, seams::EarlyLeadCall{finish, tool_text_result("Placed reply 01R")});
  EXPECT_TRUE(out.finished);
  EXPECT_EQ(out.results[0].content, kFinishedText);
  EXPECT_EQ(calls_->created.size(), 1u);
}

// ---- the title rule ----

TEST_F(DispatchFixture, TheFirstRequestsTitleRuleRefusesOnceThenLetsThrough) {
  struct Case {
    bool unnamed;
    std::vector<json> titles;
    // A string is the refusal text expected. An optional with a name means the title names the
    // Work; an empty one means the finish may go on without naming it.
    std::vector<std::variant<std::string, std::optional<std::string>>> outcomes;
  };
  // The title is 27 characters long and within that limit, but six words are one too many, so
  // breaking either limit is enough.
  const std::string six_refusal =
      "Not finished: title has 6 words and 27 characters; the limit is 5 words and 48 characters, one line: a noun "
      "phrase such as Compiler learning plan";
  // After one refusal a bad title passes without naming the Work, even if it is bad in another
  // way. Values that are not text count as empty. Markup, outer spaces and closing punctuation are
  // stripped from a good title, and a Work that already has a name is not renamed.
  const std::vector<Case> cases = {
      {true, {"", "Trip plan"}, {std::string(kEmptyTitleText), std::optional<std::string>("Trip plan")}},
      {true, {"one two three four five six"}, {six_refusal}},
      {true, {"one two three four five six", "far too many words in this one title"},
       {six_refusal, std::optional<std::string>()}},
      {true, {" **Compiler learning plan.!** "}, {std::optional<std::string>("Compiler learning plan")}},
      {true, {nullptr, 5}, {std::string(kEmptyTitleText), std::optional<std::string>()}},
      {false, {"Trip plan"}, {std::optional<std::string>()}},
  };
  for (const Case& c : cases) {
    // A new lead for each case, because the one refusal is remembered on it and would otherwise
    // let the next case's bad title pass.
    open(c.unnamed);
    for (std::size_t i = 0; i < c.titles.size(); ++i) {
      const TitleVerdict verdict = check_first_request_title(*lead, &c.titles[i]);
      if (const auto* text = std::get_if<std::string>(&c.outcomes[i])) {
        ASSERT_TRUE(std::holds_alternative<TitleRefused>(verdict)) << c.titles[i].dump();
        EXPECT_EQ(std::get<TitleRefused>(verdict).text, *text);
      } else if (const auto& name = std::get<std::optional<std::string>>(c.outcomes[i])) {
        ASSERT_TRUE(std::holds_alternative<TitleNamesWork>(verdict)) << c.titles[i].dump();
        EXPECT_EQ(std::get<TitleNamesWork>(verdict).title, *name);
      } else {
        EXPECT_TRUE(std::holds_alternative<TitlePasses>(verdict)) << c.titles[i].dump();
      }
    }
  }
  // Through the finish: refused once, then finished without naming the Work.
  open(true);
  EXPECT_EQ(one(call("finish", replying({{"title", ""}}))), tool_error_result(kEmptyTitleText));
  EXPECT_EQ(one(call("finish", replying({{"title", ""}}))), tool_text_result(kFinishedText));
  // The second finish is recorded without a title, so the empty text does not become the Work's
  // name.
  EXPECT_EQ(std::get<cw::runtime::step_kind::Finish>(finish_steps().back()->step.kind).title, std::nullopt);
}

// ---- the loop reaches the dispatch ----

TEST_F(DispatchFixture, TheTurnLoopEndsWithThePageBatchsEndCode) {
  auto model = std::make_shared<lead_model_seams::ScriptedModelStream>(clock);
  model->attempts.push_back(lead_model_seams::answering({call("web_fetch", {{"url", "https://e.example"}}, "c1")}));
  LeadTurnSetup setup = loop_setup(model);
  // The batch gives this code instead of results, and the loop must pass it on unchanged.
  calls_->batch_end = 6;
  open(true);
  auto end = lead_model_seams::run_on_manual_clock(io, clock, run_lead_turns<ManualTimer>(lead, setup), 20'000);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, 6);
  // One request shows that the loop stopped there and did not ask the model for another turn.
  EXPECT_EQ(model->requests.size(), 1u);
}

TEST_F(DispatchFixture, TheTurnLoopFinishesThroughTheDispatch) {
  auto model = std::make_shared<lead_model_seams::ScriptedModelStream>(clock);
  pt::LeadToolCall finish = call("finish", replying(), "c9");
  // The first answer searches and the second finishes, so the loop must feed the search result
  // into a second request before the run can end.
  model->attempts.push_back(lead_model_seams::answering({call("web_search", {{"query", "hotels"}}, "c1")}));
  model->attempts.push_back(lead_model_seams::answering({finish}));
  LeadTurnSetup setup = loop_setup(model);
  open(true);
  auto end = lead_model_seams::run_on_manual_clock(io, clock, run_lead_turns<ManualTimer>(lead, setup), 20'000);
  ASSERT_TRUE(end.has_value());
  EXPECT_EQ(end->code, kLeadFinished);
  ASSERT_EQ(calls_->batches.size(), 1u);
  // The model's arguments reach the page batch unchanged, since no freshness was given.
  EXPECT_EQ(calls_->batches[0][0].arguments["query"], "hotels");
  EXPECT_EQ(finish_steps().size(), 1u);
}

}  // namespace work_lead_dispatch_test
