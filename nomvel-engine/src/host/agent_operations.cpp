/*
 * Runs navigate, suspend, resume, recover, close and cancel operations on a WebView2 view and
 * settles them with terminal events. An operation's stamp is checked against the entry's admitted
 * stamp; a navigation, suspend or recovery then takes a pending slot in the entry, with a timer
 * and a callback cell. The view's events or the timer later settle that slot, and whichever comes
 * first empties it, so the other finds no matching record and returns. The gate cell follows the
 * same navigation beside the entry, so slot and gate have to be opened and retired together.
 * Entries live in the host's map and are found by ViewKey; code that calls out looks them up again
 * instead of keeping a pointer.
 */
#include "nomvel/engine/agent_operations.hpp"

#include <utility>

#include "nomvel/core/utf8.hpp"
#include "nomvel/engine/agent_action_channel.hpp"
#include "nomvel/engine/engine_timeouts.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/operation_records.hpp"
#include "nomvel/platform/webview2/webview2.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

namespace {

namespace wv2 = platform::webview2;

// ---- Answers ------------------------------------------------------------------------------------------------------

// The operation's stamp tail can carry a result only with its marker at 2 or more and a mode byte other than 3.
bool operation_tail_well_formed(WindowsAgentOperation& operation) {
  return operation.state
      .recover([](WindowsAgentOperationState& s, bool) {
        return s.request && s.request->state_byte >= 2 && s.request->second_part &&
               s.request->second_part->kind != 3;
      });
}

// A result event made from the operation's own request, so that it matches only that operation.
AgentTerminalEvent result_for(WindowsAgentOperation& operation, std::uint8_t type, std::uint8_t code) {
  // An operation that holds no request still yields an event, with just the type, the outcome and
  // the present flag filled in.
  AgentTerminalEvent event;
  event.type = type;
  event.outcome = code;
  event.present = true;
  operation.state.recover([&](WindowsAgentOperationState& s, bool) {
    if (!s.request) return;
    event.identity = s.request->identity;
    event.operation_id = s.request->operation_id;
    event.steps_recorded = s.request->steps_recorded;
    event.tag = s.request->tag;
    event.first_part = s.request->first_part;
    event.second_part = s.request->second_part;
  });
  return event;
}

// A kind-2 result carrying the tail and `code`; a malformed tail closes the operation with 6 instead.
void answer_lifecycle(WindowsAgentOperation& operation, std::uint8_t code) {
  if (!operation_tail_well_formed(operation)) {
    close_agent_operation(operation, kAgentNativeFailure);
    return;
  }
  (void)match_agent_terminal(operation, result_for(operation, kAgentLifecycleResult, code));
}

// A navigation's result: the committed location with 11, or the failure kind.
void answer_navigation(WindowsAgentOperation& operation, std::uint8_t code, const std::string& location) {
  if (!operation_tail_well_formed(operation)) {
    close_agent_operation(operation, kAgentNativeFailure);
    return;
  }
  AgentTerminalEvent event = result_for(operation, kAgentNavigationResult, code);
  event.text = location;
  // The flag marks a failure: it stays false with kAgentAccepted and is true with any other code,
  // for which the caller passes an empty location.
  event.flags[0] = code != kAgentAccepted;
  (void)match_agent_terminal(operation, std::move(event));
}

// A null operation is passed over, so the settling paths can close whatever a slot held without
// testing it first.
void close_with(const SharedAgentOperation& operation, std::uint8_t code) {
  if (operation) close_agent_operation(*operation, code);
}

// The slot is emptied before the cancel call, so a second call on the same slot does nothing.
void cancel_slot_timer(std::optional<NativeTimerHandle>& timer) {
  if (auto handle = std::exchange(timer, std::nullopt)) cancel_native_timer(*handle);
}

// Closes the view's native lifecycle gate and the gate cell's lifecycle with it.
void close_lifecycle(AgentOperations& ops, AgentContextEntry& entry) {
  ops.host.native.close_lifecycle_gate(entry.native);
  // handle_agent_location_change reads this side through lifecycle_closed() and drops source
  // changes that arrive after it is set.
  entry.native.gate_cell->close_lifecycle();
}

// The pointer leads into the host's map and is good just as long as the entry stays there. After a
// call that may run other operations, look it up again.
AgentContextEntry* entry_of(AgentOperations& ops, const ViewKey& identity) {
  const auto found = ops.host.agents.find(identity);
  return found == ops.host.agents.end() ? nullptr : &found->second;
}

// ---- Checks -------------------------------------------------------------------------------------------------------

bool entry_busy(const AgentContextEntry& entry) {
  // The four slots exclude one another: a new operation is refused while one is taken, and
  // cancellation and page loss treat two filled slots as a broken state.
  return entry.pending_navigation || entry.pending_recovery || entry.pending_suspend || entry.cookie_transfer;
}

// This is apart from cookie_transfer, which entry_busy covers; the lifecycle checks and publishing
// test both.
bool cookie_slot_in_use(const AgentContextEntry& entry) { return entry.cookie_callback != nullptr; }

bool locations_match(const std::string& committed, const std::string& target) {
  // Equal text is accepted before parsing, so two identical strings match even if url::parse
  // rejects them. Otherwise two spellings match when they serialize to the same href.
  if (committed == target) return true;
  const auto a = url::parse(committed);
  const auto b = url::parse(target);
  return a && b && a->href() == b->href();
}

// What the view reports of a page is read within 8,192 UTF-16 units; a longer or malformed text is no address, which no
// gate admits.
constexpr std::size_t kAgentGateAddressUnits = 8'192;

// The gate compares serialized addresses, so a target and what the view reports compare as parsed.
std::string agent_gate_address(std::string_view text) {
  // A UTF-16 unit needs at most three bytes of UTF-8 (a four-byte sequence makes two units), so
  // text above 3 * 8,192 = 24,576 bytes cannot fit the limit and is turned away without being
  // counted.
  if (text.size() > 3 * kAgentGateAddressUnits) return {};
  const auto units = core::utf8::count_utf16_units(text);
  if (!units || *units > kAgentGateAddressUnits) return {};
  const auto parsed = url::parse(text);
  // Readable text that does not parse is handed on unchanged, so it is not confused with the empty
  // answer for text that is too long or malformed.
  return parsed ? std::string(parsed->href()) : std::string(text);
}

std::optional<AgentGateTarget> agent_gate_target_of(const std::string& text,
                                                    std::optional<NavigationScope> scope = std::nullopt) {
  // Empty text means no target at all, which begin_agent_recovery relies on for an entry without a
  // location. Text that is present but unreadable still gives a target, with an empty address.
  if (text.empty()) return std::nullopt;
  return AgentGateTarget{agent_gate_address(text), std::move(scope)};
}

bool same_origin(const std::string& a, const std::string& b) {
  const auto x = url::parse(a);
  const auto y = url::parse(b);
  // An opaque origin in the first address, such as that of a data: URL, matches nothing, not even
  // the same address again.
  return x && y && !x->has_opaque_origin() && x->origin() == y->origin();
}

// The replacement base: identity, owner word, mode and both generation values equal, c2 and c4 two ahead; c1 and c5
// one ahead (strict) or equal (navigation mode). c3 is the owner word of the stamp itself and must not move either.
bool stamp_rejoins(const StoredAgentStamp& base, const StoredAgentStamp& next, bool strict) {
  // The array index is one below the number in the comment above. With base counters 4, 7, 1, 9, 3
  // a strict stamp has to carry 5, 9, 1, 11, 4 and a navigation stamp 4, 9, 1, 11, 3.
  const auto& a = base.stamp;
  const auto& b = next.stamp;
  if (a.identity != b.identity || a.generation != b.generation || a.mode != b.mode || base.owner != next.owner ||
      a.counters[2] != b.counters[2]) {
    return false;
  }
  const auto ahead = [](std::uint64_t from, std::uint64_t to, std::uint64_t step) {
    // The first test keeps the sum from wrapping: from = UINT64_MAX - 1 with step 2 is answered
    // false instead of being compared with 0.
    return from <= UINT64_MAX - step && to == from + step;
  };
  const std::uint64_t side = strict ? 1 : 0;
  return ahead(a.counters[1], b.counters[1], 2) && ahead(a.counters[3], b.counters[3], 2) &&
         ahead(a.counters[0], b.counters[0], side) && ahead(a.counters[4], b.counters[4], side);
}

// ---- The view -----------------------------------------------------------------------------------------------------

enum class ViewRunState : std::uint8_t { Unknown, Running, Suspended };

// Suspending needs the WebView_3 interface. Null covers both a missing view and a view without
// that interface, and the callers below turn it into Unknown or an abandoned suspend.
wv2::WebView_3* suspension_of(AgentNativeContext& context) {
  if (!context.web_view) return nullptr;
  auto three = context.web_view->as_WebView_3();
  return three ? *three : nullptr;
}

// The view's suspended flag while it is still placed in a host window.
ViewRunState query_agent_suspended(AgentNativeContext& context) {
  if (!context.controller) return ViewRunState::Unknown;
  const auto parent = context.controller->get_ParentWindow();
  wv2::WebView_3* suspension = suspension_of(context);
  // A view without a parent window is Unknown whatever its suspended flag says, so it is not taken
  // for running or suspended.
  if (!parent || *parent == wv2::HWND{} || suspension == nullptr) return ViewRunState::Unknown;
  const auto suspended = suspension->get_IsSuspended();
  if (!suspended) return ViewRunState::Unknown;
  return *suspended ? ViewRunState::Suspended : ViewRunState::Running;
}

// A successful Resume is not taken as proof: the flag is read again, so the result can still be
// Suspended or Unknown and the caller has to test for Running.
ViewRunState resume_agent_view(AgentNativeContext& context) {
  wv2::WebView_3* suspension = suspension_of(context);
  if (suspension == nullptr || suspension->Resume() != wv2::S_OK) return ViewRunState::Unknown;
  return query_agent_suspended(context);
}

// True means that the view took the request, not that the page loaded. The end of the navigation
// arrives through the handlers that watch_agent_view registers.
bool navigate_agent_view(AgentNativeContext& context, const std::string& url) {
  return context.web_view && context.web_view->Navigate(url) == wv2::S_OK;
}

// No view, a failed read and an empty source all come back as nullopt, so a caller has one case to
// handle for an address that cannot be used.
std::optional<std::string> agent_view_url(AgentNativeContext& context) {
  if (!context.web_view) return std::nullopt;
  auto source = context.web_view->get_Source();
  if (!source || source->empty()) return std::nullopt;
  return *source;
}

// A timer or native callback's way back to the host: through the operations' deferral when they have one, and
// nothing once the operations are gone. The callback's arguments are plain values, copied into the deferred run.
template <class F>
auto on_ops(AgentOperations& ops, F body) {
  // The returned callable holds a weak reference to the anchor and its own copy of defer, so it
  // touches nothing of `ops` after this function returns.
  return [weak = std::weak_ptr<AgentOperations*>(ops.anchor), defer = ops.defer,
          body = std::move(body)](auto... args) mutable {
    // The body is copied into each run because one callable may fire many times, as the
    // source-change handler does.
    auto run = [weak, body, args...]() mutable {
      if (auto alive = weak.lock()) body(**alive, args...);
    };
    // A true answer means that defer has taken the run. Without a defer, or when it answers false,
    // the body runs right here, inside the timer or native callback.
    if (defer && defer(run)) return;
    run();
  };
}

// Takes a running cookie transfer out of the admitted requests; false when it is not there.
bool finish_cookie_request(AgentOperations& ops, const ViewKey& identity) {
  return ops.host.admitted_cookie_requests.erase(identity) == 1;
}

std::uint8_t navigation_timeout_kind() { return kAgentNativeFailure; }

}  // namespace

