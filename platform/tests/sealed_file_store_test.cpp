// The sealed file on real files in a scratch folder: what one store writes a fresh one reads, the files are the
// owner's alone, a file that is not ours or not intact is refused whole and unread, and a writer killed before its
// rename leaves the old secrets readable.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "nomvel/platform/credential_test_support.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/credentials/sealed_file_store.hpp"
#include "nomvel/platform/credentials/store_choice.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"

namespace sealed_file_store_test {

using namespace nomvel::platform;
using namespace nomvel::platform::credentials;
using credential_test::needle_secret;

// Both targets begin with "app.nomvel.agent-provider.", so one prefix finds the pair, and
// "anthropic" sorts before "google", which is the order the enumeration case expects.
constexpr std::string_view kTarget = "app.nomvel.agent-provider.anthropic";
constexpr std::string_view kOtherTarget = "app.nomvel.agent-provider.google";

// Reads the raw bytes in binary mode. A file that cannot be opened gives an empty string, not an
// error, so an empty result alone does not prove that the file exists.
std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

// Overwrites the file in place instead of replacing it, so an existing file keeps its mode. A
// tampered sealed file therefore still has mode 0600, and what is refused is its content.
void put(const std::string& path, std::string_view text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

// Uses lstat so that a link is judged by itself and not by what it leads to. The mask drops the
// file type but keeps the set-id and sticky bits, so comparing with 0600 also asserts that those
// are off. A failed call gives 0, which equals none of the expected modes.
unsigned mode_of(const std::string& path) {
  struct stat status{};
  if (::lstat(path.c_str(), &status) != 0) return 0;
  return status.st_mode & 07777;
}

// GoogleTest builds one fixture object per case, so each case gets a scratch folder of its own.
// The folder the store uses lies one level below it and does not exist until a store makes it.
class SealedFileStoreTest : public credential_test::LogCheckedTest {
 protected:
  std::string folder() const { return scratch_ / std::string(kSealedFolderName); }
  // What a store made afresh, as by the next start of the program, reads.
  std::expected<SecretBytes, CredentialStoreError> read_afresh(std::string_view target) const {
    // A second store object on the same folder can know nothing but what is on disk, so its answer
    // shows what was really saved and not what the writing store remembers.
    SealedFileStore store(folder());
    return credential_read(store, target);
  }

  ScratchDirectory scratch_;
};

TEST_F(SealedFileStoreTest, AWriteIsReadBackByAFreshStoreFromFilesOnlyTheOwnerMayRead) {
  // The longest secret the layer accepts and a very short one, so that both sizes pass through the
  // same file.
  const std::string first = needle_secret(kMaxCredentialBytes);
  const std::string second = needle_secret(7);
  {
    // The writing store is destroyed at the end of this block, before the reads below begin.
    SealedFileStore store(folder());
    ASSERT_TRUE(credential_write(store, kTarget, first));
    ASSERT_TRUE(credential_write(store, kOtherTarget, second));
  }
  SealedFileStore store(folder());
  // The view points into the temporary returned by the read, which lives to the end of this
  // statement; keeping the view for longer would leave it dangling.
  EXPECT_EQ(credential_read(store, kTarget)->view(), first);
  EXPECT_EQ(credential_read(store, kOtherTarget)->view(), second);
  EXPECT_EQ(mode_of(store.sealed_path()), 0600u);
  EXPECT_EQ(mode_of(store.key_path()), 0600u);
  EXPECT_EQ(mode_of(folder()), 0700u);
  EXPECT_EQ(contents(store.sealed_path()).find(freed_secret_spy::kPassword), std::string::npos)
      << "the file holds no secret in the clear";
  EXPECT_EQ(contents(store.sealed_path()).find(kTarget), std::string::npos) << "nor which secrets there are";

  // Replacing one secret keeps the other; deleting one leaves the other readable.
  ASSERT_TRUE(credential_write(store, kTarget, second));
  // The writing store is still open here, so this also shows that a replacement is on disk as soon
  // as the write returns.
  EXPECT_EQ(read_afresh(kTarget)->view(), second);
  ASSERT_TRUE(credential_delete(store, kTarget));
  EXPECT_EQ(read_afresh(kTarget).error(), CredentialStoreError::NotFound);
  EXPECT_EQ(read_afresh(kOtherTarget)->view(), second);
  EXPECT_TRUE(credential_delete(store, kTarget)) << "an absent target deletes";
}

// A missing folder counts as an empty store and not as a failure: reading says NotFound, existence
// is false, a delete succeeds and the list is empty. The last check comes after all four calls, so
// none of them may create the folder as a side effect.
TEST_F(SealedFileStoreTest, NothingIsMadeUntilTheFirstWrite) {
  SealedFileStore store(folder());
  EXPECT_EQ(credential_read(store, kTarget).error(), CredentialStoreError::NotFound);
  // Comparing the result with false holds only if the call succeeded and answered false; an error
  // would fail the check too.
  EXPECT_EQ(credential_exists(store, kTarget), false);
  EXPECT_TRUE(credential_delete(store, kTarget));
  EXPECT_EQ(enumerate_credentials(store, kTargetPrefix), std::vector<std::string>{});
  EXPECT_FALSE(std::filesystem::exists(folder()));
}

TEST_F(SealedFileStoreTest, AnEnumerationListsTheNamesUnderThePrefixFromTheFileAFreshStoreReads) {
  {
    SealedFileStore store(folder());
    ASSERT_TRUE(credential_write(store, kTarget, needle_secret(9)));
    ASSERT_TRUE(credential_write(store, kOtherTarget, needle_secret(10)));
    // This name shares "app.nomvel." with the others but not the longer prefix asked for below, so
    // it must be filtered out.
    ASSERT_TRUE(credential_write(store, "app.nomvel.connection.x", needle_secret(11)));
  }
  SealedFileStore store(folder());
  EXPECT_EQ(enumerate_credentials(store, "app.nomvel.agent-provider."),
            (std::vector<std::string>{std::string(kTarget), std::string(kOtherTarget)}));
  // No stored name begins this way. The answer is an empty list, not NotFound.
  EXPECT_EQ(enumerate_credentials(store, "app.nomvel.agent-provider.z"), std::vector<std::string>{});
  ASSERT_TRUE(credential_delete(store, kTarget));
  EXPECT_EQ(enumerate_credentials(store, "app.nomvel.agent-provider."),
            std::vector<std::string>{std::string(kOtherTarget)});
}

// The spoil function returns false when one of its system calls failed, and the name goes into the
// trace of a failing check.
struct RefusedFile {
  const char* name;
  // Spoils one of the two files of a store that holds a secret.
  std::function<bool(const std::string& path)> spoil;
};

TEST_F(SealedFileStoreTest, ASealedFileOrKeyThatIsNotOursAloneIsRefusedUnread) {
  const std::vector<RefusedFile> cases = {
      {"a link to a good copy",
       [](const std::string& path) {
         // The link ends at a file with the same bytes, so the content is good and the link itself
         // is the ground for refusal. The original is moved aside first because symlink does not
         // replace an existing name.
         const std::string copy = path + ".copy";
         return std::filesystem::copy_file(path, copy) && std::rename(path.c_str(), (path + ".gone").c_str()) == 0 &&
                ::symlink(copy.c_str(), path.c_str()) == 0;
       }},
      {"mode 0644", [](const std::string& path) { return ::chmod(path.c_str(), 0644) == 0; }},
      {"mode 0604", [](const std::string& path) { return ::chmod(path.c_str(), 0604) == 0; }},
      {"another owner", [](const std::string& path) { return ::chown(path.c_str(), 65534, 65534) == 0; }},
  };
  for (const bool key : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (key ? " (the key)" : " (the sealed file)"));
      // Each case has its own folder, because a spoiled file stays refused and would make the next
      // case fail for the wrong reason.
      ScratchDirectory scratch;
      SealedFileStore store(scratch / "credentials");
      // The first write creates both the key and the sealed file, so either one is there to be
      // spoiled.
      ASSERT_TRUE(credential_write(store, kTarget, needle_secret(30)));
      const std::string path = key ? store.key_path() : store.sealed_path();
      if (!c.spoil(path)) {
        ASSERT_EQ(std::string(c.name), "another owner") << std::strerror(errno);
        GTEST_SKIP() << "giving a file away needs root";
      }
      // Taken after the spoiling and read through a link if there is one, so a later write into
      // the link's destination would show as a difference.
      const std::string sealed_before = contents(store.sealed_path());
      // The error must be Platform and not NotFound: a refused file that looked like an empty
      // store would invite the caller to start again over the old secrets. Writing and deleting
      // are refused for the same reason, even for a target that is not in the file.
      EXPECT_EQ(credential_read(store, kTarget).error(), CredentialStoreError::Platform);
      EXPECT_EQ(credential_exists(store, kTarget).error(), CredentialStoreError::Platform);
      EXPECT_EQ(credential_write(store, kOtherTarget, needle_secret(31)).error(), CredentialStoreError::Platform);
      EXPECT_EQ(credential_delete(store, kTarget).error(), CredentialStoreError::Platform);
      EXPECT_EQ(enumerate_credentials(store, kTargetPrefix).error(), CredentialStoreError::Platform);
      EXPECT_EQ(contents(store.sealed_path()), sealed_before) << "nothing was written over it";
    }
  }
}

