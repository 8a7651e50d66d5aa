/*
 * Serves extension requests for a profile's data and tells subscribed profiles about changes.
 * Recently closed lists, restores and address records are answered at once, while other requests
 * become jobs on the store read lanes. A job's result comes back as a message whose request id
 * finds the waiting entry in the pending map, and the answer then goes to the engine. Changes
 * travel as separate notices, tested against the subscription once in the job and again before the
 * push. For that, subscriptions are held both in the shell state and in the lanes, and must be set
 * through the function that updates both.
 */
#include "nomvel/app/shell/extension_data.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "nomvel/app/actor/message.hpp"
#include "nomvel/app/actor/store_reader.hpp"
#include "nomvel/app/shell/lookups.hpp"
#include "nomvel/app/shell/shell_thread.hpp"
#include "nomvel/app/shell/tabs.hpp"
#include "nomvel/base/log_line.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/ulid.hpp"
#include "nomvel/core/windows.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::app {

using core::ids::ProfileId;

namespace {

// Marks a job that nobody waits on. Request ids never take this value, so it cannot collide with a
// pending entry.
constexpr std::uint64_t kAddressNotificationId = 0;

std::uint64_t next_request_id(ExtensionDataState& data) {
  // When the counter wraps to 0 it moves on to 1, because 0 is reserved for address notifications.
  if (++data.last_request_id == 0) data.last_request_id = 1;
  return data.last_request_id;
}

// The flag a handed-on request's change tests: resource forms the second, everything else the first.
ExtensionChangeKind change_kind_of(const ExtensionStoreRequest& request) {
  const auto* worker = std::get_if<ExtensionWorkerRequest>(&request);
  return worker && worker->resource ? ExtensionChangeKind::resource : ExtensionChangeKind::address;
}

// The job holds its lanes weakly: the lanes own the job while it waits.
StoreReadJob extension_store_job(const std::shared_ptr<StoreReaderQueue>& lanes, ProfileId profile, std::uint64_t id,
                                 ExtensionStoreRequest request) {
  // The request is moved into the closure because the job can run after the caller has returned.
  return [weak_lanes = std::weak_ptr(lanes), profile, id, request = std::move(request)](AppStorePort& store) {
    // Asked before the store call: only a subscribed profile's request reports the change it makes.
    const ExtensionChangeKind kind = change_kind_of(request);
    // If the lanes are already gone, the request still runs but no change is reported.
    const auto lanes = weak_lanes.lock();
    const auto flags = lanes ? profile_subscription_flags(*lanes, profile) : std::nullopt;
    // The change kind's numeric value is the index into the subscription flags.
    const bool report = flags && (*flags)[static_cast<std::size_t>(kind)];
    ExtensionStoreResult result = store.run_extension_data_request(profile, id, request, report);
    StoreReadOutput output;
    if (report && result.change) output.change = extension_change_for_subscribers(profile, id, *result.change);
    // The change leaves only in its own notice, so the answer to the requester doesn't carry it
    // too.
    result.change.reset();
    // An address notification has no requester, so its job can yield a change notice but no
    // result.
    if (id != kAddressNotificationId) {
      ShellMessage answer(kStoreReadResult);
      // Word 16 holds the variant, word 24 the request id and slot 32 the payload;
      // take_extension_data_read_result reads the same offsets, so both sides must change
      // together.
      answer.set_word(16, kExtensionDataResult).set_word(24, id);
      answer.attach(32, ExtensionDataReadResult{profile, std::move(result)});
      output.result = std::move(answer);
    }
    return output;
  };
}

bool profile_admitted(const ShellState& state, ExtensionDataHooks& hooks, ProfileId profile) {
  if (!state.session_save.tracking) return false;  // the session is not restored yet
  const core::ProfileRecord* record = core::profiles_get(state.tables.profiles, profile);
  // A profile without a record is refused just like an incognito one.
  if (record == nullptr || record->kind == core::ProfileKind::Incognito) return false;
  return !hooks.excluded_from_extensions(state, profile) && !hooks.profile_being_deleted(state, profile);
}

bool well_formed(const ExtensionDataPayload& payload) {
  // Only worker requests carry a form number to check, and valid ones run from 0 to
  // kExtensionWorkerForms - 1.
  if (const auto* worker = std::get_if<ExtensionWorkerRequest>(&payload)) return worker->form < kExtensionWorkerForms;
  return true;
}

// Requires the exact length and only characters of the alphabet, so an empty text fails on its
// length.
bool is_id_text(std::string_view text) {
  return text.size() == core::kUlidTextLength && std::ranges::all_of(text, [](char c) {
           return core::kCrockfordAlphabet.find(c) != std::string_view::npos;
         });
}

}  // namespace

