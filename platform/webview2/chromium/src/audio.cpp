/*
 * Two sources feed one audible flag: playing media elements, reported by a script in the layer's
 * world, and running audio contexts, reported by the browser's WebAudio events. Muting goes the
 * other way: the layer's script mutes the elements and dispatches a document event that a second
 * script, in the page's world, turns into a gain of 0 on each context. Both scripts must be built
 * from the same binding name, since that event's name derives from it. Each new document starts
 * unmuted and announces itself, upon which a muted view sends its state again.
 */
#include "audio.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/navigation_args.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {


// Elements the page had muted itself never enter `ours`, so unmuting the view leaves them muted.
// Media events do not bubble, hence the capturing listeners on the document. `volumechange` mutes
// an element again when the page unmutes it under a muted view. The ready message comes last
// because the layer may answer it by calling `__nomvelAudio`.
constexpr std::string_view kAudioScript = R"JS(
let muted = false;
const ours = new WeakSet();  // elements the layer muted, unmuted again with the view
const hold = (element) => {
  if (muted && !element.muted) {
    element.muted = true;
    ours.add(element);
  }
};
const isMedia = (node) => node instanceof HTMLMediaElement;
let last = false;
const tell = () => {
  let now = false;
  for (const element of document.querySelectorAll('audio, video')) {
    if (!element.paused && !element.ended) now = true;
  }
  if (now !== last) {
    last = now;
    post({k: 'audio', playing: now});
  }
};
for (const type of ['play', 'playing', 'pause', 'ended', 'emptied']) {
  document.addEventListener(type, (event) => {
    if (!isMedia(event.target)) return;
    if (type === 'play' || type === 'playing') hold(event.target);
    tell();
  }, true);
}
document.addEventListener('volumechange', (event) => { if (isMedia(event.target)) hold(event.target); }, true);
new MutationObserver((records) => {
  if (!muted) return;
  for (const record of records) {
    for (const node of record.addedNodes) {
      if (isMedia(node)) hold(node);
      else if (node.querySelectorAll) node.querySelectorAll('audio, video').forEach(hold);
    }
  }
}).observe(document, {childList: true, subtree: true});
globalThis.__nomvelAudio = {
  mute(on) {
    muted = on;
    // The page's audio contexts live in its own world: its shim hears this, the page cannot name the event.
    document.dispatchEvent(new Event(gateEvent + (on ? ':on' : ':off')));
    for (const element of document.querySelectorAll('audio, video')) {
      if (on) {
        hold(element);
      } else if (ours.has(element)) {
        element.muted = false;
        ours.delete(element);
      }
    }
  },
};
post({k: 'audio', ready: true});
)JS";

// The page's world, before its own scripts: every connection to an audio context's destination goes through one gain
// node per context, at 0 while the view is muted. The destination node itself stays the page's to read.
constexpr std::string_view kAudioGateScript = R"JS(
if (typeof AudioNode === 'function' && typeof AudioContext === 'function') {
  const apply = Reflect.apply;
  const connect = AudioNode.prototype.connect;
  const disconnect = AudioNode.prototype.disconnect;
  const createGain = BaseAudioContext.prototype.createGain;
  const contextOf = Object.getOwnPropertyDescriptor(AudioNode.prototype, 'context').get;
  const gainOf = Object.getOwnPropertyDescriptor(GainNode.prototype, 'gain').get;
  const setValue = Object.getOwnPropertyDescriptor(AudioParam.prototype, 'value').set;
  const Destination = AudioDestinationNode, Live = AudioContext;
  const gates = new WeakMap();  // an audio context → the gain in front of its destination
  const all = new Set();        // WeakRefs of every gain
  let muted = false;
  const level = (gain) => apply(setValue, apply(gainOf, gain, []), [muted ? 0 : 1]);
  // An offline context renders rather than plays: its destination stays as it is.
  const gateOf = (node, make) => {
    if (!(node instanceof Destination)) return node;
    const context = apply(contextOf, node, []);
    if (!(context instanceof Live)) return node;
    let gain = gates.get(context);
    if (!gain && make) {
      gain = apply(createGain, context, []);
      level(gain);
      apply(connect, gain, [node]);
      gates.set(context, gain);
      all.add(new WeakRef(gain));
    }
    return gain || node;
  };
  const methods = {
    connect(destination, ...rest) {
      const routed = gateOf(destination, true);
      const result = apply(connect, this, [routed, ...rest]);
      return routed === destination ? result : destination;
    },
    disconnect(...rest) {
      if (rest.length > 0) rest[0] = gateOf(rest[0], false);
      return apply(disconnect, this, rest);
    },
  };
  Object.defineProperty(AudioNode.prototype, 'connect', {value: methods.connect});
  Object.defineProperty(AudioNode.prototype, 'disconnect', {value: methods.disconnect});
  const set = (on) => () => {
    muted = on;
    for (const ref of all) {
      const gain = ref.deref();
      if (gain) level(gain);
      else all.delete(ref);
    }
  };
  document.addEventListener(gateEvent + ':on', set(true));
  document.addEventListener(gateEvent + ':off', set(false));
}
)JS";

