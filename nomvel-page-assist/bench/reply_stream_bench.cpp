/*
 * Measures three stages a reply's text goes through: resolving cite marks, buffering streamed
 * deltas, and summing up a long conversation for the model. All three use the same generated
 * answer, whose marks name passages 1 to 40, the very ones cited_page supplies. The first two feed
 * it in small pieces and start each iteration with an empty cite registry, while the last builds
 * its conversation once, outside the timing.
 */
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <vector>

#include "nomvel/page_assist/conversation/conversation.hpp"
#include "nomvel/page_assist/reply/text_stream.hpp"
#include "nomvel/page_assist/stream/cites.hpp"

namespace {

namespace pa = nomvel::ipc::page_assist;
using namespace nomvel::page_assist;

// A reply's worth of model text at the block's size: sentences each citing one of 40 passages of page a.
std::string cited_answer() {
  std::string text;
  // A sentence is 75 or 76 bytes, so one begun below the limit less 96 still ends inside the
  // block. The mark number runs from 1 to 40 and starts over: i = 39 gives a40, i = 40 gives a1
  // again.
  for (std::size_t i = 0; text.size() < pa::kMaxTextBlockBytes - 96; ++i) {
    text +=
        "The plan renews each year and the fee is due before the renewal date [a" + std::to_string(i % 40 + 1) + "]. ";
  }
  return text;
}

CitePage cited_page() {
  CitePage page{"tab-1", "a.example", 1, {}};
  for (std::uint16_t n = 1; n <= 40; ++n) {
    page.passages[n] = {"Passage " + std::to_string(n) + " of the terms, as the page wrote it.", std::nullopt};
  }
  return page;
}

void BM_ApplyCiteMarksInEightBytePieces(benchmark::State& state) {
  const std::string answer = cited_answer();
  const CitePage page = cited_page();
  for (auto _ : state) {
    CiteRegistry registry;
    // Kept across the pieces of one answer, since an 8-byte piece can end in the middle of a mark
    // such as [a12].
    std::string pending;
    const CiteLookup lookup = [&](PageRef ref) {
      // Only page 0 has passages here; a reference to another page is looked up with no page.
      return register_cite(registry, ref, ref.page == 0 ? &page : nullptr);
    };
    std::size_t written = 0;
    for (std::size_t at = 0; at < answer.size(); at += 8) {
      written += apply_cite_marks(std::string_view(answer).substr(at, 8), pending, lookup).size();
    }
    benchmark::DoNotOptimize(written);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_ApplyCiteMarksInEightBytePieces);

// A reply that takes everything and answers the page's cites: the buffer's own cost.
class NoOpReply final : public TextStreamReply {
 public:
  std::uint16_t current_block_count() override { return 0; }
  bool apply_text(std::uint16_t, std::string delta) override {
    benchmark::DoNotOptimize(delta.data());
    return true;
  }
  void apply_cites(std::uint16_t, std::vector<pa::PageAssistCiteV1> cites) override {
    benchmark::DoNotOptimize(cites.data());
  }
  std::optional<pa::PageAssistCiteV1> cite_passage(PageRef ref) override {
    const auto n = register_cite(registry, ref, ref.page == 0 ? &page : nullptr);
    if (!n) return std::nullopt;
    // The number from register_cite counts from 1, the entries from 0.
    return registry.entries[*n - 1].cite;
  }
  CitePage page = cited_page();
  CiteRegistry registry;
};

void BM_StreamTextInSixteenByteDeltas(benchmark::State& state) {
  const std::string answer = cited_answer();
  for (auto _ : state) {
    // The buffer is built on this reply, so the reply is declared first and destroyed last.
    NoOpReply reply;
    TextStreamBuffer buffer(reply);
    std::uint64_t now = 0;
    // The clock is simulated: it moves on by 5 for each 16-byte piece, so timing rules in the
    // buffer do not depend on the machine's speed.
    for (std::size_t at = 0; at < answer.size(); at += 16, now += 5) {
      buffer.stream_text(std::string_view(answer).substr(at, 16), now);
      buffer.tick(now);
    }
    // Writes out what is still held back after the last piece.
    buffer.flush_text();
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * answer.size()));
}
BENCHMARK(BM_StreamTextInSixteenByteDeltas);

// 80 questions with page attachments, each answered by text with cite marks, items and a search.
void BM_ConversationHistoryOf160Messages(benchmark::State& state) {
  PageAssistConversation conversation;
  conversation.id = "c1";
  // Longer than the 2,000 characters a history reply may have, so the cut is part of the work.
  const std::string answer = cited_answer().substr(0, 3'000);
  // 80 questions and 80 replies fill the conversation to its limit of 160 messages without pushing
  // one out.
  for (int i = 0; i < 80; ++i) {
    add_person_message(conversation, "What does part " + std::to_string(i) + " say about the fees?", std::nullopt,
                       {pa::attachment::Page{"t1", "a.example", "Terms and conditions of the plan"}});
    const auto reply = begin_reply(conversation)->reply;
    apply_reply_event(conversation, reply, pa::event::Text{0, answer});
    apply_reply_event(
        conversation, reply,
        pa::event::Block{1, pa::block::Items{"t1", {pa::make_item(1, "Fees", {}, "https://a.example/f", false)}}});
    apply_reply_event(
        conversation, reply,
        pa::event::Block{2, pa::block::Search{"d.example", "plan fees", pa::PageAssistStepStateV1::Done}});
  }
  for (auto _ : state) benchmark::DoNotOptimize(conversation_history_for_model(conversation.messages));
}
BENCHMARK(BM_ConversationHistoryOf160Messages);

}  // namespace
