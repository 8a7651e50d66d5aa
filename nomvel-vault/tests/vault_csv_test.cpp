#include <gtest/gtest.h>

#include "nomvel/vault/csv_import.hpp"
#include "vault_fixture.hpp"

namespace vault_csv_test {

using namespace nomvel::vault;
using namespace vault_fixture;
using enum VaultErrorKind;

struct RefusedText {
  const char* name;
  std::string text;
  VaultErrorKind expected;
};

const RefusedText kRefused[] = {
    {"empty", "", Malformed},
    {"only a byte-order mark", "\xEF\xBB\xBF", Malformed},
    {"only line ends", "\r\n\n", Malformed},
    {"invalid UTF-8", "url,username,password\nhttps://a.example,\xff,p\n", Malformed},
    {"quote inside an unquoted field", "url,username,password\nhttps://a.example,a\"b,p\n", Malformed},
    {"space after a closing quote", "url,username,password\n\"https://a.example\" ,u,p\n", Malformed},
    {"ends inside a quote", "url,username,password\nhttps://a.example,u,\"p\n", Malformed},
    {"two password columns", "url,username,password,password\n", Malformed},
    {"no url column", "name,username,password\n", Malformed},
    {"two notes columns", "url,username,password,notes,Notes\n", Malformed},
    {"a row with a field too many", "url,username,password\nhttps://a.example,u,p,x\n", Malformed},
    {"a row with a field too few", "url,username,password\nhttps://a.example,u\n", Malformed},
    {"33 fields", "url,username,password" + std::string(30, ',') + "\n", Limit},
    {"record over 65,536 bytes", "url,username,password\nhttps://a.example,u," + std::string(65'536, 'p') + "\n", Limit},
    {"over 8 MiB", std::string(kVaultCsvLimit + 1, 'x'), Limit},
};

TEST(VaultCsv, TextRefusalsEndTheImportBeforeTheVaultIsTouched) {
  for (const auto& c : kRefused) {
    auto vault = vault_with_logins();
    const std::string body = vault.sealed_body;
    auto counts = import_password_csv(vault, c.text, kT0);
    ASSERT_FALSE(counts) << c.name;
    EXPECT_EQ(vault_error_name(counts.error().kind), vault_error_name(c.expected)) << c.name;
    EXPECT_EQ(vault.sealed_body, body) << c.name;
  }
  // The locked check comes after the whole text was read.
  auto locked = vault_from_file_bytes(vault_file_bytes(new_vault()));
  EXPECT_EQ(import_password_csv(*locked, "url,username,password\nhttps://a.example,u,p\n", kT0).error().kind, Locked);
  EXPECT_EQ(import_password_csv(*locked, "url,password\n", kT0).error().kind, Malformed);
}

TEST(VaultCsv, TenThousandRowsAreReadAndTheNextIsLimit) {
  std::string text = "url,username,password\n";
  for (int i = 0; i < 10'001; ++i) text += "x,u,p\n";
  auto vault = new_vault();
  EXPECT_EQ(import_password_csv(vault, text, kT0).error().kind, Limit);
  text.resize(text.size() - 6);
  auto counts = import_password_csv(vault, text, kT0);
  ASSERT_TRUE(counts);
  EXPECT_EQ(counts->skipped, 10'000u);  // "x" is no address
}

TEST(VaultCsv, RowsMergeIntoTheVault) {
  const std::string text =
      "\xEF\xBB\xBF Name ,URL,UserName,  Password\t,note\r\n"
      "site,https://a.example/other,alice,pw-alice,n1\r\n"          // same password: duplicate
      "site,https://a.example/,carol,changed,n2\r\n"                // other password: skipped, entry unchanged
      "site,ftp://f.example/,dave,p,\r\n"                           // not http: skipped
      "site,https://d.example/,tab\tname,p,\r\n"                    // tab in username: skipped
      "site,https://d.example/,empty,,\r\n"                         // empty password: skipped
      "\r\n"
      "site,\"https://q.example/\",\"quo\"\"ted, name\",\"multi\nline\",\"a,b\"\n"  // added
      "site,https://n.example/,nora,first,\n"                       // added
      "site,https://n.example/x,nora,second,\n";                    // same login, other password: skipped
  auto vault = vault_with_logins();
  const Nonce nonce = vault.body_nonce;
  auto counts = import_password_csv(vault, text, kT0 + 100);
  ASSERT_TRUE(counts);
  EXPECT_EQ(*counts, (ImportCounts{2, 1, 5}));
  EXPECT_NE(vault.body_nonce, nonce);
  const auto& entries = vault.unlocked->entries;
  ASSERT_EQ(entries.size(), 5u);
  EXPECT_EQ(entries[3].origin, "https://q.example");
  EXPECT_EQ(entries[3].username, "quo\"ted, name");
  EXPECT_EQ(entries[3].created_ms, kT0 + 100);
  auto quoted = reveal_vault_login(vault, entries[3].id);
  ASSERT_TRUE(quoted);
  EXPECT_EQ(quoted->password.view(), "multi\nline");
  EXPECT_EQ(quoted->note.view(), "a,b");
  auto carol = reveal_vault_login(vault, entries[2].id);
  EXPECT_EQ(carol->password.view(), "pw-carol");

  // Again: everything added before is now a duplicate; the file is still resealed.
  const Nonce second = vault.body_nonce;
  auto again = import_password_csv(vault, text, kT0 + 200);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, (ImportCounts{0, 3, 5}));
  EXPECT_NE(vault.body_nonce, second);
}

TEST(VaultCsv, NoteColumnChoiceAndHeaderOnlyFiles) {
  auto vault = new_vault();
  auto both = import_password_csv(vault, "url,username,password,note,notes\nhttps://a.example,u,p,from-note,from-notes\n", kT0);
  ASSERT_TRUE(both);
  EXPECT_EQ(reveal_vault_login(vault, vault.unlocked->entries[0].id)->note.view(), "from-notes");
  auto none = import_password_csv(vault, "password,username,url\np2,v,https://b.example", kT0);
  ASSERT_TRUE(none);
  EXPECT_EQ(reveal_vault_login(vault, vault.unlocked->entries[1].id)->note.view(), "");
  const Nonce nonce = vault.body_nonce;
  auto header_only = import_password_csv(vault, "url,username,password\n", kT0);
  ASSERT_TRUE(header_only);
  EXPECT_EQ(*header_only, (ImportCounts{0, 0, 0}));
  EXPECT_NE(vault.body_nonce, nonce);
}

TEST(VaultCsv, AFullVaultEndsTheWholeImport) {
  auto vault = new_vault();
  VaultEntry entry;
  entry.origin = "https://a.example";
  entry.sealed_secret = std::string(kVaultSealedSecretMin, 's');
  vault.unlocked->entries.assign(kVaultEntryLimit, entry);
  auto counts = import_password_csv(vault, "url,username,password\nhttps://b.example,u,p\n", kT0);
  ASSERT_FALSE(counts);
  EXPECT_EQ(counts.error().kind, Limit);
}

}  // namespace vault_csv_test