// Flattens a stamp into fourteen words: identity, the two generation pairs, mode, five counters,
// owner and tag. The gate is opened and retired with words from this function, so the order here
// has to stay the same for both, and it is also what failure reports and cancel results carry.
AgentStampWords agent_stamp_words(const StoredAgentStamp& stored) {
  const AgentLifecycleStamp& s = stored.stamp;
  return {s.identity.high,      s.identity.low,       s.generation[0].high, s.generation[0].low,
          s.generation[1].high, s.generation[1].low,  s.mode,               s.counters[0],
          s.counters[1],        s.counters[2],        s.counters[3],        s.counters[4],
          stored.owner,         stored.tag};
}

// The sink's result callback is copied into the task, so the task does not depend on the sink
// being alive when it runs. The returned flag tells post_agent_state_notice whether the notice was
// queued.
bool post_agent_state_notice_to_host(const AgentStateNotice& notice, const AgentRuntimeSink& sink) {
  return post_to_engine_host(HostTaskClass::AgentCallback,
                             HostTaskKey::plain(HostTaskKeyKind::AgentStateNotice, notice.identity),
                             [notice, result = sink.result](EngineHost&) {
                               // With no callback set, the notice is dropped in the task, and the
                               // post has already counted as a success.
                               if (result) result(notice);
                             });
}

// Reports a page loss to the runtime, and does nothing when the answer port has no capacity or no
// failure callback is set. The stamp comes from the caller (the native stamp at once, or the
// rejoining stamp for a deferred loss), the owner from the entry, and the tag goes out as 0.
void fail_agent_port_with_stamp(const AgentContextEntry& entry, const AgentLifecycleStamp& stamp) {
  if (!agent_port_capacity(entry.answer_sink) || !entry.runtime_sink.failure) return;
  entry.runtime_sink.failure(AgentPortFailure{kAgentPortFailureWithStamp,
                                              agent_stamp_words(StoredAgentStamp{stamp, entry.owner, 0})});
}

// Tells the runtime where the view stands, provided that nothing holds the entry. The settling
// functions call it last, after they have emptied their slot, since a filled slot would make it
// return here without a notice.
void publish_agent_context(AgentOperations& ops, const ViewKey& identity) {
  AgentContextEntry* entry = entry_of(ops, identity);
  // confirm_free() stands last in the chain, so the cell is asked after the entry's own state has
  // proved idle.
  if (entry == nullptr || entry->flags.renderer_lost || entry_busy(*entry) ||
      entry->lifecycle.state != kAgentActive || cookie_slot_in_use(*entry) || !entry->native.gate_cell->confirm_free()) {
    return;
  }
  if (entry->pending_location.empty()) return;  // a notice without a location is not posted
  // The final false tells this notice from the one for a replacement, which carries true and the
  // admitted stamp in place of the native one.
  post_agent_state_notice(ops, *entry, AgentStateNotice{identity, entry->native_stamp, entry->pending_location, false});
}

void post_agent_state_notice(AgentOperations& ops, const AgentContextEntry& entry, const AgentStateNotice& notice) {
  // A notice that could not be posted ends in failing the entry's answer port, so the lost notice
  // does not pass in silence.
  if (!ops.post_notice(notice, entry.runtime_sink)) release_agent_port(entry.answer_sink);
}

void release_agent_port(const AgentPortHandle& port) {
  if (port.port) fail_agent_port_once(*port.port);
}

// Ends a cookie request with a refusal event built from its own request. An operation of another
// kind, or one without a request or an admission port, is reported as a host fault and closed with
// kAgentNativeFailure.
void refuse_agent_cookie_request(AgentOperations& ops, WindowsAgentOperation& request, std::uint8_t code) {
  std::optional<AgentTerminalEvent> refusal;
  const bool cookie = request.state.recover([&](WindowsAgentOperationState& s, bool) {
    if (s.kind != 1 || !s.request || !s.admission.port) return false;
    refusal = build_agent_terminal_event(*s.request, code);
    return true;
  });
  // When `cookie` is false, `refusal` is empty, and the || stops before it is dereferenced. The
  // same flag then picks which fault text is reported.
  if (!cookie || refusal->type != kAgentCookieRefusalResult) {
    report_host_fault(ops.host, cookie ? kAgentCookieRefusalContractText : kAgentCookieRefusalRequestText);
    close_agent_operation(request, kAgentNativeFailure);
    return;
  }
  (void)match_agent_terminal(request, std::move(*refusal));
}

// ---- Replacement rejoin and cancellation --------------------------------------------------------------------------

