#include "nomvel/notes/notes_service.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "nomvel/notes/notes_library.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/store/connection.hpp"

namespace nomvel::notes {
namespace {

namespace fs = std::filesystem;
namespace call = core::notes::call;
namespace response = core::notes::response;
using core::notes::NoteError;
using core::notes::NoteResponse;

constexpr auto kServiceWaitBound = std::chrono::seconds(20);
constexpr std::int64_t kServiceWallMs = 1'800'000'000'000;

// Records what the service hands the desktop, with the replies, in one order; can hold the service thread inside
// an event to fill its channel, or throw from one to end the thread.
class RecordingNotesHost final : public NotesHost {
 public:
  void notes_changed(core::notes::NoteChanges event) override {
    std::unique_lock lock(mutex_);
    if (throw_on_event) {
      stay_while_held(lock);
      throw std::runtime_error("host gone");
    }
    order.push_back("event");
    events.push_back(std::move(event));
    stay_while_held(lock);
  }
  void reveal(std::string path) override {
    std::lock_guard lock(mutex_);
    order.push_back("reveal");
    reveals.push_back(std::move(path));
  }

  void log(std::string entry) {
    std::lock_guard lock(mutex_);
    order.push_back(std::move(entry));
    changed_.notify_all();
  }
  void set_hold(bool held) {
    std::lock_guard lock(mutex_);
    hold = held;
    changed_.notify_all();
  }
  bool wait_for(const std::function<bool()>& ready) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kServiceWaitBound, ready);
  }

  std::size_t events_seen() {
    std::lock_guard lock(mutex_);
    return events.size();
  }

  bool hold = false;
  bool held_inside = false;
  bool throw_on_event = false;
  std::vector<std::string> order;
  std::vector<core::notes::NoteChanges> events;
  std::vector<std::string> reveals;

 private:
  void stay_while_held(std::unique_lock<std::mutex>& lock) {
    held_inside = hold;
    changed_.notify_all();
    changed_.wait(lock, [&] { return !hold; });
    held_inside = false;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
};

class NotesServiceTest : public ::testing::Test {
 protected:
  NotesServiceTest() { clock_.set_wall_now(platform::Clock::wall_time_point(std::chrono::milliseconds(kServiceWallMs))); }

  std::shared_ptr<NotesService> spawn() {
    auto spawned = spawn_notes_service(scratch_.path(), host_, clock_);
    EXPECT_TRUE(spawned) << spawned.error();
    return spawned ? *spawned : nullptr;
  }
  std::string notes_dir() const { return scratch_ / ("notes/" + profile_.to_string()); }
  std::string notes_folder() const { return notes_dir() + "/Notes"; }

  // The call's answer, logged as "reply" in the host's order.
  NoteResponse ask(NotesPort& port, core::notes::NoteCall note_call, std::optional<core::ids::ProfileId> profile = {}) {
    auto answer = std::make_shared<std::promise<NoteResponse>>();
    auto future = answer->get_future();
    port.call(profile.value_or(profile_), std::move(note_call), [this, answer](NoteResponse r) {
      host_->log("reply");
      answer->set_value(std::move(r));
    });
    if (future.wait_for(kServiceWaitBound) != std::future_status::ready) {
      ADD_FAILURE() << "no answer";
      return response::Error{NoteError::OutcomeUnknown};
    }
    return future.get();
  }
  std::string create(NotesPort& port, std::string markdown, std::string request_id = "request-0000000001") {
    const NoteResponse made = ask(port, call::Create{std::move(request_id), std::move(markdown)});
    EXPECT_TRUE(std::holds_alternative<response::Applied>(made));
    return std::holds_alternative<response::Applied>(made) ? std::get<response::Applied>(made).summary.id : "";
  }
  static std::optional<NoteError> error_of(const NoteResponse& r) {
    if (const auto* e = std::get_if<response::Error>(&r)) return e->error;
    return std::nullopt;
  }

