// Find status and audio state observers of a content view.

#include <cstdlib>
#include <utility>

#include "nomvel/base/log_line.hpp"
#include "nomvel/engine/view_observers.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::engine {

namespace wv2 = platform::webview2;

namespace {

// Serves both find events: each report reads the status afresh from the sender, so it carries the
// match count and the active match together, whichever of the two changed.
wv2::Hr report_find_status(const FindHandlerState& state, wv2::Find& sender) {
  const FindStatus status = read_find_status(sender);
  std::string text;
  if (state.text) {
    auto borrowed = state.text->try_borrow();
    if (!borrowed) {
      // Only the task that starts a search changes the text, and it never runs inside a find event.
      base::write_log_line("engine: find text cell was exclusively borrowed during a find report");
      std::abort();
    }
    // The text is copied out so that the borrow ends with this block. An observer that touches the
    // cell during its report then finds it free.
    text = *borrowed;
  }
  if (state.observer) state.observer->report(text, status);
  return wv2::S_OK;
}

core::ids::ItemId audio_item_of(ViewKey view) { return core::ids::ItemId(core::Ulid{view.high, view.low}); }

}  // namespace

// A getter that fails counts as no matches or no active match. With 5 matches and index 0 the
// active number is 1, with index -1 it is 0 and has_active is false. A count of 0 rules out an
// active match whatever the index says.
FindStatus read_find_status(wv2::Find& find) {
  const std::int32_t count = find.get_MatchCount().value_or(0);
  const std::int32_t index = find.get_ActiveMatchIndex().value_or(-1);
  FindStatus status;
  // A negative count becomes 0 here, as a plain conversion to unsigned would turn -1 into
  // 4294967295.
  status.match_count = count > 0 ? static_cast<std::uint32_t>(count) : 0;
  status.has_active = count > 0 && index >= 0;
  // The index is below INT32_MAX + 1, so the number stays within 32 unsigned bits.
  status.active_number = status.has_active ? static_cast<std::uint32_t>(index) + 1 : 0;
  return status;
}

wv2::Hr on_find_active_match_changed(const FindHandlerState& state, wv2::Find& sender, wv2::EmptyEventArgs&) {
  return report_find_status(state, sender);
}

wv2::Hr on_find_match_count_changed(const FindHandlerState& state, wv2::Find& sender, wv2::EmptyEventArgs&) {
  return report_find_status(state, sender);
}

FindHandlerRegistration::~FindHandlerRegistration() {
  if (!find_) return;
  (void)find_->remove_MatchCountChanged(count_);
  (void)find_->remove_ActiveMatchIndexChanged(active_);
}

// Registers both handlers or neither. The returned registration keeps the find object together
// with its tokens and removes the handlers when it is destroyed.
std::expected<FindHandlerRegistration, wv2::Hr> register_find_handlers(std::shared_ptr<wv2::Find> find,
                                                                       FindHandlerState state) {
  if (!find) return std::unexpected(wv2::E_POINTER);
  // This handler takes a copy of the state because the second one, registered below, moves it
  // away.
  auto count = find->add_MatchCountChanged(
      [state](wv2::Find& sender, wv2::EmptyEventArgs& args) { return on_find_match_count_changed(state, sender, args); });
  if (!count) return std::unexpected(count.error());
  auto active = find->add_ActiveMatchIndexChanged([state = std::move(state)](wv2::Find& sender,
                                                                             wv2::EmptyEventArgs& args) {
    return on_find_active_match_changed(state, sender, args);
  });
  if (!active) {
    (void)find->remove_MatchCountChanged(*count);
    return std::unexpected(active.error());
  }
  return FindHandlerRegistration(std::move(find), *count, *active);
}

// Gives nothing when the view has no web view, lacks the audio interface or refuses either
// handler, so a registration that is returned has two valid tokens.
std::optional<AudioRegistration> observe_audio_state(const HostViewEntry& view, ViewEventSink route) {
  if (!view.web_view) return std::nullopt;
  auto audio = view.web_view->as_WebView_8();
  if (!audio || *audio == nullptr) return std::nullopt;
  // The wish is shared with the muted handler, so a change made through the registration applies
  // at the next event without registering again.
  AudioRegistration registration{view.web_view, std::make_shared<MuteWish>(), {}, {}};
  auto muted = (*audio)->add_IsMutedChanged(
      [wish = registration.wish](wv2::WebView& sender, wv2::EmptyEventArgs& args) {
        return on_muted_changed(wish, sender, args);
      });
  if (!muted) return std::nullopt;
  auto playing = (*audio)->add_IsDocumentPlayingAudioChanged(
      [route = std::move(route)](wv2::WebView& sender, wv2::EmptyEventArgs& args) {
        return on_playing_audio_changed(route, sender, args);
      });
  // The first handler must go too, since its token would otherwise be lost with the registration.
  if (!playing) {
    (void)(*audio)->remove_IsMutedChanged(*muted);
    return std::nullopt;
  }
  registration.playing_audio_token = *playing;
  registration.muted_token = *muted;
  return registration;
}

// Taking the web view out of the registration first makes a second call do nothing. The tokens
// mean something only on the web view that issued them.
void remove_audio_observers(AudioRegistration& registration) {
  auto web_view = std::exchange(registration.web_view, nullptr);
  if (!web_view) return;
  auto audio = web_view->as_WebView_8();
  if (!audio || *audio == nullptr) return;
  (void)(*audio)->remove_IsDocumentPlayingAudioChanged(registration.playing_audio_token);
  (void)(*audio)->remove_IsMutedChanged(registration.muted_token);
}

wv2::Hr on_playing_audio_changed(const ViewEventSink& route, wv2::WebView& sender, wv2::EmptyEventArgs&) {
  auto audio = sender.as_WebView_8();
  if (!audio || *audio == nullptr) return wv2::S_OK;
  const auto playing = (*audio)->get_IsDocumentPlayingAudio();
  // A failed read or a route that is no longer live drops the report but still answers S_OK.
  if (!playing || !flag_reads_live(route.live_flag) || !route.router) return wv2::S_OK;
  ViewReport report;
  report.view = audio_item_of(route.view);
  report.flags[0] = *playing ? 1 : 0;
  route.emit(EngineEvent::of<EngineEventKind::MediaPlaybackChanged>(std::move(report)));
  return wv2::S_OK;
}

wv2::Hr on_muted_changed(const SharedMuteWish& wish, wv2::WebView& sender, wv2::EmptyEventArgs&) {
  if (wish) enforce_view_mute(sender, *wish);
  return wv2::S_OK;
}

void enforce_view_mute(wv2::WebView& web_view, const MuteWish& wish) {
  auto audio = web_view.as_WebView_8();
  if (!audio || *audio == nullptr) return;
  const bool wanted = wish.forced || wish.wanted;
  const auto current = (*audio)->get_IsMuted();
  // Ends the cycle of write and event. With forced set and the view unmuted, true is written, the
  // change raises the muted event, and that call finds true already in place and stops. If the
  // state can't be read, the wish is written anyway.
  if (current && *current == wanted) return;
  (void)(*audio)->put_IsMuted(wanted);
}

}  // namespace nomvel::engine
