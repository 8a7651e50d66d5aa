/*
 * Holds the bodies of short host tasks: view discarding, reloads, input decisions, profile
 * records, cookie transfer expiry, browser exits, window walks and extension messages. They work
 * on tables and native services passed in by the caller. A task may run long after it was posted,
 * so those that name a view, profile or transfer look it up again and return quietly when the
 * entry is gone or, where one is recorded, its generation has moved on.
 */
#include "nomvel/engine/host_small_tasks.hpp"

#include <utility>

#include "nomvel/engine/agent_operation_task.hpp"
#include "nomvel/engine/view_reports.hpp"
#include "nomvel/platform/win32/window_system.hpp"

namespace nomvel::engine {

namespace host_small_tasks {

// Settles the probe once; the answer ends its timeout too, so a late timeout finds nothing left to do.
void settle_probe(DiscardProbeRecord& probe, DiscardProbeNative& native, const ViewKey& view,
                  std::optional<std::string> answer) {
  if (probe.settled) return;
  // Set before the native calls, so a settlement that comes back in through them finds the probe
  // settled.
  probe.settled = true;
  // Without an answer the timer stays in place, which is how the timeout task recognises its own
  // settlement.
  if (answer && probe.timer) native.cancel_native_timer(*std::exchange(probe.timer, std::nullopt));
  native.take_probe_settlement(view, std::move(answer));
}

}  // namespace host_small_tasks

void discard_timer_task(DiscardSchedule& schedule, DiscardProbeNative& native, const ViewKey& view,
                        std::uint64_t generation) {
  const auto entry = schedule.entries.find(view);
  // A timer from an earlier generation must not act on the entry that has since replaced it.
  if (entry == schedule.entries.end() || entry->second.generation != generation) return;
  if (schedule.exempt.contains(view)) {
    // The handle is copied out because erasing the entry invalidates the iterator.
    const std::optional<NativeTimerHandle> timer = entry->second.timer;
    schedule.entries.erase(entry);
    if (timer) native.cancel_native_timer(*timer);
    return;
  }
  entry->second.timer.reset();
  schedule.waiting.erase(view);
  native.probe_discard_safety(view);
}

void discard_probe_timeout_task(DiscardSchedule& schedule, DiscardProbeNative& native, const ViewKey& view,
                                std::uint64_t generation) {
  const auto probe = schedule.probes.find(view);
  if (probe == schedule.probes.end() || probe->second.generation != generation) return;
  host_small_tasks::settle_probe(probe->second, native, view, std::nullopt);
  // An answer clears the timer, so a handle still present means that none came first. Only then is
  // the probe marked as timed out.
  if (probe->second.timer) {
    probe->second.timed_out = true;
    native.cancel_native_timer(*std::exchange(probe->second.timer, std::nullopt));
  }
}

void discard_probe_answer_task(DiscardSchedule& schedule, DiscardProbeNative& native, const ViewKey& view,
                               std::uint64_t generation, std::string answer) {
  const auto probe = schedule.probes.find(view);
  if (probe == schedule.probes.end() || probe->second.generation != generation) return;
  // An answer that arrives after the timeout still finds its generation, but is dropped there
  // because the probe is settled.
  host_small_tasks::settle_probe(probe->second, native, view, std::move(answer));
}

void view_reload_task(ReportHost& host, const ViewReloadRequest& request, bool hard) {
  // The flag is shared, so a reload can be withdrawn between posting and running. A missing flag
  // counts as withdrawn.
  if (!request.wanted || !request.wanted->load(std::memory_order_acquire)) return;
  native_reload_or_history(host, request.view, hard ? ReloadKind::HardReload : ReloadKind::Reload);
}

std::uint8_t input_decision(bool live, bool foreground, std::uint8_t kind) {
  // The kind indexes the table, so a value at or past its size must be turned away before the
  // lookup.
  if (!live || !foreground || kind >= kForegroundInputDecisions.size()) return kInputDecisionDefault;
  return kForegroundInputDecisions[kind];
}

std::uint8_t answer_input_decision(platform::win32::WindowSystem& windows, platform::win32::HWND window, bool live,
                                   std::uint8_t kind) {
  if (!live) return kInputDecisionDefault;
  // Windows may report no foreground window at all; without the first test, a missing window would
  // compare equal to that and count as foreground.
  const bool foreground = window != platform::win32::kNoWindow && windows.GetForegroundWindow() == window;
  return input_decision(live, foreground, kind);
}

bool first_navigation_matches(std::string_view first, std::string_view second) {
  // Not symmetric: a second address of about:blank matches any first one, but a first of
  // about:blank matches nothing except itself.
  return first == second || second == "about:blank";
}

void clear_pending_mark_task(PendingMarkTable& table, const ViewKey& key, bool both) {
  const auto found = table.find(key);
  if (found == table.end()) return;
  found->second.pending = false;
  if (both) found->second.second = false;
}

bool answer_state_change_task(const StateChangeCallback& callback, const StateChangeRecord& record) {
  if (!callback) return false;
  // The plain answer carries no details, even if the record holds some.
  if (!record.detailed) return callback->deliver(StateChangeAnswer{kStateChangeDone, std::nullopt});
  return callback->deliver(StateChangeAnswer{kStateChangeDetailed, record.details});
}

void replace_profile_key_set_task(ProfileTaskTables& tables, const ViewKey& profile, ProfileKeySet keys) {
  // A late task must not create an entry again for a tombstoned profile.
  if (tables.tombstoned.contains(profile)) return;
  tables.key_sets[profile] = std::move(keys);
}

bool store_profile_record_task(ProfileTaskTables& tables, const ViewKey& profile, std::shared_ptr<void> record) {
  if (tables.tombstoned.contains(profile)) return false;
  // Replacing comes before the limit test, so a profile that already has a record can update it
  // when the table is full.
  if (const auto found = tables.records.find(profile); found != tables.records.end()) {
    found->second = std::move(record);
    return true;
  }
  if (tables.records.size() >= kProfileRecordLimit) return false;
  tables.records.emplace(profile, std::move(record));
  return true;
}

void cookie_transfer_settle_task(CookieTransferTable& transfers, AgentCookieNative& cookies, std::uint64_t transfer) {
  const auto found = transfers.find(transfer);
  if (found == transfers.end()) return;
  const SharedCookieTransfer& state = found->second.state;
  if (!state || state->finished.load()) return;
  // The exchange needs a variable because it writes the value it found back into it. Only a
  // waiting transfer becomes expired, but the native cancel follows either way, and the entry
  // stays in the table.
  std::uint8_t waiting = kCookieTransferWaiting;
  (void)state->state.compare_exchange_strong(waiting, kCookieTransferExpired);
  cookies.cancel_cookie_transfer(state);
}

// Handles the end of a profile's browser in one of two ways. A failed exit, or one whose
// generation is no longer current, drops the pending starts and views and releases the native
// record. A normal exit of the current generation collects downloads, releases the record and then
// registers the exit.
void release_profile_native_task(ProfileNativeTables& tables, ProfileExitServices& services,
                                 const ProfileExitTask& task) {
  if (services.host_closed()) return;
  // The erasure is asked to take over only for a tombstoned profile; if it does, the tables are
  // left to it.
  if (services.profile_tombstoned(task.profile) && services.erasure_takes_exit_over(task.profile)) return;
  const auto native = tables.natives.find(task.profile);
  const auto generation = tables.generations.find(task.profile);
  const bool native_matches = native != tables.natives.end() && native->second == task.native;
  const bool generation_matches = generation != tables.generations.end() && generation->second == task.generation;
  // A failed exit names the generation that failed; a normal one the environment that ended.
  if (task.failed ? !generation_matches : !native_matches) return;
  // Possible only for a normal exit: its native record still matches, but the profile has moved to
  // another generation. The old generation is then retired by name.
  const bool generation_changed = !generation_matches;
  if (generation_changed && task.generation) services.retire_generation(task.profile, task.generation);
  // Looks the record up again, since the service calls before it may have changed the table. The
  // row is erased before the record is handed over, so the service no longer finds it there.
  const auto release = [&] {
    const auto current = tables.natives.find(task.profile);
    if (current == tables.natives.end()) return;
    const SharedProfileNative record = std::move(current->second);
    tables.natives.erase(current);
    services.release_native_record(task.profile, record);
  };
  if (task.failed || generation_changed) {
    tables.pending_starts.erase(task.profile);
    tables.pending_views.erase(task.profile);
    release();
    return;
  }
  // The downloads of the ended browser are collected while its record still stands.
  services.collect_platform_downloads(task.profile);
  release();
  services.register_generation_exit(task.profile, task.generation);
}

// Visits the descendants depth first, a window before its children, and never checks the parent
// itself. The result of the check is ignored, so returning false does not end the walk.
void enumerate_child_windows(platform::win32::WindowSystem& windows, platform::win32::HWND parent,
                             const std::function<bool(platform::win32::HWND)>& check) {
  namespace w32 = platform::win32;
  for (w32::HWND child = windows.GetWindow(parent, w32::GW_CHILD); child != w32::kNoWindow;
       child = windows.GetWindow(child, w32::GW_HWNDNEXT)) {
    if (check) static_cast<void>(check(child));
    enumerate_child_windows(windows, child, check);
  }
}

void extension_popup_hover_task(platform::win32::WindowSystem& windows, const platform::win32::RECT& popup,
                                platform::Clock::time_point now, std::optional<platform::Clock::time_point>& hovered,
                                const std::function<void()>& popup_step) {
  platform::win32::POINT cursor;
  // The right and bottom edges are outside: for a popup from 100 to 300, x = 299 is a hover and
  // 300 is not. If the cursor cannot be read, its coordinates are not looked at and the last hover
  // time stands.
  if (windows.GetCursorPos(&cursor) != platform::win32::FALSE && cursor.x >= popup.left && cursor.x < popup.right &&
      cursor.y >= popup.top && cursor.y < popup.bottom) {
    hovered = now;
  }
  // Runs whether or not the cursor is inside, and after the hover time is updated, so the step
  // sees the new value.
  if (popup_step) popup_step();
}

bool forward_extension_worker_message(base::Sender<ExtensionWorkerMessage> channel,
                                      std::shared_ptr<ExtensionWorkerObject> object, ExtensionWorkerMessage message) {
  // Read before the message is moved into the channel.
  const bool first = message.kind == kExtensionWorkerFirstKind;
  const bool sent = channel.try_send(std::move(message)).has_value();
  // Follows the first message even when the send failed; the caller learns of the failure from the
  // result.
  if (first && object) object->follow_first_kind();
  return sent;
}

}  // namespace nomvel::engine
