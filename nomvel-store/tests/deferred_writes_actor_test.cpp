// The actor's deferred writes on the manual clock, over the in-memory hub: the session's debounce and backoff, the
// bounds a snapshot must meet to be queued, the visit buffer's limit and wake-up, and visits that wait for the
// session that registers their profile.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>

#include "actor_fixture.hpp"
#include "nomvel/store/hub/application_settings.hpp"

namespace nomvel::store::test_support {
namespace deferred_writes_actor_test {

using core::BoundedSessionState;
using core::ids::ProfileId;

const ProfileId kProfile = *ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P1");

// A session told apart by its one profile's name.
BoundedSessionState named(std::string name) {
  BoundedSessionState session;
  session.profiles.push_back({kProfile, std::move(name), core::ProfileKind::Named});
  return session;
}

class DeferredWritesActor : public ActorTest {
 protected:
  // The actor has taken everything queued so far and served what it woke for.
  void settle() { ASSERT_TRUE(client->request<int>(StoreCommandKind::read_chat, [](StoreHub&) { return 0; })); }
  std::vector<std::string> applied() {
    return hub->with([](FakeHubState& s) { return s.applied; });
  }
};

// Saves every 100 ms for 5 s: each commit comes 2 s after the first unsaved change, with the newest snapshot, and
// the last one 400 ms after the saves stop.
TEST_F(DeferredWritesActor, ABurstOfSavesCommitsEveryTwoSecondsWithTheNewestSnapshot) {
  for (int i = 0; i < 50; ++i) {
    client->queue_session_snapshot(named("save " + std::to_string(i)));
    settle();
    clock.advance(100ms);
    if (i == 19 || i == 39) {
      ASSERT_TRUE(hub->await("session", i == 19 ? 1 : 2)) << i;
    }
  }
  EXPECT_EQ(applied(), (std::vector<std::string>{"save 19", "save 39"}));
  clock.advance(299ms);  // the last save came at 4.9 s
  settle();
  EXPECT_EQ(applied().size(), 2u);
  clock.advance(1ms);
  ASSERT_TRUE(hub->await("session", 3));
  EXPECT_EQ(applied(), (std::vector<std::string>{"save 19", "save 39", "save 49"}));
}

TEST_F(DeferredWritesActor, AFailingCommitIsRetriedOnItsBackoffWithOnlyTheNewestSnapshot) {
  hub->with([](FakeHubState& s) { return s.session_failure = store_error_text("disk full"), 0; });
  ::testing::internal::CaptureStderr();
  client->queue_session_snapshot(named("first"));
  settle();
  clock.advance(400ms);
  ASSERT_TRUE(hub->await("session"));
  std::size_t attempts = 1;
  for (const auto backoff : {1s, 2s, 4s, 8s, 16s, 30s, 30s}) {
    SCOPED_TRACE(backoff.count());
    // A newer snapshot replaces the pending one but keeps its backoff.
    client->queue_session_snapshot(named("newer " + std::to_string(backoff.count())));
    settle();
    clock.advance(backoff - 1ms);
    settle();
    EXPECT_EQ(hub->with([](FakeHubState& s) { return std::count(s.events.begin(), s.events.end(), "session"); }),
              static_cast<long>(attempts));
    clock.advance(1ms);
    ASSERT_TRUE(hub->await("session", ++attempts));
  }
  settle();  // the last failure's line is written
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = 0; (at = log.find("store: save failed: ", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, attempts);
  hub->with([](FakeHubState& s) { return s.session_failure.reset(), 0; });
  client->queue_session_snapshot(named("newest"));
  settle();
  clock.advance(30s);
  ASSERT_TRUE(hub->await("session", attempts + 1));
  EXPECT_EQ(applied(), (std::vector<std::string>{"newest"}));
}

struct BoundsCase {
  const char* name;
  void (*spoil)(BoundedSessionState&);
};

constexpr BoundsCase kOutOfBounds[] = {
    {"65 profiles",
     [](BoundedSessionState& s) {
       for (std::uint64_t i = 0; i < 65; ++i) s.profiles.push_back({ProfileId(core::Ulid{1, i}), "P", core::ProfileKind::Named});
     }},
    {"a private profile", [](BoundedSessionState& s) { s.profiles[0].kind = core::ProfileKind::Incognito; }},
    {"a tab zoom of 3.01",
     [](BoundedSessionState& s) {
       s.items.push_back({core::ids::ItemId(core::Ulid{2, 1}), std::nullopt, core::BoundedFavorites{},
                          core::BoundedTab{"https://a.example/", "A", 3.01, std::nullopt}});
     }},
    {"a split ratio of 0.04",
     [](BoundedSessionState& s) {
       const core::ids::ItemId item(core::Ulid{2, 1});
       s.splits = *core::SplitTree::branch(core::SplitAxis::SideBySide, 0.04, core::SplitTree::leaf(item),
                                          core::SplitTree::leaf(item));
     }},
    {"a zoom that is not a number",
     [](BoundedSessionState& s) {
       s.items.push_back({core::ids::ItemId(core::Ulid{2, 1}), std::nullopt, core::BoundedFavorites{},
                          core::BoundedTab{"https://a.example/", "A", std::nan(""), std::nullopt}});
     }},
    {"33 closed tabs",
     [](BoundedSessionState& s) {
       s.recently_closed.assign(33, core::BoundedClosedTab{kProfile, core::ids::SpaceId(core::Ulid{3, 1}),
                                                           "https://a.example/", "A", 1.0, std::nullopt, std::nullopt});
     }},
};

TEST_F(DeferredWritesActor, ASnapshotOutsideTheBoundsIsNeverQueued) {
  for (const auto& c : kOutOfBounds) {
    SCOPED_TRACE(c.name);
    BoundedSessionState session = named(c.name);
    c.spoil(session);
    client->queue_session_snapshot(std::move(session));
    EXPECT_TRUE(client->flush_store());
  }
  client->queue_session_snapshot(named("within"));
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(applied(), (std::vector<std::string>{"within"}));
}

// The channel holds 256 commands: with the actor held, the room left shows how many wake-ups the visits sent.
TEST_F(DeferredWritesActor, TheVisitBufferKeeps2048KeysAndWakesTheActorOnlyWhenItStopsBeingEmpty) {
  Gate& gate = block_actor();
  for (int i = 0; i < 2049; ++i) {
    client->record_history_visit(kProfile, "https://a.example/" + std::to_string(i), "T");
  }
  client->record_history_visit(kProfile, "https://a.example/0", "");  // a present key still takes its new title
  client->record_history_visit(kProfile, "about:blank", "dropped");
  for (int i = 0; i < 255; ++i) ASSERT_TRUE(client->send(StoreCommandKind::read_chat, {})) << i;
  EXPECT_EQ(client->send(StoreCommandKind::read_chat, {}).error(), RequestFailure::full);
  gate.release();
  // The flush's retries on a full channel advance the manual clock at once, so they can all run out before the
  // actor's thread has taken its first command: try again until the flush has its place.
  bool flushed = false;
  for (int attempt = 0; attempt < 1000 && !flushed; ++attempt) flushed = client->flush_store();
  EXPECT_TRUE(flushed);
  const auto titles = hub->with([](FakeHubState& s) { return s.visit_titles; });
  EXPECT_EQ(titles.size(), 2048u);
  EXPECT_EQ(titles.at("https://a.example/0"), "Untitled");
  EXPECT_FALSE(titles.contains("https://a.example/2048"));
}

// A visit of a profile that only the pending session registers is written after that session's commit, and waits
// out the commit's backoff while it fails.
TEST_F(DeferredWritesActor, AVisitOfAProfileOfThePendingSessionWaitsForItsCommit) {
  hub->with([](FakeHubState& s) {
    s.unregistered.insert(kProfile);
    return s.session_failure = store_error_text("disk full"), 0;
  });
  ::testing::internal::CaptureStderr();
  client->queue_session_snapshot(named("registers"));
  client->record_history_visit(kProfile, "https://a.example/", "A");
  settle();  // the visit asked for the commit, which failed
  ASSERT_TRUE(hub->await("session"));
  settle();
  EXPECT_TRUE(hub->with([](FakeHubState& s) { return s.visits.empty(); }));
  hub->with([](FakeHubState& s) { return s.session_failure.reset(), 0; });
  clock.advance(999ms);
  settle();  // still within the session's backoff: neither is written
  EXPECT_TRUE(hub->with([](FakeHubState& s) { return s.visits.empty() && s.applied.empty(); }));
  clock.advance(1ms);
  ASSERT_TRUE(hub->await("visits"));
  (void)::testing::internal::GetCapturedStderr();
  EXPECT_EQ(applied(), (std::vector<std::string>{"registers"}));
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.visits; }), (std::vector<std::string>{"https://a.example/"}));
}

