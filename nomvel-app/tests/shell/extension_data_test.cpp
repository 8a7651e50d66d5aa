// The extension data channel against the shell's own tables, the store reader's real lanes (their jobs run here on a
// recording store) and an engine that records every answer.

#include "nomvel/app/shell/extension_data.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "data_ports.hpp"
#include "model_stand_in.hpp"
#include "nomvel/app/actor/mailbox.hpp"
#include "nomvel/app/actor/shared_state.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/platform/fakes.hpp"
#include "shell_fixture.hpp"

namespace nomvel::app {
namespace extension_data_test {

using core::Ulid;
using core::ids::ProfileId;
using test_support::kProfileA;
using test_support::kProfileB;
using test_support::kSpaceA;
namespace answer = extension_answer;

const ProfileId kIncognito = test_support::kIncognitoProfile;
const ProfileId kUnknown(Ulid{1, 8});
// The reply target a request carries by default. The engine gets it back with the answer, which is
// how a test tells whose answer it sees.
constexpr std::uint64_t kTarget = 77;

// Lets a test mark profiles as excluded from extensions or as being deleted; both sets start
// empty, so neither reason refuses anything by default.
struct Hooks : ExtensionDataHooks {
  bool excluded_from_extensions(const ShellState&, ProfileId p) override { return excluded.contains(p); }
  bool profile_being_deleted(const ShellState&, ProfileId p) override { return deleting.contains(p); }
  std::set<ProfileId> excluded, deleting;
};

// Worker and address requests become jobs in the lanes, where they stay until a test runs them by
// hand, so the state between asking and answering can be inspected. The one test that starts a
// reader thread leaves that to the thread instead.
struct ExtensionData : ::testing::Test {
  ExtensionData() {
    test_support::set_up_data_shell(state, fixture, core::ProfileKind::Named, engine, store);
    // The shell and the fixture share one queue, so the helpers below see exactly the jobs the
    // shell has queued.
    state.read_lanes = lanes;
    // Stands for a shell that is ready; with tracking off, requests are refused.
    state.session_save.tracking = true;
  }

  void take(ProfileId profile, ExtensionDataPayload payload, std::uint64_t target = kTarget) {
    take_extension_data_request(state, hooks, model, ExtensionDataRequest{profile, target, std::move(payload)});
  }
  // A recently closed tab of the profile, with its id.
  core::ids::ClosedSessionId close_record(ProfileId profile, const char* url) {
    const auto id = core::ids::ClosedSessionId::generate();
    // Appended at the end, so the record closed last is the newest. The address doubles as the
    // title, and the space follows the profile.
    state.tables.recently_closed.push_back(
        core::BoundedClosedTab{profile, profile == kProfileA ? kSpaceA : test_support::kSpaceB, url, url, 1.0, id, {}});
    return id;
  }
  std::size_t waiting_jobs() {
    return lanes->lanes.recover([](StoreReaderQueue::Lanes& l, bool) { return l.extension_lane.size(); });
  }
  // Runs the oldest waiting job on the recording store, as the reader would.
  StoreReadOutput run_next_job() {
    // The job is moved out and removed inside the callback, but runs after it has returned, so the
    // store is not called while the lanes are being accessed. At least one job must be waiting,
    // since front on an empty lane is undefined.
    StoreReadJob job = lanes->lanes.recover([](StoreReaderQueue::Lanes& l, bool) {
      StoreReadJob front = std::move(l.extension_lane.front());
      l.extension_lane.pop_front();
      return front;
    });
    return job(*store);
  }
  // Valid only after at least one answer has been recorded.
  const ExtensionDataAnswer& last_answer() { return engine->answers.back().answer; }

