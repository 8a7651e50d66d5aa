// The Keychain over the credential store held in memory, with scripted failures and its record of calls: the names of
// a secret's targets, what a save writes and in which order, what an interrupted save leaves readable, how a damaged
// secret is refused whole, the order of deletes, the shared lock on the manual clock, and the wiping of every copy.

#include "nomvel/mcp/keychain.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "keychain_test_support.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/work/check.hpp"
#include "nomvel/platform/fake_credential_store.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/freed_secret_spy.hpp"

namespace keychain_test {

using namespace std::chrono_literals;
using namespace nomvel;
using namespace nomvel::mcp;
using platform::credentials::CredentialStoreError;
using platform::credentials::FakeCredentialCall;
using platform::credentials::FakeCredentialCallRecord;
using platform::credentials::FakeCredentialStore;

// Drives the Keychain's save, load, delete and existence functions against an in-memory credential
// store, then checks the result in the store's targets, raw blobs and record of calls. The helpers
// here fix the profile and the connection, so a test names just the secret and the value. A
// typical test saves, reads the manifest back to learn the generation, derives the chunk names
// from it, and then scripts a failure or plants damaged bytes before the next operation. Tests
// that need an empty call record, a clean list of sleeps or a clock that blocks build their own
// store or clock instead of using the fixture's.
class KeychainTest : public credential_test::LogCheckedTest {
 public:
  std::string base(std::string_view secret = "bearer") const {
    return connection_secret_base(keychain_support::kProfile, "github", secret);
  }
  std::expected<void, KeychainError> save(std::string_view value, std::string_view secret = "bearer") {
    return save_connection_secret(store_, keychain_support::kProfile, "github", secret, value, clock_);
  }
  std::expected<platform::SecretText, KeychainError> load(std::string_view secret = "bearer") {
    return load_connection_secret(store_, keychain_support::kProfile, "github", secret, clock_);
  }
  std::expected<void, KeychainError> remove(std::string_view secret = "bearer") {
    return delete_connection_secret(store_, keychain_support::kProfile, "github", secret, clock_);
  }
  // Reads the stored manifest past the Keychain, straight from the store. It checks with EXPECT
  // because ASSERT can't be used in a function that returns a value; a missing or unparsable
  // manifest therefore marks the test failed and yields an empty one.
  SecretManifest manifest() const {
    const auto blob = store_.peek(base() + "manifest");
    EXPECT_TRUE(blob);
    const auto parsed = blob ? parse_secret_manifest(blob->bytes()) : std::nullopt;
    EXPECT_TRUE(parsed);
    return parsed.value_or(SecretManifest{});
  }
  // Builds names from the manifest's generation without looking in the store, so a count above the
  // real number of chunks gives the name of a chunk that doesn't exist; the damage cases use this
  // to plant an extra one.
  std::vector<std::string> chunk_names(const SecretManifest& of, std::size_t count) const {
    std::vector<std::string> names;
    for (std::size_t i = 0; i < count; ++i) {
      const std::string number = std::to_string(i);
      // Pads the index to three digits, so 7 becomes 007 and 12 becomes 012. The subtraction needs
      // an index below 1000; the largest secret takes 26 chunks.
      names.push_back(base() + std::string(of.generation_text()) + std::string(3 - number.size(), '0') + number);
    }
    return names;
  }
  // The targets a stored secret of `count` chunks consists of, sorted as the store keeps them.
  std::vector<std::string> secret_targets(const SecretManifest& of, std::size_t count) const {
    auto names = chunk_names(of, count);
    names.push_back(base() + "manifest");
    // The sort makes the vector comparable with targets() element by element.
    std::ranges::sort(names);
    return names;
  }
  // Writes below the Keychain, replacing whatever the target held. A failed ASSERT here leaves
  // only this helper, and the write shows up in the store's record of calls like one made by a
  // save.
  void plant(const std::string& target, std::span<const std::uint8_t> bytes) {
    ASSERT_TRUE(store_.write(target, bytes));
  }

