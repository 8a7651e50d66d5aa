/*
 * Checks the vault's file form at byte level: a vault from the fixture is turned into bytes, one
 * spot is changed, and the result goes through parsing and, where that succeeds, through unlocking
 * with the master password. Parse cases break plain header fields at fixed offsets, while tamper
 * cases change bytes that still parse, so their fault shows only at unlock. The later tests use
 * real files in a private folder and look at replacement, leftover temporaries, failed writes and
 * the size limit.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "nomvel/vault/format.hpp"
#include "nomvel/vault/vault.hpp"
#include "vault_fixture.hpp"

namespace vault_format_test {

using namespace nomvel::vault;
using namespace vault_fixture;
using enum VaultErrorKind;

// A well-formed empty vault file with the header fields at their places.
std::string empty_file() { return vault_file_bytes(new_vault()); }

// Fields are little-endian: 4,097 is 0x1001 and is stored as 01 10. The bytes are overwritten in
// place, so `at + 1` must lie inside the string; a case that also cuts the file patches first.
void set_u16(std::string& bytes, std::size_t at, std::uint16_t v) {
  bytes[at] = static_cast<char>(v & 0xFF);
  bytes[at + 1] = static_cast<char>(v >> 8);
}
// Low byte first as well: 524,289 is 0x00080001 and becomes 01 00 08 00.
void set_u32(std::string& bytes, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

TEST(VaultFile, AnEmptyVaultIs138BytesAndReadsBackLocked) {
  const std::string bytes = empty_file();
  // The body length sits at offset 114 and takes four bytes, so the sealed body starts at 118; its
  // 20 bytes bring the file to 138.
  EXPECT_EQ(bytes.size(), 138u);
  // The length is given because the eighth magic byte is NUL; built from the bare literal, the
  // expected string would end after seven.
  EXPECT_EQ(bytes.substr(0, 8), std::string("NMVLVLT\0", 8));
  auto parsed = parse_vault_file(bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->sealed_body.size(), 20u);  // four bytes of count and the tag
  EXPECT_FALSE(parsed->header.extension);
  EXPECT_EQ(parsed->header.params, kCheapParams);
  auto vault = vault_from_file_bytes(bytes);
  ASSERT_TRUE(vault);
  EXPECT_FALSE(vault->unlocked);
  // Nonces and sealed bytes are carried over unchanged, so a locked vault can be written out again
  // without the password.
  EXPECT_EQ(vault_file_bytes(*vault), bytes);
}

struct ParseCase {
  const char* name;
  void (*mutate)(std::string&);
  VaultErrorKind expected;
};

// Several rows sit right at a bound. With two lanes, memory 15 is one short of 2 * 8 = 16. An
// extension length of 4,096 passes the limit and then fails because the file lacks those bytes,
// while 4,097 is refused as Limit. Body length 15 cannot hold the 16-byte tag, and 21 is one more
// than the 20 bytes present. Rows with two faults fix which is reported: the version wins over the
// missing rest, and the parameters win over a cut at 30 bytes.
const ParseCase kParseCases[] = {
    {"nine bytes", [](std::string& b) { b.resize(9); }, Malformed},
    {"wrong magic", [](std::string& b) { b[6] = 'X'; }, Malformed},
    {"version 2", [](std::string& b) { set_u16(b, 8, 2); }, UnsupportedVersion},
    {"version 2, cut at ten bytes", [](std::string& b) { set_u16(b, 8, 2), b.resize(10); }, UnsupportedVersion},
    {"exactly ten bytes", [](std::string& b) { b.resize(10); }, Malformed},
    {"variant 2", [](std::string& b) { b[10] = 2; }, UnsupportedVersion},
    {"reserved byte 1", [](std::string& b) { b[11] = 1; }, Malformed},
    {"cut inside the parameters", [](std::string& b) { b.resize(20); }, Malformed},
    {"iterations 11", [](std::string& b) { set_u32(b, 16, 11); }, InvalidKdfParams},
    {"iterations 0", [](std::string& b) { set_u32(b, 16, 0); }, InvalidKdfParams},
    {"parallelism 5", [](std::string& b) { set_u32(b, 20, 5); }, InvalidKdfParams},
    {"memory 524,289", [](std::string& b) { set_u32(b, 12, 524'289); }, InvalidKdfParams},
    {"memory below 8 per lane", [](std::string& b) { set_u32(b, 12, 15), set_u32(b, 20, 2); }, InvalidKdfParams},
    {"parameters checked before the length", [](std::string& b) { set_u32(b, 16, 11), b.resize(30); }, InvalidKdfParams},
    {"cut inside the wrapped key", [](std::string& b) { b.resize(101); }, Malformed},
    {"extension length 4,097", [](std::string& b) { set_u16(b, 100, 4'097); }, Limit},
    {"extension longer than the rest", [](std::string& b) { set_u16(b, 100, 4'096); }, Malformed},
    {"body length 15", [](std::string& b) { set_u32(b, 114, 15); }, Malformed},
    {"body longer than the file", [](std::string& b) { set_u32(b, 114, 21); }, Malformed},
    {"one byte after the body", [](std::string& b) { b.push_back('\0'); }, Malformed},
    {"cut inside the body nonce", [](std::string& b) { b.resize(110); }, Malformed},
};

TEST(VaultFile, ParsingRefusesInFileOrder) {
  const std::string good = empty_file();
  for (const auto& c : kParseCases) {
    // Each case patches its own copy, so one mutation cannot leak into the next.
    std::string bytes = good;
    c.mutate(bytes);
    auto parsed = parse_vault_file(bytes);
    // Stops the test here, since calling error() on a result that holds a value is undefined.
    ASSERT_FALSE(parsed) << c.name;
    EXPECT_EQ(vault_error_name(parsed.error().kind), vault_error_name(c.expected)) << c.name;
  }
}

TEST(VaultFile, SizeLimitIsTheWholeFile) {
  // Zero bytes cannot match the magic, so the two sizes give different errors: at the limit the
  // content is looked at, one byte more is refused for its size.
  std::string bytes(kVaultFileLimit, '\0');
  auto at_limit = parse_vault_file(bytes);
  ASSERT_FALSE(at_limit);
  EXPECT_EQ(at_limit.error().kind, Malformed);  // passes the size check, fails on the magic
  bytes.push_back('\0');
  EXPECT_EQ(parse_vault_file(bytes).error().kind, Limit);
}

TEST(VaultFile, AnExtensionBlockIsKeptAndBoundIntoTheBody) {
  auto vault = vault_with_logins();
  // The explicit length keeps the NUL in the middle, which shows that the block is treated as raw
  // bytes and not as a C string.
  vault.header.extension = std::string("opaque\0block", 12);
  // The body seal covers the extension, so the body must be sealed again after the header changes;
  // without this step the unlock below would fail as Tampered.
  ASSERT_TRUE(persist_vault_entries(vault));
  const std::string bytes = vault_file_bytes(vault);
  auto reread = vault_from_file_bytes(bytes);
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->header.extension, vault.header.extension);
  ASSERT_TRUE(unlock_vault(*reread, kMaster));
  EXPECT_EQ(list_vault_logins(*reread), list_vault_logins(vault));
  EXPECT_EQ(vault_file_bytes(*reread), bytes);
}

// Which seal each changed byte breaks: the wrap (a wrong password, as far as anyone can tell) or the body.
struct TamperCase {
  const char* name;
  std::size_t offset;
  VaultErrorKind expected;
};

// Offsets count on the four-byte extension set in the test: it fills 102 to 105, the 12-byte body
// nonce starts at 106, the body length at 118 and the sealed body at 122. A different extension
// length would move everything after it.
const TamperCase kTamperCases[] = {
    {"salt", 24, WrongPassword},          {"memory parameter", 12, WrongPassword},
    {"wrap nonce", 40, WrongPassword},    {"wrapped key", 60, WrongPassword},
    {"extension block", 102, Tampered},   {"body nonce", 108, Tampered},
    {"sealed body", 125, Tampered},       {"body tag", 0, Tampered},  // offset 0: the last byte
};

TEST(VaultFile, EveryFieldIsAuthenticated) {
  auto vault = vault_with_logins();
  vault.header.extension = std::string(4, 'x');
  ASSERT_TRUE(persist_vault_entries(vault));
  const std::string good = vault_file_bytes(vault);
  for (const auto& c : kTamperCases) {
    std::string bytes = good;
    const std::size_t at = c.offset == 0 ? bytes.size() - 1 : c.offset;
    // Flipping the top bit turns the low memory byte from 64 into 192, still an accepted value.
    // The file therefore parses, and the change is noticed only because it leads to a different
    // unwrapping.
    bytes[at] = static_cast<char>(bytes[at] ^ (c.offset == 12 ? 0x80 : 0x01));
    auto locked = vault_from_file_bytes(bytes);
    ASSERT_TRUE(locked) << c.name;
    auto unlocked = unlock_vault(*locked, kMaster);
    ASSERT_FALSE(unlocked) << c.name;
    EXPECT_EQ(vault_error_name(unlocked.error().kind), vault_error_name(c.expected)) << c.name;
    // A failed unlock must not leave a half-opened vault behind.
    EXPECT_FALSE(locked->unlocked) << c.name;
  }
}

TEST(VaultFile, ASecretMovedToAnotherEntryFailsToOpen) {
  auto vault = vault_with_logins();
  auto& entries = vault.unlocked->entries;
  // Ciphertext and nonce move together and the key stays the same, so only the secret's binding to
  // its own entry can make the opening fail. Entry 0 is read afterwards to show that the original
  // still opens.
  entries[1].sealed_secret = entries[0].sealed_secret;
  entries[1].secret_nonce = entries[0].secret_nonce;
  auto moved = reveal_vault_login(vault, entries[1].id);
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().kind, Tampered);
  auto own = reveal_vault_login(vault, entries[0].id);
  ASSERT_TRUE(own);
  EXPECT_EQ(own->password.view(), "pw-alice");
  EXPECT_EQ(own->note.view(), "note a");
}

// The list is sealed with the right key, so decryption succeeds and the refusal has to come from
// checking the entries. That is why Malformed is expected and not Tampered.
TEST(VaultFile, ABodyThatDecryptsButRepeatsALoginOrAnIdIsMalformed) {
  for (const bool repeat_id : {false, true}) {
    auto vault = vault_with_logins();
    auto entries = vault.unlocked->entries;
    VaultEntry copy = entries[0];
    if (!repeat_id) {
      copy.id[0] ^= 1;
      // The changed id needs a newly sealed secret, because a secret opens only for the entry it
      // was sealed for. Origin and username stay the same, leaving the repeated login as the one
      // fault.
      ASSERT_TRUE(seal_entry_secret(vault.unlocked->key, copy, "other", ""));
    } else {
      copy.username = "someone else";
    }
    entries.push_back(copy);
    // Seals the altered list passed by pointer, not the vault's own entries.
    ASSERT_TRUE(persist_vault_entries(vault, &entries));
    auto reread = vault_from_file_bytes(vault_file_bytes(vault));
    ASSERT_TRUE(reread);
    auto unlocked = unlock_vault(*reread, kMaster);
    ASSERT_FALSE(unlocked) << repeat_id;
    EXPECT_EQ(unlocked.error().kind, Malformed) << repeat_id;
  }
}

TEST(VaultFile, WritingReplacesTheFileAndLeavesNoTemporaryFile) {
  Folder folder;
  const std::string path = folder.file("01JABCDEFGHJKMNPQRSTVWXYZ0.vault");
  write_file(path, "old");
  auto vault = vault_with_logins();
  ASSERT_TRUE(save_vault_file(vault, path));
  // Only the vault itself may remain; a temporary file left in the folder would make this 2.
  EXPECT_EQ(folder.entries(), 1u);
  auto bytes = read_vault_file(path);
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, vault_file_bytes(vault));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// What a save killed before its rename leaves behind: a temporary copy holding an older entry list. Opening the vault
// and every successful save remove those of this vault file, and nothing else.
TEST(VaultFile, StaleTemporariesAreRemovedWhenTheVaultOpensAndAfterASave) {
  struct Entry {
    const char* name;
    bool stale;
  };
  static constexpr Entry kEntries[] = {
      {".v.vault.0123456789abcdef.tmp", true},
      {".v.vault.fedcba9876543210.tmp", true},
      {".w.vault.0123456789abcdef.tmp", false},   // another profile's vault
      {".v.vault.0123456789ABCDEF.tmp", false},   // never written with upper-case digits
      {".v.vault.0123456789abcde.tmp", false},    // 15 digits
      {".v.vault.0123456789abcdef.tmp~", false},
      {"v.vault.0123456789abcdef.tmp", false},
      {"notes.txt", false},
  };
  for (const bool by_save : {false, true}) {
    SCOPED_TRACE(by_save ? "after a save" : "at opening");
    Folder folder;
    const std::string path = folder.file("v.vault");
    auto vault = vault_with_logins();
    // The first save comes before the leftovers are planted, as a successful save would sweep them
    // away and leave nothing for the step under test.
    ASSERT_TRUE(save_vault_file(vault, path));
    for (const Entry& e : kEntries) write_file(folder.file(e.name), "an older entry list");
    if (by_save) {
      ASSERT_TRUE(save_vault_file(vault, path));
    } else {
      ASSERT_TRUE(read_vault_file(path));
    }
    for (const Entry& e : kEntries) EXPECT_EQ(std::filesystem::exists(folder.file(e.name)), !e.stale) << e.name;
    // The sweep must spare the vault file, whose name is the core of the stale names.
    EXPECT_EQ(read_file(path), vault_file_bytes(vault));
  }
  // A vault that does not exist yet is opened (and refused) all the same: its temporaries still go.
  Folder folder;
  write_file(folder.file(".none.vault.0123456789abcdef.tmp"), "x");
  EXPECT_FALSE(read_vault_file(folder.file("none.vault")));
  EXPECT_EQ(folder.entries(), 0u);
}

TEST(VaultFile, AFailedWriteKeepsTheOldFile) {
  Folder folder;
  const std::string path = folder.file("p.vault");
  write_file(path, "old");
  // A read-only folder refuses the temporary file (root ignores the mode, so a missing folder stands in there).
  const bool root = ::geteuid() == 0;
  // Both ways block the creation of the temporary file: for root the parent folder is missing, for
  // others it is not writable. The old file at `path` is checked in either case.
  const std::string target = root ? folder.file("missing/p.vault") : path;
  if (!root) ::chmod(folder.path().c_str(), 0500);
  auto written = write_vault_file(target, "new bytes");
  ::chmod(folder.path().c_str(), 0700);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().kind, Io);
  EXPECT_EQ(read_file(path), "old");
  // Counts just the old file, so the failed write left no partial temporary either.
  EXPECT_EQ(folder.entries(), 1u);

  // A path ending in a slash has no file name to derive a temporary from, and is refused as
  // invalid input.
  auto no_name = write_vault_file(folder.path() + "/", "x");
  ASSERT_FALSE(no_name);
  EXPECT_EQ(no_name.error(), (VaultError{Io, nomvel::platform::FsErrorKind::invalid_input, 0}));
}

TEST(VaultFile, ReadingRefusesAFileOverTheLimit) {
  Folder folder;
  const std::string path = folder.file("big.vault");
  write_file(path, "");
  // Growing the empty file with truncate gives it a size one over the limit without writing that
  // much data.
  ASSERT_EQ(::truncate(path.c_str(), static_cast<off_t>(kVaultFileLimit + 1)), 0);
  auto big = read_vault_file(path);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().kind, Limit);
  auto missing = read_vault_file(folder.file("none.vault"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind, Io);
  EXPECT_EQ(missing.error().io, nomvel::platform::FsErrorKind::not_found);
}

}  // namespace vault_format_test