AgentRejoin rejoin_agent_replacement(AgentOperations& ops, const SharedAgentOperation& operation,
                                     const StoredAgentStamp& stamp, bool strict, bool pass_through) {
  // The two answers are `consumed` and `rejoined`. {false, false} means that no replacement was
  // pending and the caller checks the stamp itself; {true, false} means that the operation is
  // already closed and the caller must return; {false, true} means that the stamp was accepted and
  // stored, so the caller skips its own follow-up check.
  AgentContextEntry* entry = entry_of(ops, stamp.stamp.identity);
  if (entry == nullptr || !entry->flags.replacement_pending) return {false, false};
  AgentGateCell& cell = *entry->native.gate_cell;
  // The tag is taken from the incoming stamp, so it cannot make the two differ.
  const StoredAgentStamp base{entry->admitted_stamp, entry->owner, stamp.tag};
  // The mark is taken after the stamp has agreed. A contradicting stamp therefore leaves the mark,
  // the admitted stamp and replacement_pending as they were.
  if (!stamp_rejoins(base, stamp, strict) || !cell.take_replacement_mark()) {
    report_host_fault(ops.host, kAgentRejoinContradictedText);
    close_with(operation, kAgentNativeFailure);
    return {true, false};
  }
  entry->admitted_stamp = stamp.stamp;
  entry->flags.replacement_pending = false;
  if (!entry->flags.renderer_lost) {
    // A missing answer counts as a deferred owner. The operation then ends as stale, although its
    // stamp is already stored, and the entry is published again so that the runtime can go on from
    // the current state.
    if (cell.deferred_owner().value_or(true)) {
      close_with(operation, kAgentStale);
      publish_agent_context(ops, stamp.stamp.identity);
      return {true, false};
    }
    return {false, true};
  }
  // settle_lost_page defers a loss when it finds a replacement pending, so a lost page without
  // that flag contradicts the entry's history.
  if (!entry->flags.renderer_loss_deferred) {
    report_host_fault(ops.host, kAgentRejoinContradictedText);
    close_with(operation, kAgentNativeFailure);
    return {true, false};
  }
  // The deferred loss turns into a delivered one here. From now on a stamp two ahead is acceptable
  // to cancel and close, and recovery becomes possible.
  entry->flags.renderer_loss_deferred = false;
  entry->flags.renderer_loss_delivered = true;
  // Close asks for this, because a view whose page is gone can still be closed; the loss is then
  // not reported and the close goes ahead. For the other callers the loss is reported and their
  // operation ends as stale.
  if (pass_through) return {false, true};
  fail_agent_port_with_stamp(*entry, stamp.stamp);
  close_with(operation, kAgentStale);
  return {true, false};
}

// Ends whatever is pending on the entry and answers with the cancel's own code. `exact` is set
// after a rejoin, which has already stored this stamp, so equality is asked for; otherwise the
// stamp has to be one ahead, or two ahead once a page loss was delivered.
std::uint8_t cancel_agent_operations(AgentOperations& ops, const StoredAgentStamp& stamp, bool exact) {
  AgentContextEntry* entry = entry_of(ops, stamp.stamp.identity);
  if (entry == nullptr) return kAgentStale;
  const AgentLifecycleStamp& admitted = entry->admitted_stamp;
  const bool fits = exact ? admitted == stamp.stamp
                          : stamp_follows_by_one(admitted, stamp.stamp) ||
                                (entry->flags.renderer_loss_delivered && stamp_follows_by_two(admitted, stamp.stamp));
  // Nothing has been changed up to here, so a stale cancel leaves the running operation alone.
  if (!fits) return kAgentStale;

  close_lifecycle(ops, *entry);
  // `admitted` refers to this same field and reads as the new stamp from here on, which is why
  // `fits` is worked out before.
  entry->admitted_stamp = stamp.stamp;
  entry->flags.renderer_loss_delivered = false;
  entry->flags.renderer_loss_deferred = false;
  entry->flags.replacement_pending = false;
  AgentGateCell& cell = *entry->native.gate_cell;
  cell.reset_ownership();

  // The slots are emptied before any operation is closed, so a timer or completion arriving
  // meanwhile finds no record to settle.
  auto navigation = std::exchange(entry->pending_navigation, std::nullopt);
  auto recovery = std::exchange(entry->pending_recovery, std::nullopt);
  auto suspend = std::exchange(entry->pending_suspend, std::nullopt);
  // The cookie transfer is counted while it is still in the entry; it is taken out further down.
  const int pending = (navigation ? 1 : 0) + (recovery ? 1 : 0) + (suspend ? 1 : 0) + (entry->cookie_transfer ? 1 : 0);

  bool gates_retired = true;
  if (navigation) {
    cancel_slot_timer(navigation->timer);
    navigation->callback_cell->store(kAgentCellCancelled);
    // The retire call stands on the left of && so that it runs whatever the flag already holds.
    // The words must come from the record the gate was opened with.
    gates_retired = cell.retire_navigation(agent_stamp_words(navigation->record)) && gates_retired;
  }
  if (recovery) {
    cancel_slot_timer(recovery->timer);
    recovery->callback_cell->store(kAgentCellCancelled);
    gates_retired = cell.retire_recovery(agent_stamp_words(recovery->record), false) && gates_retired;
    // A cancelled recovery leaves the page lost. The lifecycle goes back to its default, the same
    // value a running view gets, so the loss is carried by the flag alone.
    entry->lifecycle = AgentLifecycle{};
    entry->flags.renderer_lost = true;
  }
  bool suspend_moved = true;
  if (suspend) {
    cancel_slot_timer(suspend->timer);
    std::uint8_t open = kAgentCellOpen;
    // The exchange fails if the suspend's completion has already claimed the cell, and the
    // cancellation then does not count as clean.
    suspend_moved = suspend->callback_cell->compare_exchange_strong(open, kAgentCellCancelMoved);
    if (!cookie_slot_in_use(*entry)) {
      // Parking the record lets handle_late_suspend_callback recognise a completion that is still
      // to come and put the view back to running. Until then the lifecycle stays at suspending, so
      // new work that needs an active view is refused.
      entry->parked_suspend = suspend->record;
      entry->lifecycle = AgentLifecycle{kAgentSuspending, suspend->record.stamp};
    }
  }
  // Starts as true because an entry without a transfer has nothing to find among the admitted
  // cookie requests.
  bool cookie_found = true;
  if (auto transfer = std::exchange(entry->cookie_transfer, nullptr)) {
    transfer->store(kAgentCellCancelled);
    cookie_found = finish_cookie_request(ops, stamp.stamp.identity);
  }
  // Example: one navigation whose gate retires gives pending = 1 and a clean end, so the
  // navigation closes with kAgentEndedCleanly and the cancel itself answers kAgentAccepted. Two
  // filled slots, or one failed retire, turn both into kAgentNativeFailure.
  const bool clean = pending <= 1 && gates_retired && suspend_moved && cookie_found;
  const std::uint8_t answer = clean ? kAgentEndedCleanly : kAgentNativeFailure;
  // The operations are closed last, when the entry and its gate are already settled, so whatever
  // their closing sets off sees a finished state.
  if (navigation) close_with(navigation->operation, answer);
  if (recovery) close_with(recovery->operation, answer);
  if (suspend) close_with(suspend->operation, answer);
  if (clean) return kAgentAccepted;
  report_host_fault(ops.host, kAgentCancellationText);
  return kAgentNativeFailure;
}

// Cancels and answers with a result that echoes the stamp. `operation` must not be null here,
// since it is dereferenced for the result.
void run_agent_cancel(AgentOperations& ops, const SharedAgentOperation& operation, const StoredAgentStamp& stamp) {
  const AgentRejoin rejoin = rejoin_agent_replacement(ops, operation, stamp, true, false);
  if (rejoin.consumed) return;
  // A rejoin has stored this very stamp, so its answer is passed on as `exact`.
  const std::uint8_t code = cancel_agent_operations(ops, stamp, rejoin.rejoined);
  AgentTerminalEvent event = result_for(*operation, kAgentCancelResult, code);
  event.words = agent_stamp_words(stamp);
  (void)match_agent_terminal(*operation, std::move(event));
}

// ---- Navigation ---------------------------------------------------------------------------------------------------

namespace {

using AgentTerminalSettler = void (*)(AgentOperations&, const ViewKey&, const StoredAgentStamp&,
                                      const AgentNavigationOutcome&);

// Records a pending navigation or recovery in `slot` and tells the view to go to `destination`. A navigate call that
// fails at once settles the terminal as failed, unless the native completion already claimed the callback cell.
void enter_pending_navigation(AgentOperations& ops, AgentContextEntry& entry,
                              std::optional<AgentPendingNavigation>& slot, const SharedAgentOperation& operation,
                              const std::string& target, const StoredAgentStamp& record, NativeTimerHandle timer,
                              const std::string& destination, AgentTerminalSettler settle) {
  // `target` is what the settlement later compares with, while `destination` is what the view
  // loads. They differ in a recovery without a recorded location, where the target is empty and
  // the view goes to about:blank.
  AgentPendingNavigation pending;
  pending.operation = operation;
  pending.gate = entry.native.navigation_gate;
  pending.target = target;
  pending.record = record;
  pending.timer = timer;
  // A handle to the cell is kept here because the pending record is moved into the slot, and the
  // slot may be emptied while the view is told to navigate.
  const AgentStateCell callback_cell = pending.callback_cell;
  // The slot has to be filled before the navigate call, because events raised during it look for
  // the pending record there.
  slot = std::move(pending);
  // Copied, since `entry` may be gone once the navigate call returns.
  const ViewKey identity = entry.identity;
  if (navigate_agent_view(entry.native, destination)) return;
  std::uint8_t open = kAgentCellOpen;
  // Losing this exchange means that the cell was claimed or cancelled in the meantime, and the
  // terminal is left to whoever did it.
  if (callback_cell->compare_exchange_strong(open, kAgentCellFailedAtOnce)) {
    settle(ops, identity, record, {true, kAgentNativeFailure, std::nullopt});
  }
}

}  // namespace

