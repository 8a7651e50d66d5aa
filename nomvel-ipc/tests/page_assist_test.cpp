// The page assistant's records as the panel and the native side exchange them, and the one rule that folds a
// change into a conversation: what applies, what is skipped, and that anything else leaves the conversation as it
// was.

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "nomvel/core/utf8.hpp"
#include "nomvel/ipc/page_assist.hpp"
#include "refusal_text.hpp"

namespace nomvel::ipc::page_assist {
namespace page_assist_test {

using refusal_text::read_argument_back;
using refusal_text::Row;

// The shared baseline: conversation c1 whose reply has id 2, taken as a snapshot at sequence
// number 5. Changes built with the defaults below name that reply and carry number 6, so they are
// fresh against the snapshot.
constexpr std::string_view kConversation = "c1";
constexpr std::uint32_t kReply = 2;
constexpr std::uint32_t kSnapshotSeq = 5;

// A conversation whose person asked (id 1) and whose reply (id 2) is working, without blocks yet.
PageAssistConversationV1 asked() {
  PageAssistConversationV1 c;
  c.id = kConversation;
  c.messages.emplace_back(message::Person{1, "What's new?", std::nullopt, {}});
  // The reply has to stay the last message, because reply_of reads the back of the list. It starts
  // with the Thinking phase, no cost, no fault and inert false, so later tests can see those
  // members change.
  c.messages.emplace_back(message::Reply{kReply, PageAssistReplyStateV1::Working, phase::Thinking{}, {}, std::nullopt,
                                         std::nullopt, false});
  c.seq = kSnapshotSeq;
  return c;
}

// Gives a reference into the conversation, so the setups can edit the reply in place. The list
// must not be empty, and std::get throws when the last message is a person's, so this is not for
// use after a person's message has been appended.
message::Reply& reply_of(PageAssistConversationV1& c) { return std::get<message::Reply>(c.messages.back()); }

// The default number fits the first change after the snapshot. A second change folded into the
// same conversation needs a higher one given by the caller, or it is skipped. Changes that concern
// no reply are passed with reply 0.
PageAssistChangedV1 change(PageAssistEventV1 event, std::uint32_t reply = kReply, std::uint32_t seq = kSnapshotSeq + 1) {
  return PageAssistChangedV1{"s1", std::string(kConversation), reply, seq, std::move(event)};
}

block::Text text_block(std::string text) { return block::Text{std::move(text), {}}; }

// The alternatives are wrapped in their variant before writing, so that the tag is part of the
// text checked. The tag's key differs by type: `reason` for faults, `phase` for phases, `kind` for
// blocks and costs, `state` for a handoff. The plain enums are written as bare strings.
TEST(PageAssistRecords, TagsStringsAndPresence) {
  EXPECT_EQ(json::write(PageAssistFaultV1(fault::Busy{})), R"({"reason":"busy"})");
  EXPECT_EQ(json::write(PageAssistFaultV1(fault::Model{WorkModelFaultV1::RateLimited, std::nullopt})),
            R"({"reason":"model","fault":"rate_limited","retry_after_ms":null})");
  EXPECT_EQ(json::write(PageAssistPhaseV1(phase::Reading{"news.example"})),
            R"({"phase":"reading","site":"news.example"})");
  EXPECT_EQ(json::write(PageAssistPauseV1::TookOver), R"("took_over")");
  EXPECT_EQ(json::write(PageAssistBlockV1(block::Paused{})), R"({"kind":"paused","reason":"took_over"})");
  EXPECT_EQ(json::write(PageAssistCostV1(cost::Byok{"m", "p", std::nullopt})),
            R"({"kind":"byok","model":"m","provider":"p","usd":null})");
  EXPECT_EQ(json::write(PageAssistSuggestionV1::KeyNumbers), R"("key_numbers")");
  EXPECT_EQ(json::write(PageAssistStepReasonV1::PageChanged), R"("page_changed")");
  // The handoff's states carry their own data beside the tag. A failed one nests the whole fault,
  // so the fault keeps its own `reason` tag one level down.
  EXPECT_EQ(json::write(PageAssistHandoffStateV1(handoff_state::Started{"w1"})),
            R"({"state":"started","work":"w1"})");
  EXPECT_EQ(json::write(PageAssistHandoffStateV1(handoff_state::Failed{fault::Unavailable{}})),
            R"({"state":"failed","fault":{"reason":"unavailable"}})");

  // An unnamed conversation, a cancelled pick and an ask answered with a fault keep every key.
  PageAssistConversationV1 unnamed;
  // Just the id is set; the rest shows the defaults, with the missing title written as null and
  // the sequence number starting at 0.
  unnamed.id = "c1";
  EXPECT_EQ(json::write(unnamed),
            R"({"id":"c1","title":null,"messages":[],"seq":0})");
  EXPECT_EQ(json::write(PageAssistPickResponseV1{}), R"({"pick":null,"fault":null})");
  EXPECT_EQ(json::write(PageAssistAskResponseV1{std::nullopt, fault::Invalid{}}),
            R"({"reply":null,"fault":{"reason":"invalid"}})");

  // The history's times may pass 2^32: a JSON number read back as a double.
  const PageAssistPastV1 past{"c1", "Prices", "s1", 1'734'000'000'123.0};
  const std::string past_text = json::write_checked(past).value();
  // The two positions agree when the plain digits follow directly on the key, which an exponent
  // form would not satisfy. What comes after the digits is left open here; the value itself is
  // checked after reading it back.
  EXPECT_EQ(past_text.find("\"updated_ms\":1734000000123"), past_text.find("\"updated_ms\""));
  const auto back = json::read<PageAssistPastV1>(past_text, json::front_end);
  // Stops the test on a refusal, since the next line dereferences the result. The time is far
  // above 2^32 (4294967296) yet below 2^53, so a double holds it exactly and comparing for
  // equality is sound.
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->updated_ms, 1'734'000'000'123.0);
}

TEST(PageAssistRecords, AChangeCrossesAsOneObject) {
  // The event sits under `kind` with its own `type` tag, and the four keys before it keep this
  // order. An event without data still writes its tag object.
  EXPECT_EQ(json::write(change(event::Cancelled{})),
            R"({"space":"s1","conversation":"c1","reply":2,"seq":6,"kind":{"type":"cancelled"}})");
  const auto text = change(event::Text{0, "Hel"});
  EXPECT_EQ(json::write(text), R"({"space":"s1","conversation":"c1","reply":2,"seq":6,)"
                               R"("kind":{"type":"text","block":0,"delta":"Hel"}})");
  EXPECT_EQ(events::kPageAssistChanged.name, "nomvel:page-assist-changed");
  // The event's payload must be the same text as the record written directly: the
  // PageAssistChanged wrapper adds no layer of its own to what is sent.
  EXPECT_EQ(events::kPageAssistChanged.payload(PageAssistChanged{text}), json::write(text));
  // The message change carries the plain message.
  EXPECT_EQ(json::write(PageAssistEventV1(event::Message{message::Person{1, "Hi", std::nullopt, {}}})),
            R"({"type":"message","message":{"kind":"person","id":1,"text":"Hi","suggestion":null,"attachments":[]}})");
}

TEST(PageAssistAsk, ReadingAndFaults) {
  // A row gives the reader, the text to read, and either the record written back or the refusal.
  // Leaving out `suggestion` reads as null, while the other four keys are required. An ask with
  // empty text is accepted at this stage; whether it makes sense is judged by ask_fault below.
  static constexpr Row rows[] = {
      {&read_argument_back<PageAssistAskV1>, R"({"space":"s","conversation":"c","text":"Hi","attachments":[]})",
       R"({"space":"s","conversation":"c","text":"Hi","suggestion":null,"attachments":[]})"},
      {&read_argument_back<PageAssistAskV1>,
       R"({"space":"s","conversation":"c","text":"","suggestion":"key_points",)"
       R"("attachments":[{"kind":"page","tab":"t1"},{"kind":"element","tab":"t1","pick":"p1"}]})",
       R"({"space":"s","conversation":"c","text":"","suggestion":"key_points",)"
       R"("attachments":[{"kind":"page","tab":"t1"},{"kind":"element","tab":"t1","pick":"p1"}]})"},
      {&read_argument_back<PageAssistAskV1>, R"({"conversation":"c","text":"Hi","attachments":[]})",
       "refused: missing field `space`"},
      {&read_argument_back<PageAssistAskV1>, R"({"space":"s","text":"Hi","attachments":[]})",
       "refused: missing field `conversation`"},
      {&read_argument_back<PageAssistAskV1>, R"({"space":"s","conversation":"c","attachments":[]})",
       "refused: missing field `text`"},
      {&read_argument_back<PageAssistAskV1>, R"({"space":"s","conversation":"c","text":"Hi"})",
       "refused: missing field `attachments`"},
      {&read_argument_back<PageAssistAskV1>,
       R"({"space":"s","conversation":"c","text":"Hi","attachments":[{"kind":"file","tab":"t"}]})",
       "refused: unknown variant `file`, expected one of `page`, `element`, `selection`"},
  };
  refusal_text::expect_rows(rows);

  // The second half works on records already read. It checks the two things the reader lets
  // through: an ask with nothing in it, and an ask for a conversation other than the current one.
  struct Case {
    std::string conversation;
    std::string text;
    std::optional<PageAssistSuggestionV1> suggestion;
    bool refused;
  };
  // Empty text is fine when a suggestion stands in for it, and refused without one. The last case
  // has good text but names c0 while the current conversation is c1, so the id alone refuses it.
  const Case cases[] = {
      {"c1", "Hi", std::nullopt, false},
      {"c1", "", PageAssistSuggestionV1::Summarize, false},
      {"c1", "", std::nullopt, true},
      {"c0", "Hi", std::nullopt, true},
  };
  for (const auto& c : cases) {
    const PageAssistAskV1 ask{"s1", c.conversation, c.text, c.suggestion, {}};
    const auto fault = ask_fault(ask, kConversation);
    EXPECT_EQ(fault.has_value(), c.refused) << c.conversation << " '" << c.text << "'";
    if (fault) {
      // Both refusals give the same fault, so the caller cannot tell from it which of the two
      // conditions failed.
      EXPECT_EQ(*fault, PageAssistFaultV1(fault::Invalid{}));
    }
  }
}

TEST(PageAssistCites, MarksBracketsAndBounds) {
  // The literals are split around the digit on purpose: a hex escape takes in the hex digits that
  // follow it, so "\xA6" joined with "2" in one literal would be read as the single escape \xA62.
  EXPECT_EQ(cite_mark(2), "\xE2\x9F\xA6" "2" "\xE2\x9F\xA7");
  EXPECT_EQ(cite_mark(255), "\xE2\x9F\xA6" "255" "\xE2\x9F\xA7");
  // The last bracket shares its first two bytes with the mark's brackets and differs in the third.
  // It has to survive, so stripping must match whole three-byte sequences and not single bytes.
  EXPECT_EQ(strip_cite_brackets("a\xE2\x9F\xA6" "1\xE2\x9F\xA7 b \xE2\x9F\xA8"), "a1 b \xE2\x9F\xA8");
  EXPECT_EQ(strip_cite_brackets(""), "");

  std::string long_excerpt;
  for (int i = 0; i < 81; ++i) long_excerpt += "\xC3\xA9";  // 81 two-byte characters
  const auto cite = make_cite(1, long_excerpt, "t1", "a.example");
  // The limit on an excerpt counts characters, not bytes: 81 characters of two bytes are 162
  // bytes, and the cut leaves 80 characters in 160 bytes. A shorter excerpt is kept as it is.
  EXPECT_EQ(core::utf8::count_chars(cite.excerpt), 80u);
  EXPECT_EQ(cite.excerpt.size(), 160u);
  EXPECT_EQ(make_cite(1, "short", "t1", "h").excerpt, "short");
  // Five meta texts go in and the first four come out in their order; the surplus one is dropped
  // without an error.
  EXPECT_EQ(make_item(1, "Story", {"#2", "749 points", "541 comments", "2h", "extra"}, std::nullopt, true).meta,
            (std::vector<std::string>{"#2", "749 points", "541 comments", "2h"}));
}

TEST(FoldChange, SequenceAndIdentity) {
  auto c = asked();
  const auto before = c;
  // The snapshot already contains number 5, so a change numbered 5 or 4 is skipped. The event
  // itself would apply with a fresh number, which leaves the number as the sole reason.
  EXPECT_EQ(fold_change(c, change(event::Text{0, "x"}, kReply, kSnapshotSeq)), FoldResult::Skipped);
  EXPECT_EQ(fold_change(c, change(event::Text{0, "x"}, kReply, kSnapshotSeq - 1)), FoldResult::Skipped);
  auto other = change(event::Cancelled{});
  other.conversation = "c9";
  // A fresh number does not help when the change names another conversation or, as in the next
  // check, a reply id that is not there. These give NotApplied and not Skipped, so a caller can
  // tell a stale change from one that does not fit.
  EXPECT_EQ(fold_change(c, other), FoldResult::NotApplied);
  EXPECT_EQ(fold_change(c, change(event::Cancelled{}, 7)), FoldResult::NotApplied);
  EXPECT_EQ(fold_change(c, change(event::Invalidated{})), FoldResult::Invalidated);
  // One comparison covers the five changes above, Invalidated included. The sequence number is
  // part of it: it is still 5, which is why number 6 can be used again right after.
  EXPECT_EQ(c, before);

  // Appends the person's message, which makes three messages and moves the conversation to number
  // 6. The next change therefore has to carry 7.
  EXPECT_EQ(fold_change(c, change(event::Message{message::Person{3, "More", std::nullopt, {}}}, 0)),
            FoldResult::Applied);
  EXPECT_EQ(c.seq, kSnapshotSeq + 1);
  EXPECT_EQ(c.messages.size(), 3u);
  EXPECT_EQ(fold_change(c, change(event::Titled{"Prices"}, 0, kSnapshotSeq + 2)), FoldResult::Applied);
  EXPECT_EQ(c.title, "Prices");
}

TEST(FoldChange, TextAndBlockPositions) {
  // The setups capture nothing, which lets them convert to the plain function pointers that Case
  // holds. This one puts an items block without items at position 0, so the next free position is
  // 1.
  const auto items = [](message::Reply& r) { r.blocks.push_back(block::Items{"t1", {}}); };
  // Fills the reply to its block limit. Position 24 is then the next one in order, and the text
  // event there is refused for the count and not for a gap.
  const auto full = [](message::Reply& r) { r.blocks.assign(kMaxReplyBlocks, text_block("")); };
  // Puts 24570 bytes into the first block. Six more reach 24576, the bound, and apply; seven more
  // would give 24577 and are refused whole, without a part of the text being kept.
  const auto near_bound = [](message::Reply& r) { r.blocks.push_back(text_block(std::string(24'570, 'a'))); };
  struct Case {
    const char* name;
    // Null when the case starts from the reply without blocks.
    void (*setup)(message::Reply&) = nullptr;
    PageAssistEventV1 event;
    FoldResult result;
    // Called after an applied change; null when the result and the sequence number are enough.
    void (*check)(const message::Reply&) = nullptr;
  };
  const Case cases[] = {
      {"text creates the first block",
       {},
       event::Text{0, "Hel"},
       FoldResult::Applied,
       [](const message::Reply& r) {
         // Must pass before the first block is read. ASSERT_EQ returns from the function it stands
         // in, here the lambda, which is why the checks return void.
         ASSERT_EQ(r.blocks.size(), 1u);
         EXPECT_EQ(r.blocks[0], PageAssistBlockV1(text_block("Hel")));
       }},
      {"text past the next position", {}, event::Text{1, "x"}, FoldResult::NotApplied, {}},
      {"text at 24 though it is next", full, event::Text{24, "x"}, FoldResult::NotApplied, {}},
      {"block at 24 though it is next", full, event::Block{24, text_block("x")}, FoldResult::NotApplied, {}},
      {"text on an items block", items, event::Text{0, "x"}, FoldResult::NotApplied, {}},
      {"text past its bound", near_bound, event::Text{0, "1234567"}, FoldResult::NotApplied, {}},
      {"text up to its bound", near_bound, event::Text{0, "123456"}, FoldResult::Applied,
       [](const message::Reply& r) { EXPECT_EQ(std::get<block::Text>(r.blocks[0]).text.size(), kMaxTextBlockBytes); }},
      {"a new block past its bound",
       {},
       event::Text{0, std::string(kMaxTextBlockBytes + 1, 'a')},
       FoldResult::NotApplied,
       {}},
      {"block appends at the next position", items, event::Block{1, block::Paused{}}, FoldResult::Applied,
       [](const message::Reply& r) { EXPECT_EQ(r.blocks.at(1), PageAssistBlockV1(block::Paused{})); }},
      {"block replaces", items, event::Block{0, block::Paused{}}, FoldResult::Applied,
       [](const message::Reply& r) { EXPECT_EQ(r.blocks.at(0), PageAssistBlockV1(block::Paused{})); }},
      {"block past the next position", items, event::Block{2, block::Paused{}}, FoldResult::NotApplied, {}},
      // Text grows only through text events: a text block given whole would pass the block's size unchecked.
      {"block carrying a text block at the next position",
       items,
       event::Block{1, text_block("x")},
       FoldResult::NotApplied,
       {}},
      {"block replacing with a text block", items, event::Block{0, text_block("x")}, FoldResult::NotApplied, {}},
      {"cites without a text block",
       items,
       event::Cites{0, {make_cite(1, "q", "t1", "h")}},
       FoldResult::NotApplied,
       {}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // A fresh conversation for each case, so no blocks or numbers carry over. The change is built
    // with the default number 6, which leaves position, block type and size to decide the result.
    auto c = asked();
    if (k.setup) k.setup(reply_of(c));
    // Copied after the setup has run, so that a refused change is compared with the prepared reply
    // and not with the empty one.
    const auto before = c;
    EXPECT_EQ(fold_change(c, change(k.event)), k.result);
    if (k.result == FoldResult::Applied) {
      EXPECT_EQ(c.seq, kSnapshotSeq + 1);
      if (k.check) k.check(reply_of(c));
    } else {
      // Compares the whole conversation. A refused change may leave neither a partly added text
      // nor a moved sequence number; the number stays at 5.
      EXPECT_EQ(c, before);
    }
  }
}

TEST(FoldChange, CitesInertCostPhaseAndEndings) {
  auto c = asked();
  std::uint32_t seq = kSnapshotSeq;
  // Raises the number before folding, so calls follow one another as 6, 7, 8. It is for changes
  // expected to apply: a refused one would use up a number and break the comparison at the end.
  // Changes expected to fail are folded directly with seq + 1.
  const auto apply = [&](PageAssistEventV1 e, std::uint32_t reply = kReply) {
    return fold_change(c, change(std::move(e), reply, ++seq));
  };
  ASSERT_EQ(apply(event::Text{0, "See \xE2\x9F\xA6" "1\xE2\x9F\xA7"}), FoldResult::Applied);
  const std::vector<PageAssistCiteV1> cites{make_cite(1, "quoted", "t1", "a.example")};
  ASSERT_EQ(apply(event::Cites{0, cites}), FoldResult::Applied);
  // Sending the same cites again applies as well, and the list afterwards equals one copy of them:
  // a repeat does not make it grow.
  ASSERT_EQ(apply(event::Cites{0, cites}), FoldResult::Applied);
  EXPECT_EQ(std::get<block::Text>(reply_of(c).blocks[0]).cites, cites);

  // Clearing the phase leaves the state alone; the reply is still working, just without a phase to
  // show.
  ASSERT_EQ(apply(event::Phase{std::nullopt}), FoldResult::Applied);
  EXPECT_EQ(reply_of(c).phase, std::nullopt);
  EXPECT_EQ(reply_of(c).state, PageAssistReplyStateV1::Working);

  const PageAssistPhaseV1 thinking = phase::Thinking{};
  // Sets a phase again so that the ending after it has one to clear.
  ASSERT_EQ(apply(event::Phase{thinking}), FoldResult::Applied);
  ASSERT_EQ(apply(event::Done{std::nullopt}), FoldResult::Applied);
  EXPECT_EQ(reply_of(c).phase, std::nullopt);
  const PageAssistCostV1 priced = cost::Byok{"m", "p", "0.004"};
  // The cost may come after the reply is done. It is stored without disturbing the Done state.
  ASSERT_EQ(apply(event::Cost{priced}), FoldResult::Applied);
  EXPECT_EQ(reply_of(c).state, PageAssistReplyStateV1::Done);
  EXPECT_EQ(reply_of(c).cost, priced);

  // Below every reply's id an inert change has nothing to mark; up to the reply it marks it, once.
  const auto before = c;
  // Id 1 is the person's message and the reply has id 2, so marking up to 1 reaches no reply. The
  // number is passed as seq + 1 without raising seq, and the next applied change takes that same
  // number.
  EXPECT_EQ(fold_change(c, change(event::Inert{}, 1, seq + 1)), FoldResult::NotApplied);
  EXPECT_EQ(c, before);
  ASSERT_EQ(apply(event::Inert{}), FoldResult::Applied);
  EXPECT_TRUE(reply_of(c).inert);
  // The reply is inert already, so there is nothing left to change, and the repeat is reported as
  // NotApplied.
  EXPECT_EQ(fold_change(c, change(event::Inert{}, kReply, seq + 1)), FoldResult::NotApplied);

  // A phase still applies to a reply that is done and inert; the fold does not hold such a reply
  // closed. It is set here so that the failure has a phase to clear.
  ASSERT_EQ(apply(event::Phase{thinking}), FoldResult::Applied);
  ASSERT_EQ(apply(event::Failed{fault::NoAnswer{}}), FoldResult::Applied);
  EXPECT_EQ(reply_of(c).phase, std::nullopt);
  EXPECT_EQ(reply_of(c).state, PageAssistReplyStateV1::Failed);
  EXPECT_EQ(reply_of(c).fault, PageAssistFaultV1(fault::NoAnswer{}));
  // A plain state change moves the reply on from Failed, and the phase set after it gives the
  // cancellation something to clear.
  ASSERT_EQ(apply(event::State{PageAssistReplyStateV1::Waiting}), FoldResult::Applied);
  ASSERT_EQ(apply(event::Phase{thinking}), FoldResult::Applied);
  ASSERT_EQ(apply(event::Cancelled{}), FoldResult::Applied);
  EXPECT_EQ(reply_of(c).phase, std::nullopt);
  EXPECT_EQ(reply_of(c).state, PageAssistReplyStateV1::Cancelled);
  // Thirteen changes were applied, so both numbers have gone from 5 to 18. The refused inert
  // changes left no trace in either.
  EXPECT_EQ(c.seq, seq);
}

TEST(LoadStoredConversation, RepliesComeBackInertAndSettled) {
  PageAssistConversationV1 stored;
  stored.id = "c1";
  const PageAssistReplyStateV1 states[] = {PageAssistReplyStateV1::Working, PageAssistReplyStateV1::Waiting,
                                           PageAssistReplyStateV1::Paused,  PageAssistReplyStateV1::Done,
                                           PageAssistReplyStateV1::Failed,  PageAssistReplyStateV1::Cancelled};
  std::uint32_t id = 0;
  for (const auto state : states) {
    // Question and reply take their ids in two separate statements, giving 1 and 2, 3 and 4, and
    // so on. The replies get a phase and inert false whatever their state, so that loading has
    // both to settle.
    stored.messages.emplace_back(message::Person{++id, "q", std::nullopt, {}});
    stored.messages.emplace_back(
        message::Reply{++id, state, phase::Acting{}, {text_block("a")}, std::nullopt, std::nullopt, false});
  }
  const auto loaded = load_stored_conversation(stored);
  // Working, Waiting and Paused cannot go on after a load and become Cancelled. The three ended
  // states stay as they were stored.
  const PageAssistReplyStateV1 expected[] = {PageAssistReplyStateV1::Cancelled, PageAssistReplyStateV1::Cancelled,
                                             PageAssistReplyStateV1::Cancelled, PageAssistReplyStateV1::Done,
                                             PageAssistReplyStateV1::Failed,    PageAssistReplyStateV1::Cancelled};
  ASSERT_EQ(loaded.messages.size(), stored.messages.size());
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    // Replies stand at the odd indexes: for i = 2, the paused one, that is message 5. The count
    // checked before the loop keeps this index in range.
    const auto& reply = std::get<message::Reply>(loaded.messages[2 * i + 1]);
    EXPECT_TRUE(reply.inert);
    EXPECT_EQ(reply.phase, std::nullopt);
    EXPECT_EQ(reply.state, expected[i]) << i;
    // Settling touches the state, phase and mark; the blocks come back as stored.
    EXPECT_EQ(reply.blocks, std::get<message::Reply>(stored.messages[2 * i + 1]).blocks);
  }
  EXPECT_EQ(loaded.messages[0], stored.messages[0]);
}

}  // namespace page_assist_test
}  // namespace nomvel::ipc::page_assist
