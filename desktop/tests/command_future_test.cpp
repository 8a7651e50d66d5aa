/*
 * Drives asynchronous commands from invoke to answer without real time passing for the shell
 * waits. The fixture's host packs each invoke into a shared call and spawns it on an io_context
 * that moves only when a test polls it, while one manual clock feeds the reply timers. A command
 * that needs the shell puts a message in a mailbox that the test empties and answers itself. The
 * later tests leave the fixture: they start real table commands on an executor and on the process
 * runtime, run blocking jobs on a pool, and check which commands close at shutdown and how
 * unwritable numbers fail.
 */
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <algorithm>
#include <chrono>
#include <future>
#include <latch>
#include <limits>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/desktop/command_future.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/ipc/media.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace command_future_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
using admission_stand_ins::count_lines_starting;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using platform::host::json_body;

using Outcome = std::expected<std::string, ShellReplyEnd>;

constexpr std::uint8_t kProbeKind = 200;
// The request is sent with this position and take_reply() detaches the reply at the same one, so
// the two uses must stay equal.
constexpr std::size_t kProbeReplyAt = 8;

// Takes finished JSON text, so ok("false") is the boolean and a string needs its own quotes, as in
// ok(R"("a")"). failure() below quotes its text itself, which is why a null failure is written out
// as InvokeAnswer{false, "null"}.
InvokeAnswer ok(std::string json) { return InvokeAnswer{true, std::move(json)}; }
InvokeAnswer failure(std::string_view text) { return InvokeAnswer{false, platform::host::json_string_literal(text)}; }

// A command of the test's own, declared as the registry declares commands: text, flag, text.
const CommandEntry kProbe{
    "probe_call",
    true,
    {{"first", "first", DeclaredArgument::Reading::Text, false},
     {"second", "second", DeclaredArgument::Reading::Flag, false},
     {"third", "third", DeclaredArgument::Reading::Text, false}},
    EmptyAnswer::False,
    nullptr};

// Counts entries into the body, including those that end on a bad argument. Zero therefore means
// the call was answered before the body began.
int body_runs = 0;
// Borrowed from the live fixture and null outside it; only the "ask" branch dereferences it.
platform::ManualClock* reply_clock = nullptr;

// Reads its arguments in order, admits browser windows, then answers by its third argument: "ask" waits for the
// shell's reply, the failures answer as a success-or-failure result does.
asio::awaitable<CommandAnswer> probe_body(const CommandCall& call) {
  ++body_runs;
  // Each argument is checked before the next is read, so the first bad one decides the failure
  // text.
  auto first = future_argument<std::string>(call, 0);
  if (!first) co_return first.error();
  auto second = future_argument<bool>(call, 1);
  if (!second) co_return second.error();
  auto third = future_argument<std::string>(call, 2);
  if (!third) co_return third.error();
  // Comes after the arguments: a refused caller with a bad argument gets the argument's failure,
  // and with good ones the command's empty value, here false.
  if (!future_admits_caller(call, InvokeCallerSet::BrowserWindows)) co_return answer_empty_value(call.command);
  using Result = std::expected<bool, std::optional<std::string>>;
  // An error without text answers null, while one with text answers that text as a JSON string.
  if (*third == "fail-null") co_return answer_result(Result(std::unexpected(std::nullopt)));
  if (*third == "fail-text") co_return answer_result(Result(std::unexpected("it broke")));
  if (*third == "throw") {
    // Ends by an exception once it was suspended, as a body whose job or service threw does.
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    // Leaves the coroutine instead of returning an answer. The table below expects the caller to
    // still get a null failure, together with one log line.
    throw std::runtime_error("the body broke");
  }
  if (*third == "ask") {
    // Finds the shell through the AppServices that the fixture's constructor registered in the
    // host's state.
    const auto services = call.context.app().manager->state.try_state<AppServices>();
    auto reply = co_await request_shell_reply<std::string, ManualTimer>(
        services->shell, app::ShellMessage(kProbeKind), kProbeReplyAt, 8s, *reply_clock);
    // All the ways a request can end without a reply collapse into the same null failure here;
    // ShellReplies tells them apart.
    co_return reply ? answer_json(platform::host::json_string_literal(*reply)) : failure_null();
  }
  co_return answer_json(platform::host::json_string_literal(*first));
}

