// The download call task over a stand-in of the download manager (the manager's records, storage and platform
// downloads are its own): which calls are refused, answered at once, run directly or left pending for storage, and
// what each answers.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/download_calls.hpp"

namespace download_calls_test {

using namespace nomvel::engine;
namespace dl = nomvel::core::downloads;
namespace core = nomvel::core;

// The two keys share their first number and differ in the second. The test manager compares whole
// keys in `profile_blocked`, so `kProfile` gets through where `kBlocked` is refused.
constexpr ViewKey kProfile{0x77, 1};
constexpr ViewKey kBlocked{0x77, 2};
constexpr ProfileStorageKind kPersistent{1, 0};
constexpr ProfileStorageKind kPrivate{2, 0};
constexpr const char* kId = "01HZY3M7K0000000000000000A";

// The parse result is dereferenced unchecked, so `kId` has to stay a valid identifier. The calls
// carry the same text, which is how a parsed id matches this one in `live_state`.
core::ids::DownloadId download_id() { return core::ids::DownloadId(*core::parse_identifier_text(kId)); }

// The manager's side: what it holds and what the task asked of it.
class StandInManager final : public DownloadCallManager {
 public:
  bool is_closing = false;
  bool recovering = false;
  // Empty stands for a download the map doesn't hold, which the direct cases use for an unknown
  // one.
  std::optional<core::DownloadState> state;  // of the download `kId` in the map
  std::optional<core::DownloadView> recent;
  // The direct cases expect `Accepted` for 23, `Unsupported` for 2, `MissingFile` for 20 and
  // `Runtime` for 200.
  std::uint8_t operation_code = 23;
  core::DownloadPreferences preferences{false, std::string("/home/a/Downloads"), std::nullopt};

  std::vector<DownloadStorageRequest> storage;
  std::vector<std::string> asked;  // the manager's actions, in order
  // The task reaches this table through `requests()`. The tests read it afterwards to see which
  // numbers were given out and which calls still wait.
  DownloadRequestTable table;

