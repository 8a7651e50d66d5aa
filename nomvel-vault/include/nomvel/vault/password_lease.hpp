#pragma once
// A shared flag, live from its grant until its holder revokes it, and never live again: work started for a profile
// or a page is not finished once the flag it came with is down. Read and revoked from any thread.
#include <atomic>
#include <memory>

namespace nomvel::vault {

using PasswordLease = std::shared_ptr<std::atomic<bool>>;
PasswordLease make_password_lease();
bool password_lease_live(const PasswordLease& lease);
void revoke_password_lease(const PasswordLease& lease);

}  // namespace nomvel::vault
