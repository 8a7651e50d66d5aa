// The Keychain on the two real credential stores: the sealed file under a scratch state folder, and the Secret
// Service of a keyring daemon started for the case. The conformance case starts this binary again under a session bus
// of its own (dbus-run-session) with an unlocked gnome-keyring-daemon on it, in a scratch home, and the cases of
// KeychainSecretServiceSession run there; anywhere else they are skipped.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "keychain_test_support.hpp"
#include "nomvel/ipc/work_connections.hpp"
#include "nomvel/mcp/keychain.hpp"
#include "nomvel/platform/credentials/secret_service_store.hpp"
#include "nomvel/platform/credentials/store_choice.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/scoped_environment.hpp"

// GLib and libsecret keep process-wide caches until the process ends; the leak check is not about them.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\nleak:libgcrypt.so\n";
}

namespace keychain_backends_test {

using namespace nomvel;
using namespace nomvel::mcp;
using credential_test::needle_text;
using keychain_support::kProfile;
using platform::credentials::CredentialStore;
using platform::credentials::enumerate_credentials;

constexpr const char* kSessionMark = "NOMVEL_KEYCHAIN_SECRET_SERVICE_SESSION";

bool in_the_session() { return credential_test::in_keyring_session(kSessionMark); }

std::string contents(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> names_under(CredentialStore& store, const std::string& prefix) {
  auto listed = enumerate_credentials(store, prefix);
  EXPECT_TRUE(listed);
  return listed.value_or(std::vector<std::string>{});
}

// The saving, loading, deleting and enumeration rows, on whichever store is given.
void keychain_rows_hold(CredentialStore& store) {
  const std::string base = connection_secret_base(kProfile, "github", "bearer");
  const std::string connection = ipc::work::connections::connection_entry_base(kProfile, "github") + "/";

  EXPECT_EQ(names_under(store, connection), std::vector<std::string>{}) << "nothing yet: an empty list";
  EXPECT_EQ(load_connection_secret(store, kProfile, "github", "bearer").error(), KeychainError::NotFound);
  EXPECT_FALSE(connection_secret_exists(store, kProfile, "github", "bearer"));

  struct SizeCase {
    std::size_t bytes;
    std::size_t chunks;
  };
  for (const SizeCase c : {SizeCase{2561, 2}, SizeCase{0, 0}, SizeCase{kMaxKeychainSecretBytes, 26}}) {
    SCOPED_TRACE(c.bytes);
    const std::string value = needle_text(c.bytes);
    ASSERT_TRUE(save_connection_secret(store, kProfile, "github", "bearer", value));
    const auto names = names_under(store, base);
    ASSERT_EQ(names.size(), c.chunks + 1) << "the manifest and one generation's chunks, the earlier ones swept";
    EXPECT_EQ(names.back(), base + "manifest");
    const auto loaded = load_connection_secret(store, kProfile, "github", "bearer");
    ASSERT_TRUE(loaded);
    EXPECT_TRUE(loaded->view() == value);
    EXPECT_TRUE(connection_secret_exists(store, kProfile, "github", "bearer"));
  }
  EXPECT_EQ(
      save_connection_secret(store, kProfile, "github", "bearer", needle_text(kMaxKeychainSecretBytes + 1)).error(),
      KeychainError::Failed);

  // One more chunk name of the current generation: refused whole; a delete clears it.
  const auto names = names_under(store, base);
  const std::string generation = names.front().substr(base.size(), kSecretGenerationLength);
  ASSERT_TRUE(platform::credentials::credential_write(store, base + generation + "026", "x"));
  EXPECT_EQ(load_connection_secret(store, kProfile, "github", "bearer").error(), KeychainError::Failed);
  ASSERT_TRUE(delete_connection_secret(store, kProfile, "github", "bearer"));
  EXPECT_EQ(names_under(store, base), std::vector<std::string>{});
  EXPECT_EQ(load_connection_secret(store, kProfile, "github", "bearer").error(), KeychainError::NotFound);
  EXPECT_TRUE(delete_connection_secret(store, kProfile, "github", "bearer")) << "deleting what is not there";

  for (const std::string_view secret : {"bearer", "oauth", "env.API_KEY"}) {
    ASSERT_TRUE(save_connection_secret(store, kProfile, "github", secret, needle_text(3000)));
  }
  ASSERT_TRUE(save_connection_secret(store, kProfile, "git", "bearer", "kept"));
  EXPECT_EQ(names_under(store, connection).size(), 3u * 3u);
  ASSERT_TRUE(delete_connection_secrets(store, kProfile, "github"));
  EXPECT_EQ(names_under(store, connection), std::vector<std::string>{});
  EXPECT_EQ(load_connection_secret(store, kProfile, "git", "bearer")->view(), "kept");
  ASSERT_TRUE(delete_connection_secrets(store, kProfile, "git"));
}

class KeychainBackendsTest : public credential_test::LogCheckedTest {};

TEST_F(KeychainBackendsTest, TheRowsHoldOnTheSealedFileUnderTheStateFolder) {
  platform::ScratchDirectory scratch;
  const platform::ScopedEnvironmentVariable bus("DBUS_SESSION_BUS_ADDRESS", nullptr);
  const platform::ScopedEnvironmentVariable runtime("XDG_RUNTIME_DIR", scratch.path().c_str());
  const platform::ScopedEnvironmentVariable state("XDG_STATE_HOME", scratch.path().c_str());
  const auto store = platform::credentials::open_credential_store([](std::string_view) {});
  ASSERT_EQ(store->backend_name(), "sealed file");
  keychain_rows_hold(*store);
  const std::string sealed = scratch / "nomvel/credentials/credentials.sealed";
  ASSERT_TRUE(std::filesystem::exists(sealed));
  EXPECT_EQ(contents(sealed).find(freed_secret_spy::kPassword), std::string::npos) << "sealed, never in clear";
}

TEST_F(KeychainBackendsTest, TheRowsHoldOnTheSecretServiceOfAnUnlockedKeyring) {
  if (in_the_session()) GTEST_SKIP() << "the outer case";
  platform::ScratchDirectory home;
  const auto run = credential_test::run_in_keyring_session(home.path(), kSessionMark, "KeychainSecretServiceSession.*");
  std::fputs(run.log.c_str(), stderr);
  EXPECT_EQ(run.status, 0);
  EXPECT_NE(run.log.find("[  PASSED  ] 1 test."), std::string::npos) << "the session case ran and passed";
  EXPECT_EQ(run.log.find("[  SKIPPED ]"), std::string::npos);
}

class KeychainSecretServiceSession : public credential_test::LogCheckedTest {};

TEST_F(KeychainSecretServiceSession, TheRowsHold) {
  if (!in_the_session()) GTEST_SKIP() << "runs under the session the conformance case starts";
  const auto store =
      platform::credentials::SecretServiceStore::connect(platform::credentials::kSecretServiceAnswerWait);
  ASSERT_NE(store, nullptr) << "the keyring daemon answers on the session bus";
  keychain_rows_hold(*store);
}

}  // namespace keychain_backends_test
