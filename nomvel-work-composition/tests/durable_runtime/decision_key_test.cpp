/*
 * Tests the stored key reader against a fake credential store, from a stored key to an absent,
 * malformed or unreadable one. Each case fills the store, arranges any failures, then reads once
 * through the factory's reader and compares the key or the failure.
 */
#include "nomvel/work_composition/seams/decision_key.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "nomvel/agentic/provider_transport/provider_keys.hpp"
#include "nomvel/platform/fake_credential_store.hpp"

namespace nomvel::work_composition::seams {
namespace {

using platform::credentials::CredentialStoreError;
using platform::credentials::FakeCredentialStore;

TEST(StoredDecisionKeyReaderTest, AnswersTheStoredKeyOrOneOfTheFiveKinds) {
  struct Case {
    const char* name;
    std::optional<std::string> stored;
    std::optional<CredentialStoreError> failure;
    // How many store calls in a row fail. One failure still gives the key and two give
    // Inaccessible, so a read tries the store a second time.
    int failures;
    std::expected<std::string, DecisionKeyFailure> answer;
  };
  const Case cases[] = {
      {"a key", "dk-live-7Hq2", std::nullopt, 0, "dk-live-7Hq2"},
      {"nothing stored", std::nullopt, std::nullopt, 0, std::unexpected(DecisionKeyFailure::Missing)},
      {"not a key", "dk live", std::nullopt, 0, std::unexpected(DecisionKeyFailure::Invalid)},
      {"store failed once, then answered", "dk-live-7Hq2", CredentialStoreError::Platform, 1, "dk-live-7Hq2"},
      {"store failed twice", "dk-live-7Hq2", CredentialStoreError::Platform, 2,
       std::unexpected(DecisionKeyFailure::Inaccessible)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = std::make_shared<FakeCredentialStore>();
    if (c.stored) {
      const std::string_view text = *c.stored;
      ASSERT_TRUE(store->write(agentic::provider_transport::kHostedServiceKeyTarget,
                               {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}));
    }
    // Set up after the write, so that the failures are met by the read and not used up by the
    // write.
    if (c.failure) store->fail_next(*c.failure, c.failures);
    const auto read = stored_decision_key_reader(store)->read_decision_service_key();
    // Stops the test on a mismatch, as the lines below take the value or the error on the strength
    // of the expected answer.
    ASSERT_EQ(read.has_value(), c.answer.has_value());
    if (read) {
      EXPECT_EQ(read->view(), *c.answer);
    } else {
      EXPECT_EQ(read.error(), c.answer.error());
    }
  }
  // A reader without a store must answer with a failure instead of dereferencing null.
  EXPECT_EQ(stored_decision_key_reader(nullptr)->read_decision_service_key().error(), DecisionKeyFailure::Inaccessible);
}

}  // namespace
}  // namespace nomvel::work_composition::seams
