/*
 * Keeps secrets in a map under profile, server and account, and answers the store interface from
 * it. The failure switches are public members that a test sets directly, and they are consulted
 * before the map is touched, so a call made to fail leaves the stored values as they were. Nothing
 * here locks, so calls must not overlap across threads.
 */
#pragma once
// An in-memory secret store whose reads, writes and deletions can be made to fail one account at a time.

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "nomvel/app/work_connections/store.hpp"

namespace nomvel::app::work_connections::testing {

class SecretStoreFake : public ServerSecretStore {
 public:
  using Key = std::tuple<std::string, std::string, std::string>;

  std::expected<std::string, SecretReadFailure> read_server_secret(std::string_view profile, std::string_view server,
                                                                  std::string_view account) override {
    // The switch comes before the lookup, so a listed account reports Failed even when it holds no
    // value; NotFound means a plain absence.
    if (failing_reads.contains(std::string(account))) return std::unexpected(SecretReadFailure::Failed);
    const auto it = values.find(key(profile, server, account));
    if (it == values.end()) return std::unexpected(SecretReadFailure::NotFound);
    return it->second;
  }
  bool write_server_secret(std::string_view profile, std::string_view server, std::string_view account,
                           std::string_view value) override {
    // Logged before the outcome is decided, so refused attempts are recorded too: one accepted and
    // one refused write of the same account leave two entries here.
    writes.emplace_back(account);
    if (failing_writes.contains(std::string(account)) || fail_restores_of.contains(std::string(value))) return false;
    values[key(profile, server, account)] = std::string(value);
    return true;
  }
  bool delete_server_secret(std::string_view profile, std::string_view server, std::string_view account) override {
    if (failing_deletes) return false;
    // Deleting a secret that was not there still counts as success, because the number of erased
    // entries is ignored.
    values.erase(key(profile, server, account));
    return true;
  }
  bool delete_server_secrets(std::string_view profile, std::string_view server) override {
    if (failing_deletes) return false;
    std::erase_if(values, [&](const auto& entry) {
      return std::get<0>(entry.first) == profile && std::get<1>(entry.first) == server;
    });
    return true;
  }

  static Key key(std::string_view profile, std::string_view server, std::string_view account) {
    return {std::string(profile), std::string(server), std::string(account)};
  }

  std::map<Key, std::string> values;
  std::set<std::string> failing_reads;
  std::set<std::string> failing_writes;
  // A write of one of these values fails: a restore of an old value that cannot go back.
  std::set<std::string> fail_restores_of;
  bool failing_deletes = false;
  std::vector<std::string> writes;
};

}  // namespace nomvel::app::work_connections::testing
