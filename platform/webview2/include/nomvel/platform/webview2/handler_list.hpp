#pragma once
// The handlers of one event of one object, as both implementations of the layer keep them.

#include <cstdint>
#include <map>
#include <vector>

#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::webview2 {

// Called in registration order. A handler removed by an earlier one in the same raise is not called; one added
// during a raise waits for the next.
template <class Sender, class Args>
class HandlerList {
 public:
  Result<EventToken> add(EventHandler<Sender, Args> handler) {
    if (!handler) return std::unexpected(E_POINTER);
    const std::int64_t token = ++next_;
    items_.emplace(token, std::move(handler));
    return EventToken{token};
  }
  Hr remove(EventToken token) {
    items_.erase(token.value);
    return S_OK;
  }
  void raise(Sender& sender, Args& args) {
    std::vector<std::int64_t> tokens;
    tokens.reserve(items_.size());
    for (const auto& item : items_) tokens.push_back(item.first);
    for (const std::int64_t token : tokens) {
      const auto found = items_.find(token);
      if (found == items_.end()) continue;
      auto handler = found->second;  // survives its own removal
      (void)handler(sender, args);
    }
  }
  bool empty() const { return items_.empty(); }

 private:
  std::map<std::int64_t, EventHandler<Sender, Args>> items_;
  std::int64_t next_ = 0;
};

}  // namespace nomvel::platform::webview2
