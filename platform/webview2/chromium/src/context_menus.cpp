#include "context_menus.hpp"

#include <array>
#include <utility>

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// Registered on the window at document start, before any listener of the page's own there.
constexpr std::string_view kContextMenuScript = R"JS(
let target = null;
window.addEventListener('contextmenu', (event) => {
  if (event.defaultPrevented) return;
  event.preventDefault();
  const element = event.composedPath().find((node) => node instanceof Element) || null;
  target = element;
  const link = element && element.closest('a[href], area[href]');
  const media = element && element.closest('img, video, audio');
  const kinds = {IMG: 'image', VIDEO: 'video', AUDIO: 'audio'};
  const selection = String(getSelection() || '');
  const field = element && element.closest('input, textarea, [contenteditable]');
  const editable = !!field && (field.isContentEditable ||
      (!field.readOnly && !field.disabled && (field.localName === 'textarea' ||
       ['text', 'search', 'url', 'tel', 'email', 'password', 'number', ''].includes(field.type))));
  const message = {k: 'contextmenu', x: Math.round(event.clientX), y: Math.round(event.clientY),
                   kind: media ? kinds[media.tagName] : (selection ? 'selection' : 'page'),
                   editable, frame: location.href, main: window === window.top};
  if (link) {
    message.link = link.href;
    message.linkText = link.textContent;
  }
  if (media && (media.currentSrc || media.src)) message.source = media.currentSrc || media.src;
  if (selection) message.selection = selection;
  post(message);
}, false);
globalThis.__nomvelMenu = {
  copy(text) {
    const area = document.createElement('textarea');
    area.value = text;
    area.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
    (document.body || document.documentElement).appendChild(area);
    area.select();
    const copied = document.execCommand('copy');
    area.remove();
    return copied;
  },
  toggle(property) {
    const media = target && target.closest('video, audio');
    if (media) media[property] = !media[property];
  },
  pictureInPicture() {
    const video = target && target.closest('video');
    if (video) video.requestPictureInPicture().catch(() => {});
  },
};
)JS";

constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEditing = {{
    {"undo", "undo"},
    {"redo", "redo"},
    {"cut", "cut"},
    {"copy", "copy"},
    {"paste", "paste"},
    {"pasteAndMatchStyle", "pasteAndMatchStyle"},
    {"selectAll", "selectAll"},
}};

std::optional<std::string> text_of(const Json& message, const char* key) {
  if (!message.contains(key) || !message[key].is_string()) return std::nullopt;
  return message[key].get<std::string>();
}

}  // namespace

std::optional<ContextMenuHit> context_menu_hit(const Json& message) {
  if (!message.is_object() || !message.value("x", Json()).is_number() || !message.value("y", Json()).is_number()) {
    return std::nullopt;
  }
  ContextMenuHit hit;
  const std::string kind = message.value("kind", "page");
  if (kind == "image") hit.kind = ContextMenuTargetKind::IMAGE;
  if (kind == "video") hit.kind = ContextMenuTargetKind::VIDEO;
  if (kind == "audio") hit.kind = ContextMenuTargetKind::AUDIO;
  if (kind == "selection") hit.kind = ContextMenuTargetKind::SELECTED_TEXT;
  hit.is_editable = message.value("editable", false);
  hit.is_main_frame = message.value("main", true);
  hit.frame_uri = message.value("frame", "");
  hit.link_uri = text_of(message, "link");
  if (hit.link_uri) hit.link_text = text_of(message, "linkText").value_or("");
  hit.source_uri = text_of(message, "source");
  hit.selection = text_of(message, "selection");
  hit.location = POINT{message["x"].get<std::int32_t>(), message["y"].get<std::int32_t>()};
  return hit;
}

std::string_view editing_command(std::string_view name) {
  for (const auto& [menu, command] : kEditing) {
    if (menu == name) return command;
  }
  return {};
}

ViewContextMenus::ViewContextMenus(UiLoop& loop, cdp::Connection& connection, std::string session, LayerWorld& world,
                                   LayerMessages& messages)
    : loop_(loop), connection_(connection), session_(std::move(session)), world_(world) {
  messages.on("contextmenu", [this](const Json& message) {
    if (closed_ || !enabled_) return;
    if (auto hit = context_menu_hit(message)) requested(std::move(*hit));
  });
}

std::string ViewContextMenus::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + std::string(kContextMenuScript) + "})();";
}

void ViewContextMenus::requested(ContextMenuHit hit) {
  if (view_ == nullptr) return;
  hit.page_uri = view_->get_Source().value_or("");
  hit.can_go_back = view_->get_CanGoBack().value_or(false);
  hit.can_go_forward = view_->get_CanGoForward().value_or(false);
  std::weak_ptr<ViewContextMenus> weak = weak_from_this();
  auto args = std::make_shared<ContextMenuArgs>(
      std::move(hit),
      [weak](std::move_only_function<void()> step) {
        if (auto self = weak.lock()) (void)self->loop_.post(std::move(step));
      },
      [weak](ContextMenuDecision decision) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        if (!decision.handled) return;  // the layer's own menu of the items left is not drawn yet
        if (!decision.selected_command) return;
        if (const ContextMenuCommand* command = context_menu_command(*decision.selected_command)) {
          self->run(*command, decision.hit);
        }
      });
  handlers_.raise(*view_, *args);
  args->handlers_done();
}

void ViewContextMenus::in_world(const std::string& call) {
  (void)world_.evaluate("globalThis.__nomvelMenu && __nomvelMenu." + call + ", 0", [](Hr, std::string) {});
}

void ViewContextMenus::run(const ContextMenuCommand& command, const ContextMenuHit& hit) {
  const std::string_view name = command.name;
  if (const std::string_view editing = editing_command(name); !editing.empty()) {
    // The page's own editing command, as its keyboard shortcut would run it.
    connection_.send(session_, "Input.dispatchKeyEvent", Json{{"type", "rawKeyDown"}, {"commands", {editing}}}.dump(),
                     [](cdp::Reply) {});
    connection_.send(session_, "Input.dispatchKeyEvent", Json{{"type", "keyUp"}}.dump(), [](cdp::Reply) {});
  } else if (name == "copyLinkLocation") {
    in_world("copy(" + Json(hit.link_uri.value_or("")).dump() + ")");
  } else if (name == "copyImageLocation") {
    in_world("copy(" + Json(hit.source_uri.value_or("")).dump() + ")");
  } else if (name == "loop") {
    in_world("toggle('loop')");
  } else if (name == "showAllControls") {
    in_world("toggle('controls')");
  } else if (name == "pictureInPicture") {
    in_world("pictureInPicture()");
  } else if (name == "back") {
    (void)view_->GoBack();
  } else if (name == "forward") {
    (void)view_->GoForward();
  } else if (name == "reload") {
    (void)view_->Reload();
  } else if (name == "print") {
    connection_.send(session_, "Runtime.evaluate", R"JSON({"expression":"print()","userGesture":true})JSON", [](cdp::Reply) {});
  } else if (name == "openLinkInNewTab" || name == "openLinkInNewWindow") {
    // Through the page, so the new window is the page's popup and NewWindowRequested decides about it.
    connection_.send(session_, "Runtime.evaluate",
                     Json{{"expression", "window.open(" + Json(hit.link_uri.value_or("")).dump() + "), 0"},
                          {"userGesture", true}}
                         .dump(),
                     [](cdp::Reply) {});
  }
  // Saving (links, images, media), copying an image and the developer tools have no action here yet.
}

}  // namespace nomvel::platform::webview2::chromium
