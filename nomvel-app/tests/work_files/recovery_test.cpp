/*
 * Runs the trash and move operations on a scratch folder with real descriptors, then tests the
 * limit on running operations and the wait for their outcome. The operation tests build a plan
 * that owns an open file, hand it over, and compare the returned one-byte code, the descriptors
 * and the folder afterwards. The recovery root is state of the whole process that keeps its first
 * value, so the test that needs it unset runs in a child process. The wait tests replace real time
 * with a manual clock that the test loop advances, so a 15 s deadline passes at once.
 */
#include "nomvel/app/work_files/recovery.hpp"
#include "nomvel/app/work_files/recovery_wait.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>
#include <gtest/gtest.h>

#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <set>
#include <thread>

#include "nomvel/app/work_computer/recovery_tools.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace nomvel::app::work_files {
namespace {

using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;

constexpr std::uint8_t recovery_code(FileChangeError error) { return static_cast<std::uint8_t>(error); }

// A folder the move plans point into, and a file a plan holds open.
class RecoveryTree : public ::testing::Test {
 protected:
  // The folder and the file are made before canonical() is called on them, because it throws for a
  // path that does not exist. The temporary stream closes at the end of its statement, so the text
  // is on disk by then.
  RecoveryTree() {
    std::filesystem::create_directories(scratch_.path() + "/to");
    to_ = std::filesystem::canonical(scratch_.path() + "/to").string();
    std::ofstream(scratch_.path() + "/kept.txt") << "kept\n";
    source_ = std::filesystem::canonical(scratch_.path() + "/kept.txt").string();
  }

