// The agent-work commands on a real protected Work database below a scratch home folder: who may claim and when,
// the incarnation and profile checks of commits and results, pruning around result commits, and the request
// operations through a running storage actor.

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statfs.h>

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "agent_work_fakes.hpp"
#include "hub_fixture.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/hub/agent_work_commands.hpp"
#include "nomvel/store/hub/open_store_hub.hpp"
#include "nomvel/store/hub/protected_work.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {
namespace agent_work_commands_test {

using namespace std::chrono_literals;
using namespace agent_work_fakes;
using core::ids::ProfileId;
namespace req = agent_work_request;
namespace result_req = agent_work_result_request;

// Bytes 16 onward of a record name its owner. The fake records carry an invented one, so a record
// must be given the claimed incarnation before a commit accepts it.
AgentWorkRecord owned_by(AgentWorkRecord record, const OwnerIncarnation& incarnation) {
  std::copy(incarnation.begin(), incarnation.end(), record.begin() + 16);
  return record;
}

// An empty result means that the answer carries data instead of a code, which is how the tests
// recognise a commit that succeeded.
std::optional<AgentWorkCode> code_of(const AgentWorkAnswer& answer) {
  if (const auto* code = std::get_if<AgentWorkCode>(&answer)) return *code;
  return std::nullopt;
}
std::optional<AgentWorkCode> code_of(const AgentWorkResultAnswer& answer) {
  if (const auto* code = std::get_if<AgentWorkCode>(&answer)) return *code;
  return std::nullopt;
}

// A registry store in a fresh folder whose protected Work database lives below a scratch home folder.
class AgentWorkCommands : public test_support::HubTest {
 protected:
  void SetUp() override {
    HubTest::SetUp();
    home_ = (dir_ / "home").string();
    ASSERT_EQ(mkdir(home_.c_str(), 0700), 0);
    // The value is copied before setenv runs, because the pointer from getenv may not stay valid
    // after the variable is changed.
    if (const char* old = std::getenv("HOME")) saved_home_ = old;
    setenv("HOME", home_.c_str(), 1);
    struct statfs info {};
    statfs(home_.c_str(), &info);
    // The storage admits only listed file system types. Taking the type of the scratch folder
    // itself keeps the tests independent of where that folder lies.
    options_.file_systems = {static_cast<std::uint64_t>(info.f_type)};
    // Comes last: the protected database is found through HOME and the options, so both must be in
    // place first.
    hub_ = std::make_unique<StoreHubState>(state());
  }
  void TearDown() override {
    // The store is closed while HOME still points to the scratch folder, and before the base class
    // cleans up.
    hub_.reset();
    if (saved_home_) {
      setenv("HOME", saved_home_->c_str(), 1);
    } else {
      unsetenv("HOME");
    }
    HubTest::TearDown();
  }

  StoreHubState state() {
    StoreHubState s = open_hub();
    s.protected_work = std::make_shared<ProtectedWorkStorage>(private_fs::StorageIdentity{}, options_);
    // Registered so that commits may name it as the result profile; profile(6) is left out on
    // purpose by the tests that need an unknown one.
    s.profile_registry.insert(to_);
    return s;
  }
  StoreHubState& hub() { return *hub_; }
  AgentWorkAnswer operate(AgentWorkOperation operation) { return serve_agent_work_operation(hub(), rules_, operation); }
  OwnerIncarnation claimed() {
    auto answer = operate(req::Claim{});
    const auto* claim = std::get_if<AgentWorkClaim>(&answer);
    // On failure the test is marked as failed and gets the all-zero incarnation, so callers need
    // no check of their own.
    EXPECT_NE(claim, nullptr) << static_cast<int>(code_of(answer).value_or(AgentWorkCode::ok));
    return claim ? claim->incarnation : OwnerIncarnation{};
  }
  // Gives -1 when the database cannot be reached or the query fails, a value that no real count
  // can equal.
  std::int64_t count(std::string_view sql) {
    auto answer = guard_protected_work_operation(hub(), [&](Connection& c) -> std::int64_t {
      auto statement = c.prepare(sql);
      if (!statement) return -1;
      return query_one_row(*statement, {}, [](const Row& row) { return row.read_i64(0); }).value_or(-1);
    });
    return answer.value_or(-1);
  }
  void script(std::string_view sql) {
    auto done = guard_protected_work_operation(hub(), [&](Connection& c) { return c.execute_script(sql).has_value(); });
    ASSERT_TRUE(done && *done);
  }
  // Settled clean runs inserted directly, their keys' identities (bytes 16 to 31) apart from the tests' own.
  void settled_runs(int n) {
    // Row n gets settled = n, so a higher n is a newer run. The record is built as 3 + 5 + 8 + 16
    // + 32 + 32 = 96 bytes with the key at byte 32 and zeros for the owner. The casts are needed
    // because joining with || yields text, not a blob. The recursion starts with row 1 whatever
    // the limit, so n must be at least 1.
    script("WITH RECURSIVE k(n) AS (SELECT 1 UNION ALL SELECT n + 1 FROM k WHERE n < " + std::to_string(n) +
           ") INSERT INTO agent_work_runs(run_key, record, terminal, settled) SELECT key, CAST(X'010700' || "
           "zeroblob(5) || unhex('0000000000000002') || zeroblob(16) || key || zeroblob(32) AS BLOB), 1, n FROM "
           "(SELECT n, CAST(X'B0' || zeroblob(16) || X'EE' || zeroblob(10) || unhex(printf('%08x', n)) AS BLOB) AS key "
           "FROM k)");
  }

