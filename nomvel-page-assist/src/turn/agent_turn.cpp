/*
 * Carries out one tool call of the model inside a running reply and turns it into an answer text
 * with an error flag. The arguments are parsed into a typed call, the dispatcher picks its
 * handler, and the handler works through the reply handle, the ports and the reply's clock. What
 * outlives a call sits in the reply handle: pages read, addresses the model may name, the working
 * tab and the cards. A page therefore has to be read before it can be styled or acted on, and a
 * card is added once, then republished under its index as the work moves on.
 */
#include "nomvel/page_assist/turn/agent_turn.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/this_coro.hpp>
#include <utility>
#include <variant>

#include "nomvel/agentic/observation/semantic_wire.hpp"
#include "nomvel/core/credential_text.hpp"
#include "nomvel/core/navigation.hpp"
#include "nomvel/core/registrable_domain.hpp"
#include "nomvel/page_assist/guard.hpp"
#include "nomvel/page_assist/readout/page_steps.hpp"
#include "nomvel/page_assist/stream/fences.hpp"
#include "nomvel/page_assist/text_rules.hpp"

namespace nomvel::page_assist {

namespace {

namespace pa = ipc::page_assist;
namespace pt = agentic::provider_transport;
namespace fault = pa::fault;

// Runs `operation` until it answers or `limit` passes on the reply's clock: none when the time ran out.
template <class T>
asio::awaitable<std::optional<T>> within(PageAssistReplyClock& clock, asio::awaitable<T> operation,
                                         std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  // A wake nothing fires: the wait ends only at the deadline.
  PageAssistWake never(co_await asio::this_coro::executor, 1);
  // The wait takes an absolute time, so the limit is added to the present reading: at 5000 ms with
  // a limit of 2000 the deadline is 7000. The cast makes the limit unsigned, so it must not be
  // negative.
  const std::uint64_t at = clock.monotonic_ms() + static_cast<std::uint64_t>(limit.count());
  // The || operator takes the first side that finishes without an exception and cancels the other,
  // so a late operation does not keep running behind the reply. Index 0 is the operation, index 1
  // the clock.
  auto first = co_await (std::move(operation) || clock.wait_wake_or_until(never, at));
  if (first.index() != 0) co_return std::nullopt;
  co_return std::move(std::get<0>(first));
}

// A wait for the person wakes when the person or the stop answers; past this it looks again all the same.
constexpr std::uint64_t kLookAgainMs = 60'000;

// The readout's lines without the page's letter ("@a12 …" as "@12 …"): two readings of one tab differ in their
// letters, and only a change of the page's own text makes them different pages.
std::string unlettered_text(std::string_view text, std::size_t index) {
  // The index must be the one the page was rendered under, since its letters are what stands at
  // the start of the lines. An index without letters gives the mark "@?".
  const std::string mark = "@" + page_letters(static_cast<std::uint16_t>(index)).value_or("?");
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  while (at < text.size()) {
    // Without a further newline, find gives npos and min cuts it back to the end of the text. The
    // last line gets a newline in either case, so "x" and "x\n" come out equal.
    const std::size_t end = std::min(text.find('\n', at), text.size());
    std::string_view line = text.substr(at, end - at);
    // Only a mark at the start of a line loses its letters. The same characters further along are
    // page text and have to count in the comparison.
    if (line.starts_with(mark)) {
      out += '@';
      line.remove_prefix(mark.size());
    }
    out += line;
    out += '\n';
    at = end + 1;
  }
  return out;
}

// Builds the answer with its error flag set; go_to reads that flag to settle the state of a search
// card.
PageAssistToolAnswer refusal(std::string text) { return PageAssistToolAnswer{std::move(text), true}; }

// Waits `ms` on the reply's clock.
asio::awaitable<void> sleep_on(PageAssistReplyClock& clock, std::uint64_t ms) {
  PageAssistWake never(co_await asio::this_coro::executor, 1);
  co_await clock.wait_wake_or_until(never, clock.monotonic_ms() + ms);
}

// Returns a view into `text`, so the result lives only as long as the caller's string. Text of
// nothing but whitespace leaves early, before the length is worked out from a position that does
// not exist. For " \tcats " the first kept position is 2 and the last 5, which gives "cats".
std::string_view trimmed_target(std::string_view text) {
  constexpr std::string_view kSpace = " \t\n\r\f\v";
  const std::size_t from = text.find_first_not_of(kSpace);
  if (from == std::string_view::npos) return {};
  return text.substr(from, text.find_last_not_of(kSpace) - from + 1);
}

// Counts the bytes that are not UTF-8 continuation bytes (binary 10xxxxxx), so "é", two bytes
// long, counts as one. It does not check that the text is valid UTF-8.
std::size_t code_points(std::string_view text) {
  return static_cast<std::size_t>(std::ranges::count_if(text, [](char c) { return (c & 0xC0) != 0x80; }));
}

std::string joined(const std::vector<std::string>& texts) { return fmt::format("{}", fmt::join(texts, ", ")); }

// Waits for the person's answer in the slot or the stop, whichever comes first; a slot dropped unanswered is the reply
// gone. When both are there at one look, `rng` picks which one is taken, so neither starves the other.
template <class T>
asio::awaitable<std::variant<T, PageAssistStopReason>> reply_or_stop(base::ReplyReceiver<T>& receiver,
                                                                     PageAssistStopSignal& stop,
                                                                     PageAssistReplyClock& clock,
                                                                     std::mt19937_64& rng) {
  // The wake has room for one poke. One that arrives while nothing is waiting is kept for the next
  // wait, so an answer landing between the look and the wait is not lost.
  const auto wake = std::make_shared<PageAssistWake>(co_await asio::this_coro::executor, 1);
  // The watch is set before the first look at the reason. In the other order, a stop fired between
  // the two would go unnoticed until the wait ran out.
  stop.watch(wake);
  // The answer arrives on the answering command's thread: it only pokes the wake.
  const base::ReplyWaker waker(wake.get(), [watching = std::weak_ptr<PageAssistWake>(wake)] {
    // The waker holds the wake weakly, so a slot that outlives this wait does not keep the wake
    // alive, and a late answer may find nothing to poke. A full wake refuses the extra poke, which
    // does no harm, as one is enough to cause a new look.
    if (const auto held = watching.lock()) held->try_send(asio::error_code{}, true);
  });
  for (;;) {
    if (std::bernoulli_distribution(0.5)(rng)) {
      if (const auto stopped = stop.reason()) co_return *stopped;
    }
    // The poll takes the waker along, so an answer that is not there yet can poke the wait below.
    auto answered = receiver.poll(waker);
    if (answered) co_return std::move(*answered);
    if (answered.error() == base::ReplyPoll::Closed) co_return PageAssistStopReason::Gone;
    // The coin may have passed over the first look, and the stop may have come during the poll.
    // Without this second look, such a round would go to sleep with the stop already there.
    if (const auto late = stop.reason()) co_return *late;
    co_await clock.wait_wake_or_until(*wake, clock.monotonic_ms() + kLookAgainMs);
  }
}

// The refusal code of a step check's reason.
PageStepCode code_of_reason(pa::PageAssistStepReasonV1 reason) {
  // The numbers share one code space with the failures that resolve_page_step and run_page_step
  // return, since fail_step takes both; they have to keep the same meaning on both sides. NoEffect
  // leaves the switch for the last return, so a value outside the enumerators also gives 3.
  switch (reason) {
    case pa::PageAssistStepReasonV1::PageChanged:
      return 0;
    case pa::PageAssistStepReasonV1::Unsuitable:
      return 1;
    case pa::PageAssistStepReasonV1::Refused:
      return 2;
    case pa::PageAssistStepReasonV1::NoEffect:
      break;
  }
  return 3;
}

}  // namespace

// The names go into the reply's log line and into the refusal the model reads. They are string
// literals, so the returned view stays valid for the whole run.
std::string_view stylesheet_refusal_name(StylesheetRefusal refusal) {
  switch (refusal) {
    case StylesheetRefusal::TooLarge:
      return "TooLarge";
    case StylesheetRefusal::Forbidden:
      return "Forbidden";
    case StylesheetRefusal::Malformed:
      return "Malformed";
    case StylesheetRefusal::Empty:
      break;
  }
  return "Empty";
}

// None means the page may be read. Unavailable shares the last return, so a value outside the
// enumerators refuses the read instead of letting it through.
std::optional<pa::PageAssistFaultV1> page_read_fault_of(pa::PageAssistAvailabilityV1 availability) {
  using A = pa::PageAssistAvailabilityV1;
  switch (availability) {
    case A::Ready:
      return std::nullopt;
    case A::AiOff:
      return fault::AiOff{};
    case A::Private:
      return fault::Private{};
    case A::NotWeb:
      return fault::NotWeb{};
    case A::Sensitive:
      return fault::Sensitive{};
    case A::NoModel:
      return fault::NoModel{};
    case A::Loading:
      return fault::Loading{};
    case A::Unsupported:
      return fault::Unsupported{};
    case A::Unavailable:
      break;
  }
  return fault::Unavailable{};
}

// Passes a row of gates, each ending with its own fault, and only then reads, renders and stores
// the page. The result is the page's index in the reply. Reading the same tab again adds a new
// page under new letters and leaves the earlier one as it was, so references the model already
// holds keep their meaning.
asio::awaitable<PageAssistPageIndex> read_page_for_reply(const PageAssistReplyHandle& reply, PageAssistTurnPorts& ports,
                                                         PageAssistReplyClock& clock, std::string tab) {
  const auto facts = co_await ports.tab_facts(tab);
  // A tab of another profile gets the same fault as a tab that is gone, so the answer does not
  // tell the two apart.
  if (!facts || facts->profile != reply.profile()) co_return std::unexpected(fault::Unavailable{});
  if (const auto refused = page_read_fault_of(co_await ports.availability(tab, *facts))) {
    co_return std::unexpected(*refused);
  }
  const std::string address = facts->address.value_or("");
  const std::string host = bare_host_of_address(address);
  const auto site = core::registrable_site_of_url(address);
  if (!site) co_return std::unexpected(fault::NotWeb{});

  // The number of pages read so far is the new page's index, and its letters follow from that:
  // with two pages read, the next is index 2. The letters are written into the readout before the
  // page is stored, so no other page may be added to this reply while the read is under way.
  const auto count = reply.pages_read_count();
  if (!count) co_return std::unexpected(fault::Unavailable{});
  if (*count >= kReplyPagesMost) co_return std::unexpected(fault::TooLong{});
  const auto letter = page_letters(static_cast<std::uint16_t>(*count));
  if (!letter) co_return std::unexpected(fault::TooLong{});

  // The phase is set only after the gates, so a page that was refused is not announced as being
  // read.
  static_cast<void>(reply.set_reply_phase(pa::phase::Reading{host}));
  // The result has two layers: an empty outer one means the time ran out, and the inner one holds
  // either the page or the reason the read failed.
  auto read = co_await within(clock, ports.read_tab_page(tab, facts->generation), kTurnPageReadLimit);
  if (!read) co_return std::unexpected(fault::Unreadable{});
  if (!*read) {
    switch (read->error()) {
      case TurnReadFailure::Loading:
        co_return std::unexpected(fault::Loading{});
      case TurnReadFailure::PageChanged:
        co_return std::unexpected(fault::PageChanged{});
      case TurnReadFailure::Unreadable:
        break;
    }
    co_return std::unexpected(fault::Unreadable{});
  }
  // The tab may have moved on between the facts and the read. The content would then belong to
  // another page than the address and site that were checked above, so it is dropped.
  if ((*read)->generation != facts->generation) co_return std::unexpected(fault::PageChanged{});

  PageReadout readout = render_page_readout(*letter, *site, host, (*read)->page, &core::contains_private_key_block);
  // With no passages there is nothing the model could refer to. Leaving here, before the page is
  // stored, keeps it from using up one of the reply's pages.
  if (readout.passages.empty()) co_return std::unexpected(fault::Unreadable{});
  // The links of the page join the reply's allowed addresses, so go_to and open_tabs accept them
  // written out in full as well as by passage reference.
  std::vector<std::string> links;
  for (const auto& [number, passage] : readout.passages) {
    if (passage.address) links.push_back(*passage.address);
  }
  reply.allow_addresses(links);

  // The nodes are kept beside the readout because act checks and labels its steps against them.
  // The generation from the facts is the read's own too, as the check above made sure.
  const auto index = reply.add_read_page(
      ReadPage{tab, address, facts->generation, std::move(readout), std::move((*read)->page.nodes)});
  if (!index) co_return std::unexpected(fault::Unavailable{});
  co_return *index;
}

asio::awaitable<std::optional<PageOutline>> page_outline_for_page(const PageAssistReplyHandle& reply,
                                                                  PageAssistTurnPorts& ports,
                                                                  PageAssistReplyClock& clock, std::size_t index) {
  // inspect_style and restyle both come here, so the second of them on one page reuses the first
  // one's outline.
  if (auto cached = reply.cached_page_outline(index)) co_return cached;
  const auto page = reply.page_by_index(index);
  if (!page) co_return std::nullopt;
  auto raw = co_await within(clock, ports.tab_style_outline(page->tab, page->generation), kTurnOutlineLimit);
  // Running out of time and a failed fetch both end as none. Neither is stored, so a later call on
  // the same page tries again.
  if (!raw || !*raw) co_return std::nullopt;
  PageOutline outline = build_page_outline(std::move(**raw));
  reply.store_page_outline(index, outline);
  co_return outline;
}

// Sorts the model's targets into addresses to open and targets to report back as refused. A target
// counts if it is a reference to a passage with a link, or if its exact text is in `allowed`; an
// address the model made up is neither.
OpenTargets resolve_open_targets(const PageAssistReplyHandle& reply, std::span<const std::string> targets,
                                 const std::set<std::string, std::less<>>& allowed) {
  OpenTargets out;
  for (const std::string& target : targets) {
    // The cap counts distinct addresses accepted, not targets looked at. Once it is reached, the
    // remaining targets go into neither list.
    if (out.addresses.size() >= kOpenTabsMost) break;
    std::optional<std::string> address;
    // What parses as a reference is judged as one alone: if its passage has no link, the target is
    // refused without a look in the allowed set.
    if (const auto ref = parse_page_ref(target)) {
      address = reply.passage_link(ref->page, ref->passage);
    } else if (allowed.contains(target)) {
      address = target;
    }
    // A page may link the program's own internal hosts; those are never opened on the model's word.
    if (!address || !core::is_public_web_url_text(*address)) {
      out.refused.push_back(target);
    } else if (std::ranges::find(out.addresses, *address) == out.addresses.end()) {
      // A repeated address is dropped quietly. A reference and the same address written out
      // therefore open one tab, and the second is not reported as refused.
      out.addresses.push_back(std::move(*address));
    }
  }
  return out;
}

// Returns nothing on purpose of the caller's flow: a page that is still loading at the limit is
// treated like a settled one, and whatever reads it next finds out its real state.
asio::awaitable<void> wait_page_settled(PageAssistTurnPorts& ports, PageAssistReplyClock& clock, std::string tab) {
  const std::uint64_t start = clock.monotonic_ms();
  for (;;) {
    const std::uint64_t passed = clock.monotonic_ms() - start;
    if (passed >= static_cast<std::uint64_t>(kSettleLimit.count())) co_return;
    const auto facts = co_await ports.tab_facts(tab);
    // A tab just opened may have no facts yet, so their absence is put up with for
    // kSettleWithoutFacts. After that the tab is taken as gone, and waiting out the full limit
    // would gain nothing.
    if (!facts) {
      if (passed > static_cast<std::uint64_t>(kSettleWithoutFacts.count())) co_return;
    } else if (!facts->loading) {
      co_return;
    }
    co_await sleep_on(clock, static_cast<std::uint64_t>(kSettlePoll.count()));
  }
}

asio::awaitable<PageAssistStopReason> wait_for_stop(PageAssistStopSignal& stop, PageAssistReplyClock& clock) {
  const auto wake = std::make_shared<PageAssistWake>(co_await asio::this_coro::executor, 1);
  // Watching comes before the first look, so a stop fired between the two still wakes the wait. A
  // stop fired before the call is found at once, without any waiting.
  stop.watch(wake);
  for (;;) {
    if (const auto reason = stop.reason()) co_return *reason;
    // The signal wakes the wait; the time only has it look again.
    co_await clock.wait_wake_or_until(*wake, clock.monotonic_ms() + kLookAgainMs);
  }
}

// The card must already be in the reply under `block` and show what is being asked, because this
// only opens the slot and waits. The result holds either the person's decision or the reason the
// reply stopped.
asio::awaitable<PageAssistDecisionOrStop> wait_for_decision(const PageAssistReplyHandle& reply,
                                                            PageAssistTurnPorts& ports, PageAssistStopSignal& stop,
                                                            PageAssistReplyClock& clock, std::uint16_t block,
                                                            std::mt19937_64& rng) {
  auto ends = base::make_reply<pa::PageAssistDecisionV1>();
  // The slot is in place before the reply shows itself as waiting, so an answer given the moment
  // the person sees that state has somewhere to go.
  ports.hold_decision(reply.conversation(), reply.reply(), block, std::move(ends.sender));
  static_cast<void>(reply.apply_change(pa::event::State{pa::PageAssistReplyStateV1::Waiting}));
  PageAssistDecisionOrStop result = co_await reply_or_stop(ends.receiver, stop, clock, rng);
  // The state goes back to Working after a stop as well as after a decision; what the stop means
  // for the reply is left to the caller.
  static_cast<void>(reply.apply_change(pa::event::State{pa::PageAssistReplyStateV1::Working}));
  co_return result;
}

// `stop` may be null: approved_search and act then treat a needed confirmation as not given, and
// pause_act fails. The reply, ports and clock are used without a check, so they must be set.
PageAssistAgentTurn::PageAssistAgentTurn(std::shared_ptr<PageAssistReplyHandle> reply,
                                         std::shared_ptr<PageAssistTurnPorts> ports,
                                         std::shared_ptr<PageAssistReplyClock> clock, pa::message::Person question,
                                         std::shared_ptr<PageAssistStopSignal> stop)
    : reply_(std::move(reply)),
      ports_(std::move(ports)),
      clock_(std::move(clock)),
      question_(std::move(question)),
      stop_(std::move(stop)) {}

asio::awaitable<PageAssistTurnOutcome> PageAssistAgentTurn::page_assist_agent_turn(pt::LeadToolCall call) {
  auto read = page_assist::read_tool_arguments(call.name, call.arguments);
  // The loop admits only calls whose arguments fit: one that does not is the loop's refusal, never reached here.
  if (!read) co_return refusal(fmt::format("{} was called with arguments it does not take.", call.name));
  co_return co_await page_assist_agent_turn(std::move(*read));
}

// The call lives in this coroutine's frame and the handlers take references into it. That holds
// because each handler is awaited here to its end; one started without waiting would be left with
// a dangling reference.
asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::page_assist_agent_turn(PageAssistToolCall call) {
  if (std::holds_alternative<tool_call::ListTabs>(call)) co_return list_tabs();
  if (const auto* read = std::get_if<tool_call::ReadPage>(&call)) co_return co_await read_page(*read);
  if (const auto* inspect = std::get_if<tool_call::InspectStyle>(&call)) co_return co_await inspect_style(*inspect);
  if (const auto* restyling = std::get_if<tool_call::Restyle>(&call)) co_return co_await restyle(*restyling);
  if (const auto* handing = std::get_if<tool_call::HandOff>(&call)) co_return co_await hand_off(*handing);
  if (const auto* showing = std::get_if<tool_call::ShowItems>(&call)) co_return co_await show_items(*showing);
  if (const auto* opening = std::get_if<tool_call::OpenTabs>(&call)) co_return co_await open_tabs(*opening);
  if (const auto* going = std::get_if<tool_call::GoTo>(&call)) co_return co_await go_to(*going);
  if (const auto* acting = std::get_if<tool_call::Act>(&call)) co_return co_await act(*acting);
  co_return refusal(std::string(kToolNotReadyText));
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::hand_off(const tool_call::HandOff& call) {
  static_cast<void>(reply_->set_reply_phase(pa::phase::Preparing{}));
  PageAssistHandOffRequest request{{}, call.task, call.note, call.repository, call.folder};
  for (const std::string& handle : call.tabs) {
    // A handle that names no tab of the reply is left out, and the hand-off goes on with the
    // others.
    if (auto tab = reply_->resolve_tab_handle(handle)) request.tabs.push_back(std::move(*tab));
  }
  for (const pa::PageAssistAttachmentV1& attachment : question_.attachments) {
    const auto* page = std::get_if<pa::attachment::Page>(&attachment);
    // Pages the person attached to the question go along even if the model did not name them,
    // without repeating a tab. Each is put at the front: with t5 from the call and t1, t2
    // attached, the order becomes t2, t1, t5.
    if (page && std::ranges::find(request.tabs, page->tab) == request.tabs.end()) {
      request.tabs.insert(request.tabs.begin(), page->tab);
    }
  }
  std::vector<pa::PageAssistBringV1> brings = co_await ports_->prepare_brings(std::move(request));
  // The card shows the title and summary only; the Work it starts also learns what the person asked on the way.
  const std::string transcript = ports_->conversation_transcript(
      reply_->conversation(), person_text_for_model(question_.text, question_.suggestion));
  std::string objective = fmt::format("{}\n\n{}{}{}", call.title, call.summary, kHandOffConversationText, transcript);
  // The card gets its own copy of the brings, because the pending hand-off below takes the
  // originals.
  const auto block = reply_->add_block(nullptr, pa::block::Handoff{pa::PageAssistHandoffV1{
                                                    call.title, call.summary, brings, pa::handoff_state::Offered{}}});
  // The pending hand-off is filed under the card's block, which ties it to the card the person
  // sees. Without a card there is nothing to answer, so nothing is stored.
  if (block) {
    static_cast<void>(
        ports_->store_pending_handoff(reply_->conversation(), reply_->reply(), *block,
                                      PendingHandoff{call.title, std::move(objective), std::move(brings)}));
  }
  co_return PageAssistToolAnswer{std::string(kHandOffOfferedText), false};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::show_items(const tool_call::ShowItems& call) {
  std::optional<ReadPage> items_page;
  std::string items_text;
  std::vector<PageAssistItemMark> marks;
  pa::block::Items block;
  std::uint8_t number = 0;
  for (const tool_call::ShownItem& shown : call.items) {
    // Items are numbered from 1, and the number stays at 255 rather than wrapping to 0, so a 256th
    // item also carries 255.
    if (number < 255) ++number;
    pa::PageAssistItemV1 item{number, shown.title, shown.meta, std::nullopt, false};
    const auto ref = shown.ref ? parse_page_ref(*shown.ref) : std::nullopt;
    const auto page = ref ? reply_->page_by_index(ref->page) : std::nullopt;
    // The reference must name a page this reply has read and a passage that page has. An item that
    // fails this is still listed, without an address and without a mark.
    const bool usable = page && page->readout.passages.contains(ref->passage);
    if (usable) {
      item.url = page->readout.passages.at(ref->passage).address;
      // A later reading of the same tab with the same text is the same page.
      std::string text = unlettered_text(page->readout.text, ref->page);
      // The first item with a usable reference decides which page gets the marks. Only one page is
      // marked per list, since the card holds a single tab.
      if (!items_page) {
        items_page = *page;
        items_text = text;
      }
      // Passage numbers are part of the compared text, so when the texts match, a number from the
      // later reading points to the same passage in the first. With @a3 and @c5 from two equal
      // readings of one tab, both are marked; an item from another tab is only listed.
      if (page->tab == items_page->tab && text == items_text) {
        marks.push_back(PageAssistItemMark{number, ref->passage});
      }
    }
    block.items.push_back(std::move(item));
  }
  // The count is taken now because the block is moved away before the answer text is made.
  const std::size_t n = block.items.size();
  if (items_page) block.tab = items_page->tab;
  // The card goes up before the page is marked, so the list does not wait for the page. Its marks
  // are filled in afterwards.
  const auto index = reply_->add_block(nullptr, block);
  if (!items_page) co_return PageAssistToolAnswer{fmt::format(fmt::runtime(kItemsUnmarkedText), n), false};

  // The port answers with the numbers it did mark. These can be fewer than were asked for, and
  // both the card and the answer go by them.
  const std::vector<std::uint8_t> marked = co_await ports_->mark_items(items_page->tab, items_page->generation, marks);
  if (index) {
    ports_->replace_tab_marks(items_page->tab, reply_->conversation(), reply_->reply(), *index);
    for (pa::PageAssistItemV1& item : block.items) item.marked = std::ranges::find(marked, item.n) != marked.end();
    static_cast<void>(reply_->apply_change(pa::event::Block{*index, std::move(block)}));
  }
  co_return PageAssistToolAnswer{fmt::format(fmt::runtime(kItemsMarkedText), n, marked.size()), false};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::open_tabs(const tool_call::OpenTabs& call) {
  const OpenTargets targets = resolve_open_targets(*reply_, call.targets, reply_->allowed_addresses());
  if (targets.addresses.empty()) co_return refusal(std::string(kNothingResolvedText));

  static_cast<void>(reply_->set_reply_phase(pa::phase::Opening{}));
  pa::block::Opened block;
  for (const std::string& address : targets.addresses) {
    // The row number is a byte and is held at 255 instead of wrapping.
    const auto index = static_cast<std::uint8_t>(std::min<std::size_t>(block.tabs.size(), 255));
    block.tabs.push_back(pa::PageAssistOpenedV1{index, bare_host_of_address(address), address, std::nullopt,
                                                pa::PageAssistOpenStateV1::Queued});
  }
  const auto index = reply_->add_block(nullptr, block);
  // The lambda sees the block by reference, so each publish sends the whole card as it stands at
  // that moment. If the card could not be added it does nothing, and the tabs are opened all the
  // same.
  const auto publish = [&] {
    if (index) static_cast<void>(reply_->apply_change(pa::event::Block{*index, block}));
  };
  const auto beside = reply_->starting_tab_of_reply();
  std::vector<std::string> hosts;
  // Tabs are opened one after another, each settled before the next begins. `row` refers into
  // block.tabs, so nothing may be added to that list inside the loop.
  for (pa::PageAssistOpenedV1& row : block.tabs) {
    row.state = pa::PageAssistOpenStateV1::Opening;
    publish();
    const auto tab = co_await ports_->open_tab(row.url, beside, false);
    // A tab that does not open costs only its own row; the rest are still tried.
    if (!tab) {
      row.state = pa::PageAssistOpenStateV1::Failed;
      publish();
      continue;
    }
    row.tab = *tab;
    // The row is published with its tab before the page has loaded, so the card knows the tab
    // during the wait.
    publish();
    co_await wait_page_settled(*ports_, *clock_, *tab);
    row.state = pa::PageAssistOpenStateV1::Opened;
    publish();
    hosts.push_back(row.host);
  }
  static_cast<void>(reply_->set_reply_phase(pa::phase::Thinking{}));

  // The text compares tabs opened with tabs tried: three rows with one failure give 2 and 3, and
  // only the two hosts that opened are named.
  std::string text = fmt::format(fmt::runtime(kOpenedTabsText), hosts.size(), block.tabs.size(), joined(hosts));
  if (!targets.refused.empty()) text += fmt::format(fmt::runtime(kNotOpenedText), joined(targets.refused));
  co_return PageAssistToolAnswer{std::move(text), false};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::go_to(const tool_call::GoTo& call) {
  const std::string& target = call.target;
  std::optional<std::string> destination;
  std::optional<ApprovedSearch> search;
  // The query is a view into the call's target, which stays alive until this handler ends. A
  // search prefix with only whitespace after it leaves the query empty, and the target is then
  // judged like any other text.
  const std::string_view query =
      target.starts_with(kSearchPrefix) ? trimmed_target(std::string_view(target).substr(kSearchPrefix.size())) : "";
  if (!query.empty()) {
    auto approved = co_await approved_search(query);
    if (!approved) co_return std::move(approved.error());
    search = std::move(*approved);
    destination = search->address;
  } else if (const auto ref = parse_page_ref(target)) {
    // The model gets a refusal that names the reference, which tells it more than the general one
    // below: the target was understood, but there is no link behind it.
    destination = reply_->passage_link(ref->page, ref->passage);
    if (!destination) co_return refusal(fmt::format(fmt::runtime(kNoLinkText), target));
  } else if (reply_->allowed_addresses().contains(target)) {
    destination = target;
  }
  // A page may link the program's own internal hosts; those are never shown on the model's word.
  if (!destination || !core::is_public_web_url_text(*destination)) co_return refusal(std::string(kNotAllowedText));

  // This tab is used only if the reply already has a working tab and the call does not ask for a
  // new one.
  const auto working = reply_->working_tab_of_reply();
  PageAssistToolAnswer answer = (!call.new_tab && working) ? co_await go_in_this_tab(*working, *destination)
                                                           : co_await go_in_new_tab(*destination);
  // Only a search has a card of its own to settle. It ends as Done once the tab was taken there,
  // even if the page could not be read, because read_opened_tab reports that in words and not as
  // an error.
  if (search && search->block) {
    search->search.state = answer.error ? pa::PageAssistStepStateV1::Failed : pa::PageAssistStepStateV1::Done;
    static_cast<void>(reply_->apply_change(pa::event::Block{*search->block, search->search}));
  }
  co_return answer;
}

// Checks the query, shows it on a card and waits for the person. A value comes back only for a
// search they allowed; the other ends are refusals ready to be returned by go_to.
asio::awaitable<std::expected<PageAssistAgentTurn::ApprovedSearch, PageAssistToolAnswer>>
PageAssistAgentTurn::approved_search(std::string_view query) {
  using State = pa::PageAssistStepStateV1;
  // The person reviews exactly what is sent: one line they can read whole, with nothing secret in it.
  if (code_points(query) > kSearchQueryChars || collapse_text_whitespace(query) != query ||
      core::contains_private_key_block(query)) {
    // A query that collapsing its whitespace would change is refused, not tidied up, so the text
    // on the card stays the very text the address was made from.
    co_return std::unexpected(refusal(std::string(kUnsafeSearchText)));
  }
  const auto address = ports_->search_address(query);
  if (!address) co_return std::unexpected(refusal(std::string(kNoSearchText)));
  // The card names the origin the query goes to, so an address without one cannot be put before
  // the person.
  const auto root = agentic::observation::web_origin_root(*address);
  if (!root) co_return std::unexpected(refusal(std::string(kNoSearchOriginText)));

  pa::block::Search search{root->origin(), std::string(query), State::Confirm};
  const auto index = reply_->add_block(nullptr, search);
  // Without a card the person can answer, or a stop that ends the wait, the search is not approved.
  if (!index || !stop_) co_return std::unexpected(refusal(std::string(kSearchNotApprovedText)));
  const PageAssistDecisionOrStop decided = co_await wait_for_decision(*reply_, *ports_, *stop_, *clock_, *index, rng_);
  const auto* decision = std::get_if<pa::PageAssistDecisionV1>(&decided);
  if (!decision) {
    search.state = State::Skipped;
  } else if (*decision == pa::PageAssistDecisionV1::Decline) {
    search.state = State::Declined;
  } else {
    // When the answer and a stop are there together, the wait may return the answer. The stop is
    // therefore looked at once more, and it wins over an approval.
    search.state = stop_->reason() ? State::Skipped : State::Running;
  }
  static_cast<void>(reply_->apply_change(pa::event::Block{*index, search}));
  if (search.state != State::Running) co_return std::unexpected(refusal(std::string(kSearchNotApprovedText)));
  // The card goes back with the address, still Running, because go_to settles it after the
  // navigation.
  co_return ApprovedSearch{*address, index, std::move(search)};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::go_in_this_tab(const std::string& tab,
                                                                          const std::string& destination) {
  using State = pa::PageAssistStepStateV1;
  const std::string host = bare_host_of_address(destination);
  // The facts are taken before the navigation, since their generation is the only thing that later
  // tells the new page from the old one.
  const auto before = co_await ports_->tab_facts(tab);
  static_cast<void>(reply_->set_reply_phase(pa::phase::Acting{}));
  reply_->mark_tab(tab, TabIndicator::Working);
  pa::block::Steps steps{{pa::PageAssistStepV1{0, fmt::format(fmt::runtime(kGoToLabel), host), std::nullopt,
                                               State::Running, std::nullopt}}};
  const auto index = reply_->add_block(nullptr, steps);
  const auto publish = [&] {
    if (index) static_cast<void>(reply_->apply_change(pa::event::Block{*index, steps}));
  };
  // The navigation was not taken up, so the tab still has its old page and nothing is read from
  // it.
  if (!co_await ports_->navigate_tab(tab, destination)) {
    steps.steps[0].state = State::Failed;
    steps.steps[0].reason = pa::PageAssistStepReasonV1::Refused;
    publish();
    co_return refusal(fmt::format(fmt::runtime(kNotInThisTabText), host));
  }
  const std::uint64_t navigated = clock_->monotonic_ms();
  for (;;) {
    const auto facts = co_await ports_->tab_facts(tab);
    // A tab that vanished ends the wait too; the read below then finds no facts and says the page
    // was not read.
    if (!facts) break;
    // Not loading is not enough, as the old page may still be standing there. If the generation
    // was 4, then 4 and idle waits on, 5 and loading waits on, and 5 and idle is done. With no
    // facts from before, idle alone has to do.
    if ((!before || facts->generation != before->generation) && !facts->loading) break;
    // Reaching the limit is not a failure: the read below is tried on whatever the tab holds by
    // then.
    if (clock_->monotonic_ms() - navigated >= static_cast<std::uint64_t>(kNavigateLimit.count())) break;
    co_await sleep_on(*clock_, static_cast<std::uint64_t>(kNavigatePoll.count()));
  }
  steps.steps[0].state = State::Done;
  publish();
  co_return PageAssistToolAnswer{co_await read_opened_tab(tab, host, kThisTab), false};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::go_in_new_tab(const std::string& destination) {
  const std::string host = bare_host_of_address(destination);
  static_cast<void>(reply_->set_reply_phase(pa::phase::Opening{}));
  pa::block::Opened block{
      {pa::PageAssistOpenedV1{0, host, destination, std::nullopt, pa::PageAssistOpenStateV1::Opening}}};
  const auto index = reply_->add_block(nullptr, block);
  const auto publish = [&] {
    if (index) static_cast<void>(reply_->apply_change(pa::event::Block{*index, block}));
  };
  // Unlike open_tabs, this opens the tab in front and beside the tab the reply is working in,
  // falling back to the one it started from.
  const auto tab = co_await ports_->open_tab(destination, reply_->working_or_starting_tab(), true);
  if (!tab) {
    block.tabs[0].state = pa::PageAssistOpenStateV1::Failed;
    publish();
    co_return refusal(fmt::format(fmt::runtime(kNotOpenedTabText), host));
  }
  block.tabs[0].tab = *tab;
  publish();
  co_await wait_page_settled(*ports_, *clock_, *tab);
  block.tabs[0].state = pa::PageAssistOpenStateV1::Opened;
  publish();
  // From here on, a go_to that does not ask for a new tab moves this one.
  reply_->set_working_tab(*tab);
  co_return PageAssistToolAnswer{co_await read_opened_tab(*tab, host, kNewTabInFront), false};
}

// Reads the tab the reply has just gone to and words the outcome. A page that cannot be read still
// gives plain text instead of a refusal, because the tab itself did open.
asio::awaitable<std::string> PageAssistAgentTurn::read_opened_tab(const std::string& tab, std::string_view host,
                                                                  std::string_view where) {
  // The handle is in the text in every outcome, so the model can name this tab in a later
  // read_page call.
  const std::string handle = reply_->handle_for(tab);
  auto read = co_await read_page_for_reply(*reply_, *ports_, *clock_, tab);
  // Only a page still loading gets a second try, and only one, after a pause. The other faults are
  // taken as they are.
  if (!read && std::holds_alternative<fault::Loading>(read.error())) {
    co_await sleep_on(*clock_, static_cast<std::uint64_t>(kReadAgainAfter.count()));
    read = co_await read_page_for_reply(*reply_, *ports_, *clock_, tab);
  }
  // Reading sets the phase to Reading and leaves it there, so it is put back once the last try is
  // over.
  static_cast<void>(reply_->set_reply_phase(pa::phase::Thinking{}));
  if (read) co_return fmt::format(fmt::runtime(kOpenedReadText), host, where, handle) + reply_->page_block(*read);
  if (std::holds_alternative<fault::Sensitive>(read.error())) {
    co_return fmt::format(fmt::runtime(kOpenedSensitiveText), host, where, handle);
  }
  co_return fmt::format(fmt::runtime(kOpenedUnreadText), host, where, handle, handle);
}

PageAssistToolAnswer PageAssistAgentTurn::list_tabs() {
  const std::vector<PageAssistListedTab> tabs = ports_->tabs_of_space();
  std::set<std::string> listed;
  // The address callback is given only the key, so the handle callback leaves the tab here for it.
  // This works only as long as list_tabs_text asks for a tab's handle before it reports that tab's
  // address.
  std::string last;
  const PageAssistTabListing listing{
      [this, &last](std::string_view tab) {
        last = std::string(tab);
        return reply_->handle_for(tab);
      },
      [this, &last](std::string key) { static_cast<void>(reply_->note_address(last, key)); }};
  std::string text = list_tabs_text(tabs, listed, listing);
  const std::vector<std::string> addresses(listed.begin(), listed.end());
  // What the listing collected becomes allowed, so the model can go to or open an address it was
  // shown here.
  reply_->allow_addresses(addresses);
  return PageAssistToolAnswer{std::move(text), false};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::read_page(const tool_call::ReadPage& call) {
  const auto tab = reply_->resolve_tab_handle(call.tab);
  if (!tab) co_return refusal(fmt::format(fmt::runtime(kNotTabHandleText), call.tab));
  const auto read = co_await read_page_for_reply(*reply_, *ports_, *clock_, *tab);
  if (read) co_return PageAssistToolAnswer{reply_->page_block(*read), false};
  // Two faults get words of their own, since trying again would not help with either. The others,
  // a page still loading among them, share the last text.
  if (std::holds_alternative<fault::Sensitive>(read.error())) co_return refusal(std::string(kSensitiveTabText));
  if (std::holds_alternative<fault::TooLong>(read.error())) co_return refusal(std::string(kNoMorePagesText));
  co_return refusal(std::string(kTabAsleepText));
}

std::optional<std::pair<std::size_t, ReadPage>> PageAssistAgentTurn::page_of_letter(std::string_view letter) const {
  // The reference parser is reused for a bare letter by adding a passage number: "b" becomes "b1".
  // Passage 1 need not exist, as only the page part of the result is used.
  const auto ref = parse_page_ref(std::string(letter) + "1");
  if (!ref) return std::nullopt;
  auto page = reply_->page_by_index(ref->page);
  if (!page) return std::nullopt;
  return std::pair<std::size_t, ReadPage>{ref->page, std::move(*page)};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::inspect_style(const tool_call::InspectStyle& call) {
  const auto page = page_of_letter(call.page);
  if (!page) co_return refusal(fmt::format(fmt::runtime(kNotPageReadText), call.page));
  const auto outline = co_await page_outline_for_page(*reply_, *ports_, *clock_, page->first);
  // A missing outline is not an error; the model is told so and can go on, and restyle works
  // without one too.
  if (!outline) co_return PageAssistToolAnswer{std::string(kNoOutlineText), false};
  co_return PageAssistToolAnswer{outline_block_text(*outline), false};
}

asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::restyle(const tool_call::Restyle& call) {
  const auto page = page_of_letter(call.page);
  if (!page) co_return refusal(fmt::format(fmt::runtime(kNotPageReadText), call.page));
  // Nothing the model wrote is offered without the stylesheet check.
  const SiteStylesheetValidator validate = ports_->stylesheet_validator();
  // This comes before any card or phase, so without a check to run the call leaves no trace in the
  // reply.
  if (!validate) co_return refusal(std::string(kToolNotReadyText));
  // The summary is the model's own text and goes on a card, so it is brought to single spaces and
  // cut at a word to a bounded length.
  const std::string summary = truncate_text_at_word(collapse_text_whitespace(call.summary), kStyleSummaryChars);
  const std::string site = page->second.readout.site;
  const auto style_block = [&](std::uint16_t rules, pa::PageStyleStateV1 state) {
    return reply_->add_block(nullptr,
                             pa::block::Style{pa::PageStyleProposalV1{std::nullopt, summary, site, rules, state}});
  };
  // Asking for 0 bytes finds out whether the site can take any more at all. A full site is then
  // reported before the outline is fetched and the stylesheet checked for nothing.
  if (!ports_->site_style_room(site, 0)) {
    static_cast<void>(style_block(0, pa::PageStyleStateV1::Full));
    co_return PageAssistToolAnswer{std::string(kSiteFullText), false};
  }
  static_cast<void>(reply_->set_reply_phase(pa::phase::Styling{}));
  const auto outline = co_await page_outline_for_page(*reply_, *ports_, *clock_, page->first);

  const auto validated = validate(call.css);
  if (!validated) {
    const std::string_view reason = stylesheet_refusal_name(validated.error());
    // The log gets the reason and the size only, not the stylesheet's text.
    reply_->log_reply_line(fmt::format("restyle rejected={} bytes={}", reason, call.css.size()));
    co_return refusal(fmt::format(fmt::runtime(kStylesheetRefusedText), reason));
  }
  // The guard works on the validated stylesheet, not on the model's text. The outline may be
  // absent, which the guard is told with a null pointer.
  const auto guarded = guard_site_stylesheet(*validated, outline ? &*outline : nullptr, validate);
  if (!guarded) co_return refusal(std::string(kNothingPassedText));

  // The room is asked for again with the size of what would really be stored, which is known only
  // after the guard.
  if (!ports_->site_style_room(site, guarded->css.size())) {
    static_cast<void>(style_block(guarded->rules, pa::PageStyleStateV1::Full));
    co_return PageAssistToolAnswer{std::string(kNoRoomText), false};
  }
  // Nothing is applied to the page here: the guarded stylesheet is filed as a proposal under its
  // card's block. Without a card there is no proposal to answer, so none is stored.
  if (const auto block = style_block(guarded->rules, pa::PageStyleStateV1::Proposed)) {
    static_cast<void>(ports_->store_style_proposal(
        reply_->conversation(), reply_->reply(), *block,
        PendingStyleProposal{reply_->profile(), site, summary, guarded->css, guarded->rules}));
  }
  static_cast<void>(reply_->set_reply_phase(pa::phase::Thinking{}));
  co_return PageAssistToolAnswer{fmt::format(fmt::runtime(kProposedText), summary, site, guarded->rules), false};
}

// Runs the planned steps one at a time on one page already read. Each step is checked against the
// stored reading, resolved on the live page, confirmed if it has to be, and then run. The first
// step that fails or is declined ends the act, and the tracker's text tells the model how far it
// got.
asio::awaitable<PageAssistToolAnswer> PageAssistAgentTurn::act(const tool_call::Act& call) {
  using State = pa::PageAssistStepStateV1;
  std::optional<std::uint16_t> letter;
  // The steps share one tab, one generation and one set of nodes, so targets on two pages are
  // refused before anything runs. Steps without a target do not count here.
  for (const PageStep& step : call.steps) {
    if (!step.target) continue;
    if (!letter) letter = step.target->page;
    if (*letter != step.target->page) co_return refusal(std::string(kActTwoPagesText));
  }
  // If no step has a target, the act goes to the first page the reply read.
  const auto read = reply_->page_by_index(letter.value_or(0));
  if (!read) co_return refusal(std::string(kActUnreadPageText));
  // This is a copy the act can change: after a pause, pause_act puts the new reading's generation
  // and nodes in it.
  ActPage page{read->tab, read->readout.host, read->generation, read->nodes};

  // An open leaves the page: nothing after it is planned on this page.
  std::vector<PageStep> plan;
  std::vector<StepsTracker::Planned> planned;
  for (const PageStep& step : call.steps) {
    plan.push_back(step);
    planned.push_back({page_step_label(step, page.nodes),
                       step.verb == PageStepVerb::Fill ? step.value : std::optional<std::string>{}});
    // The open itself is kept and the steps after it are cut. With fill, open, click the plan is
    // fill, open, and the click does not appear on the card.
    if (step.verb == PageStepVerb::Open) break;
  }
  // The tracker needs the card's index and the card needs the tracker's steps. A first tracker
  // with no hooks makes the opening list, and the real one is built once the index is known; that
  // is why `planned` is copied here and moved only below.
  const auto block =
      reply_->add_block(nullptr, pa::block::Steps{StepsTracker(planned, 0, page.host, page.host, {}).steps()});
  StepsTracker::Reply hooks = reply_->steps_reply();
  // Without a card there is nothing to publish to, but the tracker still keeps the steps' states
  // for the result text.
  if (!block) hooks.publish = nullptr;
  StepsTracker tracker(std::move(planned), block.value_or(0), page.host, page.host, std::move(hooks));

  ports_->set_acting_tab(reply_->conversation(), reply_->reply(), page.tab, reply_->shared_flags());
  // Nothing suspends between here and the guard below, so the reply cannot end with the flag set
  // and no guard to clear it.
  reply_->flags().acting.store(true);
  // However the steps end, even by the reply's stop, none is left marked as running on the tab.
  struct ActingScope {
    PageAssistAgentTurn& turn;
    // A destructor also runs when the coroutine is destroyed in the middle of a wait, where no
    // line after the loop would be reached.
    ~ActingScope() {
      turn.reply_->flags().acting.store(false);
      turn.ports_->set_acting_tab(turn.reply_->conversation(), turn.reply_->reply(), std::nullopt, nullptr);
    }
  } const scope{*this};
  static_cast<void>(reply_->set_reply_phase(pa::phase::Acting{}));
  reply_->set_working_tab(page.tab);
  reply_->mark_tab(page.tab, TabIndicator::Working);

  const auto ended = [&](bool failed) {
    static_cast<void>(reply_->set_reply_phase(pa::phase::Thinking{}));
    return PageAssistToolAnswer{tracker.steps_result_text(), failed};
  };
  // The reply ends with the stop; a waiter the host dropped is the reply gone, and the stop says so.
  const auto stopped = [&](PageAssistStopReason reason) {
    if (stop_ && !stop_->reason()) stop_->fire(reason);
    return PageAssistToolAnswer{tracker.steps_result_text(), true};
  };
  // Holds the control each step was resolved to, empty until that is known. pause_act compares
  // against it after the person has used the page.
  std::vector<std::optional<std::string>> identities(plan.size());
  // The index moves on only when a step is done, so the `continue` below comes back to the same
  // step.
  for (std::size_t i = 0; i < plan.size();) {
    // The person used the page since the last step: nothing more runs on it before they let the reply go on.
    if (reply_->flags().took_over.exchange(false)) {
      // The check above also clears the flag, so one takeover causes one pause, and another during
      // the pause causes a further one. After a resume, the same step goes on with the fresh nodes
      // in `page`.
      const PauseEnd paused = co_await pause_act(page, plan, i, identities);
      if (paused == PauseEnd::Stopped) co_return stopped(stop_->reason().value_or(PageAssistStopReason::Gone));
      if (paused == PauseEnd::Failed) co_return ended(true);
    }
    // The stored nodes can rule a step out without asking the live page, so this comes first.
    if (const auto reason = page_step_verdict(plan[i], page.nodes)) {
      tracker.fail_step(i, code_of_reason(*reason));
      co_return ended(true);
    }
    // The generation goes along so that the step is resolved against the page that was read, not
    // whatever the tab has moved on to.
    auto resolved = co_await ports_->resolve_page_step(page.tab, page.generation, plan[i]);
    if (!resolved) {
      tracker.fail_step(i, resolved.error());
      co_return ended(true);
    }
    // The identity is noted before the confirmation, because the person may take over during that
    // wait and the step must then still be held to this control.
    identities[i] = resolved->identity;
    // Text typed into a page of a reply that has seen another site (or one it cannot name) may carry that site's
    // data: the person confirms where it goes.
    std::optional<std::uint8_t> category;
    // This comes before the step's own category, so such a fill is confirmed as typing even if
    // resolving it gave another category or none.
    if (plan[i].verb == PageStepVerb::Fill &&
        (!reply_->known_addresses_for(page.host).empty() || reply_->reply_flag() != 0)) {
      category = static_cast<std::uint8_t>(pa::WorkConfirmCategoryV1::Type);
    } else if (resolved->category) {
      category = static_cast<std::uint8_t>(*resolved->category);
    }
    if (category) {
      // The card shows the step as waiting for confirmation before the slot is opened, so the
      // person has in front of them what they decide on.
      tracker.set_step(i, resolved->description, category, State::Confirm);
      // Without a card the person can answer, or a stop that ends the wait, nothing that commits runs.
      if (!block || !stop_) {
        tracker.set_step(i, resolved->description, category, State::Declined);
        tracker.skip_steps_from(i + 1);
        co_return ended(true);
      }
      const PageAssistDecisionOrStop decided =
          co_await wait_for_decision(*reply_, *ports_, *stop_, *clock_, *block, rng_);
      if (const auto* reason = std::get_if<PageAssistStopReason>(&decided)) co_return stopped(*reason);
      // Declining one step ends the act: later steps were planned on the effect of this one, so
      // they are skipped and not tried.
      if (std::get<pa::PageAssistDecisionV1>(decided) == pa::PageAssistDecisionV1::Decline) {
        tracker.set_step(i, resolved->description, category, State::Declined);
        tracker.skip_steps_from(i + 1);
        co_return ended(true);
      }
    }
    // The person took the page over meanwhile: the step is looked at again after the pause.
    if (reply_->flags().took_over.load()) continue;
    // The flag above is only looked at, not cleared, so that the top of the loop sees it and
    // pauses. The step is then resolved afresh and, if it has a category, confirmed again: an
    // approval given before the takeover does not carry over.
    tracker.set_step(i, resolved->description, category, State::Running);
    // The port returns a failure code or nothing; only a step that returned nothing counts as
    // done.
    if (const auto failed = co_await ports_->run_page_step(page.tab, page.generation, std::move(*resolved))) {
      tracker.fail_step(i, *failed);
      co_return ended(true);
    }
    tracker.set_step(i, resolved->description, category, State::Done);
    ++i;
  }
  co_return ended(false);
}

// Holds the act while the person uses the page, then reads the page again and lets the rest go on
// only if the steps still meet the same controls. On a resume, `page` has been replaced by the new
// reading. Steps before `from` are done and are left alone.
asio::awaitable<PageAssistAgentTurn::PauseEnd> PageAssistAgentTurn::pause_act(
    ActPage& page, std::span<const PageStep> plan, std::size_t from, std::span<std::optional<std::string>> identities) {
  // What the steps not resolved yet would use on the page as the act knew it, while its reading still stands: after
  // the pause they are held to those controls too.
  for (std::size_t i = from; i < plan.size(); ++i) {
    // A step that act had already resolved keeps that identity, as it is the one the person may
    // have been asked about.
    if (identities[i]) continue;
    // A step that cannot be resolved now leaves its slot empty. After the pause it has to resolve,
    // but there is nothing to compare it with.
    const auto before = co_await ports_->resolve_page_step(page.tab, page.generation, plan[i]);
    if (before) identities[i] = before->identity;
  }
  static_cast<void>(reply_->add_block(nullptr, pa::block::Paused{pa::PageAssistPauseV1::TookOver}));
  static_cast<void>(reply_->apply_change(pa::event::State{pa::PageAssistReplyStateV1::Paused}));
  reply_->mark_tab(page.tab, TabIndicator::Paused);
  if (!stop_) co_return PauseEnd::Failed;
  auto ends = base::make_reply<bool>();
  ports_->hold_resume(reply_->conversation(), reply_->reply(), std::move(ends.sender));
  const auto resumed = co_await reply_or_stop(ends.receiver, *stop_, *clock_, rng_);
  if (const auto* reason = std::get_if<PageAssistStopReason>(&resumed)) {
    // A dropped slot comes back as a reason without the stop having fired. It is fired here, so
    // act's caller and the rest of the reply see the same end.
    if (!stop_->reason()) stop_->fire(*reason);
    co_return PauseEnd::Stopped;
  }
  reply_->mark_tab(page.tab, TabIndicator::Working);
  static_cast<void>(reply_->apply_change(pa::event::State{pa::PageAssistReplyStateV1::Working}));

  // This is a full new reading with letters of its own. It counts towards the reply's pages, so
  // the act fails here if the reply has no more to spend.
  const auto index = co_await read_page_for_reply(*reply_, *ports_, *clock_, page.tab);
  if (!index) co_return PauseEnd::Failed;
  const auto read = reply_->page_by_index(*index);
  if (!read) co_return PauseEnd::Failed;
  // The steps below and the rest of act resolve with this generation; the old one would no longer
  // match a page the person has reloaded.
  page.generation = read->generation;
  page.nodes = read->nodes;
  static_cast<void>(reply_->set_reply_phase(pa::phase::Acting{}));
  // The person may have changed what the page offers: the steps go on only on the controls they were planned on.
  for (std::size_t i = from; i < plan.size(); ++i) {
    const auto again = co_await ports_->resolve_page_step(page.tab, page.generation, plan[i]);
    // One step that no longer resolves, or that now meets another control, fails the whole rest
    // before any of it runs. If step 2 was planned on one button and now finds another in its
    // place, step 1 is not run either.
    if (!again || (identities[i] && *identities[i] != again->identity)) co_return PauseEnd::Failed;
  }
  co_return PauseEnd::Resumed;
}

}  // namespace nomvel::page_assist
