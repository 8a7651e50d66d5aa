// The agent turn over a scripted page port, on the manual clock: tab handles, page reads with their deadline and
// refusals, the tab listing, and the outline fetched once per page.

#include "nomvel/page_assist/turn/agent_turn.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/io_context.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "../support/reply_host.hpp"
#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/platform/fakes.hpp"
#include "nomvel/platform/manual_asio_timer.hpp"

namespace agent_turn_test {

using namespace nomvel;
using namespace nomvel::page_assist;
using namespace std::chrono_literals;
using manual_asio_timer::ManualTimer;
namespace pa = ipc::page_assist;

constexpr std::string_view kConversation = "c1-1";
constexpr std::uint32_t kReply = 2;
constexpr std::string_view kProfile = "p1";

// The conversation's host, shared with the other reply tests.
class Host final : public page_assist_test_support::RecordingReplyHost {
 public:
  Host() : RecordingReplyHost(kConversation, kReply) {}
};

// A page of two passages: a paragraph and a link.
PageNodes page_of(std::string text, std::string link = "https://example.com/next") {
  PageNodes page;
  page.title = "Example";
  PageNode para;
  para.kind = PageNodeKind::Text;
  para.passage = 1;
  para.text = std::move(text);
  para.citable = true;
  PageNode anchor;
  anchor.kind = PageNodeKind::Link;
  anchor.passage = 2;
  anchor.text = "Next";
  anchor.address = std::move(link);
  page.nodes = {para, anchor};
  return page;
}

// The stylesheet check as the tests need it: "forbidden" anywhere refuses the sheet, a sheet without a declaration
// is empty, anything else passes as written with one rule per "{".
std::expected<ValidatedStylesheet, StylesheetRefusal> test_check(std::string_view css) {
  if (css.find("forbidden") != std::string_view::npos) return std::unexpected(StylesheetRefusal::Forbidden);
  if (css.find(':') == std::string_view::npos) return std::unexpected(StylesheetRefusal::Empty);
  return ValidatedStylesheet{std::string(css), static_cast<std::uint16_t>(std::ranges::count(css, '{')), 0};
}

class Ports final : public PageAssistTurnPorts {
 public:
  struct Tab {
    TurnTabFacts facts;
    pa::PageAssistAvailabilityV1 availability = pa::PageAssistAvailabilityV1::Ready;
    TurnPageRead read;
    std::optional<std::uint64_t> answered_generation;  // the generation the read answers with, when not the asked
    bool read_hangs = false;
    std::optional<RawPageOutline> outline;
    bool outline_hangs = false;
  };
  asio::awaitable<std::optional<TurnTabFacts>> tab_facts(std::string tab) override {
    const auto found = tabs.find(tab);
    if (found == tabs.end()) co_return std::nullopt;
    ++facts_asked;
    if (found->second.facts.loading && opened_loading > 0 && --opened_loading == 0) {
      found->second.facts.loading = false;
    }
    co_return found->second.facts;
  }
  asio::awaitable<pa::PageAssistAvailabilityV1> availability(std::string tab, TurnTabFacts) override {
    co_return tabs.at(tab).availability;
  }
  asio::awaitable<TurnPageRead> read_tab_page(std::string tab, std::uint64_t generation) override {
    ++reads;
    const Tab& held = tabs.at(tab);
    if (held.read_hangs) co_await hang();
    TurnPageRead read = held.read;
    if (read) read->generation = held.answered_generation.value_or(generation);
    co_return read;
  }
  asio::awaitable<std::optional<RawPageOutline>> tab_style_outline(std::string tab, std::uint64_t) override {
    ++outlines;
    const Tab& held = tabs.at(tab);
    if (held.outline_hangs) co_await hang();
    co_return held.outline;
  }
  std::vector<PageAssistListedTab> tabs_of_space() override { return listed; }
  // A tab that takes the address shows it as its next page, loading for `opened_loading` looks at its facts.
  asio::awaitable<bool> navigate_tab(std::string tab, std::string address) override {
    navigated.emplace_back(tab, address);
    if (refuse_navigate || !tabs.contains(tab)) co_return false;
    Tab& held = tabs.at(tab);
    held.facts.address = address;
    held.facts.generation += 1;
    held.facts.loading = opened_loading > 0;
    held.read = TurnPageReading{held.facts.generation, page_of("Now at " + address)};
    co_return true;
  }
  std::optional<std::string> search_address(std::string_view query) override {
    if (!search_base) return std::nullopt;
    return *search_base + std::string(query);
  }
  // A new tab shows its address at once, loading for `opened_loading` polls of its facts.
  asio::awaitable<std::optional<std::string>> open_tab(std::string address, std::optional<std::string> next_to,
                                                       bool in_front) override {
    opened.push_back(Opened{address, next_to, in_front});
    if (refuse_open.contains(address)) co_return std::nullopt;
    const std::string id = "new-" + std::to_string(opened.size());
    Tab tab;
    tab.facts = TurnTabFacts{"p1", address, 1, opened_loading > 0};
    tab.read = TurnPageReading{1, page_of("Opened " + address)};
    tabs[id] = tab;
    co_return id;
  }
  bool site_style_room(std::string_view site, std::size_t bytes) override { return room(site, bytes); }
  SiteStylesheetValidator stylesheet_validator() override { return validator; }
  asio::awaitable<std::vector<std::uint8_t>> mark_items(std::string tab, std::uint64_t,
                                                        std::vector<PageAssistItemMark> marks) override {
    marked_tab = tab;
    asked_marks = marks;
    std::vector<std::uint8_t> numbers;
    for (const PageAssistItemMark& mark : marks) {
      if (numbers.size() < marks_placed) numbers.push_back(mark.number);
    }
    co_return numbers;
  }
  void replace_tab_marks(std::string_view tab, std::string_view, std::uint32_t, std::uint16_t block) override {
    replaced.emplace_back(std::string(tab), block);
  }
  asio::awaitable<std::vector<pa::PageAssistBringV1>> prepare_brings(PageAssistHandOffRequest request) override {
    handed = request;
    std::vector<pa::PageAssistBringV1> brings;
    for (const std::string& tab : request.tabs) brings.push_back({pa::PageAssistBringKindV1::Tab, "Tab", {}, tab});
    co_return brings;
  }
  void hold_decision(std::string_view, std::uint32_t, std::uint16_t block,
                     base::ReplySender<pa::PageAssistDecisionV1> waiter) override {
    decision_block = block;
    if (answer_at_once) static_cast<void>(waiter.send(*answer_at_once));
    decision.emplace(std::move(waiter));
  }
  bool store_style_proposal(std::string_view, std::uint32_t, std::uint16_t block,
                            PendingStyleProposal proposal) override {
    held.emplace(block, std::move(proposal));
    return true;
  }
  bool store_pending_handoff(std::string_view, std::uint32_t, std::uint16_t block, PendingHandoff handoff) override {
    held_handoffs.emplace(block, std::move(handoff));
    return true;
  }
  // The conversation so far is the question alone.
  std::string conversation_transcript(std::string_view conversation, std::string_view question) override {
    transcript_asked.emplace_back(conversation, question);
    return "Person: " + std::string(question);
  }
  // A step resolves to "Do {passage}" on the control "{layout}:{passage}", with the category set for its passage.
  asio::awaitable<PageStepResolution> resolve_page_step(std::string tab, std::uint64_t generation,
                                                        PageStep step) override {
    resolved.emplace_back(tab, generation);
    const std::uint16_t passage = step.target ? step.target->passage : 0;
    if (const auto code = refuse_resolve.find(passage); code != refuse_resolve.end()) {
      co_return std::unexpected(code->second);
    }
    const auto category = categories.find(passage);
    co_return ResolvedPageStep{"Do " + std::to_string(passage),
                               category == categories.end() ? std::nullopt : std::optional(category->second),
                               layout + ":" + std::to_string(passage), step};
  }
  asio::awaitable<std::optional<PageStepCode>> run_page_step(std::string tab, std::uint64_t generation,
                                                             ResolvedPageStep action) override {
    ran.push_back(action.description);
    ran_on.emplace_back(tab, generation);
    if (on_run) on_run(ran.size());
    const auto code = run_codes.find(ran.size());
    co_return code == run_codes.end() ? std::nullopt : std::optional(code->second);
  }
  void set_acting_tab(std::string_view, std::uint32_t, std::optional<std::string> tab,
                      std::shared_ptr<ReplyActFlags>) override {
    acting_tabs.push_back(std::move(tab));
  }
  void hold_resume(std::string_view, std::uint32_t, base::ReplySender<bool> waker) override {
    resume.emplace(std::move(waker));
  }