TEST_F(SealedFileStoreTest, OneFlippedByteFailsTheWholeFileAndNeverGivesOtherBytes) {
  SealedFileStore store(folder());
  ASSERT_TRUE(credential_write(store, kTarget, needle_secret(64)));
  const std::string good = contents(store.sealed_path());
  // The magic, the nonce, the tag, the first and the last sealed byte.
  for (const std::size_t at : {std::size_t{0}, std::size_t{8}, std::size_t{40}, std::size_t{48}, good.size() - 1}) {
    SCOPED_TRACE("byte " + std::to_string(at));
    // Starts from the good bytes in each round, so exactly one byte differs from the intact file.
    std::string flipped = good;
    // XOR with 1 changes the lowest bit whatever the byte was, so the flip can never leave the
    // file as it was.
    flipped[at] = static_cast<char>(flipped[at] ^ 0x01);
    put(store.sealed_path(), flipped);
    EXPECT_EQ(credential_read(store, kTarget).error(), CredentialStoreError::Platform);
    EXPECT_EQ(credential_write(store, kOtherTarget, needle_secret(3)).error(), CredentialStoreError::Platform);
    EXPECT_EQ(enumerate_credentials(store, kTargetPrefix).error(), CredentialStoreError::Platform);
    // The write above had to fail before touching the file; the damaged bytes are still there for
    // someone to recover.
    EXPECT_EQ(contents(store.sealed_path()), flipped);
  }
  // Twenty bytes end after the start of the nonce at 8 but before the tag byte tested at 40 and
  // the sealed bytes from 48, so the header itself is incomplete.
  put(store.sealed_path(), good.substr(0, 20));
  EXPECT_EQ(credential_read(store, kTarget).error(), CredentialStoreError::Platform) << "a cut file";
  // The same store object reads again once the bytes are restored, so a refusal leaves no lasting
  // state in it.
  put(store.sealed_path(), good);
  EXPECT_TRUE(credential_read(store, kTarget));
}