  std::string home_;
  std::optional<std::string> saved_home_;
  private_fs::NativeStorageOptions options_;
  std::unique_ptr<StoreHubState> hub_;
  AgentWorkRules rules_{std::make_shared<FakeJournal>(), std::make_shared<FakeCodec>()};
  const ProfileId to_ = profile(5);
};

TEST_F(AgentWorkCommands, NothingButAClaimInTheProtectedModeCreatesAnOwner) {
  // The three parts of a transition are the result profile, the new record and the record it
  // replaces; a first commit has nothing to replace.
  const AgentWorkTransition first{std::nullopt, record(1, 1, 1), std::nullopt};
  EXPECT_EQ(code_of(operate(req::Commit{first})), AgentWorkCode::stale);
  EXPECT_EQ(code_of(operate(req::ReadRun{run_key(1), owner(1)})), AgentWorkCode::stale);
  EXPECT_EQ(code_of(serve_agent_work_result(hub(), rules_, result_req::ReadResult{owner(1), to_, record(1, 6, 2)})),
            AgentWorkCode::stale);

  struct Case {
    const char* what;
    void (*setup)(StoreHubState&);
  };
  const Case kUnavailable[] = {
      {"session recovery", [](StoreHubState& s) { s.recovery_reason = "damaged"; }},
      {"agent work kept in the registry", [](StoreHubState& s) { s.protected_work.reset(); }},
      {"no storage folder", [](StoreHubState& s) { s.data_dir.reset(); }},
  };
  // Every case gets a state of its own, since the setup takes something away from it. The owner
  // must stay null, so a refused claim leaves no half-made ownership behind.
  for (const Case& c : kUnavailable) {
    StoreHubState s = state();
    c.setup(s);
    EXPECT_EQ(code_of(serve_agent_work_operation(s, rules_, req::Claim{})), AgentWorkCode::unavailable) << c.what;
    EXPECT_EQ(s.agent_work_owner, nullptr) << c.what;
  }
}

TEST_F(AgentWorkCommands, TheProcessWideSlotAdmitsOneOwnerAndIsNeverWaitedFor) {
  AgentWorkOwnerSlot& slot = agent_work_owner_slot();
  {
    std::promise<void> held;
    std::promise<void> done;
    // The lock is held on a second thread because a thread may not try to lock a std::mutex that
    // it already holds.
    std::thread holder([&] {
      std::lock_guard lock(slot.mutex);
      held.set_value();
      done.get_future().wait();
    });
    held.get_future().wait();
    // The holder lets go only after this line, so a claim that waited for the mutex would hang the
    // test instead of failing it.
    EXPECT_EQ(code_of(operate(req::Claim{})), AgentWorkCode::unavailable) << "held by another claim";
    done.set_value();
    holder.join();
  }
  slot.poisoned = true;
  EXPECT_EQ(code_of(operate(req::Claim{})), AgentWorkCode::unavailable) << "poisoned";
  // The slot outlives this test within the process, so the flag must be put back or later claims
  // would be refused too.
  slot.poisoned = false;
  EXPECT_EQ(hub().agent_work_owner, nullptr);

  const OwnerIncarnation incarnation = claimed();
  StoreHubState second = state();
  // A second store on the same folder is still another store: the slot already has a living owner,
  // so the answer is stale and not unavailable.
  EXPECT_EQ(code_of(serve_agent_work_operation(second, rules_, req::Claim{})), AgentWorkCode::stale);
  // The slot refers to the owner only weakly, so destroying the store that holds it is enough to
  // free the slot.
  hub_.reset();
  EXPECT_TRUE(slot.owner.expired()) << "the owner ends with its store";
  EXPECT_NE(incarnation, OwnerIncarnation{});
}

TEST_F(AgentWorkCommands, ALaterClaimReusesTheIncarnationAndReturnsTheSameRuns) {
  const OwnerIncarnation incarnation = claimed();
  const auto r1 = owned_by(record(1, 1, 1), incarnation);
  ASSERT_FALSE(code_of(operate(req::Commit{{std::nullopt, r1, std::nullopt}})));
  auto again = operate(req::Claim{});
  // Two repeated claims are compared with each other and then with the committed record, which
  // shows that claiming does not change the runs it returns.
  auto third = operate(req::Claim{});
  ASSERT_TRUE(std::holds_alternative<AgentWorkClaim>(again));
  ASSERT_TRUE(std::holds_alternative<AgentWorkClaim>(third));
  EXPECT_EQ(std::get<AgentWorkClaim>(again).incarnation, incarnation);
  EXPECT_EQ(std::get<AgentWorkClaim>(again).records, std::get<AgentWorkClaim>(third).records);
  EXPECT_EQ(std::get<AgentWorkClaim>(again).records, std::vector<AgentWorkRecord>{r1});
}

TEST_F(AgentWorkCommands, CommitsOfAnotherIncarnationOrForARefusedProfileWriteNothing) {
  const OwnerIncarnation incarnation = claimed();
  const ProfileId retired = profile(7);
  hub().profile_registry.insert(retired);
  // This profile is registered, so its refusal can come only from the deletion row, even though
  // its data is not yet purged.
  script("INSERT INTO agent_work_profile_deletion(profile_id, purged) VALUES ('" + retired.to_string() + "', 0)");
  struct Case {
    const char* what;
    AgentWorkTransition transition;
  };
  // The first case keeps the invented owner 9. The other two carry the current incarnation, which
  // leaves the result profile as the only reason to refuse them.
  const Case kStale[] = {
      {"an older incarnation", {std::nullopt, record(1, 1, 1, 9), std::nullopt}},
      {"an unregistered result profile", {profile(6), owned_by(record(1, 1, 1), incarnation), std::nullopt}},
      {"a retired result profile", {retired, owned_by(record(1, 1, 1), incarnation), std::nullopt}},
  };
  for (const Case& c : kStale) EXPECT_EQ(code_of(operate(req::Commit{c.transition})), AgentWorkCode::stale) << c.what;
  auto read = operate(req::ReadRun{run_key(1), incarnation});
  ASSERT_TRUE(std::holds_alternative<AgentWorkRun>(read));
  EXPECT_FALSE(std::get<AgentWorkRun>(read).present);
  EXPECT_EQ(code_of(operate(req::ReadRun{run_key(1), owner(9)})), AgentWorkCode::stale);

  // The same record as in the refused cases, now with a registered profile, is accepted.
  const auto r1 = owned_by(record(1, 1, 1), incarnation);
  auto committed = operate(req::Commit{{to_, r1, std::nullopt}});
  ASSERT_TRUE(std::holds_alternative<AgentWorkRun>(committed));
  EXPECT_EQ(std::get<AgentWorkRun>(committed).record, r1);
  EXPECT_FALSE(answer_settles_run(committed)) << "an open run";
  // Moving the run to status 7 settles it; the record being replaced has to be passed along.
  auto settled = operate(req::Commit{{to_, next(r1, 7), r1}});
  EXPECT_TRUE(answer_settles_run(settled));
}

TEST_F(AgentWorkCommands, AResultWithAnotherDigestIsRefusedAfterThePruningForItsBody) {
  const OwnerIncarnation incarnation = claimed();
  // 300 is more than the 256 settled runs that are kept, so a pruning pass becomes visible in the
  // count.
  settled_runs(300);
  const auto r1 = owned_by(record(1, 1, 1), incarnation);
  ASSERT_EQ(code_of(operate(req::Commit{{to_, r1, std::nullopt}})), std::nullopt);
  const auto done = next(r1, kAgentWorkStatusCompleted);
  auto result = std::make_shared<AgentWorkResultCommit>(AgentWorkResultCommit{{to_, done, r1}, artifact(1, to_, 0x11)});
  // A full copy, so that flipping one bit of its digest leaves the good commit usable further
  // down.
  auto forged = std::make_shared<AgentWorkResultCommit>(*result);
  forged->artifact.digest[0] ^= 1;

  EXPECT_EQ(code_of(serve_agent_work_result(hub(), rules_, result_req::CommitResult{forged})),
            AgentWorkCode::storage_failed);
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_artifacts"), 0);
  // The 44 oldest settled runs are gone although the commit was refused, so the pruning is not
  // undone with it. The run of this test is still open and is not counted.
  EXPECT_EQ(count("SELECT count(*) FROM agent_work_runs WHERE terminal = 1"), 256) << "pruned before the check";

  auto other_owner = std::make_shared<AgentWorkResultCommit>(*result);
  other_owner->transition.record = next(record(1, 1, 1, 9), kAgentWorkStatusCompleted);
  EXPECT_EQ(code_of(serve_agent_work_result(hub(), rules_, result_req::CommitResult{other_owner})),
            AgentWorkCode::stale);
  // This commit still names r1 as the record to replace, so it succeeds only because the two
  // refused ones left the run unchanged.
  EXPECT_TRUE(std::holds_alternative<AgentWorkCommitted>(
      serve_agent_work_result(hub(), rules_, result_req::CommitResult{result})));
  auto read = serve_agent_work_result(hub(), rules_, result_req::ReadResult{incarnation, to_, done});
  ASSERT_TRUE(std::holds_alternative<std::optional<DecodedAgentArtifact>>(read));
  EXPECT_EQ(std::get<std::optional<DecodedAgentArtifact>>(read), result->artifact.decoded);
  // The incarnation and the record are right here; the unregistered profile alone makes the read
  // stale.
  EXPECT_EQ(code_of(serve_agent_work_result(hub(), rules_, result_req::ReadResult{incarnation, profile(6), done})),
            AgentWorkCode::stale);
}

TEST_F(AgentWorkCommands, AMovedNamespaceFailsTheCommandsAsStorageFailures) {
  // Claimed before the move, so the failures below come from the missing folder and not from a
  // missing owner.
  const OwnerIncarnation incarnation = claimed();
  std::filesystem::rename(home_ + "/.nomvel-native-v1", home_ + "/moved");
  const auto r1 = owned_by(record(1, 1, 1), incarnation);
  EXPECT_EQ(code_of(operate(req::Commit{{std::nullopt, r1, std::nullopt}})), AgentWorkCode::storage_failed);
  EXPECT_EQ(code_of(operate(req::Claim{})), AgentWorkCode::storage_failed);
}

// ---- Through the storage actor ----

TEST_F(AgentWorkCommands, ASettledAnswerIsFollowedByPruningAndAnOpenOneIsNot) {
  // Inserted before the hub is moved into the actor, because the helper works on the fixture's own
  // hub.
  settled_runs(300);
  platform::ManualClock clock;
  auto started = start_storage_actor(std::make_unique<OpenStoreHub>(std::move(*hub_)), clock);
  ASSERT_TRUE(started) << started.error().display_text();
  StoreClient client = std::move(*started);
  hub_.reset();
  // Each operation gets a fresh reply channel. Sent means only that the command was queued; the
  // outcome is what arrives on the channel, and a missing one is turned into unavailable after the
  // failed expectation.
  const auto ask = [&](AgentWorkOperation operation) {
    auto [reply, answer] = base::make_reply<AgentWorkAnswer>(clock);
    EXPECT_EQ(submit_agent_work_operation(client, rules_, std::move(operation), std::move(reply)),
              SubmissionAnswer::sent);
    auto got = answer.recv_until(clock.now() + 10s);
    EXPECT_TRUE(got);
    return got ? std::move(*got) : AgentWorkAnswer{AgentWorkCode::unavailable};
  };
  // The runs as the actor sees them, asked on its own thread after everything sent before.
  const auto runs = [&] {
    // The kind is only a carrier for the counting work. The condition "1" matches every run; -1
    // stands for a database failure and -2 for a request that was not answered.
    auto counted = client.request<std::int64_t>(StoreCommandKind::list_chats, [](StoreHub& h) {
      auto n = with_agent_work_database(*h.hub_state(), [](Connection& c) {
        return count_agent_work_runs(c, "1").value_or(-1);
      });
      return n.value_or(-1);
    });
    return counted.value_or(-2);
  };
  auto claim = ask(req::Claim{});
  ASSERT_TRUE(std::holds_alternative<AgentWorkClaim>(claim));
  const auto r1 = owned_by(record(1, 1, 1), std::get<AgentWorkClaim>(claim).incarnation);
  ask(req::Commit{{std::nullopt, r1, std::nullopt}});
  ask(req::ReadRun{run_key(1), std::get<AgentWorkClaim>(claim).incarnation});
  // 300 inserted runs and the open one. Neither the commit of an open run nor the read may start a
  // pruning.
  EXPECT_EQ(runs(), 301) << "an open run prunes nothing";
  auto settled = ask(req::Commit{{std::nullopt, next(r1, 7), r1}});
  EXPECT_TRUE(answer_settles_run(settled));
  // The commit makes 301 settled runs, of which the 45 oldest are removed. The count is queued
  // behind the commit, so it sees the pruning that follows the answer.
  EXPECT_EQ(runs(), 256) << "the 256 newest settled runs stay";
  EXPECT_EQ(client.stop_storage_actor(clock.now() + 10s), StopOutcome::stopped);
}

}  // namespace agent_work_commands_test
}  // namespace nomvel::store
