/*
 * Turns calls from other threads into tasks on the engine host. A port method fills a PortCall,
 * hand_over checks it against its row and the view registry, and a PortClosure travels to the main
 * loop, checks again and posts a PortTaskRunner to the host. The live flag taken at admission goes
 * along, so work for an ended view is dropped at the step that notices it. Shared holds the state
 * common to these steps and is kept alive by the closures. Layouts, closes, user content and
 * erasures have admissions of their own.
 */
#include "nomvel/engine/engine_port.hpp"
#include "nomvel/engine/view_handlers.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/base/thread.hpp"
#include "nomvel/core/injected_content.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/engine/certificate_exceptions.hpp"
#include "nomvel/engine/content_navigation.hpp"
#include "nomvel/engine/download_intake.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/new_window_views.hpp"
#include "nomvel/engine/page_memory_query.hpp"
#include "nomvel/engine/posting_closures.hpp"
#include "nomvel/engine/request_blocking.hpp"
#include "nomvel/engine/password_capture_poll.hpp"
#include "nomvel/engine/password_fill.hpp"
#include "nomvel/engine/profile_erasure_task.hpp"
#include "nomvel/engine/site_permission_tasks.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/engine/view_task_wiring.hpp"
#include "nomvel/engine/warm_spare.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/url/url.hpp"

namespace nomvel::engine {

// Runs the closure before returning when called on the loop thread, so the caller must not hold a
// lock that the closure takes, such as the registry's. True means that the loop took or ran the
// closure; it says nothing of whether the host accepted a task posted inside it.
bool UiLoopDispatcher::run_on_main_loop(MainLoopClosure closure) {
  if (loop_->is_loop_thread()) {
    closure();
    return true;
  }
  return loop_->post(std::move(closure));
}

bool UiLoopDispatcher::post_to_main_loop(MainLoopClosure closure) { return loop_->post(std::move(closure)); }

DesktopLinkLauncher::DesktopLinkLauncher()
    : opener_(platform::DesktopOpener::desktop_programs(), {}, std::string(kNoApplicationOpenedAllowedLink)) {}

// A reply taken out exactly once, by whichever side comes first: the calling thread on a refused hand-off, the
// main-loop closure, or the task.
struct PortReplySlot {
  std::mutex mutex;
  PortReply reply;
  // Leaves an empty reply behind, so the second side to call gets a value that call_failure
  // ignores and PortClosure reads as already answered. The taker runs the callback after this lock
  // is gone.
  PortReply take() {
    std::lock_guard lock(mutex);
    return std::exchange(reply, PortReply{});
  }
};
using SharedReplySlot = std::shared_ptr<PortReplySlot>;

// The newest tab-preview request, waiting for its task.
struct CaptureRequest {
  ViewKey view;
  PortPayload options;
  // Also the request's identity: the closure and the refusal path compare this pointer with their
  // own slot to see whether the waiting request is still theirs.
  SharedReplySlot reply;
  std::optional<ViewLiveFlag> live_flag;
};

// A layout waiting for the drain, with the live flags of the views it places.
struct PendingLayout {
  std::uint64_t window = 0;
  ContentLayout layout;
  std::vector<ViewKey> views;
  // Runs parallel to views: flags[i] is the flag that views[i] had at admission, so the lists must
  // keep the same length and order.
  std::vector<ViewLiveFlag> flags;
};

// Owned jointly by the port and by closures on their way, so a closure can still reach the
// registry and the sink after the port object is gone. The chrome, capture and layout tables have
// a mutex each, apart from the registry's, and the methods here hold no two of these at once.
struct EnginePort::Shared {
  SharedMainLoopDispatcher dispatcher;
  EngineEventSink router;
  SharedViewRegistry registry;
  SharedCallerSink sink;
  EngineFailureCallback failure;
  std::shared_ptr<ExternalLinkLauncher> links;
  std::shared_ptr<ErasureWatchdog> watchdog;
  std::shared_ptr<UserContentLedger> ledger = std::make_shared<UserContentLedger>();
  // Indexed by operation number, hence one bit more than the count. A set bit makes hand_over
  // answer the failure value at once instead of sending a task that no body would carry out.
  std::bitset<kEnginePortOperationCount + 1> unperformed;

  mutable std::mutex chrome_mutex;
  std::unordered_map<std::uint64_t, std::uint32_t> window_chrome;

  std::mutex capture_mutex;
  std::optional<CaptureRequest> capture;

  // The content-layout window table: the newest layout of each window, in arrival order, and whether a drain is
  // with the main loop. Many layouts collapse into one drain.
  std::mutex layout_mutex;
  std::vector<PendingLayout> pending_layouts;  // at most 64 windows
  // True from the moment a caller decides to post the drain until the drain finds the table empty
  // or the layouts are forgotten. Guarded by layout_mutex.
  bool drain_scheduled = false;

  // The agent-context slot: the ports it holds belong to the agent side; tearing it down closes it for good.
  AgentContextSlot agent_slot;

  void fail(std::string_view text) { fail_caller_sink(sink, *registry, failure, text); }
};

namespace {

core::ids::ItemId item_of(ViewKey key) { return core::ids::ItemId(core::Ulid{key.high, key.low}); }

// The failure value each reply operation answers when its work cannot be carried out.
void call_failure(std::uint8_t number, PortReply reply) {
  // An empty reply or an unset callback falls through without a call. Several refusal paths can
  // therefore run this on a slot without knowing whether the other side has answered already.
  std::visit(
      [number](auto& r) {
        using R = std::decay_t<decltype(r)>;
        if constexpr (std::is_same_v<R, PayloadReply>) {
          if (r) r(std::nullopt);
        } else if constexpr (std::is_same_v<R, FlagReply>) {
          if (r) r(false);
        } else if constexpr (std::is_same_v<R, ByteReply>) {
          // A refused browsing-data clearing answers failure kind 3; a refused move answers 0.
          if (r) r(number == 14 ? std::uint8_t{3} : std::uint8_t{0});
        } else if constexpr (std::is_same_v<R, PreviewReply>) {
          if (r) r(std::nullopt);
        }
      },
      reply);
}

// The special admissions this port carries out by the common hand-off; the others have their own.
bool admitted_by_hand_over(std::uint8_t number) {
  // Rows outside the Special family pass whatever their number. The four refused here are built by
  // close_view, apply_content_layout, admit_user_content and erase_profile themselves.
  return port_operation(number).family != PortFamily::Special ||
         (number != 29 && number != 30 && number != 59 && number != 92);  // their own admissions below
}

// Clears the mark just when it carries this token, so the end of an older probe leaves a newer one
// alone: with 8 pending, a call for 7 changes nothing. An unknown view is ignored. The caller
// holds the registry's mutex.
void clear_pending_discard(ViewRegistryState& registry, ViewKey view, std::uint64_t token) {
  if (const auto it = registry.views.find(view); it != registry.views.end() && it->second.pending_discard == token) {
    it->second.pending_discard.reset();
  }
}

// The terminal texts of the special admissions, when the main loop or the host refused them.
std::optional<std::string_view> loop_refusal_text(std::uint8_t number) {
  switch (number) {
    case 55: return kRestorationErasureNotAdmittedByLoop;
    case 60: return kShortcutPolicyNotAdmittedByLoop;
    case 89: return kContentRulePolicyNotAdmittedByLoop;
    default: return std::nullopt;
  }
}
std::optional<std::string_view> host_refusal_text(std::uint8_t number) {
  switch (number) {
    case 55: return kRestorationErasureNotAdmittedByHost;
    case 60: return kShortcutPolicyNotAdmittedByHost;
    case 67: return kExtensionSurfaceNotAdmittedByHost;
    case 89: return kContentRulePolicyNotAdmittedByHost;
    default: return std::nullopt;
  }
}

// The profile-bound policies: posted, and their refusal reported, only while the caller still wants the profile's
// work (the registry open and the profile not refused).
bool identity_form(std::uint8_t number) { return number == 67 || number == 89; }

bool profile_wanted(ViewRegistry& registry, ViewKey profile) {
  std::lock_guard lock(registry.mutex);
  return profile_may_hear(registry.state, profile);
}

// The shortcut policy is posted only while the caller's registry is open.
bool registry_open(ViewRegistry& registry) {
  std::lock_guard lock(registry.mutex);
  return !registry.state.closed;
}

std::string_view window_failure_text(std::uint8_t number) {
  switch (number) {
    case 31: return kDropIndicatorNotAdmitted;
    case 32: return kResizeGuideNotAdmitted;
    default: return kChromeStackingNotAdmitted;
  }
}

// A restoration erasure is keyed by profile, with the view added when call.flag asks for one view,
// so the two forms get different keys. Other kinds are keyed by call.view, and a row without a
// kind gets no key.
OptionalHostTaskKey task_key(const PortOperation& row, const PortCall& call) {
  if (!row.key) return std::nullopt;
  if (*row.key == HostTaskKeyKind::DiscardRestorationErasure) {
    return HostTaskKey::discard_restoration_erasure(call.profile,
                                                    call.flag ? std::optional<ViewKey>(call.view) : std::nullopt);
  }
  return HostTaskKey::plain(*row.key, call.view);
}

// The arguments with bounds, checked before anything is locked.
bool arguments_within_bounds(std::uint8_t number, const PortCall& call) {
  // Numbers without a case have no bounds. For 40 a missing text is accepted and an empty one
  // refused, so callers must not turn none into an empty string; for 50 the text must be present
  // but may be empty. For 39 the number is checked for a seek alone: NaN is refused there and let
  // through with another action.
  switch (number) {
    case 35: return std::isfinite(call.number) && call.number >= kMinViewZoom && call.number <= kMaxViewZoom;
    case 39: return call.action != kMediaActionSeek || std::isfinite(call.number);
    case 40: return !call.text || (!call.text->empty() && call.text->size() <= kMaxFindTextBytes);
    case 50: return call.text && call.text->size() <= kMaxFaviconUrlBytes;
    case 64: return call.views.size() <= kMaxDiscardViews;
    default: return true;
  }
}

// Runs the task body on the host, once the registration it was checked against still holds.
struct PortTaskRunner {
  PortTask task;
  SharedReplySlot reply;  // the reply operations' slot, taken as the task starts
  // Checks the live flag once more on the host, because the view may have ended while the task was
  // queued. The reply moves into the call at this point and not earlier, so that a refused post
  // leaves it in the slot for refused_post to answer.
  void operator()(EngineHost& host) {
    if (task.live_flag && !flag_reads_live(*task.live_flag)) return;
    if (reply) task.call.reply = reply->take();
    if (PortTaskBodies* bodies = host.port_tasks()) bodies->run_port_task(host, task);
  }
};

// The main-loop closure of every row that posts one host task.
struct PortClosure {
  std::shared_ptr<EnginePort::Shared> shared;
  std::uint8_t number = 0;
  PortCall call;
  std::optional<ViewLiveFlag> live_flag;
  SharedReplySlot calling_slot;  // the reply operations: the calling thread's slot