  // Declared before the store, which takes the clock in its constructor; members are built in the
  // order of declaration. In this mode a retry's pause returns on a single thread, with no other
  // thread to move the time.
  platform::ManualClock clock_{platform::ManualClock::Sleeps::advance_time};
  FakeCredentialStore store_{clock_};
};

// Matches by the end of the target, since the generation in the middle of a chunk's name isn't
// known before the save makes it. The suffix 001 is thus the second chunk of whichever generation
// is being written.
bool is_write_of(const FakeCredentialCallRecord& call, std::string_view suffix) {
  return call.call == FakeCredentialCall::write && call.target.ends_with(suffix);
}

// ---- Names
// -----------------------------------------------------------------------------------------------------------

TEST_F(KeychainTest, ASecretsTargetsAreItsBaseThenManifestOrGenerationAndThreeDigits) {
  // Works out the hex form by hand, so that the expected name doesn't come from the code under
  // test. Each character gives two digits, high half first: '0' is 0x30 and becomes 30, and 26
  // characters become 52 digits.
  std::string profile_hex;
  for (const char c : keychain_support::kProfile) {
    static constexpr char kDigits[] = "0123456789abcdef";
    profile_hex += kDigits[static_cast<unsigned char>(c) >> 4];
    profile_hex += kDigits[static_cast<unsigned char>(c) & 15];
  }
  ASSERT_EQ(profile_hex.size(), 52u);
  EXPECT_EQ(base(), "app.nomvel.connection." + profile_hex + ".676974687562/626561726572/");

  // One byte over two full chunks is the smallest value that needs a third.
  ASSERT_TRUE(save(credential_test::needle_text(2 * kMaxSecretChunkBytes + 1)));
  const SecretManifest written = manifest();
  const std::string generation(written.generation_text());
  EXPECT_TRUE(core::is_canonical_id_text(generation)) << "a time-ordered identifier in upper-case letters";
  // Chunks come before the manifest because the generation has upper-case letters and digits,
  // which sort ahead of the lower-case m.
  EXPECT_EQ(store_.targets(), (std::vector<std::string>{base() + generation + "000", base() + generation + "001",
                                                        base() + generation + "002", base() + "manifest"}));
}

// ---- Saving
// ----------------------------------------------------------------------------------------------------------

struct SaveCase {
  // Length of the value to save.
  std::size_t bytes;
  // Expected chunk sizes in the order of writing. An empty list means that the manifest is the
  // only write.
  std::vector<std::size_t> chunks;
};

TEST_F(KeychainTest, ASaveWritesTheChunksInOrderThenThe70ByteManifest) {
  // The largest secret: 25 chunks of 2,560 bytes make 64,000, and the last one holds the remaining
  // 1,536, so 26 chunks in all.
  std::vector<std::size_t> full(25, kMaxSecretChunkBytes);
  full.push_back(65536 - 25 * kMaxSecretChunkBytes);
  const std::vector<SaveCase> cases = {
      {2561, {2560, 1}},
      {0, {}},
      {2560, {2560}},
      {65536, full},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bytes);
    // A new store for each case keeps the record of calls down to this one save, and no older
    // generation is there to be swept.
    FakeCredentialStore store;
    const std::string value = credential_test::needle_text(c.bytes);
    ASSERT_TRUE(save_connection_secret(store, keychain_support::kProfile, "github", "bearer", value, clock_));

    const auto blob = store.peek(base() + "manifest");
    ASSERT_TRUE(blob);
    ASSERT_EQ(blob->size(), kSecretManifestBytes);
    // The blob is read at fixed offsets: 8 bytes of tag, 26 of generation, 4 of length and 32 of
    // digest, which add up to 70. Changing any of these breaks the reading of secrets already
    // stored.
    const std::string_view raw = blob->view();
    EXPECT_EQ(raw.substr(0, 8), "CVMCP001");
    const std::string generation(raw.substr(8, 26));
    EXPECT_TRUE(core::is_canonical_id_text(generation));
    const auto* length = reinterpret_cast<const std::uint8_t*>(raw.data() + 34);
    // The length is little-endian: 2,561 is 0x0A01 and is stored as 01 0A 00 00, while 65,536 is
    // stored as 00 00 01 00.
    EXPECT_EQ(length[0] | length[1] << 8 | length[2] << 16 | length[3] << 24, static_cast<int>(c.bytes));
    // The digest covers the whole value, not the single chunks, so it can be checked only after
    // the chunks are joined.
    const auto digest = core::work::sha256_digest(value);
    EXPECT_EQ(std::memcmp(raw.data() + 38, digest.data(), 32), 0);
    if (c.bytes == 0) {
      EXPECT_EQ(core::work::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    }

    // The record also holds the save's other calls, so the writes are picked out before their
    // order is compared.
    std::vector<std::string> writes;
    for (const auto& call : store.calls()) {
      if (call.call == FakeCredentialCall::write) writes.push_back(call.target);
    }
    // Stops the test on a wrong count, because the loop below indexes the writes by chunk number.
    ASSERT_EQ(writes.size(), c.chunks.size() + 1);
    EXPECT_EQ(writes.back(), base() + "manifest") << "the manifest after every chunk";
    // Joining the chunks in the order of their writes must give the value back, which shows that
    // the numbering follows the position in the value.
    std::string reassembled;
    for (std::size_t i = 0; i < c.chunks.size(); ++i) {
      const std::string number = std::to_string(i);
      EXPECT_EQ(writes[i], base() + generation + std::string(3 - number.size(), '0') + number);
      const auto chunk = store.peek(writes[i]);
      ASSERT_TRUE(chunk);
      EXPECT_EQ(chunk->size(), c.chunks[i]);
      reassembled += chunk->view();
    }
    EXPECT_EQ(reassembled, value);
    const auto loaded = load_connection_secret(store, keychain_support::kProfile, "github", "bearer", clock_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->view(), value);
  }
}

// The size check comes before anything touches the store: even the read of the current manifest
// must not happen for a value one byte over the limit.
TEST_F(KeychainTest, ASecretOver65536BytesIsRefusedWithoutAnyCall) {
  EXPECT_EQ(save(credential_test::needle_text(kMaxKeychainSecretBytes + 1)).error(), KeychainError::Failed);
  EXPECT_TRUE(store_.calls().empty());
}

// The first value takes three chunks (2,560, 2,560 and 880 bytes) and the second takes one. As the
// generations differ, the new chunk overwrites none of the old ones, so the save has to delete all
// three itself.
TEST_F(KeychainTest, ASecondSaveLeavesOnlyTheNewGenerationsChunks) {
  ASSERT_TRUE(save(credential_test::needle_text(6000)));
  const SecretManifest first = manifest();
  ASSERT_TRUE(save(credential_test::needle_text(100)));
  const SecretManifest second = manifest();
  EXPECT_NE(first.generation, second.generation);
  EXPECT_EQ(store_.targets(), secret_targets(second, 1));
  EXPECT_EQ(load()->view(), credential_test::needle_text(100));
}

// ---- Interrupted saves
// -----------------------------------------------------------------------------------------------

struct InterruptedCase {
  const char* name;
  // Picks the call of the second save that is to fail. The rule is added after the first save, so
  // the old value is stored whole.
  std::function<bool(const FakeCredentialCallRecord&)> failing;
  // The deletes of the abandoned chunks fail too, so that only the next save can sweep them.
  bool cleanup_fails;
};

// The old value survives because a save writes its chunks under a new generation and leaves the
// old chunks alone until the new manifest is in place. Until that write succeeds, the old manifest
// still points at a complete set. Overwriting chunks in place, or deleting the old ones earlier,
// would break this.
TEST_F(KeychainTest, AnInterruptedSaveLeavesTheOldValueAndTheNextSaveSweepsWhatItLeft) {
  const std::vector<InterruptedCase> cases = {
      {"the second chunk's write", [](const FakeCredentialCallRecord& c) { return is_write_of(c, "001"); }, false},
      {"the manifest's write", [](const FakeCredentialCallRecord& c) { return is_write_of(c, "manifest"); }, false},
      {"the manifest's write, and the cleanup after it",
       [](const FakeCredentialCallRecord& c) { return is_write_of(c, "manifest"); }, true},
  };
  const std::string old_value = credential_test::needle_text(3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeCredentialStore store(clock_);
    const auto save_into = [&](std::string_view value) {
      return save_connection_secret(store, keychain_support::kProfile, "github", "bearer", value, clock_);
    };
    ASSERT_TRUE(save_into(old_value));
    const auto old_targets = store.targets();
    store.fail_when(c.failing, CredentialStoreError::Platform);
    if (c.cleanup_fails) {
      // Adds a second rule beside the first. Its count of 100 is well above the three chunks to
      // clean up, so none of the cleanup's deletes gets through.
      store.fail_when([](const FakeCredentialCallRecord& call) { return call.call == FakeCredentialCall::remove; },
                      CredentialStoreError::Platform, 100);
    }
    // The new value needs three chunks. If 001 fails, 000 is already stored and has to be removed
    // again; if the manifest fails, all three have to go.
    EXPECT_EQ(save_into(credential_test::needle_text(6000)).error(), KeychainError::Failed);
    if (!c.cleanup_fails) EXPECT_EQ(store.targets(), old_targets) << "the new generation's chunks went again";
    // With the cleanup failing, the store holds the three old targets and the three new chunks,
    // yet the load below must still follow the old manifest.
    EXPECT_GT(store.targets().size(), c.cleanup_fails ? old_targets.size() : 0u);
    const auto loaded = load_connection_secret(store, keychain_support::kProfile, "github", "bearer", clock_);
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->view(), old_value);
  }
}

