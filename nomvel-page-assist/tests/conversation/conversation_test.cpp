/*
 * Exercises a conversation from its first question to its restored record, and then the history
 * built from it for the model. Questions and replies draw ids from one counter, while each change
 * takes the next `seq`, so the tests check the two separately. Replies are changed through
 * `apply_reply_event`, which returns a change when the event applies and nothing when it does not.
 * The history tests use hand-built messages as well as conversations made with `ask`, and compare
 * the exact text produced.
 */
#include "nomvel/page_assist/conversation/conversation.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nomvel/page_assist/text_rules.hpp"

namespace conversation_test {
namespace {

using namespace nomvel::page_assist;
namespace pa = nomvel::ipc::page_assist;
using State = pa::PageAssistReplyStateV1;

// The remaining fields keep their defaults, and the tests lean on that: the first message gets id
// 1, the first change gets seq 1, and there is no title yet.
PageAssistConversation fresh() {
  PageAssistConversation c;
  c.space = "space-1";
  c.id = "c1";
  return c;
}

// One question and its begun reply; answers the reply's id.
std::uint32_t ask(PageAssistConversation& c, std::string text) {
  // The question goes in first because both calls take the next id: in a fresh conversation it
  // becomes message 1 and the reply becomes 2.
  EXPECT_TRUE(add_person_message(c, std::move(text), std::nullopt, {}));
  const auto begun = begin_reply(c);
  EXPECT_TRUE(begun);
  // Falls back to 0, which no message here carries since ids start at 1, so later lookups by this
  // id find nothing.
  return begun ? begun->reply : 0;
}

// With just an id this equals what `begin_reply` adds: working, without blocks or a phase. The
// numbering test compares the two directly.
pa::message::Reply reply_with(std::uint32_t id, std::vector<pa::PageAssistBlockV1> blocks = {},
                              State state = State::Working, std::optional<pa::PageAssistPhaseV1> phase = {}) {
  pa::message::Reply reply;
  reply.id = id;
  reply.blocks = std::move(blocks);
  reply.state = state;
  reply.phase = std::move(phase);
  return reply;
}

// The reference points into `c.messages`, so use it before anything adds or trims messages. A
// missing id throws, which fails the test instead of handing back a made-up reply.
const pa::message::Reply& reply_of(const PageAssistConversation& c, std::uint32_t id) {
  for (const auto& m : c.messages) {
    if (const auto* r = std::get_if<pa::message::Reply>(&m); r && r->id == id) return *r;
  }
  throw std::runtime_error("no such reply");
}

TEST(PageAssistConversation, MessagesAreNumberedAndChangesFollowOneAnother) {
  auto c = fresh();
  const auto first = add_person_message(c, "a b c", std::nullopt, {}, std::nullopt);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->size(), 2U);
  EXPECT_EQ((*first)[0].reply, 1U);
  EXPECT_EQ((*first)[0].seq, 1U);
  EXPECT_EQ((*first)[0].space, "space-1");
  EXPECT_EQ((*first)[0].conversation, "c1");
  EXPECT_EQ((*first)[0].kind,
            pa::PageAssistEventV1(pa::event::Message{pa::message::Person{1, "a b c", std::nullopt, {}}}));
  // The title belongs to the conversation and not to a message, so its change carries reply 0. It
  // still takes a seq of its own, which is why message 2 below arrives with seq 3.
  EXPECT_EQ((*first)[1].reply, 0U);
  EXPECT_EQ((*first)[1].seq, 2U);
  const auto begun = begin_reply(c);
  ASSERT_TRUE(begun);
  EXPECT_EQ(begun->reply, 2U);
  EXPECT_EQ(begun->change.seq, 3U);
  EXPECT_EQ(begun->change.kind, pa::PageAssistEventV1(pa::event::Message{reply_with(2)}));
  const auto second = add_person_message(c, "again", std::nullopt, {});
  ASSERT_TRUE(second);
  ASSERT_EQ(second->size(), 1U);  // a second question never retitles
  EXPECT_EQ((*second)[0].reply, 3U);
  EXPECT_EQ((*second)[0].seq, 4U);
  EXPECT_EQ(c.title, "a b c");
}

TEST(PageAssistConversation, TheFirstQuestionTitlesIt) {
  // 34 copies of "lorem " make 204 characters, cut to 200, so the text ends inside a word.
  const std::string words200 = [] {
    std::string s;
    while (s.size() < 200) s += "lorem ";
    return s.substr(0, 200);
  }();
  // `source` is the wording that titles a question without text of its own. With neither usable
  // text nor a source the conversation stays untitled, and the question yields one change instead
  // of two.
  const struct {
    const char* name;
    std::string text;
    std::optional<pa::PageAssistSuggestionV1> suggestion;
    std::optional<std::string_view> source;
    std::optional<std::string> title;
  } cases[] = {
      {"spaces and a tab", "  a\tb   c ", std::nullopt, std::nullopt, "a b c"},
      {"a wordless summarize", "", pa::PageAssistSuggestionV1::Summarize, "Summarize this page.",
       "Summarize this page."},
      {"200 characters of words", words200, std::nullopt, std::nullopt, truncate_text_at_word(words200, 60)},
      {"nothing to title with", " ", std::nullopt, std::nullopt, std::nullopt},
  };
  for (const auto& k : cases) {
    auto c = fresh();
    const auto changes = add_person_message(c, k.text, k.suggestion, {}, k.source);
    ASSERT_TRUE(changes) << k.name;
    EXPECT_EQ(c.title, k.title) << k.name;
    if (k.title) {
      ASSERT_EQ(changes->size(), 2U) << k.name;
      EXPECT_EQ(changes->back().kind, pa::PageAssistEventV1(pa::event::Titled{*k.title})) << k.name;
      EXPECT_EQ(changes->back().reply, 0U) << k.name;
    } else {
      EXPECT_EQ(changes->size(), 1U) << k.name;
    }
  }
  // The table computes its expected title with the same function, so it would not notice a badly
  // shaped cut. This pins the shape: 60 characters end on the space after the tenth "lorem", and
  // the ellipsis must follow the word, not that space.
  const auto cut = truncate_text_at_word(words200, 60);
  EXPECT_TRUE(cut.ends_with("lorem\u2026")) << cut;
}

TEST(PageAssistConversation, KeepsTheLatest160MessagesWithoutAChange) {
  auto c = fresh();
  // 81 questions with their replies make 162 messages, two more than are kept. The oldest pair,
  // ids 1 and 2, drops out, so "q1" with id 3 comes first.
  for (int i = 0; i < 81; ++i) ask(c, "q" + std::to_string(i));
  ASSERT_EQ(c.messages.size(), kMaxConversationMessages);
  const auto* first = std::get_if<pa::message::Person>(&c.messages.front());
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(first->id, 3U);
  EXPECT_EQ(first->text, "q1");
  // 81 message changes, 81 replies begun and the title: the trim itself numbered nothing.
  EXPECT_EQ(c.seq, 81U * 2 + 1);
  // Trimming frees no ids: 162 were given out, so the next is 163 although 160 messages remain.
  EXPECT_EQ(c.next_message_id, 163U);
}

TEST(PageAssistConversation, IdsNeverWrap) {
  auto c = fresh();
  // Leaves exactly two ids, one for a question and one for its reply. `kExhaustedMessageId` itself
  // is not given out here; reaching it means that nothing more can be added.
  c.next_message_id = kExhaustedMessageId - 2;
  EXPECT_TRUE(add_person_message(c, "last", std::nullopt, {}));
  EXPECT_EQ(c.next_message_id, kExhaustedMessageId - 1);
  const auto before = c.messages.size();
  // One id is still free, but a question needs a second one for its reply, so it is refused and
  // the message list stays as it was. The free id remains usable by `begin_reply` for the question
  // already there.
  EXPECT_FALSE(add_person_message(c, "no room for its reply", std::nullopt, {}));
  EXPECT_EQ(c.messages.size(), before);
  ASSERT_TRUE(begin_reply(c));
  EXPECT_EQ(c.next_message_id, kExhaustedMessageId);
  EXPECT_FALSE(begin_reply(c));
  EXPECT_FALSE(add_person_message(c, "more", std::nullopt, {}));
  EXPECT_EQ(c.messages.size(), before + 1);
}

TEST(PageAssistConversation, ReplyEventsApplyOrLeaveNoTrace) {
  using pa::event::Block;
  using pa::event::Text;
  // `setup` shapes the reply before the event arrives; null leaves it empty. `blocks_after` is
  // checked for refused events too.
  struct Case {
    const char* name;
    void (*setup)(pa::message::Reply&);
    pa::PageAssistEventV1 event;
    bool applies;
    std::size_t blocks_after;
  };
  const Case cases[] = {
      {"text creates block 0", nullptr, Text{0, "Hi"}, true, 1},
      {"text for block 2 of a one-block reply",
       +[](pa::message::Reply& r) {
         // With one block present, index 1 would be the next new block. Index 2 would leave a gap
         // and is refused.
         r.blocks.push_back(pa::block::Text{"x", {}});
       },
       Text{2, "x"}, false, 1},
      {"a new block that would pass 24,576 bytes", nullptr, Text{0, std::string(pa::kMaxTextBlockBytes + 1, 'a')},
       false, 0},
      {"a delta that would pass 24,576 bytes",
       +[](pa::message::Reply& r) {
         // Two bytes short of the limit, so the three bytes of "abc" would pass it by one. The
         // whole delta is refused rather than cut to fit.
         r.blocks.push_back(pa::block::Text{std::string(pa::kMaxTextBlockBytes - 2, 'a'), {}});
       },
       Text{0, "abc"}, false, 1},
      {"text on a block that is not text", +[](pa::message::Reply& r) { r.blocks.push_back(pa::block::Paused{}); },
       Text{0, "x"}, false, 1},
      {"block at 24 of 24", +[](pa::message::Reply& r) { r.blocks.assign(pa::kMaxReplyBlocks, pa::block::Paused{}); },
       Block{24, pa::block::Paused{}}, false, 24},
      {"block carrying text", nullptr, Block{0, pa::block::Text{"x", {}}}, false, 0},
      {"block appended", nullptr, Block{0, pa::block::Paused{}}, true, 1},
      {"message never applies to a reply", nullptr, pa::event::Message{reply_with(9)}, false, 0},
      {"titled never applies to a reply", nullptr, pa::event::Titled{"t"}, false, 0},
      {"invalidated never applies to a reply", nullptr, pa::event::Invalidated{}, false, 0},
  };
  for (const auto& k : cases) {
    auto c = fresh();
    const std::uint32_t reply = ask(c, "q");
    // Points into `c.messages`, so that `setup` edits the stored reply in place. `ask` made one
    // reply, so the loop finds that one.
    pa::message::Reply* target = nullptr;
    for (auto& m : c.messages) {
      if (auto* r = std::get_if<pa::message::Reply>(&m)) target = r;
    }
    if (k.setup) k.setup(*target);
    // Taken after `setup`, so the comparison below shows what the event did and not what the
    // preparation did.
    const auto before = c.messages;
    const auto seq = c.seq;
    const auto change = apply_reply_event(c, reply, k.event);
    EXPECT_EQ(change.has_value(), k.applies) << k.name;
    EXPECT_EQ(reply_block_count(c, reply), k.blocks_after) << k.name;
    if (change) {
      EXPECT_EQ(change->seq, seq + 1) << k.name;
      EXPECT_EQ(change->reply, reply) << k.name;
      EXPECT_EQ(change->kind, k.event) << k.name;
    } else {
      // A refused event must leave both the messages and the seq untouched; a seq used up here
      // would leave a gap in the numbering of changes.
      EXPECT_EQ(c.messages, before) << k.name;
      EXPECT_EQ(c.seq, seq) << k.name;
    }
  }
}

TEST(PageAssistConversation, EndingsClearThePhaseAndInertMarksUpToTheReply) {
  // Replies 3, 5, 7 and 9.
  auto d = fresh();
  // Starting at 2 gives the questions even ids and the replies odd ones, as noted beside each
  // line.
  d.next_message_id = 2;
  ASSERT_TRUE(add_person_message(d, "p", std::nullopt, {}));  // 2
  ASSERT_TRUE(begin_reply(d));                                // 3
  ASSERT_TRUE(add_person_message(d, "p", std::nullopt, {}));  // 4
  ASSERT_TRUE(begin_reply(d));                                // 5
  ASSERT_TRUE(add_person_message(d, "p", std::nullopt, {}));  // 6
  ASSERT_TRUE(begin_reply(d));                                // 7
  ASSERT_TRUE(add_person_message(d, "p", std::nullopt, {}));  // 8
  ASSERT_TRUE(begin_reply(d));                                // 9
  // Naming reply 7 marks it and the replies before it; reply 9 comes later and stays active.
  const auto inert = apply_reply_event(d, 7, pa::event::Inert{});
  ASSERT_TRUE(inert);
  EXPECT_EQ(inert->reply, 7U);
  EXPECT_TRUE(reply_of(d, 3).inert);
  EXPECT_TRUE(reply_of(d, 5).inert);
  EXPECT_TRUE(reply_of(d, 7).inert);
  EXPECT_FALSE(reply_of(d, 9).inert);
  // Everything up to reply 7 is already inert, so a repeat has nothing to change and returns no
  // change.
  EXPECT_FALSE(apply_reply_event(d, 7, pa::event::Inert{}));

  const pa::PageAssistPhaseV1 thinking = pa::phase::Thinking{};
  const struct {
    pa::PageAssistEventV1 event;
    State state;
  } endings[] = {
      {pa::event::Done{std::nullopt}, State::Done},
      {pa::event::Failed{pa::fault::NoAnswer{}}, State::Failed},
      {pa::event::Cancelled{}, State::Cancelled},
  };
  for (const auto& ending : endings) {
    // The phase is set anew in each round; otherwise the second and third endings would find it
    // already empty and prove nothing. Reply 9 serves all three rounds, so a phase is accepted
    // here even after an ending.
    ASSERT_TRUE(apply_reply_event(d, 9, pa::event::Phase{thinking}));
    ASSERT_TRUE(apply_reply_event(d, 9, ending.event));
    EXPECT_EQ(reply_of(d, 9).state, ending.state);
    EXPECT_EQ(reply_of(d, 9).phase, std::nullopt);
  }
  // No message has id 10: the event is refused, and the block count is 0 rather than an error.
  EXPECT_FALSE(apply_reply_event(d, 10, pa::event::Cancelled{}));
  EXPECT_EQ(reply_block_count(d, 10), 0);
}

TEST(PageAssistConversation, RestoreSettlesRepliesAndContinuesTheIds) {
  pa::PageAssistConversationV1 stored;
  stored.id = "c9";
  stored.title = "t";
  stored.seq = 41;
  // One question and reply per state, with ids 10 to 21, so the reply at index i has id 11 + 2 *
  // i: index 0 is 11 and index 5 is 21.
  const State states[] = {State::Working, State::Waiting, State::Paused, State::Done, State::Failed, State::Cancelled};
  std::uint32_t id = 10;
  for (const State state : states) {
    stored.messages.push_back(pa::message::Person{id++, "q", std::nullopt, {}});
    stored.messages.push_back(reply_with(id++, {}, state, pa::phase::Thinking{}));
  }
  const auto c = restore_conversation("space-2", stored);
  EXPECT_EQ(c.space, "space-2");
  EXPECT_EQ(c.id, "c9");
  EXPECT_EQ(c.title, "t");
  EXPECT_EQ(c.seq, 41U);
  // One past the highest stored id, 21. The seq, in contrast, is kept exactly as stored.
  EXPECT_EQ(c.next_message_id, 22U);
  // The three unfinished states settle as cancelled and the three endings stay as they are.
  // Whatever its state, each restored reply is inert and has lost its phase.
  const State expected[] = {State::Cancelled, State::Cancelled, State::Cancelled,
                            State::Done,      State::Failed,    State::Cancelled};
  for (std::size_t i = 0; i < std::size(expected); ++i) {
    const auto& reply = reply_of(c, static_cast<std::uint32_t>(11 + 2 * i));
    EXPECT_EQ(reply.state, expected[i]) << i;
    EXPECT_TRUE(reply.inert) << i;
    EXPECT_EQ(reply.phase, std::nullopt) << i;
  }
  EXPECT_EQ(restore_conversation("s", pa::PageAssistConversationV1{}).next_message_id, 1U);
  pa::PageAssistConversationV1 last;
  // The highest stored id is already the exhausted mark, so counting on from it must not wrap
  // round to a low id: both kinds of message are refused.
  last.messages.push_back(pa::message::Person{kExhaustedMessageId, "q", std::nullopt, {}});
  auto exhausted = restore_conversation("s", last);
  EXPECT_FALSE(add_person_message(exhausted, "more", std::nullopt, {}));
  EXPECT_FALSE(begin_reply(exhausted));
  // Turning the restored conversation back into a record keeps its messages equal, settled states
  // included.
  EXPECT_EQ(conversation_record(c).messages, c.messages);
}

pa::PageAssistBlockV1 text_block(std::string text) { return pa::block::Text{std::move(text), {}}; }

TEST(ConversationHistory, BlockSummariesAreThePanelsLinesForTheModel) {
  using St = pa::PageAssistStepStateV1;
  // Started and starting hand-offs give the same wording, since the model is told the outcome and
  // not the progress; a failed one says that it could not start.
  pa::PageAssistHandoffV1 started{"Plan the trip", "s", {}, pa::handoff_state::Started{"w1"}};
  pa::PageAssistHandoffV1 starting{"Plan", "s", {}, pa::handoff_state::Starting{}};
  pa::PageAssistHandoffV1 failed{"Plan", "s", {}, pa::handoff_state::Failed{pa::fault::Invalid{}}};
  pa::PageStyleProposalV1 style{std::nullopt, "s", "x", 3, pa::PageStyleStateV1::Applied};
  pa::PageStyleProposalV1 full{std::nullopt, "s", "x", 3, pa::PageStyleStateV1::Full};
  // Tabs are listed by site, and just those that did open: the queued one is missing from the
  // summary.
  pa::PageAssistOpenedV1 opened{0, "a.example", "https://a.example/", std::nullopt, pa::PageAssistOpenStateV1::Opened};
  pa::PageAssistOpenedV1 queued{1, "b.example", "https://b.example/", std::nullopt, pa::PageAssistOpenStateV1::Queued};
  // A finished step reads "(done)", while one waiting for confirmation reads "(stopped)". The
  // search row instead shows the state by its enumerator name, "(Declined)".
  pa::PageAssistStepV1 done_step{0, "Click \u201Cx\u201D", std::nullopt, St::Done, std::nullopt};
  pa::PageAssistStepV1 confirm_step{1, "Pay", std::nullopt, St::Confirm, std::nullopt};
  // A closed mark is removed without touching the spaces around it, hence the double space in "See
  // here.", while the ends are trimmed. An unclosed mark takes the rest of the text with it. A
  // block that comes out empty adds nothing to the history. The digits after the marks sit in
  // separate literals because a hex escape would otherwise swallow them.
  const struct {
    const char* name;
    pa::PageAssistBlockV1 block;
    std::string want;
  } cases[] = {
      {"items", pa::block::Items{"t1", {pa::make_item(1, "A", {}, "u", false), pa::make_item(2, "B", {}, {}, false)}},
       "[showed items: 1. A \u2192 u; 2. B]"},
      {"steps", pa::block::Steps{{done_step}}, "[steps: Click \u201Cx\u201D (done)]"},
      {"steps stopped", pa::block::Steps{{done_step, confirm_step}},
       "[steps: Click \u201Cx\u201D (done); Pay (stopped)]"},
      {"search", pa::block::Search{"d", "q", St::Declined}, "[search on d: q (Declined)]"},
      {"style", pa::block::Style{style}, "[style \u201Cs\u201D for x: applied]"},
      {"style without room", pa::block::Style{full},
       "[style \u201Cs\u201D for x: not added: the site holds too many styles]"},
      {"hand-off started", pa::block::Handoff{started}, "[proposed Work \u201CPlan the trip\u201D: started in Work]"},
      {"hand-off starting", pa::block::Handoff{starting}, "[proposed Work \u201CPlan\u201D: started in Work]"},
      {"hand-off failed", pa::block::Handoff{failed}, "[proposed Work \u201CPlan\u201D: could not start]"},
      {"opened", pa::block::Opened{{opened, queued}}, "[opened tabs: a.example]"},
      {"paused", pa::block::Paused{}, ""},
      {"text without marks",
       text_block(" See \xE2\x9F\xA6"
                  "1\xE2\x9F\xA7 here. "),
       "See  here."},
      {"text with an unclosed mark",
       text_block("Cut \xE2\x9F\xA6"
                  "2 and the rest"),
       "Cut"},
      {"text of marks only",
       text_block("\xE2\x9F\xA6"
                  "1\xE2\x9F\xA7"),
       ""},
  };
  for (const auto& k : cases) EXPECT_EQ(history_block_summary(k.block), k.want) << k.name;
}

TEST(ConversationHistory, TheLastTenAnsweredExchanges) {
  auto c = fresh();
  for (int i = 1; i <= 12; ++i) {
    const auto reply = ask(c, "q" + std::to_string(i));
    // The text has to come first: it creates block 0, and the search is then appended at index 1.
    // The two summaries are joined by a line break in the history.
    ASSERT_TRUE(apply_reply_event(c, reply, pa::event::Text{0, "a" + std::to_string(i)}));
    ASSERT_TRUE(
        apply_reply_event(c, reply, pa::event::Block{1, pa::block::Search{"d", "q", pa::PageAssistStepStateV1::Done}}));
  }
  // This reply has begun but has no blocks, so the exchange is left out and takes none of the ten
  // places. Of the 12 answered ones q1 and q2 fall away; had this one counted, the history would
  // begin at q4.
  ask(c, "unanswered");
  const auto history = conversation_history_for_model(c.messages);
  ASSERT_EQ(history.size(), kHistoryExchanges);
  EXPECT_EQ(history.front(), (PageAssistExchange{"q3", "a3\n[search on d: q (Done)]"}));
  EXPECT_EQ(history.back(), (PageAssistExchange{"q12", "a12\n[search on d: q (Done)]"}));
}

TEST(ConversationHistory, PersonTextAttachmentsAndCuts) {
  // Both strings are built longer than the history allows for their kind, so the reply and the
  // page title each have to be cut.
  std::string long_reply;
  while (long_reply.size() < 3'000) long_reply += "answer ";
  std::string long_title;
  while (long_title.size() < 120) long_title += "title ";
  std::vector<pa::PageAssistMessageV1> messages;
  // A reply before any question adds nothing.
  messages.push_back(reply_with(1, {text_block("orphan")}));
  // The spaces and the tab collapse to "look here", and the three attachments follow on a line of
  // their own, each kind in its own wording.
  messages.push_back(
      pa::message::Person{2,
                          "  look \t here ",
                          std::nullopt,
                          {pa::attachment::Page{"t1", "h", "t"}, pa::attachment::Element{"t1", "p1", "l", "h"},
                           pa::attachment::Selection{"t1", "x", "h"}}});
  messages.push_back(reply_with(3, {text_block(long_reply)}));
  // A second reply to the same question adds nothing either.
  messages.push_back(reply_with(4, {text_block("second")}));
  // An empty question is told to the model through the wording of its suggestion, "Summarize this
  // page."
  messages.push_back(
      pa::message::Person{5, "", pa::PageAssistSuggestionV1::Summarize, {pa::attachment::Page{"t1", "h", long_title}}});
  messages.push_back(reply_with(6, {text_block("ok")}));
  // A question whose reply has no text is left out.
  messages.push_back(pa::message::Person{7, "silent", std::nullopt, {}});
  messages.push_back(reply_with(8, {pa::block::Paused{}}));
  const auto history = conversation_history_for_model(messages);
  // Eight messages give two exchanges, 2 with 3 and 5 with 6.
  ASSERT_EQ(history.size(), 2U);
  EXPECT_EQ(history[0].person,
            "look here\n(attached: page h \u201Ct\u201D; element \u201Cl\u201D on h; selected text on h)");
  EXPECT_EQ(history[0].reply, truncate_text_at_word(long_reply, kHistoryReplyChars));
  // The line above compares with the same truncation and would also hold if nothing were cut; the
  // ellipsis proves that a cut took place.
  EXPECT_TRUE(history[0].reply.ends_with("\u2026"));
  EXPECT_EQ(history[1].person, "Summarize this page.\n(attached: page h \u201C" +
                                   truncate_text_at_word(long_title, kHistoryPageTitleChars) + "\u201D)");
  EXPECT_EQ(history[1].reply, "ok");
}

}  // namespace
}  // namespace conversation_test