TEST_F(SealedFileStoreTest, ASealedFileWhoseKeyIsGoneIsKeptForTheKeysReturn) {
  SealedFileStore store(folder());
  ASSERT_TRUE(credential_write(store, kTarget, needle_secret(12)));
  const std::string key = contents(store.key_path());
  const std::string sealed = contents(store.sealed_path());
  // The key is moved, not deleted, so that the very same bytes can come back at the end of the
  // case.
  ASSERT_EQ(std::rename(store.key_path().c_str(), (folder() + "/kept").c_str()), 0);
  EXPECT_EQ(credential_read(store, kTarget).error(), CredentialStoreError::Platform);
  // A new key could not open the old file, so a write that made one would lose the secrets already
  // sealed. It has to fail instead.
  EXPECT_EQ(credential_write(store, kOtherTarget, needle_secret(13)).error(), CredentialStoreError::Platform);
  EXPECT_FALSE(std::filesystem::exists(store.key_path())) << "no new key was made over the old secrets";
  EXPECT_EQ(contents(store.sealed_path()), sealed);
  ASSERT_EQ(std::rename((folder() + "/kept").c_str(), store.key_path().c_str()), 0);
  // Relies on needle_secret giving the same bytes each time it is asked for the same length.
  EXPECT_EQ(credential_read(store, kTarget)->view(), needle_secret(12));
}

// The real file system, but the process dies as it is about to rename the new sealed file over the old one.
class DyingBeforeRename final : public FileSystem {
 public:
  // Apart from the rename, calls go straight to the real file system, so the child creates and
  // fills its temporary file on disk as an ordinary writer would.
  std::expected<FileStatus, FsError> status_no_follow(const std::string& p) override {
    return real().status_no_follow(p);
  }
  std::expected<std::string, FsError> directory_final_path(const std::string& p) override {
    return real().directory_final_path(p);
  }
  std::expected<void, FsError> create_directories(const std::string& p) override {
    return real().create_directories(p);
  }
  std::expected<void, FsError> create_directory(const std::string& p) override { return real().create_directory(p); }
  std::expected<std::vector<std::string>, FsError> list_directory(const std::string& p, std::size_t limit) override {
    return real().list_directory(p, limit);
  }
  std::expected<File, FsError> open(const std::string& p, OpenMode mode) override { return real().open(p, mode); }
  std::expected<File, FsError> open_locked(const std::string& p) override { return real().open_locked(p); }
  std::expected<void, FsError> remove_file(const std::string& p) override { return real().remove_file(p); }
  std::expected<void, FsError> rename_file(const std::string&, const std::string&) override {
    ::raise(SIGKILL);
    // Not reached, since SIGKILL cannot be caught or ignored; it satisfies the return type. The
    // same property means that no destructor runs to tidy up the temporary file.
    return {};
  }
  std::expected<void, FsError> remove_tree(const std::string& p) override { return real().remove_tree(p); }