  bool still_live(ViewKey view) const {
    std::lock_guard lock(shared->registry->mutex);
    return is_view_live(shared->registry->state, view, *live_flag);
  }

  // Runs on the main loop and repeats the calling thread's checks, since the view, the profile or
  // the registry may have ended meanwhile. A post that the host refuses goes to refused_post,
  // because hand_over's return value cannot tell of it.
  void operator()() {
    const PortOperation& row = port_operation(number);
    if (live_flag && !still_live(call.view)) return;  // the view ended after the hand-off: nothing to do or report
    if (identity_form(number) && !profile_wanted(*shared->registry, call.profile)) return;
    if (number == 60 && !registry_open(*shared->registry)) return;
    if (number == 28) {
      // Only the newest request is served: one that a newer request replaced was answered already.
      std::lock_guard lock(shared->capture_mutex);
      // The slot pointer tells requests apart. If A and then B are made for one view, the table
      // holds B, so A's closure finds another slot and returns, while B's closure takes the
      // options from the table, where hand_over moved them.
      if (!shared->capture || shared->capture->reply != calling_slot) return;
      call.view = shared->capture->view;
      call.payload = std::move(shared->capture->options);
      shared->capture.reset();
    }
    SharedReplySlot task_slot;
    if (calling_slot) {
      // Taking the reply empties the calling slot, so the refusal path in hand_over cannot answer
      // a second time. The new slot is shared between the runner and this method: if the post is
      // refused and the runner destroyed, the reply is still here to be answered.
      PortReply reply = calling_slot->take();
      if (std::holds_alternative<std::monostate>(reply)) return;  // already answered on the calling thread
      task_slot = std::make_shared<PortReplySlot>();
      task_slot->reply = std::move(reply);
    }
    const OptionalHostTaskKey key = task_key(row, call);
    const ViewKey view = call.view;
    const ViewKey profile = call.profile;
    const std::uint64_t token = call.token;
    PortTaskRunner runner{PortTask{number, std::move(call), live_flag}, task_slot};
    if (post_to_engine_host(row.task_class, key, std::move(runner))) return;
    if (identity_form(number) && !profile_wanted(*shared->registry, profile)) return;
    refused_post(row, view, token, task_slot);
  }

  // The row's family picks the report. View rows fail the caller while the view lives, Window rows
  // fail it regardless, ViewEvent rows send an event, and Reply rows answer the failure value.
  // Among the Special ones 16 and 17 send an event and the others report host_refusal_text, if it
  // has one.
  void refused_post(const PortOperation& row, ViewKey view, std::uint64_t token, const SharedReplySlot& task_slot) {
    switch (row.family) {
      case PortFamily::View:
        if (still_live(view)) shared->fail(kActiveItemNotAdmitted);
        return;
      case PortFamily::Window: shared->fail(window_failure_text(row.number)); return;
      case PortFamily::ViewEvent:
        // The mark is cleared before the event goes out, so a caller that hears of the refusal can
        // begin a new probe at once. The router is called with the registry's mutex released.
        if (row.number == 53) {
          {
            std::lock_guard lock(shared->registry->mutex);
            clear_pending_discard(shared->registry->state, view, token);
          }
          if (shared->router) {
            shared->router(EngineEvent::of<kDiscardProbeRefusedEvent>(SleepReport{.view = item_of(view)}), live_flag);
          }
        } else if (shared->router) {
          // The navigation's request word names the request that did not start.
          auto report = ViewReport{.view = item_of(view), .serial = token};
          shared->router(EngineEvent::of<kNavigationNotStartedEvent>(std::move(report)), live_flag);
        }
        return;
      case PortFamily::Reply:
        if (task_slot) call_failure(row.number, task_slot->take());
        return;
      case PortFamily::Special:
        if (row.number == 16 || row.number == 17) {
          // The caller learns that the view will not exist.
          if (shared->router) {
            shared->router(EngineEvent::of<EngineEventKind::ViewCreationFailed>(ViewReport{.view = item_of(view)}),
                           live_flag);
          }
        } else if (const auto text = host_refusal_text(row.number)) {
          shared->fail(*text);
        }
        return;
      default: return;  // unguarded: dropped without a word
    }
  }
};

}  // namespace

EnginePort::EnginePort(EnginePortParts parts)
    : shared_(std::make_shared<Shared>()), capabilities_(parts.capabilities) {
  shared_->dispatcher = std::move(parts.dispatcher);
  shared_->router = std::move(parts.event_router);
  shared_->registry = std::move(parts.registry);
  shared_->sink = std::move(parts.sink);
  shared_->failure = std::move(parts.failure);
  shared_->links = std::move(parts.links);
  shared_->unperformed = parts.unperformed;
  shared_->watchdog = std::move(parts.erasure_watchdog);
  AgentContextSlot& slot = shared_->agent_slot;
  slot.failure_callback = shared_->failure;
  slot.operation_handler = std::move(parts.agent_operations);
  // Both closures capture the dispatcher and not shared_. The slot lives inside Shared, so holding
  // shared_ here would be a cycle that keeps Shared alive for good. Without a dispatcher they
  // answer false.
  slot.dispatcher = [dispatcher = shared_->dispatcher](std::function<void()> closure) {
    return dispatcher && dispatcher->run_on_main_loop(std::move(closure));
  };
  slot.poster = [dispatcher = shared_->dispatcher](std::function<void()> closure) {
    return dispatcher && dispatcher->post_to_main_loop(std::move(closure));
  };
}

// The calling-thread half of every row that posts a task: the row's check, then the hand-off.
bool EnginePort::hand_over(std::uint8_t number, PortCall call) {
  // The order matters: bounds first, then the registry check with its marks, then the hand-off
  // with no lock held, because the closure may run inside this call and take the same mutexes.
  // True means that the main loop took the closure; a later host refusal is reported by the
  // closure.
  const PortOperation& row = port_operation(number);
  if (row.family == PortFamily::Local || !admitted_by_hand_over(number)) return false;
  const auto refuse = [&] {
    // A reply is answered with its failure value when the check refuses; 14 and 81, which carry theirs in the
    // closure, only then.
    call_failure(number, std::move(call.reply));
    return false;
  };
  // The port opens links itself; every other row's task is the bodies'.
  if (row.family != PortFamily::Link && shared_->unperformed.test(number)) return refuse();
  if (!arguments_within_bounds(number, call)) return refuse();
  std::optional<ViewLiveFlag> live_flag;
  {
    // Check and mark share one hold of the lock, so of two threads that begin a probe on one view
    // at the same time, the second finds the first one's token and is refused.
    std::lock_guard lock(shared_->registry->mutex);
    ViewRegistryState& registry = shared_->registry->state;
    switch (row.check) {
      case PortCheck::View:
      case PortCheck::ViewNoProbe: {
        live_flag = live_view_flag(registry, call.view);
        if (!live_flag) return refuse();
        if (row.check == PortCheck::ViewNoProbe) {
          auto& registration = registry.views.at(call.view);
          if (registration.pending_discard) return false;
          registration.pending_discard = call.token;
        }
        break;
      }
      case PortCheck::Profile:
        if (!profile_may_hear(registry, call.profile)) return refuse();
        break;
      case PortCheck::ViewList:
        // One ended view refuses the whole list, and so does a single refused profile, even one
        // that owns none of these views.
        if (registry.closed || !registry.refused_profiles.empty() || !all_views_live(registry, call.views)) {
          return false;
        }
        break;
      case PortCheck::RegistryOpen:
        if (registry.closed) return false;
        break;
      case PortCheck::Register:
        // The view is registered before its task exists, so later calls that name it can pass the
        // View check while creation is still queued. The refusal path uses this flag to take the
        // registration back.
        live_flag = register_view(registry, call.view, call.profile);
        if (!live_flag) return false;
        break;
      default: break;
    }
    if (number == 54) clear_pending_discard(registry, call.view, call.token);
    if (number == 55) {
      // The profile's discards in progress end here (only the named view's with the one-view flag).
      for (auto& [view, registration] : registry.views) {
        if (registration.profile_id == call.profile && (!call.flag || view == call.view)) {
          registration.pending_discard.reset();
        }
      }
    }
  }
  if (row.check == PortCheck::BoundedUrl && (!call.text || !core::parse_bounded_url(*call.text))) return false;

  SharedReplySlot calling_slot;
  if (row.family == PortFamily::Reply) {
    calling_slot = std::make_shared<PortReplySlot>();
    calling_slot->reply = std::move(call.reply);
  }
  if (number == 28) {
    // Only the newest request is served. An older one not yet taken is answered with none rather than dropped, so
    // that every request hears once.
    std::optional<CaptureRequest> older;
    {
      std::lock_guard lock(shared_->capture_mutex);
      // The new request goes in and the old one comes out in one step. The old reply is answered
      // after the lock is gone, because it is the caller's code and may ask for another preview,
      // which takes this mutex.
      older = std::exchange(shared_->capture,
                            CaptureRequest{call.view, std::move(call.payload), calling_slot, live_flag});
    }
    if (older && older->reply) call_failure(number, older->reply->take());
  }

  const ViewKey view = call.view;
  const std::uint64_t token = call.token;
  bool accepted = false;
  if (row.family == PortFamily::Link) {
    // Precondition: the text is dereferenced unchecked, so a Link row needs a check that refuses a
    // call without one.
    accepted = shared_->dispatcher->run_on_main_loop([shared = shared_, link = std::move(*call.text)] {
      // Checked again where it is opened: the text is the caller's, the check is ours.
      if (!core::parse_bounded_url(link)) return;
      if (!shared->links || !shared->links->launch(link)) base::write_log_line(kNoApplicationOpenedAllowedLink);
    });
  } else {
    accepted = shared_->dispatcher->run_on_main_loop(PortClosure{shared_, number, std::move(call), live_flag, calling_slot});
  }
  if (accepted) return true;
  if (number == 28) {
    // The refused task will never take its request: take it back, unless a newer one replaced it meanwhile.
    std::optional<CaptureRequest> mine;
    // mine is declared before the lock, so the withdrawn request and its payload are destroyed
    // after the mutex is released.
    std::lock_guard lock(shared_->capture_mutex);
    if (shared_->capture && shared_->capture->reply == calling_slot) {
      mine = std::exchange(shared_->capture, std::nullopt);
    }
  }
  // If the closure did run and took the reply, the slot is empty and this does nothing.
  if (calling_slot) call_failure(number, calling_slot->take());
  if (number == 53) {
    std::lock_guard lock(shared_->registry->mutex);
    clear_pending_discard(shared_->registry->state, view, token);
  }
  // Undoes the registration made above, passing its flag so that another registration of the same
  // key is not taken for it. The flag is dereferenced unchecked, so rows 16 and 17 must keep a
  // check that sets it.
  if (number == 16 || number == 17) remove_view_if_same(*shared_->registry, view, *live_flag);
  if (const auto text = loop_refusal_text(number)) shared_->fail(*text);
  return false;
}

PortAnswer EnginePort::answered(std::uint8_t number, PortCall call) {
  return hand_over(number, std::move(call)) ? PortAnswer::Handed : PortAnswer::Refused;
}

namespace {

PortCall view_call(ViewKey view) {
  PortCall call;
  call.view = view;
  return call;
}
PortCall profile_call(ViewKey profile, PortPayload payload = {}) {
  PortCall call;
  call.profile = profile;
  call.payload = std::move(payload);
  return call;
}
PortCall payload_call(PortPayload payload) {
  PortCall call;
  call.payload = std::move(payload);
  return call;
}

// A task for a live view that has no row of its own: checked like the rows that name one, posted as an ordinary
// task with the view's registration, and a host refusal reported while the view still lives.
using LiveViewTask = std::function<void(EngineHost&, const ViewLiveFlag&)>;
// Looks at the view three times: on the calling thread, where an ended view gives Refused; on the
// main loop before the post; and after a refused post, where a view that ended meanwhile is not
// reported. The task receives the flag so that it can check again on the host.
PortAnswer hand_live_view_task(const std::shared_ptr<EnginePort::Shared>& shared, ViewKey view, LiveViewTask task) {
  std::optional<ViewLiveFlag> flag;
  {
    std::lock_guard lock(shared->registry->mutex);
    flag = live_view_flag(shared->registry->state, view);
  }
  if (!flag) return PortAnswer::Refused;
  auto closure = [shared, view, flag = *flag, task = std::move(task)] {
    {
      std::lock_guard lock(shared->registry->mutex);
      if (!is_view_live(shared->registry->state, view, flag)) return;
    }
    const bool posted =
        post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [task, flag](EngineHost& host) { task(host, flag); });
    if (posted) return;
    bool live = false;
    {
      std::lock_guard lock(shared->registry->mutex);
      live = is_view_live(shared->registry->state, view, flag);
    }
    if (live) shared->fail(kActiveItemNotAdmitted);
  };
  return shared->dispatcher->run_on_main_loop(std::move(closure)) ? PortAnswer::Handed : PortAnswer::Refused;
}

}  // namespace

