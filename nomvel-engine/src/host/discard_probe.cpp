/*
 * Runs a script inside a web view to judge whether its page can be discarded, and removes the view
 * when the last verdict allows it. A first probe starts in discard_tab_view, may repeat through a
 * retry timer until its window closes, and hands its verdict to the steps object. A separate final
 * check runs the same script against a time limit; its answer, timeout or cancellation all meet in
 * admit_discard_completion, where the first one wins. Script and timer callbacks post their
 * outcome to the engine host, and request numbers tie the probe records to the mutex-guarded
 * registry.
 */
#include "nomvel/engine/discard_probe.hpp"

#include <mutex>
#include <utility>

#include "nomvel/core/ulid.hpp"
#include "nomvel/engine/engine_host.hpp"
#include "nomvel/engine/host_queue.hpp"
#include "nomvel/engine/view_creation.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace discard_probe {

platform::Clock::time_point now_of(ViewTaskHost& host) {
  if (host.clock != nullptr) return host.clock->now();
  return platform::real_clock().now();
}

// The committed document the view shows now, when it has one.
std::optional<std::uint64_t> committed_document(const SharedViewCell& cell) {
  // A missing cell and a cell with nothing committed both give an empty result. It never equals a
  // remembered epoch, so a comparison treats either case as a changed document.
  if (!cell) return std::nullopt;
  const CommittedDocumentState state = committed_document_state(*cell);
  if (!state.committed) return std::nullopt;
  return state.epoch;
}

// Clears the view's pending final check when it still names this request.
void clear_final_check(ViewRegistryState& registry, ViewKey view, std::uint64_t request) {
  // The caller holds the registry mutex. A marker left by a newer request stays: with final_check
  // at 8, clearing for request 7 changes nothing.
  const auto found = registry.views.find(view);
  if (found != registry.views.end() && found->second.final_check == request) found->second.final_check.reset();
}

// The view's registration as the verdict found it: its profile and its generation. These events are heard by the
// profile, as the registration may be gone by the time they are routed, so the generation is read here.
struct RegisteredDiscardView {
  std::optional<ViewKey> profile;
  std::optional<std::uint64_t> generation;
};

void emit_discard_event(const FinalDiscardCompletion& completion, bool discarded,
                        const RegisteredDiscardView& registered) {
  if (!completion.events) return;
  SleepReport report;
  report.view = core::ids::ItemId(core::Ulid{completion.view.high, completion.view.low});
  // When the registration gave no generation, the one carried in the completion stands in for it;
  // a missing profile is simply left unset.
  report.view_generation = registered.generation.value_or(completion.words.first);
  if (const auto& profile = registered.profile) {
    report.profile = core::ids::ProfileId(core::Ulid{profile->high, profile->low});
  }
  report.sleep_generation = completion.request;
  completion.events(discarded ? EngineEvent::of<EngineEventKind::SleptViewEnded>(std::move(report))
                              : EngineEvent::of<EngineEventKind::WakeSettled>(std::move(report)));
}

RegisteredDiscardView registered_as(ViewRegistryState& registry, ViewKey view) {
  return RegisteredDiscardView{view_profile(registry, view), view_generation(registry, view)};
}

void stop_timer(std::optional<NativeTimerHandle>& timer) {
  if (timer) cancel_native_timer(*timer);
  timer.reset();
}

}  // namespace discard_probe

