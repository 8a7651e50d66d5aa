#pragma once
// The request operations of the per-profile commands, shared by their record families: the command's work runs
// against the hub's profile access on the storage actor's thread, and a hub that serves no profile databases
// answers the command's failure.

#include <functional>
#include <utility>

#include "nomvel/store/hub/profile_access.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store::hub_requests {

// A reply kind: sends and waits the kind's time; `failure` when no answer came.
template <class T, class Work>
T request_through_hub(StoreClient& client, StoreCommandKind kind, T failure, Work work, bool import = false) {
  auto answer = client.request<T>(
      kind,
      [work = std::move(work), failure](StoreHub& hub) mutable -> T {
        HubProfileAccess* access = hub.profile_access();
        return access ? work(*access) : failure;
      },
      import);
  return answer ? std::move(*answer) : std::move(failure);
}

// A callback kind: whether the command was queued; once queued, the callback is called exactly once.
template <class T, class Work>
bool send_through_hub(StoreClient& client, StoreCommandKind kind, std::move_only_function<void(T)> callback, T failure,
                      Work work) {
  return client
      .send(kind,
            [work = std::move(work), callback = std::move(callback),
             failure = std::move(failure)](StoreHub& hub) mutable {
              HubProfileAccess* access = hub.profile_access();
              callback(access ? work(*access) : std::move(failure));
            })
      .has_value();
}

}  // namespace nomvel::store::hub_requests