bool EnginePort::replace_host_snapshot(PortPayload snapshot) { return hand_over(1, payload_call(std::move(snapshot))); }
bool EnginePort::set_view_muted_unchecked(ViewKey view, bool muted) {
  PortCall call = view_call(view);
  call.flag = muted;
  return hand_over(2, std::move(call));
}
bool EnginePort::attach_profile_record(ViewKey profile, PortPayload record) {
  return hand_over(3, profile_call(profile, std::move(record)));
}
bool EnginePort::release_profile_record(PortPayload boxed, ViewKey profile, bool second_mark) {
  PortCall call = profile_call(profile, std::move(boxed));
  call.flag = second_mark;
  return hand_over(4, std::move(call));
}
bool EnginePort::settle_pending_completion(PortPayload cell, PortPayload callback) {
  PortCall call = payload_call(std::move(cell));
  call.second_payload = std::move(callback);
  return hand_over(5, std::move(call));
}
bool EnginePort::run_element_picker(ViewKey view, PortPayload request) {
  PortCall call = view_call(view);
  call.payload = std::move(request);
  return hand_over(6, std::move(call));
}
bool EnginePort::replace_profile_scriptlets(PortPayload program, ViewKey profile) {
  return hand_over(7, profile_call(profile, std::move(program)));
}
bool EnginePort::replace_profile_site_set(ViewKey profile, PortPayload sites) {
  return hand_over(9, profile_call(profile, std::move(sites)));
}
bool EnginePort::replace_download_site_rules(ViewKey profile, PortPayload rules) {
  return hand_over(10, profile_call(profile, std::move(rules)));
}
void EnginePort::prepare_spare_view(ViewKey profile, PortPayload options, PayloadReply reply) {
  PortCall call = profile_call(profile, std::move(options));
  call.reply = std::move(reply);
  static_cast<void>(hand_over(11, std::move(call)));
}
void EnginePort::prepare_spare_view_with_options(ViewKey profile, PortPayload options, FlagReply reply) {
  PortCall call = profile_call(profile, std::move(options));
  call.reply = std::move(reply);
  static_cast<void>(hand_over(12, std::move(call)));
}
bool EnginePort::replace_profile_style_rules(ViewKey profile, PortPayload rules, std::string rule_set) {
  PortCall call = profile_call(profile, std::move(rules));
  call.text = std::move(rule_set);
  return hand_over(13, std::move(call));
}
bool EnginePort::clear_profile_browsing_data(ViewKey profile, PortPayload options, ByteReply reply) {
  PortCall call = profile_call(profile, std::move(options));
  call.reply = std::move(reply);
  return hand_over(14, std::move(call));
}
// Shares operation 15 with run_download_call. This form sets token and action and leaves the
// payload empty, while the other sets profile and payload, so the task body has to tell them
// apart.
bool EnginePort::control_download(std::uint64_t download, std::uint8_t action) {
  PortCall call;
  call.token = download;
  call.action = action;
  return hand_over(15, std::move(call));
}
bool EnginePort::run_download_call(ViewKey profile, PortPayload envelope) {
  return hand_over(15, profile_call(profile, std::move(envelope)));
}
bool EnginePort::transfer_view_to_window(ViewKey view, std::uint64_t window, ByteReply reply) {
  PortCall call = view_call(view);
  call.window = window;
  call.reply = std::move(reply);
  return hand_over(18, std::move(call));
}
bool EnginePort::navigate_view(ViewKey view, std::string url, std::uint64_t request_word) {
  PortCall call = view_call(view);
  call.text = std::move(url);
  call.token = request_word;
  return hand_over(19, std::move(call));
}
PortAnswer EnginePort::acknowledge_view_presentation(ViewKey view, std::uint64_t acknowledgement) {
  PortCall call = view_call(view);
  call.token = acknowledgement;
  return answered(20, std::move(call));
}
PortAnswer EnginePort::reload_view(ViewKey view) { return answered(21, view_call(view)); }
PortAnswer EnginePort::reload_view_ignoring_cache(ViewKey view) { return answered(22, view_call(view)); }
PortAnswer EnginePort::stop_view_loading(ViewKey view) { return answered(23, view_call(view)); }
PortAnswer EnginePort::go_back(ViewKey view) { return answered(24, view_call(view)); }
PortAnswer EnginePort::go_forward(ViewKey view) { return answered(25, view_call(view)); }
PortAnswer EnginePort::query_navigation_history(ViewKey view, std::uint64_t request_token) {
  PortCall call = view_call(view);
  call.token = request_token;
  return answered(26, std::move(call));
}
// The signed offset travels in an unsigned field: -1 becomes 4294967295, and the task body must
// cast it back to a signed 32-bit value to get -1 again.
PortAnswer EnginePort::go_to_history_entry(ViewKey view, std::int32_t offset, std::string entry_url) {
  PortCall call = view_call(view);
  call.value = static_cast<std::uint32_t>(offset);
  call.text = std::move(entry_url);
  return answered(27, std::move(call));
}
bool EnginePort::request_tab_preview(ViewKey view, PortPayload options, PreviewReply reply) {
  PortCall call = view_call(view);
  call.payload = std::move(options);
  call.reply = std::move(reply);
  return hand_over(28, std::move(call));
}
PortAnswer EnginePort::update_drop_indicator(std::uint64_t window, PortPayload indicator) {
  PortCall call = payload_call(std::move(indicator));
  call.window = window;
  return answered(31, std::move(call));
}
PortAnswer EnginePort::update_resize_guide(std::uint64_t window, PortPayload guide) {
  PortCall call = payload_call(std::move(guide));
  call.window = window;
  return answered(32, std::move(call));
}
PortAnswer EnginePort::set_chrome_stacking(std::uint64_t window, std::uint8_t mode, PortPayload card, bool flag) {
  PortCall call = payload_call(std::move(card));
  call.window = window;
  call.action = mode;
  call.flag = flag;
  return answered(33, std::move(call));
}
// Answered on the calling thread without a task, so the value can be read back at once through
// window_chrome. A second value for the same window replaces the first.
PortAnswer EnginePort::note_window_chrome(std::uint64_t window, std::uint32_t value) {
  std::lock_guard lock(shared_->chrome_mutex);
  shared_->window_chrome.insert_or_assign(window, value);
  return PortAnswer::Handed;
}
std::optional<std::uint32_t> EnginePort::window_chrome(std::uint64_t window) const {
  std::lock_guard lock(shared_->chrome_mutex);
  const auto it = shared_->window_chrome.find(window);
  if (it == shared_->window_chrome.end()) return std::nullopt;
  return it->second;
}
PortAnswer EnginePort::set_view_zoom(ViewKey view, double factor, std::uint64_t token) {
  PortCall call = view_call(view);
  call.number = factor;
  call.token = token;
  return answered(35, std::move(call));
}
PortAnswer EnginePort::set_view_muted(ViewKey view, bool muted) {
  PortCall call = view_call(view);
  call.flag = muted;
  return answered(36, std::move(call));
}
PortAnswer EnginePort::watch_view_media(ViewKey view) { return answered(38, view_call(view)); }
PortAnswer EnginePort::control_view_media(ViewKey view, std::uint8_t action, double seek_position, bool show) {
  PortCall call = view_call(view);
  call.action = action;
  call.number = seek_position;
  call.flag = show;
  return answered(39, std::move(call));
}
// A missing text and an empty one are different requests: the first passes the bounds check, the
// second is refused. The text is copied because the task may run after the caller's buffer is
// gone.
PortAnswer EnginePort::find_in_page(ViewKey view, std::optional<std::string_view> text, bool forward) {
  PortCall call = view_call(view);
  call.flag = forward;
  if (text) call.text = std::string(*text);
  return answered(40, std::move(call));
}
bool EnginePort::show_store_button(ViewKey view, PortPayload request) {
  PortCall call = view_call(view);
  call.payload = std::move(request);
  return hand_over(41, std::move(call));
}
PortAnswer EnginePort::extract_page_html(ViewKey view) { return answered(43, view_call(view)); }
PortAnswer EnginePort::show_save_as_ui(ViewKey view) { return answered(44, view_call(view)); }
PortAnswer EnginePort::discard_password_capture(ViewKey view) { return answered(48, view_call(view)); }
PortAnswer EnginePort::pull_view_cosmetics(ViewKey view) { return answered(49, view_call(view)); }
PortAnswer EnginePort::watch_view_favicon(ViewKey view, std::string_view url) {
  PortCall call = view_call(view);
  call.text = std::string(url);
  return answered(50, std::move(call));
}
bool EnginePort::discard_tab_view(ViewKey view, std::uint64_t token) {
  PortCall call = view_call(view);
  call.token = token;
  return hand_over(52, std::move(call));
}
// While the mark is set a second probe of the view is refused. The caller ends this one through
// end_discard_probe with the same token; another token would leave the mark in place.
bool EnginePort::begin_discard_probe(ViewKey view, std::uint64_t token) {
  PortCall call = view_call(view);
  call.token = token;
  return hand_over(53, std::move(call));
}
PortAnswer EnginePort::show_print_ui(ViewKey view) { return answered(56, view_call(view)); }
PortAnswer EnginePort::open_devtools_window(ViewKey view) { return answered(57, view_call(view)); }
PortAnswer EnginePort::open_link_externally(std::string_view url) {
  PortCall call;
  call.text = std::string(url);
  return answered(58, std::move(call));
}
void EnginePort::set_proxy_settings(bool socks5, std::string_view host, std::uint16_t port) {
  static_cast<void>(store_proxy_setting(socks5, host, port));
}
void EnginePort::set_proxy_settings(const std::optional<core::ProxySetting>& proxy) {
  // Compared with the store after the write, so setting the same proxy twice, or clearing one that
  // is not there, asks no profile to restart. The store is read again instead of the argument
  // because a refused address leaves the old value in place.
  const auto before = stored_proxy_setting();
  if (proxy) {
    set_proxy_settings(proxy->socks5, proxy->host, proxy->port);
  } else {
    clear_proxy_setting();
  }
  if (stored_proxy_setting() == before) return;
  static_cast<void>(shared_->dispatcher->run_on_main_loop([] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                          [](EngineHost& host) { announce_proxy_restarts(host); }));
  }));
}
bool EnginePort::keep_spare_profile(ViewKey profile, std::uint8_t persistence_class) {
  PortCall call = profile_call(profile);
  call.action = persistence_class;
  return hand_over(62, std::move(call));
}
bool EnginePort::reapply_content_policies() {
  // This method bypasses hand_over, so it tests the unperformed bit itself.
  if (shared_->unperformed.test(63)) return false;
  // Captures nothing, so the closure and its task are stored inline and allocate nothing.
  return shared_->dispatcher->run_on_main_loop([] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost& host) {
      PortTask task{63, {}, std::nullopt};
      if (PortTaskBodies* bodies = host.port_tasks()) bodies->run_port_task(host, task);
    }));
  });
}
bool EnginePort::discard_tab_views(std::span<const ViewKey> views, std::uint64_t token) {
  if (views.size() > kMaxDiscardViews) return false;
  PortCall call;
  call.views.assign(views.begin(), views.end());
  call.token = token;
  return hand_over(64, std::move(call));
}
bool EnginePort::set_content_policy_enabled(bool enabled) {
  PortCall call;
  call.flag = enabled;
  return hand_over(65, std::move(call));
}
bool EnginePort::import_cookies(PortPayload cookies) { return hand_over(66, payload_call(std::move(cookies))); }
PortAnswer EnginePort::apply_extension_browser_surface(ViewKey profile, PortPayload surface) {
  return answered(67, profile_call(profile, std::move(surface)));
}
PortAnswer EnginePort::start_profile_extensions(ViewKey profile, PortPayload extensions) {
  return answered(68, profile_call(profile, std::move(extensions)));
}
PortAnswer EnginePort::close_extension_surface(ViewKey first, ViewKey second) {
  PortCall call = view_call(first);
  call.views = {first, second};
  return answered(69, std::move(call));
}
PortAnswer EnginePort::handle_extension_window_request(PortPayload request) {
  return answered(70, payload_call(std::move(request)));
}
PortAnswer EnginePort::open_extension_popup(ViewKey extension, ViewKey profile, PortPayload request) {
  PortCall call = profile_call(profile, std::move(request));
  call.view = extension;
  return answered(72, std::move(call));
}
PortAnswer EnginePort::extension_data_answer(PortPayload answer) {
  static_cast<void>(std::move(answer));
  return PortAnswer::Unsupported;
}
PortAnswer EnginePort::extension_data_change(PortPayload change) {
  static_cast<void>(std::move(change));
  return PortAnswer::Unsupported;
}
PortAnswer EnginePort::query_extension_window(ViewKey profile, std::vector<ViewKey> targets) {
  PortCall call = profile_call(profile);
  call.views = std::move(targets);
  return answered(75, std::move(call));
}
PortAnswer EnginePort::query_extension_tabs(ViewKey profile, PortPayload query) {
  return answered(76, profile_call(profile, std::move(query)));
}
PortAnswer EnginePort::settle_extension_browser_request(PortPayload request, PortPayload handle) {
  static_cast<void>(std::move(request));
  static_cast<void>(std::move(handle));
  return PortAnswer::Unsupported;
}
PortAnswer EnginePort::check_view_site(ViewKey view, std::string site) {
  PortCall call = view_call(view);
  call.text = std::move(site);
  return answered(79, std::move(call));
}
PortAnswer EnginePort::pull_content_styles(ViewKey view, std::string url) {
  PortCall call = view_call(view);
  call.text = std::move(url);
  return answered(80, std::move(call));
}
PortAnswer EnginePort::query_view_cookies(ViewKey view, PortPayload request, PayloadReply reply) {
  PortCall call = view_call(view);
  call.payload = std::move(request);
  call.reply = std::move(reply);
  return answered(81, std::move(call));
}
PortAnswer EnginePort::answer_download_site_request(ViewKey view, std::uint32_t request, bool allowed) {
  PortCall call = view_call(view);
  call.value = request;
  call.flag = allowed;
  return answered(82, std::move(call));
}
PortAnswer EnginePort::end_unresponsive_page(ViewKey view) { return answered(83, view_call(view)); }

