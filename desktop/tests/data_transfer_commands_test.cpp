// The export of bookmarks and history: the command on an io_context the test runs with the manual clock, a shell
// whose mailbox the test reads and answers, a scripted save dialog, and the write into a real folder on the process's
// real blocking pool.

#include "nomvel/desktop/data_transfer_commands.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <new>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "admission_stand_ins.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/desktop/import_reading.hpp"
#include "nomvel/desktop/startup_failure.hpp"
#include "nomvel/image/encoding.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/invoke_host.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"
#include "nomvel/store/connection.hpp"

namespace data_transfer_commands_test {

using namespace nomvel;
using namespace nomvel::desktop;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using manual_asio_timer::ManualAsioClock;
using manual_asio_timer::ManualTimer;
using platform::host::InvokeAnswer;
using platform::host::json_body;

// A guard against a hang, never a timing: the loop ends as soon as the answer is there.
constexpr auto kHangGuard = 10s;

// Runs the io_context until `done`, the blocking pool's jobs finishing meanwhile.
template <class Done>
void poll_until(asio::io_context& io, Done done) {
  // A timeout does not fail the test by itself. The loop just returns, and the caller's next
  // expectation on the answers reports the missing one.
  const auto guard = std::chrono::steady_clock::now() + kHangGuard;
  while (!done() && std::chrono::steady_clock::now() < guard) {
    // An io_context that runs out of work is stopped, and poll() on a stopped context returns 0
    // without running anything. Without the restart, a completion posted later by a pool thread
    // would not be picked up.
    io.restart();
    // poll() is used rather than run() because the awaited work may be on another thread or behind
    // the manual clock. The yield gives those threads the processor when nothing was ready here.
    if (io.poll() == 0) std::this_thread::yield();
  }
}

// The command body is handed to run_command_future as the address of a plain function, which
// cannot capture the fixture. The clock therefore reaches it through this pointer.
platform::ManualClock* export_clock = nullptr;
// The pointer is dereferenced when an export runs, so a fixture has to set it before the first
// invoke and keep its clock alive while exports can still start.
asio::awaitable<CommandAnswer> manual_export(const CommandCall& call) {
  return run_export_browser_data<ManualTimer>(call, *export_clock);
}

// Answers each dialog with the next scripted choice; a held dialog waits until the test lets it go.
class ScriptedSaveDialog final : public SaveFileDialog {
 public:
  // Called on a thread other than the test's, so that a held dialog can block while the test goes
  // on. The request is recorded before `shown` is signalled: whoever waited on `shown` finds it in
  // the list. The choice is read after the hold, so it is the one in force when the dialog closes.
  std::optional<std::string> choose_save_file(const SaveDialogRequest& request) override {
    std::shared_future<void> hold;
    {
      // The lock covers only the bookkeeping. Were it kept through the wait below, shown_count()
      // and hold() would block the test thread that is supposed to release the dialog.
      std::lock_guard lock(mutex_);
      requests.push_back(request);
      hold = hold_;
    }
    // A default-made shared_future is not valid, which is how a dialog without a hold skips the
    // wait and answers at once.
    if (hold.valid()) {
      // A promise takes one value only, so one held dialog per fixture is the limit; a second one
      // would throw here.
      shown.set_value();
      hold.wait();
    }
    std::lock_guard lock(mutex_);
    return choice;
  }
  // Applies to dialogs opened afterwards, since an open one waits on its own copy. Passing `{}`
  // takes the hold away.
  void hold(std::shared_future<void> until) {
    std::lock_guard lock(mutex_);
    hold_ = std::move(until);
  }
  std::size_t shown_count() {
    std::lock_guard lock(mutex_);
    return requests.size();
  }

  std::optional<std::string> choice;
  std::vector<SaveDialogRequest> requests;
  std::promise<void> shown;

