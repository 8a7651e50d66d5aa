/*
 * Drives a reply handle against a recording host and checks both what the handle returns and what
 * the host holds afterwards. The handle's calls work on the host's shared state of pages, tabs,
 * sites, cites and flag. Text takes a longer way, through a stream buffer that has to be closed
 * before another block is added. Tests fill the state first and then call the handle; the last one
 * marks the reply as gone and expects empty answers and an unchanged state.
 */
#include "nomvel/page_assist/reply/handle.hpp"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "../support/reply_host.hpp"
#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace reply_handle_test {
namespace {

using namespace nomvel::page_assist;
namespace pa = nomvel::ipc::page_assist;

constexpr std::string_view kConversation = "c1";
constexpr std::uint32_t kReply = 2;

// The conversation's host, shared with the other reply tests.
class Host final : public page_assist_test_support::RecordingReplyHost {
 public:
  Host() : RecordingReplyHost(kConversation, kReply) {}
};

ReadPage page(std::string tab, std::string host, std::map<std::uint16_t, std::optional<std::string>> passages) {
  ReadPage read;
  read.tab = std::move(tab);
  // The address is built before host is moved from, and the title reads the string at its new
  // place; in another order they would use a moved-from string.
  read.address = "https://" + host + "/";
  read.generation = 7;
  read.readout.host = std::move(host);
  read.readout.title = "Title of " + read.readout.host;
  read.readout.text = "@a1 text \"x\"\n";
  // An empty optional still makes an entry, so a passage without words differs from a passage
  // number that does not exist.
  for (auto& [n, excerpt] : passages) read.readout.passages[n].excerpt = std::move(excerpt);
  return read;
}

struct Rig {
  // Declared before the handle because members are initialised in declaration order and the handle
  // is given this pointer.
  std::shared_ptr<Host> host = std::make_shared<Host>();
  PageAssistReplyHandle handle{host, std::string(kConversation), kReply, "p1", "s1"};
};

TEST(PageAssistReplyHandle, PhaseLogAndBlocksReachTheReply) {
  Rig rig;
  rig.handle.log_reply_line("start model=m");
  EXPECT_EQ(rig.host->lines, (std::vector<std::string>{"assist: conversation=c1 reply=2 start model=m"}));
  EXPECT_TRUE(rig.handle.set_reply_phase(pa::phase::Reading{"a.example"}));
  EXPECT_EQ(rig.host->reply().phase, pa::PageAssistPhaseV1(pa::phase::Reading{"a.example"}));

  // Text, a block, then text again: the added block closes the text block, cites and all; the later text opens the
  // next one.
  rig.host->state.pages = {page("tab-a", "a.example", {{3, "Three"}})};
  TextStreamBuffer text(rig.handle.text_reply());
  text.stream_text("before [a3] ", 0);
  text.stream_text("and pending", 10);
  // Passing the buffer closes its text as block 0 first, so the new block has index 1. The marker
  // [a3] names passage 3 of page a, the first page, and turns into cite 1 between the characters
  // U+27E6 and U+27E7.
  EXPECT_EQ(rig.handle.add_block(&text, pa::block::Items{"tab-a", {}}), 1);
  text.stream_text("after", 20);
  text.flush_text();
  const auto& blocks = rig.host->reply().blocks;
  ASSERT_EQ(rig.handle.current_block_count(), 3U);
  EXPECT_EQ(std::get<pa::block::Text>(blocks[0]),
            (pa::block::Text{"before \u27E61\u27E7 and pending", {pa::make_cite(1, "Three", "tab-a", "a.example")}}));
  EXPECT_TRUE(std::holds_alternative<pa::block::Items>(blocks[1]));
  EXPECT_EQ(std::get<pa::block::Text>(blocks[2]), (pa::block::Text{"after", {}}));

  // The last block of a reply is its 24th: nothing is added past it.
  while (rig.handle.current_block_count() < pa::kMaxReplyBlocks) {
    // The assertion also guards the loop: if a block were refused too early, the count would stop
    // growing and the loop would not end.
    ASSERT_TRUE(rig.handle.add_block(nullptr, pa::block::Items{"tab-a", {}}));
  }
  EXPECT_EQ(rig.handle.add_block(nullptr, pa::block::Items{"tab-a", {}}), std::nullopt);
  EXPECT_EQ(rig.handle.current_block_count(), pa::kMaxReplyBlocks);
}

TEST(PageAssistReplyHandle, MarkedTabsKeepTheirOrderAndClearOnce) {
  Rig rig;
  rig.handle.mark_tab("tab-a", TabIndicator::Working);
  rig.handle.mark_tab("tab-b", TabIndicator::Paused);
  // A second mark sends the new indicator but leaves tab-a at its first place in the list. tab-c
  // is only switched off, so it is sent and not listed.
  rig.handle.mark_tab("tab-a", TabIndicator::Paused);
  rig.handle.mark_tab("tab-c", TabIndicator::Off);
  EXPECT_EQ(rig.handle.marked_tabs(), (std::vector<std::string>{"tab-a", "tab-b"}));
  rig.handle.clear_tab_marks();
  // The first clear sent Off for both listed tabs and emptied the list, so this one sends nothing:
  // four marks and two clears make the six records below.
  rig.handle.clear_tab_marks();
  using I = TabIndicator;
  EXPECT_EQ(rig.host->indicators, (std::vector<std::pair<std::string, I>>{{"tab-a", I::Working},
                                                                          {"tab-b", I::Paused},
                                                                          {"tab-a", I::Paused},
                                                                          {"tab-c", I::Off},
                                                                          {"tab-a", I::Off},
                                                                          {"tab-b", I::Off}}));
  EXPECT_TRUE(rig.handle.marked_tabs().empty());
}

TEST(PageAssistReplyHandle, PagesByIndexLetterAndBlock) {
  Rig rig;
  rig.host->state.pages = {page("tab-a", "a.example", {}), page("tab-b", "b.example", {})};
  const struct {
    const char* letter;
    std::optional<std::string> tab;
  } letters[] = {{"a", "tab-a"},      {"b", "tab-b"},       {"c", std::nullopt},
                 {"A", std::nullopt}, {"aa", std::nullopt}, {"", std::nullopt}};
  for (const auto& c : letters) {
    const auto found = rig.handle.page_by_letter(c.letter);
    EXPECT_EQ(found ? std::optional(found->tab) : std::nullopt, c.tab) << c.letter;
  }
  EXPECT_EQ(rig.handle.page_block(1), page_block_text("b", "b.example", "Title of b.example", "@a1 text \"x\"\n"));
  // Pages past the last one with letters ("zz") give no block, nor does an index no reply holds.
  rig.host->state.pages.resize(kMaxPageLetterIndex + 2, page("tab-z", "z.example", {}));
  EXPECT_TRUE(rig.handle.page_block(kMaxPageLetterIndex).starts_with("<<<PAGE zz\nhost: z.example\n"));
  // The list holds kMaxPageLetterIndex + 2 pages, so the first index has a page but no letters for
  // it, and the second is one past the last page.
  for (const std::size_t index :
       {std::size_t{kMaxPageLetterIndex} + 1, std::size_t{kMaxPageLetterIndex} + 2, kReplyPageIndexLimit}) {
    EXPECT_EQ(rig.handle.page_block(index), "") << index;
  }
  EXPECT_EQ(rig.handle.page_by_index(kMaxPageLetterIndex + 2), std::nullopt);
}

TEST(PageAssistReplyHandle, TabHandlesAndSitesGoThroughTheWorkingState) {
  Rig rig;
  EXPECT_EQ(rig.handle.handle_for("tab-a"), "t1");
  EXPECT_EQ(rig.handle.handle_for("tab-b"), "t2");
  EXPECT_EQ(rig.handle.handle_for("tab-a"), "t1");
  EXPECT_EQ(rig.handle.resolve_tab_handle(" t2 "), "tab-b");
  EXPECT_EQ(rig.handle.resolve_tab_handle("t3"), std::nullopt);
  EXPECT_TRUE(rig.handle.note_address("tab-a", "a.example"));
  EXPECT_TRUE(rig.handle.note_address("tab-b", "b.example"));
  // True means that the pair was new, so a repeat gives false. The lookup after it leaves out the
  // site asked about and lists b.example alone.
  EXPECT_FALSE(rig.handle.note_address("tab-a", "a.example"));
  EXPECT_EQ(rig.handle.known_addresses_for("a.example"), (std::vector<std::string>{"b.example"}));
  EXPECT_EQ(rig.handle.reply_flag(), 0);
  rig.handle.raise_reply_flag();
  EXPECT_EQ(rig.handle.reply_flag(), 1);

  // An act call's tracker publishes into the reply's steps block and reads the sites through the handle.
  const auto block = rig.handle.add_block(nullptr, pa::block::Steps{});
  ASSERT_TRUE(block);
  // b.example was noted above, so the step that carries "v" on a.example gets two label lines: the
  // value with its target, then the other known site with this one. Code 2 on the second step
  // shows as Refused.
  StepsTracker tracker({{"fill", "v"}, {"Click", std::nullopt}}, *block, "a.example", "a.example",
                       rig.handle.steps_reply());
  tracker.set_step(0, "Type into \"q\"", std::nullopt, pa::PageAssistStepStateV1::Done);
  tracker.fail_step(1, 2);
  const auto& steps = std::get<pa::block::Steps>(rig.host->reply().blocks.at(*block)).steps;
  ASSERT_EQ(steps.size(), 2U);
  EXPECT_EQ(steps[0].label, "v \u2192 Type into \"q\"\nb.example \u2192 a.example");
  EXPECT_EQ(steps[1].reason, pa::PageAssistStepReasonV1::Refused);
}

TEST(PageAssistReplyHandle, CitesRegisterEachPassageOnce) {
  Rig rig;
  // 6 + 200 + 6 + 100 bytes make 312. The last space within the first 256 follows "then", so a
  // quote of 211 bytes is kept.
  const std::string long_words = "Spans " + std::string(200, 'w') + " then " + std::string(100, 'z');
  rig.host->state.pages = {page("tab-a", "a.example",
                                {{12, "  Twelve says  this "},
                                 {14, "Fourteen " + std::string(90, 'x')},
                                 {15, std::nullopt},
                                 {16, " \t "},
                                 {17, "bell\x07 inside"},
                                 {18, "next \u0085 line"},
                                 {19, long_words}})};
  // Refused passages use up no number: after six refusals passage 19 still gets 3.
  const struct {
    std::size_t page;
    std::uint16_t passage;
    std::optional<std::uint8_t> n;
  } cases[] = {
      {0, 12, 1},
      {0, 12, 1},
      {0, 14, 2},
      {1, 12, std::nullopt},  // no page b in this reply
      {0, 13, std::nullopt},  // no such passage
      {0, 15, std::nullopt},  // a passage without words to quote
      {0, 16, std::nullopt},  // only white space
      {0, 17, std::nullopt},  // a control character in the quote
      {0, 18, std::nullopt},  // a C1 control character
      {0, 19, 3},
  };
  std::vector<pa::PageAssistCiteV1> listed;
  for (const auto& c : cases) {
    EXPECT_EQ(rig.handle.cite_passage_once(listed, c.page, c.passage), c.n) << c.page << " " << c.passage;
  }
  ASSERT_EQ(listed.size(), 3U);
  EXPECT_EQ(listed[0], pa::make_cite(1, "Twelve says this", "tab-a", "a.example"));
  // 9 + 70 characters and the ellipsis make 80, so the excerpt in the list is cut much shorter
  // than a stored quote.
  EXPECT_EQ(listed[1].excerpt, "Fourteen " + std::string(70, 'x') + "\u2026");
  const CiteEntry& kept = rig.host->state.cites.entries.at(2);
  EXPECT_EQ(kept.quote, "Spans " + std::string(200, 'w') + " then");  // cut at its last space within 256 bytes
  EXPECT_EQ(kept.ref, (PageRef{0, 19}));
  EXPECT_EQ(kept.generation, 7U);

  // The 33rd distinct passage gives no cite; one cited before still does.
  std::map<std::uint16_t, std::optional<std::string>> many;
  for (std::uint16_t n = 1; n <= 40; ++n) many[n] = "passage " + std::to_string(n);
  rig.host->state.pages.push_back(page("tab-b", "b.example", many));
  // Three cites are registered already, so passages 1 to 29 take the numbers 4 to 32 and passage
  // 30 would be the 33rd.
  for (std::uint16_t n = 1; n <= 29; ++n) ASSERT_EQ(rig.handle.cite_passage(1, n)->n, n + 3);
  EXPECT_EQ(rig.handle.cite_passage(1, 30), std::nullopt);
  EXPECT_EQ(rig.handle.cite_passage(0, 12)->n, 1);
  EXPECT_EQ(rig.handle.cite_passage_once(listed, 0, 14), 2);
  EXPECT_EQ(listed.size(), 3U);
}

TEST(PageAssistReplyHandle, AGoneReplyAnswersNothing) {
  Rig rig;
  rig.host->state.pages = {page("tab-a", "a.example", {{1, "one"}})};
  rig.host->state.tabs = {"tab-a"};
  rig.host->state.known_sites = {{"tab-a", "a.example"}};
  // Set after the state is filled, so the empty answers below come from this mark and not from
  // missing data: page a, tab handle t1 and a known site are all there.
  rig.host->gone = true;
  std::vector<pa::PageAssistCiteV1> listed;
  TextStreamBuffer text(rig.handle.text_reply());
  text.stream_text("lost", 0);
  EXPECT_FALSE(rig.handle.set_reply_phase(pa::phase::Thinking{}));
  EXPECT_EQ(rig.handle.current_block_count(), 0U);
  EXPECT_EQ(rig.handle.add_block(&text, pa::block::Items{"tab-a", {}}), std::nullopt);
  EXPECT_EQ(rig.handle.page_block(0), "");
  EXPECT_EQ(rig.handle.page_by_index(0), std::nullopt);
  EXPECT_EQ(rig.handle.page_by_letter("a"), std::nullopt);
  EXPECT_EQ(rig.handle.handle_for("tab-b"), "");
  EXPECT_EQ(rig.handle.resolve_tab_handle("t1"), std::nullopt);
  EXPECT_FALSE(rig.handle.note_address("tab-b", "b.example"));
  EXPECT_TRUE(rig.handle.known_addresses_for("z.example").empty());
  rig.handle.raise_reply_flag();
  // 2 stands apart from the 0 and 1 of a live reply, so a caller can tell a lost reply from a flag
  // that is not raised.
  EXPECT_EQ(rig.handle.reply_flag(), 2);
  EXPECT_EQ(rig.handle.cite_passage(0, 1), std::nullopt);
  EXPECT_EQ(rig.handle.cite_passage_once(listed, 0, 1), std::nullopt);
  EXPECT_TRUE(listed.empty());
  // Nothing of the state changed, and the reply shows nothing new.
  EXPECT_EQ(rig.host->state.tabs, (std::vector<std::string>{"tab-a"}));
  EXPECT_EQ(rig.host->state.known_sites.size(), 1U);
  EXPECT_EQ(rig.host->state.flag, 0);
  EXPECT_TRUE(rig.host->state.cites.entries.empty());
  EXPECT_TRUE(rig.host->reply().blocks.empty());
  EXPECT_EQ(rig.host->reply().phase, std::nullopt);
}

}  // namespace
}  // namespace reply_handle_test
