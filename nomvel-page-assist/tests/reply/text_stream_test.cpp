/*
 * Drives a TextStreamBuffer with hand-picked millisecond times and checks what reaches the reply,
 * so no test waits on a real clock. The buffer calls back into FoldedReply, which wraps each text
 * or cite update in a numbered change and folds it into a conversation. Assertions then read the
 * folded blocks for content and the recorded events for how often the buffer emitted. Tests that
 * add a block of another kind close the text block first, then apply the new block directly to the
 * reply.
 */
#include "nomvel/page_assist/reply/text_stream.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/page_assist/stream/cites.hpp"

namespace text_stream_test {
namespace {

using namespace nomvel::page_assist;
namespace pa = nomvel::ipc::page_assist;

// The literal is split because a hex escape takes every hex digit after it: written together, \xA6
// and 1 would be read as one escape.
const std::string kOne =
    "\xE2\x9F\xA6"
    "1\xE2\x9F\xA7";

// A reply folded by the panel's own rule, with page a read (passages 1 and 2) behind its cite registry.
class FoldedReply final : public TextStreamReply {
 public:
  FoldedReply() {
    conversation.id = "c1";
    pa::message::Reply reply;
    reply.id = 1;
    // reply() relies on this being message 0 and holding a Reply; std::get throws otherwise.
    conversation.messages.push_back(std::move(reply));
  }
  std::uint16_t current_block_count() override { return static_cast<std::uint16_t>(reply().blocks.size()); }
  bool apply_text(std::uint16_t block, std::string delta) override {
    return apply(pa::event::Text{block, std::move(delta)});
  }
  void apply_cites(std::uint16_t block, std::vector<pa::PageAssistCiteV1> cites) override {
    // The override returns nothing, so a rejected cite list can only show up as a test failure
    // here.
    EXPECT_TRUE(apply(pa::event::Cites{block, std::move(cites)}));
  }
  std::optional<pa::PageAssistCiteV1> cite_passage(PageRef ref) override {
    // Only page index 0 has a page behind it. The returned number counts from 1, hence the - 1
    // when indexing the entries.
    const auto n = register_cite(registry, ref, ref.page == 0 ? &page : nullptr);
    if (!n) return std::nullopt;
    return registry.entries[*n - 1].cite;
  }
  bool apply(pa::PageAssistEventV1 event) {
    // The ids repeat those set in the constructor, and the sequence number is one past the
    // conversation's current one.
    pa::PageAssistChangedV1 change{"s", "c1", 1, conversation.seq + 1, event};
    if (pa::fold_change(conversation, change) != pa::FoldResult::Applied) return false;
    // Recorded only after a successful fold, so the counts in the tests leave out rejected events.
    changes.push_back(std::move(event));
    return true;
  }
  pa::message::Reply& reply() { return std::get<pa::message::Reply>(conversation.messages[0]); }
  std::string block_text(std::size_t i) { return std::get<pa::block::Text>(reply().blocks.at(i)).text; }
  std::vector<pa::PageAssistCiteV1> block_cites(std::size_t i) {
    return std::get<pa::block::Text>(reply().blocks.at(i)).cites;
  }
  std::size_t cites_changes() const {
    std::size_t n = 0;
    for (const auto& e : changes) n += std::holds_alternative<pa::event::Cites>(e) ? 1 : 0;
    return n;
  }