// No manifest ever names the failed attempt's generation, so the sweep can't rely on the current
// manifest alone to find its chunks.
TEST_F(KeychainTest, TheNextSuccessfulSaveLeavesNoChunkOfAFailedAttempt) {
  ASSERT_TRUE(save(credential_test::needle_text(3000)));
  store_.fail_when([](const FakeCredentialCallRecord& c) { return is_write_of(c, "manifest"); },
                   CredentialStoreError::Platform);
  // The count of 3 is used up by the deletes of the attempt's three chunks, so the deletes of the
  // next save succeed.
  store_.fail_when([](const FakeCredentialCallRecord& c) { return c.call == FakeCredentialCall::remove; },
                   CredentialStoreError::Platform, 3);
  ASSERT_FALSE(save(credential_test::needle_text(6000)));
  ASSERT_EQ(store_.targets().size(), 2u + 1u + 3u) << "the failed attempt's three chunks stayed behind";
  ASSERT_TRUE(save(credential_test::needle_text(10)));
  // Five chunks from two generations are gone, two of the old value and three of the failed
  // attempt; one new chunk and its manifest remain.
  EXPECT_EQ(store_.targets(), secret_targets(manifest(), 1));
  EXPECT_EQ(load()->view(), credential_test::needle_text(10));
}

