#pragma once
// The named profiles' download store as the download manager's tests play it: a table in memory that keeps every
// record written, in order, lists the latest of each with any extra records a case adds, and holds the
// preferences. The engine cannot reach the real store (the desktop's adapter over it is tested there); a case can
// make it refuse at once or fail every answer.

#include <map>
#include <mutex>
#include <optional>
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
  // While set, a write is kept but its answer waits for `release`.
  bool hold_writes = false;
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
      } else if (std::holds_alternative<ds::ReadPreferences>(command)) {
        answer = preferences;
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
      answers.swap(held);
    }
    for (auto& answer : answers) answer(std::monostate{});
  }
  std::vector<nomvel::core::DownloadRecord> written() {
    const std::lock_guard lock(mutex);
    return writes;
  }
};

}  // namespace download_store_table
