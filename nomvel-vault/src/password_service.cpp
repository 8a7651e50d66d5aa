#include "nomvel/vault/password_service.hpp"

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "nomvel/base/thread.hpp"

namespace nomvel::vault {

void PasswordService::wake_password_worker() { static_cast<void>(requests_.try_send(vault_request::Wake{})); }

bool PasswordService::erase_profile_vault(std::string profile, std::move_only_function<void()> done) {
  return requests_.try_send(vault_request::EraseProfileVault{std::move(profile), std::move(done)}).has_value();
}

void PasswordService::shut_down_password_vault() {
  stop_->store(true);
  // When the wake finds no room the thread still sees the flag at its next timed pass.
  wake_password_worker();
}

namespace {

platform::FsError fs_error_of(const std::error_code& error) { return platform::FsError::from_errno(error.value()); }

// A missing entry is fine; one that is there must be a directory itself, not a link or a file.
std::expected<bool, platform::FsError> folder_exists_plainly(const std::filesystem::path& folder) {
  std::error_code error;
  const auto status = std::filesystem::symlink_status(folder, error);
  if (error) {
    if (status.type() == std::filesystem::file_type::not_found) return false;
    return std::unexpected(fs_error_of(error));
  }
  if (status.type() == std::filesystem::file_type::not_found) return false;
  if (status.type() != std::filesystem::file_type::directory) return std::unexpected(platform::FsError::from_errno(EACCES));
  return true;
}

}  // namespace

std::expected<std::shared_ptr<PasswordService>, platform::FsError> start_password_vault_service(
    const std::string& app_data_folder, MainThreadHandle main_thread, PasswordWorkerOptions options) {
  const std::filesystem::path folder = std::filesystem::path(app_data_folder) / "passwords";
  if (auto before = folder_exists_plainly(folder); !before) return std::unexpected(before.error());
  std::error_code error;
  std::filesystem::create_directories(folder, error);
  if (error) return std::unexpected(fs_error_of(error));
  auto after = folder_exists_plainly(folder);
  if (!after) return std::unexpected(after.error());
  if (!*after) return std::unexpected(platform::FsError::from_errno(ENOENT));

  auto ends = base::make_channel<VaultRequest>(kVaultRequestQueueCapacity,
                                               options.clock ? *options.clock : platform::real_clock());
  const auto canonical = std::filesystem::canonical(folder, error);
  if (error) return std::unexpected(fs_error_of(error));
  auto stop = std::make_shared<std::atomic<bool>>(false);
  auto started = base::Thread::start(
      "password-vault",
      [receiver = std::move(ends.receiver), path = canonical.string(), stop, options]() mutable {
        run_password_worker(std::move(receiver), std::move(path), std::move(stop), options);
      });
  if (!started) return std::unexpected(platform::FsError::from_errno(started.error().code));
  // Never joined: the thread ends on its own once told to stop or once the queue closes; dropping the handle here
  // leaves it running.
  return std::make_shared<PasswordService>(std::move(ends.sender), std::move(stop), std::move(main_thread));
}

}  // namespace nomvel::vault
