#pragma once
// A view's sound. The browser mutes only whole processes, so the layer mutes the page's media elements from its world
// (each one there, each one added later, each one that starts playing or is unmuted by the page), the page's audio
// contexts through a shim in the page's own world, and raises IsMutedChanged itself. Audible: a media element of the
// document playing (silent ones count too), or one of the page's audio contexts running (WebAudio domain).

#include <set>
#include <string>
#include <string_view>

#include "layer_messages.hpp"
#include "nomvel/platform/cdp/connection.hpp"
#include "nomvel/platform/ui_loop.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewAudio final : public WebView_8, public std::enable_shared_from_this<ViewAudio> {
 public:
  ViewAudio(UiLoop& loop, cdp::Connection& connection, std::string session, LayerWorld& world,
            LayerMessages& messages);
  static std::string world_script(std::string_view binding);
  // The page's own world's part: its audio contexts' sound goes through the layer's mute.
  static std::string page_script(std::string_view binding);
  void set_sender(WebView* view) { view_ = view; }
  void on_event(std::string_view method, std::string_view params);
  void close() { closed_ = true; }

  Result<EventToken> add_IsMutedChanged(EventHandler<WebView, EmptyEventArgs> handler) override {
    return muted_handlers_.add(std::move(handler));
  }
  Hr remove_IsMutedChanged(EventToken token) override { return muted_handlers_.remove(token); }
  Result<bool> get_IsMuted() override;
  Hr put_IsMuted(bool muted) override;
  Result<EventToken> add_IsDocumentPlayingAudioChanged(EventHandler<WebView, EmptyEventArgs> handler) override {
    return playing_handlers_.add(std::move(handler));
  }
  Hr remove_IsDocumentPlayingAudioChanged(EventToken token) override { return playing_handlers_.remove(token); }
  Result<bool> get_IsDocumentPlayingAudio() override;

 private:
  void tell_world();
  void update_audible();

  UiLoop& loop_;
  cdp::Connection& connection_;
  std::string session_;
  LayerWorld& world_;
  WebView* view_ = nullptr;
  bool closed_ = false;
  bool muted_ = false;
  bool media_playing_ = false;
  std::set<std::string> running_contexts_;
  bool audible_ = false;
  HandlerList<WebView, EmptyEventArgs> muted_handlers_;
  HandlerList<WebView, EmptyEventArgs> playing_handlers_;
};

}  // namespace nomvel::platform::webview2::chromium