PortAnswer EnginePort::answer_http_auth(ViewKey view, std::uint32_t request, std::optional<SignInAnswer> credentials) {
  // LiveViewTask is a std::function, so its closure must be copyable. The shared holder lets the
  // copies made on the way refer to one set of credentials, which the task moves out; a second run
  // would find it moved from.
  auto held = std::make_shared<std::optional<SignInAnswer>>(std::move(credentials));
  return hand_live_view_task(shared_, view, [view, request, held](EngineHost& host, const ViewLiveFlag& flag) {
    answer_http_auth_task(host.view_tasks(), view, request, std::move(*held), flag);
  });
}
PortAnswer EnginePort::resolve_page_permission(ViewKey view, std::uint64_t serial, bool deny) {
  return hand_live_view_task(shared_, view, [view, serial, deny](EngineHost&, const ViewLiveFlag&) {
    static_cast<void>(resolve_page_permission_request(view, serial, deny));
  });
}
PortAnswer EnginePort::allow_blocked_address_once(ViewKey view, std::string url) {
  // Parsed on the calling thread, so a malformed address is Refused at once. What is kept is the
  // parsed href and not the caller's text, so the mark holds the normalised spelling.
  const auto parsed = url::parse(url);
  if (!parsed) return PortAnswer::Refused;
  return hand_live_view_task(shared_, view,
                             [view, url = std::string(parsed->href())](EngineHost& host, const ViewLiveFlag& flag) {
                               // The flag covers a registration that has ended; the lookup covers
                               // a view without an entry or a navigation object on the host. In
                               // these cases no mark is set.
                               if (!flag_reads_live(flag)) return;
                               const auto found = host.view_tasks().views.find(view);
                               if (found == host.view_tasks().views.end() || !found->second.native.navigation) return;
                               found->second.native.navigation->let_through_once = url;
                             });
}
PortAnswer EnginePort::remember_certificate_exception(ViewKey view, std::string url) {
  return hand_live_view_task(shared_, view, [view, url = std::move(url)](EngineHost& host, const ViewLiveFlag& flag) {
    remember_certificate_exception_task(host, CertificateExceptionRequest{view, url, flag});
  });
}
namespace {

// Hands the request to the main loop, where the poster takes it over; until then a refusal or a closure dropped unrun
// answers its callback as failed.
template <class Request>
bool hand_site_permission(MainLoopDispatcher& dispatcher, Request request) {
  // The destructor is the answering path. It runs when the last copy of the closure is destroyed,
  // so a refused dispatch and a queue discarded with work in it need no code of their own.
  struct Unposted {
    std::optional<Request> request;
    ~Unposted() {
      if (request && request->callback) (void)request->callback->deliver({});
    }
  };
  auto held = std::make_shared<Unposted>();
  held->request = std::move(request);
  return dispatcher.run_on_main_loop([held]() mutable {
    Request taken = std::move(*held->request);
    // Moving out of an optional leaves it engaged, so without this reset the destructor would
    // still see a request that the poster has taken over.
    held->request.reset();
    static_cast<void>(post_site_permission_task(nullptr, std::move(taken)));
  });
}

}  // namespace