  // O_NOFOLLOW together with O_DIRECTORY makes the open fail when the last part of the path is a
  // link, so the descriptor stands for the folder itself.
  platform::File open_folder(const std::string& path) const {
    return platform::File(::open(path.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  }
  MoveDestination destination(std::string name) const {
    platform::File folder = open_folder(to_);
    // Taken from the open descriptor and not from the path, so identity and descriptor describe
    // one folder even if the name is given to another later. It must come before the File is moved
    // into the result, and the folder must exist because the result is dereferenced directly.
    const FolderIdentity identity = *folder_identity(folder.fd());
    return {to_ + "/" + name, std::move(folder), identity};
  }
  // The 5 equals the length of "kept\n", which the constructor wrote. Each call opens a new
  // descriptor, and the plan owns it.
  TrashPlan trash_plan() const {
    return {"r1", "kept.txt", source_, 5, std::string(64, 'a'),
            platform::File(::open(source_.c_str(), O_RDONLY | O_CLOEXEC))};
  }
  // The flag's starting value decides the case: with true the operation finds itself stopped
  // before it has done anything.
  RecoverableOperation operation(RecoverablePlan plan, bool stopped) const {
    return {std::move(plan), "profile", "01J0000000000000000000STEP", std::make_shared<std::atomic<bool>>(stopped)};
  }

  platform::ScratchDirectory scratch_;
  std::string to_;
  std::string source_;
};

// F_GETFD fails on a closed number. The kernel hands out freed numbers again, so ask before
// anything else is opened, or a new file may be taken for the old one.
bool recovery_descriptor_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

// The codes are written as plain numbers, so renumbering them fails here just as a changed text
// does.
TEST(RecoveryTexts, EachRecoverableCodeHasItsOneMessageAndConfirmedHasNone) {
  const std::pair<std::uint8_t, std::string_view> texts[] = {
      {13, "Recoverable file changes are not available on this system"},
      {14, "Recoverable file changes accept only ordinary text files up to 64 KiB"},
      {15, "The private recovery journal could not be verified"},
      {16, "The private recovery journal is full; no file was removed"},
      {17, "The file changed since it was read; no new change was admitted"},
      {18, "Trash across volumes is not supported; no file was removed"},
      {19, "The file change is not confirmed; its native worker or recovery state is still unresolved"},
      {20, "The destination must be absent in the approved granted directory"},
      {21, "Stopped before moving the file"},
      {22, "A recoverable file operation still owns native worker capacity; wait for its receipt before retrying"},
      {23, "The file operation exceeded its time limit and stopped before changing the file"},
  };
  // The cast to int makes a failure print the number; a uint8_t would be streamed as a character.
  for (const auto& [outcome, text] : texts) EXPECT_EQ(recoverable_outcome_text(outcome), text) << int(outcome);
  // 12 and 25 lie outside the range 13 to 23 of the table, so they must give no text rather than a
  // default one.
  for (const std::uint8_t other : {std::uint8_t{12}, kRecoverableConfirmed, std::uint8_t{25}}) {
    EXPECT_EQ(recoverable_outcome_text(other), std::nullopt) << int(other);
  }
}

// A fresh process, so that no root is set yet: every operation is unavailable there, and of racing first calls one
// root wins and stays.
TEST(RecoveryRootDeathTest, WithoutARootEveryOperationIsUnavailableAndTheFirstRootStays) {
  // In this style the child starts the test binary again instead of going on from a fork, so a
  // root set by another test in this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A failed expectation inside the child would not reach the parent, so each step is folded into
  // one flag and reported as the exit code. The move is given a flag that is already set and must
  // still answer unavailable: a missing root is decided ahead of a stop.
  EXPECT_EXIT(
      {
        bool held = recovery_root() == nullptr && !recovery_folder_path();
        held = held && run_trash_operation({TrashPlan{}, "profile", "step", std::make_shared<std::atomic<bool>>()}) ==
                           recovery_code(FileChangeError::RecoverableChangesUnavailable);
        held = held && work_computer::check_recovery_journal() == FileChangeError::RecoverableChangesUnavailable;
        held = held && run_move_operation({MovePlan{}, "profile", "step", std::make_shared<std::atomic<bool>>(true)}) ==
                           recovery_code(FileChangeError::RecoverableChangesUnavailable);
        std::barrier start(8);
        std::vector<std::thread> racers;
        for (int n = 0; n < 8; ++n) {
          racers.emplace_back([&start, n] {
            // The barrier lets all eight threads go together so that their calls overlap. Its
            // count must equal the number of threads; with fewer arrivals they would wait forever.
            start.arrive_and_wait();
            // The threads offer different paths, /root-0 to /root-7. The pointer comparison after
            // the later call shows that the winning string is neither replaced nor moved to
            // another address.
            set_recovery_root("/root-" + std::to_string(n));
          });
        }
        for (auto& racer : racers) racer.join();
        const std::string* first = recovery_root();
        held = held && first != nullptr && first->starts_with("/root-");
        set_recovery_root("/later");
        held = held && recovery_root() == first && recovery_folder_path() == *first + "/.nomvel-work-recovery";
        std::exit(held ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RecoveryTree, WithARootTheOperationsStopOrEndUnverifiedAndTouchNothing) {
  // The first root in a process stays, so this call takes effect only if no earlier test in the
  // same process has set one.
  set_recovery_root(scratch_.path() + "/data");
  const std::string trash_files = scratch_.path() + "/data/Trash";
  struct Case {
    const char* name;
    bool move;
    bool stopped;
    std::string destination;
    std::uint8_t outcome;
  };
  // Made once ahead of the loop; only the last case aims at it.
  std::ofstream(to_ + "/taken.txt") << "taken\n";
  // The expected codes also fix the order of the checks. A stopped operation answers
  // StoppedBeforeMove and not JournalUnverified, so the stop comes before the journal. A move onto
  // taken.txt answers DestinationNotAbsent, so the destination too is examined before the journal.
  const Case cases[] = {
      {"trash", false, false, "", recovery_code(FileChangeError::JournalUnverified)},
      {"trash stopped", false, true, "", recovery_code(FileChangeError::StoppedBeforeMove)},
      {"move", true, false, "new.txt", recovery_code(FileChangeError::JournalUnverified)},
      {"move stopped", true, true, "new.txt", recovery_code(FileChangeError::StoppedBeforeMove)},
      {"move onto a file", true, false, "taken.txt", recovery_code(FileChangeError::DestinationNotAbsent)},
  };
  for (const Case& c : cases) {
    TrashPlan source = trash_plan();
    // The number is noted now because the plan is moved away below and this copy no longer owns
    // the descriptor afterwards.
    const int source_fd = source.source.fd();
    // Stays -1 for the trash cases, which have no destination folder, and so skips the folder
    // check below.
    int folder_fd = -1;
    std::uint8_t outcome = 0;
    if (c.move) {
      MoveDestination target = destination(c.destination);
      folder_fd = target.folder.fd();
      outcome = run_move_operation(operation(MovePlan{std::move(source), std::move(target)}, c.stopped));
    } else {
      outcome = run_trash_operation(operation(std::move(source), c.stopped));
    }
    EXPECT_EQ(outcome, c.outcome) << c.name;
    // The plan owns its descriptors, so a refused operation must close them as well. This check
    // stands before the ifstream below, which could otherwise receive the freed number and make it
    // look open.
    EXPECT_FALSE(recovery_descriptor_open(source_fd)) << c.name;
    if (folder_fd >= 0) EXPECT_FALSE(recovery_descriptor_open(folder_fd)) << c.name;
    std::ifstream kept(source_);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(kept), {}), "kept\n") << c.name;
    EXPECT_FALSE(std::filesystem::exists(to_ + "/new.txt")) << c.name;
    EXPECT_FALSE(std::filesystem::exists(trash_files)) << c.name;
  }
  // Preparing answers unavailable whatever it is asked.
  for (const RecoverableChangeRequest& request :
       {RecoverableChangeRequest{"kept.txt", source_, std::string(64, 'a'), std::nullopt},
        RecoverableChangeRequest{"kept.txt", source_, std::string(64, 'a'), to_ + "/new.txt"},
        RecoverableChangeRequest{}}) {
    const auto plan = prepare_recoverable_change(request);
    // An assertion, since error() may only be read when there is no value.
    ASSERT_FALSE(plan.has_value());
    EXPECT_EQ(plan.error(), FileChangeError::RecoverableChangesUnavailable);
  }
}

TEST_F(RecoveryTree, TheDestinationMustStillBeAbsentInTheVeryFolderApproved) {
  const std::string elsewhere = scratch_.path() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  struct Case {
    const char* name;
    // Runs between taking the destination and verifying it, in place of whatever may happen to the
    // folder after approval.
    std::function<void()> meanwhile;
    std::uint8_t outcome;
  };
  // The dangling link shows that the name itself counts: a test that followed the link would find
  // nothing and call the destination absent.
  const Case cases[] = {
      {"still absent", [] {}, kRecoverableConfirmed},
      {"the name appeared", [&] { std::ofstream(to_ + "/new.txt") << "x"; }, recovery_code(FileChangeError::DestinationNotAbsent)},
      {"a dangling link appeared", [&] { std::filesystem::create_symlink("/nowhere", to_ + "/new.txt"); },
       recovery_code(FileChangeError::DestinationNotAbsent)},
      {"the folder replaced by another of its name",
       [&] {
         // Renaming instead of deleting keeps the old folder alive, so its inode number cannot be
         // given to the new one.
         std::filesystem::rename(to_, scratch_.path() + "/moved-away");
         std::filesystem::create_directories(to_);
       },
       recovery_code(FileChangeError::DestinationNotAbsent)},
      {"the folder gone", [&] { std::filesystem::rename(to_, scratch_.path() + "/moved-away"); },
       recovery_code(FileChangeError::DestinationNotAbsent)},
      {"the folder now a link to itself",
       [&] {
         std::filesystem::rename(to_, scratch_.path() + "/moved-away");
         // The link leads to the very folder that was approved, so a check that followed it would
         // find the right folder. It must still be refused.
         std::filesystem::create_directory_symlink(scratch_.path() + "/moved-away", to_);
       },
       recovery_code(FileChangeError::DestinationNotAbsent)},
  };
  for (const Case& c : cases) {
    const MoveDestination target = destination("new.txt");
    c.meanwhile();
    EXPECT_EQ(verify_move_destination(target), c.outcome) << c.name;
    // When to_ is a link, remove_all deletes only the link, so the folder behind it is removed
    // separately on the next line. For a path that does not exist it does nothing, which lets one
    // reset serve all cases.
    std::filesystem::remove_all(to_);
    std::filesystem::remove_all(scratch_.path() + "/moved-away");
    std::filesystem::create_directories(to_);
  }
  MoveDestination root = destination("new.txt");
  // Only the path changes while descriptor and identity stay valid, so the different code comes
  // from the path "/" alone.
  root.canonical = "/";
  EXPECT_EQ(verify_move_destination(root), recovery_code(FileChangeError::UnsupportedFile));
}

TEST(RecoverableSlots, AFifthOperationIsRefusedUnstartedUntilOneEnds) {
  // Six threads for four slots: two threads stay free, so the fifth operation is refused for want
  // of a slot and not of a thread.
  asio::thread_pool pool(6);
  const auto slots = std::make_shared<nomvel::app::work_commands::WorkerSlotPool>(4);
  std::promise<void> release;
  // Shared, because four bodies wait on the same signal.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> started{0};
  const auto held_body = [&](RecoverableOperation) -> std::uint8_t {
    ++started;
    released.wait();
    return kRecoverableConfirmed;
  };
  std::vector<std::shared_ptr<RecoverableJoin>> joins;
  for (int n = 0; n < 4; ++n) {
    // The stop flag is left null here, which is fine only because these bodies never look at their
    // operation.
    auto join = run_recoverable_file_operation({TrashPlan{}, "p", "s", {}}, pool.get_executor(), slots, held_body);
    ASSERT_TRUE(join.has_value());
    joins.push_back(*join);
  }
  const auto refused = run_recoverable_file_operation({TrashPlan{}, "p", "s", {}}, pool.get_executor(), slots,
                                                      held_body);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), FileChangeError::WorkerCapacityHeld);
  // Must come before the waits below, since the four bodies do not end until it is set.
  release.set_value();
  for (const auto& join : joins) {
    std::promise<void> ended;
    // The operation may already have ended by now, so on_end has to call back in that case too;
    // otherwise the wait would hang.
    join->on_end([&ended] { ended.set_value(); });
    ended.get_future().wait();
    EXPECT_EQ(join->outcome(), kRecoverableConfirmed);
  }
  // Four and not five: the refused operation was not queued to run later either.
  EXPECT_EQ(started.load(), 4);
  // A body that throws ends without an outcome, and still gives its slot back.
  auto thrown = run_recoverable_file_operation({TrashPlan{}, "p", "s", {}}, pool.get_executor(), slots,
                                               [](RecoverableOperation) -> std::uint8_t { throw std::runtime_error("x"); });
  ASSERT_TRUE(thrown.has_value());
  std::promise<void> ended;
  (*thrown)->on_end([&ended] { ended.set_value(); });
  ended.get_future().wait();
  EXPECT_TRUE((*thrown)->ended());
  EXPECT_EQ((*thrown)->outcome(), std::nullopt);
  // Waits until the pool's threads are done before the slots are counted, so the result does not
  // depend on whether a slot is returned before or after the end is announced.
  pool.join();
  EXPECT_EQ(slots->in_use(), 0);
}

// The wait on the manual clock: the operation is a join the test ends when its script says.
class TrashWait : public ::testing::Test {
 protected:
  // The manual timers read the time through this one static pointer. The destructor clears it so
  // that it does not point to a clock that is gone.
  TrashWait() { manual_asio_timer::ManualAsioClock::source = &clock_; }
  ~TrashWait() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  // How the run replies when asked whether to stop: no, yes at once, or no reply at all within the
  // test.
  enum class Stop : std::uint8_t { Never, Now, Silent };
  struct Script {
    std::optional<std::chrono::milliseconds> answer_at;  // the operation ends with `outcome` then
    std::uint8_t outcome = kRecoverableConfirmed;
    std::optional<std::uint8_t> answer_on_stop;           // or once the flag is set
    Stop stop = Stop::Never;
  };

