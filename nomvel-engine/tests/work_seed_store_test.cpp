/*
 * Exercises the work seed store against real folders, files and processes: opening it, naming,
 * writing and reading its stamp files, and refusing anything whose form, owner or mode is off.
 * Tests build a fresh temporary root, open a store on it and then compare the store's answers with
 * what lies on disk. Stamps reach the folder either through the store itself or planted by hand,
 * and it is the planted ones that show what is refused. Two tests fork, so that a concurrent
 * writer and a failing writer are separate processes.
 */
#include "nomvel/engine/work_seed_store.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"

namespace nomvel::engine {
namespace {

namespace fs = std::filesystem;

// Declare this before the store in a test: locals are destroyed in reverse order, so the store
// closes and removes its pin while the folder still exists. The path must be free of links because
// opening refuses a root reached through one.
struct SeedRoot {
  std::string path;
  SeedRoot() {
    // mkdtemp overwrites the six X characters in place, so it needs a writable buffer of its own.
    std::string pattern = (fs::temp_directory_path() / "seed-store-XXXXXX").string();
    path = ::mkdtemp(pattern.data());
    // The temporary folder itself may be reached through a link on some systems: use its exact form.
    path = fs::canonical(path).string();
  }
  ~SeedRoot() {
    // The error_code overload keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
  std::string seed() const { return path + "/" + std::string(kWorkSeedFolder); }
};

// The temporary stream closes at the end of its statement, so the content is on file before the
// mode changes. The explicit chmod gives exactly the wanted mode, which creation alone would not,
// as the umask filters it. A failed ASSERT here returns from this helper only, not from the
// calling test.
void write_seed_file(const std::string& path, std::string_view content, mode_t mode = 0600) {
  std::ofstream(path, std::ios::binary) << content;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// Counts pins, stamps and pending files alike; directory_iterator leaves out the dot entries.
std::size_t seed_entries(const std::string& folder) {
  return static_cast<std::size_t>(std::distance(fs::directory_iterator(folder), fs::directory_iterator()));
}

TEST(WorkSeedStore, OpeningCreatesAPrivateFolderAndClosingRemovesThePin) {
  SeedRoot root;
  {
    auto store = open_work_seed_store(root.path);
    ASSERT_TRUE(store);
    struct stat st {};
    ASSERT_EQ(::stat(root.seed().c_str(), &st), 0);
    // The mask 07777 takes in the set-id and sticky bits, so those must be clear too.
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(store->path(), root.seed());
    EXPECT_TRUE(store->pin_name().starts_with("pin-"));
    // The prefix takes 4 characters and leaves 26, the length of a ULID in text form.
    EXPECT_EQ(store->pin_name().size(), 30u);
    EXPECT_TRUE(fs::exists(root.seed() + "/" + store->pin_name()));
    // A second opener (another process) finds the folder made and adds its own pin.
    auto second = open_work_seed_store(root.path);
    ASSERT_TRUE(second);
    EXPECT_EQ(seed_entries(root.seed()), 2u);
  }
  // Both stores went out of scope with the block, so the count falls from 2 to 0 while the folder
  // itself stays.
  EXPECT_EQ(seed_entries(root.seed()), 0u) << "closing removes the pins";
  EXPECT_TRUE(fs::exists(root.seed()));
}

TEST(WorkSeedStore, RootsAndFoldersThatCannotBeTrustedAreRefused) {
  struct Row {
    const char* name;
    std::function<std::string(SeedRoot&)> prepare;  // answers the root to open
  };
  const std::vector<Row> rows = {
      {"relative", [](SeedRoot&) { return std::string("relative/root"); }},
      {"not canonical", [](SeedRoot& r) { return r.path + "/./"; }},
      {"dot dot", [](SeedRoot& r) { return r.path + "/x/.."; }},
      {"empty component", [](SeedRoot& r) { return "/" + r.path; }},
      {"symlinked ancestor",
       [](SeedRoot& r) {
         // The target folder really exists and only a middle component is a link, so the refusal
         // cannot come from a missing path.
         fs::create_directory(r.path + "/real");
         fs::create_directory(r.path + "/real/inner");
         fs::create_directory_symlink(r.path + "/real", r.path + "/link");
         return r.path + "/link/inner";
       }},
      {"seed folder is a link",
       [](SeedRoot& r) {
         // This overload copies the attributes of its second argument. With the mode then set to
         // 0700, the link is the only thing wrong with the seed folder.
         fs::create_directory(r.path + "/elsewhere", r.path);
         ::chmod((r.path + "/elsewhere").c_str(), 0700);
         fs::create_directory_symlink(r.path + "/elsewhere", r.seed());
         return r.path;
       }},
      {"seed folder mode 0750",
       [](SeedRoot& r) {
         fs::create_directory(r.seed());
         ::chmod(r.seed().c_str(), 0750);
         return r.path;
       }},
      {"seed folder of another owner",
       [](SeedRoot& r) {
         fs::create_directory(r.seed());
         ::chmod(r.seed().c_str(), 0700);
         // Giving a folder to another user normally takes root privileges, so this row needs a
         // privileged run.
         EXPECT_EQ(::chown(r.seed().c_str(), ::geteuid() + 1000, ::getegid()), 0);
         return r.path;
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SeedRoot root;
    const std::string target = row.prepare(root);
    EXPECT_FALSE(open_work_seed_store(target).has_value());
  }
}

TEST(WorkSeedStore, SeedFolderWithAnAccessListIsRefused) {
  SeedRoot root;
  fs::create_directory(root.seed());
  ::chmod(root.seed().c_str(), 0700);
  // An access list that names one more user: user::rwx, user:4242:rwx, group::---, mask::rwx, other::---.
  const unsigned char acl[] = {2,    0, 0, 0,                           // version 2
                               1,    0, 7, 0, 0xff, 0xff, 0xff, 0xff,   // user_obj
                               2,    0, 7, 0, 0x92, 0x10, 0,    0,      // user 4242
                               4,    0, 0, 0, 0xff, 0xff, 0xff, 0xff,   // group_obj
                               0x10, 0, 7, 0, 0xff, 0xff, 0xff, 0xff,   // mask
                               0x20, 0, 0, 0, 0xff, 0xff, 0xff, 0xff};  // other
  // Mode and owner were set correctly beforehand, so the list is the one thing that differs from
  // an acceptable folder. Where the attribute cannot be set there is nothing to test, hence the
  // skip.
  if (::setxattr(root.seed().c_str(), "system.posix_acl_access", acl, sizeof acl, 0) != 0) {
    GTEST_SKIP() << "this file system keeps no access lists";
  }
  EXPECT_FALSE(open_work_seed_store(root.path).has_value());
}

TEST(WorkSeedStore, StampsAreExactlyTheirFiveBytesAndInvalidOnesAreNeverRewritten) {
  // Each row plants one defective stamp at the given path, and every other property is left
  // acceptable.
  struct Row {
    const char* name;
    std::function<void(const std::string& path)> make;
  };
  const std::vector<Row> rows = {
      {"six bytes", [](const std::string& p) { write_seed_file(p, "CWS1\n\n"); }},
      {"carriage return", [](const std::string& p) { write_seed_file(p, "CWS1\r"); }},
      {"group readable", [](const std::string& p) { write_seed_file(p, "CWS1\n", 0640); }},
      {"other readable", [](const std::string& p) { write_seed_file(p, "CWS1\n", 0604); }},
      {"second hard link",
       [](const std::string& p) {
         // The content and mode are right, but the extra name raises the link count to 2.
         write_seed_file(p, "CWS1\n");
         ASSERT_EQ(::link(p.c_str(), (p + ".twin").c_str()), 0);
       }},
      {"another owner",
       [](const std::string& p) {
         write_seed_file(p, "CWS1\n");
         ASSERT_EQ(::chown(p.c_str(), ::geteuid() + 1000, ::getegid()), 0);
       }},
      {"a link to a valid stamp",
       [](const std::string& p) {
         write_seed_file(p + ".real", "CWS1\n");
         fs::create_symlink(p + ".real", p);
       }},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    SeedRoot root;
    auto store = open_work_seed_store(root.path);
    ASSERT_TRUE(store);
    const std::string name = origin_stamp_name("a.example", true, 443);
    const std::string path = root.seed() + "/" + name;
    row.make(path);
    // An ASSERT that fails inside a row's lambda leaves only the lambda, so the test has to stop
    // itself here.
    if (testing::Test::HasFatalFailure()) return;
    // lstat looks at the link itself in the last row, where stat would follow it to the valid
    // stamp.
    struct stat before {};
    ASSERT_EQ(::lstat(path.c_str(), &before), 0);
    EXPECT_EQ(read_seed_stamp(*store, name), SeedStamp::Invalid);
    EXPECT_FALSE(write_seed_stamp(*store, name));
    EXPECT_FALSE(stamp_origin(*store, "a.example", true, 443));
    struct stat after {};
    ASSERT_EQ(::lstat(path.c_str(), &after), 0);
    // A replacement by rename would change the inode, and a rewrite in place would shrink the
    // six-byte row from 6 to 5. Both must stay as they were.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_size, before.st_size);
  }
}

TEST(WorkSeedStore, OriginStampsAreNamedByTheHostDigestAndListedSorted) {
  SeedRoot root;
  auto store = open_work_seed_store(root.path);
  ASSERT_TRUE(store);
  EXPECT_EQ(origin_stamp_name("a.example", true, 443), "store-" + core::work::sha256_hex("a.example") + "-1-443.stamp");
  // The ports go in as 8443, 80, 443 and 443 again, so the listing below can pass only if it sorts
  // and the repeat adds nothing.
  EXPECT_TRUE(stamp_origin(*store, "a.example", true, 8443));
  EXPECT_TRUE(stamp_origin(*store, "a.example", false, 80));
  EXPECT_TRUE(stamp_origin(*store, "a.example", true, 443));
  EXPECT_TRUE(stamp_origin(*store, "a.example", true, 443)) << "a valid stamp is success";
  EXPECT_TRUE(stamp_origin(*store, "b.example", true, 443));
  const auto listed = list_origin_stamps(*store, "a.example");
  ASSERT_TRUE(listed);
  // Pairs are ordered by port first. The stamp of b.example is absent because its name carries
  // another digest.
  EXPECT_EQ(*listed, (std::vector<std::pair<std::uint16_t, bool>>{{80, false}, {443, true}, {8443, true}}));
  std::ifstream in(root.seed() + "/" + origin_stamp_name("a.example", true, 443), std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "CWS1\n");
  for (const auto& entry : fs::directory_iterator(root.seed())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("pending-")) << entry.path();
  }
  // Refused in turn: port zero, an empty host, a control byte, and 254 characters, one more than a
  // DNS name may have.
  EXPECT_FALSE(stamp_origin(*store, "a.example", true, 0));
  EXPECT_FALSE(stamp_origin(*store, "", true, 443));
  EXPECT_FALSE(stamp_origin(*store, "a\x01.example", true, 443));
  EXPECT_FALSE(stamp_origin(*store, std::string(254, 'a'), true, 443));
}

TEST(WorkSeedStore, AHostHoldsEightOriginsAndTheStoreTwoHundredFiftySixHosts) {
  SeedRoot root;
  auto store = open_work_seed_store(root.path);
  ASSERT_TRUE(store);
  for (std::uint16_t port = 1; port <= 8; ++port) ASSERT_TRUE(stamp_origin(*store, "many.example", true, port));
  EXPECT_FALSE(stamp_origin(*store, "many.example", true, 9)) << "the ninth origin";
  // many.example is the first host and this loop adds 255 more, which fills the store at 256. Each
  // of these holds one origin, so h1.example can still take a second one below.
  for (int i = 1; i < 256; ++i) ASSERT_TRUE(stamp_origin(*store, "h" + std::to_string(i) + ".example", true, 443));
  EXPECT_FALSE(stamp_origin(*store, "new.example", true, 443)) << "a 257th host";
  EXPECT_TRUE(stamp_origin(*store, "h1.example", false, 80)) << "a further origin of a known host";
}

TEST(WorkSeedStore, AListingFailsOnAnyNonCanonicalOriginName) {
  const std::string digest = core::work::sha256_hex("x.example");
  std::string upper = digest;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // The names break one rule each: digest in upper case, port zero, a plus sign, a leading zero, a
  // flag other than 0 or 1, a port above 65535, and no digest at all.
  for (const std::string& bad :
       {"store-" + upper + "-1-443.stamp", "store-" + digest + "-1-0.stamp", "store-" + digest + "-1-+443.stamp",
        "store-" + digest + "-1-0443.stamp", "store-" + digest + "-2-443.stamp", "store-" + digest + "-1-65536.stamp",
        std::string("store-short.stamp")}) {
    SCOPED_TRACE(bad);
    SeedRoot root;
    auto store = open_work_seed_store(root.path);
    ASSERT_TRUE(store);
    write_seed_file(root.seed() + "/" + bad, "CWS1\n");
    // The content is a valid stamp and the host asked for is a different one, yet a single bad
    // name fails the whole listing and blocks new stamps.
    EXPECT_FALSE(list_origin_stamps(*store, "a.example").has_value());
    EXPECT_FALSE(stamp_origin(*store, "a.example", true, 443));
  }
  SeedRoot root;
  auto store = open_work_seed_store(root.path);
  ASSERT_TRUE(store);
  write_seed_file(root.seed() + "/notes.txt", "anything");
  EXPECT_TRUE(list_origin_stamps(*store, "a.example").has_value()) << "names not beginning with store- are skipped";
}

TEST(WorkSeedStore, AddressStampNamesHaveBoundsAndAFixedDigest) {
  const std::string address = "https://a.example/path?q=1";
  const auto name = address_stamp_name("ctx-1", address);
  ASSERT_TRUE(name);
  // The golden vector of the format: the tag, the identifier, a zero byte and the address.
  EXPECT_EQ(*name, core::work::sha256_hex(std::string("nomvel seed addr1\0ctx-1\0", 24) + address) + ".stamp");
  // The literal pins the format independently of sha256_hex, which the comparison above relies on.
  EXPECT_EQ(*name, "17670cb9a85540fd3fbccfc7897dd6c67df972719bc7c4345fe734ce64d39c14.stamp");
  // The prefix is 18 characters long, so the total is 2049, one over the limit; the first 2048
  // characters are still accepted.
  const std::string long_address = "https://a.example/" + std::string(2049 - 18, 'a');
  ASSERT_EQ(long_address.size(), 2049u);
  EXPECT_TRUE(address_stamp_name("c", long_address.substr(0, 2048)).has_value());
  EXPECT_FALSE(address_stamp_name("c", long_address).has_value());
  EXPECT_FALSE(address_stamp_name("c", "https://A.example/").has_value()) << "the parser writes it back lower-cased";
  EXPECT_FALSE(address_stamp_name("c", "https://a.example").has_value()) << "the parser adds the path";
  // The identifier must have 1 to 128 characters, and a byte outside ASCII is refused.
  EXPECT_FALSE(address_stamp_name("", address).has_value());
  EXPECT_TRUE(address_stamp_name(std::string(128, 'c'), address).has_value());
  EXPECT_FALSE(address_stamp_name(std::string(129, 'c'), address).has_value());
  EXPECT_FALSE(address_stamp_name("c\x80", address).has_value());

  SeedRoot root;
  auto store = open_work_seed_store(root.path);
  ASSERT_TRUE(store);
  EXPECT_EQ(check_address_stamp(*store, "ctx-1", address), SeedStamp::Missing);
  ASSERT_TRUE(write_seed_stamp(*store, *name));
  EXPECT_EQ(check_address_stamp(*store, "ctx-1", address), SeedStamp::Valid);
  EXPECT_EQ(check_address_stamp(*store, "ctx-2", address), SeedStamp::Missing);
  // An address that has no stamp name answers Invalid, not Missing.
  EXPECT_EQ(check_address_stamp(*store, "ctx-1", "https://A.example/"), SeedStamp::Invalid);
}

TEST(WorkSeedStore, TwoProcessesWritingOneStampBothSucceed) {
  SeedRoot root;
  const std::string name = origin_stamp_name("race.example", true, 443);
  std::vector<pid_t> children;
  for (int i = 0; i < 2; ++i) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      // A forked child shares its parent's pool of random identifier bytes: drawing it empty makes the child's names
      // its own, as a separately started process's are.
      for (int n = 0; n < 64; ++n) (void)core::new_ulid();
      auto store = open_work_seed_store(root.path);
      bool ok = store.has_value();
      // Only the early rounds can race to create the stamp; later ones find it there and must
      // still report success.
      for (int round = 0; ok && round < 50; ++round) ok = write_seed_stamp(*store, name);
      // _exit runs no destructors, which keeps the child from deleting the shared root. The store
      // must therefore be closed by hand, or its pin would stay and spoil the final count.
      store.reset();  // its pin goes with it
      ::_exit(ok ? 0 : 1);
    }
    children.push_back(pid);
  }
  // Both children must have ended before the folder is counted.
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto store = open_work_seed_store(root.path);
  ASSERT_TRUE(store);
  EXPECT_EQ(read_seed_stamp(*store, name), SeedStamp::Valid);
  EXPECT_EQ(seed_entries(root.seed()), 2u) << "the stamp and this store's pin: no pending file left";
}

TEST(WorkSeedStore, AFailedWriteLeavesNoPendingFileAndARenamedStoreIsNoticed) {
  SeedRoot root;
  auto store = open_work_seed_store(root.path);
  ASSERT_TRUE(store);
  // A write that fails after the pending file exists: no file may grow past zero bytes in the writing process.
  const std::string name = origin_stamp_name("a.example", true, 443);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    // With SIGXFSZ ignored, a write past the limit returns an error instead of killing the child.
    // The limit is set after the fork, so the parent can still write, and the exit code is 0 when
    // the stamp write fails.
    const rlimit none{0, 0};
    ::setrlimit(RLIMIT_FSIZE, &none);
    ::_exit(write_seed_stamp(*store, name) ? 1 : 0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the write failed";
  for (const auto& entry : fs::directory_iterator(root.seed())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("pending-")) << entry.path();
  }
  EXPECT_EQ(read_seed_stamp(*store, name), SeedStamp::Missing);
  // The store was opened under the old path, which now leads nowhere. A stamp that was never
  // written then reads as Invalid, where an intact store would answer Missing.
  fs::rename(root.seed(), root.path + "/moved");
  EXPECT_EQ(read_seed_stamp(*store, "x.stamp"), SeedStamp::Invalid);
  EXPECT_FALSE(stamp_origin(*store, "b.example", true, 443));
}

}  // namespace
}  // namespace nomvel::engine