// Installed once per global object, this gathers evidence as a bit mask: 1 loading complete, 2
// typing with an unload handler, 4 changed form controls, 8 an editing surface or canvas after
// typing, 16 audible media or picture-in-picture, 32 a running audio context, 64 live capture, 128
// focus in a frame, 256 uncertain, 512 activity within the last second, 1024 silent playback, 2048
// input within five minutes. It has to run before the page's own scripts, because audio contexts,
// streams and unload listeners created earlier are not seen.
const std::string_view kDiscardSafetyHelperScript = R"js((()=>{
const g=globalThis;
if(Object.prototype.hasOwnProperty.call(g,'__nomvel_discard_safety_v1__'))return;
const now=()=>performance.now();
let active=-Infinity,edited=-Infinity,typed=false,unload=false;
const audio=[],streams=[];
const opts={capture:true,passive:true};
for(const t of['pointerdown','keydown','wheel','touchstart'])addEventListener(t,()=>{active=now();},opts);
const edited_roots=[];let edited_overflow=false;
const editing_root=el=>{while(el.parentElement&&el.parentElement.isContentEditable)el=el.parentElement;return el;};
addEventListener('input',e=>{typed=true;active=edited=now();
const at=e.composedPath()[0];if(!(at instanceof HTMLElement)||!at.isContentEditable)return;
const root=editing_root(at);if(edited_roots.some(r=>r.deref()===root))return;
if(edited_roots.length<16)edited_roots.push(new WeakRef(root));else edited_overflow=true;},opts);
const listen=g.addEventListener;
try{Object.defineProperty(g,'addEventListener',{configurable:true,writable:true,value:function(type,...rest){if(String(type)==='beforeunload')unload=true;return listen.call(this,type,...rest);}});}catch(_){}
const keep=(list,item)=>{if(list.length<64)list.push(new WeakRef(item));return item;};
for(const name of['AudioContext','webkitAudioContext']){const Base=g[name];if(typeof Base!=='function')continue;
try{const Kept=class extends Base{constructor(...a){super(...a);keep(audio,this);}};Object.defineProperty(g,name,{configurable:true,writable:true,value:Kept});}catch(_){}}
const devices=g.navigator&&navigator.mediaDevices;
if(devices)for(const name of['getUserMedia','getDisplayMedia']){const call=devices[name];if(typeof call!=='function')continue;
try{devices[name]=function(...a){return call.apply(this,a).then(s=>keep(streams,s));};}catch(_){}}
const live=list=>list.some(r=>{const v=r.deref();return v!==undefined&&v.getTracks().some(t=>t.readyState==='live');});
const changed=el=>{
if(el instanceof HTMLSelectElement)return Array.from(el.options).some(o=>o.selected!==o.defaultSelected);
if(el instanceof HTMLTextAreaElement)return el.value!==el.defaultValue;
if(el.type==='checkbox'||el.type==='radio')return el.checked!==el.defaultChecked;
if(['hidden','submit','button','reset','image','file'].includes(el.type))return false;
return el.value!==el.defaultValue;};
// One bounded walk of the document and its open shadow roots; none when a bound was reached (the answer is then
// uncertain, never a guess).
const walk=d=>{let elements=0,shadows=0,canvas=false;const controls=[],media=[],roots=[d];
while(roots.length>0){const w=d.createTreeWalker(roots.pop(),NodeFilter.SHOW_ELEMENT);
for(let e=w.nextNode();e!==null;e=w.nextNode()){
if(++elements>50000)return null;
if(e instanceof HTMLInputElement||e instanceof HTMLTextAreaElement||e instanceof HTMLSelectElement){
if(controls.length>=4096)return null;controls.push(e);}
else if(e instanceof HTMLMediaElement)media.push(e);
else if(e instanceof HTMLCanvasElement)canvas=true;
if(e.shadowRoot){if(++shadows>256)return null;roots.push(e.shadowRoot);}}}
return{controls,media,canvas};};
const mask=()=>{try{
const d=document,t=now();let m=d.readyState==='complete'?1:0;
if(typed&&(unload||g.onbeforeunload!=null))m|=2;
const found=walk(d);
if(found===null||edited_overflow)m|=256;
if(found!==null){
if(typed&&found.controls.some(changed))m|=4;
const editing=edited_roots.some(r=>{const v=r.deref();return v!==undefined&&v.isConnected&&v.isContentEditable;});
if(typed&&(d.designMode==='on'||editing||found.canvas))m|=8;
const playing=found.media.filter(e=>!e.paused&&!e.ended);
if(playing.some(e=>!e.muted&&e.volume>0)||d.pictureInPictureElement)m|=16;
else if(playing.length>0)m|=1024;}
if(audio.some(r=>{const c=r.deref();return c!==undefined&&c.state==='running';}))m|=32;
if(live(streams))m|=64;
const f=d.activeElement;if(f&&(f.tagName==='IFRAME'||f.tagName==='FRAME'))m|=128;
if(t-active<1000)m|=512;
if(t-edited<300000)m|=2048;
return m;}catch(_){return 256;}};
const top=allowBootstrap=>{try{const m=mask();if((m&~1024)!==1)return m;
return scrollX===0&&scrollY===0&&history.length<=(allowBootstrap?2:1)?m:256;}catch(_){return 256;}};
mask.top=top;
Object.defineProperty(g,'__nomvel_discard_safety_v1__',{value:Object.freeze(mask),configurable:false,writable:false,enumerable:false});
})();)js";