  test_support::ShellTablesFixture fixture;
  // Must stay declared above lanes, whose initializer takes it: members are initialized in
  // declaration order.
  platform::ManualClock clock;
  std::shared_ptr<test_support::DataEngine> engine = std::make_shared<test_support::DataEngine>();
  std::shared_ptr<test_support::DataStore> store = std::make_shared<test_support::DataStore>();
  std::shared_ptr<StoreReaderQueue> lanes = std::make_shared<StoreReaderQueue>(clock);
  Hooks hooks;
  test_support::ModelStandIn model;
  ShellState state;
};

TEST_F(ExtensionData, RefusedRequestsAreStillAnsweredToTheEngine) {
  hooks.excluded.insert(kProfileB);
  // The out-of-range case passes kExtensionWorkerForms itself, the first value past the valid
  // forms. Readiness defaults to true, so just the last case has to spell it out.
  const struct {
    const char* what;
    ProfileId profile;
    ExtensionDataPayload payload;
    bool ready = true;
  } cases[] = {
      {"incognito restore", kIncognito, ExtensionRestoreRequest{}},
      {"unknown profile", kUnknown, ExtensionRecentlyClosedRequest{}},
      {"excluded profile", kProfileB, ExtensionWorkerRequest{}},
      {"worker form out of range", kProfileA, ExtensionWorkerRequest{kExtensionWorkerForms, false, ""}},
      {"shell not ready", kProfileA, ExtensionRecentlyClosedRequest{}, false},
  };
  for (const auto& c : cases) {
    state.session_save.tracking = c.ready;
    const std::size_t before = engine->answers.size();
    take(c.profile, c.payload);
    // Exactly one more answer: a request that got none would leave its caller waiting, and a
    // second one would answer it twice.
    ASSERT_EQ(engine->answers.size(), before + 1) << c.what;
    EXPECT_EQ(engine->answers.back().target, kTarget) << c.what;
    EXPECT_EQ(last_answer(), ExtensionDataAnswer(answer::Refused{})) << c.what;
  }
  // The last case left tracking off. Without this line the next request would be refused for that
  // reason, and the deletion check would go untested.
  state.session_save.tracking = true;
  hooks.deleting.insert(kProfileA);
  take(kProfileA, ExtensionAddressRecord{"https://a.example/", "A"});
  EXPECT_EQ(last_answer(), ExtensionDataAnswer(answer::Refused{}));
  // The refusal comes before any effect: no visit is written for a profile being deleted, and none
  // of the refused requests has queued a job.
  EXPECT_TRUE(store->visits.empty());
  EXPECT_EQ(waiting_jobs(), 0u);
}

TEST_F(ExtensionData, AnAnswerOrChangeTheEngineDoesNotAdmitIsOnlyReportedOncePerCall) {
  // The engine that serves no extension data answers 2, as one that refused answers 1.
  for (const std::uint8_t refusal : {kEngineNotAdmitted, kEngineUnsupported}) {
    engine->answer_byte = refusal;
    // The engine records what it refuses too, so both lists are emptied to let each pass count
    // from zero.
    engine->answers.clear();
    engine->changes.clear();
    // Subscribes to all kinds, since a change without its flag would be dropped before it reached
    // the engine and nothing would be reported.
    set_extension_data_subscription(state, kProfileA, {true, true, true});
    ::testing::internal::CaptureStderr();
    // An incognito request is refused on the spot, which yields an answer to post without
    // involving the reader.
    take(kIncognito, ExtensionRecentlyClosedRequest{});
    post_extension_data_change(state, kProfileA, {ExtensionChangeKind::resource, "bookmark added"});
    post_extension_data_change(state, kProfileA, {ExtensionChangeKind::address, "visit"});
    // One line for the answer and one for each of the two changes. Exact equality also shows that
    // a refused post is not tried again with a second report.
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), std::string(kExtensionAnswerNotAdmitted) + "\n" +
                                                            std::string(kExtensionChangeNotAdmitted) + "\n" +
                                                            std::string(kExtensionChangeNotAdmitted) + "\n");
    EXPECT_EQ(engine->answers.size(), 1u);
    EXPECT_EQ(engine->changes.size(), 2u);
  }
}

TEST_F(ExtensionData, TheRecentlyClosedListIsTheProfilesNewestFirst) {
  close_record(kProfileA, "https://one.example/");
  close_record(kProfileB, "https://other.example/");
  close_record(kProfileA, "https://two.example/");
  take(kProfileA, ExtensionRecentlyClosedRequest{});
  const auto* list = std::get_if<answer::RecentlyClosed>(&last_answer());
  ASSERT_NE(list, nullptr);
  // Three tabs were closed, but the one of profile B is left out, and the later of the two
  // remaining comes first.
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[0].url, "https://two.example/");
  EXPECT_EQ(list->entries[1].url, "https://one.example/");
}