// The frame on an io_context the test polls, in a real host with a shell whose mailbox the test reads.
class AsyncFrame : public ::testing::Test {
 protected:
  // The timer's clock source and the body's clock are the same object, so one step in advance()
  // moves both.
  AsyncFrame() {
    ManualAsioClock::source = &clock;
    reply_clock = &clock;
    body_runs = 0;
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
  }
  // Both pointers are global and aim at a member of this object, so they are cleared before the
  // clock goes away.
  ~AsyncFrame() override {
    ManualAsioClock::source = nullptr;
    reply_clock = nullptr;
  }
  void run_ready() {
    // An io_context that ran out of work counts as stopped, and poll() would then return without
    // running anything until it is restarted.
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
  }
  // Moves time in small steps and runs the ready handlers after each, so work that a handler
  // starts sees the time of that step. A total of 1s with 10ms steps makes 100 rounds. The step
  // must be above zero, and a total that is no multiple of it is overshot.
  void advance(std::chrono::milliseconds total, std::chrono::milliseconds step) {
    for (auto moved = 0ms; moved < total; moved += step) {
      clock.advance(step);
      run_ready();
    }
  }
  // The reply object of the next request the shell received.
  app::ShellReply<std::string> take_reply() {
    // The request must already be in the mailbox, so callers run the io_context first.
    app::ShellMessage message = app::recv_shell_message(*shell.state);
    // Detaching takes the reply out of a message that innermost() shows only as const, hence the
    // cast. Once detached, the reply outlives the message, whose end then no longer drops the
    // request.
    auto reply = const_cast<app::ShellMessage&>(message.innermost()).detach<app::ShellReply<std::string>>(
        kProbeReplyAt);
    EXPECT_TRUE(reply);
    return std::move(*reply);
  }

  // Declared before the io_context and so destroyed after it: coroutines still suspended there go
  // while the clock exists.
  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    // The coroutine starts only after this handler has returned, so what it needs from the invoke
    // is put in a call object that it owns.
    auto call = std::make_shared<const AsyncCommandCall>(
        AsyncCommandCall{&kProbe, invoke.context, invoke.body, invoke.resolver});
    asio::co_spawn(io, run_command_future(std::move(call), &probe_body), asio::detached);
    return true;
  }};
};

// Runs one invoke per row and checks the answer, the number of body runs and the log together,
// because some rows differ in only one of them.
TEST_F(AsyncFrame, AnswersOnceByTheFramesStepsInOrder) {
  struct Case {
    std::string_view label;
    // The first row carries the label "main" and is refused all the same: the kind of window
    // decides, not its label.
    bool foreign;
    std::string body;
    InvokeAnswer answer;
    int runs;
  };
  const Case cases[] = {
      {"main", true, R"({"first":"a","second":true,"third":"c"})",
       failure("current webview is not a WebviewWindow"), 0},
      // The second argument fails: the third is not read, the refused caller is not even looked at.
      {"panel", false, R"({"first":"a","second":"yes","third":7})",
       failure("invalid args `second` for command `probe_call`: invalid type: string \"yes\", expected a boolean"), 1},
      {"main", false, R"({"first":"a","third":"c"})",
       failure("invalid args `second` for command `probe_call`: command probe_call missing required key second"), 1},
      {"panel", false, R"({"first":"a","second":true,"third":"c"})", ok("false"), 1},
      {"main", false, R"({"first":"a","second":true,"third":"c"})", ok(R"("a")"), 1},
      {"main", false, R"({"first":"a","second":true,"third":"fail-text"})", failure("it broke"), 1},
      {"main", false, R"({"first":"a","second":true,"third":"fail-null"})", InvokeAnswer{false, "null"}, 1},
      {"main", false, R"({"first":"a","second":true,"third":"throw"})", InvokeAnswer{false, "null"}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.label) + " " + c.body);
    host.clear();
    // One fixture serves all the rows, so the counter and the recorded answers start afresh for
    // each.
    body_runs = 0;
    ::testing::internal::CaptureStderr();
    if (c.foreign) {
      host.invoke_from_foreign_window(c.label, "probe_call", json_body(c.body));
    } else {
      host.invoke(c.label, "probe_call", json_body(c.body));
    }
    EXPECT_TRUE(host.answers().empty());  // nothing runs inside the invoke
    run_ready();
    const std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_EQ(host.answers().size(), 1u);
    EXPECT_EQ(host.answers().front(), c.answer);
    EXPECT_EQ(body_runs, c.runs);
    // The "panel" row with the bad second argument never reaches the admission check, so it must
    // not log a blocked call.
    const bool refused = c.label == "panel" && c.answer == ok("false");
    EXPECT_EQ(count_lines_starting(log, "security: blocked probe_call"), refused ? 1u : 0u);
    // "fail-null" and "throw" give the same answer; only this log line separates a chosen null
    // from a body that ended by an exception.
    const bool threw = c.body.find("throw") != std::string::npos;
    EXPECT_EQ(count_lines_starting(log, "command: probe_call ended without its answer"), threw ? 1u : 0u);
  }
}