// The session that registers a profile, and then that profile's visits, queued from this thread while the actor is
// in the middle of a flush that began after it last took the session slot: every visit is written, none is dropped
// as a visit of an unknown profile.
TEST_F(DeferredWritesActor, VisitsQueuedAfterTheirSessionDuringAFlushAreAllWritten) {
  Gate& gate = *gates.emplace_back(std::make_unique<Gate>());
  hub->with([&](FakeHubState& s) {
    s.unregistered.insert(kProfile);
    s.during_settings = [&gate] { gate.enter(); };
    return 0;
  });
  ASSERT_TRUE(client->write_application_setting("ui.theme", "dark"));  // wakes the actor into the setting flush
  ASSERT_TRUE(gate.await_entered());
  client->queue_session_snapshot(named("registers"));
  std::vector<std::string> urls;
  for (int i = 0; i < 5; ++i) {
    urls.push_back("https://v" + std::to_string(i) + ".example/");
    client->record_history_visit(kProfile, urls.back(), "V");
  }
  gate.release();
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(applied(), (std::vector<std::string>{"registers"}));
  auto written = hub->with([](FakeHubState& s) { return s.visits; });
  std::ranges::sort(written);
  EXPECT_EQ(written, urls);
}

// A history removal writes its profile's visits at once, whatever the visit flush's backoff.
TEST_F(DeferredWritesActor, OneProfilesVisitsAreWrittenWithoutWaitingForTheBackoff) {
  const ProfileId other(core::Ulid{4, 2});
  hub->with([](FakeHubState& s) { return s.visit_outcomes["https://b.example/"] = DeferredWrite::retry, 0; });
  client->record_history_visit(kProfile, "https://a.example/", "A");
  client->record_history_visit(other, "https://b.example/", "B");
  settle();  // the buffered flush wrote one visit and failed the other, which waits out its backoff
  const auto drain = [&](ProfileId profile) {
    return client->request<bool>(StoreCommandKind::read_chat,
                                 [profile](StoreHub& hub) { return hub.drain_visits(profile); });
  };
  EXPECT_EQ(drain(kProfile), true);
  EXPECT_EQ(drain(other), false);
  hub->with([](FakeHubState& s) { return s.visit_outcomes.clear(), 0; });
  EXPECT_EQ(drain(other), true);
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.visits; }),
            (std::vector<std::string>{"https://a.example/", "https://b.example/"}));
}