  // Waits far past any deadline of the turn.
  static asio::awaitable<void> hang() {
    ManualTimer timer(co_await asio::this_coro::executor);
    timer.expires_after(1h);
    static_cast<void>(co_await timer.async_wait(asio::experimental::as_tuple(asio::use_awaitable)));
  }

  struct Opened {
    std::string address;
    std::optional<std::string> next_to;
    bool in_front = false;
    friend bool operator==(const Opened&, const Opened&) = default;
  };
  std::map<std::string, Tab> tabs;
  std::vector<PageAssistListedTab> listed;
  std::vector<Opened> opened;
  std::vector<std::pair<std::string, std::string>> navigated;
  bool refuse_navigate = false;
  std::optional<std::string> search_base = "https://search.example.net:443/?q=";
  std::set<std::string> refuse_open;
  int opened_loading = 0;
  int facts_asked = 0;
  std::function<bool(std::string_view, std::size_t)> room = [](std::string_view, std::size_t) { return true; };
  SiteStylesheetValidator validator = nullptr;
  std::map<std::uint16_t, PendingStyleProposal> held;
  std::map<std::uint16_t, PendingHandoff> held_handoffs;
  std::vector<std::pair<std::string, std::string>> transcript_asked;
  std::optional<base::ReplySender<pa::PageAssistDecisionV1>> decision;
  std::uint16_t decision_block = 0;
  std::optional<pa::PageAssistDecisionV1> answer_at_once;
  std::optional<PageAssistHandOffRequest> handed;
  std::string marked_tab;
  std::vector<PageAssistItemMark> asked_marks;
  std::size_t marks_placed = 99;
  std::vector<std::pair<std::string, std::uint16_t>> replaced;
  int reads = 0;
  int outlines = 0;
  std::string layout = "v1";
  std::map<std::uint16_t, pa::WorkConfirmCategoryV1> categories;
  std::map<std::uint16_t, PageStepCode> refuse_resolve;
  std::map<std::size_t, PageStepCode> run_codes;  // by the run's count
  std::function<void(std::size_t)> on_run;
  std::vector<std::pair<std::string, std::uint64_t>> resolved;
  std::vector<std::string> ran;
  std::vector<std::pair<std::string, std::uint64_t>> ran_on;
  std::vector<std::optional<std::string>> acting_tabs;
  std::optional<base::ReplySender<bool>> resume;
};

struct TurnRig : ::testing::Test {
  TurnRig() {
    manual_asio_timer::ManualAsioClock::source = &clock;
    add_tab("tab-1", "https://www.example.com/a");
    add_tab("tab-2", "https://news.example.org/b");
  }
  ~TurnRig() override { manual_asio_timer::ManualAsioClock::source = nullptr; }

  void add_tab(const std::string& id, const std::string& address) {
    Ports::Tab tab;
    tab.facts = TurnTabFacts{std::string(kProfile), address, 7, false};
    tab.read = TurnPageReading{7, page_of("Hello from " + id)};
    ports->tabs[id] = tab;
  }
  // Enters both tabs in the reply's tab list: "t1" and "t2".
  void list_both() {
    static_cast<void>(handle->handle_for("tab-1"));
    static_cast<void>(handle->handle_for("tab-2"));
  }

  // Runs the task, the manual clock moving 1 ms between polls; `meanwhile` runs once after the first poll.
  template <class T>
  T run(asio::awaitable<T> task, int max_ms = 60'000, const std::function<void()>& meanwhile = {}) {
    asio::io_context io;
    std::optional<T> got;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr failed, T value) {
      if (!failed) got = std::move(value);
    });
    io.poll();
    if (meanwhile) {
      meanwhile();
      io.restart();
      io.poll();
    }
    for (int i = 0; !got && i < max_ms; ++i) {
      clock.advance(1ms);
      io.restart();
      io.poll();
    }
    EXPECT_TRUE(got.has_value()) << "the turn did not answer";
    return got ? std::move(*got) : T{};
  }
  PageAssistToolAnswer turn(PageAssistToolCall call) { return run(agent->page_assist_agent_turn(std::move(call))); }
  PageAssistPageIndex read(std::string tab) {
    return run(read_page_for_reply(*handle, *ports, *turn_clock, std::move(tab)));
  }

  platform::ManualClock clock;
  std::shared_ptr<Host> host = std::make_shared<Host>();
  std::shared_ptr<Ports> ports = std::make_shared<Ports>();
  std::shared_ptr<PageAssistReplyClock> turn_clock = std::make_shared<PageAssistTimerClock<ManualTimer>>();
  std::shared_ptr<PageAssistReplyHandle> handle =
      std::make_shared<PageAssistReplyHandle>(host, std::string(kConversation), kReply, std::string(kProfile), "s1");
  std::shared_ptr<PageAssistAgentTurn> agent = std::make_shared<PageAssistAgentTurn>(handle, ports, turn_clock);
};

TEST_F(TurnRig, ReadPageTakesOnlyHandlesOfListedTabs) {
  list_both();
  struct Case {
    std::string handle;
    bool reads;
  };
  const std::vector<Case> cases{
      {"t3", false},  {"T2", false}, {"2", false}, {"t-2", false}, {"t18446744073709551616", false},
      {" t2 ", true}, {"t+2", true}};
  for (const Case& c : cases) {
    const PageAssistToolAnswer answer = turn(tool_call::ReadPage{c.handle});
    if (c.reads) {
      EXPECT_FALSE(answer.error) << c.handle;
      EXPECT_NE(answer.text.find("Hello from tab-2"), std::string::npos) << c.handle;
    } else {
      EXPECT_EQ(answer, (PageAssistToolAnswer{c.handle + " is not a tab handle from list_tabs.", true})) << c.handle;
    }
  }
}

TEST_F(TurnRig, ReadFaultsBecomeTheirSentences) {
  list_both();
  const PageAssistToolAnswer asleep{std::string(kTabAsleepText), true};
  struct Case {
    std::string name;
    std::function<void(Ports::Tab&)> set_up;
    PageAssistToolAnswer answer;
  };
  const std::vector<Case> cases{
      {"another profile", [](Ports::Tab& tab) { tab.facts.profile = "p2"; }, asleep},
      {"still loading", [](Ports::Tab& tab) { tab.availability = pa::PageAssistAvailabilityV1::Loading; }, asleep},
      {"read past 8 s", [](Ports::Tab& tab) { tab.read_hangs = true; }, asleep},
      {"read still loading", [](Ports::Tab& tab) { tab.read = std::unexpected(TurnReadFailure::Loading); }, asleep},
      {"no passages",
       [](Ports::Tab& tab) {
         tab.read = TurnPageReading{0, PageNodes{}};
       },
       asleep},
      {"sensitive",
       [](Ports::Tab& tab) { tab.availability = pa::PageAssistAvailabilityV1::Sensitive; },
       {std::string(kSensitiveTabText), true}},
  };
  for (const Case& c : cases) {
    Ports::Tab saved = ports->tabs.at("tab-2");
    c.set_up(ports->tabs.at("tab-2"));
    EXPECT_EQ(turn(tool_call::ReadPage{"t2"}), c.answer) << c.name;
    ports->tabs.at("tab-2") = saved;
  }
  ports->tabs.erase("tab-2");
  EXPECT_EQ(turn(tool_call::ReadPage{"t2"}), asleep) << "no facts";
  EXPECT_EQ(host->state.pages.size(), 0u) << "a failed read keeps no page";
}

