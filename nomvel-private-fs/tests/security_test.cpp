/*
 * Exercises the decoding of access lists, the judgement of a node's owner, mode and lists, and the
 * report of its entries as text. Nearly all input is a hand-built SecuritySummary, so nodes owned
 * by root or by a stranger can be tried without creating them; the last test reads a real file.
 * Three checks differ in strictness: one for ancestor folders, one for private nodes with an exact
 * mode, and one that also accepts read-only nodes. Reporting takes two steps, first collecting
 * entries from a summary and then writing their identities, and either step can fail.
 */
#include "nomvel/private_fs/security.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "acl_bytes.hpp"

namespace security_test {

using namespace nomvel::private_fs;
using nomvel::private_fs::test_support::acl_bytes;
using nomvel::private_fs::test_support::acl_with_user;

// Stands for a stranger, which holds as long as the tests do not run under this very user id.
constexpr std::uint32_t kOther = 12345;

TEST(ParseAcl, ReadsEntriesAndRefusesMalformedOrOversizedLists) {
  const auto entries = parse_acl(acl_with_user(kOther, 6));
  ASSERT_TRUE(entries.has_value());
  ASSERT_EQ(entries->size(), 5u);
  // The named user comes second, after the owner's entry, with its permission bits and id
  // unchanged.
  EXPECT_EQ((*entries)[1], (AclEntry{AclTag::user, 6, kOther}));

  // An empty list encodes to its four-byte header alone. The loop appends entries with their own
  // header cut off by substr(4), so the result is one header followed by exactly kMaxAclEntries
  // entries.
  std::string at_bound = acl_bytes({});
  std::string over_bound = acl_bytes({});
  for (std::size_t i = 0; i < kMaxAclEntries; ++i) at_bound += acl_bytes({{AclTag::user, 4, 1000}}).substr(4);
  // One entry past the bound. It has its own error, so an oversized list can be told from a
  // malformed one.
  over_bound = at_bound + acl_bytes({{AclTag::user, 4, 1000}}).substr(4);
  EXPECT_EQ(parse_acl(at_bound)->size(), kMaxAclEntries);
  EXPECT_EQ(parse_acl(over_bound).error(), PrivateFsError::ByteBoundExceeded);

  // An entry takes eight bytes after the four-byte header, so cutting at 10 leaves six bytes of
  // the first entry.
  const std::string malformed[] = {
      "",
      acl_bytes({{AclTag::user_obj, 7, 0}}, 1),              // another version
      acl_bytes({{AclTag::user_obj, 7, 0}}).substr(0, 10),   // a partial entry
      acl_bytes({{static_cast<AclTag>(0x40), 7, 0}}),        // an unknown tag
  };
  for (const auto& bytes : malformed) EXPECT_EQ(parse_acl(bytes).error(), PrivateFsError::Unsafe);
}

// The group id is fixed at 0, so the cases built with this helper vary only in owner, mode and
// lists.
SecuritySummary summary(std::uint32_t owner, std::uint32_t mode, std::string access_acl = {},
                        std::string default_acl = {}) {
  return SecuritySummary{owner, 0, mode, std::move(access_acl), std::move(default_acl)};
}

TEST(CheckAncestorSecurity, AllowsOnlyTheUserAndRootToChangeAFolder) {
  const std::uint32_t me = current_user();
  struct Case {
    const char* label;
    SecuritySummary summary;
    bool passes;
  };
  // Where an access list is present, the group bits of the mode hold its mask, so the list's
  // entries decide: 0770 passes when the named writer is root and fails when it is a stranger,
  // while 0775 without a list fails on the group bit itself. The sticky bit excuses other writers,
  // since in such a folder they cannot rename or delete entries that belong to someone else.
  // Default entries affect nodes created later, not access to the folder itself.
  const Case cases[] = {
      {"root's 0755", summary(0, S_IFDIR | 0755), true},
      {"own 0700", summary(me, S_IFDIR | 0700), true},
      {"sticky world-writable", summary(0, S_IFDIR | 01777), true},
      {"another owner", summary(kOther, S_IFDIR | 0755), false},
      {"group-writable", summary(me, S_IFDIR | 0775), false},
      {"world-writable", summary(0, S_IFDIR | 0757), false},
      {"named user may write", summary(me, S_IFDIR | 0770, acl_with_user(kOther, 7)), false},
      {"named user may only read", summary(me, S_IFDIR | 0750, acl_with_user(kOther, 5)), true},
      {"root named with write", summary(me, S_IFDIR | 0770, acl_with_user(0, 7)), true},
      {"sticky with a writing named user", summary(me, S_IFDIR | 01770, acl_with_user(kOther, 7)), true},
      {"default entries only pass on", summary(me, S_IFDIR | 0750, {}, acl_with_user(kOther, 7)), true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(check_ancestor_security(c.summary).has_value(), c.passes) << c.label;
    if (!c.passes) {
      EXPECT_EQ(check_ancestor_security(c.summary).error(), PrivateFsError::Unsafe) << c.label;
    }
  }
}

TEST(CheckPrivateDacl, WantsTheUsersOwnExactModeWithoutAccessLists) {
  const std::uint32_t me = current_user();
  struct Case {
    const char* label;
    SecuritySummary summary;
    NodeKind kind;
    bool passes;
  };
  // The mode must match exactly, so 0500 is refused although it grants less than 0700. The file
  // with mode 0700 has the right bits for a folder and fails on its type alone. A list is refused
  // even when it names the user already owning the node. The root-owner row switches to the
  // stranger when the tests run as root, because owner 0 would then be the user.
  const Case cases[] = {
      {"own folder", summary(me, S_IFDIR | 0700), NodeKind::folder, true},
      {"own file", summary(me, S_IFREG | 0600), NodeKind::file, true},
      {"folder 0755", summary(me, S_IFDIR | 0755), NodeKind::folder, false},
      {"folder 0500", summary(me, S_IFDIR | 0500), NodeKind::folder, false},
      {"file 0700", summary(me, S_IFREG | 0700), NodeKind::file, false},
      {"file where a folder belongs", summary(me, S_IFREG | 0700), NodeKind::folder, false},
      {"another owner", summary(kOther, S_IFDIR | 0700), NodeKind::folder, false},
      {"root owner is no trust here", summary(me == 0 ? kOther : 0, S_IFDIR | 0700), NodeKind::folder, false},
      {"access list", summary(me, S_IFDIR | 0700, acl_with_user(me, 7)), NodeKind::folder, false},
      {"default list", summary(me, S_IFDIR | 0700, {}, acl_with_user(me, 7)), NodeKind::folder, false},
  };
  for (const auto& c : cases) {
    const auto result = check_private_dacl(c.summary, c.kind);
    EXPECT_EQ(result.has_value(), c.passes) << c.label;
    // A refusal has to be Unsafe too; another error would mean the check failed for a different
    // reason.
    if (!result) {
      EXPECT_EQ(result.error(), PrivateFsError::Unsafe) << c.label;
    }
  }
}

TEST(CheckExplicitAcl, TellsReadWriteFromReadOnlyAndRefusesTheRest) {
  const std::uint32_t me = current_user();
  // The answer is true for a read-only node and false for a read-write one. A result holding an
  // error equals neither value, so a refusal cannot pass for read-write here.
  EXPECT_EQ(check_explicit_acl(summary(me, S_IFREG | 0600), NodeKind::file), false);
  EXPECT_EQ(check_explicit_acl(summary(me, S_IFREG | 0400), NodeKind::file), true);
  EXPECT_EQ(check_explicit_acl(summary(me, S_IFDIR | 0700), NodeKind::folder), false);
  EXPECT_EQ(check_explicit_acl(summary(me, S_IFDIR | 0500), NodeKind::folder), true);
  // The accepted modes depend on the kind: 0500 is read-only for a folder but refused for a file,
  // and 0600 is read-write for a file but refused for a folder, which cannot be entered without
  // its execute bit.
  const std::pair<SecuritySummary, NodeKind> refused[] = {
      {summary(me, S_IFREG | 0644), NodeKind::file},
      {summary(me, S_IFREG | 0500), NodeKind::file},
      {summary(me, S_IFREG | 0600, acl_with_user(kOther, 4)), NodeKind::file},
      {summary(kOther, S_IFREG | 0600), NodeKind::file},
      {summary(me, S_IFDIR | 0600), NodeKind::folder},
  };
  for (const auto& [s, kind] : refused) EXPECT_EQ(check_explicit_acl(s, kind).error(), PrivateFsError::Unsafe);
}

TEST(AccessEntries, ReportsEachEntryWithItsIdentityAsText) {
  constexpr std::uint32_t kUndefined = kUnwritableId;
  // The owner and group entries carry the undefined id, so their identities must come from the
  // summary's own owner 1000 and group 100.
  SecuritySummary listed{1000,
                         100,
                         S_IFREG | 0640,
                         acl_bytes({{AclTag::user_obj, 6, kUndefined},
                                    {AclTag::user, 4, kOther},
                                    {AclTag::group_obj, 4, kUndefined},
                                    {AclTag::group, 5, 0},
                                    {AclTag::mask, 4, kUndefined},
                                    {AclTag::other, 0, kUndefined}}),
                         {}};
  const auto entries = access_control_entries(listed);
  ASSERT_TRUE(entries.has_value());
  const auto report = report_access_entries(*entries);
  ASSERT_TRUE(report.has_value());
  // Six entries go in and five come out, because the mask is not an identity and is left out. It
  // is not applied either: group 0 keeps its 5 although the mask is 4.
  const std::vector<ReportedAccessEntry> expected = {
      {6, kAccessAllowed, 0, "S-1-22-1-1000"}, {4, kAccessAllowed, 0, "S-1-22-1-12345"},
      {4, kAccessAllowed, 0, "S-1-22-2-100"},  {5, kAccessAllowed, 0, "S-1-22-2-0"},
      {0, kAccessAllowed, 0, "S-1-1-0"},
  };
  EXPECT_EQ(*report, expected);

  // Without a list, the three classes of the mode.
  const auto classes = access_control_entries(SecuritySummary{7, 8, S_IFDIR | 0751, {}, {}});
  ASSERT_TRUE(classes.has_value());
  // Mode 0751 splits into 7 for owner 7, 5 for group 8 and 1 for everyone.
  EXPECT_EQ(*report_access_entries(*classes), (std::vector<ReportedAccessEntry>{{7, kAccessAllowed, 0, "S-1-22-1-7"},
                                                                                {5, kAccessAllowed, 0, "S-1-22-2-8"},
                                                                                {1, kAccessAllowed, 0, "S-1-1-0"}}));

  // A list with no entries reports none.
  const auto empty = access_control_entries(SecuritySummary{1000, 100, S_IFREG | 0600, acl_bytes({}), {}});
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());
  EXPECT_TRUE(report_access_entries(*empty)->empty());
  // An unreadable list is an error and does not fall back to the mode, which would report rights
  // the list may change.
  EXPECT_EQ(access_control_entries(SecuritySummary{1000, 100, S_IFREG | 0600, "bad", {}}).error(),
            PrivateFsError::Unsafe);
}

TEST(AccessEntries, KeepsMaskTypeAndFlagsAndFailsWholeOnOneUnwritableIdentity) {
  // Masks wider than the three mode bits, a denied type and non-zero flags show that the report
  // passes these fields through without translating them.
  const std::vector<AccessControlEntry> entries = {
      {0x1F01FF, kAccessDenied, 0x13, {AccessPrincipalKind::user, 42}},
      {0x120089, kAccessAllowed, 0x03, {AccessPrincipalKind::everyone, 0}},
  };
  const auto report = report_access_entries(entries);
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(*report, (std::vector<ReportedAccessEntry>{{0x1F01FF, kAccessDenied, 0x13, "S-1-22-1-42"},
                                                       {0x120089, kAccessAllowed, 0x03, "S-1-1-0"}}));

  for (const auto kind : {AccessPrincipalKind::user, AccessPrincipalKind::group}) {
    auto broken = entries;
    // The bad entry sits between two good ones: the report must fail as a whole, not return the
    // part before it or skip over it.
    broken.insert(broken.begin() + 1, AccessControlEntry{4, kAccessAllowed, 0, {kind, kUnwritableId}});
    EXPECT_EQ(report_access_entries(broken).error(), PrivateFsError::Unsafe);
  }
  // The largest writable id is written in full.
  EXPECT_EQ(principal_sid_text({AccessPrincipalKind::group, 4'294'967'294u}), "S-1-22-2-4294967294");
  // A named entry with the undefined id, as a broken list on disk would carry it, fails the report.
  const auto named = access_control_entries(
      SecuritySummary{1000, 100, S_IFREG | 0600, acl_bytes({{AclTag::user, 4, kUnwritableId}}), {}});
  // Collecting the entries still succeeds; the undefined id is caught when it has to be written as
  // text.
  ASSERT_TRUE(named.has_value());
  EXPECT_EQ(report_access_entries(*named).error(), PrivateFsError::Unsafe);
}

TEST(AccessEntries, ReadsTheModeClassesOfARealFile) {
  char path[] = "/tmp/nomvel-access-XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp creates the file as 0600. fchmod is not subject to the umask, so the group class
  // reliably gets its read bit.
  ASSERT_EQ(fchmod(fd, 0640), 0);
  const auto report = read_access_list(fd);
  // Closed and unlinked before the assertions, so a failing one leaves no file behind.
  close(fd);
  unlink(path);
  ASSERT_TRUE(report.has_value());
  // A new file takes the effective user and group of the process; the group would differ if /tmp
  // had the setgid bit.
  EXPECT_EQ(*report, (std::vector<ReportedAccessEntry>{
                         {6, kAccessAllowed, 0, "S-1-22-1-" + std::to_string(geteuid())},
                         {4, kAccessAllowed, 0, "S-1-22-2-" + std::to_string(getegid())},
                         {0, kAccessAllowed, 0, "S-1-1-0"},
                     }));
  EXPECT_EQ(read_access_list(-1).error(), PrivateFsError::Unsafe);
}

}  // namespace
