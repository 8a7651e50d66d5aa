/*
 * Tests the Git readers at three levels: the budget, message and path rules alone, then index
 * bytes parsed in memory, then objects read from a repository on disk. Valid input comes mostly
 * from the real `git`, with its own output or libgit2 as the reference, while refusals mostly use
 * hand-built structures with one thing wrong. Index and object refusals name the exact error kind,
 * so they also fix which check answers first. The reading helpers of the test class make a new
 * budget and open the repository again per call, so no total carries over from one read to the
 * next.
 */
#include "nomvel/app/work_commands/git_readers.hpp"

#include <git2.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "git_fixture.hpp"
#include "nomvel/platform/fakes.hpp"

namespace nomvel::app::work_commands {
namespace {

namespace fs = std::filesystem;
using work_files::GitMetadataFile;
using work_files::GitRepositoryHandle;
using work_files::testing::BuiltPack;
using work_files::testing::build_index;
using work_files::testing::build_pack;
using work_files::testing::copy_insert_delta;
using work_files::testing::deflated;
using work_files::testing::GitFixture;
using work_files::testing::index_extension;
using work_files::testing::IndexEntrySpec;
using work_files::testing::PackObjectSpec;
using work_files::testing::reseal;
using work_files::testing::set_be32;
using K = GitInspectionKind;

// Wraps a kind so that it compares with a whole error, which can hold a `RunnerFailure` instead of
// a kind.
GitInspectionError git_error(K k) { return GitInspectionError{k}; }

// A budget on a manual clock that never runs out unless a test moves it.
struct GitBudgeted {
  // The clock and the flag stay above the budget, because its initialiser uses both and members
  // are initialised in declaration order.
  platform::ManualClock clock;
  std::shared_ptr<RunStopFlag> stop = std::make_shared<RunStopFlag>();
  GitInspectionBudget budget{stop, clock};
};

// The limits are inclusive: a budget may be used up exactly, and the first nanosecond or byte
// beyond it fails. A refused charge must leave the totals as they were, which is why they are read
// again after each kind of refusal.
TEST(GitInspectionBudgetTest, TimeStopAndTotalsAreBounded) {
  GitBudgeted b;
  b.clock.advance(std::chrono::milliseconds(5'000));
  EXPECT_TRUE(b.budget.check_budget().has_value());  // exactly 5.000 s still passes
  b.clock.advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(b.budget.check_budget().error(), git_error(K::LimitExceeded));
  // Charging bytes checks the time as well, so a read that begins too late is refused and not
  // counted.
  EXPECT_EQ(b.budget.add_read(1).error(), git_error(K::LimitExceeded));
  EXPECT_EQ(b.budget.bytes_read(), 0U);

  // Both conditions hold here, a set flag and ten seconds gone, so the result shows which one is
  // reported.
  GitBudgeted stopped;
  stopped.stop->set();
  stopped.clock.advance(std::chrono::seconds(10));
  EXPECT_EQ(stopped.budget.check_budget().error(), git_error(K::Stopped));  // the flag before the time

  GitBudgeted totals;
  ASSERT_TRUE(totals.budget.add_read(kGitReadBudgetBytes - 1).has_value());
  ASSERT_TRUE(totals.budget.add_read(1).has_value());
  EXPECT_EQ(totals.budget.add_read(1).error(), git_error(K::LimitExceeded));
  EXPECT_EQ(totals.budget.bytes_read(), kGitReadBudgetBytes);
  // One oversized charge is refused whole. The total stays 0, so the full allowance can still be
  // charged two lines below.
  EXPECT_EQ(totals.budget.add_inflated(kGitInflateBudgetBytes + 1).error(), git_error(K::LimitExceeded));
  EXPECT_EQ(totals.budget.bytes_inflated(), 0U);
  ASSERT_TRUE(totals.budget.add_inflated(kGitInflateBudgetBytes).has_value());
  EXPECT_EQ(totals.budget.add_inflated(1).error(), git_error(K::LimitExceeded));
  EXPECT_EQ(totals.budget.bytes_inflated(), kGitInflateBudgetBytes);
}

TEST(GitInspectionMessageTest, EachKindHasItsTextAndRunnerFailuresKeepTheirs) {
  const std::pair<K, std::string_view> texts[] = {
      {K::InvalidSelection, "Choose 1 to 64 ordinary file paths inside the working folder"},
      {K::Unsupported, "This Git index, object layout or selected entry is not supported"},
      {K::Unverified, "The Git data could not be verified"},
      {K::LimitExceeded, "The Git inspection exceeded its bounded data or time limit"},
      {K::Unavailable, "A selected file or its current-index object is unavailable"},
      {K::Withheld, "The selected Git content is not available to Work"},
      {K::Changed, "The index or a selected working file changed during inspection; retry after it settles"},
      {K::Stopped, "The Git inspection stopped"},
  };
  for (const auto& [k, text] : texts) EXPECT_EQ(git_inspection_message(git_error(k)), text);
  EXPECT_EQ(git_inspection_message(GitInspectionError{RunnerFailure::GitMissing}),
            runner_failure_message(RunnerFailure::GitMissing));

  using work_files::WorkFileError;
  // A missing file is told apart as Unavailable, while a path that is not available and a failed
  // access both become Withheld.
  EXPECT_EQ(git_inspection_kind(WorkFileError::ChangedSinceRead), K::Changed);
  EXPECT_EQ(git_inspection_kind(WorkFileError::OverReadLimit), K::LimitExceeded);
  EXPECT_EQ(git_inspection_kind(WorkFileError::NotFound), K::Unavailable);
  EXPECT_EQ(git_inspection_kind(WorkFileError::PathNotAvailable), K::Withheld);
  EXPECT_EQ(git_inspection_kind(WorkFileError::AccessFailed), K::Withheld);
}

// The length limit counts bytes: 4,096 pass and 4,097 do not.
TEST(GitPathRulesTest, OrdinaryPathsAndShortNames) {
  for (std::string_view good : {"a", "a/b.txt", "dir/sub/file", "naïve.txt", "a b/c"}) {
    EXPECT_TRUE(check_ordinary_git_path(good)) << good;
  }
  // These cover empty, `.` and `..` components, backslashes, control characters (including DEL and
  // U+0085, encoded as c2 85) and a byte that is not valid UTF-8. Valid non-ASCII text is accepted
  // above.
  for (std::string_view bad : {"", "/a", "a/", "a//b", "./a", "a/./b", "a/../b", "..", "a\\b", "a\tb", "a\x7f",
                               "a\xc2\x85", "\xff"}) {
    EXPECT_FALSE(check_ordinary_git_path(bad)) << bad;
  }
  EXPECT_TRUE(check_ordinary_git_path(std::string(4'096, 'a')));
  EXPECT_FALSE(check_ordinary_git_path(std::string(4'097, 'a')));

  // The shape is a stem, a tilde and digits up to the end or the extension, with at most eight
  // characters before the extension. `PROGRA~1` has exactly eight and matches; `LONGNAME~1` has
  // ten and does not.
  for (std::string_view short_name : {"GIT~1", "PROGRA~1", "A~1.TXT", "ab~12"}) {
    EXPECT_TRUE(looks_like_short_name(short_name)) << short_name;
  }
  for (std::string_view long_name : {"~1", "GIT~", "GIT~1a", "LONGNAME~1", "a~b~c", "plain.txt"}) {
    EXPECT_FALSE(looks_like_short_name(long_name)) << long_name;
  }
}

// googletest constructs a new instance for each TEST_F, so every test starts with its own empty
// repository.
class GitReadersTest : public ::testing::Test {
 protected:
  GitRepositoryHandle open() {
    auto repository = work_files::open_git_repository(git.grants(), git.repo());
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a
    // function that returns one.
    EXPECT_TRUE(repository.has_value());
    return std::move(*repository);
  }
  GitResult<GitIndexSnapshot> parse(std::string_view bytes) {
    GitBudgeted b;
    return parse_git_index(bytes, b.budget);
  }
  GitResult<GitIndexSnapshot> parse_repository_index() {
    GitBudgeted b;
    const GitRepositoryHandle repository = open();
    auto read = read_budgeted_metadata(repository, GitMetadataFile::index(), kGitIndexBytesMax, b.budget);
    // A failed read is returned in the same form as a failed parse, so callers can check either
    // through one result.
    if (!read) return std::unexpected(read.error());
    return parse_git_index(read->bytes, b.budget);
  }
  // Goes through the full object lookup under the given withheld set. The budget and the handle
  // are declared before the store, so they are destroyed after it.
  GitResult<std::string> blob(const GitObjectId& id, std::set<GitObjectId> withheld = {}) {
    GitBudgeted b;
    const GitRepositoryHandle repository = open();
    GitObjectStore store(repository, b.budget, std::move(withheld));
    return read_git_blob(store, id);
  }
  // Has Git store the file as a loose blob (`-w`) and return its id. The output is 40 hex digits
  // and a newline, which `substr` cuts off. The file must have been written to the repository
  // first.
  GitObjectId hash_object(std::string_view path) {
    return *work_files::parse_git_object_id_hex(git.git_output("hash-object -w " + std::string(path)).substr(0, 40));
  }

  GitFixture git;
};

TEST_F(GitReadersTest, BlobIdsAreGitsOwn) {
  git.write("a.txt", "alpha\n");
  git.write("empty", "");
  EXPECT_EQ(git_blob_id("alpha\n"), hash_object("a.txt"));
  EXPECT_EQ(git_blob_id(""), hash_object("empty"));
}

// Takes one repository through the index formats Git can write. After the version 4 and
// split-index refusals the index is converted back and must parse again, which shows that the
// format was refused and not the content.
TEST_F(GitReadersTest, IndexesGitWritesParseOrAreRefusedByFormat) {
  git.write("a.txt", "alpha\n");
  git.write("dir/b.txt", "beta\n");
  git.write("other/c.txt", "gamma\n");
  ASSERT_EQ(git.git("add -A"), 0);
  ASSERT_EQ(git.git("commit -q -m one"), 0);  // a cache tree (TREE) is written with the commit

  auto snapshot = parse_repository_index();
  ASSERT_TRUE(snapshot.has_value());
  // Each line holds mode, id, stage and path. Splitting on whitespace works because no path here
  // contains a space.
  std::istringstream listed(git.git_output("ls-files -s"));
  std::string mode, hex, stage, path;
  std::size_t count = 0;
  while (listed >> mode >> hex >> stage >> path) {
    ++count;
    ASSERT_TRUE(snapshot->entries.contains(path)) << path;
    EXPECT_EQ(snapshot->entries.at(path), (IndexEntryInfo{true, false, *work_files::parse_git_object_id_hex(hex)}));
  }
  // The fixed count keeps an empty listing from passing unnoticed. The size comparison below then
  // rules out entries in the snapshot that Git did not list.
  EXPECT_EQ(count, 3U);
  EXPECT_EQ(snapshot->entries.size(), count);

  git.write("new.txt", "new\n");
  ASSERT_EQ(git.git("add -N new.txt"), 0);  // intent to add: an extended entry, so version 3
  // Bytes 4 to 7 hold the big-endian version. The check makes sure that Git really wrote version
  // 3, and the explicit length is needed because the literal begins with NUL bytes.
  ASSERT_EQ(git.read_git("index").substr(4, 4), std::string("\0\0\0\3", 4));
  snapshot = parse_repository_index();
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_TRUE(snapshot->entries.at("new.txt").intent_to_add);

  ASSERT_EQ(git.git("update-index --index-version 4"), 0);
  EXPECT_EQ(parse_repository_index().error(), git_error(K::Unsupported));
  ASSERT_EQ(git.git("update-index --index-version 2"), 0);
  ASSERT_EQ(git.git("rm -q --cached new.txt"), 0);
  ASSERT_TRUE(parse_repository_index().has_value());

  ASSERT_EQ(git.git("update-index --split-index"), 0);  // a "link" extension
  EXPECT_EQ(parse_repository_index().error(), git_error(K::Unsupported));
  ASSERT_EQ(git.git("update-index --no-split-index"), 0);
  ASSERT_TRUE(parse_repository_index().has_value());

  ASSERT_EQ(git.git("sparse-checkout init --cone --sparse-index"), 0);  // an "sdir" extension
  // With only `dir` kept, Git can fold `other/` into a single directory entry. The hand-built
  // cases below refuse such an entry and the `sdir` extension separately, with this same error.
  ASSERT_EQ(git.git("sparse-checkout set dir"), 0);
  EXPECT_EQ(parse_repository_index().error(), git_error(K::Unsupported));
}

// Each hand-built index departs from a well-formed one in one respect. `build_index` seals what it
// builds, and later patches are resealed unless the checksum is the point, so the intended check
// answers and not the SHA-1.
TEST_F(GitReadersTest, IndexStructureAndPathsAreChecked) {
  GitObjectId id{};
  id[0] = 7;
  const auto e = [&](std::string name) { return IndexEntrySpec{.name = std::move(name), .id = id}; };
  // Takes the entry by value and returns the changed copy, so a case can alter one field in place.
  const auto with = [](IndexEntrySpec entry, auto change) {
    change(entry);
    return entry;
  };
  // Deliberately not resealed: the flipped bit lies in the trailing SHA-1 itself.
  std::string flipped = build_index(2, {e("a")});
  flipped[flipped.size() - 1] ^= 1;
  std::string over_count = build_index(2, {e("a")});
  // Bytes 8 to 11 hold the entry count. Only one entry follows, yet the expected error is
  // LimitExceeded, so the count must be checked before the entries are walked. The "truncated
  // entry" case, with a count of 2 and one entry, gives Unverified.
  set_be32(over_count, 8, 100'001);
  reseal(over_count);
  // Sizes behind some cases: the fixed part of an entry is 62 bytes. "a" and its NUL make 64,
  // which needs no padding, so the padding case uses "ab": 65 bytes, padded to 72. Header and
  // checksum take 32 bytes, hence the 31-byte input; it and the oversized one carry no valid
  // checksum, so their LimitExceeded shows that the size is checked first. The cut extension
  // declares two payload bytes but keeps one.
  const struct {
    std::string name;
    std::string bytes;
    std::optional<K> error;
  } cases[] = {
      {"well formed", build_index(2, {e("a"), e("b/c")}), std::nullopt},
      {"flipped checksum", flipped, K::Unverified},
      {"not DIRC", [&] { auto b = build_index(2, {e("a")}); b[0] = 'X'; reseal(b); return b; }(), K::Unverified},
      {"version 4", build_index(4, {e("a")}), K::Unsupported},
      {"out of order", build_index(2, {e("b"), e("a")}), K::Unverified},
      {"same path and stage twice", build_index(2, {e("a"), e("a")}), K::Unverified},
      {"file beside folder", build_index(2, {e("a"), e("a/b")}), K::Unverified},
      {"non-zero padding", build_index(2, {with(e("ab"), [](auto& x) { x.padding = 'x'; })}), K::Unverified},
      {"empty name", build_index(2, {e("")}), K::Unsupported},
      {"extended in version 2", build_index(2, {with(e("a"), [](auto& x) { x.extended = 0x2000; })}), K::Unverified},
      {"another extended bit", build_index(3, {with(e("a"), [](auto& x) { x.extended = 0x1000; })}), K::Unsupported},
      {"skip-worktree", build_index(3, {with(e("a"), [](auto& x) { x.extended = 0x4000; })}), std::nullopt},
      {"directory mode", build_index(2, {with(e("a"), [](auto& x) { x.mode = 040000; })}), K::Unsupported},
      {"backslash", build_index(2, {e("a\\b")}), K::InvalidSelection},
      {"control character", build_index(2, {e("a\x01")}), K::InvalidSelection},
      {"invalid UTF-8", build_index(2, {e("a\xff")}), K::Unsupported},
      {"100,001 entries", over_count, K::LimitExceeded},
      {"over 16 MiB", std::string(kGitIndexBytesMax + 1, 'D'), K::LimitExceeded},
      {"too short", std::string(31, 'D'), K::LimitExceeded},
      {"truncated entry", [&] { auto b = build_index(2, {e("a")}); set_be32(b, 8, 2); reseal(b); return b; }(),
       K::Unverified},
      {"extension past the end", build_index(2, {e("a")}, index_extension("TREE", "xy").substr(0, 9)), K::Unverified},
  };
  for (const auto& c : cases) {
    auto parsed = parse(c.bytes);
    if (c.error) {
      // ASSERT stops the test here, because calling `error()` on a result that holds a value is
      // undefined.
      ASSERT_FALSE(parsed.has_value()) << c.name;
      EXPECT_EQ(parsed.error(), git_error(*c.error)) << c.name;
    } else {
      EXPECT_TRUE(parsed.has_value()) << c.name;
    }
  }
  // A skip-worktree entry is accepted by the parser but recorded as not ordinary.
  EXPECT_FALSE(parse(build_index(3, {with(e("a"), [](auto& x) { x.extended = 0x4000; })}))->entries.at("a").ordinary);
}

// In Git's index format an uppercase first letter marks an extension that a reader may ignore,
// while others must be understood. The payload of the optional ones is arbitrary text, so
// acceptance shows that it is skipped by its size and not interpreted.
TEST_F(GitReadersTest, OptionalExtensionsAreSkippedAndRequiredOnesRefused) {
  IndexEntrySpec entry{.name = "a"};
  for (std::string_view optional : {"TREE", "REUC", "UNTR", "FSMN", "EOIE", "IEOT"}) {
    auto parsed = parse(build_index(2, {entry}, index_extension(optional, "payload")));
    EXPECT_TRUE(parsed.has_value()) << optional;
  }
  for (std::string_view required : {"link", "sdir"}) {
    auto parsed = parse(build_index(2, {entry}, index_extension(required, "")));
    ASSERT_FALSE(parsed.has_value()) << required;
    EXPECT_EQ(parsed.error(), git_error(K::Unsupported)) << required;
  }
}

// Withholding follows the content, not only the path: an id seen under a protected path is refused
// for any path that shares it.
TEST_F(GitReadersTest, ConflictsAreRecordedAndProtectedPathsWithheldForAnyPath) {
  git.write("secret", "key material\n");
  git.write("other", "other\n");
  // Both blobs really are stored in the repository, so the refusal below cannot come from a
  // missing object.
  const GitObjectId secret = hash_object("secret");
  const GitObjectId other = hash_object("other");
  const auto e = [](std::string name, const GitObjectId& id, unsigned stage = 0) {
    return IndexEntrySpec{.name = std::move(name), .stage = stage, .id = id};
  };
  // The entries are in byte order ('.', 'G', 'c', 'd'), as the parser requires. "c" may appear
  // twice because its stages differ.
  auto snapshot = parse(build_index(
      2, {e(".ssh/x", secret), e("GIT~1/x", secret), e("c", other, 1), e("c", other, 2), e("d", other, 0)}));
  ASSERT_TRUE(snapshot.has_value());
  EXPECT_FALSE(snapshot->entries.contains(".ssh/x"));
  EXPECT_FALSE(snapshot->entries.contains("GIT~1/x"));
  EXPECT_FALSE(snapshot->entries.at("c").ordinary);
  EXPECT_TRUE(snapshot->entries.at("d").ordinary);
  // Only the blob below the two protected paths is collected. The conflict on "c" does not
  // withhold `other`, which is read successfully below.
  EXPECT_EQ(snapshot->withheld, std::set<GitObjectId>{secret});

  // "same" has the withheld blob's id: its content is withheld too.
  EXPECT_EQ(blob(git_blob_id("key material\n"), snapshot->withheld).error(), git_error(K::Withheld));
  EXPECT_EQ(blob(other, snapshot->withheld).value(), "other\n");
}

// Every file is stored under the id of the content asked for, whatever it really holds, so the
// reader has to notice the difference itself.
TEST_F(GitReadersTest, LooseObjectsAreVerifiedByHeaderSizeStreamAndId) {
  const std::string abc = "abc";
  // The explicit lengths keep the NUL after the header: "blob 3", NUL and "abc" make 10 bytes. The
  // 1,048,577-byte case has no content at all, so LimitExceeded comes from the declared size
  // alone. In the last case header, size and stream all agree, and only hashing the content
  // reveals the wrong blob.
  const struct {
    std::string name;
    std::string file;  // the object file's bytes
    std::string asked_content;  // the id asked for is this content's blob id
    std::optional<K> error;
  } cases[] = {
      {"plain", deflated(std::string("blob 3\0abc", 10)), abc, std::nullopt},
      {"empty", deflated(std::string("blob 0\0", 7)), "", std::nullopt},
      {"leading zero", deflated(std::string("blob 003\0abc", 12)), abc, K::Unverified},
      {"no digits", deflated(std::string("blob \0", 6)), "", K::Unverified},
      {"tree", deflated(std::string("tree 0\0", 7)), "", K::Unsupported},
      {"one content byte more", deflated(std::string("blob 3\0abcd", 11)), abc, K::Unverified},
      {"one content byte less", deflated(std::string("blob 3\0ab", 9)), abc, K::Unverified},
      {"bytes after the stream", deflated(std::string("blob 3\0abc", 10)) + "x", abc, K::Unverified},
      {"declared over 1 MiB", deflated(std::string("blob 1048577\0", 13)), abc, K::LimitExceeded},
      {"header over 64 bytes", deflated("blob " + std::string(70, '1')), abc, K::Unverified},
      {"not zlib", std::string("blob 3\0abc", 10), abc, K::Unverified},
      {"another blob's content", deflated(std::string("blob 3\0abd", 10)), abc, K::Unverified},
  };
  for (const auto& c : cases) {
    const GitObjectId id = git_blob_id(c.asked_content);
    git.write_loose(id, c.file);
    auto read = blob(id);
    if (c.error) {
      ASSERT_FALSE(read.has_value()) << c.name;
      EXPECT_EQ(read.error(), git_error(*c.error)) << c.name;
    } else {
      EXPECT_EQ(read.value(), c.asked_content) << c.name;
    }
    fs::remove(git.git_path("objects/" + work_files::git_object_id_hex(id).substr(0, 2) + "/" +
                            work_files::git_object_id_hex(id).substr(2)));
  }
  // No object has this id, and plain absence is Unavailable, not Unverified.
  GitObjectId nowhere{};
  nowhere[0] = 0x42;
  EXPECT_EQ(blob(nowhere).error(), git_error(K::Unavailable));
}

// Every blob of a repository repacked with deep delta chains, read by the readers and by libgit2.
TEST_F(GitReadersTest, RepackedBlobsEqualLibgit2sContent) {
  // Each commit adds a line to `grow.txt` and rewrites one of seven other files with the second
  // half of the text. The many similar versions give Git good bases for long delta chains.
  std::string text;
  for (int version = 0; version < 60; ++version) {
    text += "line " + std::to_string(version) + " of a file that grows by one line per commit\n";
    git.write("grow.txt", text);
    git.write("v" + std::to_string(version % 7) + ".txt", text.substr(text.size() / 2));
    ASSERT_EQ(git.git("add -A"), 0);
    ASSERT_EQ(git.git("commit -q -m v" + std::to_string(version)), 0);
  }
  git_libgit2_init();
  for (const char* delta_base : {"true", "false"}) {  // offset deltas, then reference deltas
    // `-a -d` gathers everything into one pack and drops the old ones, and `-f` computes the
    // deltas anew instead of reusing those of the previous round. A depth of 20 stays below the 32
    // levels that the readers resolve.
    ASSERT_EQ(git.git(std::string("-c repack.useDeltaBaseOffset=") + delta_base +
                      " repack -adf -q --depth=20 --window=60"),
              0);
    // Removes loose copies of packed objects, so the blobs have to be read from the pack.
    ASSERT_EQ(git.git("prune"), 0);
    // Without this check, a pack of whole blobs would let the test pass with no delta ever
    // resolved.
    const std::string verify = git.git_output("verify-pack -v .git/objects/pack/*.idx");
    EXPECT_NE(verify.find("chain length = 5"), std::string::npos) << "the pack has deep delta chains";

    git_repository* oracle = nullptr;
    // Opened after the repack in each round and freed at its end, so libgit2 starts from the
    // current pack.
    ASSERT_EQ(git_repository_open(&oracle, git.repo().c_str()), 0);
    std::istringstream objects(git.git_output("cat-file --batch-all-objects --batch-check"));
    std::string hex, type, size;
    std::size_t blobs = 0;
    while (objects >> hex >> type >> size) {
      if (type != "blob") continue;
      ++blobs;
      const GitObjectId id = *work_files::parse_git_object_id_hex(hex);
      git_oid oid;
      git_oid_fromraw(&oid, id.data());
      git_blob* expected = nullptr;
      ASSERT_EQ(git_blob_lookup(&expected, oracle, &oid), 0);
      // Copied before the free below, because the raw content pointer belongs to the blob object.
      const std::string wanted(static_cast<const char*>(git_blob_rawcontent(expected)),
                               static_cast<std::size_t>(git_blob_rawsize(expected)));
      git_blob_free(expected);
      // `blob` uses a new budget per call, so the many reads of this loop do not add up towards
      // one limit.
      EXPECT_EQ(blob(id).value(), wanted) << hex;
    }
    // `grow.txt` alone accounts for 60 versions, so more than 60 means that blobs of the other
    // files were compared too.
    EXPECT_GT(blobs, 60U);
    git_repository_free(oracle);
  }
  git_libgit2_shutdown();
}

// A blob and a chain of deltas on it, each adding a line.
struct GitDeltaChain {
  // `contents[k]` is the full text that `objects[k]` must resolve to. Both hold one element more
  // than the number of deltas, with the whole blob at place 0.
  std::vector<std::string> contents;
  std::vector<PackObjectSpec> objects;
  explicit GitDeltaChain(std::size_t deltas, bool by_offset = true) {
    contents.push_back("base line\n");
    objects.push_back({.id = git_blob_id(contents[0]), .type = 3, .payload = contents[0]});
    for (std::size_t k = 1; k <= deltas; ++k) {
      // A copy and not a reference, because the `push_back` below may move the elements of the
      // vector.
      const std::string base = contents.back();
      const std::string added = "line " + std::to_string(k) + "\n";
      contents.push_back(base + added);
      // Copies the whole previous text and inserts one line: for k = 1, 10 bytes are copied from
      // "base line\n" and 7 are inserted, giving 17. Both base fields are filled in, and
      // `build_pack` uses the one that fits the type.
      PackObjectSpec delta{.id = git_blob_id(contents.back()),
                           .type = by_offset ? 6U : 7U,
                           .payload = copy_insert_delta(base.size(), 0, static_cast<std::uint32_t>(base.size()), added),
                           .base_place = k - 1,
                           .base_id = objects.back().id};
      objects.push_back(delta);
    }
  }
};

TEST_F(GitReadersTest, DeltaChainsResolveToThirtyTwoLevels) {
  // `objects[k]` lies k deltas above the blob. Place 31 therefore needs 32 levels, counting the
  // blob, and is the last that resolves; place 32 needs 33.
  const GitDeltaChain chain(32);
  git.write_pack(build_pack(chain.objects));
  EXPECT_EQ(blob(chain.objects[31].id).value(), chain.contents[31]);  // depths 0 to 31
  EXPECT_EQ(blob(chain.objects[32].id).error(), git_error(K::LimitExceeded));

  const GitDeltaChain by_id(3, false);
  git.write_pack(build_pack(by_id.objects));
  EXPECT_EQ(blob(by_id.objects[3].id).value(), by_id.contents[3]);
}

// Starts from a valid pack of a blob and two deltas and breaks one relation per case. Asking for
// `objects[2]` leads through all three objects, so damage to any of them is met, such as the
// CRC-32 changed for whichever id sorts first.
TEST_F(GitReadersTest, PacksAreRefusedWhenAnyStructureDisagrees) {
  const GitDeltaChain chain(2);
  GitObjectId self_id{};
  self_id[0] = 0xee;
  // Builds a fresh pack per case and reseals the index after the change, so that its own checksum
  // holds and the altered field is what gets refused.
  const auto patched_index = [&](auto change) {
    BuiltPack pack = build_pack(chain.objects);
    change(pack);
    reseal(pack.index);
    return pack;
  };
  const auto with_objects = [&](std::vector<PackObjectSpec> objects) { return build_pack(objects); };
  // Replaces the first delta, whose base is the 10-byte blob. Copying 10 bytes from offset 4 would
  // end at 14, past the base. A declared base size of 11 disagrees even though the copy itself
  // stays in range.
  const auto delta_on_base = [&](std::string delta) {
    auto objects = chain.objects;
    objects[1].payload = std::move(delta);
    return objects;
  };
  // The version 2 index layout: 8 bytes of magic and version, then 256 fan-out counts of 4 bytes,
  // so the ids begin at 8 + 1,024 = 1,032. For n = 3 the CRCs follow at 1,092, the offsets at
  // 1,104 and the two closing checksums at 1,116, which is `size() - 40`.
  const std::size_t fanout = 8;
  const std::size_t ids = 1'032;
  const std::size_t n = chain.objects.size();
  const struct {
    std::string name;
    BuiltPack pack;
    GitObjectId asked;
    K error;
  } cases[] = {
      {"fan-out disagrees", patched_index([&](BuiltPack& p) { set_be32(p.index, fanout, 1); }), chain.objects[2].id,
       K::Unverified},
      {"CRC-32 mismatch", patched_index([&](BuiltPack& p) { p.index[ids + 20 * n] ^= 1; }), chain.objects[2].id,
       K::Unverified},
      {"two ids at one offset",
       patched_index([&](BuiltPack& p) {
         const std::size_t offsets = ids + 24 * n;
         p.index.replace(offsets + 4, 4, p.index.substr(offsets, 4));
       }),
       chain.objects[2].id, K::Unverified},
      {"unused large offset",
       patched_index([&](BuiltPack& p) { p.index.insert(p.index.size() - 40, std::string(7, '\0') + "\x0c"); }),
       chain.objects[2].id, K::Unverified},
      {"index names another pack", patched_index([&](BuiltPack& p) { p.index[p.index.size() - 40] ^= 1; }),
       chain.objects[2].id, K::Unverified},
      {"index version 1", patched_index([&](BuiltPack& p) { set_be32(p.index, 4, 1); }), chain.objects[2].id,
       K::Unsupported},
      {"copy outside its base", with_objects(delta_on_base(copy_insert_delta(10, 4, 10, ""))), chain.objects[2].id,
       K::Unverified},
      {"zero delta opcode", with_objects(delta_on_base(std::string("\x0a\x0b", 2) + std::string(1, '\0'))),
       chain.objects[2].id, K::Unverified},
      {"base size disagrees", with_objects(delta_on_base(copy_insert_delta(11, 0, 10, "x"))), chain.objects[2].id,
       K::Unverified},
      {"reference delta naming itself",
       with_objects({{.id = self_id, .type = 7, .payload = copy_insert_delta(1, 0, 1, ""), .base_id = self_id}}),
       self_id, K::Unverified},
      {"commit object", with_objects({{.id = self_id, .type = 1, .payload = "tree x\n"}}), self_id, K::Unsupported},
  };
  for (const auto& c : cases) {
    // Several cases share a pack id, and others would leave their pack beside the next one, so the
    // folder is emptied to let only the current pack answer.
    fs::remove_all(git.git_path("objects/pack"));
    git.write_pack(c.pack);
    auto read = blob(c.asked);
    ASSERT_FALSE(read.has_value()) << c.name;
    EXPECT_EQ(read.error(), git_error(c.error)) << c.name;
  }

  // Every object's offset moved to the large-offset table: each entry used once, the pack reads as before.
  fs::remove_all(git.git_path("objects/pack"));
  // A slot with its top bit set holds a place in a table of 8-byte offsets that follows the 4-byte
  // ones. For m = 1 the slot at 1,108 becomes 80 00 00 01, and its old value moves to the second
  // table entry.
  git.write_pack(patched_index([&](BuiltPack& p) {
    std::string large;
    for (std::size_t m = 0; m < n; ++m) {
      const std::size_t entry = ids + 24 * n + 4 * m;
      // The slot must be read before the next statement overwrites it. Four zero bytes in front
      // widen the big-endian offset to eight.
      large += std::string(4, '\0') + p.index.substr(entry, 4);
      set_be32(p.index, entry, 0x80000000U | static_cast<std::uint32_t>(m));
    }
    // Inserted only after the loop, between the 4-byte offsets and the two checksums; the reseal
    // then covers the table as well.
    p.index.insert(p.index.size() - 40, large);
  }));
  EXPECT_EQ(blob(chain.objects[2].id).value(), chain.contents[2]);
  GitObjectId nowhere{};
  nowhere[0] = 0x42;
  EXPECT_EQ(blob(nowhere).error(), git_error(K::Unavailable));
  // Sixteen empty indexes with different names join the real one. The object asked for was
  // readable just above, so the number of indexes alone causes the refusal.
  for (int i = 0; i < 16; ++i) {
    GitObjectId pack_id{};
    pack_id[19] = static_cast<std::uint8_t>(i);
    git.write_git("objects/pack/pack-" + work_files::git_object_id_hex(pack_id) + ".idx", "");
  }
  EXPECT_EQ(blob(chain.objects[2].id).error(), git_error(K::LimitExceeded));  // 17 pack indexes
}

// The blob exists and the repository opens, so the error can only come from the flag. The zero
// total shows that the stop is noticed before any bytes are charged.
TEST_F(GitReadersTest, AStoppedInspectionReadsNothing) {
  git.write("a.txt", "alpha\n");
  const GitObjectId id = hash_object("a.txt");
  GitBudgeted b;
  b.stop->set();
  const GitRepositoryHandle repository = open();
  GitObjectStore store(repository, b.budget, {});
  EXPECT_EQ(read_git_blob(store, id).error(), git_error(K::Stopped));
  EXPECT_EQ(b.budget.bytes_read(), 0U);
}

}  // namespace
}  // namespace nomvel::app::work_commands
