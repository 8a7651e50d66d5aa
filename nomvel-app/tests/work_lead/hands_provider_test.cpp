/*
 * Checks what a hands provider gets when it leaves the two optional methods alone, and that an
 * override takes their place. One stub keeps the base turn limit and tools, the other replaces
 * both. The tools come from a coroutine, so a helper drives it on a local context and hands back
 * the list, or nothing if the coroutine did not finish.
 */
#include "nomvel/app/work_lead/hands_provider.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <nlohmann/json.hpp>
#include <optional>
#include <vector>

namespace work_lead_hands_provider_test {

using namespace nomvel::app::work_lead;

// Gives only what a provider must give; the two defaulted slots are left alone.
class PlainHands final : public HandsProvider {
 public:
  std::uint8_t helper_kind() override { return 2; }
  std::uint8_t request_mode() override { return 1; }
  std::string instructions() override { return "Work through the connection."; }
  std::shared_ptr<LeadToolProvider> tool_provider() override { return std::make_shared<NoToolsProvider>(); }
};

class OwnHands final : public HandsProvider {
 public:
  std::uint8_t helper_kind() override { return 1; }
  std::uint8_t request_mode() override { return 0; }
  std::string instructions() override { return "Work in the folder."; }
  std::shared_ptr<LeadToolProvider> tool_provider() override { return std::make_shared<NoToolsProvider>(); }
  std::uint32_t turn_limit() override { return 40; }
  asio::awaitable<std::vector<ToolSpec>> tools() override {
    // One named tool sets this list apart from the empty default.
    co_return std::vector<ToolSpec>{tool_spec("list", "Lists a folder.", nlohmann::json::object())};
  }
};

// The provider's tools after one turn of the context's ready handlers; none when the task did not end there.
std::optional<std::vector<ToolSpec>> tools_at_once(HandsProvider& hands) {
  asio::io_context io;
  std::optional<std::vector<ToolSpec>> out;
  asio::co_spawn(io, hands.tools(), [&](std::exception_ptr, std::vector<ToolSpec> tools) { out = std::move(tools); });
  // poll runs what is ready and never blocks, so tools that wait for something leave out empty
  // instead of hanging the test.
  io.poll();
  return out;
}

TEST(HandsProvider, TheDefaultsAllowTwelveTurnsAndOfferNoToolsAtOnce) {
  PlainHands plain;
  EXPECT_EQ(plain.turn_limit(), 12u);
  const auto none = tools_at_once(plain);
  // Checked before the dereference: an unfinished coroutine and an empty list are different
  // answers.
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());

  OwnHands own;
  EXPECT_EQ(own.turn_limit(), 40u);
  const auto listed = tools_at_once(own);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().name, "list");
}

}  // namespace work_lead_hands_provider_test
