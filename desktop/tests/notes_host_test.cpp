// The desktop's notes host over the real notes service in a scratch data folder: what reaches the main web view,
// in which order against the answer, and where a reveal goes.
#include "nomvel/desktop/notes_host.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "nomvel/desktop/event_projection.hpp"
#include "nomvel/desktop/work_folder_screening.hpp"
#include "nomvel/app/shell/dispatch_state.hpp"
#include "nomvel/platform/fakes.hpp"

namespace notes_host_test {

using namespace nomvel;
namespace response = core::notes::response;

// Scripts, log lines and the "reply" marks of ask go into one list, so their positions show which
// came first. The mutex is there because entries may arrive from the service's thread while the
// test runs on its own.
class NotesHostProjection final : public desktop::ProjectionHost {
 public:
  bool has_privileged_webview(std::string_view label) override { return label == "main"; }
  std::optional<std::string> accept_script(std::string_view label, std::string script) override {
    // The label goes in front of the script, so one comparison checks both the target view and the
    // start of the script.
    log(std::string(label) + " " + script);
    return std::nullopt;
  }
  void log_line(std::string_view line) override { log("log " + std::string(line)); }
  void log(std::string entry) {
    std::lock_guard lock(mutex);
    entries.push_back(std::move(entry));
  }
  std::mutex mutex;
  std::vector<std::string> entries;
};

class NotesHostFileManager final : public desktop::FileManagerReveal {
 public:
  bool show_selected(const std::filesystem::path& path) override {
    shown.push_back(path.string());
    return true;
  }
  std::vector<std::string> shown;
};

// Turns the callback interface of the service into a blocking call and marks the moment of the
// answer in the projection's list.
core::notes::NoteResponse ask(app::NotesService& service, core::ids::ProfileId profile, core::notes::NoteCall call,
                              NotesHostProjection& projection) {
  // Shared with the callback, so the promise still exists if the answer comes after the wait below
  // has given up.
  auto answer = std::make_shared<std::promise<core::notes::NoteResponse>>();
  auto future = answer->get_future();
  std::move_only_function<void(core::notes::NoteResponse)> reply = [answer, &projection](core::notes::NoteResponse r) {
    // Logged before set_value. The other way round, the test could wake and read the list before
    // the mark is in it.
    projection.log("reply");
    answer->set_value(std::move(r));
  };
  EXPECT_TRUE(service.call(profile, call, reply));
  // The service takes the callback out of the variable when it accepts the call, which leaves it
  // empty here.
  EXPECT_FALSE(reply);
  // A service that does not answer fails the test after 20 seconds instead of hanging it. The
  // error returned then also fails the callers, who expect Applied or Done.
  if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "no answer";
    return response::Error{core::notes::NoteError::OutcomeUnknown};
  }
  return future.get();
}

TEST(DesktopNotesHost, AChangeReachesTheMainViewBeforeItsAnswerAndARevealRunsOffTheServiceThread) {
  platform::ScratchDirectory data;
  auto projection = std::make_shared<NotesHostProjection>();
  auto file_manager = std::make_shared<NotesHostFileManager>();
  std::vector<std::move_only_function<void()>> jobs;
  std::mutex jobs_mutex;
  // Jobs are collected and not run, so the test can see that a reveal was handed over and choose
  // when it happens.
  auto service = desktop::desktop_notes_start(projection, file_manager, [&](std::move_only_function<void()> job) {
    std::lock_guard lock(jobs_mutex);
    jobs.push_back(std::move(job));
  })(data.path());
  ASSERT_TRUE(service) << service.error();
  const auto profile = core::ids::ProfileId::generate();

  const auto made = ask(**service, profile, core::notes::call::Create{"request-0000000001", "# Pinned\nbody"}, *projection);
  ASSERT_TRUE(std::holds_alternative<response::Applied>(made));
  const std::string id = std::get<response::Applied>(made).summary.id;
  // Drops what the creation logged, so that the two entries checked below belong to the pinning
  // alone.
  projection->entries.clear();
  ASSERT_TRUE(std::holds_alternative<response::Applied>(
      ask(**service, profile, core::notes::call::SetPinned{id, true}, *projection)));
  ASSERT_EQ(projection->entries.size(), 2u);
  EXPECT_EQ(projection->entries[1], "reply");
  const std::string& script = projection->entries[0];
  EXPECT_EQ(script.rfind("main window.dispatchEvent(new CustomEvent(\"nomvel:notes-changed\"", 0), 0u) << script;
  // Each key must be found further along than the one before, which fixes the order profile,
  // notes, reset, links. Starting at 0 works because the entry begins with the view's label, so no
  // key can stand at position 0.
  std::size_t last = 0;
  for (const std::string& key : {"\"profile\":\"" + profile.to_string() + "\"", "\"notes\":[{\"id\":\"" + id + "\"",
                                std::string("\"reset\":"), std::string("\"links\":")}) {
    const std::size_t at = script.find(key);
    ASSERT_NE(at, std::string::npos) << key << " in " << script;
    EXPECT_GT(at, last) << key;
    last = at;
  }

  projection->entries.clear();
  ASSERT_TRUE(std::holds_alternative<response::Done>(
      ask(**service, profile, core::notes::call::Reveal{std::nullopt}, *projection)));
  // The reveal is answered while its job still waits in the list: there is a reply, but the file
  // manager has been shown nothing.
  EXPECT_EQ(projection->entries, std::vector<std::string>{"reply"});
  EXPECT_TRUE(file_manager->shown.empty());
  std::lock_guard lock(jobs_mutex);
  ASSERT_EQ(jobs.size(), 1u);
  // Runs with jobs_mutex held, so a job that queued another one here would deadlock.
  jobs[0]();
  // A reveal without a note id shows the profile's Notes folder itself.
  EXPECT_EQ(file_manager->shown, std::vector<std::string>{data / ("notes/" + profile.to_string() + "/Notes")});
}

