// The fake's keys, zoom, full screen, sound, icon and context menu: what the browser's page tells the layer, played
// by the test through FakeWorld, with the events and outcomes the layer gives.

#include <algorithm>
#include <cmath>

#include "nomvel/image/icon.hpp"
#include "objects.hpp"

namespace nomvel::platform::webview2::fake {
namespace {

// The cast is to a reference, so a Controller that is not a FakeController throws std::bad_cast
// here instead of giving a null pointer to test for.
FakeController& fake_of(Controller& controller) { return dynamic_cast<FakeController&>(controller); }

// The modifiers come in the fixed order ctrl, shift, alt, so one chord has one spelling in the
// notes: virtual key 80 with shift and ctrl held reads "vk=80 ctrl shift".
std::string chord_text(KeyChord chord) {
  std::string text = "vk=" + std::to_string(chord.virtual_key);
  if (chord.ctrl) text += " ctrl";
  if (chord.shift) text += " shift";
  if (chord.alt) text += " alt";
  return text;
}

// Zoom steps of 10%, within what the browser allows.
constexpr double kZoomStep = 0.1;
constexpr double kMinZoom = 0.25;
constexpr double kMaxZoom = 5.0;

}  // namespace

// ---------------------------------------------------------------------------------------------------------------
// Keys and zoom.

void FakeController::type_key(KeyChord chord) {
  (void)world_.loop().post([self = shared_from_this(), chord] {
    // The key is typed in a later turn of the loop. A controller closed in between raises no event
    // and leaves no note.
    if (self->closed_) return;
    PhysicalKeyStatus status;
    status.RepeatCount = 1;
    status.IsMenuKeyDown = chord.alt;
    // Windows sends a key pressed with Alt as a system key, so the event kind follows from the
    // chord's alt flag, as IsMenuKeyDown does above.
    AcceleratorArgs args(chord.alt ? KeyEventKind::SYSTEM_KEY_DOWN : KeyEventKind::KEY_DOWN, chord.virtual_key,
                         status);
    {
      // The guard covers the raise alone: it is gone before the outcome is worked out.
      const RaisingKey raising(chord);
      self->key_handlers_.raise(*self, args);
    }
    // The outcome starts as "page" and is replaced in order of precedence: a handler's claim
    // first, then the browser's own shortcuts. A browser shortcut with accelerators off is
    // "swallowed", so it does not fall back to the page.
    std::string outcome = "page";
    if (args.handled()) {
      outcome = "handled";
    } else if (is_browser_accelerator(chord)) {
      outcome = self->view_->browser_accelerators_enabled() ? "browser" : "swallowed";
    }
    self->world_.note("view " + std::to_string(self->view_->number()) + " key " + chord_text(chord) +
                      " outcome=" + outcome);
  });
}

void FakeController::zoom_by_user(int direction) {
  if (closed_ || !view_->zoom_control_enabled()) return;
  // Rounding to two decimals keeps repeated steps from drifting, and the clamp comes after it.
  // From 1.0 one step in gives 1.1; from 0.3 one step out gives 0.2, which becomes 0.25; from 5.0
  // a step in stays at 5.0.
  const double factor =
      direction == 0 ? 1.0 : std::clamp(std::round((zoom_ + direction * kZoomStep) * 100) / 100, kMinZoom, kMaxZoom);
  change_zoom(factor);
}

void FakeWorld::type_key(Controller& controller, KeyChord chord) { fake_of(controller).type_key(chord); }
void FakeWorld::zoom_by_user(Controller& controller, int direction) { fake_of(controller).zoom_by_user(direction); }

// ---------------------------------------------------------------------------------------------------------------
// Full screen, sound and icon: each event once per change, on the loop.

void FakeWebView::set_full_screen(bool full_screen) {
  queue([full_screen](FakeWebView& view) {
    // The comparison happens when the step runs, not at the call. Queuing true, true gives one
    // event; true, false gives two, because the first step has already changed the field.
    if (view.full_screen_ == full_screen) return;
    view.full_screen_ = full_screen;
    view.note(std::string("ContainsFullScreenElementChanged ") + (full_screen ? "true" : "false"));
    NoEventArgs args;
    view.full_screen_changed_.raise(view, args);
  });
}

Hr FakeWebView::put_IsMuted(bool muted) {
  if (closed_) return kClosedObject;
  if (muted == muted_) return S_OK;
  // The field changes at once and only the event waits for the loop. After a quick mute and unmute
  // both events still come, each note with its own call's value, while get_IsMuted already answers
  // the last one.
  muted_ = muted;
  queue([muted](FakeWebView& view) {
    view.note(std::string("IsMutedChanged ") + (muted ? "true" : "false"));
    NoEventArgs args;
    view.muted_changed_.raise(view, args);
  });
  return S_OK;
}

void FakeWebView::set_playing_audio(bool playing) {
  queue([playing](FakeWebView& view) {
    if (view.playing_audio_ == playing) return;
    // Stored before the raise, so a handler that asks get_IsDocumentPlayingAudio sees the new
    // state.
    view.playing_audio_ = playing;
    view.note(std::string("IsDocumentPlayingAudioChanged ") + (playing ? "true" : "false"));
    NoEventArgs args;
    view.playing_audio_changed_.raise(view, args);
  });
}

void FakeWebView::change_favicon(std::string uri) {
  queue([uri = std::move(uri)](FakeWebView& view) {
    if (view.favicon_uri_ == uri) return;
    view.favicon_uri_ = uri;
    view.note("FaviconChanged uri=" + uri);
    NoEventArgs args;
    view.favicon_changed_.raise(view, args);
  });
}

Hr FakeWebView::GetFavicon(FaviconImageFormat format, GetFaviconCompleted completed) {
  // Failures found here are returned and the completion is not called; after S_OK the result comes
  // through the completion.
  if (closed_) return kClosedObject;
  // As the browser's layer: PNG only, JPEG not built.
  if (format == FaviconImageFormat::JPEG) return E_NOTIMPL;
  if (format != FaviconImageFormat::PNG) return E_INVALIDARG;
  auto done = std::make_shared<CountedCompletion<Hr, std::string>>(world_.shared_ledger(), "GetFavicon",
                                                                   std::move(completed));
  // The icon is converted as the browser's layer converts it: a PNG as it is, other pictures re-encoded.
  (void)world_.loop().post([self = shared_from_this(), done] {
    // The address is read when the task runs, so an icon changed since the call is the one served.
    // No icon, an unknown address or a status such as 404 ends in E_FAIL.
    const Route* route = self->favicon_uri_.empty() ? nullptr : self->world_.web().find(self->favicon_uri_);
    // This task is posted directly and not through queue(), which drops its step once the view is
    // closed; here the caller must still get an answer.
    if (self->closed_) return (*done)(kClosedObject, std::string());
    if (route == nullptr || route->status >= 400) {
      return (*done)(E_FAIL, std::string());
    }
    auto png = nomvel::image::picture_as_png(route->body, nomvel::image::kFaviconLimits);
    if (!png) return (*done)(E_FAIL, std::string());
    (*done)(S_OK, std::move(*png));
  });
  return S_OK;
}

void FakeWorld::set_full_screen(WebView& view, bool full_screen) { fake_of(view).set_full_screen(full_screen); }
void FakeWorld::set_playing_audio(WebView& view, bool playing) { fake_of(view).set_playing_audio(playing); }
void FakeWorld::change_favicon(WebView& view, std::string uri) { fake_of(view).change_favicon(std::move(uri)); }

// ---------------------------------------------------------------------------------------------------------------
// Context menu.

void FakeWebView::open_context_menu(ContextMenuHit hit) {
  queue([hit = std::move(hit)](FakeWebView& view) mutable {
    // With default context menus off, a right-click shows nothing and asks nobody.
    if (!view.settings_->get_AreDefaultContextMenusEnabled().value_or(true)) {
      view.note("ContextMenu off");
      return;
    }
    // The page address is the view's own whatever the test passed, while a frame address is filled
    // in only when the test left it empty.
    hit.page_uri = view.source_;
    if (hit.frame_uri.empty()) hit.frame_uri = view.source_;
    hit.can_go_back = view.history_index_ > 0;
    // With three entries and index 1 both directions are open; at index 2 the test is 3 < 3, so
    // there is no way forward. std::ssize is signed, which keeps the comparison right for index
    // -1.
    hit.can_go_forward = view.history_index_ + 1 < std::ssize(view.history_);
    hit.inspectable = view.settings_->get_AreDevToolsEnabled().value_or(true);
    auto args = std::make_shared<ContextMenuArgs>(
        std::move(hit),
        [weak = view.weak_from_this()](std::move_only_function<void()> step) {
          auto self = weak.lock();
          if (!self) return;
          self->queue([step = std::move(step)](FakeWebView&) mutable { step(); });
        },
        [weak = view.weak_from_this()](ContextMenuDecision decision) {
          auto self = weak.lock();
          if (!self) return;
          if (decision.handled) {
            // A handler may claim the menu without choosing a command, or choose an id that is not
            // known. The pointer is then null and nothing runs, and the layer's own menu is not
            // shown either.
            const ContextMenuCommand* command =
                decision.selected_command ? context_menu_command(*decision.selected_command) : nullptr;
            if (command != nullptr) self->run_menu_command(*command, decision.hit);
            return;
          }
          self->shown_menu_.clear();
          for (const auto& item : decision.items->items()) {
            if (item->get_Kind() != Result<ContextMenuItemKind>(ContextMenuItemKind::SEPARATOR)) {
              self->shown_menu_.push_back(item->get_Name().value_or(""));
            }
          }
          // The hit is kept with the names, because choose_menu_item needs it later to know which
          // link, picture or selection was meant.
          self->shown_hit_ = decision.hit;
          std::string names;
          for (const auto& name : self->shown_menu_) names += (names.empty() ? "" : ",") + name;
          self->note("ContextMenu shown items=" + names);
        });
    view.context_menu_.raise(view, *args);
    args->handlers_done();
  });
}

Hr FakeWebView::choose_menu_item(std::string_view name) {
  if (!shown_hit_ || std::ranges::find(shown_menu_, name) == shown_menu_.end()) return E_INVALIDARG;
  // Copied first, since the menu is closed before its command runs. A second choice from the same
  // menu therefore gets E_INVALIDARG.
  const ContextMenuHit hit = *shown_hit_;
  shown_menu_.clear();
  shown_hit_.reset();
  run_menu_command(*context_menu_command(name), hit);
  return S_OK;
}

// Both ways of choosing end here: a handler's selected command and the test's choice from the
// shown menu. A command without a branch below leaves only its note, and the results of the calls
// are dropped.
void FakeWebView::run_menu_command(const ContextMenuCommand& command, const ContextMenuHit& hit) {
  note("ContextMenu ran " + std::string(command.name));
  if (command.name == "copyLinkLocation") world_.set_clipboard(hit.link_uri.value_or(""));
  if (command.name == "copyImageLocation") world_.set_clipboard(hit.source_uri.value_or(""));
  // Without a selection the clipboard keeps what it had, unlike the two location commands, which
  // then write an empty text.
  if (command.name == "copy" && hit.selection) world_.set_clipboard(*hit.selection);
  if (command.name == "reload") (void)Reload();
  if (command.name == "back") (void)GoBack();
  if (command.name == "forward") (void)GoForward();
  if (command.name == "inspectElement") (void)OpenDevToolsWindow();
}

void FakeWorld::open_context_menu(WebView& view, ContextMenuHit hit) { fake_of(view).open_context_menu(std::move(hit)); }
const std::vector<std::string>& FakeWorld::shown_menu(WebView& view) const { return fake_of(view).shown_menu(); }
Hr FakeWorld::choose_menu_item(WebView& view, std::string_view name) { return fake_of(view).choose_menu_item(name); }

}  // namespace nomvel::platform::webview2::fake
