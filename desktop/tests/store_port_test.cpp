// The desktop's storage port over a started storage actor on a real store in a fresh folder: settings, coalesced
// session snapshots and visits, and the failure answer of each wired operation once the actor is stopped.

#include <gtest/gtest.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <algorithm>
#include <functional>
#include <future>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/core/blocker/site_settings.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/core/time_focus.hpp"
#include "nomvel/core/time_report.hpp"
#include "nomvel/app/ports/blocked_counts.hpp"
#include "nomvel/app/ports/library_store.hpp"
#include "nomvel/app/ports/stored_session.hpp"
#include "nomvel/app/shell/history_calls.hpp"
#include "nomvel/desktop/store_port.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/bookmarks.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/command_catalogue.hpp"
#include "nomvel/store/session/session_commands.hpp"
#include "nomvel/store/hub/chats.hpp"
#include "nomvel/store/hub/time.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_startup.hpp"

namespace nomvel::desktop {
namespace store_port_test {

using namespace std::chrono_literals;
using store::PortFailure;

// The id is dereferenced without a check, so the text must stay a valid profile id. Several tests
// use a second id that differs only in its last character, ending in P2, as a profile that was
// never saved and that the store therefore does not know.
const core::ids::ProfileId kProfile = *core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P1");

// Saving the session built here is how a test makes kProfile known to the store. Tests that store
// things for the profile save it and flush first; a profile that was never saved has its reads
// answered empty and its writes refused.
core::BoundedSessionState one_profile_session(std::string name) {
  core::BoundedSessionState session;
  session.profiles.push_back({kProfile, std::move(name), core::ProfileKind::Named});
  return core::bound_session(session);
}

// Each test gets its own folder, store, actor and port. The hold and release pair shares mutex_,
// cv_ and two flags between the test's thread and the actor's thread, which lets a test freeze the
// actor and look at what the port has queued.
class StorePort : public ::testing::Test {
 protected:
  // A failed ASSERT here leaves port_ null. GoogleTest then skips the test body but still runs
  // TearDown, which is why TearDown checks the pointer before it stops the actor.
  void SetUp() override {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The process id and the test name keep test processes that run side by side out of each
    // other's folders. The folder is emptied before use, since process ids are reused and an
    // earlier run may have left a store there.
    dir_ = std::filesystem::temp_directory_path() /
           ("nomvel-store-port-" + std::to_string(::getpid()) + "-" + info->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
    auto hub = store::open_store_databases(dir_.string(), store::WorkStorageChoice{});
    ASSERT_TRUE(hub) << hub.error().display_text();
    // The hub moves into the actor, so from here on the tests reach the store only through the
    // port or its client. The actor is started with clock_, the same manual clock the tests
    // advance, which makes icon ages exact.
    auto client = store::start_storage_actor(std::move(*hub), clock_);
    ASSERT_TRUE(client) << client.error().display_text();
    port_ = std::make_unique<StoreClientPort>(std::move(*client));
  }
  void TearDown() override {
    // Releasing comes first because a test that failed an ASSERT while holding the actor would
    // otherwise leave it waiting inside its command, and the stop below could not finish. When
    // nothing is held this only sets a flag.
    release();
    // The stop must also succeed for tests that already stopped or terminated the actor
    // themselves; stopping twice is part of what is tested below. The folder is removed only after
    // the port is gone, so no store is still working in it.
    if (port_) EXPECT_TRUE(port_->stop_storage_actor(clock_.now() + 10s));
    port_.reset();
    std::filesystem::remove_all(dir_);
  }

  // Holds the actor inside one command, so that what the port sends meanwhile stays on the channel.
  void hold_actor() {
    // The command runs on the actor's thread and stays in cv_.wait until release() sets released_.
    // Waiting gives up mutex_, so the test's thread can take it to see held_ and later to release.
    // The capture of this requires the fixture to outlive the command, which TearDown ensures by
    // releasing and stopping.
    ASSERT_TRUE(port_->client().send(store::StoreCommandKind::list_chats, [this](store::StoreHub&) {
      std::unique_lock lock(mutex_);
      held_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
    }));
    // Returning only once held_ is set proves that the blocking command has left the channel and
    // is running. Without this wait it might still take up a place itself, and queued_commands()
    // would count one too many.
    std::unique_lock lock(mutex_);
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return held_; }));
  }
  void release() {
    // The flag is set under the mutex, so the waiting command cannot check it, find it false and
    // then miss the notification before it goes to sleep. Calling this again changes nothing.
    std::lock_guard lock(mutex_);
    released_ = true;
    cv_.notify_all();
  }
  // While the actor is held: the commands the port queued, read as the channel's 256 places less those still free
  // (filled here with commands that do nothing).
  int queued_commands() {
    // With one command queued, 255 sends succeed before the channel refuses, and 256 - 255 gives
    // 1. The count leaves the channel full, so a test must send what it wants counted beforehand
    // and call this once per hold. The fillers run after release() and do nothing.
    int free = 0;
    while (port_->client().send(store::StoreCommandKind::list_chats, [](store::StoreHub&) {})) ++free;
    return 256 - free;
  }
  // Snapshots, visits and icon saves give the caller no result, so tests flush after them before
  // they read the store back.
  bool flush() { return port_->flush_application_settings(clock_.now() + 10s); }

  platform::ManualClock clock_;
  std::filesystem::path dir_;
  std::unique_ptr<StoreClientPort> port_;
  std::mutex mutex_;
  std::condition_variable cv_;
  // Both flags are guarded by mutex_ while a hold is in progress. A test that holds the actor a
  // second time has to set both back to false first, because nothing here resets them.
  bool held_ = false;
  bool released_ = false;
};