// ExecuteScript returns the mask as JSON text, so whole strings are compared. 1 is a loaded page
// with nothing against it, and 1025 adds silent playback (1 + 1024). 513 and 1537 are the same two
// with recent activity (+ 512), which passes by waiting. Recent input also sets 2048, giving 2561,
// and that is refused outright, as is an empty or unknown answer.
DiscardProbeVerdict read_discard_probe_answer(std::string_view answer) {
  if (answer == "1" || answer == "1025") return DiscardProbeVerdict::Safe;
  if (answer == "513" || answer == "1537") return DiscardProbeVerdict::Retry;
  return DiscardProbeVerdict::NotSafe;
}

// The top entry is stricter than the mask. Once only bit 1, with or without 1024, is set, it also
// wants the page scrolled to the origin and a short history, at most two entries for true and one
// for false; otherwise it answers 256. When the helper is absent the property access throws, and
// the catch gives 256 as well.
std::string discard_probe_script(bool top) {
  return std::string("(()=>{try{return globalThis.__nomvel_discard_safety_v1__.top(") + (top ? "true" : "false") +
         ")}catch(_){return 256}})()";
}

// ---- The final verdict ------------------------------------------------------------------------------------------

void deliver_final_discard_verdict(ViewTaskHost& host, const FinalDiscardCompletion& completion, bool safe) {
  if (!completion.registry) return;
  ViewRegistry& registry = *completion.registry;
  if (!safe) {
    discard_probe::RegisteredDiscardView registered;
    {
      std::lock_guard lock(registry.mutex);
      discard_probe::clear_final_check(registry.state, completion.view, completion.request);
      registered = discard_probe::registered_as(registry.state, completion.view);
    }
    discard_probe::emit_discard_event(completion, false, registered);
    return;
  }
  // The turn is taken before the registry is examined, and without one nothing is discarded: the
  // sink, if there is one, is closed and the failure callback gets kFinalDiscardReentered in place
  // of an event.
  std::optional<SinkTurn> turn = completion.sink ? enter_sink_delivery(completion.sink) : std::nullopt;
  if (!turn) {
    if (completion.sink) close_caller_sink(*completion.sink, registry);
    if (completion.failure) completion.failure(kFinalDiscardReentered);
    return;
  }
  bool current = false;
  discard_probe::RegisteredDiscardView registered;
  {
    std::lock_guard lock(registry.mutex);
    const auto found = registry.state.views.find(completion.view);
    // The request may have been withdrawn or replaced while the check ran. If pending_discard is
    // now empty, or 9 while this completion carries 8, the view stays.
    current = found != registry.state.views.end() && found->second.pending_discard == completion.request;
    if (current) {
      found->second.pending_discard.reset();
      found->second.final_check.reset();
    } else {
      discard_probe::clear_final_check(registry.state, completion.view, completion.request);
    }
    registered = discard_probe::registered_as(registry.state, completion.view);
  }
  // The turn ends, and the mutex is already free, before the view is retired; the registration
  // goes last, under a fresh lock.
  release_sink_turn(std::move(*turn));
  if (current) {
    static_cast<void>(retire_task_view(host, completion.view));
    {
      std::lock_guard lock(registry.mutex);
      remove_view(registry.state, completion.view);
    }
  }
  // A safe verdict whose request was no longer pending still reports WakeSettled, because current,
  // not safe, picks the event.
  discard_probe::emit_discard_event(completion, current, registered);
}

// ---- The probes -------------------------------------------------------------------------------------------------

void discard_tab_view(ViewTaskHost& host, const SharedDiscardProbes& probes, ViewKey view, std::uint64_t request) {
  if (!probes || !probes->steps) return;
  const auto found = host.views.find(view);
  if (found == host.views.end() || !found->second.native.web_view) return;
  ViewDiscardProbe& probe = probes->views[view];
  const auto now = discard_probe::now_of(host);
  // Only a new request opens a new window. A retry keeps the first deadline, so repeated activity
  // on the page cannot postpone the outcome indefinitely.
  if (probe.request != request) {
    discard_probe::stop_timer(probe.retry_timer);
    probe.request = request;
    probe.deadline = now + kDiscardProbeWindow;
  }
  if (now >= *probe.deadline) {
    probe.in_flight = false;
    probes->steps->refuse_discard(host, view, request);
    return;
  }
  const SharedViewCell cell = found->second.native.cell;
  const auto document = discard_probe::committed_document(cell);
  if (!document) return;
  probe.document = *document;
  // The callback carries the cell and the epoch it asked about, so a navigation during the script
  // is noticed when the answer arrives.
  const wv2::Hr started = found->second.native.web_view->ExecuteScript(
      discard_probe_script(true), [probes, view, request, cell, document = *document](wv2::Hr result,
                                                                                       std::string answer) {
        discard_probe_answer(probes, view, request, cell, document, result, answer);
      });
  // A script that failed to start brings no answer, so it must not count as in flight; that flag
  // makes final_discard_check_task refuse.
  probe.in_flight = started.succeeded();
}