TEST_F(AsyncFrame, TwoInvokesFinishInTheOrderTheirRepliesCome) {
  host.invoke("main", "probe_call", json_body(R"({"first":"a","second":true,"third":"ask"})"));
  host.invoke("main", "probe_call", json_body(R"({"first":"b","second":true,"third":"ask"})"));
  run_ready();
  // The mailbox keeps the order of the invokes, so this reply belongs to the first one.
  app::ShellReply<std::string> first = take_reply();
  app::ShellReply<std::string> second = take_reply();
  EXPECT_TRUE(host.answers().empty());
  ASSERT_TRUE(second.sender.send("second"));
  // The second call is answered in this step, before the first reply is sent, so the recorded
  // order can only come from the replies.
  advance(10ms, 10ms);
  ASSERT_TRUE(first.sender.send("first"));
  advance(10ms, 10ms);
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{ok(R"("second")"), ok(R"("first")")}));
}

TEST(ExecutorSpawner, StartsTheTablesFuturesOnTheRuntimeNotInsideTheInvoke) {
  asio::io_context runtime;
  const AsyncCommandSpawner spawner = executor_spawner(runtime.get_executor());
  platform::host::RecordingInvokeHost host([&spawner](platform::host::Invoke invoke) {
    return dispatch_invoke_command(process_command_table(), spawner, invoke.command, invoke.context, invoke.body,
                                   invoke.resolver);
  });
  host.invoke("main", "page_assist_stop", json_body(R"({"space":"s"})"));
  host.invoke("main", "page_assist_stop", json_body("{}"));
  EXPECT_TRUE(host.answers().empty());
  // One worker thread of its own; joining it orders its answers before the reading here.
  std::thread worker([&runtime] { runtime.run(); });
  // run() returns by itself once both futures have ended, as no work guard holds the context, so
  // the join needs no stop. A single thread also keeps the answers in invoke order.
  worker.join();
  EXPECT_EQ(host.answers(), (std::vector<InvokeAnswer>{ok("false"), failure("invalid args `space` for command "
                                                                            "`page_assist_stop`: command "
                                                                            "page_assist_stop missing required key "
                                                                            "space")}));
}

TEST(RuntimeSpawner, StartsTheTablesFuturesOnTheProcessRuntimesWorkers) {
  // The runtime must be installed before the spawner below starts anything on it.
  ASSERT_NE(install_async_runtime(), nullptr);
  struct Answered {
    InvokeAnswer answer;
    std::string thread;
  };
  std::mutex mutex;
  std::vector<Answered> answered;
  // The count must equal the number of invokes below; with fewer answers wait() would block for
  // good.
  std::latch both(2);
  const AsyncCommandSpawner spawner = runtime_spawner();
  platform::host::RecordingInvokeHost host([&](platform::host::Invoke invoke) {
    // The answer is taken where the worker gives it, with the thread that gave it.
    const platform::host::InvokeResolver resolver([&](InvokeAnswer answer) {
      {
        const std::scoped_lock lock(mutex);
        answered.push_back({std::move(answer), base::current_thread_name()});
      }
      // Counted only after the answer is stored and the lock released, so wait() returns when both
      // entries are in the vector.
      both.count_down();
    });
    // Passes the test's resolver in place of the invoke's own, so the answers land in the locked
    // vector and not in the host's record.
    return dispatch_invoke_command(process_command_table(), spawner, invoke.command, invoke.context, invoke.body,
                                   resolver);
  });
  host.invoke("main", "page_assist_stop", json_body(R"({"space":"s"})"));
  host.invoke("main", "page_assist_stop", json_body("{}"));
  both.wait();
  const std::scoped_lock lock(mutex);
  ASSERT_EQ(answered.size(), 2u);
  std::vector<InvokeAnswer> answers;
  for (const Answered& a : answered) {
    EXPECT_TRUE(a.thread.starts_with("nomvel-async-worker-")) << a.thread;
    answers.push_back(a.answer);
  }
  // Two workers may finish them in either order.
  EXPECT_EQ(std::ranges::count(answers, ok("false")), 1);
  EXPECT_EQ(std::ranges::count(answers, failure("invalid args `space` for command `page_assist_stop`: command "
                                                "page_assist_stop missing required key space")),
            1);
}

