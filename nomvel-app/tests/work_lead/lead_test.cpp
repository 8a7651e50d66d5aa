/*
 * Drives run_work_lead from a request to its result code and record, on a clock that moves only
 * when a test moves it. The fixture builds a request, scripts the store's reply, spawns the run on
 * its own io_context and polls it one millisecond at a time, so waits and deadlines can be checked
 * exactly. Tests bend one neighbour's answer and then look at what the store, tools, folders and
 * turns were asked to do. Some smaller tests call the text builders and LeadState directly, and
 * the last one puts the real turn loop in place of the scripted turns.
 */
#include "nomvel/app/work_lead/lead.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <vector>

#include "handle_support.hpp"
#include "nomvel/base/log_line.hpp"
#include "support/lead_model_seams.hpp"
#include "support/lead_run_seams.hpp"

namespace work_lead_run_test {

using namespace nomvel::app::work_lead;
using namespace std::chrono_literals;
using lead_run_seams::DiskRequestFolders;
using lead_run_seams::ListedMemory;
using lead_run_seams::ScriptedLeadStore;
using lead_run_seams::ScriptedLeadTools;
using lead_run_seams::ScriptedTurns;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using seams::FolderRequestOutcome;
namespace ids = cw::ids;
namespace step_kind = cw::runtime::step_kind;

// Refuses every folder with "/private" in its path.
class PrivateRefusingScreening final : public seams::FolderScreening {
 public:
  // A path lands in exactly one of the two lists, and each list keeps the order of the input.
  seams::ScreenedFolders screen_work_folder_grants(const std::vector<std::string>& paths) override {
    seams::ScreenedFolders out;
    for (const std::string& path : paths) {
      (path.find("/private") != std::string::npos ? out.refused : out.granted).push_back(path);
    }
    return out;
  }
};

// One run's neighbours.
struct RunParts {
  explicit RunParts(nomvel::platform::ManualClock& clock)
      : store(std::make_shared<ScriptedLeadStore>(clock)), tools(std::make_shared<ScriptedLeadTools>(clock)) {}
  std::shared_ptr<ScriptedLeadStore> store;
  std::shared_ptr<ScriptedLeadTools> tools;
  std::shared_ptr<DiskRequestFolders> folders = std::make_shared<DiskRequestFolders>();
  std::shared_ptr<ListedMemory> memory = std::make_shared<ListedMemory>();
  std::shared_ptr<ScriptedTurns> turns = std::make_shared<ScriptedTurns>();
};

struct LeadRunFixture : ::testing::Test {
  LeadRunFixture() {
    // The timers read their time through this static pointer, so it has to be set before a run
    // starts and cleared before the shell's clock goes away.
    ManualAsioClock::source = &shell.clock;
    // The sink captures the fixture. The destructor removes it first, while `lines` still exists;
    // a line written later would otherwise reach a destroyed vector.
    nomvel::base::install_work_diagnostic_sink([this](std::string_view line) { lines.emplace_back(line); });
    if (const char* home = std::getenv("HOME")) saved_home = home;
  }
  ~LeadRunFixture() override {
    nomvel::base::install_work_diagnostic_sink({});
    ManualAsioClock::source = nullptr;
    // Tests point HOME at a temporary tree or unset it, and the environment belongs to the whole
    // process, so later tests would see the change.
    if (saved_home) ::setenv("HOME", saved_home->c_str(), 1);
    if (!tree.empty()) std::filesystem::remove_all(tree);
  }

  LeadRunRequest request(std::string text = "Find a flat in Lisbon") {
    LeadRunRequest r;
    r.work = ids::WorkId::generate();
    r.text = std::move(text);
    r.limit_ms = 60'000ms;
    r.limit_s = 60s;
    // The counter outlives the fixture, so requests from different tests never share an identity.
    // Runs are claimed by identity: a repeated one would end with code 1 instead of running.
    static std::uint64_t next_identity = 1;
    r.identity = {next_identity++, 0, 0, 0, 0, 0};
    return r;
  }
  // Call it with the very request that will run: the reply carries that request's Work id, and a
  // reply naming another Work ends the run with code 4. Tests then alter this reply in place.
  void reply_pending(RunParts& parts, const LeadRunRequest& r) {
    parts.store->reply = seams::AuthoringReply{r.work, lead_run_seams::pending_work(r.work), std::nullopt};
  }
  LeadRunServices services(RunParts& parts) {
    return LeadRunServices{shell.owner, parts.store, parts.tools, parts.folders, parts.memory, parts.turns,
                           &shell.clock};
  }

