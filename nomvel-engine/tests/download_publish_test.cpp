// The download file tasks over the file routines, on real folders of the scratch disk: the staging folder, a
// payload published under its free name with its mark, the refusals between the checks (size, a swapped file, a
// changed folder, unusable paths), the second check of a published file, the drop of a staging area and start-up
// recovery with a real owner process.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/download_tasks.hpp"
#include "mounted_folder.hpp"
#include "nomvel/platform/fakes.hpp"

namespace download_publish_test {

using namespace nomvel::engine;
using nomvel::core::DownloadRecord;
using nomvel::core::DownloadState;
using nomvel::core::FileIdentity;
using nomvel::core::ids::DownloadId;
using nomvel::platform::ScratchDirectory;
using Error = nomvel::core::downloads::DownloadError;

// A bare origin: scheme and host with no path. publish_download refuses a mark source that carries
// a path, which the refusal test checks with this same host plus "/a".
constexpr std::string_view kOrigin = "https://files.example.com";

// The stream is a temporary, so the file is closed and its bytes are written out by the end of the
// statement; a size or identity taken on the next line sees the whole text.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// Uses lstat, not stat, so a symbolic link counts as present by itself, whether or not its target
// is there. The tests that leave a link in the payload's place rely on this.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Opens the path, follows links and reads the identity from the descriptor. The path must exist
// and be readable, since the result is dereferenced unchecked; a folder works too, as O_RDONLY can
// open one.
FileIdentity identity_at(const std::string& path) {
  nomvel::platform::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return *file_identity_of(file.fd());
}

// Distinct numbers give distinct ids, and so distinct staging folder names within one download
// folder.
DownloadId id_of(std::uint64_t n) { return DownloadId(nomvel::core::Ulid{0, n}); }

// A download folder in the scratch folder and a staging area for "report.pdf" in it, its payload written.
struct StagedDownload {
  // Member order matters: folder is built from scratch, and members are destroyed in reverse, so
  // an area still held deletes its staging folder while the scratch directory is still there.
  ScratchDirectory scratch;
  std::string folder = scratch / "Downloads";
  std::optional<StagingArea> area;