  platform::ScratchDirectory scratch_;
  platform::ManualClock clock_;
  std::shared_ptr<RecordingNotesHost> host_ = std::make_shared<RecordingNotesHost>();
  core::ids::ProfileId profile_ = core::ids::ProfileId::generate();
};

TEST_F(NotesServiceTest, TheFirstCallOpensTheLibraryAndAFaultyPlaceRefusesEveryCall) {
  {
    auto service = spawn();
    const NoteResponse listed = ask(*service, call::List{{"", false, std::nullopt, 20}});
    ASSERT_TRUE(std::holds_alternative<response::Page>(listed));
    EXPECT_TRUE(std::get<response::Page>(listed).items.empty());
    EXPECT_TRUE(fs::is_directory(notes_folder()));
    EXPECT_TRUE(fs::is_regular_file(notes_dir() + "/index.sqlite"));
  }
  const core::ids::ProfileId faulty = core::ids::ProfileId::generate();
  const std::string faulty_dir = scratch_ / ("notes/" + faulty.to_string());
  fs::create_directories(faulty_dir + "/index.sqlite");
  auto service = spawn();
  testing::internal::CaptureStderr();
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(error_of(ask(*service, call::List{{"", false, std::nullopt, 20}}, faulty)), NoteError::Unavailable);
  }
  const std::string logged = testing::internal::GetCapturedStderr();
  std::size_t lines = 0;
  for (std::size_t at = logged.find("notes: notes folder unavailable failure="); at != std::string::npos;
       at = logged.find("notes: notes folder unavailable failure=", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, 2u);
  // The healthy profile beside it is untouched by the faulty one.
  EXPECT_TRUE(std::holds_alternative<response::Page>(ask(*service, call::List{{"", false, std::nullopt, 20}})));
}

TEST_F(NotesServiceTest, TheOpeningsPurgeIsAnnouncedBeforeTheOpeningCallIsAnswered) {
  std::string kept;
  std::string purged;
  {
    auto service = spawn();
    purged = create(*service, "# Old\ntrashed long ago", "request-0000000001");
    kept = create(*service, "# Kept\nstill here", "request-0000000002");
    EXPECT_TRUE(std::holds_alternative<response::Applied>(ask(*service, call::Trash{purged})));
  }
  clock_.set_wall_now(clock_.wall_now() + std::chrono::milliseconds(kTrashPurgeMillis));
  host_->order.clear();
  host_->events.clear();
  auto service = spawn();
  const NoteResponse got = ask(*service, call::Get{kept});
  ASSERT_TRUE(std::holds_alternative<response::Record>(got));
  EXPECT_EQ(host_->order, (std::vector<std::string>{"event", "reply"}));
  ASSERT_EQ(host_->events.size(), 1u);
  EXPECT_EQ(host_->events[0].profile, profile_.to_string());
  EXPECT_EQ(host_->events[0].notes, (std::vector<core::notes::ChangedNote>{{purged, std::nullopt}}));
  EXPECT_TRUE(host_->events[0].reset);
  EXPECT_EQ(error_of(ask(*service, call::Get{purged})), NoteError::NotFound);
  EXPECT_TRUE(fs::is_empty(notes_folder() + "/.trash"));
}

TEST_F(NotesServiceTest, EachChangingCallIsAnnouncedBeforeItsAnswer) {
  auto service = spawn();
  const std::string id = create(*service, "# Pinned\nbody");
  const std::string doomed = create(*service, "# Doomed\nbody", "request-0000000002");
  ASSERT_TRUE(std::holds_alternative<response::Applied>(ask(*service, call::Trash{doomed})));
  struct EventCase {
    const char* name;
    core::notes::NoteCall note_call;
    bool announced;
    bool revision;
  };
  const EventCase cases[] = {
      {"set_pinned", call::SetPinned{id, true}, true, true},
      {"get", call::Get{id}, false, false},
      {"list", call::List{{"", false, std::nullopt, 5}}, false, false},
      {"delete", call::Delete{doomed}, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->order.clear();
    host_->events.clear();
    const NoteResponse answered = ask(*service, c.note_call);
    EXPECT_FALSE(error_of(answered)) << static_cast<int>(*error_of(answered));
    EXPECT_EQ(host_->order, (c.announced ? std::vector<std::string>{"event", "reply"} : std::vector<std::string>{"reply"}));
    if (!c.announced || host_->events.empty()) continue;
    const auto& changed = host_->events[0].notes;
    ASSERT_EQ(changed.size(), 1u);
    EXPECT_EQ(changed[0].revision.has_value(), c.revision);
    if (const auto* applied = std::get_if<response::Applied>(&answered)) {
      EXPECT_EQ(changed[0].revision, applied->summary.revision);
    }
  }
  // A create replayed after its outcome went unknown answers the note it made rather than a second one.
  const NoteResponse replayed = ask(*service, call::Create{"request-0000000001", "# Pinned\nbody"});
  ASSERT_TRUE(std::holds_alternative<response::Applied>(replayed));
  EXPECT_EQ(std::get<response::Applied>(replayed).summary.id, id);
  const NoteResponse listed = ask(*service, call::List{{"", false, std::nullopt, 5}});
  ASSERT_TRUE(std::holds_alternative<response::Page>(listed));
  EXPECT_EQ(std::get<response::Page>(listed).items.size(), 1u);
}

TEST_F(NotesServiceTest, FailuresBecomeAnswersAndWarnings) {
  auto service = spawn();
  const std::string gone = create(*service, "# Gone\nbody", "request-0000000001");
  const std::string folder_now = create(*service, "# Folder\nbody", "request-0000000002");
  const std::string broken = create(*service, "# Broken\nbody", "request-0000000003");
  fs::remove(notes_folder() + "/Gone.md");
  fs::remove(notes_folder() + "/Folder.md");
  fs::create_directory(notes_folder() + "/Folder.md");
  struct FailureCase {
    const char* name;
    std::function<void()> fault;
    std::string id;
    NoteError error;
    const char* warning;  // empty: nothing logged
  };
  const FailureCase cases[] = {
      {"a file gone", [] {}, gone, NoteError::NotFound, ""},
      {"a folder where the file was", [] {}, folder_now, NoteError::Unavailable, "notes: note file operation failed failure="},
      {"the index broken",
       [&] {
         auto other = store::Connection::open(notes_dir() + "/index.sqlite");
         ASSERT_TRUE(other);
         ASSERT_TRUE(other->execute_script("ALTER TABLE notes RENAME TO notes_elsewhere;"));
       },
       broken, NoteError::Unavailable, "notes: notes index failed failure="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.fault();
    testing::internal::CaptureStderr();
    EXPECT_EQ(error_of(ask(*service, call::Get{c.id})), c.error);
    const std::string logged = testing::internal::GetCapturedStderr();
    if (*c.warning) {
      EXPECT_EQ(logged.find(c.warning), 0u) << logged;
      EXPECT_EQ(logged.find('\n'), logged.size() - 1) << logged;
    } else {
      EXPECT_EQ(logged, "");
    }
  }
}

TEST_F(NotesServiceTest, RevealShowsTheFolderOrTheNotesFileWithoutAnEvent) {
  auto service = spawn();
  const std::string id = create(*service, "# Shown\nbody");
  ASSERT_TRUE(std::holds_alternative<response::Applied>(ask(*service, call::Trash{id})));
  struct RevealCase {
    const char* name;
    std::optional<std::string> id;
    std::optional<std::string> shown;
  };
  const RevealCase cases[] = {
      {"the folder", std::nullopt, notes_folder()},
      {"a trashed note", id, notes_folder() + "/.trash/Shown.md"},
      {"an unknown note", core::ids::ProfileId::generate().to_string(), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    host_->order.clear();
    host_->reveals.clear();
    const NoteResponse answered = ask(*service, call::Reveal{c.id});
    if (c.shown) {
      EXPECT_TRUE(std::holds_alternative<response::Done>(answered));
      EXPECT_EQ(host_->reveals, std::vector<std::string>{*c.shown});
      EXPECT_EQ(host_->order, (std::vector<std::string>{"reveal", "reply"}));
    } else {
      EXPECT_EQ(error_of(answered), NoteError::NotFound);
      EXPECT_EQ(host_->order, std::vector<std::string>{"reply"});
    }
  }
}

TEST_F(NotesServiceTest, AFullChannelAndAFullReleaseQueueRefuseAtOnce) {
  auto service = spawn();
  fs::create_directories(notes_folder());
  std::ofstream(notes_folder() + "/first.md") << "# First";
  host_->set_hold(true);
  // The opening's event holds the thread with the channel empty.
  std::atomic<int> answered = 0;
  service->call(profile_, call::List{{"", false, std::nullopt, 5}}, [&](NoteResponse) { ++answered; });
  ASSERT_TRUE(host_->wait_for([&] { return host_->held_inside; }));
  for (std::size_t i = 0; i < kNotesChannelCapacity; ++i) {
    service->call(profile_, call::List{{"", false, std::nullopt, 5}}, [&](NoteResponse) { ++answered; });
  }
  std::optional<NoteResponse> refused;
  service->call(profile_, call::List{{"", false, std::nullopt, 5}}, [&](NoteResponse r) { refused = std::move(r); });
  ASSERT_TRUE(refused);
  EXPECT_EQ(error_of(*refused), NoteError::Capacity);
  std::optional<NoteResponse> invalid;
  service->call(profile_, call::List{{"", false, std::nullopt, 0}}, [&](NoteResponse r) { invalid = std::move(r); });
  ASSERT_TRUE(invalid);
  EXPECT_EQ(error_of(*invalid), NoteError::Invalid);

  // Releases of other profiles queue up to the limit though their wakes find the channel full.
  std::atomic<int> released = 0;
  for (std::size_t i = 0; i < kPendingReleasesMax; ++i) {
    EXPECT_TRUE(service->release_profile(core::ids::ProfileId::generate(), [&] { ++released; }));
  }
  bool over_limit_ran = false;
  EXPECT_FALSE(service->release_profile(core::ids::ProfileId::generate(), [&] { over_limit_ran = true; }));
  host_->set_hold(false);
  service.reset();  // the Stop queues behind the 64 calls, which are all answered first
  EXPECT_EQ(answered.load(), static_cast<int>(kNotesChannelCapacity) + 1);
  EXPECT_EQ(released.load(), static_cast<int>(kPendingReleasesMax));
  EXPECT_FALSE(over_limit_ran);
}

TEST_F(NotesServiceTest, AReleasedProfileAndAnEndedServiceRefuse) {
  auto service = spawn();
  ASSERT_TRUE(std::holds_alternative<response::Page>(ask(*service, call::List{{"", false, std::nullopt, 5}})));
  std::promise<void> done;
  ASSERT_TRUE(service->release_profile(profile_, [&] { done.set_value(); }));
  ASSERT_EQ(done.get_future().wait_for(kServiceWaitBound), std::future_status::ready);
  EXPECT_TRUE(fs::is_directory(notes_folder()));
  EXPECT_EQ(error_of(ask(*service, call::List{{"", false, std::nullopt, 5}})), NoteError::Unavailable);

  // A host that throws ends the thread; the port then refuses and releases at once.
  const core::ids::ProfileId other = core::ids::ProfileId::generate();
  fs::create_directories(scratch_ / ("notes/" + other.to_string() + "/Notes"));
  std::ofstream(scratch_ / ("notes/" + other.to_string() + "/Notes/a.md")) << "# A";
  host_->throw_on_event = true;
  host_->set_hold(true);
  service->call(other, call::List{{"", false, std::nullopt, 5}}, [](NoteResponse) { ADD_FAILURE() << "answered"; });
  // The thread takes queued releases up ahead of queued calls, so the release waits until the thread is inside the
  // opening's event: queued before the thread ended, it is run as it ends; once it has, a release runs at once.
  ASSERT_TRUE(host_->wait_for([&] { return host_->held_inside; }));
  std::promise<void> closing;
  ASSERT_TRUE(service->release_profile(other, [&] { closing.set_value(); }));
  host_->set_hold(false);
  ASSERT_EQ(closing.get_future().wait_for(kServiceWaitBound), std::future_status::ready);
  bool ran = false;
  EXPECT_TRUE(service->release_profile(other, [&] { ran = true; }));
  EXPECT_TRUE(ran);
  std::optional<NoteResponse> late;
  service->call(profile_, call::Get{other.to_string()}, [&](NoteResponse r) { late = std::move(r); });
  ASSERT_TRUE(late);
  EXPECT_EQ(error_of(*late), NoteError::Unavailable);
}

TEST_F(NotesServiceTest, AnOutsideChangeIsScannedAfterTheSettleTime) {
  auto service = spawn();
  ASSERT_TRUE(std::holds_alternative<response::Page>(ask(*service, call::List{{"", false, std::nullopt, 5}})));
  std::ofstream(notes_folder() + "/outside.md") << "# Outside\nwritten elsewhere";
  // The manual clock moves only here: the batch is never processed before 250 ms have passed on it.
  const auto bound = std::chrono::steady_clock::now() + kServiceWaitBound;
  while (host_->events_seen() == 0 && std::chrono::steady_clock::now() < bound) {
    clock_.advance(std::chrono::milliseconds(kWatchSettleMillis));
    std::this_thread::yield();
  }
  ASSERT_EQ(host_->events_seen(), 1u);
  ASSERT_EQ(host_->events[0].notes.size(), 1u);
  EXPECT_TRUE(host_->events[0].notes[0].revision);
}

}  // namespace
}  // namespace nomvel::notes