// ---- Shell requests ----------------------------------------------------------------------------------------------

class ShellReplies : public AsyncFrame {
 protected:
  // Starts a request without any command around it. When it returns, the message is in the
  // mailbox, or the result is already set if the mailbox took none.
  void start(std::chrono::seconds limit) {
    asio::co_spawn(io,
                   request_shell_reply<std::string, ManualTimer>(shell.owner, app::ShellMessage(kProbeKind),
                                                                 kProbeReplyAt, limit, clock),
                   [this](std::exception_ptr failure, Outcome outcome) {
                     // Every way a request can end arrives as a value, never as an exception.
                     EXPECT_FALSE(failure);
                     result = std::move(outcome);
                   });
    run_ready();
  }
  // Empty while the request is pending. It is reset before each new start, or an earlier outcome
  // would pass for the new one.
  std::optional<Outcome> result;
};

TEST_F(ShellReplies, AReplyARefusalADropAndATimeOutAreFourResults) {
  start(8s);
  take_reply().sender.send("value");
  advance(10ms, 10ms);
  EXPECT_EQ(result, Outcome("value"));

  result.reset();
  start(8s);
  { app::ShellMessage dropped = app::recv_shell_message(*shell.state); }
  // The message left its scope with the reply still inside, which ends the request as dropped long
  // before its 8s limit.
  advance(10ms, 10ms);
  EXPECT_EQ(result, Outcome(std::unexpected(ShellReplyEnd::Dropped)));

  result.reset();
  start(1s);
  app::ShellReply<std::string> kept = take_reply();  // held, never answered
  advance(1s, 10ms);
  EXPECT_EQ(result, Outcome(std::unexpected(ShellReplyEnd::TimedOut)));

  result.reset();
  // Closing comes last because the earlier requests need an open mailbox. The refusal is there as
  // soon as start() returns, with no time passed.
  app::close_shell_mailbox(*shell.state);
  start(8s);
  EXPECT_EQ(result, Outcome(std::unexpected(ShellReplyEnd::Refused)));
}

TEST_F(ShellReplies, TheLimitOfEachCommandCountsFromTheMailboxsAcceptance) {
  const struct {
    std::string_view command;
    std::chrono::seconds limit;
  } cases[] = {{"page_source", 8s}, {"history_menu_popup", 2s}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    // Stops the test on a mismatch or a missing limit, since the value is dereferenced below.
    ASSERT_EQ(shell_reply_limit(c.command), c.limit);
    result.reset();
    start(*shell_reply_limit(c.command));
    app::ShellReply<std::string> kept = take_reply();
    // For the 8s limit this reaches 7990ms, where the request must still be pending; the next 10ms
    // brings it to exactly 8s. The kept reply prevents an earlier end as dropped.
    advance(c.limit - 10ms, 10ms);
    EXPECT_FALSE(result);
    advance(10ms, 10ms);
    EXPECT_EQ(result, Outcome(std::unexpected(ShellReplyEnd::TimedOut)));
  }
  EXPECT_EQ(shell_reply_limit("download_call"), kDownloadCallLimit);
  EXPECT_EQ(shell_reply_limit("tabs_close"), std::nullopt);
}

// ---- Blocking jobs ------------------------------------------------------------------------------------------------

// Runs the test's io_context on the test thread until `done` holds; the pool's completions arrive from its threads.
template <class Done>
void run_until(asio::io_context& io, Done done) {
  // While a job is still on the pool the context may have no handler ready. The guard makes
  // run_one() wait for the next one instead of stopping the context and returning at once.
  auto guard = asio::make_work_guard(io);
  while (!done()) io.run_one();
}

TEST(BlockingJobs, AnswerTheJobsValueOnTheBodysExecutorOrAFailureWhenTheJobDidNotComplete) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const std::thread::id body_thread = std::this_thread::get_id();
  std::thread::id job_thread;
  std::optional<BlockingJobResult<int>> value;
  std::optional<BlockingJobResult<void>> nothing;
  std::optional<BlockingJobResult<int>> thrown;
  std::vector<std::thread::id> resumed_on;
  // Builds a completion handler for either result type. It needs no lock, as the handlers run on
  // the thread that runs the context.
  const auto on_done = [&resumed_on](auto& slot) {
    return [&slot, &resumed_on](std::exception_ptr failure, auto result) {
      EXPECT_FALSE(failure);
      resumed_on.push_back(std::this_thread::get_id());
      slot = std::move(result);
    };
  };
  asio::co_spawn(io, run_blocking_job([&job_thread] {
                   job_thread = std::this_thread::get_id();
                   return 7;
                 }, pool), on_done(value));
  asio::co_spawn(io, run_blocking_job([] {}, pool), on_done(nothing));
  // The return type is spelled out because a lambda that only throws would be deduced as void. The
  // exception becomes a BlockingJobFailed value, so the handler sees no failure.
  asio::co_spawn(io, run_blocking_job([]() -> int { throw std::runtime_error("the folder went away"); }, pool),
                 on_done(thrown));
  run_until(io, [&] { return value && nothing && thrown; });
  EXPECT_EQ(value, BlockingJobResult<int>(7));
  EXPECT_EQ(nothing, BlockingJobResult<void>());
  EXPECT_EQ(thrown, BlockingJobResult<int>(std::unexpected(BlockingJobFailed{})));
  EXPECT_NE(job_thread, body_thread);
  EXPECT_EQ(resumed_on, std::vector<std::thread::id>(3, body_thread));
}