// The JSON dump doubles as a quoted, escaped JavaScript literal: binding `abc` yields `const
// gateEvent = "abc-audio";`.
std::string gate_event_declaration(std::string_view binding) {
  return "const gateEvent = " + nlohmann::json(std::string(binding) + "-audio").dump() + ";\n";
}

}  // namespace

ViewAudio::ViewAudio(UiLoop& loop, cdp::Connection& connection, std::string session, LayerWorld& world,
                     LayerMessages& messages)
    : loop_(loop), connection_(connection), session_(std::move(session)), world_(world) {
  // The handler holds a plain `this`, as `weak_from_this` yields nothing during construction;
  // `messages` must not call it after this object is gone.
  messages.on("audio", [this](const nlohmann::json& message) {
    if (closed_) return;
    if (message.value("ready", false)) {
      // A new document: nothing of it plays yet, and a muted view mutes it too.
      media_playing_ = false;
      // Only the muted state needs sending, as the script's own flag starts false.
      if (muted_) tell_world();
    } else {
      media_playing_ = message.value("playing", false);
    }
    update_audible();
  });
  connection_.send(session_, "WebAudio.enable", "", [](cdp::Reply) {});
}

// The declarations precede the script that uses them, and the function wrapper keeps their names
// out of the world's globals.
std::string ViewAudio::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + gate_event_declaration(binding) + std::string(kAudioScript) +
         "})();";
}

std::string ViewAudio::page_script(std::string_view binding) {
  return "(() => {\n" + gate_event_declaration(binding) + std::string(kAudioGateScript) + "})();";
}

Result<bool> ViewAudio::get_IsMuted() {
  if (closed_) return std::unexpected(kClosedEmulation);
  return muted_;
}

// Muting does not enter into this: a muted view whose video runs still answers true.
Result<bool> ViewAudio::get_IsDocumentPlayingAudio() {
  if (closed_) return std::unexpected(kClosedEmulation);
  return audible_;
}

Hr ViewAudio::put_IsMuted(bool muted) {
  if (closed_) return kClosedEmulation;
  if (muted == muted_) return S_OK;
  // Stored before `tell_world`, which reads it.
  muted_ = muted;
  tell_world();
  (void)loop_.post([weak = weak_from_this()] {
    // The event is raised from a posted task, by which time the view may be closed or gone. Muting
    // and unmuting before the loop runs raises two events, and both handlers then read false.
    auto self = weak.lock();
    if (!self || self->closed_ || self->view_ == nullptr) return;
    NoEventArgs args;
    self->muted_handlers_.raise(*self->view_, args);
  });
  return S_OK;
}

// A document without the script's object skips the call, and the trailing `, 0` gives the
// expression a plain result. Failures are ignored: a later document's ready message brings the
// mute again.
void ViewAudio::tell_world() {
  (void)world_.evaluate(std::string("globalThis.__nomvelAudio && __nomvelAudio.mute(") + (muted_ ? "true" : "false") +
                            "), 0",
                        [](Hr, std::string) {});
}

void ViewAudio::on_event(std::string_view method, std::string_view params) {
  if (!method.starts_with("WebAudio.")) return;
  // With exceptions off, malformed text gives a discarded value, which the object check rejects.
  const nlohmann::json event = nlohmann::json::parse(params, nullptr, false);
  if (!event.is_object()) return;
  if (method == "WebAudio.contextCreated" || method == "WebAudio.contextChanged") {
    const nlohmann::json context = event.value("context", nlohmann::json::object());
    const std::string id = context.value("contextId", "");
    // A context created `suspended` erases nothing, enters the set on changing to `running` and
    // leaves it on any other state; repeated reports change nothing.
    if (context.value("contextState", "") == "running") {
      running_contexts_.insert(id);
    } else {
      running_contexts_.erase(id);
    }
  } else if (method == "WebAudio.contextWillBeDestroyed") {
    running_contexts_.erase(event.value("contextId", ""));
  } else {
    return;
  }
  update_audible();
}

// Raises the event only when the combined answer flips: if a video pauses while a context still
// runs, the flag stays true and handlers hear nothing.
void ViewAudio::update_audible() {
  const bool audible = media_playing_ || !running_contexts_.empty();
  if (audible == audible_) return;
  // Set before raising, so a handler that asks `get_IsDocumentPlayingAudio` gets the new answer.
  audible_ = audible;
  NoEventArgs args;
  if (view_ != nullptr) playing_handlers_.raise(*view_, args);
}

}  // namespace nomvel::platform::webview2::chromium