TEST_F(ExtensionData, RestoresReopenOnlyAMatchingEntryOfTheFocusedProfile) {
  const auto older = close_record(kProfileA, "https://older.example/");
  close_record(kProfileA, "https://newer.example/");
  close_record(kProfileB, "https://b.example/");
  // The text form has 26 characters, so dropping the first gives the 25-character id used below.
  const std::string id_text = older.to_string();

  // A 25-character id is refused before any search; an unknown id and another profile's entry find nothing to restore
  // here, and a profile the focused window does not browse as is refused.
  const struct {
    const char* what;
    ProfileId profile;
    std::optional<std::string> item;
  } refusals[] = {
      {"25 characters", kProfileA, id_text.substr(1)},
      {"lower-case letters outside the id alphabet", kProfileA, std::string(26, 'u')},
      {"no entry with that id", kProfileA, std::string(26, '0')},
      {"not the focused window's profile", kProfileB, std::nullopt},
  };
  for (const auto& r : refusals) {
    take(r.profile, ExtensionRestoreRequest{r.item});
    EXPECT_EQ(last_answer(), ExtensionDataAnswer(answer::Refused{})) << r.what;
  }
  // None of the refusals may consume an entry or reach the model, so all three records are still
  // there for the restores that follow.
  EXPECT_EQ(state.tables.recently_closed.size(), 3u);
  EXPECT_TRUE(model.restored.empty());

  // Naming an id picks that entry although a newer one of the same profile exists.
  take(kProfileA, ExtensionRestoreRequest{id_text});
  const auto* restored = std::get_if<answer::Restored>(&last_answer());
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->entry.url, "https://older.example/");
  EXPECT_EQ(model.restored.size(), 1u);
  // Without an id the newest entry of the requesting profile is taken. The record of profile B was
  // closed last of all, but it is skipped.
  take(kProfileA, ExtensionRestoreRequest{});
  restored = std::get_if<answer::Restored>(&last_answer());
  ASSERT_NE(restored, nullptr);
  EXPECT_EQ(restored->entry.url, "https://newer.example/");
  // Each successful restore removes its entry, 3 to 2 to 1, and what is left belongs to profile B.
  EXPECT_EQ(state.tables.recently_closed.size(), 1u);
}

TEST_F(ExtensionData, WorkerRequestsWaitForTheReaderAndAtMost16ArePending) {
  // Starts one below the maximum so that the wrap happens within the test: the 16 requests get the
  // maximum and then 1 to 15.
  state.extension_data.last_request_id = std::numeric_limits<std::uint64_t>::max() - 1;
  for (std::uint64_t n = 0; n < kMaxPendingExtensionRequests; ++n) {
    // Targets 100 to 115 make the requests distinguishable when their answers come back.
    take(kProfileA, ExtensionWorkerRequest{3, false, "ask"}, 100 + n);
  }
  EXPECT_TRUE(engine->answers.empty());
  EXPECT_EQ(state.extension_data.pending.size(), 16u);
  // The ids run through the all-ones value and go on with 1.
  EXPECT_TRUE(state.extension_data.pending.contains(std::numeric_limits<std::uint64_t>::max()));
  EXPECT_TRUE(state.extension_data.pending.contains(1));
  // Zero is skipped because it marks a job whose result nobody waits for, as the test of recorded
  // addresses shows.
  EXPECT_FALSE(state.extension_data.pending.contains(0));

  // The seventeenth request is answered busy at once, ahead of the 16 that still wait, and must
  // not push any of them out.
  take(kProfileA, ExtensionWorkerRequest{3, false, "one too many"}, 999);
  ASSERT_EQ(engine->answers.size(), 1u);
  EXPECT_EQ(engine->answers[0].target, 999u);
  EXPECT_EQ(last_answer(), ExtensionDataAnswer(answer::Busy{}));

  // The reader's result answers the request with its own reply target, once.
  StoreReadOutput output = run_next_job();
  ASSERT_TRUE(output.result);
  // No profile has subscribed, so the job has no change to report.
  EXPECT_FALSE(output.change);
  EXPECT_TRUE(take_extension_data_read_result(state, *output.result));
  ASSERT_EQ(engine->answers.size(), 2u);
  EXPECT_EQ(engine->answers[1].target, 100u);
  const auto* stored = std::get_if<answer::Stored>(&engine->answers[1].answer);
  ASSERT_NE(stored, nullptr);
  EXPECT_EQ(stored->result.body, "body " + std::to_string(std::numeric_limits<std::uint64_t>::max()));
  // Answering removes the pending entry, which frees a place for another request.
  EXPECT_EQ(state.extension_data.pending.size(), 15u);
}

