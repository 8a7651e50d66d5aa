#pragma once
// What the favicon, search-query and site-table commands share: the gate they pass before they touch a profile's
// database, the two forms of their log lines, and the way a request reads a missing answer.

#include <functional>
#include <optional>
#include <string_view>

#include "nomvel/core/ids.hpp"
#include "nomvel/store/connection.hpp"
#include "nomvel/store/store_client.hpp"
#include "nomvel/store/store_error.hpp"

namespace nomvel::store {

class StoreHub;

namespace command_support {

// Nothing when the command may not use the profile: the hub keeps no profile databases, or does not admit the
// profile (not registered, degraded, or session recovery). Such a refusal is silent. Otherwise the profile's
// connection, or the failure of taking it, which the command handles as its own failure.
std::optional<StoreResult<Connection*>> admitted_connection(StoreHub& hub, core::ids::ProfileId profile);

// As `admitted_connection`, for a command that writes for a profile the shell may just have created: a profile
// that is not registered yet may be one that the session still pending in the actor registers, so that session is
// committed first and the profile looked at again. A failed commit refuses the command.
std::optional<StoreResult<Connection*>> admitted_connection_after_commit(StoreHub& hub, core::ids::ProfileId profile);

// "store: " + operation + " failed for profile " + profile + ": " + error.
void log_profile_failure(std::string_view operation, core::ids::ProfileId profile, const StoreError& error);
// "store: " + operation + " failed: " + error.
void log_failure(std::string_view operation, const StoreError& error);

// Sends a command that answers and gives its answer, or `failed` when it was not sent or not answered in time.
template <class T>
T reply_or(StoreClient& client, StoreCommandKind kind, std::move_only_function<T(StoreHub&)> work, T failed) {
  auto answered = client.request<T>(kind, std::move(work));
  return answered ? std::move(*answered) : std::move(failed);
}

}  // namespace command_support
}  // namespace nomvel::store
