/*
 * Checks the vault's rules in memory, without files: how addresses become origins, which texts and
 * ids are accepted, and what adding, updating, deleting, matching and unlocking do to the entry
 * list. Most tests start from the fixture's three logins and use their order, alice, bob, carol,
 * as indices 0 to 2. To show that a refused change did nothing, they compare the sealed body
 * before and after, since a successful change seals it anew.
 */
#include <gtest/gtest.h>

#include "nomvel/vault/vault.hpp"
#include "vault_fixture.hpp"

namespace vault_model_test {

using namespace nomvel::vault;
using namespace vault_fixture;
using enum VaultErrorKind;

struct OriginCase {
  std::string address;
  const char* origin;  // null: InvalidOrigin
};

const OriginCase kOrigins[] = {
    {"https://Example.COM/path?q#f", "https://example.com"},
    {"http://example.com:80/", "http://example.com"},
    {"https://example.com:8443/x", "https://example.com:8443"},
    {"HTTP://[::1]:8080", "http://[::1]:8080"},
    {"ftp://example.com/", nullptr},
    {"", nullptr},
    {"not a url", nullptr},
    {"https://example.com/" + std::string(8'192 - 20, 'a'), "https://example.com"},
    {"https://example.com/" + std::string(8'193 - 20, 'a'), nullptr},
    {"https://" + std::string(63, 'a') + "." + std::string(63, 'b') + "." + std::string(63, 'c') + "." +
         std::string(63, 'd') + "." + std::string(63, 'e') + "." + std::string(63, 'f') + "." + std::string(63, 'g') +
         "." + std::string(63, 'h') + ".example",
     nullptr},  // an origin over 512 bytes
};

TEST(VaultRules, OriginsAreTheSerializedOriginOfAnHttpAddress) {
  for (const auto& c : kOrigins) {
    auto origin = normalize_origin(c.address);
    if (c.origin == nullptr) {
      // Only the first 40 characters are printed, as some addresses run to thousands.
      ASSERT_FALSE(origin) << c.address.substr(0, 40);
      EXPECT_EQ(origin.error().kind, InvalidOrigin);
    } else {
      ASSERT_TRUE(origin) << c.address.substr(0, 40);
      EXPECT_EQ(*origin, c.origin);
    }
  }
}

TEST(VaultRules, LoginTextsAndEntryIds) {
  struct TextCase {
    std::string text;
    bool ok;
  };
  // The limit of 512 counts bytes, not characters. Control characters are refused in three forms:
  // ASCII, DEL, and U+0085, which UTF-8 writes as C2 85. The byte FF cannot occur in UTF-8 at all.
  const TextCase texts[] = {{"", true},
                            {"ünïcode user", true},
                            {std::string(512, 'u'), true},
                            {std::string(513, 'u'), false},
                            {"tab\there", false},
                            {"del\x7f", false},
                            {"c1\xc2\x85", false},
                            {"bad\xff", false}};
  for (const auto& c : texts) EXPECT_EQ(check_login_text(c.text).has_value(), c.ok) << c.text;

  const std::string good = "00112233445566778899aabbccddeeff";
  auto id = read_vault_entry_id(good);
  ASSERT_TRUE(id);
  EXPECT_EQ((*id)[0], 0x00);
  EXPECT_EQ((*id)[15], 0xff);
  EXPECT_EQ(entry_id_text(*id), good);
  // An id is exactly 32 lower-case hex digits. The bad ones have one capital, 31 digits, 33
  // digits, a leading plus sign, which common number parsers would accept, and a letter past f.
  for (const std::string& bad : {std::string("00112233445566778899aabbccddeeFf"), good.substr(1), good + "0",
                                std::string("+0112233445566778899aabbccddeeff"), std::string("g") + good.substr(1)}) {
    auto refused = read_vault_entry_id(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, InvalidText) << bad;
  }
}

TEST(VaultModel, UnlockOpensWhatWasWrittenAndRefusesAWrongPassword) {
  const auto vault = vault_with_logins();
  auto locked = vault_from_file_bytes(vault_file_bytes(vault));
  ASSERT_TRUE(locked);
  // Listing a locked vault gives an empty list, while matching reports Locked; a caller cannot
  // tell locked from empty by listing alone.
  EXPECT_TRUE(list_vault_logins(*locked).empty());
  EXPECT_EQ(match_vault_logins(*locked, "https://a.example").error().kind, Locked);
  const std::string too_long(1'025, 'x');
  // An empty or overlong password gets the same answer as a wrong one here, whereas creating a
  // vault with an empty password is InvalidText.
  for (const std::string_view wrong : {std::string_view("wrong"), std::string_view(""), std::string_view(too_long)}) {
    auto refused = unlock_vault(*locked, wrong);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, WrongPassword);
    EXPECT_FALSE(locked->unlocked);
  }
  ASSERT_TRUE(unlock_vault(*locked, kMaster));
  EXPECT_EQ(list_vault_logins(*locked), list_vault_logins(vault));
  EXPECT_TRUE(unlock_vault(*locked, "wrong"));  // already unlocked: the password is not looked at
  // Matches come in entry order, and bob's login on the other origin is left out.
  auto matched = match_vault_logins(*locked, "https://a.example");
  ASSERT_TRUE(matched);
  ASSERT_EQ(matched->size(), 2u);
  EXPECT_EQ((*matched)[0].username, "alice");
  EXPECT_EQ((*matched)[1].username, "carol");
  lock_vault(*locked);
  EXPECT_FALSE(locked->unlocked);
  EXPECT_EQ(create_vault("", kCheapParams).error().kind, InvalidText);
}

TEST(VaultModel, AddRefusesInItsOrder) {
  struct AddCase {
    const char* name;
    std::string address, username, password, note;
    VaultErrorKind expected;
  };
  // Duplicates are judged by origin and username, so another path on a.example still clashes with
  // alice. The last row has a bad origin, a bad username and an empty password at once, and the
  // origin is reported.
  const AddCase cases[] = {
      {"same site, other path", "https://a.example/elsewhere", "alice", "p", "", Duplicate},
      {"ftp", "ftp://a.example/", "dave", "p", "", InvalidOrigin},
      {"tab in username", "https://d.example/", "da\tve", "p", "", InvalidText},
      {"empty password", "https://d.example/", "dave", "", "", InvalidText},
      {"password 1,025 bytes", "https://d.example/", "dave", std::string(1'025, 'p'), "", InvalidText},
      {"note 4,097 bytes", "https://d.example/", "dave", "p", std::string(4'097, 'n'), InvalidText},
      {"bad origin before bad username", "ftp://x", "a\tb", "", "", InvalidOrigin},
  };
  auto vault = vault_with_logins();
  const std::string body = vault.sealed_body;
  for (const auto& c : cases) {
    auto added = add_vault_login(vault, c.address, c.username, c.password, c.note, kT0);
    ASSERT_FALSE(added) << c.name;
    EXPECT_EQ(vault_error_name(added.error().kind), vault_error_name(c.expected)) << c.name;
  }
  EXPECT_EQ(vault.sealed_body, body);
  EXPECT_EQ(vault.unlocked->entries.size(), 3u);

  // The accepted side of the limits: an empty username is allowed, and a note may have 4,096
  // bytes.
  auto accepted = add_vault_login(vault, "https://d.example/", "", "p", std::string(4'096, 'n'), kT0);
  ASSERT_TRUE(accepted);
  EXPECT_NE(vault.sealed_body, body);
  EXPECT_EQ(vault.unlocked->entries.back().id, *accepted);
}

TEST(VaultModel, TheTenThousandFirstAddIsLimitBeforeTheOriginIsLookedAt) {
  auto vault = new_vault();
  VaultEntry entry;
  entry.origin = "https://a.example";
  entry.sealed_secret = std::string(kVaultSealedSecretMin, 's');
  // The list is filled directly with copies of one entry, which avoids sealing thousands of
  // secrets. The repeated ids do no harm because the vault is not written and read back.
  vault.unlocked->entries.assign(kVaultEntryLimit, entry);
  auto added = add_vault_login(vault, "ftp://not-even-http", "u", "p", "", kT0);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind, Limit);
}

TEST(VaultModel, UpdateKeepsPlaceAndCreationAndReseals) {
  auto vault = vault_with_logins();
  // A copy, not a reference, because the update below changes the entry in place and the old nonce
  // is needed for comparison.
  const VaultEntry before = vault.unlocked->entries[0];

  // To its own values again: accepted, resealed with a new nonce.
  ASSERT_TRUE(update_vault_login(vault, before.id, {}, kT0 + 10));
  const VaultEntry& same = vault.unlocked->entries[0];
  EXPECT_NE(same.secret_nonce, before.secret_nonce);
  EXPECT_EQ(same.updated_ms, kT0 + 10);

  LoginChange change;
  change.origin = "https://e.example/path";
  change.password = "new";
  // The update time is raised to the creation time when the clock is earlier: kT0 - 5 becomes kT0.
  // It does not stay at the previous update's kT0 + 10, so `updated_ms` can go backwards but not
  // below `created_ms`.
  ASSERT_TRUE(update_vault_login(vault, before.id, change, kT0 - 5));  // a clock before the creation
  const VaultEntry& moved = vault.unlocked->entries[0];
  EXPECT_EQ(moved.origin, "https://e.example");
  EXPECT_EQ(moved.username, "alice");
  EXPECT_EQ(moved.created_ms, kT0);
  EXPECT_EQ(moved.updated_ms, kT0);
  auto secret = reveal_vault_login(vault, before.id);
  ASSERT_TRUE(secret);
  EXPECT_EQ(secret->password.view(), "new");
  EXPECT_EQ(secret->note.view(), "note a");  // left out: kept

  LoginChange clash;
  // Both fields are set to bob's values, since sharing only the origin or only the username is no
  // clash.
  clash.origin = "https://b.example";
  clash.username = "bob";
  EXPECT_EQ(update_vault_login(vault, before.id, clash, kT0).error().kind, Duplicate);
  EntryId unknown{};
  EXPECT_EQ(update_vault_login(vault, unknown, {}, kT0).error().kind, NotFound);
  LoginChange empty_password;
  // A password that is present but empty is refused; only an absent one means keep the old.
  empty_password.password = "";
  EXPECT_EQ(update_vault_login(vault, before.id, empty_password, kT0).error().kind, InvalidText);
}

TEST(VaultModel, DeleteClosesTheGapAndAnUnknownIdChangesNothing) {
  auto vault = vault_with_logins();
  const std::string body = vault.sealed_body;
  EntryId unknown{};
  EXPECT_EQ(delete_vault_login(vault, unknown).error().kind, NotFound);
  EXPECT_EQ(vault.sealed_body, body);
  // Copied before the deletion, as a reference into the list would then point at carol's entry.
  const EntryId middle = vault.unlocked->entries[1].id;
  ASSERT_TRUE(delete_vault_login(vault, middle));
  const auto left = list_vault_logins(vault);
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].username, "alice");
  EXPECT_EQ(left[1].username, "carol");
  EXPECT_EQ(reveal_vault_login(vault, middle).error().kind, NotFound);
  lock_vault(vault);
  // The id is already gone, yet the answer is Locked and not NotFound: the lock is checked first.
  EXPECT_EQ(delete_vault_login(vault, middle).error().kind, Locked);
}

}  // namespace vault_model_test