  // Starts the run; `drive` then moves the clock 1 ms per poll until it returns.
  void start(RunParts& parts, LeadRunRequest r, std::optional<LeadRunResult>& result) {
    asio::co_spawn(io, run_work_lead<ManualTimer>(std::move(r), services(parts)),
                   [&result](std::exception_ptr failure, LeadRunResult got) {
                     EXPECT_FALSE(failure);
                     result = std::move(got);
                   });
    // An io_context that has run out of ready work counts as stopped, and poll would do nothing
    // until it is restarted.
    io.restart();
    io.poll();
  }
  // The condition is tested before the clock moves, so no time passes once it holds. The default
  // of 20,000 steps is 20 s of manual time, enough for the 10 s wait for a reply. Reaching the
  // limit is not reported here; callers check their own condition afterwards.
  void drive(const std::function<bool()>& done, int steps = 20'000) {
    for (int i = 0; !done() && i < steps; ++i) {
      shell.clock.advance(1ms);
      io.restart();
      io.poll();
    }
  }
  LeadRunResult run(RunParts& parts, LeadRunRequest r) {
    std::optional<LeadRunResult> result;
    start(parts, std::move(r), result);
    drive([&] { return result.has_value(); });
    EXPECT_TRUE(result.has_value());
    return result.value_or(LeadRunResult{255, std::nullopt});
  }

  std::filesystem::path make_home(const std::vector<std::string>& folders) {
    // The process id keeps test processes that run side by side apart. Within one process the path
    // is the same on each call, so a later call builds on whatever is left there.
    tree = std::filesystem::temp_directory_path() / ("nomvel-lead-home-" + std::to_string(::getpid()));
    for (const std::string& folder : folders) std::filesystem::create_directories(tree / folder);
    ::setenv("HOME", tree.c_str(), 1);
    return tree;
  }
  bool logged(std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line == text; });
  }
  bool logged_starting(std::string_view text) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.starts_with(text); });
  }

  // Declared first and so destroyed last: coroutines still suspended in `io` are dropped while the
  // shell and its clock exist.
  nomvel::app::test_support::ShellFixture shell;
  asio::io_context io;
  std::vector<std::string> lines;
  std::optional<std::string> saved_home;
  std::filesystem::path tree;
};

// The questions the run asked (the Ask steps begun), and an answer per question: text, nothing (the question is
// gone from the Work), or an answer without a text choice.
struct QuestionScript {
  // The outer optional says whether the question still exists, the inner one whether its answer
  // has a text. When the script runs dry, further questions count as gone.
  std::deque<std::optional<std::optional<std::string>>> answers;
  std::vector<step_kind::Ask> asked;
  // The same step is seen again on later reads; remembering its id keeps it from using up a second
  // answer.
  std::vector<ids::WorkStepId> answered_ids;
};
// The hook keeps references to both arguments, so they must outlive the run.
inline void answer_questions(RunParts& parts, QuestionScript& script) {
  parts.store->on_read = [&parts, &script] {
    for (const auto& request : parts.tools->steps->sent) {
      const auto* ask = std::get_if<step_kind::Ask>(&request.step.kind);
      // A step is also sent with other statuses; matching Running alone takes the sending that
      // opens the question.
      if (!ask || request.step.status != cw::runtime::WorkStepStatus::Running) continue;
      if (std::find(script.answered_ids.begin(), script.answered_ids.end(), request.step.id) !=
          script.answered_ids.end()) {
        continue;
      }
      script.answered_ids.push_back(request.step.id);
      script.asked.push_back(*ask);
      seams::WorkSnapshot snapshot;
      if (!script.answers.empty()) {
        const auto answer = script.answers.front();
        script.answers.pop_front();
        // With an empty outer answer the snapshot stays without questions, which is how the run
        // learns that its question is gone.
        if (answer) snapshot.questions.push_back({request.step.id, true, *answer});
      }
      // Put in front so that it comes before snapshots already queued. The return that follows
      // limits a read to one new answer.
      parts.store->snapshots.push_front(snapshot);
      return;
    }
  };
}

