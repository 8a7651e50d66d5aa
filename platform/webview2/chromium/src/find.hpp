#pragma once
// Find in page, in the layer's world: a walk over the document's text (same-origin frames and open shadow roots
// included), the matches painted with the CSS Custom Highlight API (all of them, and the active one apart), the
// active one scrolled into view, and the counts sent back through the world's binding. The browser's own find has no
// counts and no case switch, so it is not used.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "layer_messages.hpp"
#include "nomvel/platform/webview2/handler_list.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2::chromium {

class ViewFind final : public Find, public std::enable_shared_from_this<ViewFind> {
 public:
  ViewFind(LayerWorld& world, LayerMessages& messages);
  // The world script that every document of the view runs.
  static std::string world_script(std::string_view binding);
  void close() { closed_ = true; }

  Hr Start(FindOptions options, FindStartCompleted completed) override;
  Hr FindNext() override { return step(1); }
  Hr FindPrevious() override { return step(-1); }
  Hr Stop() override;
  Result<std::int32_t> get_MatchCount() override { return count_; }
  Result<std::int32_t> get_ActiveMatchIndex() override { return active_; }
  Result<EventToken> add_MatchCountChanged(EventHandler<Find, EmptyEventArgs> handler) override {
    return count_handlers_.add(std::move(handler));
  }
  Hr remove_MatchCountChanged(EventToken token) override { return count_handlers_.remove(token); }
  Result<EventToken> add_ActiveMatchIndexChanged(EventHandler<Find, EmptyEventArgs> handler) override {
    return index_handlers_.add(std::move(handler));
  }
  Hr remove_ActiveMatchIndexChanged(EventToken token) override { return index_handlers_.remove(token); }

 private:
  Hr step(int direction);
  Hr run(std::string call);
  // A started search raises both events whatever the counts; a step or a stop only those that changed.
  void show(std::int32_t count, std::int32_t active, bool started);

  LayerWorld& world_;
  bool closed_ = false;
  std::int32_t count_ = 0;
  std::int32_t active_ = -1;
  HandlerList<Find, EmptyEventArgs> count_handlers_;
  HandlerList<Find, EmptyEventArgs> index_handlers_;
};

}  // namespace nomvel::platform::webview2::chromium