 private:
  std::mutex mutex_;
  std::shared_future<void> hold_;
};

// The answer's text is JSON, so the quotes belong to it. The flag is true even for "failed" and
// "cancelled": the outcomes differ in the string alone.
const InvokeAnswer kSaved{true, "\"saved\""};
const InvokeAnswer kCancelled{true, "\"cancelled\""};
const InvokeAnswer kPrivate{true, "\"private\""};
const InvokeAnswer kFailed{true, "\"failed\""};

class Export : public ::testing::Test {
 protected:
  // Registers with the host what the command looks up: the policy, the shell's mailbox and the
  // dialog. Both clock pointers go to the same manual clock, so a single advance moves the
  // command's deadline and its timers together.
  Export() {
    ManualAsioClock::source = &clock;
    export_clock = &clock;
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    host.state().manage(std::shared_ptr<SaveFileDialog>(dialog));
  }
  ~Export() override {
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    run_until(host.answers().size());
    // The clock is a member and dies right after this body. Clearing both pointers keeps the next
    // test from reaching a destroyed clock.
    ManualAsioClock::source = nullptr;
    export_clock = nullptr;
  }
  // Starts an export and runs it as far as it gets without an answer, normally until its request
  // lies in the shell's mailbox. What is printed to stderr on the way is captured and dropped.
  // `kind` goes into the JSON unescaped, so it must be a plain word.
  void invoke(std::string_view label, std::string_view kind) {
    ::testing::internal::CaptureStderr();
    host.invoke(label, "export_browser_data", json_body(R"({"kind":")" + std::string(kind) + R"("})"));
    run_ready();
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }
  // Runs what is ready now and does not wait for the blocking pool. A step that ends on the pool,
  // such as the dialog or the write, needs run_until instead.
  void run_ready() {
    io.restart();
    for (int i = 0; i < 3; ++i) io.poll();
  }
  // `answers` is the total since the fixture was made, not the number still to come. After two
  // answered exports, waiting for the next one means passing 3.
  void run_until(std::size_t answers) {
    poll_until(io, [&] { return host.answers().size() >= answers; });
  }
  // The export request as the shell receives it; its reply taken out.
  app::ExportReply take_request(ipc::desktop::data_export::ExportKindView kind) {
    // Exactly one message may be waiting, so call this once after each invoke and before the next.
    EXPECT_EQ(shell.queued(), 1u);
    app::ShellMessage received = app::recv_shell_message(*shell.state);
    // detach() alters the message while innermost() gives a const reference, hence the cast. The
    // message itself is the local one just received, so changing it is allowed.
    auto& request = const_cast<app::ShellMessage&>(received.innermost());
    EXPECT_EQ(request.kind(), app::kExportBrowserDataKind);
    EXPECT_EQ(request.byte(app::kCommandFlagAt), static_cast<std::uint8_t>(kind));
    // Taken out of the message so that the reply outlives `received`, which is destroyed on
    // return. The caller then decides whether to answer it, hold it or drop it.
    auto reply = request.detach<app::ExportReply>(app::kCallReplyAt);
    EXPECT_TRUE(reply);
    return reply ? std::move(*reply) : app::ExportReply{};
  }
  // The waiting command looks for the reply when its timer fires, and that timer follows the
  // manual clock. Without the advance the reply would lie there unnoticed, however often io is
  // polled.
  void answer(app::ExportReply reply, app::ExportAnswer text) {
    reply(std::move(text));
    clock.advance(app::kChannelPollInterval);
    run_ready();
  }
  std::string target(std::string_view name) const { return folder / std::string(name); }
  // Counts every direct entry, whatever its name, so a partly written or temporary file left
  // beside the export would show up as well.
  std::size_t files_in_folder() const {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder.path()), fs::directory_iterator{}));
  }

  // Members are destroyed in reverse order: `host`, whose callback uses `io`, goes first, and
  // `io`, which may still hold suspended commands with timers, goes before `clock`.
  platform::ScratchDirectory folder;
  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<ScriptedSaveDialog> dialog = std::make_shared<ScriptedSaveDialog>();
  // Plays the program's dispatcher, but with the export body on the manual clock. An unknown
  // command returns false. The call sits in a shared_ptr because the coroutine outlives this
  // callback, and co_spawn only queues it: nothing runs until the test polls `io`.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    const CommandEntry* entry = process_command_table().find(invoke.command);
    if (entry == nullptr) return false;
    auto call =
        std::make_shared<const AsyncCommandCall>(AsyncCommandCall{entry, invoke.context, invoke.body, invoke.resolver});
    asio::co_spawn(io, run_command_future(std::move(call), &manual_export), asio::detached);
    return true;
  }};
};

// Binary mode keeps line ends as written. A file that cannot be opened reads as an empty string,
// which then differs from the expected text.
std::string read_whole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

using ipc::desktop::data_export::ExportKindView;

