#pragma once
// The thread "password-vault": the only code that touches the "passwords" folder and the profiles' vault files, and
// the only holder of a live vault. Everything reaches it as a `VaultRequest` on one bounded queue; each call job is
// answered once on its own reply slot, unless its caller has stopped waiting.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "nomvel/base/channel.hpp"
#include "nomvel/base/one_shot.hpp"
#include "nomvel/ipc/desktop_arguments.hpp"
#include "nomvel/ipc/password_reply.hpp"
#include "nomvel/platform/clock.hpp"
#include "nomvel/vault/csv_import.hpp"
#include "nomvel/vault/format.hpp"
#include "nomvel/vault/password_lease.hpp"
#include "nomvel/vault/secret.hpp"
#include "nomvel/vault/vault_error.hpp"

namespace nomvel::vault {

// The vault's answers use the front-end's own names for problems, states and listed logins.
using ipc::desktop::passwords::PasswordLoginView;
using ipc::desktop::passwords::PasswordProblem;
using ipc::desktop::passwords::PasswordVaultState;
using ipc::desktop::passwords::PasswordVaultView;

// The shell's grant of a call: the profile (its 26-character text) and the profile's lease.
struct ProfileGrant {
  std::string profile;
  PasswordLease lease;
};

// What the engine read of a tab's page for "matches": kept as the fill ticket until a "fill" uses it.
struct PasswordPageReading {
  std::string profile;
  std::string item;  // the tab's 26-character text
  PasswordLease page_lease;
  std::string origin;
  std::string token;
};

// A tab's waiting save offer as the engine handed it over.
struct WaitingOffer {
  std::string origin;
  std::string username;
  SecretText password;
};

// The vault's answers are the front-end's responses, but for the login of a fill, which only the desktop's fill
// step sees.
namespace worker_answer {
using ipc::desktop::passwords::password_response::Imported;
using ipc::desktop::passwords::password_response::Matches;
using ipc::desktop::passwords::password_response::Offer;
using ipc::desktop::passwords::password_response::Refused;
using ipc::desktop::passwords::password_response::Revealed;
using ipc::desktop::passwords::password_response::Saved;
using ipc::desktop::passwords::password_response::Snapshot;
struct Fill {
  std::string origin;
  std::string username;
  SecretText password;
  std::string token;
  std::string item;
  PasswordLease page_lease;
};
}  // namespace worker_answer
using WorkerAnswer = std::variant<worker_answer::Snapshot, worker_answer::Revealed, worker_answer::Imported,
                                  worker_answer::Matches, worker_answer::Offer, worker_answer::Saved,
                                  worker_answer::Fill, worker_answer::Refused>;

// Bytes of a chosen CSV file, wiped when released.
using CsvBytes = std::pmr::string;

namespace vault_request {
struct CallJob {
  ipc::desktop::passwords::PasswordCall call;
  ProfileGrant grant;
  std::optional<PasswordPageReading> page;  // "matches"
  std::optional<WaitingOffer> offer;        // "offer", "save_offer"
  std::optional<CsvBytes> csv;              // "import_csv"
  base::ReplySender<WorkerAnswer> reply;
};
struct Wake {};
// A fill landed: the profile's vault counts as in use.
struct Activity {
  ProfileGrant grant;
};
// Deletes the profile's vault file; `done` runs only when the file is gone.
struct EraseProfileVault {
  std::string profile;
  std::move_only_function<void()> done;
};
}  // namespace vault_request
using VaultRequest =
    std::variant<vault_request::CallJob, vault_request::Wake, vault_request::Activity, vault_request::EraseProfileVault>;

inline constexpr std::size_t kVaultRequestQueueCapacity = 8;
inline constexpr std::chrono::seconds kVaultIdleLock{300};
inline constexpr std::size_t kVaultFillLeaseLimit = 128;

struct PasswordWorkerOptions {
  KdfParams new_vault_params = kNewVaultKdfParams;
  platform::Clock* clock = nullptr;  // the real clock when none
};

// The thread's body: runs until `stop` is seen set or every sender of the queue is gone. `folder` is the canonical
// "passwords" folder.
void run_password_worker(base::Receiver<VaultRequest> receiver, std::string folder,
                         std::shared_ptr<std::atomic<bool>> stop, PasswordWorkerOptions options = {});

// The problem a vault failure is answered with; a malformed text is the person's file only in an import, elsewhere it
// is the vault file that does not decode.
PasswordProblem password_problem_of(const VaultError& error, bool from_import = false);

// Whether the entry at `path` is a directory itself, not a link to one.
bool is_plain_directory(const std::string& path);

}  // namespace nomvel::vault