void take_extension_data_request(ShellState& state, ExtensionDataHooks& hooks, ShellModel& model,
                                 ExtensionDataRequest request) {
  const ProfileId profile = request.profile;
  // Each path below either posts one answer to this target or leaves a pending entry that will be
  // answered later.
  const std::uint64_t target = request.reply_target;
  if (!profile_admitted(state, hooks, profile) || !well_formed(request.payload)) {
    post_extension_data_answer(state, profile, target, extension_answer::Refused{});
    return;
  }
  if (std::holds_alternative<ExtensionRecentlyClosedRequest>(request.payload)) {
    extension_answer::RecentlyClosed list;
    for (const core::BoundedClosedTab* entry : closed_tab_views_of_profile(state.tables.recently_closed, profile)) {
      list.entries.push_back(*entry);
    }
    post_extension_data_answer(state, profile, target, list);
    return;
  }
  if (const auto* restore = std::get_if<ExtensionRestoreRequest>(&request.payload)) {
    post_extension_data_answer(state, profile, target,
                               restore_recently_closed_for_extension(state, model, profile, restore->item));
    return;
  }
  if (const auto* record = std::get_if<ExtensionAddressRecord>(&request.payload)) {
    // The visit is handed to the store directly, so this request takes no id and no pending slot.
    if (state.ports.store) state.ports.store->record_history_visit(profile, record->url, record->title);
    notify_address_recorded(state, profile, record->url, record->title);
    post_extension_data_answer(state, profile, target, extension_answer::Ok{});
    return;
  }

  auto& data = state.extension_data;
  const std::uint64_t id = next_request_id(data);
  const auto* address = std::get_if<ExtensionAddressRequest>(&request.payload);
  // Only address requests can set this; worker requests never erase restoration data here.
  const bool erase_restoration = address != nullptr && address->changes_data;
  ExtensionStoreRequest store_request = address != nullptr
                                            ? ExtensionStoreRequest(*address)
                                            : ExtensionStoreRequest(std::get<ExtensionWorkerRequest>(request.payload));
  // The order matters: the limit and the lanes are checked before the job is queued, so a request
  // answered Busy never has a job running for it.
  const bool queued =
      data.pending.size() < kMaxPendingExtensionRequests && state.read_lanes &&
      queue_store_read_job(*state.read_lanes, StoreReadKind::extension_data,
                           extension_store_job(state.read_lanes, profile, id, std::move(store_request)));
  if (!queued) {
    post_extension_data_answer(state, profile, target, extension_answer::Busy{});
    return;
  }
  // Added only once the job is queued, so a Busy request leaves no entry behind.
  data.pending[id] = PendingExtensionRequest{profile, target};
  // Happens when the job is accepted, without waiting for its result.
  if (erase_restoration && state.ports.engine) {
    static_cast<void>(state.ports.engine->erase_discard_restoration(profile));
  }
}

void refuse_pending_extension_data(ShellState& state) {
  // The map is emptied before any answer is posted. A result that arrives later finds no entry and
  // is dropped, so no target is answered twice.
  for (const auto& [id, request] : std::exchange(state.extension_data.pending, {})) {
    post_extension_data_answer(state, request.profile, request.reply_target, extension_answer::Refused{});
  }
}

void post_extension_data_answer(ShellState& state, ProfileId profile, std::uint64_t reply_target,
                                const ExtensionDataAnswer& answer) {
  // A missing engine is treated like a refusal: the answer is logged as not admitted and not sent
  // again.
  const std::uint8_t refused =
      state.ports.engine ? state.ports.engine->answer_extension_data(profile, reply_target, answer) : kEngineNotAdmitted;
  if (refused != 0) base::write_log_line(kExtensionAnswerNotAdmitted);
}

StoreReadChange extension_change_for_subscribers(ProfileId profile, std::uint64_t request,
                                                 ExtensionDataChange change) {
  // Resource changes test the subscription's second flag; history changes, as everything else, the first.
  const StoreChangeKind reader_kind =
      change.kind == ExtensionChangeKind::resource ? StoreChangeKind::resources : StoreChangeKind::history;
  ShellMessage notice(kStoreReadResult);
  notice.set_word(16, kStoreChangeNotice).set_word(24, request);
  // The reader kind is worked out before this line because the change is moved away here.
  notice.attach(32, ExtensionChangeNotice{profile, std::move(change)});
  return StoreReadChange{profile, reader_kind, std::move(notice)};
}

