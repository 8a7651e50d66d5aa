#pragma once
// The page watches as the engine runs them, for the cases on real pages: a view cell committed at the page, the
// watches' world for that document, and a watch script started in it whose answer is read as the engine reads it.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "nomvel/engine/favicon_watch.hpp"
#include "nomvel/engine/isolated_helper.hpp"
#include "nomvel/engine/page_watches.hpp"
#include "nomvel/engine/view_cell.hpp"
#include "nomvel/platform/webview2/webview2.hpp"

namespace nomvel::platform::watch_world {

// A cell whose committed document is `url`, as the view's navigation observer leaves it.
inline engine::SharedViewCell committed_cell(const std::string& url) {
  auto cell = engine::new_view_cell();
  EXPECT_TRUE(engine::begin_navigation_epoch(*cell, url, std::nullopt).has_value());
  cell->locked([](engine::ViewCellState& state) { state.document->phase = engine::DocumentPhase::Committed; });
  return cell;
}

// What a watch answered once it did: its text, or none for a null or failed answer.
using WatchAnswer = std::shared_ptr<std::optional<std::optional<std::string>>>;

// A call in the world, made with `params` for its execution context.
inline WatchAnswer start_call(engine::DocumentWorld& world, engine::DocumentWorld::CallParams params) {
  auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
  const auto called = world.call(std::move(params), [answer](webview2::Hr result, std::string text) {
    *answer = engine::read_cdp_string_result(result, text);
  });
  EXPECT_EQ(called, webview2::S_OK);
  return answer;
}

// The cosmetic pull as the engine sends it: the icon link watch evaluated in the world, its answer read as the
// cosmetic answer.
inline WatchAnswer start_cosmetic_pull(engine::DocumentWorld& world, std::string_view last_key) {
  auto answer = std::make_shared<std::optional<std::optional<std::string>>>();
  const auto called = world.call(
      [expression = engine::cosmetic_pull_expression(last_key)](std::int64_t context) {
        return engine::cosmetic_pull_params(context, expression);
      },
      [answer](webview2::Hr result, std::string text) { *answer = engine::read_cosmetic_answer(result, text); },
      std::nullopt, engine::kWorldEvaluation);
  EXPECT_EQ(called, webview2::S_OK);
  return answer;
}

inline WatchAnswer start_watch(engine::DocumentWorld& world, std::string_view declaration, std::string last_key) {
  return start_call(world, [declaration, last_key = std::move(last_key)](std::int64_t context) {
    return engine::page_watch_call_params(context, declaration, last_key);
  });
}

}  // namespace nomvel::platform::watch_world
