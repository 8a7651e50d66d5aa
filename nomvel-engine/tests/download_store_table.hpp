#pragma once
// The named profiles' download store as the download manager's tests play it: a table in memory that keeps every
// record written, in order, lists the latest of each with any extra records a case adds, and holds the
// preferences. The engine cannot reach the real store (the desktop's adapter over it is tested there); a case can
// make it refuse at once or fail every answer. Beside it, the desktop's Open and Reveal as a recording.

#include <atomic>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "nomvel/engine/download_manager.hpp"

namespace download_store_table {

struct TableStore final : nomvel::engine::DownloadRecordStore {
  std::mutex mutex;
  std::vector<nomvel::core::DownloadRecord> writes;
  std::vector<nomvel::core::DownloadRecord> listed;
  nomvel::core::DownloadPreferences preferences;
  bool refuse_at_once = false;
  std::optional<nomvel::engine::DownloadError> failure;
  // The profiles the store names at the manager's start, and the leftover staging records a scan lists (in
  // identifier order, after the position); a completed clean-up removes its record. The scans are counted.
  std::vector<nomvel::engine::ViewKey> profiles;
  std::map<nomvel::core::ids::DownloadId, nomvel::core::DownloadRecord> cleanup;
  std::size_t scans = 0;
  // While set, a write is kept but its answer waits for `release`; so does a scan's, with the records it listed.
  bool hold_writes = false;
  bool hold_scans = false;
  std::vector<nomvel::engine::DownloadStoreCallback> held;

  bool request(nomvel::engine::ViewKey, nomvel::engine::DownloadStoreCommand command,
               nomvel::engine::DownloadStoreCallback done) override {
    namespace ds = nomvel::engine::download_store;
    if (refuse_at_once) return false;
    nomvel::engine::DownloadStoreAnswer answer;
    {
      const std::lock_guard lock(mutex);
      if (failure) {
        answer = *failure;
      } else if (auto* save = std::get_if<ds::Save>(&command)) {
        writes.push_back(save->record);
        if (hold_writes) {
          held.push_back(std::move(done));
          return true;
        }
      } else if (std::holds_alternative<ds::List>(command)) {
        std::map<nomvel::core::ids::DownloadId, nomvel::core::DownloadRecord> latest;
        for (const auto& record : listed) latest.insert_or_assign(record.id, record);
        for (const auto& record : writes) latest.insert_or_assign(record.id, record);
        std::vector<nomvel::core::DownloadRecord> records;
        for (auto it = latest.rbegin(); it != latest.rend(); ++it) records.push_back(it->second);
        answer = std::move(records);
      } else if (const auto* read = std::get_if<ds::Read>(&command)) {
        std::optional<nomvel::core::DownloadRecord> found;
        for (const auto& record : listed)
          if (record.id == read->id) found = record;
        for (const auto& record : writes)
          if (record.id == read->id) found = record;
        answer = std::move(found);
      } else if (std::holds_alternative<ds::Profiles>(command)) {
        answer = profiles;
      } else if (const auto* scan = std::get_if<ds::CleanupScan>(&command)) {
        ++scans;
        std::vector<nomvel::core::DownloadRecord> records;
        for (auto it = scan->after ? cleanup.upper_bound(*scan->after) : cleanup.begin();
             it != cleanup.end() && records.size() < scan->limit; ++it) {
          records.push_back(it->second);
        }
        answer = std::move(records);
      } else if (const auto* done = std::get_if<ds::CompleteCleanup>(&command)) {
        if (const auto found = cleanup.find(done->id);
            found != cleanup.end() && found->second.staging_identity == done->staging_identity) {
          cleanup.erase(found);
        }
      } else if (const auto* chosen = std::get_if<ds::WriteDirectory>(&command)) {
        // As the real store, a write answers the preferences it now holds.
        preferences.directory = chosen->directory;
        preferences.directory_identity = chosen->directory_identity;
        answer = preferences;
      } else if (std::holds_alternative<ds::ReadPreferences>(command)) {
        answer = preferences;
      }
      if (hold_scans && std::holds_alternative<ds::CleanupScan>(command)) {
        held.push_back([done = std::move(done), answer = std::move(answer)](
                           nomvel::engine::DownloadStoreAnswer) mutable { done(std::move(answer)); });
        return true;
      }
    }
    done(std::move(answer));
    return true;
  }
  std::size_t held_answers() {
    const std::lock_guard lock(mutex);
    return held.size();
  }
  void release() {
    std::vector<nomvel::engine::DownloadStoreCallback> answers;
    {
      const std::lock_guard lock(mutex);
      hold_writes = false;
      hold_scans = false;
      answers.swap(held);
    }
    for (auto& answer : answers) answer(std::monostate{});
  }
  std::vector<nomvel::core::DownloadRecord> written() {
    const std::lock_guard lock(mutex);
    return writes;
  }
};

// The desktop's opener and file manager as the manager reaches them: what they were asked, and whether they take it.
struct RecordingActions final : nomvel::engine::DownloadFileActions {
  std::mutex mutex;
  std::vector<std::string> asked;
  std::atomic<bool> works = true;
  bool open(const std::string& path) override { return note("open " + path); }
  bool reveal(const std::string& path) override { return note("reveal " + path); }
  bool note(std::string line) {
    const std::lock_guard lock(mutex);
    asked.push_back(std::move(line));
    return works;
  }
  std::vector<std::string> taken() {
    const std::lock_guard lock(mutex);
    return std::exchange(asked, {});
  }
};

}  // namespace download_store_table