  // The outcome and the time it took on the manual clock; none when the wait had not answered after 20 s.
  std::optional<std::pair<std::uint8_t, std::chrono::milliseconds>> wait(const Script& script) {
    auto join = std::make_shared<RecoverableJoin>();
    // Shared with the wait, which sets it to ask the operation to stop. The loop below reads it to
    // let a script answer that request.
    auto flag = std::make_shared<std::atomic<bool>>(false);
    asio::io_context io;
    StopQuery query = [&io, stop = script.stop]() -> asio::awaitable<bool> {
      if (stop == Stop::Silent) {
        // An hour of manual time lies far beyond the 20 s the loop covers, so this question stays
        // unanswered.
        ManualTimer forever(io, std::chrono::hours(1));
        std::error_code ignored;
        // The error goes into a variable so that a cancelled timer does not throw out of the
        // question.
        co_await forever.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
      }
      co_return stop == Stop::Now;
    };
    std::optional<std::uint8_t> outcome;
    asio::co_spawn(io, wait_for_recoverable_operation<ManualTimer>(join, flag, query, kRecoverableDeadline,
                                                                   kRecoverableTick),
                   [&](std::exception_ptr, std::uint8_t value) { outcome = value; });
    const auto started = clock_.now();
    // Each round lets the script act, polls, and only then advances the clock by 5 ms. An answer
    // due at 0 ms can therefore be delivered with no time elapsed, and an answer due at 14 s is
    // finished in the round where the clock reads 14 s.
    for (auto waited = 0ms; waited <= 20s && !outcome; waited += 5ms) {
      // Keeps a join that has ended from being finished again in later rounds.
      if (!join->ended()) {
        if (script.answer_at && waited >= *script.answer_at) join->finish(script.outcome);
        if (script.answer_on_stop && flag->load()) join->finish(*script.answer_on_stop);
      }
      // A poll that runs out of work leaves the context stopped, and further polls would return at
      // once without this call.
      io.restart();
      io.poll();
      // Not advanced once the outcome is there, so the measured time leaves out the round that
      // delivered it.
      if (!outcome) clock_.advance(5ms);
    }
    if (!outcome) return std::nullopt;
    return std::pair{*outcome, std::chrono::duration_cast<std::chrono::milliseconds>(clock_.now() - started)};
  }

