/*
 * Stores an event token in a cell that may already be closed, and turns recipe steps into a query
 * on the page reader's document, answering with nothing when no query can be made.
 */
#include "nomvel/engine/forwarding_closures.hpp"

#include <utility>

#include "nomvel/engine/page_query.hpp"
#include "nomvel/engine/page_recipe.hpp"

namespace nomvel::engine {

void store_handler_token(HandlerTokenCell& cell, platform::webview2::EventToken token) {
  auto state = cell.state.try_borrow_mut();
  if (!state || state->closed) {
    // The token is not stored in this case; the release order makes earlier writes visible to a
    // thread that reads the flag with acquire.
    cell.closing.store(true, std::memory_order_release);
    return;
  }
  // The old token leaves the cell before its removal runs, so it cannot be removed twice.
  if (const auto previous = std::exchange(state->token, std::nullopt); previous && state->remove) {
    state->remove(*previous);
  }
  state->token = token;
}

void run_page_reader_query(EngineHost& host, ViewKey view, std::span<const RecipeStep> steps, bool flag,
                           PageQueryAnswer answer) {
  const auto document = page_reader_lookup(view);
  auto recipe = encode_page_recipe(steps, flag);
  if (!document || !recipe) {
    if (answer) answer(std::nullopt);
    return;
  }
  std::string text = std::string(kMarksQueryPrefix) + *recipe;
  const auto kind = page_query_kind_of(text);
  if (!kind) {
    if (answer) answer(std::nullopt);
    return;
  }
  run_page_query(host, view, *document, PageQuery{std::move(text), *kind}, std::move(answer));
}

}  // namespace nomvel::engine