// The shell ends while worker requests wait for the store reader: each is refused once, and the result of the one
// the reader was still running finds nothing left to answer.
TEST_F(ExtensionData, RequestsStillAtTheReaderAreRefusedOnceWhenTheShellEnds) {
  take(kProfileA, ExtensionWorkerRequest{}, 100);
  take(kProfileA, ExtensionWorkerRequest{}, 101);
  ASSERT_EQ(state.extension_data.pending.size(), 2u);
  ASSERT_TRUE(engine->answers.empty());
  // The job is taken and finished before the shell ends, but its result is held back and delivered
  // afterwards, which reproduces the late arrival.
  StoreReadOutput running = run_next_job();
  ASSERT_TRUE(running.result);

  refuse_pending_extension_data(state);
  ASSERT_EQ(engine->answers.size(), 2u);
  for (const auto& answered : engine->answers) {
    EXPECT_EQ(answered.answer, ExtensionDataAnswer(answer::Refused{})) << answered.target;
  }
  // The sum 100 + 101 shows that both targets were answered without relying on the order in which
  // pending requests are refused.
  EXPECT_EQ(engine->answers[0].target + engine->answers[1].target, 201u);
  EXPECT_TRUE(state.extension_data.pending.empty());
  // The message still counts as taken although its request is gone; the unchanged answer count
  // proves that it was dropped silently.
  EXPECT_TRUE(take_extension_data_read_result(state, *running.result));
  EXPECT_EQ(engine->answers.size(), 2u);
}

TEST_F(ExtensionData, ALaneThatRefusesAnswersBusy) {
  // A closed queue admits no more jobs. The request must then be answered straight away and leave
  // no pending entry, because no result would ever clear it.
  close_store_reader_queue(*lanes);
  take(kProfileA, ExtensionWorkerRequest{}, 5);
  EXPECT_EQ(last_answer(), ExtensionDataAnswer(answer::Busy{}));
  EXPECT_TRUE(state.extension_data.pending.empty());
  // A shell without any lanes behaves like one whose lane refuses.
  state.read_lanes.reset();
  take(kProfileA, ExtensionAddressRequest{1, true, ""}, 6);
  EXPECT_EQ(last_answer(), ExtensionDataAnswer(answer::Busy{}));
  // The second request was a data-changing form, but as its job was never queued, the discard
  // restoration stays untouched.
  EXPECT_TRUE(engine->erased.empty());
}

TEST_F(ExtensionData, DataChangingAddressFormsEraseTheDiscardRestoration) {
  take(kProfileA, ExtensionAddressRequest{1, false, "search"});
  EXPECT_TRUE(engine->erased.empty());
  // The second field marks a form that changes data. It triggers the erasure when the request is
  // taken, before its job has run; both requests are queued either way.
  take(kProfileA, ExtensionAddressRequest{2, true, "delete"});
  EXPECT_EQ(engine->erased, std::vector{kProfileA});
  EXPECT_EQ(waiting_jobs(), 2u);
}

TEST_F(ExtensionData, ChangesReachOnlySubscribedProfiles) {
  set_extension_data_subscription(state, kProfileA, {false, true, false});
  // Subscribing also copies the flags into the lanes, which is where the reader's side looks them
  // up. The first flag covers addresses and the second resources.
  EXPECT_EQ(profile_subscription_flags(*lanes, kProfileA), (StoreChangeFlags{false, true, false}));

  // A resource form of a subscribed profile asks the store to report its change, which the reader posts after the
  // result; a history form of the same profile does not, its flag being clear.
  store->change = {ExtensionChangeKind::resource, "bookmark added"};
  take(kProfileA, ExtensionWorkerRequest{4, true, "add"});
  take(kProfileA, ExtensionWorkerRequest{5, false, "history"});
  // The jobs must run in queue order, as the calls recorded by the store are told apart by their
  // index below.
  StoreReadOutput resource = run_next_job();
  StoreReadOutput history = run_next_job();
  EXPECT_TRUE(store->extension_calls[0].report_change);
  EXPECT_FALSE(store->extension_calls[1].report_change);
  ASSERT_TRUE(resource.change);
  EXPECT_EQ(resource.change->kind, StoreChangeKind::resources);
  EXPECT_FALSE(history.change);
  // A change returns as a message through the same function as a result, and becomes a post to the
  // engine instead of an answer.
  EXPECT_TRUE(take_extension_data_read_result(state, resource.change->message));
  ASSERT_EQ(engine->changes.size(), 1u);
  EXPECT_EQ(engine->changes[0].second, store->change);

  // Without the flag of its kind, or without any subscription, a change is dropped.
  post_extension_data_change(state, kProfileA, {ExtensionChangeKind::address, "visit"});
  post_extension_data_change(state, kProfileB, {ExtensionChangeKind::resource, "other"});
  set_extension_data_subscription(state, kProfileA, {});
  post_extension_data_change(state, kProfileA, {ExtensionChangeKind::resource, "gone"});
  EXPECT_EQ(engine->changes.size(), 1u);
  // Empty flags remove the entry rather than keep one that admits nothing, both in the shell and
  // in the lanes.
  EXPECT_FALSE(extension_data_subscription(state, kProfileA));
  EXPECT_FALSE(profile_subscription_flags(*lanes, kProfileA));
}