// A write made while the flush of an older value of its key is failing wins: the older value is not put back over it.
TEST_F(DeferredWritesActor, ANewerSettingWriteWinsOverAnOlderOneThatFailed) {
  Gate& gate = block_actor();
  ASSERT_TRUE(client->write_application_setting("ui.theme", "light"));
  ASSERT_TRUE(client->write_application_setting("ui.theme", "dark"));  // replaces the pending "light"
  hub->with([&](FakeHubState& s) {
    s.setting_outcomes["ui.theme"] = DeferredWrite::retry;
    s.during_settings = [this] { EXPECT_TRUE(client->write_application_setting("ui.theme", "dim")); };
    return 0;
  });
  gate.release();
  EXPECT_FALSE(client->flush_store());
  hub->with([](FakeHubState& s) { return s.setting_outcomes.clear(), 0; });
  EXPECT_TRUE(client->flush_store());
  EXPECT_EQ(hub->with([](FakeHubState& s) { return s.settings; }),
            (std::map<std::string, std::string>{{"ui.theme", "dim"}}));
}

// A read whose key cannot exist answers at once, without a command: the held actor would never answer it.
TEST_F(DeferredWritesActor, SettingReadsOfABadKeyAnswerWithoutSending) {
  Gate& gate = block_actor();
  for (const std::string& key : {std::string(), std::string(257, 'k')}) {
    EXPECT_EQ(read_application_setting(*client, key), std::nullopt);
    EXPECT_EQ(read_application_setting_value(*client, key), std::unexpected(SettingReadFailure::failed));
    EXPECT_FALSE(client->write_application_setting(key, "v"));
  }
  EXPECT_FALSE(client->write_application_setting("ui.theme", std::string(65'537, 'v')));
  gate.release();
}

}  // namespace deferred_writes_actor_test
}  // namespace nomvel::store::test_support