 private:
  static FileSystem& real() { return real_file_system(); }
};

TEST_F(SealedFileStoreTest, AWriterKilledBetweenItsTemporaryFileAndTheRenameLeavesTheOldSecretsReadable) {
  // The lengths 100, 101 and 102 tell the old, the lost and the newer secret apart.
  const std::string old_secret = needle_secret(100);
  SealedFileStore store(folder());
  ASSERT_TRUE(credential_write(store, kTarget, old_secret));
  // Empties the stdio buffers before the fork, so the child does not inherit pending output that
  // could be printed twice.
  std::fflush(nullptr);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    DyingBeforeRename dying;
    SealedFileStore dying_store(folder(), dying);
    static_cast<void>(credential_write(dying_store, kTarget, needle_secret(101)));
    // Reached only if the write returned without a rename. The child then ends at once, without
    // going on into the test runner, and its normal exit fails the signal check in the parent.
    std::_Exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the writer reached its rename";

  bool temporary_left = false;
  for (const auto& entry : std::filesystem::directory_iterator(folder())) {
    const std::string name = entry.path().filename().string();
    // The size matters as well as the name: an empty temporary file would mean that the writer
    // died before its content was written.
    if (name.starts_with(".tmp")) temporary_left = contents(entry.path().string()).size() > 0;
  }
  EXPECT_TRUE(temporary_left) << "the new content was written out before the writer died";
  // The rename never happened, so the file's name still leads to the old content.
  EXPECT_EQ(read_afresh(kTarget)->view(), old_secret);
  const std::string newer = needle_secret(102);
  // The leftover temporary file must not stand in the way of the next write.
  ASSERT_TRUE(credential_write(store, kTarget, newer)) << "and the store goes on";
  EXPECT_EQ(read_afresh(kTarget)->view(), newer);
}

TEST_F(SealedFileStoreTest, NoCopyOfASecretIsReleasedUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the freed-secret spy needs the address-sanitizer build";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  SealedFileStore store(folder());
  const std::string secret = needle_secret(kMaxCredentialBytes);
  // Written before the measuring starts, so the sealed file already holds a secret and the
  // measured write has to open an existing file and seal it anew.
  ASSERT_TRUE(credential_write(store, kOtherTarget, needle_secret(50)));
  // The write's copy, the opened image of the file before and after, the read's buffer and the existence check's.
  EXPECT_EQ(freed_secret_spy::leaked_while([&] {
              ASSERT_TRUE(credential_write(store, kTarget, secret));
              EXPECT_EQ(credential_read(store, kTarget)->view(), secret);
              EXPECT_EQ(credential_exists(store, kTarget), true);
              ASSERT_TRUE(credential_delete(store, kTarget));
            }),
            0);
  // Shows that the spy really saw memory being released; without this, a spy that watched nothing
  // would also report zero leaks.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
#endif
}

TEST_F(SealedFileStoreTest, WithoutASessionBusTheSealedFileUnderTheStateFolderServesAndALineSaysSo) {
  const ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  // With no bus address set, D-Bus clients may look for a socket named "bus" in the runtime
  // folder. Pointing it at the scratch folder keeps the case away from a real session's bus.
  const ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", scratch_.path().c_str());
  const ScopedEnvironmentVariable state("XDG_STATE_HOME", scratch_.path().c_str());
  std::vector<std::string> lines;
  const auto store = open_credential_store([&lines](std::string_view line) { lines.emplace_back(line); });
  ASSERT_NE(store, nullptr);
  EXPECT_EQ(store->backend_name(), "sealed file");
  const std::string sealed = scratch_ / "nomvel/credentials/credentials.sealed";
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "credentials: no secret service answers; secrets are kept in the sealed file " + sealed);
  // The line names the path when the store is opened; this write then shows that the secrets
  // really go there.
  ASSERT_TRUE(credential_write(*store, kTarget, needle_secret(9)));
  EXPECT_TRUE(std::filesystem::exists(sealed));
}

}  // namespace sealed_file_store_test