// A save reads the current manifest first and gives up if it can't be parsed, rather than writing
// over a state it doesn't understand.
TEST_F(KeychainTest, ACurrentManifestThatDoesNotParseFailsTheSaveWithNothingChanged) {
  ASSERT_TRUE(save(credential_test::needle_text(3000)));
  // One byte short of a manifest's fixed size, which is enough to make it unparsable.
  const std::vector<std::uint8_t> damaged(kSecretManifestBytes - 1, 'A');
  plant(base() + "manifest", damaged);
  const auto before = store_.targets();
  // Counted after the damage is planted, so that the planting write isn't taken for one of the
  // save's.
  const auto calls_before = store_.calls().size();
  EXPECT_EQ(save(credential_test::needle_text(10)).error(), KeychainError::Failed);
  EXPECT_EQ(store_.targets(), before);
  const auto calls = store_.calls();
  for (std::size_t i = calls_before; i < calls.size(); ++i) {
    EXPECT_EQ(calls[i].call, FakeCredentialCall::read) << calls[i].target;
  }
  // A delete doesn't need a readable manifest, which makes it the way out of this state: the save
  // after it works again.
  EXPECT_TRUE(remove()) << "a delete clears it";
  EXPECT_TRUE(save(credential_test::needle_text(10)));
}

// ---- Loading
// ---------------------------------------------------------------------------------------------------------

struct DamageCase {
  const char* name;
  // Spoils the stored value of 3,000 bytes (two chunks) in place.
  std::function<void(KeychainTest&, const SecretManifest&)> spoil;
};

