// The Secret Service backend against a real keyring: the case starts this binary again under a session bus of its
// own with an unlocked keyring daemon on it (dbus-run-session, gnome-keyring-daemon --unlock --components=secrets),
// in a scratch home, and the cases of SecretServiceSession run there; anywhere else they are skipped.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "nomvel/platform/credential_test_support.hpp"
#include "nomvel/platform/credentials/credential_store.hpp"
#include "nomvel/platform/credentials/secret_service_store.hpp"
#include "nomvel/platform/credentials/store_choice.hpp"
#include "nomvel/platform/fakes.hpp"

// GLib and libsecret keep process-wide caches (the session bus, the service proxy, types) until the process ends;
// the leak check is not about them.
extern "C" const char* __lsan_default_suppressions() {
  // The leak checker looks this function up by its C name and reads one "leak:" pattern per line.
  // A leak is dropped when a pattern matches a module or function in its allocation stack.
  return "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libsecret-1.so\nleak:libgcrypt.so\n";
}

namespace secret_service_store_test {

using namespace nomvel::platform;
using namespace nomvel::platform::credentials;
using credential_test::needle_secret;

// The outer case passes this mark to the session it starts and in_the_session looks for it, so
// both sides must use the same name.
constexpr const char* kSessionMark = "NOMVEL_SECRET_SERVICE_SESSION";
// "groq" sorts before "mistral", so the enumeration case expects kOtherTarget first.
constexpr std::string_view kTarget = "app.nomvel.agent-provider.mistral";
constexpr std::string_view kOtherTarget = "app.nomvel.agent-provider.groq";

bool in_the_session() { return credential_test::in_keyring_session(kSessionMark); }

// Kept apart from SecretServiceSession by name, so that the filter used for the inner run does not
// select the outer case again.
class SecretServiceStoreTest : public credential_test::LogCheckedTest {};

TEST_F(SecretServiceStoreTest, TheBackendConformsUnderASessionBusWithAnUnlockedKeyring) {
  // A second guard against starting a session within a session, should the binary be run there
  // without the filter.
  if (in_the_session()) GTEST_SKIP() << "the outer case";
  ScratchDirectory home;
  const auto run = credential_test::run_in_keyring_session(home.path(), kSessionMark, "SecretServiceSession.*");
  // Passes on the inner run's output, so a failing session case can be read in the outer run's
  // log.
  std::fputs(run.log.c_str(), stderr);
  EXPECT_EQ(run.status, 0);
  // The number is that of the SecretServiceSession cases below and changes when one is added or
  // removed. The exit status alone is not enough, since a run whose cases were all skipped, or
  // whose filter matched nothing, can also end with 0.
  EXPECT_NE(run.log.find("[  PASSED  ] 5 tests."), std::string::npos) << "every session case ran and passed";
  EXPECT_EQ(run.log.find("[  SKIPPED ]"), std::string::npos);
}

class SecretServiceSession : public credential_test::LogCheckedTest {
 protected:
  // A skip or a failed ASSERT here keeps the case's body from running, so the bodies may use
  // store_ without checking it for null.
  void SetUp() override {
    credential_test::LogCheckedTest::SetUp();
    if (!in_the_session()) GTEST_SKIP() << "runs under the session the conformance case starts";
    store_ = SecretServiceStore::connect(kSecretServiceAnswerWait);
    ASSERT_NE(store_, nullptr) << "the keyring daemon answers on the session bus";
  }
  std::unique_ptr<SecretServiceStore> store_;
};

TEST_F(SecretServiceSession, WithASecretServiceOnTheBusItServesAndALineSaysSo) {
  std::vector<std::string> lines;
  // Goes through the general choice of a backend instead of store_, to show that an answering
  // service is preferred to the sealed file.
  const auto chosen = open_credential_store([&lines](std::string_view line) { lines.emplace_back(line); });
  ASSERT_NE(chosen, nullptr);
  EXPECT_EQ(chosen->backend_name(), "secret service");
  EXPECT_EQ(lines, std::vector<std::string>{"credentials: secrets are kept by the secret service of the session"});
}

TEST_F(SecretServiceSession, SecretsRoundTripByteForByteOneItemPerTarget) {
  const std::string longest = needle_secret(kMaxCredentialBytes);
  const std::string other = needle_secret(5);
  // Both targets are written before either is read, so a write that landed in the other's item
  // would show up.
  ASSERT_TRUE(credential_write(*store_, kTarget, longest));
  ASSERT_TRUE(credential_write(*store_, kOtherTarget, other));
  EXPECT_EQ(credential_read(*store_, kTarget)->view(), longest);
  EXPECT_EQ(credential_read(*store_, kOtherTarget)->view(), other);

  // One byte over the limit. The error is Invalid, which sets a bad argument apart from a keyring
  // that failed.
  EXPECT_EQ(credential_write(*store_, kTarget, needle_secret(kMaxCredentialBytes + 1)).error(),
            CredentialStoreError::Invalid);
  EXPECT_EQ(credential_read(*store_, kTarget)->view(), longest) << "the refused write changed nothing";

  ASSERT_TRUE(credential_write(*store_, kTarget, other));
  EXPECT_EQ(credential_read(*store_, kTarget)->view(), other) << "a write replaces the item";
  // A default string_view has a null data pointer and length zero, so this also covers a null
  // pointer on the way to the keyring. The item must remain, because an empty value is not a
  // deletion.
  ASSERT_TRUE(credential_write(*store_, kTarget, std::string_view()));
  EXPECT_EQ(credential_exists(*store_, kTarget), true) << "an empty secret is a secret";
}

TEST_F(SecretServiceSession, DeleteLeavesNothingAndAnAbsentTargetIsNotFound) {
  ASSERT_TRUE(credential_write(*store_, kTarget, needle_secret(44)));
  ASSERT_TRUE(credential_write(*store_, kOtherTarget, needle_secret(45)));
  ASSERT_TRUE(credential_delete(*store_, kTarget));
  EXPECT_EQ(credential_read(*store_, kTarget).error(), CredentialStoreError::NotFound);
  EXPECT_EQ(credential_exists(*store_, kTarget), false);
  // The backend's own remove reports an absent target as NotFound, while credential_delete in the
  // next check turns the same case into success. Callers of remove have to handle it themselves.
  EXPECT_EQ(store_->remove(kTarget).error(), CredentialStoreError::NotFound);
  EXPECT_TRUE(credential_delete(*store_, kTarget)) << "an absent target deletes";
  EXPECT_EQ(credential_read(*store_, kOtherTarget)->view(), needle_secret(45));
  // A target that never existed gives the same answer as one that was deleted.
  EXPECT_EQ(credential_read(*store_, "app.nomvel.never-written").error(), CredentialStoreError::NotFound);
}

TEST_F(SecretServiceSession, AnEnumerationListsTheItemsOfTheSchemaUnderThePrefix) {
  // The cases before this one leave items behind.
  ASSERT_TRUE(credential_delete(*store_, kTarget));
  // The session's cases share one keyring, so this one clears both targets before it counts.
  // Deleting is fine even when nothing was left, for instance when this case is run alone.
  ASSERT_TRUE(credential_delete(*store_, kOtherTarget));
  EXPECT_EQ(enumerate_credentials(*store_, "app.nomvel.agent-provider."), std::vector<std::string>{})
      << "nothing matches: an empty list";
  ASSERT_TRUE(credential_write(*store_, kTarget, needle_secret(12)));
  ASSERT_TRUE(credential_write(*store_, kOtherTarget, needle_secret(13)));
  // Has the same schema but lies outside the prefix, so it must not appear in the lists below.
  ASSERT_TRUE(credential_write(*store_, "app.nomvel.connection.x", needle_secret(14)));
  EXPECT_EQ(enumerate_credentials(*store_, "app.nomvel.agent-provider."),
            (std::vector<std::string>{std::string(kOtherTarget), std::string(kTarget)}));
  ASSERT_TRUE(credential_delete(*store_, kOtherTarget));
  EXPECT_EQ(enumerate_credentials(*store_, "app.nomvel.agent-provider."),
            std::vector<std::string>{std::string(kTarget)});
  // Leaves the shared keyring without this case's items.
  ASSERT_TRUE(credential_delete(*store_, kTarget));
  ASSERT_TRUE(credential_delete(*store_, "app.nomvel.connection.x"));
}

TEST_F(SecretServiceSession, NoCopyOfTheLayerIsReleasedUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the freed-secret spy needs the address-sanitizer build";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  const std::string secret = needle_secret(kMaxCredentialBytes);
  // The copy handed to libsecret and the value it hands back, besides the layer's own buffers.
  EXPECT_EQ(freed_secret_spy::leaked_while([&] {
              // A failed ASSERT in here returns from the lambda only; the case itself goes on to
              // compare the leak count.
              ASSERT_TRUE(credential_write(*store_, kTarget, secret));
              EXPECT_EQ(credential_read(*store_, kTarget)->view(), secret);
              EXPECT_EQ(credential_exists(*store_, kTarget), true);
              ASSERT_TRUE(credential_delete(*store_, kTarget));
            }),
            0);
  // Guards against a zero count from a spy that saw no memory released.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
#endif
}

}  // namespace secret_service_store_test