  platform::ManualClock clock_;
};

TEST_F(TrashWait, TheFirstOfEndTickStopAndDeadlineDecides) {
  const auto stopped = recovery_code(FileChangeError::StoppedBeforeMove);
  struct Case {
    const char* name;
    Script script;
    std::uint8_t outcome;
    // The measured time must lie in this range. Where the top is 10 ms above the bottom, that
    // allows two 5 ms rounds of delay.
    std::chrono::milliseconds low;
    std::chrono::milliseconds high;
  };
  // The deadline falls at 15 s and the wait gives up 300 ms later, so an operation that ends at
  // 15.4 s is too late and its own code is not reported. The reason for the stop matters as well:
  // the same StoppedBeforeMove becomes OperationTimedOut when the deadline asked for it, but is
  // passed on unchanged when the run did. An unanswered stop question is given 100 ms.
  const Case cases[] = {
      {"answers at once", {0ms, kRecoverableConfirmed, {}, Stop::Never}, kRecoverableConfirmed, 0ms, 5ms},
      {"answers within the deadline", {14s, recovery_code(FileChangeError::JournalUnverified), {}, Stop::Never},
       recovery_code(FileChangeError::JournalUnverified), 14s, 14'010ms},
      {"stops before moving at the deadline", {{}, 0, stopped, Stop::Never},
       recovery_code(FileChangeError::OperationTimedOut), 15s, 15'010ms},
      {"silent after the deadline", {{}, 0, {}, Stop::Never}, recovery_code(FileChangeError::OutcomeUnconfirmed), 15'300ms,
       15'310ms},
      {"answers after the grace", {15'400ms, stopped, {}, Stop::Never}, recovery_code(FileChangeError::OutcomeUnconfirmed),
       15'300ms, 15'310ms},
      {"the run stops, then the operation", {{}, 0, stopped, Stop::Now}, stopped, 0ms, 10ms},
      {"a silent stop question counts as a stop", {{}, 0, stopped, Stop::Silent}, stopped, 100ms, 110ms},
  };
  for (const Case& c : cases) {
    const auto result = wait(c.script);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->first, c.outcome) << c.name;
    EXPECT_GE(result->second, c.low) << c.name;
    EXPECT_LE(result->second, c.high) << c.name;
  }
}

TEST(TrashWaitOrder, EveryEventIsExaminedFirstSometimes) {
  std::set<std::uint8_t> firsts;
  // Ends early once three different values have been seen. If the three are about equally likely,
  // missing one in 200 draws is practically impossible, so the test does not fail by chance.
  for (int n = 0; n < 200 && firsts.size() < 3; ++n) firsts.insert(recoverable_wait_first_event());
  EXPECT_EQ(firsts, (std::set<std::uint8_t>{0, 1, 2}));
}

}  // namespace
}  // namespace nomvel::app::work_files