// Called from the script completion without a host, so it only notes the arrival and posts the
// verdict to the engine host, where views may be acted on.
void discard_probe_answer(const SharedDiscardProbes& probes, ViewKey view, std::uint64_t request,
                          const SharedViewCell& cell, std::uint64_t document, platform::webview2::Hr result,
                          std::string_view answer) {
  if (!probes) return;
  if (const auto found = probes->views.find(view); found != probes->views.end() && found->second.request == request) {
    found->second.in_flight = false;
  }
  if (discard_probe::committed_document(cell) != document) return;  // the request is left to its window
  const DiscardProbeVerdict verdict =
      result.succeeded() ? read_discard_probe_answer(answer) : DiscardProbeVerdict::NotSafe;
  static_cast<void>(post_to_engine_host(
      HostTaskClass::PageUpkeep, std::nullopt, [probes, view, request, verdict](EngineHost& engine) {
        ViewTaskHost& host = engine.view_tasks();
        if (verdict == DiscardProbeVerdict::Retry) return arm_discard_retry_task(host, probes, view, request);
        if (probes->steps) probes->steps->finish_discard(host, view, request, verdict == DiscardProbeVerdict::Safe);
      }));
}

void arm_discard_retry_task(ViewTaskHost& host, const SharedDiscardProbes& probes, ViewKey view,
                            std::uint64_t request) {
  if (!probes || !host.views.contains(view)) return;
  ViewDiscardProbe& probe = probes->views[view];
  const auto timer = arm_native_timeout(NativeTimerPool::General, kDiscardRetryDelay, [probes, view, request] {
    static_cast<void>(post_to_engine_host(HostTaskClass::PageUpkeep, std::nullopt,
                                          [probes, view, request](EngineHost& engine) {
                                            discard_tab_view(engine.view_tasks(), probes, view, request);
                                          }));
  });
  // The old timer is cancelled even when arming the new one failed. An empty handle is then
  // stored, and no further round follows from here.
  discard_probe::stop_timer(probe.retry_timer);
  probe.retry_timer = timer;
}

// Starts the last check before a view is removed. Once the probes and the registry are known to
// exist, each early exit still delivers an unsafe verdict or its event, so the request does not
// end in silence.
void final_discard_check_task(ViewTaskHost& host, const SharedDiscardProbes& probes,
                              FinalDiscardCompletion completion) {
  if (!probes || !completion.registry) return;
  const ViewKey view = completion.view;
  {
    std::unique_lock lock(completion.registry->mutex);
    auto& views = completion.registry->state.views;
    const auto registered = views.find(view);
    if (registered == views.end() || registered->second.pending_discard != completion.request) {
      discard_probe::clear_final_check(completion.registry->state, view, completion.request);
      const auto registered = discard_probe::registered_as(completion.registry->state, view);
      lock.unlock();
      discard_probe::emit_discard_event(completion, false, registered);
      return;
    }
    registered->second.final_check = completion.request;
  }
  const auto found = host.views.find(view);
  const auto document =
      found == host.views.end() ? std::nullopt : discard_probe::committed_document(found->second.native.cell);
  if (!document || !found->second.native.web_view) return deliver_final_discard_verdict(host, completion, false);
  ViewDiscardProbe& probe = probes->views[view];
  if (probe.in_flight || !probes->steps || !probes->steps->discard_permitted(host, view)) {
    return deliver_final_discard_verdict(host, completion, false);
  }
  // The probe record owns the check and both callbacks hold it weakly, so once the record drops
  // it, a late answer or timeout finds nothing to settle.
  auto check = std::make_shared<FinalDiscardCheck>();
  check->view = view;
  check->request = completion.request;
  check->document = *document;
  check->deadline = discard_probe::now_of(host) + kFinalDiscardCheckLimit;
  check->completion = std::move(completion);
  probe.final_check = check;
  const std::weak_ptr<FinalDiscardCheck> weak = check;
  // Armed before the script starts, so a page that does not answer is still settled as unsafe at
  // the limit. If arming fails, the script is not run at all.
  const auto timer = arm_native_timeout(NativeTimerPool::General, kFinalDiscardCheckLimit,
                                        [weak, probes] { final_discard_probe_timeout(weak, probes); });
  discard_probe::stop_timer(probe.check_timer);
  if (!timer) {
    probe.final_check.reset();
    return deliver_final_discard_verdict(host, check->completion, false);
  }
  probe.check_timer = timer;
  const wv2::Hr started = found->second.native.web_view->ExecuteScript(
      discard_probe_script(true), [weak, probes](wv2::Hr result, std::string answer) {
        final_discard_probe_answer(weak, probes, result, answer);
      });
  // No answer will come, so the timer is withdrawn and the check dropped before the verdict;
  // otherwise the timeout could deliver a second one.
  if (started.failed()) {
    discard_probe::stop_timer(probe.check_timer);
    probe.final_check.reset();
    deliver_final_discard_verdict(host, check->completion, false);
  }
}

