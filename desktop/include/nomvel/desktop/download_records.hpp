#pragma once
// The engine's download manager over the program's store: each command goes to the profile's downloads store and
// its answer comes back on the storage actor's thread.

#include <memory>

#include "nomvel/engine/download_manager.hpp"

namespace nomvel::store {
class StoreClient;
}

namespace nomvel::desktop {

class StoreDownloadRecords final : public engine::DownloadRecordStore {
 public:
  // `client` must outlive the manager's requests; the program's store lives for the process.
  explicit StoreDownloadRecords(store::StoreClient& client) : client_(&client) {}
  bool request(engine::ViewKey profile, engine::DownloadStoreCommand command,
               engine::DownloadStoreCallback done) override;

 private:
  store::StoreClient* client_;
};

// The system's Downloads folder: the XDG user folder named by XDG_DOWNLOAD_DIR, else "Downloads" in the home
// folder; none without a home.
std::optional<std::string> system_downloads_folder();

}  // namespace nomvel::desktop
