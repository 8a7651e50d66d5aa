/*
 * Runs ProviderKeyStore against a fake credential store and a manual clock, and judges it by its
 * results and by the store calls it makes. A key that was loaded or written is cached and served
 * without a call; a write or delete drops it before the store is asked. Operations also wait for
 * the one credential store lock, for up to four seconds of the manual clock. plant() writes
 * straight to the fake, so its write is among the counted calls, and tests take their count after
 * it or allow for it.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"

namespace key_store_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using nomvel::platform::ManualClock;
using nomvel::platform::SecretText;
using nomvel::platform::credentials::CredentialStoreError;
using nomvel::platform::credentials::FakeCredentialCall;
using nomvel::platform::credentials::FakeCredentialCallRecord;
using nomvel::platform::credentials::FakeCredentialStore;

// The member order matters: the clock is passed to the other two when they are built, so it has to
// be declared before them, and it is destroyed last.
struct Stores {
  // By default a sleep moves the clock forward at once, so the retry delay costs no real time.
  // wait_for_time leaves a sleeper waiting until another thread advances the clock.
  explicit Stores(ManualClock::Sleeps sleeps = ManualClock::Sleeps::advance_time)
      : clock(sleeps), credentials(std::make_shared<FakeCredentialStore>(clock)), keys(credentials, clock) {}
  // Puts bytes under a target as another program (or an older version) might have, past every check of ours.
  void plant(std::string_view target, std::string_view bytes) {
    ASSERT_TRUE(credentials->write(target, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
  }
  std::size_t calls() const { return credentials->calls().size(); }

  ManualClock clock;
  std::shared_ptr<FakeCredentialStore> credentials;
  ProviderKeyStore keys;
};

const std::string kOpenAiTarget = "app.nomvel.agent-provider.openai";

TEST(ProviderKeyTargets, PrefixAndProviderId) {
  EXPECT_EQ(provider_key_target(ProviderKind::OpenAi), kOpenAiTarget);
  // The prefix takes 26 bytes and "openai" 6.
  EXPECT_EQ(kOpenAiTarget.size(), 32u);
  EXPECT_EQ(provider_key_target(ProviderKind::Google), "app.nomvel.agent-provider.google");
  EXPECT_EQ(provider_key_target(ProviderKind::Compatible), "app.nomvel.agent-provider.compatible");
  EXPECT_EQ(kHostedServiceKeyTarget.size(), 34u);
  // Goes through the values 0 to 9. A provider added beyond them is checked only if this bound is
  // raised.
  for (int kind = 0; kind < 10; ++kind) {
    EXPECT_TRUE(nomvel::platform::credentials::credential_target_is_valid(
        provider_key_target(static_cast<ProviderKind>(kind))));
  }
}

TEST(ProviderKeyStore, LoadOutcomes) {
  // The defaults describe a single read, so a row names only what differs from that. error is
  // looked at only when key is empty.
  struct Case {
    std::string_view name;
    std::optional<std::string> stored;
    std::vector<CredentialStoreError> failures;
    std::optional<std::string> key;  // none: the error below
    ProviderKeyError error = ProviderKeyError::Missing;
    std::size_t reads = 1;
  };
  // Only a Platform failure is tried again, and only once; Capacity and NotFound end the load at
  // the first read. Outer white space is trimmed, but a space inside makes the key unusable. A
  // stored key of 2,560 bytes is accepted and one of 2,561 is not.
  const Case cases[] = {
      {"stored", "sk-1", {}, "sk-1"},
      {"trimmed", " sk-1\n", {}, "sk-1"},
      {"failure then success", "sk-1", {CredentialStoreError::Platform}, "sk-1", {}, 2},
      {"failing twice", "sk-1", {CredentialStoreError::Platform, CredentialStoreError::Platform}, std::nullopt,
       ProviderKeyError::StoreFailed, 2},
      {"out of memory", "sk-1", {CredentialStoreError::Capacity}, std::nullopt, ProviderKeyError::StoreFailed},
      {"not found", std::nullopt, {}, std::nullopt, ProviderKeyError::Missing},
      {"lost by the keyring", "sk-1", {CredentialStoreError::NotFound}, std::nullopt, ProviderKeyError::Missing},
      {"not UTF-8", std::string("\xff\xfe"), {}, std::nullopt, ProviderKeyError::Unusable},
      {"inner space", "sk 1", {}, std::nullopt, ProviderKeyError::Unusable},
      {"empty", "", {}, std::nullopt, ProviderKeyError::Unusable},
      {"over the credential bound", std::string(2561, 'k'), {}, std::nullopt, ProviderKeyError::Unusable},
      {"over the key bound", std::string(2560, 'k'), {}, std::string(2560, 'k')},
  };
  for (const auto& c : cases) {
    // New for each row, because a key cached by one row would spare the next one its reads.
    Stores stores;
    if (c.stored) stores.plant(kOpenAiTarget, *c.stored);
    // Queued after the planting, whose write would otherwise take the first failure.
    for (const auto failure : c.failures) stores.credentials->fail_next(failure);
    const auto before = stores.clock.now();
    const auto key = stores.keys.load_provider_key(ProviderKind::OpenAi);
    const std::vector<FakeCredentialCallRecord> reads(c.reads, {FakeCredentialCall::read, kOpenAiTarget});
    // The planting is one call more: "failure then success" makes one write and two reads, three
    // in all.
    EXPECT_EQ(stores.credentials->calls().size(), reads.size() + (c.stored ? 1 : 0)) << c.name;
    EXPECT_EQ(stores.clock.now() - before, c.reads == 2 ? 40ms : 0ms) << c.name << ": the retry waits 40 ms";
    if (!c.key) {
      ASSERT_FALSE(key.has_value()) << c.name;
      EXPECT_EQ(key.error(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(key.has_value()) << c.name;
    EXPECT_EQ((*key)->view(), *c.key) << c.name;
  }
}

TEST(ProviderKeyStore, ACachedKeyNeedsNoStoreCall) {
  Stores stores;
  stores.plant(kOpenAiTarget, "sk-1");
  const auto first = stores.keys.load_provider_key(ProviderKind::OpenAi);
  ASSERT_TRUE(first);
  const std::size_t calls = stores.calls();
  const auto second = stores.keys.load_provider_key(ProviderKind::OpenAi);
  ASSERT_TRUE(second);
  // Compares the pointers, not the text: both loads share one SecretText, so caching makes no
  // second copy of the key.
  EXPECT_EQ(second->get(), first->get()) << "the one shared text";
  EXPECT_EQ(stores.keys.has_provider_key(ProviderKind::OpenAi), true);
  EXPECT_EQ(stores.calls(), calls);
}

TEST(ProviderKeyStore, SetAndDeleteDropTheCachedKeyFirst) {
  Stores stores;
  stores.plant(kOpenAiTarget, "sk-old");
  ASSERT_TRUE(stores.keys.load_provider_key(ProviderKind::OpenAi));

  // One failure is enough here, while a load survives one: writes are not tried again, and neither
  // is the delete further down.
  stores.credentials->fail_next(CredentialStoreError::Platform);
  EXPECT_EQ(stores.keys.store_provider_key(ProviderKind::OpenAi, SecretText::copy_of("sk-new")),
            std::unexpected(ProviderKeyError::StoreFailed));
  const std::size_t calls = stores.calls();
  // The cached key was dropped before the write was tried. Had it stayed, this load would have
  // made no call, and a write that failed halfway could have left the cache and the store apart.
  const auto after_failed_write = stores.keys.load_provider_key(ProviderKind::OpenAi);
  ASSERT_TRUE(after_failed_write);
  EXPECT_EQ((*after_failed_write)->view(), "sk-old") << "read from the store again: nothing was cached";
  EXPECT_EQ(stores.calls(), calls + 1);

  ASSERT_TRUE(stores.keys.store_provider_key(ProviderKind::OpenAi, SecretText::copy_of("sk-new")));
  const std::size_t written = stores.calls();
  EXPECT_EQ((*stores.keys.load_provider_key(ProviderKind::OpenAi))->view(), "sk-new");
  EXPECT_EQ(stores.calls(), written) << "a written key is the cached one";

  stores.credentials->fail_next(CredentialStoreError::Platform);
  EXPECT_EQ(stores.keys.delete_provider_key(ProviderKind::OpenAi), std::unexpected(ProviderKeyError::StoreFailed));
  EXPECT_EQ((*stores.keys.load_provider_key(ProviderKind::OpenAi))->view(), "sk-new") << "read again, still stored";
  ASSERT_TRUE(stores.keys.delete_provider_key(ProviderKind::OpenAi));
  EXPECT_FALSE(stores.credentials->holds(kOpenAiTarget));
  // The delete emptied the cache as well, or the old key would still be served.
  EXPECT_EQ(stores.keys.load_provider_key(ProviderKind::OpenAi), std::unexpected(ProviderKeyError::Missing));
  EXPECT_TRUE(stores.keys.delete_provider_key(ProviderKind::OpenAi)) << "nothing stored counts as deleted";
}

TEST(ProviderKeyStore, AKeyOfAValidFormMayStillBeTooLongForTheCredentialStore) {
  Stores stores;
  // The form check allows more than the credential store does, whose bound is 2,560 bytes, so the
  // length has to be checked again when storing.
  std::string typed(4096, 'k');
  auto key = validate_provider_api_key(typed);
  ASSERT_TRUE(key) << "4,096 bytes pass the form check";
  EXPECT_EQ(stores.keys.store_provider_key(ProviderKind::Mistral, std::move(*key)),
            std::unexpected(ProviderKeyError::Unusable));
  // Checked before has_provider_key, which finds nothing cached and makes a call of its own.
  EXPECT_EQ(stores.calls(), 0u) << "refused before the store is asked";
  EXPECT_EQ(stores.keys.has_provider_key(ProviderKind::Mistral), false) << "and nothing was cached";
}

TEST(ProviderKeyStore, PresenceNeverTakesAFailingStoreForAnEmptyOne) {
  Stores stores;
  EXPECT_EQ(stores.keys.has_provider_key(ProviderKind::Groq), false);
  stores.plant(provider_key_target(ProviderKind::Groq), "gsk");
  EXPECT_EQ(stores.keys.has_provider_key(ProviderKind::Groq), true);
  // A single failure is reported at once, without the second try a load makes. It also shows that
  // the successful check above cached nothing, because a cached key would have answered without
  // reaching the store.
  stores.credentials->fail_next(CredentialStoreError::Platform);
  EXPECT_EQ(stores.keys.has_provider_key(ProviderKind::Groq), std::unexpected(ProviderKeyError::StoreFailed));
}

TEST(ProviderKeyStore, TheHostedServiceKey) {
  Stores stores;
  // The hosted key has its own, lower bound: 1,024 bytes are stored and 1,025 are refused.
  EXPECT_EQ(stores.keys.store_hosted_service_key(SecretText::copy_of(std::string(1025, 'k'))),
            std::unexpected(ProviderKeyError::Unusable));
  EXPECT_EQ(stores.calls(), 0u) << "nothing written";
  EXPECT_TRUE(stores.keys.delete_decision_service_key()) << "nothing stored counts as deleted";
  ASSERT_TRUE(stores.keys.store_hosted_service_key(SecretText::copy_of(std::string(1024, 'k'))));
  EXPECT_TRUE(stores.credentials->holds(kHostedServiceKeyTarget));
  ASSERT_TRUE(stores.keys.delete_decision_service_key());
  EXPECT_FALSE(stores.credentials->holds(kHostedServiceKeyTarget));
  // The refused key leaves no entry, while the delete that found nothing is still a call to the
  // store.
  const std::vector<FakeCredentialCallRecord> calls = {{FakeCredentialCall::remove, std::string(kHostedServiceKeyTarget)},
                                                       {FakeCredentialCall::write, std::string(kHostedServiceKeyTarget)},
                                                       {FakeCredentialCall::remove, std::string(kHostedServiceKeyTarget)}};
  EXPECT_EQ(stores.credentials->calls(), calls);
}

TEST(ProviderKeyStore, EveryOperationIsBusyWhileTheLockIsHeldForFourSeconds) {
  using Operation = std::function<bool(ProviderKeyStore&)>;
  const std::pair<std::string_view, Operation> operations[] = {
      {"load", [](ProviderKeyStore& k) { return k.load_provider_key(ProviderKind::OpenAi).error() == ProviderKeyError::StoreBusy; }},
      {"store", [](ProviderKeyStore& k) {
         return k.store_provider_key(ProviderKind::OpenAi, SecretText::copy_of("k")).error() == ProviderKeyError::StoreBusy;
       }},
      {"delete", [](ProviderKeyStore& k) { return k.delete_provider_key(ProviderKind::OpenAi).error() == ProviderKeyError::StoreBusy; }},
      {"has", [](ProviderKeyStore& k) { return k.has_provider_key(ProviderKind::OpenAi).error() == ProviderKeyError::StoreBusy; }},
      {"hosted", [](ProviderKeyStore& k) {
         return k.store_hosted_service_key(SecretText::copy_of("k")).error() == ProviderKeyError::StoreBusy;
       }},
  };
  for (const auto& [name, operation] : operations) {
    // The clock has to stand still while the operation waits, so that the test alone decides when
    // four seconds are over.
    Stores stores(ManualClock::Sleeps::wait_for_time);
    // Nobody else holds the lock yet, so no waiting time is needed. It stays held until the end of
    // this pass.
    auto held = nomvel::platform::credentials::credential_store_lock(0ms, stores.clock);
    ASSERT_TRUE(held.obtained());
    // Runs on its own thread because it blocks until this one advances the clock.
    auto busy = std::async(std::launch::async, [&, op = operation] { return op(stores.keys); });
    // The clock may move only once the operation is waiting. Advanced earlier, it would only shift
    // the start of the wait, and the four seconds would not be over at the end.
    ASSERT_TRUE(stores.clock.await_waiters(1)) << name;
    stores.clock.advance(3999ms);
    // These 20 ms are real time, a short chance for an operation that gives up too early to show
    // itself. The clock is at 3,999 ms, and the next step makes it 4,000.
    EXPECT_EQ(busy.wait_for(20ms), std::future_status::timeout) << name << " still waits before 4 s";
    stores.clock.advance(1ms);
    EXPECT_TRUE(busy.get()) << name;
    // An operation that does not get the lock must not touch the store at all.
    EXPECT_EQ(stores.calls(), 0u) << name;
  }
}

TEST(ProviderKeyStore, NoCopyOfAKeyOutlivesItsUse) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the spy sees freed blocks in address-sanitizer builds only";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  // Lives outside the measured part, so the test's own copy is not freed while the spy is
  // counting.
  const std::string secret(freed_secret_spy::kPassword);
  // Built in buffers of their final size and wiped after use, so that the test leaves no copy of its own.
  const auto around = [&](std::string_view before, std::string_view after) {
    std::string text;
    text.reserve(before.size() + secret.size() + after.size());
    text.append(before).append(secret).append(after);
    return text;
  };
  // The inner space makes this an unusable key, which leads the load through its refusal path.
  std::string with_space = around("", " x");
  std::string typed = around("  ", "  ");
  const int leaked = freed_secret_spy::leaked_while([&] {
    {
      // The block ends the stores inside the measured part, so the freeing of the cached keys is
      // checked too.
      Stores stores;
      stores.plant(kOpenAiTarget, secret);
      ASSERT_TRUE(stores.keys.load_provider_key(ProviderKind::OpenAi));
      ASSERT_TRUE(stores.keys.store_provider_key(ProviderKind::Anthropic, SecretText::copy_of(secret)));
      // The failed write is a path of its own, on which the key handed over has to be wiped as
      // well.
      stores.credentials->fail_next(CredentialStoreError::Platform);
      ASSERT_FALSE(stores.keys.store_provider_key(ProviderKind::Google, SecretText::copy_of(secret)));
      // Refused for its form: the raw bytes read are wiped as well.
      stores.plant(provider_key_target(ProviderKind::XAi), with_space);
      ASSERT_EQ(stores.keys.load_provider_key(ProviderKind::XAi), std::unexpected(ProviderKeyError::Unusable));
      ASSERT_TRUE(stores.keys.store_hosted_service_key(SecretText::copy_of(secret)));
    }
    auto validated = validate_provider_api_key(typed);
    ASSERT_TRUE(validated);
  });
  // The store was given only a view of this text, so wiping the buffer is left to the test.
  nomvel::platform::wipe_text(with_space);
  // Shows that the spy saw blocks being freed. Without this, a spy that was not working would also
  // report no leaks.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
  EXPECT_EQ(leaked, 0);
#endif
}

}  // namespace key_store_test
