// A download call from the shell through the desktop's engine port, as the program wires it: the port's download
// operation runs the call on the UI thread (here the test's own thread) against a real download manager whose
// records are the profile's real store, a private profile's never touching it. The reply the shell hands over
// hears the manager's answer once; a call the engine does not take leaves the reply with the shell.

#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "inline_main_loop.hpp"
#include "nomvel/core/download_records.hpp"
#include "nomvel/core/downloads.hpp"
#include "nomvel/core/session.hpp"
#include "nomvel/desktop/download_records.hpp"
#include "nomvel/desktop/engine_port.hpp"
#include "nomvel/engine/caller_sink.hpp"
#include "nomvel/engine/download_manager.hpp"
#include "nomvel/engine/download_tasks.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/platform/fakes.hpp"
#include "real_store.hpp"

namespace download_call_road_test {

using namespace std::chrono_literals;
using namespace nomvel;
namespace dl = core::downloads;

using inline_main_loop::InlineLoop;
using inline_main_loop::on_own_thread;

const core::ids::ProfileId kNamed = *core::ids::ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAV");
const core::ids::ProfileId kPrivate = *core::ids::ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAW");
constexpr std::string_view kUnknownDownload = "01HZX3Y8J6W4QK5N2B7C9D0009";

struct Road {
  platform::ManualClock clock;
  real_store::RealStore store{"nomvel-download-road", clock};
  platform::ScratchDirectory downloads;
  std::unique_ptr<desktop::StoreDownloadRecords> records;
  std::shared_ptr<engine::DownloadManager> manager;
  std::shared_ptr<InlineLoop> loop = std::make_shared<InlineLoop>();
  std::shared_ptr<engine::EnginePort> engine_port;
  std::vector<std::string> failures;

  // The store with the named profile in it, before any manager.
  bool open_store() {
    if (!store.port()) return false;
    core::BoundedSessionState session;
    session.profiles.push_back({kNamed, "Downloads", core::ProfileKind::Named});
    store.port()->save_session_snapshot(core::bound_session(session));
    if (!store.port()->flush_application_settings(clock.now() + 10s)) return false;
    records = std::make_unique<desktop::StoreDownloadRecords>(store.port()->client());
    return true;
  }

  // `through` stands between the manager and the store when given.
  bool start(std::shared_ptr<engine::DownloadRecordStore> through = nullptr) {
    if (!records && !open_store()) return false;
    engine::DownloadManagerOptions options;
    options.store =
        through ? std::move(through)
                : std::shared_ptr<engine::DownloadRecordStore>(records.get(), [](engine::DownloadRecordStore*) {});
    options.default_directory = [this] { return std::optional<std::string>(downloads.path()); };
    manager = engine::DownloadManager::create(std::move(options));
    engine::PreparedHostInputs inputs;
    inputs.port_tasks = std::make_shared<engine::DownloadPortBodies>(manager, nullptr);
    if (!engine::install_host_cell(std::move(inputs)).has_value()) return false;
    engine::EnginePortParts parts;
    parts.dispatcher = loop;
    parts.registry = engine::new_view_registry();
    parts.sink = engine::new_caller_sink();
    parts.failure = [this](std::string_view text) { failures.emplace_back(text); };
    engine_port = std::make_shared<engine::EnginePort>(std::move(parts));
    return true;
  }

