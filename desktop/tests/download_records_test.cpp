// The download manager's store requests over a real store: a record written through the adapter is listed and read
// back, the preferences are read and their ask-first flag written, the recovery's profiles, scan and completed
// clean-up reach the store's clean-up table, and a profile the store does not know is refused as a storage
// failure, each answer arriving once on the storage actor's thread.

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "nomvel/core/session.hpp"
#include "nomvel/desktop/download_records.hpp"
#include "nomvel/platform/host/host_ui_fakes.hpp"
#include "real_store.hpp"

namespace download_records_test {

using namespace std::chrono_literals;
using namespace nomvel;
namespace ds = engine::download_store;

const core::ids::ProfileId kProfile = *core::ids::ProfileId::parse_canonical("01ARZ3NDEKTSV4RRFFQ69G5FAV");
const engine::ViewKey kProfileKey{kProfile.value().hi, kProfile.value().lo};

// Sends one command and waits for its one answer.
std::optional<engine::DownloadStoreAnswer> ask(desktop::StoreDownloadRecords& records, engine::ViewKey profile,
                                               engine::DownloadStoreCommand command) {
  std::mutex mutex;
  std::condition_variable answered;
  std::optional<engine::DownloadStoreAnswer> answer;
  int calls = 0;
  if (!records.request(profile, std::move(command), [&](engine::DownloadStoreAnswer a) {
        const std::lock_guard lock(mutex);
        answer = std::move(a);
        ++calls;
        answered.notify_all();
      })) {
    return std::nullopt;
  }
  std::unique_lock lock(mutex);
  EXPECT_TRUE(answered.wait_for(lock, 10s, [&] { return calls > 0; }));
  EXPECT_EQ(calls, 1);
  return answer;
}

TEST(StoreDownloadRecords, WritesListsAndPreferencesReachTheProfilesStore) {
  platform::ManualClock clock;
  real_store::RealStore store("nomvel-download-records", clock);
  ASSERT_TRUE(store.port());
  core::BoundedSessionState session;
  session.profiles.push_back({kProfile, "Downloads", core::ProfileKind::Named});
  store.port()->save_session_snapshot(core::bound_session(session));
  ASSERT_TRUE(store.port()->flush_application_settings(clock.now() + 10s));
  desktop::StoreDownloadRecords records(store.port()->client());

  core::DownloadRecord record;
  record.id = *core::ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0001");
  record.session = *core::ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7CSE0001");
  record.filename = "report.pdf";
  record.source = "https://files.example.com";
  record.state = core::DownloadState::Cancelled;
  const auto saved = ask(records, kProfileKey, ds::Save{record});
  ASSERT_TRUE(saved);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*saved));
  const auto listed = ask(records, kProfileKey, ds::List{{10, record.session, {}}, std::nullopt});
  ASSERT_TRUE(listed);
  const auto* rows = std::get_if<std::vector<core::DownloadRecord>>(&*listed);
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ(rows->front().filename, "report.pdf");
  EXPECT_EQ(rows->front().state, core::DownloadState::Cancelled);

  const auto written = ask(records, kProfileKey, ds::WriteAskDestination{true});
  ASSERT_TRUE(written);
  const auto folder =
      ask(records, kProfileKey, ds::WriteDirectory{"/home/p/Downloads", "0000000000000001:0000000000000002"});
  ASSERT_TRUE(folder);
  // A write answers the preferences the store now holds.
  const auto* now = std::get_if<core::DownloadPreferences>(&*folder);
  ASSERT_TRUE(now);
  EXPECT_EQ(now->directory, "/home/p/Downloads");
  const auto preferences = ask(records, kProfileKey, ds::ReadPreferences{});
  ASSERT_TRUE(preferences);
  const auto* read = std::get_if<core::DownloadPreferences>(&*preferences);
  ASSERT_TRUE(read);
  EXPECT_TRUE(read->ask_destination);
  EXPECT_EQ(read->directory, "/home/p/Downloads");
  EXPECT_EQ(read->directory_identity, "0000000000000001:0000000000000002");

  // Open and Reveal read one record back; an unknown one is none.
  const auto read_back = ask(records, kProfileKey, ds::Read{record.id});
  ASSERT_TRUE(read_back);
  const auto* one = std::get_if<std::optional<core::DownloadRecord>>(&*read_back);
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->filename, "report.pdf");
  const auto unknown =
      ask(records, kProfileKey, ds::Read{*core::ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0009")});
  ASSERT_TRUE(unknown);
  const auto* none = std::get_if<std::optional<core::DownloadRecord>>(&*unknown);
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // Recovery: the store names its profiles, scans a profile's leftover staging records of another run, and
  // forgets one once its folder was dealt with.
  const auto profiles = ask(records, engine::ViewKey{}, ds::Profiles{});
  ASSERT_TRUE(profiles);
  const auto* named = std::get_if<std::vector<engine::ViewKey>>(&*profiles);
  ASSERT_TRUE(named);
  EXPECT_EQ(*named, std::vector<engine::ViewKey>{kProfileKey});
  core::DownloadRecord leftover = record;
  leftover.id = *core::ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7C9D0002");
  leftover.state = core::DownloadState::Receiving;
  leftover.staging = "/tmp/downloads/.nomvel-download-01HZX3Y8J6W4QK5N2B7C9D0002/payload";
  leftover.staging_identity = core::FileIdentity{1, 2, 0, 0, std::nullopt};
  leftover.writer = core::DownloadWriter{77, 88};
  const auto staged = ask(records, kProfileKey, ds::Save{leftover});
  ASSERT_TRUE(staged);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*staged));
  const auto other_run = *core::ids::DownloadId::parse_canonical("01HZX3Y8J6W4QK5N2B7CSE0002");
  const auto scan = [&] {
    const auto scanned = ask(records, kProfileKey, ds::CleanupScan{{50, other_run, {}}, std::nullopt});
    std::vector<core::ids::DownloadId> ids;
    if (const auto* found = scanned ? std::get_if<std::vector<core::DownloadRecord>>(&*scanned) : nullptr)
      for (const auto& row : *found) ids.push_back(row.id);
    return ids;
  };
  EXPECT_EQ(scan(), std::vector<core::ids::DownloadId>{leftover.id});
  const auto completed = ask(records, kProfileKey, ds::CompleteCleanup{leftover.id, leftover.staging_identity});
  ASSERT_TRUE(completed);
  EXPECT_TRUE(std::holds_alternative<std::monostate>(*completed));
  EXPECT_TRUE(scan().empty());

  // A profile the store never registered: its answer is a refusal, not a record.
  const auto stranger = ask(records, engine::ViewKey{7, 7}, ds::ReadPreferences{});
  ASSERT_TRUE(stranger);
  EXPECT_TRUE(std::holds_alternative<engine::DownloadError>(*stranger));
}

