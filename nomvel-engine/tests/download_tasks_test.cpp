// The download file tasks' own pieces on real folders: the payload's final name beside files already there, the
// bounds of numbered names, a folder with every name taken, and each task on its own named thread.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

#include "nomvel/core/downloads.hpp"
#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/download_tasks.hpp"
#include "nomvel/platform/fakes.hpp"

namespace download_tasks_test {

using namespace nomvel::engine;
using nomvel::platform::ScratchDirectory;

// The stream is a temporary, so it is flushed and closed before the function returns, and a
// following read or move finds the whole text. An existing file is truncated.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// `lstat` doesn't follow a link, so a dangling symbolic link still counts as a taken name. Any
// failure of the call, not just a missing entry, reads as false.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// A download folder with a staging folder inside holding the payload, both open as the tasks hold them.
struct PublishRig {
  // Must stay declared before `staging`, whose initializer builds its path from this one.
  ScratchDirectory scratch;
  std::string staging = scratch / ".nomvel-download-test";
  int folder = -1;
  int staging_folder = -1;

  PublishRig() {
    EXPECT_EQ(::mkdir(staging.c_str(), 0700), 0);
    write_file(staging + "/payload", "the bytes");
    folder = ::open(scratch.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    staging_folder = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  }
  // The body runs before the members are destroyed, so both descriptors are closed before
  // `scratch` goes.
  ~PublishRig() {
    ::close(folder);
    ::close(staging_folder);
  }
  // The source folder comes first, then the destination. Both are passed as open descriptors, and
  // only the final name is text.
  auto publish(std::string_view name) { return move_payload_to_free_name(staging_folder, folder, name); }
};

TEST(PublishName, TheFirstFreeNumberedNameBesideTakenOnes) {
  PublishRig rig;
  write_file(rig.scratch / "report.pdf", "old");
  write_file(rig.scratch / "report (1).pdf", "older");
  const auto name = rig.publish("report.pdf");
  ASSERT_TRUE(name);
  EXPECT_EQ(*name, "report (2).pdf");
  EXPECT_EQ(read_file(rig.scratch / "report (2).pdf"), "the bytes");
  EXPECT_EQ(read_file(rig.scratch / "report.pdf"), "old") << "never replaced";
  EXPECT_EQ(read_file(rig.scratch / "report (1).pdf"), "older");
  EXPECT_FALSE(exists(rig.staging + "/payload"));
}

TEST(PublishName, AFreeNameIsTakenAsItIs) {
  PublishRig rig;
  EXPECT_EQ(rig.publish("notes.txt"), "notes.txt");
}

TEST(PublishName, NumberedNamesKeepTheirBounds) {
  struct Case {
    const char* what;
    std::string name;
    std::string expected;  // empty: only the bounds are checked
  };
  // The dot counts towards the extension: 1 + 33 is 34 bytes, over the limit, while the second
  // case's 1 + 31 is exactly 32. With no extension recognized, the number goes after the whole
  // name.
  const std::string long_extension = "." + std::string(33, 'e');
  // The loop stops at 234 bytes, since 234 + 3 exceeds 236. With ".pdf" the name is 238 bytes and
  // fits in 240, but " (1)" would make it 242, so numbering has to shorten the stem by at least
  // one two-byte character.
  const std::string wide_stem = [] {
    std::string stem;
    while (stem.size() + 3 <= 236) stem += "\xC3\xA9";  // é, two bytes
    return stem;
  }();
  const Case cases[] = {
      {"an extension over 32 bytes is dropped", "a" + long_extension, "a" + long_extension + " (1)"},
      {"an extension of 32 bytes is kept", "a." + std::string(31, 'e'), "a (1)." + std::string(31, 'e')},
      {"a long stem is cut at a character boundary", wide_stem + ".pdf", ""},
  };
  for (const Case& c : cases) {
    // A fresh rig for each case, because a publish moves the payload away and leaves another name
    // taken.
    PublishRig rig;
    write_file(rig.scratch / c.name, "taken");
    const auto name = rig.publish(c.name);
    ASSERT_TRUE(name) << c.what;
    EXPECT_LE(name->size(), 240u) << c.what;
    EXPECT_TRUE(nomvel::core::utf8::is_valid(*name)) << c.what;
    EXPECT_NE(*name, c.name) << c.what;
    if (!c.expected.empty()) EXPECT_EQ(*name, c.expected) << c.what;
    if (c.expected.empty()) EXPECT_TRUE(name->ends_with(" (1).pdf")) << c.what << ": " << *name;
    EXPECT_EQ(read_file(rig.scratch / *name), "the bytes") << c.what;
  }
}

TEST(PublishName, WithEveryNameTakenThePayloadStays) {
  PublishRig rig;
  // The names come from the shared generator, for attempts 0 to `kPublishNameAttempts - 1`, so the
  // test follows that constant if it changes.
  for (std::uint32_t attempt = 0; attempt < kPublishNameAttempts; ++attempt) {
    write_file(rig.scratch / nomvel::core::unique_download_file_name("a.bin", attempt), "");
  }
  // Running out of names is reported as true with error 0; a failed system call gives false with
  // its `errno`, as the next test expects.
  EXPECT_EQ(rig.publish("a.bin"), std::unexpected(PublishMoveFailure{true, 0}));
  EXPECT_EQ(nomvel::engine::download_task_code(nomvel::core::downloads::DownloadError::Destination), 5);
  EXPECT_EQ(read_file(rig.staging + "/payload"), "the bytes");
}

TEST(PublishName, AnotherFailureIsHandedOnWithItsError) {
  PublishRig rig;
  // Only the file is removed. Both folder descriptors stay valid, so the move itself meets the
  // missing source.
  ASSERT_EQ(::unlink((rig.staging + "/payload").c_str()), 0);
  EXPECT_EQ(rig.publish("a.bin"), std::unexpected(PublishMoveFailure{false, ENOENT}));
}

TEST(DownloadTaskCodes, SuccessIs23AndRefusalsTheirOwnBytes) {
  using nomvel::core::downloads::DownloadError;
  // No error at all is the success case, hence the empty optional.
  EXPECT_EQ(download_task_code(std::nullopt), 23);
  EXPECT_EQ(download_task_code(DownloadError::Destination), 5);
  EXPECT_EQ(download_task_code(DownloadError::Integrity), 16);
  EXPECT_EQ(download_task_code(DownloadError::ChangedFile), 21);
  // The identifier is written as a ULID's 26 characters, so the value 1 becomes 25 zeros and a
  // final 1.
  EXPECT_EQ(staging_directory_name(nomvel::core::ids::DownloadId(nomvel::core::Ulid{0, 1})),
            ".nomvel-download-00000000000000000000000001");
}

TEST(DownloadTaskThreads, EachTaskRunsOnItsNamedThreadAndSendsItsResult) {
  struct Case {
    DownloadTask task;
    const char* name;
  };
  const Case cases[] = {{DownloadTask::Directory, "nomvel-download-directory"},
                        {DownloadTask::Destination, "nomvel-download-destination"},
                        {DownloadTask::Publish, "nomvel-download-publish"},
                        {DownloadTask::FileCheck, "nomvel-download-file-check"},
                        {DownloadTask::Cleanup, "nomvel-download-cleanup"},
                        {DownloadTask::Recovery, "nomvel-download-recovery"}};
  for (const Case& c : cases) {
    auto [sender, receiver] = nomvel::base::make_channel<std::uint8_t>(1);
    const auto caller = std::this_thread::get_id();
    // The body compares thread ids where it runs and sends 0 if that is the caller's thread, so
    // receiving the success code shows both that the task ran elsewhere and that its result
    // arrived.
    auto thread = start_download_task<std::uint8_t>(
        c.task, [caller] { return std::this_thread::get_id() != caller ? kDownloadTaskSucceeded : 0; },
        std::move(sender));
    ASSERT_TRUE(thread) << c.name;
    EXPECT_EQ(thread->name(), c.name);
    EXPECT_EQ(receiver.recv(), kDownloadTaskSucceeded) << c.name;
    // The deadline is the clock's largest value, so a slow machine can't fail the join by timing
    // out.
    EXPECT_TRUE(thread->join_until(nomvel::platform::Clock::time_point::max()));
  }
  // A result nobody waits for any more is dropped, and the task still ends.
  auto [sender, receiver] = nomvel::base::make_channel<std::uint8_t>(1);
  { auto gone = std::move(receiver); }
  // The receiver was destroyed at the end of the block above, before this task starts, so the send
  // is certain to find nobody there.
  auto thread = start_download_task<std::uint8_t>(DownloadTask::Cleanup, [] { return kDownloadTaskSucceeded; },
                                                  std::move(sender));
  ASSERT_TRUE(thread);
  EXPECT_TRUE(thread->join_until(nomvel::platform::Clock::time_point::max()));
}

TEST(RecoveryOwner, ALiveOwnerIsLeftAloneAndAReusedIdCountsAsGone) {
  nomvel::platform::SleepingChild child;
  const auto identity = child.identity();
  ASSERT_NE(identity.pid, 0u);
  // Captured while the child is alive; the same record is compared again after its exit.
  const auto writer = nomvel::core::capture_download_writer(identity.pid);
  ASSERT_TRUE(writer);
  EXPECT_EQ(recovery_owner(std::nullopt), RecoveryOwner::None);
  EXPECT_EQ(recovery_owner(writer), RecoveryOwner::Running) << "the same process, the same start time";
  // Moving the start time by one stands in for a reused process id, which a test couldn't bring
  // about reliably. The id still belongs to the live child, so only the start time can make the
  // answer `Gone`.
  EXPECT_EQ(recovery_owner(nomvel::core::DownloadWriter{writer->process, writer->created + 1}), RecoveryOwner::Gone)
      << "the id now belongs to a process of another start time";
  // Comes after the `Running` checks, which need the child alive.
  child.exit_now();
  EXPECT_EQ(recovery_owner(writer), RecoveryOwner::Gone) << "ended";
}

}  // namespace download_tasks_test