// Admits a navigation, arms its timer, opens the gate and then tells the view to go, in that
// order. A refusal before the stamp is stored leaves the admitted stamp where it was, unless a
// rejoin has already moved it; a later refusal still uses the stamp up.
void begin_agent_navigation(AgentOperations& ops, const SharedAgentOperation& operation,
                            const AgentNavigateRequest& request) {
  if (request.reserved != 0) {
    close_with(operation, kAgentUnsupported);
    return;
  }
  const ViewKey identity = request.stamp.stamp.identity;
  // Not strict: a navigation stamp that rejoins keeps c1 and c5 where they were, where a strict
  // one moves them by one.
  const AgentRejoin rejoin = rejoin_agent_replacement(ops, operation, request.stamp, false, false);
  if (rejoin.consumed) return;
  AgentContextEntry* entry = entry_of(ops, identity);
  const auto refuse = [&](std::uint8_t code) { close_with(operation, code); };
  if (entry == nullptr) return refuse(kAgentStale);
  // The order of these checks decides the answer. A view that has lost its page and is busy as
  // well answers stale, not busy.
  if (entry->flags.renderer_lost) return refuse(kAgentStale);
  if (entry_busy(*entry)) return refuse(kAgentBusy);
  if (entry->flags.identity_occupied) return refuse(kAgentOccupied);
  if (entry->lifecycle.state != kAgentActive) return refuse(kAgentNativeFailure);
  if ((entry->capabilities & kAgentCapabilityNavigate) == 0) return refuse(kAgentUnsupported);
  // After a rejoin the admitted stamp already equals the request's, so the check for a following
  // stamp would fail and is skipped.
  if (!rejoin.rejoined && !navigation_stamp_follows(entry->admitted_stamp, request.stamp.stamp)) {
    return refuse(kAgentStale);
  }
  entry->admitted_stamp = request.stamp.stamp;

  // The semantic document is rotated before the view is told to leave the page. A retired runtime
  // is not asked to rotate and ends the navigation as a host fault.
  if (entry->native.runtime_state == kSemanticRuntimeRetired || !ops.runtime.rotate_semantic_document(entry->native)) {
    report_host_fault(ops.host, kAgentNavigationRotateText);
    return refuse(kAgentNativeFailure);
  }
  const StoredAgentStamp record = request.stamp;
  // The timeout goes through the same settlement as a native completion. The record is captured by
  // value, because the request is gone when the timer fires and because the record is what tells
  // this navigation from a later one.
  auto timer = arm_agent_navigation_timeout(on_ops(ops, [identity, record](AgentOperations& o) {
    settle_agent_navigation_terminal(o, identity, record, {true, navigation_timeout_kind(), std::nullopt});
  }));
  if (!timer) return refuse(kAgentNativeFailure);
  // The entry is looked up again after arming. No slot holds the timer yet, so the refusals from
  // here on have to cancel it themselves.
  entry = entry_of(ops, identity);
  if (entry == nullptr) {
    cancel_native_timer(*timer);
    return refuse(kAgentStale);
  }
  AgentGateCell& cell = *entry->native.gate_cell;
  // The gate must know the target before the view starts, because the NavigationStarting handler
  // asks it whether the address may pass.
  if (!cell.open_navigation(agent_stamp_words(record), request.expected_document,
                            agent_gate_target_of(request.target, request.scope))) {
    cancel_native_timer(*timer);
    report_host_fault(ops.host, kAgentNavigationGateText);
    return refuse(kAgentNativeFailure);
  }
  enter_pending_navigation(ops, *entry, entry->pending_navigation, operation, request.target, record, *timer,
                           request.target, settle_agent_navigation_terminal);
}

// Ends the pending navigation for the timer, the native completion and a navigate call that failed
// at once. A record that no longer matches belongs to an operation already settled, and the call
// returns without a trace.
void settle_agent_navigation_terminal(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record,
                                      const AgentNavigationOutcome& outcome) {
  AgentContextEntry* entry = entry_of(ops, identity);
  if (entry == nullptr || !entry->pending_navigation || entry->pending_navigation->record != record) return;
  AgentPendingNavigation pending = *std::exchange(entry->pending_navigation, std::nullopt);
  cancel_slot_timer(pending.timer);
  AgentGateCell& cell = *entry->native.gate_cell;
  // The gate is retired on failure too; the answer matters in the success branch, where a gate
  // that did not retire turns the navigation into a fault.
  const bool retired = cell.retire_navigation(agent_stamp_words(record));
  if (outcome.failed) {
    // A failed navigation closes the lifecycle, so later source changes of this view are dropped
    // instead of being taken for a replacement.
    close_lifecycle(ops, *entry);
    answer_navigation(*pending.operation, outcome.kind, {});
  } else if (outcome.location && (outcome.admitted || locations_match(*outcome.location, pending.target)) &&
             retired) {
    // Both copies have to move together: pending_location is what gets published and what later
    // source changes are compared with, and native.location is where a recovery goes back to.
    entry->pending_location = *outcome.location;
    entry->native.location = *outcome.location;
    answer_navigation(*pending.operation, kAgentAccepted, *outcome.location);
  } else {
    // Reached when the outcome claims success but has no location, when its location is neither
    // admitted by the gate nor equal to the target, or when the gate would not retire.
    report_host_fault(ops.host, kAgentNavigationTerminalText);
    close_with(pending.operation, kAgentNativeFailure);
  }
  publish_agent_context(ops, identity);
}

// ---- Suspend and resume -------------------------------------------------------------------------------------------

namespace {

// The suspend and resume admissions share their first checks; the stamp rule and its storing follow them, before the
// remaining checks, so that a refused suspend or resume still advances the admitted stamp.
std::optional<std::uint8_t> admit_stamped_lifecycle(const AgentContextEntry* entry) {
  if (entry == nullptr) return kAgentStale;
  if ((entry->capabilities & kAgentCapabilitySuspend) == 0) return kAgentUnsupported;
  return std::nullopt;
}

// Shared by suspend, which wants kAgentActive, and resume, which wants kAgentSuspended. Returns
// the first refusal found, or kAgentAccepted when nothing stands in the way.
std::uint8_t lifecycle_checks(AgentOperations& ops, AgentContextEntry& entry, std::uint8_t wanted_state) {
  if (entry.flags.renderer_lost) return kAgentStale;
  if (entry_busy(entry)) return kAgentBusy;
  if (entry.flags.identity_occupied) return kAgentOccupied;
  if (entry.lifecycle.state != wanted_state) return kAgentNativeFailure;
  if (cookie_slot_in_use(entry)) return kAgentNativeFailure;
  // Asked for a suspend alone: a nonzero load class refuses it as busy, while a resume has no page
  // load to wait for.
  if (wanted_state == kAgentActive && classify_agent_load(ops.host, entry) != 0) return kAgentBusy;
  return kAgentAccepted;
}

// Sets the lifecycle state from what the view says of itself; `stamp` is the suspend's, for an unknown answer.
void set_state_from_view(AgentContextEntry& entry, ViewRunState state, const AgentLifecycleStamp& stamp) {
  switch (state) {
    case ViewRunState::Running: entry.lifecycle = AgentLifecycle{}; break;
    case ViewRunState::Suspended: entry.lifecycle = AgentLifecycle{kAgentSuspended, std::nullopt}; break;
    // The stamp is kept with the state so that a late completion of the same suspend can still be
    // matched to it.
    case ViewRunState::Unknown: entry.lifecycle = AgentLifecycle{kAgentSuspending, stamp}; break;
  }
}

}  // namespace

