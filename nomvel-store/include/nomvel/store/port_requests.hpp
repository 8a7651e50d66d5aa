#pragma once
// The steps a storage port operation is built from, read from its row of the port table: the kind it posts and,
// for a callback operation, what becomes of the callback when the command is not queued.

#include <functional>
#include <memory>
#include <utility>

#include "nomvel/store/command_catalogue.hpp"
#include "nomvel/store/store_client.hpp"

namespace nomvel::store {

// Posts the row's kind with `work`, whose outcome the actor hands to `callback` exactly once. When the command is not
// queued, a row that answers empty calls `callback` at once with `empty`; a refusing row drops it uncalled. True when
// queued.
template <class Outcome>
bool send_port_callback(StoreClient& client, std::size_t position, std::move_only_function<Outcome(StoreHub&)> work,
                        std::move_only_function<void(Outcome)> callback, Outcome empty) {
  const AppStorePortRow& row = app_store_port_row(position);
  // Shared with the command, so that an unsent command leaves the callback here to be answered.
  auto slot = std::make_shared<std::move_only_function<void(Outcome)>>(std::move(callback));
  auto sent = client.send(row.kind, [work = std::move(work), slot](StoreHub& hub) mutable { (*slot)(work(hub)); });
  if (sent) return true;
  if (row.callback == PortCallback::answer_empty) (*slot)(std::move(empty));
  return false;
}

// The port's positions of the operations built with these steps.
namespace port_position {
inline constexpr std::size_t kSubmitWorkDocumentCommand = 1;
inline constexpr std::size_t kImportMediaResource = 2;
inline constexpr std::size_t kSubmitResourceCall = 3;
inline constexpr std::size_t kSaveProfileAvatar = 5;
inline constexpr std::size_t kReadProfileAvatarPhoto = 6;
inline constexpr std::size_t kReadNoteResources = 7;
inline constexpr std::size_t kDeleteNoteResources = 8;
inline constexpr std::size_t kReadUserscriptCatalog = 19;
inline constexpr std::size_t kRunExtensionHistoryRequest = 39;
inline constexpr std::size_t kCollectHostUrls = 50;
inline constexpr std::size_t kReconcileProfileDeletions = 71;
inline constexpr std::size_t kRemoveProfile = 72;
inline constexpr std::size_t kCompleteProfileDeletion = 73;
}  // namespace port_position

}  // namespace nomvel::store