bool EnginePort::write_site_permission(SitePermissionWrite request) {
  return hand_site_permission(*shared_->dispatcher, std::move(request));
}
bool EnginePort::read_site_permissions(SitePermissionRead request) {
  return hand_site_permission(*shared_->dispatcher, std::move(request));
}
bool EnginePort::read_waiting_password_offer(WaitingPasswordOfferRead request) {
  // Whichever way the read is dropped unrun, its reply hears that the engine could not be asked.
  struct Unanswered {
    WaitingPasswordOfferRead request;
    ~Unanswered() {
      if (request.reply) static_cast<void>(request.reply->deliver(std::unexpected(kPasswordPageUnavailable)));
    }
  };
  // Built in place inside the shared block, since a temporary Unanswered would run its destructor
  // and could answer too early. The main-loop closure and the host task share this object, so the
  // destructor waits for the last of them.
  auto held = std::make_shared<Unanswered>(std::move(request));
  return shared_->dispatcher->run_on_main_loop([held]() mutable {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [held](EngineHost& host) {
      read_waiting_password_offer_task(host, held->request, std::chrono::steady_clock::now());
    }));
  });
}
bool EnginePort::read_password_fill_page(PasswordFillPageRead request) {
  struct Unanswered {
    PasswordFillPageRead request;
    ~Unanswered() {
      if (request.reply) static_cast<void>(request.reply->deliver(std::unexpected(std::uint8_t{kFillFailed})));
    }
  };
  auto held = std::make_shared<Unanswered>(std::move(request));
  return shared_->dispatcher->run_on_main_loop([held]() mutable {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [held](EngineHost& host) {
      read_password_fill_page_task(host, std::move(held->request), std::chrono::steady_clock::now());
    }));
  });
}
bool EnginePort::fill_password_form(PasswordFormFill request) {
  // A fill dropped unrun wipes its credential with the request and answers that it failed.
  struct Unanswered {
    PasswordFormFill request;
    ~Unanswered() {
      if (request.reply) static_cast<void>(request.reply->deliver(std::uint8_t{kFillFailed}));
    }
  };
  auto held = std::make_shared<Unanswered>(std::move(request));
  return shared_->dispatcher->run_on_main_loop([held]() mutable {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [held](EngineHost& host) {
      fill_password_form_task(host, std::move(held->request), std::chrono::steady_clock::now());
    }));
  });
}
bool EnginePort::note_password_offer_saved(ViewKey view, std::uint32_t number) {
  // The cast inside drops the host's answer, so true says that the main loop took the closure and
  // no more. The view is not checked here; the task gets the key as given.
  return shared_->dispatcher->run_on_main_loop([view, number] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [view, number](EngineHost& host) {
      clear_password_save_offer(host, view, number);
    }));
  });
}
bool EnginePort::apply_popup_sites(ViewKey profile, std::vector<std::string> origins) {
  return shared_->dispatcher->run_on_main_loop([profile, origins = std::move(origins)]() mutable {
    // Lists in use keep the previous list until the shell sends the next one.
    static_cast<void>(set_popup_sites(profile, std::move(origins)));
  });
}
PortAnswer EnginePort::decide_automatic_pip(ViewKey view, bool leave) {
  PortCall call = view_call(view);
  call.flag = leave;
  return answered(85, std::move(call));
}
bool EnginePort::decide_automatic_pip_everywhere() {
  if (shared_->unperformed.test(86)) return false;
  // Captures nothing, as 63.
  return shared_->dispatcher->run_on_main_loop([] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost& host) {
      PortTask task{86, {}, std::nullopt};
      if (PortTaskBodies* bodies = host.port_tasks()) bodies->run_port_task(host, task);
    }));
  });
}
bool EnginePort::register_blocked_count_sink(ViewKey profile, std::function<void(std::uint64_t)> sink) {
  return shared_->dispatcher->run_on_main_loop([profile, sink = std::move(sink)]() mutable {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                          [profile, sink = std::move(sink)](EngineHost& host) mutable {
                                            // The engine:: prefix is needed: inside a member
                                            // function the plain name would find the method of the
                                            // same name and not the free function.
                                            engine::register_blocked_count_sink(host.request_blocking(),
                                                                                profile, std::move(sink));
                                          }));
  });
}
// handed_over runs after the counts were handed over, or at once when the host refuses the task,
// so a refused post does not leave a waiting caller hanging. If the main loop refuses, the answer
// is false.
bool EnginePort::hand_over_blocked_counts(ViewKey profile, bool reset, std::move_only_function<void()> handed_over) {
  return shared_->dispatcher->run_on_main_loop([profile, reset, handed_over = std::move(handed_over)]() mutable {
    // A host that takes no more work holds nothing to hand over.
    auto done = std::make_shared<std::move_only_function<void()>>(std::move(handed_over));
    // The task is copied into the post and shares done with this closure, which can therefore
    // still call it after a refusal. Emptying it in the expression that calls it keeps it to one
    // call.
    const auto task = [profile, reset, done](EngineHost& host) {
      engine::hand_over_blocked_counts(host.request_blocking(), profile, reset);
      if (*done) std::exchange(*done, nullptr)();
    };
    const bool posted = post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, task);
    if (!posted && *done) std::exchange(*done, nullptr)();
  });
}
bool EnginePort::set_focus_shut_sites(std::vector<std::string> sites) {
  return shared_->dispatcher->run_on_main_loop([sites = std::move(sites)]() mutable {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                          [sites = std::move(sites)](EngineHost& host) mutable {
                                            engine::set_focus_shut_sites(host, std::move(sites));
                                          }));
  });
}
bool EnginePort::cover_tab_view(ViewKey view, bool covered) {
  return shared_->dispatcher->run_on_main_loop([view, covered] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [view, covered](EngineHost& host) {
      engine::cover_tab_view(host, view, covered);
    }));
  });
}
bool EnginePort::retire_warm_spare_view() {
  // Captures nothing, as 63.
  return shared_->dispatcher->run_on_main_loop([] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [](EngineHost& host) {
      engine::retire_warm_spare_view(host.view_tasks());
    }));
  });
}
bool EnginePort::set_spare_views_off(std::uint8_t off) {
  return shared_->dispatcher->run_on_main_loop([off] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [off](EngineHost& host) {
      engine::set_spare_views_off(host.view_tasks(), off);
    }));
  });
}
// answer is called without a test, so it must be set. It runs on the host and hears false when the
// host holds no download object.
bool EnginePort::query_downloads_busy(FlagReply answer) {
  return shared_->dispatcher->run_on_main_loop([answer = std::move(answer)]() mutable {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                                          [answer = std::move(answer)](EngineHost& host) mutable {
                                            const auto& downloads = host.view_construction().downloads;
                                            answer(downloads && downloads->downloads_busy());
                                          }));
  });
}
bool EnginePort::query_page_memory(std::span<const ViewKey> views) {
  if (views.size() > kMaxMemoryQueryViews) return false;
  PageMemoryQuery query;
  {
    std::lock_guard lock(shared_->registry->mutex);
    const ViewRegistryState& registry = shared_->registry->state;
    if (registry.closed) return false;
    // Ended views are left out and the others still asked about: of three views with one ended,
    // the query carries two. If none is left the answer is true without a task, while a closed
    // registry or a list that is too long gives false.
    for (const ViewKey view : views) {
      if (live_view_flag(registry, view)) query.views.push_back(view);
    }
  }
  if (query.views.empty()) return true;
  return shared_->dispatcher->run_on_main_loop([query = std::move(query)]() mutable {
    static_cast<void>(post_entry_closure(EntryClosure::PageMemoryQuery, ViewKey{},
                                         [query = std::move(query)](EngineHost& host) {
                                           page_memory_query_task(host.view_tasks(), query);
                                         }));
  });
}
bool EnginePort::apply_suspension_candidates(std::span<const ViewKey> views, std::uint64_t generation) {
  if (views.size() > kMaxSuspensionCandidates) return false;
  std::vector<SuspendableView> listed;
  listed.reserve(views.size());
  {
    std::lock_guard lock(shared_->registry->mutex);
    const ViewRegistryState& registry = shared_->registry->state;
    if (registry.closed) return false;
    for (const ViewKey view : views) {
      // Stricter than query_page_memory: one ended view refuses the whole list, so the task gets
      // the full set that the caller named or does not run. An empty list passes. The flags go
      // along because a view can end before the task runs.
      auto flag = live_view_flag(registry, view);
      if (!flag) return false;
      listed.push_back(SuspendableView{view, std::move(*flag)});
    }
  }
  return shared_->dispatcher->run_on_main_loop([listed = std::move(listed), generation] {
    static_cast<void>(post_to_engine_host(HostTaskClass::Ordinary, std::nullopt, [listed, generation](EngineHost& host) {
      apply_suspension_candidates_task(host, listed, generation);
    }));
  });
}
PortAnswer EnginePort::refresh_view_presentation(ViewKey view) { return answered(87, view_call(view)); }
bool EnginePort::is_engine_ready() {
  std::lock_guard lock(shared_->registry->mutex);
  return shared_->registry->state.ready_announced;
}

