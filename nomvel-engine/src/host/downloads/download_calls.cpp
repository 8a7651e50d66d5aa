/*
 * Routes download calls to an answer on their reply cell. run_download_call refuses what cannot be
 * served, answers update and cleanup calls itself, hands cancel, pause, resume, keep and discard
 * to the manager at once, and gives the rest a number in the waiting table. A private profile's
 * waiting calls are completed from memory, while others are mostly queued for storage with that
 * number attached. complete_download_request takes the entry out of the table, so a number is
 * answered through it only once.
 */
#include "nomvel/engine/download_calls.hpp"

#include <limits>
#include <type_traits>
#include <utility>
#include <variant>

#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/download_tasks.hpp"

namespace nomvel::engine {

namespace download_calls {

namespace dl = core::downloads;

dl::DownloadResponse error_answer(core::downloads::DownloadError error) { return dl::response::Error{error}; }


// Cancel gives an empty result here because run_direct_call handles it apart, so a caller must
// test for Cancel as well before treating a call as one that waits.
std::optional<DownloadOperationKind> direct_operation(const dl::DownloadCall& call) {
  if (std::holds_alternative<dl::call::Pause>(call)) return DownloadOperationKind::Pause;
  if (std::holds_alternative<dl::call::Resume>(call)) return DownloadOperationKind::Resume;
  if (std::holds_alternative<dl::call::Keep>(call)) return DownloadOperationKind::Keep;
  if (std::holds_alternative<dl::call::Discard>(call)) return DownloadOperationKind::Discard;
  return std::nullopt;
}

// A call on one download that the manager carries out at once.
void run_direct_call(DownloadCallManager& manager, DownloadCallEnvelope& envelope, const core::ids::DownloadId& id) {
  if (std::holds_alternative<dl::call::Cancel>(envelope.call)) {
    const auto state = manager.live_state(envelope.profile, id);
    // The comparison relies on the order of the DownloadState enumerators: Finalizing and whatever
    // follows it can no longer be cancelled. An unknown download is refused the same way.
    if (!state || *state >= core::DownloadState::Finalizing) {
      deliver_download_reply(envelope.reply, error_answer(core::downloads::DownloadError::Invalid));
      return;
    }
    // A held download is finished right here, while one in another state is only marked, so
    // Accepted does not mean that the transfer has already stopped.
    if (*state == core::DownloadState::Held) {
      manager.finish_held(envelope.profile, id, kHeldDownloadCancelReason);
    } else {
      manager.mark_cancelling(envelope.profile, id);
    }
    deliver_download_reply(envelope.reply, dl::response::Accepted{});
    return;
  }
  // direct_operation must have a value here; run_download_call ensures it by sending only Cancel
  // and the four mapped calls.
  const std::uint8_t code = manager.run_operation(*direct_operation(envelope.call), envelope.persistence,
                                                  envelope.profile, id);
  // Codes below kDownloadTaskSucceeded are taken as DownloadError values and converted directly;
  // codes above it become Runtime.
  if (code == kDownloadTaskSucceeded) {
    deliver_download_reply(envelope.reply, dl::response::Accepted{});
  } else if (code < kDownloadTaskSucceeded) {
    deliver_download_reply(envelope.reply, error_answer(static_cast<core::downloads::DownloadError>(code)));
  } else {
    deliver_download_reply(envelope.reply, error_answer(core::downloads::DownloadError::Runtime));
  }
}

// The profile's preferences as the manager keeps them, as an answer.
dl::DownloadResponse preferences_answer(core::DownloadPreferences preferences) {
  dl::response::Preferences answer;
  answer.preferences = std::move(preferences);
  return answer;
}

// A call that waits in the pending table: answered at once where memory suffices, else queued for storage.
void register_pending_call(DownloadCallManager& manager, DownloadCallEnvelope& envelope) {
  DownloadRequestTable& table = manager.requests();
  // The number limit is tested before the increment, so next does not wrap round to numbers
  // already used; the largest value itself is not handed out.
  if (table.waiting.size() >= kPendingDownloadRequestsMax || table.next == std::numeric_limits<std::uint64_t>::max()) {
    deliver_download_reply(envelope.reply, error_answer(core::downloads::DownloadError::Capacity));
    return;
  }
  const std::uint64_t number = table.next++;
  // A destination choice completes as a preferences request: its answer is the preferences.
  dl::DownloadCall recorded = envelope.call;
  if (std::holds_alternative<dl::call::SetAskDestination>(recorded)) recorded = dl::call::Preferences{};
  // The entry must exist before the branches below run, because complete_download_request looks it
  // up by number and would silently drop an answer that came first.
  table.waiting.emplace(number, PendingDownloadRequest{std::move(recorded), envelope.profile, envelope.reply});
  manager.arm_downloads_tick();
  const bool in_private = envelope.persistence.is_private();
  // Storage gets the original call, not the recorded one, since the recorded form of a destination
  // choice no longer holds its enabled value.
  const auto queue = [&](DownloadStorageKind kind) {
    manager.queue_storage(DownloadStorageRequest{number, kind, envelope.profile, envelope.call});
  };
  const auto& call = envelope.call;
  if (const auto* list = std::get_if<dl::call::List>(&call)) {
    if (in_private) complete_download_request(table, number, manager.memory_page(envelope.profile, *list));
    else queue(DownloadStorageKind::List);
  } else if (std::holds_alternative<dl::call::Open>(call) || std::holds_alternative<dl::call::Reveal>(call)) {
    const auto id = download_call_target(call);
    // A recent record serves private and ordinary profiles alike. Only without one do they part:
    // the private call ends as MissingFile and the other goes to a storage lookup.
    auto record = id ? manager.recent_record(envelope.profile, *id) : std::nullopt;
    if (record) {
      manager.finish_with_record(number, std::move(*record));
    } else if (in_private) {
      complete_download_request(table, number, error_answer(core::downloads::DownloadError::MissingFile));
    } else {
      queue(DownloadStorageKind::Lookup);
    }
  } else if (std::holds_alternative<dl::call::Forget>(call)) {
    const auto id = download_call_target(call);
    // A download that still has a live state cannot be forgotten, and an id that does not parse
    // gets the same Invalid answer.
    if (!id || manager.live_state(envelope.profile, *id)) {
      complete_download_request(table, number, error_answer(core::downloads::DownloadError::Invalid));
      return;
    }
    manager.drop_finished(envelope.profile, call);
    if (in_private) {
      complete_download_request(table, number, dl::response::Applied{});
    } else {
      queue(DownloadStorageKind::Forget);
    }
  } else if (std::holds_alternative<dl::call::Clear>(call) || std::holds_alternative<dl::call::ClearSince>(call)) {
    const bool whole = std::holds_alternative<dl::call::Clear>(call);
    // The manager's finished entries are dropped first in both cases. A private profile is then
    // done, while an ordinary one still has its stored records to clear.
    manager.drop_finished(envelope.profile, call);
    if (in_private) complete_download_request(table, number, dl::response::Applied{});
    else queue(whole ? DownloadStorageKind::Clear : DownloadStorageKind::ClearSince);
  } else if (const auto* ask = std::get_if<dl::call::SetAskDestination>(&call)) {
    if (in_private) {
      core::DownloadPreferences preferences = manager.cached_preferences(envelope.profile);
      preferences.ask_destination = ask->enabled;
      complete_download_request(table, number, preferences_answer(std::move(preferences)));
    } else {
      queue(DownloadStorageKind::WriteAskDestination);
    }
  } else {  // Preferences, ChooseDirectory
    if (in_private) {
      complete_download_request(table, number, preferences_answer(manager.cached_preferences(envelope.profile)));
    } else {
      queue(DownloadStorageKind::Preferences);
    }
  }
}

}  // namespace download_calls

std::optional<core::ids::DownloadId> download_call_target(const core::downloads::DownloadCall& call) {
  return std::visit(
      [](const auto& c) -> std::optional<core::ids::DownloadId> {
        // Decided at compile time for each call type, so a new call with an id member is picked up
        // without a change here. An empty result means either no id or text that does not parse.
        if constexpr (requires { c.id; }) {
          const auto ulid = core::parse_identifier_text(c.id);
          if (!ulid) return std::nullopt;
          return core::ids::DownloadId(*ulid);
        } else {
          return std::nullopt;
        }
      },
      call);
}

void deliver_download_reply(const DownloadReplyCell& cell, core::downloads::DownloadResponse answer) {
  if (cell) (void)cell->deliver(std::move(answer));
}

void complete_download_request(DownloadRequestTable& table, std::uint64_t request,
                               core::downloads::DownloadResponse answer) {
  // Extracting before delivering means a second completion for the same number finds nothing and
  // is ignored, and the table no longer holds the entry while the reply goes out.
  auto node = table.waiting.extract(request);
  if (node.empty()) return;
  deliver_download_reply(node.mapped().reply, std::move(answer));
}

void run_download_call(DownloadCallManager* manager, DownloadCallEnvelope envelope) {
  namespace dl = core::downloads;
  // The null test has to come first. An invalid call gets the same Unavailable answer as a closing
  // manager or a blocked profile.
  if (manager == nullptr || manager->closing() || manager->profile_blocked(envelope.profile) ||
      !dl::download_call_is_valid(envelope.call)) {
    deliver_download_reply(envelope.reply, download_calls::error_answer(dl::DownloadError::Unavailable));
    return;
  }
  const bool in_recovery = manager->in_recovery(envelope.profile);
  if (std::holds_alternative<dl::call::Updates>(envelope.call)) {
    deliver_download_reply(envelope.reply, manager->updates_snapshot(envelope.profile, in_recovery));
    return;
  }
  if (std::holds_alternative<dl::call::RetryCleanup>(envelope.call)) {
    manager->retry_cleanup(envelope.profile);
    deliver_download_reply(envelope.reply, dl::response::Accepted{});
    return;
  }
  if (std::holds_alternative<dl::call::Cancel>(envelope.call) || download_calls::direct_operation(envelope.call)) {
    const auto id = download_call_target(envelope.call);
    if (!id) {
      deliver_download_reply(envelope.reply, download_calls::error_answer(dl::DownloadError::Invalid));
      return;
    }
    download_calls::run_direct_call(*manager, envelope, *id);
    return;
  }
  download_calls::register_pending_call(*manager, envelope);
}

}  // namespace nomvel::engine