// ---- The legacy notes: the store's two answers, waited for within 10 s on the service thread ----

core::resources::ResourceRecord legacy_resource(std::string id, std::string updated_at, bool note) {
  core::resources::ResourceRecord record;
  record.id = std::move(id);
  record.updated_at = std::move(updated_at);
  // trashed and pinned get opposite values, so a conversion that mixed up the two would be
  // noticed. A note is trashed and not pinned, a task the reverse.
  record.trashed = note;
  record.draft.title = "Title " + record.id;
  record.draft.pinned = !note;
  if (note) {
    core::resources::NoteDocument document;
    document.document.type = "doc";
    record.draft.content = core::resources::content::Note{std::move(document)};
  } else {
    record.draft.content = core::resources::content::Task{};
  }
  return record;
}

TEST(DesktopNotesHost, LegacyNoteRecordsKeepTheNotesAndReadTheirTimes) {
  // The text must be, as a whole, a decimal number with at most one sign that fits in 64 signed
  // bits; everything else reads as 0. So "+12" gives 12, "1 " fails on its trailing space, and
  // 9223372036854775808, one above the largest value, gives 0 instead of wrapping round.
  const struct {
    const char* updated_at;
    std::int64_t read;
  } times[] = {
      {"+12", 12}, {"12", 12}, {"-5", -5}, {"x", 0}, {"", 0}, {"+", 0}, {"+-5", 0}, {"1 ", 0},
      {"9223372036854775807", 9'223'372'036'854'775'807}, {"9223372036854775808", 0}, {"0x10", 0},
  };
  for (const auto& t : times) {
    SCOPED_TRACE(t.updated_at);
    const auto note = desktop::to_legacy_note(legacy_resource("N", t.updated_at, true));
    ASSERT_TRUE(note);
    EXPECT_EQ(note->updated_at, t.read);
  }
  const auto note = desktop::to_legacy_note(legacy_resource("N1", "7", true));
  ASSERT_TRUE(note);
  EXPECT_EQ(note->id, "N1");
  EXPECT_EQ(note->title, "Title N1");
  EXPECT_EQ(note->document.document.type, "doc");
  EXPECT_TRUE(note->trashed);
  EXPECT_FALSE(note->pinned);
  // A record whose content is a task yields no note at all, not an empty one.
  EXPECT_FALSE(desktop::to_legacy_note(legacy_resource("T1", "7", false)));
}

// How the store answers a request: at once, never (the reply dropped), or late on the manual clock.
enum class LegacyAnswer : std::uint8_t { AtOnce, Dropped, JustInTime, TooLate, NoStore };

// Plays the store behind the two legacy requests. Depending on how, a reply is called at once,
// destroyed, or kept in a held_ member for on_service_thread to call later; the mutex guards those
// members between the two threads.
struct LegacyStoreRig {
  platform::ManualClock clock;
  std::mutex mutex;
  std::move_only_function<void(desktop::LegacyNoteResources)> held_read;
  std::move_only_function<void(bool)> held_forget;
  std::vector<std::string> forgotten;
  LegacyAnswer how = LegacyAnswer::AtOnce;
  desktop::LegacyNoteResources read_answer;
  bool forget_answer = true;