void post_extension_data_change(ShellState& state, ProfileId profile, const ExtensionDataChange& change) {
  const auto flags = extension_data_subscription(state, profile);
  // The subscription may have been dropped or narrowed since the job ran, so the flag is tested
  // again on the current state.
  if (!flags || !(*flags)[static_cast<std::size_t>(change.kind)]) return;
  const std::uint8_t refused =
      state.ports.engine ? state.ports.engine->push_extension_data_change(profile, change) : kEngineNotAdmitted;
  if (refused != 0) base::write_log_line(kExtensionChangeNotAdmitted);
}

std::optional<ExtensionSubscriptionFlags> extension_data_subscription(const ShellState& state, ProfileId profile) {
  const auto found = state.extension_data.subscriptions.find(profile);
  if (found == state.extension_data.subscriptions.end()) return std::nullopt;
  return found->second;
}

void set_extension_data_subscription(ShellState& state, ProfileId profile, ExtensionSubscriptionFlags flags) {
  // All flags off means no subscription, so the entry is erased rather than stored. Flags of
  // {false, true} are kept and let only resource changes through.
  if (flags == ExtensionSubscriptionFlags{}) {
    state.extension_data.subscriptions.erase(profile);
  } else {
    state.extension_data.subscriptions[profile] = flags;
  }
  // Jobs have no access to the shell state and read the lanes' copy, so clearing must reach it as
  // well.
  if (state.read_lanes) set_extension_data_subscription(*state.read_lanes, profile, flags);
}

void notify_address_recorded(ShellState& state, ProfileId profile, std::string_view address, std::string_view title) {
  const auto flags = extension_data_subscription(state, profile);
  // Without a subscriber for address changes no job is queued at all.
  if (!flags || !(*flags)[static_cast<std::size_t>(ExtensionChangeKind::address)] || !state.read_lanes) return;
  // The views are copied into strings because the job can outlive the caller's text. If the queue
  // doesn't take the job, the notice is simply skipped.
  static_cast<void>(queue_store_read_job(
      *state.read_lanes, StoreReadKind::extension_data,
      extension_store_job(state.read_lanes, profile, kAddressNotificationId,
                          ExtensionAddressRecord{std::string(address), std::string(title)})));
}

ExtensionDataAnswer restore_recently_closed_for_extension(ShellState& state, ShellModel& model, ProfileId profile,
                                                          const std::optional<std::string>& item) {
  std::optional<core::ids::ClosedSessionId> id;
  if (item) {
    // A malformed id is refused rather than treated as absent, since an absent one takes the path
    // that names no particular entry.
    if (!is_id_text(*item)) return extension_answer::Refused{};
    auto read = core::ids::ClosedSessionId::read_text(*item);
    if (!read) return extension_answer::Refused{};
    id = *read;
  }
  const core::BoundedClosedTab* entry = find_closed_tab(state.tables.recently_closed, profile, id);
  if (entry == nullptr) return extension_answer::Refused{};
  const auto window = state.tables.focused_window
                          ? state.tables.windows.records.find(*state.tables.focused_window)
                          : state.tables.windows.records.end();
  // The reopen calls below are given no profile or window, so the focused window must belong to
  // the asking profile before they run.
  if (window == state.tables.windows.records.end() || window->second.profile != profile) {
    return extension_answer::Refused{};
  }
  core::BoundedClosedTab restored = *entry;  // the reopen takes the record out of the list
  const OperationAnswer answer = id ? reopen_closed_tab_by_id(state, model, *id) : reopen_closed_tab(state, model);
  // Any outcome other than Rejected counts as restored and returns the copy taken above.
  if (answer.outcome == ipc::OperationOutcome::Rejected) return extension_answer::Refused{};
  return extension_answer::Restored{std::move(restored)};
}

// Returns true once the message is consumed, even when nobody waits for it any more. False means
// another kind or variant, or a payload that could not be detached.
bool take_extension_data_read_result(ShellState& state, ShellMessage& message) {
  if (message.kind() != kStoreReadResult) return false;
  const std::uint64_t variant = message.word(16);
  if (variant == kExtensionDataResult) {
    auto result = message.detach<ExtensionDataReadResult>(32);
    if (!result) return false;
    auto& pending = state.extension_data.pending;
    const auto found = pending.find(message.word(24));
    // The entry is gone, for instance after refuse_pending_extension_data, so the result is
    // dropped without an answer.
    if (found == pending.end()) return true;
    // Copied first because erasing the entry invalidates the iterator.
    const PendingExtensionRequest request = found->second;
    pending.erase(found);
    post_extension_data_answer(state, request.profile, request.reply_target,
                               extension_answer::Stored{std::move(result->result)});
    return true;
  }
  if (variant == kStoreChangeNotice) {
    auto notice = message.detach<ExtensionChangeNotice>(32);
    if (!notice) return false;
    post_extension_data_change(state, notice->profile, notice->change);
    return true;
  }
  return false;
}

}  // namespace nomvel::app