TEST_F(ExtensionData, ARecordedAddressIsAVisitAndTellsAddressSubscribers) {
  take(kProfileA, ExtensionAddressRecord{"https://a.example/page", ""});
  // Answered at once, without a round trip through the reader. The visit is written directly, and
  // an empty title is kept as it is.
  EXPECT_EQ(last_answer(), ExtensionDataAnswer(answer::Ok{}));
  EXPECT_EQ(store->visits, (std::vector<std::pair<std::string, std::string>>{{"https://a.example/page", ""}}));
  EXPECT_EQ(waiting_jobs(), 0u);  // nobody subscribed

  set_extension_data_subscription(state, kProfileA, {true, false, false});
  store->change = {ExtensionChangeKind::address, "https://a.example/next"};
  take(kProfileA, ExtensionAddressRecord{"https://a.example/next", "Next"});
  // With an address subscriber, recording the visit also queues one job, whose sole purpose is to
  // produce the change.
  ASSERT_EQ(waiting_jobs(), 1u);
  StoreReadOutput output = run_next_job();
  // Id 0 means that no request is pending for this job, so it returns a change but no result.
  EXPECT_EQ(store->extension_calls[0].id, 0u);
  EXPECT_FALSE(output.result);  // nobody waits for an answer to it
  ASSERT_TRUE(output.change);
  EXPECT_TRUE(take_extension_data_read_result(state, output.change->message));
  ASSERT_EQ(engine->changes.size(), 1u);
  // The recorded address never took a pending place, so it does not count towards the limit of 16.
  EXPECT_TRUE(state.extension_data.pending.empty());
}

// Runs the real reader thread, so the order of steps matters: the shell state must outlive the
// receiving, and the thread must be joined before the store's recordings are read.
TEST_F(ExtensionData, TheReaderThreadsResultAndChangeComeBackThroughTheMailbox) {
  auto shell = std::make_shared<ShellSharedState>(clock);
  // The thread gets the shell as a weak pointer and so does not keep it alive. It also captures
  // the fixture, which therefore has to outlast it.
  auto reader = base::Thread::start("nomvel-store-reader", [this, shell = std::weak_ptr(shell)] {
    run_store_reader_thread(store, lanes, shell);
  });
  ASSERT_TRUE(reader);
  // Set before the request, so that the reader finds the address flag when it runs the job and
  // sends a change as well.
  set_extension_data_subscription(state, kProfileA, {true, false, false});
  take(kProfileA, ExtensionAddressRequest{3, true, "delete one"});

  // Two messages are expected in this order, the result first and its change after it.
  ShellMessage result = recv_shell_message(*shell);
  ShellMessage change = recv_shell_message(*shell);
  EXPECT_TRUE(take_extension_data_read_result(state, result));
  EXPECT_TRUE(take_extension_data_read_result(state, change));
  // Closing the queue is what lets the reader loop end; the join would otherwise run into its
  // ten-second limit.
  close_store_reader_queue(*lanes);
  EXPECT_TRUE(reader->join_until(std::chrono::steady_clock::now() + std::chrono::seconds(10)));

  ASSERT_EQ(engine->answers.size(), 1u);
  EXPECT_EQ(engine->answers[0].target, kTarget);
  EXPECT_TRUE(std::holds_alternative<answer::Stored>(engine->answers[0].answer));
  ASSERT_EQ(engine->changes.size(), 1u);
  EXPECT_EQ(engine->changes[0], std::pair(kProfileA, store->change));
  EXPECT_TRUE(state.extension_data.pending.empty());
}

}  // namespace extension_data_test
}  // namespace nomvel::app