TEST(BlockingJobs, AJobThatWaitsLeavesTheWorkerToOtherFutures) {
  asio::io_context io;
  asio::thread_pool pool(1);
  const std::thread::id worker = std::this_thread::get_id();
  std::promise<void> release;
  // Shared so that the job's lambda can be copied; a plain future can only be moved.
  std::shared_future<void> released = release.get_future().share();
  std::optional<BlockingJobResult<bool>> waited;
  bool other_ran = false;
  // Run on the worker itself the job would wait for ever; it answers false there instead, so the fault shows.
  asio::co_spawn(io, run_blocking_job([released, worker] {
                   if (std::this_thread::get_id() == worker) return false;
                   released.wait();
                   return true;
                 }, pool),
                 [&waited](std::exception_ptr, BlockingJobResult<bool> result) { waited = result; });
  asio::co_spawn(io, []() -> asio::awaitable<void> { co_return; }(),
                 [&other_ran](std::exception_ptr) { other_ran = true; });
  // Stops at whichever comes first. The job cannot finish before the release, so only the other
  // coroutine should have run.
  run_until(io, [&] { return other_ran || waited.has_value(); });
  EXPECT_TRUE(other_ran);
  EXPECT_FALSE(waited);
  release.set_value();
  run_until(io, [&] { return waited.has_value(); });
  EXPECT_EQ(waited, BlockingJobResult<bool>(true));
}

// ---- Shutdown ----------------------------------------------------------------------------------------------------

TEST(CommandsClosed, AreAsynchronousCommandsAndCloseWhenShutdownBegins) {
  for (const std::string_view name :
       {"page_source", "history_call", "zoom_call", "time_call", "bookmark_call", "browsing_data_call",
        "download_call", "work_admit_folder", "work_clear_website_data", "work_pick_folder", "work_reveal_path",
        "work_choose_folder", "history_menu_popup", "export_browser_data", "import_start", "web_extension_retry"}) {
    SCOPED_TRACE(name);
    EXPECT_TRUE(refuses_when_commands_closed(name));
    const CommandEntry* entry = process_command_table().find(name);
    // Ends the test before a null entry is dereferenced.
    ASSERT_NE(entry, nullptr);
    EXPECT_TRUE(entry->asynchronous);
  }
  EXPECT_FALSE(refuses_when_commands_closed("tabs_close"));
  EXPECT_FALSE(refuses_when_commands_closed("setting_get"));

  // The handler is never reached; this host serves only to supply a state and a context.
  platform::host::RecordingInvokeHost host([](platform::host::Invoke) { return true; });
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  host.state().manage(coordinator);
  const auto context = host.context_of("main", "main");
  EXPECT_FALSE(commands_closed(context));
  // Set through the test's own pointer after the context was made, so commands_closed() must read
  // the flag anew on each call.
  coordinator->shutdown_begun.store(true);
  EXPECT_TRUE(commands_closed(context));
}

// A command answers through answer_value: a value whose time has no JSON text fails the call with the writer's
// refusal, where a plain write would send the page a null in the time's place.
TEST(AnswerValue, AValueWithARealThatHasNoTextFailsTheCall) {
  ipc::MediaPlayerView player;
  player.tab_id = "t1";
  player.position = 5.0;
  EXPECT_EQ(answer_value(player), answer_json(json::write_checked(player).value()));
  for (const double no_text : {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
    auto odd = player;
    // Works on a copy, so the second round starts again from the finite value.
    odd.position = no_text;
    EXPECT_EQ(answer_value(odd), failure_text("non-finite real in field `position`")) << no_text;
  }
}

}  // namespace command_future_test