// Each case goes the whole way: invoke, the shell's reply, the dialog's choice, the write, the
// answer. The dialog must be offered the name and type that belong to the kind, and the file must
// hold the shell's text byte for byte.
TEST_F(Export, TheShellsTextIsSavedWhereThePersonChoseUnderTheKindsDefaultName) {
  const struct {
    const char* kind;
    ExportKindView view;
    SaveDialogRequest proposed;
    std::string text;
  } cases[] = {
      {"bookmarks", ExportKindView::Bookmarks, {"Nomvel bookmarks.html", "HTML", "html"}, "<!DOCTYPE NETSCAPE-Bookmark-file-1>\n"},
      {"history", ExportKindView::History, {"Nomvel history.csv", "CSV", "csv"}, "date,title,url\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    dialog->choice = target(c.proposed.proposed_name);
    // The cases share one fixture and answers pile up, so each waits for one more than it found.
    const std::size_t before = host.answers().size();
    invoke("main", c.kind);
    answer(take_request(c.view), c.text);
    run_until(before + 1);
    EXPECT_EQ(host.last(), kSaved);
    ASSERT_FALSE(dialog->requests.empty());
    EXPECT_EQ(dialog->requests.back(), c.proposed);
    EXPECT_EQ(read_whole(target(c.proposed.proposed_name)), c.text);
  }
  // A "file:" URL from the dialog names the same file; the earlier export is replaced whole.
  dialog->choice = "file://" + target("Nomvel history.csv");
  invoke("main", "history");
  answer(take_request(ExportKindView::History), std::string("date,title,url\n1,a,https://a.example/\n"));
  // Two answers came from the table, so this export's is the third.
  run_until(3);
  EXPECT_EQ(host.last(), kSaved);
  EXPECT_EQ(read_whole(target("Nomvel history.csv")), "date,title,url\n1,a,https://a.example/\n");
  // Three exports leave two files: the third replaced the history file, and no helper file stayed
  // behind.
  EXPECT_EQ(files_in_folder(), 2u);
}

// The shell is asked before the dialog appears, so a refusal by the shell must leave the dialog
// count as it was, while a closed dialog or a failed write comes after one was shown.
TEST_F(Export, EveryOtherEndAnswersItsOutcomeAndWritesNothing) {
  const struct {
    const char* what;
    std::optional<app::ExportAnswer> reply;  // none: the shell drops the request
    std::optional<std::string> choice;
    InvokeAnswer outcome;
    bool dialog_shown;
  } cases[] = {
      {"the person closes the dialog", std::string("date,title,url\n"), std::nullopt, kCancelled, true},
      {"the dialog names no file", std::string("date,title,url\n"), "https://example.org/x.csv", kCancelled, true},
      {"a private window", std::unexpected(app::kExportRefusedPrivate), "", kPrivate, false},
      {"the shell refuses", std::unexpected(app::kExportRefused), "", kFailed, false},
      {"the shell drops the request", std::nullopt, "", kFailed, false},
      {"the folder is gone", std::string("date,title,url\n"), "", kFailed, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An empty string in the table stands for a path below the missing folder "gone", because the
    // scratch folder is not known when the table is built. No value stays "closed by the person",
    // and any other text is passed on as it is.
    dialog->choice = c.choice && c.choice->empty() ? std::optional(target("gone/Nomvel history.csv")) : c.choice;
    const std::size_t shown = dialog->shown_count();
    const std::size_t before = host.answers().size();
    invoke("main", "history");
    auto reply = take_request(ExportKindView::History);
    // A reply that goes away unanswered counts as a refusal. The inner block destroys it before
    // the clock moves, so the command finds it dropped at its next look, not after the full time
    // limit.
    if (c.reply) {
      answer(std::move(reply), *c.reply);
    } else {
      { auto dropped = std::move(reply); }
      clock.advance(app::kChannelPollInterval);
    }
    run_until(before + 1);
    EXPECT_EQ(host.last(), c.outcome);
    EXPECT_EQ(dialog->shown_count(), shown + (c.dialog_shown ? 1 : 0));
    EXPECT_EQ(files_in_folder(), 0u);
  }
  // The shell has 60 seconds.
  invoke("main", "bookmarks");
  // Kept in a variable on purpose: letting the reply go would end the export at once, as in the
  // dropped case above, and the time limit would not be reached.
  auto unanswered = take_request(ExportKindView::Bookmarks);
  clock.advance(59s);
  run_ready();
  // Still the six answers of the table: after 59 seconds the export is waiting.
  EXPECT_EQ(host.answers().size(), 6u);
  // 59 s + 1 s reaches the limit of 60 s, and one poll interval more makes sure the command's
  // timer fires at or past it.
  clock.advance(1s + app::kChannelPollInterval);
  run_until(7);
  EXPECT_EQ(host.last(), kFailed);
  // A refused caller sends nothing.
  invoke("panel", "bookmarks");
  run_until(8);
  EXPECT_EQ(host.last(), kFailed);
  EXPECT_EQ(shell.queued(), 0u);
  // Nor does an admitted one once shutdown began.
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  coordinator->shutdown_begun = true;
  // No coordinator was registered until now, so the exports above ran without one. From here on
  // the command finds shutdown begun and must stop before it asks the shell or shows a dialog.
  host.state().manage(coordinator);
  const std::size_t shown = dialog->shown_count();
  invoke("main", "bookmarks");
  run_until(9);
  EXPECT_EQ(host.last(), kFailed);
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_EQ(dialog->shown_count(), shown);
}

// One permit covers an export from its start to its end, the time the dialog is open included. The
// second one is turned away before it sends anything to the shell.
TEST_F(Export, ASecondExportWhileTheFirstsDialogIsOpenFailsAtOnce) {
  std::promise<void> close;
  dialog->hold(close.get_future().share());
  dialog->choice = target("Nomvel bookmarks.html");
  invoke("main", "bookmarks");
  answer(take_request(ExportKindView::Bookmarks), std::string("<html>"));
  // Waits until the dialog is really open on its thread. Without this, the second export could
  // start before the first has reached the dialog, and the test would not show what its name says.
  dialog->shown.get_future().wait();
  invoke("main", "history");
  EXPECT_EQ(shell.queued(), 0u);
  // The single answer belongs to the second export; the first is still blocked in its dialog.
  ASSERT_EQ(host.answers().size(), 1u);
  EXPECT_EQ(host.last(), kFailed);
  close.set_value();
  run_until(2);
  // The second answer is the first export's, which goes on undisturbed by the refusal in between.
  EXPECT_EQ(host.last(), kSaved);
  // The permit came back with the first one's end.
  dialog->hold({});
  // The hold was taken away beforehand because another held dialog would set `shown` a second
  // time, which throws.
  invoke("main", "history");
  answer(take_request(ExportKindView::History), std::string("date,title,url\n"));
  run_until(3);
  EXPECT_EQ(host.last(), kSaved);
}

// ---- Import ------------------------------------------------------------------------------------------------------

platform::ManualClock* import_clock = nullptr;
// The counterpart of manual_export: the same need for a pointer set by the fixture before the
// first start.
asio::awaitable<CommandAnswer> manual_import(const CommandCall& call) {
  return run_import_start<ManualTimer>(call, *import_clock);
}

// Two fixed browsers with differing abilities, so the tests can tell apart an unknown source, an
// unknown profile and a profile that belongs to the other source.
class FoundBrowsers final : public ImportDiscovery {
 public:
  // The flags of a profile say whether it can give essentials, bookmarks and history, in that
  // order; the last flag of a source asks for permission. Source 2 has bookmarks in both profiles
  // and history in the first alone, and is listed with both kinds: one profile that can give a
  // kind is enough.
  std::vector<DiscoveredImportSource> discover() override {
    return {{2, {{"Default", "Person 1", false, true, true}, {"Profile 2", "Work", false, true, false}}, false},
            {11, {{"Default", "Default", true, false, false}}, true}};
  }
};

// An import that runs until the test lets it end, reporting what it was asked and whether it saw the cancel.
class HeldImport final : public BrowserImportTask {
 public:
  // The request is noted before the wait, so a test can look at it while the import still runs.
  // The cancel flag is read after the wait, so a cancel sent at any time before the release is
  // seen.
  void run(const BrowserImportRequest& request, const std::atomic<bool>& cancel) override {
    {
      std::lock_guard lock(mutex_);
      requests.push_back(request);
    }
    finish.wait();
    saw_cancel = cancel.load();
    // Signalled before the possible throw: a test waiting for the end must be let go in the
    // failing case too. As a promise is set once, a fixture can run this task one time.
    ended.set_value();
    if (fails) throw std::runtime_error("the worker lost the import");
  }
  // Hands out a copy under the lock, because run() adds to the list on a worker thread.
  std::vector<BrowserImportRequest> taken() {
    std::lock_guard lock(mutex_);
    return requests;
  }
  // Must be set before the task runs, since waiting on an empty future is not defined. The
  // fixture's constructor does it.
  std::shared_future<void> finish;
  std::promise<void> ended;
  std::atomic<bool> saw_cancel{false};
  std::atomic<bool> fails{false};

 private:
  std::mutex mutex_;
  std::vector<BrowserImportRequest> requests;
};

class Import : public ::testing::Test {
 protected:
  // A fixture of its own may put in a discovery and an import task of its own instead of the held ones.
  explicit Import(bool held_import = true) {
    ManualAsioClock::source = &clock;
    import_clock = &clock;
    policy->policy.windows = std::make_shared<admission_stand_ins::Windows>(std::set<std::uint64_t>{}, false);
    host.state().manage(std::shared_ptr<PrivilegedViewPolicy>(policy, &policy->policy));
    host.state().manage(std::make_shared<AppServices>(AppServices{shell.owner.registered_copy()}));
    // The slot is shared between the host and the test, which is how a test can look at the
    // running import's flag directly.
    host.state().manage(slot);
    task->finish = release.get_future().share();
    // Stops before discovery and task are registered, leaving both to the derived fixture. The
    // clocks, policy, mailbox and slot above are needed either way.
    if (!held_import) return;
    host.state().manage(std::shared_ptr<ImportDiscovery>(std::make_shared<FoundBrowsers>()));
    host.state().manage(std::shared_ptr<BrowserImportTask>(task));
  }
  ~Import() override {
    // Lets a task that is still held run to its end, so no pool thread stays blocked on it. The
    // flag is needed because setting the promise twice would throw.
    if (!released) release.set_value();
    static_cast<void>(app::close_shell_mailbox(*shell.state));
    run_until(host.answers().size());
    ManualAsioClock::source = nullptr;
    import_clock = nullptr;
  }
  // `kinds` is a finished JSON array, while the other two are put between quotes unescaped.
  // body("chrome", "Default", "[]") gives {"source":"chrome","profile":"Default","kinds":[]}.
  static std::string body(std::string_view source, std::string_view profile, std::string_view kinds) {
    return R"({"source":")" + std::string(source) + R"(","profile":")" + std::string(profile) + R"(","kinds":)" +
           std::string(kinds) + "}";
  }
  void start(std::string_view label, const std::string& text) {
    ::testing::internal::CaptureStderr();
    // Counted before the invoke, so an answer given during the invoke itself is noticed too. The
    // mailbox must be empty at this point: a leftover message would end the wait below before the
    // call got anywhere.
    const std::size_t before = host.answers().size();
    host.invoke(label, "import_start", json_body(text));
    // Until the call waits for the shell or has answered.
    poll_until(io, [&] { return host.answers().size() != before || shell.queued() != 0; });
    static_cast<void>(::testing::internal::GetCapturedStderr());
  }
  void run_until(std::size_t answers) {
    poll_until(io, [&] { return host.answers().size() >= answers; });
  }
  // Like the export's version, but the window's scope is read from the outer envelope, while the
  // kind and the reply belong to the innermost message.
  app::ImportTargetReply take_request() {
    EXPECT_EQ(shell.queued(), 1u);
    app::ShellMessage envelope = app::recv_shell_message(*shell.state);
    EXPECT_EQ(envelope.word(8), 1u);  // the calling window's scope
    auto& request = const_cast<app::ShellMessage&>(envelope.innermost());
    EXPECT_EQ(request.kind(), app::kImportTargetKind);
    auto reply = request.detach<app::ImportTargetReply>(app::kCallReplyAt);
    EXPECT_TRUE(reply);
    return reply ? std::move(*reply) : app::ImportTargetReply{};
  }
  // No target means the shell refuses. Unlike the export's answer(), this does not run `io`, so
  // the caller follows it with run_until.
  void admit(app::ImportTargetReply reply, std::optional<app::ImportTarget> target) {
    reply(std::move(target));
    clock.advance(app::kChannelPollInterval);
  }
  // Usable once per test, as both promises take one value. The end of run() is not yet the end of
  // the job: the slot is emptied after it, so that is waited for separately.
  void let_the_import_end() {
    released = true;
    release.set_value();
    task->ended.get_future().wait();
    poll_until(io, [&] { return !slot->held(); });
  }
  // Does not poll, so the returned count includes this call's answer only if the command is
  // synchronous, as import_cancel is. import_sources answers later and needs run_until.
  std::size_t dispatch(std::string_view label, std::string_view command, std::string text = "{}") {
    ::testing::internal::CaptureStderr();
    host.invoke(label, command, json_body(std::move(text)));
    static_cast<void>(::testing::internal::GetCapturedStderr());
    return host.answers().size();
  }

  platform::ManualClock clock;
  asio::io_context io;
  admission_stand_ins::Shell shell;
  std::shared_ptr<admission_stand_ins::Policy> policy = std::make_shared<admission_stand_ins::Policy>();
  std::shared_ptr<ImportJobSlot> slot = std::make_shared<ImportJobSlot>();
  std::shared_ptr<HeldImport> task = std::make_shared<HeldImport>();
  std::promise<void> release;
  bool released = false;
  // Synchronous commands run right here on the test thread. Among the asynchronous ones only
  // import_start is exchanged for the body on the manual clock; the others keep the body
  // registered for them.
  platform::host::RecordingInvokeHost host{[this](platform::host::Invoke invoke) {
    const CommandEntry* entry = process_command_table().find(invoke.command);
    if (entry == nullptr) return false;
    if (!entry->asynchronous) {
      entry->wrapper(CommandCall{*entry, invoke.context, invoke.body, invoke.resolver});
      return true;
    }
    auto call =
        std::make_shared<const AsyncCommandCall>(AsyncCommandCall{entry, invoke.context, invoke.body, invoke.resolver});
    const AsyncCommandBody body = invoke.command == "import_start" ? &manual_import : command_future_body(invoke.command);
    asio::co_spawn(io, run_command_future(std::move(call), body), asio::detached);
    return true;
  }};
};

const InvokeAnswer kTrue{true, "true"};
const InvokeAnswer kFalse{true, "false"};

TEST(ImportSources, IdentifiersAreMatchedExactlyAndKindsKeepTheirCanonicalOrder) {
  EXPECT_EQ(parse_import_source_id("arc"), 0);
  EXPECT_EQ(parse_import_source_id("opera-gx"), 11);
  EXPECT_EQ(parse_import_source_id("waterfox"), 16);
  using namespace std::string_view_literals;
  // The last entry ends in a zero character that counts towards its length. The sv suffix keeps
  // it; as a plain C string it would be cut to the known identifier and match.
  for (const std::string_view unknown : {"Chrome"sv, "chrome "sv, ""sv, "opera_gx"sv, "safari\0"sv}) {
    EXPECT_FALSE(parse_import_source_id(unknown)) << unknown;
  }
  using enum ImportKind;
  // Duplicates fall away and the order is fixed as essentials, bookmarks, history, whatever the
  // caller sent.
  EXPECT_EQ(normalized_import_kinds({History, Bookmarks, History}), (std::vector<ImportKind>{Bookmarks, History}));
  EXPECT_EQ(normalized_import_kinds({History, Essentials}), (std::vector<ImportKind>{Essentials, History}));
}

TEST_F(Import, TheSourcesFoundAreListedWithTheKindsTheirProfilesCanGive) {
  dispatch("main", "import_sources");
  run_until(1);
  EXPECT_EQ(host.last(),
            (InvokeAnswer{true, R"([{"id":"chrome","browser":"chrome","name":"Chrome","profiles":[)"
                                R"({"id":"Default","name":"Person 1"},{"id":"Profile 2","name":"Work"}],)"
                                R"("kinds":["bookmarks","history"],"needs_permission":false},)"
                                R"({"id":"opera-gx","browser":"opera-gx","name":"Opera GX","profiles":[)"
                                R"({"id":"Default","name":"Default"}],"kinds":["essentials"],"needs_permission":true}])"}));
  // A refused caller gets an empty list and no error, so the answer does not tell it which
  // browsers exist.
  dispatch("panel", "import_sources");
  run_until(2);
  EXPECT_EQ(host.last(), (InvokeAnswer{true, "[]"}));
}

TEST_F(Import, RefusalsAnswerFalseAndLeaveTheSlotEmpty) {
  // One byte over the limit, the smallest length that has to be refused.
  const std::string long_profile(kMaxImportProfileBytes + 1, 'p');
  const struct {
    const char* what;
    std::string label;
    std::string body;
  } cases[] = {
      {"an unknown source", "main", body("Chrome", "Default", R"(["bookmarks"])")},
      {"no kinds", "main", body("chrome", "Default", "[]")},
      {"four kinds", "main", body("chrome", "Default", R"(["bookmarks","history","bookmarks","history"])")},
      {"a profile over 512 bytes", "main", body("chrome", long_profile, R"(["bookmarks"])")},
      {"a profile discovery did not report", "main", body("chrome", "../../.ssh", R"(["bookmarks"])")},
      {"another source's profile", "main", body("opera-gx", "Profile 2", R"(["essentials"])")},
      {"a refused caller", "panel", body("chrome", "Default", R"(["bookmarks"])")},
  };
  // The list of four names two kinds twice and would shrink to two, so its refusal shows that the
  // length is checked as sent, before duplicates are dropped. The profile cases show that a name
  // must be one that discovery reported for that very source; it is not taken as a path.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = host.answers().size();
    start(c.label, c.body);
    run_until(before + 1);
    EXPECT_EQ(host.last(), kFalse);
    EXPECT_EQ(shell.queued(), 0u);
    EXPECT_FALSE(slot->held());
  }
  // A well-formed start from an admitted window once shutdown began.
  const auto coordinator = std::make_shared<ShutdownCoordinator>();
  coordinator->shutdown_begun = true;
  host.state().manage(coordinator);
  const std::size_t before = host.answers().size();
  start("main", body("chrome", "Default", R"(["bookmarks"])"));
  run_until(before + 1);
  EXPECT_EQ(host.last(), kFalse);
  EXPECT_EQ(shell.queued(), 0u);
  EXPECT_FALSE(slot->held());
  // Neither the table's starts nor the one during shutdown got as far as the task.
  EXPECT_TRUE(task->taken().empty());
}

TEST_F(Import, OneImportRunsAtATimeAndCancelReachesIt) {
  // With no import running there is nothing to cancel, and the answer is false.
  EXPECT_EQ(dispatch("main", "import_cancel"), 1u);
  EXPECT_EQ(host.last(), kFalse);

  start("main", body("chrome", "Default", R"(["history","bookmarks","history"])"));
  admit(take_request(), app::ImportTarget{});
  run_until(2);
  // The start answers as soon as the import is under way; the held task is still running here.
  EXPECT_EQ(host.last(), kTrue);
  // Kept to compare identity later: a second start that replaced the flag would leave the running
  // import out of reach of a cancel.
  const ImportCancelFlag running = slot->held();
  ASSERT_TRUE(running);
  // A second start is refused and the first one's flag stays.
  start("main", body("opera-gx", "Default", R"(["essentials"])"));
  run_until(3);
  EXPECT_EQ(host.last(), kFalse);
  EXPECT_EQ(slot->held(), running);

  EXPECT_EQ(dispatch("main", "import_cancel"), 4u);
  EXPECT_EQ(host.last(), kTrue);
  // A cancel only raises the flag. The slot stays taken until the task ends, so repeating the
  // cancel is still answered with true.
  EXPECT_EQ(dispatch("main", "import_cancel"), 5u);
  EXPECT_EQ(host.last(), kTrue);
  // A caller that is not admitted cannot cancel, even while an import runs.
  EXPECT_EQ(dispatch("panel", "import_cancel"), 6u);
  EXPECT_EQ(host.last(), kFalse);
  let_the_import_end();
  EXPECT_TRUE(task->saw_cancel.load());
  EXPECT_FALSE(slot->held());
  ASSERT_EQ(task->taken().size(), 1u);
  const BrowserImportRequest request = task->taken()[0];
  EXPECT_EQ(request.source, 2);
  EXPECT_EQ(request.profile, "Default");
  // Sent as history, bookmarks, history: the task gets each kind once, in the fixed order.
  EXPECT_EQ(request.kinds, (std::vector<ImportKind>{ImportKind::Bookmarks, ImportKind::History}));
  EXPECT_EQ(request.window, 1u);
  EXPECT_EQ(dispatch("main", "import_cancel"), 7u);
  EXPECT_EQ(host.last(), kFalse);
}

TEST_F(Import, AShellThatRefusesOrDoesNotAnswerEmptiesTheSlot) {
  // No target for the import.
  start("main", body("chrome", "Profile 2", R"(["bookmarks"])"));
  admit(take_request(), std::nullopt);
  run_until(1);
  EXPECT_EQ(host.last(), kFalse);
  EXPECT_FALSE(slot->held());
  // No answer within 120 seconds.
  start("main", body("chrome", "Profile 2", R"(["bookmarks"])"));
  auto unanswered = take_request();
  // The slot is taken before the shell has answered, so a second start cannot slip in during the
  // wait. Each failing path below must therefore empty it again.
  EXPECT_TRUE(slot->held());
  clock.advance(119s);
  run_until(1);
  EXPECT_EQ(host.answers().size(), 1u);
  // 119 s + 1 s makes the full 120 s, and the extra poll interval lets the waiting timer fire at
  // or beyond the limit.
  clock.advance(1s + app::kChannelPollInterval);
  run_until(2);
  EXPECT_EQ(host.last(), kFalse);
  EXPECT_FALSE(slot->held());
  // A late admission reaches nobody and starts nothing.
  unanswered(app::ImportTarget{});
  clock.advance(app::kChannelPollInterval);
  run_until(2);
  EXPECT_TRUE(task->taken().empty());
  // The shell drops the reply unanswered.
  start("main", body("chrome", "Profile 2", R"(["bookmarks"])"));
  // The returned reply is a temporary, destroyed at the end of this statement; that is the drop.
  static_cast<void>(take_request());
  clock.advance(app::kChannelPollInterval);
  run_until(3);
  EXPECT_EQ(host.last(), kFalse);
  EXPECT_FALSE(slot->held());
  // The shell takes no message at all.
  static_cast<void>(app::close_shell_mailbox(*shell.state));
  // With the mailbox closed nothing can be queued, so start() returns because the refusal has been
  // answered.
  start("main", body("chrome", "Profile 2", R"(["bookmarks"])"));
  run_until(4);
  EXPECT_EQ(host.last(), kFalse);
  EXPECT_FALSE(slot->held());
  EXPECT_TRUE(task->taken().empty());
}

// The admitted target travels with the request, and each record the import read reaches the shell as message 40 for
// that profile and space, the calling thread waiting for the shell's answer; a closed shell refuses at once.
TEST_F(Import, ARecordTheImportReadGoesToTheShellForTheAdmittedTarget) {
  const app::ImportTarget target{core::ids::ProfileId(core::Ulid{7, 1}), core::ids::SpaceId(core::Ulid{7, 2})};
  start("main", body("chrome", "Default", R"(["essentials"])"));
  admit(take_request(), target);
  run_until(1);
  EXPECT_EQ(host.last(), kTrue);
  // The answer to the start can come before the worker has entered the task, so the recorded
  // request has to be waited for.
  poll_until(io, [&] { return !task->taken().empty(); });
  const BrowserImportRequest request = task->taken()[0];
  EXPECT_EQ(request.target, target);
  ASSERT_TRUE(request.apply);

  app::BrowserImportRecord record;
  record.kept_sites = {{"https://kept.example/", "Kept"}};
  // apply() blocks until the shell replies, and here the test is the shell. Called on this thread,
  // it would wait for an answer that this thread could not give.
  auto applied = std::async(std::launch::async, [&request, record] { return request.apply(record); });
  poll_until(io, [&] { return shell.queued() != 0; });
  app::ShellMessage envelope = app::recv_shell_message(*shell.state);
  EXPECT_EQ(envelope.word(8), 1u);  // the calling window's scope
  auto& message = const_cast<app::ShellMessage&>(envelope.innermost());
  ASSERT_EQ(message.kind(), app::kApplyImportKind);
  // An id travels as two 64-bit words: Ulid{7, 1} puts 7 at the offset and 1 eight bytes further.
  // The space's second word is 2, which tells it from the profile.
  EXPECT_EQ(message.word(app::kRequestProfileAt), 7u);
  EXPECT_EQ(message.word(app::kRequestProfileAt + 8), 1u);
  EXPECT_EQ(message.word(app::kImportSpaceAt + 8), 2u);
  const auto* sent = message.attached<app::BrowserImportRecord>(app::kCommandTextAt);
  ASSERT_TRUE(sent && sent->kept_sites.size() == 1u);
  EXPECT_EQ(sent->kept_sites[0].url, "https://kept.example/");
  auto reply = message.detach<app::ImportReply>(app::kCallReplyAt);
  ASSERT_TRUE(reply && *reply);
  (*reply)(app::ImportAnswer{1, app::kImportApplied});
  EXPECT_EQ(applied.get(), (app::ImportAnswer{1, app::kImportApplied}));

  static_cast<void>(app::close_shell_mailbox(*shell.state));
  // Called on the test's own thread this time, which works only because a closed mailbox refuses
  // without waiting.
  EXPECT_EQ(request.apply(record), (app::ImportAnswer{0, app::kImportRefused}));
  let_the_import_end();
}

// The import as the program has it: the other browser's profile found in a home folder, read from its own files, and
// each kind handed to the shell as message 40.
class FolderImport : public Import {
 protected:
  FolderImport() : Import(false) {
    // The job's wall time is fixed too, so the visit below lies exactly 60 seconds before "now" on
    // every run.
    clock.set_wall_now(std::chrono::system_clock::time_point(std::chrono::seconds(kNow)));
    const fs::path profile = fs::path(home.path()) / ".config/chromium/Default";
    fs::create_directories(profile);
    // The stream is a temporary, so the file is flushed and closed by the end of this statement,
    // before anything reads it.
    std::ofstream(profile / "Bookmarks")
        << R"({"roots":{"bookmark_bar":{"children":[{"type":"url","name":"Kept","url":"https://kept.example/"}]}}})";
    auto history = store::Connection::open((profile / "History").string());
    EXPECT_TRUE(history);
    EXPECT_TRUE(history->execute_script(
        "CREATE TABLE urls(id INTEGER PRIMARY KEY, url TEXT, title TEXT);"
        "CREATE TABLE visits(id INTEGER PRIMARY KEY, url INTEGER, visit_time INTEGER);"
        "INSERT INTO urls VALUES (1, 'https://seen.example/', 'Seen');"));
    // The browser's file counts microseconds from the Windows epoch. The visit is at 1'800'000'000
    // - 60 = 1'799'999'940 Unix seconds, moved by the offset and multiplied by a million; the
    // import has to turn it back into that same number.
    EXPECT_TRUE(history->execute("INSERT INTO visits(url, visit_time) VALUES (1, ?1)",
                                 {(kNow - 60 + import_reading::kWindowsEpochOffsetSeconds) * 1'000'000}));
    // The browser's own icon database: one PNG for the bookmarked site.
    auto icons = store::Connection::open((profile / "Favicons").string());
    EXPECT_TRUE(icons);
    EXPECT_TRUE(icons->execute_script(
        "CREATE TABLE icon_mapping(id INTEGER PRIMARY KEY, page_url LONGVARCHAR NOT NULL, icon_id INTEGER);"
        "CREATE TABLE favicon_bitmaps(id INTEGER PRIMARY KEY, icon_id INTEGER NOT NULL, image_data BLOB,"
        " width INTEGER DEFAULT 0, height INTEGER DEFAULT 0);"
        "INSERT INTO icon_mapping(page_url, icon_id) VALUES ('https://kept.example/', 1);"));
    const auto png = image::encode_png_rgba(std::vector<std::uint8_t>(32 * 32 * 4, 0x55), 32, 32);
    EXPECT_TRUE(png);
    EXPECT_TRUE(icons->execute("INSERT INTO favicon_bitmaps(icon_id, image_data, width) VALUES (1, ?1, 32)",
                               {store::Bytes(png->begin(), png->end())}));
    // The root is copied into the lambda, so the lookup does not depend on the fixture when a
    // worker calls it.
    const import_reading::EnvironmentSource environment = [root = std::string(home.path())] {
      return std::optional(import_reading::ImportEnvironment{root});
    };
    host.state().manage(
        std::shared_ptr<ImportDiscovery>(std::make_shared<import_reading::FolderImportDiscovery>(environment)));
    // The task looks the home folder up again on its worker, where the test can make the lookup fail.
    const import_reading::EnvironmentSource task_environment = [this, environment] {
      if (environment_fails) throw std::bad_alloc();
      return environment();
    };
    // The job's progress comes back through this callback, which writes to members of this class.
    // These are destroyed before the base class's destructor runs, so a test has to wait for the
    // job to finish before it returns.
    host.state().manage(std::shared_ptr<BrowserImportTask>(std::make_shared<import_reading::FolderBrowserImportTask>(
        task_environment, clock, [this](const ipc::desktop::browser_import::ImportJobView& view) {
          std::lock_guard lock(views_mutex);
          views.push_back(view);
        })));
  }
  // The next message 40 from the import, answered with `added`.
  app::BrowserImportRecord answer_next(std::uint32_t added) {
    // The import waits for each record's answer before it hands over the next, so calling this
    // repeatedly yields the records in the order they were sent.
    poll_until(io, [&] { return shell.queued() != 0; });
    app::ShellMessage envelope = app::recv_shell_message(*shell.state);
    auto& message = const_cast<app::ShellMessage&>(envelope.innermost());
    EXPECT_EQ(message.kind(), app::kApplyImportKind);
    EXPECT_EQ(message.word(app::kImportSpaceAt + 8), 2u);
    const auto* sent = message.attached<app::BrowserImportRecord>(app::kCommandTextAt);
    auto reply = message.detach<app::ImportReply>(app::kCallReplyAt);
    EXPECT_TRUE(sent && reply && *reply);
    if (reply && *reply) (*reply)(app::ImportAnswer{added, app::kImportApplied});
    return sent ? *sent : app::BrowserImportRecord{};
  }

  static constexpr std::int64_t kNow = 1'800'000'000;
  platform::ScratchDirectory home;
  std::mutex views_mutex;
  std::vector<ipc::desktop::browser_import::ImportJobView> views;
  // Atomic because the test sets it while the worker reads it. Only the task's lookup heeds it;
  // discovery still finds the profile, so the start is admitted.
  std::atomic<bool> environment_fails{false};
};

TEST_F(FolderImport, TheProfilesBookmarksHistoryAndIconsReachTheShellAsMessageForty) {
  const app::ImportTarget target{core::ids::ProfileId(core::Ulid{7, 1}), core::ids::SpaceId(core::Ulid{7, 2})};
  dispatch("main", "import_sources");
  run_until(1);
  EXPECT_EQ(host.last(), (InvokeAnswer{true, R"([{"id":"chromium","browser":"chromium","name":"Chromium","profiles":[)"
                                             R"({"id":"Default","name":"Default"}],"kinds":["bookmarks","history"],)"
                                             R"("needs_permission":false}])"}));

  start("main", body("chromium", "Default", R"(["history","bookmarks"])"));
  admit(take_request(), target);
  run_until(2);
  EXPECT_EQ(host.last(), kTrue);

  // Bookmarks come first although the request names history first: the job follows the fixed order
  // of kinds.
  const app::BrowserImportRecord bookmarks = answer_next(1);
  EXPECT_EQ(bookmarks.kind, ipc::desktop::browser_import::ImportKindView::Bookmarks);
  EXPECT_EQ(bookmarks.bookmark_folder, "Imported from Chromium");
  ASSERT_EQ(bookmarks.bookmarks.size(), 1u);
  EXPECT_EQ(bookmarks.bookmarks[0].url, "https://kept.example/");
  const app::BrowserImportRecord history = answer_next(1);
  EXPECT_EQ(history.kind, ipc::desktop::browser_import::ImportKindView::History);
  ASSERT_EQ(history.history.size(), 1u);
  EXPECT_EQ(history.history[0].url, "https://seen.example/");
  EXPECT_EQ(history.history[0].visited_at, kNow - 60);
  // Then the icons of the sites brought in, in the stored form; the one without an icon in the browser has none.
  const app::BrowserImportRecord icons = answer_next(1);
  ASSERT_TRUE(icons.favicons);
  ASSERT_EQ(icons.favicons->size(), 1u);
  EXPECT_EQ(icons.favicons->at(0).site, "https://kept.example");
  // 32 x 32 pixels at 4 bytes each make 4'096 bytes, so what arrives is the decoded picture and
  // not the PNG file.
  EXPECT_EQ(icons.favicons->at(0).pixels.size(), 4'096u);

  // Waited for before the lock is taken. Held during the wait, the lock would block the job's last
  // report and with it the end being waited for.
  poll_until(io, [&] { return !slot->held(); });
  std::lock_guard lock(views_mutex);
  ASSERT_FALSE(views.empty());
  EXPECT_TRUE(views.back().finished);
  for (const auto& kind : views.back().kinds) {
    EXPECT_EQ(kind.state, ipc::desktop::browser_import::ImportStateView::Done);
    // The shell answered each record with one added entry, and that number is what each kind
    // reports.
    EXPECT_EQ(kind.done, 1u);
  }
}

// A job whose worker cannot look the home folder up still ends: every kind failed as unreadable, the end reported,
// nothing handed to the shell, and the slot free for the next import.
TEST_F(FolderImport, AHomeLookupThatThrowsOnTheWorkerFailsEveryKindAndFreesTheSlot) {
  // Set before the start, since the worker may look the folder up as soon as the shell has
  // admitted the import.
  environment_fails = true;
  start("main", body("chromium", "Default", R"(["history","bookmarks"])"));
  admit(take_request(),
        app::ImportTarget{core::ids::ProfileId(core::Ulid{7, 1}), core::ids::SpaceId(core::Ulid{7, 2})});
  run_until(1);
  // The start still succeeds: the lookup fails later on the worker, so the failure shows in the
  // reported view and not in this answer.
  EXPECT_EQ(host.last(), kTrue);
  // The lock is taken anew for each check and released in between, so the worker can add its
  // report while `io` is polled.
  poll_until(io, [&] {
    std::lock_guard lock(views_mutex);
    return !views.empty() && views.back().finished;
  });
  poll_until(io, [&] { return !slot->held(); });
  EXPECT_EQ(shell.queued(), 0u);
  std::lock_guard lock(views_mutex);
  ASSERT_FALSE(views.empty());
  EXPECT_TRUE(views.back().finished);
  ASSERT_EQ(views.back().kinds.size(), 2u);
  for (const auto& kind : views.back().kinds) {
    EXPECT_EQ(kind.state, ipc::desktop::browser_import::ImportStateView::Failed);
    EXPECT_EQ(kind.problem, ipc::desktop::browser_import::ImportProblemView::Unreadable);
  }
}

// A task that ends by an exception on its worker leaves no flag behind: the next import can start.
TEST_F(Import, ATaskThatThrowsStillEmptiesTheSlot) {
  task->fails = true;
  start("main", body("chrome", "Default", R"(["bookmarks"])"));
  admit(take_request(), app::ImportTarget{});
  run_until(1);
  EXPECT_EQ(host.last(), kTrue);
  // The task is still held at this point, so the exception has yet to come; the slot is seen taken
  // first and free afterwards.
  EXPECT_TRUE(slot->held());
  let_the_import_end();
  EXPECT_FALSE(slot->held());
  // The import's flag is gone, so the cancel finds nothing to reach and answers false.
  EXPECT_EQ(dispatch("main", "import_cancel"), 2u);
  EXPECT_EQ(host.last(), kFalse);
}

}  // namespace data_transfer_commands_test
