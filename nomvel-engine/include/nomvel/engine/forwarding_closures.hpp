#pragma once
// Small forwarding closures that WebView2 completions and native callbacks run on the UI thread: each captures a
// few references, calls one engine operation with them and lets them go, once. The event-handler token cell keeps
// one registration of a WebView2 event at a time; the page reader query turns a page recipe into the reader's
// marks query; the creation forwarder hands a finished environment or profile to whoever waits for it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "nomvel/engine/borrow_cell.hpp"
#include "nomvel/engine/page_reader.hpp"
#include "nomvel/engine/view_key.hpp"
#include "nomvel/platform/webview2/hr.hpp"
#include "nomvel/platform/webview2/values.hpp"

namespace nomvel::engine {

class EngineHost;
struct RecipeStep;

// One WebView2 event registration: its token and how a registration is removed again.
struct HandlerTokenState {
  std::optional<platform::webview2::EventToken> token;
  bool closed = false;  // the owner went away: no registration is kept any more
  std::function<void(platform::webview2::EventToken)> remove;
};
struct HandlerTokenCell {
  BorrowCell<HandlerTokenState> state;
  std::atomic<bool> closing{false};  // the owner must tear the registration down itself
};

// Stores the new registration's token, removing the previous registration first. A cell that is borrowed or
// already closed keeps nothing and marks `closing` instead.
void store_handler_token(HandlerTokenCell& cell, platform::webview2::EventToken token);

// The page reader query of a view: its reader's document, the recipe (at most 12 steps, see `encode_page_recipe`)
// as a marks query, run through the view's page reader. A view without a reader or a longer recipe is answered none
// at once.
void run_page_reader_query(EngineHost& host, ViewKey view, std::span<const RecipeStep> steps, bool flag,
                           PageQueryAnswer answer);

// The completion of a WebView2 environment or profile creation: the waiting callback gets the result and the code,
// and the result is let go when the callback returns, whether or not it kept a reference of its own.
template <class Made>
using CreationReady = std::move_only_function<void(platform::webview2::Hr, const std::shared_ptr<Made>&)>;
template <class Made>
std::move_only_function<void(platform::webview2::Hr, std::shared_ptr<Made>)> forward_creation_ready(
    CreationReady<Made> waiting) {
  return [waiting = std::move(waiting)](platform::webview2::Hr hr, std::shared_ptr<Made> made) mutable {
    if (auto callback = std::exchange(waiting, nullptr)) callback(hr, made);
  };
}

}  // namespace nomvel::engine