// Three limits are checked at their edges: an empty key and one of 257 bytes are refused, a value
// may have 65,536 bytes but not 65,537, and the registry takes 128 different keys. Refusals are
// tried with the actor held, to show that they cost no command.
TEST_F(StorePort, SettingsAreBoundedByKeyValueAndRegistryAndReachTheFile) {
  hold_actor();
  // A refused key answers at once: a read that had been sent would wait behind the held actor.
  for (const std::string& key : {std::string(), std::string(257, 'k')}) {
    // The read runs on a thread of its own so that the wait for it can be given a limit in real
    // time.
    auto read = std::async(std::launch::async, [&] { return port_->read_application_setting(key); });
    ASSERT_EQ(read.wait_for(10s), std::future_status::ready) << key.size();
    EXPECT_EQ(read.get(), std::nullopt) << key.size();
    EXPECT_FALSE(port_->read_application_setting_value(key).has_value()) << key.size();
  }
  EXPECT_FALSE(port_->write_application_setting("big", std::string(65'537, 'v')));
  // The actor is still held here, so 0 shows that neither the four reads with bad keys nor the
  // oversized write reached the channel.
  EXPECT_EQ(queued_commands(), 0);
  release();
  ASSERT_TRUE(flush());

  // "big" is the first key and key.1 to key.127 bring the registry to 128, so key.128 would be the
  // 129th and is refused. Writing key.1 and "big" again still works with a full registry, because
  // neither adds a name.
  EXPECT_TRUE(port_->write_application_setting("big", std::string(65'536, 'v')));
  for (int i = 1; i < 128; ++i) EXPECT_TRUE(port_->write_application_setting("key." + std::to_string(i), "1")) << i;
  EXPECT_FALSE(port_->write_application_setting("key.128", "1"));
  EXPECT_TRUE(port_->write_application_setting("key.1", "again"));
  EXPECT_TRUE(port_->write_application_setting("big", "small"));
  ASSERT_TRUE(flush());

  EXPECT_EQ(port_->read_application_setting("key.1"), "again");
  EXPECT_EQ(port_->read_application_setting("big"), "small");
  EXPECT_EQ(port_->read_application_setting("key.128"), std::nullopt);
  // This read tells an absent key from a failed read: an absent key is a value that holds nullopt,
  // while a refused key above or a stopped actor gives an error. The plain
  // read_application_setting answers nullopt in both cases.
  auto absent = port_->read_application_setting_value("key.128");
  ASSERT_TRUE(absent.has_value());
  EXPECT_EQ(*absent, std::nullopt);
}

TEST_F(StorePort, SnapshotsAndVisitsAreCoalescedBeforeTheActorWakes) {
  hold_actor();
  // The second snapshot takes the place of the first while the actor is held, so two saves leave a
  // single command on the channel, and the load below must find the name "Second".
  port_->save_session_snapshot(one_profile_session("First"));
  port_->save_session_snapshot(one_profile_session("Second"));
  EXPECT_EQ(queued_commands(), 1);
  release();
  ASSERT_TRUE(flush());
  auto loaded = store::request_load_browser_session(port_->client());
  ASSERT_TRUE(std::holds_alternative<store::SessionLoaded>(loaded));
  const auto& session = std::get<store::SessionLoaded>(loaded).session;
  ASSERT_EQ(session.profiles.size(), 1U);
  EXPECT_EQ(session.profiles[0].name, "Second");

  // Both flags go back before the second hold. A held_ left true would let hold_actor() return
  // before its command runs, and a released_ left true would let that command pass straight
  // through. The first hold is over by now, since the actor has answered the session load that
  // came after it.
  held_ = released_ = false;
  hold_actor();
  port_->record_history_visit(kProfile, "https://example.com/a", "Early title");
  port_->record_history_visit(kProfile, "https://example.com/a", "Late title");
  port_->record_history_visit(kProfile, "file:///etc/passwd", "Not public web");
  // Two visits to one address and one to a file address make a single command. The count alone
  // cannot tell whether the file visit was dropped or merged; the history page below settles it by
  // holding just the one web address, with the later title.
  EXPECT_EQ(queued_commands(), 1);
  release();
  ASSERT_TRUE(flush());
  auto page = port_->read_history_export_page(kProfile, app::HistoryPageQuery{"", std::nullopt, std::nullopt, 10});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1U);
  EXPECT_EQ((*page)[0].url, "https://example.com/a");
  EXPECT_EQ((*page)[0].title, "Late title");

  // Amending a title changes the row already there instead of adding a visit, so the page read
  // next still has one entry.
  EXPECT_TRUE(port_->update_history_title(kProfile, "https://example.com/a", "Amended"));
  ASSERT_TRUE(flush());
  page = port_->read_history_export_page(kProfile, app::HistoryPageQuery{"", std::nullopt, std::nullopt, 10});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1U);
  EXPECT_EQ((*page)[0].title, "Amended");
  EXPECT_EQ(port_->forget_history_urls(kProfile, {"https://example.com/a"}), 1U);
  // The 0 here is a real answer, an optional holding zero: the store was asked and found no visits
  // left after the line above. A store that cannot be reached gives an empty optional instead, as
  // the stopped actor test expects.
  EXPECT_EQ(port_->remove_history_visits(kProfile, std::nullopt), 0U);
}

TEST_F(StorePort, AProfilePictureIsSavedListedAndItsPhotoRead) {
  port_->save_session_snapshot(one_profile_session("Pictured"));
  ASSERT_TRUE(flush());
  std::promise<bool> saved;
  const auto avatar = app::ProfileAvatar::make(3, 7, 12, app::kAvatarStyleSymbol);
  // The answer arrives through a callback that may run on another thread, so a promise carries it
  // back and the wait is limited to ten seconds. The profile was saved and flushed first so that
  // there is a profile to attach the picture to.
  port_->save_profile_avatar(kProfile, avatar, nullptr, [&](bool done) { saved.set_value(done); });
  auto answer = saved.get_future();
  ASSERT_EQ(answer.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(answer.get());
  const std::vector<std::pair<core::ids::ProfileId, app::ProfileAvatar>> expected{{kProfile, avatar}};
  EXPECT_EQ(port_->list_profile_avatars(), expected);

  std::promise<std::optional<std::vector<std::uint8_t>>> photo;
  port_->read_profile_photo(kProfile, [&](std::optional<std::vector<std::uint8_t>> bytes) {
    photo.set_value(std::move(bytes));
  });
  auto read = photo.get_future();
  ASSERT_EQ(read.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(read.get(), std::nullopt);  // a symbol picture has no photo

  // A value with bits outside every field is refused at once instead of being saved without them.
  bool refused = false;
  // The shift binds tighter than the or, so this is the accepted value with bit 44 added. The
  // refusal calls back before the call returns, which is why a plain bool can take the answer
  // without a promise.
  port_->save_profile_avatar(kProfile, app::ProfileAvatar{avatar.bits | std::uint64_t{1} << 44}, nullptr,
                             [&](bool done) { refused = !done; });
  EXPECT_TRUE(refused);
  // The listing still shows the picture saved first, so the refused value neither replaced it nor
  // was stored in a trimmed form.
  EXPECT_EQ(port_->list_profile_avatars(), expected);
}

// Waits for the one answer of a callback operation; none when the operation did not send or nothing came.
template <class Answer, class Send>
std::optional<Answer> answer_of(Send send) {
  // The callback and this function share the promise, because after a timeout the function returns
  // while the callback may still be held. A late answer then sets a promise that is still alive,
  // not one on a finished stack frame. Sharing it also makes the lambda copyable, as a
  // std::function requires.
  auto promise = std::make_shared<std::promise<Answer>>();
  auto future = promise->get_future();
  if (!send([promise](Answer answer) { promise->set_value(std::move(answer)); })) return std::nullopt;
  if (future.wait_for(10s) != std::future_status::ready) return std::nullopt;
  return future.get();
}

// A save names the revision it expects to find stored, and its record must carry the next one. The
// outcome is Stored, StoredOther when another revision is in place, or Refused when the record's
// own revision does not follow on.
TEST_F(StorePort, SitePreferencesAreSavedOverTheirRevisionAndLoadedBack) {
  using app::BlockerSitesSaveAnswer;
  using app::BlockerSitesSaveResult;
  using Preferences = core::blocker::SitePreferencesWire;
  // The result has two layers: the outer optional says whether an answer came at all, and the
  // pointer inside is null when the store has no preferences to give.
  const auto load = [&](core::ids::ProfileId profile) {
    return answer_of<app::SharedSitePreferences>(
        [&](auto reply) { return port_->load_blocker_site_preferences(profile, std::move(reply)); });
  };
  const auto save = [&](std::int64_t expected, Preferences preferences) {
    return answer_of<BlockerSitesSaveAnswer>([&](auto reply) {
      return port_->save_blocker_site_preferences(kProfile, expected,
                                                  std::make_shared<const Preferences>(std::move(preferences)),
                                                  std::move(reply));
    });
  };
  port_->save_session_snapshot(one_profile_session("Blocking"));
  ASSERT_TRUE(flush());
  const auto initial = load(kProfile);
  ASSERT_TRUE(initial.has_value());
  // A known profile for which nothing was saved still loads a record. The test builds on that
  // record and its revision instead of assuming a starting number.
  ASSERT_NE(*initial, nullptr);

  // One save after the other, each over a revision and with a record revision relative to the first one stored.
  const std::int64_t first = (*initial)->revision;
  // This is the whole record expected in the store from the first save on: the initial one with
  // the next revision and one paused site. Comparing whole records also catches a save that
  // disturbs another field.
  Preferences paused = **initial;
  paused.revision = first + 1;
  paused.paused = {"example.org"};
  struct Save {
    std::string_view why;
    std::int64_t expected;
    std::int64_t revision;
    std::string site;
    BlockerSitesSaveResult result;
    bool gives_back_paused;
  };
  // The rows depend on their order. With n as the first revision, row one expects n and stores n +
  // 1. Row two still expects n, finds n + 1 and is given the stored record. Row three rightly
  // expects n + 1 but brings n + 3 where n + 2 is due, so it is refused and gets no record.
  for (const Save& c : {
           Save{"the next revision", first, first + 1, "example.org", BlockerSitesSaveResult::Stored, true},
           Save{"a writer behind the stored revision", first, first + 1, "other.example",
                BlockerSitesSaveResult::StoredOther, true},
           Save{"a revision that skips one", first + 1, first + 3, "skip.example", BlockerSitesSaveResult::Refused,
                false},
       }) {
    SCOPED_TRACE(c.why);
    Preferences record = **initial;
    record.revision = c.revision;
    record.paused = {c.site};
    const auto answer = save(c.expected, record);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->result, c.result);
    if (c.gives_back_paused) {
      ASSERT_NE(answer->preferences, nullptr);
      EXPECT_EQ(*answer->preferences, paused);
    } else {
      EXPECT_EQ(answer->preferences, nullptr);
    }
  }

  const auto reloaded = load(kProfile);
  ASSERT_TRUE(reloaded.has_value());
  ASSERT_NE(*reloaded, nullptr);
  // Reading once more shows that the second and third saves left no trace: the revision and the
  // paused site are still those of the first.
  EXPECT_EQ(**reloaded, paused);
  // A profile the store does not know has no preferences to load.
  const auto unknown = load(*core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P2"));
  ASSERT_TRUE(unknown.has_value());
  // The store did answer, so the outer optional is set, and only the pointer inside is null.
  EXPECT_EQ(*unknown, nullptr);
}

// The blocker preference's write and read-back, answered on the storage actor's thread as the shell's reply kinds.
TEST_F(StorePort, TheBlockerPreferenceIsWrittenOverItsRevisionAndReadBack) {
  namespace kind = app::blocker_preference_reply;
  using Reply = app::BlockerPreferenceReply;
  const auto read = [&](core::ids::ProfileId profile) {
    return answer_of<Reply>([&](auto reply) { return port_->read_blocker_preference(profile, std::move(reply)); });
  };
  const auto write = [&](core::ids::ProfileId profile, std::uint64_t expected, bool enabled) {
    return answer_of<Reply>(
        [&](auto reply) { return port_->write_blocker_preference(profile, expected, enabled, std::move(reply)); });
  };
  port_->save_session_snapshot(one_profile_session("Blocking"));
  ASSERT_TRUE(flush());
  const auto first = read(kProfile);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(first->kind, kind::kRead);
  // The enabled field also carries kReadNotFound for a profile the store does not know, as checked
  // further down. A value of at most 1 is therefore established before it is taken as on or off.
  ASSERT_LE(first->enabled, 1);
  const std::uint64_t revision = first->revision;
  const bool enabled = first->enabled == 1;

  // The write asks for the opposite of what was read, so the change shows whatever the default is.
  // If the preference was on at revision n, the reply is off at n + 1.
  EXPECT_EQ(write(kProfile, revision, !enabled),
            (Reply{kind::kWritten, kProfile, revision + 1, static_cast<std::uint8_t>(enabled ? 0 : 1)}));
  // A writer behind the stored revision is told what is stored.
  EXPECT_EQ(write(kProfile, revision, enabled),
            (Reply{kind::kConflict, kProfile, revision + 1, static_cast<std::uint8_t>(enabled ? 0 : 1)}));
  // The refused write asked for the old setting back. Reading the new setting at the same revision
  // + 1 shows that the conflict changed nothing and used up no revision.
  EXPECT_EQ(read(kProfile), (Reply{kind::kRead, kProfile, revision + 1, static_cast<std::uint8_t>(enabled ? 0 : 1)}));
  // The next start finds the changed preference beside the session.
  const app::StoredSessionLoad load = port_->load_authoritative_session();
  ASSERT_EQ(load.kind, app::StoredSessionKind::session);
  EXPECT_EQ(load.blocker_preferences,
            (std::vector<app::StoredBlockerPreference>{{kProfile, revision + 1, !enabled}}));

  // A profile the store does not know: the read finds nothing, the write is refused.
  const auto unknown = *core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P2");
  EXPECT_EQ(read(unknown), (Reply{kind::kRead, unknown, 0, kind::kReadNotFound}));
  EXPECT_EQ(write(unknown, 1, true), (Reply{kind::kRefused, unknown, 0, 0}));
  // An expectation beyond the store's range is not sent.
  EXPECT_EQ(write(kProfile, ~std::uint64_t{0}, true), std::nullopt);
}

// Three kinds of site decision share one profile and one site, and each is read back through its
// own list, which shows that they are kept apart. Page permissions follow, with a revision for the
// whole list and one for each grant.
TEST_F(StorePort, SiteDecisionsAndPagePermissionChangesAreStoredAndReadBack) {
  port_->save_session_snapshot(one_profile_session("Sites"));
  ASSERT_TRUE(flush());
  const std::string site = "https://site.example";
  ASSERT_TRUE(port_->save_popup_site(kProfile, site, true));
  ASSERT_TRUE(port_->save_download_site(kProfile, site, false));
  ASSERT_TRUE(port_->save_download_site(kProfile, "https://gone.example", true));
  // Saving nullopt takes a decision back, so gone.example must be missing from the list below.
  // That differs from saving false, which is a stored decision and is listed as such for the site.
  ASSERT_TRUE(port_->save_download_site(kProfile, "https://gone.example", std::nullopt));
  ASSERT_TRUE(port_->save_app_link_site(kProfile, site, "zoommtg", true));
  // The scheme is accepted as "zoommtg" but refused as "Zoom", and the refused one must not turn
  // up in the list of app link sites below.
  EXPECT_FALSE(port_->save_app_link_site(kProfile, site, "Zoom", true));
  EXPECT_EQ(port_->load_popup_sites(kProfile), std::vector<std::string>{site});
  EXPECT_EQ(port_->load_download_sites(kProfile), (std::vector<app::StoredDownloadSite>{{site, false}}));
  EXPECT_EQ(port_->load_app_link_sites(kProfile), (std::vector<app::StoredAppLinkSite>{{site, "zoommtg"}}));

  const auto load = [&] {
    return answer_of<app::PagePermissionLoad>(
        [&](auto reply) { return port_->load_page_permission_decisions(kProfile, std::move(reply)); });
  };
  const auto save = [&](std::int64_t revision, const core::PagePermissionChange& change) {
    return answer_of<app::PagePermissionWriteResult>(
        [&](auto reply) { return port_->save_page_permission_change(kProfile, revision, change, std::move(reply)); });
  };
  const auto empty = load();
  ASSERT_TRUE(empty.has_value());
  // The outer optional says that an answer came, this inner one that the store could read the
  // decisions. A profile without grants still gives a list, empty but with a revision, and the
  // first change is saved over that revision.
  ASSERT_TRUE(empty->has_value());
  EXPECT_TRUE((*empty)->grants.empty());
  const core::PagePermissionChange add{core::PagePermissionChange::Op::Add, 0, core::Ulid{9, 9},
                                       core::PagePermissionKind::Camera, core::PagePermissionDecision::Allow, site};
  // The first save moves the list's revision on, so the second call, which still passes the
  // revision of the empty list, meets a newer one. It is answered CompetingChange, and the list
  // read next holds one grant, not two.
  EXPECT_EQ(save((*empty)->revision, add), app::PagePermissionWriteResult::Written);
  // The same change over the revision it was read at meets the one now stored.
  EXPECT_EQ(save((*empty)->revision, add), app::PagePermissionWriteResult::CompetingChange);
  const auto read_back = load();
  ASSERT_TRUE(read_back.has_value() && read_back->has_value());
  ASSERT_EQ((*read_back)->grants.size(), 1u);
  EXPECT_EQ((*read_back)->grants[0].origin, site);
  EXPECT_EQ((*read_back)->grants[0].decision, core::PagePermissionDecision::Allow);

  // A prompt's lasting answer: a batch over the revision read back, here blocking the camera and adding location.
  const core::PagePermissionGrant& camera = (*read_back)->grants[0];
  const std::vector<core::PagePermissionChange> batch{
      {core::PagePermissionChange::Op::SetDecision, camera.revision, camera.id, camera.kind,
       core::PagePermissionDecision::Deny, {}},
      {core::PagePermissionChange::Op::Add, 0, core::Ulid{9, 10}, core::PagePermissionKind::Geolocation,
       core::PagePermissionDecision::Deny, site}};
  EXPECT_EQ(answer_of<app::PagePermissionWriteResult>([&](auto reply) {
              return port_->remember_page_permission_decisions(kProfile, (*read_back)->revision, batch,
                                                               std::move(reply));
            }),
            app::PagePermissionWriteResult::Written);
  const auto after = load();
  ASSERT_TRUE(after.has_value() && after->has_value());
  // Two grants, both Deny, mean that the camera's Allow was changed in place and the location was
  // added beside it; a camera grant added anew would have made three.
  ASSERT_EQ((*after)->grants.size(), 2u);
  for (const auto& grant : (*after)->grants) EXPECT_EQ(grant.decision, core::PagePermissionDecision::Deny);
}

TEST_F(StorePort, SiteZoomLevelsAreSavedListedAndRemoved) {
  port_->save_session_snapshot(one_profile_session("Zoom"));
  ASSERT_TRUE(flush());
  EXPECT_EQ(port_->list_site_zoom_levels(kProfile), std::vector<app::StoredSiteZoom>{});
  ASSERT_TRUE(port_->save_site_zoom_level(kProfile, "example.com", 150, 100));
  ASSERT_TRUE(port_->save_site_zoom_level(kProfile, "example.org", 75, 200));
  // The store refuses a percent outside 30 to 300 and a site key outside 1 to 253 bytes.
  EXPECT_FALSE(port_->save_site_zoom_level(kProfile, "example.net", 301, 300));
  // One byte over the longest key. As with 301 percent above, the refusal comes back as false, and
  // the listing that follows holds only the two accepted sites.
  EXPECT_FALSE(port_->save_site_zoom_level(kProfile, std::string(254, 'a'), 150, 300));
  // Each entry carries the last number passed on saving, and the entry saved with 200 is listed
  // before the one saved with 100.
  EXPECT_EQ(port_->list_site_zoom_levels(kProfile),
            (std::vector<app::StoredSiteZoom>{{"example.org", 75, 200}, {"example.com", 150, 100}}));
  // A nullopt percent removes the site's entry instead of storing a value, so only example.com is
  // left in the list.
  ASSERT_TRUE(port_->save_site_zoom_level(kProfile, "example.org", std::nullopt, 400));
  EXPECT_EQ(port_->list_site_zoom_levels(kProfile), (std::vector<app::StoredSiteZoom>{{"example.com", 150, 100}}));
}

// The time view's reads on the real store: the time recorded just before is in the report, in its buckets and as
// its place; a query the store refuses, and the focus days of a profile without sessions, read as such.
TEST_F(StorePort, TimeReportsAndFocusDaysAreReadFromTheStore) {
  port_->save_session_snapshot(one_profile_session("Time"));
  ASSERT_TRUE(flush());
  // Hour 1,000 gets 90,000 ms for news.test. Hour 1,001 gets 30,000 ms for news.test and 10,000 ms
  // for mail.test, so the second bucket of the report must come to 40,000 ms.
  ASSERT_TRUE(store::record_time_batch(port_->client(), kProfile,
                                       {core::TimeBucket{1'000, std::string("news.test"), 90'000, 2},
                                        core::TimeBucket{1'001, std::string("news.test"), 30'000, 1},
                                        core::TimeBucket{1'001, std::string("mail.test"), 10'000, 1}},
                                       0));
  // The request starts at hour 1,000 and asks for two buckets of one hour each, which is why the
  // report has two buckets and each place's series has two numbers.
  const auto report = port_->read_time_report(kProfile, core::TimeReportRequest{std::nullopt, 1'000, 1, 2});
  ASSERT_TRUE(report.has_value());
  ASSERT_EQ(report->buckets.size(), 2u);
  EXPECT_EQ(report->buckets[0].browse_ms, 90'000);
  EXPECT_EQ(report->buckets[1].browse_ms, 40'000);
  EXPECT_EQ(report->previous.browse_ms, 0);
  ASSERT_EQ(report->places.size(), 2u);
  // Places come with the longest time first: news.test with 90,000 + 30,000 = 120,000 ms, then
  // mail.test with 10,000. The series splits a place's total over the same buckets as the report.
  EXPECT_EQ(report->places[0].place, "news.test");
  EXPECT_EQ(report->places[0].spent_ms, 120'000);
  EXPECT_EQ(report->places[0].series, (std::vector<std::int64_t>{90'000, 30'000}));
  EXPECT_EQ(report->places[1].place, "mail.test");

  // Clearing from hour 1,001 on leaves the hour before; clearing everything leaves nothing.
  const auto browse_ms = [&] {
    std::vector<std::int64_t> out;
    const auto read = port_->read_time_report(kProfile, core::TimeReportRequest{std::nullopt, 1'000, 1, 2});
    // A failed read leaves the list empty, which cannot pass for a cleared report: the store still
    // gives both buckets after clearing, with 0 in them, and the comparisons expect two entries.
    if (read) {
      for (const auto& bucket : read->buckets) out.push_back(bucket.browse_ms);
    }
    return out;
  };
  ASSERT_TRUE(port_->clear_time_records(kProfile, 1'001));
  EXPECT_EQ(browse_ms(), (std::vector<std::int64_t>{90'000, 0}));
  ASSERT_TRUE(port_->clear_time_records(kProfile, std::nullopt));
  EXPECT_EQ(browse_ms(), (std::vector<std::int64_t>{0, 0}));
  // Buckets of twelve hours are not a report the store gives.
  EXPECT_FALSE(port_->read_time_report(kProfile, core::TimeReportRequest{std::nullopt, 1'000, 12, 2}).has_value());
  // The two reads differ in kind. Seven days without sessions are answered with an empty list,
  // while asking for no days at all is refused and gives no list.
  EXPECT_EQ(port_->read_focus_days(0, 7), std::vector<app::StoredFocusDay>{});
  EXPECT_FALSE(port_->read_focus_days(0, 0).has_value());
}

// Finished focus sessions handed over by the shell are what the focus days then count: one stopped and one
// completed on the same day, one on the next. The store takes one pending session at a time (a second is refused
// until the first is written, which the shell's queue retries), so each is read back before the next.
TEST_F(StorePort, FinishedFocusSessionsAreCountedByTheirDay) {
  ASSERT_TRUE(port_->record_focus_session(core::FocusFinished{1'000, 61'000, 60'000, 0}, 3, false));
  // The row reads as day, focused milliseconds, sessions and completed sessions. The stopped
  // session adds its 60,000 ms and counts as a session, but not as a completed one.
  EXPECT_EQ(port_->read_focus_days(3, 1), (std::vector<app::StoredFocusDay>{{3, 60'000, 1, 0}}));
  ASSERT_TRUE(port_->record_focus_session(core::FocusFinished{90'000, 1'590'000, 1'500'000, 1}, 3, true));
  // The second session falls on the same day, so the row adds up: 60,000 + 1,500,000 = 1,560,000
  // ms, two sessions, one of them completed.
  EXPECT_EQ(port_->read_focus_days(3, 1), (std::vector<app::StoredFocusDay>{{3, 1'560'000, 2, 1}}));
  ASSERT_TRUE(port_->record_focus_session(core::FocusFinished{99'000'000, 99'300'000, 300'000, 0}, 4, false));
  // The third session was recorded under day 4. The day is the number handed in with the session,
  // and asking for two days from day 3 gives one row for each, with day 3 unchanged.
  EXPECT_EQ(port_->read_focus_days(3, 2),
            (std::vector<app::StoredFocusDay>{{3, 1'560'000, 2, 1}, {4, 300'000, 1, 0}}));
}

// A profile's blocked-request tallies in the real store: none stored reads as an empty week, a confirmed save reads
// back as saved, and a later save replaces it.
TEST_F(StorePort, BlockedTalliesAreSavedAndReadBack) {
  port_->save_session_snapshot(one_profile_session("Tallies"));
  ASSERT_TRUE(flush());
  const auto load = [&]() -> std::optional<app::BlockedTallyDays> {
    // The one-shot sender is moved into the callback, which has to be mutable so that it can send.
    // The receiver stays here and waits until a deadline on the fixture's clock.
    auto [sender, receiver] = base::make_reply<std::optional<app::BlockedTallyDays>>(clock_);
    EXPECT_TRUE(port_->load_blocked_tallies(
        kProfile, [sender = std::move(sender)](std::optional<app::BlockedTallyDays> days) mutable {
          static_cast<void>(sender.send(std::move(days)));
        }));
    auto loaded = receiver.recv_until(clock_.now() + 10s);
    EXPECT_TRUE(loaded.has_value());
    // Two optionals become one: no answer in time and an answer without tallies both give nullopt.
    // An empty week is different, since it is a value, and it is what the first load expects.
    return loaded ? *loaded : std::nullopt;
  };
  const auto save = [&](const app::BlockedTallyDays& days) {
    // The ticket is shared by the port and this function, so it stays valid for whichever of them
    // finishes last. The save is confirmed through the ticket's result, not by the return value,
    // which says only that the save was taken on.
    auto ticket = std::make_shared<app::BlockedSaveTicket>();
    EXPECT_TRUE(port_->save_blocked_tallies(kProfile, days, ticket));
    return ticket->wait_until(clock_, clock_.now() + 10s);
  };
  EXPECT_EQ(load(), app::BlockedTallyDays{});
  const app::BlockedTallyDays week{20'440, {1, 2, 3, 4, 5, 6, 7}};
  EXPECT_EQ(save(week), app::kBlockedSaveStored);
  EXPECT_EQ(load(), week);
  // The later week is the first one moved on by a day: the number goes from 20,440 to 20,441, the
  // leading 1 is gone and a 0 stands at the end. Reading back exactly this shows that the save
  // replaced the counts and did not add to them.
  const app::BlockedTallyDays next{20'441, {2, 3, 4, 5, 6, 7, 0}};
  EXPECT_EQ(save(next), app::kBlockedSaveStored);
  EXPECT_EQ(load(), next);
}

// The front-end's bookmark calls on the profile's real bookmarks: ids as row-id texts, a listing with the folders
// down to it, a reveal as the listing of the folder that holds the entry, and the store's refusals as the call's.
TEST_F(StorePort, BookmarkCallsListRevealSearchAndWriteTheProfilesBookmarks) {
  namespace call = ipc::bookmark_call;
  namespace answer = ipc::bookmark_response;
  using Response = ipc::BookmarkResponse;
  port_->save_session_snapshot(one_profile_session("Marks"));
  ASSERT_TRUE(flush());
  const auto run = [&](ipc::BookmarkCall c) {
    return port_->run_bookmark_call(kProfile, app::BookmarkStoreCall{std::move(c)}).response;
  };
  // The response is kept in a named variable because news points into it, and news->id is used
  // until the end of the test. The same holds for link and paper.
  const Response folder = run(call::AddFolder{std::nullopt, "News"});
  const auto* news = std::get_if<answer::Saved>(&folder);
  ASSERT_TRUE(news && news->id);
  const Response link = run(call::AddLink{news->id, "Paper", "https://paper.example/"});
  const auto* paper = std::get_if<answer::Saved>(&link);
  ASSERT_TRUE(paper && paper->id);

  // The view of a link carries its address, a 0 and its parent folder. The folder's view below has
  // no address and a 1 instead, for the one entry inside it.
  const ipc::BookmarkView paper_view{*paper->id, "Paper", "https://paper.example/", std::nullopt, 0, news->id};
  const Response news_listing = answer::Listing{news->id, {{*news->id, "News"}}, {paper_view}};
  EXPECT_EQ(run(call::List{news->id}), news_listing);
  const ipc::BookmarkView news_view{*news->id, "News", std::nullopt, std::nullopt, 1, std::nullopt};
  // A list call without a folder gives the top level: no folders lead down to it, and it shows
  // News but not Paper, which lies inside News.
  EXPECT_EQ(run(call::List{}), Response(answer::Listing{std::nullopt, {}, {news_view}}));
  EXPECT_EQ(run(call::Reveal{*paper->id}), news_listing);
  EXPECT_EQ(run(call::Search{"paper"}), Response(answer::Results{{paper_view}}));

  // The order matters. Paper is renamed and moved to the top level before News is removed, so the
  // link survives its old folder and is the only entry at the end. These writes answer Saved
  // without an id, unlike the two that created an entry.
  EXPECT_EQ(run(call::Rename{*paper->id, "Daily"}), Response(answer::Saved{}));
  EXPECT_EQ(run(call::Move{*paper->id, std::nullopt, 0}), Response(answer::Saved{}));
  EXPECT_EQ(run(call::Remove{*news->id}), Response(answer::Saved{}));
  // Removing the folder twice tells the two errors apart: a proper id whose entry is gone is
  // Missing, while a text that is no row id, as in the next call, is Invalid.
  EXPECT_EQ(run(call::Remove{*news->id}), Response(answer::Error{ipc::BookmarkError::Missing}));
  EXPECT_EQ(run(call::List{std::string("not a row")}), Response(answer::Error{ipc::BookmarkError::Invalid}));
  const ipc::BookmarkView moved{*paper->id, "Daily", "https://paper.example/", std::nullopt, 0, std::nullopt};
  EXPECT_EQ(run(call::List{}), Response(answer::Listing{std::nullopt, {}, {moved}}));
}

// The export file holds the profile's tree in its order: a folder with its link inside, then a top-level link.
TEST_F(StorePort, TheProfilesBookmarksExportAsOneFile) {
  namespace call = ipc::bookmark_call;
  port_->save_session_snapshot(one_profile_session("Export"));
  ASSERT_TRUE(flush());
  // The id is copied out before the response goes out of scope. An error response gives nullopt
  // just like a missing id, so the ASSERTs on the results cover both.
  const auto saved_id = [&](ipc::BookmarkCall c) -> std::optional<std::string> {
    const auto got = port_->run_bookmark_call(kProfile, app::BookmarkStoreCall{std::move(c)}).response;
    const auto* saved = std::get_if<ipc::bookmark_response::Saved>(&got);
    return saved ? saved->id : std::nullopt;
  };
  const auto folder = saved_id(call::AddFolder{std::nullopt, "News"});
  ASSERT_TRUE(folder);
  const auto paper = saved_id(call::AddLink{folder, "Paper", "https://paper.example/"});
  const auto mail = saved_id(call::AddLink{std::nullopt, "Mail & more", "https://mail.example/"});
  ASSERT_TRUE(paper && mail);

  const auto file = port_->export_bookmarks(kProfile);
  ASSERT_TRUE(file);
  const auto id = [](const std::optional<std::string>& text) { return std::stoll(*text); };
  // The rows stand with the top-level entries first and the nested link last, while the file shows
  // the link inside its folder. The calls give ids as text, so they are turned into the numbers
  // that the rows hold.
  const std::vector<core::BookmarkRow> tree{{id(folder), std::nullopt, "News", std::nullopt},
                                            {id(mail), std::nullopt, "Mail & more", "https://mail.example/"},
                                            {id(paper), id(folder), "Paper", "https://paper.example/"}};
  // The expected text comes from the same exporter function, so this comparison proves which rows
  // the port hands it and in what order. The two searches below check the markup itself, including
  // that the & in a title is written as &amp;.
  EXPECT_EQ(*file, core::export_bookmarks_html(tree));
  EXPECT_NE(file->find("<H3>News</H3>"), std::string::npos);
  EXPECT_NE(file->find("Mail &amp; more"), std::string::npos);
}

// What an import read from another browser lands in the profile's own database: bookmarks in a folder of their own
// (kept nested), history as visits, icons as site icons; kept sites are never the store's.
TEST_F(StorePort, ImportedBookmarksHistoryAndIconsLandInTheProfile) {
  using Kind = ipc::desktop::browser_import::ImportKindView;
  namespace call = ipc::bookmark_call;
  port_->save_session_snapshot(one_profile_session("Imports"));
  ASSERT_TRUE(flush());
  app::BrowserImportRecord bookmarks;
  bookmarks.kind = Kind::Bookmarks;
  bookmarks.bookmark_folder = "Imported";
  // An entry without an address is a folder: Reading holds Paper, and Mail stands beside it. The
  // count of 2 below therefore covers the links alone, not Reading or the "Imported" folder around
  // them.
  bookmarks.bookmarks = {{"Reading", std::nullopt, {{"Paper", "https://paper.example/", {}}}},
                         {"Mail", "https://mail.example/", {}}};
  const auto stored = port_->apply_browser_import(kProfile, bookmarks);
  EXPECT_TRUE(stored.ok);
  EXPECT_EQ(stored.added, 2u);
  const auto found = port_->run_bookmark_call(kProfile, app::BookmarkStoreCall{call::Search{"paper"}}).response;
  const auto* results = std::get_if<ipc::bookmark_response::Results>(&found);
  ASSERT_TRUE(results && results->items.size() == 1u);
  EXPECT_EQ(results->items[0].url, "https://paper.example/");

  app::BrowserImportRecord history;
  history.kind = Kind::History;
  // The second entry is no address. It is left out without failing the import, so the result is ok
  // with 1 added and the history page shows a single visit.
  history.history = {{"https://visited.example/", "Visited", 1'000}, {"not an address", "No", 1'001}};
  const auto visits = port_->apply_browser_import(kProfile, history);
  EXPECT_TRUE(visits.ok);
  EXPECT_EQ(visits.added, 1u);
  const auto page = port_->read_history_export_page(kProfile, app::HistoryPageQuery{"", std::nullopt, std::nullopt, 10});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].url, "https://visited.example/");

  app::BrowserImportRecord kept;
  // This record holds nothing but kept sites, which gives the store nothing to import, so the
  // result is not ok.
  kept.kept_sites = {{"https://kept.example/", "Kept"}};
  EXPECT_FALSE(port_->apply_browser_import(kProfile, kept).ok);

  // The icon batch goes to the site icons whatever kind the record names; an icon not in the stored form is left out.
  app::BrowserImportRecord icons;
  icons.kind = Kind::Bookmarks;
  // Both icons have the same fill and differ in length: 4,096 bytes is the stored form, 16 bytes
  // is not. The batch succeeds with 1 added, and reading the short one back finds nothing.
  icons.favicons = {{{"https://visited.example", std::vector<std::uint8_t>(4096, 0x21)},
                     {"https://short.example", std::vector<std::uint8_t>(16, 0x21)}}};
  const auto stored_icons = port_->apply_browser_import(kProfile, icons);
  EXPECT_TRUE(stored_icons.ok);
  EXPECT_EQ(stored_icons.added, 1u);
  const auto icon = port_->read_stored_icon(kProfile, "https://visited.example");
  ASSERT_TRUE(icon.has_value());
  EXPECT_EQ(icon->pixels, std::vector<std::uint8_t>(4096, 0x21));
  EXPECT_EQ(port_->read_stored_icon(kProfile, "https://short.example"), std::nullopt);
}

TEST_F(StorePort, AStoredIconIsReadWithItsMediaTypeAndAge) {
  port_->save_session_snapshot(one_profile_session("Icons"));
  ASSERT_TRUE(flush());
  const std::vector<std::uint8_t> pixels(4096, 0x7f);
  // Saving an icon returns nothing, so the refusal of the 16-byte icon below can only be seen by
  // reading it back as absent. The page and its bare site are separate keys with different fill
  // bytes, which would reveal one being answered with the other's icon.
  port_->put_favicon(kProfile, "https://example.com/page", "image/png", pixels);
  port_->put_favicon(kProfile, "https://example.com", "image/png", std::vector<std::uint8_t>(4096, 0x10));
  port_->put_favicon(kProfile, "https://example.com/small", "image/png", std::vector<std::uint8_t>(16, 0));
  ASSERT_TRUE(flush());
  // The clock moves only after the flush, when the icons are already stored. Moving it sooner
  // could give them the later time, and the age read below would not be exactly 90 seconds.
  clock_.advance(90s);
  struct Case {
    std::string key;
    std::optional<std::uint8_t> fill;
  };
  for (const Case& c : {Case{"https://example.com/page", 0x7f}, Case{"https://example.com", 0x10},
                        Case{"https://example.com/small", std::nullopt}, Case{"not a key", std::nullopt},
                        Case{"https://example.com/none", std::nullopt}}) {
    SCOPED_TRACE(c.key);
    const auto icon = port_->read_stored_icon(kProfile, c.key);
    // An unset fill stands for a key that must give no icon: one whose save was refused, one that
    // is no proper key, and one that was never saved.
    if (!c.fill) {
      EXPECT_EQ(icon, std::nullopt);
      continue;
    }
    ASSERT_TRUE(icon.has_value());
    // Whatever media type the saver named, the store keeps its one pixel form.
    EXPECT_EQ(icon->content_type, "application/x-nomvel-rgba32");
    EXPECT_EQ(icon->pixels, std::vector<std::uint8_t>(4096, *c.fill));
    EXPECT_EQ(icon->age_seconds, 90);
  }
  // A page that came to wear its site's icon loses its own; the site keeps its icon.
  port_->delete_favicon(kProfile, "https://example.com/page");
  ASSERT_TRUE(flush());
  EXPECT_EQ(port_->read_stored_icon(kProfile, "https://example.com/page"), std::nullopt);
  EXPECT_TRUE(port_->read_stored_icon(kProfile, "https://example.com").has_value());
}

// The address field's history half: remembered searches first, then pages ranked by their visits, cut to the limit;
// a limit of 0 or a text of 4,097 bytes gives nothing.
TEST_F(StorePort, HistoryIsSearchedAsRememberedQueriesThenRankedPages) {
  port_->save_session_snapshot(one_profile_session("Search"));
  ASSERT_TRUE(flush());
  port_->record_history_visit(kProfile, "https://news.example/daily", "Daily news");
  port_->record_history_visit(kProfile, "https://news.example/weekly", "Weekly news");
  port_->record_history_visit(kProfile, "https://mail.example/", "Inbox");
  ASSERT_TRUE(flush());
  // This second visit comes after the flush, so it cannot merge with the first one still waiting
  // in the queue. It gives the weekly page two visits against one for the daily page, and that
  // decides their order in the results.
  port_->record_history_visit(kProfile, "https://news.example/weekly", "Weekly news");
  ASSERT_TRUE(port_->record_search_query(kProfile, "News today", "https://search.example/?q=news+today"));
  ASSERT_TRUE(flush());
  // No suggestion is a row of the history list, and each carries the time it was last used or visited.
  const auto found = [&](std::string_view text, std::uint32_t limit) {
    std::vector<std::pair<std::string, std::string>> out;
    for (const auto& record : port_->search_history_records(kProfile, text, limit)) {
      EXPECT_EQ(record.id, 0) << record.url;
      EXPECT_GT(record.visited_at, 0) << record.url;
      out.emplace_back(record.url, record.title);
    }
    return out;
  };
  using Found = std::vector<std::pair<std::string, std::string>>;
  const std::pair<std::string, std::string> query{"https://search.example/?q=news+today", "News today"};
  const std::pair<std::string, std::string> weekly{"https://news.example/weekly", "Weekly news"};
  const std::pair<std::string, std::string> daily{"https://news.example/daily", "Daily news"};
  struct Case {
    std::string text;
    std::uint32_t limit;
    Found found;
  };
  // For "news" the remembered search comes first, then weekly with two visits, then daily with
  // one. A limit of 2 cuts off daily, so searches and pages count toward one limit. "inbox" finds
  // the page titled "Inbox", so letter case does not matter.
  for (const Case& c : {Case{"news", 10, {query, weekly, daily}}, Case{"news", 2, {query, weekly}},
                        Case{"weekly", 10, {weekly}}, Case{"inbox", 10, {{"https://mail.example/", "Inbox"}}},
                        Case{"nothing", 10, {}}, Case{"news", 0, {}}, Case{std::string(4'097, 'n'), 10, {}}}) {
    // The text is cut to 16 characters for the trace, which keeps the 4,097-byte case from
    // flooding a failure message.
    SCOPED_TRACE(c.text.substr(0, 16) + " " + std::to_string(c.limit));
    EXPECT_EQ(found(c.text, c.limit), c.found);
  }
}

// Clearing history from a time on through the shell's history call: the chats updated from then on go first, then
// the visits; clearing everything takes every chat.
// An extension's address forms are the store's history requests; a removal's answer is also the change its
// subscribers hear of, and a recorded address becomes a change only when the store keeps such addresses.
TEST_F(StorePort, AnExtensionsHistoryRequestRunsInTheStoreAndARemovalIsReportedAsItsChange) {
  using app::ExtensionAddressRecord;
  using app::ExtensionAddressRequest;
  using app::ExtensionDataChange;
  using app::ExtensionStoreResult;
  using Json = nlohmann::json;
  port_->save_session_snapshot(one_profile_session("Extensions"));
  ASSERT_TRUE(flush());
  port_->record_history_visit(kProfile, "https://news.example/daily", "Daily news");
  port_->record_history_visit(kProfile, "https://mail.example/", "Inbox");
  ASSERT_TRUE(flush());
  // A request holds the number of its form, whether it says that it changes data, and a JSON body.
  // The report flag asks for the change to be returned beside the answer.
  const auto ask = [&](ExtensionAddressRequest request, bool report = false) {
    return port_->run_extension_data_request(kProfile, 7, app::ExtensionStoreRequest(std::move(request)), report);
  };
  const auto search_urls = [&](std::string_view text) {
    // The time range is left fully open, from 0 to the largest value, so the text alone decides
    // what is found.
    const Json body{{"text", std::string(text)},
                    {"start", 0},
                    {"end", std::numeric_limits<std::int64_t>::max()},
                    {"maxResults", 10}};
    const auto result = ask({0, false, body.dump()});
    EXPECT_TRUE(result.ok);
    std::vector<std::string> urls;
    for (const auto& entry : Json::parse(result.body).at("entries")) {
      EXPECT_EQ(entry.at("visits"), 1);
      urls.push_back(entry.at("url").get<std::string>());
    }
    // The addresses are sorted before they are compared, so the checks do not depend on the order
    // in which the store lists them.
    std::ranges::sort(urls);
    return urls;
  };
  EXPECT_EQ(search_urls(""), (std::vector<std::string>{"https://mail.example/", "https://news.example/daily"}));
  EXPECT_EQ(search_urls("news"), std::vector<std::string>{"https://news.example/daily"});

  const auto removed = ask({5, true, R"({"url":"https://news.example/daily"})"}, true);
  ASSERT_TRUE(removed.ok);
  EXPECT_EQ(Json::parse(removed.body),
            Json::parse(R"({"urls":["https://news.example/daily"],"count":1,"more":false})"));
  // The change carries the very text of the answer, so subscribers learn of the removal in the
  // same form as the extension that asked for it.
  EXPECT_EQ(removed.change, (ExtensionDataChange{app::ExtensionChangeKind::address, removed.body}));
  EXPECT_EQ(search_urls(""), std::vector<std::string>{"https://mail.example/"});
  // Unasked, a removal reports nothing; a read never does.
  EXPECT_EQ(ask({6, true, R"({"start":0,"end":1})"}).change, std::nullopt);
  EXPECT_EQ(ask({3, false, R"({"maxResults":5})"}, true).change, std::nullopt);

  // Each gets the failure result, and the history is untouched.
  const struct {
    const char* why;
    ExtensionAddressRequest request;
  } refused[] = {
      {"a removal that does not say it changes data", {7, false, ""}},
      {"a read that says it changes data", {3, true, R"({"maxResults":5})"}},
      {"no such form", {8, false, ""}},
      {"the form the store does not serve", {4, false, ""}},
      {"a body that is no JSON object", {5, true, "https://mail.example/"}},
      {"an argument missing", {0, false, R"({"text":"","start":0,"end":10})"}},
      {"an argument of the wrong type", {1, false, R"({"url":7})"}},
      {"a negative count", {3, false, R"({"maxResults":-1})"}},
  };
  // Comparing with a default result checks everything at once: not ok, an empty body and no
  // change, even though a report was asked for each time.
  for (const auto& c : refused) EXPECT_EQ(ask(c.request, true), ExtensionStoreResult{}) << c.why;
  // A request of the worker type goes through the same entry point but is not served from the
  // store, so it gets the same plain failure.
  EXPECT_EQ(port_->run_extension_data_request(kProfile, 7, app::ExtensionWorkerRequest{2, false, "{}"}, true),
            ExtensionStoreResult{});
  EXPECT_EQ(search_urls(""), std::vector<std::string>{"https://mail.example/"});

  const auto record = [&](std::string url, std::string title, bool report) {
    return port_->run_extension_data_request(kProfile, 0, ExtensionAddressRecord{std::move(url), std::move(title)},
                                             report);
  };
  // The empty title is reported as "Untitled". Comparing parsed JSON leaves the order of the
  // members out of it.
  const auto recorded = record("https://mail.example/", "", true);
  EXPECT_TRUE(recorded.ok);
  ASSERT_TRUE(recorded.change);
  EXPECT_EQ(recorded.change->kind, app::ExtensionChangeKind::address);
  EXPECT_EQ(Json::parse(recorded.change->body), Json::parse(R"({"url":"https://mail.example/","title":"Untitled"})"));
  // An address the store does not keep is no failure: the result is ok, but without a change
  // although a report was asked for. The next call gives the same result for the opposite reason,
  // since its address is kept but no report was asked for.
  EXPECT_EQ(record("file:///etc/passwd", "Secrets", true), (ExtensionStoreResult{true, "", std::nullopt}));
  EXPECT_EQ(record("https://mail.example/", "Inbox", false), (ExtensionStoreResult{true, "", std::nullopt}));
  // A page's title that is not UTF-8 is carried with its bad bytes replaced, not thrown on.
  const auto garbled = record("https://mail.example/", std::string("In\xff") + "box", true);
  ASSERT_TRUE(garbled.change);
  EXPECT_EQ(Json::parse(garbled.change->body).at("title"), "In\xef\xbf\xbd" "box");
}

TEST_F(StorePort, ClearingHistoryAlsoRemovesTheChatsOfTheSameRange) {
  port_->save_session_snapshot(one_profile_session("Clear"));
  ASSERT_TRUE(flush());
  // Visits take these times as they are and chats take them times 1,000, so each pair falls on the
  // same side of kSince in its own unit. The old pair lies before it, the new pair after it.
  constexpr std::int64_t kEarly = 1'000'000;
  constexpr std::int64_t kSince = 1'500'000;
  constexpr std::int64_t kLate = 2'000'000;
  ASSERT_TRUE(store::request_save_chat(port_->client(), kProfile, {"old", "", "Old", kEarly * 1'000, "a"}));
  ASSERT_TRUE(store::request_save_chat(port_->client(), kProfile, {"new", "", "New", kLate * 1'000, "b"}));
  // The visits come in through an import because it lets the test choose their times;
  // record_history_visit takes none.
  app::BrowserImportRecord visits;
  visits.kind = ipc::desktop::browser_import::ImportKindView::History;
  visits.history = {{"https://old.example/", "Old", kEarly}, {"https://new.example/", "New", kLate}};
  ASSERT_EQ(port_->apply_browser_import(kProfile, visits).added, 2u);
  const auto chats = [&] {
    std::vector<std::string> ids;
    for (const auto& chat : store::request_list_chats(port_->client(), kProfile, 10)) ids.push_back(chat.id);
    return ids;
  };
  ASSERT_EQ(chats(), (std::vector<std::string>{"new", "old"}));

  const auto since = app::run_history_call(*port_, kProfile, app::HistoryClearSinceCall{kSince}, kLate + 10);
  // One chat and one visit were removed, yet the answer says 1, so the two are not added together.
  // The old chat and the old visit, both earlier than kSince, stay.
  EXPECT_EQ(since, app::HistoryCallAnswer(app::HistoryRemovalAnswer{true, 1}));
  EXPECT_EQ(chats(), std::vector<std::string>{"old"});
  auto page = port_->read_history_export_page(kProfile, app::HistoryPageQuery{"", std::nullopt, std::nullopt, 10});
  ASSERT_TRUE(page.has_value());
  ASSERT_EQ(page->size(), 1u);
  EXPECT_EQ((*page)[0].url, "https://old.example/");

  const auto all = app::run_history_call(*port_, kProfile, app::HistoryClearCall{}, kLate + 10);
  EXPECT_EQ(all, app::HistoryCallAnswer(app::HistoryRemovalAnswer{true, 1}));
  EXPECT_EQ(chats(), std::vector<std::string>{});
}

// A batch read of icons answers the keys that have an icon, in the order asked, in the store's one pixel form; a key
// given twice, one of neither kind, or 513 keys give nothing.
TEST_F(StorePort, StoredIconsAreReadInOneBatchInTheOrderAsked) {
  port_->save_session_snapshot(one_profile_session("Batch"));
  ASSERT_TRUE(flush());
  port_->put_favicon(kProfile, "https://example.com/page", "image/png", std::vector<std::uint8_t>(4096, 0x7f));
  port_->put_favicon(kProfile, "https://example.org", "image/png", std::vector<std::uint8_t>(4096, 0x10));
  ASSERT_TRUE(flush());
  const auto icon = [](std::string page, std::uint8_t fill) {
    // The saver named image/png, but the icon comes back under the store's own media type. Its age
    // is 0 because this test never advances the clock.
    return app::StoredPageIcon{std::move(page),
                               {"application/x-nomvel-rgba32", std::vector<std::uint8_t>(4096, fill), 0}};
  };
  std::vector<std::string> many;
  // The 513 keys are all different and well formed, so only their number can be the reason that
  // the batch gives nothing.
  for (int i = 0; i < 513; ++i) many.push_back("https://site" + std::to_string(i) + ".example");
  struct Case {
    std::string_view why;
    std::vector<std::string> pages;
    std::vector<app::StoredPageIcon> found;
  };
  // In the first case the origin comes first although the page was stored first, and the key
  // without an icon is left out. The cases with a repeated or malformed key also name an icon that
  // is stored, which shows that a refused batch gives nothing at all, not the good part of it.
  for (const Case& c : {
           Case{"both, origin first", {"https://example.org", "https://example.com/none", "https://example.com/page"},
                {icon("https://example.org", 0x10), icon("https://example.com/page", 0x7f)}},
           Case{"none stored", {"https://example.net"}, {}},
           Case{"a key twice", {"https://example.org", "https://example.org"}, {}},
           Case{"a key of neither kind", {"https://example.org", "not a key"}, {}},
           Case{"513 keys", many, {}},
       }) {
    SCOPED_TRACE(c.why);
    EXPECT_EQ(port_->read_stored_icons(kProfile, c.pages), c.found);
  }
}

// Forgetting a site asks the store for everything it keeps under the site's host: a served profile's collection
// reaches its end; a profile the store does not serve does not; a text that is no host is not sent at all.
TEST_F(StorePort, ForgettingASiteReportsWhetherTheStoreReachedAllItKeepsOfIt) {
  port_->save_session_snapshot(one_profile_session("Forget"));
  ASSERT_TRUE(flush());
  port_->record_history_visit(kProfile, "https://www.site.example/a", "A");
  port_->record_history_visit(kProfile, "https://other.example/", "Other");
  ASSERT_TRUE(flush());
  const auto forget = [&](core::ids::ProfileId profile, std::string_view site) {
    // The answer is the bool handed to the callback. An empty optional would mean that the request
    // was never sent, so the false expected for the unknown profile is a real answer.
    return answer_of<bool>([&](auto done) { return port_->forget_stored_site(profile, site, std::move(done)); });
  };
  EXPECT_EQ(forget(kProfile, "site.example"), true);
  EXPECT_EQ(forget(*core::ids::ProfileId::read_text("01HZX3K5Q8M4N7P2R9S6T1V0P2"), "site.example"), false);
  bool called = false;
  // Here false is the return value and means that nothing was sent, so the callback must stay
  // uncalled. The second text is 254 bytes long, over the limit for a host.
  EXPECT_FALSE(port_->forget_stored_site(kProfile, "not a host!", [&](bool) { called = true; }));
  EXPECT_FALSE(port_->forget_stored_site(kProfile, std::string(254, 'a'), [&](bool) { called = true; }));
  EXPECT_FALSE(called);
}

// Each wired operation against a stopped actor, read back as the kind of failure it answered; the port table's row
// of the operation says which kind that must be.
// A Work requester that counts what reaches it; the plain one cannot take the store's answers.
struct CountingWorkRequester : app::WorkStoreRequester {
  explicit CountingWorkRequester(std::shared_ptr<std::atomic<int>> heard) : heard(std::move(heard)) {}
  void refuse(std::uint8_t) override { ++*heard; }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const app::WorkObservation>) override {}
  // The count is shared with the test because the requester itself may be handed over with the
  // request, and the test has to read the count afterwards in any case.
  std::shared_ptr<std::atomic<int>> heard;
};
// This one also implements answered(), which is what lets it take the store's answer. The plain
// requester above lacks that and is used to provoke kWorkGateUnanswerable.
struct CountingWorkAnswers final : WorkStoreAnswerSink {
  explicit CountingWorkAnswers(std::shared_ptr<std::atomic<int>> heard) : heard(std::move(heard)) {}
  void refuse(std::uint8_t) override { ++*heard; }
  void observed(core::ids::ProfileId, const core::work::store::WorkStoreRequest&,
                std::shared_ptr<const app::WorkObservation>) override {}
  void answered(store::WorkCallAnswer, const app::WorkStoreReplyContext&) override { ++*heard; }
  std::shared_ptr<std::atomic<int>> heard;
};

// Each admission code of a Work request; a refused request leaves the requester in the context for the gate to
// answer, and neither the store nor the port answers it meanwhile.
TEST_F(StorePort, AWorkRequestIsAdmittedOrRefusedWithItsCodeAndARefusalKeepsTheRequester) {
  namespace ws = core::work::store;
  enum class Requester { none, answers, plain };
  struct Row {
    std::string_view name;
    ws::WorkStoreRequest request;
    Requester requester;
    bool stopped;
    std::uint8_t code;
  };
  // The host is malformed on purpose. The code its row expects is taken from the same validation
  // function, so the row follows that function and holds no fixed number.
  const ws::WorkStoreRequest bad_host(ws::request::SiteAccess{"Not A Host"});
  const ws::WorkStoreRequest sites(ws::request::SiteAccess{std::nullopt});
  const std::vector<Row> rows = {
      {"a record its check refuses", bad_host, Requester::answers, false,
       static_cast<std::uint8_t>(ws::validate_work_record(bad_host).refusal())},
      {"a requester that cannot take the answer", sites, Requester::plain, false, app::kWorkGateUnanswerable},
      {"no requester", sites, Requester::none, false, app::kWorkStoreAdmitted},
      // The stopped actor's row stays last.
      {"the store shut", sites, Requester::answers, true, 6},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Nothing in the loop starts the actor again, so a row placed after this one would also meet a
    // shut store.
    if (row.stopped) ASSERT_TRUE(port_->stop_storage_actor(clock_.now() + 10s));
    const auto heard = std::make_shared<std::atomic<int>>(0);
    app::WorkStoreReplyContext context;
    if (row.requester == Requester::answers) context.reply = std::make_unique<CountingWorkAnswers>(heard);
    if (row.requester == Requester::plain) context.reply = std::make_unique<CountingWorkRequester>(heard);
    // The address is remembered before the call so that the test can tell afterwards whether a
    // refusal left this very requester in the context. For the row without a requester it is null.
    const auto* requester = context.reply.get();
    EXPECT_EQ(port_->store_work_request(kProfile, row.request, context), row.code);
    // The flush gives an answer that is on its way time to arrive before the count is read. It is
    // left out once the actor is stopped, because a flush fails then.
    if (!row.stopped) EXPECT_TRUE(port_->flush_application_settings(clock_.now() + 10s));
    EXPECT_EQ(*heard, 0);
    if (row.code != app::kWorkStoreAdmitted) EXPECT_EQ(context.reply.get(), requester);
  }
}

// A case ties a row of the port table to a function that runs the operation and names the kind of
// failure it saw. The function is a plain pointer, so the lambdas may capture nothing and receive
// the port and the clock as arguments.
struct WiredCase {
  std::size_t position;
  std::string_view name;
  PortFailure (*run)(StoreClientPort&, platform::Clock&) = nullptr;
};

// An operation that succeeds although the actor is stopped is reported as code, a kind that
// differs from the failure expected of it, so the comparison with the row fails.
PortFailure failure_of(bool answer) { return answer ? PortFailure::code : PortFailure::false_answer; }
// An optional that holds a value counts as an answer, even when the value is 0 or false. Only an
// empty one is the failure named none.
template <class T>
PortFailure failure_of(const std::optional<T>& answer) {
  return answer ? PortFailure::code : PortFailure::none;
}

// A callback operation refused before sending: it answers false and drops the callback uncalled, so that nothing
// holds the callback (and its capture) any longer. `send` is given the callback's body.
template <class Send>
PortFailure refused_uncalled(Send send) {
  auto called = std::make_shared<std::atomic<bool>>(false);
  // The weak pointer counts the owners without being one. Once a refused call has returned, only
  // the local called is left and the count is 1. A port that had kept the callback would hold the
  // lambda's copy and make it at least 2, which is reported as code.
  std::weak_ptr<std::atomic<bool>> held = called;
  const bool sent = send([called] { *called = true; });
  return !sent && !*called && held.use_count() == 1 ? PortFailure::false_answer : PortFailure::code;
}

// Both calls report only what was confirmed before the deadline. A failed attempt settles nothing:
// after the release the same termination succeeds, and asking again gives the same proof. From
// then on the preflight is false however much time it gets.
TEST_F(StorePort, ThePreflightAndTheTerminationAnswerOnlyWhatTheStoreProved) {
  EXPECT_TRUE(port_->storage_durability_preflight(clock_.now() + 10s));
  // While the actor is held, a deadline that has come proves nothing.
  hold_actor();
  EXPECT_FALSE(port_->storage_durability_preflight(clock_.now()));
  EXPECT_EQ(port_->terminate_storage(clock_.now()), app::kStorageTerminationNotProven);
  release();
  EXPECT_EQ(port_->terminate_storage(clock_.now() + 10s), app::kStorageTerminationProven);
  EXPECT_EQ(port_->terminate_storage(clock_.now() + 10s), app::kStorageTerminationProven);
  EXPECT_FALSE(port_->storage_durability_preflight(clock_.now() + 10s));
}

TEST_F(StorePort, AStoppedActorGivesEachWiredOperationItsRowsFailure) {
  ASSERT_TRUE(port_->stop_storage_actor(clock_.now() + 10s));
  // Stopping an actor that is already stopped counts as success, and TearDown relies on that.
  EXPECT_TRUE(port_->stop_storage_actor(clock_.now() + 10s));

  const std::vector<WiredCase> cases = {
      {4, "list_profile_avatars",
       [](StoreClientPort& p, platform::Clock&) {
         return p.list_profile_avatars().empty() ? PortFailure::empty : PortFailure::code;
       }},
      // The callback rows answer at once with the empty outcome.
      {5, "save_profile_avatar",
       [](StoreClientPort& p, platform::Clock&) {
         // The optional has three states: it stays empty if the callback never ran, so the
         // comparison with false holds only when the callback was really called with false.
         std::optional<bool> answer;
         p.save_profile_avatar(kProfile, app::ProfileAvatar::make(1, 0, 0, app::kAvatarStyleInitials), nullptr,
                               [&](bool done) { answer = done; });
         return answer == false ? PortFailure::callback : PortFailure::code;
       }},
      {6, "read_profile_avatar_photo",
       [](StoreClientPort& p, platform::Clock&) {
         // The flag starts false, so a callback that never runs counts as the wrong outcome, just
         // like one that delivers a photo.
         bool answered_none = false;
         p.read_profile_photo(kProfile, [&](std::optional<std::vector<std::uint8_t>> bytes) {
           answered_none = !bytes.has_value();
         });
         return answered_none ? PortFailure::callback : PortFailure::code;
       }},
      {11, "flush_pending_writes_until",
       [](StoreClientPort& p, platform::Clock& c) { return failure_of(p.flush_application_settings(c.now() + 1s)); }},
      {26, "read_application_setting",
       [](StoreClientPort& p, platform::Clock&) { return failure_of(p.read_application_setting("key")); }},
      {27, "read_application_setting_value",
       [](StoreClientPort& p, platform::Clock&) {
         // The error has to be exactly failed. A value or another error is reported as code, which
         // does not match the row.
         auto read = p.read_application_setting_value("key");
         return read ? PortFailure::code
                     : (read.error() == app::ApplicationSettingReadFailure::failed ? PortFailure::failed
                                                                                    : PortFailure::code);
       }},
      {28, "write_application_setting",
       [](StoreClientPort& p, platform::Clock&) { return failure_of(p.write_application_setting("key", "v")); }},
      {32, "read_history_page",
       [](StoreClientPort& p, platform::Clock&) {
         // Here code is the expected kind: the page read gives its own error value, unreachable.
         // The other outcomes are reported as empty, so that they differ from the row.
         auto page = p.read_history_export_page(kProfile, {"", std::nullopt, std::nullopt, 10});
         return !page && page.error() == app::HistoryPageReadFailure::unreachable ? PortFailure::code
                                                                                   : PortFailure::empty;
       }},
      {34, "forget_history_urls",
       [](StoreClientPort& p, platform::Clock&) {
         return failure_of(p.forget_history_urls(kProfile, {"https://example.com/"}));
       }},
      {48, "clear_history",
       [](StoreClientPort& p, platform::Clock&) { return failure_of(p.remove_history_visits(kProfile, 0)); }},
      {49, "discard_session_backup",
       [](StoreClientPort& p, platform::Clock&) {
         // The operation wants a callback that takes a bool, so a small lambda drops the argument
         // and calls mark. The same wrapping is used for the other operations that are refused
         // before sending.
         return refused_uncalled(
             [&](auto mark) { return p.dispose_session_backup(kProfile, [mark](bool) { mark(); }); });
       }},
      {17, "read_blocker_site_preferences",
       [](StoreClientPort& p, platform::Clock&) {
         return refused_uncalled([&](auto mark) {
           return p.load_blocker_site_preferences(kProfile, [mark](app::SharedSitePreferences) { mark(); });
         });
       }},
      {18, "save_blocker_site_preferences",
       [](StoreClientPort& p, platform::Clock&) {
         return refused_uncalled([&](auto mark) {
           return p.save_blocker_site_preferences(kProfile, 1,
                                                  std::make_shared<const core::blocker::SitePreferencesWire>(),
                                                  [mark](app::BlockerSitesSaveAnswer) { mark(); });
         });
       }},
      {15, "save_profile_blocker_setting",
       [](StoreClientPort& p, platform::Clock&) {
         return refused_uncalled([&](auto mark) {
           return p.write_blocker_preference(kProfile, 1, true, [mark](app::BlockerPreferenceReply) { mark(); });
         });
       }},
      {16, "read_profile_blocker_settings",
       [](StoreClientPort& p, platform::Clock&) {
         return refused_uncalled([&](auto mark) {
           return p.read_blocker_preference(kProfile, [mark](app::BlockerPreferenceReply) { mark(); });
         });
       }},
      {56, "read_favicon_icon",
       [](StoreClientPort& p, platform::Clock&) {
         return failure_of(p.read_stored_icon(kProfile, "https://example.com/page"));
       }},
      {30, "read_recent_history",
       [](StoreClientPort& p, platform::Clock&) {
         return p.search_history_records(kProfile, "news", 10).empty() ? PortFailure::empty : PortFailure::code;
       }},
      {57, "read_page_favicons",
       [](StoreClientPort& p, platform::Clock&) {
         return p.read_stored_icons(kProfile, {"https://example.com/page"}).empty() ? PortFailure::empty
                                                                                     : PortFailure::code;
       }},
      {50, "collect_host_urls",
       [](StoreClientPort& p, platform::Clock&) {
         return refused_uncalled(
             [&](auto mark) { return p.forget_stored_site(kProfile, "example.com", [mark](bool) { mark(); }); });
       }},
      {39, "run_extension_history_request",
       [](StoreClientPort& p, platform::Clock&) {
         // As with the history page, code is the expected result, when the request comes back not
         // ok; a success is reported as empty so that it stands out.
         const app::ExtensionAddressRequest top_sites{3, false, R"({"maxResults":5})"};
         return p.run_extension_data_request(kProfile, 1, top_sites, false).ok ? PortFailure::empty
                                                                                : PortFailure::code;
       }},
      {51, "amend_visit_title",
       [](StoreClientPort& p, platform::Clock&) {
         return failure_of(p.update_history_title(kProfile, "https://example.com/", "Title"));
       }},
  };
  for (const auto& wired : cases) {
    const auto& row = store::app_store_port_row(wired.position);
    // The name is checked before the failure is compared. If rows are added to or moved within the
    // port table, the test stops here with the position instead of comparing an operation with
    // another one's row.
    ASSERT_EQ(row.name, wired.name) << wired.position;
    EXPECT_EQ(wired.run(*port_, clock_), row.failure) << wired.name;
  }
  // The failure kind does not say what happens to the callback, which the table holds in a column
  // of its own. Refuse goes with the operations that drop the callback uncalled, and answer_empty
  // with the two avatar operations that call it at once with false or no photo.
  EXPECT_EQ(store::app_store_port_row(49).callback, store::PortCallback::refuse);
  EXPECT_EQ(store::app_store_port_row(17).callback, store::PortCallback::refuse);
  EXPECT_EQ(store::app_store_port_row(18).callback, store::PortCallback::refuse);
  EXPECT_EQ(store::app_store_port_row(50).callback, store::PortCallback::refuse);
  EXPECT_EQ(store::app_store_port_row(5).callback, store::PortCallback::answer_empty);
  EXPECT_EQ(store::app_store_port_row(6).callback, store::PortCallback::answer_empty);
}

}  // namespace store_port_test
}  // namespace nomvel::desktop