bool EnginePort::begin_native_cleanup(FlagReply reply) {
  // Emptied even when a holder of its lock failed; that failure is reported once.
  tear_down_agent_context_slot(shared_->agent_slot);
  // The agent slot is closed before 93 is handed over, so agent work cannot enter it while the
  // cleanup is on its way. It stays closed if the hand-over is refused.
  PortCall call;
  call.reply = std::move(reply);
  return hand_over(93, std::move(call));
}
AgentContextSlot& EnginePort::agent_context_slot() const { return shared_->agent_slot; }

// ---- The special admissions ------------------------------------------------------------------------------------

bool EnginePort::create_view(ViewKey view, ViewKey profile, std::string start_url, PortPayload options) {
  // create_view_flagged differs in its number and in setting the flag. For both, a loop refusal
  // gives false and takes the registration back, while a host refusal is told by a
  // ViewCreationFailed event, so true does not promise a view.
  PortCall call = profile_call(profile, std::move(options));
  call.view = view;
  call.text = std::move(start_url);
  return hand_over(16, std::move(call));
}
bool EnginePort::create_view_flagged(ViewKey view, ViewKey profile, std::string start_url, PortPayload options) {
  PortCall call = profile_call(profile, std::move(options));
  call.view = view;
  call.text = std::move(start_url);
  call.flag = true;
  return hand_over(17, std::move(call));
}
PortAnswer EnginePort::close_view(ViewKey view) {
  // Under the turn no delivery is in progress, so once the id is retired the caller hears nothing more of the view.
  auto turn = enter_sink_delivery(shared_->sink);
  // No turn means that this call came from inside a delivery on the same sink. Waiting for that
  // delivery to end would block the thread on itself, so the sink is closed and the close refused.
  if (!turn) {
    close_caller_sink(*shared_->sink, *shared_->registry);
    if (shared_->failure) shared_->failure(kCloseReentered);
    return PortAnswer::Refused;
  }
  {
    std::lock_guard lock(shared_->registry->mutex);
    // The turn is given up as soon as the view is retired and before the dispatch below, because
    // the closure may run inside this call and can report a host refusal through the same sink.
    retire_view(shared_->registry->state, view);
    turn->release();
  }
  const bool accepted = shared_->dispatcher->run_on_main_loop([shared = shared_, view] {
    const PortOperation& row = port_operation(29);
    PortCall call = view_call(view);
    // The runner gets no live flag: the view was retired above, so a flag would read as ended and
    // the close would be skipped.
    const bool posted = post_to_engine_host(row.task_class, task_key(row, call),
                                            PortTaskRunner{PortTask{29, std::move(call), std::nullopt}, nullptr});
    if (!posted) shared->fail(kCloseNotAdmittedByHost);
  });
  if (accepted) return PortAnswer::Handed;
  // The view is already retired and is not brought back, so a close that goes no further fails the
  // caller's sink besides answering Refused.
  shared_->fail(kCloseNotAdmittedByLoop);
  return PortAnswer::Refused;
}

std::size_t EnginePort::close_profile_views(ViewKey profile) {
  // The keys are collected first because close_view takes the registry's mutex itself and retires
  // the view. Called inside the loop over the map, it would lock the mutex twice and could upset
  // the iteration.
  std::vector<ViewKey> views;
  {
    std::lock_guard lock(shared_->registry->mutex);
    for (const auto& [view, registration] : shared_->registry->state.views) {
      if (registration.profile_id == profile) views.push_back(view);
    }
  }
  std::size_t taken = 0;
  // Counts the closes that were handed over: three views with one refused give 2.
  for (const ViewKey view : views) taken += close_view(view) == PortAnswer::Handed ? 1 : 0;
  return taken;
}
namespace {

bool layout_views_live(const ViewRegistryState& registry, const PendingLayout& pending) {
  // A layout is posted whole or not at all, so one ended view drops it. One that names no views
  // passes while the registry is open. The index into flags relies on apply_content_layout adding
  // one flag per view.
  if (registry.closed || pending.views.size() > kMaxLayoutLeaves) return false;
  for (std::size_t i = 0; i < pending.views.size(); ++i) {
    if (!is_view_live(registry, pending.views[i], pending.flags[i])) return false;
  }
  return true;
}

void forget_pending_layouts(EnginePort::Shared& shared) {
  // Declared before the lock and so destroyed after it, with the mutex released. Clearing
  // drain_scheduled in the same hold lets the next layout post a drain again.
  std::vector<PendingLayout> dropped;
  std::lock_guard lock(shared.layout_mutex);
  dropped.swap(shared.pending_layouts);
  shared.drain_scheduled = false;
}

// A tab preview still waiting for its task is handed to the host now, ahead of the layouts: the shell asked for the
// image the tab showed before the layout changes what its window shows. The preview's own task finds it gone.
void serve_pending_capture(const std::shared_ptr<EnginePort::Shared>& shared) {
  // Built under the lock and run after it, because the closure takes capture_mutex itself. It is
  // given the waiting request's own slot and so passes the newest-request test; the call needs no
  // payload, as the closure reads the options from the table.
  std::optional<PortClosure> closure;
  {
    std::lock_guard lock(shared->capture_mutex);
    if (!shared->capture) return;
    PortCall call;
    call.view = shared->capture->view;
    closure.emplace(PortClosure{shared, 28, std::move(call), shared->capture->live_flag, shared->capture->reply});
  }
  (*closure)();
}

// On the UI thread: posts every pending layout whose views are all still live, then schedules itself again when
// layouts arrived meanwhile.
void drain_content_layouts(const std::shared_ptr<EnginePort::Shared>& shared) {
  serve_pending_capture(shared);
  std::vector<PendingLayout> taken;
  {
    std::lock_guard lock(shared->layout_mutex);
    // The swap keeps the hold short, so callers can add layouts while these are posted.
    // drain_scheduled stays true meanwhile: such a caller posts no second drain and relies on the
    // check at the end.
    taken.swap(shared->pending_layouts);
  }
  for (PendingLayout& pending : taken) {
    {
      std::lock_guard lock(shared->registry->mutex);
      // A view that ended since admission drops this layout alone, without a report, and the loop
      // goes on to the next window.
      if (!layout_views_live(shared->registry->state, pending)) continue;
    }
    PortCall call;
    call.window = pending.window;
    // Copied, while split and placement are moved, because the check after a refused post reads
    // pending.views again.
    call.views = pending.views;
    call.split = std::move(pending.layout.split);
    call.payload = std::move(pending.layout.placement);
    if (post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                            PortTaskRunner{PortTask{30, std::move(call), std::nullopt}, nullptr})) {
      continue;
    }
    bool live = false;
    {
      std::lock_guard lock(shared->registry->mutex);
      live = layout_views_live(shared->registry->state, pending);
    }
    if (live) {
      // The caller fails: the layouts still waiting, and any that arrived meanwhile, are dropped with the drain.
      forget_pending_layouts(*shared);
      shared->fail(kLayoutNotAdmittedByHost);
      return;
    }
  }
  {
    std::lock_guard lock(shared->layout_mutex);
    // The table is tested and the flag cleared in one hold. Otherwise a layout added between the
    // two would see the flag still set, post no drain, and wait until another layout came.
    if (shared->pending_layouts.empty()) {
      shared->drain_scheduled = false;
      return;
    }
  }
  if (!EnginePort::post_content_layout_task(shared)) {
    forget_pending_layouts(*shared);
    shared->fail(kCoalescedLayoutRejectedByLoop);
  }
}

}  // namespace