TEST_F(KeychainTest, ADamagedSecretIsRefusedWholeAndNeverAsAPartialValue) {
  // Encodes a correct manifest and then edits the raw bytes, so the edited field is the only thing
  // wrong and the load has to notice that one.
  const auto rewrite_manifest = [](KeychainTest& t, SecretManifest m, const std::function<void(std::uint8_t*)>& edit) {
    auto blob = write_secret_manifest(m);
    edit(blob.data());
    t.plant(t.base() + "manifest", blob);
  };
  const std::vector<DamageCase> cases = {
      {"a lower-case letter in the generation",
       [&](KeychainTest& t, const SecretManifest& m) {
         // Offset 33 is the last letter of the generation, which fills bytes 8 to 33.
         rewrite_manifest(t, m, [](std::uint8_t* blob) { blob[8 + 25] = 'a'; });
       }},
      {"a length over 65,536",
       [&](KeychainTest& t, const SecretManifest& m) {
         rewrite_manifest(t, m, [](std::uint8_t* blob) {
           // The four bytes read little-endian as 0x00010001, which is 65,537, one over the limit.
           blob[34] = 0x01;
           blob[35] = 0x00;
           blob[36] = 0x01;
           blob[37] = 0x00;
         });
       }},
      {"a chunk one byte short",
       [](KeychainTest& t, const SecretManifest& m) {
         // The second chunk of the 3,000-byte value holds 440 bytes; it goes back with 439.
         const auto last = t.store_.peek(t.chunk_names(m, 2)[1]);
         t.plant(t.chunk_names(m, 2)[1], last->bytes().first(last->size() - 1));
       }},
      {"one more chunk name of the generation",
       [](KeychainTest& t, const SecretManifest& m) { t.plant(t.chunk_names(m, 3)[2], {}); }},
      {"a byte changed: the digest differs",
       [](KeychainTest& t, const SecretManifest& m) {
         // Works on a copy of the chunk and flips one bit. All names and lengths stay right, so
         // the digest is the only check that can catch it.
         auto first = *t.store_.peek(t.chunk_names(m, 1)[0]);
         first.data()[100] ^= 1;
         t.plant(t.chunk_names(m, 1)[0], first.bytes());
       }},
      {"a manifest of the wrong size",
       [](KeychainTest& t, const SecretManifest&) { t.plant(t.base() + "manifest", std::vector<std::uint8_t>(71)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Needed between cases, because a save over an unparsable manifest is refused. In the first
    // round nothing is stored and the delete still succeeds.
    ASSERT_TRUE(remove());
    ASSERT_TRUE(store_.targets().empty());
    ASSERT_TRUE(save(credential_test::needle_text(3000)));
    c.spoil(*this, manifest());
    EXPECT_EQ(load().error(), KeychainError::Failed);
  }
}

TEST_F(KeychainTest, LoadingAnswersNotFoundWithoutAManifestAndFailedForBytesThatAreNotUtf8) {
  EXPECT_EQ(load().error(), KeychainError::NotFound);
  ASSERT_TRUE(save("caf\xC3\xA9"));
  EXPECT_EQ(load()->view(), "caf\xC3\xA9");
  // These bytes can't occur in UTF-8. The save takes them and stores a matching length and digest,
  // so the refusal comes from the load's own check of the encoding.
  ASSERT_TRUE(save("\xFF\xFE"));
  EXPECT_EQ(load().error(), KeychainError::Failed);
}

// The failures are handed in order to the first store calls of the load. No error means that the
// value must come back, and the sleeps are the exact pauses expected on the clock.
struct RetryCase {
  const char* name;
  std::vector<CredentialStoreError> failures;
  std::optional<KeychainError> error;
  std::vector<std::chrono::milliseconds> sleeps;
};

// Only a platform failure earns a second try, and just one: two in a row give a single pause of 40
// ms and then an error. A missing item or a lack of memory is answered at once.
TEST_F(KeychainTest, AStoreFailingInPassingIsReadOnceMore40MillisecondsLater) {
  const std::vector<RetryCase> cases = {
      {"a platform failure, then the value", {CredentialStoreError::Platform}, std::nullopt, {40ms}},
      {"failing twice",
       {CredentialStoreError::Platform, CredentialStoreError::Platform},
       KeychainError::Failed,
       {40ms}},
      {"the keyring lost the item", {CredentialStoreError::NotFound}, KeychainError::NotFound, {}},
      {"no memory: not retried", {CredentialStoreError::Capacity}, KeychainError::Failed, {}},
  };
  const std::string value = credential_test::needle_text(3000);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The clock keeps its list of sleeps, so a shared one would carry the pauses of earlier cases
    // into this comparison.
    platform::ManualClock clock;
    FakeCredentialStore store(clock);
    ASSERT_TRUE(save_connection_secret(store, keychain_support::kProfile, "github", "bearer", value, clock));
    // Queued after the save, so that the load meets the failures.
    for (const auto failure : c.failures) store.fail_next(failure);
    const auto loaded = load_connection_secret(store, keychain_support::kProfile, "github", "bearer", clock);
    if (c.error) {
      EXPECT_EQ(loaded.error(), *c.error);
    } else {
      ASSERT_TRUE(loaded);
      EXPECT_EQ(loaded->view(), value);
    }
    EXPECT_EQ(clock.sleeps(), c.sleeps);
  }
}

// ---- Deleting
// --------------------------------------------------------------------------------------------------------

TEST_F(KeychainTest, DeletingOneSecretRemovesItsManifestFirst) {
  ASSERT_TRUE(save(credential_test::needle_text(6000)));
  const auto before = store_.calls().size();
  // Of the manifest and the chunks 000, 001 and 002, only 001 ends in 1, so the delete fails
  // partway through. The rule fires once and leaves the later deletes alone.
  store_.fail_when(
      [](const FakeCredentialCallRecord& c) { return c.call == FakeCredentialCall::remove && c.target.ends_with("1"); },
      CredentialStoreError::Platform);
  EXPECT_EQ(remove().error(), KeychainError::Failed);
  const auto calls = store_.calls();
  std::vector<std::string> removed;
  for (std::size_t i = before; i < calls.size(); ++i) {
    if (calls[i].call == FakeCredentialCall::remove) removed.push_back(calls[i].target);
  }
  ASSERT_FALSE(removed.empty());
  // With the manifest gone first, an interrupted delete already reads as not found. In the other
  // order it could leave a manifest whose chunks are incomplete.
  EXPECT_EQ(removed.front(), base() + "manifest");
  EXPECT_EQ(load().error(), KeychainError::NotFound) << "a chunk left behind never reads as a value";
  // By now there is no manifest to name the generation, so the delete has to find the remaining
  // chunks by their targets.
  EXPECT_TRUE(remove()) << "and the next delete sweeps it";
  EXPECT_TRUE(store_.targets().empty());
  EXPECT_TRUE(remove()) << "deleting what is not there succeeds";
}

TEST_F(KeychainTest, DeletingAConnectionsSecretsRemovesEveryManifestBeforeTheRestAndStopsAtAFailure) {
  for (const bool failing : {false, true}) {
    SCOPED_TRACE(failing ? "a failing delete" : "every delete succeeds");
    FakeCredentialStore store(clock_);
    // Each value of 3,000 bytes gives two chunks and a manifest, so the connection has nine
    // targets.
    for (const std::string_view secret : {"bearer", "env.API_KEY", "oauth"}) {
      ASSERT_TRUE(save_connection_secret(store, keychain_support::kProfile, "github", secret,
                                         credential_test::needle_text(3000), clock_));
    }
    // Another connection whose id begins like this one's, and another profile's connection of the same id.
    ASSERT_TRUE(save_connection_secret(store, keychain_support::kProfile, "git", "bearer", "x", clock_));
    ASSERT_TRUE(save_connection_secret(store, "01DOA8H5M5J0M2T9Z4G1S5O0R0", "github", "bearer", "y", clock_));
    const auto before = store.calls().size();
    if (failing) {
      // The rule fires once, so a delete that carried on or tried again would succeed and appear
      // in the record; a single recorded delete shows that it stopped.
      store.fail_when([](const FakeCredentialCallRecord& c) { return c.call == FakeCredentialCall::remove; },
                      CredentialStoreError::Platform);
    }
    const auto done = delete_connection_secrets(store, keychain_support::kProfile, "github", clock_);
    const auto calls = store.calls();
    std::vector<std::string> removed;
    for (std::size_t i = before; i < calls.size(); ++i) {
      if (calls[i].call == FakeCredentialCall::remove) removed.push_back(calls[i].target);
    }
    if (failing) {
      EXPECT_EQ(done.error(), KeychainError::Failed);
      ASSERT_EQ(removed.size(), 1u) << "nothing after the first failure";
      EXPECT_TRUE(removed[0].ends_with("/manifest"));
      continue;
    }
    ASSERT_TRUE(done);
    ASSERT_EQ(removed.size(), 3u * 3u);
    // Compares both ways: the first three deletes must be manifests and the other six must not be.
    // A failure partway then can't leave one secret readable while another is half gone.
    for (std::size_t i = 0; i < removed.size(); ++i) EXPECT_EQ(removed[i].ends_with("/manifest"), i < 3) << i;
    // The two one-byte values have one chunk and one manifest each.
    EXPECT_EQ(store.targets().size(), 2u * 2u) << "the other connections keep their secrets";
    EXPECT_EQ(load_connection_secret(store, keychain_support::kProfile, "git", "bearer", clock_)->view(), "x");
  }
}

TEST_F(KeychainTest, ExistenceIsTheManifestsAndAnyFailureReadsAsNo) {
  EXPECT_FALSE(connection_secret_exists(store_, keychain_support::kProfile, "github", "bearer", clock_));
  // An empty value has no chunks but still has a manifest, so it counts as existing.
  ASSERT_TRUE(save(""));
  EXPECT_TRUE(connection_secret_exists(store_, keychain_support::kProfile, "github", "bearer", clock_));
  // One failure is enough for a no, so this check isn't repeated after a pause the way a load is.
  store_.fail_next(CredentialStoreError::Platform);
  EXPECT_FALSE(connection_secret_exists(store_, keychain_support::kProfile, "github", "bearer", clock_));
  // Held by the test's own thread until the end of the test, so the check on the second thread
  // can't get the lock.
  const auto held = platform::credentials::credential_store_lock(0ms, clock_);
  ASSERT_TRUE(held.obtained());
  platform::ManualClock waiting(platform::ManualClock::Sleeps::advance_time);
  std::atomic<int> answer{-1};
  std::thread second([&] {
    answer = connection_secret_exists(store_, keychain_support::kProfile, "github", "bearer", waiting) ? 1 : 0;
  });
  // The time may move only once the thread is waiting on the lock. Advanced earlier, its wait
  // would start from the later time and not run out.
  ASSERT_TRUE(waiting.await_waiters(1));
  waiting.advance(platform::credentials::kCredentialStoreLockWait);
  second.join();
  EXPECT_EQ(answer.load(), 0) << "a lock not had reads as no";
}

// ---- The slots
// -------------------------------------------------------------------------------------------------------

TEST_F(KeychainTest, TheSecretStoreAndTheSignInSlotForwardToTheKeychain) {
  // The secret store and the slot share this one object, so what is written through either can be
  // read through the other.
  auto shared = std::make_shared<FakeCredentialStore>(clock_);
  const ConnectionSecretStore secrets(shared, clock_);
  // The slot is the secret named oauth of the same connection, as the direct load below shows.
  const auto slot = oauth_credential_store(shared, keychain_support::kProfile, "github", clock_);
  const std::string record = R"({"client_id":"c1"})";
  ASSERT_TRUE(slot->write(record));
  EXPECT_EQ(load_connection_secret(*shared, keychain_support::kProfile, "github", "oauth", clock_)->view(), record);
  EXPECT_EQ(secrets.load(keychain_support::kProfile, "github", "oauth")->view(), record);
  ASSERT_TRUE(secrets.save(keychain_support::kProfile, "github", "bearer", "token"));
  EXPECT_EQ(slot->read()->view(), record);
  // Removes only the slot's own secret; the connection's bearer token has to survive it.
  ASSERT_TRUE(slot->remove());
  EXPECT_EQ(slot->read().error(), KeychainError::NotFound);
  EXPECT_EQ(secrets.load(keychain_support::kProfile, "github", "bearer")->view(), "token");
  ASSERT_TRUE(secrets.remove_all(keychain_support::kProfile, "github"));
  EXPECT_TRUE(shared->targets().empty());
  ASSERT_TRUE(secrets.save(keychain_support::kProfile, "github", "bearer", "token"));
  ASSERT_TRUE(secrets.remove(keychain_support::kProfile, "github", "bearer"));
  EXPECT_TRUE(shared->targets().empty());

  // Without a store behind it, a load answers with an error instead of reaching through the null
  // pointer.
  const ConnectionSecretStore without(nullptr, clock_);
  EXPECT_EQ(without.load(keychain_support::kProfile, "github", "bearer").error(), KeychainError::Failed);
}

// ---- The lock
// --------------------------------------------------------------------------------------------------------

TEST_F(KeychainTest, AnOperationHoldingTheLockFor5SecondsFailsTheNextAfter4) {
  // Here a sleeping thread stays blocked until the test advances the clock, which lets one thread
  // sit inside a store call with the lock held.
  platform::ManualClock clock(platform::ManualClock::Sleeps::wait_for_time);
  FakeCredentialStore slow(clock);
  ASSERT_TRUE(save_connection_secret(slow, keychain_support::kProfile, "github", "bearer", "v", clock));
  // Set after the save, so the slow call is the holder's read.
  slow.slow_next(5s);
  std::thread holder([&] {
    EXPECT_EQ(load_connection_secret(slow, keychain_support::kProfile, "github", "bearer", clock)->view(), "v");
  });
  // Makes sure the holder has the lock and is asleep in its read before the second thread starts;
  // otherwise the save might get the lock first.
  ASSERT_TRUE(clock.await_waiters(1));
  std::atomic<int> answer{-1};
  std::thread second([&] {
    const auto saved = save_connection_secret(slow, keychain_support::kProfile, "github", "bearer", "w", clock);
    // The offset keeps an error's number apart from the 1 of a success and the -1 of no answer
    // yet.
    answer = saved ? 1 : static_cast<int>(saved.error()) + 10;
  });
  ASSERT_TRUE(clock.await_waiters(2));
  // One millisecond short of the 4-second limit the save must still be waiting; the next
  // millisecond ends its wait, while the holder's read needs another full second.
  clock.advance(3999ms);
  ASSERT_TRUE(clock.await_waiters(2));
  EXPECT_EQ(answer.load(), -1);
  clock.advance(1ms);
  second.join();
  EXPECT_EQ(answer.load(), static_cast<int>(KeychainError::Failed) + 10) << "busy, reported as a failure";
  clock.advance(1s);
  holder.join();
  // The save that timed out must have written nothing, so the first value is still there.
  EXPECT_EQ(load_connection_secret(slow, keychain_support::kProfile, "github", "bearer", clock)->view(), "v");
}

TEST_F(KeychainTest, TheKeychainWaitsOnTheLockEveryCredentialCallerTakes) {
  // The lock the provider keys take around each of their reads and writes.
  platform::ManualClock clock(platform::ManualClock::Sleeps::wait_for_time);
  auto held = platform::credentials::credential_store_lock(platform::credentials::kCredentialStoreLockWait, clock);
  ASSERT_TRUE(held.obtained());
  std::atomic<int> answer{-1};
  // The wait runs on the clock passed to the save, not on the one the store was built with.
  std::thread keychain([&] { answer = save_connection_secret(store_, "p", "c", "bearer", "v", clock) ? 1 : 0; });
  ASSERT_TRUE(clock.await_waiters(1));
  clock.advance(4s);
  keychain.join();
  EXPECT_EQ(answer.load(), 0);
  // The lock is taken before any store call, reads included, so a save that times out leaves no
  // trace in the record.
  EXPECT_TRUE(store_.calls().empty());
  // The same save succeeds once the lock is free, which shows that the lock alone made it fail.
  held.release();
  EXPECT_TRUE(save_connection_secret(store_, "p", "c", "bearer", "v", clock));
}

// ---- Wiping
// ----------------------------------------------------------------------------------------------------------

TEST_F(KeychainTest, NoCopyOfASecretIsReleasedUnwiped) {
#ifndef FREED_SECRET_SPY
  GTEST_SKIP() << "the freed-secret spy needs the address-sanitizer build";
#else
  ASSERT_TRUE(freed_secret_spy::install());
  // The needle in every chunk, so that a chunk's copy left unwiped is seen as well as the assembled value.
  const std::string secret = keychain_support::needle_in_every_chunk(kMaxKeychainSecretBytes);
  // Three chunks in place of 26, so the second save has a full set of old chunks to delete.
  const std::string replacement = keychain_support::needle_in_every_chunk(3 * kMaxSecretChunkBytes);
  // Both test values are built outside the watched function. They are ordinary strings, and
  // freeing them unwiped inside it would count as a leak.
  EXPECT_EQ(freed_secret_spy::leaked_while([&] {
              ASSERT_TRUE(save(secret));
              {
                // The inner scope destroys the loaded value while the spy is still watching, so
                // its release is counted too.
                const auto loaded = load();
                ASSERT_TRUE(loaded);
                // Compared inside EXPECT_TRUE because EXPECT_EQ would, on a mismatch, print both
                // values and so make unwiped copies of the secret.
                EXPECT_TRUE(loaded->view() == secret);
              }
              ASSERT_TRUE(save(replacement));  // the old generation's chunks go
              store_.fail_next(CredentialStoreError::Platform);
              EXPECT_TRUE(load());  // the retry's copies too
              ASSERT_TRUE(remove());
            }),
            0);
  // A count of zero leaks means something only if the spy saw memory being freed at all.
  EXPECT_GT(freed_secret_spy::frees.load(), 0);
#endif
}

}  // namespace keychain_test