// Starts a suspend that ends in one of two ways: the completion handler settles it, or the timer,
// or a refusal by the view, abandons it. An accepted request uses up its stamp even if a later
// check refuses it.
void begin_agent_suspend(AgentOperations& ops, const SharedAgentOperation& operation,
                         const AgentLifecycleRequest& request) {
  const ViewKey identity = request.stamp.stamp.identity;
  const AgentRejoin rejoin = rejoin_agent_replacement(ops, operation, request.stamp, true, false);
  if (rejoin.consumed) return;
  AgentContextEntry* entry = entry_of(ops, identity);
  if (auto refusal = admit_stamped_lifecycle(entry)) return close_with(operation, *refusal);
  if (!rejoin.rejoined && !stamp_follows_by_one(entry->admitted_stamp, request.stamp.stamp)) {
    return close_with(operation, kAgentStale);
  }
  entry->admitted_stamp = request.stamp.stamp;
  if (const std::uint8_t code = lifecycle_checks(ops, *entry, kAgentActive); code != kAgentAccepted) {
    return close_with(operation, code);
  }

  AgentPendingSuspend pending;
  pending.operation = operation;
  pending.record = request.stamp;
  // The completion captures this handle, so it can tell whether its suspend was settled or
  // cancelled even when the slot is already empty.
  const AgentStateCell cell = pending.callback_cell;
  const StoredAgentStamp record = request.stamp;
  auto timer = arm_host_operation_timeout(on_ops(ops, [identity, record](AgentOperations& o) {
    abandon_agent_suspend(o, identity, record);
  }));
  // Nothing has been put into the entry yet apart from the stamp, so closing the operation is
  // enough.
  if (!timer) return close_with(operation, kAgentNativeFailure);
  pending.timer = timer;
  entry->pending_suspend_stamp = record.stamp;
  // Filled before TrySuspend, so a completion that runs during the call finds its record.
  entry->pending_suspend = std::move(pending);

  wv2::WebView_3* suspension = suspension_of(entry->native);
  const bool stays_pending =
      suspension != nullptr &&
      suspension->TrySuspend(on_ops(ops, [identity, record, cell](AgentOperations& o, wv2::Hr hr, bool done) {
        // Both the result code and the success flag have to agree before the completion counts as
        // a suspend.
        settle_agent_suspend_callback(o, identity, record, cell, hr == wv2::S_OK && done);
      })) == wv2::S_OK;
  // Without the interface, or when TrySuspend refuses, no completion is waited for and the suspend
  // is given up at once instead of at the timeout.
  if (!stays_pending) abandon_agent_suspend(ops, identity, record);
}

// Gives up a suspend that did not complete, tries to have the view running again and answers with
// a failure whatever state the view ends in.
void abandon_agent_suspend(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record) {
  AgentContextEntry* entry = entry_of(ops, identity);
  // Comparing the record keeps the timer of an earlier suspend from abandoning a later one.
  if (entry == nullptr || !entry->pending_suspend || entry->pending_suspend->record != record) return;
  AgentPendingSuspend pending = *std::exchange(entry->pending_suspend, std::nullopt);
  cancel_slot_timer(pending.timer);
  // A completion arriving later cannot claim the cell any more and is led to
  // handle_late_suspend_callback.
  pending.callback_cell->store(kAgentCellCancelled);
  // A completion still on its way is late now: it finds the record parked and puts the view back to running.
  entry->parked_suspend = record;
  ViewRunState state = query_agent_suspended(entry->native);
  // The view may have gone to sleep although its completion has not been handled, so it is woken
  // here. Any answer other than Running leaves the lifecycle at suspending.
  if (state == ViewRunState::Suspended) state = resume_agent_view(entry->native);
  if (state == ViewRunState::Running) {
    entry->lifecycle = AgentLifecycle{};
  } else {
    entry->lifecycle = AgentLifecycle{kAgentSuspending, record.stamp};
  }
  answer_lifecycle(*pending.operation, kAgentNativeFailure);
  publish_agent_context(ops, identity);
}

// Handles the completion of TrySuspend. The cell decides whether it is the first completion, a
// repeated one or a late one, before the entry is looked at.
void settle_agent_suspend_callback(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record,
                                   const AgentStateCell& cell, bool suspended) {
  std::uint8_t open = kAgentCellOpen;
  // On failure the exchange writes the cell's present value into `open`. If that is
  // kAgentCellNative, a completion was already handled; any other value means that the suspend was
  // ended before this one came.
  if (!cell->compare_exchange_strong(open, kAgentCellNative)) {
    if (open == kAgentCellNative) {
      report_host_fault(ops.host, kAgentSuspendTwiceText);
    } else {
      handle_late_suspend_callback(ops, identity, record);
    }
    return;
  }
  AgentContextEntry* entry = entry_of(ops, identity);
  if (entry == nullptr || !entry->pending_suspend || entry->pending_suspend->record != record) return;
  AgentPendingSuspend pending = *std::exchange(entry->pending_suspend, std::nullopt);
  cancel_slot_timer(pending.timer);
  const ViewRunState state = query_agent_suspended(entry->native);
  std::uint8_t code = kAgentNativeFailure;
  // The completion's word and the view's own flag must agree before the suspend is accepted.
  if (state == ViewRunState::Suspended && suspended) {
    entry->lifecycle = AgentLifecycle{kAgentSuspended, std::nullopt};
    code = kAgentAccepted;
  } else {
    // A view that says Suspended although its completion reported failure is treated as Unknown,
    // so the lifecycle becomes suspending, not suspended. A view that says Running goes back to
    // the default state. Either way the operation is answered with kAgentNativeFailure.
    set_state_from_view(*entry, state == ViewRunState::Suspended ? ViewRunState::Unknown : state, record.stamp);
  }
  answer_lifecycle(*pending.operation, code);
  publish_agent_context(ops, identity);
}

void handle_late_suspend_callback(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record) {
  AgentContextEntry* entry = entry_of(ops, identity);
  // With a newer suspend pending, the view belongs to that one, and waking it here would undo it.
  if (entry == nullptr || entry->pending_suspend) return;
  const AgentLifecycle& lifecycle = entry->lifecycle;
  const bool parked = entry->parked_suspend == record;
  // A record that is not parked still belongs here if the lifecycle is suspending under the same
  // stamp. That case skips the resume and goes straight to the fault report.
  const bool same_class = parked || (lifecycle.state == kAgentSuspending && lifecycle.suspend_stamp == record.stamp);
  if (!same_class) return;
  if (parked) {
    // The record is cleared before the resume, so the view is woken once for it even if the resume
    // fails.
    entry->parked_suspend.reset();
    if (resume_agent_view(entry->native) == ViewRunState::Running) {
      entry->lifecycle = AgentLifecycle{};
      publish_agent_context(ops, identity);
      return;
    }
  }
  report_host_fault(ops.host, kAgentLateSuspendText);
}

// Resumes in a single pass with no slot and no timer, because Resume and the flag that confirms it
// both answer at once. There is no rejoin step either, so the stamp must be exactly one ahead.
void resume_agent_context(AgentOperations& ops, const SharedAgentOperation& operation,
                          const AgentLifecycleRequest& request) {
  const ViewKey identity = request.stamp.stamp.identity;
  AgentContextEntry* entry = entry_of(ops, identity);
  if (auto refusal = admit_stamped_lifecycle(entry)) return close_with(operation, *refusal);
  if (!stamp_follows_by_one(entry->admitted_stamp, request.stamp.stamp)) return close_with(operation, kAgentStale);
  entry->admitted_stamp = request.stamp.stamp;
  if (const std::uint8_t code = lifecycle_checks(ops, *entry, kAgentSuspended); code != kAgentAccepted) {
    return close_with(operation, code);
  }
  const ViewRunState state = resume_agent_view(entry->native);
  // An unknown answer leaves the lifecycle at suspending under the resume's own stamp. A view that
  // still says Suspended stays suspended and can be asked to resume again.
  set_state_from_view(*entry, state, request.stamp.stamp);
  // This adds the host fault; answer_lifecycle sees the same malformed tail and closes the
  // operation with a failure.
  if (!operation_tail_well_formed(*operation)) report_host_fault(ops.host, kAgentResumeContractText);
  answer_lifecycle(*operation, state == ViewRunState::Running ? kAgentAccepted : kAgentNativeFailure);
  publish_agent_context(ops, identity);
}

// ---- Recovery -----------------------------------------------------------------------------------------------------