  pa::PageAssistConversationV1 conversation;
  std::vector<pa::PageAssistEventV1> changes;
  CitePage page{"tab-1", "a.example", 3, {{1, {"One.", std::nullopt}}, {2, {"Two.", std::nullopt}}}};
  CiteRegistry registry;
};

TEST(TextStreamBuffer, PacesEmissionsToTheInterval) {
  FoldedReply reply;
  TextStreamBuffer buffer(reply);
  EXPECT_EQ(buffer.due_ms(), std::nullopt);
  buffer.stream_text("Hello", 0);
  EXPECT_EQ(reply.block_text(0), "Hello");
  buffer.stream_text(" there", 10);
  EXPECT_EQ(reply.block_text(0), "Hello");
  // The last emission was at 0, so the text held at 10 falls due at 50, not at 60.
  EXPECT_EQ(buffer.due_ms(), 50U);
  buffer.tick(49);
  EXPECT_EQ(reply.block_text(0), "Hello");
  buffer.tick(50);
  EXPECT_EQ(reply.block_text(0), "Hello there");
  EXPECT_EQ(buffer.due_ms(), std::nullopt);
  // Text 50 ms or more after the last emission goes out at once.
  buffer.stream_text("!", 100);
  EXPECT_EQ(reply.block_text(0), "Hello there!");
  // One change each for "Hello", " there" and "!": the first text opens block 0 without a separate
  // block event.
  EXPECT_EQ(reply.changes.size(), 3U);
}

TEST(TextStreamBuffer, FlushEmitsPendingTextAndTheOpenBracket) {
  FoldedReply reply;
  TextStreamBuffer buffer(reply);
  buffer.stream_text("a", 0);
  buffer.stream_text("b [a", 5);
  EXPECT_EQ(reply.block_text(0), "a");
  // Time 5 is inside the interval, so "b [a" is still held; the flush gives up waiting for the
  // marker to close and emits it as plain text.
  buffer.flush_text();
  EXPECT_EQ(reply.block_text(0), "ab [a");
  EXPECT_FALSE(buffer.due_ms());
}

TEST(TextStreamBuffer, TextAfterAnAddedBlockOpensTheNextBlock) {
  FoldedReply reply;
  TextStreamBuffer buffer(reply);
  buffer.stream_text("before", 0);
  buffer.close_text_block();
  ASSERT_TRUE(reply.apply(pa::event::Block{1, pa::block::Paused{}}));
  buffer.stream_text("after", 200);
  // Block 0 is the closed text and block 1 the pause, so the new text lands at index 2.
  EXPECT_EQ(buffer.open_block(), 2);
  EXPECT_EQ(reply.block_text(0), "before");
  EXPECT_EQ(reply.block_text(2), "after");
}

TEST(TextStreamBuffer, CitesGoOutOnlyWhenTheBlocksCountChanged) {
  FoldedReply reply;
  TextStreamBuffer buffer(reply);
  buffer.stream_text("see [a1]", 0);
  buffer.stream_text(" and [a1]", 100);
  buffer.stream_text(" and [a2", 200);
  // Completes the marker begun in the previous delta. [a9] names no passage on the page, so it
  // vanishes from the text and adds no cite.
  buffer.stream_text("]. [a9]", 300);
  EXPECT_EQ(reply.block_text(0), "see " + kOne + " and " + kOne +
                                     " and \xE2\x9F\xA6"
                                     "2\xE2\x9F\xA7. ");
  // One for [a1] and one for [a2]; the repeated [a1] leaves the list as it was.
  EXPECT_EQ(reply.cites_changes(), 2U);
  ASSERT_EQ(reply.block_cites(0).size(), 2U);
  EXPECT_EQ(reply.block_cites(0)[0].excerpt, "One.");
  EXPECT_EQ(reply.block_cites(0)[1].n, 2);
  // A new text block has its own list: a cite met again goes out with it.
  buffer.close_text_block();
  ASSERT_TRUE(reply.apply(pa::event::Block{1, pa::block::Paused{}}));
  buffer.stream_text("[a2]", 400);
  EXPECT_EQ(reply.block_cites(2).size(), 1U);
  // The number comes from the registry shared by the whole reply, so a block's only cite can be
  // number 2.
  EXPECT_EQ(reply.block_cites(2)[0].n, 2);
  EXPECT_EQ(reply.cites_changes(), 3U);
}

TEST(TextStreamBuffer, AFullBlockGoesOnInTheNextOne) {
  {
    FoldedReply reply;
    TextStreamBuffer buffer(reply);
    buffer.stream_text(std::string(24'000, 'a'), 0);
    // This delta moves to block 1 whole instead of topping up block 0.
    buffer.stream_text(std::string(1'000, 'b'), 100);
    buffer.stream_text("end.", 200);
    ASSERT_EQ(reply.reply().blocks.size(), 2U);
    EXPECT_EQ(reply.block_text(0), std::string(24'000, 'a'));
    EXPECT_EQ(reply.block_text(1), std::string(1'000, 'b') + "end.");
  }
  {
    // Larger than one block: cut at character boundaries, and nothing past the reply's last block.
    FoldedReply reply;
    TextStreamBuffer buffer(reply);
    std::string two_bytes;
    while (two_bytes.size() < pa::kMaxTextBlockBytes + 100) two_bytes += "\xC3\xA9";
    // The leading "x" puts each two-byte character at an odd offset, so a cut at the limit would
    // split one; block 0 therefore stops one byte short.
    buffer.stream_text("x" + two_bytes, 0);
    ASSERT_EQ(reply.reply().blocks.size(), 2U);
    EXPECT_EQ(reply.block_text(0).size(), pa::kMaxTextBlockBytes - 1);
    EXPECT_EQ(reply.block_text(0) + reply.block_text(1), "x" + two_bytes);
    buffer.stream_text(std::string(pa::kMaxTextBlockBytes * 30, 'c'), 100);
    EXPECT_EQ(reply.reply().blocks.size(), pa::kMaxReplyBlocks);
    // Once the last block is full, neither further text nor a flush may add another.
    buffer.stream_text("more", 200);
    buffer.flush_text();
    EXPECT_EQ(reply.reply().blocks.size(), pa::kMaxReplyBlocks);
  }
}

}  // namespace
}  // namespace text_stream_test
