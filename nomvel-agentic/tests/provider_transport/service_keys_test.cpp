/*
 * Runs two key loaders against a fake credential store and a hand-driven clock. Bytes are planted
 * under a loader's target, the loader reads them through the same store and clock, and the outcome
 * is judged by its result, by the store's call log and by the time that passed. The log also holds
 * the planting write, so expected logs count it in. Separate tests cover a held store lock and
 * secrets left in freed memory.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/agentic/provider_transport/service_keys.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"

namespace service_keys_test {

using namespace std::chrono_literals;
using namespace nomvel::agentic::provider_transport;
using nomvel::platform::ManualClock;
using nomvel::platform::credentials::CredentialStoreError;
using nomvel::platform::credentials::FakeCredentialCall;
using nomvel::platform::credentials::FakeCredentialCallRecord;
using nomvel::platform::credentials::FakeCredentialStore;

struct Loader {
  std::string_view name;
  std::string_view target;
  std::expected<nomvel::platform::SecretText, ProviderKeyError> (*load)(
      nomvel::platform::credentials::CredentialStore&, nomvel::platform::Clock&);
};

// The order matters: the target test picks its entries by position.
const Loader kLoaders[] = {
    {"agent OpenAI key", "app.nomvel.agent-provider.openai", load_agent_openai_key},
    {"decision service key", "app.nomvel.agent-provider.typesafe", load_service_key},
};

// A failed ASSERT leaves just this function, and the calling test goes on without a planted value.
void plant(FakeCredentialStore& store, std::string_view target, std::string_view bytes) {
  ASSERT_TRUE(store.write(target, {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()}));
}

TEST(ServiceKeys, TargetsAreTheProviderKeyStores) {
  EXPECT_EQ(kLoaders[0].target.size(), 32u);
  EXPECT_EQ(kLoaders[1].target.size(), 34u);
  EXPECT_EQ(kLoaders[0].target, provider_key_target(ProviderKind::OpenAi));
  EXPECT_EQ(kLoaders[1].target, kHostedServiceKeyTarget);
}

TEST(ServiceKeys, LoadOutcomes) {
  struct Case {
    std::string_view name;
    // None plants nothing and leads to Missing; an empty text is planted and leads to Unusable.
    std::optional<std::string> stored;
    std::vector<CredentialStoreError> failures;
    std::optional<std::string> key;  // none: the error below
    ProviderKeyError error = ProviderKeyError::Missing;
    std::size_t reads = 1;
  };
  const Case cases[] = {
      {"1,024 printable bytes", std::string(1024, '~'), {}, std::string(1024, '~')},
      {"the printable range", "!sk-Z~", {}, "!sk-Z~"},
      {"1,025 bytes", std::string(1025, 'k'), {}, std::nullopt, ProviderKeyError::Unusable},
      {"trailing space", "sk-1 ", {}, std::nullopt, ProviderKeyError::Unusable},
      {"trailing newline", "sk-1\n", {}, std::nullopt, ProviderKeyError::Unusable},
      {"leading tab", "\tsk-1", {}, std::nullopt, ProviderKeyError::Unusable},
      {"byte 127", "sk-\x7f", {}, std::nullopt, ProviderKeyError::Unusable},
      {"not ASCII", "sk-\xc3\xa9", {}, std::nullopt, ProviderKeyError::Unusable},
      {"empty", "", {}, std::nullopt, ProviderKeyError::Unusable},
      {"over the credential bound", std::string(2561, 'k'), {}, std::nullopt, ProviderKeyError::Unusable, 2},
      {"general failure then success", "sk-1", {CredentialStoreError::Platform}, "sk-1", {}, 2},
      {"out of memory then success", "sk-1", {CredentialStoreError::Capacity}, "sk-1", {}, 2},
      {"failing twice", "sk-1", {CredentialStoreError::Platform, CredentialStoreError::Capacity}, std::nullopt,
       ProviderKeyError::StoreFailed, 2},
      {"not found", std::nullopt, {}, std::nullopt, ProviderKeyError::Missing},
      {"failure then not found", std::nullopt, {CredentialStoreError::Platform}, std::nullopt,
       ProviderKeyError::Missing, 2},
  };
  for (const Loader& loader : kLoaders) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(loader.name) + ": " + std::string(c.name));
      // A new store and clock per case keep queued failures, logged calls and elapsed time from
      // reaching the next one.
      ManualClock clock;
      FakeCredentialStore store(clock);
      if (c.stored) plant(store, loader.target, *c.stored);
      // Queued after the planting write, so that the loader's reads meet them.
      for (const auto failure : c.failures) store.fail_next(failure);
      const auto before = clock.now();
      const auto key = loader.load(store, clock);
      std::vector<FakeCredentialCallRecord> calls;
      if (c.stored) calls.push_back({FakeCredentialCall::write, std::string(loader.target)});
      // Adds c.reads equal records: "failing twice" expects write, read, read, while "not found"
      // expects a single read.
      calls.insert(calls.end(), c.reads, {FakeCredentialCall::read, std::string(loader.target)});
      EXPECT_EQ(store.calls(), calls);
      // A failed read is tried once more; a missing entry does not count as a failure and ends the
      // load after one read.
      EXPECT_EQ(clock.now() - before, c.reads == 2 ? 40ms : 0ms) << "the second read waits 40 ms";
      if (!c.key) {
        EXPECT_EQ(key, std::unexpected(c.error));
        continue;
      }
      ASSERT_TRUE(key);
      EXPECT_EQ(key->view(), *c.key);
    }
  }
}

TEST(ServiceKeys, BusyWhileTheLockIsHeldForFourSeconds) {
  for (const Loader& loader : kLoaders) {
    ManualClock clock(ManualClock::Sleeps::wait_for_time);
    FakeCredentialStore store(clock);
    plant(store, loader.target, "sk-1");
    auto held = nomvel::platform::credentials::credential_store_lock(0ms, clock);
    ASSERT_TRUE(held.obtained());
    auto busy = std::async(std::launch::async, [&] { return loader.load(store, clock); });
    // The loader must be waiting before time moves. If the clock advanced earlier, its four
    // seconds would start later and the steps below would not reach the limit.
    ASSERT_TRUE(clock.await_waiters(1)) << loader.name;
    clock.advance(3999ms);
    // These 20 ms are real time, unlike the 3,999 on the manual clock, and give the other thread a
    // chance to return too early.
    EXPECT_EQ(busy.wait_for(20ms), std::future_status::timeout) << loader.name << " still waits before 4 s";
    clock.advance(1ms);
    EXPECT_EQ(busy.get(), std::unexpected(ProviderKeyError::StoreBusy)) << loader.name;
    EXPECT_EQ(store.calls().size(), 1u) << loader.name << ": only the planting write reached the store";
  }
}

TEST(ServiceKeys, NoCopyOfARefusedOrLoadedKeyIsLeftInFreedMemory) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the spy sees freed blocks in address-sanitizer builds only";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  const std::string secret(freed_secret_spy::kPassword);
  std::string trailing;
  // Reserving the full length first keeps the appends from moving the text and freeing a block
  // that holds the secret.
  trailing.reserve(secret.size() + 1);
  trailing.append(secret).append(" ");
  // Store, clock and loaded key all end inside the closure, so the blocks they free fall within
  // the watched span.
  const int leaked = freed_secret_spy::leaked_while([&] {
    ManualClock clock;
    FakeCredentialStore store(clock);
    plant(store, kHostedServiceKeyTarget, trailing);
    ASSERT_EQ(load_service_key(store, clock), std::unexpected(ProviderKeyError::Unusable));
    plant(store, provider_key_target(ProviderKind::OpenAi), secret);
    ASSERT_TRUE(load_agent_openai_key(store, clock));
  });
  // Clears this test's own copy before its destructor gives the memory back.
  nomvel::platform::wipe_text(trailing);
  // If the spy had seen no freed block, a leak count of zero would prove nothing.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
  EXPECT_EQ(leaked, 0);
#endif
}

}  // namespace service_keys_test