  bool closing() const override { return is_closing; }
  bool profile_blocked(ViewKey profile) const override { return profile == kBlocked; }
  bool in_recovery(ViewKey) override { return recovering; }
  // The flag handed in comes back as `cleanup.running`, so a test can tell that the result of
  // `in_recovery` was passed on.
  dl::response::Updates updates_snapshot(ViewKey, bool in_recovery) override {
    dl::response::Updates updates;
    updates.cleanup.running = in_recovery;
    updates.removed = {"gone"};
    return updates;
  }
  void retry_cleanup(ViewKey) override { asked.push_back("retry cleanup"); }
  // Any other id gives nothing even when `state` is set, so a call that lost or changed its id
  // would look like one for an unknown download.
  std::optional<core::DownloadState> live_state(ViewKey, const core::ids::DownloadId& id) override {
    return id == download_id() ? state : std::nullopt;
  }
  void mark_cancelling(ViewKey, const core::ids::DownloadId&) override { asked.push_back("cancel"); }
  // The reason becomes part of the recorded text, which lets a case check the number along with
  // the action.
  void finish_held(ViewKey, const core::ids::DownloadId&, std::uint8_t reason) override {
    asked.push_back("finish held " + std::to_string(reason));
  }
  std::uint8_t run_operation(DownloadOperationKind operation, ProfileStorageKind persistence, ViewKey,
                             const core::ids::DownloadId&) override {
    asked.push_back("operation " + std::to_string(static_cast<int>(operation)) +
                    (persistence.is_private() ? " private" : ""));
    return operation_code;
  }
  std::optional<core::DownloadView> recent_record(ViewKey, const core::ids::DownloadId&) override { return recent; }
  // Completes the request before returning, so a call answered from a recent record is already out
  // of the table when `run_download_call` ends. The record's contents are ignored.
  void finish_with_record(std::uint64_t request, core::DownloadView) override {
    asked.push_back("record for " + std::to_string(request));
    complete_download_request(table, request, dl::response::Accepted{});
  }
  core::DownloadPreferences cached_preferences(ViewKey) override { return preferences; }
  // Requests are kept without an answer. A call that needs storage therefore stays in the table
  // until a test completes it by hand.
  void queue_storage(DownloadStorageRequest request) override { storage.push_back(std::move(request)); }
  void arm_downloads_tick() override { asked.push_back("tick"); }
  DownloadRequestTable& requests() override { return table; }
};

// Runs one call and gives what its caller heard (none: nothing yet).
std::optional<dl::DownloadResponse> call(DownloadCallManager* manager, dl::DownloadCall download_call,
                                         ProfileStorageKind persistence = kPersistent, ViewKey profile = kProfile) {
  // Shared, because a call left pending keeps its slot in the manager's table after this function
  // has returned. A late answer must still have somewhere to be written.
  auto heard = std::make_shared<std::optional<dl::DownloadResponse>>();
  auto cell = std::make_shared<nomvel::base::OneShotSlot<dl::DownloadResponse>>(
      [heard](dl::DownloadResponse answer) { *heard = std::move(answer); });
  run_download_call(manager, DownloadCallEnvelope{persistence, profile, std::move(download_call), cell});
  // This is a copy taken now. An answer that arrives later goes to the shared value and doesn't
  // change what the test already holds.
  return *heard;
}

dl::DownloadResponse error(dl::DownloadError code) { return dl::response::Error{code}; }

TEST(DownloadCalls, AnAbsentClosingOrBlockedManagerAndAnInvalidCallAreUnavailable) {
  StandInManager manager;
  // A null manager still has to produce an answer, since the caller is waiting on its slot.
  EXPECT_EQ(call(nullptr, dl::call::Updates{}), error(dl::DownloadError::Unavailable));
  EXPECT_EQ(call(&manager, dl::call::Updates{}, kPersistent, kBlocked), error(dl::DownloadError::Unavailable));
  EXPECT_EQ(call(&manager, dl::call::List{std::nullopt, 0}), error(dl::DownloadError::Unavailable)) << "limit 0";
  // The id is text inside the call, so a malformed one has to be turned away before the download
  // map is asked.
  EXPECT_EQ(call(&manager, dl::call::Cancel{"not an id"}), error(dl::DownloadError::Unavailable));
  // Set last, because the two invalid calls above must be refused while the manager is still open.
  // The list below has a valid limit, so closing is the reason left for its refusal.
  manager.is_closing = true;
  EXPECT_EQ(call(&manager, dl::call::List{std::nullopt, 10}), error(dl::DownloadError::Unavailable));
  // A refused call leaves no trace: no action, not even a tick, and no storage request.
  EXPECT_TRUE(manager.asked.empty());
  EXPECT_TRUE(manager.storage.empty());
}

TEST(DownloadCalls, DirectCallsAnswerFromTheDownloadMapAndTheOperationsCodes) {
  using S = core::DownloadState;
  struct Case {
    const char* name;
    dl::DownloadCall call;
    std::optional<S> state;
    // Given to the manager as the result of `run_operation`. The cancel cases don't run an
    // operation, so their 23 has no effect.
    std::uint8_t code;
    dl::DownloadResponse expected;
    std::vector<std::string> asked;
  };
  // The numbers in the operation texts are the enum's values: 0 for pause, 1 for resume, 2 for
  // keep and 3 for discard. Cancel is decided by the state: receiving and cancelling are marked,
  // held is finished, and finalizing, completed or unknown is `Invalid` with nothing asked of the
  // manager.
  const Case cases[] = {
      {"cancel of a receiving download", dl::call::Cancel{kId}, S::Receiving, 23, dl::response::Accepted{},
       {"cancel"}},
      {"cancel of a cancelling one", dl::call::Cancel{kId}, S::Cancelling, 23, dl::response::Accepted{}, {"cancel"}},
      {"cancel of a held download is finished for reason 7", dl::call::Cancel{kId}, S::Held, 23,
       dl::response::Accepted{}, {"finish held 7"}},
      {"cancel of a finalizing download", dl::call::Cancel{kId}, S::Finalizing, 23,
       error(dl::DownloadError::Invalid), {}},
      {"cancel of a completed download", dl::call::Cancel{kId}, S::Completed, 23, error(dl::DownloadError::Invalid),
       {}},
      {"cancel of an unknown download", dl::call::Cancel{kId}, std::nullopt, 23, error(dl::DownloadError::Invalid),
       {}},
      {"pause the platform cannot do", dl::call::Pause{kId}, S::Receiving, 2, error(dl::DownloadError::Unsupported),
       {"operation 0"}},
      {"pause", dl::call::Pause{kId}, S::Receiving, 23, dl::response::Accepted{}, {"operation 0"}},
      {"resume of a missing file", dl::call::Resume{kId}, S::Paused, 20, error(dl::DownloadError::MissingFile),
       {"operation 1"}},
      {"keep", dl::call::Keep{kId}, S::Held, 23, dl::response::Accepted{}, {"operation 2"}},
      {"discard with a code past the errors", dl::call::Discard{kId}, S::Held, 200, error(dl::DownloadError::Runtime),
       {"operation 3"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInManager manager;
    manager.state = c.state;
    manager.operation_code = c.code;
    EXPECT_EQ(call(&manager, c.call), c.expected);
    EXPECT_EQ(manager.asked, c.asked);
    // Direct calls are answered without a table entry, so they don't use up room meant for pending
    // ones.
    EXPECT_TRUE(manager.table.waiting.empty());
  }
}

TEST(DownloadCalls, UpdatesAndRetryAnswerAtOnce) {
  StandInManager manager;
  manager.recovering = true;
  const auto updates = call(&manager, dl::call::Updates{});
  // Stops the test here if there is no answer or one of another kind, because the next line would
  // otherwise dereference or unpack it wrongly.
  ASSERT_TRUE(updates && std::holds_alternative<dl::response::Updates>(*updates));
  EXPECT_TRUE(std::get<dl::response::Updates>(*updates).cleanup.running) << "with the profile's recovery state";
  EXPECT_EQ(call(&manager, dl::call::RetryCleanup{}), dl::DownloadResponse(dl::response::Accepted{}));
  // The exact list also shows that neither call armed the tick, unlike the pending calls.
  EXPECT_EQ(manager.asked, std::vector<std::string>{"retry cleanup"});
}

TEST(DownloadCalls, PendingCallsAnswerFromMemoryOrWaitForStorage) {
  using K = DownloadStorageKind;
  // Must equal the manager's default `preferences`, since the private cases expect those values
  // back. `asking` is the same with one flag turned on.
  const core::DownloadPreferences cached{false, std::string("/home/a/Downloads"), std::nullopt};
  core::DownloadPreferences asking = cached;
  asking.ask_destination = true;
  struct Case {
    const char* name;
    dl::DownloadCall call;
    ProfileStorageKind persistence;
    std::optional<core::DownloadState> state;
    bool recent;
    // Each row sets either this or `queued`: a call is answered from memory or sent to storage,
    // not both.
    std::optional<dl::DownloadResponse> expected;  // none: waits for storage
    std::optional<K> queued;
  };
  // The private rows show what happens without storage: lists are empty, forget and clear report
  // `Applied`, and preferences come from the cache. A private open succeeds if a recent record
  // exists and otherwise reports `MissingFile`.
  const Case cases[] = {
      {"a list", dl::call::List{std::nullopt, 20}, kPersistent, std::nullopt, false, std::nullopt, K::List},
      {"a private list is empty without storage", dl::call::List{std::nullopt, 20}, kPrivate, std::nullopt, false,
       dl::response::Page{}, std::nullopt},
      {"open of a recent download", dl::call::Open{kId}, kPrivate, std::nullopt, true, dl::response::Accepted{},
       std::nullopt},
      {"a private open of an unknown download", dl::call::Open{kId}, kPrivate, std::nullopt, false,
       error(dl::DownloadError::MissingFile), std::nullopt},
      {"reveal looks the record up", dl::call::Reveal{kId}, kPersistent, std::nullopt, false, std::nullopt, K::Lookup},
      {"forget of a receiving download", dl::call::Forget{kId}, kPersistent, core::DownloadState::Receiving, false,
       error(dl::DownloadError::Invalid), std::nullopt},
      {"forget", dl::call::Forget{kId}, kPersistent, std::nullopt, false, std::nullopt, K::Forget},
      {"a private forget", dl::call::Forget{kId}, kPrivate, std::nullopt, false, dl::response::Applied{},
       std::nullopt},
      {"clear", dl::call::Clear{}, kPersistent, std::nullopt, false, std::nullopt, K::Clear},
      {"a private clear", dl::call::Clear{}, kPrivate, std::nullopt, false, dl::response::Applied{}, std::nullopt},
      {"clear since", dl::call::ClearSince{5}, kPersistent, std::nullopt, false, std::nullopt, K::ClearSince},
      {"preferences", dl::call::Preferences{}, kPersistent, std::nullopt, false, std::nullopt, K::Preferences},
      {"private preferences are the cached ones", dl::call::ChooseDirectory{}, kPrivate, std::nullopt, false,
       dl::response::Preferences{cached, false, false}, std::nullopt},
      {"asking for the destination", dl::call::SetAskDestination{true}, kPersistent, std::nullopt, false,
       std::nullopt, K::WriteAskDestination},
      {"a private profile asking for the destination", dl::call::SetAskDestination{true}, kPrivate, std::nullopt,
       false, dl::response::Preferences{asking, false, false}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StandInManager manager;
    manager.state = c.state;
    // An empty view is enough, because `finish_with_record` looks at the request number and not at
    // the record.
    if (c.recent) manager.recent = core::DownloadView{};
    EXPECT_EQ(call(&manager, c.call, c.persistence), c.expected);
    ASSERT_FALSE(manager.asked.empty());
    EXPECT_EQ(manager.asked[0], "tick") << "every pending request arms the tick";
    // The number is used up even when the answer comes from memory: request 0 is entered,
    // completed and removed, and the next one will be 1.
    EXPECT_EQ(manager.table.next, 1u);
    EXPECT_EQ(manager.table.waiting.size(), c.expected ? 0u : 1u) << "an answered request leaves the table";
    ASSERT_EQ(manager.storage.size(), c.queued ? 1u : 0u);
    if (c.queued) {
      EXPECT_EQ(manager.storage[0].kind, *c.queued);
      // The storage request carries the number of its table entry, which is what links a later
      // answer to the right caller.
      EXPECT_EQ(manager.storage[0].request, 0u);
    }
  }
}

TEST(DownloadCalls, AFifthWaitingCallIsRefusedForCapacityAndAChosenDestinationWaitsAsPreferences) {
  StandInManager manager;
  EXPECT_EQ(call(&manager, dl::call::SetAskDestination{true}), std::nullopt);
  // With the call above, these take numbers 0 to 3 and fill the table's four places.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(call(&manager, dl::call::List{std::nullopt, 10}), std::nullopt);
  ASSERT_EQ(manager.table.waiting.size(), 4u);
  // Request 0 was made as `SetAskDestination` but waits as `Preferences`, so what is stored in the
  // table isn't the call as it came in.
  EXPECT_TRUE(std::holds_alternative<dl::call::Preferences>(manager.table.waiting.at(0).call));
  EXPECT_EQ(call(&manager, dl::call::List{std::nullopt, 10}), error(dl::DownloadError::Capacity));
  EXPECT_EQ(manager.storage.size(), 4u) << "nothing stored for the refused call";
  // The refused call didn't use up a number: four were given out, 0 to 3, and the next is still 4.
  EXPECT_EQ(manager.table.next, 4u);

  // The manager's answer reaches the waiting caller once; a second answer, or one to a gone number, is dropped.
  complete_download_request(manager.table, 2, dl::response::Page{});
  EXPECT_EQ(manager.table.waiting.size(), 3u);
  // Number 2 is already gone, so this must leave the other three waiting calls alone.
  complete_download_request(manager.table, 2, dl::response::Page{});
  EXPECT_EQ(manager.table.waiting.size(), 3u);
  EXPECT_EQ(call(&manager, dl::call::Clear{}), std::nullopt) << "room again";
  // The new call gets 4 and not the freed 2. Since numbers aren't reused here, a late answer to 2
  // can't reach a different caller.
  EXPECT_EQ(manager.table.waiting.count(4), 1u);
}

}  // namespace download_calls_test
