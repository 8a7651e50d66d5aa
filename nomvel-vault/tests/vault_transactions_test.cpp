/*
 * Checks that a change to the vault happens completely or not at all, both in memory and in the
 * store. A table of operations is run against a vault, a store that records or refuses writes, and
 * a clock that counts its reads; a snapshot taken before is then compared with the state after.
 * The replaced global allocation functions let the tests count the allocations of one call and
 * make a chosen one throw.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <new>

#include "nomvel/vault/transactions.hpp"
#include "vault_fixture.hpp"

// Every allocation of this test binary goes through here, so a test can count the allocations of one call or make
// the k-th of them fail. Only the thread that armed it is affected.
namespace vault_transactions_test {
thread_local bool g_counting = false;
thread_local long g_allocations = 0;
// At -1 no allocation fails, because the counter starts at 0 and only grows.
thread_local long g_fail_at = -1;  // the allocation (counted from 0 while counting) that throws

void* allocate(std::size_t size) {
  if (g_counting) {
    // The old count is compared, so with `g_fail_at` 2 the third allocation throws. The counter
    // has then moved on, and later allocations, such as those during cleanup, succeed.
    if (g_allocations++ == g_fail_at) throw std::bad_alloc();
  }
  // malloc may return null for size 0, which would look like a failure, while operator new must
  // return a distinct pointer.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
}  // namespace vault_transactions_test

void* operator new(std::size_t size) { return vault_transactions_test::allocate(size); }
void* operator new[](std::size_t size) { return vault_transactions_test::allocate(size); }
// Failure has to come back as null here; an exception leaving this noexcept function would end the
// program.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  try {
    return vault_transactions_test::allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}
void* operator new[](std::size_t size, const std::nothrow_t& tag) noexcept { return operator new(size, tag); }
// Memory comes from malloc, so each form of delete must hand it to free; a form left at its
// default could pair the wrong allocator with it.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

namespace vault_transactions_test {

using namespace nomvel::vault;
using namespace vault_fixture;
using enum VaultErrorKind;

// Counts the allocations of one call; with `fail_at`, that allocation throws.
class AllocationWatch {
 public:
  explicit AllocationWatch(long fail_at = -1) {
    g_allocations = 0;
    g_fail_at = fail_at;
    // Armed last, after the counter and failure point are set. The state is shared by the thread,
    // so two watches must not overlap: the second would reset the first.
    g_counting = true;
  }
  // Disarms on scope exit as well, so a test that leaves early does not make later code fail.
  // Calling stop() twice is harmless.
  ~AllocationWatch() { stop(); }
  long stop() {
    g_counting = false;
    g_fail_at = -1;
    return g_allocations;
  }
};

class CountingClock final : public nomvel::platform::Clock {
 public:
  time_point now() override { return {}; }
  // Returns a fixed time, half a second after kT0, so stamped entries can be checked exactly, and
  // counts how often an operation asks.
  wall_time_point wall_now() override {
    ++reads;
    return wall_time_point(std::chrono::milliseconds(kT0 + 500));
  }
  void sleep_for(std::chrono::milliseconds) override {}
  bool wait_until(std::unique_lock<std::mutex>&, std::condition_variable&, time_point,
                  nomvel::platform::WaitCondition ready) override {
    // Asks the condition once and returns, without waiting.
    return ready();
  }
  int reads = 0;
};

class RecordingStore final : public VaultFileStore {
 public:
  VaultResult<void> write_vault_bytes(std::string_view bytes) override {
    // Counted before the failure check, so `writes` is the number of attempts. `written` changes
    // only on success.
    ++writes;
    if (fail) return std::unexpected(VaultError{Io, nomvel::platform::FsErrorKind::storage_full, 28});
    written = std::string(bytes);
    return {};
  }
  bool fail = false;
  int writes = 0;
  std::string written;
};

// Holds copies, so later changes to the vault do not reach it. Comparing the sealed bytes also
// catches a resealing that leaves the logins equal.
struct Snapshot {
  std::string body;
  std::vector<LoginSummary> logins;
  bool operator==(const Snapshot&) const = default;
};
Snapshot snapshot(const PasswordVault& v) { return {v.sealed_body, list_vault_logins(v)}; }

// The vault must be unlocked, and `at` must be a valid index.
std::string id_text(const PasswordVault& v, std::size_t at) { return entry_id_text(v.unlocked->entries[at].id); }

// The five operations, each with inputs that succeed on `vault_with_logins()`.
struct Operation {
  const char* name;
  // Whether a successful run reads the clock, exactly once; deletion does not.
  bool stamps_time;
  VaultResult<void> (*run)(PasswordVault&, VaultFileStore&, CountingClock&);
};

// Later tests pick operations by index (0, 1, 4 and 5), so new rows belong at the end.
const Operation kOperations[] = {
    {"save new", true,
     [](PasswordVault& v, VaultFileStore& s, CountingClock& c) {
       return save_vault_entry(v, std::nullopt, {"http://n.test/", "new", "pw", "note"}, s, c);
     }},
    {"save edit", true,
     [](PasswordVault& v, VaultFileStore& s, CountingClock& c) {
       // A locked vault has no entries to take an id from. The text "0" is not a valid id, so the
       // answer Locked also shows that the lock is checked before the id is parsed.
       const auto id = v.unlocked ? std::optional(id_text(v, 0)) : std::optional<std::string>("0");
       return save_vault_entry(v, id, {"http://a.test/", "alice", std::nullopt, "edited"}, s, c);
     }},
    {"delete", false,
     [](PasswordVault& v, VaultFileStore& s, CountingClock&) {
       return delete_vault_entry(v, v.unlocked ? id_text(v, 1) : "0", s);
     }},
    {"import", true,
     [](PasswordVault& v, VaultFileStore& s, CountingClock& c) -> VaultResult<void> {
       auto counts = import_vault_logins(v, "url,username,password\nhttp://m.test,m,p\n", s, c);
       // Drops the counts so that import fits the common signature; the error is passed on
       // unchanged.
       if (!counts) return std::unexpected(counts.error());
       return {};
     }},
    {"insert offer", true,
     [](PasswordVault& v, VaultFileStore& s, CountingClock& c) {
       return insert_offered_login(v, {"http://o.test/", "olga", "pw"}, s, c);
     }},
    {"update offer", true,
     [](PasswordVault& v, VaultFileStore& s, CountingClock& c) {
       const EntryId id = v.unlocked ? v.unlocked->entries[0].id : EntryId{};
       return update_offered_login(v, id, {"http://a.test/", "alice", "offered"}, s, c);
     }},
};

TEST(VaultTransactions, ALockedVaultAnswersLockedBeforeAnyCopying) {
  const auto bytes = vault_file_bytes(vault_with_logins());
  for (const auto& op : kOperations) {
    auto locked = vault_from_file_bytes(bytes);
    RecordingStore store;
    CountingClock clock;
    AllocationWatch watch;
    auto result = op.run(*locked, store, clock);
    // Stopped before the checks, because the test framework's own allocations would otherwise be
    // counted.
    const long allocations = watch.stop();
    ASSERT_FALSE(result) << op.name;
    EXPECT_EQ(result.error().kind, Locked) << op.name;
    EXPECT_EQ(allocations, 0) << op.name;
    EXPECT_EQ(store.writes, 0) << op.name;
    EXPECT_EQ(clock.reads, 0) << op.name;
  }
}

TEST(VaultTransactions, AKeyThatIsNotThirtyTwoBytesChangesNothing) {
  for (const auto& op : kOperations) {
    auto vault = vault_with_logins();
    // With a key one byte short sealing cannot work, so the operation must fail before it reaches
    // the store.
    vault.unlocked->key = SecretBytes(31);
    const auto before = snapshot(vault);
    RecordingStore store;
    CountingClock clock;
    auto result = op.run(vault, store, clock);
    ASSERT_FALSE(result) << op.name;
    EXPECT_EQ(result.error().kind, Tampered) << op.name;
    EXPECT_EQ(snapshot(vault), before) << op.name;
    EXPECT_EQ(store.writes, 0) << op.name;
  }
}

TEST(VaultTransactions, EntryIdTextsAndAMissingPasswordAreInvalidInput) {
  auto vault = vault_with_logins();
  const auto before = snapshot(vault);
  const std::string good = id_text(vault, 0);
  std::string upper = good;
  // Capitals are written in, not converted: an id made only of decimal digits would look the same
  // in upper case and still be accepted.
  upper[0] = 'A';
  upper[1] = 'F';
  const std::string bad[] = {upper, good.substr(1), good + "a", "-" + good.substr(1), "g" + good.substr(1)};
  RecordingStore store;
  CountingClock clock;
  for (const auto& text : bad) {
    EXPECT_EQ(save_vault_entry(vault, text, {"https://a.example", "alice", "p", ""}, store, clock).error().kind,
              InvalidText)
        << text;
    EXPECT_EQ(delete_vault_entry(vault, text, store).error().kind, InvalidText) << text;
  }
  // An absent password means keep the old one when editing, but a new entry has none to keep.
  EXPECT_EQ(save_vault_entry(vault, std::nullopt, {"https://n.example", "n", std::nullopt, ""}, store, clock)
                .error()
                .kind,
            InvalidText);
  EXPECT_EQ(snapshot(vault), before);
  EXPECT_EQ(store.writes, 0);
  EXPECT_EQ(clock.reads, 0);
}

TEST(VaultTransactions, AFailedWriteOrChangeLeavesTheLiveState) {
  for (const auto& op : kOperations) {
    auto vault = vault_with_logins();
    const auto before = snapshot(vault);
    RecordingStore store;
    store.fail = true;
    CountingClock clock;
    auto result = op.run(vault, store, clock);
    ASSERT_FALSE(result) << op.name;
    EXPECT_EQ(result.error(), (VaultError{Io, nomvel::platform::FsErrorKind::storage_full, 28})) << op.name;
    // Exactly one attempt: the operation got as far as writing, so the live state may be replaced
    // only after the store has reported success.
    EXPECT_EQ(store.writes, 1) << op.name;
    EXPECT_EQ(snapshot(vault), before) << op.name;
  }

  auto vault = vault_with_logins();
  const auto before = snapshot(vault);
  RecordingStore store;
  CountingClock clock;
  EXPECT_EQ(update_offered_login(vault, EntryId{}, {"https://a.example", "x", "p"}, store, clock).error().kind,
            NotFound);
  EXPECT_EQ(insert_offered_login(vault, {"https://b.example/x", "bob", "p"}, store, clock).error().kind, Duplicate);
  // 32 zeros are a well-formed id, so this gets past the text check and fails at the lookup.
  EXPECT_EQ(delete_vault_entry(vault, std::string(32, '0'), store).error().kind, NotFound);
  EXPECT_EQ(snapshot(vault), before);
  EXPECT_EQ(store.writes, 0);

  auto full = new_vault();
  VaultEntry entry;
  entry.origin = "https://a.example";
  entry.sealed_secret = std::string(kVaultSealedSecretMin, 's');
  full.unlocked->entries.assign(kVaultEntryLimit, entry);
  EXPECT_EQ(insert_offered_login(full, {"https://b.example", "b", "p"}, store, clock).error().kind, Limit);
  EXPECT_EQ(full.unlocked->entries.size(), kVaultEntryLimit);
  EXPECT_EQ(store.writes, 0);
}

TEST(VaultTransactions, ASuccessReplacesTheLiveStateWithWhatWasWritten) {
  Folder folder;
  const std::string path = folder.file("01JABCDEFGHJKMNPQRSTVWXYZ0.vault");
  for (const auto& op : kOperations) {
    auto vault = vault_with_logins();
    // The file exists before the operation, so this covers replacing a vault and not just creating
    // one.
    ASSERT_TRUE(save_vault_file(vault, path));
    VaultFileAtPath store(path);
    CountingClock clock;
    ASSERT_TRUE(op.run(vault, store, clock)) << op.name;
    EXPECT_EQ(clock.reads, op.stamps_time ? 1 : 0) << op.name;
    EXPECT_EQ(read_file(path), vault_file_bytes(vault)) << op.name;
    // Reading and unlocking from disk shows that the written file is usable on its own, not merely
    // equal to the bytes in memory.
    auto reread = vault_from_file_bytes(read_file(path));
    ASSERT_TRUE(reread && unlock_vault(*reread, kMaster)) << op.name;
    EXPECT_EQ(list_vault_logins(*reread), list_vault_logins(vault)) << op.name;
  }
  // The operations share one path, so one file is expected after the whole loop.
  EXPECT_EQ(folder.entries(), 1u);
}

TEST(VaultTransactions, EachOperationChangesWhatItNames) {
  auto vault = vault_with_logins();
  RecordingStore store;
  CountingClock clock;
  const EntryId alice = vault.unlocked->entries[0].id;

  // The steps build on each other: the note edited here must survive the offer below, and the
  // login inserted after that is the duplicate in the import.
  ASSERT_TRUE(kOperations[1].run(vault, store, clock));  // save edit: the absent password stays
  auto edited = reveal_vault_login(vault, alice);
  EXPECT_EQ(edited->password.view(), "pw-alice");
  EXPECT_EQ(edited->note.view(), "edited");
  EXPECT_EQ(vault.unlocked->entries[0].updated_ms, kT0 + 500);

  ASSERT_TRUE(kOperations[5].run(vault, store, clock));  // update offer: the password changes, the note stays
  auto offered = reveal_vault_login(vault, alice);
  EXPECT_EQ(offered->password.view(), "offered");
  EXPECT_EQ(offered->note.view(), "edited");

  ASSERT_TRUE(kOperations[4].run(vault, store, clock));
  EXPECT_EQ(vault.unlocked->entries.back().username, "olga");
  EXPECT_EQ(vault.unlocked->entries.back().created_ms, kT0 + 500);

  auto counts = import_vault_logins(vault, "url,username,password\nhttp://o.test,olga,pw\nhttps://z.example,z,p\n",
                                    store, clock);
  ASSERT_TRUE(counts);
  // olga on o.test is already there and z is new, one of each. The vault then holds 3 + 1 + 1 = 5
  // logins.
  EXPECT_EQ(*counts, (ImportCounts{1, 1, 0}));
  EXPECT_EQ(vault.unlocked->entries.size(), 5u);
  EXPECT_EQ(store.written, vault_file_bytes(vault));
}

TEST(VaultTransactions, AnAllocationFailureAnywhereLeavesTheLiveState) {
  auto vault = vault_with_logins();
  const auto before = snapshot(vault);
  RecordingStore store;
  CountingClock clock;
  bool succeeded = false;
  long fail_at = 0;
  // Fails allocation 0, then 1, and so on. If the call needs N allocations, the first to succeed
  // is the run with `fail_at` N. The same vault is reused because a failed run must leave it
  // untouched; the bound keeps a call that keeps throwing from looping forever.
  for (; fail_at < 10'000 && !succeeded; ++fail_at) {
    bool threw = false;
    VaultResult<void> result;
    {
      // The inner scope disarms the watch before the snapshot below allocates. Memory taken by the
      // store during the write is counted too, so failures there are covered.
      AllocationWatch watch(fail_at);
      try {
        result = kOperations[0].run(vault, store, clock);
      } catch (const std::bad_alloc&) {
        threw = true;
      }
    }
    if (threw) {
      ASSERT_EQ(snapshot(vault), before) << "failing allocation " << fail_at;
      continue;
    }
    // A run that did not throw must have succeeded; an allocation failure turned into an error
    // result would stop the test here.
    ASSERT_TRUE(result) << "failing allocation " << fail_at;
    succeeded = true;
  }
  EXPECT_TRUE(succeeded);
  // The loop adds one more after the success, so a value above 5 means at least five runs failed
  // first.
  EXPECT_GT(fail_at, 5);  // the failure was met at several places before the call went through
  // Three logins plus one: the failed runs added nothing, and the last added its entry once.
  EXPECT_EQ(vault.unlocked->entries.size(), 4u);
}

}  // namespace vault_transactions_test
