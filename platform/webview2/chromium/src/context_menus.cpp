/*
 * Turns a right-click reported by the page script into a ContextMenuRequested event and carries
 * out the command picked. The script's message is parsed into a hit, requested() adds the view's
 * state and raises the event, and the decision that comes back either names a command for run() or
 * leaves the menu to present(), whose answer ends in run() as well. Commands act through the page:
 * as editing commands, as calls into the object the script leaves on its global, or as loads
 * through the main frame. Decisions, menu choices, save paths and loads can arrive after the view
 * has closed, so their callbacks hold a weak pointer and check closed_ before acting.
 */
#include "context_menus.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "frame_loads.hpp"
#include "nomvel/platform/cdp/base64.hpp"

namespace nomvel::platform::webview2::chromium {
namespace {

using Json = nlohmann::json;

// Registered on the window at document start, before any listener of the page's own there.
constexpr std::string_view kContextMenuScript = R"JS(
let target = null;
window.addEventListener('contextmenu', (event) => {
  // A page's own dispatch is no person's right-click: it must not open the program's menu, which takes the pointer
  // and the keyboard.
  if (!event.isTrusted || event.defaultPrevented) return;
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
  // The image's bytes as the layer loaded them, put on the clipboard as PNG whatever their format.
  async copyImage(data) {
    const bytes = Uint8Array.from(atob(data), (c) => c.charCodeAt(0));
    const bitmap = await createImageBitmap(new Blob([bytes]));
    const canvas = new OffscreenCanvas(bitmap.width, bitmap.height);
    canvas.getContext('2d').drawImage(bitmap, 0, 0);
    const png = await canvas.convertToBlob({type: 'image/png'});
    await navigator.clipboard.write([new ClipboardItem({'image/png': png})]);
  },
};
)JS";

// Menu command names on the left, the browser's editing command names on the right. A name absent
// here is not an editing command, and run() goes on to its other branches.
constexpr std::array<std::pair<std::string_view, std::string_view>, 7> kEditing = {{
    {"undo", "undo"},
    {"redo", "redo"},
    {"cut", "cut"},
    {"copy", "copy"},
    {"paste", "paste"},
    {"pasteAndMatchStyle", "pasteAndMatchStyle"},
    {"selectAll", "selectAll"},
}};

// A missing key and a value of another type both read as none. The contains() test has to come
// first: indexing a const Json with a key it lacks is undefined behaviour.
std::optional<std::string> text_of(const Json& message, const char* key) {
  if (!message.contains(key) || !message[key].is_string()) return std::nullopt;
  return message[key].get<std::string>();
}

}  // namespace

// Only the two coordinates are required. A missing kind reads as the page, a missing "main" as the
// main frame, and a missing link, source or selection stays empty.
std::optional<ContextMenuHit> context_menu_hit(const Json& message) {
  // The object test comes first because value() throws on anything that is not an object.
  if (!message.is_object() || !message.value("x", Json()).is_number() || !message.value("y", Json()).is_number()) {
    return std::nullopt;
  }
  ContextMenuHit hit;
  // "page" and unknown names match none of the tests below, so the hit keeps the kind it was
  // constructed with.
  const std::string kind = message.value("kind", "page");
  if (kind == "image") hit.kind = ContextMenuTargetKind::IMAGE;
  if (kind == "video") hit.kind = ContextMenuTargetKind::VIDEO;
  if (kind == "audio") hit.kind = ContextMenuTargetKind::AUDIO;
  if (kind == "selection") hit.kind = ContextMenuTargetKind::SELECTED_TEXT;
  hit.is_editable = message.value("editable", false);
  hit.is_main_frame = message.value("main", true);
  hit.frame_uri = message.value("frame", "");
  hit.link_uri = text_of(message, "link");
  // Link text is read only beside a link. A link without text gets an empty string rather than
  // none, so a hit with a link_uri has a link_text too.
  if (hit.link_uri) hit.link_text = text_of(message, "linkText").value_or("");
  hit.source_uri = text_of(message, "source");
  hit.selection = text_of(message, "selection");
  // The script rounds both coordinates, so a click at 10.6, 20.2 arrives as 11, 20. Indexing is
  // allowed here because the first check found both keys.
  hit.location = POINT{message["x"].get<std::int32_t>(), message["y"].get<std::int32_t>()};
  return hit;
}

std::string_view editing_command(std::string_view name) {
  for (const auto& [menu, command] : kEditing) {
    if (menu == name) return command;
  }
  return {};
}

// The key event names no key and carries only the command list, so the browser runs the command
// itself and the page's focused element decides what it applies to. Replies are ignored: a refused
// command simply has no effect.
void send_editing_command(cdp::Connection& connection, const std::string& session, std::string_view command) {
  connection.send(session, "Input.dispatchKeyEvent", Json{{"type", "rawKeyDown"}, {"commands", {command}}}.dump(),
                  [](cdp::Reply) {});
  // Completes the key press begun above; it carries no command, so nothing runs twice.
  connection.send(session, "Input.dispatchKeyEvent", Json{{"type", "keyUp"}}.dump(), [](cdp::Reply) {});
}

// Builds the list in one pass and recurses into submenus. Separator, Copy, separator, separator,
// Paste, separator comes out as Copy, separator, Paste. A property that cannot be read falls back
// to a default, for instance enabled and not checked.
std::vector<PresentedMenuItem> presented_items(MenuItems& items) {
  std::vector<PresentedMenuItem> shown;
  const std::uint32_t count = items.get_Count().value_or(0);
  for (std::uint32_t i = 0; i < count; ++i) {
    auto item = items.GetValueAtIndex(i);
    // Covers both a failed lookup and a null item; either is left out and the rest of the menu is
    // still shown.
    if (!item || !*item) continue;
    ContextMenuItem& entry = **item;
    PresentedMenuItem presented;
    presented.kind = entry.get_Kind().value_or(ContextMenuItemKind::COMMAND);
    if (presented.kind == ContextMenuItemKind::SEPARATOR) {
      // Tested against what has been kept so far, not against the previous source item. Two
      // separators around a dropped item therefore still collapse into one.
      if (!shown.empty() && shown.back().kind != ContextMenuItemKind::SEPARATOR) shown.push_back(presented);
      continue;
    }
    presented.command_id = entry.get_CommandId().value_or(0);
    presented.name = entry.get_Name().value_or("");
    presented.label = entry.get_Label().value_or("");
    presented.enabled = entry.get_IsEnabled().value_or(true);
    presented.checked = entry.get_IsChecked().value_or(false);
    if (presented.kind == ContextMenuItemKind::SUBMENU) {
      auto children = entry.get_Children();
      if (children && *children) {
        if (auto* listed = dynamic_cast<MenuItems*>(children->get())) presented.children = presented_items(*listed);
      }
      // A submenu with nothing to show is dropped whole, whether it had no children, could not be
      // read, or held only separators.
      if (presented.children.empty()) continue;
    }
    shown.push_back(std::move(presented));
  }
  // One pop is enough, since two separators are never kept in a row.
  if (!shown.empty() && shown.back().kind == ContextMenuItemKind::SEPARATOR) shown.pop_back();
  return shown;
}

ViewContextMenus::ViewContextMenus(UiLoop& loop, cdp::Connection& connection, std::string session, LayerWorld& world,
                                   LayerMessages& messages)
    : loop_(loop), connection_(connection), session_(std::move(session)), world_(world) {
  messages.on("contextmenu", [this](const Json& message) {
    // By the time the message arrives the script has already prevented the browser's own menu, so
    // returning here leaves the right-click without any menu.
    if (closed_ || !enabled_) return;
    if (auto hit = context_menu_hit(message)) requested(std::move(*hit));
  });
}

// The wrapping function keeps the script's variables out of the world's global scope; only
// __nomvelMenu is put there, for in_world() to call. The text from layer_post_function goes inside
// the same function because the script calls post() without defining it.
std::string ViewContextMenus::world_script(std::string_view binding) {
  return "(() => {\n" + layer_post_function(binding) + std::string(kContextMenuScript) + "})();";
}

// The message knows only the page's side. The address, history state and whether inspecting is
// allowed are read from the view now, before any handler sees the hit.
void ViewContextMenus::requested(ContextMenuHit hit) {
  if (view_ == nullptr) return;
  hit.page_uri = view_->get_Source().value_or("");
  hit.can_go_back = view_->get_CanGoBack().value_or(false);
  hit.can_go_forward = view_->get_CanGoForward().value_or(false);
  // With no devtools_enabled callback set, inspecting counts as allowed; run() applies the same
  // rule.
  hit.inspectable = !services_.devtools_enabled || services_.devtools_enabled();
  // The args are shared and may outlive this call, so both callbacks hold the view's menus weakly.
  std::weak_ptr<ViewContextMenus> weak = weak_from_this();
  auto args = std::make_shared<ContextMenuArgs>(
      std::move(hit),
      [weak](std::move_only_function<void()> step) {
        if (auto self = weak.lock()) (void)self->loop_.post(std::move(step));
      },
      [weak](ContextMenuDecision decision) {
        auto self = weak.lock();
        if (!self || self->closed_) return;
        // An unhandled decision shows the layer's menu. A handled one runs its selected command,
        // if it has one and context_menu_command knows the id; otherwise nothing happens.
        if (!decision.handled) return self->present(decision);
        if (!decision.selected_command) return;
        if (const ContextMenuCommand* command = context_menu_command(*decision.selected_command)) {
          self->run(*command, decision.hit);
        }
      });
  // The handlers run first, and only then are the args told that they are done: a handler must
  // have had its chance to change the menu or take it over.
  handlers_.raise(*view_, *args);
  args->handlers_done();
}

// Shows the layer's menu as the handlers left it. A decision without items, or a list that
// presented_items() empties, opens nothing.
void ViewContextMenus::present(const ContextMenuDecision& decision) {
  if (!decision.items) return;
  std::vector<PresentedMenuItem> items = presented_items(*decision.items);
  if (items.empty()) return;
  if (!services_.presenter || !services_.window) {
    std::fputs("webview2: no menu presenter: the page's context menu is not shown\n", stderr);
    return;
  }
  // Without a place callback the page's point is used unconverted.
  const POINT at = services_.place ? services_.place(decision.hit.location) : decision.hit.location;
  // The callback takes its own copies of the items and the hit, because the decision is only a
  // reference and the choice may come after this call has returned.
  std::weak_ptr<ViewContextMenus> weak = weak_from_this();
  (void)services_.presenter->show_context_menu(
      services_.window(), at, std::move(items),
      [weak, items = decision.items, hit = decision.hit](std::optional<std::int32_t> chosen) {
        auto self = weak.lock();
        if (!self || self->closed_ || !chosen) return;
        // Only an item of the menu shown runs, and only a command the layer has.
        const auto& listed = items->items();
        if (std::ranges::none_of(listed, [&](const auto& item) { return item->get_CommandId() == *chosen; })) return;
        if (const ContextMenuCommand* command = context_menu_command(*chosen)) self->run(*command, hit);
      });
}

// `call` is inserted as JavaScript source, so any argument in it must already be encoded. The
// guard makes the call a no-op where the script has not run, and the trailing ", 0" makes the
// result a plain number instead of whatever the call returns, such as a promise.
void ViewContextMenus::in_world(const std::string& call) {
  (void)world_.evaluate("globalThis.__nomvelMenu && __nomvelMenu." + call + ", 0", [](Hr, std::string) {});
}

// Dispatches on the command's name; a name that matches no branch does nothing.
void ViewContextMenus::run(const ContextMenuCommand& command, const ContextMenuHit& hit) {
  const std::string_view name = command.name;
  if (const std::string_view editing = editing_command(name); !editing.empty()) {
    // The page's own editing command, as its keyboard shortcut would run it.
    send_editing_command(connection_, session_, editing);
  } else if (name == "copyLinkLocation") {
    // dump() writes the address as a quoted, escaped string literal: a"b becomes "a\"b", so a
    // quote in an address cannot end the argument early.
    in_world("copy(" + Json(hit.link_uri.value_or("")).dump() + ")");
  } else if (name == "copyImageLocation") {
    in_world("copy(" + Json(hit.source_uri.value_or("")).dump() + ")");
  } else if (name == "loop") {
    // The script applies this to the element it remembered at its last contextmenu event, not to
    // anything in `hit`.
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
    // userGesture makes the browser treat the evaluation as started by the user.
    connection_.send(session_, "Runtime.evaluate", R"JSON({"expression":"print()","userGesture":true})JSON", [](cdp::Reply) {});
  } else if (name == "openLinkInNewTab" || name == "openLinkInNewWindow") {
    // Through the page, so the new window is the page's popup and NewWindowRequested decides about it.
    connection_.send(session_, "Runtime.evaluate",
                     Json{{"expression", "window.open(" + Json(hit.link_uri.value_or("")).dump() + "), 0"},
                          {"userGesture", true}}
                         .dump(),
                     [](cdp::Reply) {});
  } else if (name == "saveLinkAs") {
    save(hit.link_uri);
  } else if (name == "saveImageAs" || name == "saveMediaAs") {
    save(hit.source_uri);
  } else if (name == "copyImage") {
    copy_image(hit.source_uri);
  } else if (name == "inspectElement") {
    // The browser's DevTools for the whole page: it has no way to open them on one element.
    if (!services_.devtools_enabled || services_.devtools_enabled()) {
      // The empty session addresses the browser rather than the page, so the target id has to say
      // which view is meant.
      connection_.send("", "Target.openDevTools", Json{{"targetId", frame_id_}}.dump(), [](cdp::Reply) {});
    }
  }
}

// Asks for a path, opens the file, then streams the resource into it chunk by chunk, so its size
// is not bounded by memory.
void ViewContextMenus::save(const std::optional<std::string>& uri) {
  if (!uri || uri->empty() || services_.saves_refused) return;
  if (!services_.save_dialog) {
    std::fputs("webview2: no save dialog: nothing is saved from the context menu\n", stderr);
    return;
  }
  std::weak_ptr<ViewContextMenus> weak = weak_from_this();
  // The address is copied into the callback, since `uri` refers to a hit that may be gone when the
  // dialog answers.
  services_.save_dialog->ask_save_path(
      services_.save_folder + "/" + offered_file_name(*uri), [weak, url = *uri](std::optional<std::string> path) {
        auto self = weak.lock();
        // No path means nothing is saved. A relative path such as "photo.png" is ignored too, as
        // it would depend on the process's working directory.
        if (!self || self->closed_ || !path || path->empty() || path->front() != '/') return;
        // O_TRUNC empties an existing file before the first byte arrives, and O_CLOEXEC keeps
        // child processes from inheriting the descriptor.
        const int fd = ::open(path->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
        if (fd < 0) {
          std::fputs("webview2: the chosen file could not be written\n", stderr);
          return;
        }
        // Both callbacks share the descriptor: chunk writes to it and done closes it.
        auto file = std::make_shared<int>(fd);
        FrameLoad load;
        load.chunk = [file](std::string_view bytes) {
          // write() may take only part of the bytes: if it takes 4096 of 5000, the next turn
          // offers the remaining 904.
          while (!bytes.empty()) {
            const ssize_t written = ::write(*file, bytes.data(), bytes.size());
            if (written <= 0) return false;
            bytes.remove_prefix(static_cast<std::size_t>(written));
          }
          return true;
        };
        load.done = [file, target = *path](bool complete) {
          // The close happens whatever the load's outcome, and its result counts, because some
          // file systems report a failed write only then.
          const bool closed = ::close(*file) == 0;
          if (complete && closed) return;
          // No half file is left under the name the user chose.
          ::unlink(target.c_str());
          std::fputs("webview2: saving from the context menu failed\n", stderr);
        };
        load_through_frame(self->connection_, self->session_, self->frame_id_, url, std::move(load));
      });
}

// Collects the whole image in memory before handing it to the script, which needs all of it to
// decode.
void ViewContextMenus::copy_image(const std::optional<std::string>& uri) {
  if (!uri || uri->empty()) return;
  auto bytes = std::make_shared<std::string>();
  FrameLoad load;
  load.chunk = [bytes](std::string_view chunk) {
    // Checked before appending, so the buffer never exceeds the limit. With 16,777,000 bytes held,
    // a chunk of 216 just fits the 16,777,216 allowed and one of 217 is refused.
    if (bytes->size() + chunk.size() > kMaxCopiedImageBytes) return false;
    bytes->append(chunk);
    return true;
  };
  std::weak_ptr<ViewContextMenus> weak = weak_from_this();
  load.done = [weak, bytes](bool complete) {
    auto self = weak.lock();
    // An incomplete load is dropped, so the clipboard keeps what it had rather than receiving part
    // of an image.
    if (!self || self->closed_ || !complete) return;
    // The bytes travel as base64 because a script string cannot carry raw binary in JSON;
    // copyImage decodes them with atob. The text is about a third longer than the image.
    self->in_world("copyImage(" + Json(cdp::base64_of(*bytes)).dump() + ")");
  };
  load_through_frame(connection_, session_, frame_id_, *uri, std::move(load));
}

}  // namespace nomvel::platform::webview2::chromium