  desktop::LegacyNoteRequests requests() {
    // Both functions stay empty, which is how the host is told that there is no store.
    if (how == LegacyAnswer::NoStore) return {};
    desktop::LegacyNoteRequests requests;
    requests.read = [this](core::ids::ProfileId, std::move_only_function<void(desktop::LegacyNoteResources)> reply) {
      if (how == LegacyAnswer::AtOnce) return reply(read_answer);
      std::lock_guard lock(mutex);
      // When dropped, the reply is destroyed uncalled as this function returns. The clock is not
      // advanced in that case, so the waiting call has to end on the destruction itself.
      if (how != LegacyAnswer::Dropped) held_read = std::move(reply);
    };
    requests.forget = [this](core::ids::ProfileId, std::vector<std::string> ids, std::move_only_function<void(bool)> reply) {
      // Recorded before any answer, so the ids can be checked even when the reply is dropped or
      // late.
      forgotten = std::move(ids);
      if (how == LegacyAnswer::AtOnce) return reply(forget_answer);
      std::lock_guard lock(mutex);
      if (how != LegacyAnswer::Dropped) held_forget = std::move(reply);
    };
    return requests;
  }

  // Runs `call` on a thread of its own, as the service thread does, and answers late as `how` says.
  template <class Call>
  auto on_service_thread(Call call) {
    std::optional<decltype(call())> result;
    std::thread service([&] { result = call(); });
    if (how == LegacyAnswer::JustInTime || how == LegacyAnswer::TooLate) {
      // Advancing before the service thread waits on the clock would not count against its wait,
      // so the test first lets it get there.
      EXPECT_TRUE(clock.await_waiters(1));
      // With the wait of 10 s, JustInTime advances 9,999 ms and leaves one millisecond to answer
      // in, while TooLate advances the full 10,000 ms and reaches the bound.
      clock.advance(how == LegacyAnswer::JustInTime ? desktop::kLegacyNotesWait - std::chrono::milliseconds(1)
                                                    : desktop::kLegacyNotesWait);
      if (how == LegacyAnswer::JustInTime) {
        std::lock_guard lock(mutex);
        if (held_read) held_read(read_answer);
        if (held_forget) held_forget(forget_answer);
      }
    }
    // Makes the result readable here. For TooLate it also proves that the call gave up by itself,
    // since its reply is called only afterwards.
    service.join();
    if (how == LegacyAnswer::TooLate) {
      // The late answer finds nobody waiting and changes nothing.
      std::lock_guard lock(mutex);
      if (held_read) held_read(read_answer);
      if (held_forget) held_forget(forget_answer);
    }
    return *result;
  }
};

TEST(DesktopNotesHost, LegacyNotesAreReadAndConfirmedOnlyWithinTheWait) {
  const auto profile = core::ids::ProfileId::generate();
  std::vector<core::resources::ResourceRecord> stored{legacy_resource("N1", "+12", true),
                                                      legacy_resource("T1", "3", false),
                                                      legacy_resource("N2", "x", true)};
  const struct {
    const char* name;
    LegacyAnswer how;
    bool store_answers;  // with records (reading) and true (confirming), else with nothing and false
    bool read;
    bool confirmed;
  } cases[] = {
      {"answered at once", LegacyAnswer::AtOnce, true, true, true},
      {"the store failed", LegacyAnswer::AtOnce, false, false, false},
      {"the reply dropped unanswered", LegacyAnswer::Dropped, true, false, false},
      {"answered a millisecond before the bound", LegacyAnswer::JustInTime, true, true, true},
      {"answered after 10 s", LegacyAnswer::TooLate, true, false, false},
      {"no store to ask", LegacyAnswer::NoStore, true, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LegacyStoreRig rig;
    rig.how = c.how;
    if (c.store_answers) rig.read_answer = stored;
    rig.forget_answer = c.store_answers;
    // The legacy calls work with the store requests and the manual clock, so the other three
    // collaborators are null.
    const auto host = desktop::desktop_notes_host(nullptr, nullptr, nullptr, rig.requests(), rig.clock);
    const auto read = rig.on_service_thread([&] { return host->read_legacy_notes(profile); });
    ASSERT_EQ(read.has_value(), c.read);
    if (read) {
      // The task T1 between the two notes is left out and the order of the rest is kept. N2 stays
      // although its time "x" cannot be read; it gets 0.
      ASSERT_EQ(read->size(), 2u);
      EXPECT_EQ((*read)[0].id, "N1");
      EXPECT_EQ((*read)[0].updated_at, 12);
      EXPECT_EQ((*read)[1].id, "N2");
      EXPECT_EQ((*read)[1].updated_at, 0);
    }
    // A reply kept from the reading would otherwise be called a second time during the
    // confirmation below.
    rig.held_read = nullptr;
    const std::vector<std::string> ids{"N1", "N2"};
    EXPECT_EQ(rig.on_service_thread([&] { return host->confirm_legacy_notes_imported(profile, ids); }), c.confirmed);
    // The ids reach the store in every case that has one, even where the confirmation comes out
    // false. A false result therefore does not mean that the store was not asked.
    if (c.how != LegacyAnswer::NoStore) EXPECT_EQ(rig.forgotten, ids);
  }
}

}  // namespace notes_host_test
