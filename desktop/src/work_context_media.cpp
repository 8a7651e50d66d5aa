#include "nomvel/desktop/work_context_media.hpp"

#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/desktop/startup.hpp"
#include "nomvel/store/media/record_media.hpp"

namespace nomvel::desktop {

namespace {

class FolderContextMedia final : public app::work_context_media::ContextMediaStore {
 public:
  FolderContextMedia(std::string folder, asio::any_io_executor pool)
      : folder_(std::move(folder)), pool_(std::move(pool)) {}

  std::optional<std::string> read_stored_media(core::ids::ProfileId profile, std::string_view digest,
                                               std::size_t limit) override {
    // Stored files are named by the lower-case digest, and names here are case-sensitive.
    return store::read_record_media(folder_, profile, core::utf8::ascii_lower(digest), limit);
  }
  asio::any_io_executor blocking_pool() override { return pool_; }

 private:
  std::string folder_;
  asio::any_io_executor pool_;
};

}  // namespace

std::shared_ptr<app::work_context_media::ContextMediaStore> folder_context_media(std::string media_folder,
                                                                                 asio::any_io_executor pool) {
  return std::make_shared<FolderContextMedia>(std::move(media_folder), std::move(pool));
}

void install_context_media(std::string media_folder) {
  static_cast<void>(app::work_runtime::set_provider_slot(
      app::work_context_media::context_media_store_slot(),
      folder_context_media(std::move(media_folder), process_blocking_pool().get_executor())));
}

}  // namespace nomvel::desktop
