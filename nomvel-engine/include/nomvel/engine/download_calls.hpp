#pragma once
// The front-end's download calls as the engine runs them on the UI thread: each call is checked, then answered at
// once from the download manager's memory, run as a direct operation on one download, or registered as a pending
// request that the manager finishes later through storage. Every refusal is an answer (0 invalid target, 1
// unavailable, 3 capacity, 20 missing file, or the operation's own code), never a fault; an answer whose waiter has
// gone is dropped.
//
// The download manager itself (its records, the platform's downloads, recovery, storage and publishing) is reached
// through `DownloadCallManager`.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "nomvel/base/one_shot.hpp"
#include "nomvel/core/download_response.hpp"
#include "nomvel/core/downloads_call.hpp"
#include "nomvel/core/ids.hpp"
#include "nomvel/engine/view_construction.hpp"
#include "nomvel/engine/view_key.hpp"

namespace nomvel::engine {

// The one-shot cell a waiting caller shares with its call.
using DownloadReplyCell = std::shared_ptr<base::OneShotSlot<core::downloads::DownloadResponse>>;
// Puts the answer in the cell; dropped when nobody waits any more.
void deliver_download_reply(const DownloadReplyCell& cell, core::downloads::DownloadResponse answer);

// What the call task captured: the profile's persistence pair ((2, 0): a private profile, whose downloads are not
// stored), the profile key, the call and the reply cell.
struct DownloadCallEnvelope {
  ProfileStorageKind persistence;
  ViewKey profile;
  core::downloads::DownloadCall call;
  DownloadReplyCell reply;
};

// At most this many requests wait for the manager at a time.
inline constexpr std::size_t kPendingDownloadRequestsMax = 4;

struct PendingDownloadRequest {
  core::downloads::DownloadCall call;
  ViewKey profile;
  DownloadReplyCell reply;
};

// The manager's pending requests by their number (the first request is 0).
struct DownloadRequestTable {
  std::map<std::uint64_t, PendingDownloadRequest> waiting;
  std::uint64_t next = 0;
};

// Removes the pending request and delivers the answer to its reply cell; nothing for an unknown number.
void complete_download_request(DownloadRequestTable& table, std::uint64_t request,
                               core::downloads::DownloadResponse answer);

// What a queued storage request asks of the downloads' store.
enum class DownloadStorageKind : std::uint8_t {
  List,
  Lookup,  // the file record of an Open or a Reveal
  Forget,
  Clear,
  ClearSince,
  Preferences,  // also ChooseDirectory
  WriteAskDestination,
  WriteDirectory,  // the folder ChooseDirectory chose
};
struct DownloadStorageRequest {
  std::uint64_t request = 0;
  DownloadStorageKind kind = DownloadStorageKind::List;
  ViewKey profile;
  core::downloads::DownloadCall call;
};

// The direct operations on one download whose code the manager answers (23: none).
enum class DownloadOperationKind : std::uint8_t { Pause, Resume, Keep, Discard };

// The download manager as the call task reaches it.
class DownloadCallManager {
 public:
  virtual ~DownloadCallManager() = default;
  virtual bool closing() const = 0;
  virtual bool profile_blocked(ViewKey profile) const = 0;
  // Whether the recovery holds anything for the profile.
  virtual bool in_recovery(ViewKey profile) = 0;
  // The records, the download map and the recent changes, with the profile's recovery state.
  virtual core::downloads::response::Updates updates_snapshot(ViewKey profile, bool in_recovery) = 0;
  virtual void retry_cleanup(ViewKey profile) = 0;
  // The state of the profile's download in the download map; none when the map does not hold it.
  virtual std::optional<core::DownloadState> live_state(ViewKey profile, const core::ids::DownloadId& id) = 0;
  // Marks the download cancelling (state 4, no error) once and ends its platform download as cancelled.
  virtual void mark_cancelling(ViewKey profile, const core::ids::DownloadId& id) = 0;
  // Finishes a download the manager holds, for `reason`.
  virtual void finish_held(ViewKey profile, const core::ids::DownloadId& id, std::uint8_t reason) = 0;
  virtual std::uint8_t run_operation(DownloadOperationKind operation, ProfileStorageKind persistence, ViewKey profile,
                                     const core::ids::DownloadId& id) = 0;
  // The file record of a download in the recent list, when it can be read.
  virtual std::optional<core::DownloadView> recent_record(ViewKey profile, const core::ids::DownloadId& id) = 0;
  // Finishes an Open or a Reveal with the download's file record.
  virtual void finish_with_record(std::uint64_t request, core::DownloadView record) = 0;
  virtual core::DownloadPreferences cached_preferences(ViewKey profile) = 0;
  virtual void queue_storage(DownloadStorageRequest request) = 0;
  // A private profile's list, which only the manager's memory holds (none kept: an empty page).
  virtual core::downloads::response::Page memory_page(ViewKey, const core::downloads::call::List&) { return {}; }
  // Forget, Clear or ClearSince reach the finished downloads the manager keeps in memory.
  virtual void drop_finished(ViewKey, const core::downloads::DownloadCall&) {}
  virtual void arm_downloads_tick() = 0;
  virtual DownloadRequestTable& requests() = 0;
};

// The reason a held download is finished with when it is cancelled.
inline constexpr std::uint8_t kHeldDownloadCancelReason = 7;

// The download a call names, decoded from its checked text; none for the calls that name none.
std::optional<core::ids::DownloadId> download_call_target(const core::downloads::DownloadCall& call);

// The task body of one call (none: the engine has no download manager).
void run_download_call(DownloadCallManager* manager, DownloadCallEnvelope envelope);

}  // namespace nomvel::engine
