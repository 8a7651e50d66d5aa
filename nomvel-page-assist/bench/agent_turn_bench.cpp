#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <cstddef>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "nomvel/page_assist/turn/agent_turn.hpp"

namespace {

using namespace nomvel::page_assist;
namespace pa = nomvel::ipc::page_assist;

// The reply's host, holding the working state without a lock's contention.
class Host final : public PageAssistReplyHost {
 public:
  void log_line(std::string_view) override {}
  bool apply_conversation_event(std::string_view, std::uint32_t, pa::PageAssistEventV1) override { return true; }
  bool with_reply(std::string_view, std::uint32_t, const std::function<void(HeldReply)>& use) override {
    use(HeldReply{state, 0});
    return true;
  }
  void set_tab_indicator(std::string_view, TabIndicator) override {}
  void allow_addresses(std::string_view, std::span<const std::string> addresses) override {
    for (const std::string& address : addresses) {
      if (allowed.size() >= kAllowedAddressesMost) break;
      allowed.insert(address);
    }
  }
  std::set<std::string, std::less<>> allowed_addresses(std::string_view) override {
    return {allowed.begin(), allowed.end()};
  }

  ReplyWorkingState state;
  std::set<std::string> allowed;
};

// A news page of 3,000 nodes: headings, paragraphs, list items and links, answered at once.
PageNodes news_page() {
  PageNodes page;
  page.title = "Today";
  for (std::uint16_t passage = 1; passage <= 3'000; ++passage) {
    PageNode node;
    node.passage = passage;
    node.detail_level = static_cast<std::uint8_t>(passage % 3);
    node.citable = true;
    switch (passage % 4) {
      case 0:
        node.kind = PageNodeKind::Heading;
        node.sub_kind = 2;
        node.text = "Story " + std::to_string(passage);
        break;
      case 1:
        node.kind = PageNodeKind::Link;
        node.text = "Read more about story " + std::to_string(passage);
        node.address = "https://news.example.com/story/" + std::to_string(passage);
        break;
      case 2:
        node.kind = PageNodeKind::ListItem;
        node.text = "A point of some length about the story, with a figure of " + std::to_string(passage) + "%";
        break;
      default:
        node.kind = PageNodeKind::Text;
        node.text = "A paragraph of the story that runs for a while, as paragraphs on news pages do, number " +
                    std::to_string(passage) + ".";
        break;
    }
    page.nodes.push_back(std::move(node));
  }
  return page;
}

class Ports final : public PageAssistTurnPorts {
 public:
  asio::awaitable<std::optional<TurnTabFacts>> tab_facts(std::string) override {
    co_return TurnTabFacts{"p1", "https://news.example.com/today", 1, false};
  }
  asio::awaitable<pa::PageAssistAvailabilityV1> availability(std::string, TurnTabFacts) override {
    co_return pa::PageAssistAvailabilityV1::Ready;
  }
  asio::awaitable<TurnPageRead> read_tab_page(std::string, std::uint64_t generation) override {
    co_return TurnPageReading{generation, page};
  }
  asio::awaitable<std::optional<RawPageOutline>> tab_style_outline(std::string, std::uint64_t) override {
    co_return std::nullopt;
  }
  std::vector<PageAssistListedTab> tabs_of_space() override { return {}; }
  asio::awaitable<std::optional<std::string>> open_tab(std::string, std::optional<std::string>, bool) override {
    co_return std::nullopt;
  }
  asio::awaitable<bool> navigate_tab(std::string, std::string) override { co_return false; }
  std::optional<std::string> search_address(std::string_view) override { return std::nullopt; }
  bool site_style_room(std::string_view, std::size_t) override { return true; }
  SiteStylesheetValidator stylesheet_validator() override { return nullptr; }
  asio::awaitable<std::vector<std::uint8_t>> mark_items(std::string, std::uint64_t,
                                                        std::vector<PageAssistItemMark>) override {
    co_return std::vector<std::uint8_t>{};
  }
  void replace_tab_marks(std::string_view, std::string_view, std::uint32_t, std::uint16_t) override {}
  asio::awaitable<std::vector<pa::PageAssistBringV1>> prepare_brings(PageAssistHandOffRequest) override {
    co_return std::vector<pa::PageAssistBringV1>{};
  }
  void hold_decision(std::string_view, std::uint32_t, std::uint16_t,
                     nomvel::base::ReplySender<pa::PageAssistDecisionV1>) override {}
  bool store_style_proposal(std::string_view, std::uint32_t, std::uint16_t, PendingStyleProposal) override {
    return true;
  }
  bool store_pending_handoff(std::string_view, std::uint32_t, std::uint16_t, PendingHandoff) override { return true; }
  std::string conversation_transcript(std::string_view, std::string_view) override { return {}; }
  asio::awaitable<PageStepResolution> resolve_page_step(std::string, std::uint64_t, PageStep) override {
    co_return std::unexpected(PageStepCode{2});
  }
  asio::awaitable<std::optional<PageStepCode>> run_page_step(std::string, std::uint64_t, ResolvedPageStep) override {
    co_return PageStepCode{2};
  }
  void set_acting_tab(std::string_view, std::uint32_t, std::optional<std::string>,
                      std::shared_ptr<ReplyActFlags>) override {}
  void hold_resume(std::string_view, std::uint32_t, nomvel::base::ReplySender<bool>) override {}
  PageNodes page = news_page();
};

// One page read of a reply: the read, the readout, the allowed addresses and the working state's new page.
void BM_ReadPageForReply(benchmark::State& state) {
  const auto host = std::make_shared<Host>();
  Ports ports;
  PageAssistTimerClock<asio::steady_timer> clock;
  const PageAssistReplyHandle reply(host, "c1-1", 2, "p1", "s1");
  asio::io_context io;
  for (auto _ : state) {
    host->state.pages.clear();
    host->state.tabs.clear();
    host->allowed.clear();
    PageAssistPageIndex read = std::unexpected(pa::PageAssistFaultV1(pa::fault::Unavailable{}));
    asio::co_spawn(io, read_page_for_reply(reply, ports, clock, "tab"),
                   [&](std::exception_ptr, PageAssistPageIndex got) { read = std::move(got); });
    io.restart();
    io.run();
    if (!read) state.SkipWithError("the read failed");
    benchmark::DoNotOptimize(read);
  }
}
BENCHMARK(BM_ReadPageForReply);

// An open_tabs call's resolution: 8 targets (passage references and addresses) against a full set of 4,096 allowed
// addresses and 12 pages read.
void BM_ResolveOpenTargets(benchmark::State& state) {
  const auto host = std::make_shared<Host>();
  Ports ports;
  PageAssistTimerClock<asio::steady_timer> clock;
  const PageAssistReplyHandle reply(host, "c1-1", 2, "p1", "s1");
  asio::io_context io;
  for (int i = 0; i < static_cast<int>(kReplyPagesMost); ++i) {
    asio::co_spawn(io, read_page_for_reply(reply, ports, clock, "tab"), asio::detached);
  }
  io.run();
  if (host->state.pages.size() != kReplyPagesMost) state.SkipWithError("the pages were not read");
  std::set<std::string, std::less<>> allowed;
  for (int i = 0; allowed.size() < kAllowedAddressesMost; ++i) {
    allowed.insert("https://site" + std::to_string(i) + ".example.com/page");
  }
  const std::vector<std::string> targets{"a1",
                                         "b2",
                                         "l3",
                                         "https://site17.example.com/page",
                                         "k40",
                                         "c1",
                                         "https://site4000.example.com/page",
                                         "https://other.example/"};
  for (auto _ : state) {
    OpenTargets resolved = resolve_open_targets(reply, targets, allowed);
    benchmark::DoNotOptimize(resolved);
  }
}
BENCHMARK(BM_ResolveOpenTargets);

}  // namespace