  // Hands the call over as the shell does and runs the manager's ticks until the store answered: the answers the
  // reply heard (none when the engine did not take the call, and then the reply is still the shell's).
  struct Asked {
    bool taken = false;
    std::vector<dl::DownloadResponse> answers;
    bool reply_kept = false;
  };
  Asked ask(core::ids::ProfileId profile, bool private_profile, const dl::DownloadCall& call) {
    desktop::DesktopEnginePort port(engine_port);
    auto answers = std::make_shared<std::vector<dl::DownloadResponse>>();
    std::move_only_function<void(dl::DownloadResponse)> reply = [answers](dl::DownloadResponse answer) {
      answers->push_back(std::move(answer));
    };
    Asked asked;
    asked.taken = port.download_call(profile, private_profile, call, reply);
    asked.reply_kept = static_cast<bool>(reply);
    manager->run_periodic_work();
    for (int round = 0; round < 100 && manager->outstanding_replies() > 0; ++round) {
      EXPECT_TRUE(manager->wait_for_reply(platform::Clock::time_point::max()));
      manager->run_periodic_work();
    }
    asked.answers = *answers;
    return asked;
  }
};

std::optional<dl::DownloadResponse> only_answer(const Road::Asked& asked) {
  EXPECT_TRUE(asked.taken);
  EXPECT_FALSE(asked.reply_kept);
  EXPECT_EQ(asked.answers.size(), 1u);
  return asked.answers.size() == 1 ? std::optional(asked.answers.front()) : std::nullopt;
}

dl::DownloadResponse refusal(dl::DownloadError code) { return dl::response::Error{code}; }

TEST(DownloadCallRoad, TheShellsCallsReachTheManagerAndTheStoreAndAnswerOnce) {
  on_own_thread([] {
    Road road;
    ASSERT_TRUE(road.start());
    const auto unknown = std::string(kUnknownDownload);

    // The named profile's ask-first flag is written to its store and read back from there.
    const auto written = only_answer(road.ask(kNamed, false, dl::call::SetAskDestination{true}));
    ASSERT_TRUE(written);
    const auto* preferences = std::get_if<dl::response::Preferences>(&*written);
    ASSERT_NE(preferences, nullptr);
    EXPECT_TRUE(preferences->preferences.ask_destination);
    const auto read = only_answer(road.ask(kNamed, false, dl::call::Preferences{}));
    ASSERT_TRUE(read);
    ASSERT_TRUE(std::holds_alternative<dl::response::Preferences>(*read));
    EXPECT_TRUE(std::get<dl::response::Preferences>(*read).preferences.ask_destination);

    // The store holds no download yet: the list is empty, and calls on a download nobody knows are refused with
    // the manager's codes (unknown for the direct calls, missing for a file the store cannot name).
    const auto listed = only_answer(road.ask(kNamed, false, dl::call::List{{}, 10}));
    ASSERT_TRUE(listed);
    ASSERT_TRUE(std::holds_alternative<dl::response::Page>(*listed));
    EXPECT_TRUE(std::get<dl::response::Page>(*listed).entries.empty());
    const struct {
      dl::DownloadCall call;
      bool private_profile;
      dl::DownloadError code;
    } refused[] = {{dl::call::Cancel{unknown}, false, dl::DownloadError::Invalid},
                   {dl::call::Pause{unknown}, false, dl::DownloadError::Invalid},
                   {dl::call::Resume{unknown}, false, dl::DownloadError::Invalid},
                   {dl::call::Open{unknown}, true, dl::DownloadError::MissingFile},
                   {dl::call::Reveal{unknown}, true, dl::DownloadError::MissingFile}};
    for (const auto& c : refused) {
      SCOPED_TRACE(c.call.index());
      const auto answer = only_answer(road.ask(c.private_profile ? kPrivate : kNamed, c.private_profile, c.call));
      ASSERT_TRUE(answer);
      EXPECT_EQ(*answer, refusal(c.code));
    }

    // The private profile's flag lives in the manager's memory: its answer comes at once without the store.
    const auto kept = only_answer(road.ask(kPrivate, true, dl::call::SetAskDestination{true}));
    ASSERT_TRUE(kept);
    ASSERT_TRUE(std::holds_alternative<dl::response::Preferences>(*kept));
    EXPECT_TRUE(std::get<dl::response::Preferences>(*kept).preferences.ask_destination);
    const auto private_list = only_answer(road.ask(kPrivate, true, dl::call::List{{}, 10}));
    ASSERT_TRUE(private_list);
    EXPECT_TRUE(std::holds_alternative<dl::response::Page>(*private_list));
    EXPECT_TRUE(road.failures.empty());
  });
}

TEST(DownloadCallRoad, ACallTheEngineDoesNotTakeLeavesTheReplyWithTheShell) {
  on_own_thread([] {
    Road road;
    ASSERT_TRUE(road.start());
    road.loop->refusing = true;
    const auto asked = road.ask(kNamed, false, dl::call::List{{}, 10});
    EXPECT_FALSE(asked.taken);
    EXPECT_TRUE(asked.reply_kept);
    EXPECT_TRUE(asked.answers.empty());
  });
}

// The store's answers to the manager's recovery scans, as they pass: the size of each batch.
struct ScanSizes final : engine::DownloadRecordStore {
  engine::DownloadRecordStore* inner = nullptr;
  std::mutex mutex;
  std::vector<std::size_t> batches;
  bool request(engine::ViewKey profile, engine::DownloadStoreCommand command,
               engine::DownloadStoreCallback done) override {
    if (std::holds_alternative<engine::download_store::CleanupScan>(command)) {
      done = [this, done = std::move(done)](engine::DownloadStoreAnswer answer) mutable {
        if (const auto* listed = std::get_if<std::vector<core::DownloadRecord>>(&answer)) {
          const std::lock_guard lock(mutex);
          batches.push_back(listed->size());
        }
        done(std::move(answer));
      };
    }
    return inner->request(profile, std::move(command), std::move(done));
  }
};

// An earlier run's partial downloads in the profile's real store and real staging folders: the next manager
// removes, fifty at a time, every folder whose writer is gone (a process number reused by another process counts
// as gone), keeps the one a running process still writes, and reports the run over without an error.
TEST(DownloadRecoveryRoad, AnEarlierRunsLeftoversAreCleanedInBatchesOfFiftyAndALiveWritersStays) {
  on_own_thread([] {
    Road road;
    ASSERT_TRUE(road.open_store());
    platform::SleepingChild child;
    const auto live_writer = core::capture_download_writer(child.identity().pid);
    ASSERT_TRUE(live_writer);
    const core::DownloadWriter reused{live_writer->process, live_writer->created + 1};
    const engine::ViewKey profile = engine::key_of(kNamed.value());
    const core::ids::DownloadId earlier_run = core::ids::DownloadId::generate();
    std::vector<core::ids::DownloadId> ids;
    for (int n = 0; n < 120; ++n) {
      const auto id = core::ids::DownloadId::generate();
      auto staged = engine::prepare_download_staging(id, road.downloads / ("file" + std::to_string(n)), std::nullopt);
      ASSERT_TRUE(staged);
      core::DownloadRecord record;
      record.id = id;
      record.session = earlier_run;
      record.revision = 1;
      record.filename = "file";
      record.source = "https://files.example.com";
      record.state = core::DownloadState::Receiving;
      record.staging = staged->payload_path();
      record.staging_identity = staged->identity();
      record.writer = n == 7 ? *live_writer : reused;
      staged->disarm();  // the earlier run ended without a word
      std::promise<engine::DownloadStoreAnswer> saved;
      ASSERT_TRUE(road.records->request(profile, engine::download_store::Save{record},
                                        [&saved](engine::DownloadStoreAnswer a) { saved.set_value(std::move(a)); }));
      ASSERT_TRUE(std::holds_alternative<std::monostate>(saved.get_future().get())) << n;
      ids.push_back(id);
    }

    const auto scans = std::make_shared<ScanSizes>();
    scans->inner = road.records.get();
    ASSERT_TRUE(road.start(scans));
    EXPECT_EQ(road.manager->profile_recovery_status(profile), (engine::DownloadManager::RecoveryStatus{}))
        << "nothing is known before the store listed its profiles";
    bool seen_running = false;
    for (int round = 0; round < 1'000 && road.manager->outstanding_replies() > 0; ++round) {
      ASSERT_TRUE(road.manager->wait_for_reply(platform::Clock::time_point::max()));
      road.manager->run_periodic_work();
      seen_running = seen_running || road.manager->profile_recovery_status(profile).running;
    }
    EXPECT_TRUE(seen_running);
    EXPECT_EQ(road.manager->profile_recovery_status(profile), (engine::DownloadManager::RecoveryStatus{}));
    {
      const std::lock_guard lock(scans->mutex);
      EXPECT_EQ(scans->batches, (std::vector<std::size_t>{50, 50, 20}));
    }
    std::vector<std::string> left;
    for (const auto& entry : std::filesystem::directory_iterator(road.downloads.path()))
      left.push_back(entry.path().filename());
    EXPECT_EQ(left, std::vector<std::string>{engine::staging_directory_name(ids[7])});

    // Only the live writer's record is still in the store's clean-up table.
    std::promise<engine::DownloadStoreAnswer> scanned;
    engine::download_store::CleanupScan scan;
    scan.limit = 50;
    scan.session = road.manager->session();
    ASSERT_TRUE(road.records->request(profile, scan,
                                      [&scanned](engine::DownloadStoreAnswer a) { scanned.set_value(std::move(a)); }));
    const auto remaining = scanned.get_future().get();
    ASSERT_TRUE(std::holds_alternative<std::vector<core::DownloadRecord>>(remaining));
    const auto& records = std::get<std::vector<core::DownloadRecord>>(remaining);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records.front().id, ids[7]);
  });
}

}  // namespace download_call_road_test