bool EnginePort::post_content_layout_task(const std::shared_ptr<Shared>& shared) {
  return shared->dispatcher->run_on_main_loop([shared] { drain_content_layouts(shared); });
}

PortAnswer EnginePort::apply_content_layout(std::uint64_t window, ContentLayout layout) {
  PendingLayout pending{window, std::move(layout), {}, {}};
  if (pending.layout.split) {
    for (const auto leaf : core::split_tree_leaves(*pending.layout.split)) pending.views.push_back(key_of(leaf.value()));
  } else {
    pending.views = pending.layout.views;
  }
  {
    std::lock_guard lock(shared_->registry->mutex);
    const ViewRegistryState& registry = shared_->registry->state;
    if (registry.closed) return PortAnswer::Refused;
    // A list that is too long is refused without a lookup, and the loop condition stops at the
    // first ended view.
    bool all_live = pending.views.size() <= kMaxLayoutLeaves;
    for (std::size_t i = 0; all_live && i < pending.views.size(); ++i) {
      auto flag = live_view_flag(registry, pending.views[i]);
      if (!flag) all_live = false;
      else pending.flags.push_back(std::move(*flag));
    }
    if (!all_live) {
      base::write_log_line(kLayoutNamedEndedView);
      return PortAnswer::Refused;
    }
  }
  {
    std::unique_lock lock(shared_->layout_mutex);
    auto& table = shared_->pending_layouts;
    // The window is looked up before the bound is tested, so a waiting window can replace its
    // layout even with the table full. With windows 1 and 2 waiting, a new layout for 1 takes the
    // old one's place and the table keeps two entries.
    const auto same = std::ranges::find(table, window, &PendingLayout::window);
    if (same != table.end()) {
      // Only the newest layout of each window is ever applied.
      std::swap(*same, pending);
    } else if (table.size() >= kMaxPendingLayoutWindows) {
      // forget_pending_layouts takes this same mutex, which is not recursive, so it has to be
      // released first. The overflow drops the layouts of all windows.
      lock.unlock();
      forget_pending_layouts(*shared_);
      shared_->fail(kLayoutWindowBound);
      return PortAnswer::Refused;
    } else {
      table.push_back(std::move(pending));
    }
    // The flag is read and set in the hold that added the layout, so two callers cannot both post
    // a drain, and the one already due finds this layout.
    if (shared_->drain_scheduled) return PortAnswer::Handed;
    shared_->drain_scheduled = true;
  }
  if (post_content_layout_task(shared_)) return PortAnswer::Handed;
  // No drain will come, so the flag is cleared along with the table; left set, it would keep later
  // layouts from posting one.
  forget_pending_layouts(*shared_);
  shared_->fail(kLayoutRejectedByLoop);
  return PortAnswer::Refused;
}
bool EnginePort::end_discard_probe(ViewKey view, std::uint64_t token) {
  PortCall call = view_call(view);
  call.token = token;
  return hand_over(54, std::move(call));
}
// With one_view false the view key plays no part in the marks that hand_over clears or in the task
// key: both then cover the whole profile.
bool EnginePort::erase_discard_restoration(ViewKey profile, bool one_view, ViewKey view, std::uint64_t value) {
  PortCall call = profile_call(profile);
  call.flag = one_view;
  call.view = view;
  call.token = value;
  return hand_over(55, std::move(call));
}
namespace {

// The source bytes of a bundle; none when the sum overflows.
std::optional<std::uint64_t> user_content_bytes(const core::UserContentSet& content) {
  std::uint64_t total = 0;
  const auto add = [&total](const core::SharedSource& source) {
    const std::uint64_t size = source ? source->size() : 0;
    // Compared by subtraction because total + size could wrap round. With total 10 below the
    // maximum, a size of 10 still fits and 11 is refused.
    if (size > std::numeric_limits<std::uint64_t>::max() - total) return false;
    total += size;
    return true;
  };
  for (const auto& script : content.scripts) {
    if (!add(script.source)) return std::nullopt;
  }
  for (const auto& style : content.styles) {
    if (!add(style.source)) return std::nullopt;
  }
  return total;
}

// Records the charge when the ledger has room for it; whether it added the profile, or none when refused.
std::optional<bool> charge_ledger(UserContentLedger& ledger, const PendingUserContentCharge& charge) {
  std::lock_guard lock(ledger.mutex);
  if (ledger.closed || ledger.pending.size() >= kMaxPendingUserContentCharges ||
      std::ranges::any_of(ledger.pending, [&](const auto& p) { return p.key == charge.key; })) {
    return std::nullopt;
  }
  // The first test keeps the subtraction in the second from wrapping below zero. With a limit of
  // 100 and 70 in use, 30 more fit and 31 do not.
  if (charge.bytes > kMaxChargedUserContentBytes || ledger.bytes > kMaxChargedUserContentBytes - charge.bytes) {
    return std::nullopt;
  }
  // Nothing has been changed up to here, so a refusal leaves the ledger as it was. The result
  // tells release whether this charge brought the profile in; a profile already listed does not
  // count against the bound a second time.
  const bool new_profile = !ledger.profiles.contains(charge.key.profile);
  if (new_profile) {
    if (ledger.profiles.size() >= kMaxChargedUserContentProfiles) return std::nullopt;
    ledger.profiles.insert(charge.key.profile);
  }
  ledger.bytes += charge.bytes;
  ledger.pending.push_back(charge);
  return new_profile;
}

bool profile_admitted(EnginePort::Shared& shared, ViewKey profile) {
  std::lock_guard lock(shared.registry->mutex);
  return profile_may_hear(shared.registry->state, profile);
}

}  // namespace

void UserContentCharge::release() {
  if (!ledger_) return;
  // Moving the pointer out makes a second release do nothing. The local is declared before the
  // lock, so the ledger and its mutex outlive the lock.
  const auto ledger = std::move(ledger_);
  std::lock_guard lock(ledger->mutex);
  // Matched by key, then by generation and bytes, so a charge cannot take out an entry it did not
  // make. The last test keeps the subtraction below from wrapping.
  const auto entry = std::ranges::find_if(ledger->pending, [&](const auto& p) { return p.key == charge_.key; });
  if (entry == ledger->pending.end() || entry->generation != charge_.generation || entry->bytes != charge_.bytes ||
      ledger->bytes < charge_.bytes) {
    // The accounting no longer matches what was charged: nothing more is admitted against it.
    ledger->closed = true;
  } else {
    ledger->pending.erase(entry);
    ledger->bytes -= charge_.bytes;
  }
  if (added_profile_ && !settled_) ledger->profiles.erase(charge_.key.profile);
}

const std::shared_ptr<UserContentLedger>& EnginePort::user_content_ledger() const { return shared_->ledger; }

PortAnswer EnginePort::admit_user_content(std::uint64_t owner, ViewKey profile, std::uint64_t generation,
                                          PortPayload bundle) {
  // A payload that holds no UserContentSet gives null and is refused, like an owner of 0. content
  // points into bundle, so the size has to be taken before bundle is moved into the call.
  const auto* content = bundle.get<core::UserContentSet>();
  if (owner == 0 || content == nullptr || !core::check_user_content_set(*content)) return PortAnswer::Refused;
  if (!profile_admitted(*shared_, profile)) return PortAnswer::Refused;
  const auto bytes = user_content_bytes(*content);
  if (!bytes) return PortAnswer::Refused;
  const PendingUserContentCharge pending{{owner, profile}, generation, *bytes};
  const auto added_profile = charge_ledger(*shared_->ledger, pending);
  if (!added_profile) return PortAnswer::Refused;

  PortCall call = profile_call(profile, std::move(bundle));
  call.token = generation;
  // The task takes the charge over with the content; wherever the closure or the task is dropped, the charge is
  // released with it.
  call.second_payload = PortPayload::of(UserContentCharge(shared_->ledger, pending, *added_profile));
  const bool accepted = shared_->dispatcher->run_on_main_loop([shared = shared_, call = std::move(call)]() mutable {
    if (!profile_admitted(*shared, call.profile)) return;
    const ViewKey profile = call.profile;
    if (post_to_engine_host(HostTaskClass::Ordinary, std::nullopt,
                            PortTaskRunner{PortTask{59, std::move(call), std::nullopt}, nullptr})) {
      return;
    }
    if (profile_admitted(*shared, profile)) shared->fail(kUserContentNotAdmittedByHost);
  });
  return accepted ? PortAnswer::Handed : PortAnswer::Refused;
}
void EnginePort::set_shortcut_policy(PortPayload policy) {
  static_cast<void>(hand_over(60, payload_call(std::move(policy))));
}
PortAnswer EnginePort::set_content_rule_policy(ViewKey profile, PortPayload policy, PortPayload handle) {
  PortCall call = profile_call(profile, std::move(policy));
  call.second_payload = std::move(handle);
  return answered(89, std::move(call));
}
void ProfileErasure::refuse(std::string_view text, bool caller_thread) {
  // Given an empty callback because failure_ is called below behind reported_; passing it here as
  // well could report the refusal twice.
  fail_caller_sink(sink_, *registry_, {}, text);
  if (caller_thread) {
    fail_async();
  } else {
    finish_erasure_refused();
  }
  // The watchdog's thread may be reporting this erasure's timeout at the same moment: only one of the two speaks.
  if (!reported_.exchange(true) && failure_) failure_(text);
}

void ProfileErasure::on_finished(std::function<void()> wake) {
  {
    std::lock_guard lock(wake_mutex_);
    // settle sets finished_ and takes wake_ under this same mutex, so a wake is either stored in
    // time for settle or called below. One wake is kept: a second registration replaces the first.
    if (!finished_.load()) {
      wake_ = std::move(wake);
      return;
    }
  }
  if (wake) wake();
}