void begin_agent_recovery(AgentOperations& ops, const SharedAgentOperation& operation,
                          const AgentLifecycleRequest& request) {
  // Recovery is admitted after a page loss that the runtime has been told of, and its stamp must
  // be two ahead. A lost page whose loss is still deferred answers stale, because the runtime does
  // not know of it yet.
  const ViewKey identity = request.stamp.stamp.identity;
  AgentContextEntry* entry = entry_of(ops, identity);
  const auto refuse = [&](std::uint8_t code) { close_with(operation, code); };
  if (entry == nullptr) return refuse(kAgentStale);
  if (entry_busy(*entry)) return refuse(kAgentBusy);
  if (entry->flags.identity_occupied) return refuse(kAgentOccupied);
  if (entry->lifecycle.state != kAgentActive) return refuse(kAgentNativeFailure);
  if (!entry->flags.renderer_lost) return refuse(kAgentStale);
  if (!entry->flags.renderer_loss_delivered) return refuse(kAgentStale);
  if ((entry->capabilities & kAgentCapabilityRecover) == 0) return refuse(kAgentUnsupported);
  if (!stamp_follows_by_two(entry->admitted_stamp, request.stamp.stamp)) return refuse(kAgentStale);
  entry->admitted_stamp = request.stamp.stamp;
  // Cleared with the accepted stamp: a second recovery is refused as stale until another loss is
  // delivered, and settle_lost_page is free to tell of a new one.
  entry->flags.renderer_loss_delivered = false;
  if (entry->flags.browser_exited) return refuse(kAgentNativeFailure);  // its view ended with the browser

  if (entry->native.runtime_state == kSemanticRuntimeRetired || !ops.runtime.rotate_semantic_document(entry->native)) {
    report_host_fault(ops.host, kAgentRecoveryRotateText);
    return refuse(kAgentNativeFailure);
  }
  if (const std::uint8_t state = ops.runtime.check_native_state(entry->native); state != 3) {
    // State 3 lets the recovery go on. The others map to a refusal code: 0 gives 2, 1 gives 4, 2
    // gives 6, and anything above 3 is capped and gives 6 as well.
    return refuse(static_cast<std::uint8_t>(2 + 2 * (state > 2 ? 2 : state)));
  }
  const StoredAgentStamp record = request.stamp;
  auto timer = arm_agent_recovery_timeout(on_ops(ops, [identity, record](AgentOperations& o) {
    settle_agent_recovery_terminal(o, identity, record, {true, kAgentNativeFailure, std::nullopt});
  }));
  if (!timer) return refuse(kAgentNativeFailure);
  entry = entry_of(ops, identity);
  if (entry == nullptr) {
    cancel_native_timer(*timer);
    return refuse(kAgentStale);
  }
  // An entry that never committed a location gives the gate no target, which goes with the
  // about:blank destination below.
  const auto recovery_page = agent_gate_target_of(entry->native.location);
  // Opened before the view is told to navigate, as in a navigation. When it fails, the timer is
  // cancelled by hand because no slot holds it.
  if (!entry->native.gate_cell->open_recovery(agent_stamp_words(record), recovery_page)) {
    cancel_native_timer(*timer);
    report_host_fault(ops.host, kAgentRecoveryGateText);
    return refuse(kAgentNativeFailure);
  }
  const std::string destination = entry->native.location.empty() ? "about:blank" : entry->native.location;
  // The recorded location goes in as the target even when it is empty;
  // settle_agent_recovery_terminal reads an empty target as an expected about:blank.
  enter_pending_navigation(ops, *entry, entry->pending_recovery, operation, entry->native.location, record, *timer,
                           destination, settle_agent_recovery_terminal);
}

// Ends the pending recovery for the timer, the native completion and a navigate call that failed
// at once, with the same record check as a navigation.
void settle_agent_recovery_terminal(AgentOperations& ops, const ViewKey& identity, const StoredAgentStamp& record,
                                    const AgentNavigationOutcome& outcome) {
  AgentContextEntry* entry = entry_of(ops, identity);
  if (entry == nullptr || !entry->pending_recovery || entry->pending_recovery->record != record) return;
  AgentPendingNavigation pending = *std::exchange(entry->pending_recovery, std::nullopt);
  cancel_slot_timer(pending.timer);
  const std::string& recorded = pending.target;
  std::uint8_t code = kAgentNativeFailure;
  bool fault = false;
  // Two outcomes are a success: about:blank or no location when none was recorded, and exactly the
  // recorded location otherwise. A load that ended anywhere else is a fault, not just a failure.
  if (outcome.failed) {
    code = outcome.kind;
  } else if ((!outcome.location || *outcome.location == "about:blank") && recorded.empty()) {
    code = kAgentAccepted;
  } else if (outcome.location && !recorded.empty() && *outcome.location == recorded) {
    code = kAgentAccepted;
  } else {
    fault = true;
  }
  // The gate is told whether the page came back. If it does not retire, even a recovery that
  // reached its location is answered as a failure.
  if (!entry->native.gate_cell->retire_recovery(agent_stamp_words(record), code == kAgentAccepted)) {
    code = kAgentNativeFailure;
    fault = true;
  }
  if (fault) {
    code = kAgentNativeFailure;
    report_host_fault(ops.host, kAgentRecoveryTerminalText);
  }
  if (code == kAgentAccepted) {
    // Clearing this flag is what lets navigations, suspends and notices through again.
    entry->flags.renderer_lost = false;
  } else {
    entry->flags.renderer_lost = true;
    // The page stays lost and source changes are ignored from here on. The publish call below
    // returns at once while renderer_lost is set.
    close_lifecycle(ops, *entry);
  }
  answer_lifecycle(*pending.operation, code);
  publish_agent_context(ops, identity);
}

// ---- Close --------------------------------------------------------------------------------------------------------

void close_agent_context(AgentOperations& ops, const SharedAgentOperation& operation,
                         const AgentLifecycleRequest& request) {
  const ViewKey identity = request.stamp.stamp.identity;
  // The last argument lets a close pass a deferred page loss, so a view without a page can still
  // be closed.
  const AgentRejoin rejoin = rejoin_agent_replacement(ops, operation, request.stamp, true, true);
  if (rejoin.consumed) return;
  AgentContextEntry* entry = entry_of(ops, identity);
  if (entry == nullptr) return close_with(operation, kAgentStale);
  const AgentLifecycleStamp& admitted = entry->admitted_stamp;
  // Equality covers a rejoin, which has just stored this stamp. Without one, a close may repeat
  // the admitted stamp, go one ahead, or go two ahead after a delivered loss.
  const bool fits = admitted == request.stamp.stamp || stamp_follows_by_one(admitted, request.stamp.stamp) ||
                    (entry->flags.renderer_loss_delivered && stamp_follows_by_two(admitted, request.stamp.stamp));
  if (!fits) return close_with(operation, kAgentStale);
  // A running cookie transfer holds the close back. Pending navigations, recoveries and suspends
  // do not; their timers are cancelled below and the entry goes on to retire_agent_entry.
  if (entry->cookie_transfer) return close_with(operation, kAgentBusy);

  // Extracting the node takes the entry out of the map but keeps it alive until this function
  // returns. Callbacks that come in during the retirement look it up by key, find nothing and
  // stop.
  auto node = ops.host.agents.extract(identity);
  if (!node) return close_with(operation, kAgentNativeFailure);
  AgentContextEntry& removed = node.mapped();
  for (auto* slot : {&removed.pending_navigation, &removed.pending_recovery}) {
    if (*slot) cancel_slot_timer((*slot)->timer);
  }
  if (removed.pending_suspend) cancel_slot_timer(removed.pending_suspend->timer);
  // Retirement comes first, then the draining of completed constructions, then the report that
  // turns the outcome into the code to answer with.
  const std::uint32_t outcome = retire_agent_entry(ops.host, removed, kAgentEndedCleanly);
  ops.host.services.drain_completed_constructions();
  const std::uint8_t code = report_agent_retirement(ops.host, outcome) ? kAgentAccepted : kAgentNativeFailure;
  if (!operation_tail_well_formed(*operation)) {
    report_host_fault(ops.host, kAgentCloseContractText);
    close_with(operation, kAgentNativeFailure);
    return;
  }
  answer_lifecycle(*operation, code);
}

void run_agent_lifecycle(AgentOperations& ops, const SharedAgentOperation& operation,
                         const AgentLifecycleRequest& request) {
  // The operations check stamps and capabilities themselves; nothing is verified here beyond the
  // sub-kind, and an unknown one is answered as unsupported.
  switch (request.sub_kind) {
    case kAgentLifecycleSuspend: return begin_agent_suspend(ops, operation, request);
    case kAgentLifecycleResume: return resume_agent_context(ops, operation, request);
    case kAgentLifecycleRecover: return begin_agent_recovery(ops, operation, request);
    case kAgentLifecycleClose: return close_agent_context(ops, operation, request);
    default: return close_with(operation, kAgentUnsupported);
  }
}

// ---- Location change and renderer loss ----------------------------------------------------------------------------

