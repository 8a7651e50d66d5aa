#pragma once
// The one way to the "password-vault" thread: its request queue, its stop flag and the handle that reaches the UI
// thread for the page steps of a vault call. Shared by whoever may call the vault; the thread ends once the service
// is told to stop, or once the last holder is gone and the queue closes.
#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "nomvel/platform/fs_error.hpp"
#include "nomvel/vault/password_worker.hpp"

namespace nomvel::vault {

// Runs a closure on the UI thread; false when the loop did not take it.
using MainThreadHandle = std::function<bool(std::move_only_function<void()>)>;

// What the browser shell may do with the vault.
class PasswordPort {
 public:
  virtual ~PasswordPort() = default;
  virtual std::string_view description() const = 0;
  // A pass of the thread at once (its idle lock and stop checks); dropped when the queue is full or closed.
  virtual void wake_password_worker() = 0;
  // False when the queue is full or closed: the request and `done` are then dropped unrun.
  virtual bool erase_profile_vault(std::string profile, std::move_only_function<void()> done) = 0;
  virtual void shut_down_password_vault() = 0;
};

class PasswordService final : public PasswordPort {
 public:
  PasswordService(base::Sender<VaultRequest> requests, std::shared_ptr<std::atomic<bool>> stop,
                  MainThreadHandle main_thread)
      : requests_(std::move(requests)), stop_(std::move(stop)), main_thread_(std::move(main_thread)) {}

  std::string_view description() const override { return "PasswordService"; }
  void wake_password_worker() override;
  bool erase_profile_vault(std::string profile, std::move_only_function<void()> done) override;
  void shut_down_password_vault() override;

  // Queues a request without waiting; the refusal hands it back (Full or Closed).
  std::expected<void, base::SendRefused<VaultRequest>> send(VaultRequest request) {
    return requests_.try_send(std::move(request));
  }
  const MainThreadHandle& main_thread() const { return main_thread_; }

 private:
  base::Sender<VaultRequest> requests_;
  std::shared_ptr<std::atomic<bool>> stop_;
  MainThreadHandle main_thread_;
};

// Creates "passwords" under the application-data folder (with any missing parents; an entry of that name that is
// not a directory itself is refused as permission denied, left untouched) and starts the thread on its canonical
// path. The thread is never joined.
std::expected<std::shared_ptr<PasswordService>, platform::FsError> start_password_vault_service(
    const std::string& app_data_folder, MainThreadHandle main_thread, PasswordWorkerOptions options = {});

}  // namespace nomvel::vault
