// The download file routines on real folders and files: what the no-follow opens refuse, checked deletion, file
// identities, the owner-only staging folder with real access lists, the mark of the web in real extended
// attributes (on the scratch folder's disk and on a mounted file system without user attributes), and the mapping
// of system errors.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <string>

#include "nomvel/core/downloads.hpp"
#include "nomvel/engine/download_files.hpp"
#include "mounted_folder.hpp"
#include "nomvel/platform/fakes.hpp"

namespace download_files_test {

using namespace nomvel::engine;
using nomvel::core::FileIdentity;
using nomvel::platform::ScratchDirectory;
using Error = nomvel::core::downloads::DownloadError;

// Opening for output truncates, so writing to an existing name keeps the file and replaces its
// bytes; a test that needs another file under the same name writes it elsewhere and renames it.
// Binary mode stores "\r\n" as given, and the temporary stream closes at the end of the statement,
// so the text is on file before the next call.
void write_file(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// lstat does not follow a final link, so a symbolic link counts as an entry of its own, even if
// its target is gone. The deletion test relies on this to tell the link from its target.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Folds a result into one comparable value: nullopt for success, otherwise the error. A case table
// can then hold both outcomes in one column.
std::optional<Error> error_of(const auto& result) {
  if (result) return std::nullopt;
  return result.error();
}

// Gives nullopt when the attribute is absent or cannot be read, which includes a value longer than
// the 20,000-byte buffer. The name is copied into a string because a string_view need not end in a
// NUL, which the system call requires.
std::optional<std::string> attribute(const std::string& path, std::string_view name) {
  std::string value(20'000, '\0');
  const ssize_t n = ::lgetxattr(path.c_str(), std::string(name).c_str(), value.data(), value.size());
  if (n < 0) return std::nullopt;
  value.resize(static_cast<std::size_t>(n));
  return value;
}

// The path must exist and be readable, since the result is dereferenced without a check. It works
// for folders too, because O_RDONLY opens them.
FileIdentity identity_at(const std::string& path) {
  nomvel::platform::File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return *file_identity_of(file.fd());
}

TEST(DownloadErrors, EachSystemErrorHasItsKind) {
  // EIO and 0 stand for codes without a kind of their own here: both come out as Destination, the
  // same kind EEXIST gets.
  const std::pair<int, Error> cases[] = {
      {ENOSPC, Error::DiskFull},   {EDQUOT, Error::DiskFull},   {EFBIG, Error::FileTooLarge},
      {ENOENT, Error::MissingFile}, {EBUSY, Error::FileBusy},    {ETXTBSY, Error::FileBusy},
      {EACCES, Error::Permission}, {EPERM, Error::Permission},  {EEXIST, Error::Destination},
      {EIO, Error::Destination},   {0, Error::Destination},
  };
  for (const auto& [error, kind] : cases) EXPECT_EQ(download_error_from_io(error), kind) << std::strerror(error);
}

TEST(PlainOpens, OnlyARegularFileWithOneLinkAlongPlainFoldersOpens) {
  ScratchDirectory dir;
  write_file(dir / "file", "abc");
  write_file(dir / "linked", "abc");
  // The second name exists only to raise the link count of the inode to 2. "linked" is still a
  // regular file, so its refusal comes from the count alone.
  ASSERT_EQ(::link((dir / "linked").c_str(), (dir / "second").c_str()), 0);
  ASSERT_EQ(::symlink((dir / "file").c_str(), (dir / "symlink").c_str()), 0);
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  write_file(dir / "folder/inner", "x");
  ASSERT_EQ(::symlink((dir / "folder").c_str(), (dir / "folder-link").c_str()), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, so an open that waited
  // would hang the test instead of failing it.
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string path;
    // nullopt means that the open must succeed.
    std::optional<Error> error;
  };
  // The last three rows are refused for their spelling. "folder/../file" and "folder//inner" lead
  // to files that exist and that open under their plain spelling, so the expected kind is
  // Destination and not MissingFile or ChangedFile.
  const Case cases[] = {
      {dir / "file", std::nullopt},
      {dir / "folder/inner", std::nullopt},
      {dir / "linked", Error::ChangedFile},
      {dir / "symlink", Error::ChangedFile},
      {dir / "folder", Error::ChangedFile},
      {dir / "folder-link/inner", Error::ChangedFile},  // a link on the way, not only at the end
      {dir / "fifo", Error::ChangedFile},               // and the open does not wait for a writer
      {dir / "missing", Error::MissingFile},
      {"relative/file", Error::Destination},
      {dir / "folder/../file", Error::Destination},
      {dir / "folder//inner", Error::Destination},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // The outcome must not depend on the second argument, so every row runs with both values.
    EXPECT_EQ(error_of(open_plain_file(c.path, false)), c.error);
    EXPECT_EQ(error_of(open_plain_file(c.path, true)), c.error);
  }
  EXPECT_FALSE(open_plain_directory(dir / "folder-link"));
  EXPECT_EQ(open_plain_directory(dir / "file").error(), Error::ChangedFile);
  EXPECT_TRUE(open_plain_directory(dir / "folder"));
}

TEST(PlainOpens, APathChainHoldsEveryFolderUpTo128Components) {
  ScratchDirectory dir;
  std::string path = dir.path();
  // In an absolute path without a trailing slash, the slashes count the components: "/tmp/x" has
  // 2. Entry 0 of the chain is "/", so component n sits at index n and this number later finds the
  // scratch folder in the chain.
  const auto depth = static_cast<std::size_t>(std::count(path.begin(), path.end(), '/'));
  // Real folders are added until the path has exactly the permitted number of components, however
  // deep the scratch folder itself lies.
  while (std::count(path.begin(), path.end(), '/') < static_cast<long>(kMaxPathComponents)) {
    path += "/d";
    ASSERT_EQ(::mkdir(path.c_str(), 0700), 0);
  }
  const auto chain = open_path_chain(path);
  ASSERT_TRUE(chain);
  EXPECT_EQ(chain->size(), kMaxPathComponents + 1);  // "/" and each component
  // The last descriptor must be the deepest folder, and the one at `depth` the scratch folder.
  // Together they show that the chain is in path order and has no gap before either.
  EXPECT_EQ(identity_at(path).file, file_identity_of(chain->back().fd())->file);
  EXPECT_EQ(identity_at(dir.path()).file, file_identity_of((*chain)[depth].fd())->file);
  // The folder one past the limit really exists, so the refusal below can only come from the
  // component count and not from a missing entry.
  ASSERT_EQ(::mkdir((path + "/d").c_str(), 0700), 0);
  EXPECT_EQ(open_path_chain(path + "/d").error(), Error::Destination);
}

TEST(PlainOpens, AFileIsOpenedByIdentityOnlyWhileItIsTheSame) {
  ScratchDirectory dir;
  write_file(dir / "file", "abc");
  // Two forms of the same identity are compared from here on: one with the modification time and
  // one without it.
  const FileIdentity taken = identity_at(dir / "file");
  FileIdentity without_time = taken;
  without_time.modified.reset();
  EXPECT_TRUE(open_file_with_identity(dir / "file", taken));

  // Touched but not grown: only an identity that has the time notices.
  const timespec later[2] = {{0, UTIME_OMIT}, {2'000'000'000, 0}};
  // UTIME_OMIT leaves the access time alone, and the second entry moves the modification time.
  // Size and inode stay the same, so the time is the only difference left to notice.
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "file").c_str(), later, 0), 0);
  EXPECT_TRUE(open_file_with_identity(dir / "file", without_time));
  EXPECT_EQ(open_file_with_identity(dir / "file", taken).error(), Error::ChangedFile);

  // The file grows from 3 to 4 bytes, which is noticed even by the identity without a time.
  std::ofstream(dir / "file", std::ios::app) << "d";
  EXPECT_EQ(open_file_with_identity(dir / "file", without_time).error(), Error::ChangedFile);

  // The replacement is written while the first file still exists, so the two cannot share an inode
  // number. The rename then puts it under the old name.
  write_file(dir / "other", "abc");
  ASSERT_EQ(::rename((dir / "other").c_str(), (dir / "file").c_str()), 0);
  // Three bytes is also the size of the replacement, so neither size nor time can explain the
  // refusal; only the file number differs.
  without_time.bytes = 3;
  EXPECT_EQ(open_file_with_identity(dir / "file", without_time).error(), Error::ChangedFile);
}

TEST(PlainDeletion, RemovesOnlyThePlainFileItChecked) {
  ScratchDirectory dir;
  write_file(dir / "file", "abc");
  ASSERT_EQ(::mkdir((dir / "folder").c_str(), 0700), 0);
  write_file(dir / "target", "keep");
  ASSERT_EQ(::symlink((dir / "target").c_str(), (dir / "symlink").c_str()), 0);

  EXPECT_TRUE(delete_plain_file(dir / "file"));
  EXPECT_FALSE(exists(dir / "file"));
  EXPECT_TRUE(delete_plain_file(dir / "file"));  // no longer there: removed
  // A missing parent folder counts like a missing file: there is nothing left to delete, so the
  // call succeeds.
  EXPECT_TRUE(delete_plain_file(dir / "missing-folder/file"));
  EXPECT_EQ(delete_plain_file(dir / "folder").error(), Error::ChangedFile);
  // The link is refused, not followed: both the link and the file it points to must still be there
  // afterwards.
  EXPECT_EQ(delete_plain_file(dir / "symlink").error(), Error::ChangedFile);
  EXPECT_TRUE(exists(dir / "folder"));
  EXPECT_TRUE(exists(dir / "symlink"));
  EXPECT_TRUE(exists(dir / "target"));

  // An entry swapped for another file after it was opened is left where it is.
  const auto folder = open_plain_directory(dir.path());
  // The held descriptor keeps the first file's inode alive after the rename drops its name. Its
  // number therefore cannot pass to the replacement, and the comparison with the entry stays
  // meaningful.
  const auto held = open_plain_file(dir / "target", false);
  ASSERT_TRUE(folder && held);
  write_file(dir / "swap", "other");
  ASSERT_EQ(::rename((dir / "swap").c_str(), (dir / "target").c_str()), 0);
  EXPECT_EQ(delete_open_file(folder->fd(), "target", held->fd()).error(), Error::ChangedFile);
  EXPECT_TRUE(exists(dir / "target"));
  // A descriptor of the file that now has the name makes the same call succeed, so the refusal
  // above came from the mismatch and not from the name or the folder.
  const auto current = open_plain_file(dir / "target", false);
  EXPECT_TRUE(delete_open_file(folder->fd(), "target", current->fd()));
  EXPECT_FALSE(exists(dir / "target"));
}

TEST(FileIdentities, AreWrittenAsThreeHexWordsAFolderIdentityTakes) {
  FileIdentity identity;
  identity.volume = 0xab;
  identity.file = 0x2;
  identity.file_high = 0x1;
  // The volume takes 16 digits, then come a colon and 32 digits for the file with the high word
  // first: 0x1 and 0x2 become "0000000000000001" and "0000000000000002". That gives 16 + 1 + 32 =
  // 49 characters.
  const std::string text = format_file_identity(identity);
  EXPECT_EQ(text, "00000000000000ab:00000000000000010000000000000002");
  EXPECT_EQ(text.size(), 49u);
  // With all bits set, a word that was cut short or printed as signed would show up as missing or
  // different digits.
  identity.volume = ~0ULL;
  identity.file = ~0ULL;
  identity.file_high = ~0ULL;
  EXPECT_EQ(format_file_identity(identity), "ffffffffffffffff:" + std::string(32, 'f'));
  // Ties the formatter to the validity check of the preferences: the text it writes must be
  // accepted as a directory identity, so a change to one side's format needs the other changed
  // too.
  nomvel::core::DownloadPreferences preferences;
  preferences.directory = "/home/u/Downloads";
  preferences.directory_identity = text;
  EXPECT_TRUE(nomvel::core::download_preferences_are_valid(preferences));
}

// The kernel's form of an access list: version 2, then (tag, permissions, id) entries.
std::string acl_bytes(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
  std::string out;
  // Writes the low byte first, as the kernel's form is little-endian: append(0x10, 2) gives the
  // bytes 0x10 and 0x00.
  const auto append = [&out](std::uint32_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
  };
  append(2, 4);
  // Each entry takes 2 + 2 + 4 = 8 bytes after the 4-byte header, so the five entries below make
  // 44 bytes. They are written in the order given, and the kernel expects them sorted by tag.
  for (const auto& [tag, permissions, id] : entries) {
    append(tag, 2);
    append(permissions, 2);
    append(id, 4);
  }
  return out;
}

// Owner rwx, one named user, group and mask, nobody else.
const std::string kAclWithUser =
    acl_bytes({{0x01, 7, ~0U}, {0x02, 7, 12345}, {0x04, 0, ~0U}, {0x10, 7, ~0U}, {0x20, 0, ~0U}});

TEST(StagingFolder, IsNewOwnerOnlyAndAnyOtherShapeIsRefused) {
  ScratchDirectory dir;
  const auto folder = open_plain_directory(dir.path());
  ASSERT_TRUE(folder);
  // The umask belongs to the whole process, so it is put back right after the call and before the
  // ASSERT, which could leave the test early.
  const mode_t old_mask = ::umask(0);  // the mode is set, never left to the umask
  auto created = create_private_directory(folder->fd(), "staging");
  ::umask(old_mask);
  ASSERT_TRUE(created);
  struct stat st {};
  ASSERT_EQ(::fstat(created->fd(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(verify_private_acl(created->fd()));
  // An existing folder is refused even though the same call made it, so a folder of unknown
  // content is not adopted. The next line shows that the name must be a single component.
  EXPECT_EQ(create_private_directory(folder->fd(), "staging").error(), Error::Destination);
  EXPECT_EQ(create_private_directory(folder->fd(), "../up").error(), Error::Destination);

  struct Case {
    const char* name;
    // Returns 0 on success, like the system calls it wraps.
    int (*spoil)(const std::string&) = nullptr;
    bool needs_root;
  };
  // The default list is a case of its own because it leaves the folder's mode bits as they are and
  // takes effect on entries created inside it later.
  const Case cases[] = {
      {"a wider mode", [](const std::string& p) { return ::chmod(p.c_str(), 0750); }, false},
      {"an extra access entry",
       [](const std::string& p) {
         return ::setxattr(p.c_str(), "system.posix_acl_access", kAclWithUser.data(), kAclWithUser.size(), 0);
       },
       false},
      {"a default access list",
       [](const std::string& p) {
         return ::setxattr(p.c_str(), "system.posix_acl_default", kAclWithUser.data(), kAclWithUser.size(), 0);
       },
       false},
      {"another owner", [](const std::string& p) { return ::chown(p.c_str(), 65534, 65534); }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.needs_root && ::geteuid() != 0) continue;  // only root may give a folder away
    const std::string path = dir / c.name;
    ASSERT_TRUE(create_private_directory(folder->fd(), c.name));
    // Taken before the folder is spoiled. Mode, access list and owner are not part of device and
    // inode, so a comparison of the numbers alone would still pass; the Protection error below
    // shows that the access rules are checked as well.
    const FileIdentity identity = identity_at(path);
    EXPECT_TRUE(verify_directory_identity(path, identity));
    ASSERT_EQ(c.spoil(path), 0) << std::strerror(errno);
    EXPECT_EQ(verify_private_acl(open_plain_directory(path)->fd()).error(), Error::Protection);
    EXPECT_EQ(verify_directory_identity(path, identity).error(), Error::Protection);
  }

  // The same name on another folder is another folder.
  const FileIdentity first = identity_at(dir / "staging");
  *created = nomvel::platform::File();
  ASSERT_EQ(::rmdir((dir / "staging").c_str()), 0);
  write_file(dir / "keep-inode-busy", "x");  // the new folder must not reuse the freed inode
  ASSERT_TRUE(create_private_directory(folder->fd(), "staging"));
  // If the inode number was reused, old and new folder have the same identity and the refusal
  // cannot be expected.
  if (identity_at(dir / "staging").file == first.file) GTEST_SKIP() << "the file system reused the inode";
  EXPECT_EQ(verify_directory_identity(dir / "staging", first).error(), Error::ChangedFile);
  FileIdentity other_device = identity_at(dir / "staging");
  // Only the device number differs here while the file number is the current one, so both parts
  // must take part in the comparison.
  ++other_device.volume;
  EXPECT_EQ(verify_directory_identity(dir / "staging", other_device).error(), Error::ChangedFile);
}

constexpr std::string_view kOrigin = "https://files.example.com";

TEST(WebMark, AMarkWrittenForACanonicalOriginHoldsItAndVerifies) {
  ScratchDirectory dir;
  write_file(dir / "report.pdf", "%PDF");
  // The mark goes on the first path. The third argument only supplies a file name and need not
  // exist, as "/elsewhere/report.pdf" shows.
  const auto marked = write_zone_identifier(dir / "report.pdf", kOrigin, "/elsewhere/report.pdf");
  ASSERT_TRUE(marked);
  EXPECT_EQ(*marked, WebMark::Marked);
  EXPECT_EQ(attribute(dir / "report.pdf", kOriginUrlAttribute), kOrigin);
  EXPECT_EQ(attribute(dir / "report.pdf", kReferrerUrlAttribute), kOrigin);
  EXPECT_EQ(attribute(dir / "report.pdf", kZoneIdentifierAttribute),
            "[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://files.example.com\r\n");
  EXPECT_EQ(verify_zone_identifier(dir / "report.pdf"), WebMark::Marked);
}

TEST(WebMark, ARefusedSourceOrCheckWritesNothing) {
  ScratchDirectory dir;
  write_file(dir / "file", "x");
  struct Case {
    std::string origin;
    std::string name_path;
    ZoneMarkFailure failure;
  };
  // The first field is true when the origin is refused, and false for a name path without a last
  // component or for a file that is missing.
  const ZoneMarkFailure refused{true, Error::Protection};
  // The origin must already be in canonical spelling: a trailing slash, a path or an upper-case
  // scheme is refused and not repaired. The long host makes an origin of 8 + 510 + 4 = 522
  // characters.
  const Case cases[] = {
      {"https://files.example.com/", "/d/file", refused},
      {"https://files.example.com/a/path", "/d/file", refused},
      {"https://" + std::string(510, 'a') + ".com", "/d/file", refused},
      {"", "/d/file", refused},
      {"ftp://files.example.com", "/d/file", refused},
      {"HTTPS://files.example.com", "/d/file", refused},
      {std::string(kOrigin), "/d/", {false, Error::Destination}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.origin);
    EXPECT_EQ(write_zone_identifier(dir / "file", c.origin, c.name_path).error(), c.failure);
  }
  // The check receives the last component of the name path, "file" from "/d/file", and the origin.
  // Its answer false must stop the write.
  const AttachmentCheck refuse = [](int, std::string_view name, std::string_view origin) {
    EXPECT_EQ(name, "file");
    EXPECT_EQ(origin, kOrigin);
    return false;
  };
  EXPECT_EQ(write_zone_identifier(dir / "file", kOrigin, "/d/file", refuse).error(), ZoneMarkFailure{});
  // With no buffer, listxattr returns the size of the name list, so 0 means that no attempt above
  // left even one attribute behind.
  EXPECT_EQ(::listxattr((dir / "file").c_str(), nullptr, 0), 0);
  EXPECT_EQ(verify_zone_identifier(dir / "file").error(), Error::Protection);  // no mark at all
  EXPECT_EQ(write_zone_identifier(dir / "missing", kOrigin, "/d/missing").error(),
            (ZoneMarkFailure{false, Error::MissingFile}));
  EXPECT_EQ(verify_zone_identifier(dir / "missing").error(), Error::Protection);
}

TEST(WebMark, OnlyOneZoneSectionWithOneZoneIdOf3Or4IsValid) {
  // The longest cases put more than 16 KB into one attribute, which common disk file systems do
  // not take. Where the mount is not possible, the reason is reported and the test skipped.
  const mounted_folder::MountedFolder dir("tmpfs");
  if (!dir.refusal().empty()) GTEST_SKIP() << dir.refusal();
  const std::string path = dir / "file";
  write_file(path, "x");
  // The flag says whether the text is a valid mark. Case and blanks around names and values do not
  // matter, and a ZoneId in another section is ignored. The text before the padding is 15 + 9 = 24
  // bytes, so adding 16,384 - 24 blanks reaches the bound exactly.
  const std::pair<std::string, bool> cases[] = {
      {"[ZoneTransfer]\r\nZoneId=3\r\nHostUrl=https://a.example\r\n", true},
      {"  [zonetransfer]  \n  zoneid = 4 \n", true},
      {"[Other]\nZoneId=1\n[ZoneTransfer]\nZoneId=3\n[After]\nZoneId=9\n", true},
      {"[ZoneTransfer]\nZoneId=33\n", false},
      {"[ZoneTransfer]\nZoneId=2\n", false},
      {"[ZoneTransfer]\nZoneId=\n", false},
      {"[ZoneTransfer]\nZoneId=3\nZoneId=3\n", false},
      {"[ZoneTransfer]\nZoneId=3\n[ZoneTransfer]\n", false},
      {"ZoneId=3\n", false},  // outside the section
      {"[ZoneTransfer]\nZoneId 3\n", false},
      {"", false},
      {"[ZoneTransfer]\nZoneId=3\n" + std::string(16'384 - 24, ' '), true},  // 16,384 bytes just fit
      {"[ZoneTransfer]\nZoneId=3\n" + std::string(16'385 - 24, ' '), false},
      {"[ZoneTransfer]\nZoneId=3\n" + std::string(17'000, ' '), false},
  };
  for (const auto& [text, valid] : cases) {
    SCOPED_TRACE(text.substr(0, 60));
    // Flags of 0 create or replace the attribute, so each case overwrites the mark of the one
    // before on the same file.
    ASSERT_EQ(::setxattr(path.c_str(), std::string(kZoneIdentifierAttribute).c_str(), text.data(), text.size(), 0),
              0);
    const auto verified = verify_zone_identifier(path);
    if (valid) {
      EXPECT_EQ(verified, WebMark::Marked);
    } else {
      EXPECT_EQ(verified.error(), Error::Protection);
    }
  }
}

TEST(WebMark, OnAFileSystemWithoutAttributesFilesAreUnmarkedWithOneLinePerFolder) {
  const mounted_folder::MountedFolder fat("ramfs");
  if (!fat.refusal().empty()) GTEST_SKIP() << fat.refusal();
  ASSERT_EQ(::mkdir((fat / "second").c_str(), 0700), 0);
  for (const char* name : {"a", "b", "second/c"}) write_file(fat / name, "x");
  testing::internal::CaptureStderr();
  // "a" and "b" share a folder and produce one line between them, while "second/c" lies in another
  // folder and adds its own. That is why exactly two lines are expected.
  EXPECT_EQ(write_zone_identifier(fat / "a", kOrigin, "/a"), WebMark::Unsupported);
  EXPECT_EQ(write_zone_identifier(fat / "b", kOrigin, "/b"), WebMark::Unsupported);
  EXPECT_EQ(write_zone_identifier(fat / "second/c", kOrigin, "/c"), WebMark::Unsupported);
  const std::string line = "engine: download folder does not support the mark of the web\n";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), line + line);
  // Verifying gives Unsupported here, not the Protection error of a file that merely lacks its
  // mark, so a caller can tell the two apart.
  EXPECT_EQ(verify_zone_identifier(fat / "a"), WebMark::Unsupported);
  // Every other failure stays a refusal there too.
  EXPECT_EQ(write_zone_identifier(fat / "missing", kOrigin, "/m").error(),
            (ZoneMarkFailure{false, Error::MissingFile}));
  EXPECT_EQ(verify_zone_identifier(fat / "missing").error(), Error::Protection);
}

}  // namespace download_files_test