void handle_agent_location_change(AgentOperations& ops, const ViewKey& identity,
                                  const AgentLifecycleStamp& native_stamp) {
  AgentContextEntry* entry = entry_of(ops, identity);
  // The stamp was captured when the view was watched, so an event of an earlier view under the
  // same identity is ignored.
  if (entry == nullptr || entry->native_stamp != native_stamp) return;
  AgentGateCell& cell = *entry->native.gate_cell;
  if (cell.lifecycle_closed()) return;  // a callback of a lifecycle that ended
  if (entry_busy(*entry) || entry->lifecycle.state != kAgentActive || cookie_slot_in_use(*entry)) {
    // While an operation or a cookie callback holds the entry, the change is noted on the cell and
    // not judged, so the committed location stays as it is.
    if (!cell.defer_callback()) report_host_fault(ops.host, kAgentLocationDeferText);
    return;
  }
  const auto current = agent_view_url(entry->native);
  const std::string& committed = entry->pending_location;
  // A move without a readable address, without a committed location to compare with, or to another
  // origin ends the lifecycle. It does not become a replacement.
  if (!current || committed.empty() || !same_origin(*current, committed)) {
    close_lifecycle(ops, *entry);
    // release_callback() does work here besides choosing the text: it has to run on this path too.
    report_host_fault(ops.host, cell.release_callback() ? kAgentLocationEscapedText : kAgentInvalidLocationText);
    return;
  }
  if (*current == committed) {
    // The address did not change, so the callback is released and no notice goes out.
    if (!cell.release_callback()) report_host_fault(ops.host, kAgentUnchangedLocationText);
    return;
  }
  // The cell is taken before the entry changes, so a refusal leaves the committed location and the
  // flags untouched.
  if (!cell.take_for_replacement()) {
    report_host_fault(ops.host, kAgentReplacementOwnershipText);
    return;
  }
  entry->pending_location = *current;
  entry->native.location = *current;
  // From now on the next navigate, suspend, close or cancel goes through rejoin_agent_replacement,
  // which clears the flag when the stamp fits.
  entry->flags.replacement_pending = true;
  if (agent_port_capacity(entry->answer_sink) && entry->runtime_sink.result) {
    // Given to the runtime directly, not through post_notice. It carries the admitted stamp, which
    // is the base the rejoining stamp is measured against.
    entry->runtime_sink.result(AgentStateNotice{identity, entry->admitted_stamp, *current, true});
  }
}

namespace {

// The view lost its page: whatever was pending ends with 6, the gate goes into recovery mode, and the runtime hears of
// the loss once (at once, or at the rejoin of a replacement still pending). A loss it was already told of, and not
// yet asked to recover from, is not told again.
void settle_lost_page(AgentOperations& ops, const ViewKey& identity, AgentContextEntry* entry) {
  // Copied now, because closing the operations further down may remove the entry before the loss
  // is reported.
  const AgentLifecycleStamp native_stamp = entry->native_stamp;
  // Read before the flags change below, or a loss told just now could not be told from an earlier
  // one.
  const bool told = entry->flags.renderer_loss_delivered || entry->flags.renderer_loss_deferred;
  close_lifecycle(ops, *entry);
  auto navigation = std::exchange(entry->pending_navigation, std::nullopt);
  auto recovery = std::exchange(entry->pending_recovery, std::nullopt);
  auto suspend = std::exchange(entry->pending_suspend, std::nullopt);
  auto transfer = std::exchange(entry->cookie_transfer, nullptr);
  for (auto* slot : {&navigation, &recovery}) {
    if (*slot) {
      cancel_slot_timer((*slot)->timer);
      (*slot)->callback_cell->store(kAgentCellCancelled);
    }
  }
  if (suspend) {
    cancel_slot_timer(suspend->timer);
    suspend->callback_cell->store(kAgentCellCancelled);
  }
  if (transfer) transfer->store(kAgentCellCancelled);
  entry->cookie_callback.reset();

  AgentGateCell& cell = *entry->native.gate_cell;
  const int pending = (navigation ? 1 : 0) + (recovery ? 1 : 0) + (suspend ? 1 : 0) + (transfer ? 1 : 0);
  bool retired = false;
  // More than one filled slot breaks the one-operation rule. The gate is then neither retired nor
  // marked, and a fault is reported below.
  if (pending <= 1) {
    retired = true;
    // A navigation whose stamp has mode 3 skips the retire call and counts as retired.
    if (navigation && navigation->record.stamp.mode != 3) {
      retired = cell.retire_navigation(agent_stamp_words(navigation->record));
    } else if (recovery) {
      retired = cell.retire_recovery(agent_stamp_words(recovery->record), false);
    }
    // mark_renderer_lost() stands on the left of && so that the gate enters recovery mode even
    // when the retire before it failed.
    retired = cell.mark_renderer_lost() && retired;
  }

  entry->lifecycle = AgentLifecycle{};
  entry->flags.renderer_lost = true;
  bool deliver_now = false;
  // A loss during a recovery is not told separately: the recovery operation ends with
  // kAgentNativeFailure, and that is how the runtime learns of it.
  if (!recovery && !told) {
    if (entry->flags.replacement_pending) {
      // With a replacement pending, the runtime's next stamp is expected to rejoin first, so the
      // loss waits and rejoin_agent_replacement delivers it.
      entry->flags.renderer_loss_deferred = true;
    } else {
      entry->flags.renderer_loss_delivered = true;
      deliver_now = true;
    }
  }

  // Closed after the entry holds its final state, since closing may lead back into these
  // functions.
  if (navigation) close_with(navigation->operation, kAgentNativeFailure);
  if (recovery) close_with(recovery->operation, kAgentNativeFailure);
  if (suspend) close_with(suspend->operation, kAgentNativeFailure);
  if (transfer && !finish_cookie_request(ops, identity)) report_host_fault(ops.host, kAgentLossCookieText);
  if (!retired) report_host_fault(ops.host, kAgentLossNavigationText);
  if (deliver_now) {
    // Looked up again because the closings above may have removed the entry.
    if (AgentContextEntry* still = entry_of(ops, identity)) fail_agent_port_with_stamp(*still, native_stamp);
  }
}

}  // namespace

void handle_agent_renderer_loss(AgentOperations& ops, const ViewKey& identity,
                                const AgentLifecycleStamp& native_stamp) {
  AgentContextEntry* entry = entry_of(ops, identity);
  if (entry == nullptr || entry->native_stamp != native_stamp) return;
  // A page already lost has nothing more to lose, unless a recovery is loading a new one; then
  // this loss ends that recovery.
  if (!entry->pending_recovery && entry->flags.renderer_lost) return;
  settle_lost_page(ops, identity, entry);
}

void handle_agent_browser_exit(AgentOperations& ops, const ViewKey& identity, const AgentLifecycleStamp& native_stamp) {
  AgentContextEntry* entry = entry_of(ops, identity);
  // A browser exit is handled once. Unlike a renderer loss it goes on even when the page was
  // already lost, so that the semantic channel is failed and recovery is ruled out.
  if (entry == nullptr || entry->native_stamp != native_stamp || entry->flags.browser_exited) return;
  // The view went with its browser: no document of it comes back, so a semantic request still out on the page is
  // answered now and none is admitted from here on, and no recovery is tried.
  entry->flags.browser_exited = true;
  // Held in a local copy, so the channel outlives the entry should its answers remove it.
  if (const auto channel = entry->native.action_channel) {
    fail_agent_cdp_channel(*channel);
    entry = entry_of(ops, identity);  // the request's answer ran
    if (entry == nullptr) return;
  }
  settle_lost_page(ops, identity, entry);
}

void run_agent_navigation_completed(AgentOperations& ops, const ViewKey& identity, std::uint8_t operation_kind,
                                    const StoredAgentStamp& record, const AgentNavigationOutcome& outcome) {
  // Guards against a record that was made for another view; it is reported and settles nothing.
  if (record.stamp.identity != identity) {
    report_host_fault(ops.host, kAgentCallbackIdentityText);
  } else if (operation_kind == 1) {
    settle_agent_navigation_terminal(ops, identity, record, outcome);
  } else if (operation_kind == kAgentLifecycleRecover) {
    settle_agent_recovery_terminal(ops, identity, record, outcome);
  } else {
    report_host_fault(ops.host, kAgentPageLoadKindText);
  }
}

void dispatch_agent_callback_task(AgentOperations& ops, const AgentCallbackRecord& record) {
  run_agent_navigation_completed(ops, record.context, record.operation, record.callback, record.payload);
}

// ---- The view's native events -------------------------------------------------------------------------------------

