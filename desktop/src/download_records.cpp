#include "nomvel/desktop/download_records.hpp"

#include <cstdlib>
#include <utility>

#include "nomvel/store/hub/downloads.hpp"

namespace nomvel::desktop {

namespace download_records {

namespace cmd = store::download_command;
namespace res = store::download_result;

store::DownloadCommand store_command(engine::DownloadStoreCommand command) {
  return std::visit(
      [](auto& c) -> store::DownloadCommand {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, engine::download_store::Save>) {
          return cmd::Save{std::move(c.record)};
        } else if constexpr (std::is_same_v<C, engine::download_store::List>) {
          return cmd::List{c.limit, c.session, std::move(c.active), c.before};
        } else if constexpr (std::is_same_v<C, engine::download_store::Forget>) {
          return cmd::Forget{c.id};
        } else if constexpr (std::is_same_v<C, engine::download_store::Clear>) {
          return cmd::Clear{};
        } else if constexpr (std::is_same_v<C, engine::download_store::ClearSince>) {
          return cmd::ClearSince{c.since};
        } else if constexpr (std::is_same_v<C, engine::download_store::ReadPreferences>) {
          return cmd::ReadPreferences{};
        } else {
          return cmd::SavePreferences{cmd::NewAskDestination{c.ask_destination}};
        }
      },
      command);
}

engine::DownloadStoreAnswer engine_answer(store::DownloadResult result) {
  return std::visit(
      [](auto& r) -> engine::DownloadStoreAnswer {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, res::Records>) {
          return std::move(r.records);
        } else if constexpr (std::is_same_v<R, res::Preferences>) {
          return std::move(r.preferences);
        } else if constexpr (std::is_same_v<R, res::Failed>) {
          return r.error;
        } else {
          return std::monostate{};
        }
      },
      result);
}

}  // namespace download_records

bool StoreDownloadRecords::request(engine::ViewKey profile, engine::DownloadStoreCommand command,
                                   engine::DownloadStoreCallback done) {
  const core::ids::ProfileId id(core::Ulid{profile.high, profile.low});
  auto shared = std::make_shared<engine::DownloadStoreCallback>(std::move(done));
  const bool taken = store::request_download_command(
      *client_, id, download_records::store_command(std::move(command)),
      [shared](store::DownloadResult result) { (*shared)(download_records::engine_answer(std::move(result))); });
  if (!taken) done = std::move(*shared);
  return taken;
}

std::optional<std::string> system_downloads_folder() {
  if (const char* named = std::getenv("XDG_DOWNLOAD_DIR"); named != nullptr && named[0] == '/') return named;
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return std::nullopt;
  return std::string(home) + "/Downloads";
}

}  // namespace nomvel::desktop
