#include "audio.hpp"

#include <nlohmann/json.hpp>

#include "nomvel/platform/webview2/navigation_args.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {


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

}  // namespace

ViewAudio::ViewAudio(UiLoop& loop, cdp::Connection& connection, std::string session, LayerWorld& world,
                     LayerMessages& messages)
    : loop_(loop), connection_(connection), session_(std::move(session)), world_(world) {
  messages.on("audio", [this](const nlohmann::json& message) {
    if (closed_) return;
    if (message.value("ready", false)) {
      // A new document: nothing of it plays yet, and a muted view mutes it too.
      media_playing_ = false;
      if (muted_) tell_world();
    } else {
      media_playing_ = message.value("playing", false);
    }
    update_audible();
  });
  connection_.send(session_, "WebAudio.enable", "", [](cdp::Reply) {});
}

std::string ViewAudio::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + std::string(kAudioScript) + "})();";
}

Result<bool> ViewAudio::get_IsMuted() {
  if (closed_) return std::unexpected(kClosedEmulation);
  return muted_;
}

Result<bool> ViewAudio::get_IsDocumentPlayingAudio() {
  if (closed_) return std::unexpected(kClosedEmulation);
  return audible_;
}

Hr ViewAudio::put_IsMuted(bool muted) {
  if (closed_) return kClosedEmulation;
  if (muted == muted_) return S_OK;
  muted_ = muted;
  tell_world();
  (void)loop_.post([weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self || self->closed_ || self->view_ == nullptr) return;
    NoEventArgs args;
    self->muted_handlers_.raise(*self->view_, args);
  });
  return S_OK;
}

void ViewAudio::tell_world() {
  (void)world_.evaluate(std::string("globalThis.__nomvelAudio && __nomvelAudio.mute(") + (muted_ ? "true" : "false") +
                            "), 0",
                        [](Hr, std::string) {});
}

void ViewAudio::on_event(std::string_view method, std::string_view params) {
  if (!method.starts_with("WebAudio.")) return;
  const nlohmann::json event = nlohmann::json::parse(params, nullptr, false);
  if (!event.is_object()) return;
  if (method == "WebAudio.contextCreated" || method == "WebAudio.contextChanged") {
    const nlohmann::json context = event.value("context", nlohmann::json::object());
    const std::string id = context.value("contextId", "");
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

void ViewAudio::update_audible() {
  const bool audible = media_playing_ || !running_contexts_.empty();
  if (audible == audible_) return;
  audible_ = audible;
  NoEventArgs args;
  if (view_ != nullptr) playing_handlers_.raise(*view_, args);
}

}  // namespace nomvel::platform::webview2::chromium