TEST_F(TurnRig, ReadFaultsOfTheReplysRead) {
  ports->tabs.at("tab-1").answered_generation = 8;
  EXPECT_EQ(read("tab-1"), PageAssistPageIndex(std::unexpected(pa::PageAssistFaultV1(pa::fault::PageChanged{}))));
  ports->tabs.at("tab-1").answered_generation.reset();
  ports->tabs.at("tab-1").read = TurnPageReading{0, PageNodes{}};
  EXPECT_EQ(read("tab-1"), PageAssistPageIndex(std::unexpected(pa::PageAssistFaultV1(pa::fault::Unreadable{}))));
  ports->tabs.at("tab-1").read_hangs = true;
  const auto started = clock.now();
  EXPECT_EQ(read("tab-1"), PageAssistPageIndex(std::unexpected(pa::PageAssistFaultV1(pa::fault::Unreadable{}))));
  EXPECT_GE(clock.now() - started, 8'000ms);
  EXPECT_LT(clock.now() - started, 8'100ms);
  ports->tabs.at("tab-1").facts.address = "about:blank";
  EXPECT_EQ(read("tab-1"), PageAssistPageIndex(std::unexpected(pa::PageAssistFaultV1(pa::fault::NotWeb{}))));
}

TEST_F(TurnRig, ReadsLetterPagesInOrderAndStopAtTwelve) {
  EXPECT_EQ(read("tab-1"), PageAssistPageIndex(0));
  EXPECT_EQ(host->reply().phase, (std::optional<pa::PageAssistPhaseV1>(pa::phase::Reading{"example.com"})));
  EXPECT_EQ(read("tab-1"), PageAssistPageIndex(1));
  ASSERT_EQ(host->state.pages.size(), 2u);
  EXPECT_NE(host->state.pages[0].readout.text.find("@a1"), std::string::npos);
  EXPECT_NE(host->state.pages[1].readout.text.find("@b1"), std::string::npos);
  EXPECT_EQ(host->state.pages[0].readout.site, "example.com");
  EXPECT_EQ(host->state.tabs, (std::vector<std::string>{"tab-1"}));
  EXPECT_TRUE(host->state.known_sites.contains({"tab-1", "example.com"}));
  EXPECT_TRUE(host->allowed.contains("https://example.com/next"));
  EXPECT_EQ(handle->page_index_of_address("https://www.example.com/a"), std::optional<std::size_t>(0));

  for (std::size_t i = 2; i < kReplyPagesMost; ++i) EXPECT_EQ(read("tab-2"), PageAssistPageIndex(i));
  static_cast<void>(handle->handle_for("tab-2"));
  EXPECT_EQ(turn(tool_call::ReadPage{"t2"}), (PageAssistToolAnswer{std::string(kNoMorePagesText), true}));
  EXPECT_EQ(host->state.pages.size(), kReplyPagesMost);
}

TEST_F(TurnRig, LinkTargetsStopJoiningAtTheBound) {
  for (std::size_t i = 0; i + 1 < kAllowedAddressesMost; ++i)
    host->allowed.insert("https://x.test/" + std::to_string(i));
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  ports->tabs.at("tab-1").read = TurnPageReading{7, page_of("again", "https://example.com/later")};
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(1));
  EXPECT_EQ(host->allowed.size(), kAllowedAddressesMost);
  EXPECT_TRUE(host->allowed.contains("https://example.com/next"));
  EXPECT_FALSE(host->allowed.contains("https://example.com/later"));
}

TEST_F(TurnRig, AGoneReplyReadsNothing) {
  host->gone = true;
  EXPECT_EQ(read("tab-1"), PageAssistPageIndex(std::unexpected(pa::PageAssistFaultV1(pa::fault::Unavailable{}))));
  EXPECT_EQ(ports->reads, 0);
}

TEST_F(TurnRig, InspectStyleFetchesTheOutlineOncePerPage) {
  EXPECT_EQ(turn(tool_call::InspectStyle{"a"}), (PageAssistToolAnswer{"a is not a page read in this reply.", true}));
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  EXPECT_EQ(turn(tool_call::InspectStyle{"q"}), (PageAssistToolAnswer{"q is not a page read in this reply.", true}));

  EXPECT_EQ(turn(tool_call::InspectStyle{"a"}), (PageAssistToolAnswer{std::string(kNoOutlineText), false}));
  RawPageOutline raw;
  raw.dark = true;
  raw.background = HexColour{10, 11, 12};
  raw.fonts = {"Inter"};
  ports->tabs.at("tab-1").outline = raw;
  const PageAssistToolAnswer first = turn(tool_call::InspectStyle{"a"});
  EXPECT_EQ(first,
            (PageAssistToolAnswer{"<<<OUTLINE\nscheme: dark\nbackground: #0a0b0c\nfonts: Inter\nOUTLINE>>>", false}));
  const int fetched = ports->outlines;
  ports->tabs.at("tab-1").outline.reset();
  EXPECT_EQ(turn(tool_call::InspectStyle{"a"}), first) << "the outline comes from the reply's cache";
  EXPECT_EQ(ports->outlines, fetched);
}

TEST_F(TurnRig, AnOutlineThatDoesNotComeIn3SecondsIsNone) {
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  ports->tabs.at("tab-1").outline = RawPageOutline{};
  ports->tabs.at("tab-1").outline_hangs = true;
  const auto started = clock.now();
  EXPECT_EQ(run(page_outline_for_page(*handle, *ports, *turn_clock, 0)), std::nullopt);
  EXPECT_LT(clock.now() - started, 3'100ms);
  EXPECT_GE(clock.now() - started, 3'000ms);
  EXPECT_TRUE(host->state.outlines.empty());
}

TEST_F(TurnRig, ListTabsEntersHandlesSitesAndAddresses) {
  ports->listed = {{"tab-1", "One", "https://www.example.com/a"}, {"tab-9", "Blank", std::nullopt}};
  const PageAssistToolAnswer answer = turn(tool_call::ListTabs{});
  EXPECT_EQ(answer, (PageAssistToolAnswer{"t1 \u00B7 example.com \u00B7 \"One\"\nt2 \u00B7  \u00B7 \"Blank\"", false}));
  EXPECT_EQ(host->state.tabs, (std::vector<std::string>{"tab-1", "tab-9"}));
  EXPECT_TRUE(host->state.known_sites.contains({"tab-1", "example.com"}));
  EXPECT_TRUE(host->state.known_sites.contains({"tab-9", "?"}));
  EXPECT_TRUE(host->allowed.contains("https://www.example.com/a"));
}

TEST_F(TurnRig, HandOffOffersAWorkCardWithTheAttachedPageInFront) {
  list_both();
  PageAssistAgentTurn attached(
      handle, ports, turn_clock,
      pa::message::Person{1, "q", std::nullopt, {pa::attachment::Page{"tab-9", "example.net", "Nine"}}});
  const PageAssistToolAnswer answer = run(attached.page_assist_agent_turn(tool_call::HandOff{
      "Compare plans", "Find the cheapest", {"t7", "t2", "t1"}, "compare", std::nullopt, std::nullopt, std::nullopt}));
  EXPECT_EQ(answer, (PageAssistToolAnswer{std::string(kHandOffOfferedText), false}));
  ASSERT_TRUE(ports->handed);
  EXPECT_EQ(ports->handed->tabs, (std::vector<std::string>{"tab-9", "tab-2", "tab-1"})) << "t7 names no tab";
  EXPECT_EQ(ports->handed->task, std::optional<std::string>("compare"));
  EXPECT_EQ(host->reply().phase, (std::optional<pa::PageAssistPhaseV1>(pa::phase::Preparing{})));
  ASSERT_EQ(host->reply().blocks.size(), 1U);
  const auto& card = std::get<pa::block::Handoff>(host->reply().blocks[0]).handoff;
  EXPECT_EQ(card.title, "Compare plans");
  EXPECT_EQ(card.brings.size(), 3U);
  EXPECT_EQ(card.state, pa::PageAssistHandoffStateV1(pa::handoff_state::Offered{}));
  // What the card starts is held under the card's block, bringing what the card shows.
  ASSERT_EQ(ports->held_handoffs.size(), 1U);
  EXPECT_EQ(ports->held_handoffs.begin()->first, 0);
  EXPECT_EQ(ports->held_handoffs.begin()->second.title, "Compare plans");
  EXPECT_EQ(ports->held_handoffs.begin()->second.brings, card.brings);
}

// The Work's objective: the title, the summary (empty or not) and the conversation ending with the question the
// reply answers, its text cleaned or, without one, the suggestion's prompt.
TEST_F(TurnRig, AHandOffHoldsItsObjectiveWithTheConversation) {
  struct Case {
    const char* name;
    std::string summary;
    pa::message::Person question;
    std::string objective;
  };
  const std::string tail = "\n\nFrom the sidebar conversation:\nPerson: ";
  const Case cases[] = {
      {"a summary", "Find the cheapest", pa::message::Person{1, " compare\n the  plans ", std::nullopt, {}},
       "Compare plans\n\nFind the cheapest" + tail + "compare the plans"},
      {"an empty summary", "", pa::message::Person{1, "compare", std::nullopt, {}},
       "Compare plans\n\n" + tail + "compare"},
      {"a suggestion without text", "Find the cheapest",
       pa::message::Person{1, "", pa::PageAssistSuggestionV1::Steps, {}},
       "Compare plans\n\nFind the cheapest" + tail + std::string(suggestion_prompt(pa::PageAssistSuggestionV1::Steps))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host = std::make_shared<Host>();
    handle =
        std::make_shared<PageAssistReplyHandle>(host, std::string(kConversation), kReply, std::string(kProfile), "s1");
    ports = std::make_shared<Ports>();
    PageAssistAgentTurn agent_with(handle, ports, turn_clock, c.question);
    static_cast<void>(run(agent_with.page_assist_agent_turn(
        tool_call::HandOff{"Compare plans", c.summary, {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt})));
    ASSERT_EQ(ports->transcript_asked.size(), 1U);
    EXPECT_EQ(ports->transcript_asked[0].first, kConversation);
    ASSERT_EQ(ports->held_handoffs.size(), 1U);
    EXPECT_EQ(ports->held_handoffs.at(0).objective, c.objective);
  }
  // A card that could not be shown holds nothing.
  host->gone = true;
  ports->held_handoffs.clear();
  PageAssistAgentTurn unshown(handle, ports, turn_clock);
  static_cast<void>(run(unshown.page_assist_agent_turn(
      tool_call::HandOff{"Compare plans", "", {}, std::nullopt, std::nullopt, std::nullopt, std::nullopt})));
  EXPECT_TRUE(ports->held_handoffs.empty());
}

TEST_F(TurnRig, ShowItemsCardsAndMarksOnTheirPage) {
  const auto item = [](std::optional<std::string> ref, std::string title) {
    return tool_call::ShownItem{std::move(ref), std::move(title), {}};
  };
  EXPECT_EQ(turn(tool_call::ShowItems{{item(std::nullopt, "A"), item("a1", "B"), item("zz9", "C")}}),
            (PageAssistToolAnswer{"Showed 3 items; none could be marked on a page.", false}));
  ASSERT_EQ(host->reply().blocks.size(), 1U);
  EXPECT_EQ(std::get<pa::block::Items>(host->reply().blocks[0]).tab, "");
  EXPECT_TRUE(ports->asked_marks.empty());

  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(1));  // the same text again: the same page
  ASSERT_EQ(read("tab-2"), PageAssistPageIndex(2));
  ports->marks_placed = 1;
  EXPECT_EQ(turn(tool_call::ShowItems{
                {item("a2", "Next"), item("b1", "Again"), item("c1", "Elsewhere"), item("a9", "No passage")}}),
            (PageAssistToolAnswer{"Showed 4 items as cards; 1 marked on the page. Don't repeat them in text.", false}));
  EXPECT_EQ(ports->marked_tab, "tab-1");
  EXPECT_EQ(ports->asked_marks, (std::vector<PageAssistItemMark>{{1, 2}, {2, 1}}));
  EXPECT_EQ(ports->replaced, (std::vector<std::pair<std::string, std::uint16_t>>{{"tab-1", 1}}));
  const auto& shown = std::get<pa::block::Items>(host->reply().blocks.at(1));
  EXPECT_EQ(shown.tab, "tab-1");
  std::vector<std::tuple<std::uint8_t, std::optional<std::string>, bool>> got;
  for (const auto& card : shown.items) got.emplace_back(card.n, card.url, card.marked);
  EXPECT_EQ(got, (std::vector<std::tuple<std::uint8_t, std::optional<std::string>, bool>>{
                     {1, "https://example.com/next", true},
                     {2, std::nullopt, false},
                     {3, std::nullopt, false},
                     {4, std::nullopt, false}}));
}

struct WaitRig : TurnRig {
  // A fresh reply, its port and its stop signal.
  void reset() {
    host = std::make_shared<Host>();
    ports = std::make_shared<Ports>();
    handle =
        std::make_shared<PageAssistReplyHandle>(host, std::string(kConversation), kReply, std::string(kProfile), "s1");
    stop = std::make_unique<PageAssistStopSignal>();
  }
  PageAssistDecisionOrStop wait(const std::function<void()>& meanwhile, std::uint64_t seed = 1) {
    std::mt19937_64 rng(seed);
    return run(wait_for_decision(*handle, *ports, *stop, *turn_clock, 3, rng), 60'000, meanwhile);
  }
  std::vector<pa::PageAssistReplyStateV1> states() const {
    std::vector<pa::PageAssistReplyStateV1> seen;
    for (const auto& change : host->changes) {
      if (const auto* state = std::get_if<pa::event::State>(&change)) seen.push_back(state->state);
    }
    return seen;
  }
  std::unique_ptr<PageAssistStopSignal> stop = std::make_unique<PageAssistStopSignal>();
};

TEST_F(WaitRig, TheDecisionOrTheStopEndsTheWait) {
  struct Case {
    std::string name;
    std::function<void()> meanwhile;
    PageAssistDecisionOrStop result;
  };
  const std::vector<Case> cases{
      {"approved", [this] { ports->decision->send(pa::PageAssistDecisionV1::Approve); },
       pa::PageAssistDecisionV1::Approve},
      {"declined", [this] { ports->decision->send(pa::PageAssistDecisionV1::Decline); },
       pa::PageAssistDecisionV1::Decline},
      {"the waiter dropped", [this] { ports->decision.reset(); }, PageAssistStopReason::Gone},
      {"stopped", [this] { stop->fire(PageAssistStopReason::Stopped); }, PageAssistStopReason::Stopped},
  };
  for (const Case& c : cases) {
    reset();
    EXPECT_EQ(wait(c.meanwhile), c.result) << c.name;
    EXPECT_EQ(ports->decision_block, 3) << c.name;
    EXPECT_EQ(states(), (std::vector{pa::PageAssistReplyStateV1::Waiting, pa::PageAssistReplyStateV1::Working}))
        << c.name;
  }
}

TEST_F(WaitRig, WithBothThereEachIsTakenFirstSometimes) {
  std::set<std::size_t> taken;
  for (std::uint64_t seed = 0; seed < 1'000; ++seed) {
    reset();
    // Both are there before the wait first looks: the decision is sent as the port takes the waiter.
    stop->fire(PageAssistStopReason::Gone);
    ports->answer_at_once = pa::PageAssistDecisionV1::Approve;
    taken.insert(wait({}, seed).index());
  }
  EXPECT_EQ(taken, (std::set<std::size_t>{0, 1}));
}

TEST_F(TurnRig, WaitForStopAnswersTheSignalsReason) {
  PageAssistStopSignal stop;
  const auto reason = run(wait_for_stop(stop, *turn_clock), 60'000, [&] { stop.fire(PageAssistStopReason::Gone); });
  EXPECT_EQ(reason, PageAssistStopReason::Gone);
}

struct RestyleRig : TurnRig {
  RestyleRig() {
    ports->validator = &test_check;
    EXPECT_EQ(read("tab-1"), PageAssistPageIndex(0));
  }
  PageAssistToolAnswer restyle(std::string css, std::string summary = "Calmer colours") {
    return turn(tool_call::Restyle{"a", std::move(summary), std::move(css)});
  }
  std::vector<pa::PageAssistBlockV1> blocks() const { return host->reply().blocks; }
  static pa::PageAssistBlockV1 style(std::string summary, std::uint16_t rules, pa::PageStyleStateV1 state) {
    return pa::block::Style{pa::PageStyleProposalV1{std::nullopt, std::move(summary), "example.com", rules, state}};
  }
};

constexpr std::string_view kReadable = "p{color:#111111;background-color:#f5f5f7}";

TEST_F(RestyleRig, AcceptedSheetIsProposedAndHeldForTheDecision) {
  EXPECT_EQ(turn(tool_call::Restyle{"b", "x", std::string(kReadable)}),
            (PageAssistToolAnswer{"b is not a page read in this reply.", true}));
  EXPECT_EQ(restyle(std::string(kReadable)),
            (PageAssistToolAnswer{"Proposed \u201CCalmer colours\u201D for example.com: 1 rules passed. The person "
                                  "applies it from the card.",
                                  false}));
  EXPECT_EQ(blocks(), (std::vector{style("Calmer colours", 1, pa::PageStyleStateV1::Proposed)}));
  ASSERT_TRUE(ports->held.contains(0));
  EXPECT_EQ(ports->held.at(0).css, kReadable);
  EXPECT_EQ(ports->held.at(0).profile, kProfile);
  EXPECT_EQ(host->reply().phase, (std::optional<pa::PageAssistPhaseV1>(pa::phase::Thinking{})));
}

TEST_F(RestyleRig, RefusalsAndFullSites) {
  struct Case {
    std::string name;
    std::string css;
    std::function<bool(std::string_view, std::size_t)> room;
    PageAssistToolAnswer answer;
    std::vector<pa::PageAssistBlockV1> blocks;
  };
  const auto always = [](std::string_view, std::size_t) { return true; };
  const std::vector<Case> cases{
      {"site full before",
       std::string(kReadable),
       [](std::string_view, std::size_t) { return false; },
       {std::string(kSiteFullText), false},
       {style("Calmer colours", 0, pa::PageStyleStateV1::Full)}},
      {"refused",
       "p{color:forbidden}",
       always,
       {"The stylesheet was refused (Forbidden). Write it again within the rules.", true},
       {}},
      {"nothing left after the guard", "body{display:none}", always, {std::string(kNothingPassedText), true}, {}},
      {"no room after the guard",
       std::string(kReadable),
       [](std::string_view, std::size_t bytes) { return bytes == 0; },
       {std::string(kNoRoomText), false},
       {style("Calmer colours", 1, pa::PageStyleStateV1::Full)}},
  };
  for (const Case& c : cases) {
    pa::message::Reply fresh;
    fresh.id = kReply;
    host->conversation.messages.back() = fresh;
    ports->room = c.room;
    EXPECT_EQ(restyle(c.css), c.answer) << c.name;
    EXPECT_EQ(blocks(), c.blocks) << c.name;
  }
  EXPECT_TRUE(ports->held.empty());
  EXPECT_EQ(host->lines, (std::vector<std::string>{"assist: conversation=c1-1 reply=2 restyle rejected=Forbidden "
                                                   "bytes=18"}));
}

TEST_F(RestyleRig, ALongSummaryIsCutAtAWord) {
  std::string summary;
  while (summary.size() < 100) summary += "softer ";
  summary.resize(100);
  static_cast<void>(restyle(std::string(kReadable), summary));
  const std::string shown = std::get<pa::block::Style>(blocks().at(0)).style.summary;
  EXPECT_TRUE(shown.ends_with("\u2026")) << shown;
  EXPECT_LE(shown.size() - std::string_view("\u2026").size(), 80u);
  EXPECT_TRUE(shown.starts_with("softer softer"));
}

TEST_F(RestyleRig, WithoutTheStylesheetCheckNothingIsProposed) {
  ports->validator = nullptr;
  EXPECT_EQ(restyle(std::string(kReadable)), (PageAssistToolAnswer{std::string(kToolNotReadyText), true}));
  EXPECT_TRUE(blocks().empty());
}

// open_tabs over a read page "a" of tab-1 (its passage 2 links https://example.com/next) and the two listed tabs.
struct OpenTabsRig : TurnRig {
  OpenTabsRig() {
    ports->listed = {{"tab-1", "A", "https://www.example.com/a"}, {"tab-2", "B", "https://news.example.org/b"}};
    static_cast<void>(turn(tool_call::ListTabs{}));
    EXPECT_EQ(read("tab-1"), PageAssistPageIndex(0));
  }
  PageAssistToolAnswer open(std::vector<std::string> targets) {
    pa::message::Reply fresh;
    fresh.id = kReply;
    host->conversation.messages.back() = fresh;
    ports->opened.clear();
    return turn(tool_call::OpenTabs{std::move(targets)});
  }
  // The states one row of the opened block went through, as published.
  std::vector<pa::PageAssistOpenStateV1> row_states(std::size_t row) const {
    std::vector<pa::PageAssistOpenStateV1> states;
    for (const pa::PageAssistEventV1& change : host->changes) {
      const auto* block = std::get_if<pa::event::Block>(&change);
      const auto* opened = block ? std::get_if<pa::block::Opened>(&block->value) : nullptr;
      if (opened && row < opened->tabs.size()) states.push_back(opened->tabs[row].state);
    }
    return states;
  }
};

TEST_F(OpenTabsRig, TargetsResolveOnlyToLinksReadAndAllowedAddresses) {
  // A page whose link leads to one of the program's internal hosts: read as page "b", its link allowed.
  add_tab("tab-3", "https://www.example.com/c");
  ports->tabs.at("tab-3").read = TurnPageReading{7, page_of("Inside", "https://ipc.localhost/command")};
  ASSERT_EQ(read("tab-3"), PageAssistPageIndex(1));
  const PageAssistToolAnswer nothing{std::string(kNothingResolvedText), true};
  struct Case {
    std::string name;
    std::vector<std::string> targets;
    PageAssistToolAnswer answer;
  };
  const std::vector<Case> cases{
      {"a listed address with one more slash",
       {"https://www.example.com/a/", "https://news.example.org/b"},
       {"Opened 1 of 1 in background tabs: news.example.org. Not opened, not from a page you read: "
        "https://www.example.com/a/.",
        false}},
      {"two references to one link", {"a2", "a2"}, {"Opened 1 of 1 in background tabs: example.com.", false}},
      {"a reference and the address it links",
       {"a2", "https://example.com/next"},
       {"Opened 1 of 1 in background tabs: example.com.", false}},
      {"a passage without link, an unread page, an unknown text", {"a1", "c2", "example.com/next"}, nothing},
      {"a link to an internal host", {"b2"}, nothing},
      {"an internal host among the allowed addresses", {"https://ipc.localhost/command"}, nothing},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(open(c.targets), c.answer) << c.name;
    if (c.answer.error) {
      EXPECT_TRUE(ports->opened.empty()) << c.name;
      EXPECT_TRUE(host->reply().blocks.empty()) << c.name;
    }
  }
}

TEST_F(OpenTabsRig, OpensAtMostEightBesideTheStartingTabInTheBackground) {
  std::vector<std::string> targets;
  for (int i = 0; i < 10; ++i) {
    targets.push_back("https://s" + std::to_string(i) + ".example.net/");
    host->allowed.insert(targets.back());
  }
  targets.emplace_back("not looked at");
  ports->refuse_open.insert("https://s3.example.net/");
  const PageAssistToolAnswer answer = open(targets);
  EXPECT_EQ(answer, (PageAssistToolAnswer{"Opened 7 of 8 in background tabs: s0.example.net, s1.example.net, "
                                          "s2.example.net, s4.example.net, s5.example.net, s6.example.net, "
                                          "s7.example.net.",
                                          false}));
  ASSERT_EQ(ports->opened.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    EXPECT_EQ(ports->opened[i], (Ports::Opened{targets[i], "tab-1", false}));
  }
  const auto& rows = std::get<pa::block::Opened>(host->reply().blocks.at(0)).tabs;
  ASSERT_EQ(rows.size(), 8u);
  EXPECT_EQ(rows[3],
            (pa::PageAssistOpenedV1{3, "s3.example.net", targets[3], std::nullopt, pa::PageAssistOpenStateV1::Failed}));
  EXPECT_EQ(rows[4],
            (pa::PageAssistOpenedV1{4, "s4.example.net", targets[4], "new-5", pa::PageAssistOpenStateV1::Opened}));
  EXPECT_EQ(host->reply().phase, (std::optional<pa::PageAssistPhaseV1>(pa::phase::Thinking{})));
}

TEST_F(OpenTabsRig, RowsGoThroughTheirStatesAndWaitForThePageToSettle) {
  using S = pa::PageAssistOpenStateV1;
  host->allowed.insert("https://fails.example.net/");
  ports->refuse_open.insert("https://fails.example.net/");
  ports->opened_loading = 3;
  const auto started = clock.now();
  EXPECT_FALSE(open({"a2", "https://fails.example.net/"}).error);
  EXPECT_GE(clock.now() - started, 300ms) << "the new tab was loading for three looks";
  EXPECT_LT(clock.now() - started, 600ms);
  // Appended, opening, its tab set, opened; then the second row's two changes.
  EXPECT_EQ(row_states(0), (std::vector{S::Queued, S::Opening, S::Opening, S::Opened, S::Opened, S::Opened}));
  EXPECT_EQ(row_states(1), (std::vector{S::Queued, S::Queued, S::Queued, S::Queued, S::Opening, S::Failed}));
}

TEST_F(TurnRig, WaitPageSettledEndsAtItsLimits) {
  struct Case {
    std::string name;
    std::function<void()> set_up;
    std::chrono::milliseconds least;
    std::chrono::milliseconds most;
  };
  const std::vector<Case> cases{
      {"not loading", [] {}, 0ms, 0ms},
      {"no facts", [this] { ports->tabs.erase("tab-2"); }, 1'501ms, 1'650ms},
      {"loading for good", [this] { ports->tabs.at("tab-2").facts.loading = true; }, 12'000ms, 12'150ms},
  };
  for (const Case& c : cases) {
    add_tab("tab-2", "https://news.example.org/b");
    c.set_up();
    const auto started = clock.now();
    run([&]() -> asio::awaitable<int> {
      co_await wait_page_settled(*ports, *turn_clock, "tab-2");
      co_return 0;
    }());
    EXPECT_GE(clock.now() - started, c.least) << c.name;
    EXPECT_LE(clock.now() - started, c.most) << c.name;
  }
}

// go_to over a read page "a" of tab-1 (its passage 2 links https://example.com/next) and the two listed tabs; the
// turn holds the reply's stop signal, so that a search can wait for the person.
struct GoToRig : TurnRig {
  GoToRig() {
    ports->listed = {{"tab-1", "A", "https://www.example.com/a"}, {"tab-2", "B", "https://news.example.org/b"}};
    static_cast<void>(turn(tool_call::ListTabs{}));
    EXPECT_EQ(read("tab-1"), PageAssistPageIndex(0));
    agent = std::make_shared<PageAssistAgentTurn>(handle, ports, turn_clock, pa::message::Person{}, stop);
  }
  PageAssistToolAnswer go(std::string target, bool new_tab = false, const std::function<void()>& meanwhile = {}) {
    pa::message::Reply fresh;
    fresh.id = kReply;
    host->conversation.messages.back() = fresh;
    return run(agent->page_assist_agent_turn(tool_call::GoTo{std::move(target), new_tab}), 60'000, meanwhile);
  }
  std::vector<pa::PageAssistBlockV1> blocks() const { return host->reply().blocks; }
  std::shared_ptr<PageAssistStopSignal> stop = std::make_shared<PageAssistStopSignal>();
};

TEST_F(GoToRig, RefusedTargetsAndSearches) {
  const PageAssistToolAnswer not_allowed{std::string(kNotAllowedText), true};
  const PageAssistToolAnswer unsafe{std::string(kUnsafeSearchText), true};
  struct Case {
    std::string name;
    std::string target;
    std::optional<std::string> search_base;
    PageAssistToolAnswer answer;
  };
  const std::string base = "https://search.example.net/?q=";
  const std::vector<Case> cases{
      {"search: alone", "search:", base, not_allowed},
      {"a passage without link", "a1", base, {"a1 is not a link of a page you read.", true}},
      {"a listed address with one more slash", "https://www.example.com/a/", base, not_allowed},
      {"a query of 513 characters", "search:" + std::string(513, 'q'), base, unsafe},
      {"a query with a private key", "search: -----BEGIN PRIVATE KEY----- abc", base, unsafe},
      {"a query of two lines", "search: one\ntwo", base, unsafe},
      {"no search engine", "search: shoes", std::nullopt, {std::string(kNoSearchText), true}},
      {"a search engine that is not a web page",
       "search: shoes",
       "ftp://search.example.net/?q=",
       {std::string(kNoSearchOriginText), true}},
  };
  for (const Case& c : cases) {
    ports->search_base = c.search_base;
    EXPECT_EQ(go(c.target), c.answer) << c.name;
    EXPECT_TRUE(ports->opened.empty() && ports->navigated.empty()) << c.name;
    EXPECT_TRUE(blocks().empty()) << c.name;
  }
}

TEST_F(GoToRig, ASearchWaitsForThePersonAndEndsInItsState) {
  using S = pa::PageAssistStepStateV1;
  const PageAssistToolAnswer not_approved{std::string(kSearchNotApprovedText), true};
  // 512 characters in 513 bytes: the limit counts characters.
  const std::string query = std::string(511, 'q') + "\u00e9";
  struct Case {
    std::string name;
    std::optional<pa::PageAssistDecisionV1> answer;
    bool stopped = false;
    bool opens = true;
    S state;
  };
  const std::vector<Case> cases{
      {"declined", pa::PageAssistDecisionV1::Decline, false, true, S::Declined},
      {"stopped while waiting", std::nullopt, true, true, S::Skipped},
      // Before any tab became the working tab: both open a new tab.
      {"approved, not opened", pa::PageAssistDecisionV1::Approve, false, false, S::Failed},
      {"approved and read", pa::PageAssistDecisionV1::Approve, false, true, S::Done},
  };
  for (const Case& c : cases) {
    stop = std::make_shared<PageAssistStopSignal>();
    agent = std::make_shared<PageAssistAgentTurn>(handle, ports, turn_clock, pa::message::Person{}, stop);
    ports->answer_at_once = c.answer;
    ports->refuse_open.clear();
    if (!c.opens) ports->refuse_open.insert("https://search.example.net:443/?q=" + query);
    const PageAssistToolAnswer answer = go("search:  " + query, false, [&] {
      if (c.stopped) stop->fire(PageAssistStopReason::Stopped);
    });
    ASSERT_FALSE(blocks().empty()) << c.name;
    EXPECT_EQ(blocks().at(0), pa::PageAssistBlockV1(pa::block::Search{"https://search.example.net", query, c.state}))
        << c.name;
    if (c.state == S::Done) {
      EXPECT_FALSE(answer.error);
      EXPECT_TRUE(answer.text.starts_with("Opened search.example.net in a new tab in front (t3).\n")) << answer.text;
    } else if (c.state == S::Failed) {
      EXPECT_EQ(answer, (PageAssistToolAnswer{"search.example.net could not be opened.", true}));
    } else {
      EXPECT_EQ(answer, not_approved) << c.name;
    }
  }
}

TEST_F(GoToRig, InThisTabTheStepNavigatesWaitsAndReads) {
  using S = pa::PageAssistStepStateV1;
  handle->set_working_tab("tab-1");
  ports->opened_loading = 3;
  const auto started = clock.now();
  const PageAssistToolAnswer answer = go("a2");
  EXPECT_GE(clock.now() - started, 300ms);
  EXPECT_FALSE(answer.error);
  EXPECT_TRUE(answer.text.starts_with("Opened example.com in this tab (t1).\n")) << answer.text;
  EXPECT_NE(answer.text.find("Now at https://example.com/next"), std::string::npos) << answer.text;
  EXPECT_EQ(ports->navigated,
            (std::vector<std::pair<std::string, std::string>>{{"tab-1", "https://example.com/next"}}));
  EXPECT_EQ(blocks().at(0), pa::PageAssistBlockV1(pa::block::Steps{
                                {pa::PageAssistStepV1{0, "Go to example.com", std::nullopt, S::Done, std::nullopt}}}));
  EXPECT_EQ(handle->marked_tabs(), (std::vector<std::string>{"tab-1"}));
  EXPECT_EQ(host->reply().phase, (std::optional<pa::PageAssistPhaseV1>(pa::phase::Thinking{})));

  ports->tabs.at("tab-1").availability = pa::PageAssistAvailabilityV1::Sensitive;
  EXPECT_EQ(go("https://news.example.org/b"),
            (PageAssistToolAnswer{"Opened news.example.org in this tab (t1). It is a sensitive site and is never read; "
                                  "the person continues there.",
                                  false}));
  ports->tabs.at("tab-1").availability = pa::PageAssistAvailabilityV1::Ready;
  ports->tabs.at("tab-1").read_hangs = true;
  EXPECT_EQ(go("https://news.example.org/b"),
            (PageAssistToolAnswer{"Opened news.example.org in this tab (t1), but it cannot be read yet; try read_page "
                                  "t1 once.",
                                  false}));

  ports->refuse_navigate = true;
  EXPECT_EQ(go("a2"), (PageAssistToolAnswer{"example.com could not be opened in this tab; try new_tab.", true}));
  EXPECT_EQ(blocks().at(0),
            pa::PageAssistBlockV1(pa::block::Steps{{pa::PageAssistStepV1{
                0, "Go to example.com", std::nullopt, S::Failed, pa::PageAssistStepReasonV1::Refused}}}));
}

TEST_F(GoToRig, WithoutAWorkingTabANewTabInFrontBecomesIt) {
  const PageAssistToolAnswer answer = go("a2");
  EXPECT_TRUE(answer.text.starts_with("Opened example.com in a new tab in front (t3).\n")) << answer.text;
  EXPECT_EQ(ports->opened, (std::vector<Ports::Opened>{{"https://example.com/next", "tab-1", true}}));
  EXPECT_EQ(handle->working_tab_of_reply(), std::optional<std::string>("new-1"));
  EXPECT_EQ(blocks().at(0),
            pa::PageAssistBlockV1(pa::block::Opened{{pa::PageAssistOpenedV1{
                0, "example.com", "https://example.com/next", "new-1", pa::PageAssistOpenStateV1::Opened}}}));

  // With a working tab, new_tab still opens one beside it.
  ports->opened.clear();
  EXPECT_FALSE(go("https://news.example.org/b", true).error);
  EXPECT_EQ(ports->opened, (std::vector<Ports::Opened>{{"https://news.example.org/b", "new-1", true}}));
  EXPECT_TRUE(ports->navigated.empty());

  ports->refuse_open.insert("https://example.com/next");
  EXPECT_EQ(go("a2", true), (PageAssistToolAnswer{"example.com could not be opened.", true}));
}

// A shop page: its text, a search field, a purchase button, a link on the site, one to another site, and a button.
PageNodes shop_page() {
  PageNodes page;
  page.title = "Shop";
  const auto node = [&page](PageNodeKind kind, std::string text, std::uint8_t sub_kind = 0,
                            std::optional<std::string> address = std::nullopt) {
    PageNode n;
    n.kind = kind;
    n.sub_kind = sub_kind;
    n.passage = static_cast<std::uint16_t>(page.nodes.size() + 1);
    n.text = std::move(text);
    n.address = std::move(address);
    n.citable = kind == PageNodeKind::Text;
    page.nodes.push_back(std::move(n));
  };
  node(PageNodeKind::Text, "Shoes for every season");
  node(PageNodeKind::Field, "Search");
  node(PageNodeKind::Button, "Buy now");
  node(PageNodeKind::Link, "More", kSameSiteLink, "https://www.example.com/more");
  node(PageNodeKind::Link, "Elsewhere", 0, "https://other.example.net/");
  node(PageNodeKind::Button, "Next");
  return page;
}

PageStep step(PageStepVerb verb, std::uint16_t passage, std::uint16_t page = 0,
              std::optional<std::string> value = std::nullopt) {
  return PageStep{verb, PageRef{page, passage}, PageStepDirection::None, std::move(value)};
}

struct ActRig : TurnRig {
  ActRig() {
    for (const char* id : {"tab-1", "tab-2"}) ports->tabs[id].read = TurnPageReading{7, shop_page()};
    agent = std::make_shared<PageAssistAgentTurn>(handle, ports, turn_clock, pa::message::Person{}, stop);
  }
  PageAssistToolAnswer act(std::vector<PageStep> steps, const std::function<void()>& meanwhile = {}) {
    return run(agent->page_assist_agent_turn(tool_call::Act{std::move(steps)}), 60'000, meanwhile);
  }
  // The last act's steps.
  pa::block::Steps steps_block() const {
    pa::block::Steps last;
    for (const pa::PageAssistBlockV1& block : host->reply().blocks) {
      if (const auto* steps = std::get_if<pa::block::Steps>(&block)) last = *steps;
    }
    return last;
  }
  std::vector<pa::PageAssistStepStateV1> step_states() const {
    std::vector<pa::PageAssistStepStateV1> states;
    for (const pa::PageAssistStepV1& s : steps_block().steps) states.push_back(s.state);
    return states;
  }
  std::vector<pa::PageAssistReplyStateV1> reply_states() const {
    std::vector<pa::PageAssistReplyStateV1> seen;
    for (const auto& change : host->changes) {
      if (const auto* state = std::get_if<pa::event::State>(&change)) seen.push_back(state->state);
    }
    return seen;
  }
  std::shared_ptr<PageAssistStopSignal> stop = std::make_shared<PageAssistStopSignal>();
};

using V = PageStepVerb;
using S = pa::PageAssistStepStateV1;

TEST_F(ActRig, AdmissionNeedsOneReadPage) {
  EXPECT_EQ(act({step(V::Click, 3)}), (PageAssistToolAnswer{std::string(kActUnreadPageText), true}))
      << "steps naming no page act on a, which was not read";
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  EXPECT_EQ(act({step(V::Click, 3), step(V::Click, 6, 1)}),
            (PageAssistToolAnswer{std::string(kActTwoPagesText), true}));
  EXPECT_EQ(act({step(V::Click, 3, 1)}), (PageAssistToolAnswer{std::string(kActUnreadPageText), true}));
  EXPECT_TRUE(host->reply().blocks.empty());
  EXPECT_TRUE(ports->acting_tabs.empty());
}

TEST_F(ActRig, ThePlanEndsAtTheFirstOpenAndEveryStepRuns) {
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  const PageAssistToolAnswer answer =
      act({step(V::Fill, 2, 0, "shoes"), PageStep{V::Submit, PageRef{0, 2}, PageStepDirection::None, std::nullopt},
           step(V::Open, 4), step(V::Click, 6)});
  EXPECT_EQ(answer, (PageAssistToolAnswer{"Do 2 \u2014 done\nDo 2 \u2014 done\nDo 4 \u2014 done", false}));
  EXPECT_EQ(ports->ran, (std::vector<std::string>{"Do 2", "Do 2", "Do 4"}));
  EXPECT_EQ(step_states(), (std::vector{S::Done, S::Done, S::Done}));
  EXPECT_EQ(ports->acting_tabs, (std::vector<std::optional<std::string>>{"tab-1", std::nullopt}));
  EXPECT_FALSE(handle->flags().acting.load());
  EXPECT_EQ(handle->working_tab_of_reply(), std::optional<std::string>("tab-1"));
  EXPECT_EQ(host->reply().phase, std::optional<pa::PageAssistPhaseV1>(pa::phase::Thinking{}));
  EXPECT_EQ(host->indicators, (std::vector<std::pair<std::string, TabIndicator>>{{"tab-1", TabIndicator::Working}}));
}

TEST_F(ActRig, ARefusedStepNeverRunsAndTheLaterOnesAreSkipped) {
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::vector<PageStep> steps;
    std::string lines;
    std::size_t runs;
  };
  const std::vector<Case> cases{
      {"a link to another site",
       [] {},
       {step(V::Click, 5), step(V::Click, 6)},
       "Click \u201CElsewhere\u201D \u2014 refused: a secret, a protected field or a link to another site\n"
       "Click \u201CNext\u201D \u2014 skipped",
       0},
      {"a verb the control does not take",
       [] {},
       {step(V::Fill, 3, 0, "x"), step(V::Click, 6)},
       "Type \u201Cx\u201D into \u201CBuy now\u201D \u2014 failed: that passage is not a control this verb can use\n"
       "Click \u201CNext\u201D \u2014 skipped",
       0},
      {"the page changed before the step resolved",
       [this] { ports->refuse_resolve[3] = 0; },
       {step(V::Click, 3), step(V::Click, 6)},
       "Click \u201CBuy now\u201D \u2014 failed: the page changed\nClick \u201CNext\u201D \u2014 skipped",
       0},
      {"a step without effect",
       [this] { ports->run_codes[1] = 3; },
       {step(V::Click, 3), step(V::Click, 6)},
       "Do 3 \u2014 ran, but the page did not change\nClick \u201CNext\u201D \u2014 skipped",
       1},
  };
  for (const Case& c : cases) {
    ports->refuse_resolve.clear();
    ports->run_codes.clear();
    ports->ran.clear();
    c.arrange();
    EXPECT_EQ(act(c.steps), (PageAssistToolAnswer{c.lines, true})) << c.name;
    EXPECT_EQ(ports->ran.size(), c.runs) << c.name;
    EXPECT_FALSE(handle->flags().acting.load()) << c.name;
  }
}

TEST_F(ActRig, AStepThatCommitsWaitsForThePerson) {
  ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0));
  ports->categories[3] = pa::WorkConfirmCategoryV1::Purchase;
  const auto waiting = [this] {
    const pa::PageAssistStepV1 held = steps_block().steps.at(0);
    EXPECT_EQ(held.state, S::Confirm);
    EXPECT_EQ(held.category, std::optional(pa::WorkConfirmCategoryV1::Purchase));
    EXPECT_EQ(held.label, "Do 3");
  };
  EXPECT_EQ(act({step(V::Click, 3), step(V::Click, 6)},
                [&] {
                  waiting();
                  ports->decision->send(pa::PageAssistDecisionV1::Decline);
                }),
            (PageAssistToolAnswer{"Do 3 \u2014 declined by the person\nClick \u201CNext\u201D \u2014 skipped", true}));
  EXPECT_TRUE(ports->ran.empty());

  EXPECT_EQ(
      act({step(V::Click, 3), step(V::Click, 6)}, [&] { ports->decision->send(pa::PageAssistDecisionV1::Approve); }),
      (PageAssistToolAnswer{"Do 3 \u2014 done\nDo 6 \u2014 done", false}));

  // A stop during the wait ends the reply; the step stays as the person last saw it.
  ports->ran.clear();
  static_cast<void>(act({step(V::Click, 3)}, [&] { stop->fire(PageAssistStopReason::Stopped); }));
  EXPECT_EQ(stop->reason(), std::optional(PageAssistStopReason::Stopped));
  EXPECT_EQ(step_states(), (std::vector{S::Confirm}));
  EXPECT_TRUE(ports->ran.empty());
  EXPECT_FALSE(handle->flags().acting.load());
  EXPECT_EQ(ports->acting_tabs.back(), std::nullopt);
}

TEST_F(ActRig, TypingWhereTheReplySawAnotherSiteWaitsWithType) {
  struct Case {
    std::string name;
    std::function<void()> arrange;  // before the page is read
    std::string tab;
    std::optional<std::string> label;  // the step's label while it waits; none: it runs without a wait
  };
  const std::vector<Case> cases{
      {"only the page's own site", [] {}, "tab-1", std::nullopt},
      {"list_tabs listed another site",
       [this] {
         ports->listed = {{"tab-1", "Shop", "https://www.example.com/a"},
                          {"tab-2", "News", "https://news.example.org/b"}};
         static_cast<void>(turn(tool_call::ListTabs{}));
       },
       "tab-1", "shoes \u2192 Do 2\nexample.org \u2192 example.com"},
      {"a page on a subdomain", [this] { add_tab("tab-3", "https://shop.example.com/x"); }, "tab-3",
       "shoes \u2192 Do 2\nexample.com \u2192 shop.example.com"},
      {"a site of the conversation without a name", [this] { handle->raise_reply_flag(); }, "tab-1",
       "shoes \u2192 Do 2\nexample.com"},
  };
  for (const Case& c : cases) {
    host = std::make_shared<Host>();
    ports = std::make_shared<Ports>();
    add_tab("tab-1", "https://www.example.com/a");
    add_tab("tab-2", "https://news.example.org/b");
    handle =
        std::make_shared<PageAssistReplyHandle>(host, std::string(kConversation), kReply, std::string(kProfile), "s1");
    agent = std::make_shared<PageAssistAgentTurn>(handle, ports, turn_clock, pa::message::Person{}, stop);
    c.arrange();
    ports->tabs.at(c.tab).read = TurnPageReading{7, shop_page()};
    ASSERT_EQ(read(c.tab), PageAssistPageIndex(0)) << c.name;
    std::optional<pa::PageAssistStepV1> held;
    const PageAssistToolAnswer answer = act({step(V::Fill, 2, 0, "shoes")}, [&] {
      if (!ports->decision) return;
      held = steps_block().steps.at(0);
      ports->decision->send(pa::PageAssistDecisionV1::Approve);
    });
    EXPECT_FALSE(answer.error) << c.name;
    EXPECT_EQ(ports->ran, std::vector<std::string>{"Do 2"}) << c.name;
    if (!c.label) {
      EXPECT_FALSE(held) << c.name;
      continue;
    }
    ASSERT_TRUE(held) << c.name;
    EXPECT_EQ(held->category, std::optional(pa::WorkConfirmCategoryV1::Type)) << c.name;
    EXPECT_EQ(held->label, *c.label) << c.name;
  }
}

TEST_F(ActRig, ThePersonUsingThePagePausesTheStepsUntilTheyResume) {
  struct Case {
    std::string name;
    std::function<void()> resume;
    PageAssistToolAnswer answer;
    std::optional<PageAssistStopReason> stopped;
  };
  const std::string lines_as_they_stand = "Do 3 \u2014 done\nDo 6 \u2014 done\nOpen \u201CMore\u201D \u2014 stopped";
  const std::vector<Case> cases{
      {"resumed on the same controls",
       [this] { ports->resume->send(true); },
       {"Do 3 \u2014 done\nDo 6 \u2014 done\nDo 4 \u2014 done", false},
       std::nullopt},
      {"resumed on other controls",
       [this] {
         ports->layout = "v2";
         ports->resume->send(true);
       },
       {lines_as_they_stand, true},
       std::nullopt},
      {"the page cannot be read again",
       [this] {
         ports->tabs.at("tab-1").read = std::unexpected(TurnReadFailure::Unreadable);
         ports->resume->send(true);
       },
       {lines_as_they_stand, true},
       std::nullopt},
      {"the resume dropped",
       [this] { ports->resume.reset(); },
       {lines_as_they_stand, true},
       PageAssistStopReason::Gone},
  };
  for (const Case& c : cases) {
    host = std::make_shared<Host>();
    ports = std::make_shared<Ports>();
    stop = std::make_shared<PageAssistStopSignal>();
    add_tab("tab-1", "https://www.example.com/a");
    ports->tabs.at("tab-1").read = TurnPageReading{7, shop_page()};
    handle =
        std::make_shared<PageAssistReplyHandle>(host, std::string(kConversation), kReply, std::string(kProfile), "s1");
    agent = std::make_shared<PageAssistAgentTurn>(handle, ports, turn_clock, pa::message::Person{}, stop);
    ASSERT_EQ(read("tab-1"), PageAssistPageIndex(0)) << c.name;
    // The person types into the page while the second step runs.
    ports->on_run = [this](std::size_t run) {
      if (run == 2) handle->flags().took_over.store(true);
    };
    const PageAssistToolAnswer answer = act({step(V::Click, 3), step(V::Click, 6), step(V::Open, 4)}, [&] {
      EXPECT_EQ(ports->ran.size(), 2U) << c.name;
      EXPECT_EQ(reply_states(), std::vector{pa::PageAssistReplyStateV1::Paused}) << c.name;
      EXPECT_EQ(host->reply().blocks.back(), pa::PageAssistBlockV1(pa::block::Paused{})) << c.name;
      EXPECT_EQ(host->indicators.back(), (std::pair<std::string, TabIndicator>{"tab-1", TabIndicator::Paused}))
          << c.name;
      ports->tabs.at("tab-1").facts.generation = 8;
      c.resume();
    });
    EXPECT_EQ(answer.error, c.answer.error) << c.name;
    if (!c.stopped) EXPECT_EQ(answer, c.answer) << c.name;
    EXPECT_EQ(stop->reason(), c.stopped) << c.name;
    EXPECT_FALSE(handle->flags().took_over.load()) << c.name;
    EXPECT_FALSE(handle->flags().acting.load()) << c.name;
    if (c.stopped) continue;
    EXPECT_EQ(reply_states(), (std::vector{pa::PageAssistReplyStateV1::Paused, pa::PageAssistReplyStateV1::Working}))
        << c.name;
    EXPECT_EQ(host->indicators.back(), (std::pair<std::string, TabIndicator>{"tab-1", TabIndicator::Working}))
        << c.name;
    if (c.answer.error) {
      EXPECT_EQ(ports->ran.size(), 2U) << c.name;
      continue;
    }
    // The page was read again as a new letter, and the last step ran on that reading.
    EXPECT_EQ(handle->pages_read_count(), std::optional<std::size_t>(2)) << c.name;
    EXPECT_EQ(ports->ran_on.back(), (std::pair<std::string, std::uint64_t>{"tab-1", 8})) << c.name;
  }
}

}  // namespace agent_turn_test