namespace {

// The one outcome the navigation gate let out, as the pending navigation or recovery settles it; nothing when the
// event changed nothing.
std::optional<AgentNavigationOutcome> agent_gate_outcome(const AgentGateFeed& feed, std::string_view url) {
  // A locked-out gate is a failure by itself, even when it brings no outcome along.
  if (feed.change == AgentGateChange::LockedOut) return AgentNavigationOutcome{true, kAgentNativeFailure, std::nullopt};
  if ((feed.change != AgentGateChange::Outcome && feed.change != AgentGateChange::Delivered) || !feed.outcome) {
    return std::nullopt;
  }
  // A nonzero code is passed through as the failure kind and becomes the code that the operation
  // is answered with.
  if (feed.outcome->code != 0) return AgentNavigationOutcome{true, feed.outcome->code, std::nullopt};
  // The event's own address stands in when the gate names no committed one. The final true marks
  // the outcome as admitted, so a navigation that was redirected within its scope is not measured
  // against its target again.
  return AgentNavigationOutcome{false, 0, feed.outcome->committed_url.value_or(std::string(url)), true};
}

}  // namespace

std::uint8_t decide_agent_navigation_start(AgentNavigationGate& gate, std::string_view uri) {
  // Between the engine's navigations the page's own moves are judged where they land: a same-origin one becomes a
  // replacement the runtime rejoins, any other escapes its target.
  const auto idle = gate_is_idle(gate);
  // A gate that cannot say whether it is idle lets nothing start. An idle one lets the page move,
  // and otherwise the gate judges the address; 1 means that the navigation may start.
  if (!idle) return 0;
  if (*idle) return 1;
  return admit_navigation_start(gate, uri) ? 1 : 0;
}

// Registers the four event handlers on the view. They hold the identity and a weak reference, not
// the entry, so they may outlive it. The answer is true when all four registrations succeeded.
bool watch_agent_view(AgentOperations& ops, const ViewKey& identity) {
  AgentContextEntry* entry = entry_of(ops, identity);
  if (entry == nullptr || !entry->native.web_view) return false;
  wv2::WebView& view = *entry->native.web_view;
  // Fixed at registration, so source-change and process events of this view are ignored once the
  // entry under the same identity carries another native stamp.
  const AgentLifecycleStamp stamp = entry->native_stamp;
  const std::weak_ptr<AgentOperations*> weak(ops.anchor);
  // The entry's gate as it is when the event comes; none once the entry is gone.
  const auto gate_of = [weak, identity]() -> std::shared_ptr<AgentGateCell> {
    const auto alive = weak.lock();
    AgentContextEntry* e = alive ? entry_of(**alive, identity) : nullptr;
    // A shared handle is returned, which keeps the gate alive through the handler even if the
    // entry goes meanwhile.
    return e != nullptr ? e->native.gate_cell : nullptr;
  };
  // The record is taken while the event's arguments live; the terminal settles later, in the host.
  auto settle = [weak, identity, fire = on_ops(ops, [](AgentOperations& o, AgentCallbackRecord record) {
                                   dispatch_agent_callback_task(o, record);
                                 })](AgentNavigationOutcome outcome) mutable {
    const auto alive = weak.lock();
    if (AgentContextEntry* e = alive ? entry_of(**alive, identity) : nullptr) {
      // The record is picked when the event comes. If the operation is settled before the deferred
      // run, the record no longer matches and the outcome has no effect. With neither slot filled,
      // the outcome is dropped.
      if (e->pending_navigation) {
        fire(AgentCallbackRecord{identity, 1, e->pending_navigation->record, std::move(outcome)});
      } else if (e->pending_recovery) {
        fire(AgentCallbackRecord{identity, kAgentLifecycleRecover, e->pending_recovery->record, std::move(outcome)});
      }
    }
  };
  const auto starting = view.add_NavigationStarting(
      [gate_of, settle](wv2::WebView&, wv2::NavigationStartingEventArgs& args) mutable {
        const auto cell = gate_of();
        // A missing address and one the gate cannot read both become an empty string here.
        const std::string url = agent_gate_address(args.get_Uri().value_or(std::string{}));
        const std::uint64_t id = args.get_NavigationId().value_or(0);
        if (!cell) {
          (void)args.put_Cancel(true);  // a view whose context is gone goes nowhere
          return wv2::S_OK;
        }
        // A redirect with an unreadable address passes this test and is put to the gate below, so
        // that a refused one also settles the pending operation.
        if (url.empty() && !args.get_IsRedirected().value_or(false)) {
          (void)args.put_Cancel(true);  // an address the gate cannot read never passes it
          return wv2::S_OK;
        }
        if (args.get_IsRedirected().value_or(false)) {
          // WebView2 raises NavigationStarting again for a redirect under the same navigation id,
          // so it is fed as a redirect and not as a new start.
          const AgentGateFeed feed =
              feed_navigation_event(cell->navigation(), AgentGateEvent{AgentGateEventType::Redirect, url, id});
          if (auto outcome = agent_gate_outcome(feed, url)) {
            // The navigation left its target: the page it was sent to is not loaded.
            (void)args.put_Cancel(true);
            settle(std::move(*outcome));
          }
          return wv2::S_OK;
        }
        // A refused start is cancelled without settling anything here; the pending operation still
        // has its timer and its own completion.
        if (decide_agent_navigation_start(cell->navigation(), url) == 0) {
          (void)args.put_Cancel(true);
          return wv2::S_OK;
        }
        (void)feed_navigation_event(cell->navigation(), AgentGateEvent{AgentGateEventType::Starting, url, id});
        return wv2::S_OK;
      });
  const auto completed = view.add_NavigationCompleted(
      [gate_of, settle](wv2::WebView& sender, wv2::NavigationCompletedEventArgs& args) mutable {
        const auto cell = gate_of();
        if (!cell) return wv2::S_OK;
        // A success flag that cannot be read counts as a failure, and an unreadable error status
        // as UNKNOWN, which ends as Failed and not as Cancelled.
        const bool success = args.get_IsSuccess().value_or(false);
        const std::uint64_t id = args.get_NavigationId().value_or(0);
        // The completion's arguments carry no address, so it is read from the view that raised the
        // event.
        const std::string url = agent_gate_address(sender.get_Source().value_or(std::string{}));
        AgentGateEventType type = AgentGateEventType::Completed;
        if (!success) {
          const auto status = args.get_WebErrorStatus().value_or(wv2::WebErrorStatus::UNKNOWN);
          type = status == wv2::WebErrorStatus::OPERATION_CANCELED ? AgentGateEventType::Cancelled
                                                                    : AgentGateEventType::Failed;
        }
        AgentNavigationGate& gate = cell->navigation();
        const AgentGateFeed feed = feed_navigation_event(gate, AgentGateEvent{type, url, id});
        // The layer reports the document's load as the completion, so its content is there by then.
        if (feed.change == AgentGateChange::Outcome && feed.outcome && feed.outcome->admitted) {
          (void)feed_navigation_event(gate, AgentGateEvent{AgentGateEventType::Content, url, id});
        }
        // The outcome comes from the completion's own feed; what the gate answers to the content
        // event is not used.
        if (auto outcome = agent_gate_outcome(feed, url)) settle(std::move(*outcome));
        return wv2::S_OK;
      });
  const auto source = view.add_SourceChanged(
      [fire = on_ops(ops, [identity, stamp](AgentOperations& o) {
         // The handler may run later than the event, and it reads the view's address at that time,
         // so several quick changes can be judged by the last one.
         handle_agent_location_change(o, identity, stamp);
       })](wv2::WebView&, wv2::SourceChangedEventArgs&) mutable {
        fire();
        return wv2::S_OK;
      });
  const auto failed = view.add_ProcessFailed(
      [lost = on_ops(ops, [identity, stamp](AgentOperations& o) { handle_agent_renderer_loss(o, identity, stamp); }),
       ended = on_ops(ops, [identity, stamp](AgentOperations& o) { handle_agent_browser_exit(o, identity, stamp); })](
          wv2::WebView&, wv2::ProcessFailedEventArgs& args) mutable {
        const auto kind = args.get_ProcessFailedKind();
        // A renderer that hangs is treated like one that exited. Failures of other kinds, such as
        // the GPU process, are ignored, and so is a kind that cannot be read.
        if (kind && (*kind == wv2::ProcessFailedKind::RENDER_PROCESS_EXITED ||
                     *kind == wv2::ProcessFailedKind::RENDER_PROCESS_UNRESPONSIVE)) {
          lost();
        } else if (kind == wv2::ProcessFailedKind::BROWSER_PROCESS_EXITED) {
          ended();
        }
        return wv2::S_OK;
      });
  return starting.has_value() && completed.has_value() && source.has_value() && failed.has_value();
}

}  // namespace nomvel::engine