// A download's save dialog is the native chooser in save mode with the manager's title, folder and name; the
// person's answer (a path, or none) reaches the manager as it is.
TEST(NativeDownloadSaveDialog, AsksTheNativeChooserToSaveAndHandsBackTheAnswer) {
  platform::host::ScriptedNativeUi ui;
  desktop::NativeDownloadSaveDialog dialog(ui);
  std::vector<std::optional<std::string>> answers;
  dialog.ask("Save download from https://files.example.com", "/home/p/Downloads", "report.pdf",
             [&](std::optional<std::string> path) { answers.push_back(std::move(path)); });
  dialog.ask("Save download from https://files.example.com", "", "b.zip",
             [&](std::optional<std::string> path) { answers.push_back(std::move(path)); });
  ASSERT_EQ(ui.file_requests(), 2u);
  platform::host::FileDialogRequest expected;
  expected.kind = platform::host::FileDialogRequest::Kind::Save;
  expected.title = "Save download from https://files.example.com";
  expected.default_name = "report.pdf";
  expected.folder = "/home/p/Downloads";
  EXPECT_EQ(ui.file_request(0), expected);
  EXPECT_TRUE(ui.answer_file(0, std::string("/home/p/Downloads/mine.pdf")));
  EXPECT_TRUE(ui.answer_file(1, std::nullopt));
  EXPECT_EQ(answers,
            (std::vector<std::optional<std::string>>{std::string("/home/p/Downloads/mine.pdf"), std::nullopt}));
  // The folder picker is the same chooser in folder mode.
  desktop::NativeDownloadFolderPicker picker(ui);
  picker.pick("Choose where Nomvel saves downloads", "/home/p/Downloads",
              [&](std::optional<std::string> path) { answers.push_back(std::move(path)); });
  ASSERT_EQ(ui.file_requests(), 3u);
  EXPECT_EQ(ui.file_request(2).kind, platform::host::FileDialogRequest::Kind::Folder);
  EXPECT_EQ(ui.file_request(2).title, "Choose where Nomvel saves downloads");
  EXPECT_EQ(ui.file_request(2).folder, "/home/p/Downloads");
  EXPECT_TRUE(ui.answer_file(2, std::string("/home/p/Saved")));
  EXPECT_EQ(answers.back(), std::string("/home/p/Saved"));
}

}  // namespace download_records_test