  // A fatal ASSERT cannot be used in a constructor, so a failed staging leaves area empty and each
  // test asserts d.area before using it. The default payload is 15 bytes (8 for "%PDF-1.7", a
  // space, 6 for "twelve"), the size the publishing tests pass.
  explicit StagedDownload(std::string payload = "%PDF-1.7 twelve") {
    EXPECT_EQ(::mkdir(folder.c_str(), 0755), 0);
    auto made = prepare_download_staging(id_of(7), folder + "/report.pdf", std::nullopt);
    EXPECT_TRUE(made);
    if (!made) return;
    area.emplace(std::move(*made));
    write_file(area->payload_path(), payload);
  }
};

TEST(DownloadStaging, IsAnOwnerOnlyFolderNamedForTheDownloadBesideTheTarget) {
  StagedDownload d;
  ASSERT_TRUE(d.area);
  EXPECT_EQ(d.area->directory_path(), d.folder + "/.nomvel-download-" + id_of(7).to_string());
  EXPECT_EQ(d.area->payload_path(), d.area->directory_path() + "/payload");
  EXPECT_EQ(d.area->target_path(), d.folder + "/report.pdf");
  struct stat st {};
  ASSERT_EQ(::stat(d.area->directory_path().c_str(), &st), 0);
  // The mask keeps the set-id and sticky bits as well as the permissions, so an extra bit of
  // either kind fails the comparison.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  EXPECT_EQ(d.area->identity().file, identity_at(d.area->directory_path()).file);
  // The same download cannot stage twice.
  EXPECT_EQ(prepare_download_staging(id_of(7), d.folder + "/report.pdf", std::nullopt).error(), Error::Destination);
}

TEST(DownloadStaging, UnusablePathsAndAChangedFolderAreRefused) {
  ScratchDirectory scratch;
  const std::string folder = scratch / "Downloads";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(::mkdir((scratch / "Other").c_str(), 0755), 0);
  // The text form of a folder's identity, as a caller would have kept it from an earlier run.
  // Passed as the third argument, it makes staging refuse a folder that is no longer the same one;
  // nullopt skips that comparison.
  const std::string stored = resolve_download_directory(folder)->identity;
  const std::string other = resolve_download_directory(scratch / "Other")->identity;
  struct Case {
    std::string target;
    std::optional<std::string> stored;
    // Empty means that staging must succeed.
    std::optional<Error> error;
  };
  // The long target comes to 4'097 bytes in all: with a folder of 30 bytes, 30 + 1 for the slash +
  // 4'066 letters. "con" and "?" are legal in Linux file names but not in Windows ones, and are
  // refused here too. A missing parent folder is told apart from a bad path: MissingFile, not
  // Destination.
  const Case cases[] = {
      {folder + "/report.pdf", stored, std::nullopt},
      {folder + "/report.pdf", other, Error::ChangedFile},
      {"Downloads/report.pdf", std::nullopt, Error::Destination},
      {folder + "/" + std::string(4'097 - folder.size() - 1, 'a'), std::nullopt, Error::Destination},
      {folder + "/con", std::nullopt, Error::Destination},
      {folder + "/bad?name", std::nullopt, Error::Destination},
      {folder + "/", std::nullopt, Error::Destination},
      {folder + "/missing/report.pdf", std::nullopt, Error::MissingFile},
  };
  std::uint64_t n = 1;
  for (const auto& c : cases) {
    // Cut short so that the case with the 4'097-byte path does not flood a failure message.
    SCOPED_TRACE(c.target.substr(0, 120));
    const auto area = prepare_download_staging(id_of(n++), c.target, c.stored);
    // Turns success into an empty optional so that both outcomes compare with one column. The area
    // of the passing case is dropped at the end of its turn, which removes its staging folder.
    EXPECT_EQ(area ? std::nullopt : std::optional(area.error()), c.error);
  }
}

TEST(DownloadPublishing, APayloadTakesTheFirstFreeNameWithItsMarkAndTheStagingFolderGoes) {
  StagedDownload d;
  ASSERT_TRUE(d.area);
  // Both the plain name and "(1)" are taken, so the search has to step past two names and settle
  // on "(2)", with the number placed before the extension.
  write_file(d.folder + "/report.pdf", "old");
  write_file(d.folder + "/report (1).pdf", "old");
  const auto published = publish_download(*d.area, 15, kOrigin);
  ASSERT_TRUE(published) << static_cast<int>(published.error());
  EXPECT_EQ(published->path, d.folder + "/report (2).pdf");
  // The returned identity must match one read afresh from the path, because check_download_file
  // later compares the file with it.
  EXPECT_EQ(published->identity, identity_at(published->path));
  EXPECT_EQ(published->mark, WebMark::Marked);
  EXPECT_EQ(verify_zone_identifier(published->path), WebMark::Marked);
  EXPECT_FALSE(exists(d.area->payload_path()));
  // Copied before the clean-up, which takes the area by move; the area must not be asked for its
  // path afterwards.
  const std::string staging = d.area->directory_path();
  EXPECT_TRUE(clean_up_download_staging(std::move(*d.area)));
  EXPECT_FALSE(exists(staging));
  EXPECT_TRUE(exists(published->path));
}

TEST(DownloadPublishing, WhatIsNotTheRecordedPayloadIsNotMoved) {
  struct Case {
    const char* name;
    // The size the payload must have, compared with the file on disk.
    std::optional<std::uint64_t> size;
    // Runs while the payload is handed to the marking, between the two checks.
    void (*meanwhile)(StagedDownload&) = nullptr;
    Error error;
  };
  // The first case fails on size alone: 16 is expected and 15 bytes are there. The three swaps put
  // the same 15 bytes in place, so neither size nor content gives them away; what differs is the
  // file behind the name.
  const Case cases[] = {
      {"one byte short", 16, nullptr, Error::Integrity},
      {"swapped for a second hard link", 15,
       [](StagedDownload& d) {
         // The payload's name ends up on a file that has a second name, "elsewhere", through which
         // its bytes could still be changed after publishing.
         write_file(d.scratch / "elsewhere", "%PDF-1.7 twelve");
         ASSERT_EQ(::link((d.scratch / "elsewhere").c_str(), (d.scratch / "other").c_str()), 0);
         ASSERT_EQ(::rename((d.scratch / "other").c_str(), d.area->payload_path().c_str()), 0);
       },
       Error::ChangedFile},
      {"swapped for a symbolic link", 15,
       [](StagedDownload& d) {
         // The link leads to a file with the right bytes, so a check that followed links would
         // find the expected size.
         write_file(d.scratch / "elsewhere", "%PDF-1.7 twelve");
         ASSERT_EQ(::unlink(d.area->payload_path().c_str()), 0);
         ASSERT_EQ(::symlink((d.scratch / "elsewhere").c_str(), d.area->payload_path().c_str()), 0);
       },
       Error::ChangedFile},
      {"swapped for another file", 15,
       [](StagedDownload& d) {
         // An ordinary file with a single name and the right bytes; only its identity shows that
         // it is not the payload checked first.
         write_file(d.scratch / "other", "%PDF-1.7 twelve");
         ASSERT_EQ(::rename((d.scratch / "other").c_str(), d.area->payload_path().c_str()), 0);
       },
       Error::ChangedFile},
      {"a staging folder that is no longer owner-only", 15,
       [](StagedDownload& d) { ASSERT_EQ(::chmod(d.area->directory_path().c_str(), 0755), 0); }, Error::Protection},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StagedDownload d;
    ASSERT_TRUE(d.area);
    // Returns true whatever the swap did, so the refusal expected below comes from the check after
    // the hook and not from the hook's own answer. It captures d by reference and is called only
    // during publish_download.
    const AttachmentCheck meanwhile = [&](int, std::string_view, std::string_view) {
      if (c.meanwhile) c.meanwhile(d);
      return true;
    };
    const auto published = publish_download(*d.area, c.size, kOrigin, meanwhile);
    ASSERT_FALSE(published);
    EXPECT_EQ(published.error(), c.error);
    EXPECT_FALSE(exists(d.folder + "/report.pdf"));
    // A refusal leaves whatever now bears the payload's name where it is, the swapped-in file or
    // link included.
    EXPECT_TRUE(exists(d.area->payload_path()));
  }
  // A refused check or source is a refused mark: nothing is published.
  StagedDownload d;
  // One area serves the refusals that follow: each leaves the payload in its staging folder, so
  // the next attempt starts from the same state.
  ASSERT_TRUE(d.area);
  EXPECT_EQ(publish_download(*d.area, 15, kOrigin, [](int, std::string_view, std::string_view) { return false; })
                .error(),
            Error::Protection);
  EXPECT_EQ(publish_download(*d.area, 15, "https://files.example.com/a").error(), Error::Protection);
  EXPECT_FALSE(exists(d.folder + "/report.pdf"));
  // A target folder that does not hold the staging folder takes nothing from it.
  ASSERT_EQ(::mkdir((d.scratch / "Elsewhere").c_str(), 0755), 0);
  // Shares the staging folder, identity and payload of d.area but aims at another folder. The
  // directory descriptor is duplicated so that each area has its own to close.
  StagingArea astray(d.area->directory_path(), nomvel::platform::File(::dup(d.area->directory())),
                     d.area->identity(), d.area->payload_path(), d.scratch / "Elsewhere/report.pdf");
  // Without this, astray would delete on destruction the staging folder that d.area still answers
  // for.
  astray.disarm();
  EXPECT_EQ(publish_download(astray, 15, kOrigin).error(), Error::ChangedFile);
  EXPECT_FALSE(exists(d.scratch / "Elsewhere/report.pdf"));
  EXPECT_TRUE(exists(d.area->payload_path()));
}

// A folder whose file system keeps modes but no extended attributes (ramfs): the file goes out unmarked, and its
// second check accepts it so.
TEST(DownloadPublishing, WhereNoMarkCanBeHeldThePayloadIsPublishedUnmarked) {
  const mounted_folder::MountedFolder media("ramfs");
  // Where the file system cannot be mounted, the test is skipped with the reason instead of
  // failing.
  if (!media.refusal().empty()) GTEST_SKIP() << media.refusal();
  ASSERT_EQ(::mkdir((media / "Downloads").c_str(), 0755), 0);
  auto area = prepare_download_staging(id_of(8), media / "Downloads/photo.jpg", std::nullopt);
  ASSERT_TRUE(area) << static_cast<int>(area.error());
  write_file(area->payload_path(), "jpeg");
  testing::internal::CaptureStderr();
  const auto published = publish_download(*area, 4, kOrigin);
  // The capture is ended before the assertion on the result, so an early return cannot leave
  // stderr captured. The exact comparison also means that the notice appears once and nothing else
  // is printed.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "engine: download folder does not support the mark of the web\n");
  ASSERT_TRUE(published) << static_cast<int>(published.error());
  EXPECT_EQ(published->path, media / "Downloads/photo.jpg");
  EXPECT_EQ(published->mark, WebMark::Unsupported);
  // With false the mark is checked as well as the identity, so this shows that a file without a
  // mark is accepted where the medium cannot hold one.
  EXPECT_TRUE(check_download_file(published->path, published->identity, false, kOrigin));
  EXPECT_TRUE(clean_up_download_staging(std::move(*area)));
}

// A download folder on a stick or card (FAT, exFAT), whose file system keeps no modes: no folder there can be the
// user's alone, so the staging folder is as private as the medium allows, and the file goes out unmarked as on any
// medium without attributes; its second check accepts it so, and its staging folder goes.
TEST(DownloadPublishing, OnMediaThatKeepNoModesThePayloadIsPublishedUnmarked) {
  // Gathers the kinds that could not be mounted as "name: reason; ", so one refusal does not keep
  // the other kinds from being tried.
  std::string refused;
  for (const auto& kind : mounted_folder::kModelessMedia) {
    SCOPED_TRACE(kind.name);
    // Declared before the area, so it outlives it: the area is destroyed while the medium object
    // still exists.
    const mounted_folder::MountedMedium media(kind);
    if (!media.refusal().empty()) {
      refused += std::string(kind.name) + ": " + media.refusal() + "; ";
      continue;
    }
    ASSERT_EQ(::mkdir((media / "Downloads").c_str(), 0755), 0);
    auto area = prepare_download_staging(id_of(9), media / "Downloads/photo.jpg", std::nullopt);
    ASSERT_TRUE(area) << static_cast<int>(area.error());
    write_file(area->payload_path(), "jpeg");
    const auto published = publish_download(*area, 4, kOrigin);
    ASSERT_TRUE(published) << static_cast<int>(published.error());
    EXPECT_EQ(published->path, media / "Downloads/photo.jpg");
    EXPECT_EQ(published->mark, WebMark::Unsupported);
    EXPECT_TRUE(check_download_file(published->path, published->identity, false, kOrigin));
    const std::string staging = area->directory_path();
    EXPECT_TRUE(clean_up_download_staging(std::move(*area)));
    EXPECT_FALSE(exists(staging));
  }
  // Reached after each kind has had its turn; the test then counts as skipped if some kind was
  // refused, even though the others ran.
  if (!refused.empty()) GTEST_SKIP() << refused;
}

TEST(DownloadStaging, ADroppedAreaDeletesOnlyTheFolderItMade) {
  {
    StagedDownload d;
    ASSERT_TRUE(d.area);
    const std::string staging = d.area->directory_path();
    // Destroying an area that was neither disarmed nor cleaned up deletes its staging folder
    // together with the payload inside.
    d.area.reset();
    EXPECT_FALSE(exists(staging));
  }
  // Replaced by another folder of the same name: nothing of it is deleted.
  StagedDownload d;
  ASSERT_TRUE(d.area);
  const std::string staging = d.area->directory_path();
  // The path stays the same while the folder behind it changes, so only the identity taken at
  // staging can tell the two apart.
  ASSERT_EQ(::rename(staging.c_str(), (d.scratch / "moved-away").c_str()), 0);
  ASSERT_EQ(::mkdir(staging.c_str(), 0700), 0);
  write_file(staging + "/payload", "someone else's");
  // release() does the deletion by explicit call and can report why it was refused, which a
  // destructor has no way to return.
  EXPECT_EQ(d.area->release().error(), Error::ChangedFile);
  EXPECT_TRUE(exists(staging + "/payload"));
  EXPECT_TRUE(exists(d.scratch / "moved-away/payload"));
  // A folder or link in the payload's place is left, and so is the folder.
  StagedDownload linked;
  ASSERT_TRUE(linked.area);
  ASSERT_EQ(::unlink(linked.area->payload_path().c_str()), 0);
  // Stands behind the link to show that the deletion does not reach through it either.
  write_file(linked.scratch / "target", "keep");
  ASSERT_EQ(::symlink((linked.scratch / "target").c_str(), linked.area->payload_path().c_str()), 0);
  EXPECT_EQ(linked.area->release().error(), Error::ChangedFile);
  EXPECT_TRUE(exists(linked.area->payload_path()));
  EXPECT_TRUE(exists(linked.scratch / "target"));
}

TEST(PublishedFileCheck, TheIdentityAloneOrTheMarkRestoredWithTheFileTimes) {
  StagedDownload d;
  ASSERT_TRUE(d.area);
  // Without a recorded size there is no length to compare, and the payload is still published.
  const auto published = publish_download(*d.area, std::nullopt, kOrigin);
  ASSERT_TRUE(published);
  // True asks for the identity alone; false also looks at the mark and puts it back if it is gone.
  EXPECT_TRUE(check_download_file(published->path, published->identity, true, kOrigin));
  EXPECT_TRUE(check_download_file(published->path, published->identity, false, kOrigin));

  // The mark lost (copied by a tool that drops attributes, say): marked again, its times as they were.
  const timespec old_times[2] = {{1'600'000'000, 0}, {1'500'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, published->path.c_str(), old_times, 0), 0);
  // Read again after the times are set; from here on this is the recorded identity, in place of
  // the one publishing returned.
  FileIdentity identity = identity_at(published->path);
  // All three attributes go, so the mark has to be rebuilt from the origin passed to the check.
  // Each name is copied into a string because a string_view need not end in a null byte.
  for (const std::string_view name : {kOriginUrlAttribute, kReferrerUrlAttribute, kZoneIdentifierAttribute})
    ASSERT_EQ(::removexattr(published->path.c_str(), std::string(name).c_str()), 0);
  EXPECT_TRUE(check_download_file(published->path, identity, false, kOrigin));
  EXPECT_EQ(verify_zone_identifier(published->path), WebMark::Marked);
  struct stat st {};
  ASSERT_EQ(::stat(published->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1'500'000'000);
  EXPECT_EQ(st.st_atim.tv_sec, 1'600'000'000);
  // Restoring the mark must not alter the identity, or the next check against the same record
  // would refuse the file.
  EXPECT_EQ(identity_at(published->path), identity);

  // Another file under its name.
  write_file(d.scratch / "swap", "%PDF-1.7 twelve");
  // The bytes equal the published ones but the file is another, so both forms of the check must
  // refuse it.
  ASSERT_EQ(::rename((d.scratch / "swap").c_str(), published->path.c_str()), 0);
  EXPECT_EQ(check_download_file(published->path, identity, true, kOrigin).error(), Error::ChangedFile);
  EXPECT_EQ(check_download_file(published->path, identity, false, kOrigin).error(), Error::ChangedFile);
}

TEST(StagingRecovery, CleansWhatNoLiveOwnerHoldsAndListsItsIdentities) {
  // A live process other than the test itself, to stand as the owner of a staging folder.
  nomvel::platform::SleepingChild child;
  const auto writer = nomvel::core::capture_download_writer(child.identity().pid);
  ASSERT_TRUE(writer);
  ScratchDirectory scratch;
  const std::string folder = scratch / "Downloads";
  ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
  std::vector<StagingArea> areas;
  std::vector<DownloadRecord> records;
  // Makes a staging folder with a partial payload, and the record that describes it. Number n
  // lands at index n - 1 in both vectors, so leftover(3) is areas[2] and records[2].
  const auto leftover = [&](std::uint64_t n, std::optional<nomvel::core::DownloadWriter> owner) {
    auto area = prepare_download_staging(id_of(n), folder + "/file" + std::to_string(n) + ".bin", std::nullopt);
    EXPECT_TRUE(area);
    write_file(area->payload_path(), "partial");
    // Dropping an armed area would delete the folder, and recovery would find nothing to clean.
    area->disarm();  // the run that made it ended without a word
    DownloadRecord record;
    record.id = id_of(n);
    record.state = DownloadState::Receiving;
    record.staging = area->directory_path();
    record.staging_identity = area->identity();
    record.writer = owner;
    areas.push_back(std::move(*area));
    records.push_back(record);
  };
  leftover(1, writer);                                                            // its owner still runs
  // Same process id, creation time one higher: the running child does not match, so the owner
  // counts as gone and the folder is cleaned.
  leftover(2, nomvel::core::DownloadWriter{writer->process, writer->created + 1});  // the id was reused
  leftover(3, std::nullopt);
  leftover(4, std::nullopt);
  // This record has no writer either, so its state alone keeps the folder from being cleaned.
  records[3].state = DownloadState::Pending;  // still being staged
  // Has an identity but no staging path, so there is no folder to delete; recovery still lists the
  // identity as cleaned.
  DownloadRecord listed;
  listed.id = id_of(5);
  listed.staging_identity = FileIdentity{1, 2, 0, 3, std::nullopt};
  records.push_back(listed);

  const StagingRecovery recovery = recover_download_staging(records);
  EXPECT_EQ(recovery.code, kDownloadTaskSucceeded);
  // In the order of the records: 1 is left for its live owner and 4 for its state, which gives 2,
  // 3 and 5, each with the identity and writer from its record.
  EXPECT_EQ(recovery.cleaned,
            (std::vector<RecoveredStaging>{{id_of(2), *records[1].staging_identity, records[1].writer},
                                           {id_of(3), *records[2].staging_identity, std::nullopt},
                                           {id_of(5), *listed.staging_identity, std::nullopt}}));
  EXPECT_TRUE(exists(areas[0].payload_path()));
  EXPECT_FALSE(exists(areas[1].directory_path()));
  EXPECT_FALSE(exists(areas[2].directory_path()));
  EXPECT_TRUE(exists(areas[3].payload_path()));

  // A folder that is not the recorded one, or not named for its download, is left, and the first failure told.
  const std::string replaced = areas[0].directory_path();
  ASSERT_EQ(::rename(replaced.c_str(), (scratch / "away").c_str()), 0);
  ASSERT_EQ(::mkdir(replaced.c_str(), 0700), 0);
  // With the writer gone, nothing but the identity protects the folder now standing at this path.
  records[0].writer.reset();
  records[3].state = DownloadState::Failed;
  // The record has id 4 but its path is named for 9. Its state no longer holds recovery back, so
  // the name is what stops it, and the real folder of 4 keeps its payload.
  records[3].staging = folder + "/.nomvel-download-" + id_of(9).to_string();
  const StagingRecovery second = recover_download_staging({records[0], records[3]});
  // The code belongs to records[0], the first in the list, whose folder was replaced.
  EXPECT_EQ(second.code, download_task_code(Error::ChangedFile));
  EXPECT_TRUE(second.cleaned.empty());
  EXPECT_TRUE(exists(replaced));
  EXPECT_TRUE(exists(areas[3].payload_path()));
}

TEST(DownloadPaths, AnExactPathHasItsFolderAsWrittenWithoutALink) {
  ScratchDirectory scratch;
  ASSERT_EQ(::mkdir((scratch / "folder").c_str(), 0700), 0);
  ASSERT_EQ(::symlink((scratch / "folder").c_str(), (scratch / "link").c_str()), 0);
  write_file(scratch / "file", "x");
  // True means the path must come back unchanged. "folder/../folder" and "folder//payload" lead to
  // the same place as the first row but are refused, since the spelling itself must be exact. The
  // accepted rows need the scratch path to be free of links too.
  const std::pair<std::string, bool> cases[] = {
      {scratch / "folder/payload", true},  // need not exist yet
      {scratch / "folder", true},
      {scratch / "link/payload", false},
      {scratch / "folder/../folder/payload", false},
      {scratch / "folder//payload", false},
      {scratch / "folder/", false},
      {scratch / "missing/payload", false},
      {scratch / "file/payload", false},
      {"folder/payload", false},
  };
  for (const auto& [path, exact] : cases) {
    SCOPED_TRACE(path);
    const auto checked = check_udf_path(path);
    if (exact) {
      EXPECT_EQ(checked, path);
    } else {
      // Each refused row gives the same text, whatever the reason.
      EXPECT_EQ(checked.error(), "WebView2 UDF is not an exact ordinary local Win32 path");
    }
  }

  // Unlike the check above, this accepts a link and follows it: the result carries the real
  // folder's path and identity, not the link's.
  const auto resolved = resolve_download_directory(scratch / "link");
  ASSERT_TRUE(resolved);
  EXPECT_EQ(resolved->path, scratch / "folder");
  EXPECT_EQ(resolved->identity, format_file_identity(identity_at(scratch / "folder")));
  // A file where a folder is expected counts as changed; a path with nothing there counts as
  // missing.
  EXPECT_EQ(resolve_download_directory(scratch / "file").error(), Error::ChangedFile);
  EXPECT_EQ(resolve_download_directory(scratch / "missing").error(), Error::MissingFile);
}

}  // namespace download_publish_test
