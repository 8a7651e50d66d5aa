/*
 * Covers the way of a package on disk: unpacking an archive or copying a folder, hashing the tree,
 * publishing it under its final name and making it removable again. The archive and copy tests
 * share one fixture with a fresh scratch directory, and they check both the message and that a
 * refused package leaves no destination behind. An existing destination is never merged into, so
 * the tests remove it between steps. Two smaller helpers are checked at the end, one that inserts
 * a loader into worker scripts and one that reduces typed sites to hosts.
 */
#include "nomvel/webext/package_archive.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "package_digest.hpp"
#include "webext_fixture.hpp"
#include "zip_writer.hpp"

namespace nomvel::webext::archive_test {
namespace {

namespace fs = std::filesystem;
using zip_writer::zip_of;
using zip_writer::ZipEntry;

// A file that cannot be opened reads as empty text, so a missing file shows up as a mismatch with
// the expected content.
std::string text_of(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Gives "ok" for success, whatever the summary says, so that tables can mix accepted and refused
// input.
std::string outcome(const std::expected<ExtractionSummary, ArchiveError>& result) {
  return result ? "ok" : result.error().message();
}

// GoogleTest builds a new fixture object for each test, so scratch_ starts empty each time and
// tests cannot see each other's output.
class PackageArchiveTest : public ::testing::Test {
 protected:
  // The "out" level does not exist at first, so unpacking also has to create parent folders.
  std::string destination() const { return scratch_ / "out/package"; }
  std::string extract(const std::vector<ZipEntry>& entries, const PackageLimits& limits = kPackageLimits) {
    return outcome(extract_package_archive(zip_of(entries), destination(), limits));
  }
  platform::ScratchDirectory scratch_;
};

// Names are compared as a case-insensitive file system would, beyond ASCII too: \xC3\x84 and
// \xC3\xA4 are the two cases of one letter. "_metadata/../x" is refused although entries under
// _metadata are skipped, so the path check comes before the skip. The third value of an entry is
// its Unix mode: 0120777 is a symbolic link and 010644 a named pipe. The good entry before "../x"
// must not be written either.
TEST_F(PackageArchiveTest, ThePlanRefusesBeforeAnythingIsWritten) {
  const struct {
    std::vector<ZipEntry> entries;
    std::string message;
  } cases[] = {
      {{{"a.js", "1"}, {"A.JS", "2"}}, R"(entry "A.JS" duplicates another entry)"},
      {{{"dir/", ""}, {"dir", "x"}}, R"(entry "dir" duplicates another entry)"},
      {{{"\xC3\x84.js", ""}, {"\xC3\xA4.js", ""}}, "entry \"\xC3\xA4.js\" duplicates another entry"},
      {{{"ok.js", ""}, {"../x", ""}}, R"(unsafe entry path "../x")"},
      {{{"/x", ""}}, R"(unsafe entry path "/x")"},
      {{{"/", ""}}, R"(unsafe entry path "/")"},
      {{{"a//b", ""}}, R"(unsafe entry path "a//b")"},
      {{{"a/./b", ""}}, R"(unsafe entry path "a/./b")"},
      {{{"con.js", ""}}, R"(unsafe entry path "con.js")"},
      {{{"LPT1", ""}}, R"(unsafe entry path "LPT1")"},
      {{{"x.", ""}}, R"(unsafe entry path "x.")"},
      {{{"a:b", ""}}, R"(unsafe entry path "a:b")"},
      {{{"a\\b", ""}}, R"(unsafe entry path "a\\b")"},
      {{{"a\"b\x01", ""}}, R"(unsafe entry path "a\"b\u{1}")"},
      {{{"_metadata/../x", ""}}, R"(unsafe entry path "_metadata/../x")"},
      {{{"l", "target", 0120777}}, R"(entry "l" is a symbolic link)"},
      {{{"p", "", 010644}}, R"(entry "p" is not a regular file or directory)"},
      {{{"s", "x", 0100644, 1}}, R"(entry "s" is encrypted)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract(c.entries), c.message) << c.message;
    EXPECT_FALSE(fs::exists(destination())) << c.message;
    // Clears up after a failed expectation, so that one wrong case does not turn the later ones
    // into "destination already exists".
    fs::remove_all(destination());
  }
}

// Entries under _metadata are left out in any letter case. "folder" has no trailing slash and
// becomes a directory by its mode alone. The byte \x81 is no valid UTF-8 and is read as code page
// 437, where it is the letter written \xC3\xBC in UTF-8.
TEST_F(PackageArchiveTest, WhatIsAcceptedAndSkipped) {
  const std::vector<ZipEntry> entries = {
      {"COM10", "c"},
      {".eslintrc", "e"},
      {"_metadata/verified_contents.json", "skipped"},
      {"_METADATA/x", "skipped"},
      {"dir/", ""},
      {"dir/sub/file.js", "nested", 0100644},
      {"folder", "", 040755},
      {"\x81.js", "cp437"},
  };
  auto summary = extract_package_archive(zip_of(entries), destination());
  ASSERT_TRUE(summary) << summary.error().message();
  // Four files with 1 + 1 + 6 + 5 = 13 bytes. Directories and skipped entries do not count here.
  EXPECT_EQ(*summary, (ExtractionSummary{4, 13}));
  EXPECT_EQ(text_of(destination() + "/COM10"), "c");
  EXPECT_EQ(text_of(destination() + "/dir/sub/file.js"), "nested");
  EXPECT_EQ(text_of(destination() + "/\xC3\xBC.js"), "cp437");
  EXPECT_TRUE(fs::is_directory(destination() + "/folder"));
  EXPECT_FALSE(fs::exists(destination() + "/_metadata"));
  EXPECT_FALSE(fs::exists(destination() + "/_METADATA"));

  EXPECT_EQ(extract({{"new.js", "x"}}), "destination already exists");
  EXPECT_EQ(text_of(destination() + "/COM10"), "c") << "an existing destination stays as it was";
  EXPECT_FALSE(fs::exists(destination() + "/new.js"));
}

TEST_F(PackageArchiveTest, EntryCountsAndLimits) {
  std::vector<ZipEntry> many;
  // Directories alone fill the limit of 20000, so entries without content count against it too.
  for (int i = 0; i < 20'000; ++i) many.push_back({"d" + std::to_string(i) + "/", ""});
  EXPECT_EQ(extract(many), "ok");
  fs::remove_all(destination());
  many.push_back({"one more/", ""});
  EXPECT_EQ(extract(many), "archive has more than 20000 entries");
  EXPECT_FALSE(fs::exists(destination()));

  // The values are the total bytes, the bytes per file and the number of entries. Three files of
  // 5, 5 and 1 bytes are each within 6, but together they make 11 and pass the total of 10.
  const PackageLimits small{10, 6, 100};
  const struct {
    std::string_view name;
    std::vector<ZipEntry> entries;
    std::string message;
  } cases[] = {
      {"at the per-file limit", {{"a", "123456"}}, "ok"},
      {"past the per-file limit", {{"a", "1234567"}}, R"(entry "a" exceeds the per-file size limit)"},
      {"crossing the total", {{"a", "12345"}, {"b", "12345"}, {"c", "1"}}, "archive exceeds the total size limit"},
      {"at the total", {{"a", "12345"}, {"b", "12345"}}, "ok"},
      {"a file where a folder goes", {{"a", "x"}, {"a/b", "y"}}, "I/O error: File exists"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(extract(c.entries, small), c.message) << c.name;
    // The file and folder clash shows up only while writing, after "a" is already there, and even
    // then the destination has to be gone afterwards.
    if (c.message != "ok") EXPECT_FALSE(fs::exists(destination())) << c.name;
    fs::remove_all(destination());
  }
}

TEST_F(PackageArchiveTest, LargeEntriesStopAtTheirAllowance) {
  // Exactly the default limit per file, then one byte more: the limit itself is still allowed.
  const std::string largest(static_cast<std::size_t>(kPackageLimits.per_file_bytes), '\0');
  EXPECT_EQ(extract({{"big", largest, 0, 0, true}}), "ok");
  EXPECT_EQ(fs::file_size(destination() + "/big"), kPackageLimits.per_file_bytes);
  fs::remove_all(destination());
  EXPECT_EQ(extract({{"big", largest + '\0', 0, 0, true}}), R"(entry "big" exceeds the per-file size limit)");
  EXPECT_FALSE(fs::exists(destination()));

  // A hundred million equal bytes pack into very little, so the size of the archive says nothing
  // about the output. The limit of 1048576 bytes has to stop the unpacking.
  const std::string bomb(100'000'000, 'x');
  EXPECT_EQ(extract({{"bomb", bomb, 0, 0, true}}, PackageLimits{kPackageLimits.total_bytes, 1'048'576, 10}),
            R"(entry "bomb" exceeds the per-file size limit)");
  // The right first four bytes are not enough for unpacking. rfind with position 0 looks at the
  // start alone, which makes this a prefix test.
  EXPECT_EQ(outcome(extract_package_archive("PK\x03\x04 not a zip", destination())).rfind("invalid ZIP archive: ", 0),
            0u);
}

TEST_F(PackageArchiveTest, FolderCopies) {
  ExtensionFolder source;
  source.put("a.js", "aa");
  source.put("sub/b.css", "bbb");
  auto copied = copy_package_folder(source.path(), destination());
  ASSERT_TRUE(copied) << copied.error().message();
  // Three entries, since the folder "sub" counts along with the two files, and 2 + 3 bytes.
  EXPECT_EQ(*copied, (ExtractionSummary{3, 5}));
  EXPECT_EQ(text_of(destination() + "/sub/b.css"), "bbb");
  EXPECT_EQ(outcome(copy_package_folder(source.path(), destination())), "destination already exists");
  fs::remove_all(destination());

  // Each set of limits is broken in one respect: 5 bytes against a total of 4, 3 bytes in
  // sub/b.css against 2 while a.js just fits, and 3 entries against 2.
  EXPECT_EQ(outcome(copy_package_folder(source.path(), destination(), PackageLimits{4, 100, 10})),
            "archive exceeds the total size limit");
  EXPECT_EQ(outcome(copy_package_folder(source.path(), destination(), PackageLimits{100, 2, 10})),
            R"(entry "sub/b.css" exceeds the per-file size limit)");
  EXPECT_EQ(outcome(copy_package_folder(source.path(), destination(), PackageLimits{100, 100, 2})),
            "archive has more than 2 entries");

  ExtensionFolder linked;
  linked.put("sub/x", "x");
  // The link lies one level down and points to a file outside the package. It must be refused by
  // its own type, not followed and copied as a regular file.
  fs::create_symlink("/etc/passwd", linked.path() + "/sub/l");
  EXPECT_EQ(outcome(copy_package_folder(linked.path(), destination())), R"(entry "sub/l" is a symbolic link)");
  EXPECT_FALSE(fs::exists(destination()));

  ExtensionFolder piped;
  // Opening a pipe for reading waits until a writer appears, so the type has to be checked before
  // the open or the copy would hang.
  ASSERT_EQ(::mkfifo((piped.path() + "/fifo").c_str(), 0644), 0);
  EXPECT_EQ(outcome(copy_package_folder(piped.path(), destination())),
            R"(entry "fifo" is not a regular file or directory)");
  EXPECT_FALSE(fs::exists(destination()));
}

TEST(PackageDigest, OverTheTree) {
  ExtensionFolder empty;
  EXPECT_EQ(package_digest(empty.path()).value(), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");

  ExtensionFolder folder;
  folder.put("a.js", "a");
  folder.put("sub/b.js", "b");
  // Hashing the unchanged tree again must give the same value. Renaming a file without touching
  // its content must change it, so names are part of the digest.
  const std::string before = package_digest(folder.path()).value();
  EXPECT_EQ(package_digest(folder.path()).value(), before);
  fs::rename(folder.path() + "/a.js", folder.path() + "/c.js");
  EXPECT_NE(package_digest(folder.path()).value(), before);

  // Appends to the path it is handed while the digest is being worked out, which stands in for
  // another program writing at the same time. A digest of mixed content would be worthless, so the
  // result is an error.
  const auto grow = [](const std::string& path) { std::ofstream(path, std::ios::app) << "more"; };
  EXPECT_EQ(package_digest_with(folder.path(), grow).error().message, "package changed during hashing");

  ExtensionFolder linked;
  fs::create_symlink("/etc/passwd", linked.path() + "/l");
  EXPECT_EQ(package_digest(linked.path()).error().message, "package contains a nonregular entry");
  ExtensionFolder badly_named;
  // \xFF cannot occur in UTF-8. The digest needs a name it can read as text and refuses the
  // package otherwise.
  badly_named.put("\xFF.js", "");
  EXPECT_EQ(package_digest(badly_named.path()).error().message, "invalid package filename");
  ExtensionFolder crowded;
  // Empty directories count towards the limit as well: 20000 are accepted and the next one is too
  // many.
  for (int i = 0; i < 20'000; ++i) fs::create_directory(crowded.path() + "/" + std::to_string(i));
  EXPECT_TRUE(package_digest(crowded.path()));
  fs::create_directory(crowded.path() + "/x");
  EXPECT_EQ(package_digest(crowded.path()).error().message, "too many package files");

  // The three parts are joined with zero bytes, so "ab" and "c" cannot give the same name as "a"
  // and "bc". The length of 5 keeps those zeros in the string. The name uses the first 16 hex
  // digits of the hash.
  EXPECT_EQ(package_folder_name("a", "b", "c"), "pkg-" + sha256_hex(std::string("a\0b\0c", 5)).substr(0, 16));
}

TEST(PackagePublishing, OnceForEqualContent) {
  platform::ScratchDirectory scratch;
  // Makes a folder with one file whose content decides whether two packages are equal.
  const auto prepared = [&](const std::string& name, const std::string& content) {
    const std::string folder = scratch / name;
    fs::create_directories(folder);
    std::ofstream(folder + "/a.js") << content;
    return folder;
  };
  const std::string destination = scratch / "published";
  ASSERT_TRUE(publish_package_folder(prepared("first", "x"), destination));
  EXPECT_FALSE(fs::exists(scratch / "first"));
  // Publishing equal content again succeeds and removes the prepared folder, so the caller need
  // not know whether it was the first.
  ASSERT_TRUE(publish_package_folder(prepared("second", "x"), destination));
  EXPECT_FALSE(fs::exists(scratch / "second"));
  EXPECT_EQ(text_of(destination + "/a.js"), "x");

  const auto refused = publish_package_folder(prepared("third", "y"), destination);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, platform::FsErrorKind::already_exists);
  EXPECT_EQ(refused.error().message, "different published package");
  // After a refusal the prepared folder is left where it was, and the next check uses it again.
  EXPECT_TRUE(fs::exists(scratch / "third"));
  // A regular file at the destination gets the same answer as a different package.
  std::ofstream(scratch / "file") << "";
  EXPECT_EQ(publish_package_folder(scratch / "third", scratch / "file").error().message, "different published package");
}

// The inserted statement must run before the script's own code but behind its directives, because
// "use strict" counts only in front of other statements. A directive that ended at a line break
// gets a semicolon, as code now follows on the same line. A string continued by "in" or "+" on the
// next line is an expression, so the insertion goes before it. In a module the import goes ahead
// of "use strict", and a #! line has to stay first in both kinds.
TEST(WorkerPrelude, StatementsLoadTheScriptFirst) {
  constexpr std::string_view kUrl = "u.js";
  // The typeof test lets the statement do nothing where importScripts does not exist, instead of
  // throwing.
  const std::string classic = R"(typeof importScripts==="function"&&importScripts("u.js");)";
  const std::string module = R"(import "u.js";)";
  const struct {
    std::string_view script;
    bool module;
    std::string expected;
  } cases[] = {
      {"\"use strict\";\nrun();", false, "\"use strict\";" + classic + "\nrun();"},
      {"\"use strict\"\nrun();", false, "\"use strict\";" + classic + "\nrun();"},
      {"'a'; 'b'\n!x", false, "'a'; 'b';" + classic + "\n!x"},
      {"\"x\" in o", false, classic + "\"x\" in o"},
      {"\"x\"\nin o", false, classic + "\"x\"\nin o"},
      {"\"x\"\n+ 1", false, classic + "\"x\"\n+ 1"},
      {"/* c\n */ \"a\" /* d */ }", false, "/* c\n */ \"a\";" + classic + " /* d */ }"},
      {"\"open\n\";", false, classic + "\"open\n\";"},
      {"#!/usr/bin/env node", false, "#!/usr/bin/env node\n" + classic},
      {"#!shebang\n\"use strict\";x", false, "#!shebang\n\"use strict\";" + classic + "x"},
      {"\xEF\xBB\xBF#!x\n\"use strict\";", true, "\xEF\xBB\xBF#!x\n" + module + "\"use strict\";"},
      {"", false, classic},
  };
  for (const auto& c : cases) EXPECT_EQ(insert_worker_prelude(c.script, c.module, kUrl), c.expected) << c.script;
}

// Scheme, port, path, query, fragment and leading "*." parts are dropped and the host is put in
// lower case. Spaces around the text are trimmed, but one inside the host, an underscore or a
// non-ASCII letter refuses it, as does a text with no host left. The literal with \xbc is split
// because the following "c" would be read as another hex digit.
TEST(SiteEntries, KeepOnlyTheHost) {
  const struct {
    std::string_view typed;
    std::optional<std::string> host;
  } cases[] = {
      {"HTTPS://Ex.COM:8080/p", "ex.com"},
      {"*.*.a.com", "a.com"},
      {"  a.com  ", "a.com"},
      {"a.com?x#y", "a.com"},
      {"a b.com", std::nullopt},
      {"a_b.com", std::nullopt},
      {"", std::nullopt},
      {"*.", std::nullopt},
      {"ftp://files.test#top", "files.test"},
      {"localhost:3000", "localhost"},
      {"https://", std::nullopt},
      {"b\xc3\xbc"
       "cher.test",
       std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_site_entry(c.typed), c.host) << c.typed;
}

TEST(ReadOnlyTrees, BecomeRemovable) {
  platform::ScratchDirectory scratch;
  const std::string tree = scratch / "tree";
  fs::create_directories(tree + "/sub");
  std::ofstream(tree + "/sub/f") << "x";
  std::ofstream(scratch / "outside") << "x";
  ::chmod((scratch / "outside").c_str(), 0444);
  // A link to a read-only file outside the tree. Changing permissions through a path normally
  // follows links, so the walk has to leave links out.
  fs::create_symlink(scratch / "outside", tree + "/link");
  ::chmod((tree + "/sub/f").c_str(), 0444);
  ::chmod((tree + "/sub").c_str(), 0555);
  // Deleting a file needs write permission on its folder, so making the file writable would not be
  // enough; "sub" must become writable too.
  clear_read_only_tree(tree);
  struct stat st {};
  ASSERT_EQ(::stat((tree + "/sub").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0700, 0700);
  ASSERT_EQ(::stat((tree + "/sub/f").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0200, 0200);
  ASSERT_EQ(::stat((scratch / "outside").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0444) << "a link's target is never touched";
}

}  // namespace
}  // namespace nomvel::webext::archive_test