void ProfileErasure::complete(std::uint8_t outcome) { settle(outcome, false); }

// Goes by settled_ and not finished_, so an erasure that timed out still counts as pending until a
// real outcome comes.
bool ProfileErasure::pending() {
  std::lock_guard lock(wake_mutex_);
  return !settled_.has_value();
}

ErasureOutcomeCallback ProfileErasure::reply_on_its_thread(ErasureOutcomeCallback reply) {
  if (!reply) return nullptr;
  // The thread is chosen when the reply is delivered, not when it is wrapped, since settle sets
  // reply_off_thread_ just before delivering. The closure holds this without owning it, so it must
  // not outlive the erasure.
  return [this, reply = std::move(reply)](std::uint8_t outcome) mutable {
    if (!reply_off_thread_.load()) {
      reply(outcome);
      return;
    }
    // Dropped with the thread's body when the thread cannot start: the reply is released, never called here.
    static_cast<void>(base::Thread::start(std::string(kErasureCompletionThreadName),
                                          [reply = std::move(reply), outcome]() mutable { reply(outcome); }));
  };
}

void ProfileErasure::fail_async() { settle(kErasureOutcomeNotErased, true); }

void ProfileErasure::add_waiter(std::move_only_function<void(std::uint8_t)> waiter) {
  // Waiters hear the real outcome and not a timeout. One added after that outcome is called at
  // once on the adding thread, an earlier one on the thread that settles. Both calls are made with
  // the mutex released, so a waiter may call pending.
  if (!waiter) return;
  std::optional<std::uint8_t> settled;
  {
    std::lock_guard lock(wake_mutex_);
    settled = settled_;
    if (!settled) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  waiter(*settled);
}

void ProfileErasure::settle_waiters(std::uint8_t outcome) {
  std::vector<std::move_only_function<void(std::uint8_t)>> waiters;
  {
    std::lock_guard lock(wake_mutex_);
    if (settled_) return;
    settled_ = outcome;
    waiters.swap(waiters_);
  }
  for (auto& waiter : waiters) waiter(outcome);
}

void ProfileErasure::settle(std::uint8_t outcome, bool reply_off_thread) {
  // Waiters are settled before and apart from finished_, because after a timeout the host's later
  // outcome still has to reach them. If the erasure times out and is then completed as erased, the
  // reply hears the timeout and the waiters hear erased.
  if (outcome != kErasureOutcomeTimedOut) settle_waiters(outcome);
  // The first outcome settles the erasure: a watchdog firing after the host finished changes nothing.
  std::function<void()> wake;
  {
    std::lock_guard lock(wake_mutex_);
    if (finished_.exchange(true)) return;
    wake = std::exchange(wake_, {});
  }
  if (wake) wake();
  // From here erase_profile no longer finds the profile as already erasing. The flag drops before
  // the reply goes out, so the caller can ask again from inside its reply.
  if (running_) running_->store(false);
  if (outcome == kErasureOutcomeErased && registry_) {
    std::lock_guard lock(registry_->mutex);
    settle_proven_erasure(registry_->state, running_);
  }
  if (reply_off_thread) {
    reply_off_thread_.store(true);
    static_cast<void>(reply_.deliver(outcome));
    return;
  }
  if (outcome != kErasureOutcomeTimedOut) {
    static_cast<void>(reply_.deliver(outcome));
    return;
  }
  if (sink_ && registry_) fail_caller_sink(sink_, *registry_, {}, kErasureTimedOut);
  // self keeps the erasure alive until the other thread has delivered. shared_from_this needs a
  // shared_ptr owner, so an erasure has to be made with make_shared, as here.
  static_cast<void>(deliver_erasure_outcome_off_thread(
      [self = shared_from_this()](std::uint8_t timed_out) { static_cast<void>(self->reply_.deliver(timed_out)); },
      kErasureOutcomeTimedOut));
  if (!reported_.exchange(true) && failure_) failure_(kErasureTimedOut);
}

// Splits one erasure into count members and completes the parent when the last has settled, as
// erased if each member was. With outcomes erased, not erased, erased, remaining goes 3, 2, 1, 0
// and the third one completes the parent as not erased.
std::vector<SharedProfileErasure> erasure_group(const SharedProfileErasure& parent, std::size_t count) {
  std::vector<SharedProfileErasure> members;
  if (!parent) return members;
  if (count == 0) {
    parent->complete(kErasureOutcomeErased);
    return members;
  }
  struct Group {
    std::mutex mutex;
    std::size_t remaining = 0;
    bool all_erased = true;
  };
  auto group = std::make_shared<Group>();
  group->remaining = count;
  members.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    // A member has no sink, registry or failure callback and its reply does nothing, so its
    // outcome reaches the parent through the waiter alone.
    auto member = std::make_shared<ProfileErasure>(nullptr, nullptr, nullptr, std::make_shared<std::atomic<bool>>(true),
                                                   [](std::uint8_t) {});
    // The waiter owns the parent and the counters, so both live while a member has yet to settle.
    // A member's timeout does not call it, so the count waits for the real outcome.
    member->add_waiter([group, parent](std::uint8_t outcome) {
      bool last = false;
      bool all_erased = false;
      {
        std::lock_guard lock(group->mutex);
        if (group->remaining == 0) return;
        --group->remaining;
        if (outcome != kErasureOutcomeErased) group->all_erased = false;
        last = group->remaining == 0;
        all_erased = group->all_erased;
      }
      // Called after the group's lock is gone, because complete runs the parent's own waiters and
      // reply.
      if (last) parent->complete(all_erased ? kErasureOutcomeErased : kErasureOutcomeNotErased);
    });
    members.push_back(std::move(member));
  }
  return members;
}

void EnginePort::erase_profile(ViewKey profile, ErasureOutcomeCallback reply) {
  // The profile is refused and its views removed under the delivery turn, so no delivery is in
  // progress while they go. Then the erasure is recorded, the watchdog started and the task handed
  // over. The method returns nothing: the outcome comes through reply.
  auto turn = enter_sink_delivery(shared_->sink);
  if (!turn) {
    close_caller_sink(*shared_->sink, *shared_->registry);
    static_cast<void>(deliver_erasure_outcome_off_thread(std::move(reply), kErasureOutcomeNotErased));
    if (shared_->failure) shared_->failure(kErasureReentered);
    return;
  }
  enum class Admission : std::uint8_t { Start, AlreadyErasing, CohortExceeded };
  Admission admission = Admission::Start;
  std::shared_ptr<std::atomic<bool>> running;
  {
    std::lock_guard lock(shared_->registry->mutex);
    ViewRegistryState& registry = shared_->registry->state;
    // Erasing a profile again (its data may have come back) makes it unproven again.
    if (!registry.closed && !refuse_profile(registry, profile)) close_view_registry(registry);
    std::vector<ViewKey> views;
    for (const auto& [view, registration] : registry.views) {
      if (registration.profile_id == profile) views.push_back(view);
    }
    for (const ViewKey view : views) remove_view(registry, view);
    const auto recorded = registry.erasures.find(profile);
    if (recorded != registry.erasures.end() && recorded->second && recorded->second->load()) {
      admission = Admission::AlreadyErasing;
    } else if (recorded != registry.erasures.end() || registry.erasures.size() < kMaxProfileErasures) {
      // A recorded profile whose erasure has ended is let through even with the table full, as it
      // takes no new entry. The new run gets a flag of its own, separate from the one the earlier
      // erasure holds.
      running = std::make_shared<std::atomic<bool>>(true);
      registry.erasures[profile] = running;
    } else {
      close_view_registry(registry);
      admission = Admission::CohortExceeded;
    }
    // Released once the refusal and the removals are in place, so the next delivery finds them. It
    // also has to come before the hand-off, whose closure may report through the same sink.
    turn->release();
  }
  {
    std::lock_guard lock(shared_->ledger->mutex);
    // Gives the profile's place in the ledger back. The bytes of a pending charge stay counted
    // until that charge is released.
    shared_->ledger->profiles.erase(profile);
  }
  if (admission == Admission::AlreadyErasing) {
    reply(kErasureOutcomeNotErased);
    return;
  }
  if (admission == Admission::CohortExceeded) {
    static_cast<void>(deliver_erasure_outcome_off_thread(std::move(reply), kErasureOutcomeNotErased));
    if (shared_->failure) shared_->failure(kErasureCohortExceeded);
    return;
  }
  auto erasure = std::make_shared<ProfileErasure>(shared_->sink, shared_->registry, shared_->failure,
                                                  std::move(running), std::move(reply));
  erasure->set_main_loop(shared_->dispatcher);
  // Started before the hand-off, so a closure that the loop takes but does not run is covered too.
  // Both refusal paths stop it before they refuse.
  if (shared_->watchdog) shared_->watchdog->start(erasure);
  const bool accepted = shared_->dispatcher->run_on_main_loop([shared = shared_, erasure, profile] {
    PortCall call = profile_call(profile, PortPayload::of(erasure));
    if (post_to_engine_host(HostTaskClass::ProfileErasure, std::nullopt,
                            PortTaskRunner{PortTask{92, std::move(call), std::nullopt}, nullptr})) {
      return;
    }
    if (shared->watchdog) shared->watchdog->stop(erasure);
    erasure->refuse(kErasureNotAdmittedByHost);
  });
  if (accepted) return;
  if (shared_->watchdog) shared_->watchdog->stop(erasure);
  // Still inside the caller's own call: its reply must not run before that call returns.
  erasure->refuse(kErasureNotAdmittedByLoop, true);
}

}  // namespace nomvel::engine