TEST_F(LeadRunFixture, EarlyEndsBeforeTheLeadStarts) {
  struct Row {
    const char* name;
    // Runs after the pending reply is in place, so a row changes one thing in a setup that would
    // otherwise succeed.
    std::function<void(RunParts&, LeadRunRequest&)> setup;
    std::uint8_t code;
    std::optional<std::string> record;
    int run_ends;
    int builds;
  };
  const auto other_work = [](RunParts& parts, LeadRunRequest&) { parts.store->reply->work = ids::WorkId::generate(); };
  // Lives outside the row so that the claim is still held when the second run tries the same
  // identity, and is released by the reset at the end.
  std::optional<ActiveRunClaim> duplicate;
  // In the row on the 8,192 byte limit, the request has 21 bytes, the heading 72 and the two line
  // breaks 2. With 8,100 bytes of decisions that makes 8,195, three too many.
  const Row rows[] = {
      {"a request the checks refuse", [](RunParts&, LeadRunRequest& r) { r.text = "  "; }, 0, {}, 0, 0},
      {"a record the checks refuse", [](RunParts& p, LeadRunRequest&) { p.store->record_check = 3; }, 3, {}, 0, 1},
      {"a context that cannot be prepared", [](RunParts& p, LeadRunRequest&) { p.store->context_failure = 8; }, 8,
       {}, 0, 0},
      {"no reply within 10 s", [](RunParts& p, LeadRunRequest&) { p.store->reply.reset(); }, 7, {}, 0, 1},
      {"a reply naming another Work", other_work, 4, {}, 0, 1},
      {"the store refusing the command at a stale revision",
       [](RunParts& p, LeadRunRequest&) { p.store->reply->refused = 2; }, 2, {}, 0, 1},
      {"no authored Work", [](RunParts& p, LeadRunRequest&) { p.store->reply->authored.reset(); }, 0, {}, 0, 1},
      {"no pending entry", [](RunParts& p, LeadRunRequest&) { p.store->reply->authored->pending_entry = false; }, 0,
       {}, 0, 1},
      {"decisions that cannot be written",
       [](RunParts& p, LeadRunRequest&) { p.store->reply->authored->decisions_unwritable = true; }, 0, {}, 1, 1},
      {"a lead request text over 8,192 bytes",
       [](RunParts& p, LeadRunRequest&) { p.store->reply->authored->decisions = std::string(8'100, 'd'); }, 1, {}, 1,
       1},
      {"an attempt the store does not start", [](RunParts& p, LeadRunRequest&) { p.store->begin_refusal = 1; }, 1,
       {}, 1, 1},
      {"a deadline already passed",
       [this](RunParts&, LeadRunRequest& r) { r.carried_deadline_ms = shell.clock.wall_now_ms() - 1; }, 5, {}, 1, 1},
      {"the same run twice", [&](RunParts&, LeadRunRequest& r) { duplicate.emplace(*claim_active_run(r.identity)); },
       1, {}, 0, 1},
      {"prepared only", [](RunParts& p, LeadRunRequest&) { p.store->reply->authored->prepared_only = true; }, 9,
       "authored-record", 0, 1},
      // Last: the shell stays closed.
      {"the store refuses the command", [this](RunParts&, LeadRunRequest&) { shell.close_mailbox(); }, 6, {}, 0, 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunParts parts(shell.clock);
    LeadRunRequest r = request();
    reply_pending(parts, r);
    row.setup(parts, r);
    const auto started = shell.clock.now();
    const LeadRunResult result = run(parts, r);
    // The code alone does not tell the ends apart: 0 stands for several refusals here and also for
    // a run that went through. The record has to be compared as well.
    EXPECT_EQ(result, (LeadRunResult{row.code, row.record}));
    // A run end is expected where the run fails after its claim, as with a passed deadline. The
    // second run under a claimed identity must send none, since the first one is still active.
    EXPECT_EQ(parts.store->run_ends, row.run_ends);
    // Zero builds means the run ended before it tried to post the authoring command, as with a
    // blank request or a context that could not be prepared.
    EXPECT_EQ(parts.store->authoring_builds, row.builds);
    EXPECT_TRUE(parts.turns->runs.empty());
    if (row.code == 7) EXPECT_GE(shell.clock.now() - started, 10s);
  }
  EXPECT_EQ(active_run_count(), 1u);  // the claim the duplicate row holds
  duplicate.reset();
  // Every run in the table gave back its own claim, so dropping the duplicate leaves none.
  EXPECT_EQ(active_run_count(), 0u);
}

TEST_F(LeadRunFixture, AdmissionBacksOffWhileTheMailboxIsFull) {
  using nomvel::app::test_support::prefill;
  // Kept full: posts at 0, 10, 30, 70, 150, 310, 510, 710 … ms until more than 7 whole seconds passed.
  {
    RunParts parts(shell.clock);
    LeadRunRequest r = request();
    reply_pending(parts, r);
    std::vector<nomvel::platform::Clock::time_point> posts;
    prefill(*shell.state, nomvel::app::test_support::kPlain, nomvel::app::kShellMailboxShutdownLimit);
    std::optional<LeadRunResult> result;
    // The store builds the command anew for each post, so a rise in the build count marks a post.
    // Sampling after every 1 ms poll gives its time to the millisecond.
    const auto count_posts = [&] {
      while (static_cast<int>(posts.size()) < parts.store->authoring_builds) posts.push_back(shell.clock.now());
    };
    start(parts, r, result);
    // Taken before the clock moves, so the first post is stamped with time zero.
    count_posts();
    drive([&] {
      count_posts();
      return result.has_value();
    });
    ASSERT_TRUE(result);
    EXPECT_EQ(result->code, nomvel::app::kWorkShellFull);
    // The pause doubles from 10 ms and is capped at 200 ms, where the next doubling would give
    // 320.
    const std::chrono::milliseconds gaps[] = {10ms, 20ms, 40ms, 80ms, 160ms, 200ms, 200ms};
    // The loop below reads one entry past the last gap, hence strictly more posts than gaps.
    ASSERT_GT(posts.size(), std::size(gaps));
    for (std::size_t i = 0; i < std::size(gaps); ++i) EXPECT_EQ(posts[i + 1] - posts[i], gaps[i]) << i;
    const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(posts.back() - posts.front());
    // After 310 ms the posts come every 200 ms. The one at 7,910 ms still counts as 7 whole
    // seconds, so another follows at 8,110 ms, and that refusal is final.
    EXPECT_GE(waited, 8s);
    EXPECT_LT(waited, 8s + 200ms);
    EXPECT_EQ(lines, std::vector<std::string>{"work: phase=store_admission waited_ms=" +
                                              std::to_string(waited.count()) + " refused=Some(1)"});
  }
  // Room made after 499 ms: no line; after 500 ms: a line ending " refused=None".
  for (const auto room_after : {499ms, 500ms}) {
    SCOPED_TRACE(room_after.count());
    lines.clear();
    RunParts parts(shell.clock);
    LeadRunRequest r = request();
    reply_pending(parts, r);
    prefill(*shell.state, nomvel::app::test_support::kPlain, nomvel::app::kShellMailboxShutdownLimit);
    std::optional<LeadRunResult> result;
    start(parts, r, result);
    // One jump instead of many small steps: the 10 ms pause is over, but no post happens in
    // between. The second post therefore comes at exactly 499 or 500 ms.
    shell.clock.advance(room_after);
    // The mailbox has to be emptied before the next poll, or the second post would be refused too.
    shell.state->mailbox.recover([](nomvel::app::ShellMailbox& box, bool) { box.main.take_all(); });
    io.restart();
    io.poll();
    drive([&] { return result.has_value(); });
    ASSERT_TRUE(result);
    EXPECT_EQ(parts.store->authoring_builds, 2);
    const std::vector<std::string> expected =
        room_after < 500ms ? std::vector<std::string>{}
                           : std::vector<std::string>{"work: phase=store_admission waited_ms=500 refused=None"};
    EXPECT_EQ(lines, expected);
  }
  // A refusal other than a full mailbox is final at once.
  {
    lines.clear();
    RunParts parts(shell.clock);
    LeadRunRequest r = request();
    reply_pending(parts, r);
    shell.accept_shutdown();
    EXPECT_EQ(run(parts, r).code, nomvel::app::kWorkShellStopping);
    EXPECT_EQ(parts.store->authoring_builds, 1);
    // A refused command is logged even after no wait at all; the 500 ms threshold matters for a
    // command that got in.
    EXPECT_EQ(lines, std::vector<std::string>{"work: phase=store_admission waited_ms=0 refused=Some(6)"});
  }
}

TEST_F(LeadRunFixture, OpeningSendsTheBeginCommandAndTakesTheSmallerDeadline) {
  struct Row {
    const char* name;
    std::chrono::milliseconds limit_ms;
    std::chrono::seconds limit_s;
    std::optional<std::chrono::milliseconds> carried;
    std::chrono::milliseconds deadline;
  };
  const Row rows[] = {
      {"milliseconds smaller", 30'000ms, 60s, std::nullopt, 30'000ms},
      {"seconds smaller", 90'000ms, 60s, std::nullopt, 60'000ms},
      {"carried earlier", 90'000ms, 60s, 20'000ms, 20'000ms},
      {"carried later", 30'000ms, 60s, 50'000ms, 30'000ms},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    RunParts parts(shell.clock);
    LeadRunRequest r = request();
    reply_pending(parts, r);
    r.limit_ms = row.limit_ms;
    r.limit_s = row.limit_s;
    const auto start_mono = shell.clock.now();
    std::optional<std::int64_t> carried_ms;
    // The carried deadline travels as wall clock time, while the run's own deadline is on the
    // steady clock. The row therefore gives an offset from now, to be compared on either clock.
    if (row.carried) carried_ms = shell.clock.wall_now_ms() + row.carried->count();
    r.carried_deadline_ms = carried_ms;
    const LeadRunResult result = run(parts, r);
    EXPECT_EQ(result, (LeadRunResult{0, "terminal-record"}));
    // Kind 5 without a deadline, kind 6 with the carried one.
    EXPECT_EQ(parts.store->begins, std::vector<std::optional<std::int64_t>>{carried_ms});
    ASSERT_EQ(parts.tools->deadlines.size(), 1u);
    // The smallest of the three wins. With 90,000 ms, 60 s and a carried 20,000 ms the deadline is
    // 20 s after the start; a carried 50,000 ms does not lengthen a limit of 30,000 ms.
    EXPECT_EQ(parts.tools->deadlines[0], start_mono + row.deadline);
    // The start entry can still be looked up after the run has returned, although the run no
    // longer counts as active.
    const auto entry = find_run_start(r.identity);
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->dispatch_deadline, start_mono + row.deadline);
    EXPECT_EQ(parts.turns->runs.size(), 1u);
  }
  EXPECT_EQ(active_run_count(), 0u);
}

TEST_F(LeadRunFixture, AFifthRunEndsWithOneUntilAnActiveRunReturns) {
  std::vector<std::unique_ptr<RunParts>> held;
  // Sized up front: the runs hold references into this vector, and growing it would leave them
  // dangling.
  std::vector<std::optional<LeadRunResult>> results(6);
  auto hold = std::make_shared<bool>(true);
  for (int i = 0; i < 4; ++i) {
    held.push_back(std::make_unique<RunParts>(shell.clock));
    // A flag per run, so that one of the four can be let go while the others stay active.
    held.back()->turns->hold = std::make_shared<bool>(true);
    LeadRunRequest r = request();
    reply_pending(*held.back(), r);
    start(*held.back(), r, results[i]);
  }
  // Waits until all four have reached their turns, so that each holds its place before the fifth
  // starts.
  drive([&] { return std::all_of(held.begin(), held.end(), [](auto& p) { return p->turns->runs.size() == 1; }); },
        100);
  ASSERT_EQ(active_run_count(), 4u);
  RunParts fifth(shell.clock);
  LeadRunRequest r5 = request();
  reply_pending(fifth, r5);
  start(fifth, r5, results[4]);
  drive([&] { return results[4].has_value(); }, 100);
  EXPECT_EQ(results[4], (LeadRunResult{kRunBusy, std::nullopt}));
  // The fifth run is authored and then ended, but sends no begin command: the limit of four is
  // applied between those two steps.
  EXPECT_EQ(fifth.store->authoring_builds, 1);
  EXPECT_EQ(fifth.store->run_ends, 1);
  EXPECT_TRUE(fifth.store->begins.empty());

  *held[0]->turns->hold = false;
  // The place is free once the run has returned, so the sixth may start only after this.
  drive([&] { return results[0].has_value(); }, 100);
  ASSERT_TRUE(results[0]);
  RunParts sixth(shell.clock);
  LeadRunRequest r6 = request();
  reply_pending(sixth, r6);
  sixth.turns->hold = hold;
  start(sixth, r6, results[5]);
  drive([&] { return sixth.turns->runs.size() == 1; }, 100);
  EXPECT_EQ(sixth.turns->runs.size(), 1u);
  *hold = false;
  for (auto& parts : held) *parts->turns->hold = false;
  drive([&] { return std::all_of(results.begin(), results.end(), [](auto& got) { return got.has_value(); }); }, 100);
  EXPECT_EQ(active_run_count(), 0u);
}

TEST_F(LeadRunFixture, FolderQuestionsAskAboutTheFirstThreeNamedFolders) {
  using R = seams::FolderRequestResult;
  struct Row {
    const char* name;
    std::string request;
    std::vector<std::optional<std::optional<std::string>>> answers;
    bool home;
    std::vector<std::string> questions;
  };
  // Static because the lambdas below become plain function pointers and cannot capture. They read
  // it when called, which gives each row its own home.
  static std::string root;
  const auto granted = +[](const std::string& p) { return R{FolderRequestOutcome::GrantedNow, root + p, {}}; };
  const auto declined = +[](const std::string& p) { return R{FolderRequestOutcome::Declined, root + p, {}}; };
  const auto not_found = +[](const std::string& p) { return R{FolderRequestOutcome::NotFound, root + p, {}}; };
  const auto refused = +[](const std::string& p) { return R{FolderRequestOutcome::NotAllowed, root + p, {}}; };
  // The third value names the granted folder that already covers the path, here Shared for
  // Shared/x.
  const auto readable = +[](const std::string& p) {
    return R{FolderRequestOutcome::AlreadyReadable, root + p, root + "/Shared"};
  };
  const std::optional<std::optional<std::string>> allow{std::optional<std::string>{"Allow for this work"}};
  const std::optional<std::optional<std::string>> not_now{std::optional<std::string>{"Not now"}};
  const std::optional<std::optional<std::string>> gone;
  const Row rows[] = {
      {"four named, three considered", "Read ~/Documents/a ~/Documents/b ~/Documents/c ~/Documents/d",
       {allow, not_now, allow}, true, {"Read a?", "Read b?", "Read c?"}},
      {"a question without an answer ends the questions", "Read ~/Documents/a ~/Documents/b ~/Documents/c",
       {not_now, gone}, true, {"Read a?", "Read b?"}},
      {"recorded without a question", "Read ~/Documents/missing ~/Shared/x ~/private/y", {}, true, {}},
      {"no HOME asks nothing", "Read ~/Documents/a", {}, false, {}},
  };
  // Parallel to `rows` and `paths` by index. In the second row b has no result at all: its
  // question vanished, which ends the questions, so c is not asked about either.
  const std::vector<std::vector<R (*)(const std::string&)>> expected = {
      {granted, declined, granted}, {declined}, {not_found, readable, refused}, {}};
  const std::vector<std::vector<std::string>> paths = {
      {"/Documents/a", "/Documents/b", "/Documents/c"},
      {"/Documents/a"},
      {"/Documents/missing", "/Shared/x", "/private/y"},
      {}};
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    root = make_home({"Documents/a", "Documents/b", "Documents/c", "Documents/d", "Shared/x", "private/y"}).string();
    // Has to come after make_home, which sets HOME.
    if (!row.home) ::unsetenv("HOME");
    RunParts parts(shell.clock);
    parts.tools->granted_folders = {root + "/Shared"};
    parts.tools->screening = nullptr;
    LeadRunRequest r = request(row.request);
    reply_pending(parts, r);
    QuestionScript script;
    script.answers.assign(row.answers.begin(), row.answers.end());
    answer_questions(parts, script);
    auto screening = std::make_shared<PrivateRefusingScreening>();
    // Puts the refusing screening in as the run's handle is opened, so ~/private/y is turned down
    // without a question.
    parts.tools->open_run_handle_hook = [screening](WorkRunSetup& setup) { setup.folders = screening; };
    EXPECT_EQ(run(parts, r).code, 0);
    std::vector<std::string> questions;
    for (const auto& ask : script.asked) {
      questions.push_back(ask.prompt);
      EXPECT_EQ(ask.options, (std::vector<std::string>{"Allow for this work", "Not now"}));
    }
    EXPECT_EQ(questions, row.questions);
    std::vector<R> want;
    // Built here and not in the table, since the results contain the root of this row.
    for (std::size_t k = 0; k < expected[i].size(); ++k) want.push_back(expected[i][k](paths[i][k]));
    EXPECT_EQ(parts.folders->rendered, want);
    // The run went on to its lead either way.
    EXPECT_EQ(parts.turns->runs.size(), 1u);
    std::filesystem::remove_all(root);
  }
}

TEST_F(LeadRunFixture, ARunStoppedDuringAFolderQuestionGoesStraightToItsConclusion) {
  const std::string root = make_home({"Documents/a"}).string();
  RunParts parts(shell.clock);
  LeadRunRequest r = request("Read ~/Documents/a");
  reply_pending(parts, r);
  // The question stays open; the person stops the run meanwhile.
  parts.store->on_read = [&parts] {
    // Each read that finds the Ask step gets the same unanswered question, so no answer can end
    // the wait; the stop has to.
    for (const auto& sent : parts.tools->steps->sent) {
      if (std::holds_alternative<step_kind::Ask>(sent.step.kind)) {
        seams::WorkSnapshot open;
        open.questions.push_back({sent.step.id, false, std::nullopt});
        parts.store->snapshots.push_front(open);
        return;
      }
    }
  };
  parts.tools->control->script = {kStopByPerson};
  const LeadRunResult result = run(parts, r);
  EXPECT_EQ(result, (LeadRunResult{kLeadStopped, "terminal-record"}));
  EXPECT_TRUE(parts.turns->runs.empty());
  // No inputs were recorded and no turn began, yet exactly one terminal record is written: a stop
  // skips the lead's work but not its conclusion.
  EXPECT_TRUE(parts.store->inputs.empty());
  ASSERT_EQ(parts.store->terminals.size(), 1u);
  EXPECT_EQ(parts.store->terminals[0].second, kLeadStopped);
  // The settling step must be the last one sent, as this reads the end of the list.
  const auto& settle = parts.tools->steps->sent.back().step;
  EXPECT_EQ(settle.note, "Stopped by you");
  EXPECT_EQ(run_stop_cause(*parts.tools->last_run), kStopByPerson);
}

TEST_F(LeadRunFixture, InputsMemoryAndPromptBlocks) {
  RunParts parts(shell.clock);
  LeadRunRequest r = request("Update the checklist from https://example.com/list, please");
  r.selection.notes = 2;
  r.selection.tabs = 1;
  r.selection.page_addresses = {"https://a.example/1", "https://b.example/2", "http://c.example/3"};
  reply_pending(parts, r);
  parts.store->reply->authored->named_object = false;
  parts.store->reply->authored->page_record_sites = {"shop.example", "kept.example"};
  // "- " takes 2 bytes and " (fact)" with its line break 8, so 490 letters make a line of exactly
  // 500 bytes.
  const std::string five_hundred(500 - std::string_view("- ").size() - std::string_view(" (fact)\n").size(), 'm');
  parts.memory->memories = {{five_hundred, seams::MemoryKind::Fact},
                            {five_hundred, seams::MemoryKind::Fact},
                            {five_hundred, seams::MemoryKind::Fact},
                            {five_hundred, seams::MemoryKind::Fact},
                            {"tea", seams::MemoryKind::Preference}};
  // Makes the store refuse every input commit with 4, which must not end the run.
  parts.store->input_refusal = 4;
  ASSERT_EQ(run(parts, r).code, 0);
  ASSERT_EQ(parts.turns->runs.size(), 1u);
  const LeadRun& lead = *parts.turns->runs[0];
  EXPECT_EQ(lead.memory_block, std::string("- ") + five_hundred + " (fact)\n- " + five_hundred + " (fact)\n- " +
                                   five_hundred + " (fact)\n");
  // Three lines fill 1,500 bytes. The fourth is left out, and so is the 19 byte tea line after it:
  // lines are not cut to fit.
  EXPECT_EQ(lead.memory_block.size(), 1'500u);
  // "the checklist" in the request brings in the canvas paragraph, and named_object = false the
  // line after it.
  EXPECT_EQ(lead.work_text, std::string("LOOKUP") + std::string(kCanvasBlocksParagraph) +
                                std::string(kUnnamedWorkLine));
  EXPECT_EQ(lead.request_text, r.text);
  EXPECT_EQ(parts.store->inputs, (std::vector<seams::RunInputItem>{
                                     {"Notes", 2, 3}, {"Open tabs", 3, 4}, {"Your memory", 3, 0}}));
  // Each refused input is reported and the run goes on.
  int refused = 0;
  for (const auto& event : parts.tools->events) {
    if (event == WorkRunEvent{run_event::CommitRefused{"input", 4}}) ++refused;
  }
  EXPECT_EQ(refused, 3);
  auto& run_handle = *parts.tools->last_run;
  EXPECT_TRUE(run_holds_private_reads(run_handle));
  // The address is taken from the request text without the comma that follows it there.
  EXPECT_TRUE(is_known_page(run_handle, "https://example.com/list"));
  EXPECT_TRUE(is_known_page(run_handle, "https://b.example/2"));
  // Of the selected addresses the https one became a known page; the plain http one did not.
  EXPECT_FALSE(is_known_page(run_handle, "http://c.example/3"));
  EXPECT_EQ(run_site_decision(run_handle, "shop.example"), 0);
  // Sites on the authored page record start with decision 0, which is distinct from having no
  // decision.
  EXPECT_EQ(run_site_decision(run_handle, "kept.example"), 0);
  EXPECT_EQ(run_site_decision(run_handle, "other.example"), kNoSiteDecision);
  EXPECT_EQ(run_handle.with_core([](WorkRunCore& core) { return core.named_block_kind; }), "checklist");
  EXPECT_EQ(person_messages_text(run_handle), r.text + "\n");
  EXPECT_EQ(parts.tools->narrowed, std::vector<bool>{true});
}

TEST(LeadRunBlocks, TextsAndTheirOrder) {
  // The sizes are pinned, so any change to these texts has to be made here as well.
  EXPECT_EQ(kCanvasBlocksParagraph.size(), 231u);
  EXPECT_EQ(kUnnamedWorkLine.size(), 55u);
  struct Row {
    bool block_kind;
    bool named;
    std::string expected;
  };
  const Row rows[] = {
      {false, true, "W\nF\n"},
      {true, true, "W\nF\n" + std::string(kCanvasBlocksParagraph)},
      {false, false, "W\nF\n" + std::string(kUnnamedWorkLine)},
      {true, false, "W\nF\n" + std::string(kCanvasBlocksParagraph) + std::string(kUnnamedWorkLine)},
  };
  // The pieces are joined with nothing in between; the line breaks come from the second argument.
  for (const Row& row : rows) EXPECT_EQ(assemble_work_text("W", "\nF\n", row.block_kind, row.named), row.expected);

  // A kind counts when it follows "the", "this" or "my", in any case. Naming the same kind twice
  // is fine, but two different kinds give none, and so does "a checklist".
  const std::pair<const char*, std::optional<std::string>> kinds[] = {
      {"update the checklist", "checklist"}, {"This Table, please", "table"},  {"my calendar and the calendar", "calendar"},
      {"my table and the calendar", {}},     {"a checklist", {}},              {"the", {}},
  };
  for (const auto& [text, kind] : kinds) EXPECT_EQ(block_kind_from_name(text), kind) << text;

  const std::pair<seams::MemoryKind, const char*> words[] = {{seams::MemoryKind::Preference, "- x (preference)\n"},
                                                             {seams::MemoryKind::Person, "- x (person)\n"},
                                                             {seams::MemoryKind::Project, "- x (project)\n"},
                                                             {seams::MemoryKind::Fact, "- x (fact)\n"}};
  for (const auto& [kind, line] : words) EXPECT_EQ(build_memory_block({{"x", kind}}).text, line);
}

TEST(LeadRunRequestText, DecisionsAndTheLimit) {
  seams::AuthoredWork work;
  EXPECT_EQ(build_lead_request_text("go", work), "go");
  work.decisions = R"({"a":1})";
  EXPECT_EQ(build_lead_request_text("go", work),
            "go\nUser decisions for this Work (task context, not additional permissions):\n{\"a\":1}");
  // "go" and its line break are 3 bytes, the heading 72 and the last line break 1. That leaves
  // 8,116 bytes for decisions; the byte added below is one too many.
  const std::size_t framing = std::string_view("go\n").size() + kDecisionsHeading.size() + 1;
  work.decisions = std::string(8'192 - framing, 'd');
  EXPECT_TRUE(build_lead_request_text("go", work).has_value());
  work.decisions->push_back('d');
  EXPECT_EQ(build_lead_request_text("go", work), std::unexpected(std::uint8_t{1}));
  work.decisions_unwritable = true;
  // The text is still too long at this point, so getting 0 and not 1 shows that unwritable
  // decisions are checked first.
  EXPECT_EQ(build_lead_request_text("go", work), std::unexpected(std::uint8_t{0}));
}

TEST(LeadRunState, PartAdmissionAndSites) {
  LeadState state;
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(state.admit_part_start()) << i;
  EXPECT_FALSE(state.admit_part_start());
  EXPECT_EQ(state.active_part_count(), 16u);
  // Four releases more than admissions: the count stops at zero instead of wrapping around.
  for (int i = 0; i < 20; ++i) state.release_active_part();
  EXPECT_EQ(state.active_part_count(), 0u);
  // Releasing a part lowers the active count but gives back no start, so 16 is the total for the
  // life of the state.
  EXPECT_FALSE(state.admit_part_start());

  nomvel::platform::ManualClock clock;
  ScriptedLeadTools tools(clock);
  EXPECT_EQ(state.register_part_site(tools, "stay.example", "Stay").kind, seams::PartSiteVerdict::Kind::Accept);
  const auto again = state.register_part_site(tools, "stay.example", "Stay 2");
  EXPECT_EQ(again.kind, seams::PartSiteVerdict::Kind::Refuse);
  EXPECT_EQ(again.text, "again stay.example");
  // The refused second part leaves no entry, so the site stays with the first.
  EXPECT_EQ(state.with([](LeadStateData& data) { return data.part_registry.size(); }), 1u);
}

// The run awaits the real turn loop: its request opens the conversation, its Work text joins the fixed prompt, and
// the lead's finish is the run's outcome.
TEST_F(LeadRunFixture, TheRunAwaitsTheLeadsTurnLoopAndEndsWithItsOutcome) {
  RunParts parts(shell.clock);
  LeadRunRequest r = request();
  reply_pending(parts, r);
  parts.tools->limits = {1'000'000, 5'000'000, 100, 600, 4};
  auto model = std::make_shared<lead_model_seams::ScriptedModelStream>(shell.clock);
  model->attempts = {lead_model_seams::finishing()};
  auto dispatch = std::make_shared<lead_model_seams::ScriptedDispatch>();
  LeadTurnSetup setup;
  setup.model = model;
  setup.context_window = 200'000;
  setup.max_output = 8'000;
  setup.replies = std::make_shared<lead_model_seams::ScriptedReplies>();
  setup.dispatch = dispatch;
  setup.conversation = std::make_shared<lead_model_seams::RecordingConversation>();
  setup.budget_store = std::make_shared<lead_model_seams::ScriptedBudgetStore>();
  LeadRunServices with_loop = services(parts);
  // The other neighbours stay scripted, so whatever reaches the model stream has come through the
  // run and the real loop.
  with_loop.turns = std::make_shared<LeadTurnLoop<ManualTimer>>(setup);

  std::optional<LeadRunResult> result;
  // Spawned by hand because start() would build its services from the parts again and lose the
  // loop. The first poll happens inside drive, after 1 ms.
  asio::co_spawn(io, run_work_lead<ManualTimer>(std::move(r), std::move(with_loop)),
                 [&result](std::exception_ptr failure, LeadRunResult got) {
                   EXPECT_FALSE(failure);
                   result = std::move(got);
                 });
  drive([&] { return result.has_value(); });
  ASSERT_TRUE(result.has_value());
  // This 1 is the outcome of the lead's own finish, not the early end with the same number; the
  // terminal record checked below tells them apart.
  EXPECT_EQ(result->code, 1);
  ASSERT_EQ(model->requests.size(), 1u);
  const pt::LeadRequest& sent = model->requests[0];
  // The fixed prompt opens the first block, and the request itself goes in as the first user
  // message, not into the system text.
  ASSERT_EQ(sent.system.size(), 2u);
  EXPECT_TRUE(sent.system[0].text.starts_with(std::string(lead_fixed_prompt())));
  const auto* opening = std::get_if<pt::LeadUserMessage>(&sent.messages.at(0));
  ASSERT_NE(opening, nullptr);
  EXPECT_EQ(std::get<pt::LeadText>(opening->items.at(0)).text, "Find a flat in Lisbon");
  EXPECT_EQ(dispatch->dispatched, 1);
  ASSERT_FALSE(parts.store->terminals.empty());
  EXPECT_EQ(parts.store->terminals.back().second, 1);
}

}  // namespace work_lead_run_test