// There is no retry at this stage: 513, which would schedule another round in the first probe,
// counts as unsafe here.
void final_discard_probe_answer(const std::weak_ptr<FinalDiscardCheck>& check, const SharedDiscardProbes& probes,
                                platform::webview2::Hr result, std::string_view answer) {
  const SharedFinalDiscardCheck alive = check.lock();
  if (!alive) return;
  const bool safe = result.succeeded() && read_discard_probe_answer(answer) == DiscardProbeVerdict::Safe;
  static_cast<void>(admit_discard_completion(safe, alive, probes));
}

void final_discard_probe_timeout(const std::weak_ptr<FinalDiscardCheck>& check, const SharedDiscardProbes& probes) {
  if (const SharedFinalDiscardCheck alive = check.lock()) static_cast<void>(admit_discard_completion(false, alive, probes));
}

// Answer, timeout and cancellation can all arrive for one check, and the admitted flag lets just
// the first through. The result is true when this call claimed the check, even if posting then
// failed.
bool admit_discard_completion(bool safe, const SharedFinalDiscardCheck& check, const SharedDiscardProbes& probes) {
  if (!check || check->admitted) return false;
  check->admitted = true;
  const bool posted = post_to_engine_host(
      HostTaskClass::ViewState, HostTaskKey::plain(HostTaskKeyKind::DiscardCompletion, check->view),
      [check, probes, safe](EngineHost& engine) {
        if (probes) {
          // Only a record that still holds this very check is cleaned up; a newer check in the
          // same slot keeps its timer.
          if (const auto found = probes->views.find(check->view);
              found != probes->views.end() && found->second.final_check == check) {
            discard_probe::stop_timer(found->second.check_timer);
            found->second.final_check.reset();
          }
        }
        deliver_final_discard_verdict(engine.view_tasks(), check->completion, safe);
        // A discarded view's probing ends with it.
        if (probes && !engine.view_tasks().views.contains(check->view)) probes->views.erase(check->view);
      });
  // A refused post means the verdict task will not run, so the failure callback is called directly
  // from here.
  if (!posted) {
    set_host_closed();
    if (check->completion.failure) check->completion.failure(kFinalDiscardNotAdmitted);
  }
  return true;
}

// Withdraws whichever phase is running for this request. A final check is settled as unsafe
// through the usual admission, which does nothing if an answer already claimed it; the state of
// another request is left alone.
void cancel_tab_discard(const SharedDiscardProbes& probes, ViewKey view, std::uint64_t request) {
  if (!probes) return;
  const auto found = probes->views.find(view);
  if (found == probes->views.end()) return;
  ViewDiscardProbe& probe = found->second;
  if (probe.final_check && probe.final_check->request == request) {
    static_cast<void>(admit_discard_completion(false, probe.final_check, probes));
  }
  // Clearing the number and deadline makes a later discard_tab_view open a fresh window, even for
  // the same request number.
  if (probe.request == request) {
    discard_probe::stop_timer(probe.retry_timer);
    probe.request.reset();
    probe.deadline.reset();
  }
}

}  // namespace nomvel::engine
